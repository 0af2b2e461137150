// The packed-row core's transactions, the validation of the rows it reads,
// the history and the scans for the check. Reads, writes, the upgrade and
// the check of the rows are in packed_core_reads.cc, packed_core_writes.cc,
// packed_core_upgrade.cc and packed_core_check.cc.
#include "store/packed_core.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "metabase/status.h"
#include "platform/little_endian.h"
#include "platform/utf.h"
#include "store/store_rules.h"

namespace mb {
namespace {

constexpr KeyId kNoNewKey = std::numeric_limits<KeyId>::max();
// The largest revision a store can number: revisions are kept as signed
// 64-bit numbers by every engine.
constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

// A revision's identity: 63 random bits (the engines keep it as a signed
// 64-bit number), never 0, which stands for a revision recorded before
// identities were. Two revisions given one number by two histories (a
// failover that lost the commit that had it) are told apart but for a
// chance of one in 2^63.
HRESULT DrawRevisionIdentity(std::uint64_t* identity) {
  *identity = 0;
  while (*identity == 0) {
    std::uint64_t drawn = 0;
    const ssize_t n = getrandom(&drawn, sizeof drawn, 0);
    if (n != static_cast<ssize_t>(sizeof drawn)) {
      if (n < 0 && errno == EINTR) continue;
      SetErrorDescription(U16(std::string("no random bytes for the "
                                          "revision's identity: ") +
                              (n < 0 ? strerror(errno) : "too few")));
      return E_FAIL;
    }
    *identity = drawn >> 1;
  }
  return S_OK;
}

}  // namespace

PackedCore::PackedCore(std::unique_ptr<RowEngine> engine)
    : engine_(std::move(engine)) {
  first_new_key_ = kNoNewKey;
}

PackedCore::~PackedCore() = default;

void PackedCore::Forget() {
  mode_ = Mode::kNone;
  begun_ = false;
  read_.key = kNoKey;
  prefetched_.clear();
  prefetched_bytes_ = 0;
  missed_while_full_ = 0;
  DiscardPending();
  first_new_key_ = kNoNewKey;
  next_chunk_ = 0;
}

HRESULT PackedCore::RefuseUnlessWriting() const {
  if (mode_ == Mode::kWrite) return S_OK;
  SetErrorDescription(
      U16("store " + engine_->shown() + ": a read-only transaction"));
  return StatusFromError(ERROR_ACCESS_DENIED);
}

HRESULT PackedCore::BeginSnapshot() {
  Forget();
  mode_ = Mode::kSnapshot;
  return S_OK;
}

// The snapshot is the engine's from its first read, as a snapshot begun
// at once would be from the first read it serves. A failed begin leaves
// none, and the next read tries again.
HRESULT PackedCore::Begun(const PathLookup* first, PathFound* found) {
  if (mode_ != Mode::kSnapshot || begun_) return S_OK;
  int version = 0;
  if (HRESULT s = first != nullptr
                      ? engine_->BeginSnapshotAt(*first, &version, found)
                      : engine_->BeginSnapshot(&version);
      s < 0) {
    return s;
  }
  version_ = version;
  begun_ = true;
  return S_OK;
}

HRESULT PackedCore::BeginWrite(std::uint32_t timeout_ms, KeyId* first_new_key) {
  Forget();
  int version = 0;
  if (HRESULT s = engine_->BeginWrite(timeout_ms, &version); s < 0) return s;
  mode_ = Mode::kWrite;
  version_ = version;
  HRESULT s = version == 0               ? engine_->CreateSchema()
              : version < kSchemaVersion ? Upgrade(version)
                                         : S_OK;
  DiscardPending();
  KeyId next = 1;
  if (s >= 0) s = engine_->NextKeyId(&next);
  if (s < 0) {
    Rollback();
    return s;
  }
  version_ = kSchemaVersion;
  first_new_key_ = next;
  next_key_ = next;
  *first_new_key = next;
  return S_OK;
}

HRESULT PackedCore::Commit() {
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  const HRESULT s = WritePending();
  if (s < 0) {
    Rollback();
    return s;
  }
  // A failed commit has ended the engine's transaction.
  const HRESULT committed = engine_->Commit();
  Forget();
  return committed;
}

void PackedCore::Rollback() {
  Forget();
  engine_->Rollback();
}

HRESULT PackedCore::Damaged(KeyId key, std::string_view why) const {
  std::string reason = "store " + engine_->shown() + ": damaged: ";
  reason += key == kRootKey ? "the root's row" : "key #" + std::to_string(key);
  reason += ": ";
  reason += why;
  SetErrorDescription(U16(reason));
  return StatusFromError(ERROR_FILE_CORRUPT);
}

HRESULT PackedCore::CheckRow(KeyId key, const KeyRow& row, bool found) const {
  if (!found) return Damaged(key, "its row is missing");
  if (!row.typed) return Damaged(key, "its row holds a value of another type");
  if (version_ < 3) return S_OK;  // the layout keeps no counts
  if (row.subkeys < 0 || row.items < 0) {
    return Damaged(key, "its row counts " + std::to_string(row.subkeys) +
                            " subkeys and " + std::to_string(row.items) +
                            " items");
  }
  // Other numbers of children than the row counts are found where an
  // enumeration ends; a row that counts none is not enumerated.
  if (row.subkeys == 0 && row.children_seen > 0) {
    return Damaged(key, "its row counts 0 subkeys and it has children");
  }
  if (key == kRootKey && row.parent != kNoKey) {
    return Damaged(
        key, "it has key #" + std::to_string(row.parent) + " as its parent");
  }
  return S_OK;
}

HRESULT PackedCore::CheckChildRow(KeyId parent, const KeyRow& row,
                                  std::u16string* name) const {
  if (row.id == kRootKey) {
    return Damaged(parent, "the root's row is listed among its children");
  }
  if (!row.typed)
    return Damaged(row.id, "its row holds a value of another type");
  if (row.name.size() % 2 != 0) {
    return Damaged(row.id, "a name of " + std::to_string(row.name.size()) +
                               " bytes, which UTF-16LE cannot be");
  }
  Utf16FromLe(row.name.data(), row.name.size(), name);
  if (!IsSoundKeyName(*name)) return Damaged(row.id, KeyNameProblem(*name));
  return CheckRow(row.id, row, true);
}

HRESULT PackedCore::ItemFromRow(const ItemRow& row, StoredItem* out) const {
  constexpr std::int64_t kLimit = std::int64_t{1} << 32;
  const std::pair<const char*, std::int64_t> fields[] = {
      {"an identifier", row.identifier},
      {"attributes", row.attributes},
      {"a user type", row.user_type},
      {"a data type", row.data_type},
      {"a data tag", row.data_tag}};
  for (const auto& [what, value] : fields) {
    if (value < 0 || value >= kLimit) {
      return Damaged(row.key, "item row " + std::to_string(row.row) +
                                  " holds " + what + " of " +
                                  std::to_string(value) +
                                  ", which 32 bits cannot carry");
    }
  }
  out->row = row.row;
  out->sealed = false;  // those layouts kept every value as given
  Item& item = out->item;
  item.identifier = static_cast<std::uint32_t>(row.identifier);
  item.attributes = static_cast<std::uint32_t>(row.attributes);
  item.userType = static_cast<std::uint32_t>(row.user_type);
  item.dataType = static_cast<std::uint32_t>(row.data_type);
  item.dataTag = static_cast<std::uint32_t>(row.data_tag);
  item.value = row.value;
  return S_OK;
}

HRESULT PackedCore::RecordRevision(std::string_view changes, std::uint64_t keep,
                                   std::uint64_t* revision) {
  if (HRESULT s = RefuseUnlessWriting(); s < 0) return s;
  std::uint64_t newest = 0, oldest = 1;
  if (HRESULT s = engine_->ReadRevisionSpan(&newest, &oldest); s < 0) {
    return s;
  }
  if (newest >= kMaxRevision) {
    SetErrorDescription(
        U16("store " + engine_->shown() + ": damaged: its newest revision is " +
            std::to_string(newest) + ", the largest a store can number"));
    return StatusFromError(ERROR_FILE_CORRUPT);
  }
  std::uint64_t identity = 0;
  if (HRESULT s = DrawRevisionIdentity(&identity); s < 0) return s;
  if (HRESULT s = engine_->AppendRevision(newest + 1, changes, identity, keep);
      s < 0) {
    return s;
  }
  *revision = newest + 1;
  return S_OK;
}

HRESULT PackedCore::ReadRevisionSpan(std::uint64_t* newest,
                                     std::uint64_t* oldest) {
  *newest = 0;
  *oldest = 1;
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ < 2) return S_OK;  // no history kept yet
  return engine_->ReadRevisionSpan(newest, oldest);
}

HRESULT PackedCore::ListRevisions(std::uint64_t after, std::size_t limit,
                                  std::vector<RevisionRecord>* out) {
  out->clear();
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ < 2) return S_OK;
  return engine_->ListRevisions(after, limit, out);
}

HRESULT PackedCore::WaitForCommit(std::uint32_t timeout_ms) {
  return engine_->WaitForCommit(timeout_ms);
}

HRESULT PackedCore::ScanKeys(const KeyRowVisitor& visit) {
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) return S_OK;
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = WritePending(); s < 0) return s;
  }
  std::u16string name;
  return engine_->ScanKeyNames(
      [&](KeyId id, KeyId parent, std::string_view bytes) {
        Utf16FromLe(bytes.data(), bytes.size(), &name);
        visit(id, parent, name);
      });
}

HRESULT PackedCore::ScanItems(const ItemRowVisitor& visit) {
  if (HRESULT s = Begun(); s < 0) return s;
  if (version_ == 0) return S_OK;
  if (mode_ == Mode::kWrite) {
    if (HRESULT s = WritePending(); s < 0) return s;
  }
  if (version_ < 3) {
    return engine_->ScanItemRows([&](KeyId key, std::int64_t identifier) {
      visit(key, static_cast<std::uint32_t>(identifier));
    });
  }
  // A key's identifiers in order, duplicates kept: the check finds them.
  // Those of a key whose items do not all fit its row wait for its chunks.
  std::vector<std::uint32_t> identifiers;
  std::map<KeyId, std::vector<std::uint32_t>> chunked;
  PackedEntry entry;
  if (HRESULT s = engine_->ScanKeyData([&](const KeyRow& row) {
        PackedItemReader reader(row.data);
        identifiers.clear();
        while (reader.Next(&entry, /*copy_value=*/false)) {
          identifiers.push_back(entry.item.identifier);
        }
        if (version_ >= 5 &&
            static_cast<std::int64_t>(identifiers.size()) < row.items) {
          chunked[row.id] = identifiers;
          return;
        }
        std::sort(identifiers.begin(), identifiers.end());
        for (std::uint32_t identifier : identifiers) visit(row.id, identifier);
      });
      s < 0) {
    return s;
  }
  if (version_ < 5) return S_OK;
  if (HRESULT s = engine_->ScanChunks([&](const ChunkRow& row) {
        // A chunk of a key that fits its row, or has none, is the check's.
        std::vector<std::uint32_t>& of = chunked[row.key];
        PackedItemReader reader(row.data);
        while (reader.Next(&entry, /*copy_value=*/false)) {
          of.push_back(entry.item.identifier);
        }
      });
      s < 0) {
    return s;
  }
  for (auto& [key, of] : chunked) {
    std::sort(of.begin(), of.end());
    for (std::uint32_t identifier : of) visit(key, identifier);
  }
  return S_OK;
}

}  // namespace mb
