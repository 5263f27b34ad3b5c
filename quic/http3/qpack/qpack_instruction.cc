/*
 * Converts QPACK header-compression messages between wire bytes and parsed fields, for field
 * sections and for the encoder and decoder streams. The readers keep their progress in a context:
 * the first byte picks a type and state, later calls resume from that state, and DONE tells the
 * caller that the fields for that type can be used. A field section is read in order: prefix
 * first, then one line at a time, with fnr_efs_ctx_next_line between lines and fnr_efs_ctx_clear
 * between sections. The writers share a few helpers that reserve room for the whole item first,
 * place the pattern bits in the first byte and let the integer or string share that byte.
 */
#include "quic/http3/qpack/qpack_instruction.h"

#include <cstdlib>

#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kNameBufSize = 256;
// Equal to FNR_QPACK_STR_MAX_LEN, so an inserted value starts with room for the longest one
// accepted, while names and field-line values start small.
constexpr uint64_t kInsValueBufSize = 32768;

// Reads one prefixed integer; *done is set once it is complete.
int64_t read_int(fnr_prefixed_int_t *st, const uint8_t *in, size_t len, bool *done)
{
    return fnr_prefixed_int_read(st, in, in + len, done);
}

// Appends an integer-only form: the pattern bits above an N-bit prefix, then the integer.
int write_int_form(fnr_byte_buf_t *buf, uint8_t pattern, uint64_t value, uint8_t prefix)
{
    const size_t n = fnr_prefixed_int_len(value, prefix);
    const int rc = fnr_byte_buf_reserve(buf, n);
    if (rc != FNR_OK) {
        return rc;
    }
    // The pointer is taken only after the reserve, because growing the buffer may move its
    // storage. The pattern must be stored before the integer, which shares this byte: capacity
    // 4096 with pattern 0x20 and a 5-bit prefix becomes 3F E1 1F.
    uint8_t *p = buf->buf + buf->len;
    *p = pattern;
    buf->len = static_cast<uint64_t>(fnr_prefixed_int_put(p, value, prefix) - buf->buf);
    return FNR_OK;
}

// Room a string literal may take with an N-bit length prefix: its plain form, which is never
// shorter than its Huffman form.
size_t str_room(size_t len, uint8_t prefix)
{
    return fnr_prefixed_int_len(len, prefix) + len;
}

// Appends a string literal whose first byte carries pattern above the H bit. Room is reserved.
int put_str(fnr_byte_buf_t *buf, uint8_t pattern, const uint8_t *s, size_t len, uint8_t prefix)
{
    // The length is not advanced here, so the string writer starts on this same byte and adds the
    // H bit and the length below the pattern.
    buf->buf[buf->len] = pattern;
    return fnr_prefixed_str_write(buf, s, len, prefix);
}

// Appends pattern + integer (N-bit prefix), then a value string (7-bit prefix).
int write_int_value_form(fnr_byte_buf_t *buf, uint8_t pattern, uint64_t index, uint8_t prefix, const uint8_t *value,
                         size_t value_len)
{
    const uint64_t before = buf->len;
    // Index and value are reserved together, so no growth is needed between the two parts. The
    // value is counted at its plain size because its final coding is not yet known.
    int rc = fnr_byte_buf_reserve(buf, fnr_prefixed_int_len(index, prefix) + str_room(value_len, 7));
    if (rc != FNR_OK) {
        return rc;
    }
    uint8_t *p = buf->buf + buf->len;
    *p = pattern;
    buf->len = static_cast<uint64_t>(fnr_prefixed_int_put(p, index, prefix) - buf->buf);
    rc = put_str(buf, 0, value, value_len, 7);
    if (rc != FNR_OK) {
        // The index bytes are already counted in len when the string fails. Moving len back drops
        // them, so no half-written item stays in the buffer.
        buf->len = before;
    }
    return rc;
}

// Appends a literal name (pattern above its H bit, N-bit prefix), then a value string.
int write_name_value_form(fnr_byte_buf_t *buf, uint8_t pattern, uint8_t prefix, const uint8_t *name, size_t name_len,
                          const uint8_t *value, size_t value_len)
{
    // Remembered because the name may be complete when the value fails; restoring len then removes
    // both.
    const uint64_t before = buf->len;
    int rc = fnr_byte_buf_reserve(buf, str_room(name_len, prefix) + str_room(value_len, 7));
    if (rc != FNR_OK) {
        return rc;
    }
    rc = put_str(buf, pattern, name, name_len, prefix);
    if (rc == FNR_OK) {
        rc = put_str(buf, 0, value, value_len, 7);
    }
    if (rc != FNR_OK) {
        buf->len = before;
    }
    return rc;
}

// Decodes the Encoded Required Insert Count (RFC 9204 section 4.5.1.1).
int decode_ric(uint64_t encoded, uint64_t max_entries, uint64_t insert_count, uint64_t *ric)
{
    // Zero is its own code for a section that needs no dynamic entries, so it is valid even when
    // max_entries is 0. Any other code needs a table.
    if (encoded == 0) {
        *ric = 0;
        return FNR_OK;
    }
    // The upper bound keeps 2 * max_entries, and the sum of three times max_entries used below,
    // within 64 bits.
    if (max_entries == 0 || max_entries > UINT64_MAX / 4) {
        return FNR_QPACK_EDECOMPRESS;
    }
    const uint64_t full_range = 2 * max_entries;
    // The encoder sends ric modulo full_range, plus 1, so valid codes run from 1 to full_range.
    // The second test leaves room for max_wrapped + encoded, which is at most insert_count +
    // max_entries + full_range.
    if (encoded > full_range || insert_count > UINT64_MAX - max_entries - full_range) {
        return FNR_QPACK_EDECOMPRESS;
    }
    const uint64_t max_value = insert_count + max_entries;
    // Rebuilds the count from its remainder by starting at the last multiple of full_range not
    // above max_value. With max_entries 4 and insert_count 10, full_range is 8, max_value 14 and
    // max_wrapped 8, so encoded 2 gives 8 + 2 - 1 = 9.
    const uint64_t max_wrapped = max_value / full_range * full_range;
    uint64_t r = max_wrapped + encoded - 1;
    // A result above max_value belongs to the previous cycle. In the same example encoded 8 gives
    // 15, which is above 14, so it becomes 7. If there is no previous cycle to step back to, the
    // code is invalid: with insert_count 0, encoded 6 gives 5, above max_value 4 but not above 8.
    if (r > max_value) {
        if (r <= full_range) {
            return FNR_QPACK_EDECOMPRESS;
        }
        r -= full_range;
    }
    // A count of 0 has to be sent as code 0, so reaching it through a non-zero code is an error.
    // This happens with encoded 1 while max_wrapped is 0.
    if (r == 0) {
        return FNR_QPACK_EDECOMPRESS;
    }
    *ric = r;
    return FNR_OK;
}

// The fields of an Insert instruction after its first byte: the first field (state first:
// INDEX for a name reference's index, NAME for a literal name), then the value. Any other
// state than first, VALUE or DONE is an encoder stream error.
int64_t parse_insert_rest(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx, uint8_t first)
{
    size_t used = 0;
    // One call can finish the first field and go on into the value. If the input ends between
    // them, the state is already VALUE and the next call starts there.
    while (ctx->state != FNR_INS_ENC_STATE_DONE && used < len) {
        bool done = false;
        int64_t r;
        if (ctx->state == first) {
            r = first == FNR_INS_ENC_STATE_INDEX ? read_int(&ctx->index, in + used, len - used, &done)
                                                 : fnr_prefixed_str_read(ctx->name, in + used, len - used, &done);
            if (r < 0) {
                return FNR_QPACK_EENCODER_INS;
            }
            if (done) {
                // The value reader is reset only here, so a context reused for another insert does
                // not carry on from the previous value.
                fnr_prefixed_str_init(ctx->value, 7);
                ctx->state = FNR_INS_ENC_STATE_VALUE;
            }
        } else if (ctx->state == FNR_INS_ENC_STATE_VALUE) {
            r = fnr_prefixed_str_read(ctx->value, in + used, len - used, &done);
            if (r < 0) {
                return FNR_QPACK_EENCODER_INS;
            }
            if (done) {
                ctx->state = FNR_INS_ENC_STATE_DONE;
            }
        } else {
            return FNR_QPACK_EENCODER_INS;
        }
        used += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(used);
}

} // namespace

// ---- contexts ----------------------------------------------------------------------------------

fnr_efs_ctx_t *fnr_efs_ctx_create(uint64_t stream_id)
{
    auto *ctx = static_cast<fnr_efs_ctx_t *>(std::calloc(1, sizeof(fnr_efs_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->stream_id = stream_id;
    ctx->name = fnr_prefixed_str_create(kNameBufSize, FNR_QPACK_STR_MAX_LEN);
    ctx->value = fnr_prefixed_str_create(kNameBufSize, FNR_QPACK_STR_MAX_LEN);
    // Checked after both creations, so each pointer holds a result when the half-built context is
    // handed to fnr_efs_ctx_free.
    if (ctx->name == nullptr || ctx->value == nullptr) {
        fnr_efs_ctx_free(ctx);
        return nullptr;
    }
    fnr_efs_ctx_clear(ctx);
    return ctx;
}

void fnr_efs_ctx_free(fnr_efs_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    fnr_prefixed_str_free(ctx->name);
    fnr_prefixed_str_free(ctx->value);
    std::free(ctx);
}

void fnr_efs_ctx_clear(fnr_efs_ctx_t *ctx)
{
    ctx->state = FNR_EFS_STATE_RIC;
    fnr_prefixed_int_init(&ctx->ric_reader, 8);
    ctx->ric = 0;
    ctx->sign = 0;
    fnr_prefixed_int_init(&ctx->base_reader, 7);
    ctx->base = 0;
    fnr_efs_ctx_next_line(ctx);
    // fnr_efs_ctx_next_line has just set LINE, so the state must be put back to RIC after that
    // call; otherwise the next section's prefix would be refused as a field line.
    ctx->state = FNR_EFS_STATE_RIC;
}

// Leaves ric and base alone, since they apply to every line of the section. The flags must be
// zeroed because the line parser sets only those its line type carries. The 8-bit index prefix is
// a placeholder that the first byte of a line replaces.
void fnr_efs_ctx_next_line(fnr_efs_ctx_t *ctx)
{
    ctx->state = FNR_EFS_STATE_LINE;
    ctx->type = 0;
    ctx->never_index = 0;
    ctx->is_static = 0;
    fnr_prefixed_int_init(&ctx->index, 8);
    fnr_prefixed_str_init(ctx->name, 3);
    fnr_prefixed_str_init(ctx->value, 7);
}

uint64_t fnr_efs_ctx_get_ric(const fnr_efs_ctx_t *ctx)
{
    return ctx->ric;
}

fnr_ins_enc_ctx_t *fnr_ins_enc_ctx_create()
{
    // Zeroed memory is already the START state. The integer and string readers are set up later,
    // when a first byte shows which of them the instruction needs.
    auto *ctx = static_cast<fnr_ins_enc_ctx_t *>(std::calloc(1, sizeof(fnr_ins_enc_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->name = fnr_prefixed_str_create(kNameBufSize, FNR_QPACK_STR_MAX_LEN);
    ctx->value = fnr_prefixed_str_create(kInsValueBufSize, FNR_QPACK_STR_MAX_LEN);
    if (ctx->name == nullptr || ctx->value == nullptr) {
        fnr_ins_enc_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

void fnr_ins_enc_ctx_free(fnr_ins_enc_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    fnr_prefixed_str_free(ctx->name);
    fnr_prefixed_str_free(ctx->value);
    std::free(ctx);
}

fnr_ins_dec_ctx_t *fnr_ins_dec_ctx_create()
{
    return static_cast<fnr_ins_dec_ctx_t *>(std::calloc(1, sizeof(fnr_ins_dec_ctx_t)));
}

void fnr_ins_dec_ctx_free(fnr_ins_dec_ctx_t *ctx)
{
    // A plain free is enough: both of its integer readers are embedded in the context, which owns
    // no strings.
    std::free(ctx);
}

// ---- field sections ----------------------------------------------------------------------------

int64_t fnr_efs_parse_prefix(fnr_efs_ctx_t *ctx, uint64_t max_entries, uint64_t insert_count, const uint8_t *in,
                             size_t len)
{
    size_t used = 0;
    bool done = false;
    // The steps are separate ifs rather than a switch, so one call can run through all of them,
    // with used marking where the next step begins. A context already past its prefix skips them
    // all and returns 0.
    if (ctx->state == FNR_EFS_STATE_RIC) {
        const int64_t r = read_int(&ctx->ric_reader, in, len, &done);
        if (r < 0) {
            return r;
        }
        used += static_cast<size_t>(r);
        if (!done) {
            return static_cast<int64_t>(used);
        }
        const int rc = decode_ric(ctx->ric_reader.value, max_entries, insert_count, &ctx->ric);
        if (rc != FNR_OK) {
            return rc;
        }
        ctx->state = FNR_EFS_STATE_BASE_SIGN;
    }
    if (ctx->state == FNR_EFS_STATE_BASE_SIGN) {
        // The sign is in the first byte of Delta Base, which may not have arrived yet. Returning
        // here keeps the state at BASE_SIGN, so the next call looks at its own first byte.
        if (used == len) {
            return static_cast<int64_t>(used);
        }
        // This byte is only peeked at: used does not move, because the low 7 bits belong to the
        // integer read next.
        ctx->sign = static_cast<uint8_t>(in[used] >> 7);
        fnr_prefixed_int_init(&ctx->base_reader, 7);
        ctx->state = FNR_EFS_STATE_DELTA_BASE;
    }
    if (ctx->state == FNR_EFS_STATE_DELTA_BASE) {
        const int64_t r = read_int(&ctx->base_reader, in + used, len - used, &done);
        if (r < 0) {
            return r;
        }
        used += static_cast<size_t>(r);
        if (!done) {
            return static_cast<int64_t>(used);
        }
        const uint64_t delta = ctx->base_reader.value;
        if (ctx->sign == 0) {
            ctx->base = ctx->ric + delta; // both below 2^62: no overflow
        } else {
            // A negative sign means base = ric - delta - 1, so delta may be at most ric - 1. With
            // ric 9, delta 2 gives base 6 and delta 8 gives base 0, while delta 9 would wrap below
            // zero.
            if (delta >= ctx->ric) {
                return FNR_QPACK_EDECOMPRESS;
            }
            ctx->base = ctx->ric - delta - 1;
        }
        ctx->state = FNR_EFS_STATE_LINE;
    }
    return static_cast<int64_t>(used);
}

int64_t fnr_efs_parse_field_line(fnr_efs_ctx_t *ctx, const uint8_t *in, size_t len)
{
    // Relies on the order of the state values: those below LINE mean the prefix is unfinished.
    // DONE is refused too, so the caller must use the line and call fnr_efs_ctx_next_line before
    // reading another.
    if (ctx->state < FNR_EFS_STATE_LINE || ctx->state == FNR_EFS_STATE_DONE) {
        return FNR_QPACK_EDECOMPRESS;
    }
    size_t used = 0;
    if (ctx->state == FNR_EFS_STATE_LINE) {
        if (len == 0) {
            return 0;
        }
        const uint8_t b = in[0];
        uint8_t prefix;
        // The highest set bit among the top four selects the form, so the tests must run in this
        // order. For example, 0xC1 is an indexed line with T set and index 1, and 0x51 is a
        // literal with a name reference, N clear, T set and index 1.
        if (b & 0x80) {
            ctx->type = FNR_EFS_LINE_INDEXED;
            ctx->is_static = (b >> 6) & 1;
            prefix = 6;
        } else if (b & 0x40) {
            ctx->type = FNR_EFS_LINE_LITERAL_NAME_REF;
            ctx->never_index = (b >> 5) & 1;
            ctx->is_static = (b >> 4) & 1;
            prefix = 4;
        } else if (b & 0x20) {
            ctx->type = FNR_EFS_LINE_LITERAL_NAME_VALUE;
            ctx->never_index = (b >> 4) & 1;
            // Zero here is a marker meaning that no index follows; the name string has its own
            // 3-bit length prefix.
            prefix = 0;
        } else if (b & 0x10) {
            ctx->type = FNR_EFS_LINE_INDEXED_PB;
            prefix = 4;
        } else {
            ctx->type = FNR_EFS_LINE_LITERAL_PB_NAME_REF;
            ctx->never_index = (b >> 3) & 1;
            prefix = 3;
        }
        // The first byte is not consumed by this choice. The index or name reader gets it again
        // and takes the low bits.
        if (prefix != 0) {
            fnr_prefixed_int_init(&ctx->index, prefix);
            ctx->state = FNR_EFS_STATE_INDEX;
        } else {
            fnr_prefixed_str_init(ctx->name, 3);
            ctx->state = FNR_EFS_STATE_NAME;
        }
    }

    // Goes on from index or name to value within one call, and ends when the line is complete or
    // the input runs out. Bytes after a complete line stay unread.
    while (ctx->state != FNR_EFS_STATE_DONE && used < len) {
        bool done = false;
        int64_t r;
        switch (ctx->state) {
        case FNR_EFS_STATE_INDEX:
            // Each state checks that the line type can have that field, so a context whose type
            // and state disagree is rejected instead of read into the wrong field.
            if (ctx->type == FNR_EFS_LINE_LITERAL_NAME_VALUE) {
                return FNR_QPACK_EDECOMPRESS;
            }
            r = read_int(&ctx->index, in + used, len - used, &done);
            if (r < 0) {
                return r;
            }
            used += static_cast<size_t>(r);
            if (done) {
                // Indexed forms take both name and value from the table entry, so the line ends
                // with the index. The literal forms still need a value.
                if (ctx->type == FNR_EFS_LINE_INDEXED || ctx->type == FNR_EFS_LINE_INDEXED_PB) {
                    ctx->state = FNR_EFS_STATE_DONE;
                } else {
                    fnr_prefixed_str_init(ctx->value, 7);
                    ctx->state = FNR_EFS_STATE_VALUE;
                }
            }
            break;
        case FNR_EFS_STATE_NAME:
            if (ctx->type != FNR_EFS_LINE_LITERAL_NAME_VALUE) {
                return FNR_QPACK_EDECOMPRESS;
            }
            r = fnr_prefixed_str_read(ctx->name, in + used, len - used, &done);
            if (r < 0) {
                return r;
            }
            used += static_cast<size_t>(r);
            if (done) {
                fnr_prefixed_str_init(ctx->value, 7);
                ctx->state = FNR_EFS_STATE_VALUE;
            }
            break;
        case FNR_EFS_STATE_VALUE:
            if (ctx->type == FNR_EFS_LINE_INDEXED || ctx->type == FNR_EFS_LINE_INDEXED_PB) {
                return FNR_QPACK_EDECOMPRESS;
            }
            r = fnr_prefixed_str_read(ctx->value, in + used, len - used, &done);
            if (r < 0) {
                return r;
            }
            used += static_cast<size_t>(r);
            if (done) {
                ctx->state = FNR_EFS_STATE_DONE;
            }
            break;
        default:
            return FNR_QPACK_EDECOMPRESS;
        }
    }
    return static_cast<int64_t>(used);
}

// ---- encoder stream ----------------------------------------------------------------------------

int64_t fnr_ins_parse_insert_name_ref(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx)
{
    // Expects fnr_ins_parse_encoder to have already picked the state and set up the index reader
    // from the first byte, which is still at the start of the input.
    return parse_insert_rest(in, len, ctx, FNR_INS_ENC_STATE_INDEX);
}

int64_t fnr_ins_parse_insert_literal(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx)
{
    return parse_insert_rest(in, len, ctx, FNR_INS_ENC_STATE_NAME);
}

int64_t fnr_ins_parse_encoder(const uint8_t *in, size_t len, fnr_ins_enc_ctx_t *ctx)
{
    // This runs even when len is 0, so the caller must act on a finished instruction before
    // calling again, or the DONE mark is lost.
    if (ctx->state == FNR_INS_ENC_STATE_DONE) {
        ctx->state = FNR_INS_ENC_STATE_START;
    }
    if (ctx->state == FNR_INS_ENC_STATE_START) {
        if (len == 0) {
            return 0;
        }
        const uint8_t b = in[0];
        if (b & 0x80) {
            ctx->type = FNR_INS_ENC_INSERT_NAME_REF;
            // T has meaning only for this instruction. Duplicate and Set Capacity leave the field
            // as it was, so check type before reading it.
            ctx->is_static = (b >> 6) & 1;
            fnr_prefixed_int_init(&ctx->index, 6);
            ctx->state = FNR_INS_ENC_STATE_INDEX;
        } else if (b & 0x40) {
            ctx->type = FNR_INS_ENC_INSERT_LITERAL;
            ctx->is_static = 0;
            fnr_prefixed_str_init(ctx->name, 5);
            ctx->state = FNR_INS_ENC_STATE_NAME;
        } else if (b & 0x20) {
            ctx->type = FNR_INS_ENC_SET_CAP;
            fnr_prefixed_int_init(&ctx->capacity, 5);
            ctx->state = FNR_INS_ENC_STATE_CAP;
        } else {
            ctx->type = FNR_INS_ENC_DUPLICATE;
            fnr_prefixed_int_init(&ctx->index, 5);
            ctx->state = FNR_INS_ENC_STATE_INDEX;
        }
    }

    int64_t r;
    bool done = false;
    // Dispatches on the saved type rather than on the first byte, so a call that resumes in
    // mid-instruction does not take a continuation byte for a new pattern.
    switch (ctx->type) {
    case FNR_INS_ENC_INSERT_NAME_REF:
        r = fnr_ins_parse_insert_name_ref(in, len, ctx);
        break;
    case FNR_INS_ENC_INSERT_LITERAL:
        r = fnr_ins_parse_insert_literal(in, len, ctx);
        break;
    case FNR_INS_ENC_SET_CAP:
        if (ctx->state != FNR_INS_ENC_STATE_CAP) {
            return FNR_QPACK_EENCODER_INS;
        }
        r = read_int(&ctx->capacity, in, len, &done);
        if (done) {
            ctx->state = FNR_INS_ENC_STATE_DONE;
        }
        break;
    case FNR_INS_ENC_DUPLICATE:
        if (ctx->state != FNR_INS_ENC_STATE_INDEX) {
            return FNR_QPACK_EENCODER_INS;
        }
        r = read_int(&ctx->index, in, len, &done);
        if (done) {
            ctx->state = FNR_INS_ENC_STATE_DONE;
        }
        break;
    default:
        return FNR_QPACK_EENCODER_INS;
    }
    // Every reader failure becomes the one encoder-stream error, unlike the decoder-stream parser,
    // which passes the reader's own code on.
    if (r < 0) {
        return FNR_QPACK_EENCODER_INS;
    }
    // Input may be left over only after a complete instruction. Leftover bytes with an unfinished
    // one mean the reader stopped making progress, so this is an error rather than a result the
    // caller would retry.
    if (static_cast<size_t>(r) < len && ctx->state != FNR_INS_ENC_STATE_DONE) {
        return FNR_QPACK_EENCODER_INS;
    }
    return r;
}

// ---- decoder stream ----------------------------------------------------------------------------

int64_t fnr_ins_parse_decoder(const uint8_t *in, size_t len, fnr_ins_dec_ctx_t *ctx)
{
    // Comes before the empty-input return, so an empty call also clears DONE.
    if (ctx->state == FNR_INS_DEC_STATE_DONE) {
        ctx->state = FNR_INS_DEC_STATE_START;
    }
    if (len == 0) {
        return 0;
    }
    if (ctx->state == FNR_INS_DEC_STATE_START) {
        const uint8_t b = in[0];
        if (b & 0x80) {
            ctx->type = FNR_INS_DEC_SECTION_ACK;
            fnr_prefixed_int_init(&ctx->stream_id, 7);
            ctx->state = FNR_INS_DEC_STATE_STREAM_ID;
        } else if (b & 0x40) {
            ctx->type = FNR_INS_DEC_STREAM_CANCEL;
            fnr_prefixed_int_init(&ctx->stream_id, 6);
            ctx->state = FNR_INS_DEC_STATE_STREAM_ID;
        } else {
            ctx->type = FNR_INS_DEC_ICNT_INCREMENT;
            fnr_prefixed_int_init(&ctx->increment, 6);
            ctx->state = FNR_INS_DEC_STATE_INCREMENT;
        }
    }
    bool done = false;
    int64_t r;
    // Type and state must agree, since together they choose which integer resumes: stream_id for
    // an acknowledgement or a cancellation, increment for the third form.
    if (ctx->state == FNR_INS_DEC_STATE_STREAM_ID && ctx->type != FNR_INS_DEC_ICNT_INCREMENT) {
        r = read_int(&ctx->stream_id, in, len, &done);
    } else if (ctx->state == FNR_INS_DEC_STATE_INCREMENT && ctx->type == FNR_INS_DEC_ICNT_INCREMENT) {
        r = read_int(&ctx->increment, in, len, &done);
    } else {
        return FNR_QPACK_EDECOMPRESS;
    }
    if (r < 0) {
        return r;
    }
    if (done) {
        ctx->state = FNR_INS_DEC_STATE_DONE;
    }
    return r;
}

// ---- writers -----------------------------------------------------------------------------------

int fnr_efs_write_prefix(fnr_byte_buf_t *buf, uint64_t max_entries, uint64_t ric, uint64_t base)
{
    uint64_t encoded = 0;
    if (ric != 0) {
        if (max_entries == 0 || max_entries > UINT64_MAX / 4) {
            return FNR_EPARAM;
        }
        // The inverse of decode_ric: with max_entries 4, ric 9 is sent as 9 % 8 + 1 = 2. Adding 1
        // keeps code 0 free for a ric of 0, which skips the table-size check above.
        encoded = ric % (2 * max_entries) + 1;
    }
    uint8_t sign = 0;
    uint64_t delta;
    // Delta is kept non-negative by moving the direction into the sign bit. The extra - 1 is
    // possible because equality takes the first branch: ric 9 and base 6 give sign 0x80 and delta
    // 2.
    if (base >= ric) {
        delta = base - ric;
    } else {
        sign = 0x80;
        delta = ric - base - 1;
    }
    // Room for both integers is reserved at once, and len moves only after both are written, so a
    // failure leaves the buffer's contents unchanged.
    const int rc = fnr_byte_buf_reserve(buf, fnr_prefixed_int_len(encoded, 8) + fnr_prefixed_int_len(delta, 7));
    if (rc != FNR_OK) {
        return rc;
    }
    uint8_t *p = buf->buf + buf->len;
    *p = 0;
    p = fnr_prefixed_int_put(p, encoded, 8);
    *p = sign;
    p = fnr_prefixed_int_put(p, delta, 7);
    buf->len = static_cast<uint64_t>(p - buf->buf);
    return FNR_OK;
}

int fnr_efs_write_indexed(fnr_byte_buf_t *buf, bool is_static, uint64_t index)
{
    return write_int_form(buf, static_cast<uint8_t>(0x80 | (is_static ? 0x40 : 0)), index, 6);
}

int fnr_efs_write_indexed_pb(fnr_byte_buf_t *buf, uint64_t index)
{
    return write_int_form(buf, 0x10, index, 4);
}

int fnr_efs_write_literal_with_name_ref(fnr_byte_buf_t *buf, bool never_index, bool is_static, uint64_t index,
                                        const uint8_t *value, size_t value_len)
{
    // With both flags set the pattern is 0x70, and index 4 makes the first byte 0x74. The pattern
    // must leave the low 4 bits clear for the index.
    const uint8_t pattern = static_cast<uint8_t>(0x40 | (never_index ? 0x20 : 0) | (is_static ? 0x10 : 0));
    return write_int_value_form(buf, pattern, index, 4, value, value_len);
}

int fnr_efs_write_literal_with_pb_name_ref(fnr_byte_buf_t *buf, bool never_index, uint64_t index,
                                           const uint8_t *value, size_t value_len)
{
    // Four zero top bits identify this form, so only N is ever set in the pattern. Just 3 bits
    // remain for the index: 9 is written as 07 02 when N is clear.
    return write_int_value_form(buf, never_index ? 0x08 : 0x00, index, 3, value, value_len);
}

int fnr_efs_write_literal_name_value(fnr_byte_buf_t *buf, bool never_index, const uint8_t *name, size_t name_len,
                                     const uint8_t *value, size_t value_len)
{
    // Bit 0x08 is left clear in the pattern, as it is the name's H bit, above the 3-bit length.
    return write_name_value_form(buf, static_cast<uint8_t>(0x20 | (never_index ? 0x10 : 0)), 3, name, name_len, value,
                                 value_len);
}

int fnr_ins_write_set_dtable_cap(fnr_byte_buf_t *buf, uint64_t capacity)
{
    return write_int_form(buf, 0x20, capacity, 5);
}

int fnr_ins_write_insert_name_ref(fnr_byte_buf_t *buf, bool is_static, uint64_t index, const uint8_t *value,
                                  size_t value_len)
{
    return write_int_value_form(buf, static_cast<uint8_t>(0x80 | (is_static ? 0x40 : 0)), index, 6, value, value_len);
}

int fnr_ins_write_insert_literal_name(fnr_byte_buf_t *buf, const uint8_t *name, size_t name_len,
                                      const uint8_t *value, size_t value_len)
{
    // Bit 0x20 is the name's H bit here, so a plain 10-byte name starts with 0x4A.
    return write_name_value_form(buf, 0x40, 5, name, name_len, value, value_len);
}

int fnr_ins_write_duplicate(fnr_byte_buf_t *buf, uint64_t index)
{
    // With the top three bits clear, the reader reaches Duplicate as its last choice.
    return write_int_form(buf, 0x00, index, 5);
}

int fnr_ins_write_section_ack(fnr_byte_buf_t *buf, uint64_t stream_id)
{
    return write_int_form(buf, 0x80, stream_id, 7);
}

int fnr_ins_write_stream_cancel(fnr_byte_buf_t *buf, uint64_t stream_id)
{
    return write_int_form(buf, 0x40, stream_id, 6);
}

int fnr_ins_write_icnt_increment(fnr_byte_buf_t *buf, uint64_t increment)
{
    // Shares its zero pattern with Duplicate; only the stream it is sent on tells them apart, so
    // it belongs on the decoder stream.
    return write_int_form(buf, 0x00, increment, 6);
}
