// The connect-tcp protocol of the hybrid TCP lane and the server's egress relay.
//
// A connect-tcp request is an extended CONNECT (RFC 9220) with `:protocol` "halyx-tcp" whose
// `:path` names one TCP destination, "/.well-known/halyx/tcp/<address>/<port>/". The server
// answers with a `:status` only: 200 without FIN once the TCP connection to the destination is
// up, any other code with FIN. After the 200 the request body carries the connection's bytes in
// each direction and a FIN on the stream stands for the connection's FIN.
//
// Both halves use the path helpers below; the rest is the server's relay: one
// connect_tcp_flow_t per accepted request, owning a non-blocking TCP socket that the host polls
// for it (egress_fd_register). Each direction parks at most 16 KiB the other side could not take,
// and reading that direction stops until the park drains, so the stream's flow control and the
// socket's buffer hold both peers back.
//
// How a flow ends:
// - both FINs carried, then the request stream closes: the socket is closed (already shut for
//   writing); bytes the client sent that the destination had not taken yet when the stream
//   went are still written before the close, as long as the destination keeps reading;
// - the client resets the stream, a relay error (socket or stream), the idle timeout, or a
//   stream that goes without having carried both FINs: the destination gets a TCP RST, so a
//   cut-off transfer never looks complete to it; a relay error or timeout resets the stream
//   (H3_REQUEST_CANCELLED), which the client's lane turns into a RST of its own connection;
// - the server is destroyed: every socket is unregistered and closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/include/halyx.h"

struct halyx_server_t;
struct fnr_h3_request_t;

// The fixed start of every connect-tcp path.
inline constexpr char kConnectTcpPathPrefix[] = "/.well-known/halyx/tcp/";
inline constexpr size_t kConnectTcpPathPrefixLen = sizeof(kConnectTcpPathPrefix) - 1;   // 23
// Host text room: the longest IPv6 text (45 bytes) and its NUL.
inline constexpr size_t kConnectTcpHostMax = 46;
// Room for any path connect_tcp_format_path writes, NUL included.
inline constexpr size_t kConnectTcpPathMax = kConnectTcpPathPrefixLen + kConnectTcpHostMax + 8;

// connect_tcp_parse_path: splits `path` (len bytes, no NUL needed) of the form prefix, host
// text (1 to 45 bytes, no "/"), "/", port (1 to 5 digits without a leading zero, 1..65535), "/"
// and nothing after.
// The host text is copied NUL-terminated into host (host_size bytes, at least its length + 1).
// 0 with *port set, or -1 for any other form. The host text is not checked here.
[[nodiscard]] int connect_tcp_parse_path(const char *path, size_t len, char *host, size_t host_size, uint16_t *port);

// connect_tcp_parse_host: the host text of a path as an address: IPv6 when it holds ":", else
// IPv4 in dotted form (inet_pton; host names are never resolved). 0 with *ip_version (4 or 6)
// and addr (an IPv4 address in the first four bytes, the rest zero), or -1.
[[nodiscard]] int connect_tcp_parse_host(const char *host, uint8_t *ip_version, uint8_t addr[16]);

// connect_tcp_format_path: the request path for a destination, "%u.%u.%u.%u" for IPv4 and the
// inet_ntop text for IPv6, then the port. The path's length, or -1 for another version, a port
// of 0 or a buffer under kConnectTcpPathMax bytes.
[[nodiscard]] int connect_tcp_format_path(char *buf, size_t size, uint8_t ip_version, const uint8_t addr[16],
                                          uint16_t port);

// ---- egress access check ----

// The lists an egress check reads: the configured EgressAllow and EgressDeny rules and the
// tunnel pool as two rules (IPv4, IPv6; a zeroed rule when there is no IPv6 pool).
struct connect_tcp_acl_t {
    const egress_rule_t *allow;
    uint32_t allow_count;
    const egress_rule_t *deny;
    uint32_t deny_count;
    egress_rule_t pool[2];
};

// connect_tcp_rule_match: whether `addr` of `ip_version` lies inside `rule`: same version and
// equal in the rule's first prefix_len bits. A rule of version 0 or another version, or with a
// prefix longer than its version's address, never matches.
[[nodiscard]] bool connect_tcp_rule_match(const egress_rule_t *rule, uint8_t ip_version, const uint8_t addr[16]);

// connect_tcp_egress_allowed: the egress check, in this order:
// 1. the unspecified and loopback ranges (0.0.0.0/8, 127.0.0.0/8, ::/128, ::1/128),
//    IPv4-compatible (::/96) and IPv4-mapped IPv6 (::ffff:0:0/96), and 6to4 or NAT64 addresses
//    carrying an IPv4 address of those ranges, are refused whatever the lists say: they reach
//    the server host itself, whose local services (the control API among them) trust local
//    callers;
// 2. an EgressAllow match admits the destination;
// 3. the tunnel pool of the destination's version is refused (an EgressAllow entry covering
//    it, step 2, lets clients reach each other's tunnel addresses through the lane);
// 4. the built-in private, link-local, site-local, shared, multicast and reserved ranges, and
//    the 6to4 (2002::/16) and NAT64 (64:ff9b::/96, 64:ff9b:1::/48) ranges that lead into IPv4
//    space past these rules, are refused;
// 5. an EgressDeny match is refused;
// 6. anything else is admitted.
[[nodiscard]] bool connect_tcp_egress_allowed(const connect_tcp_acl_t *acl, uint8_t ip_version, const uint8_t addr[16]);

// connect_tcp_dest_route_type: the kernel's route type (RTN_*) for the destination, from a
// route lookup in this network namespace: RTN_LOCAL for any address of this host, whichever
// interface holds it; RTN_UNREACHABLE when no route leads there; -1 when the kernel could not be
// asked.
[[nodiscard]] int connect_tcp_dest_route_type(uint8_t ip_version, const uint8_t addr[16]);

// connect_tcp_dest_on_host: whether a connection to the destination would stay on the server
// host (a local, broadcast or anycast route), and true when the kernel could not be asked. The
// relay refuses such destinations after connect_tcp_egress_allowed, whatever the lists say: a
// host's own addresses reach services that trust its loopback as much as 127.0.0.1 does.
[[nodiscard]] bool connect_tcp_dest_on_host(uint8_t ip_version, const uint8_t addr[16]);

// connect_tcp_status_from_errno: the reply code of a failed connection: 504 for ETIMEDOUT,
// else 502.
[[nodiscard]] int connect_tcp_status_from_errno(int err);

// ---- the server's relay (driven by the tunnel server) ----

// The parts of a connect-tcp request's header section the relay reads.
struct connect_tcp_request_headers_t {
    const char *path;      // the ":path" value, NULL when absent
    size_t path_len;
    const uint8_t *key;    // the key of an "authorization" value "Bearer <key>", NULL when none
    size_t key_len;
};

// connect_tcp_on_request: takes a "halyx-tcp" CONNECT (the request record is the server's
// record of `request`): authorises it, checks the destination and the limits, and either
// answers with a refusal (with FIN) or starts a flow that answers 200 once connected. Returns 0.
int connect_tcp_on_request(halyx_server_t *s, void *record, fnr_h3_request_t *request,
                           const connect_tcp_request_headers_t *headers);

// connect_tcp_on_socket_event: readiness of a flow's egress socket, from
// halyx_server_egress_fd_event. An fd or flow the server does not know is ignored.
void connect_tcp_on_socket_event(halyx_server_t *s, int fd, void *flow, int readable, int writable);

// connect_tcp_on_stream_readable: body (or the FIN) arrived on a connect-tcp request. Body of a
// request without a flow (refused, or its connection failed) is read and dropped.
void connect_tcp_on_stream_readable(halyx_server_t *s, void *record, fnr_h3_request_t *request);

// connect_tcp_on_stream_writable: the request's stream takes data again.
void connect_tcp_on_stream_writable(halyx_server_t *s, void *record);

// connect_tcp_on_stream_reset: the client reset the request's stream (its closing notice): the
// flow ends and the destination gets a RST.
void connect_tcp_on_stream_reset(halyx_server_t *s, void *record);

// connect_tcp_on_stream_closed: the request is going (its close notice; `request` may still be
// read from during the call): the flow is freed, or, when both FINs were carried and client
// bytes are still on their way to the destination, it keeps only its socket until they are
// written.
void connect_tcp_on_stream_closed(halyx_server_t *s, void *record, fnr_h3_request_t *request);

// connect_tcp_on_session_free: a session is going; flows that outlived their request stop
// counting against its flow count (`flow_count`, the session's).
void connect_tcp_on_session_free(halyx_server_t *s, const uint32_t *flow_count);

// connect_tcp_tick: connect deadlines (504) and idle timeouts; from halyx_server_tick.
void connect_tcp_tick(halyx_server_t *s, uint64_t now_us);

// connect_tcp_free_all: frees every flow without replies, unregistering and closing its socket;
// at server destroy, after the engine has gone.
void connect_tcp_free_all(halyx_server_t *s);
