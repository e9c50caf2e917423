/*
 * Logs a protocol engine in to the test server, taking the address from the test environment and
 * the rest from the login. Encoding and TLS settings are applied before Connect.
 */
#include "PgTestConnect.h"

#include "CLRClasses.h"
#include "KyVio.h"
#include "PgTestEnv.h"

#include <stdexcept>

namespace {

// The engine keeps a pointer to its TLS settings: these live as long as the process.
const TSSLOptions& TestCA() {
  // Built on the first call; later changes to the variable have no effect.
  static const TSSLOptions options = [] {
    TSSLOptions o;
    const char* ca = PgEnv("HARLIX_PG_CA");
    o.SetCA(FromUtf8(ca ? ca : ""));
    return o;
  }();
  return options;
}

}  // namespace

void PgConnect(TPgSQLProtocol& engine, const TPgTestLogin& login) {
  const char* host = PgEnv("HARLIX_PG_HOST");
  const int port = PgEnvPort("HARLIX_PG_PORT");
  if (!host || port == 0) throw std::runtime_error(PgServerMissingMessage());
  // The login's own database wins, then the environment's, then the fixed name.
  const char* db = login.Database ? login.Database : PgEnv("HARLIX_PG_DB");
  if (!db) db = "harlix_utf8";

  engine.SetUseUnicode(true);
  engine.SetClientEncoding(Encoding::UTF8());
  engine.SetSSLOptions(login.SSLMode, &TestCA());
  engine.Connect(FromUtf8(host), port, 30, FromUtf8(db), FromUtf8(login.User ? login.User : ""),
                 FromUtf8(login.Password ? login.Password : ""),
                 FromUtf8(login.ApplicationName ? login.ApplicationName : ""));
}

std::unique_ptr<TPgSQLProtocol30> PgConnect(const TPgTestLogin& login) {
  // The unique_ptr frees the engine if connecting throws.
  auto engine = std::make_unique<TPgSQLProtocol30>();
  PgConnect(*engine, login);
  return engine;
}
