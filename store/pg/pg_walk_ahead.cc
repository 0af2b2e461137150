#include "store/pg/pg_walk_ahead.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/com.h"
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
  const Upcoming first = walking ? *at : Upcoming{parent, kNoKey, 0};
  if (walking) {
    // The keys before it were passed by; those after it come next.
    for (auto it = upcoming_.begin(); it != at; ++it) Drop(it->id);
    upcoming_.erase(upcoming_.begin(), at + 1);
  }
  bool came = false;
  auto it = fetched_.find(parent);
  while (it == fetched_.end() && !sent_.empty()) {
    if (HRESULT s = TakeSent(); s < 0) return s;
    came = true;
    it = fetched_.find(parent);
  }
  if (it == fetched_.end()) {
    if (HRESULT s = Fetch(conn, first, walking); s < 0) return s;
    came = true;
    it = fetched_.find(parent);
  }
  out->swap(it->second);
  fetched_.erase(it);
  for (const KeyRow& row : *out) held_bytes_ -= Held(row);
  Note(*out);
  return came && walking ? SendAhead(conn) : S_OK;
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

std::int64_t PgWalkAhead::Batch::Rows(const Upcoming& u) {
  // A count out of range (damage) is taken at its worst.
  return u.subkeys < 0 || u.subkeys > std::int64_t{kFirstBatchRows}
             ? std::int64_t{kFirstBatchRows}
             : u.subkeys;
}

void PgWalkAhead::Batch::Start(const Upcoming& first, std::int64_t row_bytes) {
  keys_.assign(1, first.id);
  in_.clear();
  in_.insert(first.id);
  sibling_of_ = first.parent;
  rows_ = Rows(first);
  row_bytes_ = row_bytes;
}

bool PgWalkAhead::Batch::Add(const Upcoming& u) {
  if (keys_.size() >= kMostKeys) return false;
  if (in_.count(u.id) != 0) return true;
  const std::int64_t more = Rows(u);
  // Rows the bytes bound would drop are still read by the server, and a
  // key it drops is fetched again by a query of its own: the batch stops
  // where the rows read so far say its bytes would end, the first key's
  // counted as the server counts them, short of the bound by an eighth,
  // as the rows of the keys asked for are not all alike. (Counted up to
  // the bound, nearly every query of a bushy export lost its last key: 58
  // queries, 1.37x the time.)
  if (rows_ + more > kMostRows ||
      (rows_ + more) * row_bytes_ > kMostBytes - kMostBytes / 8) {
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

HRESULT PgWalkAhead::Fetch(PgConnection* conn, const Upcoming& first,
                           bool walking) {
  batch_.Start(first, MeanRowBytes());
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

bool PgWalkAhead::Busy(const PgConnection* c) const {
  for (const Sent& sent : sent_) {
    if (sent.on == c) return true;
  }
  return false;
}

HRESULT PgWalkAhead::ExportSnapshot(PgConnection* conn, Exported* out) {
  *out = {};
  // A failure would fail conn's transaction: a role that may not export
  // its snapshot is not asked to. (The right is checked by a statement of
  // its own: the server checks every function of a statement before it
  // runs any.)
  PgResult r;
  if (HRESULT s = conn->Exec("SELECT has_function_privilege("
                             "'pg_catalog.pg_export_snapshot()', 'EXECUTE'), "
                             "pg_catalog.pg_postmaster_start_time()::text",
                             &r);
      s < 0) {
    return s;
  }
  if (Pq().ntuples(r.get()) != 1 ||
      std::string_view(Pq().getvalue(r.get(), 0, 0)) != "t") {
    return S_OK;
  }
  const std::string started = Pq().getvalue(r.get(), 0, 1);
  if (HRESULT s = conn->Exec("SELECT pg_catalog.pg_export_snapshot()", &r);
      s < 0) {
    return s;
  }
  const std::string id =
      Pq().ntuples(r.get()) == 1 ? Pq().getvalue(r.get(), 0, 0) : "";
  // It goes into a statement's text: only the server's own form passes.
  if (id.empty() ||
      id.find_first_not_of("0123456789ABCDEF-") != std::string::npos) {
    return S_OK;
  }
  *out = {id, started};
  return S_OK;
}

void PgWalkAhead::JoinAide(const Exported& snapshot) {
  aide_state_ = Aide::kRefused;
  const std::string set = "SET TRANSACTION SNAPSHOT '" + snapshot.id + "'";
  const PgBatchStep steps[] = {
      {"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"},
      {set.c_str()},
      {"SELECT pg_catalog.pg_postmaster_start_time()::text"}};
  std::vector<PgResult> results;
  // Only the server that exported the snapshot has it: on another (a URI
  // of several hosts), the id could name another transaction's.
  if (aide_->Connect() < 0 || aide_->RunBatch(steps, &results) < 0 ||
      Pq().ntuples(results[2].get()) != 1 ||
      Pq().getvalue(results[2].get(), 0, 0) != snapshot.server) {
    // The walk goes on with one connection.
    aide_->Rollback();
    ClearErrorDescription();
    return;
  }
  aide_state_ = Aide::kJoined;
}

HRESULT PgWalkAhead::SendAhead(PgConnection* conn) {
  bool sent = true;
  if (!Busy(conn)) {
    // The aide joins once the walk is large enough to pay for its
    // connection: the snapshot is exported before conn is sent its query,
    // and the aide connects while the server runs it.
    Exported snapshot;
    if (aide_ != nullptr && aide_state_ == Aide::kApart &&
        queries_run_ + queries_sent_ >= kJoinAfter) {
      if (HRESULT s = ExportSnapshot(conn, &snapshot); s < 0) return s;
      if (snapshot.id.empty()) aide_state_ = Aide::kRefused;
    }
    if (HRESULT s = SendNext(conn, &sent); s < 0) return s;
    if (!snapshot.id.empty()) JoinAide(snapshot);
  }
  if (sent && aide_state_ == Aide::kJoined && !Busy(aide_)) {
    if (HRESULT s = SendNext(aide_, &sent); s < 0) return s;
  }
  return S_OK;
}

HRESULT PgWalkAhead::SendNext(PgConnection* on, bool* sent) {
  *sent = false;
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
    } else if (in_flight_.count(u.id) != 0) {
      continue;
    } else if (!started) {
      batch_.Start(u, MeanRowBytes());
      started = true;
    } else if (!batch_.Add(u)) {
      break;
    }
  }
  if (!started) return S_OK;
  if (HRESULT s = on->Send(kWalk, WalkParams(batch_.keys())); s < 0) {
    return s;
  }
  sent_.push_back({on, batch_.keys()});
  in_flight_.insert(batch_.keys().begin(), batch_.keys().end());
  ++queries_sent_;
  if (on == aide_) ++queries_aside_;
  *sent = true;
  return S_OK;
}

HRESULT PgWalkAhead::TakeSent() {
  Sent sent = std::move(sent_.front());
  sent_.pop_front();
  for (KeyId id : sent.keys) in_flight_.erase(id);
  PgResult r;
  if (HRESULT s = sent.on->Receive(&r); s < 0) return s;
  Keep(sent.keys, r.get());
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
  in_flight_.clear();
  if (aide_state_ == Aide::kJoined) aide_->Rollback();
  aide_state_ = Aide::kApart;
  queries_run_ = 0;
  queries_sent_ = 0;
  queries_aside_ = 0;
}

}  // namespace mb
