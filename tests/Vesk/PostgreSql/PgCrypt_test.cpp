// Password hashes and the SCRAM client: published vectors and the system's own
// implementations (OpenSSL for MD5/PBKDF2/HMAC, crypt(3) for DES crypt) as references.
#include "PgCrypt.h"

#include "KyBase64.h"
#include "RtlExcept.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <crypt.h>

#include <random>
#include <string>

namespace {

// A view without a copy, so the text must outlive the call it is passed to. A plain literal ends
// at its first zero byte; data with zeros has to come as a std::string built with its length.
std::span<const Byte> B(std::string_view s) { return {reinterpret_cast<const Byte*>(s.data()), s.size()}; }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// High half first and in lower case. The case matters beyond display, as the MD5 password response
// hashes this text again.
std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (Byte x : b) {
    r += d[x >> 4];
    r += d[x & 15];
  }
  return r;
}

// The reference digest, computed without any code of TMD5. An MD5 digest is 16 bytes, so the
// buffer always fits.
TBytes OpenSslMd5(std::span<const Byte> data) {
  TBytes out(16);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// ---- TMD5 ---------------------------------------------------------------------------------

struct Md5Case {
  const char* input;
  const char* digest;
};

// The input of 62 characters already needs a second 64-byte block, because the padding byte and
// the 8-byte length no longer fit behind it; the one of 80 characters fills more than a block by
// itself.
const Md5Case kMd5Rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(TMD5Test, Rfc1321Vectors) {
  TMD5 md5;  // one object for all: each ComputeHash starts afresh
  for (const Md5Case& c : kMd5Rfc1321) EXPECT_EQ(Hex(md5.ComputeHash(B(c.input))), c.digest) << c.input;
}

// Padding takes at least 9 bytes, so 55 is the last length that fits one block and 56 the first
// that spills over. Lengths 0 to 300 pass such a step in several blocks. The fixed seed makes the
// data the same on each run, and the first wrong length ends the test.
TEST(TMD5Test, EveryLengthAroundTheBlockBoundariesMatchesOpenSsl) {
  std::mt19937 rng(7);
  TBytes data(300);
  for (Byte& b : data) b = static_cast<Byte>(rng());
  TMD5 md5;
  for (size_t n = 0; n <= data.size(); ++n) {
    std::span<const Byte> part(data.data(), n);
    ASSERT_EQ(md5.ComputeHash(part), OpenSslMd5(part)) << "length " << n;
  }
}

TEST(TMD5Test, ComputeHashAfterPartialFeedStartsAfresh) {
  TMD5 md5;
  // These nine bytes must be dropped by ComputeHash; if they stayed in its state, the digest would
  // be that of "left overabc".
  md5.Update(B("left over"));
  EXPECT_EQ(Hex(md5.ComputeHash(B("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

// ---- TUnixCrypt ---------------------------------------------------------------------------

std::string SystemCrypt(const std::string& password, const std::string& salt) {
  // The work area is zeroed because crypt_r requires that before its first use. The result may
  // point into this local, so it is copied into a string before the function returns. A refusal
  // reported as null becomes an empty string.
  crypt_data data{};
  const char* r = crypt_r(password.c_str(), salt.c_str(), &data);
  return r ? r : "";
}

TEST(TUnixCryptTest, MatchesSystemCryptOverSaltsAndPasswords) {
  const char* salts[] = {"ab", "./", "..", "zz", "A9", "9A", "Zz", "z.", "/9", "Hx", "aZ", "0."};
  // Chosen for the edges of the key: empty, exactly eight characters, a ninth that must be
  // ignored, and bytes above 127, of which DES crypt uses the low seven bits.
  const char* passwords[] = {"",         "a",        "password", "pw_crypt", "12345678",
                             "12345678x", "\x7f\x01", "h\xc3\xa9llo", "Tr0ub4dor&3", " spaced "};
  for (const char* salt : salts)
    for (const char* pw : passwords) {
      std::string expected = SystemCrypt(pw, salt);
      // Two characters of salt and eleven of hash. Checked first, so that a system whose crypt
      // does not offer DES is reported as such and not as a wrong result of TUnixCrypt.
      ASSERT_EQ(expected.size(), 13u) << "system crypt refused salt " << salt;
      EXPECT_EQ(S(TUnixCrypt::Crypt(B(salt), B(pw))), expected) << "salt " << salt << " password " << pw;
    }
}

TEST(TUnixCryptTest, EveryAlphabetSaltAgainstSystemCrypt) {
  const std::string alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // Puts each of the 64 characters in both places of the salt once: i runs through the first
    // place, and since 7 and 64 have no common factor, i * 7 + 3 meets each index once in the
    // second. The first salt is ".1".
    std::string salt{alphabet[i], alphabet[(i * 7 + 3) % alphabet.size()]};
    EXPECT_EQ(S(TUnixCrypt::Crypt(B(salt), B("secret"))), SystemCrypt("secret", salt)) << salt;
  }
}

TEST(TUnixCryptTest, KnownVector) {
  // A fixed result, which holds whatever the crypt of the machine running the test does.
  EXPECT_EQ(S(TUnixCrypt::Crypt(B("ab"), B("password"))), "abJnggxhB/yWI");
}

// A missing salt character counts as 'A', so "X" becomes "XA" and an empty salt "AA". The filled
// salt, not the one passed in, is what the result starts with.
TEST(TUnixCryptTest, ShortSaltIsFilledWithA) {
  TBytes r = TUnixCrypt::Crypt(B("X"), B("pw"));
  EXPECT_EQ(S(r), SystemCrypt("pw", "XA"));
  EXPECT_EQ(S(r).substr(0, 2), "XA");
  EXPECT_EQ(S(TUnixCrypt::Crypt({}, B("pw"))), SystemCrypt("pw", "AA"));
}

// Twelve characters hash like their first eight. The second check shows that the eighth still
// counts, so the cut is not made too early.
TEST(TUnixCryptTest, OnlyTheFirstEightBytesCount) {
  EXPECT_EQ(TUnixCrypt::Crypt(B("ab"), B("abcdefghIJKL")), TUnixCrypt::Crypt(B("ab"), B("abcdefgh")));
  EXPECT_NE(TUnixCrypt::Crypt(B("ab"), B("abcdefg")), TUnixCrypt::Crypt(B("ab"), B("abcdefgh")));
}

TEST(TUnixCryptTest, PasswordEndsAtAZeroByteAsInC) {
  // The explicit length keeps the zero and the "cd" behind it in the string; without it the
  // literal would end at the zero and the test would prove nothing.
  std::string withZero("ab\0cd", 5);
  EXPECT_EQ(TUnixCrypt::Crypt(B("xy"), B(withZero)), TUnixCrypt::Crypt(B("xy"), B("ab")));
}

// ---- MD5 password response ------------------------------------------------------------------

TEST(CalMD5PasswordHashTest, EqualsThePostgreSqlForm) {
  const Byte salt[4] = {0x01, 0x02, 0xfe, 0x7f};
  // md5(hex(md5(password + user)) + salt), computed independently through OpenSSL.
  std::string inner = Hex(OpenSslMd5(B(std::string("pw_md5") + "harlix_md5")));
  // The second stage hashes the 32 hex characters of the first digest as text, not its 16 bytes,
  // followed by the four raw salt bytes.
  std::string outerInput = inner + std::string(reinterpret_cast<const char*>(salt), 4);
  std::string expected = "md5" + Hex(OpenSslMd5(B(outerInput)));
  TBytes r = CalMD5PasswordHash(u"harlix_md5", u"pw_md5", salt);
  EXPECT_EQ(S(r), expected);
  // Three characters of "md5" and 32 hex digits, with no closing zero.
  EXPECT_EQ(r.size(), 35u);
}

TEST(CalMD5PasswordHashTest, StoredVerifierOfPostgreSql) {
  // The first stage is what PostgreSQL stores: "md5" + md5(password + user). For user
  // "postgres" and password "postgres" that is the well-known verifier below.
  TMD5 md5;
  EXPECT_EQ("md5" + Hex(md5.ComputeHash(B("postgrespostgres"))), "md53175bce1d3201d16594cebf9d7eb3f9d");
}

TEST(CalMD5PasswordHashTest, DependsOnUserNameAndUsesUtf8) {
  const Byte salt[4] = {1, 2, 3, 4};
  TBytes a = CalMD5PasswordHash(u"alice", u"secret", salt);
  TBytes b = CalMD5PasswordHash(u"bob", u"secret", salt);
  EXPECT_NE(a, b);
  EXPECT_EQ(S(a).substr(0, 3), "md5");
  // Spelled out as UTF-8 bytes: the a-umlaut is C3 A4 here, where a single-byte encoding would
  // hash just E4 and give another response.
  std::string inner = Hex(OpenSslMd5(B("p\xc3\xa4ss" "j\xc3\xbcrgen")));
  std::string expected = "md5" + Hex(OpenSslMd5(B(inner + "\x01\x02\x03\x04")));
  EXPECT_EQ(S(CalMD5PasswordHash(u"j\u00fcrgen", u"p\u00e4ss", salt)), expected);
}

// ---- SCRAM primitives -----------------------------------------------------------------------

TEST(ScramPrimitivesTest, Pbkdf2MatchesOpenSsl) {
  struct {
    std::string password, salt;
    int iterations;
  } cases[] = {{"pencil", "salt", 1}, {"pencil", "salt", 2}, {"", "s", 4096}, {std::string(100, 'k'), "NaCl", 17}};
  for (auto& c : cases) {
    TBytes expected(32);
    PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                      reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                      c.iterations, EVP_sha256(), 32, expected.data());
    // 32 bytes is exactly one SHA-256 output, so these cases derive a single block.
    EXPECT_EQ(CalcPBKDF2(B(c.password), B(c.salt), c.iterations, 32), expected) << c.iterations;
  }
}

TEST(ScramPrimitivesTest, OneIterationIsHmacOfSaltAndBlockIndexOne) {
  // The block index is four bytes, highest first. The length of 4 is needed because the literal
  // starts with zeros. With one round, the derived key is just the HMAC of this text under the
  // password.
  std::string saltAndIndex = std::string("salt") + std::string("\0\0\0\1", 4);
  EXPECT_EQ(CalcPBKDF2(B("pw"), B("salt"), 1, 32), CalcHMAC(B("pw"), B(saltAndIndex)));
}

TEST(ScramPrimitivesTest, Pbkdf2RejectsZeroIterations) {
  // Without a round there is nothing to derive, so a count of zero must raise instead of returning
  // a key.
  EXPECT_THROW(CalcPBKDF2(B("pw"), B("salt"), 0, 32), EArgumentException);
}

// HMAC first replaces a key longer than the 64-byte block by its hash; 100 bytes take that path.
TEST(ScramPrimitivesTest, HmacWithLongKeyMatchesOpenSsl) {
  std::string key(100, 'K');
  TBytes expected(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), B("data").data(), 4, expected.data(), &len);
  EXPECT_EQ(CalcHMAC(B(key), B("data")), expected);
}

TEST(ScramPrimitivesTest, BytesBuilderGrowsPastItsCapacity) {
  // Already the first append of three bytes exceeds the capacity of 2. The empty span adds
  // nothing, and Length counts the bytes appended, 3 + 5, not the room reserved.
  BytesBuilder b(2);
  b.Append(std::string_view("abc"));
  b.Append(std::span<const Byte>{});
  b.Append(std::string_view("defgh"));
  EXPECT_EQ(S(b.ToBytes()), "abcdefgh");
  EXPECT_EQ(b.Length(), 8);
}

// ---- TPgScramClient ---------------------------------------------------------------------------

// RFC 7677, section 3.
const char* kRfcNonce = "rOprNGfwEbeRWgbNEkqO";
// The r value starts with the client's nonce and goes on with the server's part; the client checks
// that start before it uses the salt and the iteration count.
const char* kRfcServerFirst = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// biws is the Base64 form of "n,,", the header that opened the first message. The proof p is
// computed over the earlier messages, so it matches only if they are the same to the byte.
const char* kRfcClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const char* kRfcServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Shows the whole exchange in its order: first message, final message from the server's reply,
// check of the server's signature. The proof alone does not make the client verified; only the
// server's answer does. The user name is given because it is part of the signed text.
TEST(TPgScramClientTest, Rfc7677Example) {
  TPgScramClient c("pencil", TScramChannelBinding::None, {}, kRfcNonce, "user");
  EXPECT_EQ(c.ClientFirstMessage(), std::string("n,,n=user,r=") + kRfcNonce);
  EXPECT_EQ(c.ClientFinalMessage(kRfcServerFirst), kRfcClientFinal);
  EXPECT_EQ(c.Iterations(), 4096);
  EXPECT_FALSE(c.Verified());
  c.VerifyServerFinal(kRfcServerFinal);
  EXPECT_TRUE(c.Verified());
}

// PostgreSQL takes the user from the startup message, so the name may stay empty here.
TEST(TPgScramClientTest, EngineFormLeavesTheUserNameEmpty) {
  TPgScramClient c("pencil", TScramChannelBinding::None, {}, kRfcNonce);
  EXPECT_EQ(c.ClientFirstMessage(), std::string("n,,n=,r=") + kRfcNonce);
  EXPECT_STREQ(c.MechanismName(), "SCRAM-SHA-256");
}

// Comma and equals sign separate the attributes of a message, so inside a name they are written
// =2C and =3D: "a,b=c" becomes "a=2Cb=3Dc".
TEST(TPgScramClientTest, UserNameIsEscaped) {
  TPgScramClient c("x", TScramChannelBinding::None, {}, "abc", "a,b=c");
  EXPECT_EQ(c.ClientFirstMessage(), "n,,n=a=2Cb=3Dc,r=abc");
}

TEST(TPgScramClientTest, ChannelBindingHeadersAndData) {
  TBytes hash(32, 0xAB);
  TPgScramClient plus("pw", TScramChannelBinding::TlsServerEndPoint, hash, "NONCE");
  EXPECT_STREQ(plus.MechanismName(), "SCRAM-SHA-256-PLUS");
  EXPECT_EQ(plus.ClientFirstMessage(), "p=tls-server-end-point,,n=,r=NONCE");
  // The server nonce extends "NONCE", the salt is "salt" in Base64, and a single round keeps the
  // derivation short.
  std::string final = plus.ClientFinalMessage("r=NONCEserver,s=c2FsdA==,i=1");
  std::string header = "p=tls-server-end-point,,";
  TBytes cb(header.begin(), header.end());
  // The c attribute is the Base64 of the header followed directly by the raw certificate hash,
  // encoded as one run and not as two parts.
  cb.insert(cb.end(), hash.begin(), hash.end());
  std::string expectedCb = S(TBase64::Encode(cb));
  EXPECT_EQ(plus.ChannelBindingData(), expectedCb);
  // With position 0, rfind looks only at the start, so this is a prefix test; the proof after "p="
  // is left out of it.
  EXPECT_EQ(final.rfind("c=" + expectedCb + ",r=NONCEserver,p=", 0), 0u) << final;

  // The header "y" says that the client could bind the channel but does not use it here. No hash
  // follows, so the data is just "y,," in Base64, while "n,," below gives biws.
  TPgScramClient y("pw", TScramChannelBinding::ClientSupported, {}, "NONCE");
  EXPECT_EQ(y.ClientFirstMessage(), "y,,n=,r=NONCE");
  y.ClientFinalMessage("r=NONCEserver,s=c2FsdA==,i=1");
  EXPECT_EQ(y.ChannelBindingData(), "eSws");

  TPgScramClient n("pw", TScramChannelBinding::None, {}, "NONCE");
  n.ClientFinalMessage("r=NONCEserver,s=c2FsdA==,i=1");
  EXPECT_EQ(n.ChannelBindingData(), "biws");
}

TEST(TPgScramClientTest, PlusWithoutCertificateHashFails) {
  // Already the constructor raises, so no first message announcing a binding without data can be
  // made.
  EXPECT_THROW(TPgScramClient("pw", TScramChannelBinding::TlsServerEndPoint, {}, "N"), Exception);
}

struct BadServerFirst {
  const char* name;
  const char* message;
  const char* error;
};

// A nonce must start with the client's own and be longer, which "NONCE" and "NON" both fail.
// 4294967297 is 2^32 + 1 and would wrap to one iteration in 32 bits. The salt "====" is not empty
// as text but decodes to no bytes. The error column holds the exact text, which separates refused
// values from messages whose attributes do not follow the expected order.
const BadServerFirst kBadServerFirst[] = {
    {"foreign nonce", "r=OTHERNONCE123,s=c2FsdA==,i=4096", "Authentication failed"},
    {"nonce not extended", "r=NONCE,s=c2FsdA==,i=4096", "Authentication failed"},
    {"nonce shorter", "r=NON,s=c2FsdA==,i=4096", "Authentication failed"},
    {"empty salt", "r=NONCEx,s=,i=4096", "Authentication failed"},
    {"salt without bytes", "r=NONCEx,s=====,i=4096", "Authentication failed"},
    {"no salt", "r=NONCEx,i=4096", "Authentication failed"},
    {"zero iterations", "r=NONCEx,s=c2FsdA==,i=0", "Authentication failed"},
    {"negative iterations", "r=NONCEx,s=c2FsdA==,i=-1", "Authentication failed"},
    {"iterations overflow", "r=NONCEx,s=c2FsdA==,i=4294967297", "Authentication failed"},
    {"iterations not a number", "r=NONCEx,s=c2FsdA==,i=12a", "Authentication failed"},
    {"empty iterations", "r=NONCEx,s=c2FsdA==,i=", "Authentication failed"},
    {"mandatory extension", "m=ext,r=NONCEx,s=c2FsdA==,i=4096", "Unexpected server response"},
    {"unknown attribute", "r=NONCEx,x=1,s=c2FsdA==,i=4096", "Unexpected server response"},
    {"no iteration count", "r=NONCEx,s=c2FsdA==", "Unexpected server response"},
    {"empty message", "", "Unexpected server response"},
    {"server error", "e=other-error", "Unexpected server response"},
};

class ScramServerFirstTest : public testing::TestWithParam<BadServerFirst> {};

TEST_P(ScramServerFirstTest, IsRefused) {
  TPgScramClient c("pw", TScramChannelBinding::None, {}, "NONCE");
  try {
    c.ClientFinalMessage(GetParam().message);
    // FAIL records the failure and returns from the test, so the catch below is not reached by it.
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
  // The exchange is over: nothing can be verified afterwards.
  EXPECT_THROW(c.VerifyServerFinal("v=x"), Exception);
  EXPECT_FALSE(c.Verified());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScramServerFirstTest, testing::ValuesIn(kBadServerFirst),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "foreign
                           // nonce" becomes "foreign_nonce". Two cases must not become equal by
                           // this. The cast keeps isalnum defined for negative char values.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(TPgScramClientTest, WrongServerSignatureFails) {
  // The first differs from the right signature only in its last character, 5 for 4. Those are 57
  // and 56 in Base64 and differ in a bit that 32 bytes leave unused, so a lenient decoder would
  // yield equal bytes, yet it must be refused. The last is the right signature with an attribute
  // behind it, refused as well.
  const char* wrong[] = {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=", "v=", "", "e=invalid-proof",
                         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=,x=1"};
  for (const char* w : wrong) {
    // A client runs one exchange, so each wrong answer needs a new one taken up to the same point.
    TPgScramClient c("pencil", TScramChannelBinding::None, {}, kRfcNonce, "user");
    c.ClientFinalMessage(kRfcServerFirst);
    try {
      c.VerifyServerFinal(w);
      FAIL() << "accepted " << w;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Authentication failed");
    }
    EXPECT_FALSE(c.Verified());
  }
}

// The server's answer cannot be checked before the final message has been made, and that message
// can be made only once. The second part uses its own client, as the first has already failed.
TEST(TPgScramClientTest, OutOfOrderCallsFail) {
  TPgScramClient c("pencil", TScramChannelBinding::None, {}, kRfcNonce, "user");
  EXPECT_THROW(c.VerifyServerFinal(kRfcServerFinal), Exception);
  TPgScramClient d("pencil", TScramChannelBinding::None, {}, kRfcNonce, "user");
  d.ClientFinalMessage(kRfcServerFirst);
  EXPECT_THROW(d.ClientFinalMessage(kRfcServerFirst), Exception);
}

TEST(TPgScramClientTest, NewNoncesAre24UpperHexDigitsAndDiffer) {
  AnsiString a = TPgScramClient::NewClientNonce();
  AnsiString b = TPgScramClient::NewClientNonce();
  ASSERT_EQ(a.size(), 24u);
  for (char ch : a) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << a;
  EXPECT_NE(a, b);
  // Without a nonce argument the constructor draws one itself, of the same length as
  // NewClientNonce gives.
  TPgScramClient c("pw", TScramChannelBinding::None);
  EXPECT_EQ(c.ClientNonce().size(), 24u);
}

TEST(TPgScramClientTest, InvalidInjectedNonceIsRefused) {
  // A comma would end the nonce attribute early and let the rest pass for another one; a blank is
  // not among the characters a nonce may have.
  EXPECT_THROW(TPgScramClient("pw", TScramChannelBinding::None, {}, "a,b"), EArgumentException);
  EXPECT_THROW(TPgScramClient("pw", TScramChannelBinding::None, {}, "a b"), EArgumentException);
}

}  // namespace

namespace {

// Any server-first-message either passes or fails with the platform's exception: random
// texts over the characters that matter to the parser, and every prefix of a good one.
TEST(TPgScramClientTest, ArbitraryServerFirstMessagesFailCleanly) {
  // The comma stands twice, so it is drawn twice as often and the texts break into more
  // attributes.
  const std::string alphabet = "rsime=,,0123456789NONCEx+/";
  std::mt19937 rng(42);
  std::vector<std::string> inputs;
  const std::string good = "r=NONCEserver,s=c2FsdA==,i=2";
  // From the empty text up to the whole message, so the parser meets an end at each position.
  for (size_t n = 0; n <= good.size(); ++n) inputs.push_back(good.substr(0, n));
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 40, ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    // Half of the random texts get the right start of the nonce; otherwise nearly all would be
    // refused there and never reach the later attributes.
    if (i % 2 == 0) s = "r=NONCE" + s;
    // Keep any iteration count small: the derivation would run for every one of them.
    size_t it = s.find("i=");
    // Keeps "i=" and at most three characters, so no count goes above 999.
    if (it != std::string::npos && s.size() - it > 5) s.resize(it + 5);
    inputs.push_back(s);
  }
  int accepted = 0;
  for (const std::string& in : inputs) {
    TPgScramClient c("pw", TScramChannelBinding::None, {}, "NONCE");
    // Only Exception is caught: any other type thrown by the parser, such as one from the standard
    // library, leaves the loop and fails the test.
    try {
      std::string final = c.ClientFinalMessage(in);
      ++accepted;
      EXPECT_EQ(final.rfind("c=biws,r=NONCE", 0), 0u) << in;
    } catch (const Exception&) {
    }
  }
  EXPECT_GE(accepted, 1);  // the whole good message
}

}  // namespace
