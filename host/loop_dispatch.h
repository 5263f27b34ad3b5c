// The run loops' dispatch: libevent's loop, with a short poll instead of a sleep while the loop
// is busy most of the time.
//
// A loop thread that sleeps between two bursts of a bulk transfer is woken by the kernel on
// whichever core the scheduler picks and often shares it for a while with the application it
// just woke; through a TUN that costs a third of the throughput with every core free, against
// the same processes held on fixed cores. While the handlers took at least half of the last
// window's time, the loop polls its descriptors without blocking for a little while after the
// last handler ran, and sleeps as before once that finds nothing. A loop that is mostly idle (an
// idle ping, a shaped link, anything up to a few hundred Mbit/s) never polls.
#pragma once

#include <event2/event.h>

#include <cstdint>

#include "host/loop_stall.h"

// Handler-side record of the loop's activity: the socket and TUN handlers call loop_poll_note at
// their start.
struct loop_poll_t {
    uint64_t activity;   // handler runs so far
    uint64_t woke_us;    // when the first handler after a sleep ran (0: none yet)
    uint64_t polls;      // loop passes run without blocking
    uint64_t timer_runs; // runs of the engine timer's handler (counted by the run loop)
    uint64_t short_arms; // engine timer armed for 1 ms or less (counted by the run loop)
};

// The busy share is taken over windows of this length (µs).
inline constexpr uint64_t kLoopBusyWindowUs = 10000;
// How long (µs) the loop keeps polling after the last handler ran while it is busy.
inline constexpr uint64_t kLoopPollUs = 200;

inline void loop_poll_note(loop_poll_t *p)
{
    p->activity++;
    if (p->woke_us == 0) p->woke_us = loop_now_us();
}

// The loop's busy share: time in handlers against time waiting (asleep or polling in vain),
// summed over a window; `busy` holds the verdict of the last window that ended.
struct loop_busy_meter_t {
    uint64_t window_start = 0;
    uint64_t work_us = 0;
    bool busy = false;

    void add(uint64_t now, uint64_t work)
    {
        work_us += work;
        if (window_start == 0) window_start = now;
        if (now - window_start < kLoopBusyWindowUs) return;
        busy = 2 * work_us >= now - window_start;
        window_start = now;
        work_us = 0;
    }
};

// loop_dispatch: runs `base` until the loop is broken or exited, or has nothing left to wait
// for, like event_base_dispatch. Returns event_base_loop's last result (-1 on an error).
inline int loop_dispatch(event_base *base, loop_poll_t *p)
{
    const auto stopped = [base] { return event_base_got_break(base) != 0 || event_base_got_exit(base) != 0; };
    loop_busy_meter_t meter;
    for (;;) {
        p->woke_us = 0;
        int r = event_base_loop(base, EVLOOP_ONCE);
        if (r != 0 || stopped()) return r;
        uint64_t now = loop_now_us();
        meter.add(now, p->woke_us != 0 ? now - p->woke_us : 0);
        if (!meter.busy) continue;
        uint64_t seen = p->activity;
        uint64_t last = now;
        for (;;) {
            p->polls++;
            r = event_base_loop(base, EVLOOP_NONBLOCK);
            if (r != 0 || stopped()) return r;
            const uint64_t before = now;
            now = loop_now_us();
            if (p->activity != seen) {
                seen = p->activity;
                meter.add(now, now - before);
                last = now;
            } else {
                meter.add(now, 0);
                if (now - last >= kLoopPollUs || !meter.busy) break;
            }
        }
    }
}
