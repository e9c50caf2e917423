/*
 * Exercises the date, time zone, event, decimal, text and class helpers that come with
 * KyFunctions.h. The zone tests share two rule descriptions, which go first through the bare
 * transition arithmetic, then through a rule zone object, and then through the provider behind the
 * free functions. One further test takes the same answers from the process's own zone and has to
 * put the environment back afterwards. Decimal rescaling is driven by a table of cases, and the
 * text tests pin down both the counts returned and how invalid input is replaced.
 */
#include "KyFunctions.h"

#include "CLRClasses.h"

#include "RtlSysUtils.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

TDateTime At(int y, int m, int d, int h, int n = 0) { return EncodeDateTime(y, m, d, h, n, 0, 0); }

// Bias -60 (UTC+1), daylight bias -60, daylight from the last Sunday of March 02:00 to the
// last Sunday of October 03:00.
TKyTimeZoneInformation CentralEurope() {
  TKyTimeZoneInformation tz;
  // Bias is in minutes and leads from local time to UTC, so zones east of Greenwich are negative:
  // -60 gives +3600 seconds, and with the daylight bias added, -120 gives +7200.
  tz.Bias = -60;
  tz.DaylightBias = -60;
  // Week 5 stands for the last such weekday of the month: March 2021 has Sundays on 7, 14, 21 and
  // 28, and the rule yields the 28th.
  tz.DaylightDate = TKyTimeZoneRule{0, 3, 0, 5, 2, 0, 0, 0};
  tz.StandardDate = TKyTimeZoneRule{0, 10, 0, 5, 3, 0, 0, 0};
  return tz;
}

// UTC-3 with daylight time over the new year (October to February), as in the south.
TKyTimeZoneInformation Southern() {
  TKyTimeZoneInformation tz;
  tz.Bias = 180;
  tz.DaylightBias = -60;
  // Daylight time starts in a later month than it ends, so within one calendar year it covers both
  // ends and standard time lies in the middle.
  tz.DaylightDate = TKyTimeZoneRule{0, 10, 0, 1, 0, 0, 0, 0};
  tz.StandardDate = TKyTimeZoneRule{0, 2, 0, 3, 0, 0, 0, 0};
  return tz;
}

std::string Digits(const TBcd& b) {
  std::string s;
  // Leading zeros count as digits, so precision 6 gives six characters; sign and scale do not
  // appear in the text.
  for (int i = 0; i < b.Precision; ++i) s.push_back(static_cast<char>('0' + BcdDigit(b, i)));
  return s;
}

}  // namespace

TEST(KyFunctions, NthWeekdayOfMonth) {
  EXPECT_DOUBLE_EQ(NthWeekdayOfMonth(2021, 3, 0, 5, 2, 0, 0, 0), At(2021, 3, 28, 2));
  EXPECT_DOUBLE_EQ(NthWeekdayOfMonth(2021, 11, 0, 1, 2, 0, 0, 0), At(2021, 11, 7, 2));
  // 1 August 2021 is itself a Sunday, so the first occurrence has to be day 1 and not day 8.
  EXPECT_DOUBLE_EQ(NthWeekdayOfMonth(2021, 8, 0, 1, 0, 0, 0, 0), At(2021, 8, 1, 0));
  EXPECT_DOUBLE_EQ(NthWeekdayOfMonth(2021, 8, 0, 5, 0, 0, 0, 0), At(2021, 8, 29, 0));
  EXPECT_DOUBLE_EQ(NthWeekdayOfMonth(2021, 8, 2, 3, 0, 0, 0, 0), At(2021, 8, 17, 0));  // 3rd Tuesday
  TDateTime ds, ss;
  GetDaylightTransitions(CentralEurope(), 2021, ds, ss);
  EXPECT_DOUBLE_EQ(ds, At(2021, 3, 28, 2));
  EXPECT_DOUBLE_EQ(ss, At(2021, 10, 31, 3));
  TKyTimeZoneInformation none;
  // No transition dates are set, so there is no daylight time and both results are NaN. NaN
  // compares unequal even to itself, hence the isnan test.
  none.Bias = -330;
  GetDaylightTransitions(none, 2021, ds, ss);
  EXPECT_TRUE(std::isnan(ds) && std::isnan(ss));
}

TEST(KyFunctions, RuleZoneOffsets) {
  TKyRuleTimeZone z(CentralEurope());
  EXPECT_EQ(z.UtcOffsetAtUtc(At(2021, 1, 15, 12)), 3600);
  EXPECT_EQ(z.UtcOffsetAtUtc(At(2021, 7, 15, 12)), 7200);
  // The changes happen at 01:00 UTC on both days.
  EXPECT_EQ(z.UtcOffsetAtUtc(At(2021, 3, 28, 0, 59)), 3600);
  // 02:00 standard time less one hour is 01:00 UTC, and in October 03:00 daylight time less two
  // hours is 01:00 UTC as well.
  EXPECT_EQ(z.UtcOffsetAtUtc(At(2021, 3, 28, 1, 0)), 7200);
  EXPECT_EQ(z.UtcOffsetAtUtc(At(2021, 10, 31, 0, 59)), 7200);
  EXPECT_EQ(z.UtcOffsetAtUtc(At(2021, 10, 31, 1, 0)), 3600);
  // Local: the skipped hour is standard time, the repeated hour daylight time.
  EXPECT_EQ(z.UtcOffsetAtLocal(At(2021, 3, 28, 2, 30)), 3600);
  EXPECT_EQ(z.UtcOffsetAtLocal(At(2021, 3, 28, 3, 0)), 7200);
  EXPECT_EQ(z.UtcOffsetAtLocal(At(2021, 10, 31, 2, 30)), 7200);
  EXPECT_EQ(z.UtcOffsetAtLocal(At(2021, 10, 31, 3, 0)), 3600);
  TKyTimeZoneInformation india;
  // 330 minutes are 19800 seconds; without transitions the offset is the same in any year, even
  // 1950.
  india.Bias = -330;
  TKyRuleTimeZone flat(india);
  EXPECT_EQ(flat.UtcOffsetAtUtc(At(2021, 7, 1, 0)), 19800);
  EXPECT_EQ(flat.UtcOffsetAtLocal(At(1950, 1, 1, 0)), 19800);
  TKyRuleTimeZone south(Southern());
  EXPECT_EQ(south.UtcOffsetAtUtc(At(2021, 1, 10, 12)), -7200);  // daylight over the new year
  EXPECT_EQ(south.UtcOffsetAtUtc(At(2021, 6, 10, 12)), -10800);
  EXPECT_EQ(south.UtcOffsetAtUtc(At(2021, 12, 10, 12)), -7200);
}

TEST(KyFunctions, OffsetsComeFromTheReplaceableProvider) {
  // The free functions take no zone argument and get their rules from the provider set here, so
  // the answers do not depend on the machine's zone.
  TTimeZoneScope scope(std::make_shared<TKyRuleTimeZone>(CentralEurope()));
  EXPECT_EQ(GetUTCOffsetByUTCTime(At(2021, 7, 15, 12)), 7200);
  EXPECT_EQ(GetUTCOffset(At(2021, 3, 28, 2, 30)), 3600);
  EXPECT_DOUBLE_EQ(UTCTimeToLocalTime(At(2021, 7, 15, 23)), At(2021, 7, 16, 1));
  // 00:30 UTC plus two hours and 01:30 UTC plus one hour both give 02:30, so local time alone
  // cannot tell the two instants apart.
  EXPECT_DOUBLE_EQ(UTCTimeToLocalTime(At(2021, 10, 31, 0, 30)), At(2021, 10, 31, 2, 30));
  EXPECT_DOUBLE_EQ(UTCTimeToLocalTime(At(2021, 10, 31, 1, 30)), At(2021, 10, 31, 2, 30));
}

// The same rule for the process's zone, with TZ=Europe/Berlin.
TEST(KyFunctions, BerlinThroughTheSystemZone) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned; the old pointer serves
  // afterwards only as a test for null.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Reset has to follow each change of TZ, here and after the restore, so that the system zone
  // matches the environment.
  TSystemTimeZone::Reset();
  EXPECT_EQ(GetUTCOffset(At(2021, 3, 28, 2, 30)), 3600);
  EXPECT_EQ(GetUTCOffset(At(2021, 10, 31, 2, 30)), 7200);
  EXPECT_EQ(GetUTCOffsetByUTCTime(At(2021, 10, 31, 1, 0)), 3600);
  EXPECT_DOUBLE_EQ(UTCTimeToLocalTime(At(2021, 3, 28, 1, 0)), At(2021, 3, 28, 3, 0));
  // An empty TZ is not the same as none, so a variable that was absent is removed instead of being
  // set to "".
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  TSystemTimeZone::Reset();
}

TEST(KyFunctions, AddTimeSpanAndTheLowerLimit) {
  // In a negative TDateTime the fraction still runs forward in the day: -5.25 is 06:00 on day -5,
  // and twelve hours later is 18:00 on that day, -5.75. Plain addition would give -4.75.
  EXPECT_DOUBLE_EQ(AddTimeSpan(-5.25, 0.5), -5.75);
  EXPECT_DOUBLE_EQ(AddTimeSpan(1.75, 0.5), 2.25);
  EXPECT_DOUBLE_EQ(AddTimeSpan(1.25, -0.5), 0.75);
  // 06:00 on day 0 less twelve hours is 18:00 on day -1, written -1.75.
  EXPECT_DOUBLE_EQ(AddTimeSpan(0.25, -0.5), -1.75);
  EXPECT_DOUBLE_EQ(AddTimeSpan(-1.25, 1.0), 0.25);
  EXPECT_DOUBLE_EQ(UTCTimeToTimeZoneByOffset(-657434.0, -1.0 / 24), -657434.0);
  // Later on the first day is not below the limit, although the number is smaller.
  EXPECT_DOUBLE_EQ(UTCTimeToTimeZoneByOffset(-657434.0, 0.25), -657434.25);
  EXPECT_DOUBLE_EQ(UTCTimeToTimeZoneByOffset(1.0, 0.5), 1.5);
}

TEST(KyFunctions, ManualResetEvent) {
  // The argument is the initial state, not the kind of event: both kinds of call give a
  // manual-reset one. A zero timeout polls, so the test cannot hang.
  std::unique_ptr<TEvent> e = CreateEvent(false);
  EXPECT_TRUE(e->ManualReset());
  EXPECT_EQ(e->WaitFor(0), wrTimeout);
  e->SetEvent();
  EXPECT_EQ(e->WaitFor(0), wrSignaled);
  EXPECT_EQ(e->WaitFor(0), wrSignaled);  // stays set
  EXPECT_EQ(CreateEvent(true)->WaitFor(0), wrSignaled);
}

TEST(KyFunctions, Exponent10) {
  EXPECT_EQ(Exponent10(0), 1.0);
  // Exact equality is asked for up to 18; from 19 on, a difference of a few units in the last
  // place is accepted.
  EXPECT_EQ(Exponent10(18), 1e18);
  EXPECT_DOUBLE_EQ(Exponent10(19), 1e19);
  EXPECT_DOUBLE_EQ(Exponent10(37), 1e37);
  EXPECT_DOUBLE_EQ(Exponent10(36), 1e36);
}

struct NormCase {
  const char16_t* In;
  int Prec;
  int Scale;
  // False means that a nonzero digit was lost, yet the result is still filled in: 123.45 to (4,1)
  // drops the 5, and to (3,1) the leading 1 too. 123.40 to (4,1) loses only a zero and stays true.
  bool Ok;
  const char* Digits;
};

class NormalizeBcdCases : public ::testing::TestWithParam<NormCase> {};

TEST_P(NormalizeBcdCases, Rescales) {
  const NormCase& c = GetParam();
  TBcd in = StrToBcd(c.In);
  TBcd out;
  EXPECT_EQ(NormalizeBcd(in, out, c.Prec, c.Scale), c.Ok);
  EXPECT_EQ(out.Precision, c.Prec);
  EXPECT_EQ(BcdScale(out), c.Scale);
  EXPECT_EQ(Digits(out), c.Digits);
  EXPECT_EQ(IsBcdNegative(out), IsBcdNegative(in));
  // Nothing after the digits.
  for (int b = (c.Prec + 1) / 2; b < 32; ++b) EXPECT_EQ(out.Fraction[b], 0) << b;
  // Two digits share a byte, high half first. With 5 digits the last one sits in the high half of
  // byte 2, and the low half must be zero.
  if (c.Prec % 2 == 1) {
    EXPECT_EQ(out.Fraction[c.Prec / 2] & 0x0F, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeBcdCases,
    ::testing::Values(NormCase{u"123.45", 6, 3, true, "123450"}, NormCase{u"123.45", 4, 1, false, "1234"},
                      NormCase{u"123.40", 4, 1, true, "1234"}, NormCase{u"123.45", 3, 1, false, "234"},
                      NormCase{u"-1.5", 6, 2, true, "000150"}, NormCase{u"0.05", 3, 3, true, "050"},
                      NormCase{u"123.45", 5, 2, true, "12345"}, NormCase{u"7", 32, 0, true,
                                                                          "00000000000000000000000000000007"}));

TEST(KyFunctions, NormalizeBcdRefusesBadTargets) {
  TBcd in = StrToBcd(u"123.45");
  TBcd out = StrToBcd(u"9");
  const TBcd before = out;
  // A refused target leaves out untouched, unlike a lossy conversion, which also returns false.
  // The 32 bytes hold at most 64 digits; a scale of 64 is refused even when the precision is 64.
  EXPECT_FALSE(NormalizeBcd(in, out, 65, 2));
  EXPECT_EQ(out, before);
  EXPECT_FALSE(NormalizeBcd(in, out, 4, 5));
  EXPECT_FALSE(NormalizeBcd(in, out, 64, 64));
  EXPECT_EQ(out, before);
}

TEST(KyFunctions, UnicodeToUtf8Buffers) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // The count returned includes the terminator: this character needs two bytes plus one, so in two
  // bytes only the empty text fits.
  EXPECT_EQ(UnicodeToUtf8(buf, 2, u"\u00e9", 1), 1);  // only the terminator fits
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(UnicodeToUtf8(buf, 3, u"\u00e9", 1), 3);
  EXPECT_EQ(std::string(buf), "\xC3\xA9");
  EXPECT_EQ(UnicodeToUtf8(buf, 2, u"AB", 2), 2);
  EXPECT_EQ(std::string(buf), "A");
  EXPECT_EQ(UnicodeToUtf8(buf, 1, u"AB", 2), 0);  // too small for the whole text
  // Without a buffer the result is the length needed, without the terminator: 1 + 3 bytes.
  EXPECT_EQ(UnicodeToUtf8(nullptr, 0, u"A\u20ac", 2), 4);
  EXPECT_EQ(UnicodeToUtf8(buf, 8, nullptr, 2), 0);
  EXPECT_EQ(UnicodeToUtf8(buf, 0, u"", 0), 0);  // no room, nothing written
  // A negative length means that the source runs to its terminator.
  EXPECT_EQ(UnicodeToUtf8(buf, 8, u"AB", -1), 3);
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(UnicodeToUtf8(buf, 8, lone, 3), 6);  // the surrogate becomes U+FFFD
  EXPECT_EQ(std::string(buf), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(UnicodeToUtf8(buf, 5, u"A\U0001F600", 3), 2);  // the 4-byte character gives way whole
  EXPECT_EQ(std::string(buf), "A");
}

TEST(KyFunctions, Utf8ToUnicodeBuffers) {
  char16_t buf[8];
  EXPECT_EQ(Utf8ToUnicode(buf, 3, "ab", 2), 3);
  EXPECT_EQ(UnicodeString(buf), u"ab");
  EXPECT_EQ(Utf8ToUnicode(buf, 2, "ab", 2), 2);
  EXPECT_EQ(UnicodeString(buf), u"a");
  // One unit, a surrogate pair and the terminator need 4 places; with 3 the whole pair is left
  // out.
  EXPECT_EQ(Utf8ToUnicode(buf, 3, "a\xF0\x9F\x98\x80", 5), 2);  // never split the pair
  EXPECT_EQ(UnicodeString(buf), u"a");
  EXPECT_EQ(Utf8ToUnicode(nullptr, 0, "a\xF0\x9F\x98\x80", 5), 3);
  EXPECT_EQ(Utf8ToUnicode(buf, 8, "\xC0\x80", 2), 3);  // an overlong form: U+FFFD per byte
  EXPECT_EQ(UnicodeString(buf), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUnicode(buf, 1, "ab", 2), 0);
}

TEST(KyFunctions, Utf8EncodeAndDecode) {
  EXPECT_EQ(Utf8Encode(u"A\u00e9\u20ac\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8Decode("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"A\u00e9\u20ac\U0001F600");
  EXPECT_EQ(Utf8Encode(u""), "");
  EXPECT_EQ(Utf8Decode(""), u"");
  UnicodeString lone(1, static_cast<char16_t>(0xDC00));
  EXPECT_EQ(Utf8Encode(u"ok" + lone), "ok\xEF\xBF\xBD");
  EXPECT_EQ(Utf8Decode("ok\xFF"), u"ok\uFFFD");
  EXPECT_EQ(AnsiToUtf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");  // the system conversion's replacement
  EXPECT_EQ(Utf8ToAnsi("\xC3\xA9"), "\xC3\xA9");
}

// One policy for invalid input: the routines convert as the UTF-8 encoding does, replacing
// what is not valid with U+FFFD, so text from the server never makes a value unreadable.
TEST(KyFunctions, InvalidInputIsReplacedAsTheEncodingDoes) {
  // The last entry needs an explicit length, because a plain literal would end at its embedded
  // NUL.
  const std::string badUtf8[] = {
      "\xFF",             "ok\xFF",          "\xC3",     "a\xC3" "b",     "\xC0\x80",
      "\xED\xA0\x80",     "\xF4\x90\x80\x80", "\xE2\x82", "\x80\x80x",    std::string("a\0\xFE", 3),
  };
  for (const std::string& b : badUtf8) {
    const TBytes bytes(b.begin(), b.end());
    const UnicodeString expected = Encoding::UTF8()->GetWideString(bytes);
    EXPECT_EQ(Utf8Decode(b), expected) << b;
    // No input byte yields more than one UTF-16 unit, so one place per byte plus the terminator is
    // enough.
    std::vector<char16_t> buf(b.size() + 1, u'x');
    const Integer n = Utf8ToUnicode(buf.data(), static_cast<Cardinal>(buf.size()), b.data(),
                                    static_cast<Integer>(b.size()));
    ASSERT_EQ(n, static_cast<Integer>(expected.size()) + 1) << b;
    EXPECT_EQ(UnicodeString(buf.data(), expected.size()), expected) << b;
    EXPECT_EQ(Utf8ToUnicode(nullptr, 0, b.data(), static_cast<Integer>(b.size())),
              static_cast<Integer>(expected.size()));
    EXPECT_EQ(Utf8ToAnsi(b), ToUtf8(expected)) << b;
  }
  const UnicodeString badUtf16[] = {
      UnicodeString(1, char16_t(0xD800)),
      u"a" + UnicodeString(1, char16_t(0xDC00)) + u"b",
      UnicodeString{char16_t(0xDBFF), char16_t(0xDBFF), u'z'},
      UnicodeString(1, char16_t(0xD83D)),  // a pair cut after its high half
  };
  for (const UnicodeString& w : badUtf16) {
    const TBytes viaEncoding = Encoding::UTF8()->GetBytes(UnicodeStringView(w));
    const std::string expected(viaEncoding.begin(), viaEncoding.end());
    EXPECT_EQ(Utf8Encode(w), expected);
    std::vector<char> buf(4 * w.size() + 1, 'x');
    EXPECT_EQ(UnicodeToUtf8(buf.data(), static_cast<Cardinal>(buf.size()), w.data(),
                            static_cast<Integer>(w.size())),
              static_cast<Integer>(expected.size()) + 1);
    EXPECT_EQ(std::string(buf.data()), expected);
    EXPECT_EQ(UnicodeToUtf8(nullptr, 0, w.data(), static_cast<Integer>(w.size())),
              static_cast<Integer>(expected.size()));
  }
  // No room stays a failure.
  char small[2];
  const char16_t lone[] = {u'a', 0xD800};
  EXPECT_EQ(UnicodeToUtf8(small, 2, lone, 2), 0);
  char16_t tiny[1];
  EXPECT_EQ(Utf8ToUnicode(tiny, 1, "a\xFF", 2), 0);
}

namespace {
class TShared : public TObject {
  RTL_CLASS(TShared, TObject)
};
class TBlobLike : public TShared {
  RTL_CLASS(TBlobLike, TShared)
};
// A class of another module with the same name as TShared: only the name matches.
TClassInfo gForeignShared{"TShared", nullptr};
}  // namespace

TEST(KyFunctions, ClassTestByName) {
  TBlobLike blob;
  EXPECT_TRUE(GetIsClassByName(&blob, TShared::StaticClass()));
  // The test climbs the ancestors comparing names, so a foreign class record matches although its
  // address differs. Case counts, and null belongs to no class.
  EXPECT_TRUE(GetIsClassByName(&blob, &gForeignShared));
  EXPECT_TRUE(GetIsClassByName(&blob, "TObject"));
  EXPECT_FALSE(GetIsClassByName(&blob, "tshared"));
  EXPECT_FALSE(GetIsClassByName(nullptr, TShared::StaticClass()));
  TShared shared;
  EXPECT_FALSE(GetIsClassByName(&shared, TBlobLike::StaticClass()));
  // The unit's start-up installs the by-name test.
  EXPECT_EQ(IsClassFunc, static_cast<TIsClassFunction>(&GetIsClassByName));
  EXPECT_TRUE(IsClass(&blob, &gForeignShared));
}

TEST(KyFunctions, BatchDivisor) {
  // The divisor is built from prime factors, largest first, while the product stays within Max:
  // 100 with 40 takes 5*5 = 25 and stops, as 50 is too much. Zero and negative values give 1.
  struct {
    Integer Value, Max, Expected;
  } cases[] = {{100, 50, 50}, {100, 40, 25}, {12, 5, 3}, {11, 5, 1}, {1, 5, 1}, {49, 10, 7},
               {0, 5, 1},     {-8, 5, 1},    {64, 64, 64}, {64, 63, 32}, {2100, 1000, 525}};  // greedy: 7*5*5*3, not 700
  for (const auto& c : cases)
    EXPECT_EQ(GetMaxDevider(c.Value, c.Max), c.Expected) << c.Value << " " << c.Max;
}
