// 0-RTT over loopback UDP: a client resumes with the session ticket and the transport parameters
// of its first connection and sends a stream and datagrams before the handshake completes. A
// server that kept every limit accepts the early data; one that lowered a transport limit or
// changed the application's settings since the ticket was issued rejects it (the ticket's
// early-data context no longer matches), the handshake completes all the same, and the client
// sends the stream and the datagrams again in 1-RTT.
#include <gtest/gtest.h>

#include <string>

#include "quic/include/fnr_engine.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

struct ZeroRttCase {
    const char *name;
    void (*change)(fnr_engine_t *server);   // what the server changes between the connections
    bool accepted;
};

const ZeroRttCase kCases[] = {
    {"unchanged_server_accepts", [](fnr_engine_t *) {}, true},
    {"fewer_streams", [](fnr_engine_t *e) { e->default_conn_settings.init_max_streams_bidi = 16; }, false},
    {"smaller_datagram_frames", [](fnr_engine_t *e) { e->default_conn_settings.max_datagram_frame_size = 1300; },
     false},
    {"other_application_settings",
     [](fnr_engine_t *e) {
         static const uint8_t settings[] = {0x01, 0x40, 0x00};
         ASSERT_EQ(fnr_engine_set_early_data_context(e, settings, sizeof(settings)), 0);
     },
     false},
};

class ZeroRttE2eTest : public E2eTest, public ::testing::WithParamInterface<ZeroRttCase> {};

TEST_P(ZeroRttE2eTest, EarlyDataAcceptedOrSentAgainIn1Rtt) {
    const ZeroRttCase &c = GetParam();
    PeerOptions so = server_options();
    so.server_settings = fnr_conn_get_settings_template(0);
    so.server_settings.max_datagram_frame_size = 1400;
    start(so, client_options());

    fnr_conn_t *first = handshake();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(loop_.run_until([&] { return !client_.saved_session.empty(); }, 5000)) << "no session ticket";
    ASSERT_FALSE(client_.saved_transport_params.empty());
    close_and_wait(first);

    c.change(server_.engine());
    client_.resume = true;
    fnr_conn_t *conn = client_.connect(server_.local_address(), "test", nullptr, "localhost", FNR_TLS_CERT_VERIFY);
    ASSERT_NE(conn, nullptr) << client_.error();
    // Before the handshake completes: into 0-RTT packets.
    fnr_stream_t *stream = client_.open_stream(conn, 50000);
    ASSERT_NE(stream, nullptr);
    const uint64_t stream_id = fnr_stream_get_stream_id(stream);
    client_.send_datagrams(conn, 4, 300);
    EXPECT_NE(conn->conn_flag & FNR_CONN_FLAG_HAS_0RTT, 0u) << "nothing went into 0-RTT";

    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 1; }, 10000));
    ConnState *scs = nullptr;
    for (auto &[sc, cs] : server_.conns()) {
        if (!cs.closed) scs = &cs;
    }
    ASSERT_NE(scs, nullptr);
    EXPECT_TRUE(loop_.run_until([&] { return scs->dgram_recv >= 4; }, 5000)) << scs->dgram_recv << " datagrams";
    EXPECT_TRUE(check_streams_whole(client_, server_, {stream_id}, 50000));
    EXPECT_EQ((conn->conn_flag & FNR_CONN_FLAG_0RTT_OK) != 0, c.accepted);
    EXPECT_EQ(client_.counters().closing_notify, 1u) << "only the first connection closed, error 0x"
                                                      << std::hex << client_.counters().last_closing_err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroRttE2eTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halyx::test
