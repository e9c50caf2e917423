// TPgSQLReadStream: the page buffer of rows read ahead.
#include "PgSQLReader.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr Integer MaxZeroTerminated = 65536;
// A copy handed out by ReadView that grew beyond this goes back to the heap with the next
// short one.
constexpr std::size_t KeepViewBuffer = std::size_t(1) << 20;

// The in-place limit of a page cursor: far beyond any page, it is renewed with each page.
constexpr Integer CursorLeft = std::numeric_limits<Integer>::max();

[[noreturn]] void BeyondRows() {
  throw EInvalidOperation(u"A read went beyond the end of the rows read ahead");
}

}  // namespace

// ---- Writing -------------------------------------------------------------------------------------

// Appends bytes behind the published ones and publishes them all at once in Commit. Pages
// filled on the way join the list only then, so the consumer never sees part of a write, and
// a write that fails leaves the stream as it was.
class TPgSQLReadStream::TAppender {
public:
  explicit TAppender(TPgSQLReadStream& stream) : FStream(stream) {
    const std::lock_guard<std::mutex> guard(FStream.FListLock);
    if (!FStream.FPages.empty()) {
      FFirst = FStream.FPages.back().get();
      FPage = FFirst;
      FUsed = FFirst->Used;
    }
  }
  TAppender(const TAppender&) = delete;
  TAppender& operator=(const TAppender&) = delete;

  ~TAppender() {
    if (FNew.empty()) return;
    // Not committed: one fresh page is kept for the next write.
    const std::lock_guard<std::mutex> guard(FStream.FListLock);
    if (!FStream.FSparePage) FStream.FSparePage = std::move(FNew.front());
  }

  void Put(const void* source, Integer count) {
    const auto* src = static_cast<const Byte*>(source);
    while (count > 0) {
      Integer n = count;
      Byte* dest = Room(n);
      std::memcpy(dest, src, static_cast<std::size_t>(n));
      FUsed += n;
      src += n;
      count -= n;
    }
  }

  void PutFromNet(TPgSQLNet& net, Integer count) {
    while (count > 0) {
      Integer n = count;
      Byte* dest = Room(n);
      net.ReadBytes(dest, 0, n);
      FUsed += n;
      count -= n;
    }
  }

  void PutInt32(Integer value) {
    const auto v = static_cast<Cardinal>(value);
    const Byte b[4] = {static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8),
                       static_cast<Byte>(v)};
    Put(b, 4);
  }

  void Commit() {
    const std::lock_guard<std::mutex> guard(FStream.FListLock);
    if (FFirst) FFirst->Used = FFirst == FPage ? FUsed : PgStreamPageDataSize;
    for (std::unique_ptr<TPgStreamPageData>& page : FNew) {
      page->Used = page.get() == FPage ? FUsed : PgStreamPageDataSize;
      FStream.FPages.push_back(std::move(page));
    }
    FNew.clear();
  }

private:
  // Room for up to n bytes in the page written; n becomes what fits.
  Byte* Room(Integer& n) {
    if (!FPage || FUsed == PgStreamPageDataSize) NewPage();
    n = std::min(n, PgStreamPageDataSize - FUsed);
    return FPage->Data + FUsed;
  }

  void NewPage() {
    std::unique_ptr<TPgStreamPageData> page;
    {
      const std::lock_guard<std::mutex> guard(FStream.FListLock);
      page = std::move(FStream.FSparePage);
    }
    if (!page) page = std::make_unique_for_overwrite<TPgStreamPageData>();
    page->Used = 0;
    FPage = page.get();
    FUsed = 0;
    FNew.push_back(std::move(page));
  }

  TPgSQLReadStream& FStream;
  TPgStreamPageData* FFirst = nullptr;  // the last page of the list when the write began
  TPgStreamPageData* FPage = nullptr;   // the page written now
  Integer FUsed = 0;                    // bytes of FPage written so far
  std::vector<std::unique_ptr<TPgStreamPageData>> FNew;
};

// ---- Life cycle ----------------------------------------------------------------------------------

TPgSQLReadStream::TPgSQLReadStream(TPgSQLStatement& stmt)
    : FStmt(&stmt), FFieldsCount(stmt.FFieldsCount) {
  FBufferProvider = std::make_unique<TPgStreamBufferProvider>(this);
}

TPgSQLReadStream::~TPgSQLReadStream() {
  if (FFillingReader) FFillingReader->Forget(*this);
}

void TPgSQLReadStream::Reset(TPgSQLProtocol* protocol) {
  SetIsLastRow(false);
  FFieldsCount = FStmt->FFieldsCount;
  if (protocol) {
    if (IPgSQLReader* reader = protocol->Reader()) reader->Stop();
    Clear();
  }
}

void TPgSQLReadStream::Clear() {
  std::deque<std::unique_ptr<TPgStreamPageData>> dropped;
  {
    const std::lock_guard<std::mutex> guard(FListLock);
    dropped.swap(FPages);
    if (!FSparePage && !dropped.empty()) {
      FSparePage = std::move(dropped.front());
      dropped.pop_front();
    }
  }
  FCurrentPage = nullptr;
  FCursor = TPgReadCursor{};
  FConsumedBefore = 0;
  if (FViewBuffer.capacity() > KeepViewBuffer) TBytes().swap(FViewBuffer);
}

Integer TPgSQLReadStream::AllocatedPages() const {
  const std::lock_guard<std::mutex> guard(FListLock);
  return static_cast<Integer>(FPages.size()) + (FSparePage ? 1 : 0);
}

Integer TPgSQLReadStream::QueuedPages() const {
  const std::lock_guard<std::mutex> guard(FListLock);
  return static_cast<Integer>(FPages.size());
}

// ---- Reading -------------------------------------------------------------------------------------

void TPgSQLReadStream::AttachFront() {
  FCurrentPage = FPages.front().get();
  FCursor.Data = FCurrentPage->Data;
  FCursor.Pos = 0;
  FCursor.Len = FCurrentPage->Used;
  FCursor.Left = CursorLeft;
}

bool TPgSQLReadStream::Advance() {
  std::unique_ptr<TPgStreamPageData> left;  // freed outside the lock
  const std::lock_guard<std::mutex> guard(FListLock);
  if (!FCurrentPage) {
    if (FPages.empty()) return false;
    AttachFront();
    return FCursor.Pos < FCursor.Len;
  }
  if (FCurrentPage->Used > FCursor.Len) {
    FCursor.Len = FCurrentPage->Used;
    return true;
  }
  // Only a full page has a successor: the writer starts a new page when the last is full.
  if (FCursor.Pos < FCursor.Len || FCursor.Len < PgStreamPageDataSize || FPages.size() < 2) return false;
  FConsumedBefore += FCursor.Len;
  left = std::move(FPages.front());
  FPages.pop_front();
  if (!FSparePage) FSparePage = std::move(left);
  // A reader waiting for room may go on.
  if (FFillingReader) FFillingReader->PageReleased();
  AttachFront();
  return FCursor.Pos < FCursor.Len;
}

bool TPgSQLReadStream::HasData() { return FCursor.Pos < FCursor.Len || Advance(); }

bool TPgSQLReadStream::AllRowsRead() {
  // IsLastRow first: it is set after the last row was published.
  const bool last = IsLastRow();
  return last && !HasData();
}

void TPgSQLReadStream::WaitForRow() {
  TPgSQLProtocol* protocol = FProtocol;
  if (!protocol) BeyondRows();
  try {
    if (auto* reader = dynamic_cast<TPgSQLReader*>(protocol->Reader())) {
      reader->ReadRow(*protocol, *this);
    } else {
      ReadNextRow(*protocol);
    }
  } catch (...) {
    // The result ended with this failure and the reader has stopped. Nothing more is handed:
    // a row the consumer was in the middle of never gets its rest.
    Clear();
    SetIsLastRow(true);
    throw;
  }
}

void TPgSQLReadStream::NeedData() {
  for (;;) {
    const bool last = IsLastRow();
    if (Advance()) return;
    if (last) BeyondRows();
    WaitForRow();
  }
}

void TPgSQLReadStream::ReadData(void* dest, Integer count) {
  auto* d = static_cast<Byte*>(dest);
  while (count > 0) {
    if (FCursor.Pos == FCursor.Len) NeedData();
    const Integer n = std::min(count, FCursor.Len - FCursor.Pos);
    std::memcpy(d, FCursor.Take(n), static_cast<std::size_t>(n));
    d += n;
    count -= n;
  }
}

void TPgSQLReadStream::SkipData(Integer count) {
  while (count > 0) {
    if (FCursor.Pos == FCursor.Len) NeedData();
    const Integer n = std::min(count, FCursor.Len - FCursor.Pos);
    FCursor.Take(n);
    count -= n;
  }
}

std::span<const Byte> TPgSQLReadStream::ReadView(Integer count) {
  if (count <= 0) return {};
  if (FCursor.Pos == FCursor.Len) NeedData();
  if (FCursor.Has(count)) return {FCursor.Take(count), static_cast<std::size_t>(count)};
  if (static_cast<std::size_t>(count) <= KeepViewBuffer && FViewBuffer.capacity() > KeepViewBuffer) {
    TBytes().swap(FViewBuffer);
  }
  FViewBuffer.resize(static_cast<std::size_t>(count));
  ReadData(FViewBuffer.data(), count);
  return {FViewBuffer.data(), FViewBuffer.size()};
}

std::span<const Byte> TPgSQLReadStream::ReadZeroTerminated(Integer& count) {
  FViewBuffer.clear();
  for (;;) {
    Byte b;
    ReadData(&b, 1);
    if (b == 0) break;
    if (FViewBuffer.size() >= static_cast<std::size_t>(MaxZeroTerminated)) {
      throw EInvalidOperation(u"A text of the rows read ahead is longer than " + IntToStr(MaxZeroTerminated) +
                              u" bytes or has no terminating zero byte");
    }
    FViewBuffer.push_back(b);
  }
  count = static_cast<Integer>(FViewBuffer.size());
  return {FViewBuffer.data(), FViewBuffer.size()};
}

void TPgSQLReadStream::WriteData(const void* source, Integer count) {
  if (count <= 0) return;
  TAppender appender(*this);
  appender.Put(source, count);
  appender.Commit();
}

void TPgSQLReadStream::WriteNetData(TPgSQLProtocol& protocol, Integer count) {
  TPgSQLNet& net = *protocol.Net();
  TAppender appender(*this);
  // The row is copied value by value so that its lengths are checked against the message:
  // a row the consumer reads can never run into the next one.
  Integer left = count;
  const Integer fields = FStmt->FFieldsCount;
  for (Integer i = 0; i < fields; ++i) {
    if (left < 4) {
      net.ProtocolViolation(u"Protocol error: a data row ends before its value " + IntToStr(i + 1));
    }
    const Integer size = net.ReadInt32();
    left -= 4;
    if (size < -1 || size > left) {
      net.ProtocolViolation(u"Protocol error: value " + IntToStr(i + 1) + u" of a data row has the length " +
                            IntToStr(size) + u", but only " + IntToStr(left) + u" bytes are left in the row");
    }
    appender.PutInt32(size);
    if (size > 0) {
      appender.PutFromNet(net, size);
      left -= size;
    }
  }
  if (left != 0) {
    net.ProtocolViolation(u"Protocol error: a data row holds " + IntToStr(left) + u" bytes more than its values");
  }
  appender.Commit();
}

// ---- Rows ------------------------------------------------------------------------------------------

void TPgSQLReadStream::FetchRow(Integer rowNo, void* fetchBlock, const TFetchFieldProc& fetchFieldProc) {
  TPgStreamBufferProvider& source = *FBufferProvider;
  for (Integer i = 0; i < FFieldsCount; ++i) {
    const Integer size = source.ReadInt32();
    if (size < -1) {
      throw EInvalidOperation(u"The rows read ahead are damaged: value " + IntToStr(i + 1) + u" has the length " +
                              IntToStr(size));
    }
    if (!fetchFieldProc) {
      SkipData(size);
      continue;
    }
    const Int64 start = ReadPosition();
    fetchFieldProc(source, size, fetchBlock, rowNo, i);
    if (size > 0) {
      const Int64 used = ReadPosition() - start;
      KY_ASSERT_MSG(used <= size, "The field callback read beyond its value");
      // A callback that stopped early must not shift the next value.
      if (used < size) SkipData(size - static_cast<Integer>(used));
    }
  }
}

Integer TPgSQLReadStream::FetchStmt(TPgSQLProtocol& protocol, Integer rows, void* fetchBlock,
                                    const TFetchFieldProc& fetchFieldProc) {
  struct TClearProtocol {
    TPgSQLReadStream& S;
    ~TClearProtocol() { S.FProtocol = nullptr; }
  } clearProtocol{*this};
  FProtocol = &protocol;
  Integer count = 0;
  while (count < rows) {
    // IsLastRow before HasData: a row published after the look at the data is not lost.
    const bool last = IsLastRow();
    if (HasData()) {
      FetchRow(count, fetchBlock, fetchFieldProc);
      ++count;
    } else if (last) {
      break;
    } else {
      WaitForRow();
    }
  }
  return count;
}

bool TPgSQLReadStream::ReadNextRow(TPgSQLProtocol& protocol) {
  if (IsLastRow()) return false;
  // A further result set ends this one: its rows have other columns.
  if (protocol.ProtocolState() != psStmtFetching || protocol.HasMoreResultSets()) {
    SetIsLastRow(true);
    return false;
  }
  protocol.PreFetchRow(FStmt, this);
  protocol.ProcessMessageQueue();
  if (protocol.ProtocolState() != psStmtFetching || protocol.HasMoreResultSets()) SetIsLastRow(true);
  return true;
}

Integer TPgSQLReadStream::PrefetchStmt(TPgSQLProtocol& protocol) {
  Integer count = 0;
  while (ReadNextRow(protocol)) ++count;
  return count;
}
