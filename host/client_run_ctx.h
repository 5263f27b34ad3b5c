// client_run_ctx_t: the client run loop's one context, cleared at start and handed as the user
// pointer to every client callback and event. The platform modules (TUN, routes, kill switch,
// DNS override, path sockets, netlink path recovery) read and write their fields here.
//
// Order of the platform steps the run loop takes:
// - start-up: dns_init and dns_add_server; with the kill switch, killswitch_enable before
//   anything else (loopback and the TUN only, plus the server when it is given as an address);
//   then, whatever the options, what dead runs left: killswitch_sweep_stale, route_sweep_stale
//   and dns_sweep_stale; then the server's name is resolved (with the kill switch, its resolvers
//   are let through for that lookup only) and the kill switch lets the server through; path
//   sockets; netlink_setup.
// - tunnel_config_ready: tun_open ... tun_set_addr6, dns_set_ifname(&dns, tun.name) (the kernel's
//   name, never a pattern), route_setup, killswitch_enable, dns_apply.
// - RECONNECTING: dns_revert and the TUN no longer read; the kill switch and the routes stay
//   (lifting them would let traffic out in clear exactly while the tunnel is away, and the pinned
//   server route keeps our own UDP out of the TUN). The next tunnel_config_ready replaces the TUN,
//   rebuilds the routes and moves the kill switch's accepts to the new device.
// - CLOSED: route_teardown, dns_revert, TUN down; the kill switch stays until the run ends (a
//   stop, or a tunnel that could not be set up, which ends the run with status 1).
// - exit: killswitch_disable, route_teardown, dns_revert, TUN down, run_state_close.
// - netlink sees the TUN's link come back up: on_tun_link_up puts its IPv6 address and the
//   catch-all routes back.
// - control API remove_path: netlink_remove_slot, which keeps handles, events and the netlink
//   counters aligned with the compacted path table.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "host/loop_dispatch.h"
#include "host/platform/dns.h"
#include "host/platform/path_mgr.h"
#include "host/platform/run_state.h"
#include "host/platform/tun.h"
#include "tunnel/include/halyx.h"

struct event;
struct event_base;
struct control_api_t;

struct client_run_ctx_t {
    halyx_client_t *client;
    event_base *base;
    event *timer_event;
    event *tun_event;
    event *tun_flush_event;              // writes the TUN's queued packets once per loop pass
    event *tun_more_event;               // reads on where a large TCP packet was cut short
    event *sigint_event;
    event *sigterm_event;
    event *status_timer;
    event *retry_timer;                  // 3-second netlink retry
    path_mgr_t paths;
    int64_t path_handles[PATH_MGR_MAX];  // -1 = none
    event *path_events[PATH_MGR_MAX];
    int32_t readd_failures[PATH_MGR_MAX];
    int32_t noroute_ticks[PATH_MGR_MAX];
    tun_device_t tun;                    // fd -1 when closed
    char tun_name[16];                   // configured TUN name
    uint32_t tun_up;
    sockaddr_storage server_addr;        // resolved, with port
    int32_t server_addr_len;
    char server_host[256];
    uint32_t routes_active;
    uint32_t routes6_active;
    uint32_t manage_routes;
    uint32_t udp_gro;
    uint64_t udp_rx_receives;
    uint64_t udp_rx_datagrams;
    char server_gw[46];
    char server_dev[16];
    char server_ip_text[46];
    char peer_text[16];                  // tunnel peer, dotted quad
    uint32_t route_via_server;
    uint32_t no_routes;
    int32_t server_port;
    uint32_t tunnel_has_ipv6;
    dns_state_t dns;
    uint32_t killswitch_active;
    uint32_t killswitch_enabled;
    char killswitch_comment[64];
    control_api_t *control;
    uint32_t stopping;
    int32_t netlink_fd;
    event *netlink_event;

    // What route_setup installed, so that route_teardown removes exactly that even when the TUN
    // or the server address changed in between.
    char route_pin[51];                  // the pinned server prefix ("" when none is ours)
    char route_pin_family[3];            // "-4" / "-6"
    char route_pin_gw[46];
    char route_pin_dev[16];
    char route_tun[16];
    char route_peer[16];                 // the gateway of the /1 halves in route_via_server mode

    // What the kill switch installed (see killswitch.h).
    char killswitch_chain[29];
    char killswitch_tun[16];
    char killswitch_server[51];          // server prefix let through ("" for none)
    char killswitch_port[8];
    uint32_t killswitch_server_v6;
    uint32_t killswitch_v6_active;       // the ip6tables chain is in place

    // Run-loop steps the platform handlers share (set by the run loop; either may be NULL):
    // the read handler of a path socket, and the re-arm after a handler's tick.
    void (*on_path_readable)(int fd, short events, void *ctx);
    void (*arm_timer)(client_run_ctx_t *ctx);

    event *sighup_event;                 // SIGHUP ends the run like SIGINT and SIGTERM
    loop_poll_t poll;                    // handler activity, for the loop's poll before sleeping

    run_state_t run_state;               // this run's record of its host changes (run_state.h)
    char resolver_allowed[4][46];        // resolvers the kill switch lets through for a lookup
    uint32_t killswitch_resolver_any;    // ... or any resolver (the host's is a local stub)
    char tun_addr6[46];                  // the TUN's IPv6 address ("" without), for a link up
    int32_t tun_prefix6;
    uint32_t tun_link_down;              // netlink saw the TUN go down since it was configured
    // Called by netlink recovery when the TUN's link comes back up (set by the run loop; may be
    // NULL): puts back what the kernel removed with the link.
    void (*on_tun_link_up)(client_run_ctx_t *ctx);
    struct dns_lookup_t *lookup;         // re-resolution of the server in flight, or NULL
    event *lookup_event;
    uint32_t setup_failed;               // a tunnel could not be set up on the host: the run ends with 1
};
