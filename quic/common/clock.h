// The stack's microsecond clock. Time is one process-wide function shared by every engine of the
// process: it starts as fnr_now_us (wall-clock time) and an engine whose callback table sets a
// clock replaces it for the whole process. A second process-wide clock pointer is stored from
// the engine's alt_clock slot and never read by the stack.
#pragma once

#include <cstdint>

#include "quic/include/fnr_engine.h"


// fnr_now_us: microseconds since the epoch from gettimeofday (seconds x 1,000,000 + microseconds).
uint64_t fnr_now_us();

// fnr_clock_now: declared in quic/include/fnr_engine.h.

// fnr_clock_set: installs clock as the process-wide clock; NULL restores fnr_now_us.
void fnr_clock_set(fnr_clock_pt clock);

// fnr_clock_get: the process-wide clock in force (never NULL).
fnr_clock_pt fnr_clock_get();

// fnr_alt_clock_set / fnr_alt_clock_get: the second process-wide clock, stored from the engine's
// alt_clock slot (NULL restores fnr_now_us). Nothing in the stack calls it.
void fnr_alt_clock_set(fnr_clock_pt clock);
fnr_clock_pt fnr_alt_clock_get();
