// The metadata object of the PostgreSQL driver connection against the test server: each
// framework call with its arguments and schema option, and the rows of its answer.
#include "pelquin.h"

#include "../../Vesk/PostgreSql/PgCatalogFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using pgcatalog::U8;
using pgcatalog::W;

// The result points into s, so s has to stay alive until the call using it returns. Callers
// therefore keep the string in a named local instead of passing a temporary.
NativeInt Text(const UnicodeString& s) { return reinterpret_cast<NativeInt>(s.c_str()); }
// An unset variable comes back as an empty string, which lets SetUp test for a missing value with
// empty().
UnicodeString Env(const char* name) { return FromUtf8(PgEnv(name) ? PgEnv(name) : ""); }

// The size is passed in bytes, not characters. The zeroed buffer makes the result an empty string
// if nothing is written.
std::string LastError(TKySQLMetaData& md) {
  std::array<WideChar, 1024> buffer{};
  md.getErrorMessage(buffer.data(), sizeof buffer);
  return ToUtf8(UnicodeString(buffer.data()));
}

// The catalog fixture and, for the driver's metadata: my_table and myxtable, a function with
// two IN and one OUT parameter, a quoted mixed-case schema and its lower-case twin.
class PelquinMetaData : public pgcatalog::CatalogFixture {
protected:
  // Differs from Lower() only in case: for process 4711 the names are HxMeta_4711 and hxmeta_4711.
  // PostgreSQL folds the first to the second unless it is quoted, so the table found shows whether
  // the quotes were honoured.
  static std::string Mixed() { return "HxMeta_" + std::to_string(::getpid()); }
  static std::string Lower() { return "hxmeta_" + std::to_string(::getpid()); }
  // A table name of this process alone, in both schemas (other processes run the same
  // fixture at the same time).
  static std::string Every() { return "every_" + std::to_string(::getpid()); }

  // The base set-up has to run first, since the tables and the function below go into the schemas
  // S1() and S2(), which are not created here. Without a server nothing is created, and the check
  // at the top of SetUp deals with each test.
  static void SetUpTestSuite() {
    CatalogFixture::SetUpTestSuite();
    if (!PgServerAvailable()) return;
    std::unique_ptr<TPgSQLConnection> c = pgcatalog::Connect();
    const std::string s1 = S1();
    // Clears schemas left by an interrupted run that had the same process number; the plain CREATE
    // SCHEMA statements below would fail on them.
    c->ExecuteInternalSQL(W("DROP SCHEMA IF EXISTS \"" + Mixed() + "\" CASCADE; DROP SCHEMA IF EXISTS " + Lower() +
                            " CASCADE"));
    // myxtable differs from my_table only where the underscore stands, so it shows up whenever a
    // name is taken as a LIKE pattern. The Every() table exists in both schemas, to tell a search
    // of all schemas from a search of one.
    c->ExecuteInternalSQL(W(
        "CREATE TABLE " + s1 + ".my_table (id int PRIMARY KEY, name varchar(40) NOT NULL, price numeric(10,2));"
        "CREATE TABLE " + s1 + ".myxtable (id int);"
        "CREATE TABLE " + s1 + "." + Every() + " (id int); CREATE TABLE " + S2() + "." + Every() + " (id int);"
        "CREATE FUNCTION " + s1 + ".io2(a int, b text, OUT s int) AS 'SELECT a + length(b)' LANGUAGE sql;"
        "CREATE SCHEMA \"" + Mixed() + "\"; CREATE TABLE \"" + Mixed() + "\".in_mixed (id int);"
        "CREATE SCHEMA " + Lower() + "; CREATE TABLE " + Lower() + ".in_lower (id int)"));
  }

  // Drops just the two schemas made by this class. The objects added to S1() and S2() are not
  // dropped here, and the base tear-down runs last.
  static void TearDownTestSuite() {
    if (PgServerAvailable()) {
      std::unique_ptr<TPgSQLConnection> c = pgcatalog::Connect();
      c->ExecuteInternalSQL(W("DROP SCHEMA IF EXISTS \"" + Mixed() + "\" CASCADE; DROP SCHEMA IF EXISTS " + Lower() +
                              " CASCADE"));
    }
    CatalogFixture::TearDownTestSuite();
  }

  // Opens a new connection for each test. Host and schema are set as options before connect, and
  // each text stays in a local while its address is in use.
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    connection = std::make_unique<TPgConnection>(0);
    const UnicodeString host = Env("HARLIX_PG_HOST") + u":" + Env("HARLIX_PG_PORT");
    ASSERT_EQ(connection->SetOption(10, Text(host)), dbxrSuccess);
    const UnicodeString schema = W(S1());
    ASSERT_EQ(connection->SetOption(28, Text(schema)), dbxrSuccess);
    // An unset and an empty variable are treated alike: both select harlix_utf8.
    const UnicodeString database = Env("HARLIX_PG_DB").empty() ? UnicodeString(u"harlix_utf8") : Env("HARLIX_PG_DB");
    ASSERT_EQ(connection->connect(database.c_str(), u"harlix_trust", u""), dbxrSuccess);
    std::unique_ptr<TKySQLMetaData> md = connection->GetMetaData();
    ASSERT_NE(md, nullptr);
    // Ownership moves from the base-class pointer to meta. The cast is unchecked, so it relies on
    // the connection handing out a TPgMetaData.
    meta.reset(static_cast<TPgMetaData*>(md.release()));
  }

  // The metadata object goes first because it was obtained from the connection and must not
  // outlive it. The declaration order of the two members gives the same sequence on plain
  // destruction.
  void TearDown() override {
    meta.reset();
    connection.reset();
  }

  // A failed ASSERT leaves only this helper; the calling test goes on, with the failure recorded.
  void SetSchema(const std::string& schema) {
    const UnicodeString text = W(schema);
    ASSERT_EQ(meta->SetOption(eMetaSchemaName, Text(text)), dbxrSuccess);
  }

  std::unique_ptr<TPgConnection> connection;
  std::unique_ptr<TPgMetaData> meta;
};

using TCall = std::function<Word(TPgMetaData&, TMemSQLCursor*&)>;

// One row of the table-driven test. Each entry of Rows is one answer row with the cells listed in
// Columns joined by "|"; a null cell reads <null>, and <catalog> is replaced by the connected
// database's name before comparing.
struct TCase {
  const char* Name;
  std::string Schema;  // the schema option; "<none>" leaves it unset
  TCall Call;
  std::vector<int> Columns;  // 0-based store columns shown
  std::vector<std::string> Rows;
};

// A failed call gives an empty list, the same as an answer without rows, so the caller has to
// check result as well. On success the cursor handed out must be the metadata object's own.
std::vector<std::string> Answer(TPgMetaData& md, const TCall& call, const std::vector<int>& columns, Word& result) {
  TMemSQLCursor* cursor = nullptr;
  result = call(md, cursor);
  if (result != dbxrSuccess) return {};
  EXPECT_EQ(cursor, md.GetMemCursor());
  return pgcatalog::Rows(*cursor->GetRecordSet(), columns);
}

TEST_F(PelquinMetaData, EachCallAnswersItsRowsInTheFrameworksLayout) {
  // In the index rows POSITION is the column's place in the table, not in the index: qty shows 3
  // both as second column of items_note_ix and as the only one of items_qty_ix. TYPE is 2 for
  // unique indexes, the primary key's included, and 1 for the others. Among parameters TYPE is 1
  // for IN, 2 for OUT and 4 for the function result.
  const std::string s1 = S1();
  // Store columns: tables RECNO CATALOG SCHEMA TABLE TYPE; index columns RECNO CATALOG SCHEMA
  // TABLE INDEX COLUMN POSITION PKEY TYPE SORT FILTER; procedures RECNO CATALOG SCHEMA NAME
  // TYPE IN OUT; parameters REC_NO CATALOG SCHEMA NAME PARAM POSITION TYPE DATATYPE TYPENAME
  // SUBTYPE LENGTH PRECISION SCALE NULLABLE.
  const std::vector<TCase> cases = {
      {"a table name is a LIKE pattern: _ matches the x of myxtable", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(u"my_table", 0, c); },
       {2, 3, 4},
       {s1 + "|my_table|1", s1 + "|myxtable|1"}},
      {"views only", s1, [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(u"items%", eSQLView, c); },
       {3, 4}, {"items_v|2"}},
      {"tables and views", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(u"items%", eSQLTable | eSQLView, c); },
       {3, 4}, {"items|1", "items_v|2"}},
      {"system tables only: the layout without rows", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(nullptr, eSQLSystemTable, c); }, {3}, {}},
      {"the schema option equal to the user name means the connection's schema", "HARLIX_trust",
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(u"items", 0, c); }, {2, 3}, {s1 + "|items"}},
      {"no schema option and a user name: every schema", "<none>",
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(W(Every()).c_str(), 0, c); }, {2, 3},
       {s1 + "|" + Every(), S2() + "|" + Every()}},
      {"a quoted mixed-case schema keeps its case", "\"" + Mixed() + "\"",
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(nullptr, 0, c); }, {2, 3},
       {Mixed() + "|in_mixed"}},
      {"an unquoted schema folds to lower case", Mixed(),
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getTables(nullptr, 0, c); }, {2, 3},
       {Lower() + "|in_lower"}},
      {"columns by pattern", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getColumns(u"items", u"%d%", 0, c); }, {3, 4, 5, 6, 13},
       {"items|id|1|8|0", "items|code|2|0|0", "items|ident_a|4|0|0", "items|ident_d|5|0|0"}},
      {"every index, the primary key first; descending columns D", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getIndices(u"items", 0, c); }, {4, 5, 6, 7, 8, 9, 10},
       {"items_pkey|id|1|<null>|2|A|<null>", "items_code_ux|code|2|<null>|2|A|<null>",
        "items_note_ix|note|7|<null>|1|D|<null>", "items_note_ix|qty|3|<null>|1|A|<null>",
        "items_qty_ix|qty|3|<null>|1|A|<null>"}},
      {"non-unique indexes", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getIndices(u"items", eSQLNonUnique, c); }, {4, 5, 8, 9},
       {"items_note_ix|note|1|D", "items_note_ix|qty|1|A", "items_qty_ix|qty|1|A"}},
      {"unique indexes", s1, [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getIndices(u"items", eSQLUnique, c); },
       {4, 5, 8}, {"items_pkey|id|2", "items_code_ux|code|2"}},
      {"the primary key only", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getIndices(u"items", eSQLPrimaryKey, c); }, {4, 5, 8},
       {"items_pkey|id|2"}},
      {"procedures: both overloads", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getProcedures(u"f", 0, c); }, {2, 3, 4, 5, 6},
       {s1 + "|f|2|0|0", s1 + "|f|2|0|0"}},
      {"no procedure or function bit: no rows", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getProcedures(u"f", 4, c); }, {3}, {}},
      {"parameters of a function with a result: the result at position 0", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getProcedureParams(u"f", nullptr, c); },
       {0, 2, 3, 4, 5, 6, 7, 10, 13}, {"1|" + s1 + "|f|result|0|4|6|4|1", "2|" + s1 + "|f|a|1|1|6|4|1",
                                        "3|" + s1 + "|f|b|2|1|6|4|1"}},
      {"two IN and one OUT parameter", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getProcedureParams(u"io2", nullptr, c); },
       {4, 5, 6, 7, 9}, {"a|1|1|6|0", "b|2|1|3|32", "s|3|2|6|0"}},
      {"roles: an empty object list", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getObjectList(eObjTypeRole, c); }, {3}, {}},
      {"the object list of views", s1,
       [](TPgMetaData& m, TMemSQLCursor*& c) { return m.getObjectList(eObjTypeView, c); }, {1, 2, 3},
       {"<catalog>|" + s1 + "|items_v"}},
  };
  // The database name depends on the environment, so it is read from the connection instead of
  // being written into the expected rows.
  Variant database;
  connection->PgCore().GetProp(prDatabase, database);
  const std::string catalog = U8(database.AsString());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    meta = std::unique_ptr<TPgMetaData>(static_cast<TPgMetaData*>(connection->GetMetaData().release()));
    if (c.Schema != "<none>") SetSchema(c.Schema);
    Word result = 0;
    // A copy, because cases is const and the placeholder is replaced in place. The 9 below is the
    // length of "<catalog>".
    std::vector<std::string> expected = c.Rows;
    for (std::string& row : expected)
      if (const size_t at = row.find("<catalog>"); at != std::string::npos) row.replace(at, 9, catalog);
    // Answer fills result, so this comparison has to come before the check of result. For cases
    // expecting no rows, only that second check notices a failed call.
    EXPECT_EQ(Answer(*meta, c.Call, c.Columns, result), expected);
    EXPECT_EQ(result, dbxrSuccess) << LastError(*meta);
  }
}

// The expected rows follow the table definition: varchar(40) gives precision 40 and length 41,
// numeric(10,2) gives precision 10 and scale 2. The last cell is 0 for the primary key and the NOT
// NULL column, 1 for price and for the unconstrained id of myxtable.
TEST_F(PelquinMetaData, ColumnsAreTypedAsTheDriversCursorDescribesThem) {
  SetSchema(S1());
  TMemSQLCursor* cursor = nullptr;
  ASSERT_EQ(meta->getColumns(u"my_table", nullptr, 0, cursor), dbxrSuccess) << LastError(*meta);
  // COLUMN_NAME, COLUMN_DATATYPE, COLUMN_SUBTYPE, COLUMN_LENGTH, COLUMN_PRECISION,
  // COLUMN_SCALE, COLUMN_NULLABLE.
  EXPECT_EQ(pgcatalog::Rows(*cursor->GetRecordSet(), {4, 7, 9, 10, 11, 12, 13}),
            (std::vector<std::string>{"id|6|0|4|0|0|0", "name|26|32|41|40|0|0", "price|8|0|34|10|2|1",
                                      "id|6|0|4|0|0|1"}));  // myxtable's, "_" matching its x
}

// Reads through the cursor's own getters, whose column numbers start at 1, while the store columns
// given to Rows start at 0. The table name is thus column 4 here and 3 there.
TEST_F(PelquinMetaData, AnswersAreReadThroughTheOneCursor) {
  SetSchema(S1());
  TMemSQLCursor* first = nullptr;
  ASSERT_EQ(meta->getTables(u"my%", 0, first), dbxrSuccess) << LastError(*meta);
  Word count = 0;
  ASSERT_EQ(first->getColumnCount(count), dbxrSuccess);
  EXPECT_EQ(count, 5);
  std::vector<std::string> names;
  while (first->next() == dbxrSuccess) {
    // getString is given no buffer size, so the array must hold the longest name plus its
    // terminator. PostgreSQL cuts identifiers to 63 bytes by default.
    std::array<char, 101> name{};
    Integer blank = 0;
    ASSERT_EQ(first->getString(4, name.data(), blank), dbxrSuccess);
    Integer type = 0;
    ASSERT_EQ(first->getLong(5, &type, blank), dbxrSuccess);
    names.push_back(std::string(name.data()) + "|" + std::to_string(type));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"my_table|1", "myxtable|1"}));

  // The next answer replaces the previous one in the same cursor, in its own layout.
  TMemSQLCursor* second = nullptr;
  // From here on first also shows the index answer, since both pointers name the same cursor;
  // table rows not yet read would be lost.
  ASSERT_EQ(meta->getIndices(u"my_table", 0, second), dbxrSuccess) << LastError(*meta);
  EXPECT_EQ(second, first);
  ASSERT_EQ(second->getColumnCount(count), dbxrSuccess);
  EXPECT_EQ(count, 11);
  ASSERT_EQ(second->next(), dbxrSuccess);
  // Room for the one-letter sort direction and its terminator.
  std::array<char, 2> sort{};
  Integer blank = 0;
  ASSERT_EQ(second->getString(10, sort.data(), blank), dbxrSuccess);
  EXPECT_STREQ(sort.data(), "A");
  // One row is all there is: the primary key of my_table has a single column, and neither my_table
  // nor myxtable has another index.
  EXPECT_EQ(second->next(), dbxrEndOfRows);

  TMemSQLCursor* database = nullptr;
  ASSERT_EQ(meta->getDatabase(database), dbxrSuccess);
  EXPECT_EQ(database, first);
  ASSERT_EQ(database->getColumnCount(count), dbxrSuccess);
  EXPECT_EQ(count, 6);
  ASSERT_EQ(database->next(), dbxrSuccess);
  Integer maxCommands = 0;
  ASSERT_EQ(database->getLong(3, &maxCommands, blank), dbxrSuccess);
  // The largest signed 32-bit value.
  EXPECT_EQ(maxCommands, 2147483647);
  EXPECT_EQ(database->next(), dbxrEndOfRows);
  // After the database row, catalog answers still have their own layout.
  ASSERT_EQ(meta->getTables(u"myx%", 0, first), dbxrSuccess) << LastError(*meta);
  EXPECT_EQ(pgcatalog::Rows(*first->GetRecordSet(), {3, 4}), (std::vector<std::string>{"myxtable|1"}));
}

// A failed call must leave the caller's cursor null and put the routine's name into the message. A
// successful call on the same object follows, to show that the failure does not stick.
TEST_F(PelquinMetaData, AFailedRoutineLookupIsReportedWithItsMessage) {
  SetSchema(S1());
  TMemSQLCursor* cursor = nullptr;
  EXPECT_EQ(meta->getProcedureParams(u"no_such_routine", nullptr, cursor), dbxrFailure);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_NE(LastError(*meta).find("no_such_routine"), std::string::npos) << LastError(*meta);
  // The object stays usable.
  ASSERT_EQ(meta->getProcedureParams(u"one_out", nullptr, cursor), dbxrSuccess) << LastError(*meta);
  // The OUT parameter x is listed at its own position 2, and there is no extra result row at
  // position 0 as there is for f.
  EXPECT_EQ(pgcatalog::Rows(*cursor->GetRecordSet(), {4, 5, 6}), (std::vector<std::string>{"a|1|1", "x|2|2"}));
}

TEST_F(PelquinMetaData, DataTypesUsersAndDatabasesAsObjectLists) {
  // Looks for one row instead of comparing the whole list, because the server's types, users and
  // databases vary. EXPECT is used since gtest's ASSERT macros need a function returning void; the
  // null check then guards the read after a failed call.
  const auto contains = [this](Integer kind, const std::string& row) {
    TMemSQLCursor* cursor = nullptr;
    EXPECT_EQ(meta->getObjectList(kind, cursor), dbxrSuccess) << LastError(*meta);
    if (!cursor) return false;
    const std::vector<std::string> rows = pgcatalog::Rows(*cursor->GetRecordSet(), {1, 2, 3});
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  Variant database;
  connection->PgCore().GetProp(prDatabase, database);
  // A data type carries its database and schema, whereas users and databases have null in both
  // cells.
  EXPECT_TRUE(contains(eObjTypeDataType, U8(database.AsString()) + "|pg_catalog|int4"));
  EXPECT_TRUE(contains(eObjTypeUser, "<null>|<null>|harlix_trust"));
  EXPECT_TRUE(contains(eObjTypeDatabase, "<null>|<null>|" + U8(database.AsString())));
}

TEST_F(PelquinMetaData, OptionsKeepTheSchemaAsGivenAndAnswerTooSmallBuffers) {
  SetSchema("\"MixedCase\"");
  std::array<WideChar, 16> buffer{};
  Integer length = 0;
  ASSERT_EQ(meta->GetOption(eMetaSchemaName, buffer.data(), sizeof buffer, length), dbxrSuccess);
  EXPECT_EQ(UnicodeString(buffer.data()), u"\"MixedCase\"");
  // Length counts bytes without the terminator: nine letters and two quotes are 11 characters, at
  // two bytes each 22. A buffer of exactly 22 bytes is therefore refused below; 24 would be
  // needed.
  EXPECT_EQ(length, 22);
  // No room for the terminator.
  EXPECT_EQ(meta->GetOption(eMetaSchemaName, buffer.data(), 22, length), dbxrBufferTooSmall);
  const UnicodeString catalog = u"mydb";
  // Unlike the schema, the catalog name does not come back as given but in upper case.
  ASSERT_EQ(meta->SetOption(eMetaCatalogName, Text(catalog)), dbxrSuccess);
  ASSERT_EQ(meta->GetOption(eMetaCatalogName, buffer.data(), sizeof buffer, length), dbxrSuccess);
  EXPECT_EQ(UnicodeString(buffer.data()), u"MYDB");
  // Starts at a value that is neither 0 nor 1, so a call that succeeds without writing the flag is
  // noticed.
  unsigned char flag = 9;
  ASSERT_EQ(meta->GetOption(eMetaSupportsTransaction, &flag, 1, length), dbxrSuccess);
  EXPECT_EQ(flag, 1);
  // A different option from the one above, despite the one-letter difference in name, and with the
  // opposite answer.
  ASSERT_EQ(meta->GetOption(eMetaSupportsTransactions, &flag, 1, length), dbxrSuccess);
  EXPECT_EQ(flag, 0);
}

}  // namespace
