/*
 * Checks the QPACK static table against the RFC text, and its lookup and copy functions against
 * hand-picked cases. One test parses the RFC's Markdown table and compares it row by row with what
 * fnr_stable_get_entry returns; the others pin single indices, tokens, links between entries,
 * lookup results and copies into byte buffers. The lookup cases take their tokens from the table
 * itself through token_of, so a wrong token there disturbs them too. The tests share no state and
 * can run in any order.
 */
#include "quic/http3/qpack/static_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"

namespace {

// Built from the stored length, not up to the NUL, so a wrong name_len shows as a mismatch.
std::string name_of(const fnr_stable_entry_t *e)
{
    return std::string(e->name, e->name_len);
}

std::string value_of(const fnr_stable_entry_t *e)
{
    return std::string(e->value, e->value_len);
}

// The token of a name, as the header-name token function gives it: its position among the
// distinct names in order of first appearance, 53 for any other name.
uint32_t token_of(const std::string &name)
{
    // The first entry with the name answers: ":status" is settled at index 24, and its later
    // entries from 63 on are not consulted.
    for (uint32_t i = 0; i < FNR_STABLE_COUNT; i++) {
        if (name_of(fnr_stable_get_entry(i)) == name) {
            return fnr_stable_get_entry(i)->token;
        }
    }
    return 53;
}

// RFC 9204 Appendix A, kept verbatim beside this test. __FILE__ is relative to the compiler's
// directory when ccache rewrites paths, so the source tree is also looked for above the
// directory the test runs in.
std::filesystem::path rfc_path()
{
    const std::filesystem::path rel = std::filesystem::path("data") / "rfc9204-static-table.md";
    std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / rel;
    if (std::filesystem::exists(p)) {
        return p;
    }
    for (std::filesystem::path dir = std::filesystem::current_path(); !dir.empty(); dir = dir.parent_path()) {
        p = dir / "tests" / "quic" / "http3" / "qpack" / rel;
        if (std::filesystem::exists(p)) {
            return p;
        }
        // The parent of a root path is the root itself, so dir never becomes empty there and the
        // loop would not end without this check.
        if (dir == dir.parent_path()) {
            break;
        }
    }
    return {};
}

TEST(StaticTable, MatchesTheRfcText)
{
    const std::filesystem::path path = rfc_path();
    ASSERT_FALSE(path.empty()) << "data/rfc9204-static-table.md not found beside this test";
    std::ifstream in(path);
    std::string line;
    bool inside = false;
    // The groups are index, name and raw value. Heading and separator rows have no digits in the
    // first column and so do not match.
    const std::regex row(R"(^\|\s*(\d+)\s*\|\s*(\S+)\s*\|(.*)\|\s*$)");
    std::vector<std::pair<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        if (line == "# Static Table") {
            inside = true;
        } else if (inside && line.rfind("{: title=", 0) == 0) {
            break;
        }
        std::smatch m;
        if (inside && std::regex_match(line, m, row)) {
            // The number of rows read so far is the index the next row must carry, so a skipped,
            // repeated or reordered row stops the test here.
            ASSERT_EQ(std::stoul(m[1]), rows.size());
            std::string value = std::regex_replace(m[3].str(), std::regex(R"(^\s+|\s+$)"), "");
            value = std::regex_replace(value, std::regex(R"(\\([*']))"), "$1");
            rows.emplace_back(m[2], value);
        }
    }
    // Checked before the loop, which would otherwise pass on a short or empty parse.
    ASSERT_EQ(rows.size(), static_cast<size_t>(FNR_STABLE_COUNT));
    for (size_t i = 0; i < rows.size(); i++) {
        const fnr_stable_entry_t *e = fnr_stable_get_entry(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(name_of(e), rows[i].first) << "index " << i;
        EXPECT_EQ(value_of(e), rows[i].second) << "index " << i;
        EXPECT_EQ(e->name[e->name_len], '\0');
    }
    // One past the last index yields null, not a read beyond the table.
    EXPECT_EQ(fnr_stable_get_entry(FNR_STABLE_COUNT), nullptr);
}

TEST(StaticTable, HoldsTheRfcAnchors)
{
    // Written out by hand, so these expectations do not depend on the RFC file or on how it is
    // parsed.
    const struct {
        uint64_t index;
        const char *name;
        const char *value;
    } anchors[] = {
        {0, ":authority", ""},
        {15, ":method", "CONNECT"},
        {24, ":status", "103"},
        {29, "accept", "*/*"},
        {63, ":status", "100"},
        {75, "access-control-allow-headers", "*"},
        {84, "authorization", ""},
        {85, "content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
        {98, "x-frame-options", "sameorigin"},
    };
    for (const auto &a : anchors) {
        const fnr_stable_entry_t *e = fnr_stable_get_entry(a.index);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(name_of(e), a.name) << a.index;
        EXPECT_EQ(value_of(e), a.value) << a.index;
    }
}

TEST(StaticTable, TokensAndLinks)
{
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < FNR_STABLE_COUNT; i++) {
        const fnr_stable_entry_t *e = fnr_stable_get_entry(i);
        // Tokens count from 0, so the highest plus one is the number of distinct names: 51 for
        // x-frame-options gives 52.
        distinct = std::max(distinct, e->token + 1);
        // Entries of one name are not always adjacent. The :status run ending at 28 goes on at 63,
        // and access-control-allow-headers goes from 34 to 75; 0 means no further run.
        if (i == 28) {
            EXPECT_EQ(e->next, 63u);
        } else if (i == 34) {
            EXPECT_EQ(e->next, 75u);
        } else {
            EXPECT_EQ(e->next, 0u) << i;
        }
    }
    EXPECT_EQ(distinct, static_cast<uint32_t>(FNR_STABLE_TOKEN_COUNT));
    EXPECT_EQ(token_of(":authority"), 0u);
    EXPECT_EQ(token_of(":method"), 15u);
    EXPECT_EQ(token_of(":status"), 17u);
    EXPECT_EQ(token_of("authorization"), 38u);
    EXPECT_EQ(token_of("x-frame-options"), 51u);
}

TEST(StaticTable, Lookup)
{
    // Result 2 is a match of name and value, 1 of the name alone, with the index of that name's
    // first entry. An empty value counts as a full match only where the table holds one:
    // ":authority" gives 2, ":status" gives 1.
    const struct {
        const char *name;
        const char *value;
        int result;
        uint64_t index;
    } cases[] = {
        {":status", "100", 2, 63},  // through the link from 28
        {":status", "503", 2, 28},
        {":status", "500", 2, 71},
        {":status", "201", 1, 24},
        {":status", "", 1, 24},
        {"access-control-allow-headers", "*", 2, 75},
        {"access-control-allow-headers", "content-type", 2, 34},
        {"access-control-allow-headers", "x", 1, 33},
        {":authority", "", 2, 0},
        {":authority", "example.com", 1, 0},
        {"content-type", "text/plain", 2, 53},
        {"content-type", "text/plai", 1, 44},
        {"content-type", "", 1, 44},
        {"accept-language", "", 2, 72},
        {"x-frame-options", "sameorigin", 2, 98},
        {"x-frame-options", "deny", 2, 97},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.value);
        // 999 lies outside the table, so an index left unwritten cannot pass for a real one.
        uint64_t index = 999;
        const std::string name = c.name;
        const std::string value = c.value;
        EXPECT_EQ(fnr_stable_lookup(reinterpret_cast<const uint8_t *>(name.data()), name.size(),
                                    reinterpret_cast<const uint8_t *>(value.data()), value.size(), token_of(name),
                                    &index),
                  c.result);
        EXPECT_EQ(index, c.index);
    }
    uint64_t index = 999;
    const uint8_t name[] = "x-user";
    EXPECT_EQ(fnr_stable_lookup(name, 6, nullptr, 0, 53, &index), 0);
    // Token 0 belongs to ":authority", yet an empty name finds nothing: the token alone does not
    // make a match. Neither miss writes the index.
    EXPECT_EQ(fnr_stable_lookup(name, 0, nullptr, 0, 0, &index), 0);
    EXPECT_EQ(index, 999u);
}

TEST(StaticTable, GetNv)
{
    // Created with size 1, so the 15 bytes of "accept-encoding" and their NUL fit only if the copy
    // grows the buffer.
    fnr_byte_buf_t *name = fnr_byte_buf_create(1);
    fnr_byte_buf_t *value = fnr_byte_buf_create(1);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(fnr_stable_get_nv(31, name, value), FNR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(name->buf), name->len), "accept-encoding");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(value->buf), value->len), "gzip, deflate, br");
    EXPECT_EQ(name->buf[name->len], 0);
    EXPECT_EQ(value->buf[value->len], 0);
    // an empty value still gets its NUL; the buffers are overwritten, not appended to
    ASSERT_EQ(fnr_stable_get_nv(0, name, value), FNR_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(name->buf), ":authority");
    EXPECT_EQ(value->len, 0u);
    EXPECT_EQ(value->buf[0], 0);
    // The value buffer may be null when only the name is wanted; a null name buffer is refused
    // below.
    ASSERT_EQ(fnr_stable_get_nv(2, name, nullptr), FNR_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(name->buf), "age");

    EXPECT_EQ(fnr_stable_get_nv(99, name, value), FNR_EPARAM);
    EXPECT_EQ(fnr_stable_get_nv(1, nullptr, value), FNR_EPARAM);
    fnr_byte_buf_free(name);
    fnr_byte_buf_free(value);
}

} // namespace
