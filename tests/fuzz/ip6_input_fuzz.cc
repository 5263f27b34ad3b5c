// Fuzz target for IPv6 input: the fixed header, extension headers (options, routing, fragments)
// with their Parameter Problem answers, fragment reassembly with its bounds, eviction and aging.
// See stack_harness.h for the input format and the invariants checked.
#include "tests/fuzz/stack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    stack_fuzz::run(data, size, stack_fuzz::complete_ip6);
    return 0;
}
