// The in-memory cursor of unit dbexp: column descriptions in the framework's terms, the
// typed getters, the fill helpers of in-memory results and the interface reference count.
#include "dbexp.h"

#include "KyFunctions.h"
#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// Longest texts the framework's string types carry (reported lengths 32767 and 32765).
constexpr Integer kMaxAnsiLength = 32765;
constexpr Integer kMaxWideLength = 32763;
// Column names: up to 257 characters whole; a longer one is cut to 128.
constexpr size_t kColumnNameLimit = 257;
constexpr size_t kColumnNameCut = 128;

// The one interface QueryInterface answers by itself; other identifiers are put to
// SupportsInterface.
const TGUID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Record slots and callers' buffers have no alignment.
template <class T>
T Load(const void* p) {
  // Copying bytes avoids dereferencing a misaligned T*, which the language leaves undefined. T
  // must be a plain type that can be copied byte by byte.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Put(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// Runs an operation the framework calls: its result, or for an exception the cursor keeps
// the message and answers its code (a getter's blank, when given, turns null).
template <class Cursor, class Work>
Word Answered(Cursor& cursor, Work&& work, Integer* blank = nullptr) noexcept {
  try {
    return work();
  } catch (...) {
    if (blank) *blank = -1;
    // Has to run inside the handler, since it is given no exception and works from the one in
    // flight.
    return AnswerCurrentException([&cursor](const std::exception& e) { return cursor.GetError(e); });
  }
}

// A GUID column counts as text here, so it shares the terminator and length-word handling of the
// string types.
bool IsAnsiText(Word dataType) { return dataType == dtString || dataType == dtExtString || dataType == dtGuid; }
bool IsWideText(Word dataType) { return dataType == dtWideString || dataType == dtExtWideString; }
bool IsVarBytes(Word dataType) { return dataType == dtVarBytes || dataType == dtExtVarBytes; }
// The first half of a two-unit character. Places that cut a text test the last unit kept, so that
// half a pair is not left at the end.
bool IsHighSurrogate(WideChar c) { return c >= 0xD800 && c <= 0xDBFF; }

// Being noreturn, it lets the mapping switches end in it without a return value after them.
[[noreturn]] void UnknownDataType(Integer code) {
  AssertFailedW(u"Unknown data type (" + IntToStr(code) + u")", __FILE__, __LINE__);
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

TMemSQLCursor::TMemSQLCursor(Cardinal AIdeVer) : TKySQLObject(otCursor, AIdeVer) {
  // The qualified name picks this class's store, whatever a derived class defines. Another store
  // can be put in its place through SetNativeRecordSet.
  SetNativeRecordSet(TMemSQLCursor::CreateRecordSet());
  // The count starts at 0, not 1: creating a cursor gives no reference, and the first _AddRef
  // brings it to 1.
  FRefCount.store(0, std::memory_order_release);
}

TMemSQLCursor::~TMemSQLCursor() {
  // _Release does not delete the cursor, so whoever owns it destroys it, and only after the last
  // reference has gone.
  assert(FRefCount.load(std::memory_order_acquire) == 0 && "cursor destroyed while references are held");
  // The buffer's values belong to the store's layout: it goes first.
  FRecBuf.reset();
  FOwnedRecordSet.reset();
}

std::unique_ptr<TMemData> TMemSQLCursor::CreateRecordSet() {
  auto store = std::make_unique<TMemData>();
  // AddField calls InitFields itself after each new column, so the store need not do so on its
  // own.
  store->SetAutoInitFields(false);
  return store;
}

// Takes ownership of the store; FRecordSet is a plain pointer to the same object. The buffer goes
// first because it was built for the old store, and no new one is made here: rows can be read only
// after Open or SetData.
void TMemSQLCursor::SetNativeRecordSet(std::unique_ptr<TMemData> store) {
  FRecBuf.reset();
  FOnRow = false;
  FOwnedRecordSet = std::move(store);
  FRecordSet = FOwnedRecordSet.get();
}

// Attaches a store the cursor does not own, which must outlive its use here, or makes a fresh
// buffer for the present one. In both cases the cursor is on no row afterwards.
void TMemSQLCursor::SetData(TMemData* store) {
  FRecBuf.reset();
  FOnRow = false;
  // Open passes the cursor's own store. Without this test that store would be freed while still in
  // use.
  if (store != FRecordSet) {
    // The old store is moved to a local and dies at the end of the block, after FRecordSet already
    // points to the new one.
    std::unique_ptr<TMemData> old = std::move(FOwnedRecordSet);
    FRecordSet = store;
  }
  if (FRecordSet) {
    // The buffer becomes the member only once it is allocated. If AllocBuffer throws, FRecBuf
    // stays empty and the cursor counts as not open.
    auto buffer = std::make_unique<TDataHelper>(FRecordSet);
    buffer->AllocBuffer();
    FRecBuf = std::move(buffer);
  }
}

// Null while the cursor is not open; the getters answer that as a null value, not as an error.
void* TMemSQLCursor::RecBuf() const noexcept { return FRecBuf ? FRecBuf->GetRecBuf() : nullptr; }

TFieldDesc* TMemSQLCursor::ColumnField(Word column) const {
  if (!FRecordSet) throw Exception(UnicodeString(u"The cursor has no record set"));
  const TFieldDescs& fields = FRecordSet->Fields();
  // Columns count from 1, the list from 0. The range is tested before the subtraction, and the
  // error reports the list index: column 0 gives -1.
  if (column < 1 || column > fields.Count()) ListIndexError(Integer{column} - 1);
  return fields.GetItems(column - 1);
}

bool TMemSQLCursor::IsLongText(const TFieldDesc* field) const noexcept {
  // The limits themselves still count as strings: an ANSI length of 32765 is a string, 32766 a
  // memo.
  return (IsAnsiText(field->FDataType) && field->FLength > kMaxAnsiLength) ||
         (IsWideText(field->FDataType) && field->FLength > kMaxWideLength);
}

// Keeps the message for getErrorMessage. A later error overwrites it, and a success does not clear
// it.
Word TMemSQLCursor::GetError(const std::exception& e) {
  FErrorMsg = MessageOf(e);
  return dbxrFailure;
}

// getBlobSize and getBlob pass this answer on to the store, so both must use the same test for
// sizes and data to agree.
bool TMemSQLCursor::IsUnicodeBlobType(Word dataType) { return dataType == dtWideMemo; }

// Supports nothing beyond what QueryInterface answers itself.
bool TMemSQLCursor::SupportsInterface(const TGUID&) { return false; }

UnicodeString TMemSQLCursor::GetObjectTypeName(TFieldDesc*) { return {}; }

// ---- Opening, closing, rows -----------------------------------------------------------------

void TMemSQLCursor::Open() {
  if (!FRecordSet) throw Exception(UnicodeString(u"The cursor has no record set"));
  FRecordSet->Open();
  // Done after the store is open: gives a fresh buffer and puts the cursor before the first row,
  // also when it was open already.
  SetData(FRecordSet);
}

// Drops the buffer before closing the store, the same order as in the destructor. It can be called
// repeatedly, and _Release calls it when the last reference goes.
Word TMemSQLCursor::Close() noexcept {
  return Answered(*this, [&]() -> Word {
    FOnRow = false;
    FRecBuf.reset();
    if (FRecordSet) FRecordSet->Close();
    return dbxrSuccess;
  });
}

bool TMemSQLCursor::NextRecord() {
  if (!FRecBuf) throw Exception(UnicodeString(u"The cursor is not open"));
  // Cleared first, so that if the step throws, the getters see no current row instead of reading a
  // half-loaded one.
  FOnRow = false;
  FOnRow = FRecBuf->NextRecord();
  return FOnRow;
}

Word TMemSQLCursor::next() noexcept {
  return Answered(*this, [&]() -> Word {
    // Running out of rows is an ordinary result code; no message is stored for it.
    return NextRecord() ? dbxrSuccess : dbxrEndOfRows;
  });
}

// Only moves the position. No row is current until the next NextRecord, so getters answer null in
// between.
void TMemSQLCursor::FirstRecord() {
  FOnRow = false;
  if (FRecordSet) FRecordSet->SetToBegin();
}

// ---- Fill helpers ---------------------------------------------------------------------------

void TMemSQLCursor::AddField(std::unique_ptr<TFieldDesc> field) {
  if (!FRecordSet) throw Exception(UnicodeString(u"The cursor has no record set"));
  // Rows and the buffer of the old layout cannot be read with the new one.
  FRecBuf.reset();
  FOnRow = false;
  FRecordSet->Close();
  TFieldDescs& fields = FRecordSet->Fields();
  // Numbers follow the order of adding, from 1, like the framework's column numbers: with two
  // fields present the new one gets 3.
  field->FFieldNo = static_cast<Word>(fields.Count() + 1);
  // The slot the store's layout needs (length word and terminator included).
  field->FSize = FRecordSet->GetBufferSize(field->FDataType, field->FLength);
  // The list takes over the descriptor; release and the new pointer only change the pointer's type
  // on the way.
  fields.Add(std::unique_ptr<TObject>(field.release()));
  // Lays out the record again with the new field. The cursor is left closed, so Open must follow
  // before rows are filled or read.
  FRecordSet->InitFields();
}

void TMemSQLCursor::AddField(const UnicodeString& name, Word dataType, Integer length) {
  if (!FRecordSet) throw Exception(UnicodeString(u"The cursor has no record set"));
  // The descriptor keeps the length in 16 bits. Without the test 65536 would be stored as 0.
  if (length > 0xFFFF) throw Exception(u"Field length " + IntToStr(length) + u" is out of range");
  std::unique_ptr<TFieldDesc> field = FRecordSet->CreateFieldDesc();
  field->FName = name;
  field->FActualName = name;
  field->SetDataType(dataType);
  // A length of 0 or less leaves the descriptor's own length as it is, which suits types without a
  // declared length.
  if (length > 0) field->FLength = static_cast<Word>(length);
  AddField(std::move(field));
}

namespace {
// Turns use of a cursor that is not open into an exception with a message, where the bare pointer
// would be dereferenced as null.
TDataHelper& Buffer(const std::unique_ptr<TDataHelper>& recBuf) {
  if (!recBuf) throw Exception(UnicodeString(u"The cursor is not open"));
  return *recBuf;
}
}  // namespace

Variant TMemSQLCursor::GetFieldValue(Integer fieldNo) { return Buffer(FRecBuf).GetFieldValue(fieldNo); }
void TMemSQLCursor::SetFieldValue(Integer fieldNo, const Variant& value) {
  Buffer(FRecBuf).SetFieldValue(fieldNo, value);
}
// InitRecord prepares the buffer, SetFieldValue fills it column by column, and AppendRecord puts
// it into the store. Each of them needs an open cursor.
void TMemSQLCursor::InitRecord() { Buffer(FRecBuf).InitRecord(); }
void TMemSQLCursor::AppendRecord() { Buffer(FRecBuf).AppendRecord(); }
void TMemSQLCursor::UpdateRecord() { Buffer(FRecBuf).PutRecord(); }

// ---- Type mapping ---------------------------------------------------------------------------

Word TMemSQLCursor::ToDataType(Word type, Word subType) {
  // The older generation has no 4-byte float, 8-bit integer or variant types.
  if (IsOlderGeneration(IdeVer()) &&
      (type == fldSINGLE || type == fldINT8 || type == fldUINT8 || type == fldVARIANT))
    UnknownDataType(type);
  switch (type) {
    case fldZSTRING: return subType == fldstWIDEMEMO ? dtWideString : dtString;
    case fldDATE: return dtDate;
    case fldBLOB:
      // Only the two memo subtypes are told apart; a blob with any other subtype is taken as
      // binary.
      if (subType == fldstMEMO) return dtMemo;
      if (subType == fldstWIDEMEMO) return dtWideMemo;
      return dtBlob;
    case fldBOOL: return dtBoolean;
    case fldINT16:
    // An unsigned byte is at most 255, which a signed 16-bit integer holds without loss.
    case fldUINT8: return dtInt16;
    // Unsigned values from 2^15 and 2^31 on do not fit the signed types of their width.
    case fldUINT16: return dtUInt16;
    case fldINT32: return dtInt32;
    case fldUINT32: return dtUInt32;
    case fldFLOAT: return subType == fldstMONEY ? dtMoney : dtFloat;
    case fldBCD:
    case fldFMTBCD: return dtFMTBCD;
    case fldBYTES: return dtBytes;
    case fldTIME: return dtTime;
    case fldTIMESTAMP:
    case fldDATETIME: return dtDateTime;
    case fldVARBYTES: return dtVarBytes;
    case fldCURSOR: return dtCursor;
    case fldINT64: return dtInt64;
    case fldADT: return dtObject;
    case fldARRAY: return dtArray;
    case fldREF: return dtReference;
    case fldTABLE: return dtTable;
    case fldWIDESTRING: return dtWideString;
    // Widened to double. The way back through FromDataType therefore gives fldFLOAT, not
    // fldSINGLE.
    case fldSINGLE: return dtFloat;
    case fldINT8: return dtInt8;
    case fldVARIANT: return dtVariant;
    default: UnknownDataType(type);
  }
}

// The forms chosen here, the sizes in GetColLength and the bytes written by GetField belong
// together. Changing one alone makes the framework read a value in the wrong form or reserve too
// little room for it. Length and scale are not used by this mapping.
void TMemSQLCursor::FromDataType(Word dataType, Integer, Integer, Word& type, Word& subType) {
  // The narrow generation gets 8-bit integers as 16-bit ones and 4-byte floats as doubles.
  const bool narrow = IsNarrowTypeGeneration(IdeVer());
  subType = 0;
  if (IsOlderGeneration(IdeVer())) {
    // Its BCD types are the other way round, and a variant travels as text.
    switch (dataType) {
      // Without large integers a 64-bit value travels as a BCD record, and GetField converts it
      // when it is read.
      case dtInt64: type = FEnableLargeint ? fldINT64 : fldBCD; return;
      case dtCurrency: type = fldBCD; return;
      case dtFMTBCD: type = fldFMTBCD; return;
      case dtVariant: type = fldZSTRING; return;
      // Types that are the same for both generations go on to the common table below.
      default: break;
    }
  }
  switch (dataType) {
    case dtString:
    case dtExtString: type = fldZSTRING; return;
    case dtWideString:
    case dtExtWideString:
      type = fldWIDESTRING;
      subType = fldstWIDEMEMO;
      return;
    case dtInt8:
    // On the narrow generation both become fldINT16: -1 and 255 fit a signed 16-bit value alike.
    case dtUInt8: type = narrow ? fldINT16 : (dataType == dtInt8 ? fldINT8 : fldUINT8); return;
    case dtInt16: type = fldINT16; return;
    // 16-bit signed would show values from 32768 on as negative.
    case dtUInt16: type = fldUINT16; return;
    case dtInt32: type = fldINT32; return;
    case dtInt64: type = FEnableLargeint ? fldINT64 : fldFMTBCD; return;
    case dtUInt32: type = fldUINT32; return;
    case dtSingle: type = narrow ? fldFLOAT : fldSINGLE; return;
    case dtFloat: type = fldFLOAT; return;
    case dtMoney:
      type = fldFLOAT;
      subType = fldstMONEY;
      return;
    case dtCurrency: type = fldFMTBCD; return;
    case dtFMTBCD: type = fldBCD; return;
    case dtDate: type = fldDATE; return;
    case dtTime: type = fldTIME; return;
    case dtDateTime: type = fldDATETIME; return;
    case dtBoolean: type = fldBOOL; return;
    case dtBytes: type = fldBYTES; return;
    case dtVarBytes:
    case dtExtVarBytes: type = fldVARBYTES; return;
    case dtBlob:
      type = fldBLOB;
      subType = fldstBINARY;
      return;
    case dtMemo:
      type = fldBLOB;
      subType = fldstMEMO;
      return;
    case dtWideMemo:
      type = fldBLOB;
      subType = fldstWIDEMEMO;
      return;
    case dtVariant: type = fldVARIANT; return;
    case dtObject: type = fldADT; return;
    case dtReference: type = fldREF; return;
    case dtArray: type = fldARRAY; return;
    case dtTable: type = fldTABLE; return;
    case dtCursor: type = fldCURSOR; return;
    default: UnknownDataType(dataType);
  }
}

void TMemSQLCursor::FromDataType(TFieldDesc* field, Word& type, Word& subType) {
  // Texts longer than the string types carry go as memos, read whole through the blob
  // getters.
  if (IsLongText(field)) {
    // A dtString of length 40000 becomes fldBLOB with fldstMEMO. Its field is still a string in
    // the store, which is why getBlobSize and getBlob also have a branch for texts.
    type = fldBLOB;
    subType = IsWideText(field->FDataType) ? fldstWIDEMEMO : fldstMEMO;
    return;
  }
  FromDataType(field->FDataType, field->FLength, field->FScale, type, subType);
  // Only this overload sees the descriptor, so the fixed-length mark is added after the plain
  // mapping.
  if (type == fldZSTRING && field->FFixed) subType = fldstFIXED;
}

// Gives the size the framework reserves for a value. GetField uses the same number as its limit
// when copying, so a smaller answer cuts values and one larger than the real buffer would let it
// write too far.
Integer TMemSQLCursor::GetColLength(TFieldDesc* field) {
  const Integer length = field->FLength;
  switch (field->FDataType) {
    case dtString:
    // The terminator is counted: length 10 gives 11, and 32765 gives 32766. Anything longer
    // reports the fixed 32767.
    case dtExtString: return length > kMaxAnsiLength ? 32767 : length + 1;
    case dtWideString:
    case dtExtWideString:
      // The older generation counts bytes.
      if (IsOlderGeneration(IdeVer())) return length > kMaxWideLength ? 32765 : length * 2 + 2;
      return length > kMaxWideLength ? 32765 : length + 1;
    case dtInt8:
    case dtUInt8:
    case dtInt16:
    case dtUInt16:
    // Two bytes, because GetField writes a boolean as a whole Word even when the store's slot is
    // one byte.
    case dtBoolean: return 2;
    case dtInt32:
    case dtUInt32:
    case dtDate:
    case dtTime: return 4;
    // Eight where GetField widens the value to a double, four where it copies the float as it is.
    case dtSingle: return IsNarrowTypeGeneration(IdeVer()) ? 8 : 4;
    case dtFloat:
    case dtMoney: return 8;
    // The BCD forms are whole 34-byte records.
    case dtInt64: return FEnableLargeint ? 8 : static_cast<Integer>(sizeof(TBcd));
    case dtCurrency:
    case dtFMTBCD: return static_cast<Integer>(sizeof(TBcd));
    case dtDateTime: return static_cast<Integer>(sizeof(TSQLTimeStamp));
    case dtBytes:
    case dtVarBytes:
    // Without the leading length word; GetField adds those two bytes to its capacity.
    case dtExtVarBytes: return length;
    case dtObject: return 0;
    // A field nested under a parent reports its declared length, any other one its slot in the
    // record.
    default: return field->FParentField ? length : field->FSize;
  }
}

Integer TMemSQLCursor::GetColPrecision(TFieldDesc* field) {
  const Integer length = field->FLength;
  switch (field->FDataType) {
    // With no declared length the answer is 19, the number of digits in the largest signed 64-bit
    // value.
    case dtInt64: return length ? length : 19;
    case dtFloat: return length ? length : 38;
    // Caps the precision at 32 digits. An undeclared precision stays 0.
    case dtFMTBCD: return std::min(length, 32);
    // The store keeps no object or array types: no attribute count, no array size.
    case dtObject:
    case dtArray: return 0;
    // The cap matters because getColumnPrecision narrows the result to 16 signed bits, where 32768
    // would turn negative.
    default: return std::min(length, 32767);
  }
}

Integer TMemSQLCursor::GetColScale(TFieldDesc* field) {
  switch (field->FDataType) {
    case dtString:
    // A scale above 64 is reported as 0: 64 stays, 65 becomes 0.
    case dtFloat: return field->FScale <= 64 ? field->FScale : 0;
    case dtMoney: return 4;
    case dtObject:
    // Follows the precision, so the two answers stay alike for these types, at present 0.
    case dtArray: return GetColPrecision(field);
    default: return field->FScale;
  }
}

// ---- Options and column descriptions ------------------------------------------------------

Word TMemSQLCursor::SetOption(Integer, NativeInt) noexcept { return dbxrSuccess; }

// The only option with an answer is the type name of an object or array column. The value buffer
// works both ways: its first Word brings the column number, and the name is written behind it.
Word TMemSQLCursor::GetOption(Integer id, void* value, Integer length, Integer& outLength) noexcept {
  outLength = 0;
  if (id != eCurObjectTypeName) return dbxrSuccess;
  return Answered(*this, [&]() -> Word {
    if (!value || length < static_cast<Integer>(sizeof(Word))) return dbxrBufferTooSmall;
    TFieldDesc* field = ColumnField(Load<Word>(value));
    // Not an error: a column of another type succeeds with outLength 0 and an untouched buffer.
    if (field->FDataType != dtObject && field->FDataType != dtArray) return dbxrSuccess;
    const UnicodeString name = GetObjectTypeName(field);
    const size_t room = static_cast<size_t>(length) - sizeof(Word);
    // There must be room for at least the terminator after the column number.
    if (room < sizeof(WideChar)) return dbxrBufferTooSmall;
    const Integer copied = CopyWideText(name, static_cast<Byte*>(value) + sizeof(Word), room);
    // In bytes, terminator included but not the leading Word: five characters copied give 12.
    outLength = (copied + 1) * static_cast<Integer>(sizeof(WideChar));
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::getErrorMessage(void* buffer, size_t bufferBytes) noexcept {
  // A buffer that cannot hold even the terminator is refused; a larger one that is still too short
  // gets the text cut.
  if (!buffer || bufferBytes < sizeof(WideChar)) return dbxrBufferTooSmall;
  CopyWideText(FErrorMsg, buffer, bufferBytes);
  return dbxrSuccess;
}

Word TMemSQLCursor::getErrorMessageLen(Word& length) noexcept {
  // Counts characters without the terminator. The clamp keeps a message of 65536 characters from
  // being reported as length 0.
  length = static_cast<Word>(std::min<size_t>(FErrorMsg.size(), 0xFFFF));
  return dbxrSuccess;
}

Word TMemSQLCursor::getColumnCount(Word& count) noexcept {
  // Without a record set the count is 0 and the call still succeeds.
  count = FRecordSet ? static_cast<Word>(FRecordSet->Fields().Count()) : 0;
  return dbxrSuccess;
}

namespace {
// The name a column shows: the array element's own name under an array.
UnicodeStringView ColumnNameOf(const TFieldDesc* field) {
  const UnicodeString& name =
      field->FParentField && field->FParentField->FDataType == dtArray ? field->FActualName : field->FName;
  UnicodeStringView view(name);
  if (view.size() > kColumnNameLimit) {
    size_t cut = kColumnNameCut;
    // If the 128th unit opens a surrogate pair, its partner falls beyond the cut, so 127 units are
    // kept. A name of 257 units stays whole, one of 258 is cut.
    if (IsHighSurrogate(view[cut - 1])) --cut;
    view = view.substr(0, cut);
  }
  return view;
}
}  // namespace

Word TMemSQLCursor::getColumnName(Word column, void* buffer, size_t bufferBytes) noexcept {
  return Answered(*this, [&]() -> Word {
    const UnicodeStringView name = ColumnNameOf(ColumnField(column));
    // Tested after the column lookup, so a wrong column number is reported as such even when the
    // buffer is unusable.
    if (!buffer || bufferBytes < sizeof(WideChar)) return dbxrBufferTooSmall;
    // Writes at most 258 units, 516 bytes, however large a buffer the caller announces: the
    // longest name and its terminator.
    CopyWideText(name, buffer, std::min(bufferBytes, (kColumnNameLimit + 1) * sizeof(WideChar)));
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::getColumnNameLength(Word column, Word& length) noexcept {
  return Answered(*this, [&]() -> Word {
    // Goes through ColumnNameOf like getColumnName, so the length fits the name after any cut. The
    // terminator is not counted.
    length = static_cast<Word>(ColumnNameOf(ColumnField(column)).size());
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::getColumnType(Word column, Word& type, Word& subType) noexcept {
  return Answered(*this, [&]() -> Word {
    FromDataType(ColumnField(column), type, subType);
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::getColumnLength(Word column, Cardinal& length) noexcept {
  return Answered(*this, [&]() -> Word {
    // Characters or bytes depending on type and generation, as GetColLength decides.
    length = static_cast<Cardinal>(GetColLength(ColumnField(column)));
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::getColumnPrecision(Word column, SmallInt& precision) noexcept {
  return Answered(*this, [&]() -> Word {
    precision = static_cast<SmallInt>(GetColPrecision(ColumnField(column)));
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::getColumnScale(Word column, SmallInt& scale) noexcept {
  return Answered(*this, [&]() -> Word {
    scale = static_cast<SmallInt>(GetColScale(ColumnField(column)));
    return dbxrSuccess;
  });
}

Word TMemSQLCursor::isNullable(Word, Integer& nullable) noexcept {
  // The flags answer -1 for yes and 0 for no, as blank does. This and the four flags after it are
  // fixed answers: the column number is not looked at, so one out of range succeeds too.
  nullable = -1;
  return dbxrSuccess;
}
Word TMemSQLCursor::isAutoIncrement(Word, Integer& autoIncrement) noexcept {
  autoIncrement = 0;
  return dbxrSuccess;
}
Word TMemSQLCursor::isReadOnly(Word, Integer& readOnly) noexcept {
  readOnly = 0;
  return dbxrSuccess;
}
Word TMemSQLCursor::isSearchable(Word, Integer& searchable) noexcept {
  searchable = -1;
  return dbxrSuccess;
}
Word TMemSQLCursor::isBlobSizeExact(Word, Integer& exact) noexcept {
  exact = -1;
  return dbxrSuccess;
}

// ---- Values ---------------------------------------------------------------------------------

Word TMemSQLCursor::ReadWhole(TFieldDesc* field, void* rec) {
  const Word dataType = field->FDataType;
  // Text and byte fields start with a length word at FOffset. A field without it would have its
  // data read as a length.
  KY_ASSERT_MSG(field->FHasValueLen, "Text field without a value length");
  // The length word bounds what the store copies (it cuts to the slot or heap buffer).
  const size_t units = Load<Word>(static_cast<Byte*>(rec) + field->FOffset);
  size_t bytes;
  // Ten units need 22 bytes as wide text (terminator included), 12 as variable bytes (length word
  // in front) and 11 as ANSI text. Fixed bytes take the larger of the length and the mapped size.
  if (IsWideText(dataType)) bytes = (units + 1) * sizeof(WideChar);
  else if (IsVarBytes(dataType)) bytes = units + sizeof(Word);
  else if (dataType == dtBytes) bytes = std::max<size_t>(units, field->GetMapLength());
  else bytes = units + 1;
  // The scratch buffer only grows and is used again for the next value, so its content holds only
  // until the next ReadWhole.
  if (FScratch.size() < bytes) FScratch.resize(bytes);
  Word length = 0;
  bool blank = false;
  FRecordSet->GetField(field, rec, FScratch.data(), length, blank);
  // The length is in the value's own units: characters for wide text, bytes otherwise, without
  // terminator or length word.
  return length;
}

// Writes a text or byte value into the caller's buffer, at most capacity bytes of it. Capacity is
// always in bytes, also for wide text.
void TMemSQLCursor::CopyBounded(TFieldDesc* field, void* rec, void* buffer, size_t capacity) {
  const Word dataType = field->FDataType;
  KY_ASSERT_MSG(field->FHasValueLen, "Text field without a value length");
  const size_t units = Load<Word>(static_cast<Byte*>(rec) + field->FOffset);
  const bool wide = IsWideText(dataType);
  const bool varBytes = IsVarBytes(dataType);
  const bool bytes = dataType == dtBytes;
  size_t need;
  if (wide) need = (units + 1) * sizeof(WideChar);
  else if (varBytes) need = units + sizeof(Word);
  else if (bytes) need = std::max<size_t>(units, field->GetMapLength());
  else need = units + 1;
  Word length = 0;
  bool blank = false;
  // The store's GetField takes no buffer size, so the need is worked out beforehand. The direct
  // copy is allowed only if terminator or length word fits as well.
  if (need <= capacity) {
    // The usual case: one copy, straight from the record.
    FRecordSet->GetField(field, rec, buffer, length, blank);
    return;
  }
  // Longer than the column's reported length: cut to it.
  const size_t whole = ReadWhole(field, rec);
  Byte* out = static_cast<Byte*>(buffer);
  if (wide) {
    // A capacity of 22 bytes gives room for 11 units: at most 10 of text and the terminator.
    const size_t room = capacity / sizeof(WideChar);
    if (room == 0) return;
    size_t n = std::min(whole, room - 1);
    // Checked only when the text is really cut: a value that ends in a lone high surrogate by
    // itself is passed on unchanged.
    if (n > 0 && n < whole && IsHighSurrogate(Load<WideChar>(FScratch.data() + (n - 1) * sizeof(WideChar)))) --n;
    std::memcpy(out, FScratch.data(), n * sizeof(WideChar));
    Put<WideChar>(out + n * sizeof(WideChar), 0);
  } else if (varBytes) {
    if (capacity < sizeof(Word)) return;
    const size_t n = std::min(whole, capacity - sizeof(Word));
    // The length word must state the cut length. With the original one the framework would read
    // beyond what was copied.
    Put<Word>(out, static_cast<Word>(n));
    std::memcpy(out + sizeof(Word), FScratch.data() + sizeof(Word), n);
  } else if (bytes) {
    // The scratch buffer holds at least need bytes, and need is larger than capacity here, so the
    // read stays inside it.
    std::memcpy(out, FScratch.data(), capacity);
  } else {
    if (capacity == 0) return;
    const size_t n = std::min(whole, capacity - 1);
    std::memcpy(out, FScratch.data(), n);
    out[n] = 0;
  }
}

// Serves all typed getters but getTimeStamp. The column's type decides what is written, not the
// getter called, so the buffer must suit the type and length reported for the column.
void TMemSQLCursor::GetField(Word column, void* buffer, Integer& blank) {
  TFieldDesc* field = ColumnField(column);
  void* rec = RecBuf();
  // The order of the tests matters: GetNull is reached only with a current row and an existing
  // buffer. Without a row the value is null, not an error.
  if (!FOnRow || !rec || FRecordSet->GetNull(field, rec)) {
    blank = -1;
    return;
  }
  blank = 0;
  // Values start at FDataOffset, while FOffset is where the length word of text and byte fields
  // lies.
  const Byte* data = static_cast<const Byte*>(rec) + field->FDataOffset;
  const bool narrow = IsNarrowTypeGeneration(IdeVer());
  switch (field->FDataType) {
    case dtString:
    case dtExtString:
    case dtGuid:
    case dtBytes:
      // The maximum with 0 comes before the cast, as a negative length would turn into a huge
      // capacity.
      CopyBounded(field, rec, buffer, static_cast<size_t>(std::max(GetColLength(field), 0)));
      return;
    case dtWideString:
    case dtExtWideString: {
      const size_t reported = static_cast<size_t>(std::max(GetColLength(field), 0));
      // The reported length is in bytes only on the older generation. Elsewhere 11 characters
      // become a capacity of 22 bytes.
      CopyBounded(field, rec, buffer, IsOlderGeneration(IdeVer()) ? reported : reported * sizeof(WideChar));
      return;
    }
    case dtVarBytes:
    case dtExtVarBytes:
      // The framework reserves the length word in front of the reported length.
      CopyBounded(field, rec, buffer, static_cast<size_t>(std::max(GetColLength(field), 0)) + sizeof(Word));
      return;
    // The low byte holds the value whether the slot is one byte or a 16-bit word.
    case dtInt8: {
      // Read as signed before widening: the byte 0xFF is -1 and is written as 0xFFFF on the narrow
      // generation, not as 255.
      const auto v = static_cast<ShortInt>(data[0]);
      if (narrow) Put<SmallInt>(buffer, v);
      else Put<ShortInt>(buffer, v);
      return;
    }
    case dtUInt8:
      if (narrow) Put<Word>(buffer, data[0]);
      else Put<Byte>(buffer, data[0]);
      return;
    case dtBoolean: {
      // Any nonzero value counts as true and is written as 1. The slot's size decides whether one
      // or two bytes are examined.
      const bool v = field->FSize >= 2 ? Load<Word>(data) != 0 : data[0] != 0;
      Put<Word>(buffer, v ? 1 : 0);
      return;
    }
    case dtInt16:
    case dtUInt16: std::memcpy(buffer, data, sizeof(Word)); return;
    case dtInt32:
    case dtUInt32: std::memcpy(buffer, data, sizeof(Integer)); return;
    case dtInt64:
      // Follows the same switch as FromDataType and GetColLength: eight bytes as they are, or a
      // whole BCD record.
      if (FEnableLargeint) std::memcpy(buffer, data, sizeof(Int64));
      else Put<TBcd>(buffer, Int64ToBcd(Load<Int64>(data)));
      return;
    case dtSingle:
      if (narrow) Put<double>(buffer, Load<float>(data));
      else std::memcpy(buffer, data, sizeof(float));
      return;
    case dtFloat:
    case dtMoney: std::memcpy(buffer, data, sizeof(double)); return;
    case dtCurrency: {
      // The framework reads the column as FMTBCD.
      const Currency value = Currency::FromRaw(Load<Int64>(data));
      TBcd bcd;
      const Integer precision = GetColPrecision(field);
      // The declared precision and scale are tried first. If none is declared or the value does
      // not fit them, it is converted without limits rather than refused.
      if (precision <= 0 || !CurrToBCD(value, bcd, precision, GetColScale(field))) CurrToBCD(value, bcd);
      Put<TBcd>(buffer, bcd);
      return;
    }
    case dtFMTBCD: {
      const TBcd stored = Load<TBcd>(data);
      TBcd scaled;
      // Brings the number to the column's precision and scale where that succeeds; otherwise the
      // stored digits go out unchanged.
      Put<TBcd>(buffer, NormalizeBcd(stored, scaled, GetColPrecision(field), GetColScale(field)) ? scaled : stored);
      return;
    }
    case dtDate: FRecordSet->GetDateFromBuf(data, buffer, 3); return;
    case dtTime: FRecordSet->GetDateFromBuf(data, buffer, 2); return;
    // The store keeps date and time as one double, which is taken apart into the framework's time
    // stamp record.
    case dtDateTime: Put<TSQLTimeStamp>(buffer, DateTimeToSQLTimeStamp(Load<double>(data))); return;
    case dtVariant:
    case dtObject:
      throw Exception(u"Column " + IntToStr(column) + u" has no value form the framework reads");
    default: {
      // As the store holds it, within the reported length.
      const Integer written = field->FIsBlob ? static_cast<Integer>(sizeof(void*)) : field->FSize;
      if (written > GetColLength(field))
        throw Exception(u"Column " + IntToStr(column) + u" has no value form the framework reads");
      Word length = 0;
      bool isBlank = false;
      FRecordSet->GetField(field, rec, buffer, length, isBlank);
      return;
    }
  }
}

namespace {
template <class Cursor>
Word ReadValue(Cursor& cursor, Word column, void* buffer, Integer& blank) noexcept {
  // Passing blank along matters: GetField sets it to 0 before converting, so a failure halfway has
  // to turn it back to null.
  return Answered(cursor, [&]() -> Word {
    cursor.GetField(column, buffer, blank);
    return dbxrSuccess;
  }, &blank);
}
}  // namespace

// This getter and the ones after it up to getBytes do the same work. They stay separate because
// the framework calls one for each value type.
Word TMemSQLCursor::getShort(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getByte(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getString(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getWideString(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getLong(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getInt64(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getDouble(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getBcd(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getTime(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getDate(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}
Word TMemSQLCursor::getBytes(Word column, void* buffer, Integer& blank) noexcept {
  return ReadValue(*this, column, buffer, blank);
}

Word TMemSQLCursor::getTimeStamp(Word column, void* buffer, Integer& blank) noexcept {
  return Answered(*this, [&]() -> Word {
    TFieldDesc* field = ColumnField(column);
    void* rec = RecBuf();
    blank = -1;
    if (!FOnRow || !rec) return dbxrSuccess;
    Variant value;
    // Goes through a Variant, unlike the other getters, so the column need not be stored as date
    // and time as long as its value converts to one.
    FRecordSet->GetFieldAsVariant(field, rec, value);
    if (value.IsNull() || value.IsEmpty()) return dbxrSuccess;
    // Written before blank is cleared, so a value that does not convert leaves the column null.
    Put<TSQLTimeStamp>(buffer, DateTimeToSQLTimeStamp(value.AsDateTime()));
    blank = 0;
    return dbxrSuccess;
  }, &blank);
}

Word TMemSQLCursor::getBlobSize(Word column, Cardinal& size, Integer& blank) noexcept {
  return Answered(*this, [&]() -> Word {
    size = 0;
    blank = -1;
    TFieldDesc* field = ColumnField(column);
    void* rec = RecBuf();
    // A null value gives size 0 and blank -1 with success, so callers tell it from an empty blob
    // by blank.
    if (!FOnRow || !rec || FRecordSet->GetNull(field, rec)) return dbxrSuccess;
    blank = 0;
    const Word dataType = field->FDataType;
    if (field->FIsBlob) {
      size = FRecordSet->GetBlobSize(field, rec, false, IsUnicodeBlobType(dataType));
    } else if (IsAnsiText(dataType) || IsWideText(dataType) || IsVarBytes(dataType) || dataType == dtBytes) {
      // The size is in bytes, without terminator or length word: ten wide characters give 20. The
      // value is read whole to learn its length.
      size = static_cast<Cardinal>(ReadWhole(field, rec)) * (IsWideText(dataType) ? sizeof(WideChar) : 1);
    } else {
      throw Exception(u"Column " + IntToStr(column) + u" is not a blob column");
    }
    return dbxrSuccess;
  }, &blank);
}

Word TMemSQLCursor::getBlob(Word column, void* buffer, Integer& blank, Cardinal length) noexcept {
  return getBlob(column, buffer, blank, 0, length);
}

Word TMemSQLCursor::getBlob(Word column, void* buffer, Integer& blank, Cardinal offset, Cardinal length) noexcept {
  return Answered(*this, [&]() -> Word {
    blank = -1;
    TFieldDesc* field = ColumnField(column);
    void* rec = RecBuf();
    // For a null value the buffer is left as it was; callers must look at blank first.
    if (!FOnRow || !rec || FRecordSet->GetNull(field, rec)) return dbxrSuccess;
    blank = 0;
    // A blob read of 0 bytes means "to the end" to the store.
    if (length == 0) return dbxrSuccess;
    const Word dataType = field->FDataType;
    if (field->FIsBlob) {
      FRecordSet->ReadBlob(field, rec, offset, length, buffer, false, IsUnicodeBlobType(dataType));
    } else if (IsAnsiText(dataType) || IsWideText(dataType) || IsVarBytes(dataType) || dataType == dtBytes) {
      // Offset and length count bytes, for wide text too, which matches what getBlobSize reports.
      const size_t unit = IsWideText(dataType) ? sizeof(WideChar) : 1;
      const size_t whole = static_cast<size_t>(ReadWhole(field, rec)) * unit;
      // Variable bytes have their length word in front in the scratch buffer, and it is not part
      // of the value.
      const Byte* from = FScratch.data() + (IsVarBytes(dataType) ? sizeof(Word) : 0);
      // With 20 bytes in all, offset 16 and length 10 copy 4. An offset at or past the end copies
      // nothing; without the test the unsigned subtraction would wrap to a huge count.
      if (offset < whole) std::memcpy(buffer, from + offset, std::min<size_t>(length, whole - offset));
    } else {
      throw Exception(u"Column " + IntToStr(column) + u" is not a blob column");
    }
    return dbxrSuccess;
  }, &blank);
}

// ---- Interface references -------------------------------------------------------------------

Integer TMemSQLCursor::QueryInterface(const TGUID& iid, void** object) noexcept {
  if (!object) return E_NOINTERFACE_RESULT;
  bool supported = iid == kIID_IUnknown;
  if (!supported) {
    try {
      // SupportsInterface may throw, but this function is noexcept, so an exception counts as "not
      // supported".
      supported = SupportsInterface(iid);
    } catch (...) {
      supported = false;
    }
  }
  if (!supported) {
    *object = nullptr;
    return E_NOINTERFACE_RESULT;
  }
  *object = this;
  // The pointer handed out carries a reference of its own, which the caller gives back with
  // _Release.
  _AddRef();
  return 0;
}

// fetch_add returns the count before the step, hence the + 1 for the new one.
Integer TMemSQLCursor::_AddRef() noexcept { return FRefCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

Integer TMemSQLCursor::_Release() noexcept {
  Integer current = FRefCount.load(std::memory_order_acquire);
  do {
    // A release without a matching reference leaves the count at 0. A plain decrement would take
    // it below zero, which is why the loop tests before it exchanges; a failed exchange reloads
    // current and the test runs again.
    if (current <= 0) return 0;
  } while (!FRefCount.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
  // current is the count before this release, so exactly one caller sees 1 here. The cursor is
  // closed, not deleted; its owner may open it again or destroy it.
  if (current == 1) Close();
  return current - 1;
}
