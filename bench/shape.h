// The named tree shapes the benchmarks fill stores with.
//
// A shape is generated, never stored: every key with its items and the
// names of its subkeys, depth first with a key before its subkeys, which is
// the order in which an export writes it and an import creates it.
#ifndef MBPORT_BENCH_SHAPE_H_
#define MBPORT_BENCH_SHAPE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mb::bench {

struct Shape {
  std::string name;
  std::u16string root;       // the top key's path, e.g. u"/bushy"
  std::vector<int> fanouts;  // subkeys per key, level by level below root
  int items_per_key;
  // The size of the i-th item of the k-th key.
  std::function<std::uint32_t(std::uint64_t k, int i)> item_size;
  // Shapes of different variants differ in every value byte, nothing else:
  // an import of one over the other rewrites every item.
  int variant = 0;
  // With N above 0, every Nth item of a key (the Nth, the 2Nth, ...) has
  // the secure attribute (bench/secure); otherwise none has.
  int secure_every = 0;
};

// bushy, bushy-tenth, wide, deep, big, bushy-10, key-200k, key-1m, fleet,
// flat or key-10; false for any other name.
bool FindShape(const std::string& name, Shape* out);
// The shapes bench/run measures by default: all but fleet, the tree of the
// fleet benchmark (bench/fleet), flat, of bench/set_cost, and key-10, the
// small key bench/run sets and gets one item of beside each single key.
std::vector<std::string> ShapeNames();

struct ShapeItem {
  std::uint32_t identifier;
  std::uint32_t data_type;
  const std::string* value;  // valid during the visit
};

struct ShapeKey {
  const std::u16string* path;  // valid during the visit
  int depth;                   // 0 for the root
  std::vector<ShapeItem> items;
  std::vector<std::u16string> children;  // names, in creation order
};

// Calls visit for every key of shape, in the order above.
void VisitShape(const Shape& shape,
                const std::function<void(const ShapeKey&)>& visit);

// VisitShape with the ids an import gives the keys: when a key is visited,
// visit gets it with its id, then make_key(id, name) is called for each of
// its subkeys in turn and returns the new subkey's id, as an import makes
// a key's subkeys when it reads their names. The root's id is root_id.
void VisitShapeWithIds(
    const Shape& shape, std::int64_t root_id,
    const std::function<void(const ShapeKey&, std::int64_t id)>& visit,
    const std::function<std::int64_t(std::int64_t parent,
                                     const std::u16string& name)>& make_key);

// Keys and items of a shape, counted without visiting it.
struct ShapeSize {
  std::uint64_t keys = 0;
  std::uint64_t items = 0;
};
ShapeSize SizeOf(const Shape& shape);

}  // namespace mb::bench

#endif  // MBPORT_BENCH_SHAPE_H_
