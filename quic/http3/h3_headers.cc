/*
 * Handles the storage behind header lists and classifies single fields. Init and grow give a list
 * a zeroed array of entries, the stack fills the entries in, and the free functions release the
 * names and values one by one, with or without the array. Entries hold bare pointers, so moving an
 * entry moves ownership of its bytes with it. The token lookup shares nothing with the lists: it
 * works on a constant table indexed by name length, which the compiler builds and checks, so it
 * needs no set-up call.
 */
#include "quic/http3/h3_headers.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quic/include/fnr_h3.h"

namespace {

// Relies on count covering just the entries that were filled. A null name or value is harmless
// here, because free accepts null.
void free_entry_bytes(fnr_http_headers_t *list)
{
    for (size_t i = 0; i < list->count; i++) {
        std::free(const_cast<char *>(list->headers[i].name));
        std::free(const_cast<char *>(list->headers[i].value));
    }
}

} // namespace

// The record is cleared without a look at its old content, so it may be uninitialised memory, but
// a list that still owns entries must be freed first.
int fnr_http_headers_init(fnr_http_headers_t *list, size_t capacity)
{
    fnr_http_headers_clear(list);
    if (capacity == 0) {
        return 0;
    }
    auto *array = static_cast<fnr_http_header_t *>(std::calloc(capacity, sizeof(fnr_http_header_t)));
    if (array == nullptr) {
        return FNR_H3_ENOMEM;
    }
    list->headers = array;
    list->capacity = capacity;
    return 0;
}

int fnr_http_headers_grow(fnr_http_headers_t *list, size_t capacity)
{
    // Shrinking is allowed down to the entries in use. Capacity 0 therefore passes only for an
    // empty list, which ends up with no array.
    if (capacity < list->count) {
        return FNR_H3_EPARAM;
    }
    fnr_http_header_t *array = nullptr;
    if (capacity != 0) {
        array = static_cast<fnr_http_header_t *>(std::calloc(capacity, sizeof(fnr_http_header_t)));
        if (array == nullptr) {
            return FNR_H3_ENOMEM;
        }
        // Copies the entries, not the bytes they point to: names and values now belong to the new
        // array, which is why only the old array itself is freed below.
        if (list->count != 0) {
            std::memcpy(array, list->headers, list->count * sizeof(fnr_http_header_t));
        }
    }
    std::free(list->headers);
    list->headers = array;
    list->capacity = capacity;
    return 0;
}

void fnr_http_headers_free(fnr_http_headers_t *list)
{
    if (list->headers != nullptr) {
        free_entry_bytes(list);
        std::free(list->headers);
    }
    fnr_http_headers_clear(list);
}

void fnr_http_headers_free_values(fnr_http_headers_t *list)
{
    if (list->headers != nullptr) {
        free_entry_bytes(list);
        // Leaves no stale pointers in the kept array, so a slot that is reused but only half
        // filled cannot lead to a second free of old bytes.
        std::memset(list->headers, 0, list->count * sizeof(fnr_http_header_t));
    }
    list->count = 0;
    list->total = 0;
}

void fnr_http_headers_clear(fnr_http_headers_t *list)
{
    list->headers = nullptr;
    list->count = 0;
    list->capacity = 0;
    list->total = 0;
}

bool fnr_h3_header_is_forbidden(const char *name, size_t name_len, const char *value, size_t value_len)
{
    if (name == nullptr) {
        return false;
    }
    std::string_view n(name, name_len);
    if (n == "te") {
        // A "te" field with no value counts as forbidden, and so does "trailers, deflate": the
        // value must match as a whole.
        return value == nullptr || std::string_view(value, value_len) != "trailers";
    }
    return n == "proxy-connection" || n == "keep-alive" || n == "transfer-encoding";
}

namespace {

// The distinct names of the QPACK static table in order of first appearance; the index is the token.
constexpr std::string_view token_names[FNR_H3_HEADER_TOKEN_COUNT] = {
    ":authority",
    ":path",
    "age",
    "content-disposition",
    "content-length",
    "cookie",
    "date",
    "etag",
    "if-modified-since",
    "if-none-match",
    "last-modified",
    "link",
    "location",
    "referer",
    "set-cookie",
    ":method",
    ":scheme",
    ":status",
    "accept",
    "accept-encoding",
    "accept-ranges",
    "access-control-allow-headers",
    "access-control-allow-origin",
    "cache-control",
    "content-encoding",
    "content-type",
    "range",
    "strict-transport-security",
    "vary",
    "x-content-type-options",
    "x-xss-protection",
    "accept-language",
    "access-control-allow-credentials",
    "access-control-allow-methods",
    "access-control-expose-headers",
    "access-control-request-headers",
    "access-control-request-method",
    "alt-svc",
    "authorization",
    "content-security-policy",
    "early-data",
    "expect-ct",
    "forwarded",
    "if-range",
    "origin",
    "purpose",
    "server",
    "timing-allow-origin",
    "upgrade-insecure-requests",
    "user-agent",
    "x-forwarded-for",
    "x-frame-options",
};

// The bounds are "age" (3) and "access-control-allow-credentials" (32). The static_assert below
// stops the build if a table change breaks them.
constexpr size_t shortest_name = 3;
constexpr size_t longest_name = 32;

// For each name length, the tokens of that length in ascending order, ending with NONE.
struct length_index {
    // Each row has room for all 52 tokens plus the closing NONE, so a row ends properly even if
    // every name had the same length.
    uint8_t tokens[longest_name + 1][FNR_H3_HEADER_TOKEN_COUNT + 1];
};

// Row 4, for instance, becomes 6, 7, 11, 28, NONE for "date", "etag", "link" and "vary". Rows for
// lengths that no name has hold NONE alone.
constexpr length_index make_length_index()
{
    length_index ix{};
    for (size_t len = 0; len <= longest_name; len++) {
        size_t n = 0;
        for (size_t t = 0; t < FNR_H3_HEADER_TOKEN_COUNT; t++) {
            if (token_names[t].size() == len) {
                ix.tokens[len][n++] = static_cast<uint8_t>(t);
            }
        }
        ix.tokens[len][n] = FNR_H3_HEADER_TOKEN_NONE;
    }
    return ix;
}

constexpr length_index by_length = make_length_index();

constexpr bool lengths_in_range()
{
    for (auto n : token_names) {
        if (n.size() < shortest_name || n.size() > longest_name) {
            return false;
        }
    }
    return true;
}
static_assert(lengths_in_range());

} // namespace

uint32_t fnr_h3_header_name_token(const char *name, size_t name_len)
{
    // This test also guards the array access below, since name_len picks the row.
    if (name == nullptr || name_len < shortest_name || name_len > longest_name) {
        return FNR_H3_HEADER_TOKEN_NONE;
    }
    std::string_view n(name, name_len);
    for (const uint8_t *t = by_length.tokens[name_len]; *t != FNR_H3_HEADER_TOKEN_NONE; t++) {
        if (token_names[*t] == n) {
            return *t;
        }
    }
    return FNR_H3_HEADER_TOKEN_NONE;
}
