// CHECK(cond): a property every input must keep; a failure traps, so the fuzzer reports the
// input as a finding.
#pragma once

#define CHECK(cond)                                                                                  \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            __builtin_trap();                                                                        \
        }                                                                                            \
    } while (0)
