// HTTP/3 frames: the writers, the resumable frame parser and SETTINGS.
//
// Every frame is a varint type, a varint payload length and exactly that many payload bytes;
// every integer is a QUIC varint, written in its shortest form. Writers build their bytes in new
// byte buffers and append them to a send-buffer list that the stream layer flushes; nothing here
// touches a socket or a QUIC stream.
//
// The parser is fed whatever bytes the QUIC stream delivers, in pieces of any size, one frame at a
// time. It keeps the frame header and the small payloads (SETTINGS, PUSH_PROMISE, the one-varint
// frames) itself, and leaves the payload of DATA and HEADERS to the stream layer, which reads those
// bytes directly, advances `consumed` and resets the parser once the frame is done. After a
// finished frame (state FINISHED) or any error the parser must be reset before it is fed again.
//
// Bounds: the parser never reads past the bytes it is given nor, except for BIDI_STREAM_TYPE
// (whose frame simply ends with its varint), past the frame's own length. SETTINGS payloads are
// kept up to 4096 bytes, PUSH_PROMISE field sections up to 262144; the stream layer may also cap
// HEADERS frames (max_headers_len) so that an oversized section is refused from its frame header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/buf_list.h"
#include "quic/common/byte_buf.h"
#include "quic/common/log.h"
#include "quic/common/varint.h"
#include "quic/include/fnr_h3.h"

// Frame types.
enum fnr_h3_frame_type_t : uint64_t {
    FNR_H3_FRAME_DATA = 0x00,
    FNR_H3_FRAME_HEADERS = 0x01,
    FNR_H3_FRAME_CANCEL_PUSH = 0x03,
    FNR_H3_FRAME_SETTINGS = 0x04,
    FNR_H3_FRAME_PUSH_PROMISE = 0x05,
    FNR_H3_FRAME_GOAWAY = 0x07,
    FNR_H3_FRAME_MAX_PUSH_ID = 0x0d,
    FNR_H3_FRAME_BIDI_STREAM_TYPE = 0x20, // first frame of a bidirectional stream, bytestream extension only
};

// Kinds carried by BIDI_STREAM_TYPE.
enum : uint64_t {
    FNR_H3_BIDI_STREAM_TYPE_REQUEST = 0,
    FNR_H3_BIDI_STREAM_TYPE_BYTESTREAM = 1,
};

// SETTINGS identifiers this stack sends or applies.
enum : uint64_t {
    FNR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY = 0x01,
    FNR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE = 0x06,
    FNR_H3_SETTINGS_QPACK_BLOCKED_STREAMS = 0x07,
    FNR_H3_SETTINGS_ENABLE_CONNECT_PROTOCOL = 0x08,
    FNR_H3_SETTINGS_H3_DATAGRAM = 0x33,
};

#define FNR_H3_SETTINGS_PAYLOAD_MAX 4096        // longest SETTINGS payload accepted
#define FNR_H3_PUSH_PROMISE_SECTION_MAX 0x40000 // longest PUSH_PROMISE field section accepted

// The library defaults: 32768, 0, 16384, 16384, 64, 0, 1.
extern const fnr_h3_conn_settings_t fnr_h3_default_settings;

// fnr_h3_settings_init_peer: the peer record before the peer's SETTINGS arrive: all ones (no limit
// known) in the first five fields, 0 in enable_connect_protocol and h3_datagram.
void fnr_h3_settings_init_peer(fnr_h3_conn_settings_t *settings);

// ---- writers ---------------------------------------------------------------------------------
//
// Each appends the frame's buffers to list and sets the FIN flag of the last one it appends to fin
// (0 or 1). Each returns 0; -611 (FNR_EPARAM) for a missing argument or an integer above 2^62 - 1
// (nothing appended); -603 (FNR_ENOMEM) when a buffer cannot be allocated (nothing appended); or
// -1, the list's out-of-memory result, when a buffer cannot be appended (the frame's own buffers
// are freed and the list is left as it was).

// fnr_h3_frame_write_headers: a HEADERS frame around the encoded field section in `section`: a new
// buffer holding the type and the section's length, then `section` itself, which the list takes
// over (FIN on `section`). On every failure `section` stays the caller's and nothing of the frame
// stays in the list.
[[nodiscard]] int fnr_h3_frame_write_headers(fnr_buf_list_t *list, fnr_byte_buf_t *section, uint8_t fin);

// fnr_h3_frame_write_data: one buffer holding a DATA frame with a copy of the len bytes of data.
[[nodiscard]] int fnr_h3_frame_write_data(fnr_buf_list_t *list, const uint8_t *data, size_t len, uint8_t fin);

// fnr_h3_frame_write_settings: one buffer holding the SETTINGS frame of settings: (0x06,
// max_field_section_size), (0x01, qpack_dec_max_table_capacity), (0x07, qpack_blocked_streams),
// then (0x08, 1) when enable_connect_protocol is non-zero and (0x33, 1) when h3_datagram is.
[[nodiscard]] int fnr_h3_frame_write_settings(fnr_buf_list_t *list, const fnr_h3_conn_settings_t *settings,
                                              uint8_t fin);

// fnr_h3_frame_write_goaway: one buffer holding a GOAWAY frame carrying stream_id.
[[nodiscard]] int fnr_h3_frame_write_goaway(fnr_buf_list_t *list, uint64_t stream_id, uint8_t fin);

// fnr_h3_frame_write_bidi_stream_type: one buffer holding a BIDI_STREAM_TYPE frame carrying kind.
[[nodiscard]] int fnr_h3_frame_write_bidi_stream_type(fnr_buf_list_t *list, uint64_t kind, uint8_t fin);

// fnr_h3_frame_write_cancel_push, fnr_h3_frame_write_max_push_id: one buffer holding a CANCEL_PUSH
// or MAX_PUSH_ID frame carrying push_id.
[[nodiscard]] int fnr_h3_frame_write_cancel_push(fnr_buf_list_t *list, uint64_t push_id, uint8_t fin);
[[nodiscard]] int fnr_h3_frame_write_max_push_id(fnr_buf_list_t *list, uint64_t push_id, uint8_t fin);

// fnr_h3_frame_write_push_promise: a PUSH_PROMISE frame: a new buffer holding the type, the length
// (push ID varint plus section) and push_id, then `section`, taken over as in
// fnr_h3_frame_write_headers.
[[nodiscard]] int fnr_h3_frame_write_push_promise(fnr_buf_list_t *list, uint64_t push_id, fnr_byte_buf_t *section,
                                                  uint8_t fin);

// ---- parser ----------------------------------------------------------------------------------

enum fnr_h3_frm_state_t : uint32_t {
    FNR_H3_FRM_STATE_TYPE = 0,     // reading the frame type
    FNR_H3_FRM_STATE_LEN = 1,      // reading the payload length
    FNR_H3_FRM_STATE_PAYLOAD = 2,  // inside the payload
    FNR_H3_FRM_STATE_FINISHED = 3, // the frame is complete; reset before the next one
};

// Payload state of the frames the parser keeps itself. Only the member of the current frame's
// type is in use; the others stay zero.
struct fnr_h3_frame_payload_t {
    // CANCEL_PUSH, GOAWAY, MAX_PUSH_ID, BIDI_STREAM_TYPE: the frame's one integer (value, once the
    // frame is FINISHED).
    fnr_varint_reader_t vint;
    // SETTINGS: the whole payload once FINISHED (owned; fnr_h3_frame_parse_reset frees it).
    fnr_byte_buf_t *settings;
    // PUSH_PROMISE: the push ID, the field section (owned, whole once FINISHED) and the stage
    // (0 reading the push ID, 1 collecting the section).
    struct {
        fnr_varint_reader_t push_id;
        fnr_byte_buf_t *section;
        uint8_t stage;
    } push_promise;
};

struct fnr_h3_frame_parser_t {
    fnr_h3_frm_state_t state;
    uint64_t frame_type;   // all ones until a type has been read
    uint64_t frame_len;
    uint64_t consumed;     // payload bytes consumed; the stream layer advances it for DATA and HEADERS
    fnr_h3_frame_payload_t payload;
    fnr_varint_reader_t reader; // frame type and length, split across calls
    // Longest HEADERS payload accepted (0: no limit). Set by the stream layer from its local
    // max_field_section_size plus framing; kept by fnr_h3_frame_parse_reset.
    uint64_t max_headers_len;
};

// fnr_h3_frame_parser_init: a parser with nothing held, before its first frame (as after a reset),
// with the given HEADERS limit (0: none).
void fnr_h3_frame_parser_init(fnr_h3_frame_parser_t *parser, uint64_t max_headers_len);

// fnr_h3_frame_parse: consumes as much of the len bytes of data as the current frame needs: the
// frame header, then the payload of every type except DATA and HEADERS, whose payload is left to
// the caller. Returns the count consumed (0 to len); the state says where the frame stands. A frame
// of length 0 (other than DATA and HEADERS) is FINISHED as soon as its header is complete.
// Returns -813 (FNR_H3_EFRAME) for NULL data with a length, a parser already FINISHED, or
// malformed input: a one-varint frame whose varint does not fill its length exactly, a SETTINGS
// length above 4096, a PUSH_PROMISE whose push ID does not fit its length or whose section is
// above 262144 bytes, a buffer that cannot be allocated. Returns -823 (FNR_H3_ESECTION) for a
// HEADERS frame longer than max_headers_len, as soon as its length is known. After an error the
// parser must be reset.
[[nodiscard]] int64_t fnr_h3_frame_parse(const uint8_t *data, size_t len, fnr_h3_frame_parser_t *parser);

// fnr_h3_frame_parse_reset: frees the SETTINGS or PUSH_PROMISE buffer the parser holds, then
// state TYPE, frame type all ones, length 0, consumed 0, payload state and reader cleared;
// max_headers_len is kept.
void fnr_h3_frame_parse_reset(fnr_h3_frame_parser_t *parser);

// ---- receiving SETTINGS ----------------------------------------------------------------------

// What applying the peer's settings calls. Every slot gets the receiver's data first; a NULL slot
// is skipped. The QPACK slots return 0 or a negative code.
struct fnr_h3_settings_ops_t {
    // The peer's SETTINGS_QPACK_MAX_TABLE_CAPACITY: the local encoder's maximum table capacity.
    int (*set_max_dtable_cap)(void *data, uint64_t capacity);
    // The encoder's dynamic table capacity (it also emits Set Dynamic Table Capacity).
    int (*set_dtable_cap)(void *data, uint64_t capacity);
    // The peer's SETTINGS_QPACK_BLOCKED_STREAMS: the encoder's limit of blocked streams.
    int (*set_max_blocked_stream)(void *data, uint64_t count);
    // Raise a connection error with the wire code; result is the local code the caller returns.
    // The connection keeps an error already recorded.
    void (*raise_error)(void *data, uint64_t wire_code, int result);
};

// The connection side of the peer's SETTINGS, filled by the HTTP/3 connection.
struct fnr_h3_settings_receiver_t {
    fnr_h3_conn_settings_t *peer;        // filled in as entries arrive
    const fnr_h3_conn_settings_t *local; // its qpack_enc_max_table_capacity caps the encoder's table
    fnr_log_t *log;                      // may be NULL
    const fnr_h3_settings_ops_t *ops;    // may be NULL
    void *data;                          // handed to every slot
};

// fnr_h3_settings_apply_entry: applies one received setting (identifier, value): 0x01 stores the
// peer's qpack_dec_max_table_capacity, sets the encoder's maximum table capacity to it and its
// table capacity to min(value, local qpack_enc_max_table_capacity); 0x06 and 0x07 store the
// peer's max_field_section_size and qpack_blocked_streams (0x07 also sets the encoder's blocked
// limit); 0x08 stores enable_connect_protocol as given; 0x33 stores h3_datagram, 0 or 1. Any other
// identifier, the reserved HTTP/2 ones included, is logged and ignored; a repeated identifier is
// applied again. Returns 0; -824 (FNR_H3_ESETTINGS_VALUE) for an H3_DATAGRAM value above 1 (after
// raising H3_SETTINGS_ERROR); or the failure of a QPACK slot.
[[nodiscard]] int fnr_h3_settings_apply_entry(const fnr_h3_settings_receiver_t *rx, uint64_t identifier,
                                              uint64_t value);

// fnr_h3_settings_parse: walks a complete SETTINGS payload, from its consumed position to its
// length, as identifier/value varint pairs, applying each in order with
// fnr_h3_settings_apply_entry and advancing the consumed position. Returns 0 once the whole
// payload is used; -1 for a NULL payload, a pair cut short by the end of the payload (the cut pair
// is not applied) or an entry that fails (the pairs before it stay applied).
[[nodiscard]] int fnr_h3_settings_parse(fnr_byte_buf_t *payload, const fnr_h3_settings_receiver_t *rx);
