// Client path slots over real UDP on loopback: a second path is activated, validated and
// announced in a path-label capsule; a dropped path frees its slot only when both its QUIC path
// and its socket are gone; slots run out at eight and are reused with new handles; removing the
// initial path closes the connection.
#include <gtest/gtest.h>

#include <memory>

#include "quic/multipath/path.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine_tables.h"
#include "tests/tunnel/client_fixture.h"
#include "tunnel/client.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {
namespace {

class ClientPath : public MiniServerClientTest {
protected:
    void SetUp() override
    {
        MiniServerClientTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(halyx_config_set_log_level(cfg, HALYX_LOG_DEBUG), 0);
        ASSERT_EQ(halyx_config_set_reconnect(cfg, 1, 1), 0);
        start_client();
    }
    // No client, the clock back at its start, and a server whose connections grant so many path
    // IDs at first (0: the engine's default) and raise that up to `max_path_id_limit` when asked
    // (0: never).
    void reset_with_server_path_ids(uint64_t init_max_path_id, uint64_t max_path_id_limit)
    {
        host.reset();
        g_skew_us = 0;
        fnr_conn_settings_t ss = fnr_conn_get_settings_template(0);
        ss.max_datagram_frame_size = 1400;
        ss.enable_multipath = 1;
        if (init_max_path_id != 0)
            ss.init_max_path_id = init_max_path_id;
        ss.max_path_id_limit = max_path_id_limit;
        fnr_server_set_conn_settings(srv->engine, &ss);
    }
    uint32_t public_state(int64_t handle)
    {
        halyx_path_info_t info[8];
        int32_t n = 0;
        (void)halyx_client_get_paths(host->client, info, 8, &n);
        for (int i = 0; i < n; i++)
            if ((int64_t)info[i].handle == handle)
                return info[i].state;
        return 99;
    }
};

TEST_F(ClientPath, SecondPathActivatesAndIsAnnounced)
{
    establish();
    int32_t status = -1;
    int64_t h = host->add_path("wlan7", nullptr, &status);
    ASSERT_GT(h, host->handle);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(until([&] { return public_state(h) == HALYX_PATH_ACTIVE; }, 5000)) << host->all_logs();
    // A label capsule (type "HXPL") carrying the interface name, after the first path's own.
    auto labels = [&] {
        std::string names;
        for (size_t off = 0; off < srv->body.size();) {
            uint64_t type = 0;
            const uint8_t *v = nullptr;
            size_t vlen = 0, clen = 0;
            if (fnr_masque_capsule_decode(srv->body.data() + off, srv->body.size() - off, &type, &v, &vlen, &clen) != 0 ||
                clen == 0)
                break;
            if (type == (uint64_t)FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT)
                names += std::string((const char *)v, vlen) + "|";
            off += clen;
        }
        return names;
    };
    ASSERT_TRUE(until([&] { return labels().find("wlan7") != std::string::npos; })) << labels();

    // Dropped by the platform: closed, and freed only once the engine removed the path and the
    // host closed the socket.
    halyx_path_drop_info_t why{};
    snprintf(why.iface, sizeof why.iface, "wlan7");
    why.reason = 2;
    ASSERT_EQ(halyx_client_platform_drop_path(host->client, h, &why), 0);
    EXPECT_EQ(public_state(h), (uint32_t)HALYX_PATH_CLOSED);
    EXPECT_TRUE(host->has_log("platform path dropped: handle=" + std::to_string(h) + " iface=wlan7 reason=2"));
    EXPECT_EQ(halyx_client_reactivate_path(host->client, h), HALYX_ERR_INVALID_STATE);
    ASSERT_TRUE(until([&] { return host->has_log("QUIC path removed"); })) << host->all_logs();
    EXPECT_FALSE(host->has_log("CLOSED_DROPPED -> CLOSED_FREE"));
    ASSERT_EQ(halyx_client_path_fd_closed(host->client, h), 0);
    EXPECT_TRUE(host->has_log("CLOSED_DROPPED -> CLOSED_FREE reason=FD_CLOSED"));
    // The freed slot is taken again, under a new handle.
    int64_t h2 = host->add_path("wlan8");
    EXPECT_GT(h2, h);
    halyx_path_info_t info[8];
    int32_t n = 0;
    ASSERT_EQ(halyx_client_get_paths(host->client, info, 8, &n), 0);
    EXPECT_EQ(n, 2);
}

// A path the server abandons becomes degraded and comes back: by hand through reactivate, and by
// itself through the retry after its backoff.
TEST_F(ClientPath, AbandonedPathIsReactivatedAndRetried)
{
    establish();
    int64_t h = host->add_path("wlan7");
    ASSERT_TRUE(until([&] { return public_state(h) == HALYX_PATH_ACTIVE; })) << host->all_logs();
    // The engine abandons the path (as it does when the peer abandons it or it fails).
    auto abandon = [&] {
        halyx_client_t *c = host->client;
        const path_slot_t *slot = client_slot_by_handle(c, h);
        if (slot == nullptr || !slot->has_quic_path || c->tunnel == nullptr)
            return (uint64_t)0;
        uint64_t id = slot->quic_path_id;
        if (fnr_conn_close_path(c->engine, &c->tunnel->cid, id) != 0)
            return (uint64_t)0;
        return id;
    };
    // Abandons the QUIC path and waits until the client reports the path degraded.
    auto abandon_until_degraded = [&] {
        ASSERT_NE(abandon(), 0u);
        ASSERT_TRUE(until(
            [&] {
                g_skew_us += 20000; // the abandoned path drains on the skewed clock
                return public_state(h) == HALYX_PATH_DEGRADED;
            },
            5000))
            << host->all_logs();
    };
    ASSERT_NO_FATAL_FAILURE(abandon_until_degraded());
    EXPECT_EQ(halyx_client_reactivate_path(host->client, host->handle), HALYX_ERR_INVALID_STATE); // not eligible
    ASSERT_EQ(halyx_client_reactivate_path(host->client, h), 0) << host->all_logs();
    ASSERT_TRUE(until([&] { return public_state(h) == HALYX_PATH_ACTIVE; })) << host->all_logs();

    ASSERT_NO_FATAL_FAILURE(abandon_until_degraded());
    g_skew_us += 5100000; // the first retry after 5 s
    ASSERT_TRUE(until([&] { return public_state(h) == HALYX_PATH_ACTIVE; })) << host->all_logs();
    EXPECT_TRUE(host->has_log("retry: result=OK retries=2/6")) << host->all_logs();
}

TEST_F(ClientPath, EightSlotsThenReuse)
{
    std::vector<int64_t> handles = {host->handle};
    for (int i = 1; i < 8; i++)
        handles.push_back(host->add_path(("p" + std::to_string(i)).c_str()));
    for (int64_t h : handles)
        EXPECT_GT(h, 0);
    EXPECT_EQ(host->add_path("ninth"), -1);
    // Without a connection a dropped path has no QUIC path: its slot is taken again at once,
    // under a new handle; the old handle is gone.
    ASSERT_EQ(halyx_client_drop_path(host->client, handles[3]), 0);
    int64_t h = host->add_path("ninth");
    EXPECT_EQ(h, handles.back() + 1);
    EXPECT_EQ(halyx_client_path_fd_closed(host->client, handles[3]), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(host->add_path("tenth"), -1);
    EXPECT_EQ(halyx_client_set_path_weight(host->client, 999, 3), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_client_add_path(host->client, -1, nullptr), -1);
}

TEST_F(ClientPath, RemovingTheInitialPathClosesTheConnection)
{
    establish();
    int64_t backup = host->add_path("backup0", nullptr, nullptr, true);
    ASSERT_GT(backup, 0);
    ASSERT_EQ(halyx_client_remove_path(host->client, host->handle), 0);
    EXPECT_TRUE(host->has_log("removing initial path (path_id=0 iface=lo): closing connection"));
    ASSERT_TRUE(until([&] { return halyx_client_get_state(host->client) == HALYX_STATE_RECONNECTING; }))
        << host->all_logs();
    // The next attempt fails over to the remaining (backup) path.
    ASSERT_TRUE(until([&] { return halyx_client_get_state(host->client) == HALYX_STATE_TUNNEL_READY; }, 8000))
        << host->all_logs();
    EXPECT_TRUE(host->has_log("reconnect: using path[1] iface=backup0"));
}

// A connection opens only so many paths in its life (path IDs up to 255). A path that cannot
// have one because the connection has none left and never will makes the client reconnect at
// once (the server is fine; the back-off is for attempts that fail), and the path comes back on
// the new connection; the tunnel stays on its live path until then. With reconnect off the
// tunnel stays and the path stays out. A shortage that passes (the server has not granted another
// ID yet) is retried on this connection and reconnects nothing.
TEST_F(ClientPath, NoPathIdLeftForGoodReconnectsAtOnceAndThePathComesBack)
{
    enum class Via { Add, Retry, Reactivate };
    const struct Case {
        const char *name;
        Via via;
        bool used_up;      // the connection has made every path it may
        bool reconnect;
        int32_t status;    // add_path_fd's, for Via::Add
    } cases[] = {
        {"added", Via::Add, true, true, 3},
        {"retried after the engine dropped it", Via::Retry, true, true, 0},
        {"reactivated", Via::Reactivate, true, true, 0},
        {"added, reconnect off", Via::Add, true, false, 2},
        {"added while the server grants no further ID yet", Via::Add, false, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server grants path ID 1 only for the shortage, the usual eight otherwise.
        reset_with_server_path_ids(c.used_up ? 0 : 1, 0);
        // A 30 s back-off: only an attempt made at once lands within the test's waits.
        ASSERT_EQ(halyx_config_set_reconnect(cfg, c.reconnect ? 1 : 0, 30), 0);
        ASSERT_NO_FATAL_FAILURE(start_client());
        ASSERT_NO_FATAL_FAILURE(establish());
        halyx_client_t *cl = host->client;
        ASSERT_TRUE(until([&] { return cl->ready_for_paths != 0; })) << host->all_logs();
        auto conn = [&] { return fnr_engine_find_conn_by_scid(cl->engine, &cl->tunnel->cid); };
        auto use_up = [&] {
            ASSERT_NE(conn(), nullptr);
            conn()->create_path_count = FNR_MAX_PATHS_CREATED;
        };

        int64_t h = -1;
        int32_t status = -1;
        if (!c.used_up) {
            // Path ID 1 goes to a first extra path; the next one has none yet.
            ASSERT_GT(host->add_path("wlan6"), 0);
            ASSERT_TRUE(until([&] { return host->has_log("path[1] activate: result=OK"); })) << host->all_logs();
        }
        if (c.via == Via::Add) {
            if (c.used_up) {
                ASSERT_NO_FATAL_FAILURE(use_up());
            }
            h = host->add_path("wlan7", nullptr, &status);
            ASSERT_GT(h, 0);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(halyx_client_get_state(cl), (uint32_t)HALYX_STATE_ESTABLISHED) << "the tunnel stays until then";
            EXPECT_TRUE(host->closed_codes.empty());
        } else {
            h = host->add_path("wlan7");
            ASSERT_TRUE(until([&] { return public_state(h) == HALYX_PATH_ACTIVE; })) << host->all_logs();
            ASSERT_NO_FATAL_FAILURE(use_up());
            const path_slot_t *slot = client_slot_by_handle(cl, h);
            ASSERT_EQ(fnr_conn_close_path(cl->engine, &cl->tunnel->cid, slot->quic_path_id), 0);
            ASSERT_TRUE(until([&] {
                g_skew_us += 20000; // the abandoned path drains on the skewed clock
                return public_state(h) == HALYX_PATH_DEGRADED;
            })) << host->all_logs();
            if (c.via == Via::Retry)
                g_skew_us += 5100000; // the first retry after 5 s
            else
                EXPECT_EQ(halyx_client_reactivate_path(cl, h), HALYX_ERR_ENGINE);
        }

        if (!c.used_up || !c.reconnect) {
            // This connection goes on; nothing reconnects.
            const fnr_conn_t *before = conn();
            EXPECT_FALSE(until([&] { return halyx_client_get_state(cl) != HALYX_STATE_ESTABLISHED; }, 500))
                << host->all_logs();
            EXPECT_EQ(conn(), before);
            EXPECT_TRUE(host->reconnects.empty());
            EXPECT_TRUE(host->closed_codes.empty());
            EXPECT_EQ(host->has_log("no path ID left on this connection and reconnect is off"), c.used_up);
            EXPECT_FALSE(host->has_log("reconnecting at once"));
            continue;
        }
        ASSERT_TRUE(until([&] { return host->has_log("no path ID left on this connection; reconnecting at once"); }))
            << host->all_logs();
        ASSERT_TRUE(until([&] { return halyx_client_get_state(cl) == HALYX_STATE_TUNNEL_READY; }, 8000))
            << host->all_logs();
        EXPECT_EQ(host->reconnects, std::vector<int>{0}) << "at once, not after the back-off";
        EXPECT_EQ(host->closed_codes, std::vector<int>{HALYX_ERR_CLOSED});
        EXPECT_NE(conn()->create_path_count, (uint32_t)FNR_MAX_PATHS_CREATED) << "a new connection";
        ASSERT_EQ(halyx_client_set_tun_active(cl, 1, -1), 0);
        // Both paths come back on it: the one that had no ID, and the live one.
        EXPECT_TRUE(until([&] {
            return public_state(h) == HALYX_PATH_ACTIVE && public_state(host->handle) == HALYX_PATH_ACTIVE;
        })) << host->all_logs();
        EXPECT_EQ(host->reconnects.size(), 1u);
    }
}

// Paths registered before the connection, as the host registers its links, all come up with it:
// one that found no usable path ID at first (the server's CIDs for it, or a further path ID,
// come a round trip after the first paths are made) is made when the engine says it can be, not
// after the 5 s retry. The clock is not moved on: a path waiting for its retry stays out.
TEST_F(ClientPath, PathsRegisteredBeforeTheConnectionComeUpWithIt)
{
    const struct Case {
        const char *name;
        uint64_t server_init_max_path_id;   // 0: the engine's default
        uint64_t server_max_path_id_limit;
        int extra_paths;
    } cases[] = {
        {"three paths, the server's usual grants", 0, 0, 2},
        {"five paths, the server's usual grants", 0, 0, 4},
        {"three paths, the server grants one further ID at first, more when asked", 1, 8, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_with_server_path_ids(c.server_init_max_path_id, c.server_max_path_id_limit);
        ASSERT_NO_FATAL_FAILURE(start_client());
        std::vector<int64_t> handles;
        for (int i = 0; i < c.extra_paths; i++) {
            const std::string iface = "wlan" + std::to_string(i);
            handles.push_back(host->add_path(iface.c_str()));
            ASSERT_GT(handles.back(), 0);
        }
        ASSERT_NO_FATAL_FAILURE(establish());
        EXPECT_TRUE(until(
            [&] {
                for (int64_t h : handles)
                    if (public_state(h) != HALYX_PATH_ACTIVE)
                        return false;
                return true;
            },
            3000))
            << host->all_logs();
        EXPECT_FALSE(host->has_log("retry: result=")) << "no path waited for its retry";
    }
}

// A handshake that stalls for 5 s is aborted and the next attempt starts on the next usable
// path; with one usable path and a backup the attempts alternate between them instead of
// retrying the dead primary for ever.
TEST_F(ClientPath, StalledHandshakeRotatesToTheBackup)
{
    // Nobody answers: the server's port is closed.
    uint16_t dead_port = ntohs(((sockaddr_in *)&srv->local)->sin_port);
    srv.reset();
    sockaddr_in dead{};
    dead.sin_family = AF_INET;
    dead.sin_port = htons(dead_port);
    inet_pton(AF_INET, "127.0.0.1", &dead.sin_addr);
    int64_t backup = host->add_path("bk0", nullptr, nullptr, true);
    ASSERT_GT(backup, 0);
    ASSERT_EQ(halyx_client_set_server_addr(host->client, (sockaddr *)&dead, sizeof dead), 0);
    ASSERT_EQ(halyx_client_connect(host->client), 0);
    for (int attempt = 0; attempt < 3; attempt++) {
        size_t before = host->reconnects.size();
        g_skew_us += 5100000;
        ASSERT_TRUE(pump(nullptr, *host,
                         [&] {
                             g_skew_us += 50000; // the closing connection's timers pass quickly
                             return host->reconnects.size() > before;
                         },
                         3000))
            << host->all_logs();
        EXPECT_TRUE(host->has_log("handshake stalled 5000ms on path[" + std::to_string(attempt % 2) + "]"));
        g_skew_us += 61000000; // past any backoff
        ASSERT_TRUE(pump(nullptr, *host,
                         [&] { return halyx_client_get_state(host->client) == HALYX_STATE_CONNECTING; }, 3000))
            << host->all_logs();
        EXPECT_TRUE(host->has_log("reconnect: using path[" + std::to_string((attempt + 1) % 2) + "]"))
            << host->all_logs();
    }
}

} // namespace
} // namespace halyx::test
