/*
 * Protects and unprotects QUIC packets through a table of function pointers chosen once per cipher
 * suite, so the packet functions below never branch on the suite. Sending runs payload sealing
 * first and header masking second, since the mask is computed from a sample of the ciphertext;
 * receiving unmasks the header first to learn the packet number length and phase bit, then opens
 * the payload. Keys sit in two slots per direction, indexed by key phase, and the current phase
 * ties together the seal counter, the discarding of old keys and the per-path record that
 * classifies incoming phase bits.
 */
#include "quic/tls/crypto.h"

#include <openssl/chacha.h>
#include <openssl/mem.h>
#include <sys/types.h>

#include <cstring>
#include <new>

#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kAesGcmIntegrityLimit = uint64_t{1} << 52;
// Applies to every id that is not AES-GCM, the null cipher included.
constexpr uint64_t kOtherIntegrityLimit = uint64_t{1} << 36;

// AEAD slots of the three real suites.
int aead_seal(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *written, size_t cap,
              const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
              const uint8_t *ad, size_t ad_len) {
    // fnr_crypto_has_keys looks at key and IV lengths, not at the context, so a slot can pass that
    // test and still arrive here with none.
    if (ctx == nullptr) {
        return FNR_TLS_EINPUT;
    }
    if (EVP_AEAD_CTX_seal(ctx, out, written, cap, nonce, nonce_len, in, in_len, ad, ad_len) != 1) {
        return FNR_TLS_ESEAL;
    }
    return FNR_OK;
}

// Mirror of aead_seal. A tag mismatch and a too small output buffer both come back as
// FNR_TLS_EOPEN, because EVP_AEAD_CTX_open reports a plain failure for either.
int aead_open(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *written, size_t cap,
              const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
              const uint8_t *ad, size_t ad_len) {
    if (ctx == nullptr) {
        return FNR_TLS_EINPUT;
    }
    if (EVP_AEAD_CTX_open(ctx, out, written, cap, nonce, nonce_len, in, in_len, ad, ad_len) != 1) {
        return FNR_TLS_EOPEN;
    }
    return FNR_OK;
}

// The null cipher copies. Its 16 tag bytes are written as zeros so that no stale buffer
// content reaches the wire.
int null_seal(const EVP_AEAD_CTX *, uint8_t *out, size_t *written, size_t cap, const uint8_t *,
              size_t, const uint8_t *in, size_t in_len, const uint8_t *, size_t) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // in_len + 16. With cap 20 and in_len 10 only 10 bytes remain for the 16-byte tag, so the call
    // is refused.
    if (cap < in_len || cap - in_len < FNR_CRYPTO_NULL_TAG_LEN) {
        return FNR_TLS_ELIB;
    }
    // out may be the same buffer as in, hence memmove. The length test keeps a null in with zero
    // length away from it.
    if (in_len > 0) {
        memmove(out, in, in_len);
    }
    // Must follow the move: with overlapping buffers, zeroing first could destroy input that has
    // not been copied yet.
    memset(out + in_len, 0, FNR_CRYPTO_NULL_TAG_LEN);
    *written = in_len + FNR_CRYPTO_NULL_TAG_LEN;
    return FNR_OK;
}

int null_open(const EVP_AEAD_CTX *, uint8_t *out, size_t *written, size_t cap, const uint8_t *,
              size_t, const uint8_t *in, size_t in_len, const uint8_t *, size_t) {
    // Guards the subtraction below. An input of exactly 16 bytes is valid and yields an empty
    // payload.
    if (in_len < FNR_CRYPTO_NULL_TAG_LEN) {
        return FNR_TLS_EOPEN;
    }
    size_t len = in_len - FNR_CRYPTO_NULL_TAG_LEN;
    if (cap < len) {
        return FNR_TLS_ELIB;
    }
    if (len > 0) {
        memmove(out, in, len);
    }
    *written = len;
    return FNR_OK;
}

// AES header protection: the CTR keystream of the sample used as counter block, which is
// AES-ECB of the sample.
int aes_mask(const fnr_hp_key_t *key, const uint8_t *sample, size_t sample_len, uint8_t *mask,
             size_t cap, size_t *written) {
    // aes_ready says the key schedule has been expanded; AES_encrypt works from that schedule and
    // not from the raw key bytes.
    if (!key->aes_ready || sample_len != AES_BLOCK_SIZE) {
        return FNR_TLS_EINPUT;
    }
    if (cap < FNR_CRYPTO_HP_MASK_LEN) {
        return FNR_TLS_ESEAL;
    }
    // AES_encrypt writes a full 16-byte block while the caller's mask may hold just 5 bytes, so
    // the block goes to a local buffer first.
    uint8_t block[AES_BLOCK_SIZE];
    AES_encrypt(sample, block, &key->aes);
    memcpy(mask, block, FNR_CRYPTO_HP_MASK_LEN);
    *written = FNR_CRYPTO_HP_MASK_LEN;
    return FNR_OK;
}

// ChaCha20 header protection: counter = sample bytes 0..3 little-endian, nonce = bytes 4..15.
int chacha_mask(const fnr_hp_key_t *key, const uint8_t *sample, size_t sample_len, uint8_t *mask,
                size_t cap, size_t *written) {
    if (key->key_len != 32 || sample_len != 16) {
        return FNR_TLS_EINPUT;
    }
    if (cap < FNR_CRYPTO_HP_MASK_LEN) {
        return FNR_TLS_ESEAL;
    }
    // Each byte is widened to unsigned 32 bits before shifting, so a top byte of 0x80 or more does
    // not shift into the sign bit of an int. Sample bytes 01 02 00 00 give counter 0x0201 = 513.
    uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 |
                       uint32_t{sample[2]} << 16 | uint32_t{sample[3]} << 24;
    // XORing the keystream with zeros leaves the keystream itself, which is the mask.
    static const uint8_t zeros[FNR_CRYPTO_HP_MASK_LEN] = {};
    CRYPTO_chacha_20(mask, zeros, FNR_CRYPTO_HP_MASK_LEN, key->key, sample + 4, counter);
    *written = FNR_CRYPTO_HP_MASK_LEN;
    return FNR_OK;
}

// An all-zero mask makes the later XORs leave the header unchanged, so the header functions need
// no special case for the null cipher.
int null_mask(const fnr_hp_key_t *, const uint8_t *, size_t, uint8_t *mask, size_t cap,
              size_t *written) {
    if (cap < FNR_CRYPTO_HP_MASK_LEN) {
        return FNR_TLS_ELIB;
    }
    memset(mask, 0, FNR_CRYPTO_HP_MASK_LEN);
    *written = FNR_CRYPTO_HP_MASK_LEN;
    return FNR_OK;
}

// Fills the AEAD, header-protection and digest fields of c together. An unknown id returns false
// with c untouched.
bool bind_suite(fnr_crypto_t *c, uint32_t cipher_id) {
    const EVP_AEAD *aead = nullptr;
    switch (cipher_id) {
    case FNR_CIPHER_ID_AES_128_GCM:
        aead = EVP_aead_aes_128_gcm();
        c->hp_cipher = {128, 16, 16, aes_mask};
        c->md = EVP_sha256();
        break;
    case FNR_CIPHER_ID_AES_256_GCM:
        aead = EVP_aead_aes_256_gcm();
        c->hp_cipher = {256, 32, 16, aes_mask};
        c->md = EVP_sha384();
        break;
    case FNR_CIPHER_ID_CHACHA20_POLY1305:
        aead = EVP_aead_chacha20_poly1305();
        c->hp_cipher = {0, 32, 16, chacha_mask};
        c->md = EVP_sha256();
        break;
    // Returns from inside the switch because the shared code after it asks BoringSSL for the
    // lengths of a real AEAD, and here aead is null.
    case FNR_CIPHER_ID_NULL:
        c->aead = {nullptr, 1, 1, FNR_CRYPTO_NULL_TAG_LEN, null_seal, null_open};
        c->hp_cipher = {0, 1, 1, null_mask};
        c->md = EVP_sha256();
        return true;
    default:
        return false;
    }
    // The lengths come from the library. For these three suites the nonce is 12 bytes and the
    // maximum overhead equals the 16-byte tag.
    c->aead = {aead, EVP_AEAD_key_length(aead), EVP_AEAD_nonce_length(aead),
               EVP_AEAD_max_overhead(aead), aead_seal, aead_open};
    return true;
}

// Any direction other than FNR_CRYPTO_TX selects the receive key.
fnr_hp_key_t *hp_key(fnr_crypto_t *c, uint32_t direction) {
    return direction == FNR_CRYPTO_TX ? &c->tx_hp : &c->rx_hp;
}

// Masks the packet-number bytes with mask bytes 1 to pn_len.
void mask_pktno(const uint8_t *mask, uint8_t *pktno, size_t pn_len) {
    // pn_len comes from two header bits plus one, so it is 1 to 4 and the last index read is
    // mask[4], the end of the 5-byte mask.
    for (size_t i = 0; i < pn_len; i++) {
        pktno[i] ^= mask[1 + i];
    }
}

// The masked bits include the packet number length and, in a short header, the key phase bit.
// Neither can be read from a received packet before fnr_crypto_decrypt_header has run.
uint8_t first_byte_bits(uint32_t pkt_type) {
    return pkt_type == FNR_PTYPE_SHORT_HEADER ? 0x1f : 0x0f;
}

// Computes the mask of direction over the sample after pktno. Returns 0 or the slot's code.
int make_mask(fnr_crypto_t *c, uint32_t direction, const uint8_t *pktno, uint8_t *mask) {
    size_t written = 0;
    // The sample is always the 16 bytes after the first 4 packet-number bytes.
    int ret = c->hp_cipher.mask(hp_key(c, direction), pktno + FNR_CRYPTO_HP_SAMPLE_OFFSET,
                                FNR_CRYPTO_HP_SAMPLE_LEN, mask, FNR_CRYPTO_HP_MASK_LEN, &written);
    // A short mask counts as an error even when the slot returned 0, since the caller's mask array
    // is uninitialised and would otherwise be XORed into the header.
    if (ret != FNR_OK || written < FNR_CRYPTO_HP_MASK_LEN) {
        fnr_log(FNR_LOG_ERROR, c->log, "|calculate header protection mask error|ret:%d|nwrite:%z|",
                ret, (ssize_t)written);
        return ret != FNR_OK ? ret : FNR_TLS_EINPUT;
    }
    return FNR_OK;
}

}  // namespace

void fnr_crypto_free_key(fnr_crypto_key_t *key) {
    if (key->aead_ctx != nullptr) {
        EVP_AEAD_CTX_free(key->aead_ctx);
    }
    // Zeroing the whole slot also clears the context pointer, the lengths and the sealed counter.
    // fnr_crypto_has_keys then reports false, and freeing the slot a second time does nothing
    // harmful.
    OPENSSL_cleanse(key, sizeof(*key));
}

fnr_crypto_t *fnr_crypto_create(uint32_t cipher_id, fnr_log_t *log) {
    // The braces zero every field, so key_phase starts at 0 and all context pointers are null.
    // fnr_crypto_destroy therefore works on an object that never received a key.
    auto *c = new (std::nothrow) fnr_crypto_t{};
    if (c == nullptr) {
        return nullptr;
    }
    c->log = log;
    c->cipher_id = cipher_id;
    if (!bind_suite(c, cipher_id)) {
        fnr_log(FNR_LOG_ERROR, log, "|not supoort cipher_id|%ud|", cipher_id);
        // A plain delete is enough here because no key or context has been installed yet.
        delete c;
        return nullptr;
    }
    return c;
}

void fnr_crypto_destroy(fnr_crypto_t *crypto) {
    if (crypto == nullptr) {
        return;
    }
    for (int i = 0; i < 2; i++) {
        fnr_crypto_free_key(&crypto->rx_keys[i]);
        fnr_crypto_free_key(&crypto->tx_keys[i]);
    }
    // The header-protection keys live outside the phase slots, so the loop above does not reach
    // them.
    OPENSSL_cleanse(&crypto->rx_hp, sizeof(crypto->rx_hp));
    OPENSSL_cleanse(&crypto->tx_hp, sizeof(crypto->tx_hp));
    delete crypto;
}

bool fnr_crypto_is_key_ready(const fnr_crypto_t *crypto, uint32_t direction) {
    // Also rejects directions above FNR_CRYPTO_TX, so the choice below sees just the two defined
    // values.
    if (!fnr_crypto_has_keys(crypto, direction, crypto->key_phase)) {
        return false;
    }
    const fnr_hp_key_t &hp = direction == FNR_CRYPTO_TX ? crypto->tx_hp : crypto->rx_hp;
    return hp.key_len > 0;
}

size_t fnr_crypto_aead_tag_len(const fnr_crypto_t *crypto) {
    return crypto->aead.tag_len;
}

// memcpy is used for the words because iv and nonce need not be aligned. The byte swaps assume a
// little-endian host: packet number 0x0102 then changes the last two nonce bytes by 01 and 02.
// nonce needs room for iv_len bytes.
void fnr_crypto_make_nonce(const uint8_t *iv, size_t iv_len, uint64_t pkt_num, uint32_t path_id,
                           uint8_t *nonce) {
    // The packet number goes big-endian into the IV's last eight bytes, the path ID into the
    // four before them: one word each (every packet builds a nonce).
    memcpy(nonce, iv, iv_len);
    uint64_t tail = 0;
    memcpy(&tail, nonce + iv_len - 8, 8);
    tail ^= __builtin_bswap64(pkt_num);
    memcpy(nonce + iv_len - 8, &tail, 8);
    // With a 12-byte IV the path ID covers bytes 0 to 3 and the packet number bytes 4 to 11, so
    // the fields do not overlap. Path ID 5 flips bits in byte 3 alone.
    if (iv_len >= 12) {
        uint32_t mid = 0;
        memcpy(&mid, nonce + iv_len - 12, 4);
        mid ^= __builtin_bswap32(path_id);
        memcpy(nonce + iv_len - 12, &mid, 4);
    }
}

int fnr_crypto_check_hp_sample(const fnr_crypto_t *crypto, const uint8_t *pktno,
                               const uint8_t *end) {
    // A pktno beyond end counts as nothing left instead of wrapping to a huge size. For a sender
    // with a 1-byte packet number and a 16-byte tag, the 20-byte minimum means at least 3 bytes of
    // plaintext.
    size_t left = end > pktno ? static_cast<size_t>(end - pktno) : 0;
    if (left < FNR_CRYPTO_HP_MIN_LEFT) {
        fnr_log(FNR_LOG_ERROR, crypto->log,
                "|illegal pkt, hp sample exceed buffer|left:%uz|need:%uz|", left,
                (size_t)FNR_CRYPTO_HP_MIN_LEFT);
        return FNR_ECID;
    }
    return FNR_OK;
}

// Call it after the payload is sealed: the sample has to be the final ciphertext, and the receiver
// authenticates the header in its unmasked form.
int fnr_crypto_encrypt_header(fnr_crypto_t *crypto, uint32_t pkt_type, uint8_t *first,
                              uint8_t *pktno, uint8_t *end) {
    if (crypto->tx_hp.key_len == 0) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|hp encrypt key NULL|");
        return FNR_ESEAL;
    }
    // Read before the first byte is masked. Low bits 00 mean a 1-byte packet number, 11 mean 4
    // bytes.
    size_t pn_len = (*first & 0x03) + 1;
    if (pktno >= end || static_cast<size_t>(end - pktno) < pn_len) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|illegal pkt, pkt num exceed buffer");
        return FNR_ECID;
    }
    int ret = fnr_crypto_check_hp_sample(crypto, pktno, end);
    if (ret != FNR_OK) {
        return ret;
    }
    uint8_t mask[FNR_CRYPTO_HP_MASK_LEN];
    // The mask is complete before any header byte changes, so every error return leaves the packet
    // as it was.
    if (make_mask(crypto, FNR_CRYPTO_TX, pktno, mask) != FNR_OK) {
        return FNR_ESEAL;
    }
    *first ^= mask[0] & first_byte_bits(pkt_type);
    mask_pktno(mask, pktno, pn_len);
    return FNR_OK;
}

int fnr_crypto_decrypt_header(fnr_crypto_t *crypto, uint32_t pkt_type, uint8_t *first,
                              uint8_t *pktno, uint8_t *end) {
    if (crypto->rx_hp.key_len == 0) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|hp rx key NULL|");
        return FNR_TLS_EOPEN;
    }
    // The 20 bytes required here also cover the longest packet number of 4 bytes, so the length
    // read later needs no check of its own.
    int ret = fnr_crypto_check_hp_sample(crypto, pktno, end);
    if (ret != FNR_OK) {
        return ret;
    }
    uint8_t mask[FNR_CRYPTO_HP_MASK_LEN];
    if (make_mask(crypto, FNR_CRYPTO_RX, pktno, mask) != FNR_OK) {
        return FNR_TLS_EOPEN;
    }
    *first ^= mask[0] & first_byte_bits(pkt_type);
    // Relies on the first byte having been unmasked just above. If its low bits arrive as 10 and
    // those of mask[0] are 11, the result is 01 and two packet number bytes are unmasked.
    mask_pktno(mask, pktno, (*first & 0x03) + 1);
    return FNR_OK;
}

int fnr_crypto_encrypt_payload(fnr_crypto_t *crypto, uint64_t pkt_num, uint32_t key_phase,
                               uint32_t path_id, const uint8_t *ad, size_t ad_len,
                               const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                               size_t *written) {
    // Also rejects a key_phase above 1, which makes the array index below valid.
    if (!fnr_crypto_has_keys(crypto, FNR_CRYPTO_TX, key_phase)) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|pp encrypt key NULL|key_phase:%ui|",
                (uint64_t)key_phase);
        return FNR_TLS_ESEAL;
    }
    fnr_crypto_key_t &k = crypto->tx_keys[key_phase];
    // Checked before sealing, so an AES-GCM key seals packets while the counter runs from 0 to
    // 2^23 - 1 and the next one is refused. A key update, which moves sending to another slot, is
    // the way on.
    if (k.sealed >= fnr_crypto_confidentiality_limit(crypto->cipher_id)) {
        fnr_log(FNR_LOG_ERROR, crypto->log,
                "|confidentiality limit reached|key_phase:%ui|sealed:%ui|", (uint64_t)key_phase,
                k.sealed);
        return FNR_TLS_ESEAL;
    }
    // Sized like the iv field of the key slot, so any IV that fits the slot fits here.
    uint8_t nonce[FNR_CRYPTO_MAX_KEY_LEN];
    fnr_crypto_make_nonce(k.iv, k.iv_len, pkt_num, path_id, nonce);
    size_t nwrite = 0;
    int ret = crypto->aead.seal(k.aead_ctx, out, &nwrite, out_cap, nonce, k.iv_len, in, in_len, ad,
                                ad_len);
    OPENSSL_cleanse(nonce, sizeof(nonce));
    // The length check catches a slot that reports success with an unexpected size. *written is
    // left alone on every failure.
    if (ret != FNR_OK || nwrite != in_len + crypto->aead.tag_len) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|encrypt packet error|ret:%d|nwrite:%z|", ret,
                (ssize_t)nwrite);
        return FNR_TLS_ESEAL;
    }
    // Only successful seals count. fnr_crypto_aead_encrypt uses a key of its own and does not
    // touch this counter.
    k.sealed++;
    *written = nwrite;
    return FNR_OK;
}

int fnr_crypto_decrypt_payload(fnr_crypto_t *crypto, uint64_t pkt_num, uint32_t key_phase,
                               uint32_t path_id, const uint8_t *ad, size_t ad_len,
                               const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                               size_t *written) {
    if (!fnr_crypto_has_keys(crypto, FNR_CRYPTO_RX, key_phase)) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|decrypt key NULL|key_phase:%ui|",
                (uint64_t)key_phase);
        return FNR_TLS_EOPEN;
    }
    fnr_crypto_key_t &k = crypto->rx_keys[key_phase];
    uint8_t nonce[FNR_CRYPTO_MAX_KEY_LEN];
    fnr_crypto_make_nonce(k.iv, k.iv_len, pkt_num, path_id, nonce);
    size_t nwrite = 0;
    int ret = crypto->aead.open(k.aead_ctx, out, &nwrite, out_cap, nonce, k.iv_len, in, in_len, ad,
                                ad_len);
    // The tag length test comes before the subtraction so that a short input cannot wrap it.
    // Failed openings are not counted here; the caller keeps the count and passes it to
    // fnr_crypto_integrity_result.
    if (ret != FNR_OK || in_len < crypto->aead.tag_len ||
        nwrite != in_len - crypto->aead.tag_len) {
        fnr_log(FNR_LOG_INFO, crypto->log, "|decrypt payload error|ret:%d|write:%z|", ret,
                (ssize_t)nwrite);
        return FNR_TLS_EOPEN;
    }
    *written = nwrite;
    return FNR_OK;
}

void fnr_crypto_discard_old_keys(fnr_crypto_t *crypto) {
    // Flips between slots 0 and 1. The other slot holds old keys once the phase has switched, but
    // during an unfinished update it can hold the next keys, so calling this before
    // fnr_crypto_set_key_phase would wipe those.
    uint32_t old = crypto->key_phase ^ 1;
    fnr_crypto_free_key(&crypto->rx_keys[old]);
    fnr_crypto_free_key(&crypto->tx_keys[old]);
}

int fnr_crypto_set_key_phase(fnr_crypto_t *crypto, uint32_t key_phase) {
    if (key_phase > 1) {
        return FNR_TLS_EINPUT;
    }
    // Setting the phase that is already current keeps the per-path records. On a real change,
    // resetting the count is enough because readers stop at it.
    if (key_phase != crypto->key_phase) {
        crypto->key_phase = key_phase;
        crypto->rx_phase_path_count = 0;
    }
    return FNR_OK;
}

int fnr_crypto_aead_encrypt(fnr_crypto_t *crypto, const uint8_t *plaintext, size_t plaintext_len,
                            const uint8_t *key, size_t key_len, const uint8_t *nonce,
                            size_t nonce_len, const uint8_t *ad, size_t ad_len, uint8_t *out,
                            size_t out_cap, size_t *written) {
    EVP_AEAD_CTX *ctx = nullptr;
    // The null cipher has no AEAD to build a context from; ctx stays null, which null_seal ignores
    // along with the key.
    if (crypto->aead.aead != nullptr) {
        ctx = EVP_AEAD_CTX_new(crypto->aead.aead, key, key_len, crypto->aead.tag_len);
        if (ctx == nullptr) {
            return FNR_TLS_EINPUT;
        }
    }
    size_t nwrite = 0;
    int ret = crypto->aead.seal(ctx, out, &nwrite, out_cap, nonce, nonce_len, plaintext,
                                plaintext_len, ad, ad_len);
    // Freed before the result is examined, so both the error and the success return release it.
    if (ctx != nullptr) {
        EVP_AEAD_CTX_free(ctx);
    }
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, crypto->log, "|encrypt packet error|ret:%d|nwrite:%z|", ret,
                (ssize_t)nwrite);
        return ret;
    }
    *written = nwrite;
    return FNR_OK;
}

int fnr_crypto_check_mp_nonce_len(bool check, size_t nonce_len) {
    // The condition groups as (check && nonce_len < 12), so a short nonce passes when no check was
    // requested.
    return check && nonce_len < FNR_CRYPTO_MP_MIN_NONCE_LEN ? -8 : FNR_OK;
}

uint64_t fnr_crypto_aead_integrity_limit(uint32_t cipher_id) {
    return cipher_id == FNR_CIPHER_ID_AES_128_GCM || cipher_id == FNR_CIPHER_ID_AES_256_GCM
               ? kAesGcmIntegrityLimit
               : kOtherIntegrityLimit;
}

int fnr_crypto_integrity_result(uint32_t cipher_id, uint64_t failed_opens) {
    // The comparison is strict: with a limit of 2^36, failure number 2^36 is still an ordinary
    // decrypt error and the one after it reports the limit.
    return failed_opens > fnr_crypto_aead_integrity_limit(cipher_id) ? FNR_EDECRYPT_LIMIT
                                                                      : FNR_EDECRYPT;
}

uint64_t fnr_crypto_confidentiality_limit(uint32_t cipher_id) {
    return cipher_id == FNR_CIPHER_ID_AES_128_GCM || cipher_id == FNR_CIPHER_ID_AES_256_GCM
               ? FNR_CRYPTO_AES_GCM_CONFIDENTIALITY_LIMIT
               : UINT64_MAX;
}

uint64_t fnr_crypto_sealed_packets(const fnr_crypto_t *crypto) {
    // Follows the current phase, so after a phase switch this reads the counter of the other slot.
    return crypto->tx_keys[crypto->key_phase].sealed;
}

bool fnr_crypto_confidentiality_limit_near(const fnr_crypto_t *crypto) {
    uint64_t limit = fnr_crypto_confidentiality_limit(crypto->cipher_id);
    // Subtracting a quarter avoids the overflow that limit * 3 could cause. For AES-GCM this is
    // 8388608 - 2097152 = 6291456 packets. Suites with the unbounded limit never report near.
    return limit != UINT64_MAX && fnr_crypto_sealed_packets(crypto) >= limit - limit / 4;
}

fnr_rx_key_phase_t fnr_crypto_classify_rx_phase(const fnr_crypto_t *crypto, uint64_t path_id,
                                                uint64_t pkt_num, uint32_t phase_bit,
                                                bool update_confirmed) {
    if (phase_bit == crypto->key_phase) {
        return FNR_RX_PHASE_CURRENT;
    }
    // While an update is unconfirmed the differing bit is taken as the next phase without
    // consulting packet numbers.
    if (!update_confirmed) {
        return FNR_RX_PHASE_NEXT;
    }
    for (size_t i = 0; i < crypto->rx_phase_path_count; i++) {
        if (crypto->rx_phase_paths[i].path_id == path_id) {
            // If the lowest number opened on this path is 100, packet 90 belongs to the previous
            // phase and packet 120 to the next.
            return pkt_num > crypto->rx_phase_paths[i].lowest_pn ? FNR_RX_PHASE_NEXT
                                                                 : FNR_RX_PHASE_PREVIOUS;
        }
    }
    // Reached when this path has no record in the current phase, either because nothing has opened
    // on it yet or because the table was full. Discarding the old keys therefore changes the
    // answer from PREVIOUS to NEXT.
    return fnr_crypto_has_keys(crypto, FNR_CRYPTO_RX, crypto->key_phase ^ 1) ? FNR_RX_PHASE_PREVIOUS
                                                                              : FNR_RX_PHASE_NEXT;
}

void fnr_crypto_record_rx_phase(fnr_crypto_t *crypto, uint64_t path_id, uint64_t pkt_num,
                                uint32_t phase_bit) {
    // A packet that completes an update must be recorded after fnr_crypto_set_key_phase. Before
    // it, the bit still differs from the current phase and the packet would be dropped here.
    if (phase_bit != crypto->key_phase) {
        return;
    }
    for (size_t i = 0; i < crypto->rx_phase_path_count; i++) {
        fnr_rx_phase_path_t &p = crypto->rx_phase_paths[i];
        if (p.path_id == path_id) {
            // Packets may open out of order: after 105, a late 102 lowers the boundary to 102.
            if (pkt_num < p.lowest_pn) {
                p.lowest_pn = pkt_num;
            }
            return;
        }
    }
    // When all 32 entries are taken a new path is silently not recorded, and
    // fnr_crypto_classify_rx_phase uses its last rule for it until a phase change empties the
    // table.
    if (crypto->rx_phase_path_count < FNR_CRYPTO_PHASE_PATHS) {
        crypto->rx_phase_paths[crypto->rx_phase_path_count++] = {path_id, pkt_num};
    }
}
