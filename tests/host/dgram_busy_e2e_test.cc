// A slow UDP flow through a real halyx client and server in two network namespaces while the
// client shares its one core with busy processes. The flow is far below what the tunnel carries,
// so nothing of it may be dropped at the client's datagram queue: a loop that runs late because
// its core is busy is no queue the path cannot drain. The client's sockets take the kernel's
// arrival stamps, as they do in use, so a late loop does not stretch the ACKs' round trips.
//
// The same flow with its receiver on one end's core while that end is kept off its core now and
// then (the server for a flow to the server's side, the client for one to the client's side): the
// receiver's socket must not overflow while that end writes its backlog to its TUN.
//
// HALYX_DGRAM_BUSY_BIN names another build of the daemon (an older one shows the fault).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

// The end whose core the receiver shares, in the backlog cases.
enum class Busy { server, client };

class DgramBusyE2e : public DaemonNetnsTest {
protected:
    DgramBusyE2e() : DaemonNetnsTest("uc", "uc", "HALYX_DGRAM_BUSY_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        c_if_ = dev("ucc");
        ASSERT_NO_FATAL_FAILURE(link(c_if_, dev("ucs"), "10.234.1"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.234.1.1 dev " + c_if_));
        ASSERT_TRUE(run(c_, "ip link set lo up"));
        ASSERT_NO_FATAL_FAILURE(make_key());
    }

    // A UDP socket made in namespace n.
    int udp_in(const std::string &n)
    {
        if (!enter(n)) return -1;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        leave();
        return fd;
    }

    // flow_sockets: the receiver in namespace rx_ns on `port`, its buffer forced to `room` bytes
    // (the kernel grants twice that) and its drops reported (SO_RXQ_OVFL); the sender in tx_ns;
    // `to` the receiver's address through the tunnel, `addr`.
    void flow_sockets(const std::string &rx_ns, const std::string &tx_ns, const char *addr, uint16_t port, int room,
                      int *rx, int *tx, sockaddr_in *to)
    {
        *rx = udp_in(rx_ns);
        *tx = udp_in(tx_ns);
        ASSERT_GE(*rx, 0);
        ASSERT_GE(*tx, 0);
        const int on = 1;
        ASSERT_EQ(0, setsockopt(*rx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room));
        ASSERT_EQ(0, setsockopt(*rx, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on));
        *to = sockaddr_in{};
        to->sin_family = AF_INET;
        to->sin_port = htons(port);
        ASSERT_EQ(0, bind(*rx, reinterpret_cast<sockaddr *>(to), sizeof *to));
        ASSERT_EQ(1, inet_pton(AF_INET, addr, &to->sin_addr));
    }

    void backlog_case(Busy busy, uint16_t port, uint32_t may_overflow);

    std::string c_if_;
};

// One of the cores this process may run on (the last), for the client and its busy neighbours.
int busy_core()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int core = 0;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) core = i;
    return core;
}

// A count from the client's exit line "dgram-tx: sent=S dropped=D (queue sojourn=Q,
// back-pressure=B)": the number after `key`; -1 when the line is missing.
long dgram_count(const std::string &log, const std::string &key)
{
    const size_t line = log.rfind("dgram-tx: ");
    const size_t at = line == std::string::npos ? line : log.find(key, line);
    if (at == std::string::npos) return -1;
    return std::strtol(log.c_str() + at + key.size(), nullptr, 10);
}

// The flow of both tests: 1200-byte datagrams at 10,000 a second for 4 s, ten every millisecond,
// from tx to `to`; the number sent.
constexpr int kTicks = 4000, kPerTick = 10;
uint64_t send_paced(int tx, const sockaddr_in &to)
{
    uint8_t payload[1200] = {};
    uint64_t sent = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int t = 0; t < kTicks; t++) {
        for (int k = 0; k < kPerTick; k++) {
            payload[0] = static_cast<uint8_t>(sent);
            if (sendto(tx, payload, sizeof payload, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
                sizeof payload)
                sent++;
        }
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return sent;
}

// read_until_quiet: reads fd until it stayed empty for a second after `sending` turned false,
// handing every datagram's receive (its msghdr) to `each`.
template <typename Each>
void read_until_quiet(int fd, const std::atomic<bool> &sending, Each &&each)
{
    uint8_t buf[2048];
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint32_t))];
    int quiet_ms = 0;
    while (quiet_ms < 1000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
            if (!sending) quiet_ms += 10;
            continue;
        }
        for (;;) {
            iovec v{buf, sizeof buf};
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
            if (recvmsg(fd, &m, MSG_DONTWAIT) <= 0) break;
            each(&m);
        }
    }
}

// 1200-byte datagrams at 10,000 a second (96 Mbit/s; the tunnel carries gigabits here) for 4 s,
// ten every millisecond, from the client namespace to a receiver behind the server. The client is
// pinned to one core beside three processes that spin on it, so its loop often wakes late, after
// the ACKs that opened its window came in. Before the mend the bound refused 700-8,900 of them
// in three of four runs of a release build (0 in the fourth).
TEST_F(DgramBusyE2e, ASlowFlowBesideABusyLoopLosesNothingToTheSojournBound)
{
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized daemon spends several times the CPU per packet: with a quarter of a core it is
    // short of CPU even at 38 Mbit/s on a loaded machine (a real backlog, refused by the bound
    // in one run of two), so the figure is taken with a release build only.
    GTEST_SKIP() << "needs a release build of the daemon";
#endif
    const std::string core = std::to_string(busy_core());
    Daemon &srv = start(s_,
                        "--mode server --listen 0.0.0.0:4433 --subnet 10.79.0.0/24 --tun-name " + dev("ust") +
                            " --cert " + certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " + key_,
                        Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    Daemon &cli = make();
    launch(cli, c_,
           "exec taskset -c " + core + " " + bin_ + " --mode client --server 10.234.1.1:4433 --tls-server-name " +
               "test.halyx --auth-key " + key_ + " --path " + c_if_ + " --tun-name " + dev("uct") +
               " --control-port 7473",
           Mounts::etc_and_run, "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    ASSERT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.79.0.1"));

    int rx = -1, tx = -1;
    sockaddr_in a{};
    ASSERT_NO_FATAL_FAILURE(flow_sockets(s_, c_, "10.79.0.1", 5301, 8 << 20, &rx, &tx, &a));

    std::atomic<bool> sending{true};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] { read_until_quiet(rx, sending, [&](msghdr *) { received++; }); });

    for (int i = 0; i < 3; i++) {
        Daemon &b = make();
        spawn(b, {"taskset", "-c", core, "sh", "-c", "while :; do :; done"}, "busy" + std::to_string(i));
    }
    usleep(200000);

    const uint64_t sent = send_paced(tx, a);
    sending = false;
    reader.join();
    close(rx);
    close(tx);
    for (Daemon &d : daemons_)
        if (&d != &srv && &d != &cli && d.pid > 0) stop(d, SIGKILL);

    EXPECT_EQ(0, stop(cli, SIGTERM));
    const std::string log = cli.text();
    const long carried = dgram_count(log, "sent="), sojourn = dgram_count(log, "sojourn="),
               backp = dgram_count(log, "back-pressure=");
    std::printf("sent %llu, the client carried %ld and dropped %ld at the sojourn bound, %ld for back-pressure; "
                "%llu received\n",
                static_cast<unsigned long long>(sent), carried, sojourn, backp,
                static_cast<unsigned long long>(received.load()));
    EXPECT_EQ(sent, static_cast<uint64_t>(kTicks * kPerTick));
    EXPECT_EQ(0, sojourn) << log;
    EXPECT_EQ(0, backp) << log;
    // The flow went through the tunnel (a late loop may leave some to the TUN's own queue).
    EXPECT_GE(carried, static_cast<long>(sent / 2)) << log;
    EXPECT_GE(received.load(), sent / 2);
}

// The datagrams a socket dropped since it was made, from the SO_RXQ_OVFL control message of a
// receive (left as it was when the message carries none).
void note_overflow(msghdr *m, uint32_t *dropped)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(dropped, CMSG_DATA(c), sizeof *dropped);
}

// The address the client's log says it was given ("TUN <name> configured: <address> -> ..."),
// empty when it says none.
std::string tunnel_address(const std::string &log)
{
    const size_t at = log.find(" configured: ");
    if (at == std::string::npos) return "";
    const size_t from = at + std::strlen(" configured: ");
    return log.substr(from, log.find(' ', from) - from);
}

// The same slow flow, now with its receiver on the core of one end (the server for a flow from
// the client's side, the client for one from the server's side), and that end kept off its core
// 10 ms in every 50 (stopped, as a loaded machine does to it): each time about 100 of the flow's
// datagrams wait for it when it goes on. The receiver's socket holds some 56 of them. The end
// woken with that backlog must give the core up while it writes it to its TUN, so that the
// receiver, woken by the first packet, reads before its socket fills.
void DgramBusyE2e::backlog_case(Busy busy, uint16_t port, uint32_t may_overflow)
{
    const std::string core = std::to_string(busy_core());
    const std::string pin = "exec taskset -c " + core + " " + bin_ + " ";
    const std::string srv_args = "--mode server --listen 0.0.0.0:4433 --subnet 10.79.0.0/24 --tun-name " + dev("ust") +
                                 " --cert " + certs_->server_cert() + " --key " + certs_->server_key() +
                                 " --auth-key " + key_;
    const std::string cli_args = "--mode client --server 10.234.1.1:4433 --tls-server-name test.halyx --auth-key " +
                                 key_ + " --path " + c_if_ + " --tun-name " + dev("uct") + " --control-port " +
                                 std::to_string(port + 2200);
    Daemon &srv = make();
    launch(srv, s_, busy == Busy::server ? pin + srv_args : "exec " + bin_ + " " + srv_args, Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    Daemon &cli = make();
    launch(cli, c_, busy == Busy::client ? pin + cli_args : "exec " + bin_ + " " + cli_args, Mounts::etc_and_run,
           "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    ASSERT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.79.0.1"));
    const std::string client_addr = tunnel_address(cli.text());
    ASSERT_FALSE(client_addr.empty()) << cli.text();
    Daemon &held = busy == Busy::server ? srv : cli;

    // 64 KiB asked for, twice that granted: some 56 datagrams of 1,200 bytes as the TUN hands them.
    int rx = -1, tx = -1;
    sockaddr_in a{};
    if (busy == Busy::server) {
        ASSERT_NO_FATAL_FAILURE(flow_sockets(s_, c_, "10.79.0.1", port, 64 << 10, &rx, &tx, &a));
    } else {
        ASSERT_NO_FATAL_FAILURE(flow_sockets(c_, s_, client_addr.c_str(), port, 64 << 10, &rx, &tx, &a));
    }

    std::atomic<bool> sending{true};
    std::atomic<uint64_t> received{0};
    std::atomic<uint32_t> overflowed{0};
    std::thread reader([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(std::stoi(core), &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) ADD_FAILURE() << "reader not pinned: " << strerror(errno);
        uint32_t dropped = 0;
        read_until_quiet(rx, sending, [&](msghdr *m) {
            received++;
            note_overflow(m, &dropped);
            overflowed = dropped;
        });
    });
    std::thread stopper([&] {
        while (sending) {
            usleep(40000);
            kill(held.pid, SIGSTOP);
            usleep(10000);
            kill(held.pid, SIGCONT);
        }
    });

    const uint64_t sent = send_paced(tx, a);
    sending = false;
    stopper.join();
    kill(held.pid, SIGCONT);
    reader.join();
    close(rx);
    close(tx);

    EXPECT_EQ(0, stop(cli, SIGTERM));
    EXPECT_EQ(0, stop(srv, SIGTERM));
    const std::string clog = cli.text(), hlog = held.text();
    const size_t yields = hlog.rfind("tun-tx: ");
    std::printf("sent %llu, received %llu, the receiver's socket dropped %u; the client dropped %ld at the sojourn "
                "bound, %ld for back-pressure; %s %s\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received.load()),
                overflowed.load(), dgram_count(clog, "sojourn="), dgram_count(clog, "back-pressure="),
                busy == Busy::server ? "server" : "client",
                yields == std::string::npos ? "(no tun-tx line)" : hlog.substr(yields, hlog.find('\n', yields) - yields).c_str());
    EXPECT_EQ(sent, static_cast<uint64_t>(kTicks * kPerTick));
    EXPECT_LE(overflowed.load(), may_overflow) << hlog;
    // The flow went through the tunnel.
    EXPECT_GE(received.load(), sent / 2);
}

// Sanitized, the receiver's socket still lost a few (2-47 in each of six runs of the server case,
// with a sanitized daemon or a release one: the sanitized receiver's part, not pinned down
// further), against 2,394-3,933 before the mend; a release build loses none.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kMayOverflow = 400;
#else
constexpr uint32_t kMayOverflow = 0;
#endif

// Before the mend the server kept the core until the backlog was written: the socket dropped
// 1,077-2,458 of the 40,000 datagrams in each of five runs of a release build (none after it, in
// five).
TEST_F(DgramBusyE2e, AServerWorkingOffABacklogLetsAReceiverOnItsCoreRead)
{
    backlog_case(Busy::server, 5302, kMayOverflow);
}

// The same for what the client writes to its TUN (a download). Before the mend the socket
// dropped 2,005-4,238 of the 40,000 in each of three runs of a release build (none after it, in
// four).
TEST_F(DgramBusyE2e, AClientWorkingOffABacklogLetsAReceiverOnItsCoreRead)
{
    backlog_case(Busy::client, 5303, kMayOverflow);
}

}  // namespace
}  // namespace halyx::test
