// The adaptive ACK frequency between two engines over the simulated link
// (tests/support/two_link_sim.h). A sender that has only a few packets in flight at a time (a
// congestion window at its minimum, an application-limited flow) against a receiver that
// acknowledges every 10th packet waits for the receiver's delayed-ACK timer with every window;
// the receiver must see that and acknowledge at its configured frequency again, while a bulk
// flow keeps the raised frequency.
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

}  // namespace
