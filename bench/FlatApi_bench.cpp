// Rows read through the flat driver API, as a framework application reads them, beside libpq
// doing the same work. 1,000,000 rows of (int4, int8, float8, numeric(12,2), text,
// timestamptz, bool, bytea): the driver library is loaded by path with dlopen and every value
// goes through its DBXRow_ getter into the framework's C type; libpq reads the same rows as
// text (each value converted into the same C types) and as binary. The driver runs with
// FetchAll on (every row in memory) and off (one block at a time), the latter also over a
// tenth of the rows: its peak memory must not grow with the row count.
//
// Each benchmark reports wall time (real), the process's CPU time (cpu_s: every thread of the
// client, the driver's reader thread included), the growth of resident memory over the run
// (rss_growth_mb, sampled every 4,096 rows) and rows per second. A table of the ratios to the
// libpq text run is printed at the end. Every run checks the row count and the int4 sum.
//
// Needs the test server's settings in the environment:
//   eval "$(scripts/pg-test-server.sh start /tmp/pg-bench)"; scripts/bench.sh FlatApi
#include "BenchMain.h"

#include <libpq-fe.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using H = void*;
using I = int32_t;
using Text = const char16_t*;

// An empty variable counts as unset, so the fallbacks below also apply to a variable exported
// without a value.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
// The plain cluster: the timings are the protocol's, not TLS's.
const char* Port() { return Env("HARLIX_PG_NOSSL_PORT") ? Env("HARLIX_PG_NOSSL_PORT") : Env("HARLIX_PG_PORT"); }
const char* Database() { return Env("HARLIX_PG_DB") ? Env("HARLIX_PG_DB") : "harlix_utf8"; }
// Widens byte by byte, which is right for ASCII only: the statement, host, port and database name
// passed through here must not contain anything else.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Every value derives from g, so the expected answer is known without a table. Row 3 gives i = 3,
// b = 3000, f = 1.5, n = 0.03, t = 'row number 3', three seconds past midnight, o = false and y =
// the bytes 00 00 00 03. No column is ever null.
std::string Sql(int64_t rows) {
  return "SELECT CAST(g AS int4) AS i, CAST(g AS int8) * 1000 AS b, CAST(g AS float8) * 0.5 AS f, "
         "CAST(g % 100000 AS numeric(12,2)) / 100 AS n, 'row number ' || g AS t, "
         "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS ts, g % 2 = 0 AS o, "
         "int4send(CAST(g AS int4)) AS y FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

// ---- Measuring ----------------------------------------------------------------------------------

double ProcessCpuSeconds() {
  // User and system time of all threads, summed since the process started, so one run's cost is a
  // difference of two readings.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. An unreadable file gives 0 instead of stopping the benchmark.
int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

// One run's figures: the start's, the peak's.
class TMeter {
public:
  // FPeak copies FBase, which works because FBase is declared, and so initialized, before it.
  // Memory still resident from an earlier run belongs to the base, so it does not count as growth.
  TMeter() : FCpu(ProcessCpuSeconds()), FBase(ResidentBytes()), FPeak(FBase) {}
  void Sample(int64_t row) {
    // Reading /proc costs far more than reading a row, so only rows divisible by 4096 take a
    // sample: 244 samples over 1,000,000 rows.
    if ((row & 4095) == 0) FPeak = std::max(FPeak, ResidentBytes());
  }
  double Cpu() const { return ProcessCpuSeconds() - FCpu; }
  // Takes one more reading at the call, so growth after the last sampled row counts too. FPeak
  // starts at FBase and only rises, so the result is never negative.
  double GrowthMB() const { return static_cast<double>(std::max(FPeak, ResidentBytes()) - FBase) / (1024.0 * 1024.0); }

private:
  double FCpu;
  int64_t FBase;
  int64_t FPeak;
};

struct TFigures {
  double Wall = 0, Cpu = 0, GrowthMB = 0;
};
std::map<std::string, TFigures> gFigures;  // by benchmark name, the best run

void Report(benchmark::State& state, const std::string& name, double wall, const TMeter& meter, int64_t rows) {
  // Read once, before the other work of this function, so that the counter and the table show the
  // same figure.
  const double cpu = meter.Cpu();
  state.counters["cpu_s"] = cpu;
  state.counters["rss_growth_mb"] = meter.GrowthMB();
  // kIsRate divides the count by the elapsed time of the whole benchmark. The assignment keeps the
  // rows of a single iteration, which matches because the registrations fix one iteration.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  TFigures& f = gFigures[name];
  // A name seen for the first time gets a zeroed entry, so Wall == 0 means no run yet. The three
  // figures are replaced together and always come from the same run.
  if (f.Wall == 0 || wall < f.Wall) f = {wall, cpu, meter.GrowthMB()};
}

struct TChecksum {
  int64_t Rows = 0;
  int64_t Sum = 0;
  int64_t Bytes = 0;
};

// The int4 column holds 1 to rows, so its sum is rows * (rows + 1) / 2: 500,000,500,000 for a
// million rows, which needs 64 bits. Bytes is not compared. On false the benchmark is already
// marked as failed and the caller has to leave its loop.
bool Check(benchmark::State& state, const TChecksum& c, int64_t rows) {
  if (c.Rows == rows && c.Sum == rows * (rows + 1) / 2) return true;
  state.SkipWithError(("wrong answer: " + std::to_string(c.Rows) + " rows, sum " + std::to_string(c.Sum)).c_str());
  return false;
}

// ---- The driver through its flat API ------------------------------------------------------------

class TDriver {
public:
  TDriver() {
    // RTLD_NOW reports unresolved symbols here and not in the middle of a timed run. RTLD_LOCAL
    // keeps the library's symbols out of global lookup, so they are reached through dlsym.
    FLib = dlopen(HARLIX_DRIVER_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!FLib) std::fprintf(stderr, "dlopen: %s\n", dlerror());
  }
  ~TDriver() {
    if (FLib) dlclose(FLib);
  }
  template <class F>
  F* Fn(const char* name) const {
    // F has to spell the exported function's exact signature: the cast accepts any type, and a
    // mismatch would pass wrong arguments.
    return reinterpret_cast<F*>(dlsym(FLib, name));
  }
  bool Loaded() const { return FLib != nullptr; }

private:
  void* FLib = nullptr;
};

TDriver& Driver() {
  // Loaded at the first call and kept until the program exits, so every session uses the same copy
  // and loading is not timed.
  static TDriver driver;
  return driver;
}

// A connected connection of the driver; nullptr with the reason in error.
struct TFlatSession {
  H Driver = nullptr;
  H Connection = nullptr;
  H Command = nullptr;
  std::string Error;

  // Opens driver, connection and command in that order and returns at the first reported failure
  // with Error set. Handles obtained until then stay in the members, and the destructor closes
  // them, so a half-opened session needs no special care.
  explicit TFlatSession(bool fetchAll) {
    // The member Driver hides the function of the same name inside this struct, hence the leading
    // ::.
    const TDriver& d = ::Driver();
    if (!d.Loaded()) {
      Error = "the driver library did not load";
      return;
    }
    const std::vector<std::pair<std::u16string, std::u16string>> driverProps = {
        {u"GetDriverFunc", u"getSQLDriverPostgreSQL"},
        {u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver290.bpl"}};
    std::vector<Text> names, values;
    // The pointers refer to the strings inside driverProps. The loop binds by reference; with
    // copies they would dangle after each pass.
    for (const auto& [n, v] : driverProps) names.push_back(n.c_str()), values.push_back(v.c_str());
    std::vector<char16_t> message(256, u'\0');
    if (d.Fn<I(I, Text const*, Text const*, char16_t*, H*)>("DBXLoader_GetDriver")(
            static_cast<I>(names.size()), names.data(), values.data(), message.data(), &Driver) != 0) {
      Error = "no driver";
      return;
    }
    d.Fn<I(H, H*)>("DBXDriver_CreateConnection")(Driver, &Connection);
    const std::vector<std::pair<std::u16string, std::u16string>> props = {
        {u"HostName", U(Env("HARLIX_PG_HOST") ? Env("HARLIX_PG_HOST") : "127.0.0.1") + u":" + U(Port() ? Port() : "5432")},
        {u"Database", U(Database())},
        {u"User_Name", u"harlix_trust"},
        {u"Password", u""},
        {u"SSLMode", u"disable"},
        {u"EnableLargeint", u"True"},
        {u"FetchAll", fetchAll ? u"True" : u"False"}};
    // The vectors are reused, and their size is passed as the property count, so the driver's
    // properties have to go first.
    names.clear();
    values.clear();
    for (const auto& [n, v] : props) names.push_back(n.c_str()), values.push_back(v.c_str());
    if (d.Fn<I(H, I, Text const*, Text const*)>("DBXConnection_Connect")(Connection, static_cast<I>(names.size()),
                                                                         names.data(), values.data()) != 0) {
      Error = "connect failed (is the test server's environment set?)";
      return;
    }
    d.Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(Connection, u"Dbx.SQL", &Command);
    d.Fn<I(H, I)>("DBXCommand_SetRowSetSize")(Command, 1000);
  }
  ~TFlatSession() {
    const TDriver& d = ::Driver();
    // Closed in the reverse order of creation, the command before its connection and the
    // connection before its driver; a handle that was never obtained is null and skipped.
    if (Command) d.Fn<I(H)>("DBXBase_Close")(Command);
    if (Connection) d.Fn<I(H)>("DBXBase_Close")(Connection);
    if (Driver) d.Fn<I(H)>("DBXBase_Close")(Driver);
  }
};

// Column type codes as DBXReader_GetColumnMetadata returns them; the row loop chooses its getters
// by them.
constexpr I kBlob = 3, kWide = 26;

void BM_FlatApi(benchmark::State& state) {
  const bool fetchAll = state.range(0) != 0;
  const int64_t rows = state.range(1);
  // Connecting happens before the loop and is not timed. The session's destructor closes
  // everything on each return path.
  TFlatSession session(fetchAll);
  if (!session.Error.empty()) {
    state.SkipWithError(session.Error.c_str());
    return;
  }
  const TDriver& d = Driver();
  // The entry points are looked up once, so the row loop pays for the calls alone and not for a
  // dlsym per value.
  const auto prepare = d.Fn<I(H, Text, I)>("DBXCommand_Prepare");
  const auto execute = d.Fn<I(H, H*)>("DBXCommand_Execute");
  const auto next = d.Fn<I(H)>("DBXReader_Next");
  const auto metadata = d.Fn<I(H, I, char16_t*, I*, I*, I*, I*, I*, I*)>("DBXReader_GetColumnMetadata");
  const auto getInt32 = d.Fn<I(H, I, int32_t*, I*)>("DBXRow_GetInt32");
  const auto getInt64 = d.Fn<I(H, I, int64_t*, I*)>("DBXRow_GetInt64");
  const auto getDouble = d.Fn<I(H, I, double*, I*)>("DBXRow_GetDouble");
  const auto getBcd = d.Fn<I(H, I, uint8_t*, I*)>("DBXRow_GetBcd");
  const auto getWide = d.Fn<I(H, I, char16_t*, I*)>("DBXRow_GetWideString");
  const auto getStamp = d.Fn<I(H, I, uint8_t*, I*)>("DBXRow_GetTimeStamp");
  const auto getBool = d.Fn<I(H, I, uint8_t*, I*)>("DBXRow_GetBoolean");
  const auto getLength = d.Fn<I(H, I, int64_t*, I*)>("DBXRow_GetByteLength");
  const auto getBytes = d.Fn<I(H, I, int64_t, uint8_t*, int64_t, int64_t, int64_t, int64_t*, I*)>("DBXRow_GetBytes");
  const std::u16string sql = U(Sql(rows));
  const std::string name = std::string("flat FetchAll ") + (fetchAll ? "on" : "off") + " " + std::to_string(rows);

  for (auto _ : state) {
    // The clock and the meter start before prepare, so the figures cover the statement's execution
    // and the metadata calls as well as the rows.
    const auto start = std::chrono::steady_clock::now();
    TMeter meter;
    TChecksum sum;
    H reader = nullptr;
    if (prepare(session.Command, sql.c_str(), 0) != 0 || execute(session.Command, &reader) != 0 || !reader) {
      state.SkipWithError("execute failed");
      return;
    }
    I types[8] = {};
    I lengths[8] = {};
    // The types and lengths of the eight columns are read once, because they hold for the whole
    // result; the loop needs them for the text and bytea columns.
    for (I c = 0; c < 8; ++c) {
      char16_t columnName[260];
      I sub = 0, precision = 0, scale = 0, flags = 0;
      metadata(reader, c, columnName, &types[c], &sub, &lengths[c], &precision, &scale, &flags);
    }
    int32_t i4 = 0;
    int64_t i8 = 0;
    double f8 = 0;
    // The getters for these three receive no buffer size, so the arrays themselves have to be
    // large enough for the forms the driver writes.
    uint8_t bcd[34];
    uint8_t stamp[16];
    uint8_t flag[4];
    // Room for the column's declared length plus a terminator. A declared length below 64, zero
    // included, still gives 65 units.
    std::vector<char16_t> text(static_cast<size_t>(std::max<I>(lengths[4], 64)) + 1);
    std::vector<uint8_t> bytes(64);
    I isNull = 0;
    // Any nonzero result ends the loop, whether end of data or an error; a run broken off early is
    // then caught by Check, because rows are missing.
    while (next(reader) == 0) {
      getInt32(reader, 0, &i4, &isNull);
      getInt64(reader, 1, &i8, &isNull);
      getDouble(reader, 2, &f8, &isNull);
      getBcd(reader, 3, bcd, &isNull);
      int64_t length = 0, read = 0;
      // The text column arrives either as a wide string, read in one call, or as a long value,
      // whose length is asked first and then passed to the byte getter.
      if (types[4] == kWide) {
        getWide(reader, 4, text.data(), &isNull);
      } else {
        getLength(reader, 4, &length, &isNull);
        // The length is in bytes and the vector counts two-byte units. With 65 units, or 130
        // bytes, a value of 200 bytes grows it to 101 units, or 202 bytes; the larger buffer stays
        // for later rows.
        if (static_cast<size_t>(length) > text.size() * 2) text.resize(static_cast<size_t>(length) / 2 + 1);
        getBytes(reader, 4, 0, reinterpret_cast<uint8_t*>(text.data()), static_cast<int64_t>(text.size() * 2) - 1, 0,
                 length, &read, &isNull);
      }
      getStamp(reader, 5, stamp, &isNull);
      getBool(reader, 6, flag, &isNull);
      // The length is asked for the work it costs, as an application would ask it; the value is
      // always the four bytes of int4send, hence the fixed 4 below.
      if (types[7] == kBlob) getLength(reader, 7, &length, &isNull);
      getBytes(reader, 7, 0, bytes.data(), static_cast<int64_t>(bytes.size()) - 1, 0, 4, &read, &isNull);
      benchmark::DoNotOptimize(f8);
      benchmark::DoNotOptimize(bcd);
      benchmark::DoNotOptimize(stamp);
      sum.Sum += i4;
      // Makes use of i8 without changing the total: the column is g * 1000, always even, so the
      // added bit is 0.
      sum.Bytes += read + (i8 & 1);
      // Incremented before sampling, so the first memory sample falls on row 4096 and not on the
      // first row.
      meter.Sample(++sum.Rows);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!Check(state, sum, rows)) return;
    Report(state, name, wall, meter, rows);
  }
}

// ---- libpq --------------------------------------------------------------------------------------

// The framework's forms of the values, as the driver's getters give them.
struct TRow {
  int32_t I4;
  int64_t I8;
  double F8;
  int64_t Numeric;  // scaled by 100
  // 63 characters and a terminator, which both converters enforce by cutting longer values; the
  // longest text of the query, 'row number 1000000', has 18.
  char16_t Text[64];
  struct {
    int16_t Year;
    uint16_t Month, Day, Hour, Minute, Second;
    uint32_t Fractions;
  } Stamp;
  uint16_t Bool;
  uint8_t Bytes[64];
  int32_t ByteCount;
};

int64_t ParseScaled(const char* s) {
  bool negative = *s == '-';
  if (negative) ++s;
  int64_t v = 0;
  int places = -1;
  for (; *s; ++s) {
    if (*s == '.') {
      places = 0;
      continue;
    }
    v = v * 10 + (*s - '0');
    if (places >= 0) ++places;
  }
  for (; places < 2; ++places) v *= 10;
  return negative ? -v : v;
}

// Turns days since 1970-01-01 into a Gregorian date. Years are counted from March, so the leap day
// comes last and month lengths follow one formula. For 19723: z = 739191, era 5, day 8706 of the
// era, year 23, day 306 of that year, mp = 10, which gives day 1, month 1 and, with the January
// correction, year 2024.
void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are lowered first to get the floor; an era
  // is 400 years, or 146,097 days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  y = static_cast<int>(yoe + era * 400) + (m <= 2);
}

// Digits sort below letters in ASCII, and setting bit 0x20 makes a letter lowercase, so both 'f'
// and 'F' give 15. Other characters are not rejected.
int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

void FromText(PGresult* r, int row, TRow& out) {
  out.I4 = static_cast<int32_t>(std::strtol(PQgetvalue(r, row, 0), nullptr, 10));
  out.I8 = std::strtoll(PQgetvalue(r, row, 1), nullptr, 10);
  out.F8 = std::strtod(PQgetvalue(r, row, 2), nullptr);
  out.Numeric = ParseScaled(PQgetvalue(r, row, 3));
  const char* t = PQgetvalue(r, row, 4);
  size_t k = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended. Each byte
  // becomes one unit, which is enough for the ASCII text of the query.
  for (; t[k] && k < 63; ++k) out.Text[k] = static_cast<char16_t>(static_cast<unsigned char>(t[k]));
  out.Text[k] = 0;
  // 2024-01-01 00:00:01+00
  const char* s = PQgetvalue(r, row, 5);
  // Each field sits at a fixed offset of the ISO form, and atoi stops at the separator after it:
  // offset 5 of the sample above gives 1 for the month, offset 17 gives 1 for the second.
  // Fractions can stay 0, since the query adds whole seconds.
  out.Stamp.Year = static_cast<int16_t>(std::atoi(s));
  out.Stamp.Month = static_cast<uint16_t>(std::atoi(s + 5));
  out.Stamp.Day = static_cast<uint16_t>(std::atoi(s + 8));
  out.Stamp.Hour = static_cast<uint16_t>(std::atoi(s + 11));
  out.Stamp.Minute = static_cast<uint16_t>(std::atoi(s + 14));
  out.Stamp.Second = static_cast<uint16_t>(std::atoi(s + 17));
  out.Stamp.Fractions = 0;
  out.Bool = PQgetvalue(r, row, 6)[0] == 't';
  const char* y = PQgetvalue(r, row, 7) + 2;  // \x
  int n = 0;
  // Two hex digits make one byte: \x00000003 gives 00 00 00 03. Stops at the end of the string or
  // when the 64 bytes are full.
  for (; y[0] && y[1] && n < 64; y += 2) out.Bytes[n++] = static_cast<uint8_t>(Hex(y[0]) << 4 | Hex(y[1]));
  out.ByteCount = n;
}

// Binary values come in network byte order and at any alignment, so they are copied with memcpy
// and then swapped; the unconditional swap assumes a little-endian machine.
uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
uint16_t Be16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}

void FromBinary(PGresult* r, int row, TRow& out) {
  out.I4 = static_cast<int32_t>(Be32(PQgetvalue(r, row, 0)));
  out.I8 = static_cast<int64_t>(Be64(PQgetvalue(r, row, 1)));
  // The double is swapped as an integer, and its bits are then copied over; a numeric conversion
  // would change the value.
  const uint64_t bits = Be64(PQgetvalue(r, row, 2));
  std::memcpy(&out.F8, &bits, 8);
  // numeric: ndigits, weight, sign, dscale, then base-10000 digits
  const char* n = PQgetvalue(r, row, 3);
  const int digits = Be16(n);
  // The weight is signed: 0.05 has the single digit group 500 with weight -1, which would read as
  // 65535 without the cast.
  const int weight = static_cast<int16_t>(Be16(n + 2));
  int64_t v = 0;
  for (int i = 0; i < digits; ++i) v = v * 10000 + Be16(n + 8 + 2 * i);
  // Trailing zero groups are not sent, so they are put back here: 20000 arrives as the one group 2
  // with weight 1, e starts at -1 and one pass makes 20000.
  for (int e = digits - 1 - weight; e < 0; ++e) v *= 10000;
  // scale to hundredths: the digits end at weight - digits + 1 base-10000 places
  const int fractionGroups = digits - 1 - weight;
  // 123.45 arrives as the groups 123 and 4500 with weight 0: v = 1234500, one fraction group, and
  // v / 100 = 12345. This relies on at most one fraction group, which the two decimals of the
  // query ensure. A whole number has none and is multiplied by 100.
  out.Numeric = fractionGroups > 0 ? v / 100 : v * 100;
  if (Be16(n + 4) == 0x4000) out.Numeric = -out.Numeric;
  const char* t = PQgetvalue(r, row, 4);
  const int length = std::min(PQgetlength(r, row, 4), 63);
  for (int k = 0; k < length; ++k) out.Text[k] = static_cast<char16_t>(static_cast<unsigned char>(t[k]));
  out.Text[length] = 0;
  const int64_t us = static_cast<int64_t>(Be64(PQgetvalue(r, row, 5)));  // since 2000-01-01 UTC
  int64_t days = us / 86400000000LL, rest = us % 86400000000LL;
  // The remainder takes the sign of us, so times before 2000 need a borrow: -1 microsecond becomes
  // day -1 with 86,399,999,999 microseconds.
  if (rest < 0) rest += 86400000000LL, --days;
  int y;
  unsigned m, d;
  // 10957 days lie between 1970-01-01, where CivilFromDays starts, and 2000-01-01. Day 8766 thus
  // becomes 19723, which is 2024-01-01.
  CivilFromDays(days + 10957, y, m, d);
  out.Stamp = {static_cast<int16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d),
               static_cast<uint16_t>(rest / 3600000000LL), static_cast<uint16_t>(rest / 60000000 % 60),
               static_cast<uint16_t>(rest / 1000000 % 60), static_cast<uint32_t>(rest / 1000 % 1000)};
  out.Bool = PQgetvalue(r, row, 6)[0] != 0;
  out.ByteCount = std::min(PQgetlength(r, row, 7), 64);
  std::memcpy(out.Bytes, PQgetvalue(r, row, 7), static_cast<size_t>(out.ByteCount));
}

PGconn* LibpqConnect() {
  const std::string info = std::string("host=") + (Env("HARLIX_PG_HOST") ? Env("HARLIX_PG_HOST") : "127.0.0.1") +
                           " port=" + (Port() ? Port() : "5432") + " dbname=" + Database() +
                           " user=harlix_trust sslmode=disable";
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // PQconnectdb returns an object even when the connection fails, and it has to be freed as
    // well. On success the caller owns the connection and calls PQfinish.
    PQfinish(c);
    return nullptr;
  }
  // Dates as the driver's session has them.
  PQclear(PQexec(c, "SET TIME ZONE 'UTC'"));
  return c;
}

// mode 0: text, whole result; 1: binary, whole result; 2: text, one row at a time.
void BM_Libpq(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int64_t rows = state.range(1);
  PGconn* c = LibpqConnect();
  if (!c) {
    state.SkipWithError("libpq connect failed (is the test server's environment set?)");
    return;
  }
  const std::string sql = Sql(rows);
  // Indexed by mode, so the order has to follow the mode numbers; PrintRatios finds its base run
  // by the first name.
  const char* names[] = {"libpq text", "libpq binary", "libpq text single-row"};
  const std::string name = std::string(names[mode]) + " " + std::to_string(rows);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TMeter meter;
    TChecksum sum;
    TRow row{};
    // Works for a whole result as well as for a result of one row, so the three modes share the
    // conversion and the counting. It does not free the result; the callers do.
    const auto take = [&](PGresult* r) {
      const int n = PQntuples(r);
      for (int i = 0; i < n; ++i) {
        if (mode == 1) FromBinary(r, i, row);
        else FromText(r, i, row);
        benchmark::DoNotOptimize(row);
        sum.Sum += row.I4;
        sum.Bytes += row.ByteCount + (row.I8 & 1);
        meter.Sample(++sum.Rows);
      }
    };
    if (mode == 2) {
      PQsendQuery(c, sql.c_str());
      // Has to come after PQsendQuery and before the first PQgetResult; otherwise libpq collects
      // the whole result in memory.
      PQsetSingleRowMode(c);
      // Read until null, which leaves the connection ready for another query. The closing result
      // has no rows and adds nothing; an error result has none either and shows up in Check.
      while (PGresult* r = PQgetResult(c)) {
        take(r);
        PQclear(r);
      }
    } else {
      // Modes 0 and 1 are also libpq's codes for text and binary results, so mode is passed
      // directly as the result format.
      PGresult* r = PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, mode);
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        // Reported before PQclear, because the message belongs to the result. break, unlike
        // return, still reaches PQfinish.
        state.SkipWithError(PQresultErrorMessage(r));
        PQclear(r);
        break;
      }
      take(r);
      PQclear(r);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!Check(state, sum, rows)) break;
    Report(state, name, wall, meter, rows);
  }
  PQfinish(c);
}

constexpr int64_t kRows = 1000000;

// One iteration, because a single pass already covers up to a million rows; UseRealTime makes wall
// time the reported time, so waiting for the server counts.
BENCHMARK(BM_Libpq)->ArgNames({"mode", "rows"})->Args({0, kRows})->Args({1, kRows})->Args({2, kRows})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatApi)->ArgNames({"fetchall", "rows"})->Args({1, kRows})->Args({0, kRows / 10})->Args({0, kRows})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintRatios() {
  // The key has to be composed exactly as in BM_Libpq. When a filter left that run out, or it
  // failed, there is nothing to divide by and no table is printed.
  const auto base = gFigures.find("libpq text " + std::to_string(kRows));
  if (base == gFigures.end() || base->second.Wall <= 0) return;
  std::printf("\n%-34s %9s %9s %10s %8s %8s\n", "best run", "wall s", "cpu s", "rss+ MB", "wall/pq", "cpu/pq");
  // Rows appear in the order of their names. The base is always the full-size run, so the
  // 100,000-row line shows about 0.1 when its speed per row equals libpq's.
  for (const auto& [name, f] : gFigures)
    std::printf("%-34s %9.3f %9.3f %10.1f %8.2f %8.2f\n", name.c_str(), f.Wall, f.Cpu, f.GrowthMB,
                f.Wall / base->second.Wall, base->second.Cpu > 0 ? f.Cpu / base->second.Cpu : 0.0);
  std::printf("(ratios to libpq text over %lld rows; rss+ is resident memory grown during the run)\n",
              static_cast<long long>(kRows));
}

}  // namespace

// Written out instead of using HARLIX_BENCHMARK_MAIN because the table is printed at the end, and
// because this program reaches the driver only through the library loaded by path, without
// starting units itself.
int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  // Runs after the benchmarks have filled gFigures, so the table follows their own report.
  PrintRatios();
  return 0;
}
