#include "store/pg/pg_write_ahead.h"

#include "platform/little_endian.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_read_ahead.h"

namespace mb {

HRESULT PgWriteAhead::FindChild(PgConnection* conn, KeyId parent,
                                std::u16string_view name,
                                const PendingTest& pending, KeyId* child,
                                bool* known) {
  *child = kNoKey;
  *known = false;
  if (too_many_.count(parent) != 0) return S_OK;
  if (looked_in_.count(parent) == 0) {
    if (HRESULT s = Fetch(conn, parent, pending); s < 0) return s;
    if (too_many_.count(parent) != 0) return S_OK;
  }
  *known = true;
  if (auto it = children_.find(PgChildName(parent, name));
      it != children_.end()) {
    *child = it->second;
  }
  return S_OK;
}

bool PgWriteAhead::TakeItemAttributes(KeyId key,
                                      std::vector<ItemAttributes>* out) {
  auto it = attributes_.find(key);
  if (it == attributes_.end()) return false;
  *out = std::move(it->second);
  attributes_.erase(it);
  return true;
}

HRESULT PgWriteAhead::Fetch(PgConnection* conn, KeyId parent,
                            const PendingTest& pending) {
  // A child without items is one row, its ident null.
  static const PgStatement s{
      "write_ahead",
      "SELECT k.id, k.name, i.ident, i.attributes FROM mbport_keys k "
      "LEFT JOIN mbport_items i ON i.key = k.id WHERE k.parent = $1 "
      "ORDER BY k.id LIMIT $2",
      2};
  PgResult r;
  if (HRESULT st = conn->Run(
          s,
          PgParams().Int(parent).Int(static_cast<std::int64_t>(kMaxRows + 1)),
          &r);
      st < 0) {
    return st;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  if (n > kMaxRows) {
    too_many_.insert(parent);
    return S_OK;
  }
  if (held_ + n > kMaxHeld) Forget();
  looked_in_.insert(parent);
  held_ += n;
  ChildKey row;
  KeyId last = kNoKey;
  std::vector<ItemAttributes>* items = nullptr;
  for (int i = 0; i < static_cast<int>(n); ++i) {
    const KeyId id = GetInt8(Pq().getvalue(r.get(), i, 0));
    if (id != last) {
      last = id;
      ReadPgChild(r.get(), i, 0, &row);
      children_.emplace(PgChildName(parent, row.name), id);
      // Rows still pending are not in the answer.
      items = pending(id) ? nullptr : &attributes_[id];
      if (items != nullptr) items->clear();
    }
    if (items != nullptr && !Pq().getisnull(r.get(), i, 2)) {
      items->push_back(
          {static_cast<std::uint32_t>(GetInt8(Pq().getvalue(r.get(), i, 2))),
           static_cast<std::uint32_t>(GetInt8(Pq().getvalue(r.get(), i, 3)))});
    }
  }
  return S_OK;
}

void PgWriteAhead::Forget() {
  looked_in_.clear();
  too_many_.clear();
  children_.clear();
  attributes_.clear();
  held_ = 0;
}

}  // namespace mb
