// A minimal trust login for protocol tests against the test server: a TCP channel to the
// main cluster, the startup message for role harlix_trust, the authentication answer (which
// must be "ok" for a trust role) and the start-up messages up to ReadyForQuery. It stands in
// for the engine's own connection start-up and can be replaced by it.
#pragma once

#include "PgSQLProtocol.h"

#include <memory>

// Connects a new 3.0 engine (texts in UTF-8) to the test server's database (the UTF8
// database when none is given). Raises the server's or the channel's error on failure.
std::unique_ptr<TPgSQLProtocol30> PgTrustConnect(const char* database = nullptr);

// The same on an engine the caller made.
void PgTrustLogin(TPgSQLProtocol30& engine, const char* database = nullptr);
