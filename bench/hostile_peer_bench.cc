// What a hostile peer costs a server, run by hand: build/release/bench/hostile_peer_bench
//
// SpoofedFlood: datagrams from forged sources into a server engine, each with a fresh DCID (an
// unknown version, an Initial that does not open, an Initial answered with a Retry). Reports the
// heap the server holds afterwards against before the flood (mallinfo2), the connections left in
// its queues, and the datagrams it sent per datagram received.
//
// CidLookup: the cost of finding a connection's own ID in its set, as a short-header packet
// does, after N rotations by the peer (each retires the ID in use; retired IDs are removed when
// their time passes). Reports the nodes the set holds; the time per lookup stays flat in N.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/cid.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/timer.h"
#include "tests/support/peer_engine.h"
#include "tests/support/test_certs.h"

namespace {

uint64_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

uint64_t g_sent = 0;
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
int always_retry(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 1; }
void no_timer(uint64_t, void *) {}

// A long-header datagram of 1200 bytes: random payload after the header of `version`.
std::vector<uint8_t> forged(uint32_t version, uint32_t i, std::mt19937 &rng)
{
    std::vector<uint8_t> d(1200);
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    d[0] = 0xc3;   // Initial
    d[1] = static_cast<uint8_t>(version >> 24);
    d[2] = static_cast<uint8_t>(version >> 16);
    d[3] = static_cast<uint8_t>(version >> 8);
    d[4] = static_cast<uint8_t>(version);
    d[5] = 8;
    memcpy(&d[6], &i, sizeof(i));   // a fresh DCID
    d[14] = 8;
    d[23] = 0;                        // no token
    d[24] = 0x40 | ((1200 - 26) >> 8);
    d[25] = static_cast<uint8_t>(1200 - 26);
    return d;
}

void SpoofedFlood(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));   // 0 unknown version, 1 undecryptable, 2 Retry
    static halyx::test::TestCerts certs;
    if (!certs.ok()) {
        state.SkipWithError(certs.error().c_str());
        return;
    }
    fnr_engine_config_t cfg;
    if (fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER) != 0) {
        state.SkipWithError("config");
        return;
    }
    cfg.cid_len = 8;
    cfg.log_level = FNR_LOG_FATAL;
    std::string cert = certs.server_cert(), key = certs.server_key();
    fnr_engine_ssl_config_t ssl = halyx::test::peer_engine_ssl(FNR_ENGINE_SERVER, cert, key);
    fnr_engine_callbacks_t ecb{};
    ecb.set_event_timer = no_timer;
    fnr_transport_callbacks_t tcb{};
    tcb.conn_send_packet_before_accept = count_send;
    tcb.write_socket = count_send;
    tcb.stateless_reset = count_reset;
    if (kind == 2) tcb.retry_decide = always_retry;
    fnr_engine_t *engine = fnr_engine_create(FNR_ENGINE_SERVER, &cfg, &ssl, &ecb, &tcb, nullptr);
    if (engine == nullptr) {
        state.SkipWithError("engine");
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(4433);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 rng(7);
    const uint32_t version = kind == 0 ? 0x1a2a3a4au : 0x00000001u;
    uint32_t index = 0;
    auto feed = [&](uint32_t n) {
        for (uint32_t k = 0; k < n; k++, index++) {
            std::vector<uint8_t> d = forged(version, index, rng);
            sockaddr_in peer = local;
            peer.sin_addr.s_addr = htonl(0x0a000000u | (index & 0xffffff));   // forged sources
            peer.sin_port = htons(static_cast<uint16_t>(1024 + index % 60000));
            (void)fnr_engine_packet_process(engine, d.data(), d.size(), reinterpret_cast<sockaddr *>(&local),
                                            sizeof(local), reinterpret_cast<sockaddr *>(&peer), sizeof(peer), 0,
                                            nullptr);
        }
        fnr_engine_main_logic(engine);
    };
    feed(200);   // what an engine sets up once
    const uint64_t before = heap_in_use();
    g_sent = 0;
    uint64_t received = 0;
    for (auto _ : state) {
        feed(1000);
        received += 1000;
    }
    const uint64_t after = heap_in_use();
    state.counters["heap_growth_bytes"] = static_cast<double>(after) - static_cast<double>(before);
    state.counters["heap_growth_per_dgram"] =
        (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(received);
    state.counters["sent_per_recv"] = static_cast<double>(g_sent) / static_cast<double>(received);
    state.counters["conns_queued"] =
        static_cast<double>(fnr_conns_pq_count(engine->conns_active_pq) + fnr_conns_pq_count(engine->conns_wakeup_pq));
    state.SetItemsProcessed(static_cast<int64_t>(received));
    fnr_engine_destroy(engine);
}
BENCHMARK(SpoofedFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(20)->Unit(benchmark::kMillisecond);

struct RetireCtx {
    fnr_cid_set_t *set;
    fnr_timer_manager_t *timers;
};

void retire_timeout(fnr_timer_type_t, uint64_t now, void *arg)
{
    auto *c = static_cast<RetireCtx *>(arg);
    fnr_cid_set_remove_retired(c->set, now, c->timers, nullptr);
}

void CidLookup(benchmark::State &state)
{
    const uint64_t rotations = static_cast<uint64_t>(state.range(0));
    fnr_cid_set_t set;
    fnr_cid_set_init(&set);
    if (fnr_cid_set_add_path(&set, 0) != 0) {
        state.SkipWithError("set");
        return;
    }
    auto make = [](uint64_t seq) {
        fnr_cid_t c{};
        c.cid_len = 8;
        memcpy(c.cid_buf, &seq, sizeof(seq));
        c.cid_seq_num = seq;
        return c;
    };
    fnr_timer_handler_pt handlers[FNR_TIMER_TYPE_N] = {};
    handlers[FNR_TIMER_RETIRE_CID] = retire_timeout;
    fnr_timer_manager_t timers;
    RetireCtx ctx{&set, &timers};
    fnr_timer_manager_init(&timers, nullptr, &ctx, handlers);
    fnr_cid_t cur = make(0);
    (void)fnr_cid_set_insert_cid(&set, &cur, FNR_CID_USED, 8, 0);
    uint64_t now = 1;
    for (uint64_t seq = 1; seq <= rotations; seq++) {
        fnr_cid_t next = make(seq);
        (void)fnr_cid_set_insert_cid(&set, &next, FNR_CID_USED, 8, 0);
        fnr_cid_t probe = cur;
        fnr_cid_node_t *old = fnr_cid_set_search_cid(&set, &probe);
        (void)fnr_cid_set_retire_node(&set, old, now, 10, &timers, nullptr);
        now += 40;   // retire time is 3 x 10 after the retirement
        fnr_timer_manager_expire(&timers, now);
        cur = next;
    }
    for (auto _ : state) {
        fnr_cid_t probe = cur;
        benchmark::DoNotOptimize(fnr_cid_set_search_cid(&set, &probe));
    }
    state.counters["nodes"] = static_cast<double>(fnr_cid_set_count_nodes(&set));
    fnr_cid_set_destroy(&set);
}
BENCHMARK(CidLookup)->Arg(0)->Arg(10000);

}  // namespace
