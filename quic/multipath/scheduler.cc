/*
 * Walks a connection's path list for the schedulers, filters out ineligible paths and tests the
 * rest against the congestion window. A caller begins a walk, draws candidates until it returns
 * false, and only then asks whether all of them were blocked; the smallest-RTT pick and the
 * per-class ranking both work this way. The ranking keeps each path's class on the path for the
 * length of a scheduling pass, and the pass also shares one clock reading. The rest turns frame
 * types into text for logs and looks up scheduler tables by name.
 */
#include "quic/multipath/scheduler.h"

#include <cstring>

#include "quic/common/clock.h"
#include "quic/transport/conn.h"
#include "quic/transport/frame.h"

bool fnr_scheduler_check_path_can_send(fnr_path_t *path, fnr_packet_out_t *po, int32_t check_cwnd)
{
    // This comes before the send control test, so with check_cwnd 0 even a path without send
    // control can send; with the check on, such a path is refused.
    if (check_cwnd == 0) {
        return true;
    }
    if (path->send_ctl == nullptr) {
        return false;
    }
    if (fnr_send_ctl_can_send(path->send_ctl, po, path->scheduled_bytes) != 0) {
        return true;
    }
    fnr_log(FNR_LOG_DEBUG, path->conn->log, "|path:%ui|blocked by cwnd|", path->path_id);
    return false;
}

void fnr_sched_walk_begin(fnr_sched_walk_t *w, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                          bool exclude_own, uint32_t filter, uint64_t required_mask)
{
    w->conn = conn;
    w->po = po;
    w->check_cwnd = check_cwnd;
    w->exclude_own = exclude_own ? 1 : 0;
    w->filter = filter;
    w->required_mask = required_mask;
    w->pos = conn->conn_paths_list.next;
    w->seen = 0;
    w->sendable = 0;
}

// Resumable: the position lives in w, so each call goes on from where the last one stopped. The
// path list must not lose the link at w->pos between calls.
bool fnr_sched_walk_next(fnr_sched_walk_t *w, fnr_sched_candidate_t *out)
{
    fnr_list_head_t *head = &w->conn->conn_paths_list;
    // The list is circular and its head is not a path, so coming back to the head ends the walk;
    // an empty list ends at once.
    while (w->pos != head && w->pos != nullptr) {
        fnr_path_t *p = fnr_path_from_link(w->pos);
        // Moves on before any filter runs, so the continue statements below cannot loop on the
        // same path.
        w->pos = w->pos->next;
        // Any filter value other than HEALTHY or USABLE falls through to the schedulable test.
        bool ok = w->filter == FNR_SCHED_FILTER_HEALTHY  ? fnr_path_is_healthy(p)
                  : w->filter == FNR_SCHED_FILTER_USABLE ? fnr_path_is_usable(p)
                                                         : fnr_path_is_schedulable(p);
        // One shared bit is enough: a required mask of 0x4 accepts a dscp_mask of 0x6 and rejects
        // 0x3. A required mask of 0 turns the test off.
        if (!ok || (w->required_mask != 0 && (p->dscp_mask & w->required_mask) == 0)) {
            continue;
        }
        bool own = p->path_id == w->po->po_path_id;
        if (own && w->exclude_own) {
            continue;
        }
        // Counted after the filters but before the window test; the gap between seen and sendable
        // is what cc_blocked is built on.
        w->seen++;
        out->path = p;
        out->own_path = own;
        out->can_send = fnr_scheduler_check_path_can_send(p, w->po, w->check_cwnd);
        if (out->can_send) {
            w->sendable++;
        }
        return true;
    }
    return false;
}

// Two paths seen and none sendable gives 1; no path seen gives 0, since then the window is not
// what stopped the packet.
uint8_t fnr_sched_walk_cc_blocked(const fnr_sched_walk_t *w) { return w->seen > 0 && w->sendable == 0 ? 1 : 0; }

fnr_path_t *fnr_sched_pick_minrtt(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, bool exclude_own,
                                  uint32_t filter, uint64_t required_mask, uint8_t *cc_blocked)
{
    fnr_sched_walk_t w;
    fnr_sched_walk_begin(&w, conn, po, check_cwnd, exclude_own, filter, required_mask);
    fnr_sched_candidate_t c;
    fnr_path_t *best = nullptr;
    while (fnr_sched_walk_next(&w, &c)) {
        // Strict comparison keeps the earlier path on a tie: RTTs of 40, 25 and 25 pick the
        // second.
        if (c.can_send && (best == nullptr || fnr_path_srtt(c.path) < fnr_path_srtt(best))) {
            best = c.path;
        }
    }
    fnr_sched_set_cc_blocked(cc_blocked, fnr_sched_walk_cc_blocked(&w));
    return best;
}

void fnr_sched_rank_by_class(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, int32_t reinject,
                             uint8_t *cc_blocked, fnr_sched_classes_t *out)
{
    // Classes that no path falls into must read as a null best and seen 0, which callers rely on
    // to tell them apart.
    memset(out, 0, sizeof(*out));
    fnr_scheduler_params_t params = fnr_conn_scheduler_params(conn);
    uint64_t min_srtt = fnr_conn_min_srtt(conn);
    fnr_sched_walk_t w;
    fnr_sched_walk_begin(&w, conn, po, check_cwnd, reinject != 0, FNR_SCHED_FILTER_SCHEDULABLE, 0);
    fnr_sched_candidate_t c;
    while (fnr_sched_walk_next(&w, &c)) {
        // Nothing a class depends on (RTT, bandwidth, PTO count, loss) changes while one pass
        // gives its packets paths: it is worked out once per path and pass, not per packet.
        uint32_t cls;
        // Pass number 0 means no pass is under way, so the class is worked out anew. The 0 then
        // stored as the path's pass can never match a later nonzero pass, so that result is not
        // reused.
        if (conn->sched_pass != 0 && c.path->sched_class_pass == conn->sched_pass) {
            cls = c.path->sched_class;
        } else {
            cls = fnr_path_get_perf_class_with(c.path, min_srtt, &params);
            c.path->sched_class = cls;
            c.path->sched_class_pass = conn->sched_pass;
        }
        // Set even when the path cannot send, so a class whose paths are all blocked shows seen 1
        // with a null best.
        out->seen[cls] = 1;
        // A reference to the slot, so the assignment below updates out directly and the log line
        // shows the best after this path was weighed.
        fnr_path_t *&best = out->best[cls];
        if (c.can_send && (best == nullptr || fnr_path_srtt(c.path) < fnr_path_srtt(best))) {
            best = c.path;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log,
                "|path srtt|conn:%p|path_id:%ui|path_srtt:%ui|path_class:%d|can_send:%d|path_status:%d|"
                "path_state:%d|reinj:%d|pkt_path_id:%ui|best_path:%i|",
                (void *)conn, c.path->path_id, fnr_path_srtt(c.path), (int)cls, (int)c.can_send,
                (int)fnr_path_send_status(c.path), (int)c.path->state, (int)reinject, po->po_path_id,
                best != nullptr ? (int64_t)best->path_id : (int64_t)-1);
    }
    fnr_sched_set_cc_blocked(cc_blocked, fnr_sched_walk_cc_blocked(&w));
}

// Classes without a sendable path are skipped: if class 0 holds only blocked paths and class 1 has
// a best, the result is that path with *cls 1. On NULL, *cls is left unwritten.
fnr_path_t *fnr_sched_lowest_class(const fnr_sched_classes_t *c, uint32_t *cls)
{
    for (uint32_t i = 0; i < FNR_PATH_CLASS_N; i++) {
        if (c->best[i] != nullptr) {
            if (cls != nullptr) {
                *cls = i;
            }
            return c->best[i];
        }
    }
    return nullptr;
}

uint64_t fnr_sched_now(fnr_conn_t *conn)
{
    if (conn->sched_pass == 0) {
        return fnr_clock_now();
    }
    // 0 stands for "not read yet", so sched_now has to be 0 when a pass starts, or the pass would
    // get an earlier pass's time.
    if (conn->sched_now == 0) {
        conn->sched_now = fnr_clock_now();
    }
    return conn->sched_now;
}

const char *fnr_sched_frame_types_str(const fnr_packet_out_t *po, char *buf, size_t size)
{
    size_t n = 0;
    // A zero size leaves buf untouched, without even a terminator.
    if (size == 0) {
        return buf;
    }
    buf[0] = '\0';
    for (uint32_t b = 0; b < FNR_FRAME_TYPE_NUM; b++) {
        if ((po->po_frame_types >> b & 1) == 0) {
            continue;
        }
        const char *name = fnr_frame_type_bit_name(b);
        size_t len = strlen(name);
        // The 2 leaves room for a comma and the terminator. With size 16, names of 6 and 7
        // characters fit (6 + 7 + 2 = 15) and end at n = 14; any further name stops the loop, so
        // names are never cut in the middle.
        if (n + len + 2 > size) {
            break;
        }
        if (n > 0) {
            buf[n++] = ',';
        }
        memcpy(buf + n, name, len);
        n += len;
        buf[n] = '\0';
    }
    return buf;
}

namespace {

// fnr_scheduler_registry promises minrtt first, so new schedulers go after it; the count follows
// the array by itself.
constexpr fnr_scheduler_entry_t kRegistry[] = {
    {"minrtt", &fnr_minrtt_scheduler_cb}, {"backup", &fnr_backup_scheduler_cb},
    {"rap", &fnr_rap_scheduler_cb},       {"wlb", &fnr_wlb_scheduler_cb},
    {"wrtt", &fnr_wrtt_scheduler_cb},     {"wrr", &fnr_wrr_scheduler_cb},
    {"redundant", &fnr_redundant_scheduler_cb}, {"dscp", &fnr_dscp_scheduler_cb},
};

}  // namespace

const fnr_scheduler_entry_t *fnr_scheduler_registry(size_t *count)
{
    *count = sizeof(kRegistry) / sizeof(kRegistry[0]);
    return kRegistry;
}

const fnr_scheduler_ops_t *fnr_scheduler_find(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto &e : kRegistry) {
        // Exact, case-sensitive match.
        if (strcmp(e.name, name) == 0) {
            return e.ops;
        }
    }
    return nullptr;
}

const fnr_scheduler_ops_t *fnr_scheduler_choose(const fnr_scheduler_ops_t *settings_table)
{
    // A zero-filled settings table has no init and so also falls back to minrtt. Otherwise the
    // caller's own pointer is returned, not a copy, so that table must outlive its use.
    if (settings_table == nullptr || settings_table->init == nullptr) {
        return &fnr_minrtt_scheduler_cb;
    }
    return settings_table;
}
