// What the engine fuzz targets do around the request they answer with the fuzz input.
#pragma once

#include "PgSQLProtocol.h"

#include <cstdlib>

// Runs request, reads what is left of stmt's result and pings: every fault of the input must
// end as an exception of the system. After a failed callback or handler the statement is
// still readable, and once the conversation is closed a request must fail at once.
template <class F>
void FuzzConversation(TPgSQLProtocol& engine, TPgSQLStatement& stmt, const TFetchFieldProc& field, F&& request) {
  try {
    request();
    for (int i = 0; i < 64 && !stmt.FNoData; ++i) engine.FetchStmt(&stmt, 3, 0, nullptr, field);
    engine.Ping(true);
  } catch (const Exception&) {
    // every fault of the input must end here
  }
  try {
    for (int i = 0; i < 64 && !stmt.FNoData; ++i) engine.FetchStmt(&stmt, 3, 0, nullptr, field);
  } catch (const Exception&) {
  }
  engine.Disconnect();
  try {
    engine.Ping(true);
    std::abort();  // a request without a channel was reported as done
  } catch (const EPgError&) {
  }
}
