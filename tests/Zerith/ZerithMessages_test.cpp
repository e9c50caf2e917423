/*
 * Sends monitor messages through a TSocketMessagePacker over a real loopback connection and checks
 * what arrives at the TMonitorPeer on the other side. The packer owns a TCP channel that counts
 * connects and writes, so the tests can also see attempts that were never made. Its clock is a
 * plain field of the fixture, which lets the reconnect tests move time by assignment instead of
 * sleeping. A test that inspects the stream connects first, writes, closes, and then waits for the
 * peer to see the close before it reads the bytes.
 */
#include "ZerithMessages.h"

#include "KyVioTcp.h"
#include "MonitorPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

using monitorpeer::Decode;
using monitorpeer::TMonitorPeer;
using monitorpeer::TWireMessage;

namespace {

// The real TCP channel, counting connect attempts and whole-buffer writes.
class TCountingVio : public TKyVioTcp {
public:
  // Host and port start out empty; the packer hands them over when it opens.
  TCountingVio() : TKyVioTcp(UnicodeString(), 0, ivIPv4) {}
  bool TryConnect() override {
    // Counted before the attempt, so refused connects are included.
    ++Connects;
    return TKyVioTcp::TryConnect();
  }
  Integer Write(const void* buffer, Integer offset, Integer count) override {
    ++Writes;
    // Records the size asked for, not how much the socket accepted.
    MaxWrite = std::max(MaxWrite, count);
    return TKyVioTcp::Write(buffer, offset, count);
  }
  int Connects = 0;
  int Writes = 0;
  Integer MaxWrite = 0;
};

class PackerTest : public ::testing::Test {
protected:
  PackerTest() {
    auto vio = std::make_unique<TCountingVio>();
    // The packer takes ownership in the next line, so this raw pointer is valid only while FPacker
    // lives.
    FVio = vio.get();
    FPacker = std::make_unique<TSocketMessagePacker>(std::move(vio));
    // The lambda reads FTick at each call, so assigning to the field moves the packer's clock.
    // FTick is declared before FPacker and therefore outlives it.
    FPacker->SetTickSource([this] { return FTick; });
  }

  // Connects the packer to a listening peer.
  void Connect(TMonitorPeer& peer) {
    FPacker->SetHost(u"127.0.0.1");
    FPacker->SetPort(peer.Port());
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(FPacker->Open()) << ToUtf8(FVio->LastError());
    // The system completes a connect before the peer's thread has accepted it. Without this wait,
    // connection 0 might not exist yet when a test uses it.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.ConnectionCount() == 1; }));
  }

  // Sends the messages and answers what the peer decoded from its one connection.
  std::vector<TWireMessage> RoundTrip(const std::vector<const TMonitorMessage*>& msgs) {
    TMonitorPeer peer;
    Connect(peer);
    for (auto* m : msgs) FPacker->WriteMessage(*m);
    // Closing puts the end of the stream behind the last message, so once PeerClosed(0) is true
    // all the bytes have been recorded.
    FPacker->Close();
    EXPECT_TRUE(peer.WaitFor([&] { return peer.PeerClosed(0); }));
    bool complete = false;
    auto out = Decode(peer.Bytes(0), &complete);
    EXPECT_TRUE(complete);
    return out;
  }

  Cardinal FTick = 1000;
  TCountingVio* FVio = nullptr;
  std::unique_ptr<TSocketMessagePacker> FPacker;
};

TEST_F(PackerTest, EveryFieldArrivesAsSent) {
  TStartupMessage startup;
  startup.ProcessId = 4711;
  startup.EventType = 0;
  startup.Description = u"Conn monitoring is started";
  startup.ExeName = u"/opt/app/bin/\u00e9t\u00e9";

  TEventMessage finish;
  finish.ProcessId = -7;
  finish.EventType = 1;
  finish.Description = u"";

  TEventStartMessage start;
  start.ProcessId = 4711;
  start.EventType = 12;
  start.Description = u"Execute";
  start.EventID = 0x7FFFFFFF;
  start.StartTime = 0xFFFFFFF0u;  // unsigned fields travel as their bit pattern
  start.ObjectID = 21;
  start.ObjectName = u"Command1";
  start.ObjectType = 3;
  start.ObjectTypeName = u"TCommand";
  start.ParentID = -22;
  // A surrogate pair in UTF-16, which has to arrive as the four bytes F0 9F 98 80 and not as two
  // separately encoded halves.
  start.ParentName = u"Conn \U0001F600";
  start.ParentType = 4;
  start.ParentTypeName = u"TConnection";
  start.SQL = u"select * from t where a = :1";
  // The empty strings here and in the call stack must still send their zero length; otherwise
  // every later field would shift.
  start.Params = {{u"1", u"Integer", u"Input", u"42"}, {u"p\u00e9", u"", u"Output", u""}};
  start.CallStack = {u"frame 1", u"", u"frame 3"};

  TEventEndMessage end;
  end.ProcessId = 4711;
  end.EventType = 12;
  end.Description = u"Execute";
  end.EventID = 99;
  end.EndTime = 123456;
  end.Failed = 1;
  end.ErrorText = u"relation \"t\" does not exist";
  end.Params = {{u"n", u"d", u"t", u"v"}};
  end.RowsAffected = -1;

  auto got = RoundTrip({&startup, &finish, &start, &end});
  ASSERT_EQ(got.size(), 4u);

  EXPECT_EQ(got[0].Type, 2);
  EXPECT_EQ(got[0].ProcessId, 4711);
  EXPECT_EQ(got[0].EventType, 0);
  EXPECT_EQ(got[0].Description, "Conn monitoring is started");
  EXPECT_EQ(got[0].ExeName, "/opt/app/bin/\xc3\xa9t\xc3\xa9");

  EXPECT_EQ(got[1].Type, 1);
  EXPECT_EQ(got[1].ProcessId, -7);
  EXPECT_EQ(got[1].EventType, 1);
  EXPECT_EQ(got[1].Description, "");

  const TWireMessage& s = got[2];
  EXPECT_EQ(s.Type, 4);
  EXPECT_EQ(s.ProcessId, 4711);
  EXPECT_EQ(s.EventType, 12);
  EXPECT_EQ(s.Description, "Execute");
  EXPECT_EQ(s.EventID, 0x7FFFFFFF);
  EXPECT_EQ(s.Time, 0xFFFFFFF0u);
  EXPECT_EQ(s.ObjectID, 21);
  EXPECT_EQ(s.ObjectName, "Command1");
  EXPECT_EQ(s.ObjectType, 3);
  EXPECT_EQ(s.ObjectTypeName, "TCommand");
  EXPECT_EQ(s.ParentID, -22);
  EXPECT_EQ(s.ParentName, "Conn \xf0\x9f\x98\x80");
  EXPECT_EQ(s.ParentType, 4);
  EXPECT_EQ(s.ParentTypeName, "TConnection");
  EXPECT_EQ(s.SQL, "select * from t where a = :1");
  ASSERT_EQ(s.Params.size(), 2u);
  EXPECT_EQ(s.Params[0], (std::array<std::string, 4>{"1", "Integer", "Input", "42"}));
  EXPECT_EQ(s.Params[1], (std::array<std::string, 4>{"p\xc3\xa9", "", "Output", ""}));
  EXPECT_EQ(s.CallStack, (std::vector<std::string>{"frame 1", "", "frame 3"}));

  const TWireMessage& e = got[3];
  EXPECT_EQ(e.Type, 5);
  EXPECT_EQ(e.ProcessId, 4711);
  EXPECT_EQ(e.EventType, 12);
  EXPECT_EQ(e.Description, "Execute");
  EXPECT_EQ(e.EventID, 99);
  EXPECT_EQ(e.Time, 123456u);
  EXPECT_EQ(e.Failed, 1);
  EXPECT_EQ(e.ErrorText, "relation \"t\" does not exist");
  ASSERT_EQ(e.Params.size(), 1u);
  EXPECT_EQ(e.Params[0], (std::array<std::string, 4>{"n", "d", "t", "v"}));
  EXPECT_EQ(e.RowsAffected, -1);
}

// Exact bytes: big-endian integers, strings as byte count plus UTF-8, empty lists as 0.
TEST_F(PackerTest, BytesOnTheWire) {
  TEventMessage ev;
  ev.ProcessId = 0x01020304;
  // Goes out as its two's complement, FF FF FF FE.
  ev.EventType = -2;
  ev.Description = u"\u00e9";

  TEventEndMessage end;
  end.ProcessId = 1;
  end.EventType = 7;
  end.EventID = 0x0A0B0C0D;
  end.EndTime = 0x80000000u;
  // 256 is 00 00 01 00, a value that would show a wrong byte order.
  end.RowsAffected = 256;

  TMonitorPeer peer;
  Connect(peer);
  FPacker->WriteMessage(ev);
  FPacker->WriteMessage(end);
  FPacker->Close();
  ASSERT_TRUE(peer.WaitFor([&] { return peer.PeerClosed(0); }));

  // Written out by hand rather than run through Decode, so a misreading shared by packer and
  // decoder would still show up.
  const std::vector<uint8_t> expected = {
      0, 0, 0, 1,                 // type 1
      1, 2, 3, 4,                 // process id
      0xFF, 0xFF, 0xFF, 0xFE,     // event type -2
      0, 0, 0, 2, 0xC3, 0xA9,     // e-acute: two UTF-8 bytes
      0, 0, 0, 5,                 // type 5
      0, 0, 0, 1,                 // process id
      0, 0, 0, 7,                 // event type
      0, 0, 0, 0,                 // empty description
      0x0A, 0x0B, 0x0C, 0x0D,     // event id
      0x80, 0, 0, 0,              // end time
      0, 0, 0, 0,                 // not failed
      0, 0, 0, 0,                 // empty error text
      0, 0, 0, 0,                 // no parameters
      0, 0, 1, 0,                 // rows affected
  };
  EXPECT_EQ(peer.Bytes(0), expected);
}

TEST_F(PackerTest, EmptyListsAreCountsOfZero) {
  // All fields at their defaults. If the packer left out the count of an empty list, the decoder
  // would run short and RoundTrip's completeness check would fail.
  TEventStartMessage start;
  auto got = RoundTrip({&start});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Params.empty());
  EXPECT_TRUE(got[0].CallStack.empty());
}

// Chars is used as a number of UTF-8 bytes: MixedText takes it as such and the test compares it
// with the encoded size.
struct TBufferCase {
  int Chars;            // characters of the SQL text
  Integer BufferAfter;  // buffer length after the message
  bool SeveralWrites;
};

class PackerBufferTest : public PackerTest, public ::testing::WithParamInterface<TBufferCase> {};

// The text mixes one-, two- and four-byte UTF-8 forms, so pieces split characters.
UnicodeString MixedText(int bytes) {
  // The result is exactly the requested number of bytes long, because a wider form is used only if
  // it still fits.
  UnicodeString s;
  int n = 0;
  for (int i = 0; n < bytes; ++i) {
    // The text starts with a, e-acute, c, the emoji and e: 1 + 2 + 1 + 4 + 1 = 9 bytes. Where both
    // patterns match, as at i = 31, the four-byte form wins.
    if (i % 7 == 3 && bytes - n >= 4) {
      s += u"\U0001F600";
      n += 4;
    } else if (i % 5 == 1 && bytes - n >= 2) {
      s += u"\u00e9";
      n += 2;
    } else {
      s += static_cast<char16_t>(u'a' + i % 26);
      n += 1;
    }
  }
  return s;
}

TEST_P(PackerBufferTest, MessageCrossesWritesWithinTheBufferLimit) {
  const TBufferCase& c = GetParam();
  TEventStartMessage start;
  start.EventID = 5;
  start.SQL = MixedText(c.Chars);
  // Lies behind the SQL text on the wire, so it arrives intact only if nothing was lost or
  // repeated when the text was split.
  start.CallStack = {u"after"};
  const std::string sqlUtf8 = ToUtf8(start.SQL);
  // The expected buffer sizes hold only for this exact length.
  ASSERT_EQ(sqlUtf8.size(), size_t(c.Chars));

  auto got = RoundTrip({&start});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SQL, sqlUtf8);
  EXPECT_EQ(got[0].EventID, 5);
  EXPECT_EQ(got[0].CallStack, std::vector<std::string>{"after"});

  // The grown buffer is kept after Close. With 1500 bytes of text, 60 + 1500 = 1560 no longer fit
  // in 1024 but do fit in 2048.
  EXPECT_EQ(FPacker->BufferSize(), c.BufferAfter);
  EXPECT_LE(FVio->MaxWrite, TSocketMessagePacker::MaxBufferSize);
  if (c.SeveralWrites)
    EXPECT_GE(FVio->Writes, 2);
  else
    EXPECT_EQ(FVio->Writes, 1);
}

// Held before the SQL text: type, pid, event type, empty description, id, time, four ids
// or types and four empty names = 14 integers (56 bytes), plus the text's count. For 5000
// bytes the buffer first grows to exactly 5060, then doubles for the parameter count.
INSTANTIATE_TEST_SUITE_P(Sizes, PackerBufferTest,
                         ::testing::Values(TBufferCase{100, 1024, false}, TBufferCase{1500, 2048, false},
                                           TBufferCase{5000, 2 * (60 + 5000), false},
                                           TBufferCase{40000, TSocketMessagePacker::MaxBufferSize, true}));

// FailTick is the time of the refused attempt, LaterTick that of the second Open, and Retries
// tells whether the second one may reach the channel.
struct TReconnectCase {
  Cardinal FailTick;
  Cardinal LaterTick;
  bool Retries;
};

class PackerReconnectTest : public PackerTest, public ::testing::WithParamInterface<TReconnectCase> {};

TEST_P(PackerReconnectTest, NoConnectAttemptBeforeTheWaitElapsed) {
  const TReconnectCase& c = GetParam();
  TMonitorPeer peer(/*listen=*/false);  // bound, not listening: connects are refused
  FPacker->SetHost(u"127.0.0.1");
  FPacker->SetPort(peer.Port());
  FTick = c.FailTick;
  EXPECT_FALSE(FPacker->Open());
  EXPECT_EQ(FVio->Connects, 1);

  // From here a connect would succeed, so a second Open that returns false can only have been held
  // back by the wait.
  peer.Listen();
  FTick = c.LaterTick;
  EXPECT_EQ(FPacker->Open(), c.Retries);
  EXPECT_EQ(FVio->Connects, c.Retries ? 2 : 1);
  if (c.Retries) {
    // The peer accepts in its own thread, so its count may lag behind a successful Open.
    EXPECT_TRUE(peer.WaitFor([&] { return peer.ConnectionCount() == 1; }));
  }
  EXPECT_EQ(peer.ConnectionCount(), c.Retries ? 1u : 0u);
}

// The default wait is 5000 ticks, and an attempt is allowed once exactly that many have passed:
// 5999 - 1000 = 4999 is too early, 6000 is not. From 0xFFFFF000 the counter needs 4096 ticks to
// wrap; 0x387 adds 903, giving 4999, and 0x388 gives 5000.
INSTANTIATE_TEST_SUITE_P(Ticks, PackerReconnectTest,
                         ::testing::Values(TReconnectCase{1000, 1000, false}, TReconnectCase{1000, 5999, false},
                                           TReconnectCase{1000, 6000, true},
                                           // the tick counter wraps between the two attempts
                                           TReconnectCase{0xFFFFF000u, 0x00000387u, false},
                                           TReconnectCase{0xFFFFF000u, 0x00000388u, true}));

TEST_F(PackerTest, ReconnectWaitFollowsTheProperty) {
  TMonitorPeer peer(/*listen=*/false);
  FPacker->SetHost(u"127.0.0.1");
  FPacker->SetPort(peer.Port());
  FPacker->SetReconnectTimeout(100);
  EXPECT_FALSE(FPacker->Open());
  // One tick short of the 100 set above, so the channel must not be touched.
  FTick += 99;
  EXPECT_FALSE(FPacker->Open());
  EXPECT_EQ(FVio->Connects, 1);
  FTick += 1;
  EXPECT_FALSE(FPacker->Open());  // still refused, but tried
  EXPECT_EQ(FVio->Connects, 2);
}

// The wait follows a failed attempt only: after a connect that succeeded, a lost
// connection is tried again at once, however long the wait has become meanwhile.
TEST_F(PackerTest, SuccessfulConnectEndsTheReconnectWait) {
  TMonitorPeer peer(/*listen=*/false);
  FPacker->SetHost(u"127.0.0.1");
  FPacker->SetPort(peer.Port());
  EXPECT_FALSE(FPacker->Open());  // refused at tick 1000
  peer.Listen();
  // 5000 ticks after the refusal, the first moment at which a new attempt is allowed.
  FTick = 6000;
  ASSERT_TRUE(FPacker->Open());
  ASSERT_TRUE(peer.WaitFor([&] { return peer.ConnectionCount() == 1; }));
  EXPECT_EQ(FVio->Connects, 2);

  // Tick 6001 is only 5001 after the refusal at 1000. If the successful connect had not ended the
  // wait, this longer limit would hold back the next Open.
  FPacker->SetReconnectTimeout(60000);
  FPacker->Close();
  FTick = 6001;
  EXPECT_TRUE(FPacker->Open());
  // The refused attempt, the successful one and the reconnect.
  EXPECT_EQ(FVio->Connects, 3);
  EXPECT_TRUE(peer.WaitFor([&] { return peer.ConnectionCount() == 2; }));
}

TEST_F(PackerTest, EmptyHostAndPortZeroMeanLocalhostPort1000) {
  FPacker->Open();  // whether anything listens there does not matter
  // Neither setter was called; the packer shows the defaults in its own properties as well as
  // passing them to the channel.
  EXPECT_EQ(FPacker->Host(), u"localhost");
  EXPECT_EQ(FPacker->Port(), 1000);
  EXPECT_EQ(FVio->HostName(), u"localhost");
  EXPECT_EQ(FVio->Port(), 1000);
  EXPECT_EQ(FVio->Connects, 1);
}

struct TSendTimeoutCase {
  Cardinal Ms;
  Integer Seconds;
};

class PackerSendTimeoutTest : public PackerTest, public ::testing::WithParamInterface<TSendTimeoutCase> {};

// The channel takes whole seconds; a short non-zero wait must not become "no limit".
TEST_P(PackerSendTimeoutTest, ChannelGetsWholeSeconds) {
  TMonitorPeer peer;
  FPacker->SetSendTimeout(GetParam().Ms);
  Connect(peer);
  EXPECT_EQ(FVio->GetSendTimeout(), GetParam().Seconds);
}

// Zero stays zero, which means no limit. 500 is raised to one second, while 2500 is cut to 2
// rather than rounded up.
INSTANTIATE_TEST_SUITE_P(Values, PackerSendTimeoutTest,
                         ::testing::Values(TSendTimeoutCase{0, 0}, TSendTimeoutCase{500, 1},
                                           TSendTimeoutCase{1000, 1}, TSendTimeoutCase{2500, 2}));

TEST_F(PackerTest, ProbeIsTheIntegerSixAlone) {
  EXPECT_FALSE(FPacker->CheckActive());  // no connection: nothing is tried
  EXPECT_EQ(FVio->Connects, 0);
  EXPECT_EQ(FVio->Writes, 0);

  TMonitorPeer peer;
  Connect(peer);
  EXPECT_TRUE(FPacker->CheckActive());
  FPacker->Close();
  ASSERT_TRUE(peer.WaitFor([&] { return peer.PeerClosed(0); }));
  // Four bytes in all: unlike the other messages, a probe has no process id, event type or
  // description.
  EXPECT_EQ(peer.Bytes(0), (std::vector<uint8_t>{0, 0, 0, 6}));
}

TEST_F(PackerTest, OpenWhileConnectedKeepsTheConnection) {
  TMonitorPeer peer;
  Connect(peer);
  EXPECT_TRUE(FPacker->Open());
  EXPECT_EQ(FVio->Connects, 1);
}

// A tool that goes away: sends fail, the channel closes, no exception reaches the caller.
TEST_F(PackerTest, FailedSendClosesTheChannelQuietly) {
  TMonitorPeer peer;
  Connect(peer);
  peer.DropConnection(0);
  TEventMessage ev;
  ev.Description = UnicodeString(2000, u'x');
  // The first write after the peer has closed can still succeed locally; the error shows only once
  // the other side has answered with a reset. Hence the repeated sends, with a limit so that a
  // channel that never closes fails the test instead of hanging it.
  for (int i = 0; i < 200 && FPacker->IsActive(); ++i) {
    EXPECT_NO_THROW(FPacker->WriteMessage(ev));
    Sleep(5);
  }
  EXPECT_FALSE(FPacker->IsActive());
  EXPECT_FALSE(FPacker->CheckActive());
  // Nothing of the failed message may stay buffered, or it would precede the first message of the
  // next connection.
  EXPECT_EQ(FPacker->BufferOffset(), 0);
}

TEST_F(PackerTest, MessageWithoutConnectionIsDropped) {
  // Open was never called, so there is no connection to write to; the call still has to return
  // normally.
  TEventMessage ev;
  EXPECT_NO_THROW(FPacker->WriteMessage(ev));
  EXPECT_FALSE(FPacker->IsActive());
}

}  // namespace
