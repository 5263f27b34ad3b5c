// Batch I/O across a real link: two network namespaces joined by a veth pair (sender
// 198.18.50.1, receiver 198.18.50.2). A segmented send crosses the link whole and is read back
// as one offloaded buffer or as separate datagrams; a segment size the link cannot carry is
// refused by the kernel and the batch falls back to sendmmsg; and a sender held back by a tbf
// rate with a small send buffer sees partial batches and would-block results, after which the
// caller's offers of the rest deliver every datagram exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "tests/tunnel/netns_fixture.h"
#include "tests/tunnel/udp_socket_pair.h"
#include "tunnel/udp_batch.h"

namespace {

using namespace halyx::test;

constexpr const char *kSender = "198.18.50.1";
constexpr const char *kReceiver = "198.18.50.2";

class BatchOverVeth : public NetnsTest {
protected:
    BatchOverVeth() : NetnsTest("hubn") {}

    void SetUp() override
    {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        a_ = ns("a");
        b_ = ns("b");
        const std::string da = dev("hua"), db = dev("hub");
        ASSERT_EQ(0, sh("ip link add " + da + " netns " + a_ + " type veth peer name " + db + " netns " + b_));
        ASSERT_TRUE(run(a_, "ip addr add " + std::string(kSender) + "/24 dev " + da));
        ASSERT_TRUE(run(b_, "ip addr add " + std::string(kReceiver) + "/24 dev " + db));
        ASSERT_TRUE(run(a_, "ip link set " + da + " up"));
        ASSERT_TRUE(run(b_, "ip link set " + db + " up"));
        dev_a_ = da;
    }

    std::unique_ptr<UdpSocketPair> pair() const
    {
        auto p = std::make_unique<UdpSocketPair>(IPPROTO_UDP, kSender, kReceiver, a_, b_);
        EXPECT_TRUE(p->ok());
        return p;
    }

    std::string a_, b_, dev_a_;
};

TEST_F(BatchOverVeth, SegmentedSendReadBackWithAndWithoutReceiveOffload)
{
    for (bool gro : {true, false}) {
        SCOPED_TRACE(gro ? "with receive offload" : "without receive offload");
        auto p = pair();
        ASSERT_TRUE(p->ok());
        if (gro) {
            ASSERT_EQ(0, halyx_udp_enable_gro(p->rx));
        }
        auto dgrams = UdpSocketPair::make({1200, 1200, 800});
        auto iov = UdpSocketPair::iovs(dgrams);
        udp_send_stats_t st{};
        int failed = 0;
        ASSERT_EQ(3, udp_send_batch(p->tx, iov.data(), 3, p->to(), p->to_len(), 1, &failed, &st));
        EXPECT_EQ(1u, st.sends);
        EXPECT_EQ(0, failed);
        auto bufs = p->drain(3);
        EXPECT_EQ(dgrams, UdpSocketPair::split(bufs));
        if (gro) {
            ASSERT_EQ(1u, bufs.size());
            EXPECT_EQ(3200u, bufs[0].data.size());
            EXPECT_EQ(1200u, bufs[0].segment);
        } else {
            ASSERT_EQ(3u, bufs.size());
            for (const RecvBuf &b : bufs) EXPECT_EQ(0u, b.segment);
        }
    }
}

// The veth's MTU is 1500: a segment of 1600 bytes cannot leave segmented (EMSGSIZE, EINVAL on
// older kernels), so the batch
// goes through sendmmsg (each datagram fragmented by IP) and the socket stays on sendmmsg.
TEST_F(BatchOverVeth, SegmentLargerThanTheLinkFallsBackToSendmmsg)
{
    auto p = pair();
    ASSERT_TRUE(p->ok());
    auto dgrams = UdpSocketPair::make({1600, 1600, 1600});
    auto iov = UdpSocketPair::iovs(dgrams);
    int failed = 0;
    udp_send_stats_t st{};
    ASSERT_EQ(3, udp_send_batch(p->tx, iov.data(), 3, p->to(), p->to_len(), 1, &failed, &st));
    EXPECT_TRUE(failed == EMSGSIZE || failed == EINVAL) << strerror(failed);
    EXPECT_EQ(1u, st.sends);
    EXPECT_EQ(dgrams, UdpSocketPair::split(p->drain(3)));

    auto more = UdpSocketPair::make({1000, 1000}, 3);
    auto iov2 = UdpSocketPair::iovs(more);
    ASSERT_EQ(2, udp_send_batch(p->tx, iov2.data(), 2, p->to(), p->to_len(), 1, &failed, &st));
    EXPECT_EQ(2u, st.sends);
    EXPECT_EQ(more, UdpSocketPair::split(p->drain(2)));
}

// A socket that forbids fragmentation has a datagram larger than the link refused (EMSGSIZE),
// where a plain one had it cut into IP fragments, which a QUIC datagram must never be and which
// middleboxes drop.
TEST_F(BatchOverVeth, NoFragmentSocketRefusesWhatTheLinkCannotCarry)
{
    const std::vector<uint8_t> big(1600, 0x5a), fits(1400, 0xa5);
    for (bool no_fragment : {false, true}) {
        SCOPED_TRACE(no_fragment ? "fragmentation forbidden" : "plain socket");
        auto p = pair();
        ASSERT_TRUE(p->ok());
        if (no_fragment) {
            ASSERT_EQ(0, halyx_udp_set_no_fragment(p->tx, AF_INET));
            int v = -1;
            socklen_t len = sizeof v;
            ASSERT_EQ(0, getsockopt(p->tx, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len));
            EXPECT_EQ(IP_PMTUDISC_PROBE, v);
        }
        const ssize_t n = sendto(p->tx, big.data(), big.size(), 0, p->to(), p->to_len());
        if (no_fragment) {
            EXPECT_EQ(-1, n);
            EXPECT_EQ(EMSGSIZE, errno);
        } else {
            EXPECT_EQ(static_cast<ssize_t>(big.size()), n) << strerror(errno);
            EXPECT_EQ(1u, p->drain(1).size());
        }
        // What fits leaves either way.
        ASSERT_EQ(static_cast<ssize_t>(fits.size()), sendto(p->tx, fits.data(), fits.size(), 0, p->to(), p->to_len()));
        const auto got = p->drain(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(fits, got[0].data);
    }
}

// With fragmentation forbidden, segments larger than the link are refused one by one (lost, as
// any refused datagram) and what fits still leaves segmented: the socket keeps segmentation,
// where a refused run used to turn it off for good.
TEST_F(BatchOverVeth, NoFragmentSocketLosesOversizeSegmentsAndKeepsSegmenting)
{
    auto p = pair();
    ASSERT_TRUE(p->ok());
    ASSERT_EQ(0, halyx_udp_set_no_fragment(p->tx, AF_INET));
    auto dgrams = UdpSocketPair::make({1600, 1600, 1600, 800});
    auto iov = UdpSocketPair::iovs(dgrams);
    int failed = 0;
    udp_send_stats_t st{};
    ASSERT_EQ(4, udp_send_batch(p->tx, iov.data(), 4, p->to(), p->to_len(), 1, &failed, &st));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(3u, st.refused);
    EXPECT_EQ(EMSGSIZE, st.refused_errno);
    const auto got = p->drain(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(dgrams[3], got[0].data);

    auto more = UdpSocketPair::make({1000, 1000, 1000}, 4);
    auto iov2 = UdpSocketPair::iovs(more);
    const uint64_t sends = st.sends;
    ASSERT_EQ(3, udp_send_batch(p->tx, iov2.data(), 3, p->to(), p->to_len(), 1, &failed, &st));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(sends + 1, st.sends);   // one segmented send
    EXPECT_EQ(more, UdpSocketPair::split(p->drain(3)));
}

struct Offer {
    int partial = 0;       // batches of which only a part left
    int would_block = 0;   // -3 results
};

// offer_all: offers `dgrams` in batches of 32 the way the engine does after a short write: the
// unsent rest again, waiting for the socket to be writable after -3.
::testing::AssertionResult offer_all(UdpSocketPair &p, std::vector<iovec> &iov, bool gso, Offer *o)
{
    int failed = 0;
    size_t next = 0;
    for (int rounds = 0; next < iov.size(); ++rounds) {
        if (rounds > 100000) return ::testing::AssertionFailure() << "no progress at " << next;
        const unsigned k = static_cast<unsigned>(std::min<size_t>(32, iov.size() - next));
        int r = udp_send_batch(p.tx, iov.data() + next, k, p.to(), p.to_len(), gso ? 1 : 0, &failed, nullptr);
        if (r == -3) {
            ++o->would_block;
            pollfd pf{p.tx, POLLOUT, 0};
            if (poll(&pf, 1, 5000) != 1) return ::testing::AssertionFailure() << "never writable again";
            continue;
        }
        if (r <= 0) return ::testing::AssertionFailure() << "batch failed: " << r << " " << strerror(errno);
        if (static_cast<unsigned>(r) < k) ++o->partial;
        next += static_cast<size_t>(r);
    }
    if (failed != 0) return ::testing::AssertionFailure() << "segmentation refused: " << strerror(failed);
    return ::testing::AssertionSuccess();
}

TEST_F(BatchOverVeth, PartialBatchesAndWouldBlockLoseAndRepeatNothing)
{
    ASSERT_TRUE(run(a_, "tc qdisc add dev " + dev_a_ + " root tbf rate 40mbit burst 16kb limit 8mb"));
    for (bool gso : {false, true}) {
        SCOPED_TRACE(gso ? "segmented" : "sendmmsg");
        auto p = pair();
        ASSERT_TRUE(p->ok());
        int small = 4096;   // the kernel doubles it; packets held in the qdisc keep it full
        ASSERT_EQ(0, setsockopt(p->tx, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
        // Runs of eight (seven of 1200 and one of 800) so a segmented batch can leave in part.
        std::vector<size_t> lens;
        for (int i = 0; i < 320; ++i) lens.push_back(i % 8 == 7 ? 800 : 1200);
        auto dgrams = UdpSocketPair::make(lens);
        auto iov = UdpSocketPair::iovs(dgrams);
        Offer o;
        ASSERT_TRUE(offer_all(*p, iov, gso, &o));
        EXPECT_GT(o.would_block, 0);
        EXPECT_GT(o.partial, 0);
        EXPECT_TRUE(exactly_once(dgrams, UdpSocketPair::split(p->drain(dgrams.size(), 5000))));
    }
}

// A firewall rule in the sender's own OUTPUT chain refuses datagrams (EPERM): a refused
// datagram is taken (it is lost, and counted), the datagrams after it still leave, and only a
// batch of which not one left says so (kUdpSendRefused). A peer the sender has no route to at
// all is a failure with nothing taken.
TEST_F(BatchOverVeth, RefusedDatagramsAreTakenAndTheRestStillLeave)
{
    for (bool gso : {false, true}) {
        SCOPED_TRACE(gso ? "segmented" : "sendmmsg");
        auto p = pair();
        ASSERT_TRUE(p->ok());
        // Every second datagram dropped (by its IP length: payload and 28 bytes of headers);
        // lengths that grow, so that each leaves on its own.
        for (int len : {800, 1000, 1200}) {
            ASSERT_TRUE(run(a_, "iptables -A OUTPUT -p udp -m length --length " + std::to_string(len + 28) + " -j DROP"));
        }
        auto dgrams = UdpSocketPair::make({700, 800, 900, 1000, 1100, 1200});
        auto iov = UdpSocketPair::iovs(dgrams);
        int failed = 0;
        udp_send_stats_t st{};
        EXPECT_EQ(6, udp_send_batch(p->tx, iov.data(), 6, p->to(), p->to_len(), gso ? 1 : 0, &failed, &st));
        EXPECT_EQ(3u, st.refused);
        EXPECT_EQ(EPERM, st.refused_errno);
        EXPECT_EQ(3u, st.datagrams);
        const auto got = UdpSocketPair::split(p->drain(3, 3000));
        ASSERT_EQ(3u, got.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(dgrams[2 * i], got[i]) << i;

        // Everything dropped: nothing left, and the batch says so.
        ASSERT_TRUE(run(a_, "iptables -F OUTPUT"));
        ASSERT_TRUE(run(a_, "iptables -A OUTPUT -p udp -j DROP"));
        auto same = UdpSocketPair::make({1200, 1200, 1200, 1200});
        auto iov2 = UdpSocketPair::iovs(same);
        udp_send_stats_t st2{};
        errno = 0;
        EXPECT_EQ(kUdpSendRefused, udp_send_batch(p->tx, iov2.data(), 4, p->to(), p->to_len(), gso ? 1 : 0, &failed, &st2));
        EXPECT_EQ(EPERM, errno);
        EXPECT_EQ(4u, st2.refused);
        EXPECT_EQ(0u, st2.datagrams);
        EXPECT_EQ(0, failed) << "a refusal is no reason to give up segmentation";
        ASSERT_TRUE(run(a_, "iptables -F OUTPUT"));
        EXPECT_TRUE(UdpSocketPair::split(p->drain(1, 200)).empty());
    }
    // No route to the peer: the socket can never reach it.
    auto p = pair();
    ASSERT_TRUE(p->ok());
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    inet_pton(AF_INET, "203.0.113.9", &far.sin_addr);
    auto d = UdpSocketPair::make({500});
    auto iov = UdpSocketPair::iovs(d);
    errno = 0;
    EXPECT_EQ(kUdpSendFailed, udp_send_batch(p->tx, iov.data(), 1, reinterpret_cast<sockaddr *>(&far), sizeof far, 0,
                                             nullptr, nullptr));
    EXPECT_EQ(ENETUNREACH, errno);
}

}  // namespace
