/*
 * Duplicates unacknowledged packets onto a path picked by the scheduler, so that data held up on
 * one path can arrive over another. A pluggable controller decides which packets qualify; the code
 * here walks the unacknowledged list, makes and links the copies, and places them on the chosen
 * path's reinjection list. At the end of a walk these lists are emptied into the paths' send
 * lists. Flags on the original, its root and the copy keep a packet from being chosen twice. Lost
 * packets enter through a separate call that considers deadline mode only.
 */
#include "quic/multipath/reinjection.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "quic/multipath/scheduler.h"
#include "quic/transport/frame.h"

bool fnr_reinj_has_stream_frames(const fnr_packet_out_t *po)
{
    return (po->po_frame_types & FNR_REINJ_STREAM_FRAME_MASK) != 0;
}

// One comparison demands the in-flight bit and the absence of the other three. A packet that is in
// flight but already marked as origin or replica fails, which limits it to one reinjection.
bool fnr_reinj_is_reinjectable(const fnr_packet_out_t *po)
{
    constexpr uint32_t kMarks =
        FNR_POF_IN_FLIGHT | FNR_POF_REINJECTED_ORIGIN | FNR_POF_REINJECTED_REPLICA | FNR_POF_QOS_OTHER_MARK;
    return (po->po_flag & kMarks) == FNR_POF_IN_FLIGHT;
}

// A zero setting selects the default. With factor 1.1, maximum 500000 and minimum 20000, a
// min_srtt of 40000 gives 44000, and 10000 gives 11000, raised to 20000. The minimum is applied
// last, so it wins over a smaller maximum.
double fnr_reinj_deadline(const fnr_conn_t *conn, uint64_t min_srtt)
{
    const fnr_conn_settings_t &s = conn->conn_settings;
    double factor = s.reinj_deadline_srtt_factor != 0 ? s.reinj_deadline_srtt_factor : FNR_CONN_DEFAULT_REINJ_SRTT_FACTOR;
    double hard = static_cast<double>(s.reinj_deadline_max != 0 ? s.reinj_deadline_max : FNR_CONN_DEFAULT_REINJ_DEADLINE_MAX);
    double lower = static_cast<double>(s.reinj_deadline_min != 0 ? s.reinj_deadline_min : FNR_CONN_DEFAULT_REINJ_DEADLINE_MIN);
    return std::max(std::min(static_cast<double>(min_srtt) * factor, hard), lower);
}

void fnr_reinj_ctl_init_state(void *state, fnr_conn_t *conn)
{
    auto *s = static_cast<fnr_reinj_ctl_state_t *>(state);
    s->conn = conn;
    s->log = conn != nullptr ? conn->log : nullptr;
}

size_t fnr_reinj_ctl_state_size() { return sizeof(fnr_reinj_ctl_state_t); }

void fnr_conn_link_reinjected_packet(fnr_packet_out_t *po, fnr_packet_out_t *copy)
{
    po->po_flag |= FNR_POF_REINJECTED_ORIGIN;
    po->po_path_flags |= FNR_PO_PATH_REINJECTED;
    // po may itself be a copy, so the family's root is marked as well; otherwise the root would
    // still look reinjectable.
    fnr_packet_out_t *root = fnr_packet_out_origin(po);
    if (root != nullptr) {
        root->po_flag |= FNR_POF_REINJECTED_ORIGIN;
        root->po_path_flags |= FNR_PO_PATH_REINJECTED;
    }
    if (copy != nullptr) {
        // The copy must already have been made by fnr_packet_out_copy, which sets its origin;
        // linking a packet from another family trips this assertion.
        assert(fnr_packet_out_origin(copy) == (root != nullptr ? root : po));
        copy->po_flag |= FNR_POF_REINJECTED_REPLICA;
        copy->po_path_flags |= FNR_PO_PATH_REINJECTED;
    }
}

int fnr_conn_try_reinject_packet(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    // The path is chosen before a packet is taken from the queue, so a failure here leaves nothing
    // to give back and po unmarked.
    fnr_path_t *path = conn->scheduler != nullptr && conn->scheduler->get_path != nullptr
                           ? conn->scheduler->get_path(conn->scheduler_state, conn, po, 1, 1, nullptr)
                           : nullptr;
    if (path == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|MP|REINJ|fail to schedule a path|reinject|");
        return FNR_EREINJ_PATH;
    }
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_packet_out_t *copy = q != nullptr ? fnr_packet_out_get(q) : nullptr;
    if (copy == nullptr) {
        fnr_conn_raise_path_error(conn, 603);
        return FNR_ENOMEM;
    }
    // The copy joins po's family (its origin is the root, whose count rises); in-path,
    // unacknowledged and blocked-time marks start clear.
    fnr_packet_out_copy(copy, po);
    // These marks came over from po and describe po's own transmission; the copy has not been sent
    // yet.
    copy->po_flag &= ~(FNR_POF_IN_FLIGHT | FNR_POF_RESEND_QUEUED | FNR_POF_SPURIOUS_COUNTED);
    copy->po_path_flags &= ~FNR_PO_PATH_PTO_PROBE;
    fnr_packet_out_remove_ack_frame(copy);
    fnr_conn_link_reinjected_packet(po, copy);
    fnr_send_queue_insert_packet(copy, &q->send_list, q);
    fnr_path_schedule_list_insert(path, copy, &path->reinj_list);
    char types[64];
    fnr_log(FNR_LOG_DEBUG, conn->log,
            "|MP|REINJ|scheduled|path:%ui|stream_id:%ui|stream_offset:%ui|pkt_type:%s|origin_pkt_path:%ui|"
            "origin_pkt_num:%ui|",
            path->path_id, copy->po_stream_id, copy->po_stream_offset,
            fnr_sched_frame_types_str(copy, types, sizeof(types)), po->po_path_id, po->pkt_num);
    return 0;
}

void fnr_conn_reinject_unack_packets(fnr_conn_t *conn, uint32_t mode)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    if (q != nullptr && conn->reinj_ctl != nullptr && conn->reinj_ctl->can_reinject != nullptr) {
        fnr_list_head_t *head = &q->unacked_list[FNR_PNS_APP_DATA];
        // Reinjection never touches the unacknowledged list, so the walk's links stay valid.
        for (fnr_list_head_t *n = head->next; n != head; n = n->next) {
            fnr_packet_out_t *po = fnr_packet_out_from_link(n);
            if (!conn->reinj_ctl->can_reinject(conn->reinj_ctl_state, po, mode)) {
                continue;
            }
            int ret = fnr_conn_try_reinject_packet(conn, po);
            if (ret == 0) {
                char frames[256];
                fnr_log(FNR_LOG_DEBUG, conn->log,
                        "|MP|REINJ|reinject unacked packets|pkt_num:%ui|size:%ud|pkt_type:%d|frame:%s|mode:%d|",
                        po->pkt_num, po->po_sz, (int)po->pkt_type,
                        fnr_sched_frame_types_str(po, frames, sizeof(frames)), (int)mode);
            } else if (ret == FNR_ENOMEM) {
                // Without memory further copies would fail too, so the walk stops. A missing path
                // concerns this packet only, and the walk goes on.
                break;
            }
        }
    }
    // A null next means the path list was never initialised, and walking it would follow a null
    // pointer. An initialised empty list points to itself.
    if (conn->conn_paths_list.next == nullptr) {
        return;
    }
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        fnr_list_head_t *send = &p->schedule_lists[FNR_PATH_LIST_SEND];
        // Runs even when there is no controller, so copies left by fnr_conn_reinject_lost_packet
        // move on too. The loop ends only because the insert takes each packet off reinj_list.
        while (!fnr_list_empty(&p->reinj_list)) {
            fnr_path_schedule_list_insert(p, fnr_packet_out_from_link(p->reinj_list.next), send);
        }
    }
}

// Returns 1 when the packet does not qualify, 0 when a copy was scheduled, and otherwise the error
// of fnr_conn_try_reinject_packet.
int fnr_conn_reinject_lost_packet(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (conn->enable_multipath == 0 || conn->reinj_ctl == nullptr || conn->reinj_ctl->can_reinject == nullptr) {
        return 1;
    }
    // Becomes 0 when the connection's settings leave deadline mode out; the controllers then see
    // no mode they accept and refuse.
    uint32_t mode = conn->conn_settings.reinj_ctl_mode & FNR_REINJ_MODE_DEADLINE;
    if (!conn->reinj_ctl->can_reinject(conn->reinj_ctl_state, po, mode)) {
        return 1;
    }
    return fnr_conn_try_reinject_packet(conn, po);
}

namespace {

constexpr fnr_reinj_ctl_entry_t kRegistry[] = {
    {"default", &fnr_reinj_ctl_default_cb},
    {"deadline", &fnr_reinj_ctl_deadline_cb},
    {"datagram", &fnr_reinj_ctl_datagram_cb},
};

}  // namespace

const fnr_reinj_ctl_entry_t *fnr_reinj_ctl_registry(size_t *count)
{
    *count = sizeof(kRegistry) / sizeof(kRegistry[0]);
    return kRegistry;
}

// Exact, case-sensitive match. A null or unknown name gives null, with no fallback to "default",
// so the caller has to choose one.
const fnr_reinj_ctl_ops_t *fnr_reinj_ctl_find(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto &e : kRegistry) {
        if (strcmp(e.name, name) == 0) {
            return e.ops;
        }
    }
    return nullptr;
}
