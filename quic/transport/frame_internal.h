// Helpers shared by the frame codec's source files: bounded reading and writing, frames of a
// type and varints only, and the ACK body (Largest Acknowledged through the ranges) that ACK,
// ACK_MP and ACK_EXT have in common.
// Not for use outside the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/frame.h"

namespace frame_codec {

// Reads from [p, end); every read fails rather than reaching end.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;

    size_t left() const { return p < end ? static_cast<size_t>(end - p) : 0; }

    bool varint(uint64_t *v)
    {
        int n = fnr_varint_read(p, end, v);
        if (n < 0) {
            return false;
        }
        p += n;
        return true;
    }

    bool u8(uint8_t *v)
    {
        if (left() < 1) {
            return false;
        }
        *v = *p++;
        return true;
    }

    // A type that its frame's parser knows to be one byte: a one-byte varint.
    bool type_byte(uint8_t *v) { return u8(v) && *v < 0x40; }

    bool bytes(uint64_t n, const uint8_t **out)
    {
        if (left() < n) {
            return false;
        }
        *out = n != 0 ? p : nullptr;
        p += n;
        return true;
    }
};

// Writes into [p, end); the caller checks the room before each write.
struct Writer {
    uint8_t *p;
    const uint8_t *end;

    size_t room() const { return p < end ? static_cast<size_t>(end - p) : 0; }
    void varint(uint64_t v) { p = fnr_varint_write(p, v); }
    void u8(uint8_t v) { *p++ = v; }
    void bytes(const uint8_t *data, size_t n)
    {
        if (n != 0) {
            std::memcpy(p, data, n);
            p += n;
        }
    }
};

inline bool encodable(uint64_t v) { return v <= FNR_VARINT_MAX; }

// How a frame's type is read: the standard frames' types are one byte and a longer encoding of
// them is malformed; the multipath frames' codes are varints of any length.
enum class TypeWidth { kOneByte, kVarint };

// Writes a frame of the type code followed by the n varints values[0, n). Returns its length,
// -611 when a value is above 2^62 - 1, or -600 when it does not fit.
inline int gen_code_values(uint8_t *p, const uint8_t *end, uint64_t code, const uint64_t *values, size_t n)
{
    size_t need = fnr_varint_len(code);
    for (size_t i = 0; i < n; i++) {
        if (!encodable(values[i])) {
            return FNR_EPARAM;
        }
        need += fnr_varint_len(values[i]);
    }
    Writer w{p, end};
    if (w.room() < need) {
        return FNR_ENOBUF;
    }
    w.varint(code);
    for (size_t i = 0; i < n; i++) {
        w.varint(values[i]);
    }
    return static_cast<int>(need);
}

// Reads a frame of a type (as width says) followed by n varints into values; *code, when not
// null, gets the type. Returns the frame's length or -601.
inline int parse_code_values(const uint8_t *p, const uint8_t *end, TypeWidth width, uint64_t *values, size_t n,
                             uint64_t *code)
{
    Reader r{p, end};
    uint64_t c;
    if (width == TypeWidth::kOneByte) {
        uint8_t t;
        if (!r.type_byte(&t)) {
            return FNR_EMALFORMED;
        }
        c = t;
    } else if (!r.varint(&c)) {
        return FNR_EMALFORMED;
    }
    for (size_t i = 0; i < n; i++) {
        if (!r.varint(&values[i])) {
            return FNR_EMALFORMED;
        }
    }
    if (code != nullptr) {
        *code = c;
    }
    return static_cast<int>(r.p - p);
}

// Writes value as a varint of exactly width bytes (1, 2, 4 or 8; width must hold the value).
inline void write_varint_width(uint8_t *p, uint64_t v, size_t width)
{
    static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    for (size_t i = 0; i < width; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    }
    p[0] = static_cast<uint8_t>((p[0] & 0x3f) | kPrefix[width]);
}

// field << exponent, saturating at all ones.
inline uint64_t shift_saturating(uint64_t field, uint32_t exponent)
{
    if (exponent >= 64 || field > (UINT64_MAX >> exponent)) {
        return UINT64_MAX;
    }
    return field << exponent;
}

// What the ACK body writer reports.
struct AckBodyOut {
    uint8_t has_gap;
    uint64_t largest_ack;
};

// Checks ranges[0, min(n, 64)) for writing: low <= high <= 2^62 - 1, each range below the
// previous one with at least one missing number between them.
inline bool ack_ranges_writable(const fnr_ack_range_t *ranges, size_t n)
{
    size_t count = n < FNR_MAX_ACK_RANGE_CNT ? n : FNR_MAX_ACK_RANGE_CNT;
    for (size_t i = 0; i < count; i++) {
        const fnr_ack_range_t &r = ranges[i];
        if (r.low > r.high || !encodable(r.high)) {
            return false;
        }
        if (i > 0 && (ranges[i - 1].low < 2 || r.high > ranges[i - 1].low - 2)) {
            return false;
        }
    }
    return true;
}

// Room the body's fixed part needs: Largest Acknowledged, ACK Delay, the one-byte range count
// and First ACK Range.
inline size_t ack_body_fixed_len(const fnr_ack_range_t *ranges, uint64_t ack_delay_field)
{
    return fnr_varint_len(ranges[0].high) + fnr_varint_len(ack_delay_field) + 1 +
           fnr_varint_len(ranges[0].high - ranges[0].low);
}

// Writes the ACK body at w (ranges already checked with ack_ranges_writable, n >= 1). Returns
// 0 or -600 when a part does not fit.
int ack_write_body(Writer &w, const fnr_ack_range_t *ranges, size_t n, uint64_t ack_delay_field,
                   AckBodyOut *out);

// Writes what follows an ACK or ACK_MP frame's type (and Path ID) at w: the body, then the ECN
// counts when ecn is not null (all values already checked). frame is where the frame began;
// *has_gap and *largest_ack (when not null) get what the body writer reports. Returns the
// frame's length or -600 when a part does not fit.
inline int ack_write_rest(Writer &w, const uint8_t *frame, const fnr_ack_range_t *ranges, size_t n_ranges,
                          uint64_t ack_delay_field, const fnr_ack_ecn_t *ecn, uint8_t *has_gap, uint64_t *largest_ack)
{
    AckBodyOut out{};
    int rc = ack_write_body(w, ranges, n_ranges, ack_delay_field, &out);
    if (rc < 0) {
        return rc;
    }
    if (ecn != nullptr) {
        if (w.room() < fnr_varint_len(ecn->ect0) + fnr_varint_len(ecn->ect1) + fnr_varint_len(ecn->ecn_ce)) {
            return FNR_ENOBUF;
        }
        w.varint(ecn->ect0);
        w.varint(ecn->ect1);
        w.varint(ecn->ecn_ce);
    }
    if (has_gap != nullptr) {
        *has_gap = out.has_gap;
    }
    if (largest_ack != nullptr) {
        *largest_ack = out.largest_ack;
    }
    return static_cast<int>(w.p - frame);
}

// Reads the ACK body into ack (info.pns and path_id are the caller's). Returns 0 or -601.
int ack_parse_body(Reader &r, uint32_t peer_ack_delay_exponent, fnr_frame_ack_t *ack);

} // namespace frame_codec
