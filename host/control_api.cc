// Control API server: the Unix socket listener, the administrator check, one request and one
// reply per connection, and the limits that keep every slot coming back.
#include "host/control_api.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Serves JSON requests over a Unix stream socket, driven by libevent callbacks on the caller's
// event base. Opening checks the directory, clears a dead socket file, binds and listens;
// on_accept then checks the peer and the connection limit before it allocates a connection. That
// connection reads until control_request_end finds a whole request or the peer stops writing,
// passes the bytes to control_handle, and flushes the reply before closing. conn_close frees the
// connection, so callers must not touch it after conn_flush, conn_answer or conn_read. Nothing
// here takes a lock.
struct control_conn_t;

// Owns the listening socket, its file and the open connections. The event base is borrowed and
// must outlive this object.
struct control_api_t {
    int32_t listen_fd;
    event *listen_event;
    event_base *base;
    // A copy of the caller's struct, but the pointers inside it still refer to the daemon's
    // objects, which must stay alive as long as requests can arrive.
    control_backend_t backend;
    control_limits_t limits;
    // Moves together with conns: on_accept raises it and conn_close lowers it. Refused peers are
    // never counted.
    int32_t conn_count;
    std::string path;
    // Lets control_api_free reach connections that are still waiting for an event.
    std::vector<control_conn_t *> conns;
    void (*after)(void *arg);
    void *after_arg;
};

// One accepted peer, first reading into buf, then writing from reply. It is created in on_accept
// and deleted in conn_close.
struct control_conn_t {
    int32_t fd;
    event *ev;
    // Bytes held in buf, at most CONTROL_MAX_REQUEST; the extra byte of buf leaves room for the
    // terminator after a full request.
    uint64_t len;
    char buf[CONTROL_MAX_REQUEST + 1];
    control_api_t *api;
    int64_t deadline_ms;   // monotonic
    // Tells on_conn_event which half to resume. It goes from false to true once, because a
    // connection carries a single request.
    bool writing;
    std::string reply;
    // How much of reply the kernel has taken, so a partial send resumes at the right byte.
    size_t sent;
};

namespace {

// The monotonic clock does not jump when the system time is set, so deadlines keep their length.
int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Needs c to be listed in api->conns. The event goes before the descriptor is closed, so libevent
// never watches a closed number that the system may hand out again.
void conn_close(control_conn_t *c)
{
    control_api_t *api = c->api;
    if (c->ev != nullptr) {
        event_del(c->ev);
        event_free(c->ev);
    }
    close(c->fd);
    api->conns.erase(std::remove(api->conns.begin(), api->conns.end(), c), api->conns.end());
    api->conn_count--;
    delete c;
}

// One reply line on a socket we are about to close; a refusal does not wait for a slow reader.
void send_line_and_close(int fd, const std::string &line)
{
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

// Declared ahead because conn_arm registers it, while its own body leads back to conn_arm through
// conn_read and conn_flush.
void on_conn_event(evutil_socket_t fd, short what, void *arg);

// (Re)arms the connection's event for `what` with the shorter of the idle time and the time left
// to the deadline. False when the deadline has passed.
bool conn_arm(control_conn_t *c, short what, bool idle_applies)
{
    const int64_t left = c->deadline_ms - mono_ms();
    if (left <= 0) return false;
    // With the default limits, a connection 7 s old has 3000 ms left, which is under the 5000 ms
    // idle time, so 3000 is used. Writing passes false and gets the whole remainder.
    const int64_t ms = idle_applies ? std::min<int64_t>(left, c->api->limits.idle_ms) : left;
    // For example, 4321 ms becomes 4 s and 321000 us.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    // An event's direction is fixed when it is made, so going from reading to writing needs a new
    // one. With the same direction, only the timeout is renewed below.
    if (c->ev == nullptr || (event_get_events(c->ev) & (EV_READ | EV_WRITE)) != what) {
        if (c->ev != nullptr) {
            event_del(c->ev);
            event_free(c->ev);
        }
        c->ev = event_new(c->api->base, c->fd, static_cast<short>(what | EV_PERSIST), on_conn_event, c);
        // ev is null here, and conn_close copes with that when the caller reacts to false.
        if (c->ev == nullptr) return false;
    }
    return event_add(c->ev, &tv) == 0;
}

// Writes what is left of the reply; closes the connection once it is all out or on an error.
void conn_flush(control_conn_t *c)
{
    // Sends until the socket buffer is full, since one send may take just part of the reply.
    while (c->sent < c->reply.size()) {
        ssize_t n = send(c->fd, c->reply.data() + c->sent, c->reply.size() - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: wait until it is writable, within the deadline alone. If the
            // wait cannot be set up, the rest of the reply is given up.
            if (!conn_arm(c, EV_WRITE, false)) conn_close(c);
            return;
        }
        // Other errors, such as a peer that has gone, end the loop and fall through to the close.
        break;
    }
    conn_close(c);
}

void conn_answer(control_conn_t *c, size_t end)
{
    std::string reply = control_handle(std::string_view(c->buf, end), &c->api->backend);
    // Equality is refused too, because the newline added below must still fit: a reply of
    // CONTROL_MAX_REPLY - 1 bytes goes out as exactly CONTROL_MAX_REPLY.
    if (reply.size() >= CONTROL_MAX_REPLY) {
        halyx_log(HALYX_LOG_WARN, "control: dispatch response truncated (would have been %zu bytes, max %d)",
                  reply.size(), CONTROL_MAX_REPLY);
        reply = control_error_reply("response too large");
    }
    c->reply = std::move(reply);
    c->reply.push_back('\n');
    c->writing = true;
    // Kept aside because c may be gone once conn_flush returns.
    control_api_t *api = c->api;
    conn_flush(c);   // may free c
    // Runs even if part of the reply still waits to be sent, since the command itself has already
    // taken effect.
    if (api->after != nullptr) api->after(api->after_arg);
}

// Reads until the socket is empty, looking for a complete request after each chunk. It returns
// after handing c on, closing it or arming it again.
void conn_read(control_conn_t *c)
{
    for (;;) {
        // Tested before the read, so the read never has size 0, whose result would look like the
        // end of input. A request that fills the buffer exactly is still answered, as its end is
        // found before this test comes round again.
        if (c->len >= CONTROL_MAX_REQUEST) {
            c->reply = control_error_reply("request too large") + "\n";
            c->writing = true;
            conn_flush(c);
            return;
        }
        ssize_t n = read(c->fd, c->buf + c->len, CONTROL_MAX_REQUEST - c->len);
        if (n > 0) {
            c->len += static_cast<uint64_t>(n);
            c->buf[c->len] = '\0';
            size_t end = control_request_end(c->buf, c->len);
            if (end > 0) {
                conn_answer(c, end);
                return;
            }
            continue;
        }
        if (n == 0) {   // the peer finished writing: what arrived is the request
            conn_answer(c, c->len);
            return;
        }
        // A signal cut the read short, so simply try again.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing more for now. Arming again restarts the idle time but leaves the deadline
            // where it was.
            if (!conn_arm(c, EV_READ, true)) conn_close(c);
            return;
        }
        conn_close(c);
        return;
    }
}

void on_conn_event(evutil_socket_t, short what, void *arg)
{
    auto *c = static_cast<control_conn_t *>(arg);
    if ((what & EV_TIMEOUT) != 0) {   // idle or past the deadline: no reply
        conn_close(c);
        return;
    }
    if (c->writing) {
        conn_flush(c);
    } else {
        conn_read(c);
    }
}

// The peer may use the API when it runs as root or as the daemon's own user.
bool peer_allowed(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // Failing to learn the credentials counts as a refusal.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

void on_accept(evutil_socket_t lfd, short, void *arg)
{
    auto *api = static_cast<control_api_t *>(arg);
    // Non-blocking, because conn_read and conn_flush rely on EAGAIN to hand control back to the
    // loop.
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!peer_allowed(fd)) {
        ucred cred{};
        socklen_t len = sizeof cred;
        (void)getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        halyx_log(HALYX_LOG_WARN, "control API: refused a connection from uid %u", static_cast<unsigned>(cred.uid));
        send_line_and_close(fd, control_error_reply("permission denied") + "\n");
        return;
    }
    // Refused before anything is allocated. With a limit of 8, the ninth simultaneous peer gets
    // this reply.
    if (api->conn_count >= api->limits.max_conns) {
        send_line_and_close(fd, control_error_reply("too many connections") + "\n");
        return;
    }
    auto *c = new (std::nothrow) control_conn_t{};
    if (c == nullptr) {
        close(fd);
        return;
    }
    c->fd = fd;
    c->api = api;
    // Set once here and not moved later, so it bounds reading and writing together.
    c->deadline_ms = mono_ms() + api->limits.deadline_ms;
    api->conns.push_back(c);
    api->conn_count++;
    // The first wait already carries the idle timeout, so a peer that connects and stays silent is
    // dropped too.
    if (!conn_arm(c, EV_READ, true)) conn_close(c);
}

// Compares exact text and merely decides whether control_api_listen logs a warning; it has no
// influence on where the socket is.
bool loopback_text(const char *addr)
{
    return std::strcmp(addr, "127.0.0.1") == 0 || std::strcmp(addr, "::1") == 0 || std::strcmp(addr, "localhost") == 0;
}

// The directory of `path` exists, is a directory, and nobody but its owner (root or us) may
// write into it, so no one else can put a file or link where the socket goes.
bool dir_safe(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "/run/halyx/a.sock" gives "/run/halyx", "/a.sock" gives "/", and a bare "a.sock" gives the
    // current directory.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) {
        halyx_log(HALYX_LOG_ERROR, "control API: %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    // 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
        halyx_log(HALYX_LOG_ERROR, "control API: %s must be a directory only its owner (root) can write", dir.c_str());
        return false;
    }
    return true;
}

// Removes a socket file left behind by a daemon that is gone. False when a live daemon answers
// on it or the path is something else.
bool clear_stale(const std::string &path)
{
    struct stat st{};
    // No file at the path is the normal case and counts as cleared. Other errors stop the start.
    // lstat looks at a link itself, so a link is not taken for a socket.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        halyx_log(HALYX_LOG_ERROR, "control API: %s exists and is not a socket", path.c_str());
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Relies on control_api_open having checked that the path and its terminator fit.
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const bool live = connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(probe);
    if (live) {
        halyx_log(HALYX_LOG_ERROR, "control API: another daemon serves %s", path.c_str());
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

control_limits_t control_default_limits()
{
    return control_limits_t{8, 5000, 10000};
}

int control_socket_path(int32_t port, char *buf, size_t size)
{
    if (port < 1 || port > 65535 || buf == nullptr) return -1;
    // snprintf returns the length it wanted, so a cut path is caught below. Port 5000 gives 28
    // characters and needs a buffer of 29.
    int n = std::snprintf(buf, size, "%s/control-%d.sock", CONTROL_SOCKET_DIR, static_cast<int>(port));
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

control_api_t *control_api_open(event_base *base, const char *path, const control_backend_t *backend,
                                const control_limits_t *limits)
{
    if (base == nullptr || path == nullptr || backend == nullptr) return nullptr;
    sockaddr_un sa{};
    const size_t plen = std::strlen(path);
    if (plen == 0 || plen >= sizeof sa.sun_path) {
        halyx_log(HALYX_LOG_ERROR, "control API: socket path too long: %s", path);
        return nullptr;
    }
    // The directory comes first, so nothing is probed or unlinked in a place that others can write
    // to.
    if (!dir_safe(path) || !clear_stale(path)) return nullptr;

    auto *api = new control_api_t{};
    api->listen_fd = -1;
    api->base = base;
    api->backend = *backend;
    api->limits = limits != nullptr ? *limits : control_default_limits();
    api->path = path;

    api->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (api->listen_fd < 0) {
        halyx_log(HALYX_LOG_ERROR, "control API: socket(): %s", strerror(errno));
        delete api;
        return nullptr;
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path, plen + 1);
    // The socket file is born 0600: nobody gets a window in which it is open to all.
    const mode_t old = umask(0177);
    const int b = bind(api->listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    // Saved before the umask is put back, so the log shows the error of bind itself.
    const int bind_errno = errno;
    // The umask belongs to the whole process, so it is narrowed for the bind alone.
    umask(old);
    // The file is not removed here, as this call did not create it; the failures further down
    // unlink it because the bind succeeded.
    if (b != 0) {
        halyx_log(HALYX_LOG_ERROR, "control API: bind(%s): %s", path, strerror(bind_errno));
        close(api->listen_fd);
        delete api;
        return nullptr;
    }
    if (chmod(path, 0600) != 0 || listen(api->listen_fd, 8) != 0) {
        halyx_log(HALYX_LOG_ERROR, "control API: listen(): %s", strerror(errno));
        close(api->listen_fd);
        unlink(path);
        delete api;
        return nullptr;
    }
    api->listen_event = event_new(base, api->listen_fd, EV_READ | EV_PERSIST, on_accept, api);
    if (api->listen_event == nullptr || event_add(api->listen_event, nullptr) != 0) {
        halyx_log(HALYX_LOG_ERROR, "control API: cannot watch the listening socket");
        if (api->listen_event != nullptr) event_free(api->listen_event);
        close(api->listen_fd);
        unlink(path);
        delete api;
        return nullptr;
    }
    halyx_log(HALYX_LOG_INFO, "control API listening on %s", path);
    return api;
}

control_api_t *control_api_listen(event_base *base, const char *addr, int32_t port, halyx_server_t *server,
                                  client_run_ctx_t *client, const uint64_t *udp_rx_receives,
                                  const uint64_t *udp_rx_datagrams)
{
    if (base == nullptr || port < 1 || port > 65535 || (server == nullptr && client == nullptr)) return nullptr;
    char path[108];
    if (control_socket_path(port, path, sizeof path) != 0) return nullptr;
    // A null or empty address passes without a warning, like a loopback one.
    if (addr != nullptr && addr[0] != '\0' && !loopback_text(addr)) {
        halyx_log(HALYX_LOG_WARN,
                  "control API: address %s ignored \xe2\x80\x94 the API is served on %s for the local administrator only",
                  addr, path);
    }
    // An existing entry is accepted here because dir_safe checks its type, owner and mode later.
    if (mkdir(CONTROL_SOCKET_DIR, 0700) != 0 && errno != EEXIST) {
        halyx_log(HALYX_LOG_ERROR, "control API: mkdir(%s): %s", CONTROL_SOCKET_DIR, strerror(errno));
        return nullptr;
    }
    // The server wins when both objects are given. The result is a local, which is enough because
    // control_api_open copies it.
    control_backend_t be = server != nullptr ? control_backend_server(server, udp_rx_receives, udp_rx_datagrams)
                                             : control_backend_client(client, udp_rx_receives, udp_rx_datagrams);
    return control_api_open(base, path, &be, nullptr);
}

void control_api_free(control_api_t *api)
{
    if (api == nullptr) return;
    while (!api->conns.empty()) conn_close(api->conns.back());
    if (api->listen_event != nullptr) {
        event_del(api->listen_event);
        event_free(api->listen_event);
    }
    if (api->listen_fd >= 0) {
        close(api->listen_fd);
        unlink(api->path.c_str());
    }
    delete api;
}

// Replaces the earlier pair; a null fn turns the callback off.
void control_api_set_after(control_api_t *api, void (*fn)(void *arg), void *arg)
{
    if (api == nullptr) return;
    api->after = fn;
    api->after_arg = arg;
}

int32_t control_api_conn_count(const control_api_t *api)
{
    return api != nullptr ? api->conn_count : 0;
}
