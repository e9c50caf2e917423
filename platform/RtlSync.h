// Concurrency services of the run-time library: critical sections, events, threads,
// atomic counters, sleeping and the millisecond tick counter. Built on the C++ standard
// library; no OS headers leak from here.
#pragma once

#include "RtlTypes.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// For a std::mutex at namespace scope: constant-initialised (no start-up order to mind)
// where the C library's mutex allows it; winpthreads' (Windows) has no constant initializer.
#ifdef _WIN32
#define RTL_CONSTINIT_MUTEX
#else
#define RTL_CONSTINIT_MUTEX constinit
#endif

// A recursive lock: the owning thread may enter it again; each Enter needs one Leave.
class TCriticalSection {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  // BasicLockable, so std::lock_guard / std::unique_lock work as well.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  std::recursive_mutex FMutex;
};

// Holds a critical section for the lifetime of the guard.
class TCriticalSectionGuard {
public:
  explicit TCriticalSectionGuard(TCriticalSection& cs) : FCS(cs) { FCS.Enter(); }
  ~TCriticalSectionGuard() { FCS.Leave(); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

private:
  TCriticalSection& FCS;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// Wait without limit.
inline constexpr Cardinal INFINITE = 0xFFFFFFFFu;

// An event object. A manual-reset event stays signalled until ResetEvent; an auto-reset
// event releases one waiter and clears itself. The name is accepted for compatibility and
// ignored (events are process-local here).
class TEvent {
public:
  TEvent() : TEvent(true, false) {}
  TEvent(bool manualReset, bool initialState, const UnicodeString& name = {});
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  virtual ~TEvent() = default;

  void SetEvent();
  void ResetEvent();
  // Waits at most timeoutMs milliseconds (INFINITE: no limit).
  TWaitResult WaitFor(Cardinal timeoutMs = INFINITE);
  bool ManualReset() const noexcept { return FManualReset; }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

// A manual-reset, unnamed event, initially clear unless asked otherwise.
class TSimpleEvent : public TEvent {
public:
  explicit TSimpleEvent(bool initialState = false) : TEvent(true, initialState) {}
};

// One operating-system thread running a function; movable, joined or detached like
// std::thread (a joinable one is detached when destroyed). On Windows the thread holds a
// reference to the module whose code it runs and drops it as it exits
// (FreeLibraryAndExitThread): a host that frees the library while a thread of it runs
// leaves it mapped until that thread is out, and the unload step, which runs under the
// system's loader lock, never has to wait for a thread (a thread cannot end while another
// holds that lock).
class TNativeThread {
public:
  TNativeThread() noexcept = default;
  explicit TNativeThread(std::function<void()> body);
  TNativeThread(TNativeThread&& other) noexcept;
  TNativeThread& operator=(TNativeThread&& other) noexcept;
  TNativeThread(const TNativeThread&) = delete;
  TNativeThread& operator=(const TNativeThread&) = delete;
  ~TNativeThread();

  bool joinable() const noexcept;
  void join();
  void detach() noexcept;
  // Whether this is the calling thread.
  bool IsCurrent() const noexcept;

  // Called by the library's unload step on Windows, under the loader lock: from then on
  // join does not wait (every thread of the library has already left its code, or the
  // library would not be unloading).
  static void LibraryUnloading() noexcept;

private:
#ifdef _WIN32
  void* FHandle = nullptr;
  Cardinal FId = 0;
#else
  std::thread FThread;
#endif
};

// A thread with a virtual Execute. The object is created suspended; call Start once the
// most derived constructor has finished (a final class may call Start at the end of its
// own constructor).
//
// Ownership: normally the creator owns the object (std::unique_ptr). Destroying a started
// thread sets Terminated and waits for Execute to return - but a derived class whose
// Execute touches its own members must call WaitFor in its own destructor, because those
// members are gone by the time ~TThread runs.
//
// Free on terminate: instead of deleting the object from a foreign thread, hand the owner
// to FreeOnTerminate. The thread then frees itself after Execute returns; if it has already
// ended (or was never started) the object is freed at once by the caller. Afterwards no
// one may touch the object. Such threads are joined by JoinFreeOnTerminateThreads, which
// the library's unload step calls so that no thread outlives the code it runs.
class TThread {
public:
  TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts Execute in a new thread; a second call raises EInvalidOperation.
  void Start();
  // Sets the Terminated flag; Execute must poll it.
  void Terminate();
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // True once Execute has returned (or thrown).
  bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }
  bool Started() const noexcept { return FStarted; }
  // Waits for Execute to return and answers ReturnValue. Not from the thread itself.
  int WaitFor();
  int ReturnValue() const noexcept { return FReturnValue.load(); }
  // The exception that left Execute, if any.
  std::exception_ptr FatalException() const;

  // Gives up the owner: the thread frees itself when it ends (see the class comment).
  static void FreeOnTerminate(std::unique_ptr<TThread> thread);
  // Waits for every thread handed to FreeOnTerminate to end and joins it.
  static void JoinFreeOnTerminateThreads();
  // Number of threads handed to FreeOnTerminate that have not been joined yet.
  static int FreeOnTerminateCount();

protected:
  virtual void Execute() = 0;
  void SetReturnValue(int value) noexcept { FReturnValue.store(value); }

private:
  void Run() noexcept;

  mutable std::mutex FMutex;  // guards FThread, FSelfOwned, FFatal
  TNativeThread FThread;
  bool FStarted = false;
  bool FSelfOwned = false;
  std::exception_ptr FFatal;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int> FReturnValue{0};
};

// Atomic 32-bit counters; both answer the new value.
inline Integer InterlockedIncrement(std::atomic<Integer>& target) noexcept {
  return target.fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline Integer InterlockedDecrement(std::atomic<Integer>& target) noexcept {
  return target.fetch_sub(1, std::memory_order_acq_rel) - 1;
}
// Answers the old value.
inline Integer InterlockedExchange(std::atomic<Integer>& target, Integer value) noexcept {
  return target.exchange(value, std::memory_order_acq_rel);
}

// Suspends the calling thread for ms milliseconds (0 yields).
void Sleep(Cardinal ms);
// Gives the rest of the time slice to another thread.
void YieldThread();
// Milliseconds of a monotonic clock, truncated to 32 bits: wraps after about 49.7 days.
// Compare two ticks with unsigned subtraction.
Cardinal GetTickCount();
UInt64 GetTickCount64();
