// Invariants of a host configuration record after any load, shared by the INI and JSON fuzz
// targets: every text ends inside its field and holds no control character, every count is
// within its table, every checked number within its bounds, every list entry well formed.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/host_config.h"
#include "tests/fuzz/fuzz_check.h"

namespace host_config_fuzz {

// The strnlen scan stops at cap, so a field with no terminator gives n == cap and fails here,
// before config_has_control_char reads it as a string. A 16-byte field therefore holds at most 15
// characters.
inline void check_text(const char *field, size_t cap, bool non_empty = false)
{
    size_t n = strnlen(field, cap);
    CHECK(n < cap);
    CHECK(!config_has_control_char(field));
    CHECK(!non_empty || n > 0);
}

inline bool is_flag(int32_t v)
{
    return v == 0 || v == 1;
}

inline void check_rule(const egress_rule_t &r)
{
    CHECK(r.ip_version == 4 || r.ip_version == 6);
    unsigned bits = r.ip_version == 4 ? 32 : 128;
    CHECK(r.prefix_len <= bits);
    for (unsigned b = r.prefix_len; b < bits; b++) {
        CHECK((r.addr[b / 8] & (0x80 >> (b % 8))) == 0);
    }
}

inline void check_record(const host_config_t &c)
{
    for (size_t i = 0; i < config_key_count; i++) {
        const config_key_t &row = config_key_table[i];
        // The table gives a byte offset into the record, and row.type decides how the bytes there
        // are read. Numbers are copied out with memcpy, so no typed pointer is formed from the
        // offset.
        const char *field = reinterpret_cast<const char *>(&c) + row.offset;
        int32_t v = 0;
        switch (row.type) {
        case CFG_STRING:
            check_text(field, row.capacity);
            break;
        case CFG_BOOL:
            memcpy(&v, field, sizeof(v));
            CHECK(is_flag(v));
            break;
        case CFG_INT:
            memcpy(&v, field, sizeof(v));
            // Only the defaults (0 for the optional ones) or validated values get here.
            CHECK(row.validator == nullptr || row.validator(v) != 0 || v == 0);
            break;
        case CFG_U64: {
            uint64_t u;
            memcpy(&u, field, sizeof(u));
            CHECK(u <= row.max);
            break;
        }
        default:
            break;
        }
    }
    CHECK(c.reorder.enabled <= 1 && c.hybrid.enabled <= 1 && c.hybrid.tcp <= 2);
    CHECK(is_flag(c.server_mode));
    CHECK(c.max_clients > 0);
    CHECK(c.reconnect_interval > 0);

    // Each count is checked before its loop, because the loop uses it to index a fixed array. The
    // explicit lower bound matters too: a negative count would skip the loop and go unnoticed.
    CHECK(c.dns_count >= 0 && c.dns_count <= HOST_CFG_MAX_DNS);
    for (int i = 0; i < c.dns_count; i++) {
        check_text(c.dns[i], sizeof(c.dns[i]), true);
    }
    CHECK(c.path_count >= 0 && c.path_count <= HOST_CFG_MAX_PATHS);
    for (int i = 0; i < c.path_count; i++) {
        check_text(c.paths[i], sizeof(c.paths[i]));
    }
    CHECK(c.backup_path_count >= 0 && c.backup_path_count <= HOST_CFG_MAX_PATHS);
    for (int i = 0; i < c.backup_path_count; i++) {
        check_text(c.backup_paths[i], sizeof(c.backup_paths[i]));
    }
    CHECK(c.user_count >= 0 && c.user_count <= HOST_CFG_MAX_USERS);
    for (int i = 0; i < c.user_count; i++) {
        check_text(c.users.name[i], sizeof(c.users.name[i]), true);
        check_text(c.users.key[i], sizeof(c.users.key[i]), true);
        check_text(c.users.fixed_ip[i], sizeof(c.users.fixed_ip[i]));
        // strpbrk and the strcmp below need terminated names, which check_text has just
        // established.
        CHECK(strpbrk(c.users.name[i], "\"\\") == nullptr);
        // Comparing with earlier entries only covers each pair once; names that differ in case
        // count as different.
        for (int j = 0; j < i; j++) {
            CHECK(strcmp(c.users.name[i], c.users.name[j]) != 0);
        }
    }
    CHECK(c.path_policy_count >= 0 && c.path_policy_count <= HOST_CFG_MAX_PATH_POLICY);
    for (int i = 0; i < c.path_policy_count; i++) {
        const host_path_policy_t &p = c.path_policy[i];
        check_text(p.user, sizeof(p.user), true);
        check_text(p.iface, sizeof(p.iface), true);
        // A policy entry must set at least one of weight and DSCP, and the weight range applies
        // only when a weight is set.
        CHECK(p.has_weight != 0 || p.has_dscp != 0);
        CHECK(p.has_weight == 0 || (p.weight >= 0 && p.weight <= 65535));
    }
    CHECK(c.reorder.rule_count <= HALYX_REORDER_MAX_RULES);
    for (uint32_t i = 0; i < c.reorder.rule_count; i++) {
        const halyx_reorder_rule_t &r = c.reorder.rules[i];
        CHECK(r.profile <= 4);
        // Accepts zero or a power of two: 64 & 63 is 0, but 96 & 95 is 64.
        CHECK((r.cap_packets & (r.cap_packets - 1)) == 0);
    }
    const halyx_hybrid_config_t &h = c.hybrid;
    CHECK(h.egress_allow_count <= HALYX_EGRESS_MAX_RULES && h.egress_deny_count <= HALYX_EGRESS_MAX_RULES);
    for (uint32_t i = 0; i < h.egress_allow_count; i++) {
        check_rule(h.egress_allow[i]);
    }
    for (uint32_t i = 0; i < h.egress_deny_count; i++) {
        check_rule(h.egress_deny[i]);
    }
}

}  // namespace host_config_fuzz
