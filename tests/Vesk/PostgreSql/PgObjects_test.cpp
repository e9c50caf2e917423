/*
 * Checks the PostgreSQL date, time, interval and numeric values without a server, against tables
 * of expected fields and texts. Static conversions are called on bare fields: days from
 * 2000-01-01, microsecond ticks within the day, zone offsets in seconds east. Objects are then
 * filled through one setter and read through another getter, so that each conversion is checked
 * against an independent form. The process's time zone and format settings are shared state; a
 * test that depends on them installs its own through a scope object, which has to live until the
 * last check. Failures are compared by message or by exception type.
 */
#include "PgObjects.h"

#include "RtlTzData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using TS = TCustomPgTimeStamp;

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

// Returns the message of the Exception that f throws, or a marker when it throws none, so a
// missing error shows up as a readable mismatch. An exception of another type passes through and
// fails the test.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return Utf8(e.Message());
  }
  return "<no error>";
}

// The process's zone for the scope: a fixed offset or a region of the database.
std::shared_ptr<const ITimeZoneProvider> Region(const char* name) {
  // The shared pointer has an empty owner and so never deletes the zone, which must outlive the
  // scope that uses it.
  return std::shared_ptr<const ITimeZoneProvider>(std::shared_ptr<void>(), TzDataZoneByName(name));
}

// Microseconds after midnight: Ticks(1, 0, 0) is 3600000000. The encoder checks its ranges, so
// 24:00 can't be built this way and the tests write PgTicksPerDay for it.
Int64 Ticks(Integer h, Integer m, Integer s, Integer us = 0) { return TS::InternalEncodeTime(h, m, s, us); }

}  // namespace

// ---- Calendar ------------------------------------------------------------------------------

TEST(PgObjectsCalendar, DayNumbers) {
  // Years BC are negative and there is no year 0: -1-12-31 is day -730120, directly before
  // 0001-01-01 at -730119. Each case runs both ways, so encoding and decoding can't drift apart.
  struct {
    Integer Y, M, D, Days;
  } cases[] = {{2000, 1, 1, 0},       {1999, 12, 31, -1},   {1899, 12, 30, -36526}, {1, 1, 1, -730119},
               {-1, 12, 31, -730120}, {-1, 1, 1, -730485}, {-4714, 11, 24, -2451545}, {5874897, 12, 31, 2145031948}};
  for (const auto& c : cases) {
    EXPECT_EQ(TS::InternalEncodeDate(c.Y, c.M, c.D), c.Days) << c.Y;
    Integer y, m, d;
    TS::InternalDecodeDate(c.Days, y, m, d);
    EXPECT_EQ((std::vector<Integer>{y, m, d}), (std::vector<Integer>{c.Y, c.M, c.D}));
  }
  // The framework's calendar agrees over its whole range, day by day.
  for (TDateTime dt = MinDateTime; dt <= 2958465; dt += 1) {
    int y, m, d;
    ::DecodeDate(dt, y, m, d);
    ASSERT_EQ(TS::InternalEncodeDate(y, m, d), static_cast<Integer>(dt) - PgDateDelta) << y << "-" << m << "-" << d;
  }
  // One day before the first valid date, and below it one day after the last.
  EXPECT_EQ(ErrorOf([] { TS::InternalEncodeDate(-4714, 11, 23); }),
            "Value is either too large or too small for PgTimeStamp");
  EXPECT_EQ(ErrorOf([] { TS::InternalEncodeDate(5874898, 1, 1); }),
            "Value is either too large or too small for PgTimeStamp");
  EXPECT_EQ(ErrorOf([] { TS::InternalEncodeDate(2023, 13, 1); }), "Month is out of range");
  EXPECT_EQ(ErrorOf([] { TS::InternalEncodeDate(2023, 2, 29); }), "Day is out of range");
  // With 1 BC as year 0, 5 BC is year -4 and divisible by four; taking the leap rule from -5
  // itself would refuse this date.
  EXPECT_EQ(TS::InternalEncodeDate(-5, 2, 29), TS::InternalEncodeDate(-5, 3, 1) - 1);  // 5 BC was a leap year
}

TEST(PgObjectsCalendar, TimesKeepMicroseconds) {
  EXPECT_EQ(Ticks(23, 59, 59, 999999), PgTicksPerDay - 1);
  Integer h, m, s, us;
  TS::InternalDecodeTime(Ticks(12, 34, 56, 789123), h, m, s, us);
  EXPECT_EQ((std::vector<Integer>{h, m, s, us}), (std::vector<Integer>{12, 34, 56, 789123}));
  // Each field is tried one above its largest value. The encoder refuses hour 24, although the
  // parser accepts the text 24:00:00.
  EXPECT_EQ(ErrorOf([] { Ticks(24, 0, 0); }), "Hour is out of range");
  EXPECT_EQ(ErrorOf([] { Ticks(0, 60, 0); }), "Minute is out of range");
  EXPECT_EQ(ErrorOf([] { Ticks(0, 0, 60); }), "Second is out of range");
  EXPECT_EQ(ErrorOf([] { Ticks(0, 0, 0, 1000000); }), "Microsecond is out of range");
}

// ---- Text out ---------------------------------------------------------------------------------

TEST(PgObjectsFormat, FormatLanguage) {
  const Integer day = TS::InternalEncodeDate(2024, 3, 5);  // a Tuesday
  const Int64 t = Ticks(14, 7, 9, 789123);
  // The same letter can mean different things: mm is the month, but the minutes after an hour. An
  // am/pm mark anywhere in the format, even after the hour, switches the hour to twelve, so 14
  // prints as 2. ZZZ cuts 789123 microseconds to 789, quoted text is copied, and an empty format
  // gives date and time.
  struct {
    const char16_t* Format;
    const char* Text;
  } cases[] = {
      {u"YYYY-MM-DD HH:NN:SS.ZZZZZZ", "2024-03-05 14:07:09.789123"},
      {u"HH:NN:SS.ZZZ", "14:07:09.789"},
      {u"yy/m/d h:n:s.z", "24/3/5 14:7:9.789"},
      {u"dddd d mmmm, ddd mmm", "Tuesday 5 March, Tue Mar"},
      {u"aaaa aaa", "Tuesday Tue"},
      {u"hh:mm", "14:07"},  // minutes after an hour
      {u"h:nn am/pm", "2:07 pm"},
      {u"h:nn A/P", "2:07 P"},
      {u"hh ampm", "02 PM"},
      {u"hh \"o'clock\" 'h'", "14 o'clock h"},
      {u"ddddd", "03/05/2024"},
      {u"t", "14:07"},
      {u"tt", "14:07:09"},
      {u"", "03/05/2024 14:07:09"},
      {u"x-q", "x-q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8(TS::ConvertToString(day, t, false, 0, c.Format)), c.Text) << Utf8(c.Format);
  // Infinity replaces the whole text, whatever the format, and takes no zone suffix even when one
  // is asked for.
  EXPECT_EQ(Utf8(TS::ConvertToString(0, PgPlusInfinity, true, 0, u"YYYY")), "infinity");
  EXPECT_EQ(Utf8(TS::ConvertToString(0, PgMinusInfinity, false, 0, u"YYYY")), "-infinity");
  // The zone suffix, then BC for a date before year 1.
  EXPECT_EQ(Utf8(TS::ConvertToString(day, t, true, -19800, u"HH")), "14-05:30");
  // The suffix is as short as the offset allows: 3600 gives +01, while 561 is 9 minutes 21 seconds
  // and needs +00:09:21.
  EXPECT_EQ(Utf8(TS::ConvertToString(day, t, true, 3600, u"HH")), "14+01");
  EXPECT_EQ(Utf8(TS::ConvertToString(day, t, true, 0, u"HH")), "14+00");
  EXPECT_EQ(Utf8(TS::ConvertToString(day, t, true, 561, u"HH")), "14+00:09:21");
  const Integer bc = TS::InternalEncodeDate(-44, 3, 15);
  EXPECT_EQ(Utf8(TS::ConvertToString(bc, 0, true, 0, u"YYYY-MM-DD")), "0044-03-15+00 BC");
  // A format with only the hour gets no BC, although the date is the same as above.
  EXPECT_EQ(Utf8(TS::ConvertToString(bc, 0, false, 0, u"HH")), "00");
}

// ConvertToString replaces the separators with the locale's, even inside the zone suffix, which
// becomes +05.30. FormatIso must ignore them, because its text has to stay the server's form.
TEST(PgObjectsFormat, LocaleSettingsReachOnlyTheApplicationForms) {
  TFormatSettings german = TFormatSettings::Invariant();
  german.DateSeparator = u'.';
  german.TimeSeparator = u'.';
  german.ShortDateFormat = u"dd/mm/yyyy";
  TFormatSettingsScope scope(german);
  const Integer day = TS::InternalEncodeDate(2024, 3, 5);
  EXPECT_EQ(Utf8(TS::ConvertToString(day, Ticks(1, 2, 3), true, 19800, u"dd/mm HH:NN")), "05.03 01.02+05.30");
  char buf[TS::IsoMaxChars];
  EXPECT_EQ(std::string(buf, TS::FormatIso(buf, day, Ticks(1, 2, 3), true, 19800, TS::ikTimeStamp)),
            "2024-03-05 01:02:03+05:30");
}

// The fraction is written without trailing zeros, so 500000 microseconds are .5 and 123 are
// .000123. The kind picks the parts to print and also where infinity is looked for: in Ticks for a
// timestamp, in Days for a date. A time of PgTicksPerDay prints as 24:00:00.
TEST(PgObjectsFormat, IsoTextIsTheServers) {
  struct {
    Integer Days;
    Int64 Ticks;
    bool Zone;
    Integer Offset;
    TS::TIsoKind Kind;
    const char* Text;
  } cases[] = {
      {0, 0, false, 0, TS::ikTimeStamp, "2000-01-01 00:00:00"},
      {0, Ticks(10, 0, 0, 500000), true, 3600, TS::ikTimeStamp, "2000-01-01 10:00:00.5+01"},
      {0, Ticks(10, 0, 0, 123), false, 0, TS::ikTimeStamp, "2000-01-01 10:00:00.000123"},
      {TS::InternalEncodeDate(-44, 3, 15), Ticks(12, 0, 0), true, 0, TS::ikTimeStamp, "0044-03-15 12:00:00+00 BC"},
      {TS::InternalEncodeDate(-44, 3, 15), 0, false, 0, TS::ikDate, "0044-03-15 BC"},
      {TS::InternalEncodeDate(294276, 12, 31), 0, false, 0, TS::ikDate, "294276-12-31"},
      {0, PgTicksPerDay, false, 0, TS::ikTime, "24:00:00"},
      {0, Ticks(1, 2, 3), true, -34200, TS::ikTime, "01:02:03-09:30"},
      {0, PgPlusInfinity, false, 0, TS::ikTimeStamp, "infinity"},
      {PgDateMinusInfinity, 0, false, 0, TS::ikDate, "-infinity"},
  };
  for (const auto& c : cases) {
    char buf[TS::IsoMaxChars];
    // FormatIso returns the length it wrote, and the string is built from that count rather than
    // up to a terminator.
    EXPECT_EQ(std::string(buf, TS::FormatIso(buf, c.Days, c.Ticks, c.Zone, c.Offset, c.Kind)), c.Text);
  }
}

// ---- Text in ----------------------------------------------------------------------------------

TEST(PgObjectsParse, ServerTextUnderADateStyle) {
  // Local time is one hour east. 10:00+02 is 08:00 UTC and so 09:00 local, while the offset stays
  // the text's own 7200. 00:30+05:30 is 19:00 UTC the day before, so the local date falls back to
  // 29 February. Text without a zone gets the local offset, 3600. Hour 24 and second 60 carry into
  // the next day with ticks 0.
  TTimeZoneScope zone(std::make_shared<TFixedTimeZone>(3600));
  struct {
    const char* Text;
    Integer Year, Month, Day;
    Int64 Ticks;
    Integer Offset;
  } cases[] = {
      // A named offset is moved into local time and kept.
      {"2024-03-01 10:00:00+02", 2024, 3, 1, Ticks(9, 0, 0), 7200},
      {"2024-03-01 00:30:00+05:30", 2024, 2, 29, Ticks(20, 0, 0), 19800},
      {"2024-03-01 10:00:00.123456", 2024, 3, 1, Ticks(10, 0, 0, 123456), 3600},
      // A date alone is local midnight.
      {"2024-03-01", 2024, 3, 1, 0, 3600},
      {"2024-03-01 24:00:00", 2024, 3, 2, 0, 3600},
      {"2024-03-01 23:59:60", 2024, 3, 2, 0, 3600},
      {"0044-03-15 12:00:00 BC", -44, 3, 15, Ticks(12, 0, 0), 3600},
      {"0044-03-15 11:00:00+00 BC", -44, 3, 15, Ticks(12, 0, 0), 0},
      {"294276-12-31 23:59:59.999999", 294276, 12, 31, PgTicksPerDay - 1, 3600},
  };
  for (const auto& c : cases) {
    Integer days, offset;
    Int64 ticks;
    TPgTimeStamp::FromString(std::string_view(c.Text), days, ticks, offset, dsISO, doYMD);
    EXPECT_EQ(days, TS::InternalEncodeDate(c.Year, c.Month, c.Day)) << c.Text;
    EXPECT_EQ(ticks, c.Ticks) << c.Text;
    EXPECT_EQ(offset, c.Offset) << c.Text;
    // The UTF-16 overload must read the same text to the same three fields.
    Integer wdays, woffset;
    Int64 wticks;
    TPgTimeStamp::FromString(FromLatin1(c.Text), wdays, wticks, woffset, dsISO, doYMD);
    EXPECT_EQ((std::vector<Int64>{wdays, wticks, woffset}), (std::vector<Int64>{days, ticks, offset}));
  }
}

// With local time at UTC the ticks show the instant directly. Paris is one hour ahead in January
// and two in July, so 10:00 there gives 09:00 and 08:00. PST is a fixed offset of -8 hours even in
// July, hence 18:00.
TEST(PgObjectsParse, RegionNamesTakeTheOffsetOfTheirInstant) {
  TTimeZoneScope zone(std::make_shared<TFixedTimeZone>(0));
  Integer days, offset;
  Int64 ticks;
  TPgTimeStamp::FromString(std::string_view("2024-01-15 10:00:00 Europe/Paris"), days, ticks, offset, dsISO, doYMD);
  EXPECT_EQ(offset, 3600);
  EXPECT_EQ(ticks, Ticks(9, 0, 0));
  TPgTimeStamp::FromString(std::string_view("2024-07-15 10:00:00 Europe/Paris"), days, ticks, offset, dsISO, doYMD);
  EXPECT_EQ(offset, 7200);
  EXPECT_EQ(ticks, Ticks(8, 0, 0));
  TPgTimeStamp::FromString(std::string_view("2024-07-15 10:00:00 PST"), days, ticks, offset, dsISO, doYMD);
  EXPECT_EQ(offset, -28800);
  EXPECT_EQ(ticks, Ticks(18, 0, 0));
}

// Letter case, a plus sign and surrounding blanks don't matter. A timestamp carries infinity in
// its ticks, a date in its day number, and a date reads it with or without a known date style.
TEST(PgObjectsParse, InfinityWheneverADateIsRead) {
  struct {
    const char* Text;
    Int64 Ticks;
  } cases[] = {{"infinity", PgPlusInfinity}, {" +Infinity ", PgPlusInfinity}, {"-infinity", PgMinusInfinity}};
  for (const auto& c : cases) {
    // Days starts at 5 to show that the parser sets it to 0, so equal infinities also have equal
    // days.
    Integer days = 5, offset = 0;
    Int64 ticks = 0;
    TPgTimeStamp::FromString(std::string_view(c.Text), days, ticks, offset, dsISO, doYMD);
    EXPECT_EQ(ticks, c.Ticks);
    EXPECT_EQ(days, 0);
    Integer dateDays = 0;
    TPgDate::FromString(std::string_view(c.Text), dateDays, dsISO, doYMD);
    EXPECT_EQ(dateDays, c.Ticks == PgPlusInfinity ? PgDatePlusInfinity : PgDateMinusInfinity);
    TPgDate::FromString(std::string_view(c.Text), dateDays, dsUnknown, doYMD);
    EXPECT_EQ(dateDays, c.Ticks == PgPlusInfinity ? PgDatePlusInfinity : PgDateMinusInfinity);
  }
  auto date = NewShared<TPgDate>();
  date->SetAsString(u"infinity");
  EXPECT_EQ(Utf8(date->GetAsString()), "infinity");
  // The framework types have no infinity, so it becomes their largest value. A date ends at
  // midnight of 9999-12-31, whereas a timestamp ends at the last millisecond of that day.
  EXPECT_EQ(date->GetAsDateTime(), MaxDateTime);
  EXPECT_EQ(date->GetAsSQLTimeStamp(), (TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0}));
}

TEST(PgObjectsParse, Errors) {
  // Text that can't be split into fields gives the general message, while a well-formed text with
  // a bad value names the field. Hour 24 is accepted only as exactly 24:00:00, so 24:00:01 fails
  // on its hour.
  auto ts = [](const char* text, TDateStyle style) {
    return ErrorOf([&] {
      Integer d, o;
      Int64 t;
      TPgTimeStamp::FromString(std::string_view(text), d, t, o, style, doYMD);
    });
  };
  EXPECT_EQ(ts("infinity x", dsISO), "Invalid TIMESTAMP string");
  EXPECT_EQ(ts("2024-03-01 10:00:00 junk", dsISO), "Invalid TIMESTAMP string");
  EXPECT_EQ(ts("", dsUnknown), "Invalid TIMESTAMP string");
  EXPECT_EQ(ts("2024-13-01", dsISO), "Month is out of range");
  EXPECT_EQ(ts("2024-02-30", dsISO), "Day is out of range");
  EXPECT_EQ(ts("2024-02-01 25:00:00", dsISO), "Hour is out of range");
  EXPECT_EQ(ts("2024-02-01 24:00:01", dsISO), "Hour is out of range");
  EXPECT_EQ(ts("2024-02-01 10:61:00", dsISO), "Minute is out of range");
  EXPECT_EQ(ErrorOf([] {
              Int64 t;
              Integer o;
              TPgTime::FromString(UnicodeStringView(u"10:00 x"), t, o, dsUnknown, doYMD);
            }),
            "Invalid TIME string");
  // Through SetAsString (no date style) a date with a time is no date.
  auto date = NewShared<TPgDate>();
  EXPECT_EQ(ErrorOf([&] { date->SetAsString(u"2024-03-01 10:00"); }), "Invalid DATE string");
  Integer days;
  // With a date style the text counts as the server's, and the time after the date is dropped
  // rather than refused.
  TPgDate::FromString(std::string_view("2024-03-01 10:00"), days, dsISO, doYMD);
  EXPECT_EQ(days, TS::InternalEncodeDate(2024, 3, 1));
}

TEST(PgObjectsParse, ApplicationTextUnderTheLocale) {
  TTimeZoneScope zone(std::make_shared<TFixedTimeZone>(-18000));
  TFormatSettings fs = TFormatSettings::Invariant();
  // The short date format decides the field order: 05.03 is the fifth of March here, not the third
  // of May.
  fs.ShortDateFormat = u"dd.mm.yyyy";
  fs.DateSeparator = u'.';
  TFormatSettingsScope scope(fs);
  auto ts = NewShared<TPgTimeStamp>();
  ts->SetAsString(u"05.03.2024 10:15 PM");
  Integer y, m, d, h, n, s, us;
  ts->DecodeDateTime(y, m, d, h, n, s, us);
  EXPECT_EQ((std::vector<Integer>{y, m, d, h, n, s, us}), (std::vector<Integer>{2024, 3, 5, 22, 15, 0, 0}));
  // The text names no zone, so the process's offset is stored.
  EXPECT_EQ(ts->TimeZoneOffset(), -18000);
  ts->SetAsString(u"2024-03-05");  // ISO is read whatever the locale's order
  EXPECT_EQ(ts->Days(), TS::InternalEncodeDate(2024, 3, 5));
  EXPECT_EQ(ts->Ticks(), 0);
  auto time = NewShared<TPgTime>();
  // Twelve AM is hour 0, not 12. A time without a zone takes the process's offset too.
  time->SetAsString(u"12:00 AM");
  EXPECT_EQ(time->Ticks(), 0);
  EXPECT_EQ(time->TimeZoneOffset(), -18000);
}

// ---- Framework values ----------------------------------------------------------------------------

TEST(PgObjectsFramework, DateTimes) {
  EXPECT_EQ(TPgTimeStamp::ToDateTime(0, 0), 36526.0);
  // Before 1899-12-30 the whole part is negative but the fraction still counts forward from
  // midnight. Day -36531 is -5, and 06:00 is a quarter, so the value is -5.25 and not -4.75.
  EXPECT_DOUBLE_EQ(TPgTimeStamp::ToDateTime(-36531, Ticks(6, 0, 0)), -5.25);  // 1899-12-25 06:00
  EXPECT_EQ(TPgTimeStamp::ToDateTime(0, PgPlusInfinity), MaxDateTime);
  EXPECT_EQ(TPgTimeStamp::ToDateTime(0, PgMinusInfinity), MinDateTime);
  // A date past the framework's range is clamped to its end, just like infinity.
  EXPECT_EQ(TPgTimeStamp::ToDateTime(TS::InternalEncodeDate(20000, 1, 1), 0), MaxDateTime);
  Integer days;
  Int64 ticks;
  TPgTimeStamp::FromDateTime(-5.25, days, ticks);
  EXPECT_EQ(days, -36531);
  EXPECT_EQ(ticks, Ticks(6, 0, 0));
  // A time that rounds up to midnight counts into the next day.
  TPgTimeStamp::FromDateTime(-5.9999999999, days, ticks);
  // The fraction .9999999999 is 8.64 microseconds short of midnight, so the time is rounded more
  // coarsely than to a microsecond. The carry goes forward from -5 to -4, which is day -36530.
  EXPECT_EQ(days, -36530);
  EXPECT_EQ(ticks, 0);
  // Neither NaN nor 1e300 can be cast to an integer without undefined behaviour, so both have to
  // be refused first.
  EXPECT_THROW(TPgTimeStamp::FromDateTime(std::nan(""), days, ticks), EConvertError);
  EXPECT_THROW(TPgTimeStamp::FromDateTime(1e300, days, ticks), EConvertError);
  Int64 t;
  TPgTime::FromDateTime(0.5, t);
  EXPECT_EQ(t, Ticks(12, 0, 0));
  EXPECT_DOUBLE_EQ(TPgDate::ToDateTime(1), 36527.0);
}

TEST(PgObjectsFramework, SQLTimeStamps) {
  Integer days;
  Int64 ticks;
  // The last field is in milliseconds, so 456 becomes 456000 ticks.
  TPgTimeStamp::FromSQLTimeStamp(TSQLTimeStamp{2024, 3, 5, 1, 2, 3, 456}, days, ticks);
  EXPECT_EQ(days, TS::InternalEncodeDate(2024, 3, 5));
  EXPECT_EQ(ticks, Ticks(1, 2, 3, 456000));
  EXPECT_THROW(TPgTimeStamp::FromSQLTimeStamp(TSQLTimeStamp{2024, 2, 30, 0, 0, 0, 0}, days, ticks), EConvertError);
  TSQLTimeStamp v;
  // The static conversion keeps year 10000, whereas GetAsSQLTimeStamp on an object clamps it to
  // the end of 9999. Year 40000 is refused here instead of being clamped.
  TPgTimeStamp::ToSQLTimeStamp(TS::InternalEncodeDate(10000, 1, 1), 0, v);
  EXPECT_EQ(v.Year, 10000);
  TPgTimeStamp::ToSQLTimeStamp(0, PgPlusInfinity, v);
  EXPECT_EQ(v, (TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999}));
  EXPECT_THROW(TPgTimeStamp::ToSQLTimeStamp(TS::InternalEncodeDate(40000, 1, 1), 0, v), EConvertError);
  auto ts = NewShared<TPgTimeStamp>();
  // A new object is null, and storing a day makes it a value although no time has been set.
  EXPECT_TRUE(ts->GetIsNull());
  ts->SetDays(TS::InternalEncodeDate(10000, 1, 1));
  EXPECT_FALSE(ts->GetIsNull());
  EXPECT_EQ(ts->GetAsSQLTimeStamp(), (TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999}));
  ts->SetDays(TS::InternalEncodeDate(-5, 1, 1));
  // Dates BC clamp to the first day of year 1, the same result as minus infinity below.
  EXPECT_EQ(ts->GetAsSQLTimeStamp(), (TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}));
  ts->SetTicks(PgMinusInfinity);
  EXPECT_EQ(ts->GetAsSQLTimeStamp(), (TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}));
  auto copy = NewShared<TPgTimeStamp>();
  copy->Assign(ts.Get());
  EXPECT_EQ(copy->Compare(ts.Get()), 0);
  // The copy is independent of its source. An ordinary time on the same day sorts after minus
  // infinity, so Compare gives 1.
  copy->SetTicks(0);
  EXPECT_EQ(copy->Compare(ts.Get()), 1);
}

TEST(PgObjectsFramework, ZoneShifts) {
  // Paris is two hours ahead in July, so 23:00 UTC is 01:00 on the next day, and the way back has
  // to undo the day carry as well.
  TTimeZoneScope zone(Region("Europe/Paris"));
  Integer days = TS::InternalEncodeDate(2024, 7, 1);
  Int64 ticks = Ticks(23, 0, 0);
  UTCTimeToLocalTime(days, ticks);
  EXPECT_EQ(days, TS::InternalEncodeDate(2024, 7, 2));
  EXPECT_EQ(ticks, Ticks(1, 0, 0));
  LocalTimeToUTCTime(days, ticks);
  EXPECT_EQ(days, TS::InternalEncodeDate(2024, 7, 1));
  EXPECT_EQ(ticks, Ticks(23, 0, 0));
  days = 0;
  ticks = PgPlusInfinity;
  // Infinity must pass through unchanged; adding an offset to its marker would turn it into an
  // ordinary number.
  UTCTimeToLocalTime(days, ticks);
  EXPECT_EQ(ticks, PgPlusInfinity);
  days = 0;
  ticks = Ticks(1, 0, 0);
  // Whole days in a negative span go into the day number, so the ticks stay within one day.
  AddTimeSpan(days, ticks, -3 * PgTicksPerDay);
  EXPECT_EQ(days, -3);
  EXPECT_EQ(ticks, Ticks(1, 0, 0));
}

// ---- Intervals -------------------------------------------------------------------------------------

TEST(PgObjectsInterval, TextOut) {
  // A positive part after a negative one gets an explicit plus, as in -2 days +00:00:30, since the
  // sign would otherwise be unclear. Only exactly 1 takes the singular, so -1 gives "-1 years". 14
  // months split into a year and 2 months, but 360000 seconds stay 100:00:00 and never become
  // days. A zero time is left out unless the whole interval is zero.
  struct {
    Integer Months, Days;
    double Seconds;
    const char* Text;
  } cases[] = {
      {14, 3, 3723.5, "1 year 2 mons 3 days 01:02:03.5"},
      {0, 0, 0, "00:00:00"},
      {-1, 0, -60, "-1 mons -00:01:00"},
      {0, -2, 30, "-2 days +00:00:30"},
      {-13, 2, 0, "-1 years -1 mons +2 days"},
      {0, 1, 0.000001, "1 day 00:00:00.000001"},
      {0, 0, 360000, "100:00:00"},
      {24, 0, 0, "2 years"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8(TPgInterval::ConvertToString(c.Months, c.Days, c.Seconds)), c.Text);
}

TEST(PgObjectsInterval, TextIn) {
  // Units are added into three fields: 2 weeks are 14 days, and 1 day 2 hours is 1 day and 7200
  // seconds. A leading minus covers the whole clock part, so -04:05:06 is -14706 seconds. Two
  // clock numbers are hours and minutes: 04:05 is 14700.
  struct {
    const char* Text;
    Integer Months, Days;
    double Seconds;
  } cases[] = {
      {"1 year 2 mons 3 days 04:05:06.5", 14, 3, 14706.5},
      {"-04:05:06", 0, 0, -14706},
      {"2 weeks", 0, 14, 0},
      {"3 minutes", 0, 0, 180},
      {"500 millisecond", 0, 0, 0.5},
      {"7 microseconds", 0, 0, 0.000007},
      {"-1 mons -00:01:00", -1, 0, -60},
      {"-2 days +00:00:30", 0, -2, 30},
      {"00:00:00.000001", 0, 0, 0.000001},
      {"1 day 2 hours", 0, 1, 7200},
      {"04:05", 0, 0, 14700},
      {"0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting from -7 shows that each field is written, even when the text does not mention it.
    Integer m = -7, d = -7;
    double s = -7;
    TPgInterval::FromString(std::string_view(c.Text), m, d, s);
    EXPECT_EQ(m, c.Months) << c.Text;
    EXPECT_EQ(d, c.Days) << c.Text;
    EXPECT_DOUBLE_EQ(s, c.Seconds) << c.Text;
  }
  // Besides bad syntax, these include counts that don't fit: 3000000000 exceeds a 32-bit day
  // count, and the twenty nines exceed 64 bits. Both must be errors and not wrap around.
  for (const char* bad : {"1:2:3:4", "1-2", "- days", "99999999999999999999 days", "3000000000 days", "1:-2"})
    EXPECT_EQ(ErrorOf([&] {
                Integer m, d;
                double s;
                TPgInterval::FromString(std::string_view(bad), m, d, s);
              }),
              "Invalid interval string")
        << bad;
  // Texts out read back to the same fields.
  std::mt19937 rng(7);
  std::uniform_int_distribution<Integer> small(-1000, 1000);
  // A million seconds either way is about 277 hours, so the clock part often has three-digit
  // hours, and the three fields mix their signs freely.
  std::uniform_int_distribution<Int64> micros(-1000000000000LL, 1000000000000LL);
  for (int i = 0; i < 2000; ++i) {
    const Integer m = small(rng), d = small(rng);
    const double s = static_cast<double>(micros(rng)) / 1e6;
    Integer m2, d2;
    double s2;
    TPgInterval::FromString(TPgInterval::ConvertToString(m, d, s), m2, d2, s2);
    // Seconds are compared as whole microseconds, since the double read back may differ in its
    // last bits.
    ASSERT_EQ((std::vector<Int64>{m2, d2, std::llround(s2 * 1e6)}), (std::vector<Int64>{m, d, std::llround(s * 1e6)}))
        << Utf8(TPgInterval::ConvertToString(m, d, s));
  }
}

// Setting the fields of a new interval to zero leaves it null, while the text "0" makes it a real
// zero. Code that needs a zero interval can't rely on these setters alone.
TEST(PgObjectsInterval, NullFlag) {
  auto iv = NewShared<TPgInterval>();
  iv->SetMonths(0);
  iv->SetDays(0);
  iv->SetSeconds(0);
  EXPECT_TRUE(iv->GetIsNull());
  iv->SetAsString(u"0");
  EXPECT_FALSE(iv->GetIsNull());
}

// ---- Numerics -------------------------------------------------------------------------------------

namespace {

// The number in the server's own layout, so that one comparison covers it all. Digits are
// base-10000 groups, Weight is the power of 10000 of the first one, Sign is 0, 0x4000 for negative
// or a code for NaN and the infinities, and Scale is the number of decimals to show.
struct TNumericFields {
  std::vector<Word> Digits;
  Integer Weight, Sign, Scale;
  bool operator==(const TNumericFields&) const = default;
};

TNumericFields Fields(const TPgNumeric& n) { return {n.Digits(), n.Weight(), n.Sign(), n.Scale()}; }

// Lets a failed check print the fields, for example "[123 4500 ] w0 s0 d4" for 123.4500. It stays
// in the namespace of the type so that the test library finds it.
std::ostream& operator<<(std::ostream& os, const TNumericFields& f) {
  os << "[";
  for (Word d : f.Digits) os << d << " ";
  return os << "] w" << f.Weight << " s" << f.Sign << " d" << f.Scale;
}

}  // namespace

// Groups are aligned to the decimal point and zero groups at either end are dropped. 0.001 is
// .0010, so the group is 10 with weight -1; 1e-10 is 100 times 10^-12, hence weight -3; 10000 is a
// single 1 with weight 1. The server text keeps the scale, as in 123.4500, and the application
// text drops trailing zeros. Minus zero loses its sign.
TEST(PgObjectsNumeric, TextInAndOut) {
  struct {
    const char* Text;
    TNumericFields Fields;
    const char* Server;
    const char* App;
  } cases[] = {
      {"123.4500", {{123, 4500}, 0, 0, 4}, "123.4500", "123.45"},
      {"100", {{100}, 0, 0, 0}, "100", "100"},
      {"10000", {{1}, 1, 0, 0}, "10000", "10000"},
      {"0.001", {{10}, -1, 0, 3}, "0.001", "0.001"},
      {"1e-10", {{100}, -3, 0, 10}, "0.0000000001", "0.0000000001"},
      {"-0", {{}, 0, 0, 0}, "0", "0"},
      {"-0.5", {{5000}, -1, 0x4000, 1}, "-0.5", "-0.5"},
      {"0.00", {{}, 0, 0, 2}, "0.00", "0"},
      {"  42  ", {{42}, 0, 0, 0}, "42", "42"},
      {"1.5e3", {{1500}, 0, 0, 0}, "1500", "1500"},
      {".5", {{5000}, -1, 0, 1}, "0.5", "0.5"},
      {"NaN", {{}, 0, 0xC000, 0}, "NaN", "NaN"},
      {"Infinity", {{}, 0, 0xD000, 0}, "Infinity", "Infinity"},
      {"-Infinity", {{}, 0, 0xF000, 0}, "-Infinity", "-Infinity"},
      {"12345678901234567890123456789012345678", {{12, 3456, 7890, 1234, 5678, 9012, 3456, 7890, 1234, 5678}, 9, 0, 0},
       "12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
  };
  for (const auto& c : cases) {
    auto n = NewShared<TPgNumeric>();
    n->SetAsString(std::string_view(c.Text));
    EXPECT_EQ(Fields(*n), c.Fields) << c.Text;
    EXPECT_EQ(n->ToServerText(), c.Server) << c.Text;
    EXPECT_EQ(Utf8(n->GetAsString()), c.App) << c.Text;
    auto w = NewShared<TPgNumeric>();
    w->SetAsString(FromLatin1(c.Text));
    EXPECT_EQ(Fields(*w), c.Fields) << c.Text;
  }
  // The special names depend on case, so "nan" is refused. The message quotes the text as given,
  // blanks included.
  for (const char* bad : {"nan", "1.2.3", "1e", "+", "12a", "", " ", "-", "."}) {
    auto n = NewShared<TPgNumeric>();
    EXPECT_EQ(ErrorOf([&] { n->SetAsString(std::string_view(bad)); }),
              std::string("Invalid NUMERIC string: '") + bad + "'");
  }
  auto big = NewShared<TPgNumeric>();
  // These are all digits, so the syntax is right; 1001 of them are too many, and the message is a
  // different one.
  EXPECT_EQ(ErrorOf([&] { big->SetAsString(std::string(1001, '7')); }), "Invalid numeric value");
  auto null = NewShared<TPgNumeric>();
  // A null value reads as empty text, though empty text is not accepted as input.
  EXPECT_EQ(Utf8(null->GetAsString()), "");
}

TEST(PgObjectsNumeric, LocaleSeparatorOnlyInTheApplicationText) {
  TFormatSettings fs = TFormatSettings::Invariant();
  fs.DecimalSeparator = u',';
  TFormatSettingsScope scope(fs);
  auto n = NewShared<TPgNumeric>();
  // The application's text may use the locale's comma or a period. The server's text keeps the
  // period in both cases, as a comma would not be read as a number there.
  n->SetAsString(u"1,25");
  EXPECT_EQ(n->ToServerText(), "1.25");
  EXPECT_EQ(Utf8(n->GetAsString()), "1,25");
  n->SetAsString(u"1.5");
  EXPECT_EQ(n->ToServerText(), "1.5");
}

TEST(PgObjectsNumeric, Integers) {
  auto n = NewShared<TPgNumeric>();
  // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so neither direction
  // may simply negate. In groups it is 922 3372 0368 5477 5808, the first one with weight 4.
  n->SetAsLargeint(std::numeric_limits<Int64>::min());
  EXPECT_EQ(Fields(*n), (TNumericFields{{922, 3372, 368, 5477, 5808}, 4, 0x4000, 0}));
  EXPECT_EQ(n->GetAsLargeint(), std::numeric_limits<Int64>::min());
  n->SetAsLargeint(std::numeric_limits<Int64>::max());
  EXPECT_EQ(n->GetAsLargeint(), std::numeric_limits<Int64>::max());
  n->SetAsLargeint(0);
  EXPECT_EQ(Fields(*n), (TNumericFields{{}, 0, 0, 0}));
  EXPECT_EQ(n->GetAsLargeint(), 0);
  // A fraction, NaN or infinity can't be an integer at all, while a whole number that is too large
  // is out of range. The last two cases lie just one beyond the limits.
  struct {
    const char* Text;
    const char* Error;
  } cases[] = {{"12.5", "Cannot convert type"},
               {"NaN", "Cannot convert type"},
               {"Infinity", "Cannot convert type"},
               {"100000000000000000000", "Numeric value out of range"},
               {"1234567890123456789012", "Numeric value out of range"},
               {"9223372036854775808", "Numeric value out of range"},
               {"-9223372036854775809", "Numeric value out of range"}};
  for (const auto& c : cases) {
    n->SetAsString(std::string_view(c.Text));
    EXPECT_EQ(ErrorOf([&] { n->GetAsLargeint(); }), c.Error) << c.Text;
  }
  // Decimals that are all zero don't count as a fraction, whatever the scale.
  n->SetAsString(std::string_view("12.000"));
  EXPECT_EQ(n->GetAsLargeint(), 12);
  // Five thousand million fits 64 bits but not 32, so only the narrower getter fails.
  n->SetAsString(std::string_view("5000000000"));
  EXPECT_EQ(ErrorOf([&] { n->GetAsInteger(); }), "Numeric value out of range");
  n->SetAsInteger(-7);
  EXPECT_EQ(n->GetAsInteger(), -7);
}

TEST(PgObjectsNumeric, FloatsAreTheNearestDouble) {
  std::mt19937_64 rng(11);
  // The exponents reach past both ends of the double's range, so the samples also cover tiny
  // values with reduced precision, results that round to zero and overflow to infinity. Up to 42
  // digits are far more than a double holds, which makes the rounding matter.
  std::uniform_int_distribution<int> len(1, 40), digit(0, 9), exp(-330, 310);
  for (int i = 0; i < 5000; ++i) {
    // Adding 1 keeps the first digit from being zero.
    std::string text = std::to_string(digit(rng) + 1);
    for (int k = len(rng); k > 0; --k) text += static_cast<char>('0' + digit(rng));
    text += "e" + std::to_string(exp(rng));
    auto n = NewShared<TPgNumeric>();
    n->SetAsString(std::string_view(text));
    const double expected = std::strtod(text.c_str(), nullptr);
    // The comparison is exact: strtod gives the correctly rounded value, and being off by one bit
    // fails.
    ASSERT_EQ(n->GetAsFloat(), expected) << text;
  }
  auto n = NewShared<TPgNumeric>();
  n->SetAsString(std::string_view("NaN"));
  EXPECT_TRUE(std::isnan(n->GetAsFloat()));
  n->SetAsString(std::string_view("-Infinity"));
  EXPECT_EQ(n->GetAsFloat(), -std::numeric_limits<double>::infinity());
  // From the wire's fields: weight 9 and one group 1 is 10^36.
  const Word one[] = {1};
  EXPECT_EQ(TPgNumeric::ToFloat(9, 0, one), 1e36);
  const Word half[] = {5000};
  // The group 5000 with weight -1 is 5000 / 10000, and sign 0x4000 makes it negative.
  EXPECT_EQ(TPgNumeric::ToFloat(-1, 0x4000, half), -0.5);
}

TEST(PgObjectsNumeric, FromFloat) {
  // The double is turned into a short decimal first, not its exact binary value: 0.1 gives one
  // group of 1000 with scale 1. The 17-digit 0.30000000000000004 becomes 0.3, so a float set this
  // way need not read back to the same bits.
  struct {
    double Value;
    TNumericFields Fields;
  } cases[] = {
      {0.1, {{1000}, -1, 0, 1}},
      {1e20, {{1}, 5, 0, 0}},
      {-2.5, {{2, 5000}, 0, 0x4000, 1}},
      {1e-25, {{1000}, -7, 0, 25}},
      {0.0, {{}, 0, 0, 0}},
      {0.30000000000000004, {{3000}, -1, 0, 1}},
  };
  for (const auto& c : cases) {
    auto n = NewShared<TPgNumeric>();
    n->SetAsFloat(c.Value);
    EXPECT_EQ(Fields(*n), c.Fields) << c.Value;
  }
  auto n = NewShared<TPgNumeric>();
  n->SetAsFloat(1e40);
  // 1e40 is 10000 to the tenth power.
  EXPECT_EQ(n->Weight(), 10);
  EXPECT_EQ(n->GetAsFloat(), 1e40);
  n->SetAsFloat(std::numeric_limits<double>::infinity());
  EXPECT_EQ(n->ToServerText(), "Infinity");
  n->SetAsFloat(std::nan(""));
  EXPECT_EQ(n->ToServerText(), "NaN");
}

TEST(PgObjectsNumeric, Bcd) {
  auto n = NewShared<TPgNumeric>();
  n->SetAsBCD(StrToBcd(u"-123.4500"));
  // The scale comes over from the BCD value and goes back with it, so the trailing zeros survive
  // both ways.
  EXPECT_EQ(Fields(*n), (TNumericFields{{123, 4500}, 0, 0x4000, 4}));
  EXPECT_EQ(BcdToPlainStr(n->GetAsBCD()), "-123.4500");
  n->SetAsBCD(StrToBcd(u"0.05"));
  EXPECT_EQ(n->ToServerText(), "0.05");
  n->SetAsString(std::string_view("0"));
  EXPECT_EQ(BcdToPlainStr(n->GetAsBCD()), "0");
  // More than 64 digits are rounded into 64.
  n->SetAsString(std::string_view("1." + std::string(70, '9')));
  // One digit before the point leaves room for 63 after it. The next digit is 9, so the value
  // rounds up, and the carry runs through all the nines to give 2.
  EXPECT_EQ(BcdToPlainStr(n->GetAsBCD()), "2." + std::string(63, '0'));
  n->SetAsString(std::string(65, '9'));
  // With 65 digits before the point there are no decimals to round away, so the value can't fit.
  EXPECT_THROW(n->GetAsBCD(), EBcdOverflowException);
  n->SetAsString(std::string_view("NaN"));
  EXPECT_THROW(n->GetAsBCD(), EConvertError);
}

TEST(PgObjectsNumeric, ServerTextFromTheWiresFields) {
  // Groups past the display scale are shown rather than lost.
  const Word digits[] = {1, 2345};
  char buf[64];
  // The scale asks for two decimals, but the group 2345 is written in full. A larger scale of 6
  // adds zeros behind it.
  EXPECT_EQ(std::string(buf, TPgNumeric::ToServerText(buf, sizeof buf, 0, 0, 2, digits)), "1.2345");
  EXPECT_EQ(std::string(buf, TPgNumeric::ToServerText(buf, sizeof buf, 0, 0, 6, digits)), "1.234500");
  // With weight 3 the groups stand for 10^12 and 10^8, so two missing groups of 0000 are filled in
  // before the point.
  EXPECT_EQ(std::string(buf, TPgNumeric::ToServerText(buf, sizeof buf, 3, 0x4000, 0, digits)), "-1234500000000");
  // A buffer too small for the text gives length 0 instead of a cut-off number.
  EXPECT_EQ(TPgNumeric::ToServerText(buf, 3, 3, 0, 0, digits), 0u);
  // Built from header fields first, then filled group by group, as when reading from the wire. It
  // is created with new and not NewShared, so it has to be released with Free below.
  TPgNumeric* wire = new TPgNumeric(2, 0, 4, 0);
  wire->SetDigit(0, 7);
  wire->SetDigit(1, 10);
  // The group 10 stands for the four decimals 0010, so its leading zeros must be written.
  EXPECT_EQ(wire->ToServerText(), "7.0010");
  // 251 groups would be up to 1004 digits, and the constructor refuses them before any group is
  // set.
  EXPECT_THROW(TPgNumeric(251, 0, 0, 0), EConvertError);
  wire->Free();
}
