// Fuzz target for IPv4 input: header checks, acceptance, options, protocol unreachable answers,
// fragment reassembly with its bounds, eviction and timeouts. See stack_harness.h for the input
// format and the invariants checked.
#include "tests/fuzz/stack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    stack_fuzz::run(data, size, stack_fuzz::complete_ip4);
    return 0;
}
