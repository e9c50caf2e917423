// Connection start-up against scripted servers on the loopback interface: the startup
// message, the SSL request and its answers (with the bytes a hostile server slips in after
// 'S'), the allow and application_name retries, a server that hangs up without a word,
// servers without BackendKeyData, the version query, Terminate; and the encoding table.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "LoopbackPeer.h"
#include "PgWire.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PgWire;

std::string Text(const UnicodeString& s) { return ToUtf8(s); }

// The iterator pair keeps zero bytes, which these messages are full of; a C string would end at
// the first one. The scripts ignore the result.
bool Send(int fd, const TBytes& b) { return SendAll(fd, std::string(b.begin(), b.end())); }

// Reads a big-endian number, so the bytes 00 00 00 08 give 8. Each char goes through Byte first,
// since a signed char of 0x80 or more would otherwise fill the upper bits with ones. The caller
// must make sure that four bytes are there.
Cardinal Get32(const std::string& s, size_t at) {
  return (Cardinal(Byte(s[at])) << 24) | (Cardinal(Byte(s[at + 1])) << 16) | (Cardinal(Byte(s[at + 2])) << 8) |
         Cardinal(Byte(s[at + 3]));
}

// A packet without a type byte (startup, SSL request): the body after the length.
std::string ReadPacket(int fd) {
  std::string len = RecvN(fd, 4);
  if (len.size() != 4) return {};
  Cardinal n = Get32(len, 0);
  // The length counts its own four bytes, so a value below 4 is impossible and would make the
  // unsigned n - 4 wrap to a huge number. The upper bound keeps a garbled length from making the
  // script wait for data that will not come. An SSL request has length 8 and thus a body of 4.
  if (n < 4 || n > 100000) return {};
  return RecvN(fd, n - 4);
}

// A Type of zero means that no whole header arrived.
struct FrontMsg {
  char Type = 0;
  std::string Body;
};

// The header is one type byte and a length that counts itself but not the type. For the version
// query the body is 16 characters and a zero, 17 bytes, so the length field says 21.
FrontMsg ReadMsg(int fd) {
  std::string head = RecvN(fd, 5);
  if (head.size() != 5) return {};
  Cardinal n = Get32(head, 1);
  return {head[0], RecvN(fd, n - 4)};
}

// The parameters of a startup packet (after the protocol version).
std::map<std::string, std::string> StartupParams(const std::string& body) {
  std::map<std::string, std::string> out;
  // The first four bytes are the protocol version.
  size_t pos = 4;
  // An empty name, that is a lone zero byte, ends the list.
  while (pos < body.size() && body[pos] != '\0') {
    // Name and value each end with a zero. For user and alice starting at 4, z is 8, z2 is 14 and
    // the next name starts at 15. An empty value still gets an entry, so a caller can tell an
    // empty parameter from one that was not sent.
    size_t z = body.find('\0', pos);
    std::string name = body.substr(pos, z - pos);
    size_t z2 = body.find('\0', z + 1);
    out[name] = body.substr(z + 1, z2 - z - 1);
    pos = z2 + 1;
  }
  return out;
}

// The size test comes first, so Get32 has its four bytes. It also separates the two packets: a
// startup body goes on with parameters after its first number.
bool IsSslRequest(const std::string& body) { return body.size() == 4 && Get32(body, 0) == 80877103; }

// Authentication message R with code 0, which tells the client that the login has succeeded.
TBytes AuthOk() { return Msg('R', I32(0)); }

// The messages a server sends after a successful login, up to ReadyForQuery.
TBytes Welcome() {
  // The server_version sent here is always 16.2, even in tests whose version query answers
  // something else; the version fields those tests check therefore come from the query's text.
  // 4711 is the PID the client should report.
  return Concat({AuthOk(), ParameterStatus("server_version", "16.2"), ParameterStatus("client_encoding", "UTF8"),
                 BackendKeyData(4711, 99), ReadyForQuery()});
}

// Answers the version query with text.
void AnswerVersion(int fd, const std::string& text) {
  // The client sends this query by itself inside Connect. A script for a connect that should
  // succeed must therefore answer it after Welcome, or Connect does not finish.
  FrontMsg q = ReadMsg(fd);
  EXPECT_EQ(q.Type, 'Q');
  EXPECT_EQ(q.Body, std::string("SELECT VERSION()") + '\0');
  // A full answer up to ReadyForQuery, which the client needs before it counts as ready again.
  Send(fd, Concat({RowDescription({{"version"}}), DataRow({text}), CommandComplete("SELECT 1"), ReadyForQuery()}));
}

const char* kVersion16 = "PostgreSQL 16.2 on x86_64-pc-linux-gnu, compiled by gcc (Debian 12.2.0-14) 12.2.0, 64-bit";

// A server that runs one script per accepted connection, in order.
class TScriptedServer {
public:
  using Script = std::function<void(int fd)>;
  // The thread starts in the constructor's body, when all members exist, so the listener's port
  // can be asked for at once. The thread holds this, so the object has to stay where it is.
  explicit TScriptedServer(std::vector<Script> scripts) : FScripts(std::move(scripts)) {
    FThread = std::thread([this] {
      for (Script& s : FScripts) {
        int fd = FListener.Accept(10000);
        // Without a time limit, a client that never connects would leave Wait hanging for good.
        // The remaining scripts are given up, as each needs a connection of its own.
        if (fd < 0) {
          ADD_FAILURE() << "the client did not connect";
          return;
        }
        s(fd);
        // The end of a script is the server's hang-up. Tests of a silent close just let the script
        // return.
        CloseFd(fd);
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so the destructor joins too,
  // also when a test returns early. The scripts capture locals by reference, so those locals must
  // be declared before the server to outlive its thread.
  ~TScriptedServer() { Wait(); }
  int Port() const { return FListener.Port(); }
  // Until every script has run: what the scripts saw may be examined then.
  void Wait() {
    // The check makes a second call harmless: many tests wait themselves, and the destructor then
    // waits again.
    if (FThread.joinable()) FThread.join();
  }

private:
  TLoopbackListener FListener;
  std::vector<Script> FScripts;
  std::thread FThread;
};

class PgStartupPeerTest : public ::testing::Test {
protected:
  // Reads Mode at the time of the call, so a test sets it beforehand. The options are null, which
  // suits the modes used here, none of which verifies a certificate.
  void ConnectTo(TScriptedServer& server, const UnicodeString& database = u"db", const UnicodeString& appName = u"app",
                 const UnicodeString& user = u"alice") {
    P.SetUseUnicode(true);
    P.SetSSLOptions(Mode, nullptr);
    P.Connect(u"127.0.0.1", server.Port(), 10, database, user, u"pw", appName);
  }

  // The failure of a connect, as message and severity.
  struct Failure {
    std::string Message;
    bool IsPgError = false;
    TPgSeverity Severity = sUnknown;
  };
  // Turns the exception into a value, so that a test can first wait for the server and then check
  // both sides. EPgError is caught first to keep its severity; other exceptions are marked as not
  // being PostgreSQL errors. A connect that succeeds is itself a test failure.
  Failure ConnectFailing(TScriptedServer& server, const UnicodeString& database = u"db") {
    try {
      ConnectTo(server, database);
    } catch (const EPgError& e) {
      return {e.what(), true, e.Severity()};
    } catch (const Exception& e) {
      return {e.what(), false, sUnknown};
    }
    ADD_FAILURE() << "connect succeeded";
    return {};
  }

  _TSSLMode Mode = _smDisable;
  // One engine serves a whole test. Where a loop connects several times, each round also shows
  // that the failed connect before it left the engine usable.
  TPgSQLProtocol30 P;
};

// ---- Startup message ----------------------------------------------------------------------------

TEST_F(PgStartupPeerTest, StartupMessageLayoutAndReadiness) {
  // The server's thread fills these strings. They are compared after Wait has joined it, which is
  // what makes the reads free of a race.
  std::string startup;
  std::string terminate;
  TScriptedServer server({[&](int fd) {
    startup = ReadPacket(fd);
    Send(fd, Welcome());
    AnswerVersion(fd, kVersion16);
    // Terminate is a type byte and a length without a body, five bytes in all. The script blocks
    // here until the client sends it.
    terminate = RecvN(fd, 5);
  }});
  // The letters outside ASCII show that names travel as UTF-8: U+00E5 must arrive as the bytes C3
  // A5.
  ConnectTo(server, u"datab\u00e4se", u"my app", u"\u00e5sa");
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(P.GetBackendPID(), 4711);
  EXPECT_EQ(Text(P.GetServerParameter(u"server_version")), "16.2");
  EXPECT_EQ(Text(P.ServerVersionFull()), kVersion16);
  EXPECT_EQ(Text(P.ServerVersion()), "16.2");
  EXPECT_EQ(P.MajorServerVersion(), 16);
  // The 2 of 16.2 is not reported as a minor version, while 9.6.24 gives 6.
  EXPECT_EQ(P.MinorServerVersion(), 0);
  // Has to come before Wait, since the script is still reading and ends with the Terminate
  // message.
  P.Disconnect();
  EXPECT_EQ(P.Net()->Vio(), nullptr);
  server.Wait();

  // 196608 is 3 times 65536, protocol version 3.0. The order of the parameters is checked too, and
  // the last zero byte closes the list.
  TBytes expected = Concat({I32(196608), Str("user"), Str("\xc3\xa5sa"), Str("database"), Str("datab\xc3\xa4se"),
                            Str("application_name"), Str("my app"), TBytes{0}});
  // Hex makes a difference readable, zero bytes included.
  EXPECT_EQ(Hex(TBytes(startup.begin(), startup.end())), Hex(expected));
  EXPECT_EQ(Hex(TBytes(terminate.begin(), terminate.end())), Hex(Front('X', {})));
}

TEST_F(PgStartupPeerTest, EmptyApplicationNameIsNotSentButAnEmptyDatabaseIs) {
  std::map<std::string, std::string> params;
  TScriptedServer server({[&](int fd) {
    params = StartupParams(ReadPacket(fd));
    Send(fd, Welcome());
    AnswerVersion(fd, kVersion16);
  }});
  ConnectTo(server, u"", u"");
  server.Wait();
  // count is used because operator[] would create the missing entry and hide the difference
  // between absent and empty.
  EXPECT_EQ(params.count("application_name"), 0u);
  ASSERT_EQ(params.count("database"), 1u);
  EXPECT_EQ(params["database"], "");
  EXPECT_EQ(params["user"], "alice");
}

// ---- SSL request ----------------------------------------------------------------------------------

TEST_F(PgStartupPeerTest, BytesAfterTheSslAnswerAreRefused) {
  Mode = _smRequire;
  std::string afterRefusal;
  TScriptedServer server({[&](int fd) {
    EXPECT_TRUE(IsSslRequest(ReadPacket(fd)));
    // 'S' and, in the same write, a forged answer meant to be read as if it came over TLS.
    Send(fd, Concat({TBytes{'S'}, AuthOk(), ReadyForQuery()}));
    // If the client had gone on, the first byte of its TLS handshake or startup packet would
    // arrive here. Nothing may come before it hangs up.
    afterRefusal = RecvN(fd, 1, 3000);
  }});
  Failure f = ConnectFailing(server);
  server.Wait();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Severity, sFatal);
  EXPECT_NE(f.Message.find("unencrypted data after its SSL response"), std::string::npos) << f.Message;
  EXPECT_EQ(afterRefusal, "");  // no handshake, no startup: the client hung up
  EXPECT_EQ(P.Net()->Vio(), nullptr);
}

TEST_F(PgStartupPeerTest, RequireAgainstAServerWithoutSsl) {
  for (_TSSLMode mode : {_smRequire}) {
    Mode = mode;
    TScriptedServer server({[&](int fd) {
      EXPECT_TRUE(IsSslRequest(ReadPacket(fd)));
      Send(fd, TBytes{'N'});
    }});
    Failure f = ConnectFailing(server);
    EXPECT_TRUE(f.IsPgError);
    EXPECT_EQ(f.Severity, sFatal);
    // The wording is the client's own, since the peer sent no more than the letter N.
    EXPECT_EQ(f.Message, "SSL connection is not allowed");
  }
}

TEST_F(PgStartupPeerTest, ServerClosingAfterTheSslRequestSaysSo) {
  // Prefer fails as well: a closed connection is not the answer N, so it gives no leave to go on
  // in the clear.
  for (_TSSLMode mode : {_smRequire, _smPrefer}) {
    Mode = mode;
    TScriptedServer server({[&](int fd) { EXPECT_TRUE(IsSslRequest(ReadPacket(fd))); }});
    Failure f = ConnectFailing(server);
    EXPECT_TRUE(f.IsPgError);
    EXPECT_EQ(f.Severity, sFatal);
    EXPECT_EQ(f.Message, "The server closed the connection during the SSL request");
  }
}

// Before the login nothing needs a big message: a peer that announces one is refused at its
// header, before anything is buffered. After the login the ordinary bound holds again.
TEST_F(PgStartupPeerTest, MessagesLongerThanALoginNeedsAreRefusedUntilTheLogin) {
  // An authentication request, an error and a notice: three types that a server may send before
  // the login is done.
  for (char type : {'R', 'E', 'N'}) {
    TScriptedServer server({[&](int fd) {
      ReadPacket(fd);
      // The header announces 100000000 bytes but only four follow. A client that waited for the
      // body would run into its timeout, so the expected message proves that the header alone was
      // judged.
      Send(fd, MsgWithLength(type, 100000000, I32(10)));
      RecvN(fd, 1, 3000);  // until the client hangs up
    }});
    Failure f = ConnectFailing(server);
    server.Wait();
    EXPECT_TRUE(f.IsPgError) << type;
    EXPECT_EQ(f.Severity, sFatal) << type;
    EXPECT_NE(f.Message.find("of 100000000 bytes is longer than the connection accepts at this point"),
              std::string::npos)
        << type << ": " << f.Message;
  }

  // The long parameter follows AuthOk but precedes ReadyForQuery, so the bound must already be
  // lifted when authentication succeeds and not just at the end of the start-up.
  const std::string big(200000, 'x');
  TScriptedServer server({[&](int fd) {
    ReadPacket(fd);
    Send(fd, Concat({AuthOk(), ParameterStatus("long_setting", big), BackendKeyData(1, 2), ReadyForQuery()}));
    AnswerVersion(fd, kVersion16);
  }});
  ConnectTo(server);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgStartupPeerTest, PreferGoesOnInTheClearOnTheSameConnection) {
  Mode = _smPrefer;
  TScriptedServer server({[&](int fd) {
    EXPECT_TRUE(IsSslRequest(ReadPacket(fd)));
    Send(fd, TBytes{'N'});
    // Read from the same descriptor as the SSL request. A client that opened a new connection
    // instead would find no script to serve it.
    EXPECT_EQ(StartupParams(ReadPacket(fd))["user"], "alice");
    Send(fd, Welcome());
    AnswerVersion(fd, kVersion16);
  }});
  ConnectTo(server);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgStartupPeerTest, AllowRetriesWithTheSslRequestAfterAFatalError) {
  Mode = _smAllow;
  std::string firstPacket, secondPacket;
  TScriptedServer server({[&](int fd) {
                            firstPacket = ReadPacket(fd);
                            // Sent before any authentication message, so the first attempt ends
                            // without a login.
                            Send(fd, Error("FATAL", "28000", "no pg_hba.conf entry for host, no encryption"));
                          },
                          [&](int fd) {
                            secondPacket = ReadPacket(fd);
                            Send(fd, TBytes{'N'});  // this peer cannot do TLS: allow goes on
                            // After the N the startup packet follows on this second connection, as
                            // it does with prefer.
                            ReadPacket(fd);
                            Send(fd, Welcome());
                            AnswerVersion(fd, kVersion16);
                          }});
  ConnectTo(server);
  server.Wait();
  // The order is what counts: plain on the first connection, the SSL request on the second.
  EXPECT_FALSE(IsSslRequest(firstPacket));
  EXPECT_TRUE(IsSslRequest(secondPacket));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgStartupPeerTest, AllowGivesTheSecondAttemptsError) {
  Mode = _smAllow;
  TScriptedServer server({[&](int fd) {
                            ReadPacket(fd);
                            Send(fd, Error("FATAL", "28000", "first"));
                          },
                          [&](int fd) {
                            ReadPacket(fd);
                            Send(fd, TBytes{'N'});
                            ReadPacket(fd);
                            Send(fd, Error("FATAL", "28000", "second"));
                          }});
  Failure f = ConnectFailing(server);
  // Both attempts fail with the same code, so the text is what tells whose error came through. The
  // first one is dropped.
  EXPECT_EQ(f.Message, "second");
}

TEST_F(PgStartupPeerTest, DisableAndPreferDoNotRetry) {
  for (_TSSLMode mode : {_smDisable, _smPrefer}) {
    Mode = mode;
    TScriptedServer server({[&](int fd) {
      // One script serves both modes: prefer opens with an SSL request that has to be declined
      // first, while disable sends its startup packet at once. Both then get the same error.
      if (IsSslRequest(ReadPacket(fd))) {
        Send(fd, TBytes{'N'});
        ReadPacket(fd);
      }
      Send(fd, Error("FATAL", "28000", "refused"));
    }});
    Failure f = ConnectFailing(server);
    EXPECT_EQ(f.Message, "refused");
  }
}

// ---- A server that hangs up ------------------------------------------------------------------------

TEST_F(PgStartupPeerTest, SilentCloseDuringAuthentication) {
  // The hint about the database name appears when none was given, and is left out when it would
  // not help.
  struct {
    UnicodeString database;
    const char* message;
  } cases[] = {
      {u"", "The server forcibly closed the connection. Try to specify the database name in the connection settings."},
      {u"db", "The server forcibly closed the connection"}};
  for (auto& c : cases) {
    // The packet is read before the script returns, so the client has sent its startup message and
    // is waiting for an answer when the connection closes.
    TScriptedServer server({[&](int fd) { ReadPacket(fd); }});
    Failure f = ConnectFailing(server, c.database);
    EXPECT_TRUE(f.IsPgError);
    EXPECT_EQ(f.Severity, sFatal);
    EXPECT_EQ(f.Message, c.message);
  }
}

TEST_F(PgStartupPeerTest, SilentCloseInAllowModeRetriesOnce) {
  Mode = _smAllow;
  // A close without a word counts like a fatal error for allow: a second connection follows, this
  // time opened by the SSL request. When that one is closed as well, the client gives up and
  // reports it.
  TScriptedServer server({[&](int fd) { ReadPacket(fd); },
                          [&](int fd) {
                            EXPECT_TRUE(IsSslRequest(ReadPacket(fd)));
                            Send(fd, TBytes{'N'});
                            ReadPacket(fd);
                          }});
  Failure f = ConnectFailing(server, u"db");
  EXPECT_EQ(f.Message, "The server forcibly closed the connection");
}

// ---- application_name ------------------------------------------------------------------------------

TEST_F(PgStartupPeerTest, ApplicationNameUnknownToTheServerIsDroppedOnRetry) {
  std::map<std::string, std::string> first, second;
  TScriptedServer server({[&](int fd) {
                            first = StartupParams(ReadPacket(fd));
                            // The error comes after AuthOk, so the password was accepted and the
                            // parameter is the sole reason for the refusal. The client answers by
                            // connecting once more without the name.
                            Send(fd, Concat({AuthOk(),
                                             Error("FATAL", "42704",
                                                   "unrecognized configuration parameter \"application_name\"")}));
                          },
                          [&](int fd) {
                            second = StartupParams(ReadPacket(fd));
                            Send(fd, Welcome());
                            AnswerVersion(fd, "PostgreSQL 8.4.22 on x86_64-unknown-linux-gnu, compiled by GCC");
                          }});
  ConnectTo(server);
  server.Wait();
  EXPECT_EQ(first["application_name"], "app");
  EXPECT_EQ(second.count("application_name"), 0u);
  // The old server's text, 8.4.22, gives major 8 and minor 4.
  EXPECT_EQ(P.MajorServerVersion(), 8);
  EXPECT_EQ(P.MinorServerVersion(), 4);
}

TEST_F(PgStartupPeerTest, OtherFatalErrorsAfterLoginAreRaised) {
  TScriptedServer server({[&](int fd) {
    ReadPacket(fd);
    // The same place in the start-up as the rejected application name, but a different code, so it
    // goes to the caller without another attempt.
    Send(fd, Concat({AuthOk(), Error("FATAL", "53300", "sorry, too many clients already")}));
  }});
  Failure f = ConnectFailing(server);
  EXPECT_EQ(f.Message, "sorry, too many clients already");
  EXPECT_EQ(P.Net()->Vio(), nullptr);
}

TEST_F(PgStartupPeerTest, Error42704WithoutApplicationNameIsNotRetried) {
  TScriptedServer server({[&](int fd) {
    ReadPacket(fd);
    Send(fd, Concat({AuthOk(), Error("FATAL", "42704", "unrecognized configuration parameter \"x\"")}));
  }});
  // The test has its own handler because Failure carries no error code and ConnectFailing cannot
  // pass an empty application name. With no name sent there is nothing to drop, so a retry would
  // only repeat the error.
  try {
    ConnectTo(server, u"db", u"");
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_EQ(Text(e.ErrorCode()), "42704");
  }
}

// ---- The rest of the start-up ------------------------------------------------------------------------

TEST_F(PgStartupPeerTest, ServerWithoutBackendKeyData) {
  TScriptedServer server({[&](int fd) {
    ReadPacket(fd);
    // The notice stands where other servers send their key data. The client must pass over it and
    // still reach the ready state.
    Send(fd, Concat({AuthOk(), ParameterStatus("server_version", "16.2"), Notice("welcome"), ReadyForQuery()}));
    AnswerVersion(fd, kVersion16);
  }});
  ConnectTo(server);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  // The PID stays at 0 when the server has not told it.
  EXPECT_EQ(P.GetBackendPID(), 0);
}

TEST_F(PgStartupPeerTest, ReconnectResetsTheVersionFields) {
  {
    TScriptedServer server({[&](int fd) {
      ReadPacket(fd);
      Send(fd, Welcome());
      // The word Redshift at the end is what makes the engine report such a server; the version is
      // still taken from the start of the text.
      AnswerVersion(fd, "PostgreSQL 9.6.24 on x86_64-pc-linux-gnu, compiled by gcc, Redshift 1.0");
    }});
    ConnectTo(server);
    EXPECT_EQ(Text(P.ServerVersion()), "9.6.24");
    EXPECT_EQ(P.MajorServerVersion(), 9);
    EXPECT_EQ(P.MinorServerVersion(), 6);
    EXPECT_TRUE(P.IsRedshiftServer());
    P.Disconnect();
  }
  // The same engine is used again, so anything left from 9.6.24 would show in the checks below.
  P.Reset();
  TScriptedServer server({[&](int fd) {
    ReadPacket(fd);
    Send(fd, Welcome());
    AnswerVersion(fd, kVersion16);
  }});
  ConnectTo(server);
  EXPECT_EQ(P.MajorServerVersion(), 16);
  EXPECT_EQ(P.MinorServerVersion(), 0);  // not the 6 of the previous server
  EXPECT_FALSE(P.IsRedshiftServer());
}

TEST_F(PgStartupPeerTest, VersionQueryWithoutARowFails) {
  TScriptedServer server({[&](int fd) {
    ReadPacket(fd);
    Send(fd, Welcome());
    // Takes the query off the connection so that the answer follows it in order.
    ReadMsg(fd);
    // A well-formed result with a column but no row: the query succeeds, yet there is no text to
    // parse.
    Send(fd, Concat({RowDescription({{"version"}}), CommandComplete("SELECT 0"), ReadyForQuery()}));
  }});
  try {
    ConnectTo(server);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to get server version"), std::string::npos) << e.what();
  }
}

TEST_F(PgStartupPeerTest, ChannelConnectFailurePropagates) {
  P.SetUseUnicode(true);
  // Nothing listens on this port, so the channel itself fails before any PostgreSQL message. Its
  // exception must reach the caller, and the half-made channel must be gone afterwards.
  EXPECT_THROW(P.Connect(u"127.0.0.1", UnusedLoopbackPort(), 5, u"db", u"u", u"", u""), Exception);
  EXPECT_EQ(P.Net()->Vio(), nullptr);
}

TEST_F(PgStartupPeerTest, DisconnectWithoutAConnectionIsHarmless) {
  P.Disconnect();
  EXPECT_EQ(P.Net()->Vio(), nullptr);
}

// ---- Version text -----------------------------------------------------------------------------------

struct VersionCase {
  const char* text;
  const char* word;
  Integer major, minor;
};

// The edge cases: a comma right after the number, letters that end it, as 17beta1 gives 17, no
// number at all, which gives an empty word and zeros, and a major too big for 32 bits, which is
// held at 2147483647 while the minor is still read as 1.
const VersionCase kVersions[] = {
    {"PostgreSQL 9.6.24 on x86_64-pc-linux-gnu, compiled by gcc", "9.6.24", 9, 6},
    {"PostgreSQL 8.4.22 on i686", "8.4.22", 8, 4},
    {"PostgreSQL 16.2, compiled by gcc", "16.2", 16, 0},
    {"PostgreSQL 17beta1 on x86_64", "17beta1", 17, 0},
    {"PostgreSQL 12 on x86_64", "12", 0, 0},
    {"PostgreSQL", "", 0, 0},
    {"PostgreSQL 99999999999.1.0 on x", "99999999999.1.0", 2147483647, 1},
};

class PgVersionTextTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PgVersionTextTest, GivesWordMajorAndMinor) {
  TPgSQLProtocol30 p;  // a new engine: nothing from an earlier text
  p.ParseServerVersion(FromUtf8(GetParam().text));
  EXPECT_EQ(Text(p.ServerVersion()), GetParam().word);
  EXPECT_EQ(p.MajorServerVersion(), GetParam().major);
  EXPECT_EQ(p.MinorServerVersion(), GetParam().minor);
  // The full text is kept unchanged even when no version was found in it.
  EXPECT_EQ(Text(p.ServerVersionFull()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, PgVersionTextTest, ::testing::ValuesIn(kVersions));

// ---- Encoding table -------------------------------------------------------------------------------

TEST(PgEncodingTableTest, NamesAndCodePages) {
  // The lookup ignores case: both spellings of utf8 give 65001.
  EXPECT_EQ(TPgSQLProtocol::EncodingToCodePage(u"utf8"), 65001);
  EXPECT_EQ(TPgSQLProtocol::EncodingToCodePage(u"UTF8"), 65001);
  EXPECT_EQ(TPgSQLProtocol::EncodingToCodePage(u"Latin1"), 28591);
  // 0 stands for no code page. SQL_ASCII has none, and an empty name gives the same result.
  EXPECT_EQ(TPgSQLProtocol::EncodingToCodePage(u"SQL_ASCII"), 0);
  EXPECT_EQ(TPgSQLProtocol::EncodingToCodePage(u""), 0);
  EXPECT_EQ(TPgSQLProtocol::EncodingToCodePage(u"EUC_JIS_2004"), 20932);  // the first of its rows
  EXPECT_EQ(Text(TPgSQLProtocol::CodePageToEncoding(50221)), "EUC_JIS_2004");
  EXPECT_EQ(Text(TPgSQLProtocol::CodePageToEncoding(866)), "WIN866");
  // In this direction an empty name means that no encoding belongs to the code page.
  EXPECT_EQ(Text(TPgSQLProtocol::CodePageToEncoding(1200)), "");
  EXPECT_EQ(Text(TPgSQLProtocol::CodePageToEncoding(0)), "");
}

TEST(PgEncodingTableTest, EveryCodePageMapsToANameThatMapsBack) {
  const Integer pages[] = {866,   874,   936,   949,   950,   1361,  1250,  1251,  1252,  1253,  1254,
                           1255,  1256,  1257,  1258,  20866, 21866, 28595, 28596, 28597, 28598, 28591,
                           28592, 28593, 28594, 28599, 28600, 28603, 28604, 28605, 54936, 932,   20932,
                           50220, 50221, 50222, 51932, 51936, 51949, 51950, 65001};
  // Guards the list itself: an entry lost or added by mistake is noticed here.
  ASSERT_EQ(std::size(pages), 41u);
  for (Integer cp : pages) {
    UnicodeString name = TPgSQLProtocol::CodePageToEncoding(cp);
    // An ASSERT, since looking up an empty name would give 0 and report a misleading second
    // failure.
    ASSERT_FALSE(name.empty()) << cp;
    Integer back = TPgSQLProtocol::EncodingToCodePage(name);
    // These three share the name EUC_JIS_2004 with 20932, whose row comes first. The way back
    // therefore ends at 20932: 50221 gives the name, and the name gives 20932.
    if (cp >= 50220 && cp <= 50222)
      EXPECT_EQ(back, 20932) << cp;
    else
      EXPECT_EQ(back, cp) << cp;
  }
}

TEST(PgEncodingTableTest, AnsiCodePageHasAName) {
  // The active code page depends on the machine, so the expected name is looked up at run time
  // instead of being written down.
  EXPECT_EQ(TPgSQLProtocol::AnsiCodePageToEncoding(), TPgSQLProtocol::CodePageToEncoding(static_cast<Integer>(GetACP())));
}

}  // namespace
