// HTTP/3 connection: local streams and SETTINGS, the peer's unidirectional and control streams,
// GOAWAY, the blocked-stream list, registration and creation through the engine's ALPN registry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_stream.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "tests/quic/http3/h3_pair_fixture.h"

namespace {

using namespace h3_fixture;
using Bytes = std::vector<uint8_t>;

class H3ConnTest : public H3PairTest {};

TEST_F(H3ConnTest, LocalStreamsCarryTypeAndTunnelSettings)
{
    Pair p;
    p.start();
    std::vector<Frame> out = p.cli.ep->drain();
    // Control (client uni 2): type 0x00, then SETTINGS 0x06 32768, 0x01 16384, 0x07 64, 0x08 1, 0x33 1.
    const Bytes control = {0x00, 0x04, 0x11, 0x06, 0x80, 0x00, 0x80, 0x00, 0x01, 0x80, 0x00, 0x40, 0x00,
                           0x07, 0x40, 0x40, 0x08, 0x01, 0x33, 0x01};
    EXPECT_EQ(stream_bytes(out, 2), control);
    EXPECT_EQ(stream_bytes(out, 6), Bytes{0x02});  // QPACK encoder: only its type
    EXPECT_EQ(stream_bytes(out, 10), Bytes{0x03}); // QPACK decoder: only its type
    // The server's streams are server-initiated unidirectional ones.
    out = p.srv.ep->drain();
    EXPECT_EQ(stream_bytes(out, 3).front(), 0x00);
    EXPECT_EQ(stream_bytes(out, 7), Bytes{0x02});
    EXPECT_EQ(stream_bytes(out, 11), Bytes{0x03});
}

TEST_F(H3ConnTest, SettingsExchangeAppliesPeerSettings)
{
    Pair p;
    p.start();
    p.pump();
    for (Side *s : {&p.cli, &p.srv}) {
        const uint64_t want = FNR_H3_CONN_FLAG_SETTINGS_RECVED | FNR_H3_CONN_FLAG_CONTROL_OPENED |
                              FNR_H3_CONN_FLAG_QPACK_ENCODER_OPENED | FNR_H3_CONN_FLAG_QPACK_DECODER_OPENED |
                              FNR_H3_CONN_FLAG_UPPER_CONN_EXIST;
        EXPECT_EQ(s->h3c->flags & want, want);
        const fnr_h3_conn_settings_t &peer = s->h3c->peer_h3_conn_settings;
        EXPECT_EQ(peer.max_field_section_size, 32768u);
        EXPECT_EQ(peer.qpack_dec_max_table_capacity, 16384u);
        EXPECT_EQ(peer.qpack_blocked_streams, 64u);
        EXPECT_EQ(peer.enable_connect_protocol, 1u);
        EXPECT_EQ(peer.h3_datagram, 1u);
        EXPECT_EQ(s->conn()->conn_err, 0u);
        EXPECT_EQ(fnr_h3_conn_get_error(s->h3c), H3_NO_ERROR);
    }
}

// A peer's unidirectional stream, delivered to `side` in the given pieces (one read each).
struct UniCase {
    const char *name;
    bool at_client;               // the stream arrives at the client (from the server)
    bool replace_control;         // the peer's real control stream is dropped; this one is its control
    std::vector<Bytes> pieces;
    uint64_t want_err;            // 0: no connection error
};

TEST_F(H3ConnTest, PeerUniStreamsAndControlFrames)
{
    const UniCase cases[] = {
        {"second control stream", false, false, {{0x00, 0x04, 0x00}}, H3_STREAM_CREATION_ERROR},
        {"push stream at server", false, false, {{0x01}}, H3_STREAM_CREATION_ERROR},
        {"push stream at client", true, false, {{0x01}}, H3_ID_ERROR},
        {"unassigned type 0x21 is discarded", false, false, {{0x21, 1, 2, 3, 4}, {5, 6}}, 0},
        {"two-byte type read one byte per read", false, false, {{0x40}, {0x21}, {9}}, 0},
        {"request kind 0x10 is an unknown type: discarded", false, false, {{0x10, 0x01, 0x02}}, 0},
        {"control type split from SETTINGS", false, true, {{0x00}, {0x04}, {0x00}}, 0},
        {"GOAWAY before SETTINGS", false, true, {{0x00, 0x07, 0x01, 0x00}}, H3_MISSING_SETTINGS},
        {"DATA on control", false, true, {{0x00, 0x00, 0x00}}, H3_FRAME_UNEXPECTED},
        {"DATA header split", false, true, {{0x00, 0x00}, {0x03}}, H3_FRAME_UNEXPECTED},
        {"HEADERS after SETTINGS", false, true, {{0x00, 0x04, 0x00, 0x01, 0x01, 0x00}}, H3_FRAME_UNEXPECTED},
        {"second SETTINGS", false, true, {{0x00, 0x04, 0x00, 0x04, 0x00}}, H3_FRAME_UNEXPECTED},
        {"second SETTINGS at client", true, true, {{0x00, 0x04, 0x00, 0x04, 0x00}}, H3_FRAME_UNEXPECTED},
        {"reserved HTTP/2 setting 0x02", false, true, {{0x00, 0x04, 0x02, 0x02, 0x00}}, H3_SETTINGS_ERROR},
        {"reserved HTTP/2 setting 0x05", true, true, {{0x00, 0x04, 0x03, 0x05, 0x40, 0x10}}, H3_SETTINGS_ERROR},
        {"ENABLE_CONNECT_PROTOCOL 2", true, true, {{0x00, 0x04, 0x02, 0x08, 0x02}}, H3_SETTINGS_ERROR},
        {"H3_DATAGRAM 2", false, true, {{0x00, 0x04, 0x02, 0x33, 0x02}}, H3_SETTINGS_ERROR},
        {"unknown frame skipped", false, true, {{0x00, 0x04, 0x00, 0x21, 0x02, 0xaa}, {0xbb}}, 0},
        {"MAX_PUSH_ID rises at server", false, true, {{0x00, 0x04, 0x00, 0x0d, 0x01, 0x04, 0x0d, 0x01, 0x05}}, 0},
        {"MAX_PUSH_ID decreases at server", false, true, {{0x00, 0x04, 0x00, 0x0d, 0x01, 0x05, 0x0d, 0x01, 0x04}},
         H3_ID_ERROR},
        {"MAX_PUSH_ID at client", true, true, {{0x00, 0x04, 0x00, 0x0d, 0x01, 0x00}}, H3_FRAME_UNEXPECTED},
        {"CANCEL_PUSH at server: never promised", false, true, {{0x00, 0x04, 0x00, 0x03, 0x01, 0x00}}, H3_ID_ERROR},
        {"CANCEL_PUSH at client: above the push limit", true, true, {{0x00, 0x04, 0x00, 0x03, 0x01, 0x00}},
         H3_ID_ERROR},
    };
    for (const UniCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.start();
        Side &to = c.at_client ? p.cli : p.srv;
        Side &from = c.at_client ? p.srv : p.cli;
        std::vector<Frame> frames = from.ep->drain();
        const uint64_t control_id = c.at_client ? 3 : 2;
        if (c.replace_control) {
            std::erase_if(frames, [&](const Frame &f) {
                return f.f.bit == FNR_FRAME_TYPE_STREAM && f.f.stream.stream_id == control_id;
            });
        }
        Pair::feed(to, frames);
        ASSERT_EQ(to.conn()->conn_err, 0u);
        const uint64_t id = c.replace_control ? control_id : (c.at_client ? 15 : 14);
        uint64_t off = 0;
        for (const Bytes &piece : c.pieces) {
            Pair::feed(to, {stream_frame(id, off, piece, false)});
            off += piece.size();
        }
        EXPECT_EQ(to.conn()->conn_err, c.want_err);
    }
}

// The peer's SETTINGS reach the application once, with the values the client needs before it
// sends an extended CONNECT.
// A broken QPACK instruction stream closes the connection with its QPACK code (RFC 9204 6):
// the client's encoder stream (6) or decoder stream (10) is replaced by one carrying the bytes.
TEST_F(H3ConnTest, QpackStreamFailuresCloseWithTheirCodes)
{
    struct Case {
        const char *name;
        uint64_t stream_id;
        Bytes bytes;
        uint64_t want_err;
    };
    const Case cases[] = {
        {"insert referring to a missing dynamic entry", 6, {0x02, 0x80, 0x01, 'a'}, QPACK_ENCODER_STREAM_ERROR},
        {"capacity above the announced maximum", 6, {0x02, 0x3f, 0xe2, 0x7f}, QPACK_ENCODER_STREAM_ERROR},
        {"duplicate of a missing entry", 6, {0x02, 0x00}, QPACK_ENCODER_STREAM_ERROR},
        {"section acknowledgment with nothing outstanding", 10, {0x03, 0x80}, QPACK_DECODER_STREAM_ERROR},
        {"insert count increment of 0", 10, {0x03, 0x00}, QPACK_DECODER_STREAM_ERROR},
        {"valid capacity instruction", 6, {0x02, 0x3f, 0xe1, 0x00}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.start();
        std::vector<Frame> frames = p.cli.ep->drain();
        std::erase_if(frames, [&](const Frame &f) {
            return f.f.bit == FNR_FRAME_TYPE_STREAM && f.f.stream.stream_id == c.stream_id;
        });
        Pair::feed(p.srv, frames);
        ASSERT_EQ(p.srv.conn()->conn_err, 0u);
        Pair::feed(p.srv, {stream_frame(c.stream_id, 0, c.bytes, false)});
        EXPECT_EQ(p.srv.conn()->conn_err, c.want_err);
    }
}

TEST_F(H3ConnTest, PeerSettingsAreAnnouncedOnce)
{
    Pair p;
    p.start();
    EXPECT_FALSE(fnr_h3_conn_peer_settings_received(p.cli.h3c));
    EXPECT_EQ(fnr_h3_conn_get_peer_settings(p.cli.h3c)->enable_connect_protocol, 0u);
    p.pump();
    ASSERT_TRUE(fnr_h3_conn_peer_settings_received(p.cli.h3c));
    EXPECT_EQ(p.cli.rec.settings_notices, 1);
    EXPECT_EQ(p.srv.rec.settings_notices, 1);
    EXPECT_EQ(p.cli.rec.peer_settings.enable_connect_protocol, 1u);
    EXPECT_EQ(p.cli.rec.peer_settings.h3_datagram, 1u);
    EXPECT_EQ(p.cli.rec.peer_settings.qpack_blocked_streams, 64u);
    EXPECT_EQ(fnr_h3_conn_get_peer_settings(p.cli.h3c)->max_field_section_size, 32768u);
}

// GOAWAY (RFC 9114 5.2): at a client it names a client-initiated bidirectional stream, at a
// server a push ID; a later one may repeat or lower the ID, never raise it. Each accepted one
// is told to the application.
TEST_F(H3ConnTest, GoawayIdsAreValidatedAndAnnounced)
{
    struct Case {
        const char *name;
        bool at_client;
        std::vector<uint64_t> ids;      // GOAWAY frames in order (one-byte varints)
        uint64_t want_err;
        std::vector<uint64_t> want_notices;
    };
    const Case cases[] = {
        {"client: lower ID replaces", true, {8, 4}, 0, {8, 4}},
        {"client: same ID again", true, {8, 8}, 0, {8, 8}},
        {"client: ID 0", true, {0}, 0, {0}},
        {"client: increase", true, {8, 12}, H3_ID_ERROR, {8}},
        {"client: server-initiated bidi ID", true, {5}, H3_ID_ERROR, {}},
        {"client: unidirectional ID", true, {2}, H3_ID_ERROR, {}},
        {"server: any push ID", false, {7, 3}, 0, {7, 3}},
        {"server: push ID increase", false, {3, 7}, H3_ID_ERROR, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.start();
        p.pump();
        Side &to = c.at_client ? p.cli : p.srv;
        const uint64_t ctl = c.at_client ? 3 : 2;
        uint64_t off = stream_bytes(c.at_client ? p.to_cli_log : p.to_srv_log, ctl).size();
        for (uint64_t id : c.ids) {
            Pair::feed(to, {stream_frame(ctl, off, {0x07, 0x01, static_cast<uint8_t>(id)}, false)});
            off += 3;
        }
        EXPECT_EQ(to.conn()->conn_err, c.want_err);
        EXPECT_EQ(to.rec.goaway_ids, c.want_notices);
        if (c.want_err == 0) {
            EXPECT_TRUE(to.h3c->flags & FNR_H3_CONN_FLAG_GOAWAY_RECVD);
            EXPECT_EQ(to.h3c->goaway_stream_id, c.ids.back());
        }
    }
}

std::vector<uint64_t> stop_sending_ids(const std::vector<Frame> &frames)
{
    std::vector<uint64_t> ids;
    for (const Frame &f : frames) {
        if (f.f.bit == FNR_FRAME_TYPE_STOP_SENDING) {
            EXPECT_EQ(f.f.stop_sending.app_error_code, H3_REQUEST_CANCELLED);
            ids.push_back(f.f.stop_sending.stream_id);
        }
    }
    return ids;
}

// GOAWAY cancels only requests this side opened at or above its ID; the peer's unidirectional
// streams (critical or not, whatever their number) keep being read.
TEST_F(H3ConnTest, GoawayStopsOnlyOwnRequestsAtOrAboveItsId)
{
    Pair p;
    p.start();
    p.pump();
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(p.open_request(), nullptr); // streams 0, 4, 8, 12
    }
    (void)p.cli.ep->drain();
    const uint64_t ctl_off = stream_bytes(p.to_cli_log, 3).size();
    Pair::feed(p.cli, {stream_frame(3, ctl_off, {0x07, 0x01, 0x08}, false)});
    ASSERT_TRUE(p.cli.h3c->flags & FNR_H3_CONN_FLAG_GOAWAY_RECVD);

    const Bytes data = {0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 'h', 'i'}; // a response: HEADERS, DATA
    // The server's QPACK encoder stream (7) and an unassigned stream (15) are still read.
    const uint64_t enc_off = stream_bytes(p.to_cli_log, 7).size();
    Pair::feed(p.cli, {stream_frame(4, 0, data, false), stream_frame(8, 0, data, false), stream_frame(12, 0, data, false),
                       stream_frame(7, enc_off, {0x3f, 0xe1, 0x00} /* Set Dynamic Table Capacity 256 */, false),
                       stream_frame(15, 0, {0x21, 0x01}, false)});
    std::vector<Frame> out = p.cli.ep->drain();
    EXPECT_EQ(stop_sending_ids(out), (std::vector<uint64_t>{8, 12}));
    EXPECT_EQ(p.cli.conn()->conn_err, 0u);
    EXPECT_EQ(p.cli.rec.body, "hi"); // stream 4 was read
    EXPECT_EQ(p.cli.h3c->qpack->dec != nullptr, true);

    // More bytes on a cancelled stream are dropped without a second STOP_SENDING.
    Pair::feed(p.cli, {stream_frame(8, data.size(), data, false)});
    EXPECT_TRUE(stop_sending_ids(p.cli.ep->drain()).empty());
    EXPECT_EQ(p.cli.rec.body, "hi");
}

TEST_F(H3ConnTest, BlockedListOrderAndLimit)
{
    Pair p;
    p.start();
    fnr_h3_conn_t *h3c = p.srv.h3c;
    std::vector<fnr_h3_stream_t> streams(66);
    const uint64_t rics[] = {5, 3, 5, 3};
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(fnr_h3_conn_add_blocked_stream(h3c, &streams[i], rics[i]), nullptr);
    }
    std::vector<fnr_h3_stream_t *> order;
    for (fnr_h3_blocked_stream_t *e = h3c->block_stream_head.next; e != &h3c->block_stream_head; e = e->next) {
        order.push_back(e->h3s);
    }
    EXPECT_EQ(order, (std::vector<fnr_h3_stream_t *>{&streams[1], &streams[3], &streams[0], &streams[2]}));
    for (int i = 4; i < 64; i++) {
        ASSERT_NE(fnr_h3_conn_add_blocked_stream(h3c, &streams[i], 9), nullptr);
    }
    EXPECT_EQ(fnr_h3_conn_add_blocked_stream(h3c, &streams[64], 1), nullptr); // the 65th
    while (h3c->block_stream_head.next != &h3c->block_stream_head) {
        fnr_h3_conn_remove_blocked_stream(h3c, h3c->block_stream_head.next);
    }
    EXPECT_EQ(h3c->block_stream_count, 0u);
}

TEST_F(H3ConnTest, FirstRaisedErrorWins)
{
    Pair p;
    p.start();
    EXPECT_EQ(fnr_h3_conn_get_error(p.srv.h3c), H3_NO_ERROR);
    fnr_h3_conn_raise_error(p.srv.h3c, H3_FRAME_UNEXPECTED, FNR_H3_EFRAME);
    fnr_h3_conn_raise_error(p.srv.h3c, H3_FRAME_ERROR, FNR_H3_EFRAME);
    EXPECT_EQ(fnr_h3_conn_get_error(p.srv.h3c), H3_FRAME_UNEXPECTED);
    EXPECT_TRUE(p.srv.conn()->conn_flag & FNR_CONN_FLAG_ERROR);
}

TEST_F(H3ConnTest, RefusedConnectionIsNeitherKeptNorAnnouncedClosed)
{
    Pair p;
    p.srv.rec.refuse_conn = 1;
    EXPECT_FALSE(p.srv.create());
    EXPECT_EQ(p.srv.rec.conn_created, 1);
    EXPECT_EQ(p.srv.rec.conn_closed, 0);
    EXPECT_EQ(p.srv.conn()->proto_data, nullptr);
}

// ---- through the engine's ALPN registry --------------------------------------------------------

class H3RegistryTest : public H3PairTest {
protected:
    void SetUp() override
    {
        H3PairTest::SetUp();
        engine_ = fnr_engine_create(FNR_ENGINE_CLIENT, nullptr, &ssl_, &eng_cbs_, &tcbs_, nullptr);
        ASSERT_NE(engine_, nullptr);
    }
    void TearDown() override
    {
        fnr_engine_destroy(engine_);
        H3PairTest::TearDown();
    }
    fnr_engine_ssl_config_t ssl_{};
    fnr_engine_callbacks_t eng_cbs_{};
    fnr_transport_callbacks_t tcbs_{};
    fnr_engine_t *engine_ = nullptr;
};

TEST_F(H3RegistryTest, InitRegistersH3AndDraft29AndDestroyUndoes)
{
    const fnr_h3_callbacks_t cbs = app_callbacks();
    EXPECT_EQ(fnr_h3_ctx_init(nullptr, &cbs), FNR_EPARAM);
    EXPECT_EQ(fnr_h3_ctx_init(engine_, nullptr), FNR_EPARAM);
    ASSERT_EQ(fnr_h3_ctx_init(engine_, &cbs), 0);
    EXPECT_NE(fnr_engine_get_alpn_ctx(engine_, "h3", 2), nullptr);
    EXPECT_NE(fnr_engine_get_alpn_ctx(engine_, "h3-29", 5), nullptr);
    EXPECT_EQ(fnr_engine_get_alpn_ctx(engine_, "h3-ext", 6), nullptr);

    fnr_h3_conn_settings_t *defaults = nullptr;
    ASSERT_EQ(fnr_h3_ctx_get_default_settings(engine_, "h3", 2, &defaults), 0);
    EXPECT_EQ(defaults->qpack_blocked_streams, 64u);
    EXPECT_EQ(defaults->enable_connect_protocol, 0u);
    const fnr_h3_conn_settings_t tunnel = tunnel_settings();
    fnr_h3_engine_set_local_settings(engine_, &tunnel);
    ASSERT_EQ(fnr_h3_ctx_get_default_settings(engine_, "h3-29", 5, &defaults), 0);
    EXPECT_EQ(defaults->enable_connect_protocol, 1u);
    EXPECT_EQ(fnr_h3_ctx_get_default_settings(engine_, "h3-ext", 6, &defaults), FNR_EQUEUE);

    EXPECT_EQ(fnr_h3_ctx_destroy(engine_), 0);
    EXPECT_EQ(fnr_engine_get_alpn_ctx(engine_, "h3", 2), nullptr);
    EXPECT_EQ(fnr_engine_get_alpn_ctx(engine_, "h3-29", 5), nullptr);
    EXPECT_EQ(fnr_h3_ctx_destroy(engine_), 0); // nothing left: still fine
}

int refusing_create(fnr_h3_conn_t *, const fnr_cid_t *, void *) { return 1; }

// A second registration takes the new callbacks for later connections and frees the first
// contexts (the sanitizer's leak check at exit sees any that stay).
TEST_F(H3RegistryTest, SecondInitReplacesTheContexts)
{
    const fnr_h3_callbacks_t first = app_callbacks();
    ASSERT_EQ(fnr_h3_ctx_init(engine_, &first), 0);
    const fnr_h3_conn_settings_t tunnel = tunnel_settings();
    fnr_h3_engine_set_local_settings(engine_, &tunnel);
    fnr_h3_callbacks_t second = app_callbacks();
    second.h3c_cbs.h3_conn_create_notify = refusing_create;
    ASSERT_EQ(fnr_h3_ctx_init(engine_, &second), 0);
    for (const char *alpn : {"h3", "h3-29"}) {
        SCOPED_TRACE(alpn);
        fnr_h3_ctx_t *ctx = nullptr;
        ASSERT_EQ(fnr_h3_ctx_get_app_callbacks(engine_, alpn, strlen(alpn), &ctx), 0);
        EXPECT_EQ(ctx->h3_cbs.h3c_cbs.h3_conn_create_notify, refusing_create);
        EXPECT_EQ(ctx->default_settings.enable_connect_protocol, 0u); // back to the defaults
    }
    EXPECT_EQ(fnr_h3_ctx_destroy(engine_), 0);
}

// The SETTINGS a client's 0-RTT relies on reach the engine's early-data context at registration
// and with every change of the defaults, so a server that changes them rejects older 0-RTT.
TEST_F(H3RegistryTest, DefaultSettingsGoIntoTheEarlyDataContext)
{
    const fnr_h3_callbacks_t cbs = app_callbacks();
    ASSERT_EQ(engine_->early_data_app_len, 0u);
    ASSERT_EQ(fnr_h3_ctx_init(engine_, &cbs), 0);
    auto context = [&] {
        return std::vector<uint8_t>(engine_->early_data_app, engine_->early_data_app + engine_->early_data_app_len);
    };
    const std::vector<uint8_t> defaults = context();
    EXPECT_FALSE(defaults.empty());
    fnr_h3_engine_set_qpack_blocked_streams(engine_, 8);
    const std::vector<uint8_t> fewer_blocked = context();
    EXPECT_NE(fewer_blocked, defaults);
    const fnr_h3_conn_settings_t tunnel = tunnel_settings();   // extended CONNECT and datagrams on
    fnr_h3_engine_set_local_settings(engine_, &tunnel);
    EXPECT_NE(context(), fewer_blocked);
    EXPECT_EQ(fnr_h3_ctx_destroy(engine_), 0);
}

// The transport's create notice: success keeps the connection until the close notice; a failure
// after the application accepted it destroys it there, with the application's close notice.
TEST_F(H3RegistryTest, CreateNoticeKeepsOrDestroysTheConnection)
{
    const fnr_h3_callbacks_t cbs = app_callbacks();
    ASSERT_EQ(fnr_h3_ctx_init(engine_, &cbs), 0);
    char alpn[] = "h3";
    for (uint64_t uni_limit : {100u, 1u}) {
        SCOPED_TRACE(uni_limit);
        Pair p;
        fnr_conn_t *conn = p.cli.conn();
        conn->engine = engine_;
        conn->alpn = alpn;
        conn->alpn_len = 2;
        conn->fc_remote_max_streams_uni = uni_limit;
        const int ret = fnr_h3_conn_create_notify(conn, &p.cli.cid, &p.cli.rec, nullptr);
        EXPECT_EQ(p.cli.rec.conn_created, 1);
        if (uni_limit == 1) {
            EXPECT_EQ(ret, -1); // the encoder stream could not be opened
            EXPECT_EQ(conn->proto_data, nullptr);
            EXPECT_EQ(p.cli.rec.conn_closed, 1);
        } else {
            ASSERT_EQ(ret, 0);
            ASSERT_NE(conn->proto_data, nullptr);
            EXPECT_EQ(p.cli.rec.conn_closed, 0);
            EXPECT_EQ(fnr_h3_conn_close_notify(conn, &p.cli.cid, nullptr, conn->proto_data), 0);
            EXPECT_EQ(p.cli.rec.conn_closed, 1);
            EXPECT_EQ(conn->proto_data, nullptr);
        }
        // The stream layer woke the connection into the engine's queue: take it out again.
        (void)fnr_engine_remove_active_queue(engine_, conn);
        (void)fnr_engine_remove_wakeup_queue(engine_, conn);
        conn->engine = nullptr;
        conn->alpn = nullptr;
    }
}

} // namespace
