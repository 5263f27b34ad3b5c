// The adaptive ACK frequency between two engines over the simulated link
// (tests/support/two_link_sim.h). A sender that has only a few packets in flight at a time (a
// congestion window at its minimum, an application-limited flow) against a receiver that
// acknowledges every 10th packet waits for the receiver's delayed-ACK timer with every window;
// the receiver must see that and acknowledge at its configured frequency again, while a bulk
// flow keeps the raised frequency. A receiver whose loop runs behind its socket stamps each
// datagram with its arrival, long past when it is read: it must still acknowledge at its
// frequency, not each datagram it reads.
#include <algorithm>
#include <string>

#include "quic/recovery/send_ctl.h"
#include "quic/transport/ack_decision.h"
#include "quic/transport/conn_recv.h"
#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

class AckFrequencySim : public TwoLinkSimTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        g_now = 1000000;
        for (auto &link : sim_.pipes) {
            for (Pipe &p : link) {
                p.rate_bps = 400000000;
                p.delay_us = 100;   // a veth's sub-millisecond RTT
                p.queue_bytes = 1 << 20;
            }
        }
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.enable_multipath = 1;
        s.multipath_version = 10;
        s.adaptive_ack_frequency = 1;   // as the tunnel has it
        s.max_ack_delay = 25;
        sim_.client.fin_sent = true;    // the test writes the stream itself
        client_ = start(s, FNR_APP_PATH_STATUS_STANDBY, 0);   // path 0 carries the data
        ASSERT_NE(nullptr, client_);
        ASSERT_NE(nullptr, sim_.server.conn);
    }

    // Writes up to len bytes of the stream; returns how many the stream took.
    uint64_t write(uint64_t len)
    {
        std::string buf(len, '\0');
        for (uint64_t i = 0; i < len; i++) buf[i] = static_cast<char>(pattern(sim_.client.sent + i));
        const int64_t r =
            fnr_stream_send(sim_.client.stream, reinterpret_cast<const uint8_t *>(buf.data()), len, 0);
        if (r <= 0) return 0;
        sim_.client.sent += static_cast<uint64_t>(r);
        fnr_conn_continue_send_by_conn(client_);
        return static_cast<uint64_t>(r);
    }

    uint64_t client_in_flight()
    {
        uint64_t n = 0;
        for (uint64_t id : {0, 1}) {
            fnr_path_t *p = fnr_conn_find_path_by_path_id(client_, id);
            if (p != nullptr && p->send_ctl != nullptr) n += p->send_ctl->ctl_bytes_in_flight;
        }
        return n;
    }

    // The ACK frequency the server applies on path 0.
    uint32_t server_ack_frequency()
    {
        fnr_path_t *p = fnr_conn_find_path_by_path_id(sim_.server.conn, 0);
        fnr_ack_writer_path_t view;
        if (p == nullptr || fnr_conn_ack_writer_path(sim_.server.conn, p, &view) != FNR_OK) return 0;
        return fnr_conn_get_ack_frequency(sim_.server.conn, &view);
    }

    // `rounds` times: four packets' worth of data, then nothing until all of it is acknowledged.
    // Returns the rounds that waited at least half the receiver's max_ack_delay, as a list.
    std::string window_rounds(int rounds, int *slow)
    {
        std::string list;
        *slow = 0;
        for (int i = 0; i < rounds; i++) {
            const uint64_t t0 = g_now;
            if (write(4 * 1100) != 4 * 1100) {
                ADD_FAILURE() << "round " << i << ": the stream took less";
                return list;
            }
            if (!run(g_now + 200000, [&] { return client_in_flight() == 0; })) {
                ADD_FAILURE() << "round " << i << " never acknowledged";
                return list;
            }
            if (g_now - t0 >= 12500) {
                (*slow)++;
                list += " " + std::to_string(i) + ":" + std::to_string((g_now - t0) / 1000) + "ms";
            }
        }
        return list;
    }

    fnr_conn_t *client_ = nullptr;
};

TEST_F(AckFrequencySim, SmallWindowIsNotHeldOnTheDelayedAckTimer)
{
    // At frequency 2 each round's ACKs come at once; the server adapts after 100 ACK frames
    // (about 50 rounds) and then, without the fall-back, every later round waits 25 ms. With it,
    // two or three rounds wait each time it adapts again, after 200, 400, ... ACK frames (8 of
    // 400 rounds against 357 without).
    int slow = 0;
    const std::string list = window_rounds(400, &slow);
    EXPECT_LE(slow, 20) << "rounds held on the timer:" << list;
    EXPECT_EQ(0u, sim_.server.mismatch);
    EXPECT_EQ(sim_.client.sent, sim_.server.recv);
}

TEST_F(AckFrequencySim, BulkFlowAfterAFallBackAcknowledgesEveryTenthPacketAgain)
{
    int slow = 0;
    (void)window_rounds(120, &slow);   // adapted, fell back at least once
    ASSERT_GE(slow, 1);
    ASSERT_EQ(2u, server_ack_frequency());

    // Then a flow at the link's rate: the raised frequency comes back and stays.
    std::string trace;
    int raised = 0, looks = 0;
    const uint64_t t0 = g_now;
    for (int look = 0; look < 20; look++) {
        while (sim_.client.sent - sim_.server.recv < (4u << 20) && write(64 * 1024) > 0) {
        }
        (void)run(t0 + (look + 1) * 10000ull, [] { return false; });
        const uint32_t f = server_ack_frequency();
        trace += " " + std::to_string(f);
        if (look >= 5) {
            looks++;
            raised += f == FNR_ADAPTIVE_ACK_FREQUENCY;
        }
    }
    EXPECT_EQ(looks, raised) << "server's ACK frequency per 10 ms:" << trace;
    EXPECT_EQ(0u, sim_.server.mismatch);
}

TEST_F(AckFrequencySim, DatagramsReadLongAfterTheirArrivalAreAcknowledgedAtTheFrequency)
{
    // The server reads every datagram `late` after it arrived, stamped with its arrival (a loop
    // behind its socket). Waits past the 25 ms max_ack_delay put the delayed-ACK timer of each
    // first packet after an ACK in the past: an ACK for every datagram read. Per row, a bulk
    // flow at 100 Mbit/s (a 20 ms queue) settles at the new wait for 200 ms (the wait only
    // grows, so nothing is reordered), then the datagrams of the next 100 ms are counted.
    const uint64_t lates_us[] = {0, 30000, 100000};
    for (auto &link : sim_.pipes) {
        for (Pipe &p : link) {
            p.rate_bps = 100000000;
            p.queue_bytes = 250000;
        }
    }
    auto delivered = [&](int dir) {
        uint64_t n = 0;
        for (auto &link : sim_.pipes) n += link[dir].sent - link[dir].dropped;
        return n;
    };
    // The stream is topped up to 1 MiB ahead of the server every 5 ms (12 ms at the link's rate).
    auto stream_for = [&](uint64_t us) {
        const uint64_t end = g_now + us;
        while (g_now < end) {
            while (sim_.client.sent - sim_.server.recv < (1u << 20) && write(64 * 1024) > 0) {
            }
            const uint64_t slice = std::min(end, g_now + 5000);
            (void)run(slice, [] { return false; });
            g_now = std::max(g_now, slice);
        }
    };
    for (const uint64_t late : lates_us) {
        SCOPED_TRACE("read " + std::to_string(late / 1000) + " ms late");
        sim_.pipes[0][0].read_late_us = late;
        sim_.pipes[1][0].read_late_us = late;
        stream_for(200000);
        const uint64_t c0 = delivered(0), s0 = delivered(1);
        stream_for(100000);
        const uint64_t c = delivered(0) - c0, s = delivered(1) - s0;
        ASSERT_GT(c, 200u) << "the flow stalled";
        ASSERT_GT(s, 0u);
        // Ten per ACK at the raised frequency, a few more ACKs for flow control.
        EXPECT_GE(static_cast<double>(c) / static_cast<double>(s), 8.0)
            << c << " client datagrams, " << s << " from the server; frequency now " << server_ack_frequency();
    }
    EXPECT_EQ(0u, sim_.server.mismatch);
}

}  // namespace
