// The tunnel library's client against the library server, over UDP between network namespaces
// each with a real TUN: the server in S, the client in A, joined by two veth pairs. The server's
// address sits on S's loopback, reached from A over the first pair by default and over the
// second by a socket tied to that pair's device, so one server address serves both paths.
// Refusal, restarts of the server (also while the client's uplink is under back-pressure), the
// client's own source check, and a second path that carries traffic and is then taken down.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/tunnel/ip_packets.h"
#include "tests/tunnel/tunnel_netns.h"

namespace halyx::test {
namespace {

constexpr const char *kKey = "global-key-0123456789";

class ClientServerNetns : public TunnelNetns {
protected:
    ClientServerNetns() : TunnelNetns("hcsn") {}

    void SetUp() override
    {
        TunnelNetns::SetUp();
        if (HasFatalFailure()) return;
        first_ = dev("hva") + "p";
        second_ = dev("hvc") + "p";
        const std::string sc = dev("hvc");
        ASSERT_TRUE(run(s_, "ip link add " + sc + " type veth peer name " + second_ + " netns " + a_));
        ASSERT_TRUE(run(s_, "ip addr add 10.98.3.1/24 dev " + sc));
        ASSERT_TRUE(run(s_, "ip link set " + sc + " up"));
        ASSERT_TRUE(run(s_, "ip addr add 10.98.0.1/32 dev lo"));
        ASSERT_TRUE(run(s_, "sysctl -qw net.ipv4.conf.all.rp_filter=0"));
        ASSERT_TRUE(run(s_, "sysctl -qw net.ipv4.conf." + sc + ".rp_filter=0"));
        ASSERT_TRUE(run(a_, "ip addr add 10.98.3.2/24 dev " + second_));
        ASSERT_TRUE(run(a_, "ip link set " + second_ + " up"));
        ASSERT_TRUE(run(a_, "ip route add 10.98.0.1/32 via 10.98.1.1 dev " + first_ + " metric 10"));
        ASSERT_TRUE(run(a_, "ip route add 10.98.0.1/32 via 10.98.3.1 dev " + second_ + " metric 100"));
        server_ip_ = "10.98.0.1";
    }

    // Start: the library client in A on its first path, with reconnection every second and debug
    // logs; `tune` may change more of its configuration.
    void Start(LibClient &c, const char *key, const std::function<bool(halyx_config_t *)> &tune = nullptr)
    {
        ASSERT_TRUE(c.start(a_, dev("hla"), "10.98.1.2", "10.98.0.1", key, "alice", false, [&](halyx_config_t *cfg) {
            return halyx_config_set_reconnect(cfg, 1, 1) == 0 && halyx_config_set_log_level(cfg, HALYX_LOG_DEBUG) == 0 &&
                   (!tune || tune(cfg));
        }));
        c.attach(loop_);
    }

    // Ready: the client's tunnel configured (the n-th time) and its TUN brought up.
    void Ready(LibClient &c, size_t n = 1)
    {
        ASSERT_TRUE(loop_.run([&] { return c.configs.size() >= n; }, 20000)) << c.all_logs();
        ASSERT_TRUE(c.bring_up());
        ASSERT_EQ(HALYX_STATE_ESTABLISHED, static_cast<int>(halyx_client_get_state(c.client)));
    }

    // Burst: `count` UDP packets from the client's address in A to a socket on the server's
    // tunnel address in S; how many arrived.
    int Burst(int count, size_t size = 600)
    {
        const int sink = UdpIn(s_, "10.77.0.1", 0);
        const int src = UdpIn(a_, "0.0.0.0", 0);
        if (sink < 0 || src < 0) return -1;
        sockaddr_in to{};
        socklen_t tl = sizeof(to);
        getsockname(sink, reinterpret_cast<sockaddr *>(&to), &tl);
        int got = 0;
        loop_.extra.emplace_back(sink, [&] {
            uint8_t buf[2048];
            while (recv(sink, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got;
        });
        const std::vector<uint8_t> payload(size, 0x5a);
        int sent = 0;
        loop_.run(
            [&] {
                // A few at a time, so the TUN and the tunnel keep pace.
                for (int i = 0; i < 8 && sent < count; ++i, ++sent) {
                    (void)sendto(src, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                                 sizeof(to));
                }
                return got >= count;
            },
            10000);
        loop_.run([] { return false; }, 100);
        loop_.extra.pop_back();
        return got;
    }

    std::string first_, second_;   // A's ends of the two veth pairs
};

// A wrong key: the server refuses, the client reports the tunnel closed with the refused code
// and, with reconnection on, schedules a reconnect; the next attempt comes after the backoff
// (doubled) and is refused the same way. With reconnection off it ends in CLOSED and tries no
// more. It never waits in AUTHENTICATING.
TEST_F(ClientServerNetns, WrongKeyIsRefusedThenBacksOffOrCloses)
{
    struct Case {
        const char *name;
        bool reconnect;
    } cases[] = {
        {"reconnection on", true},
        {"reconnection off", false},
    };
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LibClient c;
        Start(c, "wrong-key-0123456789",
              [&](halyx_config_t *cfg) { return halyx_config_set_reconnect(cfg, k.reconnect ? 1 : 0, 1) == 0; });
        ASSERT_FALSE(HasFatalFailure());
        const int32_t after = k.reconnect ? HALYX_STATE_RECONNECTING : HALYX_STATE_CLOSED;
        ASSERT_TRUE(loop_.run([&] { return static_cast<int32_t>(halyx_client_get_state(c.client)) == after; }, 15000))
            << c.all_logs();
        EXPECT_EQ(std::vector<int32_t>{HALYX_ERR_AUTH}, c.closed_codes);
        EXPECT_TRUE(c.configs.empty());
        const auto refused = std::make_pair<int32_t, int32_t>(HALYX_STATE_AUTHENTICATING, int32_t{after});
        EXPECT_NE(c.states.end(), std::find(c.states.begin(), c.states.end(), refused));
        if (k.reconnect) {
            EXPECT_EQ(std::vector<int32_t>{1}, c.reconnects);
            ASSERT_TRUE(loop_.run([&] { return c.reconnects.size() >= 2; }, 15000)) << c.all_logs();
            EXPECT_EQ((std::vector<int32_t>{HALYX_ERR_AUTH, HALYX_ERR_AUTH}), c.closed_codes);
            EXPECT_EQ((std::vector<int32_t>{1, 2}), c.reconnects);
        } else {
            // Nothing more happens.
            loop_.run([] { return false; }, 1500);
            EXPECT_EQ(HALYX_STATE_CLOSED, static_cast<int>(halyx_client_get_state(c.client)));
            EXPECT_TRUE(c.reconnects.empty());
            EXPECT_EQ(1u, c.closed_codes.size());
        }
        loop_.extra.clear();
        loop_.tickers.clear();
    }
    EXPECT_TRUE(host_->has_log("authentication failed: invalid or missing PSK"));
    EXPECT_EQ(0u, halyx_server_client_count(host_->srv));
}

// The client's own source check: a packet from the TUN whose source is not the assigned address
// never leaves the client (the server sees no spoofed packet), while the client's own does.
TEST_F(ClientServerNetns, SpoofedSourceDroppedByTheClient)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    LibClient c;
    Start(c, kKey);
    Ready(c);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0, RunWhile(a_, "ping -c 2 -i 0.2 -W 3 10.77.0.1"));

    const int sink = UdpIn(s_, "10.77.0.1", 6001);
    ASSERT_GE(sink, 0);
    int got = 0;
    loop_.extra.emplace_back(sink, [&] {
        uint8_t buf[256];
        while (recv(sink, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got;
    });
    Ip4 spoof{.src = "10.77.0.3", .dst = "10.77.0.1", .sport = 1, .dport = 6001, .payload = 32};
    Ip4 honest{.src = c.addr, .dst = "10.77.0.1", .sport = 1, .dport = 6001, .payload = 32};
    const std::vector<uint8_t> bad = udp4_packet(spoof.build()), good = udp4_packet(honest.build());
    halyx_stats_t st0{};
    ASSERT_EQ(0, halyx_client_get_stats(c.client, &st0));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(HALYX_OK, halyx_client_tun_packet_in(c.client, bad.data(), bad.size()));
    EXPECT_EQ(HALYX_OK, halyx_client_tun_packet_in(c.client, good.data(), good.size()));
    ASSERT_TRUE(loop_.run([&] { return got >= 1; }, 5000));
    loop_.run([] { return false; }, 200);
    loop_.extra.pop_back();
    EXPECT_EQ(1, got);
    halyx_stats_t st1{};
    ASSERT_EQ(0, halyx_client_get_stats(c.client, &st1));
    EXPECT_EQ(1u, st1.dgram_sent - st0.dgram_sent);
    EXPECT_TRUE(c.has_log("tun drop: IPv4 src mismatch"));
    halyx_client_drops_t drops{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &drops));
    EXPECT_EQ(0u, drops.spoofed);
}

// A bulk of datagrams from the client is acknowledged in far fewer packets than it took: once
// the connection is past its first hundred ACKs the server acknowledges every tenth packet, not
// every second. The datagrams are sent a few at a time, but on a loaded machine the queue's
// sojourn bound may still refuse a few of them: the count allows for that as Burst's does.
TEST_F(ClientServerNetns, BulkUplinkIsAcknowledgedEveryTenthPacket)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    LibClient c;
    Start(c, kKey);
    Ready(c);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(Burst(400, 1000), 380) << "warm-up";
    halyx_stats_t c0{}, s0{};
    c0.struct_size = s0.struct_size = sizeof(halyx_stats_t);
    ASSERT_EQ(0, halyx_client_get_stats(c.client, &c0));
    ASSERT_EQ(0, halyx_server_get_stats(host_->srv, &s0));
    constexpr int kCount = 4000;
    const int got = Burst(kCount, 1000);
    halyx_stats_t c1{}, s1{};
    c1.struct_size = s1.struct_size = sizeof(halyx_stats_t);
    ASSERT_EQ(0, halyx_client_get_stats(c.client, &c1));
    ASSERT_EQ(0, halyx_server_get_stats(host_->srv, &s1));
    EXPECT_GE(got, kCount * 95 / 100);
    const uint64_t up = c1.udp_tx_datagrams - c0.udp_tx_datagrams;
    const uint64_t down = s1.udp_tx_datagrams - s0.udp_tx_datagrams;
    std::fprintf(stderr, "[acks] %llu datagrams up, %llu back\n", static_cast<unsigned long long>(up),
                 static_cast<unsigned long long>(down));
    EXPECT_GE(up, static_cast<uint64_t>(kCount * 95 / 100));
    // Every second packet would be one back for two up; every tenth with room for the timer's.
    EXPECT_LT(down * 4, up);
}

// The server is destroyed and made again on the same address. The client notices (the new
// server answers the old connection with a stateless reset, its key derived from the same
// private key), reconnects after its backoff and gets a tunnel again, and the uplink through
// the TUN works. With `pressure`, the client's uplink is full while the server is away, so the
// connection ends under back-pressure: the next connection's uplink must not stay paused. With
// `down_ms`, the server stays away a while, as a restarting daemon does, while the client keeps
// probing the old connection.
TEST_F(ClientServerNetns, ReconnectsAfterTheServerRestarts)
{
    struct Case {
        const char *name;
        bool pressure;
        uint64_t down_ms;   // how long the server stays away, the client running
    } cases[] = {
        {"restart", false, 0},
        {"restart under back-pressure", true, 0},
        {"restart after 3 s away", false, 3000},
    };
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    LibClient c;
    Start(c, kKey);
    Ready(c);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0, RunWhile(a_, "ping -c 2 -i 0.2 -W 3 10.77.0.1"));
    size_t n = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const size_t closed = c.closed_codes.size();
        RestartServer([&] {
            if (k.down_ms != 0) loop_.run([] { return false; }, k.down_ms);
            if (!k.pressure) return;
            // Nobody acknowledges now: the uplink fills until the client pushes back.
            Ip4 pkt{.src = c.addr, .dst = "10.77.0.1", .sport = 1, .dport = 9, .payload = 1100};
            const std::vector<uint8_t> p = udp4_packet(pkt.build());
            int r = HALYX_OK;
            for (int i = 0; i < 200000 && r != HALYX_ERR_BACKPRESSURE; ++i) {
                r = halyx_client_tun_packet_in(c.client, p.data(), p.size());
            }
            ASSERT_EQ(HALYX_ERR_BACKPRESSURE, r);
            halyx_interest_t in{};
            ASSERT_EQ(0, halyx_client_get_interest(c.client, &in));
            EXPECT_EQ(0, in.want_tun_read);
            halyx_stats_t st{};
            ASSERT_EQ(0, halyx_client_get_stats(c.client, &st));
            EXPECT_GE(st.dgram_dropped, 1u);
        });
        ASSERT_FALSE(HasFatalFailure());
        ++n;
        Ready(c, n);
        ASSERT_FALSE(HasFatalFailure()) << c.all_logs();
        EXPECT_EQ(closed + 1, c.closed_codes.size());
        EXPECT_FALSE(c.reconnects.empty());
        halyx_interest_t in{};
        ASSERT_EQ(0, halyx_client_get_interest(c.client, &in));
        EXPECT_EQ(1, in.want_tun_read);
        // Pings go up through the TUN the client reads, and come back.
        EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.1")) << c.all_logs();
        EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
    }
}

// A second path on the second veth pair: it becomes active and carries traffic (weighted round
// robin puts packets on both). Then one link goes down and the host reports the drop, as its
// netlink watcher does: the traffic all goes over the other path, the dropped one is reported
// CLOSED, the other never, and the connection stays up. Either link: the second path's own, or
// the first path's, which leaves the added path as the lone usable one.
struct LinkDown {
    const char *name;
    bool first;   // the first path's link goes down (else the second's)
};

class ClientServerPaths : public ClientServerNetns, public ::testing::WithParamInterface<LinkDown> {};

TEST_P(ClientServerPaths, SecondPathCarriesTrafficAndALinkGoingDownMovesItToTheOther)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    LibClient c;
    Start(c, kKey, [](halyx_config_t *cfg) { return halyx_config_set_scheduler(cfg, HALYX_SCHED_WRR) == 0; });
    Ready(c);
    ASSERT_FALSE(HasFatalFailure());
    const int64_t h1 = c.handle;
    const int64_t h2 = c.add_path("10.98.3.2", second_.c_str());
    ASSERT_GT(h2, 0);
    ASSERT_TRUE(loop_.run([&] { return c.path(h2).state == HALYX_PATH_ACTIVE; }, 15000)) << c.all_logs();
    EXPECT_EQ(HALYX_PATH_ACTIVE, static_cast<int>(c.path(h1).state));

    // Every datagram arrives, or the client counted it dropped at its queue's sojourn bound (a
    // loaded machine can hold the loop past it); most arrive.
    auto burst = [&](int count) {
        halyx_stats_t before{}, after{};
        before.struct_size = after.struct_size = sizeof(halyx_stats_t);
        EXPECT_EQ(0, halyx_client_get_stats(c.client, &before));
        const int got = Burst(count);
        EXPECT_EQ(0, halyx_client_get_stats(c.client, &after));
        EXPECT_EQ(count, got + static_cast<int>(after.dgram_dropped - before.dgram_dropped)) << c.all_logs();
        EXPECT_GE(got, count / 2);
        return got;
    };
    const uint64_t tx2_before = c.path(h2).bytes_tx;
    burst(200);
    EXPECT_GT(c.path(h2).bytes_tx, tx2_before + 20 * 600) << "the second path carried almost nothing";
    EXPECT_EQ(0, RunWhile(a_, "ping -c 2 -i 0.2 -W 3 10.77.0.1"));

    const bool first = GetParam().first;
    const int64_t down = first ? h1 : h2, up = first ? h2 : h1;
    const std::string link = first ? first_ : second_;
    ASSERT_TRUE(run(a_, "ip link set " + link + " down"));
    halyx_path_drop_info_t why{};
    snprintf(why.iface, sizeof(why.iface), "%s", link.c_str());
    why.reason = 3;
    ASSERT_EQ(0, halyx_client_platform_drop_path(c.client, down, &why));
    EXPECT_EQ(HALYX_PATH_CLOSED, static_cast<int>(c.path(down).state));
    const uint64_t tx_up = c.path(up).bytes_tx, tx_down = c.path(down).bytes_tx;
    const int got = burst(200);
    EXPECT_GT(c.path(up).bytes_tx, tx_up + static_cast<uint64_t>(got) * 600);
    EXPECT_EQ(tx_down, c.path(down).bytes_tx);
    EXPECT_EQ(0, RunWhile(a_, "ping -c 2 -i 0.2 -W 3 10.77.0.1"));
    EXPECT_EQ(HALYX_STATE_ESTABLISHED, static_cast<int>(halyx_client_get_state(c.client)));
    EXPECT_TRUE(c.reported(h2, HALYX_PATH_ACTIVE));
    EXPECT_TRUE(c.reported(down, HALYX_PATH_CLOSED));
    EXPECT_FALSE(c.reported(up, HALYX_PATH_CLOSED));
    auto last = [&](int64_t h) {
        int32_t st = -1;
        for (auto [hh, ss] : c.path_states) st = hh == h ? ss : st;
        return st;
    };
    EXPECT_EQ(HALYX_PATH_CLOSED, last(down));
    EXPECT_EQ(HALYX_PATH_ACTIVE, last(up));
    EXPECT_TRUE(c.closed_codes.empty());
}

INSTANTIATE_TEST_SUITE_P(Links, ClientServerPaths,
                         ::testing::Values(LinkDown{"SecondPathsLink", false}, LinkDown{"FirstPathsLink", true}),
                         [](const ::testing::TestParamInfo<LinkDown> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace halyx::test
