// The metadata writer's table-alteration scripts on the real server, run as the framework
// runs them (split into statements, one transaction): the catalog afterwards, read through
// the metadata reader and the server's own definitions, is what the change asked for.
#include "DbxBrenlowPostgreSQLMetaDataReader.h"
#include "DbxBrenlowPostgreSQLMetaDataWriter.h"
#include "DbxDynalink.h"
#include "DbxPackages.h"
#include "FlatApiRequired.h"
#include "MetaDataReaderCollections.h"
#include "PackageServerConnection.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

namespace N = TDBXMetaDataCollectionName;

// Fixture around one connection. SetUp builds tables p, t and u in a private schema, a test edits
// the rows that Columns returns, Alter turns them into a script and runs it, and the result is
// read back through Reader and Definitions.
class MetaDataWriterOnServer : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_FLAT_API();
    HARLIX_REQUIRE_PG_SERVER();
    Server.Open();
    // Borrowed from Server, so it must not be used after Server.Close.
    Context = Server.Context.get();
    // Each case has a schema of its own: ctest runs them at the same time.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Sixteen hex digits of a 64-bit size_t plus the terminator. The mask below cuts the hash to
    // 32 bits, so S comes out as "mw" and eight lowercase digits, which PostgreSQL takes unquoted
    // without folding it to something else.
    char hex[17];
    snprintf(hex, sizeof hex, "%08zx", std::hash<std::string>{}(info->name()) & 0xffffffffu);
    S = std::string("mw") + hex;
    // A run that ended before TearDown leaves its schema behind, and CREATE SCHEMA would then
    // fail.
    Drop();
    // The order matters: t_fk needs the unique key of p, and u_fk needs the primary key of t. The
    // hash method, expression, operator class, predicate, MATCH FULL and deferrability are details
    // that would be lost if an index or key were rebuilt from its column names alone.
    for (const std::string& sql : std::vector<std::string>{
             "CREATE SCHEMA " + S,
             "CREATE TABLE " + S + ".p (id int PRIMARY KEY, k1 int, k2 int, CONSTRAINT p_k UNIQUE (k1, k2))",
             "CREATE TABLE " + S + ".t (a int PRIMARY KEY, b int NOT NULL, c text, d int DEFAULT 1, "
             "e varchar(10), CONSTRAINT t_b_key UNIQUE (b), CONSTRAINT t_fk FOREIGN KEY (b, d) "
             "REFERENCES " + S + ".p (k1, k2) MATCH FULL ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED)",
             "CREATE INDEX t_expr_idx ON " + S + ".t (lower(c) text_pattern_ops) WHERE d > 0",
             "CREATE INDEX t_ce_idx ON " + S + ".t USING hash (e)",
             "CREATE TABLE " + S + ".u (x int, CONSTRAINT u_fk FOREIGN KEY (x) REFERENCES " + S +
                 ".t (a) ON DELETE CASCADE)",
         })
      Context->ExecuteStatement(FromUtf8(sql));
    Writer = std::make_unique<TDBXBrenlowPostgreSQLMetaDataWriter>();
    Writer->SetContext(Context);
  }
  // GoogleTest calls this even when SetUp stops early, and Context is then still null. The writer
  // goes before the connection whose context it was given.
  void TearDown() override {
    if (Context) Drop();
    Writer.reset();
    Context = nullptr;
    Server.Close();
  }
  // IF EXISTS lets SetUp call this on a server that has no such schema; CASCADE takes the tables,
  // keys and indexes along.
  void Drop() { Context->ExecuteStatement(FromUtf8("DROP SCHEMA IF EXISTS \"" + S + "\" CASCADE")); }

  TDBXBaseMetaDataReader& Reader() { return *Writer->MetaDataReader(); }
  TDBXName Name(const std::string& s) const { return FromUtf8(s); }

  // The columns of a table of the schema as the framework hands them out for changing.
  std::unique_ptr<TDBXTable> Columns(const std::string& table) {
    // Accepting the fetched rows makes them the baseline, so that just the edits a test makes
    // afterwards count as changes.
    std::unique_ptr<TDBXTable> t = Reader().FetchColumns({}, Name(S), Name(table));
    t->AcceptChanges();
    return t;
  }
  // The row carries the new name and its original the old one; the difference is what asks for a
  // table rename. Item("t", "t") therefore changes columns without renaming the table.
  TDBXTableRow Item(const std::string& table, const std::string& newName) {
    auto original = std::make_shared<const TDBXTableRow>(
        N::Tables, std::vector<Variant>{Variant::Null(), Variant(FromUtf8(S)),
                                        Variant(FromUtf8(table)), Variant(u"TABLE")});
    return TDBXTableRow(N::Tables, {Variant::Null(), Variant(FromUtf8(S)), Variant(FromUtf8(newName)),
                                    Variant(u"TABLE")},
                        original);
  }
  // First leaves the cursor before the first row, so the loop sees that row too. The match is on
  // the current name, field 3: a renamed column is found under its new name. FAIL returns from
  // this helper alone and the calling test goes on.
  static void Seek(TDBXTable& columns, const char16_t* name) {
    columns.First();
    while (columns.Next())
      if (columns.Value(3).AsString() == name) return;
    FAIL() << "no column " << ToUtf8(name);
  }
  // The values go into the fresh row by position, so they must follow the field order of the
  // Columns collection: name 3, type 4, precision 5, scale 6, position 7, default 8, nullable 9,
  // auto-increment 10.
  static void Add(TDBXTable& columns, std::vector<Variant> values) {
    columns.Insert();
    for (size_t c = 0; c < values.size(); ++c) columns.SetValue(static_cast<Integer>(c), values[c]);
  }
  // MakeSqlAlter just writes text; the server is touched by the second call, whose errors pass
  // through to the test. The script is returned so that failed checks can print it.
  std::string Alter(const TDBXTableRow& item, TDBXTable& columns) {
    UnicodeString script;
    Writer->MakeSqlAlter(script, item, &columns);
    ExecuteMetaDataScript(*Writer, script);
    return ToUtf8(script);
  }
  std::vector<std::string> Query(const std::string& sql) {
    std::unique_ptr<TDBXTable> t = Context->ExecuteQuery(FromUtf8(sql), {}, {});
    return RowsOf(*t);
  }
  // Every constraint and index of the schema with the server's own definition.
  std::vector<std::string> Definitions() {
    // pg_get_constraintdef leaves out the constraint's name, hence the conname prefix, while
    // pg_get_indexdef includes the index name. Sorting makes two calls comparable.
    return Query("SELECT conname || ': ' || pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                 "connamespace = '" + S + "'::regnamespace UNION ALL SELECT pg_get_indexdef(i.indexrelid) "
                 "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relnamespace = '" +
                 S + "'::regnamespace ORDER BY 1");
  }
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }

  TPackageServerConnection Server;
  TDBXDataExpressProviderContext* Context = nullptr;  // Server's
  std::unique_ptr<TDBXBrenlowPostgreSQLMetaDataWriter> Writer;
  std::string S;
};

TEST_F(MetaDataWriterOnServer, EveryKindOfChangeKeepsIndexesAndKeysWhole) {
  const std::vector<std::string> before = Definitions();
  auto columns = Columns("t");
  Seek(*columns, u"b");
  columns->SetValue(9, Variant(1));  // NOT NULL off
  Seek(*columns, u"c");
  columns->SetValue(3, Variant(u"c2"));  // renamed, NOT NULL on, a default
  columns->SetValue(9, Variant(0));
  columns->SetValue(8, Variant(u"'none'"));
  Seek(*columns, u"d");
  columns->SetValue(8, Variant(u"7"));  // a new default
  Seek(*columns, u"e");
  columns->SetValue(4, Variant(u"varchar"));  // a wider type
  columns->SetValue(5, Variant(40));
  // Asks for f numeric(9,2) DEFAULT 3.5 NOT NULL. The position stays null because the server
  // assigns it: f follows five columns and reads back as 6.
  Add(*columns, {Variant::Null(), Variant(FromUtf8(S)), Variant(u"t"), Variant(u"f"),
                 Variant(u"numeric"), Variant(9), Variant(2), Variant::Null(), Variant(u"3.5"),
                 Variant(0), Variant(0)});
  const std::string script = Alter(Item("t", "t2"), *columns);

  EXPECT_EQ(RowsOf(*Reader().FetchTables({}, Name(S), {}, 0)),
            (std::vector<std::string>{"null|" + S + "|p|TABLE", "null|" + S + "|t2|TABLE",
                                      "null|" + S + "|u|TABLE"}))
      << script;
  const std::string P = "null|" + S + "|t2|";
  // Defaults come back as the server prints them, so 'none' on a text column reads 'none'::text.
  // In the nullable field, b changed from 0 to 1 and c2 from 1 to 0.
  EXPECT_EQ(RowsOf(*Reader().FetchColumns({}, Name(S), Name("t2"))),
            (std::vector<std::string>{P + "a|integer|null|null|1|null|0|0|null",
                                      P + "b|integer|null|null|2|null|1|0|null",
                                      P + "c2|text|null|null|3|'none'::text|0|0|null",
                                      P + "d|integer|null|null|4|7|1|0|null",
                                      P + "e|varchar|40|null|5|null|1|0|null",
                                      P + "f|numeric|9|2|6|3.5|0|0|null"}))
      << script;
  // The indexes and keys are the same objects, under the new names: method, operator class,
  // predicate, MATCH, ON DELETE and deferrability included.
  std::vector<std::string> expected;
  // The space catches "ON schema.t USING", the parenthesis catches "REFERENCES schema.t(a)" in
  // u_fk, and "(c)" catches lower(c) in t_expr_idx.
  for (const std::string& d : before)
    expected.push_back(Replace(Replace(Replace(d, S + ".t ", S + ".t2 "), S + ".t(", S + ".t2("),
                               "(c)", "(c2)"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Definitions(), expected) << script;
  // Spelled out in full, because the comparison above would also hold if the key's options were
  // absent both before and after.
  const std::vector<std::string> after = Definitions();
  EXPECT_NE(std::find(after.begin(), after.end(),
                      "t_fk: FOREIGN KEY (b, d) REFERENCES " + S +
                          ".p(k1, k2) MATCH FULL ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED"),
            after.end());
  // The script was asked to change t alone, yet the key of u must now point at t2 and still at
  // column a.
  EXPECT_EQ(RowsOf(*Reader().FetchForeignKeyColumns({}, Name(S), Name("u"), {}, {}, {}, {}, {})),
            (std::vector<std::string>{"null|" + S + "|u|u_fk|x|null|" + S + "|t2|t_pkey|a|1"}));
}

TEST_F(MetaDataWriterOnServer, DroppingAReferencedColumnTakesItsKeysWithIt) {
  // Column a carries t_pkey and is the target of u_fk. PostgreSQL refuses a plain DROP COLUMN
  // while another table's key depends on it, so u_fk has to go first.
  auto columns = Columns("t");
  Seek(*columns, u"a");
  columns->DeleteRow();
  const std::string script = Alter(Item("t", "t"), *columns);
  EXPECT_NE(script.find("-- The constraint: t_pkey could not be recreated, because the column: a "
                        "was dropped.\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("-- The constraint: u_fk could not be recreated"), std::string::npos);
  // t_pkey is missing from the list; the other three do not use a. The last three fields are
  // primary, unique and ascending.
  EXPECT_EQ(RowsOf(*Reader().FetchIndexes({}, Name(S), Name("t"))),
            (std::vector<std::string>{"null|" + S + "|t|t_b_key|t_b_key|0|1|1",
                                      "null|" + S + "|t|t_ce_idx|null|0|0|1",
                                      "null|" + S + "|t|t_expr_idx|null|0|0|1"}))
      << script;
  EXPECT_TRUE(RowsOf(*Reader().FetchForeignKeys({}, Name(S), Name("u"))).empty());
  // t_fk covers b and d, so the loss of a does not touch it.
  EXPECT_EQ(RowsOf(*Reader().FetchForeignKeys({}, Name(S), Name("t"))),
            (std::vector<std::string>{"null|" + S + "|t|t_fk"}));
}

// By the time the rename of c to b fails, u_fk and column a are gone and d is NOT NULL. Getting
// all of that back depends on the whole script being one transaction.
TEST_F(MetaDataWriterOnServer, AnAlterationThatFailsMidwayLeavesTheTableAsItWas) {
  const std::vector<std::string> definitions = Definitions();
  const std::vector<std::string> before = RowsOf(*Reader().FetchColumns({}, Name(S), Name("t")));
  auto columns = Columns("t");
  Seek(*columns, u"a");
  columns->DeleteRow();  // drops u_fk first, then the column
  Seek(*columns, u"d");
  columns->SetValue(9, Variant(0));
  Seek(*columns, u"c");
  columns->SetValue(3, Variant(u"b"));  // a name the table has: the rename fails
  try {
    Alter(Item("t", "t2"), *columns);
    ADD_FAILURE() << "the script ran";
  } catch (const TDBXError& e) {
    // Checks that the failure is the name clash and not some earlier error that would have left
    // nothing to undo.
    EXPECT_NE(ToUtf8(e.Message()).find("already exists"), std::string::npos) << ToUtf8(e.Message());
  }
  // Read under the old name t. An aborted transaction left open would make PostgreSQL reject these
  // queries.
  EXPECT_EQ(RowsOf(*Reader().FetchColumns({}, Name(S), Name("t"))), before);
  EXPECT_EQ(Definitions(), definitions);
  // The connection is usable afterwards, outside any transaction.
  EXPECT_EQ(Query("SELECT count(*) FROM " + S + ".t"), (std::vector<std::string>{"0"}));
}

TEST_F(MetaDataWriterOnServer, NamesFromOutsideAreOnlyNames) {
  // The doubled quote stands for one quote inside an identifier, so the column is named Col"1,
  // which is how Seek asks for it.
  Context->ExecuteStatement(FromUtf8("CREATE TABLE " + S + ".\"Odd; Table\" (\"Col\"\"1\" int, k int)"));
  Context->ExecuteStatement(FromUtf8("CREATE INDEX \"Odd idx\" ON " + S + ".\"Odd; Table\" (\"Col\"\"1\")"));
  auto columns = Columns("Odd; Table");
  Seek(*columns, u"Col\"1");
  // The semicolon and the two dashes must stay inside a quoted identifier, both for the server and
  // for the splitter that cuts the script into statements.
  columns->SetValue(3, Variant(u"x'); DROP TABLE p; --"));
  Seek(*columns, u"k");
  columns->DeleteRow();
  // A reserved word works as a column name just when quoted. The type goes in as int4 and reads
  // back as integer.
  Add(*columns, {Variant::Null(), Variant(FromUtf8(S)), Variant(u"Odd; Table"),
                 Variant(u"select"), Variant(u"int4"), Variant::Null(), Variant::Null(),
                 Variant::Null(), Variant::Null(), Variant(1), Variant(0)});
  const std::string script = Alter(Item("Odd; Table", "New\"Name; DROP TABLE u"), *columns);
  EXPECT_EQ(RowsOf(*Reader().FetchTables({}, Name(S), {}, 0)),
            (std::vector<std::string>{"null|" + S + "|New\"Name; DROP TABLE u|TABLE",
                                      "null|" + S + "|p|TABLE", "null|" + S + "|t|TABLE",
                                      "null|" + S + "|u|TABLE"}))
      << script;
  const std::string P = "null|" + S + "|New\"Name; DROP TABLE u|";
  // The added column has position 3, not 2: k held 2, and PostgreSQL does not reuse the number of
  // a dropped column.
  EXPECT_EQ(RowsOf(*Reader().FetchColumns({}, Name(S), Name("New\"Name; DROP TABLE u"))),
            (std::vector<std::string>{P + "x'); DROP TABLE p; --|integer|null|null|1|null|1|0|null",
                                      P + "select|integer|null|null|3|null|1|0|null"}))
      << script;
  EXPECT_EQ(RowsOf(*Reader().FetchIndexColumns({}, Name(S), Name("New\"Name; DROP TABLE u"), {})),
            (std::vector<std::string>{P + "Odd idx|x'); DROP TABLE p; --|1|1"}));
}

}  // namespace
