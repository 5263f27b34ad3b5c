// The application's path calls and multipath negotiation.
#include "quic/multipath/path_api.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/multipath/path_stats.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_process.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/transport_params.h"

namespace {

constexpr uint64_t kErrProtocolViolation = 0x0a;
constexpr uint64_t kMaxPathIdFrameValue = 0xffffffffULL;
constexpr uint64_t kAutoRaiseStep = 8;

// The connection of `cid` that the call may act on, or the refusal: -608 unknown (logged in the
// engine's log), -607 closing.
int find_conn(fnr_engine_t *engine, const fnr_cid_t *cid, fnr_conn_t **out)
{
    *out = nullptr;
    if (engine == nullptr || cid == nullptr) {
        return FNR_EPARAM;
    }
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, cid);
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|can not find connection|");
        return FNR_ENOCONN;
    }
    if (conn->conn_state > FNR_CONN_STATE_ESTABED) {
        return FNR_ECLOSING;
    }
    *out = conn;
    return FNR_OK;
}

// Takes the connection out of the wake-up queue into the active queue (a connection held by a
// running pass keeps its place).
void queue_active(fnr_engine_t *engine, fnr_conn_t *conn)
{
    (void)fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conns_pq_push error|conn:%p|", static_cast<void *>(conn));
    }
}

// The path IDs gone for good: the paths closing or closed, and the IDs the peer abandoned
// without this side ever having a path for them.
uint64_t closed_path_ids(fnr_conn_t *conn)
{
    uint64_t n = 0;
    fnr_path_t *p = nullptr;
    fnr_conn_for_each_path(conn, p)
    {
        n += p->state >= FNR_PATH_STATE_CLOSING ? 1 : 0;
    }
    for (uint64_t id = 0; id < FNR_ABANDONED_PATH_BITMAP_BITS; id++) {
        const bool abandoned = (conn->abandoned_path_ids[id / 64] >> (id % 64) & 1) != 0;
        if (abandoned && fnr_conn_find_path_by_path_id(conn, id) == nullptr) {
            n++;
        }
    }
    return n;
}

// Whether the connection can never open another path: every path ID up to the lifetime cap has
// had a path here (paths stay listed until the connection ends) or was abandoned by the peer, or
// the connection made as many paths as it ever may. A shortage short of that (CIDs or a grant
// not yet arrived) passes.
bool path_ids_spent(fnr_conn_t *conn)
{
    static_assert(FNR_MP_MAX_PATH_ID_CAP + 1 == FNR_ABANDONED_PATH_BITMAP_WORDS * 64,
                  "the bitmap covers every path ID up to the cap");
    if (conn->create_path_count >= FNR_MAX_PATHS_CREATED) {
        return true;
    }
    uint64_t gone[FNR_ABANDONED_PATH_BITMAP_WORDS];
    std::copy(std::begin(conn->abandoned_path_ids), std::end(conn->abandoned_path_ids), gone);
    fnr_path_t *p = nullptr;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->path_id <= FNR_MP_MAX_PATH_ID_CAP) {
            gone[p->path_id / 64] |= 1ULL << (p->path_id % 64);
        }
    }
    return std::all_of(std::begin(gone), std::end(gone), [](uint64_t w) { return w == ~0ULL; });
}

// PATHS_BLOCKED exists only in version 62; at most one per largest PTO.
void maybe_send_paths_blocked(fnr_conn_t *conn)
{
    if (conn->conn_settings.multipath_version != FNR_MULTIPATH_62) {
        return;
    }
    const uint64_t now = fnr_clock_now();
    const uint64_t pto = fnr_conn_get_max_pto(conn);
    if (conn->last_paths_blocked_time != 0 && now - conn->last_paths_blocked_time < pto) {
        return;
    }
    // The frame names the limit this side is blocked by: the largest path ID the peer granted.
    // (Announcing our own, larger limit would make the peer close the connection.)
    const uint64_t remote_tp = conn->remote_settings != nullptr ? conn->remote_settings->init_max_path_id : 0;
    const uint64_t value = std::max(conn->remote_max_path_id, remote_tp);
    if (fnr_write_paths_blocked_frame_to_packet(conn, value) == FNR_OK) {
        conn->last_paths_blocked_time = now;
        fnr_log(FNR_LOG_INFO, conn->log, "|PATHS_BLOCKED sent|max_path_id:%ui|", value);
    }
}

// The connection of `cid` and its path `path_id`, or the refusal of find_conn, -650 (need_mp: the
// connection does not run multipath), -653 no such path. The status calls need multipath, the
// field setters do not.
int find_path(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, bool need_mp, fnr_conn_t **conn_out,
              fnr_path_t **path_out)
{
    fnr_conn_t *conn = nullptr;
    int ret = find_conn(engine, cid, &conn);
    if (ret != FNR_OK) {
        return ret;
    }
    if (need_mp && !conn->enable_multipath) {
        fnr_log(FNR_LOG_WARN, conn->log, "|Multipath is not supported in connection|%p|", static_cast<void *>(conn));
        return FNR_EMP_OFF;
    }
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr) {
        if (need_mp) {
            fnr_log(FNR_LOG_WARN, conn->log, "|path is not found by path_id in connection|%p|%ui|",
                    static_cast<void *>(conn), path_id);
        } else {
            fnr_log(FNR_LOG_WARN, conn->log, "|path not found|conn:%p|path_id:%ui|", static_cast<void *>(conn),
                    path_id);
        }
        return FNR_ENO_PATH;
    }
    *conn_out = conn;
    *path_out = path;
    return FNR_OK;
}

int mark_path(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, uint32_t status)
{
    fnr_conn_t *conn = nullptr;
    fnr_path_t *path = nullptr;
    int ret = find_path(engine, cid, path_id, true, &conn, &path);
    if (ret != FNR_OK) {
        return ret;
    }
    // An abandoned path takes no status: its ID is gone on both sides.
    if (path->state >= FNR_PATH_STATE_CLOSING) {
        fnr_log(FNR_LOG_WARN, conn->log, "|path is closing, status not applied|path:%ui|state:%d|", path_id,
                static_cast<int>(path->state));
        return FNR_EPATH_STATE;
    }
    if (status == FNR_APP_PATH_STATUS_FROZEN) {
        if (conn->conn_settings.multipath_version != FNR_MULTIPATH_10) {
            fnr_log(FNR_LOG_WARN, conn->log, "|frozen status not expressible on multipath 0%d|path:%ui|",
                    static_cast<int>(conn->conn_settings.multipath_version), path_id);
            return FNR_EPATH_STATE;
        }
        if (path->state == FNR_PATH_STATE_ACTIVE && conn->active_path_count < 2) {
            fnr_log(FNR_LOG_WARN, conn->log, "|can not freeze the only active path|path:%ui", path_id);
            return FNR_ELAST_PATH;
        }
    }
    path->pending_status = status;
    if (path->state == FNR_PATH_STATE_INIT || path->state == FNR_PATH_STATE_VALIDATING) {
        path->status_flags |= FNR_PATH_STATUS_LOCAL_PENDING;
        return FNR_OK;
    }
    const uint64_t seq = path->status_seq_sent;
    ret = fnr_set_application_path_status(path, status, true);
    if (ret == FNR_OK && path->status_seq_sent != seq) {
        // The frame leaves with the connection's next send: ask for that send now, or an idle
        // connection would keep it until some timer or the application's next data woke it,
        // and the peer would go on sending on a path it was told to leave.
        queue_active(engine, conn);
        fnr_engine_wakeup_now(engine);
    }
    return ret;
}

// The scheduling hints (weight, DSCP mask): any path in any state, multipath on or off; they
// send nothing and take effect at the next scheduling decision.
template <typename Set>
int set_path_hint(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, Set set)
{
    fnr_conn_t *conn = nullptr;
    fnr_path_t *path = nullptr;
    int ret = find_path(engine, cid, path_id, false, &conn, &path);
    if (ret == FNR_OK) {
        set(conn, path);
    }
    return ret;
}

}  // namespace

// ---- the application's path calls --------------------------------------------------------------

int fnr_conn_create_path(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t *path_id, uint32_t initial_status)
{
    if (path_id == nullptr) {
        return FNR_EPARAM;
    }
    fnr_conn_t *conn = nullptr;
    int ret = find_conn(engine, cid, &conn);
    if (ret != FNR_OK) {
        return ret;
    }
    if (!conn->enable_multipath) {
        fnr_log(FNR_LOG_WARN, conn->log, "|Multipath is not supported in remote host, use the first path as default!|");
        return FNR_EMP_OFF;
    }
    uint64_t id = 0;
    if (fnr_conn_find_available_path_id(conn, &id) != FNR_OK) {
        if (path_ids_spent(conn)) {
            // Nothing will ever free an ID: no PATHS_BLOCKED, no readiness to wait for.
            fnr_log(FNR_LOG_WARN, conn->log, "|no path ID left, lifetime cap reached|paths_created:%ud|",
                    conn->create_path_count);
            return FNR_EPATH_ID_CAP;
        }
        conn->conn_flag |= FNR_CONN_FLAG_MP_WAIT_MP_READY;
        // No fault: the caller learns -651 and is told when a path can be made
        // (ready_to_create_path_notify); a client opening several paths at once meets it.
        fnr_log(FNR_LOG_INFO, conn->log, "|don't have available cid for new path|");
        maybe_send_paths_blocked(conn);
        return FNR_ENO_PATH_ID;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|find available path_id:%ui|", id);
    const uint32_t status =
        initial_status == FNR_APP_PATH_STATUS_STANDBY ? FNR_APP_PATH_STATUS_STANDBY : FNR_APP_PATH_STATUS_AVAILABLE;
    fnr_path_t *path = fnr_conn_create_path_inner(conn, nullptr, nullptr, status, id);
    if (path == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_path_create error|%ui|", id);
        return path_ids_spent(conn) ? FNR_EPATH_ID_CAP : FNR_EPATH_CREATE;
    }
    queue_active(engine, conn);
    fnr_engine_wakeup_now(engine);
    *path_id = path->path_id;
    return FNR_OK;
}

int fnr_conn_close_path(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id)
{
    fnr_conn_t *conn = nullptr;
    fnr_path_t *path = nullptr;
    int ret = find_path(engine, cid, path_id, true, &conn, &path);
    if (ret != FNR_OK) {
        return ret;
    }
    if (path->state == FNR_PATH_STATE_ACTIVE && conn->active_path_count < 2) {
        fnr_log(FNR_LOG_WARN, conn->log, "|abandon the only active path in connection|%p|%ui|",
                static_cast<void *>(conn), path_id);
        return FNR_ELAST_PATH;
    }
    if (path->state < FNR_PATH_STATE_CLOSING) {
        fnr_path_immediate_close(path);
    }
    queue_active(engine, conn);
    fnr_engine_conn_logic(engine, conn);
    return FNR_OK;
}

int fnr_conn_mark_path_standby(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id)
{
    return mark_path(engine, cid, path_id, FNR_APP_PATH_STATUS_STANDBY);
}

int fnr_conn_mark_path_available(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id)
{
    return mark_path(engine, cid, path_id, FNR_APP_PATH_STATUS_AVAILABLE);
}

int fnr_conn_mark_path_frozen(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id)
{
    return mark_path(engine, cid, path_id, FNR_APP_PATH_STATUS_FROZEN);
}

int fnr_conn_set_path_weight(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, uint32_t weight)
{
    return set_path_hint(engine, cid, path_id, [&](fnr_conn_t *conn, fnr_path_t *path) {
        path->weight = weight;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|set_path_weight|path_id:%ui|weight:%ud|", path_id, weight);
    });
}

int fnr_conn_set_path_dscp_mask(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, uint64_t dscp_mask)
{
    return set_path_hint(engine, cid, path_id, [&](fnr_conn_t *conn, fnr_path_t *path) {
        path->dscp_mask = dscp_mask;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|set_path_dscp_mask|path_id:%ui|dscp_mask:%ui|", path_id, dscp_mask);
    });
}

int fnr_conn_get_live_paths(fnr_engine_t *engine, const fnr_cid_t *cid, fnr_path_live_t *out, uint32_t cap,
                            uint32_t *count)
{
    if (engine == nullptr || cid == nullptr || count == nullptr || (out == nullptr && cap > 0)) {
        return FNR_EPARAM;
    }
    *count = 0;
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, cid);
    if (conn == nullptr) {
        return FNR_ENOCONN;
    }
    uint32_t n = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->state >= FNR_PATH_STATE_CLOSING) {
            continue;
        }
        if (n < cap) {
            fnr_path_live_t &e = out[n];
            e = fnr_path_live_t{};
            fnr_path_get_metrics(path, &e.metrics);
            if (path->peer_addrlen > 0 && path->peer_addrlen <= sizeof e.peer_addr) {
                memcpy(e.peer_addr, path->peer_addr, path->peer_addrlen);
                e.peer_addr_len = path->peer_addrlen;
            }
        }
        n++;
    }
    *count = n;
    return FNR_OK;
}

// ---- negotiation --------------------------------------------------------------------------------

int fnr_conn_enable_multipath(fnr_conn_t *conn)
{
    const fnr_trans_settings_t *local = conn->local_settings;
    const fnr_trans_settings_t *remote = conn->remote_settings;
    if (local == nullptr || remote == nullptr) {
        return 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_conn_enable_multipath|%d|%d|", static_cast<int>(local->enable_multipath),
            static_cast<int>(remote->enable_multipath));
    // A peer that offers multipath over a zero-length connection ID (either end's) breaks the
    // rule whether or not this end wants multipath: the packet that carried its transport
    // parameters has that ID.
    const uint32_t scid_len = conn->scid_set != nullptr ? conn->scid_set->user_cid.cid_len : 0;
    const uint32_t dcid_len = conn->dcid_set != nullptr ? conn->dcid_set->user_cid.cid_len : 0;
    if (remote->enable_multipath == 1 && (scid_len == 0 || dcid_len == 0)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|zero-length CID forbidden with multipath|scid:%ud|dcid:%ud|", scid_len,
                dcid_len);
        (void)fnr_conn_raise_error(conn, kErrProtocolViolation);
        return 0;
    }
    if (local->enable_multipath != 1 || remote->enable_multipath != 1) {
        return 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|1RTT_transport_params|max_path_id:local:%ui|max_path_id:remote:%ui|",
            local->init_max_path_id, remote->init_max_path_id);
    conn->local_max_path_id = local->init_max_path_id;
    conn->remote_max_path_id = remote->init_max_path_id;
    conn->curr_max_path_id = std::min(conn->local_max_path_id, conn->remote_max_path_id);
    return 1;
}

uint32_t fnr_conn_multipath_version_negotiation(fnr_conn_t *conn)
{
    if (conn->local_settings == nullptr || conn->remote_settings == nullptr) {
        return 0;
    }
    const uint32_t peer = conn->remote_settings->multipath_version;
    if (fnr_conn_check_multipath_version(peer) != FNR_OK || peer != conn->local_settings->multipath_version) {
        return 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|multipath version negotiation succeed on multipath 0%d|",
            static_cast<int>(peer));
    return peer;
}

int fnr_conn_try_to_enable_multipath(fnr_conn_t *conn)
{
    conn->enable_multipath = fnr_conn_enable_multipath(conn) != 0 ? 1 : 0;
    if (conn->enable_multipath) {
        const uint32_t v = fnr_conn_multipath_version_negotiation(conn);
        if (v == 0) {
            fnr_log(FNR_LOG_WARN, conn->log, "|multipath_version_negotiation err|");
            conn->enable_multipath = 0;
        } else {
            conn->conn_settings.multipath_version = v;
        }
    }
    if (!conn->enable_multipath) {
        return FNR_OK;
    }
    // Every path numbers its packets from 0 under the same 1-RTT keys, so the path ID goes into
    // the AEAD nonce (versions 10 and 62 build it alike: path ID in the 4 bytes before the
    // packet number). Path 0 keeps the RFC 9001 nonce, so packets sealed before this point
    // still open the same way.
    conn->pkt_crypto.multipath = 1;
    conn->conn_flag |= FNR_CONN_FLAG_MP_WAIT_MP_READY;
    const uint64_t last = std::min(conn->curr_max_path_id, FNR_MP_MAX_PATH_ID_CAP);
    if (last < 1) {
        return FNR_OK;
    }
    return fnr_conn_add_path_cid_sets(conn, 1, last);
}

int fnr_conn_check_multipath_version(uint32_t version)
{
    return version == FNR_MULTIPATH_10 || version == FNR_MULTIPATH_62 ? FNR_OK : FNR_EMP_VERSION;
}

// ---- maximum path IDs ---------------------------------------------------------------------------

int fnr_conn_check_local_path_id(const fnr_conn_t *conn, uint64_t path_id)
{
    return path_id > conn->local_max_path_id ? -10 : 0;
}

int fnr_conn_check_max_path_id_frame(const fnr_conn_t *conn, uint64_t value)
{
    const uint64_t remote_init = conn->remote_settings != nullptr ? conn->remote_settings->init_max_path_id : 0;
    if (value > kMaxPathIdFrameValue) {
        return 2;
    }
    if (value < remote_init) {
        return 3;
    }
    if (value <= conn->remote_max_path_id) {
        return 1;
    }
    return 0;
}

uint64_t fnr_conn_auto_raise_max_path_id(fnr_conn_t *conn)
{
    const uint64_t limit = std::min(conn->conn_settings.max_path_id_limit, FNR_MP_MAX_PATH_ID_CAP);
    if (limit == 0 || conn->local_max_path_id >= limit) {
        return 0;
    }
    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr || path->send_ctl == nullptr) {
        return 0;
    }
    const uint64_t max_ack_delay = conn->remote_settings != nullptr ? conn->remote_settings->max_ack_delay : 25;
    const uint64_t pto = path->send_ctl->ctl_srtt + std::max<uint64_t>(4 * path->send_ctl->ctl_rttvar, 2000) +
                         max_ack_delay * 1000;
    const uint64_t now = fnr_clock_now();
    if (conn->last_max_path_id_raise_time != 0 && now - conn->last_max_path_id_raise_time < pto) {
        return 0;
    }
    const uint64_t old_local = conn->local_max_path_id;
    const uint64_t raised = std::min(old_local + kAutoRaiseStep, limit);
    // The newly usable path IDs need their CID sets before the peer announces CIDs for them.
    const uint64_t usable = std::min({raised, conn->remote_max_path_id, FNR_MP_MAX_PATH_ID_CAP});
    if (conn->curr_max_path_id < usable) {
        if (fnr_conn_add_path_cid_sets(conn, conn->curr_max_path_id + 1, usable) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|add_path_cid_sets_error|");
            return 0;
        }
        conn->curr_max_path_id = usable;
    }
    conn->last_max_path_id_raise_time = now;
    conn->local_max_path_id = raised;
    return conn->local_max_path_id;
}

void fnr_conn_replace_path_id(fnr_conn_t *conn, uint64_t path_id)
{
    if (!conn->enable_multipath || conn->conn_state > FNR_CONN_STATE_ESTABED) {
        return;
    }
    // The limit this side started with plus one for every ID gone: the same count on both sides
    // whatever order the peer's MAX_PATH_ID and PATH_ABANDON arrive in (a reciprocal grant that
    // came first has already raised the limit to it).
    const uint64_t initial =
        conn->local_settings != nullptr ? conn->local_settings->init_max_path_id : conn->conn_settings.init_max_path_id;
    const uint64_t want = initial + closed_path_ids(conn);
    if (want > FNR_MP_MAX_PATH_ID_CAP && conn->local_max_path_id >= FNR_MP_MAX_PATH_ID_CAP) {
        fnr_log(FNR_LOG_WARN, conn->log, "|path ID not replaced, lifetime cap reached|path_id:%ui|local_max:%ui|",
                path_id, conn->local_max_path_id);
        return;
    }
    const uint64_t target = std::min(want, FNR_MP_MAX_PATH_ID_CAP);
    if (target <= conn->local_max_path_id) {
        return;
    }
    conn->local_max_path_id = target;
    fnr_log(FNR_LOG_INFO, conn->log, "|MAX_PATH_ID replaces closed path|path_id:%ui|new_local_max:%ui|", path_id,
            conn->local_max_path_id);
    int ret = fnr_write_max_path_id_to_packet(conn);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_path_id_to_packet error|ret:%d|", ret);
    }
    const uint64_t usable = std::min({conn->local_max_path_id, conn->remote_max_path_id, FNR_MP_MAX_PATH_ID_CAP});
    if (conn->curr_max_path_id < usable) {
        if (fnr_conn_add_path_cid_sets(conn, conn->curr_max_path_id + 1, usable) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|add_path_cid_sets_error|");
            return;
        }
        conn->curr_max_path_id = usable;
    }
}

int fnr_conn_check_both_multipath(uint64_t a, uint64_t b) { return a != 0 && b != 0 ? 0 : -10; }
