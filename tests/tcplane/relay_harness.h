// Test harness for the connect-tcp relay: the library server on a real UDP socket with an
// egress-socket registry like the host's (RelayHost), a client on the public HTTP/3 API that
// opens "halyx-tcp" CONNECT requests and moves bytes over them (TcpClient), real Linux TCP
// listeners playing the destinations (Dest), and one poll loop driving them all in the test's
// thread (RelayLoop).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_h3.h"
#include "tests/tunnel/server_harness.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {

// ---- the server and its egress registry --------------------------------------------------------

struct RelayHost {
    // The poll interest for one egress socket. flow is opaque here and is handed back unchanged
    // with each event, which is how the relay finds its own state again.
    struct Reg {
        void *flow;
        int want_read;
        int want_write;
    };
    halyx_server_t *srv = nullptr;
    int fd = -1;
    sockaddr_in addr{};
    // Keyed by descriptor, so registering the same one again replaces its interest instead of
    // adding a second entry.
    std::map<int, Reg> regs;          // what the relay asked us to poll
    // These count calls, not sockets: changing the interest of a registered descriptor raises
    // registers again, so the two need not be equal once everything is closed.
    uint64_t registers = 0, unregisters = 0;
    std::vector<std::string> logs;
    bool print_logs = false;
    // An absolute time on the mono_us() clock. The initial 0 is already past, so RelayLoop ticks a
    // new server in its first pass.
    uint64_t next_tick_us = 0;

    static int cb_tun_output(const uint8_t *, size_t, void *) { return 0; }
    static int cb_config_ready(const halyx_tunnel_config_t *, void *) { return 0; }
    static void cb_log(int32_t level, const char *line, void *u)
    {
        auto *h = static_cast<RelayHost *>(u);
        h->logs.emplace_back(line);
        if (h->print_logs) fprintf(stderr, "server[%d] %s\n", level, line);
    }
    // Stores the interest and nothing more. RelayLoop rebuilds its poll set from regs in each
    // pass, so a change takes effect at the next poll.
    static int cb_register(int fd, int r, int w, void *flow, void *u)
    {
        auto *h = static_cast<RelayHost *>(u);
        h->regs[fd] = Reg{flow, r, w};
        h->registers++;
        return 0;
    }
    static void cb_unregister(int fd, void *u)
    {
        auto *h = static_cast<RelayHost *>(u);
        h->regs.erase(fd);
        h->unregisters++;
    }

    // create: the server on 127.0.0.1; with_egress false leaves out both egress slots.
    bool create(const halyx_config_t *cfg, bool with_egress = true)
    {
        halyx_server_callbacks_t cbs{};
        cbs.abi_version = HALYX_ABI_VERSION;
        cbs.struct_size = sizeof(cbs);
        cbs.tun_output = cb_tun_output;
        cbs.tunnel_config_ready = cb_config_ready;
        cbs.log = cb_log;
        // Without egress the two slots stay null from the zeroed struct, which lets a test run a
        // server that has no way to poll destination sockets.
        if (with_egress) {
            cbs.egress_fd_register = cb_register;
            cbs.egress_fd_unregister = cb_unregister;
        }
        // The library keeps this object's address for its callbacks, so a RelayHost must not be
        // copied or moved after create().
        srv = halyx_server_create(cfg, &cbs, this);
        if (srv == nullptr) return false;
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
        fd = udp_socket("127.0.0.1", 0, &addr);
        if (fd < 0) return false;
        if (halyx_server_set_socket(srv, fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return false;
        return halyx_server_start(srv) == 0;
    }
    void destroy()
    {
        // The server goes first, while its socket is still open and the registry can still take
        // unregister calls. Closing the descriptor earlier would let its number be reused under a
        // live server.
        halyx_server_destroy(srv);
        srv = nullptr;
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // A destructor body runs before the members are destroyed, so callbacks made during teardown
    // still find regs and logs intact.
    ~RelayHost() { destroy(); }

    bool has_log(const std::string &needle) const
    {
        for (const auto &l : logs) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    halyx_stats_t stats() const
    {
        halyx_stats_t st{};
        st.struct_size = sizeof(st);
        (void)halyx_server_get_stats(srv, &st);
        return st;
    }

    // Like the host's handlers: I/O, then the tick, then the next wake-up.
    void tick()
    {
        // The tick comes before the interest query so that the timeout reflects the state the tick
        // left behind. It is given in milliseconds: 25 becomes a wake-up 25,000 microseconds from
        // now.
        halyx_server_tick(srv);
        halyx_interest_t in{};
        (void)halyx_server_get_interest(srv, &in);
        next_tick_us = mono_us() + static_cast<uint64_t>(in.timeout_ms) * 1000u;
    }
    void on_readable()
    {
        static uint8_t buf[65536];
        // The cap keeps a busy socket from holding up the rest of the loop. Datagrams left over
        // keep the descriptor readable, so the next poll returns at once.
        for (int i = 0; i < 512; ++i) {
            sockaddr_storage from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) break;
            (void)halyx_server_udp_packet_in(srv, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), flen);
        }
        tick();
    }
    void on_egress(int efd, short revents)
    {
        // The event may be stale: a handler that ran earlier in the same pass can have
        // unregistered this descriptor, so it is looked up again by number.
        auto it = regs.find(efd);
        if (it == regs.end()) return;
        // This is a copy because the event call below can lead to cb_unregister, which erases the
        // map entry and would leave a reference dangling.
        const Reg r = it->second;
        // poll reports these two flags even when they were not asked for. They are turned into the
        // directions the relay wants, so that its own I/O call meets the error: a failed connect
        // with only want_write set arrives as readable 0, writable 1.
        const bool err = (revents & (POLLERR | POLLHUP)) != 0;
        const int readable = r.want_read && ((revents & POLLIN) != 0 || err) ? 1 : 0;
        const int writable = r.want_write && ((revents & POLLOUT) != 0 || err) ? 1 : 0;
        if (readable == 0 && writable == 0) return;
        halyx_server_egress_fd_event(srv, efd, r.flow, readable, writable);
        tick();
    }
};

// ---- the client ----------------------------------------------------------------------------------

// One connect-tcp request of the client.
struct TcpReq {
    // Set to null when the library closes the request. The code that uses it later checks for null
    // first, while the TcpReq itself lives on so that a test can read the outcome.
    fnr_h3_request_t *r = nullptr;
    int status = 0;
    bool reply_fin = false;    // the reply's header section ended the stream
    bool fin = false;          // the body's FIN arrived
    bool closed = false;       // the request is gone
    bool reset = false;        // the server reset the stream
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;   // what to send once the 200 came
    // Counts the bytes the library has accepted, which lets pump() continue after a partial or
    // blocked send.
    size_t tx_off = 0;
    bool send_fin = true;      // end the stream after tx
    bool fin_sent = false;
    // The mono_us() time at which the status was read, or 0 while there is no answer.
    uint64_t answered_us = 0;
};

class TcpClient {
public:
    TcpClient() = default;
    // The engine holds this object's address for its callbacks, and the destructor releases the
    // engine and the socket, so a copy would release both twice.
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;
    ~TcpClient()
    {
        // The engine is destroyed while fd_ and reqs_ still exist, because its teardown may still
        // send packets or report closed requests.
        if (engine_ != nullptr) fnr_engine_destroy(engine_);
        if (fd_ >= 0) close(fd_);
    }

    bool handshake = false;
    bool conn_closed = false;

    bool start(const sockaddr_in &server)
    {
        fnr_h3_callbacks_t cbs{};
        cbs.h3c_cbs.h3_conn_create_notify = &TcpClient::cb_conn_create;
        cbs.h3c_cbs.h3_conn_close_notify = &TcpClient::cb_conn_close;
        cbs.h3c_cbs.h3_conn_handshake_finished = &TcpClient::cb_handshake;
        cbs.h3r_cbs.h3_request_close_notify = &TcpClient::cb_req_close;
        cbs.h3r_cbs.h3_request_read_notify = &TcpClient::cb_req_read;
        cbs.h3r_cbs.h3_request_write_notify = &TcpClient::cb_req_write;
        cbs.h3r_cbs.h3_request_closing_notify = &TcpClient::cb_req_closing;
        server_ = server;
        return h3_client_start(this, &server_, "127.0.0.1", &TcpClient::cb_timer, &TcpClient::cb_write,
                               &TcpClient::cb_write_ex, cbs, &fd_, &engine_, &cid_);
    }

    // open: a "halyx-tcp" CONNECT for `path`, with a Bearer `key` when it is not empty.
    TcpReq *open(const std::string &path, const std::string &key, std::vector<uint8_t> tx = {}, bool send_fin = true)
    {
        // Allocated on the heap because the library keeps the raw pointer as the request's user
        // data. When reqs_ grows, only the owning pointers move and the TcpReq stays where it is.
        auto req = std::make_unique<TcpReq>();
        req->tx = std::move(tx);
        req->send_fin = send_fin;
        req->r = fnr_h3_request_create(engine_, cid_, nullptr, req.get());
        if (req->r == nullptr) return nullptr;
        const std::string bearer = "Bearer " + key;
        std::vector<std::pair<std::string, std::string>> h = {{":method", "CONNECT"},
                                                              {":protocol", "halyx-tcp"},
                                                              {":scheme", "https"},
                                                              {":authority", "test.halyx:443"},
                                                              {":path", path}};
        // This must happen before list is filled: list points into the strings held by h, and
        // growing h afterwards could move them.
        if (!key.empty()) h.emplace_back("authorization", bearer);
        std::vector<fnr_http_header_t> list;
        // Bound by reference so that the pointers refer to the strings in h. A copy would die at
        // the end of each iteration and leave the header entries dangling.
        for (const auto &[n, v] : h) {
            fnr_http_header_t x{};
            x.name = n.data();
            x.name_len = n.size();
            x.value = v.data();
            x.value_len = v.size();
            list.push_back(x);
        }
        fnr_http_headers_t hl{list.data(), list.size(), list.size(), 0};
        if (fnr_h3_request_send_headers(req->r, &hl, 0) < 0) return nullptr;
        fnr_engine_main_logic(engine_);
        // Nothing in this class removes entries, so the returned pointer stays valid as long as
        // the client, even after the request has closed.
        reqs_.push_back(std::move(req));
        return reqs_.back().get();
    }

    // reset: the client cancels the request (RESET_STREAM and STOP_SENDING).
    void reset(TcpReq *q)
    {
        // The null check makes a reset after the close do nothing. Running the engine right away
        // sends the cancellation without waiting for the next timer.
        if (q->r != nullptr) (void)fnr_h3_request_close(q->r);
        fnr_engine_main_logic(engine_);
    }
    void close_conn()
    {
        if (!conn_closed && cid_ != nullptr) (void)fnr_h3_conn_close(engine_, cid_);
        fnr_engine_main_logic(engine_);
    }

    int fd() const { return fd_; }
    uint64_t timer_at() const { return timer_at_; }
    void on_readable()
    {
        static uint8_t buf[65536];
        sockaddr_in local{};
        socklen_t ll = sizeof(local);
        // The engine takes both ends of each datagram. recvfrom gives only the sender, so the
        // local address is read from the socket.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &ll);
        for (int i = 0; i < 512; ++i) {
            sockaddr_storage from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) break;
            (void)fnr_engine_packet_process(engine_, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&local),
                                            ll, reinterpret_cast<sockaddr *>(&from), flen, fnr_clock_now(), this);
        }
        fnr_engine_main_logic(engine_);
    }
    void service(uint64_t now)
    {
        if (timer_at_ != 0 && now >= timer_at_) {
            // Cleared before the engine runs, because the engine may call cb_timer and set a new
            // deadline. Clearing it afterwards would lose that deadline and could stall the
            // connection.
            timer_at_ = 0;
            fnr_engine_main_logic(engine_);
        }
    }

private:
    // Sends as much of tx as the library will take, then the FIN. It can be called at any time,
    // since it does nothing before the 200 and resumes from tx_off. With 100,000 bytes it offers
    // 65,536 and then, if all were taken, 34,464.
    static void pump(TcpReq *q)
    {
        while (q->r != nullptr && q->status == 200 && q->tx_off < q->tx.size()) {
            const size_t n = std::min<size_t>(q->tx.size() - q->tx_off, 65536);
            int64_t w = fnr_h3_request_send_body(q->r, q->tx.data() + q->tx_off, n, 0);
            // Zero or an error ends this attempt before the FIN is considered; the write callback
            // calls pump() again later.
            if (w <= 0) return;
            q->tx_off += static_cast<size_t>(w);
        }
        // The FIN goes out as an empty body once everything in tx was accepted, so an empty tx
        // ends the stream as soon as the 200 is known. fin_sent is set only on success, so a FIN
        // that was refused is tried again.
        if (q->r != nullptr && q->status == 200 && q->send_fin && !q->fin_sent && q->tx_off == q->tx.size()) {
            if (fnr_h3_request_send_body(q->r, nullptr, 0, 1) == 0) q->fin_sent = true;
        }
    }
    // Turns the engine's relative delay into an absolute deadline for service(). A delay of 0
    // counts as 1 microsecond.
    static void cb_timer(uint64_t after, void *u) { static_cast<TcpClient *>(u)->timer_at_ = mono_us() + (after ? after : 1); }
    static ssize_t cb_write(const uint8_t *b, size_t n, const sockaddr *peer, uint32_t pl, void *u)
    {
        ssize_t r = sendto(static_cast<TcpClient *>(u)->fd_, b, n, 0, peer, pl);
        // A full socket buffer returns -2 and other errors -1, so the engine can tell a send to
        // retry from a failed one.
        return r < 0 ? (errno == EAGAIN ? -2 : -1) : r;
    }
    static ssize_t cb_write_ex(uint64_t, const uint8_t *b, size_t n, const sockaddr *peer, uint32_t pl, void *u)
    {
        return cb_write(b, n, peer, pl, u);
    }
    static int cb_conn_create(fnr_h3_conn_t *, const fnr_cid_t *, void *) { return 0; }
    static int cb_conn_close(fnr_h3_conn_t *, const fnr_cid_t *, void *u)
    {
        static_cast<TcpClient *>(u)->conn_closed = true;
        return 0;
    }
    static void cb_handshake(fnr_h3_conn_t *, void *u) { static_cast<TcpClient *>(u)->handshake = true; }
    static int cb_req_close(fnr_h3_request_t *, void *u)
    {
        auto *q = static_cast<TcpReq *>(u);
        if (q != nullptr) {
            q->closed = true;
            // The library's handle is finished after this callback, so clearing it stops pump()
            // and reset() from using it.
            q->r = nullptr;
        }
        return 0;
    }
    static void cb_req_closing(fnr_h3_request_t *, uint64_t, void *u)
    {
        if (u != nullptr) static_cast<TcpReq *>(u)->reset = true;
    }
    static int cb_req_write(fnr_h3_request_t *, void *u)
    {
        if (u != nullptr) pump(static_cast<TcpReq *>(u));
        return 0;
    }
    static int cb_req_read(fnr_h3_request_t *r, uint32_t flags, void *u)
    {
        auto *q = static_cast<TcpReq *>(u);
        if (q == nullptr) return 0;
        // Headers are handled before the body because one call may carry both flags, and pump()
        // below needs the status.
        if (flags & FNR_H3_READ_HEADER) {
            uint8_t fin = 0;
            fnr_http_headers_t *h = fnr_h3_request_recv_headers(r, &fin);
            // If no headers can be read the loop does not run and the status stays as it was.
            for (size_t i = 0; h != nullptr && i < h->count; ++i) {
                // Names and values come with explicit lengths, so the name is compared by length
                // and bytes, and the value is copied into a string before atoi needs its NUL.
                if (h->headers[i].name_len == 7 && memcmp(h->headers[i].name, ":status", 7) == 0) {
                    q->status = atoi(std::string(h->headers[i].value, h->headers[i].value_len).c_str());
                    q->answered_us = mono_us();
                }
            }
            q->reply_fin = fin != 0;
        }
        // A FIN that arrives without data has its own flag. It goes through the same read loop,
        // since recv_body is what reports fin.
        if (flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN)) {
            uint8_t buf[16384];
            for (;;) {
                uint8_t fin = 0;
                int64_t n = fnr_h3_request_recv_body(r, buf, sizeof(buf), &fin);
                // Data is stored before fin is looked at, because the last bytes and the FIN can
                // come from the same call.
                if (n > 0) q->rx.insert(q->rx.end(), buf, buf + n);
                if (fin) q->fin = true;
                if (n <= 0 || fin) break;
            }
        }
        if (q->status == 200) pump(q);
        return 0;
    }

    fnr_engine_t *engine_ = nullptr;
    int fd_ = -1;
    sockaddr_in server_{};
    const fnr_cid_t *cid_ = nullptr;
    std::vector<std::unique_ptr<TcpReq>> reqs_;
    uint64_t timer_at_ = 0;
};

// ---- destinations ------------------------------------------------------------------------------

// One accepted connection of a destination: it sends `tx` (then shuts its write side when
// told to) and reads everything until end-of-file, after an optional stall.
struct DestConn {
    int fd = -1;
    std::vector<uint8_t> tx;
    size_t tx_off = 0;
    bool shut_after_tx = true;
    bool shut = false;
    std::vector<uint8_t> rx;
    bool eof = false;
    bool reset = false;   // the relay's side ended with a RST
    // Until this mono_us() time the connection does not read, so its receive buffer fills and the
    // relay has to cope with a slow destination. The default 0 means reading starts at once.
    uint64_t read_from_us = 0;
    ~DestConn()
    {
        if (fd >= 0) close(fd);
    }
    bool wants_read() const { return !eof && !reset && mono_us() >= read_from_us; }
    bool wants_write() const { return !reset && tx_off < tx.size(); }
    void on_event(short revents)
    {
        // Errors and hang-ups also go through recv, which tells an orderly end (0) from a reset
        // (ECONNRESET).
        if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 && wants_read()) {
            uint8_t buf[65536];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    rx.insert(rx.end(), buf, buf + n);
                    continue;
                }
                if (n == 0) eof = true;
                if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) reset = true;
                break;
            }
        }
        // Runs after every event, so it serves POLLOUT.
        flush();
    }
    void flush()
    {
        while (!reset && tx_off < tx.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it the signal
            // would end the whole test process.
            ssize_t n = send(fd, tx.data() + tx_off, tx.size() - tx_off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                tx_off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) reset = true;
            break;
        }
        // Closes only the write side, and only after all of tx is sent, so reading goes on. With
        // an empty tx this happens right at accept, so a destination that should stay open must
        // clear shut_after_tx in make.
        if (!reset && shut_after_tx && !shut && tx_off == tx.size()) {
            (void)shutdown(fd, SHUT_WR);
            shut = true;
        }
    }
};

// A listening TCP socket; each connection it accepts gets `make` applied before it is served.
struct Dest {
    int fd = -1;
    uint16_t port = 0;
    std::vector<std::unique_ptr<DestConn>> conns;
    // Runs once for each accepted connection before its first send, which makes it the place to
    // set tx, shut_after_tx and read_from_us.
    std::function<void(DestConn &)> make;
    int rcvbuf = 0;   // SO_RCVBUF of the listener (inherited by accepted sockets) when set

    bool listen_on(const char *ip, int family = AF_INET)
    {
        fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Set before listen() so that accepted sockets start with this size. For the same reason
        // rcvbuf has to be assigned before listen_on() is called.
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_storage sa{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&sa);
            a->sin6_family = AF_INET6;
            if (inet_pton(AF_INET6, ip, &a->sin6_addr) != 1) return false;
            len = sizeof(*a);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&sa);
            a->sin_family = AF_INET;
            if (inet_pton(AF_INET, ip, &a->sin_addr) != 1) return false;
            len = sizeof(*a);
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd, 64) != 0) return false;
        // The zeroed address asks for port 0, so the port the kernel chose is known only after
        // bind and must be read back here.
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
        return true;
    }
    ~Dest()
    {
        if (fd >= 0) close(fd);
    }
    void on_accept()
    {
        for (;;) {
            // On Linux accepted sockets do not inherit the listener's non-blocking flag, so it is
            // passed here. The loop ends when the non-blocking listener has no more connections
            // waiting.
            int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            auto d = std::make_unique<DestConn>();
            d->fd = c;
            if (make) make(*d);
            // Sends the first bytes right away, and performs the early half-close when there is
            // nothing to send.
            d->flush();
            conns.push_back(std::move(d));
        }
    }
};

// ---- the loop ----------------------------------------------------------------------------------

struct RelayLoop {
    RelayHost *server = nullptr;
    std::vector<TcpClient *> clients;
    std::vector<Dest *> dests;

    // run: until done() or timeout_ms; returns done().
    bool run(const std::function<bool()> &done, uint64_t timeout_ms)
    {
        const uint64_t end = mono_us() + timeout_ms * 1000;
        for (;;) {
            // Checked before any polling, so a condition that already holds returns without doing
            // I/O. At the deadline it is checked once more, which lets work from the last pass
            // count.
            if (done()) return true;
            uint64_t now = mono_us();
            if (now >= end) return done();
            // Parallel arrays: act[i] handles fds[i]. They are rebuilt in each pass because
            // interests, connections and stalls change between polls.
            std::vector<pollfd> fds;
            std::vector<std::function<void(short)>> act;
            auto add = [&](int fd, short events, std::function<void(short)> f) {
                // Entries with no wanted events are left out, not added with 0, because poll would
                // still report a hang-up on them and a finished or stalled connection would keep
                // the loop spinning.
                if (fd < 0 || events == 0) return;
                fds.push_back({fd, events, 0});
                act.push_back(std::move(f));
            };
            if (server != nullptr && server->srv != nullptr) {
                add(server->fd, POLLIN, [this](short) { server->on_readable(); });
                for (const auto &[efd, reg] : server->regs) {
                    const short ev = static_cast<short>((reg.want_read ? POLLIN : 0) | (reg.want_write ? POLLOUT : 0));
                    // The handler keeps the number and not a reference into regs, since an earlier
                    // handler in the same pass may erase the entry.
                    const int e = efd;
                    add(efd, ev, [this, e](short rev) { server->on_egress(e, rev); });
                }
            }
            for (TcpClient *c : clients) add(c->fd(), POLLIN, [c](short) { c->on_readable(); });
            bool stalled = false;
            for (Dest *d : dests) {
                add(d->fd, POLLIN, [d](short) { d->on_accept(); });
                for (auto &conn : d->conns) {
                    // This pointer stays valid when on_accept() adds connections during the same
                    // pass, because the vector moves only the owning pointers.
                    DestConn *dc = conn.get();
                    // No descriptor event marks the end of a stall, so it is noted here to shorten
                    // the wait below.
                    if (!dc->eof && !dc->reset && !dc->wants_read()) stalled = true;
                    const short ev = static_cast<short>((dc->wants_read() ? POLLIN : 0) | (dc->wants_write() ? POLLOUT : 0));
                    add(dc->fd, ev, [dc](short rev) { dc->on_event(rev); });
                }
            }
            // The wait is capped at 5 ms, or 2 ms during a stall, so that done() and read_from_us
            // are looked at regularly even when no socket is active.
            uint64_t wake = std::min(end, now + (stalled ? 2000 : 5000));
            // An overdue tick is raised to now. Without that, wake - now would wrap around, as
            // both are unsigned.
            if (server != nullptr && server->srv != nullptr) wake = std::min(wake, std::max(server->next_tick_us, now));
            for (TcpClient *c : clients) {
                if (c->timer_at() != 0) wake = std::min(wake, std::max(c->timer_at(), now));
            }
            // Rounds up to whole milliseconds: 1 microsecond gives 1, 2,001 gives 3, and 0 stays
            // 0. Rounding down would wake too early and spin with zero timeouts until the deadline
            // passed.
            int ms = static_cast<int>((wake - now + 999) / 1000);
            int n = poll(fds.data(), fds.size(), ms);
            if (n > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].revents != 0) act[i](fds[i].revents);
                }
            }
            // Read again because the poll and the handlers took time. A handler that already
            // ticked the server has moved next_tick_us, so the check below does not normally tick
            // it twice.
            now = mono_us();
            if (server != nullptr && server->srv != nullptr && now >= server->next_tick_us) server->tick();
            for (TcpClient *c : clients) c->service(now);
        }
    }
};

}  // namespace halyx::test
