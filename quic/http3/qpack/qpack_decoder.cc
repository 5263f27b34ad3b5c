/*
 * Decodes received field sections into headers and applies the peer's insertions to the dynamic
 * table. fnr_decoder_dec_header parses a section's prefix, holds the section back while its
 * Required Insert Count is above the table's insert count, then parses one field line per call and
 * passes it to fnr_decoder_save_hdr, which resolves references and builds the header. The
 * insertion functions grow the same table and so release waiting sections. Names and values are
 * copied out of the table, so a later eviction cannot affect a header already returned.
 */
#include "quic/http3/qpack/qpack_decoder.h"

#include <cstdlib>
#include <cstring>

#include "quic/common/ring_mem.h"
#include "quic/include/fnr_h3.h"
#include "quic/http3/qpack/qpack_result.h"
#include "quic/http3/qpack/static_table.h"
#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kBucketCount = 128;
constexpr uint64_t kNameBufSize = 256;

// Whether a field of these lengths fits in room bytes of section size.
bool fits(uint64_t name_len, uint64_t value_len, uint64_t room)
{
    // Each length is compared alone first, so a huge one is refused before it enters the sum. A
    // name of 4 and a value of 8 need 4 + 8 + 32 = 44 bytes: room 44 is enough, 43 is not.
    return name_len <= room && value_len <= room && name_len + value_len + FNR_DTABLE_ENTRY_OVERHEAD <= room;
}

int too_large(fnr_decoder_t *dec, uint64_t name_len, uint64_t value_len, uint64_t room)
{
    fnr_log(FNR_LOG_ERROR, dec->log, "|field section too large|name_len:%ui|value_len:%ui|room:%ui|", name_len,
            value_len, room);
    return FNR_H3_ESECTION;
}

// A malloc'd copy of n bytes with a NUL after them.
char *dup_bytes(const uint8_t *p, size_t n)
{
    // The extra byte makes even an empty string a real allocation, so null can only mean failure
    // to set_header. For n 0 the copy is skipped, as p may then be null.
    auto *s = static_cast<char *>(std::malloc(n + 1));
    if (s != nullptr) {
        if (n != 0) {
            std::memcpy(s, p, n);
        }
        s[n] = 0;
    }
    return s;
}

// A malloc'd, NUL-terminated copy of n bytes of the table's byte ring at offset.
char *dup_ring(const fnr_dtable_t *t, uint64_t off, uint64_t n)
{
    auto *s = static_cast<char *>(std::malloc(n + 1));
    if (s == nullptr) {
        return nullptr;
    }
    // The offset belongs to the ring, so the bytes are fetched with the ring's own copy function.
    // A failed copy gives null, which set_header turns into FNR_ENOMEM.
    if (n != 0 && fnr_ring_mem_copy(t->bytes, off, n, reinterpret_cast<uint8_t *>(s), n) != FNR_OK) {
        std::free(s);
        return nullptr;
    }
    s[n] = 0;
    return s;
}

// Stores name and value (each malloc'd or NULL) in hdr; frees both and fails when either is NULL.
int set_header(fnr_http_header_t *hdr, char *name, size_t name_len, char *value, size_t value_len)
{
    // Both copies are made before this call, so one may exist when the other failed. Freeing null
    // does nothing, and hdr is left untouched on failure.
    if (name == nullptr || value == nullptr) {
        std::free(name);
        std::free(value);
        return FNR_ENOMEM;
    }
    hdr->name = name;
    hdr->name_len = name_len;
    hdr->value = value;
    hdr->value_len = value_len;
    hdr->flags = 0;
    hdr->report_ref = 0;
    hdr->ref_kind = 0;
    hdr->origin = nullptr;
    return FNR_OK;
}

// Serves two kinds of field line. With name_only the caller's value is paired with the static
// name; without it the value arguments are ignored and replaced by the static entry's own value.
int static_header(fnr_decoder_t *dec, uint64_t index, const uint8_t *value, size_t value_len, bool name_only,
                  fnr_http_header_t *hdr, uint64_t room)
{
    const fnr_stable_entry_t *e = fnr_stable_get_entry(index);
    if (e == nullptr) {
        fnr_log(FNR_LOG_ERROR, dec->log, "|static index out of range|index:%ui|", index);
        return FNR_QPACK_EDECOMPRESS;
    }
    if (!name_only) {
        value = reinterpret_cast<const uint8_t *>(e->value);
        value_len = e->value_len;
    }
    if (!fits(e->name_len, value_len, room)) {
        return too_large(dec, e->name_len, value_len, room);
    }
    return set_header(hdr, dup_bytes(reinterpret_cast<const uint8_t *>(e->name), e->name_len), e->name_len,
                      dup_bytes(value, value_len), value_len);
}

} // namespace

fnr_decoder_t *fnr_decoder_create(uint64_t max_capacity, fnr_log_t *log)
{
    auto *dec = static_cast<fnr_decoder_t *>(std::calloc(1, sizeof(fnr_decoder_t)));
    if (dec == nullptr) {
        return nullptr;
    }
    dec->dtable = fnr_dtable_create(kBucketCount, log, false);
    if (dec->dtable == nullptr) {
        std::free(dec);
        return nullptr;
    }
    // QPACK's MaxEntries: a maximum of 4096 gives 4096 / 32 = 128. It comes from the maximum and
    // not from the current capacity, because the Required Insert Count is encoded modulo twice
    // this number and both ends must agree on it.
    dec->max_entries = max_capacity / FNR_DTABLE_ENTRY_OVERHEAD;
    dec->log = log;
    return dec;
}

void fnr_decoder_destroy(fnr_decoder_t *dec)
{
    if (dec == nullptr) {
        return;
    }
    fnr_dtable_free(dec->dtable);
    std::free(dec);
}

int fnr_decoder_index(fnr_decoder_t *dec, uint64_t index, fnr_http_header_t *hdr, uint64_t room)
{
    // The index is absolute here; callers convert relative and post-base indexes first. A missing
    // entry is a decoding error, not an empty header.
    const fnr_dtable_entry_t *e = fnr_dtable_get_entry(dec->dtable, index);
    if (e == nullptr) {
        return FNR_QPACK_EDECOMPRESS;
    }
    if (!fits(e->name_len, e->value_len, room)) {
        return too_large(dec, e->name_len, e->value_len, room);
    }
    return set_header(hdr, dup_ring(dec->dtable, e->name_off, e->name_len), e->name_len,
                      dup_ring(dec->dtable, e->value_off, e->value_len), e->value_len);
}

int fnr_decoder_name_index(fnr_decoder_t *dec, uint64_t index, const uint8_t *value, size_t value_len,
                           fnr_http_header_t *hdr, uint64_t room)
{
    const fnr_dtable_entry_t *e = fnr_dtable_get_entry(dec->dtable, index);
    if (e == nullptr) {
        return FNR_QPACK_EDECOMPRESS;
    }
    if (!fits(e->name_len, value_len, room)) {
        return too_large(dec, e->name_len, value_len, room);
    }
    return set_header(hdr, dup_ring(dec->dtable, e->name_off, e->name_len), e->name_len, dup_bytes(value, value_len),
                      value_len);
}

int fnr_decoder_save_hdr(fnr_decoder_t *dec, fnr_efs_ctx_t *ctx, fnr_http_header_t *hdr, uint64_t room)
{
    const fnr_dtable_t *t = dec->dtable;
    const uint64_t rel = ctx->index.value;
    const fnr_byte_buf_t *value = ctx->value->buffer;
    uint64_t abs = 0;
    int rc;
    switch (ctx->type) {
    case FNR_EFS_LINE_INDEXED:
    case FNR_EFS_LINE_INDEXED_PB:
        // Only the plain indexed form can name the static table. Post-base lines always refer to
        // the dynamic table, so is_static is not consulted for them.
        if (ctx->type == FNR_EFS_LINE_INDEXED && ctx->is_static) {
            rc = static_header(dec, rel, nullptr, 0, false, hdr, room);
        } else {
            // Both forms count from the section's base, in opposite directions. With base 10,
            // relative index 2 is absolute entry 10 - 2 - 1 = 7, and post-base index 2 is entry
            // 12. The Required Insert Count goes along because QPACK forbids references at or
            // above it.
            rc = ctx->type == FNR_EFS_LINE_INDEXED
                     ? fnr_dtable_abs_index_relative(t, ctx->base, rel, ctx->ric, &abs)
                     : fnr_dtable_abs_index_post_base(t, ctx->base, rel, ctx->ric, &abs);
            if (rc == FNR_OK) {
                rc = fnr_decoder_index(dec, abs, hdr, room);
            }
        }
        // too_large has already logged an oversized field, so that result is left out here.
        if (rc != FNR_OK && rc != FNR_H3_ESECTION) {
            fnr_log(FNR_LOG_ERROR, dec->log, "|decode indexed field line error|type:%d|base:%ui|ret:%d|",
                    static_cast<int>(ctx->type), ctx->base, rc);
        }
        break;
    case FNR_EFS_LINE_LITERAL_NAME_REF:
    case FNR_EFS_LINE_LITERAL_PB_NAME_REF:
        if (ctx->type == FNR_EFS_LINE_LITERAL_NAME_REF && ctx->is_static) {
            rc = static_header(dec, rel, value->buf, value->len, true, hdr, room);
        } else {
            rc = ctx->type == FNR_EFS_LINE_LITERAL_NAME_REF
                     ? fnr_dtable_abs_index_relative(t, ctx->base, rel, ctx->ric, &abs)
                     : fnr_dtable_abs_index_post_base(t, ctx->base, rel, ctx->ric, &abs);
            if (rc == FNR_OK) {
                rc = fnr_decoder_name_index(dec, abs, value->buf, value->len, hdr, room);
            }
        }
        if (rc != FNR_OK && rc != FNR_H3_ESECTION) {
            fnr_log(FNR_LOG_ERROR, dec->log, "|decode name indexed field line error|type:%d|base:%ui|ret:%d|",
                    static_cast<int>(ctx->type), ctx->base, rc);
        }
        break;
    case FNR_EFS_LINE_LITERAL_NAME_VALUE: {
        const fnr_byte_buf_t *name = ctx->name->buffer;
        if (!fits(name->len, value->len, room)) {
            return too_large(dec, name->len, value->len, room);
        }
        rc = set_header(hdr, dup_bytes(name->buf, name->len), name->len, dup_bytes(value->buf, value->len), value->len);
        break;
    }
    default:
        fnr_log(FNR_LOG_ERROR, dec->log, "|unknown field line|type:%d|", static_cast<int>(ctx->type));
        return FNR_QPACK_EDECOMPRESS;
    }
    // This comparison depends on the literal line types being numbered from
    // FNR_EFS_LINE_LITERAL_NAME_REF upwards. Indexed lines carry no never-index bit. The flag has
    // to be set after set_header, which clears flags.
    if (rc == FNR_OK && ctx->type >= FNR_EFS_LINE_LITERAL_NAME_REF && ctx->never_index) {
        hdr->flags = FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE;
    }
    // An oversized section and exhausted memory keep their own codes so the caller can tell them
    // apart; other failures, such as a bad index, become one decompression error.
    if (rc != FNR_OK && rc != FNR_H3_ESECTION && rc != FNR_ENOMEM) {
        rc = FNR_QPACK_EDECOMPRESS;
    }
    return rc;
}

int64_t fnr_decoder_dec_header(fnr_decoder_t *dec, fnr_efs_ctx_t *ctx, const uint8_t *in, size_t len,
                               fnr_http_header_t *hdr, uint64_t room, bool *blocked, bool *saved)
{
    *blocked = false;
    *saved = false;
    size_t used = 0;
    const uint64_t icnt = fnr_dtable_get_insert_cnt(dec->dtable);
    if (ctx->state < FNR_EFS_STATE_LINE) {
        const int64_t r = fnr_efs_parse_prefix(ctx, dec->max_entries, icnt, in, len);
        if (r < 0) {
            fnr_log(FNR_LOG_ERROR, dec->log, "|decode prefix error|processed:%z|state:%d|max_ents:%uz|icnt:%ui|",
                    r, static_cast<int>(ctx->state), static_cast<size_t>(dec->max_entries),
                    icnt);
            return FNR_QPACK_EDECOMPRESS;
        }
        used = static_cast<size_t>(r);
        // The prefix is still incomplete. Its bytes count as consumed, and ctx carries what was
        // read into the next call.
        if (ctx->state < FNR_EFS_STATE_LINE) {
            return static_cast<int64_t>(used);
        }
    }
    // Tested on every call, so a resumed section whose prefix is long parsed is still held back.
    // With a Required Insert Count of 5 and 3 insertions it waits for two more.
    if (ctx->ric > icnt) {
        *blocked = true;
        return static_cast<int64_t>(used);
    }
    if (used == len) {
        return static_cast<int64_t>(used);
    }
    const int64_t r = fnr_efs_parse_field_line(ctx, in + used, len - used);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, dec->log, "|decode field line error|ret:%i|state:%d|", r, static_cast<int>(ctx->state));
        // A name or value longer than any section may be (a Huffman-coded one shows it only
        // while it is decoded) makes the section too large: that costs the stream, not the
        // connection.
        if (r == FNR_QPACK_ESTR_TOO_LONG) {
            return FNR_H3_ESECTION;
        }
        return FNR_QPACK_EDECOMPRESS;
    }
    used += static_cast<size_t>(r);
    // A line cut short leaves saved false and stays in ctx until more bytes come. Only a complete
    // line is turned into a header.
    if (ctx->state == FNR_EFS_STATE_DONE) {
        const int rc = fnr_decoder_save_hdr(dec, ctx, hdr, room);
        if (rc != FNR_OK) {
            return rc;
        }
        *saved = true;
    }
    return static_cast<int64_t>(used);
}

int fnr_decoder_insert_literal(fnr_decoder_t *dec, const uint8_t *name, size_t name_len, const uint8_t *value,
                               size_t value_len)
{
    uint64_t index = 0;
    const int rc = fnr_dtable_add(dec->dtable, name, name_len, value, value_len, &index);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, dec->log, "|insert literal error|ret:%d|", rc);
        return FNR_QPACK_EDECOMPRESS;
    }
    return FNR_OK;
}

int fnr_decoder_insert_name_ref(fnr_decoder_t *dec, bool is_static, uint64_t index, const uint8_t *value,
                                size_t value_len)
{
    // The name is copied out first: the insertion may evict the entry it comes from.
    fnr_byte_buf_t *name = fnr_byte_buf_create(kNameBufSize);
    if (name == nullptr) {
        return FNR_ENOMEM;
    }
    int rc;
    if (is_static) {
        rc = fnr_stable_get_nv(index, name, nullptr);
    } else {
        uint64_t abs = 0;
        // On the encoder stream, relative indexes count back from the newest insertion, not from a
        // base: after 10 insertions, index 0 is absolute entry 9.
        rc = fnr_dtable_abs_index_encoder(dec->dtable, index, &abs);
        if (rc == FNR_OK) {
            rc = fnr_dtable_get_nv(dec->dtable, abs, name, nullptr);
        }
    }
    if (rc == FNR_OK) {
        uint64_t added = 0;
        rc = fnr_dtable_add(dec->dtable, name->buf, name->len, value, value_len, &added);
    }
    // Released before rc is examined, so success and failure both free the name; the insertion no
    // longer needs it.
    fnr_byte_buf_free(name);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, dec->log, "|insert with name reference error|ret:%d|static:%d|index:%ui|", rc,
                static_cast<int>(is_static), index);
        return FNR_QPACK_EDECOMPRESS;
    }
    return FNR_OK;
}

int fnr_decoder_duplicate(fnr_decoder_t *dec, uint64_t rel_index)
{
    uint64_t abs = 0;
    int rc = fnr_dtable_abs_index_encoder(dec->dtable, rel_index, &abs);
    if (rc == FNR_OK) {
        uint64_t added = 0;
        // The table gets the entry's absolute index, not its bytes, so no temporary copy of the
        // name is made here.
        rc = fnr_dtable_duplicate(dec->dtable, abs, &added);
    }
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, dec->log, "|duplicate error|ret:%d|index:%ui|", rc, rel_index);
        return FNR_QPACK_EDECOMPRESS;
    }
    return FNR_OK;
}

int fnr_decoder_set_dtable_cap(fnr_decoder_t *dec, uint64_t capacity)
{
    // The capacity is not compared with the maximum here; apply_encoder_ins does that before
    // calling.
    return fnr_dtable_set_capacity(dec->dtable, capacity);
}

uint64_t fnr_decoder_get_insert_cnt(const fnr_decoder_t *dec)
{
    // Counts insertions, not entries present, so evictions do not lower it and it can be compared
    // with a Required Insert Count.
    return fnr_dtable_get_insert_cnt(dec->dtable);
}
