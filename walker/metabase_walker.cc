/*
 * Walks a metabase subtree by recursion over an already connected adminBase, which is used without
 * a null check. For each key, onKey goes through the data items, then through the subkey names,
 * and then enumerates the subkeys a second time to descend into them. Each stage reports by text,
 * empty for success, and a caller that gets a non-empty one stops its loop and passes the text up
 * in its own wording. A before operation that refuses skips its stage along with the matching
 * after operation; once it has agreed, the after operation runs even if the stage failed.
 */
#include "walker/metabase_walker.h"

#include <memory>

#include "metabase/connection.h"
#include "metabase/status.h"
#include "platform/format.h"

namespace mb {
namespace {

// How an enumeration status reads: the sign is not looked at.
bool IsEnd(HRESULT status) { return StatusCode(status) == ERROR_NO_MORE_ITEMS; }
bool IsSuccess(HRESULT status) { return StatusCode(status) == ERROR_SUCCESS; }

}  // namespace

CMetabaseWalker::~CMetabaseWalker() {
  if (adminBase != nullptr) adminBase->Release();
}

std::u16string CMetabaseWalker::connect() {
  return ConnectToMetabase(&adminBase);
}

void CMetabaseWalker::disconnect() { DisconnectFromMetabase(&adminBase); }

std::u16string CMetabaseWalker::walk(const std::u16string& path) {
  // Otherwise a walk that fails without a metabase call, such as through a refused operation,
  // would still show the reason of an earlier walk.
  failureReason_.clear();
  return onKey(path);
}

// Takes the description at once, since the after operations still run on the way up and may make
// metabase calls of their own. The returned text covers the status alone.
std::u16string CMetabaseWalker::FailureText(HRESULT status) {
  failureReason_ = TakeErrorDescription();
  return statusText(status);
}

bool CMetabaseWalker::beforeKey(const std::u16string&) { return true; }
bool CMetabaseWalker::beforeData(const std::u16string&) { return true; }
bool CMetabaseWalker::beforeKeys(const std::u16string&) { return true; }
bool CMetabaseWalker::afterKey(const std::u16string&) { return true; }
bool CMetabaseWalker::afterData(const std::u16string&, std::int32_t) {
  return true;
}
bool CMetabaseWalker::afterKeys(const std::u16string&, std::int32_t) {
  return true;
}
std::u16string CMetabaseWalker::onData(const std::u16string&,
                                       const METADATA_RECORD&) {
  return u"";
}
std::u16string CMetabaseWalker::onKey(const std::u16string&, const char16_t*) {
  return u"";
}

std::u16string CMetabaseWalker::onKey(const std::u16string& path) {
  if (!beforeKey(path)) return Format(u"beforeKey(%s) failed", {path});
  std::u16string result;
  if (std::u16string r = enumData(path); !r.empty()) {
    result = Format(u"enumData(%s) failed (%s)", {path, r});
  } else if (std::u16string r = enumSubkeys(path); !r.empty()) {
    result = Format(u"enumSubkeys(%s) failed (%s)", {path, r});
  } else {
    // Each level of the recursion has its own name buffer on the stack, so stack use grows with
    // the depth of the subtree.
    char16_t name[METADATA_MAX_NAME_LEN];
    for (std::int32_t i = 0;; ++i) {
      const HRESULT status =
          adminBase->EnumKeys(METADATA_MASTER_ROOT_HANDLE, path, name,
                              static_cast<std::uint32_t>(i));
      if (IsEnd(status)) break;
      if (!IsSuccess(status)) {
        // "EnumKey" here and "EnumKeys" in enumSubkeys tell which of the two loops over the
        // subkeys failed.
        result = Format(u"EnumKey(%s,%d) failed (%s)",
                        {path, i, FailureText(status)});
        break;
      }
      // The separator is added without looking at the end of path: "" gives "/b", while "/A/"
      // gives "/A//b".
      const std::u16string child = path + u"/" + name;
      if (std::u16string r = onKey(child); !r.empty()) {
        result = Format(u"onKey(%s) failed (%s))", {child, r});
        break;
      }
    }
  }
  // A refusal here replaces the text of an earlier failure, though failureReason_ keeps what that
  // failure left.
  if (!afterKey(path)) result = Format(u"afterKey(%s) failed", {path});
  return result;
}

// Returns before onKey descends to the children, so a walk holds one data buffer at a time however
// deep the subtree is.
std::u16string CMetabaseWalker::enumData(const std::u16string& path) {
  if (!beforeData(path)) return Format(u"beforeData(%s) failed", {path});
  std::u16string result;
  // Lives only while the data items of this key are enumerated.
  // Not zeroed: EnumData writes what the walk reads.
  auto buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kWalkerDataBufferSize);
  std::int32_t i = 0;
  for (;; ++i) {
    METADATA_RECORD record;
    // dataLen goes in as the room in the buffer and comes back as the item's length, so it is set
    // anew for each call; left alone after a two-byte item, it would offer the next one only two
    // bytes.
    record.dataLen = kWalkerDataBufferSize;
    record.data = buffer.get();
    std::uint32_t required = 0;  // never used for a second attempt
    const HRESULT status =
        adminBase->EnumData(METADATA_MASTER_ROOT_HANDLE, path, &record,
                            static_cast<std::uint32_t>(i), &required);
    if (IsEnd(status)) break;
    if (!IsSuccess(status)) {
      result = Format(u"EnumData(%s,%d) failed (%s)",
                      {path, i, FailureText(status)});
      break;
    }
    if (std::u16string r = onData(path, record); !r.empty()) {
      result = Format(u"onData(%s,%d) failed (%s)", {path, i, r});
      break;
    }
  }
  // With two items the calls use indices 0, 1 and 2, the last finds the end, and i is 2, the
  // number of items. After a failure i is the index of the item that failed.
  if (!afterData(path, i)) result = Format(u"afterData(%s) failed", {path});
  return result;
}

// Reports names only and does not descend, so the two-argument onKey has seen all of a key's
// subkeys before the first of them is visited.
std::u16string CMetabaseWalker::enumSubkeys(const std::u16string& path) {
  if (!beforeKeys(path)) return Format(u"beforeKeys(%s) failed", {path});
  std::u16string result;
  char16_t name[METADATA_MAX_NAME_LEN];
  std::int32_t i = 0;
  for (;; ++i) {
    const HRESULT status = adminBase->EnumKeys(
        METADATA_MASTER_ROOT_HANDLE, path, name, static_cast<std::uint32_t>(i));
    if (IsEnd(status)) break;
    if (!IsSuccess(status)) {
      result = Format(u"EnumKeys(%s,%d) failed (%s)",
                      {path, i, FailureText(status)});
      break;
    }
    if (std::u16string r = onKey(path, name); !r.empty()) {
      result = Format(u"onKey(%s,%s) failed (%s)", {path, name, r});
      break;
    }
  }
  if (!afterKeys(path, i)) result = Format(u"afterKeys(%s) failed", {path});
  return result;
}

}  // namespace mb
