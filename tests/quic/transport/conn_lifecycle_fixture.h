// Real engines for connection lifecycle tests: a client engine (no certificates needed) and a
// server engine with throwaway certificates, a fake process clock, recording engine and
// transport callbacks, and helpers that make connections through the creation calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_create.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "tests/quic/transport/engine_fixture.h"

namespace lifecycle_test {

// Runs engines on a clock that moves only when a test changes g_now, and gathers what they report
// in one Recorder. SetUp points g_rec at the fixture's rec_, installs fake_clock and fills the
// callback tables and configurations, so Client() and Server() belong after it. The engines'
// callbacks then write through g_rec, and Logged searches the lines they left. TearDown takes the
// clock and g_rec away again.
inline uint64_t g_now = 5000000;
inline uint64_t fake_clock() { return g_now; }

struct Recorder {
    std::vector<std::string> lines;
    std::vector<uint64_t> timer_requests;   // set_event_timer arguments
    int closing_notices = 0;
    uint64_t closing_err = 0;
    int refuses = 0;
};
inline Recorder *g_rec = nullptr;

inline void rec_line(uint32_t, const void *buf, size_t size, void *)
{
    // The text is copied by its size, so it need not end in a NUL. Lines that come while no
    // recorder is set, before SetUp or after TearDown, are dropped.
    if (g_rec != nullptr) g_rec->lines.emplace_back(static_cast<const char *>(buf), size);
}
inline void rec_timer(uint64_t after, void *)
{
    if (g_rec != nullptr) g_rec->timer_requests.push_back(after);
}
inline int rec_closing(fnr_conn_t *, const fnr_cid_t *, uint64_t err, void *)
{
    g_rec->closing_notices++;
    g_rec->closing_err = err;
    return 0;
}
inline void rec_refuse(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { g_rec->refuses++; }

inline fnr_cid_t cid_of(uint8_t fill, uint8_t len = 8)
{
    fnr_cid_t c{};
    c.cid_len = len;
    memset(c.cid_buf, fill, len);
    return c;
}

using halyx::test::EnginePtr;

class LifecycleFixture : public halyx::test::EngineFixture {
protected:
    void SetUp() override
    {
        g_rec = &rec_;
        // g_now is a global shared by the tests of the process; without this reset, time advanced
        // by one test would carry over into the next.
        g_now = 5000000;
        fnr_clock_set(fake_clock);
        eng_cbs_.log_write_error = rec_line;
        eng_cbs_.log_write_stats = rec_line;
        eng_cbs_.set_event_timer = rec_timer;
        tcbs_.conn_closing_notify = rec_closing;
        tcbs_.server_refuse = rec_refuse;
        ASSERT_EQ(fnr_engine_get_default_config(&client_cfg_, FNR_ENGINE_CLIENT), 0);
        ASSERT_EQ(fnr_engine_get_default_config(&server_cfg_, FNR_ENGINE_SERVER), 0);
        client_cfg_.log_level = FNR_LOG_DEBUG;
        server_cfg_.log_level = FNR_LOG_DEBUG;
        server_cfg_.conns_hash_buckets = 1024;
    }

    void TearDown() override
    {
        fnr_clock_set(nullptr);
        // rec_ goes away with the fixture, so a pointer left here would dangle.
        g_rec = nullptr;
    }

    // Takes the configuration and callbacks by address at the time of the call, so a test changes
    // client_cfg_ or tcbs_ before it.
    EnginePtr Client() { return NewEngine(FNR_ENGINE_CLIENT, &client_cfg_, &tcbs_); }
    EnginePtr Server()
    {
        // Without certificates the result is a null EnginePtr, which the caller has to check.
        if (!UseServerCerts()) return nullptr;
        return NewEngine(FNR_ENGINE_SERVER, &server_cfg_, &tcbs_);
    }

    // A client connection with the DCID 0xdd.. and SCID 0x5c.. (settings: engine defaults).
    fnr_conn_t *ClientConn(fnr_engine_t *e, const fnr_conn_settings_t *s = nullptr)
    {
        const fnr_cid_t d = cid_of(0xdd), sc = cid_of(0x5c);
        const fnr_conn_settings_t def = *fnr_conn_default_settings();
        return fnr_conn_create(e, &d, &sc, s != nullptr ? s : &def, nullptr, FNR_CONN_TYPE_CLIENT);
    }

    bool Logged(const std::string &text) const
    {
        for (const auto &l : rec_.lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    static bool InScidTable(fnr_engine_t *e, const fnr_cid_t &c)
    {
        return fnr_find_conns_hash(e->conns_hash, c.cid_buf, c.cid_len) != nullptr;
    }

    Recorder rec_;
    fnr_engine_config_t client_cfg_{}, server_cfg_{};
    fnr_transport_callbacks_t tcbs_{};
};

} // namespace lifecycle_test
