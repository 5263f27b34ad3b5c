// TUN offloads: cutting the kernel's TCP super-packets, completing checksums, coalescing writes;
// see tun_offload.h.
#include "host/platform/tun_offload.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "tcplane/stack/cksum.h"

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpCheckOff = 16;
constexpr size_t kMaxIpLen = 65535;

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void wr16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t *p, uint32_t v)
{
    wr16(p, v >> 16);
    wr16(p + 2, v);
}

// Sums are ones'-complement 16-bit sums in memory order (cksum_sum); adding two of them over
// pieces that start at even offsets gives the sum over both.
uint16_t add_sums(uint32_t a, uint32_t b)
{
    uint32_t s = a + b;
    s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>((s & 0xffff) + (s >> 16));
}

void store_sum(uint8_t *field, uint16_t memory_order_value) { std::memcpy(field, &memory_order_value, 2); }

// Word sums for headers: 16-bit words in memory order added into 64 bits, folded once at the end
// (adding 32-bit words gives the same folded sum, RFC 1071 2(B)).
uint64_t word(const uint8_t *p)
{
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}
uint64_t dword(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
uint16_t fold_sum(uint64_t s)
{
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}
// A big-endian 16-bit value as a word in memory order.
uint64_t be_word(uint32_t v)
{
    uint8_t b[2];
    wr16(b, v);
    return word(b);
}

// The pseudo-header's addresses and protocol, without its length.
uint64_t pseudo_addr_words(const uint8_t *ip, bool v6)
{
    uint64_t s = be_word(kProtoTcp);
    const uint8_t *a = ip + (v6 ? 8 : 12);
    for (size_t i = 0; i < (v6 ? 32u : 8u); i += 4) s += dword(a + i);
    return s;
}
// The pseudo-header's upper-layer length (32 bits for IPv6, 16 for IPv4).
uint64_t pseudo_len_words(uint32_t l4_len) { return be_word(l4_len >> 16) + be_word(l4_len & 0xffff); }

// The TCP pseudo-header sum (RFC 9293 3.1; RFC 8200 8.1 for IPv6) of the IP header at `ip`
// carrying `l4_len` transport bytes.
uint16_t pseudo_sum(const uint8_t *ip, bool v6, uint32_t l4_len)
{
    return fold_sum(pseudo_addr_words(ip, v6) + pseudo_len_words(l4_len));
}

// The sum of an IPv4 header (`l3_len` a multiple of 4); 0xffff when its checksum holds.
uint16_t ip4_header_sum(const uint8_t *ip, size_t l3_len)
{
    uint64_t s = 0;
    for (size_t i = 0; i < l3_len; i += 4) s += dword(ip + i);
    return fold_sum(s);
}

void set_ip4_checksum(uint8_t *ip, size_t l3_len)
{
    ip[10] = ip[11] = 0;
    store_sum(ip + 10, static_cast<uint16_t>(~ip4_header_sum(ip, l3_len)));
}

// The IP and TCP header lengths of a TCP packet the kernel handed us for segmenting, checked
// against the packet and the GSO type; false when they do not fit.
bool parse_gso_headers(const uint8_t *pkt, size_t len, bool want_v6, size_t *l3, size_t *l4)
{
    if (len < 1 || (pkt[0] >> 4) != (want_v6 ? 6 : 4)) return false;
    if (want_v6) {
        if (len < 40 || pkt[6] != kProtoTcp || rd16(pkt + 4) + 40u != len) return false;
        *l3 = 40;
    } else {
        *l3 = static_cast<size_t>(pkt[0] & 0x0f) * 4;
        if (*l3 < 20 || len < *l3 || pkt[9] != kProtoTcp || rd16(pkt + 2) != len) return false;
        if ((rd16(pkt + 6) & 0x3fff) != 0) return false;   // a fragment is never a GSO packet
    }
    if (len < *l3 + 20) return false;
    *l4 = static_cast<size_t>(pkt[*l3 + 12] >> 4) * 4;
    return *l4 >= 20 && *l3 + *l4 <= len;
}

}  // namespace

bool tun_csum_complete(uint8_t *pkt, size_t len, size_t start, size_t offset)
{
    if (start >= len || offset > len - start || len - start - offset < 2) return false;
    uint16_t c = static_cast<uint16_t>(~cksum_sum(pkt + start, len - start));
    if (c == 0) c = 0xffff;
    store_sum(pkt + start + offset, c);
    return true;
}

int32_t tun_gso_begin(tun_gso_t *g, const virtio_net_hdr *hdr, uint8_t *pkt, size_t len, size_t mtu)
{
    *g = tun_gso_t{};
    const bool needs_csum = (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
    const size_t cs_start = hdr->csum_start;
    const size_t cs_off = hdr->csum_offset;
    if (needs_csum && (cs_start >= len || cs_off > len - cs_start || len - cs_start - cs_off < 2))
        return TUN_GSO_ERR_CSUM;
    const uint8_t type = hdr->gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);
    if (type == VIRTIO_NET_HDR_GSO_NONE) {
        if (len == 0) return TUN_GSO_ERR_HEADER;
        if (needs_csum) (void)tun_csum_complete(pkt, len, cs_start, cs_off);
        g->pkt = pkt;
        g->len = len;
        return TUN_GSO_OK;
    }
    if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6) return TUN_GSO_ERR_TYPE;
    if (hdr->gso_size == 0) return TUN_GSO_ERR_SIZE;
    const bool v6 = type == VIRTIO_NET_HDR_GSO_TCPV6;
    size_t l3 = 0, l4 = 0;
    if (!parse_gso_headers(pkt, len, v6, &l3, &l4)) return TUN_GSO_ERR_HEADER;
    // The kernel points the checksum at the TCP header it segmented; anything else means the
    // header and the packet disagree.
    if (needs_csum && (cs_start != l3 || cs_off != kTcpCheckOff)) return TUN_GSO_ERR_HEADER;
    size_t mss = hdr->gso_size;
    if (mtu != 0) {
        if (mtu <= l3 + l4) return TUN_GSO_ERR_SIZE;
        if (mss > mtu - l3 - l4) mss = mtu - l3 - l4;
    }
    g->pkt = pkt;
    g->len = len;
    g->l3_len = l3;
    g->l4_len = l4;
    g->mss = mss;
    g->v6 = v6 ? 1 : 0;
    std::memcpy(g->hdr, pkt, l3 + l4);
    // What every segment's checksums share; each adds its own lengths, id, sequence number and
    // flags (and its payload).
    if (!v6) {
        uint64_t ip = 0;
        for (size_t i = 0; i < l3; i += 2)
            if (i != 2 && i != 4 && i != 10) ip += word(pkt + i);
        g->ip_base = ip;
    }
    uint64_t tcp = pseudo_addr_words(pkt, v6);
    const uint8_t *th = pkt + l3;
    for (size_t i = 0; i < l4; i += 2)
        if (i != 4 && i != 6 && i != 12 && i != kTcpCheckOff) tcp += word(th + i);
    g->tcp_base = tcp;
    return TUN_GSO_OK;
}

namespace {

// The length of what tun_gso_next_ref hands out next (0 when nothing is left).
size_t next_len(const tun_gso_t *g)
{
    if (g->pkt == nullptr) return 0;
    if (g->mss == 0) return g->len;
    const size_t hl = g->l3_len + g->l4_len;
    const size_t left = g->len - hl - g->next;
    return hl + (left < g->mss ? left : g->mss);
}

}  // namespace

ssize_t tun_gso_next_ref(tun_gso_t *g, const uint8_t **out)
{
    if (g->pkt == nullptr) return 0;
    if (g->mss == 0) {
        *out = g->pkt;
        g->pkt = nullptr;
        return static_cast<ssize_t>(g->len);
    }
    const size_t hl = g->l3_len + g->l4_len;
    const size_t out_len = next_len(g);
    const size_t chunk = out_len - hl;
    const bool first = g->index == 0;
    const bool last = g->next + chunk >= g->len - hl;
    // This segment's payload starts at hl + next; its headers go in front of it, over bytes of
    // segments already handed out (the first one's are the super-packet's own).
    uint8_t *seg = g->pkt + g->next;
    if (!first) std::memcpy(seg, g->hdr, hl);
    if (g->v6) {
        wr16(seg + 4, static_cast<uint32_t>(out_len - 40));
    } else {
        wr16(seg + 2, static_cast<uint32_t>(out_len));
        wr16(seg + 4, rd16(g->hdr + 4) + g->index);
        const uint16_t ip = fold_sum(g->ip_base + word(seg + 2) + word(seg + 4));
        store_sum(seg + 10, static_cast<uint16_t>(~ip));
    }
    uint8_t *tcp = seg + g->l3_len;
    wr32(tcp + 4, rd32(g->hdr + g->l3_len + 4) + static_cast<uint32_t>(g->next));
    uint8_t flags = g->hdr[g->l3_len + 13];
    if (!last) flags = static_cast<uint8_t>(flags & ~(kTcpFin | kTcpPsh));
    if (!first) flags = static_cast<uint8_t>(flags & ~kTcpCwr);
    tcp[13] = flags;
    const uint64_t own = word(tcp + 4) + word(tcp + 6) + word(tcp + 12) +
                         pseudo_len_words(static_cast<uint32_t>(g->l4_len + chunk)) + cksum_sum(tcp + g->l4_len, chunk);
    store_sum(tcp + kTcpCheckOff, static_cast<uint16_t>(~fold_sum(g->tcp_base + own)));
    g->next += chunk;
    g->index++;
    if (last) g->pkt = nullptr;
    *out = seg;
    return static_cast<ssize_t>(out_len);
}

ssize_t tun_gso_next(tun_gso_t *g, uint8_t *out, size_t cap)
{
    const size_t n = next_len(g);
    if (n == 0) return 0;
    if (n > cap) {
        g->pkt = nullptr;
        return -1;
    }
    const uint8_t *p = nullptr;
    (void)tun_gso_next_ref(g, &p);
    std::memcpy(out, p, n);
    return static_cast<ssize_t>(n);
}

// ---- coalescing ------------------------------------------------------------------------------

namespace {

constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchPackets = 1024;
constexpr size_t kMaxOpenRuns = 8;
constexpr uint32_t kMaxRunSegments = 64;

// One packet of the batch. A run's first packet (its head) also carries the run's state.
struct batch_pkt_t {
    uint32_t off;          // into the batch's bytes
    uint32_t len;
    int32_t next;          // next segment of the run, -1
    uint16_t l3_len;       // set for TCP segments that may merge
    uint16_t l4_len;
    uint8_t member;        // a segment merged into an earlier head
    uint8_t v6;
    // head only
    uint8_t psh;           // the run's last segment carried PSH
    uint32_t count;        // segments in the run
    uint32_t gso_size;
    uint32_t payload;      // payload bytes of the whole run
    uint32_t next_seq;
    uint16_t next_id;
    int32_t tail;
};

// What a TCP packet offers for merging.
struct tcp_seg_t {
    bool maybe_tcp;        // could be TCP to the kernel, whether or not we can read it
    bool tcp;              // a TCP packet whose flow (addresses, ports) is known
    bool mergeable;        // and one that may join or start a run
    bool v6;
    size_t l3, l4, payload;
    uint8_t flags;
};

// inspect_copy: copies the packet to `dst` and says what it offers for merging; the checksum
// check of a TCP segment sums its bytes while they are copied, so each is read once.
tcp_seg_t inspect_copy(uint8_t *dst, const uint8_t *p, size_t len)
{
    tcp_seg_t s{};
    bool copied = false;
    auto finish = [&] {
        if (!copied) std::memcpy(dst, p, len);
        return s;
    };
    if (len < 1) return finish();
    const unsigned ver = p[0] >> 4;
    if (ver == 4) {
        if (len < 20) return finish();
        s.maybe_tcp = p[9] == kProtoTcp;
        s.l3 = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (s.l3 < 20 || p[9] != kProtoTcp || rd16(p + 2) != len || (rd16(p + 6) & 0x1fff) != 0) return finish();
    } else if (ver == 6) {
        // Behind extension headers there may be TCP too; only UDP and ICMPv6 surely are not.
        s.maybe_tcp = len < 40 || (p[6] != 17 && p[6] != 58);
        if (len < 40 || p[6] != kProtoTcp || rd16(p + 4) + 40u != len) return finish();
        s.l3 = 40;
        s.v6 = true;
    } else {
        return finish();
    }
    if (len < s.l3 + 20) return finish();
    s.tcp = true;
    s.l4 = static_cast<size_t>(p[s.l3 + 12] >> 4) * 4;
    if (s.l4 < 20 || s.l3 + s.l4 >= len) return finish();   // bad header or no payload: never merged
    s.payload = len - s.l3 - s.l4;
    s.flags = p[s.l3 + 13];
    if ((s.flags & ~kTcpPsh) != kTcpAck) return finish();
    if (!s.v6 && (s.l3 != 20 || (rd16(p + 6) & 0x2000) != 0)) return finish();   // options, or MF
    // Intact headers and payload only (see the header comment).
    if (!s.v6 && ip4_header_sum(p, 20) != 0xffff) return finish();
    std::memcpy(dst, p, s.l3);
    const uint16_t l4_sum = cksum_copy(dst + s.l3, p + s.l3, len - s.l3);
    copied = true;
    const uint16_t sum = add_sums(pseudo_sum(p, s.v6, static_cast<uint32_t>(len - s.l3)), l4_sum);
    if (sum != 0xffff) return finish();
    s.mergeable = true;
    return finish();
}

bool same_flow(const uint8_t *a, const uint8_t *b, size_t l3, bool v6)
{
    const size_t addr_off = v6 ? 8 : 12;
    const size_t addr_len = v6 ? 32 : 8;
    return std::memcmp(a + addr_off, b + addr_off, addr_len) == 0 && std::memcmp(a + l3, b + l3, 4) == 0;
}

// Everything but lengths, ids, checksums, sequence numbers and PSH equal (the head never has
// PSH; a segment may).
bool same_headers(const uint8_t *h, const uint8_t *p, size_t l3, size_t l4, bool v6)
{
    if (v6) {
        if (std::memcmp(h, p, 4) != 0 || std::memcmp(h + 6, p + 6, 34) != 0) return false;
    } else {
        if (std::memcmp(h, p, 2) != 0 || std::memcmp(h + 6, p + 6, 4) != 0 || std::memcmp(h + 12, p + 12, 8) != 0)
            return false;
    }
    const uint8_t *ht = h + l3;
    const uint8_t *pt = p + l3;
    return std::memcmp(ht, pt, 4) == 0 && std::memcmp(ht + 8, pt + 8, 5) == 0 &&
           std::memcmp(ht + 14, pt + 14, 2) == 0 && std::memcmp(ht + 18, pt + 18, l4 - 18) == 0;
}

}  // namespace

struct tun_coalesce_t {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    std::vector<batch_pkt_t> pkts;
    std::array<int32_t, kMaxOpenRuns> open{};   // heads of the runs that may still grow
    size_t open_count = 0;

    void close_run(size_t i)
    {
        for (size_t k = i + 1; k < open_count; k++) open[k - 1] = open[k];
        open_count--;
    }
};

tun_coalesce_t *tun_coalesce_create()
{
    auto *c = new (std::nothrow) tun_coalesce_t;
    if (c == nullptr) return nullptr;
    try {
        c->bytes.resize(kBatchBytes);
        c->pkts.reserve(kBatchPackets);
    } catch (const std::bad_alloc &) {
        delete c;
        return nullptr;
    }
    return c;
}

void tun_coalesce_destroy(tun_coalesce_t *c) { delete c; }

bool tun_coalesce_empty(const tun_coalesce_t *c) { return c->pkts.empty(); }

bool tun_coalesce_may_open_run(const uint8_t *p, size_t len)
{
    size_t l3 = 0;
    if (len >= 20 && (p[0] >> 4) == 4) {
        l3 = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (l3 != 20 || p[9] != kProtoTcp || rd16(p + 2) != len || (rd16(p + 6) & 0x3fff) != 0) return false;
    } else if (len >= 40 && (p[0] >> 4) == 6) {
        l3 = 40;
        if (p[6] != kProtoTcp || rd16(p + 4) + 40u != len) return false;
    } else {
        return false;
    }
    if (len < l3 + 20) return false;
    const size_t l4 = static_cast<size_t>(p[l3 + 12] >> 4) * 4;
    return l4 >= 20 && l3 + l4 < len && p[l3 + 13] == kTcpAck;
}

bool tun_coalesce_add(tun_coalesce_t *c, const uint8_t *pkt, size_t len)
{
    if (len == 0 || len > kMaxIpLen || len > c->bytes.size() - c->used || c->pkts.size() >= kBatchPackets)
        return false;
    const auto idx = static_cast<int32_t>(c->pkts.size());
    batch_pkt_t b{};
    b.off = static_cast<uint32_t>(c->used);
    b.len = static_cast<uint32_t>(len);
    b.next = -1;
    b.tail = idx;
    b.count = 1;
    const tcp_seg_t s = inspect_copy(c->bytes.data() + c->used, pkt, len);
    c->used += len;

    // A packet that may belong to any flow keeps every run from growing past it.
    if (s.maybe_tcp && !s.tcp) c->open_count = 0;
    if (s.tcp) {
        // The open run of this flow, if any.
        size_t oi = c->open_count;
        for (size_t i = 0; i < c->open_count; i++) {
            const batch_pkt_t &h = c->pkts[static_cast<size_t>(c->open[i])];
            if (h.v6 == s.v6 && h.l3_len == s.l3 && same_flow(c->bytes.data() + h.off, pkt, s.l3, s.v6)) {
                oi = i;
                break;
            }
        }
        if (oi < c->open_count) {
            batch_pkt_t &h = c->pkts[static_cast<size_t>(c->open[oi])];
            const uint8_t *hp = c->bytes.data() + h.off;
            const bool fits = s.mergeable && h.l4_len == s.l4 && same_headers(hp, pkt, s.l3, s.l4, s.v6) &&
                              rd32(pkt + s.l3 + 4) == h.next_seq && (s.v6 || rd16(pkt + 4) == h.next_id) &&
                              s.payload <= h.gso_size && h.count < kMaxRunSegments &&
                              h.l3_len + h.l4_len + h.payload + s.payload <= kMaxIpLen;
            if (fits) {
                b.member = 1;
                b.l3_len = static_cast<uint16_t>(s.l3);
                b.l4_len = static_cast<uint16_t>(s.l4);
                c->pkts[static_cast<size_t>(h.tail)].next = idx;
                h.tail = idx;
                h.count++;
                h.payload += static_cast<uint32_t>(s.payload);
                h.next_seq += static_cast<uint32_t>(s.payload);
                h.next_id = static_cast<uint16_t>(h.next_id + 1);
                const bool psh = (s.flags & kTcpPsh) != 0;
                if (psh) h.psh = 1;
                if (psh || s.payload < h.gso_size) c->close_run(oi);
                c->pkts.push_back(b);
                return true;
            }
            // Whatever this packet is, nothing of its flow may be merged past it.
            c->close_run(oi);
        }
        if (s.mergeable && (s.flags & kTcpPsh) == 0) {
            b.l3_len = static_cast<uint16_t>(s.l3);
            b.l4_len = static_cast<uint16_t>(s.l4);
            b.v6 = s.v6 ? 1 : 0;
            b.gso_size = static_cast<uint32_t>(s.payload);
            b.payload = static_cast<uint32_t>(s.payload);
            b.next_seq = rd32(pkt + s.l3 + 4) + static_cast<uint32_t>(s.payload);
            b.next_id = static_cast<uint16_t>(s.v6 ? 0 : rd16(pkt + 4) + 1);
            if (c->open_count == kMaxOpenRuns) c->close_run(0);
            c->open[c->open_count++] = idx;
        }
    }
    c->pkts.push_back(b);
    return true;
}

int32_t tun_coalesce_flush(tun_coalesce_t *c, tun_coalesce_emit_fn emit, void *user)
{
    int32_t failed = 0;
    std::array<iovec, kMaxRunSegments + 1> iov{};
    for (const batch_pkt_t &b : c->pkts) {
        if (b.member) continue;
        uint8_t *p = c->bytes.data() + b.off;
        virtio_net_hdr vh{};
        int n = 1;
        iov[0] = {&vh, kTunVnetHdrLen};
        iov[1] = {p, b.len};
        if (b.count > 1) {
            // The head becomes the header of the whole run; the kernel cuts it again where it
            // has to (forwarding) and takes it whole where it can (local TCP).
            const uint32_t total = b.l3_len + b.l4_len + b.payload;
            if (b.v6) {
                wr16(p + 4, total - 40);
            } else {
                wr16(p + 2, total);
                set_ip4_checksum(p, b.l3_len);
            }
            uint8_t *tcp = p + b.l3_len;
            if (b.psh) tcp[13] = static_cast<uint8_t>(tcp[13] | kTcpPsh);
            // NEEDS_CSUM: the field holds the pseudo-header sum over the run's full length.
            store_sum(tcp + kTcpCheckOff, pseudo_sum(p, b.v6 != 0, total - b.l3_len));
            vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            vh.gso_type = b.v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
            vh.hdr_len = static_cast<uint16_t>(b.l3_len + b.l4_len);
            vh.gso_size = static_cast<uint16_t>(b.gso_size);
            vh.csum_start = b.l3_len;
            vh.csum_offset = kTcpCheckOff;
            for (int32_t m = b.next; m >= 0; m = c->pkts[static_cast<size_t>(m)].next) {
                const batch_pkt_t &s = c->pkts[static_cast<size_t>(m)];
                const size_t hl = static_cast<size_t>(s.l3_len) + s.l4_len;
                iov[static_cast<size_t>(++n)] = {c->bytes.data() + s.off + hl, s.len - hl};
            }
        }
        if (emit(iov.data(), n + 1, user) < 0) failed++;
    }
    c->pkts.clear();
    c->used = 0;
    c->open_count = 0;
    return failed;
}
