/*
 * Checks zone offsets, in seconds east of UTC, for named zones, POSIX rules and the process's own
 * zone. Expected values are fixed numbers or come from the C library, which learns its zone from
 * TZ; CLibraryOffset therefore gives a useful answer only inside a TTzEnvScope for the same zone.
 * Offsets are asked for in two ways, by UTC instant and by wall clock, and the two differ around a
 * change of clocks. The last tests go through the current provider and the system zone, which has
 * to be reloaded whenever TZ changes.
 */
#include "RtlTzData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace {

// timegm reads the fields as UTC whatever TZ says. For the wall-clock queries the same number
// stands for local time written as if it were UTC.
Int64 Unix(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = n;
  tm.tm_sec = s;
  return static_cast<Int64>(timegm(&tm));
}

// Sets TZ for the scope and restores it (and the C library's zone) afterwards.
class TTzEnvScope {
public:
  explicit TTzEnvScope(const char* tz) {
    // The old value is copied, as setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) FOld = old, FHad = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TTzEnvScope() {
    if (FHad)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string FOld;
  // Kept apart from FOld because an unset TZ and an empty one are different states to restore.
  bool FHad = false;
};

// localtime_r need not look at TZ itself, so the answer depends on the last tzset.
Integer CLibraryOffset(Int64 t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<Integer>(tm.tm_gmtoff);
}

}  // namespace

TEST(RtlTzData, RegionOffsetsFollowTheDatabaseAtEachInstant) {
  const TTzDataZone* paris = TzDataZoneByName("Europe/Paris");
  ASSERT_NE(paris, nullptr);
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2024, 1, 15, 12)), 3600);
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2024, 7, 15, 12)), 7200);
  // Summer time starts at 01:00 UTC on the last Sunday of March.
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2024, 3, 31, 1) - 1), 3600);
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2024, 3, 31, 1)), 7200);
  // Beyond the file's own transitions the rule of its footer goes on.
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2090, 7, 1)), 7200);
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2300, 1, 1)), 3600);
  EXPECT_EQ(paris->OffsetAtUnix(Unix(2300, 7, 1)), 7200);
  // Wall clock: the skipped hour takes the offset before, the repeated one the earlier.
  EXPECT_EQ(paris->OffsetAtLocalUnix(Unix(2024, 3, 31, 2, 30)), 3600);
  // 02:30 comes twice that night; the first pass is still summer time, so 7200. An hour later the
  // time is unique again.
  EXPECT_EQ(paris->OffsetAtLocalUnix(Unix(2024, 10, 27, 2, 30)), 7200);
  EXPECT_EQ(paris->OffsetAtLocalUnix(Unix(2024, 10, 27, 3, 30)), 3600);
  const TTzDataZone* ny = TzDataZoneByName("America/New_York");
  ASSERT_NE(ny, nullptr);
  EXPECT_EQ(ny->OffsetAtUnix(Unix(2024, 1, 15)), -18000);
  EXPECT_EQ(ny->OffsetAtUnix(Unix(2024, 7, 15)), -14400);
  EXPECT_TRUE(ny->IsDstAtUnix(Unix(2024, 7, 15)));
  EXPECT_EQ(TzDataZoneByName("Mars/Base"), nullptr);
}

TEST(RtlTzData, AgreesWithTheCLibraryOverCenturies) {
  // A fixed seed, so a failure comes back with the same instants.
  std::mt19937_64 rng(20);
  std::uniform_int_distribution<Int64> when(Unix(1850, 1, 1), Unix(2150, 1, 1));
  // Includes unusual offsets: Lord Howe moves its clocks by half an hour, and Chatham is 45
  // minutes off the full hour.
  for (const char* name : {"Europe/Paris", "America/Sao_Paulo", "Australia/Lord_Howe", "Asia/Kolkata",
                           "Pacific/Chatham", "America/St_Johns", "Africa/Casablanca"}) {
    const TTzDataZone* z = TzDataZoneByName(name);
    ASSERT_NE(z, nullptr) << name;
    TTzEnvScope tz(name);
    for (int i = 0; i < 3000; ++i) {
      const Int64 t = when(rng);
      ASSERT_EQ(z->OffsetAtUnix(t), CLibraryOffset(t)) << name << " at " << t;
    }
  }
}

TEST(RtlTzData, PosixRules) {
  // POSIX signs run the other way, so CET-1 is one hour east. The change in March is at the
  // default 02:00 and the one in October at 03:00 summer time, both 01:00 UTC.
  auto cet = TTzDataZone::FromPosixRule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(cet);
  const TTzDataZone* paris = TzDataZoneByName("Europe/Paris");
  // The odd 17 seconds shift the time of day at each step, so the samples do not keep hitting the
  // same clock times.
  for (Int64 t = Unix(2000, 1, 1); t < Unix(2040, 1, 1); t += 3 * 3600 + 17)
    ASSERT_EQ(cet->OffsetAtUnix(t), paris->OffsetAtUnix(t)) << t;
  auto south = TTzDataZone::FromPosixRule("<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45");
  ASSERT_TRUE(south);
  // In the south summer time spans the new year: it starts in September and ends in April, so
  // January has the larger offset.
  EXPECT_EQ(south->OffsetAtUnix(Unix(2024, 1, 1)), 13 * 3600 + 45 * 60);
  EXPECT_EQ(south->OffsetAtUnix(Unix(2024, 6, 1)), 12 * 3600 + 45 * 60);
  auto utc = TTzDataZone::FromPosixRule("UTC0");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->OffsetAtUnix(Unix(2024, 6, 1)), 0);
  // Empty, names without an offset, month 13, a start without an end, and an offset of 99 hours.
  for (const char* bad : {"", "X", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0", "CET-99"})
    EXPECT_FALSE(TTzDataZone::FromPosixRule(bad)) << bad;
}

TEST(RtlTzData, NamesOutsideTheDatabaseAreNeverOpened) {
  // "Europe/../Europe/Paris" would lead to a real zone file, so a null result shows that the name
  // itself is judged.
  for (const char* bad : {"../../../etc/passwd", "/etc/localtime", "Europe/../Europe/Paris", "Europe//Paris",
                          "Europe/Paris/", ".", "..", "Europe/Par is", "Europe\\Paris", ""})
    EXPECT_EQ(TzDataZoneByName(bad), nullptr) << bad;
  // Bytes that are no TZif data are refused, truncated data too.
  const Byte junk[] = {'T', 'Z', 'i', 'f', '2', 0, 0};
  // The magic and version are right, but seven bytes are far less than the 44-byte header.
  EXPECT_FALSE(TTzDataZone::FromTzif(junk, sizeof junk));
}

TEST(RtlTzData, LocalOffsetsFollowTheCurrentProvider) {
  {
    TTimeZoneScope fixed(std::make_shared<TFixedTimeZone>(-12600));
    EXPECT_EQ(LocalOffsetAtUnix(Unix(2024, 7, 1)), -12600);
    EXPECT_EQ(LocalOffsetAtLocalUnix(Unix(2024, 7, 1)), -12600);
  }
  const TTzDataZone* paris = TzDataZoneByName("Europe/Paris");
  // The aliasing constructor with an empty owner gives a pointer that owns nothing, so the end of
  // the scope does not delete the zone.
  TTimeZoneScope scope(std::shared_ptr<const ITimeZoneProvider>(std::shared_ptr<void>(), paris));
  EXPECT_EQ(LocalOffsetAtUnix(Unix(2024, 7, 1)), 7200);
  EXPECT_EQ(LocalOffsetAtLocalUnix(Unix(2024, 1, 1)), 3600);
}

TEST(RtlTzData, TheSystemZoneIsReadFromTZ) {
  {
    TTzEnvScope tz("America/Sao_Paulo");
    TSystemTimeZone::Reset();
    ReloadSystemTzData();
    const TTzDataZone* z = SystemTzData();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->OffsetAtUnix(Unix(2024, 7, 1)), -10800);
    // January 2010 was summer time in São Paulo, so the offset differs from the one for 2024
    // above.
    EXPECT_EQ(LocalOffsetAtUnix(Unix(2010, 1, 1)), CLibraryOffset(Unix(2010, 1, 1)));
  }
  {
    // TZ may hold a rule instead of a name; in July EST5EDT is four hours west, -14400.
    TTzEnvScope tz("EST5EDT,M3.2.0,M11.1.0");
    ReloadSystemTzData();
    ASSERT_NE(SystemTzData(), nullptr);
    EXPECT_EQ(LocalOffsetAtUnix(Unix(2024, 7, 1)), -14400);
  }
  // Runs after both scopes have put TZ back, so later tests find the original zone.
  ReloadSystemTzData();
}
