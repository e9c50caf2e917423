// The wire buffer: big-endian writers and readers, length blocks, one write per flush,
// string reads with and without a count across read-buffer refills, and the framing checks
// that keep every read inside its message.
#include "PgSQLNet.h"

#include "CLRClasses.h"
#include "PgFakeVio.h"
#include "PgWire.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using PgWire::Concat;
using PgWire::Hex;
using PgWire::I16;
using PgWire::I32;

// Drives the wire buffer over a fake channel that serves prepared bytes and records writes, read
// calls and closing. Writers are checked in the write buffer or, after a flush, in what reached
// the channel; readers draw on the served bytes through the read buffer, which refills in small
// pieces when MaxChunk is set. BeginMessage puts a limit on the reads that follow, and EndMessage
// or SkipMessage ends it; breaking that limit throws a protocol error and closes the channel. The
// parameterized fixtures further down inherit this pair of net and channel.
class PgSQLNetTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    // The pointer is taken before the move, because the net owns the channel afterwards. Tests
    // look at Vio->Closed after an error, so they rely on the net closing the channel without
    // destroying it.
    Vio = vio.get();
    Net.SetVio(std::move(vio));
  }

  // Holds only what has not been flushed yet.
  TBytes Out() const { return Net.WriteBuffer(); }

  TPgSQLNet Net;
  TPgFakeVio* Vio = nullptr;
};

TEST_F(PgSQLNetTest, IntegersAndFloatsGoOutBigEndian) {
  Net.WriteInt32(-1);
  Net.WriteInt16(1);
  Net.WriteDouble(1.0);
  Net.WriteSingle(1.0f);
  Net.WriteInt64(0x0102030405060708LL);
  Net.WriteWord(0xABCD);
  // In order: -1 as four FF, 00 01, the double 3F F0 and six zeros, the single 3F 80 00 00, the
  // eight bytes 01 to 08, then AB CD. Nothing is put between the values.
  EXPECT_EQ(Hex(Out()), "FF FF FF FF 00 01 3F F0 00 00 00 00 00 00 3F 80 00 00 01 02 03 04 05 06 07 08 AB CD");
}

TEST_F(PgSQLNetTest, ReadersTakeMostSignificantFirst) {
  Vio->Serve(TBytes{0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0x80, 0, 0,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
  EXPECT_EQ(Net.ReadInt16(), -2);
  // The top bit is set, so a reader that went through a signed value would show up here.
  EXPECT_EQ(Net.ReadCardinal(), 0x80000001u);
  EXPECT_EQ(Net.ReadDouble(), 1.0);
  EXPECT_EQ(Net.ReadSingle(), 1.0f);
  EXPECT_EQ(Net.ReadInt64(), -2);
}

TEST_F(PgSQLNetTest, MessageBlockCountsItselfAndValueBlockDoesNot) {
  Net.WriteByte('Q');
  Net.EnterSizeBlock();
  Net.WriteString(u"SELECT 1");
  // With true the length counts its own four bytes: 4 + 8 letters + 1 zero = 13, or 0D. The type
  // byte Q was written before the block and is not counted.
  Net.LeaveSizeBlock(true);
  EXPECT_EQ(Hex(Out()), "51 00 00 00 0D 53 45 4C 45 43 54 20 31 00");

  Net.ClearWriteBuffer();
  Net.EnterSizeBlock();
  Net.WriteInt32(7);
  // With false only the contents count, here the four bytes of the integer.
  Net.LeaveSizeBlock(false);
  EXPECT_EQ(Hex(Out()), "00 00 00 04 00 00 00 07");
}

TEST_F(PgSQLNetTest, NestedBlocksArePatchedIndependently) {
  Net.WriteByte('B');
  Net.EnterSizeBlock();
  Net.WriteInt16(1);
  Net.EnterSizeBlock();
  Net.WriteBytes(TBytes{1, 2, 3});
  // Blocks close from the inside out. The inner length is 3; the outer one counts itself, the
  // Int16 and the whole inner block with its length field: 4 + 2 + 4 + 3 = 13, or 0D.
  Net.LeaveSizeBlock(false);
  Net.LeaveSizeBlock(true);
  EXPECT_EQ(Hex(Out()), "42 00 00 00 0D 00 01 00 00 00 03 01 02 03");
  EXPECT_EQ(Net.SizeBlockDepth(), 0);
}

TEST_F(PgSQLNetTest, FlushSendsEverythingInOneWrite) {
  // An empty buffer yields false and does not touch the channel.
  EXPECT_FALSE(Net.FlushSend());
  EXPECT_EQ(Vio->WriteCalls, 0);
  Net.WriteAnsiString("abc");
  Net.WriteInt32(5);
  EXPECT_TRUE(Net.FlushSend());
  EXPECT_EQ(Vio->WriteCalls, 1);
  EXPECT_EQ(Hex(Vio->Written), "61 62 63 00 00 00 00 05");
  // A sent buffer must be empty, or the next flush would send the same bytes again.
  EXPECT_EQ(Net.GetWriteBufferSize(), 0);
}

TEST_F(PgSQLNetTest, FailedSendIsFatal) {
  Vio->FailWrites = true;
  Net.WriteByte(1);
  try {
    Net.FlushSend();
    // Reached only if nothing was thrown. FAIL records the failure and returns; it throws nothing
    // itself, so the handler below does not see it.
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), u"10054");
  }
}

TEST_F(PgSQLNetTest, ZeroCharacterInTextIsRefusedBeforeAnythingIsAppended) {
  // The explicit length keeps the zero inside the text; built from the bare literal it would end
  // after the a. On the wire a zero ends a text, so the rest would be taken for the next field.
  EXPECT_THROW(Net.WriteString(UnicodeString(u"a\0b", 3)), EPgError);
  EXPECT_THROW(Net.WriteAnsiString(std::string("a\0b", 3)), EPgError);
  // The check has to come before the copy, otherwise a refused text would leave its first part in
  // the buffer for the next flush.
  EXPECT_EQ(Net.GetWriteBufferSize(), 0);
}

TEST_F(PgSQLNetTest, TextsUseTheClientEncoding) {
  Net.SetClientEncoding(Encoding::UTF8());
  Net.WriteString(u"\u00e9");
  EXPECT_EQ(Hex(Out()), "C3 A9 00");
  Vio->Serve(TBytes{0xC3, 0xA9, 0});
  EXPECT_EQ(Net.ReadString(-1), u"\u00e9");
}

TEST_F(PgSQLNetTest, ZeroTerminatedReadConsumesTheTerminator) {
  Vio->Serve(std::string("abc\0Z", 5));
  // A count of -1 means to read up to the zero. The Z that follows shows that the zero was taken
  // from the stream but not put in the text.
  EXPECT_EQ(Net.ReadString(-1), u"abc");
  EXPECT_EQ(Net.ReadByte(), 'Z');
}

TEST_F(PgSQLNetTest, CountZeroReadsNothing) {
  Vio->Serve("x");
  Integer count = 0;
  // Zero is a real count, unlike -1, and must not wait for the channel: no read call is made and
  // the x is still there afterwards.
  EXPECT_TRUE(Net.ReadStringAsBytes(count).empty());
  EXPECT_EQ(Net.ReadString(0), u"");
  EXPECT_EQ(Vio->ReadCalls, 0);
  EXPECT_EQ(Net.ReadByte(), 'x');
}

TEST_F(PgSQLNetTest, ShortStringsShareOneBufferLongOnesGetTheirOwn) {
  Vio->Serve(std::string(10, 'a') + std::string(10, 'b'));
  Integer c1 = 10;
  const Byte* p1 = Net.ReadStringAsBytes(c1).data();
  Integer c2 = 10;
  const std::span<const Byte> s2 = Net.ReadStringAsBytes(c2);
  // Both spans start at the same address, so the second read has overwritten the first value. A
  // caller must use or copy a span before the next read.
  EXPECT_EQ(p1, s2.data());
  EXPECT_EQ(c2, 10);
  EXPECT_EQ(s2[9], 'b');

  const std::string big(100000, 'x');
  Vio->Serve(big + "!");
  Integer count = 100000;
  const std::span<const Byte> s = Net.ReadStringAsBytes(count);
  EXPECT_EQ(count, 100000);
  // A value of 100000 bytes does not go in the shared buffer but gets memory of its own.
  EXPECT_NE(s.data(), p1);
  EXPECT_EQ(std::string(s.begin(), s.end()), big);
  EXPECT_GE(Vio->ReadCalls, 3);  // the value spans at least two refills
  EXPECT_EQ(Net.ReadByte(), '!');
}

TEST_F(PgSQLNetTest, CountedReadConsumesExactlyItsBytesEvenWithAZeroInside) {
  Vio->Serve(std::string("ab\0cdZ", 6));
  Integer count = 5;
  const std::span<const Byte> s = Net.ReadStringAsBytes(count);
  // The count goes in as the number of bytes to take and comes back as the length of the text
  // before the first zero, 5 and then 2. All five bytes leave the stream, so the next read meets
  // the Z.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(s.begin(), s.end()), "ab");
  EXPECT_EQ(Net.ReadByte(), 'Z');
}

TEST_F(PgSQLNetTest, ReadsContinueAcrossRefillsInTheMiddleOfAValue) {
  // One byte per refill puts a boundary between any two bytes, so each value here has to be
  // assembled from several refills.
  Vio->MaxChunk = 1;
  Vio->Serve(TBytes{0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 'h', 'i', 0});
  EXPECT_EQ(Net.ReadInt32(), 0x102);
  EXPECT_EQ(Net.ReadWord(), 3);
  EXPECT_EQ(Net.ReadString(-1), u"hi");
}

TEST_F(PgSQLNetTest, PeerClosingDuringAReadIsFatal) {
  Vio->Serve(TBytes{0x00, 0x01});
  try {
    // Only two of the four bytes come before the channel runs dry; the half value must not be
    // returned.
    Net.ReadInt32();
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.Severity(), sFatal);
    // The cast reaches the numeric code of the base class, which the textual ErrorCode of EPgError
    // hides.
    EXPECT_EQ(static_cast<const EKyError&>(e).ErrorCode(), 0);
  }
}

TEST_F(PgSQLNetTest, SkipAcrossRefills) {
  // 100 is 14 times 7 plus 2, so the skip ends inside a chunk and must leave the rest of it
  // unread.
  Vio->MaxChunk = 7;
  Vio->Serve(std::string(100, '-') + "Y");
  Net.FlushReceive(100);
  EXPECT_EQ(Net.ReadByte(), 'Y');
}

// ---- Framing -------------------------------------------------------------------------------

struct BadLength {
  // The length as it stands on the wire, its own four bytes included.
  Integer Length;
};

class PgSQLNetLengthTest : public PgSQLNetTest, public ::testing::WithParamInterface<BadLength> {};

TEST_P(PgSQLNetLengthTest, InvalidLengthIsAProtocolError) {
  try {
    Net.BeginMessage('T', GetParam().Length);
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), u"08P01");
    EXPECT_NE(e.Message().find(u"invalid length"), UnicodeString::npos) << ToUtf8(e.Message());
    // The header is refused before any body byte is read, and since the start of the next message
    // is then unknown, the channel is closed.
    EXPECT_TRUE(Vio->Closed);
  }
}

// The length includes its own four bytes, so 3 lies just below the smallest possible one. The last
// value is the first above the limit.
INSTANTIATE_TEST_SUITE_P(Lengths, PgSQLNetLengthTest,
                         ::testing::Values(BadLength{3}, BadLength{0}, BadLength{-1}, BadLength{0x7FFFFFFF},
                                           BadLength{PgMaxMessageLength + 1}));

TEST_F(PgSQLNetTest, ReadsStayInsideTheirMessage) {
  Vio->Serve(TBytes{0, 0, 0, 1, 0, 0, 0, 2});
  // The body has six bytes: the first integer takes four and leaves two, so the second is refused
  // although eight bytes were served.
  Net.BeginMessage('K', 4 + 6);
  EXPECT_EQ(Net.ReadInt32(), 1);
  EXPECT_EQ(Net.MessageBytesLeft(), 2);
  EXPECT_THROW(Net.ReadInt32(), EPgError);
  // The error also ends the message, so no old limit is left behind.
  EXPECT_FALSE(Net.InMessage());
}

TEST_F(PgSQLNetTest, UnterminatedTextInsideAMessageIsAProtocolError) {
  Vio->Serve(std::string("abcdef\0", 7));
  // The body is only abc; the zero stands three bytes further on, in what would be the next
  // message. The search has to stop at the end of the body and report the missing zero.
  Net.BeginMessage('S', 4 + 3);
  try {
    Net.ReadString(-1);
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"08P01");
    EXPECT_NE(e.Message().find(u"terminating zero"), UnicodeString::npos);
  }
}

TEST_F(PgSQLNetTest, LongTerminatedTextInsideAMessageIsReadWhole) {
  const std::string text(70000, 'w');
  Vio->Serve(text + std::string(1, '\0'));
  // Inside a message the body length bounds the search for the zero, so this text may be longer
  // than the bound that applies outside one.
  Net.BeginMessage('E', 4 + 70001);
  Integer count = -1;
  const std::span<const Byte> s = Net.ReadStringAsBytes(count);
  EXPECT_EQ(count, 70000);
  EXPECT_EQ(std::string(s.begin(), s.end()), text);
  // Passes only if the zero was counted as read: 70000 bytes and one more fill the body.
  Net.EndMessage();
}

TEST_F(PgSQLNetTest, UnterminatedTextOutsideAMessageFailsAfter64K) {
  Vio->Serve(std::string(70000, 'w'));
  // Without a message there is no length to stop at, so a fixed bound keeps a peer that sends no
  // zero from growing the text without end.
  EXPECT_THROW(Net.ReadString(-1), EPgError);
}

TEST_F(PgSQLNetTest, AfterAProtocolErrorNothingBufferedIsReadAnyMore) {
  Vio->RefuseAfterClose = true;
  Vio->Serve(Concat({TBytes{0, 0, 0, 1}, PgWire::ReadyForQuery()}));  // all of it lands in the buffer
  // Two body bytes are too few for the integer, which provokes the error while a complete further
  // message is already buffered.
  Net.BeginMessage('K', 4 + 2);
  EXPECT_THROW(Net.ReadInt32(), EPgError);
  EXPECT_TRUE(Vio->Closed);
  // Closing the channel is not enough: the buffered bytes have to go too, or later reads would be
  // answered from them.
  EXPECT_EQ(Net.GetReadBufferAvailable(), 0);
  EXPECT_THROW(Net.ReadByte(), SocketException);  // the closed channel, not a stale 'Z'
}

TEST_F(PgSQLNetTest, BodyLongerThanItsContentsIsAProtocolError) {
  Vio->Serve(TBytes{1, 2, 3});
  Net.BeginMessage('1', 4 + 3);
  Net.ReadByte();
  // One of three bytes was read. The two left over would be taken for the header of the next
  // message.
  EXPECT_THROW(Net.EndMessage(), EPgError);
}

TEST_F(PgSQLNetTest, SkipMessageLeavesTheStreamAtTheNextMessage) {
  Vio->Serve(TBytes{9, 9, 9, 'Z'});
  Net.BeginMessage('N', 4 + 3);
  // Drops the unread rest of the body, which EndMessage would refuse, and ends the message.
  Net.SkipMessage();
  EXPECT_FALSE(Net.InMessage());
  EXPECT_EQ(Net.ReadByte(), 'Z');
}

TEST_F(PgSQLNetTest, OutgoingMessageOverTheLimitIsRefused) {
  Net.SetMaxMessageLength(16);
  Net.WriteByte('Q');
  Net.EnterSizeBlock();
  Net.WriteBytes(TBytes(12, 'x'));
  // The limit applies to the length field's value: 4 + 12 = 16 passes, 4 + 13 = 17 below does not.
  // The type byte is not counted.
  EXPECT_NO_THROW(Net.LeaveSizeBlock(true));  // 16 bytes: at the limit

  Net.DiscardWriteBuffer();
  Net.WriteByte('Q');
  Net.EnterSizeBlock();
  Net.WriteBytes(TBytes(13, 'x'));
  try {
    Net.LeaveSizeBlock(true);
    FAIL();
  } catch (const EPgError& e) {
    EXPECT_FALSE(e.IsFatalError());  // nothing was sent; the connection is fine
    EXPECT_NE(e.Message().find(u"too long"), UnicodeString::npos);
  }
}

// ---- Reading into a caller's buffer ---------------------------------------------------------------

// The caller sizes the buffer for the value's count bytes (and the zero). A text that grows
// when it is converted (an 8-bit client encoding becomes UTF-8, an invalid byte becomes
// U+FFFD) is cut at a character boundary rather than written past the buffer; the stream
// still moves on by exactly count bytes.
struct BufferReadCase {
  const char* Name;
  // The test body turns 0 into Encoding::UTF8(); other values are looked up by number.
  Integer CodePage;  // 0: UTF-8
  TBytes Value;
  // Used by the 8-bit test alone; the wide test checks only the bounds, the zero and the stream
  // position.
  const char* Expected;  // what the 8-bit reader stores (UTF-8 bytes)
};

class PgSQLNetBufferReadTest : public PgSQLNetTest, public ::testing::WithParamInterface<BufferReadCase> {};

TEST_P(PgSQLNetBufferReadTest, AnsiTextNeverPassesItsCount) {
  const BufferReadCase& c = GetParam();
  Net.SetClientEncoding(c.CodePage ? Encoding::GetEncoding(c.CodePage) : Encoding::UTF8());
  const Integer count = static_cast<Integer>(c.Value.size());
  Vio->Serve(c.Value);
  // The Z after the value shows whether exactly count bytes were taken, however much of the text
  // was stored.
  Vio->Serve("Z");
  // Room for count bytes and the zero, then 16 marks that must still be there afterwards; a write
  // past the end changes one of them.
  std::vector<char> buffer(static_cast<std::size_t>(count) + 1 + 16, '#');
  const Integer n = Net.ReadAnsiString(buffer.data(), count, true);
  EXPECT_LE(n, count);
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(n)), c.Expected);
  // The zero stands right after the stored text, which after a cut is before the end of the
  // buffer.
  EXPECT_EQ(buffer[static_cast<std::size_t>(n)], '\0');
  EXPECT_EQ(std::string(buffer.begin() + count + 1, buffer.end()), std::string(16, '#'));
  EXPECT_EQ(Net.ReadByte(), 'Z');
}

TEST_P(PgSQLNetBufferReadTest, WideTextNeverPassesItsCount) {
  const BufferReadCase& c = GetParam();
  Net.SetClientEncoding(c.CodePage ? Encoding::GetEncoding(c.CodePage) : Encoding::UTF8());
  const Integer count = static_cast<Integer>(c.Value.size());
  Vio->Serve(c.Value);
  Vio->Serve("Z");
  std::vector<char16_t> buffer(static_cast<std::size_t>(count) + 1 + 8, u'#');
  // The result is in bytes, not characters, hence the bound of 2 * count and the index bytes / 2
  // for the zero.
  const Integer bytes = Net.ReadWideString(buffer.data(), count, true);
  EXPECT_LE(bytes, 2 * count);
  EXPECT_EQ(buffer[static_cast<std::size_t>(bytes / 2)], u'\0');
  EXPECT_EQ(std::u16string(buffer.begin() + count + 1, buffer.end()), std::u16string(8, u'#'));
  EXPECT_EQ(Net.ReadByte(), 'Z');
}

// Each E9 becomes two bytes, so of four only two fit into a count of 4. The byte 80 becomes the
// three bytes of the euro sign, which do not fit into 2; the text is cut there and the x is not
// stored either. Of three invalid bytes the first becomes EF BF BD, which leaves one byte of the
// four, too little for the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, PgSQLNetBufferReadTest,
    ::testing::Values(BufferReadCase{"Utf8Unchanged", 0, TBytes{'a', 0xC3, 0xA9}, "a\xC3\xA9"},
                      BufferReadCase{"AsciiAsItStands", 1252, TBytes{'r', 'o', 'w', ' ', '1', '2', '3', '4', '5', '6',
                                                                     '7', '8', '9', '0', '1', '2', '3', '4'},
                                     "row 12345678901234"},
                      BufferReadCase{"AsciiUpToAZero", 0, TBytes{'a', 'b', 0, 'c'}, "ab"},
                      BufferReadCase{"Latin1Grows", 28591, TBytes{0xE9, 0xE9, 0xE9, 0xE9}, "\xC3\xA9\xC3\xA9"},
                      BufferReadCase{"Win1252EuroGrowsThreefold", 1252, TBytes{0x80, 'x'}, ""},
                      BufferReadCase{"InvalidUtf8BecomesReplacement", 0, TBytes{0xFF, 0xFF, 0xFF, 'a'},
                                     "\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<BufferReadCase>& info) { return std::string(info.param.Name); });

TEST_F(PgSQLNetTest, NetBufferProviderForwards) {
  // The provider reads from the net it is given, so both advance the same stream.
  TPgNetBufferProvider provider(&Net);
  Vio->Serve(TBytes{0, 0, 0, 42, 'o', 'k', 0, 0x7F});
  EXPECT_EQ(provider.ReadInt32(), 42);
  EXPECT_EQ(provider.ReadWideString(), u"ok");
  EXPECT_EQ(provider.ReadByte(), 0x7F);
}

// ---- Reads in place and across receive chunks -----------------------------------------------------

// One message read through the provider and the net: fixed-size values, a counted text, a
// view of raw bytes holding a zero and a skipped tail. Whole in the buffer every read is
// served in place; in small chunks every one of them has to continue across refills.
class PgSQLNetChunkTest : public PgSQLNetTest, public ::testing::WithParamInterface<Integer> {};

TEST_P(PgSQLNetChunkTest, ValuesAreTheSameWholeOrInPieces) {
  Vio->MaxChunk = GetParam();
  // The body is 1 + 2 + 4 + 8 + 4 + 8 + 4 + 3 + 3 = 37 bytes, so the length sent in front of it is
  // 41.
  const TBytes body = Concat({TBytes{0x7F}, I16(-2), I32(-5), TBytes{0x80, 0, 0, 0, 0, 0, 0, 1},
                              TBytes{0x3F, 0x80, 0, 0}, TBytes{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},
                              TBytes{'a', 'b', 0xC3, 0xA9}, TBytes{1, 0, 2}, TBytes{9, 9, 9}});
  Vio->Serve(Concat({I32(static_cast<Int64>(body.size()) + 4), body, TBytes{'Z'}}));
  // The length is read while no message is open, so it does not use up any of the body it
  // announces.
  Net.BeginMessage('D', Net.ReadInt32());
  TPgNetBufferProvider provider(&Net);
  EXPECT_EQ(provider.ReadByte(), 0x7F);
  EXPECT_EQ(provider.ReadInt16(), -2);
  EXPECT_EQ(provider.ReadInt32(), -5);
  EXPECT_EQ(static_cast<UInt64>(provider.ReadInt64()), 0x8000000000000001u);
  EXPECT_EQ(provider.ReadSingle(), 1.0f);
  EXPECT_EQ(provider.ReadDouble(), 3.141592653589793);
  // The count is in bytes: four bytes give three characters, because the last one takes two.
  EXPECT_EQ(provider.ReadString(4), u"ab\u00e9");
  const std::span<const Byte> raw = provider.ReadBytesView(3);
  EXPECT_EQ(TBytes(raw.begin(), raw.end()), (TBytes{1, 0, 2}));
  // The reads so far took 34 of 37 bytes. Skipping the last three counts as reading them, so
  // EndMessage accepts the body.
  EXPECT_EQ(Net.MessageBytesLeft(), 3);
  Net.FlushReceive(3);
  Net.EndMessage();
  EXPECT_EQ(Net.ReadByte(), 'Z');
}

// Chunks of 3, 5 and 7 bytes do not line up with values of 2, 4 and 8, so the boundaries fall at
// changing places inside them.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, PgSQLNetChunkTest, ::testing::Values(0, 1, 2, 3, 5, 7));

// A read that the buffer could serve but that passes the end of its message is refused: the
// bytes after it belong to the next message.
struct OverrunCase {
  const char* Name;
  Integer Body;  // message bytes left when the read starts
  // Takes the base class, so the reads go through the interface that other callers of a provider
  // use.
  std::function<void(TPgBufferProvider&)> Read;
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.Name; }

class PgSQLNetOverrunTest : public PgSQLNetTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(PgSQLNetOverrunTest, ProviderReadPastTheMessageIsAProtocolError) {
  const OverrunCase& c = GetParam();
  Vio->Serve(Concat({I32(4 + c.Body), TBytes(16, 0x11)}));
  Net.BeginMessage('D', Net.ReadInt32());
  // Reading the length has already pulled in all 16 bytes. Without this the test could pass
  // because bytes were missing, not because the message limit was kept.
  ASSERT_EQ(Net.GetReadBufferAvailable(), 16);  // the buffer alone would serve the read
  TPgNetBufferProvider provider(&Net);
  try {
    c.Read(provider);
    FAIL() << "read past the message";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"08P01");
    EXPECT_NE(e.Message().find(u"left in the message"), UnicodeString::npos) << ToUtf8(e.Message());
  }
  EXPECT_TRUE(Vio->Closed);
  EXPECT_FALSE(Net.InMessage());
}

// Most bodies are one byte short of the read, such as 3 for an Int32 or 5 for six bytes, where an
// off-by-one in the limit would show. Single and Double have half of their bytes.
INSTANTIATE_TEST_SUITE_P(
    Reads, PgSQLNetOverrunTest,
    ::testing::Values(OverrunCase{"Byte", 0, [](TPgBufferProvider& p) { p.ReadByte(); }},
                      OverrunCase{"Word", 1, [](TPgBufferProvider& p) { p.ReadWord(); }},
                      OverrunCase{"Int32", 3, [](TPgBufferProvider& p) { p.ReadInt32(); }},
                      OverrunCase{"Single", 2, [](TPgBufferProvider& p) { p.ReadSingle(); }},
                      OverrunCase{"Int64", 7, [](TPgBufferProvider& p) { p.ReadInt64(); }},
                      OverrunCase{"Double", 4, [](TPgBufferProvider& p) { p.ReadDouble(); }},
                      OverrunCase{"Bytes", 5, [](TPgBufferProvider& p) { Byte b[6]; p.ReadBytes(b, 0, 6); }},
                      OverrunCase{"View", 5, [](TPgBufferProvider& p) { p.ReadBytesView(6); }},
                      OverrunCase{"Text", 5, [](TPgBufferProvider& p) { p.ReadString(6); }},
                      OverrunCase{"RawText", 5, [](TPgBufferProvider& p) { Integer n = 6; p.ReadStringAsBytes(n); }}),
    [](const ::testing::TestParamInfo<OverrunCase>& info) { return std::string(info.param.Name); });

TEST_F(PgSQLNetTest, ReadsOutsideAMessageGoOnPastTheLongestMessage) {
  // Outside a message only one read at a time is bounded by the longest message; a stream of
  // small reads goes on as long as bytes come.
  Net.SetMaxMessageLength(16);
  Vio->Serve(TBytes(100, 0x01));
  Integer sum = 0;
  // 25 reads of four bytes take all 100, far past the limit of 16 that holds for one read.
  for (int i = 0; i < 25; ++i) sum += Net.ReadInt32();
  EXPECT_EQ(sum, 25 * 0x01010101);
  Vio->Serve(TBytes(20, 0x02));
  EXPECT_EQ(Net.ReadBytesView(16).size(), 16u);
  try {
    // 16 is the longest single read allowed, and 17 is one too many. The error code tells this
    // refusal from running out of bytes, as only four are left by then.
    Net.ReadBytesView(17);
    FAIL() << "a value longer than any message";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"08P01");
  }
}

TEST_F(PgSQLNetTest, BytesViewTakesExactlyItsBytes) {
  Vio->Serve(TBytes{'a', 0, 'b', 'c', 'Z'});
  Integer none = 0;
  EXPECT_TRUE(Net.ReadBytesView(none).empty());
  // Here a negative count gives an empty view; it does not mean up to the zero as it does for
  // texts.
  EXPECT_TRUE(Net.ReadBytesView(-1).empty());
  EXPECT_EQ(Vio->ReadCalls, 0);
  const std::span<const Byte> v = Net.ReadBytesView(4);
  EXPECT_EQ(TBytes(v.begin(), v.end()), (TBytes{'a', 0, 'b', 'c'}));  // zero bytes included
  EXPECT_EQ(Net.ReadByte(), 'Z');

  // Longer than the shared buffer and arriving in pieces: assembled whole.
  Vio->MaxChunk = 4096;
  TBytes big(100000);
  // Neighbouring bytes differ, so a byte lost or doubled at a chunk boundary shifts the rest and
  // is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<Byte>(i * 7);
  Vio->Serve(big);
  const std::span<const Byte> w = Net.ReadBytesView(100000);
  // With both ends given, std::equal compares the lengths too, so a view that is too short fails.
  EXPECT_TRUE(std::equal(w.begin(), w.end(), big.begin(), big.end()));
}

}  // namespace
