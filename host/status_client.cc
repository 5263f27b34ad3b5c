// The status client behind `--status`.
#include "host/status_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/control_api.h"
#include "host/json_util.h"
#include "host/run.h"

using nlohmann::json;

namespace {

// Bounds each single send or read, not the whole exchange: a peer that keeps sending a few bytes
// restarts the wait every time.
constexpr int kTimeoutSec = 5;

// A missing member and one that is not an integer both read as 0 (1.5 gives 0 too), so callers
// that must tell absence from zero test contains() first.
uint64_t num(const json &o, const char *name)
{
    auto it = o.find(name);
    if (it == o.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // is_number_integer() is true for unsigned values as well, so only values stored as signed get
    // this far.
    if (it->is_number_integer()) return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
}

// A string member, printable and cut to `max` characters; `fallback` when absent or empty.
std::string text(const json &o, const char *name, size_t max, const char *fallback)
{
    auto it = o.find(name);
    // The type test has to come before get_ref, which throws when the member is not a string.
    if (it == o.end() || !it->is_string() || it->get_ref<const std::string &>().empty()) return fallback;
    std::string s = it->get<std::string>();
    // Cut before json_printable runs, so `max` bounds the bytes taken from the reply, not the
    // length of what is returned.
    if (s.size() > max) s.resize(max);
    return json_printable(s);
}

// Only a boolean true counts: "ok":1, a missing member and the null document parse_reply gives on
// bad input are all refused.
bool ok_of(const json &doc)
{
    if (!doc.is_object()) return false;
    auto it = doc.find("ok");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// A reply that does not parse becomes a null document and the parser's message is dropped; callers
// then need only the ok_of test.
json parse_reply(const std::string &reply)
{
    json doc;
    std::string perr;
    if (json_parse(reply, &doc, &perr) != 0) return json();
    return doc;
}

// A zero divisor gives 0.0, so counters that have not moved yet print as x0.00 instead of nan.
double ratio(uint64_t a, uint64_t b)
{
    return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
}

}  // namespace

// Shows the two largest units and drops the rest without rounding. 90061 s is 1 day with 3661 s
// over, and 3661 / 3600 is 1, so it prints "1d 1h ago"; 3599 s prints "59m 59s ago".
std::string status_ago_text(uint64_t s)
{
    char buf[64];
    if (s > 86399) {
        std::snprintf(buf, sizeof buf, "%lud %luh ago", static_cast<unsigned long>(s / 86400),
                      static_cast<unsigned long>(s % 86400 / 3600));
    } else if (s > 3599) {
        std::snprintf(buf, sizeof buf, "%luh %lum ago", static_cast<unsigned long>(s / 3600),
                      static_cast<unsigned long>(s % 3600 / 60));
    } else if (s < 60) {
        std::snprintf(buf, sizeof buf, "%lus ago", static_cast<unsigned long>(s));
    } else {
        std::snprintf(buf, sizeof buf, "%lum %lus ago", static_cast<unsigned long>(s / 60),
                      static_cast<unsigned long>(s % 60));
    }
    return buf;
}

// The unit is chosen from the exact byte count and the value is rounded afterwards: 1536 prints
// "1.5 KiB", and 1048575, one byte short of a MiB, prints "1024.0 KiB".
std::string status_bytes_text(uint64_t b)
{
    char buf[64];
    if (b >= (1ull << 30)) {
        std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(b) / (1ull << 30));
    } else if (b >= (1ull << 20)) {
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / (1ull << 20));
    } else if (b < 1024) {
        std::snprintf(buf, sizeof buf, "%lu B", static_cast<unsigned long>(b));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(b) / 1024);
    }
    return buf;
}

// Integer division truncates here, unlike status_bytes_text: 65535 prints "63K" and 65536 prints
// "64K".
std::string status_cwnd_text(uint64_t c)
{
    char buf[32];
    if (c < 1024) {
        std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(c));
    } else if (c < 1048576) {
        std::snprintf(buf, sizeof buf, "%luK", static_cast<unsigned long>(c / 1024));
    } else {
        std::snprintf(buf, sizeof buf, "%luM", static_cast<unsigned long>(c / 1048576));
    }
    return buf;
}

// One connection carries one request: it is sent whole, the sending side is closed, and the reply
// is read until the peer closes. Failures are printed to err and give -1. A return of 0 says only
// that the exchange ended; the reply may be empty or incomplete, so the caller still has to parse
// and check it.
int status_request(const char *path, const std::string &request, std::string *reply, FILE *err)
{
    reply->clear();
    sockaddr_un sa{};
    // Using >= keeps a byte for the terminating NUL, which the strcpy below relies on.
    if (std::strlen(path) >= sizeof sa.sun_path) {
        std::fprintf(err, "error: socket path too long: %s\n", path);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(err, "error: socket: %s\n", strerror(errno));
        return -1;
    }
    // With these set, a blocking read that waits too long fails with EAGAIN, which the read loop
    // reports as a timeout.
    timeval tv{kTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::fprintf(err, "error: connect to %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    size_t off = 0;
    while (off < request.size()) {
        // A stream socket may take only part of the data, hence the offset. MSG_NOSIGNAL makes a
        // peer that has closed show up as EPIPE instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 does not set errno, so EPIPE is reported in its place.
            std::fprintf(err, "error: write: %s\n", strerror(n < 0 ? errno : EPIPE));
            close(fd);
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    // Closes only the sending direction: the peer sees the end of the request while the reply can
    // still come back.
    shutdown(fd, SHUT_WR);
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            reply->append(buf, static_cast<size_t>(n));
            // Checked after the append, so the string can pass the limit by at most one buffer;
            // the function still returns 0 with what it has.
            if (reply->size() > CONTROL_MAX_REPLY) break;   // longer than any reply the API sends
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::fprintf(err, "error: read timed out\n");
            close(fd);
            return -1;
        }
        break;   // end of the reply (or a reset: what arrived is kept)
    }
    close(fd);
    return 0;
}

// A round-trip time in milliseconds from the microsecond member when the daemon sends one (to a
// tenth of a millisecond: a LAN path is well below one), else from the millisecond member.
std::string rtt_text(const json &p, const char *us_name, const char *ms_name)
{
    char buf[32];
    // Tests for presence rather than a nonzero value, so a reported 0 us prints "0.0ms" and does
    // not fall back to the coarser member. 12340 us prints "12.3ms".
    if (p.contains(us_name)) {
        std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(num(p, us_name)) / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%ldms", static_cast<long>(num(p, ms_name)));
    }
    return buf;
}

// Makes two exchanges. get_stats gives the role and the counters, and a refused or unreadable
// answer to it only leaves those lines out; get_status is required. A failed exchange in either
// returns 1, and by the second one the counter lines may already be written to out.
int status_report(const char *path, FILE *out, FILE *err)
{
    std::string reply;
    if (status_request(path, "{\"cmd\":\"get_stats\"}\n", &reply, err) != 0) return 1;
    json stats = parse_reply(reply);
    // The daemon says which side it is; one that does not is a server.
    const bool client = ok_of(stats) && text(stats, "role", 15, "server") == "client";
    const char *role = client ? "client" : "server";
    if (ok_of(stats)) {
        if (stats.contains("pkts_lane_tcp")) {
            std::fprintf(out,
                         "%s: lanes tcp/dgram/raw=%lu/%lu/%lu (tcp_dropped=%lu) flows act/tot/rej=%lu/%lu/%lu "
                         "raw_markers=%lu\n",
                         role, num(stats, "pkts_lane_tcp"), num(stats, "pkts_lane_dgram"), num(stats, "pkts_lane_raw"),
                         num(stats, "pkts_lane_tcp_dropped"), num(stats, "tcp_flows_active"),
                         num(stats, "tcp_flows_total"), num(stats, "tcp_flows_rejected"),
                         num(stats, "raw_markers_active"));
        }
        if (stats.contains("udp_tx_sends")) {
            const uint64_t txd = num(stats, "udp_tx_datagrams"), txs = num(stats, "udp_tx_sends");
            const uint64_t rxd = num(stats, "udp_rx_datagrams"), rxr = num(stats, "udp_rx_receives");
            // The factor is the mean number of datagrams per call: 640 datagrams in 10 sends print
            // "tx=640/10 (x64.00)".
            std::fprintf(out, "%s: udp tx=%lu/%lu (x%.2f) rx=%lu/%lu (x%.2f)\n", role, txd, txs, ratio(txd, txs), rxd,
                         rxr, ratio(rxd, rxr));
        }
        // The packets this end dropped at its datagram queue, as its exit line counts them.
        if (stats.contains("dgram_dropped")) {
            const uint64_t dropped = num(stats, "dgram_dropped");
            // Back-pressure is whatever sojourn does not account for: 10 dropped with 4 by sojourn
            // leaves 6. The clamp keeps that unsigned subtraction from wrapping if the sojourn
            // count is the larger.
            const uint64_t sojourn = std::min(num(stats, "dgram_sojourn_dropped"), dropped);
            std::fprintf(out, "dgram-tx: sent=%lu dropped=%lu (queue sojourn=%lu, back-pressure=%lu)\n",
                         num(stats, "dgram_sent"), dropped, sojourn, dropped - sojourn);
        }
    }

    if (status_request(path, "{\"cmd\":\"get_status\"}\n", &reply, err) != 0) return 1;
    json st = parse_reply(reply);
    if (!ok_of(st)) {
        std::string e = st.is_object() ? text(st, "error", 127, "unknown error") : "unknown error";
        std::fprintf(err, "error: %s\n", e.c_str());
        return 1;
    }
    const uint64_t n_clients = num(st, "n_clients");
    if (client) {
        std::fprintf(out, "halyx client  tunnel: %s\n", n_clients > 0 ? "established" : "not established");
    } else {
        std::fprintf(out, "halyx server  clients: %d\n", static_cast<int>(n_clients));
    }
    auto clients = st.find("clients");
    // A missing or malformed list is not an error; the heading above still stands and the report
    // returns 0.
    if (clients != st.end() && clients->is_array()) {
        for (const auto &c : *clients) {
            if (!c.is_object()) continue;
            // A client's one record is its server; a server's records are its clients.
            if (client) {
                std::fprintf(out, "\nserver: %s\n", text(c, "endpoint", 63, "(unknown)").c_str());
                std::fprintf(out, "  user: %s\n", text(c, "user", 63, "(unknown)").c_str());
            } else {
                std::fprintf(out, "\nclient: %s\n", text(c, "user", 63, "(unknown)").c_str());
                std::fprintf(out, "  endpoint: %s\n", text(c, "endpoint", 63, "(unknown)").c_str());
            }
            std::fprintf(out, "  connected: %s\n", status_ago_text(num(c, "connected_sec")).c_str());
            std::fprintf(out, "  transfer: %s received, %s sent\n", status_bytes_text(num(c, "bytes_rx")).c_str(),
                         status_bytes_text(num(c, "bytes_tx")).c_str());
            auto paths = c.find("paths");
            // Moves on to the next record; the lines already printed for this one stay.
            if (paths == c.end() || !paths->is_array()) continue;
            // Each path by its QUIC path ID (the number the logs use) and, when known, its
            // interface.
            for (const auto &p : *paths) {
                if (!p.is_object()) continue;
                // An empty fallback lets the separator vanish with the name: "path 1 eth0:" when
                // it is known, "path 1:" when it is not.
                const std::string iface = text(p, "iface", 15, "");
                // A server adds its client's address on the path.
                const std::string peer = text(p, "peer", 63, "");
                std::fprintf(out, "  path %lu%s%s: %s srtt=%s min_rtt=%s cwnd=%s%s%s\n",
                             static_cast<unsigned long>(num(p, "path_id")), iface.empty() ? "" : " ", iface.c_str(),
                             text(p, "state_label", 23, "unknown").c_str(), rtt_text(p, "srtt_us", "srtt_ms").c_str(),
                             rtt_text(p, "min_rtt_us", "min_rtt_ms").c_str(), status_cwnd_text(num(p, "cwnd")).c_str(),
                             peer.empty() ? "" : " from ", peer.c_str());
            }
        }
    }
    // Goes by the n_clients member, not by the records printed; when the member is absent it reads
    // as 0 and this line appears.
    if (n_clients == 0) std::fputs(client ? "\n  (not connected)\n" : "\n  (no connected clients)\n", out);
    return 0;
}

int status_run(const char *addr, int32_t port)
{
    (void)addr;   // the API is served on a local socket; the address does not select it
    // The size of sun_path on Linux, so a path that fits here also passes the length check in
    // status_request.
    char path[108];
    if (control_socket_path(port, path, sizeof path) != 0) {
        std::fprintf(stderr, "error: invalid control port %d\n", static_cast<int>(port));
        return 1;
    }
    return status_report(path, stdout, stderr);
}
