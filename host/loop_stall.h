// The longest time one handler of a run loop held the loop thread. Every handler measures itself
// with a LoopStallScope; blocking steps (child processes for routes, rules and DNS; route
// discovery) run inside handlers, so the figure is the longest wait any timer or socket had.
#pragma once

#include <time.h>

#include <cstdint>

inline uint64_t loop_now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

class LoopStallScope {
public:
    explicit LoopStallScope(uint64_t *max_us) : max_us_(max_us), start_(loop_now_us()) {}
    ~LoopStallScope()
    {
        const uint64_t d = loop_now_us() - start_;
        if (d > *max_us_) *max_us_ = d;
    }
    LoopStallScope(const LoopStallScope &) = delete;
    LoopStallScope &operator=(const LoopStallScope &) = delete;

private:
    uint64_t *max_us_;
    uint64_t start_;
};
