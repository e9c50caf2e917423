// Load and unload steps of the shared library. Nothing references this file, so it joins
// the shared library (linked with the whole core archive) but not the test programs, which
// start the units themselves.
#include "RtlUnits.h"

namespace {

[[gnu::constructor]] void LibraryLoad() noexcept {
  try {
    InitializeUnits();
  } catch (...) {
    // Nothing can report here; the units that failed stay finalised.
  }
}

[[gnu::destructor]] void LibraryUnload() noexcept { FinalizeUnits(); }

}  // namespace
