/*
 * Searches, compares and formats short byte strings for the stack without locale or heap use; both
 * searches share one matcher, and the unbounded comparison is the bounded one with SIZE_MAX.
 */
#include "tcplane/stack/vesk_text.h"

#include <cstdint>
#include <cstring>

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

const char *find(const char *h, const char *nd, size_t n, bool nocase)
{
    size_t nl = strlen(nd);
    if (nl == 0) return h;
    // A match has to fit within n: with n = 5 and a 3-byte needle the last start tried is 2. A NUL
    // ends the haystack sooner.
    for (size_t i = 0; i + nl <= n && h[i] != '\0'; ++i) {
        size_t k = 0;
        while (k < nl && h[i + k] != '\0' && (nocase ? lower(h[i + k]) == lower(nd[k]) : h[i + k] == nd[k])) ++k;
        if (k == nl) return h + i;
    }
    return nullptr;
}

} // namespace

const char *vesk_find_text(const char *haystack, const char *needle, size_t n)
{
    return find(haystack, needle, n, false);
}

const char *vesk_find_text_nocase(const char *haystack, const char *needle, size_t n)
{
    return find(haystack, needle, n, true);
}

int vesk_text_equal_nocase(const char *a, const char *b) { return vesk_text_equal_nocase_n(a, b, SIZE_MAX); }

int vesk_text_equal_nocase_n(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i])) return 1;
        // Both bytes matched above, so a NUL in a means that b ends here too.
        if (a[i] == '\0') return 0;
    }
    return 0;
}

void vesk_int_to_text(char *buf, size_t size, int number)
{
    if (size == 0) return;
    char tmp[16];
    size_t n = 0;
    // Widened before the sign change, so negating INT_MIN does not overflow.
    long long v = number;
    bool neg = v < 0;
    if (neg) v = -v;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0);
    if (neg) tmp[n++] = '-';
    if (n + 1 > size) {
        buf[0] = '\0';
        return;
    }
    // Digits came out lowest first: -42 is held as "24-" and copied backwards.
    for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    buf[n] = '\0';
}

int vesk_bytes_differ(const void *a, const void *b, size_t n)
{
    auto *x = static_cast<const uint8_t *>(a);
    auto *y = static_cast<const uint8_t *>(b);
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= uint8_t(x[i] ^ y[i]);
    return d;
}
