/*
 * Turns QUIC secrets into packet-protection keys and computes the Retry integrity tag on top of
 * BoringSSL's HKDF and AEAD calls. Labels pass through expand_label, which encodes them and runs
 * one HKDF-Expand; derive_packet_keys uses it to build a key, an IV and an AEAD context. New keys
 * are derived into locals and assigned to a slot of the fnr_crypto_t once that has succeeded, so a
 * failed derivation leaves the slot as it was. Slots are picked by direction and key_phase: fresh
 * keys go to the current phase, updated keys to the other, and an update needs a traffic secret
 * saved beforehand. The Retry functions use fixed keys and a temporary fnr_crypto_t instead.
 */
#include "quic/tls/key_derivation.h"

#include <openssl/hkdf.h>
#include <openssl/mem.h>

#include <algorithm>
#include <cstring>

#include "quic/include/fnr_result.h"

namespace {

constexpr char kTls13Prefix[] = "tls13 ";
// sizeof counts the terminating NUL, which is no part of the prefix: 7 - 1 = 6.
constexpr size_t kTls13PrefixLen = sizeof(kTls13Prefix) - 1;
// One length byte covers prefix and label together, which leaves 255 - 6 = 249 bytes for the
// label.
constexpr size_t kMaxLabelLen = 255 - kTls13PrefixLen;

// Initial salts by version index.
constexpr uint8_t kInitialSalts[3][FNR_INITIAL_SALT_LEN] = {
    {},
    {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
    {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
     0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
};

// The sizes are handed to the AEAD through sizeof, so they must stay those of AES-128-GCM: a
// 16-byte key and a 12-byte nonce.
struct retry_secret_t {
    uint8_t key[FNR_RETRY_KEY_LEN];
    uint8_t nonce[FNR_RETRY_NONCE_LEN];
};

// Retry integrity keys and nonces of version indexes 1 and 2 (published constants).
constexpr retry_secret_t kRetrySecrets[2] = {
    {{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8,
      0x4e},
     {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb}},
    {{0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0, 0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b,
      0xe1},
     {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21, 0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c}},
};

// The table starts at version index 1, so index 2 reads entry 1. The test comes first because 0 -
// 1 would wrap in unsigned arithmetic. Both Retry functions take null as "no Retry key for this
// version".
const retry_secret_t *retry_secret(uint32_t version_index) {
    return version_index == 1 || version_index == 2 ? &kRetrySecrets[version_index - 1] : nullptr;
}

// The length comes from strlen, so label must be NUL-terminated; the NUL itself stays out of the
// encoding.
int expand_label(uint8_t *out, size_t out_len, const uint8_t *secret, size_t secret_len,
                 const char *label, const EVP_MD *md) {
    return fnr_crypto_hkdf_expand_label(out, out_len, secret, secret_len,
                                        reinterpret_cast<const uint8_t *>(label), strlen(label),
                                        md);
}

// Derives key, IV and AEAD context of secret into key (which starts zeroed). On failure key
// is wiped and the code is fail_code.
int derive_packet_keys(fnr_crypto_t *c, const uint8_t *secret, size_t secret_len,
                       fnr_crypto_key_t *key, int fail_code) {
    key->key_len = c->aead.key_len;
    // The bound has to be tested before the expansion, since expand_label writes key_len bytes
    // without knowing the room in key->key.
    if (key->key_len > FNR_CRYPTO_MAX_KEY_LEN ||
        expand_label(key->key, key->key_len, secret, secret_len, FNR_LABEL_KEY, c->md) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, c->log, "|fnr_crypto_derive_packet_protection_key failed|ret:%d|",
                fail_code);
        // In a key update secret points into this same key, so secret must not be read after this
        // call.
        fnr_crypto_free_key(key);
        return fail_code;
    }
    // QUIC asks for an IV of at least 8 bytes: a nonce length of 12 gives 12, one of 4 would give
    // 8.
    key->iv_len = std::max<size_t>(8, c->aead.nonce_len);
    if (key->iv_len > FNR_CRYPTO_MAX_KEY_LEN ||
        expand_label(key->iv, key->iv_len, secret, secret_len, FNR_LABEL_IV, c->md) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, c->log, "|fnr_crypto_derive_packet_protection_iv failed|ret:%d|",
                fail_code);
        fnr_crypto_free_key(key);
        return fail_code;
    }
    // A suite with no AEAD still gets its key and IV bytes, but aead_ctx stays null.
    if (c->aead.aead != nullptr) {
        key->aead_ctx = EVP_AEAD_CTX_new(c->aead.aead, key->key, key->key_len, c->aead.tag_len);
        if (key->aead_ctx == nullptr) {
            fnr_crypto_free_key(key);
            return fail_code;
        }
    }
    return FNR_OK;
}

}  // namespace

// Builds the HkdfLabel in info: two bytes of output length, one byte of label length, the prefixed
// label, then a zero for the empty context. For "quic key" and 16 output bytes that is 00 10, 0e
// (6 + 8 = 14), the 14 characters and 00, 18 bytes in total.
int fnr_crypto_hkdf_expand_label(uint8_t *out, size_t out_len, const uint8_t *secret,
                                 size_t secret_len, const uint8_t *label, size_t label_len,
                                 const EVP_MD *md) {
    // Both limits come from the encoding: the output length has two bytes and the prefixed label
    // length one. They also keep the writes inside info, whose 259 bytes are the largest possible
    // encoding.
    if (label_len > kMaxLabelLen || out_len > 0xffff) {
        return FNR_TLS_EDERIVE;
    }
    uint8_t info[2 + 1 + 255 + 1];
    size_t n = 0;
    info[n++] = static_cast<uint8_t>(out_len >> 8);
    info[n++] = static_cast<uint8_t>(out_len);
    info[n++] = static_cast<uint8_t>(kTls13PrefixLen + label_len);
    memcpy(info + n, kTls13Prefix, kTls13PrefixLen);
    n += kTls13PrefixLen;
    // An empty label may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (label_len > 0) {
        memcpy(info + n, label, label_len);
        n += label_len;
    }
    info[n++] = 0;  // empty context
    // Passes n rather than sizeof(info): the tail of the buffer is uninitialised and would change
    // the derived bytes.
    return fnr_crypto_hkdf_expand(out, out_len, secret, secret_len, info, n, md);
}

int fnr_crypto_hkdf_extract(uint8_t *out, size_t *out_len, const uint8_t *secret,
                            size_t secret_len, const uint8_t *salt, size_t salt_len,
                            const EVP_MD *md) {
    // HKDF_extract writes a whole digest without asking for the room, 32 bytes with SHA-256, so
    // the room is compared here first.
    if (*out_len < EVP_MD_size(md)) {
        return FNR_TLS_EDERIVE;
    }
    return HKDF_extract(out, out_len, md, secret, secret_len, salt, salt_len) == 1
               ? FNR_OK
               : FNR_TLS_EDERIVE;
}

int fnr_crypto_hkdf_expand(uint8_t *out, size_t out_len, const uint8_t *prk, size_t prk_len,
                           const uint8_t *info, size_t info_len, const EVP_MD *md) {
    // HKDF_expand refuses more than 255 digests of output, 8160 bytes with SHA-256; that too ends
    // as FNR_TLS_EDERIVE.
    return HKDF_expand(out, out_len, md, prk, prk_len, info, info_len) == 1 ? FNR_OK
                                                                            : FNR_TLS_EDERIVE;
}

int fnr_crypto_derive_keys(fnr_crypto_t *crypto, const uint8_t *secret, size_t secret_len,
                           uint32_t direction) {
    // The slot is chosen below by a plain "TX or else RX" test, so an unknown direction would land
    // in the receive keys if it got past here.
    if (direction > FNR_CRYPTO_TX) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|illegal crypto secret type|type:%d|", (int)direction);
        return FNR_TLS_EINPUT;
    }
    // Starts zeroed, as derive_packet_keys requires; fields the derivation leaves alone thereby
    // restart with the new key.
    fnr_crypto_key_t fresh{};
    int ret = derive_packet_keys(crypto, secret, secret_len, &fresh, FNR_TLS_EDERIVE);
    if (ret != FNR_OK) {
        return ret;
    }

    fnr_hp_key_t hp{};
    hp.key_len = crypto->hp_cipher.key_len;
    bool ok = hp.key_len <= FNR_CRYPTO_MAX_KEY_LEN &&
              expand_label(hp.key, hp.key_len, secret, secret_len, FNR_LABEL_HP, crypto->md) ==
                  FNR_OK;
    if (!ok) {
        fnr_log(FNR_LOG_ERROR, crypto->log,
                "|fnr_crypto_derive_header_protection_key failed|ret:%d|", FNR_TLS_EDERIVE);
    } else if (crypto->hp_cipher.aes_bits != 0) {
        // AES_set_encrypt_key returns 0 on success. With aes_bits of 0 this step is skipped, and
        // hp carries the raw key with aes_ready unset.
        ok = AES_set_encrypt_key(hp.key, crypto->hp_cipher.aes_bits, &hp.aes) == 0;
        hp.aes_ready = ok;
    }
    if (!ok) {
        // fresh may already own an AEAD context here, so wiping its bytes alone would leak it.
        fnr_crypto_free_key(&fresh);
        OPENSSL_cleanse(&hp, sizeof(hp));
        return FNR_TLS_EDERIVE;
    }

    // Install: the slot keeps its saved traffic secret.
    fnr_crypto_key_t &slot = (direction == FNR_CRYPTO_TX ? crypto->tx_keys
                                                         : crypto->rx_keys)[crypto->key_phase];
    // Must come before fnr_crypto_free_key, which clears the slot. Without the copy a later key
    // update would find no secret to start from.
    memcpy(fresh.secret, slot.secret, slot.secret_len);
    fresh.secret_len = slot.secret_len;
    fnr_crypto_free_key(&slot);
    // A plain copy that hands the AEAD context pointer to the slot. From here the slot owns the
    // context.
    slot = fresh;
    // Header-protection keys are kept per direction, not per phase, because a QUIC key update
    // leaves them unchanged.
    fnr_hp_key_t &dst = direction == FNR_CRYPTO_TX ? crypto->tx_hp : crypto->rx_hp;
    dst = hp;
    // Wiped, not freed: fnr_crypto_free_key would release the context that the slot now uses.
    OPENSSL_cleanse(&fresh, sizeof(fresh));
    OPENSSL_cleanse(&hp, sizeof(hp));
    return FNR_OK;
}

int fnr_crypto_save_application_traffic_secret_0(fnr_crypto_t *crypto, const uint8_t *secret,
                                                 size_t secret_len, uint32_t direction) {
    if (direction > FNR_CRYPTO_TX || secret_len > FNR_CRYPTO_MAX_KEY_LEN) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|illegal crypto secret type|type:%d|", (int)direction);
        return FNR_TLS_EINPUT;
    }
    fnr_crypto_key_t &slot = (direction == FNR_CRYPTO_TX ? crypto->tx_keys
                                                         : crypto->rx_keys)[crypto->key_phase];
    // Clears the whole array first, since a shorter secret would leave the old tail behind: 32
    // bytes written over 48 would leave 16.
    OPENSSL_cleanse(slot.secret, sizeof(slot.secret));
    memcpy(slot.secret, secret, secret_len);
    slot.secret_len = secret_len;
    return FNR_OK;
}

int fnr_crypto_derive_initial_secret(uint8_t *client_secret, size_t client_len,
                                     uint8_t *server_secret, size_t server_len, const uint8_t *cid,
                                     size_t cid_len, const uint8_t *salt, size_t salt_len) {
    uint8_t initial_secret[EVP_MAX_MD_SIZE];
    size_t initial_len = sizeof(initial_secret);
    // Initial secrets use SHA-256 whatever suite the handshake later settles on.
    const EVP_MD *md = EVP_sha256();
    // The connection ID is the input keying material. Both sides' secrets are expanded from the
    // one extracted value, which is wiped on success and failure alike.
    int ret =
        fnr_crypto_hkdf_extract(initial_secret, &initial_len, cid, cid_len, salt, salt_len, md);
    if (ret == FNR_OK) {
        ret = expand_label(client_secret, client_len, initial_secret, initial_len,
                           FNR_LABEL_CLIENT_IN, md);
    }
    if (ret == FNR_OK) {
        ret = expand_label(server_secret, server_len, initial_secret, initial_len,
                           FNR_LABEL_SERVER_IN, md);
    }
    OPENSSL_cleanse(initial_secret, sizeof(initial_secret));
    return ret;
}

const uint8_t *fnr_crypto_initial_salt(uint32_t version_index) {
    return version_index < 3 ? kInitialSalts[version_index] : nullptr;
}

int fnr_crypto_derive_and_install_initial_keys(fnr_crypto_t *crypto, bool is_server,
                                               uint32_t version_index, const uint8_t *dcid,
                                               size_t dcid_len) {
    // Initial packets are protected with AES-128-GCM in QUIC, so an object made for another suite
    // is turned away before its keys are touched.
    if (crypto->cipher_id != FNR_CIPHER_ID_AES_128_GCM) {
        return FNR_TLS_EINPUT;
    }
    const uint8_t *salt = fnr_crypto_initial_salt(version_index);
    uint8_t client[FNR_INITIAL_SECRET_LEN];
    uint8_t server[FNR_INITIAL_SECRET_LEN];
    int ret = salt == nullptr ? FNR_TLS_EDERIVE
                              : fnr_crypto_derive_initial_secret(client, sizeof(client), server,
                                                                 sizeof(server), dcid, dcid_len,
                                                                 salt, FNR_INITIAL_SALT_LEN);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|derive initial secret error|ret:%d", ret);
        return ret;
    }
    // Each side sends with its own secret and reads with the peer's: a server has tx = server and
    // rx = client.
    const uint8_t *tx = is_server ? server : client;
    const uint8_t *rx = is_server ? client : server;
    ret = fnr_crypto_derive_keys(crypto, tx, FNR_INITIAL_SECRET_LEN, FNR_CRYPTO_TX);
    if (ret != FNR_OK) {
        if (is_server) {
            fnr_log(FNR_LOG_ERROR, crypto->log, "|server install initial write key error");
        } else {
            fnr_log(FNR_LOG_ERROR, crypto->log, "|client install initial write key error");
        }
    } else {
        // Runs after the send keys are in place, so an error here leaves the new send keys
        // installed beside the previous receive keys.
        ret = fnr_crypto_derive_keys(crypto, rx, FNR_INITIAL_SECRET_LEN, FNR_CRYPTO_RX);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, crypto->log, "|client install initial read key error");
        }
    }
    OPENSSL_cleanse(client, sizeof(client));
    OPENSSL_cleanse(server, sizeof(server));
    return ret;
}

int fnr_crypto_derive_updated_keys(fnr_crypto_t *crypto, uint32_t direction) {
    if (direction > FNR_CRYPTO_TX) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|illegal crypto secret type|type:%d|", (int)direction);
        return FNR_TLS_EINPUT;
    }
    fnr_crypto_key_t *keys = direction == FNR_CRYPTO_TX ? crypto->tx_keys : crypto->rx_keys;
    const fnr_crypto_key_t &cur = keys[crypto->key_phase];
    // A length of 0 means no traffic secret was saved for the current phase, as with an object
    // that has only had fnr_crypto_derive_keys run on it.
    if (cur.secret_len == 0 || cur.secret_len > FNR_CRYPTO_MAX_KEY_LEN) {
        return FNR_TLS_EKEY_UPDATE;
    }
    fnr_crypto_key_t next{};
    // The next secret keeps the length of the current one because the hash does not change.
    next.secret_len = cur.secret_len;
    if (expand_label(next.secret, next.secret_len, cur.secret, cur.secret_len, FNR_LABEL_KU,
                     crypto->md) != FNR_OK) {
        OPENSSL_cleanse(&next, sizeof(next));
        return FNR_TLS_EKEY_UPDATE;
    }
    // On failure derive_packet_keys wipes next, the new secret included.
    int ret = derive_packet_keys(crypto, next.secret, next.secret_len, &next, FNR_TLS_EKEY_UPDATE);
    if (ret == FNR_OK) {
        // XOR with 1 picks the other of two phases: 0 writes slot 1, 1 writes slot 0. The current
        // slot stays usable, and whatever the other slot held is released first.
        fnr_crypto_key_t &slot = keys[crypto->key_phase ^ 1];
        fnr_crypto_free_key(&slot);
        slot = next;
        OPENSSL_cleanse(&next, sizeof(next));
    }
    return ret;
}

int fnr_tls_cal_retry_integrity_tag(fnr_log_t *log, const uint8_t *pseudo_packet,
                                    size_t pseudo_len, uint8_t *out, size_t out_cap,
                                    size_t *written, uint32_t version_index) {
    const retry_secret_t *rs = retry_secret(version_index);
    // Checked before the temporary object is created, so this return has nothing to destroy.
    if (rs == nullptr || out_cap < FNR_RETRY_INTEGRITY_TAG_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|calculate retry integrity tag error|");
        return FNR_TLS_EINPUT;
    }
    fnr_crypto_t *crypto = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, log);
    if (crypto == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|create retry crypto error|");
        return FNR_TLS_ECRYPTO;
    }
    // With no plaintext the sealed output is just the 16-byte tag over the associated data.
    int ret = fnr_crypto_aead_encrypt(crypto, nullptr, 0, rs->key, sizeof(rs->key), rs->nonce,
                                      sizeof(rs->nonce), pseudo_packet, pseudo_len, out, out_cap,
                                      written);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, log, "|calculate retry integrity tag error|");
    }
    fnr_crypto_destroy(crypto);
    return ret;
}

int fnr_retry_integrity_tag(uint32_t version_index, const fnr_cid_t *odcid,
                            const uint8_t *retry_packet_without_tag, size_t len,
                            uint8_t out16[FNR_RETRY_INTEGRITY_TAG_LEN]) {
    // These limits are what keep the copies below inside pseudo, which is sized for the largest
    // accepted ID and packet.
    if (retry_secret(version_index) == nullptr || odcid->cid_len > FNR_MAX_CID_LEN ||
        len > FNR_RETRY_PACKET_MAX) {
        return FNR_TLS_EINPUT;
    }
    uint8_t pseudo[1 + FNR_MAX_CID_LEN + FNR_RETRY_PACKET_MAX];
    size_t n = 0;
    // The length byte comes first: an 8-byte ID and a 100-byte packet give 1 + 8 + 100 = 109
    // bytes.
    pseudo[n++] = odcid->cid_len;
    memcpy(pseudo + n, odcid->cid_buf, odcid->cid_len);
    n += odcid->cid_len;
    if (len > 0) {
        memcpy(pseudo + n, retry_packet_without_tag, len);
        n += len;
    }
    size_t written = 0;
    int ret = fnr_tls_cal_retry_integrity_tag(nullptr, pseudo, n, out16,
                                              FNR_RETRY_INTEGRITY_TAG_LEN, &written, version_index);
    // A seal that succeeds with another length is turned into an error, so FNR_OK means that out16
    // is completely filled.
    if (ret == FNR_OK && written != FNR_RETRY_INTEGRITY_TAG_LEN) {
        return FNR_TLS_ESEAL;
    }
    return ret;
}
