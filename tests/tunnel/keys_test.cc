// Pre-shared key helpers: base64, comparison, fingerprints and key generation.
#include "tunnel/keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tunnel/include/halyx.h"

namespace {

// Checks the base64 encoder, key comparison, fingerprint and key generator through their return
// codes and the text they leave in the caller's buffers. Input text is passed as unsigned bytes
// with an explicit length, so its terminating NUL is not part of the data. Several tests pair a
// buffer one byte too small with one that just fits, which pins the size each function demands.
// The tests share no state and can run in any order.
const uint8_t *bytes(const char *s)
{
    return reinterpret_cast<const uint8_t *>(s);
}

TEST(Keys, Base64Rfc4648Vectors)
{
    // RFC 4648 section 10.
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &tc : cases) {
        char out[16];
        ASSERT_EQ(base64_encode(out, sizeof(out), bytes(tc.in), strlen(tc.in)), 0);
        EXPECT_STREQ(out, tc.out);
    }
    // The bits regroup as 111111 111111 111011 111011, that is 63, 63, 59, 59, hence "//77". Bytes
    // with the top bit set would give other digits if they were sign-extended.
    uint8_t all[3] = {0xff, 0xfe, 0xfb};
    char out[5];
    ASSERT_EQ(base64_encode(out, sizeof(out), all, 3), 0);
    EXPECT_STREQ(out, "//77");
}

TEST(Keys, Base64NeedsRoomForPaddingAndNul)
{
    // 32 bytes are ten groups of three (40 characters) plus two left over, which become three
    // digits and one '='. That makes 44 characters, and the NUL brings the buffer to 45.
    uint8_t key[32] = {};
    char out[45];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(base64_encode(out, 44, key, 32), -1);
    EXPECT_EQ(out[0], 'x') << "nothing is written when the buffer is short";
    ASSERT_EQ(base64_encode(out, 45, key, 32), 0);
    EXPECT_EQ(strlen(out), 44u);
    EXPECT_EQ(out[43], '=');
    EXPECT_NE(out[42], '=');
}

TEST(Keys, KeyEqual)
{
    // The result follows memcmp rather than a bool: 0 means equal and 1 means different. The next
    // two cases differ only in the last and only in the first byte.
    EXPECT_EQ(key_equal(bytes("secret"), 6, bytes("secret"), 6), 0);
    EXPECT_EQ(key_equal(bytes("secret"), 6, bytes("secreT"), 6), 1);
    EXPECT_EQ(key_equal(bytes("Xecret"), 6, bytes("secret"), 6), 1);
    EXPECT_EQ(key_equal(bytes("secret"), 3, bytes("secret"), 6), 1) << "a prefix is not the key";
    EXPECT_EQ(key_equal(bytes(""), 0, bytes(""), 0), 0);
}

TEST(Keys, FingerprintIsFnv1a)
{
    char out[16];
    key_fingerprint(bytes(""), 0, out, sizeof(out));
    EXPECT_STREQ(out, "811c9dc5");
    key_fingerprint(bytes("a"), 1, out, sizeof(out));
    EXPECT_STREQ(out, "e40c292c");   // FNV-1a 32 of "a"
    key_fingerprint(bytes("foobar"), 6, out, sizeof(out));
    EXPECT_STREQ(out, "bf9cf968");   // FNV-1a 32 of "foobar"
    // Eight hex digits and a NUL need 9 bytes, so a size of 8 must leave the buffer untouched.
    char small[9];
    memset(small, 'x', sizeof(small));
    key_fingerprint(bytes("a"), 1, small, 8);
    EXPECT_EQ(small[0], 'x');
    key_fingerprint(bytes("a"), 1, small, 9);
    EXPECT_STREQ(small, "e40c292c");
    uint8_t high[1] = {0xff};
    key_fingerprint(high, 1, out, sizeof(out));
    EXPECT_STREQ(out, "7a0b824e") << "bytes are taken unsigned (signed 0xff would give f9f3a14e)";
}

TEST(Keys, GeneratedFormIsBase64Of32Bytes)
{
    char k[64];
    ASSERT_EQ(HALYX_OK, halyx_generate_key(k, sizeof(k)));
    EXPECT_TRUE(key_is_generated(k));
    struct Case {
        const char *key;
        bool generated;
    };
    // 43 digits carry 258 bits but a key has 256, so the last digit's low two bits must be zero. E
    // is 4 (000100) and passes; F is 5 (000101) and is refused.
    const Case cases[] = {
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
        {"abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=", true},
        {"abcdefghijklmnopqrstuvwxyz0123456789+/ABCDF=", false},   // bits past the 32 bytes
        {"abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE", false},    // no padding
        {"abcdefghijklmnopqrstuvwxyz0123456789+/ABCD==", false},   // 31 bytes
        {"abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE=", false},   // another alphabet
        {"secret1", false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.generated, key_is_generated(c.key)) << c.key;
    }
    EXPECT_FALSE(key_is_generated(nullptr));
}

TEST(Keys, GenerateKey)
{
    char a[45];
    char b[45];
    EXPECT_EQ(halyx_generate_key(a, 44), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_generate_key(nullptr, 45), HALYX_ERR_INVALID_ARG);
    ASSERT_EQ(halyx_generate_key(a, sizeof(a)), 0);
    ASSERT_EQ(halyx_generate_key(b, sizeof(b)), 0);
    EXPECT_EQ(strlen(a), 44u);
    EXPECT_EQ(a[43], '=');
    // The span stops at the '=' in position 43, so all the characters before it belong to the
    // standard alphabet.
    EXPECT_EQ(strspn(a, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 43u);
    EXPECT_STRNE(a, b);
}

TEST(Keys, GenkeyPrintsOneKeyLine)
{
    testing::internal::CaptureStdout();
    int rc = halyx_genkey();
    // The capture ends before the first assertion, so a failing return code cannot leave stdout
    // redirected for later tests.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(out.size(), 45u);
    EXPECT_EQ(out[43], '=');
    EXPECT_EQ(out[44], '\n');
}

}  // namespace
