/*
 * Loads packages from shared libraries and starts and stops the units inside them. The host side
 * opens a library, resolves its three exports and calls the initializing one. The unit list keeps
 * a count of started units, which decides what gets stopped. A failed start leaves the list as a
 * return code and a text, not as an exception.
 */
#include "DbxPackages.h"

#include "DbxCommon.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>

void TDBXPackageUnitList::Initialize() {
  if (FActive) return;
  FActive = true;
  try {
    for (; FStarted < FUnits.size(); ++FStarted) {
      if (FUnits[FStarted].Initialize) FUnits[FStarted].Initialize();
    }
  } catch (...) {
    // FStarted still indexes the unit that threw, so only the units before it are stopped: if unit
    // 2 throws, units 1 and 0 are finalized.
    Finalize();
    throw;
  }
}

void TDBXPackageUnitList::Finalize() noexcept {
  while (FStarted > 0) {
    --FStarted;
    if (FUnits[FStarted].Finalize) {
      try {
        FUnits[FStarted].Finalize();
      } catch (...) {
        // The remaining units must still stop.
      }
    }
  }
  FActive = false;
}

Integer TDBXPackageUnitList::ExportInitialize(char16_t* message, Integer capacity) noexcept {
  UnicodeString text;
  try {
    Initialize();
    return 0;
  } catch (const Exception& e) {
    try { text = e.Message(); } catch (...) {}
  } catch (const std::exception& e) {
    try { text = FromUtf8(e.what()); } catch (...) {}
  } catch (...) {
    try { text = u"Unknown exception"; } catch (...) {}
  }
  if (message && capacity > 0) {
    // One place is kept for the terminator, so a capacity of 512 takes at most 511 characters.
    size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
    std::copy_n(text.data(), n, message);
    message[n] = u'\0';
  }
  return 1;
}

std::unique_ptr<TDBXPackage> TDBXPackage::Load(const std::string& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw TDBXError(u"Unable to load package " + FromUtf8(path) + u": " +
                    FromUtf8(why ? why : "unknown error"));
  }
  // From here the object owns the handle, so a throw below closes the library through the
  // destructor.
  std::unique_ptr<TDBXPackage> package(new TDBXPackage(handle, path));
  auto symbol = [&](const char* name) {
    void* sym = dlsym(handle, name);
    if (!sym) throw TDBXError(u"Package " + FromUtf8(path) + u" does not export " + FromUtf8(name));
    return sym;
  };
  package->FDescription = reinterpret_cast<const char16_t* (*)()>(symbol("DBXPackage_Description"));
  auto initialize = reinterpret_cast<Integer (*)(char16_t*, Integer)>(symbol("DBXPackage_Initialize"));
  auto finalize = reinterpret_cast<void (*)()>(symbol("DBXPackage_Finalize"));
  char16_t message[512] = {};
  if (initialize(message, 512) != 0)
    throw TDBXError(u"Package " + FromUtf8(path) + u" failed to initialize: " + UnicodeString(message));
  // Only an initialized package is finalized.
  package->FFinalize = finalize;
  return package;
}

TDBXPackage::~TDBXPackage() {
  // The finalizer is code inside the library, so it must run before dlclose.
  if (FFinalize) FFinalize();
  if (FHandle) dlclose(FHandle);
}

UnicodeString TDBXPackage::Description() const {
  const char16_t* text = FDescription ? FDescription() : nullptr;
  return text ? UnicodeString(text) : UnicodeString();
}
