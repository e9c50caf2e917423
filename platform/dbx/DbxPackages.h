// Stand-in of the framework's run-time packages: a package is a shared library whose units
// start when the host loads it and stop, in reverse order, before the host unloads it.
//
// A package exports three C functions (each catches everything it calls):
//   const char16_t* DBXPackage_Description();           // e.g. "Brenlow PostgreSQL DBX Driver"
//   Integer DBXPackage_Initialize(char16_t* message, Integer capacity);  // 0, or 1 and a text
//   void DBXPackage_Finalize();
// and keeps its units in a TDBXPackageUnitList, in the order they must start.
#pragma once

#include "RtlTypes.h"

#include <memory>
#include <span>
#include <string>

struct TDBXPackageUnit {
  const char* Name;
  void (*Initialize)();  // may be nullptr
  void (*Finalize)();    // may be nullptr
};

// The units of one package and how many of them have started.
class TDBXPackageUnitList {
public:
  explicit TDBXPackageUnitList(std::span<const TDBXPackageUnit> units) : FUnits(units) {}
  // Starts every unit once, in order. When one fails, the started ones are stopped in reverse
  // order and the exception passes on. Calling it again while started does nothing.
  void Initialize();
  // Stops the started units in reverse order; a failing step does not keep the others from
  // running.
  void Finalize() noexcept;
  bool Initialized() const noexcept { return FActive; }

  // The package's DBXPackage_Initialize: Initialize, with a failure's text copied (cut to
  // capacity - 1 characters, terminated) into message.
  Integer ExportInitialize(char16_t* message, Integer capacity) noexcept;

private:
  std::span<const TDBXPackageUnit> FUnits;
  size_t FStarted = 0;
  bool FActive = false;
};

// A package loaded by a host. Loading runs its initialization; freeing the object runs its
// finalization and then unloads the library.
class TDBXPackage {
public:
  // Raises TDBXError "Unable to load package <path>: <system text>", "Package <path> does not
  // export <function>" or "Package <path> failed to initialize: <text>".
  static std::unique_ptr<TDBXPackage> Load(const std::string& path);
  ~TDBXPackage();
  TDBXPackage(const TDBXPackage&) = delete;
  TDBXPackage& operator=(const TDBXPackage&) = delete;

  const std::string& Path() const noexcept { return FPath; }
  UnicodeString Description() const;

private:
  TDBXPackage(void* handle, std::string path) : FHandle(handle), FPath(std::move(path)) {}

  void* FHandle;
  std::string FPath;
  const char16_t* (*FDescription)() = nullptr;
  void (*FFinalize)() = nullptr;
};
