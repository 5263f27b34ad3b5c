// A tunnel client against a small CONNECT-IP server, both in this process on one thread, over
// real UDP sockets on loopback (or on whatever address the test binds).
//
// The server is our HTTP/3 stack with just enough of a tunnel server: it records the CONNECT-IP
// request's header fields (with the flags its QPACK decoder reports), answers with a
// configurable :status, sends a configurable capsule stream (optionally one byte per DATA frame,
// so the client reads capsules split at every byte), and reflects every IP packet it receives
// back to its sender with source and destination swapped. The client side plays the host: it
// records every host callback and feeds the client's socket to halyx_client_udp_packet_in.
//
// Time: the client reads a host clock (mono + skew) that the test can move forward, and the
// whole stack reads it too (the engine clock is process-wide), so timeouts pass without sleeping.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_masque.h"
#include "tests/support/test_certs.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {

// Microseconds added to the monotonic clock. Being inline, it is one variable for the whole test
// program, so a test must put it back to 0 before the next one relies on it.
inline uint64_t g_skew_us = 0;
// Microseconds, as the engine and the client expect. The user argument is unused, so client,
// server and pump share one time.
inline uint64_t harness_clock(void *)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u + g_skew_us;
}

// Returns a non-blocking socket that the caller must close, or -1. No port is set, so the kernel
// picks a free one and sockets on the same address do not clash.
inline int udp_bound(const char *ip, sockaddr_storage *out, socklen_t *out_len)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    *out_len = sizeof(sockaddr_in);
    // Reads back the port that the kernel chose; the address given to bind had port 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(out), out_len);
    return fd;
}

// An address entry for an ADDRESS_ASSIGN capsule value.
inline std::vector<uint8_t> addr_entry(uint8_t version, const std::vector<uint8_t> &addr, uint8_t prefix,
                                       uint64_t request_id = 0)
{
    // The entry is request ID, IP version, address and prefix length. The address length is not
    // checked against the version, so the caller passes 4 bytes for version 4 and 16 for version
    // 6.
    std::vector<uint8_t> v;
    v.push_back((uint8_t)request_id); // one-byte varint (below 64)
    v.push_back(version);
    v.insert(v.end(), addr.begin(), addr.end());
    v.push_back(prefix);
    return v;
}

// The 32 spare bytes cover the type and length varints. A failed encoding gives an empty vector,
// which MiniServer treats as nothing to send.
inline std::vector<uint8_t> capsule(uint64_t type, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> out(value.size() + 32);
    size_t n = 0;
    if (fnr_masque_capsule_encode(out.data(), out.size(), &n, type, value.data(), value.size()) != 0)
        return {};
    out.resize(n);
    return out;
}

// Name and value are copies, so a test can read them after the request has gone.
struct SeenHeader {
    std::string name, value;
    uint8_t flags;
};

// Use one server at a time, as the engine's callbacks find it through self(). The constructor may
// stop early, so check ok before use. The behaviour fields are read when a request or datagram
// arrives; status, capsules, split_bytes and reorder have to be set before the client's request to
// have an effect on it.
class MiniServer {
public:
    // Behaviour.
    std::string status = "200";
    std::vector<uint8_t> capsules;   // sent after the reply
    bool split_bytes = false;        // one DATA frame per capsule byte
    bool reflect = true;
    bool reorder = false;            // answer "halyx-reorder: v1"
    bool ping_responder = false;     // answer ICMP echo requests instead of reflecting them
    int tun_fd = -1;                 // a real TUN: received packets go there, its packets go back
    // In host byte order; 0 drops nothing. It lets a test silence one client path by its source
    // port while the others go on.
    uint16_t drop_port = 0;          // datagrams from this source port are thrown away unread

    // Observations.
    std::vector<SeenHeader> headers;
    int requests = 0;
    std::vector<uint8_t> body;       // the client's capsules on the request stream
    int packets = 0;
    // Counts packets reflected or answered by dgram_read and accepted by the stack, not those from
    // the TUN or send_dgram.
    uint64_t dgram_sent_back = 0;
    int stamped = 0;                 // datagrams that carried a reorder stamp

    explicit MiniServer(const TestCerts &certs, uint16_t port = 0, const char *ip = "127.0.0.1",
                        uint16_t dgram_frame_size = 1400)
    {
        // Set before the engine exists, because the callbacks below take the server from self()
        // and not from their user argument.
        self() = this;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int buf = 8 << 20;
        // The forced size needs CAP_NET_ADMIN. The result is ignored, so without that right the
        // server runs with the default buffer, which a burst fills sooner.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        local_len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len);
        fnr_engine_config_t cfg{};
        if (fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER) != 0)
            return;
        cfg.log_level = 2;
        // The TLS configuration below holds bare pointers, so the two paths are kept in members
        // and not in temporaries.
        cert = certs.server_cert();
        key = certs.server_key();
        fnr_engine_ssl_config_t ssl{};
        ssl.cert_file = cert.data();
        ssl.private_key_file = key.data();
        fnr_engine_callbacks_t ecb{};
        // The engine gives a delay, which is stored as a point on the harness clock for on_timer
        // to compare. 0 in timer_at means no timer, and a delay of 0 is raised to 1 microsecond.
        ecb.set_event_timer = [](uint64_t after, void *) { self()->timer_at = harness_clock(nullptr) + (after ? after : 1); };
        fnr_transport_callbacks_t tcb{};
        tcb.server_accept = [](fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; };
        tcb.write_socket = &write_socket;
        // The first argument is dropped: the server has a single socket, so whatever the engine
        // sends leaves through it.
        tcb.write_socket_ex = [](uint64_t, const uint8_t *b, size_t n, const sockaddr *p, uint32_t pl, void *u) {
            return write_socket(b, n, p, pl, u);
        };
        tcb.conn_send_packet_before_accept = &write_socket;
        tcb.stateless_reset = [](const uint8_t *b, size_t n, const sockaddr *p, uint32_t pl, const sockaddr *,
                                 uint32_t, void *u) { return write_socket(b, n, p, pl, u); };
        engine = fnr_engine_create(FNR_ENGINE_SERVER, &cfg, &ssl, &ecb, &tcb, this);
        if (engine == nullptr)
            return;
        fnr_h3_callbacks_t cbs{};
        // Kept for close_connection, which closes by connection ID. A later connection overwrites
        // it.
        cbs.h3c_cbs.h3_conn_create_notify = [](fnr_h3_conn_t *, const fnr_cid_t *cid, void *) {
            self()->cid = *cid;
            return 0;
        };
        cbs.h3r_cbs.h3_request_create_notify = [](fnr_h3_request_t *r, void *) {
            fnr_h3_request_set_user_data(r, self());
            return 0;
        };
        cbs.h3r_cbs.h3_request_read_notify = &req_read;
        // Cleared only if it is the current request, so that the late close of an old one does not
        // lose the tunnel of a client that has reconnected.
        cbs.h3r_cbs.h3_request_close_notify = [](fnr_h3_request_t *r, void *) {
            if (self()->req == r)
                self()->req = nullptr;
            return 0;
        };
        cbs.h3_ext_dgram_cbs.dgram_read_notify = &dgram_read;
        if (fnr_h3_ctx_init(engine, &cbs) != 0)
            return;
        const fnr_h3_conn_settings_t hs = {32768, 0, 16384, 16384, 64, 1, 1};
        fnr_h3_engine_set_local_settings(engine, &hs);
        fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
        cs.max_datagram_frame_size = dgram_frame_size;
        cs.enable_multipath = 1;
        fnr_server_set_conn_settings(engine, &cs);
        // Set last, so that a failed step above, each of which returns early, leaves it false.
        ok = true;
    }
    ~MiniServer()
    {
        // The HTTP/3 context goes before the engine it was set up on. The engine's write callback
        // uses self() and fd, so both stay valid until the engine is destroyed.
        if (engine != nullptr) {
            (void)fnr_h3_ctx_destroy(engine);
            fnr_engine_destroy(engine);
        }
        if (fd >= 0)
            close(fd);
        // A replacement server may be built before this one is destroyed, as when a unique_ptr is
        // assigned a new one. self() then belongs to the newer server and must stay.
        if (self() == this)
            self() = nullptr;
    }

    // Hands over up to 512 waiting datagrams and then runs the engine once for the batch. If all
    // were dropped by port, the engine does not run, as if nothing had arrived.
    void on_readable()
    {
        uint8_t buf[65536];
        bool any = false;
        for (int i = 0; i < 512; i++) {
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0)
                break;
            if (drop_port != 0 && ntohs(reinterpret_cast<const sockaddr_in *>(&from)->sin_port) == drop_port)
                continue;
            any = true;
            (void)fnr_engine_packet_process(engine, buf, (size_t)n, reinterpret_cast<sockaddr *>(&local), local_len,
                                            reinterpret_cast<sockaddr *>(&from), flen, harness_clock(nullptr), this);
        }
        if (any)
            fnr_engine_main_logic(engine);
    }
    // Packets of the server's TUN go to the client as datagrams of its tunnel request.
    void on_tun_readable()
    {
        // out has 16 bytes more than pkt for the datagram's stream and context IDs.
        uint8_t pkt[65536], out[65552];
        for (int i = 0; i < 64; i++) {
            // tun_fd must be non-blocking: the loop reads until nothing is left, and a blocking
            // read would stall both sides on this one thread. A packet read while no request is
            // open is lost.
            ssize_t n = read(tun_fd, pkt, sizeof pkt);
            if (n <= 0 || req == nullptr || h3c == nullptr)
                break;
            size_t len = 0;
            if (fnr_masque_frame_datagram(out, sizeof out, &len, fnr_h3_request_get_stream_id(req), pkt, (size_t)n) ==
                0)
                (void)fnr_h3_ext_datagram_send(h3c, out, len, nullptr, 0);
        }
        fnr_engine_main_logic(engine);
    }
    void on_timer()
    {
        if (timer_at != 0 && harness_clock(nullptr) >= timer_at) {
            // Cleared before the engine runs, because the engine may arm the next timer from
            // within; clearing it afterwards would erase that one.
            timer_at = 0;
            fnr_engine_main_logic(engine);
        }
    }

    bool ok = false;
    int fd = -1;
    fnr_engine_t *engine = nullptr;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    uint64_t timer_at = 0;
    // Set, like h3c below, once a request's headers have been read, so it is null until then and
    // again after that request closes.
    fnr_h3_request_t *req = nullptr;
    fnr_h3_conn_t *h3c = nullptr;
    fnr_cid_t cid{};   // the last connection accepted

    // send_dgram: an HTTP datagram payload as given (IDs included) on the last connection.
    int send_dgram(const std::vector<uint8_t> &d)
    {
        // No request has arrived yet, so there is no connection to send on.
        if (h3c == nullptr)
            return -1;
        int r = fnr_h3_ext_datagram_send(h3c, d.data(), d.size(), nullptr, 0);
        // Runs the engine at once, so that the datagram does not have to wait for the next packet
        // or timer.
        fnr_engine_main_logic(engine);
        return r;
    }
    // The tunnel request's quarter stream ID.
    uint64_t quarter_stream_id() const { return req != nullptr ? fnr_h3_request_get_stream_id(req) / 4 : 0; }

    // close_connection: closes the last accepted connection (the client sees CONNECTION_CLOSE).
    void close_connection()
    {
        (void)fnr_h3_conn_close(engine, &cid);
        fnr_engine_main_logic(engine);
    }

private:
    std::string cert, key;

    static MiniServer *&self()
    {
        // A static in a member function keeps the class usable from a header alone, with one
        // pointer for the whole program.
        static MiniServer *s = nullptr;
        return s;
    }
    static ssize_t write_socket(const uint8_t *b, size_t n, const sockaddr *p, uint32_t pl, void *)
    {
        ssize_t r = sendto(self()->fd, b, n, MSG_DONTWAIT, p, pl);
        // A full send buffer returns -2 and other errors -1, so that the engine can tell a socket
        // to try again from a broken one.
        if (r < 0)
            return errno == EAGAIN || errno == ENOBUFS ? -2 : -1;
        return r;
    }
    static int req_read(fnr_h3_request_t *r, uint32_t flags, void *)
    {
        MiniServer *s = self();
        // One call can carry both flags. The header part comes first because it clears body, which
        // the body part then fills.
        if (flags & FNR_H3_READ_HEADER) {
            uint8_t fin = 0;
            fnr_http_headers_t *list = fnr_h3_request_recv_headers(r, &fin);
            // requests counts over the server's life, while headers and body are started afresh
            // and describe the latest request. A test of reconnecting reads both.
            s->requests++;
            s->headers.clear();
            s->body.clear();
            for (size_t i = 0; list != nullptr && i < list->count; i++)
                s->headers.push_back({std::string(list->headers[i].name, list->headers[i].name_len),
                                      std::string(list->headers[i].value, list->headers[i].value_len),
                                      list->headers[i].flags});
            s->req = r;
            s->h3c = fnr_h3_request_get_h3_conn(r);
            fnr_http_header_t h[3] = {};
            h[0] = {":status", 7, s->status.data(), s->status.size(), 0, 0, 0, nullptr};
            h[1] = {"capsule-protocol", 16, "?1", 2, 0, 0, 0, nullptr};
            h[2] = {"halyx-reorder", 13, "v1", 2, 0, 0, 0, nullptr};
            // The reorder header is filled in either way and left out by count: nh limits the list
            // to the first two entries.
            size_t nh = s->reorder ? 3 : 2;
            fnr_http_headers_t l{h, nh, nh, 0};
            (void)fnr_h3_request_send_headers(r, &l, 0);
            if (s->split_bytes) {
                for (uint8_t b : s->capsules)
                    (void)fnr_h3_request_send_body(r, &b, 1, 0);
            } else if (!s->capsules.empty()) {
                (void)fnr_h3_request_send_body(r, s->capsules.data(), s->capsules.size(), 0);
            }
        }
        if (flags & FNR_H3_READ_BODY) {
            uint8_t tmp[4096];
            uint8_t fin = 0;
            int64_t n;
            // Reads until nothing is left. The bytes are appended raw, so a test has to split them
            // into capsules itself.
            while ((n = fnr_h3_request_recv_body(r, tmp, sizeof tmp, &fin)) > 0)
                s->body.insert(s->body.end(), tmp, tmp + n);
        }
        return 0;
    }
    static void dgram_read(fnr_h3_conn_t *h3c, const void *data, size_t len, void *, uint64_t)
    {
        MiniServer *s = self();
        uint64_t qsid = 0, ctx = 0;
        const uint8_t *p = nullptr;
        size_t plen = 0;
        // Payloads shorter than an IPv4 header's 20 bytes are left out and not counted in packets.
        if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &p, &plen) != 0 ||
            plen < 20)
            return;
        s->packets++;
        // A TUN takes precedence over reflection, and packets reach it as received, before the
        // stamp is looked at. Use it with reorder off, since a stamped packet does not begin with
        // an IP header.
        if (s->tun_fd >= 0) {
            (void)!write(s->tun_fd, p, plen);
            return;
        }
        if (!s->reflect)
            return;
        std::vector<uint8_t> pkt(p, p + plen);
        // An IPv4 packet begins with 4 in its upper four bits and an IPv6 packet with 6, so a
        // first byte of 0x01 can be told apart as the start of an 8-byte stamp.
        size_t ip = pkt[0] == 0x01 ? 8 : 0; // a reorder stamp stays in front
        if (ip == 8)
            s->stamped++;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. A packet too short
        // for a header gets 0, which rules it out as a ping below.
        size_t ihl = pkt.size() >= ip + 20 ? (size_t)(pkt[ip] & 0x0f) * 4 : 0;
        if (s->ping_responder && ihl >= 20 && pkt[ip + 9] == 1 && pkt.size() >= ip + ihl + 8 && pkt[ip + ihl] == 8) {
            // Echo request -> echo reply: type 8 -> 0 lowers the checksummed word by 0x0800.
            pkt[ip + ihl] = 0;
            // The checksum is a ones' complement, so lowering the data by 0x0800 raises it by the
            // same amount, and a carry is added back in: 0xfa00 + 0x0800 = 0x10200 becomes 0x0201.
            // One fold is enough, as the sum carries at most once.
            uint32_t sum = ((uint32_t)pkt[ip + ihl + 2] << 8 | pkt[ip + ihl + 3]) + 0x0800;
            sum = (sum & 0xffff) + (sum >> 16);
            pkt[ip + ihl + 2] = (uint8_t)(sum >> 8);
            pkt[ip + ihl + 3] = (uint8_t)sum;
        }
        // Swapping the two addresses keeps the header checksum valid, since a sum does not depend
        // on order. Ports are not swapped, and packets other than IPv4 go back unchanged.
        if (pkt.size() >= ip + 20 && (pkt[ip] >> 4) == 4) {
            uint8_t tmp[4];
            memcpy(tmp, &pkt[ip + 12], 4);
            memcpy(&pkt[ip + 12], &pkt[ip + 16], 4);
            memcpy(&pkt[ip + 16], tmp, 4);
        }
        std::vector<uint8_t> out(plen + 16);
        size_t n = 0;
        // The received ID is the stream ID divided by four, while framing takes the full one: 2
        // becomes stream 8. The reply so belongs to the same request.
        if (fnr_masque_frame_datagram(out.data(), out.size(), &n, qsid * 4, pkt.data(), pkt.size()) == 0 &&
            fnr_h3_ext_datagram_send(h3c, out.data(), n, nullptr, 0) == 0)
            s->dgram_sent_back++;
    }
};

// The host side: one client with one path socket, recording its callbacks.
class HostSide {
public:
    // The client holds this object's address as its callback argument, so a HostSide must stay in
    // place while the client lives.
    halyx_client_t *client = nullptr;
    int fd = -1;
    // A path handle counts as valid when it is above 0.
    int64_t handle = -1;
    sockaddr_storage local{};
    socklen_t local_len = 0;

    // Packets from the tunnel in order of arrival, copied because the pointer is the client's.
    // Nothing empties the list, so a test that counts packets clears it or notes its size first.
    std::vector<std::vector<uint8_t>> tun_out;
    int tun_fd = -1;                  // a real TUN: packets go there instead of tun_out, and
                                      // the pump feeds what it reads to the client
    std::vector<halyx_tunnel_config_t> configs;
    std::vector<int> closed_codes;
    std::vector<std::pair<int, int>> states;
    std::vector<int> reconnects;
    std::vector<std::pair<int64_t, int>> path_states; // path_state_changed reports
    std::vector<std::string> logs;
    std::vector<int> log_levels;
    int resumes = 0;

    ~HostSide()
    {
        // The client goes first because it still has the sockets registered as paths; closing them
        // earlier would let it use descriptors that are no longer its own.
        if (client != nullptr)
            halyx_client_destroy(client);
        if (fd >= 0)
            close(fd);
        for (const Extra &e : extra)
            if (e.fd >= 0)
                close(e.fd);
    }

    // Creates the client from cfg towards `server` over a socket bound to `bind_ip`.
    bool start(halyx_config_t *cfg, const sockaddr_storage &server, socklen_t server_len,
               const char *bind_ip = "127.0.0.1")
    {
        (void)halyx_config_set_clock(cfg, harness_clock, nullptr);
        halyx_client_callbacks_t cbs{};
        cbs.abi_version = HALYX_ABI_VERSION;
        cbs.struct_size = sizeof cbs;
        // The callbacks are C function pointers, so the lambdas cannot capture and recover the
        // object from u.
        cbs.tun_output = [](const uint8_t *p, size_t n, void *u) {
            auto *h = static_cast<HostSide *>(u);
            if (h->tun_fd >= 0)
                return (int)write(h->tun_fd, p, n);
            h->tun_out.emplace_back(p, p + n);
            return 0;
        };
        cbs.tunnel_config_ready = [](const halyx_tunnel_config_t *t, void *u) {
            static_cast<HostSide *>(u)->configs.push_back(*t);
            return 0;
        };
        cbs.tunnel_closed = [](int32_t code, void *u) { static_cast<HostSide *>(u)->closed_codes.push_back(code); };
        cbs.tun_read_resume = [](void *u) { static_cast<HostSide *>(u)->resumes++; };
        cbs.state_changed = [](int32_t o, int32_t n, void *u) { static_cast<HostSide *>(u)->states.emplace_back(o, n); };
        cbs.log = [](int32_t level, const char *line, void *u) {
            static_cast<HostSide *>(u)->logs.emplace_back(line);
            static_cast<HostSide *>(u)->log_levels.push_back(level);
        };
        cbs.reconnect_scheduled = [](int32_t s, void *u) { static_cast<HostSide *>(u)->reconnects.push_back(s); };
        cbs.path_state_changed = [](int64_t h, int32_t st, void *u) {
            static_cast<HostSide *>(u)->path_states.emplace_back(h, st);
        };
        client = halyx_client_create(cfg, &cbs, this);
        // An early return leaves the object half set up; the destructor checks each part and frees
        // what exists.
        if (client == nullptr)
            return false;
        fd = udp_bound(bind_ip, &local, &local_len);
        if (fd < 0)
            return false;
        halyx_path_desc_t d{};
        d.struct_size = sizeof d;
        d.fd = fd;
        snprintf(d.iface, sizeof d.iface, "lo");
        memcpy(d.local_addr, &local, local_len);
        d.local_addr_len = local_len;
        handle = halyx_client_add_path(client, fd, &d);
        if (halyx_client_set_server_addr(client, reinterpret_cast<const sockaddr *>(&server), server_len) != 0)
            return false;
        // The result of adding the path is judged here, after the server address has been set.
        return handle > 0;
    }

    // A further path socket, registered under `iface`; its handle, or -1.
    int64_t add_path(const char *iface, int *out_fd = nullptr, int32_t *status = nullptr, bool backup = false,
                     const char *bind_ip = "127.0.0.1", bool bind_device = false)
    {
        sockaddr_storage a{};
        socklen_t al = 0;
        int f = udp_bound(bind_ip, &a, &al);
        if (f < 0)
            return -1;
        // Ties the socket to the interface, so that its traffic leaves there whatever the routes
        // say. Without this, iface is just the name reported to the client.
        if (bind_device && setsockopt(f, SOL_SOCKET, SO_BINDTODEVICE, iface, (socklen_t)strlen(iface) + 1) != 0) {
            close(f);
            return -1;
        }
        halyx_path_desc_t d{};
        d.struct_size = sizeof d;
        d.fd = f;
        snprintf(d.iface, sizeof d.iface, "%s", iface);
        memcpy(d.local_addr, &a, al);
        d.local_addr_len = al;
        d.is_backup = backup;
        int64_t h = halyx_client_add_path_fd(client, f, &d, status);
        // On success the socket joins extra, from which pump polls it and the destructor closes
        // it. A refused one is closed at once, so it does not leak.
        if (h > 0)
            extra.push_back({f, h});
        else
            close(f);
        if (out_fd != nullptr)
            *out_fd = f;
        return h;
    }
    struct Extra {
        int fd;
        int64_t handle;
    };
    std::vector<Extra> extra;
    int blackhole_fd = -1;   // what arrives on this path socket is read and thrown away

    void on_readable_fd(int f, int64_t h)
    {
        uint8_t buf[65536];
        for (int i = 0; i < 512; i++) {
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(f, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0)
                break;
            // The datagram is read and then skipped, not left in the socket: poll would otherwise
            // keep reporting it and pump would spin. To the client the path looks silent while
            // sending still works.
            if (f == blackhole_fd)
                continue;
            (void)halyx_client_udp_packet_in(client, h, buf, (size_t)n, reinterpret_cast<sockaddr *>(&from), flen);
        }
    }

    // Same as on_readable_fd, for the first path and its handle.
    void on_readable()
    {
        uint8_t buf[65536];
        for (int i = 0; i < 512; i++) {
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0)
                break;
            if (fd == blackhole_fd)
                continue;
            (void)halyx_client_udp_packet_in(client, handle, buf, (size_t)n, reinterpret_cast<sockaddr *>(&from),
                                             flen);
        }
    }

    bool has_log(const std::string &text) const
    {
        for (const std::string &l : logs)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all_logs() const
    {
        std::string s;
        for (const std::string &l : logs)
            s += l + "\n";
        return s;
    }
};

// Runs both sides until done() or timeout_ms of real time.
inline bool pump(MiniServer *srv, HostSide &host, const std::function<bool()> &done, int timeout_ms)
{
    // The deadline is on the harness clock, so skew added while pump runs counts against it: 10 s
    // added during a 5000 ms wait ends it at the next check.
    uint64_t end = harness_clock(nullptr) + (uint64_t)timeout_ms * 1000;
    for (;;) {
        // Checked before the deadline and before any I/O, so a condition that already holds
        // succeeds even with a timeout of 0.
        if (done())
            return true;
        uint64_t now = harness_clock(nullptr);
        if (now >= end)
            return false;
        halyx_interest_t in{};
        (void)halyx_client_get_interest(host.client, &in);
        // Waits at most 20 ms, since done() can depend on skew or on the server's timer, neither
        // of which wakes poll.
        int wait = in.timeout_ms < 20 ? in.timeout_ms : 20;
        // The positions matter below: the client's first socket is 0, the server's is 1, the extra
        // paths follow, and the server's and the host's TUN are the last two. poll ignores
        // negative descriptors, so an absent one keeps its slot.
        std::vector<pollfd> p = {{host.fd, POLLIN, 0}, {srv != nullptr ? srv->fd : -1, POLLIN, 0}};
        for (const HostSide::Extra &e : host.extra)
            p.push_back({e.fd, POLLIN, 0});
        p.push_back({srv != nullptr ? srv->tun_fd : -1, POLLIN, 0});
        // While the client does not want TUN packets, the slot asks for no events, and the packets
        // wait in the TUN.
        p.push_back({host.tun_fd, (short)(in.want_tun_read ? POLLIN : 0), 0});
        int n = poll(p.data(), p.size(), wait);
        if (n > 0 && (p[0].revents & POLLIN))
            host.on_readable();
        if (srv != nullptr && n > 0 && (p[1].revents & POLLIN))
            srv->on_readable();
        for (size_t i = 0; i < host.extra.size(); i++)
            if (n > 0 && (p[2 + i].revents & POLLIN))
                host.on_readable_fd(host.extra[i].fd, host.extra[i].handle);
        if (srv != nullptr && n > 0 && (p[p.size() - 2].revents & POLLIN))
            srv->on_tun_readable();
        if (n > 0 && (p.back().revents & POLLIN)) {
            uint8_t pkt[65536];
            for (int i = 0; i < 64; i++) {
                // Under backpressure the loop stops, and what is still in the TUN waits until the
                // client asks for it again. Like the server's, this descriptor must be
                // non-blocking.
                ssize_t r = read(host.tun_fd, pkt, sizeof pkt);
                if (r <= 0 || halyx_client_tun_packet_in(host.client, pkt, (size_t)r) == HALYX_ERR_BACKPRESSURE)
                    break;
            }
        }
        // Timers run in every round, also when poll timed out, so that moving the clock takes
        // effect without any traffic.
        if (srv != nullptr)
            srv->on_timer();
        (void)halyx_client_tick(host.client);
    }
}

// Runs fn with the calling thread in namespace `name`; sockets made there stay there.
template <class F>
bool in_netns(const std::string &name, F fn)
{
    // Opened before the switch, as the way back. Entering a namespace needs CAP_SYS_ADMIN; without
    // it fn does not run and the result is false.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    // fn has to return normally: an exception would skip the way back and leave the thread in the
    // other namespace. An ASSERT inside it merely returns.
    if (ok)
        fn();
    if (self >= 0) {
        // Also done when the switch failed, which is harmless. The setns call stands before ok so
        // that it runs in either case, and a failed return makes the result false.
        ok = setns(self, CLONE_NEWNET) == 0 && ok;
        close(self);
    }
    if (target >= 0)
        close(target);
    return ok;
}

// An IPv4/UDP packet from src to dst with `payload` bytes and a valid header checksum.
inline std::vector<uint8_t> udp4_packet(const uint8_t src[4], const uint8_t dst[4], size_t payload, uint8_t ttl = 64)
{
    // 28 is 20 bytes of IPv4 header and 8 of UDP header. The total must fit the 16-bit length
    // field, so payload may be at most 65507.
    std::vector<uint8_t> p(28 + payload, 0);
    p[0] = 0x45;
    p[2] = (uint8_t)(p.size() >> 8);
    p[3] = (uint8_t)p.size();
    p[8] = ttl;
    p[9] = 17;
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    p[10] = (uint8_t)(~sum >> 8);
    p[11] = (uint8_t)~sum;
    // A counting pattern that repeats after 256 bytes, so shifted or damaged payload shows up in a
    // comparison.
    for (size_t i = 0; i < payload; i++)
        p[28 + i] = (uint8_t)i;
    return p;
}

} // namespace halyx::test
