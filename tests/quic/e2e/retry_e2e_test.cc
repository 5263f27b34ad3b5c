// Address validation over loopback UDP: the server's Retry (retry_decide answers 1), the
// NEW_TOKEN a server hands out after the handshake and the client gives back at its next
// connect, the refusal of forged, expired, cut and oversized tokens, and the anti-amplification
// limit measured on the wire through the relay.
//
// The tests watch the wire from inside the engines: the client's socket writes and the server's
// before-accept send are wrapped (test-side copies of the engines' transport callback tables),
// so every client Initial's DCID and token and every Retry the server writes are recorded, and
// the packet types each side sends around the discarding of its Initial and Handshake spaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/key_derivation.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/token.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/e2e/e2e_fixture.h"
#include "tests/support/impair_relay.h"

namespace halyx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSec = 1000000;
constexpr uint64_t kDay = 86400 * kSec;

// ---- a shifted clock -------------------------------------------------------------------------
// The stack clock runs at wall-clock speed plus an offset, so engine timers keep working while a
// test moves token expiry days ahead.
uint64_t g_clock_offset = 0;
uint64_t shifted_clock() { return fnr_now_us() + g_clock_offset; }

// ---- what the wrapped callbacks saw ----------------------------------------------------------
struct InitialSeen {
    Bytes dcid;
    Bytes token;
    Bytes datagram;
};
struct RetrySeen {
    Bytes dcid, scid, token;
};

struct WireLog {
    fnr_transport_callbacks_t client_orig{};
    fnr_transport_callbacks_t server_orig{};
    std::vector<InitialSeen> initials;   // client Initials, in send order (first packet of a datagram)
    std::vector<RetrySeen> retries;      // Retry packets the server wrote
    std::vector<Bytes> server_initial_tokens;   // tokens of the server's own Initials after accepting
    std::vector<std::vector<int>> client_types;        // packet types of each client datagram
    std::vector<std::vector<int>> server_types_confirmed;   // of each server datagram once confirmed
    UdpPeer *server_peer = nullptr;
    std::vector<Bytes> saved_tokens;     // client save_token calls
    int decide_answer = 0;
    int decide_calls = 0;
    uint64_t flags_at_decide = 0;        // the connection's flags when retry_decide ran (last call)
    bool conn_at_decide = false;         // retry_decide was given a connection (last call)
    std::vector<bool> conn_held_at_retry;   // per Retry: the engine held a connection for the first DCID
    UdpPeer *client_peer = nullptr;
    std::string trace;                   // both sides' datagrams in write order, shown on a failure
};
WireLog g;

uint64_t read_varint(const uint8_t *&p, const uint8_t *end, bool *ok) {
    if (p >= end) {
        *ok = false;
        return 0;
    }
    const size_t n = size_t{1} << (*p >> 6);
    if (static_cast<size_t>(end - p) < n) {
        *ok = false;
        return 0;
    }
    uint64_t v = *p & 0x3f;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
    p += n;
    return v;
}

// The long-header packet type (version 1 numbering), DCID, SCID and, for an Initial, the token of
// the first packet in a datagram. false for a short header or anything cut short.
bool parse_long(const uint8_t *buf, size_t len, int *type, Bytes *dcid, Bytes *scid, Bytes *token) {
    if (len < 7 || (buf[0] & 0x80) == 0) return false;
    const uint8_t *p = buf + 5, *end = buf + len;
    *type = (buf[0] >> 4) & 0x3;
    auto take = [&](Bytes *out, size_t n) {
        if (static_cast<size_t>(end - p) < n) return false;
        out->assign(p, p + n);
        p += n;
        return true;
    };
    size_t n = *p++;
    if (!take(dcid, n) || p >= end) return false;
    n = *p++;
    if (!take(scid, n)) return false;
    if (*type == 0) {
        bool ok = true;
        const uint64_t tl = read_varint(p, end, &ok);
        return ok && take(token, tl);
    }
    if (*type == 3) {   // Retry: the token runs up to the 16-byte integrity tag
        if (end - p < 16) return false;
        token->assign(p, end - 16);
    }
    return true;
}

// The types of the coalesced packets of a datagram in order (version 1 numbering: 0 Initial,
// 1 0-RTT, 2 Handshake; -1 a short header, which runs to the datagram's end).
std::vector<int> packet_types(const uint8_t *buf, size_t len) {
    std::vector<int> types;
    const uint8_t *p = buf, *end = buf + len;
    while (p < end) {
        if ((*p & 0x80) == 0) {
            types.push_back(-1);
            break;
        }
        const int type = (*p >> 4) & 0x3;
        types.push_back(type);
        if (type == 3 || end - p < 7) break;
        const uint8_t *q = p + 5;
        q += 1 + *q;
        if (q >= end) break;
        q += 1 + *q;
        bool ok = true;
        if (type == 0) {
            const uint64_t tl = read_varint(q, end, &ok);
            if (!ok || static_cast<uint64_t>(end - q) < tl) break;
            q += tl;
        }
        const uint64_t length = read_varint(q, end, &ok);
        if (!ok || static_cast<uint64_t>(end - q) < length) break;
        p = q + length;
    }
    return types;
}

// One trace line: who wrote, the packet types, and what the writer's connection held then.
void trace_write(const char *who, UdpPeer *peer, const std::vector<int> &types, size_t len) {
    char line[256];
    std::string ts;
    for (int t : types) ts += std::to_string(t) + ",";
    ConnState *cs = peer != nullptr ? peer->only_conn() : nullptr;
    const fnr_conn_t *c = cs != nullptr ? cs->conn : nullptr;
    const fnr_path_t *p = c != nullptr ? c->conn_initial_path : nullptr;
    // The client's datagram number is the index the checks below report.
    const std::string index = who[0] == 'C' ? " #" + std::to_string(g.client_types.size()) : "";
    snprintf(line, sizeof(line), "%llu %s%s len %zu types %s init_dropped %d flags %llx pto %u\n",
             (unsigned long long)fnr_now_us(), who, index.c_str(), len, ts.c_str(),
             c != nullptr ? c->recv_initial_dropped : -1, c != nullptr ? (unsigned long long)c->conn_flag : 0ULL,
             p != nullptr && p->send_ctl != nullptr ? p->send_ctl->ctl_pto_count : 0u);
    g.trace += line;
}

void observe_client(const uint8_t *buf, size_t len) {
    int type = -1;
    Bytes d, s, t;
    if (parse_long(buf, len, &type, &d, &s, &t) && type == 0) g.initials.push_back({d, t, Bytes(buf, buf + len)});
    trace_write("C", g.client_peer, packet_types(buf, len), len);
    g.client_types.push_back(packet_types(buf, len));
}

void client_save_token(const uint8_t *token, uint32_t len, void *) { g.saved_tokens.emplace_back(token, token + len); }

void observe_server(const uint8_t *buf, size_t len) {
    int type = -1;
    Bytes d, s, t;
    if (parse_long(buf, len, &type, &d, &s, &t) && type == 0) g.server_initial_tokens.push_back(t);
    trace_write("S", g.server_peer, packet_types(buf, len), len);
    ConnState *cs = g.server_peer != nullptr ? g.server_peer->only_conn() : nullptr;
    if (cs != nullptr && cs->conn != nullptr && (cs->conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0) {
        g.server_types_confirmed.push_back(packet_types(buf, len));
    }
}

// Wraps the four datagram writers of one side's table: each shows what it writes to Observe,
// then hands it to the side's original writer kept in *Orig.
template <void (*Observe)(const uint8_t *, size_t), fnr_transport_callbacks_t *Orig>
struct WriteTap {
    static void observe_all(const iovec *m, unsigned n) {
        for (unsigned i = 0; i < n; ++i) Observe(static_cast<const uint8_t *>(m[i].iov_base), m[i].iov_len);
    }
    static ssize_t write(const uint8_t *buf, size_t size, const sockaddr *a, uint32_t al, void *ud) {
        Observe(buf, size);
        return Orig->write_socket(buf, size, a, al, ud);
    }
    static ssize_t write_ex(uint64_t path, const uint8_t *buf, size_t size, const sockaddr *a, uint32_t al, void *ud) {
        Observe(buf, size);
        return Orig->write_socket_ex(path, buf, size, a, al, ud);
    }
    static ssize_t mmsg(const iovec *m, unsigned n, const sockaddr *a, uint32_t al, void *ud) {
        observe_all(m, n);
        return Orig->write_mmsg(m, n, a, al, ud);
    }
    static ssize_t mmsg_ex(uint64_t path, const iovec *m, unsigned n, const sockaddr *a, uint32_t al, void *ud) {
        observe_all(m, n);
        return Orig->write_mmsg_ex(path, m, n, a, al, ud);
    }
    // Keeps cb as the original and puts the wrappers in place of the writers it has.
    static void install(fnr_transport_callbacks_t &cb) {
        *Orig = cb;
        if (cb.write_socket) cb.write_socket = &write;
        if (cb.write_socket_ex) cb.write_socket_ex = &write_ex;
        if (cb.write_mmsg) cb.write_mmsg = &mmsg;
        if (cb.write_mmsg_ex) cb.write_mmsg_ex = &mmsg_ex;
    }
};
using ClientTap = WriteTap<observe_client, &g.client_orig>;
using ServerTap = WriteTap<observe_server, &g.server_orig>;

ssize_t server_before_accept(const uint8_t *buf, size_t size, const sockaddr *a, uint32_t al, void *ud) {
    int type = -1;
    RetrySeen r;
    if (parse_long(buf, size, &type, &r.dcid, &r.scid, &r.token) && type == 3) {
        g.retries.push_back(r);
        bool held = false;
        if (!g.initials.empty() && g.server_peer != nullptr) {
            fnr_cid_t odcid{};
            fnr_cid_assign(&odcid, g.initials.front().dcid.data(), g.initials.front().dcid.size());
            held = fnr_engine_find_conn_by_scid(g.server_peer->engine(), &odcid) != nullptr;
        }
        g.conn_held_at_retry.push_back(held);
    }
    return g.server_orig.conn_send_packet_before_accept(buf, size, a, al, ud);
}
int server_retry_decide(fnr_engine_t *, fnr_conn_t *conn, const fnr_cid_t *, void *) {
    ++g.decide_calls;
    g.conn_at_decide = conn != nullptr;
    g.flags_at_decide = conn != nullptr ? conn->conn_flag : 0;
    return g.decide_answer;
}

// The packet number of a client Initial (the first packet of `pkt`), its header protection
// removed with the client Initial key of `key_cid` (the first DCID, or the Retry's source ID once
// a Retry was taken). false when the header cannot be read.
bool initial_packet_number(const Bytes &pkt, const Bytes &key_cid, uint64_t *pn) {
    int type = -1;
    Bytes d, s, t;
    if (!parse_long(pkt.data(), pkt.size(), &type, &d, &s, &t) || type != 0) return false;
    const uint8_t *p = pkt.data() + 5 + 1 + d.size() + 1 + s.size();
    const uint8_t *end = pkt.data() + pkt.size();
    bool ok = true;
    (void)read_varint(p, end, &ok);   // token length
    p += t.size();
    (void)read_varint(p, end, &ok);   // Length
    if (!ok || end - p < 4 + 16) return false;
    uint8_t cs[32], ss[32], hp[16], mask[16];
    const uint8_t *salt = fnr_crypto_initial_salt(1);
    if (salt == nullptr ||
        fnr_crypto_derive_initial_secret(cs, sizeof(cs), ss, sizeof(ss), key_cid.data(), key_cid.size(), salt, 20) != 0 ||
        fnr_crypto_hkdf_expand_label(hp, sizeof(hp), cs, sizeof(cs), reinterpret_cast<const uint8_t *>("quic hp"), 7,
                                     EVP_sha256()) != 0) {
        return false;
    }
    AES_KEY key;
    if (AES_set_encrypt_key(hp, 128, &key) != 0) return false;
    AES_encrypt(p + 4, mask, &key);
    const size_t pn_len = ((pkt[0] ^ (mask[0] & 0x0f)) & 0x3) + 1;
    uint64_t v = 0;
    for (size_t i = 0; i < pn_len; ++i) v = (v << 8) | static_cast<uint8_t>(p[i] ^ mask[1 + i]);
    *pn = v;
    return true;
}

Bytes cid_bytes(const fnr_cid_t &c) { return Bytes(c.cid_buf, c.cid_buf + c.cid_len); }

std::string hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

constexpr uint64_t kTokenFlags =
    FNR_CONN_FLAG_TOKEN_OK | FNR_CONN_FLAG_UPDATE_NEW_TOKEN | FNR_CONN_FLAG_ADDR_VALIDATED;

class RetryE2eTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        g = WireLog{};
        g_clock_offset = 0;
        fnr_clock_set(shifted_clock);
    }
    void TearDown() override {
        if (relay_.running()) {
            if (HasFailure()) {
                fprintf(stderr, "up:   %s\ndown: %s\n", impair_counters_text(relay_.counters(ImpairDir::up)).c_str(),
                        impair_counters_text(relay_.counters(ImpairDir::down)).c_str());
            }
            relay_.stop();
        }
        if (HasFailure()) fprintf(stderr, "wire trace:\n%s", g.trace.c_str());
        E2eTest::TearDown();
        fnr_clock_set(nullptr);
        g_clock_offset = 0;
    }

    // Both peers, with the wrapped callbacks in their engines' tables (new connections copy them).
    void start_wrapped(const PeerOptions &so = PeerOptions{}, bool use_so = false) {
        start(use_so ? so : server_options(), client_options());
        if (HasFatalFailure()) return;
        fnr_transport_callbacks_t &sc = server_.engine()->transport_cbs;
        ServerTap::install(sc);
        g.server_peer = &server_;
        sc.conn_send_packet_before_accept = &server_before_accept;
        sc.retry_decide = &server_retry_decide;
        fnr_transport_callbacks_t &cc = client_.engine()->transport_cbs;
        ClientTap::install(cc);
        g.client_peer = &client_;
        cc.save_token = &client_save_token;
    }

    void start_relay() {
        ImpairRelayConfig cfg;
        cfg.seed = 7;
        ASSERT_EQ(relay_.start(cfg, "127.0.0.1:0", server_.local_address()), 0);
    }

    // A client connection that sends `token` in its Initials (UdpPeer::connect's settings).
    fnr_conn_t *connect_with_token(const std::string &to, const Bytes &token) {
        sockaddr_storage addr{};
        socklen_t len = 0;
        EXPECT_TRUE(impair_parse_address(to, &addr, &len)) << to;
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.max_datagram_frame_size = 1400;
        fnr_conn_ssl_config_t ssl{};
        ssl.cert_verify_flag = FNR_TLS_CERT_VERIFY;
        fnr_conn_t *conn = fnr_client_connect(client_.engine(), &s, token.empty() ? nullptr : token.data(),
                                              static_cast<unsigned>(token.size()), "localhost", 0, &ssl, "test",
                                              reinterpret_cast<const sockaddr *>(&addr), len, &client_);
        EXPECT_NE(conn, nullptr) << client_.log_tail();
        return conn;
    }

    bool run_to_handshake(fnr_conn_t *conn, uint64_t server_handshakes) {
        return loop_.run_until(
            [&] {
                ConnState *cs = client_.conn_state(conn);
                return cs != nullptr && cs->handshake_done && server_.counters().handshakes >= server_handshakes;
            },
            5000);
    }

    // The server's side of a client connection (its DCID is the client's SCID), or NULL.
    fnr_conn_t *server_conn_of(fnr_conn_t *client_conn) {
        const Bytes want = cid_bytes(client_conn->scid_set->user_cid);
        for (auto &[c, cs] : server_.conns()) {
            if (c != nullptr && c->dcid_set != nullptr && cid_bytes(c->dcid_set->user_cid) == want) return c;
        }
        return nullptr;
    }

    // A NEW_TOKEN token from one full connection, which is then closed.
    Bytes fetch_new_token(const std::string &to) {
        fnr_conn_t *conn = connect_with_token(to, {});
        if (conn == nullptr) return {};
        EXPECT_TRUE(run_to_handshake(conn, server_.counters().handshakes + 1));
        EXPECT_TRUE(loop_.run_until([&] { return !g.saved_tokens.empty(); }, 3000)) << "no NEW_TOKEN";
        Bytes t = g.saved_tokens.empty() ? Bytes{} : g.saved_tokens.back();
        EXPECT_EQ(client_.close(conn), 0);
        EXPECT_TRUE(loop_.run_until([&] { return client_.conn_state(conn) == nullptr; }, 3000));
        return t;
    }

    ImpairRelay relay_;
};

// The server decides to validate with a Retry: the Retry leaves before any connection is made
// for the tokenless Initial, the client's next Initial goes to the Retry's source ID with the
// Retry token, the handshake completes, and the server's transport parameters name the client's
// original DCID and the Retry's source ID.
TEST_F(RetryE2eTest, RetryRoundTrip) {
    start_wrapped();
    g.decide_answer = 1;
    fnr_conn_t *conn = connect_with_token(server_.local_address(), {});
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(run_to_handshake(conn, 1));

    ASSERT_EQ(g.retries.size(), 1u);
    EXPECT_EQ(g.decide_calls, 1);
    EXPECT_FALSE(g.conn_at_decide) << "retry_decide was asked from a connection made for the Initial";
    ASSERT_EQ(g.conn_held_at_retry.size(), 1u);
    EXPECT_FALSE(g.conn_held_at_retry[0]) << "a connection existed for the tokenless Initial";
    EXPECT_EQ(server_.counters().server_accept, 1u) << "only the Initial with the token is accepted";
    const RetrySeen &r = g.retries[0];

    ASSERT_GE(g.initials.size(), 2u);
    const InitialSeen &first = g.initials[0];
    EXPECT_TRUE(first.token.empty());
    // The Retry token carries the client's original DCID: the server kept nothing in between.
    EXPECT_EQ(r.token.size(), FNR_TOKEN_IPV4_LEN + 1 + first.dcid.size());
    EXPECT_EQ(r.dcid, cid_bytes(conn->scid_set->user_cid));   // the Retry answers the client's SCID
    // The first Initial after the Retry goes to the Retry's source ID; from then on every Initial
    // carries the Retry token (later ones go to the server's own ID once its Initial arrived).
    size_t i = 1;
    while (i < g.initials.size() && g.initials[i].token.empty()) {
        EXPECT_EQ(g.initials[i].dcid, first.dcid) << "Initial " << i << " before the Retry";
        ++i;
    }
    ASSERT_LT(i, g.initials.size()) << "no Initial with the Retry token";
    EXPECT_EQ(g.initials[i].dcid, r.scid);
    for (; i < g.initials.size(); ++i) EXPECT_EQ(g.initials[i].token, r.token) << "Initial " << i;

    // Packet numbers keep increasing across the Retry: the rebuilt Initial does not start over.
    uint64_t last = 0;
    for (size_t k = 0; k < g.initials.size(); ++k) {
        const bool after_retry = !g.initials[k].token.empty();
        uint64_t pn = 0;
        ASSERT_TRUE(initial_packet_number(g.initials[k].datagram, after_retry ? r.scid : first.dcid, &pn)) << k;
        if (k > 0) {
            EXPECT_GT(pn, last) << "Initial " << k;
        }
        last = pn;
    }

    // The server's own Initials never carry the token its client sent back (Token Length 0).
    ASSERT_FALSE(g.server_initial_tokens.empty());
    for (size_t k = 0; k < g.server_initial_tokens.size(); ++k) {
        EXPECT_TRUE(g.server_initial_tokens[k].empty()) << "server Initial " << k;
    }

    EXPECT_NE(conn->conn_flag & FNR_CONN_FLAG_RETRY_RECVD, 0u);
    EXPECT_EQ(cid_bytes(conn->retry_scid), r.scid);
    fnr_conn_t *sconn = server_conn_of(conn);
    ASSERT_NE(sconn, nullptr);
    EXPECT_NE(sconn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT, 0u);
    EXPECT_NE(sconn->conn_flag & FNR_CONN_FLAG_TOKEN_OK, 0u);
    EXPECT_NE(sconn->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED, 0u);
    EXPECT_EQ(cid_bytes(sconn->retry_scid), r.scid);

    // The server's transport parameters as the client's TLS received them.
    SSL *ssl = fnr_tls_get_ssl(conn->tls);
    ASSERT_NE(ssl, nullptr);
    const uint8_t *tp_bytes = nullptr;
    size_t tp_len = 0;
    SSL_get_peer_quic_transport_params(ssl, &tp_bytes, &tp_len);
    ASSERT_GT(tp_len, 0u);
    fnr_transport_params_t tp;
    ASSERT_EQ(fnr_decode_transport_params(&tp, FNR_TP_TYPE_ENCRYPTED_EXTENSIONS, tp_bytes, tp_len), 0);
    ASSERT_TRUE(tp.original_dest_connection_id_present);
    EXPECT_EQ(hex(cid_bytes(tp.original_dest_connection_id)), hex(first.dcid));
    ASSERT_TRUE(tp.retry_source_connection_id_present);
    EXPECT_EQ(hex(cid_bytes(tp.retry_source_connection_id)), hex(r.scid));
    ASSERT_TRUE(tp.initial_source_connection_id_present);
    EXPECT_EQ(hex(cid_bytes(tp.initial_source_connection_id)), hex(cid_bytes(sconn->scid_set->user_cid)));

    // A Retry token has seconds to live: the server renews with a NEW_TOKEN.
    ASSERT_TRUE(loop_.run_until([&] { return !g.saved_tokens.empty(); }, 3000));
    EXPECT_EQ(g.saved_tokens[0].size(), static_cast<size_t>(FNR_TOKEN_IPV4_LEN));
    EXPECT_NE(g.saved_tokens[0], r.token);
}

// The spaces are let go of as the handshake moves on (RFC 9001 4.9): the client sends no Initial
// packet once it has sent a Handshake packet, and the server, once its handshake is confirmed,
// sends no Handshake packet (not even an acknowledgement of the client's Finished).
TEST_F(RetryE2eTest, NoInitialAfterHandshakeNoHandshakeAfterConfirmation) {
    start_wrapped();
    g.decide_answer = 2;
    fnr_conn_t *conn = connect_with_token(server_.local_address(), {});
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(run_to_handshake(conn, 1));
    loop_.run_for(500);   // delayed acknowledgements and probes would show by now
    bool handshake_sent = false;
    for (size_t k = 0; k < g.client_types.size(); ++k) {
        for (int type : g.client_types[k]) {
            if (type == 0) {
                EXPECT_FALSE(handshake_sent) << "client Initial in datagram " << k << " after a Handshake packet";
            }
            handshake_sent = handshake_sent || type == 2;
        }
    }
    EXPECT_TRUE(handshake_sent);
    ASSERT_FALSE(g.server_types_confirmed.empty());
    for (size_t k = 0; k < g.server_types_confirmed.size(); ++k) {
        for (int type : g.server_types_confirmed[k]) {
            EXPECT_NE(type, 2) << "server Handshake packet in datagram " << k << " after confirmation";
            EXPECT_NE(type, 0) << "server Initial packet in datagram " << k << " after confirmation";
        }
    }
}

// Without a valid token and without retry_decide wanting a Retry, the handshake goes on
// unvalidated; a server whose retry_decide answers something else than 1 sends no Retry.
TEST_F(RetryE2eTest, NoRetryUnlessDecideAnswersOne) {
    start_wrapped();
    g.decide_answer = 2;
    fnr_conn_t *conn = connect_with_token(server_.local_address(), {});
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(run_to_handshake(conn, 1));
    EXPECT_EQ(g.decide_calls, 1);
    EXPECT_TRUE(g.retries.empty());
    EXPECT_EQ(conn->conn_flag & FNR_CONN_FLAG_RETRY_RECVD, 0u);
    for (const InitialSeen &i : g.initials) EXPECT_TRUE(i.token.empty());
}

// Tokens that must not pass: each one makes the server (retry_decide 1) answer with a Retry, with
// no token flag set when it decided, and the connection then completes with the Retry token.
TEST_F(RetryE2eTest, BadTokensAreRefused) {
    start_wrapped();
    const Bytes good = fetch_new_token(server_.local_address());
    ASSERT_EQ(good.size(), static_cast<size_t>(FNR_TOKEN_IPV4_LEN));

    // A correctly sealed token (the server's own keys) for another client address.
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(4433);
    inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    const fnr_token_ctx_t ctx = fnr_token_ctx_from_engine(server_.engine(), nullptr);
    Bytes elsewhere(FNR_MAX_TOKEN_LEN);
    size_t elen = elsewhere.size();
    ASSERT_EQ(fnr_token_generate(&ctx, reinterpret_cast<const sockaddr *>(&other), sizeof(other),
                                 fnr_token_expiry(fnr_clock_now(), FNR_TOKEN_NEW_TOKEN_LIFETIME), elsewhere.data(),
                                 &elen),
              0);
    elsewhere.resize(elen);

    Bytes forged(FNR_TOKEN_IPV4_LEN);
    for (size_t i = 0; i < forged.size(); ++i) forged[i] = static_cast<uint8_t>(0x5a ^ (i * 7));
    forged[FNR_TOKEN_HDR_OFFSET] = 0;
    Bytes flipped = good;
    flipped[FNR_TOKEN_CIPHER_OFFSET + 2] ^= 0x01;
    Bytes ipv6_hdr = good;   // the IPv6 bit on a 37-byte token
    ipv6_hdr[FNR_TOKEN_HDR_OFFSET] |= FNR_TOKEN_HDR_IPV6;
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes short_tok(good.begin(), good.begin() + 29);
    Bytes longer = good;
    longer.push_back(0);
    Bytes max_len(FNR_MAX_TOKEN_LEN, 0xab);
    memcpy(max_len.data(), good.data(), good.size());

    struct Case {
        const char *name;
        Bytes token;
        uint64_t clock_offset;
    };
    const Case cases[] = {
        {"forged", forged, 0},
        {"tag_flipped", flipped, 0},
        {"ipv6_header_on_ipv4_token", ipv6_hdr, 0},
        {"other_address", elsewhere, 0},
        {"expired", good, 8 * kDay},
        {"truncated_by_one", truncated, 0},
        {"below_minimum", short_tok, 0},
        {"one_byte_longer", longer, 0},
        {"max_len_256", max_len, 0},
    };
    uint64_t handshakes = server_.counters().handshakes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_clock_offset = c.clock_offset;
        g.decide_answer = 1;
        g.decide_calls = 0;
        g.flags_at_decide = ~uint64_t{0};
        g.retries.clear();
        g.initials.clear();
        fnr_conn_t *conn = connect_with_token(server_.local_address(), c.token);
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(run_to_handshake(conn, ++handshakes));
        ASSERT_FALSE(g.initials.empty());
        EXPECT_EQ(g.initials[0].token, c.token);   // the client sent the bad token
        EXPECT_EQ(g.decide_calls, 1);
        EXPECT_EQ(g.flags_at_decide & kTokenFlags, 0u) << std::hex << g.flags_at_decide;
        ASSERT_EQ(g.retries.size(), 1u);
        EXPECT_NE(conn->conn_flag & FNR_CONN_FLAG_RETRY_RECVD, 0u);
        EXPECT_EQ(client_.close(conn), 0);   // it drains while the next case runs
    }
}

// NEW_TOKEN hand-back and renewal: a fresh token validates the next connection without a Retry
// and earns no new NEW_TOKEN; one with at most 3.5 days left is renewed; an expired one is not
// taken (the connection goes on unvalidated when no Retry is wanted).
TEST_F(RetryE2eTest, NewTokenValidatesNextConnectionAndIsRenewed) {
    start_wrapped();
    const Bytes token = fetch_new_token(server_.local_address());
    ASSERT_EQ(token.size(), static_cast<size_t>(FNR_TOKEN_IPV4_LEN));

    struct Case {
        const char *name;
        uint64_t clock_offset;
        bool valid;
        bool renewed;
    };
    const Case cases[] = {
        {"fresh", 0, true, false},
        {"a_minute_over_three_and_a_half_days_left", 3 * kDay + 12 * 3600 * kSec - 60 * kSec, true, false},
        {"just_under_three_and_a_half_days_left", 3 * kDay + 12 * 3600 * kSec + 2 * kSec, true, true},
        {"expired", 7 * kDay + 2 * kSec, false, true},
    };
    uint64_t handshakes = server_.counters().handshakes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_clock_offset = c.clock_offset;
        g.decide_answer = 0;
        g.decide_calls = 0;
        g.retries.clear();
        g.saved_tokens.clear();
        fnr_conn_t *conn = connect_with_token(server_.local_address(), token);
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(run_to_handshake(conn, ++handshakes));
        fnr_conn_t *sconn = server_conn_of(conn);
        ASSERT_NE(sconn, nullptr);
        EXPECT_EQ((sconn->conn_flag & FNR_CONN_FLAG_TOKEN_OK) != 0, c.valid);
        EXPECT_EQ(g.decide_calls, c.valid ? 0 : 1);
        EXPECT_TRUE(g.retries.empty());
        // Let the 1-RTT exchange run so that a NEW_TOKEN would have arrived.
        ASSERT_TRUE(loop_.run_until([&] { return conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED; }, 10000));
        loop_.run_for(100);
        EXPECT_EQ(g.saved_tokens.size(), c.renewed ? 1u : 0u);
        EXPECT_EQ(client_.close(conn), 0);   // it drains while the next case runs
    }
}

// Before its peer's address is validated a server sends at most three times the bytes it
// received: a client whose every datagram after its first Initial is blackholed gets at most 3x
// that Initial back, measured at the relay, however many probe timeouts pass. With a valid
// NEW_TOKEN the same client's address counts as validated from its first Initial and the server
// is not held to the limit.
TEST_F(RetryE2eTest, AmplificationLimitBeforeValidationOnTheWire) {
    start_wrapped();
    start_relay();
    ASSERT_FALSE(HasFatalFailure());
    const std::string via = relay_.listen_address();
    const Bytes token = fetch_new_token(via);
    ASSERT_EQ(token.size(), static_cast<size_t>(FNR_TOKEN_IPV4_LEN));

    struct Case {
        const char *name;
        bool with_token;
    };
    for (const Case c : {Case{"unvalidated", false}, Case{"validated_by_new_token", true}}) {
        SCOPED_TRACE(c.name);
        relay_.set_blackhole(ImpairDir::up, false);
        loop_.run_for(50);
        const ImpairCounters up0 = relay_.counters(ImpairDir::up);
        const ImpairCounters down0 = relay_.counters(ImpairDir::down);
        g.decide_answer = 0;
        fnr_conn_t *conn = connect_with_token(via, c.with_token ? token : Bytes{});
        ASSERT_NE(conn, nullptr);
        // The first Initial left inside connect; nothing else is sent before the loop runs again.
        const uint64_t t0 = mono_us();
        while (relay_.counters(ImpairDir::up).forwarded == up0.forwarded && mono_us() - t0 < 2 * kSec) usleep(200);
        relay_.set_blackhole(ImpairDir::up, true);
        const ImpairCounters up1 = relay_.counters(ImpairDir::up);
        ASSERT_EQ(up1.forwarded, up0.forwarded + 1);
        const uint64_t received = up1.bytes_forwarded - up0.bytes_forwarded;
        EXPECT_GE(received, 1200u);

        loop_.run_for(3000);   // several probe timeouts
        const uint64_t sent = relay_.counters(ImpairDir::down).bytes_received - down0.bytes_received;
        const uint64_t up_after = relay_.counters(ImpairDir::up).bytes_forwarded - up0.bytes_forwarded;
        EXPECT_EQ(up_after, received);   // the blackhole held
        EXPECT_GT(sent, 0u);
        fnr_conn_t *sconn = server_conn_of(conn);
        ASSERT_NE(sconn, nullptr);
        if (c.with_token) {
            EXPECT_NE(sconn->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED, 0u);
            EXPECT_GT(sent, 3 * received) << "a validated address is not held to 3x";
        } else {
            EXPECT_EQ(sconn->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED, 0u);
            EXPECT_LE(sent, 3 * received) << "received " << received;
        }
        fprintf(stderr, "[%s] server received %llu bytes, sent %llu\n", c.name,
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(sent));
        // Both ends go before the next case, so the relay's counts belong to one connection.
        EXPECT_EQ(client_.close(conn), 0);
        EXPECT_EQ(server_.close(sconn), 0);
        EXPECT_TRUE(loop_.run_until(
            [&] { return client_.conn_state(conn) == nullptr && server_.conn_state(sconn) == nullptr; }, 5000));
    }
}

}  // namespace
}  // namespace halyx::test
