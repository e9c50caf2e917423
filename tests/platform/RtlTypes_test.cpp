#include "RtlExcept.h"
#include "RtlTypes.h"

#include <gtest/gtest.h>

TEST(RtlTypes, Utf8RoundTripAndFailures) {
  std::string out;
  ASSERT_TRUE(SysUtf16ToUtf8(u"A\u00e9\u20ac\U0001F600", out));
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  UnicodeString back;
  ASSERT_TRUE(SysUtf8ToUtf16(out, back));
  EXPECT_EQ(back, u"A\u00e9\u20ac\U0001F600");
  UnicodeString lone(1, static_cast<char16_t>(0xD800));
  EXPECT_FALSE(SysUtf16ToUtf8(lone, out));
  EXPECT_FALSE(SysUtf8ToUtf16("\xC0\x80", back));  // overlong
  EXPECT_FALSE(SysUtf8ToUtf16("\xE2\x82", back));  // truncated
}

// The lenient decoder: every byte that starts no valid sequence becomes one U+FFFD, and the
// decoding goes on at the next byte.
struct FromUtf8Case {
  std::string_view In;
  std::u16string_view Out;
};

class FromUtf8Test : public ::testing::TestWithParam<FromUtf8Case> {};

TEST_P(FromUtf8Test, Decodes) {
  EXPECT_EQ(FromUtf8(GetParam().In), UnicodeString(GetParam().Out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromUtf8Test,
    ::testing::Values(FromUtf8Case{"", u""}, FromUtf8Case{"plain ascii", u"plain ascii"},
                      FromUtf8Case{std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
                      FromUtf8Case{"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"A\u00e9\u20ac\U0001F600z"},
                      FromUtf8Case{"\xF0\x9F\x98\x80", u"\U0001F600"},  // two units from four bytes
                      // ASCII runs longer than eight bytes, a sequence right after or across them
                      FromUtf8Case{"12345678\xC3\xA9", u"12345678\u00e9"},
                      FromUtf8Case{"1234567\xC3\xA9" "abcdefghij", u"1234567\u00e9abcdefghij"},
                      FromUtf8Case{"\xFF\xFE", u"\uFFFD\uFFFD"},
                      FromUtf8Case{"ab\xE2\x82", u"ab\uFFFD\uFFFD"},         // truncated at the end
                      FromUtf8Case{"\xC0\x80x", u"\uFFFD\uFFFDx"},           // overlong
                      FromUtf8Case{"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}));  // a surrogate

TEST(RtlExcept, AssertionCarriesLocationAndThrows) {
  try {
    KY_ASSERT(1 == 2);
    FAIL() << "no throw";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failure ("), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("RtlTypes_test.cpp"), std::string::npos);
  }
}
