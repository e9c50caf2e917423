// The protocol 2.0 engine against a scripted 2.0 server: what a server before 7.4 sends has
// no message lengths, errors are plain texts, rows carry a null bitmap and values whose
// length counts itself. The start-up and the logins run over a loopback TCP peer through
// Connect; the message loop, rows, errors, ping and function calls over a scripted channel.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "LoopbackPeer.h"
#include "PgFakeVio.h"
#include "PgWire.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using PgWire::Concat;
using PgWire::Hex;
using PgWire::I16;
using PgWire::I32;
using PgWire::Put16;
using PgWire::Put32;
using PgWire::PutStr;

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// ---- What a 2.0 server sends: type byte and body, no length ---------------------------------

namespace V2 {

// Nothing marks where the body ends, so the next byte served is taken as the next message's type.
// A helper whose body is one byte short or long therefore shifts everything after it, and the
// tests' Unread() checks show it.
TBytes Msg(char type, const TBytes& body = {}) {
  TBytes b{static_cast<Byte>(type)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
TBytes Text(char type, std::string_view text) {
  TBytes body;
  PutStr(body, text);
  return Msg(type, body);
}
// The salt follows the code without a length, so the client has to know from the code how much to
// read: two characters for crypt (4), four bytes for MD5 (5), none for cleartext (3).
TBytes Auth(Integer code, std::string_view salt = {}) { return Msg('R', Concat({I32(code), Bytes(salt)})); }
TBytes Key(Integer pid, Integer key) { return Msg('K', Concat({I32(pid), I32(key)})); }
TBytes Ready() { return Msg('Z'); }
TBytes Error(std::string_view text) { return Text('E', text); }
TBytes Notice(std::string_view text) { return Text('N', text); }
TBytes Cursor(std::string_view name = "blank") { return Text('P', name); }
TBytes Complete(std::string_view tag) { return Text('C', tag); }
TBytes EmptyQuery() { return Text('I', ""); }
// Bytes() adds no terminator, so the zero that ends the channel name is appended by hand. A
// notification from this server stops there, without a payload text.
TBytes Notify(Integer pid, std::string_view channel) { return Msg('A', Concat({I32(pid), Bytes(channel), TBytes{0}})); }

// The defaults let a test give just a name: {"b"} becomes a column with size and modifier -1.
// Where a test checks type data it sets the fields itself, as {"a", 23, 4} does.
struct Column {
  std::string Name;
  Cardinal TypeOid = 25;
  int TypeSize = -1;
  Integer TypeModifier = -1;
};

// Per column: the name, a 32-bit type OID, a 16-bit size and a 32-bit modifier. There is no format
// code on the wire, so the FormatCode of 0 that the first query test expects has to come from the
// engine.
TBytes RowDescription(const std::vector<Column>& columns) {
  TBytes body;
  Put16(body, static_cast<int>(columns.size()));
  for (const Column& c : columns) {
    PutStr(body, c.Name);
    Put32(body, c.TypeOid);
    Put16(body, c.TypeSize);
    Put32(body, c.TypeModifier);
  }
  return Msg('T', body);
}

// AsciiRow: the null bitmap (most significant bit first), then each present value with a
// length that counts its own four bytes.
TBytes AsciiRow(const std::vector<std::optional<std::string>>& values) {
  // One bit per column, rounded up to whole bytes: 3 columns take (3 + 7) / 8 = 1 byte, 10 columns
  // take 2. The bytes start as zero, and a clear bit means null.
  TBytes bitmap((values.size() + 7) / 8, 0);
  TBytes data;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A null adds no data at all, not even a length. The reader learns of it from the bitmap
    // alone, and needs the column count of the RowDescription to know how long the bitmap is.
    if (!values[i]) continue;
    // Column 0 sets 0x80 and column 2 sets 0x20, so a row with columns 0 and 2 present has the
    // bitmap A0. Column 9 sets 0x40 in the second byte.
    bitmap[i / 8] |= static_cast<Byte>(0x80 >> (i % 8));
    // "22" is sent with the length 6 and an empty string with 4, so a length below 4 cannot occur
    // in a well-formed row.
    Put32(data, static_cast<Int64>(values[i]->size()) + 4);
    data.insert(data.end(), values[i]->begin(), values[i]->end());
  }
  return Msg('D', Concat({bitmap, data}));
}

// FunctionResultResponse: G, int32 length (without itself), the value, then the byte 0; or
// only 0 for an empty result.
TBytes FunctionResult(std::optional<TBytes> value) {
  // The closing byte is the character '0' (0x30), not a zero byte. I32(7) as the result gives V,
  // G, 00 00 00 04, 00 00 00 07, 30; an absent value gives just V, 30.
  if (!value) return Msg('V', Bytes("0"));
  return Msg('V', Concat({Bytes("G"), I32(static_cast<Int64>(value->size())), *value, Bytes("0")}));
}

// A whole answer to a query returning rows.
TBytes Rows(const std::vector<Column>& columns, const std::vector<std::vector<std::optional<std::string>>>& rows,
            std::string_view tag = "SELECT") {
  // The order is cursor, description, rows, completion, ready. Since ReadyForQuery is included,
  // this suits a text with one result; a test with several results joins the messages itself and
  // sends Ready once at the end.
  TBytes b = Concat({Cursor(), RowDescription(columns)});
  for (const auto& r : rows) {
    const TBytes row = AsciiRow(r);
    b.insert(b.end(), row.begin(), row.end());
  }
  return Concat({b, Complete(tag), Ready()});
}

}  // namespace V2

// The values of a 3.0 DataRow behind its column count: what the read stream holds per row.
TBytes DataRowValues(const std::vector<std::optional<std::string>>& values) {
  const TBytes m = PgWire::DataRow(values);
  // Seven bytes go: the type byte, the four-byte length and the two-byte column count.
  return TBytes(m.begin() + 7, m.end());
}

// ---- Start-up and logins over a loopback TCP peer -------------------------------------------

Cardinal Get32(const std::string& s, size_t at) {
  // The cast to Byte comes before the widening because char may be signed: a byte of 0x80 or more
  // would otherwise extend its sign over the higher bytes. The caller must make sure that four
  // bytes are there.
  return (Cardinal(Byte(s[at])) << 24) | (Cardinal(Byte(s[at + 1])) << 16) | (Cardinal(Byte(s[at + 2])) << 8) |
         Cardinal(Byte(s[at + 3]));
}

bool Send(int fd, const TBytes& b) { return SendAll(fd, std::string(b.begin(), b.end())); }

// A zero-terminated text from the client (after its type byte).
std::string RecvText(int fd) {
  std::string s;
  for (;;) {
    // Reading one byte at a time keeps whatever follows the zero in the socket for the next read.
    // A short read also ends the loop, so a client that hangs up yields the part received so far
    // instead of an endless wait.
    const std::string c = RecvN(fd, 1);
    if (c.size() != 1 || c[0] == '\0') return s;
    s += c;
  }
}

// One connection, one script, on a thread of its own.
class TPeer20 {
public:
  explicit TPeer20(std::function<void(int fd)> script) {
    // The thread starts in the constructor body, when FListener already exists, so the test can
    // ask for Port() at once. The script usually captures locals of the test by reference; these
    // must be declared before the peer, so that they outlive the thread.
    FThread = std::thread([this, script = std::move(script)] {
      const int fd = FListener.Accept(10000);
      if (fd < 0) {
        ADD_FAILURE() << "the client did not connect";
        return;
      }
      script(fd);
      CloseFd(fd);
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so the join must also happen
  // when Connect throws and the test is left early.
  ~TPeer20() { Wait(); }
  int Port() const { return FListener.Port(); }
  void Wait() {
    // The check allows a second call: tests call Wait themselves, and the destructor calls it
    // again. Read what the script stored only after Wait, because until the join the other thread
    // may still be writing it.
    if (FThread.joinable()) FThread.join();
  }

private:
  TLoopbackListener FListener;
  std::thread FThread;
};

const char* kVersion73 = "PostgreSQL 7.3.21 on i686-pc-linux-gnu, compiled by GCC 2.96";

// What a 2.0 server sends after the login, and its answer to the version query.
void Welcome(int fd) {
  // The login ends with these three messages in one write. Connect then sends its version query
  // itself, so a script that leaves out the rest of this function would leave Connect without its
  // answer.
  Send(fd, Concat({V2::Auth(0), V2::Key(4711, 99), V2::Ready()}));
  EXPECT_EQ(RecvN(fd, 1), "Q");
  EXPECT_EQ(RecvText(fd), "SELECT VERSION()");
  Send(fd, V2::Rows({{"version"}}, {{kVersion73}}));
}

class PgProtocol20ConnectTest : public ::testing::Test {
protected:
  void Connect(TPeer20& peer, const UnicodeString& database, const UnicodeString& user, const UnicodeString& password) {
    P.SetUseUnicode(true);
    // With SSL disabled the start-up packet is the first thing the client sends, which the scripts
    // rely on when they read 296 bytes straight after accepting.
    P.SetSSLOptions(_smDisable, nullptr);
    P.Connect(u"127.0.0.1", peer.Port(), 10, database, user, password, u"app");
  }

  TPgSQLProtocol20 P;
};

TEST_F(PgProtocol20ConnectTest, StartupPacketLoginVersionAndTerminate) {
  std::string startup;
  std::string terminate;
  TPeer20 peer([&](int fd) {
    startup = RecvN(fd, 296);
    Welcome(fd);
    terminate = RecvN(fd, 5);
  });
  Connect(peer, u"db1", u"u1", u"");
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(P.GetBackendPID(), 4711);
  EXPECT_EQ(Utf8(P.ServerVersionFull()), kVersion73);
  EXPECT_EQ(Utf8(P.ServerVersion()), "7.3.21");
  EXPECT_EQ(P.MajorServerVersion(), 7);
  EXPECT_EQ(P.MinorServerVersion(), 3);
  // Disconnect has to come before Wait: the script is still reading the five bytes of the
  // terminate message, and the join lasts until that read returns.
  P.Disconnect();
  peer.Wait();

  // 296, 131072, db1 and 61 zero bytes, u1 and 30 zero bytes, 192 zero bytes: the
  // application name is not sent.
  const std::string expected = std::string("\0\0\x01\x28\0\x02\0\0", 8) + "db1" + std::string(61, '\0') + "u1" +
                               std::string(30, '\0') + std::string(192, '\0');
  EXPECT_EQ(Hex(Bytes(startup)), Hex(Bytes(expected)));
  // 0x58 is X. Unlike a query, the terminate message is expected to carry a length, which is 4
  // because it counts only itself.
  EXPECT_EQ(Hex(Bytes(terminate)), "58 00 00 00 04");
}

struct LoginCase {
  const char* Name;
  Integer Code;
  std::string Salt;
  const char* User;
  const char* Password;
  // The packet the server must receive: int32 length counting itself, then this.
  std::string Payload;
};

class PgProtocol20LoginTest : public PgProtocol20ConnectTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(PgProtocol20LoginTest, AnswersWithAPasswordPacketWithoutTypeByte) {
  const LoginCase& c = GetParam();
  std::string packet;
  TPeer20 peer([&](int fd) {
    RecvN(fd, 296);
    Send(fd, V2::Auth(c.Code, c.Salt));
    const std::string length = RecvN(fd, 4);
    // Get32 reads four bytes without checking, so a short read must stop here. The assertion
    // leaves just the script; the peer then closes the socket, and Connect on the test's thread
    // sees the connection end.
    ASSERT_EQ(length.size(), 4u);
    // The length counts its own four bytes, which have been read already. For "pw_password" it is
    // 16, so 12 more bytes follow: 11 characters and the zero.
    packet = length + RecvN(fd, Get32(length, 0) - 4);
    Welcome(fd);
  });
  Connect(peer, u"db", FromUtf8(c.User), FromUtf8(c.Password));
  peer.Wait();
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  // The 5 is made up of the four length bytes and the terminating zero: 11 + 5 = 16 for the
  // cleartext case, 35 + 5 = 40 for MD5.
  TBytes expected = I32(static_cast<Int64>(c.Payload.size()) + 5);
  expected.insert(expected.end(), c.Payload.begin(), c.Payload.end());
  expected.push_back(0);
  EXPECT_EQ(Hex(Bytes(packet)), Hex(expected));
}

// The MD5 answer: "md5" + md5(md5(password + user) in hex + salt) in hex, as the server
// computes it; the crypt answer: crypt(3) of the password with the two salt characters.
const LoginCase kLogins[] = {
    {"cleartext", 3, "", "alice", "pw_password", "pw_password"},
    {"crypt", 4, "ab", "alice", "pw_crypt", "abvlVY7xGJJSQ"},
    {"md5", 5, std::string("\x01\x02\x03\x04", 4), "alice", "pw_md5", "md59c632481d1ca85353ff557761c4b229a"},
};

INSTANTIATE_TEST_SUITE_P(Methods, PgProtocol20LoginTest, ::testing::ValuesIn(kLogins),
                         [](const auto& info) { return std::string(info.param.Name); });

struct RefusedCase {
  const char* Name;
  TBytes Answer;
  const char* Message;
};

class PgProtocol20RefusedTest : public PgProtocol20ConnectTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PgProtocol20RefusedTest, FailsFatallyAndSendsNoAnswer) {
  const RefusedCase& c = GetParam();
  std::string after;
  TPeer20 peer([&](int fd) {
    RecvN(fd, 296);
    Send(fd, c.Answer);
    after = RecvN(fd, 1, 2000);  // the client hangs up without answering
  });
  try {
    Connect(peer, u"db", u"alice", u"pw");
    FAIL() << "connected";
  } catch (const EPgError& e) {
    EXPECT_EQ(std::string(e.what()), c.Message);
    EXPECT_EQ(e.Severity(), sFatal);
    // An error text has no field for an SQLSTATE, so the code stays empty for the server's
    // refusal, and it is empty for the engine's own "Unknown auth method" as well. Here only
    // severity and message tell the failures apart.
    EXPECT_TRUE(e.ErrorCode().empty());
  }
  peer.Wait();
  EXPECT_EQ(after, "");
}

// The SCRAM entry gives its length, 15, explicitly: 13 characters of the mechanism name, its zero,
// and the zero ending the list. Built from the literal alone, the string would stop at the first
// zero.
const RefusedCase kRefused[] = {
    // SCRAM and SSPI need messages that 2.0 does not have: refused before their bodies are read.
    {"scram", Concat({V2::Auth(10), Bytes(std::string("SCRAM-SHA-256\0\0", 15))}), "Unknown auth method"},
    {"sspi", V2::Auth(9), "Unknown auth method"},
    {"kerberos5", V2::Auth(2), "Unknown auth method"},
    // The server's own refusal, in the text form.
    {"server_error", V2::Error("FATAL:  password authentication failed for user \"alice\"\n"),
     "password authentication failed for user \"alice\""},
};

INSTANTIATE_TEST_SUITE_P(Requests, PgProtocol20RefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- The startup packet's name fields -----------------------------------------------------------

struct NameCase {
  const char* Name;
  std::string Database;
  std::string User;
  // The 64 + 32 bytes of the database and user fields.
  std::string Fields;
};

class PgProtocol20StartupFieldsTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PgProtocol20StartupFieldsTest, NamesAreCutOrFilledToTheirWidth) {
  const NameCase& c = GetParam();
  TPgSQLProtocol20 p;
  auto vio = std::make_unique<TPgFakeVio>();
  // The engine's net object takes ownership of the channel; the raw pointer stays usable as long
  // as p lives and is given no other channel.
  TPgFakeVio* v = vio.get();
  p.Net()->SetVio(std::move(vio));
  p.SendStartUpMsg(FromUtf8(c.Database), FromUtf8(c.User), u"application");
  ASSERT_EQ(v->Written.size(), 296u);
  EXPECT_EQ(v->WriteCalls, 1);
  // 00 00 01 28 is 296, the length of the whole packet including these four bytes; 00 02 00 00 is
  // the protocol version, major 2 and minor 0.
  EXPECT_EQ(Hex(TBytes(v->Written.begin(), v->Written.begin() + 8)), "00 00 01 28 00 02 00 00");
  EXPECT_EQ(Hex(TBytes(v->Written.begin() + 8, v->Written.begin() + 104)), Hex(Bytes(c.Fields)));
  // The 192 bytes behind the two names stay zero although an application name was passed in, which
  // shows that it is dropped and does not end up in another field.
  EXPECT_EQ(Hex(TBytes(v->Written.begin() + 104, v->Written.end())), Hex(TBytes(192, 0)));
}

// kNames is built from these strings when the program starts. Objects of one file are initialised
// in the order of their declaration, so they have to stay above it.
const std::string k64(64, 'd');
const std::string k32(32, 'u');
// The tail ABCDEF differs from the filler so that a missing cut shows: uncut, these letters would
// run into the 32 bytes of the user field.
const std::string k70 = std::string(64, 'x') + "ABCDEF";

// The widths count bytes, not characters. "dä" takes 3 bytes and is filled with 61 zeros to 64;
// "äu" takes 3 and is filled with 29 to 32.
const NameCase kNames[] = {
    {"exact_widths_have_no_terminator", k64, k32, k64 + k32},
    {"long_names_are_cut", k70, k32 + "vwxyz", std::string(64, 'x') + k32},
    {"empty_user_is_sent_empty", "db", "", "db" + std::string(62, '\0') + std::string(32, '\0')},
    // UTF-8 bytes: ä is two of them.
    {"utf8_bytes", "d\xC3\xA4", "\xC3\xA4u", "d\xC3\xA4" + std::string(61, '\0') + "\xC3\xA4u" + std::string(29, '\0')},
};

INSTANTIATE_TEST_SUITE_P(Names, PgProtocol20StartupFieldsTest, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PgProtocol20Startup, NameWithZeroCharacterIsRefusedBeforeAnythingIsSent) {
  TPgSQLProtocol20 p;
  auto vio = std::make_unique<TPgFakeVio>();
  TPgFakeVio* v = vio.get();
  p.Net()->SetVio(std::move(vio));
  // The server would read the name only up to the zero: another database.
  EXPECT_THROW(p.SendStartUpMsg(UnicodeString(u"db\0x", 4), u"u", u""), EPgError);
  EXPECT_EQ(v->WriteCalls, 0);
  // The write buffer must be empty too. Bytes left there by the refused packet would go out in
  // front of the next message, even though nothing had been written so far.
  EXPECT_EQ(p.Net()->GetWriteBufferSize(), 0);
}

// ---- The message loop over a scripted channel -------------------------------------------------

class PgProtocol20Test : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    Vio = vio.get();
    P.Net()->SetVio(std::move(vio));
    P.SetUseUnicode(true);
    P.SetOnNotice([this](TPgErrors& errors) {
      for (Integer i = 0; i < errors.Count(); ++i) {
        Notices.push_back(Utf8(errors.GetError(i).Message()));
        NoticeSeverities.push_back(errors.GetError(i).Severity());
      }
    });
  }

  void Serve(std::initializer_list<TBytes> messages) {
    // Answers are queued before the request is made, and the engine reads them when it gets that
    // far. Later calls add to the queue, so what an earlier request left unread comes first.
    for (const TBytes& m : messages) Vio->Serve(m);
  }

  // Collects every value as text ("<null>" for null) with its size.
  TFetchFieldProc Collect() {
    return [this](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
      // The size is that of the value alone: -1 for null, 0 for an empty string. For null nothing
      // may be read from the source, as the row holds no bytes for it. The lists grow across
      // fetches until a test clears them.
      Sizes.push_back(size);
      Values.push_back(size < 0 ? "<null>" : Utf8(source.ReadString(size)));
    };
  }

  std::size_t Unread() const {
    // The engine reads ahead, so unread bytes can sit in the channel or already in its read
    // buffer; both must be counted. A sum of 0 shows that every message was consumed to its exact
    // end.
    return Vio->Pending() + static_cast<std::size_t>(P.Net()->GetReadBufferAvailable());
  }

  std::optional<EPgError> Failing(const std::function<void()>& f) {
    try {
      // Only EPgError is caught; another exception type leaves the helper and fails the test. When
      // nothing is thrown the result is empty, so tests assert it before they look inside.
      f();
    } catch (const EPgError& e) {
      return e;
    }
    return std::nullopt;
  }

  TPgSQLProtocol20 P;
  TPgFakeVio* Vio = nullptr;
  // Declared after P and therefore destroyed before it, so that the statement does not outlive the
  // engine it was executed on.
  TPgSQLStatement Stmt;
  std::vector<std::string> Values;
  std::vector<Integer> Sizes;
  std::vector<std::string> Notices;
  std::vector<TPgSeverity> NoticeSeverities;
};

TEST_F(PgProtocol20Test, QueryHasNoLengthAndRowsComeThroughTheCallback) {
  Serve({V2::Rows({{"a", 23, 4}, {"b"}, {"c"}}, {{"22", "", std::nullopt}, {"1", std::nullopt, "xyz"}}, "SELECT")});
  P.ExecuteStmt(&Stmt, u"SELECT a, b, c FROM t", qtUnknown);
  EXPECT_EQ(Hex(Vio->Written), Hex(Concat({Bytes("Q"), PgWire::Str("SELECT a, b, c FROM t")})));
  ASSERT_EQ(Stmt.FFieldsCount, 3);
  EXPECT_EQ(Utf8(Stmt.FFields[0].FieldName), "a");
  EXPECT_EQ(Stmt.FFields[0].TypeOid, 23u);
  EXPECT_EQ(Stmt.FFields[0].TypeSize, 4);
  EXPECT_EQ(Stmt.FFields[1].TypeModifier, -1);
  EXPECT_EQ(Stmt.FFields[2].FormatCode, 0);
  // Both rows come in one call, and the statement afterwards describes the last of them: the first
  // row, with only its third column null, would have had the bitmap C0.
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 2);
  // Three columns, the second null: the bitmap byte is 1010 0000.
  EXPECT_EQ(Hex(Stmt.FFieldNulls), "A0");
  EXPECT_EQ(Values, (std::vector<std::string>{"22", "", "<null>", "1", "<null>", "xyz"}));
  // The wire lengths of the first row were 6 and 4; the callback gets them without the four length
  // bytes, as 2 and 0.
  EXPECT_EQ(Sizes, (std::vector<Integer>{2, 0, -1, 1, -1, 3}));
  EXPECT_TRUE(Stmt.FNoData);
  EXPECT_EQ(Utf8(Stmt.FStmtType), "SELECT");
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, EveryResultOfTheTextIsReachedAlsoOneWithoutRows) {
  Serve({V2::Cursor(), V2::RowDescription({{"a"}}), V2::AsciiRow({"1"}), V2::Complete("SELECT"), V2::Cursor(),
         V2::RowDescription({{"b"}, {"c"}}), V2::Complete("SELECT"), V2::Cursor(), V2::RowDescription({{"d"}, {"e"}}),
         V2::AsciiRow({"3", "4"}), V2::Complete("SELECT"), V2::Ready()});
  P.ExecuteStmt(&Stmt, u"SELECT 1; SELECT 'b', 'c' WHERE false; SELECT 3, 4", qtUnknown);
  std::vector<std::string> results;
  // ExecuteStmt already stands on the first result, so NextResult comes at the end of the loop.
  // The second result has no rows: its "bc:" shows that the columns are replaced even when no
  // value arrives.
  do {
    std::string r;
    for (const TPgSQLItemDesc& d : Stmt.FFields) r += Utf8(d.FieldName);
    r += ":";
    Values.clear();
    while (!Stmt.FNoData) P.FetchStmt(&Stmt, 25, 0, nullptr, Collect());
    for (const std::string& v : Values) r += v;
    results.push_back(r);
  } while (P.NextResult(&Stmt));
  EXPECT_EQ(results, (std::vector<std::string>{"a:1", "bc:", "de:34"}));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, BitmapIsReadMostSignificantBitFirstAcrossBytes) {
  // Ten columns: two bitmap bytes; nulls at 0, 7, 8 and 9.
  std::vector<std::optional<std::string>> row;
  std::vector<V2::Column> cols;
  for (int i = 0; i < 10; ++i) {
    const bool isNull = i == 0 || i == 7 || i == 8 || i == 9;
    // Each present value is as long as its column number, so a value taken from the wrong column
    // shows in Sizes. Columns 1 to 6 are present: 0111 1110 is 7E, and the second byte stays 00.
    row.push_back(isNull ? std::nullopt : std::optional<std::string>(std::string(static_cast<size_t>(i), 'v')));
    cols.push_back({"c" + std::to_string(i)});
  }
  Serve({V2::Rows(cols, {row})});
  P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Hex(Stmt.FFieldNulls), "7E 00");
  EXPECT_EQ(Sizes, (std::vector<Integer>{-1, 1, 2, 3, 4, 5, 6, -1, -1, -1}));
  EXPECT_EQ(Unread(), 0u);
}

// What the read stream receives from the engine.
class TCollectingStream : public IPgSQLReadStream {
public:
  // A 2.0 row cannot be passed on as it came: its nulls are in a bitmap and its lengths count
  // themselves. The engine must convert it and hand it over through WriteData.
  void WriteNetData(TPgSQLProtocol&, Integer) override { ADD_FAILURE() << "a 2.0 row is rebuilt, not copied"; }
  void WriteData(const void* source, Integer count) override {
    const Byte* p = static_cast<const Byte*>(source);
    Data.insert(Data.end(), p, p + count);
    ++Writes;
  }
  TBytes Data;
  int Writes = 0;
};

TEST_F(PgProtocol20Test, RowsReadAheadAreRebuiltInTheLayoutOfA3Point0DataRow) {
  const std::vector<std::vector<std::optional<std::string>>> rows = {{"1", std::nullopt, "xyz"},
                                                                     {std::nullopt, "", std::string(70000, 'L')}};
  Serve({V2::Rows({{"a"}, {"b"}, {"c"}}, rows)});
  Vio->MaxChunk = 1000;  // values cross read-buffer refills
  P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown);
  TCollectingStream stream;
  // PreFetchRow takes the current row and ProcessMessageQueue moves on to the next message. Once
  // the completion arrives the state is no longer psStmtFetching, which ends the loop.
  while (P.ProtocolState() == psStmtFetching) {
    P.PreFetchRow(&Stmt, &stream);
    P.ProcessMessageQueue();
  }
  EXPECT_EQ(stream.Writes, 2);  // one whole row at a time
  // In the 3.0 layout "1" becomes 00 00 00 01 31, where the wire had the length 5, and the null
  // becomes the length FF FF FF FF in place of a cleared bit.
  EXPECT_EQ(Hex(stream.Data), Hex(Concat({DataRowValues(rows[0]), DataRowValues(rows[1])})));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, AbandonedRowsAreReadAwayWithTheResultsColumnCount) {
  Serve({V2::Rows({{"a"}, {"b"}}, {{"1", "2"}, {std::nullopt, "4"}, {"5", std::nullopt}})});
  {
    TPgSQLStatement gone;
    // With fetch-all off, asking for one row stops after the first; the other two are still unread
    // when the statement goes out of scope.
    gone.SetFetchAll(false);
    P.ExecuteStmt(&gone, u"SELECT a, b FROM t", qtUnknown);
    EXPECT_EQ(P.FetchStmt(&gone, 1, 0, nullptr, Collect()), 1);
  }  // freed with two rows still on the wire: 2.0 rows do not say how many values they hold
  Serve({V2::Rows({{"x"}}, {{"next"}})});
  // The rows left over have two columns, while this query's result has one. Skipping them with the
  // new count would misread their bitmap and lengths and lose the place in the stream.
  P.ExecuteStmt(&Stmt, u"SELECT x", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Values, (std::vector<std::string>{"1", "2", "next"}));
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, FailingCallbackEndsItsRowAndTheNextFetchGoesOn) {
  Serve({V2::Rows({{"a"}, {"b"}, {"c"}}, {{"1", "2", "3"}, {"4", "5", "6"}})});
  P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown);
  int calls = 0;
  const TFetchFieldProc failOnSecond = [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
    // The exception comes while "2" is still unread and "3" has not been offered yet. The engine
    // has to read both away, or the next fetch would start inside the first row instead of at "4".
    if (++calls == 2) throw Exception(std::string_view("callback failed"));
    source.ReadString(size);
  };
  EXPECT_THROW(P.FetchStmt(&Stmt, 25, 0, nullptr, failOnSecond), Exception);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Values, (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, ValueReadOnlyInPartLeavesTheNextValueInPlace) {
  Serve({V2::Rows({{"a"}, {"b"}}, {{"abcdef", "next"}})});
  P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown);
  std::vector<std::string> seen;
  P.FetchStmt(&Stmt, 25, 0, nullptr, [&](TPgBufferProvider& source, Integer size, void*, Integer, Integer field) {
    // Two of the six bytes of "abcdef" are taken; the engine must skip "cdef" itself before it
    // reads the length of the second value.
    seen.push_back(Utf8(source.ReadString(field == 0 ? 2 : size)));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "next"}));
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, CallbackReadingBeyondItsValueCannotTakeTheNextOne) {
  Serve({V2::Rows({{"a"}, {"b"}}, {{"ab", "cd"}})});
  P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown);
  const auto e = Failing([&] {
    P.FetchStmt(&Stmt, 25, 0, nullptr,
                [](TPgBufferProvider& source, Integer, void*, Integer, Integer) { source.ReadString(4); });
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
}

struct BadRowCase {
  const char* Name;
  TBytes Row;
};

class PgProtocol20BadRowTest : public PgProtocol20Test, public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(PgProtocol20BadRowTest, IsAFatalProtocolError) {
  Serve({V2::Cursor(), V2::RowDescription({{"a"}}), GetParam().Row, V2::Complete("SELECT"), V2::Ready()});
  P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown);
  const auto e = Failing([&] { P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
  EXPECT_EQ(Utf8(e->ErrorCode()), "08P01");
  // The callback never ran, so the length is checked before a value is offered.
  EXPECT_TRUE(Values.empty());
  // The conversation is given up: the next request says so instead of reading on.
  EXPECT_THROW(P.ExecuteStmt(&Stmt, u"SELECT 1", qtUnknown), EPgError);
}

// The bitmap 0x80 marks the single column as present. A length of 3 would leave 3 - 4 = -1, the
// very size that stands for null, so without its own check a broken row could pass for a null
// value.
const BadRowCase kBadRows[] = {
    {"length_below_its_own_four_bytes", V2::Msg('D', Concat({TBytes{0x80}, I32(3)}))},
    {"negative_length", V2::Msg('D', Concat({TBytes{0x80}, I32(-1)}))},
    {"length_beyond_any_message", V2::Msg('D', Concat({TBytes{0x80}, I32(0x7FFFFFFF)}))},
};

INSTANTIATE_TEST_SUITE_P(Rows, PgProtocol20BadRowTest, ::testing::ValuesIn(kBadRows),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Errors and notices -------------------------------------------------------------------------

struct ErrorCase {
  const char* Name;
  std::string Text;
  TPgSeverity Severity;
  const char* Message;
};

class PgProtocol20ErrorTest : public PgProtocol20Test, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PgProtocol20ErrorTest, TextIsSplitIntoSeverityAndMessage) {
  const ErrorCase& c = GetParam();
  Serve({V2::Error(c.Text), V2::Ready()});
  const auto e = Failing([&] { P.ExecuteStmt(&Stmt, u"SELECT x", qtUnknown); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Severity(), c.Severity);
  EXPECT_EQ(Utf8(e->Message()), c.Message);
  EXPECT_TRUE(e->ErrorCode().empty());
  // EPgError has an ErrorCode of its own that returns the SQLSTATE text and hides the numeric one
  // of its base class; the cast reaches the latter.
  EXPECT_EQ(static_cast<const EKyError&>(*e).ErrorCode(), 0);
  // A non-fatal error is raised after ReadyForQuery; a fatal one stops the loop at once.
  EXPECT_EQ(Unread(), e->IsFatalError() ? 1u : 0u);
  // The one byte left after a fatal error is the Z of ReadyForQuery, which has no body.
  EXPECT_EQ(P.ProtocolState(), e->IsFatalError() ? psError : psIsReadyForQuery);
}

// The first colon splits the text: the word before it gives the severity, the trimmed rest is the
// message, and later colons stay in it. Without a colon the whole trimmed text is the message with
// sError; an unfamiliar word gives sUnknown.
const ErrorCase kErrors[] = {
    {"error", "ERROR:  relation \"t\" does not exist\n", sError, "relation \"t\" does not exist"},
    {"fatal", "FATAL:  terminating connection due to administrator command\n", sFatal,
     "terminating connection due to administrator command"},
    {"no_colon", "  something went wrong\n", sError, "something went wrong"},
    {"unknown_word", "FEHLER:  Relation existiert nicht", sUnknown, "Relation existiert nicht"},
    {"colon_in_message", "ERROR:  syntax error at or near \":\"", sError, "syntax error at or near \":\""},
};

INSTANTIATE_TEST_SUITE_P(Texts, PgProtocol20ErrorTest, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PgProtocol20Test, NoticesGoToTheHandlerAndTheRowsStillCome) {
  Serve({V2::Notice("NOTICE:  hello there\n"), V2::Rows({{"a"}}, {{"1"}})});
  P.ExecuteStmt(&Stmt, u"SELECT 1", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Notices, std::vector<std::string>{"hello there"});
  EXPECT_EQ(NoticeSeverities, std::vector<TPgSeverity>{sNotice});
  EXPECT_EQ(Values, std::vector<std::string>{"1"});
}

TEST_F(PgProtocol20Test, NotificationHasPidChannelAndNoPayload) {
  std::vector<std::string> got;
  P.SetOnNotification([&](const UnicodeString& name, Integer pid, const UnicodeString& payload) {
    got.push_back(Utf8(name) + "/" + std::to_string(pid) + "/" + Utf8(payload));
  });
  Serve({V2::Notify(77, "jobs"), V2::Complete("LISTEN"), V2::Ready()});
  P.ExecuteStmt(&Stmt, u"LISTEN jobs", qtUnknown);
  EXPECT_EQ(got, std::vector<std::string>{"jobs/77/"});
  EXPECT_EQ(Unread(), 0u);
}

struct UnexpectedCase {
  const char* Name;
  TBytes Message;
  const char* Text;
};

class PgProtocol20UnexpectedTest : public PgProtocol20Test, public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(PgProtocol20UnexpectedTest, MessageOutsideThe2Point0DispatchIsFatal) {
  // Without a length an unknown message cannot be skipped, because nobody can tell where the next
  // one begins. The engine therefore has to stop, although a valid ReadyForQuery follows.
  Serve({GetParam().Message, V2::Ready()});
  const auto e = Failing([&] { P.ExecuteStmt(&Stmt, u"SELECT", qtUnknown); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
  EXPECT_EQ(Utf8(e->Message()), GetParam().Text);
}

const UnexpectedCase kUnexpected[] = {
    {"binary_row", V2::Msg('B', TBytes{0x80}), "Unexpected server response : B"},
    {"copy_out", V2::Msg('H'), "Unexpected server response : H"},
    {"authentication", V2::Auth(0), "Unexpected server response : R"},
    {"parse_complete", V2::Msg('1'), "Unexpected server response : 1"},
};

INSTANTIATE_TEST_SUITE_P(Types, PgProtocol20UnexpectedTest, ::testing::ValuesIn(kUnexpected),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PgProtocol20Test, CopyFromStdinIsEndedAtOnceAndFails) {
  Serve({V2::Msg('G'), V2::Complete("COPY"), V2::Ready()});
  const auto e = Failing([&] { P.ExecuteStmt(&Stmt, u"COPY t FROM STDIN", qtUnknown); });
  ASSERT_TRUE(e);
  // The error is not fatal, because the server's completion and ReadyForQuery are still read and
  // the connection remains in step.
  EXPECT_FALSE(e->IsFatalError());
  EXPECT_EQ(Utf8(e->Message()), "COPY FROM STDIN is not supported by this driver");
  // The end-of-data line, so the server finishes the copy instead of waiting for rows.
  EXPECT_EQ(Hex(Vio->Written), Hex(Concat({Bytes("Q"), PgWire::Str("COPY t FROM STDIN"), Bytes("\\.\n")})));
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

// ---- Ping ----------------------------------------------------------------------------------------

TEST_F(PgProtocol20Test, PingIsAnEmptyQueryAndRaisesNoError) {
  Serve({V2::EmptyQuery(), V2::Ready()});
  P.Ping(true);
  EXPECT_EQ(Hex(Vio->Written), "51 00");
  EXPECT_EQ(Unread(), 0u);
  // The conversation is in step for the next request.
  Serve({V2::Rows({{"a"}}, {{"1"}})});
  P.ExecuteStmt(&Stmt, u"SELECT 1", qtUnknown);
  EXPECT_EQ(P.FetchStmt(&Stmt, 25, 0, nullptr, Collect()), 1);
  EXPECT_EQ(Values, std::vector<std::string>{"1"});
}

TEST_F(PgProtocol20Test, EmptyQueryResponseWithATextIsAProtocolError) {
  Serve({V2::Text('I', "x"), V2::Ready()});
  // The text of an empty query response must itself be empty; anything else is taken as a sign
  // that the stream is out of step.
  const auto e = Failing([&] { P.Ping(true); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
}

// ---- Extended operations -------------------------------------------------------------------------

TEST_F(PgProtocol20Test, ExtendedOperationsAreRefused) {
  const std::vector<std::function<void()>> ops = {
      [&] { P.PrepareStmt(&Stmt, u"SELECT 1", qtSelect, {}); },
      [&] { P.UnPrepareStmt(&Stmt); },
      [&] { P.BindPreparedStmt(&Stmt, {}); },
      [&] { P.ExecutePreparedStmt(&Stmt); },
      [&] { P.BindExecutePreparedStmt(&Stmt, {}, false); },
  };
  for (const auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "not refused";
    } catch (const EAssertionFailed& e) {
      // The refusal is an assertion, not an EPgError, and only the start of its text is compared,
      // so the message may go on after it.
      EXPECT_EQ(Utf8(e.Message()).rfind("Supported in 3.0 protocol only", 0), 0u) << Utf8(e.Message());
    }
  }
  EXPECT_EQ(Vio->WriteCalls, 0);
  EXPECT_TRUE(P.IsReaderSupported());
}

// ---- Function calls -------------------------------------------------------------------------------

TEST_F(PgProtocol20Test, FunctionCallWithIntegerResult) {
  Serve({V2::FunctionResult(I32(7)), V2::Ready()});
  // An argument left at its defaults is a four-byte integer: the first one sets only VInteger and
  // is sent as 00 00 00 04 and its value. For the second, IsNull alone is enough to send -1
  // without data.
  TPgSQLFuncParams args(3);
  args[0].VInteger = 12345;
  args[1].IsNull = true;
  static const char data[] = "abc";
  args[2].DataType = fdtBuffer;
  args[2].Size = 3;
  args[2].VPointer = const_cast<char*>(data);
  TPgSQLFuncParam result;
  P.CallServerFunc(952, args, result);
  // F, the text of one blank, the OID, the argument count, then per argument its length
  // (-1 for null) and bytes; no result format.
  const TBytes expected = Concat({Bytes("F"), PgWire::Str(" "), I32(952), I32(3), I32(4), I32(12345), I32(-1), I32(3),
                                  Bytes("abc")});
  EXPECT_EQ(Hex(Vio->Written), Hex(expected));
  EXPECT_EQ(Vio->WriteCalls, 1);
  EXPECT_EQ(result.Size, 4);
  EXPECT_EQ(result.VInteger, 7);
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, FunctionCallWithBufferResultAndEmptyResult) {
  Serve({V2::FunctionResult(Bytes("hello")), V2::Ready(), V2::FunctionResult(std::nullopt), V2::Ready()});
  char buffer[8] = {};
  TPgSQLFuncParam result;
  result.DataType = fdtBuffer;
  result.VPointer = buffer;
  // For a buffer result Size works in both directions: on entry it is the room behind VPointer,
  // afterwards the number of bytes received, here 8 and then 5.
  result.Size = sizeof buffer;
  P.CallServerFunc(954, {}, result);
  EXPECT_EQ(result.Size, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  TPgSQLFuncParam none;
  none.VInteger = 99;
  P.CallServerFunc(955, {}, none);
  EXPECT_EQ(none.Size, -1);  // no value came
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, FunctionResultLongerThanTheBufferIsRefusedAndTheConversationGoesOn) {
  Serve({V2::FunctionResult(Bytes("0123456789")), V2::Ready()});
  char buffer[12];
  std::memset(buffer, '#', sizeof buffer);
  TPgSQLFuncParam result;
  result.DataType = fdtBuffer;
  // The four bytes offered lie inside the twelve, with two marked bytes before and six after. All
  // twelve must still be '#' afterwards, so an oversized result is not even copied in part.
  result.VPointer = buffer + 2;
  result.Size = 4;
  const auto e = Failing([&] { P.CallServerFunc(954, {}, result); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->IsFatalError());
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(12, '#'));
  EXPECT_EQ(Unread(), 0u);
  // The ten bytes were read away, so the ping finds its own answer next.
  Serve({V2::EmptyQuery(), V2::Ready()});
  P.Ping(true);
}

TEST_F(PgProtocol20Test, FailingFunctionRaisesTheServersErrorAfterReadyForQuery) {
  Serve({V2::Error("ERROR:  large object 42 does not exist\n"), V2::Ready()});
  TPgSQLFuncParam result;
  const auto e = Failing([&] { P.CallServerFunc(952, {}, result); });
  ASSERT_TRUE(e);
  EXPECT_EQ(Utf8(e->Message()), "large object 42 does not exist");
  EXPECT_EQ(P.ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(PgProtocol20Test, FunctionResultWithAnotherByteThanGOrZeroIsFatal) {
  // X is neither the G that announces a value nor the '0' that ends the message, so the rest
  // cannot be located and the error is fatal.
  Serve({V2::Msg('V', Bytes("X")), V2::Ready()});
  TPgSQLFuncParam result;
  const auto e = Failing([&] { P.CallServerFunc(952, {}, result); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
  EXPECT_EQ(Utf8(e->Message()), "Unexpected server response");
}

}  // namespace
