// The daemon's run loops and the status client, as main calls them.
#pragma once

#include <cstdint>

struct client_options_t;
struct server_options_t;

// run_client: runs the VPN client until it stops. The exit status: 0 after a clean stop, 1 after
// a start-up failure.
[[nodiscard]] int run_client(const client_options_t *opts);

// run_server: runs the VPN server until it stops; the exit status as for run_client.
[[nodiscard]] int run_server(const server_options_t *opts);

// status_run: queries the control API at `addr` (nullptr = the loopback address) and `port`,
// prints the answer and returns the exit status.
[[nodiscard]] int status_run(const char *addr, int32_t port);
