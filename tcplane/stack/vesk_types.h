// Shared types of the embedded TCP/IP stack (vesk): result codes, the IP address record and
// big-endian field access for header parsing.
//
// The stack is one per process and runs on the event-loop thread only: pools, the interface
// list, reassembly lists, neighbour caches and the current-packet record are process-wide and
// unlocked. Input functions consume the packet they are given; output functions never take it.
#pragma once

#include <cstdint>
#include <cstring>

// Result codes; 0 is success.
enum vesk_err_t : int {
    VESK_OK = 0,
    VESK_ERR_NOMEM = -1,      // out of memory (heap or pool)
    VESK_ERR_BUF = -2,        // buffer problem, e.g. no header room
    VESK_ERR_ROUTE = -4,      // no route to the destination
    VESK_ERR_PENDING = -5,    // operation in progress
    VESK_ERR_BADVAL = -6,     // illegal value
    VESK_ERR_INUSE = -8,      // address or port in use
    VESK_ERR_CONNECTED = -10, // already connected
    VESK_ERR_NOTCONN = -11,   // not connected
    VESK_ERR_NETIF = -12,     // interface problem (e.g. no output hook installed)
    VESK_ERR_ABORTED = -13,   // connection aborted
    VESK_ERR_RESET = -14,     // connection reset
    VESK_ERR_CLOSED = -15,    // connection closed
    VESK_ERR_BADARG = -16,    // illegal argument
};

// Address types of the IP address record.
enum : uint8_t {
    VESK_ADDR_IP4 = 0,
    VESK_ADDR_IP6 = 6,
    VESK_ADDR_ANY = 46,
};

// IP address record: 16 address bytes in network order (IPv4 in the first 4, the rest zero),
// the zone (interface index of a link-local IPv6 address, else 0) and the type. All-zero address
// bytes are the any address.
struct vesk_addr_t {
    uint8_t addr[16];
    uint8_t zone;
    uint8_t type;
};

inline vesk_addr_t vesk_addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    vesk_addr_t r{};
    r.addr[0] = a;
    r.addr[1] = b;
    r.addr[2] = c;
    r.addr[3] = d;
    r.type = VESK_ADDR_IP4;
    return r;
}

inline vesk_addr_t vesk_addr4_from(const uint8_t *bytes)
{
    vesk_addr_t r{};
    memcpy(r.addr, bytes, 4);
    r.type = VESK_ADDR_IP4;
    return r;
}

inline vesk_addr_t vesk_addr6_from(const uint8_t *bytes, uint8_t zone = 0)
{
    vesk_addr_t r{};
    memcpy(r.addr, bytes, 16);
    r.zone = zone;
    r.type = VESK_ADDR_IP6;
    return r;
}

// The IPv4 address as a host-order 32-bit value.
inline uint32_t vesk_addr4_u32(const vesk_addr_t &a)
{
    return (uint32_t(a.addr[0]) << 24) | (uint32_t(a.addr[1]) << 16) | (uint32_t(a.addr[2]) << 8) | a.addr[3];
}

inline bool vesk_addr_is_zero(const vesk_addr_t &a)
{
    for (uint8_t b : a.addr) {
        if (b != 0) return false;
    }
    return true;
}

// Equal address bytes (zone and type are not compared).
inline bool vesk_addr_bytes_eq(const vesk_addr_t &a, const vesk_addr_t &b) { return memcmp(a.addr, b.addr, 16) == 0; }

// Equal address bytes and zone.
inline bool vesk_addr6_eq_zoned(const vesk_addr_t &a, const vesk_addr_t &b)
{
    return vesk_addr_bytes_eq(a, b) && a.zone == b.zone;
}

inline uint16_t vesk_get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t vesk_get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void vesk_put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void vesk_put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
