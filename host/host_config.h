// The daemon's configuration record, the key table behind both file forms, and the loader.
//
// One record, host_config_t, holds everything a configuration file can set. config_defaults
// fills it, config_load reads a file into it (INI or JSON, told apart by the first non-blank
// character), and main lets the command line override it. Every scalar setting is described
// once, by one row of config_key_table: its section, its INI and JSON names, its type, the field
// it fills, its bounds, validator, fallback and post hook. The INI reader (config_ini.cc) and the
// JSON reader (config_json.cc) both store through config_store_value, so a key means the same in
// either form. Lists (DNS servers, users, paths, reorder rules, egress lists, path policies)
// have their own parsers.
//
// The loader only warns about bad values (through halyx_log at level warn) and keeps going. It
// fails only when the file cannot be read or a JSON document is malformed or holds a malformed
// list of users, reorder rules, path policies or egress CIDRs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/include/halyx.h"

#define HOST_CFG_MAX_DNS 4
#define HOST_CFG_MAX_USERS 64
#define HOST_CFG_MAX_PATHS 8
#define HOST_CFG_MAX_PATH_POLICY 128
#define HOST_CFG_DNS_LEN 64
#define HOST_CFG_IFACE_LEN 32

// One operator-pinned path label of the server: weight and DSCP mask for one user's interface.
struct host_path_policy_t {
    char user[64];
    char iface[16];
    int32_t has_weight;
    int32_t weight;   // 0..65535
    int32_t has_dscp;
    uint64_t dscp_mask;
};

struct host_config_users_t {
    char name[HOST_CFG_MAX_USERS][64];
    char key[HOST_CFG_MAX_USERS][256];
    char fixed_ip[HOST_CFG_MAX_USERS][20];   // empty = none
};

struct host_config_t {
    char tun_name[32];
    char log_level[16];
    char listen[280];
    char subnet[32];
    char subnet6[64];
    char dns[HOST_CFG_MAX_DNS][HOST_CFG_DNS_LEN];
    int32_t dns_count;
    char server_addr[280];
    char tls_server_name[256];
    int32_t insecure;
    char auth_key[256];
    char auth_username[64];
    char cert_file[256];
    char key_file[256];
    char ciphers[256];
    char server_auth_key[256];
    host_config_users_t users;
    int32_t user_count;
    int32_t max_clients;
    int32_t max_sessions_per_user;
    int32_t allow_open_server;   // a server with no key and no users starts only with this on
    char control_listen[280];
    char paths[HOST_CFG_MAX_PATHS][HOST_CFG_IFACE_LEN];
    int32_t path_count;
    char backup_paths[HOST_CFG_MAX_PATHS][HOST_CFG_IFACE_LEN];
    int32_t backup_path_count;
    char scheduler[16];
    int32_t reinjection_control;
    char reinjection_mode[16];
    int32_t fec;
    char fec_scheme[32];
    char cc[16];
    int32_t sync_path_labels;
    int32_t push_path_labels;
    host_path_policy_t path_policy[HOST_CFG_MAX_PATH_POLICY];
    int32_t path_policy_count;
    char reinjection[16];
    int32_t reinjection_srtt_factor_pct;
    int32_t reinjection_hard_deadline_ms;
    int32_t reinjection_deadline_lower_bound_ms;
    uint64_t init_max_path_id;
    int32_t reconnect;
    int32_t reconnect_interval;
    int32_t kill_switch;
    int32_t route_via_server;
    int32_t no_routes;
    int32_t control_port;
    char control_addr[64];
    int32_t mtu;
    halyx_reorder_config_t reorder;
    halyx_hybrid_config_t hybrid;
    uint64_t recv_rate_limit;
    int32_t udp_gso;
    int32_t udp_gro;
    int32_t server_mode;
};

// Sections, 1-based as in config_key_t::section.
enum config_section_t : uint32_t {
    CFG_SEC_NONE = 0,
    CFG_SEC_INTERFACE = 1,
    CFG_SEC_SERVER = 2,
    CFG_SEC_TLS = 3,
    CFG_SEC_AUTH = 4,
    CFG_SEC_MULTIPATH = 5,
    CFG_SEC_CONTROL = 6,
    CFG_SEC_REORDER = 7,
    CFG_SEC_REORDER_RULE = 8,
    CFG_SEC_HYBRID = 9,
    CFG_SEC_ADVANCED = 10,
};
#define CFG_SECTION_COUNT 10

// config_section_name: "Interface" ... "Advanced" for 1..10, "" otherwise.
const char *config_section_name(uint32_t section);

enum config_value_type_t : uint32_t {
    CFG_STRING = 0,
    CFG_BOOL = 1,
    CFG_INT = 2,   // 32-bit signed, with validator
    CFG_U32 = 3,
    CFG_U16 = 4,
    CFG_U64 = 5,
    CFG_REORDER_ENABLED = 6,
    CFG_HYBRID_TCP = 7,
};

struct config_key_t {
    uint32_t section;
    const char *ini_key;    // nullptr: JSON only
    const char *json_key;   // nullptr: INI only
    config_value_type_t type;
    size_t offset;          // of the target field in host_config_t
    size_t capacity;        // text capacity in bytes (CFG_STRING)
    uint64_t max;           // upper bound of the unsigned types
    int (*validator)(int32_t value);   // non-zero when valid; nullptr = any
    uint32_t has_fallback;
    uint32_t fallback;      // stored when an int is invalid
    void (*post_hook)(host_config_t *cfg);
    // Non-zero when a text (CFG_STRING) or an unsigned value (CFG_U16/U32/U64) is acceptable;
    // nullptr = any. The text is passed for text rows, the number for the unsigned ones.
    int (*value_check)(const char *text, uint64_t value);
    size_t max_len;         // longest text accepted (CFG_STRING); 0 = capacity - 1
};

extern const config_key_t config_key_table[];
extern const size_t config_key_count;

// Validators of the int rows.
int config_check_positive(int32_t value);
int config_check_mtu(int32_t value);
int config_check_srtt_factor_pct(int32_t value);
int config_check_deadline_ms(int32_t value);

// Checks of the text and unsigned rows: the names main maps to numbers (any case), and a reorder
// window that is a non-zero power of two.
int config_check_log_level(const char *text, uint64_t value);
int config_check_scheduler(const char *text, uint64_t value);
int config_check_cc(const char *text, uint64_t value);
int config_check_fec_scheme(const char *text, uint64_t value);
int config_check_power_of_two(const char *text, uint64_t value);
int config_check_ciphers(const char *text, uint64_t value);   // TLS 1.3 suite names, or empty

// The names main maps to numbers; every lookup ignores case.
enum config_name_kind_t : uint32_t {
    CFG_NAMES_LOG_LEVEL = 0,    // debug info warn error
    CFG_NAMES_SCHEDULER = 1,    // halyx_scheduler_t, without backup_fec (not in this build)
    CFG_NAMES_CC = 2,           // halyx_cc_t
    CFG_NAMES_FEC_SCHEME = 3,   // halyx_fec_scheme_t
    CFG_NAMES_REINJECTION = 4,  // halyx_reinjection_t: off deadline idle dgram
};

// config_map_name: the number of `text` among the names of `kind`. 0, or -1 when it is none of
// them.
[[nodiscard]] int config_map_name(config_name_kind_t kind, const char *text, uint32_t *out);

// config_row_refused: the reason a key of the table is refused whatever its value (a key kept so
// that old files name it rather than meet an unknown key), or nullptr for a key in use.
const char *config_row_refused(const config_key_t *row);

// config_text_max: the longest text a CFG_STRING row accepts. A longer one is refused, not cut.
size_t config_text_max(const config_key_t *row);

// The longest TUN or interface name the kernel takes (IFNAMSIZ - 1).
#define HOST_CFG_IFNAME_MAX 15

// config_check_record: the checks that span keys, run once the whole file is read. An
// IngressIdleSec that is not below EgressIdleSec gives a warning naming `path`, and both go back
// to their defaults (the reorder engine refuses such a pair, which would turn reordering off on
// both ends at connect).
void config_check_record(host_config_t *cfg, const char *path);

// Post hooks.
void config_hook_listen(host_config_t *cfg);
void config_hook_reorder_max_wait_ms(host_config_t *cfg);
void config_hook_reorder_cap_packets(host_config_t *cfg);
void config_hook_server_auth_key(host_config_t *cfg);
void config_hook_auth_key(host_config_t *cfg);

// The value the parsers pass for an int text that is not a number.
#define CFG_INT_NOT_A_NUMBER INT32_MIN

// config_defaults: clears the record and writes every default.
void config_defaults(host_config_t *cfg);

// config_load: reads the file at `path` into `cfg` (JSON when its first non-blank character is
// '{', else INI). Warns, naming the file, when it holds a key and is readable by group or others.
// 0, or -1 when the file cannot be opened or read, memory runs out or the JSON form fails.
[[nodiscard]] int config_load(host_config_t *cfg, const char *path);

// config_load_ini: the INI form of `text` (NUL-terminated); `path` names it in the messages.
void config_load_ini(host_config_t *cfg, const char *text, const char *path);

// config_load_json: the JSON form of `text`. 0, or -1 for a missing record or text, a malformed
// document, and the malformed lists named above.
[[nodiscard]] int config_load_json(host_config_t *cfg, const char *text);

// config_ini_set_key: applies one INI assignment `key` = `value` of section `section`.
void config_ini_set_key(host_config_t *cfg, uint32_t section, const char *key, const char *value, int line,
                        const char *path);

// config_store_value: stores one value by the row's type: `text` for the text types, `v32` for
// bool and int, `v64` for the unsigned types. Runs the row's post hook after a successful store.
// 0, or -1 when the value is refused (an invalid int stores the row's fallback when it has one).
[[nodiscard]] int config_store_value(host_config_t *cfg, const config_key_t *row, const char *text, int32_t v32,
                                     uint64_t v64);

// config_parse_bool: true/yes/on/1 and false/no/off/0, any case, into *out. 0, or -1 for any
// other text (*out untouched).
[[nodiscard]] int config_parse_bool(const char *text, int32_t *out);

// config_has_control_char: whether `text` holds a byte below 0x20 or 0x7F. Such a text is
// refused wherever it could reach a generated file or a child's argument vector.
[[nodiscard]] bool config_has_control_char(const char *text);

// config_add_user: adds the user `name` with `key` (and `fixed_ip`, or nullptr), or replaces the
// key (and the fixed IP when one is given) of an existing one. `line` and `path` name the source
// in the warnings.
void config_add_user(host_config_t *cfg, const char *name, const char *key, const char *fixed_ip, int line,
                     const char *path);

// config_resolve_control_endpoint: the control API's address and port from the [Control] Listen
// text, then the overrides (`addr_override` when not nullptr, `port_override` when
// `port_override_set`). The address goes into `buf` (of `buf_size` bytes); *out_addr points at it
// or is nullptr when none results. 0, or -1 for a missing buffer or output and an invalid listen
// text.
[[nodiscard]] int config_resolve_control_endpoint(const char *listen, const char *addr_override, int32_t port_override,
                                                  int port_override_set, char *buf, size_t buf_size,
                                                  const char **out_addr, int32_t *out_port);

// config_copy_cut: copies `src` into `dst` of `cap` bytes, cut to cap - 1 characters.
void config_copy_cut(char *dst, size_t cap, const char *src);
