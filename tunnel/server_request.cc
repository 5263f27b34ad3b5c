// CONNECT-IP request handling (RFC 9484 over extended CONNECT, RFC 9220): header checks in a
// fixed order, the pre-shared-key check, the address choice, the 200 reply with its
// ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT capsules, and the capsule stream that follows.
//
// Every refusal is final for its request: a 403 also closes the QUIC connection once the reply
// has left, so each guessed key costs a whole handshake. The address is chosen before the
// reply, so a full pool is answered 503 instead of a 200 without an address. A connection has at
// most one tunnel: a second CONNECT-IP on it is refused and never touches the first.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/include/fnr_masque.h"
#include "quic/include/fnr_path.h"
#include "tcplane/connect_tcp.h"
#include "tunnel/keys.h"
#include "tunnel/path_label.h"
#include "tunnel/server_internal.h"

namespace {

enum : uint32_t {
    kKindNone = 0,
    kKindConnectIp = 1,
    kKindConnectTcp = 2,
    kKindRejected = 3,
};

struct server_request_t {
    server_session_t *session;
    fnr_h3_request_t *request;
    uint32_t kind;
    uint32_t reply_sent;
    capsule_reader_t caps;
    void *flow;
    uint32_t held;                 // waits in the session's list for the handshake
    server_request_t *next_held;
};

// A request whose header section arrives before the handshake completed came in 0-RTT (or was
// replayed from a recorded first flight): nothing in it is acted on until the handshake proves
// the peer holds the keys (RFC 8470 5.1), so it waits in arrival order, its section and body
// unread. A replayed flight never completes the handshake, so its requests never run.
void hold(server_request_t *req)
{
    server_session_t *ss = req->session;
    req->held = 1;
    req->next_held = nullptr;
    auto **tail = reinterpret_cast<server_request_t **>(&ss->held);
    while (*tail != nullptr) {
        tail = &(*tail)->next_held;
    }
    *tail = req;
}

void unhold(server_request_t *req)
{
    if (req->held == 0 || req->session == nullptr) {
        return;
    }
    for (auto **at = reinterpret_cast<server_request_t **>(&req->session->held); *at != nullptr;
         at = &(*at)->next_held) {
        if (*at == req) {
            *at = req->next_held;
            break;
        }
    }
    req->held = 0;
    req->next_held = nullptr;
}

struct text_t {
    const char *p = nullptr;
    size_t n = 0;
    bool is(const char *s) const { return p != nullptr && n == strlen(s) && memcmp(p, s, n) == 0; }
};

// The one path of the server's IP proxying: the whole tunnel, any target and any protocol.
constexpr const char *kConnectIpPath = "/.well-known/masque/ip/*/*/";

bool has_upper(const text_t &t)
{
    for (size_t i = 0; i < t.n; i++) {
        if (t.p[i] >= 'A' && t.p[i] <= 'Z') {
            return true;
        }
    }
    return false;
}

fnr_http_header_t hdr(const char *name, const char *value)
{
    fnr_http_header_t h{};
    h.name = name;
    h.name_len = strlen(name);
    h.value = value;
    h.value_len = strlen(value);
    return h;
}

int64_t send_reply(fnr_h3_request_t *h3r, const char *status, bool fin, bool capsule, bool reorder)
{
    fnr_http_header_t h[3];
    size_t n = 0;
    h[n++] = hdr(":status", status);
    if (capsule) {
        h[n++] = hdr("capsule-protocol", "?1");
    }
    if (reorder) {
        h[n++] = hdr("halyx-reorder", "v1");
    }
    fnr_http_headers_t list{h, n, n, 0};
    for (size_t i = 0; i < n; i++) {
        list.total += h[i].name_len + h[i].value_len;
    }
    return fnr_h3_request_send_headers(h3r, &list, fin ? 1 : 0);
}

// A refusal with a final status and FIN; the request's later body is discarded.
void refuse(server_request_t *req, const char *status)
{
    req->kind = kKindRejected;
    (void)send_reply(req->request, status, true, false, false);
}

void refuse_and_close(server_request_t *req, const char *status)
{
    refuse(req, status);
    server_session_t *ss = req->session;
    if (ss != nullptr) {
        server_request_close(ss->server, ss);
    }
}

bool send_capsule(server_request_t *req, uint64_t type, const uint8_t *value, size_t len, int *enc_rc,
                  int64_t *send_rc)
{
    uint8_t buf[96];
    size_t n = 0;
    *enc_rc = fnr_masque_capsule_encode(buf, sizeof(buf), &n, type, value, len);
    if (*enc_rc != 0) {
        return false;
    }
    *send_rc = fnr_h3_request_send_body(req->request, buf, n, 0);
    return *send_rc == static_cast<int64_t>(n);
}

// The older session gives its slot and address up to a newer one of the same user and is
// closed; its close then releases nothing.
void replace_session(halyx_server_t *s, server_session_t *older, uint32_t offset)
{
    (void)server_table_take(s, offset, older);
    memset(older->ipv4, 0, sizeof(older->ipv4));
    older->has_ipv6 = 0;
    older->tunnel_up = 0;
    (void)fnr_h3_conn_close(s->engine, &older->cid);
}

// The older session whose address `ss` takes over: a client reconnecting names the address it
// had ("halyx-prev-addr"), and when a session of the same user still holds it (only waiting for
// its idle timeout: its client has left it), the new session takes it, so the flows through the
// tunnel go on. Only a user proven by a key of their own, on both sessions: an "x-user" name
// beside the global key, or a server without keys, proves nothing, and such a claim never moves
// an address from one client to another. A pinned offset stays with its pin. NULL when none.
server_session_t *own_older_session(const halyx_server_t *s, const server_session_t *ss, const uint8_t *prev)
{
    if (prev == nullptr || ss->user_proven == 0 || ss->user[0] == '\0') {
        return nullptr;
    }
    const uint32_t off = server_addr_offset(s, prev);
    if (off < 2 || off > s->pool.count || server_pin_of_offset(s, off) >= 0) {
        return nullptr;
    }
    server_session_t *older = s->sessions[off];
    if (older == nullptr || older == ss || older->user_proven == 0 ||
        strncmp(older->user, ss->user, sizeof(ss->user)) != 0) {
        return nullptr;
    }
    return older;
}

// The user's lease, when it may be restored now: a held address (released a moment ago) only to
// a proven user whose proven lease it is. -1, or the index of the lease.
int usable_lease(const halyx_server_t *s, const server_session_t *ss)
{
    for (uint32_t i = 0; i < kServerLeases; i++) {
        const server_lease_t &l = s->leases[i];
        if (l.offset == 0 || strncmp(l.user, ss->user, sizeof(l.user)) != 0) {
            continue;
        }
        const bool held = addr_pool_held_ms(&s->pool, l.offset) != 0;
        return (!held || (l.proven != 0 && ss->user_proven != 0)) ? static_cast<int>(i) : -1;
    }
    return -1;
}

// Chooses the session's IPv4 address: the user's pin, else the address the user's older session
// still holds, else the user's lease, else the pool. 0 with the address and its offset, or -1
// when the pool is exhausted.
int choose_address(halyx_server_t *s, server_session_t *ss, const uint8_t *prev, uint8_t out[4], uint32_t *offset,
                   bool *pinned)
{
    char text[INET_ADDRSTRLEN];
    *pinned = false;
    if (ss->user[0] != '\0') {
        const int pi = server_pin_index(s, ss->user);
        if (pi >= 0) {
            const server_pin_t &p = s->pins[pi];
            server_session_t *older = s->sessions[p.offset];
            if (older != nullptr && older != ss) {
                // A pinned user has one address, so one tunnel: the newer session replaces the
                // older, which gives up its slot now and is closed.
                server_log(s, HALYX_LOG_INFO, "pinned user '%s' connected again: closing the older session",
                           ss->user);
                replace_session(s, older, p.offset);
            }
            memcpy(out, p.addr, 4);
            *offset = p.offset;
            *pinned = true;
            inet_ntop(AF_INET, out, text, sizeof(text));
            server_log(s, HALYX_LOG_INFO, "assigned pinned IP %s for user '%s'", text, ss->user);
            return 0;
        }
        if (server_session_t *older = own_older_session(s, ss, prev)) {
            const uint32_t off = server_addr_offset(s, prev);
            memcpy(out, older->ipv4, 4);
            replace_session(s, older, off);
            *offset = off;
            inet_ntop(AF_INET, out, text, sizeof(text));
            server_log(s, HALYX_LOG_INFO, "user '%s' reconnected: IP %s taken over from its older session", ss->user,
                       text);
            return 0;
        }
        const int li = usable_lease(s, ss);
        if (li >= 0 && addr_pool_alloc_pinned(&s->pool, s->leases[li].offset, out) == 0) {
            *offset = s->leases[li].offset;
            inet_ntop(AF_INET, out, text, sizeof(text));
            server_log(s, HALYX_LOG_INFO, "restored leased IP %s for user '%s'", text, ss->user);
            return 0;
        }
    }
    if (addr_pool_alloc(&s->pool, out) != 0) {
        return -1;
    }
    *offset = server_addr_offset(s, out);
    server_void_leases(s, *offset);
    return 0;
}

uint32_t user_session_limit(const halyx_server_t *s)
{
    return s->cfg.max_sessions_per_user < 1 ? 8u : static_cast<uint32_t>(s->cfg.max_sessions_per_user);
}

// The sessions of the table that `user` holds.
uint32_t user_sessions(const halyx_server_t *s, const char *user)
{
    uint32_t n = 0;
    for (uint32_t off = 1; off < kServerSlots && s->client_count > 0; off++) {
        const server_session_t *o = s->sessions[off];
        n += (o != nullptr && strncmp(o->user, user, HALYX_CFG_NAME_LEN) == 0) ? 1u : 0u;
    }
    return n;
}

// The "halyx-prev-addr" value: the IPv4 address the client had on its last tunnel.
bool parse_prev_addr(const char *p, size_t n, uint8_t out[4])
{
    char buf[INET_ADDRSTRLEN];
    if (p == nullptr || n == 0 || n >= sizeof(buf)) {
        return false;
    }
    memcpy(buf, p, n);
    buf[n] = '\0';
    return inet_pton(AF_INET, buf, out) == 1;
}

int client_mtu(const halyx_server_t *s, const server_session_t *ss)
{
    int m = 1280;
    if (ss->dgram_mss != 0) {
        const size_t room = fnr_masque_datagram_payload_room(ss->dgram_mss, ss->stream_id);
        if (room >= 68) {
            m = static_cast<int>(room > 65535 ? 65535 : room);
        }
    }
    if (s->tun_mtu > 0 && static_cast<int>(s->tun_mtu) < m) {
        server_log(const_cast<halyx_server_t *>(s), HALYX_LOG_DEBUG, "capping client MTU %d to TUN MTU %d (user=%s)",
                   m, static_cast<int>(s->tun_mtu), ss->user);
        m = static_cast<int>(s->tun_mtu);
    }
    if (s->cfg.reorder.enabled != 0) {
        return (ss->has_ipv6 != 0 && m < 1288) ? 1280 : m - 8;
    }
    return m;
}

// Sends ADDRESS_ASSIGN (and the IPv6 one) and the route advertisements. False after the error
// line of the step that failed.
bool send_assignment(server_request_t *req, uint32_t offset)
{
    server_session_t *ss = req->session;
    halyx_server_t *s = ss->server;
    int enc = 0;
    int64_t sent = 0;
    uint8_t entry[32];
    size_t n = 0;
    char text[INET6_ADDRSTRLEN];

    enc = fnr_masque_addr_entry_encode(entry, sizeof(entry), &n, 0, 4, ss->ipv4, 32);
    if (enc != 0 || !send_capsule(req, FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, entry, n, &enc, &sent)) {
        if (enc != 0) {
            server_log(s, HALYX_LOG_ERROR, "capsule encode ADDRESS_ASSIGN: %d (user=%s)", enc, ss->user);
        } else {
            server_log(s, HALYX_LOG_ERROR, "send ADDRESS_ASSIGN: %zd (user=%s)", static_cast<ssize_t>(sent), ss->user);
        }
        return false;
    }
    inet_ntop(AF_INET, ss->ipv4, text, sizeof(text));
    server_log(s, HALYX_LOG_INFO, "ADDRESS_ASSIGN: client=%s/32 (user=%s)", text, ss->user);

    uint8_t v6[16];
    if (s->pool.has_ipv6 != 0 && addr_pool6_client_addr(&s->pool, offset, v6) == 0) {
        // One address, so prefix 128: the entry codec refuses host bits past a shorter prefix
        // (RFC 9484 4.7.1), and the client's address has them; the pool prefix still reaches the
        // host in client_tunnel_up.
        const uint8_t plen = 128;
        enc = fnr_masque_addr_entry_encode(entry, sizeof(entry), &n, 0, 6, v6, 128);
        if (enc != 0 || !send_capsule(req, FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, entry, n, &enc, &sent)) {
            if (enc != 0) {
                server_log(s, HALYX_LOG_ERROR, "capsule encode ADDRESS_ASSIGN (IPv6): %d (user=%s)", enc, ss->user);
            } else {
                server_log(s, HALYX_LOG_ERROR, "send ADDRESS_ASSIGN (IPv6): %zd (user=%s)", static_cast<ssize_t>(sent),
                           ss->user);
            }
            return false;
        }
        memcpy(ss->ipv6, v6, 16);
        ss->has_ipv6 = 1;
        inet_ntop(AF_INET6, v6, text, sizeof(text));
        server_log(s, HALYX_LOG_INFO, "ADDRESS_ASSIGN: client=%s/%d (user=%s)", text, static_cast<int>(plen), ss->user);
    }

    uint8_t range[FNR_MASQUE_ROUTE_RANGE_V6_LEN];
    const uint8_t lo[16] = {};
    uint8_t hi[16];
    memset(hi, 0xff, sizeof(hi));
    enc = fnr_masque_route_range_encode(range, sizeof(range), &n, 4, lo, hi, 0);
    if (enc != 0 || !send_capsule(req, FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT, range, n, &enc, &sent)) {
        if (enc != 0) {
            server_log(s, HALYX_LOG_ERROR, "capsule encode ROUTE_ADVERTISEMENT: %d (user=%s)", enc, ss->user);
        } else {
            server_log(s, HALYX_LOG_ERROR, "send ROUTE_ADVERTISEMENT: %zd (user=%s)", static_cast<ssize_t>(sent),
                       ss->user);
        }
        return false;
    }
    if (ss->has_ipv6 != 0) {
        enc = fnr_masque_route_range_encode(range, sizeof(range), &n, 6, lo, hi, 0);
        if (enc != 0 || !send_capsule(req, FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT, range, n, &enc, &sent)) {
            if (enc != 0) {
                server_log(s, HALYX_LOG_ERROR, "capsule encode ROUTE_ADVERTISEMENT (IPv6): %d (user=%s)", enc,
                           ss->user);
            } else {
                server_log(s, HALYX_LOG_ERROR, "send ROUTE_ADVERTISEMENT (IPv6): %zd (user=%s)",
                           static_cast<ssize_t>(sent), ss->user);
            }
            return false;
        }
    }
    return true;
}

void auth_failed(halyx_server_t *s, server_session_t *ss, size_t presented_len)
{
    s->auth_failures++;
    uint64_t held = 0;
    if (!server_warn_allow(&s->auth_warn, server_mono_ms(), &held)) {
        return;
    }
    if (held != 0) {
        server_log(s, HALYX_LOG_WARN, "authentication failed %lu more times (not logged)",
                   static_cast<unsigned long>(held));
    }
    char peer[80];
    server_peer_addr_text(ss, peer, sizeof(peer));
    // The presented key is neither logged nor fingerprinted: a fingerprint of a wrong guess
    // would let a reader of the log test guesses offline.
    server_log(s, HALYX_LOG_WARN, "authentication failed: invalid or missing PSK (peer=%s received len=%zu)", peer,
               presented_len);
}

int handle_headers(server_request_t *req)
{
    server_session_t *ss = req->session;
    if (ss == nullptr) {
        return -1;
    }
    halyx_server_t *s = ss->server;
    uint8_t fin = 0;
    fnr_http_headers_t *list = fnr_h3_request_recv_headers(req->request, &fin);
    if (list == nullptr) {
        return -1;
    }
    bool is_connect = false;
    bool is_connect_ip = false;
    bool scheme = false;
    bool path = false;
    bool authority = false;
    bool capsule = false;
    bool reorder = false;
    bool upper = false;
    text_t protocol;
    text_t key;
    text_t hint;
    text_t path_text;
    uint8_t prev_addr[4];
    bool has_prev = false;
    for (size_t i = 0; i < list->count; i++) {
        const fnr_http_header_t &h = list->headers[i];
        text_t name{h.name, h.name_len};
        text_t value{h.value, h.value_len};
        upper = upper || has_upper(name);
        if (name.is(":method")) {
            is_connect = value.is("CONNECT");
        } else if (name.is(":protocol")) {
            protocol = value;
            is_connect_ip = value.is("connect-ip");
        } else if (name.is(":scheme")) {
            scheme = value.is("https");
        } else if (name.is(":path")) {
            path_text = value;
            path = value.is(kConnectIpPath);
        } else if (name.is(":authority")) {
            authority = value.n > 0;
        } else if (name.is("capsule-protocol")) {
            capsule = value.is("?1");
        } else if (name.is("authorization")) {
            if (value.n >= 8 && memcmp(value.p, "Bearer ", 7) == 0) {
                key = text_t{value.p + 7, value.n - 7};
            }
        } else if (name.is("x-user")) {
            if (value.n > 0) {
                hint = value;
            }
        } else if (name.is("halyx-reorder")) {
            reorder = value.is("v1");
        } else if (name.is("halyx-prev-addr")) {
            has_prev = parse_prev_addr(value.p, value.n, prev_addr);
        }
    }
    if (upper) {
        // RFC 9114 4.2: a field name with an upper-case letter makes the request malformed.
        server_log_limited(s, &s->request_warn, HALYX_LOG_WARN, "rejecting request: a field name holds an upper-case letter (user=%s)", ss->user);
        refuse(req, "400");
        return 0;
    }
    if (!is_connect) {
        refuse(req, "501");
        return 0;
    }
    if (!is_connect_ip) {
        // "halyx-tcp" goes to the TCP lane's relay while the hybrid lane is on; otherwise it is
        // answered like any protocol the server does not speak.
        if (protocol.is("halyx-tcp") && s->cfg.hybrid.enabled != 0) {
            req->kind = kKindConnectTcp;
            connect_tcp_request_headers_t ch{};
            ch.path = path_text.p;
            ch.path_len = path_text.n;
            ch.key = reinterpret_cast<const uint8_t *>(key.p);
            ch.key_len = key.n;
            return connect_tcp_on_request(s, req, req->request, &ch);
        }
        refuse(req, "501");
        return 0;
    }
    if (!scheme || !path || !authority || !capsule) {
        // A malformed request: refused on its own stream, the connection stays.
        server_log_limited(s, &s->request_warn, HALYX_LOG_WARN,
                     "rejecting CONNECT-IP: missing or wrong headers (scheme=%d path=%d authority=%d capsule=%d "
                     "user=%s)",
                     scheme ? 1 : 0, path ? 1 : 0, authority ? 1 : 0, capsule ? 1 : 0, ss->user);
        refuse(req, "400");
        return 0;
    }
    if (ss->tunnel_request != nullptr || ss->ipv4[0] != 0 || ss->ipv4[1] != 0 || ss->ipv4[2] != 0 ||
        ss->ipv4[3] != 0) {
        server_log_limited(s, &s->request_warn, HALYX_LOG_WARN,
                           "rejecting CONNECT-IP: this connection already has a tunnel (user=%s)", ss->user);
        refuse(req, "409");
        return 0;
    }
    req->kind = kKindConnectIp;
    if (reorder) {
        ss->stamping = 1;
    }

    if (server_auth_required(s) != 0) {
        char identity[HALYX_CFG_NAME_LEN];
        if (!server_request_key_ok(req, reinterpret_cast<const uint8_t *>(key.p), key.n, identity, sizeof(identity))) {
            refuse_and_close(req, "403");
            return 0;
        }
        ss->connected_us = server_now_us();
        ss->user_proven = strcmp(identity, kServerGlobalIdentity) != 0 ? 1 : 0;
        if (strcmp(identity, kServerGlobalIdentity) == 0 && hint.p != nullptr) {
            if (server_user_hint_ok(s, hint.p, hint.n)) {
                memcpy(ss->user, hint.p, hint.n);
                ss->user[hint.n] = '\0';
            } else {
                server_log(s, HALYX_LOG_WARN,
                           "ignoring x-user hint: not a valid user name, or a user with a key of their own");
                snprintf(ss->user, sizeof(ss->user), "%s", identity);
            }
        } else {
            snprintf(ss->user, sizeof(ss->user), "%s", identity);
        }
        server_log(s, HALYX_LOG_INFO, "client authenticated successfully (user=%s)", ss->user);
    }
    server_log(s, HALYX_LOG_INFO, "Extended CONNECT for connect-ip received (user=%s)", ss->user);
    if (reorder) {
        server_log(s, HALYX_LOG_INFO, "client advertised halyx-reorder (user=%s)", ss->user);
    }

    bool pinned_user = ss->user[0] != '\0' && server_pin_index(s, ss->user) >= 0;
    bool replaces = pinned_user && s->sessions[s->pins[server_pin_index(s, ss->user)].offset] != nullptr;
    replaces = replaces || own_older_session(s, ss, has_prev ? prev_addr : nullptr) != nullptr;
    if (!replaces && user_sessions(s, ss->user) >= user_session_limit(s)) {
        // One key holder cannot take every slot: her sessions are bounded on their own.
        server_log_limited(s, &s->request_warn, HALYX_LOG_WARN, "max sessions for user reached (%d), rejecting (user=%s)",
                           static_cast<int>(user_session_limit(s)), ss->user);
        refuse_and_close(req, "403");
        return 0;
    }
    if (s->client_count >= s->max_clients && !replaces) {
        server_log_limited(s, &s->request_warn, HALYX_LOG_WARN, "max clients reached (%d), rejecting (user=%s)",
                           static_cast<int>(s->max_clients), ss->user);
        refuse_and_close(req, "403");
        return 0;
    }

    uint8_t addr[4];
    uint32_t offset = 0;
    bool pinned = false;
    if (choose_address(s, ss, has_prev ? prev_addr : nullptr, addr, &offset, &pinned) != 0) {
        server_log_limited(s, &s->request_warn, HALYX_LOG_ERROR, "IP pool exhausted (user=%s)", ss->user);
        refuse(req, "503");
        return 0;
    }
    const bool offer_reorder = s->cfg.reorder.enabled != 0 && ss->reorder_rx != nullptr && ss->stamping != 0;
    const int64_t r = send_reply(req->request, "200", false, true, offer_reorder);
    if (r < 0) {
        server_log(s, HALYX_LOG_ERROR, "send 200 headers: %zd (user=%s)", static_cast<ssize_t>(r), ss->user);
        if (!pinned) {
            addr_pool_release(&s->pool, addr);
        }
        return -1;
    }
    req->reply_sent = 1;
    ss->tunnel_request = req->request;
    ss->stream_id = fnr_h3_request_get_stream_id(req->request);
    memcpy(ss->ipv4, addr, 4);
    if (!send_assignment(req, offset)) {
        if (!pinned) {
            addr_pool_release(&s->pool, addr);
        }
        memset(ss->ipv4, 0, sizeof(ss->ipv4));
        memset(ss->ipv6, 0, sizeof(ss->ipv6));
        ss->has_ipv6 = 0;
        ss->stream_id = 0;
        return -1;
    }
    ss->tunnel_up = 1;
    server_table_put(s, offset, ss);
    server_log(s, HALYX_LOG_INFO, "MASQUE tunnel established (stream_id=%lu, clients=%d user=%s)",
               static_cast<unsigned long>(ss->stream_id), static_cast<int>(s->client_count), ss->user);
    if (s->cbs.client_tunnel_up != nullptr) {
        halyx_tunnel_config_t tc{};
        tc.struct_size = sizeof(tc);
        memcpy(tc.addr, ss->ipv4, 4);
        tc.prefix = 32;
        memcpy(tc.peer, s->pool.base, 4);
        tc.peer_prefix = static_cast<uint8_t>(s->pool.prefix_len);
        tc.mtu = static_cast<uint32_t>(client_mtu(s, ss));
        if (ss->has_ipv6 != 0) {
            memcpy(tc.addr6, ss->ipv6, 16);
            tc.prefix6 = static_cast<uint8_t>(s->pool.prefix6_len);
            tc.has_ipv6 = 1;
        }
        s->cbs.client_tunnel_up(&tc, offset, s->user);
    }
    return 0;
}

void path_label_update(server_session_t *ss, uint64_t path_id, const char *iface, uint32_t w, uint64_t d)
{
    halyx_server_t *s = ss->server;
    server_path_label_t *lb = nullptr;
    bool fresh = false;
    for (uint32_t i = 0; i < ss->label_count; i++) {
        if (strncmp(ss->labels[i].iface, iface, sizeof(ss->labels[i].iface)) == 0) {
            lb = &ss->labels[i];
        }
    }
    if (lb == nullptr) {
        if (ss->label_count >= kServerPathLabels) {
            server_log_limited(s, &ss->capsule_log, HALYX_LOG_WARN, "path_label table full: user=%s iface=%s", ss->user,
                               iface);
            return;
        }
        lb = &ss->labels[ss->label_count++];
        memset(lb, 0, sizeof(*lb));
        snprintf(lb->iface, sizeof(lb->iface), "%s", iface);
        fresh = true;
    }
    lb->path_id = path_id;
    lb->bound = 1;
    server_log_limited(s, &ss->capsule_log, HALYX_LOG_INFO,
                       "path_label: user=%s iface=%s path_id=%lu client_weight=%u client_dscp_mask=%lu", ss->user,
                       iface, static_cast<unsigned long>(path_id), w, static_cast<unsigned long>(d));
    if (fresh) {
        const halyx_config_path_policy_t &pp = s->cfg.path_policy;
        for (int i = 0; i < s->cfg.path_policy_count; i++) {
            if (strncmp(pp.user[i], ss->user, HALYX_CFG_NAME_LEN) == 0 &&
                strncmp(pp.iface[i], iface, HALYX_CFG_IFACE_LEN) == 0) {
                if (pp.has_weight[i] != 0) {
                    lb->weight = static_cast<uint32_t>(pp.weight[i]);
                    lb->has_weight = lb->weight_pinned = 1;
                }
                if (pp.has_dscp[i] != 0) {
                    lb->dscp_mask = pp.dscp_mask[i];
                    lb->has_dscp = lb->dscp_pinned = 1;
                }
                server_log(s, HALYX_LOG_INFO, "path_policy: user=%s iface=%s weight=%u dscp_mask=%lu applied",
                           ss->user, iface, lb->weight, static_cast<unsigned long>(lb->dscp_mask));
                break;
            }
        }
    }
    if (s->cfg.sync_path_labels != 0) {
        if (w != 0 && lb->weight_pinned == 0) {
            lb->weight = w;
            lb->has_weight = 1;
        }
        if (d != 0 && lb->dscp_pinned == 0) {
            lb->dscp_mask = d;
            lb->has_dscp = 1;
        }
    }
    (void)server_apply_label(s, ss, lb);
    server_push_path_label(s, ss, lb);
}

// ADDRESS_REQUEST: each requested entry is answered with the session's address of its version
// (RFC 9484 4.7.2), or with the all-zero address of the maximum length when the server has none
// of that version; all in one ADDRESS_ASSIGN.
void answer_address_request(server_request_t *req, const uint8_t *value, size_t len)
{
    server_session_t *ss = req->session;
    halyx_server_t *s = ss->server;
    uint8_t out[64];
    size_t out_len = 0;
    size_t at = 0;
    while (at < len) {
        uint64_t id = 0;
        uint8_t ver = 0;
        uint8_t addr[16];
        size_t alen = 0;
        uint8_t plen = 0;
        size_t used = 0;
        if (fnr_masque_addr_entry_decode(value + at, len - at, &id, &ver, addr, &alen, &plen, &used) != 0 || id == 0) {
            return;
        }
        at += used;
        server_log_limited(s, &ss->capsule_log, HALYX_LOG_INFO, "ADDRESS_REQUEST: req_id=%lu ipv%d (user=%s)", static_cast<unsigned long>(id),
                     static_cast<int>(ver), ss->user);
        const uint8_t none[16] = {};
        const uint8_t *mine = ver == 6 ? (ss->has_ipv6 != 0 ? ss->ipv6 : none) : ss->ipv4;
        size_t n = 0;
        if (fnr_masque_addr_entry_encode(out + out_len, sizeof(out) - out_len, &n, id, ver, mine,
                                         ver == 6 ? 128 : 32) != 0) {
            break;   // no room for more entries in one answer
        }
        out_len += n;
    }
    if (out_len > 0) {
        int enc = 0;
        int64_t sent = 0;
        (void)send_capsule(req, FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, out, out_len, &enc, &sent);
    }
}

bool on_capsule(void *user, uint64_t type, const uint8_t *value, size_t len)
{
    auto *req = static_cast<server_request_t *>(user);
    server_session_t *ss = req->session;
    if (type == FNR_MASQUE_CAPSULE_ADDRESS_REQUEST) {
        if (ss->tunnel_up == 0) {
            return true;
        }
        answer_address_request(req, value, len);
    } else if (type == FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT) {
        uint64_t pid = 0;
        char name[16];
        uint32_t w = 0;
        uint64_t d = 0;
        if (path_label_decode(value, len, &pid, name, sizeof(name), &w, &d) == 0) {
            path_label_update(ss, pid, name, w, d);
        }
    }
    return true;
}

void discard_body(fnr_h3_request_t *h3r)
{
    uint8_t buf[4096];
    for (;;) {
        uint8_t fin = 0;
        int64_t n = fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin);
        if (n <= 0 || fin != 0) {
            return;
        }
    }
}

// Reads the capsules that arrived; true when the client's side of the stream has ended.
bool read_capsules(server_request_t *req)
{
    server_session_t *ss = req->session;
    uint8_t buf[4096];
    for (;;) {
        uint8_t fin = 0;
        int64_t n = fnr_h3_request_recv_body(req->request, buf, sizeof(buf), &fin);
        if (n <= 0) {
            return fin != 0;
        }
        if (capsule_reader_feed(&req->caps, buf, static_cast<size_t>(n), on_capsule, req) < 0) {
            server_log_limited(ss->server, &ss->capsule_log, HALYX_LOG_ERROR, "server capsule buffer overflow (user=%s)",
                               ss->user);
            return false;
        }
        if (fin != 0) {
            return true;
        }
    }
}

// The end of the stream that carries a session's tunnel (its FIN, a reset, its close) ends the
// tunnel; other requests' ends do not.
void end_tunnel_of(server_request_t *req, fnr_h3_request_t *h3r, const char *how)
{
    server_session_t *ss = req->session;
    if (ss != nullptr && h3r != nullptr && ss->tunnel_request == h3r) {
        server_end_tunnel(ss->server, ss, how);
    }
}

}  // namespace

bool server_request_key_ok(void *request_ctx, const uint8_t *key, size_t len, char *identity, size_t size)
{
    auto *req = static_cast<server_request_t *>(request_ctx);
    server_session_t *ss = req != nullptr ? req->session : nullptr;
    if (ss == nullptr) {
        return false;
    }
    halyx_server_t *s = ss->server;
    if (server_auth_required(s) == 0) {
        snprintf(identity, size, "%s", kServerGlobalIdentity);
        server_session_authenticated(ss);
        return true;
    }
    if (ss->key_refused != 0) {
        // The requests a peer stacked behind a refused one are not further guesses: the
        // connection had its one try.
        return false;
    }
    if (key != nullptr && server_auth_check_psk(s, key, len, identity, size) == 0) {
        server_session_authenticated(ss);
        return true;
    }
    ss->key_refused = 1;
    auth_failed(s, ss, key != nullptr ? len : 0);
    return false;
}

void server_request_close_connection(void *request_ctx)
{
    auto *req = static_cast<server_request_t *>(request_ctx);
    if (req != nullptr && req->session != nullptr) {
        server_request_close(req->session->server, req->session);
    }
}

int64_t server_reply_status(fnr_h3_request_t *h3r, int code, bool fin)
{
    char status[8];
    snprintf(status, sizeof(status), "%03d", code);
    return send_reply(h3r, status, fin, false, false);
}

void **server_request_flow_slot(void *request_ctx)
{
    auto *req = static_cast<server_request_t *>(request_ctx);
    return req == nullptr || req->session == nullptr ? nullptr : &req->flow;
}

uint32_t *server_session_flow_count(void *request_ctx)
{
    auto *req = static_cast<server_request_t *>(request_ctx);
    return req == nullptr || req->session == nullptr ? nullptr : &req->session->flow_count;
}

int server_cb_h3_request_create(fnr_h3_request_t *h3r, void *)
{
    auto *req = static_cast<server_request_t *>(calloc(1, sizeof(server_request_t)));
    if (req == nullptr) {
        return -1;
    }
    void *cu = fnr_h3_request_get_conn_user_data(h3r);
    if (cu != nullptr && *static_cast<const uint32_t *>(cu) == kServerSessionMagic) {
        req->session = static_cast<server_session_t *>(cu);
    }
    req->request = h3r;
    fnr_h3_request_set_user_data(h3r, req);
    return 0;
}

int server_cb_h3_request_close(fnr_h3_request_t *h3r, void *user)
{
    auto *req = static_cast<server_request_t *>(user);
    if (req == nullptr) {
        return 0;
    }
    server_session_t *ss = req->session;
    if (req->kind == kKindConnectTcp && req->flow != nullptr && ss != nullptr) {
        connect_tcp_on_stream_closed(ss->server, req, h3r);
    }
    // Only the request that carries the tunnel takes it down; a refused second request does not.
    end_tunnel_of(req, h3r, nullptr);
    unhold(req);
    capsule_reader_free(&req->caps);
    free(req);
    return 0;
}

int server_cb_h3_request_read(fnr_h3_request_t *h3r, uint32_t flags, void *user)
{
    auto *req = static_cast<server_request_t *>(user);
    if (req == nullptr) {
        return -1;
    }
    if (req->held != 0) {
        return 0;
    }
    if (req->kind == kKindNone && req->session != nullptr && req->session->handshake_done == 0 &&
        (flags & FNR_H3_READ_HEADER) != 0) {
        hold(req);
        return 0;
    }
    if ((flags & FNR_H3_READ_HEADER) != 0) {
        if (req->kind != kKindNone) {
            uint8_t fin = 0;
            (void)fnr_h3_request_recv_headers(h3r, &fin);   // a trailer-like second section: ignored
        } else {
            const int rc = handle_headers(req);
            if (rc != 0) {
                return rc;
            }
        }
    }
    if (req->kind == kKindConnectTcp && req->session != nullptr) {
        if ((flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN)) != 0) {
            connect_tcp_on_stream_readable(req->session->server, req, h3r);
        }
        return 0;
    }
    if ((flags & FNR_H3_READ_BODY) != 0) {
        if (req->kind == kKindConnectIp && req->session != nullptr) {
            if (read_capsules(req)) {
                end_tunnel_of(req, h3r, "FIN from the client");
            }
        } else {
            discard_body(h3r);
        }
    }
    if ((flags & FNR_H3_READ_EMPTY_FIN) != 0) {
        end_tunnel_of(req, h3r, "FIN from the client");
    }
    return 0;
}

int server_cb_h3_request_write(fnr_h3_request_t *, void *user)
{
    auto *req = static_cast<server_request_t *>(user);
    if (req != nullptr && req->kind == kKindConnectTcp && req->session != nullptr) {
        connect_tcp_on_stream_writable(req->session->server, req);
    }
    return 0;
}

void server_cb_h3_request_closing(fnr_h3_request_t *h3r, uint64_t, void *user)
{
    auto *req = static_cast<server_request_t *>(user);
    if (req != nullptr && req->kind == kKindConnectTcp && req->flow != nullptr && req->session != nullptr) {
        connect_tcp_on_stream_reset(req->session->server, req);
    }
    if (req != nullptr) {
        end_tunnel_of(req, h3r, "stream reset");
    }
}

void server_session_handshake_done(server_session_t *ss)
{
    ss->handshake_done = 1;
    while (ss->held != nullptr) {
        auto *req = static_cast<server_request_t *>(ss->held);
        unhold(req);
        if (server_cb_h3_request_read(req->request, FNR_H3_READ_HEADER | FNR_H3_READ_BODY, req) < 0) {
            (void)fnr_h3_conn_close(ss->server->engine, &ss->cid);
            return;
        }
    }
}

int server_auth_required(const halyx_server_t *s)
{
    // A server without keys requires authentication too, unless it was explicitly configured
    // as an open server: then no request passes until a user is added.
    return (s->cfg.auth_key[0] != '\0' || s->cfg.user_count > 0 || s->cfg.allow_open_server == 0) ? 1 : 0;
}

int server_auth_check_psk(const halyx_server_t *s, const uint8_t *key, size_t len, char *identity, size_t size)
{
    if (identity != nullptr && size > 0) {
        identity[0] = '\0';
    }
    if (key == nullptr) {
        return -1;
    }
    const bool global = s->cfg.auth_key[0] != '\0';
    if (!global && s->cfg.user_count == 0) {
        return -1;
    }
    // Every configured key is compared, whatever matched before, so the time taken does not tell
    // which key (or whether the global key) came close.
    int global_match = 0;
    int user_match = -1;
    if (global) {
        const char *g = s->cfg.auth_key;
        global_match = key_equal(key, len, reinterpret_cast<const uint8_t *>(g), strlen(g)) == 0 ? 1 : 0;
    }
    for (int i = 0; i < s->cfg.user_count; i++) {
        const char *k = s->cfg.users.key[i];
        const size_t kl = strnlen(k, HALYX_CFG_KEY_LEN);
        const int eq = kl > 0 && key_equal(key, len, reinterpret_cast<const uint8_t *>(k), kl) == 0 ? 1 : 0;
        user_match = (user_match < 0 && eq != 0) ? i : user_match;
    }
    if (global_match == 0 && user_match < 0) {
        return -1;
    }
    if (identity != nullptr && size > 0) {
        snprintf(identity, size, "%s", global_match != 0 ? kServerGlobalIdentity : s->cfg.users.name[user_match]);
    }
    return 0;
}

bool server_user_hint_ok(const halyx_server_t *s, const char *hint, size_t len)
{
    if (hint == nullptr || len == 0 || len >= HALYX_CFG_NAME_LEN || !config_valid_user_name(hint, len)) {
        return false;
    }
    if (len == strlen(kServerGlobalIdentity) && memcmp(hint, kServerGlobalIdentity, len) == 0) {
        return false;
    }
    for (int i = 0; i < s->cfg.user_count; i++) {
        const char *n = s->cfg.users.name[i];
        if (strlen(n) == len && memcmp(n, hint, len) == 0 && s->cfg.users.key[i][0] != '\0') {
            return false;
        }
    }
    return true;
}

void server_push_path_label(halyx_server_t *s, server_session_t *ss, const server_path_label_t *lb)
{
    if (s->cfg.push_path_labels == 0 || ss->tunnel_request == nullptr || ss->tunnel_up == 0) {
        return;
    }
    uint32_t w = 0;
    uint64_t d = 0;
    if (lb->weight_pinned != 0) {
        w = lb->weight;
        d = lb->dscp_pinned != 0 ? lb->dscp_mask : 0;
    } else if (lb->dscp_pinned != 0) {
        d = lb->dscp_mask;
    } else {
        return;
    }
    uint8_t payload[kPathLabelMax];
    const int pl = path_label_encode(payload, sizeof(payload), 0, lb->iface, w, d);
    uint8_t buf[52];
    size_t n = 0;
    const int enc = pl < 0 ? -1
                           : fnr_masque_capsule_encode(buf, sizeof(buf), &n, FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER,
                                                       payload, static_cast<size_t>(pl));
    if (enc != 0) {
        server_log(s, HALYX_LOG_WARN, "path_label push capsule encode failed: %d (user=%s)", enc, ss->user);
        return;
    }
    const int64_t sent = fnr_h3_request_send_body(ss->tunnel_request, buf, n, 0);
    if (sent != static_cast<int64_t>(n)) {
        server_log_limited(s, &ss->capsule_log, HALYX_LOG_WARN, "path_label push send failed: user=%s iface=%s ret=%d",
                           ss->user, lb->iface, static_cast<int>(sent));
        return;
    }
    server_log_limited(s, &ss->capsule_log, HALYX_LOG_INFO, "pushed path_label: user=%s iface=%s weight=%u dscp_mask=%lu",
                       ss->user, lb->iface, w, static_cast<unsigned long>(d));
}
