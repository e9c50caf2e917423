// The PostgreSQL tokenizer and the parameter-marker scan.
#include "PgParser.h"

#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds short SQL texts to the tokenizer and to the marker scan and compares the results with
// tables. A row of the first table goes both ways: LexAll turns the text into code and text pairs
// up to the end lexem, and MarkerNames lists the parameter names found in it, so a colon inside a
// string, a comment or a cast is checked in both views. The second table checks marker names
// alone. The single tests then pin marker positions, the keyword table, the order of clauses, the
// identifier letters and a string cut off after a backslash.
struct Lex {
  Integer Code;
  UnicodeString Text;
  bool operator==(const Lex&) const = default;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside Lex;
// without it a failed comparison prints raw bytes.
void PrintTo(const Lex& l, std::ostream* os) { *os << "{" << l.Code << ", \"" << ToUtf8(l.Text) << "\"}"; }

constexpr Integer kId = lkIdentifier;
constexpr Integer kNum = lkNumber;
constexpr Integer kStr = lkString;
constexpr Integer kSym = lkSymbol;
constexpr Integer kCom = lkComment;

// Blanks skipped, comments kept, quotes kept, letter case as written.
std::vector<Lex> LexAll(const UnicodeString& sql) {
  TPgParser p(sql);
  p.SetOmitBlank(true);
  p.SetOmitComment(false);
  p.SetQuotedString(true);
  p.SetUppered(false);
  std::vector<Lex> out;
  UnicodeString lexem;
  // The bound turns a tokenizer that never reports lkEnd into a failed test instead of a hang. The
  // end lexem itself is not put in the list.
  for (int guard = 0; guard < 1000; ++guard) {
    const Integer code = p.GetNext(lexem);
    if (code == lkEnd) return out;
    out.push_back({code, lexem});
  }
  ADD_FAILURE() << "no end";
  return out;
}

std::vector<std::string> MarkerNames(const UnicodeString& sql) {
  std::vector<std::string> names;
  // Names are kept in the order the scan returns them, without the colon, and converted to UTF-8
  // for comparison with plain literals.
  for (const TPgParamMarker& m : FindPgParamMarkers(sql)) names.push_back(ToUtf8(m.Name));
  return names;
}

struct LexCase {
  const char* Name;
  UnicodeString Sql;
  std::vector<Lex> Lexems;
  std::vector<std::string> Markers;
};

void PrintTo(const LexCase& c, std::ostream* os) { *os << c.Name; }

class PgLexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(PgLexTable, LexemsAndMarkers) {
  const LexCase& c = GetParam();
  EXPECT_EQ(LexAll(c.Sql), c.Lexems);
  EXPECT_EQ(MarkerNames(c.Sql), c.Markers);
}

// A cast arrives as two lxColon lexems, and $1 as a symbol and a number. In E'it\'s :x' the
// backslash hides the quote, while in typE'a\' the E only ends a longer name, so the string closes
// right after the backslash and :y is still a marker. In e'a''b :x\\' the two backslashes form a
// pair and the quote after them closes. The unclosed comment goes from depth 1 to 2 and back to 1,
// so it swallows :p up to the end of the text.
const LexCase kLexCases[] = {
    {"NativePositionalParameter", u"SELECT $1", {{lxSELECT, u"SELECT"}, {kSym, u"$"}, {kNum, u"1"}}, {}},
    {"EmptyDollarTag", u"SELECT $$b :x$$", {{lxSELECT, u"SELECT"}, {kStr, u"$$b :x$$"}}, {}},
    {"NamedDollarTag",
     u"SELECT $fn$ it's :x $f$ $fn$, :y",
     {{lxSELECT, u"SELECT"}, {kStr, u"$fn$ it's :x $f$ $fn$"}, {lxComma, u","}, {lxColon, u":"}, {kId, u"y"}},
     {"y"}},
    {"SharpName", u"SELECT * FROM #tmp", {{lxSELECT, u"SELECT"}, {lxAsterisk, u"*"}, {lxFROM, u"FROM"}, {kId, u"#tmp"}}, {}},
    {"NonAsciiNames",
     u"SELECT naïve, :größe FROM MyTÄb",
     {{lxSELECT, u"SELECT"},
      {kId, u"naïve"},
      {lxComma, u","},
      {lxColon, u":"},
      {kId, u"größe"},
      {lxFROM, u"FROM"},
      {kId, u"MyTÄb"}},
     {"größe"}},
    {"Subscript",
     u"SELECT a[1] FROM t",
     {{lxSELECT, u"SELECT"}, {kId, u"a"}, {lxLeftSqBracket, u"["}, {kNum, u"1"}, {lxRightSqBracket, u"]"},
      {lxFROM, u"FROM"}, {kId, u"t"}},
     {}},
    {"CastToTypeName",
     u"SELECT x::int4",
     {{lxSELECT, u"SELECT"}, {kId, u"x"}, {lxColon, u":"}, {lxColon, u":"}, {1123, u"int4"}},
     {}},
    {"CastToTimestamptz",
     u"SELECT x::timestamptz",
     {{lxSELECT, u"SELECT"}, {kId, u"x"}, {lxColon, u":"}, {lxColon, u":"}, {kId, u"timestamptz"}},
     {}},
    {"CastToRegclass",
     u"SELECT 't'::regclass",
     {{lxSELECT, u"SELECT"}, {kStr, u"'t'"}, {lxColon, u":"}, {lxColon, u":"}, {kId, u"regclass"}},
     {}},
    {"CastToQuotedUserType",
     u"SELECT :v::\"MyType\", x::my_domain",
     {{lxSELECT, u"SELECT"}, {lxColon, u":"}, {kId, u"v"}, {lxColon, u":"}, {lxColon, u":"},
      {kId, u"\"MyType\""}, {lxComma, u","}, {kId, u"x"}, {lxColon, u":"}, {lxColon, u":"}, {kId, u"my_domain"}},
     {"v"}},
    {"CrossJoin",
     u"SELECT * FROM a CROSS JOIN b",
     {{lxSELECT, u"SELECT"}, {lxAsterisk, u"*"}, {lxFROM, u"FROM"}, {kId, u"a"}, {lxCROSS, u"CROSS"},
      {lxJOIN, u"JOIN"}, {kId, u"b"}},
     {}},
    {"EscapeStringWithEscapedQuote",
     u"SELECT E'it\\'s :x', :y",
     {{lxSELECT, u"SELECT"}, {kId, u"E"}, {kStr, u"'it\\'s :x'"}, {lxComma, u","}, {lxColon, u":"}, {kId, u"y"}},
     {"y"}},
    {"EscapeStringWithDoubledQuote",
     u"SELECT e'a''b :x\\\\', :y",
     {{lxSELECT, u"SELECT"}, {kId, u"e"}, {kStr, u"'a''b :x\\\\'"}, {lxComma, u","}, {lxColon, u":"}, {kId, u"y"}},
     {"y"}},
    {"LetterEBeforeStringOfLongerName",
     u"SELECT typE'a\\', :y",
     {{lxSELECT, u"SELECT"}, {kId, u"typE"}, {kStr, u"'a\\'"}, {lxComma, u","}, {lxColon, u":"}, {kId, u"y"}},
     {"y"}},
    {"NestedBlockComment",
     u"/* a /* b */ :p */ SELECT :q",
     {{kCom, u"/* a /* b */ :p */"}, {lxSELECT, u"SELECT"}, {lxColon, u":"}, {kId, u"q"}},
     {"q"}},
    {"UnclosedNestedComment", u"SELECT 1 /* a /* b */ :p", {{lxSELECT, u"SELECT"}, {kNum, u"1"}, {kCom, u"/* a /* b */ :p"}}, {}},
    {"LineComment",
     u"SELECT -- :c /*\n:d",
     {{lxSELECT, u"SELECT"}, {kCom, u"-- :c /*"}, {lxColon, u":"}, {kId, u"d"}},
     {"d"}},
    {"StringAndQuotedName",
     u"SELECT ':a', \":b\" FROM t",
     {{lxSELECT, u"SELECT"}, {kStr, u"':a'"}, {lxComma, u","}, {kId, u"\":b\""}, {lxFROM, u"FROM"}, {kId, u"t"}},
     {}},
};

// The row name becomes the last part of the test name, so it must be unique in its table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Pg, PgLexTable, ::testing::ValuesIn(kLexCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Markers ------------------------------------------------------------------------------------

struct MarkerCase {
  const char* Name;
  UnicodeString Sql;
  std::vector<std::string> Markers;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.Name; }

class PgMarkerTable : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(PgMarkerTable, Names) { EXPECT_EQ(MarkerNames(GetParam().Sql), GetParam().Markers); }

// Keywords such as from may name a parameter, type names such as date may not. Within a subscript
// a colon before a number is a slice bound: in a[b[:i]:3] the inner bracket has closed but the
// outer is still open, so 3 is no marker, whereas in a[1] + :2 none is open and 2 is one. Of three
// colons the first two make the cast and the third starts the marker.
const MarkerCase kMarkerCases[] = {
    {"NamesNumbersKeywords", u"SELECT :a, :1, :from, :Select", {"a", "1", "from", "Select"}},
    {"TypeNamesAreNoParameterNames", u"SELECT :date, :int4, :text", {}},
    {"QuotedNameLosesQuotes", u"SELECT :\"My \"\"P\"\"\"", {"My \"P\""}},
    {"MarkerBeforeCast", u"WHERE x = :x::int4 AND y = :y::timestamptz", {"x", "y"}},
    {"ColonAfterBlank", u"SELECT a : b, a: :c", {"c"}},
    {"SliceBoundsAreNumbers", u"SELECT a[1:2], a[:lo:hi], a[b[:i]:3]", {"lo", "hi", "i"}},
    {"CastInsideSubscript", u"SELECT a[x::int], a[:i::int4]", {"i"}},
    {"NumberAfterSubscript", u"SELECT a[1] + :2", {"2"}},
    {"ColonAtEnd", u"SELECT a:", {}},
    {"ThreeColons", u"SELECT x:::p", {"p"}},
};

INSTANTIATE_TEST_SUITE_P(Pg, PgMarkerTable, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Positions count from 1 and the end is the one after the last character: the colon of :ab is
// character 8 and the comma after it is 11. For :"c" the span 22 to 26 covers both quotes,
// although the name is given without them.
TEST(PgParamMarkers, PositionsSpanColonAndName) {
  const std::vector<TPgParamMarker> m = FindPgParamMarkers(u"SELECT :ab, E'\\':x', :\"c\"");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Name, u"ab");
  EXPECT_EQ(m[0].StartPosition, 8);
  EXPECT_EQ(m[0].EndPosition, 11);
  EXPECT_EQ(m[1].Name, u"c");
  EXPECT_EQ(m[1].StartPosition, 22);
  EXPECT_EQ(m[1].EndPosition, 26);
}

// ---- Tables ---------------------------------------------------------------------------------------

Integer KeywordCode(const char16_t* word) {
  TLexemList* table = PgKeywordLexems();
  const Integer i = table->FindLexem(word);
  // A word that is not found gives 0, so a 0 in the cases below means that the word is no keyword.
  return i < 0 ? 0 : table->GetValue(i);
}

TEST(PgParserTables, KeywordCodes) {
  // Words are given in small, capital and mixed letters because the lookup has to ignore case. The
  // plain numbers pin codes, so renumbering the table breaks this test.
  const struct {
    const char16_t* Word;
    Integer Code;
  } cases[] = {
      {u"select", lxSELECT}, {u"ALTER", 1000}, {u"between", 1001}, {u"Cross", 1002}, {u"except", 1003},
      {u"ilike", 1004},      {u"like", 1005},  {u"show", 1006},    {u"window", 1007}, {u"only", 133},
      {u"call", 158},        {u"create", 159}, {u"bigint", 1100},  {u"seg", 1128},    {u"poligon", 1137},
      {u"pg_lsn", 1134},     {u"pg_snapshot", 1135}, {u"txid_snapshot", 1154}, {u"timestamp", 1150},
      {u"xml", 1156},        {u"timestamptz", 0}, {u"TIMESTAMPTZ", 0}, {u"lseg", 0}, {u"polygon", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeywordCode(c.Word), c.Code) << ToUtf8(c.Word);
}

TEST(PgParserTables, EveryCapitalKeyIsFound) {
  // The lookups search by exact comparison within keys of one length, the table was sorted
  // ignoring case: each key must still be found where it is.
  TLexemList* table = PgKeywordLexems();
  // An assertion that ends the test, since the loop would otherwise go through a null pointer.
  ASSERT_NE(table, nullptr);
  for (Integer i = 0; i < table->Count(); ++i) {
    const UnicodeString& key = table->GetKey(i);
    // This key contains small letters and so is outside the claim about capital keys; the test
    // above expects 0 for timestamptz in either case.
    if (key == u"TIMESTAMPtz") continue;
    // Comparing with the index, not merely with "found", also catches a key that is in the table
    // twice.
    EXPECT_EQ(table->FindLexem(key), i) << ToUtf8(key);
  }
}

TEST(PgParserTables, ClauseOrderAndJoins) {
  TPgParser p;
  // The answer is 1 when the first clause comes later and -1 when it comes earlier: EXCEPT stands
  // before ORDER, and LIMIT before OFFSET before FOR. MINUS against ORDER gives -2, which code
  // testing for exactly -1 would miss.
  EXPECT_EQ(p.CompareClauseLexems(lxEXCEPT, lxClause122), 1);
  EXPECT_EQ(p.CompareClauseLexems(lxEXCEPT, lxORDER), -1);
  EXPECT_EQ(p.CompareClauseLexems(lxWINDOW, lxHAVING), 1);
  EXPECT_EQ(p.CompareClauseLexems(lxWINDOW, lxUNION), -1);
  EXPECT_EQ(p.CompareClauseLexems(lxLIMIT, lxOFFSET), -1);
  EXPECT_EQ(p.CompareClauseLexems(lxOFFSET, lxFOR), -1);
  EXPECT_EQ(p.CompareClauseLexems(lxMINUS, lxORDER), -2);
  EXPECT_TRUE(p.IsClauseLexem(lxFOR));
  EXPECT_TRUE(p.IsJoinLexem(lxCROSS));
  EXPECT_TRUE(p.IsJoinLexem(lxLEFT));
  EXPECT_FALSE(p.IsJoinLexem(lxON));
}

TEST(PgParserTables, IdentifierLetters) {
  TPgParser p;
  // The boundary lies between 0x7F, no letter, and 0x80, from which the samples up to 0xFFFF are
  // letters. The code is printed as a number because C++20 streams do not accept char16_t.
  for (const char16_t c : {u'A', u'z', u'_', u'#', char16_t{0x80}, char16_t{0xE9}, char16_t{0xFFFF}})
    EXPECT_TRUE(p.IsAlpha(c)) << int(c);
  for (const char16_t c : {u'0', u'$', u'@', u'\'', u'\x7F', u'\t'}) EXPECT_FALSE(p.IsAlpha(c)) << int(c);
}

TEST(PgParser, EscapeAtEndOfTextEndsTheString) {
  // The backslash is the last character, so there is nothing left for it to escape; the string
  // lexem has to end with the text and keep the backslash. The second text has the backslash
  // directly after the opening quote.
  EXPECT_EQ(LexAll(u"SELECT E'ab\\"), (std::vector<Lex>{{lxSELECT, u"SELECT"}, {kId, u"E"}, {kStr, u"'ab\\"}}));
  EXPECT_TRUE(FindPgParamMarkers(u"SELECT E'\\").empty());
}

}  // namespace
