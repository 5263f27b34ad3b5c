// Fuzz target for the TUN offloads: packets as the kernel hands them (a vnet header, an MTU, the
// packet) cut into segments, and packets as the tunnel peer sends them coalesced into GSO writes.
//
// Input: byte 0 even: cutting; bytes 1..10 the vnet header, 11..12 the MTU, the rest the packet.
// Every segment fits the caller's buffer and, for a GSO packet, the MTU; the segments carry the
// packet's payload exactly once, in order.
// Byte 0 odd: coalescing; the rest is a list of operations, each one kind byte and its operands:
//   kind % 4 == 0: raw packet, 1-byte length then that many bytes;
//   kind % 4 == 1: the next in-order segment of flow (kind >> 2) % 3, payload length from the
//                  next byte (times 16), TCP flags from the one after (built with valid sums);
//   kind % 4 == 2: the same with a sequence number off by the next byte;
//   kind % 4 == 3: flush now.
// Whatever is written, cut back where merged, is exactly the packets given, each once, with
// every TCP flow's packets in their order.
#include <cstring>
#include <vector>

#include "host/platform/tun_offload.h"
#include "tcplane/stack/cksum.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using bytes = std::vector<uint8_t>;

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

void cut_one(const uint8_t *data, size_t size)
{
    if (size < 13) return;
    virtio_net_hdr h{};
    std::memcpy(&h, data + 1, sizeof h);
    const size_t mtu = static_cast<size_t>(data[11] << 8 | data[12]);
    bytes pkt(data + 13, data + size);
    const bytes orig = pkt;
    tun_gso_t g{};
    if (tun_gso_begin(&g, &h, pkt.data(), pkt.size(), mtu) != TUN_GSO_OK) {
        CHECK(!tun_gso_pending(&g));
        return;
    }
    const size_t hl = g.l3_len + g.l4_len;
    const bool cutting = g.mss != 0;
    static uint8_t out[70000];
    size_t payload = 0;
    for (int guard = 0;; guard++) {
        CHECK(guard <= 70000);
        const ssize_t n = tun_gso_next(&g, out, sizeof out);
        if (n == 0) break;
        CHECK(n > 0);
        const auto len = static_cast<size_t>(n);
        if (!cutting) {
            CHECK(len == orig.size());
            continue;
        }
        CHECK(len >= hl);
        if (mtu != 0) CHECK(len <= mtu);
        CHECK(std::memcmp(out + hl, orig.data() + hl + payload, len - hl) == 0);
        payload += len - hl;
    }
    CHECK(!tun_gso_pending(&g));
    if (cutting) CHECK(payload == orig.size() - hl);
}

// One TCP flow the operations extend.
struct flow_t {
    uint32_t seq;
    uint16_t id;
};

bytes tcp_segment(int f, flow_t *fl, size_t payload, uint8_t flags, uint32_t seq_off, const uint8_t *fill, size_t fill_len)
{
    const bool v6 = f == 2;
    const size_t l3 = v6 ? 40 : 20;
    bytes p(l3 + 20 + payload, 0);
    if (v6) {
        p[0] = 0x60;
        put16(&p[4], static_cast<uint32_t>(20 + payload));
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 2;
        p[24] = 0xfd;
        p[39] = 1;
    } else {
        p[0] = 0x45;
        put16(&p[2], static_cast<uint32_t>(p.size()));
        put16(&p[4], fl->id);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        p[12] = 10, p[15] = 2, p[16] = 10, p[19] = 1;
        p[15] = static_cast<uint8_t>(2 + f);
    }
    uint8_t *t = &p[l3];
    put16(t, 40000);
    put16(t + 2, 5201);
    put32(t + 4, fl->seq + seq_off);
    put32(t + 8, 1);
    t[12] = 0x50;
    t[13] = flags;
    put16(t + 14, 512);
    for (size_t i = 0; i < payload; i++) t[20 + i] = fill_len != 0 ? fill[i % fill_len] : static_cast<uint8_t>(i);
    if (!v6) {
        p[10] = p[11] = 0;
        const uint16_t c = cksum_buf(p.data(), 20);
        std::memcpy(&p[10], &c, 2);
    }
    uint8_t ph[40] = {};
    size_t n;
    if (v6) {
        std::memcpy(ph, &p[8], 32);
        put32(ph + 32, static_cast<uint32_t>(20 + payload));
        ph[39] = 6;
        n = 40;
    } else {
        std::memcpy(ph, &p[12], 8);
        ph[9] = 6;
        put16(ph + 10, static_cast<uint32_t>(20 + payload));
        n = 12;
    }
    uint32_t s = static_cast<uint32_t>(cksum_sum(ph, n)) + cksum_sum(t, 20 + payload);
    s = (s & 0xffff) + (s >> 16);
    const auto c = static_cast<uint16_t>(~s);
    std::memcpy(t + 16, &c, 2);
    fl->seq += static_cast<uint32_t>(payload);
    fl->id++;
    return p;
}

// A TCP packet's flow key (version, addresses, ports), or empty when it is not one we can read.
bytes flow_key(const bytes &p)
{
    if (p.empty()) return {};
    const unsigned v = p[0] >> 4;
    size_t l3;
    if (v == 4 && p.size() >= 20 && p[9] == 6) {
        l3 = static_cast<size_t>(p[0] & 15) * 4;
        bytes k(p.begin() + 12, p.begin() + 20);
        if (l3 < 20 || p.size() < l3 + 4) return {};
        k.insert(k.end(), p.begin() + static_cast<long>(l3), p.begin() + static_cast<long>(l3) + 4);
        k.push_back(4);
        return k;
    }
    if (v == 6 && p.size() >= 44 && p[6] == 6) {
        bytes k(p.begin() + 8, p.begin() + 44);
        k.push_back(6);
        return k;
    }
    return {};
}

struct sink_t {
    std::vector<bytes> out;
};

ssize_t collect(const iovec *iov, int n, void *user)
{
    auto *s = static_cast<sink_t *>(user);
    virtio_net_hdr h{};
    CHECK(iov[0].iov_len == kTunVnetHdrLen);
    std::memcpy(&h, iov[0].iov_base, sizeof h);
    bytes p;
    for (int i = 1; i < n; i++) {
        const auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
        p.insert(p.end(), b, b + iov[i].iov_len);
    }
    if (h.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        CHECK(h.flags == 0);
        s->out.push_back(p);
        return 0;
    }
    CHECK(p.size() <= 65535);
    tun_gso_t g{};
    CHECK(tun_gso_begin(&g, &h, p.data(), p.size(), 0) == TUN_GSO_OK);
    static uint8_t seg[70000];
    ssize_t len;
    while ((len = tun_gso_next(&g, seg, sizeof seg)) > 0) s->out.emplace_back(seg, seg + len);
    CHECK(len == 0);
    return 0;
}

// Output packets equal inputs apart from a checksum stored as 0xffff instead of 0 (both valid).
bool same_packet(bytes a, bytes b)
{
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    for (bytes *p : {&a, &b}) {
        bytes &x = *p;
        if ((x[0] >> 4) == 4 && x.size() >= 40) {
            if (x[10] == 0xff && x[11] == 0xff) x[10] = x[11] = 0;
            if (x[36] == 0xff && x[37] == 0xff) x[36] = x[37] = 0;
        } else if ((x[0] >> 4) == 6 && x.size() >= 60 && x[56] == 0xff && x[57] == 0xff) {
            x[56] = x[57] = 0;
        }
    }
    return a == b;
}

void check_batch(const std::vector<bytes> &in, const sink_t &s)
{
    CHECK(s.out.size() == in.size());
    std::vector<bool> used(in.size(), false);
    std::vector<size_t> pos(in.size());
    for (size_t o = 0; o < s.out.size(); o++) {
        size_t k = 0;
        while (k < in.size() && (used[k] || !same_packet(in[k], s.out[o]))) k++;
        CHECK(k < in.size());
        used[k] = true;
        pos[k] = o;
    }
    for (size_t i = 0; i < in.size(); i++) {
        const bytes ki = flow_key(in[i]);
        for (size_t j = i + 1; j < in.size(); j++) {
            if (ki.empty() ? !flow_key(in[j]).empty() : flow_key(in[j]) != ki) continue;
            CHECK(pos[i] < pos[j]);
        }
    }
}

void coalesce_ops(const uint8_t *data, size_t size)
{
    tun_coalesce_t *c = tun_coalesce_create();
    CHECK(c != nullptr);
    flow_t flows[3] = {{1000, 1}, {0xfffff000u, 0xfff0}, {5, 0}};
    std::vector<bytes> batch;
    sink_t sink;
    const auto flush = [&] {
        sink.out.clear();
        CHECK(tun_coalesce_flush(c, collect, &sink) == 0);
        check_batch(batch, sink);
        batch.clear();
    };
    size_t i = 1;
    while (i < size && batch.size() < 300) {
        const uint8_t kind = data[i++];
        bytes p;
        if (kind % 4 == 0) {
            if (i >= size) break;
            const size_t n = data[i++];
            if (i + n > size) break;
            p.assign(data + i, data + i + n);
            i += n;
        } else if (kind % 4 == 3) {
            flush();
            continue;
        } else {
            if (i + 2 > size) break;
            const int f = (kind >> 2) % 3;
            const size_t payload = static_cast<size_t>(data[i]) * 16 % 1401;
            const uint8_t flags = data[i + 1];
            const uint32_t off = kind % 4 == 2 && i + 2 < size ? data[i + 2] : 0;
            i += kind % 4 == 2 ? 3 : 2;
            p = tcp_segment(f, &flows[f], payload, flags, off, data, size);
        }
        if (p.empty()) continue;
        if (!tun_coalesce_add(c, p.data(), p.size())) {
            flush();
            CHECK(tun_coalesce_add(c, p.data(), p.size()));
        }
        batch.push_back(p);
    }
    flush();
    tun_coalesce_destroy(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        cut_one(data, size);
    } else {
        coalesce_ops(data, size);
    }
    return 0;
}
