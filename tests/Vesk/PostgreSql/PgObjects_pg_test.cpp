// The value objects against the real server: for sampled values the fields read from the
// server's text equal the server's own binary form (date_send, timestamp_send, ...), and
// the text written back equals the server's ::text, with the session's and the process's
// time zone pinned to the same region.
#include "PgObjects.h"

#include "PgSQLProtocol.h"
#include "PgTestConnect.h"
#include "PgTestEnv.h"
#include "RtlTzData.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using TS = TCustomPgTimeStamp;
using Rows = std::vector<std::vector<std::string>>;

// Turns each pair of hex digits into one byte, so "00ff" gives 0 and 255. The loop needs two
// characters left, so a lone last digit is dropped, and std::stoi throws on a pair that doesn't
// start with a number.
std::vector<Byte> Hex(const std::string& s) {
  std::vector<Byte> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<Byte>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads n bytes, most significant first, as a signed two's complement number. n must lie in 1 to
// 8. The bytes FF FE with n = 2 first give 0xFFFE; the top bit is set, so the upper 48 bits are
// filled and the result is -2. A read past the end throws through at().
Int64 BigEndian(const std::vector<Byte>& b, size_t at, size_t n) {
  UInt64 v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
  // Testing n < 8 first also keeps the shift by n * 8 below 64, where it would be undefined.
  if (n < 8 && (v >> (n * 8 - 1)) != 0) v |= ~UInt64(0) << (n * 8);  // sign-extend
  return static_cast<Int64>(v);
}

class PgObjectsServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    P = PgConnect();
    // Both styles must match what the tests assume: the parsers are called with dsISO and doYMD,
    // and the written text is compared with the server's character by character.
    Query(u"SET DateStyle = 'ISO, YMD'");
    Query(u"SET IntervalStyle = 'postgres'");
  }

  // Runs one statement and gathers its rows as text, fetching up to 1000 at a time. The callback
  // runs per field and gets the rows back through the untyped block pointer.
  Rows Query(const UnicodeString& sql) {
    TPgSQLStatement s;
    P->ExecuteStmt(&s, sql, qtUnknown);
    Rows rows;
    while (!s.FNoData) {
      const size_t before = rows.size();
      const Integer n = P->FetchStmt(&s, 1000, 0, &rows, [](TPgBufferProvider& source, Integer size, void* block,
                                                             Integer, Integer fieldNo) {
        auto& r = *static_cast<Rows*>(block);
        // Field 0 opens a new row, so the fields have to arrive in order for back() to be the
        // right one.
        if (fieldNo == 0) r.emplace_back();
        r.back().push_back(size < 0 ? "<null>" : ToUtf8(source.ReadString(size)));
      });
      // A fetch that adds nothing ends the loop even if FNoData is still false; otherwise a
      // statement without rows, such as SET, could spin here.
      if (n == 0 && rows.size() == before) break;
    }
    return rows;
  }

  // Each value as (text, hex of its binary form).
  Rows Values(const char* type, const std::vector<const char*>& values) {
    std::string list;
    // Builds a list such as ('2000-01-01'::date),('1999-12-31'::date). The values are pasted in
    // without escaping, so they must not contain an apostrophe.
    for (const char* v : values) list += std::string(list.empty() ? "" : ",") + "('" + v + "'::" + type + ")";
    std::string base(type);
    // The send functions carry the short type names, timestamptz_send and timetz_send. A name with
    // a space other than the timestamp one is taken for the time type.
    if (base.find(' ') != std::string::npos) base = base == "timestamp with time zone" ? "timestamptz" : "timetz";
    const std::string sql = "SELECT v::text, encode(" + base + "_send(v), 'hex') FROM (VALUES " + list + ") t(v)";
    return Query(FromUtf8(sql));
  }

  std::unique_ptr<TPgSQLProtocol30> P;
};

// The empty owner makes this pointer a plain reference: dropping the last copy deletes nothing, so
// the zone must outlive its users.
std::shared_ptr<const ITimeZoneProvider> Region(const char* name) {
  return std::shared_ptr<const ITimeZoneProvider>(std::shared_ptr<void>(), TzDataZoneByName(name));
}

}  // namespace

// The binary form is a 4-byte count of days from 2000-01-01, so 1999-12-31 is -1. The samples
// include both ends of the server's date range.
TEST_F(PgObjectsServerTest, Dates) {
  const Rows rows = Values("date", {"2000-01-01", "1999-12-31", "0001-01-01", "0044-03-15 BC", "4713-11-24 BC",
                                    "5874897-12-31", "2024-02-29", "infinity", "-infinity", "1899-12-30"});
  for (const auto& r : rows) {
    Integer days = 0;
    TPgDate::FromString(std::string_view(r[0]), days, dsISO, doYMD);
    EXPECT_EQ(days, BigEndian(Hex(r[1]), 0, 4)) << r[0];
    char buf[TS::IsoMaxChars];
    EXPECT_EQ(std::string(buf, TS::FormatIso(buf, days, 0, false, 0, TS::ikDate)), r[0]);
  }
}

// The binary form is one 8-byte count of microseconds from 2000-01-01 00:00, while the parser
// splits it into a day and the ticks within it. 1999-12-31 23:59:59.999999 is day -1 plus
// 86399999999 ticks, which sums to -1.
TEST_F(PgObjectsServerTest, TimeStampsKeepMicroseconds) {
  const Rows rows = Values("timestamp", {"2024-03-01 10:00:00", "2024-03-01 10:00:00.123456", "1999-12-31 23:59:59.999999",
                                         "0044-03-15 12:30:00.5 BC", "294276-12-31 23:59:59.999999", "1899-12-25 06:00",
                                         "2024-03-01 24:00:00", "infinity", "-infinity", "2000-01-01 00:00:00.000001"});
  for (const auto& r : rows) {
    Integer days, offset;
    Int64 ticks;
    TPgTimeStamp::FromString(std::string_view(r[0]), days, ticks, offset, dsISO, doYMD);
    const Int64 wire = BigEndian(Hex(r[1]), 0, 8);
    // The infinities are marked in the ticks alone, so they are compared as they stand, without
    // the day sum.
    if (ticks == PgPlusInfinity || ticks == PgMinusInfinity) {
      EXPECT_EQ(ticks, wire) << r[0];
    } else {
      EXPECT_EQ(static_cast<Int64>(days) * PgTicksPerDay + ticks, wire) << r[0];
    }
    char buf[TS::IsoMaxChars];
    EXPECT_EQ(std::string(buf, TS::FormatIso(buf, days, ticks, false, 0, TS::ikTimeStamp)), r[0]);
  }
}

// The server prints these values in the session's zone and the parser moves them into the
// process's zone, so the text only round-trips when the two agree. Two samples sit on the European
// clock changes: the instant summer time starts and the last microsecond before it ends.
TEST_F(PgObjectsServerTest, TimeStampsWithZonesInThePinnedZone) {
  for (const char* zone : {"Europe/Paris", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham"}) {
    Query(FromUtf8(std::string("SET TimeZone = '") + zone + "'"));
    TTimeZoneScope local(Region(zone));
    const Rows rows = Values("timestamp with time zone",
                             {"2024-01-15 10:00:00+00", "2024-07-15 10:00:00.25+00", "2024-03-31 01:00:00+00",
                              "2024-10-27 00:59:59.999999+00", "1900-06-01 12:00:00+00", "0044-03-15 12:00:00+00 BC",
                              "2024-07-15 10:00:00 Europe/Paris", "2024-01-15 10:00:00 PST", "infinity"});
    for (const auto& r : rows) {
      Integer days, offset;
      Int64 ticks;
      TPgTimeStamp::FromString(std::string_view(r[0]), days, ticks, offset, dsISO, doYMD);
      const Int64 wire = BigEndian(Hex(r[1]), 0, 8);
      char buf[TS::IsoMaxChars];
      // The text has to be made before LocalTimeToUTCTime below, which overwrites days and ticks.
      EXPECT_EQ(std::string(buf, TS::FormatIso(buf, days, ticks, true, offset, TS::ikTimeStamp)), r[0]) << zone;
      if (ticks == PgPlusInfinity) {
        EXPECT_EQ(wire, ticks);
        continue;
      }
      // The offset from the text goes along because a local time in the repeated autumn hour does
      // not fix the instant by itself.
      LocalTimeToUTCTime(days, ticks, offset);
      EXPECT_EQ(static_cast<Int64>(days) * PgTicksPerDay + ticks, wire) << zone << " " << r[0];
    }
  }
}

TEST_F(PgObjectsServerTest, TimesAndTimesWithZones) {
  // 24:00:00 is a valid time and gives a full PgTicksPerDay. The offset is not compared here,
  // since the text has none.
  for (const auto& r : Values("time", {"00:00:00", "10:15:30.000001", "23:59:59.999999", "24:00:00"})) {
    Integer offset;
    Int64 ticks;
    TPgTime::FromString(std::string_view(r[0]), ticks, offset, dsISO, doYMD);
    EXPECT_EQ(ticks, BigEndian(Hex(r[1]), 0, 8)) << r[0];
    char buf[TS::IsoMaxChars];
    EXPECT_EQ(std::string(buf, TS::FormatIso(buf, 0, ticks, false, 0, TS::ikTime)), r[0]);
  }
  // Eight bytes of local time are followed by four of zone. Unlike a timestamp, the time is not
  // shifted: 10:15:30+02 keeps the ticks of 10:15:30.
  for (const auto& r : Values("time with time zone", {"10:15:30+02", "10:15:30.5-05:30", "23:00:00+00:09:21", "01:02:03+14"})) {
    Integer offset;
    Int64 ticks;
    TPgTime::FromString(std::string_view(r[0]), ticks, offset, dsISO, doYMD);
    const auto bytes = Hex(r[1]);
    EXPECT_EQ(ticks, BigEndian(bytes, 0, 8)) << r[0];
    EXPECT_EQ(offset, -BigEndian(bytes, 8, 4)) << r[0];  // the wire counts seconds west
    char buf[TS::IsoMaxChars];
    EXPECT_EQ(std::string(buf, TS::FormatIso(buf, 0, ticks, true, offset, TS::ikTime)), r[0]);
  }
}

TEST_F(PgObjectsServerTest, Intervals) {
  // The wire holds microseconds, days and months in that order. The samples check that 100 hours
  // does not turn into days, and -178000000 years is -2136000000 months, close to the lower 32-bit
  // limit.
  const Rows rows = Values("interval", {"1 year 2 mons 3 days 04:05:06.5", "0", "-1 mons -1 minute", "-2 days 30 seconds",
                                        "1 day -00:00:00.000001", "-13 months 2 days", "100 hours", "3 weeks",
                                        "-178000000 years", "1 mon 1 day 00:00:01", "-1.5 seconds"});
  for (const auto& r : rows) {
    Integer months, days;
    double seconds;
    TPgInterval::FromString(std::string_view(r[0]), months, days, seconds);
    const auto bytes = Hex(r[1]);
    // Seconds are a double, so they are rounded to whole microseconds before comparing: 14706.5
    // becomes 14706500000.
    EXPECT_EQ(std::llround(seconds * 1e6), BigEndian(bytes, 0, 8)) << r[0];
    EXPECT_EQ(days, BigEndian(bytes, 8, 4)) << r[0];
    EXPECT_EQ(months, BigEndian(bytes, 12, 4)) << r[0];
    EXPECT_EQ(ToUtf8(TPgInterval::ConvertToString(months, days, seconds)), r[0]);
  }
}

TEST_F(PgObjectsServerTest, Numerics) {
  const Rows rows = Values("numeric", {"12345678901234567890123456789012345678",
                                       "123456789012345678901234567890.123456789012345678901234567890", "NaN",
                                       "Infinity", "-Infinity", "0", "-0.5", "0.0001", "-1e-20", "10000", "123.4500",
                                       "0.00", "99999999999999999999999999999999999999e100"});
  for (const auto& r : rows) {
    auto n = NewShared<TPgNumeric>();
    n->SetAsString(std::string_view(r[0]));
    // Four 16-bit fields (group count, weight, sign, scale) come first, then the base-10000 groups
    // from byte 8. 123.4500 is sent as groups 123 and 4500 with weight 0 and scale 4.
    const auto bytes = Hex(r[1]);
    const Int64 ndigits = BigEndian(bytes, 0, 2);
    std::vector<Word> digits;
    for (Int64 i = 0; i < ndigits; ++i) digits.push_back(static_cast<Word>(BigEndian(bytes, 8 + 2 * static_cast<size_t>(i), 2)));
    EXPECT_EQ(n->Digits(), digits) << r[0];
    EXPECT_EQ(n->Weight(), BigEndian(bytes, 2, 2)) << r[0];
    // BigEndian sign-extends, so the NaN code 0xC000 arrives as -16384; the mask brings back
    // 49152.
    EXPECT_EQ(n->Sign(), static_cast<Integer>(BigEndian(bytes, 4, 2) & 0xFFFF)) << r[0];
    // The server leaves bits of its own in the scale of the infinities.
    if (n->Sign() == TPgNumeric::SignPositive || n->Sign() == TPgNumeric::SignNegative) {
      EXPECT_EQ(n->Scale(), BigEndian(bytes, 6, 2)) << r[0];
    }
    EXPECT_EQ(n->ToServerText(), r[0]);
    // The double the server makes of it.
    const Rows f = Query(FromUtf8("SELECT ('" + r[0] + "'::numeric)::float8::text"));
    const double server = std::strtod(f[0][0].c_str(), nullptr);
    // NaN is unequal to itself, so it needs its own check. Other values must match exactly,
    // without a tolerance.
    if (std::isnan(server)) {
      EXPECT_TRUE(std::isnan(n->GetAsFloat()));
    } else {
      EXPECT_EQ(n->GetAsFloat(), server) << r[0];
    }
  }
}
