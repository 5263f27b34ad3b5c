// The tunnel server against a hostile client over real UDP sockets on loopback: requests sent in
// 0-RTT and first flights replayed from another address, key guesses stacked on one connection,
// malformed request sections, one key holder against everybody else, and the log lines a peer
// can provoke.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/tunnel/ip_packets.h"
#include "tests/tunnel/server_harness.h"
#include "tests/tunnel/suite_certs.h"
#include "tunnel/config.h"
#include "tunnel/path_label.h"
#include "tunnel/server_internal.h"

namespace halyx::test {
namespace {

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};

class ServerAdversaryTest : public ServerSuiteTest {
protected:
    ServerAdversaryTest() : ServerSuiteTest("10.78.0.0/24") {}

    // The index of the first log line holding `needle`, or -1.
    long LogIndex(const std::string &needle) const
    {
        for (size_t i = 0; i < host_->logs.size(); ++i) {
            if (host_->logs[i].find(needle) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }
};

// Every datagram waiting on fd, read within wait_ms.
std::vector<std::vector<uint8_t>> Drain(int fd, int wait_ms)
{
    std::vector<std::vector<uint8_t>> out;
    const uint64_t end = mono_us() + static_cast<uint64_t>(wait_ms) * 1000;
    for (;;) {
        const uint64_t now = mono_us();
        if (now >= end) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((end - now) / 1000) + 1) <= 0) continue;
        uint8_t buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) out.emplace_back(buf, buf + n);
    }
    return out;
}

TEST_F(ServerAdversaryTest, EarlyDataRequestWaitsForTheHandshakeAndAReplayedFlightGetsNoTunnel)
{
    ASSERT_EQ(0, halyx_config_add_user_fixed_ip(cfg_, "pin", "pin-key-0123456789", "10.78.0.9"));
    Start();
    TunnelPeer *live = Peer(TunnelPeer::connect_ip("pin-key-0123456789"));
    ASSERT_TRUE(Answered(live));
    ASSERT_EQ(200, live->status);
    ASSERT_TRUE(loop_.run([live] { return !live->saved_ticket.empty() && !live->saved_params.empty(); }, 5000));

    // An adversary's recording of a resumed client's first flight: the request (and an IP packet,
    // if the stack lets one go) in 0-RTT, captured before it reached the server.
    Fd cap;
    sockaddr_in cap_addr{};
    cap.fd = udp_socket("127.0.0.1", 0, &cap_addr);
    ASSERT_GE(cap.fd, 0);
    TunnelPeer recorded;
    recorded.headers = TunnelPeer::connect_ip("pin-key-0123456789");
    recorded.early = true;
    recorded.resume.ticket = live->saved_ticket;
    recorded.resume.params = live->saved_params;
    ASSERT_TRUE(recorded.start(cap_addr));
    ASSERT_TRUE(recorded.early_sent) << "the ticket allowed no 0-RTT";
    Ip4 up;
    up.src = "10.78.0.9";
    up.dst = "10.78.0.1";
    (void)recorded.send_ip(up.build());
    recorded.service(mono_us() + 1000000);
    const auto flight = Drain(cap.fd, 300);
    ASSERT_FALSE(flight.empty());

    // Replayed from another address, twice: the server never completes a handshake for it, so
    // the request is never acted on.
    Fd replay;
    sockaddr_in replay_addr{};
    replay.fd = udp_socket("127.0.0.2", 0, &replay_addr);
    ASSERT_GE(replay.fd, 0);
    for (int round = 0; round < 2; ++round) {
        for (const auto &d : flight) {
            ASSERT_EQ(static_cast<ssize_t>(d.size()),
                      sendto(replay.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&host_->addr),
                             sizeof(host_->addr)));
        }
        Settle(700);
    }
    EXPECT_EQ(1u, host_->ups.size()) << "a replayed first flight got a tunnel";
    EXPECT_EQ(1u, host_->count_log("client authenticated successfully (user=pin)"));
    EXPECT_TRUE(host_->tun_out.empty()) << "a 0-RTT datagram reached the TUN";
    EXPECT_FALSE(live->conn_closed) << "the replay closed the user's live session";
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));

    // A real resumed client: its 0-RTT request is answered only once the handshake completed.
    live->close_conn();
    ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
    host_->logs.clear();
    TunnelPeer *early = Peer(TunnelPeer::connect_ip("pin-key-0123456789"), [&](TunnelPeer *p) {
        p->early = true;
        p->resume.ticket = live->saved_ticket;
        p->resume.params = live->saved_params;
    });
    ASSERT_TRUE(early->early_sent);
    ASSERT_TRUE(Answered(early));
    EXPECT_EQ(200, early->status);
    EXPECT_EQ("10.78.0.9", early->addr_text());
    EXPECT_EQ(1u, early->early_data_state()) << "the server did not take the 0-RTT request as early data";
    const long handshake = LogIndex("H3 handshake finished");
    const long authenticated = LogIndex("client authenticated successfully (user=pin)");
    ASSERT_GE(handshake, 0);
    ASSERT_GE(authenticated, 0);
    EXPECT_LT(handshake, authenticated) << "the 0-RTT request was acted on before the handshake";
}


// Requests stacked behind a refused key on one connection, CONNECT-IP and halyx-tcp alike, are
// refused without their keys being looked at, the right key among them too.
TEST_F(ServerAdversaryTest, AfterARefusedKeyEveryLaterRequestOnTheConnectionIsRefused)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_set_hybrid_enabled(cfg_, 1));
    Start();
    const TunnelPeer::Headers tcp = {{":method", "CONNECT"},
                                     {":protocol", "halyx-tcp"},
                                     {":scheme", "https"},
                                     {":authority", "test.halyx:443"},
                                     {":path", "/.well-known/halyx/tcp/192.0.2.1/80/"},
                                     {"authorization", "Bearer alice-key-0123456789"}};
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("guess-1"), [&](TunnelPeer *q) {
        for (int i = 2; i < 6; ++i) q->more.push_back(TunnelPeer::connect_ip("guess-" + std::to_string(i)));
        q->more.push_back(TunnelPeer::connect_ip("alice-key-0123456789"));
        q->more.push_back(tcp);
        q->more.push_back(TunnelPeer::connect_ip("alice-key-0123456789"));
    });
    ASSERT_TRUE(loop_.run([p] { return p->conn_closed; }, 5000));
    EXPECT_EQ(403, p->status);
    for (int st : p->other_status) EXPECT_EQ(403, st);
    EXPECT_TRUE(host_->ups.empty()) << "the right key after a refused one got a tunnel";
    EXPECT_FALSE(host_->has_log("client authenticated successfully"));
    EXPECT_EQ(1u, host_->count_log("authentication failed: invalid or missing PSK"));
}

// A malformed CONNECT-IP is answered 400 on its own stream; the connection stays and a
// well-formed request on it still gets its tunnel.
TEST_F(ServerAdversaryTest, MalformedConnectIpIs400AndTheConnectionStays)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    Start();
    const auto good = TunnelPeer::connect_ip("alice-key-0123456789");
    auto without = [&](const char *name) {
        auto h = good;
        std::erase_if(h, [name](const auto &x) { return x.first == name; });
        return h;
    };
    auto with = [&](const char *name, const char *value) {
        auto h = good;
        for (auto &x : h) {
            if (x.first == name) x.second = value;
        }
        return h;
    };
    struct Case {
        const char *name;
        TunnelPeer::Headers headers;
    };
    const std::vector<Case> cases = {
        {"no :scheme", without(":scheme")},
        {"no :path", without(":path")},
        {"no :authority", without(":authority")},
        {"empty :authority", with(":authority", "")},
        {"no capsule-protocol", without("capsule-protocol")},
        {"a path that only starts like ours", with(":path", "/.well-known/masque/ip/*/*/extra")},
        {"a path with another template", with(":path", "/.well-known/masque/ipx/*/*/")},
        {"http scheme", with(":scheme", "http")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_->ups.clear();
        TunnelPeer *p = Peer(c.headers, [&](TunnelPeer *q) { q->more.push_back(good); });
        ASSERT_TRUE(loop_.run([p] { return (p->status != 0 && !p->other_status.empty()) || p->conn_closed; }, 5000));
        EXPECT_EQ(400, p->status);
        EXPECT_TRUE(p->fin);
        EXPECT_FALSE(p->conn_closed) << "a malformed request closed the connection";
        ASSERT_EQ(1u, p->other_status.size());
        EXPECT_EQ(200, p->other_status[0]);
        EXPECT_EQ(1u, host_->ups.size());
        p->close_conn();
        ASSERT_TRUE(loop_.run([&] { return halyx_server_client_count(host_->srv) == 0; }, 5000));
    }
}

// ADDRESS_REQUEST entries are answered by version: the IPv6 one with the session's IPv6 address
// when the pool has IPv6.
TEST_F(ServerAdversaryTest, AddressRequestForIpv6GetsTheIpv6Assignment)
{
    ASSERT_EQ(0, halyx_config_set_subnet6(cfg_, "fd78::/120"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("alice-key-0123456789"));
    ASSERT_TRUE(Answered(p));
    ASSERT_EQ(200, p->status);
    const size_t before = p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN).size();
    std::vector<uint8_t> req = {7, 6};   // request ID 7, IPv6, ::/128 (any address)
    req.resize(2 + 16, 0);
    req.push_back(128);
    ASSERT_TRUE(p->send_capsule(FNR_MASQUE_CAPSULE_ADDRESS_REQUEST, req));
    ASSERT_TRUE(loop_.run([&] { return p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN).size() > before; }, 5000));
    const auto answer = p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN).back().value;
    uint64_t id = 0;
    uint8_t ver = 0, addr[16], plen = 0;
    size_t alen = 0, used = 0;
    ASSERT_EQ(0, fnr_masque_addr_entry_decode(answer.data(), answer.size(), &id, &ver, addr, &alen, &plen, &used));
    EXPECT_EQ(7u, id);
    EXPECT_EQ(6, ver);
    EXPECT_EQ(128, plen);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, text, sizeof(text));
    EXPECT_EQ(std::string("fd78::2"), text);
}

// The lines an authenticated client provokes with each capsule (path labels, address requests)
// and with each refused request are limited; a flood of them leaves a bounded log and a count.
TEST_F(ServerAdversaryTest, LinesAPeerProvokesAreRateLimited)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_set_push_path_labels(cfg_, 1));
    ASSERT_EQ(0, halyx_config_add_path_policy(cfg_, "alice", "wlan0", 1, 7, 0, 0));
    Start();
    TunnelPeer *p = Peer(TunnelPeer::connect_ip("alice-key-0123456789"));
    ASSERT_TRUE(Answered(p));
    ASSERT_EQ(200, p->status);
    constexpr int kCapsules = 300;
    uint8_t lb[kPathLabelMax];
    const int n = path_label_encode(lb, sizeof(lb), 0, "wlan0", 3, 0);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> areq = {9, 4, 0, 0, 0, 0, 32};
    for (int i = 0; i < kCapsules; ++i) {
        ASSERT_TRUE(p->send_capsule(FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT, std::vector<uint8_t>(lb, lb + n)));
        ASSERT_TRUE(p->send_capsule(FNR_MASQUE_CAPSULE_ADDRESS_REQUEST, areq));
        if (i % 50 == 49) Settle(20);
    }
    // Every capsule is still handled: each address request gets its answer.
    ASSERT_TRUE(loop_.run([&] { return p->of_type(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN).size() >= 1 + kCapsules; }, 10000));
    // And a stack of requests the connection cannot have (one tunnel each).
    for (int i = 0; i < 40; ++i) (void)p->open_request(TunnelPeer::connect_ip("alice-key-0123456789"));
    ASSERT_TRUE(loop_.run([&] { return p->other_status.size() == 40; }, 10000));
    for (int st : p->other_status) EXPECT_EQ(409, st);
    for (const char *line : {"path_label: user=alice", "pushed path_label", "ADDRESS_REQUEST: req_id=9",
                             "this connection already has a tunnel"}) {
        SCOPED_TRACE(line);
        EXPECT_GE(host_->count_log(line), 1u);
        EXPECT_LE(host_->count_log(line), 10u);
    }
}

// Keys at start-up: only their length is logged, a key not made like --genkey's is warned about,
// and a key two holders share is refused (the server would take both for the first).
TEST_F(ServerAdversaryTest, KeysAreLoggedByLengthWeakOnesWarnedSharedOnesRefused)
{
    char generated[64];
    ASSERT_EQ(HALYX_OK, halyx_generate_key(generated, sizeof(generated)));
    char other[64];
    ASSERT_EQ(HALYX_OK, halyx_generate_key(other, sizeof(other)));
    struct Case {
        const char *name;
        const char *global;
        std::vector<std::pair<std::string, std::string>> users;
        int start;               // halyx_server_start's result
        const char *line;        // a line the log holds
        bool weak_warning;
    };
    const std::vector<Case> cases = {
        {"weak global key", "secret1", {}, HALYX_OK, "auth: global psk loaded len=7", true},
        {"weak user key", nullptr, {{"bob", "bob-password"}}, HALYX_OK, "auth: user 'bob' psk loaded len=12", true},
        {"generated keys", generated, {{"bob", other}}, HALYX_OK, "auth: user 'bob' psk loaded len=44", false},
        {"two users, one key", nullptr, {{"ann", other}, {"bob", other}}, HALYX_ERR_AUTH,
         "refusing to start: user 'ann' and user 'bob' have the same key", false},
        {"a user with the global key", generated, {{"ann", other}, {"bob", generated}}, HALYX_ERR_AUTH,
         "refusing to start: the global key and user 'bob' have the same key", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        halyx_config_t *cfg = halyx_config_new();
        ASSERT_EQ(0, halyx_config_set_tls_cert(cfg, certs().server_cert().c_str(), certs().server_key().c_str()));
        ASSERT_EQ(0, halyx_config_set_subnet(cfg, "10.78.0.0/24"));
        if (c.global != nullptr) {
            ASSERT_EQ(0, halyx_config_set_auth_key(cfg, c.global));
        }
        for (const auto &[n, k] : c.users) ASSERT_EQ(0, halyx_config_add_user(cfg, n.c_str(), k.c_str()));
        ServerHost h;
        ASSERT_TRUE(h.create(cfg));
        halyx_config_free(cfg);
        EXPECT_EQ(c.start, halyx_server_start(h.srv));
        EXPECT_TRUE(h.has_log(c.line)) << c.line;
        EXPECT_EQ(c.weak_warning, h.has_log("is not a generated key")) << "weak-key warning";
        EXPECT_FALSE(h.has_log("fp=")) << "a key's digest was logged";
    }

    // Administration: a user cannot be given a key someone else holds; her own key may change.
    ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, generated));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "ann", other));
    Start();
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(host_->srv, "bob", other));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(host_->srv, "bob", generated));
    EXPECT_EQ(HALYX_ERR_INVALID_ARG, halyx_server_add_user(host_->srv, "ann", generated));
    EXPECT_EQ(HALYX_OK, halyx_server_add_user(host_->srv, "ann", other));
    EXPECT_EQ(HALYX_OK, halyx_server_add_user(host_->srv, "bob", "bob-key-0123456789"));
    char names[4 * 64];
    EXPECT_EQ(2, halyx_server_list_users(host_->srv, names, 4));
}

// One key holder gets at most her share of sessions; the others, and a pinned user coming back
// to a full server, still get in.
TEST_F(ServerAdversaryTest, SessionsPerUserAreBoundedAndAPinnedUserReplacesHerOlderOneWhenFull)
{
    EXPECT_EQ(8, cfg_->max_sessions_per_user) << "the default";
    ASSERT_EQ(0, halyx_config_set_max_clients(cfg_, 4));
    ASSERT_EQ(0, halyx_config_set_max_sessions_per_user(cfg_, 2));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "holder", "holder-key-0123456789"));
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "other", "other-key-0123456789"));
    ASSERT_EQ(0, halyx_config_add_user_fixed_ip(cfg_, "pin", "pin-key-0123456789", "10.78.0.50"));
    Start();
    std::vector<int> holder;
    for (int i = 0; i < 4; ++i) {
        TunnelPeer *p = Peer(TunnelPeer::connect_ip("holder-key-0123456789"));
        ASSERT_TRUE(Answered(p));
        holder.push_back(p->status);
    }
    EXPECT_EQ((std::vector<int>{200, 200, 403, 403}), holder);
    EXPECT_TRUE(host_->has_log("max sessions for user reached (2), rejecting (user=holder)"));
    TunnelPeer *other = Peer(TunnelPeer::connect_ip("other-key-0123456789"));
    ASSERT_TRUE(Answered(other));
    EXPECT_EQ(200, other->status);
    TunnelPeer *pin = Peer(TunnelPeer::connect_ip("pin-key-0123456789"));
    ASSERT_TRUE(Answered(pin));
    EXPECT_EQ(200, pin->status);
    ASSERT_EQ(4u, halyx_server_client_count(host_->srv));

    // Full: the pinned user's new session takes her older one's place; a new user is refused.
    TunnelPeer *again = Peer(TunnelPeer::connect_ip("pin-key-0123456789"));
    ASSERT_TRUE(Answered(again));
    EXPECT_EQ(200, again->status);
    EXPECT_EQ("10.78.0.50", again->addr_text());
    ASSERT_TRUE(loop_.run([pin] { return pin->conn_closed; }, 5000));
    EXPECT_EQ(4u, halyx_server_client_count(host_->srv));
    ASSERT_EQ(0, halyx_server_add_user(host_->srv, "late", "late-key-0123456789"));
    TunnelPeer *late = Peer(TunnelPeer::connect_ip("late-key-0123456789"));
    ASSERT_TRUE(Answered(late));
    EXPECT_EQ(403, late->status);
    EXPECT_TRUE(host_->has_log("max clients reached (4), rejecting (user=late)"));
}

// At the cap the connection that makes room is the oldest of the source holding the most, not
// the oldest of all: a client whose handshake is slow (a lost packet, a loaded server) is not
// pushed out by a flood from other sources that came after it.
TEST_F(ServerAdversaryTest, AtTheCapTheSourceHoldingTheMostMakesRoom)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_set_max_clients(cfg_, 1));   // a cap of 64 pending
    Start();
    const int64_t t0 = server_mono_ms();
    TunnelPeer *slow = Peer({}, {}, "127.0.0.7");   // the oldest, and alone at its source
    ASSERT_TRUE(loop_.run([&] { return slow->handshake; }, 3000));
    std::vector<TunnelPeer *> flood;
    for (int src = 0; src < 20; ++src) {
        const std::string ip = "127.0.2." + std::to_string(10 + src);
        for (int i = 0; i < 4; ++i) flood.push_back(Peer({}, {}, ip.c_str()));
    }
    ASSERT_TRUE(loop_.run([&] { return host_->has_log("connections have not authenticated: closing"); }, 4000));
    ASSERT_LT(server_mono_ms() - t0, 5000) << "past the authentication deadline: nothing is shown";
    const server_session_t *mine = nullptr;
    uint32_t closed_flood = 0;
    for (const server_session_t *ss = host_->srv->all; ss != nullptr; ss = ss->next) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(ss->peer_addr);
        if (in->sin_addr.s_addr == inet_addr("127.0.0.7")) {
            mine = ss;
        } else if (ss->deadline_closed != 0) {
            closed_flood++;
        }
    }
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(0u, mine->deadline_closed) << "the lone source's connection was closed to make room";
    EXPECT_EQ(1u, mine->pending);
    EXPECT_GE(closed_flood, 1u);
}

// With many sources holding unauthenticated connections, each may hold its share of half the
// cap (four at least) instead of 16: a flood from many sources is mostly turned away before a
// connection is made, rather than filling the cap, where every new handshake would be completed
// and another connection closed for it.
TEST_F(ServerAdversaryTest, ManySourcesHoldTheirShareOfHalfTheCap)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_set_max_clients(cfg_, 1));   // a cap of 64: four each for 8 or more
    Start();
    constexpr int kSources = 10;
    constexpr int kEach = 8;
    std::vector<std::pair<int, TunnelPeer *>> silent;
    for (int i = 0; i < kEach; ++i) {
        for (int src = 0; src < kSources; ++src) {
            const std::string ip = "127.0.3." + std::to_string(10 + src);
            silent.emplace_back(src, Peer({}, {}, ip.c_str()));
        }
    }
    Settle(2500);
    std::vector<int> handshaken(kSources, 0);
    for (auto &[src, p] : silent) handshaken[static_cast<size_t>(src)] += p->handshake ? 1 : 0;
    int total = 0;
    for (int src = 0; src < kSources; ++src) {
        SCOPED_TRACE(src);
        EXPECT_LE(handshaken[static_cast<size_t>(src)], 4) << "more than its share";
        total += handshaken[static_cast<size_t>(src)];
    }
    EXPECT_GE(total, kSources) << "every source gets some";
    EXPECT_TRUE(host_->has_log("its source already holds 4 connections"));
    EXPECT_FALSE(host_->has_log("connections have not authenticated: closing")) << "the cap was reached";
}

// Connections that complete a handshake and never authenticate are bounded: a source holds at
// most 16, handshakes beyond a quarter of the server's cap first go through a Retry, at the cap
// a new one takes the place of one that came before it, and each is closed at its deadline (5 s); a client
// with a key from elsewhere still gets in while the cap is full, and stays past the deadline.
TEST_F(ServerAdversaryTest, UnauthenticatedConnectionsAreBoundedAndClosedAtTheirDeadline)
{
    ASSERT_EQ(0, halyx_config_add_user(cfg_, "alice", "alice-key-0123456789"));
    ASSERT_EQ(0, halyx_config_set_max_clients(cfg_, 1));   // a cap of 64 pending, Retry above 16
    Start();
    std::vector<TunnelPeer *> silent;
    for (int i = 0; i < 24; ++i) silent.push_back(Peer({}));
    Settle(1500);
    size_t handshaken = 0;
    for (TunnelPeer *p : silent) handshaken += p->handshake ? 1 : 0;
    EXPECT_EQ(16u, handshaken) << "one source held more than 16 unauthenticated connections";
    EXPECT_TRUE(host_->has_log("address validation (Retry)"));
    EXPECT_TRUE(host_->has_log("its source already holds 16 connections"));
    // Sixteen more sources of four each (many sources: four is each one's share): past the cap
    // of 64, earlier ones make room.
    for (int src = 0; src < 16; ++src) {
        const std::string ip = "127.0.1." + std::to_string(10 + src);
        for (int i = 0; i < 4; ++i) silent.push_back(Peer({}, {}, ip.c_str()));
    }
    EXPECT_TRUE(loop_.run([&] { return host_->has_log("connections have not authenticated: closing"); }, 4000));
    // The lines each of those handshakes provokes are limited, like every line a peer without a
    // key can cause.
    for (const char *line : {"H3 handshake finished", "datagram MSS updated", "connection accepted"}) {
        SCOPED_TRACE(line);
        EXPECT_LE(host_->count_log(line), 20u) << "of some 80 handshakes";
    }

    TunnelPeer *alice = Peer(TunnelPeer::connect_ip("alice-key-0123456789"), {}, "127.0.0.2");
    const uint64_t t0 = mono_us();
    ASSERT_TRUE(Answered(alice));
    EXPECT_EQ(200, alice->status);
    EXPECT_LT(mono_us() - t0, 3000000u) << "a client with a key waited behind the flood";

    // The deadline closes every silent connection that got in, and only those: the server holds
    // none of them any more. (Each peer learns it from one CONNECTION_CLOSE datagram; with some
    // eighty closing at once on a loaded machine one can be lost, and a silent peer sends nothing
    // that would make the server answer again, so the peers' own view is not waited for.) The
    // close comes at the deadline; the connection then stays in its closing period, three probe
    // timeouts of the RTT its handshake measured, which on a loaded machine can be seconds.
    auto held = [&] {
        std::string out;
        const int64_t now = server_mono_ms();
        for (server_session_t *ss = host_->srv->all; ss != nullptr; ss = ss->next) {
            if (ss->pending == 0) continue;
            out += "[age " + std::to_string(now - ss->accepted_ms) + " ms, closed " +
                   std::to_string(ss->deadline_closed) + "] ";
        }
        return out;
    };
    auto all_closed = [&] {
        for (server_session_t *ss = host_->srv->all; ss != nullptr; ss = ss->next) {
            if (ss->pending != 0 && ss->deadline_closed == 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(loop_.run(all_closed, 12000)) << "not closed at the deadline: " << held();
    ASSERT_TRUE(loop_.run([&] { return host_->srv->pending_count == 0; }, 60000))
        << host_->srv->pending_count << " unauthenticated connections still held: " << held();
    EXPECT_TRUE(host_->has_log("no authenticated request within 5 s"));
    EXPECT_FALSE(alice->conn_closed);
    EXPECT_EQ(1u, halyx_server_client_count(host_->srv));
}

}  // namespace
}  // namespace halyx::test
