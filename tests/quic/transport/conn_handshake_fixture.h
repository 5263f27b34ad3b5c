// Engines and bare connections for tests of the handshake code: a client and a server engine
// (the server with throwaway certificates), the log lines of every engine and connection, and
// connections made with fnr_conn_create (no TLS instance, no handshake run).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_create.h"
#include "quic/transport/engine.h"
#include "tests/quic/transport/engine_fixture.h"

namespace hs_test {

inline std::vector<std::string> g_lines;

inline void record_line(uint32_t, const void *buf, size_t size, void *)
{
    g_lines.emplace_back(static_cast<const char *>(buf), size);
}

inline bool logged(const std::string &text)
{
    for (const std::string &l : g_lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

inline std::string all_lines()
{
    std::string s;
    for (const std::string &l : g_lines) s += l + "\n";
    return s;
}

inline fnr_cid_t make_cid(uint8_t fill, uint8_t len = 8)
{
    fnr_cid_t c{};
    c.cid_len = len;
    memset(c.cid_buf, fill, len);
    return c;
}

using halyx::test::EnginePtr;

class HandshakeFixture : public halyx::test::EngineFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UseServerCerts()) << certs_->error();
        eng_cbs_.log_write_error = record_line;
        g_lines.clear();
    }

    void TearDown() override
    {
        for (fnr_conn_t *c : conns_) fnr_conn_destroy(c);
        conns_.clear();
    }

    fnr_engine_config_t Config(fnr_engine_type_t type)
    {
        fnr_engine_config_t cfg{};
        EXPECT_EQ(fnr_engine_get_default_config(&cfg, type), 0);
        cfg.log_level = FNR_LOG_DEBUG;
        return cfg;
    }

    EnginePtr Client(const fnr_transport_callbacks_t *tcbs = nullptr)
    {
        fnr_engine_config_t cfg = Config(FNR_ENGINE_CLIENT);
        return NewEngine(FNR_ENGINE_CLIENT, &cfg, tcbs);
    }
    EnginePtr Server(const fnr_transport_callbacks_t *tcbs = nullptr)
    {
        fnr_engine_config_t cfg = Config(FNR_ENGINE_SERVER);
        return NewEngine(FNR_ENGINE_SERVER, &cfg, tcbs);
    }

    // A connection of `type` made by fnr_conn_create, destroyed at the end of the test.
    fnr_conn_t *Conn(fnr_engine_t *engine, fnr_conn_type_t type, const fnr_conn_settings_t *settings = nullptr)
    {
        const fnr_cid_t dcid = make_cid(0xdc);
        const fnr_cid_t scid = make_cid(type == FNR_CONN_TYPE_SERVER ? 0x5e : 0xc1);
        const fnr_conn_settings_t s = settings != nullptr ? *settings : fnr_conn_get_settings_template(0);
        fnr_conn_t *c = fnr_conn_create(engine, &dcid, &scid, &s, nullptr, type);
        if (c != nullptr) conns_.push_back(c);
        return c;
    }

    // Destroys a connection made by Conn now (its engine is about to go).
    void Drop(fnr_conn_t *c)
    {
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (*it == c) {
                conns_.erase(it);
                fnr_conn_destroy(c);
                return;
            }
        }
    }

    std::vector<fnr_conn_t *> conns_;
};

} // namespace hs_test
