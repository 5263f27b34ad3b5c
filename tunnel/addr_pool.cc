// The server's tunnel address pool (see addr_pool.h).
#include "tunnel/addr_pool.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tunnel/include/halyx.h"

namespace {

// Reads four network-order bytes as a host integer, so offsets can be added and compared with
// ordinary arithmetic and carries cross byte borders. Each byte is widened first because a shift
// by 24 could otherwise reach the sign bit of int.
uint32_t load32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Inverse of load32: the most significant byte goes first, whatever the host's byte order.
void store32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Parses the decimal prefix length after the slash: all digits, at least one. -1 otherwise.
long parse_prefix(const char *text)
{
    // strtol alone would accept leading spaces, a sign or an empty string; requiring a digit first
    // rules these out.
    if (*text < '0' || *text > '9') {
        return -1;
    }
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return -1;
    }
    return v;
}

// The text lives in the caller's buffer, so a log call that prints two addresses needs two
// buffers.
const char *dotted(const uint8_t a[4], char (&buf)[INET_ADDRSTRLEN])
{
    inet_ntop(AF_INET, a, buf, sizeof(buf));
    return buf;
}

// The highest offset that stays inside the IPv6 prefix (offsets live in the last 32 bits).
uint32_t max_offset6(const addr_pool_t *pool)
{
    // A /120 has 8 host bits and gives 255. A /96 has 32, and shifting a 32-bit value by 32 is
    // undefined, hence the separate case.
    uint32_t host_bits = 128 - pool->prefix6_len;
    return host_bits >= 32 ? UINT32_MAX : (uint32_t{1} << host_bits) - 1;
}

int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_ms(const addr_pool_t *pool)
{
    return pool->clock_ms != nullptr ? pool->clock_ms() : mono_ms();
}

// The hold ends at the exact millisecond stored. An expired entry is not cleared here; it just
// stops matching. The test for 0 keeps "not held" true even if a supplied clock returns negative
// times.
bool held(const addr_pool_t *pool, uint32_t offset, int64_t now)
{
    return pool->held_until_ms[offset] != 0 && now < pool->held_until_ms[offset];
}

// Shared last step of both allocators. The caller has already checked that the offset is in range
// and unused.
void take(addr_pool_t *pool, uint32_t offset, uint8_t out[4])
{
    pool->used[offset] = 1;
    pool->held_until_ms[offset] = 0;
    store32(out, load32(pool->base) + offset);
}

}  // namespace

int addr_pool_init(addr_pool_t *pool, const char *cidr)
{
    // Clearing before any check means a failed init leaves count at 0, which addr_pool_alloc
    // reports as exhausted.
    memset(pool, 0, sizeof(*pool));
    if (cidr == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: invalid CIDR: %s", "(null)");
        return -1;
    }
    char buf[32];
    if (strnlen(cidr, sizeof(buf)) >= sizeof(buf)) {
        // No CIDR is this long; cutting it could leave a different valid one.
        halyx_log(HALYX_LOG_ERROR, "addr_pool: invalid CIDR: %s", cidr);
        return -1;
    }
    strcpy(buf, cidr);
    char *slash = strchr(buf, '/');
    if (slash == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: invalid CIDR: %s", cidr);
        return -1;
    }
    *slash = '\0';
    long prefix = parse_prefix(slash + 1);
    // Catches malformed text (-1) and impossible lengths. A real but unsupported length such as /8
    // passes here and gets its own message once the address has been parsed.
    if (prefix < 0 || prefix > 32) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: invalid prefix length in CIDR: %s", cidr);
        return -1;
    }
    uint8_t base[4];
    if (inet_pton(AF_INET, buf, base) != 1) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: invalid address: %s", buf);
        return -1;
    }
    if (prefix < 16 || prefix > 30) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: prefix length %d out of range [16,30]", static_cast<int>(prefix));
        return -1;
    }
    uint32_t host_bits = 32 - static_cast<uint32_t>(prefix);
    uint32_t given = load32(base);
    uint32_t network = given & ~((uint32_t{1} << host_bits) - 1);
    store32(pool->base, network);
    if (network != given) {
        char a[INET_ADDRSTRLEN];
        char n[INET_ADDRSTRLEN];
        halyx_log(HALYX_LOG_WARN, "addr_pool: %s is not a network address; using %s/%ld", dotted(base, a),
                  dotted(pool->base, n), prefix);
    }
    pool->prefix_len = static_cast<uint32_t>(prefix);
    // Leaves out the network address and the highest address: a /26 gives 62, a /30 gives 2. The
    // cap of 254 keeps offsets inside the 256-entry arrays when the prefix is wider than /24.
    uint32_t span = (uint32_t{1} << host_bits) - 2;
    pool->count = span < 254 ? span : 254;
    pool->next = 2;
    // One less than count, because offset 1 belongs to the server.
    halyx_log(HALYX_LOG_INFO, "addr_pool: %s, %u addresses available", cidr, pool->count - 1);
    return 0;
}

int addr_pool_alloc(addr_pool_t *pool, uint8_t out[4])
{
    if (pool->count == 0) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: exhausted");
        return -1;
    }
    // Walk c = i mod count from next - 1; c = 0 would be the server's offset 1.
    const int64_t now = now_ms(pool);
    uint32_t held_back = 0;
    for (uint32_t step = 0; step < pool->count; step++) {
        // With count 254 and next 255, the first c is 0 and is skipped, then c = 1 yields offset
        // 2, so the cursor wraps without a reset.
        uint32_t c = (pool->next - 1 + step) % pool->count;
        if (c == 0 || pool->used[c + 1] != 0) {
            continue;
        }
        if (held(pool, c + 1, now)) {
            held_back++;
            continue;
        }
        take(pool, c + 1, out);
        // One past the offset just given (c + 1). It may be count + 1, which the modulo folds
        // back.
        pool->next = c + 2;
        char a[INET_ADDRSTRLEN];
        halyx_log(HALYX_LOG_INFO, "addr_pool: allocated %s", dotted(out, a));
        return 0;
    }
    if (held_back != 0) {
        // Rounds up to whole seconds, so a hold of 1500 ms is shown as 2 s.
        halyx_log(HALYX_LOG_ERROR, "addr_pool: exhausted (%u released addresses held back for up to %u s)", held_back,
                  (pool->hold_ms + 999) / 1000);
    } else {
        halyx_log(HALYX_LOG_ERROR, "addr_pool: exhausted");
    }
    return -1;
}

// Holds already running keep their stored end times, which are from now on compared with the clock
// set here.
void addr_pool_set_hold(addr_pool_t *pool, uint32_t hold_ms, int64_t (*clock)())
{
    pool->hold_ms = hold_ms;
    pool->clock_ms = clock;
}

uint32_t addr_pool_held_ms(const addr_pool_t *pool, uint32_t offset)
{
    // The range test comes first, so used[] is not read with an offset beyond the array.
    if (offset < 2 || offset > pool->count || pool->used[offset] != 0) {
        return 0;
    }
    const int64_t now = now_ms(pool);
    return held(pool, offset, now) ? static_cast<uint32_t>(pool->held_until_ms[offset] - now) : 0;
}

int addr_pool_alloc_pinned(addr_pool_t *pool, uint32_t offset, uint8_t out[4])
{
    // A running hold is deliberately not tested; take() clears it.
    if (offset < 2 || offset > pool->count || pool->used[offset] != 0) {
        return -1;
    }
    take(pool, offset, out);
    char a[INET_ADDRSTRLEN];
    halyx_log(HALYX_LOG_INFO, "addr_pool: allocated (pinned) %s", dotted(out, a));
    return 0;
}

void addr_pool_release(addr_pool_t *pool, const uint8_t addr[4])
{
    uint32_t a = load32(addr);
    uint32_t base = load32(pool->base);
    // Subtracting first would wrap to a huge offset, which the range check below drops silently;
    // testing here gives the warning.
    if (a < base) {
        halyx_log(HALYX_LOG_WARN, "addr_pool: release underflow: addr outside pool range");
        return;
    }
    uint32_t offset = a - base;
    if (offset == 0 || offset > pool->count) {
        return;
    }
    // A release of a free offset (the server's own, or a second release) starts no hold: nobody
    // was using the address.
    const bool hold = pool->used[offset] != 0 && pool->hold_ms != 0;
    if (hold) {
        const int64_t until = now_ms(pool) + pool->hold_ms;
        // An end time of 0 would read as not held, so it is moved to 1.
        pool->held_until_ms[offset] = until != 0 ? until : 1;
    }
    pool->used[offset] = 0;
    char t[INET_ADDRSTRLEN];
    if (hold) {
        halyx_log(HALYX_LOG_INFO, "addr_pool: released %s (held back from other clients for %u s)", dotted(addr, t),
                  (pool->hold_ms + 999) / 1000);
    } else {
        halyx_log(HALYX_LOG_INFO, "addr_pool: released %s", dotted(addr, t));
    }
}

void addr_pool_server_addr(const addr_pool_t *pool, uint8_t out[4])
{
    store32(out, load32(pool->base) + 1);
}

int addr_pool6_init(addr_pool_t *pool, const char *cidr)
{
    char buf[64];
    if (cidr == nullptr || strnlen(cidr, sizeof(buf)) >= sizeof(buf) || strchr(cidr, '/') == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool6: invalid CIDR: %s", cidr != nullptr ? cidr : "(null)");
        return -1;
    }
    strcpy(buf, cidr);
    char *slash = strchr(buf, '/');
    *slash = '\0';
    long prefix = parse_prefix(slash + 1);
    // A failed parse returns -1, which is below 96 and so is refused here as well.
    if (prefix < 96 || prefix > 126) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool6: prefix length %ld out of range [96,126]",
                  prefix < 0 ? strtol(slash + 1, nullptr, 10) : prefix);
        return -1;
    }
    uint8_t given[16];
    if (inet_pton(AF_INET6, buf, given) != 1) {
        halyx_log(HALYX_LOG_ERROR, "addr_pool6: invalid address: %s", buf);
        return -1;
    }
    uint8_t network[16];
    memcpy(network, given, sizeof(network));
    // Must be set before max_offset6 is called, which reads it. Nothing in the pool is written
    // until both checks have passed, so a refused CIDR leaves the earlier IPv6 state as it was.
    pool->prefix6_len = static_cast<uint32_t>(prefix);
    store32(network + 12, load32(given + 12) & ~max_offset6(pool));
    memcpy(pool->base6, network, sizeof(network));
    pool->has_ipv6 = 1;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, network, text, sizeof(text));
    if (memcmp(network, given, sizeof(network)) != 0) {
        char g[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, given, g, sizeof(g));
        halyx_log(HALYX_LOG_WARN, "addr_pool6: %s is not a network address; using %s/%ld", g, text, prefix);
    }
    // Only a warning: with a /122 and count 254, offsets up to 63 get an address and higher ones
    // are refused by addr_pool6_client_addr.
    if (pool->count > max_offset6(pool)) {
        halyx_log(HALYX_LOG_WARN,
                  "addr_pool6: /%ld holds client offsets up to %u only; clients above it get no IPv6 address",
                  prefix, max_offset6(pool));
    }
    halyx_log(HALYX_LOG_INFO, "addr_pool6: %s/%d (sharing IPv4 offsets)", text, static_cast<int>(prefix));
    return 0;
}

int addr_pool6_client_addr(const addr_pool_t *pool, uint32_t offset, uint8_t out[16])
{
    if (pool->has_ipv6 == 0 || offset > max_offset6(pool)) {
        return -1;
    }
    memcpy(out, pool->base6, 16);
    // The base has its host bits clear and the offset fits in them, so the sum cannot carry into
    // the first 12 bytes.
    store32(out + 12, load32(pool->base6 + 12) + offset);
    return 0;
}

void addr_pool6_server_addr(const addr_pool_t *pool, uint8_t out[16])
{
    memcpy(out, pool->base6, 16);
    store32(out + 12, load32(pool->base6 + 12) + 1);
}

uint32_t addr_pool6_offset(const addr_pool_t *pool, const uint8_t addr[16])
{
    // With a prefix of at least 96 bits, the first 12 bytes are all network bits and must match
    // exactly.
    if (pool->has_ipv6 == 0 || memcmp(addr, pool->base6, 12) != 0) {
        return 0;
    }
    uint32_t a = load32(addr + 12);
    uint32_t base = load32(pool->base6 + 12);
    if (a < base || a - base > max_offset6(pool)) {
        return 0;
    }
    // The network address itself also yields 0, the same result as an address outside the prefix.
    return a - base;
}
