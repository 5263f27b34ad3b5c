// Small builders of IPv4 and IPv6 packets for the tunnel tests: addresses from text, a transport
// protocol with its ports, a payload size, and the few header fields the tests vary.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace halyx::test {

struct Ip4 {
    std::string src = "10.0.0.1", dst = "10.0.0.2";
    uint8_t proto = 17;
    uint16_t sport = 12345, dport = 80;
    size_t payload = 0;        // bytes after the transport header (8 UDP, 20 TCP, 8 ICMP)
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t frag = 0;         // flags and fragment offset (0x2000 more fragments, low 13 bits offset)
    size_t options = 0;        // option bytes (multiple of 4)
    uint8_t icmp_type = 8;     // for proto 1
    size_t truncate = 0;       // when non-zero: cut the packet to this length

    std::vector<uint8_t> build() const
    {
        const size_t hl = 20 + options;
        const size_t th = proto == 6 ? 20 : 8;
        const bool with_transport = (frag & 0x1fff) == 0;
        std::vector<uint8_t> p(hl + (with_transport ? th : 0) + payload, 0);
        p[0] = static_cast<uint8_t>(0x40 | hl / 4);
        p[1] = tos;
        p[2] = static_cast<uint8_t>(p.size() >> 8);
        p[3] = static_cast<uint8_t>(p.size());
        p[4] = static_cast<uint8_t>(id >> 8);
        p[5] = static_cast<uint8_t>(id);
        p[6] = static_cast<uint8_t>(frag >> 8);
        p[7] = static_cast<uint8_t>(frag);
        p[8] = 64;
        p[9] = proto;
        inet_pton(AF_INET, src.c_str(), &p[12]);
        inet_pton(AF_INET, dst.c_str(), &p[16]);
        for (size_t i = 20; i < hl; ++i) p[i] = 1;   // NOP options
        if (with_transport) {
            if (proto == 1) {
                p[hl] = icmp_type;
            } else {
                p[hl] = static_cast<uint8_t>(sport >> 8);
                p[hl + 1] = static_cast<uint8_t>(sport);
                p[hl + 2] = static_cast<uint8_t>(dport >> 8);
                p[hl + 3] = static_cast<uint8_t>(dport);
            }
        }
        for (size_t i = hl + th; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
        if (truncate != 0 && truncate < p.size()) p.resize(truncate);
        return p;
    }
};

struct Ip6 {
    std::string src = "fd00::1", dst = "fd00::2";
    uint8_t next = 17;                  // upper-layer protocol
    uint16_t sport = 12345, dport = 80;
    size_t payload = 0;                 // bytes after the transport header
    uint8_t tclass = 0;
    std::vector<uint8_t> ext_types{};   // extension headers before the upper layer (0, 43, 60: 8 bytes each; 44: fragment)
    uint16_t frag_offset = 0;           // fragment header's offset field (in 8-byte units)
    uint8_t icmp_type = 128;            // for next 58
    size_t truncate = 0;

    std::vector<uint8_t> build() const
    {
        const size_t th = next == 6 ? 20 : 8;
        std::vector<uint8_t> p(40, 0);
        p[0] = static_cast<uint8_t>(0x60 | tclass >> 4);
        p[1] = static_cast<uint8_t>(tclass << 4);
        p[6] = ext_types.empty() ? next : ext_types[0];
        p[7] = 64;
        inet_pton(AF_INET6, src.c_str(), &p[8]);
        inet_pton(AF_INET6, dst.c_str(), &p[24]);
        for (size_t i = 0; i < ext_types.size(); ++i) {
            uint8_t h[8] = {};
            h[0] = i + 1 < ext_types.size() ? ext_types[i + 1] : next;
            if (ext_types[i] == 44) {
                h[2] = static_cast<uint8_t>(frag_offset >> 5);
                h[3] = static_cast<uint8_t>(frag_offset << 3);
            }
            p.insert(p.end(), h, h + 8);
        }
        const size_t up = p.size();
        p.resize(up + th + payload, 0);
        if (next == 58) {
            p[up] = icmp_type;
        } else {
            p[up] = static_cast<uint8_t>(sport >> 8);
            p[up + 1] = static_cast<uint8_t>(sport);
            p[up + 2] = static_cast<uint8_t>(dport >> 8);
            p[up + 3] = static_cast<uint8_t>(dport);
        }
        for (size_t i = up + th; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
        const size_t pl = p.size() - 40;
        p[4] = static_cast<uint8_t>(pl >> 8);
        p[5] = static_cast<uint8_t>(pl);
        if (truncate != 0 && truncate < p.size()) p.resize(truncate);
        return p;
    }
};

// An HTTP datagram payload as it arrives from a peer: quarter stream ID and context ID as
// varints (RFC 9297 2.1, RFC 9484 6), then the payload; either ID may be any value.
inline std::vector<uint8_t> http_datagram(uint64_t quarter_stream_id, uint64_t context_id,
                                          const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out;
    auto varint = [&out](uint64_t v) {
        if (v < 64) {
            out.push_back(static_cast<uint8_t>(v));
        } else if (v < 16384) {
            out.push_back(static_cast<uint8_t>(0x40 | v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        } else {
            for (int i = 3; i >= 0; i--) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | v >> (8 * i)));
        }
    };
    varint(quarter_stream_id);
    varint(context_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace halyx::test
