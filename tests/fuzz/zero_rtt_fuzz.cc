// Fuzz target for 0-RTT packets at a server: the frames a resuming client (or anyone replaying
// its first flight) can send before the handshake completes.
//
// A client and a server engine are joined in memory and complete one full handshake, which
// leaves the client a session ticket that allows early data and the server's remembered
// transport parameters. For every input the client connects again with them (its connection
// IDs from a counter that restarts with the input), its Initial goes to the server followed by
// one 0-RTT packet whose payload is the input, sealed with the client's own 0-RTT keys and its
// next packet number. A few rounds let the server accept or reject early data and the handshake
// go on; then the clock jumps so every timer fires and both connections end. The engines serve
// input after input while both are empty at the end of each (the server's ticket keys must
// outlive the ticket); otherwise, when replaying files, with HALYX_FUZZ_FRESH_ENGINE=1, or once
// the ticket is half an hour old, both are made again with a new ticket. Logs: input_log_level.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/common/pq.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/crypto.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/fuzz/engine_reuse.h"
#include "tests/fuzz/packet_seal.h"

namespace {

using namespace fuzz_harness;

constexpr size_t kMaxPayload = 1100;
constexpr auto kTicketAge = std::chrono::minutes(30);

auto no_tweak = [](fnr_engine_config_t &, fnr_conn_settings_t &) {};

bool g_fresh = false;
Pair g_pair;
bool g_live = false;
std::string g_session, g_tparams;
std::chrono::steady_clock::time_point g_ticket_time;

// Runs both engines' timers to the end, so that every connection is gone.
void run_out(Pair &p)
{
    for (uint64_t step : {3000000ull, 300000000ull}) {
        advance(step);
        fnr_engine_main_logic(p.server.engine);
        fnr_engine_main_logic(p.client.engine);
        p.server.wire.queue.clear();
        p.client.wire.queue.clear();
    }
}

// Engines with a ticket: a full handshake, the ticket and parameters kept, both engines emptied.
bool make_engines()
{
    if (!build_pair(g_pair, no_tweak)) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {   // the ticket follows the handshake
        shuttle(g_pair);
        advance(1000);
    }
    g_session = g_pair.client.session;
    g_tparams = g_pair.client.tparams;
    g_ticket_time = std::chrono::steady_clock::now();
    run_out(g_pair);
    if (g_session.empty() || g_tparams.empty() || !engine_empty(g_pair.client.engine) ||
        !engine_empty(g_pair.server.engine)) {
        destroy_pair(g_pair);
        return false;
    }
    return true;
}

// The resuming client's connection, its first flight queued.
fnr_conn_t *resume(Pair &p)
{
    fnr_conn_ssl_config_t ssl{};
    ssl.session_ticket_data = g_session.data();
    ssl.session_ticket_len = g_session.size();
    ssl.transport_parameter_data = g_tparams.data();
    ssl.transport_parameter_data_len = g_tparams.size();
    fnr_conn_t *c = fnr_client_connect(p.client.engine, &p.client.settings, nullptr, 0, "localhost", 0, &ssl, kAlpn,
                                       reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr),
                                       &p.client);
    if (c != nullptr) {
        fnr_engine_main_logic(p.client.engine);
    }
    return c;
}

// Seals payload as one 0-RTT packet of conn (its next application packet number). 0 or a code.
int seal_0rtt(fnr_conn_t *conn, const uint8_t *payload, size_t len, std::vector<uint8_t> &out)
{
    if (conn->pkt_crypto.crypto[FNR_ENC_LEV_0RTT] == nullptr) {
        return -1;
    }
    return seal_long_header(conn, FNR_PTYPE_0RTT, FNR_PNS_APP_DATA, FNR_VERSION_IDX_V1, payload, len, out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)certs();
    g_fresh = wants_fresh_engine(argc, argv);
    // The client must resume with 0-RTT keys, or the target tests nothing.
    if (!make_engines()) {
        fprintf(stderr, "zero_rtt_fuzz: no session ticket from the first handshake\n");
        abort();
    }
    g_pair.client.cids.next = g_pair.server.cids.next = 1000;
    fnr_conn_t *c = resume(g_pair);
    if (c == nullptr || c->pkt_crypto.crypto[FNR_ENC_LEV_0RTT] == nullptr ||
        !fnr_crypto_is_key_ready(c->pkt_crypto.crypto[FNR_ENC_LEV_0RTT], FNR_CRYPTO_TX)) {
        fprintf(stderr, "zero_rtt_fuzz: the resuming client has no 0-RTT keys\n");
        abort();
    }
    run_out(g_pair);
    destroy_pair(g_pair);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxPayload) {
        return 0;
    }
    if (g_live && std::chrono::steady_clock::now() - g_ticket_time > kTicketAge) {
        destroy_pair(g_pair);
        g_live = false;
    }
    if (!g_live) {
        if (!make_engines()) {
            abort();
        }
        g_live = true;
    }
    Pair &p = g_pair;
    p.client.cids.next = 0;   // the same IDs for every input
    p.server.cids.next = 0;
    const uint32_t level = input_log_level(data, size);
    fnr_engine_set_log_level(p.client.engine, level);
    fnr_engine_set_log_level(p.server.engine, level);
    fnr_conn_t *c = resume(p);
    if (c == nullptr) {
        abort();
    }
    std::vector<uint8_t> pkt;
    if (seal_0rtt(c, data, size, pkt) != 0) {
        abort();
    }
    p.client.wire.queue.push_back(std::move(pkt));
    for (int i = 0; i < 3; ++i) {
        shuttle(p);
        advance(1000);
    }
    run_out(p);
    if (g_fresh || !engine_empty(p.client.engine) || !engine_empty(p.server.engine)) {
        destroy_pair(p);
        g_live = false;
    }
    return 0;
}
