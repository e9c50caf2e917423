// SHA-256 and HMAC-SHA-256, checked against the FIPS 180-4 and RFC 4231 examples and
// against OpenSSL (linked into this test only).
#include "KyDECUtil.h"
#include "KyHash.h"
#include "SanitizerBuild.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

// Counts heap allocations so that a test can show a path allocates nothing.
namespace {
// The count covers the whole process, so a test reads it before and after the measured code and
// compares the two.
std::atomic<long> gAllocations{0};
}  // namespace

#if HARLIX_TEST_COUNTS_ALLOCATIONS
// malloc(0) may return null, which would look like exhausted memory, so at least one byte is
// requested. On failure a throwing operator new has to throw and must not return null.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc; GCC cannot see that once these are
// inlined into delete expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick the sized or the plain form, so both are replaced and both give the memory
// back to free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Writes the high half of each byte first, which gives the lower-case notation the expected
// digests use.
std::string Hex(std::span<const Byte> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (Byte c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TBytes OpenSslSha256(std::span<const Byte> data) {
  TBytes out(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(len, 32u);
  return out;
}

// HMAC returns null on failure, which the check reports without ending the test.
TBytes OpenSslHmac(std::span<const Byte> key, std::span<const Byte> data) {
  TBytes out(32);
  unsigned int len = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(),
                 data.size(), out.data(), &len),
            nullptr);
  return out;
}

// The generator is passed by reference and seeded by the caller with a constant, so a failing
// round repeats with the same data on each run.
TBytes RandomBytes(std::mt19937& rng, size_t n) {
  TBytes b(n);
  for (auto& c : b) c = static_cast<Byte>(rng());
  return b;
}

// ---- FIPS 180-4 examples -----------------------------------------------------------------

struct TDigestCase {
  const char* Message;
  const char* Digest;
};

class Sha256Vectors : public ::testing::TestWithParam<TDigestCase> {};

TEST_P(Sha256Vectors, MatchTheStandardExamples) {
  THash_SHA2_256 h;
  EXPECT_EQ(Hex(h.ComputeHash(Bytes(GetParam().Message))), GetParam().Digest);
}

// The messages are 0, 3, 56 and 112 bytes long, so the last two already need an extra block for
// the padding.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(
        TDigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        TDigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        TDigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        TDigestCase{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqk"
                    "lmnopqrlmnopqrsmnopqrstnopqrstu",
                    "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"}));

TEST(Sha256, MillionTimesA) {
  THash_SHA2_256 h;
  // 1000 is not a multiple of 64, so the pieces start at changing offsets within a block: the
  // second at 40, the third at 16.
  TBytes chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.Update(chunk);
  EXPECT_EQ(Hex(h.HashFinal()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, HashSizeIs32) {
  THash_SHA2_256 h;
  EXPECT_EQ(h.HashSize(), 32);
  EXPECT_EQ(h.ComputeHash(Bytes("x")).size(), 32u);
}

// 55 bytes finish in one block, 56-63 need a second final block, 64 is a full block plus
// a final block of its own.
class Sha256Lengths : public ::testing::TestWithParam<int> {};

TEST_P(Sha256Lengths, AgreeWithOpenSsl) {
  TBytes data(static_cast<size_t>(GetParam()));
  // Multiplying by an odd number keeps the bytes distinct over the lengths used here, so a
  // misplaced or repeated byte changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i * 7 + 1);
  THash_SHA2_256 h;
  EXPECT_EQ(Hex(h.ComputeHash(data)), Hex(OpenSslSha256(data)));
}

// Padding takes one marker byte and an 8-byte length, so 55 + 9 just fills a block. 119 and 120
// are the same edge one block later.
INSTANTIATE_TEST_SUITE_P(BlockEdges, Sha256Lengths,
                         ::testing::Values(1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129));

TEST(Sha256, RandomInputsInRandomPiecesAgreeWithOpenSsl) {
  std::mt19937 rng(12345);
  THash_SHA2_256 h;
  for (int round = 0; round < 300; ++round) {
    TBytes data = RandomBytes(rng, rng() % 1500);
    // Fed in pieces of random size, so partial blocks meet the buffer at every offset.
    size_t pos = 0;
    while (pos < data.size()) {
      // A piece may be empty or, at up to 129 bytes, span more than two blocks; an empty one
      // leaves pos where it is and the loop draws again.
      size_t n = std::min<size_t>(data.size() - pos, rng() % 130);
      h.HashCore(data.data(), static_cast<Integer>(pos), static_cast<Integer>(n));
      pos += n;
    }
    ASSERT_EQ(Hex(h.HashFinal()), Hex(OpenSslSha256(data))) << "length " << data.size();
    // After a bare HashFinal the object is started again by hand before the next round;
    // ComputeHash needs no such step.
    h.Initialize();
  }
}

TEST(Sha256, ComputeHashLeavesTheObjectReadyForTheNextMessage) {
  THash_SHA2_256 h;
  TBytes first = h.ComputeHash(Bytes("abc"));
  TBytes second = h.ComputeHash(Bytes("abc"));
  EXPECT_EQ(first, second);
  // HashBlock still holds the digest of the last message, so it is read before the next one is
  // computed.
  EXPECT_EQ(Hex(h.HashBlock()), Hex(first));
  EXPECT_EQ(Hex(h.ComputeHash(Bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, HashCoreIgnoresEmptyInput) {
  THash_SHA2_256 h;
  // A null pointer is ignored even with a positive count, as are zero and negative counts, so the
  // final digest is that of the empty message.
  h.HashCore(nullptr, 0, 10);
  Byte b = 1;
  h.HashCore(&b, 0, 0);
  h.HashCore(&b, 0, -5);
  EXPECT_EQ(Hex(h.HashFinal()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, DigestIntoTooSmallBufferRaises) {
  THash_SHA2_256 h;
  // One byte less than a digest: the call has to raise instead of cutting the result short.
  Byte small[31];
  EXPECT_THROW(h.ComputeHash(Bytes("abc"), small), EArgumentException);
}

TEST(Sha256, DigestIntoCallerBufferAllocatesNothing) {
  if (!HARLIX_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  THash_SHA2_256 h;
  TBytes data(200, 0x5a);
  std::array<Byte, 32> digest{};
  // Message and digest buffers exist before the counter is read, so only the hashing itself can
  // change it. The OpenSSL comparison, which does allocate, comes after the check.
  long before = gAllocations.load();
  for (int i = 0; i < 100; ++i) h.ComputeHash(data, digest);
  EXPECT_EQ(gAllocations.load(), before);
  EXPECT_EQ(Hex(digest), Hex(OpenSslSha256(data)));
}

// ---- HMAC-SHA-256 -------------------------------------------------------------------------

struct THmacCase {
  TBytes Key;
  TBytes Data;
  const char* Mac;
};

class HmacVectors : public ::testing::TestWithParam<THmacCase> {};

TEST_P(HmacVectors, MatchRfc4231) {
  auto mac = THMAC_SHA2_256::Compute(GetParam().Key, GetParam().Data);
  EXPECT_EQ(Hex(mac), GetParam().Mac);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacVectors,
    ::testing::Values(
        THmacCase{TBytes(20, 0x0b), Bytes("Hi There"),
                  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        THmacCase{Bytes("Jefe"), Bytes("what do ya want for nothing?"),
                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        THmacCase{TBytes(20, 0xaa), TBytes(50, 0xdd),
                  "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key longer than the block is hashed first.
        THmacCase{TBytes(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
                  "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"}));

TEST(Hmac, RandomKeysAndMessagesAgreeWithOpenSsl) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    // Key lengths run from 0 to 149, on both sides of the 64-byte block, so padded keys and keys
    // that are hashed first both occur.
    TBytes key = RandomBytes(rng, rng() % 150);
    TBytes data = RandomBytes(rng, rng() % 300);
    ASSERT_EQ(Hex(THMAC_SHA2_256::Compute(key, data)), Hex(OpenSslHmac(key, data)))
        << "key " << key.size() << " data " << data.size();
  }
}

TEST(Hmac, FinalStartsTheNextMessageWithTheSameKey) {
  THMAC_SHA2_256 mac(Bytes("key"));
  std::array<Byte, 32> a{}, b{};
  mac.Update(Bytes("first"));
  mac.Final(a);
  mac.Update(Bytes("second"));
  mac.Final(b);
  EXPECT_EQ(Hex(a), Hex(OpenSslHmac(Bytes("key"), Bytes("first"))));
  EXPECT_EQ(Hex(b), Hex(OpenSslHmac(Bytes("key"), Bytes("second"))));
  mac.Update(Bytes("dropped"));
  // Reset drops the pending input but keeps the key, so "first" gives the same code as at the
  // start.
  mac.Reset();
  mac.Update(Bytes("first"));
  mac.Final(b);
  EXPECT_EQ(Hex(a), Hex(b));
}

// The key derivation of a SCRAM login: thousands of HMACs, none of which may allocate.
TEST(Hmac, KeyDerivationRoundsAllocateNothing) {
  if (!HARLIX_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  TBytes password = Bytes("pencil");
  TBytes salt = Bytes("saltsaltsalt");
  // PBKDF2 feeds the salt followed by the block number as four big-endian bytes; this is block 1.
  // OpenSSL appends it by itself, hence the separate saltOnly below.
  salt.insert(salt.end(), {0, 0, 0, 1});
  const int iterations = 4096;
  std::array<Byte, 32> u{}, result{};

  long before = gAllocations.load();
  // Built after the counter is read, so setting up the key is held to the same rule as the rounds.
  THMAC_SHA2_256 mac(password);
  mac.Update(salt);
  mac.Final(u);
  result = u;
  // Starts at 1 because the first of the 4096 rounds was done above. Each round hashes the
  // previous output, and all outputs are combined by XOR.
  for (int i = 1; i < iterations; ++i) {
    mac.Update(u);
    mac.Final(u);
    for (size_t k = 0; k < u.size(); ++k) result[k] ^= u[k];
  }
  EXPECT_EQ(gAllocations.load(), before);

  TBytes expected(32);
  TBytes saltOnly = Bytes("saltsaltsalt");
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                              static_cast<int>(password.size()), saltOnly.data(),
                              static_cast<int>(saltOnly.size()), iterations, EVP_sha256(), 32,
                              expected.data()),
            1);
  EXPECT_EQ(Hex(result), Hex(expected));
}

TEST(Hmac, FinalIntoTooSmallBufferRaises) {
  THMAC_SHA2_256 mac(Bytes("k"));
  Byte small[16];
  EXPECT_THROW(mac.Final(small), EArgumentException);
}

// ---- Byte order ---------------------------------------------------------------------------

TEST(DECUtil, SwapIntegerReversesTheBytes) {
  EXPECT_EQ(SwapInteger(0x11223344u), 0x44332211u);
  // The leading 1 lies outside the swapped range and shows that nothing before it is touched. The
  // count is in 4-byte words, so 2 covers the remaining eight bytes.
  Byte buf[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // In place and at an odd address.
  SwapIntegerBuffer(buf + 1, buf + 1, 2);
  const Byte expected[9] = {1, 5, 4, 3, 2, 9, 8, 7, 6};
  EXPECT_EQ(std::vector<Byte>(buf, buf + 9), std::vector<Byte>(expected, expected + 9));
  SwapIntegerBuffer(buf, buf, 0);
  EXPECT_EQ(buf[0], 1);
}

}  // namespace
