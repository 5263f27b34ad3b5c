// Connection timers, idle timeout, path-MTU probing and the kick.
#include "quic/transport/conn_timer.h"

#include <algorithm>

#include "quic/common/byte_buf.h"
#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_conn.h"
#include "quic/multipath/path.h"
#include "quic/recovery/loss_detection.h"
#include "quic/recovery/pacing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/tls.h"
#include "quic/transport/ack_decision.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_pmtud.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/transport/transport_params.h"

namespace {

// Lower limit for the variance part of the PTO, so that a very steady RTT does not bring the
// timeout down to the bare RTT plus ack delay.
constexpr uint64_t kPtoGranularity = 2000;   // microseconds
// The default that QUIC defines for max_ack_delay; it applies until the peer's settings are there.
constexpr uint64_t kDefaultPeerMaxAckDelayMs = 25;

fnr_conn_t *as_conn(void *p) { return static_cast<fnr_conn_t *>(p); }

// A null next pointer means the list head was never set up, and walking it would crash. An
// initialised but empty list points to itself and passes; the loops then run zero times.
bool has_paths(const fnr_conn_t *conn) { return conn != nullptr && conn->conn_paths_list.next != nullptr; }

// The transport parameter is in milliseconds, while the RTT figures it is added to are in
// microseconds.
uint64_t peer_max_ack_delay_us(const fnr_conn_t *conn)
{
    const uint64_t ms = conn->remote_settings != nullptr ? conn->remote_settings->max_ack_delay
                                                         : kDefaultPeerMaxAckDelayMs;
    return ms * 1000;
}

// The common filter of the PTO and RTT figures below: a path counts only when it is active and has
// send control, and with available_only also only when its application status is available.
bool path_counts(const fnr_path_t *p, bool available_only)
{
    return p->state == FNR_PATH_STATE_ACTIVE && p->send_ctl != nullptr &&
           (!available_only || p->app_status == FNR_APP_PATH_STATUS_AVAILABLE);
}

// Indexed by timer type, so the order must follow the enum. The path types stay null here because
// their handlers expect a send control as user data, not a connection; they have their own table
// below.
constexpr fnr_timer_handler_pt kHandlers[FNR_TIMER_TYPE_N] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,   // path types
    fnr_timer_conn_idle_timeout,
    fnr_timer_conn_draining_timeout,
    fnr_timer_stream_close_timeout,
    fnr_timer_ping_timeout,
    fnr_timer_retire_cid_timeout,
    fnr_timer_linger_close_timeout,
    fnr_timer_key_update_timeout,
    fnr_timer_pmtud_probing_timeout,
    fnr_timer_queue_finish_timeout,
};

// Looks the path up by ID each time instead of keeping a pointer. The result is null when the send
// control has no connection or the ID is no longer found, so handlers must test it.
fnr_path_t *path_of(void *send_ctl)
{
    auto *c = static_cast<fnr_send_ctl_t *>(send_ctl);
    return c->ctl_conn != nullptr ? fnr_conn_find_path_by_path_id(c->ctl_conn, c->ctl_path_id) : nullptr;
}

// The first three slots share one handler, which tells them apart by type. Slots after the listed
// ones are null, which leaves the connection types without a handler here.
constexpr fnr_timer_handler_pt kPathHandlers[FNR_TIMER_TYPE_N] = {
    fnr_timer_ack_timeout,           fnr_timer_ack_timeout,         fnr_timer_ack_timeout,
    fnr_timer_loss_detection_timeout, fnr_timer_pacing_timeout,     fnr_timer_nat_rebinding_timeout,
    fnr_timer_path_idle_timeout,     fnr_timer_path_draining_timeout,
};

} // namespace

const fnr_timer_handler_pt *fnr_conn_timer_handlers() { return kHandlers; }
const fnr_timer_handler_pt *fnr_path_timer_handlers() { return kPathHandlers; }

// ---- path handlers (user data: the send control) ---------------------------------------------

void fnr_timer_ack_timeout(fnr_timer_type_t type, uint64_t, void *send_ctl)
{
    fnr_path_t *path = path_of(send_ctl);
    // The ack timers are the first types of the enum, and their value doubles as the packet number
    // space. A later type would give an invalid space.
    if (path == nullptr || type > FNR_TIMER_ACK_01RTT) return;
    const uint32_t pns = static_cast<uint32_t>(type);
    fnr_conn_t *conn = path->conn;
    fnr_ack_writer_path_t view;
    // When a writer view of the path is available, the ack decision code deals with the expiry.
    // The flags below are only the fallback for a path without one.
    if (fnr_conn_ack_writer_path(conn, path, &view) == FNR_OK) {
        fnr_ack_timer_expired(conn, &view, pns);
        return;
    }
    path->status_flags |= fnr_path_ack_due_flag(pns);
    // Paths with an ID at or above the limit share the one index after the last regular one, which
    // keeps the flag bit within range.
    const uint32_t index = path->path_id < FNR_CONN_MAX_PATHS_ACK ? static_cast<uint32_t>(path->path_id)
                                                                  : FNR_CONN_MAX_PATHS_ACK;
    // The ack is marked as due on both the path and the connection; nothing is sent from the
    // handler itself.
    conn->ack_flag |= fnr_conn_ack_flag_bit(index, pns);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|pns:%d|path:%ui|", static_cast<int>(pns), path->path_id);
}

void fnr_timer_loss_detection_timeout(fnr_timer_type_t, uint64_t now, void *send_ctl)
{
    // The send control is the user data itself, so no path lookup is needed here.
    fnr_send_ctl_on_loss_detection_timeout(static_cast<fnr_send_ctl_t *>(send_ctl), now);
}

void fnr_timer_pacing_timeout(fnr_timer_type_t, uint64_t, void *send_ctl)
{
    fnr_pacing_on_timer_expire(&static_cast<fnr_send_ctl_t *>(send_ctl)->ctl_pacing);
}

void fnr_timer_nat_rebinding_timeout(fnr_timer_type_t, uint64_t, void *send_ctl)
{
    fnr_path_t *path = path_of(send_ctl);
    if (path != nullptr) {
        // The candidate address is dropped by setting its length to 0. Both challenge marks go
        // with it, so none is left over from this attempt when the next rebinding begins.
        path->rebinding_addrlen = 0;
        path->rebinding_challenged = 0;
        path->rebinding_small_challenge = 0;
    }
}

void fnr_timer_path_idle_timeout(fnr_timer_type_t, uint64_t, void *send_ctl)
{
    fnr_path_t *path = path_of(send_ctl);
    // Without multipath the idle timer of the connection decides alone, and a single quiet path is
    // not closed on its own.
    if (path == nullptr || path->conn->enable_multipath == 0) return;
    fnr_path_on_idle_timeout(path);
}

void fnr_timer_path_draining_timeout(fnr_timer_type_t, uint64_t, void *send_ctl)
{
    fnr_path_t *path = path_of(send_ctl);
    if (path != nullptr) fnr_path_on_draining_timeout(path);
}

// ---- handlers --------------------------------------------------------------------------------

void fnr_timer_conn_idle_timeout(fnr_timer_type_t, uint64_t, void *arg)
{
    fnr_conn_t *conn = as_conn(arg);
    // Only a flag is set. The handler runs inside fnr_timer_expire, which goes on to use the
    // connection and its paths, so nothing may be freed here.
    conn->conn_flag |= FNR_CONN_FLAG_TIME_OUT;
    // A close message set earlier names the first cause and is kept.
    if (conn->conn_close_msg == nullptr) conn->conn_close_msg = FNR_CLOSE_MSG_IDLE_TIMEOUT;
}

void fnr_timer_conn_draining_timeout(fnr_timer_type_t, uint64_t, void *arg)
{
    // Ends the connection through the same flag as the idle timeout, but leaves the close message
    // alone, since this is not an idle close.
    as_conn(arg)->conn_flag |= FNR_CONN_FLAG_TIME_OUT;
}

void fnr_timer_stream_close_timeout(fnr_timer_type_t, uint64_t now, void *arg)
{
    fnr_stream_close_timeout(as_conn(arg), now);
}

void fnr_timer_ping_timeout(fnr_timer_type_t, uint64_t now, void *arg)
{
    fnr_conn_t *conn = as_conn(arg);
    conn->conn_flag |= FNR_CONN_FLAG_PING;
    // Only a client with pings switched on arms the timer again. In other cases the expiry asks
    // for one ping and the timer stays off.
    if (conn->conn_type == FNR_CONN_TYPE_CLIENT && conn->conn_settings.ping_on) {
        fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_PING, now, FNR_PING_TIMEOUT);
    }
}

void fnr_timer_retire_cid_timeout(fnr_timer_type_t, uint64_t now, void *arg)
{
    fnr_conn_t *conn = as_conn(arg);
    if (conn->scid_set == nullptr) return;
    // A removed ID leaves the engine's table with its node (unless it is also the server's
    // original DCID, whose entry the connection drops when it goes).
    auto drop_entry = [](void *ctx, const fnr_cid_t *cid) {
        auto *c = static_cast<fnr_conn_t *>(ctx);
        // A result of 0 means equal IDs: the entry of the original DCID is left in the table. A
        // connection without an engine or table has nothing to remove.
        if (c->engine == nullptr || c->engine->conns_hash == nullptr || fnr_cid_cmp(cid, &c->orig_dcid) == 0) return;
        (void)fnr_remove_conns_hash(c->engine->conns_hash, c, cid->cid_buf, cid->cid_len);
    };
    // The lambda captures nothing; the connection reaches it through the last argument, as ctx.
    fnr_cid_set_remove_retired(conn->scid_set, now, conn->conn_timer_manager, conn->log, drop_entry, conn);
}

void fnr_timer_linger_close_timeout(fnr_timer_type_t, uint64_t, void *arg)
{
    fnr_conn_t *conn = as_conn(arg);
    // The cast widens the flag before it is inverted. Inverting a 32-bit unsigned 0x10 would give
    // 0xffffffef, which extends with zeros and would clear all flags above bit 31. The flag goes
    // first, so the close does not find the connection still lingering.
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_LINGER_CLOSING);
    if (fnr_conn_immediate_close(conn) != 0) fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_immediate_close error|");
}

void fnr_timer_key_update_timeout(fnr_timer_type_t, uint64_t, void *arg)
{
    // The old keys are kept until this timer fires, so that packets delayed across a key update
    // can still be decrypted.
    fnr_packet_discard_old_1rtt_keys(&as_conn(arg)->pkt_crypto);
}

void fnr_timer_pmtud_probing_timeout(fnr_timer_type_t, uint64_t, void *arg)
{
    // Only asks for a round; fnr_conn_ptmud_probing sends the probes and clears the flag.
    as_conn(arg)->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
}

void fnr_timer_queue_finish_timeout(fnr_timer_type_t, uint64_t, void *) {}

// ---- expiry and wake-up ----------------------------------------------------------------------

void fnr_timer_expire(fnr_conn_t *conn, uint64_t now)
{
    if (conn == nullptr) return;
    // Connection timers go first, so the path handlers already see the flags these set.
    if (conn->conn_timer_manager != nullptr) fnr_timer_manager_expire(conn->conn_timer_manager, now);
    if (!has_paths(conn)) return;
    for (fnr_list_head_t *n = conn->conn_paths_list.next; n != &conn->conn_paths_list;) {
        fnr_list_head_t *next = n->next;   // a handler may not free paths, but may close them
        fnr_path_t *p = fnr_path_from_link(n);
        // Relies on the order of the path states: closed and any later states get no timer
        // service, here as well as in fnr_conn_next_wakeup_time.
        if (p->state < FNR_PATH_STATE_CLOSED && p->send_ctl != nullptr) {
            fnr_timer_manager_expire(&p->send_ctl->ctl_timer_manager, now);
        }
        n = next;
    }
}

// Returns the earliest expiry over the connection's timers and those of its paths that are not
// closed, or 0 when no timer is armed.
uint64_t fnr_conn_next_wakeup_time(fnr_conn_t *conn)
{
    if (conn == nullptr) return 0;
    uint64_t best = 0;
    auto take = [&best](uint64_t t) {
        // 0 means no timer and must not win as the smallest value: from 0, 900 and 700 the result
        // is 700.
        if (t != 0 && (best == 0 || t < best)) best = t;
    };
    if (conn->conn_timer_manager != nullptr) take(fnr_timer_manager_next_expire(conn->conn_timer_manager, true));
    if (has_paths(conn)) {
        fnr_path_t *p;
        fnr_conn_for_each_path(conn, p)
        {
            if (p->state < FNR_PATH_STATE_CLOSED && p->send_ctl != nullptr) {
                take(fnr_timer_manager_next_expire(&p->send_ctl->ctl_timer_manager, false));
            }
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|wakeup_time:%ui|", best);
    return best;
}

// ---- idle timeout and PTO figures ------------------------------------------------------------

uint64_t fnr_conn_get_idle_timeout(fnr_conn_t *conn)
{
    if (conn == nullptr) return FNR_CONN_DEFAULT_IDLE_TIMEOUT_MS;
    const uint64_t local = conn->local_settings != nullptr ? conn->local_settings->max_idle_timeout : 0;
    // Until the handshake is done the peer's value is not used. A server takes its separate
    // initial timeout, a client its own max_idle_timeout.
    if ((conn->conn_flag & FNR_CONN_FLAG_HSK_DONE) == 0) {
        if (conn->conn_type == FNR_CONN_TYPE_SERVER) {
            const uint64_t init = conn->conn_settings.init_idle_time_out;
            return init != 0 ? init : FNR_CONN_DEFAULT_INIT_IDLE_TIMEOUT_MS;
        }
        return local != 0 ? local : FNR_CONN_DEFAULT_IDLE_TIMEOUT_MS;
    }
    const uint64_t peer = conn->remote_settings != nullptr ? conn->remote_settings->max_idle_timeout : 0;
    // A 0 means that the side sets no limit. 30000 and 10000 give 10000, 30000 and 0 give 30000;
    // two zeros fall back to the default, so an idle timeout always applies.
    if (local != 0 && peer != 0) return std::min(local, peer);
    if (local != 0) return local;
    if (peer != 0) return peer;
    return FNR_CONN_DEFAULT_IDLE_TIMEOUT_MS;
}

// Keeps the timeout at three PTOs or more, so that a short one leaves time for lost packets to be
// repaired. An idle timeout of 100 ms with a PTO of 50 ms gives 150000 microseconds.
uint64_t fnr_conn_idle_timeout_us(fnr_conn_t *conn)
{
    const uint64_t idle = fnr_conn_get_idle_timeout(conn) * 1000;
    return conn != nullptr ? std::max(idle, 3 * fnr_conn_get_max_pto(conn)) : idle;
}

void fnr_conn_restart_idle_timer(fnr_conn_t *conn, uint64_t now)
{
    if (conn == nullptr || conn->conn_timer_manager == nullptr) return;
    // The length is worked out anew at each restart. A finished handshake or a changed RTT
    // therefore takes effect at the next restart, not on a timer already running.
    fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_CONN_IDLE, now, fnr_conn_idle_timeout_us(conn));
}

uint64_t fnr_conn_get_max_pto(fnr_conn_t *conn)
{
    if (!has_paths(conn)) return 0;
    const uint64_t mad = peer_max_ack_delay_us(conn);
    uint64_t best = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (!path_counts(p, false)) continue;
        const fnr_send_ctl_t *c = p->send_ctl;
        // With a smoothed RTT of 20000, a variance of 300 and an ack delay of 25000, the middle
        // term rises from 1200 to 2000 and the PTO is 47000 microseconds. The backoff by PTO count
        // is not included.
        best = std::max(best, c->ctl_srtt + std::max<uint64_t>(4 * c->ctl_rttvar, kPtoGranularity) + mad);
    }
    return best;
}

// The largest count of PTOs among the counted paths; 0 also when no path counts.
uint32_t fnr_conn_get_max_pto_count(fnr_conn_t *conn, bool available_only)
{
    if (!has_paths(conn)) return 0;
    uint32_t best = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (path_counts(p, available_only)) best = std::max(best, p->send_ctl->ctl_pto_count);
    }
    return best;
}

// Returns UINT64_MAX when no path counts, so a caller must test for it before adding to the
// result.
uint64_t fnr_conn_get_min_srtt(fnr_conn_t *conn, bool available_only)
{
    uint64_t best = UINT64_MAX;
    if (!has_paths(conn)) return best;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (path_counts(p, available_only)) best = std::min(best, p->send_ctl->ctl_srtt);
    }
    return best;
}

// Here 0 stands for no counted path, unlike the UINT64_MAX of the minimum.
uint64_t fnr_conn_get_max_srtt(fnr_conn_t *conn)
{
    uint64_t best = 0;
    if (!has_paths(conn)) return best;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (path_counts(p, false)) best = std::max(best, p->send_ctl->ctl_srtt);
    }
    return best;
}

// ---- general-purpose timers ------------------------------------------------------------------

namespace {

// Used only for the log lines; an unknown ID gives an empty name, so %s still gets a valid string.
const char *gp_name(const fnr_timer_manager_t *tm, int32_t id)
{
    for (const fnr_gp_timer_t *t = tm->gp_timers; t != nullptr; t = t->next) {
        if (t->id == id) return t->name;
    }
    return "";
}

} // namespace

int32_t fnr_conn_register_gp_timer(fnr_conn_t *conn, const char *name, fnr_gp_timer_timeout_pt cb, void *user_data)
{
    if (conn == nullptr || conn->conn_timer_manager == nullptr) return FNR_EPARAM;
    return fnr_timer_register_gp_timer(conn->conn_timer_manager, name, cb, user_data);
}

int fnr_conn_unregister_gp_timer(fnr_conn_t *conn, int32_t id)
{
    if (conn == nullptr || conn->conn_timer_manager == nullptr) return FNR_EPARAM;
    return fnr_timer_unregister_gp_timer(conn->conn_timer_manager, id);
}

int fnr_timer_gp_timer_set(fnr_conn_t *conn, int32_t id, uint64_t expire_time)
{
    if (conn == nullptr || conn->conn_timer_manager == nullptr) return FNR_EPARAM;
    // Resolves to the overload that takes a timer manager, so this is no recursion. The two calls
    // below work the same way.
    const int ret = fnr_timer_gp_timer_set(conn->conn_timer_manager, id, expire_time);
    if (ret == 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|gp_timer_set|id:%d|name:%s|expire_time:%ui|", id,
                gp_name(conn->conn_timer_manager, id), expire_time);
    }
    return ret;
}

int fnr_timer_gp_timer_unset(fnr_conn_t *conn, int32_t id)
{
    if (conn == nullptr || conn->conn_timer_manager == nullptr) return FNR_EPARAM;
    const int ret = fnr_timer_gp_timer_unset(conn->conn_timer_manager, id);
    if (ret == 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|gp_timer_unset|id:%d|name:%s|expire_time:%ui|", id,
                gp_name(conn->conn_timer_manager, id), (uint64_t)0);
    }
    return ret;
}

int fnr_timer_gp_timer_get_info(fnr_conn_t *conn, int32_t id, uint8_t *armed, uint64_t *expire_time)
{
    if (conn == nullptr || conn->conn_timer_manager == nullptr) return FNR_EPARAM;
    // Local copies let the log line print both values even when the caller passes null, and leave
    // the caller's variables untouched on failure.
    uint8_t a = 0;
    uint64_t e = 0;
    const int ret = fnr_timer_gp_timer_get_info(conn->conn_timer_manager, id, &a, &e);
    if (ret == 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|gp_timer_get_info|id:%d|name:%s|is_set:%d|expire_time:%ui|", id,
                gp_name(conn->conn_timer_manager, id), (int)a, e);
        if (armed != nullptr) *armed = a;
        if (expire_time != nullptr) *expire_time = e;
    }
    return ret;
}

// Sends the last datagram once more as a probe, with its own QoS level. The callback does not arm
// the timer again. Its user data must be the connection.
void fnr_conn_dgram_probe_timeout(int32_t, uint64_t, void *arg)
{
    fnr_conn_t *conn = as_conn(arg);
    fnr_byte_buf_t *b = conn->last_dgram;
    if (b == nullptr || b->len == 0) return;
    const int ret = fnr_datagram_send(conn, b->buf, b->len, nullptr, FNR_DGRAM_PROBE_QOS);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|timer_based_dgram_probe|ret:%d|dgram_sz:%z|", ret, (size_t)b->len);
}

// ---- kick ------------------------------------------------------------------------------------

void fnr_conn_kick(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->engine == nullptr) return;
    fnr_engine_t *engine = conn->engine;
    // During a tick, running the engine logic here would enter it a second time, so with
    // defer_send the work is put off. Without that setting it runs at once, even in a tick.
    if (conn->conn_settings.defer_send && (conn->conn_flag & FNR_CONN_FLAG_TICKING)) {
        // The guard merges repeated kicks into a single timer request until
        // fnr_conn_kick_guard_reset clears it.
        if (conn->kick_guard == 0) {
            conn->kick_guard = 1;
            if (engine->eng_callbacks.set_event_timer != nullptr) {
                engine->eng_callbacks.set_event_timer(FNR_KICK_DEFER_TIMER_US, engine->user_data);
            }
        }
        return;
    }
    fnr_engine_conn_logic(engine, conn);
}

void fnr_conn_kick_guard_reset(fnr_conn_t *conn)
{
    if (conn != nullptr) conn->kick_guard = 0;
}

// ---- path-MTU discovery ----------------------------------------------------------------------

void fnr_conn_pmtud_init(fnr_conn_t *conn)
{
    // Both sets of transport settings must be there, so this has to run after the peer's
    // parameters have arrived.
    if (conn == nullptr || conn->local_settings == nullptr || conn->remote_settings == nullptr) return;
    const uint64_t bit = conn->conn_type == FNR_CONN_TYPE_SERVER ? FNR_PMTUD_SERVER_BIT : FNR_PMTUD_CLIENT_BIT;
    // A probe is a PING in a padded packet, which every QUIC peer acknowledges (RFC 9000 14.3):
    // this side's own bit decides. The peer's parameter only says whether it probes too.
    if ((conn->local_settings->enable_pmtud & bit) == 0) return;
    conn->pmtud_on = 1;
    // A black hole falls back to 1200 bytes, which every QUIC path carries (RFC 9000 14), or to
    // the size the connection started with when that is smaller. A larger starting size is a
    // guess that the loss of its packets can prove wrong.
    conn->pmtud_base_size = std::min<uint64_t>(conn->pmtud_pkt_size, FNR_PMTUD_BASE_SIZE);
    const uint64_t delay = conn->enable_multipath ? FNR_PMTUD_START_DELAY_MP : FNR_PMTUD_START_DELAY;
    if (conn->conn_timer_manager != nullptr) {
        // The first round waits for the start delay; the timer then raises the flag that leads to
        // fnr_conn_ptmud_probing.
        fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING, fnr_clock_now(), delay);
    }
}

bool fnr_conn_pmtud_enabled(const fnr_conn_t *conn) { return conn != nullptr && conn->pmtud_on != 0; }

// The search is over. Below the configured bound it starts again from the current size once
// the raise is due (the new gap), or the timer waits for the raise (0). At the bound there is
// nothing above to try.
namespace {

uint64_t pmtud_raise(fnr_conn_t *conn)
{
    const uint64_t cur = conn->pmtud_pkt_size;
    const uint64_t bound = conn->conn_settings.probing_pkt_out_size;
    // When the bound is no more than the minimum gap away, a further search could gain too little.
    // The deadline is cleared so that a later search starts with a new one.
    if (bound <= cur + FNR_PMTUD_MIN_GAP || conn->conn_timer_manager == nullptr) {
        conn->pmtud_raise_time = 0;
        return 0;
    }
    const uint64_t now = fnr_clock_now();
    // The deadline is set only once; later calls keep it, so repeated rounds do not push the raise
    // further away.
    if (conn->pmtud_raise_time == 0) {
        conn->pmtud_raise_time = now + FNR_PMTUD_RAISE_INTERVAL;
    }
    if (now < conn->pmtud_raise_time) {
        // The timer runs for the rest of the wait only. The 0 returned tells the caller to send no
        // probe now.
        fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING, now, conn->pmtud_raise_time - now);
        return 0;
    }
    conn->pmtud_raise_time = 0;
    fnr_log(FNR_LOG_INFO, conn->log, "|PMTUD raise|pkt_size:%ui|upper:%ui|bound:%ui|", cur, conn->pmtud_upper_bound,
            bound);
    // The search is aimed at the bound before returning, because the caller sends probes of
    // pmtud_probe_size right after.
    fnr_conn_pmtud_aim(conn, bound);
    return bound - cur;
}

}  // namespace

void fnr_conn_ptmud_probing(fnr_conn_t *conn)
{
    if (conn == nullptr) return;
    if (conn->conn_state > FNR_CONN_STATE_ESTABED) {
        fnr_log(FNR_LOG_INFO, conn->log, "|conn closing, cannot send PMTUD probing|");
    }

    uint32_t pkt_type;
    if (conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) {
        // 1-RTT is preferred. A 0-RTT probe is left to a client that has sent its Initial, has
        // early data keys ready and is below the limit of 0-RTT packets.
        pkt_type = FNR_PTYPE_SHORT_HEADER;
    } else if (conn->conn_type == FNR_CONN_TYPE_CLIENT && conn->conn_state == FNR_CONN_STATE_C_INITIAL_SENT &&
               conn->tls != nullptr && fnr_tls_is_ready_to_send_early_data(conn->tls) &&
               conn->zero_rtt_count < FNR_CONN_MAX_0RTT_PACKETS) {
        pkt_type = FNR_PTYPE_0RTT;
        // Recorded before the probe is written; the connection statistics also read this flag to
        // report early data.
        conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
    } else {
        return;   // no packet type can carry a probe yet; the flag stays for the next step
    }

    const uint64_t cur = conn->pmtud_pkt_size;
    uint64_t gap;
    // While probes of the current size remain, the size is kept and sent again; the upper bound
    // only decides whether the search goes on.
    if (conn->pmtud_probe_count < FNR_PMTUD_MAX_PROBES) {
        gap = conn->pmtud_upper_bound > cur ? conn->pmtud_upper_bound - cur : 0;
    } else {
        conn->pmtud_probe_count = 0;
        const uint64_t lowered = conn->pmtud_probe_size > 0 ? conn->pmtud_probe_size - 1 : 0;
        // All probes of this size went unanswered, so the bound drops to one below it. With a
        // current size of 1200 and a probe of 1400, the bound becomes 1399, the gap 199 and the
        // next probe 1299. The maximum keeps the unsigned subtraction below from wrapping.
        conn->pmtud_upper_bound = std::max(lowered, cur);
        gap = conn->pmtud_upper_bound - cur;
        conn->pmtud_probe_size = std::max((conn->pmtud_upper_bound + cur) / 2, cur);
    }

    if (gap <= FNR_PMTUD_MIN_GAP) {
        // A closed gap ends the search. The raise either returns a new gap, so that a probe goes
        // out in this same call, or 0.
        gap = pmtud_raise(conn);
    }
    if (gap > FNR_PMTUD_MIN_GAP) {
        // Counts rounds, not packets: one round sends a probe on every active path.
        conn->probing_cnt++;
        if (has_paths(conn)) {
            fnr_path_t *p;
            fnr_conn_for_each_path(conn, p)
            {
                if (p->state != FNR_PATH_STATE_ACTIVE) continue;
                const int ret = fnr_write_pmtud_ping_to_packet(conn, p->path_id,
                                                               static_cast<uint32_t>(conn->pmtud_probe_size), pkt_type);
                // A failed write on one path is only logged; the other paths still get their
                // probe.
                if (ret != 0) fnr_log(FNR_LOG_ERROR, conn->log, "|genrate PMTUD ping packet error|ret:%d|", ret);
            }
        }
        conn->pmtud_round_time = fnr_clock_now();
        // The wait doubles with each probe of the same size: one interval, then two, then four.
        // The shift stops at 63 because shifting a 64-bit value by 64 is undefined.
        const uint64_t shift = conn->pmtud_probe_count < 63 ? conn->pmtud_probe_count : 63;
        fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING, fnr_clock_now(),
                      (1ULL << shift) * conn->conn_settings.pmtud_probing_interval);
        // Raised only after the timer is set, so the first wait is a single interval.
        conn->pmtud_probe_count++;
    }
    // Cleared even when no probe was due, since the next expiry of the timer raises it again.
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_PMTUD_PROBING);
}

void fnr_settings_set_init_idle_time_out(fnr_conn_settings_t *s, uint64_t ms)
{
    // A value of 0 selects the built-in default when fnr_conn_get_idle_timeout reads it for a
    // server in its handshake.
    if (s != nullptr) s->init_idle_time_out = ms;
}

uint64_t fnr_settings_get_queue_finish_timeout(const fnr_conn_settings_t *s)
{
    // Null settings read as 0, the same as a timeout that was set to 0.
    return s != nullptr ? s->queue_finish_timeout : 0;
}
