// Batch sends and offloaded receives over loopback: how a batch is cut into segmented and plain
// sends, what a receiver reads back with and without receive offload, the sendmmsg fallback of a
// socket that refuses segmentation (UDP-Lite sockets cannot segment: the kernel answers EIO), and
// the receive edge cases.
#include "tunnel/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <numeric>

#include "quic/include/fnr_engine.h"
#include "tests/tunnel/udp_socket_pair.h"

namespace {

using halyx::test::exactly_once;
using halyx::test::RecvBuf;
using halyx::test::UdpSocketPair;

struct BatchCase {
    const char *name;
    std::vector<size_t> lens;
    uint64_t sends;                                       // send system calls for the batch
    std::vector<std::pair<size_t, uint32_t>> gro_bufs;    // (bytes, segment) read with receive offload
};

std::vector<size_t> repeat(size_t n, size_t len) { return std::vector<size_t>(n, len); }

class BatchSend : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchSend, RunsLeaveAsSegmentedSendsAndArriveWhole)
{
    const BatchCase &c = GetParam();
    for (bool gro : {false, true}) {
        SCOPED_TRACE(gro ? "with receive offload" : "without receive offload");
        UdpSocketPair p;
        ASSERT_TRUE(p.ok());
        if (gro) {
            ASSERT_EQ(0, halyx_udp_enable_gro(p.rx));
        }
        auto dgrams = UdpSocketPair::make(c.lens);
        auto iov = UdpSocketPair::iovs(dgrams);
        udp_send_stats_t st{};
        int failed = 0;
        ASSERT_EQ(static_cast<int>(iov.size()),
                  udp_send_batch(p.tx, iov.data(), static_cast<unsigned>(iov.size()), p.to(), p.to_len(), 1, &failed, &st));
        EXPECT_EQ(0, failed);
        EXPECT_EQ(c.sends, st.sends);
        EXPECT_EQ(iov.size(), st.datagrams);
        EXPECT_EQ(std::accumulate(c.lens.begin(), c.lens.end(), size_t{0}), st.bytes);

        std::vector<RecvBuf> bufs = p.drain(dgrams.size());
        auto got = UdpSocketPair::split(bufs);
        EXPECT_EQ(dgrams, got) << "datagrams must arrive whole and in order";
        if (gro) {
            std::vector<std::pair<size_t, uint32_t>> shape;
            for (const RecvBuf &b : bufs) shape.emplace_back(b.data.size(), b.segment);
            EXPECT_EQ(c.gro_bufs, shape);
        } else {
            EXPECT_EQ(dgrams.size(), bufs.size());
            for (const RecvBuf &b : bufs) EXPECT_EQ(0u, b.segment);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, BatchSend,
    ::testing::Values(
        BatchCase{"ShorterLastJoinsRun", {1200, 1200, 800}, 1, {{3200, 1200}}},
        BatchCase{"FourSegments", {1200, 1200, 1200, 800}, 1, {{4400, 1200}}},
        // 1400 ends the first run (it is longer), so 1200 leaves alone and 1400 + 1200 together.
        BatchCase{"LongerStartsNewRun", {1200, 1400, 1200}, 2, {{1200, 0}, {2600, 1400}}},
        BatchCase{"ShorterEndsRun", {1200, 800, 1200, 1200}, 2, {{2000, 1200}, {2400, 1200}}},
        BatchCase{"Single", {900}, 1, {{900, 0}}},
        // One segmented send carries at most 64 segments: 70 datagrams leave in two sends
        // instead of one send the kernel would refuse (which would switch segmentation off).
        BatchCase{"SegmentBound", repeat(70, 900), 2, {{64 * 900, 900}, {6 * 900, 900}}},
        // And at most 65000 bytes: 50 x 1400 = 70000 is cut after 46 (64400 bytes).
        BatchCase{"ByteBound", repeat(50, 1400), 2, {{46 * 1400, 1400}, {4 * 1400, 1400}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The options that keep the kernel from fragmenting, per family: IPv4 PMTUDISC_PROBE; IPv6 the
// same and DONTFRAG (a dual-stack socket's IPv4 side too). A descriptor that is no socket is
// refused.
TEST(NoFragment, SetsTheOptionsOfTheFamily)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const int fd = socket(family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, halyx_udp_set_no_fragment(fd, family));
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len));
        EXPECT_EQ(IP_PMTUDISC_PROBE, v);
        if (family == AF_INET6) {
            len = sizeof v;
            ASSERT_EQ(0, getsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, &len));
            EXPECT_EQ(IPV6_PMTUDISC_PROBE, v);
            len = sizeof v;
            ASSERT_EQ(0, getsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &v, &len));
            EXPECT_EQ(1, v);
        }
        close(fd);
    }
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    EXPECT_EQ(-1, halyx_udp_set_no_fragment(pipefd[0], AF_INET));
    EXPECT_EQ(-1, halyx_udp_set_no_fragment(pipefd[0], AF_INET6));
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(BatchSend, EmptyBatchSendsNothing)
{
    UdpSocketPair p;
    ASSERT_TRUE(p.ok());
    udp_send_stats_t st{};
    int failed = 0;
    EXPECT_EQ(0, udp_send_batch(p.tx, nullptr, 0, p.to(), p.to_len(), 1, &failed, &st));
    EXPECT_EQ(0u, st.sends);
}

// Without segmentation a batch larger than one sendmmsg call (32) leaves whole, in two calls: the
// engine's bursts are larger than 32, and a burst cut short would be sealed again in part.
TEST(BatchSend, WithoutSegmentationAtMost32PerCall)
{
    UdpSocketPair p;
    ASSERT_TRUE(p.ok());
    auto dgrams = UdpSocketPair::make(repeat(44, 1000));
    auto iov = UdpSocketPair::iovs(dgrams);
    udp_send_stats_t st{};
    EXPECT_EQ(44, udp_send_batch(p.tx, iov.data(), 44, p.to(), p.to_len(), 0, nullptr, &st));
    EXPECT_EQ(2u, st.sends);
    EXPECT_EQ(44u, st.datagrams);
    EXPECT_EQ(44u * 1000, st.bytes);
    EXPECT_TRUE(exactly_once(dgrams, UdpSocketPair::split(p.drain(44))));
}

// A UDP-Lite socket takes the UDP_SEGMENT option but refuses every segmented send with EIO.
TEST(BatchSend, RefusedSegmentationFallsBackToSendmmsgForGood)
{
    UdpSocketPair p(IPPROTO_UDPLITE);
    ASSERT_TRUE(p.ok()) << "UDP-Lite sockets: " << strerror(errno);
    int failed = 0;
    udp_send_stats_t st{};

    auto first = UdpSocketPair::make({1200, 1200, 800});
    auto iov = UdpSocketPair::iovs(first);
    EXPECT_EQ(3, udp_send_batch(p.tx, iov.data(), 3, p.to(), p.to_len(), 1, &failed, &st));
    EXPECT_EQ(EIO, failed);
    EXPECT_EQ(1u, st.sends) << "only the sendmmsg counts";
    auto got = p.drain(3);
    EXPECT_EQ(first, UdpSocketPair::split(got));
    EXPECT_EQ(3u, got.size());

    // The sticky flag sends the next batch through sendmmsg straight away: 40 equal datagrams
    // leave 32 at a time (a segmented send would have taken all 40 in one call).
    auto second = UdpSocketPair::make(repeat(40, 1000));
    auto iov2 = UdpSocketPair::iovs(second);
    udp_send_stats_t st2{};
    EXPECT_EQ(40, udp_send_batch(p.tx, iov2.data(), 40, p.to(), p.to_len(), 1, &failed, &st2));
    EXPECT_EQ(2u, st2.sends);
    EXPECT_TRUE(exactly_once(second, UdpSocketPair::split(p.drain(40))));
}

// A plain send leaves, then the segmented run is refused: the batch reports what left, and the
// caller's second offer of the rest goes through sendmmsg; nothing is lost or sent twice.
TEST(BatchSend, RefusalAfterPartOfTheBatchReportsWhatLeft)
{
    UdpSocketPair p(IPPROTO_UDPLITE);
    ASSERT_TRUE(p.ok());
    int failed = 0;
    auto dgrams = UdpSocketPair::make({800, 1200, 1200});
    auto iov = UdpSocketPair::iovs(dgrams);
    ASSERT_EQ(1, udp_send_batch(p.tx, iov.data(), 3, p.to(), p.to_len(), 1, &failed, nullptr));
    EXPECT_EQ(EIO, failed);
    EXPECT_EQ(2, udp_send_batch(p.tx, iov.data() + 1, 2, p.to(), p.to_len(), 1, &failed, nullptr));
    EXPECT_EQ(dgrams, UdpSocketPair::split(p.drain(3)));
}

TEST(BatchSend, OtherFailuresReportNothingSent)
{
    UdpSocketPair p;
    ASSERT_TRUE(p.ok());
    int failed = 0;
    std::vector<uint8_t> d(1000);
    iovec iov[2] = {{d.data(), d.size()}, {d.data(), d.size()}};
    sockaddr_in6 wrong{};   // an IPv6 address on an IPv4 socket
    wrong.sin6_family = AF_INET6;
    EXPECT_EQ(-4, udp_send_batch(p.tx, iov, 2, reinterpret_cast<sockaddr *>(&wrong), sizeof(wrong), 1, &failed, nullptr));
    EXPECT_EQ(-4, udp_send_batch(p.tx, iov, 2, reinterpret_cast<sockaddr *>(&wrong), sizeof(wrong), 0, nullptr, nullptr));
    EXPECT_EQ(-4, udp_send_batch(-1, iov, 1, p.to(), p.to_len(), 1, &failed, nullptr));
}

// What each errno of a failed send says about the socket, and the engine's answer for it.
TEST(SendErrorKind, EveryErrnoHasItsAnswer)
{
    struct Case {
        int err;
        udp_send_error_t kind;
        ssize_t engine;
    };
    const Case cases[] = {
        {EAGAIN, udp_send_error_t::blocked, FNR_WRITE_BLOCKED},
        {EWOULDBLOCK, udp_send_error_t::blocked, FNR_WRITE_BLOCKED},
        // A rule in our own OUTPUT chain (DROP: EPERM; REJECT: the ICMP error it names), a full
        // device queue, a route that refuses, a datagram too large for the route.
        {EPERM, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {EACCES, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {ENOBUFS, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {ENOMEM, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {EHOSTUNREACH, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {ECONNREFUSED, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {EMSGSIZE, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        {EINVAL, udp_send_error_t::refused, FNR_WRITE_REFUSED},
        // The route, the interface or the address is gone, or the socket is unusable.
        {ENODEV, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {ENXIO, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {ENETDOWN, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {ENETUNREACH, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {EADDRNOTAVAIL, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {EBADF, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {ENOTSOCK, udp_send_error_t::fatal, FNR_WRITE_FAILED},
        {EAFNOSUPPORT, udp_send_error_t::fatal, FNR_WRITE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(strerror(c.err));
        EXPECT_EQ(c.kind, udp_send_error_kind(c.err));
        EXPECT_EQ(c.engine, udp_engine_write_result(c.err));
    }
}

// Refusals are reported at most once per interval, each report with the refusals since the last;
// "sending again" once after each report.
TEST(RefusalLog, OneReportPerIntervalWithItsCount)
{
    udp_refusal_log_t log{};
    uint64_t count = 0;
    const uint64_t t0 = 5000000;
    EXPECT_FALSE(udp_refusal_clear(&log));
    ASSERT_TRUE(udp_refusal_note(&log, t0, 1, &count));
    EXPECT_EQ(1u, count);
    EXPECT_TRUE(udp_refusal_clear(&log));
    EXPECT_FALSE(udp_refusal_clear(&log));
    // One datagram in twenty refused for the rest of the interval: no line until it ends.
    for (uint64_t t = t0 + 100000; t < t0 + kUdpRefusalReportUs; t += 100000) {
        EXPECT_FALSE(udp_refusal_note(&log, t, 32, &count));
        EXPECT_FALSE(udp_refusal_clear(&log));
    }
    ASSERT_TRUE(udp_refusal_note(&log, t0 + kUdpRefusalReportUs, 1, &count));
    EXPECT_EQ(99u * 32 + 1, count);
    EXPECT_TRUE(udp_refusal_clear(&log));
}

TEST(GsoProbe, KernelAcceptsSegmentation) { EXPECT_EQ(1, udp_gso_probe()); }

TEST(GsoRunLength, LeadingRun)
{
    struct Case {
        std::vector<size_t> lens;
        unsigned run;
    };
    for (const Case &c : std::vector<Case>{{{1200, 1200, 800}, 3},
                                           {{1200, 1400, 1200}, 1},
                                           {{1200, 800, 1200}, 2},
                                           {{1200, 1200, 1200}, 3},
                                           {{500}, 1},
                                           {{}, 0}}) {
        auto d = UdpSocketPair::make(c.lens);
        auto iov = UdpSocketPair::iovs(d);
        EXPECT_EQ(c.run, udp_gso_run_length(iov.data(), static_cast<unsigned>(iov.size())))
            << ::testing::PrintToString(c.lens);
    }
}

TEST(GroSegmentLen, WalksABuffer)
{
    struct Case {
        size_t total;
        uint32_t seg;
        size_t off, len;
    };
    for (const Case &c : std::vector<Case>{{3000, 1200, 2400, 600},
                                           {3000, 0, 0, 3000},
                                           {3000, 1200, 3000, 0},
                                           {3000, 1200, 4000, 0},
                                           {3000, 1200, 0, 1200},
                                           {1200, 1200, 0, 1200},
                                           {3000, 5000, 0, 3000}}) {
        EXPECT_EQ(c.len, halyx_udp_gro_segment_len(c.total, c.seg, c.off))
            << c.total << "/" << c.seg << "@" << c.off;
    }
}

TEST(UdpRecv, TruncationAndNothingWaiting)
{
    UdpSocketPair p;
    ASSERT_TRUE(p.ok());
    uint8_t buf[600];
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    uint32_t seg = 7;
    EXPECT_EQ(-1, halyx_udp_recv(p.rx, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), &flen, &seg));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0u, seg);

    std::vector<uint8_t> big(1000, 0x5a);
    ASSERT_EQ(1000, sendto(p.tx, big.data(), big.size(), 0, p.to(), p.to_len()));
    pollfd pf{p.rx, POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 2000));
    EXPECT_EQ(-5, halyx_udp_recv(p.rx, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), &flen, &seg));

    // A datagram that fits arrives with its sender's address.
    ASSERT_EQ(500, sendto(p.tx, big.data(), 500, 0, p.to(), p.to_len()));
    ASSERT_EQ(1, poll(&pf, 1, 2000));
    flen = sizeof(from);
    EXPECT_EQ(500, halyx_udp_recv(p.rx, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), &flen, &seg));
    EXPECT_EQ(sizeof(sockaddr_in), flen);
    sockaddr_in self{};
    socklen_t slen = sizeof(self);
    getsockname(p.tx, reinterpret_cast<sockaddr *>(&self), &slen);
    EXPECT_EQ(self.sin_port, reinterpret_cast<sockaddr_in *>(&from)->sin_port);
}

// The kernel's arrival stamp: a datagram that waited in the socket is aged by its wait, not by
// when it was read (the run loops hand that age to the stack as the receive time). Without the
// option there is no stamp, and no age.
TEST(UdpRecv, ArrivalStampAgesAWaitingDatagram)
{
    UdpSocketPair p;
    ASSERT_TRUE(p.ok());
    uint8_t buf[600];
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    uint32_t seg = 0;
    uint64_t rx_wall = 7;
    pollfd pf{p.rx, POLLIN, 0};
    ASSERT_EQ(100, sendto(p.tx, buf, 100, 0, p.to(), p.to_len()));
    ASSERT_EQ(1, poll(&pf, 1, 2000));
    EXPECT_EQ(100, halyx_udp_recv_stamped(p.rx, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), &flen, &seg,
                                          &rx_wall));
    EXPECT_EQ(0u, rx_wall);
    EXPECT_EQ(0u, halyx_udp_rx_age_us(rx_wall));

    ASSERT_EQ(0, halyx_udp_enable_rx_timestamps(p.rx));
    (void)halyx_udp_enable_gro(p.rx);   // both control messages fit together
    // The kernel turns arrival stamping on a moment after the first socket asks for it (until
    // then a datagram is stamped when it is read, age 0): a few tries.
    uint64_t age = 0;
    for (int attempt = 0; attempt < 10 && age < 50000; attempt++) {
        ASSERT_EQ(200, sendto(p.tx, buf, 200, 0, p.to(), p.to_len()));
        ASSERT_EQ(1, poll(&pf, 1, 2000));
        usleep(60000);
        flen = sizeof(from);
        ASSERT_EQ(200, halyx_udp_recv_stamped(p.rx, buf, sizeof(buf), reinterpret_cast<sockaddr *>(&from), &flen,
                                              &seg, &rx_wall));
        ASSERT_NE(0u, rx_wall);
        age = halyx_udp_rx_age_us(rx_wall);
    }
    EXPECT_GE(age, 50000u);
    EXPECT_LE(age, 1000000u);

    // A stamp ahead of the clock (a step back) is no wait; one far behind it is capped at 1 s.
    EXPECT_EQ(0u, halyx_udp_rx_age_us(rx_wall + 3600000000ull));
    EXPECT_EQ(1000000u, halyx_udp_rx_age_us(rx_wall - 3600000000ull));
}

// Of a datagram's wait in its socket, only what passes the loop's ordinary latency (2 ms) is
// taken off its receive time.
TEST(UdpRecv, OnlyAStallBeyondTheLoopsLatencyIsTakenOffTheReceiveTime)
{
    const struct {
        uint64_t age, stall;
    } cases[] = {{0, 0}, {1999, 0}, {2000, 0}, {2001, 1}, {60000, 58000}, {1000000, 998000}};
    for (const auto &c : cases) EXPECT_EQ(c.stall, udp_rx_stall_us(c.age)) << "age " << c.age;

    // The receive time handed to the engine: 0 (the engine's own reading) without a stall, and
    // then without reading the clock; else the clock less the stall (the clock itself when the
    // stall is longer).
    const struct {
        uint64_t age, now, recv;
        int clock_reads;
    } times[] = {{0, 5000, 0, 0}, {2000, 5000, 0, 0}, {60000, 100000, 42000, 1}, {60000, 50000, 50000, 1}};
    for (const auto &t : times) {
        int reads = 0;
        EXPECT_EQ(t.recv, udp_rx_recv_time(t.age, [&] {
                      ++reads;
                      return t.now;
                  })) << "age " << t.age;
        EXPECT_EQ(t.clock_reads, reads) << "age " << t.age;
    }
}

// The batch read: segmented sends and plain datagrams read back through one recvmmsg loop, with
// and without receive offload; every datagram reaches the callback whole, once, with its sender.
TEST(UdpRecvMmsg, SplitsCoalescedReadsAndDropsTruncatedOnes)
{
    for (bool gro : {false, true}) {
        SCOPED_TRACE(gro ? "with receive offload" : "without receive offload");
        UdpSocketPair p;
        ASSERT_TRUE(p.ok());
        if (gro) {
            ASSERT_EQ(0, halyx_udp_enable_gro(p.rx));
        }
        struct Got {
            std::vector<std::vector<uint8_t>> dgrams;
            std::vector<uint16_t> ports;
        } got;
        auto on_dgram = [](void *ctx, const uint8_t *data, size_t len, const sockaddr *from, socklen_t flen) {
            auto *g = static_cast<Got *>(ctx);
            g->dgrams.emplace_back(data, data + len);
            g->ports.push_back(flen == sizeof(sockaddr_in) ? reinterpret_cast<const sockaddr_in *>(from)->sin_port : 0);
        };
        std::vector<uint8_t> bufs(kUdpMmsgMax * 65536);
        uint64_t gro_reads = 0;
        EXPECT_EQ(0, udp_recv_mmsg(p.rx, bufs.data(), 65536, kUdpMmsgMax, gro ? 1 : 0, on_dgram, &got, &gro_reads))
            << "nothing waiting";

        // 40 datagrams: a segmented run of 20 (the last shorter), 10 single ones, a run of 10.
        std::vector<size_t> lens = repeat(19, 1200);
        lens.push_back(700);
        for (size_t i = 0; i < 10; ++i) lens.push_back(300 + 50 * i);
        for (size_t i = 0; i < 10; ++i) lens.push_back(1000);
        auto dgrams = UdpSocketPair::make(lens);
        auto iov = UdpSocketPair::iovs(dgrams);
        int failed = 0;
        ASSERT_EQ(static_cast<int>(iov.size()),
                  udp_send_batch(p.tx, iov.data(), static_cast<unsigned>(iov.size()), p.to(), p.to_len(), 1, &failed,
                                 nullptr));
        for (int spins = 0; got.dgrams.size() < dgrams.size() && spins < 200; ++spins) {
            pollfd pf{p.rx, POLLIN, 0};
            if (poll(&pf, 1, 2000) <= 0) break;
            ASSERT_GE(udp_recv_mmsg(p.rx, bufs.data(), 65536, kUdpMmsgMax, gro ? 1 : 0, on_dgram, &got, &gro_reads), 0);
        }
        EXPECT_EQ(dgrams, got.dgrams) << "whole and in order";
        sockaddr_in self{};
        socklen_t slen = sizeof(self);
        getsockname(p.tx, reinterpret_cast<sockaddr *>(&self), &slen);
        for (uint16_t port : got.ports) EXPECT_EQ(self.sin_port, port);
        if (gro) {
            EXPECT_GT(gro_reads, 0u) << "the segmented runs arrive coalesced";
        } else {
            EXPECT_EQ(0u, gro_reads);
        }

        // A datagram larger than the buffer is dropped; the one after it still arrives.
        got = Got{};
        auto pair = UdpSocketPair::make({1500, 400}, 100);
        ASSERT_EQ(1500, sendto(p.tx, pair[0].data(), 1500, 0, p.to(), p.to_len()));
        ASSERT_EQ(400, sendto(p.tx, pair[1].data(), 400, 0, p.to(), p.to_len()));
        for (int spins = 0; got.dgrams.empty() && spins < 200; ++spins) {
            pollfd pf{p.rx, POLLIN, 0};
            if (poll(&pf, 1, 2000) <= 0) break;
            ASSERT_GE(udp_recv_mmsg(p.rx, bufs.data(), 1024, 4, 0, on_dgram, &got, nullptr), 0);
        }
        ASSERT_EQ(1u, got.dgrams.size());
        EXPECT_EQ(pair[1], got.dgrams[0]);
    }
}

}  // namespace
