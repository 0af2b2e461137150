// The client library of PostgreSQL, loaded only when a store is in a
// PostgreSQL database: a SQLite store does not pay for loading it and the
// libraries it needs, in memory and in start-up time.
#ifndef MBPORT_STORE_PG_LIBPQ_H_
#define MBPORT_STORE_PG_LIBPQ_H_

#include <libpq-fe.h>

namespace mb {

// The functions the store uses, looked up once in libpq.so.5.
struct LibPq {
  decltype(&::PQconnectdb) connectdb;
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQclear) clear;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQcmdTuples) cmdTuples;
  decltype(&::PQcmdStatus) cmdStatus;
  decltype(&::PQtransactionStatus) transactionStatus;
  decltype(&::PQputCopyData) putCopyData;
  decltype(&::PQputCopyEnd) putCopyEnd;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQsetNoticeReceiver) setNoticeReceiver;
  decltype(&::PQsocket) socket;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQnotifies) notifies;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  // Statements sent without blocking, their replies awaited on the socket.
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQsendQuery) sendQuery;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQsendPrepare) sendPrepare;
  decltype(&::PQsendQueryPrepared) sendQueryPrepared;
  decltype(&::PQflush) flush;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetCancel) getCancel;
  decltype(&::PQcancel) cancel;
  decltype(&::PQfreeCancel) freeCancel;
  // Statements sent together, their replies awaited at once.
  decltype(&::PQenterPipelineMode) enterPipelineMode;
  decltype(&::PQexitPipelineMode) exitPipelineMode;
  decltype(&::PQpipelineSync) pipelineSync;
};

// The loaded library, or nullptr when it is not installed. The pointer
// stays valid for the life of the process.
const LibPq* LoadLibPq();

}  // namespace mb

#endif  // MBPORT_STORE_PG_LIBPQ_H_
