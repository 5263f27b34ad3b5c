// The received-packet record and driver: type tables, heap copies, first-byte classification,
// queueing, coalesced packets, decryption failures, duplicates and unauthenticated drops.
#include "quic/transport/packet_in.h"

#include <memory>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/conn_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Retry, version negotiation and unknown types report the Initial level but the space FNR_PNS_N.
// The level alone therefore does not tell whether a packet has a number; the space does, and
// walk() below relies on that before it indexes a receive record.
TEST(PacketTypeTables, NamesLevelsAndSpaces)
{
    struct Row {
        uint32_t type;
        const char *name;
        fnr_encrypt_level_t level;
        fnr_pkt_num_space_t pns;
    };
    const Row rows[] = {
        {0, "INIT", FNR_ENC_LEV_INIT, FNR_PNS_INIT},
        {1, "0RTT", FNR_ENC_LEV_0RTT, FNR_PNS_APP_DATA},
        {2, "HSK", FNR_ENC_LEV_HSK, FNR_PNS_HSK},
        {3, "RETRY", FNR_ENC_LEV_INIT, FNR_PNS_N},
        {4, "SHORT_HEADER", FNR_ENC_LEV_1RTT, FNR_PNS_APP_DATA},
        {5, "VERSION_NEGOTIATION", FNR_ENC_LEV_INIT, FNR_PNS_N},
        {6, "UNKNOWN", FNR_ENC_LEV_INIT, FNR_PNS_N},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(fnr_pkt_type_to_str(r.type), r.name);
        EXPECT_EQ(fnr_pkt_type_to_encrypt_level(r.type), r.level) << r.type;
        EXPECT_EQ(fnr_pkt_type_to_pns(r.type), r.pns) << r.type;
    }
    // Neither type has an encrypted payload: a Retry carries only an integrity tag and a Version
    // Negotiation packet nothing at all. If they were reported as needing keys, they would be sent
    // through decryption and fail.
    EXPECT_FALSE(fnr_packet_need_decrypt(FNR_PTYPE_RETRY));
    EXPECT_FALSE(fnr_packet_need_decrypt(FNR_PTYPE_VERSION_NEGOTIATION));
    EXPECT_TRUE(fnr_packet_need_decrypt(FNR_PTYPE_HSK));
}

TEST(PacketTypeTables, SendTypeByState)
{
    // A zeroed connection with only conn_state filled in is enough here, so the mapping must not
    // come to need any other field that is set up elsewhere.
    fnr_conn_t *conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
    // In these rows a server changes from Initial to Handshake packets between S_INITIAL_SENT and
    // S_HANDSHAKE_SENT, a client between C_INITIAL_RECVD and C_HANDSHAKE_RECVD. A closing
    // connection goes on using the short header.
    const struct {
        fnr_conn_state_t state;
        fnr_pkt_type_t type;
    } rows[] = {
        {FNR_CONN_STATE_S_INIT, FNR_PTYPE_INIT},          {FNR_CONN_STATE_S_INITIAL_SENT, FNR_PTYPE_INIT},
        {FNR_CONN_STATE_S_HANDSHAKE_SENT, FNR_PTYPE_HSK}, {FNR_CONN_STATE_S_HANDSHAKE_RECVD, FNR_PTYPE_HSK},
        {FNR_CONN_STATE_C_INIT, FNR_PTYPE_INIT},          {FNR_CONN_STATE_C_INITIAL_RECVD, FNR_PTYPE_INIT},
        {FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_PTYPE_HSK}, {FNR_CONN_STATE_C_HANDSHAKE_SENT, FNR_PTYPE_HSK},
        {FNR_CONN_STATE_ESTABED, FNR_PTYPE_SHORT_HEADER}, {FNR_CONN_STATE_CLOSING, FNR_PTYPE_SHORT_HEADER},
    };
    for (const auto &r : rows) {
        conn->conn_state = r.state;
        EXPECT_EQ(fnr_conn_state_to_pkt_type(conn), r.type) << r.state;
    }
    free(conn);
}

TEST(PacketInRecord, CloneOwnsItsBytesAndDestroyLeavesStackRecordsAlone)
{
    uint8_t datagram[64];
    // Each byte holds its own index, so a clone copied from a shifted start would fail the
    // comparison below.
    for (size_t i = 0; i < sizeof(datagram); i++) datagram[i] = (uint8_t)i;
    uint8_t dbuf[FNR_PACKET_IN_DECRYPT_BUF_LEN];
    fnr_packet_in_t pi;
    fnr_packet_in_reset(&pi);
    // The reset value cannot be 0, because 0 is a real path id; DriverTest uses it for its only
    // path.
    EXPECT_EQ(pi.path_id, UINT64_MAX);
    fnr_packet_in_init(&pi, datagram, sizeof(datagram), dbuf, sizeof(dbuf), 77);
    // Both cursors are moved into the middle of the datagram, so the clone has to turn them into
    // offsets (10 and 40) and apply these to its own buffer. Copied as they are, they would point
    // into memory the clone does not own.
    pi.pos = datagram + 10;
    pi.last = datagram + 40;   // this packet ends before the datagram does

    fnr_packet_in_t *copy = fnr_packet_in_clone(&pi);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->buf, pi.buf);
    // The size is last - buf = 40, not the 64 bytes of the datagram: whatever follows this packet
    // belongs to other packets and is left out.
    EXPECT_EQ(copy->size, 40u);
    EXPECT_EQ(copy->pos, copy->buf + 10);
    EXPECT_EQ(copy->last, copy->buf + 40);
    EXPECT_EQ(memcmp(copy->buf, datagram, 40), 0);
    EXPECT_EQ(copy->recv_time, 77u);
    EXPECT_EQ(copy->decrypt_buf_cap, (uint64_t)FNR_PACKET_IN_DECRYPT_BUF_LEN);
    fnr_packet_in_destroy(copy);     // ASan reports a leak or a bad free
    fnr_packet_in_destroy(&pi);      // not a heap copy: nothing happens
    fnr_packet_in_destroy(nullptr);

    // One byte more than the decrypt buffer length is refused with null instead of being cut
    // short, so a caller that queues packets must be ready for a clone that fails.
    std::vector<uint8_t> big(FNR_PACKET_IN_DECRYPT_BUF_LEN + 1);
    fnr_packet_in_init(&pi, big.data(), big.size(), dbuf, sizeof(dbuf), 0);
    EXPECT_EQ(fnr_packet_in_clone(&pi), nullptr);
}

// ---- the driver on a client connection -----------------------------------------------------------

struct CryptoDeleter {
    // The crypto object comes from a C create function, so it has to go back through
    // fnr_crypto_destroy and not through delete.
    void operator()(fnr_crypto_t *c) const { fnr_crypto_destroy(c); }
};
using crypto_ptr = std::unique_ptr<fnr_crypto_t, CryptoDeleter>;

// Initial keys are derived from this connection ID, so client and server sides must be given the
// same one. The Retry test also uses it as the original DCID that the integrity tag covers.
const bytes kOdcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
// The four secrets differ from one another, so a mix-up of direction or level gives keys that
// cannot open the packet. 32 bytes is the secret length of SHA-256, the hash that goes with both
// ciphers used here.
const bytes kSecretC2S(32, 0x11);
const bytes kSecretS2C(32, 0x22);
const bytes kHsC2S(32, 0x33);
const bytes kHsS2C(32, 0x44);

// Both sides derive the same pair of secrets from kOdcid, and is_server picks which one is for
// sending. One object made with false and one made with true can therefore open each other's
// packets.
crypto_ptr initial_keys(bool is_server)
{
    crypto_ptr c(fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr));
    EXPECT_EQ(fnr_crypto_derive_and_install_initial_keys(c.get(), is_server, FNR_VERSION_IDX_V1, kOdcid.data(),
                                                         kOdcid.size()),
              0);
    return c;
}

// The order is tx, then rx, as seen by the owner of the keys. The other side must be built with
// the two arguments exchanged, as SetUp does for peer_.
crypto_ptr traffic_keys(uint32_t cipher, const bytes &tx, const bytes &rx)
{
    crypto_ptr c(fnr_crypto_create(cipher, nullptr));
    EXPECT_EQ(fnr_crypto_derive_keys(c.get(), tx.data(), tx.size(), FNR_CRYPTO_TX), 0);
    EXPECT_EQ(fnr_crypto_derive_keys(c.get(), rx.data(), rx.size(), FNR_CRYPTO_RX), 0);
    // QUIC key updates derive the next keys from the application traffic secret, so the secret is
    // stored next to the keys made from it.
    EXPECT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), tx.data(), tx.size(), FNR_CRYPTO_TX), 0);
    EXPECT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), rx.data(), rx.size(), FNR_CRYPTO_RX), 0);
    return c;
}

// A client connection with keys for the Initial, Handshake and 1-RTT levels, and in peer_ the
// matching server keys. Tests build datagrams with seal() and cat(), pass them through walk(), and
// look at the results, the flags and the connection afterwards.
class DriverTest : public ConnFixture {
protected:
    void SetUp() override
    {
        SetUpConn();
        conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
        // The state is still C_INITIAL_SENT while the handshake counts as done. This mix lets one
        // connection take Initial, Handshake and 1-RTT packets alike: a later state would skip
        // Initials, and without the flag 1-RTT packets would be queued.
        conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE;
        conn_->local_settings = &local_;
        conn_->remote_settings = &remote_;
        fnr_list_init(&conn_->conn_paths_list);
        // The queues must be valid empty lists before the first packet lacks a key, and TearDown
        // walks them even when nothing was ever queued.
        for (auto &l : conn_->undecrypt_packet_in) fnr_list_init(&l);
        fnr_packet_key_update_init(&conn_->pkt_crypto.key_update);
        fnr_packet_key_update_init(&peer_.key_update);
        conn_->pkt_crypto.log = &log_;

        // The client's keys for every level, the server's counterparts to seal with.
        set(conn_->pkt_crypto, own_, FNR_ENC_LEV_INIT, initial_keys(false));
        set(peer_, peer_keys_, FNR_ENC_LEV_INIT, initial_keys(true));
        set(conn_->pkt_crypto, own_, FNR_ENC_LEV_HSK, traffic_keys(FNR_CIPHER_ID_AES_128_GCM, kHsC2S, kHsS2C));
        set(peer_, peer_keys_, FNR_ENC_LEV_HSK, traffic_keys(FNR_CIPHER_ID_AES_128_GCM, kHsS2C, kHsC2S));
        set(conn_->pkt_crypto, own_, FNR_ENC_LEV_1RTT,
            traffic_keys(FNR_CIPHER_ID_CHACHA20_POLY1305, kSecretC2S, kSecretS2C));
        set(peer_, peer_keys_, FNR_ENC_LEV_1RTT, traffic_keys(FNR_CIPHER_ID_CHACHA20_POLY1305, kSecretS2C, kSecretC2S));

        // Path 0 with a receive record, for the duplicate check.
        path_.path_id = 0;
        path_.pn_ctl = &pn_ctl_;
        for (auto &rr : pn_ctl_.recv_record) fnr_recv_record_init(&rr);
        // The path can be reached in two ways, through the list and as the initial path, and both
        // lead to the same receive records that walk() fills through pn_ctl_.
        fnr_list_add_tail(&path_.link, &conn_->conn_paths_list);
        conn_->conn_initial_path = &path_;
    }
    void TearDown() override
    {
        for (auto &rr : pn_ctl_.recv_record) fnr_recv_record_destroy(&rr);
        for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; l++) {
            // Packets that waited for keys are still on these lists when a test ends. Each is
            // unlinked before it is destroyed, because the list node lies inside the record being
            // freed.
            while (!fnr_list_empty(&conn_->undecrypt_packet_in[l])) {
                fnr_list_head_t *n = conn_->undecrypt_packet_in[l].next;
                fnr_list_del(n);
                // The list holds the address of the embedded node; taking off the offset of that
                // member gives the start of the record.
                fnr_packet_in_destroy(reinterpret_cast<fnr_packet_in_t *>(reinterpret_cast<uint8_t *>(n) -
                                                                         offsetof(fnr_packet_in_t, list)));
            }
        }
        // This is a global that outlives the fixture, so a limit left in it would also apply to
        // the tests that run next.
        fnr_packet_in_integrity_limit_override = 0;
        TearDownConn();
    }

    // The store owns the keys and the context only borrows a raw pointer. Replacing a level frees
    // the old object first, so the pointer must be refreshed at once. A test that sets
    // crypto[level] to null merely hides the key; the store still frees it.
    static void set(fnr_packet_crypto_ctx_t &ctx, crypto_ptr *store, uint32_t level, crypto_ptr c)
    {
        store[level] = std::move(c);
        ctx.crypto[level] = store[level].get();
    }

    // A packet from the server: frames (PING + PADDING unless given) sealed with the server's keys.
    bytes seal(uint32_t pkt_type, uint64_t pn, bytes frames = {0x01, 0x00, 0x00, 0x00})
    {
        uint8_t buf[256] = {};
        fnr_pkt_out_header_t po{};
        po.buf = buf;
        po.room = sizeof(buf);
        po.pkt_type = pkt_type;
        const fnr_cid_t &own = scids_.user_cid;   // the packet's DCID
        const fnr_cid_t &peer = dcids_.user_cid;  // the packet's SCID
        int hdr = pkt_type == FNR_PTYPE_SHORT_HEADER
                      ? fnr_packet_gen_short_header(&po, own.cid_buf, own.cid_len, 3, pn, 0)
                      : fnr_packet_gen_long_header(&po, own.cid_buf, own.cid_len, peer.cid_buf, peer.cid_len, nullptr,
                                                   0, FNR_VERSION_IDX_V1, 3, pn);
        EXPECT_GT(hdr, 0);
        // There is no bounds check here: header and frames together must fit the 256 bytes of buf,
        // so only short frame lists may be passed.
        memcpy(po.payload, frames.data(), frames.size());
        po.sz = (size_t)hdr + frames.size();
        // The Length field depends on po.sz, so it is filled in after the frames are placed. It
        // must also precede encryption, because the header is authenticated with the payload and a
        // later change would break the tag.
        fnr_packet_update_long_header_length(&po);
        // The sealed packet is longer than the plain one by the AEAD tag, hence more room than buf
        // has.
        uint8_t out[300];
        size_t len = 0;
        EXPECT_EQ(fnr_packet_encrypt_buf(&peer_, &po, pn, 0, out, sizeof(out), &len), 0);
        return bytes(out, out + len);
    }

    // Walks a datagram as the receive loop does; returns the driver's results in order.
    std::vector<int> walk(bytes datagram)
    {
        // The bytes are kept in a member because pi_ points into them, and tests still read
        // pi_.last after walk() has returned.
        dgram_ = std::move(datagram);
        std::vector<int> results;
        uint8_t *p = dgram_.data();
        uint8_t *end = dgram_.data() + dgram_.size();
        while (p < end) {
            fnr_packet_in_reset(&pi_);
            // The driver is offered everything up to the end of the datagram and sets last to
            // where this packet really ends; the next round starts there.
            fnr_packet_in_init(&pi_, p, (uint64_t)(end - p), dbuf_, sizeof(dbuf_), 5);
            int ret = fnr_packet_process_single(conn_, &pi_);
            results.push_back(ret);
            flags_.push_back(pi_.flags);
            frames_.push_back(pi_.frame_types);
            // Any result but 0 ends the datagram, so the returned vector holds zeros followed by
            // at most one other value, and packets behind that one are never looked at.
            if (ret != 0) break;
            // Recording the number is the receive loop's job, not the driver's, and without it no
            // later packet would be seen as a duplicate. The test against FNR_PNS_N also keeps the
            // array index in range for packets that have no number.
            if (pi_.pns < FNR_PNS_N && !(pi_.flags & FNR_PACKET_IN_FLAG_DUPLICATE)) {
                (void)fnr_recv_record_add(&pn_ctl_.recv_record[pi_.pns], pi_.pkt_num);
            }
            p = const_cast<uint8_t *>(pi_.last);
        }
        return results;
    }

    // Packets placed end to end form one coalesced datagram. A short header packet has no Length
    // field, so it can only be the last part.
    static bytes cat(std::initializer_list<bytes> parts)
    {
        bytes out;
        for (const bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
        return out;
    }

    fnr_trans_settings_t local_{};
    fnr_trans_settings_t remote_{};
    crypto_ptr own_[FNR_ENC_LEV_MAX];
    crypto_ptr peer_keys_[FNR_ENC_LEV_MAX];
    fnr_packet_crypto_ctx_t peer_{};
    fnr_path_t path_{};
    fnr_pn_ctl_t pn_ctl_{};
    bytes dgram_;
    // One buffer takes the plaintext of each packet in turn, so what it holds is good only until
    // the next packet is processed.
    uint8_t dbuf_[FNR_PACKET_IN_DECRYPT_BUF_LEN];
    fnr_packet_in_t pi_{};
    // Flags and frame types pile up over all the walks of a test, while walk() returns only its
    // own results. That is why tests read back() or count from the end.
    std::vector<uint32_t> flags_;
    std::vector<uint64_t> frames_;
};

TEST_F(DriverTest, FirstByteClassification)
{
    // A first byte of 0 has neither the long header bit nor the fixed bit of QUIC. The packet is
    // skipped without the unauthenticated-drop flag, unlike the drops tested further down.
    EXPECT_EQ(walk({0x00, 0x00, 0x00}), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_EQ(flags_.back() & FNR_PACKET_IN_FLAG_UNAUTH_DROP, 0u);
    EXPECT_TRUE(logged("unknown packet type, first byte[0]"));

    fnr_packet_in_reset(&pi_);
    // The array is never filled in, as the parser has to refuse a size of 0 before it reads a
    // first byte.
    uint8_t none[1];
    fnr_packet_in_init(&pi_, none, 0, dbuf_, sizeof(dbuf_), 0);
    EXPECT_EQ(fnr_packet_parse_single(conn_, &pi_), FNR_ECID);
}

TEST_F(DriverTest, CoalescedInitialHandshakeAndOneRttAreProcessedInOrder)
{
    // All three packets carry number 0 and none is a duplicate, because each belongs to another
    // number space.
    bytes d = cat({seal(FNR_PTYPE_INIT, 0), seal(FNR_PTYPE_HSK, 0), seal(FNR_PTYPE_SHORT_HEADER, 0)});
    EXPECT_EQ(walk(d), (std::vector<int>{0, 0, 0}));
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NE(flags_[i] & FNR_PACKET_IN_FLAG_DECRYPTED, 0u);
        EXPECT_NE(frames_[i] & fnr_frame_type_mask(FNR_FRAME_TYPE_PING), 0u);
    }
    EXPECT_EQ(pi_.last, dgram_.data() + dgram_.size());
    EXPECT_EQ(conn_->conn_err, 0u);
}

TEST_F(DriverTest, MissingHandshakeKeyQueuesItAndStopsTheDatagram)
{
    conn_->pkt_crypto.crypto[FNR_ENC_LEV_HSK] = nullptr;
    bytes d = cat({seal(FNR_PTYPE_INIT, 0), seal(FNR_PTYPE_HSK, 0), seal(FNR_PTYPE_SHORT_HEADER, 0)});
    // Three packets go in and two results come out: queueing returns a non-zero value, so the
    // 1-RTT packet behind the Handshake packet is not reached although its key is there.
    EXPECT_EQ(walk(d), (std::vector<int>{0, FNR_EBUFFERED}));
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_HSK], 1u);
    EXPECT_TRUE(logged("|delay|buff HSK before hs_rx_key_ready|"));
}

TEST_F(DriverTest, OneRttBeforeHandshakeCompletesIsQueued)
{
    // The 1-RTT keys stay installed. It is the missing flag, not a missing key, that makes the
    // packet wait.
    conn_->conn_flag &= ~FNR_CONN_FLAG_HSK_DONE;
    EXPECT_EQ(walk(seal(FNR_PTYPE_SHORT_HEADER, 0)), (std::vector<int>{FNR_EBUFFERED}));
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_1RTT], 1u);
}

TEST_F(DriverTest, LateInitialIsSkippedWithTheRestOfTheDatagram)
{
    conn_->conn_state = FNR_CONN_STATE_C_HANDSHAKE_RECVD;
    EXPECT_EQ(walk(cat({seal(FNR_PTYPE_INIT, 1), seal(FNR_PTYPE_HSK, 1)})), (std::vector<int>{FNR_ESKIPPED}));
    // The 8 is the number of the state set above, so renumbering the connection states changes
    // this text.
    EXPECT_TRUE(logged("|initial packet should be discarded|curr_stat:8|"));
}

// A server learns that the client used 0-RTT only from a 0-RTT packet that opened: a header
// alone (forged, damaged, or of early data the server refused) says nothing.
TEST_F(DriverTest, OnlyAnOpened0RttPacketMarksTheConnection)
{
    // 0-RTT data flows only from client to server, so one secret serves as both tx and rx on
    // either side.
    const bytes kEarlyC2S(32, 0x55);
    struct Case {
        const char *name;
        bool keys;          // the server has the 0-RTT keys (else the packet waits for them)
        bool accepted;      // the server accepted early data
        bool tamper;
        int want;
        bool marked;
    };
    const Case cases[] = {
        {"a damaged 0-RTT packet", true, true, true, FNR_EDECRYPT, false},
        {"0-RTT of early data the server refused", true, false, false, FNR_ESKIPPED, false},
        {"0-RTT before its keys: queued, not yet opened", false, true, false, FNR_EBUFFERED, false},
        {"a 0-RTT packet that opens", true, true, false, 0, true},
    };
    // Each case takes a fresh number, 0 to 3, so none can be mistaken for a repeat of an earlier
    // one.
    uint64_t pn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conn_->conn_type = FNR_CONN_TYPE_SERVER;
        // The mark is cleared in each round, so what is checked at the end comes from this case
        // alone.
        conn_->conn_flag &= ~FNR_CONN_FLAG_HAS_0RTT;
        set(peer_, peer_keys_, FNR_ENC_LEV_0RTT, traffic_keys(FNR_CIPHER_ID_AES_128_GCM, kEarlyC2S, kEarlyC2S));
        if (c.keys) {
            set(conn_->pkt_crypto, own_, FNR_ENC_LEV_0RTT,
                traffic_keys(FNR_CIPHER_ID_AES_128_GCM, kEarlyC2S, kEarlyC2S));
        } else {
            // Only the server loses the key; peer_ has its own and can still seal the packet.
            conn_->pkt_crypto.crypto[FNR_ENC_LEV_0RTT] = nullptr;
        }
        conn_->pkt_crypto.early_data_accepted = c.accepted ? 1 : 0;
        bytes p = seal(FNR_PTYPE_0RTT, pn++);
        // The last byte belongs to the AEAD tag, so the header still parses and the failure comes
        // from decryption.
        if (c.tamper) p.back() ^= 0x01;
        EXPECT_EQ(walk(p), (std::vector<int>{c.want}));
        EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_HAS_0RTT) != 0, c.marked);
        EXPECT_EQ(conn_->conn_err, 0u);
    }
}

TEST_F(DriverTest, DuplicatesAreAcknowledgedButTheirFramesDoNotRun)
{
    EXPECT_EQ(walk(seal(FNR_PTYPE_SHORT_HEADER, 3)), (std::vector<int>{0}));
    EXPECT_EQ(flags_.back() & FNR_PACKET_IN_FLAG_DUPLICATE, 0u);

    // The same packet again (a replay): result 0 so it is acknowledged, no frame ran.
    EXPECT_EQ(walk(seal(FNR_PTYPE_SHORT_HEADER, 3, {0x1e})), (std::vector<int>{0}));
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_DUPLICATE, 0u);
    EXPECT_EQ(frames_.back(), 0u);
    // Frame 0x1e is HANDSHAKE_DONE, which sets this flag when it runs. The flag staying clear
    // shows that the frame was not processed, even though the packet itself was accepted.
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_HSK_DONE_RECVD, 0u);

    // Below the forget bound counts as a duplicate too.
    fnr_recv_record_del(&pn_ctl_.recv_record[FNR_PNS_APP_DATA], 3);
    // Number 1 never arrived, but the record has forgotten everything below 3 and can no longer
    // tell. Treating it as seen is the choice that cannot run a frame twice.
    EXPECT_TRUE(walk(seal(FNR_PTYPE_SHORT_HEADER, 1, {0x1e})) == std::vector<int>{0});
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_DUPLICATE, 0u);
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_HSK_DONE_RECVD, 0u);

    // A new number runs its frames.
    EXPECT_EQ(walk(seal(FNR_PTYPE_SHORT_HEADER, 4, {0x1e})), (std::vector<int>{0}));
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_HSK_DONE_RECVD, 0u);

    // A record full of ranges cannot hold a number below all of them: that number counts as
    // seen, every time it comes, so a replayed packet never runs its frames.
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_HSK_DONE_RECVD);
    fnr_recv_record_t *rr = &pn_ctl_.recv_record[FNR_PNS_APP_DATA];
    fnr_recv_record_destroy(rr);  // empty again, nothing forgotten
    // Steps of 2 leave a gap after each number (100, 102, 104 and so on), so every one becomes a
    // range of its own until the record is full. Number 50 lies below them all and would need one
    // range more.
    for (uint64_t pn = 100; rr->count < FNR_RECV_RECORD_MAX_RANGES; pn += 2) {
        ASSERT_EQ(fnr_recv_record_add(rr, pn), FNR_RECV_RECORD_NEW);
    }
    // Several rounds are needed because the answer must not depend on an earlier try: nothing was
    // stored for 50, yet it must still count as seen.
    for (int time = 0; time < 3; time++) {
        SCOPED_TRACE(time);
        EXPECT_EQ(walk(seal(FNR_PTYPE_SHORT_HEADER, 50, {0x1e})), (std::vector<int>{0}));
        EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_DUPLICATE, 0u);
        EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_HSK_DONE_RECVD, 0u);
    }
}

TEST_F(DriverTest, MalformedFrameInAnAuthenticatedPacketIsAnError)
{
    // HANDSHAKE_DONE in a Handshake packet: not allowed there.
    EXPECT_EQ(walk(seal(FNR_PTYPE_HSK, 0, {0x1e, 0x00})), (std::vector<int>{FNR_EFRAME}));
    // 0x0a is QUIC's PROTOCOL_VIOLATION. This packet opened with the right key, so its content can
    // be held against the peer, whereas the dropped packets in the next test leave conn_err at 0.
    EXPECT_EQ(conn_->conn_err, 0x0au);
}

TEST_F(DriverTest, UnauthenticatedPacketsAreDroppedNotClosing)
{
    // A short header to a DCID that is not ours: dropped, flagged.
    bytes p = seal(FNR_PTYPE_SHORT_HEADER, 0);
    // In a short header the DCID starts right after the first byte, so this changes the address
    // and leaves the packet type alone.
    p[1] ^= 0xff;
    EXPECT_EQ(walk(p), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_UNAUTH_DROP, 0u);

    // A tampered payload: -622, flagged, counted; no error.
    bytes q = seal(FNR_PTYPE_HSK, 0);
    q.back() ^= 0x01;
    EXPECT_EQ(walk(q), (std::vector<int>{FNR_EDECRYPT}));
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_UNAUTH_DROP, 0u);
    // Two packets have been dropped but only one is counted: the one with the wrong DCID was
    // refused before any decryption was tried.
    EXPECT_EQ(conn_->decrypt_failed_count, 1u);

    // A long header whose Length runs past the datagram.
    bytes r = seal(FNR_PTYPE_HSK, 1);
    // The Length field still claims the 4 bytes that are cut off, so the packet is refused while
    // parsing and the result is a skip, not a decryption failure.
    r.resize(r.size() - 4);
    EXPECT_EQ(walk(r), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_UNAUTH_DROP, 0u);
    EXPECT_EQ(conn_->conn_err, 0u);
}

TEST_F(DriverTest, IntegrityLimitClosesWithAeadLimitReached)
{
    fnr_packet_in_integrity_limit_override = 2;
    bytes q = seal(FNR_PTYPE_SHORT_HEADER, 0);
    q.back() ^= 0x01;
    EXPECT_EQ(walk(q), (std::vector<int>{FNR_EDECRYPT}));
    // With a limit of 2 the first two failures are only dropped. The third goes past the limit and
    // closes the connection, and each later one returns the same result.
    EXPECT_EQ(walk(q), (std::vector<int>{FNR_EDECRYPT}));
    EXPECT_EQ(conn_->conn_err, 0u);
    EXPECT_EQ(walk(q), (std::vector<int>{FNR_EDECRYPT_LIMIT}));
    EXPECT_EQ(conn_->conn_err, 0x1eu);
    EXPECT_TRUE(logged("|AEAD integrity limit reached|dropped:3|limit:2|"));
    EXPECT_EQ(walk(q), (std::vector<int>{FNR_EDECRYPT_LIMIT}));
    EXPECT_EQ(conn_->conn_err, 0x1eu);
}

TEST_F(DriverTest, NoOneRttCipherMeansEveryFailureIsDropped)
{
    fnr_packet_in_integrity_limit_override = 1;
    conn_->pkt_crypto.crypto[FNR_ENC_LEV_1RTT] = nullptr;
    // The Handshake key is still present, so these packets really fail to open instead of being
    // queued.
    bytes q = seal(FNR_PTYPE_HSK, 0);
    q.back() ^= 0x01;
    for (int i = 0; i < 3; i++) {
        // With the limit at 1 the second failure would already close the connection, but no limit
        // is applied while the 1-RTT slot is empty.
        EXPECT_EQ(walk(q), (std::vector<int>{FNR_EDECRYPT}));
    }
    EXPECT_EQ(conn_->conn_err, 0u);
}

// A Retry is unauthenticated until its tag matches: a bad tag, a Retry at a server, or a second
// Retry is dropped and changes nothing.
TEST_F(DriverTest, RetriesThatFailTheirChecksAreDropped)
{
    // The integrity tag covers the DCID of the client's first Initial, so the connection must hold
    // the same ID the Retry is generated with.
    conn_->orig_dcid.cid_len = (uint8_t)kOdcid.size();
    memcpy(conn_->orig_dcid.cid_buf, kOdcid.data(), kOdcid.size());
    conn_->conn_flag &= ~FNR_CONN_FLAG_DCID_OK;
    // What the token says does not matter. It only has to be non-empty, so that conn_token_len
    // would show a Retry that was accepted by mistake.
    const uint8_t token[20] = {0x74};
    uint8_t out[FNR_RETRY_MAX_LEN];
    const fnr_cid_t &own = scids_.user_cid;
    const fnr_cid_t peer = make_cid(0x99, 0);
    int n = fnr_packet_gen_retry(out, sizeof(out), own.cid_buf, own.cid_len, peer.cid_buf, peer.cid_len,
                                 kOdcid.data(), kOdcid.size(), token, sizeof(token), FNR_VERSION_V1,
                                 fnr_tls_cal_retry_integrity_tag, &log_);
    ASSERT_GT(n, 0);
    bytes retry(out, out + n);

    bytes bad = retry;
    bad.back() ^= 0x01;
    EXPECT_EQ(walk(bad), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_UNAUTH_DROP, 0u);
    EXPECT_EQ(conn_->conn_token_len, 0u);
    EXPECT_TRUE(logged("|discard|retry integrity tag cannot be validated|"));

    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    // This is the intact Retry, so it is the role of the connection and not the tag that gets it
    // dropped.
    EXPECT_EQ(walk(retry), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_EQ(conn_->conn_token_len, 0u);

    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
    // The tag is good and the role is right again; only the record of an earlier Retry stands in
    // the way.
    conn_->conn_flag |= FNR_CONN_FLAG_RETRY_RECVD;
    EXPECT_EQ(walk(retry), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_EQ(conn_->conn_token_len, 0u);
    EXPECT_EQ(conn_->conn_err, 0u);
}

// A server drops a client Initial in a datagram under 1200 bytes instead of closing.
TEST_F(DriverTest, ServerDropsASmallInitial)
{
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->conn_state = FNR_CONN_STATE_S_INIT;
    // The flags are assigned and not added to, which also takes away the HSK_DONE that SetUp had
    // set.
    conn_->conn_flag = FNR_CONN_FLAG_SERVER_ACCEPT;
    set(conn_->pkt_crypto, own_, FNR_ENC_LEV_INIT, initial_keys(true));
    set(peer_, peer_keys_, FNR_ENC_LEV_INIT, initial_keys(false));

    bytes small = seal(FNR_PTYPE_INIT, 0);
    // The limit of 1200 applies to the datagram, not the packet: the same sealed packet passes
    // below once zeros are added behind it.
    EXPECT_EQ(walk(small), (std::vector<int>{FNR_ESKIPPED}));
    EXPECT_NE(flags_.back() & FNR_PACKET_IN_FLAG_UNAUTH_DROP, 0u);
    EXPECT_EQ(conn_->conn_err, 0u);
    EXPECT_TRUE(logged("|initial size too small|"));

    // Padded to 1200 bytes (zeros after the packet), it is processed.
    bytes full = small;
    full.resize(1200, 0x00);
    std::vector<int> r = walk(full);
    ASSERT_FALSE(r.empty());
    // Only the first result counts. The zeros after the packet are walked as a further packet, and
    // a first byte of 0 is not a known type.
    EXPECT_EQ(r[0], 0);
    // flags_ still holds the entry of the small datagram, so this walk's first entry is found from
    // the end. With one earlier entry and two new ones the index is 3 - 2 = 1.
    EXPECT_NE(flags_[flags_.size() - r.size()] & FNR_PACKET_IN_FLAG_DECRYPTED, 0u);
}

}  // namespace
