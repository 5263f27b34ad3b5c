// The QPACK decoder of one HTTP/3 connection: keeps the dynamic table the peer's encoder stream
// builds, and turns encoded field sections back into header fields.
//
// Field sections are decoded one line at a time into the caller's header list, each line's name
// and value copied out of the tables or the literal as it completes. The caller gives the room
// the section may still take (its maximum field-section size less what the list already holds,
// every field counted as name + value + 32): a line that does not fit is refused before its bytes
// are copied, so a few input bytes that name a large table entry cannot make the list grow past
// the limit.
//
// Indices on the wire are made absolute with the table's checked conversions: a reference at or
// above the section's Required Insert Count, or to an entry no longer held, is a decompression
// error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/http3/h3_headers.h"
#include "quic/http3/qpack/dynamic_table.h"
#include "quic/http3/qpack/qpack_instruction.h"

struct fnr_decoder_t {
    fnr_dtable_t *dtable;  // without a look-up index
    uint64_t max_entries;  // the local maximum table capacity / 32
    fnr_log_t *log;
};

// fnr_decoder_create: a decoder whose table may grow to max_capacity (capacity 0 at first). NULL
// when out of memory.
[[nodiscard]] fnr_decoder_t *fnr_decoder_create(uint64_t max_capacity, fnr_log_t *log);
// fnr_decoder_destroy: frees the decoder and its table; NULL is accepted.
void fnr_decoder_destroy(fnr_decoder_t *dec);

// fnr_decoder_dec_header: reads the section prefix while it is incomplete, then at most one field
// line from in (len bytes); a completed line is saved into *hdr (*saved set) with fnr_decoder_save_hdr.
// *blocked is set, and the call returns, when the prefix names more insertions than the table
// has seen. Returns the bytes consumed; -902 (FNR_QPACK_EDECOMPRESS) for a bad prefix, field line
// or index; -823 (FNR_H3_ESECTION) when the line does not fit in room; -603 out of memory.
[[nodiscard]] int64_t fnr_decoder_dec_header(fnr_decoder_t *dec, fnr_efs_ctx_t *ctx, const uint8_t *in, size_t len,
                                             fnr_http_header_t *hdr, uint64_t room, bool *blocked, bool *saved);

// fnr_decoder_save_hdr: the header of the complete line in ctx. The header owns its name and value
// (malloc'd, NUL-terminated); flags 0x2 when the line is a literal with N set. Returns 0; -902 for
// a bad index or an unknown line type; -823 when name + value + 32 exceeds room; -603.
[[nodiscard]] int fnr_decoder_save_hdr(fnr_decoder_t *dec, fnr_efs_ctx_t *ctx, fnr_http_header_t *hdr, uint64_t room);

// fnr_decoder_index: name and value of the dynamic entry at absolute index into *hdr. Returns 0;
// -902 when the entry is not held; -823 when it does not fit in room; -603.
[[nodiscard]] int fnr_decoder_index(fnr_decoder_t *dec, uint64_t index, fnr_http_header_t *hdr, uint64_t room);
// fnr_decoder_name_index: the name of the dynamic entry at absolute index and the given value
// into *hdr. Same results.
[[nodiscard]] int fnr_decoder_name_index(fnr_decoder_t *dec, uint64_t index, const uint8_t *value, size_t value_len,
                                         fnr_http_header_t *hdr, uint64_t room);

// Encoder-stream instructions. Each returns 0, or -902 when the instruction cannot be applied
// (bad index, entry larger than the capacity, no space); fnr_decoder_insert_name_ref also -603.
[[nodiscard]] int fnr_decoder_insert_literal(fnr_decoder_t *dec, const uint8_t *name, size_t name_len,
                                             const uint8_t *value, size_t value_len);
[[nodiscard]] int fnr_decoder_insert_name_ref(fnr_decoder_t *dec, bool is_static, uint64_t index,
                                              const uint8_t *value, size_t value_len);
[[nodiscard]] int fnr_decoder_duplicate(fnr_decoder_t *dec, uint64_t rel_index);
// fnr_decoder_set_dtable_cap: the table's new capacity (the caller has checked the maximum).
// Returns 0 or the table's failure.
[[nodiscard]] int fnr_decoder_set_dtable_cap(fnr_decoder_t *dec, uint64_t capacity);
// fnr_decoder_get_insert_cnt: the insertions so far.
[[nodiscard]] uint64_t fnr_decoder_get_insert_cnt(const fnr_decoder_t *dec);
