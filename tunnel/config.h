// The tunnel configuration record behind the opaque halyx_config_t of the public header.
//
// The record is flat: fixed-size texts, integers, fixed-capacity tables and the two settings
// blocks, with no pointer other than the optional clock and its user pointer. A plain copy of its
// bytes is therefore a complete, independent copy, which is how the client and server take it.
// The setters (config.cc) are the only place where values are checked; the library's consumers
// read the fields of their own copy directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/include/halyx.h"

// The default TLS 1.3 cipher-suite list used when tls_ciphers is empty.
#define HALYX_DEFAULT_TLS_CIPHERS "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"

struct halyx_config_users_t {
    char name[HALYX_CFG_MAX_USERS][HALYX_CFG_NAME_LEN];
    char key[HALYX_CFG_MAX_USERS][HALYX_CFG_KEY_LEN];
    char fixed_ip[HALYX_CFG_MAX_USERS][HALYX_CFG_FIXED_IP_LEN];   // pinned IPv4 text, may be empty
};

struct halyx_config_path_policy_t {
    char user[HALYX_CFG_MAX_PATH_POLICY][HALYX_CFG_NAME_LEN];
    char iface[HALYX_CFG_MAX_PATH_POLICY][HALYX_CFG_IFACE_LEN];
    int32_t has_weight[HALYX_CFG_MAX_PATH_POLICY];
    int32_t weight[HALYX_CFG_MAX_PATH_POLICY];
    int32_t has_dscp[HALYX_CFG_MAX_PATH_POLICY];
    uint64_t dscp_mask[HALYX_CFG_MAX_PATH_POLICY];
};

struct halyx_config_t {
    char server_host[HALYX_CFG_HOST_LEN];       // client: server host or literal address
    char tls_server_name[HALYX_CFG_HOST_LEN];   // client: SNI; empty = server_host
    int32_t server_port;                        // 443
    char auth_key[HALYX_CFG_KEY_LEN];           // client credential / server global key
    char auth_username[HALYX_CFG_NAME_LEN];     // client: "x-user"
    halyx_config_users_t users;                 // server: per-user keys
    int32_t user_count;
    int32_t insecure;                           // client: skip certificate verification
    uint32_t scheduler;                         // halyx_scheduler_t, 1 (wlb)
    uint32_t cc;                                // halyx_cc_t, 0 (bbr2)
    int32_t fec_enable;                         // only warned about
    uint32_t fec_scheme;                        // stored only
    uint32_t reinjection;                       // halyx_reinjection_t, 0 (off)
    uint32_t reinjection_srtt_factor_pct;       // 0 = builder default
    uint32_t reinjection_hard_deadline_ms;      // 0 = builder default
    uint32_t reinjection_deadline_lower_bound_ms;   // 0 = builder default
    uint32_t log_level;                         // halyx_log_level_t, 1 (info)
    int32_t multipath;                          // client: 1
    int32_t reconnect_enable;                   // client: 1
    int32_t reconnect_interval_sec;             // client: 5
    int32_t killswitch_hint;                    // stored only
    halyx_clock_fn clock;                       // NULL = gettimeofday
    void *clock_user;
    char listen_addr[HALYX_CFG_HOST_LEN];       // stored only
    int32_t listen_port;                        // 443, stored only
    char subnet[HALYX_CFG_CIDR_LEN];            // server: IPv4 pool CIDR
    char subnet6[HALYX_CFG_CIDR_LEN];           // server: IPv6 pool CIDR
    char tls_cert[HALYX_CFG_PATH_LEN];          // server: certificate file
    char tls_key[HALYX_CFG_PATH_LEN];           // server: private key file
    char tls_ciphers[HALYX_CFG_PATH_LEN];       // empty = HALYX_DEFAULT_TLS_CIPHERS
    int32_t max_clients;                        // server: 64 (below 1 means 64)
    int32_t max_sessions_per_user;              // server: 8 (below 1 means 8); a pinned user has 1
    uint64_t init_max_path_id;                  // 0 = connection default
    uint32_t tun_mtu;                           // 0 = automatic
    halyx_reorder_config_t reorder;
    halyx_hybrid_config_t hybrid;
    uint64_t recv_rate_limit;                   // client: bytes/s, 0 = none
    int32_t udp_gso;                            // 1
    int32_t sync_path_labels;                   // 1
    int32_t push_path_labels;                   // 0
    halyx_config_path_policy_t path_policy;     // server: operator path labels
    int32_t path_policy_count;
    int32_t allow_open_server;                  // server: start with no key and no user; 0
};

// config_defaults: fills `cfg` with every default halyx_config_new gives.
void config_defaults(halyx_config_t *cfg);

// config_copy_text: copies `src` into the field `dst` of `cap` bytes. A text of cap - 1
// characters or fewer is copied with its NUL and 0 returned; a longer one leaves `dst` unchanged,
// logs a warning naming `field` (never the text: it may be a key) and returns
// HALYX_ERR_INVALID_ARG.
[[nodiscard]] int config_copy_text(char *dst, size_t cap, const char *src, const char *field);

// config_refuse_text: logs the warning for a text too long for `field` (of `cap` bytes) and
// returns HALYX_ERR_INVALID_ARG.
[[nodiscard]] int config_refuse_text(const char *field, size_t cap);

// config_valid_user_name: the rule every user name obeys (it goes into log lines and the
// control API's JSON unescaped): no byte below 0x20, no double quote, no backslash.
[[nodiscard]] bool config_valid_user_name(const char *name, size_t len);

// config_find_user: the row of user `name`, or -1.
[[nodiscard]] int config_find_user(const halyx_config_t *cfg, const char *name);

// config_parse_egress_rule: one "address/prefix" text into a rule with the host bits cleared.
// 0, or -1 for a bad text.
[[nodiscard]] int config_parse_egress_rule(const char *text, egress_rule_t *rule);
