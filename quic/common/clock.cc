/*
 * Reads microseconds through a replaceable function pointer; the setters turn null into
 * fnr_now_us, so fnr_clock_now can call it without a check.
 */
#include "quic/common/clock.h"

#include <sys/time.h>

namespace {

fnr_clock_pt g_clock = fnr_now_us;
fnr_clock_pt g_alt_clock = fnr_now_us;

} // namespace

uint64_t fnr_now_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The seconds are widened before the multiplication so that it is done in 64 bits.
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t fnr_clock_now()
{
    return g_clock();
}

void fnr_clock_set(fnr_clock_pt clock)
{
    g_clock = clock != nullptr ? clock : fnr_now_us;
}

fnr_clock_pt fnr_clock_get()
{
    return g_clock;
}

void fnr_alt_clock_set(fnr_clock_pt clock)
{
    g_alt_clock = clock != nullptr ? clock : fnr_now_us;
}

fnr_clock_pt fnr_alt_clock_get()
{
    return g_alt_clock;
}
