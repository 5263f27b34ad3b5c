// The tunnel client's pure rules: the table of allowed client-state moves, the reconnect backoff,
// the reading of a ":status" value, the tunnel MTU, the ICMP answer rate limit, the downlink
// hop-limit rule and the decoration of the QUIC stack's log lines. Each is a plain function of
// its arguments so the client code that applies them stays short and the rules are tested as
// tables.
#pragma once

#include <cstddef>
#include <cstdint>

// client_state_move_allowed: whether the state table allows from -> to (halyx_client_state_t).
// halyx_client_connect consults it; the other moves are made by the operations that detect them.
bool client_state_move_allowed(uint32_t from, uint32_t to);

// client_reconnect_delay_s: seconds before the next reconnect attempt, given the configured
// interval (below 1 counts as 5) and the number of earlier attempts: the interval doubled once per
// earlier attempt while below 60, capped at 60. Interval 5: 5, 10, 20, 40, 60, 60 ...; 45: 45, 60.
int client_reconnect_delay_s(int32_t interval_sec, int32_t attempts);

// client_status_code: the value of a ":status" field when it is exactly three digits, else -1.
int client_status_code(const char *value, size_t len);

// client_refused_code: the tunnel_closed code of a refused CONNECT-IP reply: -5 for 401 and 403
// (authentication), -6 for anything else.
int client_refused_code(int status);

// The tunnel MTU, from the datagram room of the connection.
struct client_mtu_in_t {
    uint64_t mss;          // datagram MSS, 0 when unknown
    uint64_t room;         // payload room of one HTTP datagram for the CONNECT stream (MSS known)
    bool has_ipv6;         // an IPv6 address was assigned
    uint32_t config_mtu;   // configured TUN MTU, 0 = automatic
    bool reorder;          // reorder stamping enabled in the configuration (8 bytes per packet)
    bool at_ready;         // the tunnel-ready computation (applies the reorder room); false for MSS updates
};
struct client_mtu_out_t {
    int32_t mtu;           // the tunnel MTU; -1: the room is too small for any IP packet (MSS update only)
    bool ipv6_usable;      // false when the room is below the IPv6 minimum of 1280 bytes
    bool capped;           // the configured MTU replaced a larger negotiated value
    bool config_too_big;   // the configured MTU exceeds the negotiated value and is not used
    int32_t negotiated;    // the value before the configured cap
};

// client_tunnel_mtu: at tunnel ready, 1280 when the MSS is unknown or the room is below 68, else
// the room; the configured MTU caps it; with reorder enabled 8 bytes less. An IPv6 tunnel whose
// room is below 1280 is not forced up to 1280 (RFC 9484 section 10.1): ipv6_usable is then false
// and the value stays what the room allows. After an MSS update a room below 68 gives -1.
client_mtu_out_t client_tunnel_mtu(const client_mtu_in_t &in);

// ICMP answers to oversize uplink packets: at most 10 per window of 1000 ms.
struct client_icmp_bucket_t {
    int32_t tokens;       // answers left in the window (starts at 10)
    int64_t window_ms;    // start of the current window, monotonic milliseconds (starts at 0)
};
// client_icmp_allow: whether an answer may go now; takes a token.
bool client_icmp_allow(client_icmp_bucket_t *b, int64_t now_ms);

// client_icmp_source: the source of an ICMP error the client writes into its TUN: the tunnel
// peer's address (the own address with its last byte 1, or 2 when that is the own address). An
// error "from" the own address would come in as a martian and be dropped by the kernel, and no
// path MTU would ever be learned. n is 4 or 16.
void client_icmp_source(const uint8_t *own, size_t n, uint8_t *out);

// client_downlink_fix: the hop-limit rule of a packet the server sent down the tunnel. A packet
// addressed to the client's own address (own4 / own6, NULL when not assigned) is delivered as it
// is: the client is its destination, not a router, so its TTL or hop limit is neither checked nor
// decremented. Any other packet is forwarded by this hop: a TTL / hop limit below 2 returns 1 (the
// caller answers Time Exceeded and drops it); otherwise it is decremented (the IPv4 header
// checksum updated incrementally, RFC 1624) and 0 is returned. The packet is at least 20 (IPv4) or
// 40 (IPv6) bytes.
int client_downlink_fix(uint8_t *pkt, size_t len, const uint8_t *own4, const uint8_t *own6);

// client_quic_log_line: the QUIC stack's log text decorated for the host: "[fenra] " and at most
// 591 characters of text in which every "err:<number>" (decimal, or hexadecimal after 0x/0X) at a
// word start is followed by the code's name in parentheses when it has one and the name fits
// whole. Writes a NUL-terminated line into out (cap bytes; 600 suffice) and returns its length.
size_t client_quic_log_line(const char *text, size_t len, char *out, size_t cap);

// client_error_code_name: the name of a QUIC transport, HTTP/3, QPACK or multipath error code, or
// NULL.
const char *client_error_code_name(uint64_t code);

// client_quic_level: the library level (debug 0 .. error 3) of a QUIC stack log level.
int client_quic_level(uint32_t quic_level);
