#include "quic/http3/qpack/prefixed_int.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"

namespace {

uint64_t prefix_max(uint64_t prefix)
{
    return (1ULL << prefix) - 1;
}

// Room for an integer or literal whose first byte already holds the caller's pattern bits at
// buf->len: a growing block keeps only len bytes, so that byte is carried over by hand.
int reserve_keeping_first(fnr_byte_buf_t *buf, uint64_t n)
{
    const uint8_t first = buf->len < buf->capacity ? buf->buf[buf->len] : 0;
    const int rc = fnr_byte_buf_reserve(buf, n);
    if (rc != FNR_OK) {
        return rc;
    }
    buf->buf[buf->len] = first;
    return FNR_OK;
}

} // namespace

void fnr_prefixed_int_init(fnr_prefixed_int_t *st, uint8_t prefix)
{
    st->prefix = prefix;
    st->shift = 0;
    st->value = 0;
}

int64_t fnr_prefixed_int_read(fnr_prefixed_int_t *st, const uint8_t *begin, const uint8_t *end, bool *finished)
{
    *finished = false;
    if (st->prefix == 0 || st->prefix > 8) {
        st->prefix = 8;
    }
    const uint8_t *p = begin;
    if (p >= end) {
        return 0;
    }
    if (st->value == 0) {
        const uint64_t m = prefix_max(st->prefix);
        const uint64_t first = *p++ & m;
        if (first < m) {
            st->value = first;
            *finished = true;
            return 1;
        }
        st->value = m;
        st->shift = 0;
    }
    while (p < end) {
        const uint8_t byte = *p++;
        const uint64_t group = byte & 0x7f;
        if (group > (FNR_PREFIXED_INT_MAX >> st->shift)) {
            return FNR_QPACK_EINT_OVERFLOW;
        }
        const uint64_t add = group << st->shift;
        if (add > FNR_PREFIXED_INT_MAX - st->value) {
            return FNR_QPACK_EINT_OVERFLOW;
        }
        st->value += add;
        if ((byte & 0x80) == 0) {
            *finished = true;
            break;
        }
        st->shift += 7;
        if (st->shift >= 63) {
            return FNR_QPACK_EINT_OVERFLOW;
        }
    }
    return p - begin;
}

size_t fnr_prefixed_int_len(uint64_t value, uint8_t prefix)
{
    const uint64_t m = prefix_max(prefix);
    if (value < m) {
        return 1;
    }
    value -= m;
    size_t n = 1;
    do {
        n++;
        value >>= 7;
    } while (value != 0);
    return n;
}

uint8_t *fnr_prefixed_int_put(uint8_t *pos, uint64_t value, uint8_t prefix)
{
    const uint64_t m = prefix_max(prefix);
    if (value < m) {
        *pos = static_cast<uint8_t>((*pos & ~m) | value);
        return pos + 1;
    }
    *pos = static_cast<uint8_t>(*pos | m);
    pos++;
    value -= m;
    while (value >= 0x80) {
        *pos++ = static_cast<uint8_t>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    *pos++ = static_cast<uint8_t>(value);
    return pos;
}

fnr_prefixed_str_t *fnr_prefixed_str_create(uint64_t buf_size, uint64_t max_len)
{
    auto *str = static_cast<fnr_prefixed_str_t *>(std::calloc(1, sizeof(fnr_prefixed_str_t)));
    if (str == nullptr) {
        return nullptr;
    }
    const uint64_t limit = max_len == UINT64_MAX ? UINT64_MAX : std::max(buf_size, max_len + 1);
    str->buffer = fnr_byte_buf_create_with_limit(buf_size, limit);
    if (str->buffer == nullptr) {
        std::free(str);
        return nullptr;
    }
    str->max_len = max_len;
    fnr_prefixed_str_init(str, 8);
    return str;
}

void fnr_prefixed_str_init(fnr_prefixed_str_t *str, uint8_t prefix)
{
    str->huffman = 0;
    fnr_prefixed_int_init(&str->length, prefix);
    str->consumed = 0;
    fnr_byte_buf_clear(str->buffer);
    str->state = FNR_PREFIXED_STR_START;
    fnr_huffman_dec_init(&str->huffman_state);
}

void fnr_prefixed_str_free(fnr_prefixed_str_t *str)
{
    if (str == nullptr) {
        return;
    }
    fnr_byte_buf_free(str->buffer);
    std::free(str);
}

int64_t fnr_prefixed_str_read(fnr_prefixed_str_t *str, const uint8_t *in, size_t len, bool *finished)
{
    *finished = false;
    size_t used = 0;
    fnr_byte_buf_t *buf = str->buffer;

    if (str->state == FNR_PREFIXED_STR_START) {
        if (len == 0) {
            return 0;
        }
        const uint64_t prefix = str->length.prefix == 0 || str->length.prefix > 8 ? 8 : str->length.prefix;
        str->huffman = prefix < 8 ? static_cast<uint8_t>(in[0] & (1u << prefix)) : 0;
        str->state = FNR_PREFIXED_STR_LEN;
    }

    if (str->state == FNR_PREFIXED_STR_LEN) {
        bool done = false;
        const int64_t r = fnr_prefixed_int_read(&str->length, in, in + len, &done);
        if (r < 0) {
            return r;
        }
        used += static_cast<size_t>(r);
        if (!done) {
            return static_cast<int64_t>(used);
        }
        const uint64_t n = str->length.value;
        fnr_byte_buf_clear(buf);
        if (n == 0) {
            str->state = FNR_PREFIXED_STR_DONE;
        } else if (!str->huffman) {
            if (n > str->max_len) {
                return FNR_QPACK_ESTR_TOO_LONG;
            }
            str->state = FNR_PREFIXED_STR_BYTES;
        } else {
            if (str->max_len <= UINT64_MAX / 2 && n > 2 * str->max_len) {
                return FNR_QPACK_ESTR_TOO_LONG;
            }
            fnr_huffman_dec_init(&str->huffman_state);
            str->consumed = 0;
            str->state = FNR_PREFIXED_STR_BYTES;
        }
    }

    if (str->state == FNR_PREFIXED_STR_BYTES) {
        const uint64_t total = str->length.value;
        if (!str->huffman) {
            const uint64_t n = std::min<uint64_t>(total - buf->len, len - used);
            if (fnr_byte_buf_append(buf, in + used, n) != FNR_OK) {
                return FNR_QPACK_ESTR_TOO_LONG;
            }
            used += static_cast<size_t>(n);
            if (buf->len < total) {
                return static_cast<int64_t>(used);
            }
        } else {
            while (used < len && str->consumed < total) {
                const uint64_t room = str->max_len + 1 - buf->len;
                if (room == 0) {
                    return FNR_QPACK_ESTR_TOO_LONG;
                }
                const uint64_t n = std::min<uint64_t>(total - str->consumed, len - used);
                const uint64_t want = std::min(2 * n, room);
                if (fnr_byte_buf_reserve(buf, want) != FNR_OK) {
                    return FNR_QPACK_ESTR_TOO_LONG;
                }
                const bool last = str->consumed + n == total;
                size_t produced = 0;
                const int64_t r = fnr_huffman_dec(&str->huffman_state, buf->buf + buf->len, static_cast<size_t>(want),
                                                  in + used, static_cast<size_t>(n), last, &produced);
                if (r < 0) {
                    return r;
                }
                str->consumed += static_cast<uint64_t>(r);
                used += static_cast<size_t>(r);
                buf->len += produced;
                if (buf->len > str->max_len) {
                    return FNR_QPACK_ESTR_TOO_LONG;
                }
                if (r == 0 && produced == 0) {
                    return FNR_QPACK_ESTATE; // no progress: cannot happen with room left
                }
            }
            if (str->consumed < total) {
                return static_cast<int64_t>(used);
            }
        }
        str->state = FNR_PREFIXED_STR_DONE;
    }

    if (str->state == FNR_PREFIXED_STR_DONE) {
        const int rc = fnr_byte_buf_reserve(buf, 1);
        if (rc != FNR_OK) {
            return rc;
        }
        buf->buf[buf->len] = 0;
        *finished = true;
        return static_cast<int64_t>(used);
    }
    return FNR_QPACK_ESTATE;
}

int fnr_prefixed_str_write(fnr_byte_buf_t *buf, const uint8_t *s, size_t len, uint8_t prefix)
{
    if (prefix < 1 || prefix > 7) {
        return FNR_EPARAM;
    }
    const uint8_t hbit = static_cast<uint8_t>(1u << prefix);
    const size_t hlen = fnr_huffman_enc_len(s, len);
    const bool huffman = hlen < len;
    const size_t body = huffman ? hlen : len;
    const int rc = reserve_keeping_first(buf, fnr_prefixed_int_len(body, prefix) + body);
    if (rc != FNR_OK) {
        return rc;
    }
    uint8_t *p = buf->buf + buf->len;
    if (huffman) {
        *p |= hbit;
        p = fnr_prefixed_int_put(p, body, prefix);
        p = fnr_huffman_enc(p, s, len);
    } else {
        *p &= static_cast<uint8_t>(~hbit);
        p = fnr_prefixed_int_put(p, body, prefix);
        if (len > 0) {
            std::memcpy(p, s, len);
        }
        p += len;
    }
    buf->len = static_cast<uint64_t>(p - buf->buf);
    return FNR_OK;
}
