// Large objects and ref cursors against the real test server: contents written and read back
// through the blob compared with the server's own md5(lo_get(oid)), rewrites, short reads,
// descriptors across transactions, OIDs above 2^31, the function lookup after a failed
// transaction, and refcursors returned by functions fetched by name.
#include "PgObjects.h"

#include "CLRClasses.h"
#include "PgCrypt.h"
#include "PgLargeObjectHost.h"
#include "PgTestConnect.h"
#include "PgTestEnv.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

// Generates repeatable bytes from a linear congruential sequence, so a test can rebuild the
// expected content from length and seed. The arithmetic is unsigned and wraps by definition. Bits
// 16 to 23 are used because the low bits of such a sequence repeat after a few steps.
TBytes Pattern(std::size_t n, unsigned seed) {
  TBytes b(n);
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<Byte>(x >> 16);
  }
  return b;
}

// Produces lower-case hex, the form the server's md5() returns, so both sides can be compared as
// plain strings.
std::string Md5Hex(const TBytes& data) {
  TMD5 md5;
  const TBytes digest = md5.ComputeHash(std::span<const Byte>(data.data(), data.size()));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (Byte d : digest) {
    // The high half of the byte comes first: 0xA3 becomes "a3".
    s += hex[d >> 4];
    s += hex[d & 15];
  }
  return s;
}

// Gives each test its own connection and a large-object host on top of it. Tests open their
// transactions themselves; one that is still open at the end is rolled back in TearDown, which
// also removes the objects created in it.
class PgLargeObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    P = PgConnect();
    Host = std::make_unique<TPgEngineLargeObjectHost>(P.get());
  }

  void TearDown() override {
    // P is still null if SetUp stopped before connecting. Status 'I' means no transaction is open;
    // in any other state a ROLLBACK is sent, and an error from it is swallowed so that cleanup
    // does not change the test's result.
    if (P && P->Net()->Vio()) {
      try {
        if (P->TxnStatus() != 'I') Exec(u"ROLLBACK");
      } catch (...) {
      }
    }
  }

  // The result set lives only for this call. A server error leaves as EPgError, which some tests
  // rely on.
  void Exec(const UnicodeString& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
  }

  // Returns the first column of the first row. The marker for no rows keeps an empty result
  // distinct from an empty value.
  std::string Scalar(const UnicodeString& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
    return rs.RecordsCount() > 0 ? Utf8(rs.GetValue(0, 0)) : std::string("<none>");
  }

  // The server hashes its own stored bytes, so the check does not depend on the client's read
  // path. UIntToStr keeps OIDs above 2^31 positive in the SQL text.
  std::string ServerMd5(Cardinal oid) {
    return Scalar(u"SELECT md5(lo_get(" + UIntToStr(oid) + u"))");
  }

  TSharedRef<TPgSQLLargeObject> NewObject(bool cached) {
    TSharedRef<TPgSQLLargeObject> obj = NewShared<TPgSQLLargeObject>(Host.get());
    obj->SetCached(cached);
    return obj;
  }

  // A new server object holding data, written through a cached blob.
  Cardinal Store(const TBytes& data) {
    // Needs an open transaction. Write only fills the cached blob; WriteBlob creates the server
    // object and sends the content, and only then is the OID there to return.
    TSharedRef<TPgSQLLargeObject> obj = NewObject(true);
    obj->Write(0, static_cast<Cardinal>(data.size()), data.data());
    obj->WriteBlob();
    return obj->GetOID();
  }

  // An object on an existing OID, as a value read from a row.
  TSharedRef<TPgSQLLargeObject> Existing(Cardinal oid, bool cached) {
    TSharedRef<TPgSQLLargeObject> obj = NewObject(cached);
    obj->SetOID(oid);
    // Makes the OID just set the old one too, so the object looks like an unchanged value and not
    // like one that was given a new OID.
    TPgObjectsUtils::LargeObjectResetOldOID(obj.Get());
    return obj;
  }

  std::unique_ptr<TPgSQLProtocol30> P;
  // Holds a raw pointer to the connection. It is declared after P so that it is destroyed first.
  std::unique_ptr<TPgEngineLargeObjectHost> Host;
};

class PgLargeObjectSizeTest : public PgLargeObjectTest, public ::testing::WithParamInterface<std::size_t> {};

// Checks one content along three paths: the server's hash, an uncached read and a cached load. An
// empty content must still create an object with a valid OID.
TEST_P(PgLargeObjectSizeTest, WrittenContentIsTheServersAndReadsBack) {
  const std::size_t n = GetParam();
  const TBytes data = Pattern(n, static_cast<unsigned>(n));
  Exec(u"BEGIN");
  const Cardinal oid = Store(data);
  ASSERT_NE(oid, 0u);
  EXPECT_EQ(ServerMd5(oid), Md5Hex(data));

  // Uncached, the way a record set reads it.
  TSharedRef<TPgSQLLargeObject> uncached = Existing(oid, false);
  ASSERT_EQ(uncached->GetSize(), n);
  // One byte more than the object holds is requested, so the read must report n and not the
  // requested count. It also keeps the buffer non-empty when n is 0.
  TBytes back(n + 1, 0);
  EXPECT_EQ(uncached->Read(0, static_cast<Cardinal>(n + 1), back.data()), n);
  back.resize(n);
  EXPECT_EQ(Md5Hex(back), Md5Hex(data));

  // Cached: loaded into pieces.
  TSharedRef<TPgSQLLargeObject> cached = Existing(oid, true);
  EXPECT_EQ(Md5Hex(cached->GetAsBytes()), Md5Hex(data));
  Exec(u"COMMIT");
}

// A piece holds 65506 bytes: that size fills exactly one, and 65507 puts a single byte into a
// second. The name generator is limited to letters and digits because test names allow no
// punctuation.
INSTANTIATE_TEST_SUITE_P(Sizes, PgLargeObjectSizeTest,
                         ::testing::Values(std::size_t(0), std::size_t(1), std::size_t(65506), std::size_t(65507),
                                           std::size_t(1000000)),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(PgLargeObjectTest, ShorterRewriteLeavesNoTail) {
  Exec(u"BEGIN");
  const Cardinal oid = Store(Pattern(100000, 1));
  const TBytes shorter = Pattern(10, 2);
  // A parameter's cached content written back to its existing object.
  TSharedRef<TPgSQLLargeObject> obj = NewObject(true);
  obj->Write(0, static_cast<Cardinal>(shorter.size()), shorter.data());
  // The OID is set after the content, so WriteBlob has to write into the existing object instead
  // of creating a new one.
  obj->SetOID(oid);
  obj->WriteBlob();
  EXPECT_EQ(obj->GetOID(), oid);
  // The object held 100000 bytes before. Overwriting only the first 10 would leave the length at
  // 100000 and the old tail in place.
  EXPECT_EQ(Scalar(u"SELECT length(lo_get(" + UIntToStr(oid) + u"))"), "10");
  EXPECT_EQ(ServerMd5(oid), Md5Hex(shorter));
}

TEST_F(PgLargeObjectTest, SizeOfAnUncachedObjectReadsItIntoPieces) {
  Exec(u"BEGIN");
  const Cardinal oid = Store(Pattern(200000, 3));
  TSharedRef<TPgSQLLargeObject> obj = Existing(oid, false);
  EXPECT_EQ(obj->GetSize(), 200000u);
  EXPECT_TRUE(obj->GetIsRead());
  std::vector<Integer> pieces;
  // A piece that is not filled to its size is recorded as a negative number, so one list checks
  // both the sizes and the fill. 3 * 65506 = 196518, which leaves 3482 for the last piece.
  for (TPieceHeader* p = obj->FirstPiece(); p; p = p->Next) pieces.push_back(p->Size == p->Used ? p->Used : -p->Used);
  EXPECT_EQ(pieces, (std::vector<Integer>{65506, 65506, 65506, 3482}));
}

TEST_F(PgLargeObjectTest, ReadingPastTheEndAnswersWhatIsLeft) {
  Exec(u"BEGIN");
  const TBytes data = Pattern(140, 4);
  const Cardinal oid = Store(data);
  TSharedRef<TPgSQLLargeObject> obj = Existing(oid, false);
  // The filler byte shows whether a read touches the buffer beyond the count it returns: 140 - 100
  // = 40 bytes arrive, and buf[40] must still be 0xEE.
  TBytes buf(100, 0xEE);
  EXPECT_EQ(obj->Read(100, 100, buf.data()), 40u);
  EXPECT_EQ(TBytes(buf.begin(), buf.begin() + 40), TBytes(data.begin() + 100, data.end()));
  EXPECT_EQ(buf[40], 0xEE);
  // In order: no seek needed, and the engine answers directly.
  EXPECT_EQ(obj->Read(10, 5, buf.data()), 5u);
  EXPECT_EQ(obj->Read(15, 5, buf.data() + 5), 5u);
  EXPECT_EQ(TBytes(buf.begin(), buf.begin() + 10), TBytes(data.begin() + 10, data.begin() + 20));
  // The engine's own operation.
  const Integer fd = P->lo_open(oid, PgLoModeRead);
  EXPECT_EQ(P->lo_lseek(fd, 100, PgLoSeekSet), 100);
  EXPECT_EQ(P->lo_read(fd, buf.data(), 100), 40);
}

TEST_F(PgLargeObjectTest, UncachedWritesGoToTheServer) {
  Exec(u"BEGIN");
  TSharedRef<TPgSQLLargeObject> obj = NewObject(false);
  const TBytes a = Pattern(70000, 5);
  // Without caching, the first Write creates the server object and sends the data at once; no
  // WriteBlob follows. 70000 bytes is more than one piece.
  obj->Write(0, static_cast<Cardinal>(a.size()), a.data());
  ASSERT_TRUE(obj->IsCreated());
  obj->Write(10, 3, "xyz");
  TBytes expected = a;
  // Repeats the small write on a local copy: 3 bytes at offset 10 are replaced, and the rest and
  // the length must stay as they were.
  std::memcpy(expected.data() + 10, "xyz", 3);
  EXPECT_EQ(ServerMd5(obj->GetOID()), Md5Hex(expected));
  obj->Truncate(20);
  EXPECT_EQ(Scalar(u"SELECT length(lo_get(" + UIntToStr(obj->GetOID()) + u"))"), "20");
}

TEST_F(PgLargeObjectTest, DescriptorOfAnEndedTransactionIsNeverUsed) {
  Exec(u"BEGIN");
  const TBytes a(50, 'a');
  const TBytes b(50, 'b');
  const Cardinal oidA = Store(a);
  const Cardinal oidB = Store(b);
  // The objects must be committed to outlive this transaction, because the reads below run in
  // later ones. Server descriptors end with their transaction.
  Exec(u"COMMIT");

  TSharedRef<TPgSQLLargeObject> objA = Existing(oidA, false);
  TSharedRef<TPgSQLLargeObject> objB = Existing(oidB, false);
  TBytes buf(10);
  Exec(u"BEGIN");
  ASSERT_EQ(objA->Read(0, 10, buf.data()), 10u);
  Exec(u"COMMIT");
  Exec(u"BEGIN");
  // B gets the descriptor number A had in the transaction before.
  ASSERT_EQ(objB->Read(0, 10, buf.data()), 10u);
  EXPECT_EQ(buf, TBytes(10, 'b'));
  // A still remembers a descriptor from the earlier transaction. Using it now would read through
  // B's descriptor and return 'b' bytes, so A has to open its object again.
  ASSERT_EQ(objA->Read(0, 10, buf.data()), 10u);
  EXPECT_EQ(buf, TBytes(10, 'a'));
  ASSERT_EQ(objB->Read(20, 10, buf.data()), 10u);
  EXPECT_EQ(buf, TBytes(10, 'b'));
  Exec(u"COMMIT");
  Exec(u"BEGIN");
  // These objects were committed, so the rollback in TearDown cannot remove them; they are
  // unlinked here in a transaction of their own.
  Exec(u"SELECT lo_unlink(" + UIntToStr(oidA) + u"), lo_unlink(" + UIntToStr(oidB) + u")");
  Exec(u"COMMIT");
}

TEST_F(PgLargeObjectTest, CachedObjectLoadsTheServerContentBeforeItsPiecesAreUsed) {
  Exec(u"BEGIN");
  const TBytes data = Pattern(1000, 6);
  const Cardinal oid = Store(data);
  // Read without asking for the size first.
  TSharedRef<TPgSQLLargeObject> reader = Existing(oid, true);
  TBytes buf(10);
  EXPECT_EQ(reader->Read(0, 10, buf.data()), 10u);
  EXPECT_EQ(buf, TBytes(data.begin(), data.begin() + 10));
  // A partial write is kept: the size that follows does not load the old content over it.
  TSharedRef<TPgSQLLargeObject> writer = Existing(oid, true);
  // Writing 3 bytes to an object not yet loaded must first bring in the 1000 stored bytes.
  // Otherwise the size would be 3, or a later load would overwrite the new bytes.
  writer->Write(0, 3, "xyz");
  EXPECT_EQ(writer->GetSize(), 1000u);
  writer->WriteBlob();
  TBytes expected = data;
  std::memcpy(expected.data(), "xyz", 3);
  EXPECT_EQ(ServerMd5(oid), Md5Hex(expected));
}

TEST_F(PgLargeObjectTest, EveryOperationNeedsATransactionAndNothingIsSentWithout) {
  TSharedRef<TPgSQLLargeObject> obj = NewObject(false);
  const char data[] = "abc";
  // Handlers are tried in order, so EPgError stands before the general Exception. An EPgError
  // would mean that a statement went out and the server answered; the expected refusal is raised
  // on the client.
  const auto expectRefused = [&](const std::function<void()>& op) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const EPgError&) {
      ADD_FAILURE() << "reached the server";
    } catch (const Exception& e) {
      EXPECT_EQ(Utf8(e.Message()), "Active transaction is required for operations with large objects");
    }
  };
  expectRefused([&] { obj->Write(0, 3, data); });
  // A cached object accepts content without a transaction; the refusal comes when the blob is
  // written out.
  expectRefused([&] { NewObject(true)->WriteBlob(); });
  obj->SetOID(12345);
  expectRefused([&] { obj->GetSize(); });
  // The table of large-object functions has not been looked up, which shows that the refused calls
  // did not get as far as asking the server.
  EXPECT_EQ(P->LargeObjectsAPI(), nullptr);

  // With no host and no OID the size is simply 0. A write does need a connection, and its absence
  // has its own message.
  TSharedRef<TPgSQLLargeObject> none = NewShared<TPgSQLLargeObject>(nullptr);
  none->SetCached(false);
  EXPECT_EQ(none->GetSize(), 0u);  // no OID: no server
  try {
    none->Write(0, 3, data);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(Utf8(e.Message()), "Connection is not defined");
  }
}

TEST_F(PgLargeObjectTest, ServerErrorOfALargeObjectFunctionKeepsTheConnection) {
  Exec(u"BEGIN");
  // Makes sure the OID does not exist before it is used. If there is no such object, the query
  // matches no row and does nothing.
  Exec(u"SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = 2999999999");
  TSharedRef<TPgSQLLargeObject> obj = Existing(2999999999u, false);
  try {
    obj->GetSize();
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    // 42704 is the SQLSTATE for an undefined object. The error aborts the transaction but not the
    // session, so after the ROLLBACK the same connection answers again.
    EXPECT_EQ(e.ErrorCode(), u"42704");
    EXPECT_FALSE(e.IsFatalError());
  }
  Exec(u"ROLLBACK");
  EXPECT_EQ(Scalar(u"SELECT 1"), "1");
}

TEST_F(PgLargeObjectTest, OidsAboveTwoToTheThirtyFirstStayUnsigned) {
  Exec(u"BEGIN");
  // Clears an object left under this fixed OID, since creating it again would fail.
  Exec(u"SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = 3000000001");
  Exec(u"SELECT lo_from_bytea(3000000001, 'high oid')");
  TSharedRef<TPgSQLLargeObject> obj = Existing(3000000001u, false);
  // As a signed 32-bit number this OID would be -1294967295; any signed step on the way would show
  // up here or in the SQL text.
  EXPECT_EQ(obj->GetOID(), 3000000001u);
  TBytes buf(8);
  ASSERT_EQ(obj->Read(0, 8, buf.data()), 8u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "high oid");
  // Closes the object's descriptor before the object itself is unlinked.
  obj->CloseObject();
  EXPECT_EQ(P->lo_unlink(3000000001u), 1);
  EXPECT_EQ(Scalar(u"SELECT count(*) FROM pg_largeobject_metadata WHERE oid = 3000000001"), "0");
  Exec(u"ROLLBACK");
}

TEST_F(PgLargeObjectTest, LookupThatFailedIsTriedAgain) {
  Exec(u"BEGIN");
  // The division by zero aborts the transaction; until the rollback the server rejects further
  // queries with 25P02.
  EXPECT_THROW(Exec(u"SELECT 1/0"), EPgError);
  // In the aborted transaction the lookup fails too.
  try {
    // lo_create needs the function lookup first, and that query is rejected. The failure must not
    // be remembered as a finished lookup, or the second lo_create below could not succeed. Passing
    // 0 lets the server choose the OID.
    P->lo_create(0);
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"25P02");
  }
  Exec(u"ROLLBACK");
  Exec(u"BEGIN");
  const Cardinal oid = P->lo_create(0);
  EXPECT_NE(oid, 0u);
  EXPECT_EQ(Scalar(u"SELECT count(*) FROM pg_largeobject_metadata WHERE oid = " + UIntToStr(oid)), "1");
  Exec(u"ROLLBACK");
}

TEST_F(PgLargeObjectTest, CloneReadsTheSameObject) {
  Exec(u"BEGIN");
  const TBytes data = Pattern(300, 7);
  const Cardinal oid = Store(data);
  // The source object is a temporary released at the end of this statement, so the clone has to
  // read through its own state.
  TSharedRef<TPgSQLLargeObject> clone = Existing(oid, false)->CreateClone();
  EXPECT_EQ(clone->GetOID(), oid);
  EXPECT_EQ(clone->GetOldOID(), oid);
  EXPECT_EQ(Md5Hex(clone->GetAsBytes()), Md5Hex(data));
}

// ---- Ref cursors ---------------------------------------------------------------------------------

struct RefCursorCase {
  // Used as the test-name suffix, so it may hold only letters, digits and underscores.
  const char* Name;
  const char* Argument;  // the refcursor the function opens; "NULL": the server chooses one
};

class PgRefCursorTest : public PgLargeObjectTest, public ::testing::WithParamInterface<RefCursorCase> {};

// Takes one cursor name along two roads: the engine call, which wants the raw name, and
// hand-written SQL, which wants it quoted as an identifier.
TEST_P(PgRefCursorTest, CursorReturnedByAFunctionIsFetchedByName) {
  Exec(u"BEGIN");
  Exec(u"CREATE FUNCTION pg_temp.open_numbers(c refcursor) RETURNS refcursor AS $$ BEGIN "
       u"OPEN c FOR SELECT generate_series(1, 3) AS n; RETURN c; END $$ LANGUAGE plpgsql");
  // Argument is pasted in as SQL, so it carries its own single quotes, and NULL stays a real null.
  const UnicodeString call =
      u"SELECT pg_temp.open_numbers(" + FromUtf8(GetParam().Argument) + u")";
  TPgSQLResultSet rs(P.get());
  rs.Open(call);
  ASSERT_EQ(rs.RecordsCount(), 1);
  TSharedRef<TPgRefCursor> cursor = NewShared<TPgRefCursor>();
  EXPECT_FALSE(cursor->CanFetch());
  cursor->Assign(nullptr, rs.GetValue(0, 0));
  ASSERT_TRUE(cursor->CanFetch());

  // The engine's cursor road takes the name as it is.
  TPgSQLStatement* stmt = cursor->CreateStatement();
  P->ExecuteStmt(stmt, cursor->GetCursorName(), qtCursor);
  std::vector<std::string> values;
  // Called for each fetched field. A negative size marks null; otherwise the callback itself reads
  // that many bytes from the source.
  const TFetchFieldProc collect = [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
    values.push_back(size < 0 ? "<null>" : Utf8(source.ReadString(size)));
  };
  while (!stmt->FNoData) P->FetchStmt(stmt, 25, 0, nullptr, collect);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
  // Closing releases the cursor name on the server. The second call opens a cursor of the same
  // name, which PL/pgSQL refuses while the first is still open.
  P->CloseStmt(stmt);
  cursor->FreeStatement();

  // SQL written by hand takes the quoted name.
  TPgSQLResultSet again(P.get());
  again.Open(call);
  TSharedRef<TPgRefCursor> second = NewShared<TPgRefCursor>();
  second->Assign(nullptr, again.GetValue(0, 0));
  TPgSQLResultSet rows(P.get());
  // The MOVE skips row 1, so FETCH ALL returns 2 and 3. GetValue takes the column first and then
  // the row, so (0, 1) is the second row, 3.
  rows.Open(u"MOVE FORWARD 1 IN " + second->GetQuotedCursorName() + u"; FETCH ALL FROM " +
            second->GetQuotedCursorName());
  ASSERT_EQ(rows.RecordsCount(), 2);
  EXPECT_EQ(Utf8(rows.GetValue(0, 1)), "3");
  Exec(u"COMMIT");
}

// An unquoted name with capitals or a blank would be folded to lower case or split, and an inner
// quote or dot would change how it is parsed. These names fail on the SQL road if quoting is
// incomplete.
INSTANTIATE_TEST_SUITE_P(Names, PgRefCursorTest,
                         ::testing::Values(RefCursorCase{"Plain", "'numbers'"},
                                           RefCursorCase{"QuoteAndDot", "'we\"ird.cur'"},
                                           RefCursorCase{"MixedCaseAndBlanks", "'My Cursor'"},
                                           RefCursorCase{"ChosenByTheServer", "NULL"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
