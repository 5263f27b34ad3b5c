// Fuzz target for frame processing on an established connection. A client and a server engine
// are joined in memory (each engine's writes are queued and handed to the other) and run until
// the handshake is confirmed on both sides. The input is then sealed, with the client
// connection's own 1-RTT packet protection and its next packet number, as the payload of one
// short-header packet to the server, so every byte reaches the server's frame processing as an
// authenticated frame run. Then the server's timers run alone with the clock moving (its answers
// are dropped: see the end of LLVMFuzzerTestOneInput).
//
// Two campaigns beside the default one are chosen by environment variables (see
// to_client_direction and multipath_version): the other direction, and multipath pairs.
//
// Each input gets a fresh pair (a connection that an input closed cannot leak into the next, and
// every finding replays from its input alone). Nothing is allowed to crash, leak or trip a
// sanitizer; the connection may close.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/common/log.h"
#include "quic/include/fnr_types.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/fuzz/packet_seal.h"

namespace {

using namespace fuzz_harness;

constexpr size_t kMaxPayload = 1300;

// HALYX_FUZZ_MULTIPATH=10 or 62 negotiates multipath of that version on both sides, so the
// multipath frames (ACK_MP, PATH_ABANDON, PATH_STATUS, MP_NEW_CONNECTION_ID, ...) are processed
// instead of refused; a separate campaign, the CI smoke run uses single-path pairs.
uint32_t multipath_version()
{
    const char *mp = getenv("HALYX_FUZZ_MULTIPATH");
    return mp == nullptr ? 0 : static_cast<uint32_t>(strtoul(mp, nullptr, 10));
}

auto pair_tweak = [](fnr_engine_config_t &, fnr_conn_settings_t &s) {
    s.keyupdate_pkt_threshold = 0;
    if (const uint32_t v = multipath_version(); v != 0) {
        s.enable_multipath = 1;
        s.multipath_version = v;
    }
};

// A pair with a confirmed handshake, or false.
bool build_pair(Pair &p) { return fuzz_harness::build_pair(p, pair_tweak); }

// HALYX_FUZZ_TO_CLIENT=1 turns the direction round: the server seals the input and the client
// processes it (HANDSHAKE_DONE, NEW_TOKEN and the server's stream IDs are valid that way). A
// separate campaign; the CI smoke run fuzzes the server.
bool to_client_direction()
{
    const char *d = getenv("HALYX_FUZZ_TO_CLIENT");
    return d != nullptr && *d == '1';
}

// Seals payload as one 1-RTT packet of conn (with its next packet number) into out. 0 or a
// stack code.
int seal_packet(fnr_conn_t *conn, const uint8_t *payload, size_t len, std::vector<uint8_t> &out)
{
    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr || path->pn_ctl == nullptr) {
        return -1;
    }
    uint64_t pn = path->pn_ctl->next_pn[FNR_PNS_APP_DATA]++;
    std::vector<uint8_t> plain(64 + len);
    fnr_pkt_out_header_t h{};
    h.buf = plain.data();
    h.room = plain.size();
    int hdr = fnr_packet_gen_short_header(&h, path->dcid.cid_buf, path->dcid.cid_len, FNR_PKTNO_LEN_CODE, pn,
                                          conn->pkt_crypto.key_update.send_key_phase);
    if (hdr < 0) {
        return hdr;
    }
    return seal_after_header(conn, h, pn, path->path_id, payload, len, out);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)certs();
    // The pair must come up, or the target tests nothing.
    Pair p;
    if (!build_pair(p)) {
        fprintf(stderr, "conn_frames_fuzz: the handshake did not complete\n");
        abort();
    }
    if (multipath_version() != 0 && (p.client_conn->enable_multipath == 0 || p.server.conn == nullptr ||
                                     p.server.conn->enable_multipath == 0)) {
        fprintf(stderr, "conn_frames_fuzz: multipath was not negotiated\n");
        abort();
    }
    destroy_pair(p);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxPayload) {
        return 0;
    }
    Pair p;
    if (!build_pair(p)) {
        abort();
    }
    // From here on both sides meet what the input made (logs: input_log_level).
    const uint32_t level = input_log_level(data, size);
    fnr_engine_set_log_level(p.server.engine, level);
    fnr_engine_set_log_level(p.client.engine, level);
    fnr_log_set_level(p.client_conn->log, level);
    if (p.server.conn != nullptr) {
        fnr_log_set_level(p.server.conn->log, level);
    }
    // The sender's own protection and packet numbers; the receiver takes it as from its peer.
    const bool to_client = to_client_direction();
    fnr_conn_t *sender = to_client ? p.server.conn : p.client_conn;
    Endpoint &receiver = to_client ? p.client : p.server;
    if (sender == nullptr) {
        abort();
    }
    std::vector<uint8_t> pkt;
    if (seal_packet(sender, data, size, pkt) != 0) {
        abort();
    }
    const sockaddr_in &local = to_client ? kClientAddr : kServerAddr;
    const sockaddr_in &peer = to_client ? kServerAddr : kClientAddr;
    (void)fnr_engine_packet_process(receiver.engine, pkt.data(), pkt.size(),
                                    reinterpret_cast<const sockaddr *>(&local), sizeof(local),
                                    reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), clock_now(), &receiver);
    fnr_engine_main_logic(receiver.engine);
    // The sender recorded no packet under that number, so the receiver's ACK of it would close
    // the sender (an acknowledgement of a packet never sent). The receiver's answers are
    // dropped instead, and its timers run alone: ACK delay, then loss detection and probes for
    // what it sent in reply, then the idle timeout and the end of closing or draining.
    receiver.wire.queue.clear();
    for (uint64_t step : {5000ull, 5000ull, 30000ull, 3000000ull, 200000000ull}) {
        advance(step);
        fnr_engine_main_logic(receiver.engine);
        receiver.wire.queue.clear();
    }
    destroy_pair(p);
    return 0;
}
