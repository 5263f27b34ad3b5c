// The QUIC connection settings of the tunnel (see conn_settings.h).
#include "tunnel/conn_settings.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "quic/congestion_control/bbr.h"
#include "quic/congestion_control/bbr2.h"
#include "quic/congestion_control/cubic.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"
#include "tunnel/config.h"
#include "tunnel/udp_batch.h"

namespace {

constexpr uint32_t kBbr2AllOptions = 0x3;
// The share of a flight whose loss tells BBRv2 the flight was too high. Its own default, 2 %,
// takes the random loss of a radio link (or any lossy path) for congestion: at 5 % loss every
// probe cut the upper bound to what happened to be in flight, and a bulk transfer left the
// paths at a fraction of the links' rate. The tunnel's datagrams are not sent again, so the
// inner flows see that loss and answer it themselves; the tunnel's own answer on top of theirs
// held their packets in its queue until the sojourn bound dropped them, which they took for
// more loss (an inner UDP flow at a third of the links' rate lost 20 %). A queue that overflows
// at a bottleneck still shows: what a probe at 1.25 times the bottleneck's rate loses there is
// its excess, a fifth of what it sends. The bandwidth model and the RTT-driven probing (option
// 0x2) are not touched.
constexpr float kBbr2LossThresh = 0.15f;
// And one lost packet is no share: on a path of a sub-millisecond RTT the flight is a few
// packets, so any single loss was over 15 % of it and the upper bound, whose growth needs clean
// probes, stayed near the minimum window.
constexpr uint32_t kBbr2LossMinPkts = 2;
// The ceiling of the path IDs either side grants beyond its initial limit (on the peer's
// PATHS_BLOCKED, or in answer to the peer's own MAX_PATH_ID). Each end's limit governs the IDs
// the other may open or issue CIDs for, so the client follows the server's grants as far.
constexpr uint64_t kMaxPathIdLimit = 128;
constexpr uint64_t kDgramSojournLimitUs = 5000;
constexpr uint64_t kDgramSojournIntervalUs = 100000;

void choose_cc(fnr_conn_settings_t *s, uint32_t cc)
{
    s->cc_params.bbr2_loss_thresh = kBbr2LossThresh;   // only BBRv2 reads these two
    s->cc_params.bbr2_loss_min_pkts = kBbr2LossMinPkts;
    switch (cc) {
    case HALYX_CC_BBR:
        s->cong_ctrl_callback = fnr_cc_bbr_ops;
        break;
    case HALYX_CC_CUBIC:
        s->cong_ctrl_callback = fnr_cc_cubic_ops;
        break;
    case HALYX_CC_NEW_RENO:
    case HALYX_CC_COPA:
    case HALYX_CC_UNLIMITED:
        // Not part of this stack: BBRv2 without its optional behaviours stands in.
        s->cong_ctrl_callback = fnr_cc_bbr2_ops;
        break;
    default:
        s->cong_ctrl_callback = fnr_cc_bbr2_ops;
        s->cc_params.bbr2_option_flags = kBbr2AllOptions;
        break;
    }
}

void choose_reinjection(fnr_conn_settings_t *s, const conn_settings_input_t *in)
{
    switch (in->reinjection) {
    case HALYX_REINJ_DEADLINE: {
        s->reinj_ctl_callback = fnr_reinj_ctl_deadline_cb;
        s->reinj_ctl_mode = FNR_REINJ_MODE_DEADLINE | FNR_REINJ_MODE_TICK;
        s->reinj_deadline_srtt_factor =
            in->reinj_srtt_factor_pct < 1 ? 1.1 : static_cast<double>(in->reinj_srtt_factor_pct) / 100.0;
        uint64_t hard = in->reinj_hard_deadline_ms < 1 ? 500000 : static_cast<uint64_t>(in->reinj_hard_deadline_ms) * 1000;
        uint64_t lower =
            in->reinj_deadline_lower_bound_ms < 1 ? 20000 : static_cast<uint64_t>(in->reinj_deadline_lower_bound_ms) * 1000;
        s->reinj_deadline_max = hard;
        s->reinj_deadline_min = lower < hard ? lower : hard;
        break;
    }
    case HALYX_REINJ_IDLE:
        s->reinj_ctl_callback = fnr_reinj_ctl_default_cb;
        s->reinj_ctl_mode = FNR_REINJ_MODE_IDLE;
        break;
    case HALYX_REINJ_DGRAM:
        s->reinj_ctl_callback = fnr_reinj_ctl_datagram_cb;
        s->reinj_ctl_mode = FNR_REINJ_MODE_TICK;
        break;
    default:
        break;
    }
}

int32_t clamp_i32(uint32_t v)
{
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace

void conn_settings_input_from_config(const halyx_config_t *cfg, int is_server, int defer_send,
                                     conn_settings_input_t *in)
{
    *in = conn_settings_input_t{};
    in->is_server = is_server != 0 ? 1 : 0;
    in->multipath = is_server != 0 || cfg->multipath != 0 ? 1 : 0;
    in->scheduler = cfg->scheduler;
    in->cc = cfg->cc;
    in->init_max_path_id = cfg->init_max_path_id;
    in->recv_rate_limit = is_server != 0 ? 0 : cfg->recv_rate_limit;
    in->reinjection = cfg->reinjection;
    in->reinj_srtt_factor_pct = clamp_i32(cfg->reinjection_srtt_factor_pct);
    in->reinj_hard_deadline_ms = clamp_i32(cfg->reinjection_hard_deadline_ms);
    in->reinj_deadline_lower_bound_ms = clamp_i32(cfg->reinjection_deadline_lower_bound_ms);
    in->defer_send = defer_send != 0 ? 1 : 0;
}

void conn_settings_scheduler(fnr_conn_settings_t *settings, uint32_t scheduler)
{
    switch (scheduler) {
    case HALYX_SCHED_WLB:
    case HALYX_SCHED_WLB_UDP_PIN:
        // The two differ only in which flows the client pins by its per-datagram flow hash.
        settings->scheduler_callback = fnr_wlb_scheduler_cb;
        break;
    case HALYX_SCHED_BACKUP:
        settings->scheduler_callback = fnr_backup_scheduler_cb;
        break;
    case HALYX_SCHED_RAP:
        settings->scheduler_callback = fnr_rap_scheduler_cb;
        break;
    case HALYX_SCHED_WRTT:
        settings->scheduler_callback = fnr_wrtt_scheduler_cb;
        break;
    case HALYX_SCHED_WRR:
        settings->scheduler_callback = fnr_wrr_scheduler_cb;
        break;
    case HALYX_SCHED_REDUNDANT:
        settings->scheduler_callback = fnr_redundant_scheduler_cb;
        break;
    case HALYX_SCHED_DSCP:
        settings->scheduler_callback = fnr_dscp_scheduler_cb;
        break;
    default:   // minrtt, backup_fec (no forward error correction here) and unknown values
        settings->scheduler_callback = fnr_minrtt_scheduler_cb;
        break;
    }
}

void conn_settings_build(const conn_settings_input_t *in, fnr_conn_settings_t *settings)
{
    memset(settings, 0, sizeof(*settings));
    fnr_conn_settings_t *s = settings;
    s->pacing_on = 1;
    s->proto_version = 1;
    s->init_idle_time_out = 10000;
    s->idle_time_out = kConnIdleTimeoutMs;
    s->max_pkt_out_size = 1400;
    // Both roles probe the path MTU (RFC 9000 14.3) from there up to the engine's probing bound;
    // a lost probe only narrows the search, the packets in flight keep the size that got through.
    s->enable_pmtud = 3;
    s->max_datagram_frame_size = 65535;
    s->send_queue_max_packets = 16384;
    // A datagram that would wait longer than this behind the paths' pacing is refused (and
    // counted as dropped by the tunnel): the standing queue inside the process stays a few
    // milliseconds long, so a ping behind a bulk transfer is not held up by it. The queue is
    // judged standing when the waits stayed that long for the interval: a busy core delays the
    // sends of a flow far below the paths' rate by as much for a moment, and that is no queue.
    s->dgram_sojourn_limit = kDgramSojournLimitUs;
    s->dgram_sojourn_interval = kDgramSojournIntervalUs;
    // A bulk flow is acknowledged every 10th packet once past the handshake instead of every
    // second: at a sub-millisecond RTT the ACKs were more packets than the data, each a send on
    // one side and a wake-up and a receive on the other. The window the controller learns from
    // the aggregated ACKs is larger too, and the sender was held by its window, not its pacing.
    // The local max_ack_delay stays the engine's: a 2 ms one doubled the RTT a ping adds through
    // an idle tunnel (0.21 -> 0.42-0.47 ms over the bare veth) and moved no more data.
    s->adaptive_ack_frequency = 1;
    // A loss that an acknowledgement proves spurious (jitter on a radio link, paths of unequal
    // delay) widens the path's reordering thresholds, so the same reordering is not taken for
    // loss again.
    s->adaptive_reordering_on = 1;
    s->defer_send = in->defer_send;

    choose_cc(s, in->cc);

    if ((in->is_server & 1) != 0) {
        s->enable_multipath = 1;
        s->mp_ping_on = 1;
        s->max_path_id_limit = kMaxPathIdLimit;
    } else {
        s->enable_multipath = in->multipath;
        s->mp_ping_on = in->multipath;
        s->max_path_id_limit = in->multipath != 0 ? kMaxPathIdLimit : 0;
        s->ping_on = 1;
        if (in->recv_rate_limit != 0) {
            s->recv_rate_limit = in->recv_rate_limit;
        }
    }

    conn_settings_scheduler(s, in->scheduler);
    choose_reinjection(s, in);

    if (in->init_max_path_id != 0) {
        s->init_max_path_id = in->init_max_path_id;
    }
}

int gso_setup(int udp_gso, fnr_write_mmsg_ex_pt batch_write, fnr_transport_callbacks_t *tcb,
              fnr_engine_config_t *engine_cfg, int *gso_usable)
{
    if (udp_gso == 0) {
        return 0;
    }
    *gso_usable = udp_gso_probe();
    tcb->write_mmsg_ex = batch_write;
    engine_cfg->batch_send_on = 1;
    return 1;
}

void conn_settings_report(const conn_settings_input_t *in, const fnr_conn_settings_t *settings, int fec_enable,
                          int hybrid_enabled, conn_settings_log_fn log, void *user)
{
    if (fec_enable != 0) {
        log(user, HALYX_LOG_WARN, "FEC enabled in config but not part of halyx: nothing is sent for it");
    }
    switch (in->reinjection) {
    case HALYX_REINJ_DEADLINE: {
        char line[160];
        snprintf(line, sizeof(line), "reinjection enabled: mode=deadline factor_pct=%d hard_ms=%d lower_ms=%d",
                 static_cast<int>(std::lround(settings->reinj_deadline_srtt_factor * 100.0)),
                 static_cast<int>(settings->reinj_deadline_max / 1000),
                 static_cast<int>(settings->reinj_deadline_min / 1000));
        log(user, HALYX_LOG_INFO, line);
        if (hybrid_enabled == 0) {
            log(user, HALYX_LOG_WARN,
                "reinjection mode=deadline protects only stream traffic; hybrid lane is disabled, effect limited to "
                "control streams");
        }
        break;
    }
    case HALYX_REINJ_IDLE:
        log(user, HALYX_LOG_INFO, "reinjection enabled: mode=idle");
        break;
    case HALYX_REINJ_DGRAM:
        log(user, HALYX_LOG_INFO, "reinjection enabled: mode=dgram");
        log(user, HALYX_LOG_WARN,
            "reinjection mode=dgram duplicates every datagram: datagram-lane goodput is capped at one path's capacity");
        break;
    default:
        break;
    }
}

const char *gso_report_line(int gso_usable)
{
    return gso_usable != 0 ? "udp-gso: GSO enabled" : "udp-gso: GSO unavailable, using sendmmsg";
}

uint64_t conn_hash_buckets(int32_t max_clients)
{
    constexpr uint64_t kMin = 4096, kMax = 1048576, kIdsPerClient = 64;
    const uint64_t want = static_cast<uint64_t>(max_clients < 1 ? 64 : max_clients) * kIdsPerClient;
    uint64_t b = kMin;
    while (b < want && b < kMax) b <<= 1;
    return b;
}
