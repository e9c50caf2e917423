#include "RtlSync.h"

#include "RtlExcept.h"

#include <chrono>
#include <vector>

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

// ---- TThread ----

namespace {

// Threads handed to FreeOnTerminate. A finished one leaves its std::thread here, to be
// joined by someone else (a thread cannot join itself); `running` counts those whose
// Execute has not yet returned.
struct TFreeOnTerminateRegistry {
  std::mutex mutex;
  std::condition_variable cond;
  int running = 0;
  std::vector<std::thread> finished;
};

TFreeOnTerminateRegistry& Registry() {
  static TFreeOnTerminateRegistry r;
  return r;
}

void JoinFinished(std::vector<std::thread>& list) {
  for (auto& t : list)
    if (t.joinable()) t.join();
  list.clear();
}

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    t = std::move(FThread);
  }
  if (t.joinable()) {
    FTerminated.store(true, std::memory_order_release);
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // cannot happen for owned threads; never join oneself
    else
      t.join();
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FStarted) throw EInvalidOperation(u"Thread already started");
  FStarted = true;
  FThread = std::thread([this] { Run(); });
}

void TThread::Terminate() { FTerminated.store(true, std::memory_order_release); }

int TThread::WaitFor() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FThread.joinable() && FThread.get_id() == std::this_thread::get_id())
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

std::thread::id TThread::ThreadID() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FThread.get_id();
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
  std::vector<std::thread> toJoin;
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
  std::vector<std::thread> toJoin;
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
