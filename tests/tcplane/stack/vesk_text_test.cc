/*
 * Checks the stack's text helpers: bounded substring search, caseless comparison, integer
 * formatting and byte comparison. The comparison helpers return 0 for a match, as strcmp does.
 */
#include "tcplane/stack/vesk_text.h"

#include <gtest/gtest.h>

namespace {

TEST(VeskText, Helpers)
{
    const char *h = "Hello World";
    EXPECT_EQ(h + 6, vesk_find_text(h, "World", 11));
    EXPECT_EQ(nullptr, vesk_find_text(h, "World", 10)); // must lie within the first n bytes
    EXPECT_EQ(h, vesk_find_text(h, "", 0));
    EXPECT_EQ(h + 6, vesk_find_text_nocase(h, "wORLD", 11));
    EXPECT_EQ(nullptr, vesk_find_text(h, "world", 11));
    EXPECT_EQ(0, vesk_text_equal_nocase("Abc", "aBC"));
    EXPECT_EQ(1, vesk_text_equal_nocase("Abc", "aBd"));
    EXPECT_EQ(1, vesk_text_equal_nocase("Abc", "Abcd"));
    EXPECT_EQ(0, vesk_text_equal_nocase_n("Abcx", "aBcy", 3));

    // The size includes the terminator: 1234 needs 5 bytes, and with 3 the result is empty, not
    // cut short.
    struct Case {
        int n;
        size_t size;
        const char *want;
    } cases[] = {{-5, 3, "-5"}, {1234, 3, ""}, {0, 2, "0"}, {1234, 5, "1234"}, {-2147483647 - 1, 12, "-2147483648"}};
    for (const auto &c : cases) {
        // The filler would show up in the comparison if no terminator were written.
        char buf[16] = "zzzzzzzzzzzzzzz";
        vesk_int_to_text(buf, c.size, c.n);
        EXPECT_STREQ(c.want, buf) << c.n;
    }
    char untouched[2] = {'q', 0};
    // With size 0 not even a terminator fits, so the buffer stays as it was.
    vesk_int_to_text(untouched, 0, 7);
    EXPECT_EQ('q', untouched[0]);

    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_EQ(0, vesk_bytes_differ(a, a, 4));
    EXPECT_NE(0, vesk_bytes_differ(a, b, 4));
    EXPECT_EQ(0, vesk_bytes_differ(a, b, 3));
}

} // namespace
