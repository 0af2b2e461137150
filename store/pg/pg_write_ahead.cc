/*
 * Holds children's ids and rows in memory so that a parent costs one query however many of its
 * children are asked for. FindChild calls Fetch for a parent not yet looked in; Fetch fills
 * children_ (name to id) and rows_ (id to row). TakeRow and ForgetRow remove from rows_ alone, so
 * a child's id can still be found after its row is gone.
 */
#include "store/pg/pg_write_ahead.h"

#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_read_ahead.h"

namespace mb {

// The parent has a fixed width of 8 bytes, so no two pairs of parent and name pack alike: parent 1
// with "a" gives seven zero bytes, 0x01, then 'a'.
std::string PgChildName(KeyId parent, std::string_view name) {
  std::string packed(8, '\0');
  PutBigEndian(static_cast<std::uint64_t>(parent), packed.data(), 8);
  packed.append(name);
  return packed;
}

HRESULT PgWriteAhead::FindChild(PgConnection* conn, KeyId parent,
                                std::string_view name,
                                const PendingTest& pending, KeyId* child,
                                bool* known) {
  *child = kNoKey;
  *known = false;
  if (too_many_.count(parent) != 0) return S_OK;
  if (looked_in_.count(parent) == 0) {
    if (HRESULT s = Fetch(conn, parent, pending); s < 0) return s;
    // Fetch succeeds for an oversized parent too, and only this second test keeps *known false for
    // it.
    if (too_many_.count(parent) != 0) return S_OK;
  }
  *known = true;
  // A miss here is an answer as well: *known with kNoKey means that the fetch found no such child.
  if (auto it = children_.find(PgChildName(parent, name));
      it != children_.end()) {
    *child = it->second;
  }
  return S_OK;
}

bool PgWriteAhead::TakeRow(KeyId key, KeyRow* row) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return false;
  // Counted off before the swap, which puts the caller's old data in the held row.
  bytes_ -= it->second.data.size();
  row->swap(it->second);
  rows_.erase(it);
  return true;
}

void PgWriteAhead::ForgetRow(KeyId key) {
  if (auto it = rows_.find(key); it != rows_.end()) {
    bytes_ -= it->second.data.size();
    rows_.erase(it);
  }
}

HRESULT PgWriteAhead::Fetch(PgConnection* conn, KeyId parent,
                            const PendingTest& pending) {
  if (bytes_ > kMaxBytes / 2) Forget();
  // A row past the budget comes without its items (NULL).
  static const PgStatement s{
      "write_ahead",
      "SELECT id, name, subkeys, items, CASE WHEN upto - length(data) < $3 "
      "THEN data END FROM (SELECT *, sum(length(data)) OVER (ORDER BY id) AS "
      "upto FROM (SELECT id, name, subkeys, items, data FROM mbport_keys "
      "WHERE parent = $1 ORDER BY id LIMIT $2) AS batch) AS counted "
      "ORDER BY id",
      3};
  PgResult r;
  // The limit of kMaxRows + 1 shows an oversized parent without counting its children. A row keeps
  // its data when the rows before it total less than the budget: with 100 left and lengths 60, 60
  // and 10, the first two come with data and the third with NULL.
  if (HRESULT st =
          conn->Run(s,
                    PgParams()
                        .Int(parent)
                        .Int(static_cast<std::int64_t>(kMaxRows + 1))
                        .Int(static_cast<std::int64_t>(kMaxBytes - bytes_)),
                    &r);
      st < 0) {
    return st;
  }
  const auto n = static_cast<std::size_t>(Pq().ntuples(r.get()));
  if (n > kMaxRows) {
    too_many_.insert(parent);
    return S_OK;
  }
  // Done before this parent is entered, or its own answer would be lost with the rest.
  if (held_ + n > kMaxHeld) Forget();
  looked_in_.insert(parent);
  held_ += n;
  for (int i = 0; i < static_cast<int>(n); ++i) {
    const KeyId id = GetInt8(Pq().getvalue(r.get(), i, 0));
    const std::string_view name(
        Pq().getvalue(r.get(), i, 1),
        static_cast<std::size_t>(Pq().getlength(r.get(), i, 1)));
    // Each child's id is held, even when its row is skipped below.
    children_.emplace(PgChildName(parent, name), id);
    // Rows still pending are not in the answer.
    if (Pq().getisnull(r.get(), i, 4) || pending(id)) continue;
    KeyRow& row = rows_[id];
    bytes_ -= row.data.size();
    row.id = id;
    row.parent = parent;
    row.name.assign(name);
    row.subkeys = GetInt8(Pq().getvalue(r.get(), i, 2));
    row.items = GetInt8(Pq().getvalue(r.get(), i, 3));
    row.data.assign(Pq().getvalue(r.get(), i, 4),
                    static_cast<std::size_t>(Pq().getlength(r.get(), i, 4)));
    row.typed = true;
    row.children_seen = -1;
    bytes_ += row.data.size();
  }
  return S_OK;
}

void PgWriteAhead::Forget() {
  looked_in_.clear();
  too_many_.clear();
  children_.clear();
  rows_.clear();
  held_ = 0;
  bytes_ = 0;
}

}  // namespace mb
