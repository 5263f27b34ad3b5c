/*
 * Reads inner IPv4 and IPv6 headers to decide how a packet's datagram is scheduled, and hands
 * datagrams to HTTP/3. For hashing, the version nibble picks a parser, which feeds addresses,
 * protocol and ports through FNV-1a, in packet order or swapped for the reply direction. The
 * parsers keep no state and check lengths before they read. The send functions compare the
 * connection's sojourn counter before and after a write to tell one refusal from another.
 */
#include "tunnel/pkt_hints.h"

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_result.h"

namespace {

constexpr uint32_t kFnvBasis = 0x811c9dc5;
constexpr uint32_t kFnvPrime = 16777619;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Takes the running hash, so fields hashed in turn give the same result as one joined byte string.
uint32_t fnv(uint32_t h, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

bool hashed_protocol(uint8_t proto, int pin_udp) { return proto == kTcp || (proto == kUdp && pin_udp != 0); }

uint32_t finish(uint32_t h)
{
    if (h == kFlowHashUnpinned) return 0xfffffffe;
    if (h == kFlowHashNone) return 1;
    return h;
}

// The bytes of a flow's key in the order hashed; `reply` takes the packet as its flow's other
// direction would carry them (addresses and ports swapped), so a receiver knows the hash of its
// answers.
uint32_t fnv_pair(uint32_t h, const uint8_t *a, const uint8_t *b, size_t n, bool reply)
{
    h = fnv(h, reply ? b : a, n);
    return fnv(h, reply ? a : b, n);
}

// The mask 0x3fff keeps the more-fragments bit and the offset: 0x4000, don't-fragment alone, gives
// 0, but 0x2000, a first fragment, does not. Later fragments carry no ports, so the identification
// is hashed for all of them.
uint32_t hash_v4(const uint8_t *pkt, long len, int pin_udp, bool reply)
{
    if (len < 20) return kFlowHashNone;
    const long hl = (pkt[0] & 0x0f) * 4;
    if (hl < 20 || len < hl) return kFlowHashNone;
    const uint8_t proto = pkt[9];
    if (!hashed_protocol(proto, pin_udp)) return kFlowHashUnpinned;
    uint32_t h = fnv_pair(kFnvBasis, pkt + 12, pkt + 16, 4, reply);
    h = fnv(h, &proto, 1);
    const bool fragment = ((pkt[6] << 8 | pkt[7]) & 0x3fff) != 0;
    // A fragment's hash names its datagram, not its flow: nothing going the other way has it, and
    // a pin for it would only take a slot of the scheduler's flow table.
    if (fragment) return reply ? kFlowHashUnpinned : finish(fnv(h, pkt + 4, 2));
    // The ports take bytes hl to hl + 3: with a 20-byte header, 24 bytes are enough and 23 are
    // not.
    if (hl + 3 >= len) return kFlowHashUnpinned;
    return finish(fnv_pair(h, pkt + hl, pkt + hl + 2, 2, reply));
}

uint32_t hash_v6(const uint8_t *pkt, long len, int pin_udp, bool reply)
{
    if (len < 40) return kFlowHashNone;
    const uint8_t next = pkt[6];
    if (!hashed_protocol(next, pin_udp) || len <= 43) return kFlowHashUnpinned;
    uint32_t h = fnv_pair(kFnvBasis, pkt + 8, pkt + 24, 16, reply);
    h = fnv(h, &next, 1);
    return finish(fnv_pair(h, pkt + 40, pkt + 42, 2, reply));
}

uint32_t hash_of(const uint8_t *pkt, long len, int pin_udp, bool reply)
{
    if (pkt == nullptr || len <= 0) return kFlowHashNone;
    switch (pkt[0] >> 4) {
    case 4: return hash_v4(pkt, len, pin_udp, reply);
    case 6: return hash_v6(pkt, len, pin_udp, reply);
    default: return kFlowHashNone;
    }
}

}  // namespace

uint32_t flow_hash(const uint8_t *pkt, long len, int pin_udp) { return hash_of(pkt, len, pin_udp, false); }

uint32_t flow_hash_reply(const uint8_t *pkt, long len, int pin_udp) { return hash_of(pkt, len, pin_udp, true); }

void tunnel_pin_reply_flow(fnr_h3_conn_t *h3c, const uint8_t *pkt, size_t len, int pin_udp)
{
    // A packet from A:1000 to B:443 gives the hash that flow_hash computes for B:443 to A:1000,
    // provided both calls use the same pin_udp.
    const uint32_t h = flow_hash_reply(pkt, static_cast<long>(len), pin_udp);
    if (h != kFlowHashNone && h != kFlowHashUnpinned) {
        fnr_conn_pin_flow_to_arrival_path(fnr_h3_conn_get_transport_conn(h3c), h);
    }
}

uint8_t ip_dscp(const uint8_t *pkt, long len)
{
    if (pkt == nullptr || len <= 0) return 0;
    switch (pkt[0] >> 4) {
    case 4: return len >= 20 ? static_cast<uint8_t>(pkt[1] >> 2) : 0;
    // The traffic class straddles two bytes: 0x6b 0x80 gives 0xb8, and dropping the two ECN bits
    // leaves 46.
    case 6: return len >= 40 ? static_cast<uint8_t>(((pkt[0] & 0x0f) << 4 | pkt[1] >> 4) >> 2) : 0;
    default: return 0;
    }
}

bool pkt_expedite(const uint8_t *pkt, size_t len)
{
    if (pkt == nullptr || len == 0 || len > kExpediteMaxLen) return false;
    size_t hdr = 0;
    uint8_t proto = 0;
    size_t total = len;
    switch (pkt[0] >> 4) {
    case 4:
        if (len < 20) return false;
        hdr = static_cast<size_t>(pkt[0] & 0x0f) * 4;
        proto = pkt[9];
        total = static_cast<size_t>(pkt[2]) << 8 | pkt[3];
        // A fragment is never expedited: its pieces must stay together.
        if (hdr < 20 || ((pkt[6] & 0x3f) | pkt[7]) != 0) return false;
        if (proto == 1) return true;
        break;
    case 6:
        if (len < 40) return false;
        hdr = 40;
        proto = pkt[6];
        total = 40 + (static_cast<size_t>(pkt[4]) << 8 | pkt[5]);
        if (proto == 58) return true;
        break;
    default: return false;
    }
    // Payload is judged by the IP header's length, not len, so bytes after the IP packet do not
    // count as data.
    if (proto != 6 || total > len || total < hdr + 20) return false;
    const uint8_t *tcp = pkt + hdr;
    const size_t doff = static_cast<size_t>(tcp[12] >> 4) * 4;
    const uint8_t flags = tcp[13];
    // An acknowledgement with 12 bytes of options passes, as 20 + 32 == 52; flags 0x12 (SYN, ACK)
    // pass, 0x11 (FIN, ACK) do not.
    return doff >= 20 && hdr + doff == total && (flags & 0x05) == 0;   // no payload, no FIN, no RST
}

int tunnel_dgram_send(fnr_h3_conn_t *h3c, const uint8_t *frame, size_t len, uint64_t *id, bool *sojourn,
                      bool expedite)
{
    const struct iovec part = {const_cast<uint8_t *>(frame), len};
    return tunnel_dgram_send_iov(h3c, &part, 1, id, sojourn, expedite);
}

int tunnel_dgram_send_iov(fnr_h3_conn_t *h3c, const struct iovec *parts, size_t count, uint64_t *id, bool *sojourn,
                          bool expedite)
{
    const fnr_conn_t *qc = fnr_h3_conn_get_transport_conn(h3c);
    uint64_t before = 0;
    fnr_conn_get_dgram_sojourn(qc, &before, nullptr);
    const int r = fnr_h3_ext_datagram_send_iov(h3c, parts, count, id, expedite ? FNR_DGRAM_QOS_EXPEDITE : 2u);
    // A full queue and the sojourn bound both return FNR_EAGAIN; only a counter that moved during
    // the write shows the second. For other results the two values stay equal.
    uint64_t after = before;
    if (r == FNR_EAGAIN) {
        fnr_conn_get_dgram_sojourn(qc, &after, nullptr);
    }
    *sojourn = qc != nullptr && after != before;
    return r;
}
