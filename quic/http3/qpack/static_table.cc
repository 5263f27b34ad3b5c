/*
 * Builds the static table's look-up data once, at compile time, and answers queries from it
 * without any run-time state. The raw rows are turned into entries that carry a name token and a
 * link across gaps, plus an array leading from a token to the first entry of that name. Access by
 * index reads an entry directly, either as a pointer or copied into the caller's buffers. A
 * look-up by token starts at the name's first entry and follows the links until a value matches or
 * the name's entries run out.
 */
#include "quic/http3/qpack/static_table.h"

#include <array>
#include <cstring>
#include <string_view>

#include "quic/include/fnr_result.h"

namespace {

// A row's position in kRaw is its table index, so rows must keep their order: ":path" has to stay
// at 1.
struct raw_entry {
    std::string_view name;
    std::string_view value;
};

// RFC 9204 Appendix A.
constexpr raw_entry kRaw[FNR_STABLE_COUNT] = {
    {":authority", ""}, // 0
    {":path", "/"}, // 1
    {"age", "0"}, // 2
    {"content-disposition", ""}, // 3
    {"content-length", "0"}, // 4
    {"cookie", ""}, // 5
    {"date", ""}, // 6
    {"etag", ""}, // 7
    {"if-modified-since", ""}, // 8
    {"if-none-match", ""}, // 9
    {"last-modified", ""}, // 10
    {"link", ""}, // 11
    {"location", ""}, // 12
    {"referer", ""}, // 13
    {"set-cookie", ""}, // 14
    {":method", "CONNECT"}, // 15
    {":method", "DELETE"}, // 16
    {":method", "GET"}, // 17
    {":method", "HEAD"}, // 18
    {":method", "OPTIONS"}, // 19
    {":method", "POST"}, // 20
    {":method", "PUT"}, // 21
    {":scheme", "http"}, // 22
    {":scheme", "https"}, // 23
    {":status", "103"}, // 24
    {":status", "200"}, // 25
    {":status", "304"}, // 26
    {":status", "404"}, // 27
    {":status", "503"}, // 28
    {"accept", "*/*"}, // 29
    {"accept", "application/dns-message"}, // 30
    {"accept-encoding", "gzip, deflate, br"}, // 31
    {"accept-ranges", "bytes"}, // 32
    {"access-control-allow-headers", "cache-control"}, // 33
    {"access-control-allow-headers", "content-type"}, // 34
    {"access-control-allow-origin", "*"}, // 35
    {"cache-control", "max-age=0"}, // 36
    {"cache-control", "max-age=2592000"}, // 37
    {"cache-control", "max-age=604800"}, // 38
    {"cache-control", "no-cache"}, // 39
    {"cache-control", "no-store"}, // 40
    {"cache-control", "public, max-age=31536000"}, // 41
    {"content-encoding", "br"}, // 42
    {"content-encoding", "gzip"}, // 43
    {"content-type", "application/dns-message"}, // 44
    {"content-type", "application/javascript"}, // 45
    {"content-type", "application/json"}, // 46
    {"content-type", "application/x-www-form-urlencoded"}, // 47
    {"content-type", "image/gif"}, // 48
    {"content-type", "image/jpeg"}, // 49
    {"content-type", "image/png"}, // 50
    {"content-type", "text/css"}, // 51
    {"content-type", "text/html; charset=utf-8"}, // 52
    {"content-type", "text/plain"}, // 53
    {"content-type", "text/plain;charset=utf-8"}, // 54
    {"range", "bytes=0-"}, // 55
    {"strict-transport-security", "max-age=31536000"}, // 56
    {"strict-transport-security", "max-age=31536000; includesubdomains"}, // 57
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"}, // 58
    {"vary", "accept-encoding"}, // 59
    {"vary", "origin"}, // 60
    {"x-content-type-options", "nosniff"}, // 61
    {"x-xss-protection", "1; mode=block"}, // 62
    {":status", "100"}, // 63
    {":status", "204"}, // 64
    {":status", "206"}, // 65
    {":status", "302"}, // 66
    {":status", "400"}, // 67
    {":status", "403"}, // 68
    {":status", "421"}, // 69
    {":status", "425"}, // 70
    {":status", "500"}, // 71
    {"accept-language", ""}, // 72
    {"access-control-allow-credentials", "FALSE"}, // 73
    {"access-control-allow-credentials", "TRUE"}, // 74
    {"access-control-allow-headers", "*"}, // 75
    {"access-control-allow-methods", "get"}, // 76
    {"access-control-allow-methods", "get, post, options"}, // 77
    {"access-control-allow-methods", "options"}, // 78
    {"access-control-expose-headers", "content-length"}, // 79
    {"access-control-request-headers", "content-type"}, // 80
    {"access-control-request-method", "get"}, // 81
    {"access-control-request-method", "post"}, // 82
    {"alt-svc", "clear"}, // 83
    {"authorization", ""}, // 84
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"}, // 85
    {"early-data", "1"}, // 86
    {"expect-ct", ""}, // 87
    {"forwarded", ""}, // 88
    {"if-range", ""}, // 89
    {"origin", ""}, // 90
    {"purpose", "prefetch"}, // 91
    {"server", ""}, // 92
    {"timing-allow-origin", "*"}, // 93
    {"upgrade-insecure-requests", "1"}, // 94
    {"user-agent", ""}, // 95
    {"x-forwarded-for", ""}, // 96
    {"x-frame-options", "deny"}, // 97
    {"x-frame-options", "sameorigin"}, // 98
};

// first_index is indexed by token: ":status" is the 18th distinct name, so its token is 17 and
// first_index[17] is 24.
struct tables {
    std::array<fnr_stable_entry_t, FNR_STABLE_COUNT> entries;
    std::array<uint32_t, FNR_STABLE_TOKEN_COUNT> first_index;
};

constexpr tables build()
{
    // Zeroing matters because a next of 0 means "no link"; entry 0 can never be a link target, as
    // nothing precedes it.
    tables t{};
    uint32_t tokens = 0;
    for (uint32_t i = 0; i < FNR_STABLE_COUNT; i++) {
        fnr_stable_entry_t &e = t.entries[i];
        e.name = kRaw[i].name.data();
        e.name_len = kRaw[i].name.size();
        e.value = kRaw[i].value.data();
        e.value_len = kRaw[i].value.size();
        // prev equal to i stands for "no earlier entry with this name".
        uint32_t prev = i;
        // Scans backwards so that the nearest earlier entry is found, which is the current end of
        // that name's chain. Linking from an older one would skip entries. For i = 0 the body
        // never runs.
        for (uint32_t j = i; j-- > 0;) {
            if (kRaw[j].name == kRaw[i].name) {
                prev = j;
                break;
            }
        }
        if (prev == i) {
            // Reaching a throw during constant evaluation stops compilation, so a table that
            // disagrees with the token count never gets built.
            if (tokens >= FNR_STABLE_TOKEN_COUNT) {
                throw "more distinct names than tokens";
            }
            e.token = tokens;
            t.first_index[tokens++] = i;
        } else {
            e.token = t.entries[prev].token;
            // Neighbours need no link. For i = 75 the nearest match is 34, and 35 differs from 75,
            // so entry 34 gets next = 75.
            if (prev + 1 != i) {
                t.entries[prev].next = i;
            }
        }
    }
    // With too few names the unused first_index slots would stay 0 and lead to ":authority".
    if (tokens != FNR_STABLE_TOKEN_COUNT) {
        throw "fewer distinct names than tokens";
    }
    return t;
}

constexpr tables kTables = build();

int copy_out(fnr_byte_buf_t *buf, const char *data, size_t len)
{
    fnr_byte_buf_clear(buf);
    // The extra byte holds the NUL, so even an empty value needs room for one byte.
    int rc = fnr_byte_buf_reserve(buf, len + 1);
    if (rc != FNR_OK) {
        return rc;
    }
    if (len > 0) {
        std::memcpy(buf->buf, data, len);
    }
    buf->buf[len] = 0;
    buf->len = len;
    return FNR_OK;
}

} // namespace

// The pointer refers to constant static storage: it stays valid for the whole program and must not
// be freed.
const fnr_stable_entry_t *fnr_stable_get_entry(uint64_t index)
{
    return index < FNR_STABLE_COUNT ? &kTables.entries[index] : nullptr;
}

int fnr_stable_get_nv(uint64_t index, fnr_byte_buf_t *name, fnr_byte_buf_t *value)
{
    if (index >= FNR_STABLE_COUNT || name == nullptr) {
        return FNR_EPARAM;
    }
    const fnr_stable_entry_t &e = kTables.entries[index];
    int rc = copy_out(name, e.name, e.name_len);
    // The value is copied only after the name succeeded; if the value's copy fails, name already
    // holds the new bytes.
    if (rc == FNR_OK && value != nullptr) {
        rc = copy_out(value, e.value, e.value_len);
    }
    return rc;
}

int fnr_stable_lookup(const uint8_t *name, size_t name_len, const uint8_t *value, size_t value_len, uint32_t token,
                      uint64_t *index)
{
    (void)name;
    // Checked before first_index is read; *index is left untouched on this return.
    if (token >= FNR_STABLE_TOKEN_COUNT || name_len == 0) {
        return 0;
    }
    // Stored before the walk, so a value that matches nothing still leaves the name's first entry
    // for the caller.
    const uint32_t first = kTables.first_index[token];
    *index = first;
    uint32_t i = first;
    // Ends at an entry with another token, or past entry 98. For ":status" with "204" the walk
    // goes 24 to 28, jumps to 63 and matches at 64; an unlisted status runs on to 72, whose token
    // differs, and yields 1 with index 24.
    while (i < FNR_STABLE_COUNT && kTables.entries[i].token == token) {
        const fnr_stable_entry_t &e = kTables.entries[i];
        // Lengths are compared first so memcmp stays within both values; an empty value matches
        // without value being read.
        if (e.value_len == value_len && (value_len == 0 || std::memcmp(e.value, value, value_len) == 0)) {
            *index = i;
            return 2;
        }
        i = e.next != 0 ? e.next : i + 1;
    }
    return 1;
}
