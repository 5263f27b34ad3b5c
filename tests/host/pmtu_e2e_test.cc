// A real halyx client and server whose two links each pass through a router of their own, and
// the routers' links to the server carry less than the client's links: the routers drop the
// larger datagrams (DF is set) and the ICMP errors they would send are dropped too, a black hole
// that tells the sender nothing. The tunnel finds the size that gets through, its TUN and
// datagram MSS follow, and a TCP upload through it keeps most of what it reaches when every link
// carries 1500 bytes.
//
// The links are rate-limited (tbf on the routers' interfaces), so the figures are the links',
// not the machine's: the 1500 run of the same test is the measure for the smaller ones. Each run
// first sends a smaller upload, during which the tunnel finds the size (nothing large gets
// through until it falls back, and the inner TCP backs off meanwhile); the upload compared is
// the one after it. Finding the size takes a few of the connection's PTO periods and round
// trips, which a loaded machine stretches (1.4 s at a load of 18 on 8 cores, against 3-4 s
// for a whole upload): in the compared upload it measured the machine, not the tunnel.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

constexpr int kLinkMbit = 20;
constexpr uint64_t kUploadBytes = 16ull << 20;
constexpr uint64_t kFindBytes = 2ull << 20;

class PmtuE2e : public DaemonNetnsTest {
protected:
    // HALYX_PMTU_BIN names another build of the daemon (an older one, to see the fault).
    PmtuE2e() : DaemonNetnsTest("hxpm", "pm", "HALYX_PMTU_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        routers_ = {ns("ra"), ns("rb")};
        ASSERT_NO_FATAL_FAILURE(make_key());
        for (int i = 0; i < 2; i++) {
            const std::string r = routers_[static_cast<size_t>(i)];
            const std::string n = std::to_string(i + 1);
            const std::string cr = dev("pmc" + n), rc = dev("pmrc" + n), rs = dev("pmrs" + n), sr = dev("pms" + n);
            c_if_.push_back(cr);
            r_if_.push_back(rs);
            s_if_.push_back(sr);
            ASSERT_EQ(0, sh("ip link add " + cr + " netns " + c_ + " type veth peer name " + rc + " netns " + r));
            ASSERT_EQ(0, sh("ip link add " + rs + " netns " + r + " type veth peer name " + sr + " netns " + s_));
            ASSERT_TRUE(run(c_, "ip addr add 10.233." + n + ".2/24 dev " + cr));
            ASSERT_TRUE(run(r, "ip addr add 10.233." + n + ".1/24 dev " + rc));
            ASSERT_TRUE(run(r, "ip addr add 10.234." + n + ".1/24 dev " + rs));
            ASSERT_TRUE(run(s_, "ip addr add 10.234." + n + ".2/24 dev " + sr));
            for (const auto &[where, d] : {std::pair{c_, cr}, {r, rc}, {r, rs}, {s_, sr}}) {
                ASSERT_TRUE(run(where, "ip link set " + d + " up"));
            }
            ASSERT_TRUE(run(r, "sysctl -qw net.ipv4.ip_forward=1"));
            // Silent: the router drops what does not fit and no "fragmentation needed" leaves it.
            ASSERT_TRUE(run(r, "iptables -A OUTPUT -p icmp --icmp-type fragmentation-needed -j DROP"));
            for (const std::string &d : {rc, rs}) {
                ASSERT_TRUE(run(r, "tc qdisc add dev " + d + " root tbf rate " + std::to_string(kLinkMbit) +
                                       "mbit burst 32kb latency 50ms"));
            }
            ASSERT_TRUE(run(s_, "ip route add 10.233." + n + ".0/24 via 10.234." + n + ".1"));
        }
        // Both paths reach the server's first address; the second router forwards to it over its
        // own link, and the server answers each path over the link it came by.
        ASSERT_TRUE(run(routers_[1], "ip route add 10.234.1.2/32 via 10.234.2.2"));
        ASSERT_TRUE(run(s_, "sysctl -qw net.ipv4.conf.all.rp_filter=0"));
        ASSERT_TRUE(run(s_, "sysctl -qw net.ipv4.conf." + s_if_[1] + ".rp_filter=0"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.233.1.1 dev " + c_if_[0]));
        ASSERT_TRUE(run(c_, "ip route add default via 10.233.2.1 dev " + c_if_[1] + " metric 200"));
    }

    // The server side of both links (the router's end and the server's) at `mtu`.
    void set_mtu(int mtu)
    {
        for (size_t i = 0; i < 2; i++) {
            ASSERT_TRUE(run(routers_[i], "ip link set " + r_if_[i] + " mtu " + std::to_string(mtu)));
            ASSERT_TRUE(run(s_, "ip link set " + s_if_[i] + " mtu " + std::to_string(mtu)));
        }
    }

    // upload: a fresh server and client over links whose server side carries `mtu`, and two TCP
    // uploads through the tunnel, the first (*find, kFindBytes) while the size is found, then the
    // one returned; the client's log goes into *client_log.
    Transfer upload(int mtu, Transfer *find, std::string *client_log)
    {
        Transfer t;
        set_mtu(mtu);
        const std::string tag = std::to_string(mtu);
        Daemon &srv = start(s_,
                            "--mode server --listen 0.0.0.0:4433 --subnet 10.76.0.0/24 --tun-name hps0 --cert " +
                                certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " + key_,
                            Mounts::shared, "server" + tag);
        EXPECT_TRUE(wait_log(srv, "halyx server ready"));
        Daemon &cli = start(c_,
                            "--mode client --server 10.234.1.2:4433 --tls-server-name test.halyx --auth-key " + key_ +
                                " --path " + c_if_[0] + " --path " + c_if_[1] + " --tun-name hpc0",
                            Mounts::etc_and_run, "client" + tag);
        if (wait_log(cli, "\xe2\x86\x92 ESTABLISHED")) {
            *find = transfer(c_, s_, "10.76.0.1", kFindBytes);
            t = find->ok ? transfer(c_, s_, "10.76.0.1", kUploadBytes) : *find;
        } else {
            t.error = "no tunnel";
        }
        stop(cli, SIGTERM);
        stop(srv, SIGTERM);
        *client_log = cli.text();
        return t;
    }

    std::vector<std::string> routers_, c_if_, r_if_, s_if_;
};

// The smallest TUN MTU the client's log reports, -1 when none.
int smallest_tun_mtu(const std::string &log)
{
    int least = -1;
    const std::string key = "TUN MTU updated to ";
    for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1)) {
        const int m = std::atoi(log.c_str() + pos + key.size());
        if (least < 0 || m < least) least = m;
    }
    return least;
}

// Before, the client's 1400-byte datagrams vanished for the whole upload (0.1-0.2 Mbit/s of the
// 1500 run's 17), the TUN kept 1382 bytes and the inner TCP was never told.
TEST_F(PmtuE2e, UploadThroughASilentlySmallerPathKeepsMostOfItsGoodput)
{
    std::string log1500;
    Transfer find1500;
    const Transfer full = upload(1500, &find1500, &log1500);
    ASSERT_TRUE(full.ok) << full.error << "\n" << log1500;
    const double full_mbit = full.bytes * 8.0 / 1000.0 / static_cast<double>(full.ms);
    std::printf("MTU 1500: first upload %lu ms, then %.1f Mbit/s\n", find1500.ms, full_mbit);
    for (const int mtu : {1400, 1300}) {
        SCOPED_TRACE("server side at MTU " + std::to_string(mtu));
        std::string log;
        Transfer find;
        const Transfer t = upload(mtu, &find, &log);
        ASSERT_TRUE(t.ok) << t.error << "\n" << log;
        const double mbit = t.bytes * 8.0 / 1000.0 / static_cast<double>(t.ms);
        std::printf("MTU %d: first upload %lu ms, then %.1f Mbit/s (%.0f %% of the 1500 run)\n", mtu, find.ms, mbit,
                    100.0 * mbit / full_mbit);
        RecordProperty("upload_pct_" + std::to_string(mtu), static_cast<int>(100.0 * mbit / full_mbit));
        RecordProperty("find_ms_" + std::to_string(mtu), static_cast<int>(find.ms));
        // The size was found during the first upload, which carried nothing until then: without
        // the fall back it crawled (0.1-0.2 Mbit/s, minutes for its 2 MB). The bound is loose,
        // for a loaded machine.
        EXPECT_LT(find.ms, find1500.ms + 20000) << log;
        EXPECT_GE(mbit, 0.8 * full_mbit) << log;
        // The TUN followed the size that gets through: its packets fit the path with the
        // tunnel's overhead (IP and UDP headers, the QUIC header and tag, the datagram framing).
        const int tun = smallest_tun_mtu(log);
        EXPECT_GT(tun, 0) << log;
        EXPECT_LE(tun, mtu - 28 - 16 - 16) << log;
    }
}

}  // namespace
}  // namespace halyx::test
