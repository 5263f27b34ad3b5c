// wlb (weighted load balancing), the tunnel's default scheduler.
//
// Packets are spread over the healthy paths in proportion to a weight wlb computes itself: the
// packets a path's window is expected to deliver over a common horizon given its RTT and loss
// (fnr_wlb_expected_delivery). Weights turn into credits once per credit cycle; each packet
// takes one credit from the sendable path with the most. Packets carrying a flow hash are
// pinned per flow (4096-slot open-addressing table, 16 probes), so an inner flow stays in order
// on one path while that path is healthy; pins expire after 60 s idle, and a path that stops
// being healthy loses its flows at their next packet. When the healthy set grows after a
// failure, every flow is re-placed during a 1 s grace period, preferring the new path. A flow
// whose path has a full window spills onto a path of about the same delay; with none, it waits
// on its own path while that path's queue is within its budget or would leave within the gap
// between the paths' RTTs, and spills by credit past it (overflow_path). A flow whose path has
// room in its window but a queue in the network (a window that a token bucket's bursts inflated)
// sends what its path does not carry onto a path that carries no flow and would deliver it
// sooner (spare_path).
//
// Cost: the state is one fixed block; a credit cycle rebuilds the weight table in place (the
// old credits are carried over through a scratch copy inside the state) and never allocates.
// Packets without a flow hash take the healthy path with the smallest RTT whose queue behind its
// pacer is within a few milliseconds of its rate (see wlb_pick_minrtt).
//
// Keeping the weights current: every expiry run (once a second while flows send) also starts a
// new credit cycle, so the weights follow the paths' measurements even while pinned traffic,
// which takes no credit, keeps some credit positive; and a credit carried into a cycle is held
// within one cycle's share of its entry, so a path's past (a stale RTT sample, a burst that
// drove it negative) cannot decide where flows go long after. A healthy path that carries no
// active flow while another path of about its delay carries several gets one of them moved onto
// it at the expiry run: without traffic its RTT and window would never be measured again. A
// flow that shares its path with others never moves to a path of clearly different delay (an
// inner TCP flow sizes its window by the smallest RTT it measured). A path holding a lone
// flow gives it up the same way to an idle path that carried clearly more, or to one not
// tested yet, to learn what it can do; and with no idle path, the flows of a path whose flows
// each get far less than one more would get elsewhere are thinned (see move_one_flow).
//
// A new flow is pinned to a path that carries none while there is one (with an RTT sample), else
// to the path with the most room for it: the largest weight per flow once it joins,
// weight / (flows there + 1), counting the flows active at the last expiry run and the pins made
// since. Flows then spread in proportion to the weights once every path carries one, and a flow
// starting next to a bulk transfer does not land on the transfer's path while another one is free.
// A flow the peer started is pinned to the path its first packet came by (both directions of it
// on one path), and a new flow's first packet goes on its pin.
//
// A path that has had data in flight without a single acknowledgment for more than two PTO
// periods (and the peer's acknowledgment delay) is passed over for flows and balanced packets while another healthy path answers.
// Its PTO count alone says so late when a steady trickle (the acknowledgments of a download
// going the other way) keeps pushing its PTO out: every flow pinned to a dead link would wait
// seconds, and the inner TCP's retransmission timer doubles meanwhile.
//
// A path without an RTT sample yet (its srtt is still the configured initial RTT) has weight 1
// and does not stretch the horizon. The cycle's credit unit is the smallest weight
// among the paths that have a sample, so such a path receives one packet per cycle without
// stretching the cycle (and freezing everyone's weights) over tens of thousands of packets.
//
// A standby path (either side set it so: a backup link) is held in reserve: wlb gives it nothing
// while a path that is not standby is healthy, and takes it like any other once none is.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "quic/multipath/scheduler.h"
#include "quic/recovery/loss_detection.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/memory_pool.h"

namespace {

constexpr int32_t kMaxWeights = 256;
constexpr uint32_t kFlowSlots = 4096;
constexpr uint32_t kFlowProbes = 16;
constexpr uint32_t kFlowEmpty = 0;
constexpr uint32_t kFlowDeleted = 0xffffffffu;
constexpr uint32_t kFlowNoPin = 0xffffffffu;
constexpr uint64_t kNoPath = UINT64_MAX;
constexpr uint64_t kExpiryInterval = 999999;
constexpr uint64_t kFlowIdle = 60000000;
constexpr uint64_t kGrace = 1000000;
constexpr uint64_t kDefaultMaxSrtt = 50000;
constexpr double kLossFloor = 0.02;
// Room for the peer's acknowledgment delay (twice the default max_ack_delay of 25 ms) on top of
// two PTO periods before a path with data in flight counts as not answering.
constexpr uint64_t kAckDelayAllowance = 50000;
// Bytes a second a path must carry for its flows over an expiry interval for it to measure it:
// a trickle (an interactive flow) says nothing of that.
constexpr uint64_t kMinMeasured = 64 * 1024;
// Shortest interval that measures a path: one that began at a pin just before the run is mostly
// the flow's start.
constexpr uint64_t kMinSpan = 250000;
// A lone flow tried on a path not tested yet is judged this long after the move, not at the next
// regular run: on a path that does clearly worse, each second of the trial cost the flow half
// its rate.
constexpr uint64_t kTrialSpan = 400000;
// Bound on the model's steps (one per RTT of the fastest path within the horizon).
constexpr uint32_t kMaxModelSteps = 1024;

struct wlb_weight_t {
    uint64_t path_id;
    uint64_t weight;
    int64_t credit;
};

struct wlb_flow_t {
    uint32_t hash;
    uint32_t bytes;   // sent on its pinned path since the last expiry run (saturating)
    uint64_t path_id;
    uint64_t last_used;
};

// What a path carried for the flows pinned to it (bytes of their packets sent on it per second),
// per expiry interval, less what the path's data in flight grew by over the interval: what a
// flow sent into a queue has not been carried yet (a lone flow moved onto a slower path sends
// its old path's window into the new one's queue at once, and over the trial that looked like
// 25 Mbit/s on a 20 Mbit/s link). Only the pinned flows' own packets count: a flow whose path is out of
// window spills packets onto other paths, and those say nothing of what the other path's own
// flows can do. The rate kept is the best interval seen, except that the first interval after
// a flow was moved onto the path replaces it: that flow was moved for moving data, and what it
// got there is the path's tested rate (as is what a lone flow got on the path it leaves). The flows a path carries by itself (the acknowledgments
// of a transfer the other way, a short download) may never fill it, so they never lower the
// rate, nor make the path count as tested. The interval after a run that moved a flow onto or
// off a busy path is not measured, nor one at whose start the path had no active flow (its flows
// may have begun late in it); a flow moved onto an idle path is measured there from the move on.
struct wlb_rate_t {
    uint64_t path_id;
    uint64_t pinned;      // bytes sent on the path for flows pinned to it, running total
    uint64_t mark;        // pinned at the last expiry run
    uint64_t rate;        // bytes per second; 0 = never measured
    uint64_t current;     // bytes per second over the interval measured at the last run
    uint64_t since;       // the interval measured at the next run starts here; 0 = at the last run
    uint64_t inflight;    // the path's bytes in flight at the mark
    uint8_t measured;     // an interval was measured at the last run
    uint8_t steady;       // no flow moved onto or off the path at the last run
    uint8_t busy;         // the path had active flows at the last run
    uint8_t fresh;        // a flow was moved onto the path: its next measurement replaces the rate
    uint8_t tested;       // the rate comes from a flow moved onto or off the path
    uint8_t trial;        // a lone flow was moved onto the path to try it, and not judged yet
};

// What a path delivered (bytes acknowledged) over its last measuring window: a rate that a
// bucket's burst at line rate cannot inflate by much, since the window spans many RTTs of a
// fast path (the controller's bandwidth estimate comes from single ACKs, and a token bucket
// emptied at line rate within a tenth of a millisecond made a 20 Mbit/s link look like 1 Gbit/s).
struct wlb_delivery_t {
    uint64_t path_id;
    uint64_t mark;    // the path's delivered bytes at the window's start
    uint64_t since;   // the window's start
    uint64_t rate;    // bytes per second over the last complete window; 0 = none yet
};

struct wlb_state_t {
    wlb_weight_t weights[kMaxWeights];
    int32_t weight_count;
    // kFlowSlots entries from the connection's pool, taken at the first pin: a connection that
    // never carries a pinned flow (one that only completes its handshake) pays neither the
    // memory nor the clearing of a table it does not use.
    wlb_flow_t *flows;
    uint64_t last_expiry;
    int32_t healthy_prev;
    uint64_t healthy_ids[kMaxWeights];
    int32_t healthy_ids_count;
    int32_t refresh;
    uint64_t grace_until;
    uint64_t recovery_path_id;
    uint8_t degraded_seen;
    fnr_log_t *log;
    // Kept beside the table, rebuilt with it: the path of each entry (paths live as long as
    // the connection), whether it had an RTT sample, and the scratch copy of old credits.
    fnr_path_t *weight_paths[kMaxWeights];
    uint8_t weight_sampled[kMaxWeights];
    wlb_weight_t scratch[kMaxWeights];
    int32_t reweigh;   // 1 = the expiry run asks for a new credit cycle
    // Flows pinned to each entry's path: the ones active at the last expiry run and the pins
    // made since, carried over by path ID like the credits.
    uint32_t weight_flows[kMaxWeights];
    uint32_t scratch_flows[kMaxWeights];
    // What each path carried for its flows, rebuilt at every expiry run.
    wlb_rate_t rates[kMaxWeights];
    wlb_rate_t scratch_rates[kMaxWeights];
    int32_t rate_count;
    uint64_t early_run;   // an expiry run due then, before the regular one (kTrialSpan); 0 = none
    // What each path delivered over its last measuring window (spare_path).
    wlb_delivery_t deliveries[kMaxWeights];
    int32_t delivery_count;
};

size_t wlb_size() { return sizeof(wlb_state_t); }

void wlb_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)params;
    auto *s = static_cast<wlb_state_t *>(state);
    memset(s, 0, sizeof(*s));
    s->recovery_path_id = kNoPath;
    s->log = log;
}

// A measured RTT: the send control starts srtt at the configured initial RTT, which is no
// measurement of the path.
// Held in reserve: standby while another path, not standby, is healthy.
bool held_in_reserve(const fnr_path_t *p)
{
    if (fnr_path_send_status(p) != FNR_APP_PATH_STATUS_STANDBY || p->conn == nullptr) {
        return false;
    }
    fnr_path_t *q;
    fnr_conn_for_each_path(p->conn, q)
    {
        if (q != p && fnr_path_send_status(q) != FNR_APP_PATH_STATUS_STANDBY && fnr_path_is_healthy(q)) {
            return true;
        }
    }
    return false;
}

// The scheduler's own predicates: the shared ones, less a path held in reserve.
bool wlb_usable(const fnr_path_t *p) { return fnr_path_is_usable(p) && !held_in_reserve(p); }
bool wlb_healthy(const fnr_path_t *p) { return fnr_path_is_healthy(p) && !held_in_reserve(p); }

bool has_rtt_sample(const fnr_path_t *p)
{
    return p->send_ctl != nullptr && p->send_ctl->ctl_srtt != 0 && p->send_ctl->ctl_first_rtt_sample_time != 0;
}

bool unanswered(const fnr_path_t *p, uint64_t now)
{
    const fnr_send_ctl_t *c = p->send_ctl;
    if (c == nullptr || c->ctl_bytes_in_flight == 0) {
        return false;
    }
    // Asked for every packet the scheduler places: the PTO is worked out only for a wait past
    // the allowance, which no answering path reaches.
    const uint64_t waited = fnr_send_ctl_unanswered_for(c, now);
    return waited > kAckDelayAllowance && waited > 2 * fnr_send_ctl_get_pto_duration(c) + kAckDelayAllowance;
}

// Healthy, and answering unless no healthy path answers (then every healthy path is taken).
struct wlb_live_t {
    uint64_t now;
    bool any_answering;
};

wlb_live_t wlb_live(fnr_conn_t *conn, uint64_t now)
{
    wlb_live_t l{now, false};
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (wlb_healthy(p) && !unanswered(p, now)) {
            l.any_answering = true;
            break;
        }
    }
    return l;
}

bool live(const wlb_live_t &l, const fnr_path_t *p)
{
    return wlb_healthy(p) && (!l.any_answering || !unanswered(p, l.now));
}

uint64_t path_cwnd(const fnr_path_t *p) { return p->send_ctl != nullptr ? fnr_send_ctl_get_cwnd(p->send_ctl) : 0; }

// The horizon of the weights: the largest measured RTT among the paths eligible for the table.
uint64_t weights_max_srtt(fnr_conn_t *conn)
{
    uint64_t max_srtt = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (wlb_usable(p) && has_rtt_sample(p)) {
            max_srtt = std::max(max_srtt, fnr_path_srtt(p));
        }
    }
    return max_srtt != 0 ? max_srtt : kDefaultMaxSrtt;
}

uint64_t path_weight(const fnr_path_t *p, uint64_t max_srtt)
{
    return !has_rtt_sample(p) ? 1 : fnr_wlb_expected_delivery(fnr_path_srtt(p), path_cwnd(p), fnr_path_get_loss_rate(p), max_srtt);
}

void wlb_compute_weights(wlb_state_t *s, fnr_conn_t *conn)
{
    int32_t old_n = s->weight_count;
    memcpy(s->scratch, s->weights, sizeof(wlb_weight_t) * static_cast<size_t>(old_n));
    memcpy(s->scratch_flows, s->weight_flows, sizeof(uint32_t) * static_cast<size_t>(old_n));
    const uint64_t max_srtt = weights_max_srtt(conn);
    fnr_path_t *p;
    int32_t n = 0;
    fnr_conn_for_each_path(conn, p)
    {
        if (n >= kMaxWeights) {
            break;
        }
        if (!wlb_usable(p)) {
            continue;
        }
        bool sampled = has_rtt_sample(p);
        wlb_weight_t &e = s->weights[n];
        e.path_id = p->path_id;
        e.weight = path_weight(p, max_srtt);
        e.credit = 0;
        s->weight_flows[n] = 0;
        for (int32_t i = 0; i < old_n; i++) {
            if (s->scratch[i].path_id == e.path_id) {
                e.credit = s->scratch[i].credit;
                s->weight_flows[n] = s->scratch_flows[i];
                break;
            }
        }
        s->weight_paths[n] = p;
        s->weight_sampled[n] = sampled ? 1 : 0;
        n++;
    }
    s->weight_count = n;
}

void credit_cycle(wlb_state_t *s, fnr_conn_t *conn)
{
    wlb_compute_weights(s, conn);
    uint64_t min_w = 0, min_any = 0;
    for (int32_t i = 0; i < s->weight_count; i++) {
        uint64_t w = s->weights[i].weight;
        if (min_any == 0 || w < min_any) {
            min_any = w;
        }
        if (s->weight_sampled[i] != 0 && (min_w == 0 || w < min_w)) {
            min_w = w;
        }
    }
    if (min_w == 0) {
        min_w = min_any != 0 ? min_any : 1;
    }
    for (int32_t i = 0; i < s->weight_count; i++) {
        uint64_t add = s->weights[i].weight / min_w;
        const int64_t share = static_cast<int64_t>(add < 1 ? 1 : add);
        s->weights[i].credit = std::clamp(s->weights[i].credit, -share, share) + share;
    }
    fnr_log(FNR_LOG_INFO, s->log, "|wlb|round_start|n_paths:%d|p0:%ui|d0:%i|p1:%ui|d1:%i|", (int)s->weight_count,
            s->weight_count > 0 ? s->weights[0].path_id : UINT64_MAX,
            s->weight_count > 0 ? s->weights[0].credit : (int64_t)-1,
            s->weight_count > 1 ? s->weights[1].path_id : UINT64_MAX,
            s->weight_count > 1 ? s->weights[1].credit : (int64_t)-1);
    s->refresh = 0;
    s->reweigh = 0;
}

// ---- flow table ----

int32_t flow_lookup(const wlb_state_t *s, uint32_t hash)
{
    if (s->flows == nullptr) {
        return -1;
    }
    for (uint32_t k = 0; k < kFlowProbes; k++) {
        uint32_t i = (hash + k) & (kFlowSlots - 1);
        if (s->flows[i].hash == hash) {
            return static_cast<int32_t>(i);
        }
        if (s->flows[i].hash == kFlowEmpty) {
            return -1;
        }
    }
    return -1;
}

// Updates the flow's live slot when it has one (so no stale duplicate is left further along),
// else takes the first empty or deleted slot of its 16, else overwrites the home slot.
void flow_pin(wlb_state_t *s, fnr_conn_t *conn, uint32_t hash, uint64_t path_id, uint64_t now)
{
    if (s->flows == nullptr) {
        s->flows = static_cast<wlb_flow_t *>(fnr_pcalloc(conn->conn_pool, sizeof(wlb_flow_t) * kFlowSlots));
        if (s->flows == nullptr) {
            return;   // unpinned: the flow's packets take the weighted choice
        }
    }
    int32_t slot = flow_lookup(s, hash);
    if (slot < 0) {
        for (uint32_t k = 0; k < kFlowProbes; k++) {
            uint32_t i = (hash + k) & (kFlowSlots - 1);
            if (s->flows[i].hash == kFlowEmpty || s->flows[i].hash == kFlowDeleted) {
                slot = static_cast<int32_t>(i);
                break;
            }
        }
    }
    if (slot < 0) {
        slot = static_cast<int32_t>(hash & (kFlowSlots - 1));
    }
    s->flows[slot] = wlb_flow_t{hash, 0, path_id, now};
}

bool id_in(const uint64_t *ids, int32_t n, uint64_t id)
{
    for (int32_t i = 0; i < n; i++) {
        if (ids[i] == id) {
            return true;
        }
    }
    return false;
}

wlb_rate_t *rate_of(wlb_state_t *s, uint64_t path_id)
{
    for (int32_t i = 0; i < s->rate_count; i++) {
        if (s->rates[i].path_id == path_id) {
            return &s->rates[i];
        }
    }
    return nullptr;
}

// A packet of the flow in `slot` sent on its pinned path.
void count_pinned_bytes(wlb_state_t *s, int32_t slot, uint32_t bytes)
{
    wlb_flow_t &f = s->flows[slot];
    f.bytes = bytes > UINT32_MAX - f.bytes ? UINT32_MAX : f.bytes + bytes;
    if (wlb_rate_t *r = rate_of(s, f.path_id); r != nullptr) {
        r->pinned += bytes;
    }
}

// kMinMeasured a second, over an interval of `span` (an early run's is shorter).
uint64_t moving_floor(uint64_t span)
{
    return kMinMeasured * std::clamp<uint64_t>(span, kMinSpan, kExpiryInterval + 1) / (kExpiryInterval + 1);
}

uint64_t path_inflight(const fnr_path_t *p) { return p->send_ctl != nullptr ? p->send_ctl->ctl_bytes_in_flight : 0; }

// Rebuilds the rate table over the connection's paths (carrying entries over by path ID, so a
// path that is not kept for a while keeps what it showed) and measures the kept ones that
// carried active flows through a steady interval of dt microseconds (from the pin of a flow onto
// a path that carried none, when that came later; at least kMinSpan). An interval longer than
// two expiry periods (no flow sent for a while) or one that carried less than kMinMeasured a second
// measures nothing.
void update_rates(wlb_state_t *s, fnr_conn_t *conn, const fnr_path_t *const *keep_paths, const int32_t *active,
                  int32_t n_keep, uint64_t dt, uint64_t now)
{
    wlb_rate_t *old = s->scratch_rates;
    const int32_t old_n = s->rate_count;
    memcpy(old, s->rates, sizeof(wlb_rate_t) * static_cast<size_t>(old_n));
    int32_t n = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (n >= kMaxWeights) {
            break;
        }
        int32_t k = 0;
        while (k < n_keep && keep_paths[k] != p) {
            k++;
        }
        const bool busy = k < n_keep && active[k] > 0;
        wlb_rate_t e{p->path_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const uint64_t inflight = path_inflight(p);
        for (int32_t i = 0; i < old_n; i++) {
            if (old[i].path_id == e.path_id) {
                e = old[i];
                e.measured = 0;
                const uint64_t sent = e.pinned - e.mark;
                const uint64_t bytes = sent - std::min(sent, inflight > e.inflight ? inflight - e.inflight : 0);
                const uint64_t span = e.since != 0 ? now - e.since : dt;
                if (busy && e.busy != 0 && e.steady != 0 && span >= kMinSpan && span <= 2 * (kExpiryInterval + 1) &&
                    bytes >= moving_floor(span)) {
                    const uint64_t r = bytes * 1000000 / span;
                    e.current = r;
                    e.rate = e.fresh != 0 ? r : std::max(e.rate, r);
                    e.tested |= e.fresh;
                    e.fresh = 0;
                    e.measured = 1;
                }
                break;
            }
        }
        e.mark = e.pinned;
        e.inflight = inflight;
        e.since = 0;
        e.steady = 1;
        e.busy = busy ? 1 : 0;
        s->rates[n++] = e;
    }
    s->rate_count = n;
}

// An idle kept path takes one flow: the latest flow of the busiest path when that path holds
// two or more that move data. Flows that carried less than kMinMeasured a second do not
// count here: a path whose only flow is an idle control connection (iperf3's, beside the
// transfer it set up) is idle, and the transfer alone on the other path is a lone flow; counted,
// they kept a transfer on the slower path until the control connection had been quiet for a
// whole interval. Otherwise a lone flow that moves data moves when an idle path
// carried at least one and a half times as much as the lone flow's path, or else to an idle
// path not tested yet, to learn what it can do. The weights cannot tell: an idle path's RTT
// samples come from small packets and make it look far better than any loaded path. Comparing
// measured rates keeps a flow from swinging between paths: the path it left remembers what it
// carried, so a tried path that does clearly worse hands the flow back at once and keeps it when
// it is about as good or better; each path is tried once.
// With no idle path, flows are rebalanced between busy paths by what each flow gets
// (pick_rebalance). One flow moves per run, so the inner flows are reordered once at a time.
// Between two paths that both carry flows: the path whose flows get least each (two or more of
// them) gives its latest flow to the path where one more flow would still get one and a half
// times as much, both as measured over the last interval. Flows pinned when the paths were
// idle follow weights that knew nothing of what the paths carry, and a flow left alone on a
// fast path may not fill it while the flows of a slow one crowd each other. Only the flows that
// moved data share a path's rate (`moving`, per kept path): a quiet one beside them takes next
// to nothing of it. Counted as a share, the control connection of a transfer beside a lone flow
// on a 50 Mbit/s path made that flow's path look crowded (a newcomer would get a third of its
// rate, not half), and three flows stayed on a 20 Mbit/s path beside it.
// Flows move only between paths of about the same delay (similar_delay): an inner TCP flow keeps
// the smallest RTT it measured for many seconds and sizes its window by it, so on a path of a
// clearly longer delay it is held far below that path's rate, and on one of a clearly shorter
// delay it keeps that path's queue full and starves the flows already there (seen: a flow moved
// from a 120 ms path onto a 20 ms one kept the fast link's queue full, and the other flows there
// fell to 4.5-8.3 Mbit/s each).
bool similar_delay(const fnr_path_t *a, const fnr_path_t *b);
bool pick_rebalance(const fnr_path_t *const *paths, wlb_rate_t *const *rates, const int32_t *moving, int32_t n_keep,
                    int32_t *from, int32_t *to)
{
    int32_t x = -1, y = -1;
    // y: smallest current / moving, among two or more.
    for (int32_t k = 0; k < n_keep; k++) {
        if (moving[k] >= 2 && rates[k]->measured != 0 &&
            (y < 0 || static_cast<double>(rates[k]->current) * moving[y] <
                          static_cast<double>(rates[y]->current) * moving[k])) {
            y = k;
        }
    }
    if (y < 0) {
        return false;
    }
    // x: largest current / (moving + 1), among the paths of about y's delay.
    for (int32_t k = 0; k < n_keep; k++) {
        if (moving[k] == 0 || rates[k]->measured == 0 || (k != y && !similar_delay(paths[k], paths[y]))) {
            continue;
        }
        if (x < 0 || static_cast<double>(rates[k]->current) * (moving[x] + 1) >
                         static_cast<double>(rates[x]->current) * (moving[k] + 1)) {
            x = k;
        }
    }
    if (x < 0 || x == y) {
        return false;
    }
    const double newcomer = static_cast<double>(rates[x]->current) / (moving[x] + 1);
    const double each = static_cast<double>(rates[y]->current) / moving[y];
    if (2 * newcomer < 3 * each) {
        return false;
    }
    *from = y;
    *to = x;
    return true;
}

// What the flows of each kept path did over the interval up to an expiry run: how many moved
// data (kMinMeasured a second or more on their pinned path), and the slots of the latest flow that did
// and of the latest that did not (-1: none).
struct wlb_moves_t {
    int32_t moving[kMaxWeights];
    int32_t latest_moving[kMaxWeights];
    int32_t latest_quiet[kMaxWeights];
};

// The lone-flow rule: the path whose one flow moving data was measured (the slowest such, with
// several) and the quiet path it goes to, a known clearly better one or else one not tested yet.
bool pick_lone(wlb_state_t *s, const fnr_path_t *const *keep_paths, wlb_rate_t *const *rates, const wlb_moves_t &m,
               int32_t n_keep, uint64_t now, int32_t *from_out, int32_t *to_out)
{
    int32_t from = -1, to = -1, untried = -1;
    for (int32_t k = 0; k < n_keep; k++) {
        const wlb_rate_t &r = *rates[k];
        if (m.moving[k] == 1 && r.measured != 0 && (from < 0 || r.rate < rates[from]->rate)) {
            from = k;
        }
        if (m.moving[k] == 0 && r.rate > 0 && (to < 0 || r.rate > rates[to]->rate)) {
            to = k;
        }
        if (m.moving[k] == 0 && r.tested == 0 && untried < 0 && has_rtt_sample(keep_paths[k])) {
            untried = k;
        }
    }
    if (from < 0) {
        return false;
    }
    // A flow on the path it is being tried on goes back unless that path did about as well (the
    // path it left a fifth better is enough): it was moved to learn, not for a clear gain, and
    // the path it left may have been measured while the flow was starting.
    const bool judging = rates[from]->trial != 0;
    rates[from]->trial = 0;
    const uint64_t edge = judging ? 5 : 2, over = judging ? 6 : 3;
    if (to < 0 || edge * rates[to]->rate < over * rates[from]->rate) {
        // No idle path is known to do clearly better: try one not tested yet. If it does
        // clearly worse, the path the flow left is then the clearly better idle one.
        to = untried;
        if (to >= 0) {
            s->early_run = now + kTrialSpan;
            rates[to]->trial = 1;
        }
    }
    if (to < 0) {
        return false;
    }
    // What the lone flow got on the path it leaves is that path's tested rate.
    rates[from]->tested = 1;
    *from_out = from;
    *to_out = to;
    return true;
}

// early: a run due before the regular one to judge a trial, at which only the lone-flow rule
// moves a flow.
void move_one_flow(wlb_state_t *s, const fnr_path_t *const *keep_paths, int32_t *active, const wlb_moves_t &m,
                   int32_t n_keep, uint64_t now, bool early)
{
    wlb_rate_t *rates[kMaxWeights];
    for (int32_t k = 0; k < n_keep; k++) {
        rates[k] = rate_of(s, keep_paths[k]->path_id);
        if (rates[k] == nullptr) {
            return;   // more paths than the table holds
        }
    }
    // empty: no active flow; quiet: no flow that moved data. busiest: the most active flows,
    // loaded: the most flows that moved data.
    int32_t empty = -1, quiet = -1, busiest = 0, loaded = 0;
    for (int32_t k = 0; k < n_keep; k++) {
        if (active[k] == 0 && empty < 0) {
            empty = k;
        }
        if (m.moving[k] == 0 && quiet < 0) {
            quiet = k;
        }
        if (active[k] > active[busiest]) {
            busiest = k;
        }
        if (m.moving[k] > m.moving[loaded]) {
            loaded = k;
        }
    }
    if (active[busiest] == 0) {
        return;
    }
    // Only the lone-flow rule moves a flow between paths of clearly different delay (see
    // pick_rebalance): a lone flow has no other flow on its new path to crowd out, and one whose
    // window is too small for its new path is handed back when it does clearly worse there. A
    // flow taken from a path that carries others for an idle path of another delay is not.
    auto near = [keep_paths](int32_t a, int32_t b) { return similar_delay(keep_paths[a], keep_paths[b]); };
    int32_t from = -1, to = -1, flow = -1;
    if (!early && quiet >= 0 && m.moving[loaded] >= 2 && near(loaded, quiet)) {
        from = loaded;
        to = quiet;
        flow = m.latest_moving[from];
    } else if (quiet >= 0 && pick_lone(s, keep_paths, rates, m, n_keep, now, &from, &to)) {
        flow = m.latest_moving[from];
    } else if (!early && empty >= 0 && active[busiest] >= 2 && near(busiest, empty)) {
        // An unused path is measured again at the cost of the flow that disturbs least.
        from = busiest;
        to = empty;
        flow = m.latest_quiet[from] >= 0 ? m.latest_quiet[from] : m.latest_moving[from];
    } else if (!early && quiet < 0 && pick_rebalance(keep_paths, rates, m.moving, n_keep, &from, &to)) {
        flow = m.latest_moving[from] >= 0 ? m.latest_moving[from] : m.latest_quiet[from];
    }
    if (flow < 0) {
        return;
    }
    const bool onto_idle = m.moving[to] == 0;
    wlb_flow_t &f = s->flows[flow];
    f.path_id = keep_paths[to]->path_id;
    active[from]--;
    active[to]++;
    rates[from]->steady = 0;
    rates[to]->fresh = 1;
    if (!onto_idle) {
        rates[to]->steady = 0;
    } else {
        // The idle path carries the moved flow alone from this run on, so the interval up to the
        // next run measures it. Waiting for a second interval kept a lone flow two seconds on a
        // path that does clearly worse (seen: an inner TCP flow at 17 Mbit/s on a 20 Mbit/s link
        // for two of ten seconds, where the 40 Mbit/s link it came from gave it 34).
        rates[to]->busy = 1;
    }
    fnr_log(FNR_LOG_INFO, s->log, "|wlb|flow_move|flow:%ui|from:%ui|to:%ui|", (uint64_t)f.hash,
            keep_paths[from]->path_id, keep_paths[to]->path_id);
}

void wlb_flow_expire(wlb_state_t *s, fnr_conn_t *conn, uint64_t now)
{
    const uint64_t dt = s->last_expiry != 0 ? now - s->last_expiry : 0;
    const bool early = s->last_expiry != 0 && dt <= kExpiryInterval;
    s->last_expiry = now;
    s->early_run = 0;
    uint64_t ids_now[kMaxWeights];
    uint64_t keep_ids[kMaxWeights];   // healthy and loss below 2 %
    const fnr_path_t *keep_paths[kMaxWeights];
    int32_t n_now = 0, n_ids = 0, n_keep = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (!wlb_healthy(p)) {
            continue;
        }
        n_now++;
        if (n_ids < kMaxWeights) {
            ids_now[n_ids++] = p->path_id;
            if (fnr_path_get_loss_rate(p) < kLossFloor * 100.0) {
                keep_paths[n_keep] = p;
                keep_ids[n_keep++] = p->path_id;
            }
        }
    }
    uint64_t new_id = kNoPath;
    if (s->healthy_ids_count > 0) {
        for (int32_t i = 0; i < n_ids; i++) {
            if (!id_in(s->healthy_ids, s->healthy_ids_count, ids_now[i])) {
                new_id = ids_now[i];
                break;
            }
        }
    }
    bool lost_one = false;
    for (int32_t i = 0; i < s->healthy_ids_count && !lost_one; i++) {
        lost_one = !id_in(ids_now, n_ids, s->healthy_ids[i]);
    }
    if (n_now < s->healthy_prev || lost_one) {
        s->degraded_seen = 1;
    }
    bool grew = s->healthy_prev >= 1 && n_now > s->healthy_prev;
    bool recovery = false;
    if (s->degraded_seen == 0) {
        if (grew) {
            s->refresh = 1;
        }
    } else if (grew) {
        recovery = true;
        s->refresh = 1;
    } else if (new_id != kNoPath) {
        recovery = true;
    }
    if (recovery) {
        s->grace_until = now + kGrace;
        s->recovery_path_id = new_id;
        if (new_id != kNoPath) {
            fnr_log(FNR_LOG_INFO, s->log, "|wlb|recovery_detected|new_path_id:%ui|healthy_prev:%d|healthy_now:%d|",
                    new_id, (int)s->healthy_prev, (int)n_now);
        } else {
            fnr_log(FNR_LOG_INFO, s->log, "|wlb|recovery_detected|healthy_prev:%d|healthy_now:%d|",
                    (int)s->healthy_prev, (int)n_now);
        }
    }
    s->healthy_prev = n_now;
    memcpy(s->healthy_ids, ids_now, sizeof(uint64_t) * static_cast<size_t>(n_ids));
    s->healthy_ids_count = n_ids;

    // Flows that sent since the last run, per kept path, and what they did: a flow moves data
    // when it carried kMinMeasured a second.
    const uint64_t floor = moving_floor(dt);
    int32_t active[kMaxWeights] = {};
    wlb_moves_t mv;
    std::fill(mv.moving, mv.moving + kMaxWeights, 0);
    std::fill(mv.latest_moving, mv.latest_moving + kMaxWeights, -1);
    std::fill(mv.latest_quiet, mv.latest_quiet + kMaxWeights, -1);
    for (uint32_t i = 0; s->flows != nullptr && i < kFlowSlots; i++) {
        wlb_flow_t &f = s->flows[i];
        if (f.hash == kFlowEmpty || f.hash == kFlowDeleted) {
            continue;
        }
        const uint32_t bytes = f.bytes;
        f.bytes = 0;
        bool keep = !recovery && now - f.last_used <= kFlowIdle && id_in(keep_ids, n_keep, f.path_id);
        if (!keep) {
            f.hash = kFlowDeleted;
            continue;
        }
        if (now - f.last_used > kExpiryInterval + 1) {
            continue;
        }
        for (int32_t k = 0; k < n_keep; k++) {
            if (keep_ids[k] == f.path_id) {
                active[k]++;
                const bool moves = bytes >= floor;
                mv.moving[k] += moves ? 1 : 0;
                int32_t &latest = moves ? mv.latest_moving[k] : mv.latest_quiet[k];
                if (latest < 0 || f.last_used > s->flows[latest].last_used) {
                    latest = static_cast<int32_t>(i);
                }
                break;
            }
        }
    }
    s->reweigh = 1;
    update_rates(s, conn, keep_paths, active, n_keep, dt, now);
    if (!recovery && n_keep >= 2) {
        move_one_flow(s, keep_paths, active, mv, n_keep, now, early);
    }
    // The flow counts the next pins weigh against: the flows active now, per path.
    for (int32_t i = 0; i < s->weight_count; i++) {
        s->weight_flows[i] = 0;
        for (int32_t k = 0; k < n_keep; k++) {
            if (keep_ids[k] == s->weights[i].path_id) {
                s->weight_flows[i] = static_cast<uint32_t>(active[k]);
                break;
            }
        }
    }
}

void expire_if_due(wlb_state_t *s, fnr_conn_t *conn, uint64_t now)
{
    if (now - s->last_expiry > kExpiryInterval || (s->early_run != 0 && now >= s->early_run)) {
        wlb_flow_expire(s, conn, now);
    }
}

// ---- choices ----

double queue_in_budgets(const fnr_path_t *p);

// Two paths whose smoothed RTTs differ by at most kSpillSkewUs, or a quarter of the smaller one:
// a packet of a flow pinned to one may take the other without arriving far out of its order.
constexpr uint64_t kSpillSkewUs = 10000;
bool similar_delay(const fnr_path_t *a, const fnr_path_t *b)
{
    const uint64_t x = fnr_path_srtt(a), y = fnr_path_srtt(b);
    const uint64_t lo = std::min(x, y), hi = std::max(x, y);
    return hi - lo <= std::max(kSpillSkewUs, lo / 4);
}

// The sendable healthy entry with the largest credit (ties: the earlier one), its credit taken.
// Entries whose queue behind the pacer is within its budget come first: credit decides among
// them, and among all only when every one is past its budget. The weights follow windows and
// RTTs, not rates: a slow path with a large window (a long RTT) takes more credit than its rate
// lets out, and what it cannot send waits behind its pacer for hundreds of milliseconds while a
// faster path has room (seen: a datagram flow at 85 % of the sum of a 50 Mbit/s, 20 ms path and
// a 20 Mbit/s, 120 ms one put more on the slow path than on the fast one, and the datagram
// queue's sojourn bound dropped what waited).
fnr_path_t *weighted_choice(wlb_state_t *s, const wlb_live_t &l, fnr_packet_out_t *po, int32_t check_cwnd,
                            bool *healthy_seen, const fnr_path_t *near = nullptr)
{
    int32_t best = -1, best_in_budget = -1;
    for (int32_t i = 0; i < s->weight_count; i++) {
        fnr_path_t *p = s->weight_paths[i];
        if (!live(l, p) || (near != nullptr && (p == near || !similar_delay(p, near)))) {
            continue;
        }
        *healthy_seen = true;
        if (!fnr_scheduler_check_path_can_send(p, po, check_cwnd)) {
            continue;
        }
        if (best < 0 || s->weights[i].credit > s->weights[best].credit) {
            best = i;
        }
        if (queue_in_budgets(p) <= 1.0 &&
            (best_in_budget < 0 || s->weights[i].credit > s->weights[best_in_budget].credit)) {
            best_in_budget = i;
        }
    }
    if (best_in_budget >= 0) {
        best = best_in_budget;
    }
    if (best < 0) {
        return nullptr;
    }
    s->weights[best].credit -= 1;
    return s->weight_paths[best];
}

// A flow pinned to a path that carries none: the path's interval is measured from the pin, so
// the next expiry run already knows what the flow got there. Waiting for an interval that began
// with the flow kept a transfer started on the slower of two idle paths there for two seconds.
void start_interval_at_pin(wlb_state_t *s, const fnr_path_t *p, uint64_t now)
{
    if (wlb_rate_t *r = rate_of(s, p->path_id); r != nullptr) {
        r->since = now;
        r->mark = r->pinned;
        r->inflight = path_inflight(p);
        r->busy = 1;
        r->steady = 1;
    }
}

// The live entry with the most room for one more flow: its weight shared with the flows already
// pinned to it, weight / (flows + 1) (ties: the earlier entry); that entry counts the new flow.
// A live entry with an RTT sample that carries no flow comes before every entry that carries
// one: the expiry run would move a flow onto it anyway (move_one_flow), a second later, after
// it idled meanwhile, and reorder that flow. Idle weights say little here: they come from the
// RTT of small packets (a path's handshake RTT made the other path look five times better, and
// four bulk flows started together all went there, leaving a link idle for the first second).
// The chosen path when no entry is live.
uint64_t pin_target(wlb_state_t *s, const wlb_live_t &l, const fnr_path_t *chosen)
{
    auto idle = [s](int32_t i) { return s->weight_flows[i] == 0 && s->weight_sampled[i] != 0; };
    int32_t best = -1;
    for (int32_t i = 0; i < s->weight_count; i++) {
        if (!live(l, s->weight_paths[i])) {
            continue;
        }
        if (best >= 0 && idle(best) != idle(i)) {
            if (idle(i)) {
                best = i;
            }
            continue;
        }
        if (best < 0 || static_cast<double>(s->weights[i].weight) * (s->weight_flows[best] + 1.0) >
                            static_cast<double>(s->weights[best].weight) * (s->weight_flows[i] + 1.0)) {
            best = i;
        }
    }
    if (best < 0) {
        return chosen->path_id;
    }
    if (s->weight_flows[best] == 0) {
        start_interval_at_pin(s, s->weight_paths[best], l.now);
    }
    s->weight_flows[best]++;
    return s->weights[best].path_id;
}

void count_pin(wlb_state_t *s, uint64_t path_id)
{
    for (int32_t i = 0; i < s->weight_count; i++) {
        if (s->weights[i].path_id == path_id) {
            s->weight_flows[i]++;
            return;
        }
    }
}

// Packets a path may hold scheduled and waiting for its pacer before a packet without a flow
// is offered to the next path: what the pacer lets out in kQueueBudgetUs, and never fewer than
// kQueueBudgetMinPackets packets.
constexpr uint64_t kQueueBudgetUs = 5000;
constexpr uint64_t kQueueBudgetMinPackets = 4;

// The path's queue behind its pacer in budgets (above 1: past its budget).
double queue_in_budgets(const fnr_path_t *p)
{
    if (p->send_ctl == nullptr) {
        return 0;
    }
    const uint64_t rate = fnr_send_ctl_get_pacing_rate(p->send_ctl);   // bytes per second
    const uint64_t budget = std::max<uint64_t>(rate * kQueueBudgetUs / 1000000, kQueueBudgetMinPackets * 1200);
    return static_cast<double>(p->scheduled_bytes) / static_cast<double>(budget);
}

// The smallest-RTT healthy path that can send, preferring one whose queue behind its pacer is
// within its budget. A bulk stream (the TCP lane) fills the fastest path up to its window, but
// a paced controller's window (twice the path's BDP and more) is rarely the limit: the rest of
// the window waits behind the pacer while a slower path idles, and one stream never got more
// than the fastest path. Past the budget its packets go to the next path that has room; when
// every path's queue is past its budget the one whose queue is the shortest in budgets takes
// them, so that every path keeps about as many milliseconds queued (a sender that misses its
// wake-ups for a while finds no path drained while another holds the rest). Sparse traffic
// never builds such a queue and keeps to the fastest path.
fnr_path_t *wlb_pick_minrtt(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, bool exclude_own,
                            uint8_t *cc_blocked)
{
    fnr_sched_walk_t w;
    fnr_sched_walk_begin(&w, conn, po, check_cwnd, exclude_own, FNR_SCHED_FILTER_HEALTHY, 0);
    fnr_sched_candidate_t c;
    fnr_path_t *shortest = nullptr, *best_in_budget = nullptr;
    double shortest_q = 0;
    uint32_t seen = 0, sendable = 0;
    while (fnr_sched_walk_next(&w, &c)) {
        if (held_in_reserve(c.path)) {
            continue;
        }
        seen++;
        if (!c.can_send) {
            continue;
        }
        sendable++;
        const double q = queue_in_budgets(c.path);
        if (shortest == nullptr || q < shortest_q) {
            shortest = c.path;
            shortest_q = q;
        }
        if (q <= 1.0 && (best_in_budget == nullptr || fnr_path_srtt(c.path) < fnr_path_srtt(best_in_budget))) {
            best_in_budget = c.path;
        }
    }
    fnr_sched_set_cc_blocked(cc_blocked, seen > 0 && sendable == 0 ? 1 : 0);
    return best_in_budget != nullptr ? best_in_budget : shortest;
}

// How long the path's queue behind its window and pacer takes to leave at the rate the path
// delivers (its bandwidth estimate: in start-up the pacing rate runs at about three times it).
uint64_t queue_wait_us(const fnr_path_t *p)
{
    if (p->send_ctl == nullptr) {
        return 0;
    }
    const uint64_t rate = fnr_send_ctl_get_bandwidth_estimate(p->send_ctl);   // bytes per second
    return rate != 0 ? static_cast<uint64_t>(p->scheduled_bytes) * 1000000 / rate : UINT64_MAX;
}

// A flow's packet whose path has a full window. Another live path of about the same delay with
// room takes it by credit (the reorder engine at the far end puts it back in place). A path of a
// clearly different delay does not while the flow's own path can hold it: the packet would
// arrive tens of milliseconds out of its order, which the inner TCP takes for a loss (seen: four
// TCP flows over paths of 20 and 120 ms RTT spilled 1,000-2,500 packets a second onto the other
// path and one flow of the slow path counted 3,090 retransmissions in 12 s). The packet then
// waits on its own path, behind its window, while that path's queue is within its budget
// (queue_in_budgets) or would leave within the gap between the two paths' RTTs, and another
// path would have taken it; otherwise NULL, and the caller balances it as before: a flow that
// sends faster than its path carries still spills, rather than queueing without bound, and with
// every path full the send step waits. Held for the budget alone (5 ms), the flows of a fast path
// spilled about 1,000 packets a second onto a path 100 ms longer while their inner TCP filled
// their path's window, and each of those packets came 50-100 ms after the ones sent behind it:
// a spill that arrives about when the packet would have on its own path waits for a queue of
// about the gap, and up to that holding is the smaller disorder. The queue's wait is judged at
// the rate the path delivers, not at its pacing rate.
fnr_path_t *overflow_path(wlb_state_t *s, const wlb_live_t &l, fnr_path_t *pp, fnr_packet_out_t *po,
                          int32_t check_cwnd)
{
    bool healthy_seen = false;
    if (fnr_path_t *q = weighted_choice(s, l, po, check_cwnd, &healthy_seen, pp); q != nullptr) {
        return q;
    }
    // Held only instead of a spill: with every other path full too, the send step waits.
    uint64_t gap = UINT64_MAX;
    for (int32_t i = 0; i < s->weight_count; i++) {
        fnr_path_t *p = s->weight_paths[i];
        if (p != pp && live(l, p) && fnr_scheduler_check_path_can_send(p, po, check_cwnd)) {
            const uint64_t a = fnr_path_srtt(p), b = fnr_path_srtt(pp);
            gap = std::min(gap, a > b ? a - b : b - a);
        }
    }
    if (gap == UINT64_MAX || (queue_in_budgets(pp) >= 1.0 && queue_wait_us(pp) >= gap)) {
        return nullptr;
    }
    return pp;
}

// Shortest measuring window of a path's delivered rate, and the longest (a path of a long RTT
// measures over two of them within it).
constexpr uint64_t kDeliveryWindowUs = 40000;
constexpr uint64_t kDeliveryWindowMaxUs = 200000;
// The rate assumed of a path that has not delivered over a whole window yet (a path that idled):
// what it takes at first, until its window is measured.
constexpr uint64_t kDeliveryFloor = 1200 * 1000;   // bytes per second

// A full table's entry of a path the connection no longer has (paths come and go with the links,
// each with a new ID, and a connection may see more of them than the table holds). NULL: every
// entry's path is still there.
wlb_delivery_t *gone_delivery(wlb_state_t *s, fnr_conn_t *conn)
{
    for (int32_t i = 0; i < s->delivery_count; i++) {
        if (conn == nullptr || fnr_conn_find_path_by_path_id(conn, s->deliveries[i].path_id) == nullptr) {
            return &s->deliveries[i];
        }
    }
    return nullptr;
}

// The path's delivered rate, its window moved on when complete. 0: no room in the table.
uint64_t delivered_rate(wlb_state_t *s, const fnr_path_t *p, uint64_t now)
{
    const uint64_t delivered = p->send_ctl->ctl_delivery.ctl_delivered;
    wlb_delivery_t *d = nullptr;
    for (int32_t i = 0; i < s->delivery_count && d == nullptr; i++) {
        if (s->deliveries[i].path_id == p->path_id) {
            d = &s->deliveries[i];
        }
    }
    if (d == nullptr) {
        d = s->delivery_count < kMaxWeights ? &s->deliveries[s->delivery_count++] : gone_delivery(s, p->conn);
        if (d == nullptr) {
            return 0;
        }
        *d = wlb_delivery_t{p->path_id, delivered, now, 0};
    }
    const uint64_t window = std::clamp<uint64_t>(2 * fnr_path_srtt(p), kDeliveryWindowUs, kDeliveryWindowMaxUs);
    if (now - d->since >= window) {
        d->rate = (delivered - d->mark) * 1000000 / (now - d->since);
        d->mark = delivered;
        d->since = now;
    }
    return std::max(d->rate, kDeliveryFloor);
}

// How long a packet sent on the path now takes to reach the far end: half its smallest RTT plus
// the queue ahead of it, what it has in flight beyond one smallest RTT of its delivered rate,
// plus what waits behind its pacer. Bytes in flight follow every send; the RTT samples trail a
// queue by an RTT and more, and an idle path keeps the RTT of its last busy moment (seen: 62 ms
// on an idle 20 Mbit/s link for eight seconds). UINT64_MAX: no smallest RTT yet.
uint64_t arrival_us(wlb_state_t *s, const fnr_path_t *p, uint64_t now)
{
    const fnr_send_ctl_t *c = p->send_ctl;
    if (c == nullptr || !has_rtt_sample(p) || c->ctl_minrtt == FNR_SEND_CTL_MINRTT_UNSET) {
        return UINT64_MAX;
    }
    const uint64_t rate = delivered_rate(s, p, now);
    if (rate == 0) {
        return UINT64_MAX;
    }
    const uint64_t ahead = static_cast<uint64_t>(c->ctl_bytes_in_flight) + p->scheduled_bytes;
    const uint64_t drain = ahead * 1000000 / rate;
    return c->ctl_minrtt / 2 + (drain > c->ctl_minrtt ? drain - c->ctl_minrtt : 0);
}

// A flow's packet whose path can send but has built a queue of more than kSpareMarginUs: the
// flow sends more than its path carries. Its window does not say so: on a link shaped by a token
// bucket a burst drains the bucket at line rate within an RTT of a tenth of a millisecond, the
// controller's bandwidth estimate and window grow far past the link's rate, and the path's queue
// builds in the link, whose tail drops what the flow sent beyond the rate (seen: one inner TCP
// flow on a 40 Mbit/s link with 5 % loss, bandwidth estimates of 400-670 Mbit/s, up to 200 KB in
// flight, while a 20 Mbit/s link beside it idled). A live path that carries no flow and would
// deliver the packet at least kSpareMarginUs sooner takes it (the soonest such path): the flow's
// excess goes where there is room instead of into the tail drop. Its packets do arrive out of
// order by about the margin and the error of these estimates, and an inner TCP flow (which the
// reorder engine does not order) retransmits some that were not lost: on the links above it got
// 36-37 Mbit/s against 29-32 kept to one path, with four times the retransmissions. Paths that
// carry flows of their own are not taken: their flows fill them, and packets swapped between
// full paths would only reorder both. The flow keeps its pin.
constexpr uint64_t kSpareMarginUs = 1000;
fnr_path_t *spare_path(wlb_state_t *s, const wlb_live_t &l, fnr_path_t *pp, fnr_packet_out_t *po, int32_t check_cwnd)
{
    const uint64_t own = arrival_us(s, pp, l.now);
    if (own == UINT64_MAX || own < pp->send_ctl->ctl_minrtt / 2 + kSpareMarginUs) {
        return nullptr;
    }
    fnr_path_t *best = nullptr;
    uint64_t best_at = own - kSpareMarginUs;
    for (int32_t i = 0; i < s->weight_count; i++) {
        fnr_path_t *p = s->weight_paths[i];
        if (p == pp || s->weight_flows[i] != 0 || !live(l, p)) {
            continue;
        }
        const uint64_t at = arrival_us(s, p, l.now);
        if (at < best_at && fnr_scheduler_check_path_can_send(p, po, check_cwnd)) {
            best = p;
            best_at = at;
        }
    }
    return best;
}

// A new flow's first packet goes on the path it was just pinned to when that path can send (the
// credit is taken there instead of from the weighted choice): it is an inner TCP flow's SYN or
// SYN-ACK, and the handshake's RTT is the flow's smallest RTT, which its congestion control sizes
// the window by. Sent on the weighted choice, the handshake of a flow pinned to a 20 ms path
// crossed a 120 ms one, and the flow kept a window several times what its path needed.
fnr_path_t *first_on_target(wlb_state_t *s, fnr_path_t *chosen, uint64_t target, fnr_packet_out_t *po,
                            int32_t check_cwnd)
{
    if (chosen->path_id == target) {
        return chosen;
    }
    int32_t t = -1, c = -1;
    for (int32_t i = 0; i < s->weight_count; i++) {
        if (s->weights[i].path_id == target) {
            t = i;
        } else if (s->weight_paths[i] == chosen) {
            c = i;
        }
    }
    if (t < 0 || !fnr_scheduler_check_path_can_send(s->weight_paths[t], po, check_cwnd)) {
        return chosen;
    }
    if (c >= 0) {
        s->weights[c].credit += 1;
    }
    s->weights[t].credit -= 1;
    return s->weight_paths[t];
}

fnr_path_t *wlb_get_path_at(wlb_state_t *s, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                            int32_t reinject, uint8_t *cc_blocked, uint64_t now)
{
    if (reinject != 0) {
        return wlb_pick_minrtt(conn, po, check_cwnd, true, cc_blocked);
    }
    uint32_t hash = po->po_flow_hash;
    if (hash == 0) {
        return wlb_pick_minrtt(conn, po, check_cwnd, false, cc_blocked);
    }
    fnr_sched_set_cc_blocked(cc_blocked, 0);
    const wlb_live_t l = wlb_live(conn, now);
    int pin = 0;
    if (hash != kFlowNoPin) {
        if (now < s->grace_until) {
            fnr_log(FNR_LOG_INFO, s->log, "|wlb|recovery_grace|flow:%ui|remain_ms:%ui|", (uint64_t)hash,
                    (s->grace_until - now) / 1000);
            expire_if_due(s, conn, now);
            pin = 1;
            if (s->recovery_path_id != kNoPath) {
                fnr_path_t *rp = fnr_conn_find_path_by_path_id(conn, s->recovery_path_id);
                if (rp != nullptr && wlb_healthy(rp) && fnr_scheduler_check_path_can_send(rp, po, check_cwnd)) {
                    flow_pin(s, conn, hash, rp->path_id, now);
                    count_pin(s, rp->path_id);
                    fnr_log(FNR_LOG_INFO, s->log, "|wlb|recovery_prefer|flow:%ui|path:%ui|", (uint64_t)hash,
                            rp->path_id);
                    return rp;
                }
            }
        } else {
            expire_if_due(s, conn, now);
            int32_t slot = flow_lookup(s, hash);
            fnr_path_t *pp = slot >= 0 ? fnr_conn_find_path_by_path_id(conn, s->flows[slot].path_id) : nullptr;
            if (pp != nullptr && live(l, pp)) {
                if (fnr_scheduler_check_path_can_send(pp, po, check_cwnd)) {
                    if (fnr_path_t *q = spare_path(s, l, pp, po, check_cwnd); q != nullptr) {
                        s->flows[slot].last_used = now;
                        return q;
                    }
                    s->flows[slot].last_used = now;
                    count_pinned_bytes(s, slot, po->po_sz);
                    fnr_log(FNR_LOG_INFO, s->log, "|wlb|flow_hit|flow:%ui|path:%ui|", (uint64_t)hash, pp->path_id);
                    return pp;
                }
                if (fnr_path_t *q = overflow_path(s, l, pp, po, check_cwnd); q != nullptr) {
                    if (q == pp) {
                        s->flows[slot].last_used = now;
                        count_pinned_bytes(s, slot, po->po_sz);
                    }
                    return q;
                }
                pin = 0;
            } else {
                pin = 1;
            }
        }
    }

    int32_t n_eligible = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (wlb_usable(p)) {
            n_eligible++;
        }
    }
    bool new_cycle = false;
    if (s->weight_count < std::min(n_eligible, kMaxWeights) || s->refresh != 0) {
        fnr_log(FNR_LOG_INFO, s->log, "|wlb|refresh|reason:recovery|old_n_paths:%d|", (int)s->weight_count);
        s->refresh = 1;
        new_cycle = true;
    } else if (s->reweigh != 0) {
        fnr_log(FNR_LOG_INFO, s->log, "|wlb|refresh|reason:periodic|old_n_paths:%d|", (int)s->weight_count);
        new_cycle = true;
    } else {
        new_cycle = true;
        for (int32_t i = 0; i < s->weight_count; i++) {
            if (s->weights[i].credit > 0) {
                new_cycle = false;
                break;
            }
        }
    }
    if (new_cycle) {
        credit_cycle(s, conn);
        if (s->weight_count == 0) {
            return wlb_pick_minrtt(conn, po, check_cwnd, false, cc_blocked);
        }
    }
    if (s->weight_count == 1) {
        fnr_path_t *only = s->weight_paths[0];
        if (wlb_healthy(only)) {
            if (fnr_scheduler_check_path_can_send(only, po, check_cwnd)) {
                return only;
            }
            fnr_sched_set_cc_blocked(cc_blocked, 1);
        }
        return nullptr;
    }
    bool healthy_seen = false;
    fnr_path_t *chosen = weighted_choice(s, l, po, check_cwnd, &healthy_seen);
    if (chosen == nullptr) {
        credit_cycle(s, conn);
        if (s->weight_count > 0) {
            chosen = weighted_choice(s, l, po, check_cwnd, &healthy_seen);
        }
        if (chosen == nullptr) {
            fnr_sched_set_cc_blocked(cc_blocked, healthy_seen ? 1 : 0);
            return nullptr;
        }
    }
    if (pin != 0) {
        uint64_t target = pin_target(s, l, chosen);
        flow_pin(s, conn, hash, target, now);
        chosen = first_on_target(s, chosen, target, po, check_cwnd);
        fnr_log(FNR_LOG_INFO, s->log, "|wlb|flow_pin|flow:%ui|pin:%ui|send:%ui|", (uint64_t)hash, target,
                chosen->path_id);
    }
    fnr_log(FNR_LOG_INFO, s->log, "|wlb|select|path_id:%ui|n_paths:%d|pinned:%d|", chosen->path_id,
            (int)s->weight_count, pin);
    return chosen;
}

fnr_path_t *wlb_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, int32_t reinject,
                         uint8_t *cc_blocked)
{
    return wlb_get_path_at(static_cast<wlb_state_t *>(state), conn, po, check_cwnd, reinject, cc_blocked,
                           fnr_sched_now(conn));
}

void wlb_handle_path_event(void *state, fnr_path_t *path, int32_t event, void *arg)
{
    (void)state;
    (void)path;
    (void)event;
    (void)arg;
}

// A flow the peer sent a packet of on `path` whose answers have no pin yet is pinned there: both
// directions of an inner TCP flow then take one path, and its handshake measures that path's RTT.
// Each end placed its own direction before, so a flow's data and its acknowledgments could take
// paths of 20 and 120 ms, and its handshake measured neither. Not during a recovery's grace (its
// flows are all re-placed), nor onto a path wlb would not pin to.
void wlb_handle_conn_event(void *state, fnr_conn_t *conn, int32_t event, void *arg)
{
    if (event != FNR_SCHED_CONN_EVENT_FLOW_ARRIVED || arg == nullptr) {
        return;
    }
    auto *s = static_cast<wlb_state_t *>(state);
    const auto *a = static_cast<const fnr_sched_flow_arrival_t *>(arg);
    // Every received datagram asks: the common answer (a pin exists) costs one table probe and no
    // clock reading.
    if (a->flow_hash == kFlowEmpty || a->flow_hash == kFlowNoPin || flow_lookup(s, a->flow_hash) >= 0) {
        return;
    }
    const uint64_t now = fnr_sched_now(conn);
    if (now < s->grace_until || !live(wlb_live(conn, now), a->path)) {
        return;
    }
    flow_pin(s, conn, a->flow_hash, a->path->path_id, now);
    // Counted for the next pins like a pin of this end's own; the table is built first when it
    // does not hold the path yet (no flow of this end has been placed since the path came).
    auto entry_of = [s](const fnr_path_t *p) {
        for (int32_t i = 0; i < s->weight_count; i++) {
            if (s->weight_paths[i] == p) {
                return i;
            }
        }
        return int32_t{-1};
    };
    int32_t i = entry_of(a->path);
    if (i < 0) {
        wlb_compute_weights(s, conn);
        i = entry_of(a->path);
    }
    if (i >= 0) {
        if (s->weight_flows[i] == 0) {
            start_interval_at_pin(s, a->path, now);
        }
        s->weight_flows[i]++;
    }
    fnr_log(FNR_LOG_INFO, s->log, "|wlb|flow_pin_arrival|flow:%ui|path:%ui|", (uint64_t)a->flow_hash,
            a->path->path_id);
}

}  // namespace

uint64_t fnr_wlb_expected_delivery(uint64_t srtt, uint64_t cwnd, double loss_percent, uint64_t max_srtt)
{
    if (srtt == 0) {
        return 1;
    }
    double p = loss_percent / 100.0;
    p = p < 0 ? 0 : (p > 1 ? 1 : p);
    if (p < kLossFloor) {
        p = 0;
    }
    double q = 1.0 - p;
    uint64_t pkts = cwnd / 1200;
    double w = static_cast<double>(pkts < 1 ? 1 : pkts);
    double s = 2 * w;
    double D = 0;
    double T = std::max(static_cast<double>(srtt), static_cast<double>(max_srtt) * 0.5);
    uint32_t j = 0;
    double rtt = static_cast<double>(srtt);
    for (uint32_t step = 0; step < kMaxModelSteps && (step == 0 || rtt * 0.5 <= T); step++) {
        if (w < 0.5) {
            break;
        }
        auto k = static_cast<int64_t>(std::floor(w + 0.5));
        D += w * q;
        double A = k >= 1 ? std::pow(q, static_cast<double>(k)) : 1.0;
        double B = 1.0 - A;
        double g = w < s ? std::min(s, 2 * w) : w + 1;
        double r = j < 7 ? 0.7 * w : w;
        r = std::max(r, 1.0);
        T -= rtt;
        j++;
        double s_old = s;
        w = r * B + g * A;
        s = r * B + s_old * A;
    }
    double weight = std::floor(D * 1000);
    return weight < 1 ? 1 : static_cast<uint64_t>(weight);
}

const fnr_scheduler_ops_t fnr_wlb_scheduler_cb = {
    wlb_size, wlb_init, wlb_get_path, wlb_handle_path_event, wlb_handle_conn_event,
};
