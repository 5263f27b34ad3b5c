/*
 * Connects a QPACK encoder and decoder to the two instruction streams of a connection. Peer bytes
 * are parsed in a loop and each finished instruction is applied at once: those of the peer's
 * encoder stream change the decoder, those of its decoder stream change the encoder. Outgoing
 * instructions are appended to a borrowed buffer and handed over before the function returns.
 * Half-read instructions stay in the two parse contexts and half-read sections in the caller's
 * section context, so input can arrive in pieces.
 */
#include "quic/http3/qpack/qpack.h"

#include <algorithm>
#include <cstdlib>

#include "quic/include/fnr_h3.h"
#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"

namespace {

// A list starts with room for 32 fields and doubles until that would add more than kHeadersStep:
// 32, 64, 128, 256, then 384, 512 and so on.
constexpr size_t kHeadersInitial = 32;
constexpr size_t kHeadersStep = 128;

// Writes one instruction with write and sends the stream's buffer.
template <typename Write>
int send_instruction(fnr_qpack_t *qpack, int type, Write write)
{
    // The buffer may already hold bytes, and write adds to them. When there is no buffer, nothing
    // has been written or sent.
    fnr_byte_buf_t *buf = qpack->ins_cb.get_buf(type, qpack->user_data);
    if (buf == nullptr) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|get instruction buffer error|type:%d|", type);
        return FNR_ENOBUF;
    }
    int rc = write(buf);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|write instruction error|type:%d|ret:%d|", type, rc);
        return rc;
    }
    rc = qpack->ins_cb.write_ins(type, buf, qpack->user_data);
    if (rc < 0) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|send instruction error|type:%d|ret:%d|", type, rc);
        return rc;
    }
    return FNR_OK;
}

// Applies one complete instruction of the peer's encoder stream to the decoder.
int apply_encoder_ins(fnr_qpack_t *qpack, const fnr_ins_enc_ctx_t *ctx)
{
    fnr_decoder_t *dec = qpack->dec;
    const fnr_byte_buf_t *value = ctx->value->buffer;
    switch (ctx->type) {
    case FNR_INS_ENC_SET_CAP: {
        const uint64_t cap = ctx->capacity.value;
        // The bound is the limit given at creation, not the current capacity. With dec_max_cap
        // 4096, a capacity of 4096 is applied, while 4097 is refused before the table is touched.
        if (cap > qpack->dec_max_cap) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|set dtable capacity error|capacity value:%ui, max capacity:%ui|",
                    cap, qpack->dec_max_cap);
            return FNR_QPACK_ECAPACITY;
        }
        return fnr_decoder_set_dtable_cap(dec, cap);
    }
    case FNR_INS_ENC_INSERT_NAME_REF:
        return fnr_decoder_insert_name_ref(dec, ctx->is_static, ctx->index.value, value->buf, value->len);
    case FNR_INS_ENC_INSERT_LITERAL: {
        const fnr_byte_buf_t *name = ctx->name->buffer;
        return fnr_decoder_insert_literal(dec, name->buf, name->len, value->buf, value->len);
    }
    case FNR_INS_ENC_DUPLICATE:
        return fnr_decoder_duplicate(dec, ctx->index.value);
    default:
        return FNR_QPACK_EDECOMPRESS;
    }
}

// Applies one complete instruction of the peer's decoder stream to the encoder.
int apply_decoder_ins(fnr_qpack_t *qpack, const fnr_ins_dec_ctx_t *ctx)
{
    int rc;
    switch (ctx->type) {
    case FNR_INS_DEC_SECTION_ACK:
        rc = fnr_encoder_section_ack(qpack->enc, ctx->stream_id.value);
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|on section ack error|ret:%i|stream_id:%ui|",
                    static_cast<int64_t>(rc), ctx->stream_id.value);
        }
        break;
    case FNR_INS_DEC_STREAM_CANCEL:
        rc = fnr_encoder_cancel_stream(qpack->enc, ctx->stream_id.value);
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|on stream cancel error|ret:%i|stream_id:%ui|",
                    static_cast<int64_t>(rc), ctx->stream_id.value);
        }
        break;
    // QPACK defines three decoder-stream instructions, so what is neither an acknowledgment nor a
    // cancellation is an Insert Count Increment.
    default:
        rc = fnr_encoder_increase_known_rcvd_count(qpack->enc, ctx->increment.value);
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|on ici error|ret:%i|", static_cast<int64_t>(rc));
        }
        break;
    }
    // Whatever reason the encoder had for refusing, the caller gets one code for a decoder-stream
    // error; the exact one goes to the log.
    return rc == FNR_OK ? static_cast<int>(FNR_OK) : static_cast<int>(FNR_QPACK_EDECODER_STREAM);
}

} // namespace

fnr_qpack_t *fnr_qpack_create(uint64_t enc_max_cap, uint64_t dec_max_cap, fnr_log_t *log,
                              const fnr_qpack_ins_cb_t *cbs, void *user_data)
{
    if (cbs == nullptr || cbs->get_buf == nullptr || cbs->write_ins == nullptr) {
        return nullptr;
    }
    // Zeroed memory leaves a member null when its creation fails, so fnr_qpack_destroy can be used
    // on a partly built context.
    auto *qpack = static_cast<fnr_qpack_t *>(std::calloc(1, sizeof(fnr_qpack_t)));
    if (qpack == nullptr) {
        return nullptr;
    }
    qpack->log = log;
    // The function pointers are copied, so cbs may go away after this call. user_data is kept as a
    // pointer and must stay usable for as long as callbacks can be made.
    qpack->ins_cb = *cbs;
    qpack->user_data = user_data;
    qpack->dec_max_cap = dec_max_cap;
    qpack->enc_max_cap = enc_max_cap;
    qpack->max_field_section_size = FNR_QPACK_DEFAULT_MAX_FIELD_SECTION_SIZE;
    qpack->enc = fnr_encoder_create(log);
    qpack->dec = fnr_decoder_create(dec_max_cap, log);
    qpack->ins_enc_ctx = fnr_ins_enc_ctx_create();
    qpack->ins_dec_ctx = fnr_ins_dec_ctx_create();
    if (qpack->enc == nullptr || qpack->dec == nullptr || qpack->ins_enc_ctx == nullptr ||
        qpack->ins_dec_ctx == nullptr) {
        fnr_qpack_destroy(qpack);
        return nullptr;
    }
    return qpack;
}

void fnr_qpack_destroy(fnr_qpack_t *qpack)
{
    if (qpack == nullptr) {
        return;
    }
    fnr_encoder_destroy(qpack->enc);
    fnr_decoder_destroy(qpack->dec);
    fnr_ins_enc_ctx_free(qpack->ins_enc_ctx);
    fnr_ins_dec_ctx_free(qpack->ins_dec_ctx);
    std::free(qpack);
}

int fnr_qpack_set_max_dtable_cap(fnr_qpack_t *qpack, uint64_t value)
{
    return fnr_encoder_set_max_dtable_cap(qpack->enc, value);
}

int fnr_qpack_set_dtable_cap(fnr_qpack_t *qpack, uint64_t capacity)
{
    // A request for 4096 with enc_max_cap 1024 sets and announces 1024. The encoder is changed
    // first, so a capacity it refuses is not announced to the peer.
    const uint64_t cap = std::min(capacity, qpack->enc_max_cap);
    const int rc = fnr_encoder_set_dtable_cap(qpack->enc, cap);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|set encoder dynamic table cap error|ret:%d|", rc);
        return rc;
    }
    return send_instruction(qpack, FNR_QPACK_INS_ENCODER,
                            [cap](fnr_byte_buf_t *buf) { return fnr_ins_write_set_dtable_cap(buf, cap); });
}

int fnr_qpack_set_max_blocked_stream(fnr_qpack_t *qpack, uint64_t value)
{
    return fnr_encoder_set_max_blocked_stream(qpack->enc, value);
}

int fnr_qpack_stream_cancel(fnr_qpack_t *qpack, uint64_t stream_id)
{
    if (qpack == nullptr) {
        return FNR_EPARAM;
    }
    return send_instruction(qpack, FNR_QPACK_INS_DECODER,
                            [stream_id](fnr_byte_buf_t *buf) { return fnr_ins_write_stream_cancel(buf, stream_id); });
}

void fnr_qpack_set_max_field_section_size(fnr_qpack_t *qpack, uint64_t value)
{
    // Takes effect at the next field decoded, even within a section already begun, because
    // fnr_qpack_dec_headers works out the remaining room anew for each field.
    qpack->max_field_section_size = value;
}

uint64_t fnr_qpack_get_dec_insert_count(const fnr_qpack_t *qpack)
{
    return fnr_decoder_get_insert_cnt(qpack->dec);
}

int64_t fnr_qpack_process_encoder(fnr_qpack_t *qpack, const uint8_t *data, size_t len)
{
    const uint64_t icnt = fnr_decoder_get_insert_cnt(qpack->dec);
    size_t processed = 0;
    while (processed < len) {
        const int64_t r = fnr_ins_parse_encoder(data + processed, len - processed, qpack->ins_enc_ctx);
        if (r < 0) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|parse encoder instruction error|ret:%i|", r);
            return r;
        }
        processed += static_cast<size_t>(r);
        // The context holds a single instruction, so it must be applied before the next parse
        // reuses it. An unfinished one is accepted just when the input is used up, and the next
        // call's bytes continue it.
        if (qpack->ins_enc_ctx->state == FNR_INS_ENC_STATE_DONE) {
            const int rc = apply_encoder_ins(qpack, qpack->ins_enc_ctx);
            if (rc != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, qpack->log, "|decoder act on encoder instruction error|ret:%d|", rc);
                return rc;
            }
        } else if (processed < len) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|bytes remaining while not finished|");
            return FNR_QPACK_EUNFINISHED;
        }
    }
    // One increment covers the whole call: going from 10 to 13 insertions sends a single increment
    // of 3. Nothing is sent when the count did not move, since QPACK treats an increment of 0 as
    // an error.
    const uint64_t grown = fnr_decoder_get_insert_cnt(qpack->dec) - icnt;
    if (grown != 0) {
        const int rc = send_instruction(qpack, FNR_QPACK_INS_DECODER,
                                        [grown](fnr_byte_buf_t *buf) { return fnr_ins_write_icnt_increment(buf, grown); });
        if (rc != FNR_OK) {
            return rc;
        }
    }
    return static_cast<int64_t>(processed);
}

int64_t fnr_qpack_process_decoder(fnr_qpack_t *qpack, const uint8_t *data, size_t len)
{
    size_t processed = 0;
    while (processed < len) {
        const int64_t r = fnr_ins_parse_decoder(data + processed, len - processed, qpack->ins_dec_ctx);
        if (r < 0) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|parse decoder instruction error|ret:%i|", r);
            return r;
        }
        processed += static_cast<size_t>(r);
        if (qpack->ins_dec_ctx->state == FNR_INS_DEC_STATE_DONE) {
            const int rc = apply_decoder_ins(qpack, qpack->ins_dec_ctx);
            if (rc != FNR_OK) {
                return rc;
            }
        } else if (r == 0) {
            return FNR_QPACK_EDECOMPRESS; // no progress: cannot happen with bytes left
        }
    }
    return static_cast<int64_t>(processed);
}

int fnr_qpack_enc_headers(fnr_qpack_t *qpack, uint64_t stream_id, fnr_http_headers_t *headers, fnr_byte_buf_t *out)
{
    fnr_byte_buf_t *ins = qpack->ins_cb.get_buf(FNR_QPACK_INS_ENCODER, qpack->user_data);
    if (ins == nullptr) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|get encoder instruction error|");
        return FNR_ENOBUF;
    }
    // The buffer may hold earlier bytes, so growth, not a non-zero length, shows that this section
    // needed instructions. Without growth write_ins is not called.
    const uint64_t before = ins->len;
    int rc = fnr_encoder_enc_headers(qpack->enc, stream_id, headers, out, ins);
    if (rc != FNR_OK) {
        return rc;
    }
    if (ins->len != before) {
        rc = qpack->ins_cb.write_ins(FNR_QPACK_INS_ENCODER, ins, qpack->user_data);
        if (rc < 0) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|write instruction error|%d|", rc);
            return FNR_QPACK_EWRITE_INS;
        }
    }
    return FNR_OK;
}

int64_t fnr_qpack_dec_headers(fnr_qpack_t *qpack, fnr_efs_ctx_t *ctx, const uint8_t *data, size_t len,
                              fnr_http_headers_t *headers, bool last, bool *blocked)
{
    *blocked = false;
    fnr_decoder_t *dec = qpack->dec;
    // A list without capacity is set up here. One that has room keeps its fields, so a section
    // decoded over several calls collects in the same list.
    if (headers->capacity == 0 && fnr_http_headers_init(headers, kHeadersInitial) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|realloc headers buf error!|");
        return FNR_QPACK_EHEADERS_GROW;
    }
    size_t processed = 0;
    while (processed < len) {
        // Room for one more field must exist before slot is taken, because growing may move the
        // array.
        if (headers->count == headers->capacity) {
            const size_t cap = std::min(headers->capacity * 2, headers->capacity + kHeadersStep);
            if (fnr_http_headers_grow(headers, cap) != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, qpack->log, "|realloc headers buf error!|");
                return FNR_QPACK_EHEADERS_GROW;
            }
        }
        // The total holds names and values only, so the 32 bytes per field are added here. Two
        // fields with 50 bytes of text use 50 + 64 = 114, which leaves 32654 of 32768. Once the
        // limit is reached room becomes 0 instead of wrapping below zero.
        const uint64_t used = headers->total + FNR_DTABLE_ENTRY_OVERHEAD * headers->count;
        const uint64_t room = used < qpack->max_field_section_size ? qpack->max_field_section_size - used : 0;
        bool blk = false;
        bool saved = false;
        fnr_http_header_t *slot = &headers->headers[headers->count];
        const int64_t r = fnr_decoder_dec_header(dec, ctx, data + processed, len - processed, slot, room, &blk, &saved);
        if (r < 0) {
            // A section with a Required Insert Count of 0 refers to no dynamic entries, so the
            // peer has nothing to release. The send result is dropped because the decoding error
            // is what the caller must receive.
            if (r == FNR_H3_ESECTION && ctx->ric != 0) {
                // The section is abandoned: the peer's encoder may stop keeping its entries.
                const uint64_t sid = ctx->stream_id;
                (void)send_instruction(qpack, FNR_QPACK_INS_DECODER,
                                       [sid](fnr_byte_buf_t *buf) { return fnr_ins_write_stream_cancel(buf, sid); });
            }
            return r;
        }
        processed += static_cast<size_t>(r);
        // The slot counts only once its field is complete; after an unfinished line the same slot
        // is offered again.
        if (saved) {
            headers->count++;
            headers->total += slot->name_len + slot->value_len;
            fnr_efs_ctx_next_line(ctx);
        }
        // The bytes returned include the prefix, which ctx has already taken in. The caller must
        // resume behind them, not at the start of the section.
        if (blk) {
            *blocked = true;
            return static_cast<int64_t>(processed);
        }
        // This round gave neither bytes nor a field, so another would do the same. Leaving the
        // loop lets the check below report the leftover bytes.
        if (r == 0 && !saved) {
            break;
        }
    }
    if (processed < len) {
        fnr_log(FNR_LOG_ERROR, qpack->log, "|shall finish all bytes while not blocked|");
        return FNR_QPACK_EDECOMPRESS;
    }
    // With len 0 the loop never runs, so the blocked test is made here as well. Without it, an
    // empty final call could acknowledge a section that still waits for insertions.
    if (ctx->state >= FNR_EFS_STATE_LINE && ctx->ric > fnr_decoder_get_insert_cnt(dec)) {
        *blocked = true;
        return static_cast<int64_t>(processed);
    }
    if (last) {
        if (ctx->state != FNR_EFS_STATE_LINE) {
            fnr_log(FNR_LOG_ERROR, qpack->log, "|field section truncated|state:%d|", static_cast<int>(ctx->state));
            return FNR_QPACK_EDECOMPRESS;
        }
        // The acknowledgment waits until the whole section is decoded, since it lets the peer's
        // encoder give up its references to the entries used. QPACK calls for none when the
        // Required Insert Count is 0.
        if (ctx->ric != 0) {
            const uint64_t sid = ctx->stream_id;
            const int rc = send_instruction(qpack, FNR_QPACK_INS_DECODER,
                                            [sid](fnr_byte_buf_t *buf) { return fnr_ins_write_section_ack(buf, sid); });
            if (rc != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, qpack->log, "|notify SECTION ACK error|ret:%d|", rc);
                return rc;
            }
        }
    }
    return static_cast<int64_t>(processed);
}

fnr_efs_ctx_t *fnr_qpack_create_req_ctx(uint64_t stream_id)
{
    return fnr_efs_ctx_create(stream_id);
}

void fnr_qpack_clear_req_ctx(fnr_efs_ctx_t *ctx)
{
    fnr_efs_ctx_clear(ctx);
}

void fnr_qpack_destroy_req_ctx(fnr_efs_ctx_t *ctx)
{
    fnr_efs_ctx_free(ctx);
}

uint64_t fnr_qpack_get_req_ctx_ric(const fnr_efs_ctx_t *ctx)
{
    return fnr_efs_ctx_get_ric(ctx);
}
