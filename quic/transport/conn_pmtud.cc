#include "quic/transport/conn_pmtud.h"

#include <algorithm>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/datagram.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

bool counts(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    return conn != nullptr && conn->pmtud_on != 0 && (po->po_flag & FNR_POF_PMTUD_PROBING) == 0 &&
           po->po_sz > conn->pmtud_base_size;
}

// The usable size a packet may fill at the connection's current packet size.
uint32_t current_size(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    return static_cast<uint32_t>(std::min<uint64_t>(conn->pmtud_pkt_size, po->po_buf_cap));
}

// Unsent packets keep the frames they have but take no more than the current size.
void clamp_list(fnr_list_head_t *list, uint32_t size)
{
    for (fnr_list_head_t *n = list->next; n != list; n = n->next) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        if ((po->po_flag & FNR_POF_PMTUD_PROBING) == 0 && po->po_buf_size > size) {
            po->po_buf_size = size;
        }
    }
}

// The path's schedule list `index` back onto the connection's list of the same kind, keeping the
// order: the connection walks its lists from the tail, so the path's first packet ends there.
void return_path_list(fnr_path_t *path, uint32_t index, fnr_list_head_t *dst)
{
    fnr_list_head_t *src = fnr_path_list(path, index);
    if (src == nullptr) {
        return;
    }
    while (!fnr_list_empty(src)) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(src->prev);
        fnr_path_schedule_list_remove(path, po);
        fnr_list_add_tail(&po->po_link, dst);
    }
}

// One STREAM frame taken out of a packet being re-framed.
struct StreamPiece {
    uint64_t stream_id;
    uint64_t offset;
    const uint8_t *data;   // into the scratch copy
    uint64_t length;
    bool fin;
};

// A packet that continues `from`: same type and binding, header written, linked right before
// `anchor` (so a walk from the tail reaches it after the anchor) and counted as used.
fnr_packet_out_t *continuation(fnr_conn_t *conn, const fnr_packet_out_t *from, fnr_packet_out_t *anchor)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    fnr_packet_out_t *po = fnr_packet_out_get(q);
    if (po == nullptr) {
        return nullptr;
    }
    po->pkt_type = from->pkt_type;
    po->pns = from->pns;
    po->po_buf_size = current_size(conn, po);
    fnr_send_queue_insert_packet(po, anchor->po_link.prev, q);
    if (fnr_write_packet_header(conn, po) != FNR_OK) {
        fnr_list_del(&po->po_link);
        fnr_send_queue_insert_free(po, q);
        return nullptr;
    }
    po->po_path_id = from->po_path_id;
    po->po_path_flags = static_cast<uint16_t>(from->po_path_flags & ~FNR_PO_PATH_ACK);
    po->po_flag |= from->po_flag & FNR_POF_DCID_NOT_DONE;
    return po;
}

// Writes as much of the piece as fits into po. Returns the bytes of data written (the piece
// advances), or -1 when nothing could be written (no room, or po holds three stream records).
int write_piece(fnr_packet_out_t *po, StreamPiece *sp, uint32_t size)
{
    if (po->po_stream_frames_count >= FNR_PO_STREAM_FRAMES_MAX || (po->po_flag & FNR_POF_STREAM_FULL) != 0) {
        return -1;
    }
    const uint32_t limit = size > po->po_reserved ? size - static_cast<uint32_t>(po->po_reserved) : 0;
    if (po->po_sz >= limit) {
        return -1;
    }
    size_t w = 0;
    fnr_stream_frame_layout_t layout{};
    const uint32_t frame_at = po->po_sz;
    const int ret = fnr_gen_stream_frame(po->po_buf + po->po_sz, po->po_buf + limit, sp->stream_id, sp->offset,
                                         sp->fin, sp->data, static_cast<size_t>(sp->length), &w, &layout);
    if (ret < 0) {
        return -1;
    }
    fnr_po_stream_frame_t &sf = po->po_stream_frames[po->po_stream_frames_count++];
    sf = fnr_po_stream_frame_t{};
    sf.ps_stream_id = sp->stream_id;
    sf.ps_offset = sp->offset;
    sf.ps_length = static_cast<uint32_t>(w);
    sf.ps_type_offset = frame_at;
    sf.ps_length_offset = layout.has_len && layout.len_offset != 0 ? frame_at + static_cast<uint32_t>(layout.len_offset) : 0;
    sf.ps_has_data = w > 0 ? 1 : 0;
    sf.ps_is_fin = layout.fin;
    if (layout.stream_full) {
        po->po_flag |= FNR_POF_STREAM_FULL;
    }
    po->po_sz += static_cast<uint32_t>(ret);
    po->po_frame_types |= bit(FNR_FRAME_TYPE_STREAM);
    po->po_stream_id = sp->stream_id;
    po->po_stream_offset = sp->offset + w;
    sp->offset += w;
    sp->data += w;
    sp->length -= w;
    if (layout.fin) {
        sp->fin = false;
    }
    return static_cast<int>(w);
}

bool testing_size(const fnr_conn_t *conn) { return conn->pmtud_confirm_time != 0; }

void end_test(fnr_conn_t *conn)
{
    conn->pmtud_confirm_time = 0;
    conn->pmtud_confirm_failed = 0;
    conn->pmtud_confirm_rounds = 0;
    conn->pmtud_confirm_sent_time = 0;
    conn->pmtud_confirm_due = 0;
}

// One round of the test: on every active path a probe of the packet size and, behind it, a PING
// in a small packet. Both go on the high-priority list, the probe first.
void send_test_pair(fnr_conn_t *conn)
{
    conn->pmtud_confirm_due = 0;
    conn->pmtud_confirm_rounds++;
    conn->pmtud_confirm_sent_time = fnr_clock_now();
    if ((conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) == 0) {
        return;   // the round ends without a verdict at its deadline
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->state != FNR_PATH_STATE_ACTIVE) {
            continue;
        }
        int ret = fnr_write_pmtud_ping_to_packet(conn, path->path_id, static_cast<uint32_t>(conn->pmtud_pkt_size),
                                                 FNR_PTYPE_SHORT_HEADER);
        if (ret == FNR_OK) {
            const uint64_t id = path->path_id;
            ret = fnr_write_ping_to_packet(conn, &id, 0, false, nullptr);
        }
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|PMTUD test packet error|path:%ui|ret:%d|", path->path_id, ret);
        }
    }
}

// The latest round's deadline: two PTO periods, no backoff.
uint64_t round_deadline(fnr_conn_t *conn)
{
    uint64_t pto = fnr_conn_get_max_pto(conn);
    if (pto == 0) {
        pto = 3 * conn->conn_settings.initial_rtt;
    }
    return conn->pmtud_confirm_sent_time + 2 * pto;
}

}  // namespace

void fnr_conn_pmtud_on_packet_acked(fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    if (conn == nullptr || conn->pmtud_on == 0) {
        return;
    }
    const bool probe = (po->po_flag & FNR_POF_PMTUD_PROBING) != 0;
    if (!probe && po->po_sz <= conn->pmtud_base_size) {
        conn->pmtud_small_acked_time = std::max(conn->pmtud_small_acked_time, po->po_sent_time);
        return;
    }
    // A packet larger than the base that left since the test began got through: the size works
    // (a probe of the search, larger still, says so too).
    const uint64_t size = probe ? po->po_buf_size : po->po_sz;
    if (testing_size(conn) && size > conn->pmtud_base_size && po->po_sent_time >= conn->pmtud_confirm_time) {
        fnr_log(FNR_LOG_INFO, conn->log, "|PMTUD black hole cleared|pkt_size:%ui|size:%ui|failed:%ud|rounds:%ud|",
                conn->pmtud_pkt_size, size, conn->pmtud_confirm_failed, conn->pmtud_confirm_rounds);
        end_test(conn);
    }
    if (!counts(conn, po) || po->po_sent_time < conn->pmtud_large_acked_time) {
        return;
    }
    conn->pmtud_large_acked_time = po->po_sent_time;
    conn->pmtud_large_lost = 0;
    conn->pmtud_large_lost_time = 0;
}

void fnr_conn_pmtud_aim(fnr_conn_t *conn, uint64_t upper)
{
    const uint64_t cur = conn->pmtud_pkt_size;
    upper = std::max(upper, cur);
    conn->pmtud_upper_bound = upper;
    conn->pmtud_probe_size = cur + (upper - cur + 1) / 2;
    conn->pmtud_probe_count = 0;
}

void fnr_conn_pmtud_on_packet_lost(fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    if (conn != nullptr && (po->po_flag & FNR_POF_PMTUD_PROBING) != 0 && testing_size(conn) &&
        po->po_buf_size == conn->pmtud_pkt_size && po->po_sent_time >= conn->pmtud_confirm_time) {
        // A probe of the test. It fails only when something small sent no earlier than it got
        // through: losses that hit every size tell nothing of this one.
        if (conn->pmtud_small_acked_time >= po->po_sent_time) {
            conn->pmtud_confirm_failed++;
        }
        fnr_log(FNR_LOG_INFO, conn->log, "|PMTUD test probe lost|pkt_size:%ui|path:%ui|failed:%ud|rounds:%ud|",
                conn->pmtud_pkt_size, po->po_path_id, conn->pmtud_confirm_failed, conn->pmtud_confirm_rounds);
        if (conn->pmtud_confirm_failed < FNR_PMTUD_MAX_PROBES) {
            conn->pmtud_confirm_due = 1;
        }
        return;
    }
    if (conn != nullptr && (po->po_flag & FNR_POF_PMTUD_PROBING) != 0) {
        // A probe of the latest round, of the size under test: the next round need not wait for
        // the timer (an older round's probe, or one of another size, was answered for already).
        if (conn->pmtud_on != 0 && po->po_buf_size == conn->pmtud_probe_size &&
            po->po_buf_size > conn->pmtud_pkt_size && po->po_sent_time >= conn->pmtud_round_time &&
            po->po_sent_time >= conn->pmtud_fallback_time) {
            if (conn->conn_timer_manager != nullptr) {
                fnr_timer_unset(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING);
            }
            conn->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
        }
        return;
    }
    // A large packet sent before one that was acknowledged fell to congestion, not to its size;
    // one larger than the current size, or sent before the last fall back, belongs to a size
    // given up already (a DATAGRAM built at the old size cannot be cut and leaves as it is).
    if (!counts(conn, po) || po->po_sent_time <= conn->pmtud_large_acked_time ||
        po->po_sent_time < conn->pmtud_fallback_time || po->po_sz > conn->pmtud_pkt_size) {
        return;
    }
    if (conn->pmtud_large_lost++ == 0) {
        conn->pmtud_large_lost_time = fnr_clock_now();
    }
}

bool fnr_conn_pmtud_check_black_hole(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->pmtud_on == 0 || conn->pmtud_pkt_size <= conn->pmtud_base_size) {
        return false;
    }
    if (testing_size(conn)) {
        if (conn->pmtud_confirm_failed >= FNR_PMTUD_MAX_PROBES) {
            fnr_log(FNR_LOG_INFO, conn->log, "|PMTUD black hole|pkt_size:%ui|base:%ui|failed:%ud|rounds:%ud|",
                    conn->pmtud_pkt_size, conn->pmtud_base_size, conn->pmtud_confirm_failed,
                    conn->pmtud_confirm_rounds);
            fnr_conn_pmtud_fall_back(conn, conn->pmtud_pkt_size);
            return true;
        }
        if (conn->pmtud_confirm_due == 0 && fnr_clock_now() >= round_deadline(conn)) {
            conn->pmtud_confirm_due = 1;   // nothing came back for the latest pair
        }
        if (conn->pmtud_confirm_due != 0) {
            if (conn->pmtud_confirm_rounds >= FNR_PMTUD_CONFIRM_MAX_ROUNDS) {
                fnr_log(FNR_LOG_INFO, conn->log, "|PMTUD black hole not confirmed|pkt_size:%ui|failed:%ud|rounds:%ud|",
                        conn->pmtud_pkt_size, conn->pmtud_confirm_failed, conn->pmtud_confirm_rounds);
                end_test(conn);
                conn->pmtud_large_lost = 0;
                conn->pmtud_large_lost_time = 0;
            } else {
                send_test_pair(conn);
            }
        }
        return false;
    }
    // PTOs count only when no active path answers: one dead path of several is the multipath
    // code's to handle, and falling back for it would only shrink the packets of the others.
    // (An idle path keeps the count at 0.)
    uint32_t ptos = UINT32_MAX;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->state == FNR_PATH_STATE_ACTIVE && path->send_ctl != nullptr) {
            ptos = std::min(ptos, path->send_ctl->ctl_pto_count);
        }
    }
    if (ptos == UINT32_MAX) {
        ptos = 0;
    }
    // A burst of drops followed by a small packet that got through looks like a black hole for a
    // moment; only losses that go on for a PTO period with no large packet acknowledged are one.
    bool lost = conn->pmtud_large_lost >= FNR_PMTUD_BLACK_HOLE_LOSSES;
    if (lost) {
        uint64_t pto = fnr_conn_get_max_pto(conn);
        if (pto == 0) {
            pto = 3 * conn->conn_settings.initial_rtt;
        }
        lost = fnr_clock_now() >= conn->pmtud_large_lost_time + pto;
    }
    if (!lost && ptos < FNR_PMTUD_BLACK_HOLE_PTOS) {
        return false;
    }
    fnr_log(FNR_LOG_INFO, conn->log, "|PMTUD black hole suspected|pkt_size:%ui|large_lost:%ud|pto_count:%ud|",
            conn->pmtud_pkt_size, conn->pmtud_large_lost, ptos);
    conn->pmtud_large_lost = 0;
    conn->pmtud_large_lost_time = 0;
    conn->pmtud_confirm_time = fnr_clock_now();
    conn->pmtud_confirm_failed = 0;
    conn->pmtud_confirm_rounds = 0;
    send_test_pair(conn);
    return false;
}

void fnr_conn_pmtud_fall_back(fnr_conn_t *conn, uint64_t failed_size)
{
    const uint64_t now = fnr_clock_now();
    const uint64_t base = conn->pmtud_base_size;
    const uint64_t upper = failed_size > base ? failed_size - 1 : conn->conn_settings.probing_pkt_out_size;
    conn->pmtud_pkt_size = base;
    end_test(conn);
    conn->pmtud_large_lost = 0;
    conn->pmtud_large_lost_time = 0;
    conn->pmtud_fallback_time = now;
    conn->pmtud_fallback_count++;
    conn->pmtud_raise_time = 0;
    fnr_conn_pmtud_aim(conn, upper);
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_PMTUD_PROBING);
    fnr_send_queue_t *q = conn->conn_send_queue;
    const uint32_t size = static_cast<uint32_t>(base);
    if (q != nullptr) {
        fnr_send_queue_set_packet_size(q, size);
        clamp_list(&q->send_list, size);
        clamp_list(&q->high_pri_list, size);
        clamp_list(&q->buffered_1rtt_list, size);
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        path->path_mtu = base;
        path->path_mtu_probing = upper;
        if (q == nullptr || path->state > FNR_PATH_STATE_ACTIVE) {
            continue;
        }
        return_path_list(path, FNR_PATH_LIST_SEND, &q->send_list);
        return_path_list(path, FNR_PATH_LIST_HIGH_PRI, &q->high_pri_list);
        return_path_list(path, FNR_PATH_LIST_LOST, &q->lost_list);
        return_path_list(path, FNR_PATH_LIST_PTO_PROBE, &q->pto_probe_list);
    }
    fnr_datagram_record_mss(conn);
    // Probing starts again after the probing interval, doubled with every further fall back (up
    // to 64 times) so that a path that keeps failing at the larger size is not probed at full
    // pace.
    if (conn->conn_timer_manager != nullptr) {
        const uint32_t shift = std::min<uint32_t>(conn->pmtud_fallback_count - 1, 6);
        fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_PMTUD_PROBING, now,
                      conn->conn_settings.pmtud_probing_interval << shift);
    }
}

bool fnr_conn_pmtud_needs_reframe(const fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    return conn->pmtud_on != 0 && po->po_sz > current_size(conn, po) &&
           (po->po_flag & (FNR_POF_PMTUD_PROBING | FNR_POF_IN_FLIGHT | FNR_POF_STREAM_REF)) == 0 &&
           po->po_payload != nullptr &&
           (po->pkt_type == FNR_PTYPE_SHORT_HEADER || po->pkt_type == FNR_PTYPE_0RTT);
}

int fnr_conn_pmtud_reframe(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    const uint32_t size = current_size(conn, po);
    if (po->po_sz <= size) {
        return 0;
    }
    for (uint32_t i = 0; i < po->po_stream_frames_count && i < FNR_PO_STREAM_FRAMES_MAX; i++) {
        if (po->po_stream_frames[i].ps_is_reset) {
            return -1;
        }
    }
    const uint32_t hdr = static_cast<uint32_t>(po->po_payload - po->po_buf);
    if (hdr >= size) {
        return -1;
    }

    // Read the frames from a copy: the packet's own buffer is rewritten below.
    uint8_t scratch[FNR_PACKET_OUT_BUF_CAP];
    const uint32_t payload_len = po->po_sz - hdr;
    memcpy(scratch, po->po_payload, payload_len);
    fnr_frame_parse_ctx_t ctx{};
    ctx.mp_version = conn->enable_multipath ? conn->conn_settings.multipath_version : 0;
    ctx.pns = po->pns;
    ctx.peer_ack_delay_exponent = 3;
    ctx.max_datagram_frame_size = UINT64_MAX;

    struct Kept {
        uint32_t at, len;
    };
    Kept kept[FNR_PMTUD_REFRAME_MAX_FRAMES];
    StreamPiece pieces[FNR_PMTUD_REFRAME_MAX_FRAMES];
    uint32_t n_kept = 0, n_pieces = 0, kept_len = 0;
    Kept ack{0, 0};
    uint32_t ack_bit = 0;
    const uint8_t *p = scratch;
    const uint8_t *end = scratch + payload_len;
    while (p < end) {
        fnr_frame_t f{};
        const int len = fnr_frame_any_parse(p, end, &ctx, &f);
        if (len <= 0) {
            return -1;
        }
        const uint32_t at = static_cast<uint32_t>(p - scratch);
        p += len;
        if (f.bit == FNR_FRAME_TYPE_PADDING) {
            continue;
        }
        if (f.bit == FNR_FRAME_TYPE_ACK || f.bit == FNR_FRAME_TYPE_ACK_MP) {
            if (ack.len != 0) {
                return -1;
            }
            ack = Kept{at, static_cast<uint32_t>(len)};
            ack_bit = f.bit;
            continue;
        }
        if (f.bit == FNR_FRAME_TYPE_STREAM) {
            if (n_pieces == FNR_PMTUD_REFRAME_MAX_FRAMES) {
                return -1;
            }
            pieces[n_pieces++] = StreamPiece{f.stream.stream_id, f.stream.offset, f.stream.data, f.stream.length,
                                             f.stream.fin != 0};
            continue;
        }
        if (n_kept == FNR_PMTUD_REFRAME_MAX_FRAMES) {
            return -1;
        }
        kept[n_kept++] = Kept{at, static_cast<uint32_t>(len)};
        kept_len += static_cast<uint32_t>(len);
    }
    // The control frames stay with the packet (their bookkeeping is the packet's): they must fit.
    // So does its ACK, last as ACKs always are, unless there is no room for it beside them: then
    // it goes and the next one is written fresh.
    const uint64_t room = size - std::min<uint64_t>(size, po->po_reserved);
    if (hdr + kept_len > room || (n_pieces == 0 && ack.len == 0)) {
        return -1;
    }
    const bool keep_ack = ack.len != 0 && hdr + kept_len + ack.len <= room;

    // Rewrite the packet: header, the kept frames, STREAM data as far as it fits, the ACK.
    po->po_sz = hdr;
    po->po_padding = nullptr;
    po->po_frame_types &= ~(bit(FNR_FRAME_TYPE_PADDING) | bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_ACK) |
                            bit(FNR_FRAME_TYPE_ACK_MP));
    if (!keep_ack) {
        po->po_path_flags = static_cast<uint16_t>(po->po_path_flags & ~FNR_PO_PATH_ACK);
        po->po_largest_ack = 0;
        po->po_ack_start = 0;
    }
    po->po_stream_frames_count = 0;
    po->po_flag &= ~FNR_POF_STREAM_FULL;
    po->po_buf_size = size;
    for (uint32_t i = 0; i < n_kept; i++) {
        memcpy(po->po_buf + po->po_sz, scratch + kept[i].at, kept[i].len);
        po->po_sz += kept[i].len;
    }

    int added = 0;
    fnr_packet_out_t *cur = po;
    const uint32_t first_size = keep_ack ? size - ack.len : size;
    for (uint32_t i = 0; i < n_pieces; i++) {
        StreamPiece &sp = pieces[i];
        // Until the data is placed and a FIN it carries is written.
        while (sp.length > 0 || sp.fin) {
            if (write_piece(cur, &sp, cur == po ? first_size : size) >= 0) {
                continue;
            }
            fnr_packet_out_t *next = continuation(conn, po, cur);
            if (next == nullptr || write_piece(next, &sp, size) < 0) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|PMTUD reframe failed|pkt_size:%ud|stream_id:%ui|offset:%ui|", size,
                        sp.stream_id, sp.offset);
                (void)fnr_conn_raise_error(conn, static_cast<uint64_t>(-FNR_ENOMEM));
                return FNR_ENOMEM;
            }
            cur = next;
            added++;
        }
    }
    if (keep_ack && (po->po_flag & FNR_POF_STREAM_FULL) == 0) {
        po->po_ack_start = po->po_sz;
        memcpy(po->po_buf + po->po_sz, scratch + ack.at, ack.len);
        po->po_sz += ack.len;
        po->po_frame_types |= 1ULL << ack_bit;
    } else if (keep_ack) {
        // A Length-less STREAM frame ends the packet: nothing may follow it.
        po->po_path_flags = static_cast<uint16_t>(po->po_path_flags & ~FNR_PO_PATH_ACK);
        po->po_largest_ack = 0;
        po->po_ack_start = 0;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|PMTUD reframe|pkt_size:%ud|pieces:%ud|new_packets:%d|ack:%d|", size, n_pieces,
            added, keep_ack ? 1 : 0);
    return added;
}
