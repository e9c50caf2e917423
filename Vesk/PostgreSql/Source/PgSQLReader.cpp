// TPgSQLReader and its thread TPgSQLReadThread; the unit's start-up hands the engine the
// factories of readers and read streams.
#include "PgSQLReader.h"

#include "RtlUnits.h"

#include <mutex>

// ---- TPgSQLReadThread ------------------------------------------------------------------------------

TPgSQLReadThread::TPgSQLReadThread(TPgSQLProtocol& protocol, TPgSQLCriticalSection& lock, TEvent& dataReadEvent)
    : FProtocol(&protocol), FLock(lock), FDataReadEvent(dataReadEvent) {}

TPgSQLReadThread::~TPgSQLReadThread() {
  // Execute uses the members: it must have returned before they go.
  if (Started()) WaitFor();
}

void TPgSQLReadThread::Run(TPgSQLReadStream* stream) {
  FStream = stream;
  FStopRequested.store(false, std::memory_order_release);
  FRunning.store(true, std::memory_order_release);
  FStopEvent.ResetEvent();
  FPauseEvent.SetEvent();
}

void TPgSQLReadThread::Stop() {
  FPauseEvent.ResetEvent();
  FStream = nullptr;
  FStopRequested.store(false, std::memory_order_release);
  FRunning.store(false, std::memory_order_release);
  FStopEvent.SetEvent();
}

void TPgSQLReadThread::RequestStop() noexcept {
  FStopRequested.store(true, std::memory_order_release);
}

void TPgSQLReadThread::Wake() { FPauseEvent.SetEvent(); }

void TPgSQLReadThread::CheckLastError() {
  if (!FLastError) return;
  const std::exception_ptr e = std::move(FLastError);
  FLastError = nullptr;
  std::rethrow_exception(e);
}

void TPgSQLReadThread::Execute() {
  for (;;) {
    // A run that stopped by itself clears the pause event: look for a termination that
    // woke the thread before that, or the wait would never end.
    if (!Terminated()) FPauseEvent.WaitFor(INFINITE);
    bool terminated = false;
    {
      const std::lock_guard<TPgSQLCriticalSection> guard(FLock);
      terminated = Terminated();
      if (!terminated) {
        bool more = false;
        bool failed = false;
        if (FStream && !FStopRequested.load(std::memory_order_acquire)) {
          try {
            more = FStream->ReadNextRow(*FProtocol);
          } catch (...) {
            FLastError = std::current_exception();
            failed = true;
          }
        }
        if (!more || failed) Stop();
      }
    }
    // Pulsed only once the lock is free: a consumer whose TryEnter failed while this step held
    // the lock waits for a pulse that comes after it. A pulse given under the lock could wake
    // a consumer whose next TryEnter still fails, and it would then wait for a step that never
    // comes once the run has stopped.
    FDataReadEvent.SetEvent();
    if (terminated) return;
  }
}

// ---- TPgSQLReader -----------------------------------------------------------------------------------

TPgSQLReader::TPgSQLReader(TPgSQLProtocol& protocol) : FProtocol(&protocol) {}

TPgSQLReader::~TPgSQLReader() {
  if (FLinkedStream) FLinkedStream->FFillingReader = nullptr;
  if (!FReadThread) return;
  // The thread ends after the row in progress: it looks for the termination before each row.
  FReadThread->Terminate();
  FReadThread->Wake();
  FReadThread->WaitFor();
  FReadThread.reset();
}

void TPgSQLReader::Run(TPgSQLReadStream& stream) {
  // One stream at a time: a run on another stream ends after its row in progress.
  Stop();
  if (FLinkedStream && FLinkedStream != &stream) FLinkedStream->FFillingReader = nullptr;
  FLinkedStream = &stream;
  stream.FFillingReader = this;
  const std::lock_guard<TPgSQLCriticalSection> guard(FLock);
  stream.SetIsLastRow(false);
  stream.FFieldsCount = stream.FStmt->FFieldsCount;
  if (!FReadThread) {
    FReadThread = std::make_unique<TPgSQLReadThread>(*FProtocol, FLock, FDataReadEvent);
    FReadThread->Start();
  }
  // An error of an abandoned run belongs to no one any more.
  FReadThread->ClearLastError();
  FReadThread->Run(&stream);
  FDataReadEvent.ResetEvent();
}

void TPgSQLReader::Stop() {
  if (FReadThread) {
    // Asked, not forced through the lock: the thread takes the lock again right after each
    // row, and a waiter on the lock could wait for the whole result.
    FReadThread->RequestStop();
    FReadThread->WaitForStop();
    const std::lock_guard<TPgSQLCriticalSection> guard(FLock);
    FReadThread->Stop();
  }
  FDataReadEvent.SetEvent();
}

bool TPgSQLReader::IsStopped() { return !FReadThread || FReadThread->IsStopped(); }

void TPgSQLReader::WaitForStop() {
  if (FReadThread) FReadThread->WaitForStop();
}

void TPgSQLReader::ReadRow(TPgSQLProtocol& protocol, TPgSQLReadStream& stream) {
  if (FLock.TryEnter()) {
    const std::lock_guard<TPgSQLCriticalSection> guard(FLock, std::adopt_lock);
    if (FReadThread) FReadThread->CheckLastError();
    if (!FReadThread || FReadThread->IsStopped()) {
      stream.ReadNextRow(protocol);
      return;
    }
  }
  // The thread is copying a row, or is about to: its next pulse comes after that row or
  // when it stops.
  FDataReadEvent.WaitFor(INFINITE);
}

void TPgSQLReader::CheckLastError() {
  const std::lock_guard<TPgSQLCriticalSection> guard(FLock);
  if (FReadThread) FReadThread->CheckLastError();
}

void TPgSQLReader::Forget(TPgSQLReadStream& stream) {
  if (FLinkedStream == &stream) {
    Stop();
    FLinkedStream = nullptr;
  }
  stream.FFillingReader = nullptr;
}

// ---- Unit ----------------------------------------------------------------------------------------------

namespace {

std::unique_ptr<IPgSQLReader> NewReader(TPgSQLProtocol& protocol) { return std::make_unique<TPgSQLReader>(protocol); }

std::unique_ptr<IPgSQLReadStream> NewReadStream(TPgSQLStatement& stmt) {
  return std::make_unique<TPgSQLReadStream>(stmt);
}

void Init() { SetPgSQLReaderFactories(&NewReader, &NewReadStream); }

void Fini() { SetPgSQLReaderFactories(nullptr, nullptr); }

}  // namespace

RTL_UNIT("PgSQLReader", 420, Init, Fini);
