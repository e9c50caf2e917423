// 1,000,000 rows of mixed types (int4, int8, float8, bool, varchar(40), timestamp) read
// through the PostgreSQL record set in blocks of 500 rows, beside libpq doing the same work:
// the binary results decoded into the same C++ types (32- and 64-bit integers, a double, a
// bool, the string's bytes copied into a fixed buffer, the timestamp in the framework's native
// form: milliseconds since 0001-01-01 as a double). The connection maps int8 to a 64-bit
// integer (prEnableFMTBCD), as an application that reads int8 as an integer sets it.
// libpq runs twice, once holding the whole result (PQexecParams) and once in single-row
// mode, the way that does not hold it. Every run checks the row count and the sums.
//
// The argument picks the record set's road: 0 in a transaction (each round trip fills one
// block from the wire and prefetches up to 50 rows), 1 outside any transaction, where the
// engine's background reader copies the rows ahead. The counters of one run:
//   recordset_ms, libpq_ms, libpq_single_ms  times of one pass, averaged over the iterations;
//   ratio, ratio_single                      record set time over each libpq time;
//   allocs_per_row                            heap allocations per row during the record
//                                             set's pass, all threads.
//
// Needs the test server's settings in the environment:
//   eval "$(scripts/pg-test-server.sh start /tmp/pg-bench)"; scripts/bench.sh PgRecordSet
#include "BenchMain.h"

#include "CLRClasses.h"
#include "KyProps.h"
#include "PgClasses.h"

#include <libpq-fe.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// ---- Heap allocations, counted while a pass of the record set runs ---------------------------

namespace {
std::atomic<bool> GCounting{false};
std::atomic<Int64> GAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (GCounting.load(std::memory_order_relaxed)) GAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (GCounting.load(std::memory_order_relaxed)) GAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
// The replaced operator new takes its memory from malloc; GCC cannot see that once these are
// inlined into delete expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr Int64 Rows = 1000000;
constexpr Integer Block = 500;
constexpr Int64 ExpectedSum = Rows * (Rows + 1) / 2;
constexpr const char* Sql =
    "SELECT g::int4 AS i, g::int8 * 3 AS b, g / 4.0::float8 AS f, g % 2 = 0 AS o, "
    "('row number ' || g)::varchar(40) AS s, timestamp '2026-01-01' + g * interval '1 second' AS t "
    "FROM generate_series(1, 1000000) g";

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The plain cluster: the timings are the protocol's, not TLS's.
const char* Port() { return Env("HARLIX_PG_NOSSL_PORT") ? Env("HARLIX_PG_NOSSL_PORT") : Env("HARLIX_PG_PORT"); }

const char* Database() { return Env("HARLIX_PG_DB") ? Env("HARLIX_PG_DB") : "harlix_utf8"; }

bool ServerKnown(benchmark::State& state) {
  if (Env("HARLIX_PG_HOST") && Port()) return true;
  state.SkipWithError("no test server: eval \"$(scripts/pg-test-server.sh start DIR)\" first");
  return false;
}

// One row as both sides decode it.
struct TRow {
  Integer I = 0;
  Int64 B = 0;
  double F = 0;
  bool O = false;
  char S[41] = {};
  Integer SLen = 0;
  double T = 0;  // milliseconds since 0001-01-01
};

struct TSums {
  Int64 Count = 0;
  Int64 SumI = 0;
  Int64 SumB = 0;
  double SumF = 0;
  Int64 Even = 0;
  Int64 TextBytes = 0;
  double LastT = 0;

  void Add(const TRow& r) {
    ++Count;
    SumI += r.I;
    SumB += r.B;
    SumF += r.F;
    Even += r.O ? 1 : 0;
    TextBytes += r.SLen;
    LastT = r.T;
  }
};

// Day 1 is 0001-01-01; 2000-01-01 is day 730120.
constexpr double MsecsAt2000 = 730120.0 * 86400e3;
// 2026-01-01 00:00:00 plus one million seconds.
constexpr double LastTimeStamp = MsecsAt2000 + 9497.0 * 86400e3 + 1e9;

bool Check(benchmark::State& state, const TSums& s, const char* side) {
  const bool ok = s.Count == Rows && s.SumI == ExpectedSum && s.SumB == 3 * ExpectedSum &&
                  std::fabs(s.SumF - ExpectedSum / 4.0) < 1 && s.Even == Rows / 2 &&
                  std::fabs(s.LastT - LastTimeStamp) < 1e-3;
  if (!ok) state.SkipWithError((std::string("wrong answer from ") + side).c_str());
  return ok;
}

// ---- The record set ---------------------------------------------------------------------------

std::unique_ptr<TPgSQLConnection> Connect() {
  auto c = std::make_unique<TPgSQLConnection>();
  c->SetServer(FromUtf8(Env("HARLIX_PG_HOST")));
  c->SetUsername(u"harlix_trust");
  c->SetProp(prPort, Variant(std::atoi(Port())));
  c->SetProp(prDatabase, Variant(FromUtf8(Database())));
  c->SetProp(prMultipleConnections, Variant(false));
  c->SetProp(prEnableFMTBCD, Variant(true));
  c->Connect(UnicodeString());
  return c;
}

TSums ReadThroughRecordSet(TPgSQLConnection& c) {
  TPgSQLRecordSet rs;
  rs.SetConnection(&c);
  rs.SetSQL(FromUtf8(Sql));
  rs.SetProp(prFetchAll, Variant(false));
  rs.SetProp(prUniDirectional, Variant(true));
  rs.SetProp(prFetchRows, Variant(Block));
  rs.Open();
  TFieldDesc* f[6];
  for (Integer i = 0; i < 6; ++i) f[i] = rs.Fields().GetItems(i);
  TRecBufPtr buf = rs.NewRecBuf();
  TSums sums;
  TRow row;
  Word len = 0;
  bool blank = false;
  for (;;) {
    rs.GetNextRecord(buf.get());
    if (rs.GetEOF()) break;
    rs.GetField(f[0], buf.get(), &row.I, len, blank);
    rs.GetField(f[1], buf.get(), &row.B, len, blank);
    rs.GetField(f[2], buf.get(), &row.F, len, blank);
    Word o = 0;
    rs.GetField(f[3], buf.get(), &o, len, blank);
    row.O = o != 0;
    rs.GetField(f[4], buf.get(), row.S, len, blank);
    row.SLen = len;
    rs.GetField(f[5], buf.get(), &row.T, len, blank);
    sums.Add(row);
  }
  rs.Close();
  return sums;
}

// ---- libpq, binary results --------------------------------------------------------------------

PGconn* LibpqConnect(benchmark::State& state) {
  const std::string conninfo = std::string("host=") + Env("HARLIX_PG_HOST") + " port=" + Port() +
                               " dbname=" + Database() + " user=harlix_trust sslmode=disable";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

UInt64 Be64(const char* p) {
  UInt64 v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

Cardinal Be32(const char* p) {
  Cardinal v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Microseconds since 2000-01-01 as milliseconds since 0001-01-01.
double PgTimeStampToMsecs(Int64 us) { return MsecsAt2000 + static_cast<double>(us) / 1000.0; }

void DecodeRow(const PGresult* res, int r, TRow& row) {
  row.I = static_cast<Integer>(Be32(PQgetvalue(res, r, 0)));
  row.B = static_cast<Int64>(Be64(PQgetvalue(res, r, 1)));
  row.F = std::bit_cast<double>(Be64(PQgetvalue(res, r, 2)));
  row.O = PQgetvalue(res, r, 3)[0] != 0;
  row.SLen = std::min(PQgetlength(res, r, 4), 40);
  std::memcpy(row.S, PQgetvalue(res, r, 4), static_cast<std::size_t>(row.SLen));
  row.S[row.SLen] = 0;
  row.T = PgTimeStampToMsecs(static_cast<Int64>(Be64(PQgetvalue(res, r, 5))));
}

TSums ReadThroughLibpq(PGconn* conn) {
  TSums sums;
  TRow row;
  PGresult* res = PQexecParams(conn, Sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    const int n = PQntuples(res);
    for (int r = 0; r < n; ++r) {
      DecodeRow(res, r, row);
      sums.Add(row);
    }
  }
  PQclear(res);
  return sums;
}

TSums ReadThroughLibpqSingleRow(PGconn* conn) {
  TSums sums;
  TRow row;
  PQsendQueryParams(conn, Sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
  PQsetSingleRowMode(conn);
  while (PGresult* res = PQgetResult(conn)) {
    if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
      DecodeRow(res, 0, row);
      sums.Add(row);
    }
    PQclear(res);
  }
  return sums;
}

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point from) { return std::chrono::duration<double>(TClock::now() - from).count(); }

void BM_MixedRowsRecordSetBesideLibpq(benchmark::State& state) {
  if (!ServerKnown(state)) return;
  const bool inTransaction = state.range(0) == 0;
  std::unique_ptr<TPgSQLConnection> c = Connect();
  PGconn* conn = LibpqConnect(state);
  if (!conn) return;
  double recordSet = 0, libpq = 0, libpqSingle = 0;
  Int64 allocations = 0;
  for (auto _ : state) {
    if (inTransaction) c->GetInternalTransaction()->StartTransaction();
    GAllocations = 0;
    GCounting = true;
    TClock::time_point t0 = TClock::now();
    const TSums viaRecordSet = ReadThroughRecordSet(*c);
    const double elapsed = Seconds(t0);
    GCounting = false;
    allocations += GAllocations;
    if (inTransaction) c->GetInternalTransaction()->Commit();
    recordSet += elapsed;
    state.SetIterationTime(elapsed);
    if (!Check(state, viaRecordSet, "the record set")) break;

    t0 = TClock::now();
    const TSums viaLibpq = ReadThroughLibpq(conn);
    libpq += Seconds(t0);
    if (!Check(state, viaLibpq, "libpq")) break;

    t0 = TClock::now();
    const TSums viaSingleRow = ReadThroughLibpqSingleRow(conn);
    libpqSingle += Seconds(t0);
    if (!Check(state, viaSingleRow, "libpq in single-row mode")) break;
  }
  PQfinish(conn);
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["recordset_ms"] = 1000 * recordSet / n;
  state.counters["libpq_ms"] = 1000 * libpq / n;
  state.counters["libpq_single_ms"] = 1000 * libpqSingle / n;
  state.counters["ratio"] = libpq > 0 ? recordSet / libpq : 0;
  state.counters["ratio_single"] = libpqSingle > 0 ? recordSet / libpqSingle : 0;
  state.counters["allocs_per_row"] = static_cast<double>(allocations) / (n * Rows);
  state.SetItemsProcessed(state.iterations() * Rows);
}

BENCHMARK(BM_MixedRowsRecordSetBesideLibpq)
    ->ArgName("background")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

HARLIX_BENCHMARK_MAIN();
