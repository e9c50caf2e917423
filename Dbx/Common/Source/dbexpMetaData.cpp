// The metadata object shared by every server kind: options, the one cursor every answer is
// read through, the database row and the stored command text.
#include "dbexp.h"

#include "KyParser.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>

std::unique_ptr<TKySQLMetaData> TKySQLConnection::GetMetaData() { return nullptr; }

// A null connection is allowed: the version then falls back to 0 and the cursor stays unbound, so
// methods that ask GetSQLConnection have to cope with null.
TKySQLMetaData::TKySQLMetaData(TKySQLConnection* connection)
    : TKySQLObject(otMetaData, connection ? connection->IdeVer() : 0),
      FSQLConnection(connection),
      // A server cursor bound to no connection: the flat API treats every reader as one.
      FMemCursor(std::make_unique<TKySQLCursor>(connection ? connection->IdeVer() : 0)),
      FDatabaseData(std::make_unique<TMemData>()) {
  FDatabaseData->SetAutoInitFields(false);
  if (connection) {
    FMemCursor->SetEnableLargeint(connection->EnableLargeint());
    static_cast<TKySQLCursor*>(FMemCursor.get())->SetConnection(connection);
  }
}

// The connection is read from the cursor, not from FSQLConnection, so FMemCursor must exist for
// this call. The cast holds because the constructor stores a TKySQLCursor there.
TKySQLConnection* TKySQLMetaData::GetSQLConnection() const noexcept {
  return static_cast<TKySQLCursor*>(FMemCursor.get())->GetConnection();
}

// With a connection, the error is recorded there and its code returned; without one, the text
// stays in FErrorMsg. ErrorMessage makes the same choice, so both must keep testing the same
// pointer or the text would be looked for in the wrong place.
Word TKySQLMetaData::GetError(const std::exception& e) {
  if (TKySQLConnection* connection = GetSQLConnection()) return connection->GetError(e);
  FErrorMsg = MessageOf(e);
  return dbxrFailure;
}

const UnicodeString& TKySQLMetaData::ErrorMessage() const noexcept {
  if (TKySQLConnection* connection = GetSQLConnection()) return connection->ErrorMessage();
  return FErrorMsg;
}

TKySQLMetaData::~TKySQLMetaData() {
  // The cursor may read a store of this object or of a subclass's companion: it goes
  // while both still exist (and leaves the connection).
  FMemCursor.reset();
  FParser.reset();
}

std::unique_ptr<TParser> TKySQLMetaData::CreateParser() { return std::make_unique<TParser>(); }

bool TKySQLMetaData::IsNestedTransactionsSupported() { return false; }

// The parser is made by CreateParser on the first call and set up once. Later calls return the
// same object, so whatever a caller changes on it is still there for the next one; this object
// keeps ownership.
TParser* TKySQLMetaData::GetParser() {
  if (!FParser) {
    FParser = CreateParser();
    FParser->SetOmitBlank(true);
    FParser->SetUppered(false);
  }
  return FParser.get();
}

UnicodeString TKySQLMetaData::UnQuote(const UnicodeString& value) {
  TKySQLConnection* connection = GetSQLConnection();
  const WideChar quote = connection ? connection->GetQuoteChar() : u'"';
  // Only a complete pair is removed: "Ab" in quotes gives Ab, while a text with a quote at one end
  // comes back unchanged. The size test keeps a lone quote character from counting as both ends.
  // Quotes inside the text stay as they are.
  if (value.size() > 1 && value.front() == quote && value.back() == quote) return value.substr(1, value.size() - 2);
  return value;
}

void TKySQLMetaData::AddField(const UnicodeString& name, Word dataType, Integer length) {
  FMemCursor->AddField(name, dataType, length);
}

// ---- Options ------------------------------------------------------------------------------------

Word TKySQLMetaData::SetOption(Integer id, NativeInt value) noexcept {
  // The value must be null or the address of a zero-terminated text, even for an id that the
  // switch ignores, because the text is copied before the id is looked at. Null clears the name.
  try {
    const auto* text = reinterpret_cast<const WideChar*>(value);
    const UnicodeString given = text ? UnicodeString(text) : UnicodeString();
    switch (id) {
      case eMetaCatalogName: FCatalogName = UpperCase(given); break;
      // Upper-casing would make a quoted mixed-case schema unreachable.
      case eMetaSchemaName: FSchemaName = given; break;
      case eMetaPackageName: FPackageName = UpperCase(given); break;
      default: break;
    }
  } catch (...) {
    // Out of memory: the old value stays.
  }
  return dbxrSuccess;
}

namespace {

// The buffer must hold the terminator, but outLength leaves it out, and both count bytes. A name
// of 3 characters needs 8 bytes and reports 6. When the buffer is too small, neither it nor
// outLength is written.
Word PutName(const UnicodeString& name, void* buffer, Integer length, Integer& outLength) {
  const size_t bytes = (name.size() + 1) * sizeof(WideChar);
  if (!buffer || length < 0 || static_cast<size_t>(length) < bytes) return dbxrBufferTooSmall;
  std::memcpy(buffer, name.c_str(), bytes);
  outLength = static_cast<Integer>(name.size() * sizeof(WideChar));
  return dbxrSuccess;
}

}  // namespace

Word TKySQLMetaData::GetOption(Integer id, void* buffer, Integer length, Integer& outLength) noexcept {
  switch (id) {
    case eMetaCatalogName: return PutName(FCatalogName, buffer, length, outLength);
    case eMetaSchemaName: return PutName(FSchemaName, buffer, length, outLength);
    case eMetaPackageName: return PutName(FPackageName, buffer, length, outLength);
    case eMetaObjectQuoteChar: {
      if (!buffer || length < 4) return dbxrBufferTooSmall;
      TKySQLConnection* connection = GetSQLConnection();
      const bool quoted = connection && connection->UseQuoteChar();
      // A space stands for "no quoting", both without a connection and when quoting is switched
      // off. getDatabase reports the same state as an empty text instead.
      const WideChar chars[2] = {quoted ? connection->GetQuoteChar() : u' ', u'\0'};
      std::memcpy(buffer, chars, sizeof chars);
      outLength = 4;
      return dbxrSuccess;
    }
    default: return dbxrSuccess;
  }
}

// ---- Get operations -----------------------------------------------------------------------------

Word TKySQLMetaData::getObjectList(Integer, TMemSQLCursor*& cursor) noexcept {
  // The cursor is nulled before the refusal, here and in the five operations below, so a caller
  // that ignores the code finds no stale pointer.
  cursor = nullptr;
  return dbxrNotSupported;
}
Word TKySQLMetaData::getTables(const WideChar*, Cardinal, TMemSQLCursor*& cursor) noexcept {
  cursor = nullptr;
  return dbxrNotSupported;
}
Word TKySQLMetaData::getProcedures(const WideChar*, Cardinal, TMemSQLCursor*& cursor) noexcept {
  cursor = nullptr;
  return dbxrNotSupported;
}
Word TKySQLMetaData::getColumns(const WideChar*, const WideChar*, Cardinal, TMemSQLCursor*& cursor) noexcept {
  cursor = nullptr;
  return dbxrNotSupported;
}
Word TKySQLMetaData::getProcedureParams(const WideChar*, const WideChar*, TMemSQLCursor*& cursor) noexcept {
  cursor = nullptr;
  return dbxrNotSupported;
}
Word TKySQLMetaData::getIndices(const WideChar*, Cardinal, TMemSQLCursor*& cursor) noexcept {
  cursor = nullptr;
  return dbxrNotSupported;
}

Word TKySQLMetaData::getErrorMessage(void* buffer, size_t bufferBytes) noexcept {
  CopyWideText(ErrorMessage(), buffer, bufferBytes);
  return dbxrSuccess;
}

Word TKySQLMetaData::getErrorMessageLen(Word& length) noexcept {
  // A Word ends at 65535, so a longer message reports that figure instead of wrapping round to a
  // small one. The count is in characters, whereas getErrorMessage takes its buffer size in bytes.
  length = static_cast<Word>(std::min<size_t>(ErrorMessage().size(), 0xFFFF));
  return dbxrSuccess;
}

Word TKySQLMetaData::getDatabase(TMemSQLCursor*& cursor) {
  TKySQLConnection* connection = GetSQLConnection();
  const bool quoted = connection && connection->UseQuoteChar();
  const UnicodeString quote = quoted ? UnicodeString(1, connection->GetQuoteChar()) : UnicodeString();
  // The shared cursor is pointed at the store first, since the fields below are added through the
  // cursor. Closing and clearing the store lets a second call build the same six fields again
  // rather than add to them.
  FMemCursor->SetData(FDatabaseData.get());
  FDatabaseData->Close();
  FDatabaseData->ClearFields();
  AddField(u"QuoteChar", dtWideString, 1);
  AddField(u"ProcedureQuoteChar", dtWideString, 1);
  AddField(u"MaxCommands", dtInt32, 0);
  AddField(u"SupportsTransactions", dtBoolean, 0);
  AddField(u"SupportsNestedTransactions", dtBoolean, 0);
  AddField(u"SupportsRowSetSize", dtBoolean, 0);
  FMemCursor->Open();
  FMemCursor->InitRecord();
  // Field numbers start at 1 and follow the order of the AddField calls above, so a field inserted
  // there shifts the numbers here.
  FMemCursor->SetFieldValue(1, Variant(quote));
  FMemCursor->SetFieldValue(2, Variant(quote));
  FMemCursor->SetFieldValue(3, Variant(Integer{2147483647}));
  FMemCursor->SetFieldValue(4, Variant(true));
  FMemCursor->SetFieldValue(5, Variant(IsNestedTransactionsSupported()));
  FMemCursor->SetFieldValue(6, Variant(true));
  FMemCursor->AppendRecord();
  FMemCursor->FirstRecord();
  // The caller gets a borrowed pointer to the member cursor and must not free it. It is assigned
  // last, so an exception on the way leaves the caller's variable as it was.
  cursor = FMemCursor.get();
  return dbxrSuccess;
}
