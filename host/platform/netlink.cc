// Netlink path recovery; see netlink.h.
#include "host/platform/netlink.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/client_run_ctx.h"
#include "host/platform/path_mgr.h"

namespace {

// Operational states of IFLA_OPERSTATE (linux/if.h, which clashes with net/if.h).
constexpr int kOperDown = 2;
// Also the state of a stacked interface, such as a VLAN, whose underlying device has lost its
// carrier.
constexpr int kOperLowerLayerDown = 3;

// Filled by position, so the order here has to follow the members of netlink_client_api_t. A
// substitute table may leave wake_reconnect null; the other entries are called without a check.
const netlink_client_api_t kLibrary = {
    halyx_client_platform_drop_path, halyx_client_path_fd_closed, halyx_client_add_path_fd, halyx_client_remove_path,
    halyx_client_reactivate_path,    halyx_client_get_paths,      halyx_client_tick,
    halyx_client_wake_reconnect,
};
// Shared by the whole process: the client calls below go through this pointer, so a swap takes
// effect at the next call.
const netlink_client_api_t *g_api = &kLibrary;

// The same numbers go to the client in halyx_path_drop_info_t::reason, so a new code has to be
// agreed with both sides.
const char *reason_word(int reason)
{
    switch (reason) {
    case 1: return "removed";
    case 2: return "carrier lost";
    case 3: return "admin down";
    case 4: return "address removed";
    default: return "gone";
    }
}

// An address that is not IPv6, including one whose family is still unset, counts as IPv4.
int server_family(const client_run_ctx_t *ctx) { return ctx->server_addr.ss_family == AF_INET6 ? AF_INET6 : AF_INET; }

const sockaddr *server_sa(const client_run_ctx_t *ctx) { return reinterpret_cast<const sockaddr *>(&ctx->server_addr); }

// SIOCGIFFLAGS of iface: -1 when the interface cannot be asked (gone), else the flags.
int iface_flags(const char *iface)
{
    // The socket carries no traffic; the ioctl merely needs a descriptor to be asked through.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", iface);
    const int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    // ifr_flags is a signed short: with bit 15 set it would widen to a negative int and read as
    // "gone". The mask turns 0x8000 into 32768 instead of -32768.
    return r < 0 ? -1 : (ifr.ifr_flags & 0xffff);
}

bool up_and_running(const char *iface)
{
    const int f = iface_flags(iface);
    // The sign test has to come first, since -1 has every bit set and would pass both flag tests.
    return f >= 0 && (f & IFF_UP) && (f & IFF_RUNNING);
}

// Runs once after a batch of changes: the client acts on the dropped and added paths first, then
// the loop's timer is armed again to suit what the tick left behind.
void after_event(client_run_ctx_t *ctx)
{
    if (ctx->client != nullptr) g_api->tick(ctx->client);
    if (ctx->arm_timer != nullptr) ctx->arm_timer(ctx);
}

// The result points into the caller's array and is good only as long as that array is; null means
// that the client does not list the handle.
const halyx_path_info_t *find_info(const halyx_path_info_t *infos, int n, int64_t handle)
{
    for (int i = 0; i < n; i++) {
        if (static_cast<int64_t>(infos[i].handle) == handle) return &infos[i];
    }
    return nullptr;
}

// Has to run before the path's descriptor is closed, or libevent would go on watching a number
// that the next socket may reuse. Clearing the pointer makes a second call harmless.
void drop_event(client_run_ctx_t *ctx, int i)
{
    if (ctx->path_events[i] != nullptr) {
        event_del(ctx->path_events[i]);
        event_free(ctx->path_events[i]);
        ctx->path_events[i] = nullptr;
    }
}

// One attribute walk: calls fn(type, data, len) for each well-formed attribute.
template <class F>
void walk_attrs(const uint8_t *p, size_t len, F fn)
{
    while (len >= sizeof(rtattr)) {
        rtattr a;
        // Copied out rather than cast, so the walk does not depend on how p is aligned.
        std::memcpy(&a, p, sizeof a);
        // A length below the header's would wrap the subtraction in the next line, and one beyond
        // len would read past the message; either ends the walk.
        if (a.rta_len < sizeof a || a.rta_len > len) return;
        fn(a.rta_type, p + sizeof a, a.rta_len - sizeof a);
        const size_t step = RTA_ALIGN(a.rta_len);
        // The last attribute may come without its padding. With len 13 and rta_len 13 the step is
        // 16, and len - step would wrap to a huge size.
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

// Closed slots count too, unlike in slot_open_on.
bool slot_has_iface(const client_run_ctx_t *ctx, const char *name)
{
    for (int i = 0; i < ctx->paths.count; i++) {
        if (std::strcmp(ctx->paths.slots[i].iface, name) == 0) return true;
    }
    return false;
}

bool slot_open_on(const client_run_ctx_t *ctx, const char *name)
{
    for (int i = 0; i < ctx->paths.count; i++) {
        if (ctx->paths.slots[i].open && ctx->paths.slots[i].fd >= 0 && std::strcmp(ctx->paths.slots[i].iface, name) == 0)
            return true;
    }
    return false;
}

// The interface can carry a path again: its path comes back, and a reconnect waiting for its
// back-off need not wait any longer.
void readd_or_reactivate(client_run_ctx_t *ctx, const char *name)
{
    // Opening a new socket comes first; 0 means that no closed slot was brought back, and then a
    // path the client still holds may just need reactivating.
    if (netlink_readd_path(ctx, name) == 0) netlink_reactivate_path(ctx, name);
    // Asked after the re-add, so a slot that was opened a moment ago counts. Without an open
    // socket on this interface an early reconnect is not asked for.
    if (ctx->client != nullptr && g_api->wake_reconnect != nullptr && slot_open_on(ctx, name)) {
        if (g_api->wake_reconnect(ctx->client) == 0)
            halyx_log(HALYX_LOG_INFO, "netlink: %s is back, reconnecting now", name);
    }
}

// A link event of our own TUN: down is noted, and the first up after it hands over to the run
// loop (the kernel removed the routes through the TUN with the link). True when it was the TUN.
bool tun_link_event(client_run_ctx_t *ctx, uint16_t type, unsigned flags, const char *name)
{
    if (ctx->tun.fd < 0 || ctx->tun.name[0] == '\0' || std::strcmp(name, ctx->tun.name) != 0) return false;
    // Notifications queue up while the loop is busy: a "down" that the link has left behind
    // already (the TUN's own creation) is not a link that went down.
    if (type == RTM_DELLINK || !(flags & IFF_UP)) {
        const int now = iface_flags(name);
        if (now < 0 || !(now & IFF_UP)) ctx->tun_link_down = 1;
    } else if (ctx->tun_link_down) {
        // Cleared before the hook runs, so the further "up" notifications of one link change do
        // not call it again.
        ctx->tun_link_down = 0;
        halyx_log(HALYX_LOG_INFO, "netlink: TUN %s is up again", name);
        if (ctx->on_tun_link_up != nullptr) ctx->on_tun_link_up(ctx);
    }
    // True even when nothing changed, which keeps the TUN out of the path handling in
    // handle_message.
    return true;
}

void handle_message(client_run_ctx_t *ctx, const nlmsghdr &h, const uint8_t *body, size_t blen)
{
    if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) {
        if (blen < sizeof(ifinfomsg)) return;
        ifinfomsg ifi;
        std::memcpy(&ifi, body, sizeof ifi);
        char name[IFNAMSIZ] = {};
        int operstate = -1;
        // The attributes start behind the aligned ifinfomsg; a message that ends there gives
        // length 0 and the walk does nothing.
        walk_attrs(body + NLMSG_ALIGN(sizeof ifi), blen > NLMSG_ALIGN(sizeof ifi) ? blen - NLMSG_ALIGN(sizeof ifi) : 0,
                   [&](unsigned type, const uint8_t *d, size_t n) {
                       // At most 15 bytes go into the zeroed buffer, so the name stays terminated
                       // even if the attribute is not.
                       if (type == IFLA_IFNAME && n > 0) std::memcpy(name, d, n < IFNAMSIZ - 1 ? n : IFNAMSIZ - 1);
                       if (type == IFLA_OPERSTATE && n >= 1) operstate = d[0];
                   });
        if (name[0] == '\0') return;
        // Comes before the path branches, so our own TUN going down does not close a path.
        if (tun_link_event(ctx, h.nlmsg_type, ifi.ifi_flags, name)) return;
        // The order picks the most telling reason: a deleted link is reported as removed whatever
        // its flags say, and an interface set down is not reported as a lost carrier.
        if (h.nlmsg_type == RTM_DELLINK) {
            netlink_close_paths(ctx, name, 1);
        } else if (!(ifi.ifi_flags & IFF_UP)) {
            netlink_close_paths(ctx, name, 3);
        } else if (operstate == kOperDown || operstate == kOperLowerLayerDown) {
            // Only a reported down state closes the path. Without the attribute operstate stays
            // -1, and drivers that report "unknown" (0) are judged by IFF_RUNNING in the next
            // branch.
            netlink_close_paths(ctx, name, 2);
        } else if ((ifi.ifi_flags & IFF_RUNNING) && netlink_has_usable_addr(name, server_family(ctx)) == 1) {
            readd_or_reactivate(ctx, name);
        }
    } else if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) {
        if (blen < sizeof(ifaddrmsg)) return;
        ifaddrmsg ifa;
        std::memcpy(&ifa, body, sizeof ifa);
        char name[IF_NAMESIZE] = {};
        // The index no longer has a name when the interface itself is gone; its link message deals
        // with the paths.
        if (if_indextoname(ifa.ifa_index, name) == nullptr) return;
        if (h.nlmsg_type == RTM_NEWADDR) {
            // Addresses of either family arrive here; netlink_readd_path checks for itself that
            // one of the server's family is usable.
            readd_or_reactivate(ctx, name);
        } else if (ifa.ifa_family == server_family(ctx) && slot_has_iface(ctx, name) && up_and_running(name) &&
                   netlink_has_usable_addr(name, ifa.ifa_family) == 0) {
            // Reached only when the last usable address is gone: an interface with two that loses
            // one keeps its path, and so does one whose addresses could not be listed (-1). An
            // interface that is down is left to the link message, which gives the better reason.
            netlink_close_paths(ctx, name, 4);
        }
    }
}

}  // namespace

// The pointer is kept, not the table copied, so a substitute has to outlive its use; null brings
// the library's own functions back.
void netlink_set_client_api(const netlink_client_api_t *api) { g_api = api != nullptr ? api : &kLibrary; }

// A failure is not fatal: netlink_fd stays -1 and recovery rests on netlink_on_retry_timer alone.
// The context takes the descriptor and event only once both exist, so the error exits close just
// the local socket.
int netlink_setup(client_run_ctx_t *ctx)
{
    ctx->netlink_fd = -1;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        halyx_log(HALYX_LOG_WARN, "netlink socket failed: %s (path recovery via timer only)", strerror(errno));
        return -1;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Links and addresses, but no routes: a route that appears later is noticed only by the retry
    // timer.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        halyx_log(HALYX_LOG_WARN, "netlink bind failed: %s (path recovery via timer only)", strerror(errno));
        close(fd);
        return -1;
    }
    event *ev = ctx->base != nullptr ? event_new(ctx->base, fd, EV_READ | EV_PERSIST, netlink_on_readable, ctx) : nullptr;
    if (ev == nullptr) {
        halyx_log(HALYX_LOG_WARN, "netlink event_new failed (OOM?)");
        close(fd);
        return -1;
    }
    event_add(ev, nullptr);
    ctx->netlink_fd = fd;
    ctx->netlink_event = ev;
    halyx_log(HALYX_LOG_INFO, "netlink path recovery accelerator active");
    return 0;
}

// Drains the socket, applies each message in the order it came, and settles up with the client
// once at the end.
void netlink_on_readable(int fd, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    alignas(nlmsghdr) uint8_t buf[8192];
    bool overflowed = false;
    int overflows = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // The cap keeps a flood of errors from holding the loop: the 65th in one call ends the
        // reading, and the rescan below still runs because overflowed is set by then.
        if (n < 0 && errno == ENOBUFS && ++overflows <= 64) {
            // The kernel dropped notifications; the socket goes on working.
            overflowed = true;
            continue;
        }
        if (n <= 0) break;
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) continue;
        size_t left = static_cast<size_t>(n);
        const uint8_t *p = buf;
        // One datagram may hold several messages, each padded to a 4-byte boundary.
        while (left >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, p, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) break;
            handle_message(ctx, h, p + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
            const size_t step = NLMSG_ALIGN(h.nlmsg_len);
            // As in walk_attrs, a last message without its padding would otherwise wrap left.
            if (step >= left) break;
            p += step;
            left -= step;
        }
    }
    if (overflowed) {
        halyx_log(HALYX_LOG_WARN, "netlink: notifications were dropped (ENOBUFS), re-scanning links and addresses");
        // Which notifications were lost cannot be known, so the present state is read instead.
        // This waits until the queue is drained, so that older messages are not applied over it.
        netlink_rescan(ctx);
    }
    after_event(ctx);
}

// Asks the system for the state of each path's interface and takes the same actions that the
// missed messages would have led to.
void netlink_rescan(client_run_ctx_t *ctx)
{
    // Names first: closing and re-adding works on the table while we walk it.
    char names[PATH_MGR_MAX][16];
    int n = 0;
    for (int i = 0; i < ctx->paths.count; i++) {
        const char *name = ctx->paths.slots[i].iface;
        if (name[0] == '\0') continue;
        bool seen = false;
        // Interfaces are listed once even when several slots share one, because
        // netlink_close_paths already goes through all slots of a name.
        for (int j = 0; j < n; j++) seen = seen || std::strcmp(names[j], name) == 0;
        if (!seen) std::memcpy(names[n++], name, 16);
    }
    for (int j = 0; j < n; j++) {
        const char *name = names[j];
        const int flags = if_nametoindex(name) == 0 ? -1 : iface_flags(name);
        if (flags < 0) {
            netlink_close_paths(ctx, name, 1);
        } else if (!(flags & IFF_UP)) {
            netlink_close_paths(ctx, name, 3);
        } else if (!(flags & IFF_RUNNING)) {
            // There is no link message here to give an operational state, so a missing IFF_RUNNING
            // stands for the lost carrier.
            netlink_close_paths(ctx, name, 2);
        } else if (netlink_has_usable_addr(name, server_family(ctx)) == 0) {
            // Only a definite "none" closes the path; when the addresses cannot be listed (-1) the
            // path is left open.
            netlink_close_paths(ctx, name, 4);
        } else {
            readd_or_reactivate(ctx, name);
        }
    }
}

// The order matters: the client drops the path while its descriptor is still valid, the event
// goes, the socket is closed, and only then is the client told that the descriptor is gone. The
// handle stays in path_handles, where the re-add and the retry timer look up the path's state.
void netlink_close_paths(client_run_ctx_t *ctx, const char *iface, int reason)
{
    for (int i = 0; i < ctx->paths.count; i++) {
        path_mgr_slot_t &s = ctx->paths.slots[i];
        // Slots already closed are passed over, so repeated notifications for one outage do
        // nothing more.
        if (std::strcmp(s.iface, iface) != 0 || s.fd < 0) continue;
        // An interface that goes away is what multipath is for: news, no alarm.
        halyx_log(HALYX_LOG_INFO, "netlink: interface %s %s, closing its path", iface, reason_word(reason));
        halyx_path_drop_info_t info{};
        std::snprintf(info.iface, sizeof info.iface, "%.15s", iface);
        info.reason = reason;
        if (ctx->client != nullptr) g_api->platform_drop_path(ctx->client, ctx->path_handles[i], &info);
        drop_event(ctx, i);
        close(s.fd);
        s.fd = -1;
        s.open = 0;
        if (ctx->client != nullptr) g_api->path_fd_closed(ctx->client, ctx->path_handles[i]);
    }
}

// Returns 1 only when a new socket is registered and accepted; 0 means nothing to do as well as
// failure. It handles one slot per call, so an interface with two closed slots needs two calls.
int netlink_readd_path(client_run_ctx_t *ctx, const char *iface)
{
    if (!up_and_running(iface)) return 0;
    if (netlink_has_usable_addr(iface, server_family(ctx)) != 1) return 0;
    halyx_path_info_t infos[PATH_MGR_MAX];
    int32_t n = 0;
    if (ctx->client == nullptr || g_api->get_paths(ctx->client, infos, PATH_MGR_MAX, &n) != 0) return 0;

    int slot = -1;
    for (int i = 0; i < ctx->paths.count && slot < 0; i++) {
        const path_mgr_slot_t &s = ctx->paths.slots[i];
        if (std::strcmp(s.iface, iface) != 0 || s.open || ctx->readd_failures[i] >= NETLINK_READD_BUDGET) continue;
        const halyx_path_info_t *info = find_info(infos, n, ctx->path_handles[i]);
        // The client still holds the old path in another state, so a second one is not opened
        // beside it. A handle it no longer lists is free to be replaced.
        if (info != nullptr && info->state != HALYX_PATH_CLOSED) continue;
        slot = i;
    }
    if (slot < 0) return 0;
    // Only a definite "no route" stops here; an unknown answer (-1) goes ahead.
    if (route_check(iface, server_sa(ctx)) == 0) return 0;

    path_mgr_slot_t &s = ctx->paths.slots[slot];
    const int family = server_family(ctx);
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        halyx_log(HALYX_LOG_WARN, "netlink: socket() for re-add %s: %s", iface, strerror(errno));
        return 0;
    }
    // The socket is read from the event loop, where a blocking receive would stall everything
    // else.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        halyx_log(HALYX_LOG_WARN, "netlink: fcntl() for re-add %s: %s", iface, strerror(errno));
        close(fd);
        return 0;
    }
    // Zeroing also leaves the port at 0, so bind picks a free one. The address is a wildcard; the
    // interface is fixed by path_mgr_bind_device below.
    std::memset(&s.local_addr, 0, sizeof s.local_addr);
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s.local_addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        s.local_addr_len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&s.local_addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        s.local_addr_len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&s.local_addr), s.local_addr_len) != 0) {
        halyx_log(HALYX_LOG_WARN, "netlink: bind() for re-add %s: %s", iface, strerror(errno));
        close(fd);
        return 0;
    }
    // Without the pin the wildcard socket would follow the routing table and could send through
    // another interface, so a failure here gives the path up. The socket options after it are only
    // tried.
    if (path_mgr_bind_device(fd, iface) != 0) {
        halyx_log(HALYX_LOG_WARN, "netlink: iface pin for re-add %s failed", iface);
        close(fd);
        return 0;
    }
    if (halyx_udp_set_no_fragment(fd, family) != 0) {
        halyx_log(HALYX_LOG_WARN, "netlink: cannot forbid fragmentation on re-added path '%s': %s", iface,
                  strerror(errno));
    }
    (void)halyx_udp_enable_rx_timestamps(fd);
    if (ctx->udp_gro) {
        if (halyx_udp_enable_gro(fd) == 0) {
            halyx_log(HALYX_LOG_INFO, "udp-gro: enabled on re-added path '%s'", iface);
        } else {
            halyx_log(HALYX_LOG_INFO, "udp-gro: unavailable on re-added path '%s' (%s)", iface, strerror(errno));
        }
    }
    // From here on a failure also has to reset fd and open, or the slot would name a closed
    // descriptor.
    s.fd = fd;
    s.open = 1;
    s.handle = 0;
    s.registered = 0;
    halyx_path_desc_t desc{};
    desc.struct_size = sizeof desc;
    desc.fd = fd;
    std::memcpy(desc.iface, s.iface, sizeof desc.iface);
    // An address that does not fit leaves local_addr_len at 0 in the zeroed descriptor.
    if (s.local_addr_len >= 1 && s.local_addr_len <= sizeof desc.local_addr) {
        std::memcpy(desc.local_addr, &s.local_addr, s.local_addr_len);
        desc.local_addr_len = s.local_addr_len;
    }
    int32_t status = 0;
    // Two separate answers: a negative handle means that nothing was registered, while status
    // tells whether a registered path can be used.
    const int64_t handle = g_api->add_path_fd(ctx->client, fd, &desc, &status);
    if (handle < 0) {
        halyx_log(HALYX_LOG_WARN, "netlink: add_path_fd() for re-add %s failed", iface);
        close(fd);
        s.fd = -1;
        s.open = 0;
        return 0;
    }
    ctx->path_handles[slot] = handle;
    // 3: the connection has no path ID left and the client is making a new one at once; the
    // path joins that one, so its socket stays as for 0.
    if (status == 0 || status == 3) {
        if (ctx->base != nullptr && ctx->on_path_readable != nullptr) {
            event *ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, ctx->on_path_readable, ctx);
            if (ev != nullptr) event_add(ev, nullptr);
            // An event left from the slot's earlier socket is freed before its pointer is
            // overwritten.
            drop_event(ctx, slot);
            ctx->path_events[slot] = ev;
        }
        // Only failures in a row count against the budget.
        ctx->readd_failures[slot] = 0;
        if (status == 3) {
            halyx_log(HALYX_LOG_INFO, "netlink: path %s re-added (handle=%lld), joins the client's new connection",
                      iface, static_cast<long long>(handle));
        } else {
            halyx_log(HALYX_LOG_INFO, "netlink: path %s re-added (handle=%lld)", iface,
                      static_cast<long long>(handle));
        }
        return 1;
    }
    // The client lets go of the path before the descriptor is closed, so it cannot send on a
    // number that has been reused.
    g_api->remove_path(ctx->client, handle);
    close(fd);
    s.open = 0;
    s.fd = -1;
    if (status == 2) {
        // No further try makes sense, so the counter jumps to the limit, at which both
        // netlink_readd_path and the retry timer skip the slot.
        ctx->readd_failures[slot] = NETLINK_READD_BUDGET;
        halyx_log(HALYX_LOG_WARN, "netlink: path %s recovery abandoned (retry budget exhausted; reconnect required)", iface);
    } else {
        ctx->readd_failures[slot]++;
        if (ctx->readd_failures[slot] < NETLINK_READD_BUDGET) {
            halyx_log(HALYX_LOG_WARN, "netlink: re-add %s not activated, will retry (%d/%d)", iface,
                      ctx->readd_failures[slot], NETLINK_READD_BUDGET);
        } else {
            halyx_log(HALYX_LOG_WARN,
                      "netlink: path %s recovery abandoned after %d consecutive failures (will resume on reconnect)",
                      iface, NETLINK_READD_BUDGET);
        }
    }
    return 0;
}

// For paths that the client still knows: no socket is made, it is just asked to use the path
// again. Only degraded and closed paths are touched, so calling this for a working one does
// nothing.
void netlink_reactivate_path(client_run_ctx_t *ctx, const char *iface)
{
    if (route_check(iface, server_sa(ctx)) == 0) return;
    halyx_path_info_t infos[PATH_MGR_MAX];
    int32_t n = 0;
    if (ctx->client == nullptr || g_api->get_paths(ctx->client, infos, PATH_MGR_MAX, &n) != 0) return;
    for (int i = 0; i < ctx->paths.count; i++) {
        // A negative handle marks a slot without a path in the client.
        if (std::strcmp(ctx->paths.slots[i].iface, iface) != 0 || ctx->path_handles[i] < 0) continue;
        const halyx_path_info_t *info = find_info(infos, n, ctx->path_handles[i]);
        if (info == nullptr || (info->state != HALYX_PATH_DEGRADED && info->state != HALYX_PATH_CLOSED)) continue;
        const int rc = g_api->reactivate_path(ctx->client, ctx->path_handles[i]);
        if (rc == 0) {
            halyx_log(HALYX_LOG_INFO, "netlink: reactivated path %s", iface);
        } else if (rc != HALYX_ERR_INVALID_STATE) {
            halyx_log(HALYX_LOG_WARN, "netlink: reactivate %s failed: %s", iface, halyx_error_string(rc));
        }
    }
}

// The safety net for what notifications do not tell, above all a route that appears after the
// address. It looks only at paths the client lists as closed and whose slot has budget left.
void netlink_on_retry_timer(int, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    halyx_path_info_t infos[PATH_MGR_MAX];
    int32_t n = 0;
    if (ctx->client != nullptr && g_api->get_paths(ctx->client, infos, PATH_MGR_MAX, &n) == 0) {
        for (int i = 0; i < ctx->paths.count; i++) {
            if (ctx->readd_failures[i] >= NETLINK_READD_BUDGET) continue;
            const halyx_path_info_t *info = find_info(infos, n, ctx->path_handles[i]);
            if (info == nullptr || info->state != HALYX_PATH_CLOSED) continue;
            char name[16];
            // A copy, because the calls below work on the slot table while the name is in use.
            std::memcpy(name, ctx->paths.slots[i].iface, sizeof name);
            if (!up_and_running(name) || netlink_has_usable_addr(name, server_family(ctx)) != 1) continue;
            if (!ctx->paths.slots[i].open) {
                if (route_check(name, server_sa(ctx)) == 0) {
                    // The count is tested before it goes up, so the warning comes at tick 0, 10,
                    // 20 and so on: at once, then about every 30 seconds with the 3-second timer.
                    if (ctx->noroute_ticks[i]++ % 10 == 0) {
                        halyx_log(HALYX_LOG_WARN,
                                  "netlink: %s has a usable address but no route to the server \xe2\x80\x94 re-add "
                                  "deferred until a route appears",
                                  name);
                    }
                } else {
                    // The next time the route is missing is thus reported at once.
                    ctx->noroute_ticks[i] = 0;
                    if (netlink_readd_path(ctx, name) == 1) {
                        halyx_log(HALYX_LOG_INFO, "netlink: timer re-added path %s after carrier-up failure", name);
                    }
                }
            } else {
                // The slot still has its socket, so only the client's side of the path needs
                // reviving.
                netlink_reactivate_path(ctx, name);
            }
        }
    }
    after_event(ctx);
    if (ctx->retry_timer != nullptr) {
        const timeval tv{3, 0};
        // Each tick asks for the next one, counted from the end of its own work.
        event_add(ctx->retry_timer, &tv);
    }
}

// 1 when there is a usable address, 0 when there is none, -1 when the list cannot be read. Callers
// compare with 0 or 1 explicitly, since -1 would pass as true.
int netlink_has_usable_addr(const char *iface, int family)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int found = 0;
    for (const ifaddrs *a = list; a != nullptr && !found; a = a->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr || std::strcmp(a->ifa_name, iface) != 0) continue;
        if (a->ifa_addr->sa_family != family) continue;
        if (family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
            // A link-local address reaches no further than its own link, so it does not make a
            // path to the server.
            found = !IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
        } else if (family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            found = (ntohl(in->sin_addr.s_addr) & 0xffff0000u) != 0xa9fe0000u;   // not 169.254/16
        } else {
            found = 1;
        }
    }
    freeifaddrs(list);
    return found;
}

// Asks the kernel for a route to the server out of this one interface: 1 when there is one, 0 when
// there is surely none, -1 when it cannot be told. Callers hold back only on 0, so a kernel that
// does not understand the question does not block recovery.
int route_check(const char *iface, const sockaddr *server)
{
    const unsigned index = if_nametoindex(iface);
    if (index == 0) return 0;
    const bool v6 = server->sa_family == AF_INET6;
    struct {
        nlmsghdr nh;
        rtmsg rtm;
        // Room for both attributes: 20 + 8 = 28 bytes for IPv6, 8 + 8 = 16 for IPv4.
        uint8_t attrs[32];
    } req{};
    const size_t dst_len = v6 ? 16 : 4;
    const size_t dst_rta = RTA_LENGTH(dst_len);
    // 28 bytes of headers plus the attributes: 56 for IPv6, 44 for IPv4. Both destination sizes
    // are multiples of 4, so the second attribute follows without padding.
    req.nh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + dst_rta + RTA_LENGTH(4));
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.rtm.rtm_family = static_cast<uint8_t>(server->sa_family);
    req.rtm.rtm_dst_len = v6 ? 128 : 32;
    // Asks for the matching table entry. An ordinary IPv4 lookup tied to an interface may be
    // answered with an assumed on-link route although no table has one.
    req.rtm.rtm_flags = RTM_F_FIB_MATCH;
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(dst_rta);
    a.rta_type = RTA_DST;
    std::memcpy(req.attrs, &a, sizeof a);
    if (v6) {
        std::memcpy(req.attrs + sizeof a, &reinterpret_cast<const sockaddr_in6 *>(server)->sin6_addr, 16);
    } else {
        std::memcpy(req.attrs + sizeof a, &reinterpret_cast<const sockaddr_in *>(server)->sin_addr, 4);
    }
    a.rta_len = RTA_LENGTH(4);
    a.rta_type = RTA_OIF;
    std::memcpy(req.attrs + dst_rta, &a, sizeof a);
    const uint32_t oif = index;
    std::memcpy(req.attrs + dst_rta + sizeof a, &oif, 4);

    // A socket of its own, so the answer does not mix with the notifications queued on netlink_fd.
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return -1;
    if (send(s, &req, req.nh.nlmsg_len, 0) != static_cast<ssize_t>(req.nh.nlmsg_len)) {
        close(s);
        return -1;
    }
    alignas(nlmsghdr) uint8_t buf[4096];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    close(s);
    // Covers a failed receive as well, where n is -1.
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return -1;
    nlmsghdr h;
    std::memcpy(&h, buf, sizeof h);
    if (h.nlmsg_type == RTM_NEWROUTE) return 1;
    if (h.nlmsg_type == NLMSG_ERROR && n >= static_cast<ssize_t>(sizeof h + sizeof(int32_t))) {
        int32_t err;
        // The error message starts with a negative errno right behind the header.
        std::memcpy(&err, buf + sizeof h, sizeof err);
        // These three mean that no route matches; other errors say nothing about the route and end
        // as unknown.
        if (err == -ENETUNREACH || err == -EHOSTUNREACH || err == -ESRCH) return 0;
        halyx_log(HALYX_LOG_DEBUG, "route_check: RTM_GETROUTE(fibmatch) errno=%d \xe2\x80\x94 treating as unknown (fail open)",
                  -err);
    }
    return -1;
}

// The four arrays run parallel to paths.slots, so entry i has to go on describing slot i. With
// three slots and index 1, entry 2 moves to 1 and the old entry 2 is reset.
int netlink_remove_slot(client_run_ctx_t *ctx, int index)
{
    const int count = ctx->paths.count;
    if (index < 0 || index >= count) return -1;
    // Freed before the shift overwrites its pointer; afterwards nothing could reach the event any
    // more.
    drop_event(ctx, index);
    for (int i = index; i + 1 < count; i++) {
        ctx->path_handles[i] = ctx->path_handles[i + 1];
        ctx->path_events[i] = ctx->path_events[i + 1];
        ctx->readd_failures[i] = ctx->readd_failures[i + 1];
        ctx->noroute_ticks[i] = ctx->noroute_ticks[i + 1];
    }
    ctx->path_handles[count - 1] = -1;
    // This event now belongs to the entry before it; left here as well, it could be freed twice.
    ctx->path_events[count - 1] = nullptr;
    ctx->readd_failures[count - 1] = 0;
    ctx->noroute_ticks[count - 1] = 0;
    return path_mgr_remove(&ctx->paths, index);
}
