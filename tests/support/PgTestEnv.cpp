/*
 * Finds the test server's settings, either in the process environment or in a file of shell
 * assignments. PgEnv chooses the source on each call, and PgEnvPort and PgServerAvailable build on
 * it. The file is read at most once, on the first lookup that needs it.
 */
#include "PgTestEnv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace {

// Undoes the shell quoting of one value: 'single quoted' runs and backslash escapes.
std::string Unquote(const std::string& text) {
  // For example, 'it'\''s' is the quoted run it, an escaped quote and the quoted run s, which
  // together give it's.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      // Without a closing quote the rest of the text is taken as it is.
      if (end == std::string::npos) {
        out.append(text, i + 1, std::string::npos);
        break;
      }
      out.append(text, i + 1, end - i - 1);
      i = end;
    } else if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == '"') {
      // not written by the script; dropped rather than kept in the value
    } else {
      out += c;
    }
  }
  return out;
}

// Lines of the form `export NAME=VALUE` (the `export ` is optional).
std::map<std::string, std::string> ReadEnvFile(const char* path) {
  std::map<std::string, std::string> values;
  if (path == nullptr || *path == '\0') return values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line[pos] == '#') continue;
    if (line.compare(pos, 7, "export ") == 0) pos = line.find_first_not_of(" \t", pos + 7);
    const size_t eq = line.find('=', pos);
    // Skips lines without an equals sign or without a name. If a name occurs twice, the later line
    // wins.
    if (eq == std::string::npos || eq == pos) continue;
    values[line.substr(pos, eq - pos)] = Unquote(line.substr(eq + 1));
  }
  return values;
}

// call_once lets several threads ask at the same time; the map does not change afterwards.
const std::map<std::string, std::string>& FileValues() {
  static std::once_flag once;
  static std::map<std::string, std::string> values;
  std::call_once(once, [] {
    const char* path = std::getenv("HARLIX_PG_ENV_FILE");
#ifdef HARLIX_PG_ENV_FILE_DEFAULT
    if (path == nullptr) path = HARLIX_PG_ENV_FILE_DEFAULT;
#endif
    values = ReadEnvFile(path);
  });
  return values;
}

// A non-empty port variable alone marks the environment as the source.
bool FromEnvironment() {
  const char* port = std::getenv("HARLIX_PG_PORT");
  return port != nullptr && *port != '\0';
}

}  // namespace

const char* PgEnv(const char* name) {
  if (name == nullptr) return nullptr;
  // A server started by hand wins over the fixture's file, and the two are never mixed.
  if (FromEnvironment()) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  }
  const auto& values = FileValues();
  const auto it = values.find(name);
  // The pointer refers to the static map and stays valid after the return. An empty value counts
  // as missing.
  return it != values.end() && !it->second.empty() ? it->second.c_str() : nullptr;
}

int PgEnvPort(const char* name) {
  const char* value = PgEnv(name);
  if (value == nullptr) return 0;
  char* end = nullptr;
  const long port = std::strtol(value, &end, 10);
  // The whole text must be a number from 1 to 65535: "5432x" and "70000" both give 0, the same as
  // no port.
  if (end == value || *end != '\0' || port <= 0 || port > 65535) return 0;
  return static_cast<int>(port);
}

bool PgServerAvailable() {
  return PgEnv("HARLIX_PG_HOST") != nullptr && PgEnvPort("HARLIX_PG_PORT") != 0;
}

bool PgServerRequired() {
  // Read straight from the environment, so the settings file cannot turn this on.
  const char* required = std::getenv("HARLIX_PG_REQUIRED");
  return required != nullptr && std::string(required) == "1";
}

std::string PgServerMissingMessage() {
  return "no PostgreSQL test server: run the test through ctest (fixture pgserver_start) or "
         "eval \"$(scripts/pg-test-server.sh start DIR)\" first";
}
