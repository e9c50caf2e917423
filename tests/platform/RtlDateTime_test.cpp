/*
 * Checks dates held as TDateTime, a count of days from 1899-12-30 with the time of day as the
 * fraction, and their conversion to time stamps, SQL records, text, Unix seconds and other time
 * zones. Many cases sit before day 0, where the fraction still counts forward in the day although
 * the number is negative, so plain addition gives wrong answers. Zone tests either install a fixed
 * zone through TTimeZoneScope or set TZ through TTzEnv; both change shared state and have to be
 * undone by leaving the scope. The last test compares the system zone with the C library.
 */
#include "RtlDateTime.h"

#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <limits>
#include <memory>

TEST(RtlDateTime, EncodeAndDecodeWithTheNegativeDayRule) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(2000, 1, 1), 36526.0);
  EXPECT_EQ(EncodeDate(100, 1, 1), MinDateTime);
  // The 25th is day -5, and 06:00 is a quarter day written behind it, giving -5.25. Read as a
  // plain number it would mean 18:00 on the 24th.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 25, 6, 0, 0, 0), -5.25);
  int y, m, d, h, n, s, ms;
  DecodeDateTime(-5.25, y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{1899, 12, 25, 6, 0, 0, 0}));
  DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999), y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{2024, 2, 29, 23, 59, 59, 999}));
  // Within half a millisecond of midnight the day carries.
  DecodeDateTime(1.0 - 1e-10, y, m, d, h, n, s, ms);
  // 1e-10 of a day is under nine microseconds, so the time rounds to midnight and the date becomes
  // day 1, the 31st.
  EXPECT_EQ((std::vector<int>{d, h, n, s, ms}), (std::vector<int>{31, 0, 0, 0, 0}));
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_EQ(DayOfWeek(EncodeDate(2021, 8, 1)), 1);  // a Sunday
}

TEST(RtlDateTime, TimeStampRecord) {
  TTimeStamp ts = DateTimeToTimeStamp(-5.25);
  // In this record the date is a whole number moved by DateDelta, and the time is milliseconds
  // counted forward from midnight, also before 1899.
  EXPECT_EQ(ts.Date, DateDelta - 5);
  EXPECT_EQ(ts.Time, 6 * 3600 * 1000);
  ts = DateTimeToTimeStamp(EncodeDate(2000, 1, 1));
  EXPECT_EQ(ts.Date, 730120);
  // 06:00 plus twelve hours is 18:00 on the same day, which is -5.75; adding 0.5 to the number
  // would give -4.75. The next two lines cross day 0 in each direction: 0.25 less twelve hours is
  // 18:00 on the 29th, or -1.75.
  EXPECT_DOUBLE_EQ(IncMilliSecond(-5.25, 12LL * 3600 * 1000), -5.75);
  EXPECT_DOUBLE_EQ(IncMilliSecond(0.25, -12LL * 3600 * 1000), -1.75);
  EXPECT_DOUBLE_EQ(IncMilliSecond(-1.25, 24LL * 3600 * 1000), 0.25);
}

TEST(RtlDateTime, SQLTimeStamps) {
  // Clocks in Central Europe skip 02:30 on this day. The record has to keep the fields as they
  // are, with no zone applied.
  TDateTime dt = EncodeDateTime(2021, 3, 28, 2, 30, 15, 250);
  TSQLTimeStamp ts = DateTimeToSQLTimeStamp(dt);
  EXPECT_EQ(ts, (TSQLTimeStamp{2021, 3, 28, 2, 30, 15, 250}));
  EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime(ts), dt);
  EXPECT_EQ(SQLTimeStampToStr(ts), u"2021-03-28 02:30:15.250");
  // A record of zeros stands for day 0, although month 0 and day 0 would otherwise be invalid.
  EXPECT_EQ(SQLTimeStampToDateTime(TSQLTimeStamp{}), 0.0);
  // Each record breaks one field: no 29 February in 2021, hour 24, second 60, millisecond 1000,
  // year 0.
  for (TSQLTimeStamp bad : {TSQLTimeStamp{2021, 2, 29, 0, 0, 0, 0}, TSQLTimeStamp{2021, 1, 1, 24, 0, 0, 0},
                            TSQLTimeStamp{2021, 1, 1, 0, 0, 60, 0}, TSQLTimeStamp{2021, 1, 1, 0, 0, 0, 1000},
                            TSQLTimeStamp{0, 1, 1, 0, 0, 0, 0}}) {
    try {
      SQLTimeStampToDateTime(bad);
      FAIL();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"Invalid SQL date/time values");
    }
  }
  // Hours and minutes of the offset both carry the sign. Converting back returns the local time
  // and does not shift it to UTC.
  TSQLTimeStampOffset off = DateTimeToSQLTimeStampOffset(dt, -3, -30);
  EXPECT_EQ(SQLTimeStampOffsetToStr(off), u"2021-03-28 02:30:15.250-03:30");
  EXPECT_DOUBLE_EQ(SQLTimeStampOffsetToDateTime(off), dt);
}

TEST(RtlDateTime, TextForms) {
  TDateTime dt = EncodeDateTime(2021, 3, 7, 14, 5, 9, 45);
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", dt), u"2021-03-07 14:05:09.045");
  // mm means minutes when it follows the hour and the month elsewhere. With AM/PM the hour runs to
  // 12, so 14 prints as 2.
  EXPECT_EQ(FormatDateTime(u"d mmm yy h:mm AM/PM", dt), u"7 Mar 21 2:05 PM");
  EXPECT_EQ(FormatDateTime(u"dddd \"at\" hh", dt), u"Sunday at 14");
  EXPECT_EQ(DateTimeToStr(dt), u"03/07/2021 14:05:09");
  // At exact midnight the time is left out.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2021, 3, 7)), u"03/07/2021");
  // The form with the year first is read in addition to the one the settings describe.
  EXPECT_DOUBLE_EQ(StrToDateTime(u"2021-03-07 14:05:09.045"), dt);
  EXPECT_DOUBLE_EQ(StrToDateTime(u"03/07/2021 2:05:09.045 PM"), dt);
  EXPECT_DOUBLE_EQ(StrToTime(u"14:05"), EncodeTime(14, 5, 0, 0));
  EXPECT_THROW(StrToDateTime(u"2021-02-30"), EConvertError);
  EXPECT_THROW(StrToDate(u"x"), EConvertError);
  TFormatSettings dmy;
  dmy.ShortDateFormat = u"dd.MM.yyyy";
  dmy.DateSeparator = u'.';
  TFormatSettingsScope scope(dmy);
  // With the day first this is 7 March; the default order would read the same digits as 3 July.
  EXPECT_DOUBLE_EQ(StrToDate(u"07.03.2021"), EncodeDate(2021, 3, 7));
  EXPECT_EQ(DateToStr(dt), u"07.03.2021");
}

TEST(RtlDateTime, UnixSeconds) {
  EXPECT_EQ(UnixToDateTime(0), UnixDateDelta);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1970, 1, 2, 0, 0, 1, 0)), 86401);
  // 1899-12-29 12:00 is stored as -1.5 but lies only half a day before day 0, hence 43200 seconds
  // and not 129600.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1899, 12, 29, 12, 0, 0, 0)), -25569LL * 86400 - 43200);
}

// Replaced provider: the scope puts the previous one back.
TEST(RtlDateTime, ReplaceableTimeZone) {
  {
    TTimeZoneScope scope(std::make_shared<TFixedTimeZone>(5400));
    EXPECT_EQ(UtcOffsetAtUtc(0.5), 5400);
    EXPECT_DOUBLE_EQ(UniversalToLocal(EncodeDateTime(2000, 1, 1, 23, 0, 0, 0)), EncodeDateTime(2000, 1, 2, 0, 30, 0, 0));
    EXPECT_DOUBLE_EQ(LocalToUniversal(EncodeDateTime(2000, 1, 2, 0, 30, 0, 0)), EncodeDateTime(2000, 1, 1, 23, 0, 0, 0));
    double diff = (Now() - NowUTC()) * SecsPerDay;
    // The two clocks are read one after the other, so a small difference is allowed for.
    EXPECT_NEAR(diff, 5400, 2);
  }
  // The block has ended, so the system zone must be the current one again.
  EXPECT_NE(dynamic_cast<const TSystemTimeZone*>(CurrentTimeZone().get()), nullptr);
}

// Sets TZ for the process's zone and puts the old value back.
class TTzEnv {
public:
  explicit TTzEnv(const char* tz) {
    const char* old = std::getenv("TZ");
    // An unset TZ and an empty one mean different zones, so the two cases are remembered and
    // restored differently.
    FHadTZ = old != nullptr;
    // The text is copied before setenv, which may make the pointer from getenv invalid.
    if (old) FOldTZ = old;
    setenv("TZ", tz, 1);
    // Reset follows each change of TZ, so that the next lookup starts from the new value.
    TSystemTimeZone::Reset();
  }
  ~TTzEnv() {
    if (FHadTZ) setenv("TZ", FOldTZ.c_str(), 1);
    else unsetenv("TZ");
    TSystemTimeZone::Reset();
  }

private:
  bool FHadTZ = false;
  std::string FOldTZ;
};

// Europe/Berlin around both changes of 2021 (28 March 02:00 CET -> 03:00 CEST,
// 31 October 03:00 CEST -> 02:00 CET).
class BerlinZone : public ::testing::Test {
protected:
  // Declared before FZone, so TZ is set when the zone is constructed and put back only after it is
  // gone.
  TTzEnv FEnv{"Europe/Berlin"};
  TSystemTimeZone FZone;
};

TEST_F(BerlinZone, OffsetAtUtcAroundBothChanges) {
  EXPECT_EQ(FZone.UtcOffsetAtUtc(EncodeDateTime(2021, 1, 15, 12, 0, 0, 0)), 3600);
  EXPECT_EQ(FZone.UtcOffsetAtUtc(EncodeDateTime(2021, 7, 15, 12, 0, 0, 0)), 7200);
  // Both changes happen at 01:00 UTC. The last second before and the first second after pin down
  // the exact boundary.
  EXPECT_EQ(FZone.UtcOffsetAtUtc(EncodeDateTime(2021, 3, 28, 0, 59, 59, 0)), 3600);
  EXPECT_EQ(FZone.UtcOffsetAtUtc(EncodeDateTime(2021, 3, 28, 1, 0, 0, 0)), 7200);
  EXPECT_EQ(FZone.UtcOffsetAtUtc(EncodeDateTime(2021, 10, 31, 0, 59, 59, 0)), 7200);
  EXPECT_EQ(FZone.UtcOffsetAtUtc(EncodeDateTime(2021, 10, 31, 1, 0, 0, 0)), 3600);
  EXPECT_TRUE(FZone.IsDaylightAtUtc(EncodeDateTime(2021, 7, 15, 12, 0, 0, 0)));
}

TEST_F(BerlinZone, LocalGapIsStandardAndRepeatIsDaylight) {
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 3, 28, 1, 59, 0, 0)), 3600);
  // A time inside the gap is answered with the standard offset, one hour.
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 3, 28, 2, 30, 0, 0)), 3600);  // does not exist
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 3, 28, 3, 0, 0, 0)), 7200);
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 10, 31, 1, 59, 0, 0)), 7200);
  // A time that occurs twice is taken as its first pass, which is still daylight time.
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 10, 31, 2, 30, 0, 0)), 7200);  // exists twice
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 10, 31, 3, 0, 0, 0)), 3600);
  EXPECT_EQ(FZone.UtcOffsetAtLocal(EncodeDateTime(2021, 12, 24, 18, 0, 0, 0)), 3600);
}

// A southern zone: the gap in October, the repeated hour in April.
TEST(RtlDateTime, SydneyGapAndRepeat) {
  TTzEnv env("Australia/Sydney");
  TSystemTimeZone z;
  // The same two rules with Sydney's offsets: 36000 is standard time, ten hours, and 39600 is
  // daylight time.
  EXPECT_EQ(z.UtcOffsetAtLocal(EncodeDateTime(2021, 10, 3, 2, 30, 0, 0)), 36000);
  EXPECT_EQ(z.UtcOffsetAtLocal(EncodeDateTime(2021, 10, 3, 3, 0, 0, 0)), 39600);
  EXPECT_EQ(z.UtcOffsetAtLocal(EncodeDateTime(2021, 4, 4, 2, 30, 0, 0)), 39600);
  EXPECT_EQ(z.UtcOffsetAtLocal(EncodeDateTime(2021, 4, 4, 3, 0, 0, 0)), 36000);
}

// Before 1899-12-30 the time of day counts down from the day: a time that rounds up to
// midnight is the start of the next calendar day, as it is after 1899.
TEST(RtlDateTime, MidnightCarryBefore1899) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(-5.9999999999, y, m, d, h, n, s, ms);
  // The day part is -5, the 25th, and the time is a few microseconds short of 24:00. The carry
  // leads to the 26th, which is day -4, although rounding the number itself would give -6.
  EXPECT_EQ((std::array{y, m, d, h, n, s, ms}), (std::array{1899, 12, 26, 0, 0, 0, 0}));
  EXPECT_EQ(DateTimeToSQLTimeStamp(-5.9999999999), (TSQLTimeStamp{1899, 12, 26, 0, 0, 0, 0}));
  TTimeStamp ts = DateTimeToTimeStamp(-5.9999999999);
  EXPECT_EQ(ts.Date, DateDelta - 4);
  EXPECT_EQ(ts.Time, 0);
  EXPECT_EQ(DateTimeToUnix(-5.9999999999), DateTimeToUnix(-4.0));
  // Adding nothing still normalises the value to the start of the next day.
  EXPECT_EQ(IncMilliSecond(-5.9999999999, 0), -4.0);
  TTimeZoneScope zone(std::make_shared<TFixedTimeZone>(3600));
  // One hour after day -4 begins is written as -(4 + 1/24), since the fraction counts forward in
  // the day. One hour before it is 23:00 on day -5, or -(5 + 23/24).
  EXPECT_EQ(UniversalToLocal(-5.9999999999), -4.0 - 1.0 / 24);  // 1899-12-26 01:00
  EXPECT_EQ(LocalToUniversal(-5.9999999999), -5.0 - 23.0 / 24);  // 1899-12-25 23:00
}

// Values outside the time stamp's range are refused instead of wrapping round.
TEST(RtlDateTime, OutOfRangeDateTimesAreRefused) {
  // 3e9 is the quiet case: it fits 64 bits easily but is more days than a signed 32-bit number can
  // hold.
  const double bad[] = {9223372036854775807.0, -9223372036854775807.0, std::nan(""), HUGE_VAL, -HUGE_VAL,
                        1e300, -1e300, 3e9};
  for (double dt : bad) {
    EXPECT_THROW(DateTimeToSQLTimeStamp(dt), EConvertError) << dt;
    EXPECT_THROW(DateTimeToTimeStamp(dt), EConvertError) << dt;
    int y, m, d;
    EXPECT_THROW(DecodeDate(dt, y, m, d), EConvertError) << dt;
    EXPECT_THROW(DateTimeToUnix(dt), EConvertError) << dt;
  }
  // Days the calendar has but the SQL record's years do not.
  EXPECT_THROW(DateTimeToSQLTimeStamp(EncodeDate(9999, 12, 31) + 1), EConvertError);
  EXPECT_THROW(DateTimeToSQLTimeStamp(EncodeDate(1, 1, 1) - 1), EConvertError);
  // The first and last values the SQL record can express are accepted, so the limits above are
  // exact.
  EXPECT_EQ(DateTimeToSQLTimeStamp(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)),
            (TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999}));
  EXPECT_EQ(DateTimeToSQLTimeStamp(EncodeDate(1, 1, 1)), (TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}));
  try {
    DateTimeToSQLTimeStamp(1e300);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'1E300' is not a valid date and time");
  }
  // The millisecond and Unix routines check their arithmetic.
  EXPECT_THROW(UnixToDateTime(std::numeric_limits<Int64>::max()), EConvertError);
  EXPECT_THROW(UnixToDateTime(std::numeric_limits<Int64>::min()), EConvertError);
  // The base already adds one day of milliseconds to the largest Int64, so the sum overflows.
  // Starting from 0.0 in the next line, the smallest Int64 still fits and gives about -1.07e11
  // days.
  EXPECT_THROW(IncMilliSecond(1.0, std::numeric_limits<Int64>::max()), EConvertError);
  EXPECT_LT(IncMilliSecond(0.0, std::numeric_limits<Int64>::min()), -1e11);
  EXPECT_THROW(MSecsToTimeStamp(1e300), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(std::nan("")), EConvertError);
}

// The system zone answers from the zone file's transitions; the C library's own localtime_r
// is the reference, over 1843-2103 every six hours and at each second where it changes.
class SystemZoneAgainstTheCLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(SystemZoneAgainstTheCLibrary, SameOffsetAndDaylightFlag) {
  const std::string tz = GetParam();
  // Tells names of zone files from the values that need none: a rule string with commas, "UTC0"
  // and the empty string. Only the former can be skipped when tzdata is not installed.
  const bool file = !tz.empty() && tz.find(',') == std::string::npos && tz != "UTC0";
  if (file) {
    // A full path is used as it stands, and a leading colon is cut off before the name is looked
    // up.
    const std::string path = tz[0] == '/' ? tz : "/usr/share/zoneinfo/" + tz.substr(tz[0] == ':' ? 1 : 0);
    if (!std::ifstream(path)) GTEST_SKIP() << "no zone file " << path << " (tzdata)";
  }
  TTzEnv env(tz.c_str());
  TSystemTimeZone zone;
  auto reference = [](Int64 t, bool& dst) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // tm_isdst is negative when the library does not know, and that must not count as daylight
    // time.
    dst = tm.tm_isdst > 0;
    return static_cast<Integer>(tm.tm_gmtoff);
  };
  int checked = 0;
  // ASSERT_EQ leaves only this lambda, so the loop goes on after a mismatch and checked counts
  // just the instants that agreed.
  auto check = [&](Int64 t) {
    bool dst;
    const Integer want = reference(t, dst);
    const TDateTime dt = UnixToDateTime(t);
    ASSERT_EQ(zone.UtcOffsetAtUtc(dt), want) << tz << " at " << t;
    ASSERT_EQ(zone.IsDaylightAtUtc(dt), dst) << tz << " at " << t;
    ++checked;
  };
  // The range goes beyond signed 32-bit seconds at both ends, so it also covers times before the
  // first and after the last of them.
  const Int64 from = -4000000000LL, to = 4200000000LL, step = 6 * 3600;
  bool dst;
  Integer previous = reference(from, dst);
  for (Int64 t = from; t < to; t += step) {
    check(t);
    const Integer now = reference(t + step, dst);
    if (now == previous) continue;
    Int64 lo = t, hi = t + step;  // the change lies in (lo, hi]
    // At lo the old offset still holds and at hi it does not. Halving keeps this true until they
    // are one second apart, so lo is the last second before the change and hi the first one after
    // it.
    while (hi - lo > 1) {
      const Int64 mid = lo + (hi - lo) / 2;
      (reference(mid, dst) == previous ? lo : hi) = mid;
    }
    check(lo);
    check(hi);
    previous = now;
  }
  // The loop makes about 380000 steps; this guards against a run that passes because it compared
  // almost nothing.
  EXPECT_GT(checked, 10000);
}

// Lord Howe moves its clocks by half an hour, and Apia once skipped a whole day. The later values
// cover the other forms TZ can take: a leading colon, a full path, a rule string and an empty
// value. In the rule string the sign is reversed, so CET-1 lies one hour east of UTC.
INSTANTIATE_TEST_SUITE_P(Zones, SystemZoneAgainstTheCLibrary,
                         ::testing::Values("Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                           "Asia/Kolkata", "America/Sao_Paulo", "Europe/Dublin",
                                           "Africa/Casablanca", "Pacific/Apia", "UTC", "Asia/Tokyo",
                                           ":Europe/Paris", "/usr/share/zoneinfo/America/Santiago",
                                           "CET-1CEST,M3.5.0,M10.5.0/3", "UTC0", ""));
