#include "store/pg/pg_walk_ahead.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "store/pg/pg_read_ahead.h"

namespace mb {

namespace {

// The children of each key of $1, kFirstBatchRows at most, as one listing
// (DbListChildren) gives them, the keys in the order given; whole keys
// only, up to $3 bytes of packed items after the first key's.
const PgStatement kWalk{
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

}  // namespace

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
  bool came = false;
  auto it = fetched_.find(parent);
  if (it == fetched_.end() && !sent_.empty()) {
    if (HRESULT s = TakeSent(conn); s < 0) return s;
    came = true;
    it = fetched_.find(parent);
  }
  if (it == fetched_.end()) {
    if (HRESULT s = Fetch(conn, parent, walking, parent_of); s < 0) return s;
    came = true;
    it = fetched_.find(parent);
  }
  out->swap(it->second);
  fetched_.erase(it);
  for (const KeyRow& row : *out) held_bytes_ -= Held(row);
  Note(*out);
  return came && walking && sent_.empty() ? SendNext(conn) : S_OK;
}

std::size_t PgWalkAhead::Held(const KeyRow& row) {
  return row.data.size() + row.name.size() + sizeof row;
}

std::int64_t PgWalkAhead::MeanRowBytes() const {
  return rows_seen_ == 0 ? 0
                         : static_cast<std::int64_t>(bytes_seen_ / rows_seen_);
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

void PgWalkAhead::Batch::Start(KeyId first, KeyId parent_of_first,
                               std::int64_t row_bytes) {
  keys_.assign(1, first);
  in_.clear();
  in_.insert(first);
  sibling_of_ = parent_of_first;
  rows_ = 0;
  row_bytes_ = row_bytes;
}

bool PgWalkAhead::Batch::Add(const Upcoming& u) {
  if (keys_.size() >= kMostKeys) return false;
  if (in_.count(u.id) != 0) return true;
  // A count out of range (damage) is taken at its worst.
  const std::int64_t more =
      u.subkeys < 0 || u.subkeys > std::int64_t{kFirstBatchRows}
          ? std::int64_t{kFirstBatchRows}
          : u.subkeys;
  // Rows the bytes bound would drop are still read by the server: the
  // batch stops where the rows read so far say its bytes would end.
  if (rows_ + more > kMostRows ||
      (rows_ + more) * row_bytes_ > std::int64_t{kMostBytes}) {
    return false;
  }
  if (u.parent != sibling_of_ && rows_ >= kFewRows) return false;
  rows_ += more;
  keys_.push_back(u.id);
  in_.insert(u.id);
  return true;
}

void PgWalkAhead::MakeRoom() {
  for (auto it = upcoming_.rbegin();
       it != upcoming_.rend() &&
       held_bytes_ + std::size_t{kMostBytes} > kMostHeldBytes;
       ++it) {
    Drop(it->id);
  }
  // What is left is of keys not noted yet, fetched ahead for a walk that
  // went elsewhere.
  if (held_bytes_ + std::size_t{kMostBytes} > kMostHeldBytes) {
    fetched_.clear();
    held_bytes_ = 0;
  }
}

HRESULT PgWalkAhead::Fetch(PgConnection* conn, KeyId parent, bool walking,
                           KeyId sibling_of) {
  batch_.Start(parent, sibling_of, MeanRowBytes());
  for (auto it = upcoming_.begin(); walking && it != upcoming_.end(); ++it) {
    if (fetched_.count(it->id) == 0 && !batch_.Add(*it)) break;
  }
  PgResult r;
  if (HRESULT s = conn->Run(kWalk, WalkParams(batch_.keys()), &r); s < 0) {
    return s;
  }
  ++queries_run_;
  Keep(batch_.keys(), r.get());
  return S_OK;
}

HRESULT PgWalkAhead::SendNext(PgConnection* conn) {
  // The keys the walk lists from here, in its order, as far as the
  // listings fetched tell: each key noted, and after one whose listing is
  // fetched, the keys of that listing that have children. Each listing is
  // gone through once: a damaged store's loop of keys ends there.
  struct Listing {
    const std::vector<KeyRow>* rows;
    std::size_t next;
  };
  std::vector<Listing> open;
  std::size_t opened = 0;
  bool started = false;
  auto noted = upcoming_.begin();
  for (;;) {
    Upcoming u;
    if (!open.empty()) {
      Listing& l = open.back();
      if (l.next == l.rows->size()) {
        open.pop_back();
        continue;
      }
      const KeyRow& row = (*l.rows)[l.next++];
      if (row.children_seen <= 0) continue;
      u = {row.id, row.parent, row.subkeys};
    } else if (noted != upcoming_.end()) {
      u = *noted++;
    } else {
      break;
    }
    if (auto it = fetched_.find(u.id); it != fetched_.end()) {
      if (++opened > fetched_.size()) break;
      open.push_back({&it->second, 0});
    } else if (!started) {
      batch_.Start(u.id, u.parent, MeanRowBytes());
      started = true;
    } else if (!batch_.Add(u)) {
      break;
    }
  }
  if (!started) return S_OK;
  if (HRESULT s = conn->Send(kWalk, WalkParams(batch_.keys())); s < 0) {
    return s;
  }
  sent_ = batch_.keys();
  ++queries_sent_;
  return S_OK;
}

HRESULT PgWalkAhead::TakeSent(PgConnection* conn) {
  std::vector<KeyId> keys;
  keys.swap(sent_);
  PgResult r;
  if (HRESULT s = conn->Receive(&r); s < 0) return s;
  Keep(keys, r.get());
  return S_OK;
}

PgParams PgWalkAhead::WalkParams(const std::vector<KeyId>& keys) {
  std::string ids = "{";
  for (KeyId id : keys) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += '}';
  return PgParams()
      .Bytes(ids)
      .Int(static_cast<std::int64_t>(kFirstBatchRows))
      .Int(kMostBytes);
}

void PgWalkAhead::Keep(const std::vector<KeyId>& keys, const PGresult* r) {
  MakeRoom();
  const int n = Pq().ntuples(r);
  // The keys up to the last one with a row returned are whole (the bytes
  // bound drops whole keys, from the end); those after it stay to be
  // fetched by a later query. The rows come as the window read them, by
  // key, each key's by id, which no ORDER BY promises: they are checked,
  // and put in order if need be, here.
  std::size_t whole = n == 0 ? keys.size() : 0;
  for (int i = 0; i < n; ++i) {
    whole = std::max(whole, static_cast<std::size_t>(PgInt(r, i, 0)));
  }
  for (std::size_t i = 0; i < whole && i < keys.size(); ++i) {
    Drop(keys[i]);
    fetched_[keys[i]];
  }
  for (int i = 0; i < n; ++i) {
    const auto pos = static_cast<std::size_t>(PgInt(r, i, 0));
    if (pos < 1 || pos > keys.size()) continue;  // not asked for
    const KeyId of = keys[pos - 1];
    KeyRow& row = fetched_[of].emplace_back();
    row.id = PgInt(r, i, 1);
    row.parent = of;
    row.name.assign(PgBytes(r, i, 2));
    row.typed = true;
    row.subkeys = PgInt(r, i, 3);
    row.items = PgInt(r, i, 4);
    row.children_seen = PgInt(r, i, 5);
    row.data.assign(PgBytes(r, i, 6));
    held_bytes_ += Held(row);
    bytes_seen_ += row.data.size();
    ++rows_seen_;
  }
  auto by_id = [](const KeyRow& a, const KeyRow& b) { return a.id < b.id; };
  for (std::size_t i = 0; i < whole && i < keys.size(); ++i) {
    std::vector<KeyRow>& rows = fetched_[keys[i]];
    if (!std::is_sorted(rows.begin(), rows.end(), by_id)) {
      std::sort(rows.begin(), rows.end(), by_id);
    }
  }
}

void PgWalkAhead::Forget() {
  upcoming_.clear();
  fetched_.clear();
  held_bytes_ = 0;
  rows_seen_ = 0;
  bytes_seen_ = 0;
  sent_.clear();
  queries_run_ = 0;
  queries_sent_ = 0;
}

}  // namespace mb
