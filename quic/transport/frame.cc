/*
 * Turns QUIC frames into bytes and back without keeping any state between calls. Generators
 * validate their arguments, compare the room with the size they need, and then write the fields in
 * wire order. Frames made up only of a type and integers go through gen_code_values and
 * parse_code_values, while frames with payloads or optional fields drive a Writer or Reader
 * themselves. The ACK body has its own pair of functions, which the plain ACK generator and parser
 * wrap with the type and the ECN counts. STREAM frames are the one kind changed after being
 * written: the layout from fnr_gen_stream_frame tells fnr_stream_frame_extend where the Length
 * field sits.
 */
#include "quic/transport/frame.h"

#include <algorithm>
#include <cstring>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame_internal.h"

using frame_codec::encodable;
using frame_codec::gen_code_values;
using frame_codec::parse_code_values;
using frame_codec::Reader;
using frame_codec::TypeWidth;
using frame_codec::Writer;

namespace {

// Order matters, because the position is the bit number. The array size is fixed by
// FNR_FRAME_TYPE_NUM, so a bit added without its name still compiles but leaves a null entry,
// which fnr_frame_type_to_str would pass to strlen.
constexpr const char *kFrameTypeNames[FNR_FRAME_TYPE_NUM] = {
    "PADDING",
    "PING",
    "ACK",
    "RESET_STREAM",
    "STOP_SENDING",
    "CRYPTO",
    "NEW_TOKEN",
    "STREAM",
    "MAX_DATA",
    "MAX_STREAM_DATA",
    "MAX_STREAMS",
    "DATA_BLOCKED",
    "STREAM_DATA_BLOCKED",
    "STREAMS_BLOCKED",
    "NEW_CONNECTION_ID",
    "RETIRE_CONNECTION_ID",
    "PATH_CHALLENGE",
    "PATH_RESPONSE",
    "CONNECTION_CLOSE",
    "HANDSHAKE_DONE",
    "ACK_MP",
    "PATH_ABANDON",
    "PATH_STATUS",
    "PATH_STANDBY",
    "PATH_AVAILABLE",
    "MP_NEW_CONN_ID",
    "MP_RETIRE_CONN_ID",
    "MAX_PATH_ID",
    "PATH_FROZEN",
    "DATAGRAM",
    "Extension",
    "FEC_SID",
    "FEC_REPAIR",
    "PATHS_BLOCKED",
    "PATH_CIDS_BLOCKED",
};

// Shared by PATH_CHALLENGE and PATH_RESPONSE, which differ only in the type byte. The size is
// fixed: 1 type byte plus 8 data bytes.
int gen_path_data(uint8_t *p, const uint8_t *end, uint8_t type, const uint8_t data[8])
{
    Writer w{p, end};
    if (w.room() < 9) {
        return FNR_ENOBUF;
    }
    w.u8(type);
    w.bytes(data, 8);
    return 9;
}

int parse_path_data(const uint8_t *p, const uint8_t *end, fnr_frame_path_data_t *f)
{
    // The top two bits of a QUIC varint's first byte select its width, so a first byte of 0x40 or
    // more announces a type longer than one byte. Such a type is refused, since the data is
    // expected at p + 1.
    if (p == nullptr || p >= end || end - p < 9 || p[0] >= 0x40) {
        return FNR_EMALFORMED;
    }
    std::memcpy(f->data, p + 1, 8);
    return 9;
}

// Does not compare the byte with a particular frame type; the caller must already have chosen the
// parser by type. It only makes sure that a byte is there and that it is a one-byte varint.
int parse_one_byte(const uint8_t *p, const uint8_t *end)
{
    return p != nullptr && p < end && p[0] < 0x40 ? 1 : FNR_EMALFORMED;
}

} // namespace

// ---- shared ACK body ---------------------------------------------------------------------------

int frame_codec::ack_write_body(Writer &w, const fnr_ack_range_t *ranges, size_t n, uint64_t ack_delay_field,
                                AckBodyOut *out)
{
    // Covers the fields written before the loop, which have no check of their own. The Gap and
    // Length pairs are checked one at a time, because their widths depend on the values.
    if (w.room() < ack_body_fixed_len(ranges, ack_delay_field)) {
        return FNR_ENOBUF;
    }
    w.varint(ranges[0].high);
    w.varint(ack_delay_field);
    // Remembers where the range count goes and puts a 0 there, to be patched after the loop. When
    // a pair does not fit, the early return leaves that 0 and the pairs written so far in the
    // buffer, so the caller has to discard the bytes on a negative code.
    uint8_t *count_pos = w.p;
    w.u8(0);
    w.varint(ranges[0].high - ranges[0].low);

    // Ranges beyond the limit are dropped from the end. As the list is in descending order, the
    // lowest packet numbers are the ones left out.
    size_t count = std::min<size_t>(n, FNR_MAX_ACK_RANGE_CNT);
    for (size_t i = 1; i < count; i++) {
        // The gap is one less than the number of missing packets. For ranges {10,12} and {5,7},
        // packets 8 and 9 are missing: 10 - 7 - 2 = 1, and the length is 7 - 5 = 2. The ranges
        // must be disjoint, descending and at least one number apart, or the unsigned subtraction
        // wraps.
        uint64_t gap = ranges[i - 1].low - ranges[i].high - 2;
        uint64_t len = ranges[i].high - ranges[i].low;
        if (w.room() < fnr_varint_len(gap) + fnr_varint_len(len)) {
            return FNR_ENOBUF;
        }
        w.varint(gap);
        w.varint(len);
    }
    *count_pos = static_cast<uint8_t>(count - 1); // at most 63: a one-byte varint
    out->has_gap = count > 1 ? 1 : 0;
    out->largest_ack = ranges[0].high;
    return 0;
}

// Reads the body from the position after the type and leaves the reader right behind the last
// range, where ECN counts follow if there are any. Fields of ack are filled in along the way, so
// after a negative code the record may be half written and must not be used.
int frame_codec::ack_parse_body(Reader &r, uint32_t peer_ack_delay_exponent, fnr_frame_ack_t *ack)
{
    uint64_t largest, delay, count, first;
    if (!r.varint(&largest) || !r.varint(&delay) || !r.varint(&count) || !r.varint(&first)) {
        return FNR_EMALFORMED;
    }
    // Must come before the subtraction below: the first range is stored as a distance down from
    // the largest number, and a larger distance would wrap around zero.
    if (first > largest) {
        return FNR_EMALFORMED;
    }
    fnr_ack_info_t &info = ack->info;
    info.largest_ack = largest;
    info.ack_delay = shift_saturating(delay, peer_ack_delay_exponent);
    info.ranges[0] = {largest - first, largest};
    info.n_ranges = 1;
    ack->ack_delay_field = delay;
    ack->range_count = count;
    ack->ranges_truncated = 0;

    // Every pair is read and checked, also those beyond the 64 kept: a Gap or Length that
    // reaches below packet number 0 makes the whole frame malformed.
    uint64_t low = largest - first;
    // The count comes from the peer and may be huge, but each round consumes at least two bytes,
    // so the loop ends with an error as soon as the input runs out.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t gap, len;
        if (!r.varint(&gap) || !r.varint(&len)) {
            return FNR_EMALFORMED;
        }
        // Checked before subtracting, since the values are unsigned. With low = 2 and gap = 0 the
        // next range ends at packet 0, which is allowed; with low = 1 it would end below zero. The
        // sum cannot overflow, as a varint is at most 2^62 - 1.
        if (low < gap + 2) {
            return FNR_EMALFORMED;
        }
        // Reverses the writer's formula: after {10,12}, a gap of 1 and a length of 2 give high =
        // 10 - 1 - 2 = 7 and low = 7 - 2 = 5.
        uint64_t high = low - gap - 2;
        if (high < len) {
            return FNR_EMALFORMED;
        }
        low = high - len;
        if (info.n_ranges < FNR_MAX_ACK_RANGE_CNT) {
            info.ranges[info.n_ranges++] = {low, high};
        } else {
            ack->ranges_truncated = 1;
        }
    }
    return 0;
}

// ---- frame-type bits ---------------------------------------------------------------------------

const char *fnr_frame_type_bit_name(uint32_t bit)
{
    return bit < FNR_FRAME_TYPE_NUM ? kFrameTypeNames[bit] : "";
}

// For the PING and ACK bits (set 0x6) and a roomy buffer the text is "PING ACK ", with the
// trailing blank. With size 8 and the PADDING and PING bits, the seven letters of "PADDING" fill
// the buffer, the blank no longer fits, and the loop stops there.
const char *fnr_frame_type_to_str(char *buf, size_t size, uint64_t set)
{
    if (size == 0) {
        return buf;
    }
    size_t used = 0;
    buf[0] = '\0';
    for (uint32_t bit = 0; bit < FNR_FRAME_TYPE_NUM; bit++) {
        if ((set & (1ULL << bit)) == 0) {
            continue;
        }
        const char *name = kFrameTypeNames[bit];
        size_t len = std::strlen(name) + 1; // the name and its blank
        // One byte is held back for the terminator. used never exceeds size - 1, so this cannot
        // wrap.
        size_t avail = size - 1 - used;
        size_t n = std::min(len, avail);
        // Copies at most the letters of the name. The blank is counted in len but is not part of
        // the string, so it is written separately, and only when the whole entry fits.
        std::memcpy(buf + used, name, std::min(n, len - 1));
        if (n == len) {
            buf[used + len - 1] = ' ';
        }
        used += n;
        buf[used] = '\0';
        if (n < len) {
            break;
        }
    }
    return buf;
}

// ---- generators --------------------------------------------------------------------------------

int fnr_gen_padding_frame(uint8_t *buf, size_t used, size_t target, size_t capacity)
{
    // Tested before the capacity, so a packet already at or past its target needs no padding and
    // succeeds even if the target is above the capacity. It also keeps target - used from
    // wrapping.
    if (used >= target) {
        return 0;
    }
    if (target > capacity) {
        return FNR_ENOBUF;
    }
    // A PADDING frame is a single 0x00 byte, so zeroing the region writes one frame per byte.
    std::memset(buf + used, 0, target - used);
    return static_cast<int>(target - used);
}

int fnr_gen_padding_frame_with_len(uint8_t *buf, size_t used, size_t len, size_t limit)
{
    // The first test keeps limit - used from wrapping. Comparing len with the remainder avoids the
    // sum used + len, which could overflow.
    if (used > limit || len > limit - used) {
        return FNR_EPADDING;
    }
    if (used == limit) {
        return 0;
    }
    std::memset(buf + used, 0, len);
    return static_cast<int>(len);
}

int fnr_gen_ping_frame(uint8_t *p, const uint8_t *end)
{
    return gen_code_values(p, end, FNR_FRAME_CODE_PING, nullptr, 0);
}

// The shift drops the low bits. With now = 10000, largest_recv_time = 2000 and exponent = 3 the
// result is 8000 >> 3 = 1000, and a peer shifting by the same exponent gets 8000 back.
uint64_t fnr_ack_delay_field(uint64_t now, uint64_t largest_recv_time, uint32_t exponent)
{
    if (now <= largest_recv_time) {
        return 0;
    }
    uint64_t d = now - largest_recv_time;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such an exponent gives 0
    // directly.
    return exponent >= 64 ? 0 : d >> exponent;
}

int fnr_gen_ack_frame(uint8_t *p, const uint8_t *end, const fnr_ack_range_t *ranges, size_t n_ranges,
                      uint64_t ack_delay_field, const fnr_ack_ecn_t *ecn, uint8_t *has_gap, uint64_t *largest_ack)
{
    if (ranges == nullptr || n_ranges == 0) {
        return FNR_EEMPTY;
    }
    // This has to pass before any range is encoded: ack_write_body subtracts neighbouring ranges
    // without checking them again.
    if (!frame_codec::ack_ranges_writable(ranges, n_ranges) || !encodable(ack_delay_field)) {
        return FNR_EPARAM;
    }
    if (ecn != nullptr && (!encodable(ecn->ect0) || !encodable(ecn->ect1) || !encodable(ecn->ecn_ce))) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    if (w.room() < 1 + frame_codec::ack_body_fixed_len(ranges, ack_delay_field)) {
        return FNR_ENOBUF;
    }
    w.u8(ecn != nullptr ? FNR_FRAME_CODE_ACK_ECN : FNR_FRAME_CODE_ACK);
    // w already stands behind the type byte, so p is handed over as well to mark the start of the
    // frame.
    return frame_codec::ack_write_rest(w, p, ranges, n_ranges, ack_delay_field, ecn, has_gap, largest_ack);
}

int fnr_gen_reset_stream_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id, uint64_t app_error_code,
                               uint64_t final_size)
{
    // The array order is the order on the wire, and must match the order in which
    // fnr_parse_reset_stream_frame unpacks its values.
    const uint64_t v[] = {stream_id, app_error_code, final_size};
    return gen_code_values(p, end, FNR_FRAME_CODE_RESET_STREAM, v, 3);
}

int fnr_gen_stop_sending_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id, uint64_t app_error_code)
{
    const uint64_t v[] = {stream_id, app_error_code};
    return gen_code_values(p, end, FNR_FRAME_CODE_STOP_SENDING, v, 2);
}

int fnr_gen_crypto_frame(uint8_t *p, const uint8_t *end, uint64_t offset, const uint8_t *data, size_t size,
                         size_t *written)
{
    // offset is tested first so that FNR_VARINT_MAX - offset cannot wrap. The limit applies to the
    // full size, even if only part of the data ends up in this frame.
    if (!encodable(offset) || size > FNR_VARINT_MAX - offset) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    size_t off_len = fnr_varint_len(offset);
    // Taking the width from the full size settles the header before it is known how much data
    // fits. With offset 0, size 1000 and a room of 50, the header is 1 + 1 + 2 bytes, 46 data
    // bytes are written, and Length holds 46 in two bytes (0x40 0x2e).
    size_t len_len = fnr_varint_len(size);
    if (w.room() < 1 + off_len + len_len + 1) {
        return FNR_ENOBUF;
    }
    size_t n = std::min(size, w.room() - 1 - off_len - len_len);
    w.u8(FNR_FRAME_CODE_CRYPTO);
    w.varint(offset);
    frame_codec::write_varint_width(w.p, n, len_len);
    w.p += len_len;
    w.bytes(data, n);
    if (written != nullptr) {
        *written = n;
    }
    return static_cast<int>(w.p - p);
}

int fnr_gen_new_token_frame(uint8_t *p, const uint8_t *end, const uint8_t *token, size_t length)
{
    if (token == nullptr || length == 0) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    // All or nothing, unlike CRYPTO and STREAM: the frame has no offset, so a token cannot be
    // continued in a later frame.
    if (w.room() < 1 + fnr_varint_len(length) + length) {
        return FNR_ENOBUF;
    }
    w.u8(FNR_FRAME_CODE_NEW_TOKEN);
    w.varint(length);
    w.bytes(token, length);
    return static_cast<int>(w.p - p);
}

// Example: stream 4, offset 0, size 100 with fin and a room of 60. The header takes 2 bytes and
// Length 2, so 56 bytes are written, FIN is left off, the type is 0x0a, len_offset is 2 and the
// result is 60. The caller sends the other 44 bytes in another frame and asks for fin again there.
int fnr_gen_stream_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id, uint64_t offset, bool fin,
                         const uint8_t *data, size_t size, size_t *written, fnr_stream_frame_layout_t *layout)
{
    if (!encodable(stream_id) || !encodable(offset) || size > FNR_VARINT_MAX - offset) {
        return FNR_EPARAM;
    }
    if (size == 0 && !fin) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    // An offset of 0 is left out together with its OFF bit; fnr_parse_stream_frame takes a missing
    // offset as 0. The size of Length is not included here.
    size_t header = 1 + fnr_varint_len(stream_id) + (offset != 0 ? fnr_varint_len(offset) : 0);
    if (w.room() < header) {
        return FNR_ENOBUF;
    }
    uint8_t type = FNR_FRAME_CODE_STREAM | (offset != 0 ? FNR_STREAM_FRAME_OFF : 0);
    fnr_stream_frame_layout_t lay{};
    size_t n = 0;
    if (size == 0) {
        // FIN only: a one-byte Length of 0 when there is room for it, else the frame runs to
        // the end of the packet and nothing may follow it.
        bool with_len = w.room() > header;
        type |= FNR_STREAM_FRAME_FIN | (with_len ? FNR_STREAM_FRAME_LEN : 0);
        w.u8(type);
        w.varint(stream_id);
        if (offset != 0) {
            w.varint(offset);
        }
        if (with_len) {
            lay.has_len = 1;
            lay.len_offset = static_cast<size_t>(w.p - p);
            // This one-byte Length cannot grow in place: fnr_stream_frame_extend refuses it
            // because its top bits are not 01.
            w.u8(0);
        } else {
            lay.stream_full = 1;
        }
        lay.fin = 1;
    } else {
        size_t avail = w.room() - header;
        // Two bytes go to Length, so at least three are needed to carry any data.
        if (avail <= 2) {
            return FNR_ENOBUF;
        }
        n = std::min({size, avail - 2, static_cast<size_t>(FNR_STREAM_FRAME_MAX_2BYTE_LEN)});
        // FIN marks the end of this frame's data as the end of the stream, so setting it on a
        // partial write would cut off the bytes still to be sent.
        bool with_fin = fin && n == size;
        type |= FNR_STREAM_FRAME_LEN | (with_fin ? FNR_STREAM_FRAME_FIN : 0);
        w.u8(type);
        w.varint(stream_id);
        if (offset != 0) {
            w.varint(offset);
        }
        lay.has_len = 1;
        lay.len_offset = static_cast<size_t>(w.p - p);
        // Two bytes are used even for small lengths, for example 0x40 0x05 for 5, so that a later
        // extension can rewrite the field without moving the data behind it.
        frame_codec::write_varint_width(w.p, n, 2);
        w.p += 2;
        w.bytes(data, n);
        lay.fin = with_fin ? 1 : 0;
    }
    if (written != nullptr) {
        *written = n;
    }
    if (layout != nullptr) {
        *layout = lay;
    }
    return static_cast<int>(w.p - p);
}

// p must be exactly where the frame's data ends, because the enlarged Length counts the new bytes
// as following directly on the old ones. The data must also continue the stream at the offset
// where the frame stops; nothing in the frame records that for the caller.
int fnr_stream_frame_extend(uint8_t *frame, size_t len_offset, uint8_t *p, const uint8_t *end, bool fin,
                            const uint8_t *data, size_t size, size_t *written, uint8_t *fin_set)
{
    // A len_offset of 0 is what the layout reports for a frame without Length. The last test makes
    // sure that p lies behind the whole two-byte field.
    if (frame == nullptr || len_offset == 0 || p < frame + len_offset + 2) {
        return FNR_EPARAM;
    }
    uint8_t *type = frame;
    uint8_t *len_field = frame + len_offset;
    // The mask 0xf8 clears the OFF, LEN and FIN bits, so types 0x08 to 0x0f all compare equal to
    // the base code.
    if ((*type & 0xf8) != FNR_FRAME_CODE_STREAM || (*type & FNR_STREAM_FRAME_LEN) == 0 ||
        (len_field[0] & 0xc0) != 0x40) {
        return FNR_EPARAM;
    }
    // Drops the two width bits and joins the remaining 14. Bytes 0x41 0x2c give 256 + 44 = 300;
    // after appending 50 bytes the field becomes 0x41 0x5e, which is 350.
    uint64_t old_len = (uint64_t(len_field[0] & 0x3f) << 8) | len_field[1];
    if (size == 0) {
        if (!fin) {
            return FNR_EPARAM;
        }
        *type |= FNR_STREAM_FRAME_FIN;
        if (written != nullptr) {
            *written = 0;
        }
        if (fin_set != nullptr) {
            *fin_set = 1;
        }
        return 0;
    }
    size_t room = p < end ? static_cast<size_t>(end - p) : 0;
    // old_len has 14 bits and is therefore at most 16383, so the last term cannot wrap. It becomes
    // 0 for a full Length field, which ends in the no-room code below even if the buffer has
    // space.
    size_t n = std::min({room, size, static_cast<size_t>(FNR_STREAM_FRAME_MAX_2BYTE_LEN - old_len)});
    if (n == 0) {
        return FNR_ENOBUF;
    }
    std::memcpy(p, data, n);
    frame_codec::write_varint_width(len_field, old_len + n, 2);
    bool with_fin = fin && n == size;
    if (with_fin) {
        *type |= FNR_STREAM_FRAME_FIN;
    }
    if (written != nullptr) {
        *written = n;
    }
    if (fin_set != nullptr) {
        *fin_set = (*type & FNR_STREAM_FRAME_FIN) != 0;
    }
    return static_cast<int>(n);
}

int fnr_gen_max_data_frame(uint8_t *p, const uint8_t *end, uint64_t max_data)
{
    return gen_code_values(p, end, FNR_FRAME_CODE_MAX_DATA, &max_data, 1);
}

int fnr_gen_max_stream_data_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id, uint64_t max_data)
{
    const uint64_t v[] = {stream_id, max_data};
    return gen_code_values(p, end, FNR_FRAME_CODE_MAX_STREAM_DATA, v, 2);
}

int fnr_gen_max_streams_frame(uint8_t *p, const uint8_t *end, uint64_t count, bool bidi)
{
    // The direction is carried by the type code alone, so the count is the only value in the
    // frame.
    return gen_code_values(p, end, bidi ? FNR_FRAME_CODE_MAX_STREAMS_BIDI : FNR_FRAME_CODE_MAX_STREAMS_UNI, &count,
                           1);
}

int fnr_gen_data_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t limit)
{
    return gen_code_values(p, end, FNR_FRAME_CODE_DATA_BLOCKED, &limit, 1);
}

int fnr_gen_stream_data_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id, uint64_t limit)
{
    const uint64_t v[] = {stream_id, limit};
    return gen_code_values(p, end, FNR_FRAME_CODE_STREAM_DATA_BLOCKED, v, 2);
}

int fnr_gen_streams_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t limit, bool bidi)
{
    return gen_code_values(p, end, bidi ? FNR_FRAME_CODE_STREAMS_BLOCKED_BIDI : FNR_FRAME_CODE_STREAMS_BLOCKED_UNI,
                           &limit, 1);
}

int fnr_gen_retire_conn_id_frame(uint8_t *p, const uint8_t *end, uint64_t sequence)
{
    return gen_code_values(p, end, FNR_FRAME_CODE_RETIRE_CONNECTION_ID, &sequence, 1);
}

int fnr_gen_new_conn_id_frame(uint8_t *p, const uint8_t *end, const fnr_cid_t *cid, uint64_t retire_prior_to,
                              const uint8_t *reset_token)
{
    // The length bound also protects the copy from cid_buf and the single byte in which the length
    // is written.
    if (cid == nullptr || cid->cid_len == 0 || cid->cid_len > FNR_MAX_CID_LEN || !encodable(cid->cid_seq_num) ||
        !encodable(retire_prior_to)) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    size_t need = 1 + fnr_varint_len(cid->cid_seq_num) + fnr_varint_len(retire_prior_to) + 1 + cid->cid_len +
                  FNR_RESET_TOKEN_LEN;
    if (w.room() < need) {
        return FNR_ENOBUF;
    }
    w.u8(FNR_FRAME_CODE_NEW_CONNECTION_ID);
    w.varint(cid->cid_seq_num);
    w.varint(retire_prior_to);
    w.u8(cid->cid_len);
    w.bytes(cid->cid_buf, cid->cid_len);
    w.bytes(reset_token != nullptr ? reset_token : cid->sr_token, FNR_RESET_TOKEN_LEN);
    return static_cast<int>(need);
}

int fnr_gen_path_challenge_frame(uint8_t *p, const uint8_t *end, const uint8_t data[8])
{
    return gen_path_data(p, end, FNR_FRAME_CODE_PATH_CHALLENGE, data);
}

int fnr_gen_path_response_frame(uint8_t *p, const uint8_t *end, const uint8_t data[8])
{
    return gen_path_data(p, end, FNR_FRAME_CODE_PATH_RESPONSE, data);
}

// An application close with code 42 gives false and 0x0c in a Handshake packet, but true and 42 in
// a packet other than Initial or Handshake. A transport close keeps its code and gives false for
// every packet type.
bool fnr_conn_close_frame_form(bool is_application, fnr_pkt_type_t pkt_type, uint64_t error_code,
                               uint64_t *wire_error_code)
{
    bool long_header_only = pkt_type == FNR_PTYPE_INIT || pkt_type == FNR_PTYPE_HSK;
    if (is_application && long_header_only) {
        *wire_error_code = FNR_TRANS_ERR_APPLICATION;
        return false;
    }
    *wire_error_code = error_code;
    return is_application;
}

int fnr_gen_conn_close_frame(uint8_t *p, const uint8_t *end, uint64_t error_code, bool is_application,
                             uint64_t frame_type, const uint8_t *reason, size_t reason_len)
{
    // frame_type is ignored in the application form, so its value is checked only for the
    // transport form. A null reason is accepted only with length 0.
    if (!encodable(error_code) || (!is_application && !encodable(frame_type)) ||
        (reason == nullptr && reason_len != 0)) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    size_t need = 1 + fnr_varint_len(error_code) + (is_application ? 0 : fnr_varint_len(frame_type)) +
                  fnr_varint_len(reason_len) + reason_len;
    if (w.room() < need) {
        return FNR_ENOBUF;
    }
    w.u8(is_application ? FNR_FRAME_CODE_CONNECTION_CLOSE_APP : FNR_FRAME_CODE_CONNECTION_CLOSE);
    w.varint(error_code);
    if (!is_application) {
        w.varint(frame_type);
    }
    w.varint(reason_len);
    w.bytes(reason, reason_len);
    return static_cast<int>(need);
}

int fnr_gen_handshake_done_frame(uint8_t *p, const uint8_t *end)
{
    return gen_code_values(p, end, FNR_FRAME_CODE_HANDSHAKE_DONE, nullptr, 0);
}

int fnr_gen_datagram_frame(uint8_t *p, const uint8_t *end, const uint8_t *data, size_t length)
{
    // iovec has no const base pointer, hence the cast; the gathering function only reads from the
    // pieces.
    const struct iovec part = {const_cast<uint8_t *>(data), length};
    return fnr_gen_datagram_frame_iov(p, end, &part, 1, length);
}

int fnr_gen_datagram_frame_iov(uint8_t *p, const uint8_t *end, const struct iovec *parts, size_t count, size_t length)
{
    if (p == nullptr || length > FNR_STREAM_FRAME_MAX_2BYTE_LEN || (parts == nullptr && count != 0)) {
        return FNR_EPARAM;
    }
    size_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        if (parts[i].iov_base == nullptr && parts[i].iov_len != 0) {
            return FNR_EPARAM;
        }
        sum += parts[i].iov_len;
    }
    // The room check and the Length field both rely on length, while the copy loop follows the
    // pieces. A mismatch would put a wrong Length on the wire or write more than was checked for.
    if (sum != length) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    // The 3 is one type byte and two Length bytes: 100 data bytes need 103, with Length written as
    // 0x40 0x64.
    if (w.room() < length + 3) {
        return FNR_ENOBUF;
    }
    w.u8(FNR_FRAME_CODE_DATAGRAM_LEN);
    frame_codec::write_varint_width(w.p, length, 2);
    w.p += 2;
    for (size_t i = 0; i < count; i++) {
        w.bytes(static_cast<const uint8_t *>(parts[i].iov_base), parts[i].iov_len);
    }
    return static_cast<int>(length + 3);
}

// ---- parsers -----------------------------------------------------------------------------------

int fnr_parse_padding_frame(const uint8_t *p, const uint8_t *end)
{
    if (p == nullptr || p >= end) {
        return FNR_EMALFORMED;
    }
    const uint8_t *q = p + 1;
    while (q < end && *q == 0) {
        q++;
    }
    return static_cast<int>(q - p);
}

int fnr_parse_ping_frame(const uint8_t *p, const uint8_t *end) { return parse_one_byte(p, end); }

int fnr_parse_handshake_done_frame(const uint8_t *p, const uint8_t *end) { return parse_one_byte(p, end); }

int fnr_parse_ack_frame(const uint8_t *p, const uint8_t *end, uint32_t pns, uint32_t peer_ack_delay_exponent,
                        fnr_frame_ack_t *ack)
{
    Reader r{p, end};
    uint64_t type;
    if (!r.varint(&type)) {
        return FNR_EMALFORMED;
    }
    // The same reader is passed on, so after this call it stands at the first ECN count or at the
    // end of the frame.
    int rc = frame_codec::ack_parse_body(r, peer_ack_delay_exponent, ack);
    if (rc < 0) {
        return rc;
    }
    ack->info.pns = pns;
    ack->info.path_id = 0;
    ack->has_ecn = type == FNR_FRAME_CODE_ACK_ECN ? 1 : 0;
    // Cleared for both types, so a plain ACK does not leave old counts in a reused record.
    ack->ect0 = ack->ect1 = ack->ecn_ce = 0;
    if (ack->has_ecn && (!r.varint(&ack->ect0) || !r.varint(&ack->ect1) || !r.varint(&ack->ecn_ce))) {
        return FNR_EMALFORMED;
    }
    return static_cast<int>(r.p - p);
}

int fnr_parse_reset_stream_frame(const uint8_t *p, const uint8_t *end, fnr_frame_reset_stream_t *f)
{
    // Values are read into a local array and copied only on success, so a failed parse leaves *f
    // untouched.
    uint64_t v[3];
    int rc = parse_code_values(p, end, TypeWidth::kOneByte, v, 3, nullptr);
    if (rc > 0) {
        *f = {v[0], v[1], v[2]};
    }
    return rc;
}

int fnr_parse_stop_sending_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stop_sending_t *f)
{
    uint64_t v[2];
    int rc = parse_code_values(p, end, TypeWidth::kOneByte, v, 2, nullptr);
    if (rc > 0) {
        *f = {v[0], v[1]};
    }
    return rc;
}

int fnr_parse_crypto_frame(const uint8_t *p, const uint8_t *end, fnr_frame_crypto_t *f)
{
    Reader r{p, end};
    uint8_t type;
    uint64_t offset, length;
    const uint8_t *data;
    // A header cut short is reported as malformed, while a payload problem below gets a different
    // code, so callers can tell the two apart.
    if (!r.type_byte(&type) || !r.varint(&offset) || !r.varint(&length)) {
        return FNR_EMALFORMED;
    }
    // offset came from a varint and is at most 2^62 - 1, so the subtraction cannot wrap.
    if (!r.bytes(length, &data) || length > FNR_VARINT_MAX - offset) {
        return FNR_EFRAME;
    }
    *f = {offset, length, data};
    return static_cast<int>(r.p - p);
}

int fnr_parse_new_token_frame(const uint8_t *p, const uint8_t *end, fnr_frame_new_token_t *f)
{
    Reader r{p, end};
    uint8_t type;
    uint64_t length;
    const uint8_t *token;
    if (!r.type_byte(&type) || !r.varint(&length)) {
        return FNR_EMALFORMED;
    }
    // An empty token has a code of its own and is rejected before the payload is looked at.
    if (length == 0) {
        return FNR_EPROTO;
    }
    if (!r.bytes(length, &token)) {
        return FNR_EFRAME;
    }
    *f = {length, token};
    return static_cast<int>(r.p - p);
}

int fnr_parse_stream_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stream_t *f)
{
    Reader r{p, end};
    uint8_t type;
    uint64_t stream_id, offset = 0, length;
    if (!r.type_byte(&type) || !r.varint(&stream_id)) {
        return FNR_EMALFORMED;
    }
    if ((type & FNR_STREAM_FRAME_OFF) != 0 && !r.varint(&offset)) {
        return FNR_EMALFORMED;
    }
    if ((type & FNR_STREAM_FRAME_LEN) != 0) {
        if (!r.varint(&length)) {
            return FNR_EMALFORMED;
        }
    } else {
        // Without LEN everything left belongs to this frame, so the return value reaches end and
        // no further frame can follow.
        length = r.left();
    }
    const uint8_t *data;
    if (!r.bytes(length, &data) || length > FNR_VARINT_MAX - offset) {
        return FNR_EFRAME;
    }
    *f = {stream_id, offset, length, data, static_cast<uint8_t>((type & FNR_STREAM_FRAME_FIN) != 0)};
    return static_cast<int>(r.p - p);
}

int fnr_parse_max_data_frame(const uint8_t *p, const uint8_t *end, uint64_t *max_data)
{
    return parse_code_values(p, end, TypeWidth::kOneByte, max_data, 1, nullptr);
}

int fnr_parse_data_blocked_frame(const uint8_t *p, const uint8_t *end, uint64_t *limit)
{
    return parse_code_values(p, end, TypeWidth::kOneByte, limit, 1, nullptr);
}

int fnr_parse_retire_conn_id_frame(const uint8_t *p, const uint8_t *end, uint64_t *sequence)
{
    return parse_code_values(p, end, TypeWidth::kOneByte, sequence, 1, nullptr);
}

int fnr_parse_max_stream_data_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stream_value_t *f)
{
    uint64_t v[2];
    int rc = parse_code_values(p, end, TypeWidth::kOneByte, v, 2, nullptr);
    if (rc > 0) {
        *f = {v[0], v[1]};
    }
    return rc;
}

int fnr_parse_stream_data_blocked_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stream_value_t *f)
{
    // Both frames hold a stream id and one value, and the shared parser does not look at which of
    // the two types it was given.
    return fnr_parse_max_stream_data_frame(p, end, f);
}

int fnr_parse_max_streams_frame(const uint8_t *p, const uint8_t *end, fnr_frame_streams_t *f)
{
    uint64_t v, type;
    // The type is requested here as well, since it alone tells the bidirectional form from the
    // unidirectional one.
    int rc = parse_code_values(p, end, TypeWidth::kOneByte, &v, 1, &type);
    if (rc > 0) {
        *f = {v, static_cast<uint8_t>(type == FNR_FRAME_CODE_MAX_STREAMS_BIDI)};
    }
    return rc;
}

int fnr_parse_streams_blocked_frame(const uint8_t *p, const uint8_t *end, fnr_frame_streams_t *f)
{
    uint64_t v, type;
    int rc = parse_code_values(p, end, TypeWidth::kOneByte, &v, 1, &type);
    if (rc > 0) {
        *f = {v, static_cast<uint8_t>(type == FNR_FRAME_CODE_STREAMS_BLOCKED_BIDI)};
    }
    return rc;
}

int fnr_parse_new_conn_id_frame(const uint8_t *p, const uint8_t *end, fnr_frame_new_conn_id_t *f)
{
    Reader r{p, end};
    uint8_t type, len;
    uint64_t seq, retire_prior_to;
    if (!r.type_byte(&type) || !r.varint(&seq) || !r.varint(&retire_prior_to)) {
        return FNR_EMALFORMED;
    }
    const uint8_t *cid, *token;
    // The order matters: len must be read and bounded before it is used to take the CID, and the
    // bound keeps the copy below within cid_buf.
    if (!r.u8(&len) || len == 0 || len > FNR_MAX_CID_LEN || !r.bytes(len, &cid) ||
        !r.bytes(FNR_RESET_TOKEN_LEN, &token)) {
        return FNR_EPROTO;
    }
    *f = {};
    // The record was zeroed just before, so the bytes of cid_buf behind a short CID are 0 rather
    // than left over from earlier use.
    f->cid.cid_len = len;
    std::memcpy(f->cid.cid_buf, cid, len);
    f->cid.cid_seq_num = seq;
    std::memcpy(f->cid.sr_token, token, FNR_RESET_TOKEN_LEN);
    f->retire_prior_to = retire_prior_to;
    return static_cast<int>(r.p - p);
}

int fnr_parse_path_challenge_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_data_t *f)
{
    return parse_path_data(p, end, f);
}

int fnr_parse_path_response_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_data_t *f)
{
    return parse_path_data(p, end, f);
}

int fnr_parse_conn_close_frame(const uint8_t *p, const uint8_t *end, fnr_frame_conn_close_t *f)
{
    Reader r{p, end};
    uint8_t type;
    uint64_t code, frame_type = 0, reason_len;
    if (!r.type_byte(&type) || !r.varint(&code)) {
        return FNR_EMALFORMED;
    }
    bool app = type == FNR_FRAME_CODE_CONNECTION_CLOSE_APP;
    // The application form has no Frame Type field. Reading one there would take the reason length
    // for it, so frame_type keeps its initial 0.
    if (!app && !r.varint(&frame_type)) {
        return FNR_EMALFORMED;
    }
    if (!r.varint(&reason_len)) {
        return FNR_EMALFORMED;
    }
    const uint8_t *reason;
    if (!r.bytes(reason_len, &reason)) {
        return FNR_EFRAME;
    }
    *f = {code, frame_type, static_cast<uint8_t>(app), reason_len, reason};
    return static_cast<int>(r.p - p);
}

int fnr_parse_datagram_frame(const uint8_t *p, const uint8_t *end, uint64_t max_frame_size,
                             fnr_frame_datagram_t *f)
{
    Reader r{p, end};
    uint8_t type;
    uint64_t length;
    if (!r.type_byte(&type)) {
        return FNR_EMALFORMED;
    }
    // The lowest type bit is the only difference between 0x30 and 0x31.
    bool has_len = (type & 0x01) != 0;
    if (has_len) {
        if (!r.varint(&length)) {
            return FNR_EMALFORMED;
        }
    } else {
        length = r.left();
    }
    const uint8_t *data;
    if (!r.bytes(length, &data)) {
        return FNR_EFRAME;
    }
    // The limit applies to the whole frame, not just the data. With a two-byte Length, 1000 data
    // bytes make 1003, which a limit of 1002 refuses; the same data without Length makes 1001 and
    // passes.
    uint64_t frame_size = static_cast<uint64_t>(r.p - p);
    if (frame_size > max_frame_size) {
        return FNR_EPROTO;
    }
    *f = {length, data, static_cast<uint8_t>(has_len)};
    return static_cast<int>(frame_size);
}
