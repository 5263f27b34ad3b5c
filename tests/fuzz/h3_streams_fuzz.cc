// Fuzz target for the whole HTTP/3 stream layer of a server on a live connection pair. A client
// and a server engine are joined in memory and run through the handshake; the server runs the
// HTTP/3 layer (the tunnel's settings, an application that reads every header section and body
// byte and answers each request with a header section and a body, so its QPACK encoder and the
// peer's decoder instructions are exercised too), the client is a bare QUIC endpoint speaking the
// "h3" ALPN whose stream bytes come from the input. So the input writes the client's control,
// QPACK encoder and decoder streams and its request streams byte for byte, in any interleaving,
// which makes request streams block on QPACK and resume as encoder instructions arrive.
//
// Input: records of [op][length][bytes]. op bits 0-2 choose the stream: 0 to 2 the first to third
// unidirectional stream (its first bytes are its type), 3 to 6 the first to fourth request
// stream, 7 an HTTP/3 datagram; bit 3 ends the stream with the record (FIN); bit 4 lets the
// pair exchange packets (and the clock move) before the next record. length is one byte. Each
// input gets a fresh pair, so every finding replays from its input alone. Nothing may crash,
// leak or trip a sanitizer; the connection may close.
//
// HALYX_FUZZ_WRITE_SEEDS=DIR writes the seed corpus (corpus/h3_streams/) and exits: exchanges
// built with the stack's own QPACK encoder, as in the randomized QPACK exchange test (header
// lists that insert into and refer to the dynamic table), with the encoder stream held back
// behind the requests that depend on it, so the seeds start from blocked streams.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/common/log.h"
#include "quic/common/varint.h"
#include "quic/http3/h3_conn.h"
#include "quic/http3/qpack/qpack.h"
#include "quic/include/fnr_h3.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/datagram.h"
#include "quic/transport/stream.h"
#include "tests/fuzz/engine_harness.h"

namespace {

using namespace fuzz_harness;

const sockaddr_in kClientAddr = addr_v4(0x7f000001, 50000);
const sockaddr_in kServerAddr = addr_v4(0x7f000001, 4433);
constexpr size_t kMaxInput = 16384;

struct H3Pair {
    Endpoint client;
    Endpoint server;
    fnr_conn_t *client_conn = nullptr;
    fnr_stream_t *uni[3] = {};
    fnr_stream_t *bidi[4] = {};
};

void deliver(Endpoint &to, Wire &from, const sockaddr_in &local, const sockaddr_in &peer, void *ud)
{
    while (!from.queue.empty()) {
        std::vector<uint8_t> d = std::move(from.queue.front());
        from.queue.pop_front();
        (void)fnr_engine_packet_process(to.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&local),
                                        sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer),
                                        clock_now(), ud);
    }
}

void shuttle(H3Pair &p)
{
    fnr_engine_main_logic(p.client.engine);
    deliver(p.server, p.client.wire, kServerAddr, kClientAddr, &p.server);
    fnr_engine_main_logic(p.server.engine);
    deliver(p.client, p.server.wire, kClientAddr, kServerAddr, &p.client);
    fnr_engine_main_logic(p.client.engine);
}

void destroy_pair(H3Pair &p)
{
    fnr_engine_destroy(p.client.engine);
    fnr_engine_destroy(p.server.engine);
    p = H3Pair{};
}

// ---- the server's application ------------------------------------------------------------------

int on_request_read(fnr_h3_request_t *h3r, uint32_t flags, void *)
{
    if (flags & (FNR_H3_READ_HEADER | FNR_H3_READ_TRAILER)) {
        uint8_t fin = 0;
        fnr_http_headers_t *h;
        while ((h = fnr_h3_request_recv_headers(h3r, &fin)) != nullptr) {
            for (size_t i = 0; i < h->count; ++i) {
                // Touch every byte the decoder handed over.
                uint8_t x = 0;
                for (size_t k = 0; k < h->headers[i].name_len; ++k) x ^= static_cast<uint8_t>(h->headers[i].name[k]);
                for (size_t k = 0; k < h->headers[i].value_len; ++k) x ^= static_cast<uint8_t>(h->headers[i].value[k]);
                volatile uint8_t sink = x;
                (void)sink;
            }
            if (flags & FNR_H3_READ_HEADER) {
                // An answer that the encoder compresses with the dynamic table.
                fnr_http_header_t out[3] = {};
                const char *names[3] = {":status", "x-echo", "capsule-protocol"};
                const char *values[3] = {"200", "halyx", "?1"};
                for (int i = 0; i < 3; ++i) {
                    out[i].name = names[i];
                    out[i].name_len = strlen(names[i]);
                    out[i].value = values[i];
                    out[i].value_len = strlen(values[i]);
                }
                fnr_http_headers_t list{out, 3, 3, 0};
                (void)fnr_h3_request_send_headers(h3r, &list, 0);
                const uint8_t body[] = "ok";
                (void)fnr_h3_request_send_body(h3r, body, 2, 0);
            }
        }
    }
    if (flags & FNR_H3_READ_BODY) {
        uint8_t buf[4096];
        uint8_t fin = 0;
        while (fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin) > 0) {
        }
    }
    return 0;
}

void on_dgram(fnr_h3_conn_t *, const void *data, size_t len, void *, uint64_t)
{
    if (len > 0) {
        volatile uint8_t sink = static_cast<const uint8_t *>(data)[len - 1];
        (void)sink;
    }
}

Endpoint *g_server = nullptr; // the server endpoint of the pair being run

int on_conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    g_server->conn = fnr_h3_conn_get_transport_conn(h3c);
    return 0;
}
int on_conn_close(fnr_h3_conn_t *, const fnr_cid_t *, void *)
{
    g_server->conn = nullptr;
    g_server->conn_closed = true;
    return 0;
}
void on_handshake(fnr_h3_conn_t *, void *) { g_server->handshake_done = true; }

fnr_h3_callbacks_t server_callbacks()
{
    fnr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_create_notify = on_conn_create;
    cbs.h3c_cbs.h3_conn_close_notify = on_conn_close;
    cbs.h3c_cbs.h3_conn_handshake_finished = on_handshake;
    cbs.h3r_cbs.h3_request_read_notify = on_request_read;
    cbs.h3_ext_dgram_cbs.dgram_read_notify = on_dgram;
    return cbs;
}

// A pair whose server speaks HTTP/3 and whose client is bare QUIC under "h3", handshake
// confirmed; or false.
bool build_pair(H3Pair &p)
{
    g_now = kStartTime;
    p = H3Pair{};
    g_server = &p.server;
    auto tweak = [](fnr_engine_config_t &, fnr_conn_settings_t &s) { s.keyupdate_pkt_threshold = 0; };
    if (make_engine(FNR_ENGINE_CLIENT, &p.client, 0xc1, tweak) == nullptr ||
        make_engine(FNR_ENGINE_SERVER, &p.server, 0x5e, tweak) == nullptr) {
        destroy_pair(p);
        return false;
    }
    const fnr_h3_callbacks_t cbs = server_callbacks();
    const fnr_h3_conn_settings_t tunnel = {32768, 0, 16384, 16384, 64, 1, 1};
    fnr_app_proto_callbacks_t raw{};
    if (fnr_engine_get_alpn_callbacks(p.client.engine, kAlpn, strlen(kAlpn), &raw) != 0 ||
        fnr_engine_register_alpn(p.client.engine, "h3", 2, &raw, nullptr) != 0 ||
        fnr_h3_ctx_init(p.server.engine, &cbs) != 0) {
        destroy_pair(p);
        return false;
    }
    fnr_h3_engine_set_local_settings(p.server.engine, &tunnel);
    fnr_conn_ssl_config_t ssl{};
    p.client_conn = fnr_client_connect(p.client.engine, &p.client.settings, nullptr, 0, "localhost", 0, &ssl, "h3",
                                       reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr),
                                       &p.client);
    if (p.client_conn == nullptr) {
        destroy_pair(p);
        return false;
    }
    if (settle_pair(p)) {
        return p.server.conn != nullptr && p.server.conn->proto_data != nullptr;
    }
    destroy_pair(p);
    return false;
}

fnr_stream_t *stream_for(H3Pair &p, unsigned sel)
{
    fnr_stream_t **slot = sel < 3 ? &p.uni[sel] : &p.bidi[sel - 3];
    if (*slot == nullptr) {
        *slot = fnr_create_stream_with_conn(p.client_conn, -1, sel < 3 ? FNR_STREAM_CLIENT_UNI : FNR_STREAM_CLIENT_BIDI,
                                            nullptr, nullptr);
    }
    return *slot;
}

void run_input(H3Pair &p, const uint8_t *data, size_t size)
{
    size_t pos = 0;
    while (pos + 2 <= size && p.client.engine != nullptr && !p.client.conn_closed) {
        const uint8_t op = data[pos];
        const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
        const uint8_t *bytes = data + pos + 2;
        pos += 2 + len;
        const unsigned sel = op & 0x7;
        if (sel == 7) {
            (void)fnr_datagram_send(p.client_conn, bytes, len, nullptr, 0);
        } else if (fnr_stream_t *s = stream_for(p, sel); s != nullptr) {
            (void)fnr_stream_send(s, bytes, len, (op & 0x08) ? 1 : 0);
            if (op & 0x08) {
                // A finished stream is not written again; a later record opens the next one.
                (sel < 3 ? p.uni[sel] : p.bidi[sel - 3]) = nullptr;
            }
        }
        if (op & 0x10) {
            shuttle(p);
            advance(2000);
        }
    }
    for (int i = 0; i < 8 && p.server.conn != nullptr; ++i) {
        shuttle(p);
        advance(5000);
    }
}

// ---- seeds -------------------------------------------------------------------------------------

struct SeedSink {
    fnr_byte_buf_t *bufs[2];
    std::vector<uint8_t> sent[2];
};
fnr_byte_buf_t *seed_get_buf(int type, void *ud) { return static_cast<SeedSink *>(ud)->bufs[type]; }
int seed_write_ins(int type, fnr_byte_buf_t *b, void *ud)
{
    auto *s = static_cast<SeedSink *>(ud);
    s->sent[type].insert(s->sent[type].end(), b->buf, b->buf + b->len);
    const int n = static_cast<int>(b->len);
    fnr_byte_buf_clear(b);
    return n;
}

void record(std::vector<uint8_t> &out, uint8_t op, const std::vector<uint8_t> &bytes)
{
    for (size_t off = 0; off < bytes.size() || (off == 0 && bytes.empty()); off += 255) {
        const size_t n = std::min<size_t>(255, bytes.size() - off);
        const bool last = off + n >= bytes.size();
        out.push_back(static_cast<uint8_t>(last ? op : (op & ~0x08)));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + n));
        if (bytes.empty()) break;
    }
}

std::vector<uint8_t> frame(uint64_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out(16);
    uint8_t *e = fnr_varint_write(out.data(), type);
    e = fnr_varint_write(e, payload.size());
    out.resize(static_cast<size_t>(e - out.data()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One exchange: control stream with SETTINGS, then `requests` requests whose sections the
// stack's encoder compresses (the peer announced a table), the encoder stream sent after
// `held` of them so those block, then bodies and FINs.
std::vector<uint8_t> make_seed(int requests, int held, bool datagram, uint32_t seed)
{
    SeedSink sink{};
    sink.bufs[0] = fnr_byte_buf_create(256);
    sink.bufs[1] = fnr_byte_buf_create(256);
    const fnr_qpack_ins_cb_t cb = {seed_get_buf, seed_write_ins};
    fnr_qpack_t *q = fnr_qpack_create(16384, 16384, nullptr, &cb, &sink);
    (void)fnr_qpack_set_max_dtable_cap(q, 16384);
    (void)fnr_qpack_set_dtable_cap(q, 16384);
    (void)fnr_qpack_set_max_blocked_stream(q, 64);

    std::vector<uint8_t> in;
    std::vector<uint8_t> control = {0x00};
    std::vector<uint8_t> ids(64);
    uint8_t *e = ids.data();
    for (const uint64_t v : {uint64_t{0x06}, uint64_t{32768}, uint64_t{0x01}, uint64_t{16384}, uint64_t{0x07},
                             uint64_t{64}, uint64_t{0x08}, uint64_t{1}, uint64_t{0x33}, uint64_t{1}}) {
        e = fnr_varint_write(e, v);
    }
    ids.resize(static_cast<size_t>(e - ids.data()));
    const std::vector<uint8_t> sf = frame(0x04, ids);
    control.insert(control.end(), sf.begin(), sf.end());
    record(in, 0x10 | 0, control);

    std::vector<std::vector<uint8_t>> sections;
    uint32_t x = seed;
    for (int r = 0; r < requests; ++r) {
        x = x * 1103515245u + 12345u;
        const std::string user = "user-" + std::to_string(x % 7);
        const std::string path = "/.well-known/masque/ip/" + std::to_string(x % 3) + "/*/";
        const char *names[] = {":method", ":protocol", ":scheme", ":authority", ":path", "capsule-protocol", "x-user"};
        const std::string values[] = {"CONNECT", "connect-ip", "https", "vpn.example", path, "?1", user};
        fnr_http_header_t h[7] = {};
        for (int i = 0; i < 7; ++i) {
            h[i].name = names[i];
            h[i].name_len = strlen(names[i]);
            h[i].value = values[i].data();
            h[i].value_len = values[i].size();
        }
        fnr_http_headers_t list{h, 7, 7, 0};
        fnr_byte_buf_t *out = fnr_byte_buf_create(256);
        (void)fnr_qpack_enc_headers(q, static_cast<uint64_t>(4 * r), &list, out);
        sections.emplace_back(out->buf, out->buf + out->len);
        fnr_byte_buf_free(out);
    }
    std::vector<uint8_t> enc = {0x02};
    enc.insert(enc.end(), sink.sent[FNR_QPACK_INS_ENCODER].begin(), sink.sent[FNR_QPACK_INS_ENCODER].end());
    record(in, 0x10 | 2, {0x03}); // the decoder stream: its type only
    for (int r = 0; r < requests; ++r) {
        if (r == held) {
            record(in, 0x10 | 1, enc);
        }
        std::vector<uint8_t> req = frame(0x01, sections[static_cast<size_t>(r)]);
        const std::vector<uint8_t> capsule = {0x01, 0x08, 0x00, 0x04, 10, 0, 0, 2, 32, 0x00};
        const std::vector<uint8_t> body = frame(0x00, capsule);
        record(in, static_cast<uint8_t>(0x10 | (3 + r % 4)), req);
        record(in, static_cast<uint8_t>(0x10 | 0x08 | (3 + r % 4)), body);
    }
    if (held >= requests) {
        record(in, 0x10 | 1, enc);
    }
    if (datagram) {
        record(in, 0x10 | 7, {0x00, 0x00, 0x45, 0x00, 0x00, 0x14});
    }
    fnr_qpack_destroy(q);
    fnr_byte_buf_free(sink.bufs[0]);
    fnr_byte_buf_free(sink.bufs[1]);
    return in;
}

void write_seeds(const char *dir)
{
    struct Seed {
        const char *name;
        int requests, held;
        bool datagram;
        uint32_t seed;
    };
    const Seed seeds[] = {
        {"one-request-in-order", 1, 0, true, 1},
        {"one-request-blocked", 1, 1, false, 2},
        {"three-requests-two-blocked", 3, 2, true, 3},
        {"four-requests-all-blocked", 4, 4, false, 4},
        {"six-requests-reused-streams", 6, 3, true, 5},
    };
    for (const Seed &s : seeds) {
        const std::vector<uint8_t> in = make_seed(s.requests, s.held, s.datagram, s.seed);
        const std::string path = std::string(dir) + "/" + s.name;
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(in.data(), 1, in.size(), f) != in.size()) {
            fprintf(stderr, "h3_streams_fuzz: cannot write %s\n", path.c_str());
            exit(1);
        }
        fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = getenv("HALYX_FUZZ_WRITE_SEEDS")) {
        write_seeds(dir);
        exit(0);
    }
    (void)certs();
    H3Pair p;
    if (!build_pair(p)) {
        fprintf(stderr, "h3_streams_fuzz: the HTTP/3 pair did not come up\n");
        abort();
    }
    destroy_pair(p);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    H3Pair p;
    if (!build_pair(p)) {
        abort();
    }
    const uint32_t level = input_log_level(data, size);
    fnr_engine_set_log_level(p.server.engine, level);
    if (p.server.conn != nullptr) {
        fnr_log_set_level(p.server.conn->log, level);
    }
    run_input(p, data, size);
    destroy_pair(p);
    return 0;
}
