// Live multipath fixture: a server and a client engine over real UDP sockets driven by
// MpUdpPeer. By default both sit on loopback, the client with two sockets (two ports, so the
// server sees two distinct peer addresses); a test may instead give each side addresses and
// namespaces. Helpers complete the handshake, wait for multipath readiness, create a second
// path on the client's second link and wait for it to validate.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/multipath/path_api.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "tests/support/impair_relay.h"
#include "tests/support/mp_udp_peer.h"
#include "tests/support/live_test.h"
#include "tests/support/test_certs.h"

namespace halyx::test {

inline fnr_conn_settings_t mp_settings(uint32_t version, uint64_t enable = 1)
{
    fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
    s.max_datagram_frame_size = 1400;
    s.enable_multipath = enable;
    s.multipath_version = version;
    return s;
}

struct LinkSpec {
    std::string server_bind;   // "a.b.c.d:port"
    std::string server_ns;
    std::string client_bind;
    std::string client_ns;
};

class MpLiveTest : public LiveTest {
protected:
    void TearDown() override
    {
        dump_logs_on_failure(server_.log_tail(), client_.log_tail());
        loop_.clear();
        client_.stop();
        server_.stop();
    }

    // start: links (loopback x2 by default), both engines. Fatal on failure.
    void start(const fnr_conn_settings_t &server_settings, std::vector<LinkSpec> links = {}, uint32_t log_level = 2)
    {
        if (links.empty()) links = {{"127.0.0.1:0", "", "127.0.0.1:0", ""}, {"", "", "127.0.0.1:0", ""}};
        std::vector<std::string> server_addr;
        for (const LinkSpec &l : links) {
            if (!l.server_bind.empty()) {
                int r = server_.add_link(l.server_bind, l.server_ns);
                ASSERT_GE(r, 0) << server_.error();
                server_addr.push_back(impair_format_address(server_.links()[r].local));
            } else {
                server_addr.push_back(server_addr.empty() ? "" : server_addr.back());
            }
        }
        for (size_t i = 0; i < links.size(); ++i) {
            ASSERT_GE(client_.add_link(links[i].client_bind, links[i].client_ns, server_addr[i]), 0) << client_.error();
        }
        MpPeerOptions so;
        so.type = FNR_ENGINE_SERVER;
        so.cert_file = certs_->server_cert();
        so.key_file = certs_->server_key();
        so.settings = server_settings;
        so.have_settings = true;
        so.log_level = log_level;
        ASSERT_EQ(0, server_.start(so)) << server_.error();
        MpPeerOptions co;
        co.log_level = log_level;
        ASSERT_EQ(0, client_.start(co)) << client_.error();
        loop_.add(&server_);
        loop_.add(&client_);
    }

    // handshake: both sides finished; with `want_mp`, also multipath ready on the client (a free
    // path ID announced). The client connection or NULL.
    fnr_conn_t *handshake(const fnr_conn_settings_t &cs, bool want_mp = true)
    {
        fnr_conn_t *c = client_.connect(cs);
        EXPECT_NE(nullptr, c) << client_.error();
        if (c == nullptr) return nullptr;
        bool ok = loop_.run_until(
            [&] {
                return client_.handshakes > 0 && server_.handshakes > 0 && (!want_mp || client_.ready_notify > 0);
            },
            5000);
        EXPECT_TRUE(ok) << "handshake / multipath readiness not reached in 5 s";
        return ok ? c : nullptr;
    }

    fnr_cid_t cid(fnr_conn_t *c) const { return c->scid_set->user_cid; }

    // new_path: a path on client link `link`, validated on both sides. Its ID, or UINT64_MAX.
    uint64_t new_path(fnr_conn_t *c, int link, uint32_t status = FNR_APP_PATH_STATUS_AVAILABLE)
    {
        fnr_cid_t id = cid(c);
        uint64_t pid = UINT64_MAX;
        int r = fnr_conn_create_path(client_.engine(), &id, &pid, status);
        EXPECT_EQ(0, r);
        if (r != 0) return UINT64_MAX;
        client_.map_path(pid, link);
        bool ok = loop_.run_until(
            [&] {
                fnr_path_t *p = fnr_conn_find_path_by_path_id(c, pid);
                fnr_conn_t *s = server_.conn();
                fnr_path_t *sp = s != nullptr ? fnr_conn_find_path_by_path_id(s, pid) : nullptr;
                return p != nullptr && p->state == FNR_PATH_STATE_ACTIVE && sp != nullptr &&
                       sp->state == FNR_PATH_STATE_ACTIVE;
            },
            5000);
        EXPECT_TRUE(ok) << "path " << pid << " not validated in 5 s";
        return ok ? pid : UINT64_MAX;
    }

    // two_paths: the handshake with `settings`, then a second path on client link 1, validated
    // on both sides. The client connection with *pid set, or NULL (the failure is recorded).
    fnr_conn_t *two_paths(const fnr_conn_settings_t &settings, uint64_t *pid)
    {
        fnr_conn_t *c = handshake(settings);
        if (c == nullptr) return nullptr;
        *pid = new_path(c, 1);
        return *pid != UINT64_MAX ? c : nullptr;
    }

    fnr_path_t *server_path(uint64_t pid)
    {
        fnr_conn_t *s = server_.conn();
        return s != nullptr ? fnr_conn_find_path_by_path_id(s, pid) : nullptr;
    }

    MpUdpPeer server_;
    MpUdpPeer client_;
    MpEventLoop loop_;
};

}  // namespace halyx::test
