// Paths: creation limits, states, performance class, schedule lists and their invariants,
// hand-back on freeze and close, validation timeout, idle close and server address checks.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "quic/recovery/ack_processing.h"
#include "quic/recovery/loss_detection.h"
#include "quic/transport/conn_hooks.h"
#include "tests/quic/multipath/mp_test_fixture.h"

using namespace mptest;

namespace {

constexpr uint64_t kStatusBits = (1ULL << FNR_FRAME_TYPE_PATH_STATUS) | (1ULL << FNR_FRAME_TYPE_PATH_STANDBY) |
                                 (1ULL << FNR_FRAME_TYPE_PATH_AVAILABLE) | (1ULL << FNR_FRAME_TYPE_PATH_FROZEN);

// Packets of the queue's send and high_pri lists carrying any frame of `bits`.
int count_queued(fnr_conn_t *conn, uint64_t bits)
{
    int n = 0;
    for (fnr_list_head_t *l : {&conn->conn_send_queue->send_list, &conn->conn_send_queue->high_pri_list}) {
        for (fnr_list_head_t *x = l->next; x != l; x = x->next) {
            n += (fnr_packet_out_from_link(x)->po_frame_types & bits) != 0;
        }
    }
    return n;
}

size_t list_len(const fnr_list_head_t *l)
{
    size_t n = 0;
    for (const fnr_list_head_t *x = l->next; x != l; x = x->next) {
        n++;
    }
    return n;
}

int g_removed = 0;
int g_created = 0;
void on_removed(const fnr_cid_t *, uint64_t, void *) { g_removed++; }
int on_created(fnr_conn_t *, const fnr_cid_t *, uint64_t, void *)
{
    g_created++;
    return 0;
}

TEST(PathCreate, InitialPathIsActiveAtOnce)
{
    MpConn m;
    fnr_path_t *p = fnr_path_create(m.conn, nullptr, nullptr, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(FNR_PATH_STATE_INIT, p->state);
    EXPECT_EQ(FNR_APP_PATH_STATUS_AVAILABLE, p->app_status);
    EXPECT_EQ(0, fnr_path_init(p, m.conn));
    EXPECT_EQ(FNR_PATH_STATE_ACTIVE, p->state);
    EXPECT_EQ(1u, m.conn->active_path_count);
    EXPECT_EQ(1u, m.conn->validated_path_count);
    EXPECT_EQ(1u, m.conn->create_path_count);
    EXPECT_EQ(FNR_CID_SET_PATH_USED, fnr_cid_set_get_inner_set(m.conn->scid_set, 0)->set_state);
    EXPECT_EQ(p, fnr_conn_find_path_by_scid(m.conn, &p->scid));
    EXPECT_EQ(p, fnr_conn_find_path_by_path_id(m.conn, 0));
    EXPECT_EQ(1, fnr_cid_set_get_used_cnt(m.conn->scid_set, 0));
}

TEST(PathCreate, NewPathValidatesWithChallengeAndStatus)
{
    MpConn m;
    m.add(0);
    fnr_path_t *p = fnr_conn_create_path_inner(m.conn, nullptr, nullptr, FNR_APP_PATH_STATUS_STANDBY, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(FNR_PATH_STATE_VALIDATING, p->state);
    EXPECT_EQ(1u, m.conn->active_path_count);
    EXPECT_EQ(1, count_queued(m.conn, 1ULL << FNR_FRAME_TYPE_PATH_CHALLENGE));
    EXPECT_EQ(1, count_queued(m.conn, kStatusBits));   // standby announces itself
    fnr_path_validate(p);
    EXPECT_EQ(FNR_PATH_STATE_ACTIVE, p->state);
    EXPECT_EQ(2u, m.conn->active_path_count);
    m.check_invariants();
}

TEST(PathCreate, Refusals)
{
    MpConn m;
    m.add(0);
    fnr_conn_mark_path_abandoned(m.conn, 3);
    EXPECT_EQ(nullptr, fnr_path_create(m.conn, nullptr, nullptr, 3));      // abandoned by the peer
    EXPECT_NE(nullptr, fnr_path_create(m.conn, nullptr, nullptr, 4));
    EXPECT_EQ(nullptr, fnr_path_create(m.conn, nullptr, nullptr, 16));     // above both maxima
    fnr_cid_t bogus{};
    uint8_t b[4] = {1, 2, 3, 4};
    fnr_cid_assign(&bogus, b, 4);
    EXPECT_EQ(nullptr, fnr_path_create(m.conn, &bogus, nullptr, 5));       // scid not ours
    // Both CIDs of path 6 used up: no unused scid.
    fnr_cid_t tmp;
    EXPECT_EQ(0, fnr_cid_set_get_unused_cid(m.conn->scid_set, &tmp, 6));
    EXPECT_EQ(0, fnr_cid_set_get_unused_cid(m.conn->scid_set, &tmp, 6));
    EXPECT_EQ(nullptr, fnr_path_create(m.conn, nullptr, nullptr, 6));
    uint32_t created = m.conn->create_path_count;
    m.conn->create_path_count = 256;                                         // lifetime cap
    EXPECT_EQ(nullptr, fnr_path_create(m.conn, nullptr, nullptr, 7));
    m.conn->create_path_count = created;
    EXPECT_EQ(2u, list_len(&m.conn->conn_paths_list));                      // nothing left behind
    // IDs beyond the bitmap cannot be remembered.
    fnr_conn_mark_path_abandoned(m.conn, 300);
    EXPECT_FALSE(fnr_conn_is_path_abandoned(m.conn, 300));
    EXPECT_TRUE(fnr_conn_is_path_abandoned(m.conn, 3));
    EXPECT_FALSE(fnr_conn_is_path_abandoned(m.conn, 4));
}

TEST(PathState, ActiveCounterFollowsEveryWrite)
{
    MpConn m;
    fnr_path_t *a = m.add(0, {});
    PathSpec v;
    v.state = FNR_PATH_STATE_VALIDATING;
    fnr_path_t *b = m.add(1, v);
    struct Step {
        fnr_path_t *p;
        fnr_path_state_t to;
        uint32_t active;
    } steps[] = {
        {b, FNR_PATH_STATE_ACTIVE, 2},  {b, FNR_PATH_STATE_ACTIVE, 2}, {a, FNR_PATH_STATE_CLOSING, 1},
        {a, FNR_PATH_STATE_CLOSED, 1},  {b, FNR_PATH_STATE_CLOSED, 0},
    };
    for (const Step &s : steps) {
        fnr_path_set_state(s.p, s.to);
        EXPECT_EQ(s.active, m.conn->active_path_count);
    }
    EXPECT_STREQ("closed", fnr_path_state_to_str(FNR_PATH_STATE_CLOSED));
}

TEST(PathPerf, ClassTable)
{
    struct Row {
        uint64_t srtt_ms;
        double loss;
        uint32_t pto;
        uint64_t cwnd;
        uint32_t status;
        uint32_t want;
    } rows[] = {
        {20, 0, 0, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 0},
        {20, 0, 0, 1000000, FNR_APP_PATH_STATUS_STANDBY, 1},
        {20, 0, 0, 1000000, FNR_APP_PATH_STATUS_FROZEN, 1},
        {20, 25, 0, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 2},   // above 10 %, not above 30 %
        {20, 25, 0, 1000000, FNR_APP_PATH_STATUS_STANDBY, 3},
        {20, 10, 0, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 0},   // strict comparisons
        {20, 30, 0, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 2},
        {20, 31, 0, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 4},
        {20, 0, 2, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 4},    // PTO count at max
        {20, 0, 2, 1000000, FNR_APP_PATH_STATUS_STANDBY, 5},
        {20, 0, 1, 1000000, FNR_APP_PATH_STATUS_AVAILABLE, 0},
        {2001, 0, 0, 100000000, FNR_APP_PATH_STATUS_AVAILABLE, 4},
        {61, 0, 0, 100000000, FNR_APP_PATH_STATUS_AVAILABLE, 2},  // above 3 x min srtt (20)
        {60, 0, 0, 100000000, FNR_APP_PATH_STATUS_AVAILABLE, 0},
        {20, 0, 0, 7000, FNR_APP_PATH_STATUS_AVAILABLE, 2},       // 350,000 B/s < 375,000
    };
    for (const Row &r : rows) {
        MpConn m;
        m.add(0);   // 20 ms: the min srtt
        PathSpec s;
        s.srtt = r.srtt_ms * 1000;
        s.loss = r.loss;
        s.pto = r.pto;
        s.cwnd = r.cwnd;
        s.status = r.status;
        fnr_path_t *p = m.add(1, s);
        EXPECT_EQ(r.want, fnr_path_get_perf_class(p)) << r.srtt_ms << "ms loss " << r.loss << " pto " << r.pto;
    }
}

TEST(PathPerf, LossRateIsTheWorseWindow)
{
    MpConn m;
    fnr_path_t *p = m.add(0);
    p->send_ctl->ctl_win_sent = 100;
    p->send_ctl->ctl_win_lost = 5;
    p->send_ctl->ctl_win_sent_prev = 50;
    p->send_ctl->ctl_win_lost_prev = 10;
    EXPECT_DOUBLE_EQ(20.0, fnr_path_get_loss_rate(p));
    p->send_ctl->ctl_win_sent = 0;
    p->send_ctl->ctl_win_sent_prev = 0;
    EXPECT_DOUBLE_EQ(0.0, fnr_path_get_loss_rate(p));
}

// The windows turn over only when the path sends. A path that went quiet right after one PTO
// probe (1 of 1 "lost": 100%) must not keep that rate, or it stays in the lowest class and is
// never sent on again to correct it.
TEST(PathPerf, QuietPathForgetsItsLossWindows)
{
    MpConn m;
    fnr_path_t *p = m.add(0, PathSpec{.srtt = 2000, .status = FNR_APP_PATH_STATUS_AVAILABLE});
    fnr_send_ctl_t *c = p->send_ctl;
    c->ctl_win_start = g_now;
    c->ctl_win_sent = 1;
    c->ctl_win_lost = 1;
    c->ctl_win_sent_prev = 1;
    c->ctl_win_lost_prev = 1;
    const uint64_t start = g_now;
    EXPECT_DOUBLE_EQ(100.0, fnr_path_get_loss_rate(p));
    EXPECT_EQ(FNR_PATH_CLASS_AVAILABLE_LOW, fnr_path_get_perf_class(p));
    // Past one turn (5 srtt): the current window is the previous one, the old previous is gone.
    c->ctl_win_sent_prev = 10;
    c->ctl_win_lost_prev = 0;
    g_now = start + 5 * 2000;
    EXPECT_DOUBLE_EQ(100.0, fnr_path_get_loss_rate(p));
    c->ctl_win_lost = 0;
    c->ctl_win_sent_prev = 4;
    c->ctl_win_lost_prev = 4;
    EXPECT_DOUBLE_EQ(0.0, fnr_path_get_loss_rate(p)) << "the old previous window still counted";
    c->ctl_win_lost = 1;
    // Past two turns: nothing of either window is left, the path ranks by its RTT again.
    g_now = start + 10 * 2000;
    EXPECT_DOUBLE_EQ(0.0, fnr_path_get_loss_rate(p));
    EXPECT_DOUBLE_EQ(0.0, fnr_conn_get_loss_rate(m.conn));
    EXPECT_EQ(FNR_PATH_CLASS_AVAILABLE_HIGH, fnr_path_get_perf_class(p));
    g_now = start;
}

TEST(PathLists, BytesFollowMembership)
{
    MpConn m;
    fnr_path_t *a = m.add(0);
    fnr_path_t *b = m.add(1);
    fnr_packet_out_t *x = m.packet();
    fnr_packet_out_t *y = m.packet();
    fnr_packet_out_t *ack = m.packet();
    ack->po_frame_types = (1ULL << FNR_FRAME_TYPE_ACK) | (1ULL << FNR_FRAME_TYPE_PADDING);
    fnr_path_schedule_list_insert(a, x, &a->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_path_schedule_list_insert(a, y, &a->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_path_schedule_list_insert(a, ack, &a->schedule_lists[FNR_PATH_LIST_HIGH_PRI]);
    EXPECT_EQ(2000u, a->scheduled_bytes);   // the ACK-only packet does not count
    m.check_invariants();
    // FIFO.
    EXPECT_EQ(x, fnr_packet_out_from_link(a->schedule_lists[FNR_PATH_LIST_SEND].next));
    // Same path, other list: nothing recounted.
    fnr_path_schedule_list_insert(a, x, &a->schedule_lists[FNR_PATH_LIST_LOST]);
    EXPECT_EQ(2000u, a->scheduled_bytes);
    // Another path: leaves the first one correctly.
    fnr_path_schedule_list_insert(b, y, &b->schedule_lists[FNR_PATH_LIST_SEND]);
    EXPECT_EQ(1000u, a->scheduled_bytes);
    EXPECT_EQ(1000u, b->scheduled_bytes);
    EXPECT_EQ(1u, y->po_path_id);
    m.check_invariants();
    // The queue's unlink goes through the path hook.
    fnr_send_queue_unlink(y, m.conn->conn_send_queue);
    fnr_send_queue_add_packet(y, &m.conn->conn_send_queue->send_list);
    EXPECT_EQ(0u, b->scheduled_bytes);
    EXPECT_EQ(0u, y->po_flag & FNR_POF_IN_PATH_LIST);
    m.check_invariants();
}

TEST(PathLists, AnExpeditedDatagramGoesAheadOfWhatWaits)
{
    // Bulk packets wait on the path's send list for the pacer; a ping scheduled after them is
    // sent first, and the bulk keeps its order behind it.
    MpConn m;
    fnr_path_t *a = m.add(0);
    fnr_packet_out_t *x = m.packet();
    fnr_packet_out_t *y = m.packet();
    fnr_packet_out_t *ping = m.packet();
    ping->po_flag |= FNR_POF_EXPEDITED;
    fnr_list_head_t *send = &a->schedule_lists[FNR_PATH_LIST_SEND];
    fnr_path_schedule_list_insert(a, x, send);
    fnr_path_schedule_list_insert(a, y, send);
    fnr_path_schedule_list_insert(a, ping, send);
    EXPECT_EQ(ping, fnr_packet_out_from_link(send->next));
    EXPECT_EQ(x, fnr_packet_out_from_link(send->next->next));
    EXPECT_EQ(y, fnr_packet_out_from_link(send->prev));
    EXPECT_EQ(3000u, a->scheduled_bytes);
    m.check_invariants();
}

TEST(PathLists, HandBackSortsByKind)
{
    MpConn m;
    fnr_path_t *a = m.add(0);
    fnr_send_queue_t *q = m.conn->conn_send_queue;
    fnr_packet_out_t *plain = m.packet();
    fnr_packet_out_t *tlp = m.packet();
    tlp->po_flag |= FNR_POF_TLP;
    fnr_packet_out_t *retx = m.packet();
    retx->po_flag |= FNR_POF_RETRANS;
    for (fnr_packet_out_t *po : {plain, tlp, retx}) {
        fnr_path_schedule_list_insert(a, po, &a->schedule_lists[FNR_PATH_LIST_SEND]);
    }
    fnr_path_schedule_list_move(m.conn, a, nullptr, FNR_PATH_LIST_SEND);
    EXPECT_EQ(0u, a->scheduled_bytes);
    EXPECT_EQ(tlp, fnr_packet_out_from_link(q->pto_probe_list.prev));
    EXPECT_EQ(retx, fnr_packet_out_from_link(q->lost_list.prev));
    EXPECT_EQ(plain, fnr_packet_out_from_link(q->send_list.prev));
    // To a given list, in order.
    fnr_path_t *b = m.add(1);
    fnr_path_schedule_list_insert(b, plain, &b->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_path_schedule_list_insert(b, tlp, &b->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_path_schedule_list_move(m.conn, b, &q->high_pri_list, FNR_PATH_LIST_SEND);
    EXPECT_EQ(plain, fnr_packet_out_from_link(q->high_pri_list.next));
    EXPECT_EQ(tlp, fnr_packet_out_from_link(q->high_pri_list.next->next));
    m.check_invariants();
    // Drop: the path's lists go to the free list.
    fnr_path_schedule_list_insert(b, retx, &b->schedule_lists[FNR_PATH_LIST_LOST]);
    uint64_t free_before = q->sndq_packets_free;
    fnr_path_schedule_lists_drop(b);
    EXPECT_EQ(free_before + 1, q->sndq_packets_free);
    EXPECT_EQ(0u, b->scheduled_bytes);
    m.check_invariants();
}

int g_dgram_lost = 0;
int dgram_lost(fnr_conn_t *, fnr_packet_out_t *)
{
    g_dgram_lost++;
    return 0;
}

TEST(PathStatus, FreezeHandsEverythingBack)
{
    fnr_path_conn_hooks_t hooks{};
    hooks.dgram_lost = dgram_lost;
    fnr_path_set_conn_hooks(&hooks);
    g_dgram_lost = 0;
    MpConn m;
    m.conn->conn_settings.multipath_version = FNR_MULTIPATH_10;   // version 62 has no frozen status
    fnr_path_t *a = m.add(0);
    fnr_path_t *b = m.add(1);
    fnr_send_queue_t *q = m.conn->conn_send_queue;
    // Sent on path 1: stream data, a PING, a DATAGRAM; one stream packet on path 0.
    fnr_packet_out_t *data = m.packet();
    m.send(data, b, 1);
    fnr_packet_out_t *ping = m.packet();
    ping->po_frame_types = 1ULL << FNR_FRAME_TYPE_PING;
    m.send(ping, b, 2);
    fnr_packet_out_t *dg = m.packet();
    dg->po_frame_types = 1ULL << FNR_FRAME_TYPE_DATAGRAM;
    m.send(dg, b, 3);
    fnr_packet_out_t *other = m.packet();
    m.send(other, a, 1);
    // Scheduled on path 1.
    fnr_packet_out_t *queued = m.packet();
    fnr_path_schedule_list_insert(b, queued, &b->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_packet_out_t *probe = m.packet();
    probe->po_flag |= FNR_POF_TLP;
    fnr_path_schedule_list_insert(b, probe, &b->schedule_lists[FNR_PATH_LIST_PTO_PROBE]);

    EXPECT_EQ(0, fnr_set_application_path_status(b, FNR_APP_PATH_STATUS_FROZEN, true));
    EXPECT_EQ(FNR_APP_PATH_STATUS_FROZEN, b->app_status);
    EXPECT_EQ(1, count_queued(m.conn, kStatusBits));
    EXPECT_EQ(0u, b->scheduled_bytes);
    EXPECT_EQ(0u, b->send_ctl->ctl_bytes_in_flight);
    EXPECT_EQ(1000u, a->send_ctl->ctl_bytes_in_flight);
    EXPECT_EQ(1, g_dgram_lost);
    EXPECT_EQ(1u, b->send_ctl->ctl_lost_dgram_count);
    // The stream packet's copy waits on the lost list; the PING and the DATAGRAM are gone.
    EXPECT_EQ(1u, list_len(&q->lost_list));
    EXPECT_EQ(data, fnr_packet_out_origin(fnr_packet_out_from_link(q->lost_list.next)));
    EXPECT_EQ(probe, fnr_packet_out_from_link(q->pto_probe_list.next));
    EXPECT_EQ(2u, list_len(&q->unacked_list[FNR_PNS_APP_DATA]));   // data (out of flight) and other
    EXPECT_EQ(1u, b->status_change_count);
    // The same status again does nothing.
    EXPECT_EQ(0, fnr_set_application_path_status(b, FNR_APP_PATH_STATUS_FROZEN, true));
    EXPECT_EQ(1u, b->status_change_count);
    EXPECT_EQ(0, fnr_set_application_path_status(b, 7, true));
    m.check_invariants();
    fnr_path_set_conn_hooks(nullptr);
}

TEST(PathStatus, StandbyBeforeValidationSendsOneStatusAfter)
{
    MpConn m;
    m.add(0);
    fnr_path_t *p = fnr_conn_create_path_inner(m.conn, nullptr, nullptr, FNR_APP_PATH_STATUS_AVAILABLE, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, count_queued(m.conn, kStatusBits));
    p->pending_status = FNR_APP_PATH_STATUS_STANDBY;   // what the mark call records
    p->status_flags |= FNR_PATH_STATUS_LOCAL_PENDING;
    fnr_path_validate(p);
    EXPECT_EQ(1, count_queued(m.conn, kStatusBits));
    EXPECT_EQ(FNR_APP_PATH_STATUS_STANDBY, p->app_status);
    EXPECT_EQ(0u, p->status_flags & (FNR_PATH_STATUS_LOCAL_PENDING | FNR_PATH_STATUS_PEER_PENDING));
    fnr_path_validate(p);   // not validating any more: nothing
    EXPECT_EQ(1, count_queued(m.conn, kStatusBits));
}

int g_probes = 0;
int count_probe(fnr_conn_t *, fnr_path_t *)
{
    g_probes++;
    return 0;
}

// A path whose PTOs go unanswered is marked dark only while another path still answers; a dark
// path hands its in-flight data over, is probed, and is scheduled again once it answers or no
// other path is left.
TEST(PathDark, MarkedOnlyWhileAnotherPathAnswers)
{
    struct Case {
        const char *name;
        uint32_t pto;            // path 1's PTO count after the PTO
        PathSpec other;          // path 0
        uint32_t multipath;
        bool dark;
    } cases[] = {
        {"two PTOs, the other path answers", 2, {}, 1, true},
        {"one PTO is not enough", 1, {}, 1, false},
        {"the other path times out too", 2, PathSpec{.pto = 2}, 1, false},
        {"the other path failed a write", 2, PathSpec{.write_failed = true}, 1, false},
        {"the other path is frozen", 2, PathSpec{.status = FNR_APP_PATH_STATUS_FROZEN}, 1, false},
        {"the other path is closing", 2, PathSpec{.state = FNR_PATH_STATE_CLOSING}, 1, false},
        {"no multipath", 2, {}, 0, false},
    };
    fnr_path_conn_hooks_t hooks{};
    hooks.send_ping_to_probe = count_probe;
    fnr_path_set_conn_hooks(&hooks);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_probes = 0;
        MpConn m;
        m.conn->enable_multipath = c.multipath;
        fnr_path_t *a = m.add(0, c.other);
        fnr_path_t *b = m.add(1, PathSpec{.pto = c.pto});
        fnr_packet_out_t *data = m.packet();
        m.send(data, b, 1);
        fnr_packet_out_t *queued = m.packet();
        fnr_path_schedule_list_insert(b, queued, &b->schedule_lists[FNR_PATH_LIST_SEND]);
        fnr_path_on_pto(b, g_now);
        fnr_send_queue_t *q = m.conn->conn_send_queue;
        EXPECT_EQ(c.dark, (b->status_flags & FNR_PATH_STATUS_DARK) != 0);
        EXPECT_EQ(c.dark, fnr_path_is_dark(b));
        EXPECT_EQ(c.dark, !fnr_path_is_schedulable(b));
        EXPECT_EQ(c.dark ? 0u : 1000u, b->send_ctl->ctl_bytes_in_flight);
        EXPECT_EQ(c.dark ? 1u : 0u, list_len(&q->lost_list)) << "the in-flight data goes again elsewhere";
        EXPECT_EQ(c.dark ? 0u : 1000u, b->scheduled_bytes) << "what waited on the path is handed back";
        EXPECT_EQ(c.dark ? 1 : 0, g_probes) << "a dark path keeps a probe in flight";
        m.check_invariants();
        if (!c.dark) {
            continue;
        }
        fnr_path_on_pto(b, g_now);   // marked once
        EXPECT_EQ(1, g_probes);
        // Alone, a dark path is still the connection's path; an answer clears the mark.
        fnr_path_set_state(a, FNR_PATH_STATE_CLOSING);
        EXPECT_FALSE(fnr_path_is_dark(b));
        EXPECT_TRUE(fnr_path_is_schedulable(b));
        fnr_path_set_state(a, FNR_PATH_STATE_ACTIVE);
        EXPECT_TRUE(fnr_path_is_dark(b));
        // A late acknowledgment of a packet sent before the mark (carried by the other path) is
        // no answer; one of a packet sent since, the probe, is.
        b->send_ctl->ctl_largest_acked_sent_time[FNR_PNS_APP_DATA] = g_now - 1;
        fnr_path_on_acked(b);
        EXPECT_TRUE(fnr_path_is_dark(b)) << "an old packet's acknowledgment cleared the mark";
        b->send_ctl->ctl_largest_acked_sent_time[FNR_PNS_APP_DATA] = g_now;
        fnr_path_on_acked(b);
        EXPECT_EQ(0u, b->status_flags & FNR_PATH_STATUS_DARK);
        EXPECT_TRUE(fnr_path_is_schedulable(b));
    }
    fnr_path_set_conn_hooks(nullptr);
}

// Packets on a queue list bound to `path` that carry stream data.
int bound_data(fnr_list_head_t *l, uint64_t path)
{
    int n = 0;
    for (fnr_list_head_t *x = l->next; x != l; x = x->next) {
        const fnr_packet_out_t *po = fnr_packet_out_from_link(x);
        n += po->po_path_id == path && po->po_path_flags != 0 && (po->po_frame_types & kStream) != 0;
    }
    return n;
}

// The PTOs of a path going dark, through the connection's real probe hooks. A PTO probe copies
// the oldest unacknowledged packets of the whole connection, which may be another path's: that
// packet then leaves its own path's flight, and its own path's loss detection no longer sends
// it again ("lost but not in flight"), as the copy is its repair. On a dark path such a copy is
// never acknowledged nor declared lost, so a packet the other path lost was held there for
// good and the stream stalled. A dark path is probed with PINGs only, from the PTO that marks
// it on.
TEST(PathDark, PtoProbesOfADarkPathCarryNoData)
{
    struct Case {
        const char *name;
        bool dark_before;   // the PTO comes after the one that marked the path
    } cases[] = {{"the PTO that marks the path dark", false}, {"a later PTO of the dark path", true}};
    fnr_path_set_conn_hooks(fnr_conn_path_hooks());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MpConn m;
        m.conn->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
        fnr_send_queue_t *q = m.conn->conn_send_queue;
        fnr_path_t *a = m.add(0);
        fnr_path_t *b = m.add(1, PathSpec{.pto = 1});
        // The connection's oldest unacknowledged packets are a's, still in a's network.
        fnr_packet_out_t *pa[2];
        for (uint64_t i = 0; i < 2; i++) {
            pa[i] = m.packet();
            m.send(pa[i], a, i + 1);
        }
        g_now += 1000;
        for (uint64_t i = 0; i < 3; i++) {
            m.send(m.packet(), b, i + 1);
        }
        g_now += 1000000;
        if (c.dark_before) {
            fnr_send_ctl_on_loss_detection_timeout(b->send_ctl, g_now);
            ASSERT_TRUE(fnr_path_is_dark(b));
            // What that PTO queued for b leaves on b; its PING stays in flight there.
            uint64_t pn = 10;
            for (fnr_list_head_t *l = q->pto_probe_list.next; l != &q->pto_probe_list;) {
                fnr_packet_out_t *po = fnr_packet_out_from_link(l);
                l = l->next;
                if (po->po_path_id == b->path_id) {
                    m.send(po, b, pn++);
                }
            }
            ASSERT_GT(b->send_ctl->ctl_bytes_in_flight, 0u);
            g_now += 10000000;
        }
        fnr_send_ctl_on_loss_detection_timeout(b->send_ctl, g_now);
        ASSERT_TRUE(fnr_path_is_dark(b));
        EXPECT_EQ(0, bound_data(&q->pto_probe_list, b->path_id)) << "stream data queued for the dark path";
        EXPECT_EQ(2000u, a->send_ctl->ctl_bytes_in_flight) << "a's packets were taken out of a's flight";
        // a loses both (three later packets acknowledged): a sends them again itself.
        a->send_ctl->ctl_largest_acked[FNR_PNS_APP_DATA] = 5;
        const size_t lost_before = list_len(&q->lost_list);
        fnr_send_ctl_detect_lost(a->send_ctl, q, FNR_PNS_APP_DATA, g_now);
        EXPECT_EQ(lost_before + 2, list_len(&q->lost_list)) << "a's lost packets are not sent again";
        m.check_invariants();
    }
    fnr_path_set_conn_hooks(nullptr);
}

TEST(PathValidation, ThirdLostChallengeAbandons)
{
    MpConn m;
    m.add(0);
    fnr_path_t *p = fnr_conn_create_path_inner(m.conn, nullptr, nullptr, FNR_APP_PATH_STATUS_AVAILABLE, 1);
    ASSERT_NE(nullptr, p);
    const uint64_t abandon = 1ULL << FNR_FRAME_TYPE_PATH_ABANDON;
    EXPECT_EQ(0, fnr_path_validation_on_retx(p));
    EXPECT_EQ(0, fnr_path_validation_on_retx(p));
    EXPECT_EQ(FNR_PATH_STATE_VALIDATING, p->state);
    EXPECT_EQ(0, count_queued(m.conn, abandon));
    EXPECT_EQ(0, fnr_path_validation_on_retx(p));
    EXPECT_EQ(FNR_PATH_STATE_CLOSING, p->state);
    EXPECT_EQ(1, count_queued(m.conn, abandon));
    EXPECT_TRUE(fnr_timer_is_set(&p->send_ctl->ctl_timer_manager, FNR_TIMER_PATH_DRAINING));
    EXPECT_EQ(FNR_EPARAM, fnr_path_validation_on_retx(nullptr));
    EXPECT_EQ(0, fnr_path_validation_on_retx(p));   // not validating: nothing more
    EXPECT_EQ(1, count_queued(m.conn, abandon));
    EXPECT_EQ(FNR_EPARAM, fnr_path_request_abandon(nullptr, 0));
}

// A path that acknowledges nothing never declares its PATH_CHALLENGE lost: its PTOs, which send
// the challenge again, count the attempts instead, and the third gives the path up.
TEST(PathValidation, ThirdPtoOfAnUnansweredChallengeAbandons)
{
    MpConn m;
    m.add(0);
    fnr_path_t *p = fnr_conn_create_path_inner(m.conn, nullptr, nullptr, FNR_APP_PATH_STATUS_AVAILABLE, 1);
    ASSERT_NE(nullptr, p);
    const uint64_t abandon = 1ULL << FNR_FRAME_TYPE_PATH_ABANDON;
    for (uint32_t pto = 1; pto <= 3; ++pto) {
        p->send_ctl->ctl_pto_count = pto;
        fnr_path_on_pto(p, g_now);
        EXPECT_EQ(pto, p->validation_attempts);
        EXPECT_EQ(pto < 3 ? FNR_PATH_STATE_VALIDATING : FNR_PATH_STATE_CLOSING, p->state) << "PTO " << pto;
        EXPECT_EQ(pto < 3 ? 0 : 1, count_queued(m.conn, abandon)) << "PTO " << pto;
    }
    EXPECT_EQ(0u, p->status_flags & FNR_PATH_STATUS_DARK);
}

// The send control of every path asks the path code for the latest PATH_STATUS sequence number
// of the path a lost status frame names, so a stale one is not sent again.
TEST(PathStatus, LostStaleStatusFrameIsNotResent)
{
    MpConn m;
    fnr_path_t *a = m.add(0);
    fnr_path_t *b = m.add(1);
    b->status_seq_sent = 4;
    struct Case {
        uint64_t seq, about;
        int suppressed;
    } cases[] = {{3, 1, 1}, {4, 1, 0}, {0, 0, 0}, {4, 9, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "seq " << c.seq << " of path " << c.about);
        fnr_packet_out_t *po = m.packet();
        po->po_frame_types = 1ULL << FNR_FRAME_TYPE_PATH_STANDBY;
        po->po_seq = c.seq;
        po->po_status_path_id = c.about;
        po->po_path_id = 0;   // left on path 0
        EXPECT_EQ(c.suppressed, fnr_loss_replay_should_suppress(a->send_ctl, po));
    }
}

TEST(PathClose, IdleTimeoutClosesOnlyASpareActivePath)
{
    MpConn m;
    m.conn->transport_cbs.path_removed_notify = on_removed;
    g_removed = 0;
    fnr_path_t *a = m.add(0);
    fnr_path_on_idle_timeout(a);
    EXPECT_EQ(FNR_PATH_STATE_ACTIVE, a->state);
    fnr_path_t *b = m.add(1);
    fnr_path_on_idle_timeout(b);
    EXPECT_EQ(FNR_PATH_STATE_CLOSED, b->state);
    EXPECT_EQ(1, g_removed);
    EXPECT_EQ(1u, m.conn->active_path_count);
    EXPECT_FALSE(fnr_timer_is_set(&b->send_ctl->ctl_timer_manager, FNR_TIMER_PATH_DRAINING));
    EXPECT_EQ(FNR_CID_SET_PATH_CLOSING, fnr_cid_set_get_inner_set(m.conn->scid_set, 1)->set_state);
    EXPECT_EQ(0, fnr_path_closed(b));
    EXPECT_EQ(1, g_removed);
    fnr_path_on_idle_timeout(a);   // now the only active path again
    EXPECT_EQ(FNR_PATH_STATE_ACTIVE, a->state);
}

TEST(PathClose, ImmediateCloseHandsBackAndDrains)
{
    MpConn m;
    fnr_path_t *a = m.add(0);
    fnr_path_t *b = m.add(1);
    fnr_packet_out_t *data = m.packet();
    m.send(data, b, 1);
    fnr_packet_out_t *queued = m.packet();
    fnr_path_schedule_list_insert(b, queued, &b->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_path_immediate_close(b);
    EXPECT_EQ(FNR_PATH_STATE_CLOSING, b->state);
    EXPECT_EQ(0u, b->scheduled_bytes);
    EXPECT_EQ(1u, list_len(&m.conn->conn_send_queue->lost_list));
    EXPECT_TRUE(fnr_timer_is_set(&b->send_ctl->ctl_timer_manager, FNR_TIMER_PATH_DRAINING));
    EXPECT_EQ(1, count_queued(m.conn, 1ULL << FNR_FRAME_TYPE_PATH_ABANDON));
    EXPECT_EQ(nullptr, fnr_conn_find_another_active_path(m.conn, a));
    fnr_path_on_draining_timeout(b);
    EXPECT_EQ(FNR_PATH_STATE_CLOSED, b->state);
    m.check_invariants();
}

// A path still draining when the peer ends the connection ends while the connection drains,
// after the application was told of the connection's end and may have freed what the notice's
// user data points at: nobody is told of it.
TEST(PathClose, APathEndingAfterTheConnectionsEndTellsNobody)
{
    MpConn m;
    m.conn->transport_cbs.path_removed_notify = on_removed;
    g_removed = 0;
    m.add(0);
    fnr_path_t *b = m.add(1);
    fnr_path_immediate_close(b);
    m.conn->close_event_told = 1;   // as fnr_conn_end_for_application leaves it
    fnr_path_on_draining_timeout(b);
    EXPECT_EQ(FNR_PATH_STATE_CLOSED, b->state);
    EXPECT_EQ(0, g_removed);
}

TEST(PathLookup, AnotherActivePath)
{
    MpConn m;
    PathSpec sb;
    sb.status = FNR_APP_PATH_STATUS_STANDBY;
    PathSpec fr;
    fr.status = FNR_APP_PATH_STATUS_FROZEN;
    fnr_path_t *a = m.add(0);
    fnr_path_t *s1 = m.add(1, sb);
    m.add(2, fr);
    EXPECT_EQ(s1, fnr_conn_find_another_active_path(m.conn, a));
    fnr_path_t *av = m.add(3);
    EXPECT_EQ(av, fnr_conn_find_another_active_path(m.conn, a));
    EXPECT_EQ(a, fnr_conn_find_another_active_path(m.conn, av));
}

sockaddr_in v4(uint32_t ip, uint16_t port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(ip);
    s.sin_port = htons(port);
    return s;
}

TEST(PathAddr, CompareAndServerInit)
{
    sockaddr_in x = v4(0x0a000001, 443), y = v4(0x0a000001, 444), z = v4(0x0a000002, 443);
    EXPECT_TRUE(fnr_path_sockaddr_equal(&x, &x));
    EXPECT_FALSE(fnr_path_sockaddr_equal(&x, &y));
    EXPECT_TRUE(fnr_path_sockaddr_ip_equal(&x, &y));
    EXPECT_FALSE(fnr_path_sockaddr_ip_equal(&x, &z));
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_FALSE(fnr_path_sockaddr_ip_equal(&x, &six));

    MpConn m;
    m.conn->transport_cbs.path_created_notify = on_created;
    g_created = 0;
    m.conn->conn_type = FNR_CONN_TYPE_SERVER;
    sockaddr_in local = v4(0x0a0000fe, 443);
    fnr_path_t *p0 = m.add(0);
    EXPECT_EQ(0, fnr_conn_server_init_path_addr(m.conn, 0, &local, sizeof(local), &x, sizeof(x)));
    EXPECT_EQ(1, g_created);
    PathSpec v;
    v.state = FNR_PATH_STATE_VALIDATING;
    fnr_path_t *same = m.add(1, v);
    fnr_path_t *diff = m.add(2, v);
    EXPECT_EQ(0, fnr_conn_server_init_path_addr(m.conn, 1, &local, sizeof(local), &x, sizeof(x)));
    EXPECT_EQ(FNR_PATH_STATE_CLOSING, same->state);   // same peer address and port as path 0
    EXPECT_EQ(1, g_created);
    EXPECT_EQ(0, fnr_conn_server_init_path_addr(m.conn, 2, &local, sizeof(local), &y, sizeof(y)));
    EXPECT_EQ(FNR_PATH_STATE_VALIDATING, diff->state);
    EXPECT_EQ(2, g_created);
    EXPECT_EQ(FNR_ENO_PATH, fnr_conn_server_init_path_addr(m.conn, 9, &local, sizeof(local), &x, sizeof(x)));
    EXPECT_EQ(FNR_EPATH_STATE, fnr_conn_server_init_path_addr(m.conn, 1, &local, sizeof(local), &x, sizeof(x)));
    uint8_t big[40] = {0};
    EXPECT_EQ(FNR_ENOBUF, fnr_conn_server_init_path_addr(m.conn, 0, big, sizeof(big), &x, sizeof(x)));
    EXPECT_TRUE(fnr_conn_has_path_with_addr(m.conn, &y));
    uint8_t out[28];
    uint32_t len = 0;
    EXPECT_EQ(0, fnr_conn_get_path_peer_addr(m.conn, 2, out, sizeof(out), &len));
    EXPECT_EQ(sizeof(y), len);
    EXPECT_EQ(FNR_ENOBUF, fnr_conn_get_path_local_addr(m.conn, 2, out, 4, &len));
    EXPECT_EQ(FNR_ENO_PATH, fnr_conn_get_path_local_addr(m.conn, 7, out, sizeof(out), &len));
    (void)p0;
}

TEST(PathLists, CwndFullTest)
{
    MpConn m;
    PathSpec s;
    s.cwnd = 3000;
    fnr_path_t *p = m.add(0, s);
    EXPECT_FALSE(fnr_path_is_cwnd_full(p));   // 0 + 0 + 1200 + 16 <= 3000
    fnr_packet_out_t *po = m.packet();
    fnr_path_schedule_list_insert(p, po, &p->schedule_lists[FNR_PATH_LIST_SEND]);
    p->send_ctl->ctl_bytes_in_flight = 800;
    EXPECT_TRUE(fnr_path_is_cwnd_full(p));    // 1000 + 800 + 1216 > 3000
}

}  // namespace
