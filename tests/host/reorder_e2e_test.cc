// A real halyx client and server in two network namespaces with the reorder engine on at both
// ends, and a UDP flow through the tunnel that loses packets near the end of a burst (an
// iptables DROP on the server's port for five of them). The packets after the loss wait behind
// the gap for the engine's hold time (100 ms here), then go: the hold deadline wakes the server.
// It had not been part of the server's wake-up interest, so they waited for whatever woke the
// server next (0.3-2.6 s on this link, or not within the test's wait).
//
// HALYX_REORDER_E2E_BIN names another build of the daemon (an older one, to see it fail).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t now_us()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

class ReorderE2e : public DaemonNetnsTest {
protected:
    ReorderE2e() : DaemonNetnsTest("ro", "ro", "HALYX_REORDER_E2E_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        c_if_ = dev("roc");
        ASSERT_NO_FATAL_FAILURE(link(c_if_, dev("ros"), "10.233.1"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.233.1.1 dev " + c_if_));
        ASSERT_NO_FATAL_FAILURE(make_key());
        ini_ = dir_ + "/reorder.ini";
        std::ofstream(ini_) << "[Reorder]\nEnabled = on\nMaxWaitMs = 100\n";
    }

    // udp_socket: a UDP socket of namespace n, bound to `port` when non-zero.
    int udp_socket(const std::string &n, uint16_t port)
    {
        if (!enter(n)) return -1;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        leave();
        if (fd < 0 || port == 0) return fd;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // tail_rounds: rounds of 40 packets 2 ms apart from namespace `from` to `addr`:5000 in
    // namespace `to`, the 31st to 35th dropped by `drop` (an iptables rule spec) in `to`. Every
    // other packet must arrive; returns, per round, the longest delay of the five after the loss.
    std::vector<uint64_t> tail_rounds(const std::string &from, const std::string &to, uint32_t addr,
                                      const std::string &drop)
    {
        std::vector<uint64_t> tail_ms;
        const int rx = udp_socket(to, 5000);
        const int tx = udp_socket(from, 0);
        EXPECT_GE(rx, 0);
        EXPECT_GE(tx, 0);
        if (rx < 0 || tx < 0) return tail_ms;
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(5000);
        dst.sin_addr.s_addr = htonl(addr);
        std::map<uint32_t, uint64_t> sent_at, got_at;
        for (uint32_t round = 0; round < kRounds; ++round) {
            for (uint32_t i = 0; i < kBurst; ++i) {
                const uint32_t seq = round * kBurst + i;
                if (i == kDropFrom) {
                    EXPECT_TRUE(run(to, "iptables -I " + drop));
                }
                if (i == kDropFrom + kDropped) {
                    EXPECT_TRUE(run(to, "iptables -D " + drop));
                }
                uint8_t buf[400] = {};
                memcpy(buf, &seq, 4);
                sent_at[seq] = now_us();
                EXPECT_EQ(static_cast<ssize_t>(sizeof buf),
                          sendto(tx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst));
                usleep(2000);
            }
            // Everything but the dropped five, or 3 s.
            const uint64_t until = now_us() + 3000000;
            auto all_in = [&] {
                for (uint32_t i = 0; i < kBurst; ++i) {
                    const bool dropped = i >= kDropFrom && i < kDropFrom + kDropped;
                    if (!dropped && !got_at.contains(round * kBurst + i)) return false;
                }
                return true;
            };
            while (!all_in() && now_us() < until) {
                pollfd p{rx, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                uint8_t buf[2048];
                const ssize_t n = recv(rx, buf, sizeof buf, 0);
                uint32_t seq = 0;
                if (n >= 4) memcpy(&seq, buf, 4);
                if (n >= 4 && !got_at.contains(seq)) got_at[seq] = now_us();
            }
            uint64_t worst = 0;
            for (uint32_t i = kDropFrom + kDropped; i < kBurst; ++i) {
                const uint32_t seq = round * kBurst + i;
                worst = std::max(worst, got_at.contains(seq) ? (got_at[seq] - sent_at[seq]) / 1000 : 99999);
            }
            tail_ms.push_back(worst);
            std::printf("round %u: packets after the loss delivered within %llu ms\n", round,
                        static_cast<unsigned long long>(worst));
            usleep(300000);
        }
        for (uint32_t seq = 0; seq < kRounds * kBurst; ++seq) {
            const uint32_t i = seq % kBurst;
            if (i >= kDropFrom && i < kDropFrom + kDropped) continue;
            EXPECT_TRUE(got_at.contains(seq)) << "packet " << seq << " never arrived";
        }
        close(rx);
        close(tx);
        return tail_ms;
    }

    static constexpr uint32_t kRounds = 8, kBurst = 40, kDropFrom = 30, kDropped = 5;

    std::string c_if_, ini_;
};

TEST_F(ReorderE2e, PacketsAfterATailLossLeaveAfterTheHoldTime)
{
    Daemon &srv = start(s_,
                        "--mode server --config " + ini_ +
                            " --listen 0.0.0.0:4433 --subnet 10.77.0.0/24 --tun-name ros0 --cert " +
                            certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " + key_,
                        Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    Daemon &cli = start(c_,
                        "--mode client --config " + ini_ +
                            " --server 10.233.1.1:4433 --tls-server-name test.halyx --auth-key " + key_ +
                            " --path " + c_if_ + " --tun-name roc0",
                        Mounts::etc_and_run, "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    ASSERT_TRUE(wait_log(cli, "TX stamping enabled"));

    // Client to server (the server's engine holds the gap), then server to client.
    const std::vector<uint64_t> up = tail_rounds(c_, s_, 0x0a4d0001, "INPUT -p udp --dport 4433 -j DROP");
    const std::vector<uint64_t> down = tail_rounds(s_, c_, 0x0a4d0002, "INPUT -p udp --sport 4433 -j DROP");
    // The hold time is 100 ms: long enough that the server's own wake-ups right after the tail
    // (its acknowledgements) are over by then, so that a server blind to the deadline waits for
    // something else (0.3 s to seconds, or past the test's wait). A loaded machine delays a round
    // now and then by a scheduling delay of its own (up to 230 ms seen): three rounds in four
    // must be within 300 ms.
    for (const auto *tail : {&up, &down}) {
        const auto quick = std::count_if(tail->begin(), tail->end(), [](uint64_t ms) { return ms < 300; });
        EXPECT_GE(quick, static_cast<long>(kRounds * 3 / 4)) << (tail == &up ? "client to server" : "server to client");
    }
    stop(cli, SIGTERM);
    stop(srv, SIGTERM);
}

}  // namespace
}  // namespace halyx::test
