// ICMP errors written into a real TUN device inside a network namespace, the way the tunnel
// answers a packet it cannot carry. The TUN has 10.201.0.1 peer 10.201.0.2 and fd00:201::1 peer
// fd00:201::2, with 198.51.100.0/24 and 2001:db8:1::/64 routed through it; 10.202.0.1 is a
// second local address (on lo). A connected UDP socket sends a datagram through the TUN, the
// test reads that offending packet from the TUN, builds the error and writes it back.
//
// The kernel's verdict is read from its own counters (/proc/net/snmp, snmp6 of the namespace)
// and route cache (`ip route get`, the socket's IP_MTU): an accepted error raises the ICMP input
// counter of its type with no checksum error; a Fragmentation Needed / Packet Too Big teaches
// the route its MTU. An IPv4 error whose source is an address local to the namespace is dropped
// as a martian before ICMP sees it: nothing is counted and no MTU is learned, which is why the
// tunnel's errors come from the peer address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/mp_udp_peer.h"
#include "tests/tunnel/netns_fixture.h"
#include "tunnel/icmp_error.h"

namespace {

using namespace halyx::test;

// Counters of /proc/net/snmp (IPv4 "Icmp:" and "IcmpMsg:" lines, as "Icmp.InMsgs") and
// /proc/net/snmp6 ("Icmp6InMsgs") of the calling thread's namespace.
std::map<std::string, long> icmp_counters()
{
    std::map<std::string, long> out;
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        std::istringstream n(names), v(values);
        std::string group, name, dummy;
        n >> group;
        v >> dummy;
        if (group != "Icmp:" && group != "IcmpMsg:") continue;
        long value;
        while (n >> name && v >> value) out[group.substr(0, group.size() - 1) + "." + name] = value;
    }
    std::ifstream snmp6("/proc/thread-self/net/snmp6");
    std::string name;
    long value;
    while (snmp6 >> name >> value) out[name] = value;
    return out;
}

long delta(const std::map<std::string, long> &before, const std::map<std::string, long> &after, const std::string &k)
{
    auto a = after.find(k), b = before.find(k);
    return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

void tun_write(const uint8_t *pkt, size_t len, void *user)
{
    const int fd = *static_cast<int *>(user);
    EXPECT_EQ(static_cast<ssize_t>(len), write(fd, pkt, len)) << strerror(errno);
}

class IcmpIntoTun : public NetnsTest {
protected:
    IcmpIntoTun() : NetnsTest("hitn") {}

    void SetUp() override
    {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        ns_ = ns("t");
        tun_name_ = dev("hit");
        {
            NetnsScope in(ns_);
            ASSERT_TRUE(in.ok());
            tun_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(tun_, 0) << "/dev/net/tun: " << strerror(errno);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", tun_name_.c_str());
            ASSERT_EQ(0, ioctl(tun_, TUNSETIFF, &ifr)) << strerror(errno);
        }
        ASSERT_TRUE(run(ns_, "ip addr add 10.201.0.1 peer 10.201.0.2 dev " + tun_name_));
        ASSERT_TRUE(run(ns_, "ip -6 addr add fd00:201::1 peer fd00:201::2 dev " + tun_name_ + " nodad"));
        ASSERT_TRUE(run(ns_, "ip addr add 10.202.0.1/32 dev lo"));
        ASSERT_TRUE(run(ns_, "ip link set " + tun_name_ + " mtu 1500 up"));
        ASSERT_TRUE(run(ns_, "ip route add 198.51.100.0/24 dev " + tun_name_));
        ASSERT_TRUE(run(ns_, "ip -6 route add 2001:db8:1::/64 dev " + tun_name_));
    }

    void TearDown() override
    {
        if (udp_ >= 0) close(udp_);
        if (tun_ >= 0) close(tun_);
        NetnsTest::TearDown();
    }

    // offending: a 1400-byte datagram with DF from a socket connected to `dst`, read back from
    // the TUN (other packets the kernel sends out there, such as MLD reports, are skipped).
    std::vector<uint8_t> offending(int family, const char *dst)
    {
        NetnsScope in(ns_);
        EXPECT_TRUE(in.ok());
        udp_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        socklen_t to_len;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(9);
            inet_pton(AF_INET, dst, &a->sin_addr);
            to_len = sizeof(*a);
            int pmtu = IP_PMTUDISC_DO;
            setsockopt(udp_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(9);
            inet_pton(AF_INET6, dst, &a->sin6_addr);
            to_len = sizeof(*a);
            int pmtu = IPV6_PMTUDISC_DO;
            setsockopt(udp_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        }
        EXPECT_EQ(0, connect(udp_, reinterpret_cast<sockaddr *>(&to), to_len)) << strerror(errno);
        std::vector<uint8_t> payload(1400 - (family == AF_INET ? 28 : 48), 0x77);
        EXPECT_EQ(static_cast<ssize_t>(payload.size()), send(udp_, payload.data(), payload.size(), 0)) << strerror(errno);
        const uint8_t version = family == AF_INET ? 4 : 6;
        uint8_t buf[2048];
        for (int tries = 0; tries < 50; ++tries) {
            pollfd pf{tun_, POLLIN, 0};
            if (poll(&pf, 1, 100) != 1) continue;
            ssize_t n = read(tun_, buf, sizeof(buf));
            if (n == 1400 && (buf[0] >> 4) == version) return std::vector<uint8_t>(buf, buf + n);
        }
        ADD_FAILURE() << "the datagram never left through the TUN";
        return {};
    }

    // Waits (bounded) until `key` rose in the namespace's counters; the counters at the end.
    std::map<std::string, long> settle(const std::map<std::string, long> &before, const std::string &key)
    {
        NetnsScope in(ns_);
        std::map<std::string, long> now;
        for (int i = 0; i < 200; ++i) {   // at most 5 s
            now = icmp_counters();
            if (delta(before, now, key) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return now;
    }

    std::map<std::string, long> counters()
    {
        NetnsScope in(ns_);
        return icmp_counters();
    }

    int sock_mtu(int family)
    {
        int mtu = 0;
        socklen_t len = sizeof(mtu);
        if (family == AF_INET) {
            getsockopt(udp_, IPPROTO_IP, IP_MTU, &mtu, &len);
        } else {
            getsockopt(udp_, IPPROTO_IPV6, IPV6_MTU, &mtu, &len);
        }
        return mtu;
    }

    std::string route_get(const std::string &dst) { return sh_out(in(ns_, "ip route get " + dst)); }

    std::string ns_, tun_name_;
    int tun_ = -1, udp_ = -1;
};

TEST_F(IcmpIntoTun, FragmentationNeededFromTheLocalAddressIsLostFromThePeerLearnsTheMtu)
{
    const auto pkt = offending(AF_INET, "198.51.100.7");
    ASSERT_FALSE(pkt.empty());
    uint8_t local[4], peer[4];
    inet_pton(AF_INET, "10.202.0.1", local);
    inet_pton(AF_INET, "10.201.0.2", peer);

    const auto before = counters();
    ASSERT_EQ(ICMP_ERROR_WRITTEN, icmp4_error(tun_write, &tun_, local, 3, 4, 1200, pkt.data(), pkt.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto martian = counters();
    EXPECT_EQ(0, delta(before, martian, "Icmp.InMsgs")) << "an error from a local address is dropped as a martian";
    EXPECT_EQ(1500, sock_mtu(AF_INET));
    EXPECT_EQ(std::string::npos, route_get("198.51.100.7").find("mtu 1200"));

    ASSERT_EQ(ICMP_ERROR_WRITTEN, icmp4_error(tun_write, &tun_, peer, 3, 4, 1200, pkt.data(), pkt.size()));
    const auto after = settle(martian, "IcmpMsg.InType3");
    EXPECT_EQ(1, delta(martian, after, "Icmp.InMsgs"));
    EXPECT_EQ(1, delta(martian, after, "Icmp.InDestUnreachs"));
    EXPECT_EQ(0, delta(martian, after, "Icmp.InCsumErrors"));
    EXPECT_EQ(0, delta(martian, after, "Icmp.InErrors"));
    EXPECT_EQ(1200, sock_mtu(AF_INET));
    EXPECT_NE(std::string::npos, route_get("198.51.100.7").find("mtu 1200")) << route_get("198.51.100.7");
}

TEST_F(IcmpIntoTun, AcceptedErrorsOfEachKind)
{
    struct Case {
        const char *what;
        int family;
        uint8_t type, code;
        const char *counter;
    };
    const std::vector<Case> cases = {
        {"IPv4 host unreachable", AF_INET, 3, 1, "Icmp.InDestUnreachs"},
        {"IPv4 time exceeded", AF_INET, 11, 0, "Icmp.InTimeExcds"},
        {"IPv6 no route", AF_INET6, 1, 0, "Icmp6InDestUnreachs"},
        {"IPv6 hop limit exceeded", AF_INET6, 3, 0, "Icmp6InTimeExcds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto pkt = offending(c.family, c.family == AF_INET ? "198.51.100.8" : "2001:db8:1::8");
        ASSERT_FALSE(pkt.empty());
        const auto before = counters();
        if (c.family == AF_INET) {
            uint8_t peer[4];
            inet_pton(AF_INET, "10.201.0.2", peer);
            ASSERT_EQ(ICMP_ERROR_WRITTEN, icmp4_error(tun_write, &tun_, peer, c.type, c.code, 0, pkt.data(), pkt.size()));
        } else {
            uint8_t peer[16];
            inet_pton(AF_INET6, "fd00:201::2", peer);
            ASSERT_EQ(ICMP_ERROR_WRITTEN, icmp6_error(tun_write, &tun_, peer, c.type, c.code, 0, pkt.data(), pkt.size()));
        }
        const auto after = settle(before, c.counter);
        EXPECT_EQ(1, delta(before, after, c.counter));
        EXPECT_EQ(0, delta(before, after, c.family == AF_INET ? "Icmp.InCsumErrors" : "Icmp6InCsumErrors"));
        // An error no socket claims would count as an input error: the sending socket is open.
        EXPECT_EQ(0, delta(before, after, c.family == AF_INET ? "Icmp.InErrors" : "Icmp6InErrors"));
        close(udp_);
        udp_ = -1;
    }
}

TEST_F(IcmpIntoTun, PacketTooBigFromThePeerLearnsTheMtu)
{
    const auto pkt = offending(AF_INET6, "2001:db8:1::7");
    ASSERT_FALSE(pkt.empty());
    uint8_t peer[16];
    inet_pton(AF_INET6, "fd00:201::2", peer);
    const auto before = counters();
    ASSERT_EQ(ICMP_ERROR_WRITTEN, icmp6_error(tun_write, &tun_, peer, 2, 0, 1280, pkt.data(), pkt.size()));
    const auto after = settle(before, "Icmp6InPktTooBigs");
    EXPECT_EQ(1, delta(before, after, "Icmp6InPktTooBigs"));
    EXPECT_EQ(0, delta(before, after, "Icmp6InCsumErrors"));
    EXPECT_EQ(1280, sock_mtu(AF_INET6));
    EXPECT_NE(std::string::npos, route_get("2001:db8:1::7").find("mtu 1280")) << route_get("2001:db8:1::7");
}

}  // namespace
