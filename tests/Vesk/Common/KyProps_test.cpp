// Property ids: the core table and the assertion for an id no class answers.
#include "KyProps.h"

#include "RtlExcept.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(KyProps, CoreTableIsOrderedAndComplete) {
  Integer count = 0;
  const TKyPropInfo* infos = CorePropInfos(count);
  ASSERT_EQ(count, 32);
  for (Integer i = 0; i < count; ++i) {
    EXPECT_GE(infos[i].Id, 1);
    EXPECT_LT(infos[i].Id, 100);
    if (i > 0) {
      EXPECT_LT(infos[i - 1].Id, infos[i].Id) << infos[i].Name;
    }
    EXPECT_EQ(FindCorePropInfo(infos[i].Id), &infos[i]);
  }
  EXPECT_EQ(FindCorePropInfo(1), nullptr);
  EXPECT_EQ(FindCorePropInfo(prServerLayerFirst), nullptr);
}

struct PropRow {
  Integer Id;
  TKyPropType Type;
  Int64 CoreDefault;
  Int64 ServerDefault;
};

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
    ASSERT_NE(info, nullptr) << r.Id;
    EXPECT_EQ(info->Type, r.Type) << info->Name;
    EXPECT_EQ(info->CoreDefault, r.CoreDefault) << info->Name;
    EXPECT_EQ(info->ServerDefault, r.ServerDefault) << info->Name;
  }
  EXPECT_TRUE(FindCorePropInfo(prRowsAffected)->ServerLayerOnly);
  EXPECT_FALSE(FindCorePropInfo(prAutoCommit)->ServerLayerOnly);
}

TEST(KyProps, UnknownIdAssertsWithTheId) {
  try {
    KY_PROP_UNKNOWN(12345);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("12345 (", 0), 0u) << msg;
    EXPECT_NE(msg.find("KyProps_test.cpp, line "), std::string::npos) << msg;
  }
}

}  // namespace
