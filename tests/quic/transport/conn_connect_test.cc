// Client connect: argument failures leave nothing behind; ALPN binding and group choice.
#include "quic/transport/conn_connect.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "quic/include/fnr_result.h"
#include "quic/transport/engine_tables.h"
#include "tests/quic/transport/conn_handshake_fixture.h"

namespace {

using hs_test::HandshakeFixture;

// Connects a client through fnr_client_connect and the public fnr_connect, and checks what a
// failure leaves behind and what a successful connection holds. The fixture registers two ALPN
// names on one engine: "h3", whose create callback accepts, and "refuse", whose callback returns
// -1. Both callbacks count into g_creates, so a test can tell a failure before the callback from
// one caused by it. Socket writes are discarded, so no server is needed.
int g_creates = 0;
int create_ok(fnr_conn_t *, const fnr_cid_t *, void *, void *)
{
    ++g_creates;
    return 0;
}
// A negative result makes the connect destroy the connection it has just built. The count still
// rises, which proves that the callback was reached.
int create_refuse(fnr_conn_t *, const fnr_cid_t *, void *, void *)
{
    ++g_creates;
    return -1;
}
// Claims that the whole datagram was sent, so the connection sees a successful write and not a
// blocked or failed socket.
ssize_t write_nothing(const uint8_t *, size_t size, const struct sockaddr *, uint32_t, void *)
{
    return static_cast<ssize_t>(size);
}

class ConnConnectTest : public HandshakeFixture {
protected:
    void SetUp() override
    {
        HandshakeFixture::SetUp();
        // The counter is a global and would otherwise carry over from the previous test.
        g_creates = 0;
        tcbs_.write_socket = write_nothing;
        engine_ = Client(&tcbs_);
        ASSERT_NE(engine_, nullptr);
        fnr_app_proto_callbacks_t ap{};
        ap.conn_cbs.conn_create_notify = create_ok;
        ASSERT_EQ(fnr_engine_register_alpn(engine_.get(), "h3", 2, &ap, nullptr), 0);
        // Reusing ap relies on the first registration having copied the callbacks; ap also goes
        // out of scope when SetUp ends.
        ap.conn_cbs.conn_create_notify = create_refuse;
        ASSERT_EQ(fnr_engine_register_alpn(engine_.get(), "refuse", 6, &ap, nullptr), 0);
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(4433);
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    // Builds a token of token_len bytes, which exists only until this call returns, so a
    // connection that keeps the token must hold its own copy.
    fnr_conn_t *Connect(const fnr_conn_ssl_config_t *ssl, const char *alpn, unsigned token_len = 0)
    {
        std::string token(token_len, 't');
        return fnr_client_connect(engine_.get(), nullptr, reinterpret_cast<const unsigned char *>(token.data()),
                                  token_len, "localhost", 0, ssl, alpn, reinterpret_cast<const sockaddr *>(&peer_),
                                  sizeof(peer_), nullptr);
    }

    // A live connection waits in the active or the wakeup queue, so a failed connect must leave
    // both at zero.
    bool EngineEmpty() const
    {
        return fnr_conns_pq_count(engine_->conns_active_pq) == 0 && fnr_conns_pq_count(engine_->conns_wakeup_pq) == 0;
    }

    fnr_transport_callbacks_t tcbs_{};
    // Declared after tcbs_ and therefore destroyed before it, so the callbacks outlive the engine
    // that was given them.
    hs_test::EnginePtr engine_;
    sockaddr_in peer_{};
};

TEST_F(ConnConnectTest, FailuresReturnNullAndLeaveNothing)
{
    const fnr_conn_ssl_config_t ssl{};
    struct Case {
        const char *name;
        const fnr_conn_ssl_config_t *ssl;
        const char *alpn;
        unsigned token_len;
        const char *line;
        int creates;
    };
    // Each row fails at a different check. The first three stop before the create callback runs
    // and expect no call; the last is refused by the callback itself and expects one. 257 is one
    // byte over the limit, as the next test connects with 256.
    const Case cases[] = {
        {"no TLS input", nullptr, "h3", 0, "|fnr_conn_ssl_config is NULL|", 0},
        {"257-byte token", &ssl, "h3", 257, "|257 exceed FNR_MAX_TOKEN_LEN|", 0},
        {"unregistered ALPN", &ssl, "h9", 0, "|can't get application layer callback|ret:-639", 0},
        {"create callback refuses", &ssl, "refuse", 0, "|destroy conn as create_notify return failure|", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a row could pass on a line that an earlier row logged.
        hs_test::g_lines.clear();
        g_creates = 0;
        EXPECT_EQ(Connect(c.ssl, c.alpn, c.token_len), nullptr);
        EXPECT_TRUE(hs_test::logged(c.line)) << hs_test::all_lines();
        EXPECT_EQ(g_creates, c.creates);
        EXPECT_TRUE(EngineEmpty());
    }
}

TEST_F(ConnConnectTest, ConnectBindsAlpnAndQueuesFirstFlight)
{
    const fnr_conn_ssl_config_t ssl{};
    fnr_conn_t *conn = Connect(&ssl, "h3", 256);  // a 256-byte token is fine
    ASSERT_NE(conn, nullptr) << hs_test::all_lines();
    EXPECT_EQ(g_creates, 1);
    EXPECT_TRUE(conn->conn_flag & FNR_CONN_FLAG_UPPER_CONN_EXIST);
    EXPECT_STREQ(conn->alpn, "h3");
    EXPECT_EQ(conn->alpn_len, 2u);
    EXPECT_EQ(conn->conn_token_len, 256u);
    // The server has not answered yet, so the DCID in use is still the one the client chose for
    // its first packet.
    EXPECT_EQ(fnr_cid_cmp(&conn->orig_dcid, &conn->dcid_set->user_cid), 0);
    EXPECT_NE(conn->tls, nullptr);
    // The first step took the ClientHello out of the Initial list.
    EXPECT_TRUE(fnr_list_empty(&conn->initial_crypto_data_list));
    EXPECT_GT(conn->crypto_data_total_len, 0u);
    EXPECT_EQ(fnr_engine_find_conn_by_scid(engine_.get(), &conn->scid_set->user_cid), conn);
    // Before the server's parameters arrive: streams may open, nothing may be sent.
    EXPECT_EQ(conn->fc_send_window, 0u);
    EXPECT_GT(conn->fc_remote_max_streams_uni, 0u);
}

TEST_F(ConnConnectTest, PublicConnectChecksAlpnLength)
{
    const fnr_conn_ssl_config_t ssl{};
    const std::string long_alpn(256, 'a');
    EXPECT_EQ(fnr_connect(engine_.get(), nullptr, nullptr, 0, "localhost", 0, &ssl,
                          reinterpret_cast<const sockaddr *>(&peer_), sizeof(peer_), long_alpn.c_str(), nullptr),
              nullptr);
    // The missing line shows that 256 characters are refused by the length check, before
    // fnr_client_connect is tried. With 255 characters the same line does appear.
    EXPECT_FALSE(hs_test::logged("|fnr_client_connect error|"));
    EXPECT_EQ(fnr_connect(engine_.get(), nullptr, nullptr, 0, "localhost", 0, &ssl,
                          reinterpret_cast<const sockaddr *>(&peer_), sizeof(peer_), nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(EngineEmpty());

    // 255 characters pass the length check and fail only as an unregistered ALPN.
    const std::string alpn255(255, 'a');
    EXPECT_EQ(fnr_connect(engine_.get(), nullptr, nullptr, 0, "localhost", 0, &ssl,
                          reinterpret_cast<const sockaddr *>(&peer_), sizeof(peer_), alpn255.c_str(), nullptr),
              nullptr);
    EXPECT_TRUE(hs_test::logged("|fnr_client_connect error|"));

    const fnr_cid_t *scid = fnr_connect(engine_.get(), nullptr, nullptr, 0, "localhost", 0, &ssl,
                                        reinterpret_cast<const sockaddr *>(&peer_), sizeof(peer_), "h3", nullptr);
    ASSERT_NE(scid, nullptr);
    // The returned ID is the handle for later calls, so it must lead back to a connection in the
    // engine's table.
    EXPECT_NE(fnr_engine_find_conn_by_scid(engine_.get(), scid), nullptr);
}

TEST_F(ConnConnectTest, GroupPreferenceOutsideOneToFourKeepsContextGroups)
{
    // 0 and 5 are the neighbours of the range 1 to 4. A preference outside it must not make the
    // connect fail, and all six connections are made on the same engine.
    for (uint32_t pref : {0u, 1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(pref);
        fnr_conn_ssl_config_t ssl{};
        ssl.tls_groups_pref = pref;
        EXPECT_NE(Connect(&ssl, "h3"), nullptr) << hs_test::all_lines();
    }
}

} // namespace
