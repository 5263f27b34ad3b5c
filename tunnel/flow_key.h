// The flow key of an inner IP packet: version, protocol, ports and addresses, 38 bytes compared
// and hashed byte by byte (unused bytes zero). The reorder engines and the TCP lane's classifier
// build it from the packets they see.
#pragma once

#include <cstddef>
#include <cstdint>

struct flow_key_t {
    uint8_t ip_version;   // 4 or 6
    uint8_t proto;        // 6 TCP, 17 UDP
    uint16_t sport;       // host byte order
    uint16_t dport;       // host byte order
    uint8_t src[16];      // IPv4 in the first 4 bytes, the rest zero
    uint8_t dst[16];
};
static_assert(sizeof(flow_key_t) == 38);

// flow_key_parse: the key of a UDP or TCP packet. IPv4: not a fragment, with room for the
// transport header after the IPv4 header (and its options). IPv6: hop-by-hop, routing and
// destination-options headers are skipped (at most 15); any other next header than UDP and TCP
// (a fragment header included) makes the packet unusable. `*l3_len` (may be NULL) receives the
// IPv4 header length or 40. Returns 0, or -1 for an unusable packet (key zeroed).
[[nodiscard]] int flow_key_parse(const uint8_t *pkt, size_t len, flow_key_t *key, size_t *l3_len);

// flow_key_hash: 64-bit FNV-1a over the 38 key bytes, started from the FNV offset basis XOR
// `seed` (each table has its own seed, so that a peer cannot aim at one bucket of every table).
[[nodiscard]] uint64_t flow_key_hash(const flow_key_t &key, uint64_t seed);

// flow_key_equal: byte-wise equality.
[[nodiscard]] bool flow_key_equal(const flow_key_t &a, const flow_key_t &b);
