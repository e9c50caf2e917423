// Where the pg tests find the throwaway test server (scripts/pg-test-server.sh).
//
// Settings come from the environment (eval "$(scripts/pg-test-server.sh start DIR)") and,
// when HARLIX_PG_PORT is not set there, from the env file that the ctest fixture
// `pgserver_start` writes into the build folder. Variables: HARLIX_PG_HOST, HARLIX_PG_PORT,
// HARLIX_PG_NOSSL_PORT, HARLIX_PG_CA, HARLIX_PG_FOREIGN_CA, HARLIX_PG_SERVER_CERT,
// HARLIX_PG_CLIENT_CERT, HARLIX_PG_CLIENT_KEY, HARLIX_PG_LOG, HARLIX_PG_NOSSL_LOG,
// HARLIX_PG_DB, HARLIX_PG_DB_LATIN1.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Value of a test-server setting, or nullptr when there is none. The pointer stays valid for
// the life of the process.
const char* PgEnv(const char* name);

// PgEnv as a port number; 0 when unset or not a port.
int PgEnvPort(const char* name);

// True when the settings of a running test server are known.
bool PgServerAvailable();

// True when a missing server is a failure rather than a reason to skip (HARLIX_PG_REQUIRED=1,
// as scripts/test.sh sets it).
bool PgServerRequired();

// Text for the failure or skip when no server is known.
std::string PgServerMissingMessage();

// First statement of a pg test body or fixture SetUp: skips the test when no test server is
// known, or fails it when one is required.
#define HARLIX_REQUIRE_PG_SERVER()                          \
  do {                                                      \
    if (!PgServerAvailable()) {                             \
      if (PgServerRequired()) {                             \
        GTEST_FAIL() << PgServerMissingMessage();           \
      } else {                                              \
        GTEST_SKIP() << PgServerMissingMessage();           \
      }                                                     \
    }                                                       \
  } while (0)
