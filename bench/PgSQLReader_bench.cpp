// Block fetch of 1,000,000 rows (an int4 and a text) from the test server, with and without
// the background reader: straight from the wire in blocks of 25 rows, as a record set reads
// when nothing reads ahead, against the first block from the wire and the rest from the read
// stream that the engine's reader thread fills meanwhile. The argument is the consumer's own
// work per row (0: none, else that many rounds of a small hash), which the reader can
// overlap. libpq in single-row mode is the baseline. Every run checks the row count and the
// sum of the first column.
//
// Needs the test server's settings in the environment:
//   eval "$(scripts/pg-test-server.sh start /tmp/pg-bench)"; scripts/bench.sh PgSQLReader
#include "BenchMain.h"

#include "CLRClasses.h"
#include "PgSQLReader.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr Int64 Rows = 1000000;
constexpr Integer Block = 25;
constexpr Int64 ExpectedSum = Rows * (Rows + 1) / 2;
constexpr const char* Sql = "SELECT g, 'row number ' || g FROM generate_series(1, 1000000) g";

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The plain cluster: the timings are the protocol's, not TLS's.
const char* Port() { return Env("HARLIX_PG_NOSSL_PORT") ? Env("HARLIX_PG_NOSSL_PORT") : Env("HARLIX_PG_PORT"); }

const char* Database() { return Env("HARLIX_PG_DB") ? Env("HARLIX_PG_DB") : "harlix_utf8"; }

std::unique_ptr<TPgSQLProtocol30> Connect() {
  auto engine = std::make_unique<TPgSQLProtocol30>();
  engine->SetUseUnicode(true);
  engine->SetClientEncoding(Encoding::UTF8());
  engine->SetSSLOptions(_smDisable, nullptr);
  engine->Connect(FromUtf8(Env("HARLIX_PG_HOST")), std::atoi(Port()), 30, FromUtf8(Database()), u"harlix_trust", u"",
                  u"harlix-bench");
  return engine;
}

// The consumer's work on one row.
inline void Work(Int64 rounds, Int64 value) {
  UInt64 h = static_cast<UInt64>(value);
  for (Int64 i = 0; i < rounds; ++i) h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  benchmark::DoNotOptimize(h);
}

struct TSums {
  Int64 Count = 0;
  Int64 Sum = 0;
  Int64 TextBytes = 0;
  Int64 Rounds = 0;
};

TFetchFieldProc Consumer() {
  return [](TPgBufferProvider& source, Integer size, void* block, Integer, Integer fieldNo) {
    auto& sums = *static_cast<TSums*>(block);
    if (fieldNo == 0) {
      const std::span<const Byte> bytes = source.ReadBytesView(size);
      Int64 v = 0;
      std::from_chars(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<const char*>(bytes.data()) + size, v);
      ++sums.Count;
      sums.Sum += v;
      Work(sums.Rounds, v);
    } else {
      sums.TextBytes += static_cast<Int64>(source.ReadString(size).size());
    }
  };
}

bool Check(benchmark::State& state, const TSums& sums) {
  if (sums.Count == Rows && sums.Sum == ExpectedSum) return true;
  state.SkipWithError("wrong answer: rows or their sum differ");
  return false;
}

bool ServerKnown(benchmark::State& state) {
  if (Env("HARLIX_PG_HOST") && Port()) return true;
  state.SkipWithError("no test server: eval \"$(scripts/pg-test-server.sh start DIR)\" first");
  return false;
}

void BM_BlockFetchFromTheWire(benchmark::State& state) {
  if (!ServerKnown(state)) return;
  auto p = Connect();
  for (auto _ : state) {
    TSums sums;
    sums.Rounds = state.range(0);
    TPgSQLStatement stmt;
    p->ExecuteStmt(&stmt, FromUtf8(Sql), qtSelect);
    while (!stmt.FNoData) p->FetchStmt(&stmt, Block, 0, &sums, Consumer());
    if (!Check(state, sums)) return;
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_BlockFetchWithBackgroundReader(benchmark::State& state) {
  if (!ServerKnown(state)) return;
  auto p = Connect();
  auto* reader = dynamic_cast<TPgSQLReader*>(p->Reader());
  if (!reader) {
    state.SkipWithError("the engine has no background reader");
    return;
  }
  for (auto _ : state) {
    TSums sums;
    sums.Rounds = state.range(0);
    TPgSQLStatement stmt;
    auto& stream = *dynamic_cast<TPgSQLReadStream*>(stmt.ReadStream());
    p->Lock();
    p->ExecuteStmt(&stmt, FromUtf8(Sql), qtSelect);
    p->FetchStmt(&stmt, Block, 0, &sums, Consumer());
    if (!stmt.FNoData) {
      stream.Reset(p.get());
      stream.SetClientEncoding(p->Net()->ClientEncoding());
      reader->Run(stream);
    }
    p->Unlock();
    while (!stream.AllRowsRead()) stream.FetchStmt(*p, Block, &sums, Consumer());
    if (!Check(state, sums)) return;
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_LibpqSingleRowMode(benchmark::State& state) {
  if (!ServerKnown(state)) return;
  const std::string conninfo = std::string("host=") + Env("HARLIX_PG_HOST") + " port=" + Port() +
                               " dbname=" + Database() + " user=harlix_trust sslmode=disable";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  for (auto _ : state) {
    TSums sums;
    sums.Rounds = state.range(0);
    PQsendQuery(conn, Sql);
    PQsetSingleRowMode(conn);
    while (PGresult* res = PQgetResult(conn)) {
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        const char* g = PQgetvalue(res, 0, 0);
        Int64 v = 0;
        std::from_chars(g, g + PQgetlength(res, 0, 0), v);
        ++sums.Count;
        sums.Sum += v;
        Work(sums.Rounds, v);
        sums.TextBytes += PQgetlength(res, 0, 1);
      }
      PQclear(res);
    }
    if (!Check(state, sums)) break;
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * Rows);
}

BENCHMARK(BM_BlockFetchFromTheWire)->Arg(0)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockFetchWithBackgroundReader)->Arg(0)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibpqSingleRowMode)->Arg(0)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

HARLIX_BENCHMARK_MAIN();
