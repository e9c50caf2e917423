/*
 * Carries SQL texts, stored-routine calls and their parameters from a C caller to a server cursor,
 * and brings rows and output values back. Prepare rewrites the markers and stores the text, values
 * are then bound by ordinal to declared parameters, and Execute merges both into the core
 * command's parameter list before it runs the statement. A command has a single cursor, which is
 * also the reader it hands out, so a new prepare or execution closes the earlier reader. A row
 * handle may be that cursor or the command itself: the getters read columns from the first and
 * output parameters from the second.
 */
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
  // Detached here, while virtual calls still reach this class's overrides; once the base
  // destructor runs they no longer would.
  ~TKySQLCommandCursor() override { SetConnection(nullptr); }

  // The connection's prUseUnicode, taken at each prepare: GUID columns are then UTF-16 texts.
  void ReadUseUnicode() {
    // Wide GUIDs need a core connection, a property it answers and a value that is neither null
    // nor empty. If one of these fails the flag becomes false, so a later prepare also clears what
    // an earlier one set.
    Variant v;
    FUseUnicode = FCore && FCore->GetProp(prUseUnicode, v) && !v.IsNull() && !v.IsEmpty() && v.AsBoolean();
  }

  // GUID columns: a text of subtype GUID, wide on a Unicode connection.
  void FromDataType(Word dataType, Integer length, Integer scale, Word& type, Word& subType) override {
    // Only GUID columns leave the base mapping. Length and scale play no part for them, because
    // the size is reported by GetColLength.
    if (dataType != dtGuid) return TKySQLCursor::FromDataType(dataType, length, scale, type, subType);
    type = FUseUnicode ? fldWIDESTRING : fldZSTRING;
    subType = fldstGUID;
  }
  using TKySQLCursor::FromDataType;
  // A GUID reports one more than its field length, since GetField writes up to that many
  // characters and a terminator: a field length of 38 gives 39.
  Integer GetColLength(TFieldDesc* field) override {
    return field->FDataType == dtGuid ? field->FLength + 1 : TKySQLCursor::GetColLength(field);
  }
  // The store keeps a GUID as 8-bit text: widened into the caller's buffer on a Unicode
  // connection.
  void GetField(Word column, void* buffer, Integer& blank) override {
    TFieldDesc* field = ColumnField(column);
    if (field->FDataType != dtGuid || !FUseUnicode) return TKySQLCursor::GetField(column, buffer, blank);
    // The base getter delivers 8-bit text, which cannot go straight into a buffer meant for 16-bit
    // characters. The scratch buffer is zero-filled with a spare byte: with FSize and FLength both
    // 38 it has 40 bytes.
    std::vector<char> narrow(static_cast<size_t>(std::max(field->FSize, field->FLength + 1)) + 1, '\0');
    TKySQLCursor::GetField(column, narrow.data(), blank);
    // For a null the caller's buffer stays untouched and blank alone carries the answer.
    if (blank != 0) return;
    const size_t n = strnlen(narrow.data(), static_cast<size_t>(field->FLength));
    auto* out = static_cast<Byte*>(buffer);
    for (size_t i = 0; i < n; ++i) {
      // Widened through unsigned char, so a byte above 127 keeps its value: 0xE9 becomes 0x00E9
      // and not 0xFFE9. The memcpy below avoids relying on the caller's buffer being aligned for
      // 16-bit characters.
      const WideChar c = static_cast<unsigned char>(narrow[i]);
      std::memcpy(out + i * sizeof(WideChar), &c, sizeof c);
    }
    const WideChar zero = u'\0';
    // The terminator comes after the n characters, so the caller's buffer needs (n + 1) * 2 bytes,
    // for example 78 for a text of 38.
    std::memcpy(out + n * sizeof(WideChar), &zero, sizeof zero);
  }

protected:
  std::unique_ptr<TMemData> CreateRecordSet() override {
    // The record-set class is a function that makes a new record set, and ownership passes to the
    // caller. Without a core connection or a class this throws, so no null record set is returned
    // from here.
    const TKyRecordSetClass recordSetClass = FCore ? FCore->GetRecordSetClass() : nullptr;
    if (!recordSetClass) throw Exception(UnicodeString(u"The connection has no record-set class"));
    return recordSetClass();
  }

private:
  TKyConnection* FCore;  // not owned
  bool FUseUnicode = false;
};

namespace {

// Everything from 0x80 up counts as part of a word, which keeps letters outside ASCII and
// surrogate pairs inside one token for FixParams.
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
  // Case is ignored. A word that is not in the list counts as a value, so it decides how FixParams
  // reads the next question mark: after WHERE it is a marker, after a column name such as tags it
  // is an operator.
  for (const char16_t* w : kWords)
    if (SameText(word, UnicodeStringView(w))) return true;
  return false;
}

// Runs the work of an export on a command. What it throws is answered through a handler that
// stores the message on the command by GetError. The catch-all matters because these functions are
// noexcept, and an escaping exception would end the process.
template <class Work>
Integer CommandGuarded(TKySQLCommandWrapper* command, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return AnswerCurrentException([command](const std::exception& e) { return command->GetError(e); });
  }
}

// The counterpart for work on a reader: the message is kept on the cursor, so the caller has to
// ask the reader handle for it and not the command.
template <class Work>
Integer CursorGuarded(TKySQLCursor* cursor, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return AnswerCurrentException([cursor](const std::exception& e) { return cursor->GetError(e); });
  }
}

// A void pointer carries no type, so the handle is taken to hold the address of a TKySQLObject. A
// null handle stays null, and CommandOf and ReaderOf test for that before they look at the object.
TKySQLObject* ObjectOf(TDBXFlatHandle handle) noexcept { return static_cast<TKySQLObject*>(handle); }

TKySQLCommandWrapper* CommandOf(TDBXFlatHandle handle) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  // The object's own kind tag decides before the downcast. A null handle or another kind gives
  // nullptr, which lets an export try a second kind before it answers dbxrWrongHandleKind.
  return object && object->ObjectType() == otCommand ? static_cast<TKySQLCommandWrapper*>(object) : nullptr;
}

TKySQLCursor* ReaderOf(TDBXFlatHandle handle) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  return object && object->ObjectType() == otCursor ? static_cast<TKySQLCursor*>(object) : nullptr;
}

// The framework counts columns from 0 and the cursor from 1, so ordinal 0 is column 1. The result
// keeps 16 bits: ordinal -1 would become column 0, which is why DBXReader_GetColumnMetadata tests
// the ordinal itself as well.
Word Column(Integer ordinal) noexcept { return static_cast<Word>(ordinal + 1); }

void PutNull(Integer* isNull, Integer blank) noexcept {
  // A nonzero blank is reported as exactly 1, and a caller that does not care about null may pass
  // no pointer.
  if (isNull) *isNull = blank != 0 ? 1 : 0;
}

// An output parameter of a command in the core form code (0: its own).
Integer CommandGet(TKySQLCommandWrapper* command, Integer ordinal, Word code, void* value, Integer* isNull) noexcept {
  return CommandGuarded(command, [&]() -> Integer {
    // blank starts as null and isNull is written on success only, so after an error the caller's
    // flag keeps its old content. A null parameter is a success with isNull set to 1 and value
    // untouched.
    Integer blank = 1;
    const Word result = command->GetCommandParameter(ordinal, code, value, blank);
    if (result == dbxrSuccess) PutNull(isNull, blank);
    return GetErrorCode(result);
  });
}

// A row getter: on a reader the cursor's getter for column ordinal + 1, on a command the
// output parameter at the ordinal in the core form code.
template <class Getter>
Integer RowGet(TDBXFlatHandle row, Integer ordinal, void* value, Integer* isNull, Getter getter, Word code) noexcept {
  if (TKySQLCursor* cursor = ReaderOf(row)) {
    // A reader needs a buffer even when the column turns out to be null. The command branch has no
    // such test, because ReadParameter asks for the buffer only once it has a value to write.
    if (!value) return dbxrFailure;
    Integer blank = 0;
    const Word result = (cursor->*getter)(Column(ordinal), value, blank);
    if (result == dbxrSuccess) PutNull(isNull, blank);
    return GetErrorCode(result);
  }
  if (TKySQLCommandWrapper* command = CommandOf(row)) return CommandGet(command, ordinal, code, value, isNull);
  return dbxrWrongHandleKind;
}

// Binds one value for the 0-based ordinal by its declared parameter: 8 when none was declared.
Integer SetCommandParameter(TDBXFlatHandle row, Integer ordinal, const Variant& value, bool isNull) noexcept {
  TKySQLCommandWrapper* command = CommandOf(row);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    // The last test is needed because declaring a high ordinal first leaves empty entries below
    // it: with only ordinal 2 declared, the list has size 3 but entries 0 and 1 are null pointers.
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= command->Parameters.size() ||
        !command->Parameters[static_cast<size_t>(ordinal)])
      return dbxrNoParameter;
    const TKySQLParameter& p = *command->Parameters[static_cast<size_t>(ordinal)];
    TKySQLCursor* cursor = command->Cursor();
    // An empty GUID is the framework's null.
    if (p.DBXSubType == fldstGUID && !isNull && value.AsString().empty()) isNull = true;
    // The core type comes from the declaration and not from the setter that was called.
    // SetCommandOutputParameters and ProcParams use the same mapping, so bound and unbound
    // parameters of one declaration agree in type.
    const Word dataType =
        cursor->ToDataType(static_cast<Word>(p.DBXType), static_cast<Word>(p.DBXSubType));
    command->BindValue(ordinal, dataType, value, isNull);
    return dbxrSuccess;
  });
}

template <class T>
void PutAs(void* buffer, T value) noexcept {
  // The bytes are copied, so the buffer needs no alignment for T. The number of bytes follows from
  // T alone, which makes the casts at the call sites part of the buffer contract.
  std::memcpy(buffer, &value, sizeof value);
}

// Copies at most size bytes of data; nothing for a size of 0 or less.
void PutBytes(void* buffer, Int64 size, const void* data, size_t length) noexcept {
  // The smaller of the two lengths wins: 4 bytes of data into a size of 10 copies 4, and 10 bytes
  // into a size of 4 copies the first 4. Nothing is copied for a length of zero, so data may then
  // be null.
  const size_t n = size > 0 ? std::min(static_cast<size_t>(size), length) : 0;
  if (n) std::memcpy(buffer, data, n);
}

// The value of an output parameter in the core form code, into a buffer of size bytes. A text
// with its terminator must fit: else 14 and nothing written. Numbers take their own width.
Word PutParamValue(const Variant& value, Word code, void* buffer, Int64 size) {
  switch (code) {
    case dtString:
    case dtFixedChar:
    case dtGuid: {
      const std::string text = value.AsAnsiString();
      // One byte is kept for the terminator, so a text of 5 bytes needs a size of at least 6. The
      // length is taken after the conversion to 8-bit text, where a character may need more than
      // one byte.
      if (size < 1 || static_cast<Int64>(text.size()) > size - 1) return dbxrBufferTooSmall;
      std::memcpy(buffer, text.data(), text.size());
      static_cast<char*>(buffer)[text.size()] = '\0';
      return dbxrSuccess;
    }
    case dtWideString:
    case dtFixedWideChar: {
      const UnicodeString text = value.AsString();
      // size counts bytes, also for wide texts: 12 bytes are 6 characters and hold a text of 5
      // with its terminator. An odd last byte is not counted.
      const Int64 chars = size / static_cast<Int64>(sizeof(WideChar));
      if (chars < 1 || static_cast<Int64>(text.size()) > chars - 1) return dbxrBufferTooSmall;
      std::memcpy(buffer, text.data(), text.size() * sizeof(WideChar));
      PutAs<WideChar>(static_cast<char*>(buffer) + text.size() * sizeof(WideChar), u'\0');
      return dbxrSuccess;
    }
    // From here on the cast fixes how many bytes are written, whatever size says. ValueWidth lists
    // the same widths and has to change together with these cases.
    case dtInt8: PutAs(buffer, static_cast<ShortInt>(value.AsInteger())); return dbxrSuccess;
    case dtUInt8: PutAs(buffer, static_cast<Byte>(value.AsInteger())); return dbxrSuccess;
    case dtInt16: PutAs(buffer, static_cast<SmallInt>(value.AsInteger())); return dbxrSuccess;
    case dtUInt16: PutAs(buffer, static_cast<Word>(value.AsInteger())); return dbxrSuccess;
    case dtInt32: PutAs(buffer, static_cast<Integer>(value.AsInteger())); return dbxrSuccess;
    // An unsigned 32-bit value goes out as 8 bytes, because its upper half, such as 4294967295,
    // has no place in a signed 32-bit number.
    case dtUInt32:
    case dtInt64: PutAs(buffer, value.AsInt64()); return dbxrSuccess;
    case dtSingle: PutAs(buffer, static_cast<float>(value.AsDouble())); return dbxrSuccess;
    case dtFloat:
    case dtExtended: PutAs(buffer, value.AsDouble()); return dbxrSuccess;
    case dtMoney: PutAs(buffer, value.AsCurrency()); return dbxrSuccess;
    case dtCurrency:
    case dtFMTBCD: PutAs(buffer, value.AsBcd()); return dbxrSuccess;
    case dtDate:
    case dtTime: {
      const TSQLTimeStamp ts = value.AsSQLTimeStamp();
      if (code == dtDate) {
        // Days since 0001-01-01 (day 1), as the reader gives a date.
        const TDateTime day = EncodeDate(static_cast<Word>(ts.Year), ts.Month, ts.Day);
        // 30 December 1899 is date-time 0 and so comes out as DateDelta itself.
        // DBXWritableRow_SetDate subtracts the same constant on the way in.
        PutAs(buffer, static_cast<Integer>(static_cast<Int64>(day) + DateDelta));
      } else {
        // Milliseconds since midnight, with Fractions already in milliseconds: 01:02:03.004 gives
        // ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. DBXWritableRow_SetTime does the reverse.
        PutAs(buffer, static_cast<Integer>(((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000 +
                                           static_cast<Integer>(ts.Fractions)));
      }
      return dbxrSuccess;
    }
    case dtDateTime:
    case dtSQLTimeStamp: PutAs(buffer, value.AsSQLTimeStamp()); return dbxrSuccess;
    case dtBoolean: {
      const bool b = value.AsBoolean();
      // The declared size selects the width: 1 writes a single byte, 4 writes an Integer, and
      // other sizes, 0 included, write two bytes.
      if (size == 1) PutAs<Byte>(buffer, b ? 1 : 0);
      else if (size == 4) PutAs<Integer>(buffer, b ? 1 : 0);
      else PutAs<Word>(buffer, b ? 1 : 0);  // the reader's width
      return dbxrSuccess;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      // Raw bytes go out as they are, while a value held as text is converted to the form the code
      // asks for. No terminator is added, and data longer than size is cut while the answer stays
      // success.
      if (value.IsArray()) {
        const TBytes& bytes = value.Bytes();
        PutBytes(buffer, size, bytes.data(), bytes.size());
      } else if (code == dtWideMemo) {
        const UnicodeString text = value.AsString();
        PutBytes(buffer, size, text.data(), text.size() * sizeof(WideChar));
      } else {
        const std::string text = value.AsAnsiString();
        PutBytes(buffer, size, text.data(), text.size());
      }
      return dbxrSuccess;
    }
    // The exception reaches CommandGuarded, so the caller gets a failure and can read the unknown
    // code in the command's message.
    default: throw Exception(u"Unknown data type (" + IntToStr(static_cast<Int64>(code)) + u")");
  }
}

// The bytes PutParamValue writes for a value of the form whatever the buffer's size; 0 for
// texts and bytes, which are bounded by the size.
Int64 ValueWidth(Word code) noexcept {
  // ReadParameter uses this to refuse a buffer that is too small before a byte is written. A form
  // left at 0 can never be refused there, so a new fixed-width case in PutParamValue needs its
  // width here as well.
  switch (code) {
    case dtInt8:
    case dtUInt8:
    case dtBoolean: return 1;  // written in the buffer's width (1, 2 or 4 bytes)
    case dtInt16:
    case dtUInt16: return 2;
    case dtInt32:
    case dtSingle:
    case dtDate:
    case dtTime: return 4;
    case dtUInt32:
    case dtInt64:
    case dtFloat:
    case dtExtended:
    case dtMoney: return 8;
    case dtDateTime:
    case dtSQLTimeStamp: return static_cast<Int64>(sizeof(TSQLTimeStamp));
    case dtCurrency:
    case dtFMTBCD: return static_cast<Int64>(sizeof(TBcd));
    default: return 0;
  }
}

// The type text of a parameter in an execute trace.
UnicodeString ParamTypeText(Word dataType) {
  // The labels follow the value's form and not the constant's name: dtMoney prints as Currency,
  // while dtCurrency, which PutParamValue writes as a TBcd, prints as BCD. A code without a label
  // is shown as a number, so tracing does not fail on it.
  switch (dataType) {
    case dtUnknown: return u"Unknown";
    case dtString: return u"String";
    case dtWideString: return u"WideString";
    case dtInt8: return u"Int8";
    case dtInt16: return u"Int16";
    case dtInt32: return u"Int32";
    case dtInt64: return u"Int64";
    case dtUInt16: return u"Word";
    case dtFloat: return u"Float";
    case dtMoney: return u"Currency";
    case dtCurrency: return u"BCD";
    case dtFMTBCD: return u"FMTBCD";
    case dtDate: return u"Date";
    case dtTime: return u"Time";
    case dtDateTime: return u"DateTime";
    case dtBoolean: return u"Boolean";
    case dtBytes: return u"Bytes";
    case dtVarBytes: return u"VarBytes";
    case dtBlob: return u"Blob";
    case dtMemo: return u"Memo";
    case dtWideMemo: return u"WideMemo";
    case dtObject: return u"Object";
    case dtReference: return u"Reference";
    case dtArray: return u"Array";
    case dtTable: return u"Table";
    case dtCursor: return u"Cursor";
    default: return u"Unknown (" + IntToStr(static_cast<Int64>(dataType)) + u")";
  }
}

}  // namespace

// ==== Question-mark markers =====================================================================

UnicodeString FixParams(const UnicodeString& sql, Integer& count) {
  // Scans the text once, token by token, and copies what is not a marker unchanged. afterValue
  // carries the context from one token to the next. For example "a = ? AND b ?| ?" becomes "a = :1
  // AND b ?| :2" with a count of 2.
  count = 0;
  UnicodeString out;
  out.reserve(sql.size() + 16);
  const size_t n = sql.size();
  size_t i = 0;
  bool afterValue = false;  // the last token ends a value: a ? now is an operator
  // Copies the current token verbatim and moves the scan to its end. Each branch that uses it
  // passes an end beyond i, which is what keeps the main loop moving.
  auto copyTo = [&](size_t end) {
    out.append(sql, i, end - i);
    i = end;
  };
  while (i < n) {
    const char16_t c = sql[i];
    const char16_t next = i + 1 < n ? sql[i + 1] : u'\0';
    if (c == u'-' && next == u'-') {
      // The copy stops before the line break, which then passes through the loop as white space.
      // afterValue is left alone, so a comment between a value and a question mark does not change
      // how the mark is read.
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
      // Backslash escapes count only in a string with the prefix E, and only when that letter
      // stands alone. In E'it\'s ?' the middle quote does not end the string; when the e is the
      // last letter of a longer word, a backslash is an ordinary character.
      const bool escapes = c == u'\'' && i > 0 && (sql[i - 1] == u'E' || sql[i - 1] == u'e') &&
                           !(i > 1 && IsWordChar(sql[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (escapes && sql[j] == u'\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          // A doubled quote stands for the quote itself and does not end the token: 'it''s ?' is
          // one string, and its question mark stays.
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      // A backslash as the very last character moves j to n + 1, hence the limit. The token counts
      // as a value, so a question mark after it is an operator.
      copyTo(std::min(j, n));
      afterValue = true;
      continue;
    }
    if (c == u'$' && !(i > 0 && IsWordChar(sql[i - 1]))) {
      size_t j = i + 1;
      // A digit after the dollar sign means a position such as $1 and not the start of a quoted
      // body. It then falls through to the word branch, where it counts as a value.
      if (j < n && !(sql[j] >= u'0' && sql[j] <= u'9')) {
        while (j < n && IsWordChar(sql[j]) && sql[j] != u'$') ++j;
        if (j < n && sql[j] == u'$') {
          // The tag includes both dollar signs, as in $$ or $body$, so a body closes only at the
          // same tag and may contain other dollar quotes. Without a closing tag the rest of the
          // text is copied as it is.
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
      // Numbers take this branch too and count as values. After a keyword that expects an operand
      // the flag is false, so the question mark in "LIMIT ?" becomes a marker.
      afterValue = !IsOperandKeyword(UnicodeStringView(sql).substr(i, j - i));
      copyTo(j);
      continue;
    }
    if (c == u'?') {
      // A question mark is an operator after a value or when the next character completes a longer
      // operator. A following minus needs a vertical bar behind it to decide this alone, so "x =
      // ?-1" still gives ":1-1".
      const bool isOperator = afterValue || next == u'|' || next == u'&' || next == u'#' || next == u'?' ||
                              (next == u'-' && i + 2 < n && sql[i + 2] == u'|');
      ++i;
      if (isOperator) {
        out += c;
        // An operator expects a right operand, so the next question mark may be a marker: "tags ?
        // ?" becomes "tags ? :1".
        afterValue = false;
        continue;
      }
      ++count;
      out += u":";
      out += IntToStr(count);
      // The marker itself is a value, so a question mark that follows it is read as an operator.
      afterValue = true;
      continue;
    }
    // A closing bracket ends a value, white space changes nothing, and other characters such as
    // commas, opening brackets and comparison signs call for an operand.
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
  // The cursor is made once and reused by every execution, which is why a reader handle stays the
  // same object for the life of its command.
  FCursor = std::make_unique<TKySQLCommandCursor>(AConnection->IdeVer(), AConnection->GetCoreConnection());
  FCursor->SetConnection(AConnection);
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  if (!recordSet) throw Exception(UnicodeString(u"The connection gave the command no record set"));
  // Parameters come from the framework, never from names in the text: the markers take the
  // declared inputs in turn, and a new text keeps no descriptor of its own.
  recordSet->GetCommand()->SetProp(prScanParams, Variant(false));
  // The record set's own block size is remembered, with 25 when it gives none, so that
  // SetRowSetSize with 0 can go back to it after another size was in use.
  FDefaultRowSetSize = recordSet->GetFetchRows() > 0 ? recordSet->GetFetchRows() : 25;
  recordSet->SetProp(prLongStrings, Variant(FConnection->LongStrings()));
  FCursor->SetEnableLargeint(FConnection->EnableLargeint());
}

TKySQLCommandWrapper::~TKySQLCommandWrapper() {
  Parameters.clear();
  // Readers handed out by Execute are this very cursor and end here. It is released while the
  // other members still exist, since its destructor detaches it from the connection.
  FCursor.reset();
}

TKySQLCursor* TKySQLCommandWrapper::Cursor() const noexcept { return FCursor.get(); }

Word TKySQLCommandWrapper::GetError(const std::exception& e) {
  // The message stays until the next error replaces it: a successful call does not clear it, so it
  // means something only right after a failure.
  FErrorMsg = MessageOf(e);
  return dbxrFailure;
}

void TKySQLCommandWrapper::UnprepareStatement() {
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  // The record set and its command keep prepared states of their own, so both are tested; clearing
  // one does not prove that the other is clear.
  if (recordSet->GetPrepared()) recordSet->UnPrepare();
  // A statement run without rows stays prepared on the server; a new text must not run it.
  if (TKyCommand* command = recordSet->GetCommand(); command->GetPrepared()) command->Unprepare();
}

void TKySQLCommandWrapper::Prepare(const UnicodeString& sql, bool onServer) {
  // Cleared before the work starts, so an exception before the new text is stored leaves a command
  // that Execute refuses instead of one that runs an earlier text.
  FPrepared = false;
  FCursor->Close();
  UnprepareStatement();
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  FCursor->ReadUseUnicode();
  // Values belong to the text they were bound for, so binding has to come after the prepare. The
  // declarations in Parameters are kept, and a caller that wants others has to clear or overwrite
  // them.
  FValues.clear();
  FCoreIndex.clear();
  if (FIsStoredProc) {
    // The text is a name, never SQL: it reaches the server only as quoted identifiers of
    // the call the core command builds.
    FProcName = Trim(sql);
    if (FProcName.empty()) throw Exception(UnicodeString(u"No stored procedure name provided"));
    FMarkers = 0;
    FPrepared = true;
    if (!onServer || !FConnection->Prepared()) return;
    // The routine's signature from the catalog gives the parameters of the prepare.
    ConnectCore();
    TKyCommand* command = recordSet->GetCommand();
    command->ClearParams();
    command->CreateProcCall(FProcName, true, false);
  } else {
    Integer count = 0;
    recordSet->SetSQL(FixParams(Trim(sql), count));
    FMarkers = count;
    // Set as soon as the text is stored: Execute can run it from here on, whether or not a prepare
    // on the server follows or succeeds.
    FPrepared = true;
    if (!onServer || !FConnection->Prepared()) return;
    // Parsed and described now, with one untyped input per marker: the server infers the
    // types, and a later execution with other directions prepares again.
    std::vector<TCoreParam> list;
    // At this point declarations are not consulted, so marker i simply stands for ordinal i.
    // FValues is empty, so every entry is sent to the core command as null.
    for (Integer i = 0; i < FMarkers; ++i) list.push_back({i, pdInput, dtUnknown});
    ApplyCoreParams(list);
  }
  const UnicodeString& text = recordSet->GetCommand()->GetUserSQL();
  Cardinal eventId = 0;
  // Read once into a local, so a statement traced at its start is also traced at its end even if
  // tracing is switched meanwhile. The same eventId variable goes into both messages.
  const bool tracing = FConnection->Tracing();
  if (tracing)
    FConnection->SendSQLMonitorMsg(true, etPrepare, PrepareTraceText(text), FCursor.get(), text, {}, 0, false, {},
                                   eventId);
  try {
    ConnectCore();
    recordSet->Prepare();
  } catch (const std::exception& e) {
    // The failure is traced and then passed on, so the guard around the export still stores the
    // message on the command.
    if (tracing)
      FConnection->SendSQLMonitorMsg(false, etPrepare, PrepareTraceText(text), FCursor.get(), text, {}, 0, true,
                                     MessageOf(e), eventId);
    throw;
  }
  if (tracing)
    FConnection->SendSQLMonitorMsg(false, etPrepare, PrepareTraceText(text), FCursor.get(), text, {}, 0, false, {},
                                   eventId);
}

void TKySQLCommandWrapper::BindValue(Integer ordinal, Word dataType, const Variant& value, bool isNull) {
  // ordinal must not be negative; the callers take it from the declared list. Entries skipped by
  // the resize stay unbound, and CoreParams and ProcParams report an input of that kind as
  // missing.
  if (FValues.size() <= static_cast<size_t>(ordinal)) FValues.resize(static_cast<size_t>(ordinal) + 1);
  TBoundValue& bound = FValues[static_cast<size_t>(ordinal)];
  // On a routine's call the framework's empty date (date-time zero, 30 December 1899) is
  // null while "NullForZeroDelphiDate" is on. A time of midnight stays a value.
  if (!isNull && FIsStoredProc && FConnection->NullForZeroDate() &&
      (dataType == dtDate || dataType == dtDateTime || dataType == dtSQLTimeStamp)) {
    const TSQLTimeStamp ts = value.AsSQLTimeStamp();
    // The time parts are compared as well, so one second past midnight on that day is still a
    // value. dtTime is left out above because DBXWritableRow_SetTime puts its times on exactly
    // this date.
    isNull = ts.Year == 1899 && ts.Month == 12 && ts.Day == 30 && ts.Hour == 0 && ts.Minute == 0 &&
             ts.Second == 0 && ts.Fractions == 0;
  }
  bound.Bound = true;
  bound.IsNull = isNull;
  bound.DataType = dataType;
  // A null drops the value but keeps the data type, so the server still gets a typed null and
  // nothing of an earlier value remains.
  bound.Value = isNull ? Variant() : value;
}

void TKySQLCommandWrapper::SetRowSetSize(Integer value) {
  if (value > TKyRecordSet::MaxFetchRows) TKyRecordSet::CheckFetchRows(value);
  // 0 and -1 are the framework's "default".
  FRowSetSize = value > 0 ? value : 0;
}

// Runs before each execution from the exports, which removes output values left from the run
// before. Empty entries are skipped, and in/out parameters are untouched because their value is
// also an input.
void TKySQLCommandWrapper::SetCommandOutputParameters() {
  for (size_t i = 0; i < Parameters.size(); ++i) {
    const TKySQLParameter* p = Parameters[i].get();
    if (!p || (p->ParamDirection != pdOutput && p->ParamDirection != pdResult)) continue;
    BindValue(static_cast<Integer>(i),
              FCursor->ToDataType(static_cast<Word>(p->DBXType), static_cast<Word>(p->DBXSubType)), Variant(), true);
  }
}

void TKySQLCommandWrapper::ConnectCore() {
  TKyConnection* core = FConnection->GetCoreConnection();
  // Does nothing on a live connection, so callers can use it before each step that needs the
  // server.
  if (!core->GetConnected()) core->Connect(UnicodeString());
}

void TKySQLCommandWrapper::SetStoredProc(bool value) {
  // Setting the same mode again returns early and keeps the prepared statement. A real change
  // needs a new Prepare, because Execute refuses the command until then.
  if (value == FIsStoredProc) return;
  FCursor->Close();
  UnprepareStatement();
  FIsStoredProc = value;
  FPrepared = false;  // the text means something else now
}

std::vector<TKySQLCommandWrapper::TCoreParam> TKySQLCommandWrapper::ProcParams() const {
  std::vector<TCoreParam> list;
  // One entry per declared ordinal, without gaps, so core parameter i is ordinal i. BuildProcCall
  // relies on this when it looks up names by position.
  for (size_t i = 0; i < Parameters.size(); ++i) {
    const TKySQLParameter* p = Parameters[i].get();
    // An empty entry or a direction outside 1 to 4 is treated as an input, so it needs a bound
    // value like the others.
    const auto direction = static_cast<TParamDirection>(p && p->ParamDirection >= pdInput &&
                                                                p->ParamDirection <= pdResult
                                                            ? p->ParamDirection
                                                            : pdInput);
    const bool outOnly = direction == pdOutput || direction == pdResult;
    const TBoundValue* bound = i < FValues.size() && FValues[i].Bound ? &FValues[i] : nullptr;
    // In and in/out parameters must have been bound, though a bound null is enough. The message
    // counts from 1: ordinal 2 is reported as parameter 3.
    if (!bound && !outOnly) throw Exception(u"No value given for parameter " + IntToStr(static_cast<Int64>(i) + 1));
    Word dataType = bound ? bound->DataType : dtUnknown;
    if (!bound && p)
      dataType = FCursor->ToDataType(static_cast<Word>(p->DBXType), static_cast<Word>(p->DBXSubType));
    list.push_back({static_cast<Integer>(i), direction, dataType});
  }
  return list;
}

void TKySQLCommandWrapper::BuildProcCall() {
  TKyCommand* command = FCursor->GetRecordSet()->GetCommand();
  // A call that is still prepared keeps its text. This has to run after ApplyCoreParams, which
  // sets up the parameters the text is built from and may drop the prepared state.
  if (command->GetPrepared()) return;
  // Names only label the call for the trace: the server text takes positions ($1, $2 ...).
  TParamDescs& params = command->GetParams();
  for (Integer i = 0; i < params.Count(); ++i) {
    const size_t ordinal = static_cast<size_t>(i);
    UnicodeString name = ordinal < FParamNames.size() ? FParamNames[ordinal] : UnicodeString();
    // A parameter without a declared name gets one from its position, so the first is p1.
    if (name.empty()) name = u"p" + IntToStr(static_cast<Int64>(i) + 1);
    params.GetItems(i)->SetName(name);
  }
  ConnectCore();
  command->CreateProcCall(FProcName, false, false);
}

std::vector<TKySQLCommandWrapper::TCoreParam> TKySQLCommandWrapper::CoreParams() const {
  const TKyCommand* command = FCursor->GetRecordSet()->GetCommand();
  // A procedure call sends every parameter, out ones as null; other statements only the inputs.
  const bool call = command->GetParsedSQLType() == qtCallProc;
  std::vector<TCoreParam> list;
  Integer taken = 0;
  // Inputs take the markers in order of declaration. For a SELECT with two markers and the
  // declarations in, out, in, in, the first and third take the markers, the out one is listed
  // without a marker, and the fourth is left out.
  for (size_t i = 0; i < Parameters.size(); ++i) {
    const TKySQLParameter* p = Parameters[i].get();
    const auto direction = static_cast<TParamDirection>(p && p->ParamDirection >= pdInput &&
                                                                p->ParamDirection <= pdResult
                                                            ? p->ParamDirection
                                                            : pdInput);
    const bool outOnly = direction == pdOutput || direction == pdResult;
    if (call || !outOnly) {
      // Declared inputs beyond the markers are not sent.
      if (taken >= FMarkers) continue;
      ++taken;
    }
    const TBoundValue* bound = i < FValues.size() && FValues[i].Bound ? &FValues[i] : nullptr;
    // The number is that of the marker and not of the declaration: after in, out, in with the last
    // one unbound, the message names parameter 2.
    if (!bound && !outOnly) throw Exception(u"No value given for parameter " + IntToStr(static_cast<Int64>(taken)));
    Word dataType = bound ? bound->DataType : dtUnknown;
    if (!bound && p)
      dataType = FCursor->ToDataType(static_cast<Word>(p->DBXType), static_cast<Word>(p->DBXSubType));
    // The framework's ordinal travels with the entry, since its place in this list can differ once
    // a declaration is left out. ApplyCoreParams uses it to find the value and to fill FCoreIndex.
    list.push_back({static_cast<Integer>(i), direction, dataType});
  }
  // Fewer inputs than markers stops the execution before it reaches the server. With three markers
  // and two inputs the message names parameter 3, the first one without a value.
  if (taken < FMarkers) throw Exception(u"No value given for parameter " + IntToStr(static_cast<Int64>(taken) + 1));
  return list;
}

void TKySQLCommandWrapper::ApplyCoreParams(const std::vector<TCoreParam>& list) {
  TKyCommand* command = FCursor->GetRecordSet()->GetCommand();
  TParamDescs& params = command->GetParams();
  // Shape means the count and the directions of the parameters. With a different shape the
  // descriptors are made anew; with the same one they are reused and only filled again.
  bool sameShape = params.Count() == static_cast<Integer>(list.size());
  bool sameTypes = sameShape;
  for (Integer i = 0; sameShape && i < params.Count(); ++i) {
    const TParamDesc* p = params.GetItems(i);
    const TCoreParam& c = list[static_cast<size_t>(i)];
    sameShape = p->GetParamType() == c.Direction;
    sameTypes = sameShape && p->GetDataType() == c.DataType;
  }
  if (!sameTypes) UnprepareStatement();
  if (!sameShape) {
    command->ClearParams();
    for (size_t i = 0; i < list.size(); ++i) command->AddParam();
  }
  // Starts with no mapping, so a declared parameter that is not sent keeps -1 and ReadParameter
  // answers it as null.
  FCoreIndex.assign(Parameters.size(), -1);
  for (size_t i = 0; i < list.size(); ++i) {
    const TCoreParam& c = list[i];
    TParamDesc* p = params.GetItems(static_cast<Integer>(i));
    p->SetParamType(c.Direction);
    p->SetDataType(c.DataType);
    // The test is needed for the prepare on the server, which lists one entry per marker even when
    // fewer parameters, or none, have been declared so far.
    if (c.Ordinal < static_cast<Integer>(FCoreIndex.size())) FCoreIndex[static_cast<size_t>(c.Ordinal)] = static_cast<Integer>(i);
    const TBoundValue* bound = static_cast<size_t>(c.Ordinal) < FValues.size() && FValues[static_cast<size_t>(c.Ordinal)].Bound
                                   ? &FValues[static_cast<size_t>(c.Ordinal)]
                                   : nullptr;
    // Pure outputs go in as null even if something was bound to them, while an in/out parameter
    // sends its bound value. A missing value also becomes null, which is the case during a
    // prepare.
    if (!bound || bound->IsNull || c.Direction == pdOutput || c.Direction == pdResult)
      p->SetNull(true);
    else
      p->SetValue(bound->Value);
  }
}

std::vector<TTraceParam> TKySQLCommandWrapper::TraceParams() {
  std::vector<TTraceParam> out;
  TParamDescs& params = FCursor->GetRecordSet()->GetCommand()->GetParams();
  for (Integer i = 0; i < params.Count(); ++i) {
    const TParamDesc* p = params.GetItems(i);
    TTraceParam t;
    t.DataType = p->GetDataType();
    t.Direction = p->GetParamType();
    const Variant v = p->GetValue();
    // Null may be told by the descriptor or by the value itself, either null or empty, and the
    // three look the same in the trace.
    t.IsNull = p->GetNull() || v.IsNull() || v.IsEmpty();
    t.TypeText = ParamTypeText(t.DataType);
    if (t.IsNull) {
      t.ValueText = u"<NULL>";
    } else if (t.DataType == dtString || t.DataType == dtWideString) {
      const UnicodeString text = v.AsString();
      t.ValueLength = static_cast<Integer>(text.size());
      // The quotes are only put around the text and those inside it are not doubled, so this
      // serves for reading and not as an SQL literal.
      t.ValueText = u"'" + text + u"'";
    } else if (v.IsArray()) {
      // Binary values show their length and not their content: 20 bytes print as <BLOB:20>.
      t.ValueText = u"<BLOB:" + IntToStr(static_cast<Int64>(v.Bytes().size())) + u">";
    } else {
      t.ValueText = v.AsString();
    }
    out.push_back(std::move(t));
  }
  return out;
}

TKySQLCursor* TKySQLCommandWrapper::Execute() {
  if (!FPrepared) throw Exception(UnicodeString(u"The command has no SQL text"));
  // The framework may have freed the connection first: its cursors were released then.
  if (FCursor->GetConnection() != FConnection || !FConnection)
    throw Exception(UnicodeString(u"The command's connection is closed"));
  // Reset before the run, so a failed execution and one that returns rows both report 0 instead of
  // the count of the statement before.
  FRowsAffected = 0;
  // Close answers a result instead of throwing, so it is turned into an exception here. An earlier
  // reader of this command has no rows after this point.
  const Word closed = FCursor->Close();
  if (closed != dbxrSuccess) throw Exception(FCursor->ErrorMessage());
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  TKyCommand* command = recordSet->GetCommand();
  const std::vector<TCoreParam> list = FIsStoredProc ? ProcParams() : CoreParams();
  ApplyCoreParams(list);
  if (FIsStoredProc) BuildProcCall();
  // A single parameter that is not a pure input is enough. DoExecute then opens no reader and lets
  // the result's first row fill the parameters.
  const bool outputs =
      std::any_of(list.begin(), list.end(), [](const TCoreParam& c) { return c.Direction != pdInput; });
  const bool fetchAll = FConnection->FetchAll();
  // Uni-directional first: it turns fetch-all off.
  recordSet->SetProp(prUniDirectional, Variant(!fetchAll));
  recordSet->SetProp(prFetchAll, Variant(fetchAll));
  // Set for each execution, so going back to the default after a special size also reaches the
  // record set.
  recordSet->SetProp(prFetchRows, Variant(FRowSetSize > 0 ? FRowSetSize : FDefaultRowSetSize));

  const bool tracing = FConnection->Tracing();
  Cardinal eventId = 0;
  UnicodeString text;
  TMsgSQLParams entries;
  // The text with the parameter values is built only when somebody listens, because it converts
  // each value to text. It is kept for the closing message, which repeats it.
  if (tracing) {
    text = ExecuteTraceText(command->GetSQL(), TraceParams(), entries);
    FConnection->SendSQLMonitorMsg(true, etExecute, text, FCursor.get(), command->GetSQL(), entries, 0, false, {},
                                   eventId);
  }
  TKySQLCursor* result = nullptr;
  try {
    result = ExecuteGuarded(outputs);
  } catch (const std::exception& e) {
    if (tracing)
      FConnection->SendSQLMonitorMsg(false, etExecute, text, FCursor.get(), command->GetSQL(), entries, 0, true,
                                     MessageOf(e), eventId);
    throw;
  }
  if (tracing)
    FConnection->SendSQLMonitorMsg(false, etExecute, text, FCursor.get(), command->GetSQL(), entries,
                                   static_cast<Integer>(FRowsAffected), false, {}, eventId);
  return result;
}

TKySQLCursor* TKySQLCommandWrapper::ExecuteGuarded(bool outputs) {
  TKyConnection* core = FConnection->GetCoreConnection();
  TKyTransaction* transaction = core->GetInternalTransaction();
  UnicodeString savepoint;
  // A savepoint needs an open transaction; without one a failed statement leaves nothing to go
  // back to.
  if (FConnection->SkipTransError() && transaction && transaction->GetInTransaction()) {
    // The cursor's address in decimal makes the name unique among live commands, so two commands
    // in one transaction do not use the same savepoint.
    savepoint = u"pelquin_" + IntToStr(static_cast<Int64>(reinterpret_cast<std::uintptr_t>(FCursor.get())));
    transaction->Savepoint(savepoint);
  }
  TKySQLCursor* result = nullptr;
  // Cleared before the run, so that a true value in the handler below means the link was restored
  // during this very statement.
  core->SetReconnected(false);
  try {
    try {
      result = DoExecute(outputs);
    } catch (...) {
      // The link broke and came back: a read runs once more on the new session. A write may
      // have reached the server before the link broke, so its error is reported instead.
      const TKyCommand* command = FCursor->GetRecordSet()->GetCommand();
      // All three conditions must hold for a second run: the link came back, there are no output
      // parameters, and the text is a plain SELECT. INSERT, UPDATE or DELETE with RETURNING also
      // give rows but are not repeated, since they write.
      if (!core->GetReconnected() || outputs || command->GetParsedSQLType() != qtSelect) throw;
      core->SetReconnected(false);
      // The open cursor and the prepared statement belong to the lost session, so both are dropped
      // before the second run prepares again on the new one.
      FCursor->Close();
      UnprepareStatement();
      result = DoExecute(outputs);
    }
  } catch (...) {
    if (!savepoint.empty()) {
      try {
        transaction->RollbackToSavepoint(savepoint);
        // Going back to a savepoint leaves the savepoint itself in place, so it is released as
        // well.
        transaction->ReleaseSavepoint(savepoint);
      } catch (...) {
        // The statement's own error is the one to report.
      }
    }
    // Rethrows the statement's own error: the inner handler has ended by now, so an error from the
    // rollback does not take its place.
    throw;
  }
  // Released at once: savepoints of good statements do not pile up until the transaction ends.
  if (!savepoint.empty()) transaction->ReleaseSavepoint(savepoint);
  return result;
}

TKySQLCursor* TKySQLCommandWrapper::DoExecute(bool outputs) {
  TKyRecordSet* recordSet = FCursor->GetRecordSet();
  TKyCommand* command = recordSet->GetCommand();
  if (!outputs) {
    const TParsedSQLType kind = command->GetParsedSQLType();
    // These kinds return rows by their text alone, so no description from the server is needed to
    // choose the reader path.
    bool rows = kind == qtSelect || kind == qtSelectProc || kind == qtInsertReturning ||
                kind == qtUpdateReturning || kind == qtDeleteReturning || kind == qtInsertOnConflictReturning;
    // A statement that is already prepared has its description at hand, so it is asked even if its
    // kind suggests no rows. Other known kinds go straight to the plain execution below without an
    // extra prepare.
    if (!rows && (kind == qtUnknown || kind == qtUnparsed || recordSet->GetPrepared())) {
      // The text does not tell (EXECUTE, SHOW, VALUES, ...): the server's description does.
      if (!recordSet->GetPrepared()) recordSet->Prepare();
      rows = recordSet->RowsReturn();
    }
    if (rows) {
      FCursor->Open();
      FCursor->FirstRecord();
      return FCursor.get();
    }
  }
  // A statement run before is still in its executed state: the core command would skip it.
  if (command->GetCursorState() > csPrepared) command->Close();
  // Output parameters take the first row of the result.
  command->Execute();
  Variant affected;
  // The property may be unknown, null or empty, as for statements that count nothing;
  // FRowsAffected then keeps the 0 that Execute gave it.
  if (command->GetProp(prRowsAffected, affected) && !affected.IsNull() && !affected.IsEmpty())
    FRowsAffected = affected.AsInt64();
  return nullptr;
}

void TKySQLCommandWrapper::DeclareParameter(Integer ordinal, const TKySQLParameter& parameter) {
  // Declaring ordinal 3 first leaves 0 to 2 as null pointers, so code that walks Parameters has to
  // test each entry. Declaring an ordinal again overwrites its object in place and leaves a value
  // already bound to it alone.
  if (Parameters.size() <= static_cast<size_t>(ordinal)) Parameters.resize(static_cast<size_t>(ordinal) + 1);
  auto& entry = Parameters[static_cast<size_t>(ordinal)];
  if (!entry) entry = std::make_unique<TKySQLParameter>();
  *entry = parameter;
  // The framework's text may not outlive the call.
  if (FParamNames.size() <= static_cast<size_t>(ordinal)) FParamNames.resize(static_cast<size_t>(ordinal) + 1);
  FParamNames[static_cast<size_t>(ordinal)] = parameter.Name ? UnicodeString(parameter.Name) : UnicodeString();
}

Integer TKySQLCommandWrapper::GetParameterCount() { return FCursor->GetRecordSet()->GetCommand()->GetParams().Count(); }

Word TKySQLCommandWrapper::GetParameterType(Integer ordinal, Integer& type, Integer& subType, Int64& size,
                                            Int64& precision, Integer& scale, Integer& isNull) {
  TParamDescs& params = FCursor->GetRecordSet()->GetCommand()->GetParams();
  // The ordinal counts the core command's parameters here, not the declared ones. The two can
  // differ when a declared input has no marker.
  if (ordinal < 0 || ordinal >= params.Count()) return dbxrNoParameter;
  TParamDesc* p = params.GetItems(ordinal);
  size = p->GetSize();
  precision = 0;
  scale = p->GetScale();
  isNull = p->GetNull() ? -1 : 0;
  Word t = 0, st = 0;
  // An untyped parameter, as a prepare creates them, has no framework type to map to, so type and
  // subtype stay 0.
  if (p->GetDataType() != dtUnknown) FCursor->FromDataType(p->GetDataType(), p->GetSize(), p->GetScale(), t, st);
  type = t;
  subType = st;
  return dbxrSuccess;
}

Word TKySQLCommandWrapper::GetCommandParameter(Integer ordinal, Word code, void* buffer, Integer& blank) {
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= Parameters.size() || !Parameters[static_cast<size_t>(ordinal)]) {
    blank = 1;
    return dbxrNoParameter;
  }
  // The declared Size limits texts and bytes. Numbers and records are not measured against it,
  // because checkWidth is off, and they are written in their full width.
  return ReadParameter(ordinal, code, buffer, Parameters[static_cast<size_t>(ordinal)]->Size, false, blank);
}

Word TKySQLCommandWrapper::GetCommandParameter(Integer ordinal, Word code, void* buffer, Int64 size, Integer& blank) {
  blank = 1;
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= Parameters.size() || !Parameters[static_cast<size_t>(ordinal)])
    return dbxrNoParameter;
  // Here size is the caller's real buffer length, so fixed-width values are checked against it
  // too.
  return ReadParameter(ordinal, code, buffer, size, true, blank);
}

Word TKySQLCommandWrapper::ReadParameter(Integer ordinal, Word code, void* buffer, Int64 size, bool checkWidth,
                                         Integer& blank) {
  blank = 1;
  const Integer index = static_cast<size_t>(ordinal) < FCoreIndex.size() ? FCoreIndex[static_cast<size_t>(ordinal)] : -1;
  TParamDescs& params = FCursor->GetRecordSet()->GetCommand()->GetParams();
  if (index < 0 || index >= params.Count()) return dbxrSuccess;  // not run: null
  const TParamDesc* p = params.GetItems(index);
  const Variant value = p->GetValue();
  // Null is answered before the buffer is looked at, so a caller without a buffer can still learn
  // that a parameter is null.
  if (p->GetNull() || value.IsNull() || value.IsEmpty()) return dbxrSuccess;
  if (!buffer) return dbxrFailure;
  const Word form = code ? code : p->GetDataType();
  // A number, date or BCD record is written whole: a buffer too small for it gets nothing.
  if (checkWidth && size >= 1 && size < ValueWidth(form)) return dbxrBufferTooSmall;
  const Word result = PutParamValue(value, form, buffer, size);
  // blank is cleared only after the value has been written, so a refused or failed read still
  // looks null.
  if (result == dbxrSuccess) blank = 0;
  return result;
}

// ==== Exports ===================================================================================

extern "C" {

// A parameter row is no object of its own: the command's handle is handed back, and the setters
// and getters for rows find the command through it.
Integer DBXCommand_CreateParameterRow(TDBXFlatHandle command, TDBXFlatHandle* row) noexcept {
  if (!row) return dbxrFailure;
  *row = command;
  return dbxrSuccess;
}

Integer DBXCommand_Prepare(TDBXFlatHandle handle, const WideChar* sql, Integer) noexcept {
  // A metadata command is not sent anywhere yet; its text waits for DBXCommand_Execute. The
  // unnamed third argument is not used, and a null sql counts as an empty text for an ordinary
  // command.
  if (TKySQLMetaData* md = MetaDataOf(handle)) return StoreMetaDataCommand(*md, sql);
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    command->Prepare(sql ? UnicodeString(sql) : UnicodeString());
    return dbxrSuccess;
  });
}

Integer DBXCommand_Execute(TDBXFlatHandle handle, TDBXFlatHandle* reader) noexcept {
  // Cleared before anything can fail, so a caller that ignores the result does not go on with an
  // old reader.
  if (reader) *reader = nullptr;
  if (TKySQLMetaData* md = MetaDataOf(handle)) return RunMetaDataCommand(*md, md->GetCommandText().c_str(), reader);
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    // Comes right before the run, so that outputs are bound as null with their declared type and
    // hold nothing from the previous execution.
    command->SetCommandOutputParameters();
    TKySQLCursor* cursor = command->Execute();
    // Null here means the statement ran without returning rows, not that it failed.
    if (reader) *reader = cursor;
    return dbxrSuccess;
  });
}

Integer DBXCommand_ExecuteImmediate(TDBXFlatHandle handle, const WideChar* sql, TDBXFlatHandle* reader) noexcept {
  if (reader) *reader = nullptr;
  if (TKySQLMetaData* md = MetaDataOf(handle)) return RunMetaDataCommand(*md, sql, reader);
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    // No prepare on the server, because the text is run at once. The outputs are bound after this
    // call, since Prepare throws away the bound values.
    command->Prepare(sql ? UnicodeString(sql) : UnicodeString(), false);
    command->SetCommandOutputParameters();
    TKySQLCursor* cursor = command->Execute();
    if (reader) *reader = cursor;
    return dbxrSuccess;
  });
}

Integer DBXCommand_GetNextReader(TDBXFlatHandle handle, TDBXFlatHandle* reader) noexcept {
  // A command gives one result at most, so a valid handle is told at once that there are no more
  // and gets a null reader.
  if (!CommandOf(handle) && !MetaDataOf(handle)) return dbxrWrongHandleKind;
  if (reader) *reader = nullptr;
  return dbxrNoMoreResults;
}

Integer DBXCommand_GetRowsAffected(TDBXFlatHandle handle, Int64* rows) noexcept {
  if (MetaDataOf(handle)) {
    if (rows) *rows = 0;
    return dbxrSuccess;
  }
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  if (rows) *rows = command->RowsAffected();
  return dbxrSuccess;
}

// Accepted for whatever handle comes in and without effect.
Integer DBXCommand_SetMaxBlobSize(TDBXFlatHandle, Int64) noexcept { return dbxrSuccess; }

Integer DBXCommand_SetRowSetSize(TDBXFlatHandle handle, Integer size) noexcept {
  if (MetaDataOf(handle)) return dbxrSuccess;
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    command->SetRowSetSize(size);
    return dbxrSuccess;
  });
}

Integer DBXCommand_GetParameterCount(TDBXFlatHandle handle, Integer* count) noexcept {
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    const Integer n = command->GetParameterCount();
    if (count) *count = n;
    return dbxrSuccess;
  });
}
Integer DBXCommand_GetParameterType(TDBXFlatHandle handle, Integer ordinal, Integer* type, Integer* subType,
                                    Int64* size, Int64* precision, Integer* scale, Integer* isNull) noexcept {
  TKySQLCommandWrapper* command = CommandOf(handle);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    // The values go to locals first, so the caller may leave out pointers it does not need, and
    // none of its variables change when the ordinal is unknown.
    Integer t = 0, st = 0, sc = 0, n = 0;
    Int64 sz = 0, prec = 0;
    const Word result = command->GetParameterType(ordinal, t, st, sz, prec, sc, n);
    if (result == dbxrSuccess) {
      if (type) *type = t;
      if (subType) *subType = st;
      if (size) *size = sz;
      if (precision) *precision = prec;
      if (scale) *scale = sc;
      if (isNull) *isNull = n;
    }
    return GetErrorCode(result);
  });
}

Integer DBXParameterRow_SetParameterType(TDBXFlatHandle row, Integer ordinal, const WideChar* name,
                                         Integer childPosition, Integer direction, Integer type, Integer subType,
                                         Int64 size, Int64 precision, Integer scale) noexcept {
  TKySQLCommandWrapper* command = CommandOf(row);
  if (!command) return dbxrWrongHandleKind;
  return CommandGuarded(command, [&]() -> Integer {
    // The limit keeps the 1-based number within 16 bits, 65534 + 1 = 65535, and bounds how far the
    // lists can grow from one call.
    if (ordinal < 0 || ordinal > 0xFFFE) return dbxrNoParameter;
    // The braces fill the fields by position, so the arguments have to follow the field order of
    // TKySQLParameter; moving a field there changes the meaning here without a compile error where
    // the types match.
    command->DeclareParameter(ordinal,
                              TKySQLParameter{name, childPosition, direction, type, subType, size, precision, scale});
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
  // Both tests are needed, as the column number has lost the upper bits of the ordinal. The
  // message is put on the cursor directly, because no exception is thrown here.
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
  // Generation 110 is told fldBCD where others get fldFMTBCD. This must come before the next two
  // tests, which look at the type as it will be reported.
  if (cursor->IdeVer() == 110 && outType == fldFMTBCD) outType = fldBCD;
  if (outType == fldBCD || outType == fldFMTBCD) outLength = 34;
  // Applies to fldBCD only and needs both numbers at 38 or 39: precision 39 with scale 38 is
  // reported as 32 and 8, while 20 with scale 4 passes unchanged.
  if (outType == fldBCD && (outPrecision == 38 || outPrecision == 39) && (outScale == 38 || outScale == 39)) {
    outPrecision = 32;
    outScale = 8;
  }
  // The flags add up: 1 nullable, 2 read-only, 4 searchable, 8 counting by itself. A nullable
  // read-only column gives 3, and a question the cursor cannot answer leaves its bit clear.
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
  // The typed getters name two routes to one form: the cursor's method for a reader and the core
  // form code for a command. The two must describe the same layout, since the caller does not say
  // which kind of row it passes.
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getString, dtString);
}
Integer DBXRow_GetWideString(TDBXFlatHandle row, Integer ordinal, WideChar* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getWideString, dtWideString);
}
Integer DBXRow_GetBoolean(TDBXFlatHandle row, Integer ordinal, void* value, Integer* isNull) noexcept {
  TKySQLCursor* cursor = ReaderOf(row);
  if (TKySQLCommandWrapper* command = CommandOf(row)) return CommandGet(command, ordinal, dtBoolean, value, isNull);
  if (!cursor) return dbxrWrongHandleKind;
  if (!value) return dbxrFailure;
  // GetField returns nothing and can report trouble only by throwing, hence the guard. The field
  // is copied in its stored form, without a check of the column's type.
  return CursorGuarded(cursor, [&]() -> Integer {
    Integer blank = 0;
    cursor->GetField(Column(ordinal), value, blank);
    PutNull(isNull, blank);
    return dbxrSuccess;
  });
}
Integer DBXRow_GetUInt8(TDBXFlatHandle row, Integer ordinal, Byte* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getByte, dtUInt8);
}
Integer DBXRow_GetInt8(TDBXFlatHandle row, Integer ordinal, ShortInt* value, Integer* isNull) noexcept {
  // Signed and unsigned bytes share the cursor's getter because it copies the same 8 bits; the
  // forms differ only for a command's parameter.
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getByte, dtInt8);
}
Integer DBXRow_GetInt16(TDBXFlatHandle row, Integer ordinal, SmallInt* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getShort, dtInt16);
}
Integer DBXRow_GetInt32(TDBXFlatHandle row, Integer ordinal, Integer* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getLong, dtInt32);
}
Integer DBXRow_GetInt64(TDBXFlatHandle row, Integer ordinal, Int64* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getInt64, dtInt64);
}
Integer DBXRow_GetSingle(TDBXFlatHandle row, Integer ordinal, void* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getDouble, dtSingle);
}
Integer DBXRow_GetDouble(TDBXFlatHandle row, Integer ordinal, double* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getDouble, dtFloat);
}
Integer DBXRow_GetBcd(TDBXFlatHandle row, Integer ordinal, TBcd* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getBcd, dtFMTBCD);
}
Integer DBXRow_GetTimeStamp(TDBXFlatHandle row, Integer ordinal, TSQLTimeStamp* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getTimeStamp, dtSQLTimeStamp);
}
Integer DBXRow_GetTime(TDBXFlatHandle row, Integer ordinal, Integer* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getTime, dtTime);
}
Integer DBXRow_GetDate(TDBXFlatHandle row, Integer ordinal, Integer* value, Integer* isNull) noexcept {
  return RowGet(row, ordinal, value, isNull, &TMemSQLCursor::getDate, dtDate);
}
Integer DBXRow_GetTimeStampOffset(TDBXFlatHandle, Integer, TSQLTimeStampOffset*, Integer*) noexcept {
  return dbxrWrongHandleKind;
}

Integer DBXRow_GetBytes(TDBXFlatHandle row, Integer ordinal, Int64 offset, Byte* value, Int64 lastIndex,
                        Int64 valueOffset, Int64 length, Int64* read, Integer* isNull) noexcept {
  // Set to 0 first, so each early return reports that nothing was read.
  if (read) *read = 0;
  TKySQLCursor* cursor = ReaderOf(row);
  // A command's output parameter in its own form into the start of the array.
  if (TKySQLCommandWrapper* command = CommandOf(row)) return CommandGet(command, ordinal, 0, value, isNull);
  if (!cursor) return dbxrWrongHandleKind;
  return CursorGuarded(cursor, [&]() -> Integer {
    const Word column = Column(ordinal);
    Word type = 0, subType = 0;
    Word result = cursor->getColumnType(column, type, subType);
    if (result != dbxrSuccess) return GetErrorCode(result);
    // Never past the caller's array, whatever length asks for.
    const Int64 room = lastIndex + 1 - valueOffset;
    if (!value || valueOffset < 0 || offset < 0 || length < 0)
      throw EArgumentException(UnicodeString(u"Invalid byte array arguments"));
    // lastIndex is inclusive: with lastIndex 9 and valueOffset 4 there is room for 6 bytes, so a
    // length of 10 is cut to 6. An offset past the array gives a negative room, which counts as 0.
    const Int64 want = std::min(length, std::max<Int64>(room, 0));
    Integer blank = 0;
    Int64 got = 0;
    if (type == fldBLOB) {
      Cardinal size = 0;
      result = cursor->getBlobSize(column, size, blank);
      if (result != dbxrSuccess) return GetErrorCode(result);
      // Reading at or past the end succeeds with 0 bytes, so a caller that reads in pieces can
      // stop there.
      if (!blank && offset < static_cast<Int64>(size)) {
        // The last piece may be shorter: at offset 8000 of 10000 bytes a request for 4096 gives
        // 2000.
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
      // Two bytes more than the column's length, for the 16-bit length that stands before the data
      // of a fldVARBYTES column.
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
          // The stored length is capped at the column's, so the copy below stays within the
          // scratch buffer.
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
  if (TKySQLCommandWrapper* command = CommandOf(row)) return CommandGet(command, ordinal, 0, value, isNull);
  if (!cursor) return dbxrWrongHandleKind;
  if (!value) return dbxrFailure;
  return CursorGuarded(cursor, [&]() -> Integer {
    const Word column = Column(ordinal);
    Word type = 0, subType = 0;
    cursor->getColumnType(column, type, subType);
    Integer blank = 0;
    // A date-time column is converted to a timestamp record, other types are copied in stored
    // form. The two unnamed lengths in the signature are not consulted, so value must have room
    // for the whole field.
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
    // For a blob this is the size in the current row, while the fixed and variable byte types
    // further down report the column's length for each row and are not marked as null.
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
  // At most 32767 characters, which makes 65534 bytes and so stays below the limit of a 16-bit
  // length.
  const Integer bytes = std::min<Integer>(maxLength, 0x7FFF) * static_cast<Integer>(sizeof(WideChar));
  std::vector<Byte> buffer(static_cast<size_t>(bytes) + sizeof(Word), 0);
  const Word column = Column(ordinal);
  // The buffer works both ways: the column number goes in at its front and the type name comes
  // back in the same place.
  std::memcpy(buffer.data(), &column, sizeof column);
  Integer out = 0;
  const Word result = cursor->GetOption(eCurObjectTypeName, buffer.data(), bytes, out);
  // Copies what the option reports as its length, but no more than the caller's room.
  if (result == dbxrSuccess) std::memcpy(value, buffer.data(), static_cast<size_t>(std::min(out, bytes)));
  return GetErrorCode(result);
}

Integer DBXWritableRow_SetNull(TDBXFlatHandle row, Integer ordinal) noexcept {
  // The value is null, but the type still comes from the declaration, so an undeclared ordinal is
  // refused here as well.
  return SetCommandParameter(row, ordinal, Variant(), true);
}
Integer DBXWritableRow_SetString(TDBXFlatHandle row, Integer ordinal, const char* value, Integer length) noexcept {
  try {
    // A null pointer means null, while a length of 0 or less gives an empty text. The length alone
    // ends the text, so no terminator is needed. The try covers the conversion, which happens
    // before the guard in SetCommandParameter begins.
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
  // The casts in these setters select the Variant constructor, and with it the kind of number that
  // is stored. The declared type still decides what is sent.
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
  // A negative time counts as midnight. For 3723004 the divisions below give hour 1, minute 2,
  // second 3 and fraction 4, on the day that is date-time zero.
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
// A value equal to DateDelta is 30 December 1899, which BindValue turns into null on a routine's
// call when the connection asks for that.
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
  // A record without digits is the framework's null.
  if (BcdPrecision(value) == 0) return SetCommandParameter(row, ordinal, Variant(), true);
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
  // A value is bound whole and replaces the one before, so a later piece of a blob cannot be added
  // and is refused.
  if (blobOffset > 0) return dbxrNotSupported;
  try {
    if (!value) return SetCommandParameter(row, ordinal, Variant(), true);
    // An offset equal to the array length is allowed and binds an empty array, which is not null.
    // With a length of 10 and an offset of 4 the 6 bytes from the offset to the end are copied.
    if (valueOffset < 0 || valueOffset > arrayLength) return dbxrNoParameter;
    TBytes bytes(value + valueOffset, value + arrayLength);
    return SetCommandParameter(row, ordinal, Variant(bytes), false);
  } catch (...) {
    return dbxrFailure;
  }
}
}
