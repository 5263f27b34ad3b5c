// Packet intake, stateless resets, the main logic and the single-connection logic, on real
// engines with fake socket callbacks and a fake process clock.
#include "quic/transport/engine_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/pq.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/multipath/path.h"
#include "quic/tls/tls.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/stateless_reset.h"
#include "quic/transport/timer.h"
#include "tests/quic/transport/client_initial.h"
#include "tests/quic/transport/engine_fixture.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/quic/multipath/mp_live_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);   // the ASan runtime's heap count
#endif

namespace {

uint64_t g_now = 100000000;
uint64_t fake_clock() { return g_now; }

struct Sent {
    std::vector<uint8_t> bytes;
    uint32_t peer_port;
};
std::vector<Sent> g_resets;
std::vector<Sent> g_before_accept;
std::vector<std::string> g_lines;
std::vector<uint64_t> g_timers;
int g_timer_depth = 0;
int g_timer_max_depth = 0;
fnr_engine_t *g_reenter = nullptr;   // the timer callback calls back into this engine

uint32_t port_of(const sockaddr *a) { return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port); }

ssize_t on_reset(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t, const sockaddr *, uint32_t, void *)
{
    g_resets.push_back({std::vector<uint8_t>(buf, buf + size), port_of(peer)});
    return static_cast<ssize_t>(size);
}

ssize_t on_before_accept(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t, void *)
{
    g_before_accept.push_back({std::vector<uint8_t>(buf, buf + size), port_of(peer)});
    return static_cast<ssize_t>(size);
}

ssize_t on_write(const uint8_t *, size_t size, const sockaddr *, uint32_t, void *) { return static_cast<ssize_t>(size); }

void on_timer(uint64_t after, void *)
{
    g_timers.push_back(after);
    if (++g_timer_depth > g_timer_max_depth) {
        g_timer_max_depth = g_timer_depth;
    }
    if (g_reenter != nullptr) {
        // Called at the end of a run, while the engine is still running.
        fnr_engine_main_logic(g_reenter);
        fnr_engine_conn_logic(g_reenter, nullptr);
    }
    g_timer_depth--;
}

void on_log(uint32_t, const void *buf, size_t size, void *) { g_lines.emplace_back((const char *)buf, size); }

bool logged(const std::string &text)
{
    for (const auto &l : g_lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

using halyx::test::EnginePtr;

constexpr uint8_t CID_LEN = 8;

fnr_cid_t cid_of(uint8_t fill)
{
    fnr_cid_t c{};
    c.cid_len = CID_LEN;
    memset(c.cid_buf, fill, CID_LEN);
    return c;
}

// Datagram builders: random bytes after a header of the given form.
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> v(size);
    std::mt19937 rng(seed);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

std::vector<uint8_t> short_dgram(size_t size, uint8_t dcid_fill, uint32_t seed = 1)
{
    std::vector<uint8_t> v = random_bytes(size, seed);
    v[0] = 0x40 | (v[0] & 0x3f);
    memset(v.data() + 1, dcid_fill, std::min<size_t>(CID_LEN, size - 1));
    return v;
}

// A long header: type 0 Initial, 1 0-RTT, 2 Handshake; random payload.
std::vector<uint8_t> long_dgram(size_t size, uint32_t version, uint32_t type, uint8_t dcid_fill, uint32_t seed = 2)
{
    std::vector<uint8_t> v = random_bytes(size, seed);
    size_t i = 0;
    v[i++] = static_cast<uint8_t>(0xc3 | (type << 4));
    v[i++] = static_cast<uint8_t>(version >> 24);
    v[i++] = static_cast<uint8_t>(version >> 16);
    v[i++] = static_cast<uint8_t>(version >> 8);
    v[i++] = static_cast<uint8_t>(version);
    v[i++] = CID_LEN;
    memset(v.data() + i, dcid_fill, CID_LEN);
    i += CID_LEN;
    v[i++] = CID_LEN;
    memset(v.data() + i, 0x77, CID_LEN);
    i += CID_LEN;
    if (type == 0) {
        v[i++] = 0;   // token length
    }
    const size_t len = size - i - 2;
    v[i++] = static_cast<uint8_t>(0x40 | (len >> 8));
    v[i++] = static_cast<uint8_t>(len);
    return v;
}

// A client Initial the server can open, to the DCID cid_of(dcid_fill).
std::vector<uint8_t> initial_dgram(uint8_t dcid_fill, uint64_t pn = 0)
{
    return halyx::test::sealed_client_initial(cid_of(dcid_fill), cid_of(0x77), {}, pn);
}

class EngineProcessTest : public halyx::test::EngineFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UseServerCerts()) << certs_->error();
        eng_cbs_.log_write_error = on_log;
        eng_cbs_.log_write_stats = on_log;
        eng_cbs_.set_event_timer = on_timer;
        eng_cbs_.clock = fake_clock;
        tcbs_.stateless_reset = on_reset;
        tcbs_.conn_send_packet_before_accept = on_before_accept;
        tcbs_.write_socket = on_write;
        g_resets.clear();
        g_before_accept.clear();
        g_lines.clear();
        g_timers.clear();
        g_timer_depth = g_timer_max_depth = 0;
        g_reenter = nullptr;
        g_now = 100000000;
    }
    void TearDown() override
    {
        g_reenter = nullptr;
        fnr_clock_set(nullptr);
        fnr_alt_clock_set(nullptr);
    }

    EnginePtr Make(fnr_engine_type_t type)
    {
        fnr_engine_config_t cfg;
        EXPECT_EQ(0, fnr_engine_get_default_config(&cfg, type));
        cfg.cid_len = CID_LEN;
        cfg.log_level = FNR_LOG_DEBUG;
        return NewEngine(type, &cfg, &tcbs_);
    }

    int Feed(fnr_engine_t *e, const std::vector<uint8_t> &d, uint16_t peer_port, uint64_t recv_time = 0)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(4433);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in peer = local;
        peer.sin_port = htons(peer_port);
        return fnr_engine_packet_process(e, d.data(), d.size(), reinterpret_cast<sockaddr *>(&local), sizeof(local),
                                         reinterpret_cast<sockaddr *>(&peer), sizeof(peer),
                                         recv_time != 0 ? recv_time : g_now, nullptr);
    }

    fnr_transport_callbacks_t tcbs_{};
};

// Every live connection of the engine sits in exactly one queue, and a waiting one under the
// key it was last given.
void expect_queues_sound(fnr_engine_t *e, const std::vector<fnr_cid_t> &ids)
{
    ASSERT_TRUE(fnr_engine_check_queues(e));
    for (const fnr_cid_t &id : ids) {
        fnr_conn_t *c = fnr_engine_find_conn_by_scid(e, &id);
        if (c == nullptr) {
            continue;
        }
        const bool active = (c->conn_flag & FNR_CONN_FLAG_TICKING) != 0;
        const bool waiting = (c->conn_flag & FNR_CONN_FLAG_WAIT_WAKEUP) != 0;
        ASSERT_NE(active, waiting) << "connection in no queue or flagged for both";
        fnr_pq_t *pq = active ? e->conns_active_pq : e->conns_wakeup_pq;
        auto *elem = static_cast<fnr_pq_conn_elem_t *>(fnr_pq_element(pq, c->pq_index));
        ASSERT_NE(elem, nullptr);
        ASSERT_EQ(elem->conn, c);
        if (waiting) {
            ASSERT_EQ(elem->key, c->next_tick_time);
        }
    }
}

TEST_F(EngineProcessTest, IntakeRulesForDatagramsNoConnectionClaims)
{
    struct Case {
        const char *what;
        fnr_engine_type_t engine;
        std::vector<uint8_t> dgram;
        size_t reset_size;    // 0: no reset
        bool creates;
    };
    const Case cases[] = {
        {"short header of 22 bytes: a reply would be too small", FNR_ENGINE_SERVER, short_dgram(22, 0xa1), 0, false},
        {"short header of 23 bytes", FNR_ENGINE_SERVER, short_dgram(23, 0xa2), 21, false},
        {"short header of 1200 bytes", FNR_ENGINE_SERVER, short_dgram(1200, 0xa3), 43, false},
        {"Initial in a datagram under 1200 bytes", FNR_ENGINE_SERVER, long_dgram(1199, FNR_VERSION_V1, 0, 0xa4), 0,
         false},
        {"0-RTT alone", FNR_ENGINE_SERVER, long_dgram(1200, FNR_VERSION_V1, 1, 0xa5), 0, false},
        {"Handshake for an unknown connection", FNR_ENGINE_SERVER, long_dgram(1200, FNR_VERSION_V1, 2, 0xa6), 43,
         false},
        {"unknown version under 1200 bytes", FNR_ENGINE_SERVER, long_dgram(1199, 0x1a2a3a4a, 0, 0xa7), 0, false},
        {"Initial on a client engine", FNR_ENGINE_CLIENT, long_dgram(1200, FNR_VERSION_V1, 0, 0xa8), 43, false},
        {"Initial of 1200 bytes that does not open", FNR_ENGINE_SERVER, long_dgram(1200, FNR_VERSION_V1, 0, 0xa9), 0,
         false},
        {"Initial of 1200 bytes", FNR_ENGINE_SERVER, initial_dgram(0xab), 0, true},
        {"unknown version of 1200 bytes: answered without a connection", FNR_ENGINE_SERVER,
         long_dgram(1200, 0x1a2a3a4a, 0, 0xaa), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_resets.clear();
        EnginePtr e = Make(c.engine);
        ASSERT_NE(e, nullptr);
        const int ret = Feed(e.get(), c.dgram, 5000);
        const fnr_cid_t dcid = cid_of(c.dgram[0] & 0x80 ? c.dgram[6] : c.dgram[1]);
        fnr_conn_t *conn = fnr_engine_find_conn_by_scid(e.get(), &dcid);
        EXPECT_EQ(conn != nullptr, c.creates);
        if (!c.creates) {
            EXPECT_EQ(ret, FNR_ENOCONN);
        }
        ASSERT_EQ(g_resets.size(), c.reset_size != 0 ? 1u : 0u);
        if (c.reset_size != 0) {
            const Sent &r = g_resets[0];
            EXPECT_EQ(r.bytes.size(), c.reset_size);
            EXPECT_EQ(r.bytes[0] & 0xc0, 0x40);
            uint8_t token[FNR_RESET_TOKEN_LEN];
            ASSERT_EQ(0, fnr_packet_gen_stateless_reset_token(&dcid, token, sizeof(token), e->config->reset_token_key,
                                                              e->config->reset_token_key_len));
            EXPECT_EQ(0, memcmp(r.bytes.data() + r.bytes.size() - 16, token, 16));
            // Smaller than what provoked it, so two endpoints cannot loop.
            EXPECT_LT(r.bytes.size(), c.dgram.size());
        }
        EXPECT_TRUE(fnr_engine_check_queues(e.get()));
    }
}

TEST_F(EngineProcessTest, UnknownVersionIsAnsweredWithVersionNegotiation)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    const std::vector<uint8_t> d = long_dgram(1200, 0x1a2a3a4a, 0, 0xb1);
    EXPECT_EQ(Feed(e.get(), d, 6000), FNR_ENOCONN);
    // Sent at once, and nothing stays behind.
    ASSERT_EQ(g_before_accept.size(), 1u);
    const fnr_cid_t id = cid_of(0xb1);
    EXPECT_EQ(fnr_engine_find_conn_by_scid(e.get(), &id), nullptr);
    EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq) + fnr_conns_pq_count(e->conns_wakeup_pq), 0u);
    const std::vector<uint8_t> &vn = g_before_accept.back().bytes;
    ASSERT_GE(vn.size(), 7u + 2 * CID_LEN + 4);
    EXPECT_NE(vn[0] & 0x80, 0);
    EXPECT_EQ(vn[1] | vn[2] | vn[3] | vn[4], 0);   // version 0
    // Its DCID is the client's SCID, its SCID the client's DCID.
    EXPECT_EQ(vn[5], CID_LEN);
    EXPECT_EQ(vn[6], 0x77);
    EXPECT_EQ(vn[6 + CID_LEN + 1], 0xb1);
    EXPECT_EQ(g_before_accept.back().peer_port, 6000u);
}

// A long header of a version this end does not know may carry connection IDs of up to 255
// bytes (RFC 8999 5.1); the server answers it all the same, echoing both IDs as they came
// (RFC 9000 5.2.2, 6.1). A known version with such an ID is no packet of ours and is dropped.
TEST_F(EngineProcessTest, VersionNegotiationEchoesIdsOfAnyLength)
{
    struct Case {
        const char *what;
        uint32_t version;
        size_t dcid_len, scid_len;
        bool answered;
    };
    const Case cases[] = {
        {"DCID of 21 bytes", 0x1a2a3a4a, 21, 8, true},
        {"DCID of 255 bytes", 0x1a2a3a4a, 255, 8, true},
        {"SCID of 21 bytes", 0x1a2a3a4a, 8, 21, true},
        {"both IDs of 255 bytes", 0x1a2a3a4a, 255, 255, true},
        {"version 1 with a DCID of 21 bytes", FNR_VERSION_V1, 21, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_before_accept.clear();
        g_resets.clear();
        EnginePtr e = Make(FNR_ENGINE_SERVER);
        ASSERT_NE(e, nullptr);
        std::vector<uint8_t> d = random_bytes(1200, 9);
        d[0] = 0xc3;
        for (int i = 0; i < 4; i++) d[1 + i] = static_cast<uint8_t>(c.version >> (24 - 8 * i));
        d[5] = static_cast<uint8_t>(c.dcid_len);
        memset(d.data() + 6, 0xd1, c.dcid_len);
        d[6 + c.dcid_len] = static_cast<uint8_t>(c.scid_len);
        memset(d.data() + 7 + c.dcid_len, 0x5c, c.scid_len);
        EXPECT_LT(Feed(e.get(), d, 6100), 0);
        EXPECT_TRUE(g_resets.empty());
        if (!c.answered) {
            EXPECT_TRUE(g_before_accept.empty());
            continue;
        }
        ASSERT_EQ(g_before_accept.size(), 1u);
        const std::vector<uint8_t> &vn = g_before_accept[0].bytes;
        std::vector<uint8_t> want = {0x80, 0, 0, 0, 0, static_cast<uint8_t>(c.scid_len)};
        want.insert(want.end(), c.scid_len, 0x5c);
        want.push_back(static_cast<uint8_t>(c.dcid_len));
        want.insert(want.end(), c.dcid_len, 0xd1);
        ASSERT_GE(vn.size(), want.size() + 4);
        EXPECT_EQ(std::vector<uint8_t>(vn.begin(), vn.begin() + static_cast<long>(want.size())), want);
        EXPECT_EQ((vn.size() - want.size()) % 4, 0u);
        EXPECT_LE(vn.size(), d.size());
        EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq) + fnr_conns_pq_count(e->conns_wakeup_pq), 0u);
    }
}

TEST_F(EngineProcessTest, ResetsAreRateLimitedPerPeerAndWindow)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    const uint64_t t = 200000000;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Feed(e.get(), short_dgram(100, 0xc1, i), 7000, t + i), FNR_ENOCONN);
    }
    EXPECT_EQ(g_resets.size(), 2u);
    // Another peer has its own allowance.
    EXPECT_EQ(Feed(e.get(), short_dgram(100, 0xc1), 7001, t + 3), FNR_ENOCONN);
    EXPECT_EQ(g_resets.size(), 3u);
    EXPECT_EQ(g_resets.back().peer_port, 7001u);
    // Five seconds after the counters were zeroed: allowed again.
    EXPECT_EQ(Feed(e.get(), short_dgram(100, 0xc1), 7000, t + 5000000), FNR_ENOCONN);
    EXPECT_EQ(g_resets.size(), 3u);
    EXPECT_EQ(Feed(e.get(), short_dgram(100, 0xc1), 7000, t + 5000001), FNR_ENOCONN);
    EXPECT_EQ(g_resets.size(), 4u);
    // A datagram too small to be answered does not spend the allowance.
    EnginePtr f = Make(FNR_ENGINE_SERVER);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Feed(f.get(), short_dgram(22, 0xc2), 7002, t + i), FNR_ENOCONN);
    }
    EXPECT_EQ(Feed(f.get(), short_dgram(60, 0xc2), 7002, t + 9), FNR_ENOCONN);
    EXPECT_EQ(g_resets.size(), 5u);
}

TEST_F(EngineProcessTest, StatelessResetDetection)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    fnr_conn_t *out = reinterpret_cast<fnr_conn_t *>(1);
    std::vector<uint8_t> tiny = short_dgram(20, 0xd1);
    EXPECT_EQ(fnr_engine_handle_stateless_reset(e.get(), tiny.data(), tiny.size(), g_now, &out), FNR_ECID);
    EXPECT_EQ(out, nullptr);
    std::vector<uint8_t> d = short_dgram(40, 0xd1);
    EXPECT_EQ(fnr_engine_handle_stateless_reset(e.get(), d.data(), d.size(), g_now, &out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(logged("|can't find conn with sr|"));
    // The candidate token never reaches the log.
    for (const auto &l : g_lines) {
        if (l.find("can't find conn with sr") != std::string::npos) {
            EXPECT_EQ(l.find("sr:"), std::string::npos) << l;
        }
    }

    // A token in the table whose connection does not own it: refused, and the datagram goes to
    // that connection as an ordinary one.
    ASSERT_EQ(Feed(e.get(), initial_dgram(0xd2), 8000), 0);
    const fnr_cid_t id = cid_of(0xd2);
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(e.get(), &id);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(0, fnr_insert_conns_hash(e->conns_hash_sr_token, conn, d.data() + d.size() - 16, 16));
    EXPECT_EQ(fnr_engine_handle_stateless_reset(e.get(), d.data(), d.size(), g_now, &out), FNR_EDUP);
    EXPECT_EQ(out, conn);
    EXPECT_TRUE(logged("|sr token state mismatch|"));
    ASSERT_EQ(0, fnr_remove_conns_hash(e->conns_hash_sr_token, conn, d.data() + d.size() - 16, 16));
}

TEST_F(EngineProcessTest, GarbageForAKnownConnectionDoesNotKeepItAlive)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Feed(e.get(), initial_dgram(0xe1), 9000), 0);
    const fnr_cid_t id = cid_of(0xe1);
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(e.get(), &id);
    ASSERT_NE(conn, nullptr);
    EXPECT_NE(conn->conn_flag & (FNR_CONN_FLAG_TICKING | FNR_CONN_FLAG_WAIT_WAKEUP), 0u);   // queued
    const uint64_t idle = fnr_timer_get_expire_time(conn->conn_timer_manager, FNR_TIMER_CONN_IDLE);
    ASSERT_NE(idle, 0u);
    // Later undecryptable datagrams: the idle deadline stays where it was.
    for (int i = 0; i < 3; i++) {
        g_now += 1000000;
        EXPECT_EQ(Feed(e.get(), long_dgram(1200, FNR_VERSION_V1, 0, 0xe1, 10 + i), 9000), 0);
        conn = fnr_engine_find_conn_by_scid(e.get(), &id);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(fnr_timer_get_expire_time(conn->conn_timer_manager, FNR_TIMER_CONN_IDLE), idle);
    }
    fnr_engine_main_logic(e.get());
    expect_queues_sound(e.get(), {id});
    conn = fnr_engine_find_conn_by_scid(e.get(), &id);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->next_tick_time, fnr_conn_next_wakeup_time(conn));
    EXPECT_FALSE(g_timers.empty());
    // Past the idle deadline the connection ends and is destroyed.
    g_now = idle + 1;
    fnr_engine_main_logic(e.get());
    EXPECT_EQ(fnr_engine_find_conn_by_scid(e.get(), &id), nullptr);
    EXPECT_TRUE(fnr_engine_check_queues(e.get()));
}

TEST_F(EngineProcessTest, ConnLogicLeavesTheConnectionInOneQueueUnderItsCurrentKey)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Feed(e.get(), initial_dgram(0xf1), 9100), 0);
    const fnr_cid_t id = cid_of(0xf1);
    fnr_engine_main_logic(e.get());
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(e.get(), &id);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->conn_flag & FNR_CONN_FLAG_WAIT_WAKEUP, 0u);
    const uint64_t old_key = conn->next_tick_time;

    // A timer armed before the old key: the run re-keys the connection by it.
    fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_CONN_QUEUE_FINISH, g_now, 1000);
    ASSERT_LT(g_now + 1000, old_key);
    fnr_engine_conn_logic(e.get(), conn);
    expect_queues_sound(e.get(), {id});
    EXPECT_EQ(conn->next_tick_time, g_now + 1000);
    EXPECT_EQ(fnr_engine_wakeup_after(e.get()), 1000u);

    // Run from the active queue (the datagram-send road): it ends in the wake-up queue only.
    fnr_engine_remove_wakeup_queue(e.get(), conn);
    ASSERT_EQ(0, fnr_engine_add_active_queue(e.get(), conn));
    fnr_engine_conn_logic(e.get(), conn);
    expect_queues_sound(e.get(), {id});
    EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq), 0u);
    EXPECT_EQ(fnr_conns_pq_count(e->conns_wakeup_pq), 1u);
    EXPECT_EQ(conn->conn_flag & FNR_CONN_FLAG_TICKING, 0u);

    // A connection without any armed timer waits with key 0 and the next main logic destroys it.
    for (uint32_t t = FNR_TIMER_FIRST_CONN_TYPE; t < FNR_TIMER_TYPE_N; t++) {
        fnr_timer_unset(conn->conn_timer_manager, static_cast<fnr_timer_type_t>(t));
    }
    for (fnr_list_head_t *n = conn->conn_paths_list.next; n != &conn->conn_paths_list; n = n->next) {
        fnr_path_t *p = fnr_path_from_link(n);
        for (uint32_t t = 0; t < FNR_TIMER_FIRST_CONN_TYPE; t++) {
            fnr_timer_unset(&p->send_ctl->ctl_timer_manager, static_cast<fnr_timer_type_t>(t));
        }
    }
    ASSERT_EQ(fnr_conn_next_wakeup_time(conn), 0u);
    {
        fnr_engine_conn_logic(e.get(), conn);
        EXPECT_EQ(conn->next_tick_time, 0u);
        expect_queues_sound(e.get(), {id});
        fnr_engine_main_logic(e.get());
        EXPECT_EQ(fnr_engine_find_conn_by_scid(e.get(), &id), nullptr);
    }
}

TEST_F(EngineProcessTest, MainLogicCalledFromItsOwnCallbackReturnsAtOnce)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Feed(e.get(), initial_dgram(0x91), 9200), 0);
    g_reenter = e.get();
    fnr_engine_main_logic(e.get());
    EXPECT_EQ(g_timer_max_depth, 1);
    EXPECT_TRUE(logged("|engine is running|"));
    EXPECT_EQ(e->eng_flags & FNR_ENG_FLAG_RUNNING, 0u);
    const fnr_cid_t id = cid_of(0x91);
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(e.get(), &id);
    ASSERT_NE(conn, nullptr);
    g_lines.clear();
    fnr_engine_conn_logic(e.get(), conn);   // its timer callback re-enters both calls
    EXPECT_EQ(g_timer_max_depth, 1);
    EXPECT_TRUE(logged("|engine is running|"));
    expect_queues_sound(e.get(), {id});
}

TEST_F(EngineProcessTest, QueueRuleHoldsThroughRandomSteps)
{
    EnginePtr e = Make(FNR_ENGINE_SERVER);
    ASSERT_NE(e, nullptr);
    std::vector<fnr_cid_t> ids;
    for (int i = 0; i < 16; i++) {
        ids.push_back(cid_of(static_cast<uint8_t>(0x10 + i)));
        ASSERT_EQ(Feed(e.get(), initial_dgram(static_cast<uint8_t>(0x10 + i)), 10000 + i), 0);
    }
    std::mt19937 rng(12345);
    for (int step = 0; step < 400; step++) {
        SCOPED_TRACE(step);
        const fnr_cid_t &id = ids[rng() % ids.size()];
        fnr_conn_t *c = fnr_engine_find_conn_by_scid(e.get(), &id);
        switch (rng() % 7) {
        case 0:
            fnr_engine_main_logic(e.get());
            break;
        case 1:
            fnr_engine_main_logic_deferred(e.get());
            break;
        case 2:
            if (c != nullptr) {
                fnr_engine_conn_logic(e.get(), c);
                EXPECT_EQ(c->next_tick_time, fnr_conn_next_wakeup_time(c));
            }
            break;
        case 3:
            if (c != nullptr) {
                fnr_timer_set(c->conn_timer_manager, FNR_TIMER_CONN_QUEUE_FINISH, g_now, rng() % 3000000);
            }
            break;
        case 4:
            (void)Feed(e.get(), long_dgram(1200, FNR_VERSION_V1, 0, id.cid_buf[0], step), 10000 + id.cid_buf[0]);
            break;
        case 5:
            if (c != nullptr) {
                fnr_engine_remove_wakeup_queue(e.get(), c);
                ASSERT_EQ(0, fnr_engine_add_active_queue(e.get(), c));
            }
            break;
        default:
            g_now += rng() % 2000000;
            break;
        }
        expect_queues_sound(e.get(), ids);
    }
    // Everything ends with the idle timeouts.
    g_now += 60000000;
    fnr_engine_main_logic(e.get());
    fnr_engine_main_logic(e.get());
    for (const fnr_cid_t &id : ids) {
        EXPECT_EQ(fnr_engine_find_conn_by_scid(e.get(), &id), nullptr);
    }
}

// ---- spoofed floods ----------------------------------------------------------------------------

namespace flood {

std::vector<uint8_t> with_dcid(std::vector<uint8_t> d, uint32_t i)
{
    memcpy(d.data() + 6, &i, sizeof(i));
    return d;
}

// Bytes the process holds on its heap now (the sanitizer's count under ASan, else malloc's).
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

size_t g_sent = 0;   // counted, not kept: kept copies would be counted as the server's memory
ssize_t count_send(const uint8_t *, size_t size, const sockaddr *, uint32_t, void *)
{
    g_sent++;
    return static_cast<ssize_t>(size);
}
ssize_t count_reset(const uint8_t *, size_t size, const sockaddr *, uint32_t, const sockaddr *, uint32_t, void *)
{
    g_sent++;
    return static_cast<ssize_t>(size);
}

int g_decide_calls = 0;
int decide_retry(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *)
{
    g_decide_calls++;
    return 1;
}

int g_admit_calls = 0;
int turn_away(fnr_engine_t *, const sockaddr *peer, uint32_t peer_len, void *)
{
    g_admit_calls += peer != nullptr && peer_len != 0 ? 1 : 0;
    return 1;
}

}  // namespace flood

// Datagrams from forged sources that nothing can answer leave no connection behind: an unknown
// version gets Version Negotiation without one, an Initial that does not open is dropped with
// its connection, and an Initial answered with a Retry keeps nothing until the client returns
// with the token, and an Initial that would open is turned away by the application before any
// connection is made (first_initial_admit). Each kind is fed 2000 times with fresh DCIDs; the heap after equals the heap
// before within a small margin (a kept connection is about 20 KB, so 2000 would be ~40 MB), no
// connection is queued, and the server sends at most one datagram per datagram received.
TEST_F(EngineProcessTest, SpoofedFloodsLeaveMemoryFlat)
{
    struct Case {
        const char *what;
        bool retry;
        std::vector<uint8_t> (*make)(uint32_t i);
        size_t answers_per_dgram;   // datagrams the server sends for each one received
        int decide_calls;
        bool turned_away = false;   // first_initial_admit answers 1
    };
    // Every datagram gets a fresh DCID (its first four bytes are the datagram's index).
    const Case cases[] = {
        {"unknown version", false, [](uint32_t i) { return flood::with_dcid(long_dgram(1200, 0x1a2a3a4a, 0, 0, i), i); }, 1,
         0},
        {"Initial that does not open", false,
         [](uint32_t i) { return flood::with_dcid(long_dgram(1200, FNR_VERSION_V1, 0, 0, i), i); }, 0, 0},
        {"Initial answered with Retry", true,
         [](uint32_t i) {
             fnr_cid_t d = cid_of(0);
             memcpy(d.cid_buf, &i, sizeof(i));
             return halyx::test::sealed_client_initial(d, cid_of(0x77));
         },
         1, 1},
        {"Initial turned away before its connection", false,
         [](uint32_t i) {
             fnr_cid_t d = cid_of(0);
             memcpy(d.cid_buf, &i, sizeof(i));
             return halyx::test::sealed_client_initial(d, cid_of(0x77));
         },
         0, 0, true},
    };
    constexpr uint32_t kWarm = 50;
    constexpr uint32_t kFlood = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcbs_.retry_decide = c.retry ? flood::decide_retry : nullptr;
        tcbs_.first_initial_admit = c.turned_away ? flood::turn_away : nullptr;
        eng_cbs_.log_write_error = nullptr;   // kept log lines would be counted as the server's memory
        eng_cbs_.log_write_stats = nullptr;
        tcbs_.conn_send_packet_before_accept = flood::count_send;
        tcbs_.stateless_reset = flood::count_reset;
        EnginePtr e = Make(FNR_ENGINE_SERVER);
        ASSERT_NE(e, nullptr);
        flood::g_decide_calls = 0;
        flood::g_admit_calls = 0;
        auto feed_range = [&](uint32_t from, uint32_t to) {
            for (uint32_t i = from; i < to; i++) {
                const std::vector<uint8_t> d = c.make(i);
                EXPECT_EQ(Feed(e.get(), d, static_cast<uint16_t>(20000 + i % 20000)), FNR_ENOCONN);
            }
            fnr_engine_main_logic(e.get());
        };
        feed_range(0, kWarm);   // lazily made engine state settles
        flood::g_sent = 0;
        const size_t before = flood::heap_in_use();
        feed_range(kWarm, kWarm + kFlood);
        const size_t after = flood::heap_in_use();
        const size_t sent = flood::g_sent;
        std::printf("[%s] heap before %zu, after %zu (%+lld bytes); %zu datagrams sent for %u received\n", c.what,
                    before, after, static_cast<long long>(after) - static_cast<long long>(before), sent, kFlood);
        EXPECT_LT(after, before + 64 * 1024);
        EXPECT_EQ(sent, c.answers_per_dgram * kFlood);
        EXPECT_EQ(flood::g_decide_calls, c.decide_calls * static_cast<int>(kWarm + kFlood));
        EXPECT_EQ(flood::g_admit_calls, c.turned_away ? static_cast<int>(kWarm + kFlood) : 0);
        EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq) + fnr_conns_pq_count(e->conns_wakeup_pq), 0u);
    }
}

}  // namespace

// ---- a stateless reset for a known connection, on a live pair ------------------------------------

namespace reset_live {

using halyx::test::MpLiveTest;

class KnownConnReset : public MpLiveTest {
protected:
    // A datagram that looks like a short-header packet to the client's current ID and ends with
    // `token`: it finds the connection, and nothing in it opens.
    int feed_client(fnr_conn_t *c, const uint8_t token[FNR_RESET_TOKEN_LEN])
    {
        std::vector<uint8_t> d = random_bytes(60, 7);
        d[0] = static_cast<uint8_t>(0x40 | (d[0] & 0x3f));
        const fnr_cid_t &own = c->scid_set->user_cid;
        memcpy(d.data() + 1, own.cid_buf, own.cid_len);
        memcpy(d.data() + d.size() - FNR_RESET_TOKEN_LEN, token, FNR_RESET_TOKEN_LEN);
        halyx::test::MpLink &l = client_.links()[0];
        return fnr_engine_packet_process(client_.engine(), d.data(), d.size(),
                                         reinterpret_cast<const sockaddr *>(&l.local), l.local_len,
                                         reinterpret_cast<const sockaddr *>(&l.dest), l.dest_len, fnr_clock_now(),
                                         &client_);
    }
    fnr_cid_node_t *node_in(fnr_conn_t *c, fnr_cid_state_t state)
    {
        for (fnr_cid_node_t *n = c->dcid_set->inner_set_head->cid_head; n != nullptr; n = n->next) {
            if (n->state == state) return n;
        }
        return nullptr;
    }
};

// RFC 9000 10.3.1: a datagram that fails to open on a known connection is checked for a reset
// too, but only against the tokens of the peer's IDs in use; those of IDs never used or
// retired, and any other 16 bytes, leave the connection alone.
TEST_F(KnownConnReset, OnlyATokenOfAnIdInUseResetsTheConnection)
{
    const fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
    start(s);
    fnr_conn_t *c = handshake(s, false);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(loop_.run_until([&] { return fnr_cid_set_get_unused_cnt(c->dcid_set, 0) >= 2; }, 3000))
        << "the server's NEW_CONNECTION_IDs did not arrive";
    fnr_cid_node_t *in_use = node_in(c, FNR_CID_USED);
    fnr_cid_node_t *unused = node_in(c, FNR_CID_UNUSED);
    ASSERT_NE(nullptr, in_use);
    ASSERT_NE(nullptr, unused);
    fnr_cid_node_t *retired = unused->next != nullptr && unused->next->state == FNR_CID_UNUSED ? unused->next : nullptr;
    ASSERT_NE(nullptr, retired);
    ASSERT_EQ(0, fnr_cid_switch_to_next_state(c->dcid_set, retired, FNR_CID_RETIRED, 0));
    uint8_t other[FNR_RESET_TOKEN_LEN];
    memcpy(other, in_use->cid.sr_token, sizeof(other));
    other[0] ^= 0x80;

    struct Case {
        const char *name;
        const uint8_t *token;
        bool resets;
    };
    const Case cases[] = {
        {"16 bytes that are no token", other, false},
        {"the token of an ID never used", unused->cid.sr_token, false},
        {"the token of a retired ID", retired->cid.sr_token, false},
        {"the token of the ID in use", in_use->cid.sr_token, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        uint8_t token[FNR_RESET_TOKEN_LEN];
        memcpy(token, tc.token, sizeof(token));
        (void)feed_client(c, token);
        EXPECT_EQ(c->conn_state, tc.resets ? FNR_CONN_STATE_DRAINING : FNR_CONN_STATE_ESTABED);
        EXPECT_EQ(c->conn_err, tc.resets ? static_cast<uint64_t>(FNR_CONN_ERR_STATELESS_RESET) : 0u);
    }
}

}  // namespace reset_live

// ---- receive time 0 -----------------------------------------------------------------------------

namespace recv_time_now {

using namespace fuzz_harness;

void deliver_at(Endpoint &to, Wire &from, const sockaddr_in &local, const sockaddr_in &peer, uint64_t recv_time)
{
    while (!from.queue.empty()) {
        std::vector<uint8_t> d = std::move(from.queue.front());
        from.queue.pop_front();
        (void)fnr_engine_packet_process(to.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&local),
                                        sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer),
                                        recv_time, &to);
    }
}

// A pair in memory whose every datagram is handed over with receive time FNR_RECV_TIME_NOW (0)
// behaves as one given the engine's clock: the handshake completes and no idle deadline lies in
// the past (taken literally, 0 would end each connection at its next run).
TEST(RecvTimeNow, ZeroStandsForTheTimeOfTheCall)
{
    for (const bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "receive time 0" : "receive time from the clock");
        Pair p;
        ASSERT_TRUE(start_pair(p, [](fnr_engine_config_t &, fnr_conn_settings_t &) {}));
        Endpoint &client = p.client, &server = p.server;
        for (int i = 0; i < 16 && !(client.handshake_done && server.handshake_done); ++i) {
            deliver_at(server, client.wire, kServerAddr, kClientAddr, zero ? FNR_RECV_TIME_NOW : clock_now());
            fnr_engine_main_logic(server.engine);
            deliver_at(client, server.wire, kClientAddr, kServerAddr, zero ? FNR_RECV_TIME_NOW : clock_now());
            fnr_engine_main_logic(client.engine);
            advance(1000);
        }
        EXPECT_TRUE(client.handshake_done && server.handshake_done);
        // A second later, with both idle timers running, both connections are still there.
        advance(1000000);
        fnr_engine_main_logic(server.engine);
        fnr_engine_main_logic(client.engine);
        EXPECT_FALSE(server.conn_closed);
        EXPECT_FALSE(client.conn_closed);
        ASSERT_NE(nullptr, server.conn);
        EXPECT_EQ(server.conn->conn_state, FNR_CONN_STATE_ESTABED);
        EXPECT_GT(fnr_timer_get_expire_time(server.conn->conn_timer_manager, FNR_TIMER_CONN_IDLE), clock_now());
        destroy_pair(p);
    }
    fnr_clock_set(nullptr);
}

}  // namespace recv_time_now

// ---- datagrams of a handshake -------------------------------------------------------------------

namespace handshake_datagrams {

using namespace fuzz_harness;

// A handshake between two engines until both have confirmed it and nothing is in flight. The
// ACK of each Initial and Handshake flight leaves with the answer to it; the server's
// HANDSHAKE_DONE, NEW_TOKEN and first new connection ID share one 1-RTT packet, and the
// client's ACK of them rides its first new connection ID:
//   client  Initial (ClientHello) | Initial (ACK) | Handshake (ACK, Finished) | 1-RTT (ACK, ID) | 1-RTT (ID)
//   server  Initial (ACK, ServerHello) | Handshake flight | 1-RTT (ticket) | 1-RTT (HANDSHAKE_DONE,
//           NEW_TOKEN, ID) | 1-RTT (ID) | 1-RTT (ACK)
// Every 1-RTT packet above is a datagram of its own; the Handshake flight of a full handshake
// (certificate chain) takes as many datagrams as its size needs.
TEST(HandshakeDatagrams, AcksAndControlFramesRideOtherPackets)
{
    Pair p;
    ASSERT_TRUE(build_pair(p, [](fnr_engine_config_t &, fnr_conn_settings_t &) {}));
    EXPECT_LE(p.client.wire.written, 5u);
    EXPECT_LE(p.server.wire.written, 6u);
    destroy_pair(p);
    fnr_clock_set(nullptr);
}

}  // namespace handshake_datagrams
