// QUIC variable-length integers: two length bits in the first byte (1, 2, 4 or 8 bytes),
// then 6, 14, 30 or 62 value bits, big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#define FNR_VARINT_MAX 0x3fffffffffffffffULL

// fnr_varint_read: reads the integer at p. Returns its length 1, 2, 4 or 8, or -1 when p is not
// below end or fewer bytes than the length remain. Inline: every frame of every packet is
// parsed with it, several times over.
[[nodiscard]] inline int fnr_varint_read(const uint8_t *p, const uint8_t *end, uint64_t *value)
{
    if (p == nullptr || p >= end) {
        return -1;
    }
    const size_t avail = static_cast<size_t>(end - p);
    switch (p[0] >> 6) {
    case 0:
        *value = p[0];
        return 1;
    case 1:
        if (avail < 2) {
            return -1;
        }
        *value = (uint64_t(p[0] & 0x3f) << 8) | p[1];
        return 2;
    case 2:
        if (avail < 4) {
            return -1;
        }
        *value = (uint64_t(p[0] & 0x3f) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
        return 4;
    default:
        if (avail < 8) {
            return -1;
        }
        *value = (uint64_t(p[0] & 0x3f) << 56) | (uint64_t(p[1]) << 48) | (uint64_t(p[2]) << 40) |
                 (uint64_t(p[3]) << 32) | (uint64_t(p[4]) << 24) | (uint64_t(p[5]) << 16) |
                 (uint64_t(p[6]) << 8) | p[7];
        return 8;
    }
}

// fnr_varint_len: bytes of the shortest encoding of value (8 also for unencodable values).
constexpr size_t fnr_varint_len(uint64_t value)
{
    return value < 64 ? 1 : value < 16384 ? 2 : value < (1ULL << 30) ? 4 : 8;
}

// fnr_varint_write: writes value in its shortest form at p (the caller provides
// fnr_varint_len(value) bytes). Returns the end of the written integer, or NULL (nothing written)
// for a value above 2^62 - 1.
[[nodiscard]] uint8_t *fnr_varint_write(uint8_t *p, uint64_t value);

// Incremental readers for integers arriving in pieces.
struct fnr_varint_reader_t {
    uint64_t value;     // the integer assembled so far
    uint64_t remaining; // bytes still missing; 0 when no integer is in progress
};

// fnr_varint_reader_init: no integer in progress (value 0, remaining 0).
void fnr_varint_reader_init(fnr_varint_reader_t *state);

// fnr_varint_reader_read: consumes bytes of one varint from data (len bytes); *done becomes true
// once it is complete, and state->value then holds it. A partly read integer stays in the state for
// the next call. Returns the bytes consumed (0 for empty input); never fails.
[[nodiscard]] size_t fnr_varint_reader_read(const uint8_t *data, size_t len, fnr_varint_reader_t *state, bool *done);

// fnr_fixed_int_reader_read: the same for a big-endian integer of width bytes (1 to 8). The
// caller resets the state with fnr_varint_reader_init before each integer, because the bytes are
// shifted into the value already held. Returns the bytes consumed; 0 for a width outside 1..8.
[[nodiscard]] size_t fnr_fixed_int_reader_read(const uint8_t *data, size_t len, size_t width, fnr_varint_reader_t *state,
                                 bool *done);

// fnr_weighted_average: (a + b * weight) / (weight + 1), a the newest sample, b the previous
// average, computed in double precision and truncated to an integer (UINT64_MAX at most).
[[nodiscard]] uint64_t fnr_weighted_average(uint64_t a, uint64_t b, uint64_t weight);
