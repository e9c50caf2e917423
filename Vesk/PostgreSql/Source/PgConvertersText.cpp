// The text value format: column values the server sends as text, and parameter values
// inlined into SQL texts as literals for the simple query protocol.
#include "PgConverters.h"

#include "CLRClasses.h"
#include "MemDataSlots.h"
#include "RtlSysUtils.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using memdata_slots::WriteAs;

namespace {

// Declared noreturn so that a function such as BlobToText can end in this call without a return
// statement after it.
[[noreturn]] void CannotConvert() { throw EConvertError(u"Cannot convert type"); }

// The range test relies on the codes from dtPgPoint to dtPgCircle forming one run: a new type code
// placed between them would count as geometric too. The two types tested singly are not assumed to
// lie in that run.
bool IsGeometric(Word dt) { return (dt >= dtPgPoint && dt <= dtPgCircle) || dt == dtPgLine || dt == dtPgGeometry; }

std::string_view View(std::span<const Byte> bytes) {
  // Nothing is copied: the view is valid only as long as the bytes behind it, so the readers below
  // parse it at once and do not keep it.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text of a value, read as bytes of the client encoding (numbers, dates: ASCII).
std::string_view ReadText(TPgBufferProvider& source, Integer size) {
  Integer count = size;
  return View(source.ReadStringAsBytes(count));
}

// Three digits are written for each byte, leading zeros included, so a digit that follows in the
// text cannot be taken for part of the escape. With c = 200 the digits are 200/64 = 3, 25 % 8 = 1
// and 200 % 8 = 0, giving \310. The caller picks one backslash for a string escape, or two when
// the escape must survive the string literal and reach bytea.
UnicodeString Octal(Byte c, size_t backslashes) {
  UnicodeString r(backslashes, u'\\');
  r += static_cast<char16_t>(u'0' + c / 64);
  r += static_cast<char16_t>(u'0' + c / 8 % 8);
  r += static_cast<char16_t>(u'0' + c % 8);
  return r;
}

// Two digits are written even for small bytes (9 gives \x09), since a one-digit escape would
// absorb a hexadecimal digit that follows it.
UnicodeString Hex(Byte c) {
  static constexpr char16_t digits[] = u"0123456789ABCDEF";
  UnicodeString r = u"\\x";
  r += digits[c >> 4];
  r += digits[c & 15];
  return r;
}

// Wraps an escaped body as a string literal.
UnicodeString Quoted(UnicodeString body, bool escaped, bool escapeSign) {
  UnicodeString r;
  // Room for the two quotes and the E.
  r.reserve(body.size() + 3);
  // Backslash escapes are read as such in an E'' literal whatever the server's
  // standard_conforming_strings setting. The prefix is left out when the body needed no escape or
  // the caller does not want it.
  if (escaped && escapeSign) r += u'E';
  r += u'\'';
  r += body;
  r += u'\'';
  return r;
}

// A bare negative number after a minus would start a comment ("1--5"): a blank keeps the
// tokens apart.
UnicodeString Bare(UnicodeString text) {
  // With "-5" the result is " -5", so "1-" followed by it reads as 1 minus -5. Positive numbers
  // and empty text pass unchanged.
  if (!text.empty() && text[0] == u'-') text.insert(text.begin(), u' ');
  return text;
}

UnicodeString CurrencyText(Currency c) {
  TBcd bcd;
  // Goes through BCD rather than double, so the four decimals of a Currency stay exact.
  if (!CurrToBCD(c, bcd, 32, 4)) CannotConvert();
  std::string s = BcdToPlainStr(bcd);
  // Zeros are cut only behind a decimal point, otherwise 100 would shrink to 1. 12.5000 becomes
  // 12.5, and 3.0000 becomes "3." and then loses the point as well.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return FromLatin1(s);
}

UnicodeString IntegerText(const Variant& v) {
  // The upper half of the UInt64 range does not fit Int64, so this type needs the unsigned
  // formatter; the other integer kinds go through Int64.
  if (v.VType() == varUInt64) return UIntToStr(v.AsUInt64());
  return IntToStr(v.AsInt64());
}

bool IsOrdinalKind(const Variant& v) {
  // Lets ValueToText send integers to an int64 target without a detour through double, which is
  // exact only up to 2^53.
  switch (v.VType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64: return true;
    default: return false;
  }
}

// A float literal. Non-finite values are words, which the server reads only quoted.
UnicodeString FloatLiteral(double d, bool& quote) {
  // quote is purely an output here: it tells the caller whether the text has to stand in quotes,
  // and the caller combines that with its own wish.
  if (!std::isfinite(d)) {
    quote = true;
    return TPgTextConverter::FloatToText(d);
  }
  quote = false;
  return Bare(TPgTextConverter::FloatToText(d));
}

double ParseFloat(const UnicodeString& text) {
  // Blanks around the number are allowed because the string comes from the application. from_chars
  // ignores the locale, so the decimal separator is a point.
  const std::string s = ToUtf8(Trim(UnicodeStringView(text)));
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The parse must also consume the whole string: "1.5x" stops at the x, leaves r.ptr short of the
  // end and is rejected.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    throw EConvertError(u"'" + text + u"' is not a valid floating point value");
  return d;
}

// A numeric parameter exactly as the numeric object holds it; NaN and the infinities are
// words, read only quoted.
UnicodeString NumericLiteral(const Variant& value, bool& quote) {
  const auto num = TPgBufferConverter::VarToPgNumeric(value);
  const std::string text = num->ToServerText();
  // Looks for NaN, Infinity and -Infinity by their first letters; the second character matters for
  // the minus form. For one-character text such as "5", text[1] is the string's terminator, which
  // may be read.
  quote = !text.empty() && (text[0] == 'N' || text[0] == 'I' || text[1] == 'I');
  return quote ? FromLatin1(text) : Bare(FromLatin1(text));
}

// The local zone's offset at a local wall-clock time, as the binary writer applies it.
Integer LocalOffsetAt(Integer days, Int64 ticks) {
  // The conversion changes its arguments in place, so it works on copies and the original local
  // time remains for the subtraction.
  Integer d = days;
  Int64 t = ticks;
  LocalTimeToUTCTime(d, t);
  // The day difference is included because the conversion can cross midnight. In a zone two hours
  // ahead, 01:00 on day 10 is 23:00 on day 9 in UTC: one day minus 22 hours gives 2 hours, and
  // dividing the microseconds by 1000000 gives 7200 seconds.
  const Int64 diff = (Int64{days} - d) * PgTicksPerDay + (ticks - t);
  return static_cast<Integer>(diff / 1000000);
}

// Infinity may be marked in the day number. It is moved into the ticks with day 0, so DateToText
// and TimeStampToText have one place to test, and they must do so before formatting the numbers as
// a calendar date.
void DaysTicksOf(const TCustomPgTimeStamp& o, Integer& days, Int64& ticks) {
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

}  // namespace

// ---- Literals --------------------------------------------------------------------------------

UnicodeString TPgTextConverter::FloatToText(double Value) {
  // NaN and the infinities are handled first, in the spelling the server reads, because to_chars
  // would write them as "nan" and "inf".
  if (std::isnan(Value)) return u"NaN";
  if (std::isinf(Value)) return Value > 0 ? u"Infinity" : u"-Infinity";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, 0.1
  // as "0.1". That takes at most 24 characters, so the buffer is ample.
  const auto r = std::to_chars(buf, buf + sizeof(buf), Value);
  return FromLatin1(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

UnicodeString TPgTextConverter::ValueToText(const Variant& Value, Word DataType, Word SubDataType, bool UseUnicode,
                                            bool UnicodeServer, bool Quote, bool LoaderQuote, bool EscapeSign,
                                            bool ForceTimezone, Encoding* ClientEncoding) {
  UnicodeString text;
  // Starts from the caller's wish. The branches for numbers clear it, or keep it only for words
  // such as NaN, and EscapeString at the end applies the outcome.
  bool quote = Quote;
  switch (DataType) {
    case dtUnknown:
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
      // A number bound to a string parameter is written by the formatters of this unit.
      // varCurrency is kept out of the float branch so that it takes the exact decimal route
      // instead.
      if (VarIsFloat(Value) && Value.VType() != varCurrency)
        text = FloatToText(Value.AsDouble());
      else if (Value.VType() == varCurrency)
        text = CurrencyText(Value.AsCurrency());
      else if (Value.VType() == varFMTBcd)
        text = FromLatin1(BcdToPlainStr(Value.AsBcd()));
      else
        text = Value.AsString();
      break;
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64:
    case dtUInt8:
    case dtUInt16:
    case dtUInt32:
      // The whole value: the server refuses what its column cannot hold.
      text = Bare(IntegerText(Value));
      // Digits need no quotes, so the caller's Quote is overridden and EscapeString returns the
      // text as it is.
      quote = false;
      break;
    case dtSingle:
    case dtFloat:
      // For a numeric target the value goes through the numeric object, so digits beyond the
      // precision of a double are kept if the variant holds them.
      if (SubDataType == dtPgNumeric || SubDataType == dtPgNumeric2) {
        text = NumericLiteral(Value, quote);
        // NumericLiteral has just overwritten the local quote with what the text needs; quotes are
        // written only if the caller wants them too.
        quote = Quote && quote;
      } else if (SubDataType == dtInt64 && IsOrdinalKind(Value)) {
        text = Bare(IntegerText(Value));
        quote = false;
      } else if (SubDataType == dtInt64 && std::isfinite(Value.AsDouble()) &&
                 std::trunc(Value.AsDouble()) == Value.AsDouble() && std::fabs(Value.AsDouble()) < 9.2e18) {
        // A whole double meant for an int64 column is sent as an integer, 3.0 as 3. The limit of
        // 9.2e18 lies below 2^63 (about 9.223e18), which keeps the cast defined. Fractions and
        // larger values fall to the float branch.
        text = Bare(IntToStr(static_cast<Int64>(Value.AsDouble())));
        quote = false;
      } else {
        bool mustQuote;
        // A string is parsed and formatted again, so text that is not a number fails here and does
        // not end up unquoted in the SQL.
        text = FloatLiteral(VarIsStr(Value) ? ParseFloat(Value.AsString()) : Value.AsDouble(), mustQuote);
        quote = Quote && mustQuote;
      }
      break;
    case dtMoney: {
      const double d = Value.AsDouble();
      if (!std::isfinite(d)) CannotConvert();
      // Fixed notation writes out all integer digits: the largest double has 309, which with sign,
      // point and two decimals makes 313 characters.
      char buf[400];
      const auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 2);
      text = FromLatin1(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      break;
    }
    case dtCurrency:
      if (SubDataType == dtPgNumeric || SubDataType == dtPgNumeric2) {
        text = NumericLiteral(Value, quote);
        quote = Quote && quote;
        break;
      }
      // Without a numeric target the value is a plain decimal, which has no NaN or infinity and so
      // can go bare.
      text = Bare(CurrencyText(Value.AsCurrency()));
      quote = false;
      break;
    case dtFMTBCD: {
      if (SubDataType == dtPgNumeric || SubDataType == dtPgNumeric2) {
        text = NumericLiteral(Value, quote);
        quote = Quote && quote;
        break;
      }
      TBcd bcd;
      VarToFmtBcd(Value, bcd);
      text = Bare(FromLatin1(BcdToPlainStr(bcd)));
      quote = false;
      break;
    }
    case dtDate:
    case dtPgDate: text = DateToText(Value); break;
    case dtTime:
    case dtPgTime: text = TimeToText(Value, SubDataType == dtPgTimeTZ); break;
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
    // A zone is written if the caller forces it or the parameter is a timestamptz; TimeStampToText
    // decides which offset that is.
    case dtPgTimeStamp: text = TimeStampToText(Value, ForceTimezone || SubDataType == dtPgTimeStampTZ); break;
    case dtPgInterval: text = IntervalToText(Value); break;
    case dtBoolean: text = BooleanToText(Value); break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
      // Returns directly because BlobToText has already escaped and quoted its result; passing
      // through EscapeString below would escape it twice. Only dtBlob asks for bytea escapes, the
      // memo types are text.
      return BlobToText(Value, UseUnicode && DataType != dtBlob, UnicodeServer, Quote, DataType == dtBlob, LoaderQuote,
                        EscapeSign, ClientEncoding);
    case dtGuid: text = GUIDToText(Value); break;
    case dtPgLargeObject:
      text = LargeObjectToText(Value);
      // An object identifier is sent as a bare unsigned number.
      quote = false;
      break;
    default:
      if (IsGeometric(DataType))
        throw EConvertError(
            u"Geometric values are not supported as such: turn the connection's EnableGeometrics option off to "
            u"exchange them as text");
      AssertFailedW(u"Unsupported data type " + IntToStr(DataType), __FILE__, __LINE__);
  }
  return EscapeString(text, UseUnicode, UnicodeServer, quote, false, LoaderQuote, EscapeSign, ClientEncoding);
}

UnicodeString TPgTextConverter::EscapeString(UnicodeStringView Value, bool, bool UnicodeServer, bool StringQuote,
                                             bool ByteaQuote, bool, bool EscapeSign, Encoding*) {
  // With neither kind of quoting wanted the text passes unchanged; this is the path of the bare
  // numbers from ValueToText.
  if (!StringQuote && !ByteaQuote) return UnicodeString(Value);
  UnicodeString body;
  body.reserve(Value.size() + 2);
  bool escaped = false;
  for (char16_t c : Value) {
    // A tab (9) becomes \011 for a Unicode server and \x09 for others.
    if (c < 32) {
      // Control characters are ASCII in every encoding: the escape means the same byte on
      // the server whatever its encoding.
      body += UnicodeServer ? Octal(static_cast<Byte>(c), 1) : Hex(static_cast<Byte>(c));
      escaped = true;
    } else if (c == u'\\') {
      // Inside an E'' literal two backslashes read as one.
      body += u"\\\\";
      escaped = true;
    } else if (c == u'\'' && StringQuote) {
      // Doubling keeps a quote in the value from closing the literal. Without StringQuote there is
      // no literal to close, and the quote passes as an ordinary character.
      body += u"''";
      escaped = true;
    } else {
      body += c;
    }
  }
  // With ByteaQuote alone the caller gets the escaped body and adds no surrounding quotes here.
  if (!StringQuote) return body;
  return Quoted(std::move(body), escaped, EscapeSign);
}

UnicodeString TPgTextConverter::EscapeBuffer(std::span<const Byte> Value, bool UseUnicode, bool UnicodeServer,
                                             bool StringQuote, bool ByteaQuote, bool LoaderQuote, bool EscapeSign,
                                             Encoding* ClientEncoding) {
  Encoding* enc = ClientEncoding ? ClientEncoding : Encoding::UTF8();
  // Byte-wise escaping is for a bytea value inside a string literal. In the other combinations the
  // bytes are decoded to text first and escaped per character.
  if (!(ByteaQuote && StringQuote)) {
    // Text bytes of the client encoding.
    return EscapeString(enc->GetWideString(Value), UseUnicode, UnicodeServer, StringQuote, ByteaQuote, LoaderQuote,
                        EscapeSign, enc);
  }
  UnicodeString body;
  body.reserve(Value.size() * 2 + 2);
  bool escaped = false;
  for (Byte c : Value) {
    // Bytes above 126 are escaped as well, so the literal is pure ASCII and no encoding conversion
    // on the way can alter the value.
    if (c < 32 || c > 126) {
      // The escape form of bytea: \ooo reads back as the byte on every server and in any
      // encoding; the hex pairs of the other form would start bytea's hex format.
      body += Octal(c, 2);
      escaped = true;
    } else if (c == '\\') {
      // The value is unescaped twice: the string literal turns four backslashes into two, and the
      // bytea input turns those into one. The octal form has two backslashes for the same reason:
      // \\000 reaches bytea as \000.
      body += u"\\\\\\\\";
      escaped = true;
    } else if (c == '\'') {
      // A quote matters only to the string literal, so one level of doubling is enough.
      body += u"''";
      escaped = true;
    } else {
      body += static_cast<char16_t>(c);
    }
  }
  return Quoted(std::move(body), escaped, EscapeSign);
}

UnicodeString TPgTextConverter::BlobToText(const Variant& Value, bool UseUnicode, bool UnicodeServer,
                                           bool StringQuote, bool ByteaQuote, bool LoaderQuote, bool EscapeSign,
                                           Encoding* ClientEncoding) {
  Encoding* enc = ClientEncoding ? ClientEncoding : Encoding::UTF8();
  if (VarIsArray(Value)) {
    // Among arrays only those of bytes are accepted; other element types have no defined byte form
    // here.
    if ((Value.VType() & varTypeMask) != varByte) CannotConvert();
    return EscapeBuffer(Value.Bytes(), UseUnicode, UnicodeServer, StringQuote, ByteaQuote, LoaderQuote, EscapeSign,
                        enc);
  }
  if (VarIsObject(Value)) {
    auto* blob = dynamic_cast<TBlob*>(Value.AsObject());
    if (!blob) CannotConvert();
    // A bytea target takes the raw bytes of the blob, a text target its string form, so that the
    // bytes are not read as characters.
    if (ByteaQuote)
      return EscapeBuffer(blob->GetAsBytes(), UseUnicode, UnicodeServer, StringQuote, ByteaQuote, LoaderQuote,
                          EscapeSign, enc);
    return EscapeString(blob->GetAsString(), UseUnicode, UnicodeServer, StringQuote, ByteaQuote, LoaderQuote,
                        EscapeSign, enc);
  }
  if (VarIsStr(Value)) {
    // Text given for a bytea parameter is first turned into bytes of the client encoding, and
    // those bytes are what gets stored.
    if (ByteaQuote)
      return EscapeBuffer(enc->GetBytes(UnicodeStringView(Value.AsString())), UseUnicode, UnicodeServer, StringQuote,
                          ByteaQuote, LoaderQuote, EscapeSign, enc);
    return EscapeString(Value.AsString(), UseUnicode, UnicodeServer, StringQuote, ByteaQuote, LoaderQuote,
                        EscapeSign, enc);
  }
  CannotConvert();
}

// The same spelling the server uses when it sends a boolean, which ReadValue compares with "t".
UnicodeString TPgTextConverter::BooleanToText(const Variant& Value) { return Value.AsBoolean() ? u"t" : u"f"; }

UnicodeString TPgTextConverter::DateToText(const Variant& Value) {
  const auto date = VarToPgDate(Value);
  Integer days;
  Int64 ticks;
  DaysTicksOf(*date, days, ticks);
  // Tested before formatting, because DaysTicksOf has replaced the day number of an infinite date
  // with 0, which would print as an ordinary date.
  if (ticks == PgPlusInfinity) return u"infinity";
  if (ticks == PgMinusInfinity) return u"-infinity";
  return TCustomPgTimeStamp::FormatIso(days, 0, false, 0, TCustomPgTimeStamp::ikDate);
}

UnicodeString TPgTextConverter::TimeToText(const Variant& Value, bool HasTimeZone) {
  const auto time = VarToPgTime(Value, HasTimeZone);
  // The day is irrelevant for a time and passed as 0. The offset is looked up only when the text
  // is to carry a zone.
  return TCustomPgTimeStamp::FormatIso(0, time->Ticks(), HasTimeZone, HasTimeZone ? TimeZoneOffsetOf(*time) : 0,
                                       TCustomPgTimeStamp::ikTime);
}

UnicodeString TPgTextConverter::TimeStampToText(const Variant& Value, bool HasTimeZone) {
  const auto ts = VarToPgTimeStamp(Value);
  Integer days;
  Int64 ticks;
  DaysTicksOf(*ts, days, ticks);
  if (ticks == PgPlusInfinity) return u"infinity";
  if (ticks == PgMinusInfinity) return u"-infinity";
  Integer offset = 0;
  // A value that carries its own offset keeps it. One without is taken as local time and gets the
  // offset valid at that very moment, so summer and winter dates can differ.
  if (HasTimeZone) offset = ts->HasTimeZone() ? ts->GetTimeZoneOffset() : LocalOffsetAt(days, ticks);
  return TCustomPgTimeStamp::FormatIso(days, ticks, HasTimeZone, offset, TCustomPgTimeStamp::ikTimeStamp);
}

UnicodeString TPgTextConverter::IntervalToText(const Variant& Value) {
  if (VarIsObject(Value)) {
    auto* iv = dynamic_cast<TPgInterval*>(Value.AsObject());
    if (!iv) CannotConvert();
    return TPgInterval::ConvertToString(iv->MonthsFull(), iv->Days(), iv->SecondsFull());
  }
  // Apart from interval objects only strings are accepted.
  if (!VarIsStr(Value)) CannotConvert();
  Integer months, days;
  double seconds;
  // A string is split into months, days and seconds and written anew, so both sources lead to the
  // same output format.
  TPgInterval::FromString(UnicodeStringView(Value.AsString()), months, days, seconds);
  return TPgInterval::ConvertToString(months, days, seconds);
}

UnicodeString TPgTextConverter::LargeObjectToText(const Variant& Value) { return UIntToStr(VarToOID(Value)); }

UnicodeString TPgTextConverter::GUIDToText(const Variant& Value) { return Value.AsString(); }

// ---- Reading -----------------------------------------------------------------------------------

Int64 TPgTextConverter::GetInt64(TPgBufferProvider& Source, Integer Size) {
  // Gives the full 64-bit value; callers with narrower targets check the range themselves.
  return StrToInt64(ReadText(Source, Size));
}

double TPgTextConverter::ReadCurrency(std::string_view Text) {
  Int64 v = 0;
  bool negative = false;
  for (char c : Text) {
    // Negative amounts come with a minus or in parentheses, depending on the server's locale.
    // Digits are collected as hundredths and currency signs, separators and blanks are skipped:
    // "($1,234.56)" collects 123456 and returns -1234.56.
    if (c == '(' || c == '-') {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      // Checked before multiplying: with v at most (max - 9) / 10, the new value v * 10 + 9 still
      // fits Int64.
      if (v > (std::numeric_limits<Int64>::max() - 9) / 10) throw EConvertError(u"Money value out of range");
      v = v * 10 + (c - '0');
    }
  }
  const double d = static_cast<double>(v) / 100.0;
  return negative ? -d : d;
}

namespace {

// bytea in escape form: "\\" is a backslash, "\ooo" an octal byte, the rest as it is.
void DecodeEscapeBytea(std::span<const Byte> in, TBlob* blob) {
  if (in.empty()) return;
  // Decoding never lengthens the data, as each escape of two or four bytes yields one. A piece of
  // the input's size is therefore large enough, and Used records the real length at the end.
  TPieceHeader* piece = TBlob::AllocPiece(static_cast<Integer>(in.size()));
  Byte* out = TKyBlobData::PieceData(piece);
  Integer n = 0;
  const size_t len = in.size();
  auto isOctal = [](Byte c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < len; ++i) {
    const Byte c = in[i];
    // Must come before the octal test, and skips both backslashes, so that the second one is not
    // taken as the start of another escape.
    if (c == '\\' && i + 1 < len && in[i + 1] == '\\') {
      out[n++] = '\\';
      ++i;
    } else if (c == '\\' && i + 3 < len && isOctal(in[i + 1]) && isOctal(in[i + 2]) && isOctal(in[i + 3])) {
      // "\377" gives 3 * 64 + 7 * 8 + 7 = 255; the mask keeps the low eight bits of codes above
      // that.
      out[n++] = static_cast<Byte>(((in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0')) & 0xFF);
      i += 3;
    } else {
      // A backslash that starts neither form, for example one at the very end, is copied like any
      // other byte.
      out[n++] = c;
    }
  }
  piece->Used = n;
  blob->AppendPiece(piece);
}

// bytea in hex form: "\x" and pairs of hexadecimal digits.
void DecodeHexBytea(std::span<const Byte> in, TBlob* blob) {
  auto nibble = [](Byte c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (in.size() < 2 || in[0] != '\\' || in[1] != 'x' || (in.size() - 2) % 2 != 0)
    throw EConvertError(u"Invalid bytea value in hex form");
  const Integer bytes = static_cast<Integer>((in.size() - 2) / 2);
  // A value of just "\x" has no bytes: no piece is allocated, and the blob's data gets a write of
  // length zero.
  if (bytes == 0) {
    if (TKyBlobData* data = blob->GetData()) data->Write(0, 0, nullptr);
    return;
  }
  TPieceHeader* piece = TBlob::AllocPiece(bytes);
  Byte* out = TKyBlobData::PieceData(piece);
  for (Integer i = 0; i < bytes; ++i) {
    const int hi = nibble(in[2 + 2 * static_cast<size_t>(i)]);
    const int lo = nibble(in[3 + 2 * static_cast<size_t>(i)]);
    // The piece does not belong to the blob until AppendPiece, so it has to be freed here before
    // the exception leaves.
    if (hi < 0 || lo < 0) {
      blob->FreePiece(piece);
      throw EConvertError(u"Invalid bytea value in hex form");
    }
    // "4A" gives 4 * 16 + 10 = 74.
    out[i] = static_cast<Byte>(hi * 16 + lo);
  }
  piece->Used = bytes;
  blob->AppendPiece(piece);
}

}  // namespace

void TPgTextConverter::ReadBlob(TPgBufferProvider& Source, Integer Size, TBlob* Blob) {
  // Expects the escape form. ReadBlobAsHex is its counterpart for hex, and dtBlob in ReadValue
  // tells the two apart by the prefix.
  if (Size <= 0) return;
  DecodeEscapeBytea(Source.ReadBytesView(Size), Blob);
}

void TPgTextConverter::ReadBlobAsHex(TPgBufferProvider& Source, Integer Size, TBlob* Blob) {
  if (Size <= 0) return;
  DecodeHexBytea(Source.ReadBytesView(Size), Blob);
}

void TPgTextConverter::ReadValue(TPgBufferProvider& Source, Integer& Size, void* Dest, Word DataType,
                                 Word SubDataType, bool Trim, const TPgConverterSettings& Connection,
                                 Integer MaxLength) {
  const TDateStyle style = Connection.FDateStyle;
  // The server writes ISO dates year first whatever its DateStyle's order ("ISO, MDY" is
  // its default); the order only tells the other styles apart.
  const TDateOrder order = style == dsISO ? doYMD : Connection.FDateOrder;
  switch (DataType) {
    case dtString:
    case dtExtString: ReadString(Source, Size, Dest, Trim, MaxLength); return;
    case dtWideString:
    case dtExtWideString: ReadWideString(Source, Size, Dest, Trim, MaxLength); return;
    case dtInt16:
    case dtInt32: {
      const Int64 v = GetInt64(Source, Size);
      // The largest oid, 4294967295, is stored as -1 here; the ordinary range check below would
      // reject it.
      if (DataType == dtInt32 && SubDataType == dtPgOID && v >= 0 && v <= std::numeric_limits<Cardinal>::max()) {
        // An oid held as an integer keeps its 32 bits, as in binary form.
        WriteAs<Integer>(Dest, static_cast<Integer>(static_cast<Cardinal>(v)));
        return;
      }
      const Int64 lo = DataType == dtInt16 ? std::numeric_limits<SmallInt>::min() : std::numeric_limits<Integer>::min();
      const Int64 hi = DataType == dtInt16 ? std::numeric_limits<SmallInt>::max() : std::numeric_limits<Integer>::max();
      // Checked on the 64-bit value before narrowing, so 70000 in a 16-bit field raises an error
      // and is not cut to another number.
      if (v < lo || v > hi) throw EConvertError(u"Value " + IntToStr(v) + u" is out of range");
      if (DataType == dtInt16)
        WriteAs<SmallInt>(Dest, static_cast<SmallInt>(v));
      else
        WriteAs<Integer>(Dest, static_cast<Integer>(v));
      return;
    }
    case dtInt64: WriteAs<Int64>(Dest, GetInt64(Source, Size)); return;
    case dtUInt32: {
      const Int64 v = GetInt64(Source, Size);
      if (v < 0 || v > std::numeric_limits<Cardinal>::max()) throw EConvertError(u"OID value out of range");
      WriteAs<Cardinal>(Dest, static_cast<Cardinal>(v));
      return;
    }
    case dtFloat: {
      const std::string_view text = ReadText(Source, Size);
      double d = 0;
      const char* b = text.data();
      const char* e = b + text.size();
      // from_chars takes "inf"/"infinity"/"nan" in any case, but no leading "+".
      const auto r = std::from_chars(b, e, d);
      if (r.ec != std::errc() || r.ptr != e)
        throw EConvertError(u"'" + FromUtf8(text) + u"' is not a valid floating point value");
      WriteAs<double>(Dest, d);
      return;
    }
    case dtMoney: WriteAs<double>(Dest, ReadCurrency(ReadText(Source, Size))); return;
    case dtCurrency: {
      const UnicodeString text = FromLatin1(ReadText(Source, Size));
      Currency c;
      if (!BCDToCurr(StrToBcd(text), c)) throw EConvertError(u"Numeric value out of range");
      // The slot holds the raw scaled 64-bit integer of the Currency, not a floating value.
      WriteAs<Int64>(Dest, c.Raw);
      return;
    }
    case dtFMTBCD: WriteAs<TBcd>(Dest, StrToBcd(FromLatin1(ReadText(Source, Size)))); return;
    case dtDate: {
      Integer days;
      TPgDate::FromString(ReadText(Source, Size), days, style, order);
      // Dates and times of the plain types share one slot form, a date-time number held as a
      // double.
      WriteAs<double>(Dest, TPgDate::ToDateTime(days));
      return;
    }
    case dtTime: {
      Int64 ticks;
      Integer offset;
      TPgTime::FromString(ReadText(Source, Size), ticks, offset, style, order);
      // A plain time has no place for a zone, so the parsed offset is not stored.
      WriteAs<double>(Dest, TPgTime::ToDateTime(ticks));
      return;
    }
    case dtDateTime: {
      Integer days, offset;
      Int64 ticks;
      TPgTimeStamp::FromString(ReadText(Source, Size), days, ticks, offset, style, order);
      WriteAs<double>(Dest, TPgTimeStamp::ToDateTime(days, ticks));
      return;
    }
    case dtBoolean: {
      const std::string_view text = ReadText(Source, Size);
      // The server sends "t" or "f"; the slot takes a 16-bit 1 or 0.
      WriteAs<SmallInt>(Dest, text == "t" ? 1 : 0);
      return;
    }
    case dtBlob: {
      // The form shows in the value itself: escape output never begins with "\x".
      TBlob* blob = BlobAt(Dest);
      if (Size <= 0) return;
      const std::span<const Byte> bytes = Source.ReadBytesView(Size);
      if (bytes.size() >= 2 && bytes[0] == '\\' && bytes[1] == 'x')
        DecodeHexBytea(bytes, blob);
      else
        DecodeEscapeBytea(bytes, blob);
      return;
    }
    case dtMemo: ReadMemo(Source, Size, Dest, false); return;
    case dtWideMemo: ReadWideMemo(Source, Size, Dest, false); return;
    case dtGuid: ReadGuid(Source, Size, Dest, Connection.FUuidWithBraces); return;
    case dtPgLargeObject: {
      const Int64 v = GetInt64(Source, Size);
      if (v < 0 || v > std::numeric_limits<Cardinal>::max()) throw EConvertError(u"OID value out of range");
      // The slot holds a pointer to an existing object. The cast gives null for an empty slot as
      // well as for an object of another class, and both are refused below. Only the oid is set
      // here, the content is not read.
      auto* lo = dynamic_cast<IPgLargeObjectValue*>(static_cast<TObject*>(memdata_slots::ReadPtr(Dest)));
      if (!lo) throw EConvertError(u"The field holds no large object");
      lo->SetReadLargeObjectOID(static_cast<Cardinal>(v));
      return;
    }
    case dtPgDate: {
      Integer days;
      TPgDate::FromString(ReadText(Source, Size), days, style, order);
      // The slot already holds the date object, which is filled in place and not replaced.
      TPgDate* date = ObjectAt<TPgDate>(Dest);
      date->SetTicks(0);
      date->SetDays(days);
      return;
    }
    case dtPgTime: {
      Int64 ticks;
      Integer offset;
      TPgTime::FromString(ReadText(Source, Size), ticks, offset, style, order);
      TPgTime* time = ObjectAt<TPgTime>(Dest);
      time->SetDays(0);
      time->SetTicks(ticks);
      // A time without zone gets the NoTimeZoneOffset marker, so that it can be told from one
      // whose offset is 0.
      time->SetTimeZoneOffset(SubDataType == dtPgTimeTZ ? offset : NoTimeZoneOffset);
      return;
    }
    case dtPgTimeStamp: {
      Integer days, offset;
      Int64 ticks;
      TPgTimeStamp::FromString(ReadText(Source, Size), days, ticks, offset, style, order);
      TPgTimeStamp* ts = ObjectAt<TPgTimeStamp>(Dest);
      ts->SetDays(days);
      ts->SetTicks(ticks);
      return;
    }
    case dtPgInterval: {
      Integer months, days;
      double seconds;
      TPgInterval::FromString(ReadText(Source, Size), months, days, seconds);
      TPgInterval* iv = ObjectAt<TPgInterval>(Dest);
      iv->SetSeconds(seconds);
      iv->SetDays(days);
      iv->SetMonths(months);
      return;
    }
    case dtCursor: ReadCursorName(Source, Size, Dest); return;
    default:
      if (IsGeometric(DataType)) {
        // The value is consumed before the exception, so the source stands behind it when the
        // error is raised.
        Source.ReadBytesView(Size);
        throw EConvertError(
            u"Geometric values are not supported as such: turn the connection's EnableGeometrics option off to "
            u"exchange them as text");
      }
      SkipAndRaise(Source, Size, u"Values of data type " + IntToStr(DataType) + u" cannot be read");
  }
}
