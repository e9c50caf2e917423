// Which sanitizer a test program is built with, for the few tests that must know.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HARLIX_TEST_TSAN 1
#endif
#endif
#if !defined(HARLIX_TEST_TSAN) && defined(__SANITIZE_THREAD__)
#define HARLIX_TEST_TSAN 1
#endif
#ifndef HARLIX_TEST_TSAN
#define HARLIX_TEST_TSAN 0
#endif

// ThreadSanitizer's run-time defines operator new and delete itself (statically with clang),
// so a test program cannot replace them to count allocations.
#define HARLIX_TEST_COUNTS_ALLOCATIONS (!HARLIX_TEST_TSAN)
