// The tunnel client against a small CONNECT-IP server over real UDP on loopback: authentication
// headers, address assignment from capsules (also split at every byte), datagrams both ways,
// refusals and timeouts ending in tunnel_closed and the reconnect backoff, and back-pressure
// across a reconnect.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tests/tunnel/client_fixture.h"
#include "tests/tunnel/ip_packets.h"
#include "tcplane/stack/tcp.h"
#include "tests/tcplane/stack/tcp_segment_builder.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {
namespace {

const uint8_t kOwn[4] = {10, 77, 0, 2};
const uint8_t kFar[4] = {10, 77, 9, 9};

class ClientUdp : public MiniServerClientTest {
protected:
    void SetUp() override
    {
        MiniServerClientTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(halyx_config_set_auth_key(cfg, "sekrit-key"), 0);
        ASSERT_EQ(halyx_config_set_auth_username(cfg, "alice"), 0);
        ASSERT_EQ(halyx_config_set_log_level(cfg, HALYX_LOG_DEBUG), 0);
        ASSERT_EQ(halyx_config_set_reconnect(cfg, 1, 1), 0);
    }

    void start()
    {
        host = std::make_unique<HostSide>();
        ASSERT_TRUE(host->start(cfg, srv->local, srv->local_len)) << host->all_logs();
        ASSERT_EQ(halyx_client_connect(host->client), 0) << host->all_logs();
    }
    uint32_t state() const { return halyx_client_get_state(host->client); }
    void establish()
    {
        start();
        ASSERT_TRUE(until([&] { return state() == HALYX_STATE_TUNNEL_READY; })) << host->all_logs();
        ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);
        ASSERT_EQ(state(), (uint32_t)HALYX_STATE_ESTABLISHED);
    }
};

TEST_F(ClientUdp, AuthenticatesGetsItsAddressAndCarriesPacketsBothWays)
{
    srv->split_bytes = true; // capsules arrive one byte per DATA frame
    srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN,
                            [] {
                                auto v = addr_entry(4, {10, 77, 0, 2}, 32);
                                auto w = addr_entry(4, {10, 88, 0, 2}, 32); // a second IPv4: ignored
                                v.insert(v.end(), w.begin(), w.end());
                                return v;
                            }());
    establish();

    // The request: header order, the credential never indexed.
    const char *names[] = {":method", ":protocol", ":scheme", ":authority", ":path", "capsule-protocol",
                           "authorization", "x-user"};
    ASSERT_EQ(srv->headers.size(), 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(srv->headers[i].name, names[i]);
    EXPECT_EQ(srv->headers[1].value, "connect-ip");
    EXPECT_EQ(srv->headers[4].value, "/.well-known/masque/ip/*/*/");
    EXPECT_EQ(srv->headers[6].value, "Bearer sekrit-key");
    // The decoder reports the wire's never-index bit (RFC 9204 section 4.5.4) as this flag.
    EXPECT_TRUE(srv->headers[6].flags & FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE);
    EXPECT_FALSE(srv->headers[7].flags & FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE);
    EXPECT_EQ(srv->headers[7].value, "alice");
    // The key is logged by its length alone, never by a digest a reader could test guesses on.
    EXPECT_TRUE(host->has_log("auth: psk configured len=10 user=alice")) << host->all_logs();
    EXPECT_FALSE(host->has_log("fp=")) << host->all_logs();
    EXPECT_TRUE(host->has_log("insecure mode: sending the pre-shared key to a server whose certificate was not "
                              "verified"));

    ASSERT_EQ(host->configs.size(), 1u);
    const halyx_tunnel_config_t &tc = host->configs[0];
    EXPECT_EQ(tc.struct_size, 44u);
    EXPECT_EQ(memcmp(tc.addr, kOwn, 4), 0);
    EXPECT_EQ(tc.prefix, 32);
    const uint8_t peer[4] = {10, 77, 0, 1};
    EXPECT_EQ(memcmp(tc.peer, peer, 4), 0);
    EXPECT_EQ(tc.has_ipv6, 0u);
    EXPECT_GE(tc.mtu, 1200u);

    // A packet out and its reflection back: addressed to the client, it keeps its TTL.
    std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 100, 64);
    ASSERT_EQ(halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size()), 0);
    ASSERT_TRUE(until([&] { return !host->tun_out.empty(); })) << "server got " << srv->packets << " sent back " << srv->dgram_sent_back;
    const std::vector<uint8_t> &back = host->tun_out[0];
    ASSERT_EQ(back.size(), pkt.size());
    EXPECT_EQ(memcmp(&back[16], kOwn, 4), 0);
    EXPECT_EQ(back[8], 64);
    EXPECT_EQ(memcmp(&back[28], &pkt[28], 100), 0);

    // A spoofed inner source is dropped, not sent.
    std::vector<uint8_t> spoof = udp4_packet(kFar, kOwn, 50);
    int before = srv->packets;
    EXPECT_EQ(halyx_client_tun_packet_in(host->client, spoof.data(), spoof.size()), 0);
    std::vector<uint8_t> runt(19, 0x45);
    EXPECT_EQ(halyx_client_tun_packet_in(host->client, runt.data(), runt.size()), HALYX_ERR_INVALID_ARG);
    until([] { return false; }, 200);
    EXPECT_EQ(srv->packets, before);

    halyx_stats_t st{};
    ASSERT_EQ(halyx_client_get_stats(host->client, &st), 0);
    EXPECT_EQ(st.struct_size, sizeof st);
    EXPECT_EQ(st.dgram_sent, 1u);
    EXPECT_EQ(st.dgram_recv, 1u);
    EXPECT_EQ(st.bytes_rx, pkt.size());
    EXPECT_GT(st.bytes_tx, 0u);
    EXPECT_EQ(st.dgram_dropped, 0u);

    halyx_client_status_t status{};
    EXPECT_EQ(halyx_client_get_status(host->client, &status), 1);
    EXPECT_EQ(status.struct_size, 936u);
    EXPECT_STREQ(status.user, "alice");
    EXPECT_GE(status.n_paths, 1);

    halyx_path_info_t info[8];
    int32_t n = 0;
    ASSERT_EQ(halyx_client_get_paths(host->client, info, 8, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(info[0].state, (uint32_t)HALYX_PATH_ACTIVE);
    EXPECT_GT(info[0].bytes_tx, 0u);
    EXPECT_TRUE(host->has_log("[conn:1] "));
}

// A refused tunnel closes the connection and goes through the reconnect backoff; with
// reconnection off it ends in CLOSED. It never stays in AUTHENTICATING.
// A downlink HTTP datagram is the tunnel's only with context ID 0 on the tunnel's own request
// stream (RFC 9484 4.7, RFC 9297 2.1): one of another context is dropped and counted, never
// given to the TUN. One for a stream that is not open never reaches the tunnel (the HTTP/3
// layer drops and counts it); the client opens no request stream but the tunnel's.
TEST_F(ClientUdp, DatagramsOfAnotherContextOrStreamAreDroppedAndCounted)
{
    establish();
    const uint64_t own = srv->quarter_stream_id();
    const std::vector<uint8_t> pkt = udp4_packet(kFar, kOwn, 40, 64);
    enum Want { kDelivered, kTunnelDrop, kNotOpen };
    struct Case {
        const char *name;
        uint64_t quarter_stream_id;
        uint64_t context_id;
        Want want;
    };
    const Case cases[] = {
        {"context 2 on the tunnel's stream", own, 2, kTunnelDrop},
        {"a two-byte context ID", own, 0x3fff, kTunnelDrop},
        {"a stream never opened", own + 1, 0, kNotOpen},
        {"context 0 on the tunnel's stream", own, 0, kDelivered},
    };
    uint64_t dropped = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host->tun_out.clear();
        ASSERT_EQ(srv->send_dgram(http_datagram(c.quarter_stream_id, c.context_id, pkt)), 0);
        dropped += c.want == kTunnelDrop ? 1 : 0;
        halyx_stats_t st{};
        if (c.want != kNotOpen) {
            ASSERT_TRUE(until([&] {
                return halyx_client_get_stats(host->client, &st) == 0 &&
                       (c.want == kDelivered ? !host->tun_out.empty() : st.dgram_misaddressed == dropped);
            })) << host->all_logs();
        }
        until([] { return false; }, 100);
        EXPECT_EQ(host->tun_out.size(), c.want == kDelivered ? 1u : 0u);
        ASSERT_EQ(halyx_client_get_stats(host->client, &st), 0);
        EXPECT_EQ(st.dgram_misaddressed, dropped);
    }
}

TEST_F(ClientUdp, RefusedTunnelClosesAndBacksOff)
{
    struct Case {
        const char *status;
        int code;
        bool reconnect;
    } cases[] = {
        {"403", HALYX_ERR_AUTH, true},
        {"401", HALYX_ERR_AUTH, false},
        {"500", HALYX_ERR_PROTOCOL, true},
        {"2000", HALYX_ERR_PROTOCOL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        srv = std::make_unique<MiniServer>(certs());
        ASSERT_TRUE(srv->ok);
        srv->status = c.status;
        // An address after a refusal configures no tunnel.
        srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, addr_entry(4, {10, 77, 0, 2}, 32));
        ASSERT_EQ(halyx_config_set_server(cfg, "localhost", ntohs(((sockaddr_in *)&srv->local)->sin_port)), 0);
        ASSERT_EQ(halyx_config_set_reconnect(cfg, c.reconnect, 1), 0);
        host.reset();
        start();
        uint32_t want = c.reconnect ? HALYX_STATE_RECONNECTING : HALYX_STATE_CLOSED;
        ASSERT_TRUE(until([&] { return state() == want; })) << host->all_logs();
        EXPECT_EQ(host->closed_codes, std::vector<int>{c.code});
        EXPECT_EQ(host->configs.size(), 0u);
        if (c.reconnect) {
            EXPECT_EQ(host->reconnects, std::vector<int>{1});
            // The next attempt comes after the backoff and is refused again.
            ASSERT_TRUE(until(
                [&] {
                    g_skew_us += 50000; // through the backoff without sleeping it
                    return host->reconnects.size() == 2;
                },
                5000))
                << host->all_logs();
            EXPECT_EQ(host->closed_codes, (std::vector<int>{c.code, c.code}));
            EXPECT_EQ(host->reconnects, (std::vector<int>{1, 2}));
        }
        host.reset();
    }
}

// The host's TUN failed for good: the tunnel is dropped and the next connection starts at once,
// not after the back-off (30 s here), and brings a second tunnel_config_ready for a new TUN.
TEST_F(ClientUdp, TunLostReconnectsAtOnceForANewTun)
{
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_client_tun_lost(nullptr));
    ASSERT_EQ(halyx_config_set_reconnect(cfg, 1, 30), 0);
    host = std::make_unique<HostSide>();
    ASSERT_TRUE(host->start(cfg, srv->local, srv->local_len)) << host->all_logs();
    EXPECT_EQ(HALYX_ERR_INVALID_STATE, halyx_client_tun_lost(host->client)) << "no connection yet";
    ASSERT_EQ(halyx_client_connect(host->client), 0) << host->all_logs();
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_TUNNEL_READY; })) << host->all_logs();
    ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);
    ASSERT_EQ(host->configs.size(), 1u);

    ASSERT_EQ(HALYX_OK, halyx_client_tun_lost(host->client));
    ASSERT_TRUE(until([&] { return host->configs.size() == 2; }, 5000)) << host->all_logs();
    EXPECT_EQ(host->closed_codes, std::vector<int>{HALYX_ERR_CLOSED});
    EXPECT_EQ(host->reconnects, std::vector<int>{0});
    EXPECT_EQ(state(), (uint32_t)HALYX_STATE_TUNNEL_READY);
    ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);
    EXPECT_EQ(state(), (uint32_t)HALYX_STATE_ESTABLISHED);
}

TEST_F(ClientUdp, TwoHundredWithoutAddressTimesOut)
{
    srv->capsules.clear();
    start();
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_AUTHENTICATING && srv->requests == 1; }));
    until([] { return false; }, 200);
    EXPECT_EQ(state(), (uint32_t)HALYX_STATE_AUTHENTICATING);
    g_skew_us += 11000000; // past the setup timeout
    // A packet still in flight at the jump (a loaded machine leaves one unacknowledged) makes
    // the jump part of an RTT sample: the closing period, three probe timeouts of that RTT, then
    // lasts tens of seconds on the client's clock, which goes on in steps until the close ends.
    ASSERT_TRUE(until(
        [&] {
            g_skew_us += 500000;
            return state() == HALYX_STATE_RECONNECTING;
        },
        120000))
        << host->all_logs();
    EXPECT_EQ(host->closed_codes, std::vector<int>{HALYX_ERR_PROTOCOL});
    EXPECT_TRUE(host->has_log("tunnel setup timed out"));
}

// A handshake nobody answers (the server's socket is never read): the interest's timeout stays
// the engine's, down to its last millisecond, until the retransmission of the Initial has gone.
// A deadline under a millisecond away (the timer fired a little early) was taken for no engine
// timer at all, and the 5 s handshake bound came first: the retransmission waited for it, and the
// attempt was given up instead, before the server had heard a thing.
TEST_F(ClientUdp, EngineDeadlineUnderAMillisecondAwayStaysTheTimeout)
{
    start();
    uint8_t buf[2048];
    auto arrived = [&] {
        int n = 0;
        while (recv(srv->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) n++;
        return n;
    };
    const int first = arrived();
    ASSERT_GE(first, 1);
    halyx_interest_t in{};
    ASSERT_EQ(halyx_client_get_interest(host->client, &in), 0);
    const int32_t pto_ms = in.timeout_ms;   // the Initial's retransmission timer
    ASSERT_GT(pto_ms, 20);
    ASSERT_LT(pto_ms, 5000);
    g_skew_us += (uint64_t)(pto_ms - 10) * 1000;
    int after = 0;
    for (int step = 0; step < 40000 && after == 0; step++) {
        g_skew_us += 100;
        (void)halyx_client_tick(host->client);
        after = arrived();
        ASSERT_EQ(halyx_client_get_interest(host->client, &in), 0);
        if (after == 0) {
            ASSERT_LE(in.timeout_ms, 10) << "step " << step << "\n" << host->all_logs();
        }
    }
    EXPECT_GE(after, 1) << host->all_logs();
    EXPECT_EQ(state(), (uint32_t)HALYX_STATE_CONNECTING);
}

// A back-pressure drop is counted as dropped, and the pause it sets does not outlive its
// connection: after a reconnect the uplink works again.
TEST_F(ClientUdp, BackPressureDropIsCountedAndEndsWithItsConnection)
{
    srv->reflect = false;
    establish();
    std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 1100);
    int r = 0;
    int sent = 0;
    for (int i = 0; i < 200000 && r != HALYX_ERR_BACKPRESSURE; i++) {
        r = halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size());
        sent += r == 0;
    }
    ASSERT_EQ(r, HALYX_ERR_BACKPRESSURE);
    halyx_stats_t st{};
    ASSERT_EQ(halyx_client_get_stats(host->client, &st), 0);
    EXPECT_EQ(st.dgram_dropped, 1u);
    EXPECT_EQ(st.dgram_sent, (uint64_t)sent);
    halyx_interest_t in{};
    ASSERT_EQ(halyx_client_get_interest(host->client, &in), 0);
    EXPECT_EQ(in.want_tun_read, 0);
    EXPECT_EQ(halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size()), HALYX_ERR_BACKPRESSURE);

    // The server ends the connection while the client is under back-pressure.
    srv->close_connection();
    ASSERT_TRUE(until(
        [&] {
            g_skew_us += 50000; // through the backoff without sleeping it
            return state() == HALYX_STATE_RECONNECTING;
        },
        10000))
        << host->all_logs();
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_TUNNEL_READY; }, 10000)) << host->all_logs();
    ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);
    EXPECT_EQ(halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size()), 0);
    ASSERT_TRUE(until([&] { return srv->packets >= 1; })) << host->all_logs();
}

// With reorder on both sides the request carries its ninth header, the MTU leaves room for the
// stamp, and stamped packets go out and come back in order.
TEST_F(ClientUdp, ReorderStampsBothWays)
{
    ASSERT_EQ(halyx_config_set_reorder_enabled(cfg, 1), 0);
    srv->reorder = true;
    establish();
    ASSERT_EQ(srv->headers.size(), 9u);
    EXPECT_EQ(srv->headers[8].name, "halyx-reorder");
    EXPECT_EQ(srv->headers[8].value, "v1");
    EXPECT_TRUE(host->has_log("peer advertised halyx-reorder; TX stamping enabled"));
    ASSERT_EQ(host->configs.size(), 1u);
    // room of a 1384-byte datagram for stream 0 is 1382; 8 bytes go to the stamp.
    EXPECT_EQ(host->configs[0].mtu, 1374u);
    for (int i = 0; i < 5; i++) {
        std::vector<uint8_t> pkt = udp4_packet(kOwn, kFar, 100 + i);
        ASSERT_EQ(halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size()), 0);
    }
    ASSERT_TRUE(until([&] { return host->tun_out.size() == 5; })) << host->all_logs();
    EXPECT_EQ(srv->stamped, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(host->tun_out[i].size(), 128u + i);
    halyx_reorder_stats_t rs{};
    ASSERT_EQ(halyx_client_get_reorder_stats(host->client, &rs), 0);
    EXPECT_EQ(rs.delivered_count, 5u);
}

// An IPv6 address on a tunnel whose datagrams cannot carry 1280 bytes is not used: the host is
// told the tunnel has no IPv6, and why, instead of an MTU the path cannot carry.
TEST_F(ClientUdp, Ipv6NeedsRoomFor1280)
{
    struct Case {
        uint16_t frame;
        uint32_t has_ipv6;
    } cases[] = {{1400, 1}, {1200, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        host.reset();
        srv = std::make_unique<MiniServer>(certs(), 0, "127.0.0.1", c.frame);
        ASSERT_TRUE(srv->ok);
        auto v = addr_entry(4, {10, 77, 0, 2}, 32);
        auto w = addr_entry(6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128);
        v.insert(v.end(), w.begin(), w.end());
        srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, v);
        ASSERT_EQ(halyx_config_set_server(cfg, "localhost", ntohs(((sockaddr_in *)&srv->local)->sin_port)), 0);
        start();
        ASSERT_TRUE(until([&] { return state() == HALYX_STATE_TUNNEL_READY; })) << host->all_logs();
        ASSERT_EQ(host->configs.size(), 1u);
        EXPECT_EQ(host->configs[0].has_ipv6, c.has_ipv6);
        if (c.has_ipv6) {
            EXPECT_GE(host->configs[0].mtu, 1280u);
            EXPECT_EQ(host->configs[0].prefix6, 128);
        } else {
            EXPECT_LT(host->configs[0].mtu, 1280u);
            EXPECT_TRUE(host->has_log("IPv6 disabled on this tunnel: MTU"));
        }
    }
}

// A packet the datagram cannot carry is answered with "fragmentation needed" into the TUN,
// naming the room, at most ten times a second.
TEST_F(ClientUdp, OversizePacketsGetRateLimitedIcmp)
{
    srv->reflect = false;
    establish();
    std::vector<uint8_t> big = udp4_packet(kOwn, kFar, 1500);
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(halyx_client_tun_packet_in(host->client, big.data(), big.size()), 0);
    ASSERT_EQ(host->tun_out.size(), 10u);
    const std::vector<uint8_t> &icmp = host->tun_out[0];
    ASSERT_GE(icmp.size(), 28u);
    EXPECT_EQ(icmp[9], 1);                        // ICMP
    EXPECT_EQ(memcmp(&icmp[16], kOwn, 4), 0);     // back to the sender
    const uint8_t peer[4] = {10, 77, 0, 1};
    EXPECT_EQ(memcmp(&icmp[12], peer, 4), 0);     // from the tunnel peer, not a martian
    EXPECT_EQ(icmp[20], 3);                       // destination unreachable
    EXPECT_EQ(icmp[21], 4);                       // fragmentation needed
    EXPECT_EQ(icmp[26] << 8 | icmp[27], 1382);    // the datagram's room
    until([] { return false; }, 100);
    EXPECT_EQ(srv->packets, 0);
}

// Without insecure mode the server's chain is verified against the default trust anchors: with
// the test CA among them the tunnel comes up (and no key-unverified warning is written); without
// it the handshake fails and the client backs off.
TEST_F(ClientUdp, VerifiesTheServerCertificate)
{
    ASSERT_EQ(halyx_config_set_insecure(cfg, 0), 0);
    ASSERT_EQ(setenv("SSL_CERT_DIR", certs().ca_dir().c_str(), 1), 0);
    establish();
    EXPECT_FALSE(host->has_log("insecure mode"));
    host.reset();
    srv = std::make_unique<MiniServer>(certs());
    ASSERT_TRUE(srv->ok);
    ASSERT_EQ(halyx_config_set_server(cfg, "localhost", ntohs(((sockaddr_in *)&srv->local)->sin_port)), 0);
    ASSERT_EQ(setenv("SSL_CERT_DIR", "/nonexistent", 1), 0);
    ASSERT_EQ(setenv("SSL_CERT_FILE", "/nonexistent", 1), 0);
    start();
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_RECONNECTING; })) << host->all_logs();
    EXPECT_TRUE(host->has_log("TLS certificate verification failed"));
    EXPECT_EQ(srv->requests, 0);
    unsetenv("SSL_CERT_DIR");
    unsetenv("SSL_CERT_FILE");
}

TEST_F(ClientUdp, CreateRefusesBadTables)
{
    halyx_client_callbacks_t cbs{};
    cbs.abi_version = 1;
    cbs.struct_size = sizeof cbs;
    cbs.tun_output = [](const uint8_t *, size_t, void *) { return 0; };
    cbs.tunnel_config_ready = [](const halyx_tunnel_config_t *, void *) { return 0; };
    EXPECT_EQ(halyx_client_create(cfg, &cbs, nullptr), nullptr);
    cbs.abi_version = HALYX_ABI_VERSION;
    cbs.tun_output = nullptr;
    EXPECT_EQ(halyx_client_create(cfg, &cbs, nullptr), nullptr);
    EXPECT_EQ(halyx_client_get_state(nullptr), (uint32_t)HALYX_STATE_CLOSED);
    EXPECT_STREQ(halyx_client_scheduler_name(nullptr), "unknown");
    halyx_fec_stats_t fec{1, 1};
    EXPECT_EQ(halyx_client_get_fec_stats(nullptr, &fec), -1);
    EXPECT_EQ(fec.fec_send_count, 0u);
}

// The hybrid TCP mode decides the road of a SYN: in stream mode the lane's stack answers it at
// once (SYN|ACK from the far address into the TUN); raw, auto with one path and hybrid off carry
// it to the far end as a datagram (auto and raw remember the flow as bypass).
TEST_F(ClientUdp, HybridTcpModeChoosesTheRoadOfASyn)
{
    struct Case {
        const char *name;
        int enabled;
        uint32_t tcp;
        bool lane;
        uint64_t bypass;
    } cases[] = {
        {"hybrid off", 0, HALYX_HYBRID_TCP_AUTO, false, 0},
        {"tcp auto, one path", 1, HALYX_HYBRID_TCP_AUTO, false, 1},
        {"tcp stream", 1, HALYX_HYBRID_TCP_STREAM, true, 0},
        {"tcp raw", 1, HALYX_HYBRID_TCP_RAW, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(halyx_config_set_hybrid_enabled(cfg, k.enabled), 0);
        ASSERT_EQ(halyx_config_set_hybrid_tcp(cfg, k.tcp), 0);
        establish();
        EXPECT_FALSE(host->has_log("not part of this build")) << host->all_logs();

        vesk_test::tcp_fields f;
        f.sport = 12345;
        f.dport = 80;
        f.seq = 1000;
        f.flags = TCP_SYN;
        const std::vector<uint8_t> pkt =
            vesk_test::tcp4_segment(vesk_test::a4(10, 77, 0, 2), vesk_test::a4(10, 77, 9, 9), f);
        ASSERT_EQ(halyx_client_tun_packet_in(host->client, pkt.data(), pkt.size()), 0);
        EXPECT_TRUE(until([&] { return !host->tun_out.empty(); })) << host->all_logs();
        ASSERT_FALSE(host->tun_out.empty());
        EXPECT_EQ(host->tun_out[0][9], 6);
        EXPECT_EQ(memcmp(&host->tun_out[0][12], kFar, 4), 0);
        EXPECT_EQ(host->tun_out[0][20 + 13] == (TCP_SYN | TCP_ACK), k.lane);
        halyx_stats_t st{};
        ASSERT_EQ(halyx_client_get_stats(host->client, &st), 0);
        EXPECT_EQ(st.pkts_lane_tcp, k.lane ? 1u : 0u);
        EXPECT_EQ(st.tcp_flows_active, k.lane ? 1u : 0u);
        EXPECT_EQ(st.raw_markers_active, k.bypass);
        host.reset();
    }
}

std::string header_value(const std::vector<SeenHeader> &hs, const std::string &name)
{
    for (const SeenHeader &h : hs)
        if (h.name == name)
            return h.value;
    return "";
}

// A path coming back wakes a reconnect that waits for its back-off, but the attempt starts no
// sooner than a second after the previous one, and the back-off of failed attempts keeps
// growing. The request after a tunnel names that tunnel's address.
TEST_F(ClientUdp, WokenReconnectIsBoundedAndNamesThePreviousAddress)
{
    ASSERT_EQ(halyx_config_set_reconnect(cfg, 1, 30), 0);
    EXPECT_EQ(halyx_client_wake_reconnect(nullptr), HALYX_ERR_INVALID_ARG);
    const uint64_t t0 = harness_clock(nullptr);   // no later than the first attempt began
    establish();
    EXPECT_EQ(header_value(srv->headers, "halyx-prev-addr"), "") << "the first request has no previous address";
    EXPECT_EQ(halyx_client_wake_reconnect(host->client), HALYX_ERR_INVALID_STATE) << "no reconnect waits";

    srv->close_connection();
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_RECONNECTING; })) << host->all_logs();
    EXPECT_EQ(host->reconnects, std::vector<int>{30});
    const uint64_t since_ms = (harness_clock(nullptr) - t0) / 1000;
    ASSERT_EQ(halyx_client_wake_reconnect(host->client), 0);
    // Within a second of the previous attempt nothing starts: the wake says how long is left.
    unsigned long left = 0, was = 0;
    for (const std::string &l : host->logs) {
        if (l.find("path back: reconnecting in ") != std::string::npos) {
            ASSERT_EQ(sscanf(strstr(l.c_str(), "path back: "), "path back: reconnecting in %lu ms instead of %lu ms",
                             &left, &was), 2) << l;
        }
    }
    EXPECT_LE(left, 1000u);
    EXPECT_GE(left + 50, since_ms < 1000 ? 1000 - since_ms : 0) << "the attempt began " << since_ms << " ms ago at most";
    EXPECT_GT(was, 25000u);
    until([] { return false; }, static_cast<int>(left / 2));
    EXPECT_EQ(state(), (uint32_t)HALYX_STATE_RECONNECTING);
    EXPECT_EQ(srv->requests, 1);
    g_skew_us += 1000000;
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_TUNNEL_READY; })) << host->all_logs();
    EXPECT_EQ(srv->requests, 2);
    EXPECT_EQ(header_value(srv->headers, "halyx-prev-addr"), "10.77.0.2");
    ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);

    // Woken attempts that fail still back off further: 30 s after the tunnel, then 60 s.
    srv->status = "500";
    srv->close_connection();
    ASSERT_TRUE(until([&] { return state() == HALYX_STATE_RECONNECTING; })) << host->all_logs();
    EXPECT_EQ(host->reconnects, (std::vector<int>{30, 30}));
    g_skew_us += 1000000;
    ASSERT_EQ(halyx_client_wake_reconnect(host->client), 0);
    ASSERT_TRUE(until([&] { return host->reconnects.size() == 3; })) << host->all_logs();
    EXPECT_EQ(host->reconnects, (std::vector<int>{30, 30, 60})) << host->all_logs();
    EXPECT_EQ(srv->requests, 3);
    EXPECT_EQ(header_value(srv->headers, "halyx-prev-addr"), "10.77.0.2");
    // A wake while that refused attempt's successor is not due for a second yet brings it only
    // to the one-second mark; one when the attempt is already due changes nothing.
    ASSERT_EQ(halyx_client_wake_reconnect(host->client), 0);
    g_skew_us += 1000000;
    EXPECT_EQ(halyx_client_wake_reconnect(host->client), HALYX_ERR_INVALID_STATE);
}

TEST_F(ClientUdp, ConnectOnlyFromIdleOrReconnecting)
{
    establish();
    EXPECT_EQ(halyx_client_connect(host->client), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_client_shutdown(host->client), 0);
    EXPECT_EQ(state(), (uint32_t)HALYX_STATE_CLOSED);
    EXPECT_EQ(halyx_client_connect(host->client), HALYX_ERR_INVALID_ARG);
    halyx_client_status_t st{};
    EXPECT_EQ(halyx_client_get_status(host->client, &st), 0);
    EXPECT_EQ(st.struct_size, 0u);
}

} // namespace
} // namespace halyx::test
