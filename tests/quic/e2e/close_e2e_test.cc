// How connections end, seen on the wire: an application close sends at most three
// CONNECTION_CLOSE packets however much the peer keeps sending; an idle connection closes by
// itself without any; a restarted server with the same stateless-reset key resets the client's
// old connection (and one with another key does not); an unknown version gets a Version
// Negotiation answer; a client that moves to a new port draws exactly one PATH_CHALLENGE,
// whose one answer moves the server's path; and a blackout shorter than the idle period does not
// end a connection with data outstanding (the backed-off probes keep coming inside it).
//
// Frames are counted by the peers' wire taps, which decrypt every 1-RTT packet sent or received
// with the secrets from the TLS key log (see tests/support/udp_peer.h).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quic/multipath/path.h"
#include "quic/transport/conn_ops.h"
#include "tests/quic/e2e/e2e_fixture.h"
#include "tests/support/impair_relay.h"

namespace halyx::test {
namespace {

class CloseE2eTest : public E2eTest {
protected:
    void TearDown() override {
        E2eTest::TearDown();
        relay_.stop();
    }
    ImpairRelay relay_;
};

TEST_F(CloseE2eTest, CloseSendsAtMostThreeConnectionClose) {
    start();
    ImpairRelayConfig rc;
    rc.up.delay_us = rc.down.delay_us = 10000;
    ASSERT_EQ(relay_.start(rc, "127.0.0.1:0", server_.local_address()), 0);
    fnr_conn_t *conn = handshake(relay_.listen_address());
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(client_.open_stream(conn, 100000), nullptr);
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 1; }, 5000));

    // The server closes while the client never hears of it and keeps sending PINGs.
    relay_.set_blackhole(ImpairDir::down, true);
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    server_.tap().mark();
    uint64_t written_at_close = server_.counters().dgrams_written;
    uint64_t written_while_closing = 0, heard_while_closing = 0;
    ASSERT_EQ(server_.close(scs->conn), 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        EXPECT_EQ(client_.ping(conn, nullptr), 0);
        gone = loop_.run_until(
            [&] {
                if (server_.counters().conns_closed == 0) {
                    written_while_closing = server_.counters().dgrams_written - written_at_close;
                    heard_while_closing = server_.tap().datagrams_since_mark(WireTap::kIn);
                }
                return server_.counters().conns_closed == 1;
            },
            20);
    }
    ASSERT_TRUE(gone) << "the closing server connection never ended";
    uint64_t cc = server_.tap().frames_since_mark(WireTap::kOut, kFrameConnClose) +
                  server_.tap().frames_since_mark(WireTap::kOut, kFrameConnCloseApp);
    fprintf(stderr, "[close] CONNECTION_CLOSE frames %llu, datagrams heard %llu and written %llu while closing\n",
            static_cast<unsigned long long>(cc), static_cast<unsigned long long>(heard_while_closing),
            static_cast<unsigned long long>(written_while_closing));
    EXPECT_GE(heard_while_closing, 4u) << "the client did not keep sending while the server was closing";
    EXPECT_GE(cc, 1u);
    EXPECT_LE(cc, 3u);
    EXPECT_LE(written_while_closing, 3u) << "datagrams written by the closing connection";
    EXPECT_GT(server_.tap().counts(WireTap::kOut).short_decrypted, 0u) << "the tap opened nothing";
}

TEST_F(CloseE2eTest, IdleConnectionClosesSilently) {
    PeerOptions so = server_options();
    so.server_settings = fnr_conn_get_settings_template(0);
    so.server_settings.idle_time_out = 1000;
    so.have_server_settings = true;
    start(so, client_options());
    fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
    s.idle_time_out = 1000;
    fnr_conn_t *conn = handshake("", &s);
    ASSERT_NE(conn, nullptr);
    uint64_t t0 = mono_us();
    // Let the post-handshake exchange settle before counting.
    loop_.run_for(100);
    client_.tap().mark();
    server_.tap().mark();
    ASSERT_TRUE(loop_.run_until(
        [&] { return client_.counters().conns_closed == 1 && server_.counters().conns_closed == 1; }, 6000));
    uint64_t took_ms = (mono_us() - t0) / 1000;
    EXPECT_GE(took_ms, 900u);
    EXPECT_LE(took_ms, 4000u);
    for (UdpPeer *p : {&client_, &server_}) {
        EXPECT_EQ(p->tap().frames_since_mark(WireTap::kOut, kFrameConnClose) +
                      p->tap().frames_since_mark(WireTap::kOut, kFrameConnCloseApp),
                  0u);
        EXPECT_GT(p->tap().counts(WireTap::kOut).short_decrypted, 0u) << "the tap opened nothing";
    }
}

// The client sends a stream over a 200 ms path whose client-to-server direction then goes dark
// for 5 s of a 6 s idle period. The client's PTO (about 230 ms there) doubled after every expiry
// would probe at about 3.6 s and then only at about 7.2 s, after the server's idle timer ended the
// connection; held to a tenth of the idle period, a probe follows within 0.6 s of the blackout's
// end and the transfer goes on.
TEST_F(CloseE2eTest, BlackoutShorterThanTheIdlePeriodKeepsTheConnection) {
    constexpr uint64_t kIdleMs = 6000;
    PeerOptions so = server_options();
    so.server_settings = fnr_conn_get_settings_template(0);
    so.server_settings.idle_time_out = kIdleMs;
    so.have_server_settings = true;
    start(so, client_options());
    ImpairRelayConfig rc;
    rc.up.delay_us = rc.down.delay_us = 100000;
    ASSERT_EQ(relay_.start(rc, "127.0.0.1:0", server_.local_address()), 0);
    fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
    s.idle_time_out = kIdleMs;
    fnr_conn_t *conn = handshake(relay_.listen_address(), &s);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(client_.open_stream(conn, 1ULL << 32), nullptr);
    // Enough acknowledgements for the RTT estimate to settle near 200 ms.
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().stream_bytes_recv >= (2u << 20); }, 15000));

    relay_.set_blackhole(ImpairDir::up, true);
    loop_.run_for(5000);
    relay_.set_blackhole(ImpairDir::up, false);
    const uint64_t before = server_.counters().stream_bytes_recv;
    const uint64_t dark = relay_.counters(ImpairDir::up).dropped_blackhole;
    bool going = loop_.run_until(
        [&] {
            return server_.counters().stream_bytes_recv >= before + (1u << 20) || server_.counters().conns_closed != 0 ||
                   client_.counters().conns_closed != 0;
        },
        5000);
    fprintf(stderr, "[blackout] %llu datagrams dropped in the dark, %llu bytes received after it\n",
            static_cast<unsigned long long>(dark),
            static_cast<unsigned long long>(server_.counters().stream_bytes_recv - before));
    EXPECT_TRUE(going) << "the transfer did not resume";
    EXPECT_EQ(server_.counters().conns_closed, 0u) << "the server's connection ended";
    EXPECT_EQ(client_.counters().conns_closed, 0u) << "the client's connection ended";
    EXPECT_GE(server_.counters().stream_bytes_recv, before + (1u << 20));
}

struct ResetCase {
    const char *name;
    uint8_t restart_key_byte;   // the restarted server's key is 32 bytes of this value
    bool expect_reset;
};

class StatelessResetE2eTest : public CloseE2eTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(StatelessResetE2eTest, RestartedServer) {
    PeerOptions so = server_options();
    memset(so.reset_key, 0x5a, sizeof(so.reset_key));
    so.reset_key_len = sizeof(so.reset_key);
    start(so, client_options());
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    loop_.run_for(100);

    // The server process "restarts" on the same address, knowing nothing of the connection.
    std::string addr = server_.local_address();
    server_.stop();
    PeerOptions so2 = so;
    so2.bind = addr;
    memset(so2.reset_key, GetParam().restart_key_byte, sizeof(so2.reset_key));
    ASSERT_EQ(server_.start(so2), 0) << server_.error();

    ASSERT_NE(client_.open_stream(conn, 4000), nullptr);
    bool reset = loop_.run_until([&] { return client_.counters().closing_notify >= 1; }, 3000);
    EXPECT_GE(server_.counters().resets_sent, 1u);
    EXPECT_EQ(server_.counters().conns_created, 0u);
    if (GetParam().expect_reset) {
        ASSERT_TRUE(reset) << "no close after the reset";
        EXPECT_EQ(client_.counters().last_closing_err, 641u);
        EXPECT_TRUE(loop_.run_until([&] { return client_.counters().conns_closed == 1; }, 3000));
    } else {
        EXPECT_FALSE(reset) << "closed with 0x" << std::hex << client_.counters().last_closing_err
                            << " on a reset under another key";
    }
}

const ResetCase kResetCases[] = {
    {"same_key", 0x5a, true},
    {"other_key", 0xa5, false},
};
INSTANTIATE_TEST_SUITE_P(Keys, StatelessResetE2eTest, ::testing::ValuesIn(kResetCases),
                         [](const ::testing::TestParamInfo<ResetCase> &i) { return std::string(i.param.name); });

TEST_F(CloseE2eTest, UnknownVersionGetsVersionNegotiation) {
    ASSERT_EQ(server_.start(server_options()), 0) << server_.error();
    loop_.add(&server_);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)), 0);

    // An Initial-shaped 1200-byte datagram of version 0x1a2a3a4a.
    const uint8_t dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t scid[8] = {9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> pkt = {0xc3, 0x1a, 0x2a, 0x3a, 0x4a, 8};
    pkt.insert(pkt.end(), dcid, dcid + 8);
    pkt.push_back(8);
    pkt.insert(pkt.end(), scid, scid + 8);
    pkt.push_back(0);  // token length
    size_t rest = 1200 - pkt.size() - 2;
    pkt.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
    pkt.push_back(static_cast<uint8_t>(rest));
    pkt.resize(1200, 0);
    ASSERT_EQ(sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr *>(&server_.local_addr()),
                     server_.local_len()),
              1200);

    std::vector<uint8_t> vn(1500);
    ssize_t n = -1;
    bool got = loop_.run_until(
        [&] {
            n = recv(fd, vn.data(), vn.size(), 0);
            return n > 0;
        },
        2000);
    close(fd);
    ASSERT_TRUE(got) << "no answer";
    ASSERT_GE(n, 1 + 4 + 1 + 8 + 1 + 8 + 4);
    EXPECT_TRUE(vn[0] & 0x80);
    EXPECT_EQ(0u, (vn[1] | vn[2] | vn[3] | vn[4]));
    ASSERT_EQ(vn[5], 8);
    EXPECT_EQ(0, memcmp(&vn[6], scid, 8)) << "the answer goes to the sender's source ID";
    ASSERT_EQ(vn[14], 8);
    EXPECT_EQ(0, memcmp(&vn[15], dcid, 8));
    std::vector<uint32_t> versions;
    for (ssize_t i = 23; i + 4 <= n; i += 4) {
        versions.push_back((uint32_t{vn[i]} << 24) | (uint32_t{vn[i + 1]} << 16) | (uint32_t{vn[i + 2]} << 8) |
                           vn[i + 3]);
    }
    EXPECT_NE(std::find(versions.begin(), versions.end(), 0x00000001u), versions.end());
    EXPECT_EQ(std::find(versions.begin(), versions.end(), 0x1a2a3a4au), versions.end());
    EXPECT_EQ(server_.counters().conns_created, 0u);
}

TEST_F(CloseE2eTest, RebindingDrawsOnePathChallenge) {
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    fnr_stream_t *first = client_.open_stream(conn, 300000);
    ASSERT_NE(first, nullptr);
    uint64_t first_id = fnr_stream_get_stream_id(first);
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 1; }, 10000));

    std::string old_addr = client_.local_address();
    server_.tap().mark();
    client_.tap().mark();
    ASSERT_EQ(client_.rebind("127.0.0.1:0"), 0);
    ASSERT_NE(client_.local_address(), old_addr);
    // Traffic from the new address: a stream and a few PINGs over half a second.
    fnr_stream_t *second = client_.open_stream(conn, 2000000);
    ASSERT_NE(second, nullptr);
    uint64_t second_id = fnr_stream_get_stream_id(second);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client_.ping(conn, nullptr), 0);
        loop_.run_for(100);
    }
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 2; }, 10000));
    EXPECT_TRUE(check_streams_whole(client_, server_, {first_id}, 300000));
    EXPECT_TRUE(check_streams_whole(client_, server_, {second_id}, 2000000));
    EXPECT_EQ(server_.tap().frames_since_mark(WireTap::kOut, kFramePathChallenge), 1u);
    EXPECT_GE(client_.tap().frames_since_mark(WireTap::kOut, kFramePathResponse), 1u);
    EXPECT_EQ(client_.counters().conns_closed, 0u);
}

// An idle client whose port changes sends one PING from the new address and answers the
// server's PATH_CHALLENGE, then goes quiet: that single response moves the server's path, and
// what the server sends next reaches the new socket (the old one is closed). The amplification
// limit kept that challenge small, so once it is answered the server sends one more, padded, to
// learn that the new address carries full-size datagrams; the client answers it too. Nothing
// else sends a challenge or a response, on loss or as a probe.
TEST_F(CloseE2eTest, IdleClientRebindingMovesOnItsOneResponse) {
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    loop_.run_for(300);   // the handshake's last acknowledgements settle: both sides are idle
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    fnr_conn_t *sconn = scs->conn;
    auto server_peer = [&] {
        sockaddr_storage ss{};
        memcpy(&ss, sconn->conn_initial_path->peer_addr,
               std::min<size_t>(sizeof(ss), sconn->conn_initial_path->peer_addrlen));
        return impair_format_address(ss);
    };
    ASSERT_EQ(server_peer(), client_.local_address());

    server_.tap().mark();
    client_.tap().mark();
    ASSERT_EQ(client_.rebind("127.0.0.1:0"), 0);
    const std::string moved_to = client_.local_address();
    EXPECT_EQ(client_.ping(conn, nullptr), 0);
    ASSERT_TRUE(loop_.run_until([&] { return server_peer() == moved_to; }, 5000))
        << "the server still sends to " << server_peer();
    loop_.run_for(1500);   // long enough for a lost-packet repair or a PTO probe to show
    EXPECT_EQ(server_.tap().frames_since_mark(WireTap::kOut, kFramePathChallenge), 2u);
    EXPECT_EQ(client_.tap().frames_since_mark(WireTap::kOut, kFramePathResponse), 2u);
    // The challenge went to an address not validated yet: no more than three times what had come
    // from there (the PING's small datagram), so it was not padded to 1200 bytes.
    const fnr_path_t *path = sconn->conn_initial_path;
    std::printf("from the new address %llu bytes, to it %llu bytes before it was validated\n",
                static_cast<unsigned long long>(path->rebinding_bytes_recvd),
                static_cast<unsigned long long>(path->rebinding_bytes_sent));
    EXPECT_GT(path->rebinding_bytes_sent, 0u);
    EXPECT_LE(path->rebinding_bytes_sent, 3 * path->rebinding_bytes_recvd);

    server_.send_datagrams(sconn, 5, 200);
    ConnState *ccs = client_.conn_state(conn);
    ASSERT_NE(ccs, nullptr);
    EXPECT_TRUE(loop_.run_until([&] { return ccs->dgram_recv == 5; }, 5000)) << ccs->dgram_recv;
    EXPECT_EQ(client_.counters().conns_closed, 0u);
}

// A client that moved probes the server from its new address: the server's PATH_RESPONSE comes
// back to that address (the old socket is closed, so an answer sent on the validated path is
// lost), within three times what came from there, whether the challenge came padded to full
// size or in a small datagram.
class ChallengeFromNewAddress : public CloseE2eTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ChallengeFromNewAddress, IsAnsweredThere) {
    const size_t challenge_datagram = GetParam();   // 0: padded to full size
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    loop_.run_for(300);
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    fnr_conn_t *sconn = scs->conn;

    server_.tap().mark();
    client_.tap().mark();
    ASSERT_EQ(client_.rebind("127.0.0.1:0"), 0);
    size_t sent = 0;
    ASSERT_EQ(fnr_conn_send_path_challenge(conn, conn->conn_initial_path, challenge_datagram, &sent), 0);
    if (challenge_datagram != 0) {
        EXPECT_LE(sent, challenge_datagram);
    }
    EXPECT_TRUE(loop_.run_until(
        [&] { return client_.tap().frames_since_mark(WireTap::kIn, kFramePathResponse) >= 1; }, 3000))
        << "no PATH_RESPONSE reached the new address";
    const fnr_path_t *path = sconn->conn_initial_path;
    EXPECT_GE(server_.tap().frames_since_mark(WireTap::kOut, kFramePathResponse), 1u);
    EXPECT_LE(path->rebinding_bytes_sent, 3 * path->rebinding_bytes_recvd);
    EXPECT_EQ(client_.counters().conns_closed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChallengeFromNewAddress, ::testing::Values(size_t{0}, size_t{80}));

}  // namespace
}  // namespace halyx::test
