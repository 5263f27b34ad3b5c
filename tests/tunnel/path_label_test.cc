// The path-label capsule payload: the exact bytes of one label, the name-length bounds on both
// sides, and the decoder's refusals of short or inconsistent payloads.
#include "tunnel/path_label.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace {

// Encodes labels into local buffers and decodes them again, checking the returned length or -1 as
// well as the fields. The layout is an 8-byte id, one length byte, the name without a NUL, a
// 4-byte weight and an 8-byte mask, so a label takes 21 bytes plus its name. The refusal cases
// start from one valid payload and damage it in one place at a time.
TEST(PathLabel, EncodesBigEndianFieldsInOrder)
{
    uint8_t buf[64];
    // 8 + 1 + 4 + 4 + 8 = 25 bytes, the name "eth0" taking four.
    ASSERT_EQ(25, path_label_encode(buf, sizeof(buf), 0x0102030405060708ull, "eth0", 0xa0b0c0d0, 0x8000000000000041ull));
    EXPECT_EQ("0102030405060708" "04" "65746830" "a0b0c0d0" "8000000000000041",
              halyx::test::hex(std::vector<uint8_t>(buf, buf + 25)));
}

TEST(PathLabel, RoundTripAndNameBounds)
{
    struct Case {
        std::string name;
        int encoded;   // -1: refused
    };
    // Each size is 21 plus the name length: 22 for "w", 36 for 15 letters. Sixteen letters and an
    // empty name are refused.
    for (const Case &c : std::vector<Case>{{"w", 22}, {"wlan0", 26}, {"abcdefghijklmno", 36}, {"abcdefghijklmnop", -1}, {"", -1}}) {
        SCOPED_TRACE(c.name);
        uint8_t buf[64] = {};
        ASSERT_EQ(c.encoded, path_label_encode(buf, sizeof(buf), 7, c.name.c_str(), 300, 1ull << 46));
        if (c.encoded < 0) continue;
        // One byte too little room must be refused, and buf must keep the first encoding: the loop
        // below still expects mask 1 << 46, not the 1 passed here.
        EXPECT_EQ(-1, path_label_encode(buf, static_cast<size_t>(c.encoded) - 1, 7, c.name.c_str(), 300, 1));
        // Trailing bytes are ignored.
        for (size_t len : {static_cast<size_t>(c.encoded), static_cast<size_t>(c.encoded) + 9}) {
            uint64_t id = 0, mask = 0;
            uint32_t weight = 0;
            char name[16];
            ASSERT_EQ(0, path_label_decode(buf, len, &id, name, sizeof(name), &weight, &mask));
            EXPECT_EQ(7u, id);
            EXPECT_EQ(c.name, name);
            EXPECT_EQ(300u, weight);
            EXPECT_EQ(1ull << 46, mask);
        }
    }
}

TEST(PathLabel, DecodeRefusals)
{
    uint8_t good[36];
    ASSERT_EQ(36, path_label_encode(good, sizeof(good), 1, "abcdefghijklmno", 2, 3));
    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        size_t name_size;
    };
    std::vector<uint8_t> full(good, good + 36);
    // Offset 8 is the length byte, right after the id; the name fills offsets 9 to 23.
    auto with_n = [&](uint8_t n) {
        auto p = full;
        p[8] = n;
        return p;
    };
    // A 15-letter name needs 16 bytes of output with its NUL, so a name buffer of 15 fails on an
    // intact payload. Length 15 in a payload cut to 30 bytes fails because 36 are needed.
    std::vector<Case> cases = {
        {"name buffer of 15", full, 15},
        {"payload of 8 bytes", std::vector<uint8_t>(full.begin(), full.begin() + 8), 16},
        {"one byte short", std::vector<uint8_t>(full.begin(), full.end() - 1), 16},
        {"name length 0", with_n(0), 16},
        {"name length 16", with_n(16), 16},
        {"name length beyond the payload", [&] { auto p = with_n(15); p.resize(30); return p; }(), 16},
        {"NUL inside the name", [&] { auto p = full; p[12] = 0; return p; }(), 16},
        {"newline inside the name", [&] { auto p = full; p[12] = '\n'; return p; }(), 16},
        {"space inside the name", [&] { auto p = full; p[9] = ' '; return p; }(), 16},
        {"non-ASCII byte", [&] { auto p = full; p[23] = 0xc3; return p; }(), 16},
    };
    for (const Case &c : cases) {
        // The preset values show that a refused payload leaves the caller's id and name as they
        // were.
        uint64_t id = 99, mask = 99;
        uint32_t weight = 99;
        char name[32] = "untouched";
        EXPECT_EQ(-1, path_label_decode(c.payload.data(), c.payload.size(), &id, name, c.name_size, &weight, &mask))
            << c.what;
        EXPECT_STREQ("untouched", name) << c.what;
        EXPECT_EQ(99u, id) << c.what;
    }
    uint64_t id, mask;
    uint32_t weight;
    char name[16];
    // The sizes here are sufficient, so the null pointer is the only reason left for each refusal.
    EXPECT_EQ(-1, path_label_decode(nullptr, 36, &id, name, 16, &weight, &mask));
    EXPECT_EQ(-1, path_label_decode(good, 36, nullptr, name, 16, &weight, &mask));
    EXPECT_EQ(-1, path_label_decode(good, 36, &id, nullptr, 16, &weight, &mask));
    EXPECT_EQ(-1, path_label_encode(nullptr, 36, 1, "a", 1, 1));
    EXPECT_EQ(-1, path_label_encode(good, 36, 1, nullptr, 1, 1));
}

}  // namespace
