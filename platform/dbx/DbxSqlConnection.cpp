/*
 * Keeps one process-wide list of driver names in registration order, holding a mutex around each
 * read or change of it.
 */
#include "DbxSqlConnection.h"

#include "RtlSysUtils.h"

#include <algorithm>
#include <mutex>

namespace {

struct TDriverList {
  std::mutex Lock;
  std::vector<UnicodeString> Names;

  // Takes no lock itself: the caller must hold Lock, and must use the iterator before releasing
  // it.
  std::vector<UnicodeString>::iterator Find(UnicodeStringView name) {
    return std::find_if(Names.begin(), Names.end(),
                        [name](const UnicodeString& n) { return SameText(n, name); });
  }
};

TDriverList& List() {
  // Built on the first call, so a driver can register even during static initialization.
  static TDriverList list;
  return list;
}

}  // namespace

namespace TSQLConnectionDrivers {

void RegisterDriver(UnicodeStringView name) {
  TDriverList& l = List();
  std::lock_guard guard(l.Lock);
  if (!name.empty() && l.Find(name) == l.Names.end()) l.Names.emplace_back(name);
}

void UnregisterDriver(UnicodeStringView name) {
  TDriverList& l = List();
  std::lock_guard guard(l.Lock);
  auto it = l.Find(name);
  if (it != l.Names.end()) l.Names.erase(it);
}

bool IsRegistered(UnicodeStringView name) {
  TDriverList& l = List();
  std::lock_guard guard(l.Lock);
  return l.Find(name) != l.Names.end();
}

std::vector<UnicodeString> DriverNames() {
  TDriverList& l = List();
  std::lock_guard guard(l.Lock);
  // The copy is made before the guard releases the lock.
  return l.Names;
}

}  // namespace TSQLConnectionDrivers
