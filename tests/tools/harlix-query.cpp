// harlix-query: runs one SQL text through the protocol engine (simple query road) and prints
// every result as a table: column names, values as text, NULL for null, then the row count.
//
//   harlix-query [--host H] [--port P] [--user U] [--password-env VAR] [--database D]
//                [--sslmode MODE] [--ca FILE] SQL
//
// The password is read from the environment variable VAR, never from the command line, so it
// does not show in the process list. Server errors go to stderr with their SQLSTATE; the exit
// code is then 1 (2 for a bad command line).
#include "CLRClasses.h"
#include "KyVio.h"
#include "PgError.h"
#include "PgSQLProtocol.h"
#include "RtlExcept.h"
#include "RtlUnits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: harlix-query [--host H] [--port P] [--user U] [--password-env VAR] [--database D]\n"
    "                    [--sslmode disable|allow|prefer|require|verify-ca|verify-full] [--ca FILE] SQL\n";

struct TOptions {
  std::string Host = "localhost";
  int Port = 5432;
  std::string User;
  std::string PasswordEnv;
  std::string Database;
  _TSSLMode SSLMode = _smPrefer;
  std::string CA;
  std::string Sql;
};

struct TUsageError {
  std::string Text;
};

std::optional<_TSSLMode> ParseSSLMode(std::string_view s) {
  if (s == "disable") return _smDisable;
  if (s == "allow") return _smAllow;
  if (s == "prefer") return _smPrefer;
  if (s == "require") return _smRequire;
  if (s == "verify-ca") return _smVerifyCA;
  if (s == "verify-full") return _smVerifyFull;
  return std::nullopt;
}

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  bool haveSql = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw TUsageError{"missing value for " + std::string(arg)};
      return argv[++i];
    };
    if (arg == "--host") {
      o.Host = value();
    } else if (arg == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const long port = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port < 1 || port > 65535) throw TUsageError{"bad port: " + v};
      o.Port = static_cast<int>(port);
    } else if (arg == "--user") {
      o.User = value();
    } else if (arg == "--password-env") {
      o.PasswordEnv = value();
    } else if (arg == "--database") {
      o.Database = value();
    } else if (arg == "--sslmode") {
      const std::string v = value();
      const auto mode = ParseSSLMode(v);
      if (!mode) throw TUsageError{"bad sslmode: " + v};
      o.SSLMode = *mode;
    } else if (arg == "--ca") {
      o.CA = value();
    } else if (arg == "--password") {
      throw TUsageError{"--password is not accepted; put the password in an environment variable and use --password-env"};
    } else if (arg.size() > 1 && arg[0] == '-' && !haveSql) {
      throw TUsageError{"unknown option: " + std::string(arg)};
    } else if (!haveSql) {
      o.Sql = argv[i];
      haveSql = true;
    } else {
      throw TUsageError{"only one SQL text is taken"};
    }
  }
  if (!haveSql) throw TUsageError{"no SQL text"};
  if (o.User.empty()) throw TUsageError{"--user is required"};
  if (o.Database.empty()) o.Database = o.User;
  return o;
}

// Starts the library's units for the run, as loading the driver does.
class TUnitsScope {
public:
  TUnitsScope() { InitializeUnits(); }
  ~TUnitsScope() { FinalizeUnits(); }
  TUnitsScope(const TUnitsScope&) = delete;
  TUnitsScope& operator=(const TUnitsScope&) = delete;
};

const char* SeverityName(TPgSeverity s) {
  switch (s) {
    case sError: return "ERROR";
    case sFatal: return "FATAL";
    case sPanic: return "PANIC";
    case sWarning: return "WARNING";
    case sNotice: return "NOTICE";
    case sDebug: return "DEBUG";
    case sInfo: return "INFO";
    case sLog: return "LOG";
    case sUnknown: return "ERROR";
  }
  return "ERROR";
}

void PrintServerMessage(const EPgError& e) {
  const std::string code = ToUtf8(e.ErrorCode());
  std::fprintf(stderr, "%s:  %s", SeverityName(e.Severity()), ToUtf8(e.Message()).c_str());
  // Only a five-character code is an SQLSTATE; the engine's own failures carry none.
  if (code.size() == 5) std::fprintf(stderr, " (SQLSTATE %s)", code.c_str());
  std::fputc('\n', stderr);
  if (!e.DetailMsg().empty()) std::fprintf(stderr, "DETAIL:  %s\n", ToUtf8(e.DetailMsg()).c_str());
  if (!e.Hint().empty()) std::fprintf(stderr, "HINT:  %s\n", ToUtf8(e.Hint()).c_str());
}

// Code points of a UTF-8 text: the column width on a terminal for most scripts.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Pad(const std::string& s, std::size_t width) { return s + std::string(width - Width(s), ' '); }

// One line of the table, without the padding of its last column.
void PrintLine(std::string line) {
  line.erase(line.find_last_not_of(' ') + 1);
  std::printf("%s\n", line.c_str());
}

using TRow = std::vector<std::string>;

void PrintTable(const std::vector<std::string>& names, const std::vector<TRow>& rows) {
  std::vector<std::size_t> widths(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    widths[c] = Width(names[c]);
    for (const TRow& r : rows) widths[c] = std::max(widths[c], Width(r[c]));
  }
  std::string line;
  for (std::size_t c = 0; c < names.size(); ++c) line += (c ? " | " : " ") + Pad(names[c], widths[c]);
  PrintLine(line);
  line.clear();
  for (std::size_t c = 0; c < names.size(); ++c) line += (c ? "-+-" : "-") + std::string(widths[c], '-');
  std::printf("%s-\n", line.c_str());
  for (const TRow& r : rows) {
    line.clear();
    for (std::size_t c = 0; c < names.size(); ++c) line += (c ? " | " : " ") + Pad(r[c], widths[c]);
    PrintLine(line);
  }
  std::printf("(%zu %s)\n", rows.size(), rows.size() == 1 ? "row" : "rows");
}

void PrintCommand(const TPgSQLStatement& stmt) {
  const std::string tag = ToUtf8(stmt.FStmtType);
  if (tag == "INSERT" || tag == "UPDATE" || tag == "DELETE" || tag == "MERGE" || tag == "COPY") {
    std::printf("%s (%d %s)\n", tag.c_str(), stmt.FRowsAffected, stmt.FRowsAffected == 1 ? "row" : "rows");
  } else {
    std::printf("%s\n", tag.empty() ? "OK" : tag.c_str());
  }
}

std::vector<std::string> ColumnNames(const TPgSQLStatement& stmt) {
  std::vector<std::string> names;
  for (Integer i = 0; i < stmt.FFieldsCount; ++i) names.push_back(ToUtf8(stmt.FFields[i].FieldName));
  return names;
}

void Run(const TOptions& o) {
  UnicodeString password;
  if (!o.PasswordEnv.empty()) {
    const char* p = std::getenv(o.PasswordEnv.c_str());
    if (!p) throw TUsageError{"environment variable " + o.PasswordEnv + " is not set"};
    password = FromUtf8(p);
  }
  TSSLOptions ssl;
  if (!o.CA.empty()) ssl.SetCA(FromUtf8(o.CA));

  TPgSQLProtocol30 p;
  p.SetUseUnicode(true);
  p.SetClientEncoding(Encoding::UTF8());
  p.SetOnNotice([](TPgErrors& notices) {
    for (Integer i = 0; i < notices.Count(); ++i) {
      const EPgError& n = notices.GetError(i);
      std::fprintf(stderr, "%s:  %s\n", SeverityName(n.Severity()), ToUtf8(n.Message()).c_str());
    }
  });
  p.SetSSLOptions(o.SSLMode, &ssl);
  // An IPv6 address (also an IPv4 one written in IPv6 form) needs the IPv6 resolver.
  const TIPVersion ip = o.Host.find(':') != std::string::npos ? ivIPBoth : ivIPv4;
  p.Connect(FromUtf8(o.Host), o.Port, 30, FromUtf8(o.Database), FromUtf8(o.User), password, u"harlix-query", ip);
  // The texts go out and come back as UTF-8: the server must convert to and from it, whatever
  // the database's own encoding.
  if (p.GetServerParameter(u"client_encoding") != u"UTF8") {
    TPgSQLStatement set;
    p.ExecuteStmt(&set, u"SET client_encoding TO 'UTF8'", qtUnknown);
  }

  TPgSQLStatement stmt;
  p.ExecuteStmt(&stmt, FromUtf8(o.Sql), qtUnknown);
  const TFetchFieldProc collect = [](TPgBufferProvider& source, Integer size, void* block, Integer, Integer fieldNo) {
    auto& rows = *static_cast<std::vector<TRow>*>(block);
    if (fieldNo == 0) rows.emplace_back();
    rows.back().push_back(size < 0 ? "NULL" : ToUtf8(source.ReadString(size)));
  };
  if (stmt.FFieldsCount == 0) PrintCommand(stmt);
  // A text of several statements: each further result follows, also one without rows.
  for (bool more = stmt.FFieldsCount > 0; more;) {
    const std::vector<std::string> names = ColumnNames(stmt);
    std::vector<TRow> rows;
    while (!stmt.FNoData) p.FetchStmt(&stmt, 1000, 0, &rows, collect);
    PrintTable(names, rows);
    more = p.NextResult(&stmt);
    if (more) std::printf("\n");
  }
  p.CloseStmt(&stmt);
  p.Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    options = ParseArgs(argc, argv);
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "harlix-query: %s\n%s", e.Text.c_str(), kUsage);
    return 2;
  }
  try {
    TUnitsScope units;
    Run(options);
    std::fflush(stdout);
    return 0;
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "harlix-query: %s\n", e.Text.c_str());
    return 2;
  } catch (const EPgError& e) {
    std::fflush(stdout);
    PrintServerMessage(e);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "harlix-query: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "harlix-query: unknown failure\n");
  }
  return 1;
}
