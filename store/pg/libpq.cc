/*
 * Binds the PostgreSQL client library at run time, so the program can start without it installed.
 * Load opens the library and fills a table of function pointers through Find, and LoadLibPq hands
 * out that one table, or null when the library or one of its functions is absent.
 */
#include "store/pg/libpq.h"

#include <dlfcn.h>

namespace mb {
namespace {

// F is deduced from the table's member, so the cast trusts that member's declared signature; dlsym
// knows nothing of types.
template <typename F>
bool Find(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

const LibPq* Load() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL keeps
  // the library's symbols from resolving those of others. The handle stays open because the table
  // points into the library.
  void* library = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static LibPq pq;
  // The chain stops at the first missing name, so a library without the pipeline functions, for
  // example, is refused as a whole.
  const bool all =
      Find(library, "PQconnectdb", &pq.connectdb) &&
      Find(library, "PQconnectdbParams", &pq.connectdbParams) &&
      Find(library, "PQstatus", &pq.status) &&
      Find(library, "PQerrorMessage", &pq.errorMessage) &&
      Find(library, "PQfinish", &pq.finish) &&
      Find(library, "PQresultStatus", &pq.resultStatus) &&
      Find(library, "PQresultErrorField", &pq.resultErrorField) &&
      Find(library, "PQclear", &pq.clear) &&
      Find(library, "PQntuples", &pq.ntuples) &&
      Find(library, "PQgetvalue", &pq.getvalue) &&
      Find(library, "PQgetlength", &pq.getlength) &&
      Find(library, "PQgetisnull", &pq.getisnull) &&
      Find(library, "PQcmdTuples", &pq.cmdTuples) &&
      Find(library, "PQcmdStatus", &pq.cmdStatus) &&
      Find(library, "PQtransactionStatus", &pq.transactionStatus) &&
      Find(library, "PQputCopyData", &pq.putCopyData) &&
      Find(library, "PQputCopyEnd", &pq.putCopyEnd) &&
      Find(library, "PQgetResult", &pq.getResult) &&
      Find(library, "PQsetNoticeReceiver", &pq.setNoticeReceiver) &&
      Find(library, "PQsocket", &pq.socket) &&
      Find(library, "PQconsumeInput", &pq.consumeInput) &&
      Find(library, "PQnotifies", &pq.notifies) &&
      Find(library, "PQfreemem", &pq.freemem) &&
      Find(library, "PQconninfoParse", &pq.conninfoParse) &&
      Find(library, "PQconninfoFree", &pq.conninfoFree) &&
      Find(library, "PQsetnonblocking", &pq.setnonblocking) &&
      Find(library, "PQsendQuery", &pq.sendQuery) &&
      Find(library, "PQsendQueryParams", &pq.sendQueryParams) &&
      Find(library, "PQsendPrepare", &pq.sendPrepare) &&
      Find(library, "PQsendQueryPrepared", &pq.sendQueryPrepared) &&
      Find(library, "PQflush", &pq.flush) &&
      Find(library, "PQisBusy", &pq.isBusy) &&
      Find(library, "PQgetCancel", &pq.getCancel) &&
      Find(library, "PQcancel", &pq.cancel) &&
      Find(library, "PQfreeCancel", &pq.freeCancel) &&
      Find(library, "PQenterPipelineMode", &pq.enterPipelineMode) &&
      Find(library, "PQexitPipelineMode", &pq.exitPipelineMode) &&
      Find(library, "PQpipelineSync", &pq.pipelineSync);
  return all ? &pq : nullptr;
}

}  // namespace

const LibPq* LoadLibPq() {
  // A failure is remembered too: after one null, later calls return null without trying again.
  static const LibPq* const pq = Load();  // thread-safe, once
  return pq;
}

}  // namespace mb
