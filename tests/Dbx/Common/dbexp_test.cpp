// The driver and connection objects over a fake core connection: option ids, quoting,
// AutoCommit after transactions, results and kept messages, the copy rule against a canary,
// cursors bound to a connection, and the process driver under concurrent loaders.
#include "dbexp.h"

#include "../../Vesk/Common/KyAccessFakes.h"
#include "KyProps.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using fake::TFakeConnection;
using fake::TFakeRecordSet;

// The fake server layer plus what the driver connection reads of it.
class TTestCore : public TFakeConnection {
  // Keeps only the database name itself, so a test can set Database directly and read it back
  // through the driver's option. The other properties go on to the base class, whose answers must
  // not be hidden.
  RTL_CLASS(TTestCore, TFakeConnection)
  bool SetProp(Integer prop, const Variant& value) override {
    if (prop == prDatabase) {
      Database = value.AsString();
      return true;
    }
    return TFakeConnection::SetProp(prop, value);
  }
  bool GetProp(Integer prop, Variant& value) override {
    if (prop == prDatabase) {
      value = Database;
      return true;
    }
    return TFakeConnection::GetProp(prop, value);
  }
  // The plain fake raises an abstract error here, as NoExceptionLeavesTheOperations shows, so the
  // version option needs this override to succeed.
  UnicodeString GetServerVersion() override { return Version; }

  UnicodeString Database;
  UnicodeString Version = u"15.4";
};

class TTestConnection : public TKySQLConnection {
  RTL_CLASS(TTestConnection, TKySQLConnection)
  explicit TTestConnection(Cardinal ideVer = 270) : TKySQLConnection(ideVer) {}
  // The cast holds only because CreateConnection below makes a TTestCore; a subclass that makes
  // another core must not use this accessor.
  TTestCore& Core() { return static_cast<TTestCore&>(*GetCoreConnection()); }

protected:
  std::unique_ptr<TKyConnection> CreateConnection() override { return std::make_unique<TTestCore>(); }
};

// A connection whose server kind makes no core connection.
class TBareConnection : public TKySQLConnection {
  RTL_CLASS(TBareConnection, TKySQLConnection)
  TBareConnection() : TKySQLConnection(270) {}
};

NativeInt TextValue(const char16_t* text) { return reinterpret_cast<NativeInt>(text); }

std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// A caller's buffer of L bytes followed by canary bytes that must stay untouched.
struct TGuardedBuffer {
  static constexpr unsigned char Canary = 0xA5;
  // The whole block is filled, not just the 16 bytes behind the buffer. CanaryIntact can then
  // detect an overrun, while Untouched detects any change, even inside the allowed size.
  explicit TGuardedBuffer(size_t bytes) : Bytes(bytes), Data(bytes + 16, Canary) {}
  void* Ptr() { return Data.data(); }
  bool CanaryIntact() const {
    for (size_t i = Bytes; i < Data.size(); ++i)
      if (Data[i] != Canary) return false;
    return true;
  }
  bool Untouched() const {
    for (unsigned char b : Data)
      if (b != Canary) return false;
    return true;
  }
  // The zero-terminated UTF-16 text at the start (the terminator must lie inside Bytes).
  UnicodeString Text() const {
    UnicodeString out;
    // Reads whole units only, so an odd last byte is never combined with a canary byte. With 0 or
    // 1 bytes the loop does not run and a failure is reported, so refused buffers are checked with
    // Untouched instead.
    for (size_t i = 0; i + 1 < Bytes; i += 2) {
      WideChar c;
      std::memcpy(&c, Data.data() + i, 2);
      if (c == 0) return out;
      out += c;
    }
    ADD_FAILURE() << "no terminator inside the buffer";
    return out;
  }
  size_t Bytes;
  std::vector<unsigned char> Data;
};

// ---- Handles -----------------------------------------------------------------------------------

TEST(DbexpObjects, KindsAndGeneration) {
  // A plain driver belongs to no generation, so it answers 0 and makes no connection, while a
  // connection keeps the generation it was constructed with.
  TKySQLDriver driver;
  EXPECT_EQ(driver.ObjectType(), otDriver);
  EXPECT_EQ(driver.IdeVer(), 0u);
  EXPECT_EQ(driver.CreateConnection(), nullptr);
  TTestConnection connection(160);
  EXPECT_EQ(connection.ObjectType(), otConnection);
  EXPECT_EQ(connection.IdeVer(), 160u);
  EXPECT_FALSE(IsCLRHostApp());
  EXPECT_FALSE(connection.CLRHostApp());
}

// ---- Options -----------------------------------------------------------------------------------

TEST(DbexpOptions, NewConnectionDefaults) {
  // These defaults are what a client gets when it sets no option at all, so a change here alters
  // existing programs without any call of theirs changing.
  TTestConnection c;
  EXPECT_TRUE(c.FetchAll());
  EXPECT_FALSE(c.Prepared());
  EXPECT_FALSE(c.UseQuoteChar());
  EXPECT_FALSE(c.EnableLargeint());
  EXPECT_TRUE(c.AutoCommit());
  EXPECT_TRUE(c.EnableBCD());
  EXPECT_TRUE(c.LongStrings());
  EXPECT_FALSE(c.TrimFixedChar());
  EXPECT_FALSE(c.TrimVarChar());
  EXPECT_TRUE(c.NullForZeroDate());
  EXPECT_TRUE(c.Reconnect());
  EXPECT_FALSE(c.InConnectError());
  EXPECT_EQ(c.SQLMonitorEvent(), nullptr);
  EXPECT_EQ(c.QualifiedName(), u"");
}

// Pairs an option id with the getter that shows its effect. TrimFixedChar stands in two rows
// because ids 25 and 103 both set it.
struct TFlagCase {
  Integer Id;
  bool (TKySQLConnection::*Get)() const noexcept;
};

// Each boolean option flips its flag both ways; only the low byte counts.
TEST(DbexpOptions, BooleanOptionsByIdTakeTheLowByte) {
  const TFlagCase cases[] = {
      {25, &TKySQLConnection::TrimFixedChar},   {101, &TKySQLConnection::LongStrings},
      {102, &TKySQLConnection::EnableBCD},      {103, &TKySQLConnection::TrimFixedChar},
      {106, &TKySQLConnection::Reconnect},      {109, &TKySQLConnection::EnableLargeint},
      {111, &TKySQLConnection::TrimVarChar},    {112, &TKySQLConnection::NullForZeroDate},
      {301, &TKySQLConnection::FetchAll},       {302, &TKySQLConnection::Prepared},
  };
  for (const TFlagCase& k : cases) {
    SCOPED_TRACE(k.Id);
    TTestConnection c;
    const bool initial = (c.*k.Get)();
    // For a flag that starts true, 0x100 is non-zero but has a low byte of 0 and must clear it;
    // 0x1FF has a low byte of 0xFF and must set it again. Testing the whole value would fail the
    // first step.
    EXPECT_EQ(c.SetOption(k.Id, initial ? 0x100 : 1), 0);
    EXPECT_EQ((c.*k.Get)(), !initial);
    EXPECT_EQ(c.SetOption(k.Id, initial ? 0x1FF : 0), 0);
    EXPECT_EQ((c.*k.Get)(), initial);
  }
}

TEST(DbexpOptions, AutoCommitReachesTheCoreConnectionAndTestsTheLow32Bits) {
  TTestConnection c;
  // The flag is kept twice, on the driver connection and on its core, so both are checked after
  // each change.
  EXPECT_EQ(c.SetOption(eConnAutoCommit, 0), 0);
  EXPECT_FALSE(c.AutoCommit());
  EXPECT_FALSE(c.Core().GetAutoCommit());
  EXPECT_EQ(c.SetOption(eConnAutoCommit, 0x100), 0);  // a non-zero low byte is not needed
  EXPECT_TRUE(c.AutoCommit());
  EXPECT_TRUE(c.Core().GetAutoCommit());
  // Only a 64-bit value can carry bits above the low 32. Here the one set bit is bit 32, so the
  // part that is tested is 0 and the option is turned off.
  if constexpr (sizeof(NativeInt) == 8) {
    EXPECT_EQ(c.SetOption(eConnAutoCommit, NativeInt{1} << 32), 0);
    EXPECT_FALSE(c.AutoCommit());
  }
}

TEST(DbexpOptions, CallbackAndItsInformationAreStoredAndReadBack) {
  TTestConnection c;
  int callback = 0, info = 0;
  EXPECT_EQ(c.SetOption(eConnCallBack, reinterpret_cast<NativeInt>(&callback)), 0);
  EXPECT_EQ(c.SetOption(eConnCallBackInfo, reinterpret_cast<NativeInt>(&info)), 0);
  EXPECT_TRUE(c.Tracing());
  for (const auto& [id, want] : {std::pair<Integer, void*>{eConnCallBack, &callback}, {eConnCallBackInfo, &info}}) {
    void* got = nullptr;
    Word len = 7;
    EXPECT_EQ(c.GetOption(id, &got, sizeof got, len), 0);
    EXPECT_EQ(got, want);
    // A buffer too small for a pointer is refused and left alone.
    TGuardedBuffer small(sizeof(void*) - 1);
    // The size is one byte short of a pointer. A partly copied pointer would be useless, so the
    // answer is a refusal and not a cut.
    EXPECT_EQ(c.GetOption(id, small.Ptr(), static_cast<Word>(small.Bytes), len), dbxrBufferTooSmall);
    EXPECT_TRUE(small.Untouched());
  }
  // The information pointer is still set at this point, so tracing depends on the callback alone.
  EXPECT_EQ(c.SetOption(eConnCallBack, 0), 0);
  EXPECT_FALSE(c.Tracing());
}

TEST(DbexpOptions, OptionsWithoutHandlerAnswerZeroAndChangeNothing) {
  TTestConnection c;
  for (Integer id : {306, 303, 1, 999, -5}) {
    EXPECT_EQ(c.SetOption(id, 1), 0) << id;
    // The length starts at 7 and the buffer is full of canaries, so a result of 0 is shown to mean
    // that nothing at all was written for these ids.
    TGuardedBuffer buffer(64);
    Word len = 7;
    EXPECT_EQ(c.GetOption(id, buffer.Ptr(), 64, len), 0) << id;
    EXPECT_TRUE(buffer.Untouched()) << id;
    EXPECT_EQ(len, 7) << id;
  }
  EXPECT_TRUE(c.FetchAll());
  EXPECT_TRUE(c.AutoCommit());
  // This id does have an effect: the value is read as a text pointer and kept as the library name.
  // The two ids after it merely answer success.
  EXPECT_EQ(c.SetOption(104, TextValue(u"libpq.so")), 0);
  EXPECT_EQ(c.VendorLib(), u"libpq.so");
  EXPECT_EQ(c.SetOption(210, 1), 0);
  EXPECT_EQ(c.SetOption(305, 1), 0);
}

struct TQuoteCase {
  const char16_t* Set;
  bool Quote;
  const char16_t* Want;
};

TEST(DbexpOptions, QualifiedNameAndItsQuoting) {
  // Each part between dots is quoted on its own, so public.orders becomes "public"."orders". An
  // empty part before a leading dot is dropped, and an empty name stays empty instead of becoming
  // a pair of quotes.
  const TQuoteCase cases[] = {
      {u".orders", false, u"orders"},
      {u".orders", true, u"\"orders\""},
      {u"public.orders", true, u"\"public\".\"orders\""},
      {u"public.orders", false, u"public.orders"},
      {u"", true, u""},
      {u"db.public.orders", true, u"\"db\".\"public\".\"orders\""},
  };
  for (const TQuoteCase& k : cases) {
    SCOPED_TRACE(U8(k.Set));
    TTestConnection c;
    ASSERT_EQ(c.SetOption(202, k.Quote ? 1 : 0), 0);
    ASSERT_EQ(c.SetOption(eConnQualifiedName, TextValue(k.Set)), 0);
    for (Integer id : {eConnObjectName, eConnQuotedObjectName}) {
      TGuardedBuffer buffer(128);
      Word len = 0;
      ASSERT_EQ(c.GetOption(id, buffer.Ptr(), 128, len), 0);
      EXPECT_EQ(buffer.Text(), k.Want);
      // The length is in bytes and leaves out the terminator: orders has 6 characters and answers
      // 12.
      EXPECT_EQ(len, UnicodeString(k.Want).size() * 2);
    }
  }
}

// A quote character inside a name cannot close the quotes early.
TEST(DbexpOptions, QuoteCharacterInsideANameIsDoubled) {
  TTestConnection c;
  c.SetOption(202, 1);
  // The quote inside a"b is doubled, giving "a""b", so the reader of the name still sees one
  // identifier.
  c.SetOption(eConnQualifiedName, TextValue(u"public.a\"b"));
  TGuardedBuffer buffer(128);
  Word len = 0;
  ASSERT_EQ(c.GetOption(eConnQuotedObjectName, buffer.Ptr(), 128, len), 0);
  EXPECT_EQ(buffer.Text(), u"\"public\".\"a\"\"b\"");
}

TEST(DbexpOptions, UseQuoteCharTextWholeOrRefused) {
  TTestConnection c;
  {
    TGuardedBuffer buffer(12);  // "False" and its terminator exactly
    Word len = 99;
    ASSERT_EQ(c.GetOption(202, buffer.Ptr(), 12, len), 0);
    EXPECT_EQ(buffer.Text(), u"False");
    EXPECT_TRUE(buffer.CanaryIntact());
    EXPECT_EQ(len, 99);  // not written
  }
  // Even 11 bytes, one short of the full text, are refused. Unlike the version and name texts,
  // this one is never cut, because a partial "False" would not be a usable value.
  for (Word small : {0, 1, 2, 11}) {
    TGuardedBuffer buffer(small);
    Word len = 99;
    EXPECT_EQ(c.GetOption(202, buffer.Ptr(), small, len), dbxrBufferTooSmall) << small;
    EXPECT_TRUE(buffer.Untouched()) << small;
  }
  c.SetOption(202, 1);
  // "True" and its terminator are 5 units of 2 bytes, so 10 bytes fit exactly.
  TGuardedBuffer buffer(10);
  Word len = 0;
  ASSERT_EQ(c.GetOption(202, buffer.Ptr(), 10, len), 0);
  EXPECT_EQ(buffer.Text(), u"True");
}

TEST(DbexpOptions, ServerVersionAndDatabaseFromTheCoreConnection) {
  TTestConnection c;
  c.Core().Version = u"15.4 (Debian)";
  c.Core().Database = u"sales";
  TGuardedBuffer version(64), database(64);
  Word len = 0;
  ASSERT_EQ(c.GetOption(eConnServerVersion, version.Ptr(), 64, len), 0);
  EXPECT_EQ(version.Text(), u"15.4 (Debian)");
  EXPECT_EQ(len, 13 * 2);
  ASSERT_EQ(c.GetOption(eConnDatabaseName, database.Ptr(), 64, len), 0);
  EXPECT_EQ(database.Text(), u"sales");
  EXPECT_EQ(len, 5 * 2);
  // Cut by the copy rule, never past the buffer.
  TGuardedBuffer cut(8);
  // Eight bytes are four units: three characters and the terminator. The length answers the 6
  // bytes copied and not the 26 of the full version, so it cannot be used to find the size needed.
  ASSERT_EQ(c.GetOption(eConnServerVersion, cut.Ptr(), 8, len), 0);
  EXPECT_EQ(cut.Text(), u"15.");
  EXPECT_EQ(len, 3 * 2);
  EXPECT_TRUE(cut.CanaryIntact());
}

// ---- The copy rule -----------------------------------------------------------------------------

struct TCopyCase {
  size_t Bytes;
  const char16_t* Want;
};

TEST(DbexpCopyRule, NeverPastTheBuffer) {
  const UnicodeString text = u"abcdef";
  // An odd byte is never used: 13 bytes hold six whole units, five characters and the terminator,
  // the same as 12. All six characters of the text need 14.
  const TCopyCase cases[] = {
      {0, nullptr},       // no room even for the terminator: nothing written
      {1, nullptr},
      {2, u""},           // the terminator alone
      {3, u""},
      {4, u"a"},
      {13, u"abcde"},
      {12, u"abcde"},     // one short of the whole
      {14, u"abcdef"},    // exact fit
      {200, u"abcdef"},   // long
  };
  for (const TCopyCase& k : cases) {
    SCOPED_TRACE(k.Bytes);
    TGuardedBuffer buffer(k.Bytes);
    const Integer copied = CopyWideText(text, buffer.Ptr(), k.Bytes);
    EXPECT_TRUE(buffer.CanaryIntact());
    if (!k.Want) {
      EXPECT_EQ(copied, 0);
      EXPECT_TRUE(buffer.Untouched());
    } else {
      EXPECT_EQ(buffer.Text(), k.Want);
      EXPECT_EQ(copied, static_cast<Integer>(UnicodeString(k.Want).size()));
    }
  }
  // A null destination answers 0 whatever size is claimed, so it must be checked before anything
  // is written.
  EXPECT_EQ(CopyWideText(text, nullptr, 100), 0);
}

TEST(DbexpCopyRule, CutsAtAWholeCharacter) {
  const UnicodeString text = u"ab\U0001F600c";  // a, b, a surrogate pair, c
  TGuardedBuffer three(8);  // room for 3 units: the pair would be split
  // Three units would end on the first half of the pair, so the copy stops at 2. With room for
  // four the whole pair fits and only c is lost.
  EXPECT_EQ(CopyWideText(text, three.Ptr(), 8), 2);
  EXPECT_EQ(three.Text(), u"ab");
  TGuardedBuffer four(10);
  EXPECT_EQ(CopyWideText(text, four.Ptr(), 10), 4);
  EXPECT_EQ(four.Text(), u"ab\U0001F600");
  EXPECT_TRUE(three.CanaryIntact());
  EXPECT_TRUE(four.CanaryIntact());
}

TEST(DbexpCopyRule, UnalignedBuffer) {
  std::array<unsigned char, 16> raw{};
  raw.fill(0xA5);
  // The target starts at an odd address, so the copy cannot assume alignment for 16-bit writes.
  // Its six bytes fill raw[1] to raw[6], which leaves raw[0] and raw[7] as the guards on either
  // side.
  EXPECT_EQ(CopyWideText(u"xy", raw.data() + 1, 6), 2);
  WideChar c;
  std::memcpy(&c, raw.data() + 3, 2);
  EXPECT_EQ(c, u'y');
  EXPECT_EQ(raw[0], 0xA5);
  EXPECT_EQ(raw[7], 0xA5);
}

// ---- Connect, disconnect, transactions ---------------------------------------------------------

TEST(DbexpConnection, ConnectSetsTheLoginAndConnects) {
  TTestConnection c;
  EXPECT_EQ(c.connect(u"srv", u"alice", u"pw"), 0);
  EXPECT_TRUE(c.Core().GetConnected());
  EXPECT_EQ(c.Core().GetUsername(), u"alice");
  EXPECT_EQ(c.Core().GetPassword(), u"pw");
  EXPECT_EQ(c.Core().GetServer(), u"srv");
  EXPECT_FALSE(c.InConnectError());
  EXPECT_EQ(c.disconnect(), 0);
  EXPECT_FALSE(c.Core().GetConnected());
}

TEST(DbexpConnection, RefusedConnectAnswersFailureWithTheMessageKept) {
  TTestConnection c;
  c.Core().Script.ConnectFailures = 1;
  EXPECT_EQ(c.connect(u"srv", u"alice", u"pw"), dbxrFailure);
  // The flag is already false again after a refused connect, so callers must go by the result and
  // not by this flag.
  EXPECT_FALSE(c.InConnectError());
  Word len = 0;
  EXPECT_EQ(c.getErrorMessageLen(len), 0);
  EXPECT_EQ(len, 18);
  // The message length is in characters but the buffer size is in bytes, so 18 characters need (18
  // + 1) * 2 = 38 bytes.
  TGuardedBuffer whole((len + 1) * 2);
  EXPECT_EQ(c.getErrorMessage(whole.Ptr(), whole.Bytes), 0);
  EXPECT_EQ(whole.Text(), u"server unreachable");
  EXPECT_TRUE(whole.CanaryIntact());
  // A buffer one character short is cut, not overrun.
  TGuardedBuffer shortBuffer(len * 2);
  EXPECT_EQ(c.getErrorMessage(shortBuffer.Ptr(), shortBuffer.Bytes), 0);
  EXPECT_EQ(shortBuffer.Text(), u"server unreachabl");
  EXPECT_TRUE(shortBuffer.CanaryIntact());
  TGuardedBuffer none(1);
  EXPECT_EQ(c.getErrorMessage(none.Ptr(), 1), dbxrBufferTooSmall);
  EXPECT_TRUE(none.Untouched());
  // The message lasts until the next failure.
  EXPECT_EQ(c.connect(u"srv", u"alice", u"pw"), 0);
  EXPECT_EQ(c.ErrorMessage(), u"server unreachable");
}

TEST(DbexpConnection, FailedDisconnectAnswersFailure) {
  TTestConnection c;
  ASSERT_EQ(c.connect(u"srv", u"u", u"p"), 0);
  c.Core().Script.FailDisconnect = true;
  EXPECT_EQ(c.disconnect(), dbxrFailure);
  EXPECT_EQ(c.ErrorMessage(), u"disconnect failed");
}

TEST(DbexpConnection, NoExceptionLeavesTheOperations) {
  TBareConnection c;  // every use of the core connection raises
  EXPECT_EQ(c.connect(u"srv", u"u", u"p"), dbxrFailure);
  EXPECT_EQ(c.ErrorMessage(), u"The driver connection has no server connection");
  const TTransactionDesc desc;
  EXPECT_EQ(c.disconnect(), dbxrFailure);
  EXPECT_EQ(c.beginTransaction(desc), dbxrFailure);
  EXPECT_EQ(c.commit(desc), dbxrFailure);
  EXPECT_EQ(c.rollback(desc), dbxrFailure);
  EXPECT_EQ(c.SetOption(eConnAutoCommit, 0), dbxrFailure);
  Word len = 0;
  TGuardedBuffer buffer(32);
  EXPECT_EQ(c.GetOption(eConnServerVersion, buffer.Ptr(), 32, len), dbxrFailure);
  // The server version was asked for and failed, so the buffer must be left as it was, without a
  // half-written text.
  EXPECT_TRUE(buffer.Untouched());

  // The fake core has no server version of its own: its abstract error becomes a result.
  class TNoVersion : public TKySQLConnection {
  public:
    // Inherits from TKySQLConnection directly and uses the plain fake, because TTestCore would
    // supply a version and hide the abstract call.
    TNoVersion() : TKySQLConnection(270) {}

  protected:
    std::unique_ptr<TKyConnection> CreateConnection() override { return std::make_unique<TFakeConnection>(); }
  } noVersion;
  EXPECT_EQ(noVersion.GetOption(eConnServerVersion, buffer.Ptr(), 32, len), dbxrFailure);
  EXPECT_EQ(noVersion.ErrorMessage(), u"Abstract Error");
}

struct TAutoCommitCase {
  bool SetOption0;  // option 0 set to 0 before
  bool Commit;      // else rollback
  bool WantAfter;
};

TEST(DbexpConnection, AutoCommitAfterCommitAndRollback) {
  // The state after a transaction follows the option set by the client. The first two rows leave
  // it at its default and get AutoCommit back on; the last two turned it off, and it must stay
  // off.
  const TAutoCommitCase cases[] = {
      {false, true, true}, {false, false, true}, {true, true, false}, {true, false, false}};
  for (const TAutoCommitCase& k : cases) {
    SCOPED_TRACE(::testing::Message() << "option0 " << k.SetOption0 << " commit " << k.Commit);
    TTestConnection c;
    if (k.SetOption0) {
      ASSERT_EQ(c.SetOption(eConnAutoCommit, 0), 0);
    }
    ASSERT_EQ(c.connect(u"srv", u"u", u"p"), 0);
    const TTransactionDesc desc{7, 0, xilREPEATABLEREAD, 0};
    ASSERT_EQ(c.beginTransaction(desc), 0);
    // Beginning a transaction turns AutoCommit off on the core whatever the option says, which is
    // why the end of the transaction has to restore it.
    EXPECT_FALSE(c.Core().GetAutoCommit());
    EXPECT_TRUE(c.Core().GetInternalTransaction()->GetInTransaction());
    ASSERT_EQ(k.Commit ? c.commit(desc) : c.rollback(desc), 0);
    EXPECT_EQ(c.Core().GetAutoCommit(), k.WantAfter);
    EXPECT_FALSE(c.Core().GetInternalTransaction()->GetInTransaction());
    EXPECT_EQ(c.Core().Log.Count(k.Commit ? "commit" : "rollback"), 1);
  }
}

TEST(DbexpConnection, FailedCommitKeepsTheTransactionAndAutoCommitOff) {
  TTestConnection c;
  ASSERT_EQ(c.connect(u"srv", u"u", u"p"), 0);
  const TTransactionDesc desc;
  ASSERT_EQ(c.beginTransaction(desc), 0);
  // The script keeps failing until it is cleared, so the second commit below fails too and shows
  // that a retry does not lose the open transaction.
  c.Core().Script.FailCommit = true;
  EXPECT_EQ(c.commit(desc), dbxrFailure);
  EXPECT_EQ(c.ErrorMessage(), u"commit failed");
  EXPECT_TRUE(c.Core().GetInternalTransaction()->GetInTransaction());
  EXPECT_FALSE(c.Core().GetAutoCommit());
  EXPECT_EQ(c.commit(desc), dbxrFailure);  // still failing
  c.Core().Script.FailCommit = false;
  // The failed commits left the transaction usable, so a rollback can still end it, and only then
  // does AutoCommit return.
  EXPECT_EQ(c.rollback(desc), 0);
  EXPECT_TRUE(c.Core().GetAutoCommit());
  // Without a transaction the core's refusal is a result too.
  EXPECT_EQ(c.commit(desc), dbxrFailure);
  EXPECT_EQ(c.ErrorMessage(), u"Can't perform operation on inactive transaction");
}

// ---- Cursors -----------------------------------------------------------------------------------

class TOtherRecordSet : public TFakeRecordSet {
  // Adds nothing but a class identity of its own, so the cursor tests can tell a record set of the
  // connection's class from a plain fake.
  RTL_CLASS(TOtherRecordSet, TFakeRecordSet)
};

// Only a record set that is not of the connection's class is replaced.
class TTestCore2 : public TTestCore {
  RTL_CLASS(TTestCore2, TTestCore)
  TKyRecordSetClass GetRecordSetClass() override { return &CreateRecordSetOf<TOtherRecordSet>; }
};

class TTestCursor : public TKySQLCursor {
  RTL_CLASS(TTestCursor, TKySQLCursor)
  TTestCursor() : TKySQLCursor(270) {}
  ~TTestCursor() override {
    // The connection lists its cursors, so a cursor must leave that list before it goes. The
    // pointer is already null when the connection was freed first, which lets either object die
    // first.
    if (FConnection) FConnection->RemoveCursor(this);
  }
  std::unique_ptr<TMemData> CreateRecordSet() override {
    // Counts the replacements, so a test can tell a record set that was kept from one that was
    // made anew.
    ++Created;
    return std::make_unique<TOtherRecordSet>();
  }
  TFakeRecordSet* Fake() { return static_cast<TFakeRecordSet*>(GetRecordSet()); }
  void GiveRecordSet(std::unique_ptr<TKyRecordSet> rs) { SetNativeRecordSet(std::move(rs)); }
  Integer Created = 0;
};

class TOtherConnection : public TKySQLConnection {
  RTL_CLASS(TOtherConnection, TKySQLConnection)
  TOtherConnection() : TKySQLConnection(270) {}

protected:
  std::unique_ptr<TKyConnection> CreateConnection() override { return std::make_unique<TTestCore2>(); }
};

TEST(DbexpCursors, BindingGivesTheRecordSetTheConnectionsClass) {
  TOtherConnection c;
  TTestCursor cursor;
  // A plain TFakeRecordSet does not descend from the connection's record set class, which forces
  // the replacement that Created counts.
  cursor.GiveRecordSet(std::make_unique<TFakeRecordSet>());  // not of the connection's class
  cursor.SetConnection(&c);
  EXPECT_EQ(cursor.Created, 1);
  ASSERT_NE(cursor.GetRecordSet(), nullptr);
  EXPECT_TRUE(cursor.GetRecordSet()->InheritsFrom(TOtherRecordSet::StaticClass()));
  EXPECT_EQ(cursor.GetRecordSet()->GetConnection(), c.GetCoreConnection());
  EXPECT_EQ(cursor.GetConnection(), &c);
  ASSERT_EQ(c.Cursors().size(), 1u);

  // Bound again to another connection: the record set of the right class is kept.
  TOtherConnection d;
  // Binding to a second connection with the same record set class must move the existing object
  // over: it keeps its address, leaves the list of c and gets the core connection of d.
  TKyRecordSet* kept = cursor.GetRecordSet();
  cursor.SetConnection(&d);
  EXPECT_EQ(cursor.GetRecordSet(), kept);
  EXPECT_EQ(cursor.Created, 1);
  EXPECT_TRUE(c.Cursors().empty());
  EXPECT_EQ(d.Cursors().size(), 1u);
  EXPECT_EQ(kept->GetConnection(), d.GetCoreConnection());
}

TEST(DbexpCursors, FreeingTheConnectionClosesAndUnbindsItsCursors) {
  // The cursors are declared outside the block so that they outlive the connection and can be
  // examined after it is gone.
  TTestCursor first, second;
  {
    TOtherConnection c;
    first.SetConnection(&c);
    second.SetConnection(&c);
    // A record set marked open makes the closing visible: Closed must be exactly 1 afterwards, so
    // the connection's destructor closes each cursor once.
    first.Fake()->MarkOpen();
    second.Fake()->MarkOpen();
    ASSERT_EQ(c.Cursors().size(), 2u);
  }
  for (TTestCursor* cursor : {&first, &second}) {
    EXPECT_EQ(cursor->GetConnection(), nullptr);
    EXPECT_EQ(cursor->Fake()->Closed, 1);
    EXPECT_EQ(cursor->GetRecordSet()->GetConnection(), nullptr);
  }
}

TEST(DbexpCursors, AFreedCursorLeavesItsConnection) {
  TOtherConnection c;
  {
    TTestCursor cursor;
    cursor.SetConnection(&c);
    ASSERT_EQ(c.Cursors().size(), 1u);
  }
  EXPECT_TRUE(c.Cursors().empty());
}

TEST(DbexpCursors, AFailingCloseIsAResult) {
  TOtherConnection c;
  TTestCursor cursor;
  cursor.SetConnection(&c);
  cursor.Fake()->MarkOpen();
  cursor.Fake()->FailClose = true;
  // Close turns the exception into a result and keeps its message, just as the connection's
  // operations do.
  EXPECT_EQ(cursor.Close(), dbxrFailure);
  EXPECT_EQ(cursor.ErrorMessage(), u"close failed");
  c.RemoveCursor(&cursor);  // closes again, fails again, still unbinds
  EXPECT_EQ(cursor.GetConnection(), nullptr);
  EXPECT_TRUE(c.Cursors().empty());
}

// ---- The process driver ------------------------------------------------------------------------

class TCountedDriver : public TKySQLDriver {
  // The counters are static and atomic because the driver is made and freed on whichever thread
  // happens to be first or last. A test must reset them before counting.
  RTL_CLASS(TCountedDriver, TKySQLDriver)
  TCountedDriver() { Created.fetch_add(1); }
  ~TCountedDriver() override { Freed.fetch_add(1); }
  static inline std::atomic<int> Created{0};
  static inline std::atomic<int> Freed{0};
};

std::unique_ptr<TKySQLDriver> NewCountedDriver() {
  // Slow construction widens the window in which a second loader could create another.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return std::make_unique<TCountedDriver>();
}

TEST(DbexpDriver, ConcurrentLoadersGetOneDriverCountedRight) {
  // The process driver outlives single tests, so this fails if an earlier test left a reference
  // behind, and the counts below would then be wrong.
  ASSERT_EQ(CurrentProcessDriver(), nullptr);
  TCountedDriver::Created = 0;
  TCountedDriver::Freed = 0;
  constexpr int kThreads = 8, kRounds = 500;
  std::vector<TKySQLDriver*> seen(kThreads * kRounds);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread writes its own range of 500 slots, so thread 2 fills 1000 to 1499 and no two
      // threads share an element.
      for (int r = 0; r < kRounds; ++r) seen[t * kRounds + r] = AcquireProcessDriver(&NewCountedDriver);
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(TCountedDriver::Created, 1);
  TKySQLDriver* driver = CurrentProcessDriver();
  ASSERT_NE(driver, nullptr);
  for (TKySQLDriver* d : seen) ASSERT_EQ(d, driver);
  // Eight threads with 500 rounds each took 4000 references. A lost update in the counting would
  // leave a smaller number, and the driver would be freed too early.
  EXPECT_EQ(driver->RefCount(), kThreads * kRounds);
  EXPECT_EQ(GetProcessDriver(&NewCountedDriver), driver);  // no reference added
  EXPECT_EQ(driver->RefCount(), kThreads * kRounds);

  // Concurrent closes: exactly the last frees it.
  std::atomic<int> freedBy{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // The releases match the 4000 acquires exactly. Only the call that takes the count to 0
        // answers true, and the driver must not be used after that.
        if (ReleaseProcessDriver(driver)) freedBy.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(freedBy, 1);
  EXPECT_EQ(TCountedDriver::Freed, 1);
  EXPECT_EQ(CurrentProcessDriver(), nullptr);

  // The next loader creates a new one.
  TKySQLDriver* again = AcquireProcessDriver(&NewCountedDriver);
  EXPECT_EQ(TCountedDriver::Created, 2);
  EXPECT_EQ(again->RefCount(), 1);
  // This driver was never handed out by the process, so releasing it must neither free it nor
  // touch the count of the real one, which stays at 1.
  TKySQLDriver other;
  EXPECT_FALSE(ReleaseProcessDriver(&other));  // not the process's driver: left alone
  EXPECT_FALSE(ReleaseProcessDriver(nullptr));
  EXPECT_EQ(again->RefCount(), 1);
  // Drops the only reference, so the process is left without a driver for any test that runs
  // afterwards.
  EXPECT_TRUE(ReleaseProcessDriver(again));
}

}  // namespace
