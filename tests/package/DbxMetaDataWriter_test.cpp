// The framework stand-in's metadata writing: a table's changes, the writer base's text
// operations, and the running of a script.
#include "DbxMetaDataWriter.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

namespace {

// The tests cover the way from an edited table to executed SQL: a table keeps apart its inserted,
// updated and deleted rows, a writer turns names and types into text, and a script is split and
// run through a context. TScriptContext and TScriptWriter let the script test choose what the
// database supports and read back the order of calls as one string. Names collects the first
// column and leaves the cursor past the last row, so a caller needs First and Next again before it
// reads a row.
std::vector<std::string> Names(TDBXTable& t) {
  std::vector<std::string> out;
  t.First();
  while (t.Next()) out.push_back(ToUtf8(t.Value(0).AsString()));
  return out;
}

// Each of the rows a to d takes a different path, with e and f added later, so that one table
// holds every kind of change at once.
TEST(DBXTableChanges, KeepOriginalRowsAndShowEachKindApart) {
  TDBXTable t(u"Columns", {{u"Name"}, {u"Type"}});
  for (const char16_t* name : {u"a", u"b", u"c", u"d"}) {
    t.Insert();
    t.SetValue(0, Variant(UnicodeString(name)));
  }
  // The cursor is still on d, the last row inserted. An inserted row has no original to go back
  // to.
  EXPECT_EQ(t.RowState(), TDBXRowState::Inserted);
  EXPECT_EQ(t.CurrentRow().OriginalRow(), nullptr);
  // Makes the four rows the baseline; without this, the edits below would only alter rows that
  // still count as inserted.
  t.AcceptChanges();
  t.First();
  ASSERT_TRUE(t.Next());  // a: renamed twice, the original stays the first one
  EXPECT_EQ(t.RowState(), TDBXRowState::Unchanged);
  t.SetValue(0, Variant(u"a2"));
  t.SetValue(0, Variant(u"a3"));
  EXPECT_EQ(t.RowState(), TDBXRowState::Updated);
  ASSERT_NE(t.CurrentRow().OriginalRow(), nullptr);
  EXPECT_EQ(t.CurrentRow().OriginalRow()->Text(0), u"a");
  ASSERT_TRUE(t.Next());  // b: changed, then deleted: deleted as it was
  // Changes b before deleting it, so that the deleted row can be seen to keep "b" and not "b2" as
  // its original.
  t.SetValue(0, Variant(u"b2"));
  t.DeleteRow();
  ASSERT_TRUE(t.Next());  // c: left alone
  EXPECT_EQ(t.CurrentRow().Text(0), u"c");
  // Insert makes the new row current although the cursor stood on c, so the following SetValue and
  // DeleteRow touch only the new row.
  t.Insert();  // e: inserted and deleted again: gone without a trace
  t.SetValue(0, Variant(u"e"));
  t.DeleteRow();
  t.Insert();
  t.SetValue(0, Variant(u"f"));

  // The live rows leave out b and e, and f follows d although it was inserted while the cursor was
  // further up.
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a3", "c", "d", "f"}));
  auto deleted = t.DeletedRows();
  EXPECT_EQ(Names(*deleted), (std::vector<std::string>{"b"}));
  // Names ran the cursor to the end, so it is taken back before the row is inspected.
  deleted->First();
  ASSERT_TRUE(deleted->Next());
  EXPECT_EQ(deleted->RowState(), TDBXRowState::Deleted);
  EXPECT_EQ(deleted->CurrentRow().OriginalRow()->Text(0), u"b");
  EXPECT_EQ(Names(*t.InsertedRows()), (std::vector<std::string>{"f"}));
  auto updated = t.UpdatedRows();
  EXPECT_EQ(Names(*updated), (std::vector<std::string>{"a3"}));
  updated->First();
  ASSERT_TRUE(updated->Next());
  EXPECT_EQ(updated->CurrentRow().OriginalRow()->Text(0), u"a");
  // The table of changes carries the source's name and columns, not just its rows.
  EXPECT_EQ(updated->DBXTableName(), u"Columns");
  EXPECT_EQ(updated->ColumnCount(), 2);

  // Accepting again makes the present rows the new baseline, so all three kinds of change must be
  // empty.
  t.AcceptChanges();
  EXPECT_EQ(t.DeletedRows()->RowCount(), 0);
  EXPECT_EQ(t.UpdatedRows()->RowCount(), 0);
  EXPECT_EQ(t.InsertedRows()->RowCount(), 0);
}

TEST(SplitSqlStatements, SplitsOnlyWhereSqlEndsAStatement) {
  struct TCase {
    const char16_t* Script;
    std::vector<std::u16string> Statements;
  };
  // A semicolon splits only outside quotes, comments and dollar-quoted bodies. In the first case
  // the blank before the second semicolon is trimmed and the empty statement after it dropped,
  // leaving A and B. A comment stays with the statement that follows it, but a piece made of
  // nothing but a comment is no statement.
  const TCase cases[] = {
      {u"A;\nB ;\n;\n", {u"A", u"B"}},
      {u"SELECT 'a;b', \"c;d\"; E", {u"SELECT 'a;b', \"c;d\"", u"E"}},
      {u"-- x; y\nA; /* ; */ B", {u"-- x; y\nA", u"/* ; */ B"}},
      {u"-- only a comment; still one\n", {}},
      {u"DO $$ BEGIN; END $$; C", {u"DO $$ BEGIN; END $$", u"C"}},
      {u"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Script));
    const std::vector<UnicodeString> got = SplitSqlStatements(c.Script);
    EXPECT_EQ(std::vector<std::u16string>(got.begin(), got.end()), c.Statements);
  }
}

// Writes every transaction call and statement into Log in the order they arrive: S, C and R for
// start, commit and rollback, and each statement in brackets.
class TScriptContext : public TDBXProviderContext {
public:
  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView, const std::vector<UnicodeString>&,
                                          const std::vector<TDBXName>&) override {
    return std::make_unique<TDBXTable>(u"", std::vector<TDBXValueType>{});
  }
  Int64 ExecuteStatement(UnicodeStringView sql) override {
    // Logged before the throw, so a failing statement still shows up in the expected string.
    Log += "[" + ToUtf8(sql) + "]";
    if (sql == u"BAD") throw TDBXError(u"bad statement");
    return 0;
  }
  UnicodeString GetVendorProperty(UnicodeStringView) override { return {}; }
  void StartTransaction() override { Log += "S"; }
  void Commit() override { Log += "C"; }
  void Rollback() override { Log += "R"; }
  std::string Log;
};

class TScriptWriter : public TDBXBaseMetaDataWriter {
  RTL_CLASS(TScriptWriter, TDBXBaseMetaDataWriter)
  bool IsMultipleStatementsSupported() const override { return Multiple; }
  // The two flags are plain fields, so each case can set what the writer claims to support before
  // the script runs.
  bool IsSerializedIsolationSupported() const override { return Serialized; }
  bool Multiple = false;
  bool Serialized = true;
};

TEST(ExecuteMetaDataScript, RunsTheScriptAsOneTransaction) {
  struct TCase {
    bool Multiple, Serialized;
    const char16_t* Script;
    const char* Log;
    bool Fails;
  };
  // With Multiple the script goes out whole; otherwise it goes statement by statement. With
  // Serialized it is wrapped in a transaction: "A; BAD; C;" logs S[A][BAD]R, so the third
  // statement is not run and the rollback follows. Without Serialized the same script logs only
  // [A][BAD], as there is no transaction to roll back. A script with no statements still starts
  // and commits one.
  const TCase cases[] = {
      {false, true, u"A;\nB;\n", "S[A][B]C", false},
      {false, true, u"A;\nBAD;\nC;\n", "S[A][BAD]R", true},
      {true, true, u"A;\nB;\n", "S[A;\nB;\n]C", false},
      {false, false, u"A;\nBAD;\nC;\n", "[A][BAD]", true},
      {false, true, u";\n", "SC", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Script));
    // Created anew for each case, so Log starts empty.
    TScriptContext context;
    TScriptWriter writer;
    writer.Multiple = c.Multiple;
    writer.Serialized = c.Serialized;
    writer.SetContext(&context);
    if (c.Fails) {
      EXPECT_THROW(ExecuteMetaDataScript(writer, c.Script), TDBXError);
    } else {
      ExecuteMetaDataScript(writer, c.Script);
    }
    // Checked after a failure too, because what ran before the exception is the point of those
    // cases.
    EXPECT_EQ(context.Log, c.Log);
  }
}

// A reader that quotes every name and knows two types.
class TQuotingReader : public TDBXBaseMetaDataReader {
public:
  std::vector<TDBXDataTypeDescription> GetDataTypeDescriptions() const override {
    TDBXDataTypeDescription numeric;
    numeric.TypeName = u"numeric";
    // {0} and {1} take the precision and the scale; integer has no placeholders, so its row's
    // numbers have nowhere to go.
    numeric.CreateFormat = u"numeric({0},{1})";
    TDBXDataTypeDescription integer;
    integer.TypeName = u"integer";
    integer.CreateFormat = u"integer";
    return {numeric, integer};
  }
};

TEST(DBXBaseMetaDataWriter, WritesNamesAndTypesAsTheReaderSays) {
  TDBXBaseMetaDataWriter writer;
  writer.SetMetaDataReader(std::make_unique<TQuotingReader>());
  // Builds a row of eleven values in which only the slots the type and nullability code depends on
  // are filled: 5 for precision, 6 for scale and 9 for nullable.
  auto column = [](Variant precision, Variant scale, Variant nullable) {
    std::vector<Variant> v(11, Variant::Null());
    v[5] = std::move(precision);
    v[6] = std::move(scale);
    v[9] = std::move(nullable);
    return TDBXTableRow(u"Columns", std::move(v));
  };
  struct TCase {
    const char16_t* Type;
    TDBXTableRow Row;
    const char16_t* Expected;
  };
  // Type names are matched without regard to case and written in the reader's spelling. A missing
  // scale becomes 0, and a missing precision drops the parentheses altogether. A type the reader
  // does not know is written as a quoted name with its inner quotes doubled, so its text cannot
  // end the identifier early.
  const TCase cases[] = {
      {u"NUMERIC", column(Variant(10), Variant(2), Variant::Null()), u"numeric(10,2)"},
      {u"numeric", column(Variant(10), Variant::Null(), Variant::Null()), u"numeric(10,0)"},
      {u"numeric", column(Variant::Null(), Variant::Null(), Variant::Null()), u"numeric"},
      {u"integer", column(Variant(99), Variant::Null(), Variant::Null()), u"integer"},
      {u"x\"); DROP", column(Variant::Null(), Variant::Null(), Variant::Null()), u"\"x\"\"); DROP\""},
  };
  for (const TCase& c : cases) {
    UnicodeString buffer;
    writer.MakeSqlDataType(buffer, c.Type, c.Row);
    EXPECT_EQ(buffer, c.Expected);
  }
  UnicodeString buffer;
  // Only an explicit 0 produces NOT NULL; both 1 and an unknown value leave the buffer as it was.
  writer.MakeSqlNullable(buffer, column(Variant::Null(), Variant::Null(), Variant(1)));
  writer.MakeSqlNullable(buffer, column(Variant::Null(), Variant::Null(), Variant::Null()));
  EXPECT_EQ(buffer, u"");
  writer.MakeSqlNullable(buffer, column(Variant::Null(), Variant::Null(), Variant(0)));
  EXPECT_EQ(buffer, u" NOT NULL");

  buffer.clear();
  // The calls append to the buffer, and an empty catalog or schema is left out together with its
  // dot.
  writer.MakeSqlObjectName(buffer, u"", u"s", u"t");
  buffer += u' ';
  writer.MakeSqlObjectName(buffer, u"c", u"", u"t");
  EXPECT_EQ(buffer, u"\"s\".\"t\" \"c\".\"t\"");
  buffer.clear();
  // The row is read by position: after the null in slot 0 come schema, table and constraint name.
  writer.MakeSqlDropForeignKey(buffer, TDBXTableRow(u"ForeignKeyColumns",
                                                    {Variant::Null(), Variant(u"s"), Variant(u"u"),
                                                     Variant(u"k")}));
  EXPECT_EQ(buffer, u"ALTER TABLE \"s\".\"u\" DROP CONSTRAINT \"k\";\n");
}

// The registry is shared by the whole process, so the test ends by removing what it added. Removal
// needs both the name and the class to match, which keeps one class from removing an entry that
// belongs to another.
TEST(TDBXMetaDataWriterFactory, RegistersByDriverNameIgnoringCase) {
  using TWriterClass = TDBXMetaDataWriterClass;
  TDBXMetaDataWriterFactory::RegisterWriter(u"Some", TWriterClass::Of<TScriptWriter>());
  EXPECT_TRUE(TDBXMetaDataWriterFactory::FindWriterClass(u"SOME"));
  // Another class's removal leaves the entry alone.
  TDBXMetaDataWriterFactory::UnRegisterWriter(u"some", TWriterClass::Of<TDBXBaseMetaDataWriter>());
  EXPECT_TRUE(TDBXMetaDataWriterFactory::FindWriterClass(u"Some"));
  TDBXMetaDataWriterFactory::UnRegisterWriter(u"some", TWriterClass::Of<TScriptWriter>());
  EXPECT_FALSE(TDBXMetaDataWriterFactory::FindWriterClass(u"Some"));
}

}  // namespace
