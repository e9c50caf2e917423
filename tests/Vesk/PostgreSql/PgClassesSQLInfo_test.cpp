// The PostgreSQL dialect (names, search-path lists, table and column lists), the parameter
// descriptor and the statement cursor.
#include "PgClasses.h"

#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns wide strings into UTF-8 so that a failed EXPECT_EQ prints readable text, names such as
// mytÄb included.
std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// Built at the first call and then shared by the tests below, so a test must not leave state in
// it. Unlike the dialect PgSQLInfo() returns, it is given a parser class, and the tests that parse
// statements go through it.
TPgSQLInfo& Info() {
  static TPgSQLInfo info(TPgParserClassRef);
  return info;
}

// ---- Search-path lists ------------------------------------------------------------------------

struct SchemaCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* Name;
  UnicodeString Value;
  UnicodeString Text;
  std::vector<UnicodeString> Names;
};

// GoogleTest finds this overload by argument lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.Name; }

class PgSchemaList : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(PgSchemaList, QuoteSchemasIfNeed) {
  const SchemaCase& c = GetParam();
  // The list starts with an entry of its own because the call must replace the contents: appending
  // would leave "left over" in front and fail the comparison.
  std::vector<UnicodeString> names{u"left over"};
  EXPECT_EQ(U8(PgSQLInfo()->QuoteSchemasIfNeed(c.Value, names)), U8(c.Text));
  EXPECT_EQ(names, c.Names);
}

// Text is the list rebuilt with quotes only where a name needs them, Names the same entries
// unquoted. Blanks outside quotes vanish, so `my schema` becomes myschema. An entry wrapped in
// quotes counts as quoted only if its inner quotes are doubled: `"a""b"` stays and names a"b,
// while `"a"b"` is taken whole as a name, its three quotes are doubled and a new pair goes around
// it.
const SchemaCase kSchemaCases[] = {
    {"TwoPlain", u"public, sales", u"public,sales", {u"public", u"sales"}},
    {"MixedCaseQuoted", u"public,MySchema", u"public,\"MySchema\"", {u"public", u"MySchema"}},
    {"QuotedWithBlank", u"\"my schema\", x", u"\"my schema\",x", {u"my schema", u"x"}},
    {"WordsJoined", u"my schema", u"myschema", {u"myschema"}},
    {"CommaInsideQuotes", u"\"a,b\",c", u"\"a,b\",c", {u"a,b", u"c"}},
    {"CommentsDropped", u"public /* a /* b */ */, sales -- c", u"public,sales", {u"public", u"sales"}},
    {"ProperlyQuotedStays", u"\"a\"\"b\"", u"\"a\"\"b\"", {u"a\"b"}},
    {"InnerQuoteDoubled", u"we\"ird", u"\"we\"\"ird\"", {u"we\"ird"}},
    {"LooksQuotedIsOneName", u"\"a\"b\"", u"\"\"\"a\"\"b\"\"\"", {u"\"a\"b\""}},
    {"QuoteAndSemicolon",
     u"x\"; DROP TABLE t; --",
     u"\"x\"\"; DROP TABLE t; --\"",
     {u"x\"; DROP TABLE t; --"}},
    {"SemicolonUnquoted", u"public; drop table t", u"\"public;droptablet\"", {u"public;droptablet"}},
    {"NonAscii", u"schéma", u"\"schéma\"", {u"schéma"}},
};

INSTANTIATE_TEST_SUITE_P(Pg, PgSchemaList, ::testing::ValuesIn(kSchemaCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Names --------------------------------------------------------------------------------------

TEST(PgSQLInfo, FoldsOnlyAsciiLetters) {
  // The server stores MyTÄb as mytÄb: only A-Z are folded.
  EXPECT_EQ(U8(Info().NormalizeName(u"MyTÄb", false, true)), U8(u"mytÄb"));
  // The dot still separates schema and name, and both parts are folded.
  EXPECT_EQ(U8(Info().NormalizeName(u"Public.MyTÄb", false, true)), U8(u"public.mytÄb"));
  // With the default arguments the result is quoted where needed: the Ä that folding leaves alone
  // forces quotes here, while Orders below folds to a plain name and gets none.
  EXPECT_EQ(U8(Info().NormalizeName(u"MyTÄb")), U8(u"\"mytÄb\""));
  // Quotes in the input protect the case: they are removed, but nothing is folded.
  EXPECT_EQ(U8(Info().NormalizeName(u"\"MyTÄb\"", false, true)), U8(u"MyTÄb"));
  EXPECT_EQ(U8(Info().NormalizeName(u"Orders")), "orders");
  EXPECT_EQ(Info().IdentCase(), icLower);
  EXPECT_TRUE(Info().HasOnlyLexem());
}

// ---- Table lists --------------------------------------------------------------------------------

struct TableCase {
  const char* Name;
  UnicodeString Sql;
  std::vector<std::string> Tables;  // name/alias
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.Name; }

class PgTableList : public ::testing::TestWithParam<TableCase> {};

// Each table is compared as name/alias, so a table without an alias ends in a bare slash, as in
// "t1/".
TEST_P(PgTableList, ParseTablesInfo) {
  TKyTablesInfo tables;
  Info().ParseTablesInfo(GetParam().Sql, &tables);
  std::vector<std::string> got;
  for (Integer i = 0; i < tables.Count(); ++i)
    got.push_back(U8(tables[i]->TableName()) + "/" + U8(tables[i]->TableAlias()));
  EXPECT_EQ(got, GetParam().Tables);
}

const TableCase kTableCases[] = {
    {"JoinUsing", u"SELECT * FROM t1 JOIN t2 USING (id) WHERE x = 1", {"t1/", "t2/"}},
    {"JoinUsingWithAliases", u"SELECT * FROM t1 a JOIN t2 b USING (id, (k))", {"t1/a", "t2/b"}},
    {"JoinUsingAliasThenJoin", u"SELECT * FROM t1 JOIN t2 USING (id) AS j JOIN t3 ON true", {"t1/", "t2/", "t3/"}},
    {"NaturalJoin", u"SELECT * FROM t1 natural JOIN t2", {"t1/", "t2/"}},
    {"NaturalLeftJoin", u"SELECT * FROM t1 NATURAL LEFT JOIN t2 x", {"t1/", "t2/x"}},
    {"CrossJoin", u"SELECT * FROM t1 CROSS JOIN t2", {"t1/", "t2/"}},
    {"Only", u"SELECT * FROM ONLY s.t1 x, t2", {"s.t1/x", "t2/"}},
    {"NonAsciiName", u"SELECT * FROM MyTÄb", {"\"mytÄb\"/"}},
    {"WindowClauseEndsList", u"SELECT * FROM t1 WINDOW w AS (ORDER BY a)", {"t1/"}},
    {"ExceptEndsList", u"SELECT * FROM t1 EXCEPT SELECT * FROM t2", {"t1/"}},
    {"NestedComment", u"SELECT * FROM t1 /* a /* b */ t9 */ JOIN t2", {"t1/", "t2/"}},
};

INSTANTIATE_TEST_SUITE_P(Pg, PgTableList, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Column lists -------------------------------------------------------------------------------

TEST(PgSQLInfo, CastInSelectListIsSkipped) {
  TKyColumnsInfo columns;
  Info().ParseColumnsInfo(u"SELECT a::int4 AS x, b::timestamptz y, c::my_type, d FROM t", &columns);
  // An assertion that stops the test, because the loop below indexes four columns.
  ASSERT_EQ(columns.Count(), 4);
  // Neither the type name nor the cast may end up as name or alias; my_type shows that this also
  // holds for a type that is not built in.
  const char* want[][2] = {{"a", "x"}, {"b", "y"}, {"c", ""}, {"d", ""}};
  for (Integer i = 0; i < 4; ++i) {
    EXPECT_FALSE(columns[i]->Described) << i;
    EXPECT_EQ(U8(columns[i]->Name), want[i][0]) << i;
    EXPECT_EQ(U8(columns[i]->Alias), want[i][1]) << i;
  }
}

// A single colon is no cast, so ParseExtColumnName must consume nothing: the next lexem read is
// still b.
TEST(PgSQLInfo, SingleColonLeavesParserBeforeNextLexem) {
  TPgParser parser(u"a:b c");
  UnicodeString lexem;
  parser.GetNext(lexem);  // a
  Integer code = parser.GetNext(lexem);
  ASSERT_EQ(code, lxColon);
  Info().ParseExtColumnName(parser, code, lexem);
  EXPECT_EQ(parser.GetNext(lexem), lkIdentifier);
  EXPECT_EQ(lexem, u"b");
}

// After a cast the parser has already read one lexem past the type name, and hands it back through
// code. Here that is AS, so the next GetNext yields x; a caller must go on from code instead of
// reading again.
TEST(PgSQLInfo, DoubleColonSkipsTypeName) {
  TPgParser parser(u"a::int4 AS x");
  UnicodeString lexem;
  parser.GetNext(lexem);
  Integer code = parser.GetNext(lexem);
  Info().ParseExtColumnName(parser, code, lexem);
  EXPECT_EQ(code, lxAS);
  EXPECT_EQ(parser.GetNext(lexem), lkIdentifier);
  EXPECT_EQ(lexem, u"x");
}

// ---- Parameter descriptor -----------------------------------------------------------------------

TEST(PgSQLParamDesc, SetNullEmptiesTheValueEitherWay) {
  TPgSQLParamDesc p;
  p.SetDataType(dtInt32);
  p.SetValue(Variant(5));
  // Clearing the null flag drops the value as well: the 5 is gone although the parameter is not
  // null.
  p.SetNull(false);
  EXPECT_FALSE(p.GetNull());
  EXPECT_TRUE(p.GetValue().IsEmpty());

  // A fresh value, so that the emptiness checked below comes from SetNull(true) and not from the
  // call before.
  p.SetValue(Variant(6));
  p.SetNull(true);
  EXPECT_TRUE(p.GetNull());
  EXPECT_TRUE(p.GetValue().IsEmpty());  // not the Null variant
}

TEST(PgSQLParamDesc, SetNullKeepsAnObjectReference) {
  TPgSQLParamDesc p;
  p.SetDataType(dtBlob);
  // Creates the object that suits the data type; the pointer is read afterwards and must survive
  // SetNull.
  p.CheckObject();
  TSharedObject* blob = p.GetObject();
  ASSERT_NE(blob, nullptr);
  p.SetNull(true);
  EXPECT_TRUE(p.GetNull());
  EXPECT_EQ(p.GetObject(), blob);
}

// Without an object the result is nullptr, with a cursor it is that same cursor, and an object of
// another class raises EInvalidCast instead of giving nullptr.
TEST(PgSQLParamDesc, GetAsCursor) {
  TPgSQLParamDesc p;
  p.SetDataType(dtCursor);
  EXPECT_EQ(p.GetAsCursor(), nullptr);

  TSharedRef<TPgCursor> cursor = NewShared<TPgCursor>();
  p.SetObject(cursor.Get());
  EXPECT_EQ(p.GetAsCursor(), cursor.Get());

  TSharedRef<TBlob> blob = NewShared<TBlob>(false);
  p.SetObject(blob.Get());
  EXPECT_THROW(p.GetAsCursor(), EInvalidCast);
  // Detaches the blob before the locals are destroyed in reverse order: the blob reference goes
  // first, the descriptor last.
  p.SetObject(nullptr);
}

// ---- Statement cursor ---------------------------------------------------------------------------

TEST(PgCursor, CanFetchFromOpenUpToFetchingAll) {
  TSharedRef<TPgCursor> cursor = NewShared<TPgCursor>();
  // Walks the states as integers, so it relies on the enumerators from csInactive to csFetched
  // being consecutive. Only the two ends refuse a fetch.
  for (int s = csInactive; s <= csFetched; ++s) {
    cursor->SetState(static_cast<TCursorState>(s));
    EXPECT_EQ(cursor->CanFetch(), s != csInactive && s != csFetched) << s;
  }
}

TEST(PgCursor, OwnsItsStatement) {
  TSharedRef<TPgCursor> cursor = NewShared<TPgCursor>();
  EXPECT_EQ(cursor->GetStmtHandle(), nullptr);
  EXPECT_TRUE(cursor->GetNativeStatement());
  // The pointer returned is the one GetStmtHandle gives; the cursor owns it, so a caller must not
  // delete it. FreeStatement resets the handle to nullptr, and a new statement can then be
  // created.
  TPgSQLStatement* stmt = cursor->CreateStatement();
  ASSERT_NE(stmt, nullptr);
  EXPECT_EQ(cursor->GetStmtHandle(), stmt);
  cursor->FreeStatement();
  EXPECT_EQ(cursor->GetStmtHandle(), nullptr);
  cursor->CreateStatement();  // freed with the cursor (the sanitizer build checks)
}

TEST(PgClassesUnit, SharedDialectHasNoTokenizer) {
  ASSERT_NE(PgSQLInfo(), nullptr);
  EXPECT_EQ(PgSQLInfo()->ParserClass(), nullptr);
}

}  // namespace
