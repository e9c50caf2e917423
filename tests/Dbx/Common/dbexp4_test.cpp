// The flat API's helpers and its connection functions over the PostgreSQL driver connection,
// called in-process: the framework generation read from "DriverPackageLoader", property
// lookup, AutoCommit taking effect, the transaction-id counter under threads, and option
// failures answered with their message before any connect.
#include "dbexp4.h"

#include "UnitsEnvironment.h"
#include "pelquin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The generation is expected to come from the three characters that end at "0.bpl". Names without
// that text, such as "DBXCommonDriver.bpl", give 110, while names that have it but no three-digit
// number there, such as "x0.bpl" or "AB0", give 0.
TEST(Dbx4Helpers, GenerationComesFromThePackageLoaderName) {
  struct {
    const char16_t* Value;
    Cardinal Generation;
  } const cases[] = {
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver160.bpl", 160},
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver270.bpl", 270},
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver290.bpl", 290},
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver.bpl", 110},
      {u"", 110},
      {u"0.bpl", 0},
      {u"x0.bpl", 0},
      {u"DBXCommonDriverAB0.bpl", 0},
      {u"DBXCommonDriver290.BPL", 110},  // case-sensitive
  };
  for (const auto& t : cases) EXPECT_EQ(GenerationOfPackageLoader(t.Value), t.Generation) << ToUtf8(t.Value);
}

// A question mark counts as a parameter where an operand is due and as an operator after a
// complete operand. In "f(?) ? 'k'" the first follows a parenthesis and becomes a marker, the
// second follows f(...) and stays. Nested comments, dollar quotes and backslash-escaped quotes
// must be skipped whole, or later markers get wrong numbers.
TEST(Dbx4Helpers, QuestionMarksBecomeNumberedMarkersOutsideTextsAndOperators) {
  struct {
    const char16_t* Sql;
    const char16_t* Fixed;
    Integer Count;
  } const cases[] = {
      {u"SELECT ?", u"SELECT :1", 1},
      {u"SELECT '?', ?", u"SELECT '?', :1", 1},
      {u"SELECT ? -- ?\n, ?", u"SELECT :1 -- ?\n, :2", 2},
      {u"SELECT /* ? /* ? */ ? */ ?", u"SELECT /* ? /* ? */ ? */ :1", 1},
      {u"SELECT $$?$$, $q$ ? $q$, ?", u"SELECT $$?$$, $q$ ? $q$, :1", 1},
      {u"SELECT E'\\'?', ?", u"SELECT E'\\'?', :1", 1},
      {u"SELECT \"a?\" FROM t WHERE x = ?", u"SELECT \"a?\" FROM t WHERE x = :1", 1},
      {u"SELECT * FROM t WHERE data ? 'k' AND data ?| array['a'] AND data ?& ?", 
       u"SELECT * FROM t WHERE data ? 'k' AND data ?| array['a'] AND data ?& :1", 1},
      {u"INSERT INTO t VALUES (?, ?, ?)", u"INSERT INTO t VALUES (:1, :2, :3)", 3},
      {u"SELECT (?)::int, f(?) ? 'k'", u"SELECT (:1)::int, f(:2) ? 'k'", 2},
      {u"SELECT $1", u"SELECT $1", 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 shows that the count is written even when there is nothing to replace, as in
    // the "$1" case.
    Integer count = -1;
    EXPECT_EQ(FixParams(c.Sql, count), UnicodeString(c.Fixed)) << ToUtf8(c.Sql);
    EXPECT_EQ(count, c.Count) << ToUtf8(c.Sql);
  }
}

TEST(Dbx4Helpers, ParamValueIsTheFirstMatchIgnoringCase) {
  // The null name at index 3 must be stepped over: the search for "missing" runs past it to the
  // end.
  const WideChar* names[] = {u"a", u"GetDriverFunc", u"getdriverfunc", nullptr};
  const WideChar* values[] = {u"1", u"first", u"second", u"x"};
  EXPECT_EQ(GetParamValue(u"GETDRIVERFUNC", 4, names, values), u"first");
  EXPECT_EQ(GetParamValue(u"missing", 4, names, values), u"");
  // With a count of 0 the arrays must not be read, although "a" is their first name.
  EXPECT_EQ(GetParamValue(u"a", 0, names, values), u"");
}

TEST(Dbx4Helpers, TransactionIdsAreUniqueUnderThreads) {
  std::vector<Cardinal> ids(8 * 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread fills its own slice of 1000 slots, so the vector needs no lock and
      // GetTransactionID is the one thing shared.
      for (int i = 0; i < 1000; ++i) ids[static_cast<size_t>(t * 1000 + i)] = GetTransactionID();
    });
  for (auto& th : threads) th.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // Distinct ids that also span exactly 7999 for 8000 calls leave no gaps, so no number was
  // skipped either.
  EXPECT_EQ(ids.back() - ids.front(), ids.size() - 1);
}

// Holds a driver connection the way a caller of the flat API does: released from its unique_ptr,
// used as a raw pointer and given back through DBXBase_Close.
struct TFlatConnection {
  TFlatConnection() {
    std::unique_ptr<TKySQLConnection> c = TPgDriver().CreateConnection();
    Connection = static_cast<TPgConnection*>(c.release());
  }
  ~TFlatConnection() { DBXBase_Close(Connection); }
  Integer Connect(std::vector<std::pair<UnicodeString, UnicodeString>> props) {
    std::vector<const WideChar*> names, values;
    // The pairs are bound by reference because the pointers from c_str() must stay valid until the
    // connect call; a copy per iteration would leave them dangling.
    for (const auto& [n, v] : props) {
      names.push_back(n.c_str());
      values.push_back(v.c_str());
    }
    return DBXConnection_Connect(Connection, static_cast<Integer>(names.size()), names.data(), values.data());
  }
  TPgConnection* Connection;
};

TEST(Dbx4Connect, AutoCommitTakesEffect) {
  // The second, differently cased "autocommit" must lose to the first entry. The False case proves
  // it, since True would win otherwise.
  for (const auto& [text, expected] : {std::pair{u"False", false}, std::pair{u"True", true}}) {
    TFlatConnection c;
    // Port 1 refuses at once: the options are set before the attempt.
    EXPECT_EQ(c.Connect({{u"AutoCommit", text}, {u"autocommit", u"True"}, {u"Server Port", u"1"},
                         {u"Database", u"127.0.0.1/db"}}),
              65535);
    EXPECT_EQ(c.Connection->AutoCommit(), expected);
    Variant core;
    // The option has to reach the core connection as well as the driver connection, so both are
    // asked.
    c.Connection->GetCoreConnection()->GetProp(prAutoCommit, core);
    EXPECT_EQ(core.AsBoolean(), expected);
  }
}

// "1z" is no number, so the options stop there. They are applied in the order given, which is why
// the schema name before it is already set.
TEST(Dbx4Connect, AConversionFailureStopsBeforeConnectWithItsMessage) {
  TFlatConnection c;
  EXPECT_EQ(c.Connect({{u"SchemaName", u"sales"}, {u"Server Port", u"1z"}, {u"SSLMode", u"require"},
                       {u"Database", u"127.0.0.1/db"}}),
            65535);
  EXPECT_EQ(c.Connection->SchemaName(), u"sales");  // set before the failure
  EXPECT_EQ(c.Connection->GetCoreConnection()->GetServer(), u"");  // connect never ran
  EXPECT_NE(ToUtf8(c.Connection->ErrorMessage()).find("1z"), std::string::npos)
      << ToUtf8(c.Connection->ErrorMessage());
}

TEST(Dbx4Connect, TheCallbackEventIsStoredAndCleared) {
  TFlatConnection c;
  int info = 0;
  // The plus sign turns the captureless lambda into a plain function pointer, which the flat API
  // takes and which can be compared as an address below.
  auto callback = +[](void*, Integer, const WideChar*) -> Integer { return 0; };
  EXPECT_EQ(DBXConnection_SetCallbackEvent(c.Connection, &info, callback), 0);
  EXPECT_EQ(c.Connection->SQLMonitorEvent(), reinterpret_cast<void*>(callback));
  EXPECT_EQ(c.Connection->SQLMonitor(), &info);
  // A null callback clears the earlier one, and with it tracing is off.
  EXPECT_EQ(DBXConnection_SetCallbackEvent(c.Connection, nullptr, nullptr), 0);
  EXPECT_FALSE(c.Connection->Tracing());
}

}  // namespace
