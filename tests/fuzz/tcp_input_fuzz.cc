// Fuzz target for TCP input on a live connection: each input first completes a handshake with the
// stack's wildcard listener (so an ESTABLISHED control block exists), then feeds segments whose
// fields come from the input, with sequence and acknowledgement numbers relative to the
// connection's own, so that they land in and around the windows. The application writes, reads,
// refuses data and closes as the input says, and timers tick.
//
// Checked after every segment: the receive window within its maximum, the highest acknowledgement
// never past the next sequence number to send, the send queues in sequence order and their
// buffer count matching the pcb's, every packet sent well formed with a correct TCP checksum; and
// after the input, with every connection aborted, every pool back at its full count.
//
// A record: op byte, then for a segment (op & 3 == 0): flags, seq offset (4), ack offset (4),
// window (2), option length (1) and options, data length (2) and data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/tcp.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

#define CHECK(cond)                                                                                  \
    do {                                                                                             \
        if (!(cond)) __builtin_trap();                                                               \
    } while (0)

netif g_nif;
tcp_pcb *g_conn = nullptr;
bool g_refuse = false;
uint32_t g_last_seq = 0;
const vesk_addr_t kPeer = vesk_addr4(10, 1, 0, 7), kDst = vesk_addr4(203, 0, 113, 5);

uint16_t tcp_sum(const std::vector<uint8_t> &seg, const vesk_addr_t &src, const vesk_addr_t &dst)
{
    std::vector<uint8_t> ph(12);
    memcpy(ph.data(), src.addr, 4);
    memcpy(ph.data() + 4, dst.addr, 4);
    ph[9] = 6;
    ph[10] = uint8_t(seg.size() >> 8);
    ph[11] = uint8_t(seg.size());
    ph.insert(ph.end(), seg.begin(), seg.end());
    return cksum_buf(ph.data(), ph.size());
}

int out4(netif *, pktbuf *p, const vesk_addr_t *)
{
    std::vector<uint8_t> b(p->total_len);
    CHECK(pktbuf_copy_out(p, b.data(), p->total_len, 0) == p->total_len);
    CHECK(b.size() >= 40 && (b[0] >> 4) == 4 && b[9] == 6);
    CHECK(size_t((b[2] << 8) | b[3]) == b.size());
    const size_t ihl = (b[0] & 0x0f) * 4u;
    std::vector<uint8_t> seg(b.begin() + long(ihl), b.end());
    CHECK(seg.size() >= 20 && size_t(seg[12] >> 4) * 4 <= seg.size());
    CHECK(tcp_sum(seg, vesk_addr4_from(&b[12]), vesk_addr4_from(&b[16])) == 0);
    g_last_seq = vesk_get32(&seg[4]);
    return 0;
}

int init(netif *n)
{
    n->output_ip4 = out4;
    n->mtu = 1500;
    n->flags |= VESK_IF_ACCEPT_ANY;
    return 0;
}

int on_recv(void *, tcp_pcb *pcb, pktbuf *p, int)
{
    if (p == nullptr) {
        // The peer's FIN: like the lane, the application closes and lets go of the pcb (a pcb
        // in TIME_WAIT may be freed without a callback).
        if (pcb == g_conn) g_conn = nullptr;
        tcp_set_err_cb(pcb, nullptr);
        return tcp_close(pcb);
    }
    if (g_refuse) return VESK_ERR_BUF;
    tcp_rx_consumed(pcb, p->total_len);
    pktbuf_free(p);
    return VESK_OK;
}

void on_err(void *, int) { g_conn = nullptr; }

int on_accept(void *, tcp_pcb *pcb, int err)
{
    if (pcb == nullptr || err != VESK_OK) return VESK_OK;
    g_conn = pcb;
    tcp_set_recv_cb(pcb, on_recv);
    tcp_set_err_cb(pcb, on_err);
    return VESK_OK;
}

void setup_once()
{
    static bool done = false;
    if (done) return;
    done = true;
    vesk_init();
    tcp_init();
    const vesk_addr_t ip = vesk_addr4(169, 254, 0, 1), mask = vesk_addr4(255, 255, 255, 255), gw = vesk_addr4(0, 0, 0, 0);
    CHECK(netif_add(&g_nif, &ip, &mask, &gw, nullptr, init, ip_input) == &g_nif);
    netif_set_up(&g_nif);
    netif_set_link_up(&g_nif);
    netif_set_default(&g_nif);
    tcp_pcb *pcb = tcp_new_ip_type(VESK_ADDR_ANY);
    tcp_bind_interface(pcb, &g_nif);
    CHECK(tcp_bind(pcb, nullptr, 0) == VESK_OK);
    tcp_listen_pcb *l = tcp_listen(pcb, 1);
    CHECK(l != nullptr);
    tcp_set_accept_cb(l, on_accept);
}

void send_seg(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd, const uint8_t *opts, size_t optlen,
              const uint8_t *data, size_t datalen)
{
    optlen &= ~size_t(3);
    if (optlen > 40) optlen = 40;
    std::vector<uint8_t> seg(20 + optlen);
    vesk_put16(&seg[0], 40000);
    vesk_put16(&seg[2], 443);
    vesk_put32(&seg[4], seq);
    vesk_put32(&seg[8], ack);
    seg[12] = uint8_t(((20 + optlen) / 4) << 4);
    seg[13] = flags;
    vesk_put16(&seg[14], wnd);
    if (optlen) memcpy(&seg[20], opts, optlen);
    seg.insert(seg.end(), data, data + datalen);
    const uint16_t ck = tcp_sum(seg, kPeer, kDst);
    memcpy(&seg[16], &ck, 2);
    std::vector<uint8_t> pkt(20);
    pkt[0] = 0x45;
    pkt[2] = uint8_t((20 + seg.size()) >> 8);
    pkt[3] = uint8_t(20 + seg.size());
    pkt[8] = 64;
    pkt[9] = 6;
    memcpy(&pkt[12], kPeer.addr, 4);
    memcpy(&pkt[16], kDst.addr, 4);
    const uint16_t ick = cksum_buf(pkt.data(), 20);
    memcpy(&pkt[10], &ick, 2);
    pkt.insert(pkt.end(), seg.begin(), seg.end());
    pktbuf *p = pktbuf_alloc(0, uint16_t(pkt.size()), PKTBUF_HEAP);
    CHECK(p != nullptr && pktbuf_copy_in(p, pkt.data(), uint16_t(pkt.size())) == VESK_OK);
    ip_input(p, &g_nif);
}

void check_pcb(const tcp_pcb *pcb)
{
    const uint32_t max = (pcb->flags & TF_WND_SCALE) ? TCP_WND_SCALED_MAX : TCP_WND;
    CHECK(pcb->rcv_wnd <= max);
    CHECK(tcp_seq_leq(pcb->lastack, pcb->snd_nxt));
    unsigned bufs = 0;
    for (const tcp_segment *const *q : {&pcb->unacked, &pcb->unsent}) {
        for (const tcp_segment *s = *q; s; s = s->next) {
            bufs += pktbuf_chain_count(s->p);
            if (s->next != nullptr) CHECK(tcp_seq_lt(tcp_seg_seqno(s), tcp_seg_seqno(s->next)));
        }
    }
    CHECK(bufs == pcb->snd_queuelen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    g_conn = nullptr;
    g_refuse = false;
    // Handshake: SYN with every option, then the ACK of the SYN|ACK.
    const uint8_t syn_opts[] = {2, 4, 5, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2};
    const uint32_t peer_isn = 1000;
    send_seg(peer_isn, 0, TCP_SYN, 0xffff, syn_opts, sizeof syn_opts, nullptr, 0);
    send_seg(peer_isn + 1, g_last_seq + 1, TCP_ACK, 0xffff, nullptr, 0, nullptr, 0);
    CHECK(g_conn != nullptr && g_conn->state == ESTABLISHED);
    size_t i = 0;
    int records = 0;
    static const uint8_t fill[4096] = {};
    while (i < size && records++ < 64 && g_conn != nullptr) {
        const uint8_t op = data[i++];
        switch (op & 7) {
        case 0:
        case 4: {
            if (i + 12 > size) {
                i = size; // too short: end the input (the cleanup below still runs)
                break;
            }
            const uint8_t flags = data[i] & 0x3f;
            const int32_t seq_off = int32_t(vesk_get32(data + i + 1));
            const int32_t ack_off = int32_t(vesk_get32(data + i + 5));
            const uint16_t wnd = vesk_get16(data + i + 9);
            size_t optlen = data[i + 11] % 44;
            i += 12;
            if (optlen > size - i) optlen = size - i;
            const uint8_t *opts = data + i;
            i += optlen;
            size_t dlen = 0;
            const uint8_t *d = fill;
            if (i + 2 <= size) {
                dlen = vesk_get16(data + i) % 3000;
                i += 2;
                if (dlen <= size - i) {
                    d = data + i;
                    i += dlen;
                } else if (dlen > sizeof fill) {
                    dlen = sizeof fill;
                }
            }
            // Small offsets keep most segments near the windows; large ones probe everything else.
            const uint32_t seq = g_conn->rcv_nxt + uint32_t((op & 0x80) ? seq_off : seq_off % 70000);
            const uint32_t ack = g_conn->lastack + uint32_t((op & 0x40) ? ack_off : ack_off % 70000);
            send_seg(seq, ack, flags, wnd, opts, optlen, d, dlen);
            break;
        }
        case 1: {
            const uint16_t n = uint16_t(1 + (op >> 3) * 130); // within fill
            (void)tcp_write(g_conn, fill, n, TCP_WRITE_FLAG_COPY);
            tcp_output(g_conn);
            break;
        }
        case 2:
            tcp_timer_tick();
            break;
        case 3:
            g_refuse = !g_refuse;
            break;
        case 5:
            if (op & 0x08) {
                (void)tcp_shutdown(g_conn, false, true);
            } else {
                tcp_pcb *c = g_conn;
                g_conn = nullptr;
                tcp_set_err_cb(c, nullptr);
                (void)tcp_close(c);
            }
            break;
        default:
            break;
        }
        for (const tcp_pcb *p = tcp_active_pcbs; p; p = p->next) check_pcb(p);
    }
    while (tcp_active_pcbs != nullptr) {
        tcp_set_err_cb(tcp_active_pcbs, nullptr);
        tcp_discard(tcp_active_pcbs, false);
    }
    while (tcp_tw_pcbs != nullptr) tcp_discard(tcp_tw_pcbs, false);
    g_conn = nullptr;
    CHECK(tcp_listen_pcbs != nullptr);
    for (unsigned id = 0; id < VESK_POOL_COUNT; ++id) {
        if (id == VESK_POOL_TCP_LISTEN_PCB) continue; // the listener stays
        CHECK(vesk_pool_available(id) == vesk_pool_desc(id)->elem_count);
    }
    return 0;
}
