// Shared fixture of the end-to-end tests: one set of test certificates per suite (the client
// trusts their CA through SSL_CERT_FILE), a server peer and a client peer on loopback in one
// event loop, and helpers to complete a handshake and to dump both engines' logs on failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quic/tls/tls.h"
#include "quic/transport/stream.h"
#include "tests/support/live_test.h"
#include "tests/support/test_certs.h"
#include "tests/support/udp_peer.h"

namespace halyx::test {

// env_u64: a numeric environment setting, or `def` when unset or not a number.
inline uint64_t env_u64(const char *name, uint64_t def) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') return def;
    char *end = nullptr;
    unsigned long long x = strtoull(v, &end, 10);
    return (end != nullptr && *end == '\0') ? static_cast<uint64_t>(x) : def;
}

// find_stream: a peer's stream of this ID, live or finished; NULL when it never existed.
inline const StreamState *find_stream(UdpPeer &peer, uint64_t id) {
    auto f = peer.finished_streams().find(id);
    if (f != peer.finished_streams().end()) return &f->second;
    for (auto &[s, ss] : peer.streams()) {
        if (ss.id == id) return &ss;
    }
    return nullptr;
}

// check_streams_whole: every stream of `ids` was sent whole by `from` and received whole by
// `to` (FIN both ways, `bytes` each, equal SHA-256).
inline ::testing::AssertionResult check_streams_whole(UdpPeer &from, UdpPeer &to, const std::vector<uint64_t> &ids,
                                                      uint64_t bytes) {
    for (uint64_t id : ids) {
        const StreamState *sent = find_stream(from, id);
        const StreamState *got = find_stream(to, id);
        if (sent == nullptr || got == nullptr) return ::testing::AssertionFailure() << "stream " << id << " missing";
        if (!sent->fin_sent || !got->fin_recv) {
            return ::testing::AssertionFailure() << "stream " << id << " fin_sent " << sent->fin_sent << " fin_recv "
                                                 << got->fin_recv << " recv " << got->bytes_recv;
        }
        if (got->bytes_recv != bytes || sent->bytes_sent != bytes) {
            return ::testing::AssertionFailure() << "stream " << id << " sent " << sent->bytes_sent << " received "
                                                 << got->bytes_recv << " of " << bytes;
        }
        if (sha256_hex(got->recv_digest) != sha256_hex(sent->send_digest)) {
            return ::testing::AssertionFailure() << "stream " << id << " SHA-256 differs: sent "
                                                 << sha256_hex(sent->send_digest) << " received "
                                                 << sha256_hex(got->recv_digest);
        }
    }
    return ::testing::AssertionSuccess();
}

// check_datagram_verdicts: `count` datagrams were sent by `sender` on `cs` under ids 0..count-1;
// each id got exactly one verdict (acked or lost); the receiver saw no datagram twice, none
// damaged, and every acknowledged one.
inline ::testing::AssertionResult check_datagram_verdicts(const ConnState &cs, const ConnState &rcv, uint64_t count) {
    if (cs.dgram_next != count) return ::testing::AssertionFailure() << "sent " << cs.dgram_next << " of " << count;
    if (cs.dgram_acked.size() > count || cs.dgram_lost.size() > count) {
        return ::testing::AssertionFailure() << "verdicts for ids beyond " << count;
    }
    uint64_t none = 0, twice = 0, acked = 0, lost = 0, acked_unseen = 0;
    std::string first;
    for (uint64_t id = 0; id < count; ++id) {
        unsigned a = id < cs.dgram_acked.size() ? cs.dgram_acked[id] : 0;
        unsigned l = id < cs.dgram_lost.size() ? cs.dgram_lost[id] : 0;
        acked += a;
        lost += l;
        if (a + l == 0) ++none;
        if (a + l > 1) ++twice;
        if ((a + l != 1) && first.empty()) {
            first = "id " + std::to_string(id) + " acked " + std::to_string(a) + " lost " + std::to_string(l);
        }
        unsigned seen = id < rcv.dgram_seen.size() ? rcv.dgram_seen[id] : 0;
        if (a == 1 && seen == 0) ++acked_unseen;
    }
    uint64_t dup_seen = 0;
    for (uint8_t s : rcv.dgram_seen) dup_seen += s > 1 ? 1 : 0;
    if (none || twice || acked_unseen || dup_seen || rcv.dgram_recv_bad) {
        return ::testing::AssertionFailure() << "acked " << acked << " lost " << lost << ", no verdict " << none
                                             << ", several verdicts " << twice << " (first: " << first << ")"
                                             << ", acked but never received " << acked_unseen
                                             << ", received twice " << dup_seen << ", damaged " << rcv.dgram_recv_bad;
    }
    return ::testing::AssertionSuccess() << "acked " << acked << " lost " << lost;
}

class E2eTest : public LiveTest {
protected:
    void TearDown() override {
        dump_logs_on_failure(server_.log_tail(), client_.log_tail());
        loop_.remove(&client_);
        loop_.remove(&server_);
        client_.stop();
        server_.stop();
    }

    PeerOptions server_options() const {
        PeerOptions o;
        o.type = FNR_ENGINE_SERVER;
        o.cert_file = certs_->server_cert();
        o.key_file = certs_->server_key();
        return o;
    }
    static PeerOptions client_options() {
        PeerOptions o;
        o.type = FNR_ENGINE_CLIENT;
        return o;
    }

    // start: both peers (server first) and the loop. Fatal on failure.
    void start(const PeerOptions &so, const PeerOptions &co) {
        ASSERT_EQ(server_.start(so), 0) << server_.error();
        ASSERT_EQ(client_.start(co), 0) << client_.error();
        loop_.add(&server_);
        loop_.add(&client_);
    }
    void start() { start(server_options(), client_options()); }

    // handshake: connects to `to` (the server by default) and runs until both sides report the
    // handshake finished. The connection, or NULL (the test then fails).
    fnr_conn_t *handshake(const std::string &to = "", const fnr_conn_settings_t *settings = nullptr,
                          const std::string &alpn = "test") {
        std::string addr = to.empty() ? server_.local_address() : to;
        fnr_conn_t *conn = client_.connect(addr, alpn, settings, "localhost", FNR_TLS_CERT_VERIFY);
        EXPECT_NE(conn, nullptr) << client_.error();
        if (conn == nullptr) return nullptr;
        bool ok = loop_.run_until(
            [&] {
                ConnState *cs = client_.conn_state(conn);
                return cs != nullptr && cs->handshake_done && server_.counters().handshakes >= 1;
            },
            5000);
        EXPECT_TRUE(ok) << "handshake did not finish within 5 s";
        return ok ? conn : nullptr;
    }

    // close_and_wait: closes the client's `conn` and runs until both peers saw their connection go
    // (the draining period is three PTOs, which a loaded machine can stretch to seconds).
    void close_and_wait(fnr_conn_t *conn, uint64_t timeout_ms = 15000) {
        ASSERT_EQ(client_.close(conn), 0);
        EXPECT_TRUE(loop_.run_until(
            [&] { return client_.counters().conns_closed == 1 && server_.counters().conns_closed == 1; }, timeout_ms));
    }

    UdpPeer server_;
    UdpPeer client_;
    EventLoop loop_;
};

}  // namespace halyx::test
