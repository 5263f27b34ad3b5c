// Reinjection: each controller's decisions, the copy and its family, the hand-over of copies to
// the paths' send lists, and the release of a reinjected pair.
#include <gtest/gtest.h>

#include "quic/multipath/reinjection.h"
#include "quic/recovery/ack_processing.h"
#include "tests/quic/multipath/mp_test_fixture.h"

using namespace mptest;

namespace {

// The frame masks are 64 bits wide, so the shift starts from a 64-bit one; with a plain int 1, bit
// numbers from 31 up would not fit.
constexpr uint64_t bitf(fnr_frame_type_bit_t b) { return 1ULL << b; }
// Stands for a packet with nothing to repeat: it must be refused even when path, age and mode all
// speak for reinjection.
constexpr uint64_t kAckPad = bitf(FNR_FRAME_TYPE_ACK) | bitf(FNR_FRAME_TYPE_PADDING);
constexpr uint64_t kDgram = bitf(FNR_FRAME_TYPE_DATAGRAM);
constexpr uint64_t kClose = bitf(FNR_FRAME_TYPE_CONNECTION_CLOSE);
constexpr uint64_t kMaxData = bitf(FNR_FRAME_TYPE_MAX_DATA);
constexpr uint64_t kPing = bitf(FNR_FRAME_TYPE_PING);

// Owns a zeroed state block of the size the table asks for, runs the table's init on it and
// installs table and state on the connection. Calls through can() and the connection's own
// reinjection passes therefore work on the same state. The destructor frees the block, so the
// object has to live as long as anything may still ask the controller.
struct Controller {
    explicit Controller(fnr_conn_t *conn, const fnr_reinj_ctl_ops_t *ops) : ops_(ops)
    {
        state_ = calloc(1, ops->size());
        ops->init(state_, conn);
        conn->reinj_ctl = ops;
        conn->reinj_ctl_state = state_;
    }
    ~Controller() { free(state_); }
    bool can(const fnr_packet_out_t *po, uint32_t mode) { return ops_->can_reinject(state_, po, mode); }
    const fnr_reinj_ctl_ops_t *ops_;
    void *state_;
};

// The deadline is the smallest RTT times 1.1, held between 20 ms and 500 ms. In microseconds,
// 10000 gives 11000 and is raised to 20000, 100000 gives 110000 unchanged, and 1000000 gives
// 1100000 and is cut to 500000. An RTT of 0 ends at the lower bound. The comparison allows for
// rounding, since 1.1 has no exact binary form.
TEST(ReinjDeadline, ClampedSrttFactor)
{
    MpConn m;
    struct Row {
        uint64_t min_srtt;
        double want;
    } rows[] = {{10000, 20000}, {100000, 110000}, {1000000, 500000}, {0, 20000}};
    for (const Row &r : rows) {
        EXPECT_DOUBLE_EQ(r.want, fnr_reinj_deadline(m.conn, r.min_srtt)) << r.min_srtt;
    }
}

struct CanCase {
    const char *ctl;
    // One mode bit per row: 0x1 is idle, 0x2 deadline and 0x4 tick; 0x0 asks in no mode at all.
    uint32_t mode;
    uint64_t frames;
    uint32_t extra_flags;     // added to an in-flight packet
    // Takes the packet out of flight through the send control after it was sent, rather than by
    // never sending it.
    bool clear_in_flight;
    bool send_list_busy;
    uint64_t age_us;          // now - sent time
    bool low_class_path;      // the packet's path has PTO count 2 (class 4)
    bool want;
};

// Each refusing row differs from an accepted one in few fields, so a failure points at the rule
// that broke. One qualifying frame is enough: CONNECTION_CLOSE with PING is accepted where PING
// alone is not. The deadline is inclusive, since an age of 19999 us is refused and 20000 us
// accepted. The tick rows with age 0 show that a low class path needs no deadline to have passed.
const CanCase kCan[] = {
    // default: idle mode, empty send list, stream-class frames, reinjectable.
    {"default", 0x1, kStream, 0, false, false, 0, false, true},
    {"default", 0x1, kMaxData, 0, false, false, 0, false, true},
    {"default", 0x1, kClose | kPing, 0, false, false, 0, false, true},
    {"default", 0x1, kStream, 0, false, true, 0, false, false},   // send list holds packets
    {"default", 0x2, kStream, 0, false, false, 0, false, false},
    {"default", 0x4, kStream, 0, false, false, 0, false, false},
    {"default", 0x1, kDgram, 0, false, false, 0, false, false},
    {"default", 0x1, kPing, 0, false, false, 0, false, false},
    {"default", 0x1, kStream, FNR_POF_REINJECTED_ORIGIN, false, false, 0, false, false},   // done once
    {"default", 0x1, kStream, FNR_POF_REINJECTED_REPLICA, false, false, 0, false, false},  // a copy
    {"default", 0x1, kStream, 0, true, false, 0, false, false},                            // not in flight
    // deadline: deadline mode after max(min(10 ms x 1.1, 500 ms), 20 ms) = 20 ms.
    {"deadline", 0x2, kStream, 0, false, false, 19999, false, false},
    {"deadline", 0x2, kStream, 0, false, false, 20000, false, true},
    {"deadline", 0x2, kStream, 0, false, true, 30000, false, true},   // the send list does not matter
    {"deadline", 0x2, kDgram, 0, false, false, 30000, false, false},
    {"deadline", 0x2, kStream, FNR_POF_QOS_OTHER_MARK, false, false, 30000, false, false},
    // deadline: tick mode for packets on a class 4/5 path.
    {"deadline", 0x4, kStream, 0, false, false, 0, true, true},
    {"deadline", 0x4, kStream, 0, false, false, 0, false, false},
    {"deadline", 0x1, kStream, 0, false, false, 30000, true, false},
    {"deadline", 0x0, kStream, 0, false, false, 30000, true, false},
    // datagram: tick mode, DATAGRAM or CONNECTION_CLOSE.
    {"datagram", 0x4, kDgram, 0, false, false, 0, false, true},
    {"datagram", 0x4, kClose | kPing, 0, false, false, 0, false, true},
    {"datagram", 0x4, kStream, 0, false, false, 0, false, false},
    {"datagram", 0x1, kDgram, 0, false, false, 0, false, false},
    {"datagram", 0x2, kDgram, 0, false, false, 0, false, false},
    {"datagram", 0x4, kDgram, FNR_POF_REINJECTED_REPLICA, false, false, 0, false, false},
    {"datagram", 0x4, kDgram, FNR_POF_QOS_OTHER_MARK, false, false, 0, false, false},
};

class CanReinject : public ::testing::TestWithParam<CanCase> {};

TEST_P(CanReinject, Decides)
{
    const CanCase &c = GetParam();
    MpConn m;
    PathSpec a;
    a.srtt = 10000;
    a.pto = c.low_class_path ? 2 : 0;
    fnr_path_t *p0 = m.add(0, a);
    m.add(1);
    Controller ctl(m.conn, fnr_reinj_ctl_find(c.ctl));
    fnr_packet_out_t *po = m.packet();
    po->po_frame_types = c.frames;
    m.send(po, p0, 1);
    // Ages the packet by moving its sent time back after m.send, so the shared clock stays where
    // it is.
    po->po_sent_time = g_now - c.age_us;
    // The flags are added with OR, because an assignment would wipe the in-flight state that
    // m.send has just set up and every row would then be refused.
    po->po_flag |= c.extra_flags;
    if (c.clear_in_flight) {
        fnr_send_ctl_decrease_inflight(p0->send_ctl, po);
    }
    // Sending took po off the send list, so the list is empty unless this second packet is put
    // there and left waiting.
    if (c.send_list_busy) {
        (void)m.packet();
    }
    EXPECT_EQ(c.want, ctl.can(po, c.mode));
}

INSTANTIATE_TEST_SUITE_P(Table, CanReinject, ::testing::ValuesIn(kCan));

// Contract of every controller: an ACK+PADDING packet, a copy, or a packet already reinjected
// is never accepted, in any mode.
class ControllerContract : public ::testing::TestWithParam<fnr_reinj_ctl_entry_t> {};

// All other conditions are made favourable, so only the frame types or the flag can cause the
// refusal: the path has PTO count 2, which satisfies the deadline controller's tick rule, the send
// list is empty for idle mode, and the flagged packets carry frames that each controller would
// otherwise take.
TEST_P(ControllerContract, NeverReinjectsAckOnlyCopiesOrTwice)
{
    MpConn m;
    PathSpec low;
    low.pto = 2;
    fnr_path_t *p0 = m.add(0, low);
    Controller ctl(m.conn, GetParam().ops);
    // Pins the table's shape for every registered controller: a state of 16 bytes and two reserved
    // slots that stay null. A controller that needs more state has to change this line as well.
    EXPECT_EQ(16u, GetParam().ops->size());
    EXPECT_EQ(nullptr, GetParam().ops->reserved0);
    EXPECT_EQ(nullptr, GetParam().ops->reserved1);
    struct {
        uint64_t frames;
        uint32_t flags;
    } never[] = {{kAckPad, 0},
                 {kStream | kDgram | kClose, FNR_POF_REINJECTED_REPLICA},
                 {kStream | kDgram | kClose, FNR_POF_REINJECTED_ORIGIN}};
    for (auto &n : never) {
        fnr_packet_out_t *po = m.packet();
        po->po_frame_types = n.frames;
        m.send(po, p0, 1);
        // Ten seconds is far beyond the 500 ms upper bound of the deadline, whatever RTT the path
        // has.
        po->po_sent_time = g_now - 10000000;
        po->po_flag |= n.flags;
        for (uint32_t mode : {0x1u, 0x2u, 0x4u}) {
            EXPECT_FALSE(ctl.can(po, mode)) << GetParam().name << " mode " << mode;
        }
    }
}

// Copies the registry into a vector for the parameterised suite, so a newly registered controller
// comes under the contract without an edit here.
std::vector<fnr_reinj_ctl_entry_t> all_controllers()
{
    size_t n = 0;
    const fnr_reinj_ctl_entry_t *r = fnr_reinj_ctl_registry(&n);
    return std::vector<fnr_reinj_ctl_entry_t>(r, r + n);
}

// The registry name becomes part of the test name, so it must be unique and consist of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(All, ControllerContract, ::testing::ValuesIn(all_controllers()),
                         [](const ::testing::TestParamInfo<fnr_reinj_ctl_entry_t> &i) { return std::string(i.param.name); });

// ---- the connection's reinjection ---------------------------------------------------------------

struct ReinjFixture : ::testing::Test {
    MpConn m;
    // Declared after m, so it is built after the connection and destroyed before it. The
    // connection only borrows the state through scheduler_state.
    SchedState sched{&fnr_minrtt_scheduler_cb};
    fnr_path_t *p0 = nullptr;
    fnr_path_t *p1 = nullptr;
    void SetUp() override
    {
        p0 = m.add(0);
        PathSpec slow;
        // Path 1 gets an RTT of 60 ms. Copies of packets sent on path 0 still land there, because
        // minrtt leaves out the packet's own path on reinjection.
        slow.srtt = 60000;
        p1 = m.add(1, slow);
        m.conn->scheduler = &fnr_minrtt_scheduler_cb;
        m.conn->scheduler_state = sched.state();
    }
    // Returns a packet already in flight on p under packet number pn, which makes it a candidate
    // for reinjection.
    fnr_packet_out_t *sent(uint64_t pn, fnr_path_t *p)
    {
        fnr_packet_out_t *po = m.packet();
        m.send(po, p, pn);
        return po;
    }
};

TEST_F(ReinjFixture, DefaultControllerCopiesOnceWhenTheSendListIsEmpty)
{
    Controller ctl(m.conn, &fnr_reinj_ctl_default_cb);
    fnr_packet_out_t *a = sent(1, p0);
    fnr_packet_out_t *b = sent(2, p0);
    fnr_packet_out_t *pad = sent(3, p0);
    // The frame types are replaced after sending, so this packet is in flight like a and b and
    // differs from them only in what it carries.
    pad->po_frame_types = kAckPad;
    fnr_packet_out_t *waiting = m.packet();   // on the send list
    // One waiting packet is enough to stop idle mode for the whole pass, so neither a nor b gets a
    // copy.
    fnr_conn_reinject_unack_packets(m.conn, FNR_REINJ_MODE_IDLE);
    EXPECT_TRUE(fnr_list_empty(&p1->schedule_lists[FNR_PATH_LIST_SEND]));
    EXPECT_EQ(0u, a->po_origin_refs);

    // Taking the packet off the send list and giving its record back restores the idle condition,
    // and the same call then succeeds.
    fnr_send_queue_remove_packet(waiting);
    fnr_send_queue_insert_free(waiting, m.conn->conn_send_queue);
    // A packet already scheduled on path 1 stays ahead of the copies.
    fnr_packet_out_t *ahead = m.packet(1);
    // The insert moves the packet from the connection's send list to the path's list; left on the
    // former, it would block idle mode again.
    fnr_path_schedule_list_insert(p1, ahead, &p1->schedule_lists[FNR_PATH_LIST_SEND]);
    fnr_conn_reinject_unack_packets(m.conn, FNR_REINJ_MODE_IDLE);
    EXPECT_TRUE(fnr_list_empty(&p1->reinj_list));
    // Walks the circular list by hand: head, ahead, copy of a, copy of b, and back to the head.
    // The copies follow the order in which the originals were sent.
    fnr_list_head_t *l = &p1->schedule_lists[FNR_PATH_LIST_SEND];
    ASSERT_EQ(ahead, fnr_packet_out_from_link(l->next));
    fnr_packet_out_t *ca = fnr_packet_out_from_link(l->next->next);
    fnr_packet_out_t *cb = fnr_packet_out_from_link(l->next->next->next);
    ASSERT_EQ(l, l->next->next->next->next);   // exactly two copies, ACK+PADDING left alone
    EXPECT_EQ(a, fnr_packet_out_origin(ca));
    EXPECT_EQ(b, fnr_packet_out_origin(cb));
    for (fnr_packet_out_t *c : {ca, cb}) {
        EXPECT_NE(0u, c->po_flag & FNR_POF_REINJECTED_REPLICA);
        // A copy counts as in flight only once it is sent, so until then it must not carry the
        // flag taken over from its original.
        EXPECT_EQ(0u, c->po_flag & FNR_POF_IN_FLIGHT);
        EXPECT_NE(0u, c->po_path_flags & FNR_PO_PATH_REINJECTED);
        EXPECT_EQ(1u, c->po_path_id);
    }
    EXPECT_NE(0u, a->po_flag & FNR_POF_REINJECTED_ORIGIN);
    EXPECT_EQ(1u, a->po_origin_refs);
    // Three packets of 1000 bytes are scheduled: the one ahead and two copies. Handing copies over
    // has to keep this sum in step with the list.
    EXPECT_EQ(3000u, p1->scheduled_bytes);
    // Once only.
    fnr_conn_reinject_unack_packets(m.conn, FNR_REINJ_MODE_IDLE);
    EXPECT_EQ(1u, a->po_origin_refs);
    EXPECT_EQ(3000u, p1->scheduled_bytes);
    m.check_invariants();
}

TEST_F(ReinjFixture, CopyOfACopyNamesTheRoot)
{
    fnr_packet_out_t *root = sent(1, p0);
    // A loss-repair copy of root, sent again on path 0.
    ASSERT_EQ(0, fnr_send_queue_copy_to_lost(root, m.conn->conn_send_queue, true));
    fnr_packet_out_t *retx = fnr_packet_out_from_link(m.conn->conn_send_queue->lost_list.next);
    m.send(retx, p0, 2);
    // Asks for a copy directly, with no controller in between, so the result shows only how the
    // family is linked.
    ASSERT_EQ(0, fnr_conn_try_reinject_packet(m.conn, retx));
    fnr_packet_out_t *copy = fnr_packet_out_from_link(p1->reinj_list.next);
    EXPECT_EQ(root, fnr_packet_out_origin(copy));
    // Both the loss-repair copy and the reinjected copy count on the root, not on each other. The
    // family stays one level deep, and the root's count alone tells how many copies are
    // outstanding.
    EXPECT_EQ(2u, root->po_origin_refs);
    // Root and retx are both marked, so neither of them can start another reinjection of the same
    // data.
    EXPECT_NE(0u, root->po_flag & FNR_POF_REINJECTED_ORIGIN);
    EXPECT_NE(0u, retx->po_flag & FNR_POF_REINJECTED_ORIGIN);
    m.check_invariants();
}

TEST_F(ReinjFixture, NoOtherPathGivesNoCopy)
{
    fnr_path_set_state(p1, FNR_PATH_STATE_CLOSING);
    fnr_packet_out_t *a = sent(1, p0);
    uint64_t used = m.conn->conn_send_queue->sndq_packets_used;
    EXPECT_EQ(FNR_EREINJ_PATH, fnr_conn_try_reinject_packet(m.conn, a));
    // A failed attempt must leave the number of used packet records unchanged; otherwise each
    // retry would use up one more.
    EXPECT_EQ(used, m.conn->conn_send_queue->sndq_packets_used);
    EXPECT_TRUE(fnr_reinj_is_reinjectable(a));   // may be tried again later
    // rap places the copy on the packet's own path.
    SchedState rap(&fnr_rap_scheduler_cb);
    m.conn->scheduler = &fnr_rap_scheduler_cb;
    m.conn->scheduler_state = rap.state();
    EXPECT_EQ(0, fnr_conn_try_reinject_packet(m.conn, a));
    EXPECT_FALSE(fnr_list_empty(&p0->reinj_list));
    m.check_invariants();
}

TEST_F(ReinjFixture, LossAndPtoMomentsAskInDeadlineMode)
{
    Controller ctl(m.conn, &fnr_reinj_ctl_deadline_cb);
    fnr_packet_out_t *a = sent(1, p0);
    // The packet is 100 ms old, which is past path 0's deadline, so in deadline mode age is no
    // reason to refuse.
    a->po_sent_time = g_now - 100000;
    m.conn->conn_settings.reinj_ctl_mode = FNR_REINJ_MODE_TICK;   // no deadline bit: mode 0
    // The return value is 0 when a copy was made and 1 when the packet was left alone.
    EXPECT_EQ(1, fnr_conn_reinject_lost_packet(m.conn, a));
    m.conn->conn_settings.reinj_ctl_mode = FNR_REINJ_MODE_DEADLINE | FNR_REINJ_MODE_TICK;
    EXPECT_EQ(0, fnr_conn_reinject_lost_packet(m.conn, a));
    EXPECT_EQ(1, fnr_conn_reinject_lost_packet(m.conn, a));   // reinjected once
    // The copy waits on the reinjection list until the next pass of any mode.
    EXPECT_FALSE(fnr_list_empty(&p1->reinj_list));
    fnr_conn_reinject_unack_packets(m.conn, FNR_REINJ_MODE_TICK);
    EXPECT_TRUE(fnr_list_empty(&p1->reinj_list));
    EXPECT_FALSE(fnr_list_empty(&p1->schedule_lists[FNR_PATH_LIST_SEND]));
    m.conn->enable_multipath = 0;
    EXPECT_EQ(1, fnr_conn_reinject_lost_packet(m.conn, sent(2, p0)));
}

// Whichever member is acknowledged first, the pair goes back to the free list once.
TEST_F(ReinjFixture, PairIsReleasedExactlyOnce)
{
    // Both orders run on the same connection, so the second round also shows that the first left
    // no list entry, reference or byte count behind.
    for (bool copy_acked_first : {true, false}) {
        fnr_send_queue_t *q = m.conn->conn_send_queue;
        fnr_packet_out_t *origin = sent(10, p0);
        ASSERT_EQ(0, fnr_conn_try_reinject_packet(m.conn, origin));
        // The copy sits on path 1's reinjection list after the call above; this pass moves it to
        // the send list, from where the test takes it.
        fnr_conn_reinject_unack_packets(m.conn, FNR_REINJ_MODE_IDLE);
        fnr_packet_out_t *copy = fnr_packet_out_from_link(p1->schedule_lists[FNR_PATH_LIST_SEND].next);
        m.send(copy, p1, 20);
        // Read after both packets are sent, so the differences below come from the acknowledgement
        // and the release alone.
        uint64_t used = q->sndq_packets_used, free_before = q->sndq_packets_free;
        EXPECT_EQ(1000u, p0->send_ctl->ctl_bytes_in_flight);
        EXPECT_EQ(1000u, p1->send_ctl->ctl_bytes_in_flight);

        fnr_packet_out_t *first = copy_acked_first ? copy : origin;
        fnr_send_ctl_t *first_ctl = copy_acked_first ? p1->send_ctl : p0->send_ctl;
        // The acknowledgement goes to the send control of the path that carried the packet,
        // because each path keeps its own bytes in flight.
        fnr_send_ctl_on_packet_acked(first_ctl, first, g_now, 0);
        int released = fnr_send_ctl_release_packet(first_ctl, first, q, nullptr);
        if (!copy_acked_first) {
            // The origin waits for its copy; the copy is finished when next met.
            EXPECT_EQ(0, released);
            EXPECT_EQ(1, fnr_send_ctl_try_release_packet(p1->send_ctl, copy));
        }
        // Two records, origin and copy, move from used to free. One would mean a leaked partner,
        // and more would mean a record released twice.
        EXPECT_EQ(used - 2, q->sndq_packets_used) << copy_acked_first;
        EXPECT_EQ(free_before + 2, q->sndq_packets_free) << copy_acked_first;
        // Only one member was acknowledged, yet both paths must drop to 0: the partner's 1000
        // bytes have to leave its own path's count too.
        EXPECT_EQ(0u, p0->send_ctl->ctl_bytes_in_flight);
        EXPECT_EQ(0u, p1->send_ctl->ctl_bytes_in_flight);
        EXPECT_TRUE(fnr_list_empty(&q->unacked_list[FNR_PNS_APP_DATA]));
        // A later pass finds nothing to reinject or release.
        fnr_conn_reinject_unack_packets(m.conn, FNR_REINJ_MODE_IDLE);
        EXPECT_EQ(free_before + 2, q->sndq_packets_free);
        m.check_invariants();
    }
}

}  // namespace
