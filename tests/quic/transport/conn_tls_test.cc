// The connection's TLS callbacks, completion and the crypto streams' packet operations, and a
// full handshake between a client and a server engine whose datagrams are carried in memory.
#include "quic/transport/conn_tls.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/conn_handshake_fixture.h"

namespace {

using hs_test::HandshakeFixture;

// Counter shared by both fixtures, each of which zeroes it in SetUp. The client-side callback and
// server_finished both raise it, so a handshake that finishes at both ends leaves 2.
int g_finished = 0;
void on_finished(fnr_conn_t *, void *, void *) { ++g_finished; }

// One client engine with a single connection and no peer. The tests call the TLS callbacks
// directly and write connection fields such as conn_state by hand, so no real handshake is needed
// to reach a given step.
class ConnTlsTest : public HandshakeFixture {
protected:
    void SetUp() override
    {
        HandshakeFixture::SetUp();
        g_finished = 0;
        // The engine has to exist first because Conn takes the raw pointer from it. A failed
        // ASSERT in SetUp makes gtest skip the test body, so the tests can use conn_ without a
        // null check.
        engine_ = Client();
        ASSERT_NE(engine_, nullptr);
        conn_ = Conn(engine_.get(), FNR_CONN_TYPE_CLIENT);
        ASSERT_NE(conn_, nullptr);
    }
    hs_test::EnginePtr engine_;
    fnr_conn_t *conn_ = nullptr;
};

TEST_F(ConnTlsTest, CryptoDataQueuedPerLevelWithinTenMiB)
{
    // As long as the largest single call below, 1000 bytes. The calls differ only in how much of
    // it they pass, and no assertion looks at the content.
    const std::vector<uint8_t> data(1000, 0x16);
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_INIT, data.data(), 10, conn_), 0);
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_HSK, data.data(), 20, conn_), 0);
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_1RTT, data.data(), 30, conn_), 0);
    EXPECT_FALSE(fnr_list_empty(&conn_->initial_crypto_data_list));
    EXPECT_FALSE(fnr_list_empty(&conn_->hsk_crypto_data_list));
    EXPECT_FALSE(fnr_list_empty(&conn_->application_crypto_data_list));
    // The levels have separate lists but share one byte counter: 10 + 20 + 30 = 60.
    EXPECT_EQ(conn_->crypto_data_total_len, 60u);
    EXPECT_EQ(conn_->conn_err, 0u);

    // Exactly 10 MiB in total is accepted; one byte more closes with CRYPTO_BUFFER_EXCEEDED.
    conn_->crypto_data_total_len = FNR_CONN_MAX_CRYPTO_DATA_TOTAL - 1000;
    // Setting the counter by hand avoids queueing 10 MiB for real. It stands at 10485760 - 1000,
    // so this call lands exactly on 10485760 and must pass, which means the limit check has to be
    // "greater than", not "greater or equal".
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_HSK, data.data(), 1000, conn_), 0);
    EXPECT_EQ(conn_->conn_err, 0u);
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_HSK, data.data(), 1, conn_), FNR_EQUEUE);
    EXPECT_EQ(conn_->conn_err, 0xdu);
    // The refused byte stays in the total: the counter ends at 10485761, the same number the log
    // line prints.
    EXPECT_EQ(conn_->crypto_data_total_len, FNR_CONN_MAX_CRYPTO_DATA_TOTAL + 1);
    EXPECT_TRUE(hs_test::logged("|crypto_data_total_len exceed limit|total_len:10485761|"));
}

TEST_F(ConnTlsTest, CryptoDataAtZeroRttLevelIsAnInternalError)
{
    const uint8_t b = 1;
    // In QUIC the 0-RTT level carries no CRYPTO frames, so there is no list for this data to go
    // to. The callback reports the failure twice, through its return value and through conn_err.
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_0RTT, &b, 1, conn_), FNR_EQUEUE);
    EXPECT_EQ(conn_->conn_err, 0x1u);
    EXPECT_TRUE(hs_test::logged("|impossible crypto data from encryption level|level:1|"));
    // A later error keeps the first code; the result stays -616.
    EXPECT_EQ(fnr_conn_tls_crypto_data_cb(FNR_ENC_LEV_0RTT, &b, 1, conn_), FNR_EQUEUE);
    // On a connection without an error, alert 40 would be stored as 0x100 + 40 = 0x128. Here 0x1
    // is already set and must survive, because the first code is the cause of the close.
    fnr_conn_tls_error_cb(40, conn_);
    EXPECT_EQ(conn_->conn_err, 0x1u);
}

int g_verify_result = 0;
// Returns 99 unless it gets the connection's user_data and both certificates. A wrong argument
// therefore shows up as a value that neither expected result, 0 nor -3, can be confused with.
int verify(const unsigned char *[], const size_t[], size_t n, void *ud)
{
    return ud == reinterpret_cast<void *>(0x5) && n == 2 ? g_verify_result : 99;
}
// Returns 7 so that a forwarded result can be told from the 0 that an unset slot gives.
int select_cert(const char *, void **, void **, void **, void *) { return 7; }
std::string g_session;
// Takes exactly n bytes, so it does not depend on a terminating zero after the session data.
void save_session(const char *d, size_t n, void *) { g_session.assign(d, n); }

TEST_F(ConnTlsTest, CallbacksPassThroughToTransportCallbacks)
{
    // Null entries are enough here, since verify looks only at the count and the user data and
    // never follows the certificate pointers.
    const unsigned char *certs[2] = {};
    const size_t lens[2] = {};
    // Unset slots: the chain stays rejected, the context's certificate is kept.
    EXPECT_NE(fnr_conn_tls_cert_verify_cb(certs, lens, 2, conn_), 0);
    EXPECT_EQ(fnr_conn_tls_cert_select_cb("x", nullptr, nullptr, nullptr, conn_), 0);
    // With no save_session set there is nothing to compare; the call just has to return.
    fnr_conn_tls_session_cb("s", 1, conn_);

    // A marker value that is compared but never dereferenced. It must stay equal to the constant
    // in verify.
    conn_->user_data = reinterpret_cast<void *>(0x5);
    conn_->transport_cbs.cert_verify = verify;
    conn_->transport_cbs.cert_select = select_cert;
    conn_->transport_cbs.save_session = save_session;
    g_verify_result = 0;
    EXPECT_EQ(fnr_conn_tls_cert_verify_cb(certs, lens, 2, conn_), 0);
    // A value other than -1 shows that the application's own result comes back unchanged, not
    // turned into a general failure code.
    g_verify_result = -3;
    EXPECT_EQ(fnr_conn_tls_cert_verify_cb(certs, lens, 2, conn_), -3);
    EXPECT_EQ(fnr_conn_tls_cert_select_cb("x", nullptr, nullptr, nullptr, conn_), 7);
    fnr_conn_tls_session_cb("PEM", 3, conn_);
    EXPECT_EQ(g_session, "PEM");

    fnr_conn_tls_handshake_completed_cb(conn_);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_TLS_HSK_CMPTD);
    EXPECT_NE(conn_->handshake_complete_time, 0u);

    fnr_conn_tls_error_cb(42, conn_);
    // The stored code is the alert plus 0x100, so 42 becomes 0x12a, while the log line holds the
    // bare alert, 0x2a. This works only because no earlier step in the test has set conn_err.
    EXPECT_EQ(conn_->conn_err, 0x100u + 42);
    EXPECT_TRUE(hs_test::logged("|tls error|0x2a|"));
}

// The application hears "handshake finished" only from a completion that succeeded.
TEST_F(ConnTlsTest, HandshakeFinishedOnlyAfterSuccessfulCompletion)
{
    conn_->app_proto_cbs.conn_cbs.conn_handshake_finished = on_finished;

    // Not in ESTABED yet: nothing happens.
    EXPECT_EQ(fnr_conn_check_handshake_complete(conn_), 0);
    // The return value is 0 here as well, so 0 does not mean that the handshake is complete;
    // callers have to look at the flags.
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_HSK_DONE);

    // A client without a negotiated ALPN fails the completion with 0x178.
    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    EXPECT_EQ(fnr_conn_check_handshake_complete(conn_), 0);
    // HSK_DONE is set even though the completion failed, and the call still returned 0. The
    // failure is visible only in conn_err, where 0x178 is 0x100 + alert 120.
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_HSK_DONE);
    EXPECT_EQ(conn_->conn_err, 0x178u);
    EXPECT_TRUE(hs_test::logged("|handshake completed without ALPN|"));
    EXPECT_EQ(g_finished, 0);
    // Completion runs once.
    EXPECT_EQ(fnr_conn_check_handshake_complete(conn_), 0);
    EXPECT_EQ(g_finished, 0);

    // A server completes: HANDSHAKE_DONE queued, handshake confirmed, the application told.
    hs_test::EnginePtr server_engine = Server();
    ASSERT_NE(server_engine, nullptr);
    fnr_conn_t *server = Conn(server_engine.get(), FNR_CONN_TYPE_SERVER);
    ASSERT_NE(server, nullptr);
    server->app_proto_cbs.conn_cbs.conn_handshake_finished = on_finished;
    server->conn_flag |= FNR_CONN_FLAG_TOKEN_OK;  // a fresh token: no NEW_TOKEN
    // Moving the state by hand stands in for the whole TLS exchange. Unlike the client above, this
    // server has no ALPN either, yet it must complete without an error.
    server->conn_state = FNR_CONN_STATE_ESTABED;
    EXPECT_EQ(fnr_conn_check_handshake_complete(server), 0);
    EXPECT_EQ(server->conn_err, 0u) << hs_test::all_lines();
    EXPECT_TRUE(server->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED);
    EXPECT_EQ(g_finished, 1);
    bool done_queued = false;
    // The list is circular and its head is not a packet, so the walk starts at head.next and stops
    // on coming back to the head. Converting the head itself to a packet would read unrelated
    // memory.
    for (fnr_list_head_t *p = server->conn_send_queue->high_pri_list.next; p != &server->conn_send_queue->high_pri_list;
         p = p->next) {
        // po_frame_types is a bit mask of the frames in a packet, so a single bit is tested and
        // other frames in the same packet do not matter.
        if (fnr_packet_out_from_link(p)->po_frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_HANDSHAKE_DONE)) {
            done_queued = true;
        }
    }
    EXPECT_TRUE(done_queued);

    // A connection that already carries an error is not reported as finished.
    fnr_conn_t *failed = Conn(server_engine.get(), FNR_CONN_TYPE_SERVER);
    ASSERT_NE(failed, nullptr);
    failed->app_proto_cbs.conn_cbs.conn_handshake_finished = on_finished;
    failed->conn_flag |= FNR_CONN_FLAG_TOKEN_OK;
    // The error must be in place before the completion check runs. The counter then stays at 1,
    // the value left by the successful server above.
    fnr_conn_tls_error_cb(40, failed);
    failed->conn_state = FNR_CONN_STATE_ESTABED;
    EXPECT_EQ(fnr_conn_check_handshake_complete(failed), 0);
    EXPECT_EQ(g_finished, 1);
    // server_engine is a local variable and is destroyed when this body ends, before the fixture's
    // TearDown. Its connections have to be dropped while it still exists.
    Drop(failed);
    Drop(server);
}

TEST_F(ConnTlsTest, CryptoOpsWriteOnePacketPerFrame)
{
    const fnr_crypto_conn_ops_t *ops = fnr_conn_crypto_ops();
    fnr_send_queue_t *q = conn_->conn_send_queue;
    ASSERT_NE(q, nullptr);
    // Starting value for the checks below, which compare against it because the connection may
    // already hold packets.
    const uint64_t used = q->sndq_packets_used;

    uint8_t *buf = nullptr;
    uint8_t *end = nullptr;
    // new_packet hands out the writable range from buf to end. The caller fills it and then either
    // commits with the number of bytes written or recycles, as the two halves of this test do.
    ASSERT_EQ(ops->new_packet(conn_, FNR_PTYPE_INIT, &buf, &end), 0);
    ASSERT_LT(buf, end);
    memset(buf, 0x06, 30);
    ops->commit_packet(conn_, FNR_PTYPE_INIT, 30, 0, 25);
    ASSERT_FALSE(fnr_list_empty(&q->high_pri_list));
    fnr_packet_out_t *po = fnr_packet_out_from_link(q->high_pri_list.next);
    EXPECT_EQ(po->pkt_type, static_cast<uint32_t>(FNR_PTYPE_INIT));
    EXPECT_TRUE(po->po_frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_CRYPTO));
    EXPECT_NE(po->po_sent_time, 0u);
    // The long header's Length counts the packet number and the frame.
    const size_t len_field = static_cast<size_t>(po->po_pn_pos - po->po_buf) - 2;
    // Length is a two-byte QUIC variable-length integer whose top two bits give its size, so 0x3f
    // masks them off. Bytes 0x40 0x22, for example, decode to 0x22, which is 34.
    const uint64_t length = ((po->po_buf[len_field] & 0x3fu) << 8) | po->po_buf[len_field + 1];
    EXPECT_EQ(length, po->po_buf + po->po_sz - po->po_pn_pos);
    EXPECT_EQ(q->sndq_packets_used, used + 1);

    // A packet whose frame could not be written goes back.
    ASSERT_EQ(ops->new_packet(conn_, FNR_PTYPE_HSK, &buf, &end), 0);
    // recycle_packet is given the packet type but no pointer. The usage count must end where the
    // committed packet left it, or each failed frame write would use up queue capacity.
    ops->recycle_packet(conn_, FNR_PTYPE_HSK);
    EXPECT_EQ(q->sndq_packets_used, used + 1);
}

// ---- two engines ------------------------------------------------------------------------------

struct Wire {
    // One entry per datagram, in the order sent, so packet boundaries survive the trip as they
    // would over UDP.
    std::deque<std::vector<uint8_t>> to_server;
    std::deque<std::vector<uint8_t>> to_client;
};
Wire g_wire;

ssize_t client_write(const uint8_t *buf, size_t size, const struct sockaddr *, uint32_t, void *)
{
    // The bytes are copied because the sender may reuse its buffer after the call. They are only
    // queued here, so one engine is never entered from inside the other's send; Shuttle delivers
    // them later.
    g_wire.to_server.emplace_back(buf, buf + size);
    return static_cast<ssize_t>(size);
}
ssize_t server_write(const uint8_t *buf, size_t size, const struct sockaddr *, uint32_t, void *)
{
    g_wire.to_client.emplace_back(buf, buf + size);
    return static_cast<ssize_t>(size);
}
int server_accept(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; }
int create_notify(fnr_conn_t *, const fnr_cid_t *, void *, void *) { return 0; }
int g_close_notify = 0;
int close_notify(fnr_conn_t *, const fnr_cid_t *, void *, void *)
{
    ++g_close_notify;
    return 0;
}
// The server engine creates its connection itself, so this callback is how the test gets hold of
// it. It stays null until the server's handshake finishes.
fnr_conn_t *g_server_conn = nullptr;
void server_finished(fnr_conn_t *conn, void *, void *)
{
    g_server_conn = conn;
    ++g_finished;
}

// A client and a server engine joined by g_wire. A test calls Register, then Connect, then
// Shuttle, and inspects the connections afterwards. No socket is opened; the addresses only tell
// each engine which path a datagram came from.
class TwoEngineHandshake : public HandshakeFixture {
protected:
    void SetUp() override
    {
        HandshakeFixture::SetUp();
        g_wire = {};
        g_finished = 0;
        g_close_notify = 0;
        g_server_conn = nullptr;
        client_cbs_.write_socket = client_write;
        server_cbs_.write_socket = server_write;
        // Packets sent before and after the server accepts the connection take different
        // callbacks. Both must end up in to_client, or part of the server's answer would be lost.
        server_cbs_.conn_send_packet_before_accept = server_write;
        server_cbs_.server_accept = server_accept;
        client_ = Client(&client_cbs_);
        server_ = Server(&server_cbs_);
        ASSERT_NE(client_, nullptr);
        ASSERT_NE(server_, nullptr);
        client_addr_.sin_family = server_addr_.sin_family = AF_INET;
        client_addr_.sin_addr.s_addr = server_addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client_addr_.sin_port = htons(50000);
        server_addr_.sin_port = htons(4433);
    }

    void Register(const char *client_alpn, const char *server_alpn)
    {
        fnr_app_proto_callbacks_t ap{};
        ap.conn_cbs.conn_create_notify = create_notify;
        ap.conn_cbs.conn_close_notify = close_notify;
        ap.conn_cbs.conn_handshake_finished = on_finished;
        // An ASSERT in a helper returns only from the helper, so after a failure here the test
        // body still goes on to Connect.
        ASSERT_EQ(fnr_engine_register_alpn(client_.get(), client_alpn, strlen(client_alpn), &ap, nullptr), 0);
        ap.conn_cbs.conn_handshake_finished = server_finished;
        ASSERT_EQ(fnr_engine_register_alpn(server_.get(), server_alpn, strlen(server_alpn), &ap, nullptr), 0);
    }

    // Carries datagrams both ways until neither side has anything to say.
    void Shuttle(int rounds = 20)
    {
        // The first two rounds run even with nothing queued, because main_logic may itself produce
        // datagrams. The upper bound ends the loop if the two sides never fall silent.
        for (int i = 0; i < rounds && (!g_wire.to_server.empty() || !g_wire.to_client.empty() || i < 2); ++i) {
            while (!g_wire.to_server.empty()) {
                std::vector<uint8_t> d = std::move(g_wire.to_server.front());
                g_wire.to_server.pop_front();
                (void)fnr_engine_packet_process(server_.get(), d.data(), d.size(),
                                                reinterpret_cast<const sockaddr *>(&server_addr_), sizeof(server_addr_),
                                                reinterpret_cast<const sockaddr *>(&client_addr_), sizeof(client_addr_),
                                                fnr_clock_now(), nullptr);
            }
            // Runs after everything queued for the server is delivered. What it writes reaches the
            // client in this same round, while the client's replies wait for the next one.
            fnr_engine_main_logic(server_.get());
            while (!g_wire.to_client.empty()) {
                std::vector<uint8_t> d = std::move(g_wire.to_client.front());
                g_wire.to_client.pop_front();
                (void)fnr_engine_packet_process(client_.get(), d.data(), d.size(),
                                                reinterpret_cast<const sockaddr *>(&client_addr_), sizeof(client_addr_),
                                                reinterpret_cast<const sockaddr *>(&server_addr_), sizeof(server_addr_),
                                                fnr_clock_now(), nullptr);
            }
            fnr_engine_main_logic(client_.get());
        }
    }

    fnr_conn_t *Connect(const char *alpn)
    {
        fnr_conn_ssl_config_t ssl{};
        return fnr_client_connect(client_.get(), nullptr, nullptr, 0, "localhost", 0, &ssl, alpn,
                                  reinterpret_cast<const sockaddr *>(&server_addr_), sizeof(server_addr_), nullptr);
    }

    // Declared before the engines that are given their addresses. Members are destroyed in reverse
    // order, so the engines go first and never outlive these callbacks.
    fnr_transport_callbacks_t client_cbs_{};
    fnr_transport_callbacks_t server_cbs_{};
    hs_test::EnginePtr client_;
    hs_test::EnginePtr server_;
    sockaddr_in client_addr_{};
    sockaddr_in server_addr_{};
};

TEST_F(TwoEngineHandshake, CompletesWithAlpnOnBothSides)
{
    Register("h3", "h3");
    fnr_conn_t *client = Connect("h3");
    ASSERT_NE(client, nullptr) << hs_test::all_lines();
    // Connect itself sends the first flight; Shuttle only has to carry it.
    EXPECT_FALSE(g_wire.to_server.empty());
    Shuttle();
    EXPECT_EQ(client->conn_err, 0u) << hs_test::all_lines();
    EXPECT_TRUE(client->conn_flag & FNR_CONN_FLAG_HSK_DONE) << hs_test::all_lines();
    EXPECT_TRUE(client->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT);
    // A QUIC client treats the handshake as confirmed on receiving HANDSHAKE_DONE, so this also
    // shows that the server's frame arrived.
    EXPECT_TRUE(client->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED);
    ASSERT_NE(g_server_conn, nullptr);
    EXPECT_EQ(g_finished, 2);
    EXPECT_STREQ(g_server_conn->alpn, "h3");
    EXPECT_TRUE(g_server_conn->conn_flag & FNR_CONN_FLAG_SERVER_ACCEPT);
    EXPECT_TRUE(g_server_conn->conn_flag & FNR_CONN_FLAG_UPPER_CONN_EXIST);
    // Each side holds the other's limits, and the client the server's reset token.
    EXPECT_EQ(client->fc_send_window, g_server_conn->local_settings->initial_max_data);
    EXPECT_EQ(g_server_conn->fc_send_window, client->local_settings->initial_max_data);
    // The engine finds connections by reset token too, so the server's token must be a key in that
    // table, not just stored in the connection.
    EXPECT_NE(fnr_find_conns_hash(client_->conns_hash_sr_token, client->dcid_set->user_cid.sr_token,
                                  FNR_RESET_TOKEN_LEN),
              nullptr);
    EXPECT_NE(client->pkt_crypto.crypto[FNR_ENC_LEV_1RTT], nullptr);
}

TEST_F(TwoEngineHandshake, ServerWithOtherAlpnRefusesAndClientHearsNoFinish)
{
    Register("h3", "hq-29");
    fnr_conn_t *client = Connect("h3");
    ASSERT_NE(client, nullptr) << hs_test::all_lines();
    // Copied before Shuttle because the failed connection may be gone afterwards. From then on it
    // is looked up by this ID, and the old client pointer must not be used.
    const fnr_cid_t scid = client->scid_set->user_cid;
    Shuttle();
    EXPECT_EQ(g_finished, 0) << hs_test::all_lines();
    // The server found no common ALPN: it closes with 0x178 (0x100 + alert 120) and the client's
    // connection ends without a handshake.
    EXPECT_TRUE(hs_test::logged("|err:0x178|"));
    fnr_conn_t *still = fnr_engine_find_conn_by_scid(client_.get(), &scid);
    // Both outcomes are accepted: the engine has already removed the connection, or still holds
    // it, in which case it must not count as done.
    if (still != nullptr) {
        EXPECT_FALSE(still->conn_flag & FNR_CONN_FLAG_HSK_DONE);
    }
}

} // namespace
