#include "tunnel/icmp_error.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoIcmp6 = 58;

// Ones' complement sum of big-endian 16-bit words (an odd last byte padded with 0), unfolded.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    for (; n >= 2; p += 2, n -= 2) acc += static_cast<uint32_t>(p[0] << 8 | p[1]);
    if (n == 1) acc += static_cast<uint32_t>(p[0] << 8);
    return acc;
}

uint16_t fold(uint32_t acc)
{
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// ---- IPv4 --------------------------------------------------------------------------------------

// RFC 1122 3.2.2: the offending source must name a single host: not 0.0.0.0/8, loopback,
// multicast, or the reserved and broadcast range.
bool v4_single_host(const uint8_t *a) { return a[0] != 0 && a[0] != 127 && a[0] < 224; }

// ICMP types that are errors (RFC 792, 1122), and types this host does not know, which are not
// answered either.
bool v4_icmp_error_or_unknown(uint8_t type)
{
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12 || type > 18;
}

bool v4_never_answer(const uint8_t *pkt, size_t len, size_t hl)
{
    if (((pkt[6] << 8 | pkt[7]) & 0x1fff) != 0) return true;   // not the first fragment
    const uint8_t *src = pkt + 12, *dst = pkt + 16;
    if (!v4_single_host(src)) return true;
    if (dst[0] >= 224 && dst[0] < 240) return true;   // multicast
    if (dst[0] == 255 && dst[1] == 255 && dst[2] == 255 && dst[3] == 255) return true;
    if (pkt[9] == kProtoIcmp) {
        if (len <= hl) return true;   // cannot tell what it is
        if (v4_icmp_error_or_unknown(pkt[hl])) return true;
    }
    return false;
}

// ---- IPv6 --------------------------------------------------------------------------------------

bool v6_unspecified(const uint8_t *a)
{
    return std::all_of(a, a + 16, [](uint8_t b) { return b == 0; });
}

bool v6_multicast(const uint8_t *a) { return a[0] == 0xff; }

bool v6_loopback(const uint8_t *a) { return std::all_of(a, a + 15, [](uint8_t b) { return b == 0; }) && a[15] == 1; }

// v6_never_answer: walks the hop-by-hop, routing, destination-options and fragment headers to
// the upper layer; a packet whose chain cannot be read to the end within `len` is not answered.
bool v6_never_answer(const uint8_t *pkt, size_t len, uint8_t type, uint8_t code)
{
    const uint8_t *src = pkt + 8, *dst = pkt + 24;
    if (v6_unspecified(src) || v6_multicast(src) || v6_loopback(src)) return true;
    // RFC 4443 2.4(e.3): Packet Too Big and Parameter Problem code 2 may answer multicast.
    if (v6_multicast(dst) && !(type == 2 || (type == 4 && code == 2))) return true;
    uint8_t next = pkt[6];
    size_t off = 40;
    for (int hops = 0; hops < 16; ++hops) {
        switch (next) {
        case 0:
        case 43:
        case 60:
            if (off + 2 > len) return true;
            next = pkt[off];
            off += (static_cast<size_t>(pkt[off + 1]) + 1) * 8;
            continue;
        case 44:
            if (off + 8 > len) return true;
            if (((pkt[off + 2] << 8 | pkt[off + 3]) & 0xfff8) != 0) return true;   // not the first fragment
            next = pkt[off];
            off += 8;
            continue;
        case kProtoIcmp6:
            if (off >= len) return true;
            // Types below 128 are errors (RFC 4443 2.1); 137 is a redirect.
            return pkt[off] < 128 || pkt[off] == 137;
        default:
            return false;
        }
    }
    return true;
}

}  // namespace

int icmp4_error(icmp_write_fn write, void *user, const uint8_t src[4], uint8_t type, uint8_t code, uint16_t mtu,
                const uint8_t *pkt, size_t len)
{
    if (write == nullptr || src == nullptr || pkt == nullptr || len < 20 || (pkt[0] >> 4) != 4) {
        return ICMP_ERROR_BAD_ARG;
    }
    const size_t hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (hl < 20 || len < hl) return ICMP_ERROR_BAD_ARG;
    if (v4_never_answer(pkt, len, hl) || memcmp(src, pkt + 12, 4) == 0) return ICMP_ERROR_REFUSED;

    const size_t quoted = std::min(len, hl + 8);
    const size_t total = 28 + quoted;
    uint8_t out[kIcmp4ErrorMax] = {};
    out[0] = 0x45;
    out[1] = 0xc0;
    put16(out + 2, static_cast<uint16_t>(total));
    out[8] = 64;
    out[9] = kProtoIcmp;
    memcpy(out + 12, src, 4);
    memcpy(out + 16, pkt + 12, 4);
    put16(out + 10, fold(sum16(out, 20)));
    out[20] = type;
    out[21] = code;
    put16(out + 26, mtu);
    memcpy(out + 28, pkt, quoted);
    put16(out + 22, fold(sum16(out + 20, 8 + quoted)));
    write(out, total, user);
    return ICMP_ERROR_WRITTEN;
}

int icmp6_error(icmp_write_fn write, void *user, const uint8_t src[16], uint8_t type, uint8_t code,
                uint32_t mtu_or_pointer, const uint8_t *pkt, size_t len)
{
    if (write == nullptr || src == nullptr || pkt == nullptr || len < 40 || (pkt[0] >> 4) != 6) {
        return ICMP_ERROR_BAD_ARG;
    }
    if (v6_never_answer(pkt, len, type, code) || memcmp(src, pkt + 8, 16) == 0) return ICMP_ERROR_REFUSED;

    const size_t quoted = std::min(len, kIcmp6QuoteMax);
    const size_t payload = 8 + quoted;
    uint8_t out[kIcmp6ErrorMax] = {};
    out[0] = 0x60;
    put16(out + 4, static_cast<uint16_t>(payload));
    out[6] = kProtoIcmp6;
    out[7] = 64;
    memcpy(out + 8, src, 16);
    memcpy(out + 24, pkt + 8, 16);
    out[40] = type;
    out[41] = code;
    for (int i = 0; i < 4; ++i) out[44 + i] = static_cast<uint8_t>(mtu_or_pointer >> (24 - 8 * i));
    memcpy(out + 48, pkt, quoted);
    // Pseudo-header: source, destination, upper-layer length (32 bits), next header.
    uint32_t acc = sum16(out + 8, 32);
    acc += static_cast<uint32_t>(payload >> 16) + static_cast<uint32_t>(payload & 0xffff);
    acc += kProtoIcmp6;
    put16(out + 42, fold(sum16(out + 40, payload, acc)));
    write(out, 40 + payload, user);
    return ICMP_ERROR_WRITTEN;
}
