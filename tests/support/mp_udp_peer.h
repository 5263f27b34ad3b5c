// A multipath test driver: one QUIC engine over several UDP sockets.
//
// MpUdpPeer owns one engine and any number of UDP sockets ("links"), each optionally opened
// inside a network namespace (the socket stays in that namespace after the thread switches
// back, so one poll loop drives peers of different namespaces). A client maps every path ID to
// a link (path 0 to link 0 unless told otherwise) and sends a link's datagrams to that link's
// destination, so each path really leaves through its own address and route. A server learns
// which link each peer address arrived on and answers through it.
//
// Every link counts the UDP datagrams and bytes it sent and received, so the stack's per-path
// counters can be compared with what left and arrived on each socket. Streams carry the
// deterministic pattern of udp_peer.h with SHA-256 on both ends. Datagrams carry a header
// (index u64, flow u32, DSCP u8) before the pattern; the receiver records, per index, how often
// it arrived and on which link, so loss, duplication, the DSCP path and flow pinning can be
// checked. Single-threaded.
#pragma once

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "tests/support/peer_engine.h"
#include "tests/support/udp_peer.h"

namespace halyx::test {

// Enters the network namespace /var/run/netns/<name> for the life of the object (empty name:
// stays). ok() is false when the namespace could not be entered.
class NetnsScope {
public:
    explicit NetnsScope(const std::string &name);
    ~NetnsScope();
    NetnsScope(const NetnsScope &) = delete;
    NetnsScope &operator=(const NetnsScope &) = delete;
    bool ok() const { return ok_; }

private:
    int self_ = -1;
    bool ok_ = true;
};

struct MpLink {
    int fd = -1;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage dest{};      // client: where this link sends
    socklen_t dest_len = 0;
    uint64_t dgrams_out = 0, bytes_out = 0, dgrams_in = 0, bytes_in = 0;
    uint64_t write_errors = 0, write_eagain = 0;
    uint64_t first_in_us = 0, last_in_us = 0;   // mono time of the first / last datagram read
    bool blocked = false;
};

struct MpStream {
    uint64_t id = 0;
    uint64_t send_total = UINT64_MAX;   // UINT64_MAX: receive only
    uint64_t sent = 0, recv = 0;
    bool fin_sent = false, fin_recv = false;
    SHA256_CTX send_sha{}, recv_sha{};
    PatternBlock pattern;               // the pattern bytes being sent
    std::string send_hex, recv_hex;
    uint64_t last_recv_us = 0;
};

struct MpDgram {
    uint32_t seen = 0;
    int link = -1;        // link of the first arrival
    uint64_t path_id = UINT64_MAX;   // path of the first arrival
    uint32_t flow = 0;
    uint8_t dscp = 0;
    uint64_t recv_us = 0;
};

struct MpPeerOptions {
    fnr_engine_type_t type = FNR_ENGINE_CLIENT;
    std::string cert_file, key_file;
    std::string alpn = "test";
    uint32_t log_level = 2;
    bool batch_send = true;
    fnr_conn_settings_t settings{};     // server: default settings of new connections
    bool have_settings = false;
    int sock_buf = 8 << 20;
};

class MpUdpPeer {
public:
    MpUdpPeer();
    ~MpUdpPeer();
    MpUdpPeer(const MpUdpPeer &) = delete;
    MpUdpPeer &operator=(const MpUdpPeer &) = delete;

    // add_link: a UDP socket bound to `bind` ("a.b.c.d:port"), opened inside namespace `netns`
    // (empty: the current one), sending to `dest` when given. Returns the link index or -errno.
    int add_link(const std::string &bind, const std::string &netns = "", const std::string &dest = "");
    // start: the engine (links may be added before or after). 0 or -1 (error()).
    int start(const MpPeerOptions &opt);
    void stop();
    const std::string &error() const { return error_; }

    // Client.
    fnr_conn_t *connect(const fnr_conn_settings_t &settings, const char *sni = "localhost");
    // map_path: path `path_id` leaves through link `link`.
    void map_path(uint64_t path_id, int link) { path_link_[path_id] = link; }
    // Server: the only connection (NULL when none or several).
    fnr_conn_t *conn() const;
    fnr_cid_t scid(fnr_conn_t *conn) const;

    // Streams: a client bidirectional stream with `bytes` of pattern data and FIN.
    uint64_t open_stream(fnr_conn_t *conn, uint64_t bytes);
    // Datagrams: queue `count` datagrams of `size` bytes; flow(i) and dscp(i) give the hints of
    // datagram i (set through fnr_conn_set_pkt_flow_hash / fnr_conn_set_pkt_dscp before each).
    void send_datagrams(fnr_conn_t *conn, uint64_t count, size_t size, std::function<uint32_t(uint64_t)> flow = {},
                        std::function<uint8_t(uint64_t)> dscp = {});
    void pump(fnr_conn_t *conn);

    fnr_engine_t *engine() const { return engine_; }
    std::vector<MpLink> &links() { return links_; }
    std::map<uint64_t, MpStream> &streams() { return streams_; }
    std::vector<MpDgram> &dgrams_recv() { return dgram_rx_; }
    uint64_t dgram_sent() const { return dgram_next_; }
    uint64_t dgram_acked = 0, dgram_lost = 0;
    // When set, each received datagram's flow f has its answers, flow reply_flow(f), pinned to the
    // path it arrived on (fnr_conn_pin_flow_to_arrival_path), as the tunnel does for inner packets.
    std::function<uint32_t(uint32_t)> reply_flow;
    uint64_t handshakes = 0, conns_closed = 0, closing_notified = 0, ready_notify = 0;
    uint64_t last_closing_err = 0;
    std::vector<uint64_t> paths_created, paths_removed;
    std::string log_tail() const;
    // Log lines (kept 2000) containing `needle`.
    size_t log_count(const std::string &needle) const;

    // Loop side.
    uint64_t timer_deadline() const { return timer_at_; }
    void on_readable(size_t link);
    void on_timer();
    void on_writable(size_t link);

private:
    friend struct MpCallbacks;
    int link_for_write(uint64_t path_id, const sockaddr *peer, socklen_t peer_len) const;
    ssize_t send_on(int link, const struct iovec *msgs, unsigned count, const sockaddr *peer, socklen_t peer_len);
    void pump_stream(fnr_stream_t *stream);
    void read_stream(fnr_stream_t *stream);
    void pump_dgrams();
    void log_line(const void *buf, size_t size);

    MpPeerOptions opt_;
    std::string error_;
    std::vector<MpLink> links_;
    std::map<uint64_t, int> path_link_;
    std::map<std::string, int> peer_link_;   // server: peer address text -> link
    fnr_engine_t *engine_ = nullptr;
    uint64_t timer_at_ = 0;
    int rx_link_ = -1;                       // link of the datagram being processed
    std::set<fnr_conn_t *> conns_;
    std::map<uint64_t, MpStream> streams_;
    std::unordered_map<fnr_stream_t *, uint64_t> stream_ids_;
    std::vector<MpDgram> dgram_rx_;
    fnr_conn_t *dgram_conn_ = nullptr;
    uint64_t dgram_count_ = 0, dgram_next_ = 0;
    size_t dgram_size_ = 0;
    std::function<uint32_t(uint64_t)> dgram_flow_;
    std::function<uint8_t(uint64_t)> dgram_dscp_;
    LogRing log_ring_;
    std::vector<uint8_t> scratch_;
};

// Runs peers until a predicate holds or the deadline passes (every wait bounded).
class MpEventLoop {
public:
    void add(MpUdpPeer *p) { peers_.push_back(p); }
    void clear() { peers_.clear(); }
    bool run_until(const std::function<bool()> &done, uint64_t timeout_ms);
    void run_for(uint64_t ms) { run_until([] { return false; }, ms); }

private:
    std::vector<MpUdpPeer *> peers_;
};

}  // namespace halyx::test
