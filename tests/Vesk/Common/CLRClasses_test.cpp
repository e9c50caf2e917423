// Text encodings: the shared objects, the code-page cache, conversions and their bounds.
#include "CLRClasses.h"

#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

TBytes Bytes(std::initializer_list<int> b) {
  TBytes out;
  for (int c : b) out.push_back(static_cast<Byte>(c));
  return out;
}
TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// ---- Shared objects ---------------------------------------------------------------------

TEST(Encodings, SharedObjects) {
  ASSERT_NE(Encoding::UTF8(), nullptr);
  EXPECT_EQ(Encoding::GetEncoding(CP_UTF8), Encoding::UTF8());
  EXPECT_EQ(Encoding::ANSI(), Encoding::Default());
  // The system code page is UTF-8 here, and 65001 is answered first.
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(Encoding::GetEncoding(static_cast<Integer>(GetACP())), Encoding::UTF8());
  // The system encoding is an object of its own, so it never passes for the UTF-8 one.
  EXPECT_NE(Encoding::Default(), Encoding::UTF8());
  EXPECT_NE(dynamic_cast<ANSIEncoding*>(Encoding::Default()), nullptr);
  EXPECT_FALSE(Encoding::Default()->IsSingleByte());
  EXPECT_FALSE(Encoding::UTF8()->IsSingleByte());
}

TEST(Encodings, CodePageComesFromTheCacheTheSecondTime) {
  Encoding* first = Encoding::GetEncoding(1251);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Encoding::GetEncoding(1251), first);
  auto* cp = dynamic_cast<CodePageEncoding*>(first);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->CodePage(), 1251);
  // Code page 0 is an entry of its own, converting as the system code page.
  Encoding* zero = Encoding::GetEncoding(0);
  EXPECT_NE(zero, Encoding::Default());
  EXPECT_NE(zero, Encoding::UTF8());
  EXPECT_EQ(Encoding::GetEncoding(0), zero);
}

TEST(Encodings, ManyThreadsAskForNewCodePagesAtOnce) {
  const std::vector<Integer> codePages = {1250, 1252, 1253, 1254, 1255, 1256, 1257, 1258,
                                          866,  874,  936,  949,  950,  20866, 21866, 28592,
                                          28595, 28597, 51949, 54936};
  const int threads = 8;
  std::latch start(threads);
  std::vector<std::map<Integer, Encoding*>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t i = 0; i < codePages.size(); ++i) {
        // Each thread walks the list from another place.
        Integer cp = codePages[(i + static_cast<size_t>(t) * 3) % codePages.size()];
        Encoding* e = Encoding::GetEncoding(cp);
        seen[static_cast<size_t>(t)][cp] = e;
        // Convert at once, so conversions overlap too.
        e->GetWideString(e->GetBytes(UnicodeStringView(u"abc")));
      }
    });
  }
  for (auto& th : pool) th.join();
  for (Integer cp : codePages) {
    Encoding* e = Encoding::GetEncoding(cp);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dynamic_cast<CodePageEncoding*>(e)->CodePage(), cp);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)][cp], e) << cp;
  }
}

TEST(Encodings, ConversionsOnOneObjectFromManyThreads) {
  Encoding* e = Encoding::GetEncoding(932);
  const UnicodeString text = u"\u65E5\u672C\u8A9E abc \u30C6\u30B9\u30C8";
  const TBytes expected = e->GetBytes(UnicodeStringView(text));
  std::vector<std::thread> pool;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (e->GetBytes(UnicodeStringView(text)) != expected) ++failures[static_cast<size_t>(t)];
        if (e->GetWideString(expected) != text) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// ---- Code-page round trips ----------------------------------------------------------------

struct TRoundTrip {
  Integer CodePage;
  UnicodeString Text;
  TBytes Encoded;
  bool SingleByte;
};

class CodePageRoundTrip : public ::testing::TestWithParam<TRoundTrip> {};

TEST_P(CodePageRoundTrip, EncodesAndDecodes) {
  const auto& c = GetParam();
  Encoding* e = Encoding::GetEncoding(c.CodePage);
  EXPECT_EQ(e->GetBytes(UnicodeStringView(c.Text)), c.Encoded);
  EXPECT_EQ(e->GetWideString(c.Encoded), c.Text);
  EXPECT_EQ(e->GetString(c.Encoded), c.Text);
  // 8-bit strings of the system code page go through UTF-16 both ways.
  EXPECT_EQ(e->GetAnsiString(c.Encoded), ToUtf8(c.Text));
  EXPECT_EQ(e->GetBytes(std::string_view(ToUtf8(c.Text))), c.Encoded);
  EXPECT_EQ(e->IsSingleByte(), c.SingleByte);
  EXPECT_LE(static_cast<Integer>(c.Encoded.size()),
            e->GetMaxByteCount(static_cast<Integer>(c.Text.size())));
  EXPECT_LE(static_cast<Integer>(c.Text.size()),
            e->GetMaxCharCount(static_cast<Integer>(c.Encoded.size())));
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, CodePageRoundTrip,
    ::testing::Values(
        TRoundTrip{1251, u"\u0410", Bytes({0xC0}), true},
        TRoundTrip{1251, u"\u041F\u0440\u0438\u0432\u0435\u0442!",
                   Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x21}), true},
        TRoundTrip{1252, u"\u00E9\u20AC", Bytes({0xE9, 0x80}), true},
        TRoundTrip{866, u"\u0410", Bytes({0x80}), true},
        TRoundTrip{20866, u"\u0410", Bytes({0xE1}), true},
        TRoundTrip{28591, u"\u00FF", Bytes({0xFF}), true},
        TRoundTrip{37, u"A", Bytes({0xC1}), true},
        TRoundTrip{932, u"\u65E5\u672C", Bytes({0x93, 0xFA, 0x96, 0x7B}), false},
        TRoundTrip{54936, u"\u20AC", Bytes({0xA2, 0xE3}), false},
        TRoundTrip{0, u"\u00E9", Bytes({0xC3, 0xA9}), false},
        TRoundTrip{65001, u"\u00E9\U0001F600", Bytes({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}), false},
        TRoundTrip{1200, u"A\u0410", Bytes({0x41, 0x00, 0x10, 0x04}), false},
        TRoundTrip{1201, u"A", Bytes({0x00, 0x41}), false},
        // Escape sequences switch to JIS X 0208 and back to ASCII at the end.
        TRoundTrip{50220, u"\u65E5a",
                   Bytes({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42, 0x61}), false}));

TEST(CodePageEncoding, MissingCharactersBecomeTheDefaultCharacter) {
  Encoding* e = Encoding::GetEncoding(1251);
  EXPECT_EQ(e->GetBytes(UnicodeStringView(u"a\u65E5b")), Bytes("a?b"));
  // An unpaired surrogate and a pair the code page lacks are one "?" each.
  EXPECT_EQ(e->GetBytes(UnicodeStringView(u"\xD800z\U0001F600")), Bytes("?z?"));
}

TEST(CodePageEncoding, InvalidBytesBecomeReplacementCharacters) {
  Encoding* e = Encoding::GetEncoding(932);
  // A lead byte at the end has no trail byte.
  EXPECT_EQ(e->GetWideString(Bytes({0x41, 0x82})), u"A\uFFFD");
  Encoding* utf8 = Encoding::GetEncoding(0);
  EXPECT_EQ(utf8->GetWideString(Bytes({0x41, 0xFF, 0x42})), u"A\uFFFDB");
}

TEST(CodePageEncoding, EmptyInputAndZeroCounts) {
  Encoding* e = Encoding::GetEncoding(1251);
  EXPECT_TRUE(e->GetBytes(UnicodeStringView()).empty());
  EXPECT_TRUE(e->GetWideString(TBytes{}).empty());
  TBytes src = Bytes({0xC0});
  EXPECT_TRUE(e->GetWideString(src, 0, 0).empty());
  EXPECT_TRUE(e->GetWideString(src, 0, -3).empty());
  TBytes out(2);
  EXPECT_EQ(e->GetBytes(UnicodeStringView(u"\u0410"), 1, 0, out, 0), 0);
}

TEST(CodePageEncoding, WritesIntoTheCallersArrayWithinItsBound) {
  Encoding* e = Encoding::GetEncoding(932);
  TBytes out(6, 0xEE);
  UnicodeString text = u"x\u65E5\u672C";
  EXPECT_EQ(e->GetBytes(UnicodeStringView(text), 2, 2, out, 1), 4);
  EXPECT_EQ(out, Bytes({0xEE, 0x93, 0xFA, 0x96, 0x7B, 0xEE}));

  // Three bytes of room for four: the system's "no buffer space", nothing past the room.
  std::vector<Byte> big(8, 0xEE);
  std::span<Byte> window(big.data(), 5);
  try {
    e->GetBytes(UnicodeStringView(text), 2, 2, window, 2);
    FAIL() << "no error";
  } catch (const EOSError& err) {
    EXPECT_NE(err.ErrorCode(), 0);
  }
  for (size_t i = 5; i < big.size(); ++i) EXPECT_EQ(big[i], 0xEE);
}

// A write that does not fit leaves every byte of the caller's array as it was, the room
// included: no lead byte of a character that did not fit, no characters before it.
TEST(CodePageEncoding, FailedWriteLeavesTheArrayAsItWas) {
  struct TCase {
    Integer CodePage;
    UnicodeString Text;
    Integer Room;
  };
  const TCase cases[] = {
      {932, u"\u65E5\u672C", 3},    // two double-byte characters, room for one and a half
      {932, u"a\u65E5", 2},          // the lead byte of the second would fit
      {54936, u"\U0001F600", 3},     // four bytes
      {50220, u"\u65E5", 4},         // escape, two bytes, escape back
      {1258, u"\u1EA0\u1EA0", 3},   // decomposed: base letter and tone mark each
  };
  for (const TCase& c : cases) {
    Encoding* e = Encoding::GetEncoding(c.CodePage);
    TBytes out(static_cast<size_t>(c.Room) + 2, 0xEE);
    std::span<Byte> room(out.data() + 1, static_cast<size_t>(c.Room));
    EXPECT_THROW(e->GetBytes(UnicodeStringView(c.Text), 1, static_cast<Integer>(c.Text.size()), room, 0),
                 EOSError)
        << c.CodePage;
    EXPECT_EQ(out, TBytes(out.size(), 0xEE)) << c.CodePage;
    const std::string narrow = ToUtf8(c.Text);
    EXPECT_THROW(e->GetBytes(std::string_view(narrow), 1, static_cast<Integer>(narrow.size()), room, 0),
                 Exception)
        << c.CodePage;
    EXPECT_EQ(out, TBytes(out.size(), 0xEE)) << c.CodePage;
  }
}

// Converters that decompose precomposed letters write more bytes than units: such a code
// page is not single-byte, and its bound covers what it writes.
TEST(CodePageEncoding, DecomposingCodePagesSizeWhatTheyWrite) {
  struct TCase {
    Integer CodePage;
    UnicodeString Text;
    TBytes Encoded;
  };
  const TCase cases[] = {
      {1258, u"\u1EA0\u1EA0\u1EA0", Bytes({0x41, 0xF2, 0x41, 0xF2, 0x41, 0xF2})},
      {1258, u"\u1EA4", Bytes({0xC2, 0xEC})},
      {1255, u"\uFB2C", Bytes({0xF9, 0xCC, 0xD1})},
  };
  for (const TCase& c : cases) {
    Encoding* e = Encoding::GetEncoding(c.CodePage);
    ASSERT_EQ(e->GetBytes(UnicodeStringView(c.Text)), c.Encoded) << c.CodePage;
    EXPECT_FALSE(e->IsSingleByte()) << c.CodePage;
    const Integer bound = e->GetMaxByteCount(static_cast<Integer>(c.Text.size()));
    EXPECT_GE(bound, static_cast<Integer>(c.Encoded.size())) << c.CodePage;
    // An array of the bound's size takes the text.
    TBytes out(static_cast<size_t>(bound), 0);
    EXPECT_EQ(e->GetBytes(UnicodeStringView(c.Text), 1, static_cast<Integer>(c.Text.size()), out, 0),
              static_cast<Integer>(c.Encoded.size()))
        << c.CodePage;
  }
  // Plain single-byte code pages stay so.
  EXPECT_TRUE(Encoding::GetEncoding(1252)->IsSingleByte());
  EXPECT_EQ(Encoding::GetEncoding(1252)->GetMaxByteCount(3), 3);
}

TEST(CodePageEncoding, UnknownCodePageRaisesOnConversion) {
  Encoding* e = Encoding::GetEncoding(98765);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Encoding::GetEncoding(98765), e);
  EXPECT_FALSE(e->IsSingleByte());
  EXPECT_THROW(e->GetBytes(UnicodeStringView(u"a")), EOSError);
  EXPECT_THROW(e->GetWideString(Bytes("a")), EOSError);
}

// ---- UTF-8 and the system encoding --------------------------------------------------------

TEST(UTF8Encoding, EAcute) {
  Encoding* e = Encoding::UTF8();
  EXPECT_EQ(e->GetBytes(UnicodeStringView(u"\u00E9")), Bytes({0xC3, 0xA9}));
  TBytes b = Bytes({0xC3, 0xA9});
  EXPECT_EQ(e->GetWideString(b), u"\u00E9");
  EXPECT_EQ(e->GetWideString(b, 0, 0), u"");
  EXPECT_EQ(e->GetMaxByteCount(10), 30);
  EXPECT_EQ(e->GetMaxCharCount(10), 10);
}

TEST(UTF8Encoding, IntoTooSmallArrayRaisesAndWritesNothing) {
  Encoding* e = Encoding::UTF8();
  TBytes out(1, 0x11);
  try {
    e->GetBytes(UnicodeStringView(u"\u00E9"), 1, 1, out, 0);
    FAIL() << "no error";
  } catch (const EOSError&) {
    FAIL() << "wrong class";
  } catch (const Exception& err) {
    EXPECT_STREQ(err.what(), "Invalid buffer length");
  }
  EXPECT_EQ(out[0], 0x11);
}

// The 8-bit form answers the bytes it wrote, not the characters it took.
TEST(UTF8Encoding, EightBitFormAnswersTheByteCount) {
  Encoding* e = Encoding::UTF8();
  std::string text = "a\xC3\xA9" "b";  // "aéb": three characters, four bytes
  TBytes out(8, 0);
  EXPECT_EQ(e->GetBytes(std::string_view(text), 2, 2, out, 3), 3);
  EXPECT_EQ(out, Bytes({0, 0, 0, 0xC3, 0xA9, 'b', 0, 0}));
  TBytes tiny(2, 0x22);
  EXPECT_THROW(e->GetBytes(std::string_view(text), 1, 3, tiny, 0), Exception);
  EXPECT_EQ(tiny, Bytes({0x22, 0x22}));
}

TEST(UTF8Encoding, MalformedInputBecomesReplacementCharacters) {
  Encoding* e = Encoding::UTF8();
  EXPECT_EQ(e->GetWideString(Bytes({'a', 0xC3})), u"a\uFFFD");
  EXPECT_EQ(e->GetBytes(UnicodeStringView(u"\xDC00")), Bytes({0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(e->GetAnsiString(Bytes({'a', 0xFF})), "a\xEF\xBF\xBD");
  // Well-formed text is taken as it is.
  EXPECT_EQ(e->GetAnsiString(Bytes({'a', 0xC3, 0xA9, 0})), std::string("a\xC3\xA9\0", 4));
  EXPECT_EQ(e->GetBytes(std::string_view("\xF0\x9F\x98\x80")),
            Bytes({0xF0, 0x9F, 0x98, 0x80}));
}

TEST(ANSIEncoding, EightBitStringsPassUnchanged) {
  Encoding* e = Encoding::ANSI();
  std::string raw("\xFF\x00\x80z", 4);
  EXPECT_EQ(e->GetBytes(std::string_view(raw)), Bytes({0xFF, 0x00, 0x80, 'z'}));
  EXPECT_EQ(e->GetAnsiString(Bytes({0xFF, 0x00, 0x80})), std::string("\xFF\x00\x80", 3));
  EXPECT_EQ(e->GetAnsiString(Bytes({1, 2, 3, 4}), 1, 2), std::string("\x02\x03"));
  TBytes out(4, 0);
  EXPECT_EQ(e->GetBytes(std::string_view(raw), 2, 3, out, 1), 3);
  EXPECT_EQ(out, Bytes({0, 0x00, 0x80, 'z'}));
  EXPECT_EQ(e->GetWideString(Bytes({0xD0, 0x90})), u"\u0410");
  EXPECT_EQ(e->GetMaxByteCount(10), 30);
}

// One UTF-16 unit may take several bytes: the units are converted, not the bytes at their
// positions.
TEST(ANSIEncoding, WideRangeIsConvertedWhole) {
  Encoding* e = Encoding::ANSI();
  TBytes out(5, 0);
  EXPECT_EQ(e->GetBytes(UnicodeStringView(u"x\u00E9\u0410"), 2, 2, out, 0), 4);
  EXPECT_EQ(out, Bytes({0xC3, 0xA9, 0xD0, 0x90, 0}));
}

// ---- Bounds of the range forms ------------------------------------------------------------

struct TBadRange {
  const char* Name;
  Integer Index;
  Integer Count;
  Integer ByteIndex;
};

class EncodingRanges : public ::testing::TestWithParam<Integer> {};

TEST_P(EncodingRanges, RangesOutsideTheirStringOrArrayRaise) {
  Encoding* e = Encoding::GetEncoding(GetParam());
  const UnicodeString wide = u"abcd";
  const std::string narrow = "abcd";
  TBytes out(4, 0x33);
  const TBadRange writes[] = {
      {"char index 0", 0, 1, 0},     {"char index past end", 5, 1, 0},
      {"count past end", 2, 4, 0},   {"negative byte index", 1, 1, -1},
      {"byte index past end", 1, 1, 5},
      {"no room", 1, 4, 1},
  };
  for (const auto& w : writes) {
    EXPECT_ANY_THROW(e->GetBytes(UnicodeStringView(wide), w.Index, w.Count, out, w.ByteIndex))
        << w.Name;
    EXPECT_ANY_THROW(e->GetBytes(std::string_view(narrow), w.Index, w.Count, out, w.ByteIndex))
        << w.Name;
  }
  EXPECT_EQ(e->GetBytes(UnicodeStringView(wide), 1, 4, out, 0), 4);
  EXPECT_EQ(out, Bytes("abcd"));

  const TBytes in = Bytes("abcd");
  const TBadRange reads[] = {{"negative index", -1, 1, 0},
                             {"index past end", 5, 1, 0},
                             {"count past end", 1, 4, 0}};
  for (const auto& r : reads) {
    EXPECT_THROW(e->GetWideString(in, r.Index, r.Count), EArgumentException) << r.Name;
    EXPECT_THROW(e->GetAnsiString(in, r.Index, r.Count), EArgumentException) << r.Name;
  }
  EXPECT_EQ(e->GetWideString(in, 1, 3), u"bcd");
  EXPECT_EQ(e->GetAnsiString(in, 4, 0), "");
}

INSTANTIATE_TEST_SUITE_P(AllKinds, EncodingRanges, ::testing::Values(65001, 1252, 932, 0));

// Writing into an array without room (an empty one, a null span, or an index at the end)
// raises like any other array that is too small; nothing is written, nothing aborts.
TEST(Encodings, EmptyOrNullOutputArraysRaise) {
  std::vector<std::pair<const char*, Encoding*>> encodings = {
      {"utf-8", Encoding::UTF8()},         {"system", Encoding::Default()},
      {"1252", Encoding::GetEncoding(1252)}, {"932", Encoding::GetEncoding(932)},
      {"50220", Encoding::GetEncoding(50220)}, {"0", Encoding::GetEncoding(0)}};
  TBytes emptyArray;
  TBytes full(2, 0x44);
  const std::pair<const char*, std::span<Byte>> rooms[] = {
      {"empty TBytes", std::span<Byte>(emptyArray)},
      {"null span", std::span<Byte>()},
      {"index at the end", std::span<Byte>(full)},
  };
  for (const auto& [name, e] : encodings) {
    for (const auto& [roomName, room] : rooms) {
      const Integer at = static_cast<Integer>(room.size());
      const std::string what = std::string(name) + ", " + roomName;
      EXPECT_THROW(e->GetBytes(UnicodeStringView(u"a"), 1, 1, room, at), Exception) << what;
      EXPECT_THROW(e->GetBytes(std::string_view("a"), 1, 1, room, at), Exception) << what;
      // Nothing to write: nothing needed.
      EXPECT_EQ(e->GetBytes(UnicodeStringView(u"a"), 1, 0, room, at), 0) << what;
      EXPECT_EQ(e->GetBytes(std::string_view("a"), 1, 0, room, at), 0) << what;
    }
  }
  EXPECT_EQ(full, TBytes(2, 0x44));
  // The code pages raise the system's error, UTF-8 its own text.
  EXPECT_THROW(Encoding::GetEncoding(1252)->GetBytes(UnicodeStringView(u"a"), 1, 1, std::span<Byte>(), 0),
               EOSError);
  try {
    Encoding::UTF8()->GetBytes(UnicodeStringView(u"a"), 1, 1, std::span<Byte>(), 0);
    FAIL() << "no error";
  } catch (const Exception& err) {
    EXPECT_STREQ(err.what(), "Invalid buffer length");
  }
}

TEST(Encodings, SystemEncodingRangesRaiseToo) {
  Encoding* e = Encoding::Default();
  TBytes out(2);
  EXPECT_THROW(e->GetBytes(std::string_view("abc"), 1, 3, out, 0), Exception);
  EXPECT_THROW(e->GetBytes(std::string_view("abc"), 3, 2, out, 0), EArgumentException);
  EXPECT_THROW(e->GetWideString(Bytes("ab"), 1, 2), EArgumentException);
  EXPECT_EQ(e->GetBytes(std::string_view("abc"), 2, 2, out, 0), 2);
  EXPECT_EQ(out, Bytes("bc"));
}

TEST(Encodings, MaxByteCount) {
  EXPECT_EQ(Encoding::GetEncoding(1251)->GetMaxByteCount(10), 10);
  EXPECT_GE(Encoding::GetEncoding(932)->GetMaxByteCount(10), 20);
  EXPECT_EQ(Encoding::GetEncoding(1251)->GetMaxCharCount(10), 10);
  EXPECT_THROW(Encoding::UTF8()->GetMaxByteCount(0x7FFFFFFF), EArgumentException);
}

}  // namespace
