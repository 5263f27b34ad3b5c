/*
 * Checks the sending of a Retry packet on a hand-built server connection attached to a real server
 * engine. The connection's send callback stores each datagram in g_sent, and the tests parse those
 * bytes and compare them with the connection's fields, a recomputed integrity tag and the token
 * checks. Time comes from g_now through a replaced global clock, so token expiry is tested without
 * waiting. SetUp and TearDown are also called by hand to get a new connection for each failure
 * case, so they must stay repeatable.
 */
#include "quic/transport/conn_token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/key_derivation.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/token.h"
#include "tests/support/capture_log.h"
#include "tests/support/test_certs.h"

namespace {

constexpr uint64_t kSec = 1000000;
// Clock values here are in microseconds, as kSec shows. The start is an arbitrary fixed moment,
// which makes token ages exact.
constexpr uint64_t kT0 = 1700000000ULL * kSec;

uint64_t g_now = kT0;
uint64_t fake_clock() { return g_now; }

// What the before-accept send saw.
struct Sent {
    std::vector<uint8_t> bytes;
    sockaddr_storage to{};
    uint32_t to_len = 0;
};
std::vector<Sent> g_sent;
// Lets a case fake the send result: -1 gives a short write, and INT32_MIN makes the sum negative,
// like a socket error. SetUp puts it back to 0.
ssize_t g_send_result_delta = 0;   // added to the size the send reports

ssize_t capture_send(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len, void *)
{
    Sent s;
    s.bytes.assign(buf, buf + size);
    memcpy(&s.to, peer, std::min<size_t>(peer_len, sizeof(s.to)));
    // Keeps the length as passed, while the copy above is limited to the storage size, so a wrong
    // length still shows in the test.
    s.to_len = peer_len;
    // Recorded before the result is altered, so a send that reports failure still counts as one
    // attempt.
    g_sent.push_back(s);
    return static_cast<ssize_t>(size) + g_send_result_delta;
}

struct EngineDeleter {
    void operator()(fnr_engine_t *e) const { fnr_engine_destroy(e); }
};

// Bytes count up from first, so make_cid(0xa0, 8) gives a0 to a7 and the rest stays zero.
// Different starting values keep the IDs in a test apart. len must fit cid_buf.
fnr_cid_t make_cid(uint8_t first, uint8_t len)
{
    fnr_cid_t c{};
    c.cid_len = len;
    for (uint8_t i = 0; i < len; i++) c.cid_buf[i] = static_cast<uint8_t>(first + i);
    return c;
}

// A bare server connection of a real server engine: peer address, the client's IDs and the
// before-accept send, nothing else.
class SendRetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs_.ok()) << certs_.error();
        cert_ = certs_.server_cert();
        key_ = certs_.server_key();
        fnr_engine_ssl_config_t ssl{};
        ssl.cert_file = cert_.data();
        ssl.private_key_file = key_.data();
        engine_.reset(fnr_engine_create(FNR_ENGINE_SERVER, nullptr, &ssl, nullptr, nullptr, nullptr));
        ASSERT_NE(engine_, nullptr);
        // Zeroed memory instead of a connection made by the engine: fields not set below are zero
        // or null, and TearDown can release it with plain free.
        conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn_->engine = engine_.get();
        conn_->log = &log_.log;
        conn_->version = 1;
        conn_->conn_type = FNR_CONN_TYPE_SERVER;
        conn_->orig_dcid = make_cid(0xa0, 8);
        fnr_cid_set_init(&dcid_set_);
        dcid_set_.user_cid = make_cid(0xc0, 5);   // the client's SCID
        // Only lent to the connection. The set is a member of the fixture, so free(conn_) leaves
        // it alone.
        conn_->dcid_set = &dcid_set_;
        conn_->transport_cbs.conn_send_packet_before_accept = capture_send;
        SetPeer("192.0.2.1");
        g_sent.clear();
        g_send_result_delta = 0;
        g_now = kT0;
        fnr_clock_set(fake_clock);
    }
    void TearDown() override
    {
        // If the retry ID did get into the engine's table, its entry would point to conn_, so it
        // is taken out while both still exist. Length 0 means that no ID was chosen.
        if (conn_->retry_scid.cid_len != 0) {
            (void)fnr_remove_conns_hash(engine_->conns_hash, conn_, conn_->retry_scid.cid_buf, conn_->retry_scid.cid_len);
        }
        fnr_clock_set(nullptr);
        free(conn_);
        engine_.reset();
    }
    void SetPeer(const char *text)
    {
        sockaddr_storage ss{};
        uint32_t len;
        // A colon occurs only in the IPv6 form of the addresses used here, so it selects the
        // family.
        if (strchr(text, ':') != nullptr) {
            auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(5555);
            ASSERT_EQ(inet_pton(AF_INET6, text, &s6->sin6_addr), 1);
            len = sizeof(sockaddr_in6);
        } else {
            auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(5555);
            ASSERT_EQ(inet_pton(AF_INET, text, &s4->sin_addr), 1);
            len = sizeof(sockaddr_in);
        }
        memcpy(conn_->peer_addr, &ss, len);
        conn_->peer_addrlen = len;
    }
    bool RetrySent() const { return (conn_->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) != 0; }

    halyx::test::TestCerts certs_;
    std::string cert_, key_;
    std::unique_ptr<fnr_engine_t, EngineDeleter> engine_;
    fnr_conn_t *conn_ = nullptr;
    fnr_cid_set_t dcid_set_{};
    halyx::test::CaptureLog log_;
};

// The Retry goes to the peer at once: the client's SCID as DCID, a new source ID that the
// engine's table does not hold (the connection keeps nothing for the client's next Initial), a
// Retry token for the peer carrying the original DCID, and a tag over that DCID.
TEST_F(SendRetryTest, SendsRetryWithFreshTokenAndSourceId)
{
    struct Case {
        const char *peer;
        size_t token_len;
    };
    for (const Case c : {Case{"192.0.2.1", FNR_TOKEN_IPV4_LEN}, Case{"2001:db8::7", FNR_TOKEN_IPV6_LEN}}) {
        SCOPED_TRACE(c.peer);
        // Both peers use the same connection, so the traces of the first Retry are cleared to let
        // the second start afresh.
        conn_->conn_flag = 0;
        conn_->retry_scid = fnr_cid_t{};
        g_sent.clear();
        SetPeer(c.peer);

        ASSERT_EQ(fnr_conn_send_retry_packet(conn_), 0);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_TRUE(RetrySent());
        const Sent &s = g_sent[0];
        ASSERT_EQ(s.to_len, conn_->peer_addrlen);
        EXPECT_EQ(memcmp(&s.to, conn_->peer_addr, s.to_len), 0);

        // first byte, version 1, DCID, SCID, token, tag
        const std::vector<uint8_t> &p = s.bytes;
        ASSERT_GT(p.size(), 7u);
        // The upper four bits are the long-header bit, the fixed bit and type 3 for Retry. The
        // lower four are unused in a version 1 Retry, so they are masked out.
        EXPECT_EQ(p[0] & 0xf0, 0xf0);
        EXPECT_EQ((uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4], 1u);
        size_t off = 5;
        ASSERT_EQ(p[off], dcid_set_.user_cid.cid_len);
        EXPECT_EQ(memcmp(&p[off + 1], dcid_set_.user_cid.cid_buf, p[off]), 0);
        // Each ID is one length byte plus its bytes. With the 5-byte client ID the offset moves
        // from 5 to 11, where the source ID's length stands.
        off += 1 + p[off];
        const uint8_t scid_len = p[off];
        ASSERT_EQ(scid_len, conn_->retry_scid.cid_len);
        ASSERT_GT(scid_len, 0);
        EXPECT_EQ(memcmp(&p[off + 1], conn_->retry_scid.cid_buf, scid_len), 0);
        off += 1 + scid_len;
        // The token for the address family grows by a length byte and the 8-byte original DCID, so
        // by 9. A Retry has no token length field, and only the exact packet size shows where the
        // token ends.
        const size_t token_len = c.token_len + 1 + conn_->orig_dcid.cid_len;
        ASSERT_EQ(p.size(), off + token_len + FNR_RETRY_INTEGRITY_TAG_LEN);
        EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash, conn_->retry_scid.cid_buf, scid_len), nullptr);

        uint8_t tag[FNR_RETRY_INTEGRITY_TAG_LEN];
        ASSERT_EQ(fnr_retry_integrity_tag(1, &conn_->orig_dcid, p.data(), p.size() - sizeof(tag), tag), 0);
        EXPECT_EQ(memcmp(tag, p.data() + p.size() - sizeof(tag), sizeof(tag)), 0);

        // A Retry token: valid for this peer for 5 seconds.
        const uint8_t *token = p.data() + off;
        EXPECT_EQ(fnr_conn_check_token(conn_, token, static_cast<uint32_t>(token_len)), 0);
        // fnr_conn_check_token only says yes or no. The lower-level check also returns the decoded
        // status, which shows the Retry mark and the original DCID.
        const fnr_token_ctx_t ctx = fnr_token_ctx_from_engine(engine_.get(), nullptr);
        fnr_token_status_t st{};
        ASSERT_EQ(fnr_token_check(&ctx, reinterpret_cast<const sockaddr *>(conn_->peer_addr), conn_->peer_addrlen,
                                  g_now, token, token_len, &st),
                  0);
        EXPECT_TRUE(st.retry);
        EXPECT_EQ(fnr_cid_cmp(&st.odcid, &conn_->orig_dcid), 0);
        // Six seconds is past the five-second lifetime, so the same token must now fail. The clock
        // is then set back for the next peer.
        g_now = kT0 + 6 * kSec;
        EXPECT_EQ(fnr_conn_check_token(conn_, token, static_cast<uint32_t>(token_len)), -1);
        g_now = kT0;
    }
}

// Every failure gives -1 and leaves no trace: nothing sent (or nothing counted as sent), no
// RETRY_PACKET_SENT, no retry source ID in the table.
TEST_F(SendRetryTest, FailuresSendNothingAndKeepNoState)
{
    struct Case {
        const char *name;
        void (*setup)(fnr_conn_t *);
        size_t sends;
        const char *line;
    };
    // The setup functions are plain function pointers and cannot capture, which is why the write
    // failures go through a global. The sends column is 1 where the callback runs but reports a
    // bad result, and 0 where the failure comes before it.
    const Case cases[] = {
        {"peer_without_token_form",
         [](fnr_conn_t *c) {
             sockaddr_un un{};
             un.sun_family = AF_UNIX;
             memcpy(c->peer_addr, &un, sizeof(sa_family_t) + 8);
             c->peer_addrlen = sizeof(sa_family_t) + 8;
         },
         0, "|gen retry token failed|"},
        {"no_before_accept_send", [](fnr_conn_t *c) { c->transport_cbs.conn_send_packet_before_accept = nullptr; },
         0, nullptr},
        {"short_write", [](fnr_conn_t *) { g_send_result_delta = -1; }, 1, nullptr},
        {"socket_error", [](fnr_conn_t *) { g_send_result_delta = INT32_MIN; }, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp, so the existing connection is released first; gtest's own
        // TearDown later releases the last one. c.setup must come after SetUp, which would undo
        // its changes. log_ is not renewed and keeps lines from earlier cases.
        TearDown();   // a fresh connection per case
        SetUp();
        c.setup(conn_);
        EXPECT_EQ(fnr_conn_send_retry_packet(conn_), -1);
        EXPECT_EQ(g_sent.size(), c.sends);
        EXPECT_FALSE(RetrySent());
        EXPECT_EQ(conn_->retry_scid.cid_len, 0);
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.has(c.line));
        }
    }
}

// Uses TEST without the fixture, since a null connection needs no engine or certificates.
TEST(SendRetryNullTest, NullConnection) { EXPECT_EQ(fnr_conn_send_retry_packet(nullptr), -1); }

} // namespace
