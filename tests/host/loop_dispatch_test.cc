/*
 * Feeds a busy meter made-up timestamps, then runs the dispatch loop on real libevent bases. In
 * the loop tests a Fixture travels to the callback as its argument: each run notes activity in
 * `poll`, adds to `runs` and breaks the loop once `stop_after` is reached. That limit has to be
 * set before dispatching, since at 0 the very first run would end the loop.
 */
#include "host/loop_dispatch.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(LoopBusyMeterTest, VerdictOfEachWindowFromTheShareOfWork)
{
    struct Case {
        uint64_t work_per_ms; // µs of work in each millisecond of the window
        // Half the time is the threshold: 500 of 1000 µs is busy, 499 is not.
        bool busy;
    } cases[] = {{0, false}, {100, false}, {499, false}, {500, true}, {800, true}, {1000, true}};
    for (const Case &c : cases) {
        loop_busy_meter_t m;
        uint64_t now = 1000000;
        // Starts the clock: the verdict is due exactly kLoopBusyWindowUs after this call.
        m.add(now, 0);
        for (uint64_t t = 1; t < kLoopBusyWindowUs / 1000; t++) {
            m.add(now + t * 1000, c.work_per_ms);
            EXPECT_FALSE(m.busy) << "no verdict before the window ends";
        }
        m.add(now + kLoopBusyWindowUs, c.work_per_ms);
        EXPECT_EQ(m.busy, c.busy) << c.work_per_ms << " us per ms";
        // The next window decides again on its own.
        m.add(now + 2 * kLoopBusyWindowUs, 0);
        EXPECT_FALSE(m.busy);
    }
}

struct Fixture {
    event_base *base = event_base_new();
    loop_poll_t poll{};
    int fds[2] = {-1, -1};
    uint64_t runs = 0;
    uint64_t stop_after = 0;
    ~Fixture()
    {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
        event_base_free(base);
    }
};

// A socket pair that feeds itself: every read writes the next byte, so the loop is never idle.
void on_readable(evutil_socket_t fd, short, void *arg)
{
    auto *f = static_cast<Fixture *>(arg);
    loop_poll_note(&f->poll);
    char b;
    // Drains until the empty socket gives -1, which needs SOCK_NONBLOCK; a blocking read would
    // hang here.
    while (read(fd, &b, 1) == 1) {
        // Work in the handler, so it takes most of the loop's time.
        volatile uint64_t x = 0;
        for (int i = 0; i < 2000; i++) x = x + i;
    }
    // The last run returns before writing, so `runs` ends at exactly `stop_after`.
    if (++f->runs >= f->stop_after) {
        event_base_loopbreak(f->base);
        return;
    }
    ASSERT_EQ(write(f->fds[1], "x", 1), 1);
}

TEST(LoopDispatchTest, BusyLoopPollsServesEveryEventAndStopsOnBreak)
{
    Fixture f;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, f.fds), 0);
    f.stop_after = 20000;
    event *ev = event_new(f.base, f.fds[0], EV_READ | EV_PERSIST, on_readable, &f);
    ASSERT_EQ(event_add(ev, nullptr), 0);
    // The first byte starts the chain; without it no callback would ever run.
    ASSERT_EQ(write(f.fds[1], "x", 1), 1);
    EXPECT_EQ(loop_dispatch(f.base, &f.poll), 0);
    EXPECT_EQ(f.runs, f.stop_after);
    EXPECT_EQ(f.poll.activity, f.stop_after);
    EXPECT_GT(f.poll.polls, 0u) << "a loop busy all the time polls instead of sleeping";
    // Must precede the end of scope, where ~Fixture frees the base this event belongs to.
    event_free(ev);
}

void on_tick(evutil_socket_t, short, void *arg)
{
    auto *f = static_cast<Fixture *>(arg);
    loop_poll_note(&f->poll);
    if (++f->runs >= f->stop_after) event_base_loopbreak(f->base);
}

TEST(LoopDispatchTest, MostlyIdleLoopNeverPolls)
{
    Fixture f;
    f.stop_after = 25; // 25 ticks 2 ms apart: several busy-share windows
    // With no descriptor, only the timeout fires it, and EV_PERSIST rearms it after each tick.
    event *ev = event_new(f.base, -1, EV_PERSIST, on_tick, &f);
    const timeval every{0, 2000};
    ASSERT_EQ(event_add(ev, &every), 0);
    EXPECT_EQ(loop_dispatch(f.base, &f.poll), 0);
    EXPECT_EQ(f.runs, f.stop_after);
    EXPECT_EQ(f.poll.polls, 0u);
    event_free(ev);
}

TEST(LoopDispatchTest, NothingToWaitForEndsTheLoop)
{
    Fixture f;
    // 1 is also libevent's result when no events are pending, against 0 after a break.
    EXPECT_EQ(loop_dispatch(f.base, &f.poll), 1);
}

} // namespace
