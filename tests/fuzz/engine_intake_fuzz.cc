// Fuzz target for a server engine's packet intake: everything a hostile peer can put into UDP
// datagrams before any key is shared, from the first byte of a datagram through header parsing,
// connection lookup and creation, Initial decryption, TLS and the server's answers.
//
// Each input is a run of datagrams, each one a 2-byte big-endian record header followed by its
// bytes: bits 0..13 of the header are the datagram length (cut to what is left of the input),
// bit 14 makes the datagram come from the second peer address and bit 15 sends it over IPv6.
// The datagrams go to a server engine (real TLS context with the test certificate, the fixed
// clock moving 1 ms per datagram, connection IDs from a counter that restarts with every input
// so inputs can name the server's IDs, writes discarded), then the main logic runs and the clock
// jumps twice so that every timer the input set up fires: every connection the input made is
// gone by the end of it. Making an engine (TLS context, certificate, tables) costs more than
// most inputs, so one engine serves input after input while it is empty at the end of each; one
// that still holds a connection is destroyed and the next input gets a new one. A run given
// files rather than corpus directories (the way libFuzzer replays a finding), or
// HALYX_FUZZ_FRESH_ENGINE=1, makes a fresh engine for every input. Logs: input_log_level.
//
// Seeds: HALYX_FUZZ_SEED_DIR=<dir> makes LLVMFuzzerInitialize write the seed corpus there (a
// real client Initial from the stack's own client, the same followed by short-header packets,
// Version Negotiation and unknown-version packets, a stateless-reset trigger) before fuzzing.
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

constexpr uint16_t kAltPeer = 0x4000;
constexpr uint16_t kIpv6 = 0x8000;

const sockaddr_in kServer4 = addr_v4(0x7f000001, 4433);
const sockaddr_in kPeer4[2] = {addr_v4(0x7f000001, 50000), addr_v4(0x7f000002, 50001)};

sockaddr_in6 addr_v6(uint8_t last, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr.s6_addr[15] = last;
    a.sin6_port = htons(port);
    return a;
}
const sockaddr_in6 kServer6 = addr_v6(1, 4433);
const sockaddr_in6 kPeer6[2] = {addr_v6(1, 50000), addr_v6(2, 50001)};

void feed(fnr_engine_t *engine, Endpoint *ep, const uint8_t *d, size_t len, uint16_t flags)
{
    const bool v6 = (flags & kIpv6) != 0;
    const int which = (flags & kAltPeer) != 0 ? 1 : 0;
    const sockaddr *local = v6 ? reinterpret_cast<const sockaddr *>(&kServer6)
                               : reinterpret_cast<const sockaddr *>(&kServer4);
    const sockaddr *peer = v6 ? reinterpret_cast<const sockaddr *>(&kPeer6[which])
                              : reinterpret_cast<const sockaddr *>(&kPeer4[which]);
    const uint32_t alen = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A heap copy of exactly the datagram, so a read past its end is caught.
    std::vector<uint8_t> dgram(d, d + len);
    (void)fnr_engine_packet_process(engine, dgram.data(), dgram.size(), local, alen, peer, alen, clock_now(), ep);
}

auto no_tweak = [](fnr_engine_config_t &, fnr_conn_settings_t &) {};

// ---- seeds -----------------------------------------------------------------------------------

void put_record(std::vector<uint8_t> &out, const std::vector<uint8_t> &dgram, uint16_t flags = 0)
{
    const uint16_t h = static_cast<uint16_t>(flags | (dgram.size() & kLenMask));
    out.push_back(static_cast<uint8_t>(h >> 8));
    out.push_back(static_cast<uint8_t>(h));
    out.insert(out.end(), dgram.begin(), dgram.end());
}

// The first datagram of the stack's own client (its Initial with the ClientHello).
std::vector<uint8_t> client_initial()
{
    Endpoint client;
    g_now = kStartTime;
    if (make_engine(FNR_ENGINE_CLIENT, &client, 0xc1, no_tweak) == nullptr) {
        return {};
    }
    fnr_conn_ssl_config_t ssl{};
    fnr_conn_t *conn = fnr_client_connect(client.engine, &client.settings, nullptr, 0, "localhost", 0, &ssl, kAlpn,
                                          reinterpret_cast<const sockaddr *>(&kServer4), sizeof(kServer4), &client);
    if (conn != nullptr) {
        fnr_engine_main_logic(client.engine);
    }
    std::vector<uint8_t> d;
    if (!client.wire.queue.empty()) {
        d = client.wire.queue.front();
    }
    fnr_engine_destroy(client.engine);
    return d;
}

std::vector<uint8_t> short_header(const fnr_cid_t &dcid, size_t payload)
{
    std::vector<uint8_t> d{0x43};
    d.insert(d.end(), dcid.cid_buf, dcid.cid_buf + dcid.cid_len);
    for (size_t i = 0; i < 4 + payload; ++i) {
        d.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    return d;
}

std::vector<uint8_t> long_header(uint8_t first, uint32_t version, const fnr_cid_t &dcid, const fnr_cid_t &scid)
{
    std::vector<uint8_t> d{first, static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
                           static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
    d.push_back(dcid.cid_len);
    d.insert(d.end(), dcid.cid_buf, dcid.cid_buf + dcid.cid_len);
    d.push_back(scid.cid_len);
    d.insert(d.end(), scid.cid_buf, scid.cid_buf + scid.cid_len);
    return d;
}

void write_file(const std::string &dir, const char *name, const std::vector<uint8_t> &data)
{
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "engine_intake_fuzz: cannot write %s\n", path.c_str());
        return;
    }
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

void write_seeds(const std::string &dir)
{
    const std::vector<uint8_t> initial = client_initial();
    if (initial.empty()) {
        fprintf(stderr, "engine_intake_fuzz: no client Initial captured\n");
        abort();
    }
    const fnr_cid_t client_scid = nth_cid(0xc1, 0);
    const fnr_cid_t client_dcid = nth_cid(0xc1, 1);
    const fnr_cid_t server_cid = nth_cid(0x5e, 0);
    std::vector<uint8_t> s;

    put_record(s, initial);
    write_file(dir, "client_initial", s);

    // The Initial, then short-header packets to the IDs the server uses: its own first ID and
    // the client's chosen one; then the Initial again from the second address.
    s.clear();
    put_record(s, initial);
    put_record(s, short_header(server_cid, 40));
    put_record(s, short_header(client_dcid, 24));
    put_record(s, initial, kAltPeer);
    write_file(dir, "initial_then_short", s);

    // A short header for no connection: a stateless-reset candidate (long enough to answer).
    s.clear();
    put_record(s, short_header(nth_cid(0x77, 3), 60));
    write_file(dir, "short_unknown", s);

    // Version Negotiation from a "server": a server drops it.
    s.clear();
    std::vector<uint8_t> vn = long_header(0xc0, 0, client_scid, client_dcid);
    for (uint32_t v : {0x00000001u, 0xff00001du, 0x1a2a3a4au}) {
        for (int k = 3; k >= 0; --k) vn.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    put_record(s, vn);
    write_file(dir, "version_negotiation", s);

    // An Initial of an unknown version, padded to 1200 bytes: the server negotiates, over v6.
    s.clear();
    std::vector<uint8_t> unk = long_header(0xc3, 0x1a2a3a4a, client_dcid, client_scid);
    unk.resize(1200, 0);
    put_record(s, unk, kIpv6);
    write_file(dir, "unknown_version", s);

    // The Initial cut short and a coalesced Initial + Handshake-shaped tail in one datagram.
    s.clear();
    put_record(s, std::vector<uint8_t>(initial.begin(), initial.begin() + static_cast<long>(initial.size() / 2)));
    std::vector<uint8_t> coalesced(initial);
    std::vector<uint8_t> hs = long_header(0xe3, 1, server_cid, client_scid);
    hs.push_back(0x40);
    hs.push_back(30);
    hs.resize(hs.size() + 30, 0x5a);
    coalesced.insert(coalesced.end(), hs.begin(), hs.end());
    put_record(s, coalesced);
    write_file(dir, "cut_and_coalesced", s);
    fprintf(stderr, "engine_intake_fuzz: seeds written to %s\n", dir.c_str());
}

ReusedEngine g_server;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)certs();
    g_server.fresh = wants_fresh_engine(argc, argv);
    if (const char *dir = getenv("HALYX_FUZZ_SEED_DIR"); dir != nullptr && *dir != '\0') {
        write_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Endpoint &server = g_server.take(FNR_ENGINE_SERVER, 0x5e);
    fnr_engine_set_log_level(server.engine, input_log_level(data, size));

    for_each_record(data, size,
                    [&](const uint8_t *bytes, size_t len, uint16_t h) { feed(server.engine, &server, bytes, len, h); });
    g_server.settle();
    return 0;
}
