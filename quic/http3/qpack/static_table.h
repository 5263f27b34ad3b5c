// The QPACK static table: the 99 fixed entries of RFC 9204 Appendix A, with each entry's name
// token (the name's position among the table's 52 distinct names in order of first appearance,
// the numbering the HTTP/3 header-name tokens use) and a link to the next entry of the same name
// where that entry does not directly follow (28 -> 63 for ":status", 34 -> 75 for
// "access-control-allow-headers"). A look-up goes from a token straight to the first entry with
// that name and walks only that name's entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/byte_buf.h"

#define FNR_STABLE_COUNT 99
#define FNR_STABLE_TOKEN_COUNT 52

struct fnr_stable_entry_t {
    size_t name_len;
    const char *name;
    size_t value_len;
    const char *value; // "" for the name-only entries
    uint32_t token;    // 0 to 51
    uint32_t next;     // next entry of the same name when it is not index + 1, else 0
};

// fnr_stable_get_entry: the entry at index, or NULL for an index above 98.
[[nodiscard]] const fnr_stable_entry_t *fnr_stable_get_entry(uint64_t index);

// fnr_stable_get_nv: sets name (and value, when given) to the entry's bytes, each followed by a
// NUL not counted in its length. Returns 0; -611 (FNR_EPARAM) for an index above 98 or no name
// buffer; -603 (FNR_ENOMEM) from a buffer.
[[nodiscard]] int fnr_stable_get_nv(uint64_t index, fnr_byte_buf_t *name, fnr_byte_buf_t *value);

// fnr_stable_lookup: looks up a field whose name has the given token (from the header-name token
// function; the name itself is not compared). Returns 0 when the token is above 51 or the name is
// empty; 2 with *index at an entry of that name whose value is the same; otherwise 1 with *index at
// the name's first entry.
[[nodiscard]] int fnr_stable_lookup(const uint8_t *name, size_t name_len, const uint8_t *value, size_t value_len,
                                    uint32_t token, uint64_t *index);
