// Bulk stream transfer over loopback UDP: 32 concurrent client streams carry 100 MB in all to the
// server, which must receive every stream whole and in order (equal SHA-256 per stream).
//
// HALYX_E2E_STREAM_BYTES sets the total for quick runs (default 100,000,000 bytes);
// HALYX_E2E_TIMEOUT_S the deadline (default 300 s).
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

class StreamsE2eTest : public E2eTest {};

TEST_F(StreamsE2eTest, ConcurrentStreamsArriveWhole) {
    constexpr uint64_t kStreams = 32;
    const uint64_t total = env_u64("HALYX_E2E_STREAM_BYTES", 100000000);
    const uint64_t timeout_s = env_u64("HALYX_E2E_TIMEOUT_S", 300);
    const uint64_t per_stream = total / kStreams;
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);

    std::vector<uint64_t> ids;
    uint64_t t0 = mono_us();
    for (uint64_t i = 0; i < kStreams; ++i) {
        fnr_stream_t *s = client_.open_stream(conn, per_stream);
        ASSERT_NE(s, nullptr) << "stream " << i;
        ids.push_back(fnr_stream_get_stream_id(s));
    }
    bool done = loop_.run_until([&] { return server_.counters().streams_fin_recv == kStreams; }, timeout_s * 1000);
    double secs = static_cast<double>(mono_us() - t0) / 1e6;
    fprintf(stderr, "[streams] %llu bytes on %llu streams in %.2f s (%.1f Mbit/s)\n",
            static_cast<unsigned long long>(per_stream * kStreams), static_cast<unsigned long long>(kStreams), secs,
            static_cast<double>(server_.counters().stream_bytes_recv) * 8 / secs / 1e6);
    fprintf(stderr, "[streams] STREAM frames sent below the stream's highest offset: %llu, above it: %llu\n",
            static_cast<unsigned long long>(client_.tap().counts(WireTap::kOut).stream_frames_behind),
            static_cast<unsigned long long>(client_.tap().counts(WireTap::kOut).stream_frames_gap));
    ASSERT_TRUE(done) << "server received " << server_.counters().stream_bytes_recv << " of " << per_stream * kStreams
                      << " bytes, " << server_.counters().streams_fin_recv << " FINs";

    EXPECT_TRUE(check_streams_whole(client_, server_, ids, per_stream));
    EXPECT_EQ(server_.counters().streams_peer_opened, kStreams);
    EXPECT_EQ(client_.counters().stream_errors, 0u);
    EXPECT_EQ(server_.counters().stream_errors, 0u);
    EXPECT_EQ(server_.counters().process_errors, 0u);

    close_and_wait(conn);
}

// The receiver of a bulk transfer acknowledges at least every second ack-eliciting packet (RFC
// 9000 13.2.2), also when it reads its datagrams in batches: a sender that sees one ACK per batch
// grows its window slowly and, under loss, learns of it late. With adaptive ACK frequency the
// receiver acknowledges every 10th packet once it has sent 100 ACKs: far fewer ACKs, still never
// fewer than one per 10 packets.
struct AckRateCase {
    const char *name;
    bool adaptive;
    uint64_t every;  // the receiver acknowledges at least every `every` ack-eliciting packets
};

class AckRateE2eTest : public E2eTest, public ::testing::WithParamInterface<AckRateCase> {};

TEST_P(AckRateE2eTest, ReceiverAcknowledgesAtItsFrequency) {
    const AckRateCase &c = GetParam();
    PeerOptions so = server_options();
    so.server_settings = fnr_conn_get_settings_template(0);
    so.server_settings.adaptive_ack_frequency = c.adaptive ? 1 : 0;
    so.have_server_settings = true;
    start(so, client_options());
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    loop_.run_for(200);
    client_.tap().mark();
    server_.tap().mark();
    constexpr uint64_t kBytes = 4000000;
    fnr_stream_t *s = client_.open_stream(conn, kBytes);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 1; }, 30000));
    loop_.run_for(100);
    uint64_t stream_packets = 0;
    for (uint64_t t = 0x08; t <= 0x0f; ++t) stream_packets += client_.tap().frames_since_mark(WireTap::kOut, t);
    const uint64_t acks = server_.tap().frames_since_mark(WireTap::kOut, 0x02) +
                          server_.tap().frames_since_mark(WireTap::kOut, 0x03);
    std::fprintf(stderr, "[acks] %s: %llu STREAM frames, %llu ACK frames back\n", c.name,
                 static_cast<unsigned long long>(stream_packets), static_cast<unsigned long long>(acks));
    ASSERT_GT(stream_packets, 2000u);
    // At the frequency, with room for the last odd ones and the timing of the final packets.
    EXPECT_GE(acks * c.every + 2 * c.every, stream_packets - stream_packets / 20);
    if (c.adaptive) {
        // Clearly fewer than one ACK per two packets: the frequency did rise.
        EXPECT_LT(acks * 4, stream_packets);
    }
    EXPECT_TRUE(check_streams_whole(client_, server_, {fnr_stream_get_stream_id(s)}, kBytes));
}

INSTANTIATE_TEST_SUITE_P(Frequencies, AckRateE2eTest,
                         ::testing::Values(AckRateCase{"every second", false, 2},
                                           AckRateCase{"adaptive", true, 10}),
                         [](const ::testing::TestParamInfo<AckRateCase> &i) {
                             return std::string(i.param.adaptive ? "Adaptive" : "EverySecond");
                         });

// With receive offload one read hands the receiver dozens of datagrams, and the ACKs that fall
// due while they go in are held and leave together after the read: the same ACKs (the rate
// above is unchanged), but far fewer send calls than ACK datagrams. Sent one by one as the
// engine writes them, every ACK costs its own sendmsg.
TEST_F(StreamsE2eTest, AcksOfOneReceiveBatchLeaveTogether) {
    PeerOptions so = server_options();
    PeerOptions co = client_options();
    so.gro = co.gro = true;
    so.gso = co.gso = true;
    start(so, co);
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    loop_.run_for(100);
    server_.tap().mark();
    const uint64_t calls_before = server_.counters().send_calls;
    const uint64_t written_before = server_.counters().dgrams_written;
    constexpr uint64_t kBytes = 4000000;
    fnr_stream_t *s = client_.open_stream(conn, kBytes);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 1; }, 30000));
    loop_.run_for(100);
    const uint64_t calls = server_.counters().send_calls - calls_before;
    const uint64_t written = server_.counters().dgrams_written - written_before;
    const uint64_t acks = server_.tap().frames_since_mark(WireTap::kOut, 0x02);
    std::fprintf(stderr, "[acks] receiver: %llu datagrams (%llu ACK frames) in %llu send calls, %llu reads of several\n",
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(acks),
                 static_cast<unsigned long long>(calls), static_cast<unsigned long long>(server_.counters().gro_reads));
    if (server_.counters().gro_reads == 0) GTEST_SKIP() << "the kernel handed no datagrams together (no UDP_GRO)";
    ASSERT_GT(written, 500u);
    EXPECT_GE(server_.counters().dgrams_held, written / 2);
    EXPECT_LE(calls * 2, written);
    EXPECT_EQ(0u, server_.counters().write_errors);
    EXPECT_TRUE(check_streams_whole(client_, server_, {fnr_stream_get_stream_id(s)}, kBytes));
}

}  // namespace
}  // namespace halyx::test
