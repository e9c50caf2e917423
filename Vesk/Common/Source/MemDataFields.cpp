// Field values of unit MemData: null tests and marks, native copies out of a record,
// Variant reads and writes per data type, rounding to the scale and blob access.
#include "MemData.h"
#include "MemDataSlots.h"

#include "KyFunctions.h"
#include "MemUtils.h"
#include "RtlSysUtils.h"

#include <cfloat>
#include <cmath>
#include <limits>

using namespace memdata_slots;

namespace {

// Moves field values between a record buffer and either native memory or a Variant. A field
// descriptor gives the places of the value, its length word and its null byte. Reads test the null
// byte first, bound the stored length by the slot or heap buffer, then branch on the data type.
// Writes convert and range-check the Variant before storing, and clear the null mark last. Long
// strings and byte strings sit in the string heap, blobs and Variants in objects reached through a
// handle, so for these the record holds only a pointer.
Word ReadLen(const void* p) { return ReadAs<Word>(p); }

[[noreturn]] void CannotConvert() { throw EConvertError(u"Cannot convert type"); }

[[noreturn]] void OutOfRange(const Variant& Value, Word DataType) {
  // Turning the value into text can itself throw; the name of its type then stands in, so the
  // caller still gets the range error and not a secondary one.
  UnicodeString text;
  try {
    text = VarToStr(Value);
  } catch (const Exception&) {
    text = VarTypeAsText(Value.VType());
  }
  throw EConvertError(Format(u"Value %s is out of range for data type %d", text, DataType));
}

// Floats and Currency count as numeric here too, so code that treats them apart must ask
// IsFloatVar first. Booleans are not in the list, so OrdinalValue rejects them as not convertible.
bool IsNumericVar(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

bool IsFloatVar(TVarType t) { return t == varSingle || t == varDouble || t == varCurrency; }

bool IsStrVar(TVarType t) { return t == varString || t == varOleStr || t == varUString; }

// The integer value of a numeric Variant (floats rounded, halves to even); values beyond
// the 64-bit signed range are out of range for every signed field.
Int64 NumericToInt64(const Variant& Value, Word DataType) {
  switch (Value.VType()) {
    case varUInt64: {
      const UInt64 u = Value.AsUInt64();
      // Testing before the cast keeps 9223372036854775808 and above from wrapping to a negative
      // number.
      if (u > static_cast<UInt64>(std::numeric_limits<Int64>::max())) OutOfRange(Value, DataType);
      return static_cast<Int64>(u);
    }
    case varSingle:
    case varDouble: {
      // With the default rounding mode 2.5 gives 2 and 3.5 gives 4.
      const double r = std::nearbyint(Value.AsDouble());
      // The upper bound is exclusive because 2^63 - 1 has no exact double, while 2^63 has and no
      // longer fits. Writing the test as a negated "in range" also rejects NaN, for which both
      // comparisons are false; casting such values would be undefined.
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) OutOfRange(Value, DataType);
      return static_cast<Int64>(r);
    }
    default:
      return Value.AsInt64();
  }
}

// Integer of a numeric Variant or of a string Variant parsed as a 32-bit integer (64-bit
// with Wide) for the 16- and 32-bit fields.
Int64 OrdinalValue(const Variant& Value, Word DataType, bool Wide) {
  const TVarType t = Value.VType();
  if (IsNumericVar(t)) return NumericToInt64(Value, DataType);
  if (IsStrVar(t)) {
    const UnicodeString s = Value.AsString();
    // The narrow parse limits texts to 32 bits before the caller's CheckRange sees them. A text
    // such as "3000000000" therefore needs Wide, although it fits an unsigned 32-bit field.
    return Wide ? StrToInt64(s) : StrToInt(s);
  }
  CannotConvert();
}

// Both bounds are inclusive. Value is passed along only for the error text, so the message shows
// what the caller supplied and not the converted integer.
Int64 CheckRange(Int64 v, Int64 lo, Int64 hi, const Variant& Value, Word DataType) {
  if (v < lo || v > hi) OutOfRange(Value, DataType);
  return v;
}

// A float field's value: rounded to the scale for floats and texts, as it is for integers.
double FloatValue(const Variant& Value, Integer Scale) {
  // The order of the tests matters: IsNumericVar is true for floats as well, so testing it first
  // would let them through unrounded.
  const TVarType t = Value.VType();
  if (IsFloatVar(t)) return TData::RoundToScale(Value.AsDouble(), Scale);
  if (IsStrVar(t)) return TData::RoundToScale(StrToFloat(Value.AsString()), Scale);
  if (IsNumericVar(t)) return Value.AsDouble();
  CannotConvert();
}

// Cutting an 8-bit text inside a UTF-8 sequence would store invalid text: the cut moves
// back to the start of that sequence. Other 8-bit text is cut where asked.
size_t AnsiCutPoint(const std::string& s, size_t n) {
  // Nothing is cut when n reaches the end of the text, and a byte at n that is not a continuation
  // byte (10xxxxxx) starts a new character, so the cut is already clean there.
  if (n == 0 || n >= s.size() || (static_cast<Byte>(s[n]) & 0xC0) != 0x80) return n;
  // Walks back at most three bytes, as a UTF-8 sequence has no more than four. For the bytes 61 C3
  // A9 with n = 2, p stops at 1 on the lead C3, whose length 2 reaches past the cut, and the
  // result is 1: only the "a" is kept.
  size_t p = n;
  while (p > 0 && n - p < 3 && (static_cast<Byte>(s[p]) & 0xC0) == 0x80) --p;
  const Byte lead = static_cast<Byte>(s[p]);
  size_t len = 0;
  if (lead >= 0xC2 && lead <= 0xDF) len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
  // Without a valid lead, or with a sequence that ends before the cut or runs past the text, the
  // bytes around n are not one UTF-8 character, so the text is taken as another encoding and cut
  // at n.
  if (len == 0 || p + len <= n || p + len > s.size()) return n;
  for (size_t k = p + 1; k < p + len; ++k)
    if ((static_cast<Byte>(s[k]) & 0xC0) != 0x80) return n;
  return p;
}

// A UTF-16 text is never cut between the two halves of a surrogate pair.
size_t WideCutPoint(const UnicodeString& s, size_t n) {
  if (n == 0 || n >= s.size()) return n;
  // The cut falls between s[n - 1] and s[n]. If they form a pair, both halves are dropped, so a
  // pair at the very start with n = 1 leaves an empty text.
  const char16_t hi = s[n - 1], lo = s[n];
  if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) return n - 1;
  return n;
}

// Value units the in-record slot of a field has room for (-1: not an in-record text or
// byte string). Guards against length words and declared lengths beyond the slot.
Integer SlotCapacity(const TFieldDesc* Field) {
  // The size of the slot includes the 2-byte length word and, for texts, a terminator of one unit.
  // A dtString slot of 23 bytes holds 20 characters, and a dtWideString slot of 44 bytes holds 20
  // units. Byte strings have no terminator, so only the length word comes off.
  switch (Field->FDataType) {
    case dtString:
    case dtGuid:
      return std::max(0, Field->FSize - 3);
    case dtWideString:
      return std::max(0, (Field->FSize - 4) / 2);
    case dtBytes:
    case dtVarBytes:
      return std::max(0, Field->FSize - 2);
    default:
      return -1;
  }
}

// Length word of a field, bounded by its slot or by its heap buffer.
Word ValueLen(const TFieldDesc* Field, const Byte* RecBuf) {
  // The length word lies at FOffset and the value at FDataOffset. With a capacity of 20 a stored
  // length of 300 is read as 20. Heap-held types have no capacity here and keep the raw length,
  // which HeapLen bounds later, once the buffer is known.
  Word len = ReadLen(RecBuf + Field->FOffset);
  const Integer cap = SlotCapacity(Field);
  if (cap >= 0 && len > cap) len = static_cast<Word>(cap);
  return len;
}

// Units of a heap buffer that a length word may address (nil buffer: none).
Word HeapLen(const void* Buf, Word Len, Integer UnitSize) {
  if (!Buf) return 0;
  // The buffer size is in bytes and Len in units, so a 5-byte buffer holds two UTF-16 units; the
  // odd byte is never addressed.
  const Integer cap = TStringHeap::GetBufSize(Buf) / UnitSize;
  return Len > cap ? static_cast<Word>(std::max(0, cap)) : Len;
}

// While on, a blob reads the content it had before its pending change.
class TRollbackView {
public:
  // Switches the flag on only if it was off and the blob has something to roll back to. FBlob is
  // set only then, so the destructor leaves alone a flag that someone else had turned on. A nil
  // blob is accepted.
  TRollbackView(TBlob* Blob, bool Use) {
    if (Use && Blob && !Blob->GetUseRollback() && Blob->CanRollback()) {
      Blob->SetUseRollback(true);
      FBlob = Blob;
    }
  }
  ~TRollbackView() {
    if (FBlob) FBlob->SetUseRollback(false);
  }
  TRollbackView(const TRollbackView&) = delete;
  TRollbackView& operator=(const TRollbackView&) = delete;

private:
  TBlob* FBlob = nullptr;
};

// The use-rollback flag set as asked for the duration, cleared afterwards.
class TUseRollbackScope {
public:
  // Unlike TRollbackView this needs a non-nil blob, writes the flag whatever its state was, and
  // ends with it off, also when the read in between throws.
  TUseRollbackScope(TBlob* Blob, bool FromRollback) : FBlob(Blob) { FBlob->SetUseRollback(FromRollback); }
  ~TUseRollbackScope() { FBlob->SetUseRollback(false); }
  TUseRollbackScope(const TUseRollbackScope&) = delete;
  TUseRollbackScope& operator=(const TUseRollbackScope&) = delete;

private:
  TBlob* FBlob;
};

constexpr char16_t kEmptyGuid[] = u"{00000000-0000-0000-0000-000000000000}";

}  // namespace

// ---------------------------------------------------------------------------------------
// Null
// ---------------------------------------------------------------------------------------

bool TData::GetNull(TFieldDesc* Field, void* RecBuf) {
  // A byte other than 1 settles the matter at once. A set mark is final for ordinary fields, but a
  // blob field still has its content looked at.
  if (*NullByte(Field, RecBuf) != 1) return false;
  return GetNullByBlob(Field, RecBuf);
}

// GetBlob hands out the blob object itself, so content can arrive while the record is still marked
// null. A non-empty blob wins over the mark, which is corrected on the spot; a mere null test can
// thus write to the record.
bool TData::GetNullByBlob(TFieldDesc* Field, void* RecBuf) {
  if (!Field->FIsBlob) return true;
  TBlob* blob = ObjectAs<TBlob>(InternalGetObject(static_cast<Byte*>(RecBuf) + Field->FDataOffset));
  if (blob && blob->GetSize() != 0) {
    SetNull(Field, RecBuf, false);
    return false;
  }
  return true;
}

void TData::SetNull(TFieldDesc* Field, void* RecBuf, bool Value) {
  *NullByte(Field, RecBuf) = Value ? 1 : 0;
  // Marking a blob null has to empty it as well: GetNullByBlob would otherwise find the old
  // content and turn the mark off again at the next test.
  if (Value && Field->FIsBlob) {
    if (TBlob* blob = ObjectAs<TBlob>(InternalGetObject(static_cast<Byte*>(RecBuf) + Field->FDataOffset)))
      blob->Clear();
  }
}

// ---------------------------------------------------------------------------------------
// Native copies
// ---------------------------------------------------------------------------------------

void TData::GetField(TFieldDesc* Field, void* RecBuf, void* Dest, Word& DestLen, bool& IsBlank) {
  // DestLen and IsBlank are set even without a Dest, so a caller may pass nil to test for null
  // only. Dest needs room for the value and, for texts, its terminator; for a dtVariant field it
  // must point to a constructed Variant.
  DestLen = 0;
  IsBlank = GetNull(Field, RecBuf);
  if (!Dest) return;
  if (IsBlank) {
    // A blank value normally leaves Dest untouched. Other complex fields are copied all the same,
    // because GetBlob relies on getting the handle of a blob that is still empty.
    switch (Field->FDataType) {
      case dtExtString:
      case dtExtWideString:
      case dtExtVarBytes:
      case dtVariant:
        return;
      default:
        if (!Field->FIsComplex) return;
    }
  }
  Byte* rec = static_cast<Byte*>(RecBuf);
  if (Field->FHasValueLen) DestLen = ValueLen(Field, rec);
  // DestLen goes in by reference: heap-held values may come back shorter if their buffer is
  // smaller than the length word says. Trimming must therefore follow this call.
  GetFieldData(Field, rec + Field->FDataOffset, DestLen, Dest);
  if (IsBlank || DestLen == 0) return;

  const bool trim = Field->FFixed ? FTrimFixedChar : FTrimVarChar;
  switch (Field->GetMapDataType()) {
    case dtString:
    case dtExtString:
      if (trim) DestLen = static_cast<Word>(StrTrim(static_cast<char*>(Dest), DestLen));
      break;
    case dtWideString:
    case dtExtWideString:
      if (trim) DestLen = static_cast<Word>(StrTrimW(static_cast<char16_t*>(Dest), DestLen));
      break;
    case dtBytes: {
      // Pads the value with zeros up to the mapped length: 5 bytes in a field of mapped length 8
      // get bytes 5 to 7 cleared, while DestLen stays 5. Dest must hold the full mapped length.
      const Word mapLen = Field->GetMapLength();
      if (mapLen > DestLen) std::memset(static_cast<Byte*>(Dest) + DestLen, 0, mapLen - DestLen);
      break;
    }
    default:
      break;
  }
}

void TData::GetFieldData(TFieldDesc* Field, void* DataBuf, Word& DataLen, void* Dest) {
  Byte* dest = static_cast<Byte*>(Dest);
  switch (Field->FDataType) {
    case dtString:
    case dtGuid:
      std::memcpy(dest, DataBuf, DataLen);
      dest[DataLen] = 0;
      break;
    case dtExtString: {
      const void* buf = ReadPtr(DataBuf);
      // The bound is applied before the copy and also covers a nil buffer: the length becomes 0,
      // nothing is copied and the terminator alone is written.
      DataLen = HeapLen(buf, DataLen, 1);
      if (DataLen) std::memcpy(dest, buf, DataLen);
      dest[DataLen] = 0;
      break;
    }
    case dtWideString:
      // DataLen counts UTF-16 units, so both the copy and the place of the terminator take it
      // twice.
      std::memcpy(dest, DataBuf, DataLen * 2u);
      WriteAs<char16_t>(dest + DataLen * 2u, 0);
      break;
    case dtExtWideString: {
      const void* buf = ReadPtr(DataBuf);
      DataLen = HeapLen(buf, DataLen, 2);
      if (DataLen) std::memcpy(dest, buf, DataLen * 2u);
      WriteAs<char16_t>(dest + DataLen * 2u, 0);
      break;
    }
    case dtFMTBCD:
      std::memcpy(dest, DataBuf, sizeof(TBcd));
      break;
    case dtDate:
      GetDateFromBuf(DataBuf, dest, 3);
      break;
    case dtTime:
      GetDateFromBuf(DataBuf, dest, 2);
      break;
    case dtDateTime:
      GetDateFromBuf(DataBuf, dest, 0);
      break;
    case dtBytes:
      std::memcpy(dest, DataBuf, DataLen);
      break;
    case dtVarBytes:
      // Variable byte strings go out with their length in front, so a 3-byte value takes 5 bytes
      // of Dest.
      WriteAs<Word>(dest, DataLen);
      std::memcpy(dest + 2, DataBuf, DataLen);
      break;
    case dtExtVarBytes: {
      const void* buf = ReadPtr(DataBuf);
      DataLen = HeapLen(buf, DataLen, 1);
      WriteAs<Word>(dest, DataLen);
      if (DataLen) std::memcpy(dest + 2, buf, DataLen);
      break;
    }
    case dtVariant: {
      Variant& v = *static_cast<Variant*>(Dest);
      v.Clear();
      if (auto* obj = ObjectAs<TVariantObject>(InternalGetObject(DataBuf))) v = obj->FValue;
      break;
    }
    default:
      if (Field->FIsBlob) {
        // Only the handle is copied, not the content. GetBlob turns it back into an object.
        std::memcpy(dest, DataBuf, sizeof(void*));
      } else {
        std::memcpy(dest, DataBuf, static_cast<size_t>(std::max(0, Field->FSize)));
      }
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Variant reads
// ---------------------------------------------------------------------------------------

void TData::GetFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value, bool UseRollback) {
  Value.Clear();
  // Null is settled here, so GetDataAsVariant, which sees no null byte, may treat a zero length as
  // an empty value.
  if (GetNull(Field, RecBuf)) {
    Value = Variant::Null();
    return;
  }
  Byte* rec = static_cast<Byte*>(RecBuf);
  const Word len = Field->FHasValueLen ? ValueLen(Field, rec) : 0;
  GetDataAsVariant(rec + Field->FDataOffset, len, Field->FDataType, Field->FSubDataType, Field->FFixed,
                   Value, UseRollback);
}

void TData::GetDataAsVariant(void* DataBuf, Word DataLen, Word DataType, Word /*SubDataType*/,
                             bool IsFixed, Variant& Value, bool UseRollback) {
  const bool trim = IsFixed ? FTrimFixedChar : FTrimVarChar;
  const Byte* data = static_cast<const Byte*>(DataBuf);
  switch (DataType) {
    case dtString:
    case dtExtString: {
      const char* s = reinterpret_cast<const char*>(data);
      if (DataType == dtExtString) {
        s = static_cast<const char*>(ReadPtr(DataBuf));
        DataLen = HeapLen(s, DataLen, 1);
      }
      // An empty text yields an empty string and not Null. The same branch catches a nil heap
      // buffer, whose length HeapLen has set to 0.
      if (!s || DataLen == 0) Value = Variant(std::string());
      else if (trim) Value = Variant(StrTrimmed(s, DataLen));
      else Value = Variant(std::string(s, DataLen));
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      UnicodeString w;
      const void* src = data;
      if (DataType == dtExtWideString) {
        src = ReadPtr(DataBuf);
        DataLen = HeapLen(src, DataLen, 2);
      }
      if (src && DataLen) {
        w.resize(DataLen);
        std::memcpy(w.data(), src, DataLen * 2u);
        if (trim) {
          // Drops trailing blanks and zero units only; leading ones stay.
          size_t n = w.size();
          while (n > 0 && (w[n - 1] == u' ' || w[n - 1] == 0)) --n;
          w.resize(n);
        }
      }
      Value = Variant::FromOleStr(std::move(w));
      break;
    }
    case dtInt8:
      Value = Variant(static_cast<signed char>(data[0]));
      break;
    case dtUInt8:
      Value = Variant(static_cast<unsigned char>(data[0]));
      break;
    case dtInt16:
      Value = Variant(ReadAs<short>(data));
      break;
    case dtUInt16:
      Value = Variant(ReadAs<unsigned short>(data));
      break;
    case dtInt32:
      Value = Variant(ReadAs<int>(data));
      break;
    case dtUInt32:
      Value = Variant(ReadAs<unsigned>(data));
      break;
    case dtInt64:
      Value = Variant(ReadAs<long long>(data));
      break;
    case dtUInt64:
      Value = Variant(ReadAs<unsigned long long>(data));
      break;
    case dtSingle:
      // The widening is exact, so the nearest float to 0.1 reads as about 0.100000001490116.
      Value = Variant(static_cast<double>(ReadAs<float>(data)));
      break;
    case dtFloat:
    case dtExtended:
    case dtMoney:
      Value = Variant(ReadAs<double>(data));
      break;
    case dtCurrency:
      Value = Variant(Currency::FromRaw(ReadAs<Int64>(data)));
      break;
    case dtFMTBCD:
      Value = VarFMTBcdCreate(ReadAs<TBcd>(data));
      break;
    case dtDate: {
      Integer days;
      GetDateFromBuf(data, &days, 3);
      // Subtracting DateDelta moves the day count to the origin of Variant dates, where day 0 is
      // 1899-12-30.
      Value = Variant::FromDateTime(static_cast<double>(days) - DateDelta);
      break;
    }
    case dtTime: {
      Integer ms;
      GetDateFromBuf(data, &ms, 2);
      // A time is a fraction of a day: 43,200,000 ms divided by 86,400,000 gives 0.5, which is
      // noon.
      Value = Variant::FromDateTime(static_cast<double>(ms) / MSecsPerDay);
      break;
    }
    case dtDateTime: {
      double ms;
      // Takes two steps: the stored form is first read as a double, then PutDateToBuf turns that
      // into the date value a Variant holds.
      GetDateFromBuf(data, &ms, 0);
      double dt;
      PutDateToBuf(&dt, &ms, 0);
      Value = Variant::FromDateTime(dt);
      break;
    }
    case dtSQLTimeStamp:
      Value = VarSQLTimeStampCreate(ReadAs<TSQLTimeStamp>(data));
      break;
    case dtSQLTimeStampOffset:
      Value = VarSQLTimeStampOffsetCreate(ReadAs<TSQLTimeStampOffset>(data));
      break;
    case dtBoolean:
      Value = Variant(ReadAs<Word>(data) != 0);
      break;
    case dtBytes:
    case dtVarBytes:
      Value = Variant(TBytes(data, data + DataLen));
      break;
    case dtExtVarBytes: {
      const Byte* buf = static_cast<const Byte*>(ReadPtr(DataBuf));
      DataLen = HeapLen(buf, DataLen, 1);
      Value = Variant(DataLen ? TBytes(buf, buf + DataLen) : TBytes());
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = ObjectAs<TBlob>(InternalGetObject(DataBuf));
      // The view must be in place before IsNull is asked, so that the null test and the content
      // read come from the same state of the blob. It ends with this block, also on an exception.
      TRollbackView view(blob, UseRollback);
      if (!blob || blob->IsNull()) {
        Value = Variant::Null();
      } else if (DataType == dtBlob) {
        Value = Variant(blob->GetAsBytes());
      } else if (DataType == dtMemo) {
        Value = Variant(blob->GetAsString());
      } else {
        Value = Variant::FromOleStr(blob->GetAsWideString());
      }
      break;
    }
    case dtVariant: {
      auto* obj = ObjectAs<TVariantObject>(InternalGetObject(DataBuf));
      // A missing object gives an empty Variant, which differs from the Null that
      // GetFieldAsVariant returns for a null field.
      Value = obj ? obj->FValue : Variant();
      break;
    }
    case dtGuid:
      if (DataLen == 0) Value = Variant(UnicodeString(kEmptyGuid));
      else Value = Variant(std::string(reinterpret_cast<const char*>(data), DataLen));
      break;
    default:
      throw EConvertError(u"Cannot convert type " + IntToStr(DataType));
  }
}

// ---------------------------------------------------------------------------------------
// Variant writes
// ---------------------------------------------------------------------------------------

void TData::PutFieldAsVariant(TFieldDesc* Field, void* RecBuf, const Variant& Value) {
  // Null and Empty both mean null here, so neither reaches the conversions, and SetNull also
  // empties a blob field.
  if (Value.IsNull() || Value.IsEmpty()) {
    SetNull(Field, RecBuf, true);
    return;
  }
  Byte* rec = static_cast<Byte*>(RecBuf);
  // For types with a length word the limit is the declared length, cut to the slot so that the
  // terminator still fits. Other types pass their slot size, which the 8-bit integers use to
  // choose the store width.
  Word len = Field->FHasValueLen ? Field->FLength : static_cast<Word>(Field->FSize & 0xFFFF);
  const Integer cap = SlotCapacity(Field);
  if (cap >= 0 && len > cap) len = static_cast<Word>(cap);
  // The null mark is cleared only after this returns. A conversion that throws leaves the mark as
  // it was.
  PutDataAsVariant(rec + Field->FDataOffset, Field->FHasValueLen ? rec + Field->FOffset : nullptr,
                   Field->FDataType, len, Field->FScale, Value);
  *NullByte(Field, RecBuf) = 0;
}

void TData::PutDataAsVariant(void* DataBuf, void* DataLenPtr, Word DataType, Word Len, Word Scale,
                             const Variant& Value) {
  Byte* data = static_cast<Byte*>(DataBuf);
  // Does nothing for fields without a length word. The count is in the units of the type: bytes,
  // or UTF-16 units for wide texts.
  auto setLen = [DataLenPtr](size_t n) {
    if (DataLenPtr) WriteAs<Word>(DataLenPtr, static_cast<Word>(n));
  };
  const TVarType vt = Value.VType();
  switch (DataType) {
    case dtString:
    case dtExtString: {
      const std::string s = Value.AsAnsiString();
      const size_t n = AnsiCutPoint(s, std::min<size_t>(s.size(), Len));
      if (DataType == dtExtString) {
        // The new buffer is made before the old one is released, so if the allocation throws, the
        // record still points to its old, valid buffer. The pointer is replaced right after the
        // release.
        void* buf = FStringHeap->AllocStr(s.data(), static_cast<Integer>(n));
        FStringHeap->DisposeBuf(ReadPtr(data));
        WritePtr(data, buf);
      } else {
        std::memcpy(data, s.data(), n);
        data[n] = 0;
      }
      setLen(n);
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      const UnicodeString s = Value.AsString();
      // Texts that are too long are shortened without an error, in contrast to byte strings, whose
      // size is asserted.
      const size_t n = WideCutPoint(s, std::min<size_t>(s.size(), Len));
      if (DataType == dtExtWideString) {
        void* buf = FStringHeap->AllocWideStr(s.data(), static_cast<Integer>(n));
        FStringHeap->DisposeBuf(ReadPtr(data));
        WritePtr(data, buf);
      } else {
        std::memcpy(data, s.data(), n * 2);
        WriteAs<char16_t>(data + n * 2, 0);
      }
      setLen(n);
      break;
    }
    case dtInt8:
    case dtUInt8: {
      // An 8-bit value may occupy one or two bytes. The range check is that of the data type in
      // both cases, so a two-byte slot does not admit 200 for dtInt8.
      KY_ASSERT(Len == 1 || Len == 2);
      const Int64 v = Value.AsInt64();
      if (DataType == dtInt8) CheckRange(v, -128, 127, Value, DataType);
      else CheckRange(v, 0, 255, Value, DataType);
      if (Len == 1) WriteAs<Byte>(data, static_cast<Byte>(v));
      else WriteAs<SmallInt>(data, static_cast<SmallInt>(v));
      break;
    }
    case dtInt16:
      WriteAs<SmallInt>(data, static_cast<SmallInt>(
                                  CheckRange(OrdinalValue(Value, DataType, false), -32768, 32767, Value, DataType)));
      break;
    case dtUInt16:
      WriteAs<Word>(data, static_cast<Word>(
                              CheckRange(OrdinalValue(Value, DataType, false), 0, 65535, Value, DataType)));
      break;
    case dtInt32:
      WriteAs<Integer>(data, static_cast<Integer>(CheckRange(OrdinalValue(Value, DataType, false),
                                                             std::numeric_limits<Integer>::min(),
                                                             std::numeric_limits<Integer>::max(), Value,
                                                             DataType)));
      break;
    case dtUInt32:
      // Texts parse as 64-bit so that values above 2^31 - 1 are accepted.
      WriteAs<Cardinal>(data, static_cast<Cardinal>(CheckRange(OrdinalValue(Value, DataType, true), 0,
                                                               std::numeric_limits<Cardinal>::max(),
                                                               Value, DataType)));
      break;
    case dtInt64:
      // Needs no CheckRange, since OrdinalValue already refuses what does not fit 64 signed bits.
      WriteAs<Int64>(data, OrdinalValue(Value, DataType, true));
      break;
    case dtUInt64: {
      UInt64 u;
      // Must come before the general numeric case: NumericToInt64 rejects everything above 2^63 -
      // 1, which is valid for this type.
      if (vt == varUInt64) {
        u = Value.AsUInt64();
      } else if (IsNumericVar(vt)) {
        const Int64 v = NumericToInt64(Value, DataType);
        if (v < 0) OutOfRange(Value, DataType);
        u = static_cast<UInt64>(v);
      } else if (IsStrVar(vt)) {
        const UnicodeString s = Value.AsString();
        Int64 v;
        // The signed parse goes first so that "-1" is reported as out of range. Texts above
        // 9223372036854775807 fail it and get the unsigned parse.
        if (TryStrToInt64(s, v)) {
          if (v < 0) OutOfRange(Value, DataType);
          u = static_cast<UInt64>(v);
        } else {
          u = StrToUInt64(s);
        }
      } else {
        CannotConvert();
      }
      WriteAs<UInt64>(data, u);
      break;
    }
    case dtSingle: {
      const double d = FloatValue(Value, Scale);
      // A finite value such as 1e39 does not fit a float and is refused. Infinities and NaN do
      // have a float form and pass through.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) OutOfRange(Value, DataType);
      WriteAs<float>(data, static_cast<float>(d));
      break;
    }
    case dtFloat:
    case dtExtended:
    case dtMoney:
      WriteAs<double>(data, FloatValue(Value, Scale));
      break;
    case dtCurrency:
      // Stores the raw 64-bit integer that the read side hands to Currency::FromRaw, so there is
      // no detour through a double and no rounding to Scale.
      WriteAs<Int64>(data, Value.AsCurrency().Raw);
      break;
    case dtFMTBCD:
      WriteAs<TBcd>(data, vt == varFMTBcd ? Value.AsBcd() : StrToBcd(Value.AsString()));
      break;
    case dtDate:
    case dtTime:
    case dtDateTime: {
      const double dt = Value.AsDateTime();
      PutDateToBuf(data, &dt, 1);
      break;
    }
    case dtSQLTimeStamp:
      WriteAs<TSQLTimeStamp>(data, Value.AsSQLTimeStamp());
      break;
    case dtSQLTimeStampOffset:
      WriteAs<TSQLTimeStampOffset>(data, Value.AsSQLTimeStampOffset());
      break;
    case dtBoolean: {
      // Floats are rounded before the test, so 0.4 and 0.5 both give False and 0.6 gives True.
      // Unsigned 64-bit values are tested in their own type, because values above the signed range
      // have no Int64 form.
      bool b;
      if (vt == varBoolean) b = Value.AsBoolean();
      else if (vt == varUInt64) b = Value.AsUInt64() != 0;
      else if (vt == varSingle || vt == varDouble) b = std::nearbyint(Value.AsDouble()) != 0;
      else if (IsNumericVar(vt)) b = Value.AsInt64() != 0;
      else if (IsStrVar(vt)) b = StrToBool(Value.AsString());
      else CannotConvert();
      WriteAs<Word>(data, b ? 1 : 0);
      break;
    }
    case dtBytes:
    case dtVarBytes: {
      // Only a byte array is accepted, and its size must fit the slot: bytes are not cut the way
      // texts are.
      KY_ASSERT_MSG(vt == (varArray | varByte), "Invalid VType");
      const TBytes& bytes = Value.Bytes();
      KY_ASSERT_MSG(bytes.size() <= Len, "Invalid data size");
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      setLen(bytes.size());
      break;
    }
    case dtExtVarBytes: {
      KY_ASSERT_MSG(vt == (varArray | varByte), "Invalid VType");
      const TBytes& bytes = Value.Bytes();
      // The length word is 16 bits: a longer value would be cut without a word.
      KY_ASSERT_MSG(bytes.size() <= 0xFFFF, "Invalid data size");
      // NewBuf may give nil, hence the test before the copy. A nil pointer is a valid stored
      // state, which HeapLen reads back as length 0. As with texts, the old buffer goes only after
      // the new one exists.
      void* buf = FStringHeap->NewBuf(static_cast<Integer>(bytes.size()));
      if (buf) std::memcpy(buf, bytes.data(), bytes.size());
      FStringHeap->DisposeBuf(ReadPtr(data));
      WritePtr(data, buf);
      setLen(bytes.size());
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      // The object must already exist in the record; a write changes its content and does not
      // create one or replace the handle.
      TBlob* blob = ObjectAs<TBlob>(InternalGetObject(data));
      KY_ASSERT(blob != nullptr);
      if (DataType == dtWideMemo) {
        blob->SetAsWideString(Value.AsString());
      } else if (DataType == dtBlob && vt == (varArray | varByte)) {
        // What GetFieldAsVariant hands out for a blob goes back in unchanged.
        blob->SetAsBytes(Value.Bytes());
      } else {
        // Taken by dtMemo, and by dtBlob for values that are not byte arrays, which are stored as
        // their 8-bit text.
        blob->SetAsAnsiString(Value.AsAnsiString());
      }
      break;
    }
    case dtVariant: {
      auto* obj = ObjectAs<TVariantObject>(InternalGetObject(data));
      KY_ASSERT(obj != nullptr);
      obj->FValue = Value;
      break;
    }
    case dtGuid: {
      const std::string s = Value.AsAnsiString();
      const size_t n = std::min<size_t>(s.size(), Len);
      std::memcpy(data, s.data(), n);
      data[n] = 0;
      setLen(n);
      break;
    }
    default:
      CannotConvert();
  }
}

// ---------------------------------------------------------------------------------------
// Rounding
// ---------------------------------------------------------------------------------------

double TData::RoundToScale(double Value, Integer Scale) {
  // A scale of 0 means "do not round", not "round to whole numbers".
  if (Scale <= 0) return Value;
  UInt64 bits;
  std::memcpy(&bits, &Value, sizeof(bits));
  // Exponent bits of zero mean 0 or a subnormal number. From 2^50 on, a double has at most two
  // fraction bits left, so scaling would add error and not remove it; infinities leave here too.
  if (((bits >> 52) & 0x7FF) == 0 || std::fabs(Value) >= 1125899906842624.0 /* 2^50 */) return Value;
  const double m = Exponent10(static_cast<Cardinal>(Scale));
  const double y = Value * m;
  // A value that already fits the scale goes back bit for bit, without a multiply and divide that
  // could disturb its last digit.
  if (y == std::trunc(y)) return Value;
  // Halves go away from zero, unlike in NumericToInt64. With scale 2, 1.125 becomes 112.5, then
  // 113 and finally 1.13; -1.125 gives -1.13.
  return std::trunc(Value < 0 ? y - 0.5 : y + 0.5) / m;
}

// ---------------------------------------------------------------------------------------
// Blobs
// ---------------------------------------------------------------------------------------

TBlob* TData::GetBlob(TFieldDesc* Field, void* RecBuf) {
  if (!Field->FIsBlob) throw Exception(u"Field is not BLOB");
  void* handle = nullptr;
  Word len;
  bool blank;
  // GetField fills only the handle here. The blank result is ignored, as a blob that is null still
  // has an object to work with.
  GetField(Field, RecBuf, &handle, len, blank);
  TBlob* blob = ObjectAs<TBlob>(TSharedObject::FromGCHandle(handle));
  if (!blob)
    AssertFailedW(u"Object for field " + Field->FName + u" (" + IntToStr(Field->FFieldNo - 1) + u") = nil",
                  __FILE__, __LINE__);
  return blob;
}

void TData::SetBlob(TFieldDesc* Field, void* RecBuf, TBlob* Blob) {
  if (!Field->FIsBlob) throw Exception(u"Field is not BLOB");
  // Overwrites the stored handle without releasing the former one, and leaves the null byte alone.
  // A nil Blob stores a nil handle, on which GetBlob fails its assertion.
  WritePtr(static_cast<Byte*>(RecBuf) + Field->FDataOffset, Blob ? Blob->GetGCHandle() : nullptr);
}

Cardinal TData::GetBlobSize(TFieldDesc* Field, void* RecBuf, bool FromRollback, bool /*TrueUnicode*/) {
  // The null test comes first, so a null field gives 0 without needing a blob object.
  if (GetNull(Field, RecBuf)) return 0;
  TBlob* blob = GetBlob(Field, RecBuf);
  TUseRollbackScope scope(blob, FromRollback);
  return blob->GetSize();
}

Cardinal TData::ReadBlob(TFieldDesc* Field, void* RecBuf, Cardinal Position, Cardinal Count, void* Dest,
                         bool FromRollback, bool /*TrueUnicode*/) {
  // There is no null test on this path: the object must exist, and the result is whatever count
  // TBlob::Read returns.
  TBlob* blob = GetBlob(Field, RecBuf);
  TUseRollbackScope scope(blob, FromRollback);
  return blob->Read(Position, Count, Dest);
}
