// A client's own close of a connection attempt, on a client and a server joined in memory. An
// attempt that has heard nothing from its server (a server not up yet: the attempt is given up)
// established nothing: its one CONNECTION_CLOSE goes out and the application hears of the end in
// that engine step, not three PTOs later (2.3 s with the initial RTT estimate, more on a loaded
// host), which held the next attempt back by as much. An attempt that heard the server keeps its
// closing period.
#include <gtest/gtest.h>

#include <vector>

#include "quic/common/clock.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/engine_tables.h"
#include "tests/fuzz/engine_harness.h"

namespace {

using namespace fuzz_harness;

int g_told = 0;

int told_conn_close(fnr_conn_t *conn, const fnr_cid_t *cid, void *ud, void *pd)
{
    ++g_told;
    return conn_close(conn, cid, ud, pd);
}

TEST(LocalClose, AnAttemptThatHeardNothingEndsWithItsClose)
{
    struct Case {
        const char *name;
        bool heard_server;   // the server's first flight reached the client before the close
    };
    const Case cases[] = {{"heard nothing", false}, {"heard the server", true}};
    fnr_clock_set(clock_now);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_told = 0;
        Pair p;
        ASSERT_TRUE(start_pair(p, [](fnr_engine_config_t &, fnr_conn_settings_t &) {}));
        fnr_conn_t *client = p.client_conn;
        client->app_proto_cbs.conn_cbs.conn_close_notify = told_conn_close;
        fnr_engine_main_logic(p.client.engine);
        ASSERT_FALSE(p.client.wire.queue.empty()) << "the client's first Initial";
        advance(100000);
        if (c.heard_server) {
            deliver(p.server, p.client.wire, kServerAddr, kClientAddr);
            fnr_engine_main_logic(p.server.engine);
            advance(100000);
            deliver(p.client, p.server.wire, kClientAddr, kServerAddr);
            fnr_engine_main_logic(p.client.engine);
        }
        p.client.wire.queue.clear();
        const fnr_cid_t scid = client->scid_set->user_cid;
        const uint64_t closing = 3 * fnr_conn_get_max_pto(client);
        ASSERT_GT(closing, 1000000u);

        ASSERT_EQ(0, fnr_conn_close(p.client.engine, &scid));
        fnr_engine_main_logic(p.client.engine);
        EXPECT_EQ(1u, p.client.wire.queue.size()) << "one CONNECTION_CLOSE";
        if (!c.heard_server) {
            EXPECT_EQ(1, g_told) << "told in the step that sent the close";
            EXPECT_EQ(nullptr, fnr_engine_find_conn_by_scid(p.client.engine, &scid));
        } else {
            EXPECT_EQ(0, g_told) << "closing period kept";
            ASSERT_EQ(client, fnr_engine_find_conn_by_scid(p.client.engine, &scid));
            EXPECT_EQ(FNR_CONN_STATE_CLOSING, client->conn_state);
            advance(closing / 2);
            fnr_engine_main_logic(p.client.engine);
            EXPECT_EQ(0, g_told);
            advance(closing);
            fnr_engine_main_logic(p.client.engine);
            EXPECT_EQ(1, g_told) << "told when the closing period ends";
            EXPECT_EQ(nullptr, fnr_engine_find_conn_by_scid(p.client.engine, &scid));
        }
        destroy_pair(p);
        EXPECT_EQ(1, g_told) << "told once";
    }
    fnr_clock_set(nullptr);
}

}  // namespace
