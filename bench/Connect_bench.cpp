// Connect cost per SSL mode against the test server (scripts/pg-test-server.sh), next to
// libpq's PQconnectdb with the same settings: SCRAM in the clear, SCRAM-SHA-256-PLUS over TLS
// without a CA, and SCRAM-SHA-256-PLUS with verify-full. Each benchmark makes 50 connects
// with each client (connect, disconnect; once before timing also a query that checks the
// connection's TLS state) and
// reports both medians and their ratio. The iteration time is the driver's median.
//
// The server comes from the HARLIX_PG_* variables (eval "$(scripts/pg-test-server.sh start
// DIR)"); scripts/bench.sh starts one when none is set.
#include "BenchMain.h"

#include "CLRClasses.h"
#include "PgSQLProtocol.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int Connects = 50;

struct TMode {
  _TSSLMode Mode;
  const char* LibpqMode;
  bool WithCA;
};

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
double Millis(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

constexpr const char* SslQuery = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

// One connect of the driver; with check, also whether the connection uses TLS as it should.
bool HarlixConnect(const TMode& m, const TSSLOptions& ssl, bool check) {
  TPgSQLProtocol30 p;
  p.SetUseUnicode(true);
  p.SetClientEncoding(Encoding::UTF8());
  p.SetSSLOptions(m.Mode, &ssl);
  p.Connect(FromUtf8(Env("HARLIX_PG_HOST")), std::atoi(Env("HARLIX_PG_PORT")), 30, u"harlix_utf8", u"harlix_scram",
            u"pw_scram", u"harlix-bench");
  bool ok = true;
  if (check) {
    TPgSQLResultSet rs(&p);
    rs.Open(FromUtf8(SslQuery));
    ok = rs.RecordsCount() == 1 && rs.GetValue(0, 0) == (m.Mode == _smDisable ? u"f" : u"t");
  }
  p.Disconnect();
  return ok;
}

bool LibpqConnect(const std::string& conninfo, const TMode& m, bool check) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok && check) {
    PGresult* r = PQexec(c, SslQuery);
    ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
         std::string(PQgetvalue(r, 0, 0)) == (m.Mode == _smDisable ? "f" : "t");
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

void BM_Connect(benchmark::State& state, TMode m) {
  if (!Env("HARLIX_PG_HOST") || !Env("HARLIX_PG_PORT") || !Env("HARLIX_PG_CA")) {
    state.SkipWithError("no test server: eval \"$(scripts/pg-test-server.sh start DIR)\" first");
    return;
  }
  TSSLOptions ssl;
  if (m.WithCA) ssl.SetCA(FromUtf8(Env("HARLIX_PG_CA")));
  std::string conninfo = std::string("host=") + Env("HARLIX_PG_HOST") + " port=" + Env("HARLIX_PG_PORT") +
                         " dbname=harlix_utf8 user=harlix_scram password=pw_scram application_name=harlix-bench"
                         " gssencmode=disable sslmode=" + m.LibpqMode;
  if (m.Mode != _smDisable) conninfo += " channel_binding=require";
  if (m.WithCA) conninfo += std::string(" sslrootcert=") + Env("HARLIX_PG_CA");

  try {
    if (!HarlixConnect(m, ssl, true)) {
      state.SkipWithError("the driver's connection gave a wrong answer");
      return;
    }
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("the driver could not connect: ") + e.what()).c_str());
    return;
  }
  if (!LibpqConnect(conninfo, m, true)) {
    state.SkipWithError("libpq could not connect with the same settings");
    return;
  }

  for (auto _ : state) {
    std::vector<double> harlix, libpq;
    for (int i = 0; i < Connects; ++i) {
      harlix.push_back(Millis([&] { HarlixConnect(m, ssl, false); }));
      libpq.push_back(Millis([&] { LibpqConnect(conninfo, m, false); }));
    }
    const double h = Median(harlix);
    const double l = Median(libpq);
    state.SetIterationTime(h / 1000);
    state.counters["harlix_ms"] = h;
    state.counters["libpq_ms"] = l;
    state.counters["ratio"] = h / l;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Connect, DisableScram, TMode{_smDisable, "disable", false})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connect, RequireScramPlusNoCA, TMode{_smRequire, "require", false})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connect, VerifyFullScramPlus, TMode{_smVerifyFull, "verify-full", true})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

HARLIX_BENCHMARK_MAIN();
