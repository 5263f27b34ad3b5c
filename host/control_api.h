// The control API server of both daemons: a Unix stream socket that only the machine's
// administrator can use (mode 0600 in a root-only directory, and every peer's credentials checked
// with SO_PEERCRED: uid 0 or the daemon's own). Each connection carries one JSON request and gets
// one reply line; the commands are in control_commands.h.
//
// The socket's place follows from the configured control port (control_socket_path), so the
// daemon and `--status` with the same configuration meet without anything more to type.
//
// All work happens on the loop thread inside libevent events of the base handed in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/control_commands.h"

struct event_base;
struct client_run_ctx_t;
struct control_api_t;

// Where the sockets live; created 0700 and owned by root when missing.
#define CONTROL_SOCKET_DIR "/run/halyx"

// Limits of one connection. The idle time restarts with every byte that arrives; the deadline
// does not, so a peer trickling a byte at a time still loses its slot.
struct control_limits_t {
    int32_t max_conns;     // 8
    int32_t idle_ms;       // 5000
    int32_t deadline_ms;   // 10000
};

control_limits_t control_default_limits();

// control_socket_path: CONTROL_SOCKET_DIR "/control-<port>.sock" into buf. 0, or -1 for a port
// outside 1..65535 or a buffer too small.
[[nodiscard]] int control_socket_path(int32_t port, char *buf, size_t size);

// control_api_listen: the API of a running daemon, for the server (server set) or the client
// (client set), on the socket of `port`. `addr` is the configured control address: the socket is
// local only, so any address other than a loopback one is reported as ignored. NULL without a
// message when the base is NULL, the port is not in 1..65535, or both objects are NULL; NULL
// after an error line when the socket cannot be set up.
control_api_t *control_api_listen(event_base *base, const char *addr, int32_t port, halyx_server_t *server,
                                  client_run_ctx_t *client, const uint64_t *udp_rx_receives,
                                  const uint64_t *udp_rx_datagrams);

// control_api_open: the API on the socket at `path` with the given back end (copied) and limits
// (NULL: the defaults). The directory must exist and may be written only by its owner, root or
// this process's user. A socket left behind by a daemon that died is replaced; one a live daemon
// serves is not (error line, NULL).
control_api_t *control_api_open(event_base *base, const char *path, const control_backend_t *backend,
                                const control_limits_t *limits);

// control_api_free: closes the listener and every open connection and removes the socket file.
// NULL is accepted.
void control_api_free(control_api_t *api);

// control_api_set_after: fn(arg) runs after every answered request, so the run loop can tick the
// library and re-arm its timer (a command may have queued packets or closed a session).
void control_api_set_after(control_api_t *api, void (*fn)(void *arg), void *arg);

// control_api_conn_count: connections open now.
[[nodiscard]] int32_t control_api_conn_count(const control_api_t *api);
