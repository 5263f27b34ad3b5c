// The client's answer to refused sends, in a network namespace of its own: a firewall rule
// makes every send towards the server fail (EPERM), and the engine must not keep retrying as
// fast as it can (each refused datagram counts as lost, and loss recovery backs off as for a
// silent network); once the rule is gone, traffic resumes by itself. With two paths and only one failing, the failing path's packets must not stay queued
// for it while the other path could carry the traffic. The number of send attempts is read from
// the rule's own packet counter.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/tunnel/client_fixture.h"

namespace halyx::test {
namespace {

const uint8_t kOwn[4] = {10, 77, 0, 2};
const uint8_t kFar[4] = {10, 77, 9, 9};

int run(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Packets the rule of the OUTPUT chain whose line holds `match` has seen (-1 when none does).
long rule_count(const std::string &match)
{
    FILE *f = popen("iptables -L OUTPUT -v -x -n 2>/dev/null", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    long n = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        long pkts = 0;
        if (n < 0 && strstr(line, match.c_str()) != nullptr && sscanf(line, " %ld", &pkts) == 1)
            n = pkts;
    }
    pclose(f);
    return n;
}

// Packets the DROP rule of the OUTPUT chain has seen.
long dropped_count()
{
    return rule_count(" DROP ");
}

// Every test runs in one private network namespace of this process, made once; the firewall
// rules never reach the machine's own.
class ClientSendError : public MiniServerClientTest {
protected:
    static void SetUpTestSuite()
    {
        private_ns = unshare(CLONE_NEWNET) == 0 && run("ip link set lo up") == 0;
        MiniServerClientTest::SetUpTestSuite();
    }
    void SetUp() override
    {
        ASSERT_TRUE(private_ns) << "needs root (CAP_SYS_ADMIN) for a private network namespace";
        MiniServerClientTest::SetUp();
    }
    static bool private_ns;
};
bool ClientSendError::private_ns = false;

TEST_F(ClientSendError, HardErrorsDoNotSpinAndTrafficResumes)
{
    const uint16_t port = server_port();
    ASSERT_EQ(halyx_config_set_log_level(cfg, HALYX_LOG_INFO), 0);
    ASSERT_NO_FATAL_FAILURE(start_client());
    ASSERT_NO_FATAL_FAILURE(establish());

    ASSERT_EQ(run("iptables -A OUTPUT -p udp --dport " + std::to_string(port) + " -j DROP"), 0);
    std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 200);
    for (int i = 0; i < 20; i++)
        (void)halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size());
    pump(srv.get(), *host, [] { return false; }, 1500);
    long attempts = dropped_count();
    // The probe timeouts double: a handful of attempts in 1.5 s beyond the 20 packets given.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 40) << host->all_logs();
    EXPECT_TRUE(host->has_log("send failed (Operation not permitted)"));
    EXPECT_EQ(halyx_client_get_state(host->client), (uint32_t)HALYX_STATE_ESTABLISHED);

    ASSERT_EQ(run("iptables -D OUTPUT -p udp --dport " + std::to_string(port) + " -j DROP"), 0);
    host->tun_out.clear();
    int back = 0;
    ASSERT_TRUE(pump(srv.get(), *host,
                     [&] {
                         if (host->tun_out.empty() && back++ % 25 == 0)
                             (void)halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size());
                         return !host->tun_out.empty();
                     },
                     15000))
        << host->all_logs();
    EXPECT_TRUE(host->has_log("sending again"));
}

// The same with a second path whose socket alone fails: its packets must not stay queued for it
// and retried without pause while the first path works, and the first keeps carrying traffic.
TEST_F(ClientSendError, OneFailingPathOfTwo)
{
    ASSERT_EQ(halyx_config_set_scheduler(cfg, HALYX_SCHED_WLB), 0);
    ASSERT_NO_FATAL_FAILURE(start_client());
    ASSERT_NO_FATAL_FAILURE(establish());
    int fd2 = -1;
    int64_t h2 = host->add_path("second", &fd2);
    ASSERT_GT(h2, 0);
    auto state_of = [&](int64_t h) {
        halyx_path_info_t info[8];
        int32_t n = 0;
        (void)halyx_client_get_paths(host->client, info, 8, &n);
        for (int i = 0; i < n; i++)
            if ((int64_t)info[i].handle == h)
                return info[i].state;
        return 99u;
    };
    ASSERT_TRUE(pump(srv.get(), *host, [&] { return state_of(h2) == HALYX_PATH_ACTIVE; }, 5000)) << host->all_logs();
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(fd2, (sockaddr *)&a, &al);
    const std::string port = std::to_string(ntohs(a.sin_port));
    auto path_dark = [&] {
        halyx_client_status_t st{};
        st.struct_size = sizeof st;
        if (halyx_client_get_status(host->client, &st) != 1)
            return false;
        for (int i = 0; i < st.n_paths && i < HALYX_STATUS_MAX_PATHS; i++)
            if (st.paths[i].dark != 0)
                return true;
        return false;
    };
    // Counting rules before the refusal: what the server sends to the failing socket, and what
    // the client attempts on it in packets of an acknowledgement's size.
    ASSERT_EQ(run("iptables -A OUTPUT -p udp --dport " + port), 0);
    ASSERT_EQ(run("iptables -A OUTPUT -p udp --sport " + port + " -m length --length 0:120"), 0);
    ASSERT_EQ(run("iptables -A OUTPUT -p udp --sport " + port + " -j DROP"), 0);
    std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 200);
    int rounds = 0, sent = 0;
    auto feed = [&] {
        if (rounds++ % 5 == 0)
            sent += halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size()) == 0;
    };
    // Until the failing path's PTOs mark it dark: they go from its smoothed RTT, which on a
    // loaded host carries its scheduling delays (an RTT sample of 187 ms, so that the mark came
    // after 1.5 s), and whatever the scheduler put on the path until then is lost with it.
    ASSERT_TRUE(pump(srv.get(), *host, [&] { feed(); return path_dark(); }, 10000)) << host->all_logs();
    const int sent_before_mark = sent;
    // Then the first path carries the traffic.
    host->tun_out.clear();
    sent = 0;
    pump(srv.get(), *host, [&] { feed(); return false; }, 1500);
    const long attempts = dropped_count(), small = rule_count("length 0:120"), answered = rule_count("dpt:" + port);
    EXPECT_GE(attempts, 1);
    // Each packet is refused once and counts as lost; beyond them only the path's backed-off
    // probes. When the failing socket answered "would block", 82 attempts were made for 35
    // packets (they stayed queued for the dead path and were tried again and again).
    EXPECT_LE(attempts - small, sent_before_mark + 10)
        << attempts << " attempts, " << small << " of an acknowledgement's size\n" << host->all_logs();
    // Acknowledgements of what the server still sends on the path it has not given up yet, at
    // most one each, none sent again.
    EXPECT_LE(small, answered + 10) << attempts << " attempts, " << small << " of an acknowledgement's size, "
                                    << answered << " datagrams from the server";
    EXPECT_GE(host->tun_out.size() * 2, (size_t)sent) << sent << " sent"; // the first path carried them
    ASSERT_EQ(run("iptables -D OUTPUT -p udp --sport " + port + " -j DROP"), 0);
}

} // namespace
} // namespace halyx::test
