// The binary value format: parameter values written into a Bind message, column values
// read from DataRow messages. Numbers travel in network byte order.
#include "PgConverters.h"

#include "CLRClasses.h"
#include "MemDataSlots.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using memdata_slots::WriteAs;

namespace {

// Common failure for a value whose kind does not fit the requested type. Being noreturn, it lets a
// caller such as WriteGuid end a branch with it and leave that branch's variable unassigned.
[[noreturn]] void CannotConvert() { throw EConvertError(u"Cannot convert type"); }

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

constexpr Integer NumericSignMask = 0xC000;

// Both top bits must be set, so a sign word with just one of them is still an ordinary number. The
// BCD readers use this to refuse special values, which have no decimal digits to convert.
bool IsSpecialNumericSign(Integer sign) { return (sign & NumericSignMask) == NumericSignMask; }

// The header of a binary numeric.
struct TNumericHead {
  // Number of base-10000 digit groups that follow the header.
  Integer Count = 0;
  // Power of 10000 carried by the first group; group k is worth digit x 10000^(Weight - k). It is
  // signed because a small fraction starts below the units: 0.00001234 is the single group 1234
  // with Weight -2.
  Integer Weight = 0;
  Integer Sign = 0;
  Integer Scale = 0;
};

// The four fields must be read in this order, the same one WriteNumeric writes. Scale is consumed
// even though the readers here make no use of it, since the digit groups start right after it.
TNumericHead ReadNumericHead(TPgBufferProvider& source) {
  TNumericHead h;
  h.Count = source.ReadWord();
  h.Weight = source.ReadInt16();
  h.Sign = source.ReadWord();
  h.Scale = source.ReadWord();
  return h;
}

// Takes all the groups off the wire at once, so a caller may throw afterwards without leaving part
// of the value unread.
void ReadDigits(TPgBufferProvider& source, Integer count, std::vector<Word>& digits) {
  digits.resize(static_cast<size_t>(count));
  for (Integer i = 0; i < count; ++i) digits[static_cast<size_t>(i)] = source.ReadWord();
}

UnicodeString DataTypeText(Word dataType) { return IntToStr(dataType); }

// Point to circle is tested as one range, so it depends on the numeric order of those type codes;
// line and geometry lie outside it and are tested separately.
bool IsGeometric(Word dt) { return (dt >= dtPgPoint && dt <= dtPgCircle) || dt == dtPgLine || dt == dtPgGeometry; }

[[noreturn]] void GeometricsRefused() {
  throw EConvertError(
      u"Geometric values are not supported as such: turn the connection's EnableGeometrics option off to "
      u"exchange them as text");
}

// The text a non-text variant is sent as, the same in every locale.
UnicodeString VariantText(const Variant& v) {
  // Floating, BCD and currency values avoid AsString and go through formatters that ignore the
  // locale.
  switch (v.VType()) {
    case varSingle:
    case varDouble: return TPgTextConverter::FloatToText(v.AsDouble());
    case varFMTBcd: return FromLatin1(BcdToPlainStr(v.AsBcd()));
    // Currency goes through a BCD with four decimals, so it never passes through a double and its
    // ten-thousandths stay exact.
    case varCurrency: {
      TBcd bcd;
      if (!CurrToBCD(v.AsCurrency(), bcd, 32, 4)) CannotConvert();
      return FromLatin1(BcdToPlainStr(bcd));
    }
    default: return v.AsString();
  }
}

// Whether a blob's pieces are its content as readers see it (a plain record-store blob that
// is not showing its rollback copy).
bool PiecesAreContent(TBlob* blob) {
  // The class is compared exactly, not with dynamic_cast, so an instance of any other descendant
  // fails the test and is read through its own accessors instead of its raw pieces.
  const TClass cls = blob->ClassType();
  return (cls == TBlob::StaticClass() || cls == TCompressedBlob::StaticClass()) && !blob->GetUseRollback() &&
         blob->GetData() != nullptr;
}

void WriteEncoded(TPgSQLNet& dest, Encoding* enc, UnicodeStringView text) {
  if (text.empty()) return;
  const TBytes bytes = enc->GetBytes(text);
  dest.WriteBytes(bytes);
}

// UTF-16 content piece by piece; a pair split by a piece boundary is carried to the next.
void WriteUnicodePieces(TPgSQLNet& dest, Encoding* enc, TBlob* blob) {
  // Holds at most one code unit, the high half of a surrogate pair whose low half is expected at
  // the start of the next piece.
  UnicodeString carry;
  for (TPieceHeader* p = blob->FirstPiece(); p; p = p->Next) {
    const size_t units = static_cast<size_t>(p->Used) / 2;
    // A piece without a whole code unit is skipped before the carry is touched, so a waiting half
    // survives it. It also guarantees that chunk is not empty when back() is called below.
    if (units == 0) continue;
    UnicodeString chunk = std::move(carry);
    // A moved-from string has an unspecified value, so it is emptied explicitly; otherwise the old
    // half could be sent twice.
    carry.clear();
    const size_t start = chunk.size();
    chunk.resize(start + units);
    std::memcpy(chunk.data() + start, TKyBlobData::PieceData(p), units * sizeof(char16_t));
    // If a piece ends in D83D and the next begins with DE00, D83D is held back here and the next
    // chunk becomes D83D DE00, encoded as one character. Encoding the halves apart would turn each
    // into a replacement.
    if (IsHighSurrogate(chunk.back())) {
      carry.assign(1, chunk.back());
      chunk.pop_back();
    }
    WriteEncoded(dest, enc, chunk);
  }
  WriteEncoded(dest, enc, carry);  // a lone half at the end: the encoding's replacement
}

// Text, blob or byte-array value as the bytes of a text (or bytea) parameter.
void WriteTextValue(const Variant& value, TPgSQLNet& dest, Encoding* enc, bool isJsonb, bool isBlob) {
  // The binary jsonb form always opens with its version, whatever the text begins with.
  if (isJsonb) dest.WriteByte(1);
  // Byte arrays go out unchanged, with no encoding step; arrays of any other element type are
  // refused.
  if (VarIsArray(value)) {
    if ((value.VType() & varTypeMask) != varByte) CannotConvert();
    dest.WriteBytes(value.Bytes());
    return;
  }
  if (VarIsObject(value)) {
    auto* blob = dynamic_cast<TBlob*>(value.AsObject());
    if (!blob) CannotConvert();
    // Binary content must not be re-encoded, so this branch comes before the Unicode and code page
    // handling. Sending piece by piece avoids building one contiguous copy of a large blob.
    if (isBlob) {
      if (PiecesAreContent(blob)) {
        for (TPieceHeader* p = blob->FirstPiece(); p; p = p->Next)
          dest.WriteBytes(TKyBlobData::PieceData(p), 0, p->Used);
      } else {
        dest.WriteBytes(blob->GetAsBytes());
      }
      return;
    }
    if (blob->IsUnicode()) {
      if (PiecesAreContent(blob))
        WriteUnicodePieces(dest, enc, blob);
      else
        WriteEncoded(dest, enc, blob->GetAsWideString());
      return;
    }
    // 8-bit content is text of the system code page.
    const AnsiString text = blob->GetAsAnsiString();
    if (enc == Encoding::Default() || enc == Encoding::UTF8())
      dest.WriteBytes(text.data(), 0, static_cast<Integer>(text.size()));
    else
      WriteEncoded(dest, enc, Encoding::Default()->GetWideString(
                                  std::span<const Byte>(reinterpret_cast<const Byte*>(text.data()), text.size())));
    return;
  }
  if (value.VType() == varString && (enc == Encoding::Default() || enc == Encoding::UTF8())) {
    const AnsiString text = value.AsAnsiString();
    dest.WriteBytes(text.data(), 0, static_cast<Integer>(text.size()));
    return;
  }
  WriteEncoded(dest, enc, VariantText(value));
}

// Only objects derived from TPgSharedObject can report themselves null here. Other objects, blobs
// among them, count as values even when they are empty.
bool IsObjectNull(const Variant& value) {
  if (!VarIsObject(value)) return false;
  auto* obj = dynamic_cast<TPgSharedObject*>(value.AsObject());
  return obj && obj->GetIsNull();
}

// Days and ticks of a date/time object; a date's infinities become the ticks' ones.
void DaysTicksOf(const TCustomPgTimeStamp& o, Integer& days, Int64& ticks) {
  // Callers need to test only ticks for infinity after this call. Days is zeroed in that case, so
  // a caller that needs the day sentinel, such as WriteDate, has to restore it.
  days = o.Days();
  ticks = o.Ticks();
  if (days == PgDatePlusInfinity) {
    days = 0;
    ticks = PgPlusInfinity;
  } else if (days == PgDateMinusInfinity) {
    days = 0;
    ticks = PgMinusInfinity;
  }
}

// C++ division truncates toward zero, which would put moments before the epoch on the wrong day.
// For -1 / 10 the quotient is 0 with remainder -1 and the signs differ, so the result becomes -1.
Int64 FloorDiv(Int64 a, Int64 b) {
  Int64 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Leaves ticks in 0..PgTicksPerDay - 1 for negative totals too: a total of -1 gives day -1 and the
// last tick of that day, not day 0 with ticks -1.
void SplitTicks(Int64 total, Integer& days, Int64& ticks) {
  const Int64 d = FloorDiv(total, PgTicksPerDay);
  days = static_cast<Integer>(d);
  ticks = total - d * PgTicksPerDay;
}

// On a mismatch the whole value is consumed before the throw, so the next column is still read
// from its own start. Callers must therefore check the size before they read any of the value.
void ExpectSize(TPgBufferProvider& source, Integer size, Integer expected, Word dataType) {
  if (size == expected) return;
  Integer left = size;
  while (left > 0) {
    // Skips in steps of at most 64 MiB, so a huge bogus length does not ask the provider for one
    // view of that size.
    const Integer n = std::min(left, Integer{1} << 26);
    source.ReadBytesView(n);
    left -= n;
  }
  throw EConvertError(u"Invalid binary value of " + IntToStr(size) + u" bytes for data type " +
                      DataTypeText(dataType));
}

}  // namespace

// ---- Writing -------------------------------------------------------------------------------------

void TPgBinaryConverter::WriteValue(const Variant& Value, TPgSQLNet& Dest, Word DataType, Word SubDataType,
                                    const TPgConverterSettings& Connection, bool UseBinaryFormat) {
  // NULL is a length of -1 with no bytes after it, so it is written before any size block is
  // opened. A cursor parameter is sent as NULL whatever its value.
  if (Value.IsNull() || Value.IsEmpty() || DataType == dtCursor || IsObjectNull(Value)) {
    Dest.WriteInt32(-1);
    return;
  }
  Encoding* enc = Connection.ClientEncoding();
  const bool dates = Connection.FIntegerDateTimes;
  // The length is known only once the value has been written, so the writers below run inside a
  // size block. Every path out of the switch, including an exception, has to leave it again.
  Dest.EnterSizeBlock();
  try {
    switch (DataType) {
      case dtString:
      case dtExtString:
      case dtFixedChar:
      case dtMemo:
        WriteString(Value, Dest, Connection.FUseUnicode, enc, SubDataType == dtPgJsonb, false);
        break;
      case dtWideString:
      case dtExtWideString:
      case dtFixedWideChar:
      case dtWideMemo: WriteWideString(Value, Dest, Connection.FUseUnicode, enc, SubDataType == dtPgJsonb); break;
      case dtInt16: WriteSmallInt(Value, Dest); break;
      case dtInt32:
        // An OID is unsigned, so it has its own writer; WriteInteger would reject values above
        // 2147483647.
        if (SubDataType == dtPgOID)
          WriteOID(Value, Dest);
        else
          WriteInteger(Value, Dest);
        break;
      case dtUInt32:
      case dtPgLargeObject: WriteOID(Value, Dest); break;
      case dtInt64: WriteBigInt(Value, Dest); break;
      case dtFloat:
      case dtCurrency:
      case dtFMTBCD:
        // The client type alone does not fix the wire form here. SubDataType names what the server
        // expects, and a double is sent when it names none of the types tested.
        if (SubDataType == dtInt64)
          WriteBigInt(Value, Dest);
        else if (SubDataType == dtPgNumeric || SubDataType == dtPgNumeric2)
          WriteNumeric(Value, Dest);
        else if (SubDataType == dtPgSingle)
          WriteSingle(Value, Dest);
        else
          WriteDouble(Value, Dest);
        break;
      case dtMoney: WriteCurrency(Value, Dest, Connection); break;
      case dtDate:
      case dtPgDate: WriteDate(Value, Dest); break;
      case dtTime:
      case dtPgTime: WriteTime(Value, Dest, dates, SubDataType == dtPgTimeTZ); break;
      case dtDateTime:
      case dtSQLTimeStamp:
      case dtSQLTimeStampOffset:
      case dtPgTimeStamp: WriteTimeStamp(Value, Dest, dates, SubDataType == dtPgTimeStampTZ); break;
      case dtPgInterval: WriteInterval(Value, Dest, dates); break;
      case dtBoolean: WriteBoolean(Value, Dest); break;
      case dtBlob: WriteString(Value, Dest, Connection.FUseUnicode, enc, false, true); break;
      case dtGuid: WriteGuid(Value, Dest, UseBinaryFormat); break;
      default:
        // An empty value would reach the server as a different value or as garbage.
        if (IsGeometric(DataType)) GeometricsRefused();
        throw EConvertError(u"Parameters of data type " + DataTypeText(DataType) + u" cannot be sent");
    }
  } catch (...) {
    // Closes the block before rethrowing, so a failed conversion does not leave the sender nested
    // in an open size block.
    Dest.LeaveSizeBlock(false);
    throw;
  }
  Dest.LeaveSizeBlock(false);
}

// The value is fetched as 64 bits and then checked, so 40000 raises an error instead of wrapping
// to -25536.
void TPgBinaryConverter::WriteSmallInt(const Variant& Value, TPgSQLNet& Dest) {
  const Int64 v = Value.AsInt64();
  if (v < std::numeric_limits<SmallInt>::min() || v > std::numeric_limits<SmallInt>::max())
    throw ERangeError(u"Value " + IntToStr(v) + u" is out of the range of smallint");
  Dest.WriteInt16(static_cast<SmallInt>(v));
}

void TPgBinaryConverter::WriteInteger(const Variant& Value, TPgSQLNet& Dest) {
  const Int64 v = Value.AsInt64();
  if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
    throw ERangeError(u"Value " + IntToStr(v) + u" is out of the range of integer");
  Dest.WriteInt32(static_cast<Integer>(v));
}

void TPgBinaryConverter::WriteBigInt(const Variant& Value, TPgSQLNet& Dest) { Dest.WriteInt64(Value.AsInt64()); }

void TPgBinaryConverter::WriteDouble(const Variant& Value, TPgSQLNet& Dest) { Dest.WriteDouble(Value.AsDouble()); }

// Narrowing rounds to the nearest float, so digits beyond single precision are lost.
void TPgBinaryConverter::WriteSingle(const Variant& Value, TPgSQLNet& Dest) {
  Dest.WriteSingle(static_cast<float>(Value.AsDouble()));
}

void TPgBinaryConverter::WriteCurrency(const Variant& Value, TPgSQLNet& Dest, const TPgConverterSettings& Connection) {
  // Ten-thousandths to cents, halves to even.
  const Int64 raw = Value.AsCurrency().Raw;
  // Division and remainder both truncate toward zero, so rest has the sign of raw and the two
  // adjustments below cannot both apply. Raw 12350 gives 123 rest 50, and 123 is odd, so 124; raw
  // 12250 gives 122 rest 50 and stays 122; raw -12350 gives -124.
  Int64 cents = raw / 100;
  const Int64 rest = raw % 100;
  if (rest > 50 || (rest == 50 && (cents & 1) != 0)) ++cents;
  if (rest < -50 || (rest == -50 && (cents & 1) != 0)) --cents;
  // Servers from 8.3 on take money as 64 bits, older ones as 32, so the range check is needed only
  // for the older form.
  if (Connection.ServerVersionIsAtLeast(8, 3)) {
    Dest.WriteInt64(cents);
  } else {
    if (cents < std::numeric_limits<Integer>::min() || cents > std::numeric_limits<Integer>::max())
      throw ERangeError(u"Money value out of range");
    Dest.WriteInt32(static_cast<Integer>(cents));
  }
}

void TPgBinaryConverter::WriteBoolean(const Variant& Value, TPgSQLNet& Dest) {
  Dest.WriteByte(Value.AsBoolean() ? 1 : 0);
}

// The unnamed flag is ignored: the encoding alone decides the bytes, and UTF-8 is used when no
// client encoding is given.
void TPgBinaryConverter::WriteString(const Variant& Value, TPgSQLNet& Dest, bool, Encoding* ClientEncoding,
                                     bool IsJsonb, bool IsBlob) {
  WriteTextValue(Value, Dest, ClientEncoding ? ClientEncoding : Encoding::UTF8(), IsJsonb, IsBlob);
}

void TPgBinaryConverter::WriteWideString(const Variant& Value, TPgSQLNet& Dest, bool, Encoding* ClientEncoding,
                                         bool IsJsonb) {
  WriteTextValue(Value, Dest, ClientEncoding ? ClientEncoding : Encoding::UTF8(), IsJsonb, false);
}

void TPgBinaryConverter::WriteOID(const Variant& Value, TPgSQLNet& Dest) { Dest.WriteCardinal(VarToOID(Value)); }

void TPgBinaryConverter::WriteDate(const Variant& Value, TPgSQLNet& Dest) {
  const auto date = VarToPgDate(Value);
  Integer days;
  Int64 ticks;
  DaysTicksOf(*date, days, ticks);
  // DaysTicksOf moved any infinity into the ticks and zeroed the days, so it is mapped back to the
  // day sentinel; otherwise an infinite date would be sent as day 0.
  if (ticks == PgPlusInfinity)
    days = PgDatePlusInfinity;
  else if (ticks == PgMinusInfinity)
    days = PgDateMinusInfinity;
  Dest.WriteInt32(days);
}

void TPgBinaryConverter::WriteTime(const Variant& Value, TPgSQLNet& Dest, bool IntegerDateTimes, bool WithTimeZone) {
  const auto time = VarToPgTime(Value, WithTimeZone);
  const Int64 ticks = time->Ticks();
  // The upper bound is inclusive, so 24:00:00 is accepted as a time of day.
  if (ticks < 0 || ticks > PgTicksPerDay) throw ERangeError(u"Time value out of range");
  if (IntegerDateTimes)
    Dest.WriteInt64(ticks);
  else
    Dest.WriteDouble(static_cast<double>(ticks) / 1e6);
  // The wire carries seconds west of UTC.
  if (WithTimeZone) Dest.WriteInt32(-TimeZoneOffsetOf(*time));
}

void TPgBinaryConverter::WriteTimeStamp(const Variant& Value, TPgSQLNet& Dest, bool IntegerDateTimes,
                                        bool WithTimeZone) {
  const auto ts = VarToPgTimeStamp(Value);
  Integer days;
  Int64 ticks;
  DaysTicksOf(*ts, days, ticks);
  // Infinities are kept out of the time zone shift and the day arithmetic below, since either
  // would turn the sentinel into an ordinary, meaningless moment.
  const bool infinite = ticks == PgPlusInfinity || ticks == PgMinusInfinity;
  if (WithTimeZone && !infinite) {
    // A value that carries its own offset is converted with it; one without is taken as local time
    // of this machine's zone.
    if (ts->HasTimeZone())
      LocalTimeToUTCTime(days, ticks, ts->GetTimeZoneOffset());
    else
      LocalTimeToUTCTime(days, ticks);
  }
  if (IntegerDateTimes) {
    // Days and ticks are folded into one microsecond count. Widening days first keeps the product
    // from overflowing 32 bits.
    Dest.WriteInt64(infinite ? ticks : Int64{days} * PgTicksPerDay + ticks);
  } else if (infinite) {
    Dest.WriteDouble(ticks == PgPlusInfinity ? std::numeric_limits<double>::infinity()
                                             : -std::numeric_limits<double>::infinity());
  } else {
    Dest.WriteDouble(static_cast<double>(days) * 86400.0 + static_cast<double>(ticks) / 1e6);
  }
}

void TPgBinaryConverter::WriteInterval(const Variant& Value, TPgSQLNet& Dest, bool IntegerDateTimes) {
  Integer months = 0, days = 0;
  double seconds = 0;
  // An interval is accepted as an object or as text to be parsed; a plain number is refused
  // because its unit would be ambiguous.
  if (VarIsObject(Value)) {
    auto* iv = dynamic_cast<TPgInterval*>(Value.AsObject());
    if (!iv) CannotConvert();
    months = iv->MonthsFull();
    days = iv->Days();
    seconds = iv->SecondsFull();
  } else if (VarIsStr(Value)) {
    TPgInterval::FromString(UnicodeStringView(Value.AsString()), months, days, seconds);
  } else {
    CannotConvert();
  }
  // The three parts stay separate on the wire, in the order time, days, months, and ReadValue
  // takes them back in the same order. With integer times, 1.5 seconds becomes 1500000.
  if (IntegerDateTimes)
    Dest.WriteInt64(std::llround(seconds * 1e6));
  else
    Dest.WriteDouble(seconds);
  Dest.WriteInt32(days);
  Dest.WriteInt32(months);
}

void TPgBinaryConverter::WriteGuid(const Variant& Value, TPgSQLNet& Dest, bool UseBinaryFormat) {
  const AnsiString text = Value.AsAnsiString();
  // In text form the characters go out as they are, without any check of their format.
  if (!UseBinaryFormat) {
    Dest.WriteBytes(text.data(), 0, static_cast<Integer>(text.size()));
    return;
  }
  Byte bytes[16];
  size_t n = 0;
  // The high hex digit waiting for its partner, or -1 when the next digit starts a new byte. For
  // "a7", a leaves 10 here and 7 completes 10 * 16 + 7 = 167.
  int half = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == '-' || c == '{' || c == '}')
      continue;
    else
      CannotConvert();
    if (half < 0) {
      half = v;
    } else {
      // Checked before the store, so a text with more than 32 hex digits cannot run past the
      // array.
      if (n == 16) CannotConvert();
      bytes[n++] = static_cast<Byte>(half * 16 + v);
      half = -1;
    }
  }
  // Exactly 32 hex digits are required, with no odd one left over. Nothing is written before this
  // point, so a malformed text sends no partial value.
  if (n != 16 || half >= 0) CannotConvert();
  Dest.WriteBytes(bytes, 0, 16);
}

// The header fields and digit groups must keep the order that ReadNumericHead and ReadDigits
// expect.
void TPgBinaryConverter::WriteNumeric(const Variant& Value, TPgSQLNet& Dest) {
  const auto num = VarToPgNumeric(Value);
  Dest.WriteWord(static_cast<Word>(num->DigitCount()));
  Dest.WriteInt16(static_cast<SmallInt>(num->Weight()));
  Dest.WriteWord(static_cast<Word>(num->Sign()));
  Dest.WriteWord(static_cast<Word>(num->Scale()));
  for (Word d : num->Digits()) Dest.WriteWord(d);
}

// ---- Reading ---------------------------------------------------------------------------------------

Int64 TPgBinaryConverter::ReadTicks(TPgBufferProvider& Source, bool IntegerDateTimes) {
  // In integer form the infinities arrive as the sentinel tick counts themselves and need no
  // translation, as WriteTimeStamp sends them.
  if (IntegerDateTimes) return Source.ReadInt64();
  const double s = Source.ReadDouble();
  if (std::isinf(s)) return s > 0 ? PgPlusInfinity : PgMinusInfinity;
  // The limit keeps s * 1e6 at or below 9.2e18, inside Int64, because llround has no defined
  // result beyond it. NaN is caught here by isfinite, as isinf lets it through.
  if (!std::isfinite(s) || std::fabs(s) > 9.2e12) throw ERangeError(u"Time stamp out of range");
  return std::llround(s * 1e6);
}

TDateTime TPgBinaryConverter::ReadDate(TPgBufferProvider& Source) { return TPgDate::ToDateTime(Source.ReadInt32()); }

TDateTime TPgBinaryConverter::ReadTime(TPgBufferProvider& Source, bool IntegerDateTimes, bool WithTimeZone) {
  const Int64 ticks = ReadTicks(Source, IntegerDateTimes);
  // TDateTime has no place for an offset, but its four bytes must still be consumed.
  if (WithTimeZone) Source.ReadInt32();
  return TPgTime::ToDateTime(ticks);
}

TDateTime TPgBinaryConverter::ReadDateTime(TPgBufferProvider& Source, bool IntegerDateTimes, bool WithTimeZone) {
  const Int64 total = ReadTicks(Source, IntegerDateTimes);
  // Returned before the split, which would break a sentinel into an ordinary day and time.
  if (total == PgPlusInfinity || total == PgMinusInfinity) return TPgTimeStamp::ToDateTime(0, total);
  Integer days;
  Int64 ticks;
  SplitTicks(total, days, ticks);
  if (WithTimeZone) UTCTimeToLocalTime(days, ticks);
  return TPgTimeStamp::ToDateTime(days, ticks);
}

// Builds the raw ten-thousandths in integers, so no floating rounding occurs. For 12.5 the groups
// are 12 and 5000 with Weight 0: 12 x 10^4 + 5000 x 1 = 125000.
Currency TPgBinaryConverter::ReadBCD(TPgBufferProvider& Source) {
  const TNumericHead h = ReadNumericHead(Source);
  // Every digit is read before any failure: the row stays in step.
  bool overflow = false;
  UInt64 magnitude = 0;  // the value x 10^4
  for (Integer k = 0; k < h.Count; ++k) {
    const Word d = Source.ReadWord();
    const Integer p = h.Weight - k;
    // Zero groups are skipped before the position check, so a zero far to the left is not mistaken
    // for an overflow. The cut truncates: 1.23459 yields raw 12345.
    if (p < -1 || d == 0) continue;  // fraction digits beyond the fourth decimal are cut
    // A nonzero group at position 4 is worth at least 10^20 in raw units, beyond even UInt64. The
    // loop goes on regardless, to consume the remaining groups.
    if (p > 3) {
      overflow = true;
      continue;
    }
    UInt64 scale = 1;
    for (Integer i = 0; i <= p; ++i) scale *= 10000;  // at most 10^16
    UInt64 term = 0;
    if (__builtin_mul_overflow(UInt64{d}, scale, &term) || __builtin_add_overflow(magnitude, term, &magnitude))
      overflow = true;
  }
  if (IsSpecialNumericSign(h.Sign)) CannotConvert();
  const bool negative = h.Sign == TPgNumeric::SignNegative;
  // The negative range of Int64 reaches one further than the positive, so -2^63 is still accepted.
  const UInt64 limit = static_cast<UInt64>(std::numeric_limits<Int64>::max()) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) throw EConvertError(u"Numeric value out of range");
  // Negating while unsigned avoids signed overflow for the magnitude 2^63, which has no positive
  // Int64 counterpart.
  return Currency::FromRaw(negative ? static_cast<Int64>(0 - magnitude) : static_cast<Int64>(magnitude));
}

TBcd TPgBinaryConverter::ReadFMTBCD(TPgBufferProvider& Source) {
  const TNumericHead h = ReadNumericHead(Source);
  std::vector<Word> digits;
  ReadDigits(Source, h.Count, digits);
  if (IsSpecialNumericSign(h.Sign)) CannotConvert();
  TBcd bcd;
  if (h.Count == 0) {
    bcd.Precision = 1;
    return bcd;
  }
  // Decimal digits: the integer part (positions Weight..0), then the fraction. A group is
  // written with at least four digits (a group above 9999, which no server sends, with all
  // of its own).
  const auto appendGroup = [](std::string& out, Word d) {
    if (d > 9999) {
      out += std::to_string(d);
      return;
    }
    const char group[4] = {static_cast<char>('0' + d / 1000), static_cast<char>('0' + d / 100 % 10),
                           static_cast<char>('0' + d / 10 % 10), static_cast<char>('0' + d % 10)};
    out.append(group, 4);
  };
  std::string intPart, fracPart;
  if (h.Weight >= 0) intPart.reserve(static_cast<size_t>(h.Weight + 1) * 4);
  // Groups missing after the last one sent are zeros: 10000 arrives as the single group 1 with
  // Weight 1 and becomes "0001" plus "0000".
  for (Integer p = h.Weight; p >= 0; --p) {
    const Integer k = h.Weight - p;
    appendGroup(intPart, k < h.Count ? digits[static_cast<size_t>(k)] : 0);
  }
  for (Integer k = std::max(0, h.Weight + 1); k < h.Count; ++k) {
    // Fraction position -(k - Weight); leading zero groups when the first digit lies deeper.
    if (fracPart.empty() && h.Weight < -1) fracPart.assign(static_cast<size_t>(-1 - h.Weight) * 4, '0');
    appendGroup(fracPart, digits[static_cast<size_t>(k)]);
  }
  // Padding zeros are stripped from both ends before the length is checked, so they do not use up
  // the available precision. Zeros between the point and the first fraction digit are kept, as
  // they carry its position.
  const size_t firstNonZero = intPart.find_first_not_of('0');
  intPart = firstNonZero == std::string::npos ? std::string() : intPart.substr(firstNonZero);
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  const size_t total = intPart.size() + fracPart.size();
  if (total > static_cast<size_t>(MaxFMTBcdFractionSize)) throw EBcdOverflowException(u"BCD overflow");
  if (total == 0) {
    bcd.Precision = 1;
    return bcd;
  }
  const std::string all = intPart + fracPart;
  // Precision counts the kept fraction zeros as digits: 0.05 comes from the group 0500, is trimmed
  // to "05" and is stored with precision 2 and two decimal places.
  bcd.Precision = static_cast<Byte>(total);
  for (size_t i = 0; i < total; ++i) SetBcdDigit(bcd, static_cast<int>(i), all[i] - '0');
  // The low bits hold the number of decimal places and the top bit the sign.
  bcd.SignSpecialPlaces = static_cast<Byte>(fracPart.size()) | (h.Sign == TPgNumeric::SignNegative ? 0x80 : 0);
  return bcd;
}

double TPgBinaryConverter::ReadPgNumericAsFloat(TPgBufferProvider& Source) {
  const TNumericHead h = ReadNumericHead(Source);
  std::vector<Word> digits;
  ReadDigits(Source, h.Count, digits);
  return TPgNumeric::ToFloat(h.Weight, h.Sign, digits);
}

void TPgBinaryConverter::ReadValue(TPgBufferProvider& Source, Integer& Size, void* Dest, Word DataType,
                                   Word SubDataType, bool Trim, const TPgConverterSettings& Connection,
                                   Integer MaxLength) {
  const bool dates = Connection.FIntegerDateTimes;
  switch (DataType) {
    case dtString:
    case dtExtString: ReadString(Source, Size, Dest, Trim, MaxLength); return;
    case dtWideString:
    case dtExtWideString: ReadWideString(Source, Size, Dest, Trim, MaxLength); return;
    case dtInt16:
      ExpectSize(Source, Size, 2, DataType);
      WriteAs<SmallInt>(Dest, Source.ReadInt16());
      return;
    case dtInt32:
      ExpectSize(Source, Size, 4, DataType);
      WriteAs<Integer>(Dest, Source.ReadInt32());
      return;
    case dtUInt32:
      ExpectSize(Source, Size, 4, DataType);
      // The cast keeps the bit pattern, so OIDs above 2147483647, read as negative, come back as
      // their unsigned value.
      WriteAs<Cardinal>(Dest, static_cast<Cardinal>(Source.ReadInt32()));
      return;
    case dtInt64:
      ExpectSize(Source, Size, 8, DataType);
      WriteAs<Int64>(Dest, Source.ReadInt64());
      return;
    case dtFloat: {
      double v;
      if (SubDataType == dtInt64) {
        ExpectSize(Source, Size, 8, DataType);
        v = static_cast<double>(Source.ReadInt64());
      } else if (SubDataType == dtPgNumeric || SubDataType == dtPgNumeric2) {
        // A numeric has no fixed length, so there is no size check; its own header says how many
        // groups to read.
        v = ReadPgNumericAsFloat(Source);
      } else if (SubDataType == dtPgSingle) {
        ExpectSize(Source, Size, 4, DataType);
        v = static_cast<double>(Source.ReadSingle());
      } else {
        ExpectSize(Source, Size, 8, DataType);
        v = Source.ReadDouble();
      }
      WriteAs<double>(Dest, v);
      return;
    }
    case dtMoney: {
      // Any size other than 4 or 8 makes this call consume the value and throw, so the next line
      // sees only those two.
      if (Size != 8 && Size != 4) ExpectSize(Source, Size, 8, DataType);
      const Int64 cents = Size == 8 ? Source.ReadInt64() : Source.ReadInt32();
      WriteAs<double>(Dest, static_cast<double>(cents) / 100.0);
      return;
    }
    // The slot receives the raw scaled integer, unlike money above, which is stored as a double in
    // whole currency units.
    case dtCurrency: WriteAs<Int64>(Dest, ReadBCD(Source).Raw); return;
    case dtFMTBCD: WriteAs<TBcd>(Dest, ReadFMTBCD(Source)); return;
    case dtDate:
      ExpectSize(Source, Size, 4, DataType);
      WriteAs<double>(Dest, ReadDate(Source));
      return;
    case dtTime:
      ExpectSize(Source, Size, SubDataType == dtPgTimeTZ ? 12 : 8, DataType);
      WriteAs<double>(Dest, ReadTime(Source, dates, SubDataType == dtPgTimeTZ));
      return;
    case dtDateTime:
      ExpectSize(Source, Size, 8, DataType);
      WriteAs<double>(Dest, ReadDateTime(Source, dates, SubDataType == dtPgTimeStampTZ));
      return;
    case dtBoolean:
      ExpectSize(Source, Size, 1, DataType);
      WriteAs<SmallInt>(Dest, Source.ReadByte() != 0 ? 1 : 0);
      return;
    case dtBlob: {
      TBlob* blob = BlobAt(Dest);
      // An empty value adds no piece and leaves the blob as it was.
      if (Size <= 0) return;
      const std::span<const Byte> bytes = Source.ReadBytesView(Size);
      TPieceHeader* piece = TBlob::AllocPiece(Size);
      std::memcpy(TKyBlobData::PieceData(piece), bytes.data(), bytes.size());
      piece->Used = Size;
      blob->AppendPiece(piece);
      return;
    }
    case dtMemo: ReadMemo(Source, Size, Dest, SubDataType == dtPgJsonb); return;
    case dtWideMemo: ReadWideMemo(Source, Size, Dest, SubDataType == dtPgJsonb); return;
    case dtGuid:
      // The size tells the two forms apart: 16 raw bytes are formatted here, anything else is
      // handed to ReadGuid.
      if (Size == 16) {
        // A uuid asked for in binary form.
        Byte b[16];
        Source.ReadBytes(b, 0, 16);
        char text[40];
        size_t n = 0;
        if (Connection.FUuidWithBraces) text[n++] = '{';
        for (int i = 0; i < 16; ++i) {
          // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
          if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
          // Size 3 leaves room for two digits and a terminator, which the next character written
          // then replaces.
          std::snprintf(text + n, 3, "%02x", b[i]);
          n += 2;
        }
        if (Connection.FUuidWithBraces) text[n++] = '}';
        std::memcpy(Dest, text, n);
        static_cast<char*>(Dest)[n] = 0;
        // The caller's Size changes from 16 to the text length, 36 or 38 with braces. Dest must
        // hold one byte more for the terminator.
        Size = static_cast<Integer>(n);
        return;
      }
      ReadGuid(Source, Size, Dest, Connection.FUuidWithBraces);
      return;
    case dtPgLargeObject: {
      ExpectSize(Source, Size, 4, DataType);
      // The OID is read before the object is checked, so the value has been consumed even if the
      // check throws.
      const Cardinal oid = static_cast<Cardinal>(Source.ReadInt32());
      auto* lo = dynamic_cast<IPgLargeObjectValue*>(static_cast<TObject*>(memdata_slots::ReadPtr(Dest)));
      if (!lo) throw EConvertError(u"The field holds no large object");
      lo->SetReadLargeObjectOID(oid);
      return;
    }
    case dtPgDate: {
      ExpectSize(Source, Size, 4, DataType);
      TPgDate* date = ObjectAt<TPgDate>(Dest);
      // The object may still hold an earlier value, so its ticks are cleared. An infinite date
      // stays in the days as its sentinel, which DaysTicksOf recognises when writing.
      date->SetTicks(0);
      date->SetDays(Source.ReadInt32());
      return;
    }
    case dtPgTime: {
      const bool tz = SubDataType == dtPgTimeTZ;
      ExpectSize(Source, Size, tz ? 12 : 8, DataType);
      TPgTime* time = ObjectAt<TPgTime>(Dest);
      time->SetDays(0);
      time->SetTicks(ReadTicks(Source, dates));
      // The sign is reversed just as in WriteTime, so an offset survives a round trip. Without a
      // zone the marker overwrites any offset from an earlier value.
      time->SetTimeZoneOffset(tz ? -Source.ReadInt32() : NoTimeZoneOffset);
      return;
    }
    case dtPgTimeStamp: {
      ExpectSize(Source, Size, 8, DataType);
      TPgTimeStamp* ts = ObjectAt<TPgTimeStamp>(Dest);
      const Int64 total = ReadTicks(Source, dates);
      Integer days = 0;
      Int64 ticks = total;
      // An infinity is stored as day 0 with the sentinel in the ticks, the form WriteTimeStamp
      // tests for. Finite values with a time zone are shifted from UTC to local time.
      if (total != PgPlusInfinity && total != PgMinusInfinity) {
        SplitTicks(total, days, ticks);
        if (SubDataType == dtPgTimeStampTZ) UTCTimeToLocalTime(days, ticks);
      }
      ts->SetDays(days);
      ts->SetTicks(ticks);
      return;
    }
    case dtPgInterval: {
      ExpectSize(Source, Size, 16, DataType);
      TPgInterval* iv = ObjectAt<TPgInterval>(Dest);
      // All three parts are read before the object is changed. Double seconds are rounded to whole
      // microseconds, so both wire forms give the same precision.
      const Int64 micro = dates ? Source.ReadInt64() : std::llround(Source.ReadDouble() * 1e6);
      const Integer days = Source.ReadInt32();
      const Integer months = Source.ReadInt32();
      iv->SetSeconds(static_cast<double>(micro) / 1e6);
      iv->SetDays(days);
      iv->SetMonths(months);
      return;
    }
    case dtCursor: ReadCursorName(Source, Size, Dest); return;
    default:
      if (IsGeometric(DataType)) {
        // The bytes are consumed before the refusal, so the columns after this one can still be
        // read.
        Source.ReadBytesView(Size);
        GeometricsRefused();
      }
      SkipAndRaise(Source, Size, u"Values of data type " + DataTypeText(DataType) + u" cannot be read");
  }
}
