// Fuzz target for the lane classifier: the first input byte picks the hybrid settings (enabled,
// tcp mode, the tunnel networks and their prefixes), the rest is the packet. Every verdict is
// checked against the packet itself: UDP is a datagram whatever the settings, TCP rides the lane
// only when the settings allow it and never toward the tunnel network, and the key it fills
// names the packet's own version, protocol and ports. The verdict never depends on whether a
// key is asked for.
#include <cstdint>
#include <cstring>

#include "tcplane/connect_tcp.h"
#include "tcplane/tcp_lane.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

halyx_hybrid_config_t settings(uint8_t sel)
{
    static const uint8_t kPrefixes[4] = {0, 8, 24, 129};
    static const uint32_t kModes[4] = {HALYX_HYBRID_TCP_STREAM, HALYX_HYBRID_TCP_AUTO, HALYX_HYBRID_TCP_RAW, 7};
    halyx_hybrid_config_t h{};
    h.enabled = (sel & 0x01) != 0 ? 1 : 0;
    h.tcp = kModes[(sel >> 1) & 3];
    h.tcp_max_flows = 256;
    if ((sel & 0x08) != 0) {
        h.tunnel_net4.ip_version = 4;
        h.tunnel_net4.prefix_len = kPrefixes[(sel >> 4) & 3];
        h.tunnel_net4.addr[0] = 10;
        h.tunnel_net4.addr[1] = 7;
    }
    if ((sel & 0x40) != 0) {
        h.tunnel_net6.ip_version = (sel & 0x80) != 0 ? 6 : 4;   // a mismatched version never matches
        static const uint8_t kPrefixes6[4] = {0, 48, 64, 130};
        h.tunnel_net6.prefix_len = kPrefixes6[(sel >> 4) & 3];
        h.tunnel_net6.addr[0] = 0xfd;
    }
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const halyx_hybrid_config_t h = settings(data[0]);
    const uint8_t *pkt = data + 1;
    const size_t len = size - 1;

    flow_key_t key;
    const int v = tcp_lane_classify(pkt, len, &h, &key);
    CHECK(v == LANE_TCP || v == LANE_DGRAM || v == LANE_RAW);
    CHECK(tcp_lane_classify(pkt, len, &h, nullptr) == v);
    const int bare = tcp_lane_classify(pkt, len, nullptr, nullptr);
    CHECK(bare != LANE_TCP);
    CHECK((bare == LANE_DGRAM) == (v == LANE_DGRAM));

    flow_key_t parsed;
    const bool ok = flow_key_parse(pkt, len, &parsed, nullptr) == 0;
    CHECK((v == LANE_DGRAM) == (ok && parsed.proto == 17));
    if (v != LANE_TCP) {
        return 0;
    }
    CHECK(ok && parsed.proto == 6);
    CHECK(h.enabled != 0 && h.tcp != HALYX_HYBRID_TCP_RAW);
    CHECK(memcmp(&key, &parsed, sizeof(key)) == 0);
    CHECK(key.ip_version == pkt[0] >> 4);
    if (key.ip_version == 4) {
        const size_t hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
        CHECK(hl >= 20 && hl + 20 <= len);
        CHECK((be16(pkt + 6) & 0x3fff) == 0);
        CHECK(key.sport == be16(pkt + hl) && key.dport == be16(pkt + hl + 2));
        CHECK(memcmp(key.dst, pkt + 16, 4) == 0);
        CHECK(!connect_tcp_rule_match(&h.tunnel_net4, 4, key.dst));
    } else {
        CHECK(key.ip_version == 6 && len >= 60 && pkt[6] == 6);
        CHECK(key.sport == be16(pkt + 40) && key.dport == be16(pkt + 42));
        CHECK(pkt[8] != 0xff && pkt[24] != 0xff);
        CHECK(memcmp(key.dst, pkt + 24, 16) == 0);
        CHECK(!connect_tcp_rule_match(&h.tunnel_net6, 6, key.dst));
    }
    return 0;
}
