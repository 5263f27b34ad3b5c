// Test harness for the tunnel server: the library server on a real UDP socket (ServerHost) and
// small tunnel clients built on the public HTTP/3 API (TunnelPeer), all driven by one poll loop
// in the test's thread (Loop). Either side can be bound to a real TUN device: the loop then
// reads the TUN and hands the packets to the server or the peer, and writes what they output.
//
// The peer speaks the client's side of CONNECT-IP: it sends the extended CONNECT with the
// headers a test chooses, records the reply and every capsule, and carries IP packets as HTTP
// datagrams on the request's stream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_masque.h"
#include "tests/tunnel/suite_certs.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {

inline uint64_t mono_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// An IPv4 packet with its header checksum set.
inline std::vector<uint8_t> ip4_with_checksum(std::vector<uint8_t> p)
{
    p[10] = p[11] = 0;
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    return p;
}

// A UDP/IPv4 packet the kernel takes: the test builder's packet with the UDP length, no UDP
// checksum (0, allowed over IPv4) and the header checksum set.
inline std::vector<uint8_t> udp4_packet(std::vector<uint8_t> p)
{
    const size_t ul = p.size() - 20;
    p[24] = static_cast<uint8_t>(ul >> 8);
    p[25] = static_cast<uint8_t>(ul);
    p[26] = p[27] = 0;
    return ip4_with_checksum(std::move(p));
}

// A non-blocking UDP socket bound to ip:port (port 0: any).
inline int udp_socket(const char *ip, uint16_t port, sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(*bound);
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

// ---- the server side ---------------------------------------------------------------------------

struct ServerHost {
    halyx_server_t *srv = nullptr;
    int fd = -1;
    int tun_fd = -1;                        // when set, tun_output writes here
    sockaddr_in addr{};
    std::vector<std::string> logs;
    std::vector<std::vector<uint8_t>> tun_out;   // packets tun_output got (without a TUN)
    std::vector<halyx_tunnel_config_t> ups;
    std::vector<uint32_t> up_offsets;
    std::vector<uint32_t> removed;
    bool started = false;
    halyx_tunnel_config_t own{};
    uint64_t next_tick_us = 0;
    bool print_logs = false;

    static int cb_tun_output(const uint8_t *p, size_t n, void *u)
    {
        auto *h = static_cast<ServerHost *>(u);
        if (h->tun_fd >= 0) {
            (void)!write(h->tun_fd, p, n);
        } else {
            h->tun_out.emplace_back(p, p + n);
        }
        return 0;
    }
    static int cb_config_ready(const halyx_tunnel_config_t *c, void *u)
    {
        static_cast<ServerHost *>(u)->own = *c;
        return 0;
    }
    static void cb_log(int32_t level, const char *line, void *u)
    {
        auto *h = static_cast<ServerHost *>(u);
        h->logs.emplace_back(line);
        if (h->print_logs) fprintf(stderr, "server[%d] %s\n", level, line);
    }
    static void cb_up(const halyx_tunnel_config_t *c, uint32_t off, void *u)
    {
        static_cast<ServerHost *>(u)->ups.push_back(*c);
        static_cast<ServerHost *>(u)->up_offsets.push_back(off);
    }
    static void cb_removed(uint32_t off, int32_t, void *u) { static_cast<ServerHost *>(u)->removed.push_back(off); }

    // create: the server on ip (port 0: any). False when create failed.
    bool create(const halyx_config_t *cfg, const char *ip = "127.0.0.1")
    {
        halyx_server_callbacks_t cbs{};
        cbs.abi_version = HALYX_ABI_VERSION;
        cbs.struct_size = sizeof(cbs);
        cbs.tun_output = cb_tun_output;
        cbs.tunnel_config_ready = cb_config_ready;
        cbs.log = cb_log;
        cbs.client_tunnel_up = cb_up;
        cbs.session_removed = cb_removed;
        srv = halyx_server_create(cfg, &cbs, this);
        if (srv == nullptr) return false;
        fd = udp_socket(ip, 0, &addr);
        if (fd < 0) return false;
        return halyx_server_set_socket(srv, fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }

    ~ServerHost()
    {
        halyx_server_destroy(srv);
        if (fd >= 0) close(fd);
    }

    bool has_log(const std::string &needle) const
    {
        for (const auto &l : logs) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    size_t count_log(const std::string &needle) const
    {
        size_t n = 0;
        for (const auto &l : logs) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

    void on_readable()
    {
        static uint8_t buf[65536];
        for (int i = 0; i < 512; ++i) {
            sockaddr_storage from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) break;
            (void)halyx_server_udp_packet_in(srv, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), flen);
        }
        next_tick_us = 0;
    }
    void on_tun_readable()
    {
        static uint8_t buf[65536];
        for (int i = 0; i < 256; ++i) {
            ssize_t n = read(tun_fd, buf, sizeof(buf));
            if (n <= 0) break;
            (void)halyx_server_tun_packet_in(srv, buf, static_cast<size_t>(n));
        }
        next_tick_us = 0;
    }
    void service(uint64_t now)
    {
        if (now >= next_tick_us) {
            halyx_server_tick(srv);
            halyx_interest_t in{};
            (void)halyx_server_get_interest(srv, &in);
            next_tick_us = now + static_cast<uint64_t>(in.timeout_ms) * 1000u;
        }
    }
};

// ---- the client side ---------------------------------------------------------------------------

struct Capsule {
    uint64_t type;
    std::vector<uint8_t> value;
};

// h3_client_start: the engine side of a test client: a client engine on a new UDP socket bound
// to bind_ip, with HTTP/3 on it (callbacks `cbs`, the test's local settings), connecting to
// *server (the test certificate's name, verification off). `user` is the callbacks' user data;
// *server must outlive the connection. false on any failure (what was made is in *fd, *engine).
// `resume`, when given, hands the engine's session tickets and the server's transport parameters
// to its callbacks and offers the ones it holds, so that the connection may send 0-RTT.
struct H3Resume {
    void (*save_session)(const char *, size_t, void *) = nullptr;
    void (*save_params)(const char *, size_t, void *) = nullptr;
    std::string ticket;
    std::string params;
};

inline bool h3_client_start(void *user, const sockaddr_in *server, const char *bind_ip,
                            void (*on_timer)(uint64_t, void *),
                            ssize_t (*on_write)(const uint8_t *, size_t, const sockaddr *, uint32_t, void *),
                            ssize_t (*on_write_ex)(uint64_t, const uint8_t *, size_t, const sockaddr *, uint32_t, void *),
                            const fnr_h3_callbacks_t &cbs, int *fd, fnr_engine_t **engine, const fnr_cid_t **cid,
                            H3Resume *resume = nullptr)
{
    sockaddr_in local{};
    *fd = udp_socket(bind_ip, 0, &local);
    if (*fd < 0) return false;
    fnr_engine_config_t cfg{};
    if (fnr_engine_get_default_config(&cfg, FNR_ENGINE_CLIENT) != 0) return false;
    cfg.log_level = FNR_LOG_ERROR;
    fnr_engine_ssl_config_t ssl{};
    fnr_engine_callbacks_t ecb{};
    ecb.set_event_timer = on_timer;
    fnr_transport_callbacks_t tcb{};
    tcb.write_socket = on_write;
    tcb.write_socket_ex = on_write_ex;
    if (resume != nullptr) {
        tcb.save_session = resume->save_session;
        tcb.save_transport_params = resume->save_params;
    }
    *engine = fnr_engine_create(FNR_ENGINE_CLIENT, &cfg, &ssl, &ecb, &tcb, user);
    if (*engine == nullptr) return false;
    if (fnr_h3_ctx_init(*engine, &cbs) != 0) return false;
    const fnr_h3_conn_settings_t local_settings = {32768, 0, 16384, 16384, 64, 1, 1};
    fnr_h3_engine_set_local_settings(*engine, &local_settings);
    fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
    cs.proto_version = 1;
    cs.max_datagram_frame_size = 65535;
    fnr_conn_ssl_config_t tls{};
    tls.cert_verify_flag = 2;
    if (resume != nullptr && !resume->ticket.empty()) {
        tls.session_ticket_data = resume->ticket.data();
        tls.session_ticket_len = resume->ticket.size();
        tls.transport_parameter_data = resume->params.data();
        tls.transport_parameter_data_len = resume->params.size();
    }
    *cid = fnr_h3_connect(*engine, &cs, nullptr, 0, "test.halyx", 0, &tls, reinterpret_cast<const sockaddr *>(server),
                          sizeof(*server), user);
    if (*cid == nullptr) return false;
    fnr_engine_main_logic(*engine);
    return true;
}

class TunnelPeer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The headers of a well-formed CONNECT-IP request, with an authorization for `key` when it is
    // not empty and an "x-user" for `user` when it is not empty.
    static Headers connect_ip(const std::string &key = "", const std::string &user = "")
    {
        Headers h = {{":method", "CONNECT"},   {":protocol", "connect-ip"},
                     {":scheme", "https"},     {":authority", "test.halyx:443"},
                     {":path", "/.well-known/masque/ip/*/*/"}, {"capsule-protocol", "?1"}};
        if (!key.empty()) h.emplace_back("authorization", "Bearer " + key);
        if (!user.empty()) h.emplace_back("x-user", user);
        return h;
    }

    Headers headers;
    // Results.
    int status = 0;
    bool fin = false;
    bool handshake = false;
    bool conn_closed = false;
    bool req_closed = false;
    std::vector<Capsule> capsules;
    Headers reply;                               // the tunnel reply's header fields
    std::vector<std::vector<uint8_t>> dgrams;   // datagram payloads (IP packets), without a TUN
    uint8_t addr4[4] = {};
    bool has_addr = false;
    int tun_fd = -1;        // when set, received packets go here and its packets are sent
    uint64_t sent = 0, send_blocked = 0;
    std::function<void(const uint8_t *, size_t)> on_dgram;   // optional hook
    // Resumption: the last ticket and parameters the server gave (filled by every connection);
    // with `early` set, start offers those in `resume` and sends the request in 0-RTT at once.
    H3Resume resume{&TunnelPeer::cb_save_session, &TunnelPeer::cb_save_params, {}, {}};
    std::string saved_ticket, saved_params;
    bool early = false;
    bool early_sent = false;      // the request left with the first flight
    // Extra requests opened right after the first one, in the same flight.
    std::vector<Headers> more;
    std::vector<std::vector<uint8_t>> sent_datagrams;   // every UDP datagram sent, in order

    TunnelPeer() = default;
    TunnelPeer(const TunnelPeer &) = delete;
    TunnelPeer &operator=(const TunnelPeer &) = delete;
    ~TunnelPeer()
    {
        if (engine_ != nullptr) fnr_engine_destroy(engine_);
        if (fd_ >= 0) close(fd_);
    }

    // start: a client engine on a new socket (bound to bind_ip) connecting to `server`.
    bool start(const sockaddr_in &server, const char *bind_ip = "127.0.0.1")
    {
        fnr_h3_callbacks_t cbs{};
        cbs.h3c_cbs.h3_conn_create_notify = &TunnelPeer::cb_conn_create;
        cbs.h3c_cbs.h3_conn_close_notify = &TunnelPeer::cb_conn_close;
        cbs.h3c_cbs.h3_conn_handshake_finished = &TunnelPeer::cb_handshake;
        cbs.h3r_cbs.h3_request_close_notify = &TunnelPeer::cb_req_close;
        cbs.h3r_cbs.h3_request_read_notify = &TunnelPeer::cb_req_read;
        cbs.h3_ext_dgram_cbs.dgram_read_notify = &TunnelPeer::cb_dgram;
        server_ = server;
        if (!early) {
            resume.ticket.clear();
        }
        if (!h3_client_start(this, &server_, bind_ip, &TunnelPeer::cb_timer, &TunnelPeer::cb_write,
                             &TunnelPeer::cb_write_ex, cbs, &fd_, &engine_, &cid_, &resume)) {
            return false;
        }
        if (early && h3c_ != nullptr && fnr_h3_conn_is_ready_to_send_early_data(h3c_)) {
            early_sent = true;
            open_all();
            fnr_engine_main_logic(engine_);
        }
        return true;
    }

    // early_data_state: the connection's 0-RTT outcome (0 none, 1 accepted, 2 rejected).
    uint32_t early_data_state() const
    {
        fnr_conn_stats_t st = fnr_conn_get_stats(engine_, cid_);
        const uint32_t r = st.early_data_flag;
        fnr_conn_stats_free(&st);
        return r;
    }

    // open_request: a further request on the connection with these headers (the first one goes
    // out by itself when the handshake finishes).
    fnr_h3_request_t *open_request(const Headers &h)
    {
        fnr_h3_request_t *r = fnr_h3_request_create(engine_, cid_, nullptr, this);
        if (r == nullptr) return nullptr;
        std::vector<fnr_http_header_t> list;
        for (const auto &[n, v] : h) {
            fnr_http_header_t x{};
            x.name = n.data();
            x.name_len = n.size();
            x.value = v.data();
            x.value_len = v.size();
            list.push_back(x);
        }
        fnr_http_headers_t hl{list.data(), list.size(), list.size(), 0};
        if (fnr_h3_request_send_headers(r, &hl, 0) < 0) return nullptr;
        return r;
    }

    // send_ip: one IP packet as an HTTP datagram on the tunnel stream. The engine's result.
    int send_ip(const uint8_t *p, size_t n)
    {
        if (request_ == nullptr || h3c_ == nullptr) return -1;
        static uint8_t frame[65552];
        size_t w = 0;
        if (fnr_masque_frame_datagram(frame, sizeof(frame), &w, fnr_h3_request_get_stream_id(request_), p, n) != 0) {
            return -1;
        }
        int rc = fnr_h3_ext_datagram_send(h3c_, frame, w, nullptr, 2);
        if (rc == 0) {
            ++sent;
        } else if (rc == FNR_EAGAIN) {
            ++send_blocked;
        }
        return rc;
    }
    int send_ip(const std::vector<uint8_t> &p) { return send_ip(p.data(), p.size()); }

    // send_dgram: an HTTP datagram payload as given (IDs included). The engine's result.
    int send_dgram(const std::vector<uint8_t> &d)
    {
        if (h3c_ == nullptr) return -1;
        return fnr_h3_ext_datagram_send(h3c_, d.data(), d.size(), nullptr, 2);
    }
    // The tunnel request's quarter stream ID.
    uint64_t quarter_stream_id() const { return request_ != nullptr ? fnr_h3_request_get_stream_id(request_) / 4 : 0; }

    // send_capsule: a capsule on the tunnel request stream.
    bool send_capsule(uint64_t type, const std::vector<uint8_t> &value)
    {
        if (request_ == nullptr) return false;
        std::vector<uint8_t> buf(value.size() + 32);
        size_t n = 0;
        if (fnr_masque_capsule_encode(buf.data(), buf.size(), &n, type, value.data(), value.size()) != 0) return false;
        return fnr_h3_request_send_body(request_, buf.data(), n, 0) == static_cast<int64_t>(n);
    }

    void close_conn()
    {
        if (!conn_closed && cid_ != nullptr) (void)fnr_h3_conn_close(engine_, cid_);
    }

    const std::vector<Capsule> of_type(uint64_t t) const
    {
        std::vector<Capsule> out;
        for (const auto &c : capsules) {
            if (c.type == t) out.push_back(c);
        }
        return out;
    }

    std::string addr_text() const
    {
        char b[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, addr4, b, sizeof(b));
        return b;
    }

    int fd() const { return fd_; }
    // room: the largest IP packet one datagram of the tunnel carries now (0 before the reply).
    size_t room() const
    {
        if (h3c_ == nullptr || request_ == nullptr) return 0;
        return fnr_masque_datagram_payload_room(fnr_h3_ext_datagram_get_mss(h3c_), fnr_h3_request_get_stream_id(request_));
    }
    fnr_h3_request_t *request() const { return request_; }

    void on_readable()
    {
        static uint8_t buf[65536];
        sockaddr_in local{};
        socklen_t ll = sizeof(local);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &ll);
        bool any = false;
        for (int i = 0; i < 512; ++i) {
            sockaddr_storage from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) break;
            any = true;
            (void)fnr_engine_packet_process(engine_, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&local),
                                            ll, reinterpret_cast<sockaddr *>(&from), flen, fnr_clock_now(), this);
        }
        if (any) fnr_engine_main_logic(engine_);
    }
    void on_tun_readable()
    {
        static uint8_t buf[65536];
        for (int i = 0; i < 256; ++i) {
            ssize_t n = read(tun_fd, buf, sizeof(buf));
            if (n <= 0) break;
            (void)send_ip(buf, static_cast<size_t>(n));
        }
        fnr_engine_main_logic(engine_);
    }
    void service(uint64_t now)
    {
        if (timer_at_ != 0 && now >= timer_at_) {
            timer_at_ = 0;
            fnr_engine_main_logic(engine_);
        }
    }
    uint64_t timer_at() const { return timer_at_; }

private:
    static void cb_timer(uint64_t after, void *u) { static_cast<TunnelPeer *>(u)->timer_at_ = mono_us() + (after ? after : 1); }
    static ssize_t cb_write(const uint8_t *b, size_t n, const sockaddr *peer, uint32_t pl, void *u)
    {
        static_cast<TunnelPeer *>(u)->sent_datagrams.emplace_back(b, b + n);
        ssize_t r = sendto(static_cast<TunnelPeer *>(u)->fd_, b, n, 0, peer, pl);
        return r < 0 ? (errno == EAGAIN ? -2 : -1) : r;
    }
    static ssize_t cb_write_ex(uint64_t, const uint8_t *b, size_t n, const sockaddr *peer, uint32_t pl, void *u)
    {
        return cb_write(b, n, peer, pl, u);
    }
    static int cb_conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *u)
    {
        auto *p = static_cast<TunnelPeer *>(u);
        p->h3c_ = h3c;
        fnr_h3_ext_datagram_set_user_data(h3c, p);
        return 0;
    }
    static int cb_conn_close(fnr_h3_conn_t *, const fnr_cid_t *, void *u)
    {
        auto *p = static_cast<TunnelPeer *>(u);
        p->conn_closed = true;
        p->h3c_ = nullptr;
        p->request_ = nullptr;
        return 0;
    }
    static void cb_handshake(fnr_h3_conn_t *, void *u)
    {
        auto *p = static_cast<TunnelPeer *>(u);
        p->handshake = true;
        if (!p->early_sent) p->open_all();
    }
    void open_all()
    {
        request_ = open_request(headers);
        for (const Headers &h : more) (void)open_request(h);
    }
    static void cb_save_session(const char *d, size_t n, void *u) { static_cast<TunnelPeer *>(u)->saved_ticket.assign(d, n); }
    static void cb_save_params(const char *d, size_t n, void *u) { static_cast<TunnelPeer *>(u)->saved_params.assign(d, n); }
    static int cb_req_close(fnr_h3_request_t *r, void *u)
    {
        auto *p = static_cast<TunnelPeer *>(u);
        if (r == p->request_) {
            p->req_closed = true;
            p->request_ = nullptr;
        }
        return 0;
    }
    static int cb_req_read(fnr_h3_request_t *r, uint32_t flags, void *u)
    {
        auto *p = static_cast<TunnelPeer *>(u);
        const bool tunnel = r == p->request_;
        if (flags & FNR_H3_READ_HEADER) {
            uint8_t fin = 0;
            fnr_http_headers_t *h = fnr_h3_request_recv_headers(r, &fin);
            for (size_t i = 0; h != nullptr && i < h->count; ++i) {
                if (h->headers[i].name_len == 7 && memcmp(h->headers[i].name, ":status", 7) == 0) {
                    int st = atoi(std::string(h->headers[i].value, h->headers[i].value_len).c_str());
                    if (tunnel) {
                        p->status = st;
                        for (size_t k = 0; k < h->count; ++k) {
                            p->reply.emplace_back(std::string(h->headers[k].name, h->headers[k].name_len),
                                                  std::string(h->headers[k].value, h->headers[k].value_len));
                        }
                    } else {
                        p->other_status.push_back(st);
                    }
                }
            }
            if (fin && tunnel) p->fin = true;
        }
        if (flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN)) {
            uint8_t buf[4096];
            for (;;) {
                uint8_t fin = 0;
                int64_t n = fnr_h3_request_recv_body(r, buf, sizeof(buf), &fin);
                if (n > 0 && tunnel) p->body_.insert(p->body_.end(), buf, buf + n);
                if (fin && tunnel) p->fin = true;
                if (n <= 0 || fin) break;
            }
            p->parse_capsules();
        }
        if ((flags & FNR_H3_READ_EMPTY_FIN) && tunnel) p->fin = true;
        return 0;
    }
    static void cb_dgram(fnr_h3_conn_t *, const void *data, size_t len, void *u, uint64_t)
    {
        auto *p = static_cast<TunnelPeer *>(u);
        uint64_t q = 0, c = 0;
        const uint8_t *pl = nullptr;
        size_t n = 0;
        if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &q, &c, &pl, &n) != 0 || n == 0) return;
        if (p->on_dgram) p->on_dgram(pl, n);
        if (p->tun_fd >= 0) {
            (void)!write(p->tun_fd, pl, n);
        } else {
            p->dgrams.emplace_back(pl, pl + n);
        }
    }

    void parse_capsules()
    {
        for (;;) {
            uint64_t type = 0;
            const uint8_t *v = nullptr;
            size_t vl = 0, cl = 0;
            if (body_.empty() ||
                fnr_masque_capsule_decode(body_.data(), body_.size(), &type, &v, &vl, &cl) != 0) {
                return;
            }
            capsules.push_back({type, std::vector<uint8_t>(v, v + vl)});
            if (type == FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN && !has_addr) {
                uint64_t id = 0;
                uint8_t ver = 0, a[16], plen = 0;
                size_t al = 0, used = 0;
                if (fnr_masque_addr_entry_decode(v, vl, &id, &ver, a, &al, &plen, &used) == 0 && ver == 4) {
                    memcpy(addr4, a, 4);
                    has_addr = true;
                }
            }
            body_.erase(body_.begin(), body_.begin() + static_cast<long>(cl));
        }
    }

public:
    std::vector<int> other_status;   // statuses of further requests

private:
    fnr_engine_t *engine_ = nullptr;
    int fd_ = -1;
    sockaddr_in server_{};
    const fnr_cid_t *cid_ = nullptr;
    fnr_h3_conn_t *h3c_ = nullptr;
    fnr_h3_request_t *request_ = nullptr;
    std::vector<uint8_t> body_;
    uint64_t timer_at_ = 0;
};

// ---- the loop ----------------------------------------------------------------------------------

struct Loop {
    ServerHost *server = nullptr;
    std::vector<TunnelPeer *> peers;
    std::vector<std::pair<int, std::function<void()>>> extra;   // more fds to watch
    std::vector<std::function<void()>> tickers;                 // run once per round

    // run: until done() or timeout_ms; returns done().
    bool run(const std::function<bool()> &done, uint64_t timeout_ms)
    {
        const uint64_t end = mono_us() + timeout_ms * 1000;
        for (;;) {
            if (done()) return true;
            uint64_t now = mono_us();
            if (now >= end) return done();
            std::vector<pollfd> fds;
            std::vector<std::function<void()>> act;
            auto add = [&](int fd, std::function<void()> f) {
                if (fd < 0) return;
                fds.push_back({fd, POLLIN, 0});
                act.push_back(std::move(f));
            };
            if (server != nullptr) {
                add(server->fd, [this] { server->on_readable(); });
                add(server->tun_fd, [this] { server->on_tun_readable(); });
            }
            for (TunnelPeer *p : peers) {
                add(p->fd(), [p] { p->on_readable(); });
                add(p->tun_fd, [p] { p->on_tun_readable(); });
            }
            for (auto &[fd, f] : extra) add(fd, f);
            uint64_t wake = std::min(end, now + 5000);
            if (server != nullptr) wake = std::min(wake, std::max(server->next_tick_us, now));
            for (TunnelPeer *p : peers) {
                if (p->timer_at() != 0) wake = std::min(wake, std::max(p->timer_at(), now));
            }
            int ms = static_cast<int>((wake - now + 999) / 1000);
            int n = poll(fds.data(), fds.size(), ms);
            if (n > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].revents & (POLLIN | POLLERR)) act[i]();
                }
            }
            now = mono_us();
            if (server != nullptr) server->service(now);
            for (TunnelPeer *p : peers) p->service(now);
            for (auto &t : tickers) t();
        }
    }
};

// ---- the fixture -------------------------------------------------------------------------------

// ServerSuiteTest: one server per test over the suite's certificates, on loopback. SetUp makes
// the configuration (the subnet given, no GSO, debug logs); the test adds its own settings and
// then calls Start; the peers it makes with Peer are driven by loop_.
class ServerSuiteTest : public CertsSuiteTest {
protected:
    explicit ServerSuiteTest(std::string subnet) : subnet_(std::move(subnet)) {}

    void SetUp() override
    {
        cfg_ = halyx_config_new();
        ASSERT_NE(cfg_, nullptr);
        ASSERT_EQ(0, halyx_config_set_tls_cert(cfg_, certs().server_cert().c_str(), certs().server_key().c_str()));
        ASSERT_EQ(0, halyx_config_set_subnet(cfg_, subnet_.c_str()));
        ASSERT_EQ(0, halyx_config_set_udp_gso(cfg_, 0));
        ASSERT_EQ(0, halyx_config_set_log_level(cfg_, HALYX_LOG_DEBUG));
    }
    void TearDown() override
    {
        loop_.peers.clear();
        peers_.clear();
        host_.reset();
        halyx_config_free(cfg_);
    }

    // The server from the configuration, started.
    void Start()
    {
        host_ = std::make_unique<ServerHost>();
        ASSERT_TRUE(host_->create(cfg_));
        ASSERT_EQ(0, halyx_server_start(host_->srv));
        loop_.server = host_.get();
    }

    // A peer with these headers, from bind_ip; `setup` may change it before it connects.
    TunnelPeer *Peer(const TunnelPeer::Headers &h, const std::function<void(TunnelPeer *)> &setup = {},
                     const char *bind_ip = "127.0.0.1")
    {
        peers_.push_back(std::make_unique<TunnelPeer>());
        TunnelPeer *p = peers_.back().get();
        p->headers = h;
        if (setup) setup(p);
        EXPECT_TRUE(p->start(host_->addr, bind_ip));
        loop_.peers.push_back(p);
        return p;
    }

    // Runs until the peer has its final answer (and, for a 200, its address).
    bool Answered(TunnelPeer *p, uint64_t ms = 5000)
    {
        return loop_.run([p] { return (p->status != 0 && (p->status != 200 || p->has_addr)) || p->conn_closed; }, ms);
    }

    void Settle(uint64_t ms) { loop_.run([] { return false; }, ms); }

    std::string subnet_;
    halyx_config_t *cfg_ = nullptr;
    std::unique_ptr<ServerHost> host_;
    std::vector<std::unique_ptr<TunnelPeer>> peers_;
    Loop loop_;
};

}  // namespace halyx::test
