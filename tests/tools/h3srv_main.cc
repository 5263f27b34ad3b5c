// h3srv: an HTTP/3 file server on our stack, for interop runs and scripts.
//
//   h3srv --listen ADDR:PORT --cert FILE --key FILE --root DIR [--keylog FILE] [--retry]
//         [--allow-migration] [--key-update N] [--groups LIST] [--ciphers LIST] [--idle-timeout MS]
//
// --retry answers every first Initial without a valid token with a Retry; --allow-migration
// leaves disable_active_migration out of the transport parameters, so a client may move to a new
// address on its own; --key-update N starts a 1-RTT key update after every N packets protected;
// --groups and --ciphers are the TLS groups and cipher suites (TLS 1.3 suites are the TLS
// library's own: the list is recorded only); --idle-timeout is the connections' idle timeout.
// H3SRV_CC=bbr2|bbr|cubic picks the congestion controller of what it sends (bbr2 with both
// option bits, as the tunnel runs it), for loss runs through the impairment relay; unset keeps
// the engine's default.
//
// A served file is read in 256 KiB pieces into one buffer per response, which the stream copies
// from while it is still in the cache. (Mapping the file cost more: every page of the mapping is
// a fault and a cold TLB entry on first touch, and the stream's copy then ran at a fraction of
// the speed of the kernel's copy out of the page cache.) A file that shrinks while it is served
// ends its response with a reset rather than a finish.
//
// Serves the regular files under DIR to GET (and HEAD) requests until SIGINT or SIGTERM. A path
// is resolved beneath DIR: ".." and symlinks may not lead outside it (the open itself is confined
// with RESOLVE_BENEATH, and the resolved path is checked again). An extended CONNECT with
// :protocol "connect-ip" is answered with 200 and every HTTP/3 datagram of that request (context
// 0) is echoed back on it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_masque.h"
#include "tests/tools/h3_tool.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string listen, cert, key, root, keylog, groups, ciphers;
    bool retry = false;
    bool allow_migration = false;
    uint64_t key_update = 0;
    uint64_t idle_timeout_ms = 0;
};

struct Req {
    fnr_h3_request_t *h3r = nullptr;
    fnr_h3_conn_t *h3c = nullptr;
    bool connect_ip = false;
    bool responded = false;
    int fd = -1;
    uint64_t file_left = 0;              // file bytes not yet read
    std::vector<uint8_t> buf;            // bytes read but not yet accepted by the stream
    size_t buf_off = 0;
    bool fin_sent = false;
};

constexpr size_t kReadSize = 256 * 1024;   // file bytes read per piece

std::string g_root;                      // resolved root directory, no trailing slash
int g_root_fd = -1;
std::map<std::pair<fnr_h3_conn_t *, uint64_t>, Req *> g_connect_ip;   // (connection, stream ID)
uint64_t g_requests = 0;

void usage()
{
    fprintf(stderr,
            "usage: h3srv --listen ADDR:PORT --cert FILE --key FILE --root DIR [--keylog FILE] [--retry]\n"
            "             [--allow-migration] [--key-update N] [--groups LIST] [--ciphers LIST] [--idle-timeout MS]\n");
}

std::string header_value(const fnr_http_headers_t *list, const char *name)
{
    size_t n = strlen(name);
    for (size_t i = 0; list != nullptr && i < list->count; ++i) {
        const fnr_http_header_t &h = list->headers[i];
        if (h.name_len == n && memcmp(h.name, name, n) == 0) {
            return std::string(h.value, h.value_len);
        }
    }
    return {};
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request path as a file path relative to the root: query dropped, %XX decoded, leading
// slashes removed. False for a NUL or a malformed escape.
bool relative_path(const std::string &path, std::string *out)
{
    std::string p = path.substr(0, path.find_first_of("?#"));
    std::string d;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%') {
            if (i + 2 >= p.size() || hexval(p[i + 1]) < 0 || hexval(p[i + 2]) < 0) return false;
            char c = static_cast<char>(hexval(p[i + 1]) * 16 + hexval(p[i + 2]));
            if (c == '\0') return false;
            d.push_back(c);
            i += 2;
        } else {
            d.push_back(p[i]);
        }
    }
    size_t s = d.find_first_not_of('/');
    *out = s == std::string::npos ? std::string() : d.substr(s);
    return true;
}

// Opens a regular file beneath the root; -1 with errno otherwise. The open never blocks (a FIFO
// or device beneath the root would hold the whole server in open()); anything but a regular file
// is refused once opened.
int open_beneath(const std::string &rel)
{
    if (rel.empty()) {
        errno = EISDIR;
        return -1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, g_root_fd, rel.c_str(), &how, sizeof(how)));
    if (fd < 0 && errno == ENOSYS) {
        // Older kernels: resolve the whole path and check it stays beneath the root.
        std::string full = g_root + "/" + rel;
        char real[PATH_MAX];
        if (realpath(full.c_str(), real) == nullptr) return -1;
        std::string r(real);
        if (r.compare(0, g_root.size() + 1, g_root + "/") != 0) {
            errno = EACCES;
            return -1;
        }
        fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0) return -1;
    // Double check the file that was opened really lives beneath the root.
    char link[64];
    char real[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, real, sizeof(real) - 1);
    if (n > 0) {
        real[n] = '\0';
        if (std::string(real).compare(0, g_root.size() + 1, g_root + "/") != 0) {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int send_status(Req *r, const char *status, uint64_t content_length, bool with_length, bool fin,
                bool capsule_protocol)
{
    std::string len = std::to_string(content_length);
    fnr_http_header_t h[4] = {};
    size_t n = 0;
    h[n].name = ":status";
    h[n].name_len = 7;
    h[n].value = status;
    h[n].value_len = strlen(status);
    ++n;
    h[n].name = "server";
    h[n].name_len = 6;
    h[n].value = "h3srv";
    h[n].value_len = 5;
    ++n;
    if (with_length) {
        h[n].name = "content-length";
        h[n].name_len = 14;
        h[n].value = len.data();
        h[n].value_len = len.size();
        ++n;
    }
    if (capsule_protocol) {
        h[n].name = "capsule-protocol";
        h[n].name_len = 16;
        h[n].value = "?1";
        h[n].value_len = 2;
        ++n;
    }
    fnr_http_headers_t list{h, n, n, 0};
    for (size_t i = 0; i < n; ++i) list.total += h[i].name_len + h[i].value_len;
    r->responded = true;
    int64_t ret = fnr_h3_request_send_headers(r->h3r, &list, fin ? 1 : 0);
    if (fin && ret >= 0) r->fin_sent = true;
    return ret < 0 ? static_cast<int>(ret) : 0;
}

// Sends file bytes until the stream stops taking them or the file is done.
int pump_body(Req *r)
{
    while (!r->fin_sent) {
        if (r->buf_off >= r->buf.size() && r->file_left > 0) {
            r->buf.resize(static_cast<size_t>(std::min<uint64_t>(r->file_left, kReadSize)));
            ssize_t n = read(r->fd, r->buf.data(), r->buf.size());
            if (n <= 0) {
                return -1;   // the file shrank or failed: the response cannot be completed
            }
            r->buf.resize(static_cast<size_t>(n));
            r->buf_off = 0;
            r->file_left -= static_cast<uint64_t>(n);
        }
        size_t left = r->buf.size() - r->buf_off;
        uint8_t fin = r->file_left == 0 ? 1 : 0;
        int64_t ret = fnr_h3_request_send_body(r->h3r, r->buf.data() + r->buf_off, left, fin);
        if (ret == FNR_EAGAIN) return 0;   // the write notice brings us back
        if (ret < 0) return static_cast<int>(ret);
        r->buf_off += static_cast<size_t>(ret);
        if (static_cast<size_t>(ret) < left) return 0;
        if (fin) r->fin_sent = true;
    }
    return 0;
}

void handle_headers(Req *r, const fnr_http_headers_t *hdrs)
{
    std::string method = header_value(hdrs, ":method");
    std::string protocol = header_value(hdrs, ":protocol");
    std::string path = header_value(hdrs, ":path");
    ++g_requests;
    if (method == "CONNECT") {
        if (protocol == "connect-ip") {
            r->connect_ip = true;
            g_connect_ip[{r->h3c, fnr_h3_request_get_stream_id(r->h3r)}] = r;
            (void)send_status(r, "200", 0, false, false, true);
        } else {
            (void)send_status(r, "501", 0, false, true, false);
        }
        return;
    }
    if (method != "GET" && method != "HEAD") {
        (void)send_status(r, "405", 0, false, true, false);
        return;
    }
    std::string rel;
    if (!relative_path(path, &rel)) {
        (void)send_status(r, "400", 0, false, true, false);
        return;
    }
    int fd = open_beneath(rel);
    if (fd < 0) {
        const char *st = errno == ENOENT ? "404" : (errno == EACCES || errno == EXDEV || errno == ELOOP ? "403" : "404");
        (void)send_status(r, st, 0, false, true, false);
        return;
    }
    struct stat sb {};
    fstat(fd, &sb);
    uint64_t size = static_cast<uint64_t>(sb.st_size);
    if (method == "HEAD" || size == 0) {
        ::close(fd);
        (void)send_status(r, "200", size, true, true, false);
        return;
    }
    r->fd = fd;
    r->file_left = size;
    if (send_status(r, "200", size, true, false, false) == 0) {
        if (pump_body(r) < 0) (void)fnr_h3_request_close(r->h3r);
    }
}

// ---- HTTP/3 callbacks ------------------------------------------------------------------------

int conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    h3tool::Io::get().conns.insert(fnr_h3_conn_get_transport_conn(h3c));
    return 0;
}

int conn_close(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    h3tool::Io::get().conns.erase(fnr_h3_conn_get_transport_conn(h3c));
    for (auto it = g_connect_ip.begin(); it != g_connect_ip.end();) {
        it = it->first.first == h3c ? g_connect_ip.erase(it) : std::next(it);
    }
    return 0;
}

int req_create(fnr_h3_request_t *h3r, void *)
{
    auto *r = new Req();
    r->h3r = h3r;
    r->h3c = fnr_h3_request_get_h3_conn(h3r);
    fnr_h3_request_set_user_data(h3r, r);
    return 0;
}

int req_close(fnr_h3_request_t *h3r, void *ud)
{
    auto *r = static_cast<Req *>(ud);
    if (r == nullptr) return 0;
    if (r->connect_ip) g_connect_ip.erase({r->h3c, fnr_h3_request_get_stream_id(h3r)});
    if (r->fd >= 0) ::close(r->fd);
    delete r;
    return 0;
}

int req_read(fnr_h3_request_t *h3r, uint32_t flags, void *ud)
{
    auto *r = static_cast<Req *>(ud);
    if (r == nullptr) return 0;
    if (flags & FNR_H3_READ_HEADER) {
        uint8_t fin = 0;
        fnr_http_headers_t *hdrs = fnr_h3_request_recv_headers(h3r, &fin);
        if (hdrs != nullptr && !r->responded) handle_headers(r, hdrs);
    }
    if (flags & FNR_H3_READ_TRAILER) {
        uint8_t fin = 0;
        (void)fnr_h3_request_recv_headers(h3r, &fin);
    }
    if (flags & FNR_H3_READ_BODY) {
        // Request bodies (capsules on a connect-ip stream) are read and dropped.
        uint8_t tmp[4096];
        uint8_t fin = 0;
        while (fnr_h3_request_recv_body(h3r, tmp, sizeof(tmp), &fin) > 0) {
        }
    }
    return 0;
}

int req_write(fnr_h3_request_t *, void *ud)
{
    auto *r = static_cast<Req *>(ud);
    if (r == nullptr || r->fd < 0) return 0;
    if (pump_body(r) < 0) (void)fnr_h3_request_close(r->h3r);
    return 0;
}

void dgram_read(fnr_h3_conn_t *h3c, const void *data, size_t len, void *, uint64_t)
{
    uint64_t qsid = 0;
    uint64_t ctx = 0;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &payload, &plen) != 0) {
        return;
    }
    if (ctx != 0 || qsid > (UINT64_MAX >> 2)) return;   // unknown contexts are dropped
    if (g_connect_ip.find({h3c, qsid * 4}) == g_connect_ip.end()) return;
    (void)fnr_h3_ext_datagram_send(h3c, data, len, nullptr, 0);
}

bool parse_args(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](std::string *dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        if (a == "--listen") {
            if (!need(&o->listen)) return false;
        } else if (a == "--cert") {
            if (!need(&o->cert)) return false;
        } else if (a == "--key") {
            if (!need(&o->key)) return false;
        } else if (a == "--root") {
            if (!need(&o->root)) return false;
        } else if (a == "--keylog") {
            if (!need(&o->keylog)) return false;
        } else if (a == "--groups") {
            if (!need(&o->groups)) return false;
        } else if (a == "--ciphers") {
            if (!need(&o->ciphers)) return false;
        } else if (a == "--key-update" || a == "--idle-timeout") {
            std::string v;
            char *end = nullptr;
            if (!need(&v) || v.empty() || v[0] == '-') return false;
            errno = 0;
            unsigned long long n = strtoull(v.c_str(), &end, 10);
            if (*end != '\0' || errno != 0 || n == 0 || (a == "--idle-timeout" && n > UINT32_MAX)) {
                fprintf(stderr, "error: bad value for %s\n", a.c_str());
                return false;
            }
            (a == "--key-update" ? o->key_update : o->idle_timeout_ms) = n;
        } else if (a == "--retry") {
            o->retry = true;
        } else if (a == "--allow-migration") {
            o->allow_migration = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            exit(0);
        } else {
            fprintf(stderr, "error: unknown option %s\n", a.c_str());
            return false;
        }
    }
    return !o->listen.empty() && !o->cert.empty() && !o->key.empty() && !o->root.empty();
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!parse_args(argc, argv, &opt)) {
        usage();
        return 1;
    }
    char real[PATH_MAX];
    if (realpath(opt.root.c_str(), real) == nullptr) {
        fprintf(stderr, "error: root %s: %s\n", opt.root.c_str(), strerror(errno));
        return 1;
    }
    g_root = real;
    if (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
    g_root_fd = ::open(g_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_root_fd < 0) {
        fprintf(stderr, "error: root %s: %s\n", g_root.c_str(), strerror(errno));
        return 1;
    }
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (!h3tool::parse_hostport(opt.listen, &addr, &addr_len, nullptr)) {
        fprintf(stderr, "error: bad --listen %s\n", opt.listen.c_str());
        return 1;
    }
    h3tool::Io &io = h3tool::Io::get();
    io.retry = opt.retry;
    io.ciphers = opt.ciphers;
    io.groups = opt.groups;
    fnr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_create_notify = &conn_create;
    cbs.h3c_cbs.h3_conn_close_notify = &conn_close;
    cbs.h3r_cbs.h3_request_create_notify = &req_create;
    cbs.h3r_cbs.h3_request_close_notify = &req_close;
    cbs.h3r_cbs.h3_request_read_notify = &req_read;
    cbs.h3r_cbs.h3_request_write_notify = &req_write;
    cbs.h3_ext_dgram_cbs.dgram_read_notify = &dgram_read;
    if (!io.start(addr, addr_len, FNR_ENGINE_SERVER, opt.cert, opt.key, opt.keylog, cbs)) {
        return 1;
    }
    fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
    cs.max_datagram_frame_size = 1400;
    cs.keyupdate_pkt_threshold = opt.key_update;
    if (opt.idle_timeout_ms != 0) cs.idle_time_out = opt.idle_timeout_ms;
    cs.enable_pmtud = 3;   // packets start at 1200 bytes and grow as path-MTU probes are acknowledged
    // A loss that an acknowledgement proves spurious widens the path's reordering thresholds.
    cs.adaptive_reordering_on = 1;
    if (const char *cc = getenv("H3SRV_CC"); cc != nullptr) {
        if (strcmp(cc, "bbr2") == 0) {
            cs.cong_ctrl_callback = fnr_cc_bbr2_ops;
            cs.cc_params.bbr2_option_flags = 3;
        } else if (strcmp(cc, "bbr") == 0) {
            cs.cong_ctrl_callback = fnr_cc_bbr_ops;
        } else if (strcmp(cc, "cubic") == 0) {
            cs.cong_ctrl_callback = fnr_cc_cubic_ops;
        } else {
            fprintf(stderr, "error: H3SRV_CC must be bbr2, bbr or cubic\n");
            return 2;
        }
    }
    fnr_server_set_conn_settings(io.engine, &cs);
    if (opt.allow_migration) (void)fnr_engine_set_active_migration(io.engine, 1);

    struct sigaction sa {};
    sa.sa_handler = &on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "h3srv: listening on %s, root %s\n", opt.listen.c_str(), g_root.c_str());
    while (!g_stop) {
        io.run([] { return g_stop != 0; }, 1000);
    }
    fprintf(stderr, "h3srv: stopping after %lu requests\n", static_cast<unsigned long>(g_requests));
    io.shutdown();
    ::close(g_root_fd);
    return 0;
}
