// The connection core's answers to the process-wide hooks of streams, datagrams, paths and send
// controls, the per-connection send-queue hooks and the connection services of packet
// protection. Every hook here only forwards to the connection function that does the work.
#include "quic/transport/conn_hooks.h"

#include <algorithm>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/multipath/path.h"
#include "quic/multipath/path_stats.h"
#include "quic/multipath/reinjection.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_stats.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/transport/transport_params.h"

namespace {

fnr_conn_t *as_conn(void *ctx) { return static_cast<fnr_conn_t *>(ctx); }

void raise_error(fnr_conn_t *conn, uint64_t code) { (void)fnr_conn_raise_error(conn, code); }
void ctx_raise_error(void *ctx, uint64_t code) { raise_error(as_conn(ctx), code); }

// ---- streams ----

void stream_wakeup(fnr_conn_t *conn)
{
    fnr_engine_t *engine = conn->engine;
    if (engine == nullptr || engine->conns_active_pq == nullptr) return;
    fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conns_pq_push error|conn:%p|", conn);
    }
}

void stream_conn_logic(fnr_conn_t *conn) { fnr_engine_conn_logic(conn->engine, conn); }

uint64_t stream_min_srtt(fnr_conn_t *conn)
{
    const uint64_t v = fnr_conn_get_min_srtt(conn, false);
    return v != UINT64_MAX ? v : conn->conn_settings.initial_rtt;
}

uint64_t stream_max_srtt(fnr_conn_t *conn)
{
    const uint64_t v = fnr_conn_get_max_srtt(conn);
    return v != 0 ? v : conn->conn_settings.initial_rtt;
}

// Without an active path the close delays still need a figure: the one the first RTT sample
// would give at the initial RTT.
uint64_t stream_max_pto(fnr_conn_t *conn)
{
    const uint64_t v = fnr_conn_get_max_pto(conn);
    return v != 0 ? v : 3 * conn->conn_settings.initial_rtt + conn->conn_settings.max_ack_delay * 1000ULL;
}

uint8_t stream_max_pto_count(fnr_conn_t *conn)
{
    return static_cast<uint8_t>(std::min<uint32_t>(fnr_conn_get_max_pto_count(conn, true), UINT8_MAX));
}

// ---- datagrams ----

bool dgram_ready_early(fnr_conn_t *conn) { return fnr_conn_is_ready_to_send_early_data(conn); }

int dgram_buff_0rtt(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t dgram_id, uint32_t qos)
{
    return fnr_conn_buff_0rtt_datagram(conn, data, len, dgram_id, qos);
}

// ---- paths ----

int path_send_ping_to_probe(fnr_conn_t *, fnr_path_t *path)
{
    return fnr_path_send_ping_to_probe(path, FNR_PNS_APP_DATA, FNR_PO_PATH_PING);
}

bool path_pmtud_on(fnr_conn_t *conn) { return fnr_conn_pmtud_enabled(conn); }

// ---- send controls (ctx = connection) ----

uint64_t sc_peer_max_ack_delay_ms(void *ctx)
{
    const fnr_conn_t *conn = as_conn(ctx);
    return conn->remote_settings != nullptr ? conn->remote_settings->max_ack_delay : FNR_CONN_DEFAULT_MAX_ACK_DELAY;
}

uint64_t sc_max_pto(void *ctx) { return fnr_conn_get_max_pto(as_conn(ctx)); }

uint64_t sc_conn_idle_timeout_us(void *ctx) { return fnr_conn_idle_timeout_us(as_conn(ctx)); }

bool sc_has_handshake_keys(void *ctx)
{
    const fnr_conn_t *conn = as_conn(ctx);
    return conn->tls != nullptr && fnr_tls_is_key_ready(conn->tls, FNR_ENC_LEV_HSK, 1);
}

uint64_t sc_max_packet_size(void *ctx)
{
    const fnr_conn_t *conn = as_conn(ctx);
    return conn->pmtud_pkt_size != 0 ? conn->pmtud_pkt_size : FNR_CONN_DEFAULT_MAX_PKT_OUT_SIZE;
}

void sc_stream_ref(void *ctx, fnr_packet_out_t *po, bool increase)
{
    if (increase) {
        fnr_conn_increase_unacked_stream_ref(as_conn(ctx), po);
    } else {
        fnr_conn_decrease_unacked_stream_ref(as_conn(ctx), po);
    }
}

void sc_packet_sent(void *ctx, fnr_send_ctl_t *ctl, fnr_packet_out_t *po)
{
    fnr_conn_t *conn = as_conn(ctx);
    if (conn->idle_rearm_on_send != 0 && fnr_send_ctl_ack_eliciting(po->po_frame_types)) {
        conn->idle_rearm_on_send = 0;
        fnr_conn_restart_idle_timer(conn, po->po_sent_time);
    }
    fnr_conn_update_stream_stats_on_sent(as_conn(ctx), ctl, po, po->po_sent_time);
    (void)fnr_path_record_stream_bytes_sent(as_conn(ctx), po);
}

// An acknowledged path-MTU probe: the path takes the probed size when it is larger, and the
// connection recomputes its packet size over its paths.
void sc_pmtud_probe_acked(void *ctx, fnr_packet_out_t *po)
{
    fnr_conn_t *conn = as_conn(ctx);
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (path == nullptr || path->state > FNR_PATH_STATE_ACTIVE) {
        fnr_log(FNR_LOG_WARN, conn->log, "|PMTUD probe acked on invalid path|path:%ui|", po->po_path_id);
        if (path == nullptr) return;
    }
    // A probe sent before a fall back tells nothing of the path after it.
    if (po->po_buf_size > path->path_mtu && po->po_sent_time >= conn->pmtud_fallback_time) {
        path->path_mtu = po->po_buf_size;
        path->path_mtu_probing = po->po_probe_size;
        fnr_conn_update_pmtud_size(conn);
    }
}

void sc_cid_acked(void *ctx, uint32_t cid_path_id, uint64_t cid_seq)
{
    fnr_conn_t *conn = as_conn(ctx);
    if (conn->scid_set != nullptr) fnr_cid_set_mark_acked(conn->scid_set, cid_path_id, cid_seq);
}

void sc_retire_cid_acked(void *ctx, uint32_t cid_path_id, uint64_t cid_seq)
{
    fnr_conn_drop_retired_peer_cid(as_conn(ctx), cid_path_id, cid_seq);
}

int sc_try_reinject(void *ctx, fnr_packet_out_t *po)
{
    const int ret = fnr_conn_reinject_lost_packet(as_conn(ctx), po);
    return ret == 0 ? 0 : (ret < 0 ? ret : FNR_EREINJ_PATH);
}

uint64_t sc_current_max_path_id(void *ctx) { return as_conn(ctx)->curr_max_path_id; }

// PTO probes of a path: on a dark path a PING, else with bytes in flight one or two ack-eliciting
// copies (unless the path is closing), otherwise the anti-deadlock PING in the space the send
// control chose.
void sc_send_pto_probes(void *ctx, fnr_send_ctl_t *ctl, uint32_t pns, uint64_t now)
{
    fnr_conn_t *conn = as_conn(ctx);
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, ctl->ctl_path_id);
    if (path == nullptr || path->state >= FNR_PATH_STATE_CLOSING) return;
    if (fnr_path_is_dark(path)) {
        // Data probes copy the connection's oldest packets, often another path's, and take them
        // out of that path's flight and loss detection: on a dark path such a copy is never
        // acknowledged nor declared lost, and what it carries would wait there for good. A dark
        // path is probed with a PING (the PTO that marks it queued its own).
        if (path->dark_since != now && fnr_path_send_ping_to_probe(path, pns, FNR_PO_PATH_PING) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|path:%ui|dark path probe not queued|", path->path_id);
        }
        return;
    }
    if (ctl->ctl_bytes_in_flight != 0) {
        fnr_path_send_one_or_two_ack_elicit_pkts(path, pns);
        return;
    }
    const int ret = fnr_path_send_ping_to_probe(path, pns, 0);
    if (ret != 0) fnr_log(FNR_LOG_ERROR, conn->log, "|send anti-deadlock ping error|ret:%d|", ret);
}

// An acknowledged application PING: the application hears of it once, with the PING's data.
bool sc_ping_acked(void *ctx, fnr_packet_out_t *po)
{
    fnr_conn_t *conn = as_conn(ctx);
    const fnr_conn_ping_ack_notify_pt cb = conn->app_proto_cbs.conn_cbs.conn_ping_acked;
    if (cb == nullptr) return false;
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &conn->initial_scid;
    cb(conn, scid, reinterpret_cast<void *>(static_cast<uintptr_t>(po->po_ping_user_data)), conn->user_data,
       conn->proto_data);
    return true;
}

// An acknowledged RESET_STREAM: the stream's send side reaches its terminal state.
void sc_reset_stream_acked(void *ctx, fnr_packet_out_t *po)
{
    fnr_conn_t *conn = as_conn(ctx);
    for (uint32_t i = 0; i < po->po_stream_frames_count && i < FNR_PO_STREAM_FRAMES_MAX; ++i) {
        const fnr_po_stream_frame_t &f = po->po_stream_frames[i];
        if (f.ps_is_reset == 0) continue;
        fnr_stream_t *stream = fnr_find_stream_by_id(f.ps_stream_id, conn->streams_hash);
        if (stream == nullptr || stream->send_state != FNR_SEND_STREAM_ST_RESET_SENT) continue;
        fnr_stream_set_send_state(stream, FNR_SEND_STREAM_ST_RESET_RECVD);
        fnr_stream_maybe_need_close(stream);
    }
}

const fnr_send_ctl_hooks_t kSendCtlHooks = [] {
    fnr_send_ctl_hooks_t h{};
    h.peer_max_ack_delay_ms = sc_peer_max_ack_delay_ms;
    h.max_pto = sc_max_pto;
    h.conn_idle_timeout_us = sc_conn_idle_timeout_us;
    h.has_handshake_keys = sc_has_handshake_keys;
    h.max_packet_size = sc_max_packet_size;
    h.raise_error = ctx_raise_error;
    h.stream_ref = sc_stream_ref;
    h.packet_sent = sc_packet_sent;
    h.pmtud_probe_acked = sc_pmtud_probe_acked;
    h.cid_acked = sc_cid_acked;
    h.retire_cid_acked = sc_retire_cid_acked;
    h.ping_acked = sc_ping_acked;
    h.reset_stream_acked = sc_reset_stream_acked;
    h.dgram_acked = fnr_datagram_send_ctl_acked;
    h.dgram_lost = fnr_datagram_send_ctl_lost;
    h.try_reinject = sc_try_reinject;
    h.current_max_path_id = sc_current_max_path_id;
    h.send_pto_probes = sc_send_pto_probes;
    h.timer_handlers = fnr_path_timer_handlers();
    return h;
}();

const fnr_path_conn_hooks_t kPathHooks = [] {
    fnr_path_conn_hooks_t h{};
    h.send_ping_to_probe = path_send_ping_to_probe;
    h.pmtud_on = path_pmtud_on;
    h.pmtud_recompute = fnr_conn_update_pmtud_size;
    h.dgram_lost = fnr_datagram_path_lost;
    h.describe_addr = fnr_conn_describe_path_addr;
    h.idle_timeout_ms = fnr_conn_get_idle_timeout;
    h.raise_error = raise_error;
    h.send_ctl_hooks = &kSendCtlHooks;
    return h;
}();

// ---- packet protection (user data = connection) ----

bool pc_path_exists(void *ud, uint64_t path_id) { return fnr_conn_find_path_by_path_id(as_conn(ud), path_id) != nullptr; }

bool pc_largest_recv_pn(void *ud, uint64_t path_id, uint32_t pns, uint64_t *pn)
{
    fnr_path_t *path = fnr_conn_find_path_by_path_id(as_conn(ud), path_id);
    if (path == nullptr || path->pn_ctl == nullptr || pns >= FNR_PNS_N) return false;
    *pn = fnr_recv_record_largest(&path->pn_ctl->recv_record[pns]);
    return true;
}

bool pc_largest_acked_pn(void *ud, uint64_t path_id, uint64_t *pn)
{
    fnr_path_t *path = fnr_conn_find_path_by_path_id(as_conn(ud), path_id);
    if (path == nullptr || path->send_ctl == nullptr) return false;
    const uint64_t v = path->send_ctl->ctl_largest_acked[FNR_PNS_APP_DATA];
    if (v == FNR_SEND_CTL_NO_ACK) return false;
    *pn = v;
    return true;
}

uint64_t pc_max_pto(void *ud) { return fnr_conn_get_max_pto(as_conn(ud)); }

void pc_set_key_update_timer(void *ud, uint64_t expire)
{
    fnr_conn_t *conn = as_conn(ud);
    if (conn->conn_timer_manager == nullptr) return;
    fnr_timer_set_at(conn->conn_timer_manager, FNR_TIMER_KEY_UPDATE, fnr_clock_now(), expire);
}

bool pc_handshake_confirmed(void *ud) { return (as_conn(ud)->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0; }

const fnr_packet_crypto_callbacks_t kPacketCryptoCbs = {
    pc_path_exists,          pc_largest_recv_pn, pc_largest_acked_pn,   pc_max_pto,
    pc_set_key_update_timer, ctx_raise_error,    pc_handshake_confirmed,
};

bool g_installed = false;

} // namespace

const fnr_packet_crypto_callbacks_t *fnr_conn_packet_crypto_callbacks() { return &kPacketCryptoCbs; }

const fnr_path_conn_hooks_t *fnr_conn_path_hooks() { return &kPathHooks; }

void fnr_conn_install_hooks()
{
    if (g_installed) return;
    g_installed = true;

    fnr_stream_conn_hooks_t sh{};
    sh.raise_error = raise_error;
    sh.wakeup = stream_wakeup;
    sh.conn_logic = stream_conn_logic;
    sh.min_srtt = stream_min_srtt;
    sh.max_srtt = stream_max_srtt;
    sh.max_pto = stream_max_pto;
    sh.max_pto_count = stream_max_pto_count;
    sh.check_paths_app_limited = fnr_conn_check_paths_app_limited;
    sh.send_room = fnr_conn_stream_send_room;
    sh.paths_info = fnr_conn_paths_info_str;
    fnr_stream_set_conn_hooks(&sh);

    fnr_datagram_conn_hooks_t dh{};
    dh.raise_error = raise_error;
    dh.kick = fnr_conn_kick;
    dh.check_paths_app_limited = fnr_conn_check_paths_app_limited;
    dh.ready_to_send_early_data = dgram_ready_early;
    dh.buff_0rtt_datagram = dgram_buff_0rtt;
    fnr_datagram_set_conn_hooks(&dh);

    fnr_path_set_conn_hooks(&kPathHooks);
}

namespace {

// A dropped unacknowledged packet (its number space was discarded): its bytes leave the path's
// bytes in flight, so no PTO keeps probing a space that is gone, and its streams count one
// unacknowledged packet fewer.
void sq_unacked_dropped(void *ctx, fnr_packet_out_t *po, bool stream_refs)
{
    fnr_conn_t *conn = as_conn(ctx);
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (path != nullptr && path->send_ctl != nullptr && (po->po_flag & FNR_POF_IN_FLIGHT) != 0) {
        fnr_send_ctl_decrease_inflight(path->send_ctl, po);
    }
    if (stream_refs) fnr_conn_decrease_unacked_stream_ref(conn, po);
}

void sq_ctl_numbers(void *ctx, uint32_t *inflight, uint64_t *cwnd)
{
    fnr_conn_t *conn = as_conn(ctx);
    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr || path->send_ctl == nullptr) return;
    const fnr_send_ctl_t *c = path->send_ctl;
    *inflight = c->ctl_bytes_in_flight;
    if (c->ctl_cong != nullptr && c->ctl_cong->get_cwnd != nullptr && c->ctl_cong_state != nullptr) {
        *cwnd = c->ctl_cong->get_cwnd(c->ctl_cong_state);
    }
}

} // namespace

fnr_send_queue_hooks_t fnr_conn_send_queue_hooks(fnr_conn_t *conn)
{
    fnr_send_queue_hooks_t h = fnr_path_send_queue_hooks(conn);
    h.unacked_dropped = sq_unacked_dropped;
    h.ctl_numbers = sq_ctl_numbers;
    return h;
}
