// The PostgreSQL connection and transaction without a real server: settings and their
// checks, the date-style and BCD-setting parsers, the string literal of the dialect, the
// transaction's refusals and BEGIN texts, and scripted peers for the Redshift refusal and the
// error event of a failed login.
#include "PgClasses.h"

#include "KyProps.h"
#include "PgConverters.h"
#include "LoopbackPeer.h"
#include "PgWire.h"
#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

namespace {

using namespace PgWire;

// Runs the connection, its parsers and the transaction in process, and drives the login path
// against a scripted peer on loopback. MessageOf turns an exception into text so that refusals can
// be compared as strings, and Get reads a setting back through the same property interface that
// set it. In the peer tests Configure points the client at the peer's port, NextPacket reads what
// the client sent on the peer's thread, and the script answers with prepared server messages.
// Flags written by a script are shared with the test thread, so the peer has to be joined before
// they are read.
std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// A call that does not throw yields the marker text, so the comparison fails and shows it. An
// exception outside the Exception hierarchy is not caught here and ends the test.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "<no exception>";
}

// ---- Parsers and the dialect's literal -----------------------------------------------------------

struct DateStyleCase {
  const char16_t* Text;
  TDateStyle Style;
  TDateOrder Order;
};

TEST(PgConnectionDateStyle, StyleAndOrderOfTheServersText) {
  // The order in the text counts only for some styles. ISO gives doYMD whatever follows it, SQL
  // and POSTGRES give doMDY unless DMY is named, and GERMAN gives doDMY even when the text says
  // MDY. An unknown style still has its order read: "OTHER, DMY" gives dsUnknown with doDMY.
  const DateStyleCase cases[] = {
      {u"ISO, MDY", dsISO, doYMD},           {u"ISO, DMY", dsISO, doYMD},
      {u"SQL, DMY", dsSQL, doDMY},           {u"SQL, MDY", dsSQL, doMDY},
      {u"SQL, YMD", dsSQL, doMDY},           {u"POSTGRES", dsPostgres, doMDY},
      {u"POSTGRES, DMY", dsPostgres, doDMY}, {u"GERMAN, MDY", dsGerman, doDMY},
      {u"GERMAN", dsGerman, doDMY},          {u"REDWOOD, MDY", dsRedwood, doDMY},
      {u"REDWOOD, SHOW_TIME", dsRedwood, doShowTime}, {u"OTHER, DMY", dsUnknown, doDMY},
      {u"", dsUnknown, doYMD},
  };
  for (const DateStyleCase& c : cases) {
    // Both starting values differ from what the empty text must give (dsUnknown, doYMD), so the
    // parser cannot pass that row by returning without writing its outputs.
    TDateStyle style = dsISO;
    TDateOrder order = doMDY;
    TPgSQLConnection::ParseDateStyle(c.Text, style, order);
    EXPECT_EQ(style, c.Style) << U8(c.Text);
    EXPECT_EQ(order, c.Order) << U8(c.Text);
  }
}

TEST(PgConnectionBCD, PrecisionAndScaleText) {
  struct Case {
    const char16_t* Text;
    Integer Precision;
    Integer Scale;
  };
  // Blank text means no limits and gives 0 and 0, spaces around either number are dropped, and a
  // precision without a comma gets scale 0.
  const Case cases[] = {{u"", 0, 0}, {u"  ", 0, 0}, {u"18,4", 18, 4}, {u" 18 , 4 ", 18, 4}, {u"10", 10, 0}};
  for (const Case& c : cases) {
    // No row expects -1, so a zero result proves that the parser wrote it.
    Integer precision = -1;
    Integer scale = -1;
    GetPrecAndScale(c.Text, precision, scale);
    EXPECT_EQ(precision, c.Precision) << U8(c.Text);
    EXPECT_EQ(scale, c.Scale) << U8(c.Text);
  }
  // Once a comma is present the scale is mandatory: "18," is refused although "10" alone is
  // accepted. A fraction such as 1.5 is not rounded but refused.
  for (const char16_t* bad : {u"x", u"18,", u"1,y", u"1.5,2"}) {
    Integer precision = 0;
    Integer scale = 0;
    EXPECT_THROW(GetPrecAndScale(bad, precision, scale), EConvertError) << U8(bad);
  }
}

TEST(PgConnectionLiteral, SafeWhateverStandardConformingStringsIs) {
  // An E'' literal reads backslashes as escapes under either value of standard_conforming_strings,
  // so its meaning does not depend on the session. The price is that backslashes must be doubled
  // as well as quotes. In the DROP TABLE row the text starts with a backslash and a quote; both
  // come out doubled, the server reads back one of each, and the rest stays inside the string.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"", u"E''"},
      {u"UTF8", u"E'UTF8'"},
      {u"it's", u"E'it''s'"},
      {u"a\\b", u"E'a\\\\b'"},
      {u"\\'; DROP TABLE t; --", u"E'\\\\''; DROP TABLE t; --'"},
      {u"\u00e9", u"E'\u00e9'"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(U8(PgSQLInfo()->StringLiteral(value)), U8(want)) << U8(value);
}

// ---- Settings ------------------------------------------------------------------------------------

Variant Get(TPgSQLConnection& c, Integer prop) {
  Variant v;
  c.GetProp(prop, v);
  return v;
}

TEST(PgConnectionProps, InitialValues) {
  TPgSQLConnection c;
  EXPECT_EQ(Get(c, prPort).AsInteger(), 0);
  EXPECT_EQ(Get(c, prConnectionTimeout).AsInteger(), 0);
  // Protocol and SSL mode are read back as integers, since the property interface carries
  // enumerations that way.
  EXPECT_EQ(Get(c, prProtocolVersion).AsInteger(), pvAuto);
  EXPECT_EQ(Get(c, prSSLMode).AsInteger(), smDisable);
  EXPECT_EQ(Get(c, prIPVersion).AsInteger(), ivIPv4);
  EXPECT_FALSE(Get(c, prUseUnicode).AsBoolean());
  EXPECT_TRUE(Get(c, prMultipleConnections).AsBoolean());
  EXPECT_TRUE(Get(c, prAutoCommit).AsBoolean());
  EXPECT_EQ(U8(Get(c, prSchema).AsString()), "");
  EXPECT_EQ(c.GetDateStyle(), dsISO);
  EXPECT_EQ(c.GetDateOrder(), doYMD);
  EXPECT_FALSE(c.GetConnected());
  EXPECT_EQ(c.GetProtocol(), nullptr);
  // A connection that never logged in has no version, so even the lowest bound, 0.0, is not met
  // although the major version reads as 0.
  EXPECT_FALSE(c.VersionIsEqualOrHigher(0, 0));
  EXPECT_EQ(c.GetMajorServerVersion(), 0);
}

TEST(PgConnectionProps, ValuesReadBackAsSet) {
  TPgSQLConnection c;
  // 1 << 40 does not fit in 32 bits, so the last insert id would come back changed if it passed
  // through an Integer on the way.
  const std::pair<Integer, Variant> cases[] = {
      {prConnectionTimeout, Variant(7)},
      {prDatabase, Variant(u"db")},
      {prPort, Variant(6543)},
      {prLastInsertId, Variant(Int64{1} << 40)},
      {prMultipleConnections, Variant(false)},
      {prIPVersion, Variant(static_cast<Integer>(ivIPBoth))},
      {prUseUnicode, Variant(true)},
      {prSchema, Variant(u"a, b")},
      {prCharset, Variant(u"LATIN1")},
      {prEnablePgTimeStamps, Variant(true)},
      {prIntervalAsString, Variant(true)},
      {prEnableGeometrics, Variant(true)},
      {prEnableComposites, Variant(true)},
      {prProtocolVersion, Variant(static_cast<Integer>(pv30))},
      {prSSLMode, Variant(static_cast<Integer>(smVerifyFull))},
  };
  // All values go into one connection and each is read back right after it is set, so the settings
  // of earlier rows are present while later ones are applied.
  for (const auto& [prop, value] : cases) {
    EXPECT_TRUE(c.SetProp(prop, value)) << prop;
    EXPECT_TRUE(Get(c, prop) == value) << prop << ": " << U8(Get(c, prop).AsString());
  }
}

TEST(PgConnectionProps, SettingsReachTheTypeMap) {
  TPgSQLConnection c;
  c.SetProp(prBCDPrecision, Variant(u"18,4"));
  c.SetProp(prUseUnicode, Variant(true));
  c.SetProp(prEnableFMTBCD, Variant(true));
  c.SetProp(prIntervalAsString, Variant(true));
  // The type map holds a pointer to the settings inside this connection, which is why a SetProp
  // made before or after the map is fetched is seen by it. ASSERT stops here because the checks
  // below would otherwise look at settings the map does not use.
  ASSERT_EQ(c.GetTypes()->GetConnection(), &c.GetTypeSettings());
  // One text property fills two fields: "18,4" is split into precision 18 and scale 4.
  EXPECT_EQ(c.GetTypeSettings().FBCDPrecision, 18u);
  EXPECT_EQ(c.GetTypeSettings().FBCDScale, 4u);
  EXPECT_TRUE(c.GetTypeSettings().FUseUnicode);
  EXPECT_TRUE(c.GetTypeSettings().FEnableFMTBCD);
  EXPECT_TRUE(c.GetTypeSettings().FIntervalAsString);
}

TEST(PgConnectionProps, BadValuesAreRefused) {
  // 70000 is above the highest TCP port, 65535. In "4,18" both numbers parse, but the scale is
  // larger than the precision, so the refusal is a range error and not a conversion error.
  const std::pair<Integer, Variant> cases[] = {
      {prPort, Variant(70000)},
      {prPort, Variant(-1)},
      {prProtocolVersion, Variant(3)},
      {prSSLMode, Variant(6)},
      {prIPVersion, Variant(-1)},
      {prBCDPrecision, Variant(u"4,18")},
  };
  for (const auto& [prop, value] : cases) {
    // A new connection per row keeps a value that slipped through in one row from changing the
    // starting point of the next.
    TPgSQLConnection c;
    // prBCDPrecision is set only: the type settings show it.
    const bool readable = prop != prBCDPrecision;
    const Variant before = readable ? Get(c, prop) : Variant();
    // The exception alone is not enough: the checks after it require that the refused value was
    // not stored either.
    EXPECT_THROW(c.SetProp(prop, value), ERangeError) << prop;
    if (readable) {
      EXPECT_TRUE(Get(c, prop) == before) << prop;
    } else {
      // Precision 4 is acceptable taken alone, so this would show 4 if it were stored before the
      // scale was checked.
      EXPECT_EQ(c.GetTypeSettings().FBCDPrecision, 0u);
    }
  }
}

TEST(PgConnectionProps, CharsetIsTrimmedAndSSLModeClearsTheForcedTrust) {
  TPgSQLConnection c;
  c.SetProp(prCharset, Variant(u"  WIN1251 "));
  EXPECT_EQ(U8(Get(c, prCharset).AsString()), "WIN1251");
  // The flag has to be set before the mode, because it is the assignment of prSSLMode that resets
  // it.
  c.GetSSLOptions().SetForceUseTrustServerCertificate(true);
  c.SetProp(prSSLMode, Variant(static_cast<Integer>(smRequire)));
  EXPECT_FALSE(c.GetSSLOptions().ForceUseTrustServerCertificate());
}

TEST(PgConnectionProps, CopiesCarryTheSettingsAndEvents) {
  TPgSQLConnection c;
  c.SetServer(u"db.example");
  c.SetUsername(u"alice");
  c.SetProp(prDatabase, Variant(u"d"));
  c.SetProp(prPort, Variant(6000));
  c.SetProp(prCharset, Variant(u"LATIN1"));
  c.SetProp(prSchema, Variant(u"s"));
  c.SetProp(prBCDPrecision, Variant(u"12,2"));
  c.SetProp(prSSLMode, Variant(static_cast<Integer>(smPrefer)));
  int notices = 0;
  // The handler captures the local counter by reference, so the connections that hold it must not
  // raise a notice after this test's scope ends.
  c.SetOnNotice([&](TPgErrors&) { ++notices; });
  // The caller owns the copy. It takes over settings and handlers but no session, hence the check
  // for a closed state at the end.
  const std::unique_ptr<TPgSQLConnection> copy = c.GetNewConnection();
  EXPECT_EQ(U8(copy->GetServer()), "db.example");
  EXPECT_EQ(U8(copy->GetUsername()), "alice");
  for (Integer prop : {prDatabase, prPort, prCharset, prSchema, prSSLMode})
    EXPECT_TRUE(Get(*copy, prop) == Get(c, prop)) << prop;
  EXPECT_EQ(copy->GetTypeSettings().FBCDPrecision, 12u);
  TPgErrors errors;
  // The notice is raised on the copy only, so a count of 1 means that the original's handler
  // travelled with it.
  copy->DoOnNotice(errors);
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(copy->GetConnected());
}

TEST(PgConnectionState, SchemaOperationsNeedAConnection) {
  TPgSQLConnection c;
  // The three calls that need a session share one refusal, raised before anything is sent.
  const std::string closed = "Operation is not allowed when the connection is closed";
  EXPECT_EQ(MessageOf([&] { c.GetCurrentSchema(); }), closed);
  EXPECT_EQ(MessageOf([&] { c.SetCurrentSchema(u"a"); }), closed);
  EXPECT_EQ(MessageOf([&] { c.ExecuteInternalSQL(u"SELECT 1"); }), closed);
  // Stored for the next connect.
  c.SetProp(prSchema, Variant(u"x"));
  // GetSchema answers from the stored setting and works on a closed connection, whereas
  // GetCurrentSchema above refuses.
  EXPECT_EQ(U8(c.GetSchema()), "x");
}

TEST(PgConnectionState, FailedChannelLeavesNoEngine) {
  TPgSQLConnection c;
  c.SetServer(u"127.0.0.1");
  // Nothing is expected to listen on this port, so the attempt fails while the channel is opened,
  // before any login message.
  c.SetProp(prPort, Variant(UnusedLoopbackPort()));
  c.SetProp(prConnectionTimeout, Variant(5));
  EXPECT_ANY_THROW(c.Connect(UnicodeString()));
  EXPECT_FALSE(c.GetConnected());
  // A failed attempt must put the object back into the state it had before Connect, without a
  // half-built protocol engine that later calls could mistake for a session.
  EXPECT_EQ(c.GetProtocol(), nullptr);
}

TEST(PgConnectionState, CommandClassesComeFromTheirUnit) {
  TPgSQLConnection c;
  // With no class available the getters throw a message naming what is lacking, so callers never
  // receive a null class.
  EXPECT_EQ(MessageOf([&] { c.GetCommandClass(); }), "The PostgreSQL command class is not available");
  EXPECT_EQ(MessageOf([&] { c.GetRecordSetClass(); }), "The PostgreSQL record set class is not available");
  TKyTransaction* t = c.GetInternalTransaction();
  // The internal transaction comes back already holding its connection as the single member;
  // callers do not add it. The ASSERT on the count protects the indexed access that follows.
  ASSERT_NE(dynamic_cast<TPgSQLTransaction*>(t), nullptr);
  ASSERT_EQ(t->GetConnections().Count(), 1);
  EXPECT_EQ(t->GetConnections().GetItems(0), &c);
}

// ---- Transaction without a server ------------------------------------------------------------------

TEST(PgTransaction, BeginTextPerIsolationLevel) {
  struct Case {
    TKyIsolationLevel Level;
    bool ReadOnly;
    const char* Text;
  };
  // Snapshot and repeatable read share one server level, and ilIsolated becomes SERIALIZABLE.
  // ilCustom names no level, so BEGIN stands alone. READ ONLY is appended to the level clause when
  // there is one and otherwise gets its own SET TRANSACTION.
  const Case cases[] = {
      {ilReadCommitted, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL READ COMMITTED"},
      {ilReadUnCommitted, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
      {ilRepeatableRead, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
      {ilIsolated, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"},
      {ilSnapshot, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
      {ilCustom, false, "BEGIN"},
      {ilRepeatableRead, true, "BEGIN; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"},
      {ilCustom, true, "BEGIN; SET TRANSACTION READ ONLY"},
  };
  for (const Case& c : cases) {
    TPgSQLTransaction t;
    t.SetIsolationLevel(c.Level);
    t.SetReadOnly(c.ReadOnly);
    EXPECT_EQ(U8(t.BeginText()), c.Text);
  }
}

TEST(PgTransaction, RefusesWithoutAUsableConnection) {
  TPgSQLTransaction t;
  // The empty list is checked before the state of the members, which is why this message differs
  // from the one after AddConnection.
  EXPECT_EQ(MessageOf([&] { t.StartTransaction(); }), "There are no connections in the transaction");
  TPgSQLConnection c;
  t.AddConnection(&c);
  EXPECT_EQ(MessageOf([&] { t.StartTransaction(); }), "One of the connections in the transaction is not active");
  // A refused start must leave both sides unmarked; otherwise the connection or the transaction
  // would believe that a BEGIN had been sent.
  EXPECT_FALSE(c.GetInTransaction());
  EXPECT_FALSE(t.GetInTransaction());
  // Savepoint operations depend on an active transaction just as Commit and Rollback do, and
  // report the same text.
  const std::string inactive = "Can't perform operation on inactive transaction";
  EXPECT_EQ(MessageOf([&] { t.Commit(); }), inactive);
  EXPECT_EQ(MessageOf([&] { t.Rollback(); }), inactive);
  EXPECT_EQ(MessageOf([&] { t.Savepoint(u"sp1"); }), inactive);
  EXPECT_EQ(MessageOf([&] { t.RollbackToSavepoint(u"sp1"); }), inactive);
}

// ---- Scripted peers ----------------------------------------------------------------------------------

bool SendBytes(int fd, const TBytes& b) { return SendAll(fd, std::string(b.begin(), b.end())); }

// Reads a big-endian 32-bit number; s must hold at least four bytes from at. Each char goes
// through Byte first, because a signed char such as 0xFF would otherwise widen to all ones and
// spoil the higher bytes. Bytes 0, 0, 1, 2 give 258.
Cardinal Get32(const std::string& s, size_t at) {
  return (Cardinal(Byte(s[at])) << 24) | (Cardinal(Byte(s[at + 1])) << 16) | (Cardinal(Byte(s[at + 2])) << 8) |
         Cardinal(Byte(s[at + 3]));
}

// The body of the next length-prefixed packet; with typed, a type byte comes first and is
// put in front of the body.
std::string NextPacket(int fd, bool typed) {
  // The type byte, when present, is not counted in the length, but the four length bytes are. A
  // goodbye is 'X' followed by length 4, so its body has 0 bytes and the result is just "X".
  std::string head = RecvN(fd, typed ? 5 : 4);
  // A short read means that the client closed or sent nothing in time. The empty result is the
  // failure signal for the scripts.
  if (head.size() != (typed ? 5u : 4u)) return {};
  const Cardinal n = Get32(head, typed ? 1 : 0);
  // Below 4 the unsigned n - 4 would wrap to a huge count; the upper bound keeps a misread length
  // from causing an enormous read.
  if (n < 4 || n > 100000) return {};
  return (typed ? head.substr(0, 1) : std::string()) + RecvN(fd, n - 4);
}

// True when the client closed its side within timeoutMs.
bool ClosedWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // Zero means timeout and -1 an error; both count as not closed.
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char c;
  // A readable socket has either data or the end of the stream, and only recv returning 0 tells
  // them apart. Unread data from the client therefore gives false, and one byte of it is consumed.
  return ::recv(fd, &c, 1, 0) == 0;
}

// One accepted connection on a loopback port, served by script on a thread of its own.
class TOnePeer {
public:
  // The listener member exists before this body runs, so Port is valid as soon as the object is
  // built and a client may connect before the thread reaches Accept.
  explicit TOnePeer(std::function<void(int fd)> script) {
    FThread = std::thread([this, script = std::move(script)] {
      // The wait is bounded, so a client that never connects becomes a recorded failure and Join
      // does not block for good.
      const int fd = FListener.Accept(10000);
      if (fd < 0) {
        ADD_FAILURE() << "the client did not connect";
        return;
      }
      script(fd);
      // The socket is closed even when a script returns early, which gives a waiting client the
      // end of the stream.
      CloseFd(fd);
    });
  }
  // The thread uses the listener through this, so it must finish before the members are destroyed.
  // The joinable check in Join lets a test join explicitly and still run the destructor.
  ~TOnePeer() { Join(); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  int Port() const { return FListener.Port(); }

private:
  TLoopbackListener FListener;
  std::thread FThread;
};

// The SSL mode stays at its initial smDisable, so the first packet is the startup packet and not
// an SSL request. The scripts rely on this when they read it untyped.
void Configure(TPgSQLConnection& c, int port) {
  c.SetServer(u"127.0.0.1");
  c.SetUsername(u"alice");
  c.SetProp(prPort, Variant(port));
  c.SetProp(prDatabase, Variant(u"dev"));
  c.SetProp(prConnectionTimeout, Variant(10));
}

TEST(PgConnectionPeer, RedshiftIsRefusedAndTheChannelClosed) {
  bool terminated = false;
  bool closed = false;
  TOnePeer peer([&](int fd) {
    if (NextPacket(fd, false).empty()) return;  // startup
    // Authentication code 0 accepts the login without a password, and everything up to
    // ReadyForQuery is sent at once. The reported server_version is a plain 8.0.2 and does not
    // name Redshift.
    SendBytes(fd, Concat({Msg('R', I32(0)), ParameterStatus("server_version", "8.0.2"),
                          ParameterStatus("client_encoding", "UTF8"), BackendKeyData(1, 2), ReadyForQuery()}));
    const std::string query = NextPacket(fd, true);
    // The query text ends with a zero byte on the wire. It is appended as a char because a string
    // built from a C literal stops at the first zero.
    EXPECT_EQ(query, std::string("QSELECT VERSION()") + '\0');
    // Redshift is named only inside this version text, so the client can refuse only after the
    // query has been answered.
    SendBytes(fd, Concat({RowDescription({{"version"}}),
                          DataRow({"PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 "
                                   "20041017 (Red Hat 3.4.2-6.fc3), Redshift 1.0.77467"}),
                          CommandComplete("SELECT 1"), ReadyForQuery()}));
    // These two reads depend on their order: the goodbye must be consumed first, or ClosedWithin
    // would find its bytes and report false.
    terminated = NextPacket(fd, true) == "X";
    closed = ClosedWithin(fd, 3000);
  });
  TPgSQLConnection c;
  Configure(c, peer.Port());
  EXPECT_EQ(MessageOf([&] { c.Connect(UnicodeString()); }), "Redshift servers are not supported");
  // The connection object still lives: the peer must have seen the goodbye all the same.
  peer.Join();
  // Join has ended the peer thread, so its writes to both flags are visible here; reading them
  // earlier would be a data race.
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(c.GetConnected());
}

TEST(PgConnectionPeer, LoginErrorReachesTheErrorEventAsACopy) {
  // The handler's fail flag decides what the caller of Connect sees: true lets the server error
  // through, false replaces it with EAbort.
  for (const bool keepFail : {true, false}) {
    TOnePeer peer([](int fd) {
      if (NextPacket(fd, false).empty()) return;
      // Field C carries the SQLSTATE, read below as ErrorCode, and R the server routine, read as
      // ProcedureName.
      SendBytes(fd, Concat({ErrorResponse({{'S', "FATAL"},
                                           {'V', "FATAL"},
                                           {'C', "28P01"},
                                           {'M', "password authentication failed for user \"alice\""},
                                           {'R', "auth_failed"}})}));
      // Keeps the socket open until the client hangs up, so the client ends the session and not
      // the peer. The result is not needed here.
      ClosedWithin(fd, 3000);
    });
    TPgSQLConnection c;
    Configure(c, peer.Port());
    std::string seenCode;
    std::string seenRoutine;
    c.SetOnError([&](const Exception& e, bool& fail, bool&, Integer) {
      // The cast succeeds only if the event receives the full EPgError; an object reduced to its
      // base class would leave both strings empty. The texts are copied out here, so nothing
      // refers to the exception after the handler returns.
      if (const auto* pg = dynamic_cast<const EPgError*>(&e)) {
        seenCode = U8(pg->ErrorCode());
        seenRoutine = U8(pg->ProcedureName());
      }
      fail = keepFail;
    });
    if (keepFail) {
      try {
        c.Connect(UnicodeString());
        // Records the failure without leaving the test, so the checks after the branch still run.
        ADD_FAILURE() << "connected";
      } catch (const EPgError& e) {
        EXPECT_EQ(U8(e.ErrorCode()), "28P01");
        EXPECT_EQ(U8(e.Message()), "password authentication failed for user \"alice\"");
      }
    } else {
      EXPECT_THROW(c.Connect(UnicodeString()), EAbort);
    }
    EXPECT_EQ(seenCode, "28P01");
    EXPECT_EQ(seenRoutine, "auth_failed");
    // Both outcomes must end alike: closed and without an engine, even when the error itself was
    // suppressed.
    EXPECT_FALSE(c.GetConnected());
    EXPECT_EQ(c.GetProtocol(), nullptr);
  }
}

}  // namespace
