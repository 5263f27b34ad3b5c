// Builds and reads raw TCP segments over IPv4 for tests of the stack's TCP (checksums correct).
#pragma once

#include <cstdint>
#include <vector>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/vesk_types.h"
#include "tests/tcplane/stack/stack_fixture.h"

namespace vesk_test {

// Turns a set of TCP header fields, options and payload into an IPv4 packet, and reads such a
// packet back into the same fields. Building checksums the finished segment together with a
// pseudo-header before the IPv4 step. Reading checks lengths but no checksums, and reports failure
// through a flag.
struct tcp_fields {
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0xffff;
    bytes options;
    bytes data;
};

inline uint16_t tcp4_checksum(const vesk_addr_t &src, const vesk_addr_t &dst, const bytes &seg)
{
    // The pseudo-header exists only for the sum; byte 8 stays zero, and the length covers TCP
    // header plus data.
    bytes ph(12);
    memcpy(ph.data(), src.addr, 4);
    memcpy(ph.data() + 4, dst.addr, 4);
    ph[9] = 6;
    ph[10] = uint8_t(seg.size() >> 8);
    ph[11] = uint8_t(seg.size());
    ph.insert(ph.end(), seg.begin(), seg.end());
    return cksum_buf(ph.data(), ph.size());
}

inline bytes tcp4_segment(const vesk_addr_t &src, const vesk_addr_t &dst, const tcp_fields &f)
{
    bytes seg(20 + f.options.size());
    vesk_put16(&seg[0], f.sport);
    vesk_put16(&seg[2], f.dport);
    vesk_put32(&seg[4], f.seq);
    vesk_put32(&seg[8], f.ack);
    // Header length in 32-bit words, so options must come padded to a multiple of four: 4 option
    // bytes give 24 / 4 = 6, stored as 0x60.
    seg[12] = uint8_t(((20 + f.options.size()) / 4) << 4);
    seg[13] = f.flags;
    vesk_put16(&seg[14], f.wnd);
    if (!f.options.empty()) memcpy(&seg[20], f.options.data(), f.options.size());
    seg.insert(seg.end(), f.data.begin(), f.data.end());
    // Summed while bytes 16 and 17 are still zero, then stored without a byte swap.
    const uint16_t ck = tcp4_checksum(src, dst, seg);
    memcpy(&seg[16], &ck, 2);
    return ip4_packet(src, dst, 6, seg);
}

// A parsed IPv4 TCP packet.
struct tcp_seen4 {
    bool ok = false;
    vesk_addr_t src{}, dst{};
    tcp_fields f;
};

inline tcp_seen4 parse_tcp4(const uint8_t *p, size_t n)
{
    tcp_seen4 s;
    if (n < 40 || (p[0] >> 4) != 4 || p[9] != 6) return s;
    const size_t ihl = size_t(p[0] & 0x0f) * 4;
    const size_t total = size_t((p[2] << 8) | p[3]);
    // Bytes beyond the IP total length are tolerated and left out of the data.
    if (total > n || ihl + 20 > total) return s;
    const uint8_t *t = p + ihl;
    const size_t hl = size_t(t[12] >> 4) * 4;
    if (ihl + hl > total) return s;
    s.src = vesk_addr4_from(p + 12);
    s.dst = vesk_addr4_from(p + 16);
    s.f.sport = vesk_get16(t);
    s.f.dport = vesk_get16(t + 2);
    s.f.seq = vesk_get32(t + 4);
    s.f.ack = vesk_get32(t + 8);
    s.f.flags = uint8_t(t[13] & 0x3f);
    s.f.wnd = vesk_get16(t + 14);
    s.f.options.assign(t + 20, t + hl);
    s.f.data.assign(t + hl, p + total);
    s.ok = true;
    return s;
}

} // namespace vesk_test
