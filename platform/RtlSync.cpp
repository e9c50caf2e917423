#include "RtlSync.h"

#include "RtlExcept.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "RtlWindows.h"
#endif

// ---- TEvent ----

TEvent::TEvent(bool manualReset, bool initialState, const UnicodeString& /*name*/)
    : FManualReset(manualReset), FSignaled(initialState) {}

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
  }
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(Cardinal timeoutMs) {
  std::unique_lock<std::mutex> lock(FMutex);
  auto ready = [this] { return FSignaled; };
  if (timeoutMs == INFINITE) {
    FCond.wait(lock, ready);
  } else if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return wrTimeout;
  }
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

// ---- TNativeThread ----

#ifdef _WIN32

namespace {

std::atomic<bool> gLibraryUnloading{false};

struct TThreadStart {
  std::function<void()> Body;
  HMODULE Module;
};

DWORD WINAPI ThreadMain(void* arg) {
  HMODULE module;
  {
    std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(arg));
    module = start->Module;
    try {
      start->Body();
    } catch (...) {
      // TThread::Run catches everything; nothing else runs here.
    }
  }
  // Drops the thread's module reference and ends the thread without coming back into
  // the module's code, which may be unmapped as soon as the reference is gone.
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

TNativeThread::TNativeThread(std::function<void()> body) {
  auto start = std::make_unique<TThreadStart>();
  start->Body = std::move(body);
  // The reference the thread holds until it exits: the module this code is in.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                          &start->Module))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleHandleExW");
  const HMODULE module = start->Module;
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, &ThreadMain, start.get(), 0, &id);
  if (!handle) {
    const DWORD error = GetLastError();
    FreeLibrary(module);
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
  }
  start.release();  // the thread owns it now
  FHandle = handle;
  FId = id;
}

TNativeThread::TNativeThread(TNativeThread&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)), FId(std::exchange(other.FId, 0)) {}

TNativeThread& TNativeThread::operator=(TNativeThread&& other) noexcept {
  if (this != &other) {
    detach();
    FHandle = std::exchange(other.FHandle, nullptr);
    FId = std::exchange(other.FId, 0);
  }
  return *this;
}

bool TNativeThread::joinable() const noexcept { return FHandle != nullptr; }

void TNativeThread::join() {
  if (!FHandle) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  // Under the loader lock a thread that is ending waits for the lock, so it is not waited
  // for: it has left the module's code already (it may be the very thread that dropped
  // the last reference and runs the unload step).
  if (gLibraryUnloading.load(std::memory_order_acquire)) {
    detach();
    return;
  }
  if (IsCurrent()) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "join");
  WaitForSingleObject(FHandle, INFINITE);
  detach();
}

void TNativeThread::detach() noexcept {
  if (FHandle) CloseHandle(FHandle);
  FHandle = nullptr;
  FId = 0;
}

bool TNativeThread::IsCurrent() const noexcept { return FHandle && FId == GetCurrentThreadId(); }

void TNativeThread::LibraryUnloading() noexcept { gLibraryUnloading.store(true, std::memory_order_release); }

#else

TNativeThread::TNativeThread(std::function<void()> body) : FThread(std::move(body)) {}

TNativeThread::TNativeThread(TNativeThread&& other) noexcept = default;

TNativeThread& TNativeThread::operator=(TNativeThread&& other) noexcept {
  if (this != &other) {
    detach();
    FThread = std::move(other.FThread);
  }
  return *this;
}

bool TNativeThread::joinable() const noexcept { return FThread.joinable(); }

void TNativeThread::join() { FThread.join(); }

void TNativeThread::detach() noexcept {
  if (FThread.joinable()) FThread.detach();
}

bool TNativeThread::IsCurrent() const noexcept {
  return FThread.joinable() && FThread.get_id() == std::this_thread::get_id();
}

void TNativeThread::LibraryUnloading() noexcept {}

#endif

TNativeThread::~TNativeThread() { detach(); }

// ---- TThread ----

namespace {

// Threads handed to FreeOnTerminate. A finished one leaves its thread handle here, to be
// joined by someone else (a thread cannot join itself); `running` counts those whose
// Execute has not yet returned.
struct TFreeOnTerminateRegistry {
  std::mutex mutex;
  std::condition_variable cond;
  int running = 0;
  std::vector<TNativeThread> finished;
};

TFreeOnTerminateRegistry& Registry() {
  static TFreeOnTerminateRegistry r;
  return r;
}

void JoinFinished(std::vector<TNativeThread>& list) {
  for (auto& t : list)
    if (t.joinable()) t.join();
  list.clear();
}

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  TNativeThread t;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    t = std::move(FThread);
  }
  if (t.joinable()) {
    FTerminated.store(true, std::memory_order_release);
    if (t.IsCurrent())
      t.detach();  // cannot happen for owned threads; never join oneself
    else
      t.join();
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FStarted) throw EInvalidOperation(u"Thread already started");
  FStarted = true;
  FThread = TNativeThread([this] { Run(); });
}

void TThread::Terminate() { FTerminated.store(true, std::memory_order_release); }

int TThread::WaitFor() {
  TNativeThread t;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FThread.IsCurrent())
      throw EInvalidOperation(u"A thread cannot wait for itself");
    t = std::move(FThread);
  }
  if (t.joinable()) t.join();
  // A concurrent WaitFor that took the handle first: wait until Execute has returned.
  while (FStarted && !Finished()) std::this_thread::yield();
  return FReturnValue.load();
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFatal;
}

void TThread::Run() noexcept {
  try {
    Execute();
  } catch (...) {
    std::lock_guard<std::mutex> lock(FMutex);
    FFatal = std::current_exception();
  }
  auto& reg = Registry();
  // Decide under both locks (always registry first) whether the thread owns itself; the
  // decision and FreeOnTerminate's test of Finished cannot interleave.
  std::unique_lock<std::mutex> regLock(reg.mutex);
  std::unique_lock<std::mutex> lock(FMutex);
  FFinished.store(true, std::memory_order_release);
  if (!FSelfOwned) return;
  reg.finished.push_back(std::move(FThread));
  lock.unlock();
  regLock.unlock();
  // Free outside the locks: a derived destructor may use threads itself.
  delete this;
  regLock.lock();
  --reg.running;
  reg.cond.notify_all();
}

void TThread::FreeOnTerminate(std::unique_ptr<TThread> thread) {
  if (!thread) return;
  auto& reg = Registry();
  std::vector<TNativeThread> toJoin;
  {
    std::lock_guard<std::mutex> regLock(reg.mutex);
    std::swap(toJoin, reg.finished);
    std::unique_lock<std::mutex> lock(thread->FMutex);
    bool running = thread->FStarted && !thread->Finished();
    if (running) {
      thread->FSelfOwned = true;
      ++reg.running;
      lock.unlock();
      thread.release();  // the thread deletes itself in Run
    }
  }
  JoinFinished(toJoin);
  // An ended or never started thread is freed here; ~TThread joins its handle.
  thread.reset();
}

void TThread::JoinFreeOnTerminateThreads() {
  auto& reg = Registry();
  std::vector<TNativeThread> toJoin;
  {
    std::unique_lock<std::mutex> regLock(reg.mutex);
    reg.cond.wait(regLock, [&] { return reg.running == 0; });
    std::swap(toJoin, reg.finished);
  }
  JoinFinished(toJoin);
}

int TThread::FreeOnTerminateCount() {
  auto& reg = Registry();
  std::lock_guard<std::mutex> regLock(reg.mutex);
  return reg.running + static_cast<int>(reg.finished.size());
}

// ---- time ----

void Sleep(Cardinal ms) {
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void YieldThread() { std::this_thread::yield(); }

UInt64 GetTickCount64() {
  using namespace std::chrono;
  return static_cast<UInt64>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Cardinal GetTickCount() { return static_cast<Cardinal>(GetTickCount64()); }
