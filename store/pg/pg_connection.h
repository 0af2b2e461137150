// One libpq connection of the PostgreSQL engine: the statements prepared on
// it, which a new connection prepares again, and the server's reason for
// every failure.
#ifndef MBPORT_STORE_PG_PG_CONNECTION_H_
#define MBPORT_STORE_PG_PG_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/com.h"
#include "store/pg/libpq.h"
#include "store/settings.h"

namespace mb {

// The loaded library; only called once LoadLibPq() has succeeded, which
// the engine makes sure of before any connection exists.
const LibPq& Pq();

struct ClearResult {
  void operator()(PGresult* r) const { Pq().clear(r); }
};
using PgResult = std::unique_ptr<PGresult, ClearResult>;

// The parameters of one statement, all sent in binary: int8 as 8
// big-endian bytes, bytea as its bytes.
class PgParams {
 public:
  PgParams& Int(std::int64_t v);
  PgParams& Bytes(std::string_view bytes);
  // A bytea[] of the values, one dimension, in the binary form of arrays.
  PgParams& ByteaArray(std::span<const std::string> values);

 private:
  friend class PgConnection;
  std::vector<std::string> values_;
};

// One statement of a batch (PgConnection::RunBatch): fixed SQL, its
// parameters (when given) sent in binary, its results given in binary.
struct PgBatchStep {
  const char* sql;
  const PgParams* params = nullptr;
};

// A statement prepared once per connection under a fixed name. Its text is
// fixed: nothing from outside is ever part of it.
struct PgStatement {
  const char* name;
  const char* sql;
  int params;
};

// How long libpq may wait, unless the URI (or PGCONNECT_TIMEOUT) says
// otherwise: for each host to answer a connection, in seconds; and, once
// connected, for a server that has gone silent (its host down, the network
// cut): keepalives probe an idle connection after 10 s, every 5 s, 3
// times, and data the server has not acknowledged fails the connection
// after 30 s. A server that is up but does not answer (a stopped process)
// is not found this way: its kernel still answers for it. The connection's
// own bound on a reply (reply_ms) ends that wait.
inline constexpr const char* kDefaultConnectTimeoutS = "10";
inline constexpr const char* kDefaultKeepalivesIdleS = "10";
inline constexpr const char* kDefaultKeepalivesIntervalS = "5";
inline constexpr const char* kDefaultKeepalivesCount = "3";
inline constexpr const char* kDefaultTcpUserTimeoutMs = "30000";

// Every statement is sent without blocking, and each wait for the server
// (to take what is sent, to answer) lasts at most reply_ms, plus the lock
// waits the open transaction was given, after the server last sent or took
// anything. When it passes, the connection is abandoned: a cancel of the
// statement is sent (not of a commit), the connection is closed, and the
// statement fails as a lost connection, 59, saying so; a commit says its
// outcome is unknown. Nothing is sent again.
class PgConnection {
 public:
  // uri may hold the store's own parameters (pg_uri.h); shown names the
  // store in reasons (its password masked).
  PgConnection(std::string uri, std::string shown,
               std::uint32_t reply_ms = kDefaultReplyMs);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects, or connects afresh when the server has dropped the
  // connection: the transaction it had is gone then, and so is every
  // statement prepared on it. A URI of several hosts has each tried in
  // turn, whatever the one before answered (libpq stops at a host that
  // refuses the session, one shutting down, say), and the first that takes
  // the session (and meets target_session_attrs) is kept. A schema the URI
  // names becomes the session's search_path.
  [[nodiscard]] HRESULT Connect();
  // Whether the connection is gone (as a failed call can show), or could
  // not be made.
  bool lost() const;
  // The schema the URI names; empty when it names none.
  const std::string& schema() const { return schema_; }
  // Whether a transaction is open on the connection.
  bool in_transaction() const;

  // Runs fixed SQL; *out, when given, receives the result.
  [[nodiscard]] HRESULT Exec(const char* sql, PgResult* out = nullptr);
  // Runs s with params, preparing it first on this connection, with binary
  // results into *out.
  [[nodiscard]] HRESULT Run(const PgStatement& s, const PgParams& params,
                            PgResult* out);
  // Sends s with params, its reply left for Receive: the server runs it
  // while the caller goes on (preparing it first, in the same round trip,
  // when it is not prepared on this connection yet). Until the reply is
  // received, any other statement first reads it and keeps it (the server
  // answers in order), and fails as it did when it failed: the first
  // failure is the one given. A new Send drops a reply not received, and
  // so do a reconnect and the end of the transaction.
  [[nodiscard]] HRESULT Send(const PgStatement& s, const PgParams& params);
  // The reply to what Send sent, into *out, awaited now if it has not
  // come; fails as Run does.
  [[nodiscard]] HRESULT Receive(PgResult* out);
  // Runs fixed SQL with text parameters, without preparing it.
  [[nodiscard]] HRESULT RunText(const char* sql,
                                const std::vector<std::string>& params,
                                PgResult* out);
  // Sends the steps together and awaits their results at once, in one
  // round trip: (*results)[i] is step i's. The first step the server fails
  // fails the batch, with its status and reason, and *failed_at (when
  // given) is its index; the server runs no step after it, and a
  // transaction open or begun by the batch is left failed, for the caller
  // to roll back. *failed_at is steps.size() when none failed.
  [[nodiscard]] HRESULT RunBatch(std::span<const PgBatchStep> steps,
                                 std::vector<PgResult>* results,
                                 std::size_t* failed_at = nullptr);
  // Runs a COPY ... FROM STDIN of fixed SQL, sending data.
  [[nodiscard]] HRESULT Copy(const char* sql, const std::string& data);

  // For the open transaction: its statements may wait up to ms for the
  // server's locks (its lock_timeout), so the server may be silent that
  // much longer. Ends with the transaction.
  void AllowLockWaits(std::uint32_t ms) { lock_wait_ms_ = ms; }

  // Ends the open transaction. What FirstTime answered true for in it
  // stays made only through a commit: a rollback unmakes it. A commit the
  // server warned of (it committed, but cut short its wait for a
  // synchronous standby, say) is a failure: what it wrote may not last.
  [[nodiscard]] HRESULT Commit();
  // The ROLLBACK is sent, and its answer read before the next statement
  // is sent (or never, when the connection goes first): the server ends
  // the transaction as it takes it, and nobody waits for its reply.
  void Rollback();

  // True the first time it is asked with what on this connection: for what
  // a connection makes once (a temporary table). It is made again after a
  // reconnect, or when the transaction that made it rolls back.
  [[nodiscard]] bool FirstTime(const char* what);

  // Listens to channel from now on (until a reconnect); *started is set
  // when it began to now, and notifications from before were not heard.
  [[nodiscard]] HRESULT Listen(const char* channel, bool* started);
  // Outside a transaction: returns once a notification of a channel listened
  // to has come (taking every one that has), when timeout_ms have passed, or
  // when a signal interrupts the wait.
  [[nodiscard]] HRESULT AwaitNotification(std::uint32_t timeout_ms);

  // The status that fits the server's answer r, having set its reason.
  [[nodiscard]] HRESULT Failed(const PGresult* r);
  // Sets the thread's error description to why, of this store.
  void SetReason(const std::string& why) const;
  // The SQLSTATE of the last statement that failed ("" when the connection
  // failed), for telling failures apart.
  const std::string& last_state() const { return last_state_; }

 private:
  struct Finish {
    void operator()(PGconn* c) const { Pq().finish(c); }
  };

  // What a statement awaits: a reply, or the answer to a commit, which
  // when it does not come leaves the commit's outcome unknown.
  enum class Awaited { kReply, kCommit };

  // Queues s with params (PQsendQueryPrepared): what it returned.
  [[nodiscard]] int SendPrepared(const PgStatement& s, const PgParams& params);
  // Queues s with params and sends it, preparing it first in the same
  // round trip when it is not prepared on this connection: *preparing is
  // then s, for ReadRun.
  [[nodiscard]] HRESULT Queue(const PgStatement& s, const PgParams& params,
                              const PgStatement** preparing);
  // Reads the results of what Queue sent into *out (with the answer to its
  // preparation when preparing is given); fails as the connection did, or
  // as the statement did when it was prepared with it.
  [[nodiscard]] HRESULT ReadRun(const PgStatement* preparing, PgResult* out);
  // Sends sql, and its results as PQexec gives them into *out.
  [[nodiscard]] HRESULT Execute(const char* sql, Awaited awaited,
                                PgResult* out);
  // After a statement was queued (sent: what the PQsend call returned):
  // sends it and gives its last result (the first error, or a COPY's
  // start) into *out, or fails as the connection did.
  [[nodiscard]] HRESULT Complete(int sent, Awaited awaited, PgResult* out);
  // Reads the results of the statement sent, as Complete gives them.
  [[nodiscard]] HRESULT Collect(Awaited awaited, PgResult* out);
  // Queues step in a batch; false when libpq cannot.
  [[nodiscard]] bool SendStep(const PgBatchStep& step);
  // After n statements and a sync were queued in pipeline mode: sends them
  // and gives each one's last result into *results, as RunBatch.
  [[nodiscard]] HRESULT AwaitBatch(std::size_t n,
                                   std::vector<PgResult>* results,
                                   std::size_t* failed_at);
  // Before a pipeline: reads what the server sent while the connection
  // was idle, failing as the connection did when it was ended meanwhile.
  [[nodiscard]] HRESULT ReadWhatCame();
  // libpq could not queue a statement: closes the connection, saying why.
  [[nodiscard]] HRESULT Unusable();
  // Reads the reply to a statement Send sent and keeps it, failing as it
  // did; then the answer to a ROLLBACK sent, if one is unread: first of
  // all before a statement is sent.
  [[nodiscard]] HRESULT Settle();
  // Reads and drops the reply to what Send sent, if it was not received.
  void DropSent();
  // Reads the reply to what Send sent into *out (and the answer to its
  // preparation, when it was sent with it); fails as the connection did.
  [[nodiscard]] HRESULT ReadSent(PgResult* out);
  // Sends what libpq holds for the server.
  [[nodiscard]] HRESULT Flush(Awaited awaited);
  // Reads until a result is whole (PQisBusy is false).
  [[nodiscard]] HRESULT AwaitResult(Awaited awaited);
  // One wait for the socket to be ready for events (and for input,
  // which is read meanwhile), within the bound; abandons the connection
  // when it passes.
  [[nodiscard]] HRESULT Wait(short events, Awaited awaited);
  // Cancels the statement in flight (unless it is a commit), closes the
  // connection and says why.
  [[nodiscard]] HRESULT Abandon(Awaited awaited);

  // The status for a failure the connection itself reports (59: there is
  // no connection, or it could not be made), having set its reason.
  [[nodiscard]] HRESULT ConnectionFailed();
  // Keeps the server's warnings, one line each; lesser notices are dropped
  // (libpq would print them all on standard error).
  static void OnNotice(void* self, const PGresult* notice);

  // One attempt with the URI's parameters, host and port (when not empty)
  // overriding its own.
  [[nodiscard]] PGconn* Attempt(const std::string& host,
                                const std::string& port) const;

  std::string uri_;  // as given: its passwords are masked in reasons
  std::uint32_t reply_ms_;
  std::uint32_t lock_wait_ms_ = 0;  // for the open transaction
  std::string shown_;
  std::string libpq_;    // what libpq is given
  std::string schema_;   // the store's schema, or empty
  std::string refused_;  // why the URI's own parameters are refused
  std::unique_ptr<PGconn, Finish> conn_;
  std::unordered_set<const PgStatement*> prepared_;
  std::unordered_set<std::string> made_;       // by committed transactions
  std::unordered_set<std::string> made_now_;   // by the open one
  std::unordered_set<std::string> listening_;  // channels, since connecting
  std::string lost_reason_;       // why the connection went, once it has
  bool rollback_unread_ = false;  // a ROLLBACK sent, its answer not read
  bool sent_unread_ = false;      // a statement Send sent, its reply not read
  bool sent_kept_ = false;        // its reply read, not yet received
  const PgStatement* sent_prepared_ = nullptr;  // prepared with it
  PgResult sent_reply_;
  std::string last_state_;
  std::vector<std::string> warnings_;  // since the last statement began
};

// The status a SQLSTATE stands for: busy for a lock not had in time or a
// conflict, out of space, refused for a missing privilege, failed
// credentials or a read-only server; E_FAIL for anything else.
HRESULT StatusFromSqlState(std::string_view state);

}  // namespace mb

#endif  // MBPORT_STORE_PG_PG_CONNECTION_H_
