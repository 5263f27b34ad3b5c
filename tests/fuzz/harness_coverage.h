// The fuzz harnesses' own code stays out of the coverage instrumentation (edge counters and
// comparison tracing): its branches say nothing about the code under test that the stack's own
// counters do not, yet libFuzzer would pay for every edge of them in every input, and the
// comparison callbacks in their loops cost time in every handshake a target makes as setup.
// Wrap a harness's own definitions (never an #include of the code under test) in
// HALYX_HARNESS_CODE_BEGIN / HALYX_HARNESS_CODE_END. Other compilers (the unit tests that share
// a harness header) see nothing.
#pragma once

#if defined(__clang__)
#define HALYX_HARNESS_CODE_BEGIN \
    _Pragma("clang attribute push (__attribute__((no_sanitize(\"coverage\"))), apply_to = function)")
#define HALYX_HARNESS_CODE_END _Pragma("clang attribute pop")
#else
#define HALYX_HARNESS_CODE_BEGIN
#define HALYX_HARNESS_CODE_END
#endif
