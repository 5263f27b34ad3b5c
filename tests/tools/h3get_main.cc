// h3get: an HTTP/3 client on our stack, for interop runs and scripts.
//
//   h3get [options] URL... [--out FILE | --download DIR]
//
// Fetches every URL (https://host[:port]/path, all of one authority) over one connection, the
// requests side by side, and writes each body to standard output (one URL), FILE (one URL) or
// DIR/<last path segment> (any number). With --connect-ip N it opens an extended CONNECT
// "connect-ip" request to the URL's authority instead, sends N HTTP/3 datagrams on it and reports
// on standard error how many came back.
//
// Options for interop cases:
//   --insecure            accept any server certificate
//   --keylog FILE         TLS key log (appended)
//   --session FILE        session ticket: read to resume when the file exists, rewritten by every
//                         ticket the server sends
//   --tp FILE             the server's transport parameters, read and saved as --session (0-RTT)
//   --token FILE          a NEW_TOKEN token, read and saved as --session
//   --early               send the requests as 0-RTT data when the session allows it
//   --key-update N        a 1-RTT key update after every N packets protected
//   --version V           v1 (default), draft29 or a wire value (0x1a2a3a4a) for the first
//                         attempt's Initials; a Version Negotiation that ends the attempt is
//                         followed by one more attempt with v1
//   --groups LIST         TLS groups offered, e.g. X25519 or P-384:P-256
//   --ciphers LIST        acceptable TLS 1.3 cipher suites (TLS_AES_128_GCM_SHA256, ...): the
//                         TLS library offers its own list, so a handshake that settles on
//                         another suite fails the run
//   --rebind-after BYTES  once BYTES body bytes arrived, continue from a new socket (new port),
//   --rebind-addr IP      bound to IP when given (an address change)
//   --idle-timeout MS     the connection's idle timeout
//   --header 'NAME: VALUE' one more request header field (repeatable; NAME in lower case)
//   --adaptive-acks       once the connection has sent 100 ACK frames, acknowledge at once only
//                         every 10th packet (the stack's adaptive ACK frequency) instead of every
//                         second one: on a bulk download a tenth of the ACKs to build, send and
//                         process, for throughput runs
//   --stay                after the requests keep the connection until it ends on its own (the
//                         idle timeout), and report how long it stayed quiet
//   --timeout S           the whole run (default 600 s)
//
// When the requests are done it closes the connection and exits once its CONNECTION_CLOSE left.
//
// Exit status 0 only when every request got a 200 whose whole body was written (content-length,
// when given, must match), or for connect-ip a request the server accepted with a 2xx status;
// 1 otherwise.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_masque.h"
#include "tests/tools/h3_tool.h"

namespace {

constexpr uint64_t kVersionNegotiationError = 0x53;   // the stack's close code after a VN

struct Options {
    bool insecure = false;
    std::string keylog;
    long connect_ip = -1;
    std::vector<std::string> urls;
    std::string out;
    std::string download;
    std::string session, tp, token;
    bool early = false;
    uint64_t key_update = 0;
    uint32_t version = 1;
    uint32_t offered = 0;           // a wire version named in the first attempt's Initials
    std::string groups, ciphers;
    uint64_t rebind_after = 0;
    bool rebind = false;
    std::string rebind_addr;
    uint64_t idle_timeout_ms = 0;
    uint64_t timeout_s = 600;
    bool stay = false;
    bool adaptive_acks = false;
    std::vector<std::pair<std::string, std::string>> headers;   // extra request fields
};

// One GET of the run.
struct Fetch {
    std::string path;
    std::string out_path;   // "" = standard output
    int out_fd = -1;        // 1 for standard output
    fnr_h3_request_t *h3r = nullptr;
    bool opened = false;
    bool closed = false;    // the request is gone (its last notice came)
    int status = 0;
    bool have_length = false;
    uint64_t content_length = 0;
    uint64_t body = 0;
    bool fin = false;
    bool write_failed = false;
};

constexpr int kBodySpans = 128;              // spans of held body bytes written per writev
constexpr size_t kWriteAtLeast = 32 * 1024;  // held body bytes worth a write before the end

struct State {
    Options opt;
    std::string host;               // URL host
    std::string authority;          // host[:port] as in the URL
    std::vector<std::unique_ptr<Fetch>> fetches;
    size_t next_fetch = 0;          // the first fetch not opened yet
    bool open_blocked = false;      // the peer's stream limit stopped the last open
    uint64_t open_retry_us = 0;
    fnr_h3_conn_t *h3c = nullptr;
    const fnr_cid_t *cid = nullptr;
    bool handshake = false;
    bool conn_closed = false;
    uint64_t close_error = 0;
    bool cipher_refused = false;
    uint64_t body_total = 0;
    bool rebound = false;
    uint64_t done_us = 0;           // --stay: when the last request was done
    // connect-ip
    fnr_h3_request_t *ip_req = nullptr;
    bool ip_req_closed = false;
    int ip_status = 0;
    uint64_t dgram_sent = 0;
    uint64_t dgram_back = 0;
    std::vector<uint8_t> seen;
    uint64_t last_send_us = 0;
};

State g;

void usage()
{
    fprintf(stderr,
            "usage: h3get [--insecure] [--keylog FILE] [--session FILE] [--tp FILE] [--token FILE] [--early]\n"
            "             [--key-update N] [--version v1|draft29|0xHEX] [--groups LIST] [--ciphers LIST]\n"
            "             [--rebind-after BYTES [--rebind-addr IP]] [--idle-timeout MS] [--stay] [--timeout S]\n"
            "             [--adaptive-acks]\n"
            "             [--header 'NAME: VALUE']...\n"
            "             [--connect-ip N] URL... [--out FILE | --download DIR]\n");
}

// parse_url: scheme, authority and path of one URL; every URL must name the first one's authority.
bool parse_url(const std::string &url, std::string *path)
{
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    *path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.empty()) return false;
    if (g.authority.empty()) g.authority = authority;
    if (authority != g.authority) {
        fprintf(stderr, "error: %s: every URL must name %s\n", url.c_str(), g.authority.c_str());
        return false;
    }
    return true;
}

// The file a download goes to: the last path segment, without query; never "", "." or "..".
std::string download_name(const std::string &path)
{
    std::string p = path.substr(0, path.find_first_of("?#"));
    size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "index.html";
    return name;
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

int64_t send_header_list(fnr_h3_request_t *h3r, std::vector<fnr_http_header_t> &h, uint8_t fin)
{
    fnr_http_headers_t list{h.data(), h.size(), h.size(), 0};
    for (const auto &x : h) list.total += x.name_len + x.value_len;
    return fnr_h3_request_send_headers(h3r, &list, fin);
}

// Opens the fetches not yet opened, as far as the peer's stream limit allows.
void open_fetches()
{
    if (g.cid == nullptr || g.conn_closed) return;
    while (g.next_fetch < g.fetches.size()) {
        Fetch *f = g.fetches[g.next_fetch].get();
        fnr_h3_request_t *r = fnr_h3_request_create(h3tool::Io::get().engine, g.cid, nullptr, f);
        if (r == nullptr) {
            // The peer's stream limit: the next request close (or MAX_STREAMS) lets more open.
            g.open_blocked = true;
            g.open_retry_us = h3tool::mono_us() + 100000;
            return;
        }
        g.open_blocked = false;
        ++g.next_fetch;
        f->h3r = r;
        f->opened = true;
        std::vector<fnr_http_header_t> h = {hdr(":method", "GET"), hdr(":scheme", "https"),
                                            hdr(":authority", g.authority.c_str()), hdr(":path", f->path.c_str()),
                                            hdr("user-agent", "h3get")};
        for (const auto &[name, val] : g.opt.headers) h.push_back(hdr(name.c_str(), val.c_str()));
        int64_t ret = send_header_list(r, h, 1);
        if (ret < 0) {
            fprintf(stderr, "h3get: sending the request for %s failed: %ld\n", f->path.c_str(), static_cast<long>(ret));
            (void)fnr_h3_request_close(r);
        }
    }
}

void open_connect_ip()
{
    g.ip_req = fnr_h3_request_create(h3tool::Io::get().engine, g.cid, nullptr, nullptr);
    if (g.ip_req == nullptr) {
        fprintf(stderr, "h3get: cannot open a request\n");
        g.ip_req_closed = true;
        return;
    }
    std::vector<fnr_http_header_t> h = {hdr(":method", "CONNECT"), hdr(":protocol", "connect-ip"),
                                        hdr(":scheme", "https"), hdr(":authority", g.authority.c_str()),
                                        hdr(":path", "/.well-known/masque/ip/*/*/"), hdr("capsule-protocol", "?1"),
                                        hdr("user-agent", "h3get")};
    int64_t ret = send_header_list(g.ip_req, h, 0);
    if (ret < 0) {
        fprintf(stderr, "h3get: sending the request failed: %ld\n", static_cast<long>(ret));
        (void)fnr_h3_request_close(g.ip_req);
    }
}

void pump_datagrams()
{
    if (g.ip_req == nullptr || g.ip_status < 200 || g.ip_status >= 300) return;
    uint64_t sid = fnr_h3_request_get_stream_id(g.ip_req);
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

// The negotiated suite against --ciphers (a colon-separated list of standard names).
bool cipher_acceptable()
{
    if (g.opt.ciphers.empty() || g.h3c == nullptr) return true;
    auto *ssl = static_cast<SSL *>(fnr_h3_conn_get_tls_object(g.h3c));
    const SSL_CIPHER *c = ssl != nullptr ? SSL_get_current_cipher(ssl) : nullptr;
    const char *name = c != nullptr ? SSL_CIPHER_standard_name(c) : nullptr;
    if (name == nullptr) return false;
    // Match whole names in the colon-separated list.
    std::string list(1, ':');
    list.append(g.opt.ciphers).push_back(':');
    std::string item(1, ':');
    item.append(name).push_back(':');
    if (list.find(item) != std::string::npos) return true;
    fprintf(stderr, "h3get: the handshake settled on %s, not one of %s\n", name, g.opt.ciphers.c_str());
    return false;
}

void maybe_rebind()
{
    if (!g.opt.rebind || g.rebound || g.body_total < g.opt.rebind_after) return;
    g.rebound = true;
    std::string err;
    if (!h3tool::Io::get().rebind(g.opt.rebind_addr, &err)) {
        fprintf(stderr, "h3get: rebinding failed: %s\n", err.c_str());
        return;
    }
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr_storage &l = h3tool::Io::get().local;
    uint16_t port = 0;
    if (l.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&l)->sin_addr, text, sizeof(text));
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&l)->sin_port);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&l)->sin6_addr, text, sizeof(text));
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&l)->sin6_port);
    }
    fprintf(stderr, "h3get: after %lu body bytes, continuing from %s port %u\n",
            static_cast<unsigned long>(g.body_total), text, port);
}

// ---- callbacks -------------------------------------------------------------------------------

// write_body: writes the body bytes the request holds to the fetch's output straight from where
// the request keeps them (writev, no copy) and marks them read: once they reach kWriteAtLeast, at
// the body's end, or with all (the request goes) whatever they are; fewer stay with the request
// (which stops reading its stream only at a larger bound) for the next notice, so the output
// takes large writes. A failed write marks the fetch; its later bytes are read and dropped.
void write_body(Fetch *f, fnr_h3_request_t *h3r, bool all)
{
    for (;;) {
        iovec iov[kBodySpans];
        uint8_t last = 0;
        const int spans = fnr_h3_request_peek_body(h3r, iov, kBodySpans, &last);
        size_t done = 0;
        for (int i = 0; i < spans; ++i) done += iov[i].iov_len;
        if (spans < 0 || (done < kWriteAtLeast && spans < kBodySpans && !last && !all)) return;
        if (spans > 0 && f->out_fd >= 0 && !f->write_failed) {
            const ssize_t w = writev(f->out_fd, iov, spans);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fprintf(stderr, "h3get: writing the body of %s failed: %s\n", f->path.c_str(),
                        w < 0 ? strerror(errno) : "nothing written");
                f->write_failed = true;
            } else {
                done = static_cast<size_t>(w);
            }
        }
        uint8_t fin = 0;
        const int64_t n = fnr_h3_request_consume_body(h3r, done, &fin);
        if (n > 0) {
            f->body += static_cast<uint64_t>(n);
            g.body_total += static_cast<uint64_t>(n);
        }
        if (fin) f->fin = true;
        if (n <= 0 || fin) break;
    }
}

int conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    g.h3c = h3c;
    h3tool::Io::get().conns.insert(fnr_h3_conn_get_transport_conn(h3c));
    return 0;
}

int conn_close(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *)
{
    h3tool::Io::get().conns.erase(fnr_h3_conn_get_transport_conn(h3c));
    g.close_error = fnr_h3_conn_get_error(h3c);
    g.conn_closed = true;
    g.h3c = nullptr;
    return 0;
}

void conn_handshake(fnr_h3_conn_t *, void *)
{
    g.handshake = true;
    if (!cipher_acceptable()) {
        g.cipher_refused = true;
        (void)fnr_h3_conn_close(h3tool::Io::get().engine, g.cid);
        return;
    }
    if (g.opt.early && g.cid != nullptr) {
        fnr_conn_stats_t st = fnr_conn_get_stats(h3tool::Io::get().engine, g.cid);
        fprintf(stderr, "h3get: early data %s\n",
                st.early_data_flag == 1 ? "accepted" : st.early_data_flag == 2 ? "rejected" : "not sent");
        fnr_conn_stats_free(&st);
    }
    if (g.opt.connect_ip >= 0) {
        open_connect_ip();
    } else {
        open_fetches();
    }
}

int req_close(fnr_h3_request_t *h3r, void *ud)
{
    if (h3r == g.ip_req) {
        g.ip_req_closed = true;
        g.ip_req = nullptr;
        return 0;
    }
    auto *f = static_cast<Fetch *>(ud);
    if (f != nullptr) {
        // What an unfinished fetch received still reaches its output.
        if (!f->fin) write_body(f, h3r, true);
        f->closed = true;
        f->h3r = nullptr;
    }
    if (g.open_blocked) open_fetches();
    return 0;
}

void req_closing(fnr_h3_request_t *, uint64_t err, void *)
{
    fprintf(stderr, "h3get: the server reset a request: 0x%lx\n", static_cast<unsigned long>(err));
}

void read_connect_ip(fnr_h3_request_t *h3r, uint32_t flags)
{
    if (flags & (FNR_H3_READ_HEADER | FNR_H3_READ_TRAILER)) {
        uint8_t fin = 0;
        fnr_http_headers_t *hdrs = fnr_h3_request_recv_headers(h3r, &fin);
        if ((flags & FNR_H3_READ_HEADER) && g.ip_status == 0) {
            g.ip_status = atoi(header_value(hdrs, ":status").c_str());
            fprintf(stderr, "h3get: connect-ip answered %d\n", g.ip_status);
            pump_datagrams();
        }
    }
    if (flags & FNR_H3_READ_BODY) {
        uint8_t buf[4096];
        uint8_t fin = 0;
        while (fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin) > 0) {
        }
    }
}

int req_read(fnr_h3_request_t *h3r, uint32_t flags, void *ud)
{
    if (h3r == g.ip_req) {
        read_connect_ip(h3r, flags);
        return 0;
    }
    auto *f = static_cast<Fetch *>(ud);
    if (f == nullptr) return 0;
    if (flags & FNR_H3_READ_HEADER) {
        uint8_t fin = 0;
        fnr_http_headers_t *hdrs = fnr_h3_request_recv_headers(h3r, &fin);
        f->status = atoi(header_value(hdrs, ":status").c_str());
        std::string cl = header_value(hdrs, "content-length");
        if (!cl.empty()) {
            f->have_length = true;
            f->content_length = strtoull(cl.c_str(), nullptr, 10);
        }
        if (fin) f->fin = true;
    }
    if (flags & FNR_H3_READ_TRAILER) {
        uint8_t fin = 0;
        (void)fnr_h3_request_recv_headers(h3r, &fin);
        if (fin) f->fin = true;
    }
    if (flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN)) {
        write_body(f, h3r, false);
        maybe_rebind();
    }
    if (flags & FNR_H3_READ_EMPTY_FIN) f->fin = true;
    return 0;
}

void dgram_read(fnr_h3_conn_t *, const void *data, size_t len, void *, uint64_t)
{
    if (g.ip_req == nullptr) return;
    uint64_t qsid = 0, ctx = 0;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &payload, &plen) != 0) {
        return;
    }
    if (ctx != 0 || qsid * 4 != fnr_h3_request_get_stream_id(g.ip_req) || plen < 28) return;
    uint64_t idx = 0;
    memcpy(&idx, payload + 20, sizeof(idx));
    if (idx < g.seen.size() && !g.seen[idx]) {
        g.seen[idx] = 1;
        ++g.dgram_back;
    }
}

void dgram_write(fnr_h3_conn_t *, void *) { pump_datagrams(); }

bool parse_u64(const char *text, uint64_t max, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

bool parse_args(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&](std::string *dst) {
            if (!has_value) return false;
            *dst = argv[++i];
            return true;
        };
        auto number = [&](uint64_t max, uint64_t *dst) { return has_value && parse_u64(argv[++i], max, dst); };
        bool ok = true;
        if (a == "--insecure") {
            o->insecure = true;
        } else if (a == "--early") {
            o->early = true;
        } else if (a == "--stay") {
            o->stay = true;
        } else if (a == "--adaptive-acks") {
            o->adaptive_acks = true;
        } else if (a == "--keylog") {
            ok = value(&o->keylog);
        } else if (a == "--out") {
            ok = value(&o->out);
        } else if (a == "--download") {
            ok = value(&o->download);
        } else if (a == "--session") {
            ok = value(&o->session);
        } else if (a == "--tp") {
            ok = value(&o->tp);
        } else if (a == "--token") {
            ok = value(&o->token);
        } else if (a == "--header") {
            std::string h;
            ok = value(&h);
            const size_t colon = ok ? h.find(':') : std::string::npos;
            ok = colon != std::string::npos && colon > 0 && h[0] != ':';
            if (ok) {
                const size_t v = h.find_first_not_of(' ', colon + 1);
                o->headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
            }
        } else if (a == "--groups") {
            ok = value(&o->groups);
        } else if (a == "--ciphers") {
            ok = value(&o->ciphers);
        } else if (a == "--rebind-addr") {
            ok = value(&o->rebind_addr);
            o->rebind = true;
        } else if (a == "--rebind-after") {
            ok = number(UINT64_MAX, &o->rebind_after);
            o->rebind = true;
        } else if (a == "--key-update") {
            ok = number(UINT64_MAX, &o->key_update) && o->key_update > 0;
        } else if (a == "--idle-timeout") {
            ok = number(UINT32_MAX, &o->idle_timeout_ms) && o->idle_timeout_ms > 0;
        } else if (a == "--timeout") {
            ok = number(86400, &o->timeout_s) && o->timeout_s > 0;
        } else if (a == "--version") {
            std::string v;
            ok = value(&v);
            if (ok && v != "v1" && v != "draft29") {
                char *end = nullptr;
                errno = 0;
                unsigned long long w = strtoull(v.c_str(), &end, 16);
                ok = v.size() > 2 && v.compare(0, 2, "0x") == 0 && *end == '\0' && errno == 0 && w != 0 &&
                     w <= UINT32_MAX;
                o->offered = static_cast<uint32_t>(w);
            }
            o->version = v == "draft29" ? 2 : 1;
        } else if (a == "--connect-ip") {
            uint64_t n = 0;
            ok = number(10000000, &n);
            o->connect_ip = static_cast<long>(n);
        } else if (a == "--help" || a == "-h") {
            usage();
            exit(0);
        } else if (!a.empty() && a[0] != '-') {
            o->urls.push_back(a);
        } else {
            fprintf(stderr, "error: bad argument %s\n", a.c_str());
            return false;
        }
        if (!ok) {
            fprintf(stderr, "error: bad or missing value for %s\n", a.c_str());
            return false;
        }
    }
    if (o->urls.empty()) return false;
    if (!o->out.empty() && (o->urls.size() != 1 || !o->download.empty())) {
        fprintf(stderr, "error: --out takes one URL; use --download DIR for several\n");
        return false;
    }
    if (o->connect_ip >= 0 && o->urls.size() != 1) {
        fprintf(stderr, "error: --connect-ip takes one URL\n");
        return false;
    }
    if (o->early && o->session.empty()) {
        fprintf(stderr, "error: --early needs --session (and --tp)\n");
        return false;
    }
    return true;
}

// connect: one connection attempt with the given version; the fetches start again from scratch.
bool connect(uint32_t version, const sockaddr_storage &peer, socklen_t peer_len)
{
    h3tool::Io &io = h3tool::Io::get();
    std::string ticket, params, token;
    if (!g.opt.session.empty()) (void)h3tool::read_file(g.opt.session, &ticket);
    if (!g.opt.tp.empty()) (void)h3tool::read_file(g.opt.tp, &params);
    if (!g.opt.token.empty()) (void)h3tool::read_file(g.opt.token, &token);

    fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
    cs.proto_version = version;
    cs.max_datagram_frame_size = 1400;
    cs.enable_pmtud = 3;   // packets start at 1200 bytes and grow as path-MTU probes are acknowledged
    cs.adaptive_ack_frequency = g.opt.adaptive_acks ? 1 : 0;
    // A loss that an acknowledgement proves spurious widens the path's reordering thresholds.
    cs.adaptive_reordering_on = 1;
    cs.keyupdate_pkt_threshold = g.opt.key_update;
    if (g.opt.idle_timeout_ms != 0) cs.idle_time_out = g.opt.idle_timeout_ms;
    fnr_conn_ssl_config_t tls{};
    tls.cert_verify_flag = g.opt.insecure ? 2 : 1;
    if (!ticket.empty()) {
        tls.session_ticket_data = ticket.data();
        tls.session_ticket_len = ticket.size();
    }
    // Remembered parameters only go with early data; without it they would hold back nothing.
    if (!params.empty() && g.opt.early) {
        tls.transport_parameter_data = params.data();
        tls.transport_parameter_data_len = params.size();
    }
    if (token.size() > 0xffff) token.clear();
    g.conn_closed = false;
    g.handshake = false;
    g.h3c = nullptr;
    g.cid = fnr_h3_connect(io.engine, &cs, token.empty() ? nullptr : reinterpret_cast<const unsigned char *>(token.data()),
                           static_cast<unsigned>(token.size()), g.host.c_str(), 0, &tls,
                           reinterpret_cast<const sockaddr *>(&peer), peer_len, nullptr);
    if (g.cid == nullptr) {
        fprintf(stderr, "error: connect failed\n");
        return false;
    }
    if (g.opt.early && g.opt.connect_ip < 0 && fnr_h3_conn_is_ready_to_send_early_data(g.h3c)) {
        fprintf(stderr, "h3get: sending %zu requests as early data\n", g.fetches.size());
        open_fetches();
    }
    fnr_engine_main_logic(io.engine);
    return true;
}

bool all_fetches_done()
{
    for (const auto &f : g.fetches) {
        if (!(f->fin || f->write_failed || f->closed)) return false;
    }
    return g.next_fetch == g.fetches.size();
}

}  // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv, &g.opt)) {
        usage();
        return 1;
    }
    for (const std::string &url : g.opt.urls) {
        auto f = std::make_unique<Fetch>();
        if (!parse_url(url, &f->path)) {
            usage();
            return 1;
        }
        if (!g.opt.out.empty()) f->out_path = g.opt.out;
        if (!g.opt.download.empty()) f->out_path = g.opt.download + "/" + download_name(f->path);
        g.fetches.push_back(std::move(f));
    }
    if (g.opt.connect_ip >= 0) g.fetches.clear();
    for (const auto &f : g.fetches) {
        f->out_fd = f->out_path.empty() ? 1 : ::open(f->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f->out_fd < 0) {
            fprintf(stderr, "error: %s: %s\n", f->out_path.c_str(), strerror(errno));
            return 1;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    if (!h3tool::parse_hostport(g.authority, &peer, &peer_len, &g.host, 443)) {
        fprintf(stderr, "error: cannot resolve %s\n", g.authority.c_str());
        return 1;
    }
    if (g.opt.connect_ip > 0) g.seen.assign(static_cast<size_t>(g.opt.connect_ip), 0);

    h3tool::Io &io = h3tool::Io::get();
    io.ciphers = g.opt.ciphers;
    io.groups = g.opt.groups;
    io.session_file = g.opt.session;
    io.tp_file = g.opt.tp;
    io.token_file = g.opt.token;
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

    const uint64_t deadline = h3tool::mono_us() + g.opt.timeout_s * 1000000;
    auto left_ms = [&] {
        uint64_t now = h3tool::mono_us();
        return now < deadline ? (deadline - now) / 1000 : 0;
    };
    auto finished = [] {
        if (g.conn_closed) return true;
        if (g.opt.connect_ip < 0) {
            if (g.open_blocked && h3tool::mono_us() >= g.open_retry_us) open_fetches();
            if (!g.handshake || !all_fetches_done()) return false;
            if (g.opt.stay && g.done_us == 0) g.done_us = h3tool::mono_us();
            return !g.opt.stay;
        }
        if (g.ip_req_closed) return true;
        if (g.ip_status != 0 && (g.ip_status < 200 || g.ip_status >= 300)) return true;
        if (g.ip_status == 0 || g.dgram_sent < static_cast<uint64_t>(g.opt.connect_ip)) return false;
        // Every datagram sent: wait for the echoes, at most 2 s after the last one.
        return g.dgram_back >= g.dgram_sent || h3tool::mono_us() > g.last_send_us + 2000000;
    };
    if (g.opt.offered != 0) (void)fnr_engine_set_offered_version(io.engine, g.opt.offered);
    if (!connect(g.opt.version, peer, peer_len)) {
        io.shutdown();
        return 1;
    }
    io.run(finished, left_ms());
    if (g.conn_closed && !g.handshake && g.close_error == kVersionNegotiationError &&
        (g.opt.version != 1 || g.opt.offered != 0)) {
        // RFC 9000 6.2: the attempt is abandoned; a new one with the version both speak.
        fprintf(stderr, "h3get: version negotiation ended the attempt, connecting again with QUIC v1\n");
        g.next_fetch = 0;
        (void)fnr_engine_set_offered_version(io.engine, 0);
        if (connect(1, peer, peer_len)) io.run(finished, left_ms());
    }

    bool ok = !g.cipher_refused;
    if (g.opt.connect_ip >= 0) {
        ok = ok && g.ip_status >= 200 && g.ip_status < 300;
        fprintf(stderr, "h3get: connect-ip sent %lu datagrams, %lu came back\n", static_cast<unsigned long>(g.dgram_sent),
                static_cast<unsigned long>(g.dgram_back));
    } else {
        size_t good = 0;
        for (const auto &f : g.fetches) {
            const bool whole = f->status == 200 && f->fin && !f->write_failed &&
                               (!f->have_length || f->body == f->content_length);
            good += whole ? 1 : 0;
            if (g.fetches.size() == 1 || !whole) {
                fprintf(stderr, "h3get: %s status %d, %lu body bytes%s\n", f->path.c_str(), f->status,
                        static_cast<unsigned long>(f->body), f->fin ? "" : " (incomplete)");
            }
        }
        if (g.fetches.size() > 1) {
            fprintf(stderr, "h3get: %zu of %zu requests complete, %lu body bytes\n", good, g.fetches.size(),
                    static_cast<unsigned long>(g.body_total));
        }
        ok = ok && good == g.fetches.size();
    }
    if (g.opt.stay) {
        if (g.conn_closed && g.done_us != 0) {
            fprintf(stderr, "h3get: the connection ended on its own %lu ms after the last request\n",
                    static_cast<unsigned long>((h3tool::mono_us() - g.done_us) / 1000));
        } else {
            fprintf(stderr, "h3get: the connection did not end on its own\n");
            ok = false;
        }
    }
    if (g.conn_closed && !ok && g.close_error != H3_NO_ERROR) {
        fprintf(stderr, "h3get: connection closed with error 0x%lx\n", static_cast<unsigned long>(g.close_error));
    }
    for (const auto &f : g.fetches) {
        if (f->h3r != nullptr && !f->fin) (void)fnr_h3_request_close(f->h3r);
    }
    if (g.ip_req != nullptr) (void)fnr_h3_request_close(g.ip_req);
    if (!g.conn_closed && g.cid != nullptr) {
        // As a command-line client does, exit once the CONNECTION_CLOSE left (any datagram
        // written after the close carries it) instead of staying for the closing period (three
        // PTOs, RFC 9000 10.2): nothing of the exchange is left to deliver, and the peer drains.
        const uint64_t written_before = io.dgrams_written;
        (void)fnr_h3_conn_close(io.engine, g.cid);
        io.run([&] { return g.conn_closed || io.dgrams_written > written_before; }, 1000);
    }
    io.shutdown();
    for (const auto &f : g.fetches) {
        if (f->out_fd > 1 && ::close(f->out_fd) != 0) ok = false;
    }
    return ok ? 0 : 1;
}
