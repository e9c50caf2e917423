/*
 * Converts, compares and indexes variants, each a type code (FType) with a matching value in a
 * std::variant (FData). The code decides which alternative is read, so the two must be set
 * together; std::get throws when they disagree. The As methods build on one another: AsInteger
 * goes through AsInt64, AsSQLTimeStamp through AsDateTime, and that through AsDouble for plain
 * numbers. Empty converts to a zero or blank value, while Null and unsuitable values end in
 * CastError, with errors from inner conversions rethrown under the type the caller asked for.
 * VarAsType picks the conversion for a type code, and the array code uses it to keep elements in
 * their declared type.
 */
#include "RtlVariant.h"

#include "RtlSysUtils.h"

#include <cmath>
#include <limits>

namespace {

// These groups follow the storage: signed types are held as Int64, unsigned ones as UInt64, and
// Single, Double and Date as double. Currency also sits in an Int64 but is left out, because its
// value is scaled and must be handled before the group tests.
bool IsSignedType(TVarType t) {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varInt64;
}
bool IsUnsignedType(TVarType t) { return t == varByte || t == varWord || t == varLongWord || t == varUInt64; }
bool IsDoubleType(TVarType t) { return t == varSingle || t == varDouble || t == varDate; }
bool IsStrType(TVarType t) { return t == varOleStr || t == varUString || t == varString; }

[[noreturn]] void VarError(const char16_t* msg) { throw EVariantError(UnicodeString(msg)); }

// A double rounded half to even into [lo, hi]; false when out of range or not a number.
bool RoundDouble(double d, double lo, double hi, Int64& out) {
  if (std::isnan(d)) return false;
  double r = std::nearbyint(d);
  if (!(r >= lo && r <= hi)) return false;
  out = static_cast<Int64>(r);
  return true;
}

// Currency (x 10^4) rounded half to even to a whole number.
Int64 CurrencyToInt(Int64 raw) {
  // Division truncates toward zero, so the remainder is made positive and the sign of the step
  // comes from raw, as q may be 0. 25000 (2.5) gives q 2, which is even and stays 2; -15000 (-1.5)
  // gives q -1, which is odd and becomes -2; -7000 gives q 0 and becomes -1.
  Int64 q = raw / 10000, r = raw % 10000;
  if (r < 0) r = -r;
  if (r > 5000 || (r == 5000 && (q % 2) != 0)) q += raw < 0 ? -1 : 1;
  return q;
}

// Integer text read exactly, never through a double: blanks trimmed on both sides, then
// StrToInt64's syntax, or a decimal number in StrToFloat's syntax (the settings' separator,
// an exponent) whose value is rounded half to even.
bool TextToInt64(UnicodeStringView text, Int64& out) {
  // The number is held as 0.digits times ten to the power pointPos. With "." as separator,
  // "1.25E1" gives digits "125" and pointPos 1, raised to 2 by the exponent; the whole part is 12,
  // the first dropped digit is 5 with nothing after it, and 12 is even, so the result is 12.
  const UnicodeString t = Trim(text);
  if (TryStrToInt64(t, out)) return true;
  double check;
  if (!TryStrToFloat(t, check)) return false;  // the syntax, and overflow
  const UnicodeStringView v(t);
  const char16_t sep = FormatSettings().DecimalSeparator;
  size_t i = 0;
  const bool negative = i < v.size() && v[i] == u'-';
  if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) ++i;
  std::string digits;  // significant digits, leading zeros dropped
  long pointPos = 0;   // digits of `digits` before the point
  bool point = false;
  for (; i < v.size() && ((v[i] >= u'0' && v[i] <= u'9') || v[i] == sep); ++i) {
    if (v[i] == sep) {
      point = true;
      continue;
    }
    // A leading zero after the point moves the point left instead of being stored: "0.05" gives
    // digits "5" and pointPos -1.
    if (digits.empty() && v[i] == u'0') {
      if (point) --pointPos;
      continue;
    }
    digits.push_back(static_cast<char>(v[i]));
    if (!point) ++pointPos;
  }
  // The syntax was checked above, so what stands here is the exponent letter, then an optional
  // sign and digits.
  if (i < v.size()) {  // exponent
    ++i;
    const bool expNegative = v[i] == u'-';
    if (v[i] == u'-' || v[i] == u'+') ++i;
    // Growth stops once the value reaches 100000, so a long run of exponent digits cannot
    // overflow; by then the result is decided anyway unless the number itself has a comparable
    // length.
    long exp = 0;
    for (; i < v.size(); ++i)
      if (exp < 100000) exp = exp * 10 + (v[i] - u'0');
    pointPos += expNegative ? -exp : exp;
  }
  // Only zeros were read, so the value is 0 whatever the exponent says.
  if (digits.empty()) {
    out = 0;
    return true;
  }
  // The first stored digit is not zero, so 20 or more whole digits mean at least 10^19, beyond
  // Int64. Numbers of up to 19 digits fit the UInt64 used below.
  if (pointPos > 19) return false;
  UInt64 mag = 0;
  for (long k = 0; k < pointPos; ++k) {
    // Places past the stored digits count as zero: "12E3" has two digits and pointPos 5, giving
    // 12000.
    const unsigned d = k < static_cast<long>(digits.size()) ? static_cast<unsigned>(digits[k] - '0') : 0;
    if (mag > (std::numeric_limits<UInt64>::max() - d) / 10) return false;
    mag = mag * 10 + d;
  }
  // The first dropped digit and whether any after it is non-zero decide the rounding.
  int roundDigit = 0;
  bool sticky = false;
  if (pointPos < 0) {
    sticky = true;  // 0.0d...: below a tenth
  } else if (pointPos < static_cast<long>(digits.size())) {
    const auto at = static_cast<size_t>(pointPos);
    roundDigit = digits[at] - '0';
    sticky = digits.find_first_not_of('0', at + 1) != std::string::npos;
  }
  // A tie goes to the even neighbour: 0.5 gives 0 and 1.5 gives 2, but 0.51 has a non-zero digit
  // after the 5 and gives 1.
  if (roundDigit > 5 || (roundDigit == 5 && (sticky || (mag & 1) != 0))) ++mag;
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic below keeps
  // that lowest value free of signed overflow.
  const UInt64 limit = static_cast<UInt64>(std::numeric_limits<Int64>::max()) + (negative ? 1 : 0);
  if (mag > limit) return false;
  out = negative ? static_cast<Int64>(0 - mag) : static_cast<Int64>(mag);
  return true;
}

// Range check for the types narrower than Int64; other codes pass. UInt64 must not rely on it,
// since an Int64 argument cannot show its upper half.
bool FitsType(Int64 v, TVarType t) {
  switch (t) {
    case varShortInt: return v >= -128 && v <= 127;
    case varByte: return v >= 0 && v <= 255;
    case varSmallint: return v >= -32768 && v <= 32767;
    case varWord: return v >= 0 && v <= 65535;
    case varInteger: return v >= std::numeric_limits<Integer>::min() && v <= std::numeric_limits<Integer>::max();
    case varLongWord: return v >= 0 && v <= 0xFFFFFFFFll;
    default: return true;
  }
}

}  // namespace

// ---- Array storage ------------------------------------------------------------------------------

Variant::VarArray::VarArray(Integer low, TVariantArray items)
    : Low(low), Data(std::make_unique<TVariantArray>(std::move(items))) {}

// Copies the elements as well, so two variants never share one array and a change to one leaves
// the other alone.
Variant::VarArray::VarArray(const VarArray& o)
    : Low(o.Low), Data(o.Data ? std::make_unique<TVariantArray>(*o.Data) : nullptr) {}

Variant::VarArray& Variant::VarArray::operator=(const VarArray& o) {
  if (this != &o) {
    Low = o.Low;
    Data = o.Data ? std::make_unique<TVariantArray>(*o.Data) : nullptr;
  }
  return *this;
}

// The low bound is part of the value: the same elements starting at 0 and at 1 are unequal.
// Missing storage counts as an empty array, and elements compare by type as well as value.
bool Variant::VarArray::operator==(const VarArray& o) const {
  if (Low != o.Low) return false;
  size_t n1 = Data ? Data->size() : 0, n2 = o.Data ? o.Data->size() : 0;
  if (n1 != n2) return false;
  for (size_t i = 0; i < n1; ++i)
    if (!((*Data)[i] == (*o.Data)[i])) return false;
  return true;
}

// ---- Type names and errors ------------------------------------------------------------------------

UnicodeString VarTypeAsText(TVarType type) {
  UnicodeString prefix;
  // The flags become prefixes, so varArray with varByte reads "Array Byte". A bare varByRef gets
  // no prefix, because it is itself the type and is named in the varEmpty case below.
  if (type & varByRef && type != varByRef) prefix += u"ByRef ";
  if (type & varArray) prefix += u"Array ";
  switch (type & ~(varArray | varByRef)) {
    case varEmpty: return type == varByRef ? UnicodeString(u"ByRef") : prefix + u"Empty";
    case varNull: return prefix + u"Null";
    case varSmallint: return prefix + u"Smallint";
    case varInteger: return prefix + u"Integer";
    case varSingle: return prefix + u"Single";
    case varDouble: return prefix + u"Double";
    case varCurrency: return prefix + u"Currency";
    case varDate: return prefix + u"Date";
    case varOleStr: return prefix + u"OleStr";
    case varBoolean: return prefix + u"Boolean";
    case varVariant: return prefix + u"Variant";
    case varShortInt: return prefix + u"ShortInt";
    case varByte: return prefix + u"Byte";
    case varWord: return prefix + u"Word";
    case varLongWord: return prefix + u"LongWord";
    case varInt64: return prefix + u"Int64";
    case varUInt64: return prefix + u"UInt64";
    case varString: return prefix + u"String";
    case varUString: return prefix + u"UnicodeString";
    case varFMTBcd: return prefix + u"FMTBcd";
    case varSQLTimeStamp: return prefix + u"SQLTimeStamp";
    case varSQLTimeStampOffset: return prefix + u"SQLTimeStampOffset";
    default: return prefix + u"$" + IntToHex(type & varTypeMask, 4);
  }
}

// Must not return: many conversions end in this call with no value to give back.
void Variant::CastError(TVarType target) const {
  throw EVariantError(u"Could not convert variant of type (" + VarTypeAsText(FType) + u") into type (" +
                      VarTypeAsText(target) + u")");
}

// ---- Conversions ------------------------------------------------------------------------------------

bool Variant::AsBoolean() const {
  // Null has no case here or in the other value conversions, so it falls through to the cast
  // error. The same happens to text that TryStrToBool does not accept.
  switch (FType) {
    case varEmpty: return false;
    case varBoolean: return std::get<bool>(FData);
    case varCurrency: return std::get<Int64>(FData) != 0;
    case varFMTBcd: return !IsBcdZero(std::get<TBcd>(FData));
    default: break;
  }
  if (IsSignedType(FType)) return std::get<Int64>(FData) != 0;
  if (IsUnsignedType(FType)) return std::get<UInt64>(FData) != 0;
  if (IsDoubleType(FType)) return std::get<double>(FData) != 0.0;
  if (IsStrType(FType)) {
    bool b;
    if (TryStrToBool(AsString(), b)) return b;
  }
  CastError(varBoolean);
}

Int64 Variant::AsInt64() const {
  switch (FType) {
    case varEmpty: return 0;
    // True is -1 in the signed numeric conversions, not 1; AsDouble, AsCurrency and AsBcd do the
    // same.
    case varBoolean: return std::get<bool>(FData) ? -1 : 0;
    case varCurrency: return CurrencyToInt(std::get<Int64>(FData));
    case varFMTBcd:
      try {
        return BcdToInt64(std::get<TBcd>(FData));
      } catch (const EBcdException&) {
        CastError(varInt64);
      }
    default: break;
  }
  if (IsSignedType(FType)) return std::get<Int64>(FData);
  if (IsUnsignedType(FType)) {
    UInt64 u = std::get<UInt64>(FData);
    // Unsigned values above the Int64 maximum would turn negative in the cast, so they are
    // refused.
    if (u > static_cast<UInt64>(std::numeric_limits<Int64>::max())) CastError(varInt64);
    return static_cast<Int64>(u);
  }
  Int64 r;
  if (IsDoubleType(FType)) {
    // The upper bound is the largest double below 2^63. The Int64 maximum itself has no exact
    // double and would round up to 2^63, which the cast cannot hold; the lower bound, -2^63, is
    // exact.
    if (RoundDouble(std::get<double>(FData), -9223372036854775808.0, 9223372036854774784.0, r)) return r;
    CastError(varInt64);
  }
  if (IsStrType(FType)) {
    if (TextToInt64(AsString(), r)) return r;
    CastError(varInt64);
  }
  if (FType == varSQLTimeStamp || FType == varSQLTimeStampOffset) {
    // A timestamp goes through its date-time number and is rounded like a double: 45000.75 gives
    // 45001.
    if (RoundDouble(AsDateTime(), -1e18, 1e18, r)) return r;
  }
  CastError(varInt64);
}

Integer Variant::AsInteger() const {
  Int64 v;
  // The inner error would name Int64 as the target, so it is raised again with Integer, the type
  // the caller asked for.
  try {
    v = AsInt64();
  } catch (const EVariantError&) {
    CastError(varInteger);
  }
  if (!FitsType(v, varInteger)) CastError(varInteger);
  return static_cast<Integer>(v);
}

UInt64 Variant::AsUInt64() const {
  if (IsUnsignedType(FType)) return std::get<UInt64>(FData);
  if (IsDoubleType(FType)) {
    // Rounding comes before the sign test, so -0.4 becomes negative zero and is accepted as 0. The
    // upper limit is 2^64 and is excluded; NaN fails both comparisons.
    double d = std::nearbyint(std::get<double>(FData));
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<UInt64>(d);
    CastError(varUInt64);
  }
  if (IsStrType(FType)) {
    UInt64 u;
    // Read as unsigned first, to reach values above the Int64 maximum. Text refused here goes on
    // to AsInt64, which also takes decimals, so a text of 2.5 gives 2.
    if (TryStrToUInt64(Trim(AsString()), u)) return u;
  }
  Int64 v;
  try {
    v = AsInt64();
  } catch (const EVariantError&) {
    CastError(varUInt64);
  }
  if (v < 0) CastError(varUInt64);
  return static_cast<UInt64>(v);
}

double Variant::AsDouble() const {
  switch (FType) {
    case varEmpty: return 0.0;
    case varBoolean: return std::get<bool>(FData) ? -1.0 : 0.0;
    case varCurrency: return static_cast<double>(std::get<Int64>(FData)) / 10000.0;
    case varFMTBcd: return BcdToDouble(std::get<TBcd>(FData));
    // AsDateTime handles both timestamp types itself and calls back here only for other types, so
    // the two methods do not recurse without end.
    case varSQLTimeStamp:
    case varSQLTimeStampOffset: return AsDateTime();
    default: break;
  }
  if (IsSignedType(FType)) return static_cast<double>(std::get<Int64>(FData));
  if (IsUnsignedType(FType)) return static_cast<double>(std::get<UInt64>(FData));
  if (IsDoubleType(FType)) return std::get<double>(FData);
  if (IsStrType(FType)) {
    double d;
    if (TryStrToFloat(AsString(), d)) return d;
  }
  CastError(varDouble);
}

Currency Variant::AsCurrency() const {
  switch (FType) {
    case varEmpty: return Currency{};
    case varBoolean: return Currency::FromInt(std::get<bool>(FData) ? -1 : 0);
    case varCurrency: return Currency::FromRaw(std::get<Int64>(FData));
    case varFMTBcd: {
      Currency c;
      if (BCDToCurr(std::get<TBcd>(FData), c)) return c;
      CastError(varCurrency);
    }
    default: break;
  }
  // The largest whole number whose scaled form still fits Int64: 922337203685477 times 10000 is
  // 9223372036854770000. Integers are tested against it before scaling, since the product could
  // overflow.
  constexpr Int64 maxWhole = std::numeric_limits<Int64>::max() / 10000;
  if (IsSignedType(FType)) {
    Int64 v = std::get<Int64>(FData);
    if (v > maxWhole || v < -maxWhole) CastError(varCurrency);
    return Currency::FromInt(v);
  }
  if (IsUnsignedType(FType)) {
    UInt64 v = std::get<UInt64>(FData);
    if (v > static_cast<UInt64>(maxWhole)) CastError(varCurrency);
    return Currency::FromInt(static_cast<Int64>(v));
  }
  if (IsDoubleType(FType)) {
    try {
      return Currency::FromDouble(std::get<double>(FData));
    } catch (const EConvertError&) {
      CastError(varCurrency);
    }
  }
  if (IsStrType(FType)) {
    Currency c;
    if (TryStrToCurr(AsString(), c)) return c;
  }
  CastError(varCurrency);
}

TDateTime Variant::AsDateTime() const {
  switch (FType) {
    case varEmpty: return 0.0;
    case varSQLTimeStamp: {
      TDateTime dt;
      if (TrySQLTimeStampToDateTime(std::get<TSQLTimeStamp>(FData), dt)) return dt;
      CastError(varDate);
    }
    case varSQLTimeStampOffset: {
      TDateTime dt;
      if (TrySQLTimeStampToDateTime(SQLTimeStampOffsetToSQLTimeStamp(std::get<TSQLTimeStampOffset>(FData)), dt))
        return dt;
      CastError(varDate);
    }
    default: break;
  }
  // Text is read as a date and time only. When that fails the cast fails, without trying the text
  // as a number through AsDouble.
  if (IsStrType(FType)) {
    TDateTime dt;
    if (TryStrToDateTime(AsString(), dt)) return dt;
    CastError(varDate);
  }
  try {
    return AsDouble();
  } catch (const EVariantError&) {
    CastError(varDate);
  }
}

UnicodeString Variant::AsString() const {
  switch (FType) {
    case varEmpty: return UnicodeString();
    case varBoolean: return std::get<bool>(FData) ? u"True" : u"False";
    case varCurrency: return CurrToStr(Currency::FromRaw(std::get<Int64>(FData)));
    case varOleStr:
    case varUString: return std::get<UnicodeString>(FData);
    case varString: return FromUtf8(std::get<std::string>(FData));
    // A Single is stored widened to double, so it is printed with 7 significant digits. 0.1 held
    // as a Single is about 0.10000000149, and more digits would show that tail.
    case varSingle: return FloatToStrF(std::get<double>(FData), ffGeneral, 7, 0);
    case varDouble: return FloatToStr(std::get<double>(FData));
    case varDate: return DateTimeToStr(std::get<double>(FData));
    case varFMTBcd: return BcdToStr(std::get<TBcd>(FData));
    case varSQLTimeStamp: return SQLTimeStampToStr(std::get<TSQLTimeStamp>(FData));
    case varSQLTimeStampOffset: return SQLTimeStampOffsetToStr(std::get<TSQLTimeStampOffset>(FData));
    default: break;
  }
  if (IsSignedType(FType)) return IntToStr(std::get<Int64>(FData));
  if (IsUnsignedType(FType)) return UIntToStr(std::get<UInt64>(FData));
  CastError(varUString);
}

std::string Variant::AsAnsiString() const {
  // Returned as stored, without a round trip through UTF-16, so bytes that are not valid UTF-8
  // survive unchanged.
  if (FType == varString) return std::get<std::string>(FData);
  try {
    return ToUtf8(AsString());
  } catch (const EVariantError&) {
    CastError(varString);
  }
}

TBcd Variant::AsBcd() const {
  switch (FType) {
    case varEmpty: return IntegerToBcd(0);
    case varBoolean: return IntegerToBcd(std::get<bool>(FData) ? -1 : 0);
    case varFMTBcd: return std::get<TBcd>(FData);
    case varCurrency: {
      TBcd b;
      if (CurrToBCD(Currency::FromRaw(std::get<Int64>(FData)), b)) return b;
      CastError(varFMTBcd);
    }
    default: break;
  }
  if (IsSignedType(FType)) return Int64ToBcd(std::get<Int64>(FData));
  // Goes through text because the upper half of UInt64 does not fit the Int64 that Int64ToBcd
  // takes.
  if (IsUnsignedType(FType)) return StrToBcd(UIntToStr(std::get<UInt64>(FData)));
  if (FType == varSingle || FType == varDouble || FType == varDate) {
    try {
      return DoubleToBcd(std::get<double>(FData));
    } catch (const EBcdException&) {
      CastError(varFMTBcd);
    }
  }
  if (IsStrType(FType)) {
    TBcd b;
    if (TryStrToBcd(AsString(), b)) return b;
  }
  CastError(varFMTBcd);
}

TSQLTimeStamp Variant::AsSQLTimeStamp() const {
  switch (FType) {
    case varEmpty: return TSQLTimeStamp{};
    case varSQLTimeStamp: return std::get<TSQLTimeStamp>(FData);
    case varSQLTimeStampOffset: return SQLTimeStampOffsetToSQLTimeStamp(std::get<TSQLTimeStampOffset>(FData));
    default: break;
  }
  TDateTime dt;
  try {
    dt = AsDateTime();
  } catch (const EVariantError&) {
    CastError(varSQLTimeStamp);
  }
  // Kept apart from the conversion above because the exception differs: a date-time outside the
  // record's range raises EConvertError, which callers of this method should see as a cast error.
  try {
    return DateTimeToSQLTimeStamp(dt);
  } catch (const EConvertError&) {  // outside the record's years
    CastError(varSQLTimeStamp);
  }
}

TSQLTimeStampOffset Variant::AsSQLTimeStampOffset() const {
  switch (FType) {
    case varEmpty: return TSQLTimeStampOffset{};
    case varSQLTimeStampOffset: return std::get<TSQLTimeStampOffset>(FData);
    default: break;
  }
  TSQLTimeStamp ts;
  try {
    ts = AsSQLTimeStamp();
  } catch (const EVariantError&) {
    CastError(varSQLTimeStampOffset);
  }
  // A value without an offset is local time: it gets the local zone's offset then.
  TDateTime local;
  Integer offset = 0;
  // The zone is looked up only for a timestamp that converts to a date-time and is not the blank
  // default record; otherwise the offset stays 0.
  if (TrySQLTimeStampToDateTime(ts, local) && !(ts == TSQLTimeStamp{})) offset = UtcOffsetAtLocal(local);
  // Seconds are dropped, and hours and minutes both carry the sign: 19800 gives 5 and 30, -12600
  // gives -3 and -30.
  int minutes = offset / 60;
  return SQLTimeStampToSQLTimeStampOffset(ts, minutes / 60, minutes % 60);
}

TObject* Variant::AsObject() const noexcept {
  // Any type but a bare varByRef answers nullptr instead of raising an error. The type test must
  // come first, as a throwing std::get would end the process in a noexcept method.
  if (FType != varByRef) return nullptr;
  return std::get<TObject*>(FData);
}

// ---- Arrays ------------------------------------------------------------------------------------------

Integer Variant::ArrayLowBound() const {
  if (auto b = std::get_if<ByteArray>(&FData)) return b->Low;
  if (auto a = std::get_if<VarArray>(&FData)) return a->Low;
  VarError(u"Variant is not an array");
}

// An empty array answers its low bound minus one, such as -1 for low bound 0. GetElement and
// PutElement then refuse every index, and so never reach storage that is missing.
Integer Variant::ArrayHighBound() const {
  if (auto b = std::get_if<ByteArray>(&FData)) return b->Low + static_cast<Integer>(b->Data.size()) - 1;
  if (auto a = std::get_if<VarArray>(&FData)) return a->Low + static_cast<Integer>(a->Data ? a->Data->size() : 0) - 1;
  VarError(u"Variant is not an array");
}

Variant Variant::GetElement(Integer index) const {
  if (index < ArrayLowBound() || index > ArrayHighBound()) VarError(u"Variant or safe array index out of bounds");
  if (auto b = std::get_if<ByteArray>(&FData)) return Variant(b->Data[static_cast<size_t>(index - b->Low)]);
  const VarArray& a = std::get<VarArray>(FData);
  // Indexes count from the low bound: in an array that starts at 1, index 3 is position 2.
  return (*a.Data)[static_cast<size_t>(index - a.Low)];
}

void Variant::PutElement(Integer index, const Variant& value) {
  if (index < ArrayLowBound() || index > ArrayHighBound()) VarError(u"Variant or safe array index out of bounds");
  if (auto b = std::get_if<ByteArray>(&FData)) {
    // Converted and range-checked before the write, so a failed conversion leaves the array as it
    // was.
    Int64 v = value.AsInt64();
    if (v < 0 || v > 255) value.CastError(varByte);
    b->Data[static_cast<size_t>(index - b->Low)] = static_cast<Byte>(v);
    return;
  }
  VarArray& a = std::get<VarArray>(FData);
  // An array with a fixed element type converts what is put in: the text "12" is stored as Integer
  // 12 in an Integer array. Variant arrays keep the value with its own type.
  TVarType element = FType & varTypeMask;
  (*a.Data)[static_cast<size_t>(index - a.Low)] = element == varVariant ? value : VarAsType(value, element);
}

// Byte arrays have compact storage of their own. This accessor serves only that form and Elements
// only the other; neither converts between them.
const TBytes& Variant::Bytes() const {
  if (auto b = std::get_if<ByteArray>(&FData)) return b->Data;
  CastError(varArray | varByte);
}

TBytes& Variant::Bytes() {
  if (auto b = std::get_if<ByteArray>(&FData)) return b->Data;
  CastError(varArray | varByte);
}

const TVariantArray& Variant::Elements() const {
  if (auto a = std::get_if<VarArray>(&FData)) return *a->Data;
  CastError(varArray | varVariant);
}

// No conversion takes place: an Integer 1 and an Int64 1 are unequal, as their type codes differ.
bool Variant::operator==(const Variant& other) const { return FType == other.FType && FData == other.FData; }

Variant VarArrayCreate(Integer lowBound, Integer highBound, TVarType elementType) {
  // A high bound one below the low bound is allowed and makes an empty array: 0 to -1 has no
  // elements, 1 to 3 has three.
  if (highBound < lowBound - 1) VarError(u"Invalid argument");
  // Counted in Int64, because the distance between two Integer bounds may not fit an Integer.
  auto n = static_cast<size_t>(static_cast<Int64>(highBound) - lowBound + 1);
  elementType &= varTypeMask;
  Variant v;
  v.FType = varArray | elementType;
  if (elementType == varByte) {
    v.FData = Variant::ByteArray{lowBound, TBytes(n, 0)};
  } else {
    TVariantArray items(n);
    // Elements of a fixed type start as that type's conversion of Empty, such as 0 for Integer or
    // an empty string for text, so each one carries the declared type from the start. Variant
    // elements stay Empty.
    if (elementType != varVariant && elementType != varEmpty)
      for (auto& it : items) it = VarAsType(Variant(), elementType);
    v.FData = Variant::VarArray(lowBound, std::move(items));
  }
  return v;
}

Variant VarArrayOf(std::initializer_list<Variant> values) {
  Variant v;
  v.FType = varArray | varVariant;
  v.FData = Variant::VarArray(0, TVariantArray(values));
  return v;
}

Variant VarArrayFromBytes(const TBytes& bytes) { return Variant(bytes); }

// ---- Free functions ------------------------------------------------------------------------------------

bool VarIsStr(const Variant& v) noexcept { return IsStrType(v.VType()); }
// Boolean counts as ordinal here but not as numeric in VarIsNumeric.
bool VarIsOrdinal(const Variant& v) noexcept {
  return IsSignedType(v.VType()) || IsUnsignedType(v.VType()) || v.VType() == varBoolean;
}
// Currency counts as a float although it is stored as a scaled integer; Date does not, although it
// is stored as a double.
bool VarIsFloat(const Variant& v) noexcept {
  return v.VType() == varSingle || v.VType() == varDouble || v.VType() == varCurrency;
}
bool VarIsNumeric(const Variant& v) noexcept {
  return IsSignedType(v.VType()) || IsUnsignedType(v.VType()) || VarIsFloat(v);
}

// Null gives an empty string here, whereas AsString raises an error for it.
UnicodeString VarToStr(const Variant& v) { return v.IsNull() ? UnicodeString() : v.AsString(); }

Variant VarSQLTimeStampCreate(TDateTime dt) { return Variant(DateTimeToSQLTimeStamp(dt)); }

Variant VarAsType(const Variant& v, TVarType type) {
  // Covers arrays too: one of the same type is copied whole, while any other request for an array
  // type fails on the next line.
  if (type == v.VType()) return v;
  if (type & varArray) v.CastError(type);
  // Shared path of the integer types up to Int64: convert, check the range, then store under the
  // exact type code. The text "200" becomes a Byte held as UInt64, while 300 fails the Byte range
  // and raises an error that names Byte.
  auto integer = [&](TVarType t) -> Variant {
    Int64 x;
    try {
      x = v.AsInt64();
    } catch (const EVariantError&) {
      v.CastError(t);
    }
    if (!FitsType(x, t)) v.CastError(t);
    Variant r;
    r.FType = t;
    if (IsUnsignedType(t)) r.FData = static_cast<UInt64>(x);
    else r.FData = x;
    return r;
  };
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64: return integer(type);
    // Kept off the shared integer path, whose AsInt64 would refuse values above the Int64 maximum.
    case varUInt64: return Variant(static_cast<unsigned long long>(v.AsUInt64()));
    case varSingle: {
      double d = v.AsDouble();
      // Outside the single's range the narrowing is undefined; infinities and NaN stay.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) v.CastError(varSingle);
      return Variant(static_cast<float>(d));
    }
    case varDouble: return Variant(v.AsDouble());
    case varCurrency: return Variant(v.AsCurrency());
    case varDate: return Variant::FromDateTime(v.AsDateTime());
    case varBoolean: return Variant(v.AsBoolean());
    case varOleStr: return Variant::FromOleStr(v.AsString());
    case varUString: return Variant(v.AsString());
    case varString: return Variant(v.AsAnsiString());
    case varFMTBcd: return Variant(v.AsBcd());
    case varSQLTimeStamp: return Variant(v.AsSQLTimeStamp());
    case varSQLTimeStampOffset: return Variant(v.AsSQLTimeStampOffset());
    // A Variant target accepts any value, so the value keeps its own type.
    case varVariant: return v;
    default: v.CastError(type);
  }
}

// Text gives its UTF-8 bytes, so a single accented letter may yield two; a byte array gives a copy
// of its contents.
TBytes VarToBytes(const Variant& v) {
  if (v.VType() == (varArray | varByte)) return v.Bytes();
  if (VarIsStr(v)) {
    std::string s = v.AsAnsiString();
    return TBytes(s.begin(), s.end());
  }
  return v.Bytes();  // raises the cast error
}
