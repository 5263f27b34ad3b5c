// The client's tunnel protocol: the CONNECT-IP request (RFC 9484) with its headers and pre-shared
// key, the reply's ":status" rules, the capsule reader (ADDRESS_ASSIGN, ROUTE_ADVERTISEMENT, the
// server's path-label push), tunnel ready with its MTU rules, and the two packet paths: the uplink
// (TUN -> HTTP/3 datagram: source check, lane choice, reorder stamp, too-big answered with ICMP)
// and the downlink (HTTP/3 datagram -> TUN).
//
// Back-pressure: a datagram send refused for a full queue drops that packet (counted as dropped,
// not sent), pauses TUN reading and waits for the datagram write notice. The pause belongs to the
// connection attempt: it is cleared when an attempt starts and when its record is freed.
//
// A tunnel that does not come up is not waited for: a refused reply (non-200, malformed status,
// request closed without a 200), or no IPv4 address within HALYX_CLIENT_SETUP_TIMEOUT_US after the
// handshake, reports tunnel_closed once and closes the QUIC connection, whose close notice then
// reconnects with backoff (or ends in CLOSED when reconnection is off).
#include <arpa/inet.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_masque.h"
#include "tunnel/client.h"
#include "tunnel/icmp_error.h"
#include "tunnel/path_label.h"
#include "tunnel/pkt_hints.h"
#include "tunnel/reorder.h"
#include "tunnel/udp_batch.h"

namespace {

// The stack's callbacks hand back the user pointer untyped. The cast is unchecked, so it is valid
// only for callbacks registered with a tunnel, not for request callbacks, whose user pointer is a
// client_request_t.
client_tunnel_t *tunnel_of(void *user)
{
    return static_cast<client_tunnel_t *>(user);
}

// Milliseconds on the monotonic clock, so a step of the wall clock cannot stretch or shorten the
// ICMP rate window that answer_too_big measures with it.
int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Refuses the tunnel on this connection: one tunnel_closed, then the connection closes so the
// reconnect backoff takes over (the client never sits in AUTHENTICATING behind keep-alives).
void refuse_tunnel(client_tunnel_t *t, int status, int code)
{
    halyx_client_t *c = t->client;
    // Several ways lead here for one tunnel: a bad reply, the setup timeout and the request's
    // close callback. Once a closure has been reported, the later ones stop at this check.
    if (t->closed_reported)
        return;
    client_log(c, HALYX_LOG_WARN, "CONNECT-IP request failed (status=%d) → tunnel_closed(%d)", status, code);
    client_report_tunnel_closed(t, code);
    // During shutdown the closure is still reported, but the connection is left to the shutdown in
    // progress.
    if (!c->shutting_down)
        client_close_connection(c);
}

// Appends one header and advances the count. Only pointers are stored, so name and value must stay
// alive until the list has been sent. There is no bounds check here: the caller's array must have
// room.
void add_header(fnr_http_header_t *h, size_t *n, const char *name, const char *value, uint8_t flags = 0)
{
    h[*n] = fnr_http_header_t{name, strlen(name), value, strlen(value), flags, 0, 0, nullptr};
    (*n)++;
}

// Builds and sends the Extended CONNECT. On failure it only logs or returns. The caller armed the
// setup deadline beforehand, so a request that never left still ends in client_check_setup_timeout
// instead of hanging.
void client_send_connect_ip(client_tunnel_t *t)
{
    halyx_client_t *c = t->client;
    auto *rec = static_cast<client_request_t *>(calloc(1, sizeof(client_request_t)));
    if (rec == nullptr)
        return;
    // The record is the user pointer of the request's callbacks. Once the request exists,
    // cb_h3_request_close frees the record; the free below covers only the case where no request
    // was created.
    rec->tunnel = t;
    rec->kind = CLIENT_REQ_TUNNEL;
    rec->req = fnr_h3_request_create(c->engine, &t->cid, nullptr, rec);
    if (rec->req == nullptr) {
        client_log(c, HALYX_LOG_ERROR, "fnr_h3_request_create failed");
        free(rec);
        return;
    }
    t->request = rec->req;
    t->request_rec = rec;

    char authority[HALYX_CFG_HOST_LEN + 16];
    snprintf(authority, sizeof authority, "%s:%d", c->cfg.server_host, c->cfg.server_port);
    // "Bearer " takes 7 bytes and the terminating NUL one, which makes the 8 added to the key
    // length.
    char bearer[HALYX_CFG_KEY_LEN + 8];
    char prev[INET_ADDRSTRLEN];
    // Ten is the exact maximum: six fixed headers plus authorization, x-user, halyx-reorder and
    // halyx-prev-addr. Another header needs a larger array.
    fnr_http_header_t h[10];
    size_t n = 0;
    add_header(h, &n, ":method", "CONNECT");
    add_header(h, &n, ":protocol", "connect-ip");
    add_header(h, &n, ":scheme", "https");
    add_header(h, &n, ":authority", authority);
    // The two wildcards stand for target and IP protocol in the CONNECT-IP path template: the
    // tunnel is asked for without limiting either.
    add_header(h, &n, ":path", "/.well-known/masque/ip/*/*/");
    // "?1" is the structured-field form of boolean true, by which RFC 9297 announces that the
    // stream carries capsules.
    add_header(h, &n, "capsule-protocol", "?1");
    if (c->cfg.auth_key[0] != 0) {
        snprintf(bearer, sizeof bearer, "Bearer %s", c->cfg.auth_key);
        // RFC 9204 section 7.1: a credential never enters the dynamic table, where a peer sharing
        // the connection could probe it.
        add_header(h, &n, "authorization", bearer, FNR_HTTP_HEADER_FLAG_NEVER_INDEX);
        if (c->cfg.insecure)
            client_log(c, HALYX_LOG_WARN,
                       "insecure mode: sending the pre-shared key to a server whose certificate was not verified");
    }
    if (c->cfg.auth_username[0] != 0)
        add_header(h, &n, "x-user", c->cfg.auth_username);
    // Reordering is offered only when the receive engine exists. Without that engine cb_dgram_read
    // drops stamped packets, so a server that took up the offer would be sending into nothing.
    if (c->cfg.reorder.enabled && t->reorder_rx != nullptr)
        add_header(h, &n, "halyx-reorder", "v1");
    // The address of the previous tunnel: a server that still holds our old session gives it
    // back, and the flows through the tunnel survive the reconnect.
    if (c->has_prev_addr4 && inet_ntop(AF_INET, c->prev_addr4, prev, sizeof prev) != nullptr)
        add_header(h, &n, "halyx-prev-addr", prev);
    fnr_http_headers_t list{h, n, n, 0};
    int64_t r = fnr_h3_request_send_headers(rec->req, &list, 0);
    // The header list points into this buffer, so it may be cleared only after the send call has
    // used it.
    memset(bearer, 0, sizeof bearer);
    if (r < 0) {
        client_log(c, HALYX_LOG_ERROR, "send Extended CONNECT: %zd", (ssize_t)r);
        // The record is detached from the tunnel before the close. cb_h3_request_close then finds
        // no tunnel, reports no refusal and just frees the record. The setup deadline still ends
        // the attempt.
        t->request = nullptr;
        t->request_rec = nullptr;
        rec->tunnel = nullptr;
        (void)fnr_h3_request_close(rec->req);
        return;
    }
    // Datagrams are addressed by this stream ID: send_datagram frames with it, cb_dgram_read
    // compares against it, and the payload room is computed from it.
    t->connect_stream_id = fnr_h3_request_get_stream_id(rec->req);
    client_log(c, HALYX_LOG_INFO, "Extended CONNECT sent (stream_id=%lu)", (unsigned long)t->connect_stream_id);
}

// Exact comparison by length and bytes, since header strings come with a length. It is
// case-sensitive, which fits HTTP/3, where field names are lower case.
bool name_is(const fnr_http_header_t &h, const char *name)
{
    size_t n = strlen(name);
    return h.name_len == n && memcmp(h.name, name, n) == 0;
}

// Walks one header block and lets the first final :status decide. Interim 1xx replies change
// nothing, 200 sets got_200, and any other or malformed status refuses the tunnel. A null list is
// treated as empty.
void client_check_response(client_tunnel_t *t, const fnr_http_headers_t *list)
{
    halyx_client_t *c = t->client;
    bool this_is_200 = false;
    bool reorder = false;
    for (size_t i = 0; list != nullptr && i < list->count; i++) {
        const fnr_http_header_t &h = list->headers[i];
        if (name_is(h, ":status")) {
            // Evaluated for each :status, so a second one in the same block also counts as a
            // duplicate. A 200 followed by a 403 leaves the tunnel accepted; a 403 followed by a
            // 200 leaves it refused.
            bool seen = t->got_200 || t->closed_reported;
            int st = client_status_code(h.value, h.value_len);
            if (st >= 0) {
                if (st >= 100 && st <= 199) {
                    client_log(c, HALYX_LOG_INFO, "tunnel interim status=%d, awaiting final response", st);
                } else if (seen) {
                    client_log(c, HALYX_LOG_WARN, "tunnel duplicate :status %d ignored", st);
                } else if (st == 200) {
                    t->got_200 = 1;
                    this_is_200 = true;
                    client_log(c, HALYX_LOG_INFO, "tunnel 200 OK");
                } else {
                    client_log(c, HALYX_LOG_WARN, "tunnel non-200 status=%d", st);
                    refuse_tunnel(t, st, client_refused_code(st));
                }
            } else if (seen) {
                client_log(c, HALYX_LOG_WARN, "tunnel duplicate :status %d ignored", -1);
            } else {
                client_log(c, HALYX_LOG_WARN, "tunnel malformed :status");
                refuse_tunnel(t, 0, HALYX_ERR_PROTOCOL);
            }
        } else if (name_is(h, "halyx-reorder") && h.value_len == 2 && memcmp(h.value, "v1", 2) == 0) {
            reorder = true;
        }
    }
    // Decided after the loop because halyx-reorder may stand before or after :status in the list.
    // It counts only in the block that carried the accepted 200, so the header on an interim reply
    // does not turn stamping on.
    if (this_is_200 && reorder) {
        t->tx_stamping = 1;
        client_log(c, HALYX_LOG_INFO, "peer advertised halyx-reorder; TX stamping enabled");
    }
}

// Takes the first address of each family and ignores later ones, in this capsule or a following
// one, so the address does not change under a running tunnel. A malformed entry ends the walk but
// keeps what was read before it.
void apply_address_assign(client_tunnel_t *t, const uint8_t *v, size_t len)
{
    halyx_client_t *c = t->client;
    size_t off = 0;
    while (off < len) {
        uint64_t rid = 0;
        uint8_t ver = 0, prefix = 0;
        uint8_t addr[16];
        size_t alen = 0, used = 0;
        // An entry that consumed no bytes also ends the loop; otherwise off would not advance and
        // the loop would not end.
        if (fnr_masque_addr_entry_decode(v + off, len - off, &rid, &ver, addr, &alen, &prefix, &used) != 0 ||
            used == 0)
            break;
        off += used;
        if (ver == 4 && !t->v4.set) {
            t->v4.set = 1;
            memcpy(t->v4.addr, addr, 4);
            // Kept in the client rather than the tunnel, so it outlives this attempt and the next
            // request can ask for the same address in halyx-prev-addr.
            memcpy(c->prev_addr4, addr, 4);
            c->has_prev_addr4 = 1;
            t->v4.prefix = prefix;
            client_log(c, HALYX_LOG_INFO, "ADDRESS_ASSIGN: IPv4 %d.%d.%d.%d/%d", addr[0], addr[1], addr[2], addr[3],
                       prefix);
        } else if (ver == 6 && !t->v6.set) {
            t->v6.set = 1;
            memcpy(t->v6.addr, addr, 16);
            t->v6.prefix = prefix;
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, addr, text, sizeof text);
            client_log(c, HALYX_LOG_INFO, "ADDRESS_ASSIGN: IPv6 %s/%d", text, prefix);
        }
    }
}

// Applies a weight and DSCP mask pushed by the server to the local path whose interface has the
// given name. A value of 0 means no change for that field, so a label with weight 5 and mask 0
// changes only the weight.
void adopt_pushed_label(client_tunnel_t *t, const uint8_t *v, size_t len)
{
    halyx_client_t *c = t->client;
    uint64_t path_id = 0, mask = 0;
    uint32_t weight = 0;
    char name[HALYX_IFACE_LEN];
    if (path_label_decode(v, len, &path_id, name, sizeof name, &weight, &mask) != 0)
        return;
    for (int i = 0; i < c->path_count; i++) {
        path_slot_t *s = &c->paths[i];
        if (strcmp(s->iface, name) != 0)
            continue;
        if (weight != 0) {
            // The slot is updated even when it has no QUIC path yet. The engine is told only when
            // there is a path ID to name.
            s->weight = weight;
            if (s->has_quic_path)
                (void)fnr_conn_set_path_weight(c->engine, &t->cid, s->quic_path_id, weight);
        }
        if (mask != 0) {
            s->dscp_mask = mask;
            if (s->has_quic_path)
                (void)fnr_conn_set_path_dscp_mask(c->engine, &t->cid, s->quic_path_id, mask);
        }
        client_log(c, HALYX_LOG_INFO, "adopted server-pushed path_label: iface=%s weight=%u dscp_mask=%lu", name,
                   weight, (unsigned long)mask);
        return;
    }
    client_log(c, HALYX_LOG_DEBUG, "server-pushed path_label for unknown iface=%s (ignored)", name);
}

// One whole capsule of the tunnel request; false once the request was closed for an invalid
// route advertisement (reading stops).
bool on_capsule(void *user, uint64_t type, const uint8_t *value, size_t vlen)
{
    auto *rec = static_cast<client_request_t *>(user);
    client_tunnel_t *t = rec->tunnel;
    halyx_client_t *c = t->client;
    // Addresses are only recorded here. The tunnel is brought up by client_read_capsules after the
    // reading loop, not from inside the capsule callback.
    if (type == FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN) {
        apply_address_assign(t, value, vlen);
    } else if (type == FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT) {
        if (fnr_masque_route_adv_validate(value, vlen) != 0) {
            client_log(c, HALYX_LOG_ERROR, "ROUTE_ADVERTISEMENT validation failed");
            // Cleared before the close, so later callbacks that compare t->request with their own
            // request no longer take this one for the live tunnel stream.
            t->request = nullptr;
            (void)fnr_h3_request_close(rec->req);
            return false;
        }
    } else if (type == FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER && c->cfg.push_path_labels) {
        adopt_pushed_label(t, value, vlen);
    }
    // Capsules of any other type are passed over without an error, as RFC 9297 requires for
    // unknown types. A pushed path label is passed over in the same way when the configuration
    // does not allow it.
    return true;
}

// Runs after each round of capsule reading and does its work once per connection: it waits for an
// IPv4 address and returns when the state already shows a ready tunnel. It then fixes the MTU,
// derives the tunnel subnets, creates the TCP lane if wanted and hands the configuration to the
// host.
void tunnel_ready(client_tunnel_t *t)
{
    halyx_client_t *c = t->client;
    if (!t->v4.set || c->state == HALYX_STATE_TUNNEL_READY || c->state == HALYX_STATE_ESTABLISHED)
        return;
    client_mtu_in_t in{};
    in.mss = t->dgram_mss;
    // An MSS of 0 means the size is not known, and the room is then passed as 0 rather than
    // computed.
    in.room = t->dgram_mss != 0 ? fnr_masque_datagram_payload_room(t->dgram_mss, t->connect_stream_id) : 0;
    in.has_ipv6 = t->v6.set != 0;
    in.config_mtu = c->cfg.tun_mtu;
    in.reorder = c->cfg.reorder.enabled != 0;
    in.at_ready = true;
    client_mtu_out_t m = client_tunnel_mtu(in);
    if (m.capped)
        client_log(c, HALYX_LOG_DEBUG, "capping MTU %d to config MTU %d", m.negotiated, (int)c->cfg.tun_mtu);
    if (m.config_too_big)
        client_log(c, HALYX_LOG_WARN, "config MTU %d exceeds negotiated MTU %d, using %d", (int)c->cfg.tun_mtu,
                   m.negotiated, m.negotiated);
    // The address stays recorded, but the flag keeps it out of the configuration given to the host
    // and makes the uplink drop IPv6 packets.
    if (t->v6.set && !m.ipv6_usable) {
        t->ipv6_unusable = 1;
        client_log(c, HALYX_LOG_WARN,
                   "IPv6 disabled on this tunnel: MTU %d is below the IPv6 minimum of 1280 bytes (RFC 9484 section "
                   "10.1)",
                   m.mtu);
    }

    // A reference into the client's configuration, not a copy: the subnets and the defaults filled
    // in below stay there after this tunnel is gone. The subnets are therefore zeroed first, so
    // those of an earlier tunnel do not remain.
    halyx_hybrid_config_t &hy = c->cfg.hybrid;
    memset(&hy.tunnel_net4, 0, sizeof hy.tunnel_net4);
    if (t->v4.prefix > 0) {
        uint8_t p = t->v4.prefix > 24 ? 24 : t->v4.prefix;
        hy.tunnel_net4.ip_version = 4;
        hy.tunnel_net4.prefix_len = p;
        uint32_t a = (uint32_t)t->v4.addr[0] << 24 | (uint32_t)t->v4.addr[1] << 16 | (uint32_t)t->v4.addr[2] << 8 |
                     t->v4.addr[3];
        // For p = 24 the mask is 0xffffffff << 8, which is 0xffffff00. The zero case is split off
        // because shifting a 32-bit value by 32 is undefined.
        a &= p == 0 ? 0 : 0xffffffffu << (32 - p);
        hy.tunnel_net4.addr[0] = (uint8_t)(a >> 24);
        hy.tunnel_net4.addr[1] = (uint8_t)(a >> 16);
        hy.tunnel_net4.addr[2] = (uint8_t)(a >> 8);
        hy.tunnel_net4.addr[3] = (uint8_t)a;
    }
    memset(&hy.tunnel_net6, 0, sizeof hy.tunnel_net6);
    if (t->v6.set && t->v6.prefix >= 1 && t->v6.prefix <= 128) {
        hy.tunnel_net6.ip_version = 6;
        hy.tunnel_net6.prefix_len = t->v6.prefix;
        for (int i = 0; i < 16; i++) {
            // Prefix bits left for byte i. With a /60, byte 6 has 12 left and is kept whole, byte
            // 7 has 4 left and gets 0xff << 4 = 0xf0, and byte 8 has -4 left and is cleared.
            int bits = t->v6.prefix - i * 8;
            uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : (uint8_t)(0xff << (8 - bits));
            hy.tunnel_net6.addr[i] = t->v6.addr[i] & mask;
        }
    }
    if (hy.tcp >= 3) {
        hy.tcp = HALYX_HYBRID_TCP_AUTO;
        client_log(c, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "Tcp");
    }
    if (hy.tcp_max_flows == 0) {
        hy.tcp_max_flows = 256;
        client_log(c, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "TcpMaxFlows");
    }
    if (hy.tcp_connect_timeout_sec == 0) {
        hy.tcp_connect_timeout_sec = 10;
        client_log(c, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "TcpConnectTimeoutSec");
    }
    if (hy.tcp_max_global_flows == 0) {
        hy.tcp_max_global_flows = 4096;
        client_log(c, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "TcpMaxGlobalFlows");
    }
    if constexpr (kClientTcpLane) {
        if (hy.enabled && hy.tcp != HALYX_HYBRID_TCP_RAW) {
            // The lane's user-space end of the TCP flows. Its output goes straight to the TUN and
            // not through client_deliver_in_place, so bytes are counted in the callback. While the
            // TUN is inactive the output is discarded with result 0.
            t->vesk = vesk_ctx_create(
                [](void *u) { return client_now_us(static_cast<halyx_client_t *>(u)); }, c,
                [](void *u, const uint8_t *p, size_t l) {
                    auto *cl = static_cast<halyx_client_t *>(u);
                    if (!cl->tun_active) return 0;
                    cl->bytes_rx += l;   // what the lane hands to the TUN is received traffic too
                    return cl->cbs.tun_output(p, l, cl->user);
                },
                c, (uint32_t)m.mtu);
            if (t->vesk == nullptr) {
                client_log(c, HALYX_LOG_WARN, "vesk ctx create failed; TCP lane disabled (RAW fallback)");
            } else {
                // The connection number sits in the upper 32 bits, so the seed depends on the
                // attempt as well as on the clock.
                uint64_t seed = client_now_us(c) ^ ((uint64_t)c->conn_seq << 32);
                t->lane = tcp_lane_create(&hy, seed, c,
                                          [](void *u) { return client_now_us(static_cast<halyx_client_t *>(u)); }, c);
                if (t->lane == nullptr) {
                    client_log(c, HALYX_LOG_WARN, "tcp_lane alloc failed; TCP lane disabled (RAW fallback)");
                    // vesk and lane exist together or not at all. lane_take tests only t->lane
                    // before it feeds t->vesk, so a vesk without a lane is torn down here.
                    vesk_ctx_free(t->vesk);
                    t->vesk = nullptr;
                } else {
                    vesk_ctx_set_accept(t->vesk, tcp_lane_vesk_accept, t->lane);
                    if (tcp_lane_get_max_flows(t->lane) < hy.tcp_max_flows)
                        client_log(c, HALYX_LOG_WARN, "hybrid: tcp_max_flows %u clamped to %u (vesk pcb pool bound)",
                                   hy.tcp_max_flows, tcp_lane_get_max_flows(t->lane));
                }
            }
        }
    } else if (hy.enabled && hy.tcp != HALYX_HYBRID_TCP_RAW) {
        // The setting is accepted, but without the lane nothing would show that it has no effect.
        client_log(c, HALYX_LOG_WARN, "hybrid: the TCP lane is not part of this build; TCP flows are carried as "
                                      "datagrams (as with [Hybrid] Tcp = raw)");
    }
    // No primary path chosen yet (negative) means slot 0.
    int pi = c->primary < 0 ? 0 : c->primary;
    // A working tunnel proves that its path carries traffic, so a path still validating is moved
    // on as if validation had succeeded. A path in another state is left alone.
    if (pi < c->path_count && c->paths[pi].attached && c->paths[pi].state == PATH_VALIDATING) {
        path_event_ctx_t ctx{PATH_RESULT_OK, 0, PATH_ACTIVE, client_now_us(c)};
        path_on_event(c, &c->paths[pi], PATH_EV_VALIDATION_OK, &ctx);
    }
    // The first path is named to the server like every path made later, so that it can tell the
    // paths apart by their interface (its --status).
    if (pi < c->path_count && c->paths[pi].has_quic_path && c->paths[pi].iface[0] != 0)
        client_announce_path_label(c, c->paths[pi].quic_path_id, c->paths[pi].iface, c->paths[pi].weight,
                                   c->paths[pi].dscp_mask);
    // Disarms the setup timeout. Left set, it would close a working tunnel at the next check after
    // the deadline.
    t->setup_deadline_us = 0;
    // Forgets the MTU last reported, so the next MSS update that yields a nonzero MTU differs from
    // it and reaches mtu_updated.
    c->tun_mtu = 0;
    // The state changes before the host callback, because the host may call
    // halyx_client_set_tun_active from inside it, and that moves to ESTABLISHED only from
    // TUNNEL_READY.
    client_set_state(c, HALYX_STATE_TUNNEL_READY);
    client_log(c, HALYX_LOG_DEBUG, "firing tunnel_config_ready callback");
    halyx_tunnel_config_t tc{};
    tc.struct_size = sizeof tc;
    memcpy(tc.addr, t->v4.addr, 4);
    tc.prefix = t->v4.prefix;
    memcpy(tc.peer, t->v4.addr, 3);
    tc.peer[3] = 1;
    tc.peer_prefix = t->v4.prefix;
    tc.mtu = (uint32_t)m.mtu;
    if (t->v6.set && !t->ipv6_unusable) {
        memcpy(tc.addr6, t->v6.addr, 16);
        tc.prefix6 = t->v6.prefix;
        tc.has_ipv6 = 1;
    }
    // The backoff starts over only here, when the tunnel is really up. A server that completes
    // handshakes but refuses tunnels does not reset it.
    c->reconnect_attempts = 0;
    c->backoff_from_us = 0;
    t->up_since_us = client_now_us(c);
    (void)c->cbs.tunnel_config_ready(&tc, c->user);
}

// Drains the request body through the capsule reader, which keeps a partial capsule in rec->caps
// until the next call. Returns -1 when the reader reports an error and 0 otherwise.
int client_read_capsules(client_request_t *rec)
{
    client_tunnel_t *t = rec->tunnel;
    uint8_t chunk[4096];
    if (!t->got_200) {
        // The body of a refused request carries no tunnel: an address in it is not taken up.
        uint8_t fin = 0;
        while (fnr_h3_request_recv_body(rec->req, chunk, sizeof chunk, &fin) > 0 && !fin) {
        }
        return 0;
    }
    for (;;) {
        uint8_t fin = 0;
        int64_t n = fnr_h3_request_recv_body(rec->req, chunk, sizeof chunk, &fin);
        // Noted before the length is looked at, since the end of the stream can come with the last
        // bytes or with none.
        if (fin)
            rec->fin = 1;
        if (n <= 0)
            break;
        int r = capsule_reader_feed(&rec->caps, chunk, (size_t)n, on_capsule, rec);
        if (r < 0)
            return -1;
        // The reader was told to stop. tunnel_ready is skipped, although an address may already
        // have been taken from an earlier capsule.
        if (r > 0)
            return 0;
        if (fin)
            break;
    }
    // Called after everything at hand has been read, so an IPv6 address that follows the IPv4 one
    // in the same batch still enters the MTU decision and the configuration.
    tunnel_ready(t);
    return 0;
}

// Largest packet that fits with the 8-byte reorder header in front: a room of 1400 leaves 1392. A
// room below 8 gives 0 instead of wrapping around.
int64_t too_big_room(uint64_t room)
{
    return room < 8 ? 0 : (int64_t)room - 8;
}

void icmp_output(const uint8_t *pkt, size_t len, void *user)
{
    auto *c = static_cast<halyx_client_t *>(user);
    (void)c->cbs.tun_output(pkt, len, c->user);
}

// Tells the local sender that its packet is too large, by an ICMP error written back to the TUN,
// with room as the MTU to use. The token bucket limits how many are sent; beyond it the packet is
// dropped without an answer.
void answer_too_big(halyx_client_t *c, client_tunnel_t *t, const uint8_t *pkt, size_t len, uint64_t room)
{
    client_icmp_bucket_t b{c->icmp_tokens, c->icmp_window_ms};
    bool ok = client_icmp_allow(&b, mono_ms());
    // The bucket works on a copy, so its state is written back even when the answer is refused;
    // otherwise the limit would have no memory.
    c->icmp_tokens = b.tokens;
    c->icmp_window_ms = b.window_ms;
    if (!ok)
        return;
    uint8_t src[16];
    if ((pkt[0] >> 4) == 4 && t->v4.set) {
        // Type 3 code 4 is "fragmentation needed". Its MTU field has 16 bits, hence the cap at
        // 65535. The IPv6 counterpart, type 2 "packet too big", has 32 bits.
        client_icmp_source(t->v4.addr, 4, src);
        (void)icmp4_error(icmp_output, c, src, 3, 4, (uint16_t)(room > 65535 ? 65535 : room), pkt, len);
    } else if ((pkt[0] >> 4) == 6 && t->v6.set) {
        client_icmp_source(t->v6.addr, 16, src);
        (void)icmp6_error(icmp_output, c, src, 2, 0, (uint32_t)room, pkt, len);
    }
}

// Sends one IP packet as an HTTP/3 datagram. A drop for the sojourn bound still returns HALYX_OK;
// a full queue returns HALYX_ERR_BACKPRESSURE and pauses the TUN. When stamped is set, stamp must
// point to the header made for exactly this packet.
int send_datagram(halyx_client_t *c, client_tunnel_t *t, const uint8_t *pkt, size_t len, bool stamped,
                  const reorder_stamp_t *stamp)
{
    if (stamped && len > 65536)
        return -1;
    // The datagram is its two IDs, the reorder header when stamped, then the packet where it lies:
    // gathered into the QUIC packet, copied once.
    uint8_t ids[16];
    size_t idlen = 0;
    int r = fnr_masque_frame_datagram(ids, sizeof ids, &idlen, t->connect_stream_id, nullptr, 0);
    // With two one-byte IDs, the reorder header and a 1392-byte packet this is 2 + 8 + 1392 = 1402
    // bytes.
    const size_t flen = idlen + (stamped ? 8 : 0) + len;
    if (r == 0 && flen > HALYX_CLIENT_DGRAM_BUF)
        r = FNR_ENOBUF;
    if (r != 0) {
        client_log(c, HALYX_LOG_WARN, "masque frame failed: xret=%d", r);
        return HALYX_ERR_ENGINE;
    }
    struct iovec parts[3];
    size_t nparts = 0;
    parts[nparts++] = {ids, idlen};
    // The casts only satisfy iovec, which has no const form.
    if (stamped)
        parts[nparts++] = {const_cast<uint8_t *>(stamp->header), 8};
    parts[nparts++] = {const_cast<uint8_t *>(pkt), len};
    fnr_conn_t *qc = fnr_h3_conn_get_transport_conn(t->h3c);
    if (qc != nullptr) {
        // Flow hash and DSCP are settings of the connection, not arguments of the send. They must
        // be set anew before each datagram, or it would go out under the values of the packet
        // before it.
        fnr_conn_set_pkt_flow_hash(qc, flow_hash(pkt, (long)len, c->cfg.scheduler == HALYX_SCHED_WLB_UDP_PIN));
        fnr_conn_set_pkt_dscp(qc, ip_dscp(pkt, (long)len));
    }
    uint64_t id = 0;
    bool sojourn = false;
    // A packet of a flow the reorder engine numbers keeps its place among that flow's packets.
    r = tunnel_dgram_send_iov(t->h3c, parts, nparts, &id, &sojourn, !stamped && pkt_expedite(pkt, len));
    if (r == FNR_EAGAIN) {
        c->dgram_dropped++;
        // Refused for the queue's sojourn bound: this packet is dropped like at a full router
        // queue and the TUN keeps being read. Pausing would only move the standing queue into
        // the TUN's own queue, where a ping would wait behind the bulk flow all the same.
        if (sojourn) {
            c->dgram_sojourn_dropped++;
            return HALYX_OK;
        }
        // From here halyx_client_tun_packet_in refuses packets before looking at them, until
        // cb_dgram_write clears the flag. Those later refusals are not counted as dropped; this
        // packet was.
        c->tun_read_paused = 1;
        return HALYX_ERR_BACKPRESSURE;
    }
    if (r < 0) {
        client_log(c, HALYX_LOG_WARN, "datagram send failed: xret=%d", r);
        return HALYX_ERR_ENGINE;
    }
    // The stamp is committed only once the datagram was accepted. The refusals above return before
    // this point, so no stamp is committed for a packet that was not sent.
    if (stamped)
        reorder_tx_commit(t->reorder_tx, stamp, client_now_us(c));
    c->dgram_sent++;
    return HALYX_OK;
}

// True for a TCP segment that opens a connection. The mask 0x12 covers SYN and ACK, so flags 0x02
// match and so does 0xc2 (SYN with the ECN bits), while a SYN-ACK, 0x12, does not.
[[maybe_unused]] bool is_syn(const uint8_t *pkt, size_t len)
{
    if ((pkt[0] >> 4) == 4) {
        size_t ihl = (size_t)(pkt[0] & 0x0f) * 4;
        return len >= 20 && ihl >= 20 && pkt[9] == 6 && ihl + 13 < len && (pkt[ihl + 13] & 0x12) == 0x02;
    }
    // The IPv6 header is 40 bytes and the flags are byte 13 of the TCP header, so they lie at 53
    // and need 54 bytes. TCP must follow directly: a packet with extension headers is not
    // recognised.
    return len >= 54 && pkt[6] == 6 && (pkt[53] & 0x12) == 0x02;
}

// Reads the sequence number without checking any length. Call it only after is_syn returned true,
// which has already proved that the later flags byte lies inside the packet.
[[maybe_unused]] uint32_t syn_seq(const uint8_t *pkt)
{
    size_t off = (pkt[0] >> 4) == 4 ? (size_t)(pkt[0] & 0x0f) * 4 : 40;
    return (uint32_t)pkt[off + 4] << 24 | (uint32_t)pkt[off + 5] << 16 | (uint32_t)pkt[off + 6] << 8 | pkt[off + 7];
}

// The lane choice: true when the TCP lane took the packet. Behind the lane switch; without the
// lane every packet takes the datagram road.
bool lane_take(halyx_client_t *c, client_tunnel_t *t, const uint8_t *pkt, size_t len)
{
    if constexpr (!kClientTcpLane) {
        (void)t;
        (void)pkt;
        (void)len;
        c->pkts_lane_raw++;
        return false;
    } else {
        // Called only with hybrid mode enabled. The classifier sorts the packet first; only a
        // LANE_TCP verdict goes on to the flow table, with the key filled in here.
        flow_key_t key{};
        int v = tcp_lane_classify(pkt, len, &c->cfg.hybrid, &key);
        if (v == LANE_DGRAM) {
            c->pkts_lane_dgram++;
            return false;
        }
        if (v != LANE_TCP) {
            if (v == LANE_RAW)
                c->pkts_lane_raw++;
            return false;
        }
        auto raw = [&] {
            c->pkts_lane_raw++;
            return false;
        };
        // Returns true even when the lane's stack refuses the packet. The packet is then counted
        // as dropped and must not go out as a datagram too, since the flow belongs to the lane.
        auto into_lane = [&] {
            c->pkts_lane_tcp++;
            if (vesk_ctx_input(t->vesk, pkt, len) != 0)
                c->pkts_lane_tcp_dropped++;
            return true;
        };
        // The lane may be absent because its creation failed or the tunnel is not ready yet. TCP
        // then travels as datagrams.
        if (t->lane == nullptr)
            return raw();
        int bypass = 0, closed = 0;
        int found = tcp_lane_flow_query(t->lane, &key, &bypass, &closed);
        // An open flow that is already in the lane stays there, whatever the paths look like now.
        if (found && !bypass && !closed)
            return into_lane();
        // Only a SYN may start a flow in the lane, because the lane's TCP must see the handshake.
        // Other packets follow their flow: a closed lane flow still goes to the lane's stack,
        // while an unknown or bypassed one goes out raw.
        if (!is_syn(pkt, len))
            return found && !bypass ? into_lane() : raw();
        uint32_t isn = syn_seq(pkt);
        // The same initial sequence number means a retransmitted SYN, so the earlier decision to
        // bypass stands. A different one is a new connection on the same addresses and ports, and
        // is decided afresh below.
        if (found && bypass && !closed && tcp_lane_bypass_isn(t->lane, &key) == isn)
            return raw();
        int active = 0;
        for (int i = 0; i < c->path_count; i++)
            active += c->paths[i].state == PATH_ACTIVE;
        switch (c->cfg.hybrid.tcp) {
        case HALYX_HYBRID_TCP_STREAM:
            if (tcp_lane_flow_insert(t->lane, &key, 1, isn) == 0)
                return into_lane();
            // When the flow cannot be entered in the table, the connection is not refused but
            // carried as datagrams, and the rejection is counted.
            c->tcp_flows_rejected++;
            return raw();
        case HALYX_HYBRID_TCP_RAW:
            (void)tcp_lane_flow_insert(t->lane, &key, 0, isn);
            return raw();
        // The lane is worth its cost only when there are paths to combine. With two ACTIVE paths
        // the new flow enters the lane; with one it is recorded as bypassed and sent raw. The
        // choice is made at the SYN, so a flow begun on one path stays raw when a second comes up.
        default: {
            int ok = tcp_lane_flow_insert(t->lane, &key, active > 1 ? 1 : 0, isn) == 0;
            if (ok && active > 1)
                return into_lane();
            if (!ok && active > 1)
                c->tcp_flows_rejected++;
            return raw();
        }
        }
    }
}

} // namespace

int cb_h3_conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t != nullptr) {
        t->h3c = h3c;
        t->dgram_mss = fnr_h3_ext_datagram_get_mss(h3c);
    }
    return 0;
}

// The point where the tunnel setup starts. A notice for a tunnel that is no longer the client's
// current one is ignored, so an old connection cannot change the state of a newer attempt.
void cb_h3_conn_handshake_finished(fnr_h3_conn_t *h3c, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t == nullptr || t->client->tunnel != t)
        return;
    halyx_client_t *c = t->client;
    // Read again because the datagram size depends on what the peer announced in the handshake,
    // which was not known when the connection was created.
    t->dgram_mss = fnr_h3_ext_datagram_get_mss(h3c);
    client_log(c, HALYX_LOG_INFO, "handshake finished (dgram_mss=%zu)", (size_t)t->dgram_mss);
    client_set_state(c, HALYX_STATE_AUTHENTICATING);
    // Armed before the request is sent, so a send that fails is covered by the timeout as well.
    t->setup_deadline_us = client_now_us(c) + HALYX_CLIENT_SETUP_TIMEOUT_US;
    client_send_connect_ip(t);
}

// Meant to be called repeatedly with the current time. A deadline of 0 means not armed: before the
// handshake, after tunnel_ready, or after this function has fired once.
void client_check_setup_timeout(halyx_client_t *c, uint64_t now)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || t->setup_deadline_us == 0 || now < t->setup_deadline_us || t->closed_reported)
        return;
    t->setup_deadline_us = 0;
    client_log(c, HALYX_LOG_WARN, "tunnel setup timed out after %llu ms (%s); closing the connection",
               (unsigned long long)(HALYX_CLIENT_SETUP_TIMEOUT_US / 1000),
               t->got_200 ? "200 without ADDRESS_ASSIGN" : "no reply to CONNECT-IP");
    refuse_tunnel(t, t->got_200 ? 200 : 0, HALYX_ERR_PROTOCOL);
}

// One read callback serves two kinds of request. A lane stream has its status checked and its data
// passed to the TCP lane; the tunnel request goes through client_check_response and then the
// capsule reader.
int cb_h3_request_read(fnr_h3_request_t *h3r, uint32_t flags, void *user)
{
    auto *rec = static_cast<client_request_t *>(user);
    if (rec == nullptr)
        return 0;
    if (rec->kind == CLIENT_REQ_LANE) {
        if constexpr (kClientTcpLane) {
            tcp_lane_t *lane = rec->tunnel != nullptr ? rec->tunnel->lane : nullptr;
            if (flags & FNR_H3_READ_HEADER) {
                uint8_t fin = 0;
                fnr_http_headers_t *list = fnr_h3_request_recv_headers(h3r, &fin);
                bool ok = false;
                for (size_t i = 0; list != nullptr && i < list->count; i++) {
                    const fnr_http_header_t &h = list->headers[i];
                    if (!name_is(h, ":status"))
                        continue;
                    // At most 7 characters plus the NUL fill buf. The first must be a digit,
                    // because strtol would otherwise accept a leading space or sign. "200" passes,
                    // while "20x" fails as strtol stops before the end.
                    if (h.value_len >= 1 && h.value_len <= 7 && h.value[0] >= '0' && h.value[0] <= '9') {
                        char buf[8];
                        memcpy(buf, h.value, h.value_len);
                        buf[h.value_len] = 0;
                        char *end = nullptr;
                        long v = strtol(buf, &end, 10);
                        ok = *end == 0 && v >= 200 && v <= 299;
                    }
                    // Only the first :status counts. For a lane stream any final answer from 200
                    // to 299 is a success, and a block without a status is a failure.
                    break;
                }
                if (!ok) {
                    // The failed flow closes the request, which may free the record at once.
                    tcp_lane_on_stream_failed(lane, rec);
                    return 0;
                }
                tcp_lane_on_stream_established(lane, rec);
            }
            // The bare end of the stream is passed on as readable too, so that the lane gets to
            // see it.
            if (flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN))
                (void)tcp_lane_on_stream_readable(lane, rec);
        }
        return 0;
    }
    client_tunnel_t *t = rec->tunnel;
    if (t == nullptr)
        return 0;
    if (flags & FNR_H3_READ_HEADER) {
        uint8_t fin = 0;
        client_check_response(t, fnr_h3_request_recv_headers(h3r, &fin));
        if (fin)
            rec->fin = 1;
    }
    // Headers come first in the same call, so a 200 just read already lets the body through as
    // capsules. The request is compared again because handling the headers may have refused the
    // tunnel and closed the connection.
    int rc = 0;
    if ((flags & FNR_H3_READ_BODY) && rec->tunnel != nullptr && t->request == h3r)
        rc = client_read_capsules(rec);
    if (flags & FNR_H3_READ_EMPTY_FIN)
        rec->fin = 1;
    // The server's side of the tunnel stream ended: no capsule and no datagram of this tunnel
    // can follow.
    if (rec->fin && rec->tunnel != nullptr && t->request == h3r)
        client_tunnel_stream_ended(t, "FIN from the server");
    return rc;
}

// Only lane streams wait for write space. The tunnel request needs nothing here, as its headers
// are sent in one call and IP packets go as datagrams.
int cb_h3_request_write(fnr_h3_request_t *, void *user)
{
    auto *rec = static_cast<client_request_t *>(user);
    if constexpr (kClientTcpLane) {
        if (rec != nullptr && rec->kind == CLIENT_REQ_LANE && rec->tunnel != nullptr)
            tcp_lane_on_stream_writable(rec->tunnel->lane, rec);
    }
    (void)rec;
    return 0;
}

// Comes before the close callback and frees nothing. For the tunnel it takes effect only after a
// 200; a request that was never accepted is handled in cb_h3_request_close.
void cb_h3_request_closing(fnr_h3_request_t *h3r, uint64_t, void *user)
{
    auto *rec = static_cast<client_request_t *>(user);
    if constexpr (kClientTcpLane) {
        if (rec != nullptr && rec->kind == CLIENT_REQ_LANE && rec->tunnel != nullptr)
            tcp_lane_on_stream_closed(rec->tunnel->lane, rec);
    }
    if (rec != nullptr && rec->kind == CLIENT_REQ_TUNNEL && rec->tunnel != nullptr && rec->tunnel->request == h3r)
        client_tunnel_stream_ended(rec->tunnel, "stream reset");
}

// Marks the tunnel as ended, without closing anything yet. The text in how is kept as a pointer
// until client_check_stream_end reads it, so callers must pass a string that lives on, as the
// literals here do.
void client_tunnel_stream_ended(client_tunnel_t *t, const char *how)
{
    halyx_client_t *c = t->client;
    // Clearing got_200 below makes a repeated call stop here, so the FIN, reset and close notices
    // of one stream leave the first reason in place.
    if (!t->got_200 || c->tunnel != t)
        return;
    // The uplink refuses from here on (as after any end of the request). What follows waits for
    // the tick: when the whole connection is going, its close notice comes in this same engine
    // run (after the requests') and takes the tunnel with it.
    t->got_200 = 0;
    t->stream_end = how;
}

// The second half of client_tunnel_stream_ended, run from the tick. The mark is taken off before
// anything else, so one stream end is acted on once.
void client_check_stream_end(halyx_client_t *c)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || t->stream_end == nullptr)
        return;
    const char *how = t->stream_end;
    t->stream_end = nullptr;
    if (c->shutting_down || t->closed_reported)
        return;
    client_log(c, HALYX_LOG_WARN, "tunnel request stream ended after its 200 (%s); closing the connection to reconnect",
               how);
    client_report_tunnel_closed(t, HALYX_ERR_CLOSED);
    client_close_connection(c);
}

// The last callback of a request, and the place where its record is freed. An accepted tunnel is
// marked as ended; one that never got its 200 is refused, unless the client is shutting down or
// has already reported the closure.
int cb_h3_request_close(fnr_h3_request_t *h3r, void *user)
{
    auto *rec = static_cast<client_request_t *>(user);
    if (rec == nullptr)
        return 0;
    if (rec->kind == CLIENT_REQ_TUNNEL) {
        client_tunnel_t *t = rec->tunnel;
        if (t != nullptr) {
            halyx_client_t *c = t->client;
            if (t->got_200) {
                client_tunnel_stream_ended(t, "request closed");
            } else if (!c->shutting_down && !t->closed_reported) {
                refuse_tunnel(t, 0, HALYX_ERR_PROTOCOL);
            }
            // The tunnel's pointers are cleared only if they still name this request and record,
            // because an error path may have dropped them already.
            if (t->request == h3r)
                t->request = nullptr;
            if (t->request_rec == rec)
                t->request_rec = nullptr;
        }
    } else if constexpr (kClientTcpLane) {
        if (rec->tunnel != nullptr)
            tcp_lane_on_stream_closed(rec->tunnel->lane, rec);
    }
    // The reader's buffer belongs to the record and must be released first.
    capsule_reader_free(&rec->caps);
    free(rec);
    return 0;
}

// The other end of the back-pressure: the send queue has room again. Without a pause in force the
// notice does nothing, so the host is not woken for nothing.
void cb_dgram_write(fnr_h3_conn_t *, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t == nullptr || t->client->tunnel != t)
        return;
    halyx_client_t *c = t->client;
    if (!c->tun_read_paused)
        return;
    // Cleared before the host is called, since the host may push packets from inside the callback
    // and would otherwise be refused again.
    c->tun_read_paused = 0;
    if (c->cbs.tun_read_resume != nullptr)
        c->cbs.tun_read_resume(c->user);
}

// Counted twice, for this tunnel and for the client, whose total runs on across reconnects.
void cb_dgram_acked(fnr_h3_conn_t *, uint64_t, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t == nullptr)
        return;
    t->dgram_acked++;
    t->client->dgram_acked++;
}

int cb_dgram_lost(fnr_h3_conn_t *, uint64_t, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t != nullptr) {
        t->dgram_lost++;
        t->client->dgram_lost++;
    }
    return 0;
}

// Follows changes of the path's datagram size. The stored MSS takes effect at once for the uplink
// size check; the host is told only when the resulting MTU really changes.
void cb_dgram_mss_updated(fnr_h3_conn_t *, size_t mss, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t == nullptr)
        return;
    halyx_client_t *c = t->client;
    t->dgram_mss = mss;
    client_log(c, HALYX_LOG_INFO, "datagram MSS updated: %zu", mss);
    // Without an active TUN there is no interface to adjust, so only the size is stored.
    if (!c->tun_active)
        return;
    client_mtu_in_t in{};
    in.mss = mss;
    // The room is smaller than the MSS by the IDs in front of the packet, whose length depends on
    // the stream ID.
    in.room = fnr_masque_datagram_payload_room(mss, t->connect_stream_id);
    in.has_ipv6 = t->v6.set != 0;
    in.config_mtu = c->cfg.tun_mtu;
    client_mtu_out_t m = client_tunnel_mtu(in);
    // A negative result means there is no MTU to announce, and the last one stays in force.
    if (m.mtu < 0)
        return;
    if (m.capped)
        client_log(c, HALYX_LOG_DEBUG, "capping MTU %d to config MTU %d", m.negotiated, (int)c->cfg.tun_mtu);
    if (m.config_too_big)
        client_log(c, HALYX_LOG_WARN, "config MTU %d exceeds negotiated MTU %d, using %d", (int)c->cfg.tun_mtu,
                   m.negotiated, m.negotiated);
    // The switch goes one way: a later, larger MTU does not turn IPv6 on again here, and the
    // warning appears once.
    if (t->v6.set && !m.ipv6_usable && !t->ipv6_unusable) {
        t->ipv6_unusable = 1;
        client_log(c, HALYX_LOG_WARN,
                   "IPv6 disabled on this tunnel: MTU %d is below the IPv6 minimum of 1280 bytes (RFC 9484 section "
                   "10.1)",
                   m.mtu);
    }
    if ((uint32_t)m.mtu != c->tun_mtu) {
        c->tun_mtu = (uint32_t)m.mtu;
        if (c->cbs.mtu_updated != nullptr)
            c->cbs.mtu_updated(m.mtu, c->user);
    }
}

// Output for packets released by the reorder engine. They arrive as const data, so they take the
// copying route to the TUN.
void client_reorder_deliver(const uint8_t *pkt, size_t len, void *user)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t != nullptr)
        client_deliver_to_tun(t->client, pkt, len);
}

// Checks a downlink packet, adjusts it and writes it to the TUN. It changes the bytes at pkt, so
// the buffer must be writable; callers with const data they do not own use client_deliver_to_tun.
void client_deliver_in_place(halyx_client_t *c, uint8_t *pkt, size_t len)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || len == 0 || len > 65536)
        return;
    int v = pkt[0] >> 4;
    if (v == 4 && len < 20) {
        client_log(c, HALYX_LOG_DEBUG, "dgram: IPv4 too short (%zu bytes)", len);
        return;
    }
    // IPv6 needs its full 40-byte header and an assigned address. Without one the host's TUN has
    // no IPv6 configuration for the packet.
    if (v == 6 && (len < 40 || !t->v6.set)) {
        client_log(c, HALYX_LOG_DEBUG, "dgram: IPv6 too short or no addr6 (%zu bytes)", len);
        return;
    }
    if (v != 4 && v != 6) {
        client_log(c, HALYX_LOG_DEBUG, "dgram: unknown IP version %d", v);
        return;
    }
    // The fix changes nothing when it refuses the packet, so the ICMP error quotes it as it came.
    if (client_downlink_fix(pkt, len, t->v4.set ? t->v4.addr : nullptr, t->v6.set ? t->v6.addr : nullptr) != 0) {
        uint8_t src[16];
        // ICMP type 11 code 0, and type 3 code 0 for IPv6, both mean that the hop limit ran out in
        // transit. The error goes to the local TUN, and the refused packet does not enter the
        // receive counters.
        if (v == 4 && t->v4.set) {
            client_icmp_source(t->v4.addr, 4, src);
            (void)icmp4_error(icmp_output, c, src, 11, 0, 0, pkt, len);
        } else if (v == 6 && t->v6.set) {
            client_icmp_source(t->v6.addr, 16, src);
            (void)icmp6_error(icmp_output, c, src, 3, 0, 0, pkt, len);
        }
        return;
    }
    c->bytes_rx += len;
    c->dgram_recv++;
    (void)c->cbs.tun_output(pkt, len, c->user);
}

void client_deliver_to_tun(halyx_client_t *c, const uint8_t *pkt, size_t len)
{
    // One static buffer keeps 64 KiB off the stack. It is shared by all calls, so this function
    // must not be entered again, or from a second thread, while a packet is being delivered.
    static uint8_t copy[65536];
    if (len == 0 || len > sizeof copy)
        return;
    memcpy(copy, pkt, len);
    client_deliver_in_place(c, copy, len);
}

// Entry of the downlink. After the checks, the first payload byte tells a plain IP packet from one
// carrying a reorder header.
void cb_dgram_read(fnr_h3_conn_t *, const void *data, size_t len, void *user, uint64_t)
{
    client_tunnel_t *t = tunnel_of(user);
    if (t == nullptr || t->client->tunnel != t || !t->client->tun_active)
        return;
    halyx_client_t *c = t->client;
    uint64_t qsid = 0, ctx = 0;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    int r = fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &payload, &plen);
    if (r != 0) {
        client_log(c, HALYX_LOG_DEBUG, "dgram: unframe failed (xret=%d, data_len=%zu)", r, len);
        return;
    }
    // Only context 0 (IP packets) is in use, and only on the tunnel's own request stream
    // (RFC 9484 4.7, RFC 9297 2.1): anything else is not the tunnel's packet.
    if (qsid != t->connect_stream_id / 4 || ctx != 0) {
        c->dgram_misaddressed++;
        client_log(c, HALYX_LOG_DEBUG, "dgram: not the tunnel's (quarter stream id %llu, context id %llu); dropping",
                   (unsigned long long)qsid, (unsigned long long)ctx);
        return;
    }
    if (plen == 0) {
        client_log(c, HALYX_LOG_DEBUG, "dgram: empty payload");
        return;
    }
    // The mask leaves out bit 0x20, the one in which versions 4 and 6 differ, so one test accepts
    // both: 0x45 and 0x60 each give 0x40. The reorder type 0x01 gives 0.
    if ((payload[0] & 0xd0) == 0x40) {
        tunnel_pin_reply_flow(t->h3c, payload, plen, c->cfg.scheduler == HALYX_SCHED_WLB_UDP_PIN);
        // The payload lies in the packet's decryption buffer, which the stack hands over for the
        // call (fnr_h3.h): the hop limit is lowered there, not in a copy.
        client_deliver_in_place(c, const_cast<uint8_t *>(payload), plen);
    } else if (payload[0] == 0x01) {
        if (t->reorder_rx != nullptr)
            reorder_rx_input(t->reorder_rx, payload, plen, client_now_us(c));
        else
            client_log(c, HALYX_LOG_DEBUG, "dgram: reorder packet but rx engine off; dropping");
    } else {
        client_log(c, HALYX_LOG_DEBUG, "dgram: unknown reorder type 0x%02x; dropping", payload[0]);
    }
}

// Entry of the uplink, called by the host for each packet read from the TUN. HALYX_OK means the
// packet is dealt with, which includes deliberate drops, so the host should not offer it again.
// Before the 200, or after the stream has ended, the result is HALYX_ERR_INVALID_ARG.
int halyx_client_tun_packet_in(halyx_client_t *c, const uint8_t *pkt, size_t len)
{
    if (c == nullptr || pkt == nullptr || len == 0)
        return HALYX_ERR_INVALID_ARG;
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || !t->got_200 || t->h3c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    // Refused before any inspection, so the packet is neither counted nor sent.
    if (c->tun_read_paused)
        return HALYX_ERR_BACKPRESSURE;
    int v = pkt[0] >> 4;
    if (v == 4) {
        if (len < 20)
            return HALYX_ERR_INVALID_ARG;
        // Bytes 12 to 15 hold the IPv4 source. Only the assigned address may enter the tunnel;
        // traffic the host sends from another interface's address is dropped quietly.
        if (t->v4.set && memcmp(pkt + 12, t->v4.addr, 4) != 0) {
            client_log(c, HALYX_LOG_DEBUG, "tun drop: IPv4 src mismatch (len=%zu)", len);
            return HALYX_OK;
        }
    } else if (v == 6) {
        if (len < 40 || !t->v6.set) {
            client_log(c, HALYX_LOG_DEBUG, "tun drop: IPv6 too short or no addr6 (len=%zu)", len);
            return HALYX_OK;
        }
        if (t->ipv6_unusable) {
            client_log(c, HALYX_LOG_DEBUG, "tun drop: IPv6 disabled on this tunnel (len=%zu)", len);
            return HALYX_OK;
        }
        // Bytes 8 to 23 hold the IPv6 source, held to the same rule.
        if (memcmp(pkt + 8, t->v6.addr, 16) != 0) {
            client_log(c, HALYX_LOG_DEBUG, "tun drop: IPv6 src mismatch (len=%zu)", len);
            return HALYX_OK;
        }
    } else {
        client_log(c, HALYX_LOG_DEBUG, "tun drop: unknown IP version %d (len=%zu)", v, len);
        return HALYX_OK;
    }
    // The lane is asked before the size check: it ends the TCP connection locally and carries the
    // data on a stream, so the datagram limit does not apply to its packets.
    if (c->cfg.hybrid.enabled && lane_take(c, t, pkt, len))
        return HALYX_OK;
    // A room of 0 means the size is not known. Stamping and the too-big answer are then both
    // skipped, and the send itself decides.
    uint64_t room = t->dgram_mss != 0 ? fnr_masque_datagram_payload_room(t->dgram_mss, t->connect_stream_id) : 0;
    if (t->reorder_tx != nullptr && t->tx_stamping && c->cfg.reorder.enabled && room != 0) {
        reorder_stamp_t st{};
        int sr = reorder_tx_stamp(t->reorder_tx, pkt, len, client_now_us(c), room, &st);
        // 0 means the packet was stamped and 2 that it does not fit with the header. Any other
        // result falls through to a plain send.
        if (sr == 0)
            return send_datagram(c, t, pkt, len, true, &st);
        if (sr == 2) {
            // The sender is told the smaller size. With a room of 1400, a 1396-byte packet would
            // fit bare but makes 1404 with the stamp, so the answer names 1392.
            answer_too_big(c, t, pkt, len, (uint64_t)too_big_room(room));
            return HALYX_OK;
        }
    }
    if (room != 0 && len > room) {
        answer_too_big(c, t, pkt, len, room);
        return HALYX_OK;
    }
    return send_datagram(c, t, pkt, len, false, nullptr);
}

// Opens or shuts the downlink: cb_dgram_read discards datagrams while the TUN is inactive.
// Activation also completes the step from TUNNEL_READY to ESTABLISHED; deactivation leaves the
// state as it is.
int halyx_client_set_tun_active(halyx_client_t *c, int32_t active, int32_t)
{
    if (c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    c->tun_active = active ? 1 : 0;
    if (active && c->state == HALYX_STATE_TUNNEL_READY)
        client_set_state(c, HALYX_STATE_ESTABLISHED);
    return HALYX_OK;
}

// The same as the aged form for a datagram that did not wait before it was handed over.
int halyx_client_udp_packet_in(halyx_client_t *c, int64_t handle, const uint8_t *data, size_t len,
                               const struct sockaddr *peer, uint32_t peer_len)
{
    return halyx_client_udp_packet_in_aged(c, handle, data, len, peer, peer_len, 0);
}

// Feeds one UDP datagram from the host's socket into the QUIC engine. handle names the socket it
// came from and age_us how long it has already waited, so that the wait can be taken off the
// receive time.
int halyx_client_udp_packet_in_aged(halyx_client_t *c, int64_t handle, const uint8_t *data, size_t len,
                                    const struct sockaddr *peer, uint32_t peer_len, uint64_t age_us)
{
    if (c == nullptr || data == nullptr || len == 0 || len > 65536)
        return HALYX_ERR_INVALID_ARG;
    if (c->engine == nullptr)
        return HALYX_ERR_ENGINE;
    // Stands in as the local address when the handle matches no path slot or the slot has no
    // address recorded yet; the engine then still gets a valid pointer and length.
    static const uint8_t zero[HALYX_SOCKADDR_MAX] = {};
    const uint8_t *local = zero;
    uint32_t local_len = sizeof zero;
    if (c->tunnel != nullptr)
        c->tunnel->rx_count++;
    // The slot also keeps the received bytes per path. An unknown handle is not an error, and the
    // datagram is processed all the same.
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s != nullptr) {
        s->bytes_rx += len;
        if (s->local_addr_len > 0) {
            local = s->local_addr;
            local_len = s->local_addr_len;
        }
    }
    // Without a stall to take off, the engine stamps the datagram itself (its clock is the client
    // clock): one clock reading, which its processing then shares.
    static_assert(FNR_RECV_TIME_NOW == 0);
    const uint64_t recv_time = udp_rx_recv_time(age_us, [c] { return client_now_us(c); });
    // What the engine sends from here waits in the stage for the rest of the host's batch.
    c->in_packet++;
    (void)fnr_engine_packet_process(c->engine, data, len, reinterpret_cast<const struct sockaddr *>(local), local_len,
                                    peer, peer_len, recv_time, nullptr);
    // Must balance the increment on every way out, so a new early return may not be placed between
    // the two.
    c->in_packet--;
    // The engine's own result is not passed on: a datagram it rejects is no failure of the host's
    // call.
    return HALYX_OK;
}
