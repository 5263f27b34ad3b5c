// The send path over a bare connection with fake socket callbacks.
#include "quic/transport/conn_send.h"

#include <gtest/gtest.h>

#include "quic/include/fnr_result.h"
#include "quic/recovery/ack_processing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/timer.h"
#include "tests/quic/transport/conn_lifecycle_fixture.h"
#include "tests/quic/transport/conn_send_fixture.h"

namespace {

class ConnSendTest : public SendFixture {};

std::vector<uint64_t> pkt_nums(const fnr_list_head_t *l)
{
    std::vector<uint64_t> v;
    for (const fnr_list_head_t *p = l->next; p != l; p = p->next) {
        v.push_back(fnr_packet_out_from_link(const_cast<fnr_list_head_t *>(p))->pkt_num);
    }
    return v;
}

// A full burst is 44 datagrams: as many as one segmented UDP send carries at a 1500-byte MTU.
TEST_F(ConnSendTest, FiftyPacketsLeaveAsTwoBurstsInOneStep)
{
    for (int i = 0; i < 50; i++) {
        ping_packet(FNR_PTYPE_SHORT_HEADER);
    }
    step_batch();
    ASSERT_EQ(sock_.calls.size(), 2u);
    EXPECT_EQ(sock_.calls[0].size(), 44u);
    EXPECT_EQ(sock_.calls[1].size(), 6u);
    for (const auto &d : sock_.dgrams) {
        EXPECT_LE(d.size(), static_cast<size_t>(FNR_SEND_BURST_SLOT_LEN));
    }
    EXPECT_EQ(list_len(&q_->unacked_list[FNR_PNS_APP_DATA]), 50u);
    EXPECT_EQ(list_len(fnr_path_list(path_, FNR_PATH_LIST_SEND)), 0u);
    EXPECT_EQ(conn_->sent_pkt_total, 50u);
    std::vector<uint64_t> pns = pkt_nums(&q_->unacked_list[FNR_PNS_APP_DATA]);
    for (size_t i = 0; i < pns.size(); i++) {
        EXPECT_EQ(pns[i], i);
    }
    // Bytes in flight count the packets' plaintext size: header (1 + 8 + 4) and a PING.
    EXPECT_EQ(path_->send_ctl->ctl_bytes_in_flight, 50u * (1 + CID_LEN + 4 + 1));
    check_queue();
}

// -2 from the socket: nothing lost, the packets wait on their path and are sealed again with new
// numbers in the next step; the connection stays open.
TEST_F(ConnSendTest, WouldBlockKeepsPacketsAndResealsWithNewNumbers)
{
    struct Case {
        const char *name;
        bool batch;
    };
    for (Case c : {Case{"batch", true}, Case{"plain", false}}) {
        SCOPED_TRACE(c.name);
        sock_ = FakeSocket{};
        for (int i = 0; i < 5; i++) {
            ping_packet(FNR_PTYPE_SHORT_HEADER);
        }
        sock_.script = {-2};
        c.batch ? step_batch() : step_plain();
        EXPECT_TRUE(sock_.dgrams.empty());
        EXPECT_NE(conn_->conn_state, FNR_CONN_STATE_CLOSED);
        fnr_list_head_t *plist = fnr_path_list(path_, FNR_PATH_LIST_SEND);
        ASSERT_EQ(list_len(plist), 5u);
        std::vector<uint64_t> first = pkt_nums(plist);
        uint64_t highest_tried = *std::max_element(first.begin(), first.end());
        check_queue();

        size_t unacked_before = list_len(&q_->unacked_list[FNR_PNS_APP_DATA]);
        c.batch ? step_batch() : step_plain();
        EXPECT_EQ(sock_.dgrams.size(), 5u);
        EXPECT_EQ(list_len(plist), 0u);
        EXPECT_EQ(list_len(&q_->unacked_list[FNR_PNS_APP_DATA]), unacked_before + 5);
        std::vector<uint64_t> sent = pkt_nums(&q_->unacked_list[FNR_PNS_APP_DATA]);
        for (size_t i = unacked_before; i < sent.size(); i++) {
            EXPECT_GT(sent[i], highest_tried);
        }
        check_queue();
    }
}

// A burst only partly written: the written ones are recorded, the rest wait for the next step.
TEST_F(ConnSendTest, ShortBurstRecordsOnlyTheWrittenPackets)
{
    for (int i = 0; i < 6; i++) {
        ping_packet(FNR_PTYPE_SHORT_HEADER);
    }
    sock_.script = {4, -2};
    step_batch();
    EXPECT_EQ(sock_.dgrams.size(), 4u);
    EXPECT_EQ(list_len(&q_->unacked_list[FNR_PNS_APP_DATA]), 4u);
    EXPECT_EQ(list_len(fnr_path_list(path_, FNR_PATH_LIST_SEND)), 2u);
    EXPECT_TRUE(logged("|error send msg|sent:4||cnt:6|"));
    check_queue();
}

// -1 on the only path: the connection is CLOSED with -615 and the packets go back to the send
// queue's list.
TEST_F(ConnSendTest, SocketErrorOnOnlyPathClosesConnection)
{
    struct Case {
        const char *name;
        bool batch;
        bool ex;
    };
    for (Case c : {Case{"plain", false, false}, Case{"plain ex", false, true}, Case{"batch", true, false}}) {
        SCOPED_TRACE(c.name);
        conn_->conn_state = FNR_CONN_STATE_ESTABED;
        conn_->transport_cbs.write_socket_ex = c.ex ? fake_write_ex : nullptr;
        ping_packet(FNR_PTYPE_SHORT_HEADER);
        ping_packet(FNR_PTYPE_SHORT_HEADER);
        sock_.script = {-1};
        fnr_conn_schedule_all_packets(conn_);
        int ret = c.batch ? fnr_path_send_burst_packets(conn_, path_, 1, FNR_PATH_LIST_SEND)
                          : fnr_path_send_packets(conn_, path_, &q_->send_list, 1, FNR_PATH_LIST_SEND);
        EXPECT_EQ(ret, FNR_ESOCKET);
        EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSED);
        EXPECT_TRUE(logged("socket exception, close connection"));
        if (c.batch) {
            fnr_path_schedule_list_move(conn_, path_, &q_->send_list, FNR_PATH_LIST_SEND);
        }
        EXPECT_EQ(list_len(fnr_path_list(path_, FNR_PATH_LIST_SEND)), 0u);
        EXPECT_EQ(list_len(&q_->send_list), 2u);
        EXPECT_EQ(c.ex, (path_->status_flags & FNR_PATH_STATUS_WRITE_FAILED) != 0);
        check_queue();
        fnr_send_queue_recycle_list(q_, &q_->send_list);
        path_->status_flags = 0;
    }
}

// -1 on one of two active paths closes that path only; the connection lives on.
TEST_F(ConnSendTest, SocketErrorOnOneOfTwoPathsClosesThatPath)
{
    fnr_path_t *p1 = second_path();
    ASSERT_NE(p1, nullptr);
    fnr_send_queue_recycle_all(q_);
    fnr_path_schedule_lists_drop(p1);
    ASSERT_EQ(conn_->active_path_count, 2u);
    conn_->transport_cbs.write_socket_ex = fake_write_ex;

    fnr_packet_out_t *po = ping_packet(FNR_PTYPE_SHORT_HEADER);
    fnr_path_schedule_list_insert(p1, po, fnr_path_list(p1, FNR_PATH_LIST_SEND));
    sock_.script = {-1};
    EXPECT_EQ(fnr_path_send_packets(conn_, p1, &q_->send_list, 1, FNR_PATH_LIST_SEND), FNR_ESOCKET);
    EXPECT_NE(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_GE(p1->state, FNR_PATH_STATE_CLOSING);
    EXPECT_NE(p1->status_flags & FNR_PATH_STATUS_WRITE_FAILED, 0u);
    EXPECT_EQ(path_->state, FNR_PATH_STATE_ACTIVE);
    EXPECT_FALSE(logged("socket exception, close connection"));
}

// FNR_WRITE_REFUSED (the local stack refused the datagram: a firewall rule, a full device queue)
// is the loss of that datagram only: the packet counts as sent, in flight on the unacknowledged
// list for loss recovery to find lost and repair, and neither the path nor the connection is
// touched. In the batch mode the answer covers the whole burst.
TEST_F(ConnSendTest, RefusedWriteCountsAsSentAndLeavesPathAndConnection)
{
    struct Case {
        const char *name;
        bool batch;
        bool ex;
        uint32_t refused;   // datagrams the one refusal covers
    };
    for (Case c : {Case{"batch", true, false, 3}, Case{"plain", false, false, 1}, Case{"plain ex", false, true, 1}}) {
        SCOPED_TRACE(c.name);
        sock_ = FakeSocket{};
        conn_->write_refused_count = 0;
        conn_->transport_cbs.write_socket_ex = c.ex ? fake_write_ex : nullptr;
        const size_t unacked_before = list_len(&q_->unacked_list[FNR_PNS_APP_DATA]);
        const uint32_t inflight_before = path_->send_ctl->ctl_bytes_in_flight;
        for (int i = 0; i < 3; i++) {
            ping_packet(FNR_PTYPE_SHORT_HEADER);
        }
        sock_.script = {FNR_WRITE_REFUSED};
        c.batch ? step_batch() : step_plain();
        EXPECT_NE(conn_->conn_state, FNR_CONN_STATE_CLOSED);
        EXPECT_EQ(path_->state, FNR_PATH_STATE_ACTIVE);
        EXPECT_EQ(path_->status_flags & FNR_PATH_STATUS_WRITE_FAILED, 0u);
        EXPECT_FALSE(logged("socket exception, close connection"));
        EXPECT_EQ(sock_.dgrams.size(), 3u - c.refused);
        EXPECT_EQ(conn_->write_refused_count, c.refused);
        // All three are in flight, the refused ones too; none waits to be sent again.
        EXPECT_EQ(list_len(fnr_path_list(path_, FNR_PATH_LIST_SEND)), 0u);
        EXPECT_EQ(list_len(&q_->send_list), 0u);
        EXPECT_EQ(list_len(&q_->unacked_list[FNR_PNS_APP_DATA]), unacked_before + 3);
        EXPECT_EQ(path_->send_ctl->ctl_bytes_in_flight, inflight_before + 3u * (1 + CID_LEN + 4 + 1));
        check_queue();
    }
}

// A server connection not yet accepted: a refused datagram counts as sent as well.
TEST_F(ConnSendTest, RefusedWriteBeforeAcceptCountsAsSent)
{
    make_server();
    conn_->conn_flag &= ~FNR_CONN_FLAG_SERVER_ACCEPT;
    conn_->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
    conn_->transport_cbs.conn_send_packet_before_accept = fake_write;
    uint8_t dgram[20] = {0x40};
    sock_.script = {FNR_WRITE_REFUSED};
    EXPECT_EQ(fnr_send(conn_, path_, dgram, sizeof(dgram)), static_cast<ssize_t>(sizeof(dgram)));
    EXPECT_TRUE(sock_.dgrams.empty());
    EXPECT_EQ(conn_->write_refused_count, 1u);
    EXPECT_NE(conn_->conn_state, FNR_CONN_STATE_CLOSED);
}

TEST_F(ConnSendTest, ShortPlainWriteIsAFailure)
{
    ping_packet(FNR_PTYPE_SHORT_HEADER);
    sock_.script = {5};
    fnr_conn_schedule_all_packets(conn_);
    EXPECT_EQ(fnr_path_send_packets(conn_, path_, &q_->send_list, 1, FNR_PATH_LIST_SEND), FNR_ESOCKET);
    EXPECT_NE(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_EQ(list_len(&q_->send_list), 1u);
    check_queue();
}

// Initial padding: a client's Initial always reaches 1200 bytes; a server Initial carrying only
// an ACK stays small; an ack-eliciting server Initial is padded.
TEST_F(ConnSendTest, InitialPadding)
{
    struct Case {
        const char *name;
        bool server;
        bool ack_only;
        bool padded;
    };
    for (Case c : {Case{"client ping", false, false, true}, Case{"client ack only", false, true, true},
                   Case{"server ack only", true, true, false}, Case{"server ping", true, false, true}}) {
        SCOPED_TRACE(c.name);
        if (c.server) {
            make_server();
            conn_->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
        }
        sock_ = FakeSocket{};
        c.ack_only ? ack_only_packet(FNR_PTYPE_INIT) : ping_packet(FNR_PTYPE_INIT);
        step_plain();
        ASSERT_EQ(sock_.dgrams.size(), 1u);
        if (c.padded) {
            EXPECT_GE(sock_.dgrams[0].size(), 1200u);
        } else {
            EXPECT_LT(sock_.dgrams[0].size(), 100u);
        }
        check_queue();
    }
}

// A server that received 1200 bytes sends at most 3600 before the address is validated, the
// packet about to leave counted, in both modes; the first packet is not exempt.
TEST_F(ConnSendTest, AntiAmplificationCountsThePacketAboutToLeave)
{
    struct Case {
        const char *name;
        uint64_t received;
        bool batch;
        size_t expect_sent;
    };
    for (Case c : {Case{"1200 plain", 1200, false, 3}, Case{"1200 batch", 1200, true, 3},
                   Case{"1000 plain", 1000, false, 2}, Case{"1000 batch", 1000, true, 2},
                   Case{"300 first packet", 300, false, 0}}) {
        SCOPED_TRACE(c.name);
        make_server();
        sock_ = FakeSocket{};
        fnr_send_queue_drop_packets(q_);
        path_->send_ctl->ctl_bytes_sent = 0;
        path_->send_ctl->ctl_bytes_in_flight = 0;
        path_->send_ctl->ctl_bytes_recv = c.received;
        for (int i = 0; i < 5; i++) {
            ping_packet(FNR_PTYPE_INIT);
        }
        c.batch ? step_batch() : step_plain();
        EXPECT_EQ(sock_.dgrams.size(), c.expect_sent);
        uint64_t total = 0;
        for (const auto &d : sock_.dgrams) {
            total += d.size();
        }
        EXPECT_LE(total, 3 * c.received);
        EXPECT_EQ(path_->send_ctl->ctl_bytes_sent, total);
        EXPECT_TRUE(logged("|blocked by anti amplification limit|"));
        check_queue();
    }
    // Once the address is validated the rest leaves.
    conn_->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
    path_->send_ctl->ctl_bytes_in_flight = 0;
    sock_ = FakeSocket{};
    step_plain();
    EXPECT_EQ(sock_.dgrams.size(), 5u);
}

// An ACK owed on a quiet path rides with the DATAGRAM packet that leaves on it, in both send
// modes, but not while a server has not validated the peer's address: the amplification gate
// counted that packet's bytes without the ACK, so the ACK keeps waiting for its timer.
TEST_F(ConnSendTest, PendingAckSkipsAPathWhosePeerAddressIsNotValidated)
{
    struct Case {
        const char *name;
        bool validated;
        bool batch;
    };
    for (Case c : {Case{"validated batch", true, true}, Case{"validated plain", true, false},
                   Case{"unvalidated batch", false, true}, Case{"unvalidated plain", false, false}}) {
        SCOPED_TRACE(c.name);
        make_server();
        if (c.validated) {
            conn_->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
        }
        sock_ = FakeSocket{};
        fnr_send_queue_drop_packets(q_);
        fnr_send_ctl_t *ctl = path_->send_ctl;
        ctl->ctl_bytes_recv = 100000;  // the amplification limit is not what holds the ACK back
        fnr_recv_record_t *rr = &path_->pn_ctl->recv_record[FNR_PNS_APP_DATA];
        fnr_recv_record_destroy(rr);
        fnr_recv_record_init(rr);
        for (uint64_t pn = 0; pn < 3; pn++) {
            ASSERT_EQ(fnr_recv_record_add(rr, pn), FNR_RECV_RECORD_NEW);
        }
        fnr_ack_writer_path_t view{};
        ASSERT_EQ(fnr_conn_ack_writer_path(conn_, path_, &view), 0);
        view.ack_eliciting_pkt[FNR_PNS_APP_DATA] = 1;
        view.largest_recv_time[FNR_PNS_APP_DATA] = g_now - 500;
        path_->pn_ctl->ack_sent_record[FNR_PNS_APP_DATA].last_time = 0;   // a quiet path
        fnr_timer_set(&ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT, g_now, 25000);

        fnr_packet_out_t *po = fnr_write_new_packet(conn_, FNR_PTYPE_SHORT_HEADER);
        ASSERT_NE(po, nullptr);
        const uint8_t dgram[] = {0x31, 0x02, 'h', 'x'};  // DATAGRAM with Length
        memcpy(po->po_buf + po->po_sz, dgram, sizeof(dgram));
        po->po_sz += sizeof(dgram);
        po->po_frame_types |= 1ULL << FNR_FRAME_TYPE_DATAGRAM;
        c.batch ? step_batch() : step_plain();

        ASSERT_EQ(sock_.dgrams.size(), 1u);
        ASSERT_EQ(list_len(&q_->unacked_list[FNR_PNS_APP_DATA]), 1u);
        const uint64_t frames =
            fnr_packet_out_from_link(q_->unacked_list[FNR_PNS_APP_DATA].next)->po_frame_types;
        EXPECT_EQ((frames & (1ULL << FNR_FRAME_TYPE_ACK)) != 0, c.validated);
        EXPECT_EQ(fnr_timer_is_set(&ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT), !c.validated);
        EXPECT_EQ(view.ack_eliciting_pkt[FNR_PNS_APP_DATA], c.validated ? 0u : 1u);
        check_queue();
        fnr_timer_unset(&ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT);
    }
}

// A server connection not yet accepted writes through conn_send_packet_before_accept, and without
// that callback fails with -615.
TEST_F(ConnSendTest, BeforeAcceptCallback)
{
    make_server();
    conn_->conn_flag &= ~FNR_CONN_FLAG_SERVER_ACCEPT;
    conn_->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED;
    uint8_t dgram[20] = {0x40};
    EXPECT_EQ(fnr_send(conn_, path_, dgram, sizeof(dgram)), FNR_ESOCKET);
    EXPECT_TRUE(logged("|conn_send_packet_before_accept NULL|"));
    conn_->transport_cbs.conn_send_packet_before_accept = fake_write;
    EXPECT_EQ(fnr_send(conn_, path_, dgram, sizeof(dgram)), static_cast<ssize_t>(sizeof(dgram)));
    EXPECT_EQ(sock_.dgrams.size(), 1u);
    sock_.script = {3};
    EXPECT_EQ(fnr_send(conn_, path_, dgram, sizeof(dgram)), FNR_ESOCKET);
}

// The packet filter takes every datagram instead of the socket: -2 is -610, any other failure -642.
TEST_F(ConnSendTest, PacketFilter)
{
    static int seen = 0;
    static ssize_t answer = 0;
    conn_->pkt_filter_cb = [](const uint8_t *, size_t, const struct sockaddr *, uint32_t, void *) -> ssize_t {
        seen++;
        return answer;
    };
    uint8_t dgram[20] = {0x40};
    struct iovec iov[3] = {{dgram, 20}, {dgram, 20}, {dgram, 20}};
    struct Case {
        ssize_t answer;
        ssize_t single;
        int burst;
    };
    for (Case c : {Case{0, 20, 3}, Case{-2, FNR_EAGAIN, FNR_EAGAIN}, Case{-9, FNR_EFILTER, FNR_EFILTER}}) {
        answer = c.answer;
        EXPECT_EQ(fnr_send(conn_, path_, dgram, sizeof(dgram)), c.single);
        EXPECT_EQ(fnr_send_burst(conn_, path_, iov, 3), c.burst);
    }
    EXPECT_TRUE(sock_.dgrams.empty());
    EXPECT_GT(seen, 0);
}

// Lost-list packets leave marked as retransmissions; ACK-only packets go back to the free list.
TEST_F(ConnSendTest, SentPacketsGoWhereTheirFramesSay)
{
    fnr_packet_out_t *ack = ack_only_packet(FNR_PTYPE_SHORT_HEADER);
    fnr_packet_out_t *lost = ping_packet(FNR_PTYPE_SHORT_HEADER);
    fnr_send_queue_move_to_head(lost, &q_->lost_list);
    uint64_t free_before = q_->sndq_packets_free;
    step_plain();
    EXPECT_EQ(sock_.dgrams.size(), 2u);
    EXPECT_EQ(q_->sndq_packets_free, free_before + 1);
    EXPECT_EQ(list_len(&q_->unacked_list[FNR_PNS_APP_DATA]), 1u);
    EXPECT_EQ(path_->send_ctl->ctl_lost_count, 1u);
    (void)ack;
    check_queue();
}

// Copies whose original was acknowledged after they were queued (as an abandoned path hands its
// packets back) are given back before they are given a path: a run of them larger than the
// congestion window must not keep fresh packets from leaving in the same step.
class AcknowledgedCopies : public SendFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(AcknowledgedCopies, DoNotHoldBackFreshPackets)
{
    const bool batch = GetParam();
    fnr_packet_out_t *origin = ping_packet(FNR_PTYPE_SHORT_HEADER);
    ASSERT_NE(origin, nullptr);
    // About 1200 bytes (PADDING after the PING), so the copies outgrow the window.
    memset(origin->po_buf + origin->po_sz, 0, 1150);
    origin->po_sz += 1150;
    origin->po_frame_types |= 1ULL << FNR_FRAME_TYPE_PADDING;
    batch ? step_batch() : step_plain();
    ASSERT_EQ(sock_.dgrams.size(), 1u);
    const size_t copies = fnr_send_ctl_get_cwnd(path_->send_ctl) / 1000 + 8;
    for (size_t i = 0; i < copies; i++) {
        ASSERT_EQ(fnr_send_queue_copy_to_lost(origin, q_, true), 0);
    }
    origin->po_acked = 1;   // its acknowledgement arrived after the copies were queued
    for (int i = 0; i < 3; i++) {
        ping_packet(FNR_PTYPE_SHORT_HEADER);
    }
    batch ? step_batch() : step_plain();
    EXPECT_EQ(sock_.dgrams.size(), 4u) << "the fresh packets did not leave";
    EXPECT_EQ(list_len(&q_->lost_list), 0u);
    EXPECT_EQ(list_len(&q_->send_list), 0u);
    EXPECT_EQ(path_->scheduled_bytes, 0u);
    check_queue();
}

INSTANTIATE_TEST_SUITE_P(Modes, AcknowledgedCopies, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "batch" : "plain"; });

// A 0-RTT packet is rewritten in place as a 1-RTT packet: short header, frames moved, ACK offset
// and stream-frame positions shifted.
TEST_F(ConnSendTest, ZeroRttPacketConvertsToOneRtt)
{
    fnr_packet_out_t *po = fnr_write_new_packet(conn_, FNR_PTYPE_0RTT);
    ASSERT_NE(po, nullptr);
    size_t old_hdr = po->po_payload - po->po_buf;
    const uint8_t frames[] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00};
    memcpy(po->po_buf + po->po_sz, frames, sizeof(frames));
    po->po_ack_start = po->po_sz + 1;
    po->po_sz += sizeof(frames);
    po->po_frame_types |= (1ULL << FNR_FRAME_TYPE_PING) | (1ULL << FNR_FRAME_TYPE_ACK);
    uint32_t sz = po->po_sz;
    uint32_t ack_start = po->po_ack_start;
    ASSERT_EQ(fnr_convert_pkt_0rtt_2_1rtt(conn_, po), 0);
    size_t new_hdr = 1 + CID_LEN + 4;
    EXPECT_EQ(po->pkt_type, FNR_PTYPE_SHORT_HEADER);
    EXPECT_EQ(po->pns, FNR_PNS_APP_DATA);
    EXPECT_EQ(static_cast<size_t>(po->po_payload - po->po_buf), new_hdr);
    EXPECT_EQ(po->po_sz, sz - (old_hdr - new_hdr));
    EXPECT_EQ(po->po_ack_start, ack_start - (old_hdr - new_hdr));
    EXPECT_EQ(memcmp(po->po_payload, frames, sizeof(frames)), 0);
    EXPECT_EQ(po->po_buf[0] & 0xc0, 0x40);
    EXPECT_EQ(memcmp(po->po_buf + 1, dcids_.user_cid.cid_buf, CID_LEN), 0);
    // A packet that is not 0-RTT is refused.
    EXPECT_EQ(fnr_convert_pkt_0rtt_2_1rtt(conn_, po), FNR_EPARAM);

    // A bad ACK offset leaves the packet alone and records INTERNAL_ERROR.
    fnr_packet_out_t *bad = fnr_write_new_packet(conn_, FNR_PTYPE_0RTT);
    bad->po_buf[bad->po_sz] = 0x02;
    bad->po_sz += 5;
    bad->po_frame_types |= 1ULL << FNR_FRAME_TYPE_ACK;
    bad->po_ack_start = 2;
    EXPECT_EQ(fnr_convert_pkt_0rtt_2_1rtt(conn_, bad), FNR_EPARAM);
    EXPECT_EQ(bad->pkt_type, FNR_PTYPE_0RTT);
    EXPECT_TRUE(logged("|fatal|wrong_ack_frame_offset|"));
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_ERROR, 0u);
}

// Sealing without keys for the level closes the connection with -621.
TEST_F(ConnSendTest, SealingFailureClosesConnection)
{
    ping_packet(FNR_PTYPE_HSK);
    fnr_conn_schedule_all_packets(conn_);
    EXPECT_EQ(fnr_path_send_packets(conn_, path_, &q_->send_list, 1, FNR_PATH_LIST_SEND), FNR_ESEAL);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_TRUE(logged("|encrypt packet error|"));
    EXPECT_TRUE(sock_.dgrams.empty());
}

TEST_F(ConnSendTest, Getters)
{
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE;
    EXPECT_EQ(fnr_conn_is_handshake_completed(conn_), 1);
    EXPECT_EQ(fnr_conn_is_handshake_confirmed(conn_), 0);
    conn_->conn_err = 0x1000000aULL;
    EXPECT_EQ(fnr_conn_get_error_code(conn_), 0x1000000au);
    conn_->conn_close_recv_kind = 2;
    EXPECT_EQ(fnr_conn_get_close_type(conn_), 2u);
    EXPECT_EQ(fnr_conn_get_ssl(conn_), nullptr);
    char buf[30];
    memset(buf, 'x', sizeof(buf));
    fnr_conn_get_mp_info(conn_, buf, 29);
    EXPECT_EQ(buf[0], 'x');
    fnr_conn_get_mp_info(conn_, buf, sizeof(buf));
    EXPECT_STREQ(buf, "0/0/0/0/0");
}

} // namespace

// The same roads on a connection made by the creation call, sent by the engine's send step.
namespace created {

class CreatedConnSend : public lifecycle_test::LifecycleFixture {
protected:
    void SetUp() override
    {
        LifecycleFixture::SetUp();
        g_sock = &sock_;
        client_cfg_.batch_send_on = 1;
        tcbs_.write_socket = fake_write;
        tcbs_.write_mmsg = fake_mmsg;
        engine_ = Client();
        ASSERT_NE(engine_, nullptr) << (rec_.lines.empty() ? "" : rec_.lines.back());
        fnr_conn_settings_t s = *fnr_conn_default_settings();
        s.disable_pn_skip = 1;
        conn_ = ClientConn(engine_.get(), &s);
        ASSERT_NE(conn_, nullptr);
        conn_->transport_cbs.write_socket = fake_write;
        conn_->transport_cbs.write_mmsg = fake_mmsg;
        app_ = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        ASSERT_EQ(fnr_crypto_derive_keys(app_, kSecret.data(), kSecret.size(), FNR_CRYPTO_TX), 0);
        saved_ = conn_->pkt_crypto.crypto[FNR_ENC_LEV_1RTT];
        conn_->pkt_crypto.crypto[FNR_ENC_LEV_1RTT] = app_;
        conn_->conn_state = FNR_CONN_STATE_ESTABED;
        conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;
    }

    void TearDown() override
    {
        if (conn_ != nullptr) {
            conn_->pkt_crypto.crypto[FNR_ENC_LEV_1RTT] = saved_;
            fnr_conn_destroy(conn_);
        }
        fnr_crypto_destroy(app_);
        engine_.reset();
        g_sock = nullptr;
        LifecycleFixture::TearDown();
    }

    void queue_pings(int n)
    {
        for (int i = 0; i < n; i++) {
            ASSERT_NE(write_ping_packet(conn_, FNR_PTYPE_SHORT_HEADER), nullptr);
        }
    }

    size_t unacked() const
    {
        size_t n = 0;
        const fnr_list_head_t *l = &conn_->conn_send_queue->unacked_list[FNR_PNS_APP_DATA];
        for (const fnr_list_head_t *p = l->next; p != l; p = p->next) {
            n++;
        }
        return n;
    }

    FakeSocket sock_;
    lifecycle_test::EnginePtr engine_;
    fnr_conn_t *conn_ = nullptr;
    fnr_crypto_t *app_ = nullptr;
    fnr_crypto_t *saved_ = nullptr;
};

TEST_F(CreatedConnSend, FiftyPacketsInOneEngineStep)
{
    queue_pings(50);
    fnr_engine_send_conn(engine_.get(), conn_, lifecycle_test::g_now);
    ASSERT_EQ(sock_.calls.size(), 2u);
    EXPECT_EQ(sock_.calls[0].size(), 44u);
    EXPECT_EQ(sock_.calls[1].size(), 6u);
    EXPECT_EQ(unacked(), 50u);
}

TEST_F(CreatedConnSend, WouldBlockThenSocketError)
{
    queue_pings(3);
    sock_.script = {-2};
    fnr_engine_send_conn(engine_.get(), conn_, lifecycle_test::g_now);
    EXPECT_EQ(unacked(), 0u);
    EXPECT_NE(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_EQ(conn_->conn_send_queue->sndq_packets_used, 3u);
    fnr_engine_send_conn(engine_.get(), conn_, lifecycle_test::g_now);
    EXPECT_EQ(unacked(), 3u);

    queue_pings(2);
    sock_.script = {-1};
    fnr_engine_send_conn(engine_.get(), conn_, lifecycle_test::g_now);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_EQ(unacked(), 3u);
    EXPECT_TRUE(Logged("socket exception, close connection"));
}

TEST_F(CreatedConnSend, PlainModeWhenBatchIsOffForTheConnection)
{
    conn_->conn_settings.batch_send_off = 1;
    queue_pings(3);
    fnr_engine_send_conn(engine_.get(), conn_, lifecycle_test::g_now);
    ASSERT_EQ(sock_.calls.size(), 3u);
    EXPECT_EQ(sock_.calls[0].size(), 1u);
    EXPECT_EQ(unacked(), 3u);
}

// The application-limited mark: a path with room in its window is marked only while nothing
// waits, neither on the connection's lists nor on the path's own; a packet waiting on either
// leaves the mark as it was.
TEST_F(ConnSendTest, PathIsApplicationLimitedOnlyWhileNothingWaits)
{
    fnr_sampler_t &s = path_->send_ctl->ctl_delivery;
    ASSERT_GT(fnr_send_ctl_get_cwnd(path_->send_ctl), 4 * fnr_send_ctl_max_packet_size(path_->send_ctl));

    ping_packet(FNR_PTYPE_SHORT_HEADER);   // on the connection's send list
    fnr_conn_check_paths_app_limited(conn_);
    EXPECT_EQ(s.ctl_app_limited, 0u);

    fnr_conn_schedule_all_packets(conn_);   // now on the path's list only
    ASSERT_TRUE(fnr_list_empty(&q_->send_list));
    ASSERT_FALSE(fnr_list_empty(fnr_path_list(path_, FNR_PATH_LIST_SEND)));
    fnr_conn_check_paths_app_limited(conn_);
    EXPECT_EQ(s.ctl_app_limited, 0u);

    step_batch();   // sent: nothing waits any more
    ASSERT_EQ(sock_.dgrams.size(), 1u);
    s.ctl_app_limited = 0;
    fnr_conn_check_paths_app_limited(conn_);
    EXPECT_NE(s.ctl_app_limited, 0u);
    check_queue();
}

} // namespace created
