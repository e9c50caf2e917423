// Server error objects: the integer code derived from the SQLSTATE, the severity scale and
// its words, the protocol 2.0 text split, and the notice list.
#include "PgError.h"
#include "PgSQLProtocol.h"

#include <gtest/gtest.h>

namespace {

// SqlState is the text given to the error, and Expected the integer that its base class must
// report.
struct SqlStateCase {
  const char16_t* SqlState;
  Integer Expected;
};

class SqlStateCodeTest : public ::testing::TestWithParam<SqlStateCase> {};

TEST_P(SqlStateCodeTest, IntegerCodeIsTheDecimalSqlState) {
  const SqlStateCase& c = GetParam();
  const EPgError e(sError, c.SqlState, u"m", {}, {}, {}, {}, {}, 0, 0);
  // EPgError has its own ErrorCode, which returns the SQLSTATE text and hides the integer one of
  // EKyError. The cast to the base is what reaches the integer.
  EXPECT_EQ(static_cast<const EKyError&>(e).ErrorCode(), c.Expected);
  EXPECT_EQ(e.ErrorCode(), UnicodeString(c.SqlState));
}

// A leading zero is lost in the integer, so 08006 becomes 8006. A state with a letter, such as
// 42P01, or one too large for Integer gives 0 without an exception. Since 00000 gives 0 as well,
// code that must tell these apart has to use the text.
INSTANTIATE_TEST_SUITE_P(Codes, SqlStateCodeTest,
                         ::testing::Values(SqlStateCase{u"42601", 42601}, SqlStateCase{u"08006", 8006},
                                           SqlStateCase{u"23505", 23505}, SqlStateCase{u"01000", 1000},
                                           SqlStateCase{u"00000", 0}, SqlStateCase{u"42P01", 0},
                                           SqlStateCase{u"40P01", 0}, SqlStateCase{u"", 0},
                                           SqlStateCase{u"99999999999", 0}));

TEST(PgErrorTest, AllFieldsKeptByTheFullConstructor) {
  // Each text differs from the others, so two swapped arguments of the same type would be caught.
  const EPgError e(sWarning, u"01000", u"msg", u"detail", u"hint", u"where", u"file.c", u"routine", 17, 42);
  EXPECT_EQ(e.Severity(), sWarning);
  EXPECT_EQ(e.Message(), u"msg");
  EXPECT_EQ(e.DetailMsg(), u"detail");
  EXPECT_EQ(e.Hint(), u"hint");
  EXPECT_EQ(e.CallStack(), u"where");
  EXPECT_EQ(e.FileName(), u"file.c");
  EXPECT_EQ(e.ProcedureName(), u"routine");
  EXPECT_EQ(e.Position(), 17);
  EXPECT_EQ(e.LineNumber(), 42);
  EXPECT_STREQ(e.what(), "msg");
}

TEST(PgErrorTest, NumericCodeBecomesTheSqlStateText) {
  // The integer constructor fills both views of the code: the text "10054" and the number 10054.
  const EPgError e(sFatal, 10054, u"reset");
  EXPECT_EQ(e.ErrorCode(), u"10054");
  EXPECT_EQ(static_cast<const EKyError&>(e).ErrorCode(), 10054);
  EXPECT_TRUE(e.IsFatalError());
}

TEST(PgErrorTest, FirstConstructorKeepsItsSeverityAndHasNoCode) {
  const EPgError e(sFatal, u"gone");
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_EQ(e.ErrorCode(), u"");
  EXPECT_EQ(static_cast<const EKyError&>(e).ErrorCode(), 0);
  EXPECT_EQ(e.Position(), 0);
}

TEST(PgErrorTest, OnlyFatalAndPanicAreFatal) {
  // The severity is printed as a number on failure, which tells which pass of the loop went wrong.
  for (TPgSeverity s : {sError, sWarning, sNotice, sDebug, sInfo, sLog, sUnknown}) {
    EXPECT_FALSE(EPgError(s, u"x").IsFatalError()) << int(s);
  }
  EXPECT_TRUE(EPgError(sFatal, u"x").IsFatalError());
  EXPECT_TRUE(EPgError(sPanic, u"x").IsFatalError());
}

TEST(PgErrorTest, CaughtAsKyError) {
  // Handlers written for EKyError must also catch server errors and still see the numeric code.
  // FAIL is reached only if nothing was thrown.
  try {
    throw EPgError(sError, u"23505", u"dup", {}, {}, {}, {}, {}, 0, 0);
  } catch (const EKyError& e) {
    EXPECT_EQ(e.ErrorCode(), 23505);
    return;
  }
  FAIL();
}

TEST(PgSeverityTest, WordsAreExactAndCaseSensitive) {
  EXPECT_EQ(StringToSeverity(u"ERROR"), sError);
  EXPECT_EQ(StringToSeverity(u"FATAL"), sFatal);
  EXPECT_EQ(StringToSeverity(u"PANIC"), sPanic);
  EXPECT_EQ(StringToSeverity(u"WARNING"), sWarning);
  EXPECT_EQ(StringToSeverity(u"NOTICE"), sNotice);
  EXPECT_EQ(StringToSeverity(u"DEBUG"), sDebug);
  EXPECT_EQ(StringToSeverity(u"INFO"), sInfo);
  EXPECT_EQ(StringToSeverity(u"LOG"), sLog);
  // Words match exactly, so lower case or a translated word such as FEHLER ends as sUnknown.
  EXPECT_EQ(StringToSeverity(u"error"), sUnknown);
  EXPECT_EQ(StringToSeverity(u"FEHLER"), sUnknown);
  // The whole code decides, not its class: 28000 is fatal, but 28P01, also in class 28, is
  // sUnknown.
  EXPECT_EQ(ErrorCodeToSeverity(u"28000"), sFatal);
  EXPECT_EQ(ErrorCodeToSeverity(u"28P01"), sUnknown);
}

struct SplitCase {
  const char16_t* Text;
  TPgSeverity Severity;
  const char16_t* Message;
};

class SplitErrorMsgTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitErrorMsgTest, Splits) {
  const SplitCase& c = GetParam();
  // SplitErrorMsg works in place: msg goes in as the full text and comes out as the message alone,
  // with the severity returned through the second argument.
  UnicodeString msg = c.Text;
  TPgSeverity severity = sUnknown;
  SplitErrorMsg(msg, severity);
  EXPECT_EQ(severity, c.Severity);
  EXPECT_EQ(msg, c.Message);
}

// The text is cut at the first colon, so the later colon in the relation message survives, and
// blanks and line ends around the message are trimmed. Without a colon the whole text is the
// message and the severity is sError. An unknown word before the colon is dropped and gives
// sUnknown.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitErrorMsgTest,
    ::testing::Values(SplitCase{u"FATAL:  database \"x\" does not exist\n", sFatal, u"database \"x\" does not exist"},
                      SplitCase{u"ERROR: relation \"t\": gone", sError, u"relation \"t\": gone"},
                      SplitCase{u"  no colon at all \n", sError, u"no colon at all"},
                      SplitCase{u"Strange: text", sUnknown, u"text"}));

TEST(PgErrorsTest, OwnsItsNoticesAndChecksIndexes) {
  TPgErrors list;
  // Add takes over the error through the unique_ptr and returns its index, counted from 0.
  EXPECT_EQ(list.Add(std::make_unique<EPgError>(sNotice, u"one")), 0);
  EXPECT_EQ(list.Add(std::make_unique<EPgError>(sWarning, u"two")), 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetError(1).Message(), u"two");
  // With two entries the last valid index is 1; an index equal to the count raises EListError.
  EXPECT_THROW(list.GetError(2), EListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
