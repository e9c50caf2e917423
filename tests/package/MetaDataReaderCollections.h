// The catalog collections of the PostgreSQL metadata reader against a fixture on the real
// server, written once for every way a test program reaches the server: the program supplies
// a provider context over its connection, the fixture objects are created through it, and
// each collection is read through the reader with given "SchemaName" and "UseQuoteChar".
//
// A test program defines a fixture class derived from MetaDataReaderServerTest (Base() is
// its provider context) and instantiates the tests with HARLIX_METADATA_READER_TESTS. Tag
// keeps the schemas of programs that run at the same time apart.
#pragma once

#include "DbxBrenlowPostgreSQLMetaDataReader.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A context that answers the reader's two vendor properties itself and passes the rest on.
class TVendorOverrideContext : public TDBXProviderContext {
public:
  // The inner context is kept by reference and must outlive this object. The map is taken by value
  // and moved in, so a caller that is done with its map can hand it over without a copy.
  TVendorOverrideContext(TDBXProviderContext& inner, std::map<UnicodeString, UnicodeString> vendor)
      : FInner(inner), FVendor(std::move(vendor)) {}
  // Runs the reader's SQL on the real connection with names and values unchanged; only vendor
  // properties differ from what the inner context would give. The resulting table belongs to the
  // caller.
  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql,
                                          const std::vector<UnicodeString>& names,
                                          const std::vector<TDBXName>& values) override {
    // No text is adapted here, even when the map claims another product version. That is how the
    // tests run the SQL chosen for "8.2" or "9.6" on the actual server.
    return FInner.ExecuteQuery(sql, names, values);
  }
  // The count from the inner context is returned as it is. The fixture's own DDL does not pass
  // through here, since Exec() calls Base() directly.
  Int64 ExecuteStatement(UnicodeStringView sql) override { return FInner.ExecuteStatement(sql); }
  // Looks in the map first and asks the inner context only for a name the map lacks. The result is
  // returned by value, so it stays valid after this object is gone.
  UnicodeString GetVendorProperty(UnicodeStringView name) override {
    // The view is turned into a UnicodeString because the map is searched by its key type. The
    // match is exact, so "schemaname" would not find an entry stored as "SchemaName" and would go
    // on to the inner context.
    auto it = FVendor.find(UnicodeString(name));
    // Being present is what counts, not having text: an entry with an empty value still hides the
    // inner context's property. Reader() relies on this when it stores an empty "SchemaName", so a
    // schema configured on the connection cannot change the expected rows.
    return it != FVendor.end() ? it->second : FInner.GetVendorProperty(name);
  }
  // Transaction calls go to the same inner context as the statements. If one of the three stayed
  // here, a transaction begun through this object could not be ended through it.
  void StartTransaction() override { FInner.StartTransaction(); }
  void Commit() override { FInner.Commit(); }
  void Rollback() override { FInner.Rollback(); }

private:
  // Not owned. Every call but an overridden property lookup ends here, so the object behind it has
  // to live as long as calls are made.
  TDBXProviderContext& FInner;
  // Set by the constructor and not changed afterwards. A test that needs other values builds a new
  // context through Reader().
  std::map<UnicodeString, UnicodeString> FVendor;
};

// Rows of a collection, each as its values joined by "|" ("null" for a null).
inline std::vector<std::string> RowsOf(TDBXTable& table) {
  // Stays empty when the table has no rows, which the tests use to check that a request matches
  // nothing.
  std::vector<std::string> rows;
  // The loop calls Next() before it reads any value, so it depends on First() leaving the cursor
  // ahead of the first row. If the cursor already stood on that row, the row would be missing from
  // the result.
  table.First();
  while (table.Next()) {
    std::string row;
    // Walks all columns the table reports, so a column added to a collection lengthens each of its
    // rows and breaks the exact comparisons in the tests.
    for (Integer c = 0; c < table.ColumnCount(); ++c) {
      // The separator goes before every column except the first, so no row ends in a stray bar.
      // Four values null, S, t1 and TABLE become "null|S|t1|TABLE".
      if (c > 0) row += "|";
      const Variant& v = table.Value(c);
      // The null check comes first, so AsString() is asked only for real values. An empty string
      // adds nothing between its bars, while a null adds the word "null", which keeps the two
      // apart. Numbers and flags also pass through AsString(), hence the 1 and 0 in the expected
      // rows. A bar inside a value is not escaped.
      row += v.IsNull() ? "null" : ToUtf8(v.AsString());
    }
    // Rows stay in the order the table delivers them. Most tests compare whole vectors, so they
    // check the sorting done by the reader's SQL as well as the content.
    rows.push_back(row);
  }
  return rows;
}

// Holds what the tests share: schema names unique to the running case, the DDL that fills those
// schemas, and a reader whose vendor properties are set per call. This class has no SetUp or
// TearDown of its own. A derived fixture has to connect first, then call CreateFixture(), and call
// DropFixture() while the connection is still open, because both send their statements through
// Base().
class MetaDataReaderServerTest : public ::testing::Test {
protected:
  // The provider context over the program's connection; valid once SetUp has connected.
  virtual TDBXProviderContext& Base() = 0;
  // Goes into both schema names, unescaped and inside double quotes, so it must not contain a
  // double quote. PostgreSQL by default cuts identifiers at 63 bytes. Mixed() adds 15 characters
  // to the tag (2 for "Md", 8 hex digits, 5 for "Mixed"), which leaves 48 for the tag. A longer
  // one would be stored shortened and no longer equal the names in the expected rows.
  virtual const char* Tag() const = 0;

  // ctest runs the cases of one program at the same time: each case has schemas of its own.
  std::string Case() const {
    // GoogleTest returns null here when no test is running, for example during suite-wide set-up.
    // The empty name is hashed then, so the schema names would differ from those used inside a
    // test. The name also leaves out the suite: two fixtures instantiated in one program have the
    // same test names and need different tags.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Room for 16 hex digits and the terminating zero, the full width of a 64-bit size_t. With the
    // mask below only 9 of the 17 characters are used.
    char hex[17];
    // The mask keeps the low 32 bits and %08zx pads with zeros, so the text always has 8 digits: a
    // masked hash of 0x1a2b gives "00001a2b". The standard promises equal hashes only within one
    // run of a program. That is enough here, since a case creates, reads and drops its schemas in
    // the same process.
    snprintf(hex, sizeof hex, "%08zx", std::hash<std::string>{}(info ? info->name() : "") & 0xffffffffu);
    // With the tag "Ab" and the digits above this gives "Ab00001a2b", from which Mixed() makes
    // "MdAb00001a2bMixed" and Quoted() makes "mdAb00001a2b'q".
    return std::string(Tag()) + hex;
  }
  // The capitals matter: PostgreSQL folds an unquoted name to lower case, so this schema is found
  // only if its spelling is kept. The name comes back bare. SQL text has to put double quotes
  // around it, while reader requests and expected rows take it as it stands.
  std::string Mixed() const { return "Md" + Case() + "Mixed"; }
  // The apostrophe is harmless inside a double-quoted identifier but would end a string literal
  // early. Reading this schema therefore shows whether a name reaches the catalog query intact,
  // both from a request and from the configured "SchemaName".
  std::string Quoted() const { return "md" + Case() + "'q"; }
  UnicodeString MixedU() const { return FromUtf8(Mixed()); }
  UnicodeString QuotedU() const { return FromUtf8(Quoted()); }

  // Goes to Base() and not to the override, so it works before the first Reader() call and
  // whatever properties a reader was given. The statement's count is dropped. A failure has to
  // arrive as an exception: the test of the create formats catches it to report the format and go
  // on with the next one.
  void Exec(const std::string& sql) { Base().ExecuteStatement(FromUtf8(sql)); }

  // Sends one statement at a time and opens no transaction, so a failure halfway leaves the
  // earlier objects in place. The tests list the contents of the schemas in full: a table, view,
  // index or function added here also has to be added to the expected rows of each collection that
  // shows it.
  void CreateFixture() {
    // Clears what an interrupted run of the same case may have left under the same names. Without
    // it the first CREATE SCHEMA would fail on such leftovers.
    DropFixture();
    // Carries its double quotes, so every statement below can put ".t1" and the like straight
    // after it. The key and index columns in this schema are deliberately out of step. The primary
    // key is (a, b) but ba_idx is (b, a), and the foreign key is (y, x) although x is declared
    // before y. A query that sorted by table position instead of key position would return b and
    // a, or y and x, in the wrong order.
    const std::string m = "\"" + Mixed() + "\"";
    // This schema holds a single table with a single column, so a request for it has exactly one
    // row to return. Any further row would have come from another schema.
    const std::string q = "\"" + Quoted() + "\"";
    // The order follows the dependencies: schemas first, t1 before the foreign key and the view
    // that use it, pt before its partition. The functions cover the naming cases. Both overloads
    // of f are listed with their argument types, as "f(integer)" and "f(text, text)", while tf, un
    // and vf stay bare. The unnamed arguments of un appear as $1 and $2, and its void return gives
    // no result row. The included column c of incl_idx must not show up among the index columns.
    for (const std::string& s : std::vector<std::string>{
             "CREATE SCHEMA " + m,
             "CREATE SCHEMA " + q,
             "CREATE TABLE " + m + ".t1 (a int, b int, c text, d int, PRIMARY KEY (a, b))",
             "CREATE INDEX ba_idx ON " + m + ".t1 (b, a)",
             "CREATE INDEX desc_idx ON " + m + ".t1 (c DESC, a)",
             "CREATE UNIQUE INDEX incl_idx ON " + m + ".t1 (d) INCLUDE (c)",
             "CREATE TABLE " + m + ".t2 (id int GENERATED ALWAYS AS IDENTITY, s serial, x int, "
             "y int, f8 float8, bt bit(3), vb varbit(5), ts timestamp(3), iv interval(2), "
             "n numeric(7,2), vc varchar(20), "
             "CONSTRAINT t2_fk FOREIGN KEY (y, x) REFERENCES " + m + ".t1 (a, b))",
             "CREATE VIEW " + m + ".v1 AS SELECT a FROM " + m + ".t1",
             "CREATE TABLE " + m + ".pt (k int, v text) PARTITION BY RANGE (k)",
             "CREATE TABLE " + m + ".pt_1 PARTITION OF " + m + ".pt FOR VALUES FROM (0) TO (10)",
             "CREATE MATERIALIZED VIEW " + m + ".mv AS SELECT 1 AS one",
             "CREATE TABLE " + q + ".q1 (z int)",
             "CREATE FUNCTION " + m + ".f(a integer) RETURNS integer LANGUAGE sql AS 'SELECT a'",
             "CREATE FUNCTION " + m + ".f(a text, b text) RETURNS text LANGUAGE sql AS 'SELECT a || b'",
             "CREATE FUNCTION " + m + ".tf(n integer) RETURNS TABLE(x integer, y text) "
             "LANGUAGE sql AS 'SELECT n, ''t'''",
             "CREATE FUNCTION " + m + ".vf(VARIADIC xs integer[]) RETURNS integer LANGUAGE sql "
             "AS 'SELECT 1'",
             "CREATE FUNCTION " + m + ".un(integer, integer) RETURNS void LANGUAGE sql AS ''",
         })
      Exec(s);
  }
  // Can be run at any time while connected, also when nothing exists yet, which is how
  // CreateFixture() uses it. The two schemas do not refer to each other, so their order is free.
  void DropFixture() {
    // CASCADE takes along everything inside, including a table dt or qt left behind when a test
    // stopped before its own DROP TABLE. The double quotes are essential: without them the name
    // would be folded to lower case, and IF EXISTS would turn the miss into silent success,
    // leaving the schema behind.
    Exec("DROP SCHEMA IF EXISTS \"" + Mixed() + "\" CASCADE");
    // The apostrophe needs no doubling here, because the name stands between double quotes and not
    // in a string literal.
    Exec("DROP SCHEMA IF EXISTS \"" + Quoted() + "\" CASCADE");
  }

  // A reader over Base() with the two connection properties given.
  // A version given stands for the server's own ("ProductVersion").
  std::unique_ptr<TDBXPostgreSQLMetaDataReader> Reader(const std::string& schemaName = "",
                                                       const char* useQuoteChar = "False",
                                                       const char* version = nullptr) {
    // Both properties are always put in the map, so the connection's own settings for them never
    // reach the reader. With the default empty schema name a request without a schema is not
    // narrowed. With Reader(Mixed()) a request for t1 alone finds only the table in that schema,
    // while a schema named in the request takes precedence.
    std::map<UnicodeString, UnicodeString> vendor{{u"SchemaName", FromUtf8(schemaName)},
                                                  {u"UseQuoteChar", FromUtf8(useQuoteChar)}};
    // Only a given version is stored; with nullptr the lookup falls through to the server's real
    // one. The effect shows in the descending column c of desc_idx: the rows expected for "8.2"
    // have 1 in the last place, those for "9.6" have 0, although both texts run against the same
    // index.
    if (version) vendor[u"ProductVersion"] = FromUtf8(version);
    // Replaces the context of the previous Reader() call and destroys it, so a reader obtained
    // earlier must not be used any more. The test with two configured schemas keeps to this: it
    // finishes with r before it creates rq. The map is moved here because this is its last use.
    FOverride = std::make_unique<TVendorOverrideContext>(Base(), std::move(vendor));
    auto reader = std::make_unique<TDBXPostgreSQLMetaDataReader>();
    // Passes a plain pointer, and FOverride stays the owner. A reader held in a local variable of
    // a test is destroyed before the fixture, so the context outlives it as long as Reader() is
    // not called again.
    reader->SetContext(FOverride.get());
    return reader;
  }

  // Makes a name that is present, as opposed to the {} the tests pass for one left open. Name("")
  // is present but empty, and the test of the configured schema expects it to act like {}: both
  // fall back to the configured name.
  TDBXName Name(const std::string& s) const { return FromUtf8(s); }

  // Null until the first Reader() call, then the context of the latest reader only. Members of a
  // derived fixture are destroyed before this one, so a connection kept there may already be gone
  // when the override is deleted. That does no harm, since destroying the override does not touch
  // the inner context.
  std::unique_ptr<TVendorOverrideContext> FOverride;
};

// Expected rows use M for the mixed-case schema and Q for the quoted one.
#define HARLIX_METADATA_READER_TESTS(Fixture)                                                   \
  TEST_F(Fixture, TablesOfTheNamedSchemaWithEveryKind) {                                        \
    auto r = Reader();                                                                          \
    const std::string M = Mixed();                                                              \
    EXPECT_EQ(RowsOf(*r->FetchTables({}, Name(M), {}, 0)),                                      \
              (std::vector<std::string>{"null|" + M + "|mv|VIEW", "null|" + M + "|pt|TABLE",   \
                                        "null|" + M + "|pt_1|TABLE", "null|" + M + "|t1|TABLE", \
                                        "null|" + M + "|t2|TABLE", "null|" + M + "|v1|VIEW"}));  \
    EXPECT_EQ(RowsOf(*r->FetchTables({}, Name(M), {}, TDBXTableTypeFlag::View)),                \
              (std::vector<std::string>{"null|" + M + "|mv|VIEW", "null|" + M + "|v1|VIEW"}));   \
    EXPECT_EQ(RowsOf(*r->FetchTables({}, Name(Quoted()), Name("q1"), 0)),                       \
              (std::vector<std::string>{"null|" + Quoted() + "|q1|TABLE"}));                    \
  }                                                                                             \
  TEST_F(Fixture, SystemObjectsOfBothServerSchemasAreTypedAsSystem) {                           \
    auto r = Reader();                                                                          \
    for (const char* s : {"pg_catalog", "information_schema"}) {                                \
      auto all = RowsOf(*r->FetchTables({}, Name(s), {}, 0));                                   \
      EXPECT_TRUE(all.empty()) << s << ": " << all.size();                                      \
      auto sys = RowsOf(*r->FetchTables({}, Name(s), {},                                        \
                                        TDBXTableTypeFlag::SystemTable |                        \
                                            TDBXTableTypeFlag::SystemView));                    \
      ASSERT_FALSE(sys.empty()) << s;                                                           \
      for (const std::string& row : sys)                                                        \
        EXPECT_TRUE(row.find("|SYSTEM TABLE") != std::string::npos ||                           \
                    row.find("|SYSTEM VIEW") != std::string::npos)                              \
            << row;                                                                             \
    }                                                                                           \
  }                                                                                             \
  TEST_F(Fixture, ConfiguredSchemaAppliesOnlyWhenTheRequestNamesNone) {                         \
    const std::string M = Mixed();                                                              \
    auto r = Reader(M);                                                                         \
    EXPECT_EQ(RowsOf(*r->FetchTables({}, Name(Quoted()), {}, 0)),                               \
              (std::vector<std::string>{"null|" + Quoted() + "|q1|TABLE"}));                    \
    EXPECT_EQ(RowsOf(*r->FetchTables({}, {}, Name("t1"), 0)),                                   \
              (std::vector<std::string>{"null|" + M + "|t1|TABLE"}));                           \
    EXPECT_EQ(RowsOf(*r->FetchTables({}, Name(""), Name("t1"), 0)),                             \
              (std::vector<std::string>{"null|" + M + "|t1|TABLE"}));                           \
    /* A configured name with a quote in it still parses and matches exactly. */               \
    auto rq = Reader(Quoted());                                                                 \
    EXPECT_EQ(RowsOf(*rq->FetchTables({}, {}, {}, 0)),                                          \
              (std::vector<std::string>{"null|" + Quoted() + "|q1|TABLE"}));                    \
    EXPECT_EQ(RowsOf(*rq->FetchColumns({}, {}, Name("q1"))),                                    \
              (std::vector<std::string>{"null|" + Quoted() +                                    \
                                        "|q1|z|integer|null|null|1|null|1|0|null"}));           \
  }                                                                                             \
  TEST_F(Fixture, SchemasInNameOrder) {                                                         \
    /* Other tests create and drop schemas meanwhile: the order is checked, not the set. */     \
    auto rows = RowsOf(*Reader()->FetchSchemas({}));                                            \
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));                                      \
    EXPECT_NE(std::find(rows.begin(), rows.end(), "null|pg_catalog"), rows.end());              \
    EXPECT_NE(std::find(rows.begin(), rows.end(), "null|public"), rows.end());                  \
    EXPECT_NE(std::find(rows.begin(), rows.end(), "null|" + Mixed()), rows.end());              \
    EXPECT_NE(std::find(rows.begin(), rows.end(), "null|" + Quoted()), rows.end());             \
  }                                                                                             \
  TEST_F(Fixture, ViewsWithTheirDefinitions) {                                                  \
    auto rows = RowsOf(*Reader()->FetchViews({}, Name(Mixed()), {}));                           \
    ASSERT_EQ(rows.size(), 2u);                                                                 \
    EXPECT_EQ(rows[0].rfind("null|" + Mixed() + "|mv| SELECT 1 AS one", 0), 0u) << rows[0];     \
    EXPECT_EQ(rows[1].rfind("null|" + Mixed() + "|v1| SELECT t1.a", 0), 0u) << rows[1];         \
  }                                                                                             \
  TEST_F(Fixture, ColumnsWithPrecisionsAndAutoIncrement) {                                      \
    const std::string P = "null|" + Mixed() + "|t2|";                                           \
    EXPECT_EQ(                                                                                  \
        RowsOf(*Reader()->FetchColumns({}, Name(Mixed()), Name("t2"))),                         \
        (std::vector<std::string>{                                                              \
            P + "id|integer|null|null|1|null|0|1|null",                                         \
            P + "s|integer|null|null|2|nextval('\"" + Mixed() + "\".t2_s_seq'::regclass)|0|1|null", \
            P + "x|integer|null|null|3|null|1|0|null",                                          \
            P + "y|integer|null|null|4|null|1|0|null",                                          \
            P + "f8|double precision|null|null|5|null|1|0|null",                                \
            P + "bt|bit|3|null|6|null|1|0|null", P + "vb|varbit|5|null|7|null|1|0|null",        \
            P + "ts|timestamp|3|null|8|null|1|0|null", P + "iv|interval|2|null|9|null|1|0|null", \
            P + "n|numeric|7|2|10|null|1|0|null", P + "vc|varchar|20|null|11|null|1|0|null"}));  \
  }                                                                                             \
  TEST_F(Fixture, ColumnsOfTablesAndViewsOnly) {                                                \
    auto rows = RowsOf(*Reader()->FetchColumns({}, Name(Mixed()), {}));                         \
    std::vector<std::string> tables;                                                            \
    for (const std::string& row : rows) {                                                       \
      std::string t = row.substr(0, row.find('|', row.find('|', 5) + 1));                       \
      if (tables.empty() || tables.back() != t) tables.push_back(t);                            \
    }                                                                                           \
    const std::string P = "null|" + Mixed() + "|";                                              \
    EXPECT_EQ(tables, (std::vector<std::string>{P + "mv", P + "pt", P + "pt_1", P + "t1",       \
                                                P + "t2", P + "v1"}));                          \
  }                                                                                             \
  TEST_F(Fixture, IndexesAndTheirColumnsInIndexOrder) {                                         \
    auto r = Reader();                                                                          \
    const std::string P = "null|" + Mixed() + "|t1|";                                           \
    EXPECT_EQ(RowsOf(*r->FetchIndexes({}, Name(Mixed()), Name("t1"))),                          \
              (std::vector<std::string>{P + "ba_idx|null|0|0|1", P + "desc_idx|null|0|0|1",     \
                                        P + "incl_idx|incl_idx|0|1|1",                          \
                                        P + "t1_pkey|t1_pkey|1|1|1"}));                         \
    EXPECT_EQ(RowsOf(*r->FetchIndexColumns({}, Name(Mixed()), Name("t1"), {})),                 \
              (std::vector<std::string>{P + "ba_idx|b|1|1", P + "ba_idx|a|2|1",                 \
                                        P + "desc_idx|c|1|0", P + "desc_idx|a|2|1",             \
                                        P + "incl_idx|d|1|1", P + "t1_pkey|a|1|1",              \
                                        P + "t1_pkey|b|2|1"}));                                 \
    EXPECT_EQ(RowsOf(*r->FetchIndexColumns({}, Name(Mixed()), {}, Name("ba_idx"))),             \
              (std::vector<std::string>{P + "ba_idx|b|1|1", P + "ba_idx|a|2|1"}));              \
  }                                                                                             \
  TEST_F(Fixture, ForeignKeyColumnsMatchSchemaAndKeyAsStored) {                                 \
    auto r = Reader();                                                                          \
    const std::string M = Mixed();                                                              \
    EXPECT_EQ(RowsOf(*r->FetchForeignKeys({}, Name(M), {})),                                    \
              (std::vector<std::string>{"null|" + M + "|t2|t2_fk"}));                           \
    const std::vector<std::string> expected{                                                    \
        "null|" + M + "|t2|t2_fk|y|null|" + M + "|t1|t1_pkey|a|1",                              \
        "null|" + M + "|t2|t2_fk|x|null|" + M + "|t1|t1_pkey|b|2"};                             \
    EXPECT_EQ(RowsOf(*r->FetchForeignKeyColumns({}, Name(M), {}, {}, {}, {}, {}, {})),          \
              expected);                                                                        \
    EXPECT_EQ(RowsOf(*r->FetchForeignKeyColumns({}, Name(M), Name("t2"), Name("t2_fk"), {},     \
                                                Name(M), Name("t1"), Name("t1_pkey"))),         \
              expected);                                                                        \
    EXPECT_TRUE(RowsOf(*r->FetchForeignKeyColumns({}, Name(M), {}, {}, {}, {}, {},              \
                                                  Name("PRIMARY")))                             \
                    .empty());                                                                  \
  }                                                                                             \
  TEST_F(Fixture, OverloadsAndArgumentModesApart) {                                             \
    auto r = Reader();                                                                          \
    const std::string M = "null|" + Mixed() + "|";                                              \
    EXPECT_EQ(RowsOf(*r->FetchProcedures({}, Name(Mixed()), {}, {})),                          \
              (std::vector<std::string>{M + "f(integer)|FUNCTION", M + "f(text, text)|FUNCTION", \
                                        M + "tf|FUNCTION", M + "un|FUNCTION",                   \
                                        M + "vf|FUNCTION"}));                                   \
    EXPECT_EQ(RowsOf(*r->FetchProcedureParameters({}, Name(Mixed()), {}, {})),                 \
              (std::vector<std::string>{                                                        \
                  M + "f(integer)|result|RESULT|integer|null|null|0|1",                         \
                  M + "f(integer)|a|IN|integer|null|null|1|1",                                  \
                  M + "f(text, text)|result|RESULT|text|null|null|0|1",                         \
                  M + "f(text, text)|a|IN|text|null|null|1|1",                                  \
                  M + "f(text, text)|b|IN|text|null|null|2|1",                                  \
                  M + "tf|n|IN|integer|null|null|1|1", M + "tf|x|TABLE|integer|null|null|2|1",  \
                  M + "tf|y|TABLE|text|null|null|3|1", M + "un|$1|IN|integer|null|null|1|1",    \
                  M + "un|$2|IN|integer|null|null|2|1",                                         \
                  M + "vf|result|RESULT|integer|null|null|0|1",                                 \
                  M + "vf|xs|VARIADIC|_int4|null|null|1|1"}));                                  \
    /* One signature by its name, or every overload by the routine's. */                       \
    EXPECT_EQ(RowsOf(*r->FetchProcedureParameters({}, Name(Mixed()), Name("f(integer)"), {})).size(), \
              2u);                                                                              \
    EXPECT_EQ(RowsOf(*r->FetchProcedureSources({}, Name(Mixed()), Name("f"))).size(), 2u);      \
  }                                                                                             \
  TEST_F(Fixture, UsersAndEmptyCollections) {                                                   \
    auto r = Reader();                                                                          \
    EXPECT_FALSE(RowsOf(*r->FetchUsers()).empty());                                             \
    EXPECT_EQ(r->FetchCatalogs()->RowCount(), 0);                                               \
    EXPECT_EQ(r->FetchRoles()->RowCount(), 0);                                                  \
  }                                                                                             \
  TEST_F(Fixture, EveryCreateFormatCreatesAColumn) {                                            \
    auto r = Reader();                                                                          \
    for (const TDBXDataTypeDescription& d : r->GetDataTypeDescriptions()) {                     \
      std::string f = ToUtf8(d.CreateFormat);                                                   \
      for (auto [mark, value] : {std::pair{"{0}", "5"}, std::pair{"{1}", "2"}})                 \
        if (auto at = f.find(mark); at != std::string::npos) f.replace(at, 3, value);           \
      const std::string t = "\"" + Mixed() + "\".dt";                                           \
      try {                                                                                     \
        Exec("CREATE TABLE " + t + " (x " + f + ")");                                           \
        /* The column reads back under the description's own name (serials as integers). */     \
        std::string name = ToUtf8(d.TypeName);                                                  \
        if (name == "serial") name = "integer";                                                 \
        if (name == "bigserial") name = "bigint";                                               \
        auto cols = RowsOf(*r->FetchColumns({}, Name(Mixed()), Name("dt")));                    \
        EXPECT_TRUE(cols.size() == 1 && cols[0].find("|dt|x|" + name + "|") != std::string::npos) \
            << f << ": " << (cols.empty() ? "" : cols[0]);                                      \
        Exec("DROP TABLE " + t);                                                                \
      } catch (const std::exception& e) {                                                       \
        ADD_FAILURE() << f << ": " << e.what();                                                 \
      }                                                                                         \
    }                                                                                           \
  } \
  TEST_F(Fixture, ReservedWordsAreTheServers) {                                                 \
    auto server = RowsOf(*Base().ExecuteQuery(                                                  \
        u"SELECT upper(word) FROM pg_get_keywords() WHERE catcode IN ('R', 'T') ORDER BY 1",    \
        {}, {}));                                                                               \
    std::vector<std::string> words;                                                             \
    for (const UnicodeString& w : Reader()->GetReservedWords()) words.push_back(ToUtf8(w));     \
    std::sort(words.begin(), words.end());                                                      \
    std::sort(server.begin(), server.end());                                                    \
    EXPECT_EQ(words, server);                                                                   \
  }                                                                                             \
  TEST_F(Fixture, NamesThatNeedQuotesKeepTheirSpellingInDdl) {                                  \
    const std::vector<std::string> names{"window", "Mixed", "a b", "x\";drop", "plain_1"};      \
    for (const char* quoting : {"False", "True"}) {                                             \
      auto r = Reader("", quoting);                                                             \
      std::string ddl = "CREATE TABLE \"" + Mixed() + "\".qt (";                                \
      for (size_t i = 0; i < names.size(); ++i)                                                 \
        ddl += (i ? ", " : "") + ToUtf8(r->QuoteIdentifierIfNeeded(FromUtf8(names[i]))) + " int"; \
      Exec(ddl + ")");                                                                          \
      std::vector<std::string> stored;                                                          \
      for (const std::string& row : RowsOf(*r->FetchColumns({}, Name(Mixed()), Name("qt"))))    \
        stored.push_back(row.substr(0, row.find("|integer")).substr(("null|" + Mixed() + "|qt|").size())); \
      EXPECT_EQ(stored, names) << quoting;                                                      \
      Exec("DROP TABLE \"" + Mixed() + "\".qt");                                                \
    }                                                                                           \
  }                                                                                             \
  TEST_F(Fixture, DateAndTimestampLiteralsReadBackExactly) {                                    \
    auto r = Reader();                                                                          \
    TDBXDataTypeStore store;                                                                    \
    std::vector<TDBXDataTypeDescription> list;                                                  \
    r->DataTypes(store, list);                                                                  \
    struct Case { const char16_t* Type; const char16_t* Value; const char* Back; };             \
    for (const Case& c : {Case{u"date", u"2024-02-29 00:00:00", "2024-02-29"},                  \
                          Case{u"timestamp", u"2024-02-29 10:11:12.678", "2024-02-29 10:11:12.678"}, \
                          Case{u"timestamp", u"2024-02-29 10:11:12.000678", "2024-02-29 10:11:12.000678"}, \
                          Case{u"timestamptz", u"2024-02-29 10:11:12.5",                        \
                               "2024-02-29 10:11:12.5"}}) {                                     \
      const TDBXDataTypeDescription* d = store.Find(c.Type);                                    \
      ASSERT_NE(d, nullptr);                                                                    \
      auto rows = RowsOf(*Base().ExecuteQuery(                                                  \
          u"SELECT to_char(CAST(" + d->LiteralPrefix + c.Value + d->LiteralSuffix + u" AS " +   \
              d->CreateFormat + u"), 'YYYY-MM-DD') || CASE WHEN '" + c.Type +                   \
              u"' = 'date' THEN '' ELSE ' ' || to_char(CAST(" + d->LiteralPrefix + c.Value +    \
              d->LiteralSuffix + u" AS " + d->CreateFormat + u"), 'HH24:MI:SS.US') END",        \
          {}, {}));                                                                             \
      ASSERT_EQ(rows.size(), 1u);                                                               \
      std::string back = rows[0];                                                               \
      while (back.size() > 19 && (back.back() == '0')) back.pop_back();                         \
      EXPECT_EQ(back, c.Back) << ToUtf8(c.Value);                                               \
    }                                                                                           \
  } \
  TEST_F(Fixture, TextsOfOlderServersRunAndKeepIndexOrder) {                                    \
    const std::string P = "null|" + Mixed() + "|t1|";                                           \
    for (const char* v : {"8.2", "9.6"}) {                                                      \
      auto r = Reader("", "False", v);                                                          \
      const char* desc = std::string(v) == "8.2" ? "1" : "0";                                   \
      EXPECT_EQ(RowsOf(*r->FetchIndexColumns({}, Name(Mixed()), Name("t1"), Name("desc_idx"))), \
                (std::vector<std::string>{P + "desc_idx|c|1|" + desc, P + "desc_idx|a|2|1"}))   \
          << v;                                                                                 \
      EXPECT_EQ(RowsOf(*r->FetchColumns({}, Name(Mixed()), Name("t2"))).size(), 11u) << v;      \
    }                                                                                           \
    auto r = Reader("", "False", "8.4");                                                        \
    EXPECT_EQ(RowsOf(*r->FetchForeignKeyColumns({}, Name(Mixed()), {}, {}, {}, {}, {},          \
                                                Name("PRIMARY"))).size(), 2u);                  \
  }
