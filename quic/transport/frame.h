// Frame codec, RFC 9000 frames and the RFC 9221 DATAGRAM frame.
//
// The codec is pure: generators write one frame into a caller's buffer [p, end) and return the
// bytes written, parsers read one frame from [p, end) (p at the frame's type) into a plain
// record and return the bytes consumed. Nothing here knows packets, connections or logs; the
// frame writers and frame processing wrap these functions, set the frame-type bits in their
// packet records and log.
//
// Common rules:
// - A generator returns the frame's length (>= 0) or a negative code; on a negative code no
//   complete frame was written and the caller's used size must not move. -600 means the frame
//   does not fit; -611 a field that cannot be encoded (a value above 2^62 - 1, a bad CID
//   length, ranges out of order).
// - Generators write the shortest varint form except where a function names a fixed form.
// - A parser never reads at or past end. It returns the bytes consumed (> 0) or a negative code;
//   a varint running past end gives -601. Every parser failure that the processing layer does
//   not map itself is a FRAME_ENCODING_ERROR (0x07) on the wire.
// - The three ACK generators may use 16 bytes beyond the packet's free room: their caller
//   passes end = free end + 16.
// - Data pointers in parsed records point into the parser's input; nothing is copied.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/common/varint.h"
#include "quic/include/fnr_types.h"

// ---- frame-type bits ---------------------------------------------------------------------------

// Bit numbers of a packet's 64-bit frame-type set. The bit is also the index into the name
// table (fnr_frame_type_bit_name). ACK and ACK_EXT share bit 2; PATH_STATUS, Extension,
// FEC_SID and FEC_REPAIR are named but set by no frame of this stack.
enum fnr_frame_type_bit_t : uint32_t {
    FNR_FRAME_TYPE_PADDING = 0,
    FNR_FRAME_TYPE_PING = 1,
    FNR_FRAME_TYPE_ACK = 2,
    FNR_FRAME_TYPE_RESET_STREAM = 3,
    FNR_FRAME_TYPE_STOP_SENDING = 4,
    FNR_FRAME_TYPE_CRYPTO = 5,
    FNR_FRAME_TYPE_NEW_TOKEN = 6,
    FNR_FRAME_TYPE_STREAM = 7,
    FNR_FRAME_TYPE_MAX_DATA = 8,
    FNR_FRAME_TYPE_MAX_STREAM_DATA = 9,
    FNR_FRAME_TYPE_MAX_STREAMS = 10,
    FNR_FRAME_TYPE_DATA_BLOCKED = 11,
    FNR_FRAME_TYPE_STREAM_DATA_BLOCKED = 12,
    FNR_FRAME_TYPE_STREAMS_BLOCKED = 13,
    FNR_FRAME_TYPE_NEW_CONNECTION_ID = 14,
    FNR_FRAME_TYPE_RETIRE_CONNECTION_ID = 15,
    FNR_FRAME_TYPE_PATH_CHALLENGE = 16,
    FNR_FRAME_TYPE_PATH_RESPONSE = 17,
    FNR_FRAME_TYPE_CONNECTION_CLOSE = 18,
    FNR_FRAME_TYPE_HANDSHAKE_DONE = 19,
    FNR_FRAME_TYPE_ACK_MP = 20,
    FNR_FRAME_TYPE_PATH_ABANDON = 21,
    FNR_FRAME_TYPE_PATH_STATUS = 22,
    FNR_FRAME_TYPE_PATH_STANDBY = 23,
    FNR_FRAME_TYPE_PATH_AVAILABLE = 24,
    FNR_FRAME_TYPE_MP_NEW_CONN_ID = 25,
    FNR_FRAME_TYPE_MP_RETIRE_CONN_ID = 26,
    FNR_FRAME_TYPE_MAX_PATH_ID = 27,
    FNR_FRAME_TYPE_PATH_FROZEN = 28,
    FNR_FRAME_TYPE_DATAGRAM = 29,
    FNR_FRAME_TYPE_EXTENSION = 30,
    FNR_FRAME_TYPE_FEC_SID = 31,
    FNR_FRAME_TYPE_FEC_REPAIR = 32,
    FNR_FRAME_TYPE_PATHS_BLOCKED = 33,
    FNR_FRAME_TYPE_PATH_CIDS_BLOCKED = 34,
    FNR_FRAME_TYPE_NUM = 35,
};

// The set holding only the given bit.
constexpr uint64_t fnr_frame_type_mask(fnr_frame_type_bit_t bit) { return 1ULL << bit; }

// Bits that do not make a packet ack-eliciting: PADDING, ACK, CONNECTION_CLOSE and ACK_MP.
#define FNR_FRAME_TYPES_NOT_ACK_ELICITING 0x140005ULL

// fnr_frame_types_ack_eliciting: whether a packet with this frame-type set elicits an
// acknowledgement (any bit other than PADDING, ACK, CONNECTION_CLOSE and ACK_MP).
constexpr bool fnr_frame_types_ack_eliciting(uint64_t set)
{
    return (set & ~FNR_FRAME_TYPES_NOT_ACK_ELICITING) != 0;
}

// fnr_frame_type_bit_name: the name of a bit ("PADDING", "ACK_MP", ...), "" for bits at or above
// FNR_FRAME_TYPE_NUM.
const char *fnr_frame_type_bit_name(uint32_t bit);

// fnr_frame_type_to_str: writes the names of the set's bits in bit order, each followed by one
// blank, into buf (size bytes, always NUL-terminated when size > 0) and returns buf. Stops after
// the first name that does not fit completely, which is cut short. Engines pass their 128-byte
// scratch buffer; the text serves log lines only.
const char *fnr_frame_type_to_str(char *buf, size_t size, uint64_t set);

// ---- wire codes --------------------------------------------------------------------------------

inline constexpr uint64_t FNR_FRAME_CODE_PADDING = 0x00;
inline constexpr uint64_t FNR_FRAME_CODE_PING = 0x01;
inline constexpr uint64_t FNR_FRAME_CODE_ACK = 0x02;
inline constexpr uint64_t FNR_FRAME_CODE_ACK_ECN = 0x03;
inline constexpr uint64_t FNR_FRAME_CODE_RESET_STREAM = 0x04;
inline constexpr uint64_t FNR_FRAME_CODE_STOP_SENDING = 0x05;
inline constexpr uint64_t FNR_FRAME_CODE_CRYPTO = 0x06;
inline constexpr uint64_t FNR_FRAME_CODE_NEW_TOKEN = 0x07;
inline constexpr uint64_t FNR_FRAME_CODE_STREAM = 0x08;      // 0x08 to 0x0f with OFF, LEN, FIN
inline constexpr uint64_t FNR_FRAME_CODE_STREAM_MAX = 0x0f;
inline constexpr uint64_t FNR_FRAME_CODE_MAX_DATA = 0x10;
inline constexpr uint64_t FNR_FRAME_CODE_MAX_STREAM_DATA = 0x11;
inline constexpr uint64_t FNR_FRAME_CODE_MAX_STREAMS_BIDI = 0x12;
inline constexpr uint64_t FNR_FRAME_CODE_MAX_STREAMS_UNI = 0x13;
inline constexpr uint64_t FNR_FRAME_CODE_DATA_BLOCKED = 0x14;
inline constexpr uint64_t FNR_FRAME_CODE_STREAM_DATA_BLOCKED = 0x15;
inline constexpr uint64_t FNR_FRAME_CODE_STREAMS_BLOCKED_BIDI = 0x16;
inline constexpr uint64_t FNR_FRAME_CODE_STREAMS_BLOCKED_UNI = 0x17;
inline constexpr uint64_t FNR_FRAME_CODE_NEW_CONNECTION_ID = 0x18;
inline constexpr uint64_t FNR_FRAME_CODE_RETIRE_CONNECTION_ID = 0x19;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_CHALLENGE = 0x1a;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_RESPONSE = 0x1b;
inline constexpr uint64_t FNR_FRAME_CODE_CONNECTION_CLOSE = 0x1c;
inline constexpr uint64_t FNR_FRAME_CODE_CONNECTION_CLOSE_APP = 0x1d;
inline constexpr uint64_t FNR_FRAME_CODE_HANDSHAKE_DONE = 0x1e;
inline constexpr uint64_t FNR_FRAME_CODE_DATAGRAM = 0x30;
inline constexpr uint64_t FNR_FRAME_CODE_DATAGRAM_LEN = 0x31;

// STREAM type bits.
#define FNR_STREAM_FRAME_OFF 0x04
#define FNR_STREAM_FRAME_LEN 0x02
#define FNR_STREAM_FRAME_FIN 0x01

// Transport error codes the codec's callers send for it.
#define FNR_TRANS_ERR_FRAME_ENCODING 0x07
#define FNR_TRANS_ERR_APPLICATION 0x0c

// The most ACK ranges a generator writes and a parser keeps.
#define FNR_MAX_ACK_RANGE_CNT 64

// ---- records -----------------------------------------------------------------------------------

// One inclusive packet-number range.
struct fnr_ack_range_t {
    uint64_t low;
    uint64_t high;
};

// One decoded ACK, ACK_MP or ACK_EXT, as send control consumes it.
struct fnr_ack_info_t {
    uint32_t pns;                                    // fnr_pkt_num_space_t of the carrying packet
    uint64_t path_id;                                // 0 for ACK and ACK_EXT
    uint32_t n_ranges;                               // valid entries of ranges, 1 to 64
    fnr_ack_range_t ranges[FNR_MAX_ACK_RANGE_CNT];   // entry 0 holds the largest, then lower
    uint64_t ack_delay;                              // microseconds (field << peer exponent)
    uint64_t largest_ack;                            // the frame's Largest Acknowledged
};

// A parsed ACK (and the ACK part of ACK_MP and ACK_EXT), with what the wire held beyond the info.
struct fnr_frame_ack_t {
    fnr_ack_info_t info;
    uint64_t ack_delay_field;   // ACK Delay as on the wire, unshifted
    uint64_t range_count;       // ACK Range Count as on the wire (ranges after the first)
    uint8_t ranges_truncated;   // more than 64 ranges arrived; the first 64 are kept
    uint8_t has_ecn;            // ECN-count variant
    uint64_t ect0;
    uint64_t ect1;
    uint64_t ecn_ce;
};

// ECN counts for an ECN-count ACK variant.
struct fnr_ack_ecn_t {
    uint64_t ect0;
    uint64_t ect1;
    uint64_t ecn_ce;
};

struct fnr_frame_reset_stream_t {
    uint64_t stream_id;
    uint64_t app_error_code;
    uint64_t final_size;
};

struct fnr_frame_stop_sending_t {
    uint64_t stream_id;
    uint64_t app_error_code;
};

struct fnr_frame_crypto_t {
    uint64_t offset;
    uint64_t length;
    const uint8_t *data;        // into the input; NULL when length is 0
};

struct fnr_frame_new_token_t {
    uint64_t length;
    const uint8_t *token;       // into the input
};

struct fnr_frame_stream_t {
    uint64_t stream_id;
    uint64_t offset;            // 0 without OFF
    uint64_t length;
    const uint8_t *data;        // into the input; NULL when length is 0
    uint8_t fin;
};

// MAX_DATA, DATA_BLOCKED, MAX_PATH_ID, PATHS_BLOCKED, RETIRE_CONNECTION_ID.
struct fnr_frame_value_t {
    uint64_t value;
};

// MAX_STREAM_DATA, STREAM_DATA_BLOCKED.
struct fnr_frame_stream_value_t {
    uint64_t stream_id;
    uint64_t value;
};

// MAX_STREAMS, STREAMS_BLOCKED.
struct fnr_frame_streams_t {
    uint64_t value;
    uint8_t bidi;               // 1 for 0x12 / 0x16
};

struct fnr_frame_new_conn_id_t {
    fnr_cid_t cid;              // length, bytes, sequence number and reset token
    uint64_t retire_prior_to;
};

struct fnr_frame_path_data_t {
    uint8_t data[8];
};

struct fnr_frame_conn_close_t {
    uint64_t error_code;
    uint64_t frame_type;        // 0x1c only; 0 for 0x1d
    uint8_t is_application;     // 1 for 0x1d
    uint64_t reason_len;
    const uint8_t *reason;      // into the input
};

struct fnr_frame_datagram_t {
    uint64_t length;
    const uint8_t *data;        // into the input; NULL when length is 0
    uint8_t has_len;            // type 0x31
};

// ---- generators --------------------------------------------------------------------------------

// fnr_padding_target: the size a packet's frames are padded to (the AEAD tag comes on top):
// 1184 bytes, so that the datagram has 1200, or the usable size for a packet of an active
// path-MTU probe (a packet carrying PATH_CHALLENGE or PATH_RESPONSE, or marked as a PMTUD probe,
// while probing is active): such a probe is exactly as large on the wire as a full packet of the
// size it tests. (Padded 16 bytes beyond it, a probe tested a size the packets never reach, and
// the search ended that far below what the path carries.)
constexpr size_t fnr_padding_target(bool pmtud_probe_packet, size_t usable_size)
{
    return pmtud_probe_packet ? usable_size : 1184;
}

// fnr_gen_padding_frame: fills buf[used, target) with zero bytes when used < target. Returns the
// bytes added (0 when used >= target). -600 when target exceeds capacity (nothing written).
[[nodiscard]] int fnr_gen_padding_frame(uint8_t *buf, size_t used, size_t target, size_t capacity);

// fnr_gen_padding_frame_with_len: appends len zero bytes at buf + used. Returns len, or 0 when
// used is already limit. -662 when used + len exceeds limit (nothing written); limit must not
// exceed the buffer's capacity.
[[nodiscard]] int fnr_gen_padding_frame_with_len(uint8_t *buf, size_t used, size_t len, size_t limit);

// fnr_gen_ping_frame: 0x01. -600 without room.
[[nodiscard]] int fnr_gen_ping_frame(uint8_t *p, const uint8_t *end);

// fnr_ack_delay_field: the ACK Delay field for an ACK sent at now whose largest packet arrived
// at largest_recv_time: (now - largest_recv_time) >> exponent, 0 when now is earlier.
uint64_t fnr_ack_delay_field(uint64_t now, uint64_t largest_recv_time, uint32_t exponent);

// fnr_gen_ack_frame: an ACK of the receive-record ranges (highest first) with the given ACK
// Delay field. Type 0x03 with the counts when ecn is not NULL (the stack passes zero counts
// when its ECN-in-ACK setting is on), else 0x02. Writes at most 64 ranges; the range count is
// one byte. *has_gap = 1 when more than one range was written; *largest_ack = the first range's
// high end. Either out pointer may be NULL.
// Returns the length; -602 when n_ranges is 0; -611 when the ranges are not disjoint, descending
// and separated by at least one missing number, or a value is above 2^62 - 1; -600 when any part
// does not fit (no partial frame).
[[nodiscard]] int fnr_gen_ack_frame(uint8_t *p, const uint8_t *end, const fnr_ack_range_t *ranges,
                                    size_t n_ranges, uint64_t ack_delay_field, const fnr_ack_ecn_t *ecn,
                                    uint8_t *has_gap, uint64_t *largest_ack);

// fnr_gen_reset_stream_frame, fnr_gen_stop_sending_frame: fields in RFC order. -600 when the
// frame does not fit; -611 for an unencodable value.
[[nodiscard]] int fnr_gen_reset_stream_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id,
                                             uint64_t app_error_code, uint64_t final_size);
[[nodiscard]] int fnr_gen_stop_sending_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id,
                                             uint64_t app_error_code);

// fnr_crypto_frame_header_size: 1 + varint length of offset + varint length of length.
constexpr size_t fnr_crypto_frame_header_size(uint64_t offset, uint64_t length)
{
    return 1 + fnr_varint_len(offset) + fnr_varint_len(length);
}

// fnr_gen_crypto_frame: 0x06, Offset, Length, data. The Length field has the width of the
// shortest form of size even when fewer bytes fit; *written = the data bytes written,
// min(size, room - header). Returns the length; -600 when the header and one data byte do not
// fit; -611 when offset + size exceeds 2^62 - 1.
[[nodiscard]] int fnr_gen_crypto_frame(uint8_t *p, const uint8_t *end, uint64_t offset, const uint8_t *data,
                                       size_t size, size_t *written);

// fnr_gen_new_token_frame: 0x07, Length, token. -600 when it does not all fit (checked before
// anything is written); -611 for an empty token.
[[nodiscard]] int fnr_gen_new_token_frame(uint8_t *p, const uint8_t *end, const uint8_t *token, size_t length);

// Where a generated STREAM frame sits, so that a later write may extend it in place.
struct fnr_stream_frame_layout_t {
    size_t type_offset;         // offset of the type byte from p (always 0)
    size_t len_offset;          // offset of the 2-byte Length field from p; 0 when none
    uint8_t has_len;            // the frame carries a Length field
    uint8_t fin;                // the FIN bit was written
    uint8_t stream_full;        // no Length: the frame runs to the end of the packet, which
                                // takes no further frame (FNR_POF_STREAM_FULL)
};

// Largest data length a 2-byte Length field holds.
#define FNR_STREAM_FRAME_MAX_2BYTE_LEN 0x3fff

// fnr_gen_stream_frame: a new STREAM frame for stream_id at offset. Data frames always carry a
// 2-byte Length field (so they can be extended) and hold min(size, room - header - 2, 16383)
// bytes; the FIN bit is kept only when all data fit. A FIN-only frame (size 0) gets LEN with a
// one-byte Length of 0 when the room exceeds its header, else no Length (layout->stream_full).
// *written = data bytes written; layout may be NULL.
// Returns the frame's length; -600 when the header does not fit or no data byte fits; -611 for
// size 0 without fin, or offset + size above 2^62 - 1.
[[nodiscard]] int fnr_gen_stream_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id, uint64_t offset,
                                       bool fin, const uint8_t *data, size_t size, size_t *written,
                                       fnr_stream_frame_layout_t *layout);

// fnr_stream_frame_extend: appends data to the STREAM frame at frame (the last frame in the
// buffer, ending at p), whose Length field is at frame + len_offset. Only a 2-byte Length field
// (first byte & 0xc0 == 0x40) can be extended. FIN with size 0 sets the frame's FIN bit and
// returns 0. Otherwise n = min(end - p, size, room left in the Length field) bytes are appended,
// the Length field is rewritten, and the FIN bit is set when fin was asked and all data fit.
// *written = n; *fin_set = whether the FIN bit is now set (either may be NULL).
// Returns n (bytes appended); -611 when the frame cannot be extended (no 2-byte Length field, not
// a STREAM type, or size 0 without fin); -600 when no byte fits.
[[nodiscard]] int fnr_stream_frame_extend(uint8_t *frame, size_t len_offset, uint8_t *p, const uint8_t *end,
                                          bool fin, const uint8_t *data, size_t size, size_t *written,
                                          uint8_t *fin_set);

// Single-value and stream-value frames. -600 when the frame does not fit; -611 for an
// unencodable value.
[[nodiscard]] int fnr_gen_max_data_frame(uint8_t *p, const uint8_t *end, uint64_t max_data);
[[nodiscard]] int fnr_gen_max_stream_data_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id,
                                                uint64_t max_data);
// 0x12 when bidi, else 0x13.
[[nodiscard]] int fnr_gen_max_streams_frame(uint8_t *p, const uint8_t *end, uint64_t count, bool bidi);
[[nodiscard]] int fnr_gen_data_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t limit);
[[nodiscard]] int fnr_gen_stream_data_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t stream_id,
                                                    uint64_t limit);
// 0x16 when bidi, else 0x17.
[[nodiscard]] int fnr_gen_streams_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t limit, bool bidi);
[[nodiscard]] int fnr_gen_retire_conn_id_frame(uint8_t *p, const uint8_t *end, uint64_t sequence);

// fnr_gen_new_conn_id_frame: 0x18, the CID's sequence number, Retire Prior To, Length (1 byte),
// the CID, the 16-byte stateless-reset token: reset_token, or the CID's own sr_token when NULL
// (the token is never left out, since a frame without it is malformed).
// -611 when the CID length is 0 or above 20 or a value is unencodable; -600 when it does not fit.
[[nodiscard]] int fnr_gen_new_conn_id_frame(uint8_t *p, const uint8_t *end, const fnr_cid_t *cid,
                                            uint64_t retire_prior_to, const uint8_t *reset_token);

// fnr_gen_path_challenge_frame, fnr_gen_path_response_frame: type and the 8 bytes as given.
// -600 when fewer than 9 bytes of room remain.
[[nodiscard]] int fnr_gen_path_challenge_frame(uint8_t *p, const uint8_t *end, const uint8_t data[8]);
[[nodiscard]] int fnr_gen_path_response_frame(uint8_t *p, const uint8_t *end, const uint8_t data[8]);

// fnr_conn_close_frame_form: the form a CONNECTION_CLOSE takes in a packet of pkt_type.
// Transport errors (RFC codes, TLS alerts 0x100 + alert, the stack's own codes) use 0x1c;
// application errors use 0x1d, except in Initial and Handshake packets, where an application
// close becomes 0x1c with APPLICATION_ERROR (0x0c) so that the application's code is not
// disclosed before the handshake (RFC 9000 section 10.2.3). Returns true for the application
// form; *wire_error_code receives the code to write.
bool fnr_conn_close_frame_form(bool is_application, fnr_pkt_type_t pkt_type, uint64_t error_code,
                               uint64_t *wire_error_code);

// fnr_gen_conn_close_frame: 0x1d (Error Code, Reason Phrase Length, reason) when is_application,
// else 0x1c (Error Code, Frame Type, Reason Phrase Length, reason). The stack passes no reason
// (reason NULL, length 0). -600 when it does not fit; -611 for an unencodable value.
[[nodiscard]] int fnr_gen_conn_close_frame(uint8_t *p, const uint8_t *end, uint64_t error_code,
                                           bool is_application, uint64_t frame_type, const uint8_t *reason,
                                           size_t reason_len);

// fnr_gen_handshake_done_frame: 0x1e. -600 without room.
[[nodiscard]] int fnr_gen_handshake_done_frame(uint8_t *p, const uint8_t *end);

// fnr_gen_datagram_frame: always type 0x31 with a 2-byte Length field, then the data; the
// length is length + 3. -600 when the room is below length + 3; -611 when p is NULL or length
// exceeds what a 2-byte Length holds (16383).
[[nodiscard]] int fnr_gen_datagram_frame(uint8_t *p, const uint8_t *end, const uint8_t *data, size_t length);
// fnr_gen_datagram_frame_iov: the same with the data gathered from count pieces, length bytes in
// all (each piece copied once, straight into the frame).
[[nodiscard]] int fnr_gen_datagram_frame_iov(uint8_t *p, const uint8_t *end, const struct iovec *parts, size_t count,
                                             size_t length);

// ---- parsers -----------------------------------------------------------------------------------
// Each takes p at the frame's type and returns the bytes consumed or a negative code.

// fnr_parse_padding_frame: the 0x00 type byte and every following 0x00 byte before end.
[[nodiscard]] int fnr_parse_padding_frame(const uint8_t *p, const uint8_t *end);

// fnr_parse_ping_frame, fnr_parse_handshake_done_frame: the type byte.
[[nodiscard]] int fnr_parse_ping_frame(const uint8_t *p, const uint8_t *end);
[[nodiscard]] int fnr_parse_handshake_done_frame(const uint8_t *p, const uint8_t *end);

// fnr_parse_ack_frame: ACK 0x02 or 0x03. info->pns = pns, path_id 0, ack_delay = the field
// shifted left by the peer's ack_delay_exponent (saturating). Keeps the first 64 ranges and
// reads and checks the rest (ack->ranges_truncated set). ECN counts are read into ack.
// -601 for a truncated frame or a range whose numbers would go below zero (First ACK Range
// above Largest Acknowledged, or a Gap or ACK Range Length reaching past packet number 0):
// a FRAME_ENCODING_ERROR.
[[nodiscard]] int fnr_parse_ack_frame(const uint8_t *p, const uint8_t *end, uint32_t pns,
                                      uint32_t peer_ack_delay_exponent, fnr_frame_ack_t *ack);

[[nodiscard]] int fnr_parse_reset_stream_frame(const uint8_t *p, const uint8_t *end, fnr_frame_reset_stream_t *f);
[[nodiscard]] int fnr_parse_stop_sending_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stop_sending_t *f);

// fnr_parse_crypto_frame: -636 when the data runs past end or offset + length exceeds
// 2^62 - 1.
[[nodiscard]] int fnr_parse_crypto_frame(const uint8_t *p, const uint8_t *end, fnr_frame_crypto_t *f);

// fnr_parse_new_token_frame: -614 for a zero length; -636 when the token runs past end.
[[nodiscard]] int fnr_parse_new_token_frame(const uint8_t *p, const uint8_t *end, fnr_frame_new_token_t *f);

// fnr_parse_stream_frame: types 0x08-0x0f. Without LEN the data runs to end. -636 when Length
// exceeds the bytes left, or when offset + length exceeds 2^62 - 1 (the caller raises
// FRAME_ENCODING_ERROR).
[[nodiscard]] int fnr_parse_stream_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stream_t *f);

// One value: MAX_DATA, DATA_BLOCKED, RETIRE_CONNECTION_ID.
[[nodiscard]] int fnr_parse_max_data_frame(const uint8_t *p, const uint8_t *end, uint64_t *max_data);
[[nodiscard]] int fnr_parse_data_blocked_frame(const uint8_t *p, const uint8_t *end, uint64_t *limit);
[[nodiscard]] int fnr_parse_retire_conn_id_frame(const uint8_t *p, const uint8_t *end, uint64_t *sequence);
// Stream id and value.
[[nodiscard]] int fnr_parse_max_stream_data_frame(const uint8_t *p, const uint8_t *end, fnr_frame_stream_value_t *f);
[[nodiscard]] int fnr_parse_stream_data_blocked_frame(const uint8_t *p, const uint8_t *end,
                                                      fnr_frame_stream_value_t *f);
// Value and direction (0x12 / 0x16 bidirectional). Values above 2^60 are the caller's check.
[[nodiscard]] int fnr_parse_max_streams_frame(const uint8_t *p, const uint8_t *end, fnr_frame_streams_t *f);
[[nodiscard]] int fnr_parse_streams_blocked_frame(const uint8_t *p, const uint8_t *end, fnr_frame_streams_t *f);

// fnr_parse_new_conn_id_frame: Sequence Number, Retire Prior To, Length, CID, token. -614 for a
// missing Length byte, a Length of 0 or above 20 (FRAME_ENCODING_ERROR), or a CID or token
// running past end. Retire Prior To above Sequence Number is the caller's check.
[[nodiscard]] int fnr_parse_new_conn_id_frame(const uint8_t *p, const uint8_t *end, fnr_frame_new_conn_id_t *f);

// fnr_parse_path_challenge_frame, fnr_parse_path_response_frame: -601 when fewer than 9 bytes
// remain.
[[nodiscard]] int fnr_parse_path_challenge_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_data_t *f);
[[nodiscard]] int fnr_parse_path_response_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_data_t *f);

// fnr_parse_conn_close_frame: 0x1c or 0x1d; the reason phrase is pointed at, not copied.
// -636 when the reason phrase runs past end.
[[nodiscard]] int fnr_parse_conn_close_frame(const uint8_t *p, const uint8_t *end, fnr_frame_conn_close_t *f);

// fnr_parse_datagram_frame: 0x31 carries a Length (-636 when it exceeds the bytes left); 0x30
// runs to end. -614 when type byte + Length field + data exceeds max_frame_size (the local
// max_datagram_frame_size; the caller raises PROTOCOL_VIOLATION).
[[nodiscard]] int fnr_parse_datagram_frame(const uint8_t *p, const uint8_t *end, uint64_t max_frame_size,
                                           fnr_frame_datagram_t *f);
