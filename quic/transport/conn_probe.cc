// PTO probes, PINGs, Version Negotiation, Retry, closing timers and the packet-size update
// (see conn_probe.h).
#include "quic/transport/conn_probe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"
#include "quic/recovery/ack_processing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_pmtud.h"
#include "quic/transport/conn_token.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"

namespace {

// Queues a connection's extra packets and holds its closing and size-update steps. On a PTO, a
// walk over the unacknowledged list of one number space picks up to two packets, each handed to
// the probe builder that copies it to the probe list; with no pick, PINGs bound to the path take
// their place. Builders get a packet already linked on the send queue, so a failure after that
// must unlink it and give it back to the free list. Calls that need quick service also move the
// connection from the wakeup to the active queue.
constexpr uint64_t bit(uint32_t b) { return 1ULL << b; }

// Both helpers clamp at UINT64_MAX instead of wrapping. The closing timer is built from them, and
// a wrapped sum or product would turn a huge period into a very short one.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The test for b being non-zero comes first, because the overflow check divides by b.
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The names are indexed by packet type, so their order must follow the FNR_PTYPE_ values. The
// bound check lets a packet with an unexpected type still be logged.
const char *pkt_type_name(uint32_t type)
{
    static const char *const names[] = {"INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER", "VERSION_NEGOTIATION"};
    return type < FNR_PTYPE_NUM ? names[type] : "UNKNOWN";
}

// Anything other than the Initial and Handshake spaces maps to a short-header packet, so an
// out-of-range pns would yield one too; the PTO entry point rejects such values before it gets
// here.
uint32_t pns_packet_type(uint32_t pns)
{
    switch (pns) {
    case FNR_PNS_INIT:
        return FNR_PTYPE_INIT;
    case FNR_PNS_HSK:
        return FNR_PTYPE_HSK;
    default:
        return FNR_PTYPE_SHORT_HEADER;
    }
}

// A new packet of pns's type with one PING frame, left at the head of the send list.
fnr_packet_out_t *make_ping_packet(fnr_conn_t *conn, uint32_t pns)
{
    // The packet arrives with its header written and already linked on the send queue; po_sz is
    // the offset where the first frame goes.
    fnr_packet_out_t *po = fnr_write_new_packet(conn, pns_packet_type(pns));
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_new_packet error|");
        return nullptr;
    }
    // The frame may use only the room between the header and the end of the buffer; a negative
    // result means that it could not be written.
    int n = fnr_gen_ping_frame(po->po_buf + po->po_sz, po->po_buf + po->po_buf_size);
    if (n < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_gen_ping_frame error|");
        // Unlink first, then hand back: a packet left on the send list would go out with a header
        // and no frame.
        fnr_send_queue_remove_packet(po);
        fnr_send_queue_insert_free(po, conn->conn_send_queue);
        return nullptr;
    }
    po->po_sz += static_cast<uint32_t>(n);
    po->po_frame_types |= bit(FNR_FRAME_TYPE_PING);
    // No user data and no FNR_POF_NOTIFY are set, so this PING stays apart from those the
    // application asks for with a ping record.
    po->po_ping_user_data = 0;
    return po;
}

// The PTO probe selection of one run: probes left, whether a reinjection ended making copies.
struct probe_run_t {
    fnr_conn_t *conn;
    fnr_path_t *path;
    // Counts down per selected packet, not per copy made, so it also ends the run once a
    // reinjection has stopped the copying.
    int left = FNR_PTO_PROBES_MAX;
    // Once set it stays set for the run, and send_probe then only counts. It also tells the caller
    // to splice the reinjection lists at the end.
    bool reinjected = false;
};

void send_probe(probe_run_t *run, fnr_packet_out_t *po)
{
    // The count drops before the early return below, as callers loop until it reaches zero.
    // Example: the first packet is reinjected (left 2 to 1), the second only lowers left to 0 and
    // gets no copy.
    run->left--;
    if (run->reinjected) {
        return;
    }
    if (fnr_conn_send_probe_pkt(run->conn, run->path, po)) {
        run->reinjected = true;
    }
}

bool is_candidate(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    // Three kinds qualify: frames that need repair, a packet whose acknowledgement is reported,
    // and DATAGRAMs when the loss policy is non-zero. Other ack-eliciting packets are passed over,
    // since repeating them would bring the peer nothing it lacks.
    uint64_t t = po->po_frame_types;
    return fnr_send_ctl_needs_repair(t) || (po->po_flag & FNR_POF_NOTIFY) != 0 ||
           ((t & bit(FNR_FRAME_TYPE_DATAGRAM)) != 0 && conn->conn_settings.dgram_loss_policy != 0);
}

// Every path's reinjection list goes, as a whole and in order, to the front of its send list.
void splice_reinjected(fnr_conn_t *conn)
{
    fnr_path_t *p = nullptr;
    fnr_conn_for_each_path(conn, p)
    {
        fnr_list_head_t *send = fnr_path_list(p, FNR_PATH_LIST_SEND);
        // Taking from the tail and pushing to the head keeps the order. With A, B, C on the
        // reinjection list, C moves first, then B, then A, and the send list starts A, B, C.
        while (!fnr_list_empty(&p->reinj_list)) {
            fnr_send_queue_move_to_head(fnr_packet_out_from_link(p->reinj_list.prev), send);
        }
    }
}

void free_ping_record_if_unused(fnr_ping_record_t *rec)
{
    // A non-zero count means that queued packets still point at the record, so it must stay. A
    // null record is normal: PINGs without notification have none.
    if (rec != nullptr && rec->ref_count == 0) {
        fnr_list_del(&rec->link);
        free(rec);
    }
}

fnr_conn_t *find_conn(fnr_engine_t *engine, const fnr_cid_t *scid)
{
    return engine != nullptr && scid != nullptr ? fnr_engine_conns_hash_find(engine, scid, 's') : nullptr;
}

// The connection leaves the wakeup queue before it joins the active one. A failure to join is only
// logged, and the step still runs.
void run_engine_step(fnr_conn_t *conn)
{
    fnr_engine_t *engine = conn->engine;
    (void)fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_engine_add_active_queue error|conn:%p|", conn);
    }
    fnr_engine_conn_logic(engine, conn);
}

} // namespace

// ---- PTO probes -------------------------------------------------------------------------------

bool fnr_conn_send_probe_pkt(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet)
{
    // The frame names are written into a buffer owned by the engine, so the text lasts only until
    // the next call that uses that buffer.
    fnr_log(FNR_LOG_DEBUG, conn->log, "|conn:%p|path:%ui|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|conn_state:%s|",
            conn, path->path_id, packet->pkt_num, packet->po_sz, pkt_type_name(packet->pkt_type),
            fnr_sched_frame_types_str(packet, conn->engine->frame_type_str_buf,
                                      sizeof(conn->engine->frame_type_str_buf)),
            fnr_conn_state_to_str(conn->conn_state));
    bool reinjected = false;
    // The reinjection is tried only with multipath on, and its success does not replace the copy
    // made further down for this path.
    if (conn->enable_multipath != 0 && fnr_conn_reinject_lost_packet(conn, packet) == 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|MP|REINJ|reinject pto packets|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|",
                packet->pkt_num, packet->po_sz, pkt_type_name(packet->pkt_type),
                fnr_sched_frame_types_str(packet, conn->engine->frame_type_str_buf,
                                          sizeof(conn->engine->frame_type_str_buf)));
        reinjected = true;
    }
    // Counted by the flag as it stands on entry, so this test has to come before the packet is
    // taken out of flight just below.
    if ((packet->po_flag & FNR_POF_IN_FLIGHT) != 0) {
        conn->probe_in_flight_count++;
    }
    // The packet stops counting against the congestion window here, ahead of its copy, so that the
    // same data is not charged twice.
    if (path->send_ctl != nullptr) {
        fnr_send_ctl_decrease_inflight(path->send_ctl, packet);
    }
    // The flag goes on before the copy is made, so the copy that leaves counts as a probe too.
    packet->po_flag |= FNR_POF_TLP;
    // A failed copy is raised as a connection error and not returned; the return value speaks only
    // of the reinjection.
    if (fnr_send_queue_copy_to_probe(packet, conn->conn_send_queue, path->path_id) != 0) {
        (void)fnr_conn_raise_error(conn, static_cast<uint64_t>(-FNR_ENOMEM));
    }
    return reinjected;
}

void fnr_path_send_one_or_two_ack_elicit_pkts(fnr_path_t *path, uint32_t pns)
{
    fnr_conn_t *conn = path->conn;
    // A bad pns must be stopped here because it indexes unacked_list further down.
    if (conn == nullptr || conn->conn_send_queue == nullptr || pns >= FNR_PNS_N) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|send two ack-eliciting pkts|path:%ui|pns:%d|", path->path_id,
            static_cast<int>(pns));
    probe_run_t run{conn, path};
    // True while a server's HANDSHAKE_DONE is sent but unacknowledged. The client confirms its
    // handshake on that frame, so the packet carrying it gets the first probe.
    bool look_for_hsd = conn->conn_type == FNR_CONN_TYPE_SERVER &&
                        (conn->conn_flag & FNR_CONN_FLAG_HANDSHAKE_DONE_SENT) != 0 &&
                        (conn->conn_flag & FNR_CONN_FLAG_HSK_DONE_ACKED) == 0;
    fnr_packet_out_t *remembered = nullptr;
    fnr_packet_out_t *last = nullptr;

    // The walk runs from the head of the list and ends at two picks, so packets nearer the head
    // are preferred.
    fnr_list_head_t *head = &conn->conn_send_queue->unacked_list[pns];
    fnr_list_head_t *node = head->next;
    while (node != head && run.left > 0) {
        fnr_list_head_t *next = node->next;
        fnr_packet_out_t *po = fnr_packet_out_from_link(node);
        // A result of 1 means that the packet was released and po must not be touched again. The
        // successor was read before the release, so it is corrected before the loop follows it.
        if (path->send_ctl != nullptr && fnr_send_ctl_try_release_packet(path->send_ctl, po) == 1) {
            fnr_send_ctl_fix_next_packet_iterator(&next, head);
            node = next;
            continue;
        }
        node = next;
        if (!fnr_packet_out_can_use_path(po, path->path_id) || !fnr_send_ctl_ack_eliciting(po->po_frame_types) ||
            !is_candidate(conn, po)) {
            continue;
        }
        // With the list A, B, H, C, where H carries HANDSHAKE_DONE, A is remembered, B is passed
        // over, H is probed first and A second. With H at the head nothing is remembered, and the
        // next candidate after it takes the second probe.
        if (look_for_hsd) {
            if ((po->po_frame_types & bit(FNR_FRAME_TYPE_HANDSHAKE_DONE)) == 0) {
                if (remembered == nullptr) {
                    remembered = po;
                }
                continue;
            }
            send_probe(&run, po);
            if (remembered != nullptr) {
                send_probe(&run, remembered);
                last = remembered;
                break;
            }
            last = po;
            // The search is over, so later packets are taken in plain list order.
            look_for_hsd = false;
            continue;
        }
        send_probe(&run, po);
        last = po;
    }

    if (run.left > 0) {
        if (last != nullptr) {
            // A single candidate is probed twice, so that one more loss does not cost another
            // timeout. If it was reinjected the loop only runs the count down.
            while (run.left > 0) {
                fnr_log(FNR_LOG_DEBUG, conn->log, "|dup pkt on PTO, pkt_num:%ui|", last->pkt_num);
                send_probe(&run, last);
            }
        } else {
            // With no data to repeat, PINGs still draw the acknowledgement that loss recovery is
            // waiting for.
            while (run.left > 0) {
                fnr_log(FNR_LOG_DEBUG, conn->log, "|PING on PTO, cnt: %d|", run.left);
                run.left--;
                // A failure ends the loop, as a second try would ask for a packet under the same
                // conditions.
                if (fnr_path_send_ping_to_probe(path, pns, FNR_PO_PATH_PTO_PROBE) != 0) {
                    break;
                }
            }
        }
    }
    // Done once after the selection, so the reinjected packets lead their paths' send lists as one
    // ordered block.
    if (run.reinjected) {
        splice_reinjected(conn);
    }
}

int fnr_path_send_ping_to_probe(fnr_path_t *path, uint32_t pns, uint16_t binding_flags)
{
    fnr_conn_t *conn = path->conn;
    fnr_packet_out_t *po = make_ping_packet(conn, pns);
    if (po == nullptr) {
        return FNR_ENOPACKET;
    }
    // The path ID alone is not the whole binding: the caller's flags record why the packet belongs
    // to this path.
    po->po_path_flags |= binding_flags;
    po->po_path_id = path->path_id;
    // The packet was born on the send list; moving it keeps it on exactly one list.
    fnr_send_queue_move_to_head(po, &conn->conn_send_queue->pto_probe_list);
    return 0;
}

void fnr_conn_gen_ping(fnr_conn_t *conn, uint32_t pns) { (void)make_ping_packet(conn, pns); }

// ---- PING -------------------------------------------------------------------------------------

int fnr_conn_send_ping_internal(fnr_conn_t *conn, void *ping_user_data, bool notify)
{
    if (conn->conn_state > FNR_CONN_STATE_ESTABED) {
        return 0;
    }
    // Only a PING whose acknowledgement is reported needs a record; a keep-alive PING would leave
    // one behind for the whole life of the connection.
    fnr_ping_record_t *rec = nullptr;
    if (notify) {
        // The zeroed reference count matters: if no packet takes the record,
        // free_ping_record_if_unused sees zero and releases it.
        rec = static_cast<fnr_ping_record_t *>(calloc(1, sizeof(fnr_ping_record_t)));
        if (rec == nullptr) {
            return FNR_ENOMEM;
        }
        fnr_list_init(&rec->link);
        fnr_list_add_tail(&rec->link, conn->ping_records.next);  // newest first
    }
    // The pointer travels through the packets as a 64-bit number and is never dereferenced here.
    const auto ud = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ping_user_data));

    if (conn->enable_multipath != 0 && conn->conn_settings.mp_ping_on != 0) {
        int ret = 0;
        int ok = 0;
        fnr_path_t *path = nullptr;
        fnr_conn_for_each_path(conn, path)
        {
            if (path->state != FNR_PATH_STATE_ACTIVE) {
                continue;
            }
            uint64_t id = path->path_id;
            // With notification on, the packets of all paths share the one record.
            ret = fnr_write_ping_to_packet(conn, &id, ud, notify, rec);
            if (ret != 0) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|write ping error|path:%ui|", id);
            } else {
                ok++;
            }
        }
        // One queued PING is enough for success, so a failure on some paths is only logged. If
        // every write failed, the last code is returned; with no active path ret is still 0, and
        // the unused record is freed.
        if (ok == 0) {
            free_ping_record_if_unused(rec);
            return ret;
        }
        return 0;
    }
    int ret = fnr_write_ping_to_packet(conn, nullptr, ud, notify, rec);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|write ping error|");
        free_ping_record_if_unused(rec);
        return ret;
    }
    return 0;
}

int fnr_conn_send_ping(fnr_engine_t *engine, const fnr_cid_t *scid, void *ping_user_data)
{
    fnr_conn_t *conn = find_conn(engine, scid);
    if (conn == nullptr) {
        if (engine != nullptr) {
            fnr_log(FNR_LOG_ERROR, engine->log, "|can not find connection|");
        }
        return FNR_ENOCONN;
    }
    // A connection beyond ESTABED gets no PING, yet its engine step still runs and the call
    // returns 0.
    if (conn->conn_state <= FNR_CONN_STATE_ESTABED) {
        int ret = fnr_conn_send_ping_internal(conn, ping_user_data, true);
        if (ret != 0) {
            return ret;
        }
    }
    run_engine_step(conn);
    return 0;
}

// ---- Version Negotiation and Retry ------------------------------------------------------------

int fnr_packet_write_version_negotiation(uint8_t *out, size_t cap, const fnr_cid_t *dcid, const fnr_cid_t *scid,
                                         const uint32_t *versions, size_t version_count)
{
    // This entry holds connection IDs to FNR_MAX_CID_LEN; the variant taking raw bytes allows as
    // many as the one-byte length field can express.
    if (out == nullptr || dcid == nullptr || scid == nullptr || dcid->cid_len > FNR_MAX_CID_LEN ||
        scid->cid_len > FNR_MAX_CID_LEN) {
        return FNR_EPARAM;
    }
    return fnr_packet_write_version_negotiation_ids(out, cap, dcid->cid_buf, dcid->cid_len, scid->cid_buf,
                                                    scid->cid_len, versions, version_count);
}

int fnr_packet_write_version_negotiation_ids(uint8_t *out, size_t cap, const uint8_t *dcid, size_t dcid_len,
                                             const uint8_t *scid, size_t scid_len, const uint32_t *versions,
                                             size_t version_count)
{
    // A null ID is accepted as long as its length is 0, since empty connection IDs are legal in
    // QUIC.
    if (out == nullptr || (dcid == nullptr && dcid_len != 0) || (scid == nullptr && scid_len != 0) ||
        dcid_len > 255 || scid_len > 255) {
        return FNR_EPARAM;
    }
    // Only the fixed part has to fit. With two 8-byte IDs it takes 23 bytes; a capacity of 30 then
    // holds one version (27 bytes) and stops before a second, which would need 31.
    size_t need = 1 + 4 + 1 + dcid_len + 1 + scid_len;
    if (cap < need) {
        return FNR_ENOBUF;
    }
    uint8_t *p = out;
    *p++ = 0x80;
    // A version field of zero is what marks a long header as Version Negotiation.
    memset(p, 0, 4);
    p += 4;
    *p++ = static_cast<uint8_t>(dcid_len);
    if (dcid_len != 0) {
        memcpy(p, dcid, dcid_len);
    }
    p += dcid_len;
    *p++ = static_cast<uint8_t>(scid_len);
    if (scid_len != 0) {
        memcpy(p, scid, scid_len);
    }
    p += scid_len;
    // A null list gives a packet without versions, which still counts as success.
    for (size_t i = 0; versions != nullptr && i < version_count; i++) {
        if (static_cast<size_t>(p - out) + 4 > cap) {
            break;
        }
        uint32_t v = versions[i];
        *p++ = static_cast<uint8_t>(v >> 24);
        *p++ = static_cast<uint8_t>(v >> 16);
        *p++ = static_cast<uint8_t>(v >> 8);
        *p++ = static_cast<uint8_t>(v);
    }
    return static_cast<int>(p - out);
}

int fnr_conn_send_version_negotiation(fnr_conn_t *conn)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_packet_out_t *po = q != nullptr ? fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_VERSION_NEGOTIATION) : nullptr;
    if (po == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|get FNR_PTYPE_VERSION_NEGOTIATION error|");
        return FNR_ENOPACKET;
    }
    static const fnr_cid_t none{};
    const fnr_cid_t *dcid = conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : &none;
    const fnr_engine_config_t *cfg = conn->engine != nullptr ? conn->engine->config : nullptr;
    // The client's own destination ID goes back as the source ID, which lets the client match the
    // answer to its first packet.
    int n = fnr_packet_write_version_negotiation(po->po_buf, po->po_buf_size, dcid, &conn->orig_dcid,
                                                 cfg != nullptr ? cfg->versions : nullptr,
                                                 cfg != nullptr ? cfg->version_count : 0);
    if (n < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|get FNR_PTYPE_VERSION_NEGOTIATION error|");
        // The packet was linked on the send list when it was obtained, so it is unlinked before it
        // returns to the free list.
        fnr_send_queue_remove_packet(po);
        fnr_send_queue_insert_free(po, q);
        return FNR_ENOPACKET;
    }
    po->po_sz = static_cast<uint32_t>(n);
    if (conn->engine != nullptr) {
        (void)fnr_engine_remove_wakeup_queue(conn->engine, conn);
        if (fnr_engine_add_active_queue(conn->engine, conn) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_engine_add_active_queue error|conn:%p|", conn);
        }
    }
    // Cleared only after the packet is queued; both failure returns above leave the flag set.
    conn->conn_flag &= ~FNR_CONN_FLAG_VERSION_NEGOTIATION;
    return 0;
}

int fnr_conn_server_check_version(fnr_conn_t *conn, uint32_t version)
{
    if (conn->conn_type != FNR_CONN_TYPE_SERVER || conn->version != FNR_VERSION_IDX_NONE) {
        return 0;
    }
    const fnr_engine_config_t *cfg = conn->engine != nullptr ? conn->engine->config : nullptr;
    bool listed = false;
    // Two bounds hold at once, the configured count and the array size, so an oversized count
    // cannot read past the list.
    for (uint32_t i = 0; cfg != nullptr && i < cfg->version_count && i < FNR_MAX_VERSION_COUNT; i++) {
        if (cfg->versions[i] == version) {
            listed = true;
            break;
        }
    }
    // Being listed is not enough: the value must also be one of the two handled here, and a listed
    // version of another kind falls through to FNR_EPROTO.
    if (listed && version == fnr_proto_version_value[FNR_VERSION_IDX_V1]) {
        conn->version = FNR_VERSION_IDX_V1;
        return 0;
    }
    if (listed && version == fnr_proto_version_value[FNR_VERSION_IDX_DRAFT29]) {
        conn->version = FNR_VERSION_IDX_DRAFT29;
        return 0;
    }
    return FNR_EPROTO;
}

int fnr_conn_send_retry(fnr_conn_t *conn, const uint8_t *token, size_t token_len)
{
    fnr_engine_t *engine = conn->engine;
    if (engine == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|fnr_conn_send_retry|send retry packet failed, conn_send_packet_before_accept is NULL|");
        return -1;
    }
    static const fnr_cid_t none{};
    const fnr_cid_t *dcid = conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : &none;
    // An index out of range is replaced before it is used on the version table.
    uint32_t vidx = conn->version < FNR_VERSION_IDX_MAX ? conn->version : FNR_VERSION_IDX_NONE;
    fnr_cid_t new_scid{};
    if (fnr_send_retry(engine, conn->transport_cbs.conn_send_packet_before_accept, dcid, &conn->orig_dcid,
                       fnr_proto_version_value[vidx], token, token_len,
                       reinterpret_cast<const struct sockaddr *>(conn->peer_addr), conn->peer_addrlen, conn->user_data,
                       &new_scid) != 0) {
        return -1;
    }
    // The Retry's SCID is not entered in the engine's table: the client's next Initial opens a
    // new connection, which learns the original destination ID from the token.
    fnr_cid_copy(&conn->retry_scid, &new_scid);
    // Set only once the Retry has been written, together with the saved ID, so a failed write
    // leaves the connection as it was.
    conn->conn_flag |= FNR_CONN_FLAG_RETRY_PACKET_SENT;
    return 0;
}

// ---- closing and packet size ------------------------------------------------------------------

void fnr_conn_set_closing_timers(fnr_conn_t *conn)
{
    // The closing period is three times the largest PTO of the active paths that measured their
    // RTT: a path that never carried anything ack-eliciting (one that only acknowledges) still
    // holds the initial estimate, which would stretch the period far beyond the real RTTs. Only
    // when no path has a sample does the estimate stand.
    uint64_t max_pto = 0;
    uint64_t max_pto_sampled = 0;
    bool sampled = false;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        fnr_send_ctl_t *c = path->send_ctl;
        if (path->state != FNR_PATH_STATE_ACTIVE || c == nullptr) {
            continue;
        }
        // Example in microseconds: srtt 50000, rttvar 5000 and a peer delay of 25000 give 50000 +
        // 20000 + 25000 = 95000, so the period is 285000. With rttvar 300 the product 1200 is
        // below the floor and 2000 is used.
        uint64_t pto = sat_add(sat_add(c->ctl_srtt, std::max<uint64_t>(sat_mul(4, c->ctl_rttvar), 2000)),
                               fnr_send_ctl_peer_max_ack_delay(c));
        max_pto = std::max(max_pto, pto);
        // A first-sample time of zero means that the path has no RTT measurement yet.
        if (c->ctl_first_rtt_sample_time != 0) {
            sampled = true;
            max_pto_sampled = std::max(max_pto_sampled, pto);
        }
    }
    if (sampled) {
        max_pto = max_pto_sampled;
    }
    // An armed timer is left alone, so calling this again does not push the end of the closing
    // period further out.
    if (conn->conn_timer_manager != nullptr && !fnr_timer_is_set(conn->conn_timer_manager, FNR_TIMER_CONN_DRAINING)) {
        fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_CONN_DRAINING, fnr_clock_now(), sat_mul(3, max_pto));
    }
    if (conn->conn_send_queue != nullptr) {
        fnr_send_queue_drop_packets(conn->conn_send_queue);
    }
    // Only per-path timers are cleared in this loop. The draining timer set above belongs to the
    // connection's own manager and keeps running.
    fnr_conn_for_each_path(conn, path)
    {
        if (path->send_ctl == nullptr) {
            continue;
        }
        fnr_timer_manager_t *tm = &path->send_ctl->ctl_timer_manager;
        fnr_timer_unset(tm, FNR_TIMER_ACK_INIT);
        fnr_timer_unset(tm, FNR_TIMER_ACK_HSK);
        fnr_timer_unset(tm, FNR_TIMER_ACK_01RTT);
        fnr_timer_unset(tm, FNR_TIMER_LOSS_DETECTION);
    }
}

void fnr_conn_update_pmtud_size(fnr_conn_t *conn)
{
    fnr_path_t *best = nullptr;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        // This relies on the order of the state values: those after ACTIVE belong to paths that
        // are no longer counted.
        if (path->state > FNR_PATH_STATE_ACTIVE) {
            continue;
        }
        // The smallest size wins because packets of the connection-wide size must fit each of
        // these paths; a path still at a low size therefore holds the connection back.
        if (best == nullptr || path->path_mtu < best->path_mtu) {
            best = path;
        }
    }
    // The size only grows here. A smallest path at or below the current size leaves everything
    // untouched, including a running probe timer.
    if (best == nullptr || best->path_mtu <= conn->pmtud_pkt_size) {
        return;
    }
    if (conn->conn_timer_manager != nullptr) {
        fnr_timer_unset(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING);
    }
    // The new size is stored before the next target is chosen, because the search starts above it.
    conn->pmtud_pkt_size = best->path_mtu;
    // The search goes on above the size that got through, below the bound not known to fail.
    fnr_conn_pmtud_aim(conn, conn->pmtud_upper_bound);
    conn->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
    if (conn->conn_send_queue != nullptr) {
        fnr_send_queue_set_packet_size(conn->conn_send_queue, static_cast<uint32_t>(conn->pmtud_pkt_size));
    }
    fnr_datagram_record_mss(conn);
}
