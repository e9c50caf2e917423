// The PostgreSQL parameter descriptor, SQL dialect and statement cursor, and the unit's
// shared dialect object.
#include "PgClasses.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "RtlUnits.h"

#include <memory>

// ---- Unit state -------------------------------------------------------------------------------

namespace {

constinit std::unique_ptr<TPgSQLInfo> gPgSQLInfo;

void PgClassesInitialize() { gPgSQLInfo = std::make_unique<TPgSQLInfo>(nullptr); }

void PgClassesFinalize() { gPgSQLInfo.reset(); }

}  // namespace

RTL_UNIT("PgClasses", 420, PgClassesInitialize, PgClassesFinalize);

TPgSQLInfo* PgSQLInfo() noexcept { return gPgSQLInfo.get(); }

// ---- TPgSQLParamDesc --------------------------------------------------------------------------

void TPgSQLParamDesc::SetNull(bool value) {
  FIsNull = value;
  if (!HasItemArray() && FData.VType() != varByRef) FData.Clear();
}

TPgCursor* TPgSQLParamDesc::GetAsCursor() const {
  TSharedObject* obj = GetObject();
  if (!obj) return nullptr;
  auto* cursor = dynamic_cast<TPgCursor*>(obj);
  if (!cursor) InvalidCastError();
  return cursor;
}

// ---- TPgSQLInfo -------------------------------------------------------------------------------

void TPgSQLInfo::ParseExtColumnName(TSQLParser& parser, Integer& code, UnicodeString& lexem) {
  if (code != lxColon) return;
  UnicodeString next;
  if (parser.GetNext(next) == lxColon) {
    parser.GetNext(next);  // the type name
    code = parser.GetNext(lexem);
  } else {
    // A single ":" is part of the expression: read what follows it again.
    parser.Back();
  }
}

bool TPgSQLInfo::HasOnlyLexem() { return true; }

void TPgSQLInfo::ParseExtTableInfo(TSQLParser& parser, Integer& code, UnicodeString& lexem, UnicodeString&) {
  if (code != lkIdentifier) return;
  if (SameText(lexem, u"NATURAL")) {
    code = parser.GetNext(lexem);
    return;
  }
  if (!SameText(lexem, u"USING")) return;
  code = parser.GetNext(lexem);
  if (code != lxLeftBracket) return;
  Integer depth = 1;
  while (depth > 0) {
    code = parser.GetNext(lexem);
    if (code == lkEnd) return;
    if (code == lxLeftBracket)
      ++depth;
    else if (code == lxRightBracket)
      --depth;
  }
  code = parser.GetNext(lexem);
  if (code == lxAS) {  // the alias of the join columns
    parser.GetNext(lexem);
    code = parser.GetNext(lexem);
  }
}

TIdentCase TPgSQLInfo::IdentCase() { return icLower; }

UnicodeString TPgSQLInfo::StringLiteral(UnicodeStringView value) {
  // In an E'' string a backslash always escapes, so doubling it keeps the text whether or
  // not the server reads plain strings in the standard way.
  UnicodeString text;
  text.reserve(value.size() + 3);
  text += u"E'";
  for (const char16_t c : value) {
    if (c == u'\'' || c == u'\\') text += c;
    text += c;
  }
  text += u'\'';
  return text;
}

UnicodeString TPgSQLInfo::FoldUnquotedName(const UnicodeString& value) { return LowerCase(value); }

UnicodeString TPgSQLInfo::QuoteSchemasIfNeed(const UnicodeString& value, std::vector<UnicodeString>& values) {
  values.clear();
  TPgParser parser(value);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  parser.SetOmitKeywords(true);
  parser.SetQuotedString(true);
  parser.SetUppered(false);
  parser.SetDecSeparator(u'.');

  UnicodeString result;
  UnicodeString name;
  UnicodeString lexem;
  for (;;) {
    const Integer code = parser.GetNext(lexem);
    if (code != lxComma && code != lkEnd) {
      name += lexem;
      continue;
    }
    if (!result.empty()) result += u',';
    // QuoteIfNeed makes the whole name one identifier: a name that is not properly
    // quoted is enclosed with its inner quotes doubled.
    result += QuoteIfNeed(name);
    values.push_back(UnQuote(name));
    if (code == lkEnd) break;
    name.clear();
  }
  return result;
}

// ---- TPgCursor --------------------------------------------------------------------------------

TPgCursor::~TPgCursor() { FreeStatement(); }

TPgSQLStatement* TPgCursor::CreateStatement() {
  FStmtHandle = std::make_unique<TPgSQLStatement>();
  FNativeStatement = true;
  return FStmtHandle.get();
}

void TPgCursor::FreeStatement() noexcept { FStmtHandle.reset(); }

bool TPgCursor::CanFetch() { return FState > csInactive && FState < csFetched; }
