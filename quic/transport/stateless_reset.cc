/*
 * Derives a connection ID's reset token with HMAC-MD5, builds reset datagrams that end in that
 * token, and recognises them on arrival. The builder takes its leading bytes from the random
 * generator and has the token function write the tail; the check has the parser find that tail and
 * compares it with the token the caller expects. No state is kept between calls: buffers, key and
 * generator belong to the caller.
 */
#include "quic/transport/stateless_reset.h"

#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

#include <algorithm>
#include <cstring>

#include "quic/common/random.h"
#include "quic/include/fnr_result.h"

int fnr_packet_gen_stateless_reset_token(const fnr_cid_t *cid, uint8_t *out, size_t out_len,
                                         const uint8_t *key, size_t key_len) {
    if (cid == nullptr || out == nullptr || cid->cid_len > FNR_MAX_CID_LEN ||
        (key == nullptr && key_len != 0)) {
        return FNR_EPARAM;
    }
    // BoringSSL reads a null key as "keep the previous key"; an empty key must be explicit.
    static const uint8_t kEmptyKey[1] = {0};
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (HMAC(EVP_md5(), key_len != 0 ? key : kEmptyKey, key_len, cid->cid_buf, cid->cid_len, md,
             &md_len) == nullptr ||
        md_len != FNR_RESET_TOKEN_LEN) {
        return FNR_TLS_ELIB;
    }
    // Asking for fewer than 16 bytes yields a prefix of the token; asking for more leaves the rest
    // of out untouched.
    memcpy(out, md, std::min(out_len, size_t{FNR_RESET_TOKEN_LEN}));
    OPENSSL_cleanse(md, sizeof(md));
    return FNR_OK;
}

int fnr_packet_gen_stateless_reset(const fnr_cid_t *cid, uint8_t *out, const uint8_t *key,
                                   size_t key_len, size_t size, fnr_random_generator_t *rg) {
    if (cid == nullptr || out == nullptr || rg == nullptr || size < FNR_STATELESS_RESET_MIN_LEN ||
        size > FNR_RANDOM_CACHE_SIZE) {
        return FNR_EPARAM;
    }
    // Cannot wrap, because size was checked to be at least 21.
    const size_t random_len = size - FNR_RESET_TOKEN_LEN;
    if (fnr_get_random(rg, out, random_len) != 0) {
        return FNR_ENOTHING;
    }
    // Six random bits survive: 0xff becomes 0x7f and 0x80 becomes 0x40.
    out[0] = static_cast<uint8_t>(0x40 | (out[0] & 0x3f));
    int ret = fnr_packet_gen_stateless_reset_token(cid, out + random_len, FNR_RESET_TOKEN_LEN, key,
                                                   key_len);
    if (ret != FNR_OK) {
        return ret;
    }
    return static_cast<int>(size);
}

int fnr_packet_parse_stateless_reset(const uint8_t *dgram, size_t len, const uint8_t **token) {
    if (dgram == nullptr || len < FNR_STATELESS_RESET_MIN_LEN) {
        return FNR_ECID;
    }
    *token = dgram + len - FNR_RESET_TOKEN_LEN;
    return FNR_OK;
}

bool fnr_packet_is_stateless_reset(const uint8_t *dgram, size_t len,
                                   const uint8_t token[FNR_RESET_TOKEN_LEN]) {
    const uint8_t *candidate = nullptr;
    if (token == nullptr || fnr_packet_parse_stateless_reset(dgram, len, &candidate) != FNR_OK) {
        return false;
    }
    if ((dgram[0] & 0x80) != 0) {
        return false;
    }
    return CRYPTO_memcmp(candidate, token, FNR_RESET_TOKEN_LEN) == 0;
}
