// The protocol engine over a scripted channel: the bytes of every request, the message loop
// (errors raised after ReadyForQuery, fatal ones at once, notices per request), server
// parameters and notifications, the simple and the extended road, completion tags, the
// field and bind callbacks, and the framing faults a broken or hostile server can cause.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "PgFakeVio.h"
#include "PgWire.h"
#include "RtlSysUtils.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PgWire;

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

// Every test scripts the server's bytes with Serve, runs the engine on them, and looks at what was
// written, collected and left unread. The engine's net owns the channel; Vio is a borrowed pointer
// to it.
class PgProtocolTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    // Taken before the move below, after which the net owns the channel.
    Vio = vio.get();
    P.Net()->SetVio(std::move(vio));
    P.SetUseUnicode(true);
    P.SetOnNotice([this](TPgErrors& errors) {
      ++NoticeCalls;
      for (Integer i = 0; i < errors.Count(); ++i) Notices.push_back(Utf8(errors.GetError(i).Message()));
    });
  }

  // Collects every value of the rows as text ("<null>" for null).
  TFetchFieldProc Collect() {
    // Appends all values to one flat list without row borders. A negative size is null and reads
    // no bytes.
    return [this](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
      Values.push_back(size < 0 ? "<null>" : Utf8(source.ReadString(size)));
    };
  }

  void Serve(std::initializer_list<TBytes> messages) {
    for (const TBytes& m : messages) Vio->Serve(m);
  }

  // Runs a simple query whose answer is scripted and catches the error it raises.
  std::optional<EPgError> RunFailing(const UnicodeString& sql) {
    // Covers errors raised while executing; those that come among the rows appear in FetchStmt
    // instead. Exceptions that are not EPgError pass through.
    try {
      P.ExecuteStmt(&Stmt, sql, qtUnknown);
    } catch (const EPgError& e) {
      return e;
    }
    return std::nullopt;
  }

  // Scripted bytes the engine has not consumed yet, in the channel or in the read buffer.
  std::size_t Unread() const {
    // Both places have to be counted, as the engine may have read ahead from the channel into its
    // buffer. Zero means the response was consumed to its last byte.
    return Vio->Pending() + static_cast<std::size_t>(P.Net()->GetReadBufferAvailable());
  }

  TPgSQLProtocol30 P;
  TPgFakeVio* Vio = nullptr;
  TPgSQLStatement Stmt;
  std::vector<std::string> Values;
  std::vector<std::string> Notices;
  int NoticeCalls = 0;
};

// ---- Requests, byte for byte -----------------------------------------------------------------

TEST_F(PgProtocolTest, QueryMessageIsExactAndLeavesInOneWrite) {
  Serve({RowDescription({{"x", 23}}), DataRow({"1"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT 1", qtUnknown);
  // The type Q (51), then the length 0D: 13 is four bytes for the length itself, eight characters
  // and the closing zero.
  EXPECT_EQ(Hex(Vio->Written), "51 00 00 00 0D 53 45 4C 45 43 54 20 31 00");
  EXPECT_EQ(Vio->WriteCalls, 1);
  // Execution stops at the row description; the rows stay unread until they are fetched.
  EXPECT_EQ(P.ProtocolState(), psStmtFetching);
  // One row is less than the block of 25, so this fetch also reads the completion tag and
  // ReadyForQuery and leaves the engine idle.
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Values, std::vector<std::string>{"1"});
  EXPECT_TRUE(Stmt.FNoData);
  EXPECT_EQ(Stmt.FRowsAffected, 1);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, PingSendsExactlyASync) {
  Serve({ReadyForQuery('T')});
  P.Ping(true);
  // A Sync is its type byte and the length 4, which counts just itself. The transaction status
  // below comes from the ReadyForQuery that answers it.
  EXPECT_EQ(Hex(Vio->Written), "53 00 00 00 04");
  EXPECT_EQ(Vio->WriteCalls, 1);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(P.TxnStatus(), 'T');
}

TEST_F(PgProtocolTest, PrepareSendsParseDescribeSyncInOneWrite) {
  // The answers in the order of the request: parse complete, the parameter types, no result
  // columns, and ReadyForQuery for the Sync.
  Serve({Empty('1'), ParameterDescription({23, 25}), Empty('n'), ReadyForQuery()});
  P.PrepareStmt(&Stmt, u"INSERT INTO t VALUES ($1, $2)", qtInsert, {23, 25});
  const std::string name = Utf8(Stmt.FStatementName);
  EXPECT_EQ(name.rfind("PRSTMTST", 0), 0u);
  EXPECT_TRUE(Stmt.FPortalName.empty());  // INSERT binds the unnamed portal
  // Parse carries the statement name, the SQL, the number of given types and the types. The S in
  // Describe asks for the statement and not for a portal.
  const TBytes expected = Concat({Front('P', Concat({Str(name), Str("INSERT INTO t VALUES ($1, $2)"), I16(2), I32(23), I32(25)})),
                                  Front('D', Concat({TBytes{'S'}, Str(name)})), Front('S', {})});
  EXPECT_EQ(Hex(Vio->Written), Hex(expected));
  EXPECT_EQ(Vio->WriteCalls, 1);
  EXPECT_EQ(Stmt.FParamsCount, 2);
  EXPECT_EQ(Stmt.FParams[1].TypeOid, 25u);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgProtocolTest, PreparedQueryIsOnlyDescribedAndClosedAgain) {
  // The two '3' messages answer the two closes, one for the portal and one for the statement.
  Serve({Empty('1'), ParameterDescription({}), RowDescription({{"a", 23}}), Empty('3'), Empty('3'), ReadyForQuery()});
  P.PrepareStmt(&Stmt, u"SELECT 1 AS a", qtSelect, {});
  const std::string name = Utf8(Stmt.FStatementName);
  const std::string portal = Utf8(Stmt.FPortalName);
  EXPECT_EQ(portal, "PORTAL" + Utf8(Stmt.FStatementID));
  // All five messages share one write and one Sync, so describing a query costs a single round
  // trip and leaves no statement on the server.
  const TBytes expected =
      Concat({Front('P', Concat({Str(name), Str("SELECT 1 AS a"), I16(0)})), Front('D', Concat({TBytes{'S'}, Str(name)})),
              Front('C', Concat({TBytes{'P'}, Str(portal)})), Front('C', Concat({TBytes{'S'}, Str(name)})), Front('S', {})});
  EXPECT_EQ(Hex(Vio->Written), Hex(expected));
  EXPECT_EQ(Stmt.FFieldsCount, 1);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, BindExecuteSyncAreExactAndLeaveInOneWrite) {
  // Set by hand as PrepareStmt would leave it, so the test covers binding alone and no Parse is
  // expected in the bytes.
  Stmt.FStatementID = u"ST1";
  Stmt.FStatementName = u"PRSTMTST1";
  Stmt.FParamsCount = 3;
  Stmt.FParams.resize(3);
  Stmt.FParams[0].FormatCode = 1;
  Stmt.FParams[1].FormatCode = 0;
  Stmt.FParams[2].FormatCode = 1;
  Serve({Empty('2'), CommandComplete("INSERT 0 1"), ReadyForQuery()});
  const TBindParamProc bind = [](TPgSQLNet& net, Integer paramNo, TPgSQLItemDesc&) {
    if (paramNo == 1) {
      net.WriteInt32(-1);  // null
      return;
    }
    net.EnterSizeBlock();
    // Parameter 0 is written as 7 and parameter 2 as 9, each with length 4; parameter 1 is the
    // null.
    net.WriteInt32(paramNo + 7);
    net.LeaveSizeBlock(false);
  };
  P.BindExecutePreparedStmt(&Stmt, bind, false);
  // After the empty portal name and the statement name come the three format codes 1, 0, 1, then
  // three values, then one result format code that holds for all columns. The row limit 0 in
  // Execute means no limit.
  const TBytes expected =
      Concat({Front('B', Concat({Str(""), Str("PRSTMTST1"), I16(3), I16(1), I16(0), I16(1), I16(3), I32(4), I32(7),
                                 I32(-1), I32(4), I32(9), I16(1), I16(1)})),
              Front('E', Concat({Str(""), I32(0)})), Front('S', {})});
  EXPECT_EQ(Hex(Vio->Written), Hex(expected));
  EXPECT_EQ(Vio->WriteCalls, 1);
  EXPECT_EQ(Stmt.FRowsAffected, 1);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgProtocolTest, CursorExecutionSendsParseDescribeBindExecuteSyncInOneWriteAndKeepsFormats) {
  // Nothing is prepared on the server here: the kept SQL is what gets parsed for this one
  // execution.
  Stmt.FFinalSQL = u"SELECT 1";
  Stmt.FParsedSQLType = qtSelect;
  Stmt.FFieldsCount = 1;
  Stmt.FFields.resize(1);
  Stmt.FFields[0].TypeOid = 23;  // as prepared
  Stmt.FFields[0].FormatCode = 1;
  Stmt.FFields[0].DataType = 9;
  Stmt.SetFetchAll(false);
  Stmt.SetFetchRows(10);
  Stmt.SetPrefetchRows(5);
  // The row description arrives in the middle of the response and would replace the field settings
  // made above. The checks at the end show that they are put back.
  Serve({Empty('1'), ParameterDescription({}), RowDescription({{"x", 23}}), Empty('2'), DataRow({"1"}),
         CommandComplete("SELECT 1"), ReadyForQuery()});
  P.BindExecutePreparedStmt(&Stmt, {}, true);
  const std::string name = Utf8(Stmt.FStatementName);
  const std::string portal = Utf8(Stmt.FPortalName);
  // The row limit 15 is the block of 10 plus 5 rows of prefetch. With no parameters Bind has the
  // single format code 1 and a value count of 0.
  const TBytes expected = Concat({Front('P', Concat({Str(name), Str("SELECT 1"), I16(0)})),
                                  Front('D', Concat({TBytes{'S'}, Str(name)})),
                                  Front('B', Concat({Str(portal), Str(name), I16(1), I16(1), I16(0), I16(1), I16(1)})),
                                  Front('E', Concat({Str(portal), I32(15)})), Front('S', {})});
  EXPECT_EQ(Hex(Vio->Written), Hex(expected));
  EXPECT_EQ(Vio->WriteCalls, 1);
  EXPECT_EQ(P.ProtocolState(), psStmtFetching);
  // The caller's descriptions are back, not the plain server ones.
  EXPECT_EQ(Stmt.FFields[0].FormatCode, 1);
  EXPECT_EQ(Stmt.FFields[0].DataType, 9);
}

// Formats holds the codes set on the parameters. Expected is what goes out, the number of codes
// first and then the codes.
struct FormatCase {
  std::vector<int> Formats;
  std::vector<int> Expected;
};

class PgBindFormatTest : public PgProtocolTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PgBindFormatTest, ParameterFormatCodes) {
  const FormatCase& c = GetParam();
  Stmt.FParamsCount = static_cast<Integer>(c.Formats.size());
  Stmt.FParams.resize(c.Formats.size());
  for (std::size_t i = 0; i < c.Formats.size(); ++i) Stmt.FParams[i].FormatCode = static_cast<SmallInt>(c.Formats[i]);
  // WriteBind just fills the write buffer, so nothing has to be served. The values are nulls, as
  // the codes are all that matters here.
  P.WriteBind(&Stmt, [](TPgSQLNet& net, Integer, TPgSQLItemDesc&) { net.WriteInt32(-1); });
  TBytes codes;
  for (int v : c.Expected) Put16(codes, v);
  const TBytes& out = P.Net()->WriteBuffer();
  // type, length, two empty names, then the parameter format codes
  const TBytes actual(out.begin() + 7, out.begin() + 7 + static_cast<std::ptrdiff_t>(codes.size()));
  EXPECT_EQ(Hex(actual), Hex(codes));
}

// If all parameters are binary, or there are none, a single code 1 speaks for all. Mixed codes are
// listed one by one: 1, 0, 1 goes out as 3, 1, 0, 1. A lone text parameter gives 1, 0.
INSTANTIATE_TEST_SUITE_P(Formats, PgBindFormatTest,
                         ::testing::Values(FormatCase{{1, 0, 1}, {3, 1, 0, 1}}, FormatCase{{1, 1}, {1, 1}},
                                           FormatCase{{}, {1, 1}}, FormatCase{{0}, {1, 0}}));

TEST_F(PgProtocolTest, FailingParameterWriterSendsNothing) {
  Stmt.FStatementName = u"PRSTMTx";
  Stmt.FParamsCount = 2;
  Stmt.FParams.resize(2);
  const TBindParamProc bind = [](TPgSQLNet& net, Integer paramNo, TPgSQLItemDesc&) {
    net.EnterSizeBlock();
    // Raised inside an open size block, with parameter 0 already in the buffer: the half-built
    // request and the nesting both have to be undone.
    if (paramNo == 1) throw EConvertError(u"Cannot convert type");
    net.LeaveSizeBlock(false);
  };
  EXPECT_THROW(P.BindExecutePreparedStmt(&Stmt, bind, false), EConvertError);
  EXPECT_EQ(Vio->WriteCalls, 0);
  EXPECT_EQ(P.Net()->GetWriteBufferSize(), 0);
  EXPECT_EQ(P.Net()->SizeBlockDepth(), 0);
  Serve({ReadyForQuery()});
  P.Ping(true);  // the next request is clean
  // Just the five bytes of the Sync: nothing of the failed Bind was left in the buffer to go out
  // in front of it.
  EXPECT_EQ(Hex(Vio->Written), "53 00 00 00 04");
}

// ---- The simple road -----------------------------------------------------------------------------

TEST_F(PgProtocolTest, BlockReadDeclaresTheCursorAndFetchesTheFirstBlockTogether) {
  Stmt.SetFetchAll(false);
  Stmt.SetFetchRows(25);
  // One query text with two commands gives two completion tags, and the row description belongs to
  // the FETCH.
  Serve({CommandComplete("DECLARE CURSOR"), RowDescription({{"g", 23}}), DataRow({"1"}), CommandComplete("FETCH 1"),
         ReadyForQuery('T')});
  P.ExecuteStmt(&Stmt, u"SELECT 1", qtSelect);
  const std::string id = Utf8(Stmt.FStatementID);
  EXPECT_EQ(id.rfind("ST", 0), 0u);
  // The line break in front of the semicolon ends the caller's SQL, so a closing line comment in
  // it would not swallow the FETCH.
  EXPECT_EQ(Hex(Vio->Written),
            Hex(Front('Q', Str("DECLARE " + id + " CURSOR FOR SELECT 1\r\n;FETCH FORWARD 25 FROM " + id))));
}

TEST_F(PgProtocolTest, WithHoldGoesBeforeFor) {
  Stmt.SetFetchAll(false);
  Stmt.SetFetchRows(10);
  Stmt.SetPrefetchRows(5);
  Stmt.SetWithHold(true);
  Serve({CommandComplete("DECLARE CURSOR"), CommandComplete("FETCH 0"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT 1", qtSelect);
  const std::string id = Utf8(Stmt.FStatementID);
  // 15 is the block of 10 plus the 5 rows of prefetch.
  EXPECT_EQ(Hex(Vio->Written),
            Hex(Front('Q', Str("DECLARE " + id + " CURSOR WITH HOLD FOR SELECT 1\r\n;FETCH FORWARD 15 FROM " + id))));
}

TEST_F(PgProtocolTest, CursorNameGivenByTheCallerIsQuotedInFetchAndClose) {
  Serve({RowDescription({{"x", 23}}), DataRow({"7"}), CommandComplete("FETCH 1"), ReadyForQuery('T')});
  // The whole text is one identifier: it is wrapped in quotes and the quote inside is doubled, so
  // the semicolon and what follows stay part of the name.
  P.ExecuteStmt(&Stmt, u"my\"cur; DROP TABLE t", qtCursor);
  EXPECT_EQ(Hex(Vio->Written), Hex(Front('Q', Str("FETCH ALL FROM \"my\"\"cur; DROP TABLE t\""))));
  P.FetchStmt(&Stmt, 25, 0, nullptr, Collect());
  // Emptied so that the next comparison sees the CLOSE alone.
  Vio->Written.clear();
  Serve({CommandComplete("CLOSE CURSOR"), ReadyForQuery('T')});
  P.CloseStmt(&Stmt);
  EXPECT_EQ(Hex(Vio->Written), Hex(Front('Q', Str("CLOSE \"my\"\"cur; DROP TABLE t\""))));
  Vio->Written.clear();
  P.CloseStmt(&Stmt);  // closed already: nothing more goes out
  EXPECT_TRUE(Vio->Written.empty());
}

// Tags are the completion tags of one response in their order; the other members are what the
// statement holds after the last of them.
struct TagCase {
  std::vector<std::string> Tags;
  Integer Rows;
  Int64 Oid;
  const char* Word;
};

class PgTagTest : public PgProtocolTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(PgTagTest, CompletionTags) {
  const TagCase& c = GetParam();
  for (const std::string& tag : c.Tags) Vio->Serve(CommandComplete(tag));
  Vio->Serve(ReadyForQuery());
  P.ExecuteStmt(&Stmt, u"x", qtUnknown);
  EXPECT_EQ(Stmt.FRowsAffected, c.Rows);
  EXPECT_EQ(Stmt.FLastInsertOID, c.Oid);
  EXPECT_EQ(Utf8(Stmt.FStmtType), c.Word);
}

// Counts of several commands add up: 1 from INSERT and 2 from UPDATE give 3. A last tag without a
// count sets them back to 0, and the word is that of the last tag. A count beyond the Integer
// range is held at 2147483647. For INSERT the number before the count is the OID.
INSTANTIATE_TEST_SUITE_P(
    Tags, PgTagTest,
    ::testing::Values(TagCase{{"INSERT 0 5"}, 5, 0, "INSERT"}, TagCase{{"INSERT 12345 1"}, 1, 12345, "INSERT"},
                      TagCase{{"SELECT 3"}, 3, 0, "SELECT"}, TagCase{{"CREATE TABLE"}, 0, 0, "CREATE"},
                      TagCase{{"INSERT 0 1", "UPDATE 2"}, 3, 0, "UPDATE"},
                      TagCase{{"INSERT 0 1", "UPDATE 2", "CREATE TABLE"}, 0, 0, "CREATE"},
                      TagCase{{"DELETE 2"}, 2, 0, "DELETE"}, TagCase{{"MERGE 4"}, 4, 0, "MERGE"},
                      TagCase{{"COPY 7"}, 7, 0, "COPY"}, TagCase{{"FETCH 25"}, 25, 0, "FETCH"},
                      TagCase{{"MOVE 3"}, 3, 0, "MOVE"}, TagCase{{"UPDATE 99999999999"}, 2147483647, 0, "UPDATE"},
                      TagCase{{"BEGIN"}, 0, 0, "BEGIN"}));

TEST_F(PgProtocolTest, SecondResultSetWhileFetchingIsReported) {
  Serve({RowDescription({{"a", 23}}), DataRow({"1"}), CommandComplete("SELECT 1"), RowDescription({{"b", 25}}),
         DataRow({"x"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT 1; SELECT 'x'", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  // The fetch read past the end of the first result and met the next row description. That ends
  // this result but not the response.
  EXPECT_TRUE(P.HasMoreResultSets());
  EXPECT_TRUE(Stmt.FNoData);
  // The columns of the next result replace these only when the caller moves on.
  EXPECT_EQ(Utf8(Stmt.FFields[0].FieldName), "a");
  // A finished result gives no more rows and does not touch those of the waiting one.
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 0);
  ASSERT_TRUE(P.NextResult(&Stmt));
  EXPECT_EQ(Utf8(Stmt.FFields[0].FieldName), "b");
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Values, (std::vector<std::string>{"1", "x"}));
  // No further result, so this reads on to ReadyForQuery and leaves the engine idle.
  EXPECT_FALSE(P.NextResult(&Stmt));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgProtocolTest, EveryResultOfTheTextIsReachedAlsoOneWithoutRows) {
  // The first result and one in the middle have no rows; a statement without rows sits
  // between two results.
  Serve({RowDescription({{"a", 23}}), CommandComplete("SELECT 0"), RowDescription({{"b", 25}}),
         DataRow({"x"}), CommandComplete("SELECT 1"), CommandComplete("INSERT 0 1"), RowDescription({{"c", 23}}),
         CommandComplete("SELECT 0"), RowDescription({{"d", 23}, {"e", 23}}), DataRow({"3", "4"}),
         CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"several", qtUnknown);
  std::vector<std::string> results;
  // ExecuteStmt has already opened the first result, so it is handled before NextResult is asked
  // for another.
  do {
    std::string r = Utf8(Stmt.FFields[0].FieldName) + ":";
    Values.clear();
    while (!Stmt.FNoData) P.FetchStmt(&Stmt, 25, 0, nullptr, Collect());
    for (const std::string& v : Values) r += v;
    results.push_back(r);
  } while (P.NextResult(&Stmt));
  // Five statements but four results: the INSERT has no row description and is passed over, while
  // "a" and "c" are reached although they have no rows.
  EXPECT_EQ(results, (std::vector<std::string>{"a:", "b:x", "c:", "d:34"}));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, AWaitingResultIsReadAwayByTheNextRequest) {
  Serve({RowDescription({{"a", 23}}), CommandComplete("SELECT 0"), RowDescription({{"b", 25}}), DataRow({"x"}),
         CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT 1 WHERE false; SELECT 'x'", qtUnknown);
  // The first result has no rows, so its end and the start of the second are already known before
  // any fetch.
  EXPECT_TRUE(P.HasMoreResultSets());
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 0);
  // Queued behind the unread rest of the first response. If that rest were not read away, the next
  // statement would see column "b" and the value "x".
  Serve({RowDescription({{"n", 23}}), DataRow({"7"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  TPgSQLStatement next;
  P.ExecuteStmt(&next, u"SELECT 7", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&next, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Values, std::vector<std::string>{"7"});
  EXPECT_EQ(Utf8(next.FFields[0].FieldName), "n");
  EXPECT_FALSE(P.NextResult(&Stmt));
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, FieldCallbackReadsEveryValueStraightFromTheWire) {
  // With at most three bytes for each read, the eleven bytes of "hello world" are pieced together
  // from several refills.
  Vio->MaxChunk = 3;  // values cross read-buffer refills
  Serve({RowDescription({{"a", 25}, {"b", 25}, {"c", 25}}), DataRow({std::nullopt, "", "hello world"}),
         DataRow({"x", "yy", std::nullopt}), CommandComplete("SELECT 2"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"q", qtUnknown);
  struct Seen {
    Integer Size, Row, Field;
    void* Block;
  };
  std::vector<Seen> seen;
  int block = 0;
  const TFetchFieldProc proc = [&](TPgBufferProvider& source, Integer size, void* fetchBlock, Integer rowNo,
                                   Integer fieldNo) {
    seen.push_back({size, rowNo, fieldNo, fetchBlock});
    if (size > 0) Values.push_back(Utf8(source.ReadString(size)));
  };
  // The first row gets the number 3, so two rows are numbered 3 and 4. The result is the number
  // after the last row, which equals the count only when the start is 0.
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 3, &block, proc), 5);
  ASSERT_EQ(seen.size(), 6u);
  // -1 is null and 0 an empty string, so a callback can tell the two apart without reading.
  EXPECT_EQ(seen[0].Size, -1);
  EXPECT_EQ(seen[1].Size, 0);
  EXPECT_EQ(seen[2].Size, 11);
  EXPECT_EQ(seen[3].Row, 4);
  EXPECT_EQ(seen[5].Field, 2);
  EXPECT_EQ(seen[5].Block, &block);
  EXPECT_EQ(Values, (std::vector<std::string>{"hello world", "x", "yy"}));
}

TEST_F(PgProtocolTest, CallbackThatReadsLessDoesNotShiftTheNextValue) {
  Serve({RowDescription({{"a", 25}, {"b", 25}}), DataRow({"abcdef", "second"}), CommandComplete("SELECT 1"),
         ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"q", qtUnknown);
  const TFetchFieldProc proc = [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer fieldNo) {
    // Takes two of the six bytes of the first value. The engine has to skip "cdef" itself, or the
    // next length would be read from the middle of the text.
    Values.push_back(Utf8(source.ReadString(fieldNo == 0 ? 2 : size)));
  };
  P.FetchStmt(&Stmt, 25, 0, nullptr, proc);
  EXPECT_EQ(Values, (std::vector<std::string>{"ab", "second"}));
}

TEST_F(PgProtocolTest, ErrorAfterTwoRowsComesAfterTheRows) {
  Serve({RowDescription({{"a", 23}}), DataRow({"1"}), DataRow({"2"}), Error("ERROR", "22012", "division by zero"),
         ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"q", qtUnknown);
  try {
    // ExecuteStmt has succeeded, as it stopped at the row description. The error is met by the
    // fetch, after both rows have gone to the callback.
    P.FetchStmt(&Stmt, 25, 0, nullptr, Collect());
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"22012");
  }
  EXPECT_EQ(Values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, AbandonedResultIsReadAwayBeforeTheNextRequest) {
  Serve({RowDescription({{"a", 23}}), DataRow({"stale1"}), DataRow({"stale2"}), CommandComplete("SELECT 2"),
         ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"first", qtUnknown);
  TPgSQLStatement next;
  // Served before the second request, so both responses stand in one queue and the two stale rows
  // have to be read away first.
  Serve({RowDescription({{"b", 25}}), DataRow({"fresh"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&next, u"second", qtUnknown);
  P.FetchStmt(&next, 25, 0, nullptr, Collect());
  EXPECT_EQ(Values, std::vector<std::string>{"fresh"});
}

TEST_F(PgProtocolTest, FreedStatementLeavesNoDanglingActiveStatement) {
  auto stmt = std::make_unique<TPgSQLStatement>();
  Serve({RowDescription({{"a", 23}}), DataRow({"1"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(stmt.get(), u"q", qtUnknown);
  // The engine keeps a plain pointer to the statement whose rows are being read. Destroying the
  // statement has to clear it, or the next request would follow a dead pointer while it drains
  // those rows.
  EXPECT_EQ(P.ActiveStmt(), stmt.get());
  stmt.reset();
  EXPECT_EQ(P.ActiveStmt(), nullptr);
  Serve({ReadyForQuery()});
  P.Ping(true);  // the rows of the freed statement are read away
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, EmptyQueryIsAnErrorAfterReadyForQuery) {
  // The server answers an empty text with its own message type and no error. The engine makes the
  // error itself, and raises it once ReadyForQuery is read.
  Serve({Empty('I'), ReadyForQuery()});
  const auto e = RunFailing(u"");
  ASSERT_TRUE(e);
  EXPECT_EQ(Utf8(e->Message()), "No SQL statement provided");
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgProtocolTest, ResultSetKeepsEveryValueAsText) {
  Serve({RowDescription({{"a", 25}, {"b", 25}}), DataRow({"a", std::nullopt}), DataRow({"b", ""}),
         CommandComplete("SELECT 2"), ReadyForQuery()});
  TPgSQLResultSet rs(&P);
  rs.Open(u"SELECT VERSION()");
  EXPECT_EQ(rs.RecordsCount(), 2);
  EXPECT_EQ(rs.FieldsCount(), 2);
  EXPECT_EQ(rs.GetValue(0, 1), u"b");
  EXPECT_EQ(rs.GetValue(1, 0), u"");
  // Columns are counted from 0, so 2 is one past the last of the two.
  EXPECT_THROW(rs.GetValue(2, 0), EListError);
  EXPECT_EQ(Vio->WriteCalls, 1);  // no cursor, so nothing to close
}

TEST_F(PgProtocolTest, VoidFunctionHasOneVoidColumn) {
  Stmt.FFieldsCount = 1;
  Stmt.FFields.resize(1);
  // The type number of the void pseudo-type. One column of it counts as no result; with a second
  // column the statement returns rows again.
  Stmt.FFields[0].TypeOid = 2278;
  EXPECT_TRUE(P.IsVoidFunc(&Stmt));
  Stmt.FFieldsCount = 2;
  Stmt.FFields.resize(2);
  EXPECT_FALSE(P.IsVoidFunc(&Stmt));
  EXPECT_TRUE(P.RowsReturn(&Stmt));
}

// ---- The loop: errors, notices, parameters, notifications -------------------------------------

TEST_F(PgProtocolTest, ErrorCarriesEveryFieldAndIsRaisedAfterReadyForQuery) {
  // One message with the fields set side by side. P and L arrive as text and are kept as integers;
  // q has no member to go to and must be skipped without disturbing the fields after it.
  Serve({ErrorResponse({{'S', "ERROR"},
                        {'V', "ERROR"},
                        {'C', "23505"},
                        {'M', "duplicate key value violates unique constraint \"t_pkey\""},
                        {'D', "Key (id)=(1) already exists."},
                        {'H', "a hint"},
                        {'P', "15"},
                        {'q', "internal query, skipped"},
                        {'W', "SQL statement \"...\""},
                        {'s', "public"},
                        {'F', "nbtinsert.c"},
                        {'L', "664"},
                        {'R', "_bt_check_unique"}}),
         ReadyForQuery('E')});
  const auto e = RunFailing(u"INSERT ...");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Severity(), sError);
  EXPECT_EQ(e->ErrorCode(), u"23505");
  // The cast picks the base class's integer form of the code, which EPgError hides with its text
  // form.
  EXPECT_EQ(static_cast<const EKyError&>(*e).ErrorCode(), 23505);
  EXPECT_EQ(Utf8(e->Message()), "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_EQ(Utf8(e->DetailMsg()), "Key (id)=(1) already exists.");
  EXPECT_EQ(Utf8(e->Hint()), "a hint");
  EXPECT_EQ(e->Position(), 15);
  EXPECT_EQ(Utf8(e->CallStack()), "SQL statement \"...\"");
  EXPECT_EQ(Utf8(e->FileName()), "nbtinsert.c");
  EXPECT_EQ(e->LineNumber(), 664);
  EXPECT_EQ(Utf8(e->ProcedureName()), "_bt_check_unique");
  EXPECT_EQ(Unread(), 0u);  // read on to ReadyForQuery
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  // The status comes from the ReadyForQuery after the error, which is one reason to read on before
  // raising.
  EXPECT_EQ(P.TxnStatus(), 'E');
}

TEST_F(PgProtocolTest, NoticeThenErrorCallsTheHandlerOnceThenRaises) {
  Serve({Notice("first"), Notice("second"), Error("ERROR", "P0001", "boom"), ReadyForQuery()});
  const auto e = RunFailing(u"DO ...");
  ASSERT_TRUE(e);
  EXPECT_EQ(Utf8(e->Message()), "boom");
  // Notices are gathered while the response is read and handed over together, so two of them make
  // one call.
  EXPECT_EQ(NoticeCalls, 1);
  EXPECT_EQ(Notices, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgProtocolTest, NoticeFieldsAreKept) {
  P.SetOnNotice([&](TPgErrors& errors) {
    // A failing ASSERT leaves just this handler. The counter is then not raised, so the check at
    // the end fails as well.
    ASSERT_EQ(errors.Count(), 1);
    const EPgError& n = errors.GetError(0);
    EXPECT_EQ(n.Severity(), sWarning);
    EXPECT_EQ(n.ErrorCode(), u"01000");
    EXPECT_EQ(Utf8(n.DetailMsg()), "d");
    EXPECT_EQ(Utf8(n.Hint()), "h");
    ++NoticeCalls;
  });
  Serve({NoticeResponse({{'S', "WARNING"}, {'V', "WARNING"}, {'C', "01000"}, {'M', "w"}, {'D', "d"}, {'H', "h"}}),
         CommandComplete("DO"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"DO", qtUnknown);
  EXPECT_EQ(NoticeCalls, 1);
}

TEST_F(PgProtocolTest, NoticeListIsFreedWhenTheHandlerRaisesAndTheNextLoopWorks) {
  P.SetOnNotice([](TPgErrors&) { throw EInvalidOperation(u"handler failed"); });
  Serve({Notice("n"), Error("ERROR", "42000", "e"), ReadyForQuery()});
  // The response also holds an ordinary server error; the handler's exception is the one that
  // comes out.
  EXPECT_THROW(P.ExecuteStmt(&Stmt, u"x", qtUnknown), EInvalidOperation);
  P.SetOnNotice({});
  Serve({ReadyForQuery()});
  EXPECT_NO_THROW(P.Ping(true));
}

TEST_F(PgProtocolTest, FatalErrorStopsTheLoopAtOnce) {
  Serve({Error("FATAL", "57P01", "terminating connection due to administrator command"), ReadyForQuery()});
  const auto e = RunFailing(u"SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
  // After a fatal error the session is over, so the loop raises at once. Waiting for a
  // ReadyForQuery that a real server would not send could block.
  EXPECT_GT(Unread(), 0u);  // ReadyForQuery not waited for
}

// S is the severity word in the server's language and V the untranslated one, which older servers
// do not send. An empty optional leaves the field out of the message.
struct SeverityCase {
  std::optional<std::string> S;
  std::optional<std::string> V;
  std::string C;
  TPgSeverity Expected;
};

class PgSeverityFieldTest : public PgProtocolTest, public ::testing::WithParamInterface<SeverityCase> {};

TEST_P(PgSeverityFieldTest, SeverityFromTheFields) {
  const SeverityCase& c = GetParam();
  std::vector<std::pair<char, std::string>> fields;
  if (c.S) fields.emplace_back('S', *c.S);
  if (c.V) fields.emplace_back('V', *c.V);
  fields.emplace_back('C', c.C);
  fields.emplace_back('M', "m");
  Serve({ErrorResponse(fields), ReadyForQuery()});
  const auto e = RunFailing(u"x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Severity(), c.Expected);
}

// V decides where it is present. Without it a translated S still has to come out as fatal or as a
// plain error, and with neither field the result is an error.
INSTANTIATE_TEST_SUITE_P(
    Severities, PgSeverityFieldTest,
    ::testing::Values(SeverityCase{"FATAL", std::nullopt, "28000", sFatal},
                      SeverityCase{"SCHWERWIEGEND", std::nullopt, "28000", sFatal},
                      SeverityCase{"FEHLER", std::nullopt, "42601", sError},
                      // a translated FATAL is still fatal when the plain field says so
                      SeverityCase{"SCHWERWIEGEND", "FATAL", "57P01", sFatal},
                      SeverityCase{"FEHLER", "ERROR", "42601", sError}, SeverityCase{"PANIK", "PANIC", "XX000", sPanic},
                      SeverityCase{std::nullopt, std::nullopt, "", sError}));

TEST_F(PgProtocolTest, ErrorWithOnlyATerminator) {
  // The body is just the zero that ends the field list. An error without fields still has to be
  // raised, with its defaults.
  Serve({Msg('E', TBytes{0}), ReadyForQuery()});
  const auto e = RunFailing(u"x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Severity(), sError);
  EXPECT_EQ(e->Message(), u"");
  EXPECT_EQ(e->ErrorCode(), u"");
}

TEST_F(PgProtocolTest, StartUpErrorsUseTheMessagesCharset) {
  P.SetMessagesCharset(u"LATIN1");
  // The protocol state decides how error texts are decoded: while authenticating the messages
  // charset holds, in which E9 is one whole character.
  P.SetProtocolState(psAuthenticating);
  Serve({ErrorResponse({{'S', "FATAL"}, {'C', "28P01"}, {'M', "r\xE9sum\xE9"}})});
  try {
    // The loop is run directly, as there is no session yet on which a request could be made.
    P.ProcessMessageQueue();
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.Message(), u"r\u00e9sum\u00e9");
  }
  // Once the session runs, texts are in the client encoding (UTF-8 here).
  P.SetProtocolState(psIsReadyForQuery);
  // The same text, now two bytes for each accented letter, although the messages charset is still
  // LATIN1.
  Serve({ErrorResponse({{'S', "ERROR"}, {'C', "42000"}, {'M', "r\xC3\xA9sum\xC3\xA9"}}), ReadyForQuery()});
  const auto e = RunFailing(u"x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), u"r\u00e9sum\u00e9");
}

TEST_F(PgProtocolTest, OldStyleFatalText) {
  // This form has no length: the text follows the type byte directly, so the letters F, A, T, A
  // stand where the four length bytes would be. The engine has to recognise that before it takes
  // them for a number.
  TBytes msg{'E', 'F', 'A', 'T', 'A'};
  PutStr(msg, "L:  unsupported frontend protocol\n");
  Vio->Serve(msg);
  const auto e = RunFailing(u"x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Severity(), sFatal);
  // The severity in front and the line break at the end are taken off.
  EXPECT_EQ(Utf8(e->Message()), "unsupported frontend protocol");
}

TEST_F(PgProtocolTest, UnexpectedMessageTypeIsFatal) {
  Serve({Msg('H', TBytes{0, 0, 0}), ReadyForQuery()});
  const auto e = RunFailing(u"COPY t TO STDOUT");
  ASSERT_TRUE(e);
  EXPECT_EQ(Utf8(e->Message()), "Unexpected server response : H");
  EXPECT_TRUE(e->IsFatalError());
}

TEST_F(PgProtocolTest, ParameterStatusLastValueWinsAndKeyDataIsKept) {
  Serve({ParameterStatus("DateStyle", "ISO, MDY"), ParameterStatus("DateStyle", "ISO, DMY"),
         BackendKeyData(4242, 77), ReadyForQuery()});
  P.ProcessMessageQueue();
  EXPECT_EQ(P.GetServerParameter(u"DateStyle"), u"ISO, DMY");
  // A parameter the server has not reported reads as an empty text and is no error.
  EXPECT_EQ(P.GetServerParameter(u"never_reported"), u"");
  EXPECT_EQ(P.GetBackendPID(), 4242);
}

TEST_F(PgProtocolTest, LoopStopsAfterBackendKeyDataWhenAskedTo) {
  Serve({ParameterStatus("a", "b"), BackendKeyData(1, 2), ReadyForQuery()});
  // The loop ends right after the message type it is given, so the ReadyForQuery behind it stays
  // unread.
  P.ProcessMessageQueue('K');
  EXPECT_GT(Unread(), 0u);
  EXPECT_EQ(P.GetBackendPID(), 1);
}

TEST_F(PgProtocolTest, NotificationsReachTheirHandler) {
  std::vector<std::string> got;
  P.SetOnNotification([&](const UnicodeString& name, Integer pid, const UnicodeString& payload) {
    got.push_back(Utf8(name) + "/" + std::to_string(pid) + "/" + Utf8(payload));
  });
  Serve({CommandComplete("NOTIFY"), Notification(99, "chan", "it's here"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"NOTIFY chan", qtUnknown);
  EXPECT_EQ(got, std::vector<std::string>{"chan/99/it's here"});
}

TEST_F(PgProtocolTest, ChannelFailureAfterAPendingErrorLeavesTheNextLoopUsable) {
  // An ordinary error is held back until ReadyForQuery. Here the channel ends first, and the held
  // error must not be raised in its place.
  Serve({Error("ERROR", "42000", "pending")});  // then the peer goes away
  const auto e = RunFailing(u"x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
  // the channel's failure, not the pending server error
  EXPECT_EQ(Utf8(e->Message()), "The server closed the connection");
  EXPECT_EQ(e->ErrorCode(), u"08006");
  Serve({ReadyForQuery()});
  // Would throw if the error held by the failed loop had been kept.
  EXPECT_NO_THROW(P.ProcessMessageQueue());
}

TEST_F(PgProtocolTest, PortalSuspendedOnTheExtendedRoadReadsOnToReadyForQuery) {
  Stmt.FStatementID = u"ST9";
  Stmt.FStatementName = u"PRSTMTST9";
  Stmt.FPortalName = u"PORTALST9";
  // Marks the server statement as made for this one execution, so the engine closes it when the
  // rows end. The next test leaves the mark unset and sees no close.
  Stmt.FParsedForExecution = true;  // a query, parsed for this execution
  Stmt.FFieldsCount = 1;
  Stmt.FFields.resize(1);
  Stmt.SetFetchAll(false);
  Stmt.SetFetchRows(2);
  // Two rows reach the row limit, so the server suspends the portal where it would otherwise send
  // a completion tag. The rows may go on, hence FNoData stays false although ReadyForQuery has
  // been read.
  Serve({DataRow({"1"}), DataRow({"2"}), Empty('s'), ReadyForQuery('T')});
  P.ExecutePreparedStmt(&Stmt);
  EXPECT_EQ(P.FetchStmt(&Stmt, 2, 0, nullptr, Collect()), 2);
  EXPECT_FALSE(Stmt.FNoData);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
  // The next block executes the same portal again; a short block ends the statement, which
  // closes its portal and statement at once.
  Vio->Written.clear();
  // The answers for the next two writes: one last row for the repeated Execute, then the answers
  // to both closes and their Sync.
  Serve({DataRow({"3"}), CommandComplete("SELECT 1"), ReadyForQuery('T'), Empty('3'), Empty('3'), ReadyForQuery('T')});
  EXPECT_EQ(P.FetchStmt(&Stmt, 2, 0, nullptr, Collect()), 1);
  EXPECT_TRUE(Stmt.FNoData);
  EXPECT_TRUE(Stmt.FStatementID.empty());
  EXPECT_EQ(Values, (std::vector<std::string>{"1", "2", "3"}));
  // Three writes in all, the first of them from ExecutePreparedStmt above.
  EXPECT_EQ(Vio->WriteCalls, 3);  // Execute + Sync, then Close, Close and Sync
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, AStatementPreparedOnceKeepsItsServerStatementWhenItsRowsAreRead) {
  // A call prepared for several executions: the next Bind names the same statement.
  Stmt.FStatementID = u"ST9";
  Stmt.FStatementName = u"PRSTMTST9";
  Stmt.FPortalName = u"PORTALST9";
  Stmt.FFieldsCount = 1;
  Stmt.FFields.resize(1);
  Serve({DataRow({"1"}), CommandComplete("CALL"), ReadyForQuery('I')});
  P.ExecutePreparedStmt(&Stmt);
  Vio->Written.clear();
  // Counted before the fetch: reading the rows to their end must not add a write, or the statement
  // the next Bind refers to might have been closed.
  const int before = Vio->WriteCalls;
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_TRUE(Stmt.FNoData);
  EXPECT_EQ(Values, (std::vector<std::string>{"1"}));
  EXPECT_EQ(Vio->WriteCalls, before);  // no Close
  EXPECT_EQ(Utf8(Stmt.FStatementName), "PRSTMTST9");
  EXPECT_EQ(Utf8(Stmt.FPortalName), "PORTALST9");
  EXPECT_FALSE(Stmt.FStatementID.empty());
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, PortalSuspendedOnTheSimpleRoadStopsTheLoop) {
  // The same message as on the extended road, but with the simple road marked the loop ends at it
  // and lets go of the active statement.
  Stmt.FSimpleQueryExecute = true;
  P.SetProtocolState(psStmtExecuting, &Stmt);
  Serve({Empty('s'), ReadyForQuery()});
  P.ProcessMessageQueue();
  EXPECT_EQ(Unread(), ReadyForQuery().size());
  EXPECT_EQ(P.ActiveStmt(), nullptr);
}

TEST_F(PgProtocolTest, CopyInIsRefusedAndTheConversationStaysInStep) {
  Serve({CopyInResponse(2)});
  // The fake answers like a server, but just when CopyFail (type f) arrives. If the engine did not
  // send it there would be nothing to read, and the test would see a closed connection.
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes& request) {
    if (!request.empty() && request[0] == 'f') {
      vio.Serve(Error("ERROR", "57014", "COPY from stdin failed: COPY FROM STDIN is not supported by this driver"));
      vio.Serve(ReadyForQuery());
    }
  };
  const auto e = RunFailing(u"COPY t FROM STDIN");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCode(), u"57014");
  const TBytes copyFail = Front('f', Str("COPY FROM STDIN is not supported by this driver"));
  // The written bytes begin with the query itself, so just the end is compared.
  const TBytes tail(Vio->Written.end() - static_cast<std::ptrdiff_t>(copyFail.size()), Vio->Written.end());
  EXPECT_EQ(Hex(tail), Hex(copyFail));  // no Sync on the simple road
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, CopyInOnTheExtendedRoadAlsoSendsSync) {
  Stmt.FStatementName = u"PRSTMTc";
  Serve({Empty('2'), CopyInResponse(1)});
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes& request) {
    // Looks at the first byte of the write, and CopyFail comes first in it.
    if (!request.empty() && request[0] == 'f') {
      vio.Serve(Error("ERROR", "57014", "COPY from stdin failed"));
      vio.Serve(ReadyForQuery());
    }
  };
  EXPECT_THROW(P.BindExecutePreparedStmt(&Stmt, {}, false), EPgError);
  // During copy-in the server ignores the Sync that went out with Bind, and after an error on this
  // road it skips messages up to a Sync. Without a new one no ReadyForQuery would come.
  const TBytes tail = Concat({Front('f', Str("COPY FROM STDIN is not supported by this driver")), Front('S', {})});
  const TBytes actual(Vio->Written.end() - static_cast<std::ptrdiff_t>(tail.size()), Vio->Written.end());
  EXPECT_EQ(Hex(actual), Hex(tail));
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, LockIsReentrantAndExcludesOtherThreads) {
  P.Lock();
  // Taken twice by the same thread, which would block here if the lock were not reentrant.
  P.Lock();
  std::atomic<bool> otherGotIt{true};
  std::thread other([&] {
    TPgSQLCriticalSection& cs = P.Lock();
    (void)cs;
    otherGotIt = true;
    P.Unlock();
  });
  otherGotIt = false;
  // Gives the other thread time to reach the lock; its flag must stay false as long as this thread
  // holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(otherGotIt.load());
  // Each Lock needs its own Unlock, so the other thread gets in after the second one.
  P.Unlock();
  P.Unlock();
  other.join();
  EXPECT_TRUE(otherGotIt.load());
}

// ---- Framing faults ---------------------------------------------------------------------------------------

struct FramingCase {
  const char* Name;
  TBytes Bytes;
  const char* Expected;  // part of the message
};

// Each case spoils one message in the middle of a result. The engine has to name the fault and
// give up the connection.
class PgFramingTest : public PgProtocolTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(PgFramingTest, MalformedMessageGivesAClearProtocolError) {
  const FramingCase& c = GetParam();
  // A valid start makes a statement active with one column, so that the faulty rows are checked
  // against it.
  Vio->Serve(RowDescription({{"a", 23}}));
  Vio->Serve(c.Bytes);
  Vio->Serve(ReadyForQuery());
  try {
    // Both calls stand in the try block, so it does not matter which of them meets the fault.
    P.ExecuteStmt(&Stmt, u"q", qtUnknown);
    P.FetchStmt(&Stmt, 25, 0, nullptr, Collect());
    FAIL() << "no error";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), u"08P01");
    EXPECT_NE(Utf8(e.Message()).find(c.Expected), std::string::npos) << Utf8(e.Message());
  }
  // Once a length or a count cannot be relied on, the start of the next message is unknown, so the
  // channel is closed.
  EXPECT_TRUE(Vio->Closed);
}

// The length 8 fits the four bytes given, but they hold just the process number. Nothing is left
// for the key.
TBytes TruncatedKeyData() { return MsgWithLength('K', 8, I32(1)); }

// Three letters and no closing zero: the search for the end of the name must stop at the end of
// the message.
TBytes StatusWithoutTerminator() {
  TBytes body{'a', 'b', 'c'};
  return Msg('S', body);
}

// Promises 1000 columns in a body of two bytes, so the count must be checked before room is made
// for them.
TBytes HugeColumnCount() { return Msg('T', I16(1000)); }

// One value that claims 100 bytes where one is left in the row.
TBytes ValueBeyondTheRow() { return Msg('D', Concat({I16(1), I32(100), TBytes{'x'}})); }

// Well formed in itself, but it has two values where the row description announced one column.
TBytes WrongColumnCount() { return Msg('D', Concat({I16(2), I32(1), TBytes{'x'}, I32(1), TBytes{'y'}})); }

// -1 stands for null; any other negative length is a fault.
TBytes NegativeValueLength() { return Msg('D', Concat({I16(1), I32(-5)})); }

// ReadyForQuery has one status byte, so the x is one byte too many.
TBytes LongerThanItsContents() { return Msg('Z', TBytes{'I', 'x'}); }

// A length counts its own four bytes, so 3 and 0 are too small, and a negative or huge one must be
// refused before anything of that size is read.
INSTANTIATE_TEST_SUITE_P(
    Faults, PgFramingTest,
    ::testing::Values(FramingCase{"ShortLength", MsgWithLength('Z', 3, {}), "invalid length 3"},
                      FramingCase{"ZeroLength", MsgWithLength('C', 0, {}), "invalid length 0"},
                      FramingCase{"HugeLength", MsgWithLength('D', 0x7FFFFFFF, {}), "invalid length 2147483647"},
                      FramingCase{"NegativeLength", MsgWithLength('N', -16, {}), "invalid length -16"},
                      FramingCase{"FieldBeyondMessage", TruncatedKeyData(), "only 0 are left"},
                      FramingCase{"TextWithoutTerminator", StatusWithoutTerminator(), "no terminating zero"},
                      FramingCase{"ColumnCountTooLarge", HugeColumnCount(), "too short"},
                      FramingCase{"ValueBeyondRow", ValueBeyondTheRow(), "has the length 100"},
                      FramingCase{"ColumnCountMismatch", WrongColumnCount(), "holds 2 values"},
                      FramingCase{"NegativeValueLength", NegativeValueLength(), "has the length -5"},
                      FramingCase{"TrailingBytes", LongerThanItsContents(), "1 bytes more"}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.Name); });

// ---- Failures in the middle of a response --------------------------------------------------------------------

// A failure that leaves the message loop before the response has been read to its end leaves
// the rest of that response on the wire: the conversation is closed, so that the next request
// fails instead of taking those leftovers for its own answer.
struct MidResponseCase {
  // Run has to end with an exception, as the test expects one from each case.
  const char* Name;
  void (*Run)(TPgSQLProtocol30& p, TPgFakeVio& vio, TPgSQLStatement& stmt);
};

class PgMidResponseTest : public PgProtocolTest, public ::testing::WithParamInterface<MidResponseCase> {};

TEST_P(PgMidResponseTest, ClosesTheConversation) {
  // Makes the fake refuse work once it is closed, so the answer served below cannot reach the
  // engine by accident.
  Vio->RefuseAfterClose = true;
  EXPECT_THROW(GetParam().Run(P, *Vio, Stmt), Exception);
  EXPECT_TRUE(Vio->Closed);
  // Bytes already read ahead have to go too, not just the channel, or the next request could still
  // take them for its answer.
  EXPECT_EQ(P.Net()->GetReadBufferAvailable(), 0);

  Serve({RowDescription({{"b", 25}}), DataRow({"answer of the second query"}), CommandComplete("SELECT 1"),
         ReadyForQuery()});
  TPgSQLStatement next;
  try {
    P.ExecuteStmt(&next, u"SELECT 2", qtUnknown);
    P.FetchStmt(&next, 25, 0, nullptr, Collect());
    FAIL() << "the second query ran on a conversation out of step";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    // Any code of class 08, the connection errors, will do here.
    EXPECT_EQ(e.ErrorCode().substr(0, 2), u"08") << Utf8(e.ErrorCode());
  }
  EXPECT_TRUE(Values.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PgMidResponseTest,
    ::testing::Values(
        MidResponseCase{"LineFieldNotANumber",
                        [](TPgSQLProtocol30& p, TPgFakeVio& vio, TPgSQLStatement& stmt) {
                          // The line number is not a number, so the failure comes while the error
                          // message itself is being taken apart.
                          vio.Serve(ErrorResponse({{'S', "ERROR"}, {'C', "42601"}, {'M', "m"}, {'L', "12a"}}));
                          vio.Serve(ReadyForQuery());
                          try {
                            p.ExecuteStmt(&stmt, u"q", qtUnknown);
                          } catch (const EPgError& e) {
                            EXPECT_TRUE(e.IsFatalError());
                            EXPECT_EQ(e.ErrorCode(), u"08P01");
                            EXPECT_EQ(Utf8(e.Message()), "Protocol error: '12a' is not a valid integer value");
                          }
                          // The error was caught above to look at its fields, so another exception
                          // is thrown to meet the test's expectation. That the engine really
                          // failed is shown by the closed channel.
                          throw Exception(u"raised as expected");
                        }},
        MidResponseCase{"RowDescriptionWithoutAStatement",
                        [](TPgSQLProtocol30& p, TPgFakeVio& vio, TPgSQLStatement&) {
                          // A ping has no statement that could take the columns, so a row
                          // description in its response is a fault.
                          vio.Serve(Concat({RowDescription({{"a", 23}}), ReadyForQuery()}));
                          p.Ping(true);
                        }},
        MidResponseCase{"ParameterDescriptionWithoutAStatement",
                        [](TPgSQLProtocol30& p, TPgFakeVio& vio, TPgSQLStatement&) {
                          // The same for parameter types: without an active statement there is
                          // nowhere to put them.
                          vio.Serve(Concat({ParameterDescription({23}), ReadyForQuery()}));
                          p.Ping(true);
                        }}),
    [](const ::testing::TestParamInfo<MidResponseCase>& info) { return std::string(info.param.Name); });

TEST_F(PgProtocolTest, BytesAfterARejectedRowAreNeverDeliveredAsARow) {
  Vio->RefuseAfterClose = true;
  // The row holds one value and then bytes that look like a second, complete row body.
  const TBytes forged = Concat({I32(4 + 2 + 4 + 4), I16(1), I32(4), TBytes{'E', 'V', 'I', 'L'}});
  // The message length covers the extra bytes, so the framing is right. What gives the row away is
  // that bytes are left after its single value, which has already gone to the callback by then.
  Serve({RowDescription({{"a", 25}}), Msg('D', Concat({I16(1), I32(1), TBytes{'a'}, forged})),
         CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"q", qtUnknown);
  EXPECT_THROW(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), EPgError);
  EXPECT_EQ(Values, std::vector<std::string>{"a"});
  // The second fetch fails instead of reading on inside the rejected row, so "EVIL" does not show
  // up among the values.
  EXPECT_THROW(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), Exception);
  EXPECT_EQ(Values, std::vector<std::string>{"a"});
}

// ---- Errors of unread results, requests without a conversation -----------------------------------

TEST_F(PgProtocolTest, ErrorOfAnUnreadResultIsRaisedByTheNextRequestBeforeItIsSent) {
  // Three statements in one response: the first result is read, the second is left unread, and the
  // error of the third lies behind it.
  Serve({RowDescription({{"x", 23}}), DataRow({"10"}), CommandComplete("INSERT 0 1"), RowDescription({{"y", 23}}),
         DataRow({"2"}), CommandComplete("SELECT 1"), Error("ERROR", "22012", "division by zero"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"INSERT ... RETURNING x; SELECT 2; SELECT 1/0", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  ASSERT_TRUE(P.HasMoreResultSets());
  const std::size_t written = Vio->Written.size();
  TPgSQLStatement next;
  try {
    // Before sending, the engine reads the old response to its end and finds the error there. It
    // is raised in place of this request.
    P.ExecuteStmt(&next, u"SELECT 3", qtUnknown);
    FAIL() << "the error of the unread result was dropped";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"22012");
    EXPECT_FALSE(e.IsFatalError());
  }
  // The caller can therefore repeat the request without its having run twice.
  EXPECT_EQ(Vio->Written.size(), written);  // the next request did not go out
  EXPECT_EQ(Unread(), 0u);
  Serve({ReadyForQuery()});
  // The error was handed out with the failed request and must not come back with the next one.
  EXPECT_NO_THROW(P.Ping(true));  // raised once
}

TEST_F(PgProtocolTest, ClosingThatAbandonsAResultLeavesItsErrorForTheNextRequest) {
  TPgSQLStatement prepared;
  // A second statement that looks prepared, while the rows of Stmt are still unread on the same
  // connection.
  prepared.FStatementID = u"ST7";
  prepared.FStatementName = u"PRSTMTST7";
  prepared.FPortalName = u"PORTALST7";
  Serve({RowDescription({{"x", 23}}), DataRow({"1"}), DataRow({"2"}), Error("ERROR", "22012", "division by zero"),
         ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT ...", qtUnknown);
  // The answers to the two closes and their Sync, queued behind the rows that are read away first.
  Serve({Empty('3'), Empty('3'), ReadyForQuery()});
  P.UnPrepareStmt(&prepared);  // reads the rows away; unpreparing never fails
  EXPECT_TRUE(prepared.FStatementName.empty());
  try {
    // No answer is served for this ping: the error that was kept is raised in its place.
    P.Ping(true);
    FAIL() << "the error of the unread result was swallowed by the close";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"22012");
  }
}

struct NoChannelCase {
  const char* Name;
  void (*Run)(TPgSQLProtocol30& p, TPgSQLStatement& stmt);
};

// Does not use the common fixture, since that gives the engine a channel.
class PgNoChannelTest : public ::testing::TestWithParam<NoChannelCase> {};

// Without a channel nothing is reported as done: every request fails at once (a ping used to
// spin here for ever).
TEST_P(PgNoChannelTest, RequestRaisesNotConnected) {
  // Covers an engine that was never given a channel and one that has lost it again.
  for (const bool afterDisconnect : {false, true}) {
    TPgSQLProtocol30 p;
    p.SetUseUnicode(true);
    if (afterDisconnect) {
      p.Net()->SetVio(std::make_unique<TPgFakeVio>());
      p.Disconnect();
    }
    TPgSQLStatement stmt;
    // Filled in so that the prepared requests have a name and an SQL text to work with, and the
    // missing channel is what they fail on.
    stmt.FStatementName = u"PRSTMTx";
    stmt.FFinalSQL = u"SELECT 1";
    try {
      GetParam().Run(p, stmt);
      FAIL() << "nothing raised";
    } catch (const EPgError& e) {
      EXPECT_TRUE(e.IsFatalError());
      EXPECT_EQ(e.ErrorCode(), u"08003");
      EXPECT_EQ(Utf8(e.Message()), "Not connected");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PgNoChannelTest,
    ::testing::Values(
        NoChannelCase{"Ping", [](TPgSQLProtocol30& p, TPgSQLStatement&) { p.Ping(true); }},
        NoChannelCase{"ExecuteStmt", [](TPgSQLProtocol30& p, TPgSQLStatement& s) { p.ExecuteStmt(&s, u"SELECT 1", qtUnknown); }},
        NoChannelCase{"PrepareStmt",
                      [](TPgSQLProtocol30& p, TPgSQLStatement&) {
                        // Uses a statement of its own, as the shared one already carries a
                        // statement name.
                        TPgSQLStatement fresh;
                        p.PrepareStmt(&fresh, u"SELECT 1", qtSelect, {});
                      }},
        NoChannelCase{"BindExecutePreparedStmt",
                      [](TPgSQLProtocol30& p, TPgSQLStatement& s) { p.BindExecutePreparedStmt(&s, {}, false); }},
        NoChannelCase{"BindExecuteCursor",
                      [](TPgSQLProtocol30& p, TPgSQLStatement& s) { p.BindExecutePreparedStmt(&s, {}, true); }},
        NoChannelCase{"ExecutePreparedStmt", [](TPgSQLProtocol30& p, TPgSQLStatement& s) { p.ExecutePreparedStmt(&s); }}),
    [](const ::testing::TestParamInfo<NoChannelCase>& info) { return std::string(info.param.Name); });

TEST_F(PgProtocolTest, PeerThatClosedIsReportedAsAClosedConnection) {
  try {
    // With nothing served the read finds the end of the channel, which must end the ping and not
    // be tried again.
    P.Ping(true);  // nothing is served: the peer has gone
    FAIL() << "no error";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), u"08006");
    EXPECT_EQ(Utf8(e.Message()), "The server closed the connection");
  }
  EXPECT_TRUE(Vio->Closed);
}

TEST_F(PgProtocolTest, RequestAfterAFatalErrorReportsTheServersReason) {
  Serve({Error("FATAL", "57P01", "terminating connection due to administrator command")});
  const auto first = RunFailing(u"SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ErrorCode(), u"57P01");
  const int writes = Vio->WriteCalls;
  // Twice, since the kept reason must not be used up by the first request that reports it.
  for (int i = 0; i < 2; ++i) {
    const auto e = RunFailing(u"SELECT 1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Severity(), sFatal);
    // The server's own code went to the request it cut off. Later ones get the connection code
    // with the server's text.
    EXPECT_EQ(e->ErrorCode(), u"08006");
    EXPECT_EQ(Utf8(e->Message()), "terminating connection due to administrator command");
  }
  EXPECT_EQ(Vio->WriteCalls, writes);  // nothing more was sent into the dead session
  EXPECT_TRUE(Vio->Closed);
}

// ---- Exceptions of the caller's handlers and callbacks -----------------------------------------

TEST_F(PgProtocolTest, NotificationHandlerThatRaisesDoesNotEndTheConversation) {
  P.SetOnNotification([](const UnicodeString&, Integer, const UnicodeString&) {
    throw EInvalidOperation(u"handler failed");
  });
  // The notification comes first, so the handler fails while the tag and ReadyForQuery are still
  // unread.
  Serve({Notification(1, "c", "p"), CommandComplete("LISTEN"), ReadyForQuery()});
  // The exception is held until ReadyForQuery has been read and raised then. That is why the
  // channel stays open and the next request is still in step.
  EXPECT_THROW(P.ExecuteStmt(&Stmt, u"LISTEN c", qtUnknown), EInvalidOperation);
  EXPECT_FALSE(Vio->Closed);
  EXPECT_EQ(Unread(), 0u);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  Serve({RowDescription({{"b", 25}}), DataRow({"still in step"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  TPgSQLStatement next;
  P.ExecuteStmt(&next, u"SELECT 2", qtUnknown);
  P.FetchStmt(&next, 25, 0, nullptr, Collect());
  EXPECT_EQ(Values, std::vector<std::string>{"still in step"});
}

TEST_F(PgProtocolTest, HandlerThatRaisesAmongRowsFailsTheFetchAfterReadyForQuery) {
  int calls = 0;
  P.SetOnNotification([&](const UnicodeString&, Integer, const UnicodeString&) {
    ++calls;
    throw EInvalidOperation(u"handler failed");
  });
  // The handler fails between the two rows. Row 1 has been delivered by then; row 2 is read from
  // the wire but no longer handed to the callback.
  Serve({RowDescription({{"a", 23}}), DataRow({"1"}), Notification(1, "c", "p"), DataRow({"2"}),
         Notification(1, "c", "q"), CommandComplete("SELECT 2"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT ...", qtUnknown);
  EXPECT_THROW(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), EInvalidOperation);
  EXPECT_EQ(Values, std::vector<std::string>{"1"});
  EXPECT_EQ(calls, 2);  // every notification still reaches the handler
  // The response has been read to its end, so there is nothing left to fetch although the second
  // row was not delivered.
  EXPECT_TRUE(Stmt.FNoData);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
  EXPECT_FALSE(Vio->Closed);
}

TEST_F(PgProtocolTest, NoticeHandlerThatRaisesBeforeTheRowsReadsTheResponseToItsEnd) {
  P.SetOnNotice([](TPgErrors&) { throw EInvalidOperation(u"handler failed"); });
  Serve({Notice("n"), RowDescription({{"a", 23}}), DataRow({"1"}), CommandComplete("SELECT 1"), ReadyForQuery()});
  // The notice comes before the row description, yet the rows behind it are read away within this
  // call, as the caller gets an exception and will not fetch them.
  EXPECT_THROW(P.ExecuteStmt(&Stmt, u"SELECT ...", qtUnknown), EInvalidOperation);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
  EXPECT_FALSE(Vio->Closed);
}

TEST_F(PgProtocolTest, FatalErrorOutranksAFailedHandler) {
  P.SetOnNotification([](const UnicodeString&, Integer, const UnicodeString&) {
    throw EInvalidOperation(u"handler failed");
  });
  // Both failures lie in one response. The lost session matters more to the caller than the
  // handler's exception, which was being held.
  Serve({Notification(1, "c", "p"), Error("FATAL", "57P01", "terminating connection")});
  const auto e = RunFailing(u"SELECT 1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCode(), u"57P01");
}

TEST_F(PgProtocolTest, FieldCallbackThatRaisesLeavesTheNextRowReadable) {
  Serve({RowDescription({{"a", 25}, {"b", 25}}), DataRow({"1", "one"}), DataRow({"2", "two"}), DataRow({"3", "three"}),
         CommandComplete("SELECT 3"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT ...", qtUnknown);
  const TFetchFieldProc failing = [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer fieldNo) {
    const std::string v = Utf8(source.ReadString(size));
    // Fails at the first field of the second row, so the rest of that row, "two", is still unread
    // when the exception leaves.
    if (v == "2") throw EConvertError(u"Cannot convert type");
    Values.push_back(v);
    (void)fieldNo;
  };
  EXPECT_THROW(P.FetchStmt(&Stmt, 25, 0, nullptr, failing), EConvertError);
  EXPECT_FALSE(Stmt.FNoData);
  // The unread field was skipped, so this starts exactly at the third row. The second is lost to
  // the caller, but FNoData stayed false and the result goes on.
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);  // goes on with the next row
  EXPECT_EQ(Values, (std::vector<std::string>{"1", "one", "3", "three"}));
  EXPECT_TRUE(Stmt.FNoData);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocolTest, RowAfterAFailedCallbackCanAlsoBeAbandoned) {
  Serve({RowDescription({{"a", 25}}), DataRow({"1"}), DataRow({"2"}), CommandComplete("SELECT 2"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SELECT ...", qtUnknown);
  const TFetchFieldProc failing = [](TPgBufferProvider&, Integer, void*, Integer, Integer) {
    throw EConvertError(u"Cannot convert type");
  };
  EXPECT_THROW(P.FetchStmt(&Stmt, 25, 0, nullptr, failing), EConvertError);
  Serve({ReadyForQuery()});
  // The drain starts behind the row whose callback failed and reads away row 2 and the tag before
  // the Sync is answered.
  EXPECT_NO_THROW(P.Ping(true));
  EXPECT_EQ(Unread(), 0u);
}

// ---- The client encoding ------------------------------------------------------------------------------

TEST_F(PgProtocolTest, TextsFollowTheClientEncodingTheServerReports) {
  // The report stands before the row in the same response, so it has to take effect at once for E9
  // to be read as one character.
  Serve({ParameterStatus("client_encoding", "LATIN1"), RowDescription({{"v", 25}}), DataRow({"caf\xE9"}),
         CommandComplete("SELECT 1"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"SET client_encoding TO 'LATIN1'; SELECT ...", qtUnknown);
  P.FetchStmt(&Stmt, 25, 0, nullptr, Collect());
  EXPECT_EQ(Values, std::vector<std::string>{"caf\xC3\xA9"});
  Vio->Written.clear();
  Serve({CommandComplete("SELECT 0"), ReadyForQuery()});
  P.ExecuteStmt(&Stmt, u"\u00e9", qtUnknown);
  // The new encoding holds for what is written as well: the accented letter leaves as the single
  // byte E9, where UTF-8 would need two.
  EXPECT_EQ(Hex(Vio->Written), Hex(Front('Q', Str("\xE9"))));
  // A name without a code page here leaves the encoding as it is.
  Serve({ParameterStatus("client_encoding", "SQL_ASCII"), ParameterStatus("client_encoding", "UTF8"),
         ParameterStatus("client_encoding", "MULE_INTERNAL"), ReadyForQuery()});
  P.ProcessMessageQueue();
  // SQL_ASCII leaves LATIN1 in place, UTF8 switches, and MULE_INTERNAL leaves UTF8, so the last
  // known name is the one that counts.
  EXPECT_EQ(P.Net()->ClientEncoding(), Encoding::UTF8());
}

}  // namespace
