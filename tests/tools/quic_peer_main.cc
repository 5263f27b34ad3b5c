// quic_peer: a QUIC endpoint of this stack on a real UDP socket, for interoperability runs and
// packet captures.
//
//   quic_peer server --listen ADDR:PORT --cert FILE --key FILE [--alpn NAME]... [--keylog FILE]
//                    [--echo] [--duration-ms N] [--log-level N]
//   quic_peer client --connect ADDR:PORT [--alpn NAME] [--insecure] [--keylog FILE] [--sni NAME]
//                    [--send BYTES] [--timeout-ms N] [--log-level N]
//
// The server accepts every connection of its ALPNs ("h3" by default) and every stream, reads
// and discards what arrives (or echoes it with --echo), and runs until SIGINT/SIGTERM or
// --duration-ms. The client completes a handshake, optionally sends BYTES on one stream and
// waits for its acknowledgement, closes the connection and exits 0; 1 when the handshake or the
// transfer did not finish within --timeout-ms (default 5000), 2 for bad arguments. Without
// --insecure the client verifies the server certificate and its name against the system trust
// store (SSL_CERT_FILE / SSL_CERT_DIR replace it).
//
// Events are printed one per line on stdout, e.g. "handshake finished alpn=h3",
// "stream opened id=0", "stream fin id=0 bytes=1200", "connection closed err=0x0".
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
            "                        [--echo] [--duration-ms N] [--log-level N]\n"
            "       quic_peer client --connect ADDR:PORT [--alpn NAME] [--insecure] [--keylog FILE] [--sni NAME]\n"
            "                        [--send BYTES] [--timeout-ms N] [--log-level N]\n");
    return 2;
}

struct Args {
    std::string mode, listen, connect, cert, key, keylog, sni = "localhost";
    std::vector<std::string> alpns;
    bool insecure = false, echo = false;
    uint64_t duration_ms = 0, timeout_ms = 5000, send_bytes = 0;
    uint32_t log_level = 2;
};

bool parse_u64(const char *s, uint64_t *out) {
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s || *end != '\0') return false;
    *out = v;
    return true;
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
        } else if (opt == "--duration-ms") {
            if (!number(&a->duration_ms)) return false;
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
    if (a->mode == "server") return !a->listen.empty() && !a->cert.empty() && !a->key.empty();
    if (a->mode == "client") return !a->connect.empty() && a->alpns.size() == 1;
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
    o.keylog_file = a.keylog;
    o.keylog_to_tap = false;
    o.log_level = a.log_level;
    halyx::test::UdpPeer peer;
    size_t handshakes = 0, closed = 0;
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
    halyx::test::UdpPeer peer;
    if (peer.start(o) != 0) {
        fprintf(stderr, "quic_peer: %s\n", peer.error().c_str());
        return 1;
    }
    halyx::test::EventLoop loop;
    loop.add(&peer);
    fnr_conn_t *conn =
        peer.connect(a.connect, a.alpns[0], nullptr, a.sni.c_str(), a.insecure ? 0 : FNR_TLS_CERT_VERIFY);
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
    if (conn != nullptr && peer.conn_state(conn) != nullptr) {
        if (peer.close(conn) == 0) {
            loop.run_until([&] { return peer.counters().conns_closed > 0; }, 2000);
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
