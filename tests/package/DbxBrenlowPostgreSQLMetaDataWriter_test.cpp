// The package's metadata writers: the table-alteration script for given catalog rows, the
// capability answers, the reader a writer opens with, and the registrations while the
// package is loaded.
#include "DBXBrenlowPostgreSQLDriver.h"
#include "DbxBrenlowPostgreSQLMetaDataReader.h"
#include "DbxBrenlowPostgreSQLMetaDataWriter.h"
#include "DbxBrenlowPostgreSQLReadOnlyMetaData.h"
#include "DbxPackages.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace N = TDBXMetaDataCollectionName;

// A null pointer gives a null Variant while u"" gives an empty string, a difference the
// default-value cases rely on. V(nullptr) picks this overload and V(0) the integer one.
Variant V(const char16_t* text) { return text ? Variant(UnicodeString(text)) : Variant::Null(); }
Variant V(int n) { return Variant(n); }

// Builds a collection as if it had been read from a catalog: accepted rows are the baseline
// against which later edits count. The cursor ends before the first row, so that the reader's
// first Next lands on it. Fields beyond the end of a given row are not set.
std::unique_ptr<TDBXTable> Collection(const char16_t* name,
                                      const std::vector<std::vector<Variant>>& rows) {
  std::unique_ptr<TDBXTable> t = CreateEmptyCollection(name);
  for (const auto& row : rows) {
    t->Insert();
    for (size_t c = 0; c < row.size(); ++c) t->SetValue(static_cast<Integer>(c), row[c]);
  }
  t->AcceptChanges();
  t->First();
  return t;
}

// A reader that answers the writer's reads from fixed rows, and counts them.
class TFixedReader : public TDBXPostgreSQLMetaDataReader {
public:
  // Rows are in the field order of their collection. OwnKeys are foreign keys the altered table
  // holds, ReferencingKeys those of tables that point at it.
  std::vector<std::vector<Variant>> Indexes, IndexColumns, OwnKeys, ReferencingKeys;
  bool FailIndexes = false;
  int Reads = 0;

  std::unique_ptr<TDBXTable> FetchIndexes(const TDBXName&, const TDBXName&,
                                          const TDBXName&) override {
    // Counted before the throw, so a failed read shows in Reads too.
    ++Reads;
    if (FailIndexes) throw TDBXError(u"indexes unreadable");
    return Collection(N::Indexes, Indexes);
  }
  std::unique_ptr<TDBXTable> FetchIndexColumns(const TDBXName&, const TDBXName&, const TDBXName&,
                                               const TDBXName&) override {
    ++Reads;
    return Collection(N::IndexColumns, IndexColumns);
  }
  std::unique_ptr<TDBXTable> FetchForeignKeyColumns(const TDBXName&, const TDBXName&,
                                                    const TDBXName& table, const TDBXName&,
                                                    const TDBXName&, const TDBXName&,
                                                    const TDBXName& primaryTable,
                                                    const TDBXName&) override {
    ++Reads;
    // The writer asks in two directions: with table set for the keys a table holds, with
    // primaryTable set for the keys that refer to it. Exactly one may be set, since the choice of
    // rows below depends on it.
    EXPECT_TRUE(table.has_value() != primaryTable.has_value());
    return Collection(N::ForeignKeyColumns, table ? OwnKeys : ReferencingKeys);
  }
};

// Stands in for a connection and records the transaction calls. Queries throw, so a catalog read
// that is not answered by TFixedReader fails the test instead of going unnoticed.
class TCountingContext : public TDBXProviderContext {
public:
  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView, const std::vector<UnicodeString>&,
                                          const std::vector<TDBXName>&) override {
    throw TDBXError(u"no queries here");
  }
  Int64 ExecuteStatement(UnicodeStringView sql) override {
    Statements.emplace_back(sql);
    if (FailOn && Statements.size() == FailOn) throw TDBXError(u"statement failed");
    return 0;
  }
  UnicodeString GetVendorProperty(UnicodeStringView) override { return {}; }
  void StartTransaction() override { Log += "S"; }
  void Commit() override { Log += "C"; }
  void Rollback() override { Log += "R"; }

  // One letter per call in order: "SC" is a started and committed transaction, "SR" one rolled
  // back.
  std::string Log;
  std::vector<UnicodeString> Statements;
  size_t FailOn = 0;
};

// Column rows of table public.t, accepted: a int, b int not null, c text, d int default 1.
std::unique_ptr<TDBXTable> ColumnsOfT() {
  // Fields run catalog, schema, table, name, type, precision, scale, position, default, nullable,
  // auto-increment, counted from 0. The numbers the tests pass to SetValue are indexes into this
  // order, so 3 renames and 9 changes nullability.
  return Collection(N::Columns,
                    {{V(nullptr), V(u"public"), V(u"t"), V(u"a"), V(u"integer"), V(nullptr),
                      V(nullptr), V(1), V(nullptr), V(0), V(0)},
                     {V(nullptr), V(u"public"), V(u"t"), V(u"b"), V(u"integer"), V(nullptr),
                      V(nullptr), V(2), V(nullptr), V(0), V(0)},
                     {V(nullptr), V(u"public"), V(u"t"), V(u"c"), V(u"text"), V(nullptr),
                      V(nullptr), V(3), V(nullptr), V(1), V(0)},
                     {V(nullptr), V(u"public"), V(u"t"), V(u"d"), V(u"integer"), V(nullptr),
                      V(nullptr), V(4), V(u"1"), V(1), V(0)}});
}

// Moves the cursor to the column named name.
void Seek(TDBXTable& columns, const char16_t* name) {
  // First stops before the first row, so column a is found as well. A column that was renamed has
  // to be looked up by its new name, and after FAIL the calling test carries on.
  columns.First();
  while (columns.Next())
    if (columns.Value(3).AsString() == name) return;
  FAIL() << "no column " << ToUtf8(name);
}

// The inserted row has no earlier version, which is what sets an added column apart from a changed
// one. Scale and position are left null. The cursor stays on the new row, so a test that goes on
// to edit another column has to call Seek.
void AddColumn(TDBXTable& columns, const char16_t* name, const char16_t* type, Variant precision,
               const char16_t* defaultText, int nullable) {
  columns.Insert();
  const std::vector<Variant> values{V(nullptr), V(u"public"), V(u"t"), V(name), V(type), precision,
                                    V(nullptr), V(nullptr), V(defaultText), V(nullable), V(0)};
  for (size_t c = 0; c < values.size(); ++c) columns.SetValue(static_cast<Integer>(c), values[c]);
}

// The original is fixed as public.t; the arguments give the schema and name wanted. Passing public
// and t means the table itself is unchanged.
TDBXTableRow TableItem(const char16_t* schema, const char16_t* name) {
  auto original = std::make_shared<const TDBXTableRow>(
      N::Tables, std::vector<Variant>{V(nullptr), V(u"public"), V(u"t"), V(u"TABLE")});
  return TDBXTableRow(N::Tables, {V(nullptr), V(schema), V(name), V(u"TABLE")}, original);
}

// Runs the writer without a server and compares the script text exactly, spaces and line breaks
// included. Tests change Columns, or the rows in Reader, and then call Script.
class WriterScript : public ::testing::Test {
protected:
  void SetUp() override {
    auto reader = std::make_unique<TFixedReader>();
    // Taken before the move, because the writer owns the reader from then on. Tests use this
    // pointer to change the fixed rows, and it is valid as long as the writer keeps that reader.
    Reader = reader.get();
    Writer.SetMetaDataReader(std::move(reader));
    Writer.SetContext(&Context);
    // t: primary key on a, an index on (b, c), an index on expressions only (no column rows);
    // its key t_fk (b, d) on public.p; public.u's key u_fk (x) on t (a).
    Reader->Indexes = {{V(nullptr), V(u"public"), V(u"t"), V(u"t_pkey"), V(u"t_pkey"), V(1), V(1), V(1)},
                       {V(nullptr), V(u"public"), V(u"t"), V(u"t_bc_idx"), V(nullptr), V(0), V(0), V(1)},
                       {V(nullptr), V(u"public"), V(u"t"), V(u"t_expr_idx"), V(nullptr), V(0), V(0), V(1)}};
    Reader->IndexColumns = {{V(nullptr), V(u"public"), V(u"t"), V(u"t_bc_idx"), V(u"b"), V(1), V(1)},
                            {V(nullptr), V(u"public"), V(u"t"), V(u"t_bc_idx"), V(u"c"), V(2), V(1)},
                            {V(nullptr), V(u"public"), V(u"t"), V(u"t_pkey"), V(u"a"), V(1), V(1)}};
    // Two rows make one key of two columns: b refers to k1 and d to k2, with the last field giving
    // the place in the key.
    Reader->OwnKeys = {{V(nullptr), V(u"public"), V(u"t"), V(u"t_fk"), V(u"b"), V(nullptr),
                        V(u"public"), V(u"p"), V(u"p_key"), V(u"k1"), V(1)},
                       {V(nullptr), V(u"public"), V(u"t"), V(u"t_fk"), V(u"d"), V(nullptr),
                        V(u"public"), V(u"p"), V(u"p_key"), V(u"k2"), V(2)}};
    Reader->ReferencingKeys = {{V(nullptr), V(u"public"), V(u"u"), V(u"u_fk"), V(u"x"), V(nullptr),
                                V(u"public"), V(u"t"), V(u"t_pkey"), V(u"a"), V(1)}};
    Columns = ColumnsOfT();
  }

  // The table reads are repeated on each call, and the edits in Columns stay. A test that wants a
  // second, unrelated script has to reload Columns first.
  std::string Script(const TDBXTableRow& item) {
    UnicodeString buffer;
    Writer.MakeSqlAlter(buffer, item, Columns.get());
    return ToUtf8(buffer);
  }
  std::string Script() { return Script(TableItem(u"public", u"t")); }

  TDBXBrenlowPostgreSQLMetaDataWriter Writer;
  TCountingContext Context;
  TFixedReader* Reader = nullptr;
  std::unique_ptr<TDBXTable> Columns;
};

// With no column clauses the first statement shrinks to a lone semicolon, and the rename follows
// as a statement of its own. t_pkey is on a, yet no line mentions it, since PostgreSQL carries
// indexes and keys through a rename.
TEST_F(WriterScript, ColumnRenameAloneLeavesIndexesAndKeysToTheServer) {
  Seek(*Columns, u"a");
  Columns->SetValue(3, V(u"a2"));
  EXPECT_EQ(Script(), "\n;\n ALTER TABLE public.t \n  RENAME COLUMN a TO a2;\n\n");
  // The reads ran in one transaction of their own.
  EXPECT_EQ(Context.Log, "SC");
  // Indexes, index columns, own keys and referencing keys: the four reads happen even though this
  // change loses nothing.
  EXPECT_EQ(Reader->Reads, 4);
}

TEST_F(WriterScript, DefaultAndNullabilityClauses) {
  // Ordinal is the field to change and Clause the one clause expected from it; a null Clause means
  // the change must leave no trace in the script.
  struct TCase {
    const char16_t* Column;
    Integer Ordinal;
    Variant Value;
    const char* Clause;
  };
  // A null default and an empty one both mean no default, and a null nullable field counts as
  // nullable. A precision of 20 on an integer still yields a plain "TYPE integer", as that type
  // takes no length. The two spaces in "SET  DEFAULT" belong to the expected text.
  const TCase cases[] = {
      {u"c", 8, V(u"5"), "ALTER COLUMN c SET  DEFAULT 5"},
      {u"d", 8, V(nullptr), "ALTER COLUMN d DROP DEFAULT"},
      {u"d", 8, V(u""), "ALTER COLUMN d DROP DEFAULT"},
      {u"c", 9, V(0), "ALTER COLUMN c SET NOT NULL"},
      {u"b", 9, V(1), "ALTER COLUMN b DROP NOT NULL"},
      {u"b", 9, V(nullptr), "ALTER COLUMN b DROP NOT NULL"},
      {u"d", 4, V(u"bigint"), "ALTER COLUMN d TYPE bigint"},
      {u"c", 4, V(u"varchar"), "ALTER COLUMN c TYPE varchar"},
      {u"d", 5, V(20), "ALTER COLUMN d TYPE integer"},
      // Positions and auto-increment are not written: the column stays out of the statement.
      {u"c", 7, V(9), nullptr},
      {u"c", 10, V(1), nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Column) + " " + std::to_string(c.Ordinal));
    // Fresh rows for each case, or the edits of earlier cases would add their clauses to this
    // script.
    Columns = ColumnsOfT();
    Seek(*Columns, c.Column);
    Columns->SetValue(c.Ordinal, c.Value);
    // Without a clause the ALTER TABLE line goes too, and what remains is the bare semicolon
    // between line breaks.
    const std::string expected =
        c.Clause ? "\nALTER TABLE public.t\n  " + std::string(c.Clause) + ";\n\n" : "\n;\n\n";
    EXPECT_EQ(Script(), expected);
  }
}

// Type and precision join in one clause, varchar(20). The rename comes last and in a separate
// statement, because PostgreSQL does not combine RENAME COLUMN with other actions; the clauses
// before it can therefore still say c.
TEST_F(WriterScript, EachChangeOfAColumnIsAClauseOfItsOwn) {
  Seek(*Columns, u"c");
  Columns->SetValue(4, V(u"varchar"));
  Columns->SetValue(5, V(20));
  Columns->SetValue(8, V(u"'x'"));
  Columns->SetValue(9, V(0));
  Columns->SetValue(3, V(u"c2"));
  EXPECT_EQ(Script(),
            "\nALTER TABLE public.t\n  ALTER COLUMN c TYPE varchar(20),\n  ALTER COLUMN c SET  "
            "DEFAULT 'x',\n  ALTER COLUMN c SET NOT NULL;\n ALTER TABLE public.t \n  RENAME COLUMN c "
            "TO c2;\n\n");
}

// The drop is written first although the test makes it last. For f, the null scale becomes 0 in
// numeric(7,0), the null default gives no DEFAULT and nullable 1 gives no NOT NULL; e has a
// default and nullable 0, so it gets both.
TEST_F(WriterScript, AddsAndDropsColumnsInOneStatementTheDropFirst) {
  AddColumn(*Columns, u"e", u"varchar", V(10), u"'x'", 0);
  AddColumn(*Columns, u"f", u"numeric", V(7), nullptr, 1);
  Seek(*Columns, u"d");
  Columns->DeleteRow();
  // d goes with t_fk: the server drops the key with the column; the script says so.
  EXPECT_EQ(Script(),
            "ALTER TABLE public.t DROP CONSTRAINT t_fk;\n"
            "\nALTER TABLE public.t\n  DROP COLUMN d,\n  ADD COLUMN e varchar(10) DEFAULT 'x' NOT NULL,"
            "\n  ADD COLUMN f numeric(7,0);\n\n"
            "-- The constraint: t_fk could not be recreated, because the column: d was dropped.\n");
}

// u_fk gets a DROP CONSTRAINT because it belongs to another table. t_pkey gets none, since it
// disappears with column a, but both are listed as lost. t_fk covers b and d and is not mentioned.
TEST_F(WriterScript, DroppingAColumnDropsTheKeysOnItAndListsWhatIsLost) {
  Seek(*Columns, u"a");
  Columns->DeleteRow();
  Seek(*Columns, u"c");
  Columns->SetValue(3, V(u"c2"));
  // u_fk on t (a) would keep a from being dropped; t_bc_idx (c renamed) and t_expr_idx stay.
  EXPECT_EQ(Script(),
            "ALTER TABLE public.u DROP CONSTRAINT u_fk;\n"
            "\nALTER TABLE public.t\n  DROP COLUMN a;\n"
            " ALTER TABLE public.t \n  RENAME COLUMN c TO c2;\n\n"
            "-- The constraint: t_pkey could not be recreated, because the column: a was dropped.\n"
            "-- The constraint: u_fk could not be recreated, because the column: a was dropped.\n");
}

TEST_F(WriterScript, UnchangedColumnsKeepTheirIndexes) {
  // Only c is dropped: the indexes on a and b (unchanged columns, no original row) stay.
  Seek(*Columns, u"c");
  Columns->DeleteRow();
  const std::string script = Script();
  EXPECT_EQ(script.find("t_pkey"), std::string::npos) << script;
  EXPECT_EQ(script.find("u_fk"), std::string::npos) << script;
  EXPECT_EQ(script.find("t_fk"), std::string::npos) << script;
  // t_bc_idx covers b and c, and losing one of its columns is enough for the whole index to go.
  EXPECT_NE(script.find("-- The constraint: t_bc_idx could not be recreated, because the column: c "
                        "was dropped.\n"),
            std::string::npos)
      << script;
  // An index on expressions only is never written as an index without columns.
  EXPECT_EQ(script.find("CREATE"), std::string::npos) << script;
  EXPECT_EQ(script.find("t_expr_idx"), std::string::npos) << script;
}

// The earlier statements name the table t, so its rename has to come after them.
TEST_F(WriterScript, TableRenameIsAStatementOfItsOwnAfterTheColumnRenames) {
  AddColumn(*Columns, u"e", u"integer", V(nullptr), nullptr, 1);
  Seek(*Columns, u"b");
  Columns->SetValue(3, V(u"b2"));
  EXPECT_EQ(Script(TableItem(u"public", u"t2")),
            "\nALTER TABLE public.t\n  ADD COLUMN e integer;\n"
            " ALTER TABLE public.t \n  RENAME COLUMN b TO b2;\n"
            " ALTER TABLE public.t RENAME TO t2;\n\n");
  // Reloaded so that the added e and the renamed b do not show up in the second script.
  Columns = ColumnsOfT();
  // The rename runs first, so SET SCHEMA must already use the new name: public.t becomes
  // public.t3, and that moves to other.
  EXPECT_EQ(Script(TableItem(u"other", u"t3")),
            "\n;\n ALTER TABLE public.t RENAME TO t3;\n ALTER TABLE public.t3 SET SCHEMA other;\n\n");
}

TEST_F(WriterScript, NamesFromOutsideStayNames) {
  // With the fixture's own rows gone, the key with the odd name is the one key the script has to
  // deal with.
  Reader->Indexes.clear();
  Reader->IndexColumns.clear();
  Reader->OwnKeys.clear();
  Reader->ReferencingKeys = {{V(nullptr), V(u"public"), V(u"u"), V(u"k\n; DROP TABLE u; --"),
                              V(u"x"), V(nullptr), V(u"public"), V(u"t"), V(u"t_pkey"), V(u"a"),
                              V(1)}};
  AddColumn(*Columns, u"x\"; DROP TABLE t; --", u"int; DROP TABLE t", V(nullptr), nullptr, 1);
  Seek(*Columns, u"a");
  Columns->DeleteRow();
  const std::string script = Script(TableItem(u"public", u"T; DROP TABLE t"));
  // Names are quoted and a quote inside one is doubled; the type is quoted as a name too. In the
  // closing comment line the key's line break becomes a space, because a real one would end the
  // comment and leave "; DROP TABLE u" as SQL.
  EXPECT_EQ(script,
            "ALTER TABLE public.u DROP CONSTRAINT \"k\n; DROP TABLE u; --\";\n"
            "\nALTER TABLE public.t\n  DROP COLUMN a,\n"
            "  ADD COLUMN \"x\"\"; DROP TABLE t; --\" \"int; DROP TABLE t\";\n"
            " ALTER TABLE public.t RENAME TO \"T; DROP TABLE t\";\n\n"
            "-- The constraint: \"k ; DROP TABLE u; --\" could not be recreated, because the column: "
            "a was dropped.\n");
  // Split as the framework runs it: three statements, each an ALTER TABLE.
  const std::vector<UnicodeString> statements = SplitSqlStatements(FromUtf8(script));
  // Dropping the key, changing the columns and renaming the table. The semicolons inside quoted
  // names split nothing, and the trailing comment makes no statement.
  ASSERT_EQ(statements.size(), 3u);
  // rfind with position 0 tests for a prefix.
  for (const UnicodeString& s : statements) EXPECT_EQ(s.rfind(u"ALTER TABLE ", 0), 0u) << ToUtf8(s);
}

TEST_F(WriterScript, AKeyOfTheTableOnItselfIsDroppedOnce) {
  // The server answers a key of t on t both as t's key and as one that references t.
  const std::vector<Variant> self{V(nullptr), V(u"public"), V(u"t"), V(u"t_self"), V(u"b"),
                                  V(nullptr), V(u"public"), V(u"t"), V(u"t_pkey"), V(u"a"), V(1)};
  // Another key of t follows it among t's own keys.
  Reader->OwnKeys = {self, {V(nullptr), V(u"public"), V(u"t"), V(u"t_zfk"), V(u"b"), V(nullptr),
                            V(u"public"), V(u"p"), V(u"p_key"), V(u"k1"), V(1)}};
  // The same row in both lists. With t_zfk after it in OwnKeys, the two copies of t_self are not
  // neighbours, so a check against the previous key alone would not notice the repeat.
  Reader->ReferencingKeys = {self};
  Seek(*Columns, u"a");
  Columns->DeleteRow();
  const std::string script = Script();
  const std::string drop = "ALTER TABLE public.t DROP CONSTRAINT t_self;\n";
  ASSERT_EQ(script.rfind(drop, 0), 0u) << script;
  // The search starts behind the first copy, so any hit is a second DROP CONSTRAINT, which would
  // fail on the server because the key is already gone.
  EXPECT_EQ(script.find(drop, drop.size()), std::string::npos) << script;
  // The dropped key and the dropped column; the comment lines listing the losses do not count.
  EXPECT_EQ(SplitSqlStatements(FromUtf8(script)).size(), 2u);
}

TEST_F(WriterScript, AFailedReadRollsBackAndPropagates) {
  Reader->FailIndexes = true;
  Seek(*Columns, u"a");
  Columns->SetValue(3, V(u"a2"));
  EXPECT_THROW(Script(), TDBXError);
  // The transaction opened for the reads is rolled back and not committed, and the reader's error
  // still reaches the caller.
  EXPECT_EQ(Context.Log, "SR");
}

// The error comes before anything is read or written, so the buffer stays empty and Reads stays 0.
TEST_F(WriterScript, AnotherCollectionGoesToTheFrameworkWriter) {
  UnicodeString buffer;
  TDBXTableRow view(N::Views, {V(nullptr), V(u"public"), V(u"v"), V(u"SELECT 1")});
  try {
    Writer.MakeSqlAlter(buffer, view, Columns.get());
    ADD_FAILURE() << "no error";
  } catch (const TDBXError& e) {
    EXPECT_EQ(e.Message(), u"Cannot alter an item of the collection Views");
  }
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(Reader->Reads, 0);
}

// A writer whose server generates an index per foreign key.
class TKeyIndexWriter : public TDBXBrenlowPostgreSQLMetaDataWriter {
public:
  UnicodeString GetSqlKeyGeneratedIndexName() const override { return Suffix; }
  // The ending that turns a key's name into that of its index: with "_gen", key t_fk has index
  // t_fk_gen.
  UnicodeString Suffix;
};

// Dropping d costs the table index t_fk_gen. With an empty suffix it is an ordinary index and is
// listed as lost; with "_gen" its name matches key t_fk and it is left out. The key is on b, so it
// is not affected itself.
TEST(WriterKeyGeneratedIndexes, AreRemovedOnlyWhenTheServerGeneratesThem) {
  for (const char16_t* suffix : {u"", u"_gen"}) {
    SCOPED_TRACE(ToUtf8(suffix));
    TKeyIndexWriter writer;
    writer.Suffix = suffix;
    auto reader = std::make_unique<TFixedReader>();
    reader->Indexes = {{V(nullptr), V(u"public"), V(u"t"), V(u"t_fk_gen"), V(nullptr), V(0), V(0), V(1)}};
    reader->IndexColumns = {{V(nullptr), V(u"public"), V(u"t"), V(u"t_fk_gen"), V(u"d"), V(1), V(1)}};
    reader->OwnKeys = {{V(nullptr), V(u"public"), V(u"t"), V(u"t_fk"), V(u"b"), V(nullptr),
                        V(u"public"), V(u"p"), V(u"p_key"), V(u"k1"), V(1)}};
    writer.SetMetaDataReader(std::move(reader));
    auto columns = ColumnsOfT();
    Seek(*columns, u"d");
    columns->DeleteRow();
    UnicodeString buffer;
    writer.MakeSqlAlter(buffer, TableItem(u"public", u"t"), columns.get());
    const bool listed = ToUtf8(buffer).find("t_fk_gen") != std::string::npos;
    EXPECT_EQ(listed, UnicodeStringView(suffix).empty()) << ToUtf8(buffer);
  }
}

// The argument is a set of bits, and it is supported when none falls outside 9197, which is 1 + 4
// + 8 + 32 + 64 + 128 + 256 + 512 + 8192. One foreign bit spoils the sum: 4 + 16 fails because of
// 16, and 9197 + 4096 because of 4096.
TEST(PostgreSQLMetaDataWriter, SupportedTableAlterations) {
  TDBXBrenlowPostgreSQLMetaDataWriter writer;
  for (Integer bits : {4, 8, 512, 8192, 4 + 8, 8 + 512 + 8192, 1, 32 + 64 + 128 + 256, 9197})
    EXPECT_TRUE(writer.SupportedTableAlteration(bits)) << bits;
  for (Integer bits : {2, 16, 1024, 2048, 4096, 4 + 16, 8192 + 1024, 512 + 2048, 9197 + 4096})
    EXPECT_FALSE(writer.SupportedTableAlteration(bits)) << bits;
}

TEST(PostgreSQLMetaDataWriter, CapabilitiesAndItsReader) {
  TDBXBrenlowPostgreSQLMetaDataWriter writer;
  EXPECT_FALSE(writer.IsCatalogsSupported());
  EXPECT_TRUE(writer.IsSchemasSupported());
  EXPECT_FALSE(writer.IsMultipleStatementsSupported());
  EXPECT_TRUE(writer.IsIndexNamesGlobal());
  EXPECT_FALSE(writer.IsDescendingIndexConstraintsSupported());
  EXPECT_EQ(writer.GetAlterTableSupport(), 9197);
  EXPECT_EQ(writer.GetSqlRenameTable(), u"ALTER TABLE :TABLE_NAME RENAME TO :NEW_TABLE_NAME");
  // No reader was set here, so the writer has to supply its own, and it does so before Open.
  TDBXBaseMetaDataReader* reader = writer.MetaDataReader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->ClassType(), TDBXPostgreSQLMetaDataReader::StaticClass());
  writer.Open();
  // Open must keep the reader already handed out; a replacement would leave earlier callers with a
  // pointer to the old one.
  EXPECT_EQ(writer.MetaDataReader(), reader);
}

// Walks the same registrations through two ways of loading, first the units linked into the
// program and then the library. Both rounds use the same process-wide registries, so the second
// also shows that the first cleaned up after itself.
TEST(PostgreSQLMetaDataRegistrations, LastFromPackageLoadToUnload) {
  const UnicodeString factory = u"TDBXBrenlowPostgreSQLMetaDataCommandFactory";
  TClassRegistry& classes = TClassRegistry::GetClassRegistry();
  // The checks after unloading mean something just when the names were absent at the start.
  ASSERT_FALSE(classes.HasClass(factory));
  ASSERT_FALSE(TDBXMetaDataWriterFactory::FindWriterClass(u"BrenlowPostgreSQL"));
  // The units linked into this program, then the package library.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Stays empty in the first round, where Initialize and Finalize do the work of loading and
    // unloading.
    std::unique_ptr<TDBXPackage> package;
    if (round == 0) {
      DBXBrenlowPostgreSQLDriverUnits().Initialize();
    } else {
      package = TDBXPackage::Load(HARLIX_PACKAGE_290);
    }
    // Stops here when the class is missing, since the instance created next is used at once.
    ASSERT_TRUE(classes.HasClass(factory));
    std::unique_ptr<TDBXMetaDataCommandFactory> f = classes.CreateInstance(factory);
    EXPECT_EQ(f->ClassName(), factory);
    std::unique_ptr<TDBXBaseMetaDataReader> reader = f->CreateMetaDataReader();
    EXPECT_EQ(reader->ClassName(), u"TDBXPostgreSQLMetaDataReader");
    TCountingContext context;
    EXPECT_EQ(f->CreateCommand(&context)->Context(), &context);
    std::unique_ptr<TDBXBaseMetaDataWriter> writer =
        TDBXMetaDataWriterFactory::CreateWriter(u"BrenlowPostgreSQL");
    EXPECT_EQ(writer->ClassName(), u"TDBXBrenlowPostgreSQLMetaDataWriter");
    ASSERT_NE(writer->MetaDataReader(), nullptr);
    EXPECT_EQ(writer->MetaDataReader()->ClassName(), u"TDBXPostgreSQLMetaDataReader");
    // These objects run code from the package, destructors included, so they must be gone before
    // the library is unloaded.
    reader.reset();
    writer.reset();
    f.reset();
    if (round == 0) {
      DBXBrenlowPostgreSQLDriverUnits().Finalize();
    } else {
      package.reset();
    }
    EXPECT_FALSE(classes.HasClass(factory));
    EXPECT_FALSE(TDBXMetaDataWriterFactory::FindWriterClass(u"BrenlowPostgreSQL"));
    // Asking for a writer that is no longer registered raises an error; it does not return an
    // empty pointer.
    EXPECT_THROW(TDBXMetaDataWriterFactory::CreateWriter(u"BrenlowPostgreSQL"), TDBXError);
  }
}

}  // namespace
