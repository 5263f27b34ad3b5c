// The halyx tunnel library: the public interface the host daemon uses.
//
// Everything here is plain records and integer result codes. The configuration record
// halyx_config_t is opaque to the host: it is made by halyx_config_new, filled through the
// setters below (the only place where values are checked) and copied whole by the client and
// server create calls, after which the host frees it. The settings blocks
// (halyx_reorder_config_t, halyx_hybrid_config_t, egress_rule_t) have one layout shared with the
// host's own configuration record and are handed over whole.
//
// Records exchanged with the host open with their own size (struct_size), checked by
// static_assert below; the host callback tables open with abi_version (HALYX_ABI_VERSION) and
// their size.
//
// Every call runs on the one event-loop thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#define HALYX_VERSION_MAJOR 0
#define HALYX_VERSION_MINOR 16
#define HALYX_VERSION_PATCH 0

#define HALYX_ABI_VERSION 2

// ---- result codes ----------------------------------------------------------------------------

using halyx_result_t = int32_t;

enum : int32_t {
    HALYX_OK = 0,
    HALYX_ERR_INVALID_ARG = -1,     // "invalid argument"
    HALYX_ERR_NOMEM = -2,           // "out of memory"
    HALYX_ERR_ENGINE = -3,          // "engine error"
    HALYX_ERR_TLS = -4,             // "TLS error"
    HALYX_ERR_AUTH = -5,            // "authentication failure"
    HALYX_ERR_PROTOCOL = -6,        // "protocol error"
    HALYX_ERR_POOL_EXHAUSTED = -7,  // "IP pool exhausted"
    HALYX_ERR_MAX_CLIENTS = -8,     // "max clients reached"
    HALYX_ERR_BACKPRESSURE = -9,    // "back-pressure"
    HALYX_ERR_CLOSED = -10,         // "connection closed"
    HALYX_ERR_ABI = -11,            // "ABI mismatch"
    HALYX_ERR_TIMEOUT = -12,        // "connection timeout"
    HALYX_ERR_INVALID_STATE = -13,  // "invalid state"
};

// halyx_error_string: the constant text of a result code (above); "unknown error" for any other
// value. Never NULL; callers never free it.
const char *halyx_error_string(int code);

// halyx_version: "major.minor.patch" of this library; a static string.
const char *halyx_version();

// ---- enumerations stored in the configuration ------------------------------------------------

// Multipath scheduler (names as the host accepts them: minrtt, wlb, backup, backup_fec, rap,
// wlb_udp_pin, wrtt, wrr, redundant, dscp).
enum halyx_scheduler_t : uint32_t {
    HALYX_SCHED_MINRTT = 0,
    HALYX_SCHED_WLB = 1,
    HALYX_SCHED_BACKUP = 2,
    HALYX_SCHED_BACKUP_FEC = 3,
    HALYX_SCHED_RAP = 4,
    HALYX_SCHED_WLB_UDP_PIN = 5,
    HALYX_SCHED_WRTT = 6,
    HALYX_SCHED_WRR = 7,
    HALYX_SCHED_REDUNDANT = 8,
    HALYX_SCHED_DSCP = 9,
};

// Congestion controller (bbr2, bbr, cubic, new_reno, copa, unlimited, none).
enum halyx_cc_t : uint32_t {
    HALYX_CC_BBR2 = 0,
    HALYX_CC_BBR = 1,
    HALYX_CC_CUBIC = 2,
    HALYX_CC_NEW_RENO = 3,
    HALYX_CC_COPA = 4,
    HALYX_CC_UNLIMITED = 5,
    HALYX_CC_NONE = 6,
};

// Reinjection mode (off, deadline, idle, dgram).
enum halyx_reinjection_t : uint32_t {
    HALYX_REINJ_OFF = 0,
    HALYX_REINJ_DEADLINE = 1,
    HALYX_REINJ_IDLE = 2,
    HALYX_REINJ_DGRAM = 3,
};

// Forward-error-correction scheme; stored only.
enum halyx_fec_scheme_t : uint32_t {
    HALYX_FEC_REED_SOLOMON = 0,
    HALYX_FEC_XOR = 1,
    HALYX_FEC_PACKET_MASK = 2,
    HALYX_FEC_GALOIS_CALCULATION = 3,
};

// Log levels of halyx_log and of the library's log callbacks; line tags "DBG", "INF", "WRN", "ERR".
enum halyx_log_level_t : uint32_t {
    HALYX_LOG_DEBUG = 0,
    HALYX_LOG_INFO = 1,
    HALYX_LOG_WARN = 2,
    HALYX_LOG_ERROR = 3,
};

// Reorder rule profiles.
enum halyx_reorder_profile_t : uint32_t {
    HALYX_REORDER_QUIC_BULK = 0,
    HALYX_REORDER_LOW_LATENCY = 1,
    HALYX_REORDER_DEFAULT_UDP = 2,
    HALYX_REORDER_CELLULAR_BOND = 3,
    HALYX_REORDER_FIBER_LTE = 4,
};

// TCP-lane mode of the hybrid block (stream, raw, auto).
enum halyx_hybrid_tcp_t : uint32_t {
    HALYX_HYBRID_TCP_STREAM = 0,
    HALYX_HYBRID_TCP_RAW = 1,
    HALYX_HYBRID_TCP_AUTO = 2,
};

// Client states.
enum halyx_client_state_t : uint32_t {
    HALYX_STATE_IDLE = 0,
    HALYX_STATE_CONNECTING = 1,
    HALYX_STATE_AUTHENTICATING = 2,
    HALYX_STATE_TUNNEL_READY = 3,
    HALYX_STATE_ESTABLISHED = 4,
    HALYX_STATE_RECONNECTING = 5,
    HALYX_STATE_CLOSED = 6,
};

// Path states as reported to the host.
enum halyx_path_state_t : uint32_t {
    HALYX_PATH_PENDING = 0,
    HALYX_PATH_ACTIVE = 1,
    HALYX_PATH_DEGRADED = 2,
    HALYX_PATH_STANDBY = 3,
    HALYX_PATH_CLOSED = 4,
};

// ---- settings blocks shared with the host configuration --------------------------------------

// egress_rule_t: one CIDR. addr holds an IPv4 address in network byte order in its first four
// bytes (the rest zero) or an IPv6 address; every bit beyond prefix_len is clear.
struct egress_rule_t {
    uint8_t ip_version;   // 4 or 6
    uint8_t prefix_len;   // at most 32 or 128
    uint8_t addr[16];
};
static_assert(sizeof(egress_rule_t) == 18);

#define HALYX_REORDER_MAX_RULES 16

// One reorder rule: the first rule whose proto equals the flow's protocol and whose port equals
// either flow port applies. eff_wait_ms and eff_window are filled by the receive engine in its own
// copy and are zero in a configuration.
struct halyx_reorder_rule_t {
    uint8_t proto;          // IP protocol
    uint16_t port;
    uint32_t profile;       // halyx_reorder_profile_t
    uint32_t max_wait_ms;   // 0 = derive from the profile
    uint32_t cap_packets;   // 0 = derive from the profile
    uint32_t eff_wait_ms;
    uint32_t eff_window;
};
static_assert(sizeof(halyx_reorder_rule_t) == 24);

// Reorder engine settings ([Reorder] section of the host configuration). Defaults are those of
// halyx_config_new.
struct halyx_reorder_config_t {
    uint32_t enabled;                  // 0 off, 1 on; default 0
    uint32_t max_wait_ms;              // hold time of a gap; default 30
    uint32_t cap_packets;              // window; a non-zero power of two; default 1024
    uint64_t max_bytes_per_flow;       // default 1572864
    uint16_t classify_window;          // default 64
    uint16_t ack_demote_max_large;     // default 3
    uint32_t small_packet_threshold;   // default 200
    uint32_t reset_mark_packets;       // default 8
    uint32_t reset_idle_grace_ms;      // default 10000
    uint32_t max_flows;                // default 65536 (0 = no limit)
    uint64_t global_max_bytes;         // default 67108864
    uint32_t ingress_idle_sec;         // default 30; must be below egress_idle_sec
    uint32_t egress_idle_sec;          // default 300
    uint32_t ack_demote_disabled;      // non-zero skips small-packet classification; default 0
    uint8_t max_wait_ms_set;           // max_wait_ms was given explicitly
    uint8_t cap_packets_set;           // cap_packets was given explicitly
    halyx_reorder_rule_t rules[HALYX_REORDER_MAX_RULES];
    uint32_t rule_count;
};

#define HALYX_EGRESS_MAX_RULES 32

// TCP-lane settings ([Hybrid] section). tunnel_net4/tunnel_net6 are not settings: the client
// writes them into its own copy when the tunnel addresses are assigned.
struct halyx_hybrid_config_t {
    uint32_t enabled;                   // default 0
    uint32_t tcp;                       // halyx_hybrid_tcp_t; default 2 (auto)
    uint32_t tcp_max_flows;             // default 256
    uint32_t tcp_idle_timeout_sec;      // default 300
    uint32_t tcp_connect_timeout_sec;   // default 10
    uint32_t tcp_max_global_flows;      // default 4096
    egress_rule_t egress_allow[HALYX_EGRESS_MAX_RULES];
    uint32_t egress_allow_count;
    egress_rule_t egress_deny[HALYX_EGRESS_MAX_RULES];
    uint32_t egress_deny_count;
    egress_rule_t tunnel_net4;
    egress_rule_t tunnel_net6;
};

// ---- records exchanged with the host ---------------------------------------------------------

// What the host waits for next (filled by the library).
struct halyx_interest_t {
    uint32_t struct_size;   // 16
    int32_t timeout_ms;     // at least 1
    int32_t want_tun_read;
    int32_t idle;
};
static_assert(sizeof(halyx_interest_t) == 16);

// Tunnel addressing handed to tunnel_config_ready and client_tunnel_up.
struct halyx_tunnel_config_t {
    uint32_t struct_size;   // 44
    uint8_t addr[4];        // own IPv4 address
    uint8_t prefix;
    uint8_t peer[4];        // peer IPv4 address
    uint8_t peer_prefix;
    uint32_t mtu;
    uint8_t addr6[16];      // own IPv6 address, zero when none
    uint8_t prefix6;        // 0 when none
    uint32_t has_ipv6;
};
static_assert(sizeof(halyx_tunnel_config_t) == 44);

// A path registration (filled by the host).
struct halyx_path_desc_t {
    uint32_t struct_size;       // 184
    int32_t fd;                 // informational; the socket passed separately is the one used
    char iface[16];
    uint8_t local_addr[128];    // socket address
    uint32_t local_addr_len;
    uint64_t reserved;
    int32_t is_backup;
    uint32_t weight;            // initial scheduler weight, 0 = none
    uint64_t dscp_mask;         // initial DSCP mask, 0 = none
};
static_assert(sizeof(halyx_path_desc_t) == 184);

// Why the host dropped a path (only logged): 1 removed, 2 carrier lost, 3 admin down,
// 4 address removed.
struct halyx_path_drop_info_t {
    char iface[16];
    int32_t reason;
};

// One client path as the host lists it.
struct halyx_path_info_t {
    uint32_t struct_size;   // 64
    uint64_t handle;
    uint32_t state;         // halyx_path_state_t
    char iface[16];
    int32_t is_backup;
    uint32_t srtt_ms;
    uint64_t bytes_tx;
    uint64_t bytes_rx;
};
static_assert(sizeof(halyx_path_info_t) == 64);

// One QUIC path of a connected peer.
struct halyx_path_stats_t {
    uint32_t struct_size;   // 96
    uint64_t path_id;
    uint64_t srtt_us;
    uint64_t min_rtt_us;
    uint64_t cwnd;
    uint64_t in_flight;
    uint64_t bytes_tx;
    uint64_t bytes_rx;
    uint64_t pkt_sent;
    uint64_t pkt_recv;
    uint64_t pkt_lost;
    uint8_t state;          // QUIC path state
    uint8_t app_status;     // the path's status as sending follows it: 1 standby, 2 available, 3 frozen
                            // (standby or frozen when either side set it so; 0 unset)
    uint8_t dark;           // 1 while the stack holds the path dark (PTOs without an answer)
};
static_assert(sizeof(halyx_path_stats_t) == 96);

// Client or server counters (get_stats).
struct halyx_stats_t {
    uint32_t struct_size;   // 168
    uint64_t bytes_tx;
    uint64_t bytes_rx;
    uint64_t dgram_sent;
    uint64_t dgram_recv;
    uint64_t dgram_lost;
    uint64_t dgram_acked;
    uint64_t srtt_ms;
    uint64_t pkts_lane_tcp;
    uint64_t pkts_lane_dgram;
    uint64_t pkts_lane_raw;
    uint64_t tcp_flows_active;
    uint64_t tcp_flows_total;
    uint64_t tcp_flows_rejected;
    uint64_t pkts_lane_tcp_dropped;
    uint64_t raw_markers_active;
    uint64_t udp_tx_sends;
    uint64_t udp_tx_datagrams;
    uint64_t dgram_dropped;   // uplink packets dropped for datagram back-pressure (never sent)
    // HTTP datagrams received and dropped as not the tunnel's: a context ID other than 0 (none
    // other is registered) or the quarter stream ID of another request stream.
    uint64_t dgram_misaddressed;
    // Of dgram_dropped, those refused because the datagram queue stood past its sojourn bound
    // (the rest found the queue full).
    uint64_t dgram_sojourn_dropped;
};
static_assert(sizeof(halyx_stats_t) == 168);

#define HALYX_STATUS_MAX_PATHS 8

// One connected peer and its QUIC paths (get_status).
struct halyx_client_status_t {
    uint32_t struct_size;   // 936
    char user[64];
    char endpoint[64];
    uint64_t connected_us;
    uint64_t bytes_tx;
    uint64_t bytes_rx;
    halyx_path_stats_t paths[HALYX_STATUS_MAX_PATHS];
    int32_t n_paths;
};
static_assert(sizeof(halyx_client_status_t) == 936);

// Reinjected bytes per path of one connected peer.
struct halyx_path_reinject_list_t {
    int32_t count;
    struct {
        uint64_t path_id;
        uint64_t reinject_tx_bytes;
    } entries[HALYX_STATUS_MAX_PATHS];
};

#define HALYX_REORDER_LATENCY_BUCKETS 12

// Reorder receive statistics (get_reorder_stats). Latency buckets: 0 = no added delay; 1..10 =
// up to 1, 2, 4, ..., 512 ms (inclusive); 11 = more than 512 ms.
struct halyx_reorder_stats_t {
    uint64_t delivered_count;
    uint64_t too_late_drop_count;
    uint64_t too_far_ahead_drop_count;
    uint64_t duplicate_drop_count;
    uint64_t per_flow_limit_drop_count;
    uint64_t pool_drop_count;
    uint64_t reset_discard_count;
    uint64_t gap_count;
    uint64_t gap_filled_count;
    uint64_t gap_timeout_count;
    uint64_t gap_overflow_count;
    uint64_t gap_demote_count;
    uint64_t gap_reset_count;
    uint64_t ack_demote_count;
    uint64_t added_latency_hist[HALYX_REORDER_LATENCY_BUCKETS];
    uint64_t added_latency_max_us;
};
static_assert(sizeof(halyx_reorder_stats_t) == 27 * 8);

// ---- host callback tables --------------------------------------------------------------------
// Both open with abi_version (must be HALYX_ABI_VERSION) and struct_size; every call passes the
// host's user data last. A NULL optional slot is skipped.

struct halyx_client_callbacks_t {
    uint32_t abi_version;
    uint32_t struct_size;   // 88
    // tun_output: write one IP packet into the TUN (required; result ignored).
    int (*tun_output)(const uint8_t *packet, size_t len, void *user);
    // tunnel_config_ready: the tunnel is assigned (required; result ignored).
    int (*tunnel_config_ready)(const halyx_tunnel_config_t *cfg, void *user);
    void *reserved;
    // tunnel_closed: at most once per connection, with -5, -6 or -10.
    void (*tunnel_closed)(int32_t code, void *user);
    // tun_read_resume: datagram back-pressure is over.
    void (*tun_read_resume)(void *user);
    // state_changed: every client state change.
    void (*state_changed)(int32_t old_state, int32_t new_state, void *user);
    // path_state_changed: a path's public state changed.
    void (*path_state_changed)(int64_t handle, int32_t state, void *user);
    // mtu_updated: the tunnel MTU changed while the TUN is active.
    void (*mtu_updated)(int32_t mtu, void *user);
    // log: one log line at or above the client's log level.
    void (*log)(int32_t level, const char *line, void *user);
    // reconnect_scheduled: a reconnect attempt in this many seconds.
    void (*reconnect_scheduled)(int32_t seconds, void *user);
};
static_assert(sizeof(halyx_client_callbacks_t) == 88);

struct halyx_server_callbacks_t {
    uint32_t abi_version;
    uint32_t struct_size;   // 72
    // tun_output: write one IP packet into the server TUN (required; result ignored).
    int (*tun_output)(const uint8_t *packet, size_t len, void *user);
    // tunnel_config_ready: at start, to create the server TUN (required; result ignored).
    int (*tunnel_config_ready)(const halyx_tunnel_config_t *cfg, void *user);
    void *reserved;
    // log: one log line at or above the server's log level.
    void (*log)(int32_t level, const char *line, void *user);
    // client_tunnel_up: a client's tunnel is established, at pool offset `offset`.
    void (*client_tunnel_up)(const halyx_tunnel_config_t *cfg, uint32_t offset, void *user);
    // session_removed: an established session ended (reason -10).
    void (*session_removed)(uint32_t offset, int32_t reason, void *user);
    // egress_fd_register: the connect-tcp relay watches fd (result ignored).
    int (*egress_fd_register)(int fd, int want_read, int want_write, void *flow, void *user);
    // egress_fd_unregister: the relay closed fd.
    void (*egress_fd_unregister)(int fd, void *user);
};
static_assert(sizeof(halyx_server_callbacks_t) == 72);

// ---- configuration object --------------------------------------------------------------------
//
// Every setter takes the record first and returns HALYX_OK, or HALYX_ERR_INVALID_ARG when the
// record is NULL or a check fails; a failed setter changes nothing. A text longer than its field
// (capacity - 1 characters) is refused with HALYX_ERR_INVALID_ARG and a warning line naming the
// field, never cut: a cut key would authenticate with another secret than the one written.

struct halyx_config_t;

// Host clock: microseconds. When set, the library and its QUIC engine read time from it.
using halyx_clock_fn = uint64_t (*)(void *user);

// Text capacities (bytes, NUL included).
#define HALYX_CFG_HOST_LEN 256
#define HALYX_CFG_KEY_LEN 256
#define HALYX_CFG_NAME_LEN 64
#define HALYX_CFG_FIXED_IP_LEN 20
#define HALYX_CFG_PATH_LEN 256
#define HALYX_CFG_CIDR_LEN 64
#define HALYX_CFG_IFACE_LEN 16
#define HALYX_CFG_MAX_USERS 64
#define HALYX_CFG_MAX_PATH_POLICY 128

// halyx_config_new: a new record holding the library defaults; NULL when memory runs out.
halyx_config_t *halyx_config_new();
// halyx_config_free: frees a record; NULL is allowed.
void halyx_config_free(halyx_config_t *cfg);

// Client connection target: server host text (not NULL), UDP port (unchecked).
[[nodiscard]] int halyx_config_set_server(halyx_config_t *cfg, const char *host, int32_t port);
// TLS SNI and certificate name; NULL empties it.
[[nodiscard]] int halyx_config_set_tls_server_name(halyx_config_t *cfg, const char *name);
// Pre-shared key (client credential, server global key); not NULL.
[[nodiscard]] int halyx_config_set_auth_key(halyx_config_t *cfg, const char *key);
// Client user name sent in "x-user"; not NULL.
[[nodiscard]] int halyx_config_set_auth_username(halyx_config_t *cfg, const char *name);
// halyx_config_add_user: adds a server user or replaces the key of an existing one. Name and key
// non-empty; the name has no byte below 0x20, no '"' and no '\\'. HALYX_ERR_MAX_CLIENTS when the
// table is full and the name is new.
[[nodiscard]] int halyx_config_add_user(halyx_config_t *cfg, const char *name, const char *key);
// halyx_config_add_user_fixed_ip: halyx_config_add_user, then the user's pinned IPv4 text when
// fixed_ip is not NULL. Any failure (the table-full one included) gives HALYX_ERR_INVALID_ARG.
[[nodiscard]] int halyx_config_add_user_fixed_ip(halyx_config_t *cfg, const char *name, const char *key,
                                                 const char *fixed_ip);
// halyx_config_remove_user: removes a known user; later rows move up one.
[[nodiscard]] int halyx_config_remove_user(halyx_config_t *cfg, const char *name);
// halyx_config_set_user_fixed_ip: a known user's pinned IPv4 text (not parsed here).
[[nodiscard]] int halyx_config_set_user_fixed_ip(halyx_config_t *cfg, const char *name, const char *fixed_ip);
// halyx_config_add_path_policy: operator path label for (user, client interface); overwrites a
// row with the same user and iface. Needs non-empty texts and has_weight or has_dscp.
[[nodiscard]] int halyx_config_add_path_policy(halyx_config_t *cfg, const char *user, const char *iface,
                                               int32_t has_weight, int32_t weight, int32_t has_dscp,
                                               uint64_t dscp_mask);
[[nodiscard]] int halyx_config_set_insecure(halyx_config_t *cfg, int32_t insecure);
[[nodiscard]] int halyx_config_set_scheduler(halyx_config_t *cfg, uint32_t scheduler);       // <= 9
[[nodiscard]] int halyx_config_set_cc(halyx_config_t *cfg, uint32_t cc);                     // <= 6
[[nodiscard]] int halyx_config_set_reinjection(halyx_config_t *cfg, uint32_t mode);          // <= 3
[[nodiscard]] int halyx_config_set_fec_enable(halyx_config_t *cfg, int32_t enable);
[[nodiscard]] int halyx_config_set_fec_scheme(halyx_config_t *cfg, int32_t scheme);
// Deadline reinjection: pct 100..1000, hard_ms 1..60000, lower_ms 1..60000; all or none set.
[[nodiscard]] int halyx_config_set_reinjection_deadline(halyx_config_t *cfg, uint32_t pct, uint32_t hard_ms,
                                                        uint32_t lower_ms);
[[nodiscard]] int halyx_config_set_init_max_path_id(halyx_config_t *cfg, uint64_t id);   // <= 4294967295
[[nodiscard]] int halyx_config_set_mtu(halyx_config_t *cfg, uint32_t mtu);               // 0 or 68..65535
[[nodiscard]] int halyx_config_set_log_level(halyx_config_t *cfg, int32_t level);
[[nodiscard]] int halyx_config_set_multipath(halyx_config_t *cfg, int32_t enable);
// Reconnection switch and base backoff; an interval <= 0 stores 5.
[[nodiscard]] int halyx_config_set_reconnect(halyx_config_t *cfg, int32_t enable, int32_t interval_sec);
[[nodiscard]] int halyx_config_set_killswitch_hint(halyx_config_t *cfg, int32_t hint);
[[nodiscard]] int halyx_config_set_clock(halyx_config_t *cfg, halyx_clock_fn clock, void *user);
[[nodiscard]] int halyx_config_set_listen(halyx_config_t *cfg, const char *addr, int32_t port);
[[nodiscard]] int halyx_config_set_subnet(halyx_config_t *cfg, const char *cidr);
[[nodiscard]] int halyx_config_set_subnet6(halyx_config_t *cfg, const char *cidr);
[[nodiscard]] int halyx_config_set_tls_cert(halyx_config_t *cfg, const char *cert_path, const char *key_path);
// The cipher list: TLS 1.3 suite names (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
// TLS_CHACHA20_POLY1305_SHA256; any case) separated by colons. BoringSSL offers and picks among
// them in its own order; a handshake that settles on a suite outside the list fails. An unknown
// name is refused (HALYX_ERR_INVALID_ARG); halyx_check_tls_ciphers checks a list alone.
[[nodiscard]] int halyx_config_set_tls_ciphers(halyx_config_t *cfg, const char *ciphers);
[[nodiscard]] int halyx_check_tls_ciphers(const char *ciphers);
[[nodiscard]] int halyx_config_set_max_clients(halyx_config_t *cfg, int32_t max_clients);
// halyx_config_set_max_sessions_per_user: the sessions one user (one key's owner, or one "x-user"
// name under the global key) may hold at once; default 8, at least 1.
[[nodiscard]] int halyx_config_set_max_sessions_per_user(halyx_config_t *cfg, int32_t max_sessions);
[[nodiscard]] int halyx_config_set_tun_mtu(halyx_config_t *cfg, uint32_t mtu);   // 0 or 1280..9000
[[nodiscard]] int halyx_config_set_reorder_enabled(halyx_config_t *cfg, uint32_t enabled);   // 0 or 1
[[nodiscard]] int halyx_config_set_reorder_max_wait_ms(halyx_config_t *cfg, uint32_t ms);
[[nodiscard]] int halyx_config_set_reorder_cap(halyx_config_t *cfg, uint32_t cap_packets,
                                               uint64_t max_bytes_per_flow);
[[nodiscard]] int halyx_config_set_reorder_classify(halyx_config_t *cfg, uint16_t classify_window,
                                                    uint16_t ack_demote_max_large,
                                                    uint32_t small_packet_threshold);
[[nodiscard]] int halyx_config_set_reorder_reset(halyx_config_t *cfg, uint32_t reset_mark_packets,
                                                 uint32_t reset_idle_grace_ms);
[[nodiscard]] int halyx_config_set_reorder_limits(halyx_config_t *cfg, uint32_t max_flows,
                                                  uint64_t global_max_bytes, uint32_t ingress_idle_sec,
                                                  uint32_t egress_idle_sec);
// Appends a rule (profile < 5, fewer than 16 rules).
[[nodiscard]] int halyx_config_add_reorder_rule(halyx_config_t *cfg, uint8_t proto, uint16_t port,
                                                uint32_t profile);
// Copies the whole block except ack_demote_disabled; nothing when either pointer is NULL.
void halyx_config_set_reorder_config(halyx_config_t *cfg, const halyx_reorder_config_t *reorder);
[[nodiscard]] int halyx_config_set_hybrid_enabled(halyx_config_t *cfg, int32_t enabled);
[[nodiscard]] int halyx_config_set_hybrid_tcp(halyx_config_t *cfg, uint32_t mode);   // <= 2
[[nodiscard]] int halyx_config_set_hybrid_tcp_flows(halyx_config_t *cfg, uint32_t max_flows,
                                                    uint32_t idle_timeout_sec);   // max_flows != 0
[[nodiscard]] int halyx_config_set_hybrid_tcp_connect_timeout(halyx_config_t *cfg, uint32_t sec);   // != 0
[[nodiscard]] int halyx_config_set_hybrid_tcp_max_global_flows(halyx_config_t *cfg, uint32_t n);    // != 0
// Both egress lists from CIDR texts (at most 32 each); all parsed before anything is stored.
[[nodiscard]] int halyx_config_set_hybrid_egress(halyx_config_t *cfg, const char *const *allow, uint32_t allow_count,
                                                 const char *const *deny, uint32_t deny_count);
// Copies the whole block; nothing when either pointer is NULL.
void halyx_config_set_hybrid_config(halyx_config_t *cfg, const halyx_hybrid_config_t *hybrid);
[[nodiscard]] int halyx_config_set_recv_rate_limit(halyx_config_t *cfg, uint64_t bytes_per_sec);   // <= 1e10
[[nodiscard]] int halyx_config_set_udp_gso(halyx_config_t *cfg, int32_t enable);
[[nodiscard]] int halyx_config_set_sync_path_labels(halyx_config_t *cfg, int32_t enable);
[[nodiscard]] int halyx_config_set_push_path_labels(halyx_config_t *cfg, int32_t enable);
// halyx_config_load_json: fills fields from a JSON text (see tunnel/config_json.cc); stops at the
// first bad value with HALYX_ERR_INVALID_ARG, keeping what it already stored.
[[nodiscard]] int halyx_config_load_json(halyx_config_t *cfg, const char *json);

// ---- keys and logging ------------------------------------------------------------------------

// halyx_generate_key: a new pre-shared key, 32 random bytes as 44 base64 characters and a NUL,
// into buf. HALYX_ERR_INVALID_ARG when buf is NULL or size < 45; HALYX_ERR_ENGINE when
// /dev/urandom cannot be read.
[[nodiscard]] int halyx_generate_key(char *buf, size_t size);
// halyx_genkey: prints a new key and a newline on standard output. 0, or -1 after an error line.
[[nodiscard]] int halyx_genkey();

// halyx_log_set_level: the process-wide threshold of halyx_log (initially info).
void halyx_log_set_level(int32_t level);
// halyx_log: one line on standard error, "HH:MM:SS.mmm [TAG] message", when level is at or above
// the threshold. Levels outside 0..3 are clamped into that range.
void halyx_log(int32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- UDP receive offload (the host's socket loops) -------------------------------------------

struct sockaddr;

// halyx_udp_enable_gro: switches on UDP receive offload (UDP_GRO) on fd. 0, or -1 when refused.
[[nodiscard]] int halyx_udp_enable_gro(int fd);
// halyx_udp_recv: one receive into buf (size bytes) with MSG_DONTWAIT; the peer address goes into
// addr (*addr_len in: its size; out: the address length). *segment_size is set to the GRO segment
// size when the buffer holds several datagrams, else 0. Returns the bytes received; -5 when the
// datagram or the control data was truncated; -1 on error (errno set; EAGAIN when nothing waits).
[[nodiscard]] int halyx_udp_recv(int fd, uint8_t *buf, size_t size, struct sockaddr *addr, uint32_t *addr_len,
                                 uint32_t *segment_size);
// halyx_udp_set_no_fragment: datagrams sent on fd (a UDP socket of `family`, AF_INET or AF_INET6)
// leave with DF set and are never fragmented by the kernel (IP_MTU_DISCOVER / IPV6_MTU_DISCOVER
// at PMTUDISC_PROBE, IPV6_DONTFRAG); one larger than the interface's MTU is refused with
// EMSGSIZE instead. 0, or -1 when refused (errno set).
[[nodiscard]] int halyx_udp_set_no_fragment(int fd, int family);
// halyx_udp_size_buffers: the send and receive buffers of a tunnel socket (a client's path
// socket, the server's one socket for every client) at HALYX_UDP_SOCK_BUF bytes, above the
// system's ceiling when the process may lift it (CAP_NET_ADMIN), else as far as the ceiling.
#define HALYX_UDP_SOCK_BUF 7340032
void halyx_udp_size_buffers(int fd);
// halyx_udp_enable_rx_timestamps: asks the kernel to stamp each datagram received on fd with its
// arrival time (SO_TIMESTAMPNS), read by halyx_udp_recv_stamped. 0, or -1 when refused.
[[nodiscard]] int halyx_udp_enable_rx_timestamps(int fd);
// halyx_udp_recv_stamped: halyx_udp_recv that also sets *rx_wall_us (may be NULL) to the kernel's
// arrival time of the datagram in wall-clock microseconds, 0 when it carried none.
[[nodiscard]] int halyx_udp_recv_stamped(int fd, uint8_t *buf, size_t size, struct sockaddr *addr,
                                         uint32_t *addr_len, uint32_t *segment_size, uint64_t *rx_wall_us);
// halyx_udp_rx_age_us: how long a datagram stamped rx_wall_us (wall-clock microseconds) has
// waited until now: 0 without a stamp or when the stamp is not in the past, at most 1 s (a
// wall-clock step must not turn into an RTT sample).
uint64_t halyx_udp_rx_age_us(uint64_t rx_wall_us);
// halyx_udp_wall_now_us: the wall clock in microseconds, the clock of the arrival stamps.
uint64_t halyx_udp_wall_now_us(void);
// halyx_udp_rx_age_at: halyx_udp_rx_age_us against a reading of that clock taken by the caller
// (halyx_udp_wall_now_us), so that the datagrams of one batch share one reading.
uint64_t halyx_udp_rx_age_at(uint64_t rx_wall_us, uint64_t wall_now_us);
// halyx_udp_gro_segment_len: the length of the datagram at offset of a received buffer of total
// bytes with GRO segment size segment (0: one datagram); 0 at or past the end. Walk a buffer by
// adding each result to the offset until it is 0.
[[nodiscard]] size_t halyx_udp_gro_segment_len(size_t total, uint32_t segment, size_t offset);

// ---- tunnel client ---------------------------------------------------------------------------

// halyx_path_state_name: "pending", "active", "degraded", "standby", "closed"; "unknown" for other
// values. halyx_path_state_label: the same in capitals ("UNKNOWN").
const char *halyx_path_state_name(uint32_t state);
const char *halyx_path_state_label(uint32_t state);

// The tunnel client: one per process, created from a filled configuration record and a host
// callback table, driven by the host's run loop on its one thread. Calls taking a client return
// HALYX_ERR_INVALID_ARG (-1) for a NULL client or NULL required arguments unless noted.
struct halyx_client_t;

// Forward-error-correction counters; the system has no forward error correction, so they stay 0.
struct halyx_fec_stats_t {
    uint64_t fec_send_count;
    uint64_t fec_recover_count;
};

// halyx_client_create: a new client in IDLE, or NULL for a NULL record, a table whose
// abi_version is not HALYX_ABI_VERSION or without tun_output / tunnel_config_ready, or when the
// engine or the HTTP/3 registration cannot be set up. Both records are copied.
halyx_client_t *halyx_client_create(const halyx_config_t *cfg, const halyx_client_callbacks_t *cbs, void *user);
// halyx_client_destroy: destroys the engine (no CONNECTION_CLOSE is sent) and frees the client.
void halyx_client_destroy(halyx_client_t *c);
// halyx_client_connect: starts the first connection. 0; -1 unless IDLE or RECONNECTING; -3 when
// the attempt cannot start (primary path not ready, connect failure).
[[nodiscard]] int halyx_client_connect(halyx_client_t *c);
// halyx_client_shutdown: closes the connection and enters CLOSED (nothing in IDLE and CLOSED). 0.
int halyx_client_shutdown(halyx_client_t *c);
// halyx_client_tun_lost: the host's TUN failed for good (its device was deleted under it). The
// TUN counts as inactive, and the tunnel is dropped: the connection closes and, with reconnection
// on, the next one starts at once, without the back-off (the server did nothing wrong); its
// tunnel_config_ready asks the host for a new TUN. 0; HALYX_ERR_INVALID_STATE when there is no
// connection to drop (nothing changes but the TUN's activity).
int halyx_client_tun_lost(halyx_client_t *c);
// halyx_client_tick: the client's timers (engine, handshake stall, reconnects, path upkeep). 0.
int halyx_client_tick(halyx_client_t *c);
// halyx_client_wake_reconnect: the host saw a path come back (link up, address added): a
// reconnect waiting for its back-off runs at the next tick instead, but never sooner than one
// second after the previous attempt began (a flapping link cannot make a storm of attempts, and
// the back-off of failed attempts still grows). 0 when the attempt was brought forward; -13
// (invalid state) when no reconnect waits or it is already due; -1 for NULL.
int halyx_client_wake_reconnect(halyx_client_t *c);
// halyx_client_get_interest: when to call the tick next and whether to read the TUN. 0.
int halyx_client_get_interest(halyx_client_t *c, halyx_interest_t *out);
// halyx_client_get_state: halyx_client_state_t; CLOSED for NULL.
uint32_t halyx_client_get_state(const halyx_client_t *c);
// halyx_client_set_server_addr: the server's socket address for the next connect (1..128 bytes;
// a longer or empty address is refused with -1).
int halyx_client_set_server_addr(halyx_client_t *c, const struct sockaddr *addr, uint32_t len);

// halyx_client_tun_packet_in: one IP packet read from the TUN. 0 sent, answered with ICMP or
// dropped (bad source, unknown version); -1 NULL, empty, no tunnel yet, or an IPv4 packet below
// 20 bytes; -9 back-pressure (the packet is not taken: read again after tun_read_resume); -3
// framing or send failure.
int halyx_client_tun_packet_in(halyx_client_t *c, const uint8_t *pkt, size_t len);
// halyx_client_udp_packet_in: one UDP datagram received on the path with `handle`. 0; -1 for NULL
// data or a length outside 1..65536; -3 without engine.
int halyx_client_udp_packet_in(halyx_client_t *c, int64_t handle, const uint8_t *data, size_t len,
                               const struct sockaddr *peer, uint32_t peer_len);
// halyx_client_udp_packet_in_aged: halyx_client_udp_packet_in for a datagram that arrived age_us
// before this call (halyx_udp_rx_age_us): the stack takes its arrival, not this call, as the
// receive time, so a stall of the loop does not count into the path's RTT. The first 2 ms of
// the wait, the loop's ordinary latency, do count: the congestion window must cover them.
int halyx_client_udp_packet_in_aged(halyx_client_t *c, int64_t handle, const uint8_t *data, size_t len,
                                    const struct sockaddr *peer, uint32_t peer_len, uint64_t age_us);
// halyx_client_set_tun_active: the host's TUN is up (1) or down (0); 1 in TUNNEL_READY enters
// ESTABLISHED. The descriptor is not used. 0.
int halyx_client_set_tun_active(halyx_client_t *c, int32_t active, int32_t tun_fd);

// Paths. A handle no slot carries gives -1.
// halyx_client_add_path_fd: registers a UDP socket (the descriptor record may be NULL). The
// handle (>= 1), or -1 (fd < 0, no free slot); *status: 0 activated or waiting for the
// connection, 1 will retry, 2 closed until reactivated, 3 waiting for the new connection the
// client makes at once (this one has no path ID left for its life); keep the socket.
int64_t halyx_client_add_path_fd(halyx_client_t *c, int fd, const halyx_path_desc_t *desc, int32_t *status);
int64_t halyx_client_add_path(halyx_client_t *c, int fd, const halyx_path_desc_t *desc);
int halyx_client_set_path_weight(halyx_client_t *c, int64_t handle, uint32_t weight);
int halyx_client_set_path_dscp_mask(halyx_client_t *c, int64_t handle, uint64_t mask);
int halyx_client_remove_path(halyx_client_t *c, int64_t handle);
int halyx_client_drop_path(halyx_client_t *c, int64_t handle);
int halyx_client_platform_drop_path(halyx_client_t *c, int64_t handle, const halyx_path_drop_info_t *info);
int halyx_client_path_fd_closed(halyx_client_t *c, int64_t handle);
// halyx_client_reactivate_path: 0 when the path is validating again; -3 the new QUIC path failed;
// -13 outside ESTABLISHED, before the connection allows paths, or for a path not eligible.
int halyx_client_reactivate_path(halyx_client_t *c, int64_t handle);
int halyx_client_get_paths(halyx_client_t *c, halyx_path_info_t *out, int32_t cap, int32_t *count);
// halyx_client_path_iface: the interface of the path slot that holds QUIC path `path_id` now,
// into out (size bytes, NUL-terminated). 1 when found, 0 when no slot holds it, -1 for NULLs.
int halyx_client_path_iface(const halyx_client_t *c, uint64_t path_id, char *out, size_t size);

// Statistics and status.
int halyx_client_get_stats(halyx_client_t *c, halyx_stats_t *out);
int halyx_client_get_reorder_stats(halyx_client_t *c, halyx_reorder_stats_t *out);
uint64_t halyx_client_uptime_sec(const halyx_client_t *c);
const char *halyx_client_scheduler_name(const halyx_client_t *c);
// halyx_client_get_status: 1 with the record filled in ESTABLISHED with a tunnel, else 0 with
// an all-zero record (-1 for NULL arguments).
int halyx_client_get_status(halyx_client_t *c, halyx_client_status_t *out);
int halyx_client_get_path_reinject(halyx_client_t *c, halyx_path_reinject_list_t *out);
// halyx_client_get_fec_stats: zeroes the record and returns -1 (no forward error correction).
int halyx_client_get_fec_stats(halyx_client_t *c, halyx_fec_stats_t *out);

// ---- tunnel server ---------------------------------------------------------------------------
//
// One server object per process: the host creates it from a configuration and its callback
// table, gives it the UDP socket, starts it, and then feeds it every UDP datagram and every TUN
// packet and calls its tick whenever get_interest's timeout passes. Results are halyx_result_t
// values unless stated.

struct halyx_server_t;

// halyx_config_set_allow_open_server: a server with neither a global key nor users refuses to
// start unless this is on; with it on, any host that completes a handshake gets an address.
[[nodiscard]] int halyx_config_set_allow_open_server(halyx_config_t *cfg, int32_t allow);

// halyx_server_create: NULL for NULL arguments, a table whose abi_version is not 2 or without
// tun_output / tunnel_config_ready, an empty or bad Subnet or Subnet6, or an engine or HTTP/3
// set-up failure. The configuration is copied whole.
halyx_server_t *halyx_server_create(const halyx_config_t *cfg, const halyx_server_callbacks_t *cbs, void *user);
// halyx_server_destroy: NULL is accepted.
void halyx_server_destroy(halyx_server_t *server);
// halyx_server_set_socket: the UDP socket and its local address (at most 128 bytes kept).
// 0, or -1 for a NULL server or a negative fd.
[[nodiscard]] int halyx_server_set_socket(halyx_server_t *server, int fd, const struct sockaddr *local,
                                          uint32_t local_len);
// halyx_server_start: creates the server TUN through tunnel_config_ready. 0; -1 when NULL or
// running; HALYX_ERR_AUTH when no key and no user is configured and the open server is not
// allowed (halyx_config_set_allow_open_server).
[[nodiscard]] int halyx_server_start(halyx_server_t *server);
// halyx_server_stop: clears the running flag only.
int halyx_server_stop(halyx_server_t *server);
// halyx_server_udp_packet_in: one received datagram. 0; -1 NULL arguments or a length outside
// 1..65536; -3 without an engine.
[[nodiscard]] int halyx_server_udp_packet_in(halyx_server_t *server, const uint8_t *data, size_t len,
                                             const struct sockaddr *peer, uint32_t peer_len);
// halyx_server_udp_packet_in_aged: halyx_server_udp_packet_in for a datagram that arrived age_us
// before this call (see halyx_client_udp_packet_in_aged).
[[nodiscard]] int halyx_server_udp_packet_in_aged(halyx_server_t *server, const uint8_t *data, size_t len,
                                                  const struct sockaddr *peer, uint32_t peer_len, uint64_t age_us);
// halyx_server_tun_packet_in: one packet read from the server TUN. 0 when forwarded, answered
// or dropped; -1 NULL or empty, or longer than 65536 bytes; -3 framing failed; -9 the packet was
// dropped because its client's datagram queue is full. One client's full queue never pauses the
// TUN for the others: get_interest keeps asking for TUN reads, and the drops are counted per
// client (halyx_server_get_client_drops).
[[nodiscard]] int halyx_server_tun_packet_in(halyx_server_t *server, const uint8_t *pkt, size_t len);
// halyx_server_egress_fd_event / halyx_server_max_egress_fds: the connect-tcp relay's sockets.
void halyx_server_egress_fd_event(halyx_server_t *server, int fd, void *flow, int readable, int writable);
[[nodiscard]] uint32_t halyx_server_max_egress_fds(const halyx_server_t *server);
// halyx_server_tick: runs the engine and the timers. 0 (-1 for NULL).
int halyx_server_tick(halyx_server_t *server);
// halyx_server_get_interest: 0 or -1.
[[nodiscard]] int halyx_server_get_interest(const halyx_server_t *server, halyx_interest_t *out);

// Per-client drop counters.
struct halyx_client_drops_t {
    uint64_t backpressure;   // downlink packets dropped: the client's datagram queue was full
    uint64_t spoofed;        // uplink packets dropped: their source was not the client's address
    uint64_t sojourn;        // of backpressure, refused at the datagram queue's sojourn bound
};
// halyx_server_get_client_drops: the counters of the client at pool offset `offset` (0 for all
// clients, ended sessions included). 0, or -1 for NULL arguments or no client at the offset.
[[nodiscard]] int halyx_server_get_client_drops(const halyx_server_t *server, uint32_t offset,
                                                halyx_client_drops_t *out);

// ---- server administration and statistics ----------------------------------------------------

[[nodiscard]] int halyx_server_get_stats(const halyx_server_t *server, halyx_stats_t *out);
[[nodiscard]] uint64_t halyx_server_uptime_sec(const halyx_server_t *server);
[[nodiscard]] uint32_t halyx_server_client_count(const halyx_server_t *server);
const char *halyx_server_scheduler_name(const halyx_server_t *server);
// halyx_quic_path_state_name: "init", "validating", "active", "closing", "closed"; "unknown".
const char *halyx_quic_path_state_name(uint32_t state);
// halyx_server_get_status: one record per live client, at most max; *count the number filled.
[[nodiscard]] int halyx_server_get_status(halyx_server_t *server, halyx_client_status_t *out, int32_t max,
                                          int32_t *count);
// halyx_server_path_iface / halyx_server_path_peer: for QUIC path `path_id` of the index-th
// client of halyx_server_get_status (same order), the interface that client named the path
// in its path label, or the client's address on the path ("a.b.c.d:port", "[v6]:port"), into
// out (size bytes, NUL-terminated). 1 when known, 0 when not (out empty), -1 for NULLs.
int halyx_server_path_iface(const halyx_server_t *server, int32_t index, uint64_t path_id, char *out, size_t size);
int halyx_server_path_peer(halyx_server_t *server, int32_t index, uint64_t path_id, char *out, size_t size);
// halyx_server_get_path_reinject: one list per live client; the number filled, -1 on bad args.
[[nodiscard]] int halyx_server_get_path_reinject(halyx_server_t *server, halyx_path_reinject_list_t *out,
                                                 int32_t max);
[[nodiscard]] int halyx_server_get_reorder_stats(const halyx_server_t *server, halyx_reorder_stats_t *out);
// Forward error correction is not built: get zeroes the record, both give -1.
int halyx_server_get_fec_stats(halyx_server_t *server, const char *user, halyx_fec_stats_t *out);
int halyx_server_list_fec_stats(halyx_server_t *server, halyx_fec_stats_t *out, int32_t max);
// halyx_server_list_users: up to n names of 64 bytes each into buf; the number copied.
[[nodiscard]] int halyx_server_list_users(const halyx_server_t *server, char *buf, int32_t n);
// halyx_server_add_user: adds a user or replaces an existing user's key. -1 for NULL or empty
// texts, a name with a control character, quote or backslash, or a name or key longer than its
// field (63 / 255 characters: refused, never cut); -8 with 64 users.
[[nodiscard]] int halyx_server_add_user(halyx_server_t *server, const char *name, const char *key);
// halyx_server_remove_user: removes the user and closes their sessions. 0 or -1.
[[nodiscard]] int halyx_server_remove_user(halyx_server_t *server, const char *name);
// halyx_server_set_user_fixed_ip: pins an address of the pool for the user's next tunnels ("" removes
// the pin). 0; -1 bad arguments or address; -7 the address is taken; -8 64 pins.
[[nodiscard]] int halyx_server_set_user_fixed_ip(halyx_server_t *server, const char *user, const char *addr);
// Per-client path settings on the user's first live session: 0; -1 no live session; -3 the
// QUIC call failed (or, for the label calls, a ninth interface).
[[nodiscard]] int halyx_server_set_client_path_weight(halyx_server_t *server, const char *user, uint64_t path_id,
                                                      uint32_t weight);
[[nodiscard]] int halyx_server_set_client_path_dscp_mask(halyx_server_t *server, const char *user,
                                                         uint64_t path_id, uint64_t mask);
[[nodiscard]] int halyx_server_set_client_label_weight(halyx_server_t *server, const char *user, const char *iface,
                                                       uint32_t weight);
[[nodiscard]] int halyx_server_set_client_label_dscp_mask(halyx_server_t *server, const char *user,
                                                          const char *iface, uint64_t mask);
