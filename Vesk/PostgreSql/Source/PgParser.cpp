#include "PgParser.h"

#include "RtlExcept.h"
#include "RtlUnits.h"

#include <memory>

// ---- Shared tables ----------------------------------------------------------------------------

namespace {

constinit std::unique_ptr<TLexemList> gPgKeywordLexems;
constinit std::unique_ptr<TLexemList> gPgSymbolLexems;
constinit std::unique_ptr<TClauseList> gPgClauses;

constexpr TLexemDef kPgKeywords[] = {
    {u"ALTER", lxALTER}, {u"BETWEEN", lxBETWEEN}, {u"CREATE", lxCREATE}, {u"CROSS", lxCROSS},
    {u"EXCEPT", lxEXCEPT}, {u"ONLY", lxONLY},      {u"ILIKE", lxILIKE},   {u"LIKE", lxLIKE},
    {u"SHOW", lxSHOW},   {u"WINDOW", lxWINDOW},   {u"CALL", lxCALL},
};

// Spelled as the lookups expect them: a key with lower-case letters ("TIMESTAMPtz") never
// matches, and the line-segment and polygon types are stored as "SEG" and "POLIGON".
constexpr const char16_t* kPgTypeNames[] = {
    u"BIGINT",   u"INT8",        u"BIGSERIAL", u"SERIAL8",  u"BIT",           u"VARYING",
    u"VARBIT",   u"BOOLEAN",     u"BOOL",      u"BOX",      u"BYTEA",         u"CHARACTER",
    u"CHAR",     u"VARCHAR",     u"CIDR",      u"CIRCLE",   u"DATE",          u"DOUBLE",
    u"PRECISION", u"FLOAT8",     u"INET",      u"INTEGER",  u"INT",           u"INT4",
    u"INTERVAL", u"JSON",        u"JSONB",     u"LINE",     u"SEG",           u"MACADDR",
    u"MACADDR8", u"MONEY",       u"DECIMAL",   u"PATH",     u"PG_LSN",        u"PG_SNAPSHOT",
    u"POINT",    u"POLIGON",     u"REAL",      u"FLOAT4",   u"SMALLINT",      u"INT2",
    u"SMALLSERIAL", u"SERIAL2",  u"SERIAL",    u"SERIAL4",  u"TEXT",          u"TIME",
    u"ZONE",     u"TIMETZ",      u"TIMESTAMP", u"TIMESTAMPtz", u"TSQUERY",    u"TSVECTOR",
    u"TXID_SNAPSHOT", u"UUID",   u"XML",
};
static_assert(std::size(kPgTypeNames) == lxPgLastTypeName - lxPgFirstTypeName + 1);

void PgParserInitialize() {
  KY_ASSERT(SQLKeywordLexems() != nullptr && SQLSymbolLexems() != nullptr);

  auto keywords = std::make_unique<TLexemList>();
  keywords->Assign(*SQLKeywordLexems());
  for (const TLexemDef& d : kPgKeywords) keywords->Add(d.Text, d.Code);
  Integer code = lxPgFirstTypeName;
  for (const char16_t* name : kPgTypeNames) keywords->Add(name, code++);
  keywords->Sort();

  auto symbols = std::make_unique<TLexemList>();
  symbols->Assign(*SQLSymbolLexems());
  symbols->Add(u"[", lxLeftSqBracket);
  symbols->Add(u"]", lxRightSqBracket);
  symbols->Sort();

  gPgKeywordLexems = std::move(keywords);
  gPgSymbolLexems = std::move(symbols);
  gPgClauses = std::make_unique<TClauseList>(std::initializer_list<Integer>{
      lxWHERE, lxGROUP, lxHAVING, lxWINDOW, lxUNION, lxClause122, lxEXCEPT, lxORDER, lxLIMIT, lxOFFSET,
      lxFOR});
}

void PgParserFinalize() {
  gPgClauses.reset();
  gPgSymbolLexems.reset();
  gPgKeywordLexems.reset();
}

}  // namespace

RTL_UNIT("PgParser", 410, PgParserInitialize, PgParserFinalize);

TLexemList* PgKeywordLexems() noexcept { return gPgKeywordLexems.get(); }
TLexemList* PgSymbolLexems() noexcept { return gPgSymbolLexems.get(); }
TClauseList* PgClauses() noexcept { return gPgClauses.get(); }

// ---- TPgParser --------------------------------------------------------------------------------

TPgParser::TPgParser(UnicodeString text) : TSQLParser(std::move(text)) { TPgParser::InitParser(); }

void TPgParser::InitParser() {
  TSQLParser::InitParser();
  FKeywordLexems = PgKeywordLexems();
  FSymbolLexems = PgSymbolLexems();
  FClauses = PgClauses();
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
  FDollarQuoting = true;
}

bool TPgParser::IsAlpha(char16_t ch) {
  return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch == u'_' || ch == u'#' || ch >= 0x80;
}

bool TPgParser::IsEscapeStringBody() const noexcept {
  // Pos is the first character of the body; the opening quote stands just before it.
  const char16_t prefix = GetChar(Pos - 2);
  if (prefix != u'E' && prefix != u'e') return false;
  const char16_t before = GetChar(Pos - 3);
  const bool nameChar = (before >= u'A' && before <= u'Z') || (before >= u'a' && before <= u'z') ||
                        (before >= u'0' && before <= u'9') || before == u'_' || before == u'#' ||
                        before == u'$' || before >= 0x80;
  return !nameChar;
}

void TPgParser::ToRightQuoteP(char16_t quote) {
  while (Pos <= TextLength) {
    const char16_t c = FCurrentBlock[static_cast<size_t>(Pos - 1)];
    if (c == u'\\') {
      Pos += 2;  // the escaped character, whatever it is
      continue;
    }
    if (c == quote) {
      if (Pos < TextLength && FCurrentBlock[static_cast<size_t>(Pos)] == quote) {
        Pos += 2;
        continue;
      }
      return;
    }
    ++Pos;
  }
  Pos = TextLength + 1;  // an escape at the very end must not leave Pos beyond the text
}

void TPgParser::ToRightQuote(char16_t quote) {
  if (quote == u'\'' && IsEscapeStringBody())
    ToRightQuoteP(quote);
  else
    TSQLParser::ToRightQuote(quote);
}

bool TPgParser::IsJoinLexem(Integer code) { return TSQLParser::IsJoinLexem(code) || code == lxCROSS; }

Integer TPgParser::ToCommentEnd(Integer pos) {
  const Integer beginLen = static_cast<Integer>(FCommentBegin.size());
  const Integer endLen = static_cast<Integer>(FCommentEnd.size());
  if (beginLen == 0 || endLen == 0) return TSQLParser::ToCommentEnd(pos);
  Integer depth = 1;
  while (pos <= TextLength) {
    if (TextAt(pos, FCommentEnd)) {
      pos += endLen;
      if (--depth == 0) return pos;
    } else if (TextAt(pos, FCommentBegin)) {
      pos += beginLen;
      ++depth;
    } else {
      ++pos;
    }
  }
  return TextLength + 1;
}

// ---- Parameter markers ------------------------------------------------------------------------

namespace {

// A marker name without its double quotes; doubled quotes inside stand for one.
UnicodeString MarkerName(const UnicodeString& lexem) {
  if (lexem.size() < 2 || lexem.front() != u'"') return lexem;
  const size_t end = lexem.back() == u'"' ? lexem.size() - 1 : lexem.size();
  UnicodeString name;
  name.reserve(end);
  for (size_t i = 1; i < end; ++i) {
    name.push_back(lexem[i]);
    if (lexem[i] == u'"' && i + 1 < end && lexem[i + 1] == u'"') ++i;
  }
  return name;
}

}  // namespace

std::vector<TPgParamMarker> FindPgParamMarkers(const UnicodeString& sql) {
  std::vector<TPgParamMarker> markers;
  TPgParser parser(sql);
  parser.SetOmitBlank(false);
  parser.SetOmitComment(false);
  parser.SetQuotedString(true);
  parser.SetUppered(false);
  parser.SetDecSeparator(u'.');

  Integer subscripts = 0;  // open square brackets
  for (;;) {
    const Integer code = parser.GetNextToken();
    if (code == lkEnd) break;
    if (code == lxLeftSqBracket) {
      ++subscripts;
      continue;
    }
    if (code == lxRightSqBracket) {
      if (subscripts > 0) --subscripts;
      continue;
    }
    if (code != lxColon) continue;

    const Integer colon = parser.LexemPos();
    const Integer next = parser.GetNextToken();
    // "::" is a cast: what follows it is a type name, whatever its spelling.
    if (next == lxColon) continue;
    const bool name = next == lkIdentifier || (next >= 100 && next < lxPgFirstTypeName);
    const bool number = next == lkNumber && subscripts == 0;
    if (name || number) {
      markers.push_back({MarkerName(parser.Lexem()), colon, parser.LexemPos() + parser.LexemLength()});
    } else if (next != lkEnd) {
      parser.Back();  // a bracket after the ":" still counts
    }
  }
  return markers;
}
