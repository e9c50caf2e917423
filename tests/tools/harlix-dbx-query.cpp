// harlix-dbx-query: a small dbExpress host. It loads the framework package (which names the
// driver library and its entry point in its driver properties), lets the framework's loader
// load libharlix41.so and bind its flat API by name, connects with the properties given on the
// command line, runs one SQL text with optional "?" parameters and prints the rows as a table
// (NULL as NULL). A failure goes to stderr and the exit status is 1.
//
//   harlix-dbx-query [--package PATH] [--driver-dir DIR] [--param VALUE]... [--password-env VAR]
//                    [Name=Value]... "SQL"
//
// Name=Value pairs are connection properties (HostName, Database, User_Name, SSLMode, ...).
// The password is only taken from the environment variable that --password-env names.
#include "DbxCommon.h"
#include "DbxDynalink.h"
#include "DbxPackages.h"
#include "RtlSysUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TOptions {
  std::string Package = HARLIX_DEFAULT_PACKAGE;
  std::string DriverDir = HARLIX_DEFAULT_DRIVER_DIR;
  std::vector<std::pair<std::string, std::string>> Properties;
  std::vector<std::string> Params;
  std::string PasswordEnv;
  std::string Sql;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "harlix-dbx-query: %s\nusage: harlix-dbx-query [--package PATH] [--driver-dir DIR] "
               "[--param VALUE]... [--password-env VAR] [Name=Value]... \"SQL\"\n",
               why);
  std::exit(2);
}

TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--package") o.Package = next();
    else if (a == "--driver-dir") o.DriverDir = next();
    else if (a == "--param") o.Params.push_back(next());
    else if (a == "--password-env") o.PasswordEnv = next();
    else if (a.rfind("--", 0) == 0) Usage(("unknown option " + a).c_str());
    else if (const auto eq = a.find('='); eq != std::string::npos && o.Sql.empty() && i + 1 < argc)
      o.Properties.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    else if (o.Sql.empty()) o.Sql = a;
    else Usage("more than one SQL text");
  }
  if (o.Sql.empty()) Usage("no SQL text");
  return o;
}

std::string Hex(const TBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s = "\\x";
  for (Byte b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string Text(const Variant& v) {
  if (v.IsNull() || v.IsEmpty()) return "NULL";
  if (v.VType() == (varArray | varByte)) return Hex(v.Bytes());
  return ToUtf8(v.AsString());
}

void Print(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cells.size(); ++c)
      std::printf("%s%-*s", c ? " | " : "", static_cast<int>(width[c]), cells[c].c_str());
    std::printf("\n");
  };
  line(header);
  for (size_t c = 0; c < header.size(); ++c) std::printf("%s%s", c ? "-+-" : "", std::string(width[c], '-').c_str());
  std::printf("\n");
  for (const auto& row : rows) line(row);
  std::printf("(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
}

int Run(const TOptions& o) {
  std::unique_ptr<TDBXPackage> package = TDBXPackage::Load(o.Package);
  TDBXHostContext context(o.DriverDir);
  TDBXDriverDef def{&context, u"BrenlowPostgreSQL", nullptr};
  TDBXDriver& driver = TDBXDriverRegistry::GetDriver(def);

  TDBXProperties properties;
  for (const auto& [name, value] : o.Properties) properties.SetValue(FromUtf8(name), FromUtf8(value));
  if (!o.PasswordEnv.empty()) {
    const char* password = std::getenv(o.PasswordEnv.c_str());
    if (!password) {
      std::fprintf(stderr, "harlix-dbx-query: the environment variable %s is not set\n", o.PasswordEnv.c_str());
      return 2;
    }
    properties.SetValue(u"Password", FromUtf8(password));
  }

  int status = 0;
  {
    std::unique_ptr<TDBXConnection> connection = driver.CreateConnection(properties);
    connection->Open();
    std::unique_ptr<TDBXCommand> command = connection->CreateCommand();
    command->Prepare(FromUtf8(o.Sql), static_cast<Integer>(o.Params.size()));
    for (size_t i = 0; i < o.Params.size(); ++i)
      command->SetParameter(static_cast<Integer>(i), Variant(FromUtf8(o.Params[i])));
    if (TDBXReader* reader = command->Execute()) {
      std::vector<std::string> header;
      for (Integer c = 0; c < reader->ColumnCount(); ++c) header.push_back(ToUtf8(reader->ColumnName(c)));
      std::vector<std::vector<std::string>> rows;
      while (reader->Next()) {
        auto& row = rows.emplace_back();
        for (Integer c = 0; c < reader->ColumnCount(); ++c) row.push_back(Text(reader->Value(c)));
      }
      Print(header, rows);
    } else {
      std::printf("%lld row(s) affected\n", static_cast<long long>(command->RowsAffected()));
    }
    connection->Close();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = Parse(argc, argv);
  try {
    return Run(options);
  } catch (const Exception& e) {
    std::fprintf(stderr, "error: %s\n", ToUtf8(e.Message()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}
