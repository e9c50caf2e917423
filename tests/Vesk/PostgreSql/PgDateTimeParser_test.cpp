/*
 * Drives the date, time, zone-name, number and literal scanners with input texts and compares what
 * they return. A scanner takes its position by reference: it says where to start and, after a
 * match, where the scan stopped, so it goes back to 0 before each new text. The date and time
 * tables run each row through both the UTF-16 and the narrow overload, which must give the same
 * answer. Zone lookups end in either a fixed offset in seconds or a region of the zone database.
 */
#include "PgDateTimeParser.h"

#include "RtlTzData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Year, Month and Day are compared only when Found is true; rows that expect a failure carry zeros
// there as filler.
struct TDateCase {
  const char16_t* Text;
  TDateStyle Style;
  TDateOrder Order;
  bool Found;
  Integer Year, Month, Day;
};

struct TTimeCase {
  const char16_t* Text;
  bool Standard;
  bool Found;
  Integer Hour, Minute, Second, Micro, Offset;
  size_t End;  // position after the scan
};

// Turns each UTF-16 unit into one char, which keeps the text intact only for ASCII. New table
// texts must stay within ASCII, or the narrow overload gets different input.
std::string Narrow(UnicodeStringView s) { return std::string(s.begin(), s.end()); }

}  // namespace

TEST(PgDateTimeParser, ScanDate) {
  // The order decides only ambiguous text: 01/02/03 is 2 January 2003 under doMDY and 1 February
  // under doDMY, while 2024-03-01 is read year first even under doMDY. Two-digit years turn at 70:
  // 70 gives 1970 and 69 gives 2069. A dot separates under dsGerman but not under dsISO, and a
  // year too large for Integer makes the scan fail without an exception.
  const TDateCase cases[] = {
      {u"2024-03-01", dsUnknown, doMDY, true, 2024, 3, 1},
      {u"01/02/03", dsSQL, doMDY, true, 2003, 1, 2},
      {u"01/02/03", dsSQL, doDMY, true, 2003, 2, 1},
      {u"01/02/70", dsSQL, doMDY, true, 1970, 1, 2},
      {u"01/02/69", dsSQL, doMDY, true, 2069, 1, 2},
      {u"03-Jan-2024", dsISO, doDMY, true, 2024, 1, 3},
      {u"2024.03.01", dsGerman, doYMD, true, 2024, 3, 1},
      {u"2024.03.01", dsISO, doYMD, false, 0, 0, 0},
      {u"2024-03", dsISO, doYMD, false, 0, 0, 0},
      {u"x", dsISO, doYMD, false, 0, 0, 0},
      {u"12345678901-01-01", dsISO, doYMD, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool wide : {true, false}) {
      Integer y = 0, m = 0, d = 0;
      size_t pos = 0;
      const std::string narrow = Narrow(c.Text);
      const bool found = wide ? ScanDate(UnicodeStringView(c.Text), pos, y, m, d, c.Style, c.Order)
                              : ScanDate(std::string_view(narrow), pos, y, m, d, c.Style, c.Order);
      // A mismatch here ends the whole test, so the rows after it are not run; the text is printed
      // to identify the row.
      ASSERT_EQ(found, c.Found) << narrow;
      if (found) {
        EXPECT_EQ((std::vector<Integer>{y, m, d}), (std::vector<Integer>{c.Year, c.Month, c.Day})) << narrow;
      }
    }
  }
  Integer y, m, d;
  size_t pos = 0;
  // An unknown month word raises an error where other malformed dates return false, so a caller
  // has to handle both. "Jan" is accepted in the table above, but the full "January" is not.
  try {
    ScanDate(UnicodeStringView(u"03-January-2024"), pos, y, m, d, dsISO, doDMY);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Month is out of range");
  }
}

TEST(PgDateTimeParser, ScanTime) {
  // Offsets are seconds, positive to the east: -05:30 is -(5 * 3600 + 30 * 60) = -19800. Fractions
  // are rounded to microseconds, so .1234565 gives 123457. 59.9999999 rounds up to a full second
  // and comes back as second 60 with 0 microseconds; the minute does not change. Rows with no
  // resolved zone expect NoTimeZoneOffset.
  const TTimeCase cases[] = {
      {u"10:00:00+02", true, true, 10, 0, 0, 0, 7200, 11},
      {u"10:00:00-05:30", true, true, 10, 0, 0, 0, -19800, 14},
      {u"10:00:00+0530", true, true, 10, 0, 0, 0, 19800, 13},       // hhmm, not 530 hours
      {u"10:00:00-033000", true, true, 10, 0, 0, 0, -12600, 15},    // hhmmss
      {u"10:00:00+00:09:21", true, true, 10, 0, 0, 0, 561, 17},
      {u"10:00:00+16", true, false, 0, 0, 0, 0, 0, 0},              // beyond any zone
      {u"10:00:00+530", true, false, 0, 0, 0, 0, 0, 0},
      {u"10:00:00 UTC", true, true, 10, 0, 0, 0, 0, 12},
      {u"10:00:00 utc", true, true, 10, 0, 0, 0, 0, 12},
      {u"10:00:00 PST", true, true, 10, 0, 0, 0, -28800, 12},
      {u"10:00:00 CET", true, true, 10, 0, 0, 0, 3600, 12},
      {u"10:00:00 EET", true, true, 10, 0, 0, 0, 7200, 12},
      {u"10:00:00 NDT", true, true, 10, 0, 0, 0, -9000, 12},
      {u"10:00:00 Mars/Base", true, true, 10, 0, 0, 0, NoTimeZoneOffset, 9},  // left at the token
      {u"10:00:00.5", true, true, 10, 0, 0, 500000, NoTimeZoneOffset, 10},
      {u"10:00:00.123456", true, true, 10, 0, 0, 123456, NoTimeZoneOffset, 15},
      {u"10:00:00.1234565", true, true, 10, 0, 0, 123457, NoTimeZoneOffset, 16},
      {u"10:00:59.9999999", true, true, 10, 0, 60, 0, NoTimeZoneOffset, 16},
      {u"10:00:00.", true, false, 0, 0, 0, 0, 0, 0},
      {u"10:", true, false, 0, 0, 0, 0, 0, 0},
      {u"99999999999:00", true, false, 0, 0, 0, 0, 0, 0},
      {u"10:15 PM", false, true, 22, 15, 0, 0, NoTimeZoneOffset, 8},
      {u"12:00 AM", false, true, 0, 0, 0, 0, NoTimeZoneOffset, 8},
      {u"PM 1:30", false, true, 13, 30, 0, 0, NoTimeZoneOffset, 7},
      {u"13:00 PM", false, false, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool wide : {true, false}) {
      // No row expects -1, so an output that a successful scan leaves unwritten shows up as a
      // mismatch. "10:15 PM" has no seconds and still must set s and us to 0.
      Integer h = -1, m = -1, s = -1, us = -1;
      // A fresh zone for each scan keeps an offset found for one row from passing as the result of
      // the next.
      TScannedZone zone;
      size_t pos = 0;
      const std::string narrow = Narrow(c.Text);
      const bool found = wide ? ScanTime(UnicodeStringView(c.Text), pos, h, m, s, us, zone, c.Standard)
                              : ScanTime(std::string_view(narrow), pos, h, m, s, us, zone, c.Standard);
      ASSERT_EQ(found, c.Found) << narrow;
      if (!found) continue;
      EXPECT_EQ((std::vector<Integer>{h, m, s, us, zone.Offset}),
                (std::vector<Integer>{c.Hour, c.Minute, c.Second, c.Micro, c.Offset}))
          << narrow;
      // The end position tells a caller what is left to read. For "10:00:00 Mars/Base" it is 9,
      // past the blank and at the first letter of the unresolved name.
      EXPECT_EQ(pos, c.End) << narrow;
    }
  }
}

TEST(PgDateTimeParser, RegionNamesComeFromTheZoneDatabase) {
  TScannedZone zone;
  size_t pos = 0;
  Integer h, m, s, us;
  ASSERT_TRUE(ScanTime(UnicodeStringView(u"10:00:00 Europe/Paris"), pos, h, m, s, us, zone, true));
  ASSERT_NE(zone.Region, nullptr);
  // This compares pointers: the scan must return the same database entry that a lookup by name
  // returns, not a copy.
  EXPECT_EQ(zone.Region, TzDataZoneByName("Europe/Paris"));
  // The table's spelling reaches the case-sensitive database.
  ASSERT_TRUE(ResolveTimeZoneName(UnicodeStringView(u"europe/paris"), zone));
  EXPECT_EQ(zone.Region, TzDataZoneByName("Europe/Paris"));
  // A name the table lacks but the database has.
  ASSERT_TRUE(ResolveTimeZoneName(std::string_view("Europe/Kyiv"), zone));
  EXPECT_NE(zone.Region, nullptr);
  // A name that cannot be resolved is answered with false, not with an exception.
  EXPECT_FALSE(ResolveTimeZoneName(std::string_view("../../etc/passwd"), zone));
}

TEST(PgDateTimeParser, TimeZoneTable) {
  // Pins the size of the table, so an entry added or lost by accident is noticed; a deliberate
  // change has to update this number.
  EXPECT_EQ(TimeZoneEntryCount(), 676u);
  struct {
    const char* Name;
    Integer Offset;
  } cases[] = {{"GMT", 0}, {"zulu", 0}, {"HST", -36000}, {"AKDT", -28800}, {"ist", 19800},
               {"Asia/Kathmandu", 20700}, {"NZ-CHAT", 45900}, {"WET", 0}, {"MET", 3600}, {"-0930", -30600}};
  for (const auto& c : cases) {
    const TTimeZoneEntry* e = FindTimeZoneEntry(std::string_view(c.Name));
    ASSERT_NE(e, nullptr) << c.Name;
    EXPECT_EQ(e->Offset, c.Offset) << c.Name;
    // The wide overload must return the same entry object as the narrow one, since the pointers
    // are compared.
    EXPECT_EQ(FindTimeZoneEntry(FromLatin1(c.Name)), e);
  }
  EXPECT_EQ(FindTimeZoneEntry(std::string_view("Mars/Base")), nullptr);
  EXPECT_EQ(FindTimeZoneEntry(std::string_view("")), nullptr);
}

TEST(PgDateTimeParser, SmallScanners) {
  size_t pos = 0;
  Integer n = 0;
  Byte count = 0;
  // Leading blanks move the position but are not counted as digits: 2 blanks and 10 digits end at
  // 12 with a count of 10, in front of the x.
  EXPECT_TRUE(ScanNumber(UnicodeStringView(u"  2147483647x"), pos, n, count));
  EXPECT_EQ(n, 2147483647);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(pos, 12u);
  pos = 0;
  // One above the largest Integer fails instead of wrapping. The blank is already consumed, so the
  // position stays at 1, where the digits start.
  EXPECT_FALSE(ScanNumber(UnicodeStringView(u" 2147483648"), pos, n, count));
  EXPECT_EQ(pos, 1u);
  pos = 0;
  // The literal matches regardless of case, after blanks are skipped: 2 + 8 = 10.
  EXPECT_TRUE(ScanString(std::string_view("  infinity"), pos, u"INFINITY"));
  EXPECT_EQ(pos, 10u);
  pos = 0;
  EXPECT_FALSE(ScanString(std::string_view("x"), pos, u""));
  EXPECT_EQ(GetDateOrder(u"dd.mm.yyyy"), doDMY);
  EXPECT_EQ(GetDateOrder(u"yyyy-mm-dd"), doYMD);
  EXPECT_EQ(GetDateOrder(u"MM/dd/yyyy"), doMDY);
  EXPECT_EQ(GetDateOrder(u""), doMDY);
  EXPECT_EQ(GetDateSeparator(dsSQL), u'/');
  EXPECT_EQ(GetDateSeparator(dsGerman), u'.');
  EXPECT_EQ(GetDateSeparator(dsPostgres), u'-');
  // Months count from 1, and the short name matches in lower case too. A longer piece such as
  // "Decem" raises an error.
  EXPECT_EQ(MonthIndex(UnicodeStringView(u"dec")), 12);
  EXPECT_THROW(MonthIndex(std::string_view("Decem")), EConvertError);
}
