// The client's answer to hard socket errors, in a network namespace of its own: a firewall rule
// makes every send towards the server fail (EPERM, as ENETUNREACH or EHOSTUNREACH would), and
// the engine must not keep retrying as fast as it can; once the rule is gone, traffic resumes by
// itself. The number of send attempts is read from the rule's own packet counter.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/tunnel/client_harness.h"

namespace halyx::test {
namespace {

const uint8_t kOwn[4] = {10, 77, 0, 2};
const uint8_t kFar[4] = {10, 77, 9, 9};

int run(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Packets the DROP rule of the OUTPUT chain has seen.
long dropped_count()
{
    FILE *f = popen("iptables -L OUTPUT -v -x -n 2>/dev/null", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    long n = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        long pkts = 0, bytes = 0;
        char target[32] = {};
        if (sscanf(line, " %ld %ld %31s", &pkts, &bytes, target) == 3 && std::string(target) == "DROP")
            n = pkts;
    }
    pclose(f);
    return n;
}

TEST(ClientSendError, HardErrorsDoNotSpinAndTrafficResumes)
{
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root (CAP_SYS_ADMIN) for a private network namespace";
    ASSERT_EQ(run("ip link set lo up"), 0);
    TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    MiniServer srv(certs);
    ASSERT_TRUE(srv.ok);
    srv.capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, addr_entry(4, {10, 77, 0, 2}, 32));
    uint16_t port = ntohs(((sockaddr_in *)&srv.local)->sin_port);
    halyx_config_t *cfg = halyx_config_new();
    ASSERT_EQ(halyx_config_set_server(cfg, "localhost", port), 0);
    ASSERT_EQ(halyx_config_set_insecure(cfg, 1), 0);
    ASSERT_EQ(halyx_config_set_log_level(cfg, HALYX_LOG_INFO), 0);
    HostSide host;
    ASSERT_TRUE(host.start(cfg, srv.local, srv.local_len));
    halyx_config_free(cfg);
    ASSERT_EQ(halyx_client_connect(host.client), 0);
    ASSERT_TRUE(pump(&srv, host, [&] { return halyx_client_get_state(host.client) == HALYX_STATE_TUNNEL_READY; },
                     5000))
        << host.all_logs();
    ASSERT_EQ(halyx_client_set_tun_active(host.client, 1, -1), 0);

    ASSERT_EQ(run("iptables -A OUTPUT -p udp --dport " + std::to_string(port) + " -j DROP"), 0);
    std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 200);
    for (int i = 0; i < 20; i++)
        (void)halyx_client_tun_packet_in(host.client, pkt.data(), pkt.size());
    pump(&srv, host, [] { return false; }, 1500);
    long attempts = dropped_count();
    // A send hold of 200 ms allows about eight attempts in 1.5 s.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 40) << host.all_logs();
    EXPECT_TRUE(host.has_log("send failed (Operation not permitted)"));
    EXPECT_EQ(halyx_client_get_state(host.client), (uint32_t)HALYX_STATE_ESTABLISHED);

    ASSERT_EQ(run("iptables -D OUTPUT -p udp --dport " + std::to_string(port) + " -j DROP"), 0);
    host.tun_out.clear();
    int back = 0;
    ASSERT_TRUE(pump(&srv, host,
                     [&] {
                         if (host.tun_out.empty() && back++ % 25 == 0)
                             (void)halyx_client_tun_packet_in(host.client, pkt.data(), pkt.size());
                         return !host.tun_out.empty();
                     },
                     15000))
        << host.all_logs();
    EXPECT_TRUE(host.has_log("sending again"));
}

} // namespace
} // namespace halyx::test
