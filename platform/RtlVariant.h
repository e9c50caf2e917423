// Variant of the run-time library: a copyable value that holds one of the library's var
// types, with the usual conversions.
//
// Var type codes are the library's: varEmpty 0, varNull 1, varSmallint 2, varInteger 3,
// varSingle 4, varDouble 5, varCurrency 6, varDate 7, varOleStr 8, varBoolean 0x0B,
// varVariant 0x0C, varShortInt 0x10, varByte 0x11, varWord 0x12, varLongWord 0x13,
// varInt64 0x14, varUInt64 0x15, varString 0x100 (8-bit), varUString 0x102 (UTF-16),
// varArray 0x2000 (flag), varByRef 0x4000. The framework's custom types get these codes:
//   varFMTBcd 0x0110              a TBcd (RtlBcd.h)
//   varSQLTimeStamp 0x0111        a TSQLTimeStamp (RtlDateTime.h)
//   varSQLTimeStampOffset 0x0112  a TSQLTimeStampOffset
// An object reference is held as plain varByRef (0x4000) with a TObject pointer; the
// Variant never owns the object. Arrays are one-dimensional: varArray | varByte holds bytes
// (byte arrays), varArray | <other type> holds Variants (each element converted to that
// type when put; varArray | varVariant takes elements as they are).
//
// Copy semantics: copying a Variant copies its value, arrays included (no sharing).
//
// Conversions (AsXxx and the VarToXxx functions):
//  - Empty gives 0, 0.0, False, "" and a zero BCD / time stamp.
//  - Null raises EVariantError "Could not convert variant of type (Null) into type (<T>)",
//    except VarToStr / VarToWideStr, which give "" for Null.
//  - Numbers convert between each other; a float to an integer is rounded (halves to
//    even). A value outside the target's range raises the EVariantError above with both
//    type names. Boolean True is -1 and False 0 as a number; a non-zero number is True.
//  - Strings are parsed with the format settings (StrToInt64, StrToFloat, StrToBool,
//    StrToDateTime, StrToBcd); a text that does not parse raises the EVariantError above.
//    To an integer, a text is trimmed on both sides and read exactly, never through a
//    double: StrToInt64's syntax, or a float text whose decimal value is rounded (halves to
//    even). Float text that overflows a double is not a number.
//  - A double outside the single's range does not convert to varSingle (infinities and
//    NaN do); a date-time outside the SQL time stamp's years does not convert to one.
//  - A date converts as its double; a double or date to string uses FloatToStr /
//    DateTimeToStr; Currency uses CurrToStr; a BCD uses BcdToStr; boolean to string gives
//    "True" / "False".
//  - A single prints with 7 significant digits. SQL time stamps print as
//    "yyyy-mm-dd hh:nn:ss.zzz" (the offset form adds "+hh:mm"); a value without an offset
//    converted to the offset form gets the local zone's offset at that time.
//  - 8-bit strings (varString) are taken as UTF-8 when converted to UTF-16.
//  - Arrays and object references convert to nothing else.
#pragma once

#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlExcept.h"
#include "RtlTypes.h"

#include <initializer_list>
#include <memory>
#include <variant>
#include <vector>

class TObject;

using TVarType = Word;

inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002;
inline constexpr TVarType varInteger = 0x0003;
inline constexpr TVarType varSingle = 0x0004;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006;
inline constexpr TVarType varDate = 0x0007;
inline constexpr TVarType varOleStr = 0x0008;
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varVariant = 0x000C;
inline constexpr TVarType varShortInt = 0x0010;
inline constexpr TVarType varByte = 0x0011;
inline constexpr TVarType varWord = 0x0012;
inline constexpr TVarType varLongWord = 0x0013;
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varUInt64 = 0x0015;
inline constexpr TVarType varString = 0x0100;
inline constexpr TVarType varUString = 0x0102;
inline constexpr TVarType varFMTBcd = 0x0110;
inline constexpr TVarType varSQLTimeStamp = 0x0111;
inline constexpr TVarType varSQLTimeStampOffset = 0x0112;
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000;
inline constexpr TVarType varByRef = 0x4000;

class Variant;
using TVariantArray = std::vector<Variant>;

class Variant {
public:
  Variant() noexcept = default;  // Empty
  Variant(bool v) : FType(varBoolean), FData(v) {}
  Variant(signed char v) : FType(varShortInt), FData(static_cast<Int64>(v)) {}
  Variant(unsigned char v) : FType(varByte), FData(static_cast<UInt64>(v)) {}
  Variant(short v) : FType(varSmallint), FData(static_cast<Int64>(v)) {}
  Variant(unsigned short v) : FType(varWord), FData(static_cast<UInt64>(v)) {}
  Variant(int v) : FType(varInteger), FData(static_cast<Int64>(v)) {}
  Variant(unsigned v) : FType(varLongWord), FData(static_cast<UInt64>(v)) {}
  Variant(long v) : FType(varInt64), FData(static_cast<Int64>(v)) {}
  Variant(unsigned long v) : FType(varUInt64), FData(static_cast<UInt64>(v)) {}
  Variant(long long v) : FType(varInt64), FData(static_cast<Int64>(v)) {}
  Variant(unsigned long long v) : FType(varUInt64), FData(static_cast<UInt64>(v)) {}
  Variant(float v) : FType(varSingle), FData(static_cast<double>(v)) {}
  Variant(double v) : FType(varDouble), FData(v) {}
  Variant(Currency v) : FType(varCurrency), FData(v.Raw) {}
  Variant(const UnicodeString& v) : FType(varUString), FData(v) {}
  Variant(UnicodeString&& v) : FType(varUString), FData(std::move(v)) {}
  Variant(const char16_t* v) : FType(varUString), FData(UnicodeString(v ? v : u"")) {}
  Variant(UnicodeStringView v) : FType(varUString), FData(UnicodeString(v)) {}
  // 8-bit text (varString).
  Variant(const std::string& v) : FType(varString), FData(v) {}
  Variant(std::string&& v) : FType(varString), FData(std::move(v)) {}
  Variant(const char* v) : FType(varString), FData(std::string(v ? v : "")) {}
  Variant(const TBcd& v) : FType(varFMTBcd), FData(v) {}
  Variant(const TSQLTimeStamp& v) : FType(varSQLTimeStamp), FData(v) {}
  Variant(const TSQLTimeStampOffset& v) : FType(varSQLTimeStampOffset), FData(v) {}
  // varArray | varByte, bounds 0 .. size - 1.
  Variant(const TBytes& v) : FType(varArray | varByte), FData(ByteArray{0, v}) {}
  Variant(char) = delete;      // a character is text or a number: say which
  Variant(void*) = delete;     // use VarFromObject
  Variant(std::nullptr_t) = delete;

  static Variant Null() { Variant v; v.FType = varNull; return v; }
  static Variant Empty() { return Variant(); }
  static Variant FromDateTime(TDateTime dt) { Variant v; v.FType = varDate; v.FData = dt; return v; }
  static Variant FromOleStr(UnicodeString s) { Variant v(std::move(s)); v.FType = varOleStr; return v; }
  static Variant FromObject(TObject* obj) { Variant v; v.FType = varByRef; v.FData = obj; return v; }

  // The var type code (varArray flags included).
  TVarType VType() const noexcept { return FType; }
  bool IsEmpty() const noexcept { return FType == varEmpty; }
  bool IsNull() const noexcept { return FType == varNull; }
  bool IsArray() const noexcept { return (FType & varArray) != 0; }
  void Clear() noexcept { FType = varEmpty; FData = std::monostate{}; }

  // Conversions (rules at the top of this header).
  bool AsBoolean() const;
  Integer AsInteger() const;
  Int64 AsInt64() const;
  UInt64 AsUInt64() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  UnicodeString AsString() const;   // UTF-16
  std::string AsAnsiString() const; // UTF-8 for UTF-16 values; 8-bit values unchanged
  TBcd AsBcd() const;
  TSQLTimeStamp AsSQLTimeStamp() const;
  TSQLTimeStampOffset AsSQLTimeStampOffset() const;
  // The object of a varByRef variant; nullptr for every other type.
  TObject* AsObject() const noexcept;

  // Array access. Bounds are inclusive; an index outside them raises EVariantError
  // "Variant or safe array index out of bounds"; a non-array raises EVariantError
  // "Variant is not an array".
  Integer ArrayLowBound() const;
  Integer ArrayHighBound() const;
  Integer ArrayLength() const { return ArrayHighBound() - ArrayLowBound() + 1; }
  Variant GetElement(Integer index) const;
  void PutElement(Integer index, const Variant& value);
  // The bytes of a byte array (varArray | varByte); EVariantError for any other type.
  const TBytes& Bytes() const;
  TBytes& Bytes();
  // The elements of a Variant array; EVariantError for a byte array or a non-array.
  const TVariantArray& Elements() const;

  // Same var type and same value (arrays element by element).
  bool operator==(const Variant& other) const;

private:
  friend Variant VarArrayCreate(Integer lowBound, Integer highBound, TVarType elementType);
  friend Variant VarArrayOf(std::initializer_list<Variant> values);
  friend Variant VarAsType(const Variant& v, TVarType type);

  struct ByteArray {
    Integer Low = 0;
    TBytes Data;
    bool operator==(const ByteArray&) const = default;
  };
  struct VarArray {
    Integer Low = 0;
    std::unique_ptr<TVariantArray> Data;  // boxed: Variant is incomplete here
    VarArray() = default;
    VarArray(Integer low, TVariantArray items);
    VarArray(const VarArray& o);
    VarArray& operator=(const VarArray& o);
    VarArray(VarArray&&) noexcept = default;
    VarArray& operator=(VarArray&&) noexcept = default;
    bool operator==(const VarArray& o) const;
  };
  using TData = std::variant<std::monostate, bool, Int64, UInt64, double, UnicodeString, std::string,
                             TBcd, TSQLTimeStamp, TSQLTimeStampOffset, ByteArray, VarArray, TObject*>;

  [[noreturn]] void CastError(TVarType target) const;

  TVarType FType = varEmpty;
  TData FData;
};

// ---- Free functions in the library's style ----------------------------------------------------

inline TVarType VarType(const Variant& v) noexcept { return v.VType(); }
inline bool VarIsNull(const Variant& v) noexcept { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) noexcept { return v.IsEmpty(); }
inline bool VarIsClear(const Variant& v) noexcept { return v.IsEmpty(); }
inline bool VarIsArray(const Variant& v) noexcept { return v.IsArray(); }
inline bool VarIsByRef(const Variant& v) noexcept { return (v.VType() & varByRef) != 0; }
inline bool VarIsObject(const Variant& v) noexcept { return v.VType() == varByRef; }
bool VarIsStr(const Variant& v) noexcept;      // varString, varOleStr, varUString
bool VarIsOrdinal(const Variant& v) noexcept;  // integers and boolean
bool VarIsFloat(const Variant& v) noexcept;    // single, double, currency
bool VarIsNumeric(const Variant& v) noexcept;  // ordinal (boolean excluded) or float
inline bool VarIsFMTBcd(const Variant& v) noexcept { return v.VType() == varFMTBcd; }
inline bool VarIsSQLTimeStamp(const Variant& v) noexcept { return v.VType() == varSQLTimeStamp; }
inline bool VarIsSQLTimeStampOffset(const Variant& v) noexcept { return v.VType() == varSQLTimeStampOffset; }

inline Variant Null() { return Variant::Null(); }
inline Variant Unassigned() { return Variant(); }

// "Integer", "UnicodeString", "Null", "Array Byte", "FMTBcd", ...
UnicodeString VarTypeAsText(TVarType type);
// Converts to another var type (an array type is refused with EVariantError).
Variant VarAsType(const Variant& v, TVarType type);
// Null gives "".
UnicodeString VarToStr(const Variant& v);
inline UnicodeString VarToWideStr(const Variant& v) { return VarToStr(v); }
// A one-dimensional array; a byte array for varByte elements (zero-filled), otherwise
// Variants that start as Empty.
Variant VarArrayCreate(Integer lowBound, Integer highBound, TVarType elementType);
// varArray | varVariant with bounds 0 .. n - 1.
Variant VarArrayOf(std::initializer_list<Variant> values);
Variant VarArrayFromBytes(const TBytes& bytes);
inline Integer VarArrayLowBound(const Variant& v) { return v.ArrayLowBound(); }
inline Integer VarArrayHighBound(const Variant& v) { return v.ArrayHighBound(); }
inline Integer VarArrayDimCount(const Variant& v) { return v.IsArray() ? 1 : 0; }

inline Variant VarFMTBcdCreate(const TBcd& bcd) { return Variant(bcd); }
inline Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts) { return Variant(ts); }
Variant VarSQLTimeStampCreate(TDateTime dt);
inline Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& ts) { return Variant(ts); }
inline Variant VarFromDateTime(TDateTime dt) { return Variant::FromDateTime(dt); }
inline Variant VarFromObject(TObject* obj) { return Variant::FromObject(obj); }

inline TBcd VarToBcd(const Variant& v) { return v.AsBcd(); }
inline TSQLTimeStamp VarToSQLTimeStamp(const Variant& v) { return v.AsSQLTimeStamp(); }
inline TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& v) { return v.AsSQLTimeStampOffset(); }
inline TDateTime VarToDateTime(const Variant& v) { return v.AsDateTime(); }
inline TObject* VarToObject(const Variant& v) noexcept { return v.AsObject(); }
// The bytes of a byte array, or of a string (its 8-bit / UTF-8 form); EVariantError else.
TBytes VarToBytes(const Variant& v);
