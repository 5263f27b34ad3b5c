/*
 * Exercises the send controller as a whole: RTT estimation, congestion window, bytes in flight,
 * pacing, the anti-amplification limit, reset, migration and loss-rate windows. Each controller
 * test builds a RecoveryHarness, changes connection settings or flags, calls create(), and then
 * drives the controller by sending and acknowledging packets or by writing its fields directly.
 * Settings go in before create(), because the initial state and the choice of congestion
 * controller are taken there. Tests that need a known window install kFakeCc and set its state
 * through fake_cc() after create(). Times are in microseconds, except where a name ends in _ms.
 */
#include "quic/recovery/send_ctl.h"

#include <gtest/gtest.h>

#include "quic/congestion_control/bbr.h"
#include "quic/congestion_control/cubic.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "tests/quic/recovery/fake_cc.h"
#include "tests/support/link_sim.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// The hook is a plain function pointer that ignores its argument, so the value it reports has to
// live in a global. The RTT table test is its only writer and sets it before every case, so no
// case inherits the previous one's value.
uint64_t g_peer_max_ack_delay_ms = 25;
uint64_t peer_mad(void *) { return g_peer_max_ack_delay_ms; }

// RTT estimation: a first sample, then a second one with an ACK delay.
struct RttCase {
    // Inputs are in microseconds, except peer_mad_ms. The last three fields are the state expected
    // after the last sample. A first sample R gives srtt = R and rttvar = R / 2; a later adjusted
    // sample S gives rttvar = (3 * rttvar + |srtt - S|) / 4 with the old srtt, and then srtt = (7
    // * srtt + S) / 8.
    const char *name;
    uint64_t first;
    uint64_t second;       // 0: only the first sample
    uint64_t ack_delay;    // of the second sample (the first ignores its delay)
    bool confirmed;
    uint64_t peer_mad_ms;
    uint64_t srtt, rttvar, minrtt;
};

TEST(SendCtlRtt, Table)
{
    // Worked example, the pre-confirm case: the first sample leaves srtt 10000 and rttvar 5000.
    // The 40000 delay is capped at 25000, so S = 75000, rttvar = (15000 + 65000) / 4 = 20000 and
    // srtt = (70000 + 75000) / 8 = 18125. The minimum is taken from the raw samples, so a
    // subtracted delay never lowers it.
    const RttCase cases[] = {
        // The first sample sets everything and its ACK delay is not used.
        {"first sample", 100000, 0, 0, true, 25, 100000, 50000, 100000},
        // 30 + 1 >= 10 + 20: the delay is subtracted (adjusted 10 ms).
        {"delay subtracted with slack", 10000, 30000, 20000, true, 25, 10000, 3750, 10000},
        // 31 < 15 + 20: the sample is used unchanged.
        {"delay not subtracted", 15000, 30000, 20000, true, 25, 16875, 9375, 15000},
        // Before confirmation a 40 ms delay counts as 25 ms (adjusted 75 ms) ...
        {"pre-confirm cap", 10000, 100000, 40000, false, 50, 18125, 20000, 10000},
        // ... afterwards the peer's max_ack_delay (50 ms) caps it, so all 40 ms count.
        {"peer max_ack_delay cap", 10000, 100000, 40000, true, 50, 16250, 16250, 10000},
        // A delay not below the sample is never subtracted.
        {"delay above sample", 10000, 20000, 25000, true, 25, 11250, 6250, 10000},
        // A lower sample lowers the minimum.
        {"min rtt drops", 50000, 20000, 0, true, 25, 46250, 26250, 20000},
    };
    for (const RttCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        // The harness connection counts as confirmed unless the flag is cleared, so only the
        // unconfirmed case has to touch it.
        if (!c.confirmed) {
            h.conn()->conn_flag &= ~FNR_CONN_FLAG_HSK_CONFIRMED;
        }
        g_peer_max_ack_delay_ms = c.peer_mad_ms;
        fnr_send_ctl_hooks_t hooks{};
        hooks.peer_max_ack_delay_ms = peer_mad;
        fnr_send_ctl_t *ctl = h.create(&hooks);
        uint64_t first = c.first;
        // A large delay of 40000 is passed on purpose: if the first sample used it, all the
        // expected values of the table would shift.
        fnr_send_ctl_update_rtt(ctl, &first, 40000);
        if (c.second != 0) {
            uint64_t second = c.second;
            fnr_send_ctl_update_rtt(ctl, &second, c.ack_delay);
        }
        EXPECT_EQ(ctl->ctl_srtt, c.srtt);
        EXPECT_EQ(ctl->ctl_rttvar, c.rttvar);
        EXPECT_EQ(ctl->ctl_minrtt, c.minrtt);
        EXPECT_NE(ctl->ctl_first_rtt_sample_time, 0u);
    }
}

// The smoothed RTT starts at the configured initial value and the variance at half of it, while
// the minimum and the largest acknowledged number start at sentinels, so that a real 0 can't be
// mistaken for "nothing yet".
TEST(SendCtlCreate, InitialStateAndControllerChoice)
{
    RecoveryHarness h;
    h.conn()->conn_settings.initial_rtt = 100000;
    h.conn()->conn_settings.loss_detection_pkt_thresh = 5;
    fnr_send_ctl_t *ctl = h.create();
    EXPECT_EQ(ctl->ctl_srtt, 100000u);
    EXPECT_EQ(ctl->ctl_rttvar, 50000u);
    EXPECT_EQ(ctl->ctl_minrtt, FNR_SEND_CTL_MINRTT_UNSET);
    EXPECT_EQ(ctl->ctl_largest_acked[FNR_PNS_APP_DATA], FNR_SEND_CTL_NO_ACK);
    EXPECT_EQ(ctl->ctl_reordering_packet_threshold, 5u);
    EXPECT_EQ(ctl->ctl_reordering_time_threshold_shift, 3u);
    // An empty table means Cubic; pacing follows the setting (off by default).
    EXPECT_EQ(ctl->ctl_cong, &fnr_cc_cubic_ops);
    EXPECT_EQ(fnr_send_ctl_get_cwnd(ctl), 10u * 1436u);
    EXPECT_EQ(ctl->ctl_pacing.pacing_on, h.conn()->conn_settings.pacing_on != 0 ? 1u : 0u);
    EXPECT_TRUE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_PATH_IDLE));
}

TEST(SendCtlCreate, SamplerControllerAlwaysPaces)
{
    RecoveryHarness h;
    h.conn()->conn_settings.pacing_on = 0;
    h.conn()->conn_settings.cong_ctrl_callback = fnr_cc_bbr_ops;
    fnr_send_ctl_t *ctl = h.create();
    // The settings hold their own copy of the ops table, so the test compares a function pointer
    // inside it rather than the address of the global table.
    EXPECT_EQ(ctl->ctl_cong->init_with_sampler, fnr_cc_bbr_ops.init_with_sampler);
    EXPECT_EQ(ctl->ctl_pacing.pacing_on, 1u);
    EXPECT_EQ(ctl->ctl_sampler.send_ctl, ctl);
}

// Three packets leave, but only the 1000-byte stream packet enters the byte counts. The IN_FLIGHT
// flag on a packet records whether its bytes are counted, which is what makes taking them out
// again repeatable.
TEST(SendCtlInflight, OnlyAckElicitingPacketsCountAndNeverBelowZero)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    fnr_packet_out_t *stream = h.send_stream(1000);
    fnr_packet_out_t *ack_only = h.send(h.packet(bit(FNR_FRAME_TYPE_ACK), 50));
    fnr_packet_out_t *padding = h.send(h.packet(bit(FNR_FRAME_TYPE_PADDING), 300));
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 1000u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight_pns[FNR_PNS_APP_DATA], 1000u);
    EXPECT_NE(stream->po_flag & FNR_POF_IN_FLIGHT, 0u);
    EXPECT_EQ(ack_only->po_flag & FNR_POF_IN_FLIGHT, 0u);
    EXPECT_EQ(padding->po_flag & FNR_POF_IN_FLIGHT, 0u);
    // Padding counts as sent in flight (send count) but not in bytes; ACK-only not at all.
    EXPECT_EQ(ctl->ctl_send_count, 2u);

    fnr_send_ctl_decrease_inflight(ctl, stream);
    fnr_send_ctl_decrease_inflight(ctl, stream);   // already out: no change
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    // The count holds 10 but the packet is 1000 bytes, and an unsigned subtraction would wrap to a
    // huge value that blocks all sending. The result must stop at 0. The flag is set again by
    // hand, as otherwise the call would return without subtracting.
    ctl->ctl_bytes_in_flight = 10;   // a count that went out of step must not wrap
    stream->po_flag |= FNR_POF_IN_FLIGHT;
    fnr_send_ctl_decrease_inflight(ctl, stream);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
}

// A packet is marked as sent with the window in use once at least half the window is in
// flight; the controller grows only on marked packets.
TEST(SendCtlInflight, MarksPacketsSentWithHalfTheWindowInUse)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    fake_cc(ctl)->cwnd = 10000;
    for (uint64_t k = 1; k <= 6; ++k) {
        fnr_packet_out_t *po = h.send_stream(1000);
        // The packet being sent is included in the comparison. With a window of 10000, the fourth
        // leaves 4000 in flight and stays unmarked; the fifth reaches 5000, exactly half, and is
        // marked.
        EXPECT_EQ(k >= 5, (po->po_flag & FNR_POF_CWND_LIMITED) != 0) << k << "000 bytes in flight";
    }
    // Sent again (from the lost list) with little in flight: the mark goes.
    fnr_packet_out_t *again = h.packet(bit(FNR_FRAME_TYPE_STREAM), 1000);
    // The mark is set by hand to imitate an earlier send. With a window of 1000000 the 7000 bytes
    // now in flight are far below half, so the send has to clear the stale mark and not merely
    // leave it unset.
    again->po_flag |= FNR_POF_CWND_LIMITED;
    fake_cc(ctl)->cwnd = 1000000;
    h.send(again);
    EXPECT_EQ(0u, again->po_flag & FNR_POF_CWND_LIMITED);
}

TEST(SendCtlInflight, PacketOfAGonePathIsSkipped)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_STREAM), 800);
    po->po_path_id = 7;
    fnr_send_ctl_increase_inflight(ctl, po);
    // The byte count and the packet's flag must stay untouched together; a flag without counted
    // bytes would make a later decrease subtract what was never added.
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(po->po_flag & FNR_POF_IN_FLIGHT, 0u);
}

TEST(SendCtlGate, WindowPacingAndMaxCwnd)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    fake_cc(ctl)->cwnd = 3000;
    h.send_stream(1000);
    fnr_packet_out_t *next = h.packet(bit(FNR_FRAME_TYPE_STREAM), 1000);
    uint64_t now = RecoveryHarness::now();
    // The third argument is added to the bytes in flight and the packet's own size before
    // comparing with the window. A sum equal to the window passes, one byte more is refused, and
    // only the refusal stamps the blocked time.
    EXPECT_EQ(fnr_send_packet_cwnd_allows(ctl, next, 1000, now), 1);   // 1000 + 1000 + 1000 <= 3000
    EXPECT_EQ(next->po_cwnd_blocked_time, 0u);
    EXPECT_EQ(fnr_send_packet_cwnd_allows(ctl, next, 1001, now), 0);
    EXPECT_EQ(next->po_cwnd_blocked_time, now);
    // An ACK-only packet always passes.
    fnr_packet_out_t *ack = h.packet(bit(FNR_FRAME_TYPE_ACK), 1000);
    EXPECT_EQ(fnr_send_packet_cwnd_and_pacer_allows(ctl, ack, 100000, now), 1);
    // max_cwnd caps the controller's window.
    fake_cc(ctl)->cwnd = 1000000;
    h.conn()->conn_settings.max_cwnd = 1500;
    EXPECT_EQ(fnr_send_ctl_get_cwnd(ctl), 1500u);
    // The cap applies to sending as well: 1000 in flight plus 1000 for the packet is 2000, above
    // 1500, although the controller itself would allow 1000000.
    EXPECT_EQ(fnr_send_ctl_can_send(ctl, next, 0), 0);
}

TEST(SendCtlGate, PacingRefusalStampsOnce)
{
    RecoveryHarness h;
    h.conn()->conn_settings.pacing_on = 1;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    fake_cc(ctl)->cwnd = 1000000;
    // The window is made huge so that only the pacer can refuse: a budget of 500 doesn't cover
    // 1000 bytes. The budget is written after create(), which sets up the pacing state.
    ctl->ctl_pacing.bytes_budget = 500;
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_STREAM), 1000);
    uint64_t t0 = RecoveryHarness::now();
    EXPECT_EQ(fnr_send_packet_cwnd_and_pacer_allows(ctl, po, 0, t0), 0);
    EXPECT_EQ(po->po_pacing_blocked_time, t0);
    EXPECT_TRUE(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_PACING));
    // A repeated refusal keeps the time of the first one, so the stamp measures the whole wait.
    // The timer armed by the first refusal is what gets the packet tried again.
    EXPECT_EQ(fnr_send_packet_cwnd_and_pacer_allows(ctl, po, 0, t0 + 5), 0);
    EXPECT_EQ(po->po_pacing_blocked_time, t0);
}

// The first two counts are bytes already received and sent, next is the size of the packet being
// asked about, and blocked is the expected return value, where 1 means it may not leave.
struct AmpCase {
    const char *name;
    fnr_conn_type_t type;
    bool validated;
    uint64_t recv, sent, next;
    int blocked;
};

TEST(SendCtlAntiAmplification, CountsThePacketAboutToLeave)
{
    const AmpCase cases[] = {
        {"server one byte over 3x", FNR_CONN_TYPE_SERVER, false, 1200, 3000, 601, 1},
        {"server at exactly 3x may send", FNR_CONN_TYPE_SERVER, false, 1200, 3000, 600, 0},
        {"server already at 3x sends nothing more", FNR_CONN_TYPE_SERVER, false, 1200, 3600, 1, 1},
        {"server validated", FNR_CONN_TYPE_SERVER, true, 1200, 3000, 5000, 0},
        {"server sent nothing yet", FNR_CONN_TYPE_SERVER, false, 0, 0, 1200, 0},
        {"client never limited", FNR_CONN_TYPE_CLIENT, false, 100, 3000, 5000, 0},
    };
    for (const AmpCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        h.conn()->conn_type = c.type;
        if (!c.validated) {
            h.conn()->conn_flag &= ~FNR_CONN_FLAG_ADDR_VALIDATED;
        }
        fnr_send_ctl_t *ctl = h.create();
        // The counters are written directly, so no traffic is needed. With 1200 received the limit
        // is 3600: 3000 + 601 is blocked and 3000 + 600 is not. With both counters at 0 the packet
        // passes, although 3 * 0 would leave no room.
        ctl->ctl_bytes_recv = c.recv;
        ctl->ctl_bytes_sent = c.sent;
        EXPECT_EQ(fnr_send_ctl_check_anti_amplification(ctl, c.next), c.blocked);
    }
}

TEST(SendCtlAntiAmplification, ServerNeverExceedsThreeTimesReceived)
{
    RecoveryHarness h;
    h.conn()->conn_type = FNR_CONN_TYPE_SERVER;
    h.conn()->conn_flag &= ~(FNR_CONN_FLAG_ADDR_VALIDATED | FNR_CONN_FLAG_HSK_CONFIRMED);
    fnr_send_ctl_t *ctl = h.create();
    fnr_send_ctl_on_dgram_received(ctl, 1200);
    uint64_t sent = 0;
    // Twenty packets of at least 984 bytes would far exceed the 3600 allowed, so the loop has to
    // end through the break. The check runs before each send, with the encrypted size, which is
    // also what ctl_bytes_sent must add up.
    for (int i = 0; i < 20; i++) {
        fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 984, FNR_PNS_INIT);
        if (fnr_send_ctl_check_anti_amplification(ctl, po->po_enc_size) != 0) {
            break;
        }
        h.send(po);
        sent += po->po_enc_size;
    }
    EXPECT_LE(sent, 3u * 1200u);
    EXPECT_EQ(ctl->ctl_bytes_sent, sent);
}

TEST(SendCtlRestart, FromIdleOnlyWithNothingInFlight)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    h.send_stream();
    EXPECT_EQ(fake_cc(ctl)->restart_calls, 1u);
    EXPECT_EQ(fake_cc(ctl)->restart_value, 0u);   // no earlier in-flight send
    uint64_t first_sent = RecoveryHarness::now();
    RecoveryHarness::advance(1000);
    h.send_stream();
    EXPECT_EQ(fake_cc(ctl)->restart_calls, 1u);
    // Acknowledges both packets, which empties the flight. The next send therefore starts from
    // idle and reports the time of the last in-flight send, first_sent + 1000, not the time of the
    // acknowledgement.
    EXPECT_EQ(h.ack({{0, 1}}), 0);
    RecoveryHarness::advance(1000);
    h.send_stream();
    EXPECT_EQ(fake_cc(ctl)->restart_calls, 2u);
    EXPECT_EQ(fake_cc(ctl)->restart_value, first_sent + 1000);
}

// Builds up state in every area that a reset touches, then checks that each one returns to its
// start. The unacked packets aren't dropped: they move to the send list with their in-flight flag
// cleared, so they can be sent again. The packet threshold becomes 3, not the 7 from the settings.
TEST(SendCtlReset, RetryPutsEverythingBackAndRestoresThreshold)
{
    RecoveryHarness h;
    h.conn()->conn_settings.loss_detection_pkt_thresh = 7;
    fnr_send_ctl_t *ctl = h.create();
    EXPECT_EQ(ctl->ctl_reordering_packet_threshold, 7u);
    h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 1000, FNR_PNS_INIT));
    h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 900, FNR_PNS_INIT));
    uint64_t rtt = 30000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    ctl->ctl_pto_count = 3;
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 1900u);

    fnr_send_ctl_reset(ctl);
    EXPECT_EQ(ctl->ctl_reordering_packet_threshold, 3u);
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
    EXPECT_EQ(ctl->ctl_first_rtt_sample_time, 0u);
    EXPECT_EQ(ctl->ctl_srtt, h.conn()->conn_settings.initial_rtt);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight_pns[FNR_PNS_INIT], 0u);
    EXPECT_EQ(h.unacked(FNR_PNS_INIT), 0u);
    EXPECT_EQ(h.queue()->sndq_packets_in_unacked_list, 0u);
    size_t on_send = 0;
    // The list is circular and its head is not a packet, so the walk ends on reaching the head
    // again.
    for (fnr_list_head_t *n = h.queue()->send_list.next; n != &h.queue()->send_list; n = n->next) {
        EXPECT_EQ(fnr_packet_out_from_link(n)->po_flag & FNR_POF_IN_FLIGHT, 0u);
        on_send++;
    }
    EXPECT_EQ(on_send, 2u);
    // The oldest packet is deepest in the send list (its newest packets sit at its head).
    EXPECT_EQ(fnr_packet_out_from_link(h.queue()->send_list.prev)->po_sz, 1000u);
}

TEST(SendCtlMigration, ResetsRttAndWindow)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 30000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    // Given a non-zero value first, so that the 0 checked below can only come from the migration.
    ctl->ctl_max_inflight = 5000;
    fnr_send_ctl_on_path_migration(ctl);
    EXPECT_EQ(ctl->ctl_minrtt, FNR_SEND_CTL_MINRTT_UNSET);
    EXPECT_EQ(ctl->ctl_first_rtt_sample_time, 0u);
    EXPECT_EQ(ctl->ctl_max_inflight, 0u);
    EXPECT_EQ(fake_cc(ctl)->reset_calls, 1u);
}

TEST(SendCtlStats, LossRateWindowsRoll)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 10000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_STREAM));
    // A packet flagged as a retransmission counts as one sent and one lost when it leaves, and the
    // send clears the flag so that the same loss isn't counted twice. Two sends with one loss give
    // the rate 0.5.
    po->po_flag |= FNR_POF_RETRANS;
    h.send(po);
    h.send_stream();
    EXPECT_EQ(ctl->ctl_win_sent, 2u);
    EXPECT_EQ(ctl->ctl_win_lost, 1u);
    EXPECT_EQ(ctl->ctl_lost_count, 1u);
    EXPECT_EQ(po->po_flag & FNR_POF_RETRANS, 0u);
    EXPECT_FLOAT_EQ(fnr_send_ctl_get_retrans_rate(ctl), 0.5f);
    // Five times the smoothed RTT of 10000 is enough for the window to roll. The send that
    // triggers the roll is still counted in the old window, hence 3 in the previous window and 0
    // in the new one.
    RecoveryHarness::advance(5 * 10000);
    h.send_stream();
    EXPECT_EQ(ctl->ctl_win_sent_prev, 3u);
    EXPECT_EQ(ctl->ctl_win_lost_prev, 1u);
    EXPECT_EQ(ctl->ctl_win_sent, 0u);
}

TEST(PnCtl, CreateAndDestroy)
{
    fnr_pn_ctl_t *pn = fnr_pn_ctl_create(nullptr);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->next_pn[FNR_PNS_APP_DATA], 0u);
    EXPECT_EQ(pn->recv_record[0].count, 0);
    EXPECT_NE(pn->ack_sent_record[2].ack_sent, nullptr);
    fnr_pn_ctl_destroy(pn);
    // Destroying null must be harmless, so callers can clean up without a check of their own.
    fnr_pn_ctl_destroy(nullptr);
}

}  // namespace
