// An established connection pair made without a TLS handshake, for the fuzz targets that test
// what happens after one: each TLS handshake costs several times what the frames an input
// carries do, and most inputs end their connection.
//
// connect_established makes, on a pair's engines, the two connections a handshake would leave,
// through the transport's own functions wherever they exist:
// - the client's connection attempt (fnr_client_connect: its TLS instance, ClientHello and first
//   Initial, which is dropped; no ticket, so no session to parse);
// - the server's connection, made by the server engine's intake from an Initial the harness
//   seals with the client's Initial keys (a PING padded to 1200 bytes, no CRYPTO frame: the
//   server's TLS never starts a handshake), so the engine tables, the path addresses, the
//   confirmed client ID and the server's acceptance are what its intake makes of a first Initial;
// - keys from fixed traffic secrets, installed by the TLS layer's own secret slots as a resumed
//   handshake installs them (AES-128-GCM): 0-RTT (the client's to send, the server's to open,
//   early data accepted as for a ticket that allows it) and 1-RTT of both directions, with the
//   secrets kept for key updates and the read level past Initial;
// - the transport parameters each side encodes for its ClientHello or EncryptedExtensions,
//   handed to the other side's transport-parameter callback (the peer's limits, its
//   stateless-reset token, multipath and path-MTU negotiation, datagram size), the server after
//   its ALPN selection as in a handshake;
// - the rest of a completed handshake: the client's switch to the server's connection ID, both
//   Initial spaces discarded, the server's address validated (as by a Handshake packet), both
//   connections established, the server's Handshake flight acknowledged; the server runs the
//   stack's own completion (handshake confirmed, HANDSHAKE_DONE and NEW_TOKEN queued, the 0-RTT
//   verdict), the client the client's part of it (its handshake done, 1-RTT sending allowed, the
//   application told), the ALPN check aside: no TLS agreed on one.
// Then both run in the pair's 1-RTT rounds until settled, which carry HANDSHAKE_DONE (the
// client's confirmation), NEW_TOKEN, the new connection IDs, multipath's path IDs and the ACKs
// of all of it as after a real handshake.
//
// A pair's engines can make pair after pair with one side kept (SenderRecord): the first pair
// records what that side sent while it was made (the Initial, its transport parameters, its
// datagrams of every round, its next packet number), and each later pair makes only the other
// side anew, through the same steps, fed the recorded datagrams at the same moments. The
// clock of every pair starts at the same phase (align_clock), so the new side sends what the
// first pair's did, which each round checks by the datagrams' sizes; the kept side, whose
// engine never runs again, seals from the recorded packet number on, as a new one would.
//
// What only TLS has stays out: no session ticket is issued (no 1-RTT CRYPTO data from the
// server), and both SSL objects never left their first flight, so TLS refuses 1-RTT CRYPTO data
// an input carries (as a real connection's TLS refuses what it cannot parse, though the close
// may differ). A target keeps the real handshake for that (see the target). The unit test
// tests/quic/transport/established_pair_test.cc compares what this leaves with a resumed
// handshake's pair, field by field and in what each side does with the same frames, so the two
// cannot drift apart unnoticed.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "quic/include/fnr_types.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/tls.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_trans_params.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/packet_in.h"
#include "quic/transport/send_queue.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/fuzz/harness_coverage.h"
#include "tests/fuzz/packet_seal.h"

HALYX_HARNESS_CODE_BEGIN
namespace fuzz_harness {

// The fixed 1-RTT traffic secrets (32 bytes each, the size of SHA-256 secrets).
inline constexpr uint8_t kClientAppSecret[32] = {0xc1, 0x1e, 0x47, 0x5e, 0xc4, 0xe7, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
                                                 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a};
inline constexpr uint8_t kClientEarlySecret[32] = {0xc1, 0xea, 0x41, 0x1e, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                   0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11,
                                                   0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
inline constexpr uint8_t kServerAppSecret[32] = {0x5e, 0x4e, 0x45, 0x5e, 0xc4, 0xe7, 0x21, 0x22, 0x23, 0x24, 0x25,
                                                 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30,
                                                 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a};
// TLS_AES_128_GCM_SHA256, the suite BoringSSL's QUIC handshakes choose first.
inline constexpr uint16_t kAes128GcmSuite = 0x1301;

// The client's Initial that makes the server's connection: a PING padded to the 1200 bytes a
// client's first datagram must have (RFC 9000 14.1), sealed with the client's Initial keys
// under its next Initial packet number. 0 or a stack code.
inline int seal_client_initial(fnr_conn_t *client, std::vector<uint8_t> &out)
{
    const uint8_t ping = 0x01;
    return seal_long_header(client, FNR_PTYPE_INIT, FNR_PNS_INIT, client->version, &ping, 1, out, 1200);
}

// Installs, through the TLS layer's secret slots, the 0-RTT keys a resumed session gives (the
// client's to send, the server's to open) and the 1-RTT keys of both directions.
inline bool install_keys(fnr_conn_t *conn, const uint8_t *write_secret, const uint8_t *read_secret)
{
    SSL *ssl = fnr_tls_get_ssl(conn->tls);
    const SSL_CIPHER *cipher = SSL_get_cipher_by_value(kAes128GcmSuite);
    const bool server = conn->conn_type == FNR_CONN_TYPE_SERVER;
    if (ssl == nullptr || cipher == nullptr ||
        (server ? fnr_tls_set_read_secret : fnr_tls_set_write_secret)(ssl, ssl_encryption_early_data, cipher,
                                                                     kClientEarlySecret, 32) != 1 ||
        fnr_tls_set_read_secret(ssl, ssl_encryption_application, cipher, read_secret, 32) != 1 ||
        fnr_tls_set_write_secret(ssl, ssl_encryption_application, cipher, write_secret, 32) != 1) {
        return false;
    }
    conn->tls->flags |= FNR_TLS_FLAG_READ_ABOVE_INIT | FNR_TLS_FLAG_TP_DELIVERED;
    conn->conn_flag |= FNR_CONN_FLAG_TLS_READ_ABOVE_INIT;
    fnr_conn_sync_tls_crypto(conn);
    return true;
}

// `from`'s own transport parameters, encoded as for its ClientHello or EncryptedExtensions.
inline bool encode_transport_params(fnr_conn_t *from, std::vector<uint8_t> &out)
{
    out.resize(FNR_CONN_LOCAL_TP_BUF_LEN);
    size_t len = 0;
    if (fnr_conn_encode_local_tp(from, out.data(), out.size(), &len) != 0) {
        return false;
    }
    out.resize(len);
    return true;
}

// Hands encoded transport parameters to `to`, as its TLS would.
inline bool take_transport_params(const std::vector<uint8_t> &tp, fnr_conn_t *to)
{
    fnr_conn_tls_transport_params_cb(tp.data(), tp.size(), to);
    return (to->conn_flag & FNR_CONN_FLAG_ERROR) == 0;
}

// What both sides of the first pair sent while it was made (see the top): a later pair plays
// the kept side's part from it and checks the new side's datagrams against it by size.
struct SenderRecord {
    bool valid = false;
    bool client = false;               // the client is the kept side (else the server)
    std::vector<uint8_t> initial;      // the client's Initial that made the server's connection
    fnr_cid_t odcid{};                 // the ID it was sent to
    std::vector<uint8_t> tp;           // the kept side's transport parameters
    // Per round: the client's datagrams to the server, the server's to the client.
    std::vector<std::vector<std::vector<uint8_t>>> to_server, to_client;
    uint64_t next_pn = 0;              // the kept side's next 1-RTT packet number once made
};

// Every pair's clock starts at the same phase of a period that time-based choices of the stack
// repeat in (packet-number skips take the time modulo 10 and 7 µs; 7 s is also whole
// milliseconds and seconds), never going back.
inline constexpr uint64_t kPairClockPeriod = 7000000;
inline void align_clock()
{
    g_now = kStartTime + ((g_now - kStartTime) / kPairClockPeriod + 1) * kPairClockPeriod;
}

inline std::vector<size_t> sizes(const std::deque<std::vector<uint8_t>> &q)
{
    std::vector<size_t> v;
    for (const auto &d : q) v.push_back(d.size());
    return v;
}
inline std::vector<size_t> sizes(const std::vector<std::vector<uint8_t>> &q)
{
    std::vector<size_t> v;
    for (const auto &d : q) v.push_back(d.size());
    return v;
}

// The connection runs in its engine's next step.
inline bool wake(fnr_conn_t *conn)
{
    if ((conn->conn_flag & FNR_CONN_FLAG_TICKING) != 0) {
        return true;
    }
    (void)fnr_engine_remove_wakeup_queue(conn->engine, conn);
    return fnr_engine_add_active_queue(conn->engine, conn) == 0;
}

// The pair's 1-RTT rounds (1 ms apart, at most 16) until the handshake is confirmed on both
// sides and nothing is in flight: settle_pair, recording both sides' datagrams into rec when
// given, or, with a replay record, the kept side's part played from it (rec->client: the
// client's) and the new side's datagrams checked against it and dropped.
inline bool settle_established(Pair &p, SenderRecord *rec, bool replay)
{
    const size_t rounds = replay ? rec->to_server.size() : 16;
    for (size_t i = 0; i < rounds; ++i) {
        if (!replay && rec != nullptr) {
            rec->to_server.emplace_back(p.client.wire.queue.begin(), p.client.wire.queue.end());
        }
        if (replay && rec->client) {
            for (const auto &d : rec->to_server[i]) p.client.wire.queue.push_back(d);
        } else if (replay && sizes(p.client.wire.queue) != sizes(rec->to_server[i])) {
            return false;
        }
        if (replay && !rec->client) {
            p.client.wire.queue.clear();
        } else {
            deliver(p.server, p.client.wire, kServerAddr, kClientAddr);
            fnr_engine_main_logic(p.server.engine);
        }
        if (!replay && rec != nullptr) {
            rec->to_client.emplace_back(p.server.wire.queue.begin(), p.server.wire.queue.end());
        }
        if (replay && !rec->client) {
            for (const auto &d : rec->to_client[i]) p.server.wire.queue.push_back(d);
        } else if (replay && sizes(p.server.wire.queue) != sizes(rec->to_client[i])) {
            return false;
        }
        if (replay && rec->client) {
            p.server.wire.queue.clear();
        } else {
            deliver(p.client, p.server.wire, kClientAddr, kServerAddr);
            fnr_engine_main_logic(p.client.engine);
        }
        advance(1000);
        const bool kept_client = replay && rec->client;
        const bool done = p.client.handshake_done && p.server.handshake_done &&
                          (p.client_conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0 &&
                          (kept_client || p.client.wire.queue.empty()) && (replay || p.server.wire.queue.empty());
        if (replay ? i + 1 == rounds : done) {
            p.client.wire.queue.clear();
            p.server.wire.queue.clear();
            return done;
        }
    }
    return false;
}

// connect_established: the established pair described at the top, on p's engines (made by
// build_pair or make_engine, each empty or at least without a connection of these IDs). The
// endpoints' conn fields and handshake notices are set as by a handshake. False when a step
// failed (the connections made so far stay in the engines: run them out or destroy the engines).
// With rec and !replay, the side rec->client names is recorded into rec (the clock aligned
// first); with replay, that side's connection of the last pair is kept (the engine's, p's and
// its endpoint's) and only the other side is made, from rec.
inline bool connect_established(Pair &p, SenderRecord *rec = nullptr, bool replay = false)
{
    const bool keep_client = replay && rec->client;
    const bool keep_server = replay && !rec->client;
    fnr_conn_t *client = keep_client ? p.client_conn : nullptr;
    fnr_conn_t *server = keep_server ? p.server.conn : nullptr;
    if (rec != nullptr) {
        align_clock();
    }
    if (!keep_client) {
        if (!connect_pair(p)) {
            return false;
        }
        client = p.client_conn;
        p.client.wire.queue.clear();   // the ClientHello's Initial: the server never sees it
    }

    // The server's connection, from its intake.
    std::vector<uint8_t> initial;
    fnr_cid_t odcid{};
    if (keep_client) {
        initial = rec->initial;
        odcid = rec->odcid;
    } else {
        if (seal_client_initial(client, initial) != 0) {
            return false;
        }
        odcid = client->dcid_set->user_cid;
    }
    if (rec != nullptr && !replay) {
        rec->initial = initial;   // before the intake, which opens the packet in place
    }
    if (!keep_server) {
        (void)fnr_engine_packet_process(p.server.engine, initial.data(), initial.size(),
                                        reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr),
                                        reinterpret_cast<const sockaddr *>(&kClientAddr), sizeof(kClientAddr),
                                        clock_now(), &p.server);
        server = fnr_engine_find_conn_by_scid(p.server.engine, &odcid);
        p.server.wire.queue.clear();   // its ACK of that Initial
        if (server == nullptr || server->tls == nullptr || server->scid_set == nullptr ||
            (server->conn_flag & FNR_CONN_FLAG_ERROR) != 0) {
            return false;
        }
    }
    // Each side's transport parameters, encoded before either takes the other's.
    std::vector<uint8_t> client_tp, server_tp;
    if (keep_client) {
        client_tp = rec->tp;
    } else if (!encode_transport_params(client, client_tp)) {
        return false;
    }

    if (!keep_server) {
        // What the ClientHello's CRYPTO frame would have marked.
        server->conn_flag |= FNR_CONN_FLAG_INIT_RECVD;

        // Server: ALPN selected, the client's parameters, keys; the client's Handshake packets
        // would validate its address and end its Initial space.
        if (fnr_conn_server_on_alpn(server, kAlpn, strlen(kAlpn)) != 0 || !take_transport_params(client_tp, server) ||
            !install_keys(server, kServerAppSecret, kClientAppSecret)) {
            return false;
        }
        fnr_packet_in_t hsk{};
        fnr_packet_in_reset(&hsk);
        hsk.pkt_type = FNR_PTYPE_HSK;
        fnr_conn_check_addr_validation(server, &hsk);
        server->recv_initial_dropped = 1;
        fnr_conn_discard_space(server, FNR_PNS_INIT);
    }
    if (keep_server) {
        server_tp = rec->tp;
    } else if (!encode_transport_params(server, server_tp)) {
        return false;
    }

    if (!keep_client) {
        // Client: the server's ID from its first Initial (with the address validation an
        // Initial from the server means), the server's parameters, keys, and no Initial space
        // once Handshake packets arrive.
        fnr_packet_in_t init{};
        fnr_packet_in_reset(&init);
        init.pkt_type = FNR_PTYPE_INIT;
        init.scid = server->scid_set->user_cid;
        if (fnr_conn_confirm_cid(client, &init) != 0 || !take_transport_params(server_tp, client) ||
            !install_keys(client, kClientAppSecret, kServerAppSecret)) {
            return false;
        }
        client->conn_flag |= FNR_CONN_FLAG_ADDR_VALIDATED | FNR_CONN_FLAG_INIT_RECVD;
        client->recv_initial_dropped = 1;
        fnr_conn_discard_space(client, FNR_PNS_INIT);
    }

    // The handshake completes: the server first (its Finished flight, acknowledged by the
    // client's Handshake packets), then the client. A resumed session's early data is
    // accepted, as BoringSSL accepts it for a ticket that allows it, whether or not any came.
    if (!keep_server) {
        server->conn_state = FNR_CONN_STATE_ESTABED;
        server->conn_flag |= FNR_CONN_FLAG_HSK_ACKED;
        fnr_conn_tls_handshake_completed_cb(server);
        (void)fnr_conn_early_data_accept(server);
        if (fnr_conn_check_handshake_complete(server) != 0 || (server->conn_flag & FNR_CONN_FLAG_HSK_DONE) == 0) {
            return false;
        }
    }
    if (!keep_client) {
        client->conn_state = FNR_CONN_STATE_ESTABED;
        fnr_conn_tls_handshake_completed_cb(client);
        fnr_conn_check_tx_key(client);
        client->conn_flag |= FNR_CONN_FLAG_HSK_DONE;
        if (client->conn_send_queue != nullptr) {
            (void)fnr_send_queue_drop_packets_with_type(client->conn_send_queue, FNR_PTYPE_INIT);
        }
        if (client->app_proto_cbs.conn_cbs.conn_handshake_finished != nullptr) {
            client->app_proto_cbs.conn_cbs.conn_handshake_finished(client, client->user_data, client->proto_data);
        }
    }
    if ((server->conn_flag & FNR_CONN_FLAG_ERROR) != 0 || (client->conn_flag & FNR_CONN_FLAG_ERROR) != 0 ||
        (!keep_server && !wake(server)) || (!keep_client && !wake(client))) {
        return false;
    }
    // HANDSHAKE_DONE, NEW_TOKEN, the new IDs and their ACKs, as after a handshake.
    if (!keep_server) {
        fnr_engine_main_logic(p.server.engine);
    }
    if (rec != nullptr && !replay) {
        rec->to_server.clear();
        rec->to_client.clear();
    }
    if (!settle_established(p, rec, replay)) {
        return false;
    }
    fnr_conn_t *kept = rec != nullptr && rec->client ? client : server;
    fnr_path_t *path = kept != nullptr ? kept->conn_initial_path : nullptr;
    if (rec != nullptr && (path == nullptr || path->pn_ctl == nullptr)) {
        return false;
    }
    if (rec != nullptr && !replay) {
        rec->odcid = odcid;
        rec->tp = rec->client ? client_tp : server_tp;
        rec->next_pn = path->pn_ctl->next_pn[FNR_PNS_APP_DATA];
        rec->valid = true;
    } else if (replay) {
        path->pn_ctl->next_pn[FNR_PNS_APP_DATA] = rec->next_pn;
    }
    return true;
}

} // namespace fuzz_harness
HALYX_HARNESS_CODE_END
