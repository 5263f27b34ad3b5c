// Fuzz target for the tunnel's configuration texts: the JSON-text loader, the egress CIDR parser
// and the address-pool CIDR parsers.
//
// The input is loaded as JSON into a fresh configuration; whatever the result, every text field
// must stay NUL-terminated inside its capacity, every enumeration inside its range, and every
// user row must satisfy the user-name rules. The input is also parsed as one egress CIDR (host
// bits must be clear, the prefix within its family) and as the IPv4 and IPv6 pool CIDRs (every
// address handed out must lie inside the pool's prefix).
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "tunnel/addr_pool.h"
#include "tunnel/config.h"

namespace {

void check_text(const char *field, size_t cap)
{
    CHECK(strnlen(field, cap) < cap);
}

void check_config(const halyx_config_t &c)
{
    check_text(c.server_host, sizeof(c.server_host));
    check_text(c.tls_server_name, sizeof(c.tls_server_name));
    check_text(c.auth_key, sizeof(c.auth_key));
    check_text(c.listen_addr, sizeof(c.listen_addr));
    check_text(c.subnet, sizeof(c.subnet));
    check_text(c.subnet6, sizeof(c.subnet6));
    check_text(c.tls_cert, sizeof(c.tls_cert));
    check_text(c.tls_key, sizeof(c.tls_key));
    check_text(c.tls_ciphers, sizeof(c.tls_ciphers));
    CHECK(c.scheduler <= HALYX_SCHED_DSCP);
    CHECK(c.cc <= HALYX_CC_NONE);
    CHECK(c.reinjection <= HALYX_REINJ_DGRAM);
    CHECK(c.fec_scheme <= HALYX_FEC_GALOIS_CALCULATION);
    CHECK(c.tun_mtu == 0 || (c.tun_mtu >= 1280 && c.tun_mtu <= 9000));
    CHECK(c.init_max_path_id <= 4294967295ull);
    CHECK(c.reinjection_srtt_factor_pct == 0 ||
          (c.reinjection_srtt_factor_pct >= 100 && c.reinjection_srtt_factor_pct <= 1000));
    CHECK(c.reinjection_hard_deadline_ms <= 60000 && c.reinjection_deadline_lower_bound_ms <= 60000);
    CHECK(c.user_count >= 0 && c.user_count <= HALYX_CFG_MAX_USERS);
    for (int i = 0; i < c.user_count; i++) {
        check_text(c.users.name[i], HALYX_CFG_NAME_LEN);
        check_text(c.users.key[i], HALYX_CFG_KEY_LEN);
        check_text(c.users.fixed_ip[i], HALYX_CFG_FIXED_IP_LEN);
        CHECK(c.users.name[i][0] != '\0' && c.users.key[i][0] != '\0');
        for (const char *p = c.users.name[i]; *p != '\0'; p++) {
            unsigned char b = static_cast<unsigned char>(*p);
            CHECK(b > 0x1f && b != '"' && b != '\\');
        }
    }
}

void check_egress(const std::string &text)
{
    egress_rule_t r{};
    if (config_parse_egress_rule(text.c_str(), &r) != 0) {
        return;
    }
    CHECK(r.ip_version == 4 || r.ip_version == 6);
    size_t bytes = r.ip_version == 4 ? 4 : 16;
    CHECK(r.prefix_len <= bytes * 8);
    for (size_t bit = r.prefix_len; bit < 128; bit++) {
        CHECK((r.addr[bit / 8] & (0x80 >> (bit % 8))) == 0);
    }
}

uint32_t load32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void check_pools(const std::string &text)
{
    addr_pool_t pool;
    if (addr_pool_init(&pool, text.c_str()) == 0) {
        CHECK(pool.prefix_len >= 16 && pool.prefix_len <= 30);
        CHECK(pool.count >= 2 && pool.count <= 254);
        uint32_t mask = ~((uint32_t{1} << (32 - pool.prefix_len)) - 1);
        uint32_t net = load32(pool.base);
        CHECK((net & ~mask) == 0);
        uint8_t a[4];
        for (uint32_t i = 2; i <= pool.count; i++) {
            CHECK(addr_pool_alloc(&pool, a) == 0);
            CHECK((load32(a) & mask) == net && load32(a) != (net | ~mask));
        }
        CHECK(addr_pool_alloc(&pool, a) == -1);
    } else {
        CHECK(addr_pool_init(&pool, "10.0.0.0/24") == 0);
    }
    if (addr_pool6_init(&pool, text.c_str()) == 0) {
        CHECK(pool.prefix6_len >= 96 && pool.prefix6_len <= 126);
        uint8_t a[16];
        for (uint32_t off = 1; off <= 255; off++) {
            if (addr_pool6_client_addr(&pool, off, a) != 0) {
                continue;
            }
            CHECK(memcmp(a, pool.base6, 12) == 0);
            CHECK(addr_pool6_offset(&pool, a) == off);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    halyx_log_set_level(INT32_MAX);   // no line is at or above this threshold
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();   // the loader takes NUL-terminated text

    halyx_config_t *cfg = halyx_config_new();
    int rc = halyx_config_load_json(cfg, text.c_str());
    CHECK(rc == HALYX_OK || rc == HALYX_ERR_INVALID_ARG);
    check_config(*cfg);
    halyx_config_free(cfg);

    if (text.size() <= 80) {
        check_egress(text);
        check_pools(text);
    }
    return 0;
}
