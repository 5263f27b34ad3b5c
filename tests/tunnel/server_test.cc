// The tunnel server against small CONNECT-IP clients over real UDP sockets on loopback: the
// request checks and their refusals, the key check, address choice, the session table, the
// uplink and downlink rules, back-pressure and administration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_certs.h"
#include "tests/tunnel/ip_packets.h"
#include "tests/tunnel/server_harness.h"
#include "tests/tunnel/suite_certs.h"
#include "tunnel/config.h"
#include "tunnel/server_internal.h"
#include "tunnel/path_label.h"

namespace halyx::test {
namespace {

class ServerTest : public ServerSuiteTest {
protected:
    ServerTest() : ServerSuiteTest("10.77.0.0/24") {}
    // The server with the global key and two answered clients, a and b.
    void StartWithTwoClients(TunnelPeer **a, TunnelPeer **b)
    {
        ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
        Start();
        *a = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
        ASSERT_TRUE(Answered(*a));
        *b = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "b"));
        ASSERT_TRUE(Answered(*b));
    }
};

TEST_F(ServerTest, AcceptedRequestGetsAddressRouteAndTableSlot)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("alice-key-0123456789"));
    ASSERT_TRUE(Answered(p));
    EXPECT_EQ(200, p->status);
    EXPECT_FALSE(p->fin);
    EXPECT_EQ("10.77.0.2", p->addr_text());
    auto assign = p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN);
    ASSERT_EQ(1u, assign.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 4, 10, 77, 0, 2, 32}), assign[0].value);
    auto route = p->of_type(FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT);
    ASSERT_EQ(1u, route.size());
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 0, 0, 0, 255, 255, 255, 255, 0}), route[0].value);
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
    ASSERT_EQ(1u, host_->up_offsets.size());
    EXPECT_EQ(2u, host_->up_offsets[0]);
    EXPECT_EQ(32, host_->ups[0].prefix);
    EXPECT_TRUE(host_->has_log("client authenticated successfully (user=alice)"));

    // The server's own TUN: base + 1 with the pool base as its peer.
    const uint8_t own[4] = {10, 77, 0, 1}, peer[4] = {10, 77, 0, 0};
    EXPECT_EQ(0, memcmp(own, host_->own.addr, 4));
    EXPECT_EQ(0, memcmp(peer, host_->own.peer, 4));

    p->close_conn();
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
    EXPECT_EQ((std::vector<uint32_t>{2}), host_->removed);

    // Reconnecting, alice gets her address back from the lease although the pool's cursor has
    // moved on.
    TunnelPeer *again = Peer(TunnelPeer::connect_ip("alice-key-0123456789"));
    ASSERT_TRUE(Answered(again));
    EXPECT_EQ("10.77.0.2", again->addr_text());
    EXPECT_TRUE(host_->has_log("restored leased IP 10.77.0.2 for user 'alice'"));
}

struct Refusal {
    const char *name;
    std::function<TunnelPeer::Headers()> headers;
    int status;             // 0: no reply at all
    bool conn_closes;       // the server closes the connection after the reply
    const char *log;
};

TEST_F(ServerTest, RefusalsAnswerWithTheirStatusAndCloseAfterA403)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    auto without = [](const char *name) {
        auto h = TunnelPeer::connect_ip("global-key-abcdefgh");
        for (size_t i = 0; i < h.size(); ++i) {
            if (h[i].first == name) h.erase(h.begin() + static_cast<long>(i));
        }
        return h;
    };
    auto with = [](const char *name, const char *value) {
        auto h = TunnelPeer::connect_ip("global-key-abcdefgh");
        for (auto &x : h) {
            if (x.first == name) x.second = value;
        }
        return h;
    };
    const std::vector<Refusal> cases = {
        {"wrong key", [] { return TunnelPeer::connect_ip("global-key-abcdefgX"); }, 403, true,
         "authentication failed: invalid or missing PSK (peer=127.0.0.1:"},
        {"no key", [] { return TunnelPeer::connect_ip(); }, 403, true, "received len=0)"},
        {"malformed bearer", [&] { return with("authorization", "Basic abc"); }, 403, true, "received len=0)"},
        {"missing capsule-protocol", [&] { return without("capsule-protocol"); }, 400, false,
         "missing or wrong headers (scheme=1 path=1 authority=1 capsule=0"},
        {"GET", [&] { return with(":method", "GET"); }, 501, false, nullptr},
        {"wrong protocol", [&] { return with(":protocol", "connect-udp"); }, 501, false, nullptr},
        {"connect-tcp with the lane off", [&] { return with(":protocol", "halyx-tcp"); }, 501, false, nullptr},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        host_->logs.clear();
        TunnelPeer *p = Peer(c.headers());
        if (c.status == 0) {
            // A request without its headers is a failure of the stream: no reply, and the
            // HTTP/3 layer closes the connection.
            ASSERT_TRUE(loop_.run([p] { return p->conn_closed; }, 5000));
            EXPECT_EQ(0, p->status);
        } else {
            ASSERT_TRUE(loop_.run([p] { return p->status != 0; }, 5000));
            EXPECT_EQ(c.status, p->status);
            EXPECT_TRUE(p->fin);
            EXPECT_FALSE(p->has_addr);
            EXPECT_EQ(c.conn_closes, loop_.run([p] { return p->conn_closed; }, c.conn_closes ? 5000 : 300));
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(host_->has_log(c.log)) << c.log;
        }
        // Nothing a peer presented is fingerprinted in a log line.
        EXPECT_FALSE(host_->has_log("fp=")) << "a presented key was fingerprinted";
        EXPECT_EQ(0u, halyx_server_client_count(host_->srv));
    }
}

// Ten refusals are logged in a window of 10 s and the rest held back; the first line of the
// next window says how many were. Fourteen handshakes can take longer than the window on a
// loaded machine, so the test holds the window open while they run (each attempt restarts it)
// and then moves it into the past. Each attempt waits for its 403, which leaves after the line:
// the close after it ends only after a closing period of three probe timeouts, seconds when the
// handshake measured a loaded machine's RTT.
TEST_F(ServerTest, RefusedKeyWarningsAreRateLimited)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    server_warn_limiter_t &w = host_->srv->auth_warn;
    auto refused = [&](int i) {
        TunnelPeer *p = Peer(TunnelPeer::connect_ip("guess-" + std::to_string(i)));
        return loop_.run([p] { return p->status != 0; }, 30000) && p->status == 403;
    };
    for (int i = 0; i < 14; ++i) {
        if (w.window_ms >= 0) w.window_ms = server_mono_ms();
        ASSERT_TRUE(refused(i)) << i;
    }
    EXPECT_EQ(10u, host_->count_log("authentication failed: invalid or missing PSK"));
    EXPECT_EQ(0u, host_->count_log("more times (not logged)"));

    w.window_ms -= 10000;
    ASSERT_TRUE(refused(14));
    EXPECT_EQ(11u, host_->count_log("authentication failed: invalid or missing PSK"));
    EXPECT_TRUE(host_->has_log("authentication failed 4 more times (not logged)"));
}

TEST_F(ServerTest, OpenServerRefusesToStartUnlessAllowed)
{
    host_ = std::make_unique<ServerHost>();
    ASSERT_TRUE(host_->create(cfg_));
    EXPECT_EQ(HALYX_ERR_AUTH, halyx_server_start(host_->srv));
    EXPECT_TRUE(host_->has_log("refusing to start"));

    ASSERT_EQ(0, halyx_config_set_allow_open_server(cfg_, 1));
    Start();
    EXPECT_TRUE(host_->has_log("open server:"));
    TunnelPeer *p = Peer(TunnelPeer::connect_ip());
    ASSERT_TRUE(Answered(p));
    EXPECT_EQ(200, p->status);
    EXPECT_TRUE(p->has_addr);
}

TEST_F(ServerTest, UserHintOnlyWithTheGlobalKeyAndNeverForAUserWithAKey)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "bob", "bob-key-0123456789"));
    Start();
    struct Case {
        const char *key;
        std::string hint;
        const char *user;   // the session's user name
    };
    const std::vector<Case> cases = {
        {"global-key-abcdefgh", "alice", "alice"},
        {"global-key-abcdefgh", "bob", "(global)"},            // bob has a key of his own
        {"global-key-abcdefgh", "", "(global)"},
        {"global-key-abcdefgh", "al\"ice", "(global)"},        // not a valid user name
        {"global-key-abcdefgh", "tab\there", "(global)"},
        {"global-key-abcdefgh", std::string(64, 'a'), "(global)"},   // longer than a name may be
        {"global-key-abcdefgh", std::string(63, 'a'), nullptr},      // the longest valid name
        {"bob-key-0123456789", "alice", "bob"},                // a user's key names its owner
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hint);
        TunnelPeer *p = Peer(TunnelPeer::connect_ip(c.key, c.hint));
        ASSERT_TRUE(Answered(p));
        ASSERT_EQ(200, p->status);
        halyx_client_status_t st[8];
        int32_t n = 0;
        ASSERT_EQ(0, halyx_server_get_status(host_->srv, st, 8, &n));
        ASSERT_EQ(1, n);
        EXPECT_EQ(c.user != nullptr ? std::string(c.user) : c.hint, std::string(st[0].user));
        p->close_conn();
        ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
    }
}

TEST_F(ServerTest, FullPoolIsAnswered503WithoutA200)
{
    ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/30"));
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    TunnelPeer *a = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(a));
    EXPECT_EQ(200, a->status);
    TunnelPeer *b = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "b"));
    ASSERT_TRUE(Answered(b));
    EXPECT_EQ(503, b->status);
    EXPECT_TRUE(b->fin);
    EXPECT_TRUE(b->capsules.empty());
    EXPECT_TRUE(host_->has_log("IP pool exhausted (user=b)"));
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
}

TEST_F(ServerTest, SecondConnectIpOnAConnectionIsRefusedAndTheFirstStays)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(p));
    ASSERT_EQ(200, p->status);
    fnr_h3_request_t *second = p->open_request(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(loop_.run([p] { return !p->other_status.empty(); }, 5000));
    EXPECT_EQ(409, p->other_status[0]);
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
    EXPECT_EQ(1u, host_->ups.size());

    // The first tunnel still carries packets.
    Ip4 up;
    up.src = "10.77.0.2";
    up.dst = "10.77.0.1";
    up.payload = 100;
    ASSERT_EQ(0, p->send_ip(up.build()));
    ASSERT_TRUE(loop_.run([&] { return !host_->tun_out.empty(); }, 5000));

    // Closing the connection frees the slot and the count exactly once: the next client gets
    // the same first address and a downlink packet to it reaches that client, not a freed one.
    p->close_conn();
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
    TunnelPeer *q = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "b"));
    ASSERT_TRUE(Answered(q));
    EXPECT_EQ("10.77.0.3", q->addr_text());   // round robin moves on
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
    Ip4 down;
    down.src = "10.77.0.1";
    down.dst = "10.77.0.2";
    EXPECT_EQ(0, halyx_server_tun_packet_in(host_->srv, down.build().data(), down.build().size()));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, [&] {
        halyx_client_drops_t d{};
        return halyx_server_get_client_drops(host_->srv, 2, &d);
    }());
}

// The end of a tunnel's request stream, whichever way the client ends it, ends the tunnel: the
// server gives the slot and the address back at once and closes the connection, so that the
// client reconnects (it had kept the address and the slot, answering the client's next
// CONNECT-IP with 409, until the idle timeout).
TEST_F(ServerTest, TunnelStreamEndReleasesTheSlotAndClosesTheConnection)
{
    struct Case {
        const char *name;
        std::function<int(fnr_h3_request_t *)> end;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"FIN", [](fnr_h3_request_t *r) { return fnr_h3_request_finish(r); }, "tunnel stream ended (FIN from the client)"},
        {"reset", [](fnr_h3_request_t *r) { return fnr_h3_request_close(r); }, "tunnel stream ended (stream reset)"},
    };
    // A key of the user's own: her lease brings the address back within the hold.
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t removed = host_->removed.size();
        TunnelPeer *p = Peer(TunnelPeer::connect_ip("alice-key-0123456789"));
        ASSERT_TRUE(Answered(p));
        ASSERT_EQ(200, p->status);
        ASSERT_EQ(1u, halyx_server_client_count(host_->srv));
        ASSERT_GE(c.end(p->request()), 0);
        ASSERT_TRUE(loop_.run([&] { return p->conn_closed; }, 5000));
        EXPECT_EQ(0u, halyx_server_client_count(host_->srv));
        ASSERT_EQ(removed + 1, host_->removed.size());
        EXPECT_TRUE(host_->has_log(c.log));
        // A downlink packet to the released address finds no tunnel.
        host_->tun_out.clear();
        Ip4 down;
        down.src = "10.77.0.1";
        down.dst = p->addr_text();
        EXPECT_EQ(0, halyx_server_tun_packet_in(host_->srv, down.build().data(), down.build().size()));
    }
    // The address went back to the pool with a lease: the same user gets it again.
    TunnelPeer *again = Peer(TunnelPeer::connect_ip("alice-key-0123456789"));
    ASSERT_TRUE(Answered(again));
    EXPECT_EQ(200, again->status);
    EXPECT_EQ("10.77.0.2", again->addr_text());
}

// A stopping server closes every connection before its engine goes: each client receives the
// close (and reconnects at once) instead of waiting for its idle timeout.
TEST_F(ServerTest, DestroyClosesEveryConnectionWithAClose)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    TunnelPeer *a = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    TunnelPeer *b = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "b"));
    ASSERT_TRUE(Answered(a));
    ASSERT_TRUE(Answered(b));
    ASSERT_EQ(2u, halyx_server_client_count(host_->srv));
    // A connection still in its handshake is closed too.
    TunnelPeer *c = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "c"));
    ASSERT_TRUE(loop_.run([&] { return c->handshake; }, 5000));

    halyx_server_destroy(host_->srv);
    host_->srv = nullptr;
    EXPECT_TRUE(host_->has_log("server stopping: closed 3 connection(s)"));
    loop_.server = nullptr;   // nothing answers from here on
    EXPECT_TRUE(loop_.run([&] { return a->conn_closed && b->conn_closed && c->conn_closed; }, 5000));
}

TEST_F(ServerTest, PinnedUsersSecondSessionReplacesTheOlder)
{
    ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/30"));
    ASSERT_EQ(0, halyx_config_add_user_fixed_ip(cfg_, "pin", "pin-key-0123456789", "10.77.0.2"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "other", "other-key-0123456789"));
    Start();
    TunnelPeer *a = Peer(TunnelPeer::connect_ip("pin-key-0123456789"));
    ASSERT_TRUE(Answered(a));
    ASSERT_EQ(200, a->status);
    EXPECT_EQ("10.77.0.2", a->addr_text());
    TunnelPeer *b = Peer(TunnelPeer::connect_ip("pin-key-0123456789"));
    ASSERT_TRUE(Answered(b));
    ASSERT_EQ(200, b->status);
    EXPECT_EQ("10.77.0.2", b->addr_text());
    // The pin goes while the older session is still closing: its close must not give back the
    // address the newer session holds.
    ASSERT_EQ(0, halyx_server_set_user_fixed_ip(host_->srv, "pin", ""));
    // The older session is closed; the count holds the one live session only.
    ASSERT_TRUE(loop_.run([a] { return a->conn_closed; }, 5000));
    Settle(100);
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
    // The older session's close gave nothing back: the address is still the newer session's,
    // so the pool of one address is exhausted for another user.
    TunnelPeer *c = Peer(TunnelPeer::connect_ip("other-key-0123456789"));
    ASSERT_TRUE(Answered(c));
    EXPECT_EQ(503, c->status);
    // Downlink to the pinned address reaches the newer session.
    Ip4 down;
    down.src = "10.77.0.1";
    down.dst = "10.77.0.2";
    auto pkt = down.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, pkt.data(), pkt.size()));
    ASSERT_TRUE(loop_.run([b] { return !b->dgrams.empty(); }, 5000));
    b->close_conn();
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
}

int64_t g_pool_ms = 0;
int64_t pool_clock() { return g_pool_ms; }

TunnelPeer::Headers with_prev(TunnelPeer::Headers h, const std::string &prev)
{
    h.emplace_back("halyx-prev-addr", prev);
    return h;
}

// A released address waits one idle timeout for its user: nobody else gets it meanwhile, the
// user who proves the name with a key of their own gets it back at once, and a name that only
// an "x-user" hint beside the global key claims does not lift the hold, not even for itself.
TEST_F(ServerTest, ReleasedAddressIsHeldForItsUserAndNobodyElse)
{
    ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/30"));   // one client address: 10.77.0.2
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "bob", "bob-key-0123456789"));
    Start();
    g_pool_ms = 1000000;
    host_->srv->pool.clock_ms = pool_clock;
    const uint64_t hold = 120000;   // the connections' idle timeout

    struct Step {
        const char *who;
        TunnelPeer::Headers headers;
        uint64_t later_ms;   // the pool's clock moves on this far first
        int status;
        const char *log;     // a line the answer logs ("" for none)
    } steps[] = {
        {"alice", TunnelPeer::connect_ip("alice-key-0123456789"), 0, 200, ""},
        {"bob, at once", TunnelPeer::connect_ip("bob-key-0123456789"), 300, 503,
         "IP pool exhausted (user=bob)"},
        {"bob, just before the hold ends", TunnelPeer::connect_ip("bob-key-0123456789"), hold - 400, 503, ""},
        {"alice back", TunnelPeer::connect_ip("alice-key-0123456789"), 0, 200,
         "restored leased IP 10.77.0.2 for user 'alice'"},
        {"bob, after alice's second hold", TunnelPeer::connect_ip("bob-key-0123456789"), hold, 200, ""},
        {"alice, within bob's hold", TunnelPeer::connect_ip("alice-key-0123456789"), 0, 503, ""},
        {"gina (x-user), after bob's hold", TunnelPeer::connect_ip("global-key-abcdefgh", "gina"), hold, 200, ""},
        {"gina again, within her own hold", TunnelPeer::connect_ip("global-key-abcdefgh", "gina"), 0, 503, ""},
        {"gina after the hold", TunnelPeer::connect_ip("global-key-abcdefgh", "gina"), hold, 200,
         "restored leased IP 10.77.0.2 for user 'gina'"},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.who);
        g_pool_ms += static_cast<int64_t>(st.later_ms);
        TunnelPeer *p = Peer(st.headers);
        ASSERT_TRUE(Answered(p));
        EXPECT_EQ(st.status, p->status);
        if (st.status == 200) {
            EXPECT_EQ("10.77.0.2", p->addr_text());
        }
        if (st.log[0] != '\0') {
            EXPECT_TRUE(host_->has_log(st.log)) << st.log;
        }
        p->close_conn();
        ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0 && p->conn_closed; }, 5000));
        Settle(50);
    }
}

// A user reconnecting names the address of the tunnel it had; while that user's older session
// (only waiting for its idle timeout) still holds it, the new session takes it over, even on a
// full server, and the older session is closed. Nobody else takes an address that way: not
// another user, not a name claimed beside the global key, and not the same user without naming
// it (a second device of that user keeps its own address).
TEST_F(ServerTest, ReconnectingUserTakesItsAddressOverFromItsOlderSession)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "bob", "bob-key-0123456789"));
    ASSERT_EQ(0, halyx_config_set_max_clients(cfg_, 4));
    Start();
    const auto alice = TunnelPeer::connect_ip("alice-key-0123456789");
    TunnelPeer *a1 = Peer(alice);
    ASSERT_TRUE(Answered(a1));
    ASSERT_EQ("10.77.0.2", a1->addr_text());

    // Claims that take nothing: another user, a hinted name, the same user without the header.
    struct Claim {
        const char *who;
        TunnelPeer::Headers headers;
        const char *addr;
    } claims[] = {
        {"bob naming alice's address", with_prev(TunnelPeer::connect_ip("bob-key-0123456789"), "10.77.0.2"),
         "10.77.0.3"},
        {"a global-key client naming it", with_prev(TunnelPeer::connect_ip("global-key-abcdefgh", "alice2"), "10.77.0.2"),
         "10.77.0.4"},
        {"alice's second device", alice, "10.77.0.5"},
    };
    std::vector<TunnelPeer *> others;
    for (const Claim &c : claims) {
        SCOPED_TRACE(c.who);
        TunnelPeer *p = Peer(c.headers);
        ASSERT_TRUE(Answered(p));
        EXPECT_EQ(200, p->status);
        EXPECT_EQ(c.addr, p->addr_text());
        others.push_back(p);
    }
    Settle(200);
    EXPECT_FALSE(a1->conn_closed);
    EXPECT_EQ(4u, halyx_server_client_count(host_->srv));

    // The server is full; alice reconnecting and naming 10.77.0.2 takes it over.
    TunnelPeer *a2 = Peer(with_prev(alice, "10.77.0.2"));
    ASSERT_TRUE(Answered(a2));
    ASSERT_EQ(200, a2->status);
    EXPECT_EQ("10.77.0.2", a2->addr_text());
    EXPECT_TRUE(host_->has_log("user 'alice' reconnected: IP 10.77.0.2 taken over from its older session"));
    ASSERT_TRUE(loop_.run([a1] { return a1->conn_closed; }, 5000)) << "the older session stays open";
    Settle(100);
    EXPECT_EQ(4u, halyx_server_client_count(host_->srv));
    for (TunnelPeer *p : others) EXPECT_FALSE(p->conn_closed);
    EXPECT_EQ((std::vector<uint32_t>{2}), host_->removed);

    // Downlink to the address reaches the new session only.
    Ip4 down;
    down.src = "10.77.0.1";
    down.dst = "10.77.0.2";
    const auto pkt = down.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, pkt.data(), pkt.size()));
    ASSERT_TRUE(loop_.run([a2] { return !a2->dgrams.empty(); }, 5000));
    // Its uplink is accepted from that address.
    Ip4 up;
    up.src = "10.77.0.2";
    up.dst = "10.77.0.1";
    up.payload = 40;
    const size_t tun_before = host_->tun_out.size();
    ASSERT_EQ(0, a2->send_ip(up.build()));
    ASSERT_TRUE(loop_.run([&] { return host_->tun_out.size() > tun_before; }, 5000));

    // The older session's close gave nothing back: when the new one ends, the address is
    // released once and kept for alice.
    a2->close_conn();
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 3; }, 5000));
    EXPECT_EQ((std::vector<uint32_t>{2, 2}), host_->removed);
    TunnelPeer *a3 = Peer(alice);
    ASSERT_TRUE(Answered(a3));
    EXPECT_EQ("10.77.0.2", a3->addr_text());
}

TEST_F(ServerTest, ReleaseOfAPinOnlyFreesAnAddressNobodyHolds)
{
    ASSERT_EQ(0, halyx_config_add_user_fixed_ip(cfg_, "u", "u-key-0123456789", "10.77.0.9"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "v", "v-key-0123456789"));
    Start();
    TunnelPeer *a = Peer(TunnelPeer::connect_ip("u-key-0123456789"));
    ASSERT_TRUE(Answered(a));
    EXPECT_EQ("10.77.0.9", a->addr_text());
    // Unpinning u while u's session holds the address keeps it held.
    EXPECT_EQ(0, halyx_server_set_user_fixed_ip(host_->srv, "u", ""));
    EXPECT_EQ(HALYX_ERR_POOL_EXHAUSTED, halyx_server_set_user_fixed_ip(host_->srv, "v", "10.77.0.9"));
    a->close_conn();
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
    EXPECT_EQ(0, halyx_server_set_user_fixed_ip(host_->srv, "v", "10.77.0.9"));
    // A pin onto an address another client holds fails and leaves the user without a pin.
    TunnelPeer *b = Peer(TunnelPeer::connect_ip("u-key-0123456789"));
    ASSERT_TRUE(Answered(b));
    ASSERT_EQ(200, b->status);
    const std::string held = b->addr_text();
    EXPECT_EQ(HALYX_ERR_POOL_EXHAUSTED, halyx_server_set_user_fixed_ip(host_->srv, "v", held.c_str()));
    EXPECT_EQ(0, halyx_server_set_user_fixed_ip(host_->srv, "u", "10.77.0.9"));   // v's old pin was given up
    // Bounds of a pin.
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_set_user_fixed_ip(host_->srv, "v", "10.77.1.2"));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_set_user_fixed_ip(host_->srv, "v", "10.77.0.0"));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_set_user_fixed_ip(host_->srv, "nobody", "10.77.0.5"));
}

TEST_F(ServerTest, SpoofedSourcesAreDroppedCountedAndTheirWarningsLimited)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(p));
    Ip4 spoof;
    spoof.src = "10.77.0.3";
    spoof.dst = "10.77.0.1";
    for (int i = 0; i < 40; ++i) ASSERT_EQ(0, p->send_ip(spoof.build()));
    halyx_client_drops_t d{};
    ASSERT_TRUE(loop_.run([&] { return halyx_server_get_client_drops(host_->srv, 2, &d) == 0 && d.spoofed == 40; }, 5000));
    EXPECT_TRUE(host_->tun_out.empty());
    EXPECT_EQ(10u, host_->count_log("src IP mismatch"));
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 0, &d));
    EXPECT_EQ(40u, d.spoofed);
}

// An HTTP datagram is the tunnel's only with context ID 0 on the tunnel's own request stream
// (RFC 9484 4.7, RFC 9297 2.1): one of another context, or on another request stream that is
// still open (here a refused second CONNECT-IP whose client side stays open), is dropped and
// counted, never written to the TUN. One for a stream that is not open never reaches the tunnel
// (the HTTP/3 layer drops and counts it).
TEST_F(ServerTest, DatagramsOfAnotherContextOrStreamAreDroppedAndCounted)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(p));
    fnr_h3_request_t *second = p->open_request(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(loop_.run([p] { return !p->other_status.empty(); }, 5000));
    const uint64_t own = p->quarter_stream_id();
    const uint64_t other = fnr_h3_request_get_stream_id(second) / 4;
    ASSERT_NE(own, other);
    Ip4 up;
    up.src = "10.77.0.2";
    up.dst = "10.99.0.1";
    const std::vector<uint8_t> pkt = ip4_with_checksum(up.build());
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
        {"another open request stream", other, 0, kTunnelDrop},
        {"a stream never opened", own + 1000, 0, kNotOpen},
        {"context 0 on the tunnel's stream", own, 0, kDelivered},
    };
    uint64_t dropped = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_->tun_out.clear();
        ASSERT_EQ(0, p->send_dgram(http_datagram(c.quarter_stream_id, c.context_id, pkt)));
        dropped += c.want == kTunnelDrop ? 1 : 0;
        halyx_stats_t st{};
        if (c.want != kNotOpen) {
            ASSERT_TRUE(loop_.run([&] {
                return halyx_server_get_stats(host_->srv, &st) == 0 &&
                       (c.want == kDelivered ? !host_->tun_out.empty() : st.dgram_misaddressed == dropped);
            }, 5000));
        }
        Settle(100);
        EXPECT_EQ(host_->tun_out.size(), c.want == kDelivered ? 1u : 0u);
        ASSERT_EQ(0, halyx_server_get_stats(host_->srv, &st));
        EXPECT_EQ(st.dgram_misaddressed, dropped);
    }
}

TEST_F(ServerTest, UplinkAndDownlinkHopRulesAndIcmpAnswers)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(p));

    // Uplink: the TTL is decremented with a valid checksum on the way into the TUN.
    Ip4 up;
    up.src = "10.77.0.2";
    up.dst = "10.99.0.1";
    ASSERT_EQ(0, p->send_ip(ip4_with_checksum(up.build())));
    ASSERT_TRUE(loop_.run([&] { return !host_->tun_out.empty(); }, 5000));
    EXPECT_EQ(63, host_->tun_out[0][8]);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (host_->tun_out[0][i] << 8) | host_->tun_out[0][i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(0xffffu, sum);
    host_->tun_out.clear();

    // A stamped datagram on a server without reordering is dropped.
    ASSERT_EQ(0, p->send_ip(std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 1, 0x45, 0}));
    ASSERT_TRUE(loop_.run([&] { return host_->has_log("dgram: reorder packet but rx engine off; dropping (user=a)"); }, 5000));
    EXPECT_TRUE(host_->tun_out.empty());

    // Downlink to a pool address without a client: Destination Unreachable into the TUN from
    // the TUN's peer address, at most 10 in a second.
    Ip4 none;
    none.src = "10.99.0.1";
    none.dst = "10.77.0.50";
    auto pkt = none.build();
    for (int i = 0; i < 12; ++i) ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, pkt.data(), pkt.size()));
    ASSERT_LE(host_->tun_out.size(), 10u);
    ASSERT_GE(host_->tun_out.size(), 1u);
    const auto &icmp = host_->tun_out[0];
    EXPECT_EQ(1, icmp[9]);
    EXPECT_EQ(3, icmp[20]);
    EXPECT_EQ(1, icmp[21]);
    EXPECT_EQ((std::vector<uint8_t>{10, 77, 0, 0}), std::vector<uint8_t>(icmp.begin() + 12, icmp.begin() + 16));
    host_->tun_out.clear();

    // Downlink with TTL 1: Time Exceeded, not sent; TTL 64 arrives as 63.
    Settle(1100);   // a new ICMP window
    auto ttl1 = Ip4{.src = "10.99.0.1", .dst = "10.77.0.2"}.build();
    ttl1[8] = 1;
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, ttl1.data(), ttl1.size()));
    ASSERT_EQ(1u, host_->tun_out.size());
    EXPECT_EQ(11, host_->tun_out[0][20]);
    auto ok = Ip4{.src = "10.99.0.1", .dst = "10.77.0.2"}.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, ok.data(), ok.size()));
    ASSERT_TRUE(loop_.run([p] { return !p->dgrams.empty(); }, 5000));
    EXPECT_EQ(63, p->dgrams[0][8]);
    // Every byte arrives as sent but the TTL and the header checksum, on both sides of the point
    // where the lowered header start ends and the rest is sent from where it lies (40 bytes),
    // with and without options reaching past it.
    struct Downlink {
        size_t options, len;
    };
    for (const Downlink d : {Downlink{0, 28}, {0, 39}, {0, 40}, {0, 41}, {0, 64}, {0, 1000}, {24, 52}, {24, 1001}}) {
        SCOPED_TRACE(testing::Message() << d.options << " option bytes, " << d.len << " bytes");
        Ip4 b{.src = "10.99.0.1", .dst = "10.77.0.2"};
        b.options = d.options;
        b.payload = d.len - 20 - d.options - 8;
        auto sent = b.build();
        for (size_t i = 20 + d.options; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 13 + 5);
        sent = ip4_with_checksum(sent);
        p->dgrams.clear();
        ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, sent.data(), sent.size()));
        ASSERT_TRUE(loop_.run([p] { return !p->dgrams.empty(); }, 5000));
        auto want = sent;
        want[8]--;
        EXPECT_EQ(ip4_with_checksum(want), p->dgrams[0]);
    }

    // Too big for a datagram: Fragmentation Needed with the room as the next-hop MTU.
    host_->tun_out.clear();
    Ip4 big;
    big.src = "10.99.0.1";
    big.dst = "10.77.0.2";
    big.payload = 1500;
    auto bp = big.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, bp.data(), bp.size()));
    ASSERT_EQ(1u, host_->tun_out.size());
    EXPECT_EQ(3, host_->tun_out[0][20]);
    EXPECT_EQ(4, host_->tun_out[0][21]);
    const unsigned mtu = (host_->tun_out[0][26] << 8) | host_->tun_out[0][27];
    EXPECT_GT(mtu, 1000u);
    EXPECT_LT(mtu, bp.size());
    EXPECT_TRUE(host_->has_log("sent ICMP Fragmentation Needed (mtu=" + std::to_string(mtu) + ")"));
}

// The budget of ICMP errors (10 a second) is each client's own: errors about a client's traffic
// (Destination Unreachable for its packets to a pool address without a client, Time Exceeded for
// its TTL-1 packets) come out of its budget, errors about packets from outside the pool out of
// the server's, so one client that draws errors without end never silences another.
TEST_F(ServerTest, EveryClientHasItsOwnIcmpErrorBudget)
{
    TunnelPeer *a = nullptr, *b = nullptr;
    StartWithTwoClients(&a, &b);
    if (HasFatalFailure()) return;
    host_->tun_out.clear();
    Settle(1100);   // every budget in a new window

    // Twice a's budget at once: ten answers into the TUN, the rest refused.
    auto from_a = Ip4{.src = a->addr_text(), .dst = "10.77.0.50"}.build();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, from_a.data(), from_a.size()));
    }
    EXPECT_EQ(10u, host_->tun_out.size());
    // A packet from outside the pool is still answered, from the server's budget.
    host_->tun_out.clear();
    auto outside = Ip4{.src = "10.99.0.1", .dst = "10.77.0.50"}.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, outside.data(), outside.size()));
    ASSERT_EQ(1u, host_->tun_out.size());
    EXPECT_EQ(3, host_->tun_out[0][20]);

    // b's TTL-1 packets get their Time Exceeded answers while a's budget is spent.
    auto ttl1 = Ip4{.src = b->addr_text(), .dst = "10.99.0.1"}.build();
    ttl1[8] = 1;
    ttl1 = ip4_with_checksum(ttl1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, b->send_ip(ttl1));
    }
    auto answers = [](const TunnelPeer *p) {
        size_t n = 0;
        for (const auto &d : p->dgrams) n += d.size() > 20 && d[9] == 1 && d[20] == 11 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(loop_.run([&] { return answers(b) == 3; }, 5000)) << answers(b) << " answers";
}

TEST_F(ServerTest, OneBlockedClientNeverStopsTheOthers)
{
    TunnelPeer *a = nullptr, *b = nullptr;
    StartWithTwoClients(&a, &b);
    if (HasFatalFailure()) return;
    // a vanishes without a close: nothing of its socket is read any more.
    loop_.peers.erase(loop_.peers.begin());
    Ip4 to_a{.src = "10.99.0.1", .dst = a->addr_text(), .payload = 1000};
    Ip4 to_b{.src = "10.99.0.1", .dst = b->addr_text(), .payload = 100};
    auto pa = to_a.build();
    auto pb = to_b.build();
    size_t b_sent = 0;
    int blocked = 0;
    for (int round = 0; round < 400 && blocked == 0; ++round) {
        for (int i = 0; i < 200; ++i) {
            int rc = halyx_server_tun_packet_in(host_->srv, pa.data(), pa.size());
            if (rc == HALYX_ERR_BACKPRESSURE) ++blocked;
        }
        ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, pb.data(), pb.size()));
        ++b_sent;
        Settle(2);
    }
    ASSERT_GT(blocked, 0) << "the flood towards the silent client never met back-pressure";
    // TUN reading goes on, and b keeps receiving.
    halyx_interest_t in{};
    ASSERT_EQ(0, halyx_server_get_interest(host_->srv, &in));
    EXPECT_EQ(1, in.want_tun_read);
    const size_t before = b->dgrams.size();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(0, halyx_server_tun_packet_in(host_->srv, pb.data(), pb.size()));
        (void)halyx_server_tun_packet_in(host_->srv, pa.data(), pa.size());
    }
    ASSERT_TRUE(loop_.run([&] { return b->dgrams.size() >= before + 20; }, 5000));
    halyx_client_drops_t da{}, db{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &da));
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 3, &db));
    EXPECT_GT(da.backpressure, 0u);
    EXPECT_EQ(0u, db.backpressure);
    halyx_stats_t st{};
    ASSERT_EQ(0, halyx_server_get_stats(host_->srv, &st));
    EXPECT_EQ(da.backpressure, st.dgram_dropped);
}

TEST_F(ServerTest, AdministrationUsersPinsAndRemoval)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    Start();
    halyx_server_t *s = host_->srv;
    // Name and key rules: refused, never cut.
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(s, "a\"b", "k"));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(s, "carol", std::string(256, 'k').c_str()));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(s, std::string(64, 'n').c_str(), "k"));
    EXPECT_EQ(0, halyx_server_add_user(s, "carol", std::string(255, 'k').c_str()));
    EXPECT_EQ(0, halyx_server_add_user(s, "carol", "carol-key-0123456789"));   // replaces the key
    // A replacement key one character too long is refused whole: its first 255 characters do
    // not become carol's key.
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(s, "carol", std::string(256, 'j').c_str()));
    char names[4][64];
    ASSERT_EQ(1, halyx_server_list_users(s, &names[0][0], 4));
    EXPECT_STREQ("carol", names[0]);
    ASSERT_EQ(0, halyx_server_set_user_fixed_ip(s, "carol", "10.77.0.20"));

    // Neither the replaced key nor the cut one works, the new one does, with the pinned address.
    for (char c : {'k', 'j'}) {
        TunnelPeer *old_key = Peer(TunnelPeer::connect_ip(std::string(255, c)));
        ASSERT_TRUE(Answered(old_key));
        EXPECT_EQ(403, old_key->status);
    }
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("carol-key-0123456789"));
    ASSERT_TRUE(Answered(p));
    ASSERT_EQ(200, p->status);
    EXPECT_EQ("10.77.0.20", p->addr_text());

    // Traffic both ways, then the statistics equal what was counted.
    Ip4 up{.src = "10.77.0.20", .dst = "10.99.0.1", .payload = 200};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, p->send_ip(up.build()));
    ASSERT_TRUE(loop_.run([&] { return host_->tun_out.size() == 5; }, 5000));
    Ip4 down{.src = "10.99.0.1", .dst = "10.77.0.20", .payload = 300};
    auto d = down.build();
    for (int i = 0; i < 7; ++i) ASSERT_EQ(0, halyx_server_tun_packet_in(s, d.data(), d.size()));
    ASSERT_TRUE(loop_.run([&] { return p->dgrams.size() == 7; }, 5000));
    halyx_stats_t st{};
    ASSERT_EQ(0, halyx_server_get_stats(s, &st));
    EXPECT_EQ(sizeof(halyx_stats_t), st.struct_size);
    EXPECT_EQ(5u, st.dgram_recv);
    EXPECT_EQ(5u * up.build().size(), st.bytes_rx);
    EXPECT_EQ(7u, st.dgram_sent);
    EXPECT_GT(st.bytes_tx, 7u * d.size());

    halyx_client_status_t cs[2];
    int32_t n = 0;
    ASSERT_EQ(0, halyx_server_get_status(s, cs, 2, &n));
    ASSERT_EQ(1, n);
    EXPECT_STREQ("carol", cs[0].user);
    EXPECT_EQ(0, strncmp(cs[0].endpoint, "127.0.0.1:", 10));
    EXPECT_GE(cs[0].n_paths, 1);
    EXPECT_GT(cs[0].connected_us, 0u);

    // Per-client label calls: no live session -1, a ninth interface -3.
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_set_client_label_weight(s, "nobody", "wlan0", 3));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(0, halyx_server_set_client_label_weight(s, "carol", ("if" + std::to_string(i)).c_str(), 2));
    }
    EXPECT_EQ(HALYX_ERR_ENGINE, halyx_server_set_client_label_weight(s, "carol", "if8", 2));

    // Removing the user closes the session; the pin goes with the user and the address comes
    // back once the session has closed.
    EXPECT_EQ(0, halyx_server_remove_user(s, "carol"));
    EXPECT_TRUE(host_->has_log("disconnecting session for removed user 'carol'"));
    ASSERT_TRUE(loop_.run([p] { return p->conn_closed; }, 5000));
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(s) == 0; }, 5000));
    EXPECT_EQ(0, halyx_server_list_users(s, &names[0][0], 4));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_remove_user(s, "carol"));
}

TEST_F(ServerTest, RemovingTheLastUserDoesNotOpenTheServer)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "dave", "dave-key-0123456789"));
    Start();
    ASSERT_EQ(0, halyx_server_remove_user(host_->srv, "dave"));
    TunnelPeer *p = Peer(TunnelPeer::connect_ip());
    ASSERT_TRUE(Answered(p));
    EXPECT_EQ(403, p->status);
    EXPECT_FALSE(p->has_addr);
}

TEST_F(ServerTest, CapsuleStreamAnswersAddressRequestsAndTakesPathLabels)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_set_push_path_labels(cfg_, 1));
    ASSERT_EQ(0, halyx_config_add_path_policy(cfg_, "a", "wlan0", 1, 7, 0, 0));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(p));
    // ADDRESS_REQUEST id 5 for IPv6 and id 6 for IPv4, without an IPv6 pool: id 5 gets the
    // all-zero answer of RFC 9484 4.7.2 (no address), id 6 the session's IPv4 address.
    std::vector<uint8_t> req = {5, 6};
    req.resize(2 + 16 + 1, 0);
    req.back() = 128;
    for (uint8_t b : {6, 4, 0, 0, 0, 0, 32}) req.push_back(b);
    ASSERT_TRUE(p->send_capsule(FNR_MASQUE_CAPSULE_ADDRESS_REQUEST, req));
    ASSERT_TRUE(loop_.run([p] { return p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN).size() == 2; }, 5000));
    std::vector<uint8_t> want = {5, 6};
    want.resize(2 + 16, 0);
    for (uint8_t b : {128, 6, 4, 10, 77, 0, 2, 32}) want.push_back(b);
    EXPECT_EQ(want, p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN)[1].value);

    // A client label for wlan0: the operator's policy weight is pushed back with path ID 0.
    uint8_t lb[kPathLabelMax];
    int n = path_label_encode(lb, sizeof(lb), 0, "wlan0", 3, 0);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(p->send_capsule(FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT, std::vector<uint8_t>(lb, lb + n)));
    ASSERT_TRUE(loop_.run([p] { return !p->of_type(FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER).empty(); }, 5000));
    auto push = p->of_type(FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER)[0].value;
    uint64_t pid = 1;
    char name[16];
    uint32_t w = 0;
    uint64_t mask = 1;
    ASSERT_EQ(0, path_label_decode(push.data(), push.size(), &pid, name, sizeof(name), &w, &mask));
    EXPECT_EQ(0u, pid);
    EXPECT_STREQ("wlan0", name);
    EXPECT_EQ(7u, w);
    EXPECT_EQ(0u, mask);

    // A capsule that claims more than the server holds for one: the overflow is logged and the
    // stream stops being read for that event, the tunnel stays.
    std::vector<uint8_t> huge = {0x40, 0x02, 0x80, 0x02, 0x00, 0x00};   // type 2, length 131072
    huge.resize(70000, 0);
    // A send may take only part of it (the congestion window); the rest follows as the loop runs.
    size_t off = 0;
    ASSERT_TRUE(loop_.run([&] {
        if (off < huge.size()) {
            int64_t r = fnr_h3_request_send_body(p->request(), huge.data() + off, huge.size() - off, 0);
            if (r > 0) off += static_cast<size_t>(r);
        }
        return host_->has_log("server capsule buffer overflow (user=a)");
    }, 5000));
    EXPECT_GT(off, 0u);
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
}

TEST_F(ServerTest, StatusAndPerClientCallsTakeTheLowestOffset)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_set_push_path_labels(cfg_, 1));
    Start();
    std::vector<TunnelPeer *> ps;
    for (int i = 0; i < 3; ++i) {
        ps.push_back(Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a")));
        ASSERT_TRUE(Answered(ps.back()));
    }
    halyx_client_status_t st[1];
    int32_t n = 0;
    ASSERT_EQ(0, halyx_server_get_status(host_->srv, st, 1, &n));
    EXPECT_EQ(1, n);
    ASSERT_EQ(0, halyx_server_set_client_label_weight(host_->srv, "a", "wlan0", 5));
    ASSERT_TRUE(loop_.run([&] { return !ps[0]->of_type(FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER).empty(); }, 5000));
    Settle(100);
    EXPECT_TRUE(ps[1]->of_type(FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER).empty());
    EXPECT_TRUE(ps[2]->of_type(FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER).empty());
    halyx_path_reinject_list_t re[4];
    EXPECT_EQ(3, halyx_server_get_path_reinject(host_->srv, re, 4));
}

TEST_F(ServerTest, ReorderStampsBothWaysWhenTheClientAsks)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_set_reorder_enabled(cfg_, 1));
    ASSERT_EQ(0, halyx_config_set_tun_mtu(cfg_, 1300));
    Start();
    auto h = TunnelPeer::connect_ip("global-key-abcdefgh", "a");
    h.emplace_back("halyx-reorder", "v1");
    TunnelPeer *p = Peer(h);
    ASSERT_TRUE(Answered(p));
    ASSERT_EQ(200, p->status);
    bool offered = false;
    for (const auto &[n, v] : p->reply) offered |= n == "halyx-reorder" && v == "v1";
    EXPECT_TRUE(offered);
    ASSERT_EQ(1u, host_->ups.size());
    EXPECT_EQ(1300u - 8, host_->ups[0].mtu);   // the TUN MTU caps the room, the stamp takes 8

    // Uplink: a stamped packet (flow start, sequence 0) reaches the TUN without its stamp.
    auto inner = udp4_packet(Ip4{.src = "10.77.0.2", .dst = "10.99.0.1", .payload = 40}.build());
    std::vector<uint8_t> stamped = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
    stamped.insert(stamped.end(), inner.begin(), inner.end());
    ASSERT_EQ(0, p->send_ip(stamped));
    ASSERT_TRUE(loop_.run([&] { return !host_->tun_out.empty(); }, 5000));
    EXPECT_EQ(inner.size(), host_->tun_out[0].size());
    halyx_reorder_stats_t rs{};
    ASSERT_EQ(0, halyx_server_get_reorder_stats(host_->srv, &rs));
    EXPECT_EQ(1u, rs.delivered_count);

    // Downlink: a UDP packet to the client leaves stamped.
    auto down = udp4_packet(Ip4{.src = "10.99.0.1", .dst = "10.77.0.2", .payload = 40}.build());
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, down.data(), down.size()));
    ASSERT_TRUE(loop_.run([p] { return !p->dgrams.empty(); }, 5000));
    ASSERT_EQ(down.size() + 8, p->dgrams[0].size());
    EXPECT_EQ(0x01, p->dgrams[0][0]);
    EXPECT_EQ(0x45, p->dgrams[0][8]);

    // A packet that fits the room only without its stamp is answered with the stamp's room.
    host_->tun_out.clear();
    size_t mss = 0;
    for (const auto &l : host_->logs) {
        if (l.rfind("datagram MSS updated: ", 0) == 0) mss = strtoul(l.c_str() + 22, nullptr, 10);
    }
    ASSERT_GT(mss, 0u);
    const uint32_t room = static_cast<uint32_t>(fnr_masque_datagram_payload_room(mss, 0));
    Ip4 big{.src = "10.99.0.1", .dst = "10.77.0.2"};
    big.payload = room - 28 - 4;
    auto bp = udp4_packet(big.build());
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, bp.data(), bp.size()));
    ASSERT_EQ(1u, host_->tun_out.size());
    EXPECT_EQ(room - 8, static_cast<uint32_t>((host_->tun_out[0][26] << 8) | host_->tun_out[0][27]));
    EXPECT_TRUE(host_->has_log("sent ICMP Frag Needed (reorder mtu=" + std::to_string(room - 8) + ")"));
}

TEST_F(ServerTest, Ipv6PoolAssignsRoutesAndCarries)
{
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-abcdefgh"));
    ASSERT_EQ(0, halyx_config_set_subnet6(cfg_, "fd77::/120"));
    Start();
    EXPECT_EQ(1u, host_->own.has_ipv6);
    EXPECT_EQ(120, host_->own.prefix6);
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("global-key-abcdefgh", "a"));
    ASSERT_TRUE(Answered(p));
    ASSERT_TRUE(loop_.run([p] { return p->of_type(FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT).size() == 2; }, 5000));
    auto assign = p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN);
    ASSERT_EQ(2u, assign.size());
    // The client's own IPv6 address, the pool's network with the client's offset: fd77::2/128.
    std::vector<uint8_t> v6 = {0, 6, 0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 128};
    EXPECT_EQ(v6, assign[1].value);
    EXPECT_EQ(34u, p->of_type(FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT)[1].value.size());
    ASSERT_EQ(1u, host_->ups.size());
    EXPECT_EQ(1u, host_->ups[0].has_ipv6);
    EXPECT_EQ(120, host_->ups[0].prefix6);

    // Uplink: the client's own source passes with the hop limit decremented; another is dropped.
    Ip6 up{.src = "fd77::2", .dst = "fd99::1"};
    ASSERT_EQ(0, p->send_ip(up.build()));
    Ip6 spoof{.src = "fd77::3", .dst = "fd99::1"};
    ASSERT_EQ(0, p->send_ip(spoof.build()));
    ASSERT_TRUE(loop_.run([&] { return host_->has_log("dropping IPv6 packet: src IP mismatch (user=a)"); }, 5000));
    ASSERT_EQ(1u, host_->tun_out.size());
    EXPECT_EQ(63, host_->tun_out[0][7]);
    host_->tun_out.clear();

    // Downlink to the client's IPv6 address arrives; to a pool address without a client it is
    // answered with ICMPv6 Destination Unreachable (code 3) from the pool's network address.
    Ip6 down{.src = "fd99::1", .dst = "fd77::2"};
    auto d = down.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, d.data(), d.size()));
    ASSERT_TRUE(loop_.run([p] { return !p->dgrams.empty(); }, 5000));
    EXPECT_EQ(63, p->dgrams[0][7]);
    Ip6 none{.src = "fd99::1", .dst = "fd77::50"};
    auto n = none.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, n.data(), n.size()));
    ASSERT_EQ(1u, host_->tun_out.size());
    EXPECT_EQ(58, host_->tun_out[0][6]);
    EXPECT_EQ(1, host_->tun_out[0][40]);
    EXPECT_EQ(3, host_->tun_out[0][41]);
    // The pools as egress rules of the connect-tcp relay: their networks, host bits clear.
    const egress_rule_t *allow = nullptr, *deny = nullptr;
    uint32_t na = 1, nd = 1;
    egress_rule_t pools[2];
    server_get_egress_acl(host_->srv, &allow, &na, &deny, &nd, pools);
    EXPECT_EQ(0u, na + nd);
    EXPECT_EQ(4, pools[0].ip_version);
    EXPECT_EQ(24, pools[0].prefix_len);
    EXPECT_EQ((std::vector<uint8_t>{10, 77, 0, 0}), std::vector<uint8_t>(pools[0].addr, pools[0].addr + 4));
    EXPECT_EQ(6, pools[1].ip_version);
    EXPECT_EQ(120, pools[1].prefix_len);
    EXPECT_EQ(0xfd, pools[1].addr[0]);
    EXPECT_EQ(0, pools[1].addr[15]);
    // Outside the IPv6 prefix: dropped without an answer.
    Ip6 outside{.src = "fd99::1", .dst = "fd78::2"};
    auto o = outside.build();
    ASSERT_EQ(0, halyx_server_tun_packet_in(host_->srv, o.data(), o.size()));
    EXPECT_EQ(1u, host_->tun_out.size());
}

TEST(ServerCreate, RefusesBadTablesAndSettings)
{
    TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    halyx_config_t *cfg = halyx_config_new();
    ASSERT_EQ(0, halyx_config_set_tls_cert(cfg, certs.server_cert().c_str(), certs.server_key().c_str()));
    ASSERT_EQ(0, halyx_config_set_subnet(cfg, "10.77.0.0/24"));
    halyx_server_callbacks_t cbs{};
    cbs.abi_version = 1;
    cbs.struct_size = sizeof(cbs);
    cbs.tun_output = [](const uint8_t *, size_t, void *) { return 0; };
    cbs.tunnel_config_ready = [](const halyx_tunnel_config_t *, void *) { return 0; };
    EXPECT_EQ(nullptr, halyx_server_create(cfg, &cbs, nullptr));
    cbs.abi_version = HALYX_ABI_VERSION;
    cbs.tunnel_config_ready = nullptr;
    EXPECT_EQ(nullptr, halyx_server_create(cfg, &cbs, nullptr));
    cbs.tunnel_config_ready = [](const halyx_tunnel_config_t *, void *) { return 0; };
    halyx_config_t *nosub = halyx_config_new();
    EXPECT_EQ(nullptr, halyx_server_create(nosub, &cbs, nullptr));
    halyx_config_free(nosub);
    // A fixed IP equal to the server's own address is skipped.
    std::vector<std::string> logs;
    cbs.log = [](int32_t, const char *l, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(l); };
    ASSERT_EQ(0, halyx_config_add_user_fixed_ip(cfg, "u", "k", "10.77.0.1"));
    ASSERT_EQ(0, halyx_config_set_udp_gso(cfg, 0));
    halyx_server_t *s = halyx_server_create(cfg, &cbs, &logs);
    ASSERT_NE(nullptr, s);
    bool skipped = false;
    for (const auto &l : logs) skipped |= l.find("fixed IP '10.77.0.1' for user 'u' already in use") != std::string::npos;
    EXPECT_TRUE(skipped);
    EXPECT_STREQ("wlb", halyx_server_scheduler_name(s));
    halyx_server_destroy(s);

    // A lane mode out of range is fixed with one warning; the global flow limit stays below the
    // open-file limit.
    halyx_hybrid_config_t hy = cfg->hybrid;
    hy.tcp = 5;
    halyx_config_set_hybrid_config(cfg, &hy);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit low = old;
    low.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    logs.clear();
    s = halyx_server_create(cfg, &cbs, &logs);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(960u, halyx_server_max_egress_fds(s));
    int warned = 0;
    for (const auto &l : logs) warned += l.find("invalid [Hybrid] Tcp; using default") != std::string::npos;
    EXPECT_EQ(1, warned);
    EXPECT_STREQ("unknown", halyx_quic_path_state_name(5));
    halyx_server_destroy(s);
    halyx_config_free(cfg);
}

}  // namespace
}  // namespace halyx::test
