// A peer's end of a connection (its CONNECTION_CLOSE, or a stateless reset) on a client and a
// server joined in memory over a slow link: every round trip takes 800 ms of the fake clock, as
// RTT samples do on a loaded host whose scheduling delays add hundreds of milliseconds, so the
// client's draining period (three PTOs) lasts seconds. The application hears of the end when it
// arrives, its open stream's close notice first; the connection stays, silent, for the draining
// period and then goes without a second notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/stream.h"
#include "quic/transport/timer.h"
#include "tests/fuzz/engine_harness.h"

namespace {

using namespace fuzz_harness;

constexpr uint64_t kOneWayUs = 400000;

// What the client's application was told, in order.
std::vector<std::string> g_told;

int told_stream_close(fnr_stream_t *, void *)
{
    g_told.emplace_back("stream closed");
    return 0;
}
int told_conn_close(fnr_conn_t *conn, const fnr_cid_t *cid, void *ud, void *pd)
{
    g_told.emplace_back("connection closed");
    return conn_close(conn, cid, ud, pd);
}

// One round trip over the slow link: the client's datagrams reach the server one way later, the
// server's answers reach the client another one way later, each engine running on arrival.
void slow_round(Pair &p)
{
    advance(kOneWayUs);
    deliver(p.server, p.client.wire, kServerAddr, kClientAddr);
    fnr_engine_main_logic(p.server.engine);
    advance(kOneWayUs);
    deliver(p.client, p.server.wire, kClientAddr, kServerAddr);
    fnr_engine_main_logic(p.client.engine);
}

void to_client(Pair &p, const std::vector<uint8_t> &d)
{
    (void)fnr_engine_packet_process(p.client.engine, d.data(), d.size(),
                                    reinterpret_cast<const sockaddr *>(&kClientAddr), sizeof(kClientAddr),
                                    reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr),
                                    clock_now(), &p.client);
}

// The peer's end as the client receives it; returns the datagrams.
using PeerEnd = std::vector<std::vector<uint8_t>> (*)(Pair &p);

// The server's application closes: its CONNECTION_CLOSE crosses the link.
std::vector<std::vector<uint8_t>> server_closes(Pair &p)
{
    EXPECT_EQ(0, fnr_conn_close(p.server.engine, &p.server.conn->scid_set->user_cid));
    fnr_engine_main_logic(p.server.engine);
    advance(kOneWayUs);
    std::vector<std::vector<uint8_t>> sent(p.server.wire.queue.begin(), p.server.wire.queue.end());
    p.server.wire.queue.clear();
    return sent;
}

// A server that lost its state: a stateless reset for the client's connection, a short-header
// datagram to the client's ID ending with the token of the ID the client sends to.
std::vector<std::vector<uint8_t>> server_resets(Pair &p)
{
    fnr_conn_t *client = p.client_conn;
    const fnr_cid_t &own = client->scid_set->user_cid;
    std::vector<uint8_t> reset(48, 0x3c);
    reset[0] = 0x5a;
    std::copy(own.cid_buf, own.cid_buf + own.cid_len, reset.begin() + 1);
    const fnr_cid_t &dcid = client->dcid_set->user_cid;
    std::copy(dcid.sr_token, dcid.sr_token + FNR_RESET_TOKEN_LEN, reset.end() - FNR_RESET_TOKEN_LEN);
    advance(kOneWayUs);
    return {reset};
}

TEST(PeerClose, TheApplicationHearsAtOnceAndTheConnectionDrainsSilently)
{
    struct Case {
        const char *name;
        PeerEnd end;
    };
    const Case cases[] = {{"CONNECTION_CLOSE", server_closes}, {"stateless reset", server_resets}};
    fnr_clock_set(clock_now);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_told.clear();
        Pair p;
        ASSERT_TRUE(start_pair(p, [](fnr_engine_config_t &, fnr_conn_settings_t &) {}));
        fnr_conn_t *client = p.client_conn;
        client->app_proto_cbs.conn_cbs.conn_close_notify = told_conn_close;
        client->app_proto_cbs.stream_cbs.stream_close_notify = told_stream_close;
        for (int i = 0; i < 12 && !(p.client.handshake_done && p.server.handshake_done &&
                                    (client->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0);
             ++i) {
            slow_round(p);
        }
        ASSERT_TRUE(p.client.handshake_done && p.server.handshake_done);
        ASSERT_NE(p.server.conn, nullptr);
        const fnr_cid_t scid = client->scid_set->user_cid;
        ASSERT_NE(nullptr, fnr_stream_create(p.client.engine, &scid, nullptr, nullptr));
        slow_round(p);
        const uint64_t draining = 3 * fnr_conn_get_max_pto(client);
        ASSERT_GT(draining, 3000000u) << "the RTT estimate is the slow link's";

        const std::vector<std::vector<uint8_t>> end = c.end(p);
        ASSERT_FALSE(end.empty());
        const uint64_t arrived = clock_now();
        for (const auto &d : end) to_client(p, d);
        fnr_engine_main_logic(p.client.engine);
        EXPECT_EQ(g_told, (std::vector<std::string>{"stream closed", "connection closed"}))
            << "told when the end arrived, not when draining ends";
        EXPECT_EQ(FNR_CONN_STATE_DRAINING, client->conn_state);
        EXPECT_EQ(client, fnr_engine_find_conn_by_scid(p.client.engine, &scid)) << "kept while it drains";
        EXPECT_GE(fnr_timer_get_expire_time(client->conn_timer_manager, FNR_TIMER_CONN_DRAINING),
                  arrived + draining / 2);

        // Whatever the peer still sends is absorbed: nothing goes out, nobody is told.
        const uint64_t written = p.client.wire.written;
        for (int i = 0; i < 3; ++i) {
            advance(draining / 8);
            for (const auto &d : end) to_client(p, d);
            fnr_engine_main_logic(p.client.engine);
        }
        EXPECT_EQ(written, p.client.wire.written);
        EXPECT_EQ(client, fnr_engine_find_conn_by_scid(p.client.engine, &scid));

        // The draining period over, the connection goes, telling nothing more.
        advance(draining);
        fnr_engine_main_logic(p.client.engine);
        EXPECT_EQ(nullptr, fnr_engine_find_conn_by_scid(p.client.engine, &scid)) << "freed after draining";
        EXPECT_EQ(written, p.client.wire.written);
        EXPECT_EQ(g_told.size(), 2u);
        destroy_pair(p);
        EXPECT_EQ(g_told.size(), 2u);
    }
    fnr_clock_set(nullptr);
}

}  // namespace
