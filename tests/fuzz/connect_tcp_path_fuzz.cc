// Fuzz target for the connect-tcp request path: every input is parsed as a ":path" value; a
// path that parses must have a host of 1 to 45 bytes without "/" and a port above 0, and when
// its host is an address literal the formatted path of that destination must parse back to the
// same address and port (parse -> format -> parse). The egress check runs on every address found
// (it must not crash whatever the address).
#include <cstdint>
#include <cstring>

#include "tcplane/connect_tcp.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = reinterpret_cast<const char *>(data);
    char host[kConnectTcpHostMax];
    uint16_t port = 0;
    if (connect_tcp_parse_path(path, size, host, sizeof(host), &port) != 0) {
        return 0;
    }
    const size_t host_len = strlen(host);
    CHECK(host_len >= 1 && host_len <= kConnectTcpHostMax - 1);
    CHECK(strchr(host, '/') == nullptr);
    CHECK(port != 0);
    uint8_t ver = 0;
    uint8_t addr[16];
    if (connect_tcp_parse_host(host, &ver, addr) != 0) {
        return 0;
    }
    CHECK(ver == 4 || ver == 6);
    char again[kConnectTcpPathMax];
    const int n = connect_tcp_format_path(again, sizeof(again), ver, addr, port);
    CHECK(n > 0);
    char host2[kConnectTcpHostMax];
    uint16_t port2 = 0;
    CHECK(connect_tcp_parse_path(again, static_cast<size_t>(n), host2, sizeof(host2), &port2) == 0);
    uint8_t ver2 = 0;
    uint8_t addr2[16];
    CHECK(connect_tcp_parse_host(host2, &ver2, addr2) == 0);
    CHECK(ver2 == ver && port2 == port && memcmp(addr, addr2, 16) == 0);
    const egress_rule_t allow[1] = {{ver, 8, {addr[0]}}};
    connect_tcp_acl_t acl{allow, 1, allow, 1, {{4, 24, {10, 77}}, {}}};
    (void)connect_tcp_egress_allowed(&acl, ver, addr);
    return 0;
}
