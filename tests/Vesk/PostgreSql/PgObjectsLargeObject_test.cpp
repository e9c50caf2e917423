// The large-object blob over a scripted server (the calls it makes, a read that fails in the
// middle), and the ref-cursor value's name as an SQL identifier.
#include "PgObjects.h"

#include "CLRClasses.h"
#include "PgFakeVio.h"
#include "PgLargeObjectHost.h"
#include "PgWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace PgWire;

// The scripted lookup hands out these numbers, and Answer later uses them to tell which function
// is being called.
constexpr Cardinal OidOpen = 952, OidClose = 953, OidRead = 954, OidWrite = 955, OidSeek = 956, OidCreat = 957;

// Builds a function call response: type 'V', a 32-bit length, then the value's bytes.
TBytes FuncResult(const TBytes& value) {
  TBytes body;
  Put32(body, static_cast<Int64>(value.size()));
  body.insert(body.end(), value.begin(), value.end());
  return Msg('V', body);
}

TBytes Int4(Int64 v) {
  TBytes b;
  Put32(b, v);
  return b;
}

// A server that answers the function lookup and each function call by OID; every answer
// ends with ReadyForQuery in a transaction.
class PgLargeObjectScriptTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    // Ownership of the fake moves to the connection in the next line; the raw pointer stays behind
    // for scripting and is valid only as long as P keeps the fake.
    Vio = vio.get();
    P.Net()->SetVio(std::move(vio));
    P.SetUseUnicode(true);
    P.ParseServerVersion(u"PostgreSQL 15.4 on x86_64-pc-linux-gnu");
    // Queued before Ping, which reads it and records status 'T'; without that the blob would
    // refuse to work outside a transaction. The automatic answers are installed only after Ping,
    // so they do not add a second reply to it.
    Vio->Serve(ReadyForQuery('T'));
    P.Ping(true);  // the session is inside a transaction now
    Vio->OnWrite = [this](TPgFakeVio& vio, const TBytes& request) { Answer(vio, request); };
  }

  // Sorts requests by their type byte: any simple query is taken for the function lookup, and 'F'
  // is a function call. Other messages get no answer.
  void Answer(TPgFakeVio& vio, const TBytes& request) {
    if (request.empty()) return;
    if (request[0] == 'Q') {
      TBytes rows = RowDescription({{"proname", 19}, {"oid", 26}});
      const std::pair<const char*, Cardinal> names[] = {{"lo_open", OidOpen}, {"lo_close", OidClose},
                                                        {"loread", OidRead},  {"lowrite", OidWrite},
                                                        {"lo_lseek", OidSeek}, {"lo_creat", OidCreat}};
      for (const auto& [name, oid] : names) {
        const TBytes row = DataRow({std::string(name), std::to_string(oid)});
        rows.insert(rows.end(), row.begin(), row.end());
      }
      vio.Serve(Concat({rows, CommandComplete("SELECT 6"), ReadyForQuery('T')}));
      return;
    }
    if (request[0] != 'F') return;
    // The OID follows the type byte and the 4-byte length, so it starts at offset 5.
    const Cardinal oid = PgGetBE32(request.data() + 5);
    Calls.push_back(oid);
    TBytes answer;
    if (oid == OidRead) {
      // An empty queue is the scripted failure: an error, then the status of an aborted
      // transaction.
      if (ReadAnswers.empty()) {
        answer = Concat({Error("ERROR", "57014", "canceling statement due to user request"), ReadyForQuery('E')});
      } else {
        answer = Concat({FuncResult(ReadAnswers.front()), ReadyForQuery('T')});
        ReadAnswers.erase(ReadAnswers.begin());
      }
    } else {
      // Every other function answers 0, which serves as descriptor, position or success. For
      // lowrite that means no bytes written, so a test that writes needs its own handler.
      answer = Concat({FuncResult(Int4(0)), ReadyForQuery('T')});
    }
    vio.Serve(answer);
  }

  int CallsOf(Cardinal oid) const { return static_cast<int>(std::count(Calls.begin(), Calls.end(), oid)); }

  // Declared before Host, which keeps its address.
  TPgSQLProtocol30 P;
  TPgFakeVio* Vio = nullptr;
  TPgEngineLargeObjectHost Host{&P};
  std::vector<Cardinal> Calls;
  // What the next loread calls answer; none left: an error.
  std::vector<TBytes> ReadAnswers;
  std::vector<Integer> WriteSizes;
};

TEST_F(PgLargeObjectScriptTest, ReadThatFailsInTheMiddleLeavesNothingTakenForTheContent) {
  TSharedRef<TPgSQLLargeObject> obj = NewShared<TPgSQLLargeObject>(&Host);
  obj->SetOID(77);
  // Only this one answer is queued. A full piece does not show the end of the object, so a second
  // loread follows and gets the error.
  ReadAnswers.push_back(TBytes(obj->GetPieceSize(), 'a'));  // a full piece: the read goes on, and fails
  EXPECT_THROW(obj->GetSize(), EPgError);
  EXPECT_FALSE(obj->GetIsRead());
  EXPECT_FALSE(obj->GetIsOpened());

  // The retry must start from the beginning: the size is 10, not a full piece plus 10. An answer
  // shorter than a piece ends the reading.
  ReadAnswers.push_back(TBytes(10, 'b'));
  EXPECT_EQ(obj->GetSize(), 10u);
  EXPECT_TRUE(obj->GetIsRead());
  EXPECT_EQ(obj->GetAsBytes(), TBytes(10, 'b'));
}

TEST_F(PgLargeObjectScriptTest, WritingOnePieceGoesInPieceSizeChunks) {
  TSharedRef<TPgSQLLargeObject> obj = NewShared<TPgSQLLargeObject>(&Host);
  // 17 * 65506 + 480 = 1114082, so the write takes 17 full chunks and a last one of 480 bytes.
  const Integer size = 1114082;
  TBytes data(size, 'x');
  obj->SetOID(5);
  // One piece of that size, as a filler builds it.
  TPieceHeader* piece = TBlob::AllocPiece(size);
  std::memcpy(TKyBlobData::PieceData(piece), data.data(), data.size());
  // The copy does not record how much of the piece is filled, so the count is set by hand before
  // the piece is appended.
  piece->Used = size;
  obj->AppendPiece(piece);
  // Answer each lowrite with the count it was sent.
  Vio->OnWrite = [this](TPgFakeVio& vio, const TBytes& request) {
    if (!request.empty() && request[0] == 'F' && PgGetBE32(request.data() + 5) == OidWrite) {
      Calls.push_back(OidWrite);
      // F, length, OID, two format words, the count, then the handle argument: the length
      // of the buffer argument follows.
      const Integer count = static_cast<Integer>(PgGetBE32(request.data() + 23));
      WriteSizes.push_back(count);
      vio.Serve(Concat({FuncResult(Int4(count)), ReadyForQuery('T')}));
      return;
    }
    Answer(vio, request);
  };
  obj->WriteBlob();
  ASSERT_EQ(WriteSizes.size(), 18u);
  EXPECT_EQ(WriteSizes.front(), 65506);
  EXPECT_EQ(WriteSizes.back(), 480);
  EXPECT_FALSE(obj->GetIsOpened());
  // All chunks go through one opened descriptor, which is closed once at the end.
  EXPECT_EQ(CallsOf(OidClose), 1);
}

TEST_F(PgLargeObjectScriptTest, SameOidKeepsTheObjectOpenAnotherClosesItAndIsTracked) {
  TSharedRef<TPgSQLLargeObject> obj = NewShared<TPgSQLLargeObject>(&Host);
  obj->SetCached(false);
  obj->SetOID(10);
  // Sets the baseline: 10 is now the old OID as well, so later changes are measured against it.
  obj->ResetOldOID();
  // Setting an OID does not open anything; the first operation that needs the server object does.
  obj->Seek(0, PgLoSeekSet);
  ASSERT_TRUE(obj->GetIsOpened());
  obj->SetOID(10);
  EXPECT_TRUE(obj->GetIsOpened());
  EXPECT_EQ(CallsOf(OidClose), 0);
  // A different OID makes the open descriptor useless, so it is closed first. The old OID stays 10
  // until Commit takes over the new one.
  obj->SetOID(11);
  EXPECT_FALSE(obj->GetIsOpened());
  EXPECT_EQ(CallsOf(OidClose), 1);
  EXPECT_EQ(obj->GetOldOID(), 10u);
  obj->Commit();
  EXPECT_EQ(obj->GetOldOID(), 11u);
}

// ---- Ref cursors ---------------------------------------------------------------------------------

struct QuoteCase {
  const char16_t* Name;
  const char16_t* Quoted;
};

// Name is the raw cursor name and Quoted the text that may be placed in SQL.
class PgRefCursorNameTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(PgRefCursorNameTest, NameIsOneIdentifier) {
  TSharedRef<TPgRefCursor> cursor = NewShared<TPgRefCursor>();
  cursor->Assign(nullptr, GetParam().Name);
  EXPECT_TRUE(cursor->CanFetch());
  EXPECT_EQ(ToUtf8(cursor->GetQuotedCursorName()), ToUtf8(GetParam().Quoted));
}

// The name is wrapped in double quotes and each quote inside is doubled, so we"ird.cur becomes
// "we""ird.cur". It is taken literally: a name that already has quotes is quoted again, and the
// dot in s.c does not separate a schema from a name.
INSTANTIATE_TEST_SUITE_P(Names, PgRefCursorNameTest,
                         ::testing::Values(QuoteCase{u"numbers", u"\"numbers\""},
                                           QuoteCase{u"<unnamed portal 1>", u"\"<unnamed portal 1>\""},
                                           QuoteCase{u"My Cursor", u"\"My Cursor\""},
                                           QuoteCase{u"we\"ird.cur", u"\"we\"\"ird.cur\""},
                                           QuoteCase{u"\"already\"", u"\"\"\"already\"\"\""},
                                           QuoteCase{u"s.c", u"\"s.c\""}));

// CanFetch depends on the name alone here, since no statement has been created.
TEST(PgRefCursorTest, WithoutANameNothingCanBeFetched) {
  TSharedRef<TPgRefCursor> cursor = NewShared<TPgRefCursor>();
  EXPECT_FALSE(cursor->CanFetch());
  cursor->Assign(nullptr, u"");
  EXPECT_FALSE(cursor->CanFetch());
}

}  // namespace
