/*
 * Checks QUIC key derivation in three groups: Initial keys from a connection ID, traffic keys from
 * a TLS secret, and the Retry integrity tag. Expected values are either RFC 9001 sample bytes or
 * the same HKDF steps repeated with lower-level calls, so the installing functions are not
 * compared only with themselves. The tests share one connection ID and nothing mutable; a crypto
 * object lives in the test that makes it. Traffic keys depend on call order: save the secret,
 * derive keys, derive the update, then move the key phase. The refusal tests pin which error code
 * goes with which bad input.
 */
#include "quic/tls/key_derivation.h"

#include <gtest/gtest.h>
#include <openssl/hkdf.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "quic/include/fnr_result.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;

using halyx::test::unhex;

// These helpers copy exactly the recorded number of bytes, so comparing two results checks the
// length as well as the content. A 16-byte key never equals a 32-byte one that starts with the
// same bytes.
bytes key_of(const fnr_crypto_key_t &k) { return bytes(k.key, k.key + k.key_len); }
bytes iv_of(const fnr_crypto_key_t &k) { return bytes(k.iv, k.iv + k.iv_len); }
bytes secret_of(const fnr_crypto_key_t &k) { return bytes(k.secret, k.secret + k.secret_len); }
bytes hp_of(const fnr_hp_key_t &k) { return bytes(k.key, k.key + k.key_len); }

// HKDF takes this connection ID as its input secret, and the Retry tests use it again as the
// original DCID.
const bytes kDcid = unhex("8394c8f03e515708");

struct CryptoDeleter {
    // Ownership sits in the smart pointer because a failing ASSERT returns from the test at once,
    // and the object must still be destroyed then.
    void operator()(fnr_crypto_t *c) const { fnr_crypto_destroy(c); }
};
using crypto_ptr = std::unique_ptr<fnr_crypto_t, CryptoDeleter>;

crypto_ptr make(uint32_t cipher_id) { return crypto_ptr(fnr_crypto_create(cipher_id, nullptr)); }

// RFC 9001 A.1: the Initial secrets and keys of the client DCID under the version 1 salt.
TEST(InitialKeys, Version1MatchesRfcAppendixA1) {
    uint8_t initial[64];
    // The length goes in as the buffer's capacity and comes back as the number of bytes written:
    // 64 in, 32 out for SHA-256.
    size_t initial_len = sizeof(initial);
    ASSERT_EQ(fnr_crypto_hkdf_extract(initial, &initial_len, kDcid.data(), kDcid.size(),
                                      fnr_crypto_initial_salt(1), FNR_INITIAL_SALT_LEN,
                                      EVP_sha256()),
              0);
    EXPECT_EQ(bytes(initial, initial + initial_len),
              unhex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));

    // The client and server secrets come from one call but fill separate 32-byte buffers, one
    // SHA-256 output each.
    uint8_t client[32], server[32];
    ASSERT_EQ(fnr_crypto_derive_initial_secret(client, 32, server, 32, kDcid.data(), kDcid.size(),
                                               fnr_crypto_initial_salt(1), FNR_INITIAL_SALT_LEN),
              0);
    EXPECT_EQ(bytes(client, client + 32),
              unhex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
    EXPECT_EQ(bytes(server, server + 32),
              unhex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));

    // The prefix c marks values derived from the client secret and s those from the server secret:
    // a 16-byte key, a 12-byte IV and a 16-byte header protection key. They are written once and
    // compared crosswise below.
    const bytes ck = unhex("1f369613dd76d5467730efcbe3b1a22d"), civ = unhex("fa044b2f42a3fd3b46fb255c"),
                chp = unhex("9f50449e04a0e810283a1e9933adedd2");
    const bytes sk = unhex("cf3a5331653c364c88f0f379b6067e37"), siv = unhex("0ac1493ca1905853b0bba03e"),
                shp = unhex("c206b8d9b9f0f37644430b490eeaa314");

    crypto_ptr cli = make(FNR_CIPHER_ID_AES_128_GCM);
    // With false the object acts as the client, so the client secret feeds its sending side and
    // the server secret its receiving side.
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(cli.get(), false, 1, kDcid.data(),
                                                         kDcid.size()),
              0);
    EXPECT_EQ(key_of(cli->tx_keys[0]), ck);
    EXPECT_EQ(iv_of(cli->tx_keys[0]), civ);
    EXPECT_EQ(hp_of(cli->tx_hp), chp);
    EXPECT_EQ(key_of(cli->rx_keys[0]), sk);
    EXPECT_EQ(iv_of(cli->rx_keys[0]), siv);
    EXPECT_EQ(hp_of(cli->rx_hp), shp);
    // One call has to make both directions ready, since Initial packets flow both ways under keys
    // from the same connection ID.
    EXPECT_TRUE(fnr_crypto_is_key_ready(cli.get(), FNR_CRYPTO_TX));
    EXPECT_TRUE(fnr_crypto_is_key_ready(cli.get(), FNR_CRYPTO_RX));

    crypto_ptr srv = make(FNR_CIPHER_ID_AES_128_GCM);
    // With true the roles swap: what the client sends with, the server must receive with. If the
    // two sides were not mirrored, neither peer could open the other's Initial packets.
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(srv.get(), true, 1, kDcid.data(),
                                                         kDcid.size()),
              0);
    EXPECT_EQ(key_of(srv->tx_keys[0]), sk);
    EXPECT_EQ(iv_of(srv->tx_keys[0]), siv);
    EXPECT_EQ(hp_of(srv->tx_hp), shp);
    EXPECT_EQ(key_of(srv->rx_keys[0]), ck);
    EXPECT_EQ(hp_of(srv->rx_hp), chp);
}

// Draft-29 differs from version 1 only through its salt.
TEST(InitialKeys, Draft29UsesItsOwnSalt) {
    const bytes salt29 = unhex("afbfec289993d24c9e9786f19c6111e04390a899");
    // This has to stop the test on failure, because the next line reads 20 bytes through the
    // pointer.
    ASSERT_NE(fnr_crypto_initial_salt(2), nullptr);
    EXPECT_EQ(bytes(fnr_crypto_initial_salt(2), fnr_crypto_initial_salt(2) + 20), salt29);

    // The same schedule by hand with the draft-29 salt.
    uint8_t prk[32];
    size_t prk_len = sizeof(prk);
    // BoringSSL's argument order is secret first and salt second, so the connection ID precedes
    // the salt here.
    ASSERT_EQ(HKDF_extract(prk, &prk_len, EVP_sha256(), kDcid.data(), kDcid.size(), salt29.data(),
                           salt29.size()),
              1);
    uint8_t client[32];
    // A TLS 1.3 HkdfLabel written out: output length 0x0020 = 32, label length 0x0f = 15 (6 for
    // "tls13 " plus 9 for "client in"), the label itself, then a zero byte for the empty context.
    // That makes 2 + 1 + 15 + 1 = 19 bytes.
    const uint8_t info[] = {0x00, 0x20, 0x0f, 't', 'l', 's', '1', '3', ' ', 'c', 'l',
                            'i',  'e',  'n',  't', ' ', 'i', 'n', 0x00};
    ASSERT_EQ(HKDF_expand(client, 32, EVP_sha256(), prk, prk_len, info, sizeof(info)), 1);
    uint8_t key[16];
    // The same layout for the packet key: output length 0x0010 = 16 and label length 0x0e = 14,
    // which is 6 for the prefix plus 8 for "quic key".
    const uint8_t key_info[] = {0x00, 0x10, 0x0e, 't', 'l', 's', '1', '3', ' ', 'q',
                                'u',  'i',  'c',  ' ', 'k', 'e', 'y', 0x00};
    ASSERT_EQ(HKDF_expand(key, 16, EVP_sha256(), client, 32, key_info, sizeof(key_info)), 1);

    // Both objects get the same cipher, role and connection ID, so a difference between their keys
    // can come only from the version argument.
    crypto_ptr d29 = make(FNR_CIPHER_ID_AES_128_GCM);
    crypto_ptr v1 = make(FNR_CIPHER_ID_AES_128_GCM);
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(d29.get(), false, 2, kDcid.data(),
                                                         kDcid.size()),
              0);
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(v1.get(), false, 1, kDcid.data(),
                                                         kDcid.size()),
              0);
    EXPECT_EQ(key_of(d29->tx_keys[0]), bytes(key, key + 16));
    // The exact draft-29 value is checked only for the client's sending key. These two lines show
    // that the version also changes the result for the other direction's header key.
    EXPECT_NE(key_of(d29->tx_keys[0]), key_of(v1->tx_keys[0]));
    EXPECT_NE(hp_of(d29->rx_hp), hp_of(v1->rx_hp));
}

TEST(InitialKeys, Refusals) {
    crypto_ptr c = make(FNR_CIPHER_ID_AES_128_GCM);
    // Versions 1 and 2 have a salt and 3 has none. The derivation then fails as a whole, and the
    // sending direction must not be left looking ready.
    EXPECT_EQ(fnr_crypto_derive_and_install_initial_keys(c.get(), false, 3, kDcid.data(),
                                                         kDcid.size()),
              FNR_TLS_EDERIVE);
    EXPECT_FALSE(fnr_crypto_is_key_ready(c.get(), FNR_CRYPTO_TX));
    EXPECT_EQ(fnr_crypto_initial_salt(3), nullptr);

    // QUIC protects Initial packets with AES-128-GCM whatever suite is negotiated later, so an
    // object made for another cipher is refused as bad input, not as a failed derivation.
    crypto_ptr chacha = make(FNR_CIPHER_ID_CHACHA20_POLY1305);
    EXPECT_EQ(fnr_crypto_derive_and_install_initial_keys(chacha.get(), false, 1, kDcid.data(),
                                                         kDcid.size()),
              FNR_TLS_EINPUT);
}

// A Retry re-keys the same object: the new DCID's keys replace the old ones.
TEST(InitialKeys, ReinstallReplacesKeys) {
    crypto_ptr c = make(FNR_CIPHER_ID_AES_128_GCM);
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(c.get(), false, 1, kDcid.data(),
                                                         kDcid.size()),
              0);
    const bytes retry_scid = unhex("f067a5502a4262b5");
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(c.get(), false, 1, retry_scid.data(),
                                                         retry_scid.size()),
              0);
    // An object that only ever saw the second connection ID supplies the expected keys. Equality
    // shows that nothing of the first installation remains in the compared fields.
    crypto_ptr fresh = make(FNR_CIPHER_ID_AES_128_GCM);
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(fresh.get(), false, 1, retry_scid.data(),
                                                         retry_scid.size()),
              0);
    EXPECT_EQ(key_of(c->tx_keys[0]), key_of(fresh->tx_keys[0]));
    EXPECT_EQ(hp_of(c->rx_hp), hp_of(fresh->rx_hp));
}

// RFC 9001 A.5: the ChaCha20-Poly1305 1-RTT secret's key, IV, header key and "quic ku".
TEST(TrafficKeys, ChaChaMatchesRfcAppendixA5) {
    const bytes secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    crypto_ptr c = make(FNR_CIPHER_ID_CHACHA20_POLY1305);
    // The secret is saved separately from deriving the keys, because the later update starts from
    // the saved copy. Deriving keys alone does not store it, as the Refusals test below shows.
    ASSERT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), secret.data(), secret.size(),
                                                           FNR_CRYPTO_TX),
              0);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), secret.size(), FNR_CRYPTO_TX), 0);
    EXPECT_EQ(key_of(c->tx_keys[0]),
              unhex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
    EXPECT_EQ(iv_of(c->tx_keys[0]), unhex("e0459b3474bdd0e44a41c144"));
    EXPECT_EQ(hp_of(c->tx_hp),
              unhex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
    EXPECT_EQ(secret_of(c->tx_keys[0]), secret);  // derivation keeps the saved secret

    // The current phase is 0, so the next generation goes into slot 1 and slot 0 stays usable for
    // packets still protected with the old keys.
    ASSERT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_TX), 0);
    EXPECT_EQ(secret_of(c->tx_keys[1]),
              unhex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
    EXPECT_EQ(c->key_phase, 0u);  // the phase moves only when the change is confirmed
}

// Two updates from phase 0 come back to slot 0, two "quic ku" steps on, same header key.
TEST(TrafficKeys, TwoUpdatesReturnToSlotZero) {
    const bytes secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    const bytes ku1 = unhex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
    uint8_t ku2[32];
    // The expected second-generation secret is one more "quic ku" step from the first. The label
    // is passed without the "tls13 " prefix and without its terminating NUL, hence 7 bytes.
    ASSERT_EQ(fnr_crypto_hkdf_expand_label(ku2, 32, ku1.data(), 32,
                                           reinterpret_cast<const uint8_t *>("quic ku"), 7,
                                           EVP_sha256()),
              0);
    uint8_t key2[32];
    ASSERT_EQ(fnr_crypto_hkdf_expand_label(key2, 32, ku2, 32,
                                           reinterpret_cast<const uint8_t *>("quic key"), 8,
                                           EVP_sha256()),
              0);

    crypto_ptr c = make(FNR_CIPHER_ID_CHACHA20_POLY1305);
    ASSERT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), secret.data(), secret.size(),
                                                           FNR_CRYPTO_RX),
              0);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), secret.size(), FNR_CRYPTO_RX), 0);
    // Kept for the comparison at the end: a QUIC key update replaces the packet key and IV but not
    // the header protection key.
    const bytes hp = hp_of(c->rx_hp);

    // In phase 0 the first update fills slot 1 with ku1. Moving the phase to 1 makes slot 1
    // current, so the second update starts from ku1 and writes ku2 over the original secret in
    // slot 0. Without the phase change in between, the second update would start from slot 0
    // again.
    ASSERT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_RX), 0);
    ASSERT_EQ(fnr_crypto_set_key_phase(c.get(), 1), 0);
    ASSERT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_RX), 0);
    EXPECT_EQ(secret_of(c->rx_keys[0]), bytes(ku2, ku2 + 32));
    EXPECT_EQ(key_of(c->rx_keys[0]), bytes(key2, key2 + 32));
    EXPECT_EQ(secret_of(c->rx_keys[1]), ku1);
    EXPECT_EQ(hp_of(c->rx_hp), hp);
}

TEST(TrafficKeys, Aes256UsesSha384AndItsLengths) {
    // A SHA-384 secret is 48 bytes, and repeating the derivation with that hash gives the expected
    // key. AES-256-GCM lengthens the packet and header keys to 32 bytes, while the IV stays at 12.
    bytes secret(48, 0x5a);
    crypto_ptr c = make(FNR_CIPHER_ID_AES_256_GCM);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), secret.size(), FNR_CRYPTO_TX), 0);
    uint8_t key[32];
    ASSERT_EQ(fnr_crypto_hkdf_expand_label(key, 32, secret.data(), secret.size(),
                                           reinterpret_cast<const uint8_t *>("quic key"), 8,
                                           EVP_sha384()),
              0);
    EXPECT_EQ(key_of(c->tx_keys[0]), bytes(key, key + 32));
    EXPECT_EQ(c->tx_keys[0].iv_len, 12u);
    EXPECT_EQ(c->tx_hp.key_len, 32u);
}

// The null cipher still derives keys of lengths 1, 8 and 1 so that the level counts as ready.
TEST(TrafficKeys, NullCipherStillDerivesKeys) {
    bytes secret(32, 7);
    crypto_ptr c = make(FNR_CIPHER_ID_NULL);
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), secret.size(), FNR_CRYPTO_RX), 0);
    EXPECT_EQ(c->rx_keys[0].key_len, 1u);
    EXPECT_EQ(c->rx_keys[0].iv_len, 8u);
    EXPECT_EQ(c->rx_hp.key_len, 1u);
    EXPECT_TRUE(fnr_crypto_is_key_ready(c.get(), FNR_CRYPTO_RX));
    // Readiness is tracked per direction: only the receiving keys were derived, so sending must
    // still report false.
    EXPECT_FALSE(fnr_crypto_is_key_ready(c.get(), FNR_CRYPTO_TX));
}

TEST(TrafficKeys, Refusals) {
    bytes secret(32, 1);
    crypto_ptr c = make(FNR_CIPHER_ID_AES_128_GCM);
    // Direction 2 is neither sending nor receiving, and all three entry points have to turn it
    // away before using it to choose a key slot.
    EXPECT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), secret.size(), 2), FNR_TLS_EINPUT);
    EXPECT_EQ(fnr_crypto_save_application_traffic_secret_0(c.get(), secret.data(), 32, 2),
              FNR_TLS_EINPUT);
    EXPECT_EQ(fnr_crypto_derive_updated_keys(c.get(), 2), FNR_TLS_EINPUT);
    // No saved secret: nothing to update from, and nothing is installed.
    ASSERT_EQ(fnr_crypto_derive_keys(c.get(), secret.data(), secret.size(), FNR_CRYPTO_TX), 0);
    EXPECT_EQ(fnr_crypto_derive_updated_keys(c.get(), FNR_CRYPTO_TX), FNR_TLS_EKEY_UPDATE);
    // In phase 0 a successful update would have filled slot 1, so that is the slot to look at.
    EXPECT_FALSE(fnr_crypto_has_keys(c.get(), FNR_CRYPTO_TX, 1));

    uint8_t out[16];
    // The label length has to fit in one byte together with the 6-byte "tls13 " prefix: 250 + 6 =
    // 256, one more than 255.
    bytes long_label(250, 'a');
    EXPECT_EQ(fnr_crypto_hkdf_expand_label(out, 16, secret.data(), 32, long_label.data(),
                                           long_label.size(), EVP_sha256()),
              FNR_TLS_EDERIVE);
    // SHA-256 extraction produces 32 bytes, but the stated capacity is 16. The absent salt is not
    // the problem, since HKDF allows an empty one.
    size_t small = 16;
    EXPECT_EQ(fnr_crypto_hkdf_extract(out, &small, secret.data(), 32, nullptr, 0, EVP_sha256()),
              FNR_TLS_EDERIVE);
}

// RFC 9001 A.4: the Retry tag over the client's original DCID.
TEST(RetryTag, Version1MatchesRfcAppendixA4) {
    // A whole Retry packet of 36 bytes: 15 of header, the 5-byte token and the 16-byte tag. Only
    // the first 20 go into the calculation, and the last 16 are the expected answer.
    const bytes retry = unhex("ff000000010008f067a5502a4262b574"
                            "6f6b656e04a265ba2eff4d829058fb3f0f2496ba");
    fnr_cid_t odcid{};
    odcid.cid_len = static_cast<uint8_t>(kDcid.size());
    memcpy(odcid.cid_buf, kDcid.data(), kDcid.size());
    uint8_t tag[16];
    ASSERT_EQ(fnr_retry_integrity_tag(1, &odcid, retry.data(), retry.size() - 16, tag), 0);
    EXPECT_EQ(bytes(tag, tag + 16), bytes(retry.end() - 16, retry.end()));

    // The same through the pseudo-packet form.
    bytes pseudo = {static_cast<uint8_t>(kDcid.size())};
    // The pseudo-packet puts the original connection ID, preceded by its length byte, in front of
    // the Retry without its tag: 1 + 8 + 20 = 29 bytes.
    pseudo.insert(pseudo.end(), kDcid.begin(), kDcid.end());
    pseudo.insert(pseudo.end(), retry.begin(), retry.end() - 16);
    uint8_t tag2[16];
    size_t written = 0;
    ASSERT_EQ(fnr_tls_cal_retry_integrity_tag(nullptr, pseudo.data(), pseudo.size(), tag2,
                                              sizeof(tag2), &written, 1),
              0);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(bytes(tag2, tag2 + 16), bytes(tag, tag + 16));
}

// The draft-29 sample Retry (the same exchange, version ff00001d) under draft-29's key.
TEST(RetryTag, Draft29KeyAndNonce) {
    const bytes retry = unhex("ffff00001d0008f067a5502a4262b574"
                            "6f6b656ed16926d81f6f9ca2953a8aa4575e1e49");
    fnr_cid_t odcid{};
    odcid.cid_len = static_cast<uint8_t>(kDcid.size());
    memcpy(odcid.cid_buf, kDcid.data(), kDcid.size());
    uint8_t tag[16];
    // The first argument is the library's version number, not the wire value: 2 selects draft-29,
    // whose wire version ff00001d appears in the packet bytes.
    ASSERT_EQ(fnr_retry_integrity_tag(2, &odcid, retry.data(), retry.size() - 16, tag), 0);
    EXPECT_EQ(bytes(tag, tag + 16), bytes(retry.end() - 16, retry.end()));
}

TEST(RetryTag, Refusals) {
    fnr_cid_t odcid{};
    // The starting input is acceptable, and each call then spoils one thing, so a refusal can be
    // traced to that thing. Versions 0 and 3 lie just outside the supported 1 and 2.
    odcid.cid_len = 8;
    uint8_t pkt[32] = {0xf0};
    uint8_t tag[16];
    EXPECT_EQ(fnr_retry_integrity_tag(0, &odcid, pkt, sizeof(pkt), tag), FNR_TLS_EINPUT);
    EXPECT_EQ(fnr_retry_integrity_tag(3, &odcid, pkt, sizeof(pkt), tag), FNR_TLS_EINPUT);
    // QUIC version 1 limits a connection ID to 20 bytes, so 21 is the first length over it. The
    // length is set back to 8 before the size check below, which would otherwise fail for this
    // reason.
    odcid.cid_len = 21;
    EXPECT_EQ(fnr_retry_integrity_tag(1, &odcid, pkt, sizeof(pkt), tag), FNR_TLS_EINPUT);
    odcid.cid_len = 8;
    bytes huge(FNR_RETRY_PACKET_MAX + 1, 0);
    EXPECT_EQ(fnr_retry_integrity_tag(1, &odcid, huge.data(), huge.size(), tag), FNR_TLS_EINPUT);
    size_t written = 0;
    // One byte short of the 16-byte tag.
    uint8_t small[15];
    EXPECT_EQ(fnr_tls_cal_retry_integrity_tag(nullptr, pkt, sizeof(pkt), small, sizeof(small),
                                              &written, 1),
              FNR_TLS_EINPUT);
}

}  // namespace
