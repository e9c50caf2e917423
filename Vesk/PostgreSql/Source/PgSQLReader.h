// Rows read ahead of the consumer. TPgSQLReadStream is a statement's buffer of received rows:
// a list of 64 KB pages holding, per row and column, the int32 value length (-1 for null,
// network byte order) and the value bytes, exactly as a 3.0 DataRow holds them behind its
// column count. It is filled either by the consuming thread (PrefetchStmt) or by the engine's
// background reader: TPgSQLReader with its one TPgSQLReadThread, which copies the rest of a
// result into the stream row by row while the consumer takes rows from the front.
//
// Threads: one consumer and one writer per stream. The writer is the reader thread while it
// runs, else the consumer itself. The consumer reads page bytes outside any lock; the writer
// publishes each row's bytes under the stream's list lock once the row is complete. Pages
// the consumer has read to their end are released at once (one is kept for reuse), so a
// stream holds only what has been received and not yet consumed.
#pragma once

#include "PgSQLNet.h"
#include "PgSQLProtocol.h"
#include "RtlSync.h"
#include "RtlTypes.h"

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

class Encoding;
class TPgSQLReader;

// Data bytes of one stream page; the page itself is 64 KB with its used count in front.
inline constexpr Integer PgStreamPageDataSize = 65532;

struct TPgStreamPageData {
  // Published data bytes of the page (0 to PgStreamPageDataSize); guarded by the list lock.
  Integer Used;
  Byte Data[PgStreamPageDataSize];
};
using PPgStreamPageData = TPgStreamPageData*;

class TPgSQLReadStream final : public IPgSQLReadStream {
public:
  explicit TPgSQLReadStream(TPgSQLStatement& stmt);
  TPgSQLReadStream(const TPgSQLReadStream&) = delete;
  TPgSQLReadStream& operator=(const TPgSQLReadStream&) = delete;
  // Stops a background reader that is still filling this stream.
  ~TPgSQLReadStream() override;

  // Before each result: clears IsLastRow, takes the statement's column count and, with an
  // engine, stops the engine's reader and empties the stream.
  void Reset(TPgSQLProtocol* protocol);
  // Drops every row; one page stays allocated. Only while no reader fills the stream.
  void Clear();

  // A whole unread row, or the rest of one, is there to be read.
  bool HasData();
  // The last row of the result has been copied in and no unread byte is left: the end.
  bool AllRowsRead();
  // Copies exactly count bytes from the read position. Waits for the reader (or reads the
  // next row itself) when the bytes have not arrived yet; only inside FetchStmt, elsewhere a
  // read beyond the buffered bytes raises.
  void ReadData(void* dest, Integer count);
  // Skips exactly count bytes, as ReadData does.
  void SkipData(Integer count);
  // Exactly count bytes: in place when they stand on one page, else a copy kept by the
  // stream. Valid until the next read.
  std::span<const Byte> ReadView(Integer count);
  // A zero-terminated text of at most 65,536 bytes (the zero is consumed, not counted).
  std::span<const Byte> ReadZeroTerminated(Integer& count);

  // Appends count bytes. A failure appends nothing.
  void WriteData(const void* source, Integer count) override;
  // Appends the values of the DataRow whose column count the engine has just read: count
  // bytes of the wire buffer, which must be exactly one length and value per column of the
  // statement. A row that does not add up is a protocol violation; a failure appends
  // nothing of the row.
  void WriteNetData(TPgSQLProtocol& protocol, Integer count) override;

  // Hands the next row to fetchFieldProc, value by value (column numbers from 0); a value the
  // callback does not read to its end is skipped. Without a callback the row is skipped.
  void FetchRow(Integer rowNo, void* fetchBlock, const TFetchFieldProc& fetchFieldProc);
  // Hands up to rows rows (numbered from 0) and answers how many; fewer only at the end of
  // the result. Waits without spinning while the reader is behind; an error that ended the
  // reader's run is raised here, once, after every row received before it was handed.
  Integer FetchStmt(TPgSQLProtocol& protocol, Integer rows, void* fetchBlock, const TFetchFieldProc& fetchFieldProc);
  // Copies the pending row from the wire into the stream and reads the next message;
  // false (and IsLastRow) once the result or batch has ended. The writer's side.
  bool ReadNextRow(TPgSQLProtocol& protocol);
  // Copies rows until the result or batch ends; answers how many.
  Integer PrefetchStmt(TPgSQLProtocol& protocol);

  bool IsLastRow() const noexcept { return FIsLastRow.load(std::memory_order_acquire); }
  void SetIsLastRow(bool value) noexcept { FIsLastRow.store(value, std::memory_order_release); }
  bool UseUnicode() const noexcept { return FUseUnicode; }
  void SetUseUnicode(bool value) noexcept { FUseUnicode = value; }
  // Shared encoding object, not owned; none means UTF-8.
  Encoding* ClientEncoding() const noexcept { return FClientEncoding; }
  void SetClientEncoding(Encoding* value) noexcept { FClientEncoding = value; }
  TPgStreamBufferProvider& BufferProvider() noexcept { return *FBufferProvider; }
  TPgSQLStatement& Stmt() const noexcept { return *FStmt; }
  // The column count the rows are read with (taken by Reset and by the reader's Run).
  Integer FieldsCount() const noexcept { return FFieldsCount; }
  // Pages allocated now, the one kept for reuse included.
  Integer AllocatedPages() const;

  // The consumer's in-place bytes, for the typed reader.
  TPgReadCursor* ReadCursor() noexcept { return &FCursor; }

private:
  friend class TPgSQLReader;
  class TAppender;

  // Takes newly published bytes of the current page or moves to the next page; answers
  // whether unread bytes are now at the cursor. The consumer's side; takes the list lock.
  bool Advance();
  // Makes the next bytes readable, waiting as FetchStmt does; raises at the end.
  void NeedData();
  // One step of progress when nothing is unread: the reader's row, the kept error, or a row
  // read in this thread.
  void WaitForRow();
  void AttachFront();
  Int64 ReadPosition() const noexcept { return FConsumedBefore + FCursor.Pos; }

  TPgSQLProtocol* FProtocol = nullptr;  // set during FetchStmt only
  TPgSQLStatement* FStmt;
  mutable std::mutex FListLock;
  // Pages with unread or unwritten room; the front is the one being read. FListLock.
  std::deque<std::unique_ptr<TPgStreamPageData>> FPages;
  std::unique_ptr<TPgStreamPageData> FSparePage;  // FListLock
  std::unique_ptr<TPgStreamBufferProvider> FBufferProvider;
  bool FUseUnicode = false;
  Encoding* FClientEncoding = nullptr;
  // Consumer state: the page read (the front of FPages or none), the cursor over its bytes
  // published so far, and the bytes of the pages already left behind.
  TPgStreamPageData* FCurrentPage = nullptr;
  TPgReadCursor FCursor;
  Int64 FConsumedBefore = 0;
  TBytes FViewBuffer;  // copies handed out by ReadView
  Integer FFieldsCount = 0;
  std::atomic<bool> FIsLastRow{false};
  // The reader that was last started on this stream; consumer side only.
  TPgSQLReader* FFillingReader = nullptr;
};

class TPgSQLReadThread;

class TPgSQLReader final : public IPgSQLReader {
public:
  explicit TPgSQLReader(TPgSQLProtocol& protocol);
  TPgSQLReader(const TPgSQLReader&) = delete;
  TPgSQLReader& operator=(const TPgSQLReader&) = delete;
  // Ends the thread after the row in progress and waits for it.
  ~TPgSQLReader() override;

  // Starts reading the rest of the engine's current result into stream in the background
  // (the thread is made on first use). A kept error of an earlier run is dropped.
  void Run(TPgSQLReadStream& stream);
  // Stops after the row in progress; the stream then holds whole rows only.
  void Stop() override;
  bool IsStopped() override;
  void WaitForStop() override;
  // Progress for a consumer that found nothing unread: raises the kept error, or reads one
  // row in this thread when the background thread is stopped, or waits until the thread
  // has copied its next row or stopped.
  void ReadRow(TPgSQLProtocol& protocol, TPgSQLReadStream& stream);
  // Raises, once, the error that ended the thread's last run.
  void CheckLastError();

private:
  friend class TPgSQLReadStream;
  // The stream goes away: stop when the thread may still fill it.
  void Forget(TPgSQLReadStream& stream);

  TPgSQLProtocol* FProtocol;
  TPgSQLCriticalSection FLock;
  TEvent FDataReadEvent{false, false};
  std::unique_ptr<TPgSQLReadThread> FReadThread;
  // The stream last started, which points back here; consumer side only.
  TPgSQLReadStream* FLinkedStream = nullptr;
};

// The engine's one background thread. Each step copies one row under the reader lock and
// pulses the data-read event; the run stops by itself at the end of the result or on an
// error, which it keeps for the consumer.
class TPgSQLReadThread final : public TThread {
public:
  TPgSQLReadThread(TPgSQLProtocol& protocol, TPgSQLCriticalSection& lock, TEvent& dataReadEvent);
  ~TPgSQLReadThread() override;

  // Run, Stop, CheckLastError and ClearLastError are called under the reader lock.
  // Sets the stream and starts running.
  void Run(TPgSQLReadStream* stream);
  void Stop();
  // Asks the run to stop before its next row; WaitForStop then waits for that.
  void RequestStop() noexcept;
  // Wakes a stopped thread, so that it sees a termination.
  void Wake();
  bool GetIsStopped() const noexcept { return !FRunning.load(std::memory_order_acquire); }
  bool IsStopped() const noexcept { return GetIsStopped(); }
  TPgSQLReadStream* Stream() const noexcept { return FStream; }
  void CheckLastError();
  void ClearLastError() noexcept { FLastError = nullptr; }
  // Waits until the current run has stopped (at once when stopped).
  void WaitForStop() { FStopEvent.WaitFor(INFINITE); }

protected:
  void Execute() override;

private:
  TPgSQLProtocol* FProtocol;
  TPgSQLReadStream* FStream = nullptr;
  TPgSQLCriticalSection& FLock;
  TEvent& FDataReadEvent;
  TEvent FPauseEvent{true, false};  // signalled: running
  TEvent FStopEvent{true, true};    // signalled: stopped
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FStopRequested{false};
  std::exception_ptr FLastError;
};
