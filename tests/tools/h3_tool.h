// The UDP side shared by the HTTP/3 test tools (h3srv, h3get): one socket, one engine, a poll
// loop that feeds received datagrams to the engine and runs its main logic when its one timer is
// due, socket writes for the engine, an optional TLS key log and an optional Retry.
//
// The socket I/O is the tunnel's batch I/O: the engine hands whole bursts to the batch write,
// which leaves as segmented sends (UDP_SEGMENT) while the socket takes them, else sendmmsg; reads
// are recvmmsg with receive offload (UDP_GRO). H3TOOL_OFFLOAD=0 in the environment turns both
// offloads off (batches still leave through sendmmsg and recvmmsg), for comparisons. What the
// engine writes while one received batch goes in (the ACKs a download owes) is held and leaves
// together after the batch (the tunnel's hold buffer, tunnel/udp_stage.h), in the order written.
//
// Header-only on purpose: each tool is one executable built from its main file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_h3.h"
// The key log reaches into the engine's TLS context: a test-tool feature outside the public API.
#include "quic/tls/tls_ctx.h"
#include "quic/transport/engine.h"
#include "tunnel/conn_settings.h"
#include "tunnel/include/halyx.h"
#include "tunnel/udp_batch.h"
#include "tunnel/udp_stage.h"

namespace h3tool {

inline uint64_t mono_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// parse_hostport: "a.b.c.d:port", "[v6]:port" or "name:port" (resolved, IPv4 first).
inline bool parse_hostport(const std::string &text, sockaddr_storage *out, socklen_t *out_len, std::string *host,
                           uint16_t default_port = 0)
{
    std::string h;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            h = text;
        } else {
            h = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    if (port.empty()) {
        if (default_port == 0) return false;
        port = std::to_string(default_port);
    }
    char *end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || p < 0 || p > 65535 || h.empty()) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo *res = nullptr;
    if (getaddrinfo(h.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
    const addrinfo *pick = res;
    for (const addrinfo *a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    }
    memcpy(out, pick->ai_addr, pick->ai_addrlen);
    *out_len = static_cast<socklen_t>(pick->ai_addrlen);
    freeaddrinfo(res);
    if (host != nullptr) *host = h;
    return true;
}

// read_file: the whole file; false when it cannot be read (a missing file is no error to the
// callers: they start without the saved state).
inline bool read_file(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

class Io {
public:
    static Io &get()
    {
        static Io io;
        return io;
    }

    int fd = -1;
    fnr_engine_t *engine = nullptr;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    uint64_t timer_at = 0;      // mono us, 0 = none
    uint64_t recv_time = 0;     // engine clock of the read batch being processed
    bool blocked = false;
    bool retry = false;
    int log_level = 2;          // error
    FILE *keylog = nullptr;
    std::set<fnr_conn_t *> conns;   // live connections (for resuming sends after a blocked write)
    bool gso = false;               // the socket takes segmented sends
    bool gro = false;               // the socket delivers coalesced reads
    int gso_failed = 0;             // errno of a refused segmented send, else 0
    uint64_t dgrams_written = 0;    // datagrams the socket took
    udp_stage_t *stage = nullptr;   // writes held while a received batch goes in (NULL: none)
    bool in_batch = false;          // a received batch is going in
    std::vector<uint8_t> rbufs;     // receive buffers, kUdpMmsgMax of them
    std::string ciphers;            // TLS cipher suites ("" = the stack's)
    std::string groups;             // TLS groups ("" = the stack's)
    // Client state saved for a later connection ("" = not saved): the session ticket, the
    // server's transport parameters and the NEW_TOKEN token, each replaced whole when it comes.
    std::string session_file, tp_file, token_file;

    // open_socket: a UDP socket bound to bind_addr (port 0 for any).
    bool open_socket(const sockaddr_storage &bind_addr, socklen_t len, std::string *err)
    {
        fd = socket(bind_addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *err = std::string("socket: ") + strerror(errno);
            return false;
        }
        int buf = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        if (bind(fd, reinterpret_cast<const sockaddr *>(&bind_addr), len) != 0) {
            *err = std::string("bind: ") + strerror(errno);
            return false;
        }
        local_len = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len);
        const char *off = getenv("H3TOOL_OFFLOAD");
        if (off == nullptr || strcmp(off, "0") != 0) {
            int zero = 0;
            gso = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
            gro = halyx_udp_enable_gro(fd) == 0;
        }
        return true;
    }

    // rebind: a fresh socket on local_ip (same family; "" keeps the current address) with a new
    // port, the old one closed: to the peer this client moved, as behind a NAT. The engine's
    // writes go through fd and so leave from the new socket from now on.
    bool rebind(const std::string &local_ip, std::string *err)
    {
        sockaddr_storage addr = local;
        socklen_t len = local_len;
        if (!local_ip.empty()) {
            // A numeric address of the socket's family.
            void *dst = addr.ss_family == AF_INET6
                            ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr)
                            : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&addr)->sin_addr);
            if (inet_pton(addr.ss_family, local_ip.c_str(), dst) != 1) {
                *err = "not an address of the connection's family: " + local_ip;
                return false;
            }
        }
        if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(&addr)->sin_port = 0;
        if (addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = 0;
        const int old = fd;
        if (!open_socket(addr, len, err)) {
            if (fd >= 0) ::close(fd);
            fd = old;
            return false;
        }
        ::close(old);
        return true;
    }

    // create_engine: the engine with this loop's callbacks. cert/key for a server.
    // Socket, engine and HTTP/3 context with the tools' local HTTP/3 settings; prints the
    // reason and returns false on failure.
    bool start(const sockaddr_storage &bind_addr, socklen_t len, fnr_engine_type_t type, const std::string &cert,
               const std::string &key, const std::string &keylog_path, const fnr_h3_callbacks_t &cbs)
    {
        std::string err;
        if (!open_socket(bind_addr, len, &err) || !create_engine(type, cert, key, keylog_path, &err)) {
            fprintf(stderr, "error: %s\n", err.c_str());
            return false;
        }
        if (fnr_h3_ctx_init(engine, &cbs) != 0) {
            fprintf(stderr, "error: fnr_h3_ctx_init failed\n");
            return false;
        }
        const fnr_h3_conn_settings_t local = {32768, 0, 16384, 16384, 64, 1, 1};
        fnr_h3_engine_set_local_settings(engine, &local);
        return true;
    }

    bool create_engine(fnr_engine_type_t type, const std::string &cert, const std::string &key,
                       const std::string &keylog_path, std::string *err)
    {
        if (const char *lv = getenv("H3TOOL_LOG_LEVEL"); lv != nullptr && *lv >= '0' && *lv <= '6') {
            log_level = *lv - '0';
        }
        fnr_engine_config_t cfg{};
        if (fnr_engine_get_default_config(&cfg, type) != 0) {
            *err = "default config";
            return false;
        }
        cfg.log_level = static_cast<uint32_t>(log_level);
        cfg.batch_send_on = 1;
        // A test server expects a handful of connections: small tables start in no time.
        if (type == FNR_ENGINE_SERVER) cfg.conns_hash_buckets = conn_hash_buckets(0);
        fnr_engine_ssl_config_t ssl{};
        std::string c = cert;
        std::string k = key;
        if (!ciphers.empty()) ssl.ciphers = ciphers.data();
        if (!groups.empty()) ssl.groups = groups.data();
        if (type == FNR_ENGINE_SERVER) {
            ssl.cert_file = c.data();
            ssl.private_key_file = k.data();
        }
        fnr_engine_callbacks_t ecb{};
        ecb.set_event_timer = &set_event_timer;
        ecb.log_write_error = &log_write;
        ecb.log_write_stats = &log_write;
        fnr_transport_callbacks_t tcb{};
        tcb.server_accept = &server_accept;
        tcb.stateless_reset = &stateless_reset;
        tcb.write_socket = &write_socket;
        tcb.write_socket_ex = &write_socket_ex;
        tcb.write_mmsg = &write_mmsg;
        tcb.write_mmsg_ex = &write_mmsg_ex;
        tcb.cert_verify = &cert_verify;
        tcb.retry_decide = &retry_decide;
        tcb.save_token = &save_token;
        tcb.save_session = &save_session;
        tcb.save_transport_params = &save_tp;
        tcb.conn_send_packet_before_accept = &write_socket;
        engine = fnr_engine_create(type, &cfg, &ssl, &ecb, &tcb, this);
        if (engine == nullptr) {
            *err = "fnr_engine_create failed";
            return false;
        }
        if (!keylog_path.empty()) {
            int kfd = ::open(keylog_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            keylog = kfd >= 0 ? fdopen(kfd, "a") : nullptr;
            if (keylog == nullptr) {
                *err = "keylog " + keylog_path + ": " + strerror(errno);
                if (kfd >= 0) ::close(kfd);
                return false;
            }
            SSL_CTX *ctx = fnr_tls_ctx_get_ssl_ctx(engine->tls_ctx);
            if (ctx != nullptr) {
                SSL_CTX_set_keylog_callback(ctx, &keylog_line);
            }
        }
        return true;
    }

    // run: the loop, until done() holds (true) or timeout_ms passes (false).
    bool run(const std::function<bool()> &done, uint64_t timeout_ms)
    {
        const uint64_t end = mono_us() + timeout_ms * 1000;
        for (;;) {
            if (done()) return true;
            uint64_t now = mono_us();
            if (now >= end) return false;
            uint64_t wake = std::min(end, now + 50000);
            if (timer_at != 0) wake = std::min(wake, timer_at);
            pollfd pfd{};
            pfd.fd = fd;
            pfd.events = static_cast<short>(POLLIN | (blocked ? POLLOUT : 0));
            int timeout = wake > now ? static_cast<int>((wake - now + 999) / 1000) : 0;
            int n = poll(&pfd, 1, timeout);
            if (n < 0 && errno != EINTR) return false;
            if (n > 0 && (pfd.revents & POLLIN)) on_readable();
            if (n > 0 && (pfd.revents & POLLOUT)) on_writable();
            now = mono_us();
            if (timer_at != 0 && timer_at <= now) {
                timer_at = 0;
                fnr_engine_main_logic(engine);
            }
        }
    }

    void shutdown()
    {
        if (engine != nullptr) {
            fnr_engine_destroy(engine);
            engine = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (keylog != nullptr) {
            fclose(keylog);
            keylog = nullptr;
        }
        free(stage);
        stage = nullptr;
    }

private:
    void on_readable()
    {
        const size_t buf_size = gro ? 65536 : 2048;
        if (rbufs.size() != kUdpMmsgMax * buf_size) rbufs.assign(kUdpMmsgMax * buf_size, 0);
        if (stage == nullptr) {
            stage = static_cast<udp_stage_t *>(calloc(1, sizeof(udp_stage_t)));
            if (stage != nullptr) udp_stage_clear(stage);
        }
        bool any = false;
        for (int round = 0; round < 16; ++round) {
            recv_time = fnr_clock_now();
            in_batch = true;
            int n = udp_recv_mmsg(
                fd, rbufs.data(), buf_size, kUdpMmsgMax, gro ? 1 : 0,
                [](void *ctx, const uint8_t *data, size_t len, const sockaddr *from, socklen_t from_len) {
                    auto *io = static_cast<Io *>(ctx);
                    (void)fnr_engine_packet_process(io->engine, data, len, reinterpret_cast<const sockaddr *>(&io->local),
                                                    io->local_len, from, from_len, io->recv_time, io);
                },
                this, nullptr);
            // What the engine wrote while this batch went in leaves now, together.
            in_batch = false;
            flush_held();
            if (n <= 0) break;
            any = true;
            if (static_cast<unsigned>(n) < kUdpMmsgMax) break;
        }
        if (any) fnr_engine_main_logic(engine);
    }

    void on_writable()
    {
        blocked = false;
        std::vector<fnr_conn_t *> live(conns.begin(), conns.end());
        for (fnr_conn_t *c : live) {
            if (conns.count(c)) fnr_conn_continue_send_by_conn(c);
        }
    }

    void flush_held()
    {
        if (stage != nullptr) (void)udp_stage_flush(stage, &stage_send, this);
    }

    static ssize_t stage_send(void *arg, const void *, uint64_t, const struct iovec *msgs, unsigned count,
                              const struct sockaddr *peer, uint32_t peer_len)
    {
        return static_cast<Io *>(arg)->send_many(msgs, count, peer, peer_len);
    }

    // write_many: the engine's batch write: held while a received batch goes in, else sent.
    ssize_t write_many(uint64_t path_id, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                       uint32_t peer_len)
    {
        return udp_stage_write(stage, in_batch && fd >= 0 && !blocked, this, path_id, msgs, count, peer, peer_len,
                               &stage_send, this);
    }

    ssize_t send_one(const uint8_t *data, size_t size, const sockaddr *peer, uint32_t peer_len)
    {
        flush_held();   // in the order the engine wrote them
        ssize_t n = sendto(fd, data, size, 0, peer, peer_len);
        if (n < 0) {
            // The engine's answer, as the tunnel gives it: would block, refused (lost), failed.
            const ssize_t r = udp_engine_write_result(errno);
            if (r == FNR_WRITE_BLOCKED) blocked = true;
            return r;
        }
        ++dgrams_written;
        return n;
    }

    ssize_t send_many(const struct iovec *msgs, unsigned count, const sockaddr *peer, uint32_t peer_len)
    {
        if (count == 0) return 0;
        int n = udp_send_batch(fd, msgs, count, peer, peer_len, gso ? 1 : 0, &gso_failed, nullptr);
        if (gso_failed != 0 && gso) {
            gso = false;   // refused once: sendmmsg from now on
            if (log_level >= static_cast<int>(FNR_LOG_INFO)) {
                fprintf(stderr, "udp: segmentation offload refused (%s), using sendmmsg\n", strerror(gso_failed));
            }
        }
        if (n == kUdpSendBlocked) {
            blocked = true;
            return FNR_WRITE_BLOCKED;
        }
        if (n == kUdpSendRefused) return FNR_WRITE_REFUSED;
        if (n < 0) return FNR_WRITE_FAILED;
        dgrams_written += static_cast<unsigned>(n);
        if (static_cast<unsigned>(n) < count) blocked = true;
        return n;
    }

    static void set_event_timer(uint64_t wake_after, void *)
    {
        get().timer_at = mono_us() + std::max<uint64_t>(wake_after, 1);
    }
    static void log_write(uint32_t level, const void *data, size_t size, void *)
    {
        // Report and statistics lines only when a verbose level was asked for.
        if ((level == FNR_LOG_REPORT || level == FNR_LOG_STATS) && get().log_level < static_cast<int>(FNR_LOG_INFO)) return;
        fprintf(stderr, "%.*s\n", static_cast<int>(size), static_cast<const char *>(data));
    }
    static void keylog_line(const SSL *, const char *line)
    {
        if (get().keylog != nullptr) {
            fprintf(get().keylog, "%s\n", line);
            fflush(get().keylog);
        }
    }
    static int server_accept(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; }
    static ssize_t stateless_reset(const uint8_t *data, size_t size, const sockaddr *peer, uint32_t peer_len,
                                   const sockaddr *, uint32_t, void *)
    {
        return get().send_one(data, size, peer, peer_len);
    }
    static ssize_t write_socket(const uint8_t *data, size_t size, const sockaddr *peer, uint32_t peer_len, void *)
    {
        return get().send_one(data, size, peer, peer_len);
    }
    static ssize_t write_socket_ex(uint64_t, const uint8_t *data, size_t size, const sockaddr *peer,
                                   uint32_t peer_len, void *)
    {
        return get().send_one(data, size, peer, peer_len);
    }
    // Reached only when the chain failed for a reason the application may overrule; the tools
    // verify only with --insecure off, and then keep the rejection.
    static ssize_t write_mmsg(const struct iovec *msgs, unsigned count, const sockaddr *peer, uint32_t peer_len, void *)
    {
        return get().write_many(0, msgs, count, peer, peer_len);
    }
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                                 uint32_t peer_len, void *)
    {
        return get().write_many(path_id, msgs, count, peer, peer_len);
    }
    // save_file: data replaces the file whole (written aside, then renamed over it).
    static void save_file(const std::string &path, const void *data, size_t len)
    {
        if (path.empty()) return;
        const std::string tmp = path + ".tmp";
        FILE *f = fopen(tmp.c_str(), "wb");
        if (f == nullptr) {
            fprintf(stderr, "error: %s: %s\n", tmp.c_str(), strerror(errno));
            return;
        }
        const bool ok = fwrite(data, 1, len, f) == len;
        if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
            fprintf(stderr, "error: cannot write %s\n", path.c_str());
            (void)unlink(tmp.c_str());
        }
    }
    static void save_token(const uint8_t *token, uint32_t len, void *) { save_file(get().token_file, token, len); }
    static void save_session(const char *data, size_t len, void *) { save_file(get().session_file, data, len); }
    static void save_tp(const char *data, size_t len, void *) { save_file(get().tp_file, data, len); }
    static int cert_verify(const unsigned char *[], const size_t[], size_t, void *) { return -1; }
    static int retry_decide(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return get().retry ? 1 : 0; }
};

}  // namespace h3tool
