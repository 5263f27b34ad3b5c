// The end-to-end harness on its own: the wire tap's decryption against the RFC 9001 short-header
// example, the stream pattern, the loop's deadline and a server peer's socket set-up.
#include <gtest/gtest.h>

#include <vector>

#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 9001 A.5: a server's ChaCha20-Poly1305 1-RTT packet with an empty DCID carrying one PING,
// packet number 654360564 encoded in 3 bytes.
TEST(WireTapTest, OpensRfc9001ChachaShortHeaderPacket) {
    WireTap tap;
    tap.init(/*is_client=*/true, /*cid_len=*/0);
    tap.keylog_line("SERVER_TRAFFIC_SECRET_0 00 9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
    tap.set_largest_hint(WireTap::kIn, 654360563);
    std::vector<uint8_t> pkt = unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    tap.observe(WireTap::kIn, pkt.data(), pkt.size());
    EXPECT_EQ(tap.counts(WireTap::kIn).short_decrypted, 1u);
    EXPECT_EQ(tap.frames(WireTap::kIn, kFramePing), 1u);
    // The same bytes as an outgoing packet of this client: no client secret, nothing opened.
    tap.observe(WireTap::kOut, pkt.data(), pkt.size());
    EXPECT_EQ(tap.counts(WireTap::kOut).short_undecrypted, 1u);
    // One flipped ciphertext bit: counted, not opened.
    pkt[10] ^= 1;
    tap.observe(WireTap::kIn, pkt.data(), pkt.size());
    EXPECT_EQ(tap.counts(WireTap::kIn).short_decrypted, 1u);
    EXPECT_EQ(tap.counts(WireTap::kIn).short_undecrypted, 1u);
}

TEST(WireTapTest, CountsLongHeaderVersions) {
    WireTap tap;
    tap.init(true, 8);
    // A Version Negotiation packet and a draft-29 Initial whose Length covers the datagram.
    std::vector<uint8_t> vn = unhex("80000000000101010101");
    tap.observe(WireTap::kIn, vn.data(), vn.size());
    std::vector<uint8_t> init = unhex("c0ff00001d010a010b0003000000");
    tap.observe(WireTap::kIn, init.data(), init.size());
    EXPECT_EQ(tap.counts(WireTap::kIn).versions.at(0), 1u);
    EXPECT_EQ(tap.counts(WireTap::kIn).versions.at(0xff00001du), 1u);
    EXPECT_EQ(tap.counts(WireTap::kIn).long_header, 2u);
}

TEST(PatternTest, AnySplitGivesTheSameBytes) {
    std::vector<uint8_t> whole(1000), parts(1000);
    pattern_fill(4, 12345, whole.data(), whole.size());
    size_t cuts[] = {0, 1, 7, 8, 9, 333, 1000};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        pattern_fill(4, 12345 + cuts[i], parts.data() + cuts[i], cuts[i + 1] - cuts[i]);
    }
    EXPECT_EQ(whole, parts);
    std::vector<uint8_t> other(1000);
    pattern_fill(8, 12345, other.data(), other.size());
    EXPECT_NE(whole, other);
}

TEST(EventLoopTest, RunEndsAtItsDeadline) {
    EventLoop loop;
    uint64_t t0 = mono_us();
    EXPECT_FALSE(loop.run_until([] { return false; }, 30));
    uint64_t took = mono_us() - t0;
    EXPECT_GE(took, 30000u);
    EXPECT_LT(took, 1000000u);
    int calls = 0;
    EXPECT_TRUE(loop.run_until([&] { return ++calls == 3; }, 1000));
}

class HarnessTest : public E2eTest {};

TEST_F(HarnessTest, PeersBindAndStop) {
    PeerOptions so = server_options();
    so.bind = "127.0.0.1:0";
    ASSERT_EQ(server_.start(so), 0) << server_.error();
    EXPECT_GE(server_.fd(), 0);
    EXPECT_NE(server_.local_address(), "127.0.0.1:0");
    PeerOptions bad = server_options();
    bad.bind = "not-an-address";
    UdpPeer other;
    EXPECT_LT(other.start(bad), 0);
    server_.stop();
    EXPECT_EQ(server_.fd(), -1);
    EXPECT_EQ(server_.engine(), nullptr);
}

}  // namespace
}  // namespace halyx::test
