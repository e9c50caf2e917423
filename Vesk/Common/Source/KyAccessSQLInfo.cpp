// SQL dialect information: TSQLInfo, the table and column lists its parsers fill, and the
// name-list helper.
#include "KyAccess.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>

// ---- TKyTableInfo ---------------------------------------------------------------------------

void TKyTableInfo::SetTableName(const UnicodeString& value) {
  // The owner is told only after the field has changed, because its name index is rebuilt from
  // what the entries hold at that moment. An entry without an owner just stores the value.
  FTableName = value;
  if (FOwner) FOwner->TableNameChanged();
}

void TKyTableInfo::SetTableAlias(const UnicodeString& value) {
  FTableAlias = value;
  if (FOwner) FOwner->TableAliasChanged();
}

// ---- TKyTablesInfo ----------------------------------------------------------------------------

TKyTablesInfo::TKyTablesInfo(TTableInfoClass tableInfoClass)
    : FTableInfoClass(tableInfoClass ? tableInfoClass : &CreateTableInfoOf<TKyTableInfo>) {
  // Two entries may share a name (one table joined twice) or an empty alias, so both indexes have
  // to take duplicates.
  FTableNameList.SetDuplicates(dupAccept);
  FTableAliasList.SetDuplicates(dupAccept);
  FTableNameList.SetSorted(true);
  FTableAliasList.SetSorted(true);
}

TKyTablesInfo::~TKyTablesInfo() {
  FTableNameList.Clear();
  FTableAliasList.Clear();
  FList.clear();
}

// An entry's index is the list size before it goes in, so it equals its position in FList. The
// list keeps ownership; the pointer handed out stays good when the vector grows, since only the
// unique_ptr moves. The entry enters the indexes at a later rebuild, not here.
TKyTableInfo* TKyTablesInfo::Add() {
  std::unique_ptr<TKyTableInfo> entry = FTableInfoClass(this);
  KY_ASSERT(entry != nullptr);
  entry->FOwner = this;
  entry->FIndex = GetCount();
  FList.push_back(std::move(entry));
  return FList.back().get();
}

void TKyTablesInfo::Clear() {
  // The indexes hold the entries' pointers: empty them before the entries go.
  FTableNameList.Clear();
  FTableAliasList.Clear();
  FList.clear();
  TableNameChanged();
  TableAliasChanged();
}

TKyTableInfo* TKyTablesInfo::GetItem(Integer index) const {
  if (index < 0 || index >= GetCount()) ListIndexError(index);
  return FList[static_cast<size_t>(index)].get();
}

// The flag has to reach both indexes as well as the field: Lookup relies on the indexes outside an
// update and on SameName during one, and the two must agree.
void TKyTablesInfo::SetCaseSensitive(bool value) {
  FCaseSensitive = value;
  FTableNameList.SetCaseSensitive(value);
  FTableAliasList.SetCaseSensitive(value);
}

// Updates nest by count. While the count is above zero the setters of the entries do not rebuild
// an index, which would otherwise happen for every single name and alias.
void TKyTablesInfo::BeginUpdate() { ++FUpdateCount; }

void TKyTablesInfo::EndUpdate() {
  // The count drops first, so the outermost call finds zero and rebuilds both indexes, while an
  // inner call still finds it above zero and changes nothing.
  --FUpdateCount;
  TableNameChanged();
  TableAliasChanged();
}

namespace {

void RebuildIndex(TStringList& index, const std::vector<std::unique_ptr<TKyTableInfo>>& list,
                  bool byAlias) {
  index.Clear();
  // With sorting off the names go in unordered and are sorted once at the end. The entry's pointer
  // travels with its name, which is how Lookup gets back from a name to an entry.
  index.SetSorted(false);
  for (const auto& entry : list)
    index.AddObject(byAlias ? entry->TableAlias() : entry->TableName(), entry.get());
  index.SetSorted(true);
}

}  // namespace

void TKyTablesInfo::TableNameChanged() {
  if (FUpdateCount == 0) RebuildIndex(FTableNameList, FList, false);
}

void TKyTablesInfo::TableAliasChanged() {
  if (FUpdateCount == 0) RebuildIndex(FTableAliasList, FList, true);
}

bool TKyTablesInfo::SameName(UnicodeStringView a, UnicodeStringView b) const {
  return FCaseSensitive ? a == b : SameText(a, b);
}

// Answers the entry's position in FList, not its place in the index, or -1 when nothing matches.
// During an update the indexes may be out of date, so the entries themselves are scanned and the
// first one added wins.
Integer TKyTablesInfo::Lookup(const TStringList& index, UnicodeStringView value, bool byAlias) const {
  if (FUpdateCount != 0) {
    for (const auto& entry : FList)
      if (SameName(byAlias ? entry->TableAlias() : entry->TableName(), value)) return entry->Index();
    return -1;
  }
  Integer i = -1;
  if (!index.Find(value, i)) return -1;
  const auto* entry = static_cast<const TKyTableInfo*>(index.GetObject(i));
  return entry ? entry->Index() : -1;
}

Integer TKyTablesInfo::IndexByName(UnicodeStringView name) const { return Lookup(FTableNameList, name, false); }

Integer TKyTablesInfo::IndexByAlias(UnicodeStringView alias) const {
  return Lookup(FTableAliasList, alias, true);
}

// Scans the entries and never the indexes, so it also works in the middle of an update. Without
// the strict check an entry that has no alias matches whatever alias is asked for: entry T without
// alias is found for T and "x", but entry T with alias "x" is not found for T and "".
TKyTableInfo* TKyTablesInfo::FindByNameAndAlias(UnicodeStringView name, UnicodeStringView alias,
                                                bool strictCheckTableAlias) const {
  for (const auto& entry : FList) {
    if (!SameName(entry->TableName(), name)) continue;
    if (SameName(entry->TableAlias(), alias) || (!strictCheckTableAlias && entry->TableAlias().empty()))
      return entry.get();
  }
  return nullptr;
}

// ---- TKyColumnsInfo ---------------------------------------------------------------------------

TKyColumnInfo* TKyColumnsInfo::GetItem(Integer index) const {
  return static_cast<TKyColumnInfo*>(Get(index));
}

Integer TKyColumnsInfo::AddItem(std::unique_ptr<TKyColumnInfo> item) {
  // Add gets the bare pointer while the unique_ptr still owns the item, so an exception from Add
  // does not leak it.
  const Integer index = Add(item.get());
  item.release();  // the list owns it now
  return index;
}

// ---- TSQLInfo: names ------------------------------------------------------------------------------

void TSQLInfo::ParseExtColumnName(TSQLParser&, Integer&, UnicodeString&) {}

// Only the plain letters A-Z and a-z can start an unquoted name, and only in the case that
// identCase allows. Under icUpper "ID_1" passes this check, while "id", "_ID" and "1D" fail it.
bool TSQLInfo::FirstCharQuotesNeed(char16_t ch, TIdentCase identCase) {
  const bool upper = ch >= u'A' && ch <= u'Z';
  const bool lower = ch >= u'a' && ch <= u'z';
  switch (identCase) {
    case icUpper: return !upper;
    case icLower: return !lower;
    case icMixed:
    case icMixedCaseSensitive: return !(upper || lower);
  }
  // Reached only with a value outside the enumeration; quoting is then the answer.
  return true;
}

// After the first character digits, "$" and "_" are accepted as well, whatever the case rule;
// letters follow the same rule as in FirstCharQuotesNeed.
bool TSQLInfo::NextCharQuotesNeed(char16_t ch, TIdentCase identCase) {
  if (ch == u'$' || ch == u'_' || (ch >= u'0' && ch <= u'9')) return false;
  const bool upper = ch >= u'A' && ch <= u'Z';
  const bool lower = ch >= u'a' && ch <= u'z';
  switch (identCase) {
    case icUpper: return !upper;
    case icLower: return !lower;
    case icMixed:
    case icMixedCaseSensitive: return !(upper || lower);
  }
  return true;
}

// With true, ParseTableList steps over an AS that stands between a table name and its alias.
bool TSQLInfo::HasAsLexem() { return true; }
bool TSQLInfo::HasOnlyLexem() { return false; }
void TSQLInfo::ParseExtTableInfo(TSQLParser&, Integer&, UnicodeString&, UnicodeString&) {}
char16_t TSQLInfo::LeftQuote() { return u'"'; }
char16_t TSQLInfo::RightQuote() { return u'"'; }
// Under icMixed FoldUnquotedName leaves a name as written, and letters of either case need no
// quotes.
TIdentCase TSQLInfo::IdentCase() { return icMixed; }
bool TSQLInfo::IsCursorSQLType(Integer) { return false; }
bool TSQLInfo::DetectReturningSQLType() { return false; }

// Each rightQ inside the outer pair must be doubled. "a""b" passes; "a"."b" fails, because the
// quote after a is followed by a "." and so closes the name early. A bare pair of quotes passes as
// an empty name.
bool TSQLInfo::IsProperlyQuoted(UnicodeStringView value, char16_t leftQ, char16_t rightQ) noexcept {
  if (value.size() < 2 || value.front() != leftQ || value.back() != rightQ) return false;
  const UnicodeStringView inner = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != rightQ) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != rightQ) return false;
    // Steps over the second quote of the pair, so that it is not taken for the start of another
    // one.
    ++i;
  }
  return true;
}

namespace {

// leftQ + value with every rightQ doubled + rightQ.
UnicodeString QuoteRaw(UnicodeStringView value, char16_t leftQ, char16_t rightQ) {
  UnicodeString result;
  result.reserve(value.size() + 2);
  result.push_back(leftQ);
  for (const char16_t c : value) {
    result.push_back(c);
    if (c == rightQ) result.push_back(c);
  }
  result.push_back(rightQ);
  return result;
}

// The inside of a properly quoted value with doubled rightQ undone.
UnicodeString UnQuoteRaw(UnicodeStringView value, char16_t rightQ) {
  // The caller must have checked the value with IsProperlyQuoted: substr relies on at least two
  // characters, and the loop below on every inner rightQ being doubled.
  const UnicodeStringView inner = value.substr(1, value.size() - 2);
  UnicodeString result;
  result.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    result.push_back(inner[i]);
    // The first quote of a pair has been copied, the second is dropped: "a""b" becomes a"b.
    if (inner[i] == rightQ) ++i;
  }
  return result;
}

}  // namespace

// A properly quoted value comes back unchanged, so quoting twice does no more than quoting once.
UnicodeString TSQLInfo::Quote(const UnicodeString& value, char16_t leftQ, char16_t rightQ) {
  if (IsProperlyQuoted(value, leftQ, rightQ)) return value;
  return QuoteRaw(value, leftQ, rightQ);
}

UnicodeString TSQLInfo::UnQuote(const UnicodeString& value) {
  const char16_t rightQ = RightQuote();
  if (!IsProperlyQuoted(value, LeftQuote(), rightQ)) return value;
  return UnQuoteRaw(value, rightQ);
}

// Looks at the outer characters alone, so "a"."b" counts as quoted here although IsProperlyQuoted
// refuses it. NormalizePart needs both answers: this one decides on folding, the other on taking
// the quotes off.
bool TSQLInfo::IsQuoted(const UnicodeString& value) {
  return value.size() >= 2 && value.front() == LeftQuote() && value.back() == RightQuote();
}

bool TSQLInfo::QuotesNeeded(const UnicodeString& value) {
  if (value.empty()) return false;
  const TIdentCase identCase = IdentCase();
  if (FirstCharQuotesNeed(value[0], identCase)) return true;
  for (size_t i = 1; i < value.size(); ++i)
    if (NextCharQuotesNeed(value[i], identCase)) return true;
  return false;
}

UnicodeString TSQLInfo::FoldUnquotedName(const UnicodeString& value) {
  switch (IdentCase()) {
    case icUpper: return AnsiUpperCase(value);
    case icLower: return AnsiLowerCase(value);
    case icMixed:
    case icMixedCaseSensitive: return value;
  }
  return value;
}

UnicodeString TSQLInfo::NormalizeName(const UnicodeString& value, bool quoteNames, bool unQuoteNames) {
  return NormalizeName(value, LeftQuote(), RightQuote(), quoteNames, unQuoteNames);
}

// Normalises one part of a name that has already been split. Under icUpper with both flags off,
// emp becomes EMP, "EMP" loses its needless quotes, and "emp" keeps them because its lower case
// would not survive without them. With unQuoteNames alone "emp" becomes emp.
UnicodeString TSQLInfo::NormalizePart(const UnicodeString& value, char16_t leftQ, char16_t rightQ,
                                      bool quoteNames, bool unQuoteNames) {
  if (value.empty()) return {};
  UnicodeString result = value;
  const bool quoted = IsQuoted(result);
  // Quoted names keep their letter case, and so do names that quoteNames asks to have quoted.
  if (!quoteNames && !quoted) result = FoldUnquotedName(result);
  // The name itself: a properly quoted value stands for its inside; anything else, even
  // when it begins and ends with a quote, is taken literally.
  const UnicodeString name =
      quoted && IsProperlyQuoted(result, LeftQuote(), RightQuote()) ? UnQuoteRaw(result, RightQuote()) : result;
  if (unQuoteNames || (!quoteNames && !QuotesNeeded(name))) {
    // With both flags set, quotes remain only where the name cannot do without them: under icUpper
    // EMP comes back bare and emp comes back as "emp".
    if (quoteNames && QuotesNeeded(name)) return QuoteRaw(name, leftQ, rightQ);
    return name;
  }
  return QuoteRaw(name, leftQ, rightQ);
}

UnicodeString TSQLInfo::NormalizeName(const UnicodeString& value, char16_t leftQ, char16_t rightQ,
                                      bool quoteNames, bool unQuoteNames) {
  if (value.empty()) return {};
  // Split at each separating "." (a "." after a quoted part's closing quote, or the first
  // "." of an unquoted part) and normalise the parts one by one.
  UnicodeString result;
  UnicodeStringView rest(value);
  // Each round takes one part off the front of rest. For a."b.c".d the parts are a, "b.c" and d,
  // as the "." inside the quotes is passed over. An empty part adds nothing but its "." is kept,
  // so db..t stays db..t.
  for (;;) {
    size_t sep = UnicodeStringView::npos;
    if (!rest.empty() && rest.front() == leftQ) {
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] != rightQ) continue;
        if (i + 1 < rest.size() && rest[i + 1] == rightQ) {
          ++i;  // a doubled quote inside the name
          continue;
        }
        if (i + 1 < rest.size() && rest[i + 1] == u'.') {
          sep = i + 1;
          break;
        }
      }
    } else {
      sep = rest.find(u'.');
    }
    if (sep == UnicodeStringView::npos) {
      result += NormalizePart(UnicodeString(rest), leftQ, rightQ, quoteNames, unQuoteNames);
      return result;
    }
    result += NormalizePart(UnicodeString(rest.substr(0, sep)), leftQ, rightQ, quoteNames, unQuoteNames);
    result += u'.';
    rest.remove_prefix(sep + 1);
  }
}

// Works from the right, since the last part is the object's name and the parts before it are
// optional: S.T fills Name and Schema, T only Name. Parts are copied with their quotes. With more
// than three parts the leftmost are dropped, so A.B.C.D gives D, C and B.
void TSQLInfo::SplitObjectName(const UnicodeString& name, TSQLObjectInfo& info) {
  info.Name.clear();
  info.Schema.clear();
  info.Catalog.clear();
  info.DBLink.clear();
  info.Synonym.clear();
  const char16_t leftQ = LeftQuote();
  const char16_t rightQ = RightQuote();
  UnicodeString* parts[] = {&info.Name, &info.Schema, &info.Catalog};
  size_t part = 0;
  // Going backwards, a rightQ enters a quoted stretch and a leftQ leaves it; a "." in between
  // separates nothing. Where both are the same character, a doubled quote leaves the stretch and
  // enters it again at once.
  bool inQuotes = false;
  size_t end = name.size();  // one past the last character of the current part
  for (size_t i = name.size(); i > 0 && part < 3; --i) {
    const char16_t c = name[i - 1];
    if (!inQuotes) {
      if (c == rightQ) {
        inQuotes = true;
      } else if (c == u'.') {
        *parts[part++] = name.substr(i, end - i);
        end = i - 1;
        continue;
      }
    } else if (c == leftQ) {
      inQuotes = false;
    }
    // The start of the string is reached with no further ".", so all that is left forms the last
    // part.
    if (i == 1) *parts[part++] = name.substr(0, end);
  }
}

UnicodeString TSQLInfo::ToStringConst(UnicodeStringView value) { return QuotedStr(value, u'\''); }

UnicodeString TSQLInfo::StringLiteral(UnicodeStringView value) { return ToStringConst(value); }

// Index is one-based and moves to the start of the next item; length + 1 means the list is used
// up. An empty item also answers an empty string, so a caller must test the index to see the end.
// For "A; B" index goes from 1 to 3 with "A", then to 5 with "B".
UnicodeString NextListName(UnicodeStringView list, Integer& index) {
  const Integer length = static_cast<Integer>(list.size());
  if (index < 1) index = 1;
  if (index > length) {
    index = length + 1;
    return {};
  }
  const size_t from = static_cast<size_t>(index - 1);
  const size_t semi = list.find(u';', from);
  UnicodeStringView item;
  if (semi == UnicodeStringView::npos) {
    item = list.substr(from);
    index = length + 1;
  } else {
    item = list.substr(from, semi - from);
    // Semi counts from zero: one is added to make it one-based and one more to get past the ";".
    index = static_cast<Integer>(semi) + 2;
  }
  return Trim(item);
}

// ---- TSQLInfo: query analysis -----------------------------------------------------------------

namespace {

// Ends the update of a table list also when parsing fails.
class TUpdateScope {
public:
  explicit TUpdateScope(TKyTablesInfo* tables) : FTables(tables) { FTables->BeginUpdate(); }
  ~TUpdateScope() { FTables->EndUpdate(); }
  // A copy would call EndUpdate a second time and upset the update count.
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
  TKyTablesInfo* FTables;
};

// Nesting of bracketed table lists handled by recursion; deeper lists are skipped whole.
constexpr int kMaxTableListNesting = 64;

// Keyword codes, from 100 up, count as names too, because a keyword may serve as a table name.
bool IsNameCode(Integer code) { return code == lkIdentifier || code >= 100; }

// Reads to the first lexem with one of two codes, at any depth; answers it or 0.
Integer ReadToEither(TSQLParser& parser, Integer a, Integer b, UnicodeString& lexem) {
  for (;;) {
    const Integer code = parser.GetNext(lexem);
    if (code == lkEnd || code == a || code == b) return code;
  }
}

// Reads to the ")" that closes `depth` open brackets (or the end) and answers that code.
Integer SkipBrackets(TSQLParser& parser, UnicodeString& lexem, Integer depth = 1) {
  for (;;) {
    const Integer code = parser.GetNext(lexem);
    if (code == lkEnd) return code;
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      if (--depth == 0) return code;
    }
  }
}

}  // namespace

// On entry code and lexem must hold the first lexem of the list; on return they hold the one that
// ended it: a ")", the end or, outside brackets, a clause word. From "a x JOIN b ON a.id = b.id,
// c" it records a with alias x, then b and c; skipRest passes over the ON condition.
void TSQLInfo::ParseTableList(TSQLParser& parser, Integer& code, UnicodeString& lexem,
                              TKyTablesInfo* tablesInfo, bool inBrackets, int nesting) {
  // Skips what is left of one item of the list: up to and over a join word or ",", or up to
  // a ")", a clause word (outside brackets) or the end.
  auto skipRest = [&] {
    for (;;) {
      if (code == lkEnd || code == lxRightBracket || (!inBrackets && parser.IsClauseLexem(code))) return;
      // Brackets are skipped whole, so the "," in ON f(a, b) = 1 does not start a new table.
      if (code == lxLeftBracket) {
        code = SkipBrackets(parser, lexem);
        if (code == lkEnd) return;
        code = parser.GetNext(lexem);
        continue;
      }
      if (parser.IsJoinLexem(code) || code == lxComma) {
        code = parser.GetNext(lexem);
        return;
      }
      code = parser.GetNext(lexem);
    }
  };

  UnicodeString name;
  UnicodeString alias;
  while ((inBrackets || !parser.IsClauseLexem(code)) && code != lxRightBracket && code != lkEnd) {
    if (parser.IsJoinLexem(code) || code == lxComma) {
      code = parser.GetNext(lexem);
      continue;
    }

    if (code == lxLeftBracket) {
      code = parser.GetNext(lexem);
      // A subquery's tables are not listed, so it is skipped like a list nested too deeply. Other
      // brackets hold a joined list, which recursion reads into the same tablesInfo.
      if (code == lxSELECT || code == lxWITH || nesting >= kMaxTableListNesting) {
        // The lexem after the "(" has already been read. If it is a "(" too, two brackets are open
        // and the skip must start at 2; if it is the ")", nothing is left to skip.
        if (code != lxRightBracket) code = SkipBrackets(parser, lexem, code == lxLeftBracket ? 2 : 1);
      } else {
        ParseTableList(parser, code, lexem, tablesInfo, true, nesting + 1);
      }
      if (code == lkEnd) return;
      code = parser.GetNext(lexem);  // over the ")"
      // Whatever follows the brackets up to the next join word or "," (a subquery's
      // alias, say) names no table.
      skipRest();
      continue;
    }

    name.clear();
    if (HasOnlyLexem() && code == lxONLY) code = parser.GetNext(lexem);
    // After a name only a "." carries on, so in "s.t x" the loop stops at x and leaves it for the
    // alias. As blanks are omitted, "s . t" gives s.t as well.
    while (IsNameCode(code) || code == lxPoint) {
      if (code == lxPoint) {
        name += u'.';
        code = parser.GetNext(lexem);
      } else {
        name += lexem;
        code = parser.GetNext(lexem);
        if (code != lxPoint) break;
      }
    }

    if (!name.empty()) {
      if (HasAsLexem() && code == lxAS) code = parser.GetNext(lexem);
      ParseExtTableInfo(parser, code, lexem, name);
      alias.clear();
      // A keyword is accepted as alias unless it carries the statement on; otherwise the JOIN in
      // "a JOIN b" would become the alias of a.
      if (code == lkIdentifier ||
          (code >= 100 && !parser.IsJoinLexem(code) && code != lxON && !parser.IsClauseLexem(code))) {
        alias = lexem;
        code = parser.GetNext(lexem);
      }
      if (code != lxLeftBracket) {  // "(" after the name: a function call, not a table
        const UnicodeString tableName = NormalizeName(name, false, false);
        const UnicodeString tableAlias = NormalizeName(alias, false, false);
        // The loose check means a table already listed without an alias also covers a later
        // mention with one: "T, T x" yields one entry, "T x, T" yields two.
        if (!tablesInfo->FindByNameAndAlias(tableName, tableAlias, false)) {
          TKyTableInfo* entry = tablesInfo->Add();
          entry->SetTableName(tableName);
          entry->SetTableAlias(tableAlias);
        }
      }
    }

    skipRest();
  }
}

// Adds to what tablesInfo already holds; the list is not cleared first.
void TSQLInfo::ParseTablesInfo(const UnicodeString& sql, TKyTablesInfo* tablesInfo) {
  KY_ASSERT(FParserClass != nullptr);
  KY_ASSERT(tablesInfo != nullptr);
  std::unique_ptr<TSQLParser> parser = FParserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  // Opened ahead of the early returns, so every way out, an exception included, rebuilds the
  // indexes once for all tables added.
  TUpdateScope update(tablesInfo);

  UnicodeString lexem;
  Integer code = ReadToEither(*parser, lxWITH, lxSELECT, lexem);
  if (code == lkEnd) return;
  if (code == lxWITH && parser->ToLexem(lxSELECT, true) == lkEnd) return;
  if (parser->ToLexem(lxFROM, true) == lkEnd) return;
  code = parser->GetNext(lexem);
  ParseTableList(*parser, code, lexem, tablesInfo, false, 0);
}

// Adds one column per item of the select list. A plain column fills Name and Table; anything else
// sets Described and fills Expr. Alias can go with both: "t.id x" gives Name id, Table t, Alias x,
// and "a+b c" gives Expr a+b, Alias c (before any case folding).
void TSQLInfo::ParseColumnsInfo(const UnicodeString& sql, TKyColumnsInfo* columnsInfo) {
  KY_ASSERT(FParserClass != nullptr);
  KY_ASSERT(columnsInfo != nullptr);
  std::unique_ptr<TSQLParser> parser = FParserClass(sql);
  TSQLParser& p = *parser;
  p.SetQuotedString(true);
  p.SetOmitComment(true);

  UnicodeString lexem;
  Integer code = ReadToEither(p, lxWITH, lxSELECT, lexem);
  // A SELECT just read is put back so that the search below meets it; after a WITH the search
  // simply goes on.
  if (code != lxWITH) p.Back();
  if (p.ToLexem(lxSELECT, true) == lkEnd) return;

  // FROM is kept out because it ends the select list; taken as a name it would hide that end.
  auto isNameOrKeyword = [](Integer c) { return c == lkIdentifier || (c >= 100 && c != lxFROM); };
  auto next = [&] { return code = p.GetNext(lexem); };

  UnicodeString name, table, alias, expr, pendingAlias;
  Integer depth = 0;
  for (;;) {
    next();
    while (p.IsSelectModifier(code)) next();
    name.clear();
    table.clear();
    alias.clear();
    expr.clear();
    pendingAlias.clear();
    bool described = false;
    Integer prev = lkEnd;

    if (isNameOrKeyword(code) || code == lxAsterisk) {
      name = lexem;
      prev = code;
      next();
      // At most three points, so four parts. All but the last collect in table: db.s.t.col ends
      // with table db.s.t and name col.
      for (int i = 0; i < 3 && code == lxPoint; ++i) {
        next();
        // Right after a "." even FROM is a column name, as in t.from.
        if (!(isNameOrKeyword(code) || code == lxAsterisk || code == lxFROM)) {
          // Not a qualified name: read the "." again as part of an expression.
          p.Back();
          code = lxPoint;
          lexem = UnicodeString(1, u'.');
          break;
        }
        if (table.empty())
          table = name;
        else
          table += u'.' + name;
        name = lexem;
        prev = code;
        next();
      }
      ParseExtColumnName(p, code, lexem);
      if (code == lxAS) {
        next();
        alias = lexem;
        prev = code;
        next();
      } else if (isNameOrKeyword(code)) {
        alias = lexem;
        prev = code;
        next();
      }
    }

    bool first = true;
    // A "," or FROM within brackets belongs to the item, as in f(a, b), so only one at depth 0
    // ends it.
    while (code != lkEnd && !(depth == 0 && (code == lxComma || code == lxFROM))) {
      // Something follows the plain name, so the item is an expression after all: the name read so
      // far becomes its start and the supposed alias is dropped.
      if (first) {
        expr = table.empty() ? name : table + u'.' + name;
        alias.clear();
        described = true;
        first = false;
      } else if (!pendingAlias.empty()) {
        // Another lexem followed the held word, so it was not the alias but part of the
        // expression.
        expr += pendingAlias;
        pendingAlias.clear();
      }
      if (code == lxLeftBracket) {
        ++depth;
      } else if (code == lxRightBracket) {
        --depth;
      }
      if (depth == 0) {
        if (code == lxAS) {
          prev = code;
          next();
          continue;
        }
        // A word directly after a value cannot be an operand, so it is held back as a possible
        // alias. In "a+b c", b follows an operator and joins the expression, while c follows b and
        // is held.
        const bool nameLike = code == lkIdentifier || code >= 100;
        const bool afterValue = prev == lkIdentifier || prev == lkNumber || prev == lkString || prev >= 100 ||
                                prev == lxRightBracket;
        if (nameLike && afterValue)
          pendingAlias = lexem;
        else
          expr += lexem;
      }
      prev = code;
      next();
    }
    if (!pendingAlias.empty()) alias = pendingAlias;

    // A single word without a table may be a function or constant rather than a column; it is then
    // reported as an expression.
    if (!described && table.empty() && p.IsFunctionOrConst(AnsiUpperCase(name))) {
      described = true;
      expr = name;
    }

    std::unique_ptr<TKyColumnInfo> item = columnsInfo->NewItem();
    item->TableIndex = -1;
    item->Described = described;
    if (described) {
      item->Expr = expr;
    } else {
      // Quotes are taken off here even where the name needs them, so these fields hold the bare
      // names.
      item->Name = NormalizeName(name, false, true);
      item->Table = NormalizeName(table, false, true);
    }
    item->Alias = NormalizeName(alias, false, true);
    columnsInfo->AddItem(std::move(item));

    if (code == lkEnd || code == lxFROM) return;
  }
}
