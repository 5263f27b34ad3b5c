// quic_peer: a QUIC endpoint of this stack on a real UDP socket, for interoperability runs and
// packet captures.
//
//   quic_peer server --listen ADDR:PORT --cert FILE --key FILE [--alpn NAME]... [--keylog FILE]
//                    [--echo | --bulk] [--duration-ms N] [--log-level N] [--gso] [--gro] [--retry] [--pmtud]
//   quic_peer client --connect ADDR:PORT [--alpn NAME] [--insecure] [--keylog FILE] [--sni NAME]
//                    [--send BYTES | --get BYTES] [--timeout-ms N] [--log-level N] [--gso] [--gro]
//                    [--close-wait-ms N] [--pmtud]
//
// The server accepts every connection of its ALPNs ("h3" by default) and every stream, reads
// and discards what arrives (or echoes it with --echo), and runs until SIGINT/SIGTERM or
// --duration-ms. The client completes a handshake, optionally sends BYTES on one stream and
// waits for its acknowledgement, closes the connection and exits 0; 1 when the handshake or the
// transfer did not finish within --timeout-ms (default 5000), 2 for bad arguments. Without
// --insecure the client verifies the server certificate and its name against the system trust
// store (SSL_CERT_FILE / SSL_CERT_DIR replace it).
//
// Bulk transfers (throughput runs): a --bulk server answers a stream whose request is
// "GET <n>" (then the FIN) with n pattern bytes and the FIN; a --get client sends that request on
// one stream, reads the answer, checks its length and content and prints
// "bulk received bytes=N ms=T mbit_s=R" (T from the request to the last byte); it exits 1 when
// the answer is short, damaged or late. --gso / --gro send batches with UDP segmentation offload
// and receive with UDP GRO where the socket takes them. After its transfer the client closes
// the connection and waits up to --close-wait-ms (default 2000) for the closing period to end;
// a shorter wait exits once the CONNECTION_CLOSE is out, as a command-line client does.
//
// Events are printed one per line on stdout, e.g. "handshake finished alpn=h3",
// "stream opened id=0", "stream fin id=0 bytes=1200", "connection closed err=0x0".
//
// --pmtud lets the connection probe the path MTU (both roles; it takes effect when both ends
// ask for it): packets start at 1200 bytes and grow as far as probes are acknowledged, and fall
// back when the path stops carrying them.
//
// --keylog appends the TLS secrets in the NSS key-log format to FILE (created with mode 0600)
// so that a packet capture can be decrypted; it is for test runs only.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quic/tls/tls.h"
#include "quic/transport/stream.h"
#include "tests/support/udp_peer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage() {
    fprintf(stderr,
            "usage: quic_peer server --listen ADDR:PORT --cert FILE --key FILE [--alpn NAME]... [--keylog FILE]\n"
            "                        [--echo | --bulk] [--duration-ms N] [--log-level N] [--gso] [--gro] [--retry]\n"
            "                        [--pmtud]\n"
            "       quic_peer client --connect ADDR:PORT [--alpn NAME] [--insecure] [--keylog FILE] [--sni NAME]\n"
            "                        [--send BYTES | --get BYTES] [--timeout-ms N] [--log-level N] [--gso] [--gro]\n"
            "                        [--close-wait-ms N] [--pmtud]\n");
    return 2;
}

constexpr uint64_t kDefaultCloseWaitMs = 2000;

struct Args {
    std::string mode, listen, connect, cert, key, keylog, sni = "localhost";
    std::vector<std::string> alpns;
    bool insecure = false, echo = false, bulk = false, gso = false, gro = false, retry = false, pmtud = false;
    uint64_t duration_ms = 0, timeout_ms = 5000, send_bytes = 0, get_bytes = 0, close_wait_ms = kDefaultCloseWaitMs;
    uint32_t log_level = 2;
};

bool parse_u64(const char *s, uint64_t *out) {
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s || *end != '\0') return false;
    *out = v;
    return true;
}

// parse_get: the byte count of a "GET <n>" request (optionally ending in a newline).
bool parse_get(const std::string &req, uint64_t *n) {
    if (req.rfind("GET ", 0) != 0) return false;
    std::string num = req.substr(4);
    while (!num.empty() && (num.back() == '\n' || num.back() == '\r')) num.pop_back();
    return !num.empty() && num.size() <= 19 && parse_u64(num.c_str(), n);
}

// The connection settings of both roles: the peer's defaults, with path-MTU probing when asked.
// Adaptive ACK frequency is on: once a path has sent 100 ACK frames, a bulk receiver acknowledges
// every 10th packet instead of every second one (a fifth of the ACKs to build, send, receive and
// process on both sides); reordered packets and gaps are still acknowledged at once. A loss that
// an acknowledgement proves spurious widens the path's reordering thresholds.
fnr_conn_settings_t conn_settings(const Args &a) {
    fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
    s.max_datagram_frame_size = 1400;
    s.adaptive_ack_frequency = 1;
    s.adaptive_reordering_on = 1;
    if (a.pmtud) s.enable_pmtud = 3;
    return s;
}

void print_udp_counters(halyx::test::UdpPeer &peer) {
    const halyx::test::PeerCounters &c = peer.counters();
    printf("udp datagrams_out=%llu gso_sends=%llu datagrams_in=%llu gro_reads=%llu eagain=%llu send_calls=%llu "
           "held=%llu\n",
           static_cast<unsigned long long>(c.dgrams_written), static_cast<unsigned long long>(c.gso_sends),
           static_cast<unsigned long long>(c.dgrams_read), static_cast<unsigned long long>(c.gro_reads),
           static_cast<unsigned long long>(c.write_eagain), static_cast<unsigned long long>(c.send_calls),
           static_cast<unsigned long long>(c.dgrams_held));
}

bool parse(int argc, char **argv, Args *a) {
    if (argc < 2) return false;
    a->mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        auto number = [&](uint64_t *out) { return i + 1 < argc && parse_u64(argv[++i], out); };
        std::string v;
        uint64_t n = 0;
        if (opt == "--listen") {
            if (!value(&a->listen)) return false;
        } else if (opt == "--connect") {
            if (!value(&a->connect)) return false;
        } else if (opt == "--cert") {
            if (!value(&a->cert)) return false;
        } else if (opt == "--key") {
            if (!value(&a->key)) return false;
        } else if (opt == "--keylog") {
            if (!value(&a->keylog)) return false;
        } else if (opt == "--sni") {
            if (!value(&a->sni)) return false;
        } else if (opt == "--alpn") {
            if (!value(&v) || v.empty() || v.size() > 255) return false;
            a->alpns.push_back(v);
        } else if (opt == "--insecure") {
            a->insecure = true;
        } else if (opt == "--echo") {
            a->echo = true;
        } else if (opt == "--retry") {
            a->retry = true;
        } else if (opt == "--bulk") {
            a->bulk = true;
        } else if (opt == "--gso") {
            a->gso = true;
        } else if (opt == "--gro") {
            a->gro = true;
        } else if (opt == "--pmtud") {
            a->pmtud = true;
        } else if (opt == "--get") {
            if (!number(&a->get_bytes) || a->get_bytes == 0) return false;
        } else if (opt == "--duration-ms") {
            if (!number(&a->duration_ms)) return false;
        } else if (opt == "--close-wait-ms") {
            if (!number(&a->close_wait_ms)) return false;
        } else if (opt == "--timeout-ms") {
            if (!number(&a->timeout_ms)) return false;
        } else if (opt == "--send") {
            if (!number(&a->send_bytes)) return false;
        } else if (opt == "--log-level") {
            if (!number(&n) || n > 6) return false;
            a->log_level = static_cast<uint32_t>(n);
        } else {
            fprintf(stderr, "unknown option %s\n", opt.c_str());
            return false;
        }
    }
    if (a->alpns.empty()) a->alpns.push_back("h3");
    if (a->mode == "server") return !a->listen.empty() && !a->cert.empty() && !a->key.empty() && !(a->echo && a->bulk);
    if (a->mode == "client") {
        return !a->connect.empty() && a->alpns.size() == 1 && !(a->send_bytes > 0 && a->get_bytes > 0);
    }
    return false;
}

void print_stream_events(halyx::test::UdpPeer &peer, std::map<uint64_t, int> &reported) {
    // 1: opened printed, 2: fin printed.
    auto report = [&](const halyx::test::StreamState &ss) {
        int &r = reported[ss.id];
        if (r == 0) {
            printf("stream opened id=%llu\n", static_cast<unsigned long long>(ss.id));
            r = 1;
        }
        if (r == 1 && ss.fin_recv) {
            printf("stream fin id=%llu bytes=%llu\n", static_cast<unsigned long long>(ss.id),
                   static_cast<unsigned long long>(ss.bytes_recv));
            r = 2;
        }
    };
    for (auto &[s, ss] : peer.streams()) {
        if (!ss.local) report(ss);
    }
    for (auto &[id, ss] : peer.finished_streams()) {
        if (!ss.local) report(ss);
    }
}

int run_server(const Args &a) {
    halyx::test::PeerOptions o;
    o.type = FNR_ENGINE_SERVER;
    o.bind = a.listen;
    o.cert_file = a.cert;
    o.key_file = a.key;
    o.alpns = a.alpns;
    o.echo = a.echo;
    o.retry = a.retry;
    o.keylog_file = a.keylog;
    o.keylog_to_tap = false;
    o.log_level = a.log_level;
    o.bulk_data = a.bulk;
    o.gso = a.gso;
    o.gro = a.gro;
    o.server_settings = conn_settings(a);
    o.have_server_settings = true;
    halyx::test::UdpPeer peer;
    size_t handshakes = 0, closed = 0;
    if (a.bulk) {
        peer.on_stream_fin = [](halyx::test::UdpPeer &p, fnr_stream_t *s, halyx::test::StreamState &ss) {
            uint64_t n = 0;
            if (!ss.local && parse_get(ss.head, &n)) p.send_on_stream(s, n);
        };
    }
    peer.on_handshake = [&](halyx::test::UdpPeer &, halyx::test::ConnState &cs) {
        printf("handshake finished alpn=%s\n", cs.alpn.c_str());
        ++handshakes;
    };
    if (peer.start(o) != 0) {
        fprintf(stderr, "quic_peer: %s\n", peer.error().c_str());
        return 1;
    }
    printf("listening %s\n", peer.local_address().c_str());
    fflush(stdout);
    halyx::test::EventLoop loop;
    loop.add(&peer);
    std::map<uint64_t, int> reported;
    uint64_t end = a.duration_ms ? halyx::test::mono_us() + a.duration_ms * 1000 : 0;
    while (!g_stop && (end == 0 || halyx::test::mono_us() < end)) {
        loop.run_until([] { return g_stop != 0; }, 50);
        print_stream_events(peer, reported);
        while (closed < peer.closed_conns().size()) {
            printf("connection closed err=0x%llx\n",
                   static_cast<unsigned long long>(peer.closed_conns()[closed].closing_err));
            ++closed;
        }
        fflush(stdout);
    }
    printf("exiting handshakes=%zu streams=%llu bytes=%llu\n", handshakes,
           static_cast<unsigned long long>(peer.counters().streams_peer_opened),
           static_cast<unsigned long long>(peer.counters().stream_bytes_recv));
    print_udp_counters(peer);
    fflush(stdout);
    loop.remove(&peer);
    peer.stop();
    return 0;
}

int run_client(const Args &a) {
    halyx::test::PeerOptions o;
    o.type = FNR_ENGINE_CLIENT;
    o.bind = a.connect.size() > 0 && a.connect[0] == '[' ? "[::]:0" : "0.0.0.0:0";
    o.alpns = a.alpns;
    o.keylog_file = a.keylog;
    o.keylog_to_tap = false;
    o.log_level = a.log_level;
    o.bulk_data = a.get_bytes > 0;
    o.gso = a.gso;
    o.gro = a.gro;
    halyx::test::UdpPeer peer;
    if (peer.start(o) != 0) {
        fprintf(stderr, "quic_peer: %s\n", peer.error().c_str());
        return 1;
    }
    halyx::test::EventLoop loop;
    loop.add(&peer);
    const fnr_conn_settings_t cs = conn_settings(a);
    fnr_conn_t *conn = peer.connect(a.connect, a.alpns[0], &cs, a.sni.c_str(), a.insecure ? 0 : FNR_TLS_CERT_VERIFY);
    int rc = 0;
    if (conn == nullptr) {
        fprintf(stderr, "quic_peer: connect failed: %s\n", peer.error().c_str());
        rc = 1;
    }
    if (rc == 0) {
        bool hs = loop.run_until(
            [&] {
                halyx::test::ConnState *cs = peer.conn_state(conn);
                return g_stop || peer.counters().closing_notify > 0 || (cs != nullptr && cs->handshake_done);
            },
            a.timeout_ms);
        halyx::test::ConnState *cs = peer.conn_state(conn);
        if (!hs || cs == nullptr || !cs->handshake_done) {
            fprintf(stderr, "quic_peer: handshake did not finish (closing err=0x%llx)\n",
                    static_cast<unsigned long long>(peer.counters().last_closing_err));
            rc = 1;
        } else {
            printf("handshake finished alpn=%s\n", cs->alpn.c_str());
        }
    }
    if (rc == 0 && a.send_bytes > 0) {
        fnr_stream_t *s = peer.open_stream(conn, a.send_bytes);
        uint64_t id = s ? fnr_stream_get_stream_id(s) : 0;
        bool sent = s != nullptr && loop.run_until(
                                        [&] {
                                            for (auto &[st, ss] : peer.streams()) {
                                                if (ss.id == id) return g_stop || ss.fin_sent;
                                            }
                                            return true;
                                        },
                                        a.timeout_ms);
        // The bytes are written; give them a round trip or two to be acknowledged.
        loop.run_for(200);
        if (!sent) {
            fprintf(stderr, "quic_peer: stream not sent\n");
            rc = 1;
        } else {
            printf("stream sent id=%llu bytes=%llu\n", static_cast<unsigned long long>(id),
                   static_cast<unsigned long long>(a.send_bytes));
        }
    }
    if (rc == 0 && a.get_bytes > 0) {
        uint64_t t0 = halyx::test::mono_us();
        fnr_stream_t *s = peer.open_request(conn, "GET " + std::to_string(a.get_bytes) + "\n");
        uint64_t id = s ? fnr_stream_get_stream_id(s) : 0;
        const halyx::test::StreamState *got = nullptr;
        auto find = [&]() -> const halyx::test::StreamState * {
            auto f = peer.finished_streams().find(id);
            if (f != peer.finished_streams().end()) return &f->second;
            for (auto &[st, ss] : peer.streams()) {
                if (ss.id == id) return &ss;
            }
            return nullptr;
        };
        bool done = s != nullptr && loop.run_until(
                                        [&] {
                                            got = find();
                                            return g_stop || peer.counters().closing_notify > 0 || got == nullptr ||
                                                   got->fin_recv || got->reset_recv;
                                        },
                                        a.timeout_ms);
        uint64_t t1 = halyx::test::mono_us();
        got = find();
        if (!done || got == nullptr || !got->fin_recv) {
            fprintf(stderr, "quic_peer: bulk answer not complete: %llu of %llu bytes\n",
                    static_cast<unsigned long long>(got ? got->bytes_recv : 0),
                    static_cast<unsigned long long>(a.get_bytes));
            rc = 1;
        } else if (got->bytes_recv != a.get_bytes || got->bad_bytes != 0) {
            fprintf(stderr, "quic_peer: bulk answer wrong: %llu bytes (expected %llu), %llu damaged\n",
                    static_cast<unsigned long long>(got->bytes_recv), static_cast<unsigned long long>(a.get_bytes),
                    static_cast<unsigned long long>(got->bad_bytes));
            rc = 1;
        } else {
            double secs = static_cast<double>(t1 - t0) / 1e6;
            printf("bulk received bytes=%llu ms=%.1f mbit_s=%.1f\n", static_cast<unsigned long long>(got->bytes_recv),
                   secs * 1e3, secs > 0 ? static_cast<double>(got->bytes_recv) * 8 / secs / 1e6 : 0.0);
        }
        print_udp_counters(peer);
    }
    if (conn != nullptr && peer.conn_state(conn) != nullptr) {
        // The default wait lets the closing period end; a shorter one only makes sure that the
        // CONNECTION_CLOSE left (any datagram written after the close carries it).
        const bool short_wait = a.close_wait_ms < kDefaultCloseWaitMs;
        const uint64_t written_before = peer.counters().dgrams_written;
        if (peer.close(conn) == 0) {
            loop.run_until(
                [&] {
                    return peer.counters().conns_closed > 0 ||
                           (short_wait && peer.counters().dgrams_written > written_before);
                },
                a.close_wait_ms);
        }
        printf("connection closed\n");
    }
    fflush(stdout);
    loop.remove(&peer);
    peer.stop();
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, &a)) return usage();
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    return a.mode == "server" ? run_server(a) : run_client(a);
}
