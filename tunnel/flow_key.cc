/*
 * Turns a raw IP packet into a flow key, and hashes and compares keys as plain bytes. The parser
 * locates the transport header, checks that it fits, and only then fills the key, so a failed
 * parse leaves zeros. Hash and equality read the whole struct, so unused address bytes must be
 * zero in both keys.
 */
#include "tunnel/flow_key.h"

#include <cstring>

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr int kMaxExtHeaders = 15;

bool transport_fits(uint8_t proto, size_t off, size_t len)
{
    if (proto == kUdp) return off + 8 <= len;
    if (proto == kTcp) return off + 20 <= len;
    return false;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

int flow_key_parse(const uint8_t *pkt, size_t len, flow_key_t *key, size_t *l3_len)
{
    if (key == nullptr) return -1;
    memset(key, 0, sizeof(*key));
    if (pkt == nullptr || len == 0) return -1;
    size_t off;
    uint8_t proto;
    if ((pkt[0] >> 4) == 4) {
        if (len < 20) return -1;
        // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20.
        const size_t hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
        if (hl < 20 || hl > len) return -1;
        // The mask leaves out the don't-fragment bit (0x4000), so such packets still pass.
        if ((be16(pkt + 6) & 0x3fff) != 0) return -1;   // more-fragments flag or an offset
        proto = pkt[9];
        off = hl;
        if (!transport_fits(proto, off, len)) return -1;
        key->ip_version = 4;
        memcpy(key->src, pkt + 12, 4);
        memcpy(key->dst, pkt + 16, 4);
        if (l3_len != nullptr) *l3_len = hl;
    } else if ((pkt[0] >> 4) == 6) {
        if (len < 40) return -1;
        proto = pkt[6];
        off = 40;
        for (int n = 0; proto == 0 || proto == 43 || proto == 60; ++n) {
            // Fifteen headers are skipped; a sixteenth fails here. Two bytes must be readable for
            // the next-header and length fields.
            if (n == kMaxExtHeaders || off + 2 > len) return -1;
            // The length byte excludes the first 8 bytes: 0 means 8, 2 means 24.
            const size_t ext = (static_cast<size_t>(pkt[off + 1]) + 1) * 8;
            if (off + ext > len) return -1;
            proto = pkt[off];
            off += ext;
        }
        if (!transport_fits(proto, off, len)) return -1;
        key->ip_version = 6;
        memcpy(key->src, pkt + 8, 16);
        memcpy(key->dst, pkt + 24, 16);
        // Excludes extension headers, so the ports are read at off instead.
        if (l3_len != nullptr) *l3_len = 40;
    } else {
        return -1;
    }
    key->proto = proto;
    key->sport = be16(pkt + off);
    key->dport = be16(pkt + off + 2);
    return 0;
}

uint64_t flow_key_hash(const flow_key_t &key, uint64_t seed)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&key);
    uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (size_t i = 0; i < sizeof(key); ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

bool flow_key_equal(const flow_key_t &a, const flow_key_t &b) { return memcmp(&a, &b, sizeof(a)) == 0; }
