// Handshakes between a client and a server engine over loopback UDP: QUIC version 1 and
// draft-29, ALPN selection, an ALPN the server does not speak (closed with the TLS alert
// no_application_protocol, 0x178) and a connection the server application refuses
// (CONNECTION_REFUSED), which established nothing and so ends as soon as its CONNECTION_CLOSE
// has left, with no closing period.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

constexpr uint64_t kAnyTlsAlert = UINT64_MAX;

struct HandshakeCase {
    const char *name;
    std::vector<std::string> server_alpns;
    std::string client_alpn;
    uint32_t proto_version;      // connection setting: 1 v1, 2 draft-29
    int accept_result;           // server_accept answer
    const char *sni;
    bool expect_handshake;
    uint64_t expect_err;         // the client's closing error when no handshake
    uint32_t expect_wire_version;
    bool gone_with_close;        // the server holds nothing once the client heard of the close
};

const HandshakeCase kCases[] = {
    {"v1", {"test"}, "test", 1, 0, "localhost", true, 0, 0x00000001u, false},
    {"draft29", {"test"}, "test", 2, 0, "localhost", true, 0, 0xff00001du, false},
    {"second_alpn", {"h3", "test"}, "test", 1, 0, "test.halyx", true, 0, 0x00000001u, false},
    {"wrong_alpn", {"test"}, "wrong", 1, 0, "localhost", false, 0x178, 0x00000001u, false},
    {"refused_accept", {"test"}, "test", 1, 1, "localhost", false, 0x2, 0x00000001u, true},
    {"bad_server_name", {"test"}, "test", 1, 0, "other.name", false, kAnyTlsAlert, 0x00000001u, false},
};

class HandshakeE2eTest : public E2eTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeE2eTest, Handshake) {
    const HandshakeCase &c = GetParam();
    PeerOptions so = server_options();
    so.alpns = c.server_alpns;
    so.accept_result = c.accept_result;
    PeerOptions co = client_options();
    co.alpns = {c.client_alpn};
    start(so, co);

    fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
    s.proto_version = c.proto_version;
    fnr_conn_t *conn = client_.connect(server_.local_address(), c.client_alpn, &s, c.sni, FNR_TLS_CERT_VERIFY);
    ASSERT_NE(conn, nullptr) << client_.error();

    if (c.expect_handshake) {
        ASSERT_TRUE(loop_.run_until(
            [&] {
                ConnState *cs = client_.conn_state(conn);
                return cs && cs->handshake_done && server_.counters().handshakes == 1;
            },
            5000));
        ConnState *scs = server_.only_conn();
        ASSERT_NE(scs, nullptr);
        EXPECT_EQ(scs->alpn, c.client_alpn);
        EXPECT_EQ(client_.conn_state(conn)->alpn, c.client_alpn);
        EXPECT_EQ(server_.counters().server_accept, 1u);

        // An application PING is acknowledged once.
        ASSERT_EQ(client_.ping(conn, &server_), 0);
        EXPECT_TRUE(loop_.run_until([&] { return client_.counters().ping_acked == 1; }, 3000));

        // Both ends close cleanly: NO_ERROR on the server, both connections gone.
        ASSERT_NO_FATAL_FAILURE(close_and_wait(conn));
        EXPECT_EQ(server_.counters().closing_notify, 1u);
        EXPECT_EQ(server_.counters().last_closing_err, 0u);
    } else {
        // The client connection ends without a handshake and learns why.
        ASSERT_TRUE(loop_.run_until([&] { return client_.counters().closing_notify >= 1; }, 5000))
            << "client never heard of the close";
        if (c.gone_with_close) {
            // A flood of refused attempts must not hold connections in a closing period.
            const fnr_engine_t *e = server_.engine();
            EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq) + fnr_conns_pq_count(e->conns_wakeup_pq), 0u)
                << "the refused connection outlived the CONNECTION_CLOSE that told the client";
        }
        uint64_t err = client_.counters().last_closing_err;
        if (c.expect_err == kAnyTlsAlert) {
            EXPECT_GE(err, 0x100u);
            EXPECT_LT(err, 0x200u);
        } else {
            EXPECT_EQ(err, c.expect_err);
        }
        loop_.run_until([&] { return client_.counters().conns_closed == 1; }, 3000);
        EXPECT_EQ(client_.counters().handshakes, 0u);
        EXPECT_EQ(server_.counters().handshakes, 0u);
        // Whatever the server application was told of, it hears of the end too.
        EXPECT_TRUE(loop_.run_until(
            [&] { return server_.counters().conns_created == server_.counters().conns_closed; }, 3000));
    }
    // The client's long-header packets carried the configured version only.
    const auto &versions = client_.tap().counts(WireTap::kOut).versions;
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.begin()->first, c.expect_wire_version);
    EXPECT_EQ(client_.counters().write_errors, 0u);
    EXPECT_EQ(server_.counters().write_errors, 0u);
}

// A client engine told to offer a version the server lacks: its Initials name that version, the
// server's Version Negotiation (listing v1, the client's own) ends the attempt with
// VERSION_NEGOTIATION_ERROR, and the next connection with the client's own version completes.
TEST_F(E2eTest, OfferedVersionDrawsVersionNegotiation) {
    start();
    constexpr uint32_t kReserved = 0x1a2a3a4au;
    ASSERT_EQ(fnr_engine_set_offered_version(client_.engine(), kReserved), 0);
    EXPECT_EQ(fnr_engine_set_offered_version(server_.engine(), kReserved), FNR_EPARAM);
    fnr_conn_t *conn = client_.connect(server_.local_address(), "test", nullptr, "localhost", FNR_TLS_CERT_VERIFY);
    ASSERT_NE(conn, nullptr) << client_.error();
    ASSERT_TRUE(loop_.run_until([&] { return client_.counters().closing_notify >= 1; }, 5000));
    EXPECT_EQ(client_.counters().last_closing_err, 0x53u);
    EXPECT_TRUE(loop_.run_until([&] { return client_.counters().conns_closed == 1; }, 3000));
    EXPECT_EQ(client_.counters().handshakes, 0u);
    const auto &out = client_.tap().counts(WireTap::kOut).versions;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, kReserved);
    EXPECT_EQ(client_.tap().counts(WireTap::kIn).versions.count(0u), 1u);

    ASSERT_EQ(fnr_engine_set_offered_version(client_.engine(), 0), 0);
    ASSERT_NE(handshake(), nullptr);
    EXPECT_EQ(client_.tap().counts(WireTap::kOut).versions.count(0x00000001u), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeE2eTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HandshakeCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace halyx::test
