#include "quic/recovery/ack_processing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/recovery/loss_detection.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "tests/quic/multipath/mp_test_fixture.h"
#include "tests/quic/recovery/fake_cc.h"
#include "tests/support/link_sim.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

void expect_queue_sound(fnr_send_queue_t *q)
{
#ifndef NDEBUG
    char why[256] = {0};
    EXPECT_EQ(fnr_send_queue_check_invariants(q, why, sizeof(why)), 0) << why;
#else
    (void)q;
#endif
}

// A PTO-probe copy of a sent packet, sent in its turn with `flags` added; NULL when no copy
// could be made.
fnr_packet_out_t *send_probe_copy(RecoveryHarness &h, fnr_packet_out_t *origin, uint32_t flags = 0)
{
    if (fnr_send_queue_copy_to_probe(origin, h.queue(), 0) != 0) {
        return nullptr;
    }
    fnr_packet_out_t *copy = fnr_packet_out_from_link(h.queue()->pto_probe_list.next);
    fnr_send_queue_remove_packet(copy);
    copy->po_flag |= flags;
    return h.send(copy);
}

TEST(AckReceived, ReleasesCoveredPacketsAndSamplesRtt)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    for (int i = 0; i < 5; i++) {
        h.send_stream(1000);
    }
    RecoveryHarness::advance(30000);
    // Ranges {3-4} and {0-1}: packet 2 stays.
    ASSERT_EQ(h.ack({{3, 4}, {0, 1}}, 5000), 0);
    EXPECT_EQ(h.unacked(), 1u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 1000u);
    EXPECT_EQ(ctl->ctl_largest_acked[FNR_PNS_APP_DATA], 4u);
    EXPECT_EQ(ctl->ctl_latest_rtt, 30000u);
    EXPECT_EQ(ctl->ctl_srtt, 30000u);   // first sample
    EXPECT_EQ(fake_cc(ctl)->on_ack_calls, 4u);
    EXPECT_EQ(ctl->ctl_delivery.ctl_delivered, 4000u);
    EXPECT_EQ(h.queue()->sndq_packets_free, 4u);
    expect_queue_sound(h.queue());
}

TEST(AckReceived, AckOfOnlyAcknowledgedPacketsChangesNothing)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    fnr_send_ctl_t *ctl = h.create();
    h.send_stream();
    h.send_stream();
    RecoveryHarness::advance(20000);
    ASSERT_EQ(h.ack({{0, 1}}), 0);
    uint64_t srtt = ctl->ctl_srtt;
    uint64_t timer = fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION);
    uint32_t acks = fake_cc(ctl)->on_ack_calls;
    RecoveryHarness::advance(50000);
    ASSERT_EQ(h.ack({{0, 1}}), 0);
    EXPECT_EQ(ctl->ctl_srtt, srtt);
    EXPECT_EQ(fnr_timer_get_expire_time(&ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION), timer);
    EXPECT_EQ(fake_cc(ctl)->on_ack_calls, acks);
}

TEST(AckReceived, NoRttSampleFromAnotherPathOrAnOldLargest)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    for (int i = 0; i < 6; i++) {
        h.send_stream();
    }
    RecoveryHarness::advance(40000);
    ASSERT_EQ(h.ack({{5, 5}}, 0, FNR_PNS_APP_DATA, 0), 0);   // carried on another path
    EXPECT_EQ(ctl->ctl_first_rtt_sample_time, 0u);
    EXPECT_EQ(ctl->ctl_latest_rtt, 0u);
    EXPECT_EQ(h.unacked(), 5u);   // still released
    ASSERT_EQ(h.ack({{3, 5}}), 0);   // newly acknowledges 3 and 4, but 5 was the largest already
    EXPECT_EQ(ctl->ctl_first_rtt_sample_time, 0u);
    EXPECT_EQ(h.unacked(), 3u);
}

// Sends an ACK-only packet the way the send path does: numbered and recorded by the send
// control, but never on an unacknowledged list.
void send_ack_only(RecoveryHarness &h)
{
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_ACK), 40);
    fnr_send_ctl_set_next_pn_for_packet(h.ctl(), h.pn(), po, RecoveryHarness::now());
    po->po_sent_time = RecoveryHarness::now();
    fnr_send_ctl_on_packet_sent(h.ctl(), h.pn(), po, RecoveryHarness::now());
    fnr_send_queue_remove_packet(po);
    fnr_send_queue_insert_free(po, h.queue());
}

// The RTT sample comes from the ACK's Largest Acknowledged, also when that packet carried only
// an ACK, as long as the ACK newly acknowledges an ack-eliciting packet; never from another
// packet the ACK covers (that one may have waited through lost ACKs and reads far too high).
TEST(AckReceived, RttSampleFromTheLargestAcknowledgedEvenWhenAckOnly)
{
    struct Case {
        const char *name;
        const char *sends;                 // s: stream packet, a: ACK-only packet; 1 ms apart
        fnr_ack_range_t range;             // acknowledged at 30 ms after the first send
        uint64_t want_rtt;                 // 0: no sample
        uint64_t want_largest;
    } cases[] = {
        {"largest is ACK-only", "sa", {0, 1}, 29000, 1},
        {"largest is ack-eliciting", "sas", {0, 2}, 28000, 2},
        {"only the ACK-only packet: no ack-eliciting packet newly acknowledged", "sa", {1, 1}, 0, FNR_SEND_CTL_NO_ACK},
        {"ACK-only packet forgotten: no sample", "saaaaaaaaa", {0, 1}, 0, 0},
        {"ACK-only largest forgotten, stream packets below it: no sample", "ssaaaaaaaaa", {0, 2}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
        fnr_send_ctl_t *ctl = h.create();
        const uint64_t t0 = RecoveryHarness::now();
        for (const char *k = c.sends; *k != '\0'; ++k) {
            RecoveryHarness::set_now(t0 + static_cast<uint64_t>(k - c.sends) * 1000);
            if (*k == 's') {
                h.send_stream();
            } else {
                send_ack_only(h);
            }
        }
        RecoveryHarness::set_now(t0 + 30000);
        ASSERT_EQ(0, h.ack({c.range}));
        EXPECT_EQ(c.want_rtt, ctl->ctl_latest_rtt);
        EXPECT_EQ(c.want_rtt != 0, ctl->ctl_first_rtt_sample_time != 0);
        EXPECT_EQ(c.want_largest, ctl->ctl_largest_acked[FNR_PNS_APP_DATA]);
    }
}

TEST(AckReceived, AckOfANumberNeverSentIsAProtocolViolation)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    h.send_stream();
    h.send_stream();
    EXPECT_EQ(h.ack({{5, 5}}), FNR_EPROTO);
    EXPECT_EQ(h.ack({{0, 2}}), FNR_EPROTO);
    EXPECT_EQ(h.unacked(), 2u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 2000u);
}

TEST(AckReceived, TrimsReceiveRecordOnceOurAckWasAcknowledged)
{
    RecoveryHarness h;
    h.create();
    fnr_pn_ctl_t *pn = h.pn();
    for (uint64_t i = 0; i < 20; i++) {
        ASSERT_EQ(fnr_recv_record_add(&pn->recv_record[FNR_PNS_APP_DATA], i), FNR_RECV_RECORD_NEW);
    }
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_ACK));
    po->po_largest_ack = 14;   // our ACK up to 14 rides on this packet
    h.send(po);
    ASSERT_EQ(h.ack({{0, 0}}), 0);
    EXPECT_EQ(pn->largest_ack_acked[FNR_PNS_APP_DATA], 14u);
    EXPECT_EQ(pn->recv_record[FNR_PNS_APP_DATA].del_from, 15u);
}

// ---- packet-number skipping and optimistic ACKs ---------------------------------------------------

TEST(PnSkip, SkipLengthFollowsTheClock)
{
    struct Case {
        uint64_t now;
        uint64_t skipped;
    } cases[] = {
        {70000070, 1},   // now % 10 = 0, now % 7 = 0: one number
        {70000041, 7},   // now % 10 = 1, now % 7 = 6: seven numbers
        {70000045, 0},   // now % 10 = 5 and no long gap: no skip
    };
    for (const Case &c : cases) {
        RecoveryHarness h;
        h.conn()->conn_settings.disable_pn_skip = 0;
        fnr_send_ctl_t *ctl = h.create();
        RecoveryHarness::set_now(c.now - 5);   // pn 0 is never skipped
        fnr_packet_out_t *first = h.send_stream();
        EXPECT_EQ(first->pkt_num, 0u);
        RecoveryHarness::set_now(c.now);
        fnr_packet_out_t *second = h.send_stream();
        EXPECT_EQ(second->pkt_num, 1 + c.skipped) << c.now;
        if (c.skipped != 0) {
            EXPECT_EQ(h.pn()->skip_start, 1u);
            EXPECT_EQ(h.pn()->skip_end, c.skipped);
            EXPECT_GT(h.pn()->next_skip_time, c.now);
        }
        EXPECT_EQ(h.pn()->next_pn[FNR_PNS_APP_DATA], second->pkt_num + 1);
        (void)ctl;
    }
}

TEST(PnSkip, DisabledNeverSkipsAndOtherSpacesNever)
{
    RecoveryHarness h;   // the harness disables skipping
    h.create();
    RecoveryHarness::set_now(70000070);
    h.send_stream();
    EXPECT_EQ(h.send_stream()->pkt_num, 1u);
    RecoveryHarness h2;
    h2.conn()->conn_settings.disable_pn_skip = 0;
    h2.create();
    RecoveryHarness::set_now(70000070);
    h2.send(h2.packet(bit(FNR_FRAME_TYPE_CRYPTO), 500, FNR_PNS_HSK));
    EXPECT_EQ(h2.send(h2.packet(bit(FNR_FRAME_TYPE_CRYPTO), 500, FNR_PNS_HSK))->pkt_num, 1u);
}

TEST(OptimisticAck, CoveringASkippedNumberClosesTheConnection)
{
    RecoveryHarness h;
    h.conn()->conn_settings.disable_pn_skip = 0;
    fnr_send_ctl_t *ctl = h.create();
    RecoveryHarness::set_now(70000065);
    h.send_stream();                              // pn 0
    RecoveryHarness::set_now(70000070);
    ASSERT_EQ(h.send_stream()->pkt_num, 2u);      // pn 1 skipped
    RecoveryHarness::advance(20000);
    EXPECT_EQ(h.ack({{0, 2}}), FNR_EPROTO);
    EXPECT_EQ(h.conn()->conn_err, 0x0au);
    EXPECT_NE(h.conn()->conn_flag & FNR_CONN_FLAG_ERROR, 0u);
    EXPECT_NE(h.conn()->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY, 0u);
    EXPECT_STREQ(h.conn()->conn_close_msg, "local error");
    EXPECT_EQ(h.unacked(), 2u);   // nothing else happened
    EXPECT_EQ(ctl->ctl_first_rtt_sample_time, 0u);
    // An honest ACK around the gap is fine.
    EXPECT_EQ(h.ack({{2, 2}, {0, 0}}), 0);
    EXPECT_EQ(h.unacked(), 0u);
}

TEST(OptimisticAck, NotAnAttackOnceTheWindowPassed)
{
    RecoveryHarness h;
    h.conn()->conn_settings.disable_pn_skip = 0;
    h.create();
    RecoveryHarness::set_now(70000065);
    h.send_stream();
    RecoveryHarness::set_now(70000070);
    ASSERT_EQ(h.send_stream()->pkt_num, 2u);
    RecoveryHarness::set_now(h.pn()->next_skip_time);
    EXPECT_EQ(h.ack({{0, 2}}), 0);
    EXPECT_EQ(h.conn()->conn_err, 0u);
}

// ---- spurious losses and families ----------------------------------------------------------------

TEST(SpuriousLoss, RaisesPacketThresholdToCoverTheGap)
{
    RecoveryHarness h;
    h.conn()->conn_settings.adaptive_reordering_on = 1;
    fnr_send_ctl_t *ctl = h.create();
    uint64_t rtt = 100000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    for (int i = 0; i < 16; i++) {
        h.send_stream();
    }
    RecoveryHarness::advance(1000);
    ASSERT_EQ(h.ack({{11, 13}, {0, 9}}, 0, FNR_PNS_APP_DATA, 0), 0);   // 10 lost by threshold 3
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 1u);
    ASSERT_EQ(h.ack({{15, 15}, {10, 10}}, 0, FNR_PNS_APP_DATA, 0), 0);
    EXPECT_EQ(ctl->ctl_spurious_loss_count, 1u);
    EXPECT_GE(ctl->ctl_reordering_packet_threshold, 6u);
    // The repair copy, acknowledged later, is not counted again.
    fnr_packet_out_t *copy = fnr_packet_out_from_link(h.queue()->lost_list.prev);
    copy->po_flag |= FNR_POF_RETRANS;
    fnr_send_queue_remove_packet(copy);
    h.send(copy);
    ASSERT_EQ(h.ack({{14, 16}}, 0, FNR_PNS_APP_DATA, 0), 0);
    EXPECT_EQ(ctl->ctl_spurious_loss_count, 1u);
    EXPECT_EQ(h.unacked(), 0u);   // the origin went with its last copy
    expect_queue_sound(h.queue());
}

std::vector<uint64_t> numbers_on(fnr_list_head_t *head)
{
    std::vector<uint64_t> pns;
    for (fnr_list_head_t *n = head != nullptr ? head->next : nullptr; n != head; n = n->next) {
        pns.push_back(fnr_packet_out_from_path_link(n)->pkt_num);
    }
    return pns;
}

std::vector<uint64_t> range_of(uint64_t low, uint64_t high)
{
    std::vector<uint64_t> v;
    for (uint64_t pn = low; pn <= high; pn++) {
        v.push_back(pn);
    }
    return v;
}

// Sends the repair copies waiting on the lost list, oldest loss first.
void send_repairs(RecoveryHarness &h, size_t n)
{
    for (size_t i = 0; i < n && !fnr_list_empty(&h.queue()->lost_list); i++) {
        fnr_packet_out_t *copy = fnr_packet_out_from_link(h.queue()->lost_list.prev);
        fnr_send_queue_remove_packet(copy);
        copy->po_flag |= FNR_POF_RETRANS;
        h.send(copy);
    }
}

// The controller's reaction to a loss is taken back (on_spurious_loss with the send time that
// on_lost got) once every packet declared lost since is acknowledged after all, and only then:
// an episode still missing a packet when one sent after it opened is acknowledged closes as
// real losses, and the next detection opens a new one.
TEST(SpuriousLoss, ReactionTakenBackWhenEveryLossOfTheEpisodeProvesSpurious)
{
    RecoveryHarness h;
    h.conn()->conn_settings.cong_ctrl_callback = kFakeCc;
    h.conn()->conn_settings.adaptive_reordering_on = 1;
    fnr_send_ctl_t *ctl = h.create();
    FakeCc *cc = fake_cc(ctl);
    uint64_t rtt = 100000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);

    // 0..9 sent; 2, 3 and 4 lost by the packet threshold (largest 9).
    const uint64_t t_first = RecoveryHarness::now();
    for (int i = 0; i < 10; i++) {
        h.send_stream();
        RecoveryHarness::advance(100);
    }
    RecoveryHarness::advance(1000);
    ASSERT_EQ(h.ack({{5, 9}, {0, 1}}), 0);
    ASSERT_EQ(cc->on_lost_calls, 1u);
    EXPECT_EQ(cc->last_lost_sent_time, t_first + 400);   // packet 4's
    EXPECT_EQ(ctl->ctl_loss_episode.open, 1);
    // 3 and 4 arrive after all, 2 does not: nothing is taken back yet.
    ASSERT_EQ(h.ack({{3, 4}}), 0);
    EXPECT_EQ(cc->spurious_calls, 0u);
    EXPECT_EQ(ctl->ctl_spurious_loss_count, 2u);
    // A packet sent after the detection is acknowledged: 2 was really lost.
    RecoveryHarness::advance(100);
    h.send_stream();   // 10
    RecoveryHarness::advance(1000);
    ASSERT_EQ(h.ack({{10, 10}}), 0);
    EXPECT_EQ(ctl->ctl_loss_episode.open, 0);
    // 2 acknowledged now, long after, counts as spurious but takes back nothing.
    ASSERT_EQ(h.ack({{2, 2}}), 0);
    EXPECT_EQ(cc->spurious_calls, 0u);

    // Next episode: 11..30 sent, 14 lost by the packet threshold (still 3: the late packets were
    // each acknowledged with no later one).
    ASSERT_EQ(ctl->ctl_reordering_packet_threshold, 3u);
    uint64_t t14 = 0;
    for (int i = 11; i <= 30; i++) {
        if (i == 14) {
            t14 = RecoveryHarness::now();
        }
        h.send_stream();
        RecoveryHarness::advance(100);
    }
    RecoveryHarness::advance(1000);
    ASSERT_EQ(h.ack({{15, 18}, {11, 13}}), 0);
    ASSERT_EQ(cc->on_lost_calls, 2u);
    EXPECT_EQ(cc->last_lost_sent_time, t14);
    // Another detection of the same episode: 19 lost too.
    ASSERT_EQ(h.ack({{20, 24}}), 0);
    ASSERT_EQ(cc->on_lost_calls, 3u);
    EXPECT_EQ(ctl->ctl_loss_episode.lost, 2u);
    // Both arrive after all (in two ACKs): the reaction to the first detection is taken back.
    ASSERT_EQ(h.ack({{14, 14}}), 0);
    EXPECT_EQ(cc->spurious_calls, 0u);
    ASSERT_EQ(h.ack({{19, 19}}), 0);
    EXPECT_EQ(cc->spurious_calls, 1u);
    EXPECT_EQ(cc->spurious_lost_sent_time, t14);
    EXPECT_EQ(ctl->ctl_loss_episode.open, 0);
    // Later acknowledgements change nothing more.
    ASSERT_EQ(h.ack({{25, 30}}), 0);
    EXPECT_EQ(cc->spurious_calls, 1u);
    expect_queue_sound(h.queue());
}

// Lost packets with a retransmission queued leave the walked list for the path's lost list.
// They are finished by their retransmission's acknowledgement, and one acknowledged late is
// still credited, in number order with the packets in flight (more of them than fit the walk's
// inline buffer), counted as a spurious loss once.
TEST(SpuriousLoss, ParkedLostPacketsAreFinishedAndCredited)
{
    RecoveryHarness h;
    h.conn()->conn_settings.adaptive_reordering_on = 1;
    fnr_send_ctl_t *ctl = h.create();
    fnr_send_queue_t *q = h.queue();
    uint64_t rtt = 100000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    for (int i = 0; i < 100; i++) {
        h.send_stream();
    }
    RecoveryHarness::advance(1000);
    ASSERT_EQ(h.ack({{60, 99}}), 0);   // 0..59 lost by the packet threshold
    EXPECT_EQ(ctl->ctl_delivery.ctl_lost_total, 60u);
    EXPECT_EQ(numbers_on(fnr_send_queue_path_lost(q, 0, FNR_PNS_APP_DATA)), range_of(0, 59));
    EXPECT_TRUE(numbers_on(fnr_send_queue_path_unacked(q, 0, FNR_PNS_APP_DATA)).empty());
    EXPECT_EQ(h.unacked(), 60u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    expect_queue_sound(q);

    // The retransmissions of 0..9 (numbers 100..109) acknowledged free their originals.
    send_repairs(h, 10);
    EXPECT_EQ(numbers_on(fnr_send_queue_path_unacked(q, 0, FNR_PNS_APP_DATA)), range_of(100, 109));
    ASSERT_EQ(h.ack({{100, 101}}), 0);
    EXPECT_EQ(numbers_on(fnr_send_queue_path_lost(q, 0, FNR_PNS_APP_DATA)), range_of(2, 59));
    EXPECT_EQ(ctl->ctl_spurious_loss_count, 0u);
    expect_queue_sound(q);

    // 12..59 arrive after all, acknowledged with 102..105: spurious, and credited before those,
    // so the reordering threshold spans from 12 to 105.
    const uint64_t delivered = ctl->ctl_delivery.ctl_delivered;
    ASSERT_EQ(h.ack({{102, 105}, {12, 59}}), 0);
    EXPECT_EQ(ctl->ctl_spurious_loss_count, 48u);
    EXPECT_EQ(ctl->ctl_reordering_packet_threshold, 105u - 12u + 1u);
    EXPECT_EQ(ctl->ctl_delivery.ctl_delivered, delivered + 52u * 1000u);
    // 2..5 went with their copies; 12..59 are acknowledged but their copies are still queued:
    // they stay until those go.
    EXPECT_EQ(numbers_on(fnr_send_queue_path_lost(q, 0, FNR_PNS_APP_DATA)), range_of(6, 59));
    expect_queue_sound(q);

    // The same ranges again count nothing twice.
    ASSERT_EQ(h.ack({{102, 105}, {12, 59}}), 0);
    EXPECT_EQ(ctl->ctl_spurious_loss_count, 48u);

    // Every copy sent and acknowledged: nothing is left.
    send_repairs(h, 100);
    ASSERT_EQ(h.pn()->largest_sent[FNR_PNS_APP_DATA], 159u);
    ASSERT_EQ(h.ack({{106, 159}}), 0);
    EXPECT_EQ(h.unacked(), 0u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    EXPECT_TRUE(fnr_list_empty(&q->lost_list));
    expect_queue_sound(q);
}

// The loss-rate window counts a probe or a repair copy when it leaves. When the original is
// acknowledged after all, the copy was no loss and leaves the window again; when only the copy
// is acknowledged (the original really was lost), the count stays.
TEST(SpuriousLoss, NeedlessProbeLeavesTheLossWindow)
{
    struct Case {
        const char *name;
        uint32_t copy_flag;          // FNR_POF_TLP (PTO probe) or FNR_POF_RETRANS (repair)
        bool original_arrives;
        uint32_t lost_after;
    };
    for (const Case c : {Case{"probe, original acknowledged", FNR_POF_TLP, true, 0},
                         Case{"probe, only the probe acknowledged", FNR_POF_TLP, false, 1},
                         Case{"repair, original acknowledged", FNR_POF_RETRANS, true, 0}}) {
        SCOPED_TRACE(c.name);
        RecoveryHarness h;
        fnr_send_ctl_t *ctl = h.create();
        fnr_packet_out_t *origin = h.send_stream();
        ASSERT_NE(send_probe_copy(h, origin, c.copy_flag), nullptr);
        ASSERT_EQ(ctl->ctl_win_lost, 1u);
        ASSERT_EQ(ctl->ctl_win_sent, 2u);
        RecoveryHarness::advance(1000);
        ASSERT_EQ(h.ack(c.original_arrives ? std::initializer_list<fnr_ack_range_t>{{0, 1}}
                                           : std::initializer_list<fnr_ack_range_t>{{1, 1}}),
                  0);
        EXPECT_EQ(ctl->ctl_win_lost + ctl->ctl_win_lost_prev, c.lost_after);
        EXPECT_EQ(h.unacked(), 0u);
        expect_queue_sound(h.queue());
    }
}

TEST(SpuriousLoss, OffByDefault)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    fnr_send_ctl_on_spurious_loss_detected(ctl, FNR_PNS_APP_DATA, RecoveryHarness::now(), 15, 10, 0);
    EXPECT_EQ(ctl->ctl_reordering_packet_threshold, 3u);
}

uint32_t g_ping_reports = 0;
bool count_ping(void *, fnr_packet_out_t *)
{
    g_ping_reports++;
    return true;
}

TEST(PacketAcked, ApplicationPingReportedOnceAcrossCopies)
{
    RecoveryHarness h;
    g_ping_reports = 0;
    fnr_send_ctl_hooks_t hooks{};
    hooks.ping_acked = count_ping;
    h.create(&hooks);
    auto *rec = static_cast<fnr_ping_record_t *>(calloc(1, sizeof(fnr_ping_record_t)));
    fnr_list_init(&rec->link);
    rec->ref_count = 1;
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_PING), 100);
    po->po_flag |= FNR_POF_NOTIFY;
    po->po_ping_record = rec;
    h.send(po);
    ASSERT_NE(send_probe_copy(h, po), nullptr);   // a PTO probe copy
    ASSERT_EQ(h.ack({{0, 0}}), 0);   // the original first (kept: its probe copy is live)
    ASSERT_EQ(h.ack({{0, 1}}), 0);   // then the probe
    EXPECT_EQ(g_ping_reports, 1u);
    EXPECT_EQ(h.unacked(), 0u);
    expect_queue_sound(h.queue());
}

TEST(PacketAcked, HandshakeFlags)
{
    RecoveryHarness h;
    h.conn()->conn_type = FNR_CONN_TYPE_SERVER;
    h.create();
    h.send(h.packet(bit(FNR_FRAME_TYPE_HANDSHAKE_DONE)));
    h.send(h.packet(bit(FNR_FRAME_TYPE_CRYPTO), 500, FNR_PNS_HSK));
    ASSERT_EQ(h.ack({{0, 0}}), 0);
    EXPECT_NE(h.conn()->conn_flag & FNR_CONN_FLAG_HSK_DONE_ACKED, 0u);
    ASSERT_EQ(h.ack({{0, 0}}, 0, FNR_PNS_HSK), 0);
    EXPECT_NE(h.conn()->conn_flag & FNR_CONN_FLAG_HSK_ACKED, 0u);
}

TEST(Release, CopyAcknowledgedFinishesTheOrigin)
{
    RecoveryHarness h;
    fnr_send_ctl_t *ctl = h.create();
    fnr_packet_out_t *origin = h.send_stream();
    ASSERT_NE(send_probe_copy(h, origin), nullptr);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 2000u);
    ASSERT_EQ(h.ack({{1, 1}}), 0);
    // The origin was never acknowledged itself but is finished with its copy.
    EXPECT_EQ(h.unacked(), 0u);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    expect_queue_sound(h.queue());
}

TEST(Release, OriginWithLiveCopiesStays)
{
    RecoveryHarness h;
    h.create();
    fnr_packet_out_t *origin = h.send_stream();
    ASSERT_EQ(fnr_send_queue_copy_to_lost(origin, h.queue(), true), 0);
    ASSERT_EQ(h.ack({{0, 0}}), 0);
    EXPECT_EQ(h.unacked(), 1u);   // kept for its copy on the lost list
    EXPECT_EQ(origin->po_acked, 1u);
    // The copy, met by the send loop, is finished early.
    fnr_packet_out_t *copy = fnr_packet_out_from_link(h.queue()->lost_list.next);
    fnr_send_queue_remove_packet(copy);
    ASSERT_EQ(fnr_send_queue_insert_unacked(copy, &h.queue()->unacked_list[2], h.queue()), 0);
    EXPECT_EQ(fnr_send_ctl_try_release_packet(h.ctl(), copy), 1);
    EXPECT_EQ(h.unacked(), 0u);
    expect_queue_sound(h.queue());
}

int g_latest_status_seq = 5;
int status_seq(void *, uint64_t path_id, uint64_t *latest)
{
    if (path_id != 0) {
        return FNR_ENO_PATH;
    }
    *latest = static_cast<uint64_t>(g_latest_status_seq);
    return 0;
}

TEST(Suppress, StalePathStatusIsNotResent)
{
    RecoveryHarness h;
    fnr_send_ctl_hooks_t hooks{};
    hooks.path_status_seq = status_seq;
    fnr_send_ctl_t *ctl = h.create(&hooks);
    // Every form of the status frame, judged by the path it is about (the latest sequence number
    // sent for path 0 is 5), wherever the packet left.
    struct Case {
        const char *name;
        uint64_t bits;
        uint64_t seq;
        uint64_t about;
        uint64_t left_on;
        int suppressed;
    } cases[] = {
        {"PATH_STATUS older than the latest", bit(FNR_FRAME_TYPE_PATH_STATUS), 4, 0, 0, 1},
        {"PATH_STATUS, the latest", bit(FNR_FRAME_TYPE_PATH_STATUS), 5, 0, 0, 0},
        {"PATH_STANDBY older", bit(FNR_FRAME_TYPE_PATH_STANDBY), 4, 0, 0, 1},
        {"PATH_AVAILABLE older", bit(FNR_FRAME_TYPE_PATH_AVAILABLE), 4, 0, 0, 1},
        {"PATH_FROZEN older", bit(FNR_FRAME_TYPE_PATH_FROZEN), 4, 0, 0, 1},
        {"the latest, sent on another path", bit(FNR_FRAME_TYPE_PATH_AVAILABLE), 5, 0, 3, 0},
        {"older, sent on another path", bit(FNR_FRAME_TYPE_PATH_STANDBY), 4, 0, 3, 1},
        {"the path it is about is gone", bit(FNR_FRAME_TYPE_PATH_AVAILABLE), 5, 3, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_packet_out_t *po = h.packet(c.bits, 60);
        po->po_seq = c.seq;
        po->po_status_path_id = c.about;
        po->po_path_id = c.left_on;
        EXPECT_EQ(c.suppressed, fnr_loss_replay_should_suppress(ctl, po));
        fnr_send_queue_remove_packet(po);
        fnr_send_queue_insert_free(po, h.queue());
    }

    // Lost for real: a stale one is released instead of copied.
    uint64_t rtt = 10000;
    fnr_send_ctl_update_rtt(ctl, &rtt, 0);
    fnr_packet_out_t *stale = h.packet(bit(FNR_FRAME_TYPE_PATH_STATUS), 60);
    stale->po_seq = 1;
    h.send(stale);
    RecoveryHarness::advance(100000);
    h.send_stream();
    ASSERT_EQ(h.ack({{1, 1}}), 0);
    EXPECT_TRUE(fnr_list_empty(&h.queue()->lost_list));
    EXPECT_EQ(h.unacked(), 0u);
}

uint64_t max_path_id(void *) { return 6; }

TEST(Suppress, StaleMaxPathIdReadFromTheFrame)
{
    RecoveryHarness h;
    fnr_send_ctl_hooks_t hooks{};
    hooks.current_max_path_id = max_path_id;
    fnr_send_ctl_t *ctl = h.create(&hooks);
    fnr_packet_out_t *po = h.packet(bit(FNR_FRAME_TYPE_MAX_PATH_ID), 0);
    po->po_payload = po->po_buf + 10;
    uint8_t *p = fnr_varint_write(po->po_payload, 0x3e7c);
    ASSERT_NE(p, nullptr);
    p = fnr_varint_write(p, 4);
    po->po_sz = static_cast<uint32_t>(p - po->po_buf);
    EXPECT_EQ(fnr_loss_replay_should_suppress(ctl, po), 1);
    ASSERT_NE(fnr_varint_write(po->po_payload + 2, 7), nullptr);
    EXPECT_EQ(fnr_loss_replay_should_suppress(ctl, po), 0);
    po->po_sz -= 1;   // value cut off: not suppressed
    EXPECT_EQ(fnr_loss_replay_should_suppress(ctl, po), 0);
}

// Two paths with their own packet numbers, their packets interleaved in one unacknowledged list
// (path 1's sent a second earlier). An ACK of path 0 finishes path 0's packets only: path 1's,
// with the same numbers and old enough for path 0's time threshold, stay in its flight, except
// an origin whose copy path 0 carried. Path 1's own ACK then finds its gap by the packet
// threshold.
fnr_ack_info_t ack_of(uint64_t low, uint64_t high)
{
    fnr_ack_info_t info{};
    info.pns = FNR_PNS_APP_DATA;
    info.ranges[0] = {low, high};
    info.n_ranges = 1;
    info.largest_ack = high;
    return info;
}

TEST(AckReceived, EachPathWalksOnlyItsOwnPackets)
{
    mptest::MpConn m;
    fnr_path_t *p0 = m.add(0);
    fnr_path_t *p1 = m.add(1);
    fnr_send_queue_t *q = m.conn->conn_send_queue;
    std::vector<fnr_packet_out_t *> on1;
    for (uint64_t pn = 0; pn < 10; pn++) {
        fnr_packet_out_t *po = m.packet(1);
        m.send(po, p1, pn);
        on1.push_back(po);
    }
    mptest::g_now += 1000000;
    // Path 0 carries 0..9; its number 9 is a copy of path 1's number 9.
    for (uint64_t pn = 0; pn < 9; pn++) {
        m.send(m.packet(0), p0, pn);
    }
    fnr_packet_out_t *copy = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    fnr_packet_out_copy(copy, on1[9]);
    copy->po_flag &= ~FNR_POF_IN_FLIGHT;
    m.send(copy, p0, 9);
    for (fnr_path_t *p : {p0, p1}) {
        p->pn_ctl->largest_sent[FNR_PNS_APP_DATA] = 9;
    }
    m.check_invariants();
    ASSERT_EQ(p1->send_ctl->ctl_bytes_in_flight, 10000u);

    mptest::g_now += 20000;
    fnr_ack_info_t a0 = ack_of(0, 9);
    ASSERT_EQ(fnr_send_ctl_on_ack_received(p0->send_ctl, p0->pn_ctl, q, &a0, mptest::g_now, 1), 0);
    m.check_invariants();
    EXPECT_EQ(p0->send_ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(fnr_send_queue_path_unacked(q, 0, FNR_PNS_APP_DATA)->next,
              fnr_send_queue_path_unacked(q, 0, FNR_PNS_APP_DATA));
    EXPECT_EQ(p1->send_ctl->ctl_bytes_in_flight, 9000u);   // only the origin of the copy left
    EXPECT_EQ(p1->send_ctl->ctl_largest_acked[FNR_PNS_APP_DATA], FNR_SEND_CTL_NO_ACK);
    EXPECT_TRUE(fnr_list_empty(&q->lost_list));

    // Path 1 acknowledges 5..8: 0..4 are lost by the packet threshold (8 - 3), repaired, and
    // path 0 is not touched.
    fnr_ack_info_t a1 = ack_of(5, 8);
    ASSERT_EQ(fnr_send_ctl_on_ack_received(p1->send_ctl, p1->pn_ctl, q, &a1, mptest::g_now, 1), 0);
    m.check_invariants();
    EXPECT_EQ(p1->send_ctl->ctl_bytes_in_flight, 0u);
    size_t lost = 0;
    for (fnr_list_head_t *n = q->lost_list.next; n != &q->lost_list; n = n->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        EXPECT_EQ(po->po_path_id, 1u);
        EXPECT_LT(po->pkt_num, 5u);
        lost++;
    }
    EXPECT_EQ(lost, 5u);
    EXPECT_EQ(p0->send_ctl->ctl_largest_acked[FNR_PNS_APP_DATA], 9u);
}

}  // namespace
