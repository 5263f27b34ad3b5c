// A test driver for QUIC engines over real UDP sockets.
//
// UdpPeer owns one engine (client or server) and one UDP socket bound to a given address
// (loopback or any address, so it also works inside a network namespace). It fills the engine's
// callback tables: the one engine timer (set_event_timer), the socket writes (single and
// sendmmsg batches, plain and per path, before-accept sends and stateless resets), the log
// writers, and an application protocol registered under each configured ALPN that counts every
// notice it gets and can read, hash and echo streams and send streams and datagrams.
//
// EventLoop runs any number of peers in one thread: a poll() over their sockets with a deadline
// no later than the earliest engine timer; every wait is bounded by the run's deadline. A run
// ends when a predicate holds or the deadline passes; nothing runs between runs.
//
// Counting on the wire. Every datagram a peer writes or reads goes through its WireTap, which
// counts datagrams and long-header versions and, once the peer's TLS has logged its 1-RTT
// secrets (the tap installs a key-log callback on the engine's TLS context), removes header
// protection and decrypts short-header packets of either direction to count their frames by
// type (CONNECTION_CLOSE, PATH_CHALLENGE, ...). The tap assumes both engines use the same
// connection-ID length and that no key update happens (keyupdate_pkt_threshold 0).
//
// Data. A sent stream carries a deterministic byte pattern (a function of stream ID and offset);
// both ends keep an incremental SHA-256 of what they sent and what they received, so equal
// digests prove the bytes arrived whole and in order. Datagrams carry their index in the first
// 8 bytes; every datagram id gets its verdicts (acked, lost) counted, so exactly-once can be
// checked per id.
//
// Bulk data (PeerOptions::bulk_data, for throughput runs): no SHA-256; a stream's bytes are its
// first 64 KiB of pattern repeated, sent straight from one prepared block, and the receiver
// compares what arrives with the same block (memcmp) and counts the bytes that differ.
//
// Segmentation offload (PeerOptions::gso / gro, Linux only): a batch of equal-sized datagrams
// leaves as one UDP_SEGMENT send (up to 64 segments, 64 KiB); with UDP_GRO the kernel may hand
// several datagrams in one read, which the peer splits at the segment size it reports. When the
// socket refuses either option the peer falls back to plain datagrams.
//
// Holding (tunnel/udp_stage.h): what the engine writes in batches while the peer feeds it the
// datagrams of one receive call (mostly ACKs, written at once as they fall due) is held and sent
// together right after that call's datagrams are in: the same datagrams in the same order, one
// segmented send where their lengths allow, instead of one send per ACK. A batch of 16
// datagrams or more (a sender's stream data) fills a send of its own and leaves at once, after
// what is held. A single write, a rebind and stop send what is held first.
//
// Single-threaded; not reentrant across threads. Every peer must be stopped (or destroyed) before
// its loop goes.
#pragma once

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "tests/support/peer_engine.h"
#include "tunnel/udp_stage.h"

struct fnr_conn_ssl_config_t;

namespace halyx::test {

// Monotonic microseconds.
uint64_t mono_us();

// pattern_fill: the deterministic stream bytes of `stream_id` for [offset, offset + len).
void pattern_fill(uint64_t stream_id, uint64_t offset, uint8_t *out, size_t len);

// The pattern bytes of one stream prepared a block at a time: a send cut short by the congestion
// window takes the rest of the block next time without filling it again.
class PatternBlock {
public:
    // The bytes from `offset` on, at most `rest` and at most one block: *len receives the count.
    const uint8_t *at(uint64_t stream_id, uint64_t offset, uint64_t rest, size_t *len) {
        if (offset < off_ || offset >= off_ + buf_.size()) {
            buf_.resize(static_cast<size_t>(std::min<uint64_t>(rest, kBlock)));
            off_ = offset;
            pattern_fill(stream_id, offset, buf_.data(), buf_.size());
        }
        const size_t skip = static_cast<size_t>(offset - off_);
        *len = static_cast<size_t>(std::min<uint64_t>(rest, buf_.size() - skip));
        return buf_.data() + skip;
    }

private:
    static constexpr size_t kBlock = 65536;
    std::vector<uint8_t> buf_;
    uint64_t off_ = 0;
};

// The hex text of a SHA-256 digest.
std::string sha256_hex(const uint8_t digest[SHA256_DIGEST_LENGTH]);

// ---- wire tap --------------------------------------------------------------------------------

// QUIC frame type codes the tests count.
inline constexpr uint64_t kFramePing = 0x01;
inline constexpr uint64_t kFramePathChallenge = 0x1a;
inline constexpr uint64_t kFramePathResponse = 0x1b;
inline constexpr uint64_t kFrameConnClose = 0x1c;
inline constexpr uint64_t kFrameConnCloseApp = 0x1d;

class WireTap {
public:
    enum Dir : int { kOut = 0, kIn = 1 };
    struct DirCounts {
        uint64_t datagrams = 0;
        uint64_t bytes = 0;
        uint64_t long_header = 0;       // datagrams starting with a long header
        uint64_t short_decrypted = 0;   // short-header packets opened
        uint64_t short_undecrypted = 0; // short-header packets no secret opened
        uint64_t frames_unparsed = 0;   // packets whose frames could not all be read
        uint64_t ack_only = 0;          // short-header packets of nothing but ACK / ACK_MP (and PADDING)
        std::map<uint32_t, uint64_t> versions;   // long-header version -> count
        std::map<uint64_t, uint64_t> frames;     // frame type -> count (short headers only)
        uint64_t stream_frames_behind = 0;       // STREAM frames starting below the highest offset seen
        uint64_t stream_frames_gap = 0;          // STREAM frames starting above it (a hole before them)
        std::map<uint64_t, uint64_t> stream_high;   // stream ID -> highest end offset seen
    };

    // is_client: the side this tap sits on (which secrets protect its outgoing packets).
    void init(bool is_client, size_t cid_len) { is_client_ = is_client; cid_len_ = cid_len; }
    // keylog_line: one NSS key-log line ("CLIENT_TRAFFIC_SECRET_0 <random> <secret>", ...).
    void keylog_line(const char *line);
    // observe: one datagram leaving (kOut) or arriving (kIn).
    void observe(Dir dir, const uint8_t *data, size_t len);

    const DirCounts &counts(Dir dir) const { return dirs_[dir]; }
    uint64_t frames(Dir dir, uint64_t type) const;
    // Frames of `type` in `dir` since the last mark().
    void mark() {
        mark_ = dirs_[0].frames;
        mark_in_ = dirs_[1].frames;
        for (int d = 0; d < 2; ++d) {
            mark_dgrams_[d] = dirs_[d].datagrams;
            mark_ack_only_[d] = dirs_[d].ack_only;
        }
    }
    uint64_t frames_since_mark(Dir dir, uint64_t type) const;
    uint64_t datagrams_since_mark(Dir dir) const { return dirs_[dir].datagrams - mark_dgrams_[dir]; }
    uint64_t ack_only_since_mark(Dir dir) const { return dirs_[dir].ack_only - mark_ack_only_[dir]; }
    // set_largest_hint: the largest packet number already seen in `dir` (for packets whose
    // number is encoded shorter than the stack's 4 bytes).
    void set_largest_hint(Dir dir, uint64_t pn);
    bool has_keys() const { return !keys_[0].empty() || !keys_[1].empty(); }

private:
    struct Keys;
    bool open_short(Dir dir, const uint8_t *data, size_t len);
    void count_frames(Dir dir, const uint8_t *p, size_t len);

    bool is_client_ = false;
    size_t cid_len_ = 8;
    DirCounts dirs_[2];
    std::map<uint64_t, uint64_t> mark_, mark_in_;
    uint64_t mark_dgrams_[2] = {0, 0};
    uint64_t mark_ack_only_[2] = {0, 0};
    std::vector<std::shared_ptr<Keys>> keys_[2];   // per direction, one set per connection
};

// ---- the application side of one connection -------------------------------------------------

inline constexpr size_t kStreamHeadBytes = 256;

struct StreamState {
    uint64_t id = 0;
    bool local = false;
    // receiving
    uint64_t bytes_recv = 0;
    bool fin_recv = false;
    SHA256_CTX recv_sha{};
    uint8_t recv_digest[SHA256_DIGEST_LENGTH] = {};
    // sending (pattern data)
    uint64_t send_total = 0;       // bytes to send; UINT64_MAX: none planned
    uint64_t bytes_sent = 0;
    bool fin_sent = false;
    SHA256_CTX send_sha{};
    uint8_t send_digest[SHA256_DIGEST_LENGTH] = {};
    PatternBlock pattern;          // the pattern bytes being sent
    std::string echo_pending;      // echoed bytes (or a request) the stream did not take yet
    bool fin_after_pending = false;   // a request: the FIN follows echo_pending
    std::string head;              // the first bytes received (up to kStreamHeadBytes)
    uint64_t bad_bytes = 0;        // bulk data: received bytes that differ from the pattern
    bool closed = false;           // stream_close_notify seen
    bool reset_recv = false;
    uint64_t reset_code = 0;
};

struct ConnState {
    fnr_conn_t *conn = nullptr;
    fnr_cid_t scid{};
    std::string alpn;               // the ALPN the connection was bound to
    bool created = false;
    bool handshake_done = false;
    bool closed = false;            // conn_close_notify seen (the connection is gone)
    bool closing_notified = false;
    uint64_t closing_err = 0;
    uint64_t handshake_us = 0;      // mono time of handshake completion
    uint64_t closed_us = 0;
    uint64_t ping_acked = 0;
    // datagrams
    uint64_t dgram_to_send = 0;     // datagrams planned
    uint64_t dgram_next = 0;        // index of the next datagram to send
    size_t dgram_size = 0;
    int dgram_last_error = 0;
    std::vector<uint8_t> dgram_acked;   // per datagram id, count of acked verdicts
    std::vector<uint8_t> dgram_lost;    // per datagram id, count of lost verdicts
    std::vector<uint8_t> dgram_seen;    // per datagram index received, count
    uint64_t dgram_recv = 0;
    uint64_t dgram_recv_bad = 0;        // wrong size or pattern
    uint64_t dgram_write_notify = 0;
    size_t dgram_mss = 0;
};

// Counters over every connection of a peer.
struct PeerCounters {
    uint64_t conns_created = 0;      // conn_create_notify
    uint64_t conns_closed = 0;       // conn_close_notify
    uint64_t handshakes = 0;         // conn_handshake_finished
    uint64_t closing_notify = 0;     // transport conn_closing_notify
    uint64_t last_closing_err = 0;
    uint64_t server_accept = 0;
    uint64_t server_refuse = 0;
    uint64_t streams_peer_opened = 0;   // stream_create_notify for peer streams
    uint64_t streams_local_opened = 0;
    uint64_t streams_closed = 0;
    uint64_t streams_fin_recv = 0;
    uint64_t stream_bytes_recv = 0;
    uint64_t stream_bytes_sent = 0;
    uint64_t stream_errors = 0;        // unexpected negative results of stream calls
    uint64_t stream_write_notices = 0;        // stream_write_notify calls on streams with data planned
    uint64_t stream_write_notices_idle = 0;   // ... of which the sends took nothing
    uint64_t dgram_recv = 0;
    uint64_t dgram_acked = 0;
    uint64_t dgram_lost = 0;
    uint64_t dgram_sent = 0;
    uint64_t dgram_echoed = 0;         // echo_datagrams: copies the engine took
    uint64_t ping_acked = 0;
    uint64_t dgrams_written = 0;       // UDP datagrams handed to the socket
    uint64_t bytes_written = 0;
    uint64_t write_eagain = 0;
    uint64_t write_errors = 0;
    uint64_t dgrams_read = 0;          // UDP datagrams read from the socket
    uint64_t resets_sent = 0;          // stateless reset callback calls
    uint64_t process_errors = 0;       // fnr_engine_packet_process < 0
    std::map<int, uint64_t> process_results;   // negative result -> count
    uint64_t timer_sets = 0;
    uint64_t main_logic_runs = 0;
    uint64_t gso_sends = 0;            // send calls of segmented batches (several datagrams each)
    uint64_t gro_reads = 0;            // reads that carried more than one datagram
    uint64_t send_calls = 0;           // send system calls (sendto, sendmsg, sendmmsg)
    uint64_t dgrams_held = 0;          // datagrams held during a receive batch and sent after it
};

struct PeerOptions {
    fnr_engine_type_t type = FNR_ENGINE_CLIENT;
    std::string bind = "127.0.0.1:0";       // "a.b.c.d:port" / "[v6]:port"
    std::string cert_file, key_file;        // server
    std::vector<std::string> alpns = {"test"};
    uint32_t log_level = 2;                 // FNR_LOG_ERROR
    bool batch_send = true;                 // batch sending through write_mmsg
    bool set_ex_writes = true;              // register write_socket_ex / write_mmsg_ex
    int accept_result = 0;                  // server_accept answer
    bool echo = false;                      // echo received stream data back
    bool echo_datagrams = false;            // answer every intact datagram with a copy once the read that
                                            // brought it is processed (as an application answering later would)
    bool retry = false;                     // server: answer every Initial without a valid token with a Retry
    uint8_t reset_key[32] = {};             // stateless-reset key (used when reset_key_len > 0)
    size_t reset_key_len = 0;
    std::vector<uint32_t> versions;         // accepted versions (server); empty: the default
    bool keylog_to_tap = true;              // feed the wire tap with the TLS key log
    std::string keylog_file;                // also append key-log lines to this file (mode 0600)
    int sock_buf = 8 << 20;                 // SO_SNDBUF / SO_RCVBUF request
    fnr_conn_settings_t server_settings{};  // server: default settings of new connections
    bool have_server_settings = false;
    bool bulk_data = false;                 // throughput runs: no hashing, see "Bulk data" above
    bool gso = false;                       // send batches with UDP_SEGMENT
    bool gro = false;                       // receive with UDP_GRO
};

class EventLoop;

class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    // start: socket, engine, ALPN registrations. Returns 0 or a negative errno / stack code;
    // error() says which step failed.
    [[nodiscard]] int start(const PeerOptions &opt);
    // stop: destroys the engine (and its connections) and closes the socket. Idempotent.
    void stop();
    const std::string &error() const { return error_; }

    // connect (client): opens a connection to `server` ("a.b.c.d:port"). Returns the connection
    // or NULL. `settings` NULL: the defaults with max_datagram_frame_size 1400.
    fnr_conn_t *connect(const std::string &server, const std::string &alpn = "test",
                        const fnr_conn_settings_t *settings = nullptr, const char *sni = "localhost",
                        uint8_t cert_verify_flag = 0);

    // Resumption (client): the last session ticket and the server's transport parameters the
    // engine handed out (save_session, save_transport_params). With resume set, connect offers
    // them, so the connection may send 0-RTT.
    std::string saved_session;
    std::string saved_transport_params;
    bool resume = false;

    // rebind (client): a new socket on `bind` (port 0: a fresh port); the old one is closed. Later
    // sends leave from the new address. Returns 0 or a negative errno.
    [[nodiscard]] int rebind(const std::string &bind);

    // Streams and datagrams of the application.
    fnr_stream_t *open_stream(fnr_conn_t *conn, uint64_t bytes);   // client bidi, pattern data
    // open_request (client): a bidi stream carrying `data` and the FIN; the answer is read like
    // any stream's data. NULL when the stream could not be opened.
    fnr_stream_t *open_request(fnr_conn_t *conn, const std::string &data);
    // send_on_stream: starts sending `bytes` pattern bytes and the FIN on an open stream (a
    // server's answer); nothing when the stream is not known or already sends.
    void send_on_stream(fnr_stream_t *stream, uint64_t bytes);
    void send_datagrams(fnr_conn_t *conn, uint64_t count, size_t size);
    void pump_datagrams(ConnState &cs);
    [[nodiscard]] int close(fnr_conn_t *conn);   // fnr_conn_close on the connection's SCID
    [[nodiscard]] int ping(fnr_conn_t *conn, void *ping_user_data);

    // State.
    fnr_engine_t *engine() const { return engine_; }
    int fd() const { return fd_; }
    const sockaddr_storage &local_addr() const { return local_; }
    socklen_t local_len() const { return local_len_; }
    std::string local_address() const;       // "a.b.c.d:port"
    PeerCounters &counters() { return counters_; }
    WireTap &tap() { return tap_; }
    std::unordered_map<fnr_conn_t *, ConnState> &conns() { return conns_; }
    ConnState *conn_state(fnr_conn_t *conn);
    // The only connection's state, or NULL when there is none or several.
    ConnState *only_conn();
    std::unordered_map<fnr_stream_t *, StreamState> &streams() { return streams_; }
    // Finished streams (after stream_close_notify), by stream ID.
    std::map<uint64_t, StreamState> &finished_streams() { return finished_; }
    // Connections that ended (conn_close_notify), oldest first, and those left at stop().
    std::vector<ConnState> &closed_conns() { return closed_; }
    const PeerOptions &options() const { return opt_; }
    // The last log lines of the engine (kept 400), for failure messages.
    std::string log_tail() const;
    void set_accept_result(int r) { opt_.accept_result = r; }

    // Hooks the tests may set.
    std::function<void(UdpPeer &, ConnState &)> on_handshake;
    std::function<void(UdpPeer &, ConnState &)> on_conn_create;
    // Called once when a stream's FIN arrived (all its data read); the stream is still open.
    std::function<void(UdpPeer &, fnr_stream_t *, StreamState &)> on_stream_fin;

    // Loop side.
    uint64_t timer_deadline() const { return timer_at_; }   // mono us, 0 = none
    void on_readable(uint64_t now_us);
    void on_timer(uint64_t now_us);
    bool want_write() const { return blocked_; }
    void on_writable();

private:
    friend struct PeerCallbacks;
    int open_socket(const std::string &bind);
    // create_stream: a new local bidi stream of `conn` and its state (NULL when it could not be opened).
    StreamState *create_stream(fnr_conn_t *conn, fnr_stream_t **stream);
    ssize_t send_one(const uint8_t *buf, size_t size, const sockaddr *peer, socklen_t peer_len);
    ssize_t send_many(const struct iovec *msgs, unsigned count, const sockaddr *peer, socklen_t peer_len);
    // write_many: the engine's batch write; held while a receive batch is being processed.
    ssize_t write_many(uint64_t path_id, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                       socklen_t peer_len);
    // flush_held: sends what is held (what the socket refuses then is lost like a datagram on the way).
    void flush_held();
    // stage_send: the hold buffer's send (send_many of the UdpPeer `arg`).
    static ssize_t stage_send(void *arg, const void *owner, uint64_t path_id, const struct iovec *msgs,
                              unsigned count, const struct sockaddr *peer, uint32_t peer_len);
    void pump_stream(fnr_stream_t *stream, StreamState &ss);
    void read_stream(fnr_stream_t *stream, StreamState &ss);
    void finish_stream(fnr_stream_t *stream);
    void log_line(uint32_t level, const void *buf, size_t size);
    void write_keylog(const char *line);
    const uint8_t *bulk_block(uint64_t stream_id);

    PeerOptions opt_;
    std::string error_;
    int fd_ = -1;
    sockaddr_storage local_{};
    socklen_t local_len_ = 0;
    fnr_engine_t *engine_ = nullptr;
    uint64_t timer_at_ = 0;
    bool blocked_ = false;
    PeerCounters counters_;
    WireTap tap_;
    std::unordered_map<fnr_conn_t *, ConnState> conns_;
    std::unordered_map<fnr_stream_t *, StreamState> streams_;
    std::map<uint64_t, StreamState> finished_;
    std::vector<ConnState> closed_;
    std::vector<std::pair<fnr_conn_t *, std::vector<uint8_t>>> echoes_;   // echo_datagrams: copies to send
    LogRing log_ring_;
    int keylog_fd_ = -1;
    std::vector<uint8_t> block_;           // bulk data: the 64 KiB pattern block of block_id_
    uint64_t block_id_ = UINT64_MAX;
    bool gso_on_ = false, gro_on_ = false;   // the socket took the option
    std::vector<uint8_t> rbufs_;           // receive buffers (kept between reads)
    int gso_failed_ = 0;                   // errno of a refused segmented send, else 0
    uint64_t recv_time_ = 0;               // receive time of the batch being processed
    struct StageFree {
        void operator()(udp_stage_t *st) const;
    };
    std::unique_ptr<udp_stage_t, StageFree> stage_;   // held writes (NULL: none could be allocated)
    bool in_batch_ = false;                // a received batch is being fed to the engine
};

// Runs peers in one thread until a predicate holds or a deadline passes.
class EventLoop {
public:
    void add(UdpPeer *peer) { peers_.push_back(peer); }
    void remove(UdpPeer *peer);
    // run_until: true when `done` held before `timeout_ms` passed. `done` is tested after every
    // wake-up (at least every 5 ms).
    bool run_until(const std::function<bool()> &done, uint64_t timeout_ms);
    // run_for: runs for `ms` milliseconds.
    void run_for(uint64_t ms) { run_until([] { return false; }, ms); }

private:
    std::vector<UdpPeer *> peers_;
};

}  // namespace halyx::test
