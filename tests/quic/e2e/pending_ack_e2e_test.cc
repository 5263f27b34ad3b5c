// Acknowledgements that ride with application data, between two engines over loopback UDP: the
// server echoes every datagram from its read notice, so its answer leaves while the ACK of the
// client's datagram is still waiting for its delayed-ACK timer. The answer must carry that ACK
// (the client learns its datagram arrived as the echo comes in), the server's ACK timer must be
// disarmed, and no ACK-only packet follows from the server; the client, which sends nothing after
// the echo, acknowledges it alone when its timer runs out. (An ACK rides along only on a quiet
// path, so the exchange starts on a quiet connection.) The same with multipath (ACK_MP) and
// with adaptive ACK frequency after a run of datagrams both ways that took it to every 10th
// packet, where every datagram must still get exactly one verdict and arrive once.
#include <gtest/gtest.h>

#include "quic/common/clock.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/ack_decision.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/timer.h"
#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

struct PendingAckCase {
    const char *name;
    bool multipath;
    bool adaptive;   // adaptive ACK frequency, warmed up by a run of datagrams first
};

class PendingAckE2eTest : public E2eTest, public ::testing::WithParamInterface<PendingAckCase> {
protected:
    fnr_conn_settings_t settings() const {
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.max_datagram_frame_size = 1400;
        s.enable_multipath = GetParam().multipath ? 1 : 0;
        s.multipath_version = 10;
        s.adaptive_ack_frequency = GetParam().adaptive ? 1 : 0;
        // A skipped packet number reads as a gap, which is acknowledged at once by itself.
        s.disable_pn_skip = 1;
        return s;
    }
    // The server connection's first path.
    static fnr_path_t *first_path(ConnState *cs) { return cs != nullptr ? cs->conn->conn_initial_path : nullptr; }
};

TEST_P(PendingAckE2eTest, AnswerCarriesTheAckOfWhatItAnswers) {
    PeerOptions so = server_options();
    so.echo_datagrams = true;
    so.server_settings = settings();
    so.have_server_settings = true;
    start(so, client_options());
    const fnr_conn_settings_t cset = settings();
    fnr_conn_t *conn = handshake("", &cset);
    ASSERT_NE(conn, nullptr);
    ConnState *cs = client_.conn_state(conn);
    ASSERT_NE(cs, nullptr);
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    EXPECT_EQ(conn->enable_multipath, GetParam().multipath ? 1u : 0u);

    if (GetParam().adaptive) {
        // Enough datagrams both ways for each side to write 100 ACK frames and act on every 10th
        // packet from then on.
        constexpr uint64_t kWarm = 600;
        client_.send_datagrams(conn, kWarm, 300);
        ASSERT_TRUE(loop_.run_until(
            [&] { return client_.counters().dgram_acked + client_.counters().dgram_lost >= kWarm &&
                         cs->dgram_recv + client_.counters().dgram_lost >= kWarm; },
            20000));
        loop_.run_for(200);
        EXPECT_TRUE(check_datagram_verdicts(*cs, *scs, kWarm));
        EXPECT_EQ(server_.counters().dgram_echoed, kWarm - client_.counters().dgram_lost);
        fnr_ack_writer_path_t view{};
        ASSERT_EQ(fnr_conn_ack_writer_path(scs->conn, first_path(scs), &view), 0);
        EXPECT_EQ(fnr_conn_get_ack_frequency(scs->conn, &view), FNR_ADAPTIVE_ACK_FREQUENCY);
    }
    // Whatever the handshake and the run left to acknowledge has gone by now, and the server's
    // path is quiet (an ACK rides along only when none left for an RTT and a max_ack_delay).
    loop_.run_for(100);
    fnr_path_t *sp = first_path(scs);
    ASSERT_NE(sp, nullptr);
    ASSERT_NE(sp->send_ctl, nullptr);
    ASSERT_NE(sp->pn_ctl, nullptr);
    const fnr_ack_sent_record_t &last_ack = sp->pn_ctl->ack_sent_record[FNR_PNS_APP_DATA];
    ASSERT_TRUE(loop_.run_until(
        [&] {
            return last_ack.last_time == 0 ||
                   fnr_clock_now() >= last_ack.last_time + fnr_conn_quiet_ack_interval(scs->conn, sp->send_ctl);
        },
        5000));

    const uint64_t sent_before = cs->dgram_next;
    const uint64_t acked_before = client_.counters().dgram_acked;
    const uint64_t echoes_before = cs->dgram_recv;
    server_.tap().mark();
    client_.tap().mark();
    client_.send_datagrams(conn, 1, 200);
    ASSERT_EQ(cs->dgram_next, sent_before + 1);
    ASSERT_TRUE(loop_.run_until([&] { return cs->dgram_recv > echoes_before; }, 5000)) << "no echo";

    // The echo came with the ACK of the datagram it answers, and the server owes nothing more.
    EXPECT_EQ(client_.counters().dgram_acked, acked_before + 1) << "the echo did not acknowledge the datagram";
    EXPECT_FALSE(fnr_timer_is_set(&sp->send_ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT));
    EXPECT_EQ(sp->status_flags & fnr_path_ack_due_flag(FNR_PNS_APP_DATA), 0u);
    EXPECT_EQ(server_.tap().ack_only_since_mark(WireTap::kOut), 0u);

    // Past both delayed-ACK timers (what else the connection sends meanwhile, multipath upkeep,
    // is acknowledged as usual): no ACK-only packet from the server, while the client, which
    // had nothing to send, acknowledged the echo alone.
    loop_.run_for(150);
    EXPECT_EQ(server_.tap().ack_only_since_mark(WireTap::kOut), 0u);
    EXPECT_GE(client_.tap().ack_only_since_mark(WireTap::kOut), 1u);
    EXPECT_EQ(server_.counters().process_errors, 0u);
    EXPECT_EQ(client_.counters().process_errors, 0u);

    close_and_wait(conn);
}

const PendingAckCase kCases[] = {
    {"single_path", false, false},
    {"single_path_adaptive", false, true},
    {"multipath", true, false},
    {"multipath_adaptive", true, true},
};

INSTANTIATE_TEST_SUITE_P(Forms, PendingAckE2eTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PendingAckCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace halyx::test
