// What both wire formats share: variants to value objects, the string, memo and GUID
// readers, and the two small routines of the unit.
#include "PgConverters.h"

#include "CLRClasses.h"
#include "MemDataSlots.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Turns variants into BCD records, date/time and numeric objects or OIDs, and moves received text
// into record slots and blobs. The variant conversions branch on the variant's kind: a matching
// object is shared, a plain value is converted, and the rest ends in this one error. The readers
// take a column's Size bytes from the provider, so that the next column starts in the right place;
// text too long for its slot is therefore read whole and cut afterwards. Slots must be prepared to
// differing degrees: BlobAt needs an existing blob, while ObjectAt fills an empty slot itself.
[[noreturn]] void CannotConvert() { throw EConvertError(u"Cannot convert type"); }

// Pieces stay well below the 32-bit sizes a piece header holds.
constexpr Integer MaxPieceBytes = 1 << 26;

// The first half of a UTF-16 pair; a text cut right after one would end in half a character.
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// UTF-8 continuation byte.
bool IsContinuation(char c) { return (static_cast<Byte>(c) & 0xC0) == 0x80; }

TPgNumeric* AsNumeric(TObject* obj) { return dynamic_cast<TPgNumeric*>(obj); }

}  // namespace

// ---- Settings ------------------------------------------------------------------------------

Encoding* TPgConverterSettings::ClientEncoding() const noexcept {
  // UTF-8 applies as long as no client encoding is set.
  return FClientEncoding ? FClientEncoding : Encoding::UTF8();
}

bool TPgConverterSettings::ServerVersionIsAtLeast(Integer Major, Integer Minor) const noexcept {
  // Version 0.0 means the version is not known, and it passes every test.
  if (FMajorServerVersion == 0 && FMinorServerVersion == 0) return true;
  // The minor number counts only when the majors are equal: 9.6 passes for 9.4, and 10.0 passes by
  // its major alone.
  return FMajorServerVersion > Major || (FMajorServerVersion == Major && FMinorServerVersion >= Minor);
}

Integer TimeZoneOffsetOf(const TCustomPgTimeStamp& Value) {
  if (Value.HasTimeZone()) return Value.GetTimeZoneOffset();
  // The offset is that of the present moment, even if the value's own date lies across a daylight
  // saving change.
  return UtcOffsetAtUtc(NowUTC());
}

// ---- Variants to value objects -----------------------------------------------------------------

void TPgBufferConverter::VarToFmtBcd(const Variant& Value, TBcd& Bcd) {
  switch (Value.VType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord: Bcd = IntegerToBcd(Value.AsInteger()); return;
    // Values reach 4294967295, beyond a signed 32-bit integer, so this kind takes the 64-bit path.
    case varLongWord:
    case varInt64: Bcd = Int64ToBcd(Value.AsInt64()); return;
    // The upper half of the unsigned range does not fit Int64, so the value goes through its
    // decimal digits.
    case varUInt64: {
      const std::string text = std::to_string(Value.AsUInt64());
      Bcd = StrToBcd(FromLatin1(text));
      return;
    }
    case varCurrency:
      // Exact: a currency has at most 19 digits, more than a double carries.
      if (!CurrToBCD(Value.AsCurrency(), Bcd, 32, 4)) CannotConvert();
      return;
    case varSingle:
    case varDouble: {
      // The shortest text that reads back to the same double: nothing of it is lost.
      const double d = Value.AsDouble();
      // NaN and the infinities have no decimal digits to store.
      if (!std::isfinite(d)) CannotConvert();
      char buf[64];
      // to_chars writes no terminating zero, so the length comes from r.ptr. The shortest form of
      // a double needs at most 24 characters, well within the buffer.
      const auto r = std::to_chars(buf, buf + sizeof(buf), d);
      Bcd = StrToBcd(FromLatin1(std::string_view(buf, static_cast<size_t>(r.ptr - buf))));
      return;
    }
    case varString:
    case varUString:
    case varOleStr: Bcd = StrToBcd(Value.AsString()); return;
    case varFMTBcd: Bcd = Value.AsBcd(); return;
    default: CannotConvert();
  }
}

TSharedRef<TCustomPgTimeStamp> TPgBufferConverter::VarToPgDate(const Variant& Value) {
  if (VarIsObject(Value)) {
    // Only the common base class is asked for, so a time stamp object also passes where a date is
    // wanted. The result is the variant's own object: a change to it shows in the variant too.
    if (auto* obj = dynamic_cast<TCustomPgTimeStamp*>(Value.AsObject())) return TSharedRef<TCustomPgTimeStamp>::Share(obj);
    CannotConvert();
  }
  auto date = NewShared<TPgDate>();
  Integer days = 0;
  switch (Value.VType()) {
    case varSingle:
    case varDouble:
    case varDate: TPgDate::FromDateTime(Value.AsDateTime(), days); break;
    case varSQLTimeStamp: TPgDate::FromSQLTimeStamp(Value.AsSQLTimeStamp(), days); break;
    case varSQLTimeStampOffset:
      // Unlike VarToPgTimeStamp, this makes no move to local time; the date is taken as converted.
      TPgDate::FromSQLTimeStamp(SQLTimeStampOffsetToSQLTimeStamp(Value.AsSQLTimeStampOffset()), days);
      break;
    case varString:
    case varUString:
    case varOleStr: TPgDate::FromString(UnicodeStringView(Value.AsString()), days, dsUnknown, doYMD); break;
    default: CannotConvert();
  }
  date->SetDays(days);
  return date;
}

TSharedRef<TCustomPgTimeStamp> TPgBufferConverter::VarToPgTime(const Variant& Value, bool WithTimeZone) {
  if (VarIsObject(Value)) {
    if (auto* obj = dynamic_cast<TCustomPgTimeStamp*>(Value.AsObject())) return TSharedRef<TCustomPgTimeStamp>::Share(obj);
    CannotConvert();
  }
  auto time = NewShared<TPgTime>();
  Int64 ticks = 0;
  // A marker of its own is needed because 0 is a valid offset, namely UTC.
  Integer offset = NoTimeZoneOffset;
  switch (Value.VType()) {
    case varSingle:
    case varDouble:
    case varDate: TPgTime::FromDateTime(Value.AsDateTime(), ticks); break;
    case varSQLTimeStamp: TPgTime::FromSQLTimeStamp(Value.AsSQLTimeStamp(), ticks); break;
    case varSQLTimeStampOffset: {
      const TSQLTimeStampOffset ts = Value.AsSQLTimeStampOffset();
      TPgTime::FromSQLTimeStamp(SQLTimeStampOffsetToSQLTimeStamp(ts), ticks);
      // Seconds east of UTC, with the minutes taking the sign of a negative hour: -3 and 30 give
      // (-180 - 30) * 60 = -12600, and 5 and 30 give 19800.
      offset = (ts.TimeZoneHour * 60 + (ts.TimeZoneHour < 0 ? -std::abs(ts.TimeZoneMinute) : ts.TimeZoneMinute)) * 60;
      break;
    }
    case varString:
    case varUString:
    case varOleStr: TPgTime::FromString(UnicodeStringView(Value.AsString()), ticks, offset, dsUnknown, doYMD); break;
    default: CannotConvert();
  }
  time->SetTicks(ticks);
  // An offset found in the value wins over the local one. Objects shared above never get here and
  // keep their zone as it is.
  if (WithTimeZone) time->SetTimeZoneOffset(offset != NoTimeZoneOffset ? offset : UtcOffsetAtUtc(NowUTC()));
  return time;
}

TSharedRef<TCustomPgTimeStamp> TPgBufferConverter::VarToPgTimeStamp(const Variant& Value) {
  if (VarIsObject(Value)) {
    if (auto* obj = dynamic_cast<TCustomPgTimeStamp*>(Value.AsObject())) return TSharedRef<TCustomPgTimeStamp>::Share(obj);
    CannotConvert();
  }
  auto ts = NewShared<TPgTimeStamp>();
  Integer days = 0;
  Int64 ticks = 0;
  switch (Value.VType()) {
    case varSingle:
    case varDouble:
    case varDate: TPgTimeStamp::FromDateTime(Value.AsDateTime(), days, ticks); break;
    case varSQLTimeStamp: TPgTimeStamp::FromSQLTimeStamp(Value.AsSQLTimeStamp(), days, ticks); break;
    case varSQLTimeStampOffset: {
      // Its own wall-clock time and offset: moved through UTC to local time.
      const TSQLTimeStampOffset o = Value.AsSQLTimeStampOffset();
      TPgTimeStamp::FromSQLTimeStamp(SQLTimeStampOffsetToSQLTimeStamp(o), days, ticks);
      const Integer offset =
          (o.TimeZoneHour * 60 + (o.TimeZoneHour < 0 ? -std::abs(o.TimeZoneMinute) : o.TimeZoneMinute)) * 60;
      // For 12:00 at offset 7200 this gives 10:00 UTC, and the next call moves it to the local
      // zone. Either step can cross midnight, so days and ticks are passed together.
      LocalTimeToUTCTime(days, ticks, offset);
      UTCTimeToLocalTime(days, ticks);
      break;
    }
    case varString:
    case varUString:
    case varOleStr: {
      Integer offset = NoTimeZoneOffset;
      TPgTimeStamp::FromString(UnicodeStringView(Value.AsString()), days, ticks, offset, dsUnknown, doYMD);
      break;
    }
    default: CannotConvert();
  }
  ts->SetDays(days);
  ts->SetTicks(ticks);
  return ts;
}

Cardinal TPgBufferConverter::VarToOID(const Variant& Value) {
  if (VarIsObject(Value)) {
    if (auto* lo = dynamic_cast<IPgLargeObjectValue*>(Value.AsObject())) return lo->GetLargeObjectOID();
    CannotConvert();
  }
  // Turned away before the conversion to a number, so that no OID is made out of a missing value.
  if (Value.IsNull() || Value.IsEmpty() || Value.IsArray()) CannotConvert();
  const Int64 v = Value.AsInt64();
  // Negative 32-bit values are let through and wrap in the cast: -1 becomes 4294967295. A value of
  // 4294967296 is refused.
  if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Cardinal>::max())
    throw EConvertError(u"OID value out of range: " + IntToStr(v));
  return static_cast<Cardinal>(v);
}

TSharedRef<TPgNumeric> TPgBufferConverter::VarToPgNumeric(const Variant& Value) {
  if (VarIsObject(Value)) {
    if (auto* n = AsNumeric(Value.AsObject())) return TSharedRef<TPgNumeric>::Share(n);
    CannotConvert();
  }
  // A failure releases the new object with the reference.
  auto num = NewShared<TPgNumeric>();
  switch (Value.VType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: num->SetAsLargeint(Value.AsInt64()); break;
    case varUInt64: num->SetAsString(std::string_view(std::to_string(Value.AsUInt64()))); break;
    case varSingle:
    case varDouble: num->SetAsFloat(Value.AsDouble()); break;
    case varCurrency: {
      // Exact, with "." whatever the locale.
      const Int64 raw = Value.AsCurrency().Raw;
      // The sign is removed in unsigned arithmetic, because negating the smallest Int64 would
      // overflow.
      const UInt64 mag = raw < 0 ? UInt64(0) - static_cast<UInt64>(raw) : static_cast<UInt64>(raw);
      std::string text = (raw < 0 ? "-" : "") + std::to_string(mag / 10000) + ".";
      const std::string frac = std::to_string(mag % 10000);
      // Leading zeros of the fraction must be put back: raw 10005 splits into 1 and 5, and the
      // padding makes it 1.0005 instead of 1.5.
      text += std::string(4 - frac.size(), '0') + frac;
      num->SetAsString(std::string_view(text));
      break;
    }
    // True is -1, the numeric value a variant's boolean has.
    case varBoolean: num->SetAsInteger(Value.AsBoolean() ? -1 : 0); break;
    case varString:
    case varUString:
    case varOleStr: num->SetAsString(UnicodeStringView(Value.AsString())); break;
    case varFMTBcd: num->SetAsBCD(Value.AsBcd()); break;
    default: CannotConvert();
  }
  return num;
}

// ---- Readers into the record buffer -------------------------------------------------------------

TBlob* TPgBufferConverter::BlobAt(void* Dest) {
  auto* obj = static_cast<TObject*>(memdata_slots::ReadPtr(Dest));
  auto* blob = dynamic_cast<TBlob*>(obj);
  // The cast also gives null for an empty slot, so a missing blob and an object of another class
  // raise the same error.
  if (!blob) throw Exception(u"Invalid BLOB");
  return blob;
}

void TPgBufferConverter::SkipAndRaise(TPgBufferProvider& Source, Integer Size, const UnicodeString& Msg) {
  Integer left = Size;
  while (left > 0) {
    // Skipping in steps keeps a single request to the provider at MaxPieceBytes or less, however
    // large the value is.
    const Integer n = std::min(left, MaxPieceBytes);
    Source.ReadBytesView(n);
    left -= n;
  }
  throw EConvertError(Msg);
}

void TPgBufferConverter::ReadString(TPgBufferProvider& Source, Integer& Size, void* Dest, bool Trim,
                                    Integer MaxLength) {
  char* d = static_cast<char*>(Dest);
  Integer n;
  // A negative MaxLength means no limit; the caller then vouches that Dest has room for the text
  // and its zero.
  if (MaxLength < 0 || Size <= MaxLength) {
    n = Source.ReadAnsiString(Dest, Size, true);
  } else {
    // More bytes than the slot holds: read them all (the row stays in step) and keep what
    // fits, up to a whole character.
    const AnsiString s = Source.ReadAnsiString(Size);
    size_t keep = std::min(s.size(), static_cast<size_t>(MaxLength));
    // If the first byte left out continues a character, the cut moves back to that character's
    // start. For the three UTF-8 bytes of "aé" and a limit of 2, keep drops to 1 and only "a" is
    // stored.
    if (keep < s.size())
      while (keep > 0 && IsContinuation(s[keep])) --keep;
    std::memcpy(d, s.data(), keep);
    d[keep] = 0;
    n = static_cast<Integer>(keep);
  }
  if (Trim) {
    while (n > 0 && (d[n - 1] == ' ' || d[n - 1] == 0)) --n;
    // Trimming shortens the text after its zero was written, so a new one is needed at the new
    // end.
    d[n] = 0;
  }
  Size = n;
}

void TPgBufferConverter::ReadWideString(TPgBufferProvider& Source, Integer& Size, void* Dest, bool Trim,
                                        Integer MaxLength) {
  char16_t* d = static_cast<char16_t*>(Dest);
  Integer units;
  // A text of Size bytes has at most Size UTF-16 units.
  if (MaxLength < 0 || Size <= MaxLength) {
    // The provider reports bytes, while Size is returned in UTF-16 units.
    units = Source.ReadWideString(Dest, Size, true) / 2;
  } else {
    const UnicodeString s = Source.ReadWideString(Size);
    size_t keep = std::min(s.size(), static_cast<size_t>(MaxLength));
    // The last kept unit is dropped when its second half would fall outside the slot.
    if (keep < s.size() && keep > 0 && IsHighSurrogate(s[keep - 1])) --keep;  // no half pair
    std::memcpy(d, s.data(), keep * sizeof(char16_t));
    d[keep] = 0;
    units = static_cast<Integer>(keep);
  }
  if (Trim) {
    while (units > 0 && (d[units - 1] == u' ' || d[units - 1] == 0)) --units;
    d[units] = 0;
  }
  Size = units;
}

namespace {

// Appends bytes to a blob as pieces; a piece that cannot be filled is freed.
void AppendBytes(TBlob* blob, const Byte* data, size_t count) {
  // A count of 0 appends no piece at all, which is why the memo readers treat empty text
  // separately.
  while (count > 0) {
    const Integer n = static_cast<Integer>(std::min<size_t>(count, MaxPieceBytes));
    TPieceHeader* piece = TBlob::AllocPiece(n);
    std::memcpy(TKyBlobData::PieceData(piece), data, static_cast<size_t>(n));
    piece->Used = n;
    blob->AppendPiece(piece);
    data += n;
    count -= static_cast<size_t>(n);
  }
}

void AppendUnits(TBlob* blob, const char16_t* data, size_t count) {
  constexpr size_t maxUnits = MaxPieceBytes / 2;
  while (count > 0) {
    size_t n = std::min(count, maxUnits);
    // Here n equals maxUnits, so giving up one unit cannot bring it to 0 and stall the loop.
    if (n < count && IsHighSurrogate(data[n - 1])) --n;  // pairs stay in one piece
    // At most MaxPieceBytes go out in one call, so AppendBytes makes a single piece and the pair
    // stays whole.
    AppendBytes(blob, reinterpret_cast<const Byte*>(data), n * sizeof(char16_t));
    data += n;
    count -= n;
  }
}

void SetEmptyText(TBlob* blob) {
  // A write of zero bytes at position 0; a blob without a data object is left alone.
  if (TKyBlobData* data = blob->GetData()) data->Write(0, 0, nullptr);
}

// The jsonb binary form opens with its format version.
void DropJsonbVersion(TPgBufferProvider& source, Integer& size) {
  if (size <= 0) return;
  const Byte version = source.ReadByte();
  // Size is the caller's own variable, so it now counts only the JSON text: a value of 8 bytes
  // leaves 7 to read.
  --size;
  if (version != 1) {
    // The rest of the value is consumed before the error, so the provider stands at the next
    // column.
    source.ReadBytesView(size);
    throw EConvertError(u"Unsupported jsonb format version " + IntToStr(version));
  }
}

}  // namespace

void TPgBufferConverter::ReadMemo(TPgBufferProvider& Source, Integer Size, void* Dest, bool IsJsonb) {
  TBlob* blob = BlobAt(Dest);
  if (IsJsonb) DropJsonbVersion(Source, Size);
  // Tested after the version byte is gone: a jsonb value of that byte alone has no text left.
  if (Size < 1) {
    SetEmptyText(blob);
    return;
  }
  // The whole text first: in a client encoding other than the system's it may grow.
  const AnsiString s = Source.ReadAnsiString(Size);
  AppendBytes(blob, reinterpret_cast<const Byte*>(s.data()), s.size());
  if (s.empty()) SetEmptyText(blob);
}

void TPgBufferConverter::ReadWideMemo(TPgBufferProvider& Source, Integer Size, void* Dest, bool IsJsonb) {
  TBlob* blob = BlobAt(Dest);
  if (IsJsonb) DropJsonbVersion(Source, Size);
  if (Size < 1) {
    SetEmptyText(blob);
    return;
  }
  // Decoding the whole value at once keeps multi-byte characters intact; splitting into pieces
  // happens afterwards, on UTF-16 units.
  const UnicodeString s = Source.ReadWideString(Size);
  AppendUnits(blob, s.data(), s.size());
  if (s.empty()) SetEmptyText(blob);
}

void TPgBufferConverter::ReadGuid(TPgBufferProvider& Source, Integer& Size, void* Dest, bool WithBraces) {
  constexpr size_t maxChars = 38;
  AnsiString s = Source.ReadAnsiString(Size);
  // A bare GUID of 36 characters grows to 38, so Size can come back larger than it went in.
  if (WithBraces && !s.empty() && s[0] != '{') s = "{" + s + "}";
  // Longer text is cut to 38, which leaves room for the zero in a buffer of 39 bytes.
  const size_t n = std::min(s.size(), maxChars);
  std::memcpy(Dest, s.data(), n);
  static_cast<char*>(Dest)[n] = 0;
  Size = static_cast<Integer>(n);
}

void TPgBufferConverter::ReadCursorName(TPgBufferProvider& Source, Integer Size, void* Dest) {
  // Read before the slot is examined, so the bytes are consumed even when the slot holds no cursor
  // and the name is dropped.
  const UnicodeString name = Source.ReadString(Size);
  auto* obj = static_cast<TObject*>(memdata_slots::ReadPtr(Dest));
  if (auto* cursor = dynamic_cast<IPgRefCursorValue*>(obj)) cursor->AssignCursorName(name);
}

// An object already in the slot is returned for the caller to fill in place, without adding a
// reference; one of another class is an error, not replaced.
template <class T>
T* TPgBufferConverter::ObjectAt(void* Dest) {
  auto* obj = static_cast<TObject*>(memdata_slots::ReadPtr(Dest));
  if (!obj) {
    T* fresh = NewShared<T>().Detach();  // the record holds the creation reference
    memdata_slots::WritePtr(Dest, static_cast<TSharedObject*>(fresh));
    return fresh;
  }
  if (auto* t = dynamic_cast<T*>(obj)) return t;
  throw EInvalidCast(u"The field holds a value object of another class");
}

// The template's body is visible only in this source file, so other sources can link only to the
// types instantiated here. A further value class needs its own line.
template TPgDate* TPgBufferConverter::ObjectAt<TPgDate>(void*);
template TPgTime* TPgBufferConverter::ObjectAt<TPgTime>(void*);
template TPgTimeStamp* TPgBufferConverter::ObjectAt<TPgTimeStamp>(void*);
template TPgInterval* TPgBufferConverter::ObjectAt<TPgInterval>(void*);

// ---- Unit routines -------------------------------------------------------------------------------

bool CheckTypeCorrespondence(Word ParamDataType, Word FieldDataType) {
  const Word p = ParamDataType;
  const Word f = FieldDataType;
  switch (p) {
    case dtBlob: return f == dtBlob || f == dtMemo || f == dtWideMemo;
    case dtMemo:
    // Memo parameters also take strings; a blob parameter does not.
    case dtWideMemo: return f == p || f == dtString || f == dtWideString || f == dtBlob || f == dtMemo || f == dtWideMemo;
    case dtObject:
    case dtPgNumeric: return f == p;
    default: break;
  }
  // Date, time and geometric types accept only their own code. The ranges depend on the order of
  // the dt constants, so a code inserted between them would fall under this rule.
  if ((p >= dtPgDate && p <= dtPgTimeStampTZ) || (p >= dtPgPoint && p <= dtPgCircle) || p == dtPgNumeric2 ||
      p == dtPgLine || p == dtPgGeometry)
    return f == p;
  // The remaining parameter types, such as integers and strings, accept a field of any type.
  return true;
}

void GetPrecAndScale(UnicodeStringView Value, Integer& Precision, Integer& Scale) {
  Precision = 0;
  Scale = 0;
  const UnicodeString text = Trim(Value);
  if (text.empty()) return;
  const size_t comma = text.find(u',');
  // Without a comma the text is a precision alone: "10" gives 10 and 0, while "10, 2" gives 10 and
  // 2.
  if (comma == UnicodeString::npos) {
    Precision = StrToInt(UnicodeStringView(text));
    return;
  }
  Precision = StrToInt(UnicodeStringView(Trim(UnicodeStringView(text).substr(0, comma))));
  // Precision is already assigned when this conversion fails, so after an error the two outputs
  // may not belong together.
  Scale = StrToInt(UnicodeStringView(Trim(UnicodeStringView(text).substr(comma + 1))));
}
