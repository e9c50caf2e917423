/*
 * Keeps an ordered list of name/value properties and a process-wide registry that maps driver
 * names to driver classes. Names in both are matched through SameText, so letter case does not
 * distinguish them. A class has to be registered before GetDriver can use it; the first GetDriver
 * call builds the driver and later calls return the same object. The registry owns the drivers,
 * and one mutex guards its entries.
 */
#include "DbxCommon.h"

#include "RtlSysUtils.h"

#include <algorithm>

TDBXContext::~TDBXContext() = default;

// ---- TDBXProperties -------------------------------------------------------------------------

TDBXProperties::~TDBXProperties() = default;

std::vector<std::pair<UnicodeString, UnicodeString>>::const_iterator TDBXProperties::Find(
    UnicodeStringView name) const noexcept {
  return std::find_if(FItems.begin(), FItems.end(),
                      [name](const auto& item) { return SameText(item.first, name); });
}

// A missing name and a stored empty value both give an empty string; HasKey tells them apart.
UnicodeString TDBXProperties::GetValue(UnicodeStringView name) const {
  auto it = Find(name);
  return it == FItems.end() ? UnicodeString() : it->second;
}

void TDBXProperties::SetValue(UnicodeStringView name, UnicodeStringView value) {
  auto it = Find(name);
  if (it == FItems.end()) {
    // New names go to the end, so index order is insertion order.
    FItems.emplace_back(UnicodeString(name), UnicodeString(value));
  } else {
    // Find yields a const iterator, so its offset is used to reach the writable item. Only the
    // value changes: setting "USER" after "User" leaves one entry, still spelled "User".
    FItems[static_cast<size_t>(it - FItems.begin())].second = UnicodeString(value);
  }
}

bool TDBXProperties::HasKey(UnicodeStringView name) const noexcept { return Find(name) != FItems.end(); }

void TDBXProperties::Remove(UnicodeStringView name) {
  auto it = Find(name);
  if (it != FItems.end()) FItems.erase(it);
}

// Valid indexes run from 0 to Count() - 1. The reference points into the list, so removing or
// appending items can invalidate it.
const UnicodeString& TDBXProperties::Name(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FItems[static_cast<size_t>(index)].first;
}

const UnicodeString& TDBXProperties::Value(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FItems[static_cast<size_t>(index)].second;
}

// On a name clash the value from the other list wins; names found only here stay.
void TDBXProperties::AddProperties(const TDBXProperties& other) {
  for (const auto& [name, value] : other.FItems) SetValue(name, value);
}

// ---- TDBXDriver -----------------------------------------------------------------------------

TDBXDriver::TDBXDriver(const TDBXDriverDef& driverDef,
                       std::unique_ptr<TDBXProperties> driverProperties)
    : FContext(driverDef.DBXContext),
      FDriverName(driverDef.DriverName),
      FProperties(driverProperties ? std::move(driverProperties)
                                   : std::make_unique<TDBXProperties>(driverDef.DBXContext)) {}

TDBXDriver::~TDBXDriver() = default;

// ---- TDBXDriverRegistry ---------------------------------------------------------------------

namespace {

struct TRegistryEntry {
  UnicodeString Name;
  TDBXDriverClass Class;
  std::unique_ptr<TDBXDriver> Driver;
};

struct TRegistry {
  // Recursive because GetDriver runs a driver's constructor while holding it, and that constructor
  // may call the registry again on the same thread.
  std::recursive_mutex Lock;
  std::vector<TRegistryEntry> Entries;

  std::vector<TRegistryEntry>::iterator Find(UnicodeStringView name) {
    return std::find_if(Entries.begin(), Entries.end(),
                        [name](const TRegistryEntry& e) { return SameText(e.Name, name); });
  }
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

void TDBXDriverRegistry::RegisterDriverClass(UnicodeStringView name, TDBXDriverClass cls) {
  if (name.empty() || !cls) throw TDBXError(u"A driver class needs a name and a constructor");
  TRegistry& r = Registry();
  // Declared before the guard, so it is destroyed after the guard has released the mutex.
  std::unique_ptr<TDBXDriver> old;  // freed outside the lock
  std::lock_guard guard(r.Lock);
  auto it = r.Find(name);
  if (it == r.Entries.end()) {
    r.Entries.push_back({UnicodeString(name), cls, nullptr});
  } else {
    // Replacing a class also drops the driver built from the old one, which ends references handed
    // out by GetDriver. The next GetDriver builds from the new class.
    old = std::move(it->Driver);
    it->Class = cls;
  }
}

void TDBXDriverRegistry::UnloadDriver(UnicodeStringView name) {
  TRegistry& r = Registry();
  std::unique_ptr<TDBXDriver> driver;
  {
    std::lock_guard guard(r.Lock);
    auto it = r.Find(name);
    // An unknown name is ignored.
    if (it == r.Entries.end()) return;
    driver = std::move(it->Driver);
    r.Entries.erase(it);
  }
  // The driver's code may live in the package being unloaded: free it now, not later.
  driver.reset();
}

TDBXDriverClass TDBXDriverRegistry::FindDriverClass(UnicodeStringView name) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto it = r.Find(name);
  // An empty class means "not registered", which is unambiguous because RegisterDriverClass
  // refuses empty ones.
  return it == r.Entries.end() ? TDBXDriverClass{} : it->Class;
}

bool TDBXDriverRegistry::HasDriver(UnicodeStringView name) {
  return static_cast<bool>(FindDriverClass(name));
}

std::vector<UnicodeString> TDBXDriverRegistry::DriverNames() {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  std::vector<UnicodeString> names;
  for (const TRegistryEntry& e : r.Entries) names.push_back(e.Name);
  return names;
}

TDBXDriver& TDBXDriverRegistry::GetDriver(const TDBXDriverDef& def) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto it = r.Find(def.DriverName);
  if (it == r.Entries.end()) throw TDBXError(u"Unknown driver: " + def.DriverName);
  if (!it->Driver) {
    TDBXDriverClass cls = it->Class;
    std::unique_ptr<TDBXDriver> driver = cls.Create(def);
    // The constructor may have registered or unloaded names: look the entry up again.
    it = r.Find(def.DriverName);
    if (it == r.Entries.end()) throw TDBXError(u"Unknown driver: " + def.DriverName);
    it->Driver = std::move(driver);
  }
  // The reference is used after the lock is released and stays valid only until the name is
  // unloaded or registered again.
  return *it->Driver;
}
