#include "store/pg/pg_connection.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "metabase/status.h"
#include "platform/utf.h"
#include "store/location.h"
#include "store/pg/pg_copy_rows.h"
#include "store/pg/pg_uri.h"

namespace mb {
namespace {

// A server message as one line: libpq ends lines with newlines and indents
// its hints.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

const LibPq& Pq() { return *LoadLibPq(); }

HRESULT StatusFromSqlState(std::string_view s) {
  // Lock not had in time, cancelled, or a conflict with another writer.
  if (s == "55P03" || s == "57014" || s == "40001" || s == "40P01") {
    return StatusFromError(ERROR_PATH_BUSY);
  }
  if (s.starts_with("53")) return StatusFromError(ERROR_NOT_ENOUGH_MEMORY);
  // A missing privilege, failed credentials, a read-only transaction or
  // server.
  if (s == "42501" || s.starts_with("28") || s == "25006") {
    return StatusFromError(ERROR_ACCESS_DENIED);
  }
  return E_FAIL;
}

PgParams& PgParams::Int(std::int64_t v) {
  std::string bytes(8, '\0');
  PutBigEndian(static_cast<std::uint64_t>(v), bytes.data(), 8);
  values_.push_back(std::move(bytes));
  return *this;
}

PgParams& PgParams::Bytes(std::string_view bytes) {
  values_.emplace_back(bytes);
  return *this;
}

// The array's form: its number of dimensions, whether it holds a NULL, its
// elements' type (bytea, 17), each dimension's size and lower bound (1),
// then each element's length and bytes; every number a big-endian int4.
PgParams& PgParams::ByteaArray(std::span<const std::string> values) {
  constexpr std::uint64_t kByteaType = 17;
  std::string bytes;
  auto put = [&bytes](std::uint64_t v) {
    char four[4];
    PutBigEndian(v, four, 4);
    bytes.append(four, 4);
  };
  put(values.empty() ? 0 : 1);
  put(0);
  put(kByteaType);
  if (!values.empty()) {
    put(values.size());
    put(1);
  }
  for (const std::string& v : values) {
    put(v.size());
    bytes += v;
  }
  values_.push_back(std::move(bytes));
  return *this;
}

// How the server lists this connection, unless the URI names it: the
// program, its process and its machine, so that whoever finds a writer in
// the way can tell which one it is.
std::string ApplicationName() {
  char host[256] = "";
  (void)gethostname(host, sizeof host - 1);
  std::string name = std::string(program_invocation_short_name) + " pid " +
                     std::to_string(getpid()) + " on " + host;
  if (name.size() > 63) name.resize(63);  // the server keeps no more
  return name;
}

PgConnection::PgConnection(std::string uri, std::string shown,
                           std::uint32_t reply_ms)
    : uri_(std::move(uri)), reply_ms_(reply_ms), shown_(std::move(shown)) {
  PgStoreUri split;
  refused_ = SplitPgStoreUri(uri_, &split);
  libpq_ = std::move(split.libpq_uri);
  schema_ = std::move(split.schema);
}

PGconn* PgConnection::Attempt(const std::string& host,
                              const std::string& port) const {
  static const std::string application = ApplicationName();
  // Before dbname, the URI overrides them; after it, they override it.
  std::vector<const char*> keywords, values;
  auto add = [&](const char* keyword, const char* value) {
    keywords.push_back(keyword);
    values.push_back(value);
  };
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    add("connect_timeout", kDefaultConnectTimeoutS);
  }
  add("keepalives", "1");
  add("keepalives_idle", kDefaultKeepalivesIdleS);
  add("keepalives_interval", kDefaultKeepalivesIntervalS);
  add("keepalives_count", kDefaultKeepalivesCount);
  add("tcp_user_timeout", kDefaultTcpUserTimeoutMs);
  add("dbname", libpq_.c_str());
  add("fallback_application_name", application.c_str());
  if (!host.empty()) add("host", host.c_str());
  if (!port.empty()) add("port", port.c_str());
  add(nullptr, nullptr);
  return Pq().connectdbParams(keywords.data(), values.data(),
                              /*expand_dbname=*/1);
}

namespace {

std::vector<std::string> Split(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  std::string_view rest(list);
  for (;;) {
    const std::size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

}  // namespace

HRESULT PgConnection::Connect() {
  if (conn_ && Pq().status(conn_.get()) == CONNECTION_OK) return S_OK;
  prepared_.clear();
  made_.clear();
  made_now_.clear();
  listening_.clear();
  lost_reason_.clear();
  rollback_unread_ = false;
  sent_unread_ = false;
  sent_kept_ = false;
  sent_prepared_ = nullptr;
  sent_reply_.reset();
  lock_wait_ms_ = 0;
  conn_.reset();
  if (!refused_.empty()) {
    lost_reason_ = refused_;
    return ConnectionFailed();
  }
  // The hosts to try one by one: only when there are several, and they are
  // named (a list of hostaddr is left to libpq).
  std::vector<std::string> hosts, ports;
  char* error = nullptr;
  if (PQconninfoOption* options = Pq().conninfoParse(libpq_.c_str(), &error)) {
    bool by_address = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      const std::string_view keyword = o->keyword;
      if (keyword == "host") hosts = Split(o->val);
      if (keyword == "port") ports = Split(o->val);
      if (keyword == "hostaddr" && o->val != nullptr && *o->val != '\0') {
        by_address = true;
      }
    }
    Pq().conninfoFree(options);
    if (by_address || hosts.size() < 2 ||
        (ports.size() > 1 && ports.size() != hosts.size())) {
      hosts.clear();
    }
  }
  if (error != nullptr) Pq().freemem(error);
  std::string why;
  for (std::size_t i = 0; i == 0 || i < hosts.size(); ++i) {
    const std::string host = hosts.empty() ? "" : hosts[i];
    const std::string port =
        hosts.empty() || ports.empty() ? "" : ports[ports.size() > 1 ? i : 0];
    conn_.reset(Attempt(host, port));
    if (conn_ && Pq().status(conn_.get()) == CONNECTION_OK) break;
    if (!why.empty()) why += "; ";
    why += conn_ ? OneLine(Pq().errorMessage(conn_.get())) : "out of memory";
    conn_.reset();
  }
  if (!conn_) {
    lost_reason_ = why;
    return ConnectionFailed();
  }
  Pq().setNoticeReceiver(conn_.get(), &PgConnection::OnNotice, this);
  // From now on no call waits in libpq: each wait is this connection's,
  // and bounded.
  if (Pq().setnonblocking(conn_.get(), 1) != 0) {
    lost_reason_ = OneLine(Pq().errorMessage(conn_.get()));
    conn_.reset();
    return ConnectionFailed();
  }
  if (!schema_.empty()) {
    // One quoted identifier, made by the server: whatever the name holds,
    // the path is that one schema.
    PgResult r;
    if (HRESULT s = RunText("SELECT set_config('search_path', "
                            "quote_ident($1), false)",
                            {schema_}, &r);
        s < 0) {
      conn_.reset();
      return s;
    }
  }
  return S_OK;
}

void PgConnection::OnNotice(void* self, const PGresult* notice) {
  const char* severity =
      Pq().resultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || std::string_view(severity) != "WARNING") return;
  std::string line;
  for (const int field : {PG_DIAG_MESSAGE_PRIMARY, PG_DIAG_MESSAGE_DETAIL}) {
    const char* text = Pq().resultErrorField(notice, field);
    if (text == nullptr) continue;
    if (!line.empty()) line += ' ';
    line += text;
  }
  static_cast<PgConnection*>(self)->warnings_.push_back(OneLine(line));
}

bool PgConnection::lost() const {
  return !conn_ || Pq().status(conn_.get()) != CONNECTION_OK;
}

bool PgConnection::in_transaction() const {
  return conn_ && !rollback_unread_ &&
         Pq().transactionStatus(conn_.get()) != PQTRANS_IDLE;
}

HRESULT PgConnection::Settle() {
  if (sent_unread_) {
    sent_unread_ = false;
    sent_kept_ = true;
    if (!conn_) return ConnectionFailed();
    if (HRESULT s = ReadSent(&sent_reply_); s < 0) return s;
    const ExecStatusType status = Pq().resultStatus(sent_reply_.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return Failed(sent_reply_.get());
    }
  }
  if (!rollback_unread_) return S_OK;
  rollback_unread_ = false;
  if (!conn_) return S_OK;
  for (;;) {
    if (HRESULT s = AwaitResult(Awaited::kReply); s < 0) return s;
    PgResult r(Pq().getResult(conn_.get()));
    if (!r) return S_OK;
  }
}

void PgConnection::DropSent() {
  if (sent_unread_ && conn_) {
    PgResult dropped;
    (void)ReadSent(&dropped);
  }
  sent_unread_ = false;
  sent_kept_ = false;
  sent_reply_.reset();
}

HRESULT PgConnection::ConnectionFailed() {
  // Every call after the one that lost the connection fails too, saying
  // only that there is none: the first one's reason is the one to give.
  if (lost_reason_.empty()) {
    lost_reason_ =
        conn_ ? OneLine(Pq().errorMessage(conn_.get())) : "out of memory";
  }
  const std::string& why = lost_reason_;
  SetErrorDescription(
      U16(WithoutPasswords("store " + shown_ + ": " + why, uri_)));
  return StatusFromError(ERROR_UNEXP_NET_ERR);
}

void PgConnection::SetReason(const std::string& why) const {
  SetErrorDescription(U16("store " + shown_ + ": " + why));
}

HRESULT PgConnection::Failed(const PGresult* r) {
  last_state_.clear();
  if (r == nullptr || lost()) return ConnectionFailed();
  const char* state = Pq().resultErrorField(r, PG_DIAG_SQLSTATE);
  if (state != nullptr) last_state_ = state;
  const char* primary = Pq().resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string why = primary != nullptr
                        ? OneLine(primary)
                        : OneLine(Pq().errorMessage(conn_.get()));
  if (state != nullptr) why += std::string(" (SQLSTATE ") + state + ")";
  SetErrorDescription(
      U16(WithoutPasswords("store " + shown_ + ": " + why, uri_)));
  return StatusFromSqlState(state != nullptr ? state : "");
}

HRESULT PgConnection::Exec(const char* sql, PgResult* out) {
  return Execute(sql, Awaited::kReply, out);
}

HRESULT PgConnection::Execute(const char* sql, Awaited awaited, PgResult* out) {
  PgResult r;
  HRESULT s = Settle();
  if (s >= 0) {
    s = conn_ ? Complete(Pq().sendQuery(conn_.get(), sql), awaited, &r)
              : ConnectionFailed();
  }
  if (s >= 0) {
    const ExecStatusType status = Pq().resultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      s = Failed(r.get());
    }
  }
  if (out != nullptr) *out = std::move(r);
  return s;
}

HRESULT PgConnection::Complete(int sent, Awaited awaited, PgResult* out) {
  out->reset();
  if (sent != 1) return Failed(nullptr);
  if (HRESULT s = Flush(awaited); s < 0) return s;
  return Collect(awaited, out);
}

HRESULT PgConnection::Collect(Awaited awaited, PgResult* out) {
  out->reset();
  for (;;) {
    if (HRESULT s = AwaitResult(awaited); s < 0) return s;
    PgResult r(Pq().getResult(conn_.get()));
    if (!r) break;
    const ExecStatusType status = Pq().resultStatus(r.get());
    // The server runs nothing of a statement's text after an error; only
    // a lost connection adds one more.
    if (!*out || Pq().resultStatus(out->get()) != PGRES_FATAL_ERROR) {
      *out = std::move(r);
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
        status == PGRES_COPY_BOTH) {
      break;
    }
  }
  return *out ? S_OK : Failed(nullptr);
}

HRESULT PgConnection::Flush(Awaited awaited) {
  for (;;) {
    const int left = Pq().flush(conn_.get());
    if (left == 0) return S_OK;
    if (left < 0) return ConnectionFailed();
    if (HRESULT s = Wait(POLLOUT, awaited); s < 0) return s;
  }
}

HRESULT PgConnection::AwaitResult(Awaited awaited) {
  while (Pq().isBusy(conn_.get())) {
    if (HRESULT s = Wait(0, awaited); s < 0) return s;
  }
  return S_OK;
}

HRESULT PgConnection::Wait(short events, Awaited awaited) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::milliseconds(std::uint64_t{reply_ms_} + lock_wait_ms_);
  pollfd socket = {Pq().socket(conn_.get()),
                   static_cast<short>(events | POLLIN), 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Abandon(awaited);
    const int ready =
        poll(&socket, 1,
             static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready > 0) break;
    // A signal (the watcher's SIGINT, say) does not end a statement: its
    // handler decides what happens once the statement is done.
    if (ready < 0 && errno != EINTR) {
      lost_reason_ =
          std::string("cannot wait for the server: ") + std::strerror(errno);
      conn_.reset();
      return ConnectionFailed();
    }
  }
  // Input is read whatever was awaited: a server that answers while it is
  // sent to must be heard, or both ends wait for each other. An error or
  // hang-up is read here too, as the connection's failure.
  if ((socket.revents & ~POLLOUT) != 0 && Pq().consumeInput(conn_.get()) == 0) {
    return ConnectionFailed();
  }
  return S_OK;
}

HRESULT PgConnection::Abandon(Awaited awaited) {
  // A cancel of a commit that waits for a synchronous standby would keep
  // it on this server alone: a commit is left to end as the server ends
  // it. libpq's cancel waits for the server to close the connection it
  // opens, for ever when the server is stopped, so it is sent from a
  // thread of its own, which owns the cancel object, and not waited for.
  if (awaited != Awaited::kCommit) {
    if (PGcancel* cancel = Pq().getCancel(conn_.get())) {
      try {
        std::thread([cancel] {
          char why[256];
          (void)Pq().cancel(cancel, why, sizeof why);
          Pq().freeCancel(cancel);
        }).detach();
      } catch (const std::system_error&) {
        Pq().freeCancel(cancel);  // no thread to be had: no cancel
      }
    }
  }
  const std::string within =
      std::to_string(std::uint64_t{reply_ms_} + lock_wait_ms_) + " ms (" +
      (lock_wait_ms_ > 0
           ? "a lock wait of " + std::to_string(lock_wait_ms_) + " ms and "
           : std::string()) +
      "METABASE_REPLY_MS)";
  lost_reason_ =
      awaited == Awaited::kCommit
          ? "the server did not answer the commit within " + within +
                ", so the connection was closed and whether the transaction "
                "committed is unknown"
          : "the server did not answer within " + within +
                ", so the connection was closed";
  conn_.reset();  // non-blocking: its goodbye is not waited for either
  return ConnectionFailed();
}

HRESULT PgConnection::Commit() {
  PgResult r;
  warnings_.clear();
  lock_wait_ms_ = 0;  // a commit waits for no lock
  HRESULT s = Execute("COMMIT", Awaited::kCommit, &r);
  DropSent();
  // The server answers a commit of a failed transaction by rolling it back,
  // which is no error to it but is one to the caller.
  const bool committed =
      s >= 0 && std::string_view(Pq().cmdStatus(r.get())) != "ROLLBACK";
  if (s >= 0 && !committed) {
    SetErrorDescription(U16("store " + shown_ +
                            ": the transaction had failed and was rolled "
                            "back"));
    s = E_FAIL;
  } else if (committed && !warnings_.empty()) {
    SetErrorDescription(U16(WithoutPasswords(
        "store " + shown_ +
            ": the server committed with a warning, so the commit may not "
            "last: " +
            warnings_.front(),
        uri_)));
    s = E_FAIL;
  }
  if (committed) made_.merge(made_now_);
  made_now_.clear();
  return s;
}

void PgConnection::Rollback() {
  lock_wait_ms_ = 0;
  made_now_.clear();
  DropSent();
  if (!in_transaction()) return;
  // Failing to send, the connection is gone, and the transaction with it.
  if (Pq().sendQuery(conn_.get(), "ROLLBACK") == 1 &&
      Flush(Awaited::kReply) >= 0) {
    rollback_unread_ = true;
  }
}

HRESULT PgConnection::Listen(const char* channel, bool* started) {
  *started = false;
  if (listening_.count(channel) != 0) return S_OK;
  const std::string sql = std::string("LISTEN ") + channel;
  if (HRESULT s = Exec(sql.c_str()); s < 0) return s;
  listening_.insert(channel);
  *started = true;
  return S_OK;
}

HRESULT PgConnection::AwaitNotification(std::uint32_t timeout_ms) {
  if (HRESULT s = Settle(); s < 0) return s;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Pq().consumeInput(conn_.get()) == 0) return ConnectionFailed();
    bool heard = false;
    while (PGnotify* n = Pq().notifies(conn_.get())) {
      heard = true;
      Pq().freemem(n);
    }
    if (heard) return S_OK;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return S_OK;
    pollfd socket = {Pq().socket(conn_.get()), POLLIN, 0};
    const int ready = poll(&socket, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) return S_OK;
      SetErrorDescription(U16("store " + shown_ +
                              ": cannot wait for the "
                              "server: " +
                              std::strerror(errno)));
      return E_FAIL;
    }
  }
}

bool PgConnection::FirstTime(const char* what) {
  if (made_.count(what) != 0) return false;
  return made_now_.insert(what).second;
}

int PgConnection::SendPrepared(const PgStatement& s, const PgParams& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const std::string& v : params.values_) {
    values.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
    formats.push_back(1);
  }
  return Pq().sendQueryPrepared(conn_.get(), s.name,
                                static_cast<int>(values.size()), values.data(),
                                lengths.data(), formats.data(), 1);
}

// A statement's first run on a connection prepares it in the same round
// trip: its preparation and its run go together, in pipeline mode.
HRESULT PgConnection::Queue(const PgStatement& s, const PgParams& params,
                            const PgStatement** preparing) {
  *preparing = nullptr;
  if (prepared_.count(&s) != 0) {
    if (SendPrepared(s, params) != 1) return Failed(nullptr);
  } else {
    if (HRESULT st = ReadWhatCame(); st < 0) return st;
    if (Pq().enterPipelineMode(conn_.get()) != 1 ||
        Pq().sendPrepare(conn_.get(), s.name, s.sql, s.params, nullptr) != 1 ||
        SendPrepared(s, params) != 1 || Pq().pipelineSync(conn_.get()) != 1) {
      return Unusable();
    }
    *preparing = &s;
  }
  return Flush(Awaited::kReply);
}

HRESULT PgConnection::ReadRun(const PgStatement* preparing, PgResult* out) {
  out->reset();
  if (preparing == nullptr) return Collect(Awaited::kReply, out);
  std::vector<PgResult> results;
  const HRESULT st = AwaitBatch(2, &results, nullptr);
  // Prepared, it stays so whatever its run did (a rollback keeps it).
  if (results[0] && Pq().resultStatus(results[0].get()) == PGRES_COMMAND_OK) {
    prepared_.insert(preparing);
  }
  *out = std::move(results[1]);
  return st;
}

HRESULT PgConnection::Run(const PgStatement& s, const PgParams& params,
                          PgResult* out) {
  out->reset();
  if (HRESULT st = Settle(); st < 0) return st;
  if (!conn_) return ConnectionFailed();
  const PgStatement* preparing = nullptr;
  if (HRESULT st = Queue(s, params, &preparing); st < 0) return st;
  if (HRESULT st = ReadRun(preparing, out); st < 0) return st;
  const ExecStatusType status = Pq().resultStatus(out->get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
             ? S_OK
             : Failed(out->get());
}

HRESULT PgConnection::Send(const PgStatement& s, const PgParams& params) {
  DropSent();
  if (HRESULT st = Settle(); st < 0) return st;
  if (!conn_) return ConnectionFailed();
  if (HRESULT st = Queue(s, params, &sent_prepared_); st < 0) return st;
  sent_unread_ = true;
  return S_OK;
}

HRESULT PgConnection::ReadSent(PgResult* out) {
  const PgStatement* preparing = sent_prepared_;
  sent_prepared_ = nullptr;
  return ReadRun(preparing, out);
}

HRESULT PgConnection::Receive(PgResult* out) {
  out->reset();
  if (sent_unread_) {
    sent_unread_ = false;
    if (!conn_) return ConnectionFailed();
    if (HRESULT st = ReadSent(out); st < 0) return st;
  } else if (sent_kept_) {
    sent_kept_ = false;
    *out = std::move(sent_reply_);
  } else {
    SetReason("no statement was sent to receive the reply of");
    return E_FAIL;
  }
  const ExecStatusType status = Pq().resultStatus(out->get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
             ? S_OK
             : Failed(out->get());
}

HRESULT PgConnection::RunText(const char* sql,
                              const std::vector<std::string>& params,
                              PgResult* out) {
  out->reset();
  if (HRESULT st = Settle(); st < 0) return st;
  if (!conn_) return ConnectionFailed();
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  if (HRESULT st =
          Complete(Pq().sendQueryParams(
                       conn_.get(), sql, static_cast<int>(values.size()),
                       nullptr, values.data(), nullptr, nullptr, 0),
                   Awaited::kReply, out);
      st < 0) {
    return st;
  }
  const ExecStatusType status = Pq().resultStatus(out->get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
             ? S_OK
             : Failed(out->get());
}

bool PgConnection::SendStep(const PgBatchStep& step) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  if (step.params != nullptr) {
    for (const std::string& v : step.params->values_) {
      values.push_back(v.data());
      lengths.push_back(static_cast<int>(v.size()));
      formats.push_back(1);
    }
  }
  return Pq().sendQueryParams(
             conn_.get(), step.sql, static_cast<int>(values.size()), nullptr,
             values.data(), lengths.data(), formats.data(), 1) == 1;
}

// The steps go in libpq's pipeline mode, ended by one sync: the server
// runs them in order and answers them together. A step after one that
// failed is answered as aborted, the first failure being the one to give.
HRESULT PgConnection::RunBatch(std::span<const PgBatchStep> steps,
                               std::vector<PgResult>* results,
                               std::size_t* failed_at) {
  if (failed_at != nullptr) *failed_at = steps.size();
  results->clear();
  if (HRESULT s = Settle(); s < 0) return s;
  if (!conn_) return ConnectionFailed();
  if (HRESULT s = ReadWhatCame(); s < 0) return s;
  if (Pq().enterPipelineMode(conn_.get()) != 1) return Unusable();
  for (const PgBatchStep& step : steps) {
    if (!SendStep(step)) return Unusable();
  }
  if (Pq().pipelineSync(conn_.get()) != 1) return Unusable();
  return AwaitBatch(steps.size(), results, failed_at);
}

// libpq queues a pipeline's statements without reading, and each one it
// queues clears the reason for a failure before: a server that ended the
// connection while it was idle (its backend terminated, say) has its
// reason read first, and given.
HRESULT PgConnection::ReadWhatCame() {
  if (Pq().consumeInput(conn_.get()) == 0 || lost()) return ConnectionFailed();
  return S_OK;
}

// libpq refuses to queue only for want of memory, or on a connection not
// idle, which no caller leaves: either way the connection is not to be
// used.
HRESULT PgConnection::Unusable() {
  lost_reason_ = OneLine(Pq().errorMessage(conn_.get()));
  conn_.reset();
  return ConnectionFailed();
}

HRESULT PgConnection::AwaitBatch(std::size_t n, std::vector<PgResult>* results,
                                 std::size_t* failed_at) {
  results->clear();
  results->resize(n);
  if (HRESULT s = Flush(Awaited::kReply); s < 0) return s;
  HRESULT status = S_OK;
  for (std::size_t i = 0; i < n; ++i) {
    // A step's results end with none.
    for (;;) {
      if (HRESULT s = AwaitResult(Awaited::kReply); s < 0) return s;
      PgResult r(Pq().getResult(conn_.get()));
      if (!r) break;
      const ExecStatusType got = Pq().resultStatus(r.get());
      if (got == PGRES_FATAL_ERROR && status >= 0) {
        status = Failed(r.get());
        if (failed_at != nullptr) *failed_at = i;
      }
      (*results)[i] = std::move(r);
    }
  }
  if (HRESULT s = AwaitResult(Awaited::kReply); s < 0) return s;
  PgResult sync(Pq().getResult(conn_.get()));
  if (!sync || Pq().resultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
      Pq().exitPipelineMode(conn_.get()) != 1) {
    return status < 0 ? status : Unusable();
  }
  return status;
}

// The data goes in pieces, each sent before the next is queued, so that
// libpq holds one piece at a time, not a copy of all of it.
HRESULT PgConnection::Copy(const char* sql, const std::string& data) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  if (HRESULT s = Settle(); s < 0) return s;
  if (!conn_) return ConnectionFailed();
  PgResult start;
  if (HRESULT s =
          Complete(Pq().sendQuery(conn_.get(), sql), Awaited::kReply, &start);
      s < 0) {
    return s;
  }
  if (Pq().resultStatus(start.get()) != PGRES_COPY_IN) {
    return Failed(start.get());
  }
  // A server that refuses a row ends the COPY with its error, which libpq
  // reads while it sends: what is left then is not sent, and the result
  // gives the server's reason.
  // libpq queues nothing (0) only when it has no memory for it, its
  // buffer being empty: the connection, half way through the COPY, goes.
  auto queued = [this](int put) -> HRESULT {
    if (put == 0) {
      lost_reason_ = "out of memory for the COPY's data";
      conn_.reset();
    }
    if (put == 0 || (put < 0 && lost())) return ConnectionFailed();
    return put > 0 ? Flush(Awaited::kReply) : S_OK;
  };
  bool ended = false;
  for (std::size_t at = 0; !ended && at < data.size(); at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, data.size() - at);
    const int put =
        Pq().putCopyData(conn_.get(), data.data() + at, static_cast<int>(n));
    if (HRESULT st = queued(put); st < 0) return st;
    ended = put < 0;
  }
  if (!ended) {
    if (HRESULT st = queued(Pq().putCopyEnd(conn_.get(), nullptr)); st < 0) {
      return st;
    }
  }
  PgResult r;
  if (HRESULT s = Complete(1, Awaited::kReply, &r); s < 0) return s;
  return Pq().resultStatus(r.get()) == PGRES_COMMAND_OK ? S_OK
                                                        : Failed(r.get());
}

}  // namespace mb
