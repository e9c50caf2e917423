/*
 * Runs the units' start-up steps in order and their shut-down steps in reverse. Start-up gathers
 * the linker section's entries and the run-time ones into one sorted copy, and a unit joins the
 * initialised list once its start-up step has returned; shut-down works from the back of that list
 * alone. Both lists sit in one state object whose lock stays held while steps run.
 */
#include "RtlUnits.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

// Bounds of the linker section that RTL_UNIT fills; weak, so a program without any unit
// still links.
extern "C" {
extern const TUnitEntry __start_harlix_units[] __attribute__((weak));
extern const TUnitEntry __stop_harlix_units[] __attribute__((weak));
}

namespace {

struct TUnitState {
  // Recursive, because steps run with the lock held and may call RegisterUnit or UnitsInitialized
  // on the same thread.
  std::recursive_mutex Lock;
  std::vector<TUnitEntry> Dynamic;      // RegisterUnit
  std::vector<TUnitEntry> Initialized;  // in start-up order
  bool Active = false;
};

// Constant-initialised storage; the object itself is built on first use.
TUnitState& State() {
  static TUnitState state;
  return state;
}

std::vector<TUnitEntry> AllUnits(const TUnitState& st) {
  std::vector<TUnitEntry> units;
  if (__start_harlix_units && __stop_harlix_units) {
    for (const TUnitEntry* e = __start_harlix_units; e < __stop_harlix_units; ++e) units.push_back(*e);
  }
  units.insert(units.end(), st.Dynamic.begin(), st.Dynamic.end());
  std::stable_sort(units.begin(), units.end(), [](const TUnitEntry& a, const TUnitEntry& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    return std::strcmp(a.Name, b.Name) < 0;
  });
  return units;
}

bool Known(const TUnitState& st, const char* name) {
  for (const TUnitEntry& e : AllUnits(st))
    if (std::strcmp(e.Name, name) == 0) return true;
  return false;
}

void FinalizeLocked(TUnitState& st) noexcept {
  while (!st.Initialized.empty()) {
    TUnitEntry e = st.Initialized.back();
    // Taken off the list before its step runs, so a nested FinalizeUnits cannot run the same step
    // twice.
    st.Initialized.pop_back();
    if (e.Finalize) {
      try {
        e.Finalize();
      } catch (...) {
        // A failing shut-down step must not keep the others from running.
      }
    }
  }
  st.Active = false;
}

}  // namespace

bool RegisterUnit(const char* name, int order, TUnitProc init, TUnitProc fini) {
  TUnitState& st = State();
  std::lock_guard<std::recursive_mutex> guard(st.Lock);
  if (!name || Known(st, name)) return false;
  TUnitEntry e{name, order, init, fini};
  st.Dynamic.push_back(e);
  // A late unit goes to the end of the list whatever its order, so it is shut down before those
  // already there.
  if (st.Active) {
    if (init) init();
    st.Initialized.push_back(e);
  }
  return true;
}

void InitializeUnits() {
  TUnitState& st = State();
  std::lock_guard<std::recursive_mutex> guard(st.Lock);
  if (st.Active) return;
  // Set before the steps run: a nested InitializeUnits then returns at once, and a unit registered
  // by a step starts immediately, since the loop below walks a copy that lacks it.
  st.Active = true;
  try {
    for (const TUnitEntry& e : AllUnits(st)) {
      if (e.Initialize) e.Initialize();
      st.Initialized.push_back(e);
    }
  } catch (...) {
    FinalizeLocked(st);
    throw;
  }
}

void FinalizeUnits() noexcept {
  TUnitState& st = State();
  std::lock_guard<std::recursive_mutex> guard(st.Lock);
  FinalizeLocked(st);
}

bool UnitsInitialized() noexcept {
  TUnitState& st = State();
  std::lock_guard<std::recursive_mutex> guard(st.Lock);
  return st.Active;
}

std::vector<std::string> InitializedUnitNames() {
  TUnitState& st = State();
  std::lock_guard<std::recursive_mutex> guard(st.Lock);
  std::vector<std::string> names;
  for (const TUnitEntry& e : st.Initialized) names.emplace_back(e.Name);
  return names;
}
