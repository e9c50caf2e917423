/*
 * Checks the low-level helpers for timestamps, raw memory and text. Timestamps go to date values
 * and back, and bad ones must raise. The copy must cope with overlapping ranges. The trims come in
 * two styles: one cuts the buffer in place and returns the new length, the other returns a new
 * string.
 */
#include "MemUtils.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(MemUtils, TimeStampToDateTime) {
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(TTimeStamp{43200000, 693594}), 0.5);
  // Before day zero the time of day is subtracted: day -5 with a quarter of a day gives -5.25.
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(TTimeStamp{21600000, 693594 - 5}), -5.25);
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(DateTimeToTimeStamp(EncodeDateTime(2021, 3, 28, 2, 30, 0, 5))),
                   EncodeDateTime(2021, 3, 28, 2, 30, 0, 5));
  // The fields are Time, then Date. A date of 0 or less is refused, and so is a negative time.
  for (TTimeStamp bad : {TTimeStamp{5, 0}, TTimeStamp{-1, 10}, TTimeStamp{0, -3}}) {
    try {
      TimeStampToDateTime(bad);
      FAIL();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"'" + FromLatin1(std::to_string(bad.Date)) + u"." +
                                 FromLatin1(std::to_string(bad.Time)) + u"' is not a valid timestamp");
    }
  }
}

TEST(MemUtils, CopyBufferOverlaps) {
  char buf[] = "abcdef";
  // A plain forward copy would read back its own output and leave "ababaf".
  CopyBuffer(buf, buf + 2, 3);
  EXPECT_STREQ(buf, "ababcf");
  CopyBuffer(buf + 1, buf, 0);
  // A zero or negative count copies nothing.
  CopyBuffer(buf + 1, buf, -4);
  EXPECT_STREQ(buf, "ababcf");
}

TEST(MemUtils, Utf16Strings) {
  char16_t dest[8];
  StrLCopyW(dest, u"abcdef", 3);
  EXPECT_EQ(UnicodeString(dest), u"abc");
  StrLCopyW(dest, u"ab", 5);
  EXPECT_EQ(UnicodeString(dest), u"ab");
  EXPECT_EQ(StrLenW(u"hello"), 5);
  EXPECT_EQ(StrLenW(u""), 0);
}

TEST(MemUtils, TrimsOfFixedWidthText) {
  char a[] = "AB  \0\0 ";
  // Blanks and NULs are both trimmed from the end, even when mixed.
  EXPECT_EQ(StrTrim(a, 7), 2);
  EXPECT_STREQ(a, "AB");
  char blanks[] = "   ";
  EXPECT_EQ(StrTrim(blanks, 3), 0);
  EXPECT_EQ(blanks[0], '\0');
  char16_t w[] = u"x y  ";
  EXPECT_EQ(StrTrimW(w, 5), 3);
  EXPECT_EQ(UnicodeString(w), u"x y");
  EXPECT_EQ(StrTrimmed("   ", 3), "");
  EXPECT_EQ(StrTrimmed("AB  \0x", 5), "AB");
  EXPECT_EQ(StrTrimmed("AB  "), "AB");
  EXPECT_EQ(StrTrimmedW(u"AB \0", 4), u"AB");
  EXPECT_EQ(StrTrimmedW(u" A "), u" A");
}
