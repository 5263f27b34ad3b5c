// Any frame as one tagged record: the frame-type bit of a wire code, a parser that reads
// whichever frame starts at p, and a writer that puts such a record back on the wire. Frame
// processing dispatches through its own tables and calls the per-frame parsers; this layer
// serves logging, tests and the fuzz target, and states which code belongs to which frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/transport/frame.h"
#include "quic/transport/frame_mp.h"

struct fnr_frame_t {
    uint64_t type;      // wire code as read
    uint32_t bit;       // fnr_frame_type_bit_t
    union {
        uint64_t padding_len;                   // PADDING: the run of zero bytes
        fnr_frame_ack_t ack;                    // ACK, ACK_MP
        fnr_frame_ack_ext_t ack_ext;            // ACK_EXT
        fnr_frame_reset_stream_t reset_stream;
        fnr_frame_stop_sending_t stop_sending;
        fnr_frame_crypto_t crypto;
        fnr_frame_new_token_t new_token;
        fnr_frame_stream_t stream;
        uint64_t value;                         // MAX_DATA, DATA_BLOCKED, RETIRE_CONNECTION_ID,
                                                // MAX_PATH_ID, PATHS_BLOCKED
        fnr_frame_stream_value_t stream_value;  // MAX_STREAM_DATA, STREAM_DATA_BLOCKED
        fnr_frame_streams_t streams;            // MAX_STREAMS, STREAMS_BLOCKED
        fnr_frame_new_conn_id_t new_conn_id;    // NEW_CONNECTION_ID, MP_NEW_CONN_ID
        fnr_frame_path_data_t path_data;        // PATH_CHALLENGE, PATH_RESPONSE
        fnr_frame_conn_close_t conn_close;
        fnr_frame_datagram_t datagram;
        fnr_frame_path_abandon_t path_abandon;
        fnr_frame_path_status_t path_status;    // PATH_STANDBY, PATH_AVAILABLE, PATH_FROZEN
        fnr_frame_path_seq_t path_seq;          // MP_RETIRE_CONN_ID, PATH_CIDS_BLOCKED
    };
};

// What parsing needs from the connection.
struct fnr_frame_parse_ctx_t {
    uint32_t mp_version;                // FNR_MULTIPATH_10 or _62; 0 when multipath is not in use
    uint32_t pns;                       // space of the carrying packet
    uint32_t peer_ack_delay_exponent;
    uint64_t max_datagram_frame_size;   // local; UINT64_MAX for no limit
    fnr_ack_ts_params_t ts;             // for ACK_EXT
};

// fnr_frame_type_bit_of: the frame-type bit of a wire code under a multipath version (0 for
// none), or -1 when no frame of that version has this code.
int fnr_frame_type_bit_of(uint64_t code, uint32_t mp_version);

// fnr_frame_code_mp_version: the multipath version a multipath code belongs to (PATHS_BLOCKED
// and PATH_CIDS_BLOCKED exist only in version 62), 0 for other codes.
uint32_t fnr_frame_code_mp_version(uint64_t code);

// fnr_frame_any_parse: reads the frame at p into f (type and bit set). Returns the bytes
// consumed, or: -601 a truncated type, or a type in a longer encoding than its shortest (such a
// type cannot be one of ours); -657 a multipath code of a version other than ctx->mp_version;
// -631 an unknown code; otherwise the frame's parser's code.
[[nodiscard]] int fnr_frame_any_parse(const uint8_t *p, const uint8_t *end, const fnr_frame_parse_ctx_t *ctx,
                                      fnr_frame_t *f);

// fnr_frame_any_write: writes f with the generators (multipath version from f->type; ACK_EXT
// times on the base of ctx->ts). DATAGRAM always goes out as 0x31, STREAM data with a 2-byte
// Length, PATH_ABANDON without reason. Returns the length; -600 no room; -611 a record the
// generators cannot express whole (more data than a 2-byte Length, an empty non-FIN STREAM,
// timestamps the ACK_EXT writer would stop at); -631 an unknown type; the generator's codes.
[[nodiscard]] int fnr_frame_any_write(uint8_t *p, const uint8_t *end, const fnr_frame_parse_ctx_t *ctx,
                                      const fnr_frame_t *f);
