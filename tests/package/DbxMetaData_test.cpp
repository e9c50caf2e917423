// The framework stand-in's metadata layer: named markers, the in-memory table, and what the
// reader and writer bases hand their context.
#include "DbxMetaData.h"
#include "DbxMetaDataWriter.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

namespace {

// The tests check the layer between a metadata reader's SQL and the context that runs it. Named
// markers are rewritten into positional ones, the in-memory table is moved and edited through its
// cursor, and a recording context shows which text, names and values a reader passes on. The
// recorded call and the returned table are compared separately, because the reader also renames
// the table and its columns. The last test covers how a writer shares its context with its reader.
TEST(RewriteNamedMarkers, FindsMarkersOnlyWhereSqlHasThem) {
  struct TCase {
    const char16_t* Sql;
    const char16_t* Expected;
    std::vector<std::u16string> Markers;
  };
  // A colon starts a marker only in plain SQL: casts, slices such as [1:2], quoted text, comments
  // and dollar quotes are copied unchanged. Comments nest, so in the fourth case :D is still
  // inside the outer comment and only :E is found. In an E string a backslash escapes the quote,
  // so the string ends after :A. An unclosed quote runs to the end of the text. In ":x$" the name
  // stops before the dollar sign, which stays behind the cast.
  const TCase cases[] = {
      {u"SELECT :A, (:b_1 IS NULL)", u"SELECT CAST(? AS text), (CAST(? AS text) IS NULL)", {u"A", u"b_1"}},
      {u"SELECT x::int, y :: text", u"SELECT x::int, y :: text", {}},
      {u"SELECT ':A', \"x:B\", 'it''s :C'", u"SELECT ':A', \"x:B\", 'it''s :C'", {}},
      {u"-- :A\nSELECT /* :B /* :C */ :D */ :E", u"-- :A\nSELECT /* :B /* :C */ :D */ CAST(? AS text)", {u"E"}},
      {u"SELECT $$ :A $$, $t$ :B $t$, $1, :C", u"SELECT $$ :A $$, $t$ :B $t$, $1, CAST(? AS text)", {u"C"}},
      {u"SELECT E'\\' :A', :B", u"SELECT E'\\' :A', CAST(? AS text)", {u"B"}},
      {u"SELECT a[1:2], :x$", u"SELECT a[1:2], CAST(? AS text)$", {u"x"}},
      {u"SELECT 'open :A", u"SELECT 'open :A", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Sql));
    TDBXPositionalSql got = RewriteNamedMarkers(c.Sql);
    EXPECT_EQ(got.Sql, c.Expected);
    EXPECT_EQ(got.Markers, c.Markers);
  }
}

// The cursor starts before the first row and ends after the last; in both places there is no
// current row, and access throws.
TEST(DBXTable, CursorReadsWritesAndDeletesRows) {
  TDBXTable t(u"T", {{u"A", TDBXDataTypes::Int32Type}, {u"B", TDBXDataTypes::WideStringType}});
  // Column names are found without regard to case, and an unknown name gives -1 instead of an
  // exception.
  EXPECT_EQ(t.ColumnOrdinal(u"b"), 1);
  EXPECT_EQ(t.ColumnOrdinal(u"C"), -1);
  EXPECT_THROW(t.Value(0), TDBXError);  // before the first row
  // Insert makes the new row current, so SetValue needs no move of the cursor.
  for (int i = 1; i <= 3; ++i) {
    t.Insert();
    t.SetValue(0, Variant(i));
  }
  EXPECT_TRUE(t.Value(1).IsNull());  // never set
  t.First();
  ASSERT_TRUE(t.Next());
  ASSERT_TRUE(t.Next());
  // After the deletion the next call to Next must land on the row of 3, neither skipping it nor
  // repeating an earlier one.
  t.DeleteRow();  // the row of 2
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.Value(0).AsInteger(), 3);
  EXPECT_FALSE(t.Next());
  // Asking again past the end must keep answering false.
  EXPECT_FALSE(t.Next());
  EXPECT_EQ(t.RowCount(), 2);
  EXPECT_THROW(t.SetValue(0, Variant(1)), TDBXError);
}

// A provider context that answers every query with one row of its own and records the call.
class TRecordingContext : public TDBXProviderContext {
public:
  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql,
                                          const std::vector<UnicodeString>& names,
                                          const std::vector<TDBXName>& values) override {
    // Copied, because a view does not own its text and the test reads it after the call has
    // returned.
    Sql = UnicodeString(sql);
    Names = names;
    Values = values;
    auto t = std::make_unique<TDBXTable>(u"", std::vector<TDBXValueType>{{u"nspname"}, {u"relname"}});
    t->Insert();
    t->SetValue(0, Variant(u"public"));
    // Puts the cursor back before the row, so that the caller's first Next reaches it.
    t->First();
    return t;
  }
  Int64 ExecuteStatement(UnicodeStringView) override { return 0; }
  UnicodeString GetVendorProperty(UnicodeStringView name) override {
    return name == u"ProductVersion" ? u"15.04.0000" : u"";
  }
  void StartTransaction() override {}
  void Commit() override {}
  void Rollback() override {}

  UnicodeString Sql;
  std::vector<UnicodeString> Names;
  std::vector<TDBXName> Values;
};

// Supplies a text for one collection only, so fetching any other one exercises the path without
// SQL.
class TTablesReader : public TDBXBaseMetaDataReader {
public:
  UnicodeString GetSqlForTables() const override { return u"SELECT tables"; }
};

TEST(DBXBaseMetaDataReader, BindsTheCollectionsMarkersAndNamesItsColumns) {
  TRecordingContext context;
  TTablesReader reader;
  reader.SetContext(&context);
  EXPECT_EQ(reader.GetVersion(), u"15.04.0000");
  // Flags of 0 stand for ordinary tables and views: the values carry TABLE and VIEW and leave both
  // system markers null.
  auto tables = reader.FetchTables(std::nullopt, u"public", std::nullopt, 0);
  EXPECT_EQ(context.Sql, u"SELECT tables");
  const std::vector<UnicodeString> names{u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"TABLES",
                                         u"VIEWS", u"SYSTEM_TABLES", u"SYSTEM_VIEWS"};
  const std::vector<TDBXName> values{std::nullopt, u"public",     std::nullopt, u"TABLE",
                                     u"VIEW",      std::nullopt, std::nullopt};
  EXPECT_EQ(context.Names, names);
  EXPECT_EQ(context.Values, values);
  EXPECT_EQ(tables->DBXTableName(), u"Tables");
  // The context called this column nspname; the reader renames the columns by position.
  EXPECT_EQ(tables->Column(0).Name, u"CatalogName");
  EXPECT_EQ(tables->Column(1).Name, u"SchemaName");
  ASSERT_TRUE(tables->Next());
  EXPECT_EQ(tables->Value(0).AsString(), u"public");

  reader.FetchTables(std::nullopt, std::nullopt, u"t",
                     TDBXTableTypeFlag::SystemTable | TDBXTableTypeFlag::SystemView);
  // With only the system flags given, the ordinary markers become null and the two system ones are
  // filled.
  const std::vector<TDBXName> system{std::nullopt, std::nullopt, u"t", std::nullopt,
                                     std::nullopt, u"SYSTEM TABLE", u"SYSTEM VIEW"};
  EXPECT_EQ(context.Values, system);

  // A collection without a text answers no rows, with its columns, and asks nothing.
  context.Sql.clear();
  auto views = reader.FetchViews(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(context.Sql.empty());
  EXPECT_EQ(views->DBXTableName(), u"Views");
  EXPECT_EQ(views->ColumnCount(), 4);
  EXPECT_EQ(views->RowCount(), 0);
  EXPECT_EQ(reader.FetchSynonyms(u"c", u"s", u"n")->ColumnCount(), 6);
  EXPECT_THROW(TDBXMetaDataCollectionColumns(u"Nothing"), TDBXError);
}

// The context reaches the reader either way round: a reader set later takes over the writer's
// present context, and a later SetContext is passed on to the reader already there.
TEST(DBXBaseMetaDataWriter, HandsItsContextToItsReader) {
  TRecordingContext context;
  TDBXBaseMetaDataWriter writer;
  writer.SetContext(&context);
  writer.SetMetaDataReader(std::make_unique<TTablesReader>());
  EXPECT_EQ(writer.MetaDataReader()->Context(), &context);
  TRecordingContext other;
  writer.SetContext(&other);
  EXPECT_EQ(writer.MetaDataReader()->Context(), &other);
}

}  // namespace
