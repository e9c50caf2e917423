// Base64: the RFC 4648 examples, the lenient decoding and OpenSSL's encoder as a reference.
#include "KyBase64.h"

#include "RtlExcept.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace {

// Checks TBase64 against fixed strings and, on random data, against OpenSSL's encoder. Two helpers
// turn text into byte arrays and back, so expected values can be written as plain strings. Whole
// arrays are tested first, then the forms that take a start and a count, and finally the internal
// loops, which write to a buffer supplied by the caller.
TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

struct TVector {
  const char* Plain;
  const char* Encoded;
};

class Base64Rfc4648 : public ::testing::TestWithParam<TVector> {};

TEST_P(Base64Rfc4648, EncodesAndDecodes) {
  EXPECT_EQ(Text(TBase64::Encode(Bytes(GetParam().Plain))), GetParam().Encoded);
  EXPECT_EQ(Text(TBase64::Decode(Bytes(GetParam().Encoded))), GetParam().Plain);
}

INSTANTIATE_TEST_SUITE_P(Section10, Base64Rfc4648,
                         ::testing::Values(TVector{"", ""}, TVector{"f", "Zg=="},
                                           TVector{"fo", "Zm8="}, TVector{"foo", "Zm9v"},
                                           TVector{"foob", "Zm9vYg=="},
                                           TVector{"fooba", "Zm9vYmE="},
                                           TVector{"foobar", "Zm9vYmFy"},
                                           TVector{"abc", "YWJj"}));

// Decoding skips what is not in the alphabet and stops at the first pad character.
struct TLenientCase {
  std::string Encoded;
  std::string Plain;
};

class Base64Lenient : public ::testing::TestWithParam<TLenientCase> {};

TEST_P(Base64Lenient, Decodes) {
  EXPECT_EQ(Text(TBase64::Decode(Bytes(GetParam().Encoded))), GetParam().Plain);
}

// Only whole bytes are returned. Three characters carry 18 bits, so YWI gives two bytes, while the
// lone Z at the end of YWJjZ carries 6 bits and is dropped. The characters - and _ are skipped
// like any others outside the alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Lenient,
    ::testing::Values(TLenientCase{"YWI", "ab"},            // no pad character
                      TLenientCase{"YWI=", "ab"},
                      TLenientCase{"YW\r\nJj", "abc"},      // line break
                      TLenientCase{"Y W J j", "abc"},       // blanks
                      TLenientCase{"YQ==YWJj", "a"},        // nothing after "=" is read
                      TLenientCase{"=YWJj", ""},
                      TLenientCase{"YW\xc3\xa9Jj", "abc"},  // characters above 127
                      TLenientCase{"YWJjZ", "abc"},         // a lone trailing character
                      TLenientCase{"Z", ""},
                      TLenientCase{"!*-_", ""}));

TEST(Base64, EncodedLengthAndPadding) {
  EXPECT_TRUE(TBase64::Encode(TBytes{}).empty());
  EXPECT_EQ(Text(TBase64::Encode(TBytes{0xff})), "/w==");
  EXPECT_EQ(Text(TBase64::Encode(TBytes{0xff, 0xfe})), "//4=");
  // These 24 bits split into 62, 63, 62, 63, which covers the last two characters of the alphabet.
  EXPECT_EQ(Text(TBase64::Encode(TBytes{0xfb, 0xff, 0xbf})), "+/+/");
  EXPECT_TRUE(TBase64::Decode(TBytes{}).empty());
}

TEST(Base64, RandomDataAgreesWithOpenSslAndRoundTrips) {
  // The fixed seed repeats the same data on every run, so a failure can be reproduced.
  std::mt19937 rng(4648);
  for (int round = 0; round < 300; ++round) {
    TBytes data(rng() % 200);
    for (auto& c : data) c = static_cast<Byte>(rng());
    TBytes encoded = TBase64::Encode(data);
    // EVP_EncodeBlock also writes a terminating zero that its result does not count, hence the
    // extra byte and the later resize. For 4 bytes the buffer has 9 characters and n is 8.
    std::string reference(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data.data(),
                            static_cast<int>(data.size()));
    reference.resize(static_cast<size_t>(n));
    ASSERT_EQ(Text(encoded), reference);
    ASSERT_EQ(TBase64::Decode(encoded), data);
  }
}

TEST(Base64, RangeForms) {
  TBytes data = Bytes("xxabcxx");
  EXPECT_EQ(Text(TBase64::Encode(data, 2, 3)), "YWJj");
  TBytes text = Bytes("..YWJj..");
  EXPECT_EQ(Text(TBase64::Decode(text, 2, 4)), "abc");
  // A start equal to the length is valid when the count is 0; one position further raises even
  // then.
  EXPECT_TRUE(TBase64::Encode(data, 7, 0).empty());
}

TEST(Base64, RangeOutsideTheInputRaises) {
  TBytes data = Bytes("abc");
  // Start 1 plus count 3 reaches 4, one past the end of the three bytes.
  EXPECT_THROW(TBase64::Encode(data, 1, 3), ERangeError);
  EXPECT_THROW(TBase64::Encode(data, -1, 1), ERangeError);
  EXPECT_THROW(TBase64::Decode(data, 4, 0), ERangeError);
  EXPECT_THROW(TBase64::Decode(data, 0, -1), ERangeError);
}

TEST(Base64, InternalLoopsRefuseAShortOutput) {
  TBytes data = Bytes("abcd");
  // Four bytes encode to 8 characters, so 7 is one too few.
  TBytes out(7);
  EXPECT_THROW(TBase64::InternalEncode(data, out), EArgumentException);
  TBytes text = Bytes("YWJjZA==");
  // Five bytes could hold the 4-byte result but are refused: the check asks for 3 bytes per 4
  // characters, pad characters included, so 6 for this text. The return value tells how many were
  // written.
  TBytes small(5);
  EXPECT_THROW(TBase64::InternalDecode(text, small), EArgumentException);
  TBytes enough(6);
  EXPECT_EQ(TBase64::InternalDecode(text, enough), 4u);
}

}  // namespace
