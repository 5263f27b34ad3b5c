// Two real halyx processes in network namespaces joined by two veth links: both links lose their
// carrier for a while and come back. The client reconnects as soon as its paths return (not when
// its back-off runs out), the server gives it back the tunnel address it had, and a TCP
// connection opened through the tunnel before the outage carries data again after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_between(Clock::time_point a, Clock::time_point b)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// The milliseconds of the day of a log line's "HH:MM:SS.mmm" stamp; -1 without one.
int64_t stamp_ms(const std::string &line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// The first line of text at or after `from` that holds needle, and where it ends; "" when none.
std::string line_with(const std::string &text, const std::string &needle, size_t *from)
{
    const size_t at = text.find(needle, *from);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t b = begin == std::string::npos ? 0 : begin + 1;
    const size_t end = text.find('\n', at);
    *from = end == std::string::npos ? text.size() : end;
    return text.substr(b, *from - b);
}

class ReconnectE2e : public DaemonNetnsTest {
protected:
    ReconnectE2e() : DaemonNetnsTest("hrrc", "rc", nullptr, 20000) {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        a_c_ = dev("hre");
        a_s_ = dev("hrf");
        b_c_ = dev("hrg");
        b_s_ = dev("hrh");
        ASSERT_NO_FATAL_FAILURE(link(a_c_, a_s_, "10.233.1"));
        ASSERT_NO_FATAL_FAILURE(link(b_c_, b_s_, "10.233.2"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.233.1.1 dev " + a_c_));
        ASSERT_TRUE(run(c_, "ip route add default via 10.233.2.1 dev " + b_c_ + " metric 200"));
        ASSERT_NO_FATAL_FAILURE(make_key());
    }

    // The client's tunnel address as its log last gave it ("TUN <name> configured: <addr> → ...").
    static std::string tunnel_addr(const std::string &log)
    {
        static const std::regex re("TUN \\S+ configured: ([0-9.]+) ");
        std::string last;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
            last = (*it)[1];
        }
        return last;
    }

    std::string a_c_, a_s_, b_c_, b_s_;
};

// Sends `what` on fd and reads until as many bytes came back; "" after an error or the timeout
// of the socket.
std::string echo(int fd, const std::string &what)
{
    if (send(fd, what.data(), what.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(what.size())) return "";
    std::string got;
    char buf[256];
    while (got.size() < what.size()) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST_F(ReconnectE2e, BothLinksDownThenUpReconnectsAtOnceWithTheSameAddressAndTcpGoesOn)
{
    Daemon &srv = start(s_,
                        "--mode server --listen 0.0.0.0:4433 --subnet 10.79.0.0/24 --tun-name hrrs0 --cert " +
                            certs_->server_cert() + " --key " + certs_->server_key() + " --user alice:" + key_,
                        Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    Daemon &cli = start(c_,
                        "--mode client --server 10.233.1.1:4433 --tls-server-name test.halyx --auth-key " + key_ +
                            " --path " + a_c_ + " --path " + b_c_ + " --tun-name hrrc0",
                        Mounts::shared, "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    const std::string addr = tunnel_addr(cli.text());
    ASSERT_EQ("10.79.0.2", addr) << cli.text();

    // A TCP echo on the server's tunnel address, and a connection to it from the client.
    const int lfd = socket_in(s_);
    const int cfd = socket_in(c_);
    ASSERT_GE(lfd, 0);
    ASSERT_GE(cfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7007);
    inet_pton(AF_INET, "10.79.0.1", &sa.sin_addr);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << strerror(errno);
    ASSERT_EQ(0, listen(lfd, 1));
    std::atomic<int> afd{-1};
    std::thread echo_server([lfd, &afd] {
        afd = accept(lfd, nullptr, nullptr);
        if (afd < 0) return;
        char buf[256];
        for (;;) {
            const ssize_t n = recv(afd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || send(afd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    });
    // Whatever the outcome, the echo thread ends and every socket closes.
    struct Joiner {
        std::thread &t;
        std::atomic<int> &afd;
        int lfd, cfd;
        ~Joiner()
        {
            shutdown(cfd, SHUT_RDWR);
            shutdown(lfd, SHUT_RDWR);
            if (afd >= 0) shutdown(afd, SHUT_RDWR);
            t.join();
            if (afd >= 0) close(afd);
            close(cfd);
            close(lfd);
        }
    } joiner{echo_server, afd, lfd, cfd};
    const timeval rcv{40, 0};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ASSERT_EQ(0, connect(cfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << strerror(errno);
    ASSERT_EQ("before the outage", echo(cfd, "before the outage"));

    // Both of the client's links go down for eight seconds; data sent meanwhile waits in TCP's
    // retransmissions. The server sees nothing: its session of the client only falls silent.
    ASSERT_TRUE(run(c_, "ip link set " + a_c_ + " down"));
    ASSERT_TRUE(run(c_, "ip link set " + b_c_ + " down"));
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 RECONNECTING"));
    const std::string during = "sent during the outage";
    ASSERT_EQ(static_cast<ssize_t>(during.size()), send(cfd, during.data(), during.size(), MSG_NOSIGNAL));
    sleep(8);
    const size_t log_before = cli.text().size();
    // The links come back; link 2's route to the server with them (link 1 has the server
    // on-link), as a DHCP client would put it back.
    ASSERT_TRUE(run(c_, "ip link set " + a_c_ + " up"));
    ASSERT_TRUE(run(c_, "ip link set " + b_c_ + " up"));
    const auto up = Clock::now();
    ASSERT_TRUE(run(c_, "ip route replace default via 10.233.2.1 dev " + b_c_ + " metric 200"));
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED", 2, 60000));
    const uint64_t back_ms = ms_between(up, Clock::now());
    std::printf("tunnel back %lu ms after the links\n", static_cast<unsigned long>(back_ms));
    RecordProperty("back_ms", static_cast<int>(back_ms));

    // The attempt began when a path came back, not when the back-off (5 s, then 10 s) ran out:
    // by the client's own clock the two are moments apart.
    const std::string log = cli.text();
    size_t at = log_before;
    const std::string readd = line_with(log, " re-added (handle=", &at);
    ASSERT_NE("", readd) << log;
    size_t woken_at = at;
    EXPECT_NE("", line_with(log, " is back, reconnecting now", &woken_at)) << log;
    const std::string attempt = line_with(log, "attempting reconnection", &at);
    ASSERT_NE("", attempt) << log;
    EXPECT_LT(stamp_ms(attempt) - stamp_ms(readd), 1500) << readd << "\n" << attempt;
    // Generous for a loaded machine; the back-off alone would have taken 7 s from here.
    EXPECT_LT(back_ms, 5000u) << log;

    // The same address, taken over from the server's older session, and the TCP connection
    // carries what waited and what follows.
    EXPECT_EQ(addr, tunnel_addr(log)) << log;
    EXPECT_TRUE(wait_log(srv, "user 'alice' reconnected: IP 10.79.0.2 taken over from its older session", 1, 5000));
    std::string got;
    char buf[256];
    while (got.size() < during.size()) {
        const ssize_t n = recv(cfd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "the TCP connection did not survive: " << strerror(errno) << "\n" << log;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(during, got);
    EXPECT_EQ("after the outage", echo(cfd, "after the outage"));

    EXPECT_EQ(0, stop(cli, SIGTERM));
    EXPECT_EQ(0, stop(srv, SIGTERM));
}

}  // namespace
}  // namespace halyx::test
