// Property ids: the core table and the assertion for an id no class answers.
#include "KyProps.h"

#include "RtlExcept.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace {

// Strictly ascending ids rule out duplicates as well as disorder, since each entry is compared
// with the one before it.
TEST(KyProps, CoreTableIsOrderedAndComplete) {
  Integer count = 0;
  const TKyPropInfo* infos = CorePropInfos(count);
  // Adding or removing a core property means changing this number together with the rows of
  // EveryCoreIdHasItsNumber.
  ASSERT_EQ(count, 32);
  for (Integer i = 0; i < count; ++i) {
    EXPECT_GE(infos[i].Id, 1);
    EXPECT_LT(infos[i].Id, 100);
    // The first entry has no predecessor. After that 4, 5, 7 passes, while 5, 5 fails because the
    // comparison is strict.
    if (i > 0) {
      EXPECT_LT(infos[i - 1].Id, infos[i].Id) << infos[i].Name;
    }
    // Compares addresses, so the lookup has to return the table's own entry and not a copy with
    // equal contents.
    EXPECT_EQ(FindCorePropInfo(infos[i].Id), &infos[i]);
  }
  // 1 lies inside the accepted range of 1 to 99 but no entry uses it, so a miss within the range
  // must give null as well as one beyond it.
  EXPECT_EQ(FindCorePropInfo(1), nullptr);
  EXPECT_EQ(FindCorePropInfo(prServerLayerFirst), nullptr);
}

// Defaults of every value type share Int64 columns: a Boolean is 0 or 1, an isolation level is its
// ordinal, and String rows carry 0.
struct PropRow {
  Integer Id;
  TKyPropType Type;
  Int64 CoreDefault;
  Int64 ServerDefault;
};

// Rows are looked up through the named constants, so this test would still pass if a number
// changed in both header and table; EveryCoreIdHasItsNumber pins the numbers.
TEST(KyProps, TypesAndDefaults) {
  const PropRow rows[] = {
      {prConnectionTimeout, TKyPropType::Integer, 0, 0}, {prAutoCommit, TKyPropType::Boolean, 0, 1},
      {prScanParams, TKyPropType::Boolean, 1, 1},        {prFetchRows, TKyPropType::Integer, 0, 25},
      {prFetchAll, TKyPropType::Boolean, 0, 1},          {prLongStrings, TKyPropType::Boolean, 1, 1},
      {prIsolationLevel, TKyPropType::Integer, ilReadCommitted, ilReadCommitted},
      {prDatabase, TKyPropType::String, 0, 0},           {prLastInsertId, TKyPropType::Int64, 0, 0},
      {prUuidWithBraces, TKyPropType::Boolean, 1, 1},    {prSSLCipher, TKyPropType::String, 0, 0},
      {prBatchIters, TKyPropType::Integer, 1, 1},        {prBatchOffset, TKyPropType::Integer, 0, 0},
  };
  for (const PropRow& r : rows) {
    const TKyPropInfo* info = FindCorePropInfo(r.Id);
    // Stops the test on a missing id, because the checks below dereference the result.
    ASSERT_NE(info, nullptr) << r.Id;
    EXPECT_EQ(info->Type, r.Type) << info->Name;
    EXPECT_EQ(info->CoreDefault, r.CoreDefault) << info->Name;
    EXPECT_EQ(info->ServerDefault, r.ServerDefault) << info->Name;
  }
  // Neither row table has a column for this flag, so it is checked here with one id of each kind.
  EXPECT_TRUE(FindCorePropInfo(prRowsAffected)->ServerLayerOnly);
  EXPECT_FALSE(FindCorePropInfo(prAutoCommit)->ServerLayerOnly);
}

// Only the numbers cross between the layers (and stored settings): every core id with its
// number, value type and defaults, written out.
TEST(KyProps, EveryCoreIdHasItsNumber) {
  using T = TKyPropType;
  // Constant is the value the header gives and Number the literal it must equal. Keeping both lets
  // a renumbered constant show up even when header and table were changed together.
  struct TRow {
    Integer Constant;
    Integer Number;
    const char* Name;
    T Type;
    Int64 CoreDefault;
    Int64 ServerDefault;
  };
  const TRow rows[] = {
      {prConnectionTimeout, 4, "prConnectionTimeout", T::Integer, 0, 0},
      {prAutoCommit, 5, "prAutoCommit", T::Boolean, 0, 1},
      {prScanParams, 7, "prScanParams", T::Boolean, 1, 1},
      {prRowsAffected, 9, "prRowsAffected", T::Integer, 0, 0},
      {prUniDirectional, 10, "prUniDirectional", T::Boolean, 0, 0},
      {prFetchRows, 11, "prFetchRows", T::Integer, 0, 25},
      {prFetchAll, 12, "prFetchAll", T::Boolean, 0, 1},
      {prLongStrings, 14, "prLongStrings", T::Boolean, 1, 1},
      {prFlatBuffers, 15, "prFlatBuffers", T::Boolean, 1, 1},
      {prDisableParamScan, 20, "prDisableParamScan", T::Boolean, 0, 0},
      {prIsolationLevel, 22, "prIsolationLevel", T::Integer, 0, 0},
      {prDatabase, 24, "prDatabase", T::String, 0, 0},
      {prPort, 25, "prPort", T::Integer, 0, 0},
      {prMaxStringSize, 26, "prMaxStringSize", T::Integer, 0, 0},
      {prEnableFMTBCD, 28, "prEnableFMTBCD", T::Boolean, 0, 0},
      {prLastInsertId, 35, "prLastInsertId", T::Int64, 0, 0},
      {prExtendedFieldsInfo, 37, "prExtendedFieldsInfo", T::Boolean, 0, 0},
      {prMultipleConnections, 46, "prMultipleConnections", T::Boolean, 0, 0},
      {prUuidWithBraces, 47, "prUuidWithBraces", T::Boolean, 1, 1},
      {prUseSSL, 61, "prUseSSL", T::Boolean, 0, 0},
      {prSSLCA, 62, "prSSLCA", T::String, 0, 0},
      {prSSLCert, 63, "prSSLCert", T::String, 0, 0},
      {prSSLKey, 64, "prSSLKey", T::String, 0, 0},
      {prSSLCipher, 65, "prSSLCipher", T::String, 0, 0},
      {prSSLIgnoreServerCertificateValidity, 66, "prSSLIgnoreServerCertificateValidity", T::Boolean, 0, 0},
      {prSSLIgnoreServerCertificateConstraints, 67, "prSSLIgnoreServerCertificateConstraints", T::Boolean, 0, 0},
      {prSSLTrustServerCertificate, 68, "prSSLTrustServerCertificate", T::Boolean, 0, 0},
      {prSSLIgnoreServerCertificateInsecurity, 69, "prSSLIgnoreServerCertificateInsecurity", T::Boolean, 0, 0},
      {prIPVersion, 80, "prIPVersion", T::Integer, 0, 0},
      {prUseUnicode, 90, "prUseUnicode", T::Boolean, 0, 0},
      {prBatchIters, 93, "prBatchIters", T::Integer, 1, 1},
      {prBatchOffset, 94, "prBatchOffset", T::Integer, 0, 0},
  };
  Integer count = 0;
  CorePropInfos(count);
  // Equal counts, together with every distinct number below being found, prove that no core entry
  // is left out of the rows.
  EXPECT_EQ(count, static_cast<Integer>(std::size(rows)));
  for (const TRow& r : rows) {
    EXPECT_EQ(r.Constant, r.Number) << r.Name;
    // Looks up by the literal, so the table is tested independently of the constant.
    const TKyPropInfo* info = FindCorePropInfo(r.Number);
    ASSERT_NE(info, nullptr) << r.Name;
    // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(info->Name, r.Name) << r.Number;
    EXPECT_EQ(info->Type, r.Type) << r.Name;
    EXPECT_EQ(info->CoreDefault, r.CoreDefault) << r.Name;
    EXPECT_EQ(info->ServerDefault, r.ServerDefault) << r.Name;
  }
  // The ids outside the core table.
  EXPECT_EQ(prTransactionReadOnly, 23);
  // 27 falls in a gap of the core numbering, between prMaxStringSize at 26 and prEnableFMTBCD at
  // 28.
  EXPECT_EQ(prEnableBCD, 27);
  EXPECT_EQ(prServerLayerFirst, 1001);
  // Isolation levels travel as their ordinals.
  EXPECT_EQ(int(ilReadCommitted), 0);
  // Each level is pinned on its own, since one inserted midway could shift those after it: a new
  // level ahead of ilRepeatableRead would turn its 2 into 3.
  EXPECT_EQ(int(ilReadUnCommitted), 1);
  EXPECT_EQ(int(ilRepeatableRead), 2);
  EXPECT_EQ(int(ilIsolated), 3);
  EXPECT_EQ(int(ilSnapshot), 4);
  EXPECT_EQ(int(ilCustom), 5);
}

TEST(KyProps, UnknownIdAssertsWithTheId) {
  try {
    // Has to throw; if it returns, FAIL records the failure and leaves the test.
    KY_PROP_UNKNOWN(12345);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    const std::string msg = e.what();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: 0 on
    // a match, npos otherwise.
    EXPECT_EQ(msg.rfind("12345 (", 0), 0u) << msg;
    // The message must name the file that uses the macro. The line number itself is not compared,
    // so edits higher up do not break the test.
    EXPECT_NE(msg.find("KyProps_test.cpp, line "), std::string::npos) << msg;
  }
}

}  // namespace
