// A protocol engine logged in to the test server through its own Connect, with the settings
// of the HARLIX_PG_* variables (PgTestEnv.h).
#pragma once

#include "PgSQLProtocol.h"

#include <memory>

// By default the trust role over TLS: the tests read through the TLS channel, and pay no
// SCRAM key derivation per connection.
struct TPgTestLogin {
  const char* User = "harlix_trust";
  const char* Password = "";
  // verify-full checks the server against HARLIX_PG_CA and its name or address.
  _TSSLMode SSLMode = _smVerifyFull;
  const char* Database = nullptr;  // HARLIX_PG_DB, else "harlix_utf8"
  const char* ApplicationName = "harlix-tests";
};

// Connects engine (texts in UTF-8) to the main cluster. Raises the engine's error on failure,
// and a std::runtime_error when no test server is known.
void PgConnect(TPgSQLProtocol& engine, const TPgTestLogin& login = {});

// The same on a new 3.0 engine.
std::unique_ptr<TPgSQLProtocol30> PgConnect(const TPgTestLogin& login = {});
