// Server function calls over a scripted channel: the FunctionCall message byte for byte,
// results of every length (bounded by the caller's buffer, integers of 2 and 4 bytes only),
// errors after ReadyForQuery with the conversation in step, and the large-object function
// table looked up once.
#include "PgSQLProtocol.h"

#include "PgFakeVio.h"
#include "PgWire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

namespace {

using namespace PgWire;

// A FunctionCallResponse with a value of these bytes, or null.
TBytes FuncResult(const TBytes& value, bool isNull = false) {
  TBytes body;
  // A length of -1 marks null and 0 marks an empty value, so callers that ask for null pass no
  // bytes: the value is appended either way.
  Put32(body, isNull ? -1 : static_cast<Int64>(value.size()));
  body.insert(body.end(), value.begin(), value.end());
  return Msg('V', body);
}

// The bare four bytes of the value. The length in front comes from FuncResult.
TBytes Int4(Int64 v) {
  TBytes b;
  Put32(b, v);
  return b;
}

// The answer to the lookup of the large-object functions, without lo_truncate unless asked.
TBytes LookupAnswer(bool withTruncate) {
  TBytes out = RowDescription({{"proname", 19}, {"oid", 26}});
  const std::pair<const char*, const char*> rows[] = {{"lo_open", "952"},   {"lo_close", "953"},
                                                      {"lo_creat", "957"},  {"lo_unlink", "964"},
                                                      {"lo_lseek", "956"},  {"loread", "954"},
                                                      {"lowrite", "955"},   {"lo_truncate", "1004"}};
  // Counts the rows really sent so that the tag agrees with them: SELECT 8 with lo_truncate,
  // SELECT 7 without. lo_create is in neither answer.
  int count = 0;
  for (const auto& [name, oid] : rows) {
    if (!withTruncate && std::strcmp(name, "lo_truncate") == 0) continue;
    const TBytes row = DataRow({std::string(name), std::string(oid)});
    out.insert(out.end(), row.begin(), row.end());
    ++count;
  }
  return Concat({out, CommandComplete("SELECT " + std::to_string(count)), ReadyForQuery('T')});
}

class PgFunctionCallTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    // The raw pointer is taken before the move, because afterwards the connection owns the
    // channel. It stays usable only while P keeps that channel.
    Vio = vio.get();
    P.Net()->SetVio(std::move(vio));
    P.SetUseUnicode(true);
    // No startup exchange is scripted, so the server version is set directly from text.
    P.ParseServerVersion(u"PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  }

  void Serve(std::initializer_list<TBytes> messages) {
    for (const TBytes& m : messages) Vio->Serve(m);
  }

  // The conversation is in step: a Ping is answered by the ReadyForQuery scripted for it.
  void ExpectInStep() {
    // Unread bytes can sit in the channel or already in the client's read buffer, so both must be
    // empty. A leftover message would otherwise be taken as the answer to the Ping.
    EXPECT_EQ(Vio->Pending() + static_cast<std::size_t>(P.Net()->GetReadBufferAvailable()), 0u);
    Serve({ReadyForQuery('T')});
    P.Ping(true);
    EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  }

  // Answers each Query with the lookup and each FunctionCall with the next integer.
  void AnswerLargeObjectCalls(bool withTruncate) {
    // The handler runs on a write and queues the answer before the client reads. It looks at the
    // first byte of the request only, which is the message type.
    Vio->OnWrite = [this, withTruncate](TPgFakeVio& vio, const TBytes& request) {
      if (request.empty()) return;
      if (request[0] == 'Q') {
        ++Queries;
        vio.Serve(LookupAnswer(withTruncate));
      } else if (request[0] == 'F') {
        // Incremented before the answer is built, so the first call returns 1, the second 2 and so
        // on. A test can tell from a result which call it belongs to.
        ++Calls;
        vio.Serve(Concat({FuncResult(Int4(Calls)), ReadyForQuery('T')}));
      }
    };
  }

  TPgSQLProtocol30 P;
  TPgFakeVio* Vio = nullptr;
  int Queries = 0;
  int Calls = 0;
};

TEST_F(PgFunctionCallTest, IntegerCallIsExactAndAnswersTheResult) {
  Serve({FuncResult(Int4(7)), ReadyForQuery('T')});
  const Integer args[] = {12345, 262144};
  Integer result = 0;
  P.CallServerFuncInt(952, args, result);
  EXPECT_EQ(result, 7);
  // After the function OID come one format code, 1 for binary, which covers all arguments, then
  // the argument count, each argument as length and value, and the binary format for the result.
  // Flush follows in the same write, hence the single WriteCalls.
  const TBytes expected = Concat({Front('F', Concat({I32(952), I16(1), I16(1), I16(2), I32(4), I32(12345), I32(4),
                                                     I32(262144), I16(1)})),
                                  Front('H', {})});
  EXPECT_EQ(Hex(Vio->Written), Hex(expected));
  EXPECT_EQ(Vio->WriteCalls, 1);
  ExpectInStep();
}

TEST_F(PgFunctionCallTest, NullAndBufferArgumentsAreSentAsGiven) {
  Serve({FuncResult({}, true), ReadyForQuery('T')});
  // The zero byte inside shows that Size, not a terminator, decides how much is sent.
  Byte bytes[] = {1, 2, 0, 3};
  TPgSQLFuncParams params(2);
  params[0].IsNull = true;
  params[1].DataType = fdtBuffer;
  params[1].Size = 4;
  params[1].VPointer = bytes;
  TPgSQLFuncParam result;
  P.CallServerFunc(955, params, result);
  EXPECT_TRUE(result.IsNull);
  // A null result is reported twice, by the flag and by the wire length of -1.
  EXPECT_EQ(result.Size, -1);
  // The null argument is a length of -1 with no bytes after it. Only this leading part of the
  // output is compared, since more may follow the FunctionCall.
  const TBytes expected =
      Front('F', Concat({I32(955), I16(1), I16(1), I16(2), I32(-1), I32(4), TBytes{1, 2, 0, 3}, I16(1)}));
  EXPECT_EQ(Hex(TBytes(Vio->Written.begin(), Vio->Written.begin() + static_cast<std::ptrdiff_t>(expected.size()))),
            Hex(expected));
}

// One server answer and its outcome. Expected is checked only when SqlState is nullptr.
struct IntegerResultCase {
  const char* Name;
  TBytes Value;
  bool IsNull;
  Integer Expected;
  const char* SqlState;  // nullptr: answered
  // Makes gtest print the case name in place of the raw bytes of the struct.
  friend void PrintTo(const IntegerResultCase& c, std::ostream* os) { *os << c.Name; }
};

class PgIntegerResultTest : public PgFunctionCallTest, public ::testing::WithParamInterface<IntegerResultCase> {};

TEST_P(PgIntegerResultTest, LengthsOtherThanTwoAndFourAreRefusedInStep) {
  const IntegerResultCase& c = GetParam();
  Serve({FuncResult(c.Value, c.IsNull), ReadyForQuery('T')});
  const Integer args[] = {1};
  // A start value that no case expects, so a call that leaves the result alone can't pass.
  Integer result = -99;
  if (c.SqlState) {
    try {
      P.CallServerFuncInt(952, args, result);
      ADD_FAILURE() << "no error";
    } catch (const EPgError& e) {
      // The range constructor widens the narrow literal. An SQLSTATE is five characters long,
      // hence the 5.
      EXPECT_EQ(e.ErrorCode(), UnicodeString(c.SqlState, c.SqlState + 5));
      EXPECT_FALSE(e.IsFatalError());
    }
  } else {
    P.CallServerFuncInt(952, args, result);
    EXPECT_EQ(result, c.Expected);
  }
  ExpectInStep();
}

// Four bytes are read as signed, FF FF FF FE giving -2, while two are not, FF FF giving 65535 and
// not -1. Empty and Null carry the same lack of bytes and differ only in the length, 0 against -1,
// yet raise different codes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PgIntegerResultTest,
    ::testing::Values(IntegerResultCase{"Int4", {0xFF, 0xFF, 0xFF, 0xFE}, false, -2, nullptr},
                      IntegerResultCase{"Int2IsUnsigned", {0xFF, 0xFF}, false, 65535, nullptr},
                      IntegerResultCase{"Int8", {0, 0, 0, 0, 0, 0, 0, 5}, false, 0, "22P03"},
                      IntegerResultCase{"OneByte", {5}, false, 0, "22P03"},
                      IntegerResultCase{"Empty", {}, false, 0, "22P03"},
                      IntegerResultCase{"Null", {}, true, 0, "22004"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PgFunctionCallTest, BufferResultLongerThanTheBufferIsRefusedWithoutWritingPastIt) {
  TBytes answer(20);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<Byte>('a' + i);
  Serve({FuncResult(answer), ReadyForQuery('T')});
  // The array is larger than the Size of 10 given to the call, so bytes 10 to 15 act as a guard: a
  // write past the limit would change their 0xEE.
  std::array<Byte, 16> buffer{};
  buffer.fill(0xEE);
  TPgSQLFuncParams params(2);
  params[0].VInteger = 0;
  params[1].VInteger = 10;
  TPgSQLFuncParam result;
  result.DataType = fdtBuffer;
  result.Size = 10;
  result.VPointer = buffer.data();
  try {
    P.CallServerFunc(954, params, result);
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"22001");
    EXPECT_FALSE(e.IsFatalError());
  }
  for (std::size_t i = 10; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
  ExpectInStep();
}

TEST_F(PgFunctionCallTest, ShortBufferResultFillsOnlyWhatCame) {
  Serve({FuncResult({'x', 'y', 'z'}), ReadyForQuery('T')});
  std::array<Byte, 8> buffer{};
  buffer.fill(0xEE);
  TPgSQLFuncParams params(2);
  TPgSQLFuncParam result;
  result.DataType = fdtBuffer;
  // Size is the capacity going in and the length received coming out, here 8 and then 3. A caller
  // that reuses the parameter must set it again.
  result.Size = 8;
  result.VPointer = buffer.data();
  P.CallServerFunc(954, params, result);
  EXPECT_EQ(result.Size, 3);
  EXPECT_FALSE(result.IsNull);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "xyz");
  // The byte after the data is untouched, so no terminator is added.
  EXPECT_EQ(buffer[3], 0xEE);
  ExpectInStep();
}

TEST_F(PgFunctionCallTest, ServerErrorIsRaisedAfterReadyForQuery) {
  Serve({Error("ERROR", "42704", "large object 5 does not exist"), ReadyForQuery('E')});
  const Integer args[] = {5, 0x60000};
  Integer result = 0;
  try {
    P.CallServerFuncInt(952, args, result);
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"42704");
  }
  // The status comes from the ReadyForQuery behind the error, which proves that it was read before
  // the exception left the call.
  EXPECT_EQ(P.TxnStatus(), 'E');
  ExpectInStep();
}

TEST_F(PgFunctionCallTest, ResultLengthBeyondTheMessageIsAProtocolViolation) {
  TBytes body;
  // Announces 100 bytes where the message holds one. The framing can't be relied on after that, so
  // the error is fatal and no in-step check follows.
  Put32(body, 100);
  body.push_back('x');
  Serve({Msg('V', body), ReadyForQuery('T')});
  const Integer args[] = {1};
  Integer result = 0;
  try {
    P.CallServerFuncInt(952, args, result);
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), u"08P01");
  }
}

TEST_F(PgFunctionCallTest, FunctionTableIsLookedUpOnceAndOidsAreUnsigned) {
  AnswerLargeObjectCalls(true);
  // The table doesn't exist until the first large-object call makes it.
  EXPECT_EQ(P.LargeObjectsAPI(), nullptr);
  // This call triggers the lookup and then sends FunctionCall number 1. It succeeds although the
  // table has 0 for lo_create.
  EXPECT_EQ(P.lo_create(0), 1u);
  // An OID above the signed 32-bit range, to catch a sign change or clamping on the way out.
  EXPECT_EQ(P.lo_open(0xF0000000u, PgLoModeRead | PgLoModeWrite), 2);
  EXPECT_EQ(P.lo_close(2), 3);
  EXPECT_EQ(Queries, 1);
  EXPECT_EQ(Calls, 3);
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(P.LargeObjectsAPI(), nullptr);
  EXPECT_EQ(P.LargeObjectsAPI()->lo_read, 954u);
  EXPECT_EQ(P.LargeObjectsAPI()->lo_write, 955u);
  EXPECT_EQ(P.LargeObjectsAPI()->lo_truncate, 1004u);
  EXPECT_EQ(P.LargeObjectsAPI()->lo_create, 0u);  // not in this answer
  // lo_open's OID argument keeps its 32 bits.
  const std::string written = Hex(Vio->Written);
  EXPECT_NE(written.find(Hex(Concat({I32(952), I16(1), I16(1), I16(2), I32(4), TBytes{0xF0, 0, 0, 0}}))),
            std::string::npos);
}

TEST_F(PgFunctionCallTest, TruncateWithoutTheServerFunctionSendsNothing) {
  AnswerLargeObjectCalls(false);
  EXPECT_EQ(P.lo_close(0), 1);  // makes the table
  // Taken after lo_close, so the lookup and that call don't count. The truncate then returns 0
  // without adding a byte.
  const std::size_t before = Vio->Written.size();
  EXPECT_EQ(P.lo_truncate(0, 10), 0);
  EXPECT_EQ(Vio->Written.size(), before);
}

TEST_F(PgFunctionCallTest, MissingFunctionIsRefusedBeforeAnythingIsSent) {
  // Only the lookup gets an answer, and it has no rows, so the table has no function to call.
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes& request) {
    if (!request.empty() && request[0] == 'Q') {
      vio.Serve(Concat({RowDescription({{"proname", 19}, {"oid", 26}}), CommandComplete("SELECT 0"),
                        ReadyForQuery('T')}));
    }
  };
  const std::size_t before = Vio->Written.size();
  try {
    P.lo_create(0);
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"0A000");
  }
  // The lookup query itself does go out. With one write in total, no FunctionCall followed it.
  EXPECT_EQ(Vio->Written[before], 'Q');
  EXPECT_EQ(Vio->WriteCalls, 1);
}

TEST_F(PgFunctionCallTest, NonNumericOidInTheLookupIsAConversionError) {
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes& request) {
    if (!request.empty() && request[0] == 'Q') {
      vio.Serve(Concat({RowDescription({{"proname", 19}, {"oid", 26}}), DataRow({"lo_open", "x1"}),
                        CommandComplete("SELECT 1"), ReadyForQuery('T')}));
    }
  };
  EXPECT_THROW(P.lo_open(1, PgLoModeRead), EConvertError);
  // The failed lookup leaves no partly filled table behind.
  EXPECT_EQ(P.LargeObjectsAPI(), nullptr);
}

}  // namespace
