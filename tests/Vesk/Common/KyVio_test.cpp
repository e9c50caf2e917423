/*
 * Tests a channel's write loop and close sequence through a scripted subclass, then timeouts,
 * socket error texts, the copying of SSL options and the recognition of IPv6 literals. Write calls
 * the overridden WriteNoWait repeatedly; each call takes one step from the script and records the
 * accepted bytes. A test can therefore compare the returned total, the number of calls and the
 * bytes themselves. Close is watched through two counters in the overridden hooks.
 */
#include "KyVio.h"

#include "KyVioTcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace {

// A channel whose sends follow a script: each entry is the count accepted (0 = nothing)
// and the error code left with it.
class TScriptedVio : public TKyVio {
public:
  struct TStep {
    Integer accepted;
    Integer code;
  };
  std::deque<TStep> Script;
  int Calls = 0;
  // Atomic because Close is called from several threads at once; a plain int could lose an
  // increment and hide a second run.
  std::atomic<int> BeforeClosingCalls{0};
  std::atomic<int> InternalCloseCalls{0};
  std::vector<Byte> Sent;

  void Connect() override { TryConnect(); }
  Integer ReadNoWait(void*, Integer, Integer) override { return 0; }
  Integer WriteNoWait(const void* buffer, Integer offset, Integer count) override {
    ++Calls;
    ClearError();
    // Once the script has run out, a step accepts all that is offered and leaves no error.
    TStep s = Script.empty() ? TStep{count, 0} : Script.front();
    if (!Script.empty()) Script.pop_front();
    Integer n = std::min(s.accepted, count);
    auto* p = static_cast<const Byte*>(buffer) + offset;
    Sent.insert(Sent.end(), p, p + n);
    // Set after the bytes are recorded, so one step can accept bytes and still leave an error
    // code.
    if (s.code != 0) SetError(u"failed", s.code);
    return n;
  }

protected:
  void BeforeClosing() override { ++BeforeClosingCalls; }
  void InternalClose() override { ++InternalCloseCalls; }
};

struct TWriteCase {
  const char* name;
  std::vector<TScriptedVio::TStep> script;
  Integer count;
  Integer expectedTotal;
  int expectedCalls;
};

class KyVioWrite : public ::testing::TestWithParam<TWriteCase> {};

TEST_P(KyVioWrite, LoopsAndPauses) {
  const TWriteCase& c = GetParam();
  TScriptedVio vio;
  vio.Script.assign(c.script.begin(), c.script.end());
  std::vector<Byte> data(static_cast<size_t>(c.count));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i);
  EXPECT_EQ(vio.Write(data.data(), 0, c.count), c.expectedTotal);
  EXPECT_EQ(vio.Calls, c.expectedCalls);
  ASSERT_EQ(vio.Sent.size(), static_cast<size_t>(c.expectedTotal));
  EXPECT_TRUE(std::equal(vio.Sent.begin(), vio.Sent.end(), data.begin()));  // in order, no repeats
}

// Three sends in a row without progress end the loop: 10, 0, 0, 0 makes four calls and a total of
// 10. In ProgressRestoresAttempts four sends accept nothing, but never three in a row, so all 100
// bytes go out in six calls.
INSTANTIATE_TEST_SUITE_P(
    Cases, KyVioWrite,
    ::testing::Values(TWriteCase{"ZeroCount", {}, 0, 0, 0},
                      TWriteCase{"PartialSends", {{60, 0}, {40, 0}}, 100, 100, 2},
                      TWriteCase{"ThreeStallsGiveUp", {{10, 0}, {0, 0}, {0, 0}, {0, 0}}, 100, 10, 4},
                      TWriteCase{"ProgressRestoresAttempts", {{0, 0}, {0, 0}, {50, 0}, {0, 0}, {0, 0}, {50, 0}}, 100,
                                 100, 6},
                      TWriteCase{"ErrorStopsAtOnce", {{30, 0}, {0, 104}}, 100, 30, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KyVio, CloseRunsTheStepsOnceAcrossThreads) {
  TScriptedVio vio;
  vio.TryConnect();
  std::vector<std::thread> ts;
  // Eight threads race to close one connection, and a ninth call follows after the join; the hooks
  // must have run once in total.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { vio.Close(); });
  for (auto& t : ts) t.join();
  vio.Close();
  EXPECT_EQ(vio.BeforeClosingCalls.load(), 1);
  EXPECT_EQ(vio.InternalCloseCalls.load(), 1);
  EXPECT_FALSE(vio.GetConnected());
  vio.TryConnect();  // a new connection can be closed again
  vio.Close();
  EXPECT_EQ(vio.InternalCloseCalls.load(), 2);
}

TEST(KyVio, SetTimeoutSetsReceiveAndConnectOnly) {
  TKyVioTcp vio(u"127.0.0.1", 1, ivIPv4);
  EXPECT_EQ(vio.GetReceiveTimeout(), 30);
  EXPECT_EQ(vio.GetConnectionTimeout(), 0);
  // Given a value of its own first, so that a SetTimeout which also touched the send timeout would
  // show up as 15 instead of 3.
  vio.SetSendTimeout(3);
  vio.SetTimeout(15);
  EXPECT_EQ(vio.GetReceiveTimeout(), 15);
  EXPECT_EQ(vio.GetConnectionTimeout(), 15);
  EXPECT_EQ(vio.GetSendTimeout(), 3);
  EXPECT_EQ(vio.GetTimeout(), 15);
}

TEST(KyVio, SocketErrorMessageForm) {
  EXPECT_EQ(SocketErrorText(u"Cannot connect to server on host 'h'", u"Connection refused", 111),
            u"Cannot connect to server on host 'h':\r\nConnection refused.\r\nSocket Error Code: 111($6F)");
  // The code appears in decimal and then in hexadecimal after a dollar sign: 10061 is $274D, as
  // 111 is $6F above.
  EXPECT_EQ(SocketErrorCodeText(10061), u"Socket Error Code: 10061($274D)");
  SocketException e(u"x", 111);
  EXPECT_EQ(e.ErrorCode(), 111);
  EXPECT_EQ(SocketException(u"y").ErrorCode(), 0);
}

TEST(KyVio, SSLOptionsAssignCopiesEveryField) {
  TSSLOptions a;
  a.SetEnabled(true);
  a.SetCA(u"ca");
  a.SetCert(u"cert");
  a.SetKey(u"key");
  a.SetCipher(u"HIGH");
  a.SetIgnoreServerCertificateValidity(true);
  a.SetIgnoreServerCertificateConstraints(true);
  a.SetIgnoreServerCertificateInsecurity(true);
  a.SetTrustServerCertificate(true);
  a.SetTrustSelfSignedCertificate(true);
  a.SetForceUseTrustServerCertificate(true);
  a.SetServerCertDN(u"CN=x");
  a.SetIdentityDNSName(u"db.example");
  TSSLOptions b;
  // Shows that the default options differ from the filled ones, so the equality after Assign
  // proves something.
  EXPECT_FALSE(b == a);
  b.Assign(a);
  EXPECT_TRUE(b == a);
  EXPECT_EQ(b.IdentityDNSName(), u"db.example");
  EXPECT_TRUE(b.ForceUseTrustServerCertificate());
}

TEST(KyVio, IPv6LiteralRecognition) {
  struct {
    const char16_t* text;
    bool expected;
  } cases[] = {{u"fe80::1%4", true}, {u"::1", true},        {u"::ffff:10.0.0.1", false},
               {u"localhost", false}, {u"", false},          {u"a-b:c", false}};
  // A zone suffix is accepted, while a dotted IPv4 tail or a colon among other characters is not.
  for (auto& c : cases) EXPECT_EQ(IsIPv6Literal(c.text), c.expected) << ToUtf8(c.text);
}

}  // namespace
