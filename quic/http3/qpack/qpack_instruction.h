// QPACK wire forms: the encoded field section a HEADERS frame carries (section prefix and the five
// field-line representations), the four encoder-stream instructions and the three decoder-stream
// instructions (RFC 9204 sections 4.3 to 4.5).
//
// Writers append one representation or instruction to a byte buffer, reserving its full size
// first (strings counted at their plain length, never less than their Huffman form), so a failed
// write leaves the buffer as it was.
//
// Readers are resumable state machines: bytes arrive on streams in pieces of any size and a
// reader may stop after any byte, inside an integer or a string. Each keeps what it has read in a
// parse context; the QPACK encoder and decoder act on a context once it reports a complete field
// line or instruction. A reader returns the bytes it consumed and stops right after a complete
// line or instruction, leaving the rest of the input for the next call.
//
// Dynamic-table indices are kept as they appear on the wire (relative or post-base): turning them
// into absolute indices needs the table (the entry must be held and below the Required Insert
// Count), so the decoder does it with the table's checked conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/byte_buf.h"
#include "quic/http3/qpack/prefixed_int.h"

// Field-line types, in the order of the parse context.
enum : uint8_t {
    FNR_EFS_LINE_INDEXED = 0,             // 1T, index (6+)
    FNR_EFS_LINE_INDEXED_PB = 1,          // 0001, post-base index (4+)
    FNR_EFS_LINE_LITERAL_NAME_REF = 2,    // 01NT, name index (4+), value
    FNR_EFS_LINE_LITERAL_PB_NAME_REF = 3, // 0000N, post-base name index (3+), value
    FNR_EFS_LINE_LITERAL_NAME_VALUE = 4,  // 001N, name (H at bit 3, 3+), value
};

// States of a field-section read.
enum : uint8_t {
    FNR_EFS_STATE_RIC = 0,        // reading the Encoded Required Insert Count
    FNR_EFS_STATE_BASE_SIGN = 1,  // the byte with S and the start of Delta Base expected
    FNR_EFS_STATE_DELTA_BASE = 2, // reading Delta Base
    FNR_EFS_STATE_LINE = 3,       // prefix done, a field line expected
    FNR_EFS_STATE_INDEX = 4,      // reading an index
    FNR_EFS_STATE_NAME = 5,       // reading a literal name
    FNR_EFS_STATE_VALUE = 6,      // reading a value
    FNR_EFS_STATE_DONE = 7,       // field line complete
};

// Parse context of one request stream's field sections.
struct fnr_efs_ctx_t {
    uint8_t state;               // FNR_EFS_STATE_*
    uint64_t stream_id;
    fnr_prefixed_int_t ric_reader;
    uint64_t ric;                // decoded Required Insert Count once the prefix is read
    uint8_t sign;                // S of the Base
    fnr_prefixed_int_t base_reader;
    uint64_t base;               // Base once the prefix is read
    uint8_t type;                // FNR_EFS_LINE_* of the current line
    uint8_t never_index;         // N of the current line
    uint8_t is_static;           // T of the current line (types 0 and 2)
    fnr_prefixed_str_t *name;    // literal name (256 bytes at first, up to 32768)
    fnr_prefixed_str_t *value;   // value (256 bytes at first, up to 32768)
    fnr_prefixed_int_t index;    // index as on the wire: static, relative or post-base
};

// Encoder-instruction types and states.
enum : uint8_t {
    FNR_INS_ENC_SET_CAP = 0,
    FNR_INS_ENC_INSERT_NAME_REF = 1,
    FNR_INS_ENC_INSERT_LITERAL = 2,
    FNR_INS_ENC_DUPLICATE = 3,
};
enum : uint8_t {
    FNR_INS_ENC_STATE_START = 0,
    FNR_INS_ENC_STATE_CAP = 1,
    FNR_INS_ENC_STATE_INDEX = 2,
    FNR_INS_ENC_STATE_NAME = 3,
    FNR_INS_ENC_STATE_VALUE = 4,
    FNR_INS_ENC_STATE_DONE = 5,
};

// Parse context of the peer's encoder stream.
struct fnr_ins_enc_ctx_t {
    uint8_t state;                // FNR_INS_ENC_STATE_*
    uint8_t type;                 // FNR_INS_ENC_*
    uint8_t is_static;            // T of Insert with Name Reference
    fnr_prefixed_int_t index;     // name index (static or relative), or Duplicate's relative index
    fnr_prefixed_int_t capacity;
    fnr_prefixed_str_t *name;     // 256 bytes at first, up to 32768
    fnr_prefixed_str_t *value;    // 32768 bytes, up to 32768
};

// Decoder-instruction types and states.
enum : uint8_t {
    FNR_INS_DEC_SECTION_ACK = 0,
    FNR_INS_DEC_STREAM_CANCEL = 1,
    FNR_INS_DEC_ICNT_INCREMENT = 2,
};
enum : uint8_t {
    FNR_INS_DEC_STATE_START = 0,
    FNR_INS_DEC_STATE_STREAM_ID = 1,
    FNR_INS_DEC_STATE_INCREMENT = 2,
    FNR_INS_DEC_STATE_DONE = 3,
};

// Parse context of the peer's decoder stream.
struct fnr_ins_dec_ctx_t {
    uint8_t state; // FNR_INS_DEC_STATE_*
    uint8_t type;  // FNR_INS_DEC_*
    fnr_prefixed_int_t stream_id;
    fnr_prefixed_int_t increment;
};

// Largest name or value a field line or an instruction may carry.
#define FNR_QPACK_STR_MAX_LEN 32768

// ---- contexts ----------------------------------------------------------------------------------

// fnr_efs_ctx_create: a parse context for the field sections of stream stream_id, ready for a
// section. Returns NULL when out of memory.
[[nodiscard]] fnr_efs_ctx_t *fnr_efs_ctx_create(uint64_t stream_id);
// fnr_efs_ctx_free: frees the context; NULL is accepted.
void fnr_efs_ctx_free(fnr_efs_ctx_t *ctx);
// fnr_efs_ctx_clear: ready for a new field section (state RIC, every reader reset).
void fnr_efs_ctx_clear(fnr_efs_ctx_t *ctx);
// fnr_efs_ctx_next_line: ready for the next field line of the same section (state LINE).
void fnr_efs_ctx_next_line(fnr_efs_ctx_t *ctx);
// fnr_efs_ctx_get_ric: the decoded Required Insert Count (0 until the prefix is read).
[[nodiscard]] uint64_t fnr_efs_ctx_get_ric(const fnr_efs_ctx_t *ctx);

// fnr_ins_enc_ctx_create / fnr_ins_dec_ctx_create: instruction contexts in their start state, or
// NULL when out of memory. The free functions accept NULL.
[[nodiscard]] fnr_ins_enc_ctx_t *fnr_ins_enc_ctx_create();
void fnr_ins_enc_ctx_free(fnr_ins_enc_ctx_t *ctx);
[[nodiscard]] fnr_ins_dec_ctx_t *fnr_ins_dec_ctx_create();
void fnr_ins_dec_ctx_free(fnr_ins_dec_ctx_t *ctx);

// ---- readers -----------------------------------------------------------------------------------

// fnr_efs_parse_prefix: reads the field section prefix, with max_entries the decoder's maximum
// table capacity / 32 and insert_count the decoder table's insertions so far. Stops once the
// prefix is complete (state LINE; ric and base set). Returns the bytes consumed (0 for empty
// input or a context past its prefix); -902 (FNR_QPACK_EDECOMPRESS) for a Required Insert Count
// out of range or a negative Base; -900 (FNR_QPACK_EINT_OVERFLOW) for an integer overflow.
[[nodiscard]] int64_t fnr_efs_parse_prefix(fnr_efs_ctx_t *ctx, uint64_t max_entries, uint64_t insert_count,
                                           const uint8_t *in, size_t len);

// fnr_efs_parse_field_line: reads one field line, from state LINE; stops when it is complete
// (state DONE), leaving further bytes unread. Returns the bytes consumed (0 for empty input);
// -902 for a context in a state that does not fit; -900, -512, -912, -914, -915 from the
// integer and string readers.
[[nodiscard]] int64_t fnr_efs_parse_field_line(fnr_efs_ctx_t *ctx, const uint8_t *in, size_t len);

// fnr_ins_parse_encoder: reads one encoder instruction; a context found complete starts a new one.
// Stops when the instruction is complete (state DONE). Returns the bytes consumed; -513
// (FNR_QPACK_EENCODER_INS) for any failure (integer overflow, string too long or badly coded,
// a bad state).
[[nodiscard]] int64_t fnr_ins_parse_encoder(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx);
// The two insert forms, from the state the first byte selected; same results.
[[nodiscard]] int64_t fnr_ins_parse_insert_name_ref(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx);
[[nodiscard]] int64_t fnr_ins_parse_insert_literal(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx);

// fnr_ins_parse_decoder: reads one decoder instruction; a context found complete starts a new one.
// Stops when the instruction is complete (state DONE). Returns the bytes consumed (0 for empty
// input); -902 for a bad state; -900 for an integer overflow.
[[nodiscard]] int64_t fnr_ins_parse_decoder(const uint8_t *in, size_t len, fnr_ins_dec_ctx_t *ctx);

// ---- writers -----------------------------------------------------------------------------------
// Each appends to buf and returns 0, or -603 (FNR_ENOMEM) when the buffer cannot grow (the buffer
// is then unchanged).

// fnr_efs_write_prefix: the section prefix for Required Insert Count ric and Base base. Also -611
// (FNR_EPARAM) for a non-zero ric with max_entries 0.
[[nodiscard]] int fnr_efs_write_prefix(fnr_byte_buf_t *buf, uint64_t max_entries, uint64_t ric, uint64_t base);
[[nodiscard]] int fnr_efs_write_indexed(fnr_byte_buf_t *buf, bool is_static, uint64_t index);
[[nodiscard]] int fnr_efs_write_indexed_pb(fnr_byte_buf_t *buf, uint64_t index);
[[nodiscard]] int fnr_efs_write_literal_with_name_ref(fnr_byte_buf_t *buf, bool never_index, bool is_static,
                                                      uint64_t index, const uint8_t *value, size_t value_len);
[[nodiscard]] int fnr_efs_write_literal_with_pb_name_ref(fnr_byte_buf_t *buf, bool never_index, uint64_t index,
                                                         const uint8_t *value, size_t value_len);
[[nodiscard]] int fnr_efs_write_literal_name_value(fnr_byte_buf_t *buf, bool never_index, const uint8_t *name,
                                                   size_t name_len, const uint8_t *value, size_t value_len);

[[nodiscard]] int fnr_ins_write_set_dtable_cap(fnr_byte_buf_t *buf, uint64_t capacity);
[[nodiscard]] int fnr_ins_write_insert_name_ref(fnr_byte_buf_t *buf, bool is_static, uint64_t index,
                                                const uint8_t *value, size_t value_len);
[[nodiscard]] int fnr_ins_write_insert_literal_name(fnr_byte_buf_t *buf, const uint8_t *name, size_t name_len,
                                                    const uint8_t *value, size_t value_len);
[[nodiscard]] int fnr_ins_write_duplicate(fnr_byte_buf_t *buf, uint64_t index);
[[nodiscard]] int fnr_ins_write_section_ack(fnr_byte_buf_t *buf, uint64_t stream_id);
[[nodiscard]] int fnr_ins_write_stream_cancel(fnr_byte_buf_t *buf, uint64_t stream_id);
[[nodiscard]] int fnr_ins_write_icnt_increment(fnr_byte_buf_t *buf, uint64_t increment);
