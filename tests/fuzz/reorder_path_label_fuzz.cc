// Fuzz target for the two peer-supplied payloads of the tunnel library that are not HTTP/3:
// path-label capsule values and reorder-stamped datagrams.
//
// Path labels: the whole input is decoded as a label value; a decoded label must encode back to
// exactly the bytes it was read from (its first n + 21 bytes), and a refusal must leave the
// outputs untouched.
//
// Reorder: the first bytes choose the receive engine's window, hold time, per-flow byte limit,
// flow limit and a small global memory bound; the rest is a run of records, each one datagram
// for the receive engine (fuzzed header bytes and a UDP packet of a fuzzed flow, sequence and
// size, or the raw record bytes) plus a fuzzed clock step and tick. Checked after every call:
// the engine's memory stays within its bound; every delivered packet is one that was put in;
// no packet is delivered more often than it was put in. At the end ticks far in the future
// empty the engine, and every delivery of a flow was counted in one latency bucket.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tunnel/path_label.h"
#include "tunnel/reorder.h"

namespace {

void fuzz_path_label(const uint8_t *data, size_t size)
{
    uint64_t id = 1, mask = 2;
    uint32_t weight = 3;
    char name[20];
    memset(name, 'x', sizeof(name));
    if (path_label_decode(data, size, &id, name, 16, &weight, &mask) != 0) {
        CHECK(id == 1 && mask == 2 && weight == 3 && name[0] == 'x');
        return;
    }
    const size_t n = strnlen(name, 16);
    CHECK(n == data[8] && n >= 1 && n <= kPathLabelNameMax && size >= n + 21);
    for (size_t i = 0; i < n; ++i) CHECK(name[i] > 0x20 && name[i] < 0x7f);
    uint8_t out[kPathLabelMax];
    const int w = path_label_encode(out, sizeof(out), id, name, weight, mask);
    CHECK(w == static_cast<int>(n + 21));
    CHECK(memcmp(out, data, n + 21) == 0);
}

struct Sink {
    std::map<std::string, int> outstanding;   // packets put in and not yet delivered
    bool bad = false;
};

void on_deliver(const uint8_t *pkt, size_t len, void *user)
{
    auto *s = static_cast<Sink *>(user);
    auto it = s->outstanding.find(std::string(reinterpret_cast<const char *>(pkt), len));
    if (it == s->outstanding.end() || it->second == 0) {
        s->bad = true;
        return;
    }
    --it->second;
}

struct Reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte() { return left > 0 ? (--left, *p++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

std::vector<uint8_t> udp_packet(uint16_t sport, size_t payload, uint8_t fill)
{
    std::vector<uint8_t> p(28 + payload, fill);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[6] = p[7] = 0;
    p[9] = 17;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(p.data() + 12, addrs, 8);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = 0x13;
    p[23] = 0x88;
    return p;
}

void fuzz_reorder(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    halyx_reorder_config_t cfg{};
    cfg.enabled = 1;
    cfg.cap_packets = 1u << (r.byte() % 11);   // 1 .. 1024
    cfg.max_wait_ms = r.byte() % 64;
    cfg.max_bytes_per_flow = 64 + r.u16() * 4u;
    cfg.classify_window = static_cast<uint16_t>(r.byte() % 80);
    cfg.ack_demote_max_large = 3;
    cfg.small_packet_threshold = 200;
    cfg.reset_mark_packets = 8;
    cfg.reset_idle_grace_ms = 1 + r.byte() * 100u;
    cfg.max_flows = r.byte() % 16;
    cfg.global_max_bytes = 512 + r.u16() * 8u;
    cfg.ingress_idle_sec = 1 + r.byte() % 8;
    cfg.egress_idle_sec = cfg.ingress_idle_sec + 1;
    Sink sink;
    reorder_rx_t *rx = reorder_rx_create(&cfg, 99, on_deliver, &sink);
    CHECK(rx != nullptr);
    uint64_t now = 1000000;
    while (r.left > 0) {
        const uint8_t kind = r.byte();
        std::vector<uint8_t> d;
        if (kind & 0x80) {   // raw bytes: the record as it comes
            const size_t n = std::min<size_t>(r.byte(), r.left);
            d.assign(r.p, r.p + n);
            r.p += n;
            r.left -= n;
        } else {             // a well-formed header before a UDP packet
            d.push_back(kReorderType);
            d.push_back(r.byte() & 0x01);
            const uint16_t seq = r.u16();
            for (int i = 0; i < 4; ++i) d.push_back(0);
            d.push_back(static_cast<uint8_t>(seq >> 8));
            d.push_back(static_cast<uint8_t>(seq));
            auto pkt = udp_packet(static_cast<uint16_t>(kind & 0x07), r.byte() * 3u, static_cast<uint8_t>(seq));
            d.insert(d.end(), pkt.begin(), pkt.end());
        }
        if (d.size() > kReorderHeaderLen) {
            ++sink.outstanding[std::string(reinterpret_cast<const char *>(d.data()) + kReorderHeaderLen,
                                           d.size() - kReorderHeaderLen)];
        }
        reorder_rx_input(rx, d.data(), d.size(), now);
        CHECK(!sink.bad);
        CHECK(reorder_rx_memory(rx) <= cfg.global_max_bytes);
        now += static_cast<uint64_t>(r.byte()) * 500;
        if (kind & 0x40) reorder_rx_tick(rx, now);
        CHECK(!sink.bad);
    }
    // The first tick gives up every gap (a delivery is activity), the second removes the flows.
    reorder_rx_tick(rx, now + 3600ull * 1000000);
    reorder_rx_tick(rx, now + 7200ull * 1000000);
    CHECK(!sink.bad);
    CHECK(reorder_rx_memory(rx) == 0 && reorder_rx_flow_count(rx) == 0);
    halyx_reorder_stats_t st{};
    reorder_rx_get_stats(rx, &st);
    uint64_t buckets = 0;
    for (uint64_t b : st.added_latency_hist) buckets += b;
    CHECK(buckets == st.delivered_count);
    reorder_rx_free(rx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_path_label(data, size);
    fuzz_reorder(data, size);
    return 0;
}
