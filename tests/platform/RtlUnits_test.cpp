#include "RtlUnits.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>
#include <string>

namespace {

std::string gLog;

void InitA() { gLog += "+A"; }
void FiniA() { gLog += "-A"; }
void InitB() { gLog += "+B"; }
void FiniB() { gLog += "-B"; }
void InitC() { gLog += "+C"; }
void FiniC() { gLog += "-C"; }
bool gFailD = false;
void InitD() {
  if (gFailD) throw std::runtime_error("D failed");
  gLog += "+D";
}
void FiniD() { gLog += "-D"; }

}  // namespace

// Declared through the linker table: runs with the others, by order.
RTL_UNIT("TestUnitB", 9001, &InitB, &FiniB);
RTL_UNIT("TestUnitA", 9000, &InitA, &FiniA);

TEST(RtlUnits, OrderedStartUpAndReverseShutDown) {
  FinalizeUnits();
  gLog.clear();
  ASSERT_TRUE(RegisterUnit("TestUnitC", 9000, &InitC, &FiniC));  // same order as A: by name
  EXPECT_FALSE(RegisterUnit("TestUnitA", 1, nullptr, nullptr));
  InitializeUnits();
  InitializeUnits();  // once only
  EXPECT_TRUE(UnitsInitialized());
  EXPECT_EQ(gLog, "+A+C+B");
  FinalizeUnits();
  EXPECT_EQ(gLog, "+A+C+B-B-C-A");
  EXPECT_FALSE(UnitsInitialized());
  FinalizeUnits();  // nothing left to shut down
  EXPECT_EQ(gLog, "+A+C+B-B-C-A");
}

TEST(RtlUnits, FailedStartUpUndoesTheUnitsAlreadyStarted) {
  FinalizeUnits();
  static bool registered = RegisterUnit("TestUnitD", 9000, &InitD, &FiniD);
  ASSERT_TRUE(registered);
  gFailD = true;
  gLog.clear();
  EXPECT_THROW(InitializeUnits(), std::runtime_error);
  EXPECT_FALSE(UnitsInitialized());
  // A ran, D failed: A is shut down again; B and the others after D never started.
  EXPECT_EQ(gLog.rfind("+A", 0), 0u);
  EXPECT_EQ(gLog.find("+B"), std::string::npos);
  EXPECT_NE(gLog.find("-A"), std::string::npos);
  EXPECT_EQ(gLog.find("-D"), std::string::npos);
  gFailD = false;
  gLog.clear();
  InitializeUnits();
  EXPECT_NE(gLog.find("+D"), std::string::npos);
  std::vector<std::string> names = InitializedUnitNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "TestUnitD"), names.end());
  FinalizeUnits();
}
