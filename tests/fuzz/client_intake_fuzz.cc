// Fuzz target for a client engine's packet intake: what a hostile or broken server (or anyone
// who can see the client's Initial) can send back before the handshake completes: Retry,
// Version Negotiation, the server's Initial and Handshake packets, stateless resets.
//
// Each input is a run of datagrams in engine_intake's record format (a 2-byte big-endian header:
// bits 0..13 the length, cut to what is left; bit 14 from a second server address). For every
// input the client connects anew (its connection IDs come from a counter that restarts with the
// input, so its Initial DCID, its SCID and the Retry integrity tag over them are the same every
// time), its first flight is dropped, the datagrams arrive 1 ms apart, and the clock then jumps
// so every timer fires and the connection ends. One client engine serves input after input while
// it is empty at the end of each (a fresh one per input when replaying files or with
// HALYX_FUZZ_FRESH_ENGINE=1). Logs: input_log_level.
//
// Seeds: HALYX_FUZZ_SEED_DIR=<dir> writes real server answers to the client's first Initial:
// the server's Initial and Handshake flight, a Retry, and a Version Negotiation (the server's
// answer to the same Initial under an unknown version).
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/common/pq.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/engine.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/fuzz/engine_reuse.h"

namespace {

using namespace fuzz_harness;

constexpr uint16_t kAltServer = 0x4000;
const sockaddr_in kServer2 = addr_v4(0x7f000002, 4433);

auto no_tweak = [](fnr_engine_config_t &, fnr_conn_settings_t &) {};

ReusedEngine g_client;

fnr_conn_t *connect(Endpoint &client)
{
    fnr_conn_ssl_config_t ssl{};
    return fnr_client_connect(client.engine, &client.settings, nullptr, 0, "localhost", 0, &ssl, kAlpn,
                              reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr), &client);
}

void put_record(std::vector<uint8_t> &out, const std::vector<uint8_t> &dgram, uint16_t flags = 0)
{
    const uint16_t h = static_cast<uint16_t>(flags | (dgram.size() & kLenMask));
    out.push_back(static_cast<uint8_t>(h >> 8));
    out.push_back(static_cast<uint8_t>(h));
    out.insert(out.end(), dgram.begin(), dgram.end());
}

void write_file(const std::string &dir, const char *name, const std::vector<uint8_t> &data)
{
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "client_intake_fuzz: cannot write %s\n", path.c_str());
        return;
    }
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// What a server engine (Retry on or off) answers to the client's first Initial `initial`, as
// records; `version` nonzero rewrites the Initial's version first.
std::vector<uint8_t> server_answer(const std::vector<uint8_t> &initial, bool retry, uint32_t version)
{
    Endpoint server;
    server.retry = retry;
    if (make_engine(FNR_ENGINE_SERVER, &server, 0x5e, no_tweak) == nullptr) {
        return {};
    }
    std::vector<uint8_t> d = initial;
    if (version != 0) {
        for (int k = 0; k < 4; ++k) d[1 + k] = static_cast<uint8_t>(version >> (8 * (3 - k)));
    }
    (void)fnr_engine_packet_process(server.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&kServerAddr),
                                    sizeof(kServerAddr), reinterpret_cast<const sockaddr *>(&kClientAddr),
                                    sizeof(kClientAddr), clock_now(), &server);
    fnr_engine_main_logic(server.engine);
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &a : server.wire.queue) put_record(out, a);
    fnr_engine_destroy(server.engine);
    return out;
}

void write_seeds(const std::string &dir)
{
    Endpoint client;
    g_now = kStartTime;
    if (make_engine(FNR_ENGINE_CLIENT, &client, 0xc1, no_tweak) == nullptr || connect(client) == nullptr) {
        abort();
    }
    fnr_engine_main_logic(client.engine);
    if (client.wire.queue.empty()) {
        fprintf(stderr, "client_intake_fuzz: no client Initial captured\n");
        abort();
    }
    const std::vector<uint8_t> initial = client.wire.queue.front();
    fnr_engine_destroy(client.engine);
    const struct {
        const char *name;
        bool retry;
        uint32_t version;
    } seeds[] = {{"server_flight", false, 0}, {"retry", true, 0}, {"version_negotiation", false, 0x1a2a3a4a}};
    for (const auto &sd : seeds) {
        const std::vector<uint8_t> rec = server_answer(initial, sd.retry, sd.version);
        if (rec.empty()) {
            fprintf(stderr, "client_intake_fuzz: no server answer for %s\n", sd.name);
            abort();
        }
        write_file(dir, sd.name, rec);
    }
    fprintf(stderr, "client_intake_fuzz: seeds written to %s\n", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)certs();
    g_client.fresh = wants_fresh_engine(argc, argv);
    if (const char *dir = getenv("HALYX_FUZZ_SEED_DIR"); dir != nullptr && *dir != '\0') {
        write_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Endpoint &client = g_client.take(FNR_ENGINE_CLIENT, 0xc1);   // the same IDs, Initial DCID among them
    fnr_engine_set_log_level(client.engine, input_log_level(data, size));
    if (connect(client) == nullptr) {
        abort();
    }
    fnr_engine_main_logic(client.engine);

    for_each_record(data, size, [&](const uint8_t *bytes, size_t len, uint16_t h) {
        const sockaddr_in &from = (h & kAltServer) != 0 ? kServer2 : kServerAddr;
        std::vector<uint8_t> dgram(bytes, bytes + len);   // exactly its size, for ASan
        (void)fnr_engine_packet_process(client.engine, dgram.data(), dgram.size(),
                                        reinterpret_cast<const sockaddr *>(&kClientAddr), sizeof(kClientAddr),
                                        reinterpret_cast<const sockaddr *>(&from), sizeof(from), clock_now(), &client);
    });
    g_client.settle();
    return 0;
}
