// Netlink path recovery: watches the kernel's link and address notifications and closes,
// re-adds or reactivates the client's paths when their interfaces go and come back; a 3-second
// retry timer catches what the notifications miss. route_check asks the kernel whether the
// server is reachable through a given interface.
//
// A path interface that comes back (carrier, address) with its socket open also wakes a
// reconnect that waits for its back-off (halyx_client_wake_reconnect bounds how often).
//
// When the kernel had to drop notifications (the socket's queue overflowed, ENOBUFS), one full
// re-scan of the paths' interfaces (presence, up, carrier, usable address) stands in for the lost
// messages.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "tunnel/include/halyx.h"

struct client_run_ctx_t;

// The tunnel library's path calls used here; tests replace them (netlink_set_client_api).
struct netlink_client_api_t {
    int (*platform_drop_path)(halyx_client_t *c, int64_t handle, const halyx_path_drop_info_t *info);
    int (*path_fd_closed)(halyx_client_t *c, int64_t handle);
    int64_t (*add_path_fd)(halyx_client_t *c, int fd, const halyx_path_desc_t *desc, int32_t *status);
    int (*remove_path)(halyx_client_t *c, int64_t handle);
    int (*reactivate_path)(halyx_client_t *c, int64_t handle);
    int (*get_paths)(halyx_client_t *c, halyx_path_info_t *out, int32_t cap, int32_t *count);
    int (*tick)(halyx_client_t *c);
    int (*wake_reconnect)(halyx_client_t *c);   // may be NULL
};
// NULL restores the library's own functions.
void netlink_set_client_api(const netlink_client_api_t *api);

// Re-add failures after which a slot is left alone until the client leaves the tunnel.
#define NETLINK_READD_BUDGET 5

[[nodiscard]] int netlink_setup(client_run_ctx_t *ctx);
void netlink_on_readable(int fd, short events, void *ctx);
void netlink_on_retry_timer(int fd, short events, void *ctx);
void netlink_close_paths(client_run_ctx_t *ctx, const char *iface, int reason);
// netlink_readd_path: 1 when a path was re-added and activated, else 0.
int netlink_readd_path(client_run_ctx_t *ctx, const char *iface);
void netlink_reactivate_path(client_run_ctx_t *ctx, const char *iface);
// netlink_rescan: every path interface checked as if its notifications had all arrived.
void netlink_rescan(client_run_ctx_t *ctx);
// netlink_has_usable_addr: 1 yes, 0 no, -1 when the interface list cannot be read.
int netlink_has_usable_addr(const char *iface, int family);
// route_check: 1 route via that interface, 0 no route, -1 undetermined.
int route_check(const char *iface, const sockaddr *server);
// netlink_remove_slot: removes path slot index from the path table and from every array kept
// parallel to it (handles, read events, re-add failures, no-route ticks), so each counter stays
// with its slot. 0, or -1 for an index outside the table.
int netlink_remove_slot(client_run_ctx_t *ctx, int index);
