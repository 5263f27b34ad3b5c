// A bare connection that receives correctly protected packets: the connection fixture plus
// path 0 (active, with send-queue hooks), the undecryptable-packet queues, Initial, Handshake
// and 1-RTT keys installed for receiving, and a "peer" that builds and seals packets with the
// matching keys. A test writes frames, seals them into a datagram and hands the datagram to
// fnr_conn_process_packet (header protection is removed in place, so keep a copy to resend).
//
//   PacketFixture::SetUp      client connection in C_INITIAL_SENT with Initial keys only;
//   install_level(level)      installs that level's keys on both sides (Handshake, 0-RTT, 1-RTT);
//   withhold / release(level) hides our keys of a level (the peer keeps sealing with its own);
//   seal(type, pn, frames)    one protected packet from the peer (to our SCID, from its CID);
//   datagram({...})           coalesces packets; feed(d) processes a copy of it.
#pragma once

#include <cstring>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/packet_in.h"
#include "tests/quic/transport/conn_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frame bytes the tests use.
inline Bytes frame_ping() { return {0x01}; }
inline Bytes frame_padding(size_t n) { return Bytes(n, 0x00); }
inline Bytes frame_handshake_done() { return {0x1e}; }
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class PacketFixture : public ConnFixture {
protected:
    void SetUp() override { SetUpPackets(); }
    void TearDown() override { TearDownPackets(); }

    void SetUpPackets()
    {
        SetUpConn();
        conn_->conn_create_time = g_now;
        conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
        conn_->conn_flag = 0;
        conn_->local_max_path_id = 8;
        for (auto &h : conn_->undecrypt_packet_in) {
            fnr_list_init(&h);
        }
        fnr_send_queue_hooks_t h = fnr_path_send_queue_hooks(conn_);
        fnr_send_queue_set_hooks(q_, &h);
        ASSERT_EQ(fnr_conn_init_paths_list(conn_), 0);
        path_ = conn_->conn_initial_path;
        ASSERT_NE(path_, nullptr);

        fnr_packet_crypto_ctx_t &pc = conn_->pkt_crypto;
        pc.log = &log_;
        fnr_packet_key_update_init(&pc.key_update);
        fnr_packet_key_update_init(&peer_.key_update);
        peer_.log = &log_;
        odcid_ = dcids_.user_cid;  // the client's first DCID keys the Initial level
        install_initial();
    }

    void TearDownPackets()
    {
        for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; l++) {
            fnr_conn_free_undecrypt_packets(conn_, static_cast<fnr_encrypt_level_t>(l));
            fnr_crypto_destroy(own_[l]);
            fnr_crypto_destroy(peer_crypto_[l]);
        }
        fnr_conn_destroy_paths_list(conn_);
        TearDownConn();
    }

    bool is_server() const { return conn_->conn_type == FNR_CONN_TYPE_SERVER; }

    // Initial keys of both sides from the client's first DCID (call again after a role change).
    void install_initial()
    {
        for (auto **c : {&own_[FNR_ENC_LEV_INIT], &peer_crypto_[FNR_ENC_LEV_INIT]}) {
            fnr_crypto_destroy(*c);
            *c = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
            ASSERT_NE(*c, nullptr);
        }
        ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(own_[FNR_ENC_LEV_INIT], is_server(), FNR_VERSION_IDX_V1,
                                                             odcid_.cid_buf, odcid_.cid_len),
                  0);
        ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(peer_crypto_[FNR_ENC_LEV_INIT], !is_server(),
                                                             FNR_VERSION_IDX_V1, odcid_.cid_buf, odcid_.cid_len),
                  0);
        conn_->pkt_crypto.crypto[FNR_ENC_LEV_INIT] = own_[FNR_ENC_LEV_INIT];
        peer_.crypto[FNR_ENC_LEV_INIT] = peer_crypto_[FNR_ENC_LEV_INIT];
    }

    // Keys of a Handshake, 0-RTT or 1-RTT level: the peer sends under one secret and receives
    // under another (0-RTT: the peer only sends).
    void install_level(fnr_encrypt_level_t level)
    {
        const Bytes to_us(32, static_cast<uint8_t>(0x10 + level));
        const Bytes to_peer(32, static_cast<uint8_t>(0x20 + level));
        own_[level] = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        peer_crypto_[level] = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        ASSERT_NE(own_[level], nullptr);
        ASSERT_NE(peer_crypto_[level], nullptr);
        ASSERT_EQ(fnr_crypto_derive_keys(own_[level], to_us.data(), to_us.size(), FNR_CRYPTO_RX), 0);
        ASSERT_EQ(fnr_crypto_derive_keys(peer_crypto_[level], to_us.data(), to_us.size(), FNR_CRYPTO_TX), 0);
        if (level != FNR_ENC_LEV_0RTT) {
            ASSERT_EQ(fnr_crypto_derive_keys(own_[level], to_peer.data(), to_peer.size(), FNR_CRYPTO_TX), 0);
            ASSERT_EQ(fnr_crypto_derive_keys(peer_crypto_[level], to_peer.data(), to_peer.size(), FNR_CRYPTO_RX), 0);
        }
        conn_->pkt_crypto.crypto[level] = own_[level];
        peer_.crypto[level] = peer_crypto_[level];
        if (level == FNR_ENC_LEV_0RTT) {
            conn_->pkt_crypto.early_data_accepted = 1;
        }
    }

    void withhold(fnr_encrypt_level_t level) { conn_->pkt_crypto.crypto[level] = nullptr; }
    void release(fnr_encrypt_level_t level) { conn_->pkt_crypto.crypto[level] = own_[level]; }

    // One packet from the peer: long header (Initial, 0-RTT, Handshake) from its CID to our
    // SCID, or a short header to our SCID; 4-byte packet number; sealed with the peer's keys.
    Bytes seal(uint32_t type, uint64_t pn, const Bytes &frames)
    {
        uint8_t buf[FNR_PACKET_IN_DECRYPT_BUF_LEN];
        fnr_pkt_out_header_t hdr{};
        hdr.pkt_type = type;
        hdr.buf = buf;
        hdr.room = sizeof(buf);
        const fnr_cid_t &to = scids_.user_cid;
        const fnr_cid_t &from = peer_cid_.cid_len != 0 ? peer_cid_ : dcids_.user_cid;
        int n = type == FNR_PTYPE_SHORT_HEADER
                    ? fnr_packet_gen_short_header(&hdr, to.cid_buf, to.cid_len, FNR_PKTNO_LEN_CODE, pn, 0)
                    : fnr_packet_gen_long_header(&hdr, to.cid_buf, to.cid_len, from.cid_buf, from.cid_len, nullptr, 0,
                                                 FNR_VERSION_IDX_V1, FNR_PKTNO_LEN_CODE, pn);
        EXPECT_GT(n, 0);
        if (n <= 0 || n + frames.size() + 16 > sizeof(buf)) {
            return {};
        }
        memcpy(hdr.payload, frames.data(), frames.size());
        hdr.sz = static_cast<size_t>(n) + frames.size();
        Bytes out(FNR_PACKET_IN_DECRYPT_BUF_LEN + 64);
        size_t len = 0;
        EXPECT_EQ(fnr_packet_encrypt_buf(&peer_, &hdr, pn, 0, out.data(), out.size(), &len), 0);
        out.resize(len);
        return out;
    }

    static Bytes datagram(std::initializer_list<Bytes> packets) { return cat(packets); }

    // Processes a copy of the datagram (the original stays intact for resending).
    int feed(const Bytes &d)
    {
        Bytes copy = d;
        return fnr_conn_process_packet(conn_, copy.data(), copy.size(), g_now);
    }

    uint64_t largest_recorded(uint32_t pns) { return fnr_recv_record_largest(&path_->pn_ctl->recv_record[pns]); }
    int record_status(uint32_t pns, uint64_t pn)
    {
        // Adding a number tells whether it was there; only for numbers expected to be there.
        return fnr_recv_record_add(&path_->pn_ctl->recv_record[pns], pn);
    }

    fnr_path_t *path_ = nullptr;
    fnr_cid_t odcid_{};
    fnr_cid_t peer_cid_{};                     // the peer's SCID in long headers; empty: our DCID
    fnr_crypto_t *own_[FNR_ENC_LEV_MAX] = {};
    fnr_crypto_t *peer_crypto_[FNR_ENC_LEV_MAX] = {};
    fnr_packet_crypto_ctx_t peer_{};
};

}  // namespace
