// The connection's side of transport parameters: its own parameters as announced, the peer's
// parameters as checked and applied, provisional limits before they arrive, and the remembered
// text.
#include "quic/transport/conn_trans_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/stateless_reset.h"
#include "quic/transport/stream.h"
#include "tests/quic/transport/conn_handshake_fixture.h"

namespace {

using hs_test::HandshakeFixture;
using hs_test::make_cid;

// A QUIC variable-length integer spends two of its 64 bits on the length prefix, so 2^62-1 is the
// largest value a parameter can carry on the wire.
constexpr uint64_t kMaxVarint = (1ULL << 62) - 1;

// Fixture for one client connection. A test builds a record with ServerParams, edits it, hands it
// to Deliver and then inspects conn_. A test that needs a second connection replaces conn_ and
// builds the record again, because the record repeats connection IDs taken from conn_.
class ConnTransParamsTest : public HandshakeFixture {
protected:
    void SetUp() override
    {
        HandshakeFixture::SetUp();
        client_engine_ = Client();
        ASSERT_NE(client_engine_, nullptr);
        conn_ = Conn(client_engine_.get(), FNR_CONN_TYPE_CLIENT);
        ASSERT_NE(conn_, nullptr);
        // Set by hand because no packet is sent here. ServerParams echoes this ID, and the check
        // of the original DCID compares against it.
        conn_->orig_dcid = make_cid(0x0d);
    }

    // Parameters a correct server sends this client.
    fnr_transport_params_t ServerParams() const
    {
        // Reads conn_, so conn_ and its orig_dcid must be in place before the call. Fields not set
        // below keep the library's defaults.
        fnr_transport_params_t tp;
        fnr_tp_init_default(&tp);
        tp.original_dest_connection_id = conn_->orig_dcid;
        tp.original_dest_connection_id_present = 1;
        tp.initial_source_connection_id = conn_->dcid_set->user_cid;
        tp.initial_source_connection_id_present = 1;
        tp.initial_max_data = 1000000;
        tp.initial_max_streams_bidi = 10;
        tp.initial_max_streams_uni = 3;
        tp.initial_max_stream_data_bidi_remote = 5000;
        tp.initial_max_stream_data_uni = 7000;
        return tp;
    }

    // Sends the record through the real encoder and the callback that TLS would call, so the
    // connection sees wire bytes rather than the struct. The encoder has to let illegal values
    // such as a max_ack_delay of 16384 through, since rejecting them is the receiving side's job.
    // A failed assertion here leaves this helper, not the calling test.
    void Deliver(const fnr_transport_params_t &tp, uint32_t type = FNR_TP_TYPE_ENCRYPTED_EXTENSIONS)
    {
        uint8_t buf[1024];
        size_t len = 0;
        ASSERT_EQ(fnr_encode_transport_params(&tp, type, buf, sizeof(buf), &len), 0);
        fnr_conn_tls_transport_params_cb(buf, len, conn_);
    }

    hs_test::EnginePtr client_engine_;
    fnr_conn_t *conn_ = nullptr;
};

// What each peer record does to the connection: the recorded error (0 none).
TEST_F(ConnTransParamsTest, PeerParametersCheckedAndApplied)
{
    // The edit runs after ServerParams has filled the record and before Deliver. It also gets the
    // connection, so a case can plant remembered settings there. The lambdas capture nothing,
    // which lets them convert to plain function pointers.
    struct Case {
        const char *name;
        void (*edit)(fnr_transport_params_t *tp, fnr_conn_t *conn);
        // Compared with conn_err. The value 8 is QUIC's TRANSPORT_PARAMETER_ERROR.
        uint64_t err;
    };
    const Case cases[] = {
        {"valid", [](fnr_transport_params_t *, fnr_conn_t *) {}, 0},
        {"stream data 2^62-1 accepted",
         [](fnr_transport_params_t *tp, fnr_conn_t *) {
             // Stream data limits may use the whole varint range, unlike stream counts, which are
             // refused above 2^60 in a case below.
             tp->initial_max_stream_data_bidi_local = kMaxVarint;
             tp->initial_max_stream_data_bidi_remote = kMaxVarint;
             tp->initial_max_stream_data_uni = kMaxVarint;
         },
         0},
        {"max_ack_delay 2^14-1", [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->max_ack_delay = 16383; }, 0},
        {"max_ack_delay 2^14", [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->max_ack_delay = 16384; }, 8},
        {"max_udp_payload_size 1200", [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->max_udp_payload_size = 1200; },
         0},
        {"max_udp_payload_size 1199", [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->max_udp_payload_size = 1199; },
         8},
        {"streams 2^60+1",
         [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->initial_max_streams_uni = (1ULL << 60) + 1; }, 8},
        {"wrong original DCID",
         [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->original_dest_connection_id = make_cid(0x77); }, 8},
        {"no initial SCID",
         [](fnr_transport_params_t *tp, fnr_conn_t *) { tp->initial_source_connection_id_present = 0; }, 8},
        {"retry SCID without a Retry",
         [](fnr_transport_params_t *tp, fnr_conn_t *) {
             // This connection has seen no Retry, so the mere presence of the ID is the error,
             // whatever its value.
             tp->retry_source_connection_id = make_cid(0x44);
             tp->retry_source_connection_id_present = 1;
         },
         8},
        // Without accepted 0-RTT the new value simply replaces the remembered one (RFC 9221 3).
        {"datagram size below the remembered one, no 0-RTT",
         [](fnr_transport_params_t *tp, fnr_conn_t *conn) {
             // Writing to remote_settings before delivery plays the part of a value remembered
             // from an earlier session.
             conn->remote_settings->max_datagram_frame_size = 1200;
             tp->max_datagram_frame_size = 1000;
         },
         0},
        {"datagram size above the remembered one",
         [](fnr_transport_params_t *tp, fnr_conn_t *conn) {
             conn->remote_settings->max_datagram_frame_size = 1000;
             tp->max_datagram_frame_size = 1200;
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand so that an error or setting left by one case cannot reach the next, while
        // the engine is kept for the whole loop. The framework calls TearDown once more after the
        // test, so it has to bear repeated calls.
        TearDown();
        conn_ = Conn(client_engine_.get(), FNR_CONN_TYPE_CLIENT);
        ASSERT_NE(conn_, nullptr);
        conn_->orig_dcid = make_cid(0x0d);
        // Has to follow the new connection, or the record would carry the IDs of the previous one.
        fnr_transport_params_t tp = ServerParams();
        c.edit(&tp, conn_);
        Deliver(tp);
        EXPECT_EQ(conn_->conn_err, c.err) << hs_test::all_lines();
        // A refused record is checked for its error and flag alone; the comparisons below hold
        // just for accepted ones.
        if (c.err != 0) {
            EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_ERROR);
            continue;
        }
        // The peer's values are what the connection now holds; nothing else replaces them.
        EXPECT_EQ(conn_->remote_settings->initial_max_stream_data_uni, tp.initial_max_stream_data_uni);
        EXPECT_EQ(conn_->remote_settings->initial_max_stream_data_bidi_local, tp.initial_max_stream_data_bidi_local);
        EXPECT_EQ(conn_->remote_settings->max_ack_delay, tp.max_ack_delay);
        // The connection-level send window starts at the peer's initial_max_data, here 1000000
        // bytes, and the two stream counts become the limits on streams this side may open.
        EXPECT_EQ(conn_->fc_send_window, tp.initial_max_data);
        EXPECT_EQ(conn_->fc_remote_max_streams_bidi, tp.initial_max_streams_bidi);
        EXPECT_EQ(conn_->fc_remote_max_streams_uni, tp.initial_max_streams_uni);
    }
}

// The peer asks for no_crypto in both rounds. The stored remote value becomes 1 when this side
// asked too and stays 0 otherwise, and a one-sided request is not an error.
TEST_F(ConnTransParamsTest, PeerNoCryptoNeedsOwnNoCrypto)
{
    for (uint64_t own : {0ULL, 1ULL}) {
        SCOPED_TRACE(own);
        TearDown();
        conn_ = Conn(client_engine_.get(), FNR_CONN_TYPE_CLIENT);
        conn_->orig_dcid = make_cid(0x0d);
        conn_->local_settings->no_crypto = own;
        fnr_transport_params_t tp = ServerParams();
        tp.no_crypto = 1;
        Deliver(tp);
        EXPECT_EQ(conn_->conn_err, 0u);
        EXPECT_EQ(conn_->remote_settings->no_crypto, own);
    }
}

// The token must end up in two places: beside the destination connection ID it belongs to, and in
// the engine's table, where a lookup by the token's bytes alone leads back to the connection.
TEST_F(ConnTransParamsTest, ResetTokenStoredWithDcidAndInEngineTable)
{
    fnr_transport_params_t tp = ServerParams();
    memset(tp.stateless_reset_token, 0xab, FNR_RESET_TOKEN_LEN);
    tp.stateless_reset_token_present = 1;
    Deliver(tp);
    ASSERT_EQ(conn_->conn_err, 0u);
    EXPECT_EQ(memcmp(conn_->dcid_set->user_cid.sr_token, tp.stateless_reset_token, FNR_RESET_TOKEN_LEN), 0);
    EXPECT_EQ(fnr_find_conns_hash(client_engine_->conns_hash_sr_token, tp.stateless_reset_token, FNR_RESET_TOKEN_LEN),
              conn_);
}

// Global because the callback is a plain function whose user argument is ignored here. The test
// clears it first, so an empty string afterwards means the callback did not run.
std::string g_saved;
void save_tp(const char *data, size_t len, void *) { g_saved.assign(data, len); }

TEST_F(ConnTransParamsTest, SavedTextReadsBackTheParameters)
{
    g_saved.clear();
    // Must be set before Deliver, because the text is handed out while the parameters are being
    // taken in.
    conn_->transport_cbs.save_transport_params = save_tp;
    fnr_transport_params_t tp = ServerParams();
    // 2^62-1 is 4611686018427387903, which shows that the text form keeps values too large for 32
    // bits.
    tp.initial_max_stream_data_bidi_local = kMaxVarint;
    tp.max_datagram_frame_size = 65535;
    tp.max_ack_delay = 7;
    Deliver(tp);
    ASSERT_EQ(conn_->conn_err, 0u);
    ASSERT_FALSE(g_saved.empty());

    fnr_transport_params_t back;
    // Starting from defaults gives a defined value to a field that the text might not mention.
    fnr_tp_init_default(&back);
    EXPECT_EQ(fnr_read_transport_params_text(g_saved.data(), g_saved.size(), &back), 0);
    EXPECT_EQ(back.initial_max_streams_bidi, tp.initial_max_streams_bidi);
    EXPECT_EQ(back.initial_max_streams_uni, tp.initial_max_streams_uni);
    EXPECT_EQ(back.initial_max_stream_data_bidi_local, kMaxVarint);
    EXPECT_EQ(back.initial_max_stream_data_bidi_remote, tp.initial_max_stream_data_bidi_remote);
    EXPECT_EQ(back.initial_max_stream_data_uni, tp.initial_max_stream_data_uni);
    EXPECT_EQ(back.initial_max_data, tp.initial_max_data);
    EXPECT_EQ(back.max_ack_delay, 7u);
    EXPECT_EQ(back.max_datagram_frame_size, 65535u);
    EXPECT_EQ(back.active_connection_id_limit, tp.active_connection_id_limit);
}

// Streams opened before the server's parameters exist: creation works, data waits; a peer limit
// of 0 stays 0 after the parameters arrive.
TEST_F(ConnTransParamsTest, ProvisionalLimitsLetStreamsOpenButNotSend)
{
    // Has to come before the streams are created, since there is no server record yet to give them
    // limits.
    fnr_conn_set_provisional_peer_limits(conn_);
    fnr_stream_t *uni = fnr_create_stream_with_conn(conn_, -1, FNR_STREAM_CLIENT_UNI, nullptr, nullptr);
    fnr_stream_t *bidi = fnr_create_stream_with_conn(conn_, -1, FNR_STREAM_CLIENT_BIDI, nullptr, nullptr);
    ASSERT_NE(uni, nullptr);
    ASSERT_NE(bidi, nullptr);
    EXPECT_EQ(uni->send_max_data, 0u);
    EXPECT_EQ(conn_->fc_send_window, 0u);
    const uint8_t data[16] = {1};
    // Stream limit and connection window are both 0, so the send reports that it would block and
    // takes no bytes; the offset below confirms it.
    EXPECT_EQ(fnr_stream_send(uni, data, sizeof(data), 0), FNR_EAGAIN);
    EXPECT_EQ(uni->send_offset, 0u);

    fnr_transport_params_t tp = ServerParams();
    tp.initial_max_stream_data_uni = 100;
    // A stream the client opens is remote-initiated as seen from the server, so this field, not
    // the bidi_local one, sets the send limit of bidi.
    tp.initial_max_stream_data_bidi_remote = 0;  // the server wants to grant later
    Deliver(tp);
    ASSERT_EQ(conn_->conn_err, 0u);
    // Delivery also updates streams that already exist: uni goes from 0 to 100, while bidi takes
    // the server's explicit 0.
    EXPECT_EQ(uni->send_max_data, 100u);
    EXPECT_EQ(bidi->send_max_data, 0u);
    EXPECT_EQ(conn_->fc_remote_max_streams_uni, 3u);
}

// Encodes what each role would announce and decodes it again as the other side would, so the
// checks cover the wire form as well as the choice of fields.
TEST_F(ConnTransParamsTest, OwnParametersOfServerAndClient)
{
    hs_test::EnginePtr server_engine = Server();
    ASSERT_NE(server_engine, nullptr);
    fnr_conn_t *server = Conn(server_engine.get(), FNR_CONN_TYPE_SERVER);
    ASSERT_NE(server, nullptr);
    server->orig_dcid = make_cid(0x0d);
    server->retry_scid = make_cid(0x4e);
    // Stands for a Retry already sent. The server then has to announce retry_scid, which the
    // checks below look for.
    server->conn_flag |= FNR_CONN_FLAG_RETRY_PACKET_SENT;

    uint8_t buf[FNR_CONN_LOCAL_TP_BUF_LEN];
    size_t len = 0;
    ASSERT_EQ(fnr_conn_encode_local_tp(server, buf, sizeof(buf), &len), 0);
    fnr_transport_params_t tp;
    // The message type matters to the decoder: a server's record travels in EncryptedExtensions
    // and a client's in the ClientHello, and some parameters are legal from a server only.
    ASSERT_EQ(fnr_decode_transport_params(&tp, FNR_TP_TYPE_ENCRYPTED_EXTENSIONS, buf, len), 0);
    EXPECT_TRUE(tp.original_dest_connection_id_present);
    EXPECT_EQ(fnr_cid_cmp(&tp.original_dest_connection_id, &server->orig_dcid), 0);
    EXPECT_TRUE(tp.initial_source_connection_id_present);
    EXPECT_EQ(fnr_cid_cmp(&tp.initial_source_connection_id, &server->initial_scid), 0);
    EXPECT_TRUE(tp.retry_source_connection_id_present);
    EXPECT_EQ(fnr_cid_cmp(&tp.retry_source_connection_id, &server->retry_scid), 0);
    // The announced token is the one the server engine computes for its first SCID.
    ASSERT_TRUE(tp.stateless_reset_token_present);
    uint8_t expect[FNR_RESET_TOKEN_LEN];
    // The token depends on just the connection ID and the engine's key, so a server that has lost
    // the connection's state can still compute it.
    ASSERT_EQ(fnr_packet_gen_stateless_reset_token(&server->initial_scid, expect, sizeof(expect),
                                                   server_engine->config->reset_token_key,
                                                   server_engine->config->reset_token_key_len),
              0);
    EXPECT_EQ(memcmp(tp.stateless_reset_token, expect, sizeof(expect)), 0);
    EXPECT_EQ(tp.initial_max_streams_bidi, server->local_settings->initial_max_streams_bidi);
    Drop(server);  // before its engine goes

    ASSERT_EQ(fnr_conn_encode_local_tp(conn_, buf, sizeof(buf), &len), 0);
    // tp still holds the server's decoded record at this point, so the two absence checks also
    // show that decoding clears old presence flags.
    ASSERT_EQ(fnr_decode_transport_params(&tp, FNR_TP_TYPE_CLIENT_HELLO, buf, len), 0);
    EXPECT_FALSE(tp.original_dest_connection_id_present);
    EXPECT_FALSE(tp.stateless_reset_token_present);
    EXPECT_EQ(fnr_cid_cmp(&tp.initial_source_connection_id, &conn_->initial_scid), 0);

    // Too small a buffer is the encoder's failure, logged.
    EXPECT_EQ(fnr_conn_encode_local_tp(conn_, buf, 4, &len), FNR_TLS_ENOMEM);
    EXPECT_TRUE(hs_test::logged("|encode tls trans param error|ret:-702"));
}

} // namespace
