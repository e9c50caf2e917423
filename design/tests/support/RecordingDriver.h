// A driver connection of the IDE's framework that records what it receives: each SetOption
// (a text option's value read as the 8-bit text at its address during the call) and the
// connect arguments. Registered as a driver library under a name the tests choose.
#pragma once

#include "IdeSqlExpr.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

struct TRecordedOption {
  Integer Option;
  std::string Value;  // "n" for a number, "'text'" for a text
  bool operator==(const TRecordedOption&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TRecordedOption& o) {
  return os << o.Option << '=' << o.Value;
}

struct TDriverLog {
  std::set<Integer> TextOptions;  // ids whose value is the address of a text
  std::vector<TRecordedOption> Options;
  std::string Server, User, Password;
  int Connects = 0;
  int Disconnects = 0;
  bool Refuse = false;  // connect answers a failure
};

class TRecordingSQLConnection : public ISQLConnection {
public:
  explicit TRecordingSQLConnection(TDriverLog& log) noexcept : FLog(log) {}
  Word connect(const char* ServerName, const char* UserName, const char* Password) override {
    if (FLog.Refuse) return 1;
    FLog.Server = ServerName;
    FLog.User = UserName;
    FLog.Password = Password;
    ++FLog.Connects;
    return 0;
  }
  Word disconnect() override {
    ++FLog.Disconnects;
    return 0;
  }
  Word SetOption(Integer option, NativeInt value) override {
    if (FLog.TextOptions.count(option))
      FLog.Options.push_back({option, "'" + std::string(reinterpret_cast<const char*>(value)) + "'"});
    else
      FLog.Options.push_back({option, std::to_string(value)});
    return 0;
  }
  std::string getErrorMessage() override { return "connection refused by the recording driver"; }

private:
  TDriverLog& FLog;
};

// Registers the recording driver as LibraryName / GetDriverFunc for the lifetime of this object.
class TRecordingDriverLibrary {
public:
  TRecordingDriverLibrary(UnicodeString library, UnicodeString func, TDriverLog& log)
      : FLibrary(std::move(library)), FFunc(std::move(func)) {
    RegisterSQLDriverLibrary(FLibrary, FFunc, [&log](const UnicodeString&) -> std::unique_ptr<ISQLConnection> {
      return std::make_unique<TRecordingSQLConnection>(log);
    });
  }
  ~TRecordingDriverLibrary() { RegisterSQLDriverLibrary(FLibrary, FFunc, nullptr); }
  TRecordingDriverLibrary(const TRecordingDriverLibrary&) = delete;
  TRecordingDriverLibrary& operator=(const TRecordingDriverLibrary&) = delete;

private:
  UnicodeString FLibrary, FFunc;
};
