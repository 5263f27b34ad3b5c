// The QPACK context of one HTTP/3 connection: an encoder for the header lists the connection sends,
// a decoder for those it receives, and the readers of the peer's encoder and decoder streams. The
// context writes its own instructions into buffers the connection lends it (get_buf) and hands
// them over for sending (write_ins), one call per batch.
//
// Flow: the peer's SETTINGS give the encoder its limits (fnr_qpack_set_max_dtable_cap, then
// fnr_qpack_set_dtable_cap, fnr_qpack_set_max_blocked_stream). Bytes of the peer's encoder stream
// grow the decoder's table and are answered with an Insert Count Increment; bytes of the peer's
// decoder stream acknowledge or cancel the encoder's sections. A received field section whose
// Required Insert Count is above the decoder's insert count reports blocked and is resumed by the
// caller once fnr_qpack_get_dec_insert_count reaches fnr_qpack_get_req_ctx_ric.
//
// Decoded field sections are bounded while they are decoded by the local maximum field-section
// size (fnr_qpack_set_max_field_section_size; 32768 until set), counted as name + value + 32 per
// field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/byte_buf.h"
#include "quic/common/log.h"
#include "quic/http3/h3_headers.h"
#include "quic/http3/qpack/qpack_decoder.h"
#include "quic/http3/qpack/qpack_encoder.h"
#include "quic/http3/qpack/qpack_instruction.h"

// Instruction stream types of the callbacks.
enum : int {
    FNR_QPACK_INS_ENCODER = 0, // the local encoder stream
    FNR_QPACK_INS_DECODER = 1, // the local decoder stream
};

// get_buf: the buffer to which the next instructions for stream type are appended, or NULL.
// write_ins: sends what the buffer holds on that stream; a negative result is a failure. Both are
// called inside the context's functions, never later.
using fnr_qpack_get_buf_pt = fnr_byte_buf_t *(*)(int type, void *user_data);
using fnr_qpack_write_ins_pt = int (*)(int type, fnr_byte_buf_t *buf, void *user_data);

struct fnr_qpack_ins_cb_t {
    fnr_qpack_get_buf_pt get_buf;
    fnr_qpack_write_ins_pt write_ins;
};

#define FNR_QPACK_DEFAULT_MAX_FIELD_SECTION_SIZE 32768

// fnr_qpack_enc_headers: the encoder stream's instructions could not be sent.
enum : int {
    FNR_QPACK_EWRITE_INS = -805,
};

struct fnr_qpack_t {
    fnr_encoder_t *enc;
    fnr_decoder_t *dec;
    fnr_ins_enc_ctx_t *ins_enc_ctx; // the peer's encoder stream
    fnr_ins_dec_ctx_t *ins_dec_ctx; // the peer's decoder stream
    fnr_log_t *log;
    fnr_qpack_ins_cb_t ins_cb;
    void *user_data;
    uint64_t dec_max_cap;            // local SETTINGS_QPACK_MAX_TABLE_CAPACITY
    uint64_t enc_max_cap;            // local bound on the encoder's capacity
    uint64_t max_field_section_size; // bound on each decoded section
};

// fnr_qpack_create: a context; NULL when a callback is missing or memory runs out.
[[nodiscard]] fnr_qpack_t *fnr_qpack_create(uint64_t enc_max_cap, uint64_t dec_max_cap, fnr_log_t *log,
                                            const fnr_qpack_ins_cb_t *cbs, void *user_data);
// fnr_qpack_destroy: frees the context; NULL is accepted.
void fnr_qpack_destroy(fnr_qpack_t *qpack);

// fnr_qpack_set_max_dtable_cap: the peer's SETTINGS_QPACK_MAX_TABLE_CAPACITY. Returns 0; -912
// (FNR_QPACK_ESTATE) when set before.
[[nodiscard]] int fnr_qpack_set_max_dtable_cap(fnr_qpack_t *qpack, uint64_t value);
// fnr_qpack_set_dtable_cap: sets the encoder's capacity to min(capacity, enc_max_cap) and sends Set
// Dynamic Table Capacity. Returns 0; the table's failure; -600 (FNR_ENOBUF) without a buffer;
// -603; write_ins's negative result.
[[nodiscard]] int fnr_qpack_set_dtable_cap(fnr_qpack_t *qpack, uint64_t capacity);
// fnr_qpack_set_max_blocked_stream: the peer's SETTINGS_QPACK_BLOCKED_STREAMS. Returns 0.
[[nodiscard]] int fnr_qpack_set_max_blocked_stream(fnr_qpack_t *qpack, uint64_t value);
// fnr_qpack_set_max_field_section_size: the local SETTINGS_MAX_FIELD_SECTION_SIZE, the bound on
// every decoded section.
void fnr_qpack_set_max_field_section_size(fnr_qpack_t *qpack, uint64_t value);
// fnr_qpack_get_dec_insert_count: the decoder table's insertions so far.
[[nodiscard]] uint64_t fnr_qpack_get_dec_insert_count(const fnr_qpack_t *qpack);

// fnr_qpack_process_encoder: bytes of the peer's encoder stream; an instruction cut short is kept
// for the next call. Returns the bytes processed; -513 (FNR_QPACK_EENCODER_INS) malformed
// instruction; -905 (FNR_QPACK_ECAPACITY) capacity above dec_max_cap; -902 an instruction that
// cannot be applied; -909 bytes left unparsed; -600 / -603 / write_ins's failure for the
// Insert Count Increment.
[[nodiscard]] int64_t fnr_qpack_process_encoder(fnr_qpack_t *qpack, const uint8_t *data, size_t len);
// fnr_qpack_process_decoder: bytes of the peer's decoder stream. Returns the bytes processed; -902
// / -900 malformed instruction; -901 (FNR_QPACK_EDECODER_STREAM) a Section Acknowledgment, Stream
// Cancellation or Insert Count Increment refused.
[[nodiscard]] int64_t fnr_qpack_process_decoder(fnr_qpack_t *qpack, const uint8_t *data, size_t len);

// fnr_qpack_enc_headers: appends the encoded field section of headers for stream_id to out and
// sends the encoder instructions it needed. Returns 0; -600 without an instruction buffer; -805
// (FNR_QPACK_EWRITE_INS) when write_ins fails; the encoder's failures (-603, -1, -911).
[[nodiscard]] int fnr_qpack_enc_headers(fnr_qpack_t *qpack, uint64_t stream_id, fnr_http_headers_t *headers,
                                        fnr_byte_buf_t *out);

// fnr_qpack_dec_headers: decodes field-section bytes of stream ctx into headers (which then owns
// the names and values). last: these bytes end the section; it is then acknowledged when its
// Required Insert Count is not 0. *blocked is set when the section waits for insertions; the
// caller keeps the unconsumed bytes and calls again once the insert count has grown. Returns the
// bytes consumed; -902 (FNR_QPACK_EDECOMPRESS) malformed or truncated section, bad index, bytes
// left over; -823 (FNR_H3_ESECTION) section above the maximum field-section size (a Stream
// Cancellation is sent for it when it refers to the dynamic table); -907 (FNR_QPACK_EHEADERS_GROW)
// the list cannot grow; -603; -600 / write_ins's failure for the acknowledgment.
[[nodiscard]] int64_t fnr_qpack_dec_headers(fnr_qpack_t *qpack, fnr_efs_ctx_t *ctx, const uint8_t *data, size_t len,
                                            fnr_http_headers_t *headers, bool last, bool *blocked);

// Parse contexts of request streams.
// fnr_qpack_stream_cancel: writes a Stream Cancellation for stream_id on the decoder stream (RFC
// 9204 4.4.2: the stream was reset or its reading abandoned before all its sections were
// processed). Returns 0 or the instruction sink's error.
[[nodiscard]] int fnr_qpack_stream_cancel(fnr_qpack_t *qpack, uint64_t stream_id);

[[nodiscard]] fnr_efs_ctx_t *fnr_qpack_create_req_ctx(uint64_t stream_id);
void fnr_qpack_clear_req_ctx(fnr_efs_ctx_t *ctx);
void fnr_qpack_destroy_req_ctx(fnr_efs_ctx_t *ctx);
[[nodiscard]] uint64_t fnr_qpack_get_req_ctx_ric(const fnr_efs_ctx_t *ctx);
