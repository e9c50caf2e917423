// The main function of a benchmark program: starts the library's units (shared tables,
// encodings) around the run, as the library does when it is loaded.
#pragma once

#include "RtlUnits.h"

#include <benchmark/benchmark.h>

#define HARLIX_BENCHMARK_MAIN()                                            \
  int main(int argc, char** argv) {                                        \
    ::benchmark::Initialize(&argc, argv);                                  \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;    \
    ::InitializeUnits();                                                   \
    ::benchmark::RunSpecifiedBenchmarks();                                 \
    ::FinalizeUnits();                                                     \
    ::benchmark::Shutdown();                                               \
    return 0;                                                              \
  }                                                                        \
  static_assert(true)
