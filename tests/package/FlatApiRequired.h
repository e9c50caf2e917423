// For pg tests that reach the server through the built driver library: skips while the
// library lacks part of the flat API; the message names the first function missing.
#pragma once

#include "DbxDynalink.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <string>

inline const std::string kDriverDir = HARLIX_DRIVER_DIR;

#define REQUIRE_FLAT_API()                                                             \
  do {                                                                                 \
    try {                                                                              \
      TDBXDynalinkLibrary::Load(kDriverDir + "/libharlix41.so");                       \
    } catch (const TDBXError& e) {                                                     \
      const std::string text = ToUtf8(e.Message());                                    \
      if (text.find("does not export") == std::string::npos) GTEST_FAIL() << text;     \
      GTEST_SKIP() << text << " (the flat driver API is not built yet)";              \
    }                                                                                  \
  } while (0)
