// Cutting the kernel's TCP super-packets into segments, completing offloaded checksums, and
// coalescing runs of TCP segments into one GSO write. Every checksum is checked here with a
// plain RFC 1071 sum over big-endian byte pairs, independent of the code under test; coalesced
// writes are also checked the way the kernel would take them (its NEEDS_CSUM step redone here).
#include "host/platform/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40, CWR = 0x80;

// The shift is done in int after promotion, so the high byte survives and the cast only narrows
// the result back to 16 bits.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
// Takes 32 bits but stores only the low 16. put32 relies on this when it passes the whole value
// for the lower half, and callers can pass sums and lengths without masking.
void put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The reference sum: big-endian 16-bit words, an odd last byte padded, folded at the end.
uint32_t ref_add(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    // The sum stays unfolded so that calls can be chained through `sum`. A 65535-byte packet adds
    // at most 32768 words of 0xffff, which still fits in 32 bits. Only the last piece of a chain
    // may have an odd length, because its final byte is padded as the high half of a word.
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}
// One fold can carry again, hence the loop in here: 0x2fffe becomes 0xfffe + 2 = 0x10000, and only
// the second round gives 1.
uint16_t ref_fold(uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// IPv6 is taken as the fixed 40 bytes with no extension headers; IPv4 uses the header length
// nibble, so 0x47 gives 28. The packet must not be empty.
size_t l3_len(const bytes &p) { return (p[0] >> 4) == 6 ? 40 : static_cast<size_t>(p[0] & 15) * 4; }
bool is_v6(const bytes &p) { return (p[0] >> 4) == 6; }
// Valid for TCP only: it reads the data offset nibble in byte 12 of the transport header, so 0x80
// there means 32 bytes.
size_t l4_len(const bytes &p) { return static_cast<size_t>(p[l3_len(p) + 12] >> 4) * 4; }

// Sums the addresses (32 bytes from offset 8 in IPv6, 8 bytes from offset 12 in IPv4), the
// protocol and the transport length. The result is left unfolded so that callers can add the
// segment's own sum to it.
uint32_t ref_pseudo(const bytes &p, uint8_t proto, size_t l4)
{
    uint32_t s = is_v6(p) ? ref_add(p.data() + 8, 32) : ref_add(p.data() + 12, 8);
    return s + proto + static_cast<uint32_t>(l4 >> 16) + static_cast<uint32_t>(l4 & 0xffff);
}

// Summing a header together with its stored checksum must give 0xffff. IPv6 has no header
// checksum, so it always passes.
bool ip4_csum_ok(const bytes &p) { return is_v6(p) || ref_fold(ref_add(p.data(), l3_len(p))) == 0xffff; }

// The transport checksum of a TCP (proto 6) or UDP (17) packet verifies.
bool l4_csum_ok(const bytes &p, uint8_t proto = 6)
{
    // The length in the pseudo-header comes from the real packet size, not from the IP length
    // field, so stray bytes at the end of a segment would make the check fail.
    const size_t l3 = l3_len(p);
    return ref_fold(ref_pseudo(p, proto, p.size() - l3) + ref_add(p.data() + l3, p.size() - l3)) == 0xffff;
}

// `field` is counted from the start of the packet, not from the transport header: 36 for TCP
// behind a plain IPv4 header.
void fill_l4_csum(bytes &p, size_t field, uint8_t proto)
{
    const size_t l3 = l3_len(p);
    // The field lies inside the summed range, so an old value left here would end up in the new
    // checksum.
    put16(&p[field], 0);
    put16(&p[field], static_cast<uint16_t>(~ref_fold(ref_pseudo(p, proto, p.size() - l3) + ref_add(&p[l3], p.size() - l3))));
}

void fill_ip4_csum(bytes &p)
{
    if (is_v6(p)) return;
    put16(&p[10], 0);
    put16(&p[10], static_cast<uint16_t>(~ref_fold(ref_add(p.data(), l3_len(p)))));
}

// The `seq >> 8` term keeps the pattern from repeating every 256 bytes: sequence number 0 gives 0,
// and 256 gives 1. Data cut at the wrong offset therefore shows up in a comparison.
uint8_t payload_byte(uint32_t seq) { return static_cast<uint8_t>(seq * 7 + (seq >> 8)); }

// The defaults describe a plain IPv4 data segment, and each case names only what it changes.
// Designated initializers must follow declaration order, so moving a field here can break the
// cases below.
struct tcp_spec {
    bool v6 = false;
    size_t ip_opts = 0;    // bytes of IPv4 options (NOPs), a multiple of 4
    size_t tcp_opts = 0;   // bytes of TCP options (a timestamp pattern), a multiple of 4
    uint32_t seq = 1000;
    uint32_t ack = 77777;
    uint8_t flags = ACK;
    uint16_t id = 100;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t win = 512;
    uint16_t sport = 40000;
    uint16_t dport = 5201;
    size_t payload = 1400;
};

// An IPv4 or IPv6 TCP packet with correct checksums; payload bytes follow the sequence numbers
// so that segments cut from one packet can be compared with segments built on their own.
bytes tcp_packet(const tcp_spec &s)
{
    // `ip_opts` has no effect on an IPv6 packet, and neither has `id`.
    const size_t l3 = s.v6 ? 40 : 20 + s.ip_opts;
    const size_t l4 = 20 + s.tcp_opts;
    bytes p(l3 + l4 + s.payload, 0);
    if (s.v6) {
        // The IPv6 traffic class straddles two bytes: a `tos` of 3 leaves byte 0 at 0x60 and puts
        // 0x30 in byte 1.
        p[0] = 0x60 | static_cast<uint8_t>(s.tos >> 4);
        p[1] = static_cast<uint8_t>(s.tos << 4);
        // The IPv6 length leaves out the 40-byte header, while the IPv4 total length below counts
        // its own header.
        put16(&p[4], static_cast<uint32_t>(l4 + s.payload));
        p[6] = 6;
        p[7] = s.ttl;
        p[8] = 0xfd;
        p[23] = 2;
        p[24] = 0xfd;
        p[39] = 1;
    } else {
        // The header length is stored in 32-bit words: 20 bytes give 0x45, and 28 bytes with
        // options give 0x47.
        p[0] = static_cast<uint8_t>(0x40 | (l3 / 4));
        p[1] = s.tos;
        put16(&p[2], static_cast<uint32_t>(p.size()));
        put16(&p[4], s.id);
        p[6] = 0x40;   // DF
        p[8] = s.ttl;
        p[9] = 6;
        p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 2;
        p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 1;
        for (size_t i = 20; i < l3; i++) p[i] = 1;   // NOP options
    }
    uint8_t *t = &p[l3];
    put16(t, s.sport);
    put16(t + 2, s.dport);
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    t[12] = static_cast<uint8_t>((l4 / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, s.win);
    // Two NOPs, then a different value at each offset, so an option byte that is lost or shifted
    // shows up when headers are compared.
    for (size_t i = 20; i < l4; i++) t[i] = static_cast<uint8_t>(i == 20 || i == 21 ? 1 : 0x30 + i);
    for (size_t i = 0; i < s.payload; i++) t[l4 + i] = payload_byte(s.seq + static_cast<uint32_t>(i));
    // Both checksums are filled last, since they cover the bytes written above. Their order does
    // not matter: the pseudo-header leaves out the IPv4 header checksum.
    fill_ip4_csum(p);
    fill_l4_csum(p, l3 + 16, 6);
    return p;
}

// Identification and fragment bits stay 0. `first` shifts the payload pattern, which wraps after
// 256 bytes.
bytes udp4_packet(size_t payload, uint8_t first = 0x11)
{
    bytes p(28 + payload, 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 2;
    p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 1;
    put16(&p[20], 5353);
    put16(&p[22], 53);
    put16(&p[24], static_cast<uint32_t>(8 + payload));
    for (size_t i = 0; i < payload; i++) p[28 + i] = static_cast<uint8_t>(first + i);
    fill_ip4_csum(p);
    fill_l4_csum(p, 26, 17);
    return p;
}

// The kernel's form of a checksum left to us: the field holds the pseudo-header sum only.
void seed_partial(bytes &p, size_t field, uint8_t proto)
{
    // The sum is stored folded but not complemented. Whoever completes the checksum sums from the
    // transport header to the end with this field included, which brings the pseudo-header in
    // without knowing the addresses.
    put16(&p[field], ref_fold(ref_pseudo(p, proto, p.size() - l3_len(p))));
}

// The header lengths are read from the packet itself, so `p` must already hold readable IP and TCP
// headers. 16 is the offset of the checksum within the TCP header.
virtio_net_hdr gso_hdr(const bytes &p, uint8_t type, uint16_t gso_size)
{
    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = type;
    h.gso_size = gso_size;
    h.hdr_len = static_cast<uint16_t>(l3_len(p) + l4_len(p));
    h.csum_start = static_cast<uint16_t>(l3_len(p));
    h.csum_offset = 16;
    return h;
}

// Everything tun_gso_next hands out for one packet, or tun_gso_next_ref (`in_place`: each
// segment taken as it lies in the packet, before the next is asked for).
std::vector<bytes> cut(const virtio_net_hdr &h, bytes p, size_t mtu, int32_t *rc = nullptr, bool in_place = false)
{
    tun_gso_t g{};
    // A refusal does not return early. The loop below still runs, so the tests also see that a
    // refused packet yields no segments and leaves nothing pending.
    const int32_t r = tun_gso_begin(&g, &h, p.data(), p.size(), mtu);
    if (rc != nullptr) *rc = r;
    std::vector<bytes> out;
    uint8_t buf[70000];
    // The bound only stops a cutter that never finishes. Even one-byte segments of a 65535-byte
    // packet stay below it.
    for (int guard = 0; guard < 100000; guard++) {
        const uint8_t *at = buf;
        const ssize_t n = in_place ? tun_gso_next_ref(&g, &at) : tun_gso_next(&g, buf, sizeof buf);
        if (n <= 0) break;
        if (in_place) {
            // A segment taken in place must lie wholly inside the packet's own buffer, headers
            // included.
            EXPECT_TRUE(at >= p.data() && at + n <= p.data() + p.size());
        }
        out.emplace_back(at, at + n);
    }
    EXPECT_FALSE(tun_gso_pending(&g));
    return out;
}

// ---- cutting ---------------------------------------------------------------------------------

struct cut_case {
    const char *name;
    tcp_spec super;
    uint16_t gso_size;
    size_t mtu;
    size_t expect_mss;
};

TEST(TunGso, CutsSuperPacketsIntoValidSegments)
{
    // In the wrap case 4200 bytes make three segments with ids 0xfffe, 0xffff and 0, and sequence
    // numbers 0xfffffc00, 376 and 1776. In the 24-byte case the headers take 32 + 40 = 72 bytes,
    // so in place they reach back over three earlier segments.
    const cut_case cases[] = {
        {"v4 last segment short, PSH", {.flags = ACK | PSH, .payload = 3000}, 1400, 1500, 1400},
        {"v4 options, exact multiple, FIN PSH CWR", {.ip_opts = 8, .flags = ACK | PSH | FIN | CWR, .payload = 2800}, 1400, 1500, 1400},
        {"v6 timestamps", {.v6 = true, .tcp_opts = 12, .flags = ACK | PSH, .payload = 5000}, 1388, 1500, 1388},
        {"v6 CWR ECE", {.v6 = true, .flags = ACK | CWR | ECE, .payload = 4000}, 1000, 0, 1000},
        {"one segment only", {.flags = ACK | PSH | FIN, .payload = 1000}, 1400, 1500, 1400},
        {"gso_size above what the MTU holds", {.payload = 4000}, 1460, 1280, 1240},
        {"ids and sequence numbers wrap", {.seq = 0xfffffc00u, .id = 0xfffe, .payload = 4200}, 1400, 1500, 1400},
        {"64 KiB", {.tcp_opts = 12, .payload = 65535 - 52}, 1448, 1500, 1448},
        // Each segment's headers are written over more than the one segment before it.
        {"segments smaller than their headers", {.ip_opts = 12, .tcp_opts = 20, .payload = 997}, 24, 1500, 24},
        {"v6 segments of one byte", {.v6 = true, .flags = ACK | PSH | FIN, .payload = 301}, 1, 0, 1},
    };
    for (const bool in_place : {false, true})
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(in_place ? "in place" : "copied");
        bytes super = tcp_packet(c.super);
        const size_t l3 = l3_len(super), l4 = l4_len(super);
        // Replaces the finished checksum with the partial one, so that a correct checksum in a
        // segment can only come from the cutter.
        seed_partial(super, l3 + 16, 6);
        const uint8_t type = c.super.v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
        int32_t rc = 1;
        const std::vector<bytes> segs = cut(gso_hdr(super, type, c.gso_size), super, c.mtu, &rc, in_place);
        ASSERT_EQ(TUN_GSO_OK, rc);
        // Rounds up: 3000 bytes at 1400 give (3000 + 1399) / 1400 = 3 segments, the last carrying
        // 200.
        ASSERT_EQ((c.super.payload + c.expect_mss - 1) / c.expect_mss, segs.size());
        size_t off = 0;
        for (size_t i = 0; i < segs.size(); i++) {
            SCOPED_TRACE(i);
            const bytes &s = segs[i];
            const bool first = i == 0, last = i + 1 == segs.size();
            const size_t chunk = last ? c.super.payload - off : c.expect_mss;
            ASSERT_EQ(l3 + l4 + chunk, s.size());
            if (c.mtu != 0) {
                EXPECT_LE(s.size(), c.mtu);
            }
            EXPECT_TRUE(ip4_csum_ok(s));
            EXPECT_TRUE(l4_csum_ok(s));
            if (c.super.v6) {
                EXPECT_EQ(s.size() - 40, be16(&s[4]));
            } else {
                EXPECT_EQ(s.size(), be16(&s[2]));
                EXPECT_EQ(static_cast<uint16_t>(c.super.id + i), be16(&s[4]));
                // Fragment bits, TTL and protocol are compared as one block. The header checksum
                // in bytes 10 and 11 is skipped, since it changes with the length and id.
                EXPECT_EQ(0, std::memcmp(&s[6], &super[6], 4));
                EXPECT_EQ(0, std::memcmp(&s[12], &super[12], l3 - 12));   // addresses, options
            }
            EXPECT_EQ(static_cast<uint32_t>(c.super.seq + off), be32(&s[l3 + 4]));
            // FIN and PSH belong to the end of the data and CWR to its start, while ECE stays on
            // each segment. With ACK, CWR and ECE set, the first segment carries 0xd0 and the
            // later ones 0x50. A lone segment is both first and last and keeps them all.
            uint8_t want = c.super.flags;
            if (!last) want &= static_cast<uint8_t>(~(FIN | PSH));
            if (!first) want &= static_cast<uint8_t>(~CWR);
            EXPECT_EQ(want, s[l3 + 13]);
            // Ports, ack, window, urgent pointer and options as in the super-packet.
            EXPECT_EQ(0, std::memcmp(&s[l3], &super[l3], 4));
            // Five bytes cover the ack number and the data offset. The comparisons step around the
            // flags in byte 13 and the checksum in bytes 16 and 17, which may differ from the
            // super-packet.
            EXPECT_EQ(0, std::memcmp(&s[l3 + 8], &super[l3 + 8], 5));
            EXPECT_EQ(0, std::memcmp(&s[l3 + 14], &super[l3 + 14], 2));
            EXPECT_EQ(0, std::memcmp(&s[l3 + 18], &super[l3 + 18], l4 - 18));
            EXPECT_EQ(0, std::memcmp(&s[l3 + l4], &super[l3 + l4 + off], chunk));
            off += chunk;
        }
        EXPECT_EQ(c.super.payload, off);
    }
}

TEST(TunGso, ChecksumLeftToUsIsCompletedOnWholePackets)
{
    // `field` is the checksum's offset in the whole packet: 20 + 16 and 40 + 16 for TCP, 20 + 6
    // for UDP. The test subtracts the IP header again to get `csum_offset`.
    struct {
        const char *name;
        bytes pkt;
        size_t field;
        uint8_t proto;
    } cases[] = {
        {"TCP v4", tcp_packet({.payload = 333}), 36, 6},
        {"TCP v6 with options", tcp_packet({.v6 = true, .tcp_opts = 12, .payload = 1201}), 56, 6},
        {"UDP v4 odd length", udp4_packet(77), 26, 17},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes p = c.pkt;
        seed_partial(p, c.field, c.proto);
        virtio_net_hdr h{};
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.csum_start = static_cast<uint16_t>(l3_len(p));
        h.csum_offset = static_cast<uint16_t>(c.field - l3_len(p));
        const std::vector<bytes> out = cut(h, p, 1500);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(c.pkt, out[0]);   // the checksum the sender would have written
        EXPECT_TRUE(l4_csum_ok(out[0], c.proto));
    }
    // A UDP sum that comes out as 0 is sent as 0xffff: 0 would mean "no checksum".
    bytes u = udp4_packet(16);
    put16(&u[26], 0);
    put16(&u[28], 0);
    // With the checksum and the first data word zeroed, this is the sum of all the rest. If it
    // were 0x1234, the word would become 0xedcb and the total 0xffff, whose complement is 0.
    const uint16_t rest = ref_fold(ref_pseudo(u, 17, u.size() - 20) + ref_add(&u[20], u.size() - 20));
    put16(&u[28], static_cast<uint16_t>(~rest));   // the data now sums to 0xffff
    seed_partial(u, 26, 17);
    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.csum_start = 20;
    h.csum_offset = 6;
    const std::vector<bytes> out = cut(h, u, 1500);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0xffff, be16(&out[0][26]));
    // 0xffff still verifies, because adding it in one's complement arithmetic changes nothing:
    // 0xffff + 0xffff = 0x1fffe, which folds to 0xffff.
    EXPECT_TRUE(l4_csum_ok(out[0], 17));
}

TEST(TunGso, PacketsWithoutOffloadPassWhole)
{
    // The four-byte stub is too short for the IPv4 header it announces, yet it must come out
    // unchanged: with nothing to cut or complete, the packet is not judged.
    const bytes cases[] = {udp4_packet(1200), tcp_packet({.flags = SYN, .payload = 0}), tcp_packet({.v6 = true}),
                           bytes{0x45, 0, 0, 1}};
    for (const bytes &p : cases) {
        const virtio_net_hdr h{};
        const std::vector<bytes> out = cut(h, p, 1500);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(p, out[0]);
    }
}

TEST(TunGso, MalformedHeadersFromTheKernelAreRefused)
{
    const bytes v4 = tcp_packet({.payload = 3000});
    const bytes v6 = tcp_packet({.v6 = true, .payload = 3000});
    // Changes one byte and leaves the checksums as they were; the expected refusals are about the
    // header fields, not the sums.
    const auto with = [](bytes p, size_t at, uint8_t v) {
        p[at] = v;
        return p;
    };
    // The header values are flags, type, `hdr_len`, `gso_size`, `csum_start` and `csum_offset`.
    // The 10-byte UDP packet is 38 bytes long, so a start of 38 is just past the end, and 20 + 17
    // = 37 leaves room for only half of the checksum field.
    struct {
        const char *name;
        bytes pkt;
        virtio_net_hdr h;
        int32_t want;
    } cases[] = {
        {"csum_start past the end", udp4_packet(10), {VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 38, 0}, TUN_GSO_ERR_CSUM},
        {"csum field past the end", udp4_packet(10), {VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 20, 17}, TUN_GSO_ERR_CSUM},
        {"csum_offset huge", udp4_packet(10), {VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 20, 0xffff}, TUN_GSO_ERR_CSUM},
        {"UFO", v4, {0, VIRTIO_NET_HDR_GSO_UDP, 0, 1400, 0, 0}, TUN_GSO_ERR_TYPE},
        {"USO", v4, {0, 5, 0, 1400, 0, 0}, TUN_GSO_ERR_TYPE},
        {"unknown type", v4, {0, 0x7f, 0, 1400, 0, 0}, TUN_GSO_ERR_TYPE},
        {"gso_size 0", v4, gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 0), TUN_GSO_ERR_SIZE},
        {"TCPV4 on IPv6", v6, gso_hdr(v6, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"TCPV6 on IPv4", v4, gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV6, 1400), TUN_GSO_ERR_HEADER},
        {"not TCP", with(v4, 9, 17), gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"IPv4 length disagrees", with(v4, 2, 0x20), gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"IPv6 length disagrees", with(v6, 4, 0x30), gso_hdr(v6, VIRTIO_NET_HDR_GSO_TCPV6, 1400), TUN_GSO_ERR_HEADER},
        {"IPv4 header length 4", with(v4, 0, 0x41), gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"TCP header length 4", with(v4, 32, 0x40), gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"IPv6 extension header", with(v6, 6, 0), gso_hdr(v6, VIRTIO_NET_HDR_GSO_TCPV6, 1400), TUN_GSO_ERR_HEADER},
        {"fragment", with(v4, 6, 0x20), gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"csum_start not at TCP", v4, {VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 0, 1400, 24, 16}, TUN_GSO_ERR_HEADER},
        {"truncated headers", bytes(v4.begin(), v4.begin() + 45), gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), TUN_GSO_ERR_HEADER},
        {"empty", bytes{}, virtio_net_hdr{}, TUN_GSO_ERR_HEADER},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t rc = 0;
        EXPECT_TRUE(cut(c.h, c.pkt, 1500, &rc).empty());
        EXPECT_EQ(c.want, rc);
    }
    // No room under the MTU for any payload.
    int32_t rc = 0;
    // The 40 bytes of IPv4 and TCP headers use up the whole MTU of 40.
    EXPECT_TRUE(cut(gso_hdr(v4, VIRTIO_NET_HDR_GSO_TCPV4, 1400), v4, 40, &rc).empty());
    EXPECT_EQ(TUN_GSO_ERR_SIZE, rc);
}

TEST(TunGso, SegmentLargerThanTheCallersBufferDropsThePacket)
{
    bytes p = tcp_packet({.payload = 3000});
    const virtio_net_hdr h = gso_hdr(p, VIRTIO_NET_HDR_GSO_TCPV4, 1400);
    tun_gso_t g{};
    ASSERT_EQ(TUN_GSO_OK, tun_gso_begin(&g, &h, p.data(), p.size(), 1500));
    uint8_t small[1000];
    // The first segment needs 1440 bytes. The failure ends the whole packet, so the next call
    // returns 0, as at a normal end, and not a later segment.
    EXPECT_EQ(-1, tun_gso_next(&g, small, sizeof small));
    EXPECT_FALSE(tun_gso_pending(&g));
    EXPECT_EQ(0, tun_gso_next(&g, small, sizeof small));
}

// ---- coalescing ------------------------------------------------------------------------------

struct write_t {
    virtio_net_hdr h;
    bytes pkt;
};

// Stands in for the device write. The first iovec holds only the virtio header and the others hold
// the packet in pieces, which are joined into memory of our own so that the tests can look at them
// after the batch is gone.
ssize_t collect(const iovec *iov, int n, void *user)
{
    auto *out = static_cast<std::vector<write_t> *>(user);
    write_t w{};
    EXPECT_EQ(kTunVnetHdrLen, iov[0].iov_len);
    std::memcpy(&w.h, iov[0].iov_base, sizeof w.h);
    for (int i = 1; i < n; i++) {
        const auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
        w.pkt.insert(w.pkt.end(), b, b + iov[i].iov_len);
    }
    out->push_back(w);
    // Reports the full length, header included, as a complete write would.
    return static_cast<ssize_t>(w.pkt.size() + kTunVnetHdrLen);
}

std::vector<write_t> coalesce(const std::vector<bytes> &pkts)
{
    tun_coalesce_t *c = tun_coalesce_create();
    EXPECT_NE(nullptr, c);
    // Each add must succeed, so callers have to pass no more than one batch holds.
    for (const bytes &p : pkts) EXPECT_TRUE(tun_coalesce_add(c, p.data(), p.size()));
    std::vector<write_t> out;
    EXPECT_EQ(0, tun_coalesce_flush(c, collect, &out));
    EXPECT_TRUE(tun_coalesce_empty(c));
    tun_coalesce_destroy(c);
    return out;
}

// Checks one merged write the way the kernel takes it, then cuts it back into its segments.
std::vector<bytes> unmerge(const write_t &w)
{
    const bytes &p = w.pkt;
    if (w.h.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        EXPECT_EQ(0, w.h.flags);
        return {p};
    }
    const size_t l3 = l3_len(p), l4 = l4_len(p);
    EXPECT_EQ(is_v6(p) ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4, w.h.gso_type);
    EXPECT_EQ(VIRTIO_NET_HDR_F_NEEDS_CSUM, w.h.flags);
    EXPECT_EQ(l3, w.h.csum_start);
    EXPECT_EQ(16, w.h.csum_offset);
    EXPECT_EQ(l3 + l4, w.h.hdr_len);
    EXPECT_LE(p.size(), 65535u);
    if (is_v6(p)) {
        EXPECT_EQ(p.size() - 40, be16(&p[4]));
    } else {
        EXPECT_EQ(p.size(), be16(&p[2]));
        EXPECT_TRUE(ip4_csum_ok(p));
    }
    // The kernel's NEEDS_CSUM step over the whole merged packet gives a valid checksum.
    bytes done = p;
    // No pseudo-header is added here, because the checksum field should already hold its sum.
    // l4_csum_ok then computes the pseudo-header afresh, so a wrong seed makes it fail.
    const uint16_t s = ref_fold(ref_add(&done[l3], done.size() - l3));
    put16(&done[l3 + 16], static_cast<uint16_t>(~s));
    EXPECT_TRUE(l4_csum_ok(done));
    virtio_net_hdr h = w.h;
    // An MTU of 0 leaves `gso_size` alone to decide the cuts, so the result can be compared with
    // the packets that were put in.
    return cut(h, p, 0);
}

struct merge_case {
    const char *name;
    std::vector<bytes> pkts;
    std::vector<std::vector<size_t>> writes;   // which packets each write carries, in order
};

// Sequence numbers advance by 1400 per step whatever the payload. After a shorter segment the next
// one needs its `seq` set by hand: segment 1 with 1000 bytes ends at 2400 + 1000 = 3400.
tcp_spec seg(uint32_t n, size_t payload = 1400, uint8_t flags = ACK)
{
    tcp_spec s;
    s.seq = 1000 + n * 1400;
    s.id = static_cast<uint16_t>(100 + n);
    s.payload = payload;
    s.flags = flags;
    return s;
}
// The change is made before the packet is built, so its checksums are right and the changed field
// is the only reason not to merge.
template <class F>
bytes seg_with(uint32_t n, F change)
{
    tcp_spec s = seg(n);
    change(s);
    return tcp_packet(s);
}
bytes seg6(uint32_t n, size_t payload = 1400, uint8_t flags = ACK)
{
    tcp_spec s = seg(n, payload, flags);
    s.v6 = true;
    s.tcp_opts = 12;
    return tcp_packet(s);
}
bytes segp(uint32_t n, size_t payload = 1400, uint8_t flags = ACK) { return tcp_packet(seg(n, payload, flags)); }

TEST(TunCoalesce, MergesOnlyWhatTheKernelWouldAndKeepsEachFlowInOrder)
{
    bytes bad_sum = segp(1);
    // Byte 60 is payload, behind 40 bytes of headers, so only the TCP checksum is wrong.
    bad_sum[60] ^= 0x01;
    bytes bad_ip = segp(1);
    bad_ip[8] ^= 0x01;   // TTL changed, header checksum left: damaged in transit
    // Writes come out in the order their first packets arrived, so a run that stays open overtakes
    // later packets of other flows: with UDP in between, packets 0 and 2 leave before packet 1. A
    // segment that cannot join may open a run of its own, as after the sequence gap.
    const merge_case cases[] = {
        {"v4 run ending short with PSH", {segp(0), segp(1), segp(2), segp(3), segp(4, 600, ACK | PSH)}, {{0, 1, 2, 3, 4}}},
        {"v6 run with timestamps", {seg6(0), seg6(1), seg6(2, 100)}, {{0, 1, 2}}},
        {"a short segment ends the run", {segp(0), segp(1, 1000), seg_with(2, [](tcp_spec &s) { s.seq = 1000 + 2400; })},
         {{0, 1}, {2}}},
        {"a larger segment cannot join", {segp(0, 1000), seg_with(1, [](tcp_spec &s) { s.seq = 2000; })}, {{0}, {1}}},
        {"PSH ends the run", {segp(0), segp(1, 1400, ACK | PSH), segp(2)}, {{0, 1}, {2}}},
        {"PSH on the first stands alone", {segp(0, 1400, ACK | PSH), segp(1)}, {{0}, {1}}},
        {"sequence gap", {segp(0), segp(2), segp(3)}, {{0}, {1, 2}}},
        {"retransmission", {segp(0), segp(1), segp(0)}, {{0, 1}, {2}}},
        {"IPv4 ids not consecutive", {segp(0), seg_with(1, [](tcp_spec &s) { s.id = 7; })}, {{0}, {1}}},
        {"TTL differs", {segp(0), seg_with(1, [](tcp_spec &s) { s.ttl = 63; })}, {{0}, {1}}},
        {"TOS differs (CE mark)", {segp(0), seg_with(1, [](tcp_spec &s) { s.tos = 3; })}, {{0}, {1}}},
        {"window differs", {segp(0), seg_with(1, [](tcp_spec &s) { s.win = 513; })}, {{0}, {1}}},
        {"ack differs", {segp(0), seg_with(1, [](tcp_spec &s) { s.ack++; })}, {{0}, {1}}},
        {"options differ", {seg_with(0, [](tcp_spec &s) { s.tcp_opts = 12; }),
                            seg_with(1, [](tcp_spec &s) { s.tcp_opts = 12; s.ack++; })}, {{0}, {1}}},
        {"IPv4 options never merge", {seg_with(0, [](tcp_spec &s) { s.ip_opts = 4; }),
                                      seg_with(1, [](tcp_spec &s) { s.ip_opts = 4; })}, {{0}, {1}}},
        {"bad TCP checksum goes alone", {segp(0), bad_sum, segp(2)}, {{0}, {1}, {2}}},
        {"bad IPv4 header checksum goes alone", {segp(0), bad_ip, segp(2)}, {{0}, {1}, {2}}},
        {"pure ACK of the flow ends the run", {segp(0), segp(1), segp(2, 0), segp(2)}, {{0, 1}, {2}, {3}}},
        {"two flows interleaved", {segp(0), seg_with(0, [](tcp_spec &s) { s.sport = 40001; }), segp(1),
                                   seg_with(1, [](tcp_spec &s) { s.sport = 40001; }), segp(2)},
         {{0, 2, 4}, {1, 3}}},
        {"UDP between does not split a run", {segp(0), udp4_packet(100), segp(1)}, {{0, 2}, {1}}},
        {"a packet that may be TCP but cannot be read ends every run",
         {segp(0), seg_with(0, [](tcp_spec &s) { s.sport = 1; }),
          bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1}, segp(1)},
         {{0}, {1}, {2}, {3}}},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<write_t> ws = coalesce(c.pkts);
        ASSERT_EQ(c.writes.size(), ws.size());
        for (size_t i = 0; i < ws.size(); i++) {
            SCOPED_TRACE(i);
            const std::vector<bytes> back = unmerge(ws[i]);
            ASSERT_EQ(c.writes[i].size(), back.size());
            // Whole packets are compared, checksums included. The damaged ones must therefore come
            // out with their damage, not with a repaired checksum.
            for (size_t k = 0; k < back.size(); k++) EXPECT_EQ(c.pkts[c.writes[i][k]], back[k]) << "segment " << k;
        }
    }
}

TEST(TunCoalesce, FlagsOtherThanAckAndPshNeverMerge)
{
    for (const uint8_t f : {FIN, SYN, RST, URG, ECE, CWR}) {
        SCOPED_TRACE(static_cast<int>(f));
        // A flagged segment neither joins a run nor starts one.
        const std::vector<bytes> pkts = {segp(0), segp(1, 1400, ACK | f), segp(2), segp(3)};
        const std::vector<write_t> ws = coalesce(pkts);
        ASSERT_EQ(3u, ws.size());
        EXPECT_EQ(pkts[0], ws[0].pkt);
        EXPECT_EQ(pkts[1], ws[1].pkt);
        EXPECT_EQ(2u, unmerge(ws[2]).size());
    }
}

TEST(TunCoalesce, OnlyWhatCouldOpenARunIsHeldForTheBatch)
{
    // What tun_write may write at once when nothing is queued: every packet the predicate turns
    // down must come out alone of an empty batch, whatever follows it.
    bytes frag = segp(0);
    frag[6] = 0x20;   // more fragments
    // With the header checksum made right again, the fragment bit is the only thing left to turn
    // the packet down.
    fill_ip4_csum(frag);
    bytes icmp = udp4_packet(56);
    icmp[9] = 1;
    fill_ip4_csum(icmp);
    const struct {
        const char *name;
        bytes pkt;
        bool may_open;
    } cases[] = {
        {"v4 data segment", segp(0), true},
        {"v6 data segment with options", seg6(0), true},
        {"data with PSH", segp(0, 1400, ACK | PSH), false},
        {"pure ACK", segp(0, 0), false},
        {"SYN", segp(0, 0, SYN), false},
        {"FIN with data", segp(0, 100, ACK | FIN), false},
        {"IPv4 options", seg_with(0, [](tcp_spec &t) { t.ip_opts = 4; }), false},
        {"fragment", frag, false},
        {"UDP", udp4_packet(100), false},
        {"ICMP", icmp, false},
        {"too short to read", bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.may_open, tun_coalesce_may_open_run(c.pkt.data(), c.pkt.size()));
        if (c.may_open) continue;
        bytes next = c.pkt;
        // The length is tested before byte 9 is read. Packets that are not TCP, or are too short,
        // are followed by a copy of themselves.
        if (c.pkt.size() >= 40 && c.pkt[9] == 6) {
            // The same flow's next segment, in order: still not merged with the packet.
            tcp_spec t = seg(1);
            next = tcp_packet(t);
        }
        const std::vector<write_t> ws = coalesce({c.pkt, next, segp(2)});
        // The two followers may merge with each other, which gives two writes, or stay apart,
        // which gives three. Only the first write is fixed.
        ASSERT_LE(2u, ws.size());
        EXPECT_EQ(c.pkt, ws[0].pkt);
        EXPECT_EQ(VIRTIO_NET_HDR_GSO_NONE, ws[0].h.gso_type);
    }
}

TEST(TunCoalesce, RunsStayWithinTheKernelsLimits)
{
    // 65535 bytes of IP packet at most: 46 segments of 1400 behind 40 bytes of headers.
    std::vector<bytes> pkts;
    for (uint32_t i = 0; i < 50; i++) pkts.push_back(segp(i));
    std::vector<write_t> ws = coalesce(pkts);
    ASSERT_EQ(2u, ws.size());
    // 46 × 1400 + 40 = 64440 bytes fit, while a 47th segment would make 65840. The remaining four
    // form a second run.
    EXPECT_EQ(46u, unmerge(ws[0]).size());
    EXPECT_EQ(4u, unmerge(ws[1]).size());

    // 64 segments at most.
    pkts.clear();
    for (uint32_t i = 0; i < 70; i++) {
        tcp_spec s = seg(i, 100);
        // Replaces the 1400-byte steps from seg() so that the 100-byte payloads follow on without
        // gaps. 64 of them make only 6440 bytes, so the segment count is the limit that applies
        // here, not the size.
        s.seq = 1000 + i * 100;
        pkts.push_back(tcp_packet(s));
    }
    ws = coalesce(pkts);
    ASSERT_EQ(2u, ws.size());
    const std::vector<bytes> a = unmerge(ws[0]), b = unmerge(ws[1]);
    ASSERT_EQ(64u, a.size());
    ASSERT_EQ(6u, b.size());
    EXPECT_EQ(pkts[63], a[63]);
    EXPECT_EQ(pkts[69], b[5]);
}

TEST(TunCoalesce, FullBatchRefusesUntilFlushed)
{
    tun_coalesce_t *c = tun_coalesce_create();
    ASSERT_NE(nullptr, c);
    // One byte more than the largest IP packet of 65535.
    const bytes big(65536, 0x45);
    EXPECT_FALSE(tun_coalesce_add(c, big.data(), big.size()));   // never fits a batch
    EXPECT_TRUE(tun_coalesce_empty(c));
    const bytes u = udp4_packet(1400);
    size_t added = 0;
    while (tun_coalesce_add(c, u.data(), u.size())) added++;
    // UDP packets never merge, so each takes a place of its own; the limit of 64 segments in a run
    // must not limit the whole batch.
    EXPECT_GT(added, 64u);
    std::vector<write_t> out;
    EXPECT_EQ(0, tun_coalesce_flush(c, collect, &out));
    EXPECT_EQ(added, out.size());
    // Shows that a flushed batch can be used again, and leaves exactly one packet queued for the
    // failing flush below.
    EXPECT_TRUE(tun_coalesce_add(c, u.data(), u.size()));
    // A failing device: every write counted, the batch emptied all the same.
    const auto fail = [](const iovec *, int, void *) -> ssize_t { return -1; };
    // The return value is the number of failed writes, here the single queued packet. The callback
    // ignores its user pointer, so null will do.
    EXPECT_EQ(1, tun_coalesce_flush(c, fail, nullptr));
    EXPECT_TRUE(tun_coalesce_empty(c));
    tun_coalesce_destroy(c);
}

}  // namespace
