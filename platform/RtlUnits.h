// Ordered start-up and shut-down of the library's units.
//
// A unit that builds shared tables or objects declares its steps with RTL_UNIT. The
// declaration is constant data placed in a linker section, so no C++ static initialiser
// runs and nothing depends on the order in which files are initialised. The steps run
// only when InitializeUnits is called: once when the library is loaded (RtlLibraryInit.cpp)
// and, in tests, from the test environment. FinalizeUnits runs the shut-down steps in the
// reverse order.
//
// Order: smaller runs first; equal orders run by unit name. Bands by layer:
//   100-199 platform, 200-299 core library (Vesk/Common), 300-399 SQL-monitor client
//   (Zerith), 400-499 PostgreSQL layer, 500-599 driver interface (Dbx), 700-799 design-time
//   package.
//
// Unit state touched by the steps must be constant-initialised (a constinit pointer,
// std::unique_ptr, std::atomic or a plain zero-initialised value): the steps may run
// before the dynamic initialisers of other files at library load.
//
//   namespace { std::unique_ptr<TTable> gTable; void Init() {...} void Fini() {...} }
//   RTL_UNIT("KyParser", 230, Init, Fini);
#pragma once

#include "RtlTypes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

using TUnitProc = void (*)();

struct TUnitEntry {
  const char* Name;
  int Order;
  TUnitProc Initialize;  // may be nullptr
  TUnitProc Finalize;    // may be nullptr
};

#define RTL_UNIT_CONCAT2(a, b) a##b
#define RTL_UNIT_CONCAT(a, b) RTL_UNIT_CONCAT2(a, b)
#define RTL_UNIT(name, order, init, fini)                                                 \
  [[gnu::used, gnu::section("harlix_units")]] static constinit const ::TUnitEntry          \
      RTL_UNIT_CONCAT(RtlUnitEntry_, __COUNTER__){name, order, init, fini}

// Adds a unit at run time (tests, units loaded late). When the units are already
// initialised its start-up step runs at once. Answers false when a unit of that name is
// already known (nothing is added).
bool RegisterUnit(const char* name, int order, TUnitProc init, TUnitProc fini);

// Runs every start-up step once, in order. Calling it again while initialised does
// nothing. When a step throws, the steps already run are finalised in reverse and the
// exception passes on. Thread-safe.
void InitializeUnits();
// Runs the shut-down steps of the initialised units in reverse order; a step that throws
// is skipped over (the others still run). Then InitializeUnits may run again.
void FinalizeUnits() noexcept;
bool UnitsInitialized() noexcept;
// Names of the initialised units in start-up order (diagnostics, tests).
std::vector<std::string> InitializedUnitNames();

// A unit's process-wide object that owns a thread: made on first use, freed by the unit's
// shut-down step. Unlike a std::unique_ptr at namespace scope it is never freed by the C
// run-time's exit step: on Windows that step also runs when the process ends with the
// library loaded, after the system has stopped every other thread, and an object that
// waited there for its thread would wait for good. Constant-initialised.
template <class T>
class TUnitObject {
public:
  constexpr TUnitObject() noexcept = default;
  TUnitObject(const TUnitObject&) = delete;
  TUnitObject& operator=(const TUnitObject&) = delete;

  T* get() const noexcept { return FObject; }
  explicit operator bool() const noexcept { return FObject != nullptr; }
  T& operator*() const noexcept { return *FObject; }
  T* operator->() const noexcept { return FObject; }
  // Takes the object over; an object held before is freed.
  TUnitObject& operator=(std::unique_ptr<T> object) noexcept {
    std::unique_ptr<T> old(std::exchange(FObject, object.release()));
    return *this;
  }
  // Gives the object up to the caller (the shut-down step frees it).
  std::unique_ptr<T> Take() noexcept { return std::unique_ptr<T>(std::exchange(FObject, nullptr)); }

private:
  T* FObject = nullptr;
};
