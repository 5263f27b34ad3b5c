// The tunnel server carrying IP between real TUN devices in three network namespaces: the
// server's namespace S and two client namespaces A and B, each joined to S by a veth pair. Every
// side has a real TUN driven by the test's one poll loop: the library server in S, and in A and B
// small CONNECT-IP clients on the public HTTP/3 API that copy packets between their TUN and the
// tunnel's datagrams. What the kernels do with the packets (answers to pings, TCP, ICMP errors,
// path MTU) is read from the kernels themselves.
#include <gtest/gtest.h>

#include "tests/tunnel/ip_packets.h"
#include "tests/tunnel/tunnel_netns.h"

namespace halyx::test {
namespace {

class ServerNetns : public TunnelNetns {
protected:
    ServerNetns() : TunnelNetns("hsrv") {}
};


TEST_F(ServerNetns, TwoClientsPingTcpAndSpoofing)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    TunnelPeer *b = Client(b_, "10.98.2.1", TunnelPeer::connect_ip("global-key-0123456789", "bob"));
    ASSERT_TRUE(a->has_addr && b->has_addr);
    EXPECT_EQ("10.77.0.2", a->addr_text());
    EXPECT_EQ("10.77.0.3", b->addr_text());

    // Pings: server to client, client to server, client to client.
    EXPECT_EQ(0, RunWhile(s_, "ping -c 3 -i 0.2 -W 3 10.77.0.2"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.1"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.3"));
    EXPECT_EQ(0, RunWhile(b_, "ping -c 3 -i 0.2 -W 3 10.77.0.2"));

    // TCP between the two clients, both directions at once, 1 MiB each way.
    TcpEnd listen_end, acc, con;
    {
        NetnsScope in(b_);
        listen_end.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_end.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_port = htons(5001);
        inet_pton(AF_INET, "10.77.0.3", &la.sin_addr);
        ASSERT_EQ(0, bind(listen_end.fd, reinterpret_cast<sockaddr *>(&la), sizeof(la))) << strerror(errno);
        ASSERT_EQ(0, listen(listen_end.fd, 1));
    }
    {
        NetnsScope in(a_);
        con.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in ra{};
        ra.sin_family = AF_INET;
        ra.sin_port = htons(5001);
        inet_pton(AF_INET, "10.77.0.3", &ra.sin_addr);
        (void)connect(con.fd, reinterpret_cast<sockaddr *>(&ra), sizeof(ra));
    }
    con.total = acc.total = 1 << 20;
    con.seed = 7;
    acc.seed = 99;
    loop_.extra = {{listen_end.fd, [&] {
                        if (acc.fd < 0) acc.fd = accept4(listen_end.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    }}};
    ASSERT_TRUE(loop_.run(
        [&] {
            con.pump();
            if (acc.fd >= 0) acc.pump();
            return con.eof && acc.eof && con.shut && acc.shut;
        },
        60000))
        << "a->b " << acc.recv << " b->a " << con.recv << "\n"
        << sh_out(in(a_, "ss -tani")) << sh_out(in(b_, "ss -tani")) << sh_out(in(s_, "ip -s link"));
    loop_.extra.clear();
    EXPECT_EQ(TcpEnd::hex(&con.tx), TcpEnd::hex(&acc.rx));
    EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&con.rx));
    EXPECT_EQ(uint64_t{1} << 20, acc.recv);
    EXPECT_EQ(uint64_t{1} << 20, con.recv);

    // A spoofing B's address: dropped and counted; A's own address passes.
    const int sink = UdpIn(s_, "10.77.0.1", 6001);
    ASSERT_GE(sink, 0);
    halyx_client_drops_t before{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &before));
    Ip4 spoof{.src = "10.77.0.3", .dst = "10.77.0.1", .sport = 1, .dport = 6001, .payload = 32};
    Ip4 honest{.src = "10.77.0.2", .dst = "10.77.0.1", .sport = 1, .dport = 6001, .payload = 32};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, a->send_ip(udp4_packet(spoof.build())));
    ASSERT_EQ(0, a->send_ip(udp4_packet(honest.build())));
    int got = 0;
    loop_.extra = {{sink, [&] {
                        uint8_t buf[256];
                        while (recv(sink, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got;
                    }}};
    ASSERT_TRUE(loop_.run([&] { return got >= 1; }, 5000));
    loop_.run([] { return false; }, 200);
    loop_.extra.clear();
    EXPECT_EQ(1, got);
    halyx_client_drops_t after{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &after));
    EXPECT_EQ(5u, after.spoofed - before.spoofed);
}

TEST_F(ServerNetns, LibraryClientsPingTcpAndUdp)
{
    ASSERT_EQ(0, halyx_config_set_reorder_enabled(cfg_, 1));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    LibClient a, b;
    ASSERT_TRUE(a.start(a_, dev("hla"), "10.98.1.2", "10.98.1.1", "global-key-0123456789", "alice", true));
    ASSERT_TRUE(b.start(b_, dev("hlb"), "10.98.2.2", "10.98.2.1", "global-key-0123456789", "bob", true));
    a.attach(loop_);
    b.attach(loop_);
    ASSERT_TRUE(loop_.run([&] { return !a.configs.empty() && !b.configs.empty(); }, 15000));
    ASSERT_TRUE(a.bring_up());
    ASSERT_TRUE(b.bring_up());
    EXPECT_EQ("10.77.0.2", a.addr);
    EXPECT_EQ("10.77.0.3", b.addr);
    EXPECT_TRUE(host_->has_log("client advertised halyx-reorder"));
    bool stamping = false;
    for (const auto &l : a.logs) stamping |= l.find("peer advertised halyx-reorder; TX stamping enabled") != std::string::npos;
    EXPECT_TRUE(stamping);

    EXPECT_EQ(0, RunWhile(s_, "ping -c 3 -i 0.2 -W 3 10.77.0.2"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.1"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.3"));

    // TCP both ways at once between the two clients.
    TcpEnd listen_end, acc, con;
    {
        NetnsScope in(b_);
        listen_end.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_port = htons(5002);
        inet_pton(AF_INET, "10.77.0.3", &la.sin_addr);
        ASSERT_EQ(0, bind(listen_end.fd, reinterpret_cast<sockaddr *>(&la), sizeof(la))) << strerror(errno);
        ASSERT_EQ(0, listen(listen_end.fd, 1));
    }
    {
        NetnsScope in(a_);
        con.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in ra{};
        ra.sin_family = AF_INET;
        ra.sin_port = htons(5002);
        inet_pton(AF_INET, "10.77.0.3", &ra.sin_addr);
        (void)connect(con.fd, reinterpret_cast<sockaddr *>(&ra), sizeof(ra));
    }
    con.total = acc.total = 1 << 20;
    con.seed = 3;
    acc.seed = 5;
    loop_.extra.emplace_back(listen_end.fd, [&] {
        if (acc.fd < 0) acc.fd = accept4(listen_end.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    ASSERT_TRUE(loop_.run(
        [&] {
            con.pump();
            if (acc.fd >= 0) acc.pump();
            return con.eof && acc.eof && con.shut && acc.shut;
        },
        60000))
        << "a->b " << acc.recv << " b->a " << con.recv;
    loop_.extra.pop_back();
    EXPECT_EQ(TcpEnd::hex(&con.tx), TcpEnd::hex(&acc.rx));
    EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&con.rx));

    // UDP from A to B, stamped by both libraries on the way.
    const int rx = UdpIn(b_, "10.77.0.3", 5003);
    const int tx = UdpIn(a_, "10.77.0.2", 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5003);
    inet_pton(AF_INET, "10.77.0.3", &to.sin_addr);
    int got = 0;
    loop_.extra.emplace_back(rx, [&] {
        uint8_t buf[2048];
        while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got;
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(100, sendto(tx, std::string(100, 'u').data(), 100, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    }
    EXPECT_TRUE(loop_.run([&] { return got == 50; }, 10000)) << got;
    loop_.extra.pop_back();
    halyx_reorder_stats_t rs{};
    ASSERT_EQ(0, halyx_server_get_reorder_stats(host_->srv, &rs));
    EXPECT_GE(rs.delivered_count, 50u);
    EXPECT_EQ(2u, halyx_server_client_count(host_->srv));

    // Destination Unreachable for a pool address without a client, made by the server into its
    // own TUN, forwarded by the server's kernel and taken by A's kernel from A's TUN.
    std::map<std::string, long> before, after;
    {
        NetnsScope in(a_);
        before = icmp_counters();
    }
    EXPECT_NE(0, RunWhile(a_, "ping -c 1 -W 2 10.77.0.50"));
    {
        NetnsScope in(a_);
        after = icmp_counters();
    }
    EXPECT_EQ(1, after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"]);

    // Fragmentation Needed from the client library into A's TUN: with the TUN's MTU above what a
    // datagram carries, a full-sized DF packet is answered from the tunnel peer and A's route
    // learns the tunnel's MTU.
    ASSERT_TRUE(run(a_, "ip link set " + dev("hla") + " mtu 1500"));
    {
        NetnsScope in(a_);
        before = icmp_counters();
        int big = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tuns_.push_back(big);
        int pmtu = IP_PMTUDISC_DO;
        setsockopt(big, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        ASSERT_EQ(0, connect(big, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        std::vector<uint8_t> payload(1500 - 28, 0x55);
        ASSERT_EQ(static_cast<ssize_t>(payload.size()), send(big, payload.data(), payload.size(), 0));
    }
    loop_.run([&] {
        NetnsScope in(a_);
        after = icmp_counters();
        return after["Icmp.InDestUnreachs"] > before["Icmp.InDestUnreachs"];
    }, 5000);
    EXPECT_EQ(1, after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"]);
    const std::string route = sh_out(in(a_, "ip route get 10.77.0.3"));
    const size_t at = route.find("mtu ");
    ASSERT_NE(std::string::npos, at) << route;
    // The error names what a datagram carries now: at least the MTU the tunnel was configured
    // with, more once the path's MTU probing has raised the datagram size meanwhile, and less
    // than the TUN's 1500.
    const long learned = atol(route.c_str() + at + 4);
    EXPECT_GE(learned, static_cast<long>(a.configs[0].mtu)) << route;
    EXPECT_LT(learned, 1500) << route;
}

TEST_F(ServerNetns, IcmpErrorsReachTheKernelsAndTeachThePathMtu)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    ASSERT_TRUE(a->has_addr);

    // Destination Unreachable: S sends to a pool address without a client.
    std::map<std::string, long> before, after;
    int probe = -1;
    {
        NetnsScope in(s_);
        before = icmp_counters();
        probe = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        tuns_.push_back(probe);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.77.0.50", &to.sin_addr);
        ASSERT_EQ(0, connect(probe, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        ASSERT_EQ(4, send(probe, "ping", 4, 0));
    }
    // The kernel counts the error as received (a host-unreachable error is not reported to a
    // UDP socket without IP_RECVERR).
    loop_.run(
        [&] {
            NetnsScope in(s_);
            after = icmp_counters();
            return after["Icmp.InDestUnreachs"] > before["Icmp.InDestUnreachs"];
        },
        5000);
    EXPECT_GE(after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"], 1);
    EXPECT_EQ(0, after["Icmp.InErrors"] - before["Icmp.InErrors"]);

    // Fragmentation Needed: S's TUN takes 1500 bytes, a datagram to A carries fewer. A
    // full-sized datagram with DF is answered from the TUN's peer and the route learns the MTU.
    {
        NetnsScope in(s_);
        before = icmp_counters();
        int big = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tuns_.push_back(big);
        int pmtu = IP_PMTUDISC_DO;
        setsockopt(big, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        ASSERT_EQ(0, connect(big, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        std::vector<uint8_t> payload(1500 - 28, 0x55);
        ASSERT_EQ(static_cast<ssize_t>(payload.size()), send(big, payload.data(), payload.size(), 0));
    }
    loop_.run([] { return false; }, 500);
    {
        NetnsScope in(s_);
        after = icmp_counters();
    }
    EXPECT_GE(after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"], 1);
    const std::string route = sh_out(in(s_, "ip route get 10.77.0.2"));
    const size_t at = route.find("mtu ");
    ASSERT_NE(std::string::npos, at) << route;
    const long learned = atol(route.c_str() + at + 4);
    EXPECT_LT(learned, 1500);
    EXPECT_TRUE(host_->has_log("sent ICMP Fragmentation Needed (mtu=" + std::to_string(learned) + ")")) << route;

    // Time Exceeded into the client's TUN: A sends with TTL 1 through the server.
    {
        NetnsScope in(a_);
        before = icmp_counters();
    }
    EXPECT_NE(0, RunWhile(a_, "ping -c 1 -t 1 -W 2 10.77.0.60"));
    {
        NetnsScope in(a_);
        after = icmp_counters();
    }
    EXPECT_EQ(1, after["Icmp.InTimeExcds"] - before["Icmp.InTimeExcds"]);
}

TEST_F(ServerNetns, BlackholedClientDoesNotStopTheOther)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    TunnelPeer *b = Client(b_, "10.98.2.1", TunnelPeer::connect_ip("global-key-0123456789", "bob"));
    ASSERT_TRUE(a->has_addr && b->has_addr);
    // A stops receiving anything from the server.
    ASSERT_TRUE(run(a_, "iptables -A INPUT -p udp -j DROP"));

    const int sink_b = UdpIn(b_, "10.77.0.3", 7001);
    const int src = UdpIn(s_, "10.77.0.1", 0);
    ASSERT_GE(sink_b, 0);
    ASSERT_GE(src, 0);
    sockaddr_in to_a{}, to_b{};
    to_a.sin_family = to_b.sin_family = AF_INET;
    to_a.sin_port = htons(7001);
    to_b.sin_port = htons(7001);
    inet_pton(AF_INET, "10.77.0.2", &to_a.sin_addr);
    inet_pton(AF_INET, "10.77.0.3", &to_b.sin_addr);
    int got_b = 0, sent_b = 0;
    loop_.extra = {{sink_b, [&] {
                        uint8_t buf[256];
                        while (recv(sink_b, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got_b;
                    }}};
    // For 3 s: 1000-byte packets towards A as fast as the loop goes, 200 per second towards B.
    const uint64_t start = mono_us();
    uint64_t next_b = start;
    std::vector<uint8_t> flood(1000, 0xab);
    loop_.run(
        [&] {
            const uint64_t now = mono_us();
            for (int i = 0; i < 64; ++i) {
                (void)sendto(src, flood.data(), flood.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to_a),
                             sizeof(to_a));
            }
            while (next_b <= now && sent_b < 600) {
                (void)sendto(src, "b", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to_b), sizeof(to_b));
                ++sent_b;
                next_b += 5000;
            }
            return now - start > 3000000;
        },
        10000);
    loop_.run([&] { return got_b >= sent_b; }, 2000);
    loop_.extra.clear();
    halyx_client_drops_t da{}, db{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &da));
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 3, &db));
    EXPECT_GT(da.backpressure, 0u) << "the flood never filled A's queue";
    EXPECT_EQ(0u, db.backpressure);
    EXPECT_GE(got_b, sent_b * 95 / 100) << "B got " << got_b << " of " << sent_b;
    halyx_interest_t in{};
    ASSERT_EQ(0, halyx_server_get_interest(host_->srv, &in));
    EXPECT_EQ(1, in.want_tun_read);
}

TEST_F(ServerNetns, RefusalsOverTheVeth)
{
    ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/30"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *bad = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("wrong-key-0123456789", "x"), false);
    ASSERT_TRUE(loop_.run([bad] { return bad->conn_closed; }, 10000));
    EXPECT_EQ(403, bad->status);
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    ASSERT_TRUE(a->has_addr);
    TunnelPeer *b = Client(b_, "10.98.2.1", TunnelPeer::connect_ip("global-key-0123456789", "bob"), false);
    ASSERT_TRUE(loop_.run([b] { return b->status != 0; }, 10000));
    EXPECT_EQ(503, b->status);
    EXPECT_FALSE(b->has_addr);
    EXPECT_EQ(0, RunWhile(s_, "ping -c 2 -i 0.2 -W 3 10.77.0.2"));
}

TEST_F(ServerNetns, AdministrationAndStatisticsAgainstTheKernelsCounters)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    halyx_server_t *s = host_->srv;
    ASSERT_EQ(0, halyx_server_add_user(s, "carol", "carol-key-0123456789"));
    ASSERT_EQ(0, halyx_server_set_user_fixed_ip(s, "carol", "10.77.0.40"));
    TunnelPeer *c = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("carol-key-0123456789"));
    ASSERT_TRUE(c->has_addr);
    EXPECT_EQ("10.77.0.40", c->addr_text());

    // Exactly 20 packets up and 30 down, counted by the server and by both TUNs.
    const int sink_s = UdpIn(s_, "10.77.0.1", 8001);
    const int sink_a = UdpIn(a_, "10.77.0.40", 8001);
    ASSERT_GE(sink_s, 0);
    ASSERT_GE(sink_a, 0);
    loop_.run([] { return false; }, 300);
    halyx_stats_t st0{};
    ASSERT_EQ(0, halyx_server_get_stats(s, &st0));
    const long s_rx0 = RxPackets(s_, dev("hts"));
    const long a_rx0 = RxPackets(a_, dev("hta"));
    int got_s = 0, got_a = 0;
    loop_.extra = {{sink_s, [&] {
                        uint8_t b[256];
                        while (recv(sink_s, b, sizeof(b), MSG_DONTWAIT) > 0) ++got_s;
                    }},
                   {sink_a, [&] {
                        uint8_t b[256];
                        while (recv(sink_a, b, sizeof(b), MSG_DONTWAIT) > 0) ++got_a;
                    }}};
    sockaddr_in to_s{}, to_a{};
    to_s.sin_family = to_a.sin_family = AF_INET;
    to_s.sin_port = to_a.sin_port = htons(8001);
    inet_pton(AF_INET, "10.77.0.1", &to_s.sin_addr);
    inet_pton(AF_INET, "10.77.0.40", &to_a.sin_addr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(3, sendto(sink_a, "abc", 3, 0, reinterpret_cast<sockaddr *>(&to_s), sizeof(to_s)));
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(3, sendto(sink_s, "abc", 3, 0, reinterpret_cast<sockaddr *>(&to_a), sizeof(to_a)));
    }
    ASSERT_TRUE(loop_.run([&] { return got_s == 20 && got_a == 30; }, 10000)) << got_s << " " << got_a;
    loop_.run([] { return false; }, 300);
    loop_.extra.clear();
    halyx_stats_t st1{};
    ASSERT_EQ(0, halyx_server_get_stats(s, &st1));
    EXPECT_EQ(20u, st1.dgram_recv - st0.dgram_recv);
    EXPECT_EQ(20u * 31u, st1.bytes_rx - st0.bytes_rx);
    EXPECT_EQ(30u, st1.dgram_sent - st0.dgram_sent);
    EXPECT_EQ(20, RxPackets(s_, dev("hts")) - s_rx0);
    EXPECT_EQ(30, RxPackets(a_, dev("hta")) - a_rx0);

    // Removing the user closes the session.
    ASSERT_EQ(0, halyx_server_remove_user(s, "carol"));
    host_->next_tick_us = 0;   // a host reads the interest again after every call
    ASSERT_TRUE(loop_.run([c] { return c->conn_closed; }, 10000));
    ASSERT_TRUE(loop_.run([s] { return halyx_server_client_count(s) == 0; }, 10000));
    EXPECT_EQ(1u, host_->removed.size());
}

}  // namespace
}  // namespace halyx::test

