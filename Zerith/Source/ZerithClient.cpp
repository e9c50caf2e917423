/*
 * Turns traced events into messages and hands them from the producer threads to one sender thread,
 * which writes them to the monitor tool over TCP. AddEvent puts a message into the ring, wakes the
 * sender and creates it with the first message; DrainCache takes messages out in order, and
 * SendMessage connects when needed before it writes. FAddEventLock covers producers and shutdown,
 * FSettingsLock the settings and the startup message, FPackerLock the packer pointer. The
 * destructor has to stop the sender before the members that thread uses go away.
 */
#include "ZerithClient.h"

#include "RtlSystem.h"
#include "RtlUnits.h"

namespace {

// Wraps at the end of the ring: with CacheSize 1001, slot 999 is followed by 1000 and slot 1000 by
// 0.
Integer NextSlot(Integer i) { return i >= TZerith::CacheSize - 1 ? 0 : i + 1; }

// EventType of a message, or -1 for one that carries none.
Integer EventTypeOf(const TMonitorMessage& msg) {
  const auto* ev = dynamic_cast<const TEventMessage*>(&msg);
  return ev ? ev->EventType : -1;
}

}  // namespace

// ---- TEventSendThread ----

TEventSendThread::TEventSendThread(TZerith& zerith) : FZerith(zerith) { Start(); }

// The wake-up in Terminate must precede the wait, because Execute otherwise stays in its unlimited
// wait on FNewMesEvent.
TEventSendThread::~TEventSendThread() {
  Terminate();
  WaitFor();
}

void TEventSendThread::Terminate() {
  TThread::Terminate();
  FZerith.FNewMesEvent.SetEvent();
}

void TEventSendThread::Execute() {
  // Signals both events on every way out of Execute, so a producer in WaitForConnect and the
  // client's WaitForEnd loop are released even if no connect was tried.
  struct TEndSignal {
    TEventSendThread& T;
    ~TEndSignal() {
      T.FConnectEvent.SetEvent();
      T.FEndEvent.SetEvent();
    }
  } endSignal{*this};

  while (!Terminated()) {
    FZerith.FNewMesEvent.WaitFor(INFINITE);
    // Terminate and AddEvent set the same event, so a wake-up may mean stop instead of new
    // messages.
    if (Terminated()) break;
    FZerith.DrainCache(*this);
  }
}

// ---- TZerith ----

TZerith::TZerith() = default;

TZerith::~TZerith() {
  std::unique_ptr<TEventSendThread> thread;
  {
    TCriticalSectionGuard guard(FAddEventLock);
    // Makes later AddEvent calls return false, so no second sender is started once FSendThread has
    // been moved out.
    FStopping = true;
    thread = std::move(FSendThread);
  }
  if (!thread) return;
  thread->Terminate();
  // A connect or send in progress gives up when its channel is closed. A connect that
  // starts just after a close would not see it, so close again until the thread is out.
  do
    AbortPacker();
  while (!thread->WaitForEnd(50));
  // FEndEvent is set from inside Execute, so the thread may still be on its way out; its
  // destructor waits for the real end.
  thread.reset();
}

// The lock covers only the pointer. The sender uses the packer without taking it, which lets an
// abort cut into a connect or send that is still running.
void TZerith::AbortPacker() {
  std::lock_guard<std::mutex> lock(FPackerLock);
  if (FPacker) FPacker->Abort();
}

// Returns a copy made under the lock; a reference would let the caller read the text while
// SetCaption changes it.
UnicodeString TZerith::Caption() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FCaption;
}
void TZerith::SetCaption(const UnicodeString& value) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FCaption = value;
}
UnicodeString TZerith::Host() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FHost;
}
void TZerith::SetHost(const UnicodeString& value) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FHost = value;
}
Integer TZerith::Port() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FPort;
}
void TZerith::SetPort(Integer value) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FPort = value;
}
Cardinal TZerith::ReconnectTimeout() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FReconnectTimeout;
}
void TZerith::SetReconnectTimeout(Cardinal ms) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FReconnectTimeout = ms;
}
Cardinal TZerith::SendTimeout() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FSendTimeout;
}
void TZerith::SetSendTimeout(Cardinal ms) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSendTimeout = ms;
}
Integer TZerith::ConnectTimeout() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FConnectTimeout;
}
void TZerith::SetConnectTimeout(Integer seconds) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FConnectTimeout = seconds;
}
void TZerith::SetTickSource(TSocketMessagePacker::TTickSource source) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FTickSource = std::move(source);
}

bool TZerith::HasSendThread() const {
  TCriticalSectionGuard guard(FAddEventLock);
  return FSendThread != nullptr;
}

// Reads FCaption directly, since Caption() would lock the non-recursive FSettingsLock a second
// time. The message is built once, so a caption set afterwards does not change it.
std::shared_ptr<const TStartupMessage> TZerith::GetStartupMessage() {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  if (!FStartupMessage) {
    auto msg = std::make_shared<TStartupMessage>();
    msg->ProcessId = GetProcessId();
    msg->EventType = etStartup;
    msg->Description = FCaption + u" monitoring is started";
    msg->ExeName = GetModuleName();
    FStartupMessage = std::move(msg);
  }
  return FStartupMessage;
}

void TZerith::Startup() { AddEvent(GetStartupMessage()); }

void TZerith::Finish() {
  auto msg = std::make_shared<TEventMessage>();
  msg->ProcessId = GetProcessId();
  msg->EventType = etFinish;
  msg->Description = Caption() + u" monitoring is finished";
  AddEvent(std::move(msg));
}

void TZerith::SendEventStart(TMonitorEvent& event) {
  auto msg = std::make_shared<TEventStartMessage>();
  // The id also goes into the caller's record, where SendEventEnd finds it to pair the two
  // messages. The first event gets 1.
  const Integer id = InterlockedIncrement(FLastEventID);
  event.EventID = static_cast<Cardinal>(id);
  msg->ProcessId = GetProcessId();
  msg->EventType = event.EventType;
  msg->Description = event.Description;
  msg->StartTime = GetTickCount();
  msg->EventID = id;
  msg->ObjectID = event.ObjectID;
  msg->ObjectName = event.ObjectName;
  msg->ObjectType = event.ObjectType;
  msg->ObjectTypeName = event.ObjectTypeName;
  msg->ParentID = event.ParentID;
  msg->ParentName = event.ParentName;
  msg->ParentType = event.ParentType;
  msg->ParentTypeName = event.ParentTypeName;
  msg->SQL = event.SQL;
  msg->Params = event.Params;
  msg->CallStack = event.CallStack;
  AddEvent(std::move(msg));
}

void TZerith::SendEventEnd(const TMonitorEvent& event) {
  auto msg = std::make_shared<TEventEndMessage>();
  msg->ProcessId = GetProcessId();
  msg->EventType = event.EventType;
  msg->Description = event.Description;
  msg->EndTime = GetTickCount();
  // The event's own id: the last id handed out may belong to another thread's event.
  msg->EventID = static_cast<Integer>(event.EventID);
  msg->Failed = event.Failed ? 1 : 0;
  msg->ErrorText = event.ErrorText;
  msg->Params = event.Params;
  msg->RowsAffected = event.RowsAffected;
  AddEvent(std::move(msg));
}

bool TZerith::AddEvent(std::shared_ptr<const TMonitorMessage> msg) {
  if (!msg) return false;
  TEventSendThread* started = nullptr;
  {
    TCriticalSectionGuard guard(FAddEventLock);
    if (FStopping) return false;
    const Integer tail = FCacheTail.load(std::memory_order_relaxed);
    const Integer next = NextSlot(tail);
    // Equal indexes mean an empty ring, so one slot has to stay free. With the tail at 1000 and
    // the head at 0, the next slot is 0 and the message is dropped.
    if (next == FCacheHead.load(std::memory_order_acquire)) return false;  // full
    FEventCache[static_cast<std::size_t>(tail)] = std::move(msg);
    FCacheTail.store(next, std::memory_order_release);
    // Set after the tail is published, so the woken sender finds the message. It also stays set
    // for a sender thread that is only created below.
    FNewMesEvent.SetEvent();
    if (!FSendThread) {
      FSendThread = std::make_unique<TEventSendThread>(*this);
      started = FSendThread.get();
    }
  }
  // Outside the lock, so that other producers do not wait with this one. The thread lives
  // until the client is destroyed, which no producer may overlap.
  if (started) started->WaitForConnect(StartWaitMs);
  return true;
}

void TZerith::DrainCache(TEventSendThread& thread) {
  while (!thread.Terminated()) {
    // Relaxed is enough here because only the sender moves the head; the acquire on the tail makes
    // the slot's content visible.
    const Integer head = FCacheHead.load(std::memory_order_relaxed);
    if (head == FCacheTail.load(std::memory_order_acquire)) break;
    std::shared_ptr<const TMonitorMessage> msg = std::move(FEventCache[static_cast<std::size_t>(head)]);
    try {
      SendMessage(*msg, thread);
    } catch (...) {
      // A message that cannot be built or sent is dropped; the thread goes on.
    }
    msg.reset();
    // The head moves only after the send, so the slot counts as taken until then. It also moves
    // after a caught exception, which keeps a failing message from being tried again and again.
    FCacheHead.store(NextSlot(head), std::memory_order_release);
  }
}

bool TZerith::IsMonitorActive(bool& opened) {
  opened = false;
  if (FPacker && FPacker->CheckActive()) return true;
  if (!FPacker) {
    auto packer = std::make_unique<TSocketMessagePacker>();
    std::lock_guard<std::mutex> lock(FPackerLock);
    // Only the assignment needs the lock, because AbortPacker may read the pointer from another
    // thread at that moment.
    FPacker = std::move(packer);
  }
  {
    // Copied before each connect attempt, so a changed setting applies to the next connection and
    // leaves an open one as it is.
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FPacker->SetHost(FHost);
    FPacker->SetPort(FPort);
    FPacker->SetReconnectTimeout(FReconnectTimeout);
    FPacker->SetSendTimeout(FSendTimeout);
    FPacker->SetConnectTimeout(FConnectTimeout);
    if (FTickSource) FPacker->SetTickSource(FTickSource);
  }
  opened = FPacker->Open();
  return opened;
}

void TZerith::SendMessage(const TMonitorMessage& msg, TEventSendThread& thread) {
  const Integer eventType = EventTypeOf(msg);
  // For a finish message this check alone decides: it is sent over a live connection and dropped
  // otherwise.
  const bool wasActive = FPacker && FPacker->CheckActive();
  bool active = wasActive;
  bool opened = false;
  try {
    // The finish message never opens a connection.
    if (eventType != etFinish) active = IsMonitorActive(opened);
  } catch (...) {
    // Releases the producer waiting in AddEvent when the connect throws; the exception then ends
    // in DrainCache, which drops the message.
    thread.FConnectEvent.SetEvent();
    throw;
  }
  // Signalled before anything is written, so the producer that started the thread waits for the
  // connect decision but not for the sending.
  thread.FConnectEvent.SetEvent();
  if (!active) return;
  // Every new connection begins with the startup message.
  if (opened && eventType != etStartup) FPacker->WriteMessage(*GetStartupMessage());
  FPacker->WriteMessage(msg);
  if (eventType == etFinish) FPacker->Close();
}

// ---- unit ----

Integer GetProcessId() { return static_cast<Integer>(GetCurrentProcessId()); }

UnicodeString GetModuleName() {
  UnicodeString name = ParamStr0();
  if (name.empty()) name = GetExecutablePath();
  return name;
}

namespace {

// Constant-initialised, so it is usable before the dynamic initialisation of other source files
// has run.
constinit TUnitObject<TZerith> gZerith;

// Guards the creation of the client; a function-local static, so it exists whenever the
// first caller comes, whatever the order of start-up.
std::mutex& ZerithLock() {
  static std::mutex lock;
  return lock;
}

void FinalizeZerithClient() {
  std::unique_ptr<TZerith> zerith;
  {
    std::lock_guard<std::mutex> lock(ZerithLock());
    // Taken out under the lock but destroyed after it is released, because the destructor may wait
    // for the sender thread.
    zerith = gZerith.Take();
  }
  zerith.reset();  // stops the sender thread
}

}  // namespace

// The lock is taken on each call, so two first callers cannot both create a client. The reference
// is valid until FinalizeZerithClient destroys the client.
TZerith& GetZerith() {
  std::lock_guard<std::mutex> lock(ZerithLock());
  if (!gZerith) gZerith = std::make_unique<TZerith>();
  return *gZerith;
}

RTL_UNIT("ZerithClient", 300, nullptr, FinalizeZerithClient);
