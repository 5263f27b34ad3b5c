/*
 * Runs the network paths of a QUIC connection from creation to removal, deciding which packets
 * wait on which path and how good each path is. A path is created and initialised (path 0 active
 * at once, the others after a PATH_CHALLENGE), then goes through validating, active and closing to
 * closed, with fnr_path_set_state keeping the connection's count of active paths in step. The send
 * control and the send queue reach back through hook tables whose context is the connection, and
 * find the path by its ID. Packets wait on per-path lists whose bytes are summed in
 * scheduled_bytes. When a path freezes, goes dark or is closed at once, its queued and
 * unacknowledged packets go back to the connection's send queue so that another path can carry
 * them.
 */
#include "quic/multipath/path.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/format.h"
#include "quic/common/random.h"
#include "quic/multipath/path_api.h"
#include "quic/multipath/scheduler.h"
#include "quic/recovery/ack_processing.h"
#include "quic/transport/cid.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

// One table for the whole process, borrowed and not copied, so it must outlive its use. Both the
// table and the single hook may be null, and callers here test both. Set it before the first path
// is created: fnr_path_create copies the send-control hooks out of it, and a later table does not
// reach send controls already made.
const fnr_path_conn_hooks_t *g_hooks = nullptr;

// Indexed by the path state, so the order must follow the state enum; fnr_path_state_to_str stops
// at FNR_PATH_STATE_CLOSED, the last entry.
constexpr const char *kStateNames[] = {"init", "validating", "active", "closing", "closed"};
// Indexed by list number in sq_for_each_path_list. The reinjection list comes last because list_of
// maps it after the schedule lists.
constexpr const char *kListNames[] = {"path_send", "path_high_pri", "path_lost", "path_pto_probe", "path_reinj"};

// Any index from FNR_PATH_LIST_N up gives the reinjection list, so a loop from 0 to
// FNR_SNDQ_PATH_LIST_REINJ inclusive visits all the lists of a path. A number too large is not
// rejected.
fnr_list_head_t *list_of(fnr_path_t *path, uint32_t index)
{
    return index < FNR_PATH_LIST_N ? &path->schedule_lists[index] : &path->reinj_list;
}

// The text is built on first use: a length of 0 marks it as stale. Code that changes one of the
// path's addresses must therefore set addr_str_len to 0, or logs go on showing the old address.
const char *addr_text(fnr_path_t *path)
{
    if (path->addr_str_len == 0 && g_hooks != nullptr && g_hooks->describe_addr != nullptr) {
        g_hooks->describe_addr(path->conn, path);
    }
    return path->addr_str;
}

// Writes into the caller's buffer, so a log call that prints two CIDs needs two buffers.
const char *cid_text(const fnr_cid_t *cid, char *buf, size_t size) { return fnr_cid_str_write(cid, buf, size); }

// ---- send-control hooks of the path code (ctx = connection) ----

fnr_send_ctl_t *hook_find_send_ctl(void *ctx, uint64_t path_id)
{
    // Null covers two cases alike: no path of that ID, and a path without a send control.
    fnr_path_t *p = fnr_conn_find_path_by_path_id(static_cast<fnr_conn_t *>(ctx), path_id);
    return p != nullptr ? p->send_ctl : nullptr;
}

// The initial path, and an ID that no longer has a path, take the answer of the connection's own
// flag. Another path counts as validated once its state is past validating, which includes closing
// and closed.
bool hook_path_addr_validated(void *ctx, const fnr_send_ctl_t *ctl)
{
    auto *conn = static_cast<fnr_conn_t *>(ctx);
    fnr_path_t *p = fnr_conn_find_path_by_path_id(conn, ctl->ctl_path_id);
    if (p == nullptr || fnr_path_is_initial(p)) {
        return (conn->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED) != 0;
    }
    return p->state > FNR_PATH_STATE_VALIDATING;
}

// The send control is not looked at, so the paths of one connection share one idle timeout. The
// hook, if set, wins over the connection's setting.
uint64_t hook_idle_timeout_ms(void *ctx, const fnr_send_ctl_t *ctl)
{
    (void)ctl;
    auto *conn = static_cast<fnr_conn_t *>(ctx);
    if (g_hooks != nullptr && g_hooks->idle_timeout_ms != nullptr) {
        return g_hooks->idle_timeout_ms(conn);
    }
    return conn->conn_settings.idle_time_out;
}

uint64_t hook_max_pto(void *ctx) { return fnr_conn_max_pto(static_cast<fnr_conn_t *>(ctx)); }

// The send control knows its path only by ID; if the path is gone, the PTO is ignored here.
void hook_path_pto(void *ctx, fnr_send_ctl_t *ctl, uint64_t now)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(static_cast<fnr_conn_t *>(ctx), ctl->ctl_path_id);
    if (p != nullptr) {
        fnr_path_on_pto(p, now);
    }
}

void hook_path_acked(void *ctx, fnr_send_ctl_t *ctl)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(static_cast<fnr_conn_t *>(ctx), ctl->ctl_path_id);
    if (p != nullptr) {
        fnr_path_on_acked(p);
    }
}

// The sequence number of the last PATH_STATUS sent for a path; -653 when the path is gone.
int hook_path_status_seq(void *ctx, uint64_t path_id, uint64_t *latest)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(static_cast<fnr_conn_t *>(ctx), path_id);
    if (p == nullptr) {
        return FNR_ENO_PATH;
    }
    *latest = p->status_seq_sent;
    return 0;
}

// A lost PATH_CHALLENGE counts as an attempt in the same counter that fnr_path_on_pto raises, so
// losses and PTOs together add up to the limit.
void hook_path_challenge_lost(void *ctx, uint64_t path_id)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(static_cast<fnr_conn_t *>(ctx), path_id);
    if (p != nullptr) {
        (void)fnr_path_validation_on_retx(p);
    }
}

// The order matters: the shared table is copied first and the entries of this code are written
// over it, so they win. Hooks left from the shared table are also called with the connection as
// their context.
fnr_send_ctl_hooks_t send_ctl_hooks_for(fnr_conn_t *conn)
{
    fnr_send_ctl_hooks_t h{};
    if (g_hooks != nullptr && g_hooks->send_ctl_hooks != nullptr) {
        h = *g_hooks->send_ctl_hooks;
    }
    h.ctx = conn;
    h.find_send_ctl = hook_find_send_ctl;
    h.path_addr_validated = hook_path_addr_validated;
    h.path_idle_timeout_ms = hook_idle_timeout_ms;
    h.max_pto = hook_max_pto;
    h.path_challenge_lost = hook_path_challenge_lost;
    h.path_pto = hook_path_pto;
    h.path_status_seq = hook_path_status_seq;
    h.path_acked = hook_path_acked;
    return h;
}

// ---- send-queue hooks (ctx = connection) ----

void sq_path_list_remove(void *ctx, fnr_packet_out_t *po)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(static_cast<fnr_conn_t *>(ctx), po->po_path_id);
    if (p != nullptr) {
        // Going through the path takes the packet's bytes off scheduled_bytes; a bare list removal
        // would leave them counted.
        fnr_path_schedule_list_remove(p, po);
    } else {
        // No path of that id: the flag cannot be counted anywhere; just leave the list.
        fnr_list_del(&po->po_link);
        po->po_flag &= ~FNR_POF_IN_PATH_LIST;
    }
}

void sq_for_each_path_list(void *ctx, fnr_send_queue_path_list_fn fn, void *arg)
{
    auto *conn = static_cast<fnr_conn_t *>(ctx);
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
            // The view lives on the stack for one call, so the callback must not keep its address.
            fnr_send_queue_path_list_t l{list_of(p, i), kListNames[i], i};
            fn(arg, &l);
        }
    }
}

// A snapshot for the frame writers, which get its address. Callers copy w.status_seq back into
// status_seq_sent after the write; without that the next frame would start from an old number.
fnr_frame_writer_path_t writer_view(const fnr_path_t *path, uint32_t status)
{
    fnr_frame_writer_path_t w{};
    w.path_id = path->path_id;
    w.status_seq = path->status_seq_sent;
    w.app_status = status;
    memcpy(w.challenge_data, path->challenge_data, sizeof(w.challenge_data));
    return w;
}

// Starts the wait between closing and closed: three times the largest PTO among the active paths,
// for example 300 ms for a PTO of 100 ms. Callers move the path out of active first, so its own
// PTO does not count. A timer already running is left alone, so a repeated close does not prolong
// the wait.
void arm_draining(fnr_path_t *path)
{
    if (path->send_ctl == nullptr) {
        return;
    }
    fnr_timer_manager_t *tm = &path->send_ctl->ctl_timer_manager;
    if (!fnr_timer_is_set(tm, FNR_TIMER_PATH_DRAINING)) {
        fnr_timer_set(tm, FNR_TIMER_PATH_DRAINING, fnr_clock_now(), 3 * fnr_conn_max_pto(path->conn));
    }
}

// The sets of local and of peer connection IDs each keep a state per path ID, and both must change
// together. Either set may be missing.
void set_cid_sets_state(fnr_path_t *path, uint32_t index)
{
    fnr_conn_t *conn = path->conn;
    if (conn->scid_set != nullptr) {
        fnr_cid_set_set_path_state(conn->scid_set, path->path_id, index);
    }
    if (conn->dcid_set != nullptr) {
        fnr_cid_set_set_path_state(conn->dcid_set, path->path_id, index);
    }
}

// A closing path's ID is never used again: the peer gets a new one in its place, once per path.
void replace_path_id(fnr_path_t *path)
{
    if (path->path_id_replaced) {
        return;
    }
    // Marked before the call, so a path that is first abandoned and later closed at once asks for
    // just one replacement.
    path->path_id_replaced = 1;
    fnr_conn_replace_path_id(path->conn, path->path_id);
}

// Percentage, for example 1 lost of 20 sent gives 5.0. With nothing sent it is 0, which avoids a
// division by zero and makes an unused window look loss-free.
double window_rate(uint32_t lost, uint32_t sent) { return sent == 0 ? 0.0 : lost * 100.0 / sent; }

// A path's loss windows as of `now`. They turn over only when the path sends (every 5 srtt), so
// on a path that went quiet they would keep their last rate for good: one PTO probe on an idle
// standby path reads as 100% loss, the path falls to the lowest class and is never sent on
// again to correct it. A window older than its turn is read as turned: the current one becomes
// the previous one after 5 srtt, and both are empty after 10.
struct LossWindows {
    uint32_t lost, sent, lost_prev, sent_prev;
};

// Works on a copy and leaves the send control's counters untouched. With an srtt of 20 ms the span
// is 100 ms: up to 100 ms after the window's start the counters are returned as they are, from 100
// ms the current window reads as the previous one, and from 200 ms both read as empty.
LossWindows loss_windows(const fnr_send_ctl_t *c, uint64_t now)
{
    LossWindows w{c->ctl_win_lost, c->ctl_win_sent, c->ctl_win_lost_prev, c->ctl_win_sent_prev};
    const uint64_t span = 5 * c->ctl_srtt;
    // A window that never started, or a path without an srtt, gives no moment at which to turn, so
    // the counters stand.
    if (c->ctl_win_start == 0 || span == 0 || now < c->ctl_win_start + span) {
        return w;
    }
    w.lost_prev = w.lost;
    w.sent_prev = w.sent;
    w.lost = 0;
    w.sent = 0;
    if (now >= c->ctl_win_start + 2 * span) {
        w.lost_prev = 0;
        w.sent_prev = 0;
    }
    return w;
}

// Read with memcpy because the address may lie in a plain byte buffer with no alignment for a
// sockaddr.
uint16_t sa_family_of(const void *a)
{
    sa_family_t f;
    memcpy(&f, a, sizeof(f));
    return f;
}

// Compares family and address; with_port also the port.
bool sockaddr_cmp(const void *a, const void *b, bool with_port)
{
    uint16_t fa = sa_family_of(a);
    if (fa != sa_family_of(b)) {
        return false;
    }
    if (fa == AF_INET6) {
        sockaddr_in6 x, y;
        memcpy(&x, a, sizeof(x));
        memcpy(&y, b, sizeof(y));
        // Only the address bytes and, if asked, the port decide; flow label and scope ID are not
        // compared. Ports stay in network order, which is enough for a test of equality.
        return memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 && (!with_port || x.sin6_port == y.sin6_port);
    }
    if (fa == AF_INET) {
        sockaddr_in x, y;
        memcpy(&x, a, sizeof(x));
        memcpy(&y, b, sizeof(y));
        return x.sin_addr.s_addr == y.sin_addr.s_addr && (!with_port || x.sin_port == y.sin_port);
    }
    // Any other family compares as unequal, even with itself, so an unset address matches nothing.
    return false;
}

// If the buffer is too small, neither the buffer nor *len is written. An address not yet known has
// length 0 and is reported as success with *len 0.
int copy_addr_out(const uint8_t *addr, uint32_t addrlen, void *buf, size_t size, uint32_t *len)
{
    if (size < addrlen) {
        return FNR_ENOBUF;
    }
    memcpy(buf, addr, addrlen);
    if (len != nullptr) {
        *len = addrlen;
    }
    return 0;
}

// True if the ID has no bit in the connection's bitmap; the last one that has is
// FNR_ABANDONED_PATH_BITMAP_BITS - 1. For larger IDs abandonment is not recorded. The level only
// chooses how the log line is written.
bool abandoned_bitmap_saturated(fnr_conn_t *conn, uint64_t path_id, uint32_t level)
{
    if (path_id < FNR_ABANDONED_PATH_BITMAP_BITS) {
        return false;
    }
    if (level == FNR_LOG_WARN) {
        fnr_log(FNR_LOG_WARN, conn->log,
                "|abandoned bitmap saturated|path_id %ui >= %d|silent-ignore semantics degraded|TODO bump "
                "FNR_ABANDONED_PATH_BITMAP_BITS or switch to hash set|",
                path_id, FNR_ABANDONED_PATH_BITMAP_BITS);
    } else {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|abandoned bitmap saturated|path_id %ui >= %d|silent-ignore semantics degraded|TODO bump "
                "FNR_ABANDONED_PATH_BITMAP_BITS or switch to hash set|",
                path_id, FNR_ABANDONED_PATH_BITMAP_BITS);
    }
    return true;
}

// Also runs on a path whose creation stopped half way, where the parts not yet made are still null
// from calloc. The pointers are cleared so that nothing reaches a freed part through the path.
void free_path_parts(fnr_path_t *path)
{
    fnr_send_ctl_destroy(path->send_ctl);
    path->send_ctl = nullptr;
    fnr_pn_ctl_destroy(path->pn_ctl);
    path->pn_ctl = nullptr;
    fnr_recv_timestamps_destroy(path->recv_timestamps);
    path->recv_timestamps = nullptr;
}

}  // namespace

// ---- seams --------------------------------------------------------------------------------------

void fnr_path_set_conn_hooks(const fnr_path_conn_hooks_t *hooks) { g_hooks = hooks; }

// Lets the send queue take a packet off a path's list with the byte count kept right, and walk all
// the path lists of the connection. The context is the connection, which must outlive the queue's
// use of the table.
fnr_send_queue_hooks_t fnr_path_send_queue_hooks(fnr_conn_t *conn)
{
    fnr_send_queue_hooks_t h{};
    h.ctx = conn;
    h.path_list_remove = sq_path_list_remove;
    h.for_each_path_list = sq_for_each_path_list;
    return h;
}

// With a raise_error hook set, the hook takes over entirely and nothing below it runs.
void fnr_conn_raise_path_error(fnr_conn_t *conn, uint64_t code)
{
    if (g_hooks != nullptr && g_hooks->raise_error != nullptr) {
        g_hooks->raise_error(conn, code);
        return;
    }
    // The first error stays: a later one must not replace the code with which the connection is
    // being closed.
    if (conn->conn_err != 0) {
        return;
    }
    conn->conn_err = code;
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "local error";
    }
    conn->conn_flag |= FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_CLOSING_NOTIFY;
    fnr_log(FNR_LOG_ERROR, conn->log, "|conn:%p|err:0x%xi|%s|", (void *)conn, code, conn->conn_close_msg);
}

// ---- creation and lookup ------------------------------------------------------------------------

fnr_path_t *fnr_path_create(fnr_conn_t *conn, const fnr_cid_t *scid, const fnr_cid_t *dcid, uint64_t path_id)
{
    // An ID is refused only if it lies beyond both limits. With an initial maximum of 4 and a
    // local maximum of 8, ID 6 passes and ID 9 fails. Before the peer's settings are known the
    // initial maximum counts as 0.
    uint64_t init_max = conn->remote_settings != nullptr ? conn->remote_settings->init_max_path_id : 0;
    if (path_id > init_max && path_id > conn->local_max_path_id) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|path_id %ui out of range|init=%ui|local=%ui|", path_id, init_max,
                conn->local_max_path_id);
        return nullptr;
    }
    // The bitmap test comes first because fnr_conn_is_path_abandoned repeats it and would log the
    // same warning again. An ID beyond the bitmap is not refused here.
    if (!abandoned_bitmap_saturated(conn, path_id, FNR_LOG_WARN) && fnr_conn_is_path_abandoned(conn, path_id)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|refuse to recycle abandoned path_id|%ui|", path_id);
        return nullptr;
    }
    // Without a CID from the caller, the set must hold a spare one for this path ID. This and the
    // next test run before any allocation, so a refusal leaves nothing to undo.
    if (scid == nullptr && (conn->scid_set == nullptr || !fnr_cid_set_has_unused_cid(conn->scid_set, path_id))) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|no unused scid for path_id|%ui|", path_id);
        return nullptr;
    }
    if (dcid == nullptr && (conn->dcid_set == nullptr || !fnr_cid_set_has_unused_cid(conn->dcid_set, path_id))) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|no unused dcid for path_id|%ui|", path_id);
        return nullptr;
    }
    // create_path_count is not lowered when a path closes or is destroyed, so this limits the
    // paths made over the connection's whole life and not those open at the same time.
    if (conn->create_path_count >= FNR_MAX_PATHS_CREATED) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|hard cap reached|%d paths active, cap=%d|", (int)conn->create_path_count,
                FNR_MAX_PATHS_CREATED);
        return nullptr;
    }

    // The zeroed memory is relied on: parts not made are null, address lengths are 0, and no flag
    // or attempt is set.
    auto *path = static_cast<fnr_path_t *>(calloc(1, sizeof(fnr_path_t)));
    if (path == nullptr) {
        return nullptr;
    }
    path->path_id = path_id;
    path->app_status = FNR_APP_PATH_STATUS_AVAILABLE;
    path->pending_status = FNR_APP_PATH_STATUS_AVAILABLE;
    path->peer_status = FNR_APP_PATH_STATUS_AVAILABLE;
    path->peer_pending_status = FNR_APP_PATH_STATUS_AVAILABLE;
    path->conn = conn;
    fnr_list_init(&path->link);
    for (auto &l : path->schedule_lists) {
        fnr_list_init(&l);
    }
    fnr_list_init(&path->reinj_list);

    path->pn_ctl = fnr_pn_ctl_create(conn);
    // From here each step runs only if the ones before it succeeded, and all failures meet at the
    // single cleanup below. A new step must keep to this by testing and setting ok.
    bool ok = path->pn_ctl != nullptr;
    if (ok && conn->local_settings != nullptr &&
        (conn->local_settings->ack_timestamp_flags & FNR_TP_ACK_TIMESTAMP_ON) != 0) {
        // Receive timestamps are kept only if the local settings turn ACK timestamps on; otherwise
        // the pointer stays null.
        path->recv_timestamps = fnr_recv_timestamps_create();
        ok = path->recv_timestamps != nullptr;
    }
    if (ok) {
        fnr_send_ctl_hooks_t h = send_ctl_hooks_for(conn);
        path->send_ctl = fnr_send_ctl_create(conn, path, path_id, &h);
        ok = path->send_ctl != nullptr;
    }

    char buf[FNR_CID_STR_LEN];
    if (ok && scid != nullptr) {
        // The search gets a copy, so the caller's CID stays as it is.
        fnr_cid_t probe = *scid;
        fnr_cid_node_t *node =
            conn->scid_set != nullptr ? fnr_cid_set_search_cid_in_path(conn->scid_set, &probe, path_id) : nullptr;
        if (node == nullptr) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|invalid scid:%s|", cid_text(scid, buf, sizeof(buf)));
            ok = false;
        } else {
            // A CID that is already in use is accepted and not moved on again, as happens when the
            // caller names one taken earlier.
            if (node->state == FNR_CID_UNUSED) {
                (void)fnr_cid_switch_to_next_state(conn->scid_set, node, FNR_CID_USED, path_id);
            }
            // Copied from the set's node and not from the argument, so the path gets the sequence
            // number and token stored there.
            fnr_cid_copy(&path->scid, &node->cid);
        }
    } else if (ok && fnr_cid_set_get_unused_cid(conn->scid_set, &path->scid, path_id) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|conn don't have available scid|");
        ok = false;
    }
    // Unlike the source CID, a destination CID given by the caller is taken as it is, without a
    // look into the set.
    if (ok && dcid != nullptr) {
        fnr_cid_copy(&path->dcid, dcid);
    } else if (ok && fnr_cid_set_get_unused_cid(conn->dcid_set, &path->dcid, path_id) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|MP|conn don't have available dcid|");
        ok = false;
    }
    // The path is not yet linked or counted, so it is freed directly and not through
    // fnr_path_destroy, which would unlink it. A source CID already switched to used stays used.
    if (!ok) {
        free_path_parts(path);
        free(path);
        return nullptr;
    }
    // Nothing below can fail. The CID sets, the path list and the creation count change only now,
    // so a failed creation leaves these three alone.
    set_cid_sets_state(path, FNR_CID_SET_PATH_USED);
    path->create_time = fnr_clock_now();
    path->path_mtu = conn->pmtud_pkt_size;
    path->path_mtu_probing = conn->pmtud_probe_size;
    fnr_list_add_tail(&path->link, &conn->conn_paths_list);
    conn->create_path_count++;
    char buf2[FNR_CID_STR_LEN];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|dcid:%s|scid:%s|create_path_count:%ud|", path_id,
            cid_text(&path->dcid, buf, sizeof(buf)), cid_text(&path->scid, buf2, sizeof(buf2)),
            conn->create_path_count);
    return path;
}

// Gives the path its addresses and its first state. On an error the path is left linked in its
// initial state, and the caller must remove it, as fnr_conn_create_path_inner does.
int fnr_path_init(fnr_path_t *path, fnr_conn_t *conn)
{
    // The connection's addresses serve as a starting point; on a server,
    // fnr_conn_server_init_path_addr can replace them. An address the connection does not know yet
    // leaves the path's own unset.
    if (conn->peer_addrlen != 0) {
        memcpy(path->peer_addr, conn->peer_addr, conn->peer_addrlen);
        path->peer_addrlen = conn->peer_addrlen;
        path->addr_str_len = 0;
    }
    if (conn->local_addrlen != 0) {
        memcpy(path->local_addr, conn->local_addr, conn->local_addrlen);
        path->local_addrlen = conn->local_addrlen;
        path->addr_str_len = 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|conn_addr:%s|cp_addr_len:%d|path_addr:%s|pp_addr_len:%d|",
            path->path_id, conn->addr_str, (int)conn->peer_addrlen, addr_text(path), (int)path->peer_addrlen);
    // Path 0 needs no PATH_CHALLENGE and is active at once, so its count of validated paths is
    // raised here. For the others fnr_path_validate does that.
    if (path->path_id == 0) {
        fnr_path_set_state(path, FNR_PATH_STATE_ACTIVE);
        conn->validated_path_count++;
    } else {
        // Without a random generator ret stays -1 and the path fails: an answer to a challenge
        // proves something only if the data could not be guessed.
        int ret = -1;
        if (conn->engine != nullptr && conn->engine->rand_generator != nullptr) {
            ret = fnr_get_random(conn->engine->rand_generator, path->challenge_data, sizeof(path->challenge_data));
        }
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_generate_path_challenge_data error|%d|", ret);
            return ret;
        }
        // Must come after the random bytes are drawn, since the view copies challenge_data. The
        // last argument of the write tells whether the path starts as standby.
        fnr_frame_writer_path_t w = writer_view(path, path->app_status);
        ret = fnr_write_path_challenge_frame_to_packet(conn, &w, path->app_status == FNR_APP_PATH_STATUS_STANDBY);
        // Taken back before ret is looked at, so a sequence number that a failed write has used up
        // is not given out twice.
        path->status_seq_sent = w.status_seq;
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_path_challenge_frame_to_packet error|%d|", ret);
            return ret;
        }
        // Only once the challenge is written: the PTO and loss handling counts attempts for
        // validating paths alone.
        fnr_path_set_state(path, FNR_PATH_STATE_VALIDATING);
    }
    char b1[FNR_CID_STR_LEN], b2[FNR_CID_STR_LEN];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|dcid:%s|scid:%s|state:%d|", path->path_id,
            cid_text(&path->dcid, b1, sizeof(b1)), cid_text(&path->scid, b2, sizeof(b2)), (int)path->state);
    return 0;
}

// Frees the path with what it owns, without telling the application or the peer. It does not clear
// conn_initial_path, so whoever destroys that path must do it.
void fnr_path_destroy(fnr_path_t *path)
{
    if (path == nullptr) {
        return;
    }
    fnr_path_schedule_lists_free(path);
    free_path_parts(path);
    // A path destroyed while still active has to leave the count here. One that was moved to
    // closed before has already left it through fnr_path_set_state.
    if (path->state == FNR_PATH_STATE_ACTIVE && path->conn != nullptr && path->conn->active_path_count > 0) {
        path->conn->active_path_count--;
    }
    fnr_list_del(&path->link);
    free(path);
}

// Prepares the list head and then makes path 0 from the user CIDs of the two sets. The head must
// be ready before the creation, which appends to it.
int fnr_conn_init_paths_list(fnr_conn_t *conn)
{
    fnr_list_init(&conn->conn_paths_list);
    conn->conn_initial_path = nullptr;
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : nullptr;
    const fnr_cid_t *dcid = conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : nullptr;
    fnr_path_t *p = fnr_conn_create_path_inner(conn, scid, dcid, FNR_APP_PATH_STATUS_AVAILABLE, 0);
    if (p == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_create_path_inner fail|");
        return FNR_EPATH_CREATE;
    }
    // Set only after path 0 is complete. Until then fnr_path_is_initial finds null here and goes
    // by ID 0 instead.
    conn->conn_initial_path = p;
    return 0;
}

void fnr_conn_destroy_paths_list(fnr_conn_t *conn)
{
    // A null link means that the list was never set up, as in a zeroed connection, and there is
    // nothing to walk.
    if (conn->conn_paths_list.next == nullptr) {
        return;
    }
    // Starts from the head each time, because destroying a path unlinks and frees the node just
    // read.
    while (!fnr_list_empty(&conn->conn_paths_list)) {
        fnr_path_destroy(fnr_path_from_link(conn->conn_paths_list.next));
    }
    conn->conn_initial_path = nullptr;
}

fnr_path_t *fnr_conn_create_path_inner(fnr_conn_t *conn, const fnr_cid_t *scid, const fnr_cid_t *dcid,
                                       uint32_t app_status, uint64_t path_id)
{
    fnr_path_t *path = fnr_path_create(conn, scid, dcid, path_id);
    if (path == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_path_create error|");
        return nullptr;
    }
    // Stored before fnr_path_init, which passes the status on with the first challenge. A value
    // outside the range is ignored and the path stays available.
    if (app_status >= FNR_APP_PATH_STATUS_STANDBY && app_status <= FNR_APP_PATH_STATUS_FROZEN) {
        path->app_status = static_cast<fnr_app_path_status_t>(app_status);
    }
    int ret = fnr_path_init(path, conn);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_path_init error|%d|", ret);
        // Leaves no partial path: unlink and free what was made. The creation still counts
        // against the lifetime cap, and the CIDs taken stay used.
        fnr_path_set_state(path, FNR_PATH_STATE_CLOSED);
        fnr_path_destroy(path);
        return nullptr;
    }
    return path;
}

fnr_path_t *fnr_conn_find_path_by_path_id(fnr_conn_t *conn, uint64_t path_id)
{
    // An unprepared list has null links, and walking it would follow them; such a connection
    // simply has no paths.
    if (conn->conn_paths_list.next == nullptr) {
        return nullptr;
    }
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->path_id == path_id) {
            return p;
        }
    }
    return nullptr;
}

fnr_path_t *fnr_conn_find_path_by_scid(fnr_conn_t *conn, const fnr_cid_t *cid)
{
    // A client's first packets carry an ID that is not in the server's own set: the one the client
    // chose, or the one from the server's Retry. Both belong to the initial path and must be
    // tested before the set is searched.
    if (conn->conn_type == FNR_CONN_TYPE_SERVER &&
        (fnr_cid_cmp(cid, &conn->orig_dcid) == 0 ||
         ((conn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) != 0 && fnr_cid_cmp(cid, &conn->retry_scid) == 0))) {
        return conn->conn_initial_path;
    }
    if (conn->scid_set == nullptr) {
        return nullptr;
    }
    // The search works on a copy, and the path is then looked up by that copy's path_id. The
    // result is also null for a CID whose path does not exist yet.
    fnr_cid_t probe = *cid;
    if (fnr_cid_set_search_cid(conn->scid_set, &probe) == nullptr) {
        return nullptr;
    }
    return fnr_conn_find_path_by_path_id(conn, probe.path_id);
}

// Compares IDs and not pointers. Before conn_initial_path is set, ID 0 stands for the initial
// path, so hooks that fire during its creation get the right answer.
bool fnr_path_is_initial(const fnr_path_t *path)
{
    const fnr_path_t *init = path->conn->conn_initial_path;
    return init != nullptr ? path->path_id == init->path_id : path->path_id == 0;
}

uint64_t fnr_path_get_idle_timeout(const fnr_path_t *path) { return hook_idle_timeout_ms(path->conn, path->send_ctl); }

// Keeps active_path_count equal to the number of paths in the active state: validating to active
// adds one, active to closing takes one off. Writing path->state directly would break that. Any
// change of state is accepted, and timers, packets and notices are left to the callers.
void fnr_path_set_state(fnr_path_t *path, fnr_path_state_t state)
{
    if (path->state == state) {
        return;
    }
    fnr_conn_t *conn = path->conn;
    if (path->state == FNR_PATH_STATE_ACTIVE) {
        assert(conn->active_path_count > 0);
        conn->active_path_count--;
    }
    if (state == FNR_PATH_STATE_ACTIVE) {
        conn->active_path_count++;
    }
    path->state = state;
}

// For an srtt of 50 ms, an rttvar of 5 ms and a peer delay of 25 ms this gives 50 + 20 + 25 = 95
// ms, if the granularity is below 20 ms. The backoff after repeated PTOs is not part of it.
// Without a send control the result is 0.
uint64_t fnr_path_pto(const fnr_path_t *path)
{
    const fnr_send_ctl_t *c = path->send_ctl;
    if (c == nullptr) {
        return 0;
    }
    return c->ctl_srtt + std::max<uint64_t>(4 * c->ctl_rttvar, FNR_SEND_CTL_GRANULARITY) +
           fnr_send_ctl_peer_max_ack_delay(c);
}

// Looks at active paths only and returns 0 if there is none.
uint64_t fnr_conn_max_pto(fnr_conn_t *conn)
{
    uint64_t best = 0;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->state != FNR_PATH_STATE_ACTIVE || p->send_ctl == nullptr) {
            continue;
        }
        best = std::max(best, fnr_path_pto(p));
    }
    return best;
}

uint64_t fnr_conn_min_srtt(fnr_conn_t *conn)
{
    // An srtt may itself be 0, so a separate flag tells "none seen yet" from a real minimum of 0.
    // Without an active path the result is 0 too.
    uint64_t best = 0;
    bool found = false;
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->state != FNR_PATH_STATE_ACTIVE || p->send_ctl == nullptr) {
            continue;
        }
        if (!found || p->send_ctl->ctl_srtt < best) {
            best = p->send_ctl->ctl_srtt;
            found = true;
        }
    }
    return best;
}

// ---- addresses ----------------------------------------------------------------------------------

void fnr_conn_client_init_path_addr(fnr_conn_t *conn)
{
    fnr_path_t *p = conn->conn_initial_path;
    if (p == nullptr) {
        return;
    }
    // A length of 0 means that the connection does not know the address, and the path then keeps
    // what it has.
    if (conn->peer_addrlen != 0) {
        memcpy(p->peer_addr, conn->peer_addr, conn->peer_addrlen);
        p->peer_addrlen = conn->peer_addrlen;
    }
    if (conn->local_addrlen != 0) {
        memcpy(p->local_addr, conn->local_addr, conn->local_addrlen);
        p->local_addrlen = conn->local_addrlen;
    }
    p->addr_str_len = 0;
}

// Gives a server's path its real addresses, turns down a second path to the same peer address and
// tells the application of the rest. The return value is 0 in the turned-down case too.
int fnr_conn_server_init_path_addr(fnr_conn_t *conn, uint64_t path_id, const void *local_addr, uint32_t local_len,
                                   const void *peer_addr, uint32_t peer_len)
{
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr) {
        return FNR_ENO_PATH;
    }
    // Path 0 is active from its start, so its state is not tested. Any other path takes addresses
    // only while it is being validated.
    if (path->path_id != 0 && path->state != FNR_PATH_STATE_VALIDATING) {
        return FNR_EPATH_STATE;
    }
    // Both lengths are tested before the first copy, so a refusal leaves the path's addresses
    // unchanged.
    if (local_len > FNR_PATH_ADDR_MAX) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|local addr too large|addr_len:%d|", (int)local_len);
        return FNR_ENOBUF;
    }
    if (peer_len > FNR_PATH_ADDR_MAX) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|peer addr too large|addr_len:%d|", (int)peer_len);
        return FNR_ENOBUF;
    }
    memcpy(path->local_addr, local_addr, local_len);
    path->local_addrlen = local_len;
    memcpy(path->peer_addr, peer_addr, peer_len);
    path->peer_addrlen = peer_len;
    path->addr_str_len = 0;

    if (path->path_id != 0 && peer_len != 0) {
        fnr_path_t *p;
        fnr_conn_for_each_path(conn, p)
        {
            // Only active paths with a known peer address can be in conflict; one that is closing
            // does not block its successor from the same address.
            if (p == path || p->state != FNR_PATH_STATE_ACTIVE || p->peer_addrlen == 0) {
                continue;
            }
            // The port is part of the comparison, so two paths from one IP address with different
            // ports may exist side by side.
            if (fnr_path_sockaddr_equal(p->peer_addr, path->peer_addr)) {
                if (path->state < FNR_PATH_STATE_CLOSING) {
                    fnr_path_immediate_close(path);
                }
                fnr_log(FNR_LOG_INFO, conn->log,
                        "|MP|path:%ui|conn:%s|cannot activate this path, due to the same IP|curIP:%s|conflictIP:%s|",
                        path->path_id, conn->addr_str, addr_text(path), addr_text(p));
                return 0;
            }
        }
    }
    // No notice once the application was told of the connection's end (see fnr_path_closed).
    if (conn->transport_cbs.path_created_notify != nullptr && conn->close_event_told == 0) {
        // The application is given the connection's user CID, and the path's own one only if there
        // is no CID set.
        const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &path->scid;
        int ret = conn->transport_cbs.path_created_notify(conn, scid, path->path_id, conn->user_data);
        // The error goes to the caller, while the path stays in the list with its new addresses.
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|path_created_notify fail|path:%ui|", path->path_id);
            return ret;
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|%s|", path->path_id, addr_text(path));
    return 0;
}

bool fnr_path_sockaddr_equal(const void *a, const void *b) { return sockaddr_cmp(a, b, true); }
bool fnr_path_sockaddr_ip_equal(const void *a, const void *b) { return sockaddr_cmp(a, b, false); }

// Paths of any state count, also closing and closed ones that are still in the list. The port is
// compared too.
bool fnr_conn_has_path_with_addr(fnr_conn_t *conn, const void *addr)
{
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->peer_addrlen != 0 && fnr_path_sockaddr_equal(p->peer_addr, addr)) {
            return true;
        }
    }
    return false;
}

int fnr_conn_get_path_peer_addr(fnr_conn_t *conn, uint64_t path_id, void *buf, size_t size, uint32_t *len)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(conn, path_id);
    if (p == nullptr) {
        return FNR_ENO_PATH;
    }
    return copy_addr_out(p->peer_addr, p->peer_addrlen, buf, size, len);
}

int fnr_conn_get_path_local_addr(fnr_conn_t *conn, uint64_t path_id, void *buf, size_t size, uint32_t *len)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(conn, path_id);
    if (p == nullptr) {
        return FNR_ENO_PATH;
    }
    return copy_addr_out(p->local_addr, p->local_addrlen, buf, size, len);
}

// ---- schedule lists -----------------------------------------------------------------------------


fnr_list_head_t *fnr_path_list(fnr_path_t *path, uint32_t index) { return list_of(path, index); }

// Moves a packet onto one of this path's lists from wherever it is: another path's list, the
// unacknowledged list or a queue of the connection. It also serves for a move between two lists of
// the same path, where the flag is already set and the bytes are not counted again.
void fnr_path_schedule_list_insert(fnr_path_t *path, fnr_packet_out_t *po, fnr_list_head_t *list)
{
    if ((po->po_flag & FNR_POF_IN_PATH_LIST) != 0 && po->po_path_id != path->path_id) {
        // On another path's list: leave it there first so its bytes are not left counted.
        fnr_path_t *old = fnr_conn_find_path_by_path_id(path->conn, po->po_path_id);
        if (old != nullptr) {
            fnr_path_schedule_list_remove(old, po);
        } else {
            po->po_flag &= ~FNR_POF_IN_PATH_LIST;
        }
    }
    if ((po->po_flag & FNR_POF_IN_UNACK_LIST) != 0 && path->conn->conn_send_queue != nullptr) {
        fnr_send_queue_remove_unacked(po, path->conn->conn_send_queue);
    }
    // The steps above may already have unlinked the packet, so this relies on a second removal of
    // the same node doing no harm.
    fnr_list_del(&po->po_link);
    // An expedited datagram goes ahead of what this path already has waiting.
    if ((po->po_flag & FNR_POF_EXPEDITED) != 0) {
        // Adding before the first node puts the packet at the front; on an empty list that node is
        // the head itself, and the result is the same as appending. Of two expedited packets the
        // later one comes first.
        fnr_list_add_tail(&po->po_link, list->next);
    } else {
        fnr_list_add_tail(&po->po_link, list);
    }
    // Not earlier, since the step for another path's list needs the old ID to find that path.
    po->po_path_id = path->path_id;
    if ((po->po_flag & FNR_POF_IN_PATH_LIST) == 0) {
        po->po_flag |= FNR_POF_IN_PATH_LIST;
        // The size is noted at the time of counting. If the packet grows from 1200 to 1250 bytes
        // while it waits, its removal still takes off the 1200 that were added.
        po->po_sched_bytes = po->po_sz;
        if (fnr_path_packet_counts_cwnd(po)) {
            path->scheduled_bytes += po->po_sched_bytes;
        }
    }
}

// Unlinks the packet in any case, but touches the byte count only if the flag says that it was
// counted. That makes a second call for the same packet harmless to scheduled_bytes.
void fnr_path_schedule_list_remove(fnr_path_t *path, fnr_packet_out_t *po)
{
    fnr_list_del(&po->po_link);
    if ((po->po_flag & FNR_POF_IN_PATH_LIST) == 0) {
        return;
    }
    po->po_flag &= ~FNR_POF_IN_PATH_LIST;
    // Must give the same answer as at the insertion. Changing what this test depends on while a
    // packet is queued would leave the sum wrong.
    if (fnr_path_packet_counts_cwnd(po)) {
        assert(path->scheduled_bytes >= po->po_sched_bytes);
        // The assertion catches a mismatch in debug builds; the minimum keeps the unsigned count
        // from wrapping round where assertions are off.
        path->scheduled_bytes -= std::min(path->scheduled_bytes, po->po_sched_bytes);
    }
    po->po_sched_bytes = 0;
}

// Empties one list of the path into the given destination or, if that is null, into the
// connection's queue that fits each packet. The destination must not be a list of this path:
// packets arrive there without FNR_POF_IN_PATH_LIST.
void fnr_path_schedule_list_move(fnr_conn_t *conn, fnr_path_t *path, fnr_list_head_t *destination, uint32_t index)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_list_head_t *src = list_of(path, index);
    while (!fnr_list_empty(src)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(src->next);
        fnr_path_schedule_list_remove(path, po);
        fnr_list_head_t *dst = destination;
        // A probe goes to the probe list even if it is also a retransmission, because its flag is
        // tested first. Anything that is neither waits in the normal send list.
        if (dst == nullptr) {
            assert(q != nullptr);
            dst = (po->po_flag & FNR_POF_TLP) != 0       ? &q->pto_probe_list
                  : (po->po_flag & FNR_POF_RETRANS) != 0 ? &q->lost_list
                                                         : &q->send_list;
        }
        fnr_list_add_tail(&po->po_link, dst);
    }
#ifndef NDEBUG
    char why[128];
    assert(fnr_path_check_lists(path, why, sizeof(why)) == 0);
#endif
}

// Hands a list back to the connection for rescheduling, in its old order and sorted by the
// packets' flags. The queue must not be null, which the callers here test. It is used when a path
// freezes, goes dark or is closed.
void fnr_path_schedule_list_return(fnr_send_queue_t *q, fnr_path_t *path, uint32_t index)
{
    fnr_list_head_t *src = list_of(path, index);
    while (!fnr_list_empty(src)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(src->next);
        fnr_path_schedule_list_remove(path, po);
        fnr_list_head_t *dst = (po->po_flag & FNR_POF_TLP) != 0       ? &q->pto_probe_list
                               : (po->po_flag & FNR_POF_RETRANS) != 0 ? &q->lost_list
                                                                      : &q->send_list;
        fnr_list_add_tail(&po->po_link, dst);
    }
#ifndef NDEBUG
    char why[128];
    assert(fnr_path_check_lists(path, why, sizeof(why)) == 0);
#endif
}

void fnr_path_schedule_lists_drop(fnr_path_t *path)
{
    // Throws the waiting packets away instead of handing them back: they go to the queue's free
    // list for reuse and are not sent.
    fnr_send_queue_t *q = path->conn->conn_send_queue;
    for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
        fnr_list_head_t *l = list_of(path, i);
        while (!fnr_list_empty(l)) {
            fnr_packet_out_t *po = fnr_packet_out_from_link(l->next);
            fnr_path_schedule_list_remove(path, po);
            // A copy holds a reference to the packet it was made from. It has to be given up
            // before the copy is reused, or the origin would go on waiting for it.
            if (po->po_origin != nullptr) {
                (void)fnr_packet_out_drop_origin_ref(po);
            }
            fnr_send_queue_insert_free(po, q);
        }
    }
    path->scheduled_bytes = 0;
}

// For the end of the path: frees the packets outright. It does not go through the removal of
// single packets, so the byte count is set to 0 by hand.
void fnr_path_schedule_lists_free(fnr_path_t *path)
{
    for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
        fnr_send_queue_free_packets(list_of(path, i));
    }
    path->scheduled_bytes = 0;
}

bool fnr_path_is_cwnd_full(const fnr_path_t *path)
{
    const fnr_send_ctl_t *c = path->send_ctl;
    // Without a send control there is no window to measure, so the path counts as full and gets no
    // packets.
    if (c == nullptr) {
        return true;
    }
    // Packets waiting on the path's lists count as if already sent, and there must be room for one
    // more of full size. With a window of 12000, 9600 bytes in flight, 1200 scheduled and a packet
    // size of 1200, the need is 9600 + 1200 + 1216 = 12016, so the path is full.
    uint32_t need = static_cast<uint32_t>(path->scheduled_bytes + c->ctl_bytes_in_flight +
                                          (fnr_send_ctl_max_packet_size(c) + 16));
    return fnr_send_ctl_get_cwnd(c) < need;
}

// Prefers available paths to standby ones, and the lowest ID among equals: with path 1 on standby
// and paths 2 and 3 available, it is path 2. Frozen paths are not chosen, and the result is null
// if nothing else is left.
fnr_path_t *fnr_conn_find_another_active_path(fnr_conn_t *conn, const fnr_path_t *path)
{
    fnr_path_t *avail = nullptr, *standby = nullptr, *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p == path || p->state != FNR_PATH_STATE_ACTIVE) {
            continue;
        }
        const fnr_app_path_status_t st = fnr_path_send_status(p);
        if (st == FNR_APP_PATH_STATUS_AVAILABLE && (avail == nullptr || p->path_id < avail->path_id)) {
            avail = p;
        } else if (st == FNR_APP_PATH_STATUS_STANDBY &&
                   (standby == nullptr || p->path_id < standby->path_id)) {
            standby = p;
        }
    }
    return avail != nullptr ? avail : standby;
}

#ifndef NDEBUG
int fnr_path_check_lists(const fnr_path_t *path, char *why, size_t why_len)
{
    // The reason is written only if the caller gave a buffer; the return value alone tells that a
    // rule is broken.
    auto fail = [&](const char *text) {
        if (why != nullptr && why_len > 0) {
            snprintf(why, why_len, "path %llu: %s", (unsigned long long)path->path_id, text);
        }
        return FNR_EPARAM;
    };
    uint64_t sum = 0;
    // The cast is needed because list_of takes a writable path; nothing is changed here.
    auto *mp = const_cast<fnr_path_t *>(path);
    for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
        fnr_list_head_t *head = list_of(mp, i);
        for (fnr_list_head_t *n = head->next; n != head; n = n->next) {
            if (n->next->prev != n) {
                return fail("broken ring");
            }
            const fnr_packet_out_t *po = fnr_packet_out_from_link(n);
            if ((po->po_flag & FNR_POF_IN_PATH_LIST) == 0) {
                return fail("packet without FNR_POF_IN_PATH_LIST");
            }
            if (po->po_path_id != path->path_id) {
                return fail("packet names another path");
            }
            if (fnr_path_packet_counts_cwnd(po)) {
                sum += po->po_sched_bytes;
            }
        }
    }
    // The central rule of the lists: scheduled_bytes equals the noted sizes of the queued packets
    // that count against the window. A difference means that some code moved a packet without the
    // insert and remove functions.
    if (sum != path->scheduled_bytes) {
        return fail("scheduled_bytes differs from the packets counted");
    }
    return 0;
}
#endif

// ---- status and probes --------------------------------------------------------------------------

int fnr_set_application_path_status(fnr_path_t *path, uint32_t status, bool send_frame)
{
    // The flag decides whose wish this is: true for the local side, which is also told to the peer
    // in a frame, and false for what the peer has asked for.
    fnr_app_path_status_t &field = send_frame ? path->app_status : path->peer_status;
    // An unchanged status and one out of range both end here with 0, so a caller cannot tell from
    // the result that a value was refused.
    if (status == field || status < FNR_APP_PATH_STATUS_STANDBY || status > FNR_APP_PATH_STATUS_FROZEN) {
        return 0;
    }
    fnr_conn_t *conn = path->conn;
    // Taken before the field changes, so that the step below can see whether this call is the one
    // that freezes the path.
    const fnr_app_path_status_t sending_before = fnr_path_send_status(path);
    uint32_t old = field;
    field = static_cast<fnr_app_path_status_t>(status);
    if (send_frame) {
        fnr_frame_writer_path_t w = writer_view(path, status);
        int ret = fnr_write_path_status_frame_to_packet(conn, &w);
        if (ret != 0) {
            // Undone if the frame could not be written, so the stored status does not run ahead of
            // what the peer is told.
            field = static_cast<fnr_app_path_status_t>(old);
            fnr_log(FNR_LOG_ERROR, conn->log, "|error|%d|", ret);
            return ret;
        }
        path->status_seq_sent = w.status_seq;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|app_path_status:%d->%d|", path->path_id, (int)old, (int)status);
    } else {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path:%ui|peer_path_status:%d->%d|", path->path_id, (int)old, (int)status);
    }
    path->status_change_count++;
    path->status_changed_time = fnr_clock_now();
    // Only on entering the frozen state: a frozen path does not send, so what waits on it or is
    // unacknowledged goes back for other paths. Another change while it stays frozen does not
    // repeat this.
    if (fnr_path_send_status(path) == FNR_APP_PATH_STATUS_FROZEN && sending_before != FNR_APP_PATH_STATUS_FROZEN) {
        fnr_path_requeue_unacked_packets(path, conn);
        if (conn->conn_send_queue != nullptr) {
            for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
                fnr_path_schedule_list_return(conn->conn_send_queue, path, i);
            }
        }
    }
    return 0;
}

int fnr_path_standby_probe(fnr_path_t *path)
{
    // The result if no hook is set. The probe is counted only when the hook has accepted it.
    int ret = FNR_EPARAM;
    if (g_hooks != nullptr && g_hooks->send_ping_to_probe != nullptr) {
        ret = g_hooks->send_ping_to_probe(path->conn, path);
    }
    if (ret == 0) {
        fnr_log(FNR_LOG_DEBUG, path->conn->log, "|PING|path:%ui|", path->path_id);
        path->standby_probe_count++;
    }
    return ret;
}

void fnr_path_validate(fnr_path_t *path)
{
    // Makes a repeated answer harmless: a path that is already active, or closing, is not counted
    // as validated again.
    if (path->state != FNR_PATH_STATE_VALIDATING) {
        return;
    }
    fnr_conn_t *conn = path->conn;
    fnr_path_set_state(path, FNR_PATH_STATE_ACTIVE);
    conn->validated_path_count++;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|path validated|path_id:%ui|validated_path_count:%ud|", path->path_id,
            conn->validated_path_count);
    // Statuses that were put aside are applied now, after the path has become active. If one of
    // them freezes the path, the hand-back in fnr_set_application_path_status runs at once.
    if ((path->status_flags & FNR_PATH_STATUS_LOCAL_PENDING) != 0) {
        if (fnr_set_application_path_status(path, path->pending_status, true) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|error|");
        }
    }
    if ((path->status_flags & FNR_PATH_STATUS_PEER_PENDING) != 0) {
        (void)fnr_set_application_path_status(path, path->peer_pending_status, false);
    }
    // Cleared even if the status frame could not be written, so the pending status is not tried
    // again from here.
    path->status_flags &= ~(FNR_PATH_STATUS_LOCAL_PENDING | FNR_PATH_STATUS_PEER_PENDING);
    // A new path may carry packets of another size, so the search for the packet size starts
    // afresh: timer off, count at 0 and the probing flag set.
    if (g_hooks != nullptr && g_hooks->pmtud_on != nullptr && g_hooks->pmtud_on(conn)) {
        if (conn->conn_timer_manager != nullptr) {
            fnr_timer_unset(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING);
        }
        conn->pmtud_probe_count = 0;
        conn->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
    }
}

// ---- abandoned path IDs -------------------------------------------------------------------------

void fnr_conn_mark_path_abandoned(fnr_conn_t *conn, uint64_t path_id)
{
    if (abandoned_bitmap_saturated(conn, path_id, FNR_LOG_WARN)) {
        return;
    }
    // One bit for each path ID: ID 70 is bit 6 of word 1. The bits are only set, which is what
    // keeps an abandoned ID from being used for a new path.
    conn->abandoned_path_ids[path_id / 64] |= 1ULL << (path_id % 64);
}

bool fnr_conn_is_path_abandoned(fnr_conn_t *conn, uint64_t path_id)
{
    if (abandoned_bitmap_saturated(conn, path_id, FNR_LOG_WARN)) {
        // An ID beyond the bitmap was never recorded and reads as not abandoned.
        return false;
    }
    // The shift binds tighter than the &, so this moves the ID's bit to the lowest place and masks
    // it.
    return (conn->abandoned_path_ids[path_id / 64] >> (path_id % 64) & 1) != 0;
}

// ---- performance --------------------------------------------------------------------------------

fnr_scheduler_params_t fnr_conn_scheduler_params(const fnr_conn_t *conn)
{
    // Works on a copy. A limit of 0 means "not set" and gets the default, so no limit can be
    // turned off by setting it to 0.
    fnr_scheduler_params_t p = conn->conn_settings.scheduler_params;
    if (p.good_srtt_limit == 0) p.good_srtt_limit = FNR_SCHED_DEFAULT_GOOD_SRTT_LIMIT;
    if (p.degraded_srtt_cap == 0) p.degraded_srtt_cap = FNR_SCHED_DEFAULT_DEGRADED_SRTT_CAP;
    if (p.min_bandwidth == 0) p.min_bandwidth = FNR_SCHED_DEFAULT_MIN_BANDWIDTH;
    if (p.bad_loss_rate == 0) p.bad_loss_rate = FNR_SCHED_DEFAULT_BAD_LOSS_RATE;
    if (p.degraded_loss_rate == 0) p.degraded_loss_rate = FNR_SCHED_DEFAULT_DEGRADED_LOSS_RATE;
    if (p.max_pto_count == 0) p.max_pto_count = FNR_SCHED_DEFAULT_MAX_PTO_COUNT;
    return p;
}

// Walks the connection's paths for the smallest srtt on each call. Code that classes many paths in
// one pass can work out that value and the limits once and use the _with form.
fnr_path_perf_class_t fnr_path_get_perf_class(const fnr_path_t *path)
{
    fnr_scheduler_params_t p = fnr_conn_scheduler_params(path->conn);
    return fnr_path_get_perf_class_with(path, fnr_conn_min_srtt(path->conn), &p);
}

fnr_path_perf_class_t fnr_path_get_perf_class_with(const fnr_path_t *path, uint64_t min_srtt,
                                                   const fnr_scheduler_params_t *P)
{
    const fnr_send_ctl_t *c = path->send_ctl;
    uint64_t srtt = c != nullptr ? c->ctl_srtt : 0;
    uint64_t bw = c != nullptr ? fnr_send_ctl_get_bandwidth_estimate(c) : 0;
    uint32_t pto = c != nullptr ? c->ctl_pto_count : 0;
    double loss = fnr_path_get_loss_rate(path);
    fnr_log(FNR_LOG_DEBUG, path->conn->log,
            "|conn:%p|path_id:%ui|path_srtt:%ui|min_srtt:%ui|path_bw:%ui|loss_rate:%.2f|path_pto:%ud|",
            (void *)path->conn, path->path_id, srtt, min_srtt, bw, loss, pto);
    // The classes come in pairs, with the one for available paths directly followed by the one for
    // the others. Adding 1 picks the second, so the enum must keep each pair together.
    uint32_t odd = fnr_path_send_status(path) == FNR_APP_PATH_STATUS_AVAILABLE ? 0 : 1;
    // One of these is enough for the lowest pair, and it is tested first so that a good bandwidth
    // cannot make up for a path that does not answer.
    if (srtt > P->good_srtt_limit || pto >= P->max_pto_count || loss > P->bad_loss_rate) {
        return static_cast<fnr_path_perf_class_t>(FNR_PATH_CLASS_AVAILABLE_LOW + odd);
    }
    // The srtt is measured against the fastest path but never allowed above a fixed cap. With a
    // smallest srtt of 20 ms the limit is 60 ms, or the cap if that is lower, so a path with 70 ms
    // falls into the middle pair. A path without a send control has bandwidth 0 and lands here if
    // the minimum is above 0.
    if (srtt > std::min(3 * min_srtt, P->degraded_srtt_cap) || bw < P->min_bandwidth ||
        loss > P->degraded_loss_rate) {
        return static_cast<fnr_path_perf_class_t>(FNR_PATH_CLASS_AVAILABLE_MID + odd);
    }
    return static_cast<fnr_path_perf_class_t>(FNR_PATH_CLASS_AVAILABLE_HIGH + odd);
}

double fnr_path_get_loss_rate(const fnr_path_t *path)
{
    const fnr_send_ctl_t *c = path->send_ctl;
    if (c == nullptr) {
        return 0.0;
    }
    // In a scheduling pass, the pass's instant (schedulers ask for every path, every cycle).
    const LossWindows w = loss_windows(c, path->conn != nullptr ? fnr_sched_now(path->conn) : fnr_clock_now());
    // The worse of the two windows counts, so a window that has just begun does not hide recent
    // loss: 0 of 3 now and 4 of 40 before gives 10.
    return std::max(window_rate(w.lost, w.sent), window_rate(w.lost_prev, w.sent_prev));
}

double fnr_conn_get_loss_rate(fnr_conn_t *conn)
{
    uint64_t sent = 0, lost = 0, sent_prev = 0, lost_prev = 0;
    // One instant for all the paths, so that their windows are aged alike.
    const uint64_t now = fnr_clock_now();
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->send_ctl != nullptr) {
            const LossWindows w = loss_windows(p->send_ctl, now);
            sent += w.sent;
            lost += w.lost;
            sent_prev += w.sent_prev;
            lost_prev += w.lost_prev;
        }
    }
    // The packets are added up before dividing, so busy paths weigh more: 1 lost of 100 and 5 of
    // 10 make 6 of 110, about 5.5, and not the mean of 1 and 50.
    auto rate = [](uint64_t l, uint64_t s) { return s == 0 ? 0.0 : l * 100.0 / s; };
    return std::max(rate(lost, sent), rate(lost_prev, sent_prev));
}

uint64_t fnr_path_srtt(const fnr_path_t *path) { return path->send_ctl != nullptr ? path->send_ctl->ctl_srtt : 0; }
uint32_t fnr_path_pto_count(const fnr_path_t *path)
{
    return path->send_ctl != nullptr ? path->send_ctl->ctl_pto_count : 0;
}

// ---- silent blackholes ---------------------------------------------------------------------------

namespace {

// Another path that could carry the connection instead: active, not frozen, not dark and, for
// declaring `path` dark (answering), without a write failure and below the PTO threshold.
bool other_path_alive(const fnr_path_t *path, bool answering, uint32_t pto_threshold)
{
    const fnr_path_t *p;
    fnr_conn_for_each_path(path->conn, p)
    {
        if (p == path || p->state != FNR_PATH_STATE_ACTIVE || fnr_path_send_status(p) == FNR_APP_PATH_STATUS_FROZEN ||
            (p->status_flags & FNR_PATH_STATUS_DARK) != 0) {
            continue;
        }
        if (!answering) {
            return true;
        }
        // A path without a send control has no PTO count to hold against it and passes this part.
        if ((p->status_flags & FNR_PATH_STATUS_WRITE_FAILED) == 0 &&
            (p->send_ctl == nullptr || p->send_ctl->ctl_pto_count < pto_threshold)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The weaker question: a path with failed writes or many PTOs still counts, as long as it is
// active, not frozen and not dark.
bool fnr_path_other_alive(const fnr_path_t *path) { return other_path_alive(path, false, 0); }

// What a PTO means depends on the state. For a validating path it is one more failed attempt; for
// an active one it may show that the link swallows packets without an error, and the path is then
// marked dark and its packets are handed back until fnr_path_on_acked clears the mark.
void fnr_path_on_pto(fnr_path_t *path, uint64_t now)
{
    fnr_conn_t *conn = path->conn;
    fnr_send_ctl_t *c = path->send_ctl;
    if (path->state == FNR_PATH_STATE_VALIDATING) {
        // The PTO sent the PATH_CHALLENGE again: one more attempt, and the third gives the
        // path up (RFC 9000 8.2.4), which the loss of a challenge alone never does on a path
        // that acknowledges nothing.
        (void)fnr_path_validation_on_retx(path);
        return;
    }
    // A path already dark is skipped, so the hand-back and the window reset happen once for each
    // dark spell and not at every later PTO.
    if (conn->enable_multipath == 0 || c == nullptr || path->state != FNR_PATH_STATE_ACTIVE ||
        (path->status_flags & FNR_PATH_STATUS_DARK) != 0) {
        return;
    }
    // Never below 1, so a path without any PTO cannot be declared dark.
    const uint32_t threshold = std::max<uint32_t>(fnr_conn_scheduler_params(conn).max_pto_count, 1);
    // Without another path that answers, this one stays in use however many PTOs it has: there
    // would be nowhere to send its packets.
    if (c->ctl_pto_count < threshold || !other_path_alive(path, true, threshold)) {
        return;
    }
    fnr_log(FNR_LOG_INFO, conn->log, "|path:%ui|dark|pto_count:%ud|inflight:%ud|", path->path_id, c->ctl_pto_count,
            c->ctl_bytes_in_flight);
    path->status_flags |= FNR_PATH_STATUS_DARK;
    // The time that fnr_path_on_acked compares with, so it must be set together with the flag.
    path->dark_since = now;
    fnr_path_requeue_unacked_packets(path, conn);
    if (conn->conn_send_queue != nullptr) {
        for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
            fnr_path_schedule_list_return(conn->conn_send_queue, path, i);
        }
    }
    // Whatever window the path had is no measure of it when it comes back.
    if (c->ctl_cong->reset_cwnd != nullptr) {
        c->ctl_cong->reset_cwnd(c->ctl_cong_state, now);
    }
    // Something to acknowledge keeps the PTOs probing the path.
    if (g_hooks != nullptr && g_hooks->send_ping_to_probe != nullptr &&
        g_hooks->send_ping_to_probe(conn, path) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|path:%ui|dark path probe not queued|", path->path_id);
    }
}

void fnr_path_on_acked(fnr_path_t *path)
{
    if ((path->status_flags & FNR_PATH_STATUS_DARK) == 0) {
        return;
    }
    // Only a packet sent since the path went dark shows that it carries again: an acknowledgment
    // of one sent before, which may come late over another path, says nothing of the path now,
    // and taking it for an answer would schedule everything back onto a dead link.
    if (path->send_ctl != nullptr && path->send_ctl->ctl_largest_acked_sent_time[FNR_PNS_APP_DATA] < path->dark_since) {
        return;
    }
    path->status_flags &= ~FNR_PATH_STATUS_DARK;
    fnr_log(FNR_LOG_INFO, path->conn->log, "|path:%ui|answers again|", path->path_id);
}

// ---- hand-back, validation, close ---------------------------------------------------------------

void fnr_path_requeue_unacked_packets(fnr_path_t *path, fnr_conn_t *conn)
{
    // The unacknowledged packets of all paths share one list, so this walks it and picks out those
    // of the given path. Only application data is handled.
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_send_ctl_t *ctl = path->send_ctl;
    if (q == nullptr || ctl == nullptr) {
        return;
    }
    fnr_list_head_t *head = &q->unacked_list[FNR_PNS_APP_DATA];
    fnr_list_head_t *next;
    for (fnr_list_head_t *n = head->next; n != head; n = next) {
        // Fetched before the packet is worked on, because the steps below may take it off the
        // list.
        next = n->next;
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        // A nonzero result means that the packet has left the list and must not be touched again.
        // The stored next node may have gone as well and is put right before going on. This runs
        // for the packets of other paths too.
        if (fnr_send_ctl_try_release_packet(ctl, po) != 0) {
            fnr_send_ctl_fix_next_packet_iterator(&next, head);
            continue;
        }
        // Besides the packets of other paths, this skips those no longer in flight, which were
        // dealt with before; handling them again would take their bytes off the count twice.
        if (po->po_path_id != path->path_id || (po->po_flag & FNR_POF_IN_FLIGHT) == 0) {
            continue;
        }
        // Done for each packet that gets here, sent again or not, so that the path's window is not
        // filled by packets it has given up.
        fnr_send_ctl_decrease_inflight(ctl, po);
        // Worth sending again if its frames need it, or if the application is to be notified of
        // what becomes of it.
        bool repair = fnr_send_ctl_needs_repair(po->po_frame_types) || (po->po_flag & FNR_POF_NOTIFY) != 0;
        bool dgram = (po->po_frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM)) != 0;
        if (dgram) {
            ctl->ctl_lost_dgram_count++;
            // Datagrams count as lost in either case. One is sent again only if the hook answers 1
            // or the connection has a loss policy other than 0.
            int r = g_hooks != nullptr && g_hooks->dgram_lost != nullptr ? g_hooks->dgram_lost(conn, po) : 0;
            if (r == 1 || conn->conn_settings.dgram_loss_policy != 0) {
                repair = true;
            }
        }
        if (repair) {
            if (fnr_send_queue_copy_to_lost(po, q, true) != 0) {
                // If no copy could be made, data that must arrive would be missing for good, so
                // the whole connection ends with an error.
                fnr_conn_raise_path_error(conn, 603);
            }
            continue;
        }
        // Not worth sending again: finished here. A copy gives up its origin reference and an
        // origin that copies still name waits for them (the send control's release rule).
        fnr_send_ctl_drop_packet(ctl, po);
        if (fnr_send_ctl_release_packet(ctl, po, q, nullptr) != 0) {
            fnr_send_ctl_fix_next_packet_iterator(&next, head);
        }
    }
}

int fnr_path_validation_on_retx(fnr_path_t *path)
{
    if (path == nullptr) {
        return FNR_EPARAM;
    }
    // A challenge reported lost after the path became active, or while it is closing, must not
    // abandon it.
    if (path->state != FNR_PATH_STATE_VALIDATING) {
        return 0;
    }
    // Stops at 255, so the counter cannot wrap round to a small value and make the path look
    // fresh.
    if (path->validation_attempts < 255) {
        path->validation_attempts++;
    }
    // The first two calls only count; the third, with the counter at 3, gives the path up.
    if (path->validation_attempts <= 2) {
        return 0;
    }
    fnr_log(FNR_LOG_WARN, path->conn->log, "|G-P3 validation timeout|path_id:%ui|attempts:%ud|", path->path_id,
            (uint32_t)path->validation_attempts);
    return fnr_path_request_abandon(path, FNR_PATH_VALIDATION_TIMEOUT_ERR);
}

// Closes the path from this side and at once moves its traffic elsewhere. The path stays in the
// list as closing until the draining timer ends it in fnr_path_closed.
void fnr_path_immediate_close(fnr_path_t *path)
{
    fnr_conn_t *conn = path->conn;
    if (conn->conn_send_queue != nullptr) {
        // Names another active path for the frame, or 0 if there is none. A failed write is only
        // logged, and the close goes on without the frame.
        fnr_path_t *alt = fnr_conn_find_another_active_path(conn, path);
        int ret = fnr_write_path_abandon_frame_to_packet(conn, path->path_id, 0, alt != nullptr ? alt->path_id : 0);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_path_abandon_frame_to_packet error|ret:%d|", ret);
        }
    }
    // A path that is already closed must not fall back to closing.
    if (path->state < FNR_PATH_STATE_CLOSING) {
        fnr_path_set_state(path, FNR_PATH_STATE_CLOSING);
    }
    // After the change of state, so the path no longer counts as active when its packets go back
    // to be scheduled.
    fnr_path_requeue_unacked_packets(path, conn);
    if (conn->conn_send_queue != nullptr) {
        for (uint32_t i = 0; i <= FNR_SNDQ_PATH_LIST_REINJ; i++) {
            fnr_path_schedule_list_return(conn->conn_send_queue, path, i);
        }
    }
    // The paths that still count have changed, so the connection's packet size is worked out
    // again, after the path has left the active state.
    if (g_hooks != nullptr && g_hooks->pmtud_on != nullptr && g_hooks->pmtud_on(conn) &&
        g_hooks->pmtud_recompute != nullptr) {
        g_hooks->pmtud_recompute(conn);
    }
    // Must follow the change of state, because the wait is worked out from the paths that remain
    // active.
    arm_draining(path);
    set_cid_sets_state(path, FNR_CID_SET_PATH_CLOSING);
    replace_path_id(path);
}

// May be called repeatedly: a path that is closing or closed gets no second abandon frame.
int fnr_path_close(fnr_path_t *path)
{
    if (path->state < FNR_PATH_STATE_CLOSING) {
        fnr_path_immediate_close(path);
    }
    return 0;
}

int fnr_path_request_abandon(fnr_path_t *path, uint64_t error_code)
{
    if (path == nullptr) {
        return FNR_EPARAM;
    }
    // A path that is already closing has its abandon frame and its timer; a second call does
    // nothing and reports success.
    if (path->state > FNR_PATH_STATE_ACTIVE) {
        return 0;
    }
    fnr_conn_t *conn = path->conn;
    if (conn->conn_send_queue != nullptr) {
        fnr_path_t *alt = fnr_conn_find_another_active_path(conn, path);
        int ret = fnr_write_path_abandon_frame_to_packet(conn, path->path_id, error_code,
                                                         alt != nullptr ? alt->path_id : 0);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_path_abandon_frame_to_packet error|ret:%d|err_code:%ui|",
                    ret, error_code);
        }
    }
    // Up to here this is like fnr_path_immediate_close with an error code of the caller's choice.
    // It leaves queued and unacknowledged packets, the CID sets and the packet size alone.
    fnr_path_set_state(path, FNR_PATH_STATE_CLOSING);
    arm_draining(path);
    replace_path_id(path);
    return 0;
}

int fnr_path_closed(fnr_path_t *path)
{
    // Keeps the application from being told twice, since both the draining timer and an idle
    // timeout can end a path.
    if (path->state == FNR_PATH_STATE_CLOSED) {
        return 0;
    }
    fnr_conn_t *conn = path->conn;
    fnr_path_set_state(path, FNR_PATH_STATE_CLOSED);
    fnr_log(FNR_LOG_INFO, conn->log, "|path closed|path:%ui|", path->path_id);
    if (path->send_ctl != nullptr) {
        // Stops the timers so that none fires for a closed path. The loop relies on the timer enum
        // running from FNR_TIMER_ACK_INIT to FNR_TIMER_PATH_DRAINING. The path itself stays in
        // memory until fnr_path_destroy.
        for (uint32_t t = FNR_TIMER_ACK_INIT; t <= FNR_TIMER_PATH_DRAINING; t++) {
            fnr_timer_unset(&path->send_ctl->ctl_timer_manager, static_cast<fnr_timer_type_t>(t));
        }
    }
    // Not after the application was told of the connection's end: what it kept for the
    // connection (the notice's user data) may be gone. A path whose draining outlasts a peer's
    // close ends here while the connection itself drains.
    if (conn->transport_cbs.path_removed_notify != nullptr && conn->close_event_told == 0) {
        const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &path->scid;
        conn->transport_cbs.path_removed_notify(scid, path->path_id, conn->user_data);
    }
    return 0;
}

void fnr_path_on_idle_timeout(fnr_path_t *path)
{
    fnr_conn_t *conn = path->conn;
    // Without multipath an idle path is not closed separately from its connection.
    if (conn->enable_multipath == 0) {
        return;
    }
    // The last active path is kept, since closing it would leave the connection with none. Any
    // other path goes straight from closing to closed, without the draining wait.
    if (path->state == FNR_PATH_STATE_ACTIVE && conn->active_path_count <= 1) {
        return;
    }
    (void)fnr_path_close(path);
    (void)fnr_path_closed(path);
}

// The end of the wait that arm_draining started.
void fnr_path_on_draining_timeout(fnr_path_t *path) { (void)fnr_path_closed(path); }

// A number beyond the last state gives an empty string instead of a read past the table.
const char *fnr_path_state_to_str(uint32_t state) { return state <= FNR_PATH_STATE_CLOSED ? kStateNames[state] : ""; }
