#include "bench/shape.h"

#include <algorithm>

#include "metabase/admin_base.h"
#include "store/store_rules.h"

namespace mb::bench {
namespace {

// 4 to 200 bytes, skewed small: about 57 on average.
std::uint32_t SmallItem(std::uint64_t k, int i) {
  std::uint64_t h = (k * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<unsigned>(i) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 29;
  const std::uint32_t u1 = h % 197, u2 = (h >> 17) % 197;
  return std::min<std::uint32_t>(200, 4 + u1 * u2 / 180);
}

std::vector<Shape> AllShapes() {
  return {
      // 10 + 990 + 99,000 keys below the root, 10 items each.
      {"bushy", u"/bushy", {10, 99, 100}, 10, SmallItem},
      // A tenth of bushy: 10 + 270 + 9,720 keys.
      {"bushy-tenth", u"/bushy", {10, 27, 36}, 10, SmallItem},
      {"wide", u"/wide", {100000}, 2, SmallItem},
      // A chain down to the deepest key the store accepts.
      {"deep", u"/deep", std::vector<int>(kMaxKeyDepth - 1, 1), 3, SmallItem},
      {"big", u"/big", {10000}, 1, [](std::uint64_t, int) { return 10240u; }},
      // bushy's size in groups of 10 siblings at the leaves: 100 + 10,000 +
      // 100,000 keys below the root, so that a walk meets 10,101 sibling
      // groups where bushy has 1,000.
      {"bushy-10", u"/bushy10", {100, 100, 10}, 10, SmallItem},
      // Single keys of many items: what the largest key costs.
      {"key-200k", u"/key200k", {}, 200000, SmallItem},
      {"key-1m", u"/key1m", {}, 1000000, SmallItem},
  };
}

// Shapes FindShape knows that bench/run does not measure by default.
std::vector<Shape> OtherShapes() {
  return {
      // 1 + 20 + 200 keys, 2,210 items: the tree each import of the fleet
      // benchmark writes.
      {"fleet", u"/fleet", {20, 10}, 10, SmallItem},
      // One key of 10,000 items: what writing one item of a large key
      // costs (bench/set_cost).
      {"flat", u"/flat", {}, 10000, SmallItem},
      // One key of 10 items: what one item costs where a key holds few,
      // beside the single keys of many (bench/run).
      {"key-10", u"/key10", {}, 10, SmallItem},
  };
}

struct Walk {
  const Shape& shape;
  const std::function<void(const ShapeKey&)>& visit;
  std::uint64_t next_key = 0;

  void Key(const std::u16string& path, int depth) {
    const std::uint64_t k = next_key++;
    ShapeKey key{&path, depth, {}, {}};
    // Sized up front: the visit holds pointers to these values.
    std::vector<std::string> values(
        static_cast<std::size_t>(shape.items_per_key));
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i].assign(shape.item_size(k, static_cast<int>(i)),
                       static_cast<char>('a' + (k + i + shape.variant) % 26));
      key.items.push_back(
          {static_cast<std::uint32_t>(i + 1), BINARY_METADATA, &values[i]});
    }
    const std::size_t level = static_cast<std::size_t>(depth);
    if (level < shape.fanouts.size()) {
      for (int c = 0; c < shape.fanouts[level]; ++c) {
        std::u16string name = u"k";
        for (char digit : std::to_string(c)) name.push_back(digit);
        key.children.push_back(std::move(name));
      }
    }
    visit(key);
    const std::vector<std::u16string> children = std::move(key.children);
    for (const std::u16string& name : children) {
      Key(path + u"/" + name, depth + 1);
    }
  }
};

}  // namespace

std::vector<std::string> ShapeNames() {
  std::vector<std::string> names;
  for (const Shape& s : AllShapes()) names.push_back(s.name);
  return names;
}

bool FindShape(const std::string& name, Shape* out) {
  for (std::vector<Shape> shapes : {AllShapes(), OtherShapes()}) {
    for (Shape& s : shapes) {
      if (s.name == name) {
        *out = std::move(s);
        return true;
      }
    }
  }
  return false;
}

void VisitShape(const Shape& shape,
                const std::function<void(const ShapeKey&)>& visit) {
  Walk walk{shape, visit};
  walk.Key(shape.root, 0);
}

void VisitShapeWithIds(
    const Shape& shape, std::int64_t root_id,
    const std::function<void(const ShapeKey&, std::int64_t id)>& visit,
    const std::function<std::int64_t(std::int64_t parent,
                                     const std::u16string& name)>& make_key) {
  // Ids of keys made but not yet visited, per depth: a key's subkeys are
  // made when it is visited and visited in that order, depth first, so
  // nothing else is made at their depth meanwhile.
  std::vector<std::vector<std::int64_t>> made(1, {root_id});
  std::vector<std::size_t> next(1, 0);
  VisitShape(shape, [&](const ShapeKey& key) {
    const auto depth = static_cast<std::size_t>(key.depth);
    const std::int64_t id = made[depth][next[depth]++];
    visit(key, id);
    if (made.size() <= depth + 1) {
      made.resize(depth + 2);
      next.resize(depth + 2);
    }
    made[depth + 1].clear();
    next[depth + 1] = 0;
    for (const std::u16string& name : key.children) {
      made[depth + 1].push_back(make_key(id, name));
    }
  });
}

ShapeSize SizeOf(const Shape& shape) {
  ShapeSize size;
  std::uint64_t level = 1;
  size.keys = 1;
  for (int fanout : shape.fanouts) {
    level *= static_cast<std::uint64_t>(fanout);
    size.keys += level;
  }
  size.items = size.keys * static_cast<std::uint64_t>(shape.items_per_key);
  return size;
}

}  // namespace mb::bench
