// The connection-frame fuzz target's established pair made without TLS (tests/fuzz/established_pair.h)
// against a resumed handshake's pair on the same engines: the state frame processing reads on
// both sides, and what each receiver does with the same frames, single-path and with both
// multipath versions. A difference means the shortcut no longer stands for a handshake. The same
// comparison holds a pair made beside the kept sender of an earlier pair against one made whole.
#include "tests/fuzz/established_pair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quic/common/str_hash_table.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/crypto.h"
#include "quic/transport/cid.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/transport_params.h"
#include "tests/fuzz/engine_reuse.h"
#include "tests/fuzz/packet_seal.h"

namespace {

using namespace fuzz_harness;
using State = std::map<std::string, std::string>;

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}
std::string hex(const fnr_cid_t &c) { return hex(c.cid_buf, c.cid_len); }

// Flags that say where the connection sits in the engine's queues, what its next step does or
// whether the last ACK it wrote had a gap (the stack skips packet numbers now and then), not
// what it is: they differ with the moment a snapshot is taken. Nothing reads HAS_GAP but logs.
constexpr uint64_t kMomentFlags =
    FNR_CONN_FLAG_WAIT_WAKEUP | FNR_CONN_FLAG_TICKING | FNR_CONN_FLAG_NEED_RUN | FNR_CONN_FLAG_HAS_GAP;

void put_settings(State &s, const std::string &side, const fnr_trans_settings_t *t)
{
    if (t == nullptr) {
        s[side] = "none";
        return;
    }
    const std::pair<const char *, uint64_t> fields[] = {
        {"max_idle_timeout", t->max_idle_timeout},
        {"stateless_reset_token_present", t->stateless_reset_token_present},
        {"max_udp_payload_size", t->max_udp_payload_size},
        {"initial_max_data", t->initial_max_data},
        {"initial_max_stream_data_bidi_local", t->initial_max_stream_data_bidi_local},
        {"initial_max_stream_data_bidi_remote", t->initial_max_stream_data_bidi_remote},
        {"initial_max_stream_data_uni", t->initial_max_stream_data_uni},
        {"initial_max_streams_bidi", t->initial_max_streams_bidi},
        {"initial_max_streams_uni", t->initial_max_streams_uni},
        {"ack_delay_exponent", t->ack_delay_exponent},
        {"max_ack_delay", t->max_ack_delay},
        {"disable_active_migration", t->disable_active_migration},
        {"active_connection_id_limit", t->active_connection_id_limit},
        {"no_crypto", t->no_crypto},
        {"enable_multipath", t->enable_multipath},
        {"multipath_version", t->multipath_version},
        {"max_datagram_frame_size", t->max_datagram_frame_size},
        {"conn_option_num", t->conn_option_num},
        {"init_max_path_id", t->init_max_path_id},
        {"ack_timestamp_flags", t->ack_timestamp_flags},
        {"enable_pmtud", t->enable_pmtud},
    };
    for (const auto &[name, v] : fields) {
        s[side + "." + name] = std::to_string(v);
    }
    s[side + ".stateless_reset_token"] = hex(t->stateless_reset_token, FNR_RESET_TOKEN_LEN);
}

void put_crypto(State &s, const fnr_conn_t *c)
{
    const fnr_crypto_t *k = c->pkt_crypto.crypto[FNR_ENC_LEV_1RTT];
    if (k == nullptr) {
        s["1rtt"] = "none";
        return;
    }
    s["1rtt.cipher"] = std::to_string(k->cipher_id);
    s["1rtt.phase"] = std::to_string(k->key_phase);
    for (uint32_t dir : {FNR_CRYPTO_RX, FNR_CRYPTO_TX}) {
        const std::string d = dir == FNR_CRYPTO_RX ? "1rtt.rx" : "1rtt.tx";
        const fnr_crypto_key_t &key = dir == FNR_CRYPTO_RX ? k->rx_keys[k->key_phase] : k->tx_keys[k->key_phase];
        s[d + ".ready"] = std::to_string(fnr_crypto_is_key_ready(k, dir));
        s[d + ".key_len"] = std::to_string(key.key_len);
        s[d + ".iv_len"] = std::to_string(key.iv_len);
        // The secret a key update derives the next keys from.
        s[d + ".secret_len"] = std::to_string(key.secret_len);
    }
    const fnr_key_update_t &ku = c->pkt_crypto.key_update;
    s["key_update"] = std::to_string(ku.send_key_phase) + "/" + std::to_string(ku.recv_key_phase) + "/" +
                      std::to_string(ku.key_update_cnt) + "/" + std::to_string(ku.confirmed);
    s["keyupdate_pkt_threshold"] = std::to_string(c->pkt_crypto.keyupdate_pkt_threshold);
    s["nonce_path_id"] = std::to_string(c->pkt_crypto.multipath);
    s["early_data_accepted"] = std::to_string(c->pkt_crypto.early_data_accepted);
    for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; ++l) {
        if (l != FNR_ENC_LEV_1RTT) {
            // Keys of the other levels are never used again once the handshake is confirmed;
            // only whether 0-RTT could still be opened matters.
            s["level" + std::to_string(l) + ".0rtt"] = l == FNR_ENC_LEV_0RTT && c->pkt_crypto.crypto[l] != nullptr ? "1" : "0";
        }
    }
}

void put_cids(State &s, const std::string &name, fnr_cid_set_t *set, uint64_t max_path)
{
    if (set == nullptr) {
        s[name] = "none";
        return;
    }
    s[name + ".current"] = hex(set->user_cid);
    s[name + ".current.sr_token"] = hex(set->user_cid.sr_token, FNR_RESET_TOKEN_LEN);
    for (uint64_t id = 0; id <= max_path; ++id) {
        const std::string p = name + ".path" + std::to_string(id);
        s[p + ".unused"] = std::to_string(fnr_cid_set_get_unused_cnt(set, id));
        s[p + ".used"] = std::to_string(fnr_cid_set_get_used_cnt(set, id));
        s[p + ".retired"] = std::to_string(fnr_cid_set_get_retired_cnt(set, id));
    }
}

// What frame processing on `c` (of endpoint `e`) reads, beyond times and key bytes.
State snapshot(Endpoint &e, fnr_conn_t *c)
{
    State s;
    if (c == nullptr) {
        s["conn"] = "none";
        return s;
    }
    s["endpoint.conn"] = std::to_string(e.conn == c);
    s["endpoint.handshake_done"] = std::to_string(e.handshake_done);
    s["state"] = fnr_conn_state_to_str(c->conn_state);
    s["flags"] = fnr_conn_flags_to_str(c, c->conn_flag & ~kMomentFlags);
    s["version"] = std::to_string(c->version);
    s["conn_err"] = std::to_string(c->conn_err);
    s["alpn"] = c->alpn != nullptr ? std::string(c->alpn, c->alpn_len) : "none";
    s["enable_multipath"] = std::to_string(c->enable_multipath);
    s["pmtud_on"] = std::to_string(c->pmtud_on);
    s["dgram_mss"] = std::to_string(c->dgram_mss);
    s["recv_initial_dropped"] = std::to_string(c->recv_initial_dropped);
    s["space.init_discarded"] = std::to_string(fnr_conn_space_discarded(c, FNR_PNS_INIT));
    s["space.hsk_discarded"] = std::to_string(fnr_conn_space_discarded(c, FNR_PNS_HSK));
    const std::pair<const char *, uint64_t> numbers[] = {
        {"fc_recv_window", c->fc_recv_window},
        {"fc_recv_window_size", c->fc_recv_window_size},
        {"fc_data_recved", c->fc_data_recved},
        {"fc_send_window", c->fc_send_window},
        {"fc_data_sent", c->fc_data_sent},
        {"fc_local_max_streams_bidi", c->fc_local_max_streams_bidi},
        {"fc_local_max_streams_uni", c->fc_local_max_streams_uni},
        {"fc_remote_max_streams_bidi", c->fc_remote_max_streams_bidi},
        {"fc_remote_max_streams_uni", c->fc_remote_max_streams_uni},
        {"cur_stream_id_bidi_local", c->cur_stream_id_bidi_local},
        {"cur_stream_id_uni_local", c->cur_stream_id_uni_local},
        {"cur_stream_id_bidi_remote", static_cast<uint64_t>(c->cur_stream_id_bidi_remote)},
        {"cur_stream_id_uni_remote", static_cast<uint64_t>(c->cur_stream_id_uni_remote)},
        {"create_path_count", c->create_path_count},
        {"validated_path_count", c->validated_path_count},
        {"active_path_count", c->active_path_count},
        {"curr_max_path_id", c->curr_max_path_id},
        {"local_max_path_id", c->local_max_path_id},
        {"remote_max_path_id", c->remote_max_path_id},
        {"conn_token_len", c->conn_token_len},
    };
    for (const auto &[name, v] : numbers) {
        s[name] = std::to_string(v);
    }
    put_settings(s, "local", c->local_settings);
    put_settings(s, "remote", c->remote_settings);
    put_crypto(s, c);
    const uint64_t max_path = c->enable_multipath != 0 ? 3 : 0;
    put_cids(s, "dcid", c->dcid_set, max_path);
    put_cids(s, "scid", c->scid_set, max_path);

    int n = 0;
    fnr_path_t *path;
    fnr_conn_for_each_path(c, path)
    {
        const std::string p = "path" + std::to_string(n++);
        s[p + ".id"] = std::to_string(path->path_id);
        s[p + ".state"] = std::to_string(path->state);
        s[p + ".dcid"] = hex(path->dcid);
        s[p + ".scid"] = hex(path->scid);
        s[p + ".peer_addr"] = hex(path->peer_addr, path->peer_addrlen);
        s[p + ".local_addr"] = hex(path->local_addr, path->local_addrlen);
        if (path->pn_ctl != nullptr) {
            // Packet numbers follow how many packets the set-up took; what counts is that the
            // peer's 1-RTT packets were received.
            s[p + ".1rtt_received"] =
                std::to_string(fnr_recv_record_largest(&path->pn_ctl->recv_record[FNR_PNS_APP_DATA]) != 0);
        }
        // The frame types of what is in flight there, one set per packet.
        uint64_t ack_bytes = 0;
        if (c->conn_send_queue != nullptr) {
            std::string unacked;
            if (fnr_list_head_t *head = fnr_send_queue_path_unacked(c->conn_send_queue, path->path_id, FNR_PNS_APP_DATA)) {
                for (fnr_list_head_t *q = head->next; q != head; q = q->next) {
                    const fnr_packet_out_t *po = fnr_packet_out_from_path_link(q);
                    char types[256];
                    unacked += std::string("[") + fnr_frame_type_to_str(types, sizeof(types), po->po_frame_types) + "]";
                    if ((po->po_path_flags & FNR_PO_PATH_ACK) != 0 && po->po_ack_start <= po->po_sz) {
                        ack_bytes += po->po_sz - po->po_ack_start;
                    }
                }
            }
            s[p + ".unacked"] = unacked;
        }
        // Less the ACK frames an answer carries: their ranges follow the packet numbers too.
        if (path->send_ctl != nullptr) {
            s[p + ".bytes_in_flight"] = std::to_string(path->send_ctl->ctl_bytes_in_flight - ack_bytes);
        }
    }
    s["paths"] = std::to_string(n);

    // The engine's tables lead to the connection by its own ID, the peer's ID and the peer's
    // stateless-reset token.
    fnr_engine_t *eng = e.engine;
    if (c->scid_set != nullptr) {
        const fnr_cid_t &own = c->scid_set->user_cid;
        s["table.scid"] = std::to_string(fnr_str_hash_find(eng->conns_hash, own.cid_buf, own.cid_len) == c);
    }
    if (c->dcid_set != nullptr) {
        const fnr_cid_t &peer = c->dcid_set->user_cid;
        s["table.dcid"] = std::to_string(fnr_find_conns_hash(eng->conns_hash_dcid, peer.cid_buf, peer.cid_len) == c);
        s["table.sr_token"] =
            std::to_string(fnr_find_conns_hash(eng->conns_hash_sr_token, peer.sr_token, FNR_RESET_TOKEN_LEN) == c);
    }
    return s;
}

// The differences between two snapshots, one line each ("" when none).
std::string diff(const State &real, const State &shortcut)
{
    std::string out;
    std::map<std::string, std::pair<std::string, std::string>> all;
    for (const auto &[k, v] : real) all[k].first = v;
    for (const auto &[k, v] : shortcut) all[k].second = v;
    for (const auto &[k, v] : all) {
        if (v.first != v.second) {
            out += k + ": handshake [" + v.first + "] shortcut [" + v.second + "]\n";
        }
    }
    return out;
}

struct Mode {
    const char *name;
    uint32_t multipath;   // 0 or the multipath version both sides negotiate
    bool to_client;       // the server seals, the client processes
};

// The engines of one mode: a full handshake whose ticket the real connections resume, then empty.
struct Engines {
    Pair p;
    std::string ticket;
    bool ok = false;

    explicit Engines(const Mode &m)
    {
        const uint32_t mp = m.multipath;
        auto tweak = [mp](fnr_engine_config_t &, fnr_conn_settings_t &s) {
            s.keyupdate_pkt_threshold = 0;
            if (mp != 0) {
                s.enable_multipath = 1;
                s.multipath_version = mp;
            }
        };
        g_tls_groups = "X25519";
        if (!build_pair(p, tweak)) {
            return;
        }
        for (int i = 0; i < 4 && p.client.session.empty(); ++i) {
            shuttle(p);
            advance(1000);
        }
        ticket = p.client.session;
        ok = !ticket.empty() && run_out();
    }
    ~Engines() { destroy_pair(p); }

    bool run_out()
    {
        for (int i = 0; i < 4 && !(engine_empty(p.client.engine) && engine_empty(p.server.engine)); ++i) {
            advance(300000000ull);
            fnr_engine_main_logic(p.server.engine);
            fnr_engine_main_logic(p.client.engine);
            p.client.wire.queue.clear();
            p.server.wire.queue.clear();
        }
        return engine_empty(p.client.engine) && engine_empty(p.server.engine);
    }

    // Clears the endpoints of a new connection (all but the kept side's of a replay).
    void reset_endpoints(const SenderRecord *kept = nullptr)
    {
        for (Endpoint *e : {&p.client, &p.server}) {
            e->wire.queue.clear();
            if (kept != nullptr && (e == &p.client) == kept->client) {
                continue;
            }
            e->conn = nullptr;
            e->handshake_done = e->conn_closed = false;
            e->cids.next = 0;
        }
    }

    // The shortcut recording the sender's part into rec, or (replay) making only the other side
    // anew from rec beside the kept sender.
    bool connect_kept(SenderRecord &rec, bool replay)
    {
        reset_endpoints(replay ? &rec : nullptr);
        return connect_established(p, &rec, replay);
    }

    // The engine of the side rec does not keep runs on until it holds no connection.
    bool run_out_other(const SenderRecord &rec)
    {
        Endpoint &other = rec.client ? p.server : p.client;
        for (int i = 0; i < 4 && !engine_empty(other.engine); ++i) {
            advance(300000000ull);
            fnr_engine_main_logic(other.engine);
            p.client.wire.queue.clear();
            p.server.wire.queue.clear();
        }
        if (!rec.client) {
            p.client_conn = nullptr;
        }
        return engine_empty(other.engine);
    }

    // A new connection, by a resumed handshake or by the shortcut, with the IDs every
    // connection of these engines gets.
    bool connect(bool real)
    {
        reset_endpoints();
        bool up = false;
        if (real) {
            fnr_conn_ssl_config_t ssl{};
            ssl.session_ticket_data = ticket.data();
            ssl.session_ticket_len = ticket.size();
            up = connect_pair(p, &ssl) && settle_pair(p);
        } else {
            up = connect_established(p);
        }
        // The delayed ACKs still owed go out, so that what is in flight compares: the last
        // control frames of a handshake leave a round later than the shortcut's.
        for (int i = 0; up && i < 4; ++i) {
            advance(30000);
            shuttle(p);
            if (i > 0 && p.client.wire.queue.empty() && p.server.wire.queue.empty()) {
                return true;
            }
        }
        return false;
    }
};

// What a receiver made of one frame run: whether it was processed without error, how many
// datagrams it answered with after a processing step, and its snapshot then (error, state, ...).
struct Outcome {
    bool opened = false;
    bool failed = false;
    size_t answers = 0;
    State state;
};

Outcome deliver_frames(Pair &p, bool to_client, const std::vector<uint8_t> &frames)
{
    fnr_conn_t *sender = to_client ? p.server.conn : p.client_conn;
    Endpoint &r = to_client ? p.client : p.server;
    fnr_conn_t *receiver = r.conn;
    Outcome o;
    std::vector<uint8_t> pkt;
    if (sender == nullptr || receiver == nullptr || seal_short_header(sender, frames.data(), frames.size(), pkt) != 0) {
        return o;
    }
    const sockaddr_in &local = to_client ? kClientAddr : kServerAddr;
    const sockaddr_in &peer = to_client ? kServerAddr : kClientAddr;
    (void)fnr_engine_packet_process(r.engine, pkt.data(), pkt.size(), reinterpret_cast<const sockaddr *>(&local),
                                    sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), clock_now(),
                                    &r);
    o.opened = fnr_conn_last_dgram_authenticated(receiver);
    o.failed = (receiver->conn_flag & FNR_CONN_FLAG_ERROR) != 0;
    fnr_engine_main_logic(r.engine);
    o.answers = r.wire.queue.size();
    o.state = snapshot(r, r.conn != nullptr ? r.conn : receiver);
    return o;
}

const Mode kModes[] = {
    {"single path, to the server", 0, false}, {"single path, to the client", 0, true},
    {"multipath 10, to the server", 10, false}, {"multipath 10, to the client", 10, true},
    {"multipath 62, to the server", 62, false}, {"multipath 62, to the client", 62, true},
};

TEST(EstablishedPairTest, HoldsWhatAHandshakeLeaves)
{
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        Engines e(m);
        ASSERT_TRUE(e.ok);
        ASSERT_TRUE(e.connect(true));
        const State real_client = snapshot(e.p.client, e.p.client_conn);
        const State real_server = snapshot(e.p.server, e.p.server.conn);
        ASSERT_TRUE(e.run_out());
        ASSERT_TRUE(e.connect(false));
        EXPECT_EQ(diff(real_client, snapshot(e.p.client, e.p.client_conn)), "") << "client";
        EXPECT_EQ(diff(real_server, snapshot(e.p.server, e.p.server.conn)), "") << "server";
        EXPECT_EQ(e.p.client_conn->enable_multipath, m.multipath != 0 ? 1u : 0u);
        ASSERT_TRUE(e.run_out());
    }
}

TEST(EstablishedPairTest, TakesFramesAsAHandshakesPairDoes)
{
    const uint8_t cid[8] = {0xaa, 1, 2, 3, 4, 5, 6, 7};
    std::vector<uint8_t> new_cid = {0x18, 0x07, 0x00, 0x08};
    new_cid.insert(new_cid.end(), cid, cid + 8);
    new_cid.insert(new_cid.end(), 16, 0x77);
    const struct {
        const char *name;
        std::vector<uint8_t> frames;
    } cases[] = {
        {"PING", {0x01}},
        {"STREAM with FIN on stream 0", {0x0b, 0x00, 0x02, 'h', 'i'}},
        {"MAX_DATA", {0x10, 0x44, 0x00}},
        {"MAX_STREAMS", {0x12, 0x20}},
        {"NEW_CONNECTION_ID", new_cid},
        {"RETIRE_CONNECTION_ID 1", {0x19, 0x01}},
        {"HANDSHAKE_DONE", {0x1e}},
        {"NEW_TOKEN", {0x07, 0x04, 't', 'o', 'k', 'n'}},
        {"PATH_CHALLENGE", {0x1a, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"DATAGRAM", {0x31, 0x03, 'a', 'b', 'c'}},
        {"ACK of the first packet", {0x02, 0x00, 0x00, 0x00, 0x00}},
        {"ACK of a packet never sent", {0x02, 0x40, 0x64, 0x00, 0x00, 0x00}},
        {"RESET_STREAM", {0x04, 0x00, 0x00, 0x00}},
        {"STOP_SENDING", {0x05, 0x00, 0x00}},
        {"unknown frame type", {0x3f}},
        {"CONNECTION_CLOSE", {0x1c, 0x0a, 0x00, 0x00}},
    };
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        Engines e(m);
        ASSERT_TRUE(e.ok);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Outcome got[2];
            for (int real = 1; real >= 0; --real) {
                ASSERT_TRUE(e.connect(real == 1));
                got[real] = deliver_frames(e.p, m.to_client, c.frames);
                ASSERT_TRUE(e.run_out());
            }
            EXPECT_TRUE(got[1].opened || got[1].failed);   // the frames were reached
            EXPECT_EQ(got[0].opened, got[1].opened);
            EXPECT_EQ(got[0].failed, got[1].failed);
            EXPECT_EQ(got[0].answers, got[1].answers);
            EXPECT_EQ(diff(got[1].state, got[0].state), "");
        }
    }
}

// A pair made beside the kept sender of an earlier one, from what that sender sent then, holds
// what a pair made whole does on the receiving side, and takes the sender's next packet alike.
TEST(EstablishedPairTest, KeptSenderPairHoldsWhatAWholePairDoes)
{
    const struct {
        const char *name;
        std::vector<uint8_t> frames;
    } cases[] = {
        {"PING", {0x01}},
        {"STREAM with FIN on stream 0", {0x0b, 0x00, 0x02, 'h', 'i'}},
        {"PATH_CHALLENGE", {0x1a, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"ACK of the first packet", {0x02, 0x00, 0x00, 0x00, 0x00}},
        {"RETIRE_CONNECTION_ID 1", {0x19, 0x01}},
        {"unknown frame type", {0x3f}},
    };
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        Engines e(m);
        ASSERT_TRUE(e.ok);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            SenderRecord rec;
            rec.client = !m.to_client;
            Outcome got[2];
            State made[2];
            for (int replay = 0; replay <= 1; ++replay) {
                ASSERT_TRUE(e.connect_kept(rec, replay == 1));
                Endpoint &r = m.to_client ? e.p.client : e.p.server;
                made[replay] = snapshot(r, r.conn);
                got[replay] = deliver_frames(e.p, m.to_client, c.frames);
                ASSERT_TRUE(e.run_out_other(rec));
            }
            EXPECT_EQ(diff(made[0], made[1]), "");
            EXPECT_TRUE(got[0].opened || got[0].failed);
            EXPECT_EQ(got[0].opened, got[1].opened);
            EXPECT_EQ(got[0].failed, got[1].failed);
            EXPECT_EQ(got[0].answers, got[1].answers);
            EXPECT_EQ(diff(got[0].state, got[1].state), "");
            ASSERT_TRUE(e.run_out());   // the kept sender times out too
        }
    }
}

} // namespace
