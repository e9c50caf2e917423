/*
 * Runs locks, events, threads and atomic helpers with real threads, then checks process
 * information, library loading and GUID text. The thread tests share TCountingThread, which counts
 * its live objects in an atomic owned by the test and loops until Terminate or a shared stop flag
 * ends it. The test reads that count to learn whether a thread object handed to FreeOnTerminate
 * has been destroyed. Since running threads point at the test's atomics, they must be joined
 * before those go out of scope.
 */
#include "RtlSync.h"

#include "RtlExcept.h"
#include "RtlSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

TEST(RtlSync, CriticalSectionIsRecursiveAndExcludesOthers) {
  TCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // same thread again
  // Starts as true so that only a real refusal in the other thread can make it false. The join
  // orders that write before the read, which is why a plain bool is enough.
  bool otherGot = true;
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  // One Leave for each successful entry, Enter and TryEnter; after a single Leave the section
  // would still be owned and the next thread would be refused.
  cs.Leave();
  cs.Leave();
  std::thread([&] {
    otherGot = cs.TryEnter();
    if (otherGot) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(RtlSync, GuardCountsUnderContention) {
  TCriticalSection cs;
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        // The counter is a plain int, so the guard alone keeps increments from being lost: 4
        // threads times 10000 rounds must give exactly 40000.
        TCriticalSectionGuard g(cs);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(RtlSync, ManualAndAutoResetEvents) {
  // The first argument selects manual reset, the second the initial state: this event starts
  // unset, and autoEv below starts set and is used up by one wait.
  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);  // stays set
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(10), wrTimeout);

  TEvent autoEv(false, true, u"ignored name");
  EXPECT_EQ(autoEv.WaitFor(0), wrSignaled);
  EXPECT_EQ(autoEv.WaitFor(0), wrTimeout);  // cleared by the wait

  TSimpleEvent simple;
  std::thread t([&] {
    // The delay makes it likely that the main thread is already waiting when the signal comes.
    Sleep(20);
    simple.SetEvent();
  });
  EXPECT_EQ(simple.WaitFor(INFINITE), wrSignaled);
  t.join();
}

namespace {
// A thread whose lifetime can be observed: the count goes up in the constructor, not in Execute,
// so objects that are never started are counted too.
class TCountingThread final : public TThread {
public:
  explicit TCountingThread(std::atomic<int>* alive = nullptr, std::atomic<bool>* stop = nullptr)
      : FAlive(alive), FStop(stop) {
    if (FAlive) ++*FAlive;
  }
  ~TCountingThread() override {
    // Has to come first: Execute uses this class's members, which are gone by the time the base
    // destructor runs. It must also return for a thread that was never started.
    WaitFor();
    if (FAlive) --*FAlive;
  }
  std::atomic<int> Loops{0};
  // A plain bool read by the new thread, so it is set before Start.
  bool Throw = false;

protected:
  void Execute() override {
    if (Throw) throw EInvalidOperation(u"boom");
    while (!Terminated() && !(FStop && FStop->load())) {
      ++Loops;
      Sleep(1);
    }
    SetReturnValue(7);
  }

private:
  std::atomic<int>* FAlive;
  std::atomic<bool>* FStop;
};
}  // namespace

TEST(RtlSync, ThreadTerminateWaitForAndFatalException) {
  TCountingThread t;
  t.Start();
  // A second Start is an error while the first run is still looping.
  EXPECT_THROW(t.Start(), EInvalidOperation);
  while (t.Loops.load() == 0) Sleep(1);
  t.Terminate();
  // The 7 is set after the loop, so it also shows that Execute ran to its end.
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_TRUE(t.Finished());
  EXPECT_FALSE(t.FatalException());

  TCountingThread bad;
  bad.Throw = true;
  bad.Start();
  // WaitFor does not rethrow what escaped Execute; the exception is kept until FatalException is
  // asked for it.
  bad.WaitFor();
  ASSERT_TRUE(bad.FatalException());
  EXPECT_THROW(std::rethrow_exception(bad.FatalException()), EInvalidOperation);
}

TEST(RtlSync, FreeOnTerminateFreesInEveryState) {
  std::atomic<int> alive{0};
  // Never started: freed at once.
  TThread::FreeOnTerminate(std::make_unique<TCountingThread>(&alive));
  EXPECT_EQ(alive.load(), 0);
  // Already finished: freed at once.
  {
    auto t = std::make_unique<TCountingThread>(&alive);
    // Terminate before Start makes Execute skip its loop, so the thread ends by itself. Start must
    // leave the request in place.
    t->Terminate();
    t->Start();
    while (!t->Finished()) Sleep(1);
    TThread::FreeOnTerminate(std::move(t));
    EXPECT_EQ(alive.load(), 0);
  }
  // Running: frees itself; many at once, some racing their own end.
  std::atomic<bool> stop{false};
  for (int i = 0; i < 50; ++i) {
    auto t = std::make_unique<TCountingThread>(&alive, &stop);
    t->Start();
    if (i % 2) t->Terminate();
    TThread::FreeOnTerminate(std::move(t));  // must not be touched any more
  }
  // The 25 threads with even i were not terminated and stop is still false, so the count cannot
  // have dropped to zero yet.
  EXPECT_GT(TThread::FreeOnTerminateCount(), 0);
  stop = true;
  TThread::JoinFreeOnTerminateThreads();
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(TThread::FreeOnTerminateCount(), 0);
}

TEST(RtlSync, InterlockedAndTicks) {
  std::atomic<Integer> n{0x7FFFFFFE};
  EXPECT_EQ(InterlockedIncrement(n), 0x7FFFFFFF);
  EXPECT_EQ(InterlockedDecrement(n), 0x7FFFFFFE);
  // Exchange hands back the old value, while increment and decrement return the new one.
  EXPECT_EQ(InterlockedExchange(n, 5), 0x7FFFFFFE);
  Cardinal t0 = GetTickCount();
  Sleep(15);
  // The bound lies below the 15 ms slept, which leaves room for a coarse tick.
  EXPECT_GE(Cardinal(GetTickCount() - t0), 10u);
  EXPECT_EQ(Cardinal(0x00000005u - 0xFFFFFFFBu), 10u);  // wrap-safe difference
}

TEST(RtlSystem, ProcessPathAndErrorText) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<Cardinal>(::getpid()));
  std::string exe = ToUtf8(GetExecutablePath());
  EXPECT_NE(exe.find("RtlSync_test"), std::string::npos);
  EXPECT_EQ(ParamStr0(), GetExecutablePath());
  EXPECT_EQ(ToUtf8(SysErrorMessage(ECONNREFUSED)), "Connection refused");
  EXPECT_FALSE(SysErrorMessage(99999).empty());
  // Set directly before the read, since library calls in between may change errno.
  errno = EPIPE;
  EXPECT_EQ(GetLastOSError(), EPIPE);
}

TEST(RtlSystem, LoadLibraryAndSymbols) {
  std::string err;
  TLibraryHandle missing = LoadLibrary("libharlix-no-such-library.so.9", &err);
  EXPECT_FALSE(missing.Valid());
  EXPECT_NE(err.find("libharlix-no-such-library.so.9"), std::string::npos);

  TLibraryHandle libc = LoadLibrary("libc.so.6", &err);
  ASSERT_TRUE(libc.Valid());
  auto strlenFn = reinterpret_cast<size_t (*)(const char*)>(GetProcAddress(libc, "strlen"));
  ASSERT_NE(strlenFn, nullptr);
  EXPECT_EQ(strlenFn("abc"), 3u);
  EXPECT_EQ(GetProcAddress(libc, "no_such_symbol_harlix"), nullptr);
  TLibraryHandle moved = std::move(libc);
  // Moving empties the source handle, so just one handle stands for the library.
  EXPECT_FALSE(libc.Valid());
  EXPECT_TRUE(moved.Valid());
  FreeLibrary(moved);
  EXPECT_FALSE(moved.Valid());
  EXPECT_EQ(GetProcAddress(moved, "strlen"), nullptr);
}

TEST(RtlSystem, GuidsAreVersion4AndFormatted) {
  std::set<UnicodeString> seen;
  // The fixed 4 is the version digit, and [89AB] holds the two variant bits 10.
  std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
  for (int i = 0; i < 100; ++i) {
    TGUID g{};
    ASSERT_TRUE(CreateGUID(g));
    UnicodeString s = GUIDToString(g);
    EXPECT_TRUE(std::regex_match(ToUtf8(s), form)) << ToUtf8(s);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
  // The first two bytes of the array form the fourth group (8001), the other six the last one.
  TGUID fixed{0x01234567, 0x89AB, 0x4DEF, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF}};
  EXPECT_EQ(GUIDToString(fixed), u"{01234567-89AB-4DEF-8001-0203040506FF}");
}
