// Starts the library's units once for a test program and shuts them down at its end.
// Include this header in a test file whose code needs unit start-up (shared tables, time
// zone, encodings); including it in several files of one program is harmless.
#pragma once

#include "RtlUnits.h"

#include <gtest/gtest.h>

class TUnitsEnvironment : public ::testing::Environment {
public:
  void SetUp() override { InitializeUnits(); }
  void TearDown() override { FinalizeUnits(); }
};

// An inline variable: initialised once per program, whichever files include the header.
inline ::testing::Environment* const gUnitsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TUnitsEnvironment);
