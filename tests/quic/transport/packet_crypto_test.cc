#include "quic/transport/packet_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/packet_header.h"
#include "tests/support/hex.h"
#include "tests/support/rfc9001_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;

using halyx::test::unhex;

struct CryptoDeleter {
    void operator()(fnr_crypto_t *c) const { fnr_crypto_destroy(c); }
};
using crypto_ptr = std::unique_ptr<fnr_crypto_t, CryptoDeleter>;

uint64_t g_now = 1'000'000;
uint64_t fake_clock() { return g_now; }

const bytes kDcid = unhex(halyx::test::rfc9001::kDcid);
const bytes kShortDcid = unhex("0102030405060708");

// One side of a connection: its protection objects and the path, receive and ACK state the
// packet code asks about.
struct Endpoint {
    crypto_ptr levels[FNR_ENC_LEV_MAX];
    fnr_packet_crypto_ctx_t ctx{};
    std::set<uint64_t> paths{0};
    std::map<uint64_t, uint64_t> largest_recv;   // application space, per path
    std::map<uint64_t, uint64_t> largest_acked;  // application space, per path
    uint64_t pto = 100'000;
    uint64_t timer = 0;
    std::vector<uint64_t> errors;
    bool confirmed = true;  // the handshake

    Endpoint() {
        fnr_packet_key_update_init(&ctx.key_update);
        ctx.cbs = &kCallbacks;
        ctx.user_data = this;
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    void set_level(uint32_t level, crypto_ptr c) {
        levels[level] = std::move(c);
        ctx.crypto[level] = levels[level].get();
    }
    fnr_crypto_t *one_rtt() { return ctx.crypto[FNR_ENC_LEV_1RTT]; }
    const fnr_key_update_t &ku() const { return ctx.key_update; }

    static Endpoint *self(void *u) { return static_cast<Endpoint *>(u); }
    static bool path_exists(void *u, uint64_t path) { return self(u)->paths.count(path) != 0; }
    static bool largest_recv_pn(void *u, uint64_t path, uint32_t, uint64_t *pn) {
        if (self(u)->paths.count(path) == 0) {
            return false;
        }
        auto it = self(u)->largest_recv.find(path);
        *pn = it == self(u)->largest_recv.end() ? 0 : it->second;
        return true;
    }
    static bool largest_acked_pn(void *u, uint64_t path, uint64_t *pn) {
        auto it = self(u)->largest_acked.find(path);
        if (it == self(u)->largest_acked.end()) {
            return false;
        }
        *pn = it->second;
        return true;
    }
    static uint64_t max_pto(void *u) { return self(u)->pto; }
    static void set_timer(void *u, uint64_t expire) { self(u)->timer = expire; }
    static void raise_error(void *u, uint64_t err) { self(u)->errors.push_back(err); }
    static bool handshake_confirmed(void *u) { return self(u)->confirmed; }
    static constexpr fnr_packet_crypto_callbacks_t kCallbacks{
        path_exists, largest_recv_pn, largest_acked_pn, max_pto, set_timer, raise_error, handshake_confirmed};

    // The KEY_UPDATE timer fires.
    void fire_key_update_timer() {
        fnr_packet_discard_old_1rtt_keys(&ctx);
        timer = 0;
    }
};

crypto_ptr make_crypto(uint32_t cipher_id) {
    crypto_ptr c(fnr_crypto_create(cipher_id, nullptr));
    EXPECT_NE(c, nullptr);
    return c;
}

crypto_ptr initial_keys(bool is_server) {
    crypto_ptr c = make_crypto(FNR_CIPHER_ID_AES_128_GCM);
    EXPECT_EQ(fnr_crypto_derive_and_install_initial_keys(c.get(), is_server, FNR_VERSION_IDX_V1,
                                                         kDcid.data(), kDcid.size()),
              0);
    return c;
}

// Keys of one level from traffic secrets, kept for key updates.
crypto_ptr traffic_keys(uint32_t cipher_id, const bytes &tx_secret, const bytes &rx_secret) {
    crypto_ptr c = make_crypto(cipher_id);
    if (!tx_secret.empty()) {
        EXPECT_EQ(fnr_crypto_derive_keys(c.get(), tx_secret.data(), tx_secret.size(), FNR_CRYPTO_TX), 0);
        EXPECT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), tx_secret.data(),
                                                               tx_secret.size(), FNR_CRYPTO_TX),
                  0);
    }
    if (!rx_secret.empty()) {
        EXPECT_EQ(fnr_crypto_derive_keys(c.get(), rx_secret.data(), rx_secret.size(), FNR_CRYPTO_RX), 0);
        EXPECT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), rx_secret.data(),
                                                               rx_secret.size(), FNR_CRYPTO_RX),
                  0);
    }
    return c;
}

const bytes kSecretC2S(32, 0x11);
const bytes kSecretS2C(32, 0x22);

// Client and server with matching 1-RTT keys.
void pair_1rtt(Endpoint &client, Endpoint &server, uint32_t cipher_id = FNR_CIPHER_ID_AES_128_GCM) {
    client.set_level(FNR_ENC_LEV_1RTT, traffic_keys(cipher_id, kSecretC2S, kSecretS2C));
    server.set_level(FNR_ENC_LEV_1RTT, traffic_keys(cipher_id, kSecretS2C, kSecretC2S));
}

// Seals a 1-RTT packet (4-byte packet number, PING and padding) with the sender's current
// send phase, or with phase_override when it is 0 or 1. Returns the wire bytes.
bytes seal_short(Endpoint &e, uint64_t path, uint64_t pn, int phase_override = -1,
                 int expect = 0) {
    uint8_t buf[128] = {};
    fnr_pkt_out_header_t po{};
    po.buf = buf;
    po.room = sizeof(buf);
    uint32_t phase = phase_override >= 0 ? static_cast<uint32_t>(phase_override)
                                         : e.ku().send_key_phase;
    int hdr = fnr_packet_gen_short_header(&po, kShortDcid.data(), kShortDcid.size(), 3, pn, phase);
    EXPECT_GT(hdr, 0);
    po.payload[0] = 0x01;  // PING, then PADDING
    po.payload[1] = 0x00;
    po.sz = static_cast<size_t>(hdr) + 24;
    uint8_t out[256];
    size_t len = 0;
    EXPECT_EQ(fnr_packet_encrypt_buf(&e.ctx, &po, pn, path, out, sizeof(out), &len), expect);
    return expect == 0 ? bytes(out, out + len) : bytes();
}

// Opens a received short-header packet (a copy of wire) on path; on success the receiver's
// largest received number on the path moves up.
int open_short(Endpoint &e, bytes wire, uint64_t path, uint64_t *pn_out = nullptr) {
    fnr_pkt_header_t hdr;
    fnr_packet_header_init(&hdr, wire.data(), wire.size());
    EXPECT_EQ(fnr_packet_parse_short_header(&hdr, kShortDcid.size(), nullptr, nullptr, nullptr), 0);
    uint8_t plain[256];
    fnr_packet_open_t pi{};
    pi.buf = wire.data();
    pi.header_len = hdr.header_len;
    pi.payload_len = hdr.payload_len;
    pi.pkt_type = hdr.pkt_type;
    pi.pns = hdr.pns;
    pi.path_id = path;
    pi.decrypt_buf = plain;
    pi.decrypt_cap = sizeof(plain);
    int ret = fnr_packet_decrypt(&e.ctx, &pi);
    if (ret == 0) {
        EXPECT_EQ(pi.decrypt_len, 24u);
        EXPECT_EQ(plain[0], 0x01);
        uint64_t &largest = e.largest_recv[path];
        largest = std::max(largest, pi.pkt_num);
        if (pn_out != nullptr) {
            *pn_out = pi.pkt_num;
        }
    }
    return ret;
}

class PacketCrypto : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1'000'000;
        fnr_clock_set(fake_clock);
    }
    void TearDown() override { fnr_clock_set(nullptr); }
};

// ---- RFC 9001 appendix A --------------------------------------------------------------------

using halyx::test::rfc9001::kClientCrypto;
using halyx::test::rfc9001::kClientProtected;
using halyx::test::rfc9001::kServerPayload;
using halyx::test::rfc9001::kServerProtected;

enum class Keys { kClientInitial, kServerInitial, kChaChaServer };

struct RfcCase {
    const char *name;
    Keys keys;
    // The header as the packet writer leaves it: a long header's Length still zero, so the
    // sealing must fill it in (tag included).
    const char *header;
    size_t pn_off;
    const char *payload;
    size_t payload_len;  // padded with PADDING frames to this length
    uint64_t pn;
    uint64_t receiver_largest;
    const char *protected_packet;
};

const RfcCase kRfcCases[] = {
    {"A.2 client Initial", Keys::kClientInitial, "c300000001088394c8f03e5157080000000000000002", 18,
     kClientCrypto, 1162, 2, 0, kClientProtected},
    {"A.3 server Initial", Keys::kServerInitial, "c1000000010008f067a5502a4262b50000000001", 18,
     kServerPayload, 99, 1, 0, kServerProtected},
    {"A.5 ChaCha20 short header", Keys::kChaChaServer, "4200bff4", 1, "01", 1, 654360564,
     654360563, "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
};

const bytes kChaChaSecret =
    unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");

TEST_F(PacketCrypto, RfcAppendixAPacketsSealAndOpenWhole) {
    for (const RfcCase &tc : kRfcCases) {
        SCOPED_TRACE(tc.name);
        bytes raw_payload = unhex(tc.payload);
        ASSERT_LE(raw_payload.size(), tc.payload_len);
        Endpoint sender, receiver;
        uint32_t level = FNR_ENC_LEV_INIT;
        uint32_t type = FNR_PTYPE_INIT;
        switch (tc.keys) {
        case Keys::kClientInitial:
            sender.set_level(level, initial_keys(false));
            receiver.set_level(level, initial_keys(true));
            break;
        case Keys::kServerInitial:
            sender.set_level(level, initial_keys(true));
            receiver.set_level(level, initial_keys(false));
            break;
        case Keys::kChaChaServer:
            level = FNR_ENC_LEV_1RTT;
            type = FNR_PTYPE_SHORT_HEADER;
            sender.set_level(level, traffic_keys(FNR_CIPHER_ID_CHACHA20_POLY1305, kChaChaSecret, {}));
            receiver.set_level(level, traffic_keys(FNR_CIPHER_ID_CHACHA20_POLY1305, {}, kChaChaSecret));
            break;
        }

        bytes header = unhex(tc.header);
        bytes packet = header;
        packet.insert(packet.end(), raw_payload.begin(), raw_payload.end());
        packet.resize(header.size() + tc.payload_len, 0x00);
        fnr_pkt_out_header_t po{};
        po.pkt_type = type;
        po.buf = packet.data();
        po.room = packet.size();
        po.sz = packet.size();
        po.pn_pos = packet.data() + tc.pn_off;
        po.payload = packet.data() + header.size();

        uint8_t out[1500];
        size_t len = 0;
        ASSERT_EQ(fnr_packet_encrypt_buf(&sender.ctx, &po, tc.pn, 0, out, sizeof(out), &len), 0);
        EXPECT_EQ(bytes(out, out + len), unhex(tc.protected_packet));
        EXPECT_TRUE(sender.errors.empty());

        // Open the published bytes through the header parser and the decryptor.
        bytes wire = unhex(tc.protected_packet);
        fnr_pkt_header_t hdr;
        fnr_packet_header_init(&hdr, wire.data(), wire.size());
        if (type == FNR_PTYPE_SHORT_HEADER) {
            ASSERT_EQ(fnr_packet_parse_short_header(&hdr, 0, nullptr, nullptr, nullptr), 0);
        } else {
            ASSERT_EQ(fnr_packet_parse_long_header(&hdr, nullptr, nullptr, nullptr), 0);
        }
        receiver.largest_recv[0] = tc.receiver_largest;
        uint8_t plain[1500];
        fnr_packet_open_t pi{};
        pi.buf = wire.data();
        pi.header_len = hdr.header_len;
        pi.payload_len = hdr.payload_len;
        pi.pkt_type = hdr.pkt_type;
        pi.pns = hdr.pns;
        pi.path_id = 0;
        pi.decrypt_buf = plain;
        pi.decrypt_cap = sizeof(plain);
        ASSERT_EQ(fnr_packet_decrypt(&receiver.ctx, &pi), 0);
        EXPECT_EQ(pi.pkt_num, tc.pn);
        EXPECT_EQ(pi.pos, plain);
        EXPECT_EQ(bytes(pi.pos, pi.last), bytes(packet.begin() + header.size(), packet.end()));
        // Header protection comes off in place; the header reads as sealed, Length included.
        bytes unprotected = header;
        if (type != FNR_PTYPE_SHORT_HEADER) {
            size_t length = (header.size() - tc.pn_off) + tc.payload_len + 16;
            unprotected[tc.pn_off - 2] = static_cast<uint8_t>(0x40 | (length >> 8));
            unprotected[tc.pn_off - 1] = static_cast<uint8_t>(length);
        }
        EXPECT_EQ(bytes(wire.begin(), wire.begin() + static_cast<long>(header.size())), unprotected);
    }
}

// ---- sealing: Length, refusals ---------------------------------------------------------------

TEST_F(PacketCrypto, NullCipherLengthCountsTheTag) {
    Endpoint sender, receiver;
    bytes secret(32, 0x33);
    sender.set_level(FNR_ENC_LEV_0RTT, traffic_keys(FNR_CIPHER_ID_NULL, secret, {}));
    receiver.set_level(FNR_ENC_LEV_0RTT, traffic_keys(FNR_CIPHER_ID_NULL, {}, secret));

    uint8_t buf[200] = {};
    fnr_pkt_out_header_t po{};
    po.pkt_type = FNR_PTYPE_0RTT;
    po.buf = buf;
    po.room = sizeof(buf);
    int hdr = fnr_packet_gen_long_header(&po, kDcid.data(), kDcid.size(), kShortDcid.data(),
                                         kShortDcid.size(), nullptr, 0, FNR_VERSION_IDX_V1, 3, 7);
    ASSERT_GT(hdr, 0);
    po.payload[0] = 0x01;
    po.sz = static_cast<size_t>(hdr) + 30;
    fnr_packet_update_long_header_length(&po);  // the writer's value, without the tag

    uint8_t out[256];
    size_t len = 0;
    ASSERT_EQ(fnr_packet_encrypt_buf(&sender.ctx, &po, 7, 0, out, sizeof(out), &len), 0);
    EXPECT_EQ(len, static_cast<size_t>(hdr) + 30 + 16);
    // The null cipher's mask is zero, so the wire header reads as written: Length = 4-byte
    // packet number + 30 bytes of frames + 16 tag bytes.
    size_t pn_off = static_cast<size_t>(po.pn_pos - po.buf);
    EXPECT_EQ(out[pn_off - 2], 0x40);
    EXPECT_EQ(out[pn_off - 1], 4 + 30 + 16);

    bytes wire(out, out + len);
    fnr_pkt_header_t ph;
    fnr_packet_header_init(&ph, wire.data(), wire.size());
    ASSERT_EQ(fnr_packet_parse_long_header(&ph, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ph.last, wire.data() + wire.size());
    uint8_t plain[256];
    fnr_packet_open_t pi{};
    pi.buf = wire.data();
    pi.header_len = ph.header_len;
    pi.payload_len = ph.payload_len;
    pi.pkt_type = ph.pkt_type;
    pi.pns = ph.pns;
    pi.decrypt_buf = plain;
    pi.decrypt_cap = sizeof(plain);
    // 0-RTT opens only once early data is accepted.
    EXPECT_EQ(fnr_packet_decrypt(&receiver.ctx, &pi), FNR_TLS_EEARLY_REJECTED);
    receiver.ctx.early_data_accepted = 1;
    ASSERT_EQ(fnr_packet_decrypt(&receiver.ctx, &pi), 0);
    EXPECT_EQ(pi.pkt_num, 7u);
    EXPECT_EQ(pi.decrypt_len, 30u);
    EXPECT_EQ(plain[0], 0x01);
}

TEST_F(PacketCrypto, SealRefusals) {
    struct Case {
        const char *name;
        uint32_t pkt_type;
        uint32_t pn_code;
        size_t frames;
        uint64_t path;
        size_t cap;
        int expect;
        bool internal_error;
    };
    const Case cases[] = {
        {"no Handshake keys", FNR_PTYPE_HSK, 3, 30, 0, 256, FNR_TLS_ELEVEL, false},
        {"path gone", FNR_PTYPE_SHORT_HEADER, 3, 30, 7, 256, FNR_ENO_PATH, true},
        {"no room for the header", FNR_PTYPE_SHORT_HEADER, 3, 30, 0, 10, FNR_ENOBUF, false},
        {"no room for the tag", FNR_PTYPE_SHORT_HEADER, 3, 30, 0, 13 + 30 + 15, FNR_TLS_ESEAL, true},
        {"too short to sample", FNR_PTYPE_SHORT_HEADER, 0, 1, 0, 256, FNR_ECID, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Endpoint client, server;
        pair_1rtt(client, server);
        uint8_t buf[128] = {};
        fnr_pkt_out_header_t po{};
        po.buf = buf;
        po.room = sizeof(buf);
        po.pkt_type = tc.pkt_type;
        int hdr = tc.pkt_type == FNR_PTYPE_SHORT_HEADER
                      ? fnr_packet_gen_short_header(&po, kShortDcid.data(), kShortDcid.size(),
                                                    tc.pn_code, 1, 0)
                      : fnr_packet_gen_long_header(&po, kDcid.data(), kDcid.size(), kShortDcid.data(),
                                                   kShortDcid.size(), nullptr, 0,
                                                   FNR_VERSION_IDX_V1, tc.pn_code, 1);
        ASSERT_GT(hdr, 0);
        po.sz = static_cast<size_t>(hdr) + tc.frames;
        uint8_t out[256];
        size_t len = 12345;
        EXPECT_EQ(fnr_packet_encrypt_buf(&client.ctx, &po, 1, tc.path, out, tc.cap, &len), tc.expect);
        EXPECT_EQ(len, 12345u);
        EXPECT_EQ(client.errors, tc.internal_error ? std::vector<uint64_t>{0x01} : std::vector<uint64_t>{});
    }
}

TEST_F(PacketCrypto, EncryptIntoConnectionBuffer) {
    Endpoint client, server;
    pair_1rtt(client, server);
    std::vector<uint8_t> enc(FNR_ENC_PKT_BUF_LEN);
    uint8_t buf[64] = {};
    fnr_pkt_out_header_t po{};
    po.buf = buf;
    po.room = sizeof(buf);
    int hdr = fnr_packet_gen_short_header(&po, kShortDcid.data(), kShortDcid.size(), 3, 9, 0);
    ASSERT_GT(hdr, 0);
    po.payload[0] = 0x01;
    po.sz = static_cast<size_t>(hdr) + 20;
    EXPECT_EQ(fnr_packet_encrypt(&client.ctx, &po, 9, 0), FNR_EPARAM);
    client.ctx.enc_pkt = enc.data();
    client.ctx.enc_pkt_cap = enc.size();
    ASSERT_EQ(fnr_packet_encrypt(&client.ctx, &po, 9, 0), 0);
    ASSERT_EQ(client.ctx.enc_pkt_len, static_cast<size_t>(hdr) + 20 + 16);
    bytes wire(enc.begin(), enc.begin() + static_cast<long>(client.ctx.enc_pkt_len));
    fnr_pkt_header_t ph;
    fnr_packet_header_init(&ph, wire.data(), wire.size());
    ASSERT_EQ(fnr_packet_parse_short_header(&ph, kShortDcid.size(), nullptr, nullptr, nullptr), 0);
    uint8_t plain[64];
    fnr_packet_open_t pi{};
    pi.buf = wire.data();
    pi.header_len = ph.header_len;
    pi.payload_len = ph.payload_len;
    pi.pkt_type = ph.pkt_type;
    pi.pns = ph.pns;
    pi.decrypt_buf = plain;
    pi.decrypt_cap = sizeof(plain);
    ASSERT_EQ(fnr_packet_decrypt(&server.ctx, &pi), 0);
    EXPECT_EQ(pi.pkt_num, 9u);
}

// ---- opening ---------------------------------------------------------------------------------

TEST_F(PacketCrypto, TamperedPacketDoesNotOpen) {
    Endpoint client, server;
    client.set_level(FNR_ENC_LEV_INIT, initial_keys(false));
    server.set_level(FNR_ENC_LEV_INIT, initial_keys(true));
    bytes wire = unhex(kClientProtected);
    wire[100] ^= 0x01;
    fnr_pkt_header_t ph;
    fnr_packet_header_init(&ph, wire.data(), wire.size());
    ASSERT_EQ(fnr_packet_parse_long_header(&ph, nullptr, nullptr, nullptr), 0);
    std::vector<uint8_t> plain(1500);
    fnr_packet_open_t pi{};
    pi.buf = wire.data();
    pi.header_len = ph.header_len;
    pi.payload_len = ph.payload_len;
    pi.pkt_type = ph.pkt_type;
    pi.pns = ph.pns;
    pi.decrypt_buf = plain.data();
    pi.decrypt_cap = plain.size();
    EXPECT_EQ(fnr_packet_decrypt(&server.ctx, &pi), FNR_TLS_EOPEN);
    // Without Initial keys at all the level is refused.
    Endpoint bare;
    bytes again = unhex(kClientProtected);
    pi.buf = again.data();
    EXPECT_EQ(fnr_packet_decrypt(&bare.ctx, &pi), FNR_TLS_ELEVEL);
}

TEST_F(PacketCrypto, ReinjectionMarkRecognisedOnlyWhenEnabled) {
    struct Case {
        bool marked;
        bool option;
        uint32_t flags;
    };
    const Case cases[] = {{true, true, FNR_PACKET_IN_FLAG_REINJECTED}, {true, false, 0}, {false, true, 0}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << "marked " << tc.marked << " option " << tc.option);
        Endpoint client, server;
        pair_1rtt(client, server);
        server.ctx.reinj_header_mark = tc.option;
        uint8_t buf[64] = {};
        fnr_pkt_out_header_t po{};
        po.buf = buf;
        po.room = sizeof(buf);
        int hdr = fnr_packet_gen_short_header(&po, kShortDcid.data(), kShortDcid.size(), 3, 4, 0);
        ASSERT_GT(hdr, 0);
        po.payload[0] = 0x01;
        po.sz = static_cast<size_t>(hdr) + 24;
        fnr_packet_mark_reinjected_header(&po, true, tc.marked);
        uint8_t out[128];
        size_t len = 0;
        ASSERT_EQ(fnr_packet_encrypt_buf(&client.ctx, &po, 4, 0, out, sizeof(out), &len), 0);
        bytes wire(out, out + len);
        fnr_pkt_header_t ph;
        fnr_packet_header_init(&ph, wire.data(), wire.size());
        ASSERT_EQ(fnr_packet_parse_short_header(&ph, kShortDcid.size(), nullptr, nullptr, nullptr), 0);
        uint8_t plain[64];
        fnr_packet_open_t pi{};
        pi.buf = wire.data();
        pi.header_len = ph.header_len;
        pi.payload_len = ph.payload_len;
        pi.pkt_type = ph.pkt_type;
        pi.pns = ph.pns;
        pi.decrypt_buf = plain;
        pi.decrypt_cap = sizeof(plain);
        ASSERT_EQ(fnr_packet_decrypt(&server.ctx, &pi), 0);
        EXPECT_EQ(pi.flags, tc.flags);
    }
}

TEST_F(PacketCrypto, MultipathNonceCarriesThePathId) {
    Endpoint a, b;
    pair_1rtt(a, b);
    for (Endpoint *e : {&a, &b}) {
        e->paths = {0, 1};
    }
    // Without multipath the path plays no part in the nonce.
    EXPECT_EQ(seal_short(a, 0, 3), seal_short(a, 1, 3));
    for (Endpoint *e : {&a, &b}) {
        e->ctx.multipath = 1;
    }
    bytes on_path1 = seal_short(a, 1, 3);
    EXPECT_NE(on_path1, seal_short(a, 0, 3));
    EXPECT_EQ(open_short(b, on_path1, 0), FNR_TLS_EOPEN);
    EXPECT_EQ(open_short(b, on_path1, 1), 0);
}

// ---- key update ------------------------------------------------------------------------------

// RFC 9001 6.1: no key update starts before the handshake is confirmed, however many packets
// passed the threshold and were acknowledged; the first seal after confirmation starts it.
TEST_F(PacketCrypto, KeyUpdateWaitsForHandshakeConfirmation) {
    Endpoint a, b;
    pair_1rtt(a, b);
    a.ctx.keyupdate_pkt_threshold = 1;
    a.confirmed = false;
    a.largest_acked[0] = 0;
    for (uint64_t pn = 0; pn < 8; pn++) {
        ASSERT_EQ(open_short(b, seal_short(a, 0, pn), 0), 0);
    }
    EXPECT_EQ(a.ku().key_update_cnt, 0u);
    EXPECT_EQ(a.ku().send_key_phase, 0u);
    EXPECT_TRUE(fnr_packet_key_update_needed(&a.ctx));
    a.confirmed = true;
    ASSERT_EQ(open_short(b, seal_short(a, 0, 8), 0), 0);
    EXPECT_EQ(a.ku().key_update_cnt, 1u);
    EXPECT_EQ(a.ku().send_key_phase, 1u);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 9), 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 1u) << "the peer follows";
}

// The initiator (packet threshold 3) updates, the responder (threshold 0) follows; late
// packets of the old phase keep opening until the KEY_UPDATE timer; a second update waits for
// an acknowledgement in the new phase and for the 3-PTO gate.
void run_initiated_update(Endpoint &a, Endpoint &b) {
    a.ctx.keyupdate_pkt_threshold = 3;
    for (uint64_t pn = 0; pn < 4; pn++) {
        ASSERT_EQ(open_short(b, seal_short(a, 0, pn), 0), 0);
    }
    // Four packets passed the threshold, but none of them is acknowledged yet.
    EXPECT_TRUE(fnr_packet_key_update_needed(&a.ctx));
    EXPECT_EQ(a.ku().key_update_cnt, 0u);

    a.largest_acked[0] = 0;
    bytes p4 = seal_short(a, 0, 4);  // sealed in phase 0; the update starts right after it
    EXPECT_EQ(a.ku().key_update_cnt, 1u);
    EXPECT_EQ(a.ku().send_key_phase, 1u);
    EXPECT_EQ(a.ku().recv_key_phase, 1u);
    EXPECT_EQ(a.ku().pkts_protected, 0u);
    EXPECT_EQ(a.timer, 0u) << "old keys stay until the peer is seen in the new phase";
    EXPECT_EQ(a.ku().next_update_time, g_now + 3 * a.pto);
    EXPECT_FALSE(fnr_packet_key_update_needed(&a.ctx));
    bytes p5 = seal_short(a, 0, 5);
    bytes p6 = seal_short(a, 0, 6);

    // The responder sees phase 1 on a higher number: it derives, opens and answers.
    ASSERT_EQ(open_short(b, p5, 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);
    EXPECT_EQ(b.ku().send_key_phase, 1u);
    EXPECT_EQ(b.ku().confirmed, 1);
    EXPECT_NE(b.timer, 0u);
    // Reordered: the last packet of the old phase arrives after the change.
    ASSERT_EQ(open_short(b, p4, 0), 0);
    ASSERT_EQ(open_short(b, p6, 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);

    // The responder's packets carry the new phase and open at the initiator, whose old keys
    // may go 3 PTO after that.
    g_now += 1000;
    ASSERT_EQ(open_short(a, seal_short(b, 0, 0), 0), 0);
    EXPECT_EQ(a.timer, g_now + 3 * a.pto);
    EXPECT_EQ(a.ku().key_update_cnt, 1u);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);  // threshold 0: the responder never initiates

    // Once the old keys are gone a late old-phase packet no longer opens, and changes nothing.
    b.fire_key_update_timer();
    EXPECT_EQ(open_short(b, p4, 0), FNR_TLS_EOPEN);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);
    EXPECT_EQ(b.ku().confirmed, 1);

    // Second update, with the 3-PTO gate open: an ACK below the first packet of phase 1
    // (number 5) does not count.
    a.fire_key_update_timer();
    g_now = a.ku().next_update_time + 1;
    std::vector<bytes> next;
    for (uint64_t pn = 7; pn <= 10; pn++) {
        next.push_back(seal_short(a, 0, pn));
    }
    EXPECT_EQ(a.ku().key_update_cnt, 1u);
    EXPECT_TRUE(fnr_packet_key_update_needed(&a.ctx));
    a.largest_acked[0] = 6;
    next.push_back(seal_short(a, 0, 11));
    EXPECT_EQ(a.ku().key_update_cnt, 2u);
    EXPECT_EQ(a.ku().send_key_phase, 0u);
    next.push_back(seal_short(a, 0, 12));

    // Third update: acknowledged in the new phase, but not before 3 PTO have passed.
    a.largest_acked[0] = 12;
    for (uint64_t pn = 13; pn <= 16; pn++) {
        next.push_back(seal_short(a, 0, pn));
    }
    EXPECT_EQ(a.ku().key_update_cnt, 2u);
    EXPECT_TRUE(fnr_packet_key_update_needed(&a.ctx));
    g_now = a.ku().next_update_time + 1;
    next.push_back(seal_short(a, 0, 17));
    EXPECT_EQ(a.ku().key_update_cnt, 3u);
    next.push_back(seal_short(a, 0, 18));

    for (const bytes &p : next) {
        ASSERT_EQ(open_short(b, p, 0), 0);
    }
    EXPECT_EQ(b.ku().key_update_cnt, 3u);
    EXPECT_EQ(b.ku().recv_key_phase, 1u);
}

TEST_F(PacketCrypto, KeyUpdateInitiatedByEitherSide) {
    {
        SCOPED_TRACE("client initiates");
        Endpoint client, server;
        pair_1rtt(client, server);
        run_initiated_update(client, server);
    }
    {
        SCOPED_TRACE("server initiates");
        Endpoint client, server;
        pair_1rtt(client, server, FNR_CIPHER_ID_CHACHA20_POLY1305);
        run_initiated_update(server, client);
    }
}

// Completes a first update started by a (threshold 1) and answered by b: a's packets 0 to 2,
// b's packet 0 in the new phase. a's next packet number is 3, b's is 1.
void first_update(Endpoint &a, Endpoint &b) {
    a.ctx.keyupdate_pkt_threshold = 1;
    a.largest_acked[0] = 0;
    ASSERT_EQ(open_short(b, seal_short(a, 0, 0), 0), 0);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 1), 0), 0);  // the update starts after it
    ASSERT_EQ(a.ku().key_update_cnt, 1u);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 2), 0), 0);
    ASSERT_EQ(b.ku().key_update_cnt, 1u);
    ASSERT_EQ(open_short(a, seal_short(b, 0, 0), 0), 0);
    ASSERT_NE(a.timer, 0u);
    ASSERT_NE(b.timer, 0u);
}

// Under load an update started while the KEY_UPDATE timer of the one before was due but not yet
// run; run just after, it dropped the keys of the phase just left. The peer, which had seen
// nothing of the new phase yet, kept sending in the old one: its packets were taken for an
// update of its own and none opened, and the initiator, with nothing in flight, sent nothing
// that could move it. The old keys stay until the peer is seen in the new phase, however long
// that takes.
TEST_F(PacketCrypto, InitiatorKeepsOldKeysUntilThePeerAnswers) {
    Endpoint a, b;
    pair_1rtt(a, b);
    first_update(a, b);
    const uint64_t due = a.timer;
    a.largest_acked[0] = 2;
    g_now = std::max(due, a.ku().next_update_time) + 1;
    bytes a3 = seal_short(a, 0, 3);  // phase 1; the second update starts after it
    ASSERT_EQ(a.ku().key_update_cnt, 2u);
    bytes a4 = seal_short(a, 0, 4);  // phase 0, delayed on the way
    a.fire_key_update_timer();       // the timer that was due runs now
    g_now += 10 * a.pto;             // and the peer stays silent for long
    a.fire_key_update_timer();

    // b has seen only phase 1 so far; its packets keep opening at a and start nothing there.
    ASSERT_EQ(open_short(b, a3, 0), 0);
    for (uint64_t pn = 1; pn <= 3; pn++) {
        EXPECT_EQ(open_short(a, seal_short(b, 0, pn), 0), 0) << "b's phase-1 packet " << pn;
    }
    EXPECT_EQ(a.ku().confirmed, 1);
    EXPECT_EQ(a.ku().key_update_cnt, 2u);
    bytes b_late = seal_short(b, 0, 4);

    // b follows on a's phase-0 packet; its first phase-0 packet at a arms the discard.
    ASSERT_EQ(open_short(b, a4, 0), 0);
    ASSERT_EQ(b.ku().key_update_cnt, 2u);
    ASSERT_EQ(open_short(a, seal_short(b, 0, 5), 0), 0);
    EXPECT_EQ(a.timer, g_now + 3 * a.pto);
    a.fire_key_update_timer();
    EXPECT_EQ(open_short(a, b_late, 0), FNR_TLS_EOPEN);
    EXPECT_EQ(a.ku().confirmed, 1);
    ASSERT_EQ(open_short(a, seal_short(b, 0, 6), 0), 0);
    EXPECT_EQ(a.ku().key_update_cnt, 2u);
}

// A packet whose phase bit reads as the peer's next phase but does not open leaves the update
// unconfirmed, with the next receive keys in the slot of the old ones. The KEY_UPDATE timer of
// the last change must not take them: once gone, no packet of the peer's real next phase
// would open ("|decrypt key NULL|"), and the receiver would never follow it.
TEST_F(PacketCrypto, DiscardKeepsTheNextKeysOfAnUnconfirmedUpdate) {
    Endpoint a, b;
    pair_1rtt(a, b);
    first_update(a, b);
    bytes forged = seal_short(a, 0, 3);
    forged[0] ^= 0x04;
    ASSERT_EQ(open_short(b, forged, 0), FNR_TLS_EOPEN_KEY_UPDATE);
    ASSERT_EQ(b.ku().confirmed, 0);
    b.fire_key_update_timer();
    EXPECT_TRUE(fnr_crypto_has_keys(b.one_rtt(), FNR_CRYPTO_RX, 0));
    EXPECT_FALSE(fnr_crypto_has_keys(b.one_rtt(), FNR_CRYPTO_TX, 0)) << "the old send keys go";

    // a's real next update is followed.
    a.largest_acked[0] = 2;
    g_now = a.ku().next_update_time + 1;
    ASSERT_EQ(open_short(b, seal_short(a, 0, 4), 0), 0);
    ASSERT_EQ(a.ku().key_update_cnt, 2u);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 5), 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 2u);
    EXPECT_EQ(b.ku().confirmed, 1);
    EXPECT_EQ(open_short(a, seal_short(b, 0, 1), 0), 0);
}

TEST_F(PacketCrypto, NewPhaseBitBelowLowestOfPhaseIsNoUpdate) {
    Endpoint a, b;
    pair_1rtt(a, b);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 10), 0), 0);
    // A packet under the peer's next keys but numbered below the lowest of the current phase
    // is not taken for an update: it is tried with the (absent) previous-phase keys.
    ASSERT_EQ(fnr_crypto_derive_updated_keys(a.one_rtt(), FNR_CRYPTO_TX), 0);
    EXPECT_EQ(open_short(b, seal_short(a, 0, 5, 1), 0), FNR_TLS_EOPEN);
    EXPECT_EQ(b.ku().key_update_cnt, 0u);
    EXPECT_EQ(b.ku().confirmed, 1);
    EXPECT_FALSE(fnr_crypto_has_keys(b.one_rtt(), FNR_CRYPTO_RX, 1));
    // Above it, the same phase bit is the peer's update.
    ASSERT_EQ(open_short(b, seal_short(a, 0, 11, 1), 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);
    EXPECT_EQ(b.ku().recv_key_phase, 1u);
}

TEST_F(PacketCrypto, ForgedPhaseBitFailsAsKeyUpdateAndRealUpdateStillWorks) {
    Endpoint a, b;
    pair_1rtt(a, b);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 10), 0), 0);
    // Flipping the protected phase bit flips it after header protection is removed too.
    bytes forged = seal_short(a, 0, 11);
    forged[0] ^= 0x04;
    EXPECT_EQ(open_short(b, forged, 0), FNR_TLS_EOPEN_KEY_UPDATE);
    EXPECT_EQ(b.ku().confirmed, 0);
    EXPECT_EQ(b.ku().key_update_cnt, 0u);
    // Current-phase packets still open; the peer's real update completes the change.
    ASSERT_EQ(open_short(b, seal_short(a, 0, 12), 0), 0);
    a.ctx.keyupdate_pkt_threshold = 1;
    a.largest_acked[0] = 10;
    seal_short(a, 0, 13);
    ASSERT_EQ(a.ku().key_update_cnt, 1u);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 14), 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);
    EXPECT_EQ(b.ku().confirmed, 1);
}

// Two paths with their own packet-number spaces, far apart, interleaving across updates. A
// single connection-wide "lowest number of the phase" would take late old-phase packets of
// the busy path for a new update.
TEST_F(PacketCrypto, KeyPhasePerPathAcrossInterleavedPaths) {
    Endpoint a, b;
    pair_1rtt(a, b);
    for (Endpoint *e : {&a, &b}) {
        e->ctx.multipath = 1;
        e->paths = {0, 1};
    }
    a.ctx.keyupdate_pkt_threshold = 3;
    a.largest_acked[0] = 100;
    bytes p0_100 = seal_short(a, 0, 100);
    bytes p1_0 = seal_short(a, 1, 0);
    bytes p0_101 = seal_short(a, 0, 101);
    bytes p1_1 = seal_short(a, 1, 1);  // fourth packet: the update starts after it
    ASSERT_EQ(a.ku().key_update_cnt, 1u);
    bytes p1_2 = seal_short(a, 1, 2);
    bytes p0_102 = seal_short(a, 0, 102);

    ASSERT_EQ(open_short(b, p0_100, 0), 0);
    ASSERT_EQ(open_short(b, p1_0, 1), 0);
    ASSERT_EQ(open_short(b, p1_2, 1), 0);  // the new phase appears on path 1 first
    EXPECT_EQ(b.ku().key_update_cnt, 1u);
    ASSERT_EQ(open_short(b, p0_101, 0), 0);  // late on path 0, above path 1's numbers
    ASSERT_EQ(open_short(b, p0_102, 0), 0);
    ASSERT_EQ(open_short(b, p1_1, 1), 0);  // late on path 1
    EXPECT_EQ(b.ku().key_update_cnt, 1u);
    EXPECT_EQ(b.ku().recv_key_phase, 1u);

    // Next update, acknowledged on path 1 only: the first phase-1 packet there was number 2.
    b.fire_key_update_timer();
    a.fire_key_update_timer();
    g_now = a.ku().next_update_time + 1;
    a.largest_acked[1] = 2;
    std::vector<bytes> old_phase;
    for (uint64_t pn = 103; pn <= 104; pn++) {
        old_phase.push_back(seal_short(a, 0, pn));
    }
    ASSERT_EQ(a.ku().key_update_cnt, 2u);
    bytes p1_3 = seal_short(a, 1, 3);
    ASSERT_EQ(open_short(b, p1_3, 1), 0);  // phase 0 again, first seen on path 1
    EXPECT_EQ(b.ku().key_update_cnt, 2u);
    // Path 0 has opened nothing in the new phase: its late phase-1 packets open with the kept
    // keys and start nothing.
    for (const bytes &p : old_phase) {
        ASSERT_EQ(open_short(b, p, 0), 0);
    }
    EXPECT_EQ(b.ku().key_update_cnt, 2u);
    EXPECT_EQ(b.ku().recv_key_phase, 0u);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 107), 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 2u);
}

TEST_F(PacketCrypto, ConfidentialityLimitStartsUpdateWithoutThreshold) {
    Endpoint a, b;
    pair_1rtt(a, b);
    ASSERT_EQ(a.ctx.keyupdate_pkt_threshold, 0u);
    fnr_crypto_t *c = a.one_rtt();
    const uint64_t limit = fnr_crypto_confidentiality_limit(c->cipher_id);
    c->tx_keys[c->key_phase].sealed = limit - limit / 4 - 1;
    ASSERT_EQ(open_short(b, seal_short(a, 0, 0), 0), 0);
    EXPECT_TRUE(fnr_packet_key_update_needed(&a.ctx));
    EXPECT_EQ(a.ku().key_update_cnt, 0u);  // nothing acknowledged in the phase yet
    a.largest_acked[0] = 0;
    ASSERT_EQ(open_short(b, seal_short(a, 0, 1), 0), 0);
    EXPECT_EQ(a.ku().key_update_cnt, 1u);
    EXPECT_FALSE(fnr_packet_key_update_needed(&a.ctx));
    EXPECT_EQ(fnr_crypto_sealed_packets(c), 0u);
    ASSERT_EQ(open_short(b, seal_short(a, 0, 2), 0), 0);
    EXPECT_EQ(b.ku().key_update_cnt, 1u);

    // A key that reaches the limit before an update could start seals nothing more.
    c->tx_keys[c->key_phase].sealed = limit;
    seal_short(a, 0, 3, -1, FNR_TLS_ESEAL);
    EXPECT_EQ(a.errors, std::vector<uint64_t>{0x01});
}

}  // namespace
