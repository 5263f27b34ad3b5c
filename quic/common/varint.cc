/*
 * Encodes integers in their shortest QUIC form and reassembles integers that arrive split across
 * buffers. Both incremental readers set how many bytes are missing, then share one helper that
 * shifts bytes into the caller's state. A remaining count of 0 means both finished and ready for
 * the next integer, so take the value before reading again. A separate helper averages samples.
 */
#include "quic/common/varint.h"

uint8_t *fnr_varint_write(uint8_t *p, uint64_t v)
{
    // Each range keeps the top two bits of its first byte clear for the length prefix: 258 becomes
    // 0x41 0x02.
    if (v < 64) {
        *p++ = static_cast<uint8_t>(v);
    } else if (v < 16384) {
        *p++ = static_cast<uint8_t>(0x40 | (v >> 8));
        *p++ = static_cast<uint8_t>(v);
    } else if (v < (1ULL << 30)) {
        *p++ = static_cast<uint8_t>(0x80 | (v >> 24));
        *p++ = static_cast<uint8_t>(v >> 16);
        *p++ = static_cast<uint8_t>(v >> 8);
        *p++ = static_cast<uint8_t>(v);
    } else if (v <= FNR_VARINT_MAX) {
        *p++ = static_cast<uint8_t>(0xc0 | (v >> 56));
        for (int shift = 48; shift >= 0; shift -= 8) {
            *p++ = static_cast<uint8_t>(v >> shift);
        }
    } else {
        return nullptr;
    }
    return p;
}

void fnr_varint_reader_init(fnr_varint_reader_t *state)
{
    state->value = 0;
    state->remaining = 0;
}

namespace {

size_t shift_in(const uint8_t *data, size_t len, fnr_varint_reader_t *state, bool *done)
{
    // Stopping at the integer's end leaves later bytes unconsumed for the caller.
    size_t n = state->remaining < len ? state->remaining : len;
    for (size_t i = 0; i < n; i++) {
        state->value = (state->value << 8) | data[i];
    }
    state->remaining -= n;
    *done = state->remaining == 0;
    return n;
}

} // namespace

size_t fnr_varint_reader_read(const uint8_t *data, size_t len, fnr_varint_reader_t *state, bool *done)
{
    *done = false;
    if (len == 0) {
        return 0;
    }
    size_t used = 0;
    if (state->remaining == 0) {
        // Prefixes 0 to 3 leave 0, 1, 3 or 7 bytes to come; 0x41 leaves 1.
        state->remaining = (1ULL << (data[0] >> 6)) - 1;
        state->value = data[0] & 0x3f;
        used = 1;
        if (state->remaining == 0) {
            *done = true;
            return used;
        }
    }
    return used + shift_in(data + used, len - used, state, done);
}

size_t fnr_fixed_int_reader_read(const uint8_t *data, size_t len, size_t width, fnr_varint_reader_t *state,
                                 bool *done)
{
    *done = false;
    if (len == 0 || width == 0 || width > 8) {
        return 0;
    }
    // Mid-integer, width is ignored and the stored count continues.
    if (state->remaining == 0) {
        state->remaining = width;
    }
    return shift_in(data, len, state, done);
}

uint64_t fnr_weighted_average(uint64_t a, uint64_t b, uint64_t weight)
{
    const double w1 = static_cast<double>(weight) + 1.0;
    // Floating point avoids the 64-bit wrap of b * weight; a=100, b=200, weight=7 gives 187.5,
    // returned as 187.
    const double avg = static_cast<double>(a) / w1 + (static_cast<double>(b) / w1) * static_cast<double>(weight);
    // Rounding can lift an average of values near 2^64 to 2^64, which does not convert.
    if (avg >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(avg);
}
