// Connection creation: what a new connection holds, and that every failure leaves nothing in the
// engine's tables (and nothing allocated: LeakSanitizer runs with the debug build).
#include "quic/transport/conn_create.h"

#include <gtest/gtest.h>

#include "quic/common/byte_buf.h"
#include "quic/multipath/path.h"
#include "quic/multipath/scheduler.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/memory_pool.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/conn_lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

using ConnCreate = LifecycleFixture;

// Creates client and server connections on real engines, reads back what they hold, and checks
// that destruction or a failed creation clears the engine's SCID table. Each test obtains an
// engine from the fixture, adjusts a copy of the settings or the engine's configuration, creates a
// connection and compares its fields. The fake clock lets timer deadlines be compared exactly as
// g_now plus an interval. Connections are destroyed by the tests themselves before the engine goes
// out of scope.
TEST_F(ConnCreate, ClientConnectionHoldsItsPartsAndLeavesNothingOnDestroy)
{
    EnginePtr e = Client();
    ASSERT_NE(e, nullptr);
    // A copy, so that changes for this connection stay out of the shared defaults.
    fnr_conn_settings_t s = *fnr_conn_default_settings();
    s.ping_on = 1;
    fnr_conn_t *c = ClientConn(e.get(), &s);
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(c->conn_state, FNR_CONN_STATE_C_INIT);
    EXPECT_EQ(c->conn_type, FNR_CONN_TYPE_CLIENT);
    EXPECT_EQ(c->conn_create_time, g_now);
    EXPECT_NE(c->conn_pool, nullptr);
    EXPECT_STREQ(c->scid_set->user_cid_str, "5c5c5c5c5c5c5c5c");
    EXPECT_STREQ(c->dcid_set->user_cid_str, "dddddddddddddddd");
    // The log holds the SCID as text, so that a line can be traced to its connection.
    EXPECT_STREQ(c->log->scid, c->scid_set->user_cid_str);
    EXPECT_EQ(fnr_cid_cmp(&c->initial_scid, &c->scid_set->user_cid), 0);
    EXPECT_EQ(c->local_settings->active_connection_id_limit, 8u);
    // The peer's parameters have not arrived, so the value assumed for it is 2, the QUIC default,
    // while the local side already offers 8.
    EXPECT_EQ(c->remote_settings->active_connection_id_limit, 2u);
    // -1 stands for no stream yet, since 0 is a valid stream ID.
    EXPECT_EQ(c->cur_stream_id_bidi_remote, -1);
    EXPECT_NE(c->conn_initial_path, nullptr);
    EXPECT_NE(c->conn_send_queue, nullptr);
    EXPECT_NE(c->crypto_streams, nullptr);
    EXPECT_EQ(c->enc_pkt_cap, (uint64_t)FNR_CONN_ENC_PKT_BUF_LEN);
    EXPECT_EQ(c->scheduler->init, fnr_minrtt_scheduler_cb.init);   // no scheduler given: minrtt
    EXPECT_NE(c->scheduler_state, nullptr);
    EXPECT_EQ(c->reinj_ctl, nullptr);
    // packet size: min(max_pkt_out_size, max_udp_payload_size - 32); probing from the bound
    EXPECT_EQ(c->pmtud_pkt_size, 1200u);
    // Probing starts at its upper bound, so the probe size and the bound are equal until a probe
    // has been lost or acknowledged.
    EXPECT_EQ(c->pmtud_upper_bound, c->conn_settings.probing_pkt_out_size);
    EXPECT_EQ(c->pmtud_probe_size, c->conn_settings.probing_pkt_out_size);

    // A client waits its local idle timeout (120 s by default) and pings every 15 s.
    EXPECT_EQ(fnr_timer_get_expire_time(c->conn_timer_manager, FNR_TIMER_CONN_IDLE), g_now + 120000000ULL);
    EXPECT_EQ(fnr_timer_get_expire_time(c->conn_timer_manager, FNR_TIMER_PING), g_now + FNR_PING_TIMEOUT);
    EXPECT_EQ(fnr_conn_next_wakeup_time(c) != 0, true);

    // Copied, because the lookup after fnr_conn_destroy can no longer read it from the connection.
    const fnr_cid_t scid = c->scid_set->user_cid;
    EXPECT_EQ(fnr_find_conns_hash(e->conns_hash, scid.cid_buf, scid.cid_len), c);
    EXPECT_TRUE(Logged("|success|scid:5c5c5c5c5c5c5c5c|dcid:dddddddddddddddd|"));
    fnr_conn_destroy(c);
    EXPECT_FALSE(InScidTable(e.get(), scid));
    // Nothing asked for a closing notice here, so destruction logs that none was given.
    EXPECT_TRUE(Logged("|conn close event not notified|"));
    EXPECT_TRUE(Logged("|close_msg:|"));
}

TEST_F(ConnCreate, TinyPoolCreatesNothing)
{
    // 56 is the largest size that fails: the pool's header uses all of it. 57, tried below, leaves
    // one byte and is enough.
    for (uint64_t size : {1ULL, 56ULL}) {
        client_cfg_.conn_pool_size = size;
        EnginePtr e = Client();
        ASSERT_NE(e, nullptr);
        e->config->conn_pool_size = size;   // the configuration copy may refuse tiny sizes
        EXPECT_EQ(ClientConn(e.get()), nullptr) << size;
        EXPECT_FALSE(InScidTable(e.get(), cid_of(0x5c))) << size;
    }
    // Just above the header the pool works (the record itself is a large allocation).
    EnginePtr e = Client();
    // Set on the engine's own configuration after it was created, as in the loop, so the pool
    // really gets this size.
    e->config->conn_pool_size = 57;
    fnr_conn_t *c = ClientConn(e.get());
    ASSERT_NE(c, nullptr);
    fnr_conn_destroy(c);
}

TEST_F(ConnCreate, LateFailureTearsDownTheHalfBuiltConnection)
{
    EnginePtr e = Client();
    ASSERT_NE(e, nullptr);
    // This connection sits in the table under the SCID made of 0x5c bytes. The failing one below
    // carries the same bytes with length 0, so a cleanup that ignored the length could remove the
    // wrong entry.
    fnr_conn_t *first = ClientConn(e.get());
    ASSERT_NE(first, nullptr);
    // An empty SCID passes the CID sets but not the engine's table: creation fails after the
    // sets, log, buffers, send queue, timers and streams were made, and must free them all.
    fnr_cid_t empty = cid_of(0x5c);
    empty.cid_len = 0;
    const fnr_cid_t d = cid_of(0xee);
    const fnr_conn_settings_t def = *fnr_conn_default_settings();
    EXPECT_EQ(fnr_conn_create(e.get(), &d, &empty, &def, nullptr, FNR_CONN_TYPE_CLIENT), nullptr);
    EXPECT_TRUE(Logged("|insert conn hash error|"));
    // The other connection's entry is untouched.
    const fnr_cid_t sc = cid_of(0x5c);
    EXPECT_EQ(fnr_find_conns_hash(e->conns_hash, sc.cid_buf, sc.cid_len), first);
    fnr_conn_destroy(first);
    EXPECT_FALSE(InScidTable(e.get(), sc));
}

// One row of the SCID choice. The server keeps the client's original DCID as its own SCID only if
// always_new_scid is off and the length equals the configured one: 8 bytes are reused, 12 are not.
struct ServerCase {
    const char *name;
    uint8_t always_new_scid;
    uint8_t odcid_len;
    bool reused;   // the server's SCID is the client's original DCID
};

class ConnServerCreate : public LifecycleFixture, public ::testing::WithParamInterface<ServerCase> {};

// Packets may arrive under the client's original DCID or under the server's SCID, so both must
// lead to the same connection. If the ID was reused, one entry serves both; otherwise the original
// DCID gets an entry of its own.
TEST_P(ConnServerCreate, ScidChoiceAndTableEntries)
{
    const ServerCase &pc = GetParam();
    server_cfg_.always_new_scid = pc.always_new_scid;
    EnginePtr e = Server();
    ASSERT_NE(e, nullptr) << certs_->error();
    const fnr_cid_t peer = cid_of(0xc1), odcid = cid_of(0x0d, pc.odcid_len);
    // The two addresses differ, so a mix-up of local and remote would show in the comparisons
    // below.
    uint8_t local[16] = {2, 0, 0x11, 0x51, 127, 0, 0, 1}, remote[16] = {2, 0, 0x22, 0x22, 127, 0, 0, 1};
    fnr_conn_t *c = fnr_conn_server_create(e.get(), local, sizeof(local), remote, sizeof(remote), &peer, &odcid,
                                           &e->default_conn_settings, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->conn_state, FNR_CONN_STATE_S_INIT);
    EXPECT_EQ(fnr_cid_cmp(&c->orig_dcid, &odcid), 0);
    EXPECT_EQ(fnr_cid_cmp(&c->scid_set->user_cid, &odcid) == 0, pc.reused);
    // Holds for each row: in "other_length" the client's ID has 12 bytes, but the server's SCID
    // still has the configured length.
    EXPECT_EQ(c->scid_set->user_cid.cid_len, e->config->cid_len);
    EXPECT_EQ(fnr_find_conns_hash(e->conns_hash, odcid.cid_buf, odcid.cid_len), c);
    const fnr_cid_t scid = c->scid_set->user_cid;
    EXPECT_EQ(fnr_find_conns_hash(e->conns_hash, scid.cid_buf, scid.cid_len), c);
    // The extra entry for the original DCID is logged only when the SCID is a new one.
    EXPECT_EQ(Logged("|hash odcid conn|"), !pc.reused);
    EXPECT_EQ(c->peer_addrlen, sizeof(remote));
    EXPECT_EQ(memcmp(c->conn_initial_path->peer_addr, remote, sizeof(remote)), 0);
    EXPECT_EQ(memcmp(c->conn_initial_path->local_addr, local, sizeof(local)), 0);
    // A server waits 10 s before the handshake.
    EXPECT_EQ(fnr_timer_get_expire_time(c->conn_timer_manager, FNR_TIMER_CONN_IDLE), g_now + 10000000ULL);
    EXPECT_FALSE(fnr_timer_is_set(c->conn_timer_manager, FNR_TIMER_PING));
    // The server's first SCID carries its stateless-reset token.
    uint8_t zero[FNR_RESET_TOKEN_LEN] = {};
    EXPECT_NE(memcmp(c->scid_set->inner_set_head->cid_head->cid.sr_token, zero, sizeof(zero)), 0);

    fnr_conn_destroy(c);
    // Both entries must go. One left behind would point to a freed connection and be found by the
    // next packet with that ID.
    EXPECT_FALSE(InScidTable(e.get(), odcid));
    EXPECT_FALSE(InScidTable(e.get(), scid));
}

// The lambda turns the row's name into the last part of the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnServerCreate,
    ::testing::Values(ServerCase{"reuse", 0, 8, true}, ServerCase{"always_new", 1, 8, false},
                      ServerCase{"other_length", 0, 12, false}),
    [](const ::testing::TestParamInfo<ServerCase> &i) { return std::string(i.param.name); });

TEST_F(ConnCreate, OversizedAddressRejectsTheServerConnection)
{
    EnginePtr e = Server();
    ASSERT_NE(e, nullptr) << certs_->error();
    const fnr_cid_t peer = cid_of(0xc1), odcid = cid_of(0x0d, 12);
    // One byte more than the 28 that fit, which is the size of a sockaddr_in6. Both parameters can
    // use the same buffer, because only the lengths matter here.
    uint8_t addr[29] = {10};
    struct {
        uint32_t local_len, peer_len;
        const char *log;
    } cases[] = {{29, 16, "|local addr too large|addr_len:29|"}, {16, 29, "|peer addr too large|addr_len:29|"}};
    // Each row makes one address too long and leaves the other at 16, so the logged line shows
    // which check refused it.
    for (const auto &k : cases) {
        EXPECT_EQ(fnr_conn_server_create(e.get(), addr, k.local_len, addr, k.peer_len, &peer, &odcid,
                                         &e->default_conn_settings, nullptr),
                  nullptr);
        EXPECT_TRUE(Logged(k.log));
        // A refused address must not leave the client's ID in the table; the creation below uses
        // that same ID again.
        EXPECT_FALSE(InScidTable(e.get(), odcid));
    }
    // 28 bytes fit; a zero length stores nothing.
    fnr_conn_t *c = fnr_conn_server_create(e.get(), addr, 0, addr, 28, &peer, &odcid, &e->default_conn_settings,
                                           nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->local_addrlen, 0u);
    EXPECT_EQ(c->peer_addrlen, 28u);
    fnr_conn_destroy(c);
}

TEST_F(ConnCreate, DatagramProbeTimerIsRegisteredAndReleased)
{
    EnginePtr e = Client();
    fnr_conn_settings_t s = *fnr_conn_default_settings();
    s.dgram_probe_interval = 40000;
    fnr_conn_t *c = ClientConn(e.get(), &s);
    ASSERT_NE(c, nullptr);
    // Registration returns an ID of 0 or more, so a negative value would mean that the timer was
    // not registered.
    EXPECT_GE(c->dgram_probe_timer, 0);
    ASSERT_NE(c->last_dgram, nullptr);
    EXPECT_EQ(c->last_dgram->capacity, (uint64_t)FNR_CONN_DGRAM_BUF_LEN);
    // Both outputs start at 1, so a call that wrote nothing would fail the check for 0. The timer
    // exists from creation on but is not armed yet.
    uint8_t armed = 1;
    uint64_t exp = 1;
    EXPECT_EQ(fnr_timer_gp_timer_get_info(c, c->dgram_probe_timer, &armed, &exp), 0);
    EXPECT_EQ(armed, 0);
    fnr_conn_destroy(c);
}

// The first connection window comes from one of three sources: a fixed 1048576 in constrained
// mode, the receive rate limit if one is set, or a fixed bound. In proportion to the 60000 noted
// for a rate of 1000000, a rate of 1000000000 asks for 60000000 and is cut to 16777216.
TEST_F(ConnCreate, LocalTransportSettingsFollowTheSettings)
{
    EnginePtr e = Client();
    struct Case {
        uint8_t constrained;
        uint64_t rate;
        uint64_t want_max_data;
        uint64_t want_bidi;
    } cases[] = {
        {1, 0, 1048576, 128},
        {0, 1000000, 63000, 1024},          // 60000 clamped up
        {0, 1000000000, 16777216, 1024},    // clamped down
        // Bounded whatever the stream count (it was one 16 MiB window per stream, 32 GiB).
        {0, 0, 32 * 1048576ULL, 1024},
    };
    for (const Case &k : cases) {
        fnr_conn_settings_t s = *fnr_conn_default_settings();
        s.constrained_fc_on = k.constrained;
        s.recv_rate_limit = k.rate;
        fnr_conn_t *c = ClientConn(e.get(), &s);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->local_settings->initial_max_data, k.want_max_data);
        EXPECT_EQ(c->local_settings->initial_max_streams_bidi, k.want_bidi);
        // The window the connection enforces must equal the one it announces; otherwise it would
        // reject data it had allowed or accept more than it offered.
        EXPECT_EQ(c->fc_recv_window, k.want_max_data);
        EXPECT_EQ(c->local_settings->max_idle_timeout, c->conn_settings.idle_time_out);
        EXPECT_EQ(c->local_settings->disable_active_migration, 1u);
        // Destroyed inside the loop, because the next row creates its connection on the same
        // engine.
        fnr_conn_destroy(c);
    }
}

// disable_active_migration: announced without multipath unless the server engine allows active
// migration; never with multipath; a client engine's switch changes nothing for its connections.
TEST_F(ConnCreate, ActiveMigrationSwitchDecidesDisableActiveMigration)
{
    EXPECT_EQ(fnr_engine_set_active_migration(nullptr, 1), FNR_EPARAM);
    struct Case {
        uint8_t allow;
        uint64_t multipath;
        uint64_t want;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    // The four rows cover each combination of the two switches. Only with both off is the
    // parameter announced as 1.
    for (const Case &k : cases) {
        EnginePtr e = Server();
        ASSERT_NE(e, nullptr) << certs_->error();
        // Must come before the creation below, since local_settings is filled while the connection
        // is being created.
        ASSERT_EQ(fnr_engine_set_active_migration(e.get(), k.allow), 0);
        // Starts from the engine's own defaults but is a copy, so enable_multipath changes for
        // this connection only.
        fnr_conn_settings_t s = e->default_conn_settings;
        s.enable_multipath = k.multipath;
        const fnr_cid_t peer = cid_of(0xc1), odcid = cid_of(0x0d, 8);
        uint8_t local[16] = {2, 0, 0x11, 0x51, 127, 0, 0, 1}, remote[16] = {2, 0, 0x22, 0x22, 127, 0, 0, 1};
        fnr_conn_t *c =
            fnr_conn_server_create(e.get(), local, sizeof(local), remote, sizeof(remote), &peer, &odcid, &s, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->local_settings->disable_active_migration, k.want) << int(k.allow) << " " << k.multipath;
        fnr_conn_destroy(c);
    }
    EnginePtr client = Client();
    // The call succeeds on a client engine as well, although its connections go on announcing 1.
    ASSERT_EQ(fnr_engine_set_active_migration(client.get(), 1), 0);
    fnr_conn_t *c = ClientConn(client.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->local_settings->disable_active_migration, 1u);
    fnr_conn_destroy(c);
}

} // namespace
} // namespace lifecycle_test
