// Rows read ahead: the page buffer of a read stream (values across pages, rows at a page's
// end, consumed pages given back), its typed reader, the synchronous prefetch of a batch, and
// the background reader over a scripted server: complete and in order, a server error or a
// lost connection raised once in the consumer, stopping after a whole row, a consumer that
// waits for a row still arriving, and engines, statements and channels that go away while
// the reader runs.
#include "PgSQLReader.h"

#include "CLRClasses.h"
#include "PgFakeVio.h"
#include "PgWire.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PgWire;

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

using Rows = std::vector<std::vector<std::string>>;

// Every value as text, "<null>" for null; rows collected in the vector passed as block.
TFetchFieldProc RowCollector() {
  return [](TPgBufferProvider& source, Integer size, void* block, Integer, Integer fieldNo) {
    auto& rows = *static_cast<Rows*>(block);
    if (fieldNo == 0) rows.emplace_back();
    rows.back().push_back(size < 0 ? "<null>" : Utf8(source.ReadString(size)));
  };
}

// A channel whose reads block until bytes are fed (or it is closed): a server that answers
// at the pace the test chooses. Safe for one reading and one feeding thread.
class TGatedVio final : public TKyVio {
public:
  void Feed(const TBytes& bytes) {
    {
      const std::lock_guard<std::mutex> guard(FMutex);
      FData.insert(FData.end(), bytes.begin(), bytes.end());
    }
    FCond.notify_all();
  }
  // Reads then answer like a peer that closed the connection.
  void Hangup() {
    {
      const std::lock_guard<std::mutex> guard(FMutex);
      FHungUp = true;
    }
    FCond.notify_all();
  }

  // Returns once a read is waiting for bytes that have not been fed.
  void WaitUntilAReadWaits() {
    std::unique_lock<std::mutex> lock(FMutex);
    FCond.wait(lock, [this] { return FWaiting > 0; });
  }

  void Connect() override {}
  Integer ReadNoWait(void* buffer, Integer offset, Integer count) override {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FData.empty() && !FHungUp) {
      ++FWaiting;
      FCond.notify_all();
      FCond.wait(lock, [this] { return !FData.empty() || FHungUp; });
      --FWaiting;
    }
    if (FData.empty()) return 0;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), FData.size());
    std::copy_n(FData.begin(), n, static_cast<Byte*>(buffer) + offset);
    FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<Integer>(n);
  }
  Integer WriteNoWait(const void*, Integer, Integer count) override { return count; }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<Byte> FData;
  bool FHungUp = false;
  int FWaiting = 0;
};

// One row of the scripted results: its number and a text that names it.
TBytes NumberedRow(int i) { return DataRow({std::to_string(i), "row " + std::to_string(i)}); }

TBytes Rows2(int from, int to) {
  TBytes b;
  for (int i = from; i <= to; ++i) {
    const TBytes r = NumberedRow(i);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

TBytes Header() { return RowDescription({{"g", 23}, {"t", 25}}); }

void ExpectNumbered(const Rows& rows, int from, int to) {
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(to - from + 1));
  for (int i = from; i <= to; ++i) {
    const auto& row = rows[static_cast<std::size_t>(i - from)];
    ASSERT_EQ(row, (std::vector<std::string>{std::to_string(i), "row " + std::to_string(i)})) << "row " << i;
  }
}

// ---- The page buffer -------------------------------------------------------------------------------

// A statement of one column whose stream is fed by hand.
class PgReadStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    Stmt.FFieldsCount = 1;
    S = dynamic_cast<TPgSQLReadStream*>(Stmt.ReadStream());
    ASSERT_NE(S, nullptr);
    S->Reset(nullptr);
  }

  void WriteValue(const std::string& value) {
    const Byte len[4] = {static_cast<Byte>(value.size() >> 24), static_cast<Byte>(value.size() >> 16),
                         static_cast<Byte>(value.size() >> 8), static_cast<Byte>(value.size())};
    S->WriteData(len, 4);
    S->WriteData(value.data(), static_cast<Integer>(value.size()));
  }

  // The next row's value, read with proc.
  template <class F>
  void Fetch(F proc) {
    S->FetchRow(0, nullptr, [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer) { proc(source, size); });
  }

  TPgSQLStatement Stmt;
  TPgSQLReadStream* S = nullptr;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class PgReadStreamSizeTest : public PgReadStreamTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PgReadStreamSizeTest, ValueReadsBackWholeThroughEachReader) {
  const std::string value = Pattern(GetParam());
  for (int reader = 0; reader < 3; ++reader) WriteValue(value);
  std::string bytes(value.size(), '\0');
  Fetch([&](TPgBufferProvider& source, Integer size) { source.ReadBytes(bytes.data(), 0, size); });
  EXPECT_EQ(bytes, value);
  Fetch([&](TPgBufferProvider& source, Integer size) {
    const std::span<const Byte> view = source.ReadBytesView(size);
    bytes.assign(reinterpret_cast<const char*>(view.data()), view.size());
  });
  EXPECT_EQ(bytes, value);
  Fetch([&](TPgBufferProvider& source, Integer size) { bytes = Utf8(source.ReadString(size)); });
  EXPECT_EQ(bytes, value);
  EXPECT_FALSE(S->HasData());
}

// 65,528 bytes fill the first page exactly behind their length; 100,000 span two pages.
INSTANTIATE_TEST_SUITE_P(Sizes, PgReadStreamSizeTest,
                         ::testing::Values(std::size_t(1), std::size_t(65528), std::size_t(65529), std::size_t(100000),
                                           std::size_t(300000)));

TEST_F(PgReadStreamTest, RowEndingAtThePageEndIsFollowedByOneOnANewPage) {
  WriteValue(Pattern(65528));  // ends exactly at byte 65,532
  std::string got;
  Fetch([&](TPgBufferProvider& source, Integer size) { got = Utf8(source.ReadString(size)); });
  EXPECT_EQ(got.size(), 65528u);
  EXPECT_FALSE(S->HasData());
  WriteValue("next");
  EXPECT_TRUE(S->HasData());
  Fetch([&](TPgBufferProvider& source, Integer size) { got = Utf8(source.ReadString(size)); });
  EXPECT_EQ(got, "next");
  EXPECT_FALSE(S->HasData());
}

TEST_F(PgReadStreamTest, TypedValuesSplitByAPageBoundaryReadWhole) {
  Stmt.FFieldsCount = 5;
  S->Reset(nullptr);
  // The first value leaves 8 bytes on the page: the length of the next value and half of it.
  const std::string filler = Pattern(65524 - 4);
  WriteValue(filler);
  const Byte int64Value[12] = {0, 0, 0, 8, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const Byte int32Value[8] = {0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE};
  const Byte doubleValue[12] = {0, 0, 0, 8, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  const Byte int16Value[6] = {0, 0, 0, 2, 0x80, 0x01};
  S->WriteData(int64Value, 12);
  S->WriteData(int32Value, 8);
  S->WriteData(doubleValue, 12);
  S->WriteData(int16Value, 6);
  std::vector<std::string> got;
  S->FetchRow(0, nullptr, [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer fieldNo) {
    switch (fieldNo) {
      case 0: got.push_back(std::to_string(size)); break;  // left unread: skipped for the callback
      case 1: got.push_back(std::to_string(source.ReadInt64())); break;
      case 2: got.push_back(std::to_string(source.ReadInt32())); break;
      case 3: got.push_back(std::to_string(source.ReadDouble())); break;
      case 4: got.push_back(std::to_string(source.ReadInt16())); break;
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"65520", std::to_string(0x0102030405060708LL), "-2", std::to_string(1.5),
                                           "-32767"}));
  EXPECT_FALSE(S->HasData());
}

TEST_F(PgReadStreamTest, PagesReadToTheirEndAreGivenBack) {
  // About fifty pages pass through the stream; no more than a handful are held at any time.
  const std::string value = Pattern(30000);
  Integer most = 0;
  for (int i = 0; i < 110; ++i) {
    WriteValue(value);
    most = std::max(most, S->AllocatedPages());
    std::string got;
    Fetch([&](TPgBufferProvider& source, Integer size) { got = Utf8(source.ReadString(size)); });
    ASSERT_EQ(got, value);
  }
  EXPECT_LE(most, 3);
  S->Clear();
  EXPECT_EQ(S->AllocatedPages(), 1);
}

TEST_F(PgReadStreamTest, ValuesTheCallbackLeavesOrSkipsDoNotShiftTheNextOnes) {
  Stmt.FFieldsCount = 2;
  S->Reset(nullptr);
  for (const char* v : {"abcdef", "gh", "ijklmn", "op"}) WriteValue(v);
  std::vector<std::string> got;
  S->FetchRow(0, nullptr, [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
    got.push_back(Utf8(source.ReadString(size < 2 ? size : 2)));
  });
  S->FetchRow(1, nullptr, {});  // no callback: the row is passed over
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "gh"}));
  EXPECT_FALSE(S->HasData());
}

TEST_F(PgReadStreamTest, TextReadersDecodeAndFitTheCallersBuffer) {
  S->SetClientEncoding(Encoding::UTF8());
  WriteValue("\xC3\xA9t\xC3\xA9");  // "été"
  WriteValue(std::string("ab\0cd", 5));
  WriteValue("xyz");
  char16_t wide[8] = {};
  Integer wideBytes = 0;
  Fetch([&](TPgBufferProvider& source, Integer size) { wideBytes = source.ReadWideString(wide, size, true); });
  EXPECT_EQ(wideBytes, 6);
  EXPECT_EQ(std::u16string(wide), u"\u00E9t\u00E9");
  std::string counted;
  Fetch([&](TPgBufferProvider& source, Integer size) { counted = source.ReadAnsiString(size); });
  EXPECT_EQ(counted, "ab");  // cut at the zero byte, all five bytes consumed
  char ansi[8] = {};
  Fetch([&](TPgBufferProvider& source, Integer size) { EXPECT_EQ(source.ReadAnsiString(ansi, size, true), 3); });
  EXPECT_STREQ(ansi, "xyz");
  EXPECT_FALSE(S->HasData());
}

TEST_F(PgReadStreamTest, ReadingBeyondTheRowsOutsideAFetchRaises) {
  WriteValue("abc");
  EXPECT_THROW(Fetch([&](TPgBufferProvider& source, Integer) { source.ReadString(10); }), EInvalidOperation);
}

// ---- Over the protocol engine --------------------------------------------------------------------

class PgReaderTest : public ::testing::Test {
protected:
  void SetUp() override { Attach(*P); }

  void Attach(TPgSQLProtocol30& engine) {
    auto vio = std::make_unique<TPgFakeVio>();
    Vio = vio.get();
    engine.Net()->SetVio(std::move(vio));
    engine.SetUseUnicode(true);
  }

  TPgSQLReadStream& Stream(TPgSQLStatement& stmt) { return *dynamic_cast<TPgSQLReadStream*>(stmt.ReadStream()); }
  TPgSQLReader& Reader() { return *dynamic_cast<TPgSQLReader*>(P->Reader()); }

  // Runs a scripted query and reads its first block straight from the wire, as the record
  // set does; the stream is then reset for the rest.
  Rows Start(TPgSQLStatement& stmt, Integer firstBlock) {
    P->ExecuteStmt(&stmt, u"SELECT", qtUnknown);
    Rows rows;
    P->FetchStmt(&stmt, firstBlock, 0, &rows, RowCollector());
    Stream(stmt).Reset(P.get());
    Stream(stmt).SetClientEncoding(P->Net()->ClientEncoding());
    return rows;
  }

  // The stream's rows in blocks until its end; failures are counted and reading goes on.
  Rows Drain(TPgSQLStatement& stmt, Integer block, std::vector<std::string>* errors = nullptr) {
    Rows rows;
    TPgSQLReadStream& s = Stream(stmt);
    for (int guard = 0; guard < 1000000 && !s.AllRowsRead(); ++guard) {
      try {
        s.FetchStmt(*P, block, &rows, RowCollector());
      } catch (const EPgError& e) {
        if (!errors) throw;
        errors->push_back(Utf8(e.ErrorCode()) + " " + Utf8(e.Message()));
      }
    }
    return rows;
  }

  std::size_t Unread() const { return Vio->Pending() + static_cast<std::size_t>(P->Net()->GetReadBufferAvailable()); }

  std::unique_ptr<TPgSQLProtocol30> P = std::make_unique<TPgSQLProtocol30>();
  TPgFakeVio* Vio = nullptr;
  TPgSQLStatement Stmt;
};

TEST_F(PgReaderTest, PrefetchCopiesTheRestOfTheBatchAndThenAnswersZero) {
  Vio->Serve(Concat({Header(), Rows2(1, 10), CommandComplete("SELECT 10"), ReadyForQuery()}));
  Rows rows = Start(Stmt, 3);
  TPgSQLReadStream& s = Stream(Stmt);
  EXPECT_EQ(s.PrefetchStmt(*P), 7);
  EXPECT_TRUE(s.IsLastRow());
  EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  // Asked for 25, the batch ends after 7.
  EXPECT_EQ(s.FetchStmt(*P, 25, &rows, RowCollector()), 7);
  ExpectNumbered(rows, 1, 10);
  EXPECT_TRUE(s.AllRowsRead());
  s.SetIsLastRow(false);
  EXPECT_EQ(s.PrefetchStmt(*P), 0);
  EXPECT_TRUE(s.IsLastRow());
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgReaderTest, WithoutARunningReaderTheConsumerReadsTheRowsItself) {
  Vio->Serve(Concat({Header(), Rows2(1, 40), CommandComplete("SELECT 40"), ReadyForQuery()}));
  Rows rows = Start(Stmt, 5);
  const Rows rest = Drain(Stmt, 10);
  rows.insert(rows.end(), rest.begin(), rest.end());
  ExpectNumbered(rows, 1, 40);
  EXPECT_TRUE(Reader().IsStopped());
  EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgReaderTest, AFurtherResultSetEndsTheRowsOfTheFirst) {
  Vio->Serve(Concat({Header(), Rows2(1, 3), CommandComplete("SELECT 3"), RowDescription({{"only", 25}}),
                     DataRow({"other"}), CommandComplete("SELECT 1"), ReadyForQuery()}));
  Rows rows = Start(Stmt, 1);
  TPgSQLReadStream& s = Stream(Stmt);
  EXPECT_EQ(s.PrefetchStmt(*P), 2);
  EXPECT_TRUE(P->HasMoreResultSets());
  EXPECT_EQ(s.FieldsCount(), 2);  // the rows held keep the columns they came with
  EXPECT_EQ(s.FetchStmt(*P, 25, &rows, RowCollector()), 2);
  ExpectNumbered(rows, 1, 3);
  EXPECT_TRUE(s.AllRowsRead());
}

TEST_F(PgReaderTest, ADataRowWhoseValuesDoNotAddUpIsAProtocolViolation) {
  TBytes bad;
  Put16(bad, 2);
  Put32(bad, 1);
  bad.push_back('7');
  Put32(bad, 9);  // claims 9 bytes, 3 follow
  bad.insert(bad.end(), {'a', 'b', 'c'});
  Vio->Serve(Concat({Header(), NumberedRow(1), NumberedRow(2), Msg('D', bad), NumberedRow(4)}));
  Rows rows = Start(Stmt, 1);
  TPgSQLReadStream& s = Stream(Stmt);
  try {
    s.PrefetchStmt(*P);
    FAIL() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(Utf8(e.ErrorCode()), "08P01");
    EXPECT_TRUE(e.IsFatalError());
  }
  // Nothing of the bad row is in the stream: the row before it is all there is.
  s.SetIsLastRow(true);
  EXPECT_EQ(s.FetchStmt(*P, 25, &rows, RowCollector()), 1);
  ExpectNumbered(rows, 1, 2);
}

TEST_F(PgReaderTest, BackgroundReaderDeliversEveryRowInOrder) {
  constexpr int Total = 20000;
  Vio->MaxChunk = 1000;  // rows arrive across many receives
  Vio->Serve(Concat({Header(), Rows2(1, Total), CommandComplete("SELECT 20000"), ReadyForQuery()}));
  Rows rows = Start(Stmt, 25);
  Reader().Run(Stream(Stmt));
  const Rows rest = Drain(Stmt, 25);
  rows.insert(rows.end(), rest.begin(), rest.end());
  ExpectNumbered(rows, 1, Total);
  P->Lock();  // the reader has stopped at the end of the result
  EXPECT_TRUE(Reader().IsStopped());
  EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
  P->Unlock();
}

TEST_F(PgReaderTest, ServerErrorInTheMiddleIsRaisedOnceAfterTheRowsBeforeIt) {
  Vio->Serve(Concat({Header(), Rows2(1, 3000), Error("ERROR", "22012", "division by zero"), ReadyForQuery()}));
  Rows rows = Start(Stmt, 25);
  Reader().Run(Stream(Stmt));
  std::vector<std::string> errors;
  const Rows rest = Drain(Stmt, 25, &errors);
  rows.insert(rows.end(), rest.begin(), rest.end());
  ExpectNumbered(rows, 1, 3000);
  EXPECT_EQ(errors, (std::vector<std::string>{"22012 division by zero"}));
  Rows none;
  EXPECT_EQ(Stream(Stmt).FetchStmt(*P, 25, &none, RowCollector()), 0);
  P->Lock();
  EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  P->Unlock();
  // The engine goes on in step.
  Vio->Serve(Concat({Header(), NumberedRow(7), CommandComplete("SELECT 1"), ReadyForQuery()}));
  TPgSQLStatement next;
  EXPECT_EQ(Start(next, 25), (Rows{{"7", "row 7"}}));
}

TEST_F(PgReaderTest, ConnectionLostInTheMiddleOfARowIsRaisedOnceWithoutThatRow) {
  const TBytes partial = NumberedRow(501);
  Vio->Serve(Concat({Header(), Rows2(1, 500), TBytes(partial.begin(), partial.begin() + 9)}));
  Rows rows = Start(Stmt, 25);
  Reader().Run(Stream(Stmt));
  std::vector<std::string> errors;
  const Rows rest = Drain(Stmt, 25, &errors);
  rows.insert(rows.end(), rest.begin(), rest.end());
  ExpectNumbered(rows, 1, 500);
  ASSERT_EQ(errors.size(), 1u);
  Rows none;
  EXPECT_EQ(Stream(Stmt).FetchStmt(*P, 25, &none, RowCollector()), 0);
  EXPECT_TRUE(none.empty());
}

// A reader on a gated channel: each test feeds the rows when it wants them to arrive.
class PgGatedReaderTest : public PgReaderTest {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TGatedVio>();
    Gate = vio.get();
    P->Net()->SetVio(std::move(vio));
    P->SetUseUnicode(true);
  }

  // Query, first row straight from the wire, then the reader started on the rest.
  void StartInBackground(TPgSQLStatement& stmt, const TBytes& afterFirstRow) {
    Gate->Feed(Concat({Header(), NumberedRow(1), afterFirstRow}));
    First = Start(stmt, 1);
    Reader().Run(Stream(stmt));
  }

  TGatedVio* Gate = nullptr;
  Rows First;
};

TEST_F(PgGatedReaderTest, StopWaitsForTheRowInProgressAndLeavesWholeRows) {
  const TBytes row2 = NumberedRow(2);
  // The type byte of row 2 ends the first block; the reader then copies row 2, of which half
  // has arrived.
  StartInBackground(Stmt, TBytes(row2.begin(), row2.begin() + 10));
  // The reader is inside row 2 before the stop is asked for; else it stops before the row.
  Gate->WaitUntilAReadWaits();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Reader().Stop();
    stopped = true;
  });
  EXPECT_FALSE(stopped.load());  // cannot return before row 2 is complete
  Gate->Feed(Concat({TBytes(row2.begin() + 10, row2.end()), Rows2(3, 5), CommandComplete("SELECT 5"),
                     ReadyForQuery()}));
  stopper.join();
  EXPECT_TRUE(Reader().IsStopped());
  Rows rows = First;
  // Row 2 was finished; the rest is read by the consumer itself.
  const Rows rest = Drain(Stmt, 2);
  rows.insert(rows.end(), rest.begin(), rest.end());
  ExpectNumbered(rows, 1, 5);
}

TEST_F(PgGatedReaderTest, ConsumerThatCaughtUpWaitsForTheRowStillArriving) {
  const TBytes row3 = NumberedRow(3);
  StartInBackground(Stmt, Concat({NumberedRow(2), TBytes(row3.begin(), row3.begin() + 12)}));
  auto consumer = std::async(std::launch::async, [&] {
    Rows rows;
    const Integer n = Stream(Stmt).FetchStmt(*P, 2, &rows, RowCollector());
    return std::make_pair(n, rows);
  });
  Gate->Feed(Concat({TBytes(row3.begin() + 12, row3.end()), CommandComplete("SELECT 3"), ReadyForQuery()}));
  const auto [n, rows] = consumer.get();
  EXPECT_EQ(n, 2);
  ExpectNumbered(rows, 2, 3);
  EXPECT_TRUE(Stream(Stmt).AllRowsRead());
}

TEST_F(PgGatedReaderTest, ConsumerWaitingWhenTheConnectionDiesGetsTheErrorOnce) {
  StartInBackground(Stmt, NumberedRow(2));
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<std::string> errors;
    const Rows rows = Drain(Stmt, 10, &errors);
    return std::make_pair(rows, errors);
  });
  Gate->Hangup();
  const auto [rows, errors] = consumer.get();
  ExpectNumbered(rows, 2, 2);
  EXPECT_EQ(errors.size(), 1u);
}

// The error step and the consumer's look at the reader race each other; a wake-up the consumer
// can miss hangs it for good, so the race is run many times over.
TEST_F(PgGatedReaderTest, ErrorThatEndsTheRunReachesTheWaitingConsumerEveryTime) {
  for (int round = 0; round < 1000; ++round) {
    P = std::make_unique<TPgSQLProtocol30>();
    SetUp();
    TPgSQLStatement stmt;
    StartInBackground(stmt, NumberedRow(2));
    auto consumer = std::async(std::launch::async, [&] {
      std::vector<std::string> errors;
      Drain(stmt, 10, &errors);
      return errors.size();
    });
    Gate->Hangup();
    ASSERT_EQ(consumer.get(), 1u) << "round " << round;
    P.reset();
  }
}

TEST_F(PgReaderTest, EngineDestroyedWhileTheReaderRunsEndsTheThread) {
  Vio->MaxChunk = 512;
  Vio->Serve(Concat({Header(), Rows2(1, 50000), CommandComplete("SELECT 50000"), ReadyForQuery()}));
  auto stmt = std::make_unique<TPgSQLStatement>();
  Start(*stmt, 25);
  Reader().Run(Stream(*stmt));
  Rows some;
  Stream(*stmt).FetchStmt(*P, 100, &some, RowCollector());
  EXPECT_EQ(some.size(), 100u);
  P.reset();
  // The statement outlives its engine and goes without touching it.
  stmt.reset();
}

TEST_F(PgReaderTest, StatementDestroyedWhileTheReaderFillsItsStreamStopsTheReader) {
  Vio->MaxChunk = 512;
  Vio->Serve(Concat({Header(), Rows2(1, 50000), CommandComplete("SELECT 50000"), ReadyForQuery()}));
  auto stmt = std::make_unique<TPgSQLStatement>();
  Start(*stmt, 25);
  Reader().Run(Stream(*stmt));
  stmt.reset();
  EXPECT_TRUE(Reader().IsStopped());
  P->Lock();  // returns: nothing runs any more
  P->Unlock();
  EXPECT_EQ(P->ProtocolState(), psStmtFetching);  // the rest of the result is still on the wire
}

TEST_F(PgReaderTest, DisconnectStopsTheReaderBeforeTheChannelGoes) {
  Vio->MaxChunk = 512;
  Vio->Serve(Concat({Header(), Rows2(1, 50000), CommandComplete("SELECT 50000"), ReadyForQuery()}));
  Start(Stmt, 25);
  Reader().Run(Stream(Stmt));
  P->Disconnect();
  EXPECT_TRUE(Reader().IsStopped());
  EXPECT_EQ(P->Net()->Vio(), nullptr);
}

}  // namespace
