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

TEST(RtlExcept, AssertionCarriesLocationAndThrows) {
  try {
    KY_ASSERT(1 == 2);
    FAIL() << "no throw";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failure ("), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("RtlTypes_test.cpp"), std::string::npos);
  }
}
