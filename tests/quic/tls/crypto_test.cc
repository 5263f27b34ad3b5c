/*
 * Checks QUIC packet protection from key derivation up to key updates, using published RFC 9001
 * packets, hand-built nonces and endpoints that exchange packets in memory. The helpers protect()
 * and unprotect() carry the main path: sealing encrypts the payload and then masks the header, and
 * opening undoes these steps in reverse order. Key-update tests need the traffic secret saved as
 * well as the keys derived, since the next keys come from that secret. The phase tests depend on
 * the lowest packet number recorded for each path, and the limit tests write the per-key counter
 * directly. Crypto contexts are owned by crypto_ptr and freed at the end of each test.
 */
#include "quic/tls/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/tls/key_derivation.h"
#include "tests/support/hex.h"
#include "tests/support/rfc9001_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;

using halyx::test::unhex;

// Lets unique_ptr release the context through the library's own destroy function. unique_ptr
// doesn't call the deleter for null, so a failed create needs no special handling.
struct CryptoDeleter {
    void operator()(fnr_crypto_t *c) const { fnr_crypto_destroy(c); }
};
using crypto_ptr = std::unique_ptr<fnr_crypto_t, CryptoDeleter>;

crypto_ptr make(uint32_t cipher_id) { return crypto_ptr(fnr_crypto_create(cipher_id, nullptr)); }

const bytes kDcid = unhex(halyx::test::rfc9001::kDcid);

// RFC 9001 appendix A packets.
using halyx::test::rfc9001::kClientCrypto;
using halyx::test::rfc9001::kClientProtected;
using halyx::test::rfc9001::kRetryPacket;
using halyx::test::rfc9001::kServerPayload;
using halyx::test::rfc9001::kServerProtected;

// Stores the secret without making any keys from it. Deriving updated keys starts from this
// secret, so each test that updates a direction calls save() for that direction first.
int save(fnr_crypto_t *c, const bytes &secret, uint32_t dir) {
    return fnr_crypto_save_application_traffic_secret_0(c, secret.data(), secret.size(), dir);
}

// Both roles derive from the same connection ID, so what a client context seals a server context
// opens, and the other way round. The check is an EXPECT because a gtest ASSERT can't be used in a
// function that returns a value.
crypto_ptr initial(bool is_server) {
    crypto_ptr c = make(FNR_CIPHER_ID_AES_128_GCM);
    EXPECT_EQ(fnr_crypto_derive_and_install_initial_keys(c.get(), is_server, 1, kDcid.data(),
                                                         kDcid.size()),
              0);
    return c;
}

// Seals header + payload into a packet: payload protection, then header protection.
bytes protect(fnr_crypto_t *c, uint32_t pkt_type, const bytes &header, size_t pn_offset,
              uint64_t pn, uint32_t key_phase, const bytes &payload, uint32_t path_id = 0) {
    // Every cipher here adds a 16-byte tag, so the packet size is known before sealing.
    bytes pkt(header.size() + payload.size() + 16);
    memcpy(pkt.data(), header.data(), header.size());
    size_t written = 0;
    // The plain header is the associated data, so it has to be complete here, with the packet
    // number and phase bit in place. The payload goes first because header protection takes its
    // sample from the ciphertext.
    EXPECT_EQ(fnr_crypto_encrypt_payload(c, pn, key_phase, path_id, header.data(), header.size(),
                                         payload.data(), payload.size(),
                                         pkt.data() + header.size(), pkt.size() - header.size(),
                                         &written),
              0);
    EXPECT_EQ(written, payload.size() + 16);
    EXPECT_EQ(fnr_crypto_encrypt_header(c, pkt_type, pkt.data(), pkt.data() + pn_offset,
                                        pkt.data() + pkt.size()),
              0);
    return pkt;
}

// Removes header protection and opens; returns the header length's worth of unprotected
// header in *header and the plaintext, or the open's code in *ret.
bytes unprotect(fnr_crypto_t *c, uint32_t pkt_type, bytes pkt, size_t pn_offset, uint64_t pn,
                uint32_t key_phase, bytes *header, int *ret, uint32_t path_id = 0) {
    // Works in place on the by-value copy, so the caller's packet stays protected and can be
    // opened again with other arguments.
    EXPECT_EQ(fnr_crypto_decrypt_header(c, pkt_type, pkt.data(), pkt.data() + pn_offset,
                                        pkt.data() + pkt.size()),
              0);
    // The low two bits of the first byte hold the packet-number length minus one and are readable
    // only once the mask is off. For a first byte of 0xc3 and offset 18 the header is 18 + 3 + 1 =
    // 22 bytes.
    size_t hlen = pn_offset + (pkt[0] & 0x03) + 1;
    *header = bytes(pkt.begin(), pkt.begin() + hlen);
    bytes out(pkt.size() - hlen);
    size_t written = 0;
    *ret = fnr_crypto_decrypt_payload(c, pn, key_phase, path_id, pkt.data(), hlen,
                                      pkt.data() + hlen, pkt.size() - hlen, out.data(), out.size(),
                                      &written);
    // A failed open yields an empty result, so a test can't take leftover buffer bytes for
    // plaintext.
    out.resize(*ret == 0 ? written : 0);
    return out;
}

// RFC 9001 A.2: the client Initial, byte for byte, and the server opening it.
TEST(RfcVectors, ClientInitial) {
    // The packet number starts at offset 18 and takes 4 bytes. The length field 0x449e is a
    // two-byte varint for 1182, which is 4 + 1162 + 16: packet number, payload and tag.
    const bytes header = unhex("c300000001088394c8f03e5157080000449e00000002");
    bytes payload = unhex(kClientCrypto);
    // Zero bytes are PADDING frames. They bring the whole packet to 22 + 1162 + 16 = 1200 bytes,
    // and the length field in the header only fits this payload size.
    payload.resize(1162, 0x00);  // PADDING

    crypto_ptr cli = initial(false);
    bytes pkt = protect(cli.get(), FNR_PTYPE_INIT, header, 18, 2, 0, payload);
    EXPECT_EQ(pkt, unhex(kClientProtected));

    crypto_ptr srv = initial(true);
    bytes got_header;
    int ret = -1;
    bytes plain = unprotect(srv.get(), FNR_PTYPE_INIT, pkt, 18, 2, 0, &got_header, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(got_header, header);
    EXPECT_EQ(plain, payload);
}

// RFC 9001 A.3: the server Initial with a 2-byte packet number.
TEST(RfcVectors, ServerInitial) {
    // The low bits of 0xc1 give a 2-byte packet number, again at offset 18, so the header is 20
    // bytes long. The length 0x4075 means 117, which leaves 117 - 2 - 16 = 99 bytes of payload.
    const bytes header = unhex("c1000000010008f067a5502a4262b50040750001");
    const bytes payload = unhex(kServerPayload);

    crypto_ptr srv = initial(true);
    bytes pkt = protect(srv.get(), FNR_PTYPE_INIT, header, 18, 1, 0, payload);
    EXPECT_EQ(pkt, unhex(kServerProtected));

    crypto_ptr cli = initial(false);
    bytes got_header;
    int ret = -1;
    bytes plain = unprotect(cli.get(), FNR_PTYPE_INIT, pkt, 18, 1, 0, &got_header, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(got_header, header);
    EXPECT_EQ(plain, payload);
}

// RFC 9001 A.5: the 21-byte ChaCha20-Poly1305 short-header packet.
TEST(RfcVectors, ChaChaShortHeader) {
    const bytes secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    const bytes header = unhex("4200bff4");
    // This is 0x2700bff4, of which the header carries only the low three bytes, 00bff4. The nonce
    // needs the full number, so it is passed separately rather than read from the packet.
    const uint64_t pn = 654360564;

    crypto_ptr srv = make(FNR_CIPHER_ID_CHACHA20_POLY1305);
    ASSERT_EQ(fnr_crypto_derive_keys(srv.get(), secret.data(), secret.size(), FNR_CRYPTO_TX), 0);
    uint8_t nonce[12];
    fnr_crypto_make_nonce(srv->tx_keys[0].iv, 12, pn, 0, nonce);
    EXPECT_EQ(bytes(nonce, nonce + 12), unhex("e0459b3474bdd0e46d417eb0"));

    // One payload byte is the least that works with a 3-byte packet number: 3 + 1 + 16 gives
    // exactly the 20 bytes that the header-protection sample needs.
    bytes pkt = protect(srv.get(), FNR_PTYPE_SHORT_HEADER, header, 1, pn, 0, {0x01});
    EXPECT_EQ(pkt, unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

    crypto_ptr cli = make(FNR_CIPHER_ID_CHACHA20_POLY1305);
    ASSERT_EQ(fnr_crypto_derive_keys(cli.get(), secret.data(), secret.size(), FNR_CRYPTO_RX), 0);
    bytes got_header;
    int ret = -1;
    bytes plain = unprotect(cli.get(), FNR_PTYPE_SHORT_HEADER, pkt, 1, pn, 0, &got_header, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(got_header, header);
    EXPECT_EQ(plain, bytes{0x01});
}

// The nonce is the IV XORed with a 12-byte block: the path ID in bytes 0 to 3 and the packet
// number in bytes 4 to 11, both big-endian. With both at 0 it equals the IV, which is why
// single-path packets are unaffected by the path field.
TEST(Nonce, PathFieldSitsBeforeThePacketNumber) {
    const bytes iv = unhex("fa044b2f42a3fd3b46fb255c");
    uint8_t n0[12], n1[12], nx[12];
    fnr_crypto_make_nonce(iv.data(), 12, 0, 0, n0);
    EXPECT_EQ(bytes(n0, n0 + 12), iv);
    fnr_crypto_make_nonce(iv.data(), 12, 0, 1, n1);
    for (size_t i = 0; i < 12; i++) {
        // 12 - 9 is index 3, the lowest byte of the path field, so path 1 flips one bit there and
        // leaves the packet-number bytes alone.
        EXPECT_EQ(n1[i], i == 12 - 9 ? iv[i] ^ 1 : iv[i]) << i;
    }
    fnr_crypto_make_nonce(iv.data(), 12, 0x0102030405060708, 0x0a0b0c0d, nx);
    // bytes 4..7 carry pn's high half XOR the path; the last 4 its low half.
    for (size_t i = 0; i < 12; i++) {
        // Byte 4 takes the highest byte of the packet number, 0x01, and byte 11 the lowest, 0x08.
        // The guard on i also avoids a shift of 64 bits or more, which is undefined.
        uint8_t pn_byte =
            i >= 4 ? static_cast<uint8_t>(0x0102030405060708ull >> (8 * (11 - i))) : 0;
        // Byte 0 takes 0x0a and byte 3 takes 0x0d. The two fields never overlap, so different
        // pairs of path and packet number can't produce the same nonce.
        uint8_t path_byte = (i < 4) ? static_cast<uint8_t>(0x0a0b0c0du >> (8 * (3 - i))) : 0;
        EXPECT_EQ(nx[i], iv[i] ^ pn_byte ^ path_byte) << i;
    }
}

// With multipath the path ID goes into the nonce: a packet only opens on its own path.
TEST(Nonce, PacketOpensOnlyUnderItsPath) {
    bytes secret(32, 0x33);
    crypto_ptr tx = make(FNR_CIPHER_ID_AES_128_GCM);
    crypto_ptr rx = make(FNR_CIPHER_ID_AES_128_GCM);
    ASSERT_EQ(fnr_crypto_derive_keys(tx.get(), secret.data(), 32, FNR_CRYPTO_TX), 0);
    ASSERT_EQ(fnr_crypto_derive_keys(rx.get(), secret.data(), 32, FNR_CRYPTO_RX), 0);
    const bytes header = unhex("4300000007");
    bytes payload(40, 0x01);
    // Sealed for path 3. The path enters only the payload nonce, so header protection still comes
    // off under a wrong path and the failure shows up in the payload open, as the checks below
    // expect.
    bytes pkt = protect(tx.get(), FNR_PTYPE_SHORT_HEADER, header, 1, 7, 0, payload, 3);
    bytes h;
    int ret = 0;
    unprotect(rx.get(), FNR_PTYPE_SHORT_HEADER, pkt, 1, 7, 0, &h, &ret, 0);
    EXPECT_EQ(ret, FNR_TLS_EOPEN);
    EXPECT_EQ(unprotect(rx.get(), FNR_PTYPE_SHORT_HEADER, pkt, 1, 7, 0, &h, &ret, 3), payload);
    EXPECT_EQ(ret, 0);
    // The header bytes still say 7; only the number given for the nonce differs, and that alone
    // must make the open fail.
    unprotect(rx.get(), FNR_PTYPE_SHORT_HEADER, pkt, 1, 8, 0, &h, &ret, 3);
    EXPECT_EQ(ret, FNR_TLS_EOPEN);
    // The last byte belongs to the tag, so a single flipped bit there must be enough to fail. This
    // changes the packet itself and therefore comes last.
    pkt.back() ^= 1;
    unprotect(rx.get(), FNR_PTYPE_SHORT_HEADER, pkt, 1, 7, 0, &h, &ret, 3);
    EXPECT_EQ(ret, FNR_TLS_EOPEN);
}

// The path ID takes 4 bytes and the packet number 8, so a multipath nonce needs at least 12.
// Without multipath there is no path field to fit, and a length of 8 is accepted.
TEST(Nonce, MultipathNonceLengthCheck) {
    EXPECT_EQ(fnr_crypto_check_mp_nonce_len(false, 8), 0);
    EXPECT_EQ(fnr_crypto_check_mp_nonce_len(true, 12), 0);
    EXPECT_EQ(fnr_crypto_check_mp_nonce_len(true, 11), -8);
}

// The sample needs 20 bytes from the packet number on, whatever the packet-number length.
TEST(HeaderProtection, SampleBounds) {
    crypto_ptr c = initial(false);
    crypto_ptr s = initial(true);
    struct Case {
        size_t left;
        int want;
    };
    // The 16-byte sample starts 4 bytes after the start of the packet number, as if that number
    // always had its full length. So 19 bytes are refused and 20 accepted. Sealing and opening
    // must apply the same bound, or one side would send packets that the other can't read.
    for (Case tc : {Case{19, FNR_ECID}, Case{20, 0}, Case{3, FNR_ECID}}) {
        bytes pkt(1 + tc.left, 0x11);
        pkt[0] = 0x43;  // 4-byte packet number
        EXPECT_EQ(fnr_crypto_encrypt_header(c.get(), FNR_PTYPE_SHORT_HEADER, pkt.data(),
                                            pkt.data() + 1, pkt.data() + pkt.size()),
                  tc.want)
            << tc.left;
        EXPECT_EQ(fnr_crypto_decrypt_header(s.get(), FNR_PTYPE_SHORT_HEADER, pkt.data(),
                                            pkt.data() + 1, pkt.data() + pkt.size()),
                  tc.want)
            << tc.left;
    }
    // The packet number itself runs past the end.
    bytes pkt(4, 0x43);
    EXPECT_EQ(fnr_crypto_encrypt_header(c.get(), FNR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                        pkt.data() + pkt.size()),
              FNR_ECID);
}

// Header protection never touches the form, fixed and (short) spin bits.
TEST(HeaderProtection, KeepsUnprotectedBits) {
    crypto_ptr c = initial(false);
    struct Case {
        uint32_t type;
        uint8_t first;
        uint8_t kept;
    };
    // A short header has its low five bits masked and a long header its low four, so the bits to
    // keep are 0xe0 and 0xf0.
    for (Case tc : {Case{FNR_PTYPE_SHORT_HEADER, 0x43, 0xe0}, Case{FNR_PTYPE_INIT, 0xc3, 0xf0}}) {
        bool low_changed = false;
        for (int seed = 0; seed < 64; seed++) {
            bytes pkt(40);
            for (size_t i = 0; i < pkt.size(); i++) {
                // Each seed gives different bytes at the sample position and thus a different
                // mask. The first byte is overwritten afterwards, because the check needs a known
                // value there.
                pkt[i] = static_cast<uint8_t>(seed * 31 + i * 7);
            }
            pkt[0] = tc.first;
            ASSERT_EQ(fnr_crypto_encrypt_header(c.get(), tc.type, pkt.data(), pkt.data() + 5,
                                                pkt.data() + pkt.size()),
                      0);
            EXPECT_EQ(pkt[0] & tc.kept, tc.first & tc.kept);
            // Without this the test would also pass if nothing were masked at all. One mask can be
            // zero in these bits by chance, so a change in any of the 64 rounds is enough.
            low_changed |= (pkt[0] & ~tc.kept) != (tc.first & ~tc.kept);
        }
        EXPECT_TRUE(low_changed);
    }
}

TEST(MissingKeys, EachOperationRefuses) {
    crypto_ptr c = make(FNR_CIPHER_ID_AES_128_GCM);
    EXPECT_FALSE(fnr_crypto_is_key_ready(c.get(), FNR_CRYPTO_TX));
    EXPECT_FALSE(fnr_crypto_is_key_ready(c.get(), FNR_CRYPTO_RX));
    // Long enough for the header-protection sample, so the refusals below come from the absent
    // keys and not from the length.
    bytes pkt(40, 0x40);
    EXPECT_EQ(fnr_crypto_encrypt_header(c.get(), FNR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                        pkt.data() + pkt.size()),
              FNR_ESEAL);
    EXPECT_EQ(fnr_crypto_decrypt_header(c.get(), FNR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                        pkt.data() + pkt.size()),
              FNR_TLS_EOPEN);
    uint8_t out[64];
    size_t written = 0;
    EXPECT_EQ(fnr_crypto_encrypt_payload(c.get(), 1, 0, 0, pkt.data(), 5, pkt.data(), 10, out,
                                         sizeof(out), &written),
              FNR_TLS_ESEAL);
    EXPECT_EQ(fnr_crypto_decrypt_payload(c.get(), 1, 0, 0, pkt.data(), 5, pkt.data(), 30, out,
                                         sizeof(out), &written),
              FNR_TLS_EOPEN);
    // Phase 2 can't occur on the wire, where the phase is a single bit. The call must refuse it
    // like an absent key.
    EXPECT_EQ(fnr_crypto_encrypt_payload(c.get(), 1, 2, 0, pkt.data(), 5, pkt.data(), 10, out,
                                         sizeof(out), &written),
              FNR_TLS_ESEAL);
}

TEST(Create, UnknownCipherAndTagLength) {
    // An unknown cipher gives null rather than a context that fails later, so callers have to
    // check the result.
    EXPECT_EQ(fnr_crypto_create(0x03001304, nullptr), nullptr);
    for (uint32_t id : {FNR_CIPHER_ID_NULL, FNR_CIPHER_ID_AES_128_GCM, FNR_CIPHER_ID_AES_256_GCM,
                        FNR_CIPHER_ID_CHACHA20_POLY1305}) {
        crypto_ptr c = make(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(fnr_crypto_aead_tag_len(c.get()), 16u);
        EXPECT_EQ(c->key_phase, 0u);
    }
}

// The null cipher: 16 tag bytes more, written as zeros (never stale buffer bytes), an
// all-zero header mask, and the 16 bytes dropped on opening.
TEST(NullCipher, SealsWithoutStaleTagBytes) {
    bytes secret(32, 9);
    crypto_ptr c = make(FNR_CIPHER_ID_NULL);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), 32, FNR_CRYPTO_TX), 0);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), 32, FNR_CRYPTO_RX), 0);
    const bytes header = unhex("4300000005");
    const bytes payload = unhex("0102030405060708090a0b0c0d0e0f10111213");
    // Filled with 0xaa so that tag bytes left unwritten would be visible. The 19-byte payload must
    // give 35 bytes written, the last 16 of them zero.
    bytes out(64, 0xaa);
    size_t written = 0;
    ASSERT_EQ(fnr_crypto_encrypt_payload(c.get(), 5, 0, 0, header.data(), header.size(),
                                         payload.data(), payload.size(), out.data(), out.size(),
                                         &written),
              0);
    ASSERT_EQ(written, payload.size() + 16);
    EXPECT_EQ(bytes(out.begin(), out.begin() + payload.size()), payload);
    EXPECT_EQ(bytes(out.begin() + payload.size(), out.begin() + written), bytes(16, 0));

    bytes pkt = header;
    pkt.insert(pkt.end(), out.begin(), out.begin() + written);
    const bytes before = pkt;
    ASSERT_EQ(fnr_crypto_encrypt_header(c.get(), FNR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                        pkt.data() + pkt.size()),
              0);
    // An all-zero mask leaves the header as it was, which is why the open below can use the packet
    // directly without removing header protection.
    EXPECT_EQ(pkt, before);

    bytes plain(64);
    ASSERT_EQ(fnr_crypto_decrypt_payload(c.get(), 5, 0, 0, pkt.data(), 5, pkt.data() + 5,
                                         pkt.size() - 5, plain.data(), plain.size(), &written),
              0);
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + written), payload);

    // Too little room: the payload operation refuses, the one-shot seal says -732.
    EXPECT_EQ(fnr_crypto_encrypt_payload(c.get(), 6, 0, 0, header.data(), header.size(),
                                         payload.data(), payload.size(), out.data(),
                                         payload.size() + 15, &written),
              FNR_TLS_ESEAL);
    EXPECT_EQ(fnr_crypto_aead_encrypt(c.get(), payload.data(), payload.size(), secret.data(), 1,
                                      secret.data(), 1, nullptr, 0, out.data(), payload.size() + 15,
                                      &written),
              FNR_TLS_ELIB);
    // Fifteen bytes can't even hold a tag; subtracting 16 from that length would wrap around, so
    // the input has to be refused first.
    EXPECT_EQ(fnr_crypto_decrypt_payload(c.get(), 5, 0, 0, pkt.data(), 5, pkt.data() + 5, 15,
                                         plain.data(), plain.size(), &written),
              FNR_TLS_EOPEN);
}

// Two 1-RTT endpoints that go through key updates the way the packet code drives them.
class KeyUpdate : public ::testing::TestWithParam<uint32_t> {
protected:
    // AES-256-GCM goes with SHA-384 and therefore has 48-byte secrets, while the other two suites
    // use SHA-256 and 32 bytes. Each secret is installed twice, as the sending side of one
    // endpoint and the receiving side of the other.
    void SetUp() override {
        const size_t len = GetParam() == FNR_CIPHER_ID_AES_256_GCM ? 48 : 32;
        bytes c2s(len, 0xc1), s2c(len, 0x5e);
        cli = make(GetParam());
        srv = make(GetParam());
        install(cli.get(), c2s, FNR_CRYPTO_TX);
        install(cli.get(), s2c, FNR_CRYPTO_RX);
        install(srv.get(), s2c, FNR_CRYPTO_TX);
        install(srv.get(), c2s, FNR_CRYPTO_RX);
    }
    // Both steps are needed: the saved secret feeds later updates, and the derived keys serve the
    // current phase. A failed ASSERT in here leaves only this helper, not the test that called it.
    static void install(fnr_crypto_t *c, const bytes &secret, uint32_t dir) {
        ASSERT_EQ(save(c, secret, dir), 0);
        ASSERT_EQ(fnr_crypto_derive_keys(c, secret.data(), secret.size(), dir), 0);
    }
    // A short-header packet with the sender's current phase.
    static bytes send(fnr_crypto_t *c, uint64_t pn, uint32_t phase) {
        // 0x43 is a short header with a 4-byte packet number, and the phase goes in bit 2, so
        // phase 1 gives 0x47. Only the last byte carries the number, which limits it to values
        // below 256.
        bytes header = {static_cast<uint8_t>(0x43 | (phase << 2)), 0, 0, 0,
                        static_cast<uint8_t>(pn)};
        bytes payload(24, static_cast<uint8_t>(pn));
        return protect(c, FNR_PTYPE_SHORT_HEADER, header, 1, pn, phase, payload);
    }
    // The receive road: classify the phase bit, update as needed, open, finish the update.
    // Returns the open's result.
    static int receive(fnr_crypto_t *c, bool *confirmed, const bytes &wire, uint64_t pn) {
        bytes pkt = wire;
        EXPECT_EQ(fnr_crypto_decrypt_header(c, FNR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                            pkt.data() + pkt.size()),
                  0);
        // The phase bit is covered by header protection, so it can be read only after the mask is
        // removed.
        uint32_t bit = (pkt[0] >> 2) & 1;
        fnr_rx_key_phase_t cls = fnr_crypto_classify_rx_phase(c, 0, pn, bit, *confirmed);
        // The new receive keys must exist before the open, since the packet was sealed with them.
        // Clearing the flag marks the update as under way: if this open fails, the next packet of
        // that phase skips the derivation and uses the same keys, instead of moving one generation
        // too far.
        if (cls == FNR_RX_PHASE_NEXT && *confirmed) {
            EXPECT_EQ(fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_RX), 0);
            *confirmed = false;
        }
        bytes out(pkt.size());
        size_t written = 0;
        int ret = fnr_crypto_decrypt_payload(c, pn, bit, 0, pkt.data(), 5, pkt.data() + 5,
                                             pkt.size() - 5, out.data(), out.size(), &written);
        // An unauthenticated packet must not switch the endpoint, so the send keys, the current
        // phase and the recorded numbers are left alone on this way out.
        if (ret != 0) {
            return ret;
        }
        // Only a packet that opened proves that the peer has updated. Now the sending side
        // follows, and the phase changes once both directions have their new keys.
        if (cls == FNR_RX_PHASE_NEXT) {
            EXPECT_EQ(fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_TX), 0);
            EXPECT_EQ(fnr_crypto_set_key_phase(c, bit), 0);
            *confirmed = true;
        }
        // Comes after the phase change, because changing the phase clears the recorded numbers;
        // recorded earlier, this packet would be forgotten or ignored as belonging to another
        // phase.
        fnr_crypto_record_rx_phase(c, 0, pn, bit);
        return 0;
    }
    // The starting side derives both directions at once, so it can send in the new phase and also
    // open the answer. Its confirmed flag stays true, as the answer then counts as the current
    // phase and causes no further update.
    static void initiate(fnr_crypto_t *c) {
        ASSERT_EQ(fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_RX), 0);
        ASSERT_EQ(fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_TX), 0);
        ASSERT_EQ(fnr_crypto_set_key_phase(c, c->key_phase ^ 1), 0);
    }
    crypto_ptr cli, srv;
    bool cli_confirmed = true, srv_confirmed = true;
};

TEST_P(KeyUpdate, BothWaysAcrossPhaseChanges) {
    uint64_t cpn = 0, spn = 0;
    for (; cpn < 3; cpn++) {
        ASSERT_EQ(receive(srv.get(), &srv_confirmed, send(cli.get(), cpn, 0), cpn), 0);
    }
    // Sealed now, as number 3, but held back to play a reordered packet. It must be made before
    // the update, while the client still has phase 0 as its current phase.
    const bytes late_phase0 = send(cli.get(), cpn++, 0);

    // The client starts an update; the server follows on the first new-phase packet.
    initiate(cli.get());
    // Number 4 is the first in phase 1. The server classifies it as the next phase, derives
    // receive keys, opens it and only then switches its sending side, so the phase is already 1 in
    // the checks below.
    ASSERT_EQ(receive(srv.get(), &srv_confirmed, send(cli.get(), cpn, 1), cpn), 0);
    cpn++;
    EXPECT_EQ(srv->key_phase, 1u);
    EXPECT_TRUE(srv_confirmed);
    // A late packet of phase 0 still opens and changes nothing.
    EXPECT_EQ(receive(srv.get(), &srv_confirmed, late_phase0, 3), 0);
    EXPECT_EQ(srv->key_phase, 1u);
    ASSERT_EQ(receive(cli.get(), &cli_confirmed, send(srv.get(), spn, 1), spn), 0);
    spn++;

    // Old keys go; the late packet no longer opens, new-phase traffic does.
    fnr_crypto_discard_old_keys(srv.get());
    fnr_crypto_discard_old_keys(cli.get());
    EXPECT_EQ(receive(srv.get(), &srv_confirmed, late_phase0, 3), FNR_TLS_EOPEN);
    EXPECT_TRUE(fnr_crypto_is_key_ready(srv.get(), FNR_CRYPTO_RX));
    ASSERT_EQ(receive(srv.get(), &srv_confirmed, send(cli.get(), cpn, 1), cpn), 0);
    cpn++;

    // Now the server starts one: back to phase 0 on both sides.
    initiate(srv.get());
    ASSERT_EQ(receive(cli.get(), &cli_confirmed, send(srv.get(), spn, 0), spn), 0);
    spn++;
    EXPECT_EQ(cli->key_phase, 0u);
    ASSERT_EQ(receive(srv.get(), &srv_confirmed, send(cli.get(), cpn, 0), cpn), 0);
    ASSERT_EQ(receive(cli.get(), &cli_confirmed, send(srv.get(), spn, 0), spn), 0);
}

// The AES-256 entry is the one that covers 48-byte secrets; the other two share the 32-byte branch
// in SetUp().
INSTANTIATE_TEST_SUITE_P(Suites, KeyUpdate,
                         ::testing::Values(FNR_CIPHER_ID_AES_128_GCM, FNR_CIPHER_ID_AES_256_GCM,
                                           FNR_CIPHER_ID_CHACHA20_POLY1305));

// Key-phase decisions with one packet-number space per path. Path 0 runs at high packet
// numbers, path 1 at low ones; phase 1 is current, phase 0 keys still kept.
class RxPhase : public ::testing::Test {
protected:
    // One update and a switch to phase 1 leave the phase 0 keys in place as the previous ones.
    // Only the receive direction is set up, as these tests never seal a packet.
    void SetUp() override {
        c = make(FNR_CIPHER_ID_AES_128_GCM);
        bytes s(32, 1);
        ASSERT_EQ(save(c.get(), s, FNR_CRYPTO_RX), 0);
        ASSERT_EQ(fnr_crypto_derive_keys(c.get(), s.data(), 32, FNR_CRYPTO_RX), 0);
        ASSERT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_RX), 0);
        ASSERT_EQ(fnr_crypto_set_key_phase(c.get(), 1), 0);
    }
    crypto_ptr c;
};

TEST_F(RxPhase, DecisionsArePerPath) {
    // What counts is the lowest number seen per path in the current phase. A packet with the other
    // bit is older if it lies below that number and belongs to the peer's next update if it lies
    // above.
    fnr_crypto_record_rx_phase(c.get(), 1, 50, 1);
    fnr_crypto_record_rx_phase(c.get(), 1, 40, 1);    // lowers path 1 to 40
    fnr_crypto_record_rx_phase(c.get(), 0, 1000, 1);
    fnr_crypto_record_rx_phase(c.get(), 0, 990, 0);   // another phase: not recorded
    struct Case {
        uint64_t path;
        uint64_t pn;
        uint32_t bit;
        bool confirmed;
        fnr_rx_key_phase_t want;
    };
    // The first case has the current bit, and its low number 5 plays no part. For the other bit,
    // path 0 splits at 1000 and path 1 at 40, so 900 is old on path 0 while 41 is already new on
    // path 1.
    const Case cases[] = {
        {0, 5, 1, true, FNR_RX_PHASE_CURRENT},
        // A late phase-0 packet of path 0, above path 1's numbers: still the previous phase.
        {0, 900, 0, true, FNR_RX_PHASE_PREVIOUS},
        {0, 999, 0, true, FNR_RX_PHASE_PREVIOUS},
        // Path 1's next phase, below path 0's numbers: the peer's update.
        {1, 41, 0, true, FNR_RX_PHASE_NEXT},
        {1, 39, 0, true, FNR_RX_PHASE_PREVIOUS},
        {0, 1001, 0, true, FNR_RX_PHASE_NEXT},
        // A path with nothing in this phase: the previous phase while its keys are kept.
        {2, 7, 0, true, FNR_RX_PHASE_PREVIOUS},
        // An update under way: the other bit is the next phase.
        {0, 900, 0, false, FNR_RX_PHASE_NEXT},
    };
    for (const Case &tc : cases) {
        EXPECT_EQ(fnr_crypto_classify_rx_phase(c.get(), tc.path, tc.pn, tc.bit, tc.confirmed),
                  tc.want)
            << "path " << tc.path << " pn " << tc.pn;
    }
    fnr_crypto_discard_old_keys(c.get());
    // With no number recorded for path 2 and no old keys left, the other bit can only mean a new
    // phase. Path 0 still has its record, so 900 stays a previous-phase packet even without keys.
    EXPECT_EQ(fnr_crypto_classify_rx_phase(c.get(), 2, 7, 0, true), FNR_RX_PHASE_NEXT);
    EXPECT_EQ(fnr_crypto_classify_rx_phase(c.get(), 0, 900, 0, true), FNR_RX_PHASE_PREVIOUS);
}

TEST_F(RxPhase, PhaseChangeForgetsPaths) {
    fnr_crypto_record_rx_phase(c.get(), 0, 1000, 1);
    ASSERT_EQ(fnr_crypto_set_key_phase(c.get(), 1), 0);  // no change: kept
    EXPECT_EQ(fnr_crypto_classify_rx_phase(c.get(), 0, 900, 0, true), FNR_RX_PHASE_PREVIOUS);
    // The recorded numbers describe the phase that just ended, so a real change has to drop them;
    // kept, they would misjudge packets of the new phase.
    ASSERT_EQ(fnr_crypto_set_key_phase(c.get(), 0), 0);
    EXPECT_EQ(c->rx_phase_path_count, 0u);
    EXPECT_EQ(fnr_crypto_set_key_phase(c.get(), 2), FNR_TLS_EINPUT);
    // More paths than tracked: the extra ones use the path-independent rule.
    for (uint64_t p = 0; p < FNR_CRYPTO_PHASE_PATHS + 4; p++) {
        fnr_crypto_record_rx_phase(c.get(), p, 100, 0);
    }
    EXPECT_EQ(c->rx_phase_path_count, size_t{FNR_CRYPTO_PHASE_PATHS});
    // Number 200 is above the 100 recorded for the tracked paths, which would make it the next
    // phase there. This path didn't fit in the table, so the answer rests on the old keys still
    // being held.
    EXPECT_EQ(fnr_crypto_classify_rx_phase(c.get(), FNR_CRYPTO_PHASE_PATHS + 1, 200, 1, true),
              FNR_RX_PHASE_PREVIOUS);
}

// An AES-GCM key seals at most 2^23 packets; the connection is told well before.
TEST(Limits, ConfidentialityPerKey) {
    bytes s(32, 2);
    crypto_ptr c = make(FNR_CIPHER_ID_AES_128_GCM);
    ASSERT_EQ(save(c.get(), s, FNR_CRYPTO_TX), 0);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), s.data(), 32, FNR_CRYPTO_TX), 0);
    const uint64_t limit = FNR_CRYPTO_AES_GCM_CONFIDENTIALITY_LIMIT;
    uint8_t in[8] = {}, out[32];
    size_t written = 0;
    // The phase is fixed at 0 here, so the seal after the key update below is written out with
    // phase 1. Output needs 8 + 16 = 24 bytes and fits in 32.
    auto seal = [&](uint64_t pn) {
        return fnr_crypto_encrypt_payload(c.get(), pn, 0, 0, in, 1, in, sizeof(in), out,
                                          sizeof(out), &written);
    };
    ASSERT_EQ(seal(0), 0);
    EXPECT_EQ(fnr_crypto_sealed_packets(c.get()), 1u);
    EXPECT_FALSE(fnr_crypto_confidentiality_limit_near(c.get()));

    // The counter is set by hand to spare millions of seals. The warning begins at three quarters
    // of the limit: 8388608 - 2097152 = 6291456. One below that is still quiet, and the next seal
    // reaches it.
    c->tx_keys[0].sealed = limit - limit / 4 - 1;
    EXPECT_FALSE(fnr_crypto_confidentiality_limit_near(c.get()));
    ASSERT_EQ(seal(1), 0);
    EXPECT_TRUE(fnr_crypto_confidentiality_limit_near(c.get()));

    c->tx_keys[0].sealed = limit - 1;
    EXPECT_EQ(seal(2), 0);
    // The seal before this one used the last allowed packet. A refused seal doesn't raise the
    // counter, so it stays exactly at the limit.
    EXPECT_EQ(seal(3), FNR_TLS_ESEAL);
    EXPECT_EQ(fnr_crypto_sealed_packets(c.get()), limit);

    // A key update starts the count again.
    ASSERT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_TX), 0);
    // The count belongs to a key, not to the connection. After the switch the queries look at the
    // phase 1 key, which has sealed nothing yet.
    ASSERT_EQ(fnr_crypto_set_key_phase(c.get(), 1), 0);
    EXPECT_EQ(fnr_crypto_sealed_packets(c.get()), 0u);
    EXPECT_FALSE(fnr_crypto_confidentiality_limit_near(c.get()));
    EXPECT_EQ(fnr_crypto_encrypt_payload(c.get(), 4, 1, 0, in, 1, in, sizeof(in), out, sizeof(out),
                                         &written),
              0);

    EXPECT_EQ(fnr_crypto_confidentiality_limit(FNR_CIPHER_ID_AES_256_GCM), limit);
    // The largest value stands for no limit, so the comparison can stay the same for all ciphers.
    EXPECT_EQ(fnr_crypto_confidentiality_limit(FNR_CIPHER_ID_CHACHA20_POLY1305), UINT64_MAX);
    EXPECT_EQ(fnr_crypto_confidentiality_limit(FNR_CIPHER_ID_NULL), UINT64_MAX);
}

TEST(Limits, IntegrityCountsFailedOpens) {
    struct Case {
        uint32_t id;
        uint64_t limit;
    };
    for (Case tc : {Case{FNR_CIPHER_ID_AES_128_GCM, uint64_t{1} << 52},
                    Case{FNR_CIPHER_ID_AES_256_GCM, uint64_t{1} << 52},
                    Case{FNR_CIPHER_ID_CHACHA20_POLY1305, uint64_t{1} << 36},
                    Case{FNR_CIPHER_ID_NULL, uint64_t{1} << 36}}) {
        EXPECT_EQ(fnr_crypto_aead_integrity_limit(tc.id), tc.limit);
        EXPECT_EQ(fnr_crypto_integrity_result(tc.id, 1), FNR_EDECRYPT);
        // Reaching the limit is still an ordinary failed open; only the one after it gives the
        // other code. The null cipher shares the lower limit of 2^36 with ChaCha20-Poly1305.
        EXPECT_EQ(fnr_crypto_integrity_result(tc.id, tc.limit), FNR_EDECRYPT);
        EXPECT_EQ(fnr_crypto_integrity_result(tc.id, tc.limit + 1), FNR_EDECRYPT_LIMIT);
    }
}

// The lines the log shows for the common refusals.
TEST(Logging, RefusalLines) {
    // The callback is a C function pointer, so its lambda can't capture anything; a static is
    // reachable without a capture. It outlives the test body, hence the clear() for repeated runs
    // in one process.
    static std::vector<std::string> lines;
    lines.clear();
    fnr_log_callbacks_t cbs{};
    cbs.log_write_error = [](uint32_t, const void *buf, size_t size, void *) {
        // Uses the given size rather than relying on a terminating zero.
        lines.emplace_back(static_cast<const char *>(buf), size);
    };
    fnr_log_t log{};
    log.log_level = FNR_LOG_DEBUG;
    log.log_cbs = &cbs;
    auto logged = [](const char *text) {
        // Looks for the text anywhere in a line, so what the logger puts before or after it
        // doesn't matter, but the quoted part has to match letter for letter.
        for (const std::string &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };

    // 0x1304 is 4868 in decimal, the form in which the log line shows it.
    EXPECT_EQ(fnr_crypto_create(0x1304, &log), nullptr);
    EXPECT_TRUE(logged("|not supoort cipher_id|4868|"));

    // The context writes to this log in the calls below, so log and cbs are declared before it and
    // are still alive when it is destroyed.
    crypto_ptr c(fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, &log));
    bytes s(32, 4);
    ASSERT_EQ(save(c.get(), s, FNR_CRYPTO_RX), 0);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), s.data(), 32, FNR_CRYPTO_RX), 0);
    ASSERT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_RX), 0);
    ASSERT_EQ(fnr_crypto_set_key_phase(c.get(), 1), 0);
    // Drops the phase 0 keys while phase 1 stays usable, so the open with phase 0 below meets a
    // missing key in an otherwise working context.
    fnr_crypto_discard_old_keys(c.get());
    uint8_t buf[40] = {0x43};
    size_t written = 0;
    EXPECT_EQ(fnr_crypto_decrypt_payload(c.get(), 1, 0, 0, buf, 5, buf + 5, 30, buf, sizeof(buf),
                                         &written),
              FNR_TLS_EOPEN);
    EXPECT_TRUE(logged("|decrypt key NULL|key_phase:0|"));
    // The end pointer leaves 19 bytes after the start of the packet number, one short of the 20
    // needed, and both figures appear in the log line.
    EXPECT_EQ(fnr_crypto_decrypt_header(c.get(), FNR_PTYPE_SHORT_HEADER, buf, buf + 1, buf + 20),
              FNR_ECID);
    EXPECT_TRUE(logged("|illegal pkt, hp sample exceed buffer|left:19|need:20|"));
    EXPECT_EQ(fnr_crypto_derive_keys(c.get(), s.data(), 32, 5), FNR_TLS_EINPUT);
    EXPECT_TRUE(logged("|illegal crypto secret type|type:5|"));
}

}  // namespace
