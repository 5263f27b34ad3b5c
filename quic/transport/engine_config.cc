/*
 * Supplies the built-in server and client settings and merges a caller's settings over an existing
 * record. Both routes end in fnr_engine_copy_config: the defaults are copied through it into a
 * zeroed record, and an application's record can then be laid over the result. Where the source
 * gives no usable token key, the copy fills in a random printable key drawn once per process. The
 * records are plain memory, allocated with calloc and released with free.
 */
#include "quic/include/fnr_engine_config.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include "quic/common/random.h"

namespace {

// Token and reset key lengths stay 0 here; copying the record is what puts the process's default
// key into each token key slot.
constexpr fnr_engine_config_t make_defaults(bool server)
{
    fnr_engine_config_t c{};
    c.log_level = 3; // warn
    c.log_event_on = 1;
    c.log_event_to_qlog = 3;
    c.log_timestamp_on = 1;
    c.log_level_name_on = 1;
    c.conn_pool_size = 4096;
    c.stream_hash_buckets = 1024;
    c.conns_hash_buckets = server ? 1048576 : 1024;
    c.active_queue_capacity = server ? 1024 : 128;
    c.wakeup_queue_capacity = server ? 16384 : 128;
    c.versions[0] = FNR_VERSION_V1;
    if (server) {
        c.versions[1] = FNR_VERSION_DRAFT29;
    }
    c.version_count = server ? 2 : 1;
    c.cid_len = 8;
    c.hash_conflict_limit = 50;
    return c;
}

constexpr fnr_engine_config_t kServerDefaults = make_defaults(true);
constexpr fnr_engine_config_t kClientDefaults = make_defaults(false);

// Printable ASCII without the blank: '!' to '~'.
constexpr unsigned kKeyAlphabetFirst = 0x21;
constexpr unsigned kKeyAlphabetSize = 94;

void random_bytes(uint8_t *out, size_t n)
{
    fnr_random_generator_t *rg = fnr_random_generator_create(nullptr);
    bool ok = rg != nullptr && fnr_get_random(rg, out, n) == 0;
    fnr_random_generator_free(rg);
    if (!ok) {
        // The TLS library's generator aborts rather than return predictable bytes.
        RAND_bytes(out, n);
    }
}

std::array<uint8_t, FNR_DEFAULT_TOKEN_KEY_LEN> draw_default_token_key()
{
    std::array<uint8_t, FNR_DEFAULT_TOKEN_KEY_LEN> key{};
    size_t have = 0;
    // About 47 of 64 random bytes pass the rejection test, so filling the key may take several
    // draws.
    while (have < key.size()) {
        uint8_t raw[64];
        random_bytes(raw, sizeof(raw));
        for (uint8_t b : raw) {
            // Rejection keeps the characters uniform: 188 = 2 x 94.
            if (b < 2 * kKeyAlphabetSize && have < key.size()) {
                // For example, 100 gives 100 % 94 = 6, the character 0x27, and the largest
                // accepted byte, 187, gives 93, which is 0x7E.
                key[have++] = static_cast<uint8_t>(kKeyAlphabetFirst + b % kKeyAlphabetSize);
            }
        }
    }
    return key;
}

} // namespace

const uint8_t *fnr_engine_default_token_key()
{
    // Initialisation of a local static runs once even with concurrent callers, so the whole
    // process shares one key and the returned pointer stays valid. The bytes have no terminating
    // NUL.
    static const std::array<uint8_t, FNR_DEFAULT_TOKEN_KEY_LEN> key = draw_default_token_key();
    return key.data();
}

int fnr_engine_get_default_config(fnr_engine_config_t *config, fnr_engine_type_t type)
{
    if (config == nullptr) {
        return -1;
    }
    // The copy leaves a target field alone where the source holds 0, so old values would survive
    // without this clearing.
    memset(config, 0, sizeof(*config));
    return fnr_engine_copy_config(config, type == FNR_ENGINE_SERVER ? &kServerDefaults : &kClientDefaults);
}

fnr_engine_config_t *fnr_engine_config_create(fnr_engine_type_t type)
{
    auto *config = static_cast<fnr_engine_config_t *>(calloc(1, sizeof(fnr_engine_config_t)));
    if (config == nullptr) {
        return nullptr;
    }
    // Any other type yields an all-zero record, not the client defaults.
    if (type == FNR_ENGINE_SERVER || type == FNR_ENGINE_CLIENT) {
        // Cannot fail: the built-in records pass every check.
        (void)fnr_engine_get_default_config(config, type);
    }
    return config;
}

void fnr_engine_config_free(fnr_engine_config_t *config)
{
    free(config);
}

int fnr_engine_config_check(const fnr_engine_config_t *src)
{
    if (src == nullptr || src->version_count > FNR_MAX_VERSION_COUNT || src->cid_len > FNR_MAX_ENGINE_CID_LEN ||
        src->token_key_index >= FNR_TOKEN_KEY_COUNT) {
        return -1;
    }
    return 0;
}

// Checks the source before the first write, so a -1 leaves dst unchanged. Zero means "keep dst"
// only for the sizes, the version list and cid_len.
int fnr_engine_copy_config(fnr_engine_config_t *dst, const fnr_engine_config_t *src)
{
    if (dst == nullptr || fnr_engine_config_check(src) != 0) {
        return -1;
    }

    auto take_nonzero = [](auto &to, auto from) {
        if (from != 0) {
            to = from;
        }
    };
    take_nonzero(dst->conn_pool_size, src->conn_pool_size);
    take_nonzero(dst->stream_hash_buckets, src->stream_hash_buckets);
    take_nonzero(dst->conns_hash_buckets, src->conns_hash_buckets);
    take_nonzero(dst->hash_conflict_limit, src->hash_conflict_limit);
    take_nonzero(dst->active_queue_capacity, src->active_queue_capacity);
    take_nonzero(dst->wakeup_queue_capacity, src->wakeup_queue_capacity);

    // Count and entries change together; slots past a shorter new count keep old values that the
    // count excludes.
    if (src->version_count > 0) {
        dst->version_count = src->version_count;
        memmove(dst->versions, src->versions, src->version_count * sizeof(src->versions[0]));
    }
    take_nonzero(dst->cid_len, src->cid_len);

    // Length 0 clears the key in dst, while an oversized one leaves dst's key in place.
    if (src->reset_token_key_len <= FNR_RESET_TOKEN_KEY_MAX) {
        dst->reset_token_key_len = src->reset_token_key_len;
        memmove(dst->reset_token_key, src->reset_token_key, src->reset_token_key_len);
    }

    for (size_t i = 0; i < FNR_TOKEN_KEY_COUNT; i++) {
        uint16_t len = src->token_key_lens[i];
        // An unusable length selects the default key, even if dst already held a configured one.
        if (len >= 1 && len < FNR_TOKEN_KEY_STR_MAX) {
            memmove(dst->token_key_strs[i], src->token_key_strs[i], len);
            dst->token_key_lens[i] = len;
        } else {
            memcpy(dst->token_key_strs[i], fnr_engine_default_token_key(), FNR_DEFAULT_TOKEN_KEY_LEN);
            dst->token_key_lens[i] = FNR_DEFAULT_TOKEN_KEY_LEN;
        }
    }
    dst->token_key_index = src->token_key_index;

    // From here 0 is copied as a value: a source zeroed except for one field also switches off the
    // default event logging.
    dst->always_new_scid = src->always_new_scid;
    dst->log_level = src->log_level;
    dst->log_event_on = src->log_event_on;
    dst->log_event_to_qlog = src->log_event_to_qlog;
    dst->log_timestamp_on = src->log_timestamp_on;
    dst->log_level_name_on = src->log_level_name_on;
    dst->batch_send_on = src->batch_send_on;
    dst->h3_ext_on = src->h3_ext_on;
    dst->recv_ooo_budget = src->recv_ooo_budget;
    dst->recv_ooo_floor = src->recv_ooo_floor;
    dst->own_window_budget = src->own_window_budget;
    return 0;
}

void fnr_md5(const void *data, size_t len, uint8_t out[FNR_MD5_LEN])
{
    MD5(static_cast<const uint8_t *>(data), len, out);
}
