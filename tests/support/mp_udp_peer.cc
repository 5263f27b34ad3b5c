/*
 * Runs one server or client engine over several real UDP sockets ("links"), so that tests can see
 * which link each datagram used. MpEventLoop polls the sockets and timers of its peers on one
 * thread and hands events to on_readable, on_writable and on_timer, which drive the engine. The
 * engine answers through MpCallbacks, which leave their results in the MpUdpPeer that the user
 * data points to. Outgoing packets pass link_for_write, which picks a link, and then send_on. A
 * client needs start and at least one add_link before connect.
 */
#include "tests/support/mp_udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/conn_stats.h"
#include "quic/transport/datagram.h"
#include "quic/transport/stream.h"
#include "tests/support/impair_relay.h"
#include "tests/support/peer_engine.h"
#include "tests/support/udp_peer.h"
#include "tunnel/udp_batch.h"

namespace halyx::test {

namespace {

constexpr size_t kDgramHeader = 13;   // index u64, flow u32, dscp u8

// Text form of an address, used as the key of peer_link_. The storage is zeroed first and the copy
// capped at its size, so bytes beyond a short address do not vary. Reads and writes both build
// their keys here and so agree on them.
std::string addr_key(const sockaddr *a, socklen_t len)
{
    sockaddr_storage s{};
    memcpy(&s, a, std::min<size_t>(len, sizeof(s)));
    return impair_format_address(s);
}

// Prefers the peer stored on the connection by conn_create and falls back to the callback's own
// user data, which covers a null connection and one that has no user data yet.
MpUdpPeer *peer_of(fnr_conn_t *conn, void *fallback)
{
    void *ud = conn != nullptr ? fnr_conn_get_user_data(conn) : nullptr;
    return static_cast<MpUdpPeer *>(ud != nullptr ? ud : fallback);
}

}  // namespace

// ---- NetnsScope ------------------------------------------------------------------------------

NetnsScope::NetnsScope(const std::string &name)
{
    // An empty name means the current namespace: nothing is opened or switched, and the destructor
    // has nothing to restore.
    if (name.empty()) return;
    // The descriptor of the current namespace is taken before the switch, because it is the way
    // back for the destructor.
    self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, so the scope must end on the thread that began it.
    // CLONE_NEWNET makes the kernel refuse a descriptor of another namespace type.
    ok_ = self_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

NetnsScope::~NetnsScope()
{
    if (self_ >= 0) {
        if (setns(self_, CLONE_NEWNET) != 0) abort();   // never run on in the wrong namespace
        close(self_);
    }
}

// ---- callbacks -------------------------------------------------------------------------------

struct MpCallbacks {
    static void set_event_timer(uint64_t after, void *ud)
    {
        // The engine gives a delay, while timer_at_ holds an absolute time on the mono_us clock,
        // the one run_until compares with. A delay of 0 becomes 1 us. A timer_at_ of 0 stands for
        // no timer.
        static_cast<MpUdpPeer *>(ud)->timer_at_ = mono_us() + std::max<uint64_t>(after, 1);
    }
    static void log_write(uint32_t, const void *buf, size_t size, void *ud)
    {
        static_cast<MpUdpPeer *>(ud)->log_line(buf, size);
    }
    static int server_accept(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; }
    static ssize_t stateless_reset(const uint8_t *, size_t size, const sockaddr *, uint32_t, const sockaddr *,
                                   uint32_t, void *)
    {
        // Reporting the full size tells the engine that the reset went out, although nothing was
        // written.
        return static_cast<ssize_t>(size);   // never sent: no stray traffic
    }
    static ssize_t write_socket(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len, void *ud)
    {
        // This form carries no path id, so it is treated as path 0 and follows the same link
        // choice as the _ex form.
        return write_socket_ex(0, buf, size, peer, peer_len, ud);
    }
    static ssize_t write_mmsg(const struct iovec *msgs, unsigned count, const sockaddr *peer, uint32_t peer_len,
                              void *ud)
    {
        return write_mmsg_ex(0, msgs, count, peer, peer_len, ud);
    }
    static ssize_t write_socket_ex(uint64_t path_id, const uint8_t *buf, size_t size, const sockaddr *peer,
                                   uint32_t peer_len, void *ud)
    {
        auto *p = static_cast<MpUdpPeer *>(ud);
        iovec iov{const_cast<uint8_t *>(buf), size};
        ssize_t n = p->send_on(p->link_for_write(path_id, peer, peer_len), &iov, 1, peer, peer_len);
        // send_on counts datagrams but this callback reports bytes: one datagram sent becomes its
        // size, while 0 and negative results pass through unchanged.
        return n == 1 ? static_cast<ssize_t>(size) : n;
    }
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                                 uint32_t peer_len, void *ud)
    {
        auto *p = static_cast<MpUdpPeer *>(ud);
        return p->send_on(p->link_for_write(path_id, peer, peer_len), msgs, count, peer, peer_len);
    }
    static int conn_closing(fnr_conn_t *conn, const fnr_cid_t *, uint64_t err, void *ud)
    {
        MpUdpPeer *p = peer_of(conn, ud);
        ++p->closing_notified;
        p->last_closing_err = err;
        return 0;
    }
    static void ready_to_create_path(const fnr_cid_t *, void *ud) { ++static_cast<MpUdpPeer *>(ud)->ready_notify; }
    static int path_created(fnr_conn_t *conn, const fnr_cid_t *, uint64_t path_id, void *ud)
    {
        peer_of(conn, ud)->paths_created.push_back(path_id);
        return 0;
    }
    static void path_removed(const fnr_cid_t *, uint64_t path_id, void *ud)
    {
        static_cast<MpUdpPeer *>(ud)->paths_removed.push_back(path_id);
    }

    static int conn_create(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *)
    {
        // A new connection may have no user data yet, so the peer can come from ud. Storing it for
        // both the connection and its datagrams lets the later callbacks find it.
        MpUdpPeer *p = peer_of(conn, ud);
        p->conns_.insert(conn);
        fnr_conn_set_user_data(conn, p);
        fnr_datagram_set_user_data(conn, p);
        return 0;
    }
    static int conn_close(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *)
    {
        MpUdpPeer *p = peer_of(conn, ud);
        ++p->conns_closed;
        p->conns_.erase(conn);
        // The datagram pump must not keep a pointer to a closed connection. With it cleared,
        // pump_dgrams returns at once until send_datagrams names another one.
        if (p->dgram_conn_ == conn) p->dgram_conn_ = nullptr;
        return 0;
    }
    static void handshake_finished(fnr_conn_t *conn, void *ud, void *) { ++peer_of(conn, ud)->handshakes; }

    static MpUdpPeer *stream_peer(fnr_stream_t *s, void *ud)
    {
        void *c = fnr_stream_get_conn_user_data(s);
        return static_cast<MpUdpPeer *>(c != nullptr ? c : ud);
    }
    // Registers a stream under its id and starts both running hashes. Calling it again for a
    // registered stream would restart the hashes in mid-transfer, so callers other than the engine
    // check stream_ids_ first.
    static int stream_create(fnr_stream_t *stream, void *ud)
    {
        MpUdpPeer *p = stream_peer(stream, ud);
        uint64_t id = fnr_stream_get_stream_id(stream);
        p->stream_ids_[stream] = id;
        MpStream &ms = p->streams_[id];
        ms.id = id;
        SHA256_Init(&ms.send_sha);
        SHA256_Init(&ms.recv_sha);
        return 0;
    }
    static int stream_read(fnr_stream_t *stream, void *ud)
    {
        MpUdpPeer *p = stream_peer(stream, ud);
        // read_stream looks the id up with operator[], which would quietly file an unknown stream
        // under id 0, so the stream is registered before the read.
        if (!p->stream_ids_.count(stream)) stream_create(stream, ud);
        p->read_stream(stream);
        return 0;
    }
    static int stream_write(fnr_stream_t *stream, void *ud)
    {
        stream_peer(stream, ud)->pump_stream(stream);
        return 0;
    }
    static int stream_close(fnr_stream_t *stream, void *ud)
    {
        // Only the pointer mapping goes. The MpStream entry in streams_ stays, so byte counts and
        // digests can still be read after the close.
        stream_peer(stream, ud)->stream_ids_.erase(stream);
        return 0;
    }

    static void dgram_read(fnr_conn_t *conn, void *dd, const void *data, size_t len, uint64_t)
    {
        MpUdpPeer *p = peer_of(conn, dd);
        if (len < kDgramHeader) return;
        const auto *b = static_cast<const uint8_t *>(data);
        uint64_t index = 0;
        uint32_t flow = 0;
        memcpy(&index, b, 8);
        memcpy(&flow, b + 8, 4);
        // The index comes from the payload and sizes dgram_rx_ below, so this bound limits the
        // table to 4194305 entries. Larger indexes are ignored.
        if (index > (1u << 22)) return;
        // Runs for repeated datagrams too, so the reply flow follows the path of the latest
        // arrival. Flow 0 is never pinned.
        if (p->reply_flow && flow != 0) fnr_conn_pin_flow_to_arrival_path(conn, p->reply_flow(flow));
        if (p->dgram_rx_.size() <= index) p->dgram_rx_.resize(index + 1);
        MpDgram &d = p->dgram_rx_[index];
        // Every copy raises seen, but only the first arrival fills in the link, path and time. A
        // datagram received twice therefore has seen at 2 and the data of its first copy.
        if (d.seen++ == 0) {
            d.link = p->rx_link_;
            d.path_id = conn->dgram_in_path_id;
            d.flow = flow;
            d.dscp = b[12];
            d.recv_us = mono_us();
        }
    }
    static void dgram_write(fnr_conn_t *conn, void *dd) { peer_of(conn, dd)->pump_dgrams(); }
    static void dgram_acked(fnr_conn_t *conn, uint64_t, void *dd) { ++peer_of(conn, dd)->dgram_acked; }
    static int dgram_lost(fnr_conn_t *conn, uint64_t, void *dd)
    {
        ++peer_of(conn, dd)->dgram_lost;
        return 0;
    }
};

// ---- MpUdpPeer -------------------------------------------------------------------------------

MpUdpPeer::MpUdpPeer() : log_ring_(2000), scratch_(65536) {}

MpUdpPeer::~MpUdpPeer() { stop(); }

void MpUdpPeer::log_line(const void *buf, size_t size)
{
    std::string line(static_cast<const char *>(buf), size);
    if (getenv("HALYX_E2E_LOG") != nullptr) {
        fprintf(stderr, "[%s] %s\n", opt_.type == FNR_ENGINE_SERVER ? "server" : "client", line.c_str());
    }
    log_ring_.add(std::move(line));
}

std::string MpUdpPeer::log_tail() const { return log_ring_.tail(300); }

size_t MpUdpPeer::log_count(const std::string &needle) const { return log_ring_.count(needle); }

// Opens one more socket and returns its index in links_, or a negative error with error_ set by
// the address and namespace checks. Entries are not removed, even by stop, so an index keeps its
// meaning. The buffer size is read from opt_ at this moment, so a size passed to start applies
// only to links added after it.
int MpUdpPeer::add_link(const std::string &bind, const std::string &netns, const std::string &dest)
{
    MpLink l;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!impair_parse_address(bind, &addr, &len)) {
        error_ = "bad address " + bind;
        return -EINVAL;
    }
    if (!dest.empty() && !impair_parse_address(dest, &l.dest, &l.dest_len)) {
        error_ = "bad address " + dest;
        return -EINVAL;
    }
    {
        // A socket stays in the namespace it was created in, so the thread needs to be there only
        // while opening it. The inner block restores the old namespace before the function goes
        // on.
        NetnsScope ns(netns);
        if (!ns.ok()) {
            error_ = "setns " + netns + ": " + strerror(errno);
            return -EPERM;
        }
        l.fd = udp_socket_open(bind, opt_.sock_buf, &l.local, &l.local_len, &error_);
    }
    if (l.fd < 0) return l.fd;
    links_.push_back(l);
    return static_cast<int>(links_.size() - 1);
}

int MpUdpPeer::start(const MpPeerOptions &opt)
{
    opt_ = opt;
    fnr_engine_config_t cfg{};
    if (peer_engine_config(opt.type, opt.log_level, opt.batch_send, &cfg) != 0) {
        error_ = "default config";
        return -1;
    }
    std::string cert = opt.cert_file, key = opt.key_file;
    fnr_engine_ssl_config_t ssl = peer_engine_ssl(opt.type, cert, key);
    fnr_engine_callbacks_t ecb{};
    fnr_transport_callbacks_t tcb{};
    fnr_app_proto_callbacks_t ap{};
    fill_peer_callbacks<MpCallbacks>(&ecb, &tcb, &ap);
    // The peer itself is the engine's user data, which is what the callbacks above cast back from
    // ud. It must therefore stay at the same address while the engine exists.
    engine_ = fnr_engine_create(opt.type, &cfg, &ssl, &ecb, &tcb, this);
    if (engine_ == nullptr) {
        error_ = "fnr_engine_create failed\n" + log_tail();
        return -1;
    }
    if (fnr_engine_register_alpn(engine_, opt.alpn.data(), opt.alpn.size(), &ap, nullptr) != 0) {
        error_ = "register alpn";
        return -1;
    }
    // Only a server takes its connection settings here; a client passes its own to connect.
    if (opt.type == FNR_ENGINE_SERVER) {
        fnr_conn_settings_t s = opt.have_settings ? opt.settings : fnr_conn_get_settings_template(0);
        fnr_server_set_conn_settings(engine_, &s);
    }
    return 0;
}

void MpUdpPeer::stop()
{
    // The engine goes first, while the sockets and maps are still intact, so a callback made
    // during its destruction finds them usable. A second call to stop finds a null engine and
    // descriptors of -1 and does no harm.
    if (engine_ != nullptr) {
        fnr_engine_destroy(engine_);
        engine_ = nullptr;
    }
    for (MpLink &l : links_) {
        if (l.fd >= 0) close(l.fd);
        l.fd = -1;
    }
    conns_.clear();
    stream_ids_.clear();
    dgram_conn_ = nullptr;
    timer_at_ = 0;
}

// Starts a client connection to the destination of link 0, so that link must have been added with
// a dest. Returns null without an engine or a link, or when the engine refuses.
fnr_conn_t *MpUdpPeer::connect(const fnr_conn_settings_t &settings, const char *sni)
{
    if (engine_ == nullptr || links_.empty()) return nullptr;
    fnr_conn_settings_t s = settings;
    fnr_conn_ssl_config_t ssl{};
    ssl.cert_verify_flag = FNR_TLS_CERT_VERIFY;
    const MpLink &l0 = links_[0];
    fnr_conn_t *conn = fnr_client_connect(engine_, &s, nullptr, 0, sni, 0, &ssl, opt_.alpn.c_str(),
                                          reinterpret_cast<const sockaddr *>(&l0.dest), l0.dest_len, this);
    if (conn == nullptr) error_ = "fnr_client_connect returned NULL\n" + log_tail();
    return conn;
}

// Returns the connection only when there is exactly one; with none or several the answer would be
// ambiguous, so it is null.
fnr_conn_t *MpUdpPeer::conn() const { return conns_.size() == 1 ? *conns_.begin() : nullptr; }

fnr_cid_t MpUdpPeer::scid(fnr_conn_t *conn) const { return conn->scid_set->user_cid; }

// Tries three sources in order: a link assigned to the path id, then the link on which this peer
// address was last heard, then link 0. If a server last heard a client address on link 1 and the
// path has no entry, its packets to that address leave by link 1.
int MpUdpPeer::link_for_write(uint64_t path_id, const sockaddr *peer, socklen_t peer_len) const
{
    auto it = path_link_.find(path_id);
    if (it != path_link_.end()) return it->second;
    if (peer != nullptr) {
        auto pl = peer_link_.find(addr_key(peer, peer_len));
        if (pl != peer_link_.end()) return pl->second;
    }
    return 0;
}

ssize_t MpUdpPeer::send_on(int link, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                           socklen_t peer_len)
{
    if (link < 0 || static_cast<size_t>(link) >= links_.size() || links_[link].fd < 0) return -1;
    MpLink &l = links_[link];
    if (count == 0) return 0;
    // A link with its own dest sends everything there, whatever address the engine names. Without
    // one, the engine's address is used.
    const sockaddr *to = l.dest_len != 0 ? reinterpret_cast<const sockaddr *>(&l.dest) : peer;
    const socklen_t to_len = l.dest_len != 0 ? l.dest_len : peer_len;
    int n = ::udp_send_batch(l.fd, msgs, count, to, to_len, 0, nullptr, nullptr);
    if (n < 0) return udp_write_failed(&l.write_eagain, &l.write_errors, &l.blocked);
    for (int i = 0; i < n; ++i) {
        ++l.dgrams_out;
        l.bytes_out += msgs[i].iov_len;
    }
    // A short batch means the socket took no more. The flag makes run_until poll for POLLOUT, and
    // on_writable then resumes sending. Only the n datagrams accepted were counted above.
    if (static_cast<unsigned>(n) < count) l.blocked = true;
    return n;
}

// Reads at most 16 batches of 32, or 512 datagrams, in one call, so a busy link cannot keep the
// loop from the other sockets and timers. Datagrams longer than 2048 bytes are cut to the buffer
// size by the kernel.
void MpUdpPeer::on_readable(size_t link)
{
    constexpr unsigned kBatch = 32;
    constexpr size_t kBuf = 2048;
    std::vector<uint8_t> bufs(kBatch * kBuf);
    mmsghdr hdrs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    bool any = false;
    MpLink &l = links_[link];
    for (int round = 0; round < 16 && l.fd >= 0; ++round) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i].iov_base = bufs.data() + i * kBuf;
            iov[i].iov_len = kBuf;
            // Rebuilt for every round because recvmmsg overwrites the headers, including the
            // address length.
            memset(&hdrs[i], 0, sizeof(hdrs[i]));
            hdrs[i].msg_hdr.msg_name = &from[i];
            hdrs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            hdrs[i].msg_hdr.msg_iov = &iov[i];
            hdrs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(l.fd, hdrs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        any = true;
        // Two clocks are in play: the engine receives its own clock's time, while the link
        // statistics use mono_us like the event timer.
        const uint64_t recv_time = fnr_clock_now();
        const uint64_t now = mono_us();
        for (int i = 0; i < n; ++i) {
            const size_t len = hdrs[i].msg_len;
            ++l.dgrams_in;
            l.bytes_in += len;
            if (l.first_in_us == 0) l.first_in_us = now;
            l.last_in_us = now;
            const auto *peer = reinterpret_cast<const sockaddr *>(&from[i]);
            // Recorded before the packet is processed, so a reply written from within that call
            // already finds the link. The newest datagram wins when an address moves to another
            // link.
            if (opt_.type == FNR_ENGINE_SERVER) peer_link_[addr_key(peer, hdrs[i].msg_hdr.msg_namelen)] = static_cast<int>(link);
            if (engine_ == nullptr) continue;
            // Set only around the processing call, so that dgram_read can note the arrival link;
            // outside it the value is -1.
            rx_link_ = static_cast<int>(link);
            (void)fnr_engine_packet_process(engine_, bufs.data() + static_cast<size_t>(i) * kBuf, len,
                                            reinterpret_cast<const sockaddr *>(&l.local), l.local_len, peer,
                                            hdrs[i].msg_hdr.msg_namelen, recv_time, this);
            rx_link_ = -1;
        }
        if (static_cast<unsigned>(n) < kBatch) break;
    }
    // Runs once after all batches rather than per datagram, so the engine acts on everything
    // received together.
    if (any && engine_ != nullptr) fnr_engine_main_logic(engine_);
}

void MpUdpPeer::on_timer()
{
    // Cleared before the engine runs, because main logic may arm the timer again through
    // set_event_timer; clearing it afterwards would lose that new deadline.
    timer_at_ = 0;
    if (engine_ != nullptr) fnr_engine_main_logic(engine_);
}

void MpUdpPeer::on_writable(size_t link)
{
    // Cleared before sending resumes, so that a send which blocks again can set it anew.
    links_[link].blocked = false;
    // Continuing to send may close connections and erase them from conns_, so the loop walks a
    // copy and checks that each one is still registered before using it.
    std::vector<fnr_conn_t *> live(conns_.begin(), conns_.end());
    for (fnr_conn_t *c : live) {
        if (conns_.count(c)) fnr_conn_continue_send_by_conn(c);
    }
}

// Opens a stream that sends the given number of pattern bytes and then ends; 0 bytes sends just
// the end mark. Returns the stream id, or UINT64_MAX when creation fails. Whatever cannot go out
// now follows from stream_write.
uint64_t MpUdpPeer::open_stream(fnr_conn_t *conn, uint64_t bytes)
{
    fnr_cid_t cid = scid(conn);
    fnr_stream_t *stream = fnr_stream_create(engine_, &cid, nullptr, this);
    if (stream == nullptr) return UINT64_MAX;
    // The creation callback may already have registered the stream; this covers the case where it
    // has not.
    if (!stream_ids_.count(stream)) MpCallbacks::stream_create(stream, this);
    uint64_t id = stream_ids_[stream];
    streams_[id].send_total = bytes;
    pump_stream(stream);
    return id;
}

void MpUdpPeer::pump_stream(fnr_stream_t *stream)
{
    auto it = stream_ids_.find(stream);
    if (it == stream_ids_.end()) return;
    MpStream &ms = streams_[it->second];
    // A send_total of UINT64_MAX means this side has nothing to send, so a stream that is only
    // read never gets an end mark from here.
    while (ms.send_total != UINT64_MAX && !ms.fin_sent) {
        const uint64_t rest = ms.send_total - ms.sent;
        size_t len = 0;
        const uint8_t *src = ms.pattern.at(ms.id, ms.sent, rest, &len);
        const bool fin = len == rest;
        int64_t r = fnr_stream_send(stream, len ? src : nullptr, len, fin ? 1 : 0);
        if (r < 0) return;
        // Hashes only what the stream accepted. If 600 of 1000 bytes are taken, sent grows by 600
        // and the next call starts its pattern at that offset, so no byte is hashed twice or
        // skipped.
        SHA256_Update(&ms.send_sha, src, static_cast<size_t>(r));
        ms.sent += static_cast<uint64_t>(r);
        if (fin && static_cast<size_t>(r) == len) {
            ms.fin_sent = true;
            uint8_t d[SHA256_DIGEST_LENGTH];
            SHA256_Final(d, &ms.send_sha);
            ms.send_hex = sha256_hex(d);
            return;
        }
        // A partial or zero acceptance ends the loop instead of spinning; the next stream_write
        // callback continues.
        if (static_cast<size_t>(r) < len || r == 0) return;
    }
}

void MpUdpPeer::read_stream(fnr_stream_t *stream)
{
    MpStream &ms = streams_[stream_ids_[stream]];
    for (;;) {
        int fin = 0;
        int64_t r = fnr_stream_recv(stream, scratch_.data(), scratch_.size(), &fin);
        if (r < 0) return;
        if (r > 0) {
            SHA256_Update(&ms.recv_sha, scratch_.data(), static_cast<size_t>(r));
            ms.recv += static_cast<uint64_t>(r);
            ms.last_recv_us = mono_us();
        }
        // The end can come with the last data or alone with r at 0, so it is checked after
        // hashing. The flag keeps the digest from being finalised twice.
        if (fin && !ms.fin_recv) {
            ms.fin_recv = true;
            uint8_t d[SHA256_DIGEST_LENGTH];
            SHA256_Final(d, &ms.recv_sha);
            ms.recv_hex = sha256_hex(d);
        }
        if (fin || r == 0) return;
    }
}

// Adds to the running total, so a later call continues the index sequence: a total of 100 raised
// by 50 lets indexes 100 to 149 follow. The size and the flow and dscp functions are replaced,
// also for datagrams still waiting. Sizes below the 13-byte header are raised to it.
void MpUdpPeer::send_datagrams(fnr_conn_t *conn, uint64_t count, size_t size, std::function<uint32_t(uint64_t)> flow,
                               std::function<uint8_t(uint64_t)> dscp)
{
    dgram_conn_ = conn;
    fnr_datagram_set_user_data(conn, this);
    dgram_count_ += count;
    dgram_size_ = std::max(size, kDgramHeader);
    dgram_flow_ = std::move(flow);
    dgram_dscp_ = std::move(dscp);
    pump_dgrams();
}

void MpUdpPeer::pump(fnr_conn_t *conn)
{
    (void)conn;
    pump_dgrams();
}

void MpUdpPeer::pump_dgrams()
{
    if (dgram_conn_ == nullptr) return;
    std::vector<uint8_t> buf(dgram_size_);
    while (dgram_next_ < dgram_count_) {
        const uint64_t i = dgram_next_;
        const uint32_t flow = dgram_flow_ ? dgram_flow_(i) : 0;
        const uint8_t dscp = dgram_dscp_ ? dgram_dscp_(i) : 0;
        // Fields are copied in host byte order, and dgram_read copies them back the same way.
        memcpy(buf.data(), &i, 8);
        memcpy(buf.data() + 8, &flow, 4);
        buf[12] = dscp;
        // Bit 62 lies above every QUIC stream id, so a datagram's pattern key never equals that of
        // a stream.
        pattern_fill(i | (uint64_t{1} << 62), 0, buf.data() + kDgramHeader, buf.size() - kDgramHeader);
        fnr_conn_set_pkt_flow_hash(dgram_conn_, flow);
        fnr_conn_set_pkt_dscp(dgram_conn_, dscp);
        uint64_t id = 0;
        // On failure dgram_next_ stays put, so the next dgram_write callback builds the same index
        // again. The flow and dscp functions may therefore be asked more than once for one index.
        if (fnr_datagram_send(dgram_conn_, buf.data(), buf.size(), &id, 0) < 0) return;
        ++dgram_next_;
    }
}

// ---- MpEventLoop -----------------------------------------------------------------------------

bool MpEventLoop::run_until(const std::function<bool()> &done, uint64_t timeout_ms)
{
    const uint64_t end = mono_us() + timeout_ms * 1000;
    std::vector<pollfd> fds;
    std::vector<std::pair<MpUdpPeer *, size_t>> owner;
    for (;;) {
        // Checked before the deadline, so a condition met just as time runs out still counts as
        // success.
        if (done()) return true;
        uint64_t now = mono_us();
        if (now >= end) return false;
        // Sleeps at most 5 ms at a time, so done() is looked at again even when no packet or timer
        // wakes the loop.
        uint64_t wake = std::min(end, now + 5000);
        fds.clear();
        owner.clear();
        for (MpUdpPeer *p : peers_) {
            if (p->timer_deadline() != 0) wake = std::min(wake, p->timer_deadline());
            for (size_t i = 0; i < p->links().size(); ++i) {
                const MpLink &l = p->links()[i];
                if (l.fd < 0) continue;
                // POLLOUT is asked for only while a link is blocked, since an idle UDP socket is
                // nearly always writable and would make poll return at once. fds and owner are
                // filled in step, so entry i of one belongs to entry i of the other.
                fds.push_back(pollfd{l.fd, static_cast<short>(POLLIN | (l.blocked ? POLLOUT : 0)), 0});
                owner.emplace_back(p, i);
            }
        }
        // Rounds up to whole milliseconds: 300 us becomes 1 ms and 1001 us becomes 2 ms. Rounding
        // down would turn short waits into 0 and spin until the deadline.
        int timeout = wake > now ? static_cast<int>((wake - now + 999) / 1000) : 0;
        int n = poll(fds.data(), fds.size(), timeout);
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) owner[i].first->on_readable(owner[i].second);
                if (fds[i].revents & POLLOUT) owner[i].first->on_writable(owner[i].second);
            }
        }
        // The clock is read again because the poll and the socket work took time. Timers run after
        // the reads, so the engine has seen the arrived packets before a deadline is handled.
        now = mono_us();
        for (MpUdpPeer *p : peers_) {
            if (p->timer_deadline() != 0 && p->timer_deadline() <= now) p->on_timer();
        }
    }
}

}  // namespace halyx::test
