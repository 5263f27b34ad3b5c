// The control API's requests and replies: framing of one request, its parsing with the JSON
// library, and the command handlers, which reach the daemon through a back-end table
// (control_backend_t). The real back ends (control_backend_server / control_backend_client) call
// the tunnel library and the client run loop; tests hand in their own.
//
// Every reply is one JSON object built by the JSON library, so no value a peer or a user chose
// (a user name, an interface) can break it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/include/halyx.h"

struct client_run_ctx_t;

// Most request bytes read from one connection.
#define CONTROL_MAX_REQUEST 4096
// Replies of this length or more are replaced by the "response too large" reply.
#define CONTROL_MAX_REPLY 262142
// Most records a get_status reply or a list_users reply covers.
#define CONTROL_MAX_CLIENTS 64

// What the commands call. `user` is handed back to every call. Result conventions follow the
// library calls each one stands for.
struct control_backend_t {
    void *user;
    bool server_mode;
    const uint64_t *udp_rx_receives;    // the run loop's receive counters; either may be NULL
    const uint64_t *udp_rx_datagrams;

    const char *(*version)(void *user);
    int (*get_stats)(void *user, halyx_stats_t *out);
    int32_t (*client_count)(void *user);
    uint64_t (*uptime_sec)(void *user);
    const char *(*scheduler_name)(void *user);
    // Up to max records; *count the number filled. 0, or negative on failure.
    int (*get_status)(void *user, halyx_client_status_t *out, int32_t max, int32_t *count);
    // Up to max lists, one per record of get_status in the same order; the number filled.
    int (*get_path_reinject)(void *user, halyx_path_reinject_list_t *out, int32_t max);
    int (*get_reorder_stats)(void *user, halyx_reorder_stats_t *out);
    // The interface of QUIC path path_id of the index-th record of get_status into out; 1 when
    // known, else 0 (out empty). NULL: never known.
    int (*path_iface)(void *user, int32_t index, uint64_t path_id, char *out, size_t size);
    // The peer's address on that path as text ("a.b.c.d:port", "[v6]:port"); 1 when known, else
    // 0. NULL: never known.
    int (*path_peer)(void *user, int32_t index, uint64_t path_id, char *out, size_t size);
    // 0: no such user; negative: forward error correction not built.
    int (*get_fec_stats)(void *user, const char *name);
    int (*list_fec_stats)(void *user);

    int (*list_users)(void *user, char *buf, int32_t n);
    int (*add_user)(void *user, const char *name, const char *key);
    int (*remove_user)(void *user, const char *name);
    int (*set_user_fixed_ip)(void *user, const char *name, const char *addr);
    int (*set_client_path_weight)(void *user, const char *name, uint64_t path_id, uint32_t weight);
    int (*set_client_path_dscp_mask)(void *user, const char *name, uint64_t path_id, uint64_t mask);
    int (*set_client_label_weight)(void *user, const char *name, const char *iface, uint32_t weight);
    int (*set_client_label_dscp_mask)(void *user, const char *name, const char *iface, uint64_t mask);

    int (*add_path)(void *user, const char *iface, int backup);
    int (*remove_path)(void *user, const char *iface);
    int (*list_paths)(void *user, char (*out)[16], int room);
    int (*set_path_weight)(void *user, const char *iface, uint32_t weight);
    int (*set_path_dscp_mask)(void *user, const char *iface, uint64_t mask);
};

// The back ends of the two daemons. The client's user commands call the server calls with no
// server, which refuse them, so a client answers them as the library does.
control_backend_t control_backend_server(halyx_server_t *server, const uint64_t *udp_rx_receives,
                                         const uint64_t *udp_rx_datagrams);
control_backend_t control_backend_client(client_run_ctx_t *ctx, const uint64_t *udp_rx_receives,
                                         const uint64_t *udp_rx_datagrams);

// control_request_end: where the request in text[0..len) ends, or 0 while it is incomplete. A
// request whose first non-blank byte is '{' ends after the brace that closes it (braces counted
// outside strings); any other ends after its first newline.
[[nodiscard]] size_t control_request_end(const char *text, size_t len);

// control_handle: the reply line (without its newline) to one request text.
std::string control_handle(std::string_view request, const control_backend_t *be);

// control_error_reply: {"ok":false,"error":<text>}.
std::string control_error_reply(const char *text);
