// The PostgreSQL connection and transaction against the real server: the settings read at
// connect (also from a database with its own datestyle, bytea_output and
// standard_conforming_strings), client encodings other than the server's and one changed
// later, a schema name with quotes and backslashes, isolation levels, visibility before
// commit, commits the server turns into rollbacks, savepoints, spare connections and TLS.
#include "PgClasses.h"

#include "CLRClasses.h"
#include "KyProps.h"
#include "PgTestEnv.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace {

std::string U8(const UnicodeString& s) { return ToUtf8(s); }
UnicodeString W(const std::string& s) { return FromUtf8(s); }

// The process id keeps two runs against one server apart and the counter keeps calls within a run
// apart: in process 412 the first call gives harlix_conn_t_412_1 and the next ends in _412_2,
// whatever its stem. With lower-case stems the result can stand unquoted in SQL.
std::string UniqueName(const char* stem) {
  static int counter = 0;
  return std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

const char* MainDb() {
  const char* db = PgEnv("HARLIX_PG_DB");
  return db ? db : "harlix_utf8";
}

// Must name a database whose server encoding is LATIN1: the encoding cases expect the server to
// count as non-Unicode there and an empty charset to give LATIN1.
const char* Latin1Db() {
  const char* db = PgEnv("HARLIX_PG_DB_LATIN1");
  return db ? db : "harlix_latin1";
}

using TTweak = std::function<void(TPgSQLConnection&)>;

// A connection of the trust role to database (plain TCP unless tweak says otherwise).
std::unique_ptr<TPgSQLConnection> Open(const std::string& database, const TTweak& tweak = {}) {
  auto c = std::make_unique<TPgSQLConnection>();
  // PgEnv can return null, as the fallback in MainDb shows, and a std::string can't be built from
  // null. The host must therefore be set before Open runs, which is why the fixtures check for the
  // server first.
  c->SetServer(W(PgEnv("HARLIX_PG_HOST")));
  c->SetUsername(u"harlix_trust");
  c->SetProp(prPort, Variant(PgEnvPort("HARLIX_PG_PORT")));
  c->SetProp(prDatabase, Variant(W(database)));
  c->SetProp(prConnectionTimeout, Variant(30));
  c->SetProp(prApplicationName, Variant(u"harlix-connection-tests"));
  // Runs after the defaults and before Connect, so a tweak can replace any of them and its
  // properties already hold for the login. The default argument is an empty function, which tests
  // false.
  if (tweak) tweak(*c);
  c->Connect(UnicodeString());
  return c;
}

std::string Value(TPgSQLConnection& c, const std::string& sql) {
  const std::optional<UnicodeString> v = c.SelectInternalValue(W(sql));
  // A query without rows gives a text no test expects, so the comparison fails readably instead of
  // reading an empty optional.
  return v ? U8(*v) : "<no row>";
}

template <class F>
std::string MessageOf(F&& f) {
  // Catches only Exception and what derives from it; anything else passes on to the test
  // framework. The fallback text makes a missing exception show up as a mismatch.
  try {
    f();
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "<no exception>";
}

class PgConnectionServerTest : public ::testing::Test {
protected:
  void SetUp() override { HARLIX_REQUIRE_PG_SERVER(); }
};

TEST_F(PgConnectionServerTest, ReadsTheServerSettingsAtConnect) {
  auto c = Open(MainDb());
  ASSERT_TRUE(c->GetConnected());
  EXPECT_TRUE(c->CheckIsValid());
  EXPECT_FALSE(U8(c->GetServerVersion()).empty());
  EXPECT_GE(c->GetMajorServerVersion(), 10);
  EXPECT_TRUE(c->VersionIsEqualOrHigher(9, 5));
  // Asks for one major version above the server's own, such as 17.0 on a 16 server, so the check
  // holds whichever version is installed.
  EXPECT_FALSE(c->VersionIsEqualOrHigher(c->GetMajorServerVersion() + 1, 0));
  EXPECT_TRUE(c->GetIntegerDateTimes());
  EXPECT_TRUE(c->GetByteaOutputAsHex());
  EXPECT_EQ(c->GetDateStyle(), dsISO);
  EXPECT_EQ(c->GetDateOrder(), doYMD);
  EXPECT_TRUE(c->GetUnicodeServer());
  EXPECT_EQ(c->GetClientEncoding(), Encoding::UTF8());
  // The most bytes one character takes in the client encoding: 4 for UTF-8, against the 1 expected
  // after a change to LATIN1 in CharsetChangedWhileConnected.
  EXPECT_EQ(c->GetCharLength(), 4);
  EXPECT_EQ(U8(c->GetCachedSchema()), "public");
  EXPECT_EQ(Value(*c, "SHOW application_name"), "harlix-connection-tests");

  // Kept only to compare addresses after Disconnect; the connection still owns the object.
  TPgSQLProtocol* engine = c->GetProtocol();
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  EXPECT_FALSE(c->CheckIsValid());
  EXPECT_EQ(c->GetProtocol(), engine);  // kept for the next connect
  c->Connect(UnicodeString());
  EXPECT_EQ(Value(*c, "SELECT 1"), "1");
}

TEST_F(PgConnectionServerTest, ServerErrorsReachTheErrorEvent) {
  auto c = Open(MainDb());
  std::string seen;
  bool keepFail = true;
  c->SetOnError([&](const Exception& e, bool& fail, bool&, Integer) {
    // The handler gets the base class, so the SQLSTATE is reached by a cast; an error of another
    // type leaves seen unchanged.
    if (const auto* pg = dynamic_cast<const EPgError*>(&e)) seen = U8(pg->ErrorCode());
    // The flag goes back to the connection: true lets the EPgError reach the caller, false
    // replaces it with EAbort.
    fail = keepFail;
  });
  try {
    c->ExecuteInternalSQL(u"SELECT 1/0");
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    // 22012 is the SQLSTATE for division by zero.
    EXPECT_EQ(U8(e.ErrorCode()), "22012");
  }
  EXPECT_EQ(seen, "22012");
  keepFail = false;
  // Even an error the handler has silenced doesn't return normally: the caller gets EAbort and
  // can't go on as if the statement had worked. The next query shows that the session survives.
  EXPECT_THROW(c->ExecuteInternalSQL(u"SELECT 1/0"), EAbort);
  EXPECT_EQ(Value(*c, "SELECT 2"), "2");
}

TEST_F(PgConnectionServerTest, ALoginFailureTheErrorEventRepairsLeavesTheConnectionOpen) {
  // Built here and not through Open, because Connect is expected to throw: Open would destroy the
  // connection during unwinding, and its state afterwards is what this test checks.
  TPgSQLConnection c;
  c.SetServer(W(PgEnv("HARLIX_PG_HOST")));
  c.SetUsername(u"harlix_scram");
  c.SetPassword(u"wrong");
  c.SetProp(prPort, Variant(PgEnvPort("HARLIX_PG_PORT")));
  c.SetProp(prDatabase, Variant(W(MainDb())));
  int calls = 0;
  c.SetOnError([&](const Exception&, bool& fail, bool& reconnect, Integer attempt) {
    ++calls;
    // Only the first failure is repaired. A later one leaves reconnect alone, so a password that
    // is still refused can't make the handler ask for retries without end.
    if (attempt == 0) {
      c.SetPassword(u"pw_scram");
      reconnect = true;
    }
    fail = false;
  });
  // The repaired login still ends in EAbort since fail was cleared, yet the retry has opened the
  // session. An exception from Connect therefore doesn't prove that the connection is closed.
  EXPECT_THROW(c.Connect(UnicodeString()), EAbort);
  EXPECT_GE(calls, 1);
  ASSERT_TRUE(c.GetConnected());
  EXPECT_EQ(Value(c, "SELECT current_user"), "harlix_scram");
}

// Protocol 2.0 reaches the server as a 2.0 start-up, which PostgreSQL 14 and later refuse in
// 2.0 text form: the refusal comes back as the server's fatal error, not as a 3.0 login.
TEST_F(PgConnectionServerTest, ProtocolTwoStartsAProtocolTwoConversation) {
  TPgSQLConnection c;
  c.SetServer(W(PgEnv("HARLIX_PG_HOST")));
  c.SetUsername(u"harlix_trust");
  c.SetProp(prPort, Variant(PgEnvPort("HARLIX_PG_PORT")));
  c.SetProp(prDatabase, Variant(W(MainDb())));
  c.SetProp(prProtocolVersion, Variant(static_cast<Integer>(pv20)));
  const std::string msg = MessageOf([&] { c.Connect(UnicodeString()); });
  EXPECT_NE(msg.find("unsupported frontend protocol 2.0"), std::string::npos) << msg;
  EXPECT_FALSE(c.GetConnected());
}

TEST_F(PgConnectionServerTest, OverTlsWithTheConnectionsSettings) {
  auto c = Open(MainDb(), [](TPgSQLConnection& c) {
    c.SetProp(prSSLMode, Variant(static_cast<Integer>(smVerifyFull)));
    c.SetProp(prSSLCA, Variant(W(PgEnv("HARLIX_PG_CA"))));
  });
  // Asks the server about this very session, so a connection that had quietly stayed on plain TCP
  // would show f.
  EXPECT_EQ(Value(*c, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t");
}

// ---- Client encodings ----------------------------------------------------------------------------

struct EncodingCase {
  // Picks the database, and with it the expected UnicodeServer: that value follows the server's
  // encoding, so it is true in both rows for the main database and false in the three for the
  // Latin-1 one, whatever the charset.
  bool Latin1Db;
  const char16_t* Charset;
  // Decides nothing when Charset is given: UNICODE with false still yields UTF8, a name the server
  // treats as an alias.
  bool UseUnicode;
  const char* ClientEncoding;  // as the server shows it
  bool UnicodeServer;
};

class PgConnectionEncodingTest : public PgConnectionServerTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(PgConnectionEncodingTest, TextsTravelInTheClientEncoding) {
  const EncodingCase& p = GetParam();
  auto c = Open(p.Latin1Db ? Latin1Db() : MainDb(), [&](TPgSQLConnection& c) {
    c.SetProp(prCharset, Variant(p.Charset));
    c.SetProp(prUseUnicode, Variant(p.UseUnicode));
  });
  EXPECT_EQ(Value(*c, "SHOW client_encoding"), p.ClientEncoding);
  EXPECT_EQ(c->GetUnicodeServer(), p.UnicodeServer);
  // A character the server makes (from its code) and one the client sends.
  EXPECT_EQ(Value(*c, "SELECT chr(233) || 'x'"), "\u00e9x");
  // Catches UTF-8 bytes sent under a single-byte client encoding: each of the two letters would
  // arrive as two characters and the length would be 4.
  EXPECT_EQ(Value(*c, "SELECT length('\u00e9\u00fc')"), "2");
  // Compares with characters built on the server, which also catches a wrong mapping that keeps
  // the length right.
  EXPECT_EQ(Value(*c, "SELECT '\u00e9\u00fc' = chr(233) || chr(252)"), "t");
}

INSTANTIATE_TEST_SUITE_P(Databases, PgConnectionEncodingTest,
                         ::testing::Values(EncodingCase{false, u"LATIN1", false, "LATIN1", true},
                                           EncodingCase{false, u"WIN1252", true, "WIN1252", true},
                                           EncodingCase{true, u"UTF8", true, "UTF8", false},
                                           EncodingCase{true, u"UNICODE", false, "UTF8", false},
                                           // The server encoding wins over UTF-8 strings.
                                           EncodingCase{true, u"", true, "LATIN1", false}));

TEST_F(PgConnectionServerTest, WireBufferFollowsALaterSetClientEncoding) {
  auto c = Open(MainDb());
  ASSERT_EQ(c->GetClientEncoding(), Encoding::UTF8());
  // Goes to the server as plain SQL, past prCharset, so the connection has to notice the change
  // itself. If it kept converting as UTF-8, the next texts would be garbled.
  c->ExecuteInternalSQL(u"SET client_encoding TO 'LATIN1'");
  EXPECT_NE(c->GetClientEncoding(), Encoding::UTF8());
  EXPECT_EQ(Value(*c, "SELECT chr(233) || 'x'"), "\u00e9x");
  EXPECT_EQ(Value(*c, "SELECT length('\u00e9')"), "1");
  c->ExecuteInternalSQL(u"SET client_encoding TO 'UTF8'");
  EXPECT_EQ(c->GetClientEncoding(), Encoding::UTF8());
  // Code 8364 is the euro sign, which LATIN1 lacks, so this query works only once the session is
  // really back on UTF8.
  EXPECT_EQ(Value(*c, "SELECT chr(8364)"), "\u20ac");
}

TEST_F(PgConnectionServerTest, CharsetChangedWhileConnected) {
  auto c = Open(MainDb());
  c->SetProp(prCharset, Variant(u"LATIN1"));
  EXPECT_EQ(Value(*c, "SHOW client_encoding"), "LATIN1");
  EXPECT_EQ(Value(*c, "SELECT chr(233)"), "\u00e9");
  EXPECT_EQ(c->GetCharLength(), 1);
}

// ---- A database with settings of its own ----------------------------------------------------------

// Made once for the program: datestyle SQL, DMY; bytea_output escape; plain strings with
// backslash escapes (standard_conforming_strings off); a schema whose name holds a backslash,
// an apostrophe and a double quote.
class PgConnectionOwnSettingsTest : public PgConnectionServerTest {
protected:
  static void SetUpTestSuite() {
    // The framework calls this once, before the SetUp of any test, so the server check there
    // hasn't run yet and is needed here too.
    if (!PgServerAvailable()) return;
    // Set before the database exists, so the teardown can drop it by name even if a later step
    // here fails.
    Db = UniqueName("harlix_conn_db");
    auto admin = Open(MainDb());
    // PostgreSQL accepts an encoding other than the template's only when copying template0, so the
    // result doesn't depend on how template1 was set up.
    admin->ExecuteInternalSQL(W("CREATE DATABASE " + Db + " TEMPLATE template0 ENCODING 'UTF8'"));
    admin->ExecuteInternalSQL(W("ALTER DATABASE " + Db + " SET datestyle = 'SQL, DMY'"));
    admin->ExecuteInternalSQL(W("ALTER DATABASE " + Db + " SET bytea_output = 'escape'"));
    admin->ExecuteInternalSQL(W("ALTER DATABASE " + Db + " SET standard_conforming_strings = off"));
    // ALTER DATABASE ... SET reaches only sessions started afterwards, so the database is opened
    // after all three settings.
    auto own = Open(Db);
    own->ExecuteInternalSQL(u"CREATE SCHEMA " + PgSQLInfo()->Quote(Schema()));
  }
  static void TearDownTestSuite() {
    // Empty when there was no server at set-up: nothing was made, so nothing is dropped.
    if (Db.empty()) return;
    try {
      auto admin = Open(MainDb());
      // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
      // A failed clean-up is swallowed and doesn't fail the suite.
      admin->ExecuteInternalSQL(W("DROP DATABASE IF EXISTS " + Db + " WITH (FORCE)"));
    } catch (...) {
    }
    Db.clear();
  }
  // Seven characters once the C++ escapes are read: s, c, h, backslash, apostrophe, double quote,
  // x.
  static UnicodeString Schema() { return u"sch\\'\"x"; }

  static std::string Db;
};

std::string PgConnectionOwnSettingsTest::Db;

TEST_F(PgConnectionOwnSettingsTest, DateStyleAndByteaOutputOfTheDatabase) {
  auto c = Open(Db);
  EXPECT_EQ(c->GetDateStyle(), dsSQL);
  EXPECT_EQ(c->GetDateOrder(), doDMY);
  EXPECT_FALSE(c->GetByteaOutputAsHex());
  // Confirms the condition the other tests of this fixture rely on: in a plain literal a backslash
  // escapes the next character, so a name with only its apostrophe doubled would not be read back
  // unchanged.
  EXPECT_EQ(Value(*c, "SHOW standard_conforming_strings"), "off");
}

TEST_F(PgConnectionOwnSettingsTest, SchemaWithQuotesAndBackslashesRoundTrips) {
  // Given quoted: the list names exactly this schema and public.
  const UnicodeString list = PgSQLInfo()->Quote(Schema()) + u", public";
  auto c = Open(Db, [&](TPgSQLConnection& c) { c.SetProp(prSchema, Variant(list)); });
  EXPECT_EQ(U8(c->GetCurrentSchema()), U8(Schema()));
  ASSERT_EQ(c->GetSchemas().size(), 2u);
  EXPECT_EQ(U8(c->GetSchemas()[0]), U8(Schema()));
  EXPECT_TRUE(c->GetMultipleSchema());
  // The names as literals in the connection's own SQL, under backslash escapes.
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM pg_namespace WHERE nspname IN (" + U8(c->GetSchemaNamesForSQL(0)) + ")"),
            "2");
  // With argument 1 the names come as CASE branches that yield their position in the list: 0 for
  // the quoted schema, 1 for public.
  EXPECT_EQ(Value(*c, "SELECT CASE current_schema() " + U8(c->GetSchemaNamesForSQL(1)) + " END"), "0");
  EXPECT_EQ(Value(*c, "SELECT CASE 'public' " + U8(c->GetSchemaNamesForSQL(1)) + " END"), "1");

  // Changed while connected: at once, and the cached answer follows.
  EXPECT_EQ(U8(c->GetCachedSchema()), U8(c->GetSchema()));
  // An empty list drops the custom schema, and the session falls back to public.
  c->SetProp(prSchema, Variant(u""));
  EXPECT_EQ(U8(c->GetCurrentSchema()), "public");
  c->SetProp(prSchema, Variant(list));
  EXPECT_EQ(U8(c->GetCurrentSchema()), U8(Schema()));
}

TEST_F(PgConnectionOwnSettingsTest, ClientEncodingSetUnderBackslashEscapes) {
  auto c = Open(Db, [](TPgSQLConnection& c) { c.SetProp(prCharset, Variant(u"LATIN1")); });
  EXPECT_EQ(Value(*c, "SHOW client_encoding"), "LATIN1");
  EXPECT_EQ(Value(*c, "SELECT chr(233)"), "\u00e9");
}

// ---- Transactions ---------------------------------------------------------------------------------

class PgTransactionServerTest : public PgConnectionServerTest {
protected:
  void SetUp() override {
    PgConnectionServerTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the code below
    // would try to connect with no server there.
    if (IsSkipped() || HasFatalFailure()) return;
    Table = UniqueName("harlix_conn_t");
    A = Open(MainDb());
    // A second session that does no work inside A's transactions, so its counts show only what has
    // been committed.
    B = Open(MainDb());
    A->ExecuteInternalSQL(W("CREATE TABLE " + Table + " (id int PRIMARY KEY)"));
    // Borrowed from A, which owns it: T must not be used once A is gone.
    T = dynamic_cast<TPgSQLTransaction*>(A->GetInternalTransaction());
    ASSERT_NE(T, nullptr);
  }
  void TearDown() override {
    // Dropped through B because A may be disconnected or in a failed transaction; B is null after
    // a skip. A test must end A's transaction first, or its table lock makes the drop wait.
    if (B && B->GetConnected()) B->ExecuteInternalSQL(W("DROP TABLE IF EXISTS " + Table));
  }

  std::string Count(TPgSQLConnection& c) { return Value(c, "SELECT count(*) FROM " + Table); }
  void Insert(int id) { A->ExecuteInternalSQL(W("INSERT INTO " + Table + " VALUES (" + std::to_string(id) + ")")); }

  std::string Table;
  std::unique_ptr<TPgSQLConnection> A;
  std::unique_ptr<TPgSQLConnection> B;
  TPgSQLTransaction* T = nullptr;
};

TEST_F(PgTransactionServerTest, IsolationLevelsShowInTheSession) {
  const std::pair<TKyIsolationLevel, const char*> cases[] = {{ilReadCommitted, "read committed"},
                                                             {ilReadUnCommitted, "read uncommitted"},
                                                             {ilRepeatableRead, "repeatable read"},
                                                             {ilIsolated, "serializable"}};
  for (const auto& [level, shown] : cases) {
    // Set while no transaction is open, and it takes effect with the next StartTransaction.
    // PostgreSQL reports read uncommitted by that name, though it behaves like read committed.
    T->SetProp(prIsolationLevel, Variant(static_cast<Integer>(level)));
    T->StartTransaction();
    EXPECT_TRUE(A->GetInTransaction());
    EXPECT_TRUE(T->GetInTransaction());
    EXPECT_EQ(Value(*A, "SHOW transaction_isolation"), shown);
    T->Rollback();
    EXPECT_FALSE(A->GetInTransaction());
  }
}

TEST_F(PgTransactionServerTest, NothingIsSeenBeforeCommit) {
  T->StartTransaction();
  Insert(1);
  EXPECT_EQ(Count(*B), "0");
  T->Commit();
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_EQ(Count(*B), "1");

  T->StartTransaction();
  Insert(2);
  T->Rollback();
  EXPECT_EQ(Count(*B), "1");
}

TEST_F(PgTransactionServerTest, CommitAfterAFailedStatementFails) {
  T->StartTransaction();
  Insert(1);
  EXPECT_THROW(Insert(1), EPgError);  // duplicate key: the transaction is aborted
  try {
    // For an aborted transaction the server answers COMMIT with a plain ROLLBACK and no error. The
    // connection has to turn that into an exception, here with SQLSTATE 25P02, or lost work would
    // pass for saved.
    T->Commit();
    ADD_FAILURE() << "the commit was reported as a success";
  } catch (const EPgError& e) {
    EXPECT_EQ(U8(e.ErrorCode()), "25P02");
  }
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_FALSE(A->GetInTransaction());
  // The first insert of 1 had succeeded, but it is undone together with the failed one.
  EXPECT_EQ(Count(*B), "0");
  // The connection is usable and a new transaction starts.
  T->StartTransaction();
  Insert(3);
  T->Commit();
  EXPECT_EQ(Count(*B), "1");
}

TEST_F(PgTransactionServerTest, CommitRefusedByTheServerEndsTheTransaction) {
  A->ExecuteInternalSQL(W("ALTER TABLE " + Table + " ADD COLUMN ref int REFERENCES " + Table +
                          " (id) DEFERRABLE INITIALLY DEFERRED"));
  T->StartTransaction();
  // Row 1 refers to id 99, which doesn't exist. The constraint is deferred, so the INSERT itself
  // succeeds.
  A->ExecuteInternalSQL(W("INSERT INTO " + Table + " VALUES (1, 99)"));
  EXPECT_THROW(T->Commit(), EPgError);  // the deferred foreign key fails at COMMIT
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_FALSE(A->GetInTransaction());
  T->StartTransaction();
  EXPECT_EQ(Value(*A, "SELECT 1"), "1");
  T->Commit();
}

TEST_F(PgTransactionServerTest, SavepointsUndoPartOfTheWork) {
  T->StartTransaction();
  Insert(1);
  T->Savepoint(u"sp1");
  Insert(2);
  EXPECT_THROW(Insert(2), EPgError);
  // Does two things: it lifts the failed state left by the duplicate key, so Insert(3) is
  // accepted, and it removes row 2, added after the savepoint. Rows 1 and 3 remain.
  T->RollbackToSavepoint(u"sp1");
  Insert(3);
  T->Commit();
  EXPECT_EQ(Value(*B, "SELECT string_agg(id::text, ',' ORDER BY id) FROM " + Table), "1,3");
}

TEST_F(PgTransactionServerTest, ATransactionEndsWithItsSession) {
  T->StartTransaction();
  Insert(1);
  // The session closes with the insert uncommitted, so the server discards it and the transaction
  // object must stop reporting itself as active.
  A->Disconnect();
  EXPECT_FALSE(T->GetInTransaction());
  A->Connect(UnicodeString());
  EXPECT_FALSE(A->GetInTransaction());
  // Nothing of the old session may pass for committed.
  EXPECT_EQ(MessageOf([&] { T->Commit(); }), "Can't perform operation on inactive transaction");
  EXPECT_EQ(Count(*B), "0");
}

// ---- Spare connections ---------------------------------------------------------------------------

TEST_F(PgConnectionServerTest, SpareConnectionsAreKeptOneAtATime) {
  auto c = Open(MainDb());
  std::unique_ptr<TPgSQLConnection> s1 = c->QuerySwapConnection();
  std::unique_ptr<TPgSQLConnection> s2 = c->QuerySwapConnection();
  ASSERT_TRUE(s1->GetConnected());
  ASSERT_TRUE(s2->GetConnected());
  EXPECT_EQ(Value(*s1, "SELECT current_database()"), MainDb());
  // Different backend process ids prove that the spares are sessions of their own, apart from c
  // and from each other.
  EXPECT_NE(Value(*s1, "SELECT pg_backend_pid()"), Value(*c, "SELECT pg_backend_pid()"));
  EXPECT_NE(Value(*s1, "SELECT pg_backend_pid()"), Value(*s2, "SELECT pg_backend_pid()"));
  // Only the address is kept, to recognise the object later. Returning a spare moves it out of the
  // caller's pointer, which is left null.
  TPgSQLConnection* kept = s1.get();
  c->ReturnSwapConnection(s1);
  EXPECT_EQ(s1, nullptr);
  c->ReturnSwapConnection(s2);  // one is kept already: this one goes
  EXPECT_EQ(s2, nullptr);
  // Hands out the kept spare again instead of opening another session.
  std::unique_ptr<TPgSQLConnection> again = c->QuerySwapConnection();
  EXPECT_EQ(again.get(), kept);
  c->ReturnSwapConnection(again);
  EXPECT_TRUE(c->HasSwapConnection());
  // A spare doesn't outlive its connection's session: Disconnect lets go of it too.
  c->Disconnect();
  EXPECT_FALSE(c->HasSwapConnection());
}

}  // namespace
