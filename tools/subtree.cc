#include "tools/subtree.h"

#include "metabase/status.h"
#include "platform/utf.h"
#include "tools/store_connection.h"
#include "tools/store_view.h"

namespace mb {
namespace {

class Walk {
 public:
  Walk(IMSAdminBase* base, METADATA_HANDLE h, std::string_view op,
       SubtreeVisitor& visitor)
      : base_(base), h_(h), op_(op), visitor_(visitor) {}

  std::string Key(const std::u16string& path, std::u16string_view name,
                  int depth) {
    bool more = false;
    if (std::string r = ItemAt(path, 0, &more); !r.empty()) return r;
    if (std::string r = visitor_.OnKey(path, name, depth); !r.empty()) {
      return r;
    }
    for (std::uint32_t i = 1; more; ++i) {
      if (std::string r = visitor_.OnItem(path, item_); !r.empty()) return r;
      if (std::string r = ItemAt(path, i, &more); !r.empty()) return r;
    }
    // Each level has names of its own: the recursion below reuses nothing
    // of it.
    std::vector<std::u16string> names;
    if (HRESULT s = ReadSubkeys(base_, h_, path, &names); s < 0) {
      return Failed(path, s);
    }
    if (std::string r = visitor_.OnSubkeys(path, names); !r.empty()) return r;
    for (const std::u16string& child : names) {
      if (std::string r = Key(path + u"/" + child, child, depth + 1);
          !r.empty()) {
        return r;
      }
    }
    return "";
  }

 private:
  // Reads the index-th item of path into item_; *more is false at the end.
  std::string ItemAt(const std::u16string& path, std::uint32_t index,
                     bool* more) {
    const HRESULT s = ReadItemAt(base_, h_, path, index, &item_);
    *more = false;
    if (StatusCode(s) == ERROR_NO_MORE_ITEMS) return "";
    if (s < 0) return Failed(path, s);
    *more = true;
    return "";
  }

  // The key is named as ls names it, not as the walk's start was typed:
  // "/Web", never "//Web" below a start of "/".
  std::string Failed(const std::u16string& path, HRESULT s) const {
    const std::u16string shown = NormalPath(path);
    return StoreFailure(
        std::string(op_) + " " + (shown.empty() ? "/" : Utf16ToUtf8(shown)), s);
  }

  IMSAdminBase* base_;
  METADATA_HANDLE h_;
  std::string_view op_;
  SubtreeVisitor& visitor_;
  Item item_;  // the item read last, its storage reused
};

}  // namespace

std::u16string NormalPath(std::u16string_view path) {
  std::u16string out;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      out.push_back(u'/');
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

std::string VisitSubtree(IMSAdminBase* base, METADATA_HANDLE h,
                         const std::u16string& path, std::string_view op,
                         SubtreeVisitor& visitor) {
  return Walk(base, h, op, visitor).Key(path, u"", 0);
}

}  // namespace mb
