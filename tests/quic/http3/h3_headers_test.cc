#include "quic/http3/h3_headers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quic/include/fnr_h3.h"
#include "quic/http3/qpack/static_table.h"

namespace {

char *dup(const std::string &s)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Appends an owned copy of name and value, as the stack fills the lists it returns.
void add_owned(fnr_http_headers_t *list, const std::string &name, const std::string &value)
{
    ASSERT_LT(list->count, list->capacity);
    fnr_http_header_t &h = list->headers[list->count++];
    h = fnr_http_header_t{dup(name), name.size(), dup(value), value.size(), 0, 0, 0, nullptr};
    list->total += name.size() + value.size();
}

std::string name_of(const fnr_http_header_t &h)
{
    return std::string(h.name, h.name_len);
}

TEST(HttpHeaders, InitGrowAndFree)
{
    fnr_http_headers_t list;
    ASSERT_EQ(fnr_http_headers_init(&list, 2), 0);
    EXPECT_EQ(list.capacity, 2u);
    EXPECT_EQ(list.count, 0u);
    add_owned(&list, ":method", "GET");
    add_owned(&list, ":path", "/");
    const char *first_name = list.headers[0].name;

    // grow moves the entries (the same name and value blocks) into the larger array
    ASSERT_EQ(fnr_http_headers_grow(&list, 5), 0);
    EXPECT_EQ(list.capacity, 5u);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.headers[0].name, first_name);
    EXPECT_EQ(name_of(list.headers[1]), ":path");
    EXPECT_EQ(list.total, 7u + 3u + 5u + 1u);
    add_owned(&list, "user-agent", "t");

    // below the count: refused, nothing moved
    fnr_http_header_t *array = list.headers;
    EXPECT_EQ(fnr_http_headers_grow(&list, 2), FNR_H3_EPARAM);
    EXPECT_EQ(list.headers, array);
    EXPECT_EQ(list.capacity, 5u);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(name_of(list.headers[2]), "user-agent");

    // exactly the count is allowed (shrinking to fit)
    ASSERT_EQ(fnr_http_headers_grow(&list, 3), 0);
    EXPECT_EQ(list.capacity, 3u);
    EXPECT_EQ(name_of(list.headers[0]), ":method");

    // free_values keeps the array for reuse
    array = list.headers;
    fnr_http_headers_free_values(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.total, 0u);
    EXPECT_EQ(list.headers, array);
    EXPECT_EQ(list.capacity, 3u);
    add_owned(&list, "age", "1");

    fnr_http_headers_free(&list); // the leak checker sees anything left behind
    EXPECT_EQ(list.headers, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    fnr_http_headers_free(&list); // a second free is harmless
}

TEST(HttpHeaders, EmptyListsGrowFromNothing)
{
    fnr_http_headers_t list;
    fnr_http_headers_clear(&list);
    EXPECT_EQ(list.headers, nullptr);
    ASSERT_EQ(fnr_http_headers_grow(&list, 32), 0);
    EXPECT_EQ(list.capacity, 32u);
    add_owned(&list, "date", "x");
    fnr_http_headers_free(&list);

    ASSERT_EQ(fnr_http_headers_init(&list, 0), 0);
    EXPECT_EQ(list.headers, nullptr);
    EXPECT_EQ(list.capacity, 0u);
    ASSERT_EQ(fnr_http_headers_grow(&list, 0), 0);
    fnr_http_headers_free_values(&list);
    fnr_http_headers_free(&list);
}

TEST(HttpHeaders, ClearForgetsWithoutFreeing)
{
    // An application's list: clear must not free what it does not own.
    fnr_http_header_t fields[1] = {{"a", 1, "b", 1, 0, 0, 0, nullptr}};
    fnr_http_headers_t list{fields, 1, 1, 2};
    fnr_http_headers_clear(&list);
    EXPECT_EQ(list.headers, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.total, 0u);
}

TEST(H3Header, ForbiddenFields)
{
    struct tc {
        std::string name;
        std::string value;
        bool forbidden;
    } cases[] = {
        {"proxy-connection", "x", true},
        {"keep-alive", "timeout=5", true},
        {"transfer-encoding", "chunked", true},
        {"transfer-encoding", "", true},
        {"te", "trailers", false},
        {"te", "", true},
        {"te", "gzip", true},
        {"te", "trailers,gzip", true},
        {"te", "trailer", true},
        {"te", "Trailers", true},
        {"connection", "close", false},
        {"upgrade", "h2c", false},
        {"Keep-Alive", "x", false}, // byte for byte: the send path lower-cases first
        {"keep-alive2", "x", false},
        {"t", "trailers", false},
        {"tea", "x", false},
        {"", "", false},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        EXPECT_EQ(fnr_h3_header_is_forbidden(c.name.data(), c.name.size(), c.value.data(), c.value.size()),
                  c.forbidden);
    }
    // the value is not read past its length
    EXPECT_FALSE(fnr_h3_header_is_forbidden("te", 2, "trailersXYZ", 8));
    EXPECT_TRUE(fnr_h3_header_is_forbidden("te", 2, "trailersXYZ", 7));
    EXPECT_TRUE(fnr_h3_header_is_forbidden("te", 2, nullptr, 0));
}

TEST(H3Header, NameTokens)
{
    struct tc {
        std::string name;
        uint32_t token;
    } cases[] = {
        {":authority", 0},
        {":path", 1},
        {"age", 2},
        {"set-cookie", 14},
        {":method", 15},
        {"content-type", 25},
        {"authorization", 38},
        {"access-control-allow-credentials", 32}, // the longest, 32 bytes
        {"x-frame-options", 51},
        {"Content-Type", 53},
        {"x-user", 53},
        {"te", 53},                               // shorter than any name
        {"access-control-allow-credentialsx", 53}, // longer than any name
        {":authorit", 53},
        {"content-typo", 53},
        {"", 53},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fnr_h3_header_name_token(c.name.data(), c.name.size()), c.token);
    }
    const uint8_t ua[] = {'u', 's', 'e', 'r', '-', 'a', 'g', 'e', 'n', 't'};
    EXPECT_EQ(fnr_h3_header_name_token(ua, sizeof(ua)), 49u);
}

TEST(H3Header, TokensAgreeWithTheStaticTable)
{
    // Every static-table entry's name maps to that entry's token, and every token is some name.
    bool seen[FNR_H3_HEADER_TOKEN_COUNT] = {};
    for (uint64_t i = 0; i < FNR_STABLE_COUNT; i++) {
        const fnr_stable_entry_t *e = fnr_stable_get_entry(i);
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(e->name);
        uint32_t t = fnr_h3_header_name_token(e->name, e->name_len);
        EXPECT_EQ(t, e->token);
        ASSERT_LT(t, FNR_H3_HEADER_TOKEN_COUNT);
        seen[t] = true;
    }
    for (bool s : seen) {
        EXPECT_TRUE(s);
    }
}

} // namespace
