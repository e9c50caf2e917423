// The metadata reader without a server: what the context settings change, the data-type
// descriptions, quoting, the version choice and the catalog texts as written.
#include "DbxBrenlowPostgreSQLMetaDataReader.h"

#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Answers vendor properties from a list; running a text is no part of these tests.
class TScriptedContext : public TDBXProviderContext {
public:
  // Takes the map by value and moves it in, so callers can pass a braced list or a temporary
  // without a further copy.
  explicit TScriptedContext(std::map<UnicodeString, UnicodeString> vendor) : FVendor(std::move(vendor)) {}
  // Throws with the text in the message, so a test that reaches the server by accident fails and
  // shows which query it tried to run.
  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql, const std::vector<UnicodeString>&,
                                          const std::vector<TDBXName>&) override {
    throw TDBXError(u"not run here: " + UnicodeString(sql));
  }
  Int64 ExecuteStatement(UnicodeStringView) override { return 0; }
  // A name that is not in the map answers with an empty string, which the tests use as a setting
  // left unset. The map compares names exactly, so a test must spell a key just as the reader asks
  // for it.
  UnicodeString GetVendorProperty(UnicodeStringView name) override {
    auto it = FVendor.find(UnicodeString(name));
    return it == FVendor.end() ? UnicodeString() : it->second;
  }
  void StartTransaction() override {}
  void Commit() override {}
  void Rollback() override {}

private:
  std::map<UnicodeString, UnicodeString> FVendor;
};

using Vendor = std::map<UnicodeString, UnicodeString>;

// Ties a reader to its own context. The reader is given the address of the Context member, so a
// copy of this struct would still point into the original.
struct ReaderWith {
  explicit ReaderWith(std::map<UnicodeString, UnicodeString> vendor) : Context(std::move(vendor)) {
    Reader.SetContext(&Context);
  }
  // Declared before Reader, so it is built first and destroyed last, and the reader never outlives
  // the context it was given.
  TScriptedContext Context;
  TDBXPostgreSQLMetaDataReader Reader;
};

TEST(PostgreSQLMetaDataReader, UseQuoteCharIsTrueOnlyForTheWordTrue) {
  struct Case {
    const char16_t* Text;
    bool On;
  };
  // Surrounding blanks and letter case are ignored, but the rest must be the whole word. "1" and
  // "yes" therefore count as off, and so does "True1".
  for (const Case& c : {Case{u"True", true}, Case{u"  tRUE\t", true}, Case{u"TRUE", true},
                        Case{u"1", false}, Case{u"yes", false}, Case{u"", false},
                        Case{u"True1", false}}) {
    ReaderWith r(Vendor{{u"UseQuoteChar", c.Text}});
    // One setting drives all the quote answers: the double quote when it is on, and an empty
    // string when it is off.
    const UnicodeString q = c.On ? u"\"" : u"";
    EXPECT_EQ(r.Reader.IsQuotedIdentifiersSupported(), c.On) << ToUtf8(c.Text);
    EXPECT_EQ(r.Reader.GetSqlIdentifierQuoteChar(), q);
    EXPECT_EQ(r.Reader.GetSqlIdentifierQuotePrefix(), q);
    EXPECT_EQ(r.Reader.GetSqlIdentifierQuoteSuffix(), q);
    EXPECT_EQ(r.Reader.GetSqlProcedureQuoteChar(), q);
  }
}

TEST(PostgreSQLMetaDataReader, ContextAnswersAreKeptFromSetContext) {
  TScriptedContext context({{u"SchemaName", u" Sales "}, {u"UseQuoteChar", u"true"}});
  TDBXPostgreSQLMetaDataReader r;
  r.SetContext(&context);
  // The schema name keeps its blanks, unlike UseQuoteChar, which is trimmed before it is compared.
  EXPECT_EQ(r.SchemaName(), u" Sales ");
  EXPECT_TRUE(r.UseQuoteChar());
  EXPECT_EQ(r.GetProductName(), u"BrenlowPostgreSQL");
  EXPECT_TRUE(r.IsLowerCaseIdentifiersSupported());
  EXPECT_FALSE(r.IsUpperCaseIdentifiersSupported());
  EXPECT_TRUE(r.IsSetRowSizeSupported());
}

TEST(PostgreSQLMetaDataReader, NamesAreQuotedWhenTheServerWouldNotKeepThem) {
  struct Case {
    const char16_t* Name;
    const char16_t* Off;  // UseQuoteChar False
    const char16_t* On;   // UseQuoteChar True
  };
  // PostgreSQL folds unquoted names to lower case, so Mixed needs quotes in either mode. So do
  // reserved words, a leading digit or dollar sign, blanks and letters outside ASCII. A quote
  // inside the name is doubled, which keeps the whole text one identifier. With the setting on,
  // even plain_1$ is quoted.
  for (const Case& c : {
           Case{u"plain_1$", u"plain_1$", u"\"plain_1$\""},
           Case{u"_x", u"_x", u"\"_x\""},
           Case{u"Mixed", u"\"Mixed\"", u"\"Mixed\""},
           Case{u"window", u"\"window\"", u"\"window\""},
           Case{u"Select", u"\"Select\"", u"\"Select\""},
           Case{u"a b", u"\"a b\"", u"\"a b\""},
           Case{u"t\";drop table x;--", u"\"t\"\";drop table x;--\"", u"\"t\"\";drop table x;--\""},
           Case{u"1abc", u"\"1abc\"", u"\"1abc\""},
           Case{u"$a", u"\"$a\"", u"\"$a\""},
           Case{u"caf\u00e9", u"\"caf\u00e9\"", u"\"caf\u00e9\""},
           Case{u"between", u"between", u"\"between\""},  // no longer reserved
       }) {
    // No vendor properties at all, so UseQuoteChar is answered with an empty string and counts as
    // off.
    ReaderWith off(Vendor{});
    ReaderWith on(Vendor{{u"UseQuoteChar", u"True"}});
    EXPECT_EQ(off.Reader.QuoteIdentifierIfNeeded(c.Name), c.Off) << ToUtf8(c.Name);
    EXPECT_EQ(on.Reader.QuoteIdentifierIfNeeded(c.Name), c.On) << ToUtf8(c.Name);
  }
}

TEST(PostgreSQLMetaDataReader, ReservedWordsAreTheServersList) {
  TDBXPostgreSQLMetaDataReader r;
  const std::vector<UnicodeString> words = r.GetReservedWords();
  EXPECT_EQ(words.size(), 100u);
  // Compares exactly, so the words have to be given in upper case as the reader lists them.
  auto has = [&](const char16_t* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  for (const char16_t* w : {u"COLLATION", u"CONCURRENTLY", u"CURRENT_CATALOG", u"CURRENT_SCHEMA",
                            u"FETCH", u"FREEZE", u"JOIN", u"LATERAL", u"RETURNING", u"TABLESAMPLE",
                            u"VARIADIC", u"WINDOW", u"WITH", u"ALL", u"WHERE"})
    EXPECT_TRUE(has(w)) << ToUtf8(w);
  // BETWEEN missing from this list agrees with the quoting test above, where the name between
  // stays bare when UseQuoteChar is off.
  for (const char16_t* w : {u"BETWEEN", u"NEW", u"OFF", u"OLD"}) EXPECT_FALSE(has(w)) << ToUtf8(w);
}

TEST(PostgreSQLMetaDataReader, DataTypeDescriptions) {
  TDBXPostgreSQLMetaDataReader r;
  const auto d = r.GetDataTypeDescriptions();
  // Stops the test on a wrong count, because the loop below runs to d.size() and indexes the 24
  // expected rows with it.
  ASSERT_EQ(d.size(), 24u);
  struct Row {
    const char16_t* Name;
    Integer Type;
    // Needs 64 bits: text has the size 4294967296, which is 2 to the power of 32, and bytea is
    // only 5 below it.
    Int64 Size;
    const char16_t* Format;
    Integer Flags;
  };
  // Compared by position, so the order of the descriptions is part of what is checked. The fixed
  // indexes after the loop rely on it as well, for example 13 for numeric and 20 for timestamp.
  const Row rows[] = {
      {u"bigint", 18, 19, u"bigint", 194},
      {u"bigserial", 18, 19, u"bigserial", 195},
      {u"bit", 15, 1, u"bit({0})", 198},
      {u"varbit", 15, 1, u"varbit({0})", 194},
      {u"boolean", 4, 1, u"boolean", 706},
      {u"bytea", 3, 4294967291LL, u"bytea", 98},
      {u"varchar", 26, 1073741824, u"varchar({0})", 2496},
      {u"character", 26, 1073741824, u"char({0})", 2500},
      {u"date", 2, 3, u"date", 454},
      {u"double precision", 7, 53, u"double precision", 198},
      {u"integer", 6, 10, u"integer", 198},
      {u"interval", 32, 0, u"interval({0})", 2246},
      {u"money", 8, 10, u"money", 198},
      {u"numeric", 8, 1000, u"numeric({0},{1})", 194},
      {u"real", 27, 23, u"real", 198},
      {u"smallint", 5, 5, u"smallint", 198},
      {u"serial", 6, 10, u"serial", 195},
      {u"text", 26, 4294967296LL, u"text", 106},
      {u"time", 10, 3, u"time", 454},
      {u"timetz", 10, 3, u"timetz", 454},
      {u"timestamp", 24, 27, u"timestamp", 2244},
      {u"timestamptz", 24, 27, u"timestamptz", 2244},
      {u"uuid", 26, 38, u"uuid", 2244},
      {u"xml", 26, 1073741824, u"xml", 2244},
  };
  for (size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(ToUtf8(rows[i].Name));
    EXPECT_EQ(d[i].TypeName, rows[i].Name);
    EXPECT_EQ(d[i].DbxDataType, rows[i].Type);
    EXPECT_EQ(d[i].ColumnSize, rows[i].Size);
    EXPECT_EQ(d[i].CreateFormat, rows[i].Format);
    EXPECT_EQ(d[i].Flags, rows[i].Flags);
    // numeric is the one type here with a scale range, 0 to 1000. The others carry -1 in both
    // fields.
    const bool numeric = d[i].TypeName == u"numeric";
    EXPECT_EQ(d[i].MaximumScale, numeric ? 1000 : -1);
    EXPECT_EQ(d[i].MinimumScale, numeric ? 0 : -1);
    EXPECT_TRUE(d[i].MaximumVersion.empty() && d[i].MinimumVersion.empty());
  }
  // The names follow the placeholders of the create format: Precision fills {0} and Scale fills
  // {1} in numeric({0},{1}).
  EXPECT_EQ(d[13].CreateParameters, u"Precision,Scale");
  EXPECT_EQ(d[2].CreateParameters, u"Precision");
  EXPECT_EQ(d[8].LiteralPrefix, u"TIMESTAMP '");
  EXPECT_EQ(d[8].LiteralSuffix, u"'");
  // A value placed between prefix and suffix becomes a complete TO_TIMESTAMP call. The suffix
  // closes the quoted value and adds the format mask, in which US stands for microseconds.
  EXPECT_EQ(d[20].LiteralPrefix, u"TO_TIMESTAMP('");
  EXPECT_EQ(d[20].LiteralSuffix, u"','YYYY-MM-DD HH24:MI:SS.US')");
  EXPECT_EQ(d[6].LiteralPrefix, u"'");
}

TEST(PostgreSQLMetaDataReader, RefcursorIsInTheStoreOnly) {
  TDBXPostgreSQLMetaDataReader r;
  TDBXDataTypeStore store;
  std::vector<TDBXDataTypeDescription> list;
  // One call fills both results. The store gets the 24 listed types and refcursor, hence 25, so a
  // lookup by name finds refcursor although the list does not offer it.
  r.DataTypes(store, list);
  EXPECT_EQ(list.size(), 24u);
  EXPECT_EQ(store.Count(), 25);
  const TDBXDataTypeDescription* rc = store.Find(u"refcursor");
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->DbxDataType, TDBXDataTypes::CursorType);
  EXPECT_EQ(rc->ColumnSize, 0);
  EXPECT_EQ(rc->Flags, 0);
  // Zero here, while the listed types without a scale have -1.
  EXPECT_EQ(rc->MaximumScale, 0);
  EXPECT_TRUE(rc->CreateFormat.empty());
  EXPECT_TRUE(std::none_of(list.begin(), list.end(),
                           [](const auto& x) { return x.TypeName == u"refcursor"; }));
}

TEST(PostgreSQLMetaDataReader, TypeNameExpression) {
  TDBXPostgreSQLMetaDataReader r;
  // The given expression is repeated in each WHEN and in the ELSE. The catalog's short names
  // become the names used in the type descriptions: int8 turns into bigint, and int and int4 both
  // into integer. A name without a branch, such as uuid, passes through unchanged.
  EXPECT_EQ(r.GetSQLForDataTypeRename(u"t.typname"),
            u" CASE WHEN t.typname = 'int8' THEN 'bigint'       WHEN t.typname = 'serial8' THEN "
            u"'bigserial'       WHEN t.typname = 'bool' THEN 'boolean'       WHEN t.typname = "
            u"'bpchar' THEN 'character'       WHEN t.typname = 'float8' THEN 'double precision'    "
            u"   WHEN t.typname = 'int' THEN 'integer'       WHEN t.typname = 'int4' THEN 'integer' "
            u"      WHEN t.typname = 'decimal' THEN 'numeric'       WHEN t.typname = 'float4' THEN "
            u"'real'       WHEN t.typname = 'int2' THEN 'smallint'       WHEN t.typname = 'serial4' "
            u"THEN 'serial'       ELSE t.typname END ");
}

TEST(PostgreSQLMetaDataReader, SchemaConditionInEachMode) {
  struct Case {
    const char16_t* SchemaName;
    const char16_t* Condition;
  };
  // Without a configured schema, a null or empty parameter matches every schema. With Sales
  // configured, NULLIF turns an empty parameter into null and COALESCE then puts 'Sales' in its
  // place, while a given name still wins. Quotes in the configured name are doubled. A backslash
  // is doubled too and needs the E prefix, so that the server reads it as one backslash.
  for (const Case& c : {
           Case{u"", u" (n.nspname = :SCHEMA_NAME OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') "},
           Case{u"Sales", u" (n.nspname = COALESCE(NULLIF(:SCHEMA_NAME, ''), 'Sales')) "},
           Case{u"o'q", u" (n.nspname = COALESCE(NULLIF(:SCHEMA_NAME, ''), 'o''q')) "},
           Case{u"b\\'s", u" (n.nspname = COALESCE(NULLIF(:SCHEMA_NAME, ''), E'b\\\\''s')) "},
       }) {
    ReaderWith r(Vendor{{u"SchemaName", c.SchemaName}});
    EXPECT_EQ(r.Reader.GetSQLSchemaCondition(u"n.nspname"), c.Condition);
    // Every schema-filtered text carries the condition of the reader's mode.
    for (const UnicodeString& text :
         {r.Reader.GetSqlForTables(), r.Reader.GetSqlForViews(), r.Reader.GetSqlForColumns(),
          r.Reader.GetSqlForIndexes(), r.Reader.GetSqlForIndexColumns(),
          r.Reader.GetSqlForForeignKeys(), r.Reader.GetSqlForForeignKeyColumns(),
          r.Reader.GetSqlForProcedures(), r.Reader.GetSqlForProcedureSources()})
      EXPECT_NE(text.find(c.Condition), UnicodeString::npos) << ToUtf8(text);
  }
}

TEST(PostgreSQLMetaDataReader, FixedTexts) {
  // Without a context the reader uses its default mode, so these texts carry the schema condition
  // for an empty schema name.
  TDBXPostgreSQLMetaDataReader r;
  // The 1=1 makes the catalog condition true for any value. The parameter still appears in the
  // text, so it can be bound although it filters nothing.
  EXPECT_EQ(r.GetSqlForSchemas(),
            u"SELECT NULL, nspname   FROM pg_namespace   WHERE (1=1 OR (:CATALOG_NAME IS NULL))   "
            u"ORDER BY nspname");
  EXPECT_EQ(r.GetSqlForUsers(), u"SELECT usename FROM pg_catalog.pg_user ORDER BY 1");
  // The type expression stands in the select list and again in the WHERE clause, and the two must
  // stay alike. A view in pg_catalog becomes 'SYSTEM VIEW' and is returned only if one of the four
  // type parameters holds that text. Partitioned and foreign tables count as TABLE, materialized
  // views as VIEW.
  EXPECT_EQ(r.GetSqlForTables(),
            u"SELECT NULL, n.nspname, c.relname, CASE WHEN n.nspname IN ('pg_catalog', "
            u"'information_schema') THEN 'SYSTEM ' ELSE '' END || CASE WHEN c.relkind IN ('r', "
            u"'p', 'f') THEN 'TABLE' WHEN c.relkind IN ('v', 'm') THEN 'VIEW' END   FROM pg_class c "
            u"INNER JOIN        pg_namespace n ON n.oid = c.relnamespace   WHERE c.relkind IN ('r', "
            u"'p', 'f', 'v', 'm') AND         (1=1 OR (:CATALOG_NAME IS NULL) OR (:CATALOG_NAME = "
            u"'')) AND  (n.nspname = :SCHEMA_NAME OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '')  "
            u"AND         (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND         (CASE WHEN "
            u"n.nspname IN ('pg_catalog', 'information_schema') THEN 'SYSTEM ' ELSE '' END || CASE "
            u"WHEN c.relkind IN ('r', 'p', 'f') THEN 'TABLE' WHEN c.relkind IN ('v', 'm') THEN "
            u"'VIEW' END) IN (:TABLES,:VIEWS,:SYSTEM_TABLES,:SYSTEM_VIEWS)   ORDER BY n.nspname, "
            u"c.relname");
}

TEST(PostgreSQLMetaDataReader, ServerVersionIsComparedAsNumbers) {
  using V = TDBXPostgreSQLMetaDataReader::TServerVersion;
  struct Case {
    const char16_t* Text;
    V Version;
  };
  // Each part is read as a number up to the first character that is not a digit: "08.03.0000"
  // gives 8 and 3, "16beta1" gives 16 and 0. Compared as text, "10" would sort before "8.3". A
  // text without a leading number gives 0 and 0.
  for (const Case& c : {Case{u"08.03.0000", {8, 3}}, Case{u"15.4", {15, 4}},
                        Case{u"7.4.30", {7, 4}}, Case{u"10", {10, 0}}, Case{u"16beta1", {16, 0}},
                        Case{u"9.6.24 (Debian)", {9, 6}}, Case{u"", {0, 0}}, Case{u"x", {0, 0}}})
    EXPECT_EQ(TDBXPostgreSQLMetaDataReader::ParseServerVersion(c.Text), c.Version) << ToUtf8(c.Text);
}

// Index columns: below 8.3 no direction (every column ascending), below 11 no INCLUDE
// columns; the text of a server that gives no version is the current one.
TEST(PostgreSQLMetaDataReader, IndexColumnsTextByVersion) {
  // The part shared by the three variants. {OPT} marks where the alias list takes the additional
  // column.
  const UnicodeString tail =
      u"           FROM pg_index) i(index, indrelid, indexrelid, indkey{OPT}) INNER JOIN        "
      u"pg_class c ON c.oid = i.indexrelid INNER JOIN        pg_class t ON t.oid = i.indrelid "
      u"INNER JOIN        pg_namespace n ON n.oid = t.relnamespace INNER JOIN        pg_attribute "
      u"a ON a.attrelid = i.indrelid and a.attnum = i.indkey[i.index]   WHERE (1=1 OR "
      u"(:CATALOG_NAME IS NULL)) AND  (n.nspname = :SCHEMA_NAME OR :SCHEMA_NAME IS NULL OR "
      u":SCHEMA_NAME = '')  AND         (t.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND     "
      u"    (c.relname = :INDEX_NAME OR (:INDEX_NAME IS NULL))   ORDER BY n.nspname, t.relname, "
      u"c.relname, i.index";
  // opt is inserted twice, in the subquery's select list and in the alias list of i. Both places
  // must agree, or the names in the alias list would no longer fit the columns.
  auto text = [&](const char16_t* ascending, const char16_t* count, const char16_t* opt) {
    UnicodeString t = u"SELECT NULL, n.nspname, t.relname, c.relname, a.attname, i.index + 1, ";
    t += ascending;
    t += u"   FROM (SELECT generate_series(0, ";
    t += count;
    t += u" - 1), indrelid, indexrelid, indkey";
    t += opt;
    UnicodeString rest = tail;
    // Works on a copy because tail serves all three calls. The 5 is the length of "{OPT}", and an
    // empty opt simply removes the marker.
    rest.replace(rest.find(u"{OPT}"), 5, opt);
    return t + rest;
  };
  const UnicodeString old = text(u"1", u"indnatts", u"");
  // The lowest bit of indoption is set for a descending column, so the expression gives 0 for
  // descending and 1 for ascending. The series counts from 0 to the column count less one, and the
  // select list adds 1, so an index on two columns reports positions 1 and 2.
  const UnicodeString mid = text(u"1 - (i.indoption[i.index] & 1)", u"indnatts", u", indoption");
  const UnicodeString now = text(u"1 - (i.indoption[i.index] & 1)", u"indnkeyatts", u", indoption");
  struct Case {
    const char16_t* Version;
    const UnicodeString* Text;
  };
  // The pairs 8.2 and 8.3, and 10.5 and 11.0, sit on either side of the two limits. The empty
  // version parses to 0 and 0 but must still get the current text, so it may not be treated as
  // older than 8.3.
  for (const Case& c : {Case{u"8.2", &old}, Case{u"7.4", &old}, Case{u"8.3", &mid},
                        Case{u"08.03.0000", &mid}, Case{u"10.5", &mid}, Case{u"11.0", &now},
                        Case{u"15.4", &now}, Case{u"", &now}}) {
    ReaderWith r(Vendor{{u"ProductVersion", c.Version}});
    EXPECT_EQ(r.Reader.GetSqlForIndexColumns(), *c.Text) << ToUtf8(c.Version);
  }
}

TEST(PostgreSQLMetaDataReader, OtherTextsByVersion) {
  ReaderWith old(Vendor{{u"ProductVersion", u"8.4"}});
  ReaderWith now(Vendor{{u"ProductVersion", u"15.4"}});
  // The older text has no conindid to find the referenced key's index by, so it compares the
  // requested key name with the constant 'PRIMARY'. The newer one compares it with the real index
  // name.
  EXPECT_NE(old.Reader.GetSqlForForeignKeyColumns().find(u"('PRIMARY' = :PRIMARY_KEY_NAME"),
            UnicodeString::npos);
  EXPECT_EQ(old.Reader.GetSqlForForeignKeyColumns().find(u"conindid"), UnicodeString::npos);
  EXPECT_NE(now.Reader.GetSqlForForeignKeyColumns().find(u"(k.relname = :PRIMARY_KEY_NAME"),
            UnicodeString::npos);
  // The attidentity column came with PostgreSQL 10. A query that names a column the server's
  // catalog lacks fails as a whole, so the older text has to leave it out.
  EXPECT_EQ(old.Reader.GetSqlForColumns().find(u"attidentity"), UnicodeString::npos);
  EXPECT_NE(now.Reader.GetSqlForColumns().find(u"a.attidentity IN ('a', 'd')"), UnicodeString::npos);
}

TEST(PostgreSQLMetaDataReader, CollectionsWithoutRows) {
  TDBXPostgreSQLMetaDataReader r;  // no context: these never reach the server
  const TDBXName any = UnicodeString(u"x");
  struct Case {
    const char16_t* Name;
    std::unique_ptr<TDBXTable> Table;
  };
  // The Fetch calls run while this array is being filled, and each case then owns its table. A
  // call that needed the context would fail here, before the loop starts.
  Case cases[] = {
      {u"Catalogs", r.FetchCatalogs()},
      {u"ColumnConstraints", r.FetchColumnConstraints(any, any, any)},
      {u"Synonyms", r.FetchSynonyms(any, any, any)},
      {u"Packages", r.FetchPackages(any, any, any)},
      {u"PackageSources", r.FetchPackageSources(any, any, any)},
      {u"PackageProcedures", r.FetchPackageProcedures(any, any, any, any, any)},
      {u"PackageProcedureParameters", r.FetchPackageProcedureParameters(any, any, any, any, any)},
      {u"Roles", r.FetchRoles()},
  };
  for (const Case& c : cases) {
    ASSERT_NE(dynamic_cast<TDBXEmptyTableCursor*>(c.Table.get()), nullptr) << ToUtf8(c.Name);
    EXPECT_EQ(c.Table->DBXTableName(), c.Name);
    EXPECT_EQ(c.Table->RowCount(), 0);
    // An empty result still has to describe its columns, so names and count are compared with the
    // framework's definition of the collection.
    const auto& columns = TDBXMetaDataCollectionColumns(c.Name);
    // Stops on a different count, since the loop below uses one index for both column lists.
    ASSERT_EQ(c.Table->ColumnCount(), static_cast<Integer>(columns.size()));
    for (Integer i = 0; i < c.Table->ColumnCount(); ++i)
      EXPECT_EQ(c.Table->Column(i).Name, columns[static_cast<size_t>(i)].Name);
  }
}

}  // namespace
