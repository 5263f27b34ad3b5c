// h3get: an HTTP/3 client on our stack, for interop runs and scripts.
//
//   h3get [--insecure] [--keylog FILE] [--connect-ip N] URL [--out FILE]
//
// Fetches URL (https://host[:port]/path) and writes the body to FILE or standard output. With
// --connect-ip N it opens an extended CONNECT "connect-ip" request to the URL's authority, sends
// N HTTP/3 datagrams on it and reports on standard error how many came back.
//
// Exit status 0 only for a 200 whose whole body was written (content-length, when given, must
// match), or for connect-ip a request the server accepted with a 2xx status; 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_masque.h"
#include "tests/tools/h3_tool.h"

namespace {

struct Options {
    bool insecure = false;
    std::string keylog;
    long connect_ip = -1;
    std::string url;
    std::string out;
};

struct State {
    Options opt;
    std::string host;               // URL host
    std::string authority;          // host[:port] as in the URL
    std::string path = "/";
    fnr_h3_conn_t *h3c = nullptr;
    const fnr_cid_t *cid = nullptr;
    bool handshake = false;
    bool conn_closed = false;
    fnr_h3_request_t *h3r = nullptr;
    bool req_closed = false;
    int status = 0;
    bool have_length = false;
    uint64_t content_length = 0;
    uint64_t body = 0;
    bool fin = false;
    bool write_failed = false;
    int out_fd = 1;
    // connect-ip
    uint64_t dgram_sent = 0;
    uint64_t dgram_back = 0;
    std::vector<uint8_t> seen;
    uint64_t last_send_us = 0;
};

State g;

void usage()
{
    fprintf(stderr, "usage: h3get [--insecure] [--keylog FILE] [--connect-ip N] URL [--out FILE]\n");
}

bool parse_url(const std::string &url)
{
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    g.authority = rest.substr(0, slash);
    g.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (g.authority.empty()) return false;
    return true;
}

// The value must outlive the send: literals and strings kept in g.
fnr_http_header_t hdr(const char *name, const char *value)
{
    fnr_http_header_t h{};
    h.name = name;
    h.name_len = strlen(name);
    h.value = value;
    h.value_len = strlen(value);
    return h;
}

std::string header_value(const fnr_http_headers_t *list, const char *name)
{
    size_t n = strlen(name);
    for (size_t i = 0; list != nullptr && i < list->count; ++i) {
        const fnr_http_header_t &h = list->headers[i];
        if (h.name_len == n && memcmp(h.name, name, n) == 0) return std::string(h.value, h.value_len);
    }
    return {};
}

void send_request()
{
    g.h3r = fnr_h3_request_create(h3tool::Io::get().engine, g.cid, nullptr, nullptr);
    if (g.h3r == nullptr) {
        fprintf(stderr, "h3get: cannot open a request\n");
        g.req_closed = true;
        return;
    }
    std::vector<fnr_http_header_t> h;
    if (g.opt.connect_ip >= 0) {
        h = {hdr(":method", "CONNECT"), hdr(":protocol", "connect-ip"), hdr(":scheme", "https"),
             hdr(":authority", g.authority.c_str()), hdr(":path", "/.well-known/masque/ip/*/*/"),
             hdr("capsule-protocol", "?1"), hdr("user-agent", "h3get")};
    } else {
        h = {hdr(":method", "GET"), hdr(":scheme", "https"), hdr(":authority", g.authority.c_str()),
             hdr(":path", g.path.c_str()), hdr("user-agent", "h3get")};
    }
    fnr_http_headers_t list{h.data(), h.size(), h.size(), 0};
    for (const auto &x : h) list.total += x.name_len + x.value_len;
    int64_t ret = fnr_h3_request_send_headers(g.h3r, &list, g.opt.connect_ip >= 0 ? 0 : 1);
    if (ret < 0) {
        fprintf(stderr, "h3get: sending the request failed: %ld\n", static_cast<long>(ret));
        (void)fnr_h3_request_close(g.h3r);
    }
}

void pump_datagrams()
{
    if (g.h3r == nullptr || g.status < 200 || g.status >= 300) return;
    uint64_t sid = fnr_h3_request_get_stream_id(g.h3r);
    while (g.dgram_sent < static_cast<uint64_t>(g.opt.connect_ip)) {
        // A minimal IPv4 header (version 4) with the datagram's index in the payload.
        uint8_t payload[64] = {0x45};
        uint64_t idx = g.dgram_sent;
        memcpy(payload + 20, &idx, sizeof(idx));
        uint8_t frame[128];
        size_t written = 0;
        if (fnr_masque_frame_datagram(frame, sizeof(frame), &written, sid, payload, sizeof(payload)) != 0) return;
        int ret = fnr_h3_ext_datagram_send(g.h3c, frame, written, nullptr, 0);
        if (ret == FNR_EAGAIN) return;   // the write notice brings us back
        if (ret != 0) {
            fprintf(stderr, "h3get: datagram send failed: %d\n", ret);
            g.opt.connect_ip = static_cast<long>(g.dgram_sent);
            return;
        }
        ++g.dgram_sent;
        g.last_send_us = h3tool::mono_us();
    }
}

// ---- callbacks -------------------------------------------------------------------------------

int conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    g.h3c = h3c;
    h3tool::Io::get().conns.insert(fnr_h3_conn_get_transport_conn(h3c));
    return 0;
}

int conn_close(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    h3tool::Io::get().conns.erase(fnr_h3_conn_get_transport_conn(h3c));
    uint64_t err = fnr_h3_conn_get_error(h3c);
    if (err != H3_NO_ERROR && !(g.fin || g.dgram_back > 0)) {
        fprintf(stderr, "h3get: connection closed with error 0x%lx\n", static_cast<unsigned long>(err));
    }
    g.conn_closed = true;
    g.h3c = nullptr;
    return 0;
}

void conn_handshake(fnr_h3_conn_t *, void *)
{
    g.handshake = true;
    send_request();
}

int req_close(fnr_h3_request_t *, void *)
{
    g.req_closed = true;
    g.h3r = nullptr;
    return 0;
}

void req_closing(fnr_h3_request_t *, uint64_t err, void *)
{
    fprintf(stderr, "h3get: the server reset the request: 0x%lx\n", static_cast<unsigned long>(err));
}

int req_read(fnr_h3_request_t *h3r, uint32_t flags, void *)
{
    if (flags & FNR_H3_READ_HEADER) {
        uint8_t fin = 0;
        fnr_http_headers_t *hdrs = fnr_h3_request_recv_headers(h3r, &fin);
        std::string st = header_value(hdrs, ":status");
        g.status = atoi(st.c_str());
        std::string cl = header_value(hdrs, "content-length");
        if (!cl.empty()) {
            g.have_length = true;
            g.content_length = strtoull(cl.c_str(), nullptr, 10);
        }
        if (fin) g.fin = true;
        if (g.opt.connect_ip >= 0) {
            fprintf(stderr, "h3get: connect-ip answered %d\n", g.status);
            pump_datagrams();
        }
    }
    if (flags & FNR_H3_READ_TRAILER) {
        uint8_t fin = 0;
        (void)fnr_h3_request_recv_headers(h3r, &fin);
        if (fin) g.fin = true;
    }
    if (flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN)) {
        static uint8_t buf[65536];
        for (;;) {
            uint8_t fin = 0;
            int64_t n = fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin);
            if (n > 0 && g.opt.connect_ip < 0) {
                size_t off = 0;
                while (off < static_cast<size_t>(n)) {
                    ssize_t w = write(g.out_fd, buf + off, static_cast<size_t>(n) - off);
                    if (w <= 0) {
                        g.write_failed = true;
                        break;
                    }
                    off += static_cast<size_t>(w);
                }
                g.body += static_cast<uint64_t>(n);
            }
            if (fin) g.fin = true;
            if (n <= 0 || fin) break;
        }
    }
    if (flags & FNR_H3_READ_EMPTY_FIN) g.fin = true;
    return 0;
}

void dgram_read(fnr_h3_conn_t *, const void *data, size_t len, void *, uint64_t)
{
    if (g.h3r == nullptr) return;
    uint64_t qsid = 0, ctx = 0;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &payload, &plen) != 0) {
        return;
    }
    if (ctx != 0 || qsid * 4 != fnr_h3_request_get_stream_id(g.h3r) || plen < 28) return;
    uint64_t idx = 0;
    memcpy(&idx, payload + 20, sizeof(idx));
    if (idx < g.seen.size() && !g.seen[idx]) {
        g.seen[idx] = 1;
        ++g.dgram_back;
    }
}

void dgram_write(fnr_h3_conn_t *, void *) { pump_datagrams(); }

bool parse_args(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--insecure") {
            o->insecure = true;
        } else if (a == "--keylog" && i + 1 < argc) {
            o->keylog = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            o->out = argv[++i];
        } else if (a == "--connect-ip" && i + 1 < argc) {
            char *end = nullptr;
            o->connect_ip = strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || o->connect_ip < 0 || o->connect_ip > 10000000) return false;
        } else if (a == "--help" || a == "-h") {
            usage();
            exit(0);
        } else if (!a.empty() && a[0] != '-' && o->url.empty()) {
            o->url = a;
        } else {
            fprintf(stderr, "error: bad argument %s\n", a.c_str());
            return false;
        }
    }
    return !o->url.empty();
}

}  // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv, &g.opt) || !parse_url(g.opt.url)) {
        usage();
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    if (!h3tool::parse_hostport(g.authority, &peer, &peer_len, &g.host, 443)) {
        fprintf(stderr, "error: cannot resolve %s\n", g.authority.c_str());
        return 1;
    }
    if (!g.opt.out.empty()) {
        g.out_fd = ::open(g.opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (g.out_fd < 0) {
            fprintf(stderr, "error: %s: %s\n", g.opt.out.c_str(), strerror(errno));
            return 1;
        }
    }
    if (g.opt.connect_ip > 0) g.seen.assign(static_cast<size_t>(g.opt.connect_ip), 0);

    h3tool::Io &io = h3tool::Io::get();
    sockaddr_storage any{};
    any.ss_family = peer.ss_family;
    fnr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_create_notify = &conn_create;
    cbs.h3c_cbs.h3_conn_close_notify = &conn_close;
    cbs.h3c_cbs.h3_conn_handshake_finished = &conn_handshake;
    cbs.h3r_cbs.h3_request_close_notify = &req_close;
    cbs.h3r_cbs.h3_request_read_notify = &req_read;
    cbs.h3r_cbs.h3_request_closing_notify = &req_closing;
    cbs.h3_ext_dgram_cbs.dgram_read_notify = &dgram_read;
    cbs.h3_ext_dgram_cbs.dgram_write_notify = &dgram_write;
    if (!io.start(any, peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), FNR_ENGINE_CLIENT, "",
                  "", g.opt.keylog, cbs)) {
        return 1;
    }

    fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
    cs.proto_version = 1;
    cs.max_datagram_frame_size = 1400;
    cs.enable_pmtud = 3;   // packets start at 1200 bytes and grow as path-MTU probes are acknowledged
    fnr_conn_ssl_config_t tls{};
    tls.cert_verify_flag = g.opt.insecure ? 2 : 1;
    g.cid = fnr_h3_connect(io.engine, &cs, nullptr, 0, g.host.c_str(), 0, &tls,
                           reinterpret_cast<const sockaddr *>(&peer), peer_len, nullptr);
    if (g.cid == nullptr) {
        fprintf(stderr, "error: connect failed\n");
        io.shutdown();
        return 1;
    }
    fnr_engine_main_logic(io.engine);

    const uint64_t start = h3tool::mono_us();
    io.run(
        [] {
            if (g.conn_closed || g.req_closed) return true;
            if (g.opt.connect_ip < 0) return g.fin || g.write_failed;
            if (g.status != 0 && (g.status < 200 || g.status >= 300)) return true;
            if (g.status == 0 || g.dgram_sent < static_cast<uint64_t>(g.opt.connect_ip)) return false;
            // Every datagram sent: wait for the echoes, at most 2 s after the last one.
            return g.dgram_back >= g.dgram_sent || h3tool::mono_us() > g.last_send_us + 2000000;
        },
        600000);
    (void)start;

    bool ok;
    if (g.opt.connect_ip >= 0) {
        ok = g.status >= 200 && g.status < 300;
        fprintf(stderr, "h3get: connect-ip sent %lu datagrams, %lu came back\n", static_cast<unsigned long>(g.dgram_sent),
                static_cast<unsigned long>(g.dgram_back));
    } else {
        ok = g.status == 200 && g.fin && !g.write_failed && (!g.have_length || g.body == g.content_length);
        fprintf(stderr, "h3get: status %d, %lu body bytes%s\n", g.status, static_cast<unsigned long>(g.body),
                g.fin ? "" : " (incomplete)");
    }
    if (g.h3r != nullptr && !g.fin) (void)fnr_h3_request_close(g.h3r);
    if (!g.conn_closed && g.cid != nullptr) {
        (void)fnr_h3_conn_close(io.engine, g.cid);
        io.run([] { return g.conn_closed; }, 1000);
    }
    io.shutdown();
    if (g.out_fd > 1) {
        if (::close(g.out_fd) != 0) ok = false;
    }
    return ok ? 0 : 1;
}
