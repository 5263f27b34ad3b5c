// Pre-shared keys: generation from /dev/urandom, base64 text, comparison and fingerprints.
#include "tunnel/keys.h"

#include <cstdio>
#include <cstring>

#include "tunnel/include/halyx.h"

namespace {

// encode uses a 6-bit value as an index into this table and key_is_generated finds the value back
// from the position, so the order matters.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kKeyBytes = 32;
constexpr size_t kKeyTextLen = 44;   // base64 of 32 bytes: 43 characters and one '='

// Packs three bytes into 24 bits and emits four 6-bit indexes; a tail of one or two bytes is
// filled with zero bits and '='. The single byte 0x4d gives "TQ==", and 0x4d 0x61 gives "TWE=". No
// size is checked here: the caller must provide (len + 2) / 3 * 4 + 1 bytes.
void encode(char *out, const uint8_t *data, size_t len)
{
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = kAlphabet[(v >> 6) & 0x3f];
        out[o++] = kAlphabet[v & 0x3f];
    }
    if (i < len) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (i + 1 < len) {
            v |= uint32_t{data[i + 1]} << 8;
        }
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 0x3f] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
}

// Reads the 32 random bytes of a new key. 0, -1 when /dev/urandom cannot be opened, -2 on a
// short read.
int read_random_key(uint8_t (&bytes)[kKeyBytes])
{
    FILE *f = fopen("/dev/urandom", "rb");
    if (f == nullptr) {
        return -1;
    }
    size_t got = fread(bytes, 1, kKeyBytes, f);
    fclose(f);
    return got == kKeyBytes ? 0 : -2;
}

}  // namespace

int base64_encode(char *out, size_t out_size, const uint8_t *data, size_t len)
{
    // A null data pointer is accepted with len 0, which writes an empty string. For 32 bytes the
    // bound is 11 * 4 + 1 = 45.
    if (out == nullptr || (data == nullptr && len > 0) || out_size < (len + 2) / 3 * 4 + 1) {
        return -1;
    }
    encode(out, data, len);
    return 0;
}

int key_equal(const uint8_t *presented, size_t presented_len, const uint8_t *stored, size_t stored_len)
{
    if (presented_len != stored_len) {
        return 1;
    }
    uint8_t diff = 0;
    for (size_t i = 0; i < presented_len; i++) {
        // Any differing bit survives the OR, so diff stays zero only when all bytes match.
        diff |= presented[i] ^ stored[i];
    }
    return diff == 0 ? 0 : 1;
}

bool key_is_generated(const char *key)
{
    if (key == nullptr || strlen(key) != kKeyTextLen || key[kKeyTextLen - 1] != '=') {
        return false;
    }
    for (size_t i = 0; i + 1 < kKeyTextLen; i++) {
        // strchr would also match the alphabet's terminating NUL, but the length check above rules
        // out a NUL in key[i].
        if (strchr(kAlphabet, key[i]) == nullptr) {
            return false;
        }
    }
    // 32 bytes fill 43 characters but for their last two bits, which must be zero.
    const size_t last = static_cast<size_t>(strchr(kAlphabet, key[kKeyTextLen - 2]) - kAlphabet);
    // 43 characters carry 258 bits, two more than the key: 'E' (4) passes here, 'F' (5) fails.
    return (last & 0x3) == 0;
}

void key_fingerprint(const uint8_t *key, size_t len, char *out, size_t out_size)
{
    if (out == nullptr || out_size <= 8) {
        return;
    }
    // An empty key leaves this starting value unchanged and prints as 811c9dc5.
    uint32_t h = 0x811c9dc5u;
    for (size_t i = 0; i < len; i++) {
        h ^= key[i];
        h *= 0x01000193u;
    }
    snprintf(out, out_size, "%08x", h);
}

int halyx_generate_key(char *buf, size_t size)
{
    if (buf == nullptr || size < kKeyTextLen + 1) {
        return HALYX_ERR_INVALID_ARG;
    }
    uint8_t bytes[kKeyBytes];
    // The bytes go to a local array first, so buf is untouched on failure.
    if (read_random_key(bytes) != 0) {
        return HALYX_ERR_ENGINE;
    }
    encode(buf, bytes, kKeyBytes);
    return HALYX_OK;
}

int halyx_genkey()
{
    uint8_t bytes[kKeyBytes];
    int rc = read_random_key(bytes);
    if (rc == -1) {
        halyx_log(HALYX_LOG_ERROR, "genkey: cannot open /dev/urandom");
        return -1;
    }
    if (rc != 0) {
        halyx_log(HALYX_LOG_ERROR, "genkey: short read from /dev/urandom");
        return -1;
    }
    char text[kKeyTextLen + 1];
    encode(text, bytes, kKeyBytes);
    // Only the key goes to standard output; errors go to standard error through the logger.
    puts(text);
    return 0;
}
