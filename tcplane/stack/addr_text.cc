/*
 * Converts addresses between text and the stack's binary form without allocating memory. The
 * parsers work in locals and write the caller's output only on success, so a failed parse leaves
 * it unchanged and a null output merely validates. The formatters append through one bounded
 * writer, and the dotted-decimal code also serves IPv4 tails inside IPv6 text. The family-neutral
 * entry points pick a family and delegate.
 */
#include "tcplane/stack/addr_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tcplane/stack/netif.h"

namespace {

// Appends one character; false when it (and the terminator after it) would not fit.
struct text_out {
    char *buf;
    size_t size;
    size_t n = 0;
    bool put(char c)
    {
        // The new terminator would land at n + 1, so a 16-byte buffer takes 15 characters.
        if (n + 1 >= size) return false;
        buf[n++] = c;
        buf[n] = '\0';
        return true;
    }
    bool put(const char *s)
    {
        for (; *s; ++s) {
            if (!put(*s)) return false;
        }
        return true;
    }
};

bool write_ip4(const uint8_t *a, text_out &o)
{
    for (int i = 0; i < 4; ++i) {
        char part[4];
        snprintf(part, sizeof part, "%u", a[i]);
        if (i > 0 && !o.put('.')) return false;
        if (!o.put(part)) return false;
    }
    return true;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

int ip4_addr_from_text(const char *text, vesk_addr_t *out)
{
    if (text == nullptr) return 0;
    uint32_t parts[4];
    int count = 0;
    const char *p = text;
    for (;;) {
        // Every part must open with a decimal digit, which rejects empty text, "1..2" and a
        // trailing dot. The cast matters because isdigit is undefined for negative char values.
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
        uint64_t v = 0;
        int base = 10;
        if (*p == '0') {
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
                if (hexval(*p) < 0) return 0;
            } else {
                base = 8;
            }
        }
        for (;;) {
            int d = hexval(*p);
            // In "08" the 8 is not an octal digit, so the part ends there and the end-of-text
            // check below rejects it.
            if (d < 0 || d >= base) break;
            v = v * base + d;
            // Testing after each digit keeps v under 2^32 before the next multiplication, so 64
            // bits cannot wrap however long the part is.
            if (v > 0xffffffffull) return 0;
            ++p;
        }
        if (count == 4) return 0; // a fifth part
        parts[count++] = uint32_t(v);
        if (*p != '.') break;
        ++p;
    }
    if (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) return 0;
    uint32_t a = 0;
    switch (count) {
    case 1: a = parts[0]; break;
    case 2:
        if (parts[0] > 0xff || parts[1] > 0xffffff) return 0;
        a = (parts[0] << 24) | parts[1];
        break;
    case 3:
        if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) return 0;
        a = (parts[0] << 24) | (parts[1] << 16) | parts[2];
        break;
    default:
        for (int i = 0; i < 4; ++i) {
            if (parts[i] > 0xff) return 0;
        }
        a = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
        break;
    }
    if (out != nullptr) *out = vesk_addr4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a));
    return 1;
}

uint32_t ip4_addr_parse(const char *text)
{
    vesk_addr_t a;
    if (!ip4_addr_from_text(text, &a)) return 0xffffffffu;
    uint32_t v;
    memcpy(&v, a.addr, 4);
    return v;
}

char *ip4_addr_to_text_buf(const vesk_addr_t *addr, char *buf, size_t size)
{
    if (addr == nullptr || buf == nullptr || size == 0) return nullptr;
    text_out o{buf, size};
    buf[0] = '\0';
    return write_ip4(addr->addr, o) ? buf : nullptr;
}

char *ip4_addr_to_text(const vesk_addr_t *addr)
{
    static char buf[16];
    return ip4_addr_to_text_buf(addr, buf, sizeof buf);
}

int ip4_mask_is_contiguous(const vesk_addr_t *mask)
{
    uint32_t m = vesk_addr4_u32(*mask);
    uint32_t inv = ~m;
    return (inv & (inv + 1)) == 0 ? 1 : 0;
}

int ip6_addr_from_text(const char *text, vesk_addr_t *out)
{
    if (text == nullptr) return 0;
    uint16_t groups[8] = {};
    int n = 0;          // groups written
    int gap = -1;       // index where "::" stands
    const char *p = text;
    // A leading "::" is consumed here because the loop below expects a hex digit at the start of
    // each group.
    if (p[0] == ':') {
        if (p[1] != ':') return 0;
        gap = 0;
        p += 2;
    }
    while (*p != '\0' && *p != '%') {
        // An IPv4 tail: digits followed by a dot before the next colon.
        const char *q = p;
        while (isxdigit(static_cast<unsigned char>(*q))) ++q;
        if (*q == '.') {
            // The tail fills two of the eight groups, so at most six may come before it.
            if (n > 6) return 0;
            char v4[16];
            size_t len = strcspn(p, "%");
            if (len >= sizeof v4) return 0;
            memcpy(v4, p, len);
            v4[len] = '\0';
            // Only the full dotted form is allowed here.
            int dots = 0;
            for (size_t i = 0; i < len; ++i) {
                if (v4[i] == '.') ++dots;
                else if (!isdigit(static_cast<unsigned char>(v4[i]))) return 0;
            }
            vesk_addr_t a4;
            // The dot count is needed because ip4_addr_from_text also accepts short forms such as
            // "1.2".
            if (dots != 3 || !ip4_addr_from_text(v4, &a4)) return 0;
            groups[n++] = vesk_get16(a4.addr);
            groups[n++] = vesk_get16(a4.addr + 2);
            p += len;
            break;
        }
        int digits = int(q - p);
        // Zero digits means a stray colon, as in ":::"; the n test keeps the write below inside
        // groups.
        if (digits < 1 || digits > 4 || n == 8) return 0;
        uint16_t v = 0;
        for (; p < q; ++p) v = uint16_t((v << 4) | hexval(*p));
        groups[n++] = v;
        if (*p == ':') {
            if (p[1] == ':') {
                if (gap >= 0) return 0;
                gap = n;
                p += 2;
            } else {
                ++p;
                if (*p == '\0' || *p == '%') return 0; // trailing single colon
            }
        } else if (*p != '\0' && *p != '%') {
            return 0;
        }
    }
    if (gap < 0 && n != 8) return 0;
    // A "::" has to stand for at least one zero group.
    if (gap >= 0 && n > 7) return 0;
    vesk_addr_t r{};
    r.type = VESK_ADDR_IP6;
    // Groups after the gap are right-aligned. For "fe80::1:2", n is 3 and gap is 1, so head is 1
    // and tail is 2: fe80 goes to index 0, the others to 6 and 7, and the zeroed r supplies the
    // middle.
    int tail = gap >= 0 ? n - gap : 0;
    int head = gap >= 0 ? gap : n;
    for (int i = 0; i < head; ++i) vesk_put16(r.addr + 2 * i, groups[i]);
    for (int i = 0; i < tail; ++i) vesk_put16(r.addr + 2 * (8 - tail + i), groups[head + i]);
    if (*p == '%') {
        netif *nif = netif_by_name(p + 1);
        if (nif == nullptr) return 0;
        // Adding one keeps interface number 0 distinct from the 0 left when the text names no
        // zone.
        r.zone = uint8_t(nif->num + 1);
    }
    if (out != nullptr) *out = r;
    return 1;
}

char *ip6_addr_to_text_buf(const vesk_addr_t *addr, char *buf, size_t size)
{
    if (addr == nullptr || buf == nullptr || size == 0) return nullptr;
    text_out o{buf, size};
    buf[0] = '\0';
    const uint8_t *a = addr->addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, mapped, 12) == 0) {
        if (!o.put("::FFFF:") || !write_ip4(a + 12, o)) return nullptr;
        return buf;
    }
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = vesk_get16(a + 2 * i);
    int run_start = -1, run_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i >= 2 && run_start < 0) {
            run_start = i;
            run_len = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            // The group before the run already wrote one colon, so one more completes "::"; at
            // index 0 both are needed. The skip below stops one short because the loop's own
            // increment takes the last step.
            if (!o.put(i == 0 ? "::" : ":")) return nullptr;
            i += run_len - 1;
            continue;
        }
        char part[5];
        snprintf(part, sizeof part, "%X", g[i]);
        if (!o.put(part)) return nullptr;
        if (i < 7 && !o.put(':')) return nullptr;
    }
    return buf;
}

char *ip6_addr_to_text(const vesk_addr_t *addr)
{
    // Eight groups of four digits, seven colons and the terminator make 40.
    static char buf[40];
    return ip6_addr_to_text_buf(addr, buf, sizeof buf);
}

int ipaddr_from_text(const char *text, vesk_addr_t *out)
{
    if (text == nullptr) return 0;
    for (const char *p = text; *p; ++p) {
        if (*p == ':') return ip6_addr_from_text(text, out);
        // Text with neither mark also goes to the IPv4 parser, so "1" becomes 0.0.0.1.
        if (*p == '.') break;
    }
    return ip4_addr_from_text(text, out);
}

char *ipaddr_to_text_buf(const vesk_addr_t *addr, char *buf, size_t size)
{
    if (addr == nullptr) return nullptr;
    return addr->type == VESK_ADDR_IP6 ? ip6_addr_to_text_buf(addr, buf, size) : ip4_addr_to_text_buf(addr, buf, size);
}

char *ipaddr_to_text(const vesk_addr_t *addr)
{
    if (addr == nullptr) return nullptr;
    return addr->type == VESK_ADDR_IP6 ? ip6_addr_to_text(addr) : ip4_addr_to_text(addr);
}
