// The PostgreSQL driver connection without a server: how each option text reaches the
// PostgreSQL connection's properties (host and port, BCD precision, SSL mode, protocol
// version, isolation level, "Custom String"), the option values read back, and the result
// of a refused login.
#include "pelquin.h"

#include "KyProps.h"
#include "PgError.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Sets driver options on a TPgConnection and checks where each value lands: in the driver's own
// getters, in the core connection's properties, in the text GetOption writes back, or in the
// message kept after a refusal. SetOption receives texts as a pointer packed into an integer, so
// the string behind Text must live until the call returns; a temporary in the same expression
// does. The option tests mostly run a table of cases, with a fresh connection for each case,
// because an applied option stays in place. Where connect is called, it aims at port 1 on the
// local machine and is expected to fail, so what is checked is the state left by the attempt.
NativeInt Text(const UnicodeString& s) { return reinterpret_cast<NativeInt>(s.c_str()); }

// The size is passed in bytes (sizeof), not in characters. The buffer starts zeroed, so a
// connection that writes no message yields an empty string rather than stray characters.
std::string LastError(TKySQLConnection& c) {
  std::array<WideChar, 512> buffer{};
  c.getErrorMessage(buffer.data(), sizeof buffer);
  return ToUtf8(UnicodeString(buffer.data()));
}

// Reads the property from the core connection instead of the driver's getter, so a passing check
// shows that the option travelled through the driver and was not just remembered by it.
Integer CoreInt(TPgConnection& c, Integer prop) {
  Variant v;
  c.GetCoreConnection()->GetProp(prop, v);
  return v.AsInteger();
}

UnicodeString CoreText(TPgConnection& c, Integer prop) {
  Variant v;
  c.GetCoreConnection()->GetProp(prop, v);
  return v.AsString();
}

// The core connection exists as soon as the constructor returns: the tests below rely on PgCore()
// and GetCoreConnection() working with no connect. The constructor argument is the value IdeVer()
// answers.
TEST(PgConnectionOptions, CreatesTheCoreConnectionWithTheDriversDefaults) {
  TPgConnection c(270);
  EXPECT_EQ(c.IdeVer(), 270u);
  EXPECT_EQ(c.SchemaName(), u"public");
  TPgSQLConnection& core = c.PgCore();
  EXPECT_TRUE(core.GetUseUnicode());
  EXPECT_FALSE(core.GetMultipleConnections());
  EXPECT_EQ(core.GetProtocolVersion(), pvAuto);
  // The cast asks whether a handler is attached; the handlers themselves are not called here.
  EXPECT_TRUE(static_cast<bool>(core.GetOnError()));
  EXPECT_TRUE(static_cast<bool>(core.GetOnNotice()));
  Variant v;
  core.GetProp(prIntervalAsString, v);
  EXPECT_TRUE(v.AsBoolean());
  core.GetProp(prUuidWithBraces, v);
  EXPECT_TRUE(v.AsBoolean());
}

// The generation must be set on the driver before CreateConnection, which hands it to the new
// connection. The factory result is checked with dynamic_cast, and the ASSERT ends the test before
// a null pointer could be used.
TEST(PgDriver, CreatesConnectionsWithItsGeneration) {
  TPgDriver driver;
  driver.SetIdeVer(160);
  auto c = driver.CreateConnection();
  ASSERT_NE(dynamic_cast<TPgConnection*>(c.get()), nullptr);
  EXPECT_EQ(c->IdeVer(), 160u);
  EXPECT_EQ(c->CreateZerithClient()->GetCaption(), u"PELQUIN");
}

// Port is the value expected after both options are set; 111 marks a text that supplied no usable
// port.
struct THostCase {
  const char16_t* Text;
  const char16_t* Host;
  Integer Port;
};

// The text is split when all that follows the first colon is a number. In "a:1:2" that rest is
// "1:2", which is not one, so the whole text stays the host name and the port set earlier
// survives. "dbhost:6543" replaces 111 with 6543.
TEST(PgConnectionOptions, HostNameTakesAPortAfterTheFirstColon) {
  const THostCase cases[] = {
      {u"dbhost:6543", u"dbhost", 6543},
      {u"dbhost:abc", u"dbhost:abc", 111},
      {u"dbhost", u"dbhost", 111},
      {u"dbhost:", u"dbhost:", 111},
      {u"a:1:2", u"a:1:2", 111},
      {u"127.0.0.1:5432", u"127.0.0.1", 5432},
  };
  for (const THostCase& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Text));
    TPgConnection c(0);
    // The server port goes in first so that a host text without a port can be seen to leave it
    // alone. In the reverse order option 23 would overwrite the port taken from the host.
    const UnicodeString port = u"111";
    ASSERT_EQ(c.SetOption(23, Text(port)), dbxrSuccess);
    ASSERT_EQ(c.SetOption(10, Text(t.Text)), dbxrSuccess);
    EXPECT_EQ(c.HostName(), t.Host);
    EXPECT_EQ(c.Port(), t.Port);
  }
}

// The refused text appears in the message, and the port keeps its initial 0: no leading digits
// such as 54 are taken over.
TEST(PgConnectionOptions, ANonNumericServerPortIsRefusedWithTheConversionMessage) {
  TPgConnection c(0);
  EXPECT_EQ(c.SetOption(23, Text(u"54x")), dbxrFailure);
  EXPECT_NE(LastError(c).find("54x"), std::string::npos) << LastError(c);
  EXPECT_EQ(c.Port(), 0);
}

// Precision and Scale are what the connection holds after the call, also after a refusal; ReadBack
// is the same pair as "precision,scale".
struct TBcdCase {
  const char16_t* Text;
  Word Result;
  Integer Precision;
  Integer Scale;
  const char16_t* ReadBack;
};

// The two numbers are capped separately, so "20,6" becomes 14 and 4, while "12,2" passes
// unchanged. A missing scale counts as 0 and blanks around either number are ignored. A text is
// taken whole or not at all: "10,x" has a good precision, yet both values stay 0.
TEST(PgConnectionOptions, BCDPrecisionIsCappedAtFourteenAndFour) {
  const TBcdCase cases[] = {
      {u"10", dbxrSuccess, 10, 0, u"10,0"},
      {u"20,6", dbxrSuccess, 14, 4, u"14,4"},
      {u"", dbxrSuccess, 0, 0, u"0,0"},
      {u" 8 , 2 ", dbxrSuccess, 8, 2, u"8,2"},
      {u"12,2", dbxrSuccess, 12, 2, u"12,2"},
      {u"ten", dbxrFailure, 0, 0, u"0,0"},
      {u"10,x", dbxrFailure, 0, 0, u"0,0"},
  };
  for (const TBcdCase& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Text));
    TPgConnection c(0);
    EXPECT_EQ(c.SetOption(208, Text(t.Text)), t.Result);
    EXPECT_EQ(c.BCDPrecision(), t.Precision);
    EXPECT_EQ(c.BCDScale(), t.Scale);
    std::array<WideChar, 16> buffer{};
    Word out = 0;
    // Reading back succeeds after a refused text too and shows the values still in force.
    ASSERT_EQ(c.GetOption(208, buffer.data(), sizeof buffer, out), dbxrSuccess);
    EXPECT_EQ(UnicodeString(buffer.data()), t.ReadBack);
    EXPECT_EQ(out, UnicodeString(t.ReadBack).size());  // characters, not bytes
  }
}

struct TSSLModeCase {
  const char16_t* Text;
  Word Result;
  TSSLMode Mode;
};

// Letter case and surrounding blanks do not matter, but spelling does: "verify_full" and
// "verifyfull" are refused, "Verify-Full" is taken. An empty text is a valid request for disable,
// not a request to keep the current mode.
TEST(PgConnectionOptions, SSLModeTakesTheSixModesAndRefusesAnyOtherText) {
  const TSSLModeCase cases[] = {
      {u"disable", dbxrSuccess, smDisable},
      {u"ALLOW", dbxrSuccess, smAllow},
      {u"prefer", dbxrSuccess, smPrefer},
      {u"Prefer", dbxrSuccess, smPrefer},
      {u"REQUIRE", dbxrSuccess, smRequire},
      {u"verify-ca", dbxrSuccess, smVerifyCA},
      {u"Verify-Full", dbxrSuccess, smVerifyFull},
      {u" require ", dbxrSuccess, smRequire},
      {u"", dbxrSuccess, smDisable},
      // Refused: the mode stays what it was (prefer, set first).
      {u"verify_full", dbxrFailure, smPrefer},
      {u"verifyfull", dbxrFailure, smPrefer},
      {u"requir", dbxrFailure, smPrefer},
      {u"on", dbxrFailure, smPrefer},
  };
  for (const TSSLModeCase& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Text));
    TPgConnection c(0);
    // Starting from prefer, which is not the default, separates the outcomes: a refusal must leave
    // prefer, and the empty text must move the mode to disable.
    ASSERT_EQ(c.SetOption(504, Text(u"prefer")), dbxrSuccess);
    EXPECT_EQ(c.SetOption(504, Text(t.Text)), t.Result);
    EXPECT_EQ(CoreInt(c, prSSLMode), t.Mode);
    // The message of a refusal has to quote the rejected text and name the accepted spelling, so
    // that a user can correct the setting from it.
    if (t.Result != dbxrSuccess) {
      EXPECT_NE(LastError(c).find("verify-full"), std::string::npos) << LastError(c);
      EXPECT_NE(LastError(c).find(ToUtf8(t.Text)), std::string::npos) << LastError(c);
    }
  }
}

// Switching UseSSL on sets a minimum: disable, allow and prefer rise to require, while verify-ca
// and verify-full are stronger and stay. Switching it off lowers nothing, so require with UseSSL
// off is still require.
TEST(PgConnectionOptions, UseSSLAsksForAtLeastRequire) {
  struct {
    const char16_t* Before;
    bool UseSSL;
    TSSLMode After;
  } const cases[] = {
      {u"disable", true, smRequire}, {u"prefer", true, smRequire},         {u"allow", true, smRequire},
      {u"require", true, smRequire}, {u"verify-full", true, smVerifyFull}, {u"verify-ca", true, smVerifyCA},
      {u"disable", false, smDisable}, {u"require", false, smRequire},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Before));
    TPgConnection c(0);
    // The mode is set before the flag, since the test is about what the flag does to a mode
    // already chosen.
    ASSERT_EQ(c.SetOption(504, Text(t.Before)), dbxrSuccess);
    ASSERT_EQ(c.SetOption(407, t.UseSSL ? 1 : 0), dbxrSuccess);
    EXPECT_EQ(CoreInt(c, prSSLMode), t.After);
    // Enabled follows the flag and not the mode: the last case ends with smRequire and Enabled
    // false.
    EXPECT_EQ(c.PgCore().GetSSLOptions().Enabled(), t.UseSSL);
  }
}

// Names are matched without regard to case and read back in one fixed spelling, so "PV30" comes
// back as "pv30". An empty text selects pvAuto. A bare version such as "3.0" is refused, although
// it resembles pv30.
TEST(PgConnectionOptions, ProtocolVersionNamesAndAClearRefusal) {
  struct {
    const char16_t* Text;
    Word Result;
    TProtocolVersion Version;
    const char16_t* ReadBack;
  } const cases[] = {
      {u"pv30", dbxrSuccess, pv30, u"pv30"},   {u"PV30", dbxrSuccess, pv30, u"pv30"},
      {u"pvAuto", dbxrSuccess, pvAuto, u"pvAuto"}, {u"pvauto", dbxrSuccess, pvAuto, u"pvAuto"},
      {u"pv20", dbxrSuccess, pv20, u"pv20"},   {u"", dbxrSuccess, pvAuto, u"pvAuto"},
      {u"3.0", dbxrFailure, pv30, u"pv30"},    {u"pv31", dbxrFailure, pv30, u"pv30"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Text));
    TPgConnection c(0);
    // pv30 differs from the default pvAuto, so a refusal that reset the version instead of keeping
    // it would show.
    ASSERT_EQ(c.SetOption(513, Text(u"pv30")), dbxrSuccess);
    EXPECT_EQ(c.SetOption(513, Text(t.Text)), t.Result);
    EXPECT_EQ(c.PgCore().GetProtocolVersion(), t.Version);
    std::array<WideChar, 16> buffer{};
    Word out = 0;
    ASSERT_EQ(c.GetOption(513, buffer.data(), sizeof buffer, out), dbxrSuccess);
    EXPECT_EQ(UnicodeString(buffer.data()), t.ReadBack);
    // The length is counted in characters here, as for option 208; option 28 below reports bytes.
    EXPECT_EQ(out, UnicodeString(t.ReadBack).size());
    if (t.Result != dbxrSuccess) {
      EXPECT_NE(LastError(c).find("pvAuto"), std::string::npos) << LastError(c);
    }
  }
}

// Option 6 takes the level as a plain number, not as a text pointer. Named levels can be refused
// as well as numbers out of range: xilCUSTOM and xilSNAPSHOT get the same answer as 7 and -1. A
// refusal has its own result code, not the general dbxrFailure, and leaves the level at repeatable
// read.
TEST(PgConnectionOptions, TransIsolationOutsideTheServersLevelsAnswersNotSupported) {
  struct {
    Integer Level;
    Word Result;
    TKyIsolationLevel Core;
  } const cases[] = {
      {xilREADCOMMITTED, dbxrSuccess, ilReadCommitted},
      {xilREPEATABLEREAD, dbxrSuccess, ilRepeatableRead},
      {xilDIRTYREAD, dbxrSuccess, ilReadUnCommitted},
      {xilCUSTOM, dbxrIsolationNotSupported, ilRepeatableRead},
      {xilSNAPSHOT, dbxrIsolationNotSupported, ilRepeatableRead},
      {7, dbxrIsolationNotSupported, ilRepeatableRead},
      {-1, dbxrIsolationNotSupported, ilRepeatableRead},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Level);
    TPgConnection c(0);
    ASSERT_EQ(c.SetOption(6, xilREPEATABLEREAD), dbxrSuccess);
    EXPECT_EQ(c.SetOption(6, t.Level), t.Result);
    // The level is kept on the core connection's internal transaction, so it can be checked with
    // no transaction started.
    EXPECT_EQ(c.GetCoreConnection()->GetInternalTransaction()->GetIsolationLevel(), t.Core);
    if (t.Result != dbxrSuccess) {
      EXPECT_NE(LastError(c).find("Isolation level " + std::to_string(t.Level)), std::string::npos)
          << LastError(c);
    }
  }
}

// UseSSL, Mode and Cert describe the connection after the call, for refused texts as well. Message
// is null where the text is accepted.
struct TCustomCase {
  const char16_t* Text;
  Word Result;
  bool UseSSL;
  TSSLMode Mode;
  const char16_t* Cert;
  const char* Message;  // part of the kept message of a refusal
};

// Pairs are split at semicolons and applied from left to right until one fails.
// "UseSSL=;SSLMode=require" stops at the first pair, so the mode stays disable. An unquoted
// semicolon ends a value: "SSLCert=/tmp/c;x.pem" stores "/tmp/c" and then fails on "x.pem", which
// has no value. Quotes allow blanks inside a value, though blanks at its ends are still trimmed.
// An unquoted value with an inner blank or a second equals sign is refused.
TEST(PgConnectionOptions, CustomStringPairsAndTheirRefusals) {
  const TCustomCase cases[] = {
      {u"UseSSL=true; SSLMode=require", dbxrSuccess, true, smRequire, u"", nullptr},
      {u"usessl=True", dbxrSuccess, true, smRequire, u"", nullptr},
      {u"UseSSL=1;SSLMode=verify-full;", dbxrSuccess, true, smVerifyFull, u"", nullptr},
      {u"SSLCert=\"/tmp/my cert.pem\"", dbxrSuccess, false, smDisable, u"/tmp/my cert.pem", nullptr},
      {u"SSLCert=\" /tmp/c.pem \";SSLMode=prefer", dbxrSuccess, false, smPrefer, u"/tmp/c.pem", nullptr},
      {u"SSLCert=/tmp/c;x.pem", dbxrBadCustomString, false, smDisable, u"/tmp/c", "missing for \"x.pem\""},
      {u"  SSLCert = C:\\certs\\a.pem  ", dbxrSuccess, false, smDisable, u"C:\\certs\\a.pem", nullptr},
      // Pairs before a failure stay applied.
      {u"UseSSL=true;Foo=1", dbxrBadCustomString, true, smRequire, u"", "unknown - Foo"},
      {u"SSLCert=/tmp/my cert.pem", dbxrBadCustomString, false, smDisable, u"", "non-quoted"},
      {u"SSLCert=a=b", dbxrBadCustomString, false, smDisable, u"", "non-quoted"},
      {u"=1", dbxrBadCustomString, false, smDisable, u"", "name missing"},
      {u"UseSSL=", dbxrBadCustomString, false, smDisable, u"", "value missing"},
      {u"UseSSL=;SSLMode=require", dbxrBadCustomString, false, smDisable, u"", "value missing"},
      {u"UseSSL", dbxrBadCustomString, false, smDisable, u"", "value missing"},
      {u"UseSSL=maybe", dbxrBadCustomString, false, smDisable, u"", "maybe"},
      {u"SSLMode=verify_full", dbxrBadCustomString, false, smDisable, u"", "verify-full"},
      {u"SSLCert=\"/tmp/a.pem", dbxrBadCustomString, false, smDisable, u"", "Unterminated"},
      {u"", dbxrSuccess, false, smDisable, u"", nullptr},
  };
  for (const TCustomCase& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Text));
    TPgConnection c(0);
    EXPECT_EQ(c.SetOption(31, Text(t.Text)), t.Result);
    EXPECT_EQ(c.PgCore().GetSSLOptions().Enabled(), t.UseSSL);
    EXPECT_EQ(CoreInt(c, prSSLMode), t.Mode);
    EXPECT_EQ(c.PgCore().GetSSLOptions().Cert(), t.Cert);
    if (t.Message) {
      EXPECT_NE(LastError(c).find(t.Message), std::string::npos) << LastError(c);
    }
  }
}

// These options start off, and their value is written as a single byte, unlike options 209 and
// 515, which answer with a text.
TEST(PgConnectionOptions, FlagsAreReadBackAsOneByte) {
  for (const Integer id : {501, 502, 503, 509, 510, 511, 512, 516}) {
    SCOPED_TRACE(id);
    TPgConnection c(0);
    // The 0xEE fill gives two checks: the first byte must change to 0, which proves a write, and
    // the second must survive, which proves that no more than one byte was written.
    std::array<unsigned char, 2> buffer{0xEE, 0xEE};
    Word out = 0;
    ASSERT_EQ(c.GetOption(id, buffer.data(), 1, out), dbxrSuccess);
    EXPECT_EQ(buffer[0], 0);
    ASSERT_EQ(c.SetOption(id, 1), dbxrSuccess);
    ASSERT_EQ(c.GetOption(id, buffer.data(), 1, out), dbxrSuccess);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0xEE);
    // A size of 0 cannot hold the flag, so the call answers with an error code instead of writing.
    EXPECT_EQ(c.GetOption(id, buffer.data(), 0, out), dbxrBufferTooSmall);
  }
}

// With no session open, setting the schema just records the name. The empty text is replaced when
// it is set, so SchemaName() answers "public" and not an empty string.
TEST(PgConnectionOptions, SchemaEmptyMeansPublicAndTheNameIsReadBack) {
  TPgConnection c(0);
  ASSERT_EQ(c.SetOption(28, Text(u"sales")), dbxrSuccess);
  EXPECT_EQ(c.SchemaName(), u"sales");
  std::array<WideChar, 16> buffer{};
  Word out = 0;
  ASSERT_EQ(c.GetOption(28, buffer.data(), sizeof buffer, out), dbxrSuccess);
  EXPECT_EQ(UnicodeString(buffer.data()), u"sales");
  // Bytes, not characters: "sales" has five characters of two bytes each.
  EXPECT_EQ(out, 10);
  ASSERT_EQ(c.SetOption(28, Text(u"")), dbxrSuccess);
  EXPECT_EQ(c.SchemaName(), u"public");
}

// UseUnicode starts as true, so setting 0 is a real change, and the last check shows that it
// reached the core connection as well as the text read back.
TEST(PgConnectionOptions, UseUnicodeAndUuidWithBracesReadBackAsTexts) {
  TPgConnection c(0);
  ASSERT_EQ(c.SetOption(209, 0), dbxrSuccess);
  ASSERT_EQ(c.SetOption(515, 0), dbxrSuccess);
  for (const Integer id : {209, 515}) {
    std::array<WideChar, 8> buffer{};
    Word out = 0;
    ASSERT_EQ(c.GetOption(id, buffer.data(), sizeof buffer, out), dbxrSuccess);
    EXPECT_EQ(UnicodeString(buffer.data()), u"False");
  }
  EXPECT_FALSE(c.PgCore().GetUseUnicode());
}

TEST(PgConnectionOptions, OtherOptionsReachTheCoreConnection) {
  TPgConnection c(0);
  ASSERT_EQ(c.SetOption(15, Text(u"LATIN1")), dbxrSuccess);
  EXPECT_EQ(CoreText(c, prCharset), u"LATIN1");
  ASSERT_EQ(c.SetOption(32, 7), dbxrSuccess);
  EXPECT_EQ(CoreInt(c, prConnectionTimeout), 7);
  ASSERT_EQ(c.SetOption(110, Text(u"ipboth")), dbxrSuccess);
  EXPECT_EQ(CoreInt(c, prIPVersion), ivIPBoth);
  // An unknown IP version is accepted and falls back to IPv4, unlike an unknown SSL mode, which is
  // refused. The value before it was ivIPBoth, so the fallback is an actual change.
  ASSERT_EQ(c.SetOption(110, Text(u"what")), dbxrSuccess);
  EXPECT_EQ(CoreInt(c, prIPVersion), ivIPv4);
  ASSERT_EQ(c.SetOption(505, Text(u"/ca.pem")), dbxrSuccess);
  EXPECT_EQ(c.PgCore().GetSSLOptions().CA(), u"/ca.pem");
  // One option has two readers: the driver's own EnableBCD and the type settings of the core
  // connection. Both must follow it.
  ASSERT_EQ(c.SetOption(102, 0), dbxrSuccess);
  EXPECT_FALSE(c.EnableBCD());
  EXPECT_FALSE(c.PgCore().GetTypeSettings().FEnableFMTBCD);
  ASSERT_EQ(c.SetOption(516, 1), dbxrSuccess);
  EXPECT_TRUE(c.PgCore().GetMultipleConnections());
}

// The SQLSTATE picks the result code: 28000 and 28P01 mean a refused login, while a missing table
// (42P01) and a lost connection (08006) are general failures. The message is kept in each case, so
// a caller can show it whatever the code.
TEST(PgConnectionErrors, RefusedLoginsAnswerInvalidLoginWithTheMessageKept) {
  struct {
    const char16_t* State;
    Word Result;
  } const cases[] = {{u"28000", dbxrInvalidLogin}, {u"28P01", dbxrInvalidLogin}, {u"42P01", dbxrFailure},
                     {u"08006", dbxrFailure}};
  for (const auto& t : cases) {
    SCOPED_TRACE(ToUtf8(t.State));
    TPgConnection c(0);
    const EPgError e(sFatal, t.State, u"refused here", u"", u"", u"", u"", u"", 0, 0);
    EXPECT_EQ(c.GetError(e), t.Result);
    EXPECT_EQ(c.ErrorMessage(), u"refused here");
  }
}

// Attempts count from 0, so 0, 1 and 2 may reconnect and 3 may not. The severity decides as well:
// an sError on the first attempt asks for no reconnect, because the session is still alive.
TEST(PgConnectionErrors, ReconnectOnlyAfterAFatalErrorOutsideConnectWithinThreeAttempts) {
  TPgConnection c(0);
  const EPgError fatal(sFatal, u"57P01", u"terminating", u"", u"", u"", u"", u"", 0, 0);
  const EPgError error(sError, u"42P01", u"no table", u"", u"", u"", u"", u"", 0, 0);
  const Exception other(UnicodeString(u"other"));
  struct {
    const Exception* E;
    Integer Attempt;
    bool Expected;
  } const cases[] = {{&fatal, 0, true}, {&fatal, 2, true}, {&fatal, 3, false}, {&error, 0, false}};
  for (const auto& t : cases) {
    bool fail = true;
    // Seeded with the opposite of the expected value, so the check passes only if DoError really
    // writes the flag.
    bool reconnect = !t.Expected;
    c.DoError(*t.E, fail, reconnect, t.Attempt);
    EXPECT_EQ(reconnect, t.Expected) << t.Attempt;
    EXPECT_TRUE(fail);
  }
  // Not an EPgError, or reconnect off: the flags stay as the caller set them.
  bool fail = true, reconnect = true;
  // A plain Exception at attempt 0 must leave the true that was passed in; the flag is not reset
  // to false for unknown errors.
  c.DoError(other, fail, reconnect, 0);
  EXPECT_TRUE(reconnect);
  ASSERT_EQ(c.SetOption(106, 0), dbxrSuccess);
  reconnect = false;
  // The same fatal error at attempt 0 gave true in the table above; with option 106 off the false
  // passed in remains.
  c.DoError(fatal, fail, reconnect, 0);
  EXPECT_FALSE(reconnect);
}

TEST(PgConnectionConnect, TheServerTextSplitsIntoHostAndDatabase) {
  struct {
    const char16_t* HostName;  // option 10, or nullptr
    const char16_t* Server;
    const char16_t* Host;
    const char16_t* Database;
  } const cases[] = {
      {nullptr, u"127.0.0.1/sales", u"127.0.0.1", u"sales"},
      {nullptr, u"127.0.0.1", u"127.0.0.1", u""},
      {nullptr, u"127.0.0.1/a/b", u"127.0.0.1", u"a/b"},
      {u"127.0.0.1:1", u"srv/sales", u"127.0.0.1", u"srv/sales"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(ToUtf8(t.Server));
    TPgConnection c(0);
    // Port 1 refuses at once: the settings are made before the attempt.
    ASSERT_EQ(c.SetOption(23, Text(u"1")), dbxrSuccess);
    if (t.HostName) {
      ASSERT_EQ(c.SetOption(10, Text(t.HostName)), dbxrSuccess);
    }
    // Set before connect so that the checks after the attempt can find 12 and 2 in the core
    // connection's type settings.
    ASSERT_EQ(c.SetOption(208, Text(u"12,2")), dbxrSuccess);
    EXPECT_EQ(c.connect(t.Server, u"someone", u"pw"), dbxrFailure);
    EXPECT_EQ(c.GetCoreConnection()->GetServer(), t.Host);
    EXPECT_EQ(CoreText(c, prDatabase), t.Database);
    EXPECT_EQ(CoreInt(c, prPort), 1);
    EXPECT_EQ(c.PgCore().GetTypeSettings().FBCDPrecision, 12u);
    EXPECT_EQ(c.PgCore().GetTypeSettings().FBCDScale, 2u);
    EXPECT_FALSE(LastError(c).empty());
    // Disconnecting succeeds although no session was opened, and it clears the host and user
    // names. Checks on the settings of the attempt therefore have to come before it.
    EXPECT_EQ(c.disconnect(), dbxrSuccess);
    EXPECT_TRUE(c.HostName().empty());
    EXPECT_TRUE(c.UserName().empty());
  }
}

}  // namespace
