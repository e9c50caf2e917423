// Load and unload steps of the shared library. Nothing references this file, so it joins
// the shared library (linked with the whole core archive) but not the test programs, which
// start the units themselves.
#include "RtlUnits.h"

#ifdef _WIN32
#include "RtlWindows.h"
#endif

namespace {

[[gnu::constructor]] void LibraryLoad() noexcept {
  try {
    InitializeUnits();
  } catch (...) {
    // Nothing can report here; the units that failed stay finalised.
  }
}

#ifndef _WIN32
[[gnu::destructor]] void LibraryUnload() noexcept { FinalizeUnits(); }
#endif

}  // namespace

#ifdef _WIN32
// The C run-time of a DLL destroys its function-local statics (made on first use: the TLS
// state, the thread registry) before it runs the destructor functions, so the units are
// finalised here, before the run-time's own detach step. When the process is ending
// (reserved is not null) its other threads are already gone and the system frees
// everything: nothing is waited for or released then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) FinalizeUnits();
  return TRUE;
}
#endif
