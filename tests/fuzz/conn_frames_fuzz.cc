// Fuzz target for frame processing on an established connection. A client and a server engine
// are joined in memory (each engine's writes are queued and handed to the other) and hold an
// established connection with the handshake confirmed on both sides. The input is then sealed,
// with the client connection's own 1-RTT packet protection and its next packet number, as the
// payload of one short-header packet to the server, so every byte reaches the server's frame
// processing as an authenticated frame run. Then the server's timers run alone with the clock
// moving (its answers are dropped: see the end of LLVMFuzzerTestOneInput).
//
// Two campaigns beside the default one are chosen by environment variables (see
// to_client_direction and multipath_version): the other direction, and multipath pairs.
//
// A connection costs many times what an input does, so the setup is cheap and shared:
// - Connections skip TLS: connect_established (established_pair.h) builds the pair a handshake
//   would leave through the transport's own functions, 1-RTT keys from fixed secrets, and runs
//   its 1-RTT rounds (HANDSHAKE_DONE, new connection IDs, ACKs) for real. HALYX_FUZZ_REAL_HANDSHAKE=1
//   makes each connection with a resumed TLS handshake instead (see real_handshake), for what
//   depends on TLS state.
// - The sender's side of the first connection of a pair of engines is kept for the
//   connections that follow; each of them makes only the receiver's side anew, fed what the
//   sender sent while the first was made (SenderRecord in established_pair.h). Each starts its
//   clock at the same phase, so the receiver's side is what the first connection's was, and
//   what a replay of a file (every connection made whole) gives; a receiver that sends what
//   the first did not makes the pair anew.
// - The engines serve connection after connection while the receiver's is empty between them
//   (every connection's IDs then restart from the same counters). They are made with one full
//   handshake whose session ticket the resumed handshakes use (no certificate, no signature,
//   one new ticket from the server, not two), and made again with a new ticket once it is
//   half an hour old. The handshakes use X25519, the cheapest key exchange.
// - A connection serves input after input while it stays usable (see usable), at most
//   kInputsPerConn of them (a bound on the state inputs carry into each other). Its last input
//   runs the receiver's timers out (the idle timeout, the end of closing or draining); the next
//   input's setup ends what is left of it and makes a new connection.
// - The setup's coverage is cleared before the input is delivered (forget_setup_coverage):
//   libFuzzer judges an input by what its frames reached, and does not pay for the thousands
//   of edges of a connection's setup with every input that closed a connection, as most do.
//   A connection's end (closing or draining run out, the idle timeout, the destruction) runs
//   inside the input that led to it but is kept out of its coverage too (TeardownCoverage).
// A run given files rather than corpus directories (the way libFuzzer replays a finding), or
// HALYX_FUZZ_FRESH_ENGINE=1, makes fresh engines and a fresh connection for every input and ends
// them with it, which also keeps libFuzzer's leak check per input. A campaign turns that check
// off (state carried across inputs looks like a leak to it: it would run most inputs twice,
// then give up) and checks itself when a connection has ended (check_leaks). Nothing is allowed
// to crash, leak or trip a sanitizer; the connection may close.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "quic/common/log.h"
#include "quic/common/str_hash_table.h"
#include "quic/include/fnr_types.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/fuzz/engine_reuse.h"
#include "tests/fuzz/established_pair.h"
#include "tests/fuzz/harness_coverage.h"
#include "tests/fuzz/packet_seal.h"

HALYX_HARNESS_CODE_BEGIN
namespace {

using namespace fuzz_harness;

constexpr size_t kMaxPayload = 1300;

// Inputs one connection takes at most.
constexpr uint32_t kInputsPerConn = 256;
constexpr auto kTicketAge = std::chrono::minutes(30);

// HALYX_FUZZ_MULTIPATH=10 or 62 negotiates multipath of that version on both sides, so the
// multipath frames (ACK_MP, PATH_ABANDON, PATH_STATUS, MP_NEW_CONNECTION_ID, ...) are processed
// instead of refused; a separate campaign, the CI smoke run uses single-path pairs.
uint32_t multipath_version()
{
    const char *mp = getenv("HALYX_FUZZ_MULTIPATH");
    return mp == nullptr ? 0 : static_cast<uint32_t>(strtoul(mp, nullptr, 10));
}

auto pair_tweak = [](fnr_engine_config_t &, fnr_conn_settings_t &s) {
    s.keyupdate_pkt_threshold = 0;
    if (const uint32_t v = multipath_version(); v != 0) {
        s.enable_multipath = 1;
        s.multipath_version = v;
    }
};

// HALYX_FUZZ_TO_CLIENT=1 turns the direction round: the server seals the input and the client
// processes it (HANDSHAKE_DONE, NEW_TOKEN and the server's stream IDs are valid that way). A
// separate campaign; the CI smoke run fuzzes the server.
bool to_client_direction()
{
    const char *d = getenv("HALYX_FUZZ_TO_CLIENT");
    return d != nullptr && *d == '1';
}

// HALYX_FUZZ_REAL_HANDSHAKE=1 makes every connection with a resumed TLS handshake instead of
// the established pair that skips TLS (connect_established): for what depends on the TLS state
// of a connection (1-RTT CRYPTO data, the session ticket the server sends in it).
bool real_handshake()
{
    const char *r = getenv("HALYX_FUZZ_REAL_HANDSHAKE");
    return r != nullptr && *r == '1';
}

// ---- the shared setup ----------------------------------------------------------------------------

struct Session {
    Pair p;                    // the engines, and the connection while there is one
    bool engines = false;      // both engines made, with a ticket
    bool live = false;         // p holds a connection that takes inputs
    bool ended = false;        // p holds a connection that takes no more inputs
    bool fresh = false;        // fresh engines and connection for every input
    bool leak_checks = false;  // libFuzzer's per-input leak check is off: check_leaks does it
    bool kept = false;         // the sender's connection stays for the next connection (rec)
    SenderRecord rec;          // what the sender sent while the first connection was made
    uint32_t inputs = 0;       // inputs the live connection has taken
    int64_t start_blocks = 0;  // heap blocks held when the connection began (HeapCount)
    std::string ticket;        // the session every connection resumes
    std::chrono::steady_clock::time_point ticket_time;
};
Session g_session;

// Heap blocks the target's own code holds: malloc and free hooks count them while an input or
// LLVMFuzzerInitialize runs, so that libFuzzer's allocations between inputs stay out.
struct HeapCount {
    bool on = false;
    int64_t blocks = 0;
};
HeapCount g_heap;
void count_malloc(const volatile void *, size_t)
{
    if (g_heap.on) ++g_heap.blocks;
}
void count_free(const volatile void *ptr)
{
    if (g_heap.on && ptr != nullptr) --g_heap.blocks;
}
struct HeapCounting {
    HeapCounting() { g_heap.on = true; }
    ~HeapCounting() { g_heap.on = false; }
};

// The side that seals the input, and the side that processes it.
fnr_conn_t *sender_conn(Pair &p) { return to_client_direction() ? p.server.conn : p.client_conn; }
Endpoint &receiver(Pair &p) { return to_client_direction() ? p.client : p.server; }

// Whether the receiver's connection is there and neither closing, draining nor closed.
bool open(const Endpoint &r)
{
    return r.conn != nullptr && !r.conn_closed && r.conn->conn_state < FNR_CONN_STATE_CLOSING &&
           (r.conn->conn_flag & FNR_CONN_FLAG_ERROR) == 0;
}

// Whether the receiver takes the sender's next packet as an authenticated 1-RTT packet of its
// established connection: the connection is there and not closing, the ID the sender writes
// still leads to it, on an active path, and the key phases agree.
bool usable(Pair &p)
{
    fnr_conn_t *s = sender_conn(p);
    Endpoint &r = receiver(p);
    fnr_conn_t *c = r.conn;
    if (s == nullptr || c == nullptr || r.conn_closed || c->conn_state != FNR_CONN_STATE_ESTABED ||
        (c->conn_flag & (FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_TIME_OUT)) != 0) {
        return false;
    }
    const fnr_path_t *sp = s->conn_initial_path;
    if (sp == nullptr || sp->pn_ctl == nullptr ||
        fnr_str_hash_find(r.engine->conns_hash, sp->dcid.cid_buf, sp->dcid.cid_len) != c) {
        return false;
    }
    const fnr_path_t *rp = c->enable_multipath != 0 ? fnr_conn_find_path_by_scid(c, &sp->dcid) : c->conn_initial_path;
    return rp != nullptr && rp->state == FNR_PATH_STATE_ACTIVE &&
           c->pkt_crypto.key_update.recv_key_phase == s->pkt_crypto.key_update.send_key_phase;
}

// The coverage counters: the inline 8-bit counters libFuzzer reads an input's coverage from,
// bounded by the linker's __start_ and __stop_ symbols of their section. Those are named in
// assembly only: a C++ declaration of them makes the compiler's coverage pass rename its own
// references, which then stay null and leave libFuzzer without counters. Empty when there are
// none.
struct Counters {
    uint8_t *begin = nullptr;
    uint8_t *end = nullptr;
    size_t size() const { return begin != nullptr && end > begin ? static_cast<size_t>(end - begin) : 0; }
};
Counters coverage_counters()
{
    Counters c;
#if defined(__x86_64__)
    asm("leaq __start___sancov_cntrs(%%rip), %0\n\tleaq __stop___sancov_cntrs(%%rip), %1" : "=r"(c.begin), "=r"(c.end));
#elif defined(__aarch64__)
    asm("adrp %0, __start___sancov_cntrs\n\tadd %0, %0, :lo12:__start___sancov_cntrs\n\t"
        "adrp %1, __stop___sancov_cntrs\n\tadd %1, %1, :lo12:__stop___sancov_cntrs"
        : "=r"(c.begin), "=r"(c.end));
#endif
    return c;
}

// Clears the coverage counters: what ran so far in this input was setup.
void forget_setup_coverage()
{
    const Counters c = coverage_counters();
    if (c.size() > 0) {
        memset(c.begin, 0, c.size());
    }
}

// Keeps what a connection's end runs out of the input's coverage: keep() notes the counters as
// they are, and the end of the input puts them back, so that libFuzzer judges the input by
// what ran before (its frames, the receiver's answers and timers while the connection was
// open). The end itself (the closing or draining period run out, the idle timeout, the
// connection destroyed) is the same few thousand edges for nearly every input, in counts that
// vary with the state destroyed; libFuzzer would pay for each of them in every input that
// closed a connection, as most do, and learn nothing the frames that led there did not show.
// It still runs inside the input, so a fault there is reported with the input that led to it.
struct TeardownCoverage {
    std::vector<uint8_t> saved;
    bool kept = false;
    void keep()
    {
        const Counters c = coverage_counters();
        if (!kept && c.size() > 0) {
            saved.assign(c.begin, c.end);
            kept = true;
        }
    }
    void restore()
    {
        const Counters c = coverage_counters();
        if (kept && c.size() == saved.size()) {
            memcpy(c.begin, saved.data(), saved.size());
        }
        kept = false;
    }
};
TeardownCoverage g_teardown;

// After a connection ended with both engines empty: a heap that holds more blocks than when
// the connection began may hold a leak, and LeakSanitizer looks (too slow to run every time;
// the count stays flat while nothing leaks). A leak ends the run: the report names where the
// lost memory was allocated, libFuzzer keeps the input at hand (the leak is from one of the
// connection's inputs).
void check_leaks(const Session &s)
{
    if (s.leak_checks && g_heap.blocks > s.start_blocks && __lsan_do_recoverable_leak_check() != 0) {
        fprintf(stderr, "conn_frames_fuzz: memory leaked by an input of the last connection\n");
        abort();
    }
}

void drop_queued(Pair &p)
{
    p.client.wire.queue.clear();
    p.server.wire.queue.clear();
}

// Runs the receiver's timers in steps, its answers dropped each time.
void run_timers(Endpoint &r, std::initializer_list<uint64_t> steps)
{
    for (uint64_t step : steps) {
        advance(step);
        fnr_engine_main_logic(r.engine);
        r.wire.queue.clear();
    }
}

// Both engines' timers run on until neither holds a connection; true when they got there.
bool run_out(Pair &p)
{
    for (int i = 0; i < 3 && !(engine_empty(p.client.engine) && engine_empty(p.server.engine)); ++i) {
        advance(300000000ull);
        fnr_engine_main_logic(p.server.engine);
        fnr_engine_main_logic(p.client.engine);
        drop_queued(p);
    }
    return engine_empty(p.client.engine) && engine_empty(p.server.engine);
}

// The receiver's engine runs on until it holds no connection (the sender's stays); true when
// it got there.
bool run_out_receiver(Pair &p)
{
    Endpoint &r = receiver(p);
    for (int i = 0; i < 3 && !engine_empty(r.engine); ++i) {
        advance(300000000ull);
        fnr_engine_main_logic(r.engine);
        drop_queued(p);
    }
    return engine_empty(r.engine);
}

void drop_engines(Session &s)
{
    destroy_pair(s.p);
    s.engines = false;
    s.kept = false;
    s.rec = SenderRecord{};
}

// Fresh engines with a ticket: a full handshake whose session the client keeps, then both
// engines emptied. Aborts when that fails (the target would test nothing).
void make_engines(Session &s)
{
    s.p = Pair{};
    if (!build_pair(s.p, pair_tweak)) {
        fprintf(stderr, "conn_frames_fuzz: the handshake did not complete\n");
        abort();
    }
    for (int i = 0; i < 4 && s.p.client.session.empty(); ++i) {   // the ticket follows the handshake
        shuttle(s.p);
        advance(1000);
    }
    s.ticket = s.p.client.session;
    s.ticket_time = std::chrono::steady_clock::now();
    if (s.ticket.empty() || !run_out(s.p)) {
        fprintf(stderr, "conn_frames_fuzz: no session ticket from the first handshake\n");
        abort();
    }
    // Every later connection resumes this ticket, so the server issues one more per connection,
    // not two: each costs it an encryption and the client a session to parse and encode. One
    // stays so that the server's 1-RTT packets still carry CRYPTO data an input may acknowledge
    // or leave to be lost.
    SSL_CTX_set_num_tickets(fnr_tls_ctx_get_ssl_ctx(s.p.server.engine->tls_ctx), 1);
    s.engines = true;
}

// The ended connection goes: the sender's side times out too, and engines that still hold a
// connection after that are dropped (fresh engines: always).
void finish_connection(Session &s)
{
    if (!s.ended) {
        return;
    }
    const bool emptied = s.kept ? run_out_receiver(s.p) : run_out(s.p);
    s.ended = false;
    if (!s.kept || !s.rec.client) {
        s.p.client_conn = nullptr;
    }
    if (emptied) {
        check_leaks(s);
    }
    if (!emptied || s.fresh) {
        drop_engines(s);
    }
}

// The live connection takes no more inputs: the receiver's timers run out (the idle timeout of
// a connection still open, the end of closing or draining of one an input closed).
void end_connection(Session &s)
{
    run_timers(receiver(s.p), {200000000ull});
    s.live = false;
    s.ended = true;
    if (s.fresh) {
        finish_connection(s);
    }
}

// A new connection resuming the ticket, established on both sides; the setup's coverage is
// cleared. Aborts when that fails.
void connect(Session &s)
{
    finish_connection(s);
    if (!s.engines || std::chrono::steady_clock::now() - s.ticket_time > kTicketAge) {
        if (s.engines) {
            drop_engines(s);
        }
        make_engines(s);
    }
    Pair &p = s.p;
    bool replay = s.kept && s.rec.valid;
    const auto reset_endpoints = [&] {
        for (Endpoint *e : {&p.client, &p.server}) {
            fnr_engine_set_log_level(e->engine, FNR_LOG_WARN);   // an input may have left debug on
            e->wire.queue.clear();
            e->wire.keep = true;   // the setup's rounds carry each side's packets to the other
            if (replay && (e == &p.client) == s.rec.client) {
                continue;   // the kept sender's
            }
            e->conn = nullptr;
            e->handshake_done = e->conn_closed = false;
            e->cids.next = 0;
        }
    };
    reset_endpoints();
    s.start_blocks = g_heap.blocks;
    fnr_conn_ssl_config_t ssl{};
    ssl.session_ticket_data = s.ticket.data();
    ssl.session_ticket_len = s.ticket.size();
    bool up = false;
    if (real_handshake()) {
        up = connect_pair(p, &ssl) && settle_pair(p);
    } else {
        // The sender's connection is kept for the connections that follow: see SenderRecord.
        s.rec.client = !to_client_direction();
        up = connect_established(p, &s.rec, replay);
        if (!up && replay) {
            // The new side did not send what the first connection's did: all anew.
            static bool told = false;
            if (!told) {
                fprintf(stderr, "conn_frames_fuzz: a connection differed from the first one; made anew\n");
                told = true;
            }
            drop_engines(s);
            make_engines(s);
            s.rec.client = !to_client_direction();
            replay = false;
            reset_endpoints();
            s.start_blocks = g_heap.blocks;
            up = connect_established(p, &s.rec, false);
        }
        s.kept = up;
    }
    if (!up || !usable(p)) {
        fprintf(stderr, "conn_frames_fuzz: a new connection did not come up\n");
        abort();
    }
    if (multipath_version() != 0 && (p.client_conn->enable_multipath == 0 || p.server.conn->enable_multipath == 0)) {
        fprintf(stderr, "conn_frames_fuzz: multipath was not negotiated\n");
        abort();
    }
    // From here on nothing an engine sends reaches the other (see LLVMFuzzerTestOneInput): its
    // datagrams are not even copied.
    p.client.wire.keep = p.server.wire.keep = false;
    s.live = true;
    s.inputs = 0;
    forget_setup_coverage();
}

// The connection for the next input.
Pair &live_pair(Session &s)
{
    if (s.live && !usable(s.p)) {
        end_connection(s);
    }
    if (!s.live) {
        connect(s);
    }
    return s.p;
}

// Seals the input as the sender's next 1-RTT packet and hands it to the receiver's engine. True
// when the packet reached frame processing (authenticated, or its frames raised an error).
bool deliver_input(Pair &p, const uint8_t *data, size_t size)
{
    fnr_conn_t *sender = sender_conn(p);
    Endpoint &r = receiver(p);
    std::vector<uint8_t> pkt;
    if (sender == nullptr || r.conn == nullptr || seal_short_header(sender, data, size, pkt) != 0) {
        abort();
    }
    const bool to_client = to_client_direction();
    const sockaddr_in &local = to_client ? kClientAddr : kServerAddr;
    const sockaddr_in &peer = to_client ? kServerAddr : kClientAddr;
    (void)fnr_engine_packet_process(r.engine, pkt.data(), pkt.size(), reinterpret_cast<const sockaddr *>(&local),
                                    sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer),
                                    clock_now(), &r);
    // A close the input carried reaches the application at once (the connection itself drains
    // on until its timers run out); anything else leaves the connection, at most flagged, until
    // the main logic runs.
    if (r.conn == nullptr) {
        return r.conn_closed;
    }
    return fnr_conn_last_dgram_authenticated(r.conn) || (r.conn->conn_flag & FNR_CONN_FLAG_ERROR) != 0;
}

void set_log_levels(Pair &p, uint32_t level)
{
    fnr_engine_set_log_level(p.server.engine, level);
    fnr_engine_set_log_level(p.client.engine, level);
    fnr_log_set_level(p.client_conn->log, level);
    fnr_log_set_level(p.server.conn->log, level);
}

// libFuzzer's per-input leak check off, unless the command line sets it.
void turn_off_per_input_leak_check(int *argc, char ***argv)
{
    for (int i = 1; i < *argc; ++i) {
        if (strncmp((*argv)[i], "-detect_leaks=", 14) == 0) {
            return;
        }
    }
    static std::vector<char *> args;
    static char off[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, off);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
    g_session.leak_checks = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)certs();
    g_tls_groups = "X25519";   // the handshakes are setup, not fuzzed
    Session &s = g_session;
    s.fresh = wants_fresh_engine(argc, argv);
    if (!s.fresh && argc != nullptr && argv != nullptr) {
        turn_off_per_input_leak_check(argc, argv);
    }
    if (__sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) == 0) {
        s.leak_checks = false;   // no count to go by: the leak check at exit remains
    }
    HeapCounting counting;
    // A connection must come up, or the target tests nothing.
    (void)live_pair(s);
    if (s.fresh) {
        end_connection(s);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxPayload) {
        return 0;
    }
    HeapCounting counting;
    Session &s = g_session;
    Pair *p = &live_pair(s);
    // From here on both sides meet what the input made (logs: input_log_level).
    const uint32_t level = input_log_level(data, size);
    set_log_levels(*p, level);
    // The sender's own protection and packet numbers; the receiver takes it as from its peer.
    // Should a state usable() misses have kept the packet from the frames, the input runs again
    // on a new connection.
    if (!deliver_input(*p, data, size)) {
        end_connection(s);
        p = &live_pair(s);
        set_log_levels(*p, level);
        if (!deliver_input(*p, data, size)) {
            fprintf(stderr, "conn_frames_fuzz: a new connection did not take the packet\n");
            abort();
        }
    }
    Endpoint &r = receiver(*p);
    fnr_engine_main_logic(r.engine);
    // The sender recorded no packet under that number, so the receiver's ACK of it would close
    // the sender (an acknowledgement of a packet never sent). The receiver's answers are
    // dropped instead, and its timers run alone: ACK delay, then loss detection and probes for
    // what it sent in reply; a connection's last input also runs out the idle timeout or the
    // end of closing or draining (end_connection). Once the receiver's connection is closing,
    // draining or gone, what runs is its end, kept out of the input's coverage.
    r.wire.queue.clear();
    for (uint64_t step : {5000ull, 5000ull, 30000ull, 3000000ull}) {
        if (!open(r)) {
            g_teardown.keep();
        }
        run_timers(r, {step});
    }
    if (s.fresh || ++s.inputs >= kInputsPerConn || !usable(*p)) {
        g_teardown.keep();
        end_connection(s);
    }
    g_teardown.restore();
    return 0;
}
HALYX_HARNESS_CODE_END
