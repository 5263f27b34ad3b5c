// An end-to-end fixture whose client reaches the server through the impairment relay; on a failed
// test it prints the relay's seed and what it did each way, so the run can be repeated.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/quic/e2e/e2e_fixture.h"
#include "tests/support/impair_relay.h"

namespace halyx::test {

class RelayedE2eTest : public E2eTest {
protected:
    void TearDown() override {
        if (HasFailure()) {
            fprintf(stderr, "relay seed %llu\nup:   %s\ndown: %s\n", static_cast<unsigned long long>(relay_.seed()),
                    impair_counters_text(relay_.counters(ImpairDir::up)).c_str(),
                    impair_counters_text(relay_.counters(ImpairDir::down)).c_str());
        }
        E2eTest::TearDown();
        relay_.stop();
    }
    // Starts the relay in front of the server (the server must be started): 2 ms delay, 2% loss,
    // 1% duplication and `reorder` of the packets held back 5 ms, both ways; seeded by
    // HALYX_E2E_SEED (default 42).
    void start_lossy_relay(double reorder) {
        ImpairRelayConfig cfg;
        cfg.seed = env_u64("HALYX_E2E_SEED", 42);
        for (ImpairDirConfig *d : {&cfg.up, &cfg.down}) {
            d->delay_us = 2000;
            d->loss = 0.02;
            d->dup = 0.01;
            d->reorder = reorder;
            d->reorder_extra_us = 5000;
        }
        ASSERT_EQ(relay_.start(cfg, "127.0.0.1:0", server_.local_address()), 0);
    }
    ImpairRelay relay_;
};

} // namespace halyx::test
