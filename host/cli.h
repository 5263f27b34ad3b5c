// The daemon's command line: options, one-shot actions, the merge with the configuration file
// and the hand-over to the client or server run loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_config.h"
#include "tunnel/include/halyx.h"

#define CLI_MAX_USERS 64
#define CLI_MAX_PATHS 8
#define CLI_MAX_DNS 4

// What main hands to run_client. Texts point into the command line, the configuration record or
// main's own buffers, all of which live for the whole run; nullptr means none.
struct client_options_t {
    const char *server_host;
    int32_t server_port;
    const char *tls_server_name;
    const char *tun_name;
    const char *ciphers;
    int32_t insecure;
    halyx_log_level_t log_level;
    const char *paths[CLI_MAX_PATHS];
    int32_t path_count;
    const char *backup_paths[CLI_MAX_PATHS];
    int32_t backup_path_count;
    halyx_scheduler_t scheduler;
    int32_t fec_enable;
    halyx_fec_scheme_t fec_scheme;
    const char *auth_key;
    const char *auth_username;
    const char *dns[CLI_MAX_DNS];
    int32_t dns_count;
    int32_t reconnect;
    int32_t reconnect_interval;
    int32_t kill_switch;
    int32_t route_via_server;
    int32_t no_routes;
    int32_t control_port;   // 0 = no control API
    const char *control_addr;
    uint64_t init_max_path_id;
    int32_t mtu;
    halyx_cc_t cc;
    halyx_reinjection_t reinjection;
    int32_t reinjection_srtt_factor_pct;
    int32_t reinjection_hard_deadline_ms;
    int32_t reinjection_deadline_lower_bound_ms;
    halyx_reorder_config_t reorder;
    halyx_hybrid_config_t hybrid;
    uint64_t recv_rate_limit;
    int32_t udp_gso;
    int32_t udp_gro;
    int32_t sync_path_labels;
    int32_t push_path_labels;
};

struct server_user_t {
    const char *name;
    const char *key;
    const char *fixed_ip;   // nullptr = none
};

// What main hands to run_server.
struct server_options_t {
    const char *listen_host;
    int32_t listen_port;
    const char *subnet;
    const char *subnet6;
    const char *tun_name;
    const char *cert_file;
    const char *key_file;
    const char *ciphers;
    halyx_log_level_t log_level;
    halyx_scheduler_t scheduler;
    int32_t fec_enable;
    halyx_fec_scheme_t fec_scheme;
    const char *auth_key;
    server_user_t users[CLI_MAX_USERS];
    int32_t user_count;
    int32_t max_clients;
    int32_t max_sessions_per_user;
    int32_t allow_open_server;
    const char *control_addr;
    int32_t control_port;   // 0 = no control API
    uint64_t init_max_path_id;
    int32_t mtu;
    halyx_cc_t cc;
    halyx_reinjection_t reinjection;
    int32_t reinjection_srtt_factor_pct;
    int32_t reinjection_hard_deadline_ms;
    int32_t reinjection_deadline_lower_bound_ms;
    halyx_reorder_config_t reorder;
    halyx_hybrid_config_t hybrid;
    int32_t udp_gso;
    int32_t udp_gro;
    int32_t sync_path_labels;
    int32_t push_path_labels;
    const host_path_policy_t *path_policy;
    int32_t path_policy_count;
};

// cli_main: the whole of main. Returns the exit status.
[[nodiscard]] int cli_main(int argc, char **argv);

// cli_usage: the version line and the usage text, with `prog` as the program name, on standard
// error.
void cli_usage(const char *prog);

// cli_option_name: the i-th long option of the command line (without "--"), NULL past the last;
// *takes_value (when given) is 1 for an option with a value.
[[nodiscard]] const char *cli_option_name(size_t i, int *takes_value);

// cli_parse_host_port: "[v6]:port" or "host:port" (split at the last ':') into `host` (of 256
// bytes, the host cut to 255 characters) and *port (1..65535). 0, or -1 after an "error: " line.
[[nodiscard]] int cli_parse_host_port(const char *text, char *host, int32_t *port);
