/*
 * Logs a protocol engine in by hand over a plain IPv4 TCP channel. PgTrustConnect makes an engine
 * and passes it to PgTrustLogin, which connects the channel before the engine takes ownership of
 * it, sends the startup message, checks the authentication answer and reads on to ReadyForQuery.
 * Missing settings throw before a channel is opened.
 */
#include "PgTestLogin.h"

#include "CLRClasses.h"
#include "KyVioTcp.h"
#include "PgTestEnv.h"

#include <stdexcept>
#include <string>

void PgTrustLogin(TPgSQLProtocol30& engine, const char* database) {
  const char* host = PgEnv("HARLIX_PG_HOST");
  const int port = PgEnvPort("HARLIX_PG_PORT");
  if (!host || port == 0) throw std::runtime_error(PgServerMissingMessage());
  const char* db = database ? database : PgEnv("HARLIX_PG_DB");
  if (!db) db = "harlix_utf8";

  auto vio = std::make_unique<TKyVioTcp>(FromUtf8(host), port, ivIPv4);
  vio->SetTimeout(30);
  vio->Connect();
  engine.Net()->SetVio(std::move(vio));
  engine.SetUseUnicode(true);
  engine.SetClientEncoding(Encoding::UTF8());

  // Startup message: length, protocol 3.0, name/value pairs, a closing zero.
  TPgSQLNet& net = *engine.Net();
  net.EnterSizeBlock();
  // 196608 is 3 * 65536: major version 3 in the high 16 bits, minor version 0 in the low ones.
  net.WriteInt32(196608);
  for (const char* s : {"user", "harlix_trust", "database", db, "client_encoding", "UTF8", "application_name",
                        "harlix-tests"}) {
    net.WriteAnsiString(s);
  }
  net.WriteByte(0);
  net.LeaveSizeBlock(true);
  engine.Flush();

  engine.SetProtocolState(psAuthenticating);
  engine.ProcessMessageQueue('R');
  engine.GetSize();
  const Integer request = net.ReadInt32();
  net.SkipMessage();
  // Zero is AuthenticationOk; another code would call for an exchange that this login does not
  // implement.
  if (request != 0) {
    throw std::runtime_error("trust login expected, the server asks for authentication method " +
                             std::to_string(request));
  }
  engine.SetProtocolState(psAuthenticated);
  engine.ProcessMessageQueue();  // parameter reports and key data up to ReadyForQuery
}

std::unique_ptr<TPgSQLProtocol30> PgTrustConnect(const char* database) {
  auto engine = std::make_unique<TPgSQLProtocol30>();
  PgTrustLogin(*engine, database);
  return engine;
}
