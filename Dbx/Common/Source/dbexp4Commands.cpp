#include "dbexp4.h"

#include "KyProps.h"
#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>

// Commands, parameter rows, readers and rows of the flat API. A command handle is a
// TKySQLCommandWrapper; its cursor (kind otCursor) is the reader handle. Every function
// answers a result and lets nothing through the C boundary.

// The server cursor of a command: its record set is of the connection's record-set class.
class TKySQLCommandCursor : public TKySQLCursor {
  RTL_CLASS(TKySQLCommandCursor, TKySQLCursor)
  TKySQLCommandCursor(Cardinal AIdeVer, TKyConnection* core) : TKySQLCursor(AIdeVer), FCore(core) {}
  ~TKySQLCommandCursor() override { SetConnection(nullptr); }

protected:
  std::unique_ptr<TMemData> CreateRecordSet() override {
    const TKyRecordSetClass recordSetClass = FCore ? FCore->GetRecordSetClass() : nullptr;
    if (!recordSetClass) throw Exception(UnicodeString(u"The connection has no record-set class"));
    return recordSetClass();
  }

private:
  TKyConnection* FCore;  // not owned
};

namespace {

bool IsWordChar(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c >= 0x80;
}

// Words after which an operand follows: a ? there is a parameter, not an operator.
bool IsOperandKeyword(UnicodeStringView word) {
  static const char16_t* const kWords[] = {
      u"SELECT", u"WHERE",  u"AND",     u"OR",     u"NOT",    u"ON",      u"SET",     u"VALUES",
      u"IN",     u"LIKE",   u"ILIKE",   u"BETWEEN", u"WHEN",  u"THEN",    u"ELSE",    u"CASE",
      u"LIMIT",  u"OFFSET", u"HAVING",  u"RETURN", u"DISTINCT", u"ALL",   u"ANY",     u"SOME",
      u"FROM",   u"FOR",    u"TO",      u"USING",  u"ESCAPE", u"SIMILAR", u"EXISTS",  u"AT",
      u"ZONE",   u"IS",     u"ELSIF",   u"SYMMETRIC", u"FETCH", u"BY",    u"DO",      u"ARRAY"};
  for (const char16_t* w : kWords)
    if (SameText(word, UnicodeStringView(w))) return true;
  return false;
}

template <class Work>
Integer CommandGuarded(TKySQLCommandWrapper* command, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return AnswerCurrentException([command](const std::exception& e) { return command->GetError(e); });
  }
}

template <class Work>
Integer CursorGuarded(TKySQLCursor* cursor, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return AnswerCurrentException([cursor](const std::exception& e) { return cursor->GetError(e); });
  }
}

TKySQLObject* ObjectOf(TDBXFlatHandle handle) noexcept { return static_cast<TKySQLObject*>(handle); }

TKySQLCommandWrapper* CommandOf(TDBXFlatHandle handle) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  return object && object->ObjectType() == otCommand ? static_cast<TKySQLCommandWrapper*>(object) : nullptr;
}

TKySQLCursor* ReaderOf(TDBXFlatHandle handle) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  return object && object->ObjectType() == otCursor ? static_cast<TKySQLCursor*>(object) : nullptr;
}

Word Column(Integer ordinal) noexcept { return static_cast<Word>(ordinal + 1); }

void PutNull(Integer* isNull, Integer blank) noexcept {
  if (isNull) *isNull = blank != 0 ? 1 : 0;
}

// A row getter: on a reader the cursor's getter for column ordinal + 1; output parameters
// are not read back, so a command answers not supported.
template <class Getter>
Integer RowGet(TDBXFlatHandle row, Integer ordinal, void* value, Integer* isNull, Getter getter) noexcept {
  if (TKySQLCursor* cursor = ReaderOf(row)) {
    if (!value) return dbxrFailure;
    Integer blank = 0;
    const Word result = (cursor->*getter)(Column(ordinal), value, blank);
    if (result == dbxrSuccess) PutNull(isNull, blank);
    return GetErrorCode(result);
  }
  if (CommandOf(row)) return dbxrNotSupported;
  return dbxrWrongHandleKind;
}

// Binds one value for the 0-based ordinal by its declared parameter: 8 when none was declared.
Integer SetCommandParameter(TDBXFlatHandle row, Integer ordinal, const Variant& value, bool isNull) noexcept {
  TKySQLCommandWrapper* command = CommandOf(row);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= command->Parameters.size() ||
        !command->Parameters[static_cast<size_t>(ordinal)])
      return dbxrNoParameter;
    const TKySQLParameter& p = *command->Parameters[static_cast<size_t>(ordinal)];
    TKySQLCursor* cursor = command->Cursor();
    const Word dataType =
        cursor->ToDataType(static_cast<Word>(p.DBXType), static_cast<Word>(p.DBXSubType));
    command->BindValue(ordinal, dataType, value, isNull);
    return dbxrSuccess;
  });
}

}  // namespace

// ==== Question-mark markers =====================================================================

UnicodeString FixParams(const UnicodeString& sql, Integer& count) {
  count = 0;
  UnicodeString out;
  out.reserve(sql.size() + 16);
  const size_t n = sql.size();
  size_t i = 0;
  bool afterValue = false;  // the last token ends a value: a ? now is an operator
  auto copyTo = [&](size_t end) {
    out.append(sql, i, end - i);
    i = end;
  };
  while (i < n) {
    const char16_t c = sql[i];
    const char16_t next = i + 1 < n ? sql[i + 1] : u'\0';
    if (c == u'-' && next == u'-') {
      size_t end = sql.find(u'\n', i);
      copyTo(end == UnicodeString::npos ? n : end);
      continue;
    }
    if (c == u'/' && next == u'*') {
      size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (sql[j] == u'/' && j + 1 < n && sql[j + 1] == u'*') {
          ++depth;
          j += 2;
        } else if (sql[j] == u'*' && j + 1 < n && sql[j + 1] == u'/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copyTo(j);
      continue;
    }
    if (c == u'\'' || c == u'"') {
      const bool escapes = c == u'\'' && i > 0 && (sql[i - 1] == u'E' || sql[i - 1] == u'e') &&
                           !(i > 1 && IsWordChar(sql[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (escapes && sql[j] == u'\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copyTo(std::min(j, n));
      afterValue = true;
      continue;
    }
    if (c == u'$' && !(i > 0 && IsWordChar(sql[i - 1]))) {
      size_t j = i + 1;
      if (j < n && !(sql[j] >= u'0' && sql[j] <= u'9')) {
        while (j < n && IsWordChar(sql[j]) && sql[j] != u'$') ++j;
        if (j < n && sql[j] == u'$') {
          const UnicodeString tag = sql.substr(i, j - i + 1);
          const size_t end = sql.find(tag, j + 1);
          copyTo(end == UnicodeString::npos ? n : end + tag.size());
          afterValue = true;
          continue;
        }
      }
    }
    if (IsWordChar(c)) {
      size_t j = i;
      while (j < n && IsWordChar(sql[j])) ++j;
      afterValue = !IsOperandKeyword(UnicodeStringView(sql).substr(i, j - i));
      copyTo(j);
      continue;
    }
    if (c == u'?') {
      const bool isOperator = afterValue || next == u'|' || next == u'&' || next == u'#' || next == u'?' ||
                              (next == u'-' && i + 2 < n && sql[i + 2] == u'|');
      ++i;
      if (isOperator) {
        out += c;
        afterValue = false;
        continue;
      }
      ++count;
      out += u":";
      out += IntToStr(count);
      afterValue = true;
      continue;
    }
    if (c == u')' || c == u']')
      afterValue = true;
    else if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n')
      afterValue = false;
    out += c;
    ++i;
  }
  return out;
}

// ==== Command wrapper ===========================================================================

TKySQLCommandWrapper::TKySQLCommandWrapper(TKySQLConnection* AConnection)
    : TKySQLObject(otCommand, AConnection->IdeVer()), FConnection(AConnection) {
  FCursor = std::make_unique<TKySQLCommandCursor>(AConnection->IdeVer(), AConnection->GetCoreConnection());
  FCursor->SetConnection(AConnection);
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  if (!recordSet) throw Exception(UnicodeString(u"The connection gave the command no record set"));
  // Parameters come from the framework, never from names in the text.
  FDefaultRowSetSize = recordSet->GetFetchRows() > 0 ? recordSet->GetFetchRows() : 25;
  recordSet->SetProp(prLongStrings, Variant(FConnection->LongStrings()));
  FCursor->SetEnableLargeint(FConnection->EnableLargeint());
}

TKySQLCommandWrapper::~TKySQLCommandWrapper() {
  Parameters.clear();
  FCursor.reset();
}

TKySQLCursor* TKySQLCommandWrapper::Cursor() const noexcept { return FCursor.get(); }

Word TKySQLCommandWrapper::GetError(const std::exception& e) {
  FErrorMsg = MessageOf(e);
  return dbxrFailure;
}

void TKySQLCommandWrapper::Prepare(const UnicodeString& sql) {
  FPrepared = false;
  FCursor->Close();
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  if (recordSet->GetPrepared()) recordSet->UnPrepare();
  // A statement run without rows stays prepared on the server; a new text must not run it.
  if (TKyCommand* command = recordSet->GetCommand(); command->GetPrepared()) command->Unprepare();
  Integer count = 0;
  recordSet->SetSQL(FixParams(Trim(sql), count));
  FValues.clear();
  FPrepared = true;
}

void TKySQLCommandWrapper::BindValue(Integer ordinal, Word dataType, const Variant& value, bool isNull) {
  if (FValues.size() <= static_cast<size_t>(ordinal)) FValues.resize(static_cast<size_t>(ordinal) + 1);
  TBoundValue& bound = FValues[static_cast<size_t>(ordinal)];
  bound.Bound = true;
  bound.IsNull = isNull;
  bound.DataType = dataType;
  bound.Value = isNull ? Variant() : value;
}

void TKySQLCommandWrapper::SetRowSetSize(Integer value) {
  if (value > TKyRecordSet::MaxFetchRows) TKyRecordSet::CheckFetchRows(value);
  // 0 and -1 are the framework's "default".
  FRowSetSize = value > 0 ? value : 0;
}

TKySQLCursor* TKySQLCommandWrapper::Execute() {
  if (!FPrepared) throw Exception(UnicodeString(u"The command has no SQL text"));
  // The framework may have freed the connection first: its cursors were released then.
  if (FCursor->GetConnection() != FConnection || !FConnection)
    throw Exception(UnicodeString(u"The command's connection is closed"));
  FRowsAffected = 0;
  const Word closed = FCursor->Close();
  if (closed != dbxrSuccess) throw Exception(FCursor->ErrorMessage());
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  TKyCommand* command = recordSet->GetCommand();
  TParamDescs& params = command->GetParams();
  for (Integer i = 0; i < params.Count(); ++i) {
    TParamDesc* p = params.GetItems(i);
    const size_t index = static_cast<size_t>(StrToIntDef(p->GetName(), 0)) - 1;
    if (index >= FValues.size() || !FValues[index].Bound)
      throw Exception(u"No value given for parameter " + IntToStr(static_cast<Int64>(i) + 1));
    const TBoundValue& bound = FValues[index];
    p->SetDataType(bound.DataType);
    p->SetParamType(pdInput);
    if (bound.IsNull)
      p->SetNull(true);
    else
      p->SetValue(bound.Value);
  }
  const bool fetchAll = FConnection->FetchAll();
  // Uni-directional first: it turns fetch-all off.
  recordSet->SetProp(prUniDirectional, Variant(!fetchAll));
  recordSet->SetProp(prFetchAll, Variant(fetchAll));
  recordSet->SetProp(prFetchRows, Variant(FRowSetSize > 0 ? FRowSetSize : FDefaultRowSetSize));
  const TParsedSQLType kind = command->GetParsedSQLType();
  bool rows = kind == qtSelect || kind == qtSelectProc || kind == qtInsertReturning || kind == qtUpdateReturning ||
              kind == qtDeleteReturning || kind == qtInsertOnConflictReturning;
  if (!rows && (kind == qtUnknown || kind == qtUnparsed)) {
    // The text does not tell (EXECUTE, SHOW, VALUES, ...): the server's description does.
    if (!recordSet->GetPrepared()) recordSet->Prepare();
    rows = recordSet->RowsReturn();
  }
  if (rows) {
    FCursor->Open();
    FCursor->FirstRecord();
    return FCursor.get();
  }
  command->Execute();
  Variant affected;
  if (command->GetProp(prRowsAffected, affected) && !affected.IsNull() && !affected.IsEmpty())
    FRowsAffected = affected.AsInt64();
  return nullptr;
}

// ==== Exports ===================================================================================

extern "C" {

Integer DBXCommand_CreateParameterRow(TDBXFlatHandle command, TDBXFlatHandle* row) noexcept {
  if (!row) return dbxrFailure;
  *row = command;
  return dbxrSuccess;
}

Integer DBXCommand_Prepare(TDBXFlatHandle handle, const WideChar* sql, Integer) noexcept {
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    command->Prepare(sql ? UnicodeString(sql) : UnicodeString());
    return dbxrSuccess;
  });
}

Integer DBXCommand_Execute(TDBXFlatHandle handle, TDBXFlatHandle* reader) noexcept {
  if (reader) *reader = nullptr;
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    TKySQLCursor* cursor = command->Execute();
    if (reader) *reader = cursor;
    return dbxrSuccess;
  });
}

Integer DBXCommand_ExecuteImmediate(TDBXFlatHandle handle, const WideChar* sql, TDBXFlatHandle* reader) noexcept {
  if (reader) *reader = nullptr;
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    command->Prepare(sql ? UnicodeString(sql) : UnicodeString());
    TKySQLCursor* cursor = command->Execute();
    if (reader) *reader = cursor;
    return dbxrSuccess;
  });
}

Integer DBXCommand_GetNextReader(TDBXFlatHandle handle, TDBXFlatHandle* reader) noexcept {
  if (!CommandOf(handle)) return dbxrWrongHandleKind;
  if (reader) *reader = nullptr;
  return dbxrNoMoreResults;
}

Integer DBXCommand_GetRowsAffected(TDBXFlatHandle handle, Int64* rows) noexcept {
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  if (rows) *rows = command->RowsAffected();
  return dbxrSuccess;
}

Integer DBXCommand_SetMaxBlobSize(TDBXFlatHandle, Int64) noexcept { return dbxrSuccess; }

Integer DBXCommand_SetRowSetSize(TDBXFlatHandle handle, Integer size) noexcept {
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    command->SetRowSetSize(size);
    return dbxrSuccess;
  });
}

Integer DBXCommand_GetParameterCount(TDBXFlatHandle, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_GetParameterType(TDBXFlatHandle, Integer, Integer*, Integer*, Int64*, Int64*, Integer*,
                                    Integer*) noexcept {
  return dbxrNotSupported;
}

Integer DBXParameterRow_SetParameterType(TDBXFlatHandle row, Integer ordinal, const WideChar* name,
                                         Integer childPosition, Integer direction, Integer type, Integer subType,
                                         Int64 size, Int64 precision, Integer scale) noexcept {
  TKySQLCommandWrapper* command = CommandOf(row);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    if (ordinal < 0 || ordinal > 0xFFFE) return dbxrNoParameter;
    if (command->Parameters.size() <= static_cast<size_t>(ordinal))
      command->Parameters.resize(static_cast<size_t>(ordinal) + 1);
    auto& entry = command->Parameters[static_cast<size_t>(ordinal)];
    if (!entry) entry = std::make_unique<TKySQLParameter>();
    *entry = TKySQLParameter{name, childPosition, direction, type, subType, size, precision, scale};
    return dbxrSuccess;
  });
}

Integer DBXReader_GetColumnCount(TDBXFlatHandle reader, Integer* count) noexcept {
  TKySQLCursor* cursor = ReaderOf(reader);
  if (!cursor) return dbxrWrongHandleKind;
  Word c = 0;
  const Word result = cursor->getColumnCount(c);
  if (count) *count = c;
  return GetErrorCode(result);
}

Integer DBXReader_GetColumnMetadata(TDBXFlatHandle reader, Integer ordinal, WideChar* name, Integer* type,
                                    Integer* subType, Integer* length, Integer* precision, Integer* scale,
                                    Integer* flags) noexcept {
  TKySQLCursor* cursor = ReaderOf(reader);
  if (!cursor) return dbxrWrongHandleKind;
  const Word column = Column(ordinal);
  Word count = 0;
  cursor->getColumnCount(count);
  if (ordinal < 0 || column > count) {
    cursor->GetError(Exception(u"List index out of bounds (" + IntToStr(ordinal) + u")"));
    return dbxrFailure;
  }
  // The framework's name buffer holds 258 characters with the terminator.
  if (name) cursor->getColumnName(column, name, 258 * sizeof(WideChar));
  Word t = 0, st = 0;
  Cardinal len = 0;
  SmallInt prec = 0, sc = 0;
  cursor->getColumnType(column, t, st);
  cursor->getColumnLength(column, len);
  cursor->getColumnPrecision(column, prec);
  cursor->getColumnScale(column, sc);
  Integer outType = t, outLength = static_cast<Integer>(len), outPrecision = prec, outScale = sc;
  if (cursor->IdeVer() == 110 && outType == fldFMTBCD) outType = fldBCD;
  if (outType == fldBCD || outType == fldFMTBCD) outLength = 34;
  if (outType == fldBCD && (outPrecision == 38 || outPrecision == 39) && (outScale == 38 || outScale == 39)) {
    outPrecision = 32;
    outScale = 8;
  }
  Integer f = 0, v = 0;
  if (cursor->isNullable(column, v) == dbxrSuccess && v) f |= 1;
  if (cursor->isSearchable(column, v) == dbxrSuccess && v) f |= 4;
  if (cursor->isReadOnly(column, v) == dbxrSuccess && v) f |= 2;
  if (cursor->isAutoIncrement(column, v) == dbxrSuccess && v) f |= 8;
  if (type) *type = outType;
  if (subType) *subType = st;
  if (length) *length = outLength;
  if (precision) *precision = outPrecision;
  if (scale) *scale = outScale;
  if (flags) *flags = f;
  return dbxrSuccess;
}

Integer DBXReader_Next(TDBXFlatHandle reader) noexcept {
  TKySQLCursor* cursor = ReaderOf(reader);
  if (!cursor) return dbxrWrongHandleKind;
  return GetErrorCode(cursor->next());
}

Integer DBXRow_GetString(TDBXFlatHandle row, Integer ordinal, char* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getString);
}
Integer DBXRow_GetWideString(TDBXFlatHandle row, Integer ordinal, WideChar* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getWideString);
}
Integer DBXRow_GetBoolean(TDBXFlatHandle row, Integer ordinal, void* value, Integer* isNull) noexcept {
  TKySQLCursor* cursor = ReaderOf(row);
  if (!cursor) return CommandOf(row) ? dbxrNotSupported : dbxrWrongHandleKind;
  if (!value) return dbxrFailure;
  return CursorGuarded(cursor, [&]() -> Integer {
    Integer blank = 0;
    cursor->GetField(Column(ordinal), value, blank);
    PutNull(isNull, blank);
    return dbxrSuccess;
  });
}
Integer DBXRow_GetUInt8(TDBXFlatHandle row, Integer ordinal, Byte* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getByte);
}
Integer DBXRow_GetInt8(TDBXFlatHandle row, Integer ordinal, ShortInt* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getByte);
}
Integer DBXRow_GetInt16(TDBXFlatHandle row, Integer ordinal, SmallInt* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getShort);
}
Integer DBXRow_GetInt32(TDBXFlatHandle row, Integer ordinal, Integer* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getLong);
}
Integer DBXRow_GetInt64(TDBXFlatHandle row, Integer ordinal, Int64* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getInt64);
}
Integer DBXRow_GetSingle(TDBXFlatHandle row, Integer ordinal, void* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getDouble);
}
Integer DBXRow_GetDouble(TDBXFlatHandle row, Integer ordinal, double* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getDouble);
}
Integer DBXRow_GetBcd(TDBXFlatHandle row, Integer ordinal, TBcd* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getBcd);
}
Integer DBXRow_GetTimeStamp(TDBXFlatHandle row, Integer ordinal, TSQLTimeStamp* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getTimeStamp);
}
Integer DBXRow_GetTime(TDBXFlatHandle row, Integer ordinal, Integer* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getTime);
}
Integer DBXRow_GetDate(TDBXFlatHandle row, Integer ordinal, Integer* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getDate);
}
Integer DBXRow_GetTimeStampOffset(TDBXFlatHandle, Integer, TSQLTimeStampOffset*, Integer*) noexcept {
  return dbxrWrongHandleKind;
}

Integer DBXRow_GetBytes(TDBXFlatHandle row, Integer ordinal, Int64 offset, Byte* value, Int64 lastIndex,
                        Int64 valueOffset, Int64 length, Int64* read, Integer* isNull) noexcept {
  if (read) *read = 0;
  TKySQLCursor* cursor = ReaderOf(row);
  if (!cursor) return CommandOf(row) ? dbxrNotSupported : dbxrWrongHandleKind;
  return CursorGuarded(cursor, [&]() -> Integer {
    const Word column = Column(ordinal);
    Word type = 0, subType = 0;
    Word result = cursor->getColumnType(column, type, subType);
    if (result != dbxrSuccess) return GetErrorCode(result);
    // Never past the caller's array, whatever length asks for.
    const Int64 room = lastIndex + 1 - valueOffset;
    if (!value || valueOffset < 0 || offset < 0 || length < 0)
      throw EArgumentException(UnicodeString(u"Invalid byte array arguments"));
    const Int64 want = std::min(length, std::max<Int64>(room, 0));
    Integer blank = 0;
    Int64 got = 0;
    if (type == fldBLOB) {
      Cardinal size = 0;
      result = cursor->getBlobSize(column, size, blank);
      if (result != dbxrSuccess) return GetErrorCode(result);
      if (!blank && offset < static_cast<Int64>(size)) {
        got = std::min<Int64>(want, static_cast<Int64>(size) - offset);
        if (got > 0) {
          result = cursor->getBlob(column, value + valueOffset, blank, static_cast<Cardinal>(offset),
                                   static_cast<Cardinal>(got));
          if (result != dbxrSuccess) return GetErrorCode(result);
        }
      }
    } else if (type == fldBYTES || type == fldVARBYTES) {
      Cardinal columnLength = 0;
      cursor->getColumnLength(column, columnLength);
      std::vector<Byte> scratch(static_cast<size_t>(columnLength) + 2, 0);
      result = cursor->getBytes(column, scratch.data(), blank);
      if (result != dbxrSuccess) return GetErrorCode(result);
      if (!blank) {
        const Byte* data = scratch.data();
        Int64 size = columnLength;
        if (type == fldVARBYTES) {
          Word word = 0;
          std::memcpy(&word, scratch.data(), sizeof word);
          data += sizeof word;
          size = std::min<Int64>(word, columnLength);
        }
        if (offset < size) {
          got = std::min(want, size - offset);
          if (got > 0) std::memcpy(value + valueOffset, data + offset, static_cast<size_t>(got));
        }
      }
    } else {
      return dbxrNotSupported;
    }
    if (read) *read = got;
    PutNull(isNull, blank);
    return dbxrSuccess;
  });
}

Integer DBXRow_GetFixedBytes(TDBXFlatHandle row, Integer ordinal, Byte* value, Integer, Integer,
                             Integer* isNull) noexcept {
  TKySQLCursor* cursor = ReaderOf(row);
  if (!cursor) return CommandOf(row) ? dbxrNotSupported : dbxrWrongHandleKind;
  if (!value) return dbxrFailure;
  return CursorGuarded(cursor, [&]() -> Integer {
    const Word column = Column(ordinal);
    Word type = 0, subType = 0;
    cursor->getColumnType(column, type, subType);
    Integer blank = 0;
    if (type == fldDATETIME) {
      const Word result = cursor->getTimeStamp(column, value, blank);
      if (result != dbxrSuccess) return GetErrorCode(result);
    } else {
      cursor->GetField(column, value, blank);
    }
    PutNull(isNull, blank);
    return dbxrSuccess;
  });
}

Integer DBXRow_GetByteLength(TDBXFlatHandle row, Integer ordinal, Int64* length, Integer* isNull) noexcept {
  TKySQLCursor* cursor = ReaderOf(row);
  if (!cursor) return dbxrNotSupported;
  const Word column = Column(ordinal);
  Word type = 0, subType = 0;
  Word result = cursor->getColumnType(column, type, subType);
  if (result != dbxrSuccess) return GetErrorCode(result);
  if (type == fldBLOB) {
    Cardinal size = 0;
    Integer blank = 0;
    result = cursor->getBlobSize(column, size, blank);
    if (length) *length = size;
    PutNull(isNull, blank);
    return GetErrorCode(result);
  }
  if (type == fldBYTES || type == fldVARBYTES) {
    Cardinal size = 0;
    result = cursor->getColumnLength(column, size);
    if (length) *length = size;
    if (isNull) *isNull = 0;
    return GetErrorCode(result);
  }
  return dbxrNotSupported;
}

Integer DBXRow_GetObjectTypeName(TDBXFlatHandle row, Integer ordinal, WideChar* value, Integer maxLength) noexcept {
  TKySQLCursor* cursor = ReaderOf(row);
  if (!cursor) return dbxrWrongHandleKind;
  if (!value || maxLength <= 0) return dbxrBufferTooSmall;
  const Integer bytes = std::min<Integer>(maxLength, 0x7FFF) * static_cast<Integer>(sizeof(WideChar));
  std::vector<Byte> buffer(static_cast<size_t>(bytes) + sizeof(Word), 0);
  const Word column = Column(ordinal);
  std::memcpy(buffer.data(), &column, sizeof column);
  Integer out = 0;
  const Word result = cursor->GetOption(eCurObjectTypeName, buffer.data(), bytes, out);
  if (result == dbxrSuccess) std::memcpy(value, buffer.data(), static_cast<size_t>(std::min(out, bytes)));
  return GetErrorCode(result);
}

Integer DBXWritableRow_SetNull(TDBXFlatHandle row, Integer ordinal) noexcept {
  return SetCommandParameter(row, ordinal, Variant(), true);
}
Integer DBXWritableRow_SetString(TDBXFlatHandle row, Integer ordinal, const char* value, Integer length) noexcept {
  try {
    if (!value) return SetCommandParameter(row, ordinal, Variant(), true);
    const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
    return SetCommandParameter(row, ordinal, Variant(FromUtf8(std::string_view(value, bytes))), false);
  } catch (...) {
    return dbxrFailure;
  }
}
Integer DBXWritableRow_SetWideString(TDBXFlatHandle row, Integer ordinal, const WideChar* value,
                                     Integer length) noexcept {
  try {
    if (!value) return SetCommandParameter(row, ordinal, Variant(), true);
    const size_t chars = length > 0 ? static_cast<size_t>(length) : 0;
    return SetCommandParameter(row, ordinal, Variant(UnicodeString(value, chars)), false);
  } catch (...) {
    return dbxrFailure;
  }
}
Integer DBXWritableRow_SetBoolean(TDBXFlatHandle row, Integer ordinal, Integer value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(value != 0), false);
}
Integer DBXWritableRow_SetUInt8(TDBXFlatHandle row, Integer ordinal, Byte value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(static_cast<unsigned char>(value)), false);
}
Integer DBXWritableRow_SetInt8(TDBXFlatHandle row, Integer ordinal, ShortInt value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(static_cast<signed char>(value)), false);
}
Integer DBXWritableRow_SetInt16(TDBXFlatHandle row, Integer ordinal, SmallInt value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(static_cast<short>(value)), false);
}
Integer DBXWritableRow_SetInt32(TDBXFlatHandle row, Integer ordinal, Integer value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(static_cast<int>(value)), false);
}
Integer DBXWritableRow_SetInt64(TDBXFlatHandle row, Integer ordinal, Int64 value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(static_cast<long long>(value)), false);
}
Integer DBXWritableRow_SetTime(TDBXFlatHandle row, Integer ordinal, Integer value) noexcept {
  // Milliseconds since midnight.
  TSQLTimeStamp ts{};
  const Integer ms = value < 0 ? 0 : value;
  ts.Year = 1899;
  ts.Month = 12;
  ts.Day = 30;
  ts.Hour = static_cast<Word>(ms / 3600000);
  ts.Minute = static_cast<Word>(ms / 60000 % 60);
  ts.Second = static_cast<Word>(ms / 1000 % 60);
  ts.Fractions = static_cast<Cardinal>(ms % 1000);
  return SetCommandParameter(row, ordinal, Variant(ts), false);
}
Integer DBXWritableRow_SetDate(TDBXFlatHandle row, Integer ordinal, Integer value) noexcept {
  try {
    // Days since 0001-01-01 (day 1).
    TSQLTimeStamp ts = DateTimeToSQLTimeStamp(static_cast<TDateTime>(value - DateDelta));
    return SetCommandParameter(row, ordinal, Variant(ts), false);
  } catch (...) {
    return dbxrFailure;
  }
}
Integer DBXWritableRow_SetDouble(TDBXFlatHandle row, Integer ordinal, double value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(value), false);
}
Integer DBXWritableRow_SetSingle(TDBXFlatHandle row, Integer ordinal, float value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(value), false);
}
Integer DBXWritableRow_SetBcd(TDBXFlatHandle row, Integer ordinal, TBcd value) noexcept {
  return SetCommandParameter(row, ordinal, Variant(value), false);
}
Integer DBXWritableRow_SetTimeStamp(TDBXFlatHandle row, Integer ordinal, const TSQLTimeStamp* value) noexcept {
  if (!value) return SetCommandParameter(row, ordinal, Variant(), true);
  return SetCommandParameter(row, ordinal, Variant(*value), false);
}
Integer DBXWritableRow_SetTimeStampOffset(TDBXFlatHandle row, Integer ordinal,
                                          const TSQLTimeStampOffset* value) noexcept {
  if (!value) return SetCommandParameter(row, ordinal, Variant(), true);
  return SetCommandParameter(row, ordinal, Variant(*value), false);
}
Integer DBXWritableRow_SetBytes(TDBXFlatHandle row, Integer ordinal, Int64 blobOffset, const Byte* value,
                                Integer arrayLength, Int64 valueOffset, Int64) noexcept {
  if (blobOffset > 0) return dbxrNotSupported;
  try {
    if (!value) return SetCommandParameter(row, ordinal, Variant(), true);
    if (valueOffset < 0 || valueOffset > arrayLength) return dbxrNoParameter;
    TBytes bytes(value + valueOffset, value + arrayLength);
    return SetCommandParameter(row, ordinal, Variant(bytes), false);
  } catch (...) {
    return dbxrFailure;
  }
}
}
