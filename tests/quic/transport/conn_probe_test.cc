// PTO probes, PINGs, Version Negotiation, the version check, closing timers and the packet-size
// update over a bare connection.
#include "quic/transport/conn_probe.h"

#include <gtest/gtest.h>

#include "quic/include/fnr_result.h"
#include "quic/recovery/send_ctl.h"
#include "tests/quic/transport/conn_send_fixture.h"

namespace {

class ConnProbeTest : public SendFixture {
protected:
    // An ack-eliciting application packet sent earlier: in flight on the unacknowledged list.
    fnr_packet_out_t *unacked(uint64_t extra_frames, uint64_t pn)
    {
        fnr_packet_out_t *po = ping_packet(FNR_PTYPE_SHORT_HEADER);
        po->po_frame_types |= extra_frames;
        po->pkt_num = pn;
        fnr_send_queue_remove_packet(po);
        EXPECT_EQ(fnr_send_queue_insert_unacked(po, &q_->unacked_list[FNR_PNS_APP_DATA], q_), 0);
        fnr_send_ctl_increase_inflight(path_->send_ctl, po);
        return po;
    }

    // The PTO probe list from the head: the probes in the order they were queued (newest first).
    std::vector<fnr_packet_out_t *> probes()
    {
        std::vector<fnr_packet_out_t *> v;
        for (fnr_list_head_t *p = q_->pto_probe_list.prev; p != &q_->pto_probe_list; p = p->prev) {
            v.push_back(fnr_packet_out_from_link(p));
        }
        return v;
    }
};

constexpr uint64_t kStream = 1ULL << FNR_FRAME_TYPE_STREAM;
constexpr uint64_t kHsd = 1ULL << FNR_FRAME_TYPE_HANDSHAKE_DONE;

TEST_F(ConnProbeTest, NoCandidateSendsTwoPingsBoundToThePath)
{
    unacked(0, 1);  // PING only: not data
    fnr_path_send_one_or_two_ack_elicit_pkts(path_, FNR_PNS_APP_DATA);
    auto v = probes();
    ASSERT_EQ(v.size(), 2u);
    for (auto *po : v) {
        EXPECT_EQ(po->po_frame_types, 1ULL << FNR_FRAME_TYPE_PING);
        EXPECT_NE(po->po_path_flags & FNR_PO_PATH_PTO_PROBE, 0);
        EXPECT_EQ(po->po_path_id, path_->path_id);
        EXPECT_EQ(po->pkt_type, FNR_PTYPE_SHORT_HEADER);
    }
    EXPECT_TRUE(logged("|PING on PTO, cnt: 2|"));
    check_queue();
}

TEST_F(ConnProbeTest, OneCandidateIsSentTwice)
{
    fnr_packet_out_t *data = unacked(kStream, 1);
    fnr_path_send_one_or_two_ack_elicit_pkts(path_, FNR_PNS_APP_DATA);
    auto v = probes();
    ASSERT_EQ(v.size(), 2u);
    for (auto *po : v) {
        EXPECT_EQ(po->pkt_num, 1u);
        EXPECT_NE(po->po_frame_types & kStream, 0u);
        EXPECT_EQ(fnr_packet_out_origin(po), data);
    }
    EXPECT_NE(data->po_flag & FNR_POF_TLP, 0u);
    EXPECT_EQ(data->po_flag & FNR_POF_IN_FLIGHT, 0u);
    EXPECT_EQ(path_->send_ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(conn_->probe_in_flight_count, 1u);
    EXPECT_TRUE(logged("|dup pkt on PTO, pkt_num:1|"));
    check_queue();
}

TEST_F(ConnProbeTest, AtMostTwoProbesInListOrder)
{
    unacked(kStream, 1);
    unacked(kStream, 2);
    unacked(kStream, 3);
    fnr_path_send_one_or_two_ack_elicit_pkts(path_, FNR_PNS_APP_DATA);
    auto v = probes();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->pkt_num, 1u);
    EXPECT_EQ(v[1]->pkt_num, 2u);
}

// A server whose HANDSHAKE_DONE is unacknowledged probes with that packet first.
TEST_F(ConnProbeTest, ServerProbesHandshakeDoneFirst)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> frames;  // unacknowledged packets in list order
        std::vector<uint64_t> expect;  // numbers of the probes in order (0: a PING)
    };
    const std::vector<Case> cases = {
        {"hsd after data", {kStream, kStream, kHsd}, {3, 1}},
        {"hsd only", {kHsd}, {1, 1}},
        {"hsd then data", {kHsd, kStream}, {1, 2}},
        {"data without hsd", {kStream, kStream}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_send_queue_drop_packets(q_);
        path_->send_ctl->ctl_bytes_in_flight = 0;
        conn_->conn_type = FNR_CONN_TYPE_SERVER;
        conn_->conn_flag |= FNR_CONN_FLAG_HANDSHAKE_DONE_SENT;
        uint64_t pn = 1;
        for (uint64_t f : c.frames) {
            unacked(f, pn++);
        }
        fnr_path_send_one_or_two_ack_elicit_pkts(path_, FNR_PNS_APP_DATA);
        auto v = probes();
        ASSERT_EQ(v.size(), c.expect.size());
        for (size_t i = 0; i < v.size(); i++) {
            if (c.expect[i] == 0) {
                EXPECT_EQ(v[i]->po_frame_types, 1ULL << FNR_FRAME_TYPE_PING);
            } else {
                EXPECT_EQ(v[i]->pkt_num, c.expect[i]);
            }
        }
        check_queue();
    }
    // Once HANDSHAKE_DONE is acknowledged the list order holds again.
    fnr_send_queue_drop_packets(q_);
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE_ACKED;
    unacked(kStream, 1);
    unacked(kHsd, 2);
    fnr_path_send_one_or_two_ack_elicit_pkts(path_, FNR_PNS_APP_DATA);
    auto v = probes();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->pkt_num, 1u);
    EXPECT_EQ(v[1]->pkt_num, 2u);
}

// The probes leave in the next send step, on the path they were made for.
TEST_F(ConnProbeTest, ProbesLeaveInTheNextStep)
{
    path_->pn_ctl->next_pn[FNR_PNS_APP_DATA] = 2;
    unacked(kStream, 1);
    fnr_path_send_one_or_two_ack_elicit_pkts(path_, FNR_PNS_APP_DATA);
    step_plain();
    EXPECT_EQ(sock_.dgrams.size(), 2u);
    EXPECT_EQ(path_->send_ctl->ctl_tlp_count, 2u);
    EXPECT_TRUE(fnr_list_empty(&q_->pto_probe_list));
    check_queue();
}

TEST_F(ConnProbeTest, PingInternal)
{
    // Beyond ESTABED nothing is written.
    conn_->conn_state = FNR_CONN_STATE_CLOSING;
    EXPECT_EQ(fnr_conn_send_ping_internal(conn_, nullptr, false), 0);
    EXPECT_EQ(q_->sndq_packets_used, 0u);

    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    fnr_list_init(&conn_->ping_records);
    // A keep-alive PING leaves no record behind.
    EXPECT_EQ(fnr_conn_send_ping_internal(conn_, nullptr, false), 0);
    EXPECT_TRUE(fnr_list_empty(&conn_->ping_records));
    EXPECT_EQ(q_->sndq_packets_used, 1u);
    // An application PING reports its acknowledgement through a shared record.
    int ud = 7;
    EXPECT_EQ(fnr_conn_send_ping_internal(conn_, &ud, true), 0);
    ASSERT_FALSE(fnr_list_empty(&conn_->ping_records));
    auto *rec = reinterpret_cast<fnr_ping_record_t *>(conn_->ping_records.next);
    EXPECT_EQ(rec->ref_count, 1u);
    fnr_packet_out_t *po = fnr_packet_out_from_link(q_->high_pri_list.next);
    EXPECT_NE(po->po_flag & FNR_POF_NOTIFY, 0u);
    EXPECT_EQ(po->po_ping_user_data, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ud)));
    // Giving the packets back frees the record.
    fnr_send_queue_drop_packets(q_);
    EXPECT_TRUE(fnr_list_empty(&conn_->ping_records));
}

TEST_F(ConnProbeTest, SendPingOnUnknownConnection)
{
    fnr_cid_t unknown = make_cid(0x99, 0);
    EXPECT_EQ(fnr_conn_send_ping(engine_, &unknown, nullptr), FNR_ENOCONN);
}

// The Version Negotiation bytes: 0x80, version 0, the client's SCID as DCID, the client's DCID
// as SCID, then the configured versions in order and network byte order.
TEST_F(ConnProbeTest, VersionNegotiationBytes)
{
    fnr_cid_t client_scid = make_cid(0xaa, 0);
    client_scid.cid_len = 5;
    fnr_cid_t client_dcid = make_cid(0xbb, 0);
    const uint32_t versions[] = {0x00000001, 0xff00001d, 0x1a2a3a4a};
    uint8_t out[64];
    int n = fnr_packet_write_version_negotiation(out, sizeof(out), &client_scid, &client_dcid, versions, 3);
    const std::vector<uint8_t> expect = {0x80, 0, 0, 0, 0, 5, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 8, 0xbb, 0xbb, 0xbb,
                                         0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0x00, 0x00, 0x00, 0x01, 0xff, 0x00, 0x00,
                                         0x1d, 0x1a, 0x2a, 0x3a, 0x4a};
    ASSERT_EQ(n, static_cast<int>(expect.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expect);

    // A version that would not fit is left out; no room for the header is -600; a long CID -611.
    EXPECT_EQ(fnr_packet_write_version_negotiation(out, 26, &client_scid, &client_dcid, versions, 3), 24);
    EXPECT_EQ(fnr_packet_write_version_negotiation(out, 19, &client_scid, &client_dcid, versions, 3), FNR_ENOBUF);
    fnr_cid_t too_long = client_dcid;
    too_long.cid_len = 21;
    EXPECT_EQ(fnr_packet_write_version_negotiation(out, sizeof(out), &client_scid, &too_long, versions, 3),
              FNR_EPARAM);
}

// The connection form queues the packet on the send list and the send step writes it unsealed.
TEST_F(ConnProbeTest, ConnectionVersionNegotiation)
{
    engine_->conns_active_pq = fnr_engine_conns_pq_create(&cfg_, FNR_CONNS_PQ_ACTIVE);
    engine_->conns_wakeup_pq = fnr_engine_conns_pq_create(&cfg_, FNR_CONNS_PQ_WAKEUP);
    make_server();
    conn_->conn_flag |= FNR_CONN_FLAG_VERSION_NEGOTIATION | FNR_CONN_FLAG_ADDR_VALIDATED;
    conn_->orig_dcid = make_cid(0xbb, 0);
    cfg_.versions[0] = 0x00000001;
    cfg_.version_count = 1;
    ASSERT_EQ(fnr_conn_send_version_negotiation(conn_), 0);
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_VERSION_NEGOTIATION, 0u);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_TICKING, 0u);
    step_plain();
    ASSERT_EQ(sock_.dgrams.size(), 1u);
    const auto &d = sock_.dgrams[0];
    ASSERT_EQ(d.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(memcmp(&d[6], dcids_.user_cid.cid_buf, 8), 0);
    EXPECT_EQ(d[14], 8);
    EXPECT_EQ(d[15], 0xbb);
    EXPECT_EQ(d[d.size() - 1], 0x01);
    EXPECT_EQ(q_->sndq_packets_used, 0u);
    (void)fnr_engine_remove_active_queue(engine_, conn_);
    fnr_engine_conns_pq_destroy(engine_->conns_active_pq);
    fnr_engine_conns_pq_destroy(engine_->conns_wakeup_pq);
    engine_->conns_active_pq = engine_->conns_wakeup_pq = nullptr;
}

TEST_F(ConnProbeTest, ServerVersionCheck)
{
    cfg_.versions[0] = 0x00000001;
    cfg_.versions[1] = 0x1a2a3a4a;
    cfg_.version_count = 2;
    struct Case {
        uint32_t type;
        uint32_t version_before;
        uint32_t wire;
        int result;
        uint32_t version_after;
    };
    for (Case c : {Case{FNR_CONN_TYPE_SERVER, 0, 0x00000001, 0, FNR_VERSION_IDX_V1},
                   Case{FNR_CONN_TYPE_SERVER, 0, 0xff00001d, FNR_EPROTO, 0},  // not configured
                   Case{FNR_CONN_TYPE_SERVER, 0, 0x1a2a3a4a, FNR_EPROTO, 0},  // configured, not spoken
                   Case{FNR_CONN_TYPE_SERVER, FNR_VERSION_IDX_V1, 0x99, 0, FNR_VERSION_IDX_V1},
                   Case{FNR_CONN_TYPE_CLIENT, 0, 0x99, 0, 0}}) {
        conn_->conn_type = static_cast<fnr_conn_type_t>(c.type);
        conn_->version = c.version_before;
        EXPECT_EQ(fnr_conn_server_check_version(conn_, c.wire), c.result) << std::hex << c.wire;
        EXPECT_EQ(conn_->version, c.version_after);
    }
    cfg_.versions[1] = 0xff00001d;
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->version = 0;
    EXPECT_EQ(fnr_conn_server_check_version(conn_, 0xff00001d), 0);
    EXPECT_EQ(conn_->version, FNR_VERSION_IDX_DRAFT29);
}

TEST_F(ConnProbeTest, RetryWithoutCallbackIsRefused)
{
    const uint8_t token[] = {1, 2, 3};
    EXPECT_EQ(fnr_conn_send_retry(conn_, token, sizeof(token)), -1);
    EXPECT_TRUE(logged("send retry packet failed, conn_send_packet_before_accept is NULL"));
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT, 0u);
}

TEST_F(ConnProbeTest, RetryIsWrittenAtOnce)
{
    make_server();
    conn_->orig_dcid = make_cid(0xbb, 0);
    conn_->transport_cbs.conn_send_packet_before_accept = fake_write;
    const uint8_t token[] = {1, 2, 3};
    ASSERT_EQ(fnr_conn_send_retry(conn_, token, sizeof(token)), 0);
    ASSERT_EQ(sock_.dgrams.size(), 1u);
    const auto &d = sock_.dgrams[0];
    EXPECT_EQ(d[0], 0xf0);
    EXPECT_EQ(d.size(), 1u + 4 + 1 + 8 + 1 + 8 + 3 + 16);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT, 0u);
    // Not in the table: the connection keeps nothing for the client's next Initial.
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_, &conn_->retry_scid, 's'), nullptr);
    // A short write is a failure.
    sock_.script = {10};
    EXPECT_EQ(fnr_conn_send_retry(conn_, token, sizeof(token)), -1);
}

// Closing: CONN_DRAINING at 3 x the largest PTO, the queue emptied, the path's ACK and loss timers
// unset.
TEST_F(ConnProbeTest, ClosingTimers)
{
    fnr_timer_manager_t tm;
    fnr_timer_manager_init(&tm, &log_, conn_, nullptr);
    conn_->conn_timer_manager = &tm;
    path_->send_ctl->ctl_srtt = 100000;
    path_->send_ctl->ctl_rttvar = 100;  // 4 x rttvar below the 2 ms floor
    ping_packet(FNR_PTYPE_SHORT_HEADER);
    fnr_timer_set(&path_->send_ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION, g_now, 1000);
    fnr_timer_set(&path_->send_ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT, g_now, 1000);
    fnr_conn_set_closing_timers(conn_);
    uint64_t pto = 100000 + 2000 + fnr_send_ctl_peer_max_ack_delay(path_->send_ctl);
    EXPECT_EQ(tm.timers[FNR_TIMER_CONN_DRAINING].expire_time, g_now + 3 * pto);
    EXPECT_FALSE(fnr_timer_is_set(&path_->send_ctl->ctl_timer_manager, FNR_TIMER_LOSS_DETECTION));
    EXPECT_FALSE(fnr_timer_is_set(&path_->send_ctl->ctl_timer_manager, FNR_TIMER_ACK_01RTT));
    EXPECT_EQ(q_->sndq_packets_used, 0u);
    // An armed draining timer is kept.
    g_now += 5000;
    fnr_conn_set_closing_timers(conn_);
    EXPECT_EQ(tm.timers[FNR_TIMER_CONN_DRAINING].expire_time, g_now - 5000 + 3 * pto);
    conn_->conn_timer_manager = nullptr;
}

// A second path that only ever acknowledged (nothing ack-eliciting went out on it) has no RTT
// sample: its initial estimate does not stretch the closing period; the paths that measured
// decide it, and the estimate stands only when no path measured.
TEST_F(ConnProbeTest, ClosingPeriodFollowsThePathsThatMeasuredTheirRtt)
{
    fnr_path_t *p1 = second_path();
    ASSERT_NE(p1, nullptr);
    fnr_send_queue_recycle_all(q_);
    fnr_path_schedule_lists_drop(p1);

    struct Case {
        const char *name;
        uint64_t srtt0, srtt1;   // 0: that path has no sample (the initial 250 ms estimate)
        uint64_t want_srtt;      // the srtt the period is three PTOs of
    };
    const Case cases[] = {
        {"the second path only acknowledged", 30000, 0, 30000},
        {"both measured: the larger", 30000, 80000, 80000},
        {"only the second measured", 0, 40000, 40000},
        {"none measured: the estimate", 0, 0, 250000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_timer_manager_t tm;
        fnr_timer_manager_init(&tm, &log_, conn_, nullptr);
        conn_->conn_timer_manager = &tm;
        for (auto [p, srtt] : {std::pair{path_, c.srtt0}, std::pair{p1, c.srtt1}}) {
            p->send_ctl->ctl_srtt = srtt != 0 ? srtt : 250000;
            p->send_ctl->ctl_rttvar = 100;
            p->send_ctl->ctl_first_rtt_sample_time = srtt != 0 ? g_now - 1000 : 0;
        }
        fnr_conn_set_closing_timers(conn_);
        const uint64_t pto = c.want_srtt + 2000 + fnr_send_ctl_peer_max_ack_delay(path_->send_ctl);
        EXPECT_EQ(tm.timers[FNR_TIMER_CONN_DRAINING].expire_time, g_now + 3 * pto);
        conn_->conn_timer_manager = nullptr;
    }
}

// An acknowledged probe raises the size, and the search goes on above it below the bound, which
// stays: a search that took the probe as its new bound stopped at the first size that got through.
TEST_F(ConnProbeTest, PmtudSizeUpdateOnlyRaisesAndTheSearchGoesOn)
{
    conn_->pmtud_pkt_size = 1200;
    conn_->pmtud_upper_bound = 1400;
    conn_->pmtud_probe_size = 1300;
    path_->path_mtu = 1200;
    path_->path_mtu_probing = 1300;
    fnr_conn_update_pmtud_size(conn_);
    EXPECT_EQ(conn_->pmtud_pkt_size, 1200u);
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING, 0u);

    path_->path_mtu = 1300;
    conn_->pmtud_probe_count = 2;
    fnr_conn_update_pmtud_size(conn_);
    EXPECT_EQ(conn_->pmtud_pkt_size, 1300u);
    EXPECT_EQ(conn_->pmtud_probe_size, 1350u);
    EXPECT_EQ(conn_->pmtud_upper_bound, 1400u);
    EXPECT_EQ(conn_->pmtud_probe_count, 0u);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING, 0u);
    EXPECT_EQ(q_->sndq_po_size, 1300u);
}

} // namespace
