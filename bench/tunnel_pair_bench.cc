// Tunnel throughput through one client-server pair, run by hand as root:
//
//   build/release/bench/tunnel_pair_bench [--benchmark_filter=...]
//
// Two network namespaces joined by a veth pair. In the client namespace the tunnel library's
// client runs on its own thread with a real TUN; in the server namespace the library's server
// runs on its own thread with a real TUN. A sender thread writes fixed-size UDP packets into the
// client's TUN side (a socket on the tunnel address), a sink thread counts what arrives at a
// socket on the server's tunnel address. The figures are the packets and bits per second that
// arrive, over a few seconds of sending.
//
// The comparison runs the QUIC stack alone on the same veth, one thread per end: a client engine
// sends HTTP/3 datagrams of the same inner size as fast as the stack takes them, a bare server
// engine counts them. tunnel/quic is the share of the stack's own datagram rate the tunnel layer
// (TUN reads and writes, framing, checks, ICMP rules) leaves.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/mp_udp_peer.h"
#include "tests/support/test_certs.h"
#include "tests/tunnel/ip_packets.h"
#include "tests/tunnel/server_harness.h"

namespace {

using namespace halyx::test;

// Both measurements send for the same time, so the tunnel and QUIC rates come from windows of
// equal length.
constexpr int kSeconds = 3;
constexpr size_t kPayload = 1000;   // UDP payload of each inner packet; +28 bytes of headers

// Returns the exit status of the command, or -1 if it was killed by a signal or system() itself
// failed. Output is discarded, so the status is all a caller can learn.
int sh(const std::string &cmd)
{
    int r = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The device is created in the network namespace of the calling thread, so callers enter the
// namespace first. It is not persistent and disappears when the returned descriptor is closed.
// O_NONBLOCK lets the read loops end when the queue is empty, and IFF_NO_PI makes each read or
// write one bare IP packet. Returns -1 on failure with nothing left open.
int open_tun(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Netns {
    std::string s, c;
    bool ok = false;
    Netns()
    {
        // The pid keeps concurrent runs apart. Names must stay short, since an interface name
        // holds at most 15 characters: hbv plus a 7-digit pid takes 10.
        const std::string id = std::to_string(getpid());
        s = "hbps" + id;
        c = "hbpc" + id;
        // The chain stops at the first failing command and leaves ok false. The order matters:
        // both namespaces must exist before the veth ends can be placed in them, and the ends must
        // exist before they get addresses.
        ok = sh("ip netns add " + s) == 0 && sh("ip netns add " + c) == 0 &&
             sh("ip netns exec " + s + " ip link set lo up") == 0 &&
             sh("ip netns exec " + c + " ip link set lo up") == 0 &&
             sh("ip link add hbv" + id + " netns " + s + " type veth peer name hbw" + id + " netns " + c) == 0 &&
             sh("ip netns exec " + s + " ip addr add 10.97.0.1/24 dev hbv" + id) == 0 &&
             sh("ip netns exec " + c + " ip addr add 10.97.0.2/24 dev hbw" + id) == 0 &&
             sh("ip netns exec " + s + " ip link set hbv" + id + " up") == 0 &&
             sh("ip netns exec " + c + " ip link set hbw" + id + " up") == 0;
    }
    ~Netns()
    {
        // This runs after a partial set-up too, where deleting a name that was never created just
        // fails. Removing the namespaces also removes the veth pair.
        sh("ip netns del " + s);
        sh("ip netns del " + c);
    }
};

// Zeros mean that nothing could be measured; BM_TunnelPair relies on this to avoid dividing by
// zero.
struct Rate {
    double pps = 0;
    double mbit = 0;
};

// Counts datagrams on `fd` until `stop`; returns what arrived in the measured window.
Rate sink(int fd, std::atomic<bool> &stop, std::atomic<bool> &measuring, size_t ip_len)
{
    uint64_t n = 0;
    // Times of the first and last counted arrival, in microseconds. The rate is taken between
    // these two and not over kSeconds, so delay before the first packet arrives does not lower it.
    uint64_t t0 = 0, t1 = 0;
    uint8_t buf[65536];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit bounds how long a quiet socket can delay noticing stop.
        if (poll(&p, 1, 50) <= 0) continue;
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            // Datagrams outside the window are still taken off the socket, so they cannot linger
            // in its buffer and be counted later.
            if (!measuring.load()) continue;
            if (t0 == 0) t0 = mono_us();
            t1 = mono_us();
            ++n;
        }
    }
    Rate r;
    // n arrivals span n - 1 gaps: 3 packets at 0, 10 and 20 us give 2 * 1e6 / 20 = 100000 packets
    // per second. The guard excludes a single arrival and a zero time span.
    if (t1 > t0 && n > 1) {
        r.pps = static_cast<double>(n - 1) * 1e6 / static_cast<double>(t1 - t0);
        // ip_len includes the IP and UDP headers, so 100000 packets per second of 1028 bytes is
        // 822.4 Mbit/s.
        r.mbit = r.pps * static_cast<double>(ip_len) * 8 / 1e6;
    }
    return r;
}

// ---- the tunnel pair ----

void run_server(const std::string &ns, halyx_config_t *cfg, std::atomic<bool> &stop, std::atomic<bool> &ready)
{
    // This comes before any socket or TUN is opened, because each belongs to the namespace that is
    // current when it is created.
    NetnsScope in(ns);
    ServerHost host;
    if (!host.create(cfg, "0.0.0.0")) return;
    // The socket that came with the host is replaced by one on port 4433, the fixed port
    // run_client connects to.
    close(host.fd);
    host.fd = udp_socket("0.0.0.0", 4433, &host.addr);
    (void)halyx_server_set_socket(host.srv, host.fd, reinterpret_cast<sockaddr *>(&host.addr), sizeof(host.addr));
    host.tun_fd = open_tun("hbts");
    if (halyx_server_start(host.srv) != 0) return;
    sh("ip netns exec " + ns + " ip addr add 10.76.0.1 peer 10.76.0.0/24 dev hbts");
    sh("ip netns exec " + ns + " ip link set hbts mtu 1382 up");
    // Set only once the TUN has its address and is up, since tunnel_rate goes on to start the
    // client and later binds the sink to 10.76.0.1.
    ready = true;
    Loop loop;
    loop.server = &host;
    loop.run([&] { return stop.load(); }, 600000);
}

// The user pointer of the client callbacks. They run against this object, so it has to live until
// halyx_client_destroy returns.
struct LibClient {
    halyx_client_t *client = nullptr;
    int fd = -1, tun_fd = -1;
    int64_t handle = -1;
    std::vector<halyx_tunnel_config_t> configs;
};

void run_client(const std::string &ns, std::atomic<bool> &stop, std::atomic<bool> &ready)
{
    NetnsScope in(ns);
    LibClient lc;
    halyx_config_t *cfg = halyx_config_new();
    (void)halyx_config_set_server(cfg, "10.97.0.1", 4433);
    (void)halyx_config_set_insecure(cfg, 1);
    (void)halyx_config_set_auth_key(cfg, "bench-key-0123456789");
    halyx_client_callbacks_t cbs{};
    cbs.abi_version = HALYX_ABI_VERSION;
    cbs.struct_size = sizeof(cbs);
    // tun_fd is read when a packet is delivered, not when the callback is installed, which is why
    // the TUN can be opened after the client is created.
    cbs.tun_output = [](const uint8_t *p, size_t len, void *u) {
        return static_cast<int>(write(static_cast<LibClient *>(u)->tun_fd, p, len));
    };
    // Only stores a copy of the configuration. The main loop applies it later, which keeps the
    // slow ip commands out of the library's callback.
    cbs.tunnel_config_ready = [](const halyx_tunnel_config_t *t, void *u) {
        static_cast<LibClient *>(u)->configs.push_back(*t);
        return 0;
    };
    lc.client = halyx_client_create(cfg, &cbs, &lc);
    halyx_config_free(cfg);
    sockaddr_in local{};
    lc.fd = udp_socket("10.97.0.2", 0, &local);
    lc.tun_fd = open_tun("hbtc");
    halyx_path_desc_t d{};
    d.struct_size = sizeof(d);
    d.fd = lc.fd;
    snprintf(d.iface, sizeof(d.iface), "eth0");
    memcpy(d.local_addr, &local, sizeof(local));
    d.local_addr_len = sizeof(local);
    lc.handle = halyx_client_add_path(lc.client, lc.fd, &d);
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_port = htons(4433);
    inet_pton(AF_INET, "10.97.0.1", &srv.sin_addr);
    (void)halyx_client_set_server_addr(lc.client, reinterpret_cast<sockaddr *>(&srv), sizeof(srv));
    if (halyx_client_connect(lc.client) != 0) return;
    bool up = false;
    uint8_t buf[65536];
    while (!stop.load()) {
        halyx_interest_t in_{};
        (void)halyx_client_get_interest(lc.client, &in_);
        // The TUN is watched only when it is configured and the library wants more packets. With
        // events at 0 the packets wait in the device queue, which pushes back on the sender. A
        // library timeout above 5 ms is cut to 5, so stop is noticed promptly.
        pollfd p[2] = {{lc.fd, POLLIN, 0}, {lc.tun_fd, static_cast<short>(up && in_.want_tun_read ? POLLIN : 0), 0}};
        (void)poll(p, 2, std::min(in_.timeout_ms, 5));
        if (p[0].revents & POLLIN) {
            // The limit of 512 keeps a steady stream of incoming datagrams from starving the TUN
            // reads and the tick below.
            for (int i = 0; i < 512; ++i) {
                sockaddr_storage from{};
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(lc.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0) break;
                (void)halyx_client_udp_packet_in(lc.client, lc.handle, buf, static_cast<size_t>(n),
                                                 reinterpret_cast<sockaddr *>(&from), fl);
            }
        }
        if (p[1].revents & POLLIN) {
            for (int i = 0; i < 256; ++i) {
                ssize_t n = read(lc.tun_fd, buf, sizeof(buf));
                if (n <= 0) break;
                // On backpressure the round ends, so the next pass can tick the client and read
                // acknowledgements from the network before more packets are offered.
                if (halyx_client_tun_packet_in(lc.client, buf, static_cast<size_t>(n)) == HALYX_ERR_BACKPRESSURE) break;
            }
        }
        (void)halyx_client_tick(lc.client);
        // Runs once, on the first configuration received. The interface gets its address, MTU and
        // up state before ready is set, because blast binds to the tunnel address as soon as it
        // starts.
        if (!up && !lc.configs.empty()) {
            const halyx_tunnel_config_t &t = lc.configs[0];
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, t.addr, a, sizeof(a));
            sh("ip netns exec " + ns + " ip addr add " + std::string(a) + " peer 10.76.0.1 dev hbtc");
            sh("ip netns exec " + ns + " ip link set hbtc mtu " + std::to_string(t.mtu) + " up");
            (void)halyx_client_set_tun_active(lc.client, 1, lc.tun_fd);
            up = true;
            ready = true;
        }
    }
    // The client goes first, since its tun_output callback writes to tun_fd and must not find it
    // closed.
    halyx_client_destroy(lc.client);
    close(lc.fd);
    close(lc.tun_fd);
}

// Sends UDP packets from `src` to `dst`:9000 as fast as the socket takes them, for kSeconds.
void blast(const std::string &ns, const char *src, const char *dst, std::atomic<bool> &measuring)
{
    NetnsScope in(ns);
    sockaddr_in a{};
    int fd = udp_socket(src, 0, &a);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, dst, &to.sin_addr);
    std::vector<uint8_t> payload(kPayload, 0x5a);
    // The window opens before the first send and closes after the last, so packets still in flight
    // at the end are not counted.
    measuring = true;
    const uint64_t end = mono_us() + kSeconds * 1000000ull;
    while (mono_us() < end) {
        // A failed send is not retried as such: the loop waits up to 1 ms for room and goes on.
        // Nothing is tallied here, because the rate comes from what the sink receives.
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0) {
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, 1);
        }
    }
    measuring = false;
    close(fd);
}

// Starts the server, then the client, and blasts only when both TUNs are ready. If the client is
// not ready within 10 seconds, the zero Rate is returned after both threads have been joined.
Rate tunnel_rate(const Netns &ns, const TestCerts &certs)
{
    halyx_config_t *cfg = halyx_config_new();
    (void)halyx_config_set_tls_cert(cfg, certs.server_cert().c_str(), certs.server_key().c_str());
    (void)halyx_config_set_subnet(cfg, "10.76.0.0/24");
    (void)halyx_config_set_auth_key(cfg, "bench-key-0123456789");
    (void)halyx_config_set_log_level(cfg, HALYX_LOG_ERROR);
    std::atomic<bool> stop{false}, sready{false}, cready{false}, measuring{false};
    std::thread st(run_server, ns.s, cfg, std::ref(stop), std::ref(sready));
    while (!sready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread ct(run_client, ns.c, std::ref(stop), std::ref(cready));
    const uint64_t give_up = mono_us() + 10000000;
    while (!cready.load() && mono_us() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Rate r;
    if (cready.load()) {
        int sink_fd = -1;
        {
            // The scope is needed only while the socket is created. A socket stays in its
            // namespace, so the sink thread can read it without entering the namespace itself.
            NetnsScope in(ns.s);
            sockaddr_in a{};
            sink_fd = udp_socket("10.76.0.1", 9000, &a);
        }
        std::thread sk([&] { r = sink(sink_fd, stop, measuring, kPayload + 28); });
        blast(ns.c, "10.76.0.2", "10.76.0.1", measuring);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // One flag ends the sink, client and server loops. The sink is joined before its socket is
        // closed and before r is returned.
        stop = true;
        sk.join();
        close(sink_fd);
    }
    // Needed again for the case where the client never became ready and the block above was
    // skipped.
    stop = true;
    ct.join();
    st.join();
    // The server thread uses cfg, so it is freed only after that thread has been joined.
    halyx_config_free(cfg);
    return r;
}

// ---- the QUIC stack alone ----

struct BareServer {
    fnr_engine_t *engine = nullptr;
    int fd = -1;
    sockaddr_in local{};
    // Absolute deadline on the mono_us clock, with 0 meaning that no timer is set.
    uint64_t timer_at = 0;
    std::atomic<uint64_t> dgrams{0};
    std::atomic<bool> *measuring = nullptr;
    // Plain integers are enough here: the server thread alone writes them, and quic_rate reads
    // them after joining it.
    uint64_t t0 = 0, t1 = 0, n = 0;
};

void run_bare_server(const std::string &ns, const TestCerts &certs, BareServer &b, std::atomic<bool> &stop,
                     std::atomic<bool> &ready)
{
    NetnsScope in(ns);
    b.fd = udp_socket("0.0.0.0", 4434, &b.local);
    fnr_engine_config_t cfg{};
    (void)fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER);
    cfg.log_level = FNR_LOG_ERROR;
    // Named strings keep the paths alive for the engine, which is destroyed before they go out of
    // scope.
    std::string cert = certs.server_cert(), key = certs.server_key();
    fnr_engine_ssl_config_t ssl{};
    ssl.cert_file = cert.data();
    ssl.private_key_file = key.data();
    fnr_engine_callbacks_t ecb{};
    // The engine passes a delay and the loop compares against a deadline: at 5000000 us, a delay
    // of 25000 is stored as 5025000.
    ecb.set_event_timer = [](uint64_t after, void *u) { static_cast<BareServer *>(u)->timer_at = mono_us() + after; };
    fnr_transport_callbacks_t tcb{};
    tcb.server_accept = [](fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; };
    tcb.write_socket = [](const uint8_t *p, size_t len, const sockaddr *to, uint32_t tl, void *u) -> ssize_t {
        auto *bs = static_cast<BareServer *>(u);
        ssize_t r = sendto(bs->fd, p, len, 0, to, tl);
        // Every failed send is reported as the same value, whatever errno says.
        return r < 0 ? -2 : r;
    };
    tcb.write_socket_ex = [](uint64_t, const uint8_t *p, size_t len, const sockaddr *to, uint32_t tl,
                             void *u) -> ssize_t {
        auto *bs = static_cast<BareServer *>(u);
        ssize_t r = sendto(bs->fd, p, len, 0, to, tl);
        return r < 0 ? -2 : r;
    };
    tcb.conn_send_packet_before_accept = tcb.write_socket;
    b.engine = fnr_engine_create(FNR_ENGINE_SERVER, &cfg, &ssl, &ecb, &tcb, &b);
    fnr_h3_callbacks_t h3{};
    h3.h3c_cbs.h3_conn_create_notify = [](fnr_h3_conn_t *h3c, const fnr_cid_t *, void *u) {
        // Hands the pointer on to dgram_read_notify, which drops the datagram when it is null.
        fnr_h3_ext_datagram_set_user_data(h3c, u);
        return 0;
    };
    h3.h3_ext_dgram_cbs.dgram_read_notify = [](fnr_h3_conn_t *, const void *, size_t, void *u, uint64_t) {
        auto *bs = static_cast<BareServer *>(u);
        // Follows the same window rule as sink, so both rates are counted alike.
        if (bs == nullptr || !bs->measuring->load()) return;
        const uint64_t now = mono_us();
        if (bs->t0 == 0) bs->t0 = now;
        bs->t1 = now;
        ++bs->n;
    };
    (void)fnr_h3_ctx_init(b.engine, &h3);
    const fnr_h3_conn_settings_t local = {32768, 0, 16384, 16384, 64, 1, 1};
    fnr_h3_engine_set_local_settings(b.engine, &local);
    fnr_conn_settings_t cs = fnr_conn_get_settings_template(0);
    // Datagram support has to be announced with a nonzero size, and this one is far above the
    // packets sent here. It is set before ready, so the client's connection is made under it.
    cs.max_datagram_frame_size = 65535;
    fnr_server_set_conn_settings(b.engine, &cs);
    ready = true;
    uint8_t buf[65536];
    while (!stop.load()) {
        pollfd p{b.fd, POLLIN, 0};
        (void)poll(&p, 1, 5);
        bool any = false;
        for (int i = 0; i < 512 && (p.revents & POLLIN); ++i) {
            sockaddr_storage from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(b.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0) break;
            any = true;
            (void)fnr_engine_packet_process(b.engine, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&b.local),
                                            sizeof(b.local), reinterpret_cast<sockaddr *>(&from), fl, fnr_clock_now(),
                                            &b);
        }
        if (any || (b.timer_at != 0 && mono_us() >= b.timer_at)) {
            // Cleared before the call, because the engine may set a new timer through
            // set_event_timer while it runs. Clearing it afterwards would lose that deadline.
            b.timer_at = 0;
            fnr_engine_main_logic(b.engine);
        }
    }
    fnr_engine_destroy(b.engine);
    close(b.fd);
}

// Measures the baseline on the same veth. If the client fails to start or gets no request through,
// the window never opens and the rate stays zero.
Rate quic_rate(const Netns &ns, const TestCerts &certs)
{
    BareServer b;
    std::atomic<bool> stop{false}, ready{false}, measuring{false};
    b.measuring = &measuring;
    std::thread st(run_bare_server, ns.s, std::cref(certs), std::ref(b), std::ref(stop), std::ref(ready));
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Rate r;
    std::thread ct([&] {
        NetnsScope in(ns.c);
        TunnelPeer peer;
        peer.headers = TunnelPeer::connect_ip();
        sockaddr_in srv{};
        srv.sin_family = AF_INET;
        srv.sin_port = htons(4434);
        inet_pton(AF_INET, "10.97.0.1", &srv.sin_addr);
        if (!peer.start(srv, "10.97.0.2")) return;
        Loop loop;
        loop.peers.push_back(&peer);
        if (!loop.run([&] { return peer.request() != nullptr; }, 10000)) return;
        // The condition never holds, so the loop runs to its time limit and serves the connection
        // before the window opens.
        loop.run([] { return false; }, 200);
        Ip4 inner;
        inner.src = "10.76.0.2";
        inner.dst = "10.76.0.1";
        inner.payload = kPayload;
        std::vector<uint8_t> pkt = udp4_packet(inner.build());
        measuring = true;
        const uint64_t end = mono_us() + kSeconds * 1000000ull;
        while (mono_us() < end) {
            // A burst ends at the first refused packet. The peer is then serviced so that
            // acknowledgements can free room for the next burst.
            for (int i = 0; i < 64; ++i) {
                if (peer.send_ip(pkt) != 0) break;
            }
            loop.run([] { return true; }, 0);
            peer.on_readable();
            peer.service(mono_us());
        }
        measuring = false;
    });
    // The client finishes before stop is set, so the server keeps receiving throughout the window.
    ct.join();
    stop = true;
    st.join();
    // The same gap-based formula and packet size as in sink, which makes the two rates directly
    // comparable.
    if (b.t1 > b.t0 && b.n > 1) {
        r.pps = static_cast<double>(b.n - 1) * 1e6 / static_cast<double>(b.t1 - b.t0);
        r.mbit = r.pps * static_cast<double>(kPayload + 28) * 8 / 1e6;
    }
    return r;
}

void BM_TunnelPair(benchmark::State &state)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root (network namespaces, TUN devices)");
        return;
    }
    TestCerts certs;
    // Declared outside the loop so both measurements share one veth pair; the destructor removes
    // it on every return path.
    Netns ns;
    if (!certs.ok() || !ns.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    Rate quic, tun;
    for (auto _ : state) {
        // Each call joins its threads before returning, so the two measurements do not compete for
        // CPU.
        quic = quic_rate(ns, certs);
        tun = tunnel_rate(ns, certs);
    }
    state.counters["quic_pps"] = quic.pps;
    state.counters["quic_Mbit"] = quic.mbit;
    state.counters["tunnel_pps"] = tun.pps;
    state.counters["tunnel_Mbit"] = tun.mbit;
    // With 200000 packets per second for QUIC and 150000 for the tunnel this is 0.75. A failed
    // baseline gives 0.
    state.counters["tunnel/quic"] = quic.pps > 0 ? tun.pps / quic.pps : 0;
}
// One iteration is enough, as each already sends for kSeconds twice. The reported time also
// includes set-up and handshakes, so the counters are the result to read.
BENCHMARK(BM_TunnelPair)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
