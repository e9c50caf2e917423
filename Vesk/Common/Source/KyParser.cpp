/*
 * Splits text into coded lexems and holds the symbol, keyword and clause tables that this relies
 * on. A read goes from GetNextToken to InternalGetNext, which skips or reports blanks and
 * comments, then picks a branch by the first character through the virtual character tests. Codes
 * up to 0 leave a range in the text that GetNextToken copies out, while symbol codes come with
 * their table key already in FLexem. Identifiers are then looked up as keywords. The tables must
 * be built by the start-up step before a tokenizer is constructed, because InitParser takes plain
 * pointers to them.
 */
#include "KyParser.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "RtlUnits.h"

#include <algorithm>
#include <mutex>

// ---- TLexemList -----------------------------------------------------------------------------

TLexemList::TLexemList() = default;

TLexemList::~TLexemList() {
  Clear();
  FreeIndexes();
}

// The buckets hold item positions, which an insertion or reordering shifts, so an index built
// before the change cannot be kept.
void TLexemList::ListChanged() {
  TIntValueStringList::ListChanged();
  FreeIndexes();
}

void TLexemList::CreateIndexes() {
  if (FIndexes.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> guard(FLock);
  // Another thread may have published an index while this one waited for the lock. Without this
  // second test its index would be replaced and destroyed while that thread reads it.
  if (FIndexes.load(std::memory_order_acquire)) return;

  auto index = std::make_unique<TLengthIndex>();
  // Bucket 0 is there from the start, so a table without keys gets MaxLength 0 and not -1.
  index->Buckets.resize(1);
  const Integer count = Count();
  for (Integer i = 0; i < count; ++i) {
    const size_t len = GetKey(i).size();
    if (len == 0) continue;
    // Grows only when a longer key turns up; the buckets filled so far are kept. Keys "AS" and
    // "FROM" give five buckets and MaxLength 4, with buckets 1 and 3 empty.
    if (index->Buckets.size() < len + 1) index->Buckets.resize(len + 1);
    index->Buckets[len].push_back(i);
  }
  index->MaxLength = static_cast<Integer>(index->Buckets.size()) - 1;
  // The owner takes the finished index before the pointer is published. The release store pairs
  // with the acquire loads, so a reader that sees the pointer also sees the filled buckets.
  FIndexOwner = std::move(index);
  FIndexes.store(FIndexOwner.get(), std::memory_order_release);
}

void TLexemList::FreeIndexes() {
  if (!FIndexes.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> guard(FLock);
  // Unpublished before it is destroyed, so FIndexes never points to a deleted index. With no index
  // published the method has already returned, which makes repeated calls cheap.
  FIndexes.store(nullptr, std::memory_order_release);
  FIndexOwner.reset();
}

const std::vector<Integer>* TLexemList::GetIndex(Integer len) {
  const TLengthIndex* index = FIndexes.load(std::memory_order_acquire);
  if (!index) {
    CreateIndexes();
    index = FIndexes.load(std::memory_order_acquire);
  }
  // Lengths outside 1..MaxLength are turned away before the subscript. An empty bucket also
  // answers nullptr, so FindLexem can count on at least one candidate.
  if (len <= 0 || len > index->MaxLength) return nullptr;
  const std::vector<Integer>& bucket = index->Buckets[static_cast<size_t>(len)];
  return bucket.empty() ? nullptr : &bucket;
}

Integer TLexemList::MaxLength() {
  const TLengthIndex* index = FIndexes.load(std::memory_order_acquire);
  if (!index) {
    CreateIndexes();
    index = FIndexes.load(std::memory_order_acquire);
  }
  return index->MaxLength;
}

namespace {

// Only a-z are moved, by 32 code units, so "k" (107) becomes "K" (75). Other characters, accented
// letters included, compare as they are.
inline char16_t FoldAscii(char16_t c) noexcept {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// Key against text with a-z of the text folded; both have the same length.
inline int CompareFolded(const UnicodeString& key, UnicodeStringView text) noexcept {
  // The loop is bounded by the text alone, so a shorter key would be read past its end; FindLexem
  // passes only keys from the bucket of the text's length.
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t t = FoldAscii(text[i]);
    if (key[i] != t) return key[i] < t ? -1 : 1;
  }
  return 0;
}

}  // namespace

// Narrows to keys of the same length, then searches them by halves, which needs the bucket
// ascending in the order of CompareFolded. For "on" in the SQL keywords the bucket is AS, BY, IS,
// ON, OR, TO: the middle is IS (too low), then OR (too high), then ON, whose item index is
// returned.
Integer TLexemList::FindLexem(UnicodeStringView text) {
  const std::vector<Integer>* bucket = GetIndex(static_cast<Integer>(text.size()));
  if (!bucket) return -1;
  Integer low = 0;
  Integer high = static_cast<Integer>(bucket->size()) - 1;
  while (low <= high) {
    const Integer middle = (low + high) / 2;
    const Integer item = (*bucket)[static_cast<size_t>(middle)];
    const int c = CompareFolded(GetKey(item), text);
    if (c < 0)
      low = middle + 1;
    else if (c > 0)
      high = middle - 1;
    else
      return item;
  }
  return -1;
}

// ---- TClauseList ------------------------------------------------------------------------------

Integer TClauseList::Get(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FItems[static_cast<size_t>(index)];
}

void TClauseList::Put(Integer index, Integer code) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  FItems[static_cast<size_t>(index)] = code;
}

Integer TClauseList::Add(Integer code) {
  FItems.push_back(code);
  return Count() - 1;
}

// With duplicates the first position counts. TSQLParser::CompareClauseLexems compares these
// positions, so the order of the items carries meaning.
Integer TClauseList::IndexOf(Integer code) const noexcept {
  const auto it = std::find(FItems.begin(), FItems.end(), code);
  return it == FItems.end() ? -1 : static_cast<Integer>(it - FItems.begin());
}

// ---- Shared tables ----------------------------------------------------------------------------

namespace {

// constinit makes these pointers null before any code runs, so no later dynamic initialisation of
// this unit can wipe out what the start-up step stored.
constinit std::unique_ptr<TLexemList> gDefaultSymbolLexems;
constinit std::unique_ptr<TLexemList> gDefaultKeywordLexems;
constinit std::unique_ptr<TLexemList> gSQLSymbolLexems;
constinit std::unique_ptr<TLexemList> gSQLKeywordLexems;
constinit std::unique_ptr<TClauseList> gSQLClauses;

// Each key is one character long, so ReadSymbol stops after one character with this table. Symbols
// without a row come back as lkSymbol: "<=" reads as lkSymbol and then lxEqual.
constexpr TLexemDef kSQLSymbols[] = {
    {u"(", lxLeftBracket}, {u")", lxRightBracket}, {u"*", lxAsterisk}, {u",", lxComma},
    {u".", lxPoint},       {u"/", lxSlash},        {u":", lxColon},    {u";", lxSemicolon},
    {u"=", lxEqual},       {u"?", lxQuestion},     {u"@", lxAt},
};

constexpr TLexemDef kSQLKeywords[] = {
    {u"ALL", lxALL},         {u"AND", lxAND},
    {u"AS", lxAS},           {u"BEGIN", lxBEGIN},
    {u"BY", lxBY},           {u"CASE", lxCASE},
    {u"COMMIT", lxCOMMIT},   {u"DELETE", lxDELETE},
    {u"DESC", lxDESC},       {u"DISTINCT", lxDISTINCT},
    {u"ELSE", lxELSE},       {u"END", lxEND},
    {u"EXECUTE", lxEXECUTE}, {u"FETCH", lxFETCH},
    {u"FOR", lxFOR},         {u"FROM", lxFROM},
    {u"FULL", lxFULL},       {u"GROUP", lxGROUP},
    {u"HAVING", lxHAVING},   {u"INNER", lxINNER},
    {u"INSERT", lxINSERT},   {u"INTO", lxINTO},
    {u"IS", lxIS},           {u"JOIN", lxJOIN},
    {u"LEFT", lxLEFT},       {u"LIMIT", lxLIMIT},
    {u"LOCK", lxLOCK},       {u"MINUS", lxMINUS},
    {u"NOT", lxNOT},         {u"OFFSET", lxOFFSET},
    {u"ON", lxON},           {u"OR", lxOR},
    {u"ORDER", lxORDER},     {u"OUTER", lxOUTER},
    {u"RELEASE", lxRELEASE}, {u"RETURNING", lxRETURNING},
    {u"RIGHT", lxRIGHT},     {u"ROLLBACK", lxROLLBACK},
    {u"SAVEPOINT", lxSAVEPOINT}, {u"SELECT", lxSELECT},
    {u"SET", lxSET},         {u"THEN", lxTHEN},
    {u"TO", lxTO},           {u"TRANSACTION", lxTRANSACTION},
    {u"UNION", lxUNION},     {u"UPDATE", lxUPDATE},
    {u"WHEN", lxWHEN},       {u"WHERE", lxWHERE},
    {u"WITH", lxWITH},       {u"VALUES", lxVALUES},
    {u"CONFLICT", lxCONFLICT},
};
// Guards against a row lost or added by accident; the number has to change together with the
// table.
static_assert(std::size(kSQLKeywords) == 51);

// Rows may be written in any order, since the table is sorted here before anyone looks up in it.
// FindLexem would miss keys in an unsorted one.
template <size_t N>
std::unique_ptr<TLexemList> BuildTable(const TLexemDef (&defs)[N]) {
  auto table = std::make_unique<TLexemList>();
  for (const TLexemDef& d : defs) table->Add(d.Text, d.Code);
  table->Sort();
  return table;
}

void KyParserInitialize() {
  auto symbols = std::make_unique<TLexemList>();
  // The counter runs on across the three ranges and must reproduce the constants 1 to 28 in the
  // header: "(" is 40 and gets 8, ":" is 58 and gets 16, "[" is 91 and gets 23, and the back
  // quote, 96, gets 28. Changing a range shifts the codes after it.
  Integer code = 1;
  auto addRange = [&](char16_t from, char16_t to) {
    for (char16_t c = from; c <= to; ++c) symbols->Add(UnicodeString(1, c), code++);
  };
  addRange(33, 47);
  addRange(58, 64);
  addRange(91, 96);
  symbols->Sort();

  constexpr TLexemDef kDefaultKeywords[] = {{u"AND", lxDefAND}, {u"NOT", lxDefNOT}, {u"OR", lxDefOR}};

  gDefaultSymbolLexems = std::move(symbols);
  gDefaultKeywordLexems = BuildTable(kDefaultKeywords);
  gSQLSymbolLexems = BuildTable(kSQLSymbols);
  gSQLKeywordLexems = BuildTable(kSQLKeywords);
  // Listed in statement order, which CompareClauseLexems relies on: lxWHERE at 0 against lxORDER
  // at 6 gives -1. lxClause122 holds its place although no word of kSQLKeywords yields it.
  gSQLClauses = std::make_unique<TClauseList>(std::initializer_list<Integer>{
      lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause122, lxMINUS, lxORDER});
}

// Tokenizers keep raw pointers to these tables, so none may read on after this step.
void KyParserFinalize() {
  gSQLClauses.reset();
  gSQLKeywordLexems.reset();
  gSQLSymbolLexems.reset();
  gDefaultKeywordLexems.reset();
  gDefaultSymbolLexems.reset();
}

}  // namespace

RTL_UNIT("KyParser", 230, KyParserInitialize, KyParserFinalize);

TLexemList* DefaultSymbolLexems() noexcept { return gDefaultSymbolLexems.get(); }
TLexemList* DefaultKeywordLexems() noexcept { return gDefaultKeywordLexems.get(); }
TLexemList* SQLSymbolLexems() noexcept { return gSQLSymbolLexems.get(); }
TLexemList* SQLKeywordLexems() noexcept { return gSQLKeywordLexems.get(); }
TClauseList* SQLClauses() noexcept { return gSQLClauses.get(); }

// ---- TParser ------------------------------------------------------------------------------------

TParser::TParser(UnicodeString text)
    : FCurrentBlock(std::move(text)), TextLength(static_cast<Integer>(FCurrentBlock.size())) {
  // FCurrentBlock is declared ahead of TextLength in the class, so the length is taken from the
  // text already moved in. Swapping the declarations would measure a string not yet constructed.
  TParser::InitParser();
}

// Leaves FOmitComment, FOmitKeywords and FDollarQuoting as they are, so a repeated call does not
// bring those three back to their defaults.
void TParser::InitParser() {
  FSymbolLexems = DefaultSymbolLexems();
  FKeywordLexems = DefaultKeywordLexems();
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
  FDecSeparator = FormatSettings().DecimalSeparator;
  FOmitBlank = true;
  FUppered = true;
  FQuotedString = false;
  ToBegin();
}

// Underscore (95) is left out because IsAlpha claims it. Characters 123 to 127 are symbols without
// a row in the default table, so they are read as lkSymbol.
bool TParser::IsSymbol(char16_t ch) {
  return (ch >= 33 && ch <= 47) || (ch >= 58 && ch <= 64) || (ch >= 91 && ch <= 94) || ch == 96 ||
         (ch >= 123 && ch <= 127);
}

// Everything from 128 up counts as a letter, both halves of a surrogate pair included, so such a
// pair is never split between two lexems.
bool TParser::IsAlpha(char16_t ch) {
  return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch == u'_' || ch >= 128;
}

bool TParser::IsNumber(char16_t ch) { return ch >= u'0' && ch <= u'9'; }

bool TParser::IsStringQuote(char16_t ch) { return ch == u'\'' || ch == u'"'; }

void TParser::ToRightQuoteP(char16_t quote) {
  while (Pos <= TextLength && FCurrentBlock[static_cast<size_t>(Pos - 1)] != quote) ++Pos;
}

// Does not move when Pos is already on the quote. Callers therefore step past an opening quote
// first, and ReadDollarString uses this to take one "$" twice.
void TParser::ToRightQuote(char16_t quote) {
  while (Pos <= TextLength && FCurrentBlock[static_cast<size_t>(Pos - 1)] != quote) ++Pos;
}

bool TParser::IsIdentQuote(char16_t) { return false; }

bool TParser::IsInlineComment(char16_t ch, Integer pos) {
  return ch == u'/' && pos + 1 <= TextLength && GetChar(pos + 1) == u'/';
}

void TParser::ToBegin() {
  Pos = 1;
  OldPos = 1;
  FSavedPos = -1;
  FToken = lkBlank;
  FLexem.clear();
  ClearLexemArray();
}

Integer TParser::GetNext(UnicodeString& lexem) {
  const Integer code = GetNextToken();
  lexem.assign(FLexem);
  return code;
}

// TextLength is a stored copy of the size and the bound tests rely on it, so text and length must
// change together.
void TParser::SetText(UnicodeString text) {
  FCurrentBlock = std::move(text);
  TextLength = static_cast<Integer>(FCurrentBlock.size());
  ToBegin();
}

UnicodeString TParser::CopyText(Integer pos, Integer length) const {
  return UnicodeString(TextView(pos, length));
}

UnicodeStringView TParser::TextView(Integer pos, Integer length) const noexcept {
  // The part before the text is cut off the length too: pos -1 with length 5 becomes pos 1 with
  // length 3.
  if (pos < 1) {
    length += pos - 1;
    pos = 1;
  }
  if (length <= 0 || pos > TextLength) return {};
  length = std::min(length, TextLength - pos + 1);
  return UnicodeStringView(FCurrentBlock).substr(static_cast<size_t>(pos - 1), static_cast<size_t>(length));
}

bool TParser::TextAt(Integer pos, UnicodeStringView s) const noexcept {
  // The sum is done in 64 bits so that a large position cannot overflow. An empty string never
  // matches, which means an empty FCommentBegin switches block comments off.
  if (s.empty() || pos < 1 || static_cast<Int64>(pos) - 1 + static_cast<Int64>(s.size()) > TextLength)
    return false;
  return UnicodeStringView(FCurrentBlock).substr(static_cast<size_t>(pos - 1), s.size()) == s;
}

Integer TParser::FindLexemIndex(Integer pos, Integer length, TLexemList* lexems) {
  if (!lexems) return -1;
  const UnicodeStringView text = TextView(pos, length);
  // TextView clips at the end of the text. A stretch that came back shorter must not match a
  // shorter key.
  if (static_cast<Integer>(text.size()) != length) return -1;
  return lexems->FindLexem(text);
}

Integer TParser::GetNextToken() {
  FToken = InternalGetNext();
  // For codes up to 0 the lexem text is copied from the recorded range; an empty range, as at the
  // end or for an empty string, clears it. Positive codes arrive with FLexem already set by
  // ReadSymbol.
  if (FToken <= 0) {
    KY_ASSERT(FLexemLength == 0 || FLexemPos >= 1);
    if (FLexemLength > 0)
      FLexem.assign(FCurrentBlock, static_cast<size_t>(FLexemPos - 1), static_cast<size_t>(FLexemLength));
    else
      FLexem.clear();
  } else {
    KY_ASSERT(!FLexem.empty());
  }

  // The range of a quoted identifier includes its quotes, so in TSQLParser "FROM" written in
  // double quotes does not equal the key and stays lkIdentifier.
  if (!FOmitKeywords && FToken == lkIdentifier && FKeywordLexems) {
    const Integer index = FindLexemIndex(FLexemPos, FLexemLength, FKeywordLexems);
    if (index >= 0) {
      const Integer code = FKeywordLexems->GetValue(index);
      KY_ASSERT(code > 0);
      FToken = code;
      // Affects only the text: with FUppered off, "from" still gets the code lxFROM but Lexem()
      // keeps its lower case.
      if (FUppered) {
        // The key equals the text with a-z folded; only a key with other characters can
        // differ from the locale-aware upper case of the text.
        const UnicodeString& key = FKeywordLexems->GetKey(index);
        if (std::all_of(key.begin(), key.end(), [](char16_t c) { return c < 128; }))
          FLexem.assign(key);
        else
          FLexem = AnsiUpperCase(FLexem);
      }
    }
  }
  return FToken;
}

Integer TParser::InternalGetNext() {
  // Taken before blanks and comments are skipped, so after Back they are passed over or reported
  // once more in the same way.
  OldPos = Pos;
  ClearLexemArray();

  // Blanks and comments can alternate, so each skipped comment starts another round. The loop is
  // left at the first character of a real lexem.
  for (;;) {
    if (Pos > TextLength) return lkEnd;

    // Blanks; CR LF counts as one pair.
    ClearLexemArray();
    const Integer blankStart = Pos;
    while (Pos <= TextLength) {
      const char16_t c = FCurrentBlock[static_cast<size_t>(Pos - 1)];
      if (c == u'\r' && Pos < TextLength && FCurrentBlock[static_cast<size_t>(Pos)] == u'\n')
        Pos += 2;
      else if (IsBlank(c))
        ++Pos;
      else
        break;
    }
    if (Pos > blankStart) {
      AddToLexemArray(blankStart, Pos - blankStart);
      if (!FOmitBlank) return lkBlank;
    }
    // Skipped blanks at the end left a range behind; it is cleared so that lkEnd has no text.
    if (Pos > TextLength) {
      ClearLexemArray();
      return lkEnd;
    }

    // Comments.
    ClearLexemArray();
    bool comment = false;
    const char16_t ch = FCurrentBlock[static_cast<size_t>(Pos - 1)];
    if (IsInlineComment(ch, Pos)) {
      const Integer start = Pos;
      // Stops in front of the line break, which the next round or the next read takes as a blank.
      while (Pos <= TextLength) {
        const char16_t c = FCurrentBlock[static_cast<size_t>(Pos - 1)];
        if (c == u'\r' || c == u'\n') break;
        ++Pos;
      }
      AddToLexemArray(start, Pos - start);
      comment = true;
    } else if (TextAt(Pos, FCommentBegin)) {
      const Integer start = Pos;
      Pos = ToCommentEnd(Pos + static_cast<Integer>(FCommentBegin.size()));
      AddToLexemArray(start, Pos - start);
      comment = true;
    }

    if (!comment) break;
    if (!FOmitComment) return lkComment;
  }

  ClearLexemArray();
  const char16_t ch = FCurrentBlock[static_cast<size_t>(Pos - 1)];
  const Integer start = Pos;

  // Letters are tried before symbols, so a character that both IsAlpha and IsSymbol accept, such
  // as "#" in TSQLParser, starts an identifier.
  if (IsAlpha(ch)) {
    ++Pos;
    while (Pos <= TextLength) {
      const char16_t c = FCurrentBlock[static_cast<size_t>(Pos - 1)];
      if (!(IsAlpha(c) || IsNumber(c) || c == u'$')) break;
      ++Pos;
    }
    AddToLexemArray(start, Pos - start);
    return lkIdentifier;
  }

  if (IsNumber(ch)) {
    ++Pos;
    while (Pos <= TextLength && IsNumber(FCurrentBlock[static_cast<size_t>(Pos - 1)])) ++Pos;
    // The separator is taken only with a digit behind it. With "." as separator, "1.5" is one
    // number, while "1." gives the number 1 and then a point. Exponents are not joined: "1e5"
    // reads as the number 1 and the identifier e5.
    if (Pos < TextLength && FCurrentBlock[static_cast<size_t>(Pos - 1)] == FDecSeparator &&
        IsNumber(FCurrentBlock[static_cast<size_t>(Pos)])) {
      Pos += 2;
      while (Pos <= TextLength && IsNumber(FCurrentBlock[static_cast<size_t>(Pos - 1)])) ++Pos;
    }
    AddToLexemArray(start, Pos - start);
    return lkNumber;
  }

  // Blanks, letters and digits are dealt with by now, so what fails here is mostly control
  // characters; U+0001 is reported as $0001. A quote character has to pass IsSymbol to reach the
  // branches below.
  if (!IsSymbol(ch)) {
    throw Exception(u"Parser: The unknown symbol $" + IntToHex(ch, 4) + u"  '" + UnicodeString(1, ch) +
                    u"'");
  }

  // A doubled quote is not joined here: 'it''s' yields two strings, "it" and "s". Without a
  // closing quote the string runs to the end of the text and no error is raised. The quotes belong
  // to the range only with FQuotedString.
  if (IsStringQuote(ch)) {
    if (FQuotedString) AddToLexemArray(Pos, 1);
    ++Pos;
    const Integer body = Pos;
    ToRightQuote(ch);
    AddToLexemArray(body, Pos - body);
    if (Pos <= TextLength) {
      if (FQuotedString) AddToLexemArray(Pos, 1);
      ++Pos;
    }
    return lkString;
  }

  if (IsIdentQuote(ch)) {
    // A doubled quote stands for one quote character inside the name.
    ++Pos;
    for (;;) {
      ToRightQuote(ch);
      // Pos is 1-based, so subscript Pos is the character after the quote just found. In "a""b"
      // the search stops at 3, sees a quote at 4, goes on from 5 and ends at 6; the lexem is all
      // six characters, with the inner pair still doubled.
      if (Pos < TextLength && FCurrentBlock[static_cast<size_t>(Pos)] == ch) {
        Pos += 2;
        continue;
      }
      break;
    }
    if (Pos <= TextLength) ++Pos;
    AddToLexemArray(start, Pos - start);
    return lkIdentifier;
  }

  // Reached only when IsAlpha rejects "$", as TParser's does. A "$" before a digit, as in $1, or
  // at the very end is read as a symbol.
  if (FDollarQuoting && ch == u'$' && Pos < TextLength && !IsNumber(FCurrentBlock[static_cast<size_t>(Pos)]))
    return ReadDollarString(start);

  return ReadSymbol();
}

Integer TParser::ToCommentEnd(Integer pos) {
  // The end marker is searched only after the whole begin marker, so that "/*/" does not
  // close itself.
  const Integer endLen = static_cast<Integer>(FCommentEnd.size());
  // TextAt never matches an empty string, so without this test an empty end marker would swallow
  // the rest of the text.
  if (endLen == 0) return pos;
  for (; pos + endLen - 1 <= TextLength; ++pos)
    if (TextAt(pos, FCommentEnd)) return pos + endLen;
  return TextLength + 1;
}

Integer TParser::ReadDollarString(Integer start) {
  // Opening tag: "$" tag "$".
  ++Pos;
  const Integer tagStart = Pos;
  ToRightQuote(u'$');
  const UnicodeStringView tag = UnicodeStringView(FCurrentBlock).substr(
      static_cast<size_t>(tagStart - 1), static_cast<size_t>(Pos - tagStart));
  if (Pos > TextLength) {
    if (FQuotedString) AddToLexemArray(start, Pos - start);
    return lkString;
  }
  ++Pos;
  const Integer body = Pos;

  // Body up to "$" tag "$" with the same tag (case-sensitive).
  Integer closeDollar = 0;
  // When a candidate tag differs, Pos stays on its closing "$", which then opens the next
  // candidate. In $a$x$b$a$ the "$" at 5 opens "b", ending at 7; that same "$" opens "a", which
  // matches at 9. closeDollar is 7 and the body, from 4, is "x$b".
  for (;;) {
    ToRightQuote(u'$');
    closeDollar = Pos;
    if (Pos > TextLength) break;
    ++Pos;
    const Integer candStart = Pos;
    ToRightQuote(u'$');
    if (Pos > TextLength) break;
    const UnicodeStringView cand = UnicodeStringView(FCurrentBlock).substr(
        static_cast<size_t>(candStart - 1), static_cast<size_t>(Pos - candStart));
    if (cand == tag) break;
  }

  // A match leaves Pos on a "$" inside the text, so a Pos past the end means that no closing tag
  // was found.
  if (Pos > TextLength) {
    // Unterminated: the body runs to the end of the text.
    const Integer from = FQuotedString ? start : body;
    AddToLexemArray(from, TextLength + 1 - from);
    return lkString;
  }
  ++Pos;  // past the closing "$"
  if (FQuotedString)
    AddToLexemArray(start, Pos - start);
  else
    AddToLexemArray(body, closeDollar - body);
  return lkString;
}

// Takes the longest key that matches at Pos. Every run length is tried up to the longest key, and
// a miss does not stop the search, so a table with "<" and "<->" finds the latter although "<-" is
// no key.
Integer TParser::ReadSymbol() {
  const Integer start = Pos;
  Integer hitIndex = -1;
  Integer hitLength = 0;
  if (FSymbolLexems) {
    const Integer maxLength = FSymbolLexems->MaxLength();
    Integer run = 0;
    for (;;) {
      ++run;
      const Integer index = FindLexemIndex(start, run, FSymbolLexems);
      if (index >= 0) {
        hitIndex = index;
        hitLength = run;
      }
      if (run >= maxLength || start + run > TextLength || !IsSymbol(GetChar(start + run))) break;
    }
  }
  if (hitIndex >= 0) {
    const Integer code = FSymbolLexems->GetValue(hitIndex);
    KY_ASSERT(code > 0);
    // GetNextToken does not copy the text for positive codes, so it has to be set here.
    FLexem.assign(FSymbolLexems->GetKey(hitIndex));
    AddToLexemArray(start, hitLength);
    Pos = start + hitLength;
    return code;
  }
  // With no hit just one character is consumed, however long the tried run was, so reading always
  // moves on.
  AddToLexemArray(start, 1);
  Pos = start + 1;
  return lkSymbol;
}

// Starts with the lexem after the current one. The depth is updated before the comparison, so with
// skipSubQueries a ")" that closes the outermost bracket can be found, but a "(" at depth 0
// cannot. For lxFROM, the FROM inside "(SELECT a FROM b) FROM c" is passed over at depth 1 and the
// second one is returned.
Integer TParser::ToLexem(Integer code, bool skipSubQueries) {
  Integer depth = 0;
  for (;;) {
    const Integer c = GetNextToken();
    if (c == lkEnd) return lkEnd;
    if (skipSubQueries) {
      if (c == lxLeftBracket)
        ++depth;
      else if (c == lxRightBracket)
        --depth;
    }
    if (c == code && (!skipSubQueries || depth == 0)) return c;
  }
}

Integer TParser::ToLexem(std::span<const Integer> codes, bool isNestedQuery) {
  Integer depth = 0;
  for (;;) {
    const Integer c = GetNextToken();
    if (c == lkEnd) return lkEnd;
    if (c == lxLeftBracket) {
      ++depth;
    } else if (c == lxRightBracket) {
      --depth;
      // In "SELECT a FROM (b)) x" the first ")" returns the depth to 0 and the second makes it -1,
      // which ends the subquery. Without isNestedQuery reading goes on, and no code matches until
      // a "(" brings the depth back to 0.
      if (isNestedQuery && depth < 0) return lxRightBracket;
    } else if (depth == 0 && std::find(codes.begin(), codes.end(), c) != codes.end()) {
      return c;
    }
  }
}

// ---- TSQLParser -------------------------------------------------------------------------------

TSQLParser::TSQLParser(UnicodeString text) : TParser(std::move(text)) { TSQLParser::InitParser(); }

// The inherited call must come first, since it assigns the default tables and the locale's
// separator that the lines below replace.
void TSQLParser::InitParser() {
  TParser::InitParser();
  FKeywordLexems = SQLKeywordLexems();
  FSymbolLexems = SQLSymbolLexems();
  FClauses = SQLClauses();
  FDecSeparator = u'.';
}

// Since "$" is a letter here, "$1" is read as one identifier.
bool TSQLParser::IsAlpha(char16_t ch) {
  return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch == u'_' || ch == u'#' ||
         ch == u'$' || ch >= 128;
}

// Narrower than the inherited test on purpose of order: InternalGetNext asks for string quotes
// before identifier quotes, so a double quote accepted here would never reach IsIdentQuote.
bool TSQLParser::IsStringQuote(char16_t ch) { return ch == u'\''; }

bool TSQLParser::IsIdentQuote(char16_t ch) { return ch == u'"'; }

// Comments are tested before symbols, so "a--1" reads as the identifier a followed by a comment to
// the end of the line.
bool TSQLParser::IsInlineComment(char16_t ch, Integer pos) {
  return ch == u'-' && pos + 1 <= TextLength && GetChar(pos + 1) == u'-';
}

bool TSQLParser::IsJoinLexem(Integer code) {
  return code == lxFULL || code == lxINNER || code == lxJOIN || code == lxLEFT || code == lxOUTER ||
         code == lxRIGHT;
}

bool TSQLParser::IsMacroAllowed(Integer code) { return code != lkString; }

bool TSQLParser::IsSelectModifier(Integer code) { return code == lxALL || code == lxDISTINCT; }

bool TSQLParser::IsNumericMacroNameAllowed() { return false; }

bool TSQLParser::IsFunctionOrConst(UnicodeStringView upperedName) { return upperedName == u"NULL"; }

bool TSQLParser::IsQuasiColumn(UnicodeStringView) { return false; }
