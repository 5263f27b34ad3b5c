// TCP input: checks a received segment, finds its control block (active, TIME_WAIT, then
// listeners, the wildcard listener matching any destination on its interface), runs the state
// machine, processes acknowledgements, windows and data, and calls the application afterwards.
//
// The RST and SYN rules are RFC 5961's: a RST is accepted only at exactly rcv_nxt, and a RST
// elsewhere in the window or a SYN on a synchronised connection draws a challenge ACK, limited
// per second for the whole stack so that injected segments cannot turn it into an ACK flood.
#include <cstring>
#include <initializer_list>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/tcp.h"
#include "tcplane/stack/vesk_mem.h"

// Every segment passes through one file-wide record, `in`: tcp_input fills it from the header, the
// state machine and data code read and change it, and finish turns what they gathered into
// callbacks. The received buffer changes hands on the way, from the segment to the out-of-order
// queue or to the data awaiting delivery, and its slot is cleared whenever ownership moves.
// Callbacks run from inside this path and may destroy the connection, so after them the code
// checks both the return value and tcp_input_pcb before touching the pcb again. Acceptance checks
// must come before window, ACK and data processing, because those steps change the connection at
// once.
extern uint8_t tcp_active_pcbs_changed;
void tcp_enter_time_wait(tcp_pcb *pcb);

// The connection whose segment is being processed. A null value after a callback is taken to mean
// that the pcb is gone, so code that has just called out must test it before using its own
// pointer.
tcp_pcb *tcp_input_pcb = nullptr;

namespace {

// Bits gathered in in.recv_flags while the segment is processed; finish acts on them once the
// state machine has returned.
enum : uint8_t {
    TF_RESET = 0x08,
    TF_CLOSED = 0x10,
    TF_GOT_FIN = 0x20,
};

// Per-segment input state.
struct in_state {
    // The segment as it is being trimmed. Its header flag byte may gain or lose a FIN on the way,
    // while in.flags keeps what arrived.
    tcp_segment seg;
    uint8_t *hdr;
    uint16_t src_port, dst_port;
    uint32_t seqno, ackno;
    // The window field as it stands in the header, before any scaling.
    uint16_t wnd;
    uint8_t flags;
    // Sequence space used: data bytes plus one for a SYN or FIN. A bare FIN therefore has tcplen 1
    // but seg.len 0.
    uint16_t tcplen;
    const uint8_t *opts;
    uint16_t optlen;
    // In-order data waiting for the application. This field owns the chain until finish hands it
    // on; whatever is left is freed at the end of tcp_input.
    pktbuf *recv_data;
    uint8_t recv_flags;
    // Data bytes newly acknowledged by this segment. SYN and FIN are not counted, since the
    // application never sent them as data.
    uint32_t acked;
    bool aborted;
};

// One record serves the whole stack, so input must not be entered again while a segment is still
// being processed: a nested call would overwrite it.
in_state in;

// The full receive window for this connection. finish compares against it so that giving back the
// FIN's sequence number cannot push the window past its limit.
uint32_t max_rcv_wnd(const tcp_pcb *pcb) { return (pcb->flags & TF_WND_SCALE) ? TCP_WND_SCALED_MAX : TCP_WND; }

// Address families must agree before bytes are compared, so an IPv4 address cannot match an IPv6
// one that happens to start with the same bytes.
bool addr_match(const vesk_addr_t &pcb_addr, const vesk_addr_t &pkt)
{
    // The IPv6 comparison takes the zone into account, because the same link-local address may
    // exist on several interfaces.
    if (pcb_addr.type == VESK_ADDR_IP6) return pkt.type == VESK_ADDR_IP6 && vesk_addr6_eq_zoned(pcb_addr, pkt);
    return pkt.type != VESK_ADDR_IP6 && pcb_addr.type != VESK_ADDR_IP6 && vesk_addr_bytes_eq(pcb_addr, pkt);
}

// Matches the full four-tuple from the receiver's side: the packet's source is the pcb's remote
// end. A netif_idx of 0 means the connection is not bound to an interface.
bool pcb_match(const tcp_pcb *p, uint8_t idx)
{
    return (p->netif_idx == 0 || p->netif_idx == idx) && p->remote_port == in.src_port &&
           p->local_port == in.dst_port && addr_match(p->remote_ip, ip_current.src) &&
           addr_match(p->local_ip, ip_current.dst);
}

// Only sets the flag; the ACK leaves with the tcp_output at the end of finish. With the budget
// spent, the segment goes unanswered.
void challenge_ack(tcp_pcb *pcb)
{
    if (tcp_challenge_ack_allowed()) pcb->flags |= TF_ACK_NOW;
}

// Answers a segment that has no connection. The RST takes its sequence number from the segment's
// ACK and acknowledges all it occupied: seqno 100 with 20 bytes gives ACK 120.
void rst_reply(netif *inp)
{
    tcp_send_rst_on_netif(inp, in.ackno, in.seqno + in.tcplen, &ip_current.dst, &ip_current.src, in.dst_port,
                          in.src_port);
}

// Walks the kind/length option list. A malformed entry ends the walk, but options already read
// stay in effect.
void parse_options(tcp_pcb *pcb)
{
    const uint8_t *o = in.opts;
    uint16_t i = 0;
    while (i < in.optlen) {
        const uint8_t kind = o[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        // Kinds other than 0 and 1 need a length byte; without this test an option kind in the
        // last byte would read past the header.
        if (i + 1 >= in.optlen) break;
        const uint8_t len = o[i + 1];
        // A length below 2 could not cover kind and length themselves, and a length of 0 would
        // keep the loop at the same place forever.
        if (len < 2 || i + len > in.optlen) break;
        if (kind == 2) {
            if (len != 4) break;
            // Only a SYN announces the peer's MSS; the option on any other segment is ignored
            // (it would let a peer raise our segments past the path's MTU, or shrink them to a
            // byte, in the middle of a connection).
            if (in.flags & TCP_SYN) {
                // A tiny MSS would cost a segment record per byte or two: below the smallest
                // segment every host must take (576 - 40 for IPv4, 1280 - 60 for IPv6) it is
                // raised to it; the route can still lower it.
                const uint16_t floor = ip_current.src.type == VESK_ADDR_IP6 ? TCP_MSS_FLOOR6 : TCP_MSS_FLOOR4;
                const uint16_t mss = vesk_get16(o + i + 2);
                // A missing value (0) or an oversized one becomes TCP_MSS_MAX, and a small one is
                // raised to the floor: an announced 100 over IPv4 becomes 536.
                pcb->mss = (mss == 0 || mss > TCP_MSS_MAX) ? TCP_MSS_MAX : mss < floor ? floor : mss;
            }
        } else if (kind == 3) {
            if (len != 3) break;
            // Taken once per connection. A repeated SYN finds the flag set, so it cannot reset a
            // receive window that is already in use.
            if ((in.flags & TCP_SYN) && !(pcb->flags & TF_WND_SCALE)) {
                pcb->flags |= TF_WND_SCALE;
                pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND_SCALED_MAX;
                // Shifts above 14 are cut to 14, the limit set by the window scale standard; a
                // larger shift could also overflow the 32-bit window.
                pcb->snd_scale = o[i + 2] > 14 ? 14 : o[i + 2];
                pcb->rcv_scale = TCP_RCV_SCALE;
            }
        } else if (kind == 4) {
            if (len != 2) break;
            if (in.flags & TCP_SYN) pcb->flags |= TF_SACK;
        }
        i = uint16_t(i + len);
    }
}

// First sequence number after the segment, with SYN and FIN counted.
uint32_t seg_end(const tcp_segment *s) { return tcp_seg_seqno(s) + tcp_seg_tcplen(s); }

// Cuts an out-of-order (data-positioned) segment to `n` data bytes, dropping its FIN.
void ooseq_cut(tcp_segment *s, uint16_t n)
{
    // A cut at or beyond the end leaves the segment and its FIN alone. Otherwise the FIN must go,
    // because it would now sit directly after byte n, ahead of data that has been cut away.
    if (n < s->len) {
        s->tcphdr[13] &= uint8_t(~TCP_FIN);
        s->len = n;
        pktbuf_truncate(s->p, n);
    }
}

// Takes `n` bytes off the front of a data-positioned segment.
void seg_trim_front(tcp_segment *s, uint32_t n)
{
    if (n == 0) return;
    // Computed before n is adjusted for a SYN, which takes a sequence number but no data byte.
    // Trimming 3 from a SYN segment at 1000 gives sequence 1003 with only 2 data bytes removed.
    const uint32_t new_seq = tcp_seg_seqno(s) + n;
    if (tcp_seg_flags(s) & TCP_SYN) {
        s->tcphdr[13] &= uint8_t(~TCP_SYN);
        --n;
    }
    if (n > s->len) n = s->len;
    if (n == s->len) {
        // With all data gone the buffer is emptied rather than freed, because receive_data still
        // reads total_len through seg.p.
        pktbuf_truncate(s->p, 0);
    } else {
        // The returned pointer replaces the old one, since dropping bytes from the front can
        // change which buffer heads the chain.
        s->p = pktbuf_drop_front(s->p, uint16_t(n));
    }
    s->len = uint16_t(s->len - n);
    vesk_put32(s->tcphdr + 4, new_seq);
}

// Links a new segment in front of `next` and restores the queue's rule that neighbours do not
// overlap. The caller has already linked nseg to its predecessor.
void ooseq_insert_after(tcp_segment *nseg, tcp_segment *next)
{
    // No data can follow a FIN, so everything queued behind it is discarded.
    if (tcp_seg_flags(nseg) & TCP_FIN) {
        tcp_segments_free(next);
        next = nullptr;
    } else {
        // Frees queued segments whose data the new one covers completely. A FIN on one of them is
        // moved to the new segment, or the end of the stream would be lost.
        while (next != nullptr && tcp_seq_geq(tcp_seg_seqno(nseg) + nseg->len, tcp_seg_seqno(next) + next->len)) {
            if (tcp_seg_flags(next) & TCP_FIN) nseg->tcphdr[13] |= TCP_FIN;
            tcp_segment *n = next->next;
            tcp_segment_free(next);
            next = n;
        }
        if (next != nullptr && tcp_seq_gt(tcp_seg_seqno(nseg) + nseg->len, tcp_seg_seqno(next))) {
            // On partial overlap the new segment gives way: nseg covering 100 to 200 in front of a
            // segment at 150 is cut to 50 bytes.
            ooseq_cut(nseg, uint16_t(tcp_seg_seqno(next) - tcp_seg_seqno(nseg)));
        }
    }
    nseg->next = next;
}

void rebuild_sacks(tcp_pcb *pcb, uint32_t newest)
{
    // Without the peer's agreement to SACK the blocks stay unused.
    if (!(pcb->flags & TF_SACK)) return;
    uint32_t old[4][2];
    memcpy(old, pcb->rcv_sacks, sizeof old);
    memset(pcb->rcv_sacks, 0, sizeof pcb->rcv_sacks);
    // The contiguous run holding `newest` becomes block 0.
    uint32_t l = 0, r = 0;
    bool have = false;
    // Joins adjacent segments into runs until one holds `newest`. With 100-200, 200-300 and
    // 400-500 queued and newest 200, the result is 100-300, since the third segment does not
    // continue the run.
    for (tcp_segment *s = pcb->ooseq; s; s = s->next) {
        const uint32_t sl = tcp_seg_seqno(s), sr = sl + s->len;
        if (have && sl == r) {
            r = sr;
        } else {
            if (have && tcp_seq_between(newest, l, r - 1)) break;
            l = sl;
            r = sr;
            have = true;
        }
        if (tcp_seq_between(newest, l, r - 1) && (s->next == nullptr || tcp_seg_seqno(s->next) != r)) break;
    }
    if (!have) return;
    int n = 0;
    pcb->rcv_sacks[n][0] = l;
    pcb->rcv_sacks[n][1] = r;
    ++n;
    // Older blocks follow in their previous order, so the most recent come first. One that
    // overlaps the new run is dropped as already covered, and when four are filled the oldest
    // falls off.
    for (int i = 0; i < 4 && n < 4; ++i) {
        if (old[i][0] == old[i][1]) break;
        if (tcp_seq_leq(old[i][1], l) || tcp_seq_geq(old[i][0], r)) {
            pcb->rcv_sacks[n][0] = old[i][0];
            pcb->rcv_sacks[n][1] = old[i][1];
            ++n;
        }
    }
}

// Drops SACK blocks wholly left of `edge`, trims those straddling it.
void sacks_trim(tcp_pcb *pcb, uint32_t edge)
{
    uint32_t keep[4][2] = {};
    int n = 0;
    // An empty pair marks the end of the list. With edge 500, block 300-400 disappears and 450-600
    // becomes 500-600.
    for (auto &b : pcb->rcv_sacks) {
        if (b[0] == b[1]) break;
        if (tcp_seq_leq(b[1], edge)) continue;
        keep[n][0] = tcp_seq_lt(b[0], edge) ? edge : b[0];
        keep[n][1] = b[1];
        ++n;
    }
    memcpy(pcb->rcv_sacks, keep, sizeof keep);
}

// Stores a copy of the segment record in sequence order. An allocation failure leaves the queue as
// it was, and the peer has to send the data again.
void ooseq_enqueue(tcp_pcb *pcb)
{
    // Bounded per connection: a peer sending tiny gapped segments holds at most this many
    // records (and their buffers); beyond it, the segment is dropped and comes again later.
    if (tcp_ooseq_count(pcb) >= TCP_OOSEQ_MAX_SEGS || !tcp_segment_share_ok(pcb, 1)) return;
    const uint32_t seqno = in.seqno;
    // First sequence number beyond the receive window; data at or after it is cut from a segment
    // placed at the tail.
    const uint32_t right = pcb->rcv_nxt + pcb->rcv_wnd;
    tcp_segment *cseg = nullptr;
    if (pcb->ooseq == nullptr) {
        cseg = tcp_segment_copy(&in.seg);
        if (cseg == nullptr) return;
        if (tcp_seq_gt(seqno + cseg->len, right)) ooseq_cut(cseg, uint16_t(right - seqno));
        cseg->next = nullptr;
        pcb->ooseq = cseg;
    } else {
        tcp_segment *prev = nullptr;
        for (tcp_segment *next = pcb->ooseq; next; next = next->next) {
            const uint32_t ns = tcp_seg_seqno(next);
            if (seqno == ns) {
                // Same start as a queued segment: the longer one wins. With followers behind it,
                // ooseq_insert_after also removes or trims against those; an equal or shorter
                // segment adds nothing and is ignored.
                if (in.seg.len > next->len && next->next != nullptr) {
                    cseg = tcp_segment_copy(&in.seg);
                    if (cseg == nullptr) return;
                    if (prev != nullptr) {
                        prev->next = cseg;
                    } else {
                        pcb->ooseq = cseg;
                    }
                    ooseq_insert_after(cseg, next);
                } else if (in.seg.len > next->len) {
                    // Replaces the last queued segment.
                    cseg = tcp_segment_copy(&in.seg);
                    if (cseg == nullptr) return;
                    if (tcp_seq_gt(seqno + cseg->len, right)) ooseq_cut(cseg, uint16_t(right - seqno));
                    if (prev != nullptr) {
                        prev->next = cseg;
                    } else {
                        pcb->ooseq = cseg;
                    }
                    cseg->next = nullptr;
                    tcp_segment_free(next);
                }
                break;
            }
            // The segment belongs between prev and next, or in front of the whole queue when prev
            // is null.
            if (tcp_seq_lt(seqno, ns) && (prev == nullptr || tcp_seq_gt(seqno, tcp_seg_seqno(prev)))) {
                cseg = tcp_segment_copy(&in.seg);
                if (cseg == nullptr) return;
                if (prev != nullptr) {
                    // The earlier neighbour yields the overlap: prev covering 100 to 200 with a
                    // new segment at 150 is cut to 50 bytes.
                    if (tcp_seq_gt(tcp_seg_seqno(prev) + prev->len, seqno)) {
                        ooseq_cut(prev, uint16_t(seqno - tcp_seg_seqno(prev)));
                    }
                    prev->next = cseg;
                } else {
                    pcb->ooseq = cseg;
                }
                ooseq_insert_after(cseg, next);
                break;
            }
            if (next->next == nullptr && tcp_seq_gt(seqno, ns)) {
                // A FIN at the tail ends the stream, so nothing may be queued after it.
                if (tcp_seg_flags(next) & TCP_FIN) break;
                if (tcp_seq_leq(seqno + in.seg.len, ns + next->len)) break; // wholly inside
                cseg = tcp_segment_copy(&in.seg);
                if (cseg == nullptr) return;
                if (tcp_seq_gt(ns + next->len, seqno)) ooseq_cut(next, uint16_t(seqno - ns));
                if (tcp_seq_gt(seqno + cseg->len, right)) ooseq_cut(cseg, uint16_t(right - seqno));
                cseg->next = nullptr;
                next->next = cseg;
                break;
            }
            prev = next;
        }
    }
    if (cseg != nullptr) {
        // The copied record points into the input buffer, which the queue now also holds.
        rebuild_sacks(pcb, seqno);
    }
}

// Takes a segment that occupies sequence space and moves rcv_nxt over whatever has become
// contiguous. Delivery is left to finish: this only fills in.recv_data and in.recv_flags.
void receive_data(tcp_pcb *pcb)
{
    if (tcp_seq_lt(in.seqno, pcb->rcv_nxt) && tcp_seq_gt(in.seqno + in.tcplen, pcb->rcv_nxt)) {
        // The front was received before and is cut off. With rcv_nxt 100, a segment at 90 of
        // length 30 loses 10 and continues as 100 with length 20.
        const uint32_t off = pcb->rcv_nxt - in.seqno;
        seg_trim_front(&in.seg, off);
        in.seqno = pcb->rcv_nxt;
        in.tcplen = uint16_t(in.tcplen - off);
    } else if (tcp_seq_lt(in.seqno, pcb->rcv_nxt)) {
        pcb->flags |= TF_ACK_NOW; // a duplicate: acknowledge at once
        return;
    }
    if (!tcp_seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
        pcb->flags |= TF_ACK_NOW;
        return;
    }
    if (in.seqno != pcb->rcv_nxt) {
        if (in.seg.len > 0 || (in.flags & TCP_FIN)) ooseq_enqueue(pcb);
        // An immediate ACK repeats rcv_nxt to the peer, which uses such duplicates to notice the
        // loss before its timer runs out.
        pcb->flags |= TF_ACK_NOW;
        return;
    }
    // In order.
    if (in.tcplen > pcb->rcv_wnd) {
        // The segment reaches beyond the window, so its tail is refused. A FIN lies after that
        // tail and must be refused with it; the peer sends both again.
        if (in.seg.tcphdr[13] & TCP_FIN) in.seg.tcphdr[13] &= uint8_t(~TCP_FIN);
        const uint32_t keep = pcb->rcv_wnd - ((tcp_seg_flags(&in.seg) & TCP_SYN) ? 1 : 0);
        in.seg.len = uint16_t(keep);
        pktbuf_truncate(in.seg.p, in.seg.len);
        // The header flags and seg.len have both changed, so the sequence length is worked out
        // again; rcv_nxt moves by this value.
        in.tcplen = uint16_t(tcp_seg_tcplen(&in.seg));
    }
    if (pcb->ooseq != nullptr) {
        if (tcp_seg_flags(&in.seg) & TCP_FIN) {
            // The stream ends with this segment, so whatever is queued beyond it has no place.
            tcp_out_of_order_free(pcb);
        } else {
            tcp_segment *next = pcb->ooseq;
            // Queued segments that end within the new one are redundant. Their FIN, if set, is
            // carried over and tcplen grows by one to count it.
            while (next != nullptr && tcp_seq_geq(in.seqno + in.tcplen, seg_end(next))) {
                if ((tcp_seg_flags(next) & TCP_FIN) && !(tcp_seg_flags(&in.seg) & TCP_SYN)) {
                    in.seg.tcphdr[13] |= TCP_FIN;
                    in.tcplen = uint16_t(tcp_seg_tcplen(&in.seg));
                }
                tcp_segment *n = next->next;
                tcp_segment_free(next);
                next = n;
            }
            if (next != nullptr && tcp_seq_gt(in.seqno + in.tcplen, tcp_seg_seqno(next))) {
                // Cuts the new segment to end exactly where the next queued one begins. The drain
                // loop below looks for a sequence number equal to rcv_nxt and would miss an
                // overlapping segment.
                in.seg.len = uint16_t(tcp_seg_seqno(next) - in.seqno - ((tcp_seg_flags(&in.seg) & TCP_SYN) ? 1 : 0));
                pktbuf_truncate(in.seg.p, in.seg.len);
                in.seg.tcphdr[13] &= uint8_t(~TCP_FIN);
                in.tcplen = uint16_t(tcp_seg_tcplen(&in.seg));
            }
            pcb->ooseq = next;
        }
    }
    pcb->rcv_nxt += in.tcplen;
    // The window shrinks by what was taken, FIN included, so the right edge stays where it was
    // until the application consumes data.
    pcb->rcv_wnd -= in.tcplen;
    tcp_update_announced_window(pcb);
    if (in.seg.p->total_len > 0) {
        in.recv_data = in.seg.p;
        // Ownership has moved to recv_data; clearing the pointer keeps tcp_input from freeing the
        // data a second time.
        in.seg.p = nullptr;
    }
    if (tcp_seg_flags(&in.seg) & TCP_FIN) in.recv_flags |= TF_GOT_FIN;
    // The gap may now be closed, so queued segments that follow directly are taken too. With
    // rcv_nxt at 200 and 200-300, 300-400 and 500-600 queued, the first two are consumed and the
    // last stays.
    while (pcb->ooseq != nullptr && tcp_seg_seqno(pcb->ooseq) == pcb->rcv_nxt) {
        tcp_segment *s = pcb->ooseq;
        const uint32_t len = tcp_seg_tcplen(s);
        pcb->rcv_nxt += len;
        pcb->rcv_wnd = pcb->rcv_wnd >= len ? pcb->rcv_wnd - len : 0;
        tcp_update_announced_window(pcb);
        if (s->p != nullptr && s->p->total_len > 0) {
            if (in.recv_data != nullptr) {
                pktbuf_append(in.recv_data, s->p);
            } else {
                in.recv_data = s->p;
            }
            // The buffer now belongs to recv_data, so freeing the segment record must not release
            // it.
            s->p = nullptr;
        }
        if (tcp_seg_flags(s) & TCP_FIN) {
            in.recv_flags |= TF_GOT_FIN;
            if (pcb->state == ESTABLISHED) pcb->state = CLOSE_WAIT;
        }
        pcb->ooseq = s->next;
        tcp_segment_free(s);
    }
    if (pcb->flags & TF_SACK) {
        if (pcb->ooseq == nullptr) {
            memset(pcb->rcv_sacks, 0, sizeof pcb->rcv_sacks);
        } else {
            // Everything before the first queued segment has been received in order or is still
            // missing, so no block may begin left of it.
            sacks_trim(pcb, tcp_seg_seqno(pcb->ooseq));
        }
    }
    // The first in-order segment only marks a delayed ACK; the next one, finding that mark still
    // set, asks for an ACK at once.
    if (pcb->flags & TF_ACK_DELAY) {
        pcb->flags |= TF_ACK_NOW;
    } else {
        pcb->flags |= TF_ACK_DELAY;
    }
    // A remaining SACK block means there is still a hole, and the peer should learn about it
    // without delay.
    if (pcb->rcv_sacks[0][0] != pcb->rcv_sacks[0][1]) pcb->flags |= TF_ACK_NOW;
    // Data that moves the connection forward proves the neighbour is reachable, which saves
    // neighbour discovery a probe.
    if (ip_current.src.type == VESK_ADDR_IP6) nd_confirm_reachable(&ip_current.src);
}

// RFC 9293 3.10.7.4: the segment overlaps the receive window (a zero window takes only a segment
// at exactly rcv_nxt, whose data are then dropped but whose ACK counts).
bool seq_acceptable(const tcp_pcb *pcb)
{
    const uint32_t wnd = pcb->rcv_wnd;
    if (wnd == 0) return in.seqno == pcb->rcv_nxt;
    // With rcv_nxt 1000 and window 100, the last valid number is 1099. A segment at 990 with
    // length 20 passes because it ends at 1009; with length 10 it ends at 999 and fails.
    const uint32_t last = pcb->rcv_nxt + wnd - 1;
    if (tcp_seq_between(in.seqno, pcb->rcv_nxt, last)) return true;
    return in.tcplen > 0 && tcp_seq_between(in.seqno + in.tcplen - 1, pcb->rcv_nxt, last);
}

// The checks every segment on a synchronised connection passes before it changes anything: in the
// window, carrying an ACK, and an ACK within what was sent and not older than the largest window
// the peer offered (RFC 5961 5.2). A segment failing them is dropped; an unacceptable sequence
// number or ACK is answered with an ACK, within the challenge budget so that blind injection
// cannot drive an ACK per segment.
bool segment_acceptable(tcp_pcb *pcb)
{
    if (!seq_acceptable(pcb)) {
        challenge_ack(pcb);
        return false;
    }
    if (!(in.flags & TCP_ACK)) return false;
    // With lastack 1000 and a largest window of 500, ACK 500 is still accepted as old and 499 is
    // refused. A window maximum of 0 counts as 1, so an ACK one behind still passes.
    const uint32_t oldest = pcb->lastack - (pcb->snd_wnd_max > 0 ? pcb->snd_wnd_max : 1);
    if (tcp_seq_gt(in.ackno, pcb->snd_nxt) || tcp_seq_lt(in.ackno, oldest)) {
        challenge_ack(pcb);
        return false;
    }
    return true;
}

// Applies the segment's window, then its ACK, then its data. The caller must already have checked
// sequence number and ACK.
void receive_segment(tcp_pcb *pcb)
{
    {
        // Right edge of the send window before this segment. Comparing it again below separates a
        // true duplicate ACK from one that only changes the window.
        const uint32_t right_before = pcb->snd_wl2 + pcb->snd_wnd;
        // The window moves only with an ACK of what is outstanding, and only forward in
        // (SEG.SEQ, SEG.ACK) order (SND.WL1/SND.WL2).
        if (tcp_seq_geq(in.ackno, pcb->lastack) &&
            (tcp_seq_lt(pcb->snd_wl1, in.seqno) || (pcb->snd_wl1 == in.seqno && tcp_seq_leq(pcb->snd_wl2, in.ackno)))) {
            // A window field of 500 with scale 3 means 4000 bytes. The largest value seen is kept
            // for the old-ACK limit in segment_acceptable.
            pcb->snd_wnd = uint32_t(in.wnd) << pcb->snd_scale;
            if (pcb->snd_wnd > pcb->snd_wnd_max) pcb->snd_wnd_max = pcb->snd_wnd;
            pcb->snd_wl1 = in.seqno;
            pcb->snd_wl2 = in.ackno;
        }
        if (tcp_seq_lt(pcb->lastack, in.ackno)) {
            {
                // New data acknowledged ends fast recovery: cwnd falls back to ssthresh, undoing
                // the growth added for duplicate ACKs.
                if (pcb->flags & TF_INFR) {
                    pcb->flags &= uint16_t(~TF_INFR);
                    pcb->cwnd = pcb->ssthresh;
                    pcb->bytes_acked = 0;
                }
                pcb->nrtx = 0;
                pcb->dupacks = 0;
                // Progress cancels any retransmission back-off by returning to the timeout derived
                // from the measured round trip.
                pcb->rto = int16_t((pcb->sa >> 3) + pcb->sv);
                const uint32_t acked = in.ackno - pcb->lastack;
                pcb->lastack = in.ackno;
                if (pcb->state >= ESTABLISHED) {
                    if (pcb->cwnd < pcb->ssthresh) {
                        // Slow start grows by the bytes acknowledged, up to two segments, or one
                        // during recovery from a timeout. With an MSS of 1000 and 3000 bytes
                        // acknowledged, cwnd grows by 2000, or by 1000 in recovery.
                        const uint32_t limit = (pcb->flags & TF_RTO) ? pcb->mss : 2u * pcb->mss;
                        const uint32_t inc = acked < limit ? acked : limit;
                        pcb->cwnd = pcb->cwnd + inc < pcb->cwnd ? 0xffffffffu : pcb->cwnd + inc;
                    } else {
                        // Congestion avoidance: acknowledged bytes are saved up until they fill
                        // one cwnd, which then grows by a single MSS. Both additions stop at the
                        // 32-bit maximum instead of wrapping.
                        pcb->bytes_acked = pcb->bytes_acked + acked < pcb->bytes_acked ? 0xffffffffu
                                                                                        : pcb->bytes_acked + acked;
                        if (pcb->bytes_acked >= pcb->cwnd) {
                            pcb->bytes_acked -= pcb->cwnd;
                            pcb->cwnd = pcb->cwnd + pcb->mss < pcb->cwnd ? 0xffffffffu : pcb->cwnd + pcb->mss;
                        }
                    }
                }
                // After a timeout, segments sent before may be waiting in unsent, and a late ACK
                // can cover them, so both queues are walked. A segment covered only in part stays:
                // 1000-1500 is kept on ACK 1200.
                for (tcp_segment **q : {&pcb->unacked, &pcb->unsent}) {
                    while (*q != nullptr && tcp_seq_leq(seg_end(*q), in.ackno)) {
                        tcp_segment *s = *q;
                        *q = s->next;
                        // snd_queuelen counts buffers rather than segments, so the chain is
                        // counted before it is freed.
                        const uint16_t n = pktbuf_chain_count(s->p);
                        pcb->snd_queuelen = pcb->snd_queuelen >= n ? uint16_t(pcb->snd_queuelen - n) : 0;
                        in.acked += s->len;
                        tcp_segment_free(s);
                    }
                }
                // -1 stops the retransmission timer; with data still outstanding it starts again
                // from 0.
                pcb->rtime = pcb->unacked == nullptr ? -1 : 0;
                pcb->polltmr = 0;
                if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
                if (ip_current.src.type == VESK_ADDR_IP6) nd_confirm_reachable(&ip_current.src);
                pcb->snd_buf += in.acked;
                if (pcb->snd_buf > TCP_SND_BUF) pcb->snd_buf = TCP_SND_BUF;
                // Recovery from a timeout ends when the oldest remaining segment starts at or
                // after rto_end, so all that was sent before the timeout is acknowledged.
                if (pcb->flags & TF_RTO) {
                    if (pcb->unacked == nullptr) {
                        if (pcb->unsent == nullptr || tcp_seq_geq(tcp_seg_seqno(pcb->unsent), pcb->rto_end)) {
                            pcb->flags &= uint16_t(~TF_RTO);
                        }
                    } else if (tcp_seq_geq(tcp_seg_seqno(pcb->unacked), pcb->rto_end)) {
                        pcb->flags &= uint16_t(~TF_RTO);
                    }
                }
            }
        } else if (in.tcplen == 0 && right_before == pcb->snd_wl2 + pcb->snd_wnd && pcb->rtime >= 0 &&
                   pcb->lastack == in.ackno) {
            // A duplicate ACK: no data, same ACK, same window edge, timer running. The count stops
            // at 255 so it cannot wrap to 0 and look like a fresh start.
            if (pcb->dupacks < 255) ++pcb->dupacks;
            // From the fourth duplicate on, each one shows that another segment has left the
            // network, so cwnd grows by one MSS.
            if (pcb->dupacks > 3) pcb->cwnd += pcb->mss;
            if (pcb->dupacks >= 3) tcp_fast_retransmit(pcb);
        }
        if (pcb->rttest != 0 && tcp_seq_lt(pcb->rtseq, in.ackno)) {
            // Van Jacobson's estimator: sa holds eight times the average round trip, sv four times
            // the deviation, both in ticks. With sa 40, sv 8 and a sample of 7, the error is 2, sa
            // becomes 42, sv stays 8 and rto is 5 + 8 = 13.
            int16_t m = int16_t(uint16_t(tcp_ticks - pcb->rttest));
            m = int16_t(m - (pcb->sa >> 3));
            pcb->sa = int16_t(pcb->sa + m);
            if (m < 0) m = int16_t(-m);
            m = int16_t(m - (pcb->sv >> 2));
            pcb->sv = int16_t(pcb->sv + m);
            pcb->rto = int16_t((pcb->sa >> 3) + pcb->sv);
            // Zero means no segment is being timed, so one measurement is used once.
            pcb->rttest = 0;
        }
    }
    // From CLOSE_WAIT on, the peer has already sent its FIN, so further data is ignored. The
    // comparison depends on the order of the state constants.
    if (in.tcplen > 0 && pcb->state < CLOSE_WAIT) receive_data(pcb);
}

bool acks_everything(const tcp_pcb *pcb)
{
    // An empty unsent queue is part of the test because our FIN could still be waiting there, in
    // which case snd_nxt does not cover it yet.
    return (in.flags & TCP_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent == nullptr;
}

// The state machine; returns VESK_ERR_ABORTED when the pcb is gone.
int process(tcp_pcb *pcb)
{
    if (in.flags & TCP_RST) {
        bool ok;
        if (pcb->state == SYN_SENT) {
            // Before the handshake there is no rcv_nxt to compare with, so the RST must instead
            // name the sequence number our SYN led to.
            ok = in.ackno == pcb->snd_nxt;
        } else {
            ok = in.seqno == pcb->rcv_nxt;
            if (!ok && tcp_seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) challenge_ack(pcb);
        }
        if (ok) {
            in.recv_flags |= TF_RESET;
            pcb->flags &= uint16_t(~TF_ACK_DELAY);
            // The pcb still exists here. tcp_input sees TF_RESET and lets finish remove it and
            // report the error.
            return VESK_ERR_RESET;
        }
        return VESK_OK;
    }
    if ((in.flags & TCP_SYN) && pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
        challenge_ack(pcb);
        return VESK_OK;
    }
    // Nothing from a segment outside the window or without a valid ACK reaches the state: not its
    // window, its ACK, its data nor the idle timer.
    if (pcb->state > SYN_RCVD && !segment_acceptable(pcb)) return VESK_OK;
    if (pcb->state == SYN_RCVD && !(in.flags & TCP_SYN)) {
        // SYN_RCVD tests only the sequence number and the presence of an ACK here; the range of
        // the ACK is tested in the switch, where a bad one earns a RST.
        if (!seq_acceptable(pcb)) {
            challenge_ack(pcb);
            return VESK_OK;
        }
        if (!(in.flags & TCP_ACK)) return VESK_OK;
    }
    // Once the application has closed its receiving side the time stamp stays put, so incoming
    // segments no longer make the connection look fresh.
    if (!(pcb->flags & TF_RXCLOSED)) pcb->tmr = tcp_ticks;
    // Any segment that got this far shows the peer is alive, so keepalive and window probing start
    // counting anew.
    pcb->keep_cnt_sent = 0;
    pcb->persist_probe = 0;
    parse_options(pcb);
    // A repeated SYN may announce another MSS: what we send still fits the route.
    if (in.flags & TCP_SYN) pcb->mss = tcp_effective_mss(pcb->mss, tcp_route(pcb), &pcb->remote_ip);
    switch (pcb->state) {
    case SYN_SENT:
        if ((in.flags & TCP_ACK) && (in.flags & TCP_SYN) && in.ackno == pcb->lastack + 2) {
            // lastack is iss - 1; the SYN took iss.
            pcb->rcv_nxt = in.seqno + 1;
            pcb->rcv_ann_right_edge = pcb->rcv_nxt;
            pcb->lastack = in.ackno;
            // The window in a SYN segment is not scaled, even when the same segment announces a
            // scale.
            pcb->snd_wnd = pcb->snd_wnd_max = in.wnd;
            // One less than the peer's SYN, so that the next segment passes the SND.WL1 test and
            // can set the window.
            pcb->snd_wl1 = in.seqno - 1;
            pcb->state = ESTABLISHED;   // the MSS was fitted to the route above
            {
                // Initial window of min(4 * MSS, max(2 * MSS, 4380)): an MSS of 1460 gives 4380
                // and one of 536 gives 2144.
                const uint32_t a = 2u * pcb->mss > 4380 ? 2u * pcb->mss : 4380;
                pcb->cwnd = 4u * pcb->mss < a ? 4u * pcb->mss : a;
            }
            if (pcb->snd_queuelen > 0) --pcb->snd_queuelen;
            // The acknowledged SYN heads the queue. It is normally in unacked, but after a
            // retransmission was scheduled it may be back in unsent.
            tcp_segment **q = pcb->unacked != nullptr ? &pcb->unacked : &pcb->unsent;
            if (*q != nullptr) {
                tcp_segment *s = *q;
                *q = s->next;
                tcp_segment_free(s);
            }
            if (pcb->unacked == nullptr) {
                pcb->rtime = -1;
            } else {
                pcb->rtime = 0;
                pcb->nrtx = 0;
            }
            if (pcb->connected != nullptr) {
                const int r = pcb->connected(pcb->callback_arg, pcb, VESK_OK);
                // The callback may have destroyed the pcb, so nothing below may touch it.
                if (r == VESK_ERR_ABORTED || tcp_input_pcb == nullptr) return VESK_ERR_ABORTED;
            }
            pcb->flags |= TF_ACK_NOW;
        } else if (in.flags & TCP_ACK) {
            // The peer acknowledges something we did not send, probably from an older connection.
            // The RST clears its state, and our SYN is repeated at once rather than after the
            // timer, while fewer than 6 retries have been made.
            tcp_send_rst(pcb, in.ackno, in.seqno + in.tcplen, &ip_current.dst, &ip_current.src, in.dst_port,
                         in.src_port);
            if (pcb->nrtx < 6) {
                pcb->rtime = 0;
                tcp_rto_retransmit(pcb);
            }
        }
        break;
    case SYN_RCVD:
        if ((in.flags & TCP_SYN) && in.seqno == pcb->rcv_nxt - 1) {
            // The same SYN again means our SYN-ACK was probably lost, so it is sent once more.
            tcp_retransmit_first(pcb);
        } else if (in.flags & TCP_ACK) {
            // lastack is iss - 1: only an ACK that covers our SYN (iss) completes the handshake.
            if (tcp_seq_gt(in.ackno, pcb->lastack + 1) && tcp_seq_leq(in.ackno, pcb->snd_nxt)) {
                // With an iss of 1000, lastack is 999 and the ACK must be at least 1001. The state
                // changes before accept runs, so the application sees an established connection.
                pcb->state = ESTABLISHED;
                // The listener may have gone, or lost its callback, during the handshake; nobody
                // could then own the connection.
                if (pcb->listener == nullptr || pcb->listener->accept == nullptr) {
                    tcp_abort(pcb);
                    return VESK_ERR_ABORTED;
                }
                const int r = pcb->listener->accept(pcb->listener->callback_arg, pcb, VESK_OK);
                if (r == VESK_ERR_ABORTED || tcp_input_pcb == nullptr) return VESK_ERR_ABORTED;
                if (r != VESK_OK) {
                    tcp_abort(pcb);
                    return VESK_ERR_ABORTED;
                }
                // Runs after accept so that the application has set its callbacks before data or a
                // FIN from this segment is delivered.
                receive_segment(pcb);
                {
                    // Set after receive_segment, whose ACK handling has already changed cwnd; this
                    // puts the initial window in its place.
                    const uint32_t a = 2u * pcb->mss > 4380 ? 2u * pcb->mss : 4380;
                    pcb->cwnd = 4u * pcb->mss < a ? 4u * pcb->mss : a;
                }
                if (in.recv_flags & TF_GOT_FIN) {
                    pcb->flags |= TF_ACK_NOW;
                    pcb->state = CLOSE_WAIT;
                }
            } else {
                tcp_send_rst(pcb, in.ackno, in.seqno + in.tcplen, &ip_current.dst, &ip_current.src, in.dst_port,
                             in.src_port);
            }
        }
        break;
    case ESTABLISHED:
    case CLOSE_WAIT:
        receive_segment(pcb);
        if (in.recv_flags & TF_GOT_FIN) {
            pcb->flags |= TF_ACK_NOW;
            pcb->state = CLOSE_WAIT;
        }
        break;
    case FIN_WAIT_1:
        receive_segment(pcb);
        if (in.recv_flags & TF_GOT_FIN) {
            pcb->flags |= TF_ACK_NOW;
            // If the same segment also acknowledges our FIN, both directions are finished and
            // CLOSING is skipped.
            if (acks_everything(pcb)) {
                // The peer's FIN is acknowledged before the pcb moves to TIME_WAIT.
                tcp_send_ack(pcb);
                tcp_enter_time_wait(pcb);
            } else {
                pcb->state = CLOSING;
            }
        } else if (acks_everything(pcb)) {
            pcb->state = FIN_WAIT_2;
        }
        break;
    case FIN_WAIT_2:
        receive_segment(pcb);
        if (in.recv_flags & TF_GOT_FIN) {
            pcb->flags |= TF_ACK_NOW;
            tcp_send_ack(pcb);
            tcp_enter_time_wait(pcb);
        }
        break;
    case CLOSING:
        receive_segment(pcb);
        if (acks_everything(pcb)) tcp_enter_time_wait(pcb);
        break;
    case LAST_ACK:
        receive_segment(pcb);
        // Our FIN is acknowledged and nothing is left to do; finish reports the close and frees
        // the pcb.
        if (acks_everything(pcb)) in.recv_flags |= TF_CLOSED;
        break;
    default:
        break;
    }
    return VESK_OK;
}

void timewait_input(tcp_pcb *pcb)
{
    // A RST must not cut TIME_WAIT short, since old duplicates could then reach a new connection
    // on the same ports.
    if (in.flags & TCP_RST) return;
    if (in.flags & TCP_SYN) {
        if (tcp_seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            tcp_send_rst(pcb, in.ackno, in.seqno + in.tcplen, &ip_current.dst, &ip_current.src, in.dst_port,
                         in.src_port);
        }
        return;
    }
    // A repeated FIN suggests our last ACK was lost, so the waiting time starts over and the ACK
    // is sent again below.
    if (in.flags & TCP_FIN) pcb->tmr = tcp_ticks;
    if (in.tcplen > 0) {
        pcb->flags |= TF_ACK_NOW;
        tcp_send_ack(pcb);
    }
}

void listen_input(tcp_listen_pcb *l, netif *inp)
{
    if (in.flags & TCP_RST) return;
    // No handshake is in progress for this address pair, so an ACK here belongs to a connection we
    // do not know.
    if (in.flags & TCP_ACK) {
        rst_reply(inp);
        return;
    }
    if (!(in.flags & TCP_SYN)) return;
    tcp_pcb *pcb = tcp_alloc(l->prio);
    if (pcb == nullptr) {
        // The listener hears about the lack of memory through a null pcb; its accept callback must
        // expect that.
        if (l->accept != nullptr) l->accept(l->callback_arg, nullptr, VESK_ERR_NOMEM);
        return;
    }
    pcb->local_ip = ip_current.dst;
    pcb->remote_ip = ip_current.src;
    pcb->local_port = in.dst_port;
    pcb->remote_port = in.src_port;
    pcb->state = SYN_RCVD;
    pcb->rcv_nxt = in.seqno + 1;
    pcb->rcv_ann_right_edge = pcb->rcv_nxt;
    const uint32_t iss = tcp_next_isn(&pcb->local_ip, pcb->local_port, &pcb->remote_ip, pcb->remote_port);
    pcb->snd_nxt = iss;
    // lastack starts one below iss, so the SYN itself still counts as unacknowledged. The
    // handshake checks in process build on this offset.
    pcb->lastack = pcb->snd_wl2 = pcb->snd_lbb = iss - 1;
    pcb->snd_wl1 = in.seqno - 1;
    pcb->callback_arg = l->callback_arg;
    pcb->listener = l;
    pcb->so_options = uint8_t(l->so_options & 0x0c);
    pcb->netif_idx = l->netif_idx;
    // The pcb joins the active list before the SYN-ACK is queued, so the final ACK will find it
    // there and not at the listener.
    pcb->next = tcp_active_pcbs;
    tcp_active_pcbs = pcb;
    tcp_active_pcbs_changed = 1;
    parse_options(pcb);
    pcb->snd_wnd = pcb->snd_wnd_max = in.wnd;
    netif *route = pcb->remote_ip.type == VESK_ADDR_IP6 ? ip6_route(&pcb->local_ip, &pcb->remote_ip)
                                                         : ip4_route(&pcb->remote_ip);
    // With no route back, the MSS is fitted to the interface the SYN came in on.
    if (route == nullptr) route = inp;
    pcb->mss = tcp_effective_mss(pcb->mss, route, &pcb->remote_ip);
    if (tcp_queue_flags(pcb, TCP_SYN | TCP_ACK) != VESK_OK) {
        tcp_discard(pcb, false);
        return;
    }
    tcp_output(pcb);
}

// Delivers what input gathered; frees the pcb when it is done.
void finish(tcp_pcb *pcb)
{
    if (in.recv_flags & TF_RESET) {
        tcp_err_fn errf = pcb->errf;
        // Callback and argument are saved first because the pcb is freed before the application is
        // told. The callback gets no pcb and must not use an old pointer to it.
        void *arg = pcb->callback_arg;
        tcp_pcb_remove(&tcp_active_pcbs, pcb);
        tcp_active_pcbs_changed = 1;
        tcp_input_pcb = nullptr;
        tcp_free(pcb);
        if (errf != nullptr) errf(arg, VESK_ERR_RESET);
        return;
    }
    uint32_t acked = in.acked;
    while (acked > 0 && pcb->sent != nullptr && !(in.recv_flags & TF_CLOSED)) {
        // The sent callback takes a 16-bit count, so a larger total is reported in pieces: 70000
        // becomes 65535 and 4465.
        const uint16_t n = acked > 0xffff ? 0xffff : uint16_t(acked);
        acked -= n;
        if (pcb->sent(pcb->callback_arg, pcb, n) == VESK_ERR_ABORTED || tcp_input_pcb == nullptr) return;
    }
    if (!(in.recv_flags & TF_CLOSED)) {
        if (in.recv_data != nullptr) {
            // Data arrived that the application can no longer read; aborting tells the peer that
            // it was lost.
            if (pcb->flags & TF_RXCLOSED) {
                pktbuf_free(in.recv_data);
                in.recv_data = nullptr;
                tcp_abort(pcb);
                return;
            }
            pktbuf *data = in.recv_data;
            in.recv_data = nullptr;
            while (data != nullptr) {
                pktbuf *rest = nullptr;
                // Data merged from several segments may be too large for one call, so it is
                // delivered in parts, in order.
                pktbuf_split_oversize(data, &rest);
                tcp_recv_fn fn = pcb->recv != nullptr ? pcb->recv : tcp_recv_default;
                const int r = fn(pcb->callback_arg, pcb, data, VESK_OK);
                if (r == VESK_ERR_ABORTED || tcp_input_pcb == nullptr) {
                    // The callback has dealt with `data`, but the part split off behind it is
                    // still ours to free.
                    pktbuf_free(rest);
                    return;
                }
                if (r != VESK_OK) {
                    // A refused part is joined with what follows and kept whole, so a later
                    // delivery resumes at the same byte.
                    if (rest != nullptr) pktbuf_append(data, rest);
                    if (pcb->refused_data != nullptr) {
                        pktbuf_append(pcb->refused_data, data);
                    } else {
                        pcb->refused_data = data;
                    }
                    break;
                }
                data = rest;
            }
        }
        if (in.recv_flags & TF_GOT_FIN) {
            if (pcb->refused_data != nullptr) {
                // The application must not see the end of the stream before the data it refused,
                // so the FIN is noted on that data.
                pcb->refused_data->flags |= PKTBUF_FLAG_FIN_OWED;
            } else {
                // The FIN took one unit of window that no read will ever give back, so it is
                // returned here.
                if (pcb->rcv_wnd != max_rcv_wnd(pcb)) ++pcb->rcv_wnd;
                tcp_recv_fn fn = pcb->recv != nullptr ? pcb->recv : tcp_recv_default;
                // A null buffer tells the application that the peer has finished sending.
                if (fn(pcb->callback_arg, pcb, nullptr, VESK_OK) == VESK_ERR_ABORTED || tcp_input_pcb == nullptr) {
                    return;
                }
            }
        }
    }
    tcp_input_pcb = nullptr;
    if (!(in.recv_flags & TF_CLOSED)) {
        // Sends the ACK requested during processing together with any data the new window allows.
        tcp_output(pcb);
        return;
    }
    if (!(pcb->flags & TF_RXCLOSED) && pcb->errf != nullptr) pcb->errf(pcb->callback_arg, VESK_ERR_CLOSED);
    tcp_pcb_remove(&tcp_active_pcbs, pcb);
    tcp_active_pcbs_changed = 1;
    tcp_free(pcb);
}

} // namespace

// Lets code outside the anonymous namespace mark the current connection as finished; finish then
// frees it and skips further data delivery.
void tcp_input_mark_closed() { in.recv_flags |= TF_CLOSED; }

// Takes ownership of `p` on every path. ip_current must already hold the packet's addresses, and
// `p` must start at the TCP header.
void tcp_input(pktbuf *p, netif *inp)
{
    in = in_state{};
    const uint8_t idx = inp != nullptr ? netif_index(inp) : 0;
    if (p->len < TCP_HLEN) goto drop;
    // TCP connects exactly two hosts, so segments sent to broadcast or multicast addresses are
    // dropped without a reply.
    if (ip_current.dst.type != VESK_ADDR_IP6) {
        if (ip4_is_broadcast_for(&ip_current.dst, inp) || (ip_current.dst.addr[0] >= 224 && ip_current.dst.addr[0] <= 239))
            goto drop;
    } else if (ip_current.dst.addr[0] == 0xff) {
        goto drop;
    }
    // Must run while the header is still in the buffer, because the checksum covers header and
    // data. A correct packet sums to 0.
    if (cksum_pseudo(p, IP_PROTO_TCP, p->total_len, &ip_current.src, &ip_current.dst) != 0) goto drop;
    {
        uint8_t *h = p->payload;
        // The upper four bits count 32-bit words: 0x60 means 6 words or 24 bytes, leaving 4 bytes
        // of options.
        const uint16_t hlen = uint16_t((h[12] >> 4) * 4);
        // The header with its options must lie in the first buffer (the glue hands flat packets).
        if (hlen < TCP_HLEN || hlen > p->total_len || hlen > p->len) goto drop;
        in.hdr = h;
        in.src_port = vesk_get16(h);
        in.dst_port = vesk_get16(h + 2);
        in.seqno = vesk_get32(h + 4);
        in.ackno = vesk_get32(h + 8);
        in.flags = uint8_t(h[13] & 0x3f);
        in.wnd = vesk_get16(h + 14);
        in.opts = h + TCP_HLEN;
        in.optlen = uint16_t(hlen - TCP_HLEN);
        if (pktbuf_remove_header(p, hlen) != 0) goto drop;
        in.seg.p = p;
        in.seg.len = p->total_len;
        in.seg.tcphdr = h;
        const uint32_t tl = uint32_t(in.seg.len) + ((in.flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
        // A full 65535-byte payload plus one for SYN or FIN would wrap to 0 in the 16-bit tcplen.
        if (tl > 0xffff) goto drop;
        in.tcplen = uint16_t(tl);
    }
    // Demultiplex.
    for (tcp_pcb *prev = nullptr, *pcb = tcp_active_pcbs; pcb; prev = pcb, pcb = pcb->next) {
        if (!pcb_match(pcb, idx)) continue;
        // A match moves to the head of the list, as more segments for the same connection are
        // likely to follow. Relinking during the walk works because the loop does not continue
        // afterwards.
        if (prev != nullptr) {
            prev->next = pcb->next;
            pcb->next = tcp_active_pcbs;
            tcp_active_pcbs = pcb;
        }
        in.seg.tcphdr[13] = in.flags; // drop reserved bits from the stored copy
        if (in.flags & TCP_PSH) p->flags |= PKTBUF_FLAG_PUSH;
        // Data the application refused earlier must go first to keep the stream in order. If it is
        // refused again, new data is dropped unacknowledged and comes again, while segments
        // without data still get through.
        if (pcb->refused_data != nullptr) {
            if (tcp_redeliver_refused(pcb) == VESK_ERR_ABORTED) goto drop;
            if (pcb->refused_data != nullptr && in.tcplen > 0) {
                // The peer is probably probing a closed window; the ACK tells it that we are still
                // here.
                if (pcb->rcv_ann_wnd == 0) tcp_send_ack(pcb);
                goto drop;
            }
        }
        tcp_input_pcb = pcb;
        // After VESK_ERR_ABORTED the pcb may already be freed, so finish must not see it.
        if (process(pcb) != VESK_ERR_ABORTED) {
            if (in.recv_flags & TF_RESET) {
                finish(pcb);
            } else if (tcp_input_pcb == pcb) {
                finish(pcb);
            }
        }
        tcp_input_pcb = nullptr;
        // Usually null by now; data remains when a callback ended the connection before delivery.
        // Both frees depend on pktbuf_free accepting null.
        pktbuf_free(in.recv_data);
        in.recv_data = nullptr;
        // Frees seg.p and not `p`, since trimming may have replaced the buffer and receive_data
        // may have handed it on.
        pktbuf_free(in.seg.p);
        return;
    }
    for (tcp_pcb *pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
        if (!pcb_match(pcb, idx)) continue;
        if ((in.flags & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN && tcp_seq_gt(in.seqno, pcb->rcv_nxt)) {
            // RFC 9293 3.10.7.4 and RFC 6191: a new SYN beyond the old connection's sequence space
            // ends TIME_WAIT and opens a new connection (the listeners take it below); otherwise a
            // peer reusing its port would be refused for the whole TIME_WAIT period.
            tcp_discard(pcb, false);
            // The pcb has just been discarded, so the loop must not read its next pointer.
            break;
        }
        timewait_input(pcb);
        goto drop;
    }
    for (tcp_listen_pcb *prev = nullptr, *l = tcp_listen_pcbs; l; prev = l, l = l->next) {
        if (l->netif_idx != 0 && l->netif_idx != idx) continue;
        bool match;
        // On its own interface a wildcard listener ignores the destination port and address; only
        // the address family has to agree.
        if (l->wildcard_if != 0 && l->wildcard_if == idx) {
            match = l->local_ip.type == VESK_ADDR_ANY || (l->local_ip.type == VESK_ADDR_IP6) == (ip_current.dst.type == VESK_ADDR_IP6);
        } else {
            // An ordinary listener needs the right port, and either no fixed address, an all-zero
            // one of the same family, or the exact destination.
            match = l->local_port == in.dst_port &&
                    (l->local_ip.type == VESK_ADDR_ANY ||
                     ((l->local_ip.type == VESK_ADDR_IP6) == (ip_current.dst.type == VESK_ADDR_IP6) &&
                      (vesk_addr_is_zero(l->local_ip) || vesk_addr_bytes_eq(l->local_ip, ip_current.dst))));
        }
        if (!match) continue;
        if (prev != nullptr) {
            prev->next = l->next;
            l->next = tcp_listen_pcbs;
            tcp_listen_pcbs = l;
        }
        listen_input(l, inp);
        goto drop;
    }
    // Nothing listens here, so the peer is told. A RST gets no RST in return, or two hosts could
    // answer each other endlessly.
    if (!(in.flags & TCP_RST)) rst_reply(inp);
drop:
    tcp_input_pcb = nullptr;
    // Here the packet was not handed to a connection, so `p` still belongs to this function.
    pktbuf_free(p);
}
