// A client test against a MiniServer on loopback that assigns 10.77.0.2/32: SetUp makes the
// server and a configuration naming it (insecure, as the test certificates are not trusted); the
// test, or a fixture built on this one, adds its settings and starts the client in `host`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/tunnel/client_harness.h"
#include "tests/tunnel/suite_certs.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {

class MiniServerClientTest : public CertsSuiteTest {
protected:
    void SetUp() override
    {
        g_skew_us = 0;
        srv = std::make_unique<MiniServer>(certs());
        ASSERT_TRUE(srv->ok);
        srv->capsules = capsule(FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, addr_entry(4, {10, 77, 0, 2}, 32));
        cfg = halyx_config_new();
        ASSERT_NE(cfg, nullptr);
        ASSERT_EQ(halyx_config_set_server(cfg, "localhost", server_port()), 0);
        ASSERT_EQ(halyx_config_set_insecure(cfg, 1), 0);
    }
    void TearDown() override
    {
        host.reset();
        srv.reset();
        halyx_config_free(cfg);
    }
    bool until(const std::function<bool()> &f, int ms = 5000) { return pump(srv.get(), *host, f, ms); }
    uint16_t server_port() const { return ntohs(((const sockaddr_in *)&srv->local)->sin_port); }
    // A client in `host` with the configuration as it stands, not yet connected.
    void start_client()
    {
        host = std::make_unique<HostSide>();
        ASSERT_TRUE(host->start(cfg, srv->local, srv->local_len));
    }
    // Connects the started client, waits for the tunnel and makes it active.
    void establish()
    {
        ASSERT_EQ(halyx_client_connect(host->client), 0);
        ASSERT_TRUE(until([&] { return halyx_client_get_state(host->client) == HALYX_STATE_TUNNEL_READY; }))
            << host->all_logs();
        ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);
    }

    std::unique_ptr<MiniServer> srv;
    std::unique_ptr<HostSide> host;
    halyx_config_t *cfg = nullptr;
};

} // namespace halyx::test
