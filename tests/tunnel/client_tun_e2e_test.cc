// The tunnel client with a real TUN device in a client namespace, over a veth pair to the small
// CONNECT-IP server in a server namespace that answers pings: the kernel's own ping goes out
// through the TUN, the client and the tunnel, and its replies come back in through the TUN.
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <netinet/tcp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <memory>

#include "tests/tunnel/client_harness.h"
#include "tests/tunnel/netns_fixture.h"

namespace halyx::test {
namespace {

int open_tun(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ClientTun : public NetnsTest {
protected:
    ClientTun() : NetnsTest("hxct") {}

    // A veth pair, both ends up: c1 with 10.202.1.1/24 in namespace c, s1 with 10.202.1.2/24 in s.
    void link_namespaces(const std::string &c, const std::string &s, const std::string &c1, const std::string &s1)
    {
        ASSERT_EQ(sh("ip link add " + c1 + " netns " + c + " type veth peer name " + s1 + " netns " + s), 0);
        ASSERT_TRUE(run(c, "ip link set " + c1 + " up"));
        ASSERT_TRUE(run(s, "ip link set " + s1 + " up"));
        ASSERT_TRUE(run(c, "ip addr add 10.202.1.1/24 dev " + c1));
        ASSERT_TRUE(run(s, "ip addr add 10.202.1.2/24 dev " + s1));
    }

    // Starts host's client in namespace c towards srv, with a TUN named tun opened there, connects
    // it and waits for its tunnel configuration.
    void start_client(const std::string &c, const std::string &tun, MiniServer &srv, HostSide &host)
    {
        halyx_config_t *cfg = halyx_config_new();
        ASSERT_EQ(halyx_config_set_server(cfg, "localhost", ntohs(((sockaddr_in *)&srv.local)->sin_port)), 0);
        ASSERT_EQ(halyx_config_set_insecure(cfg, 1), 0);
        ASSERT_TRUE(in_netns(c, [&] {
            ASSERT_TRUE(host.start(cfg, srv.local, srv.local_len, "10.202.1.1"));
            host.tun_fd = open_tun(tun);
        }));
        halyx_config_free(cfg);
        ASSERT_GE(host.tun_fd, 0) << "needs /dev/net/tun";
        ASSERT_EQ(halyx_client_connect(host.client), 0);
        ASSERT_TRUE(pump(&srv, host, [&] { return !host.configs.empty(); }, 8000)) << host.all_logs();
    }

    // What the host does with tunnel_config_ready: the assigned address and the MTU on the TUN, a
    // route to `route` through it.
    void configure_tun(const std::string &c, const std::string &tun, const HostSide &host, const std::string &route)
    {
        ASSERT_TRUE(run(c, "ip addr add 10.77.0.2/32 dev " + tun));
        ASSERT_TRUE(run(c, "ip link set " + tun + " mtu " + std::to_string(host.configs[0].mtu) + " up"));
        ASSERT_TRUE(run(c, "ip route add " + route + " dev " + tun + " src 10.77.0.2"));
    }
};

TEST_F(ClientTun, KernelPingThroughTheTunnel)
{
    const std::string c = ns("c"), s = ns("s");
    const std::string c1 = dev("hc1_"), s1 = dev("hs1_"), tun = dev("htun");
    ASSERT_NO_FATAL_FAILURE(link_namespaces(c, s, c1, s1));

    TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    std::unique_ptr<MiniServer> srv;
    ASSERT_TRUE(in_netns(s, [&] { srv = std::make_unique<MiniServer>(certs, 0, "10.202.1.2"); }));
    ASSERT_TRUE(srv->ok);
    srv->ping_responder = true;
    srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, addr_entry(4, {10, 77, 0, 2}, 32));

    HostSide host;
    ASSERT_NO_FATAL_FAILURE(start_client(c, tun, *srv, host));

    ASSERT_NO_FATAL_FAILURE(configure_tun(c, tun, host, "10.77.9.0/24"));
    ASSERT_EQ(halyx_client_set_tun_active(host.client, 1, host.tun_fd), 0);

    FILE *ping = popen(("ip netns exec " + c + " ping -n -c 3 -i 0.2 -W 3 10.77.9.9 2>&1").c_str(), "r");
    ASSERT_NE(ping, nullptr);
    pump(srv.get(), host, [] { return false; }, 2500); // the tunnel runs while ping does
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, ping)) > 0)
        out.append(buf, n);
    int status = pclose(ping);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out << host.all_logs();
    EXPECT_NE(out.find("3 received"), std::string::npos) << out;
    EXPECT_EQ(srv->packets, 3);
    halyx_stats_t st{};
    ASSERT_EQ(halyx_client_get_stats(host.client, &st), 0);
    EXPECT_EQ(st.dgram_recv, 3u);
    close(host.tun_fd);
    host.tun_fd = -1;
}

// A TCP transfer between the two namespaces through the tunnel, with a TUN on each side (the
// server writes the client's packets into its TUN and sends what its TUN gives it): the bytes
// arrive whole and in order.
TEST_F(ClientTun, TcpTransferThroughTheTunnel)
{
    const std::string c = ns("c"), s = ns("s");
    const std::string c1 = dev("hc1_"), s1 = dev("hs1_"), tun = dev("htun"), stun = dev("hstu");
    ASSERT_NO_FATAL_FAILURE(link_namespaces(c, s, c1, s1));

    TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    std::unique_ptr<MiniServer> srv;
    int listener = -1;
    ASSERT_TRUE(in_netns(s, [&] {
        srv = std::make_unique<MiniServer>(certs, 0, "10.202.1.2");
        srv->tun_fd = open_tun(stun);
    }));
    ASSERT_TRUE(srv->ok);
    ASSERT_GE(srv->tun_fd, 0) << "needs /dev/net/tun";
    ASSERT_TRUE(run(s, "ip addr add 10.77.0.1/32 dev " + stun));
    ASSERT_TRUE(run(s, "ip link set " + stun + " up"));
    ASSERT_TRUE(run(s, "ip route add 10.77.0.2/32 dev " + stun + " src 10.77.0.1"));
    ASSERT_TRUE(in_netns(s, [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
        if (bind(listener, (sockaddr *)&a, sizeof a) != 0 || listen(listener, 1) != 0) {
            close(listener);
            listener = -1;
        }
    }));
    ASSERT_GE(listener, 0);
    srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, addr_entry(4, {10, 77, 0, 2}, 32));

    HostSide host;
    ASSERT_NO_FATAL_FAILURE(start_client(c, tun, *srv, host));
    ASSERT_NO_FATAL_FAILURE(configure_tun(c, tun, host, "10.77.0.1/32"));
    const halyx_tunnel_config_t &tc = host.configs[0];
    ASSERT_TRUE(run(s, "ip link set " + stun + " mtu " + std::to_string(tc.mtu)));
    ASSERT_EQ(halyx_client_set_tun_active(host.client, 1, host.tun_fd), 0);

    int cli = -1;
    ASSERT_TRUE(in_netns(c, [&] {
        cli = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
        (void)connect(cli, (sockaddr *)&a, sizeof a);
    }));
    ASSERT_GE(cli, 0);
    const size_t total = 1 << 20;
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; i++)
        data[i] = (uint8_t)(i * 2654435761u >> 13);
    uint8_t want[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), want);
    SHA256_CTX got_ctx;
    SHA256_Init(&got_ctx);
    size_t sent = 0, received = 0;
    int acc = -1;
    bool ok = pump(srv.get(), host,
                   [&] {
                       if (acc < 0)
                           acc = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                       if (sent < total) {
                           ssize_t n = send(cli, data.data() + sent, total - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                           if (n > 0)
                               sent += (size_t)n;
                           if (sent == total)
                               shutdown(cli, SHUT_WR);
                       }
                       if (acc >= 0) {
                           uint8_t buf[65536];
                           ssize_t n;
                           while ((n = recv(acc, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                               SHA256_Update(&got_ctx, buf, (size_t)n);
                               received += (size_t)n;
                           }
                       }
                       return received == total;
                   },
                   60000);
    EXPECT_TRUE(ok) << "sent " << sent << " received " << received << "\n" << host.all_logs();
    uint8_t got[SHA256_DIGEST_LENGTH];
    SHA256_Final(got, &got_ctx);
    EXPECT_EQ(memcmp(got, want, sizeof got), 0);
    close(cli);
    if (acc >= 0)
        close(acc);
    close(listener);
    close(host.tun_fd);
    host.tun_fd = -1;
    close(srv->tun_fd);
    srv->tun_fd = -1;
}

} // namespace
} // namespace halyx::test
