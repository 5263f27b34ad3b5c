// The server's connect-tcp egress relay: one flow per accepted "halyx-tcp" request, relaying
// bytes between the request stream and a non-blocking TCP socket to the destination.
//
// Direction names: "up" is client to destination (stream body -> socket), "down" destination to
// client (socket -> stream body). Each direction parks at most 16 KiB that its receiver could
// not take; while bytes are parked that direction is not read, so the stream's flow control
// holds the client back and the socket's receive window holds the destination back.
//
// Lifetime: a flow is linked into the server's list from its request until it is freed. A relay
// error or an idle timeout closes the socket at once (RST) and resets the request; the flow
// itself goes with the request's close notice, so it is never freed twice. A request whose
// stream finished both ways while client bytes were still parked (or unread) leaves the flow
// detached from it ("lingering") until those bytes are written and the socket is shut.
//
// Every call is non-blocking and runs on the server's loop thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_h3.h"
#include "tcplane/connect_tcp.h"
#include "tunnel/server_internal.h"

namespace {

constexpr size_t kPiece = 16384;          // one read or receive
constexpr size_t kPark = 16384;           // bytes parked per direction
constexpr int kReadsPerEvent = 64;        // socket reads per readiness event (level-triggered)
constexpr uint32_t kFlowMagic = 0x7c9f10e5u;
constexpr uint64_t kScanEveryUs = 250000;   // deadlines are examined at least this often
constexpr uint64_t kLingerDefaultSec = 60;  // a lingering flow's bound when no idle timeout is set
constexpr size_t kLingerMax = 256 * 1024;   // body a closing request can still hold (64 KiB + a read)

enum : int {
    kConnecting = 0,
    kConnected = 1,
};

}  // namespace

struct connect_tcp_flow_t {
    int fd;
    fnr_h3_request_t *request;   // NULL once detached (lingering) or after the connection failed
    void *record;                // the server's request record (NULL once detached)
    int state;
    uint64_t deadline_us;
    uint64_t last_us;
    char identity[HALYX_CFG_NAME_LEN];
    // up: stream -> socket
    uint32_t up_parked;
    uint8_t *up_buf;
    size_t up_len;
    size_t up_cap;
    uint32_t up_fin;    // the stream's FIN arrived
    uint32_t up_shut;   // the socket's write side is shut
    // down: socket -> stream
    uint32_t down_parked;
    uint8_t *down_buf;
    size_t down_len;
    uint32_t down_eof;
    uint64_t generation;
    uint32_t fin_sent;   // the stream's FIN went out
    connect_tcp_flow_t *prev, *next;
    // Kept beyond the record's fields:
    uint32_t magic;
    uint32_t counted;        // counted in its session's flow count
    uint32_t dead;           // socket closed after an error or timeout; waits for its request
    uint32_t *linger_count;  // a lingering flow's session flow count (NULL once the session went)
    int reg_read, reg_write;   // the interest last registered (-1: none yet)
};

namespace {

using flow_t = connect_tcp_flow_t;

flow_t *flow_of(void *record)
{
    void **slot = server_request_flow_slot(record);
    return slot != nullptr ? static_cast<flow_t *>(*slot) : nullptr;
}

void link(halyx_server_t *s, flow_t *f)
{
    f->prev = nullptr;
    f->next = s->tcp_flows;
    if (s->tcp_flows != nullptr) {
        s->tcp_flows->prev = f;
    }
    s->tcp_flows = f;
}

void unlink(halyx_server_t *s, flow_t *f)
{
    if (f->prev != nullptr) {
        f->prev->next = f->next;
    } else if (s->tcp_flows == f) {
        s->tcp_flows = f->next;
    }
    if (f->next != nullptr) {
        f->next->prev = f->prev;
    }
    f->prev = f->next = nullptr;
}

// Removes the flow from its request record and its session's count (the request stays).
void detach(flow_t *f)
{
    if (f->record != nullptr) {
        if (f->counted != 0) {
            uint32_t *count = server_session_flow_count(f->record);
            if (count != nullptr && *count > 0) {
                (*count)--;
            }
            f->counted = 0;
        }
        void **slot = server_request_flow_slot(f->record);
        if (slot != nullptr && *slot == f) {
            *slot = nullptr;
        }
    }
    f->record = nullptr;
    f->request = nullptr;
}

// Both directions carried their FIN: a close of the socket is the connection's normal end.
bool finished(const flow_t *f)
{
    return f->up_shut != 0 && f->down_eof != 0 && f->fin_sent != 0;
}

// Unregisters and closes the socket; `abort` makes the close a RST (SO_LINGER 0), so that the
// destination never takes a cut-off stream for a complete one.
void close_socket(halyx_server_t *s, flow_t *f, bool abort)
{
    if (f->fd < 0) {
        return;
    }
    server_egress_fd_unregister(s, f->fd);
    if (abort) {
        linger lg{1, 0};
        (void)setsockopt(f->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(f->fd);
    f->fd = -1;
}

void flow_free(halyx_server_t *s, flow_t *f)
{
    close_socket(s, f, f->state == kConnected && !finished(f));
    unlink(s, f);
    detach(f);
    if (f->linger_count != nullptr && *f->linger_count > 0) {
        (*f->linger_count)--;
    }
    if (s->tcp_active > 0) {
        s->tcp_active--;
    }
    free(f->up_buf);
    free(f->down_buf);
    f->magic = 0;
    free(f);
}

void register_interest(halyx_server_t *s, flow_t *f)
{
    if (f->fd < 0) {
        return;
    }
    int want_read = 0;
    int want_write = 0;
    if (f->state == kConnecting) {
        want_write = 1;
    } else {
        want_read = (f->down_parked == 0 && f->down_eof == 0 && f->request != nullptr) ? 1 : 0;
        want_write = f->up_parked != 0 ? 1 : 0;
    }
    if (want_read == f->reg_read && want_write == f->reg_write) {
        return;
    }
    f->reg_read = want_read;
    f->reg_write = want_write;
    (void)server_egress_fd_register(s, f->fd, want_read, want_write, f);
}

// A warning a client can provoke with every request it opens: at most 10 per 10 s, the lines
// held back counted in the next one.
void warn(halyx_server_t *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void warn(halyx_server_t *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    server_vlog_limited(s, &s->tcp_warn, HALYX_LOG_WARN, fmt, ap);
    va_end(ap);
}

void peer_text(const flow_t *f, char *buf, size_t size)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    char host[INET6_ADDRSTRLEN];
    if (f->fd < 0 || getpeername(f->fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        snprintf(buf, size, "?");
    } else if (sa.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        snprintf(buf, size, "%s:%u", host, ntohs(in->sin_port));
    } else {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        snprintf(buf, size, "[%s]:%u", host, ntohs(in6->sin6_port));
    }
}

// Ends a flow after an I/O error: the socket goes at once (RST), the request is reset and the
// flow follows with the request's close notice. A lingering flow has no request and goes now.
// Always false: the caller must not touch the flow again.
bool relay_error(halyx_server_t *s, flow_t *f, int err)
{
    warn(s, "connect-tcp: relay I/O error (errno=%d) — closing stream (user=%s)", err, f->identity);
    if (f->request == nullptr) {
        flow_free(s, f);
        return false;
    }
    close_socket(s, f, true);
    f->dead = 1;
    // The close may free the flow inside (its close notice, when the QUIC stream is gone).
    (void)fnr_h3_request_close(f->request);
    return false;
}

bool ensure_buf(uint8_t **buf, size_t size)
{
    if (*buf == nullptr) {
        *buf = static_cast<uint8_t *>(malloc(size));
    }
    return *buf != nullptr;
}

// Sends as much of data as the socket takes now. The bytes sent, or -1 with errno for an error
// (a send that took nothing without EAGAIN counts as one).
ssize_t send_some(int fd, const uint8_t *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n == 0) {
            errno = EPIPE;
        }
        return -1;
    }
    return static_cast<ssize_t>(done);
}

void shut_write(flow_t *f)
{
    if (f->up_shut == 0 && f->up_parked == 0 && f->up_fin != 0 && f->fd >= 0) {
        (void)shutdown(f->fd, SHUT_WR);
        f->up_shut = 1;
    }
}

// Parks the unsent rest of an up piece. False after a relay error.
bool park_up(halyx_server_t *s, flow_t *f, const uint8_t *data, size_t len)
{
    if (!ensure_buf(&f->up_buf, kPark)) {
        return relay_error(s, f, ENOMEM);
    }
    if (f->up_cap < kPark) {
        f->up_cap = kPark;
    }
    memcpy(f->up_buf, data, len);
    f->up_len = len;
    f->up_parked = 1;
    return true;
}

// Stream -> socket while nothing is parked. False when the flow is gone or ending.
bool relay_stream_to_socket(halyx_server_t *s, flow_t *f)
{
    if (f->state != kConnected || f->dead != 0 || f->request == nullptr || f->up_parked != 0 || f->up_fin != 0) {
        return true;
    }
    uint8_t buf[kPiece];
    bool moved = false;
    for (;;) {
        uint8_t fin = 0;
        const int64_t n = fnr_h3_request_recv_body(f->request, buf, sizeof(buf), &fin);
        if (n == FNR_EAGAIN) {
            break;
        }
        if (n < 0) {
            return relay_error(s, f, 0);
        }
        if (n > 0) {
            const ssize_t w = send_some(f->fd, buf, static_cast<size_t>(n));
            if (w < 0) {
                return relay_error(s, f, errno);
            }
            moved = moved || w > 0;
            if (static_cast<size_t>(w) < static_cast<size_t>(n) &&
                !park_up(s, f, buf + w, static_cast<size_t>(n) - static_cast<size_t>(w))) {
                return false;
            }
        }
        if (fin != 0) {
            f->up_fin = 1;
            shut_write(f);
            break;
        }
        if (f->up_parked != 0 || n == 0) {
            break;
        }
    }
    if (moved) {
        f->last_us = server_now_us();
    }
    register_interest(s, f);
    return true;
}

// Sends the FIN on the stream once; -610 leaves it for the write notice. False after an error.
bool send_stream_fin(halyx_server_t *s, flow_t *f)
{
    if (f->fin_sent != 0 || f->request == nullptr) {
        return true;
    }
    const int64_t r = fnr_h3_request_send_body(f->request, nullptr, 0, 1);
    if (r == FNR_EAGAIN) {
        return true;
    }
    if (r < 0) {
        return relay_error(s, f, 0);
    }
    f->fin_sent = 1;
    return true;
}

// Parks the rest of a down piece the stream did not take. False after a relay error.
bool park_down(halyx_server_t *s, flow_t *f, const uint8_t *data, size_t len)
{
    if (!ensure_buf(&f->down_buf, kPark)) {
        return relay_error(s, f, ENOMEM);
    }
    memcpy(f->down_buf, data, len);
    f->down_len = len;
    f->down_parked = 1;
    register_interest(s, f);
    return true;
}

// Socket -> stream. False when the flow is gone or ending.
bool relay_socket_to_stream(halyx_server_t *s, flow_t *f)
{
    if (f->down_parked != 0 || f->down_eof != 0 || f->request == nullptr || f->dead != 0) {
        register_interest(s, f);
        return true;
    }
    uint8_t buf[kPiece];
    for (int i = 0; i < kReadsPerEvent; i++) {
        const ssize_t n = recv(f->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return relay_error(s, f, errno);
        }
        if (n == 0) {
            f->down_eof = 1;
            register_interest(s, f);
            return send_stream_fin(s, f);
        }
        f->last_us = server_now_us();
        const int64_t w = fnr_h3_request_send_body(f->request, buf, static_cast<size_t>(n), 0);
        if (w == n) {
            continue;
        }
        if (w == FNR_EAGAIN) {
            return park_down(s, f, buf, static_cast<size_t>(n));
        }
        if (w < 0) {
            return relay_error(s, f, 0);
        }
        return park_down(s, f, buf + w, static_cast<size_t>(n - w));
    }
    register_interest(s, f);
    return true;
}

// Writes parked up bytes; when they are all out, shuts the write side after the stream's FIN,
// or reads on from the stream. A lingering flow that has written everything ends here. False
// when the flow is gone.
bool flush_up(halyx_server_t *s, flow_t *f)
{
    const ssize_t w = send_some(f->fd, f->up_buf, f->up_len);
    if (w < 0) {
        return relay_error(s, f, errno);
    }
    if (w > 0) {
        f->last_us = server_now_us();
        memmove(f->up_buf, f->up_buf + w, f->up_len - static_cast<size_t>(w));
        f->up_len -= static_cast<size_t>(w);
    }
    if (f->up_len != 0) {
        register_interest(s, f);
        return true;
    }
    f->up_parked = 0;
    shut_write(f);
    if (f->request == nullptr) {
        flow_free(s, f);   // lingering, and everything is written
        return false;
    }
    register_interest(s, f);
    return relay_stream_to_socket(s, f);
}

// The connection is up: 200, then whatever body already waits.
void connected(halyx_server_t *s, flow_t *f)
{
    f->state = kConnected;
    f->last_us = server_now_us();
    register_interest(s, f);
    if (server_reply_status(f->request, 200, false) < 0) {
        (void)relay_error(s, f, 0);
        return;
    }
    (void)relay_stream_to_socket(s, f);
}

// A failed connection: its code with FIN, and the flow goes (the request stays until it closes).
void connect_failed(halyx_server_t *s, flow_t *f, int code)
{
    if (f->request != nullptr) {
        (void)server_reply_status(f->request, code, true);
    }
    flow_free(s, f);
}

bool refuse(fnr_h3_request_t *request, int code)
{
    (void)server_reply_status(request, code, true);
    return false;
}

// The request's destination; false after its refusal (400 or 403).
bool destination(halyx_server_t *s, fnr_h3_request_t *request, const connect_tcp_request_headers_t *h,
                 const char *identity, uint8_t *ver, uint8_t addr[16], uint16_t *port)
{
    char host[kConnectTcpHostMax];
    if (h->path == nullptr || connect_tcp_parse_path(h->path, h->path_len, host, sizeof(host), port) != 0) {
        server_log(s, HALYX_LOG_DEBUG, "connect-tcp: malformed path (user=%s)", identity);
        return refuse(request, 400);
    }
    if (connect_tcp_parse_host(host, ver, addr) != 0) {
        server_log(s, HALYX_LOG_DEBUG, "connect-tcp: host is not an address literal (user=%s)", identity);
        return refuse(request, 403);
    }
    connect_tcp_acl_t acl{};
    server_get_egress_acl(s, &acl.allow, &acl.allow_count, &acl.deny, &acl.deny_count, acl.pool);
    if (!connect_tcp_egress_allowed(&acl, *ver, addr)) {
        server_log(s, HALYX_LOG_DEBUG, "connect-tcp: egress to %s port %u denied (user=%s)", host,
                   static_cast<unsigned>(*port), identity);
        return refuse(request, 403);
    }
    if (connect_tcp_dest_on_host(*ver, addr)) {
        server_log(s, HALYX_LOG_DEBUG, "connect-tcp: %s is an address of this host, refused (user=%s)", host,
                   identity);
        return refuse(request, 403);
    }
    return true;
}

}  // namespace

int connect_tcp_on_request(halyx_server_t *s, void *record, fnr_h3_request_t *request,
                           const connect_tcp_request_headers_t *h)
{
    char identity[HALYX_CFG_NAME_LEN];
    snprintf(identity, sizeof(identity), "%s", kServerGlobalIdentity);
    if (!server_request_key_ok(record, h->key, h->key_len, identity, sizeof(identity))) {
        // As for CONNECT-IP, a refused key also ends the connection once the reply has left.
        (void)refuse(request, 403);
        server_request_close_connection(record);
        return 0;
    }
    uint8_t ver = 0;
    uint8_t addr[16];
    uint16_t port = 0;
    if (!destination(s, request, h, identity, &ver, addr, &port)) {
        return 0;
    }
    if (!server_has_egress_fd_register(s)) {
        (void)refuse(request, 503);
        return 0;
    }
    uint32_t *session_count = server_session_flow_count(record);
    const uint32_t in_session = session_count != nullptr ? *session_count : 0;
    if (s->tcp_active >= s->tcp_global_limit || in_session >= s->cfg.hybrid.tcp_max_flows) {
        s->tcp_rejected++;
        warn(s, "connect-tcp: flow limit reached (active=%u session=%u) (user=%s)", s->tcp_active, in_session,
             identity);
        (void)refuse(request, 503);
        return 0;
    }

    const int fd = socket(ver == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        warn(s, "connect-tcp: socket() failed (errno=%d) (user=%s)", errno, identity);
        (void)refuse(request, 500);
        return 0;
    }
    sockaddr_storage sa{};
    socklen_t sa_len = 0;
    if (ver == 6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        memcpy(&in6->sin6_addr, addr, 16);
        sa_len = sizeof(*in6);
        // IPv4-mapped destinations must not slip past the IPv4 rules through this socket.
        const int one = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
            close(fd);
            (void)refuse(request, 500);
        return 0;
        }
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        memcpy(&in->sin_addr, addr, 4);
        sa_len = sizeof(*in);
    }
    auto *f = static_cast<flow_t *>(calloc(1, sizeof(flow_t)));
    void **slot = server_request_flow_slot(record);
    if (f == nullptr || slot == nullptr) {
        free(f);
        close(fd);
        (void)refuse(request, 500);
        return 0;
    }
    const uint64_t now = server_now_us();
    f->magic = kFlowMagic;
    f->fd = fd;
    f->request = request;
    f->record = record;
    f->state = kConnecting;
    f->deadline_us = now + static_cast<uint64_t>(s->cfg.hybrid.tcp_connect_timeout_sec) * 1000000u;
    f->last_us = now;
    f->reg_read = f->reg_write = -1;
    snprintf(f->identity, sizeof(f->identity), "%s", identity);
    *slot = f;
    link(s, f);
    // A destination that stops reading holds at most this stream's window of its upload, never
    // the connection's credit that the other flows and the tunnel need; the windows of all such
    // streams together are bounded by the server's lane budget (server_internal.h).
    (void)fnr_h3_request_set_own_budget(request);
    if (session_count != nullptr) {
        (*session_count)++;
        f->counted = 1;
    }
    s->tcp_active++;
    s->tcp_created++;
    f->generation = s->tcp_created;

    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sa_len) == 0) {
        connected(s, f);
        return 0;
    }
    const int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
        register_interest(s, f);
        return 0;
    }
    warn(s, "connect-tcp: connect() failed synchronously (errno=%d) (user=%s)", err, identity);
    connect_failed(s, f, connect_tcp_status_from_errno(err));
    return 0;
}

void connect_tcp_on_socket_event(halyx_server_t *s, int fd, void *flow, int readable, int writable)
{
    auto *f = static_cast<flow_t *>(flow);
    if (f == nullptr || f->magic != kFlowMagic || f->fd != fd || fd < 0) {
        return;
    }
    if (f->state == kConnecting) {
        if (writable == 0) {
            return;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        if (err != 0) {
            server_log(s, HALYX_LOG_DEBUG, "connect-tcp: connect failed (errno=%d) (user=%s)", err, f->identity);
            connect_failed(s, f, connect_tcp_status_from_errno(err));
            return;
        }
        connected(s, f);
        return;
    }
    if (writable != 0 && f->up_parked != 0 && !flush_up(s, f)) {
        return;
    }
    if (readable != 0) {
        (void)relay_socket_to_stream(s, f);
    }
}

void connect_tcp_on_stream_readable(halyx_server_t *s, void *record, fnr_h3_request_t *request)
{
    flow_t *f = flow_of(record);
    if (f == nullptr) {
        // A refused request, or one whose connection failed: its body has nowhere to go.
        uint8_t buf[4096];
        for (;;) {
            uint8_t fin = 0;
            const int64_t n = fnr_h3_request_recv_body(request, buf, sizeof(buf), &fin);
            if (n <= 0 || fin != 0) {
                return;
            }
        }
    }
    (void)relay_stream_to_socket(s, f);
}

void connect_tcp_on_stream_writable(halyx_server_t *s, void *record)
{
    flow_t *f = flow_of(record);
    if (f == nullptr || f->state != kConnected || f->dead != 0 || f->request == nullptr) {
        return;
    }
    if (f->down_parked != 0) {
        const int64_t w = fnr_h3_request_send_body(f->request, f->down_buf, f->down_len, 0);
        if (w == FNR_EAGAIN) {
            return;
        }
        if (w < 0) {
            (void)relay_error(s, f, 0);
            return;
        }
        const auto sent = static_cast<size_t>(w);
        memmove(f->down_buf, f->down_buf + sent, f->down_len - sent);
        f->down_len -= sent;
        if (f->down_len != 0) {
            return;
        }
        f->down_parked = 0;
        register_interest(s, f);
    }
    if (f->down_eof != 0) {
        (void)send_stream_fin(s, f);
    }
}

void connect_tcp_on_stream_reset(halyx_server_t *s, void *record)
{
    flow_t *f = flow_of(record);
    if (f != nullptr) {
        server_log(s, HALYX_LOG_DEBUG, "connect-tcp: stream reset by the client (user=%s)", f->identity);
        flow_free(s, f);
    }
}

void connect_tcp_on_stream_closed(halyx_server_t *s, void *record, fnr_h3_request_t *request)
{
    flow_t *f = flow_of(record);
    if (f == nullptr) {
        return;
    }
    if (f->state != kConnected || f->dead != 0 || f->fin_sent == 0 || f->fd < 0) {
        flow_free(s, f);
        return;
    }
    // The destination's side is complete. Whatever the client sent that has not reached the
    // socket yet (parked, or still unread in the request) is kept; without the stream's FIN the
    // client's side was cut off, and the destination gets a RST instead.
    bool fin = f->up_fin != 0;
    while (!fin && request != nullptr) {
        if (f->up_cap - f->up_len < kPiece) {
            const size_t cap = f->up_cap + 4 * kPiece;
            auto *grown = cap <= kLingerMax ? static_cast<uint8_t *>(realloc(f->up_buf, cap)) : nullptr;
            if (grown == nullptr) {
                break;
            }
            f->up_buf = grown;
            f->up_cap = cap;
        }
        uint8_t got_fin = 0;
        const int64_t n = fnr_h3_request_recv_body(request, f->up_buf + f->up_len, f->up_cap - f->up_len, &got_fin);
        if (n < 0) {
            break;
        }
        f->up_len += static_cast<size_t>(n);
        fin = got_fin != 0;
        if (n == 0 && !fin) {
            break;
        }
    }
    if (!fin) {
        flow_free(s, f);
        return;
    }
    f->up_fin = 1;
    f->up_parked = f->up_len != 0 ? 1 : 0;
    // A lingering flow still holds its socket and the client's bytes: it keeps its place in the
    // session's flow limit until it ends, or until the session goes.
    uint32_t *count = f->counted != 0 ? server_session_flow_count(f->record) : nullptr;
    f->counted = 0;
    detach(f);
    f->linger_count = count;
    f->last_us = server_now_us();
    if (f->up_parked == 0) {
        shut_write(f);
        flow_free(s, f);
        return;
    }
    server_log(s, HALYX_LOG_DEBUG, "connect-tcp: stream closed with %zu bytes still to write (user=%s)", f->up_len,
               f->identity);
    (void)flush_up(s, f);
}

namespace {

// The idle limit of a connected flow in seconds (0: none).
uint64_t idle_limit_sec(const halyx_server_t *s, const flow_t *f)
{
    const uint32_t idle_sec = s->cfg.hybrid.tcp_idle_timeout_sec;
    return f->request == nullptr && idle_sec == 0 ? kLingerDefaultSec : idle_sec;
}

bool expired(const halyx_server_t *s, const flow_t *f, uint64_t now_us)
{
    if (f->state == kConnecting) {
        return now_us >= f->deadline_us;
    }
    const uint64_t limit = idle_limit_sec(s, f);
    return f->dead == 0 && limit != 0 && now_us > f->last_us && now_us - f->last_us > limit * 1000000u;
}

// Ends one expired flow: 504 for a connect past its deadline, a reset for an idle flow.
void expire(halyx_server_t *s, flow_t *f)
{
    if (f->state == kConnecting) {
        server_log(s, HALYX_LOG_DEBUG, "connect-tcp: connect timed out after %u s (user=%s)",
                   s->cfg.hybrid.tcp_connect_timeout_sec, f->identity);
        connect_failed(s, f, 504);
        return;
    }
    const auto limit_sec = static_cast<unsigned>(idle_limit_sec(s, f));
    {
        char peer[INET6_ADDRSTRLEN + 16];
        peer_text(f, peer, sizeof(peer));
        if (f->down_parked != 0) {
            server_log(s, HALYX_LOG_WARN,
                       "connect-tcp: flow to %s (user %s) parked by client backpressure (client stopped reading) for "
                       "over %u s — closing stream",
                       peer, f->identity, limit_sec);
        } else {
            server_log(s, HALYX_LOG_INFO, "connect-tcp: flow to %s (user %s) idle for over %u s — closing stream", peer,
                       f->identity, limit_sec);
        }
    }
    if (f->request == nullptr) {
        flow_free(s, f);
        return;
    }
    close_socket(s, f, true);
    f->dead = 1;
    (void)fnr_h3_request_close(f->request);
}

}  // namespace

void connect_tcp_tick(halyx_server_t *s, uint64_t now_us)
{
    if (s->tcp_flows == nullptr || (now_us >= s->tcp_scan_us && now_us - s->tcp_scan_us < kScanEveryUs)) {
        return;
    }
    s->tcp_scan_us = now_us;
    // Replies and resets run the connection, which may free other flows of it: after each one
    // the walk starts again. A flow it ended is freed or dead and never expires twice.
    for (bool again = true; again;) {
        again = false;
        for (flow_t *f = s->tcp_flows; f != nullptr; f = f->next) {
            if (expired(s, f, now_us)) {
                expire(s, f);
                again = true;
                break;
            }
        }
    }
}

void connect_tcp_on_session_free(halyx_server_t *s, const uint32_t *flow_count)
{
    for (flow_t *f = s->tcp_flows; f != nullptr; f = f->next) {
        if (f->linger_count == flow_count) {
            f->linger_count = nullptr;
        }
    }
}

void connect_tcp_free_all(halyx_server_t *s)
{
    while (s->tcp_flows != nullptr) {
        // The engine is gone, and with it every request record: only the socket is left.
        s->tcp_flows->record = nullptr;
        s->tcp_flows->request = nullptr;
        flow_free(s, s->tcp_flows);
    }
}
