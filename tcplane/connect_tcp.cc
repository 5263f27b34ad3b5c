// The connect-tcp wire helpers shared by the client's lane and the server's relay (the request
// path), and the server's egress access check.
#include "tcplane/connect_tcp.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Turns request paths into binary addresses and back, and decides whether a TCP destination may be
// reached. A path is split into host text and port, and the host text becomes an IP version plus a
// 16-byte address, the pair both checks take. One check compares it with fixed tables and
// configured rules, where every match comes down to a single bitwise prefix comparison; the other
// asks the kernel how it would route the address. No state is kept between calls: the tables are
// constant and the netlink socket lives for one lookup.
struct range_t {
    uint8_t ip_version;
    uint8_t prefix_len;
    uint8_t addr[16];
};

// Destinations on the server host itself, refused whatever the lists hold.
constexpr range_t kSelf[] = {
    {4, 8, {0}},
    {4, 8, {127}},
    {6, 128, {0}},
    {6, 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {6, 96, {0}},   // IPv4-compatible (deprecated): some stacks still take it as the IPv4 address
    {6, 96, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}},
};

// IPv6 ranges that carry an IPv4 address (6to4 at bytes 2..5, NAT64 at bytes 12..15): one that
// carries an address of the server host is refused like that address.
struct embedded_t {
    range_t range;
    // Counted in bytes; four bytes are copied from here, so it must not exceed 12.
    unsigned at;
};
constexpr embedded_t kEmbedsIpv4[] = {
    {{6, 16, {0x20, 0x02}}, 2},
    {{6, 96, {0, 0x64, 0xff, 0x9b}}, 12},
    {{6, 48, {0, 0x64, 0xff, 0x9b, 0, 1}}, 12},
};

// The built-in deny ranges, refused unless an EgressAllow entry admits the destination.
constexpr range_t kBuiltinDeny[] = {
    {4, 8, {0}},
    {4, 8, {127}},
    {4, 8, {10}},
    {4, 12, {172, 16}},
    {4, 16, {192, 168}},
    {4, 16, {169, 254}},
    {4, 10, {100, 64}},
    {4, 4, {224}},
    {4, 4, {240}},
    {4, 32, {255, 255, 255, 255}},
    {6, 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {6, 10, {0xfe, 0x80}},
    {6, 7, {0xfc}},
    {6, 8, {0xff}},
    {6, 128, {0}},
    {6, 96, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}},
    {6, 10, {0xfe, 0xc0}},                      // site-local (deprecated)
    {6, 16, {0x20, 0x02}},                      // 6to4: relays into IPv4 space the lists do not see
    {6, 96, {0, 0x64, 0xff, 0x9b}},             // NAT64, well-known prefix
    {6, 48, {0, 0x64, 0xff, 0x9b, 0, 1}},       // NAT64, local-use prefix
};

// Compares whole bytes first, then the leftover high bits of the next byte. Zero bits match
// anything, and the caller must keep bits within both arrays.
bool prefix_equal(const uint8_t *a, const uint8_t *b, unsigned bits)
{
    const unsigned whole = bits / 8;
    if (memcmp(a, b, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    // Stopping here also keeps the read below in bounds: for a /128, whole is 16, one past the
    // last byte.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool in_range(const range_t &r, uint8_t ip_version, const uint8_t addr[16])
{
    // The version test keeps an IPv4 prefix from matching the leading bytes of an IPv6 address, as
    // both use the same 16-byte layout.
    return r.ip_version == ip_version && prefix_equal(r.addr, addr, r.prefix_len);
}

template <size_t N>
bool in_any(const range_t (&table)[N], uint8_t ip_version, const uint8_t addr[16])
{
    for (const range_t &r : table) {
        if (in_range(r, ip_version, addr)) {
            return true;
        }
    }
    return false;
}

bool in_rules(const egress_rule_t *rules, uint32_t count, uint8_t ip_version, const uint8_t addr[16])
{
    // A null list counts as empty whatever its count says.
    for (uint32_t i = 0; rules != nullptr && i < count; i++) {
        if (connect_tcp_rule_match(&rules[i], ip_version, addr)) {
            return true;
        }
    }
    return false;
}

// Whether addr is, or carries, an address of the server host by the fixed ranges alone.
bool self_by_range(uint8_t ip_version, const uint8_t addr[16])
{
    if (in_any(kSelf, ip_version, addr)) {
        return true;
    }
    for (const embedded_t &e : kEmbedsIpv4) {
        if (in_range(e.range, ip_version, addr)) {
            uint8_t v4[16] = {};
            memcpy(v4, addr + e.at, 4);
            return in_any(kSelf, 4, v4);
        }
    }
    return false;
}

}  // namespace

int connect_tcp_parse_path(const char *path, size_t len, char *host, size_t host_size, uint16_t *port)
{
    // The length test comes before memcmp, which reads the full prefix.
    if (path == nullptr || host == nullptr || port == nullptr || len <= kConnectTcpPathPrefixLen ||
        memcmp(path, kConnectTcpPathPrefix, kConnectTcpPathPrefixLen) != 0) {
        return -1;
    }
    size_t i = kConnectTcpPathPrefixLen;
    const size_t host_start = i;
    while (i < len && path[i] != '/') {
        i++;
    }
    const size_t host_len = i - host_start;
    // Reaching len means no "/" followed the host. An embedded NUL is refused because the copied
    // string would end early and differ from the text in the path.
    if (i == len || host_len == 0 || host_len > kConnectTcpHostMax - 1 || host_len >= host_size ||
        memchr(path + host_start, '\0', host_len) != nullptr) {
        return -1;
    }
    i++;   // the "/" after the host
    uint32_t value = 0;
    size_t digits = 0;
    const bool leading_zero = i < len && path[i] == '0';
    // Reading up to six digits, one more than is valid, exposes an overlong port while value stays
    // at or below 999999 and cannot overflow.
    while (i < len && path[i] >= '0' && path[i] <= '9' && digits < 6) {
        value = value * 10 + static_cast<uint32_t>(path[i] - '0');
        digits++;
        i++;
    }
    // The i + 1 test runs before path[i] is read, so that read is always the last byte of the
    // path.
    if (digits == 0 || digits > 5 || leading_zero || value == 0 || value > 65535 || i + 1 != len || path[i] != '/') {
        return -1;
    }
    // Outputs are written only once the whole path has passed, so a failure leaves host and port
    // untouched.
    memcpy(host, path + host_start, host_len);
    host[host_len] = '\0';
    *port = static_cast<uint16_t>(value);
    return 0;
}

int connect_tcp_parse_host(const char *host, uint8_t *ip_version, uint8_t addr[16])
{
    if (host == nullptr || ip_version == nullptr || addr == nullptr) {
        return -1;
    }
    memset(addr, 0, 16);
    if (strchr(host, ':') != nullptr) {
        if (inet_pton(AF_INET6, host, addr) != 1) {
            return -1;
        }
        *ip_version = 6;
        return 0;
    }
    if (inet_pton(AF_INET, host, addr) != 1) {
        return -1;
    }
    *ip_version = 4;
    return 0;
}

int connect_tcp_format_path(char *buf, size_t size, uint8_t ip_version, const uint8_t addr[16], uint16_t port)
{
    if (buf == nullptr || addr == nullptr || size < kConnectTcpPathMax || port == 0) {
        return -1;
    }
    // Stays -1 for an unknown version, which the final return reports as failure.
    int n = -1;
    if (ip_version == 4) {
        n = snprintf(buf, size, "%s%u.%u.%u.%u/%u/", kConnectTcpPathPrefix, addr[0], addr[1], addr[2], addr[3], port);
    } else if (ip_version == 6) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, addr, text, sizeof(text)) == nullptr) {
            return -1;
        }
        n = snprintf(buf, size, "%s%s/%u/", kConnectTcpPathPrefix, text, port);
    }
    // snprintf returns the length it needed, so a value of size or more would mean a truncated
    // path.
    return n > 0 && static_cast<size_t>(n) < size ? n : -1;
}

bool connect_tcp_rule_match(const egress_rule_t *rule, uint8_t ip_version, const uint8_t addr[16])
{
    if (rule == nullptr || addr == nullptr || rule->ip_version == 0 || rule->ip_version != ip_version) {
        return false;
    }
    const unsigned width = ip_version == 4 ? 32 : 128;
    // Without this bound, an IPv4 rule of /33 would compare bytes beyond the four-byte address.
    if (rule->prefix_len > width) {
        return false;
    }
    return prefix_equal(rule->addr, addr, rule->prefix_len);
}

bool connect_tcp_egress_allowed(const connect_tcp_acl_t *acl, uint8_t ip_version, const uint8_t addr[16])
{
    if (acl == nullptr || addr == nullptr || (ip_version != 4 && ip_version != 6)) {
        return false;
    }
    if (self_by_range(ip_version, addr)) {
        return false;
    }
    // Returning here skips every later step, so a destination on both lists is admitted.
    if (in_rules(acl->allow, acl->allow_count, ip_version, addr)) {
        return true;
    }
    if (connect_tcp_rule_match(&acl->pool[ip_version == 4 ? 0 : 1], ip_version, addr)) {
        return false;
    }
    if (in_any(kBuiltinDeny, ip_version, addr)) {
        return false;
    }
    return !in_rules(acl->deny, acl->deny_count, ip_version, addr);
}

int connect_tcp_dest_route_type(uint8_t ip_version, const uint8_t addr[16])
{
    if (addr == nullptr || (ip_version != 4 && ip_version != 6)) {
        return -1;
    }
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    // Limits the wait for a reply to one second; a timeout leaves the result at -1.
    const timeval wait{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const size_t alen = ip_version == 6 ? 16 : 4;
    struct {
        nlmsghdr nh;
        rtmsg rt;
        alignas(NLMSG_ALIGNTO) uint8_t attrs[RTA_SPACE(16)];
    } req{};
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = ip_version == 6 ? AF_INET6 : AF_INET;
    // A full-length prefix, 32 or 128 bits, asks about this single address.
    req.rt.rtm_dst_len = static_cast<unsigned char>(alen * 8);
    auto *attr = reinterpret_cast<rtattr *>(req.attrs);
    attr->rta_type = RTA_DST;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
    memcpy(RTA_DATA(attr), addr, alen);
    // For IPv4 this is 28 bytes of headers plus an 8-byte attribute, 36 in all; for IPv6 it is 28
    // plus 20, or 48.
    req.nh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(alen));
    // A zero nl_pid addresses the message to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int type = -1;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(req.nh.nlmsg_len)) {
        alignas(nlmsghdr) uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        const auto *nh = reinterpret_cast<const nlmsghdr *>(buf);
        // The sign test comes first because a failed recv would turn into a huge length in the
        // cast. NLMSG_OK then confirms that the message fits in the bytes received.
        if (n > 0 && NLMSG_OK(nh, static_cast<uint32_t>(n))) {
            if (nh->nlmsg_type == NLMSG_ERROR && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                // No route: nothing of this host answers there.
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(nh));
                // Netlink reports errors as negative errno values. Errors other than these two
                // stay -1, which connect_tcp_dest_on_host treats as on the host.
                type = err->error == -ENETUNREACH || err->error == -EHOSTUNREACH ? RTN_UNREACHABLE : -1;
            } else if (nh->nlmsg_type == RTM_NEWROUTE && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                type = static_cast<const rtmsg *>(NLMSG_DATA(nh))->rtm_type;
            }
        }
    }
    close(fd);
    return type;
}

bool connect_tcp_dest_on_host(uint8_t ip_version, const uint8_t addr[16])
{
    const int type = connect_tcp_dest_route_type(ip_version, addr);
    // Unknown counts as the host: a destination is admitted only when the kernel says it is not.
    return type < 0 || type == RTN_LOCAL || type == RTN_BROADCAST || type == RTN_ANYCAST;
}

int connect_tcp_status_from_errno(int err)
{
    return err == ETIMEDOUT ? 504 : 502;
}
