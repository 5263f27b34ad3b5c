// The tunnel client's two paths over two veth pairs between a client and a server namespace: the
// second path is activated and carries traffic, and when the first path's link goes down (the
// host reports the drop, as its netlink watcher does) the traffic moves to the second with the
// expected path state changes. The server is the small CONNECT-IP server of the client tests.
#include <gtest/gtest.h>

#include <memory>

#include "tests/tunnel/client_harness.h"
#include "tests/tunnel/netns_fixture.h"

namespace halyx::test {
namespace {

const uint8_t kOwn[4] = {10, 77, 0, 2};
const uint8_t kFar[4] = {10, 77, 9, 9};

class ClientMultipath : public NetnsTest {
protected:
    ClientMultipath() : NetnsTest("hxcm") {}
};

TEST_F(ClientMultipath, SecondPathCarriesTrafficAndTakesOverWhenTheFirstGoesDown)
{
    const std::string c = ns("c"), s = ns("s");
    const std::string c1 = dev("hc1_"), s1 = dev("hs1_"), c2 = dev("hc2_"), s2 = dev("hs2_");
    for (auto [a, b] : {std::pair{c1, s1}, std::pair{c2, s2}}) {
        ASSERT_EQ(sh("ip link add " + a + " netns " + c + " type veth peer name " + b + " netns " + s), 0);
        ASSERT_TRUE(run(c, "ip link set " + a + " up"));
        ASSERT_TRUE(run(s, "ip link set " + b + " up"));
    }
    ASSERT_TRUE(run(c, "ip addr add 10.201.1.1/24 dev " + c1));
    ASSERT_TRUE(run(s, "ip addr add 10.201.1.2/24 dev " + s1));
    ASSERT_TRUE(run(c, "ip addr add 10.201.2.1/24 dev " + c2));
    ASSERT_TRUE(run(s, "ip addr add 10.201.2.2/24 dev " + s2));
    // The second path reaches the server's address through its own link.
    ASSERT_TRUE(run(c, "ip route add 10.201.1.2/32 via 10.201.2.2 dev " + c2 + " metric 100"));
    ASSERT_TRUE(run(s, "sysctl -qw net.ipv4.conf.all.rp_filter=0"));
    ASSERT_TRUE(run(s, "sysctl -qw net.ipv4.conf." + s2 + ".rp_filter=0"));

    TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    std::unique_ptr<MiniServer> srv;
    ASSERT_TRUE(in_netns(s, [&] { srv = std::make_unique<MiniServer>(certs, 0, "0.0.0.0"); }));
    ASSERT_TRUE(srv->ok);
    srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, addr_entry(4, {10, 77, 0, 2}, 32));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ((sockaddr_in *)&srv->local)->sin_port;
    inet_pton(AF_INET, "10.201.1.2", &to.sin_addr);
    sockaddr_storage server{};
    memcpy(&server, &to, sizeof to);

    halyx_config_t *cfg = halyx_config_new();
    ASSERT_EQ(halyx_config_set_server(cfg, "localhost", ntohs(to.sin_port)), 0);
    ASSERT_EQ(halyx_config_set_insecure(cfg, 1), 0);
    ASSERT_EQ(halyx_config_set_scheduler(cfg, HALYX_SCHED_MINRTT), 0);
    HostSide host;
    int64_t h2 = -1;
    ASSERT_TRUE(in_netns(c, [&] {
        ASSERT_TRUE(host.start(cfg, server, sizeof to, "10.201.1.1"));
        (void)setsockopt(host.fd, SOL_SOCKET, SO_BINDTODEVICE, c1.c_str(), (socklen_t)c1.size() + 1);
    }));
    halyx_config_free(cfg);
    ASSERT_EQ(halyx_client_connect(host.client), 0);
    auto until = [&](const std::function<bool()> &f, int ms) { return pump(srv.get(), host, f, ms); };
    ASSERT_TRUE(until([&] { return halyx_client_get_state(host.client) == HALYX_STATE_TUNNEL_READY; }, 8000))
        << host.all_logs();
    ASSERT_EQ(halyx_client_set_tun_active(host.client, 1, -1), 0);

    ASSERT_TRUE(in_netns(c, [&] { h2 = host.add_path(c2.c_str(), nullptr, nullptr, false, "10.201.2.1", true); }));
    ASSERT_GT(h2, 0);
    auto path = [&](int64_t h) {
        halyx_path_info_t info[8];
        int32_t n = 0;
        (void)halyx_client_get_paths(host.client, info, 8, &n);
        for (int i = 0; i < n; i++)
            if ((int64_t)info[i].handle == h)
                return info[i];
        return halyx_path_info_t{};
    };
    ASSERT_TRUE(until([&] { return path(h2).state == HALYX_PATH_ACTIVE; }, 8000)) << host.all_logs();

    std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 600);
    auto echo_round = [&](int count) {
        size_t before = host.tun_out.size();
        for (int i = 0; i < count; i++)
            (void)halyx_client_tun_packet_in(host.client, pkt.data(), pkt.size());
        return until([&] { return host.tun_out.size() >= before + (size_t)count * 9 / 10; }, 8000);
    };
    // minrtt may keep the traffic on the first path while both work; the second has carried its
    // validation and label by now.
    ASSERT_TRUE(echo_round(50)) << host.all_logs();
    EXPECT_GT(path(h2).bytes_tx, 0u);

    // The first link goes down; the host reports it.
    ASSERT_TRUE(run(c, "ip link set " + c1 + " down"));
    halyx_path_drop_info_t why{};
    snprintf(why.iface, sizeof why.iface, "%s", c1.c_str());
    why.reason = 3;
    ASSERT_EQ(halyx_client_platform_drop_path(host.client, host.handle, &why), 0);
    EXPECT_EQ(path(host.handle).state, (uint32_t)HALYX_PATH_CLOSED);
    uint64_t tx2 = path(h2).bytes_tx;
    uint64_t tx1 = path(host.handle).bytes_tx;
    // A datagram that was waiting for the dropped path's window may still be queued, and while
    // the queue's last wait is over the tunnel's sojourn bound a burst written now is refused
    // whole (a loaded machine makes that wait long): one echo first, repeated until it comes
    // back, then the burst.
    ASSERT_TRUE(until([&] {
        size_t before = host.tun_out.size();
        (void)halyx_client_tun_packet_in(host.client, pkt.data(), pkt.size());
        return pump(srv.get(), host, [&] { return host.tun_out.size() > before; }, 200);
    }, 8000)) << host.all_logs();
    ASSERT_TRUE(echo_round(50)) << host.all_logs();
    EXPECT_GT(path(h2).bytes_tx, tx2 + 50 * 600);
    EXPECT_EQ(path(host.handle).bytes_tx, tx1);
    EXPECT_EQ(halyx_client_get_state(host.client), (uint32_t)HALYX_STATE_ESTABLISHED);
    auto reported = [&](int64_t h, int st) {
        for (auto [hh, ss] : host.path_states)
            if (hh == h && ss == st)
                return true;
        return false;
    };
    EXPECT_TRUE(reported(h2, HALYX_PATH_ACTIVE));
    EXPECT_TRUE(reported(host.handle, HALYX_PATH_CLOSED));
    EXPECT_FALSE(reported(h2, HALYX_PATH_CLOSED));
}

} // namespace
} // namespace halyx::test
