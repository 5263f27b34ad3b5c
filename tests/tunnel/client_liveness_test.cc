// The client against a server that stops answering, ends the tunnel's stream or closes the
// connection: the tunnel ends and the client reconnects, soon, without waiting for the idle
// timeout; a client that is merely idle, or one path that goes dark while another lives, is not
// taken for a dead server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tunnel/client_fixture.h"
#include "tests/tunnel/ip_packets.h"
#include "tunnel/client.h"

namespace halyx::test {
namespace {

class ClientLiveness : public MiniServerClientTest {
protected:
    uint32_t state() const { return halyx_client_get_state(host->client); }
    // Whether the client has entered `s` at some point: a reconnect taken at once leaves
    // RECONNECTING within the tick that follows the close.
    bool entered(uint32_t s) const
    {
        for (const std::pair<int, int> &move : host->states) {
            if (move.second == static_cast<int>(s)) return true;
        }
        return false;
    }

    // One uplink packet through the tunnel (the server reflects it while it lives).
    void send_up()
    {
        Ip4 p;
        p.src = "10.77.0.2";
        p.dst = "10.77.9.9";
        p.payload = 200;
        const std::vector<uint8_t> b = p.build();
        (void)halyx_client_tun_packet_in(host->client, b.data(), b.size());
    }

    // Pumps (with the server, while it exists) and sends an uplink packet every 50 ms until done()
    // or timeout_ms of real time.
    bool until_sending(const std::function<bool()> &done, int timeout_ms)
    {
        const uint64_t end = mono_us() + static_cast<uint64_t>(timeout_ms) * 1000;
        while (!done() && mono_us() < end) {
            send_up();
            (void)pump(srv.get(), *host, done, 50);
        }
        return done();
    }

    // Moves the clock of the whole stack on by `step_ms` at a time, pumping a little real time
    // after each step, until done() or `total_ms` of moved time. The moved time.
    uint64_t advance_until(const std::function<bool()> &done, uint64_t total_ms, uint64_t step_ms = 500)
    {
        uint64_t moved = 0;
        while (!done() && moved < total_ms) {
            g_skew_us += step_ms * 1000;
            moved += step_ms;
            (void)pump(srv.get(), *host, done, 30);
        }
        return moved;
    }

    static uint64_t mono_us()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
};

// The end of the tunnel's request stream after its 200, a FIN or a reset from the server, ends
// the tunnel: tunnel_closed(-10) and a reconnect. The client had stayed ESTABLISHED refusing every
// uplink packet until the idle timeout.
TEST_F(ClientLiveness, TunnelStreamEndAfterThe200EndsTheTunnelAndReconnects)
{
    struct Case {
        const char *name;
        std::function<int(fnr_h3_request_t *)> end;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"FIN", [](fnr_h3_request_t *r) { return fnr_h3_request_finish(r); },
         "tunnel request stream ended after its 200 (FIN from the server)"},
        {"reset", [](fnr_h3_request_t *r) { return fnr_h3_request_close(r); },
         "tunnel request stream ended after its 200 (stream reset)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_client();
        establish();
        ASSERT_NE(srv->req, nullptr);
        ASSERT_GE(c.end(srv->req), 0);
        fnr_engine_main_logic(srv->engine);
        ASSERT_TRUE(until([&] { return state() == HALYX_STATE_RECONNECTING; })) << host->all_logs();
        EXPECT_TRUE(host->has_log(c.log)) << host->all_logs();
        EXPECT_EQ(host->closed_codes, std::vector<int>{HALYX_ERR_CLOSED});
        EXPECT_EQ(host->reconnects.size(), 1u);
    }
}

// A tunnel the server closes after it has been up a while (a server that stops) is followed by an
// attempt at once; one closed right after it came up meets the back-off as before.
TEST_F(ClientLiveness, ServerCloseOfALiveTunnelReconnectsAtOnce)
{
    struct Case {
        uint64_t up_ms;
        int delay_s;
    };
    for (const Case &c : {Case{2500, 0}, Case{0, 5}}) {
        SCOPED_TRACE(c.up_ms);
        start_client();
        establish();
        (void)until([] { return false; }, static_cast<int>(c.up_ms) + 50);
        srv->close_connection();
        ASSERT_TRUE(until([&] { return entered(HALYX_STATE_RECONNECTING); })) << host->all_logs();
        ASSERT_EQ(host->reconnects, std::vector<int>{c.delay_s});
        if (c.delay_s == 0) {
            // Back through the same server without any wait of its own.
            ASSERT_TRUE(until([&] { return host->configs.size() == 2; }, 3000)) << host->all_logs();
        }
    }
}

// The server closed a live tunnel and stays away (a restart that takes seconds): the attempt made
// at once is given up at the handshake bound, 5 s after the end, and the first regular attempt
// follows then, one interval after the end, before the back-off doubles. It had waited out the
// given-up attempt's closing period and then 10 s: a server back 4 s after its close was joined 13 s
// after it was back.
TEST_F(ClientLiveness, AttemptAtOnceTakesNoPlaceInTheBackOff)
{
    start_client();
    establish();
    (void)until([] { return false; }, 2550);
    srv->close_connection();
    ASSERT_TRUE(until([&] { return entered(HALYX_STATE_RECONNECTING); })) << host->all_logs();
    srv.reset();
    // The second attempt: 5 s after the end (moved time, and the little real time the pumps take;
    // 17 s before).
    const auto attempts = [&] {
        size_t n = 0;
        for (const std::string &l : host->logs) n += l.find("attempting reconnection") != std::string::npos ? 1 : 0;
        return n;
    };
    const uint64_t moved = advance_until([&] { return attempts() >= 2; }, 30000, 250);
    EXPECT_LE(moved, 6000u) << host->all_logs();
    (void)advance_until([&] { return host->reconnects.size() >= 3; }, 30000, 250);
    EXPECT_EQ(host->reconnects, (std::vector<int>{0, 0, 10})) << host->all_logs();
    EXPECT_TRUE(host->has_log("handshake stalled")) << host->all_logs();
}

// A server that vanishes while the client sends (killed: no close, its port unreachable) is
// declared gone after the silence bound, 3 s at these round trips, and the client reconnects. It
// had stayed ESTABLISHED, losing every packet, for the 120 s idle timeout.
TEST_F(ClientLiveness, SilentServerIsDeclaredGoneWhileSending)
{
    start_client();
    establish();
    ASSERT_TRUE(until_sending([&] { return srv->packets > 5; }, 3000));
    srv.reset();
    const uint64_t t0 = mono_us();
    ASSERT_TRUE(until_sending([&] { return state() == HALYX_STATE_RECONNECTING; }, 20000)) << host->all_logs();
    const uint64_t waited_ms = (mono_us() - t0) / 1000;
    EXPECT_GE(waited_ms, HALYX_CLIENT_SILENCE_MIN_US / 1000);
    EXPECT_TRUE(host->has_log("server not answering: nothing received on any path")) << host->all_logs();
    EXPECT_EQ(host->closed_codes, std::vector<int>{HALYX_ERR_CLOSED});
    // A silence the client noticed itself meets the back-off.
    EXPECT_EQ(host->reconnects, std::vector<int>{5});
    std::printf("server declared gone %llu ms after it went silent\n", static_cast<unsigned long long>(waited_ms));
}

// An idle client has nothing in flight: a living server is never taken for a dead one however
// long the quiet lasts, and a dead one is noticed at the keep-alive PING (every 15 s) plus the
// silence bound.
TEST_F(ClientLiveness, IdleClientIsJudgedByItsKeepAlive)
{
    start_client();
    establish();
    const uint64_t quiet = advance_until([&] { return state() != HALYX_STATE_ESTABLISHED; }, 40000);
    EXPECT_EQ(quiet, 40000u);
    EXPECT_EQ(state(), HALYX_STATE_ESTABLISHED) << host->all_logs();
    EXPECT_FALSE(host->has_log("server not answering"));

    srv.reset();
    const uint64_t moved = advance_until([&] { return state() == HALYX_STATE_RECONNECTING; }, 60000);
    EXPECT_EQ(state(), HALYX_STATE_RECONNECTING) << host->all_logs();
    EXPECT_TRUE(host->has_log("server not answering"));
    EXPECT_GE(moved, HALYX_CLIENT_SILENCE_MIN_US / 1000);
    EXPECT_LE(moved, 15000u + HALYX_CLIENT_SILENCE_MIN_US / 1000 + 3000u);
}

// One path going dark both ways while the other lives stays a path matter: the traffic moves to
// the living path and the connection stays.
TEST_F(ClientLiveness, OnePathDarkWhileAnotherLivesIsNoReconnect)
{
    ASSERT_EQ(halyx_config_set_multipath(cfg, 1), 0);
    start_client();
    establish();
    int fd2 = -1;
    const int64_t h2 = host->add_path("lo2", &fd2);
    ASSERT_GT(h2, 0);
    ASSERT_TRUE(until([&] {
        halyx_path_info_t info[8];
        int32_t n = 0;
        (void)halyx_client_get_paths(host->client, info, 8, &n);
        for (int i = 0; i < n; i++)
            if (static_cast<int64_t>(info[i].handle) == h2)
                return info[i].state == HALYX_PATH_ACTIVE;
        return false;
    })) << host->all_logs();
    sockaddr_in first{};
    memcpy(&first, &host->local, sizeof first);
    srv->drop_port = ntohs(first.sin_port);
    host->blackhole_fd = host->fd;
    const int before = srv->packets;
    EXPECT_FALSE(until_sending([&] { return state() != HALYX_STATE_ESTABLISHED; }, 8000)) << host->all_logs();
    EXPECT_FALSE(host->has_log("server not answering")) << host->all_logs();
    EXPECT_GT(srv->packets, before + 20);
}

} // namespace
} // namespace halyx::test
