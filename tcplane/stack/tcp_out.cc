// TCP output: segments queued by tcp_write and tcp_queue_flags, sent by tcp_output within the
// send and congestion windows (Nagle unless no-delay), retransmission, window probes,
// keep-alives, bare ACKs and RSTs. Data are copied once into the segment buffer, which starts
// with the TCP header; a retransmission resends the same buffer.
#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/tcp.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

// Byte count of the options that write_options emits for the same flags. Each one is padded to 4
// bytes so the total divides evenly into header words: all three give 12 bytes, which
// segment_create passes on as 3 words.
uint8_t opt_len(uint8_t optflags)
{
    return uint8_t(((optflags & TF_SEG_OPTS_MSS) ? 4 : 0) + ((optflags & TF_SEG_OPTS_WND_SCALE) ? 4 : 0) +
                   ((optflags & TF_SEG_OPTS_SACK_PERM) ? 4 : 0));
}

// The window field for a segment; records the announced right edge.
uint16_t window_field(tcp_pcb *pcb, bool unscaled)
{
    // The unscaled form is for SYN segments, whose window field TCP never scales. With rcv_ann_wnd
    // 100000 and rcv_scale 2 the field is 25000; unscaled, the same window is clamped to 65535.
    uint32_t w = unscaled ? pcb->rcv_ann_wnd : pcb->rcv_ann_wnd >> pcb->rcv_scale;
    if (w > 0xffff) w = 0xffff;
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    return uint16_t(w);
}

void write_header(uint8_t *h, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t optwords,
                  uint8_t flags, uint16_t wnd)
{
    vesk_put16(h, sport);
    vesk_put16(h + 2, dport);
    vesk_put32(h + 4, seq);
    vesk_put32(h + 8, ack);
    // Data offset and flags share one 16-bit word. A SYN with 12 option bytes has optwords 3, so
    // the offset is 8 and the word is 0x8002. The flags therefore land in byte 13, which other
    // functions here patch directly.
    vesk_put16(h + 12, uint16_t(((5 + optwords) << 12) | flags));
    vesk_put16(h + 14, wnd);
    vesk_put16(h + 16, 0);
    vesk_put16(h + 18, 0);
}

// Fills in the checksum and hands the packet to the IP layer for dst's address family. p->payload
// must point at the TCP header and its checksum field must be zero, because the sum covers the
// whole packet. The caller still owns p afterwards.
int ip_send(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl, uint8_t tos, netif *nif)
{
    const uint16_t ck = cksum_pseudo(p, IP_PROTO_TCP, p->total_len, src, dst);
    // Copied byte for byte rather than through vesk_put16, so cksum_pseudo's result goes into the
    // header without a byte swap.
    memcpy(p->payload + 16, &ck, 2);
    if (dst->type == VESK_ADDR_IP6) return ip6_output_netif(p, src, dst, ttl, tos, IP_PROTO_TCP, nif);
    return ip4_output_netif(p, src, dst, ttl, tos, IP_PROTO_TCP, nif);
}

// A packet for a bare header with `optlen` option bytes.
pktbuf *header_packet(uint16_t optlen) { return pktbuf_alloc(PKTBUF_ROOM_IP, uint16_t(TCP_HLEN + optlen), PKTBUF_HEAP); }

// Sends a packet that is not kept for retransmission and frees it whatever the outcome, so callers
// must not touch p afterwards. pcb may be null for a reset without a connection; ttl 255 and tos 0
// then apply.
int send_control(const tcp_pcb *pcb, pktbuf *p, const vesk_addr_t *local, const vesk_addr_t *remote, netif *nif)
{
    if (nif == nullptr) nif = pcb != nullptr ? tcp_route(pcb) : nullptr;
    if (nif == nullptr) {
        // Reached without a pcb, or when tcp_route finds no interface for it. The lookup then goes
        // by address alone.
        nif = remote->type == VESK_ADDR_IP6 ? ip6_route(local, remote) : ip4_route(remote);
    }
    int r = VESK_ERR_ROUTE;
    if (nif != nullptr) r = ip_send(p, local, remote, pcb ? pcb->ttl : 255, pcb ? pcb->tos : 0, nif);
    pktbuf_free(p);
    return r;
}

// Inserts seg into the unacknowledged queue in sequence order.
void unacked_insert(tcp_pcb *pcb, tcp_segment *seg)
{
    seg->next = nullptr;
    if (pcb->unacked == nullptr) {
        pcb->unacked = seg;
        return;
    }
    // Insertion is needed rather than a plain append because a retransmitted segment can be older
    // than segments already waiting. With 2000 and 3000 queued, resending 1000 puts it back at the
    // head.
    const uint32_t s = tcp_seg_seqno(seg);
    if (tcp_seq_lt(s, tcp_seg_seqno(pcb->unacked))) {
        seg->next = pcb->unacked;
        pcb->unacked = seg;
        return;
    }
    tcp_segment *q = pcb->unacked;
    while (q->next != nullptr && tcp_seq_lt(tcp_seg_seqno(q->next), s)) q = q->next;
    seg->next = q->next;
    q->next = seg;
}

// Wraps p, which holds options followed by data, into a segment with a TCP header in front. It
// takes over p even on failure, so callers must not free it after a null return. Ack and window
// stay zero here; output_segment fills them in at each transmission.
tcp_segment *segment_create(tcp_pcb *pcb, pktbuf *p, uint8_t hflags, uint32_t seqno, uint8_t optflags)
{
    auto *seg = static_cast<tcp_segment *>(vesk_pool_alloc(VESK_POOL_TCP_SEGMENT));
    if (seg == nullptr) {
        pktbuf_free(p);
        return nullptr;
    }
    const uint8_t ol = opt_len(optflags);
    memset(seg, 0, sizeof *seg);
    seg->flags = optflags;
    seg->p = p;
    // Counts data bytes only, so it has to be computed before pktbuf_add_header makes the packet
    // longer.
    seg->len = uint16_t(p->total_len - ol);
    if (pktbuf_add_header(p, TCP_HLEN) != 0) {
        tcp_segment_free(seg);
        return nullptr;
    }
    seg->tcphdr = p->payload;
    write_header(seg->tcphdr, pcb->local_port, pcb->remote_port, seqno, 0, uint8_t(ol / 4), hflags, 0);
    return seg;
}

// Walks to the end and links there. seg may itself be the head of a chain, which is how tcp_write
// adds several segments in one step.
void unsent_append(tcp_pcb *pcb, tcp_segment *seg)
{
    tcp_segment **pp = &pcb->unsent;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = seg;
}

// Writes the options in the space reserved through opt_len. Order and sizes must match that
// function, or the options would run into the data.
void write_options(tcp_pcb *pcb, tcp_segment *seg)
{
    uint8_t *o = seg->tcphdr + TCP_HLEN;
    if (seg->flags & TF_SEG_OPTS_MSS) {
        netif *nif = tcp_route(pcb);
        const uint16_t mss = tcp_effective_mss(TCP_MSS_MAX, nif, &pcb->remote_ip);
        o[0] = 2;
        o[1] = 4;
        vesk_put16(o + 2, mss);
        o += 4;
    }
    if (seg->flags & TF_SEG_OPTS_WND_SCALE) {
        // A leading no-op pads the 3-byte window scale option to 4 bytes; the SACK-permitted
        // option below takes two no-ops for the same reason.
        o[0] = 1;
        o[1] = 3;
        o[2] = 3;
        o[3] = TCP_RCV_SCALE;
        o += 4;
    }
    if (seg->flags & TF_SEG_OPTS_SACK_PERM) {
        o[0] = 1;
        o[1] = 1;
        o[2] = 4;
        o[3] = 2;
    }
}

// Refreshes the fields that may have changed since the segment was queued (ack, window, options,
// checksum) and sends it. It does not move the segment between queues; tcp_output does that on
// success.
int output_segment(tcp_pcb *pcb, tcp_segment *seg, netif *nif)
{
    // A reference count above one means another holder still uses the buffer, so rewriting its
    // header now would alter a packet in flight.
    if (seg->p->ref != 1) return VESK_OK; // still held below: counts as sent
    vesk_put32(seg->tcphdr + 8, pcb->rcv_nxt);
    const bool syn = (tcp_seg_flags(seg) & TCP_SYN) != 0;
    vesk_put16(seg->tcphdr + 14, window_field(pcb, syn));
    write_options(pcb, seg);
    // A negative rtime marks a stopped retransmission timer. A timer already running is left
    // alone.
    if (pcb->rtime < 0) pcb->rtime = 0;
    if (pcb->rttest == 0) {
        // Zero in rttest means no round-trip measurement is running, so a tick count of 0 is
        // stored as 1. One segment is timed at a time, identified by rtseq.
        pcb->rttest = tcp_ticks == 0 ? 1 : tcp_ticks;
        pcb->rtseq = tcp_seg_seqno(seg);
    }
    // On a resend the field still holds the previous checksum, which would spoil the new sum.
    vesk_put16(seg->tcphdr + 16, 0);
    return ip_send(seg->p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos, nif);
}

} // namespace

// Copies len bytes into segments, all or nothing. New segments are built on a private chain and
// the pcb's counters and queue change after the last step that can fail, so an error leaves the
// queued data as it was. Data may be queued before the handshake completes. Nothing is sent until
// tcp_output runs.
int tcp_write(tcp_pcb *pcb, const void *data, uint16_t len, uint8_t flags)
{
    if (pcb == nullptr || data == nullptr) return VESK_ERR_BADARG;
    if (pcb->state != SYN_SENT && pcb->state != SYN_RCVD && pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) {
        return VESK_ERR_NOTCONN;
    }
    if (len == 0) return VESK_OK;
    if (len > pcb->snd_buf || pcb->snd_queuelen >= TCP_SND_QUEUELEN) {
        pcb->flags |= TF_NAGLEMEMERR;
        return VESK_ERR_NOMEM;
    }
    // Segments are kept to half the largest window the peer has offered, and to the mss at most.
    // With mss 1460 and snd_wnd_max 2000 the limit is 1000. An unknown window of 0 falls back to
    // the mss.
    uint32_t limit = pcb->snd_wnd_max >= 131070 ? 0xffff : pcb->snd_wnd_max / 2;
    if (limit == 0 || limit > pcb->mss) limit = pcb->mss;
    // Asks for the rounded-up segment count: 2500 bytes at limit 1000 need 3.
    if (!tcp_segment_share_ok(pcb, limit != 0 ? (uint32_t(len) + limit - 1) / limit : len)) {
        pcb->flags |= TF_NAGLEMEMERR;
        return VESK_ERR_NOMEM;
    }
    const auto *src = static_cast<const uint8_t *>(data);
    tcp_segment *head = nullptr, **tail = &head;
    uint16_t queuelen = pcb->snd_queuelen;
    uint16_t pos = 0;
    // Top up the last unsent data segment when it is below the limit.
    tcp_segment *last = pcb->unsent;
    while (last != nullptr && last->next != nullptr) last = last->next;
    uint16_t topup = 0;
    // Appending is allowed when the last segment carries data but no SYN, FIN or RST, sits in a
    // single buffer and is held by nobody else, since its buffer is about to be replaced.
    if (last != nullptr && last->len > 0 && last->len < limit && !(tcp_seg_flags(last) & (TCP_SYN | TCP_FIN | TCP_RST)) &&
        last->p->next == nullptr && last->p->ref == 1) {
        topup = uint16_t(limit - last->len < len ? limit - last->len : len);
    }
    // Builds segments for what the top-up does not absorb. With limit 1000, 700 bytes in the last
    // segment and len 2500, topup is 300 and the loop makes segments of 1000, 1000 and 200 bytes
    // at snd_lbb + 301, + 1301 and + 2301.
    while (pos + topup < len) {
        const uint32_t left = uint32_t(len) - pos - topup;
        const uint16_t n = uint16_t(left < limit ? left : limit);
        if (queuelen + 1 > TCP_SND_QUEUELEN) goto fail;
        pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_TCP, n, PKTBUF_HEAP);
        if (p == nullptr) goto fail;
        memcpy(p->payload, src + topup + pos, n);
        tcp_segment *seg = segment_create(pcb, p, 0, pcb->snd_lbb + 1 + topup + pos, 0);
        if (seg == nullptr) goto fail;
        *tail = seg;
        tail = &seg->next;
        ++queuelen;
        pos = uint16_t(pos + n);
    }
    // Done after the loop because it modifies a segment already in the queue; from the swap of
    // last->p onwards nothing can fail.
    if (topup > 0) {
        // Re-create the last segment with the extra bytes (one copy of the old data).
        pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_TCP, uint16_t(last->len + topup), PKTBUF_HEAP);
        if (p == nullptr) goto fail;
        memcpy(p->payload, last->tcphdr + TCP_HLEN, last->len);
        memcpy(p->payload + last->len, src, topup);
        if (pktbuf_add_header(p, TCP_HLEN) != 0) {
            pktbuf_free(p);
            goto fail;
        }
        // The old header keeps its sequence number and flags, since the added bytes go at the end.
        memcpy(p->payload, last->tcphdr, TCP_HLEN);
        pktbuf_free(last->p);
        last->p = p;
        last->tcphdr = p->payload;
        last->len = uint16_t(last->len + topup);
    }
    if (head != nullptr) unsent_append(pcb, head);
    // The top-up adds no queue entry, so snd_queuelen grows by the new segments alone while
    // snd_lbb and snd_buf move by the full len.
    pcb->snd_lbb += len;
    pcb->snd_buf -= len;
    pcb->snd_queuelen = queuelen;
    if (!(flags & TCP_WRITE_FLAG_MORE)) {
        tcp_segment *l = pcb->unsent;
        while (l->next != nullptr) l = l->next;
        // Without the MORE flag this write ends a batch, so PSH goes on the last queued segment.
        // The queue cannot be empty here, because len was non-zero.
        l->tcphdr[13] |= TCP_PSH;
    }
    return VESK_OK;
fail:
    // Frees the private chain alone; the segment chosen for the top-up is still intact in the
    // unsent queue.
    tcp_segments_free(head);
    pcb->flags |= TF_NAGLEMEMERR;
    return VESK_ERR_NOMEM;
}

// Queues a segment without data that carries the given flags. It applies no queue length limit, so
// a SYN or FIN can be queued even when tcp_write would refuse data.
int tcp_queue_flags(tcp_pcb *pcb, uint8_t flags)
{
    uint8_t optflags = 0;
    if (flags & TCP_SYN) {
        // A SYN-ACK may offer window scaling and SACK only if the peer's SYN did, which the pcb
        // flags record. An active open offers everything.
        if (pcb->state == SYN_RCVD) {
            optflags = TF_SEG_OPTS_MSS;
            if (pcb->flags & TF_WND_SCALE) optflags |= TF_SEG_OPTS_WND_SCALE;
            if (pcb->flags & TF_SACK) optflags |= TF_SEG_OPTS_SACK_PERM;
        } else {
            optflags = TF_SEG_OPTS_MSS | TF_SEG_OPTS_WND_SCALE | TF_SEG_OPTS_SACK_PERM;
        }
    }
    pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_TCP, opt_len(optflags), PKTBUF_HEAP);
    if (p == nullptr) {
        pcb->flags |= TF_NAGLEMEMERR;
        return VESK_ERR_NOMEM;
    }
    tcp_segment *seg = segment_create(pcb, p, flags, pcb->snd_lbb + 1, optflags);
    if (seg == nullptr) {
        pcb->flags |= TF_NAGLEMEMERR;
        return VESK_ERR_NOMEM;
    }
    unsent_append(pcb, seg);
    pcb->unsent_oversize = 0;
    // SYN and FIN each take one sequence number, so the next queued segment must start one later.
    if (flags & (TCP_SYN | TCP_FIN)) ++pcb->snd_lbb;
    if (flags & TCP_FIN) pcb->flags |= TF_FIN;
    ++pcb->snd_queuelen;
    return VESK_OK;
}

// Saves a packet by setting FIN on the last unsent segment when that one carries no SYN, FIN or
// RST. Otherwise a separate FIN segment is queued, which can fail for lack of memory.
int tcp_queue_fin(tcp_pcb *pcb)
{
    tcp_segment *last = pcb->unsent;
    while (last != nullptr && last->next != nullptr) last = last->next;
    if (last != nullptr && !(tcp_seg_flags(last) & (TCP_SYN | TCP_FIN | TCP_RST))) {
        last->tcphdr[13] |= TCP_FIN;
        ++pcb->snd_lbb;
        pcb->flags |= TF_FIN;
        return VESK_OK;
    }
    return tcp_queue_flags(pcb, TCP_FIN);
}

// Moves segments from unsent to unacked as long as both windows and Nagle allow, then sends a bare
// ACK if one is still due. On a send error the segment stays at the head of unsent, so a later
// call tries it again.
int tcp_output(tcp_pcb *pcb)
{
    // While this pcb's input is being processed, output is put off and the queues stay untouched.
    // VESK_OK here does not mean that anything was sent.
    if (pcb == tcp_input_pcb) return VESK_OK;
    tcp_segment *seg = pcb->unsent;
    if (seg == nullptr) goto ack_only;
    {
        netif *nif = tcp_route(pcb);
        if (nif == nullptr) return VESK_ERR_ROUTE;
        // The source address must be settled before the first transmission, because the checksum
        // covers it.
        if (vesk_addr_is_zero(pcb->local_ip)) {
            if (pcb->remote_ip.type == VESK_ADDR_IP6) {
                const vesk_addr_t *s = ip6_pick_source(nif, &pcb->remote_ip);
                if (s == nullptr) return VESK_ERR_ROUTE;
                pcb->local_ip = *s;
            } else {
                pcb->local_ip = nif->ip4_addr;
            }
        }
        const uint32_t wnd = pcb->snd_wnd < pcb->cwnd ? pcb->snd_wnd : pcb->cwnd;
        // Measures how far the segment's end lies beyond the last acknowledged byte. With lastack
        // 1000, a 500-byte segment at 2000 needs a window of 1500, so 1400 holds it back. Unsigned
        // subtraction keeps this right when sequence numbers wrap.
        if (tcp_seg_seqno(seg) + seg->len - pcb->lastack > wnd) {
            // Probing starts when the peer's window is the limit and nothing is unacknowledged: no
            // outstanding data means no ACK is due that could announce a larger window. A backoff
            // already running is not reset.
            if (wnd == pcb->snd_wnd && pcb->unacked == nullptr && pcb->persist_backoff == 0) {
                pcb->persist_cnt = 0;
                pcb->persist_backoff = 1;
                pcb->persist_probe = 0;
            }
            goto ack_only;
        }
        pcb->persist_backoff = 0;
        while (seg != nullptr && tcp_seg_seqno(seg) + seg->len - pcb->lastack <= wnd) {
            // A small last segment waits while data are outstanding, but not when waiting could
            // stall: with the send buffer or queue full, after a memory error, with a FIN queued,
            // or during fast recovery.
            if (pcb->unacked != nullptr && !(pcb->flags & (TF_NODELAY | TF_INFR)) && seg->next == nullptr &&
                seg->len < pcb->mss && pcb->snd_buf != 0 && pcb->snd_queuelen < TCP_SND_QUEUELEN &&
                !(pcb->flags & (TF_NAGLEMEMERR | TF_FIN))) {
                break; // Nagle (RFC 896)
            }
            // In SYN_SENT the peer's sequence number is not known yet, so there is nothing to
            // acknowledge.
            if (pcb->state != SYN_SENT) seg->tcphdr[13] |= TCP_ACK;
            const int r = output_segment(pcb, seg, nif);
            if (r != VESK_OK) {
                pcb->flags |= TF_NAGLEMEMERR;
                return r;
            }
            // Unlinked first, because unacked_insert overwrites seg->next.
            pcb->unsent = seg->next;
            if (pcb->state != SYN_SENT) pcb->flags &= uint16_t(~(TF_ACK_DELAY | TF_ACK_NOW));
            const uint32_t end = tcp_seg_seqno(seg) + tcp_seg_tcplen(seg);
            // A retransmission ends at or before snd_nxt and must not move it back.
            if (tcp_seq_lt(pcb->snd_nxt, end)) pcb->snd_nxt = end;
            // A segment that takes up no sequence space, such as a bare RST, will never be
            // acknowledged, so it is freed at once.
            if (tcp_seg_tcplen(seg) > 0) {
                unacked_insert(pcb, seg);
            } else {
                tcp_segment_free(seg);
            }
            seg = pcb->unsent;
        }
        if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
        pcb->flags &= uint16_t(~TF_NAGLEMEMERR);
        // Segments sent outside SYN_SENT carried the ACK and cleared the flag. If it is still set,
        // the bare ACK below is needed.
        if (!(pcb->flags & TF_ACK_NOW)) return VESK_OK;
    }
ack_only:
    if (pcb->flags & TF_ACK_NOW) return tcp_send_ack(pcb);
    pcb->flags &= uint16_t(~TF_NAGLEMEMERR);
    return VESK_OK;
}

// Sends an ACK without data, plus up to four SACK blocks when SACK is in use. On failure both ACK
// flags are set, so that the ACK remains pending.
int tcp_send_ack(tcp_pcb *pcb)
{
    uint8_t nsack = 0;
    // Equal edges mark an unused entry, and the first such entry ends the list.
    if ((pcb->flags & TF_SACK) && pcb->rcv_sacks[0][0] != pcb->rcv_sacks[0][1]) {
        while (nsack < 4 && pcb->rcv_sacks[nsack][0] != pcb->rcv_sacks[nsack][1]) ++nsack;
    }
    // Two no-ops and the 2-byte option head make 4 bytes, then 8 per block. Two blocks give 20
    // bytes and an option length field of 18; four give 36, within TCP's limit of 40.
    const uint16_t optlen = nsack ? uint16_t(4 + 8 * nsack) : 0;
    pktbuf *p = header_packet(optlen);
    if (p == nullptr) {
        pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
        return VESK_ERR_BUF;
    }
    write_header(p->payload, pcb->local_port, pcb->remote_port, pcb->snd_nxt, pcb->rcv_nxt, uint8_t(optlen / 4),
                 TCP_ACK, window_field(pcb, false));
    if (nsack) {
        uint8_t *o = p->payload + TCP_HLEN;
        o[0] = 1;
        o[1] = 1;
        o[2] = 5;
        o[3] = uint8_t(2 + 8 * nsack);
        for (uint8_t i = 0; i < nsack; ++i) {
            vesk_put32(o + 4 + 8 * i, pcb->rcv_sacks[i][0]);
            vesk_put32(o + 8 + 8 * i, pcb->rcv_sacks[i][1]);
        }
    }
    const int r = send_control(pcb, p, &pcb->local_ip, &pcb->remote_ip, nullptr);
    if (r != VESK_OK) {
        pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
    } else {
        pcb->flags &= uint16_t(~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    return r;
}

// Best effort: without a buffer the reset is dropped silently. Addresses and ports come from the
// arguments, so pcb may be null and then serves for nothing.
void tcp_send_rst(const tcp_pcb *pcb, uint32_t seqno, uint32_t ackno, const vesk_addr_t *local,
                  const vesk_addr_t *remote, uint16_t lport, uint16_t rport)
{
    pktbuf *p = header_packet(0);
    if (p == nullptr) return;
    write_header(p->payload, lport, rport, seqno, ackno, 0, TCP_RST | TCP_ACK, 0xffff);
    send_control(pcb, p, local, remote, nullptr);
}

// Sends on the interface given and does no route lookup. ip_send leaves the packet with its
// caller, so it is freed here.
void tcp_send_rst_on_netif(netif *nif, uint32_t seqno, uint32_t ackno, const vesk_addr_t *local,
                           const vesk_addr_t *remote, uint16_t lport, uint16_t rport)
{
    if (nif == nullptr) return;
    pktbuf *p = header_packet(0);
    if (p == nullptr) return;
    write_header(p->payload, lport, rport, seqno, ackno, 0, TCP_RST | TCP_ACK, 0xffff);
    (void)ip_send(p, local, remote, 255, 0, nif);
    pktbuf_free(p);
}

int tcp_send_keepalive(tcp_pcb *pcb)
{
    pktbuf *p = header_packet(0);
    if (p == nullptr) return VESK_ERR_NOMEM;
    // snd_nxt - 1 is a sequence number the peer has normally seen already, which makes it answer
    // with an ACK although the packet holds no new data.
    write_header(p->payload, pcb->local_port, pcb->remote_port, pcb->snd_nxt - 1, pcb->rcv_nxt, 0, TCP_ACK,
                 window_field(pcb, false));
    return send_control(pcb, p, &pcb->local_ip, &pcb->remote_ip, nullptr);
}

// Sends the first unsent byte, or the FIN if that is all the segment holds, in a packet of its
// own. The segment stays in unsent and will be sent whole once the window opens.
int tcp_send_window_probe(tcp_pcb *pcb)
{
    tcp_segment *seg = pcb->unsent;
    if (seg == nullptr) return VESK_OK;
    if (pcb->persist_probe < 255) ++pcb->persist_probe;
    const bool bare_fin = (tcp_seg_flags(seg) & TCP_FIN) && seg->len == 0;
    pktbuf *p = header_packet(bare_fin ? 0 : 1);
    if (p == nullptr) return VESK_ERR_NOMEM;
    const uint32_t seqno = tcp_seg_seqno(seg);
    write_header(p->payload, pcb->local_port, pcb->remote_port, seqno, pcb->rcv_nxt, 0,
                 bare_fin ? TCP_FIN | TCP_ACK : TCP_ACK, window_field(pcb, false));
    // Skips any options stored between the header and the data.
    if (!bare_fin) p->payload[TCP_HLEN] = seg->tcphdr[TCP_HLEN + opt_len(seg->flags)];
    // The probe takes up one sequence number, so snd_nxt must lie past it: a probe at 5000 with
    // snd_nxt 5000 makes it 5001. If snd_nxt is already beyond, it stays.
    if (tcp_seq_geq(seqno, pcb->snd_nxt)) pcb->snd_nxt = seqno + 1;
    return send_control(pcb, p, &pcb->local_ip, &pcb->remote_ip, nullptr);
}

// Cuts the first unsent segment so that its first size bytes can go out in a smaller window. A
// 1000-byte segment at 5000 split at 400 leaves 400 bytes there and a new segment of 600 at 5400.
// The original is changed once both allocations have succeeded.
int tcp_split_pending_segment(tcp_pcb *pcb, uint16_t size)
{
    tcp_segment *seg = pcb->unsent;
    if (seg == nullptr) return VESK_ERR_NOMEM;
    if (size == 0) return VESK_ERR_BADVAL;
    if (seg->len <= size) return VESK_OK;
    const uint8_t ol = opt_len(seg->flags);
    const uint16_t rest = uint16_t(seg->len - size);
    pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_TCP, uint16_t(ol + rest), PKTBUF_HEAP);
    if (p == nullptr) return VESK_ERR_NOMEM;
    memcpy(p->payload + ol, seg->tcphdr + TCP_HLEN + ol + size, rest);
    // PSH and FIN belong after the last byte, so they move to the second part.
    const uint8_t moved = tcp_seg_flags(seg) & (TCP_PSH | TCP_FIN);
    tcp_segment *second = segment_create(pcb, p, moved, tcp_seg_seqno(seg) + size, seg->flags);
    if (second == nullptr) return VESK_ERR_NOMEM;
    seg->tcphdr[13] &= uint8_t(~(TCP_PSH | TCP_FIN));
    pktbuf_truncate(seg->p, uint16_t(TCP_HLEN + ol + size));
    seg->len = size;
    second->next = seg->next;
    seg->next = second;
    ++pcb->snd_queuelen;
    return VESK_OK;
}

// Puts every unacknowledged segment back into unsent ahead of a timeout retransmission. Nothing
// changes if a buffer is still referenced elsewhere, as the whole queue is checked first.
int tcp_rto_prepare(tcp_pcb *pcb)
{
    if (pcb->unacked == nullptr) return VESK_ERR_BADVAL;
    tcp_segment *last = pcb->unacked;
    for (tcp_segment *s = pcb->unacked; s; s = s->next) {
        if (s->p->ref != 1) return VESK_ERR_BADVAL;
        last = s;
    }
    // Records where the data outstanding at the timeout end, before the queues are merged and that
    // boundary is lost.
    pcb->rto_end = tcp_seg_seqno(last) + tcp_seg_tcplen(last);
    if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
    // Both queues are in sequence order, but unsent may already hold segments older than some
    // still unacknowledged (one moved back by a fast retransmission or a window probe): merge
    // the two so that everything leaves in sequence order.
    tcp_segment *merged = nullptr, **tail = &merged;
    tcp_segment *a = pcb->unacked, *b = pcb->unsent;
    // For example, unacked 1000 and 3000 with unsent 2000 and 4000 become 1000, 2000, 3000, 4000.
    // On equal numbers the unacknowledged segment goes first.
    while (a != nullptr && b != nullptr) {
        tcp_segment **pick = tcp_seq_leq(tcp_seg_seqno(a), tcp_seg_seqno(b)) ? &a : &b;
        *tail = *pick;
        *pick = (*pick)->next;
        tail = &(*tail)->next;
    }
    *tail = a != nullptr ? a : b;
    pcb->unsent = merged;
    pcb->unacked = nullptr;
    pcb->flags |= TF_RTO;
    pcb->rttest = 0;
    return VESK_OK;
}

// Counts the attempt, stopping at 255 so the counter cannot wrap to 0, and sends. Call it after
// tcp_rto_prepare has succeeded.
int tcp_rto_commit(tcp_pcb *pcb)
{
    if (pcb->nrtx < 255) ++pcb->nrtx;
    return tcp_output(pcb);
}

int tcp_rto_retransmit(tcp_pcb *pcb)
{
    const int r = tcp_rto_prepare(pcb);
    if (r != VESK_OK) return r;
    return tcp_rto_commit(pcb);
}

// Moves the oldest unacknowledged segment back to its place in unsent. It does not send; the
// caller has to see that tcp_output runs.
int tcp_retransmit_first(tcp_pcb *pcb)
{
    tcp_segment *seg = pcb->unacked;
    if (seg == nullptr || seg->p->ref != 1) return VESK_ERR_BADVAL;
    pcb->unacked = seg->next;
    tcp_segment **pp = &pcb->unsent;
    while (*pp != nullptr && tcp_seq_lt(tcp_seg_seqno(*pp), tcp_seg_seqno(seg))) pp = &(*pp)->next;
    seg->next = *pp;
    *pp = seg;
    if (seg->next == nullptr) pcb->unsent_oversize = 0;
    if (pcb->nrtx < 255) ++pcb->nrtx;
    // Cancels the running round-trip measurement, which the resend would make ambiguous.
    pcb->rttest = 0;
    return VESK_OK;
}

// Requeues the first lost segment and enters fast recovery. TF_INFR keeps further calls from
// cutting the window again during the same recovery.
void tcp_fast_retransmit(tcp_pcb *pcb)
{
    if (pcb->unacked == nullptr || (pcb->flags & TF_INFR)) return;
    if (tcp_retransmit_first(pcb) != VESK_OK) return;
    const uint32_t w = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
    // Half the usable window, but at least two segments. With cwnd 10000, snd_wnd 8000 and mss
    // 1000, ssthresh becomes 4000 and cwnd 7000; the three extra segments stand for those that
    // duplicate ACKs show have left the network.
    pcb->ssthresh = w / 2 > 2u * pcb->mss ? w / 2 : 2u * pcb->mss;
    pcb->cwnd = pcb->ssthresh + 3u * pcb->mss;
    pcb->flags |= TF_INFR;
    pcb->rtime = 0;
}
