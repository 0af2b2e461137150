#include "store/pg/pg_walk_ahead.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "store/pg/pg_read_ahead.h"

namespace mb {

HRESULT PgWalkAhead::FirstChildren(PgConnection* conn, KeyId parent,
                                   std::vector<KeyRow>* out) {
  const std::size_t look = std::min(upcoming_.size(), kMostPassed);
  const auto at =
      std::find_if(upcoming_.begin(), upcoming_.begin() + look,
                   [&](const Upcoming& u) { return u.id == parent; });
  const bool walking = at != upcoming_.begin() + look;
  const KeyId parent_of = walking ? at->parent : kNoKey;
  if (walking) {
    // The keys before it were passed by; those after it come next.
    for (auto it = upcoming_.begin(); it != at; ++it) Drop(it->id);
    upcoming_.erase(upcoming_.begin(), at + 1);
  }
  auto it = fetched_.find(parent);
  if (it == fetched_.end()) {
    if (HRESULT s = Fetch(conn, parent, walking, parent_of); s < 0) return s;
    it = fetched_.find(parent);
  }
  out->swap(it->second);
  fetched_.erase(it);
  for (const KeyRow& row : *out) held_bytes_ -= Held(row);
  Note(*out);
  return S_OK;
}

std::size_t PgWalkAhead::Held(const KeyRow& row) {
  return row.data.size() + row.name.size() + sizeof row;
}

void PgWalkAhead::Drop(KeyId id) {
  auto it = fetched_.find(id);
  if (it == fetched_.end()) return;
  for (const KeyRow& row : it->second) held_bytes_ -= Held(row);
  fetched_.erase(it);
}

void PgWalkAhead::Note(const std::vector<KeyRow>& listed) {
  std::vector<Upcoming> next;
  for (const KeyRow& row : listed) {
    if (row.children_seen > 0) {
      next.push_back({row.id, row.parent, row.subkeys});
    }
  }
  upcoming_.insert(upcoming_.begin(), next.begin(), next.end());
  // The oldest notes are of keys a walk reaches last, if ever.
  while (upcoming_.size() > kMostUpcoming) {
    Drop(upcoming_.back().id);
    upcoming_.pop_back();
  }
}

HRESULT PgWalkAhead::Fetch(PgConnection* conn, KeyId parent, bool walking,
                           KeyId sibling_of) {
  // Room for a query's rows: what was fetched for the keys the walk
  // reaches last goes first, to be fetched again when it is reached.
  for (auto it = upcoming_.rbegin();
       it != upcoming_.rend() &&
       held_bytes_ + std::size_t{kMostBytes} > kMostHeldBytes;
       ++it) {
    Drop(it->id);
  }
  batch_.assign(1, parent);
  std::unordered_set<KeyId> in_batch{parent};
  std::int64_t rows = 0;
  // The mean bytes of the rows fetched so far.
  const std::int64_t row_bytes =
      rows_seen_ == 0 ? 0 : static_cast<std::int64_t>(bytes_seen_ / rows_seen_);
  for (auto it = upcoming_.begin();
       walking && it != upcoming_.end() && batch_.size() < kMostKeys; ++it) {
    if (fetched_.count(it->id) != 0 || !in_batch.insert(it->id).second) {
      continue;
    }
    // A count out of range (damage) is taken at its worst.
    const std::int64_t more =
        it->subkeys < 0 || it->subkeys > std::int64_t{kFirstBatchRows}
            ? std::int64_t{kFirstBatchRows}
            : it->subkeys;
    // Rows the bytes bound would drop are still read by the server: the
    // batch stops where the rows read so far say its bytes would end.
    if (rows + more > kMostRows ||
        (rows + more) * row_bytes > std::int64_t{kMostBytes}) {
      break;
    }
    if (it->parent != sibling_of && rows >= kFewRows) break;
    rows += more;
    batch_.push_back(it->id);
  }
  std::string ids = "{";
  for (KeyId id : batch_) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += '}';
  // The children of each key of $1, kFirstBatchRows at most, as one listing
  // (DbListChildren) gives them, the keys in the order given; whole keys
  // only, up to $3 bytes of packed items after the first key's.
  static const PgStatement walk{
      "walk_ahead_children",
      "WITH p AS (SELECT id, pos FROM "
      "unnest($1::text::bigint[]) WITH ORDINALITY AS u(id, pos)), "
      "c AS (SELECT p.pos, r.* FROM p CROSS JOIN LATERAL "
      "(SELECT k.parent, k.id, k.name, k.subkeys, k.items, "
      "CASE WHEN EXISTS (SELECT 1 FROM mbport_keys g WHERE g.parent = k.id) "
      "THEN 1::bigint ELSE 0::bigint END AS has, k.data "
      "FROM mbport_keys k WHERE k.parent = p.id ORDER BY k.id LIMIT $2) r) "
      "SELECT pos, id, name, subkeys, items, has, data FROM "
      "(SELECT c.*, sum(octet_length(c.data)) OVER (ORDER BY c.pos) AS upto "
      "FROM c) t WHERE pos = 1 OR upto <= $3::bigint",
      3};
  PgResult r;
  if (HRESULT s = conn->Run(walk,
                            PgParams()
                                .Bytes(ids)
                                .Int(static_cast<std::int64_t>(kFirstBatchRows))
                                .Int(kMostBytes),
                            &r);
      s < 0) {
    return s;
  }
  const int n = Pq().ntuples(r.get());
  // The keys up to the last one with a row returned are whole (the bytes
  // bound drops whole keys, from the end); those after it stay to be
  // fetched by a later query. The rows come as the window read them, by
  // key, each key's by id, which no ORDER BY promises: they are checked,
  // and put in order if need be, here.
  std::size_t whole = n == 0 ? batch_.size() : 0;
  for (int i = 0; i < n; ++i) {
    whole = std::max(whole, static_cast<std::size_t>(PgInt(r.get(), i, 0)));
  }
  for (std::size_t i = 0; i < whole && i < batch_.size(); ++i) {
    fetched_[batch_[i]].clear();
  }
  for (int i = 0; i < n; ++i) {
    const auto pos = static_cast<std::size_t>(PgInt(r.get(), i, 0));
    if (pos < 1 || pos > batch_.size()) continue;  // not asked for
    const KeyId of = batch_[pos - 1];
    KeyRow& row = fetched_[of].emplace_back();
    row.id = PgInt(r.get(), i, 1);
    row.parent = of;
    row.name.assign(PgBytes(r.get(), i, 2));
    row.typed = true;
    row.subkeys = PgInt(r.get(), i, 3);
    row.items = PgInt(r.get(), i, 4);
    row.children_seen = PgInt(r.get(), i, 5);
    row.data.assign(PgBytes(r.get(), i, 6));
    held_bytes_ += Held(row);
    bytes_seen_ += row.data.size();
    ++rows_seen_;
  }
  auto by_id = [](const KeyRow& a, const KeyRow& b) { return a.id < b.id; };
  for (std::size_t i = 0; i < whole && i < batch_.size(); ++i) {
    std::vector<KeyRow>& rows = fetched_[batch_[i]];
    if (!std::is_sorted(rows.begin(), rows.end(), by_id)) {
      std::sort(rows.begin(), rows.end(), by_id);
    }
  }
  return S_OK;
}

void PgWalkAhead::Forget() {
  upcoming_.clear();
  fetched_.clear();
  held_bytes_ = 0;
  rows_seen_ = 0;
  bytes_seen_ = 0;
}

}  // namespace mb
