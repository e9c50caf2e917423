// The tokenizers and their lexem tables.
#include "KyParser.h"

#include "RtlExcept.h"
#include "SanitizerBuild.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Counts the allocations of the test's own thread while switched on.
namespace {
// Both variables are per thread, so allocations made by other threads never disturb the count.
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;
}  // namespace

#if HARLIX_TEST_COUNTS_ALLOCATIONS
void* operator new(std::size_t n) {
  if (tCountAllocations) ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form is replaced as well, so that memory taken this way is counted too; it reports
// failure with null instead of an exception.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tCountAllocations) ++tAllocations;
  return std::malloc(n ? n : 1);
}
// The replaced operator new takes its memory from malloc; GCC cannot see that once these are
// inlined into delete expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// The defaulted comparison lets whole vectors of lexems be compared, code and text together.
struct Lex {
  Integer Code;
  UnicodeString Text;
  bool operator==(const Lex&) const = default;
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages, where
// UTF-16 text would otherwise be hard to read.
void PrintTo(const Lex& l, std::ostream* os) { *os << "{" << l.Code << ", \"" << U8(l.Text) << "\"}"; }

enum class Kind { Base, SQL };

// MakeParser passes each of these to the parser, so the table cases rest on the values here and
// not on the parser's own defaults.
struct Options {
  bool OmitBlank = true;
  bool OmitComment = false;
  bool QuotedString = false;
  bool Uppered = true;
  bool Dollar = false;
};

struct LexCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* Name;
  Kind ParserKind;
  Options Opt;
  UnicodeString Text;
  std::vector<Lex> Expected;  // lexems up to, not including, lkEnd
};

void PrintTo(const LexCase& c, std::ostream* os) { *os << c.Name; }

// Collects lexems until lkEnd, which is not stored. The limit of 1000 turns a tokenizer that stops
// advancing into a failure instead of an endless loop.
std::vector<Lex> LexAll(TParser& p) {
  std::vector<Lex> out;
  UnicodeString lexem;
  for (int guard = 0; guard < 1000; ++guard) {
    const Integer code = p.GetNext(lexem);
    if (code == lkEnd) return out;
    out.push_back({code, lexem});
  }
  ADD_FAILURE() << "no end";
  return out;
}

std::unique_ptr<TParser> MakeParser(Kind kind, const UnicodeString& text, const Options& o) {
  std::unique_ptr<TParser> p;
  if (kind == Kind::Base)
    p = std::make_unique<TParser>(text);
  else
    p = std::make_unique<TSQLParser>(text);
  // The separator is set explicitly so that "12.5" reads as one number whatever the regional
  // settings are.
  p->SetDecSeparator(u'.');
  p->SetOmitBlank(o.OmitBlank);
  p->SetOmitComment(o.OmitComment);
  p->SetQuotedString(o.QuotedString);
  p->SetUppered(o.Uppered);
  p->SetDollarQuoting(o.Dollar);
  return p;
}

constexpr Options kDef{};
constexpr Options kBlanks{.OmitBlank = false};
constexpr Options kNoUpper{.Uppered = false};
constexpr Options kQuoted{.QuotedString = true};
constexpr Options kBlanksNoComments{.OmitBlank = false, .OmitComment = true};
constexpr Options kDollar{.Dollar = true};
constexpr Options kDollarQuoted{.QuotedString = true, .Dollar = true};

// Short names for the generic codes keep the rows of the case table readable; keywords and table
// symbols use their own lx codes there.
const Integer I = lkIdentifier, N = lkNumber, S = lkString, B = lkBlank, C = lkComment, Y = lkSymbol;

class Lexing : public ::testing::TestWithParam<LexCase> {};

TEST_P(Lexing, TextToCodes) {
  const LexCase& c = GetParam();
  auto p = MakeParser(c.ParserKind, c.Text, c.Opt);
  EXPECT_EQ(LexAll(*p), c.Expected);
  // Reading past the end keeps answering lkEnd.
  EXPECT_EQ(p->GetNextToken(), lkEnd);
  // At the end the current lexem is empty, so text from the last real lexem does not linger.
  EXPECT_EQ(p->Lexem(), u"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lexing,
    ::testing::Values(
        // Keywords and blanks.
        LexCase{"KeywordUppered", Kind::SQL, kDef, u"select  a", {{lxSELECT, u"SELECT"}, {I, u"a"}}},
        LexCase{"KeywordBlank", Kind::SQL, kBlanks, u"select  a",
                {{lxSELECT, u"SELECT"}, {B, u"  "}, {I, u"a"}}},
        LexCase{"KeywordNotUppered", Kind::SQL, kNoUpper, u"select  a", {{lxSELECT, u"select"}, {I, u"a"}}},
        LexCase{"IdentifierKeepsCase", Kind::SQL, kDef, u"MyTab", {{I, u"MyTab"}}},
        LexCase{"BlankKinds", Kind::Base, kBlanks, u"a\t\r\n \rb", {{I, u"a"}, {B, u"\t\r\n \r"}, {I, u"b"}}},
        LexCase{"DefaultKeywords", Kind::Base, kDef, u"and Or nOT xor",
                {{lxDefAND, u"AND"}, {lxDefOR, u"OR"}, {lxDefNOT, u"NOT"}, {I, u"xor"}}},
        LexCase{"SqlAndOrNot", Kind::SQL, kDef, u"and or not", {{lxAND, u"AND"}, {lxOR, u"OR"}, {lxNOT, u"NOT"}}},
        // Numbers.
        LexCase{"Decimal", Kind::SQL, kDef, u"12.5", {{N, u"12.5"}}},
        LexCase{"NumberThenPoint", Kind::SQL, kDef, u"12. x", {{N, u"12"}, {lxPoint, u"."}, {I, u"x"}}},
        LexCase{"NumberPointAtEnd", Kind::SQL, kDef, u"12.", {{N, u"12"}, {lxPoint, u"."}}},
        LexCase{"PointThenNumber", Kind::SQL, kDef, u".5", {{lxPoint, u"."}, {N, u"5"}}},
        LexCase{"NoExponent", Kind::SQL, kDef, u"1e5", {{N, u"1"}, {I, u"e5"}}},
        LexCase{"OneDecimalPart", Kind::SQL, kDef, u"1.2.3", {{N, u"1.2"}, {lxPoint, u"."}, {N, u"3"}}},
        // Symbols.
        LexCase{"TwoColons", Kind::SQL, kDef, u"::", {{lxColon, u":"}, {lxColon, u":"}}},
        LexCase{"ColonName", Kind::SQL, kDef, u":p1", {{lxColon, u":"}, {I, u"p1"}}},
        LexCase{"Question", Kind::SQL, kDef, u"?", {{lxQuestion, u"?"}}},
        LexCase{"SqlTableSymbols", Kind::SQL, kDef, u"(*),./;=@",
                {{lxLeftBracket, u"("}, {lxAsterisk, u"*"}, {lxRightBracket, u")"}, {lxComma, u","},
                 {lxPoint, u"."}, {lxSlash, u"/"}, {lxSemicolon, u";"}, {lxEqual, u"="}, {lxAt, u"@"}}},
        LexCase{"NotEqual", Kind::SQL, kDef, u"<>", {{Y, u"<"}, {Y, u">"}}},
        LexCase{"LessOrEqual", Kind::SQL, kDef, u"<=", {{Y, u"<"}, {lxEqual, u"="}}},
        LexCase{"Concat", Kind::SQL, kDef, u"||", {{Y, u"|"}, {Y, u"|"}}},
        LexCase{"OtherSqlSymbols", Kind::SQL, kDef, u"+!%&^~[]{}\\`\x7f",
                {{Y, u"+"}, {Y, u"!"}, {Y, u"%"}, {Y, u"&"}, {Y, u"^"}, {Y, u"~"}, {Y, u"["}, {Y, u"]"},
                 {Y, u"{"}, {Y, u"}"}, {Y, u"\\"}, {Y, u"`"}, {Y, u"\x7f"}}},
        LexCase{"MinusAlone", Kind::SQL, kDef, u"-x", {{Y, u"-"}, {I, u"x"}}},
        LexCase{"DefaultTable", Kind::Base, kDef, u"!#$@[`{",
                {{lxExclamation, u"!"}, {lxSharp, u"#"}, {lxDollar, u"$"}, {lxAt, u"@"},
                 {lxLeftSqBracket, u"["}, {lxBackQuote, u"`"}, {Y, u"{"}}},
        // Strings and quoted identifiers.
        LexCase{"DoubledApostrophe", Kind::SQL, kDef, u"'it''s'", {{S, u"it"}, {S, u"s"}}},
        LexCase{"DoubledApostropheQuoted", Kind::SQL, kQuoted, u"'it''s'", {{S, u"'it'"}, {S, u"'s'"}}},
        LexCase{"EmptyString", Kind::SQL, kDef, u"''", {{S, u""}}},
        LexCase{"UnterminatedString", Kind::SQL, kQuoted, u"'abc", {{S, u"'abc"}}},
        LexCase{"BaseDoubleQuoteString", Kind::Base, kDef, u"\"a b\"", {{S, u"a b"}}},
        LexCase{"QuotedKeyword", Kind::SQL, kDef, u"\"SELECT\"", {{I, u"\"SELECT\""}}},
        LexCase{"UnterminatedQuotedIdent", Kind::SQL, kDef, u"\"ab", {{I, u"\"ab"}}},
        LexCase{"DoubledQuoteInIdent", Kind::SQL, kDef, u"\"a\"\"b\" x", {{I, u"\"a\"\"b\""}, {I, u"x"}}},
        LexCase{"DoubledQuoteAtIdentEnd", Kind::SQL, kDef, u"\"a\"\"\".b", {{I, u"\"a\"\"\""}, {lxPoint, u"."}, {I, u"b"}}},
        LexCase{"QuoteOnlyIdent", Kind::SQL, kDef, u"\"\"\"\"", {{I, u"\"\"\"\""}}},
        LexCase{"AdjacentQuotedIdents", Kind::SQL, kDef, u"\"a\".\"b\"", {{I, u"\"a\""}, {lxPoint, u"."}, {I, u"\"b\""}}},
        // Comments.
        LexCase{"BlockComment", Kind::SQL, kDef, u"a/*x*/b", {{I, u"a"}, {C, u"/*x*/"}, {I, u"b"}}},
        LexCase{"EmptyBlockComment", Kind::SQL, kDef, u"/**/x", {{C, u"/**/"}, {I, u"x"}}},
        LexCase{"SlashStarSlashIsNoComplete", Kind::SQL, kDef, u"/*/ x", {{C, u"/*/ x"}}},
        LexCase{"SlashStarSlashClosedLater", Kind::SQL, kDef, u"/*/ x */y", {{C, u"/*/ x */"}, {I, u"y"}}},
        LexCase{"UnterminatedComment", Kind::SQL, kDef, u"a /* x", {{I, u"a"}, {C, u"/* x"}}},
        LexCase{"CommentsOmittedBlanksKept", Kind::SQL, kBlanksNoComments, u"a /*x*/ b",
                {{I, u"a"}, {B, u" "}, {B, u" "}, {I, u"b"}}},
        LexCase{"DashComment", Kind::SQL, kBlanks, u"a -- c\nb",
                {{I, u"a"}, {B, u" "}, {C, u"-- c"}, {B, u"\n"}, {I, u"b"}}},
        LexCase{"DashCommentAtEnd", Kind::SQL, kDef, u"a--", {{I, u"a"}, {C, u"--"}}},
        LexCase{"DashCommentCR", Kind::SQL, kDef, u"--x\ry", {{C, u"--x"}, {I, u"y"}}},
        LexCase{"BaseSlashComment", Kind::Base, kDef, u"a // c\r\nb", {{I, u"a"}, {C, u"// c"}, {I, u"b"}}},
        LexCase{"BaseDashIsSymbol", Kind::Base, kDef, u"--", {{lxMinus, u"-"}, {lxMinus, u"-"}}},
        LexCase{"CommentsOmitted", Kind::SQL, Options{.OmitComment = true}, u"/*a*/--b\nc", {{I, u"c"}}},
        // Identifier characters.
        LexCase{"BaseDollarInIdent", Kind::Base, kDef, u"ab$c", {{I, u"ab$c"}}},
        LexCase{"BaseSharpIsSymbol", Kind::Base, kDef, u"#t", {{lxSharp, u"#"}, {I, u"t"}}},
        LexCase{"SqlSharpIdent", Kind::SQL, kDef, u"#temp", {{I, u"#temp"}}},
        LexCase{"SqlDollarIdent", Kind::SQL, kDef, u"$1abc", {{I, u"$1abc"}}},
        LexCase{"NonAsciiIdent", Kind::SQL, kDef, u"\u00e9t\u00e9 x\u00e91", {{I, u"\u00e9t\u00e9"}, {I, u"x\u00e91"}}},
        LexCase{"UnderscoreIdent", Kind::SQL, kDef, u"_a_1", {{I, u"_a_1"}}},
        // Dollar quoting (a descendant turns it on).
        LexCase{"DollarEmptyTag", Kind::Base, kDollar, u"$$a$b$$", {{S, u"a$b"}}},
        LexCase{"DollarEmptyTagQuoted", Kind::Base, kDollarQuoted, u"$$a$b$$", {{S, u"$$a$b$$"}}},
        LexCase{"DollarTag", Kind::Base, kDollar, u"$tag$ x $t$ y $tag$z", {{S, u" x $t$ y "}, {I, u"z"}}},
        LexCase{"DollarTagQuoted", Kind::Base, kDollarQuoted, u"$tag$ x $t$ y $tag$",
                {{S, u"$tag$ x $t$ y $tag$"}}},
        LexCase{"DollarTagCaseSensitive", Kind::Base, kDollar, u"$a$x$A$y$a$", {{S, u"x$A$y"}}},
        LexCase{"DollarEmptyBody", Kind::Base, kDollar, u"$$$$", {{S, u""}}},
        LexCase{"DollarUnterminated", Kind::Base, kDollar, u"$q$abc", {{S, u"abc"}}},
        LexCase{"DollarUnterminatedQuoted", Kind::Base, kDollarQuoted, u"$q$abc", {{S, u"$q$abc"}}},
        LexCase{"DollarUnterminatedTag", Kind::Base, kDollarQuoted, u"$ab", {{S, u"$ab"}}},
        LexCase{"DollarBeforeDigit", Kind::Base, kDollar, u"$1", {{lxDollar, u"$"}, {N, u"1"}}},
        LexCase{"DollarAtEnd", Kind::Base, kDollar, u"a $", {{I, u"a"}, {lxDollar, u"$"}}},
        LexCase{"DollarOffByDefault", Kind::Base, kDef, u"$$", {{lxDollar, u"$"}, {lxDollar, u"$"}}}),
    [](const ::testing::TestParamInfo<LexCase>& info) { return std::string(info.param.Name); });

// ---- Longest match in a symbol table with keys of several lengths --------------------------------

class LongestMatch : public ::testing::Test {
protected:
  // The keys share prefixes and differ in length, and single ":" and ">" are absent, so both
  // partial hits and complete misses can occur. Sorting comes after the last key is added.
  void SetUp() override {
    table.Add(u"<", 1);
    table.Add(u"<=", 2);
    table.Add(u"<=>", 3);
    table.Add(u"=", 4);
    table.Add(u"::", 5);
    table.Sort();
  }
  std::vector<Lex> Lexes(const UnicodeString& text) {
    TParser p(text);
    // The parser gets a pointer to the fixture's table, which outlives it.
    p.SetSymbolLexems(&table);
    return LexAll(p);
  }
  TLexemList table;
};

TEST_F(LongestMatch, PicksTheLongestKey) {
  EXPECT_EQ(Lexes(u"<=>"), (std::vector<Lex>{{3, u"<=>"}}));
  EXPECT_EQ(Lexes(u"<=x"), (std::vector<Lex>{{2, u"<="}, {I, u"x"}}));
  // "<==" is not a key, so the match falls back to "<=". The search then starts afresh at the
  // second "=", and the final ">" has no key and comes out as lkSymbol.
  EXPECT_EQ(Lexes(u"<==>"), (std::vector<Lex>{{2, u"<="}, {4, u"="}, {Y, u">"}}));
  // No key "<<": the longest hit is "<".
  EXPECT_EQ(Lexes(u"<<"), (std::vector<Lex>{{1, u"<"}, {1, u"<"}}));
  // A run that matches nothing gives the first character as lkSymbol.
  EXPECT_EQ(Lexes(u":x"), (std::vector<Lex>{{Y, u":"}, {I, u"x"}}));
  EXPECT_EQ(Lexes(u":::"), (std::vector<Lex>{{5, u"::"}, {Y, u":"}}));
  // The run stops at a non-symbol character.
  EXPECT_EQ(Lexes(u"< ="), (std::vector<Lex>{{1, u"<"}, {4, u"="}}));
}

// ---- Errors ------------------------------------------------------------------------------

TEST(ParserError, UnknownSymbolNamesTheCharacter) {
  // The character 1 is neither blank, letter, digit nor a printable symbol, so it belongs to no
  // kind of lexem.
  TSQLParser p(UnicodeString(u"a \x01"));
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  // FAIL leaves the test when nothing is thrown. The handler for EAssertionFailed has to stand
  // before the one for Exception, which would otherwise catch it first.
  try {
    p.GetNextToken();
    FAIL() << "no exception";
  } catch (const EAssertionFailed&) {
    FAIL() << "wrong class";
  } catch (const Exception& e) {
    // The message gives the code as four hexadecimal digits and then the character itself between
    // apostrophes.
    EXPECT_EQ(e.Message(), u"Parser: The unknown symbol $0001  '\x01'");
  }
  // The tokenizer stays at the offending character.
  EXPECT_EQ(p.CurrPos(), 2);
  // Since the position did not move, a second attempt meets the same character and fails again.
  EXPECT_THROW(p.GetNextToken(), Exception);
}

TEST(ParserError, EmbeddedNulIsUnknown) {
  // The explicit length keeps the NUL as part of the text; without it the string would end after
  // "x" and the parser would simply report the end.
  TSQLParser p(UnicodeString(u"x\0", 2));
  p.GetNextToken();
  try {
    p.GetNextToken();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The NUL is carried into the message, so the expected text has to be joined from pieces with
    // known lengths.
    EXPECT_EQ(e.Message(), u"Parser: The unknown symbol $0000  '" + UnicodeString(1, u'\0') + u"'");
  }
}

// ---- Navigation ------------------------------------------------------------------------------

TEST(ParserNavigation, BackRereadsOneLexem) {
  TSQLParser p(UnicodeString(u"a b"));
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.Lexem(), u"b");
  // Only one step back is remembered: the second call changes nothing, and the next lexem is "b"
  // again, not "a".
  p.Back();
  p.Back();
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.Lexem(), u"b");
  EXPECT_EQ(p.GetNextToken(), lkEnd);
}

TEST(ParserNavigation, CurrPosAndSetText) {
  TSQLParser p(UnicodeString(u"select x from t"));
  // With keywords omitted, "select" is an ordinary identifier and keeps its lower case.
  p.SetOmitKeywords(true);
  EXPECT_EQ(p.CurrPos(), 0);
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.Lexem(), u"select");
  // CurrPos counts the characters consumed, while LexemPos is the 1-based start of the lexem:
  // after "select" they are 6 and 1.
  EXPECT_EQ(p.CurrPos(), 6);
  EXPECT_EQ(p.LexemPos(), 1);
  // New text starts from the beginning but leaves the options as they were set.
  p.SetText(u"  y");
  EXPECT_TRUE(p.OmitKeywords());
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.LexemPos(), 3);
  // The two blanks are skipped, so "y" is both the third character and the last one consumed; here
  // the two positions happen to be equal.
  EXPECT_EQ(p.CurrPos(), 3);
  EXPECT_EQ(p.GetChar(3), u'y');
  // One place past the end reads as NUL, and CopyText shortens a length that reaches too far.
  EXPECT_EQ(p.GetChar(4), u'\0');
  EXPECT_EQ(p.CopyText(1, 10), u"  y");
}

TEST(ParserNavigation, ToLexemSkipsSubQueries) {
  TSQLParser p(UnicodeString(u"select (select 1 from a) from b"));
  // With the flag set, the "from" inside the brackets is passed over and the search stops at the
  // outer one, so "b" comes next.
  EXPECT_EQ(p.ToLexem(lxFROM, true), lxFROM);
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.Lexem(), u"b");
  p.ToBegin();
  // Without the flag the inner "from" counts as well, so the same text now leads to "a".
  EXPECT_EQ(p.ToLexem(lxFROM), lxFROM);
  EXPECT_EQ(p.GetNextToken(), lkIdentifier);
  EXPECT_EQ(p.Lexem(), u"a");
  // The search goes on from inside the brackets. No "where" follows, so the answer is lkEnd; the
  // unmatched ")" is not reported, as it is by the list form below.
  EXPECT_EQ(p.ToLexem(lxWHERE, true), lkEnd);
}

TEST(ParserNavigation, ToLexemWithCodes) {
  TSQLParser p(UnicodeString(u"(where x) group by y"));
  // The list form matches only outside brackets: "where" lies at depth 1 and is skipped, and
  // "group" at depth 0 is the first hit.
  EXPECT_EQ(p.ToLexem({lxWHERE, lxGROUP}), lxGROUP);
  // A surplus ")" ends a nested search.
  p.SetText(u"x) where");
  EXPECT_EQ(p.ToLexem({lxWHERE}, true), lxRightBracket);
  // Without isNestedQuery the depth stays below 0 and nothing matches.
  p.SetText(u"x) where");
  // The ")" takes the depth to -1, so "where" is not at depth 0 and the search runs to the end.
  EXPECT_EQ(p.ToLexem({lxWHERE}, false), lkEnd);
}

// ---- SQL vocabulary -------------------------------------------------------------------------------

struct KeywordCode {
  const char16_t* Word;
  Integer Code;
};

// The codes every SQL analysis compares with; a descendant's lexer extends, never changes them.
constexpr KeywordCode kKeywordContract[] = {
    {u"ALL", 100},      {u"AND", 101},         {u"AS", 102},          {u"BEGIN", 103},
    {u"BY", 104},       {u"CASE", 105},        {u"COMMIT", 106},      {u"DELETE", 108},
    {u"DESC", 109},     {u"DISTINCT", 110},    {u"ELSE", 111},        {u"END", 112},
    {u"EXECUTE", 113},  {u"FETCH", 114},       {u"FOR", 115},         {u"FROM", 116},
    {u"FULL", 117},     {u"GROUP", 118},       {u"HAVING", 119},      {u"INNER", 120},
    {u"INSERT", 121},   {u"INTO", 123},        {u"IS", 124},          {u"JOIN", 125},
    {u"LEFT", 126},     {u"LIMIT", 127},       {u"LOCK", 128},        {u"MINUS", 129},
    {u"NOT", 130},      {u"OFFSET", 131},      {u"ON", 132},          {u"OR", 134},
    {u"ORDER", 135},    {u"OUTER", 137},       {u"RELEASE", 142},     {u"RETURNING", 143},
    {u"RIGHT", 144},    {u"ROLLBACK", 145},    {u"SAVEPOINT", 146},   {u"SELECT", 147},
    {u"SET", 148},      {u"THEN", 149},        {u"TO", 150},          {u"TRANSACTION", 151},
    {u"UNION", 152},    {u"UPDATE", 153},      {u"WHEN", 154},        {u"WHERE", 155},
    {u"WITH", 156},     {u"VALUES", 157},      {u"CONFLICT", 161},
};

TEST(SQLTables, KeywordCodesAreTheContract) {
  TLexemList* table = SQLKeywordLexems();
  ASSERT_NE(table, nullptr);
  // The list above has 51 different words, so this count together with the loop shows that the
  // table holds those words and no others.
  EXPECT_EQ(table->Count(), 51);
  for (const KeywordCode& k : kKeywordContract) {
    UnicodeString lower = k.Word;
    // Adding 32 turns A-Z into a-z. Feeding the lower-case word checks the case folding as well as
    // the code, and the lexem must come back in upper case.
    for (auto& c : lower) c = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    TSQLParser p(lower);
    EXPECT_EQ(p.GetNextToken(), k.Code) << U8(k.Word);
    EXPECT_EQ(p.Lexem(), k.Word);
  }
}

TEST(SQLTables, SymbolCodesMatchTheDefaultTable) {
  TLexemList* sql = SQLSymbolLexems();
  TLexemList* def = DefaultSymbolLexems();
  ASSERT_NE(sql, nullptr);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(sql->Count(), 11);
  EXPECT_EQ(def->Count(), 28);
  for (Integer i = 0; i < sql->Count(); ++i) {
    // The two tables differ in size, so a symbol is looked up by its text and not by its position.
    // ASSERT guards the index before GetValue uses it.
    const Integer j = def->FindLexem(sql->GetKey(i));
    ASSERT_GE(j, 0) << U8(sql->GetKey(i));
    EXPECT_EQ(def->GetValue(j), sql->GetValue(i)) << U8(sql->GetKey(i));
  }
  // Default codes run 1..28 in ascending character order.
  const char16_t chars[] = u"!\"#$%&'()*+,-./:;<=>?@[\\]^_`";
  // The code is one more than the character's place in the string: "!" at index 0 has code 1, and
  // the back quote at index 27 has code 28.
  for (Integer code = 1; code <= 28; ++code) {
    const Integer j = def->FindLexem(UnicodeStringView(&chars[code - 1], 1));
    ASSERT_GE(j, 0);
    EXPECT_EQ(def->GetValue(j), code);
  }
}

TEST(SQLTables, Predicates) {
  TSQLParser p;
  for (Integer code : {lxFULL, lxINNER, lxJOIN, lxLEFT, lxOUTER, lxRIGHT}) EXPECT_TRUE(p.IsJoinLexem(code));
  EXPECT_FALSE(p.IsJoinLexem(lxON));
  EXPECT_FALSE(p.IsJoinLexem(lkIdentifier));
  // 122 stands as a plain number because no word in the keyword list above has that code, though
  // it still counts as a clause.
  EXPECT_TRUE(p.IsClauseLexem(122));
  EXPECT_TRUE(p.IsClauseLexem(lxWHERE));
  EXPECT_TRUE(p.IsClauseLexem(lxMINUS));
  EXPECT_FALSE(p.IsClauseLexem(lxSELECT));
  EXPECT_FALSE(p.IsClauseLexem(lxLIMIT));
  EXPECT_EQ(SQLClauses()->IndexOf(lxORDER), 6);
  EXPECT_TRUE(p.IsSelectModifier(lxALL));
  EXPECT_TRUE(p.IsSelectModifier(lxDISTINCT));
  EXPECT_FALSE(p.IsSelectModifier(lxAS));
  EXPECT_TRUE(p.IsFunctionOrConst(u"NULL"));
  // The name is compared exactly, so the caller has to pass it in upper case.
  EXPECT_FALSE(p.IsFunctionOrConst(u"null"));
  EXPECT_FALSE(p.IsMacroAllowed(lkString));
  EXPECT_TRUE(p.IsMacroAllowed(lkIdentifier));
  EXPECT_FALSE(p.IsNumericMacroNameAllowed());
  EXPECT_FALSE(p.IsQuasiColumn(u"ROWID"));
}

TEST(SQLTables, ParserClassCreatesTheDescendant) {
  struct TMyParser : TSQLParser {
    // A virtual call made in a base constructor does not reach the descendant, so this constructor
    // calls its own InitParser once the base part is complete.
    explicit TMyParser(UnicodeString t) : TSQLParser(std::move(t)) { TMyParser::InitParser(); }
    // The base settings go first, so that the descendant's change is not overwritten by them.
    void InitParser() override {
      TSQLParser::InitParser();
      FDollarQuoting = true;
    }
    // This SQL lexer accepts "$" in identifiers, as the SqlDollarIdent case shows. Unless it is
    // excluded here, "$$x$$" could be read as a name before dollar quoting has a chance.
    bool IsAlpha(char16_t ch) override { return ch != u'$' && TSQLParser::IsAlpha(ch); }
  };
  // The class reference is a pointer to a creating function, so code that knows only TSQLParser
  // can build the descendant from a text.
  TSQLParserClass cls = &CreateSQLParserOf<TMyParser>;
  auto p = cls(u"$$x$$");
  EXPECT_EQ(p->GetNextToken(), lkString);
  EXPECT_EQ(p->Lexem(), u"x");
  // InitParser again restores the settings of the most derived class.
  p->SetDollarQuoting(false);
  // Called through the base type, yet it reaches the descendant's override, which turns dollar
  // quoting on again.
  p->InitParser();
  EXPECT_TRUE(p->DollarQuoting());
}

// ---- Cost per lexem ----------------------------------------------------------------------------

TEST(ParserCost, NoAllocationPerLexem) {
  if (!HARLIX_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  // Many names and literals here are longer than a string object can usually hold without the
  // heap, so a fresh copy per lexem would show up in the count.
  const UnicodeString sql =
      u"SELECT customer_identifier, \"Quoted Column Name\", 12345.678, 'a rather long string literal'\n"
      u"  FROM public.customer_accounts_table AS accounts /* a block comment */ -- a line comment\n"
      u"  WHERE accounts.customer_identifier = :parameter_name AND other_column <> ? ORDER BY 1";
  TSQLParser p(sql);
  // Declared outside the loop so that its capacity survives from the first pass into the counted
  // one.
  UnicodeString lexem;
  for (int pass = 0; pass < 2; ++pass) {
    p.ToBegin();
    p.SetOmitBlank(false);
    int count = 0;
    tAllocations = 0;
    // Only the second pass is counted. Counting stops right after the loop, because the checks
    // that follow may allocate themselves.
    tCountAllocations = pass == 1;
    while (p.GetNext(lexem) != lkEnd) ++count;
    tCountAllocations = false;
    EXPECT_GT(count, 30);
    // The first pass sizes the buffers; after that reading lexems allocates nothing.
    if (pass == 1) {
      EXPECT_EQ(tAllocations, 0);
    }
  }
}

// ---- TLexemList -----------------------------------------------------------------------------------

TEST(LexemList, LengthIndexFollowsChanges) {
  TLexemList t;
  t.Add(u"OR", 1);
  t.Add(u"AND", 2);
  t.Add(u"NOT", 3);
  t.Sort();
  // Sorting does not build the index by length; the first FindLexem does, which is why the pointer
  // is set two lines further on.
  EXPECT_EQ(t.Indexes(), nullptr);
  EXPECT_EQ(t.FindLexem(u"not"), t.FindLexem(u"NOT"));
  ASSERT_NE(t.Indexes(), nullptr);
  EXPECT_EQ(t.MaxLength(), 3);
  EXPECT_EQ(t.GetIndex(1), nullptr);
  ASSERT_NE(t.GetIndex(3), nullptr);
  // AND and NOT have three letters, while OR is kept under length 2. Lengths without a key,
  // shorter or longer, give null.
  EXPECT_EQ(t.GetIndex(3)->size(), 2u);
  EXPECT_EQ(t.GetIndex(4), nullptr);
  // Any change drops the index; the next lookup sees the new key.
  t.Add(u"BETWEEN", 4);
  EXPECT_EQ(t.Indexes(), nullptr);
  // The list is not sorted by hand after the new key; the lookup alone has to bring the index up
  // to date, and the greatest length grows from 3 to 7.
  const Integer i = t.FindLexem(u"between");
  ASSERT_GE(i, 0);
  EXPECT_EQ(t.GetValue(i), 4);
  EXPECT_EQ(t.MaxLength(), 7);
  // Only a-z of the text fold; a key in lower case never matches.
  t.Add(u"low", 5);
  // The searched text is folded to "LOW" before the comparison, so a key stored as "low" cannot be
  // found in either spelling.
  EXPECT_EQ(t.FindLexem(u"low"), -1);
  EXPECT_EQ(t.FindLexem(u"LOW"), -1);
  EXPECT_EQ(t.FindLexem(u""), -1);
}

TEST(LexemList, ConcurrentFirstLookups) {
  // The index is built only on a first lookup, so each round needs a fresh list to let the threads
  // meet at that moment.
  for (int round = 0; round < 20; ++round) {
    TLexemList t;
    std::vector<UnicodeString> words;
    for (int i = 0; i < 200; ++i) {
      UnicodeString w;
      // Produces A to Z, then AA, AB and so on: 26 gives "A" and then 26 / 26 - 1 = 0, another
      // "A". The 200 words are therefore distinct and have one or two letters.
      for (int n = i; n >= 0; n = n / 26 - 1) w.insert(w.begin(), static_cast<char16_t>(u'A' + n % 26));
      words.push_back(w);
      t.Add(w, i + 1);
    }
    t.Sort();
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
      // k is captured by value because the loop variable changes while the threads run; the other
      // variables are shared by reference and outlive them.
      threads.emplace_back([&, k] {
        ready.fetch_add(1);
        // Each thread spins until all eight have arrived, so that the first lookups start as close
        // together as possible.
        while (ready.load() < 8) {
        }
        for (int i = 0; i < 200; ++i) {
          // 7 and 200 have no common factor, so each thread visits every word exactly once, and k
          // gives each thread a different start.
          const int w = (i * 7 + k) % 200;
          const Integer idx = t.FindLexem(words[w]);
          // Word w was stored with value w + 1, so a wrong index is noticed as well as a missing
          // one.
          if (idx < 0 || t.GetValue(idx) != w + 1) failures.fetch_add(1);
        }
      });
    }
    // Joining comes before the counter is read and before the list goes out of scope at the end of
    // the round.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

TEST(ClauseList, Operations) {
  TClauseList l;
  EXPECT_EQ(l.Add(5), 0);
  EXPECT_EQ(l.Add(7), 1);
  l.Put(0, 9);
  EXPECT_EQ(l.Get(0), 9);
  EXPECT_EQ(l.IndexOf(7), 1);
  EXPECT_EQ(l.IndexOf(5), -1);
  // With two entries only 0 and 1 are valid; reading or writing elsewhere raises and does not
  // extend the list.
  EXPECT_THROW(l.Get(2), EListError);
  EXPECT_THROW(l.Put(-1, 1), EListError);
}

}  // namespace
