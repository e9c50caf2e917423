// SQL dialect information: quoting, name normalisation, object names, and the table and
// column lists found in queries.
#include "KyAccess.h"

#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs TSQLInfo and its table and column lists over literal cases: names and queries go in, and
// quoted names, name parts or parsed lists come out to be compared. Small subclasses override the
// identifier case, the parser class and the hook after a column name, so the same base code is
// tried under several dialects. Each parameterised suite has a case struct, a PrintTo overload
// that labels failures, and one test body; checks that need several calls on one object are plain
// tests. Parse tests start with new lists, because parsing adds to what a list holds. The last
// tests exercise the table list without a parser.
std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// A dialect shaped like the server layer's: lower-case folding, ONLY before a table, and a
// "::type" cast after a column name.
TLexemList& OnlyKeywords() {
  // The lambda runs once, when the static pointer is initialised, and every later call returns the
  // same list. ONLY goes into a separate list filled by Assign, so the list behind
  // SQLKeywordLexems does not gain the word.
  static TLexemList* table = [] {
    static TLexemList t;
    t.Assign(*SQLKeywordLexems());
    t.Add(u"ONLY", lxONLY);
    // ONLY is added after the copied entries, so the list is sorted again before a parser gets to
    // see it.
    t.Sort();
    return &t;
  }();
  return *table;
}

class TOnlyParser : public TSQLParser {
public:
  // While the base constructor runs, a virtual call cannot reach this class's InitParser. The
  // constructor therefore calls it again itself, and without that the parser would not get the
  // table with ONLY.
  explicit TOnlyParser(UnicodeString text) : TSQLParser(std::move(text)) { TOnlyParser::InitParser(); }
  void InitParser() override {
    // The base set-up comes first, so that the keyword table assigned after it is the one that
    // stays.
    TSQLParser::InitParser();
    FKeywordLexems = &OnlyKeywords();
  }
};

class TLowerSQLInfo : public TSQLInfo {
public:
  // The default parser class matters as much as the overrides: HasOnlyLexem only says that the
  // dialect has the word, while TOnlyParser brings the keyword table that contains it.
  explicit TLowerSQLInfo(TSQLParserClass cls = &CreateSQLParserOf<TOnlyParser>) : TSQLInfo(cls) {}
  TIdentCase IdentCase() override { return icLower; }
  bool HasOnlyLexem() override { return true; }
  // On entry code and lexem hold what follows the column name, and on return what the caller goes
  // on with. For "a::int4 b" it enters at the first colon, reads the second, drops int4 and
  // returns with b, which then becomes the alias.
  void ParseExtColumnName(TSQLParser& parser, Integer& code, UnicodeString& lexem) override {
    if (code != lxColon) return;
    code = parser.GetNext(lexem);
    // The first colon has been consumed by now, so after a single colon the caller continues with
    // the lexem behind it. The earlier return consumes nothing.
    if (code != lxColon) return;
    parser.GetNext(lexem);         // the type name
    code = parser.GetNext(lexem);  // what follows it
  }
};

// Varies only the identifier case; the parser and the quote characters remain those of the base,
// so differences between cases come from folding alone.
class TCaseSQLInfo : public TSQLInfo {
public:
  explicit TCaseSQLInfo(TIdentCase c) : TSQLInfo(TSQLParserClassRef), FCase(c) {}
  TIdentCase IdentCase() override { return FCase; }

private:
  TIdentCase FCase;
};

// ---- Quoting ------------------------------------------------------------------------------

struct QuoteCase {
  UnicodeString Value;
  char16_t Left, Right;
  // Expected from the three-argument Quote, and also from the one-argument form in rows whose Left
  // is a double quote.
  UnicodeString Quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << U8(c.Value); }

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, QuoteAndUnQuote) {
  const QuoteCase& c = GetParam();
  TSQLInfo info(TSQLParserClassRef);
  // Quote returns a properly quoted value as it is and wraps anything else. "a"b" has outer quotes
  // but a single inner one, so all three quotes count as part of the name and are doubled before
  // the outer pair is added: """a""b""".
  const UnicodeString q = info.Quote(c.Value, c.Left, c.Right);
  EXPECT_EQ(q, c.Quoted) << U8(c.Value);
  // Holds for every input, even a lone quote character, which becomes four of them.
  EXPECT_TRUE(TSQLInfo::IsProperlyQuoted(q, c.Left, c.Right)) << U8(q);
  // Quote and UnQuote without explicit characters use the dialect's own quotes, double quotes
  // here, so the bracket rows cannot go through them.
  if (c.Left == u'"') {
    EXPECT_EQ(info.Quote(c.Value), c.Quoted);
    // A name that was not already quoted comes back unchanged.
    if (!TSQLInfo::IsProperlyQuoted(c.Value, u'"', u'"')) {
      // Input that was quoted already is left out because the trip is not reversible for it: "abc"
      // passes Quote unchanged, and UnQuote then returns abc without the quotes.
      EXPECT_EQ(info.UnQuote(q), c.Value) << U8(q);
    }
  }
}

// In the bracket rows an opening bracket inside the name is left single. [a]b] is not properly
// quoted, since its inner closing bracket stands alone, so both closing brackets are doubled and a
// pair is added, giving [[a]]b]]].
INSTANTIATE_TEST_SUITE_P(
    Cases, Quoting,
    ::testing::Values(
        QuoteCase{u"abc", u'"', u'"', u"\"abc\""}, QuoteCase{u"\"abc\"", u'"', u'"', u"\"abc\""},
        QuoteCase{u"My Tab", u'"', u'"', u"\"My Tab\""}, QuoteCase{u"", u'"', u'"', u"\"\""},
        QuoteCase{u"\"\"", u'"', u'"', u"\"\""},
        // Inner quotes: a name counts as quoted only when they are doubled.
        QuoteCase{u"\"a\"\"b\"", u'"', u'"', u"\"a\"\"b\""},
        QuoteCase{u"a\"b", u'"', u'"', u"\"a\"\"b\""},
        QuoteCase{u"\"a\"b\"", u'"', u'"', u"\"\"\"a\"\"b\"\"\""},
        QuoteCase{u"\"x\"; drop table t; --\"", u'"', u'"', u"\"\"\"x\"\"; drop table t; --\"\"\""},
        QuoteCase{u"\"", u'"', u'"', u"\"\"\"\""}, QuoteCase{u"\"abc", u'"', u'"', u"\"\"\"abc\""},
        QuoteCase{u"abc\"", u'"', u'"', u"\"abc\"\"\""},
        // Different quote characters: the closing one is doubled.
        QuoteCase{u"a]b", u'[', u']', u"[a]]b]"}, QuoteCase{u"[a]]b]", u'[', u']', u"[a]]b]"},
        QuoteCase{u"[a]b]", u'[', u']', u"[[a]]b]]]"}, QuoteCase{u"a[b", u'[', u']', u"[a[b]"}));

TEST(SQLInfoNames, UnQuoteAndIsQuoted) {
  TSQLInfo info(TSQLParserClassRef);
  EXPECT_EQ(info.UnQuote(u"\"abc\""), u"abc");
  EXPECT_EQ(info.UnQuote(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(info.UnQuote(u"abc"), u"abc");
  // A quoted empty name gives an empty string, while a lone quote is returned as it is, having no
  // closing partner.
  EXPECT_EQ(info.UnQuote(u"\"\""), u"");
  EXPECT_EQ(info.UnQuote(u"\""), u"\"");
  // Looks quoted but is not a quoted name: left alone.
  EXPECT_EQ(info.UnQuote(u"\"a\"b\""), u"\"a\"b\"");
  // IsQuoted and UnQuote judge this text differently: IsQuoted accepts it by its outer quotes,
  // while UnQuote also wants inner quotes doubled. A true result here is therefore no promise that
  // UnQuote will strip anything.
  EXPECT_TRUE(info.IsQuoted(u"\"a\"b\""));
  // One character cannot serve as both the opening and the closing quote.
  EXPECT_FALSE(info.IsQuoted(u"\""));
  EXPECT_FALSE(info.IsQuoted(u"\"a"));
  // Plain identifiers stay bare; a blank or a quote character inside brings on the same quoting
  // and doubling as Quote.
  EXPECT_EQ(info.QuoteIfNeed(u"abc"), u"abc");
  EXPECT_EQ(info.QuoteIfNeed(u"a b"), u"\"a b\"");
  EXPECT_EQ(info.QuoteIfNeed(u"a\"b"), u"\"a\"\"b\"");
}

struct NeedCase {
  UnicodeString Value;
  // The same value can go either way depending on this: aB is fine bare under icMixed but needs
  // quotes under icLower.
  TIdentCase Case;
  bool Needed;
};

void PrintTo(const NeedCase& c, std::ostream* os) { *os << U8(c.Value) << " case " << c.Case; }

class QuotesNeeded : public ::testing::TestWithParam<NeedCase> {};

TEST_P(QuotesNeeded, ByIdentCase) {
  const NeedCase& c = GetParam();
  TCaseSQLInfo info(c.Case);
  EXPECT_EQ(info.QuotesNeeded(c.Value), c.Needed) << U8(c.Value) << " case " << c.Case;
}

// A bare name starts with an ASCII letter, goes on with ASCII letters, digits, underscores or
// dollar signs, and survives folding unchanged. So x_1$ needs no quotes, but _x, $a and 1a do
// because of their first character. Under icLower aB needs them, since folding would turn it into
// ab. The empty name is reported as not needing quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotesNeeded,
    ::testing::Values(NeedCase{u"", icMixed, false}, NeedCase{u"_x", icMixed, true},
                      NeedCase{u"x_1$", icMixed, false}, NeedCase{u"1a", icMixed, true},
                      NeedCase{u"aB", icMixed, false}, NeedCase{u"aB", icMixedCaseSensitive, false},
                      NeedCase{u"aB", icLower, true}, NeedCase{u"ab", icLower, false},
                      NeedCase{u"AB", icUpper, false}, NeedCase{u"Ab", icUpper, true},
                      NeedCase{u"a b", icMixed, true}, NeedCase{u"a-b", icMixed, true},
                      NeedCase{u"\u00e9", icMixed, true}, NeedCase{u"a\u00e9", icLower, true},
                      NeedCase{u"a\"", icMixed, true}, NeedCase{u"$a", icMixed, true}));

// ---- NormalizeName ------------------------------------------------------------------------

struct NormCase {
  TIdentCase Case;
  UnicodeString Value;
  // With both flags set, quotes remain only where the name depends on them: under icLower "MyTab"
  // keeps its quotes and "mytab" loses them. UnQuoteNames alone strips both, so the result may no
  // longer name the same object.
  bool QuoteNames, UnQuoteNames;
  UnicodeString Result;
};

void PrintTo(const NormCase& c, std::ostream* os) {
  *os << U8(c.Value) << " case " << c.Case << " quote " << c.QuoteNames << " unquote " << c.UnQuoteNames;
}

class Normalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalize, Table) {
  const NormCase& c = GetParam();
  // The flags and the folding rule are independent inputs, so each row states all of them together
  // with the value.
  TCaseSQLInfo info(c.Case);
  EXPECT_EQ(info.NormalizeName(c.Value, c.QuoteNames, c.UnQuoteNames), c.Result)
      << U8(c.Value) << " case " << c.Case << " quote " << c.QuoteNames << " unquote " << c.UnQuoteNames;
}

// Each part between dots is treated by itself, and a dot inside quotes does not split.
// Cat."Sch".Tab becomes cat."Sch".tab: bare parts are folded, and a quoted part keeps its case.
// Quotes that make no difference are dropped, so "mytab" becomes mytab. A folded part can still
// end up quoted, as the accented name does, because its letters are not ASCII. With QuoteNames a
// bare MyTab is quoted as written and not folded first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(
        NormCase{icLower, u"", false, false, u""},
        NormCase{icLower, u"MyTab", false, false, u"mytab"},
        NormCase{icLower, u"\"MyTab\"", false, false, u"\"MyTab\""},
        NormCase{icLower, u"\"mytab\"", false, false, u"mytab"},
        NormCase{icLower, u"public.\"My Tab\"", false, false, u"public.\"My Tab\""},
        NormCase{icLower, u"Public.MyTab", false, false, u"public.mytab"},
        NormCase{icLower, u"Cat.\"Sch\".Tab", false, false, u"cat.\"Sch\".tab"},
        NormCase{icLower, u"\"a.b\".c", false, false, u"\"a.b\".c"},
        NormCase{icLower, u"\"x\".\"y\"", false, false, u"x.y"},
        // Names carrying quote characters.
        NormCase{icLower, u"\"a\"\"b\"", false, false, u"\"a\"\"b\""},
        NormCase{icLower, u"\"a\"\".b\"", false, false, u"\"a\"\".b\""},
        NormCase{icLower, u"\"a\"\"\".b", false, false, u"\"a\"\"\".b"},
        NormCase{icLower, u"\"a\"b\"", false, false, u"\"\"\"a\"\"b\"\"\""},
        NormCase{icLower, u"a\"b", false, false, u"\"a\"\"b\""},
        // Unquoting.
        NormCase{icLower, u"\"MyTab\"", false, true, u"MyTab"},
        NormCase{icLower, u"\"a\"\"b\"", false, true, u"a\"b"},
        NormCase{icLower, u"MyTab", false, true, u"mytab"},
        NormCase{icLower, u"s.\"T\"", false, true, u"s.T"},
        // Quoting.
        NormCase{icLower, u"mytab", true, false, u"\"mytab\""},
        NormCase{icLower, u"MyTab", true, false, u"\"MyTab\""},
        NormCase{icLower, u"\"MyTab\"", true, false, u"\"MyTab\""},
        NormCase{icLower, u"a\"b", true, false, u"\"a\"\"b\""},
        NormCase{icLower, u"\"MyTab\"", true, true, u"\"MyTab\""},
        NormCase{icLower, u"\"mytab\"", true, true, u"mytab"},
        NormCase{icLower, u"\"a\"\"b\"", true, true, u"\"a\"\"b\""},
        // Other folding rules.
        NormCase{icMixed, u"MyTab", false, false, u"MyTab"},
        NormCase{icMixed, u"\"MyTab\"", false, false, u"MyTab"},
        NormCase{icUpper, u"mytab", false, false, u"MYTAB"},
        NormCase{icUpper, u"\"mytab\"", false, false, u"\"mytab\""},
        NormCase{icLower, u"\u00c9T\u00c9", false, false, u"\"\u00e9t\u00e9\""},
        NormCase{icLower, u"a.b.c.d", false, false, u"a.b.c.d"}));

TEST(SQLInfoNames, NormalizeWithOtherQuotes) {
  TCaseSQLInfo info(icLower);
  // The input is read with the dialect's double quotes and the result is written with the brackets
  // passed in, so the call also translates between quoting styles.
  EXPECT_EQ(info.NormalizeName(u"\"My Tab\"", u'[', u']', false, false), u"[My Tab]");
  // QuoteNames keeps the capital A, and the closing bracket inside the name is doubled.
  EXPECT_EQ(info.NormalizeName(u"A]b", u'[', u']', true, false), u"[A]]b]");
  // The dialect's own quotes decide what is quoted: "[s]" is a name with brackets in it.
  EXPECT_EQ(info.NormalizeName(u"[s].t", u'[', u']', false, false), u"[[s]]].t");
}

// The name has 100001 parts. Handling that recursed once for each part would risk running out of
// stack here, and the comparison of the full text shows that no part is lost.
TEST(SQLInfoNames, NormalizeManyParts) {
  TCaseSQLInfo info(icLower);
  UnicodeString name;
  for (int i = 0; i < 100000; ++i) name += u"A.";
  name += u"B";
  UnicodeString expected;
  for (int i = 0; i < 100000; ++i) expected += u"a.";
  expected += u"b";
  EXPECT_EQ(info.NormalizeName(name), expected);
}

// ---- SplitObjectName, string constants, name lists -------------------------------------------

struct SplitCase {
  UnicodeString Value;
  UnicodeString Name, Schema, Catalog;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << U8(c.Value); }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Parts) {
  const SplitCase& c = GetParam();
  TSQLInfo info(TSQLParserClassRef);
  TSQLObjectInfo o;
  // The object is filled with leftovers first, to show what SplitObjectName resets. The three name
  // parts, DBLink and Synonym must not survive from an earlier use, whereas Flag is not touched
  // and keeps its 7.
  o.DBLink = u"x";
  o.Synonym = u"y";
  o.Flag = 7;
  o.Name = u"old";
  info.SplitObjectName(c.Value, o);
  EXPECT_EQ(o.Name, c.Name) << U8(c.Value);
  EXPECT_EQ(o.Schema, c.Schema) << U8(c.Value);
  EXPECT_EQ(o.Catalog, c.Catalog) << U8(c.Value);
  EXPECT_EQ(o.DBLink, u"");
  EXPECT_EQ(o.Synonym, u"");
  EXPECT_EQ(o.Flag, 7);
}

// Parts are assigned from the right: a.b.c.d gives name d, schema c and catalog b, and the leading
// a is dropped. Quotes stay on the parts, so a caller who wants the bare text still has to unquote
// them. An empty part remains empty, which is why "s." has a schema but no name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(SplitCase{u"", u"", u"", u""}, SplitCase{u"t", u"t", u"", u""},
                      SplitCase{u"s.t", u"t", u"s", u""}, SplitCase{u"a.b.c.d", u"d", u"c", u"b"},
                      SplitCase{u"cat.sch.\"a.b\"", u"\"a.b\"", u"sch", u"cat"},
                      SplitCase{u"\"s.x\".t", u"t", u"\"s.x\"", u""},
                      SplitCase{u".t", u"t", u"", u""}, SplitCase{u"s.", u"", u"s", u""},
                      // Doubled quotes inside a quoted part keep it whole.
                      SplitCase{u"s.\"a\"\".b\"", u"\"a\"\".b\"", u"s", u""},
                      SplitCase{u"\"x\"\"\".\"y\"", u"\"y\"", u"\"x\"\"\"", u""}));

TEST(SQLInfoNames, ToStringConst) {
  EXPECT_EQ(TSQLInfo::ToStringConst(u"it's"), u"'it''s'");
  EXPECT_EQ(TSQLInfo::ToStringConst(u""), u"''");
  // Text that already consists of quotes gets no special treatment, unlike in Quote: both
  // characters are doubled and a pair is added, which makes six.
  EXPECT_EQ(TSQLInfo::ToStringConst(u"''"), u"''''''");
}

TEST(SQLInfoNames, NextListName) {
  const UnicodeString list = u"a; b;;\tc ;";
  std::vector<UnicodeString> names;
  // The index is one-based and is moved on by each call. The list has 10 characters, so the loop
  // ends with the index at 11.
  Integer index = 1;
  while (index <= static_cast<Integer>(list.size())) names.push_back(NextListName(list, index));
  // Blanks and tabs around a name are trimmed. Two semicolons in a row give an empty name, but the
  // one at the end does not start a fifth entry.
  EXPECT_EQ(names, (std::vector<UnicodeString>{u"a", u"b", u"", u"c"}));
  EXPECT_EQ(index, static_cast<Integer>(list.size()) + 1);
  index = 1;
  EXPECT_EQ(NextListName(u"x", index), u"x");
  EXPECT_EQ(index, 2);
  // Past the end the result is empty and the index stands still. An empty result can also be a
  // real entry, so a loop has to test the index, not the name.
  EXPECT_EQ(NextListName(u"x", index), u"");
  EXPECT_EQ(index, 2);
}

// ---- ParseTablesInfo -------------------------------------------------------------------------

struct TableRef {
  UnicodeString Name, Alias;
  // Lets the test compare whole vectors, so a missing, extra or misplaced table fails just as a
  // wrong name does.
  bool operator==(const TableRef&) const = default;
};

void PrintTo(const TableRef& t, std::ostream* os) { *os << "{" << U8(t.Name) << ", " << U8(t.Alias) << "}"; }

struct TablesCase {
  // Also serves as the test's name through the lambda at the end of the suite, so it must be
  // unique there and made of letters and digits.
  const char* Name;
  bool Lower;  // the server-like dialect
  UnicodeString SQL;
  std::vector<TableRef> Tables;
};

void PrintTo(const TablesCase& c, std::ostream* os) { *os << c.Name; }

// Returns every entry of the list after the parse, not just the new ones, so the list must be
// empty on entry for the result to describe this query alone.
std::vector<TableRef> TablesOf(TSQLInfo& info, const UnicodeString& sql, TKyTablesInfo& tables) {
  info.ParseTablesInfo(sql, &tables);
  std::vector<TableRef> out;
  for (Integer i = 0; i < tables.Count(); ++i) out.push_back({tables[i]->TableName(), tables[i]->TableAlias()});
  return out;
}

class TablesInfoParse : public ::testing::TestWithParam<TablesCase> {};

TEST_P(TablesInfoParse, Table) {
  const TablesCase& c = GetParam();
  TSQLInfo base(TSQLParserClassRef);
  TLowerSQLInfo lower;
  TKyTablesInfo tables;
  // The cast gives a reference and not a copy, so the overrides of the lower-case dialect stay in
  // force during the parse.
  EXPECT_EQ(TablesOf(c.Lower ? static_cast<TSQLInfo&>(lower) : base, c.SQL, tables), c.Tables);
}

// Only the FROM list of the first outer select is read. Sub-queries and functions add no table and
// their aliases are dropped, a name defined by "with" is listed like a table, and nothing after
// "union" is read. A join in brackets does add its tables, but not its alias j. Order matters for
// repeats: "t, t x" gives one entry without an alias, while "t x, t" gives two. Names keep their
// quotes, but are folded in the server-like dialect.
INSTANTIATE_TEST_SUITE_P(
    Cases, TablesInfoParse,
    ::testing::Values(
        TablesCase{"JoinWithAlias", false, u"SELECT * FROM t1 a JOIN t2 ON a.id = t2.id WHERE a.x = 1",
                   {{u"t1", u"a"}, {u"t2", u""}}},
        TablesCase{"SameTableAliasLater", false, u"select * from t, t x", {{u"t", u""}}},
        TablesCase{"SameTableAliasFirst", false, u"select * from t x, t", {{u"t", u"x"}, {u"t", u""}}},
        TablesCase{"SubqueryAddsNothing", false, u"select * from (select * from inner_t)", {}},
        TablesCase{"SubqueryAliasIsNoTable", false, u"select * from (select * from inner_t) s, t",
                   {{u"t", u""}}},
        TablesCase{"FunctionAddsNothing", false, u"select * from generate_series(1, 3) g", {}},
        TablesCase{"FunctionThenTable", false, u"select * from f(1) g, t", {{u"t", u""}}},
        TablesCase{"SchemaAsOuterJoin", false, u"select * from s.t as x left outer join u on 1 = 1",
                   {{u"s.t", u"x"}, {u"u", u""}}},
        TablesCase{"With", false, u"with c as (select * from a) select * from c, b", {{u"c", u""}, {u"b", u""}}},
        TablesCase{"SubqueryInSelectList", false, u"select (select 1 from z) from t", {{u"t", u""}}},
        TablesCase{"BracketedJoin", false, u"select * from (a join b on a.id = b.id) j, c",
                   {{u"a", u""}, {u"b", u""}, {u"c", u""}}},
        TablesCase{"ClauseEnds", false, u"select * from t1 a, t2 b where a.x = b.x union select * from t3",
                   {{u"t1", u"a"}, {u"t2", u"b"}}},
        TablesCase{"OrderBy", false, u"select * from t order by 1", {{u"t", u""}}},
        TablesCase{"Comment", false, u"select * from /* x */ t -- y\n where 1 = 1", {{u"t", u""}}},
        TablesCase{"QuotedName", false, u"select * from \"My Tab\" m", {{u"\"My Tab\"", u"m"}}},
        TablesCase{"QuotedNameWithQuote", false, u"select * from \"a\"\"b\" x", {{u"\"a\"\"b\"", u"x"}}},
        TablesCase{"InsertSelect", false, u"insert into x select * from y", {{u"y", u""}}},
        TablesCase{"NoSelect", false, u"update t set a = 1", {}},
        TablesCase{"NoFrom", false, u"select 1", {}},
        TablesCase{"Empty", false, u"", {}},
        TablesCase{"Unterminated", false, u"select * from (a", {{u"a", u""}}},
        TablesCase{"Folded", true, u"select * from Public.MyTab T", {{u"public.mytab", u"t"}}},
        TablesCase{"QuotedKept", true, u"select * from \"MyTab\"", {{u"\"MyTab\"", u""}}},
        TablesCase{"Only", true, u"select * from only t", {{u"t", u""}}},
        TablesCase{"KeywordAliasNotJoin", true, u"select * from a inner join b on true", {{u"a", u""}, {u"b", u""}}}),
    [](const ::testing::TestParamInfo<TablesCase>& info) { return std::string(info.param.Name); });

TEST(TablesInfoParseMore, AddsToWhatIsThere) {
  TSQLInfo info(TSQLParserClassRef);
  TKyTablesInfo tables;
  info.ParseTablesInfo(u"select * from a", &tables);
  // The second query names a again, but it is already listed, so only b is added and the count is
  // 2, not 3.
  info.ParseTablesInfo(u"select * from a, b", &tables);
  ASSERT_EQ(tables.Count(), 2);
  EXPECT_EQ(tables[1]->TableName(), u"b");
  EXPECT_EQ(tables.IndexByName(u"B"), 1);
}

// The parser has to get through 20000 open brackets without using up the stack, and then find its
// way out again to see u after the comma. The t inside the brackets is not listed, so u is at
// index 0.
TEST(TablesInfoParseMore, DeepNestingDoesNotOverflow) {
  TSQLInfo info(TSQLParserClassRef);
  TKyTablesInfo tables;
  const int depth = 20000;
  UnicodeString sql = u"select * from " + UnicodeString(depth, u'(') + u"t" + UnicodeString(depth, u')') + u", u";
  info.ParseTablesInfo(sql, &tables);
  ASSERT_EQ(tables.Count(), 1);
  EXPECT_EQ(tables[0]->TableName(), u"u");
}

TEST(TablesInfoParseMore, NoParserClassAsserts) {
  // Construction without a parser class succeeds; the assertion comes only when a parse needs a
  // parser. Operations on names alone do not take a query to parse.
  TSQLInfo info(nullptr);
  TKyTablesInfo tables;
  TKyColumnsInfo columns;
  EXPECT_THROW(info.ParseTablesInfo(u"select * from t", &tables), EAssertionFailed);
  EXPECT_THROW(info.ParseColumnsInfo(u"select a from t", &columns), EAssertionFailed);
}

// ---- ParseColumnsInfo -----------------------------------------------------------------------

struct ColumnRef {
  UnicodeString Name, Table, Expr, Alias;
  // In the expected rows this is true exactly where the item is an expression. Name is then empty
  // and Expr is filled; for a plain column it is the other way round.
  bool Described = false;
  bool operator==(const ColumnRef&) const = default;
};

void PrintTo(const ColumnRef& c, std::ostream* os) {
  *os << "{" << U8(c.Name) << ", " << U8(c.Table) << ", " << U8(c.Expr) << ", " << U8(c.Alias) << ", "
      << c.Described << "}";
}

struct ColumnsCase {
  const char* Name;
  bool Lower;
  UnicodeString SQL;
  std::vector<ColumnRef> Columns;
};

void PrintTo(const ColumnsCase& c, std::ostream* os) { *os << c.Name; }

class ColumnsInfoParse : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(ColumnsInfoParse, Table) {
  const ColumnsCase& c = GetParam();
  TSQLInfo base(TSQLParserClassRef);
  TLowerSQLInfo lower;
  TKyColumnsInfo columns;
  (c.Lower ? static_cast<TSQLInfo&>(lower) : base).ParseColumnsInfo(c.SQL, &columns);
  std::vector<ColumnRef> got;
  for (Integer i = 0; i < columns.Count(); ++i) {
    const TKyColumnInfo* col = columns.GetItem(i);
    // Parsing does not link columns to tables: even for t.d only the text t is stored in Table,
    // the index stays at -1 and both flags stay false.
    EXPECT_EQ(col->TableIndex, -1);
    EXPECT_FALSE(col->Used);
    EXPECT_FALSE(col->Required);
    got.push_back({col->Name, col->Table, col->Expr, col->Alias, col->Described});
  }
  // Vector comparison also fixes the order, which is that of the select list.
  EXPECT_EQ(got, c.Columns);
}

// Expr joins the lexems without blanks, so "1 + 2" becomes 1+2, and it leaves out an opening
// bracket and what it encloses. Commas inside brackets do not end an item, so f(x, y) is one
// column. Unlike table names, column names and aliases lose their quotes: "a""b" is stored as a"b.
// The cast shows what the dialect hook is for: without it a::int4 is an expression, and with it
// the column is a and the b behind the cast is its alias.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnsInfoParse,
    ::testing::Values(
        ColumnsCase{"Mixed", false, u"select a, b AS c, t.d, 1 + 2 x from t",
                    {{u"a", u"", u"", u""}, {u"b", u"", u"", u"c"}, {u"d", u"t", u"", u""},
                     {u"", u"", u"1+2", u"x", true}}},
        ColumnsCase{"Count", false, u"select COUNT(*) from t", {{u"", u"", u"COUNT)", u"", true}}},
        ColumnsCase{"FunctionWithAlias", false, u"select f(x, y) z, b from t",
                    {{u"", u"", u"f)", u"z", true}, {u"b", u"", u"", u""}}},
        ColumnsCase{"Distinct", false, u"select distinct a from t", {{u"a", u"", u"", u""}}},
        ColumnsCase{"ThreeParts", false, u"select s.t.c from x", {{u"c", u"s.t", u"", u""}}},
        ColumnsCase{"Star", false, u"select * from t", {{u"*", u"", u"", u""}}},
        ColumnsCase{"TableStar", false, u"select t.*, u.a from t, u", {{u"*", u"t", u"", u""}, {u"a", u"u", u"", u""}}},
        ColumnsCase{"Null", false, u"select null from t", {{u"", u"", u"null", u"", true}}},
        ColumnsCase{"QuotedName", false, u"select \"My Col\" from t", {{u"My Col", u"", u"", u""}}},
        ColumnsCase{"QuotedNameWithQuote", false, u"select \"a\"\"b\" as \"x\"\"y\" from t",
                    {{u"a\"b", u"", u"", u"x\"y"}}},
        ColumnsCase{"StringWithAlias", false, u"select 'x' y from t", {{u"", u"", u"'x'", u"y", true}}},
        ColumnsCase{"With", false, u"with q as (select z from w) select a from q", {{u"a", u"", u"", u""}}},
        ColumnsCase{"StopsAtFrom", false, u"select a from t where b = (select c from d)", {{u"a", u"", u"", u""}}},
        ColumnsCase{"NoFrom", false, u"select a", {{u"a", u"", u"", u""}}},
        ColumnsCase{"NoSelect", false, u"delete from t", {}},
        ColumnsCase{"SubqueryItem", false, u"select (select max(x) from y) m, b from t",
                    {{u"", u"", u")", u"m", true}, {u"b", u"", u"", u""}}},
        ColumnsCase{"Folded", true, u"select MyCol, \"MyCol\" from t",
                    {{u"mycol", u"", u"", u""}, {u"MyCol", u"", u"", u""}}},
        ColumnsCase{"CastSkipped", true, u"select a::int4 b, c from t", {{u"a", u"", u"", u"b"}, {u"c", u"", u"", u""}}},
        ColumnsCase{"CastKeptWithoutDialect", false, u"select a::int4 from t",
                    {{u"", u"", u"a::int4", u"", true}}}),
    [](const ::testing::TestParamInfo<ColumnsCase>& info) { return std::string(info.param.Name); });

TEST(ColumnsInfoParseMore, EntryClassOfTheList) {
  struct TMyColumn : TKyColumnInfo {
    bool Extra = true;
  };
  TSQLInfo info(TSQLParserClassRef);
  // The list creates its entries through the function given here, so ParseColumnsInfo fills it
  // with TMyColumn objects without knowing that type.
  TKyColumnsInfo columns(&CreateColumnInfoOf<TMyColumn>);
  info.ParseColumnsInfo(u"select a, b from t", &columns);
  ASSERT_EQ(columns.Count(), 2);
  EXPECT_NE(dynamic_cast<TMyColumn*>(columns.GetItem(1)), nullptr);
  // Two entries make 0 and 1 the valid indexes; one past the end raises an error and does not
  // return null.
  EXPECT_THROW(columns.GetItem(2), EListError);
}

// ---- TKyTablesInfo ----------------------------------------------------------------------------

class TablesInfoList : public ::testing::Test {
protected:
  void SetUp() override {
    // The order is part of the tests: Orders is 0, items is 1 and orders is 2. The first and third
    // names differ only in case, which lets lookups show whether case counts.
    Put(u"Orders", u"o");
    Put(u"items", u"");
    Put(u"orders", u"p");
  }
  void Put(const UnicodeString& name, const UnicodeString& alias) {
    // The entry is in the list before it has a name, so lookups must take account of names and
    // aliases set after Add.
    TKyTableInfo* t = tables.Add();
    t->SetTableName(name);
    t->SetTableAlias(alias);
  }
  TKyTablesInfo tables;
};

TEST_F(TablesInfoList, Lookups) {
  EXPECT_EQ(tables.Count(), 3);
  EXPECT_EQ(tables[2]->Index(), 2);
  EXPECT_EQ(tables[2]->Owner(), &tables);
  // Entries 0 and 2 both match when case is ignored, and the first one wins.
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), 0);
  EXPECT_EQ(tables.IndexByName(u"items"), 1);
  EXPECT_EQ(tables.IndexByName(u"none"), -1);
  EXPECT_EQ(tables.IndexByAlias(u"P"), 2);
  // Lookups have already been made at this point, so the switch must also take effect on a list in
  // use: orders now finds 2 and no longer 0.
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexByName(u"orders"), 2);
  EXPECT_EQ(tables.IndexByName(u"ORDERS"), -1);
  EXPECT_EQ(tables.IndexByAlias(u"P"), -1);
}

TEST_F(TablesInfoList, LookupsWhileUpdating) {
  tables.BeginUpdate();
  Put(u"late", u"l");
  // An entry added between BeginUpdate and EndUpdate must be found at once, not only after the
  // update ends.
  EXPECT_EQ(tables.IndexByName(u"LATE"), 3);
  EXPECT_EQ(tables.IndexByAlias(u"l"), 3);
  EXPECT_EQ(tables.IndexByName(u"orders"), 0);
  tables.EndUpdate();
  EXPECT_EQ(tables.IndexByName(u"late"), 3);
  // Renaming an entry must drop the old name from later lookups as well as make the new one known.
  tables[3]->SetTableName(u"renamed");
  EXPECT_EQ(tables.IndexByName(u"late"), -1);
  EXPECT_EQ(tables.IndexByName(u"RENAMED"), 3);
}

TEST_F(TablesInfoList, FindByNameAndAlias) {
  EXPECT_EQ(tables.FindByNameAndAlias(u"orders", u"O", true), tables[0]);
  EXPECT_EQ(tables.FindByNameAndAlias(u"items", u"x", true), nullptr);
  // With the last argument false, items is found under alias x although it has no alias. That does
  // not extend to orders under q, where both entries of that name carry other aliases.
  EXPECT_EQ(tables.FindByNameAndAlias(u"items", u"x", false), tables[1]);
  EXPECT_EQ(tables.FindByNameAndAlias(u"orders", u"q", false), nullptr);
  tables.SetCaseSensitive(true);
  // Now no entry fits both: Orders has alias o but differs in case, and orders has alias p.
  EXPECT_EQ(tables.FindByNameAndAlias(u"orders", u"o", true), nullptr);
}

TEST_F(TablesInfoList, IndexErrorsAndClear) {
  // The error is caught by hand because its text is checked too: it must contain the index that
  // was asked for.
  try {
    tables.GetItem(-1);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (-1)");
  }
  try {
    tables.GetItem(3);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (3)");
  }
  tables.Clear();
  EXPECT_EQ(tables.Count(), 0);
  // Clear must also empty whatever the lookups rely on, otherwise an old position would come back.
  // The next entry starts at 0 again.
  EXPECT_EQ(tables.IndexByName(u"orders"), -1);
  Put(u"x", u"");
  EXPECT_EQ(tables.IndexByName(u"x"), 0);
}

TEST(TablesInfoClass, AddCreatesTheListsClass) {
  struct TMyTable : TKyTableInfo {
    using TKyTableInfo::TKyTableInfo;
  };
  // The list's Add uses the given creator function; the inherited constructors let TMyTable be
  // built with the same arguments as its base.
  TKyTablesInfo tables(&CreateTableInfoOf<TMyTable>);
  EXPECT_NE(dynamic_cast<TMyTable*>(tables.Add()), nullptr);
}

}  // namespace
