// Load and unload steps of the shared library. Nothing references this file, so it joins
// the shared library (linked with the whole core archive) but not the test programs, which
// start the units themselves.
#include "RtlSync.h"
#include "RtlUnits.h"

#ifdef _WIN32
#include "RtlWindows.h"
#endif

#ifndef _WIN32
#include <atomic>
#include <cstdlib>
#endif

namespace {

#ifndef _WIN32
// exit() runs the library's static destructors and exit handlers before its destructor
// functions, so by LibraryUnload the units' objects may be gone: the units are then left
// as they are, as on Windows when the process ends. dlclose runs the destructor functions
// first, and there the units are finalised.
std::atomic<bool> gProcessExiting{false};
void MarkProcessExiting() noexcept { gProcessExiting.store(true, std::memory_order_relaxed); }
#endif

[[gnu::constructor]] void LibraryLoad() noexcept {
#ifndef _WIN32
  std::atexit(&MarkProcessExiting);
#endif
  try {
    InitializeUnits();
  } catch (...) {
    // Nothing can report here; the units that failed stay finalised.
  }
}

#ifndef _WIN32
[[gnu::destructor]] void LibraryUnload() noexcept {
  if (!gProcessExiting.load(std::memory_order_relaxed)) FinalizeUnits();
}
#endif

}  // namespace

#ifdef _WIN32
// The C run-time of a DLL destroys its function-local statics (made on first use: the TLS
// state, the thread registry) before it runs the destructor functions, so the units are
// finalised here, before the run-time's own detach step. This runs under the loader lock,
// where no thread can end; every thread of the library holds a reference to it until it
// exits, so none is left in its code by now and none is waited for. When the process is
// ending (reserved is not null) its other threads are already gone and the system frees
// everything: nothing is released then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    TNativeThread::LibraryUnloading();
    FinalizeUnits();
  }
  return TRUE;
}
#endif
