// The interval value object and its text forms.
#include "PgObjects.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

[[noreturn]] void Invalid() { throw EConvertError(u"Invalid interval string"); }

constexpr Int64 kMicrosPerSecond = 1000000;
// Accumulators stay well inside 64 bits (about 292,000 years of microseconds).
constexpr Int64 kLimit = std::numeric_limits<Int64>::max() / 4;

// Returns a + b * factor, but throws when the sum would pass kLimit. The bound is divided by
// factor instead of b being multiplied, so the test itself cannot overflow. Checked(2, 3, 12)
// gives 38.
Int64 Checked(Int64 a, Int64 b, Int64 factor) {
  if (b != 0 && std::llabs(b) > (kLimit - std::llabs(a)) / factor) Invalid();
  return a + b * factor;
}

// Reads the text in one pass as numbers, each followed by a mark. For "1 year 2 mons 3 days
// 04:05:06.789" months becomes 14, days 3, and clock collects 4 h, 5 min, 6 s and 789000
// microseconds, giving 14706.789 seconds. Text without a number yields zeros.
template <class Ch>
void ParseInterval(std::basic_string_view<Ch> s, Integer& outMonths, Integer& outDays, double& outSeconds) {
  Int64 months = 0, days = 0, seconds = 0, micros = 0, clock = 0;
  bool clockNegative = false;
  int colons = 0;
  // What ended the last marked number. A number at the very end of the text has no mark of its
  // own, so this decides whether it is a fraction.
  char lastMark = 0;
  // The number being read (or waiting for its mark).
  bool inNumber = false, pending = false, negative = false;
  Int64 n = 0;
  size_t digitsStart = 0, digitsEnd = 0;

  // Adds n to the accumulator chosen by the character at i, the first one after the number that is
  // not a space. Only "m" words need a look further: "mon" or a bare "m" is months, "min" minutes,
  // "mil" milliseconds, "mic" microseconds.
  auto mark = [&](size_t i) {
    const Ch c = s[i];
    auto at = [&](size_t k) { return k < s.size() ? static_cast<char16_t>(s[k]) : u'\0'; };
    switch (c) {
      case Ch('Y'):
      case Ch('y'):
        months = Checked(months, n, 12);
        break;
      case Ch('M'):
      case Ch('m'):
        if (at(i + 1) == u'i' || at(i + 1) == u'I') {
          const char16_t c2 = at(i + 2);
          if (c2 == u'l' || c2 == u'L')
            micros = Checked(micros, n, 1000);
          else if (c2 == u'c' || c2 == u'C')
            micros = Checked(micros, n, 1);
          else
            seconds = Checked(seconds, n, 60);
        } else {
          months = Checked(months, n, 1);
        }
        break;
      case Ch('W'):
      case Ch('w'):
        days = Checked(days, n, 7);
        break;
      case Ch('D'):
      case Ch('d'):
        days = Checked(days, n, 1);
        break;
      case Ch('H'):
      case Ch('h'):
        seconds = Checked(seconds, n, 3600);
        break;
      case Ch('S'):
      case Ch('s'):
        seconds = Checked(seconds, n, 1);
        break;
      case Ch(':'):
        ++colons;
        if (colons == 1) {
          // The magnitude and the sign are kept apart because "-00:30:00" starts with -0, which as
          // an integer has lost its sign.
          clock = Checked(0, std::llabs(n), 3600 * kMicrosPerSecond);
          clockNegative = negative;
        } else if (colons == 2) {
          // One sign, on the first field, covers the whole clock, so a signed later field is
          // refused.
          if (negative) Invalid();
          clock = Checked(clock, n, 60 * kMicrosPerSecond);
        } else {
          Invalid();
        }
        break;
      case Ch('.'):
        if (negative) Invalid();
        clock = Checked(clock, n, kMicrosPerSecond);
        break;
      default:
        break;
    }
    lastMark = static_cast<char>(c);
  };

  for (size_t i = 0; i < s.size(); ++i) {
    const Ch c = s[i];
    const bool digit = c >= Ch('0') && c <= Ch('9');
    if (inNumber) {
      if (digit) {
        // Tested before the multiplication, so n * 10 plus a digit stays within 64 bits.
        if (n > kLimit / 10) Invalid();
        n = n * 10 + (c - Ch('0'));
        digitsEnd = i + 1;
        continue;
      }
      // A sign may only begin a number: "1-2" and "+-3" both end here.
      if (c == Ch('+') || c == Ch('-')) Invalid();
      if (digitsEnd == digitsStart) Invalid();
      inNumber = false;
      pending = true;
      // Negated only once all digits are in, because they are added up as a positive value.
      if (negative) n = -n;
    }
    if (digit || c == Ch('+') || c == Ch('-')) {
      // A new number: a number still waiting for its mark gets none.
      pending = false;
      inNumber = true;
      negative = c == Ch('-');
      n = digit ? c - Ch('0') : 0;
      // After a bare sign both bounds point past it. Equal bounds therefore mean "no digit yet",
      // which is what the later checks reject.
      digitsStart = digit ? i : i + 1;
      digitsEnd = digit ? i + 1 : digitsStart;
      continue;
    }
    // Spaces leave pending set, so "3 days" and "3days" read alike.
    if (c == Ch(' ')) continue;
    // Only the first letter of a unit reaches mark; pending is then false and the rest of the word
    // is skipped.
    if (pending) {
      mark(i);
      pending = false;
    }
  }
  if (inNumber) {
    if (digitsEnd == digitsStart) Invalid();
    if (negative) n = -n;
    if (lastMark == '.') {
      if (negative) Invalid();
      // The digits are the fraction of a second: microseconds, rounded at the seventh.
      Int64 us = 0;
      // Works from the characters and not from n, since leading zeros count here: "05" is 50000
      // microseconds. Of "1234567" six digits give 123456, and the seventh rounds it to 123457.
      size_t k = digitsStart, count = 0;
      for (; k < digitsEnd && count < 6; ++k, ++count) us = us * 10 + (s[k] - Ch('0'));
      for (; count < 6; ++count) us *= 10;
      if (k < digitsEnd && s[k] >= Ch('5')) ++us;
      clock = Checked(clock, us, 1);
    } else if (colons == 0) {
      // Without any colon a final bare number is seconds: "90" is a minute and a half.
      clock = Checked(clock, std::llabs(n), kMicrosPerSecond);
      clockNegative = negative;
    } else if (colons == 1) {
      if (negative) Invalid();
      // After one colon the last field is minutes, so "04:05" is 4 h 5 min.
      clock = Checked(clock, n, 60 * kMicrosPerSecond);
    } else {
      if (negative) Invalid();
      clock = Checked(clock, n, kMicrosPerSecond);
    }
  }
  if (months < std::numeric_limits<Integer>::min() || months > std::numeric_limits<Integer>::max() ||
      days < std::numeric_limits<Integer>::min() || days > std::numeric_limits<Integer>::max())
    Invalid();
  // The clock's sign is applied to its complete sum, so "-01:30:00" is -5400 seconds and not -1 h
  // plus 30 min. Amounts given with units carry their own signs.
  const Int64 total = Checked(Checked(micros, seconds, kMicrosPerSecond), clockNegative ? -clock : clock, 1);
  // The results are stored only after the last check, so invalid text leaves the caller's values
  // as they were.
  outMonths = static_cast<Integer>(months);
  outDays = static_cast<Integer>(days);
  outSeconds = static_cast<double>(total) / static_cast<double>(kMicrosPerSecond);
}

// Writes nothing for zero. A positive part that follows a negative one gets an explicit "+", and
// every value except 1 takes the plural, so -1 gives "-1 days".
void AppendPart(std::string& out, Int64 value, const char* unit, bool& isZero, bool& isBefore) {
  if (value == 0) return;
  if (!isZero) out += ' ';
  if (isBefore && value > 0) out += '+';
  out += std::to_string(value);
  out += ' ';
  out += unit;
  if (value != 1) out += 's';
  isBefore = value < 0;
  isZero = false;
}

}  // namespace

// Months 14, Days -3 and Seconds 3600.5 give "1 year 2 mons -3 days +01:00:00.5".
UnicodeString TPgInterval::ConvertToString(Integer Months, Integer Days, double Seconds) {
  // PostgreSQL's own "postgres" interval style.
  std::string out;
  bool isZero = true, isBefore = false;
  AppendPart(out, Months / 12, "year", isZero, isBefore);
  // Division and remainder both truncate toward zero, so the two parts share a sign: -14 gives "-1
  // years -2 mons".
  AppendPart(out, Months % 12, "mon", isZero, isBefore);
  AppendPart(out, Days, "day", isZero, isBefore);
  const Int64 total = std::isfinite(Seconds) ? std::llround(Seconds * 1e6) : 0;
  // The clock is left out only when it is zero and another part was written; an all-zero interval
  // is "00:00:00".
  if (isZero || total != 0) {
    const UInt64 a = total < 0 ? 0 - static_cast<UInt64>(total) : static_cast<UInt64>(total);
    if (!isZero) out += ' ';
    if (total < 0)
      out += '-';
    else if (isBefore)
      out += '+';
    // Hours are not carried into days: 90000 seconds print as "25:00:00".
    const UInt64 hours = a / 3600000000ULL;
    if (hours < 10) out += '0';
    out += std::to_string(hours);
    char buf[16];
    const unsigned mm = static_cast<unsigned>(a / 60000000ULL % 60), ss = static_cast<unsigned>(a / 1000000ULL % 60);
    buf[0] = ':';
    buf[1] = static_cast<char>('0' + mm / 10);
    buf[2] = static_cast<char>('0' + mm % 10);
    buf[3] = ':';
    buf[4] = static_cast<char>('0' + ss / 10);
    buf[5] = static_cast<char>('0' + ss % 10);
    out.append(buf, 6);
    unsigned us = static_cast<unsigned>(a % 1000000ULL);
    if (us != 0) {
      int digits = 6;
      // Drops trailing zeros while digits keeps the width still needed. 50000 becomes 5 with
      // digits 2, so one zero is put back in front and the text is ".05".
      while (us % 10 == 0) {
        us /= 10;
        --digits;
      }
      std::string f = std::to_string(us);
      out += '.';
      out.append(static_cast<size_t>(digits) - f.size(), '0');
      out += f;
    }
  }
  return FromLatin1(out);
}

void TPgInterval::FromString(UnicodeStringView Value, Integer& Months, Integer& Days, double& Seconds) {
  ParseInterval(Value, Months, Days, Seconds);
}

void TPgInterval::FromString(std::string_view Value, Integer& Months, Integer& Days, double& Seconds) {
  ParseInterval(Value, Months, Days, Seconds);
}

UnicodeString TPgInterval::GetAsString() const { return ConvertToString(FMonths, FDays, FSeconds); }

void TPgInterval::SetAsString(UnicodeStringView Value) {
  TPgSharedObject::SetAsString(Value);
  FromString(Value, FMonths, FDays, FSeconds);
}

void TPgInterval::Assign(const TPgSharedObject* Source) {
  TPgSharedObject::Assign(Source);
  if (const auto* s = dynamic_cast<const TPgInterval*>(Source)) {
    FMonths = s->FMonths;
    FDays = s->FDays;
    FSeconds = s->FSeconds;
  }
}

void TPgInterval::SetDays(Integer Value) {
  if (Value == FDays) return;
  FDays = Value;
  FIsNull = false;
}

void TPgInterval::SetMonths(Integer Value) {
  if (Value == FMonths) return;
  FMonths = Value;
  FIsNull = false;
}

void TPgInterval::SetSeconds(double Value) {
  if (Value == FSeconds) return;
  FSeconds = Value;
  FIsNull = false;
}
