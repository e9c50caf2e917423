// Type conformance of the value converters against the real server, in the UTF8 database and
// in the LATIN1 database (with a UTF8 and with a LATIN1 client encoding). Every case of the
// one table below runs three ways: bound in binary over the extended protocol, inlined as a
// literal over the simple protocol, and read back in binary and in text form. Written values
// are compared with the server's ::text of what it stored; values read are rendered and
// compared with the server's ::text too. Where the framework's types cannot hold the value
// (time stamps at millisecond resolution, dates clamped to 0100..9999, an int8 in a double,
// a text cut to its varchar slot) the case names the expected reading as such.
//
// The process runs with TZ=Europe/Berlin and the sessions with the same TimeZone, so
// local-time conversions cross real DST edges.
#include "PgConverters.h"

#include "CLRClasses.h"
#include "MemDataSlots.h"
#include "PgTestConnect.h"
#include "PgTestEnv.h"
#include "RtlTzData.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---- The case table ---------------------------------------------------------------------------

enum : unsigned {
  // Tested against the database's encoding and not the client's, so both LATIN1 configurations
  // skip these cases.
  kUtf8Only = 1,      // characters LATIN1 lacks
  kFmtBcd = 2,        // numerics and int8 as BCD records / int64
  kPgTs = 4,          // date/time columns as value objects (microseconds kept)
  kInterval = 8,      // interval as a value object
  kCurrency = 16,     // BCD precision 18,4: small numerics as currency
  kOidAsInt = 32,     // oid as an integer
};

// A reading that the framework's type imposes: the text the read paths give instead of the
// server's ::text. "!" alone: the read must fail with a conversion error (the type cannot hold
// the value at all).
struct TConformCase {
  const char* Name;
  const char* SqlType;
  Variant Value;
  const char* Stored;               // the server's ::text after both writes ("{tz}": the offset now)
  unsigned Flags = 0;
  // Used exactly as written, without the normalisation that ServerForm applies to Stored; null
  // means the reading should match that normalised text.
  const char* Read = nullptr;       // expected reading when it differs from Stored
};

// Holds each byte value once, so zero, quote and backslash all pass through both write paths.
TBytes AllBytes() {
  TBytes b(256);
  for (int i = 0; i < 256; ++i) b[static_cast<size_t>(i)] = static_cast<Byte>(i);
  return b;
}

// Matches the server's hex output for bytea, two lower-case digits a byte: 0x5C gives "5c". It
// builds the expected text and also renders the blobs read back, so both sides share one form.
std::string HexOf(const TBytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s = "\\x";
  for (Byte c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

const std::vector<TConformCase>& Cases() {
  static const std::vector<TConformCase> cases = [] {
    // Static because the ByteaAll case keeps only the pointer from c_str(); a plain local would
    // leave that pointer dangling once the lambda returns.
    static const std::string allBytesHex = HexOf(AllBytes());
    std::vector<TConformCase> c = {
        {"Int2Min", "int2", Variant(short(-32768)), "-32768"},
        {"Int2Max", "int2", Variant(short(32767)), "32767"},
        {"Int4Min", "int4", Variant(int(std::numeric_limits<Integer>::min())), "-2147483648"},
        {"Int4Max", "int4", Variant(int(std::numeric_limits<Integer>::max())), "2147483647"},
        {"Int4Null", "int4", Variant::Null(), "<null>"},
        {"Int8Min", "int8", Variant(std::numeric_limits<long long>::min()), "-9223372036854775808", kFmtBcd},
        {"Int8Max", "int8", Variant(std::numeric_limits<long long>::max()), "9223372036854775807", kFmtBcd},
        {"Int8TwoPow53Plus1", "int8", Variant(9007199254740993LL), "9007199254740993", kFmtBcd},
        // Without BCD an int8 column is a double: written exactly, read to the double's digits.
        {"Int8AsFloat", "int8", Variant(9007199254740993LL), "9007199254740993", 0, "9007199254740992"},
        {"Float8Sum", "float8", Variant(0.1 + 0.2), "0.30000000000000004"},
        {"Float8Max", "float8", Variant(1.7976931348623157e308), "1.7976931348623157e+308"},
        {"Float8Denormal", "float8", Variant(5e-324), "5e-324"},
        {"Float8Negative", "float8", Variant(-2.5), "-2.5"},
        {"Float8NaN", "float8", Variant(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {"Float8Inf", "float8", Variant(std::numeric_limits<double>::infinity()), "Infinity"},
        {"Float8MinusInf", "float8", Variant(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {"Float8TwoPow53", "float8", Variant(9007199254740992.0), "9.007199254740992e+15"},
        {"Float4", "float4", Variant(1.1f), "1.1"},
        {"Numeric38", "numeric", Variant(u"12345678901234567890123456789012345678"),
         "12345678901234567890123456789012345678", kFmtBcd},
        {"Numeric60", "numeric", Variant(u"-123456789012345678901234567890.123456789012345678901234567890"),
         "-123456789012345678901234567890.123456789012345678901234567890", kFmtBcd},
        {"NumericSmallFraction", "numeric", Variant(u"0.000012"), "0.000012", kFmtBcd},
        {"NumericScaleKept", "numeric(10,3)", Variant(u"1.5"), "1.500", kFmtBcd},
        {"NumericNaNAsFloat", "numeric", Variant(u"NaN"), "NaN"},
        {"NumericInfinityAsFloat", "numeric", Variant(u"Infinity"), "Infinity"},
        // A BCD record holds no NaN; a currency no 10^15.
        {"NumericNaNAsBcd", "numeric", Variant(u"NaN"), "NaN", kFmtBcd, "!"},
        {"NumericCurrency", "numeric(18,4)", Variant(u"-12345678901234.5678"), "-12345678901234.5678",
         kFmtBcd | kCurrency},
        {"NumericBeyondCurrency", "numeric(18,0)", Variant(u"1000000000000000"), "1000000000000000",
         kFmtBcd | kCurrency, "!"},
        {"Money", "money", Variant(Currency::FromRaw(12345600)), "$1,234.56"},
        {"BoolTrue", "bool", Variant(true), "true"},
        {"BoolFalse", "bool", Variant(false), "false"},
        {"TextSpecials", "text", Variant(u"O'Neil \\ back\tand\nnew"), "O'Neil \\ back\tand\nnew"},
        {"TextLatin1", "text", Variant(u"caf\u00e9 \u00fcber"), "caf\u00e9 \u00fcber"},
        {"TextLatin1AndControl", "text", Variant(u"\u00e9\u0001"), "\u00e9\u0001"},
        {"TextNonBmp", "text", Variant(u"\U0001F600\U0001D11E"), "\U0001F600\U0001D11E", kUtf8Only},
        {"TextEmpty", "text", Variant(u""), ""},
        // Three characters, six UTF-16 units: the slot of varchar(3) keeps what fits.
        {"VarcharNonBmp", "varchar(3)", Variant(u"\U0001F600\U0001F600\U0001F600"),
         "\U0001F600\U0001F600\U0001F600", kUtf8Only, "\U0001F600"},
        {"CharPadded", "char(5)", Variant(u"ab"), "ab"},
        {"ByteaAll", "bytea", Variant(AllBytes()), allBytesHex.c_str()},
        {"ByteaZeroAB", "bytea", Variant(TBytes{0, 0x41, 0x42}), "\\x004142"},
        {"ByteaQuoteBackslash", "bytea", Variant(TBytes{0x27, 0x5C, 0x78, 0x30}), "\\x275c7830"},
        {"ByteaEmpty", "bytea", Variant(TBytes{}), "\\x"},
        {"Date", "date", Variant::FromDateTime(EncodeDate(2024, 2, 29)), "2024-02-29"},
        {"DateBC", "date", Variant(u"0044-03-15 BC"), "0044-03-15 BC", 0, "0100-01-01"},
        {"DateBCObject", "date", Variant(u"0044-03-15 BC"), "0044-03-15 BC", kPgTs},
        {"DateInfinity", "date", Variant(u"infinity"), "infinity", 0, "9999-12-31"},
        {"DateMinusInfinity", "date", Variant(u"-infinity"), "-infinity", 0, "0100-01-01"},
        {"DateInfinityObject", "date", Variant(u"infinity"), "infinity", kPgTs},
        {"Time2400", "time", Variant(u"24:00:00"), "24:00:00"},
        {"TimeMicro", "time", Variant(u"23:59:59.999999"), "23:59:59.999999"},
        {"TimeTzNow", "timetz", Variant(u"10:00:00"), "10:00:00{tz}", 0, "10:00:00"},
        {"TimeTzObject", "timetz", Variant(u"10:00:00"), "10:00:00{tz}", kPgTs},
        {"TimeStampMicro", "timestamp", Variant(u"2024-01-01 12:34:56.123456"), "2024-01-01 12:34:56.123456", 0,
         "2024-01-01 12:34:56.123"},
        {"TimeStampMicroObject", "timestamp", Variant(u"2024-01-01 12:34:56.123456"), "2024-01-01 12:34:56.123456",
         kPgTs},
        {"TimeStampBCObject", "timestamp", Variant(u"0100-02-03 04:05:06 BC"), "0100-02-03 04:05:06 BC", kPgTs},
        {"TimeStampInfinity", "timestamp", Variant(u"infinity"), "infinity", 0, "9999-12-31 23:59:59.999"},
        {"TimeStampMinusInfinityObject", "timestamp", Variant(u"-infinity"), "-infinity", kPgTs},
        {"TimeStampTzBeforeSpring", "timestamptz", Variant(u"2024-03-31 01:59:59"), "2024-03-31 01:59:59+01", 0,
         "2024-03-31 01:59:59.000"},
        {"TimeStampTzAfterSpring", "timestamptz", Variant(u"2024-03-31 03:00:00"), "2024-03-31 03:00:00+02", 0,
         "2024-03-31 03:00:00.000"},
        {"TimeStampTzRepeatedHour", "timestamptz", Variant(u"2024-10-27 02:30:00"), "2024-10-27 02:30:00+02",
         kPgTs},
        {"TimeStampTzAfterAutumn", "timestamptz", Variant(u"2024-10-27 03:30:00"), "2024-10-27 03:30:00+01", kPgTs},
        {"TimeStampTzFromDateTime", "timestamptz",
         Variant::FromDateTime(EncodeDateTime(2024, 7, 1, 12, 0, 0, 250)), "2024-07-01 12:00:00.25+02", 0,
         "2024-07-01 12:00:00.250"},
        {"Interval", "interval", Variant(u"1 year 2 mons 3 days 04:05:06.789"), "1 year 2 mons 3 days 04:05:06.789",
         kInterval},
        {"IntervalNegative", "interval", Variant(u"-1 days +00:00:01"), "-1 days +00:00:01", kInterval},
        {"Uuid", "uuid", Variant(u"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {"UuidBraced", "uuid", Variant(u"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"),
         "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {"JsonbObject", "jsonb", Variant(u"{\"a\": [1, \"\u00e9\"]}"), "{\"a\": [1, \"\u00e9\"]}"},
        {"JsonbScalar", "jsonb", Variant(u"42"), "42"},
        {"JsonbLeadingBlank", "jsonb", Variant(u" [1, 2]"), "[1, 2]"},
        {"JsonbString", "jsonb", Variant(u"\"x\\ny\""), "\"x\\ny\""},
        {"JsonbNonBmp", "jsonb", Variant(u"\"\U0001F600\""), "\"\U0001F600\"", kUtf8Only},
        {"Json", "json", Variant(u"{\"b\" :2}"), "{\"b\" :2}"},
        {"OidMax", "oid", Variant(4294967295u), "4294967295", kOidAsInt, "-1"},
    };
    return c;
  }();
  return cases;
}

// ---- Settings and the type map ----------------------------------------------------------------

struct TDbConfig {
  const char* Name;
  // Chooses the database, sets FUnicodeServer and decides whether the kUtf8Only cases are skipped.
  bool Latin1Db;
  bool Latin1Client;
};

// GoogleTest finds this overload by the argument's namespace and prints the configuration's name
// instead of the raw bytes of the struct.
void PrintTo(const TDbConfig& c, std::ostream* os) { *os << c.Name; }

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

// The offset now in the server's "+01" form.
std::string OffsetNowText() {
  const Integer off = UtcOffsetAtUtc(NowUTC());
  char buf[16];
  // The digits come from the absolute value and the sign from off itself, so -12600 seconds gives
  // "-03:30" rather than a minus on both parts; 7200 gives the short form "+02".
  const Integer a = std::abs(off);
  if (a % 3600 == 0)
    std::snprintf(buf, sizeof(buf), "%c%02d", off < 0 ? '-' : '+', a / 3600);
  else
    std::snprintf(buf, sizeof(buf), "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return buf;
}

// A timetz value without a zone takes the session's current offset, which changes with daylight
// saving time, so the table cannot hold it as a constant. With an offset of one hour
// "10:00:00{tz}" becomes "10:00:00+01".
std::string ExpandTz(std::string s) {
  const size_t p = s.find("{tz}");
  if (p != std::string::npos) s.replace(p, 4, OffsetNowText());
  return s;
}

// The command's choice of format code for a data type.
SmallInt FormatCodeOf(Word dataType) {
  // In the protocol 0 means text and 1 means binary. Strings and GUIDs therefore travel as text
  // even on the path the test calls binary.
  switch (dataType) {
    case dtUnknown:
    case dtString:
    case dtGuid: return 0;
    default: return 1;
  }
}

bool IsBlobType(Word dt) { return dt == dtBlob || dt == dtMemo || dt == dtWideMemo; }
// Relies on the object types having consecutive values from dtPgDate to dtPgInterval; a type
// placed outside that range would not have its object released after a read.
bool IsObjectType(Word dt) { return dt >= dtPgDate && dt <= dtPgInterval; }

// Trailing zeros go only when there is a point and no exponent: "1.500" gives "1.5", "2.000" gives
// "2", while "100" and "1e-10" stay as they are.
std::string NormalizeNumber(std::string s) {
  if (s.find('.') != std::string::npos && s.find_first_of("eE") == std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string Shortest(double d) { return Utf8(TPgTextConverter::FloatToText(d)); }

// The slot holds a float4 widened to double, where 1.1 has become roughly 1.10000002. Formatting
// it as a float again gives the short "1.1" the server shows.
std::string ShortestSingle(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // to_chars writes no terminating null, so the string's length comes from r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof(buf), f);
  return std::string(buf, r.ptr);
}

// The framework date-time as text: date, date and time to milliseconds, or time to
// microseconds (a time's fraction of a day keeps them).
std::string DateTimeText(Word dt, double v) {
  if (dt == dtTime) {
    // The value is a fraction of a day, and rounding to whole microseconds removes the error of
    // the double: 0.5 gives 43200000000, which prints as 12:00:00.
    const Int64 us = std::llround(v * 86400e6);
    char buf[32];
    // The hours are not reduced modulo 24, so a value of 1.0 prints as 24:00:00, a time the server
    // accepts and the Time2400 case expects.
    std::snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld", static_cast<long long>(us / 3600000000LL),
                  static_cast<long long>(us / 60000000 % 60), static_cast<long long>(us / 1000000 % 60));
    std::string s = buf;
    if (us % 1000000 != 0) {
      // Six digits are written and the trailing zeros cut, as the server does: 500000 microseconds
      // give ".5". The enclosing check ensures a nonzero digit, so the cut stops before the point.
      std::snprintf(buf, sizeof(buf), ".%06lld", static_cast<long long>(us % 1000000));
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      s += f;
    }
    return s;
  }
  int y, m, d, h, n, sec, ms;
  DecodeDateTime(v, y, m, d, h, n, sec, ms);
  char buf[64];
  if (dt == dtDate) {
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, m, d);
  } else {
    // Milliseconds are printed with three digits even when zero, which is why the expected
    // readings in the table end in ".000" or ".250".
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, h, n, sec, ms);
  }
  return buf;
}

// ---- The fixture ----------------------------------------------------------------------------------

using Rows = std::vector<std::vector<std::string>>;

class PgConvertersConformanceTest : public ::testing::TestWithParam<TDbConfig> {
protected:
  static void SetUpTestSuite() {
    // The environment must change before the two calls below, so that zone data is taken up under
    // the new TZ. The last argument replaces a value that is already set.
    setenv("TZ", "Europe/Berlin", 1);
    TSystemTimeZone::Reset();
    ReloadSystemTzData();
  }

  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    const TDbConfig& cfg = GetParam();
    TPgTestLogin login;
    const char* db = cfg.Latin1Db ? PgEnv("HARLIX_PG_DB_LATIN1") : PgEnv("HARLIX_PG_DB");
    // The environment variable wins over the default name, separately for each of the two
    // databases.
    login.Database = db ? db : (cfg.Latin1Db ? "harlix_latin1" : "harlix_utf8");
    P = PgConnect(login);
    // These four settings fix the form of the server's ::text, on which the Stored column of the
    // table depends: offsets such as "+02", ISO dates, "1 year 2 mons" and "\x" for bytea.
    Exec(u"SET TimeZone = 'Europe/Berlin'");
    Exec(u"SET DateStyle = 'ISO, MDY'");
    Exec(u"SET IntervalStyle = 'postgres'");
    Exec(u"SET bytea_output = 'hex'");
    if (cfg.Latin1Client) {
      Exec(u"SET client_encoding = 'LATIN1'");
      // The encoding is held in three places, the server session, the protocol object and the
      // converter settings. They must agree, or text would be encoded one way and decoded another.
      P->SetClientEncoding(Encoding::GetEncoding(28591));
      S.FClientEncoding = Encoding::GetEncoding(28591);
    } else {
      Exec(u"SET client_encoding = 'UTF8'");
      S.FClientEncoding = Encoding::UTF8();
    }
    S.FUseUnicode = true;
    S.FCharLength = 1;
    // This describes the database, whereas FClientEncoding describes the connection. In the mixed
    // configuration the server is LATIN1 and the client UTF8, so neither can be derived from the
    // other.
    S.FUnicodeServer = !cfg.Latin1Db;
    S.FIntegerDateTimes = Query(u"SHOW integer_datetimes") == Rows{{"on"}};
    S.FMajorServerVersion = P->MajorServerVersion();
    S.FMinorServerVersion = P->MinorServerVersion();
    Exec(u"CREATE TEMP TABLE conform_dummy (x int)");
  }

  void Exec(const UnicodeString& sql) { Query(sql); }

  Rows Query(const UnicodeString& sql) {
    TPgSQLStatement s;
    P->ExecuteStmt(&s, sql, qtUnknown);
    Rows rows;
    while (!s.FNoData) {
      const size_t before = rows.size();
      // At most 1000 rows come with each call, and the callback appends them to rows through the
      // block pointer.
      const Integer n = P->FetchStmt(&s, 1000, 0, &rows, [](TPgBufferProvider& source, Integer size, void* block,
                                                             Integer, Integer fieldNo) {
        auto& r = *static_cast<Rows*>(block);
        // Field 0 opens a new row, so the fields of a row must arrive in ascending order.
        if (fieldNo == 0) r.emplace_back();
        // A negative size marks an SQL null. It becomes the same "<null>" that the Int4Null case
        // names as its stored text.
        r.back().push_back(size < 0 ? "<null>" : ToUtf8(source.ReadString(size)));
      });
      // Ends the loop when a fetch brought nothing although FNoData is still unset; otherwise it
      // could spin forever.
      if (n == 0 && rows.size() == before) break;
    }
    return rows;
  }

  // The settings of one case.
  TPgConverterSettings SettingsFor(const TConformCase& c) const {
    // Works on a copy, so the flags of one case do not carry over to the next.
    TPgConverterSettings s = S;
    s.FEnableFMTBCD = (c.Flags & kFmtBcd) != 0;
    s.FEnablePgTimeStamps = (c.Flags & kPgTs) != 0;
    // The flag asks for a value object, the setting for a string, hence the inverted test.
    s.FIntervalAsString = (c.Flags & kInterval) == 0;
    if (c.Flags & kCurrency) {
      // With a scale of 4 a currency is a 64-bit integer counting ten-thousandths. The value 10^15
      // would need 10^19, above the limit of about 9.22 * 10^18, so NumericBeyondCurrency expects
      // a failed read.
      s.FBCDPrecision = 18;
      s.FBCDScale = 4;
    }
    return s;
  }

  struct TMapped {
    Word DataType = 0, SubDataType = 0;
    Integer Length = 0;
  };

  TMapped Map(const TConformCase& c, const TPgConverterSettings& s, Cardinal oid, Integer typmod) const {
    TPgSQLTypes types(&s);
    TMapped m;
    Cardinal len = 0, size = 0;
    Integer scale = 0;
    // Length and scale are decoded from the modifier first and are then input to DetectDataType,
    // which sets the type, subtype and final length.
    types.DecodeTypeLength(static_cast<Integer>(oid), static_cast<Cardinal>(typmod), len, scale);
    Integer length = 0;
    bool fixed = false;
    TObjectType* ot = nullptr;
    types.DetectDataType(static_cast<Integer>(oid), m.DataType, m.SubDataType, static_cast<Integer>(len), length,
                         scale, size, fixed, ot, true, false, (c.Flags & kOidAsInt) != 0, false, false, false, false,
                         false);
    m.Length = length;
    return m;
  }

  // The stored value as the server's text.
  std::string Stored() {
    const Rows r = Query(u"SELECT v::text FROM conform");
    // The number of rows goes into the placeholder, so a write that stored nothing fails as "<0
    // rows>" and not with an index error.
    return r.size() == 1 && r[0].size() == 1 ? r[0][0] : "<" + std::to_string(r.size()) + " rows>";
  }

  void NewTable(const TConformCase& c) {
    // Every write starts from an empty table of the case's type, so Stored can insist on exactly
    // one row. The row of the last write stays in place for ReadBack.
    Exec(u"DROP TABLE IF EXISTS conform");
    Exec(u"CREATE TEMP TABLE conform (v " + FromUtf8(c.SqlType) + u")");
  }

  std::string WriteBinary(const TConformCase& c, const TPgConverterSettings& s) {
    NewTable(c);
    TPgSQLStatement stmt;
    // Preparing comes first because the server then reports the parameter's type OID, from which
    // the data type and the format code are chosen before the bind.
    P->PrepareStmt(&stmt, u"INSERT INTO conform VALUES ($1)", qtInsert, {});
    // The parameter is mapped without a modifier, so -1 is passed; a limit such as that of
    // varchar(3) or numeric(10,3) is applied by the server when it stores the value.
    const TMapped m = Map(c, s, stmt.FParams[0].TypeOid, -1);
    stmt.FParams[0].FormatCode = FormatCodeOf(m.DataType);
    P->BindExecutePreparedStmt(
        &stmt,
        [&](TPgSQLNet& net, Integer, TPgSQLItemDesc& item) {
          TPgBinaryConverter::WriteValue(c.Value, net, m.DataType, m.SubDataType, s, item.FormatCode == 1);
        },
        false);
    P->UnPrepareStmt(&stmt);
    return Stored();
  }

  std::string WriteInline(const TConformCase& c, const TPgConverterSettings& s) {
    NewTable(c);
    // The data type the command gives the parameter: the column's.
    const Rows t = Query(u"SELECT atttypid::text, atttypmod::text FROM pg_attribute WHERE attrelid = "
                         u"'conform'::regclass AND attname = 'v'");
    const TMapped m = Map(c, s, static_cast<Cardinal>(std::stoul(t[0][0])), std::stoi(t[0][1]));
    // A null is written as the bare keyword here and does not reach ValueToText.
    const UnicodeString literal =
        c.Value.IsNull() ? UnicodeString(u"null")
                         : TPgTextConverter::ValueToText(c.Value, m.DataType, m.SubDataType, s.FUseUnicode,
                                                         s.FUnicodeServer, true, false, true, true, s.FClientEncoding);
    Exec(u"INSERT INTO conform VALUES (" + literal + u")");
    return Stored();
  }

  // Renders a value read into a slot.
  std::string Render(const TMapped& m, void* slot, Integer size) {
    using memdata_slots::ReadAs;
    using memdata_slots::ReadPtr;
    switch (m.DataType) {
      case dtString:
      case dtExtString: return std::string(static_cast<const char*>(slot), static_cast<size_t>(size));
      case dtWideString:
      case dtExtWideString:
        // For wide strings size counts UTF-16 units, whereas in the narrow case above it counts
        // bytes.
        return Utf8(UnicodeString(static_cast<const char16_t*>(slot), static_cast<size_t>(size)));
      case dtInt16: return std::to_string(ReadAs<SmallInt>(slot));
      case dtInt32: return std::to_string(ReadAs<Integer>(slot));
      case dtInt64: return std::to_string(ReadAs<Int64>(slot));
      case dtFloat:
        return m.SubDataType == dtPgSingle ? ShortestSingle(static_cast<float>(ReadAs<double>(slot)))
                                           : Shortest(ReadAs<double>(slot));
      case dtMoney: {
        char buf[64];
        // Two decimals match the server's "$1,234.56" once ServerForm has taken out the dollar
        // sign and the comma.
        std::snprintf(buf, sizeof(buf), "%.2f", ReadAs<double>(slot));
        return buf;
      }
      case dtCurrency: {
        TBcd bcd;
        CurrToBCD(Currency::FromRaw(ReadAs<Int64>(slot)), bcd, 32, 4);
        return NormalizeNumber(BcdToPlainStr(bcd));
      }
      case dtFMTBCD: return NormalizeNumber(BcdToPlainStr(ReadAs<TBcd>(slot)));
      case dtDate:
      case dtTime:
      case dtDateTime: return DateTimeText(m.DataType, ReadAs<double>(slot));
      case dtBoolean: return ReadAs<SmallInt>(slot) ? "true" : "false";
      case dtBlob: {
        // The slot holds a TSharedObject pointer, so the cast goes to that type first and then
        // down to TBlob. Casting the raw pointer straight to TBlob would be wrong if the base does
        // not sit at the same address.
        auto* blob = static_cast<TBlob*>(static_cast<TSharedObject*>(ReadPtr(slot)));
        return HexOf(blob->GetAsBytes());
      }
      case dtMemo:
      case dtWideMemo: {
        auto* blob = static_cast<TBlob*>(static_cast<TSharedObject*>(ReadPtr(slot)));
        return Utf8(blob->GetAsString());
      }
      case dtGuid: return std::string(static_cast<const char*>(slot));
      case dtPgDate:
      case dtPgTime:
      case dtPgTimeStamp: {
        auto* o = dynamic_cast<TCustomPgTimeStamp*>(static_cast<TSharedObject*>(ReadPtr(slot)));
        // A failed cast becomes a readable text, so the case fails in its comparison instead of
        // through a null pointer.
        if (!o) return "<no object>";
        if (m.DataType == dtPgDate)
          return Utf8(TCustomPgTimeStamp::FormatIso(o->Days(), 0, false, 0, TCustomPgTimeStamp::ikDate));
        if (m.DataType == dtPgTime)
          return Utf8(TCustomPgTimeStamp::FormatIso(0, o->Ticks(), o->HasTimeZone(), o->GetTimeZoneOffset(),
                                                    TCustomPgTimeStamp::ikTime));
        // Infinity has no offset and a plain timestamp has no zone, so both are formatted without
        // one.
        if (m.SubDataType != dtPgTimeStampTZ || o->IsInfinity())
          return Utf8(TCustomPgTimeStamp::FormatIso(o->Days(), o->Ticks(), false, 0, TCustomPgTimeStamp::ikTimeStamp));
        // Local time: the server's text shows the session zone, which is the local one.
        Integer d = o->Days();
        Int64 t = o->Ticks();
        LocalTimeToUTCTime(d, t);
        // The offset is local time minus UTC in seconds, and the day difference is needed near
        // midnight. For 00:30 local and 22:30 UTC the day before, 86400 s + 1800 s - 81000 s gives
        // 7200, shown as +02.
        const Integer offset = static_cast<Integer>(((Int64{o->Days()} - d) * PgTicksPerDay + (o->Ticks() - t)) / 1000000);
        return Utf8(TCustomPgTimeStamp::FormatIso(o->Days(), o->Ticks(), true, offset, TCustomPgTimeStamp::ikTimeStamp));
      }
      case dtPgInterval: {
        auto* iv = dynamic_cast<TPgInterval*>(static_cast<TSharedObject*>(ReadPtr(slot)));
        return iv ? Utf8(TPgInterval::ConvertToString(iv->MonthsFull(), iv->Days(), iv->SecondsFull()))
                  : "<no object>";
      }
      // The number of the unhandled type appears in the failure message.
      default: return "<data type " + std::to_string(m.DataType) + ">";
    }
  }

  // Reads the stored value in the given form (binary: extended protocol; text: simple
  // protocol) and answers (rendered value, server ::text).
  std::pair<std::string, std::string> ReadBack(const TConformCase& c, const TPgConverterSettings& s, bool binary) {
    struct TRead {
      std::string Value, Text;
    } got;
    TMapped m;
    std::vector<Byte> slot;
    TSharedRef<TSharedObject> holder;
    auto prepareSlot = [&](Integer size) {
      // Twice the size leaves room for single bytes widening to UTF-16, and the fixed 64 bytes
      // cover fixed-size values when the wire form is short. Size 10 gives 84 zeroed bytes.
      slot.assign(static_cast<size_t>(std::max(size, 0)) * 2 + 64, 0);
      holder.Reset();
      // Blob types expect an object in the slot before the read. The slot has only a raw pointer,
      // so holder keeps the reference until the next preparation or the end of ReadBack.
      if (IsBlobType(m.DataType)) {
        auto blob = NewShared<TCompressedBlob>(m.DataType == dtWideMemo);
        memdata_slots::WritePtr(slot.data(), static_cast<TSharedObject*>(blob.Get()));
        holder = TSharedRef<TSharedObject>(std::move(blob));
      }
    };
    // For varchar(3) this passes 3 units: one emoji takes two, a second would need four, and so
    // VarcharNonBmp expects a single one.
    auto maxLength = [&](Integer size) {
      // In-record strings hold their declared length; long ones live in a heap buffer of Size.
      return (m.DataType == dtString || m.DataType == dtWideString) ? m.Length : size;
    };
    const TFetchFieldProc fetch = [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer fieldNo) {
      // Field 1 is v::text from the same row, so the rendered value and the server's own text come
      // from one fetch.
      if (fieldNo == 1) {
        got.Text = size < 0 ? "<null>" : ToUtf8(source.ReadString(size));
        return;
      }
      if (size < 0) {
        got.Value = "<null>";
        return;
      }
      prepareSlot(size);
      // The converter receives n and Render uses it afterwards as the length of the converted
      // value, which can differ from the size on the wire.
      Integer n = size;
      try {
        if (binary)
          TPgBinaryConverter::ReadValue(source, n, slot.data(), m.DataType, m.SubDataType, true, s, maxLength(size));
        else
          TPgTextConverter::ReadValue(source, n, slot.data(), m.DataType, m.SubDataType, true, s, maxLength(size));
        got.Value = Render(m, slot.data(), n);
      } catch (const EConvertError& e) {
        got.Value = "!";
        if (getenv("CONFORM_DEBUG")) printf("%s: %s\n", c.Name, e.what());
      }
      // The object types leave an object of their own in the slot, outside holder, so it is
      // released here, and only after Render has used it.
      if (IsObjectType(m.DataType)) {
        TSharedObject::Free(static_cast<TSharedObject*>(memdata_slots::ReadPtr(slot.data())));
      }
    };
    TPgSQLStatement stmt;
    if (binary) {
      P->PrepareStmt(&stmt, u"SELECT v, v::text FROM conform", qtSelect, {});
      // The prepared statement already describes its fields, so the mapping and the format codes
      // are settled before the bind, and the fetch callback finds m filled in.
      m = Map(c, s, stmt.FFields[0].TypeOid, stmt.FFields[0].TypeModifier);
      stmt.FFields[0].FormatCode = FormatCodeOf(m.DataType);
      stmt.FFields[1].FormatCode = 0;
      P->BindExecutePreparedStmt(&stmt, {}, true);
      while (!stmt.FNoData)
        if (P->FetchStmt(&stmt, 100, 0, nullptr, fetch) == 0) break;
      P->UnPrepareStmt(&stmt);
    } else {
      // Here the type comes from the catalogue, because m must be known before the callback sees
      // the first row and nothing is prepared that would describe the fields.
      const Rows t = Query(u"SELECT atttypid::text, atttypmod::text FROM pg_attribute WHERE attrelid = "
                           u"'conform'::regclass AND attname = 'v'");
      m = Map(c, s, static_cast<Cardinal>(std::stoul(t[0][0])), std::stoi(t[0][1]));
      P->ExecuteStmt(&stmt, u"SELECT v, v::text FROM conform", qtSelect);
      while (!stmt.FNoData)
        if (P->FetchStmt(&stmt, 100, 0, nullptr, fetch) == 0) break;
    }
    return {got.Value, got.Text};
  }

  // What a read should give for a stored text.
  static std::string ExpectedReading(const TConformCase& c, const std::string& stored, const TMapped&) {
    if (c.Read) return c.Read;
    return stored;
  }

  std::unique_ptr<TPgSQLProtocol30> P;
  TPgConverterSettings S;
};

// Normalises the server's text where the record's type shows the same value differently.
std::string ServerForm(const std::string& sqlType, std::string text) {
  if (sqlType == "float8") {
    double d = 0;
    // The server's digits are parsed and formatted again by the function that renders the slot, so
    // "9.007199254740992e+15" and the value read are compared in one notation.
    std::from_chars(text.data(), text.data() + text.size(), d);
    return text == "NaN" || text == "Infinity" || text == "-Infinity" ? text : Shortest(d);
  }
  // A match at position 0 means the name starts with numeric, so numeric(10,3) is covered too and
  // its "1.500" becomes "1.5".
  if (sqlType.rfind("numeric", 0) == 0) return NormalizeNumber(text);
  if (sqlType == "money") {
    std::string r;
    for (char ch : text)
      if (ch != '$' && ch != ',') r += ch;
    return r;
  }
  return text;
}

TEST_P(PgConvertersConformanceTest, EveryCaseThreeWays) {
  const TDbConfig& cfg = GetParam();
  for (const TConformCase& c : Cases()) {
    if ((c.Flags & kUtf8Only) && cfg.Latin1Db) continue;
#ifdef _WIN32
    // The process's zone comes from TZ=Europe/Berlin, which the Windows C library does not
    // read as a zone name (its local time follows its own TZ syntax, with US daylight rules).
    if (std::string_view(c.SqlType) == "timestamptz") continue;
#endif
    SCOPED_TRACE(c.Name);
    const TPgConverterSettings s = SettingsFor(c);
    // The offset is filled in once per case, so both writes and both reads are compared with the
    // same text.
    const std::string stored = ExpandTz(c.Stored);
    try {
      EXPECT_EQ(WriteBinary(c, s), stored) << "bound in binary";
      EXPECT_EQ(WriteInline(c, s), stored) << "inlined";
      // The null case ends after its two writes; only values go on to the read comparisons.
      if (c.Value.IsNull()) continue;
      // Both passes read the row left by WriteInline, which created the table anew after
      // WriteBinary.
      for (bool binary : {true, false}) {
        const auto [value, text] = ReadBack(c, s, binary);
        // Confirms that the row being read is still the one written, before the converted value is
        // judged.
        EXPECT_EQ(text, stored);
        const std::string expected = c.Read ? std::string(c.Read) : ServerForm(c.SqlType, stored);
        EXPECT_EQ(value, expected) << (binary ? "read in binary form" : "read in text form");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised: " << e.what();
      // An error inside a transaction block makes the server refuse further commands until a
      // rollback, which would fail the cases that follow. Outside a block the server merely warns.
      Exec(u"ROLLBACK");
    }
  }
}

// The last argument turns each configuration's Name into part of the test name, so a name may hold
// only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Databases, PgConvertersConformanceTest,
                         ::testing::Values(TDbConfig{"Utf8", false, false}, TDbConfig{"Latin1ServerUtf8Client", true, false},
                                           TDbConfig{"Latin1ServerLatin1Client", true, true}),
                         [](const ::testing::TestParamInfo<TDbConfig>& info) { return std::string(info.param.Name); });

}  // namespace
