/*
 * Runs the QUIC send controller against a simulated bottleneck link in virtual time, and offers a
 * smaller harness that drives the same controller by hand. In a simulation, packets go from the
 * send queue through the link model to a model receiver, whose ACKs come back as events and open
 * the window for more sending. The loop jumps a fake clock to the next event or timer, so a run
 * does not depend on real time. Both parts install a process-wide clock and unset it when they
 * finish, so a simulation and a harness must not overlap.
 */
#include "tests/support/link_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <queue>
#include <random>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_conn.h"
#include "quic/recovery/ack_processing.h"
#include "quic/recovery/loss_detection.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/send_queue.h"

namespace {

// The clock hook is a plain function with no context argument, so the current time has to live in
// a global. Two Sim objects running at once would move each other's time.
uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }

// Times in the configuration are offsets from this value. Starting above zero also keeps real
// times apart from 0, which ack_timer_ and the timer manager's next expiry use for "not set".
constexpr uint64_t kStart = 1000000;          // the fake clock starts at 1 s
constexpr uint64_t kRecvMaxAckDelay = 25000;  // receiver's ACK timer
constexpr uint32_t kAppSpace = FNR_PNS_APP_DATA;

enum EvKind : int { kArrive = 0, kAck = 1 };

// One queued happening. kArrive uses pn and data_id, kAck uses ack_index, and the fields of the
// other kind are left 0.
struct Event {
    uint64_t t;
    uint64_t seq;
    EvKind kind;
    uint64_t pn;
    uint64_t data_id;
    size_t ack_index;
    // Earlier time first, then lower seq, so events due at the same microsecond are handled in the
    // order they were pushed. Without the tie-break their order would be up to the heap.
    bool operator>(const Event &o) const { return t != o.t ? t > o.t : seq > o.seq; }
};

class Sim {
public:
    explicit Sim(const LinkSimConfig &cfg) : cfg_(cfg), rng_(cfg.seed) {}

    LinkSimResult run();

private:
    void setup();
    void teardown();
    // The rate is looked up when a packet enters the link, so packets already queued keep the
    // departure computed at the old rate. With rate_change_at_us = 10000000 the switch happens at
    // clock value 11000000; 0 means no change.
    uint64_t rate_at(uint64_t t) const
    {
        return cfg_.rate_change_at_us != 0 && t >= kStart + cfg_.rate_change_at_us ? cfg_.rate_after_bps : cfg_.rate_bps;
    }
    // Overwrites whatever seq the caller filled in, which is why callers pass 0.
    void push(Event e)
    {
        e.seq = seq_++;
        events_.push(e);
    }
    void transmit(fnr_packet_out_t *po, uint64_t now);
    void send_packet(fnr_packet_out_t *po, uint64_t now);
    fnr_packet_out_t *new_data_packet();
    void try_send(uint64_t now);
    void send_pto_probes(uint64_t now);
    void on_arrive(const Event &e);
    void send_ack(uint64_t now);
    void sample_cwnd();

    // Bridges the C callback to the object: ctx is the Sim pointer that setup() stored in the
    // hooks.
    static void pto_hook(void *ctx, fnr_send_ctl_t *, uint32_t, uint64_t now)
    {
        static_cast<Sim *>(ctx)->send_pto_probes(now);
    }

    LinkSimConfig cfg_;
    std::mt19937_64 rng_;
    LinkSimResult res_;

    fnr_conn_t *conn_ = nullptr;
    fnr_send_queue_t *q_ = nullptr;
    fnr_send_ctl_t *ctl_ = nullptr;
    fnr_pn_ctl_t *pn_ = nullptr;
    // A new packet that was built but refused by the window or pacer. It is kept for the next
    // try_send(), so waiting uses up neither another packet nor another data id.
    fnr_packet_out_t *pending_ = nullptr;
    uint64_t next_data_id_ = 0;

    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
    // ACK contents, referred to by index from events, because a pointer would dangle when the
    // vector grows. Entries stay until the run ends.
    std::vector<fnr_ack_info_t> acks_;

    // bottleneck
    uint64_t link_free_ = 0;
    // Departure time and size of each packet still occupying the buffer, in departure order.
    // queue_bytes_ is the sum of the sizes, and the packet being transmitted counts until it has
    // left.
    std::deque<std::pair<uint64_t, uint32_t>> queue_;
    uint64_t queue_bytes_ = 0;
    double qdelay_sum_ = 0;
    uint64_t qdelay_n_ = 0;

    // receiver
    fnr_recv_record_t rr_{};
    // One flag per data id, so data that arrives again under a new packet number is not counted as
    // delivered twice.
    std::vector<uint8_t> got_;
    uint64_t largest_recv_ = 0;
    bool any_recv_ = false;
    uint64_t largest_recv_time_ = 0;
    uint32_t unacked_ = 0;
    uint64_t ack_timer_ = 0;
    uint64_t delivered_ = 0;
    uint64_t delivered_after_change_ = 0;

    // cwnd watch
    uint64_t last_cwnd_ = 0;
    uint64_t last_lost_total_ = 0;
    uint32_t last_pto_ = 0;
    // Starts at -1 so that the first mode reported is normally recorded as a change.
    int last_mode_ = -1;
    int mode_changes_ = 0;
};

// Order matters: the clock comes first because creation times are read from it, and the settings
// are overridden before they are sanitized and before the queue and controller are created from
// the connection.
void Sim::setup()
{
    g_now = kStart;
    fnr_clock_set(fake_clock);

    // Only a zeroed connection with the few fields set below, not one built by the library's own
    // constructor, so teardown() releases it with free().
    conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
    conn_->conn_settings = *fnr_conn_default_settings();
    conn_->conn_settings.pacing_on = cfg_.pacing_on;
    if (cfg_.cc != nullptr) {
        conn_->conn_settings.cong_ctrl_callback = *cfg_.cc;
    }
    conn_->conn_settings.cc_params = cfg_.cc_params;
    fnr_conn_settings_sanitize(nullptr, &conn_->conn_settings, FNR_CONN_TYPE_CLIENT);
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
    conn_->conn_flag = FNR_CONN_FLAG_HSK_CONFIRMED | FNR_CONN_FLAG_ADDR_VALIDATED | FNR_CONN_FLAG_CAN_SEND_1RTT;
    conn_->conn_create_time = g_now;

    q_ = fnr_send_queue_create(conn_, nullptr, 0, cfg_.packet_size, 0);
    conn_->conn_send_queue = q_;

    fnr_send_ctl_hooks_t hooks{};
    hooks.ctx = this;
    hooks.send_pto_probes = pto_hook;
    ctl_ = fnr_send_ctl_create(conn_, nullptr, 0, &hooks);
    pn_ = fnr_pn_ctl_create(conn_);
    fnr_recv_record_init(&rr_);
    last_cwnd_ = fnr_send_ctl_get_cwnd(ctl_);
}

// Copies the final figures out of the controller before destroying it. The connection goes after
// the objects that were created from it.
void Sim::teardown()
{
    res_.final_cwnd = fnr_send_ctl_get_cwnd(ctl_);
    res_.final_srtt = ctl_->ctl_srtt;
    res_.min_rtt = ctl_->ctl_minrtt;
    res_.packets_lost = ctl_->ctl_delivery.ctl_lost_total;
    res_.spurious = ctl_->ctl_spurious_loss_count;
    fnr_recv_record_destroy(&rr_);
    fnr_send_ctl_destroy(ctl_);
    fnr_pn_ctl_destroy(pn_);
    fnr_send_queue_destroy(q_);
    free(conn_);
    fnr_clock_set(nullptr);
}

// Models the link: random loss, then tail drop, then serialisation at the current rate, then fixed
// delay. A dropped packet just gets no arrival event, so the sender learns of it only through ACKs
// or timers.
void Sim::transmit(fnr_packet_out_t *po, uint64_t now)
{
    // Departed packets are removed only here, when the next packet comes, so queue_bytes_ is
    // current from this point on but may be stale between calls.
    while (!queue_.empty() && queue_.front().first <= now) {
        queue_bytes_ -= queue_.front().second;
        queue_.pop_front();
    }
    uint32_t size = po->po_enc_size;
    // A random number is drawn only when loss is enabled. A packet lost here takes no buffer space
    // and no link time.
    if (cfg_.loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < cfg_.loss) {
        res_.random_drops++;
        return;
    }
    if (queue_bytes_ + size > cfg_.buffer_bytes) {
        res_.tail_drops++;
        return;
    }
    uint64_t rate = rate_at(now);
    // Serialisation time in microseconds, rounded up so the link never exceeds its rate. For 1216
    // bytes at 10000000 bit/s, 9728000000 / 10000000 is 972.8, giving 973. The rate must not be 0.
    uint64_t tx = (static_cast<uint64_t>(size) * 8 * 1000000 + rate - 1) / rate;
    uint64_t departure = std::max(now, link_free_) + tx;
    link_free_ = departure;
    queue_.emplace_back(departure, size);
    queue_bytes_ += size;
    if (now >= kStart + cfg_.warmup_us) {
        // Waiting time alone, without the packet's own serialisation: it is 0 when the link was
        // idle and link_free_ - now otherwise.
        uint64_t qd = departure - tx - now;
        qdelay_sum_ += static_cast<double>(qd);
        qdelay_n_++;
        res_.max_queue_delay_us = std::max(res_.max_queue_delay_us, qd);
    }
    // po_stream_offset carries the data id here, not a byte offset. A retransmission keeps it
    // while getting a new packet number.
    push(Event{departure + cfg_.delay_us, 0, kArrive, po->pkt_num, po->po_stream_offset, 0});
}

// Shared by new data, retransmissions and probes. The number and send time are set before the
// packet joins the unacked list and the controller is told. The link comes last, so the sender has
// accounted for the packet even if it is dropped.
void Sim::send_packet(fnr_packet_out_t *po, uint64_t now)
{
    fnr_send_ctl_set_next_pn_for_packet(ctl_, pn_, po, now);
    po->po_sent_time = now;
    fnr_send_queue_remove_packet(po);
    if (fnr_send_queue_insert_unacked(po, &q_->unacked_list[kAppSpace], q_) != 0) {
        res_.protocol_error = true;
    }
    fnr_send_ctl_on_packet_sent(ctl_, pn_, po, now);
    // The pacer is charged po_sz, while the link carries po_enc_size, which is 16 bytes more.
    if (fnr_pacing_is_enabled(&ctl_->ctl_pacing)) {
        fnr_pacing_on_packet_sent(&ctl_->ctl_pacing, po->po_sz);
    }
    res_.packets_sent++;
    transmit(po, now);
}

fnr_packet_out_t *Sim::new_data_packet()
{
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q_, FNR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        return nullptr;
    }
    po->po_frame_types = fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM);
    po->po_sz = cfg_.packet_size;
    po->po_enc_size = cfg_.packet_size + 16;
    po->po_stream_offset = next_data_id_++;
    po->po_path_id = 0;
    return po;
}

// Sends until the window or pacer refuses, with lost packets ahead of new data. The source never
// runs dry, so the iteration limit is what bounds a call if nothing refuses.
void Sim::try_send(uint64_t now)
{
    for (int i = 0; i < 100000; i++) {
        fnr_packet_out_t *po = nullptr;
        bool retrans = false;
        if (!fnr_list_empty(&q_->lost_list)) {
            po = fnr_packet_out_from_link(q_->lost_list.prev);
            retrans = true;
        } else {
            if (pending_ == nullptr) {
                pending_ = new_data_packet();
            }
            po = pending_;
        }
        if (po == nullptr || fnr_send_packet_cwnd_and_pacer_allows(ctl_, po, 0, now) == 0) {
            return;
        }
        if (retrans) {
            po->po_flag |= FNR_POF_RETRANS;
        } else {
            pending_ = nullptr;
        }
        send_packet(po, now);
    }
}

// Probes go out without asking the window or pacer. With nothing in flight, no copies are made.
void Sim::send_pto_probes(uint64_t now)
{
    int copied = 0;
    fnr_list_head_t *head = &q_->unacked_list[kAppSpace];
    for (fnr_list_head_t *n = head->next; n != head && copied < 2; n = n->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        if ((po->po_flag & FNR_POF_IN_FLIGHT) != 0 && po->po_acked == 0) {
            if (fnr_send_queue_copy_to_probe(po, q_, 0) == 0) {
                copied++;
            }
        }
    }
    // Sending waits until the walk above is over, because send_packet() appends to the same
    // unacked list and the walk could otherwise reach the probes themselves.
    while (!fnr_list_empty(&q_->pto_probe_list)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(q_->pto_probe_list.prev);
        po->po_flag |= FNR_POF_TLP;
        send_packet(po, now);
    }
}

// Reports the receive record's ranges from its first node on, cut off at FNR_MAX_ACK_RANGE_CNT.
// ACKs travel back with the fixed delay only: they are not lost, queued or rate limited.
void Sim::send_ack(uint64_t now)
{
    fnr_ack_info_t info{};
    info.pns = kAppSpace;
    for (const fnr_pktno_range_node_t *n = fnr_recv_record_first(&rr_);
         n != nullptr && info.n_ranges < FNR_MAX_ACK_RANGE_CNT; n = fnr_recv_record_next(&rr_, n)) {
        info.ranges[info.n_ranges++] = fnr_ack_range_t{n->range.low, n->range.high};
    }
    if (info.n_ranges == 0) {
        return;
    }
    info.largest_ack = info.ranges[0].high;
    // Measured from the arrival of the largest packet number, not the latest arrival, so a late
    // reordered packet does not shorten it.
    info.ack_delay = now - largest_recv_time_;
    acks_.push_back(info);
    push(Event{now + cfg_.delay_us, 0, kAck, 0, 0, acks_.size() - 1});
    unacked_ = 0;
    ack_timer_ = 0;
}

void Sim::on_arrive(const Event &e)
{
    // Must be evaluated before largest_recv_ is updated below. A gap or a late packet makes it
    // false and forces an immediate ACK.
    bool in_order = !any_recv_ || e.pn == largest_recv_ + 1;
    if (fnr_recv_record_add(&rr_, e.pn) != FNR_RECV_RECORD_NEW) {
        return;
    }
    if (!any_recv_ || e.pn > largest_recv_) {
        largest_recv_ = e.pn;
        largest_recv_time_ = e.t;
        any_recv_ = true;
    }
    if (e.data_id >= got_.size()) {
        // Grows at least twofold, so steadily rising ids do not cause a resize per packet.
        got_.resize(std::max<size_t>(e.data_id + 1, got_.size() * 2), 0);
    }
    if (got_[e.data_id] == 0) {
        got_[e.data_id] = 1;
        uint64_t bytes = cfg_.packet_size + 16;
        if (e.t >= kStart + cfg_.warmup_us) {
            delivered_ += bytes;
        }
        // The warm-up is applied a second time after the rate change, giving the controller time
        // to adapt before its use of the new rate is measured.
        if (cfg_.rate_change_at_us != 0 && e.t >= kStart + cfg_.rate_change_at_us + cfg_.warmup_us) {
            delivered_after_change_ += bytes;
        }
    }
    unacked_++;
    if (!in_order || unacked_ >= cfg_.ack_every) {
        send_ack(e.t);
    } else if (ack_timer_ == 0) {
        // Armed by the first packet left unacknowledged and not pushed back by later ones, so an
        // ACK waits at most kRecvMaxAckDelay.
        ack_timer_ = e.t + kRecvMaxAckDelay;
    }
}

// Runs once per clock step, after ACKs and timers. A smaller window with no newly counted loss and
// no change in the PTO count since the previous step is recorded as unexplained.
void Sim::sample_cwnd()
{
    uint64_t cwnd = fnr_send_ctl_get_cwnd(ctl_);
    uint64_t lost = ctl_->ctl_delivery.ctl_lost_total;
    if (cwnd < last_cwnd_ && lost == last_lost_total_ && ctl_->ctl_pto_count == last_pto_) {
        res_.unexplained_cwnd_drops++;
    }
    if (g_now >= kStart + cfg_.warmup_us &&
        (res_.min_cwnd_after_warmup == 0 || cwnd < res_.min_cwnd_after_warmup)) {
        res_.min_cwnd_after_warmup = cwnd;
    }
    res_.pto_count_max = std::max<uint64_t>(res_.pto_count_max, ctl_->ctl_pto_count);
    const fnr_cc_info_ops_t *info = ctl_->ctl_cong != nullptr ? ctl_->ctl_cong->info_ops : nullptr;
    if (info != nullptr && info->get_mode != nullptr) {
        const int mode = info->get_mode(ctl_->ctl_cong_state);
        // The trace stops at 48 entries, which keeps it readable for a controller that switches
        // often. An entry looks like "1250ms:2 ", with time counted from the start of the run.
        if (mode != last_mode_ && mode_changes_ < 48) {
            res_.mode_trace += std::to_string((g_now - kStart) / 1000) + "ms:" + std::to_string(mode) + " ";
            mode_changes_++;
        }
        last_mode_ = mode;
    }
    last_cwnd_ = cwnd;
    last_lost_total_ = lost;
    last_pto_ = ctl_->ctl_pto_count;
}

// Each turn moves the clock to the earliest of the next event, the controller's timer and the
// receiver's ACK timer, handles what is due, then tries to send. The run ends when nothing is
// pending or the next step lies beyond the duration.
LinkSimResult Sim::run()
{
    setup();
    uint64_t end = kStart + cfg_.duration_us;
    try_send(g_now);
    while (true) {
        uint64_t next = UINT64_MAX;
        if (!events_.empty()) {
            next = events_.top().t;
        }
        uint64_t timer = fnr_timer_manager_next_expire(&ctl_->ctl_timer_manager, false);
        if (timer != 0) {
            // A timer that is already overdue is treated as due now, since the clock must not run
            // backwards.
            next = std::min(next, std::max(timer, g_now));
        }
        if (ack_timer_ != 0) {
            next = std::min(next, ack_timer_);
        }
        if (next == UINT64_MAX || next > end) {
            break;
        }
        g_now = next;
        while (!events_.empty() && events_.top().t <= g_now) {
            // Copied before pop(), because handling the event may push new ones into the heap.
            Event e = events_.top();
            events_.pop();
            if (e.kind == kArrive) {
                on_arrive(e);
            } else if (fnr_send_ctl_on_ack_received(ctl_, pn_, q_, &acks_[e.ack_index], g_now, 1) != 0) {
                res_.protocol_error = true;
            }
        }
        if (ack_timer_ != 0 && ack_timer_ <= g_now) {
            send_ack(g_now);
        }
        // Timers run after the arrivals of the same instant, so an ACK arriving exactly at a
        // deadline is processed before the timer is checked.
        fnr_timer_manager_expire(&ctl_->ctl_timer_manager, g_now);
        sample_cwnd();
        try_send(g_now);
    }

    // The subtraction is unsigned, so the duration must exceed the warm-up; with a rate change it
    // must exceed change time plus warm-up as well.
    uint64_t span = cfg_.duration_us - cfg_.warmup_us;
    double capacity = 0;
    if (cfg_.rate_change_at_us != 0) {
        // Splits the measured span at the rate change. With duration 30 s, change at 10 s and
        // warm-up 2 s, 8 s count at the old rate and 20 s at the new one, while after_span below
        // is 18 s.
        uint64_t before = cfg_.rate_change_at_us > cfg_.warmup_us ? cfg_.rate_change_at_us - cfg_.warmup_us : 0;
        uint64_t after = span - before;
        capacity = (static_cast<double>(before) * static_cast<double>(cfg_.rate_bps) +
                    static_cast<double>(after) * static_cast<double>(cfg_.rate_after_bps)) / 8e6;
        uint64_t after_span = cfg_.duration_us - cfg_.rate_change_at_us - cfg_.warmup_us;
        res_.utilisation_after_change = static_cast<double>(delivered_after_change_) /
                                        (static_cast<double>(after_span) * static_cast<double>(cfg_.rate_after_bps) / 8e6);
    } else {
        // Microseconds times bits per second, divided by 8e6, gives bytes: 28 s at 10 Mbit/s is
        // 35000000.
        capacity = static_cast<double>(span) * static_cast<double>(cfg_.rate_bps) / 8e6;
    }
    res_.utilisation = static_cast<double>(delivered_) / capacity;
    res_.mean_queue_delay_us = qdelay_n_ != 0 ? qdelay_sum_ / static_cast<double>(qdelay_n_) : 0;
    teardown();
    return res_;
}

}  // namespace

std::string LinkSimResult::describe() const
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             "util=%.3f util_after_change=%.3f qdelay_mean=%.0fus qdelay_max=%lluus sent=%llu lost=%llu "
             "random_drops=%llu tail_drops=%llu pto_max=%llu unexplained_cwnd_drops=%llu min_cwnd=%llu "
             "final_cwnd=%llu srtt=%llu min_rtt=%llu spurious=%llu proto_err=%d",
             utilisation, utilisation_after_change, mean_queue_delay_us,
             static_cast<unsigned long long>(max_queue_delay_us), static_cast<unsigned long long>(packets_sent),
             static_cast<unsigned long long>(packets_lost), static_cast<unsigned long long>(random_drops),
             static_cast<unsigned long long>(tail_drops), static_cast<unsigned long long>(pto_count_max),
             static_cast<unsigned long long>(unexplained_cwnd_drops),
             static_cast<unsigned long long>(min_cwnd_after_warmup), static_cast<unsigned long long>(final_cwnd),
             static_cast<unsigned long long>(final_srtt), static_cast<unsigned long long>(min_rtt),
             static_cast<unsigned long long>(spurious), protocol_error ? 1 : 0);
    // The mode trace is appended outside the fixed buffer, so its length cannot truncate the
    // figures.
    return mode_trace.empty() ? std::string(buf) : std::string(buf) + " modes=" + mode_trace;
}

LinkSimResult run_link_sim(const LinkSimConfig &cfg)
{
    Sim sim(cfg);
    return sim.run();
}

// ---- RecoveryHarness ---------------------------------------------------------------------------

namespace {
uint64_t g_harness_now = 0;
uint64_t harness_clock() { return g_harness_now; }
}  // namespace

// Prepares clock, connection and send queue only. create() must follow before send() or ack(),
// which use the controller and packet number state it makes.
RecoveryHarness::RecoveryHarness()
{
    g_harness_now = 10000000;
    fnr_clock_set(harness_clock);
    conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
    conn_->conn_settings = *fnr_conn_default_settings();
    fnr_conn_settings_sanitize(nullptr, &conn_->conn_settings, FNR_CONN_TYPE_CLIENT);
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
    conn_->conn_flag = FNR_CONN_FLAG_HSK_CONFIRMED | FNR_CONN_FLAG_ADDR_VALIDATED;
    conn_->conn_settings.disable_pn_skip = 1;
    q_ = fnr_send_queue_create(conn_, nullptr, 0, 1200, 0);
    conn_->conn_send_queue = q_;
}

RecoveryHarness::~RecoveryHarness()
{
    fnr_send_ctl_destroy(ctl_);
    fnr_pn_ctl_destroy(pn_);
    fnr_send_queue_destroy(q_);
    free(conn_);
    fnr_clock_set(nullptr);
}

fnr_send_ctl_t *RecoveryHarness::create(const fnr_send_ctl_hooks_t *hooks)
{
    ctl_ = fnr_send_ctl_create(conn_, nullptr, 0, hooks);
    pn_ = fnr_pn_ctl_create(conn_);
    return ctl_;
}

uint64_t RecoveryHarness::now() { return g_harness_now; }
void RecoveryHarness::set_now(uint64_t t) { g_harness_now = t; }

// Builds a packet and leaves it in the send queue without a number. Numbers are given in send(),
// so they follow the order of sending, not of building. pns indexes the table below and must be
// less than FNR_PNS_N.
fnr_packet_out_t *RecoveryHarness::packet(uint64_t frame_types, uint32_t size, uint32_t pns)
{
    static const uint32_t types[FNR_PNS_N] = {FNR_PTYPE_INIT, FNR_PTYPE_HSK, FNR_PTYPE_SHORT_HEADER};
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q_, types[pns]);
    po->po_frame_types = frame_types;
    po->po_sz = size;
    po->po_enc_size = size + 16;
    po->po_path_id = 0;
    return po;
}

// Same steps as Sim::send_packet() but with no pacer and no link: the packet's fate is whatever
// the test later passes to ack(). On a failed insert it returns null and the controller is not
// told of the packet.
fnr_packet_out_t *RecoveryHarness::send(fnr_packet_out_t *po)
{
    uint64_t t = now();
    fnr_send_ctl_set_next_pn_for_packet(ctl_, pn_, po, t);
    po->po_sent_time = t;
    fnr_send_queue_remove_packet(po);
    if (fnr_send_queue_insert_unacked(po, &q_->unacked_list[po->pns], q_) != 0) {
        return nullptr;
    }
    fnr_send_ctl_on_packet_sent(ctl_, pn_, po, t);
    return po;
}

fnr_packet_out_t *RecoveryHarness::send_stream(uint32_t size, uint32_t pns)
{
    return send(packet(fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM), size, pns));
}

// Ranges must be given highest first, at least one and no more than the ranges array holds, since
// largest_ack is taken from the first: {7, 9}, {2, 4} acknowledges up to 9. The ACK is processed
// at the harness's current time.
int RecoveryHarness::ack(std::initializer_list<fnr_ack_range_t> ranges, uint64_t ack_delay, uint32_t pns,
                         int same_path)
{
    fnr_ack_info_t info{};
    info.pns = pns;
    for (const auto &r : ranges) {
        info.ranges[info.n_ranges++] = r;
    }
    info.largest_ack = info.ranges[0].high;
    info.ack_delay = ack_delay;
    return fnr_send_ctl_on_ack_received(ctl_, pn_, q_, &info, now(), same_path);
}

// Counts list entries as they stand, without the in-flight and po_acked checks that
// send_pto_probes() makes.
size_t RecoveryHarness::unacked(uint32_t pns) const
{
    size_t n = 0;
    for (const fnr_list_head_t *p = q_->unacked_list[pns].next; p != &q_->unacked_list[pns]; p = p->next) {
        n++;
    }
    return n;
}
