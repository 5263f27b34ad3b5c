// Two UDP sockets on one address (a sender and a receiver) for the batch I/O tests: datagrams
// that carry their index, a bounded drain of the receiver through halyx_udp_recv, and the check
// that every datagram arrived exactly once.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/mp_udp_peer.h"
#include "tunnel/udp_batch.h"

namespace halyx::test {

// One buffer as halyx_udp_recv returned it.
struct RecvBuf {
    std::vector<uint8_t> data;
    uint32_t segment = 0;
};

class UdpSocketPair {
public:
    // proto: IPPROTO_UDP or IPPROTO_UDPLITE; addr: the IPv4 address both sockets bind to.
    explicit UdpSocketPair(int proto = IPPROTO_UDP, const char *addr = "127.0.0.1") { open(proto, addr, addr); }
    // The sender opened in namespace `send_ns`, the receiver in `recv_ns` (empty: this one).
    UdpSocketPair(int proto, const char *send_addr, const char *recv_addr, const std::string &send_ns = "",
                  const std::string &recv_ns = "")
    {
        open(proto, send_addr, recv_addr, send_ns, recv_ns);
    }
    ~UdpSocketPair()
    {
        if (tx >= 0) close(tx);
        if (rx >= 0) close(rx);
    }
    UdpSocketPair(const UdpSocketPair &) = delete;
    UdpSocketPair &operator=(const UdpSocketPair &) = delete;

    bool ok() const { return tx >= 0 && rx >= 0; }
    const sockaddr *to() const { return reinterpret_cast<const sockaddr *>(&rx_addr); }
    socklen_t to_len() const { return sizeof(rx_addr); }

    // Datagrams of the given lengths, each starting with its 4-byte index `base + i`, the rest
    // a pattern of the index.
    static std::vector<std::vector<uint8_t>> make(const std::vector<size_t> &lens, uint32_t base = 0)
    {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < lens.size(); ++i) {
            std::vector<uint8_t> d(lens[i], static_cast<uint8_t>(base + i));
            const uint32_t id = base + static_cast<uint32_t>(i);
            if (d.size() >= 4) memcpy(d.data(), &id, 4);
            out.push_back(std::move(d));
        }
        return out;
    }
    static std::vector<iovec> iovs(std::vector<std::vector<uint8_t>> &dgrams)
    {
        std::vector<iovec> v;
        for (auto &d : dgrams) v.push_back({d.data(), d.size()});
        return v;
    }

    // Every buffer that arrives until `want` datagrams were counted (GRO buffers split at their
    // segment size) or `timeout_ms` passed without one.
    std::vector<RecvBuf> drain(size_t want, int timeout_ms = 2000)
    {
        std::vector<RecvBuf> out;
        size_t got = 0;
        std::vector<uint8_t> buf(65536);
        while (got < want) {
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) break;
            for (;;) {
                sockaddr_storage from{};
                socklen_t flen = sizeof(from);
                uint32_t seg = 0;
                int n = halyx_udp_recv(rx, buf.data(), buf.size(), reinterpret_cast<sockaddr *>(&from), &flen, &seg);
                if (n < 0) break;
                out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), seg});
                for (size_t off = 0, l; (l = halyx_udp_gro_segment_len(static_cast<size_t>(n), seg, off)) != 0; off += l)
                    ++got;
            }
        }
        return out;
    }

    // The datagrams inside `bufs`, in order.
    static std::vector<std::vector<uint8_t>> split(const std::vector<RecvBuf> &bufs)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const RecvBuf &b : bufs) {
            for (size_t off = 0, l; (l = halyx_udp_gro_segment_len(b.data.size(), b.segment, off)) != 0; off += l)
                out.emplace_back(b.data.begin() + off, b.data.begin() + off + l);
        }
        return out;
    }

    int tx = -1, rx = -1;
    sockaddr_in rx_addr{};

private:
    void open(int proto, const char *send_addr, const char *recv_addr, const std::string &send_ns = "",
              const std::string &recv_ns = "")
    {
        {
            NetnsScope in(send_ns);
            if (in.ok()) tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, proto);
        }
        {
            NetnsScope in(recv_ns);
            if (in.ok()) rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, proto);
        }
        if (!ok()) return;
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, recv_addr, &a.sin_addr);
        socklen_t len = sizeof(a);
        if (bind(rx, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            getsockname(rx, reinterpret_cast<sockaddr *>(&rx_addr), &len) != 0) {
            close(rx);
            rx = -1;
            return;
        }
        sockaddr_in s{};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, send_addr, &s.sin_addr);
        if (bind(tx, reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0) {
            close(tx);
            tx = -1;
        }
    }
};

// Every datagram of `sent` arrived exactly once, whole, in `got` (any order).
inline ::testing::AssertionResult exactly_once(const std::vector<std::vector<uint8_t>> &sent,
                                              const std::vector<std::vector<uint8_t>> &got)
{
    std::vector<int> seen(sent.size(), 0);
    for (const auto &d : got) {
        uint32_t id = UINT32_MAX;
        if (d.size() >= 4) memcpy(&id, d.data(), 4);
        if (id >= sent.size()) return ::testing::AssertionFailure() << "unknown datagram of " << d.size() << " bytes";
        if (d != sent[id]) return ::testing::AssertionFailure() << "datagram " << id << " changed";
        ++seen[id];
    }
    for (size_t i = 0; i < sent.size(); ++i) {
        if (seen[i] != 1) return ::testing::AssertionFailure() << "datagram " << i << " arrived " << seen[i] << " times";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace halyx::test
