// 1-RTT key updates end to end through the impairment relay (loss, duplication and reordering
// both ways, so packets of the old phase keep arriving after a change): one side initiates
// every update (a packet threshold), the other only follows; a run of streams over one
// connection, each echoed back by the server, goes through hundreds of updates and every stream
// arrives whole both ways. (A side that only acknowledges cannot initiate: an update waits for
// an acknowledgement of a packet of the current phase, RFC 9001 6.1.)
//
// HALYX_E2E_SEED seeds the relay (default 42; printed on failure); HALYX_E2E_KEY_UPDATES sets
// the updates to reach (default 200), HALYX_E2E_TIMEOUT_S the deadline (default 90 s).
#include <gtest/gtest.h>

#include <cstdio>

#include "quic/transport/conn.h"
#include "tests/quic/e2e/relayed_fixture.h"

namespace halyx::test {
namespace {

enum class Initiator { client, server };

class KeyUpdateE2eTest : public RelayedE2eTest, public ::testing::WithParamInterface<Initiator> {
protected:
    // Settings of one side: updates every `threshold` packets (0: never by count), and a 1 ms
    // max_ack_delay so that the 3-PTO gate between updates stays short.
    static fnr_conn_settings_t settings(uint64_t threshold) {
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.max_datagram_frame_size = 1400;
        s.keyupdate_pkt_threshold = threshold;
        s.max_ack_delay = 1;
        return s;
    }
};

TEST_P(KeyUpdateE2eTest, HundredsOfUpdatesInOneTransfer) {
    const bool client_starts = GetParam() == Initiator::client;
    constexpr uint64_t kThreshold = 64;
    PeerOptions so = server_options();
    so.server_settings = settings(client_starts ? 0 : kThreshold);
    so.have_server_settings = true;
    so.echo = true;  // data both ways: each side has packets of its own for the peer to acknowledge
    start(so, client_options());
    start_lossy_relay(0.02);
    const fnr_conn_settings_t cs = settings(client_starts ? kThreshold : 0);
    fnr_conn_t *conn = handshake(relay_.listen_address(), &cs);
    ASSERT_NE(conn, nullptr);
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    fnr_conn_t *sconn = scs->conn;

    const uint64_t want = env_u64("HALYX_E2E_KEY_UPDATES", 200);
    const uint64_t deadline = mono_us() + env_u64("HALYX_E2E_TIMEOUT_S", 90) * 1000000;
    constexpr uint64_t kStreamBytes = 1 << 20;
    std::vector<uint64_t> ids;
    // When either side last changed phase: a stall shows as a long quiet time before the
    // deadline, a slow machine as changes up to it.
    uint64_t last_cnt = 0, last_change = mono_us();
    // Streams one after another until both sides went through `want` phase changes.
    while (conn->pkt_crypto.key_update.key_update_cnt < want && mono_us() < deadline) {
        fnr_stream_t *s = client_.open_stream(conn, kStreamBytes);
        ASSERT_NE(s, nullptr);
        ids.push_back(fnr_stream_get_stream_id(s));
        const uint64_t fins = ids.size();
        ASSERT_TRUE(loop_.run_until(
            [&] {
                const uint64_t cnt = conn->pkt_crypto.key_update.key_update_cnt + sconn->pkt_crypto.key_update.key_update_cnt;
                if (cnt != last_cnt) {
                    last_cnt = cnt;
                    last_change = mono_us();
                }
                return (server_.counters().streams_fin_recv == fins && client_.counters().streams_fin_recv == fins) ||
                       server_.counters().closing_notify > 0 || client_.counters().closing_notify > 0;
            },
            (deadline - std::min(deadline, mono_us())) / 1000 + 1))
            << "stream " << ids.back() << " not done; updates client " << conn->pkt_crypto.key_update.key_update_cnt
            << " (phase " << conn->pkt_crypto.key_update.send_key_phase << "/" << conn->pkt_crypto.key_update.recv_key_phase
            << " confirmed " << int(conn->pkt_crypto.key_update.confirmed) << ") server "
            << sconn->pkt_crypto.key_update.key_update_cnt << " (phase " << sconn->pkt_crypto.key_update.send_key_phase
            << "/" << sconn->pkt_crypto.key_update.recv_key_phase << " confirmed "
            << int(sconn->pkt_crypto.key_update.confirmed) << "); no phase change for the last "
            << (mono_us() - last_change) / 1000 << " ms";
        ASSERT_EQ(server_.counters().closing_notify, 0u)
            << "server closed with 0x" << std::hex << server_.counters().last_closing_err;
    }
    const fnr_key_update_t &cku = conn->pkt_crypto.key_update;
    const fnr_key_update_t &sku = sconn->pkt_crypto.key_update;
    fprintf(stderr, "[key update, %s starts] %u updates (server %u) over %zu streams, seed %llu\n",
            client_starts ? "client" : "server", cku.key_update_cnt, sku.key_update_cnt, ids.size(),
            static_cast<unsigned long long>(relay_.seed()));
    EXPECT_GE(cku.key_update_cnt, want);
    // The follower changed phase with the initiator every time (at most the last one pending).
    EXPECT_LE(cku.key_update_cnt - std::min(cku.key_update_cnt, sku.key_update_cnt), 1u);
    EXPECT_LE(sku.key_update_cnt - std::min(sku.key_update_cnt, cku.key_update_cnt), 1u);
    EXPECT_TRUE(check_streams_whole(client_, server_, ids, kStreamBytes));
    EXPECT_TRUE(check_streams_whole(server_, client_, ids, kStreamBytes)) << "the echo";
    EXPECT_EQ(client_.counters().closing_notify + server_.counters().closing_notify, 0u);
    EXPECT_EQ(conn->conn_err, 0u);
    EXPECT_EQ(sconn->conn_err, 0u);
    for (ImpairDir d : {ImpairDir::up, ImpairDir::down}) {
        EXPECT_GT(relay_.counters(d).reordered, 0u);
        EXPECT_GT(relay_.counters(d).dropped_loss, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Initiators, KeyUpdateE2eTest, ::testing::Values(Initiator::client, Initiator::server),
                         [](const ::testing::TestParamInfo<Initiator> &i) {
                             return i.param == Initiator::client ? std::string("client") : std::string("server");
                         });

}  // namespace
}  // namespace halyx::test
