// The TCP lane: the classifier's verdicts, the flow table (states, limits, bypass by sequence
// number, clean-up), and the relay between stack connections and their request streams, driven
// with raw segments against the embedded stack and an in-memory stream.
#include "tcplane/tcp_lane.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tcplane/stack/tcp.h"
#include "tcplane/vesk_ctx.h"
#include "tests/tcplane/stack/stack_fixture.h"
#include "tests/tcplane/stack/tcp_segment_builder.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;
using vesk_test::bytes;

halyx_hybrid_config_t hybrid(uint32_t mode = HALYX_HYBRID_TCP_STREAM, uint32_t max_flows = 256)
{
    halyx_hybrid_config_t h{};
    h.enabled = 1;
    h.tcp = mode;
    h.tcp_max_flows = max_flows;
    h.tcp_idle_timeout_sec = 300;
    h.tunnel_net4.ip_version = 4;
    h.tunnel_net4.prefix_len = 24;
    h.tunnel_net4.addr[0] = 10;
    h.tunnel_net4.addr[1] = 7;
    h.tunnel_net4.addr[2] = 0;
    return h;
}

bytes tcp_header(uint16_t sport, uint16_t dport, uint8_t flags = TCP_SYN)
{
    vesk_test::tcp_fields f;
    f.sport = sport;
    f.dport = dport;
    f.flags = flags;
    bytes seg = vesk_test::tcp4_segment(a4(0, 0, 0, 0), a4(0, 0, 0, 0), f);
    return bytes(seg.begin() + 20, seg.end());
}

// frag is the raw 16-bit flags and offset field of the IPv4 header: 0x2000 is "more fragments" at
// offset 0, and 0x0010 is an offset of 16 units of 8 bytes, so 128 bytes into the datagram.
bytes tcp4(const vesk_addr_t &src, const vesk_addr_t &dst, uint16_t frag = 0)
{
    return vesk_test::ip4_packet(src, dst, 6, tcp_header(40000, 443), 1, frag);
}

// fd00::2 lies inside the fd00::/64 that own6 configures, so the own6 cases also show that the
// source address does not decide the verdict; the destination does.
const vesk_addr_t kApp6 = a6({0xfd00, 0, 0, 0, 0, 0, 0, 2});
const vesk_addr_t kFar6 = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});

bytes tcp6(const vesk_addr_t &src, const vesk_addr_t &dst) { return vesk_test::ip6_packet(src, dst, 6, tcp_header(40000, 443)); }

// Runs a table of packets, each paired with a configuration, through the classifier and then
// checks the flow key it fills in for a packet that goes to the lane.
TEST(TcpLaneClassify, Verdicts)
{
    const halyx_hybrid_config_t on = hybrid();
    halyx_hybrid_config_t off = on;
    off.enabled = 0;
    const halyx_hybrid_config_t raw_mode = hybrid(HALYX_HYBRID_TCP_RAW);
    const halyx_hybrid_config_t auto_mode = hybrid(HALYX_HYBRID_TCP_AUTO);
    // The other address bytes stay zero from the initialiser, which makes the network fd00::/64.
    halyx_hybrid_config_t own6 = on;
    own6.tunnel_net6.ip_version = 6;
    own6.tunnel_net6.prefix_len = 64;
    own6.tunnel_net6.addr[0] = 0xfd;
    halyx_hybrid_config_t odd_net = on;
    odd_net.tunnel_net4.prefix_len = 129;

    const vesk_addr_t app = a4(10, 7, 0, 2), far = a4(93, 184, 216, 34);
    const bytes udp = vesk_test::ip4_packet(app, far, 17, bytes(8, 0));
    const bytes icmp = vesk_test::ip4_packet(app, far, 1, vesk_test::icmp4_echo(1, 1, {}));
    // 30 bytes keep the 20-byte IPv4 header and 10 bytes of TCP. The ports are still present, so
    // the RAW verdict shows that the classifier wants the complete TCP header and not just enough
    // bytes to fill a key.
    bytes short_tcp = tcp4(app, far);
    short_tcp.resize(30);
    // Next header 0 is hop-by-hop options, with TCP (6) named one header further on. The expected
    // RAW verdict means that TCP is accepted for the lane directly behind the IPv6 header, not
    // behind this extension.
    const bytes hbh_tcp = vesk_test::ip6_packet(kApp6, kFar6, 0, vesk_test::cat({vesk_test::opts_header(6, {}), tcp_header(40000, 443)}));
    // Next header 44 is the IPv6 fragment header. A full TCP header follows it here, so the RAW
    // verdict comes from the fragmentation and not from missing bytes.
    const bytes frag6 = vesk_test::ip6_packet(kApp6, kFar6, 44, vesk_test::cat({vesk_test::frag_header(6, 0, true, 9), tcp_header(40000, 443)}));
    const bytes v7 = {0x70, 0, 0, 20};

    struct {
        const char *what;
        bytes pkt;
        const halyx_hybrid_config_t *h;
        int want;
    } cases[] = {
        {"IPv4 TCP to the internet", tcp4(app, far), &on, LANE_TCP},
        {"auto mode is a lane mode too", tcp4(app, far), &auto_mode, LANE_TCP},
        {"UDP", udp, &on, LANE_DGRAM},
        {"UDP without a hybrid block", udp, nullptr, LANE_DGRAM},
        {"ICMP", icmp, &on, LANE_RAW},
        {"no hybrid block", tcp4(app, far), nullptr, LANE_RAW},
        {"hybrid disabled", tcp4(app, far), &off, LANE_RAW},
        {"tcp mode raw", tcp4(app, far), &raw_mode, LANE_RAW},
        {"to another client of the tunnel network", tcp4(app, a4(10, 7, 0, 9)), &on, LANE_RAW},
        {"just outside the tunnel network", tcp4(app, a4(10, 7, 1, 9)), &on, LANE_TCP},
        {"tunnel network with a prefix above 128 is no network", tcp4(app, a4(10, 7, 0, 9)), &odd_net, LANE_TCP},
        {"IPv4 first fragment", tcp4(app, far, 0x2000), &on, LANE_RAW},
        {"IPv4 later fragment", tcp4(app, far, 0x0010), &on, LANE_RAW},
        {"TCP header cut short", short_tcp, &on, LANE_RAW},
        {"empty", bytes{}, &on, LANE_RAW},
        {"IP version 7", v7, &on, LANE_RAW},
        {"IPv6 TCP", tcp6(kApp6, kFar6), &on, LANE_TCP},
        {"IPv6 TCP behind a hop-by-hop header", hbh_tcp, &on, LANE_RAW},
        {"IPv6 fragment", frag6, &on, LANE_RAW},
        {"IPv6 multicast destination", tcp6(kApp6, a6({0xff02, 0, 0, 0, 0, 0, 0, 1})), &on, LANE_RAW},
        {"IPv6 IPv4-mapped destination", tcp6(kApp6, a6({0, 0, 0, 0, 0, 0xffff, 0x5db8, 0xd822})), &on, LANE_RAW},
        {"IPv6 unspecified source", tcp6(a6({0, 0, 0, 0, 0, 0, 0, 0}), kFar6), &on, LANE_RAW},
        {"IPv6 to the own tunnel network", tcp6(kApp6, a6({0xfd00, 0, 0, 0, 0, 0, 0, 9})), &own6, LANE_RAW},
        {"IPv6 outside the own tunnel network", tcp6(kApp6, kFar6), &own6, LANE_TCP},
    };
    // Both calls must agree: the key is an optional output, and passing null for it may not change
    // the verdict.
    for (const auto &c : cases) {
        flow_key_t k;
        EXPECT_EQ(c.want, tcp_lane_classify(c.pkt.data(), c.pkt.size(), c.h, &k)) << c.what;
        EXPECT_EQ(c.want, tcp_lane_classify(c.pkt.data(), c.pkt.size(), c.h, nullptr)) << c.what;
    }

    // k is left uninitialised on purpose of the check below: the classifier has to write every
    // field that is compared, including the address bytes IPv4 does not use.
    flow_key_t k;
    const bytes p = tcp4(app, far);
    ASSERT_EQ(LANE_TCP, tcp_lane_classify(p.data(), p.size(), &on, &k));
    EXPECT_EQ(4, k.ip_version);
    EXPECT_EQ(6, k.proto);
    // Ports are in host byte order in the key. key4() relies on the same form when it builds keys
    // by hand.
    EXPECT_EQ(40000, k.sport);
    EXPECT_EQ(443, k.dport);
    // All 16 bytes are compared although an IPv4 address fills 4, so leftovers in the other 12
    // would fail here. In a table lookup they would make two keys for one connection differ.
    EXPECT_EQ(0, memcmp(k.src, app.addr, 16));
    EXPECT_EQ(0, memcmp(k.dst, far.addr, 16));
}

// A hand-driven clock in microseconds, starting at 5 s. Time moves when a test adds to us, so
// timeouts of minutes are reached at once and limits can be tested to the exact side.
struct Clock {
    uint64_t us = 5000000;
    static uint64_t now(void *u) { return static_cast<Clock *>(u)->us; }
};

flow_key_t key4(uint16_t sport, uint8_t last = 34)
{
    flow_key_t k{};
    k.ip_version = 4;
    k.proto = 6;
    k.sport = sport;
    k.dport = 443;
    memcpy(k.src, a4(10, 7, 0, 2).addr, 4);
    memcpy(k.dst, a4(93, 184, 216, last).addr, 4);
    return k;
}

// Lets a unique_ptr own the lane, so it is freed even when a failed ASSERT leaves the test early.
struct LaneDeleter {
    void operator()(tcp_lane_t *l) const { tcp_lane_free(l); }
};
using LanePtr = std::unique_ptr<tcp_lane_t, LaneDeleter>;

// The lane keeps the clock pointer for its callback, so the Clock must outlive it; the tests
// declare the clock first for that reason. Callers pass h as a temporary, so the lane has to work
// from its own copy, the hybrid member that later tests edit.
LanePtr make_lane(const halyx_hybrid_config_t &h, Clock *clock)
{
    return LanePtr(tcp_lane_create(&h, 0x1234, nullptr, Clock::now, clock));
}

struct Query {
    int found, bypass, closed;
};
// Wraps the output parameters of the query. q starts zeroed, so a miss reads as not found, not
// bypass and not closed even if the query leaves the outputs alone.
Query query(const tcp_lane_t *lane, const flow_key_t &k)
{
    Query q{};
    q.found = tcp_lane_flow_query(lane, &k, &q.bypass, &q.closed);
    return q;
}

TEST(TcpLaneTable, InsertQueryAndReplace)
{
    Clock clock;
    LanePtr lane = make_lane(hybrid(), &clock);
    ASSERT_NE(nullptr, lane);
    // The same 8192 buckets are expected below for a lane with 4096 flows, so the table is not
    // sized by the 256 configured here.
    EXPECT_EQ(8192u, lane->bucket_count);
    const flow_key_t a = key4(40000), b = key4(40001);

    EXPECT_EQ(0, query(lane.get(), a).found);
    // The third argument picks the kind of entry, 1 for a lane flow and 0 for a bypass entry; the
    // fourth is the initial sequence number of the SYN.
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &a, 1, 111));
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &b, 0, 222));
    EXPECT_EQ(1, query(lane.get(), a).found);
    EXPECT_EQ(0, query(lane.get(), a).bypass);
    EXPECT_EQ(1, query(lane.get(), b).bypass);
    EXPECT_EQ(TCP_LANE_FLOW_PENDING, tcp_lane_flow_lookup(lane.get(), &a)->state);
    EXPECT_EQ(clock.us, tcp_lane_flow_lookup(lane.get(), &a)->last_activity_us);
    EXPECT_EQ(0u, tcp_lane_bypass_isn(lane.get(), &a)) << "only bypass entries report their sequence number";
    EXPECT_EQ(222u, tcp_lane_bypass_isn(lane.get(), &b));

    // An open lane flow is not replaced; a bypass entry is (a new connection on the same ports).
    EXPECT_EQ(-1, tcp_lane_flow_insert(lane.get(), &a, 1, 333));
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &b, 0, 444));
    EXPECT_EQ(444u, tcp_lane_bypass_isn(lane.get(), &b));
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &b, 1, 555));
    EXPECT_EQ(0, query(lane.get(), b).bypass);

    tcp_lane_stats_t st;
    tcp_lane_get_stats(lane.get(), &st);
    // Four inserts succeeded (111, 222, 444, 555) and one was refused (333). b ended as a lane
    // flow, so it counts as active beside a, and the number of bypass entries is back to 0: a
    // replacement has to move the entry from one counter to the other.
    EXPECT_EQ(2u, st.flows_active);
    EXPECT_EQ(4u, st.flows_total);
    EXPECT_EQ(1u, st.insert_failures);
    EXPECT_EQ(0u, st.raw_markers_active);

    // NULL arguments.
    int bypass = 7, closed = 7;
    EXPECT_EQ(0, tcp_lane_flow_query(nullptr, &a, &bypass, &closed));
    EXPECT_EQ(0, tcp_lane_flow_query(lane.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, tcp_lane_flow_insert(nullptr, &a, 1, 0));
    EXPECT_EQ(0u, tcp_lane_get_max_flows(nullptr));
    // st still holds a total of 4 from the call above, so reading 0 shows that a null lane clears
    // the output and does not just return.
    tcp_lane_get_stats(nullptr, &st);
    EXPECT_EQ(0u, st.flows_total);
    tcp_lane_free(nullptr);
}

TEST(TcpLaneTable, Limits)
{
    Clock clock;
    LanePtr lane = make_lane(hybrid(HALYX_HYBRID_TCP_STREAM, 2), &clock);
    const flow_key_t a = key4(1), b = key4(2), c = key4(3);
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &a, 1, 0));
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &b, 1, 0));
    // Reaching the limit counts in flows_rejected, while the refused duplicate in the previous
    // test counted in insert_failures. The two must stay apart.
    EXPECT_EQ(-1, tcp_lane_flow_insert(lane.get(), &c, 1, 0)) << "third concurrent lane flow";
    EXPECT_EQ(0, tcp_lane_flow_insert(lane.get(), &c, 0, 0)) << "it may still be remembered as bypass";
    tcp_lane_stats_t st;
    tcp_lane_get_stats(lane.get(), &st);
    EXPECT_EQ(1u, st.flows_rejected);
    EXPECT_EQ(1u, st.raw_markers_active);

    // The configured maximum is capped at what the stack's pools carry.
    halyx_hybrid_config_t big = hybrid(HALYX_HYBRID_TCP_STREAM, 100000);
    // This lane is created without a clock callback or a context for it; creation and inserts have
    // to work all the same.
    LanePtr capped(tcp_lane_create(&big, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(4096u, tcp_lane_get_max_flows(capped.get()));
    EXPECT_EQ(4096u, tcp_lane_pcb_pool_bound());
    EXPECT_EQ(8192u, capped->bucket_count);

    // At most 4096 bypass entries; more are refused without a counter.
    for (uint32_t i = 0; i < TCP_LANE_MAX_BYPASS; ++i) {
        const flow_key_t k = key4(uint16_t(i), 1);
        ASSERT_EQ(0, tcp_lane_flow_insert(capped.get(), &k, 0, i));
    }
    // Source port 9 is already in the table with destination .1. The destination .2 makes this a
    // new key; the old key would be a replacement, which is allowed and would not test the limit.
    const flow_key_t one_more = key4(9, 2);
    EXPECT_EQ(-1, tcp_lane_flow_insert(capped.get(), &one_more, 0, 0));
    tcp_lane_get_stats(capped.get(), &st);
    EXPECT_EQ(4096u, st.raw_markers_active);
    EXPECT_EQ(0u, st.flows_rejected + st.insert_failures);
}

// Checks which entries the periodic work removes and how often that work runs. The clock is shared
// by the whole test and moves forward throughout.
TEST(TcpLaneTable, TickEndsPendingEntriesWithoutAConnectionButNeverBypass)
{
    // No stack holds a handshake for these PENDING entries: the first tick removes them, whatever
    // the idle timeout (0 included); bypass entries never age.
    Clock clock;
    for (const uint32_t idle : {10u, 0u}) {
        SCOPED_TRACE(idle);
        halyx_hybrid_config_t h = hybrid();
        h.tcp_idle_timeout_sec = idle;
        LanePtr lane = make_lane(h, &clock);
        const flow_key_t pending = key4(1), bypass = key4(2);
        ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &pending, 1, 0));
        ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &bypass, 0, 5));
        clock.us += 1000000;
        tcp_lane_tick(lane.get(), clock.us);
        EXPECT_EQ(0, query(lane.get(), pending).found);
        // One hour is far beyond both idle timeouts of the loop, so a bypass entry that aged at
        // all would be gone.
        clock.us += 3600ull * 1000000;
        tcp_lane_tick(lane.get(), clock.us);
        EXPECT_EQ(1, query(lane.get(), bypass).bypass);
        tcp_lane_stats_t st;
        tcp_lane_get_stats(lane.get(), &st);
        EXPECT_EQ(0u, st.idle_aborts) << "not an idle abort";
        EXPECT_EQ(0u, st.flows_active);
        // A lane flow that is still open refuses a second insert of its key, so the 0 proves that
        // the tick really removed the entry.
        EXPECT_EQ(0, tcp_lane_flow_insert(lane.get(), &pending, 1, 0)) << "the slot is free again";
    }

    // The periodic work runs at most once a second.
    halyx_hybrid_config_t h = hybrid();
    h.tcp_idle_timeout_sec = 1;
    LanePtr once = make_lane(h, &clock);
    const flow_key_t a = key4(3), b = key4(4);
    // With T as the current time, this tick finds an empty table. If it recorded a run at T, the
    // next tick, also at T, would be skipped and a would survive.
    tcp_lane_tick(once.get(), clock.us); // nothing to do: no run recorded
    ASSERT_EQ(0, tcp_lane_flow_insert(once.get(), &a, 1, 0));
    tcp_lane_tick(once.get(), clock.us);
    EXPECT_EQ(0, query(once.get(), a).found);
    ASSERT_EQ(0, tcp_lane_flow_insert(once.get(), &b, 1, 0));
    // The last run was at T. The clock goes to T + 1.5 s, the first tick below is given T + 0.9 s
    // and must do nothing, and the second is given T + 1.5 s and removes b.
    clock.us += 1500000;
    tcp_lane_tick(once.get(), clock.us - 600000); // 0.9 s after the last run
    EXPECT_EQ(1, query(once.get(), b).found);
    tcp_lane_tick(once.get(), clock.us);
    EXPECT_EQ(0, query(once.get(), b).found);
}

// ---- relay against the embedded stack ----------------------------------------------------------

// An in-memory request stream: takes up to `room` bytes, then would block; hands out `rx`.
struct Stream {
    std::string sent;
    bool fin_sent = false;
    // SIZE_MAX means unlimited and is not counted down; any other value shrinks with each send
    // until the stream blocks at 0.
    size_t room = SIZE_MAX;
    std::deque<uint8_t> rx;
    bool rx_fin = false;
    int closes = 0;
};

struct Relay;
// The open callback has no stream yet from which to find its test, and its first argument is not
// used, so it reaches the running fixture through this pointer. SetUp sets it and TearDown clears
// it.
Relay *g_relay = nullptr;

// These addresses and ports must match what key4() builds, or flow() would look for a connection
// other than the one app_send() drives.
const vesk_addr_t kApp = a4(10, 7, 0, 2);
const vesk_addr_t kFar = a4(93, 184, 216, 34);
constexpr uint16_t kAppPort = 40000;
constexpr uint16_t kFarPort = 443;

// Joins the three parties of a relay. app_send() plays the application and feeds raw segments to
// the stack, write() collects the stack's answers in out, and absorb() reads them into the
// application's state. On the far side the lane calls the static stream operations, while the
// tests themselves deliver the stream notices.
struct Relay : ::testing::Test {
    Clock clock;
    std::vector<bytes> out;
    vesk_ctx_t *ctx = nullptr;
    LanePtr lane;
    // Held by pointer so that a Stream keeps its address when the vector grows: the lane has that
    // address as its handle, and one test keeps a reference across a second open.
    std::vector<std::unique_ptr<Stream>> streams;
    bool fail_open = false;
    int opens = 0;
    uint16_t app_port = kAppPort;
    uint32_t app_seq = 1000; // next sequence number of the application
    uint32_t stack_next = 0; // next sequence number expected from the stack
    std::string app_rx;      // bytes the stack delivered to the application
    bool app_got_fin = false;

    static uint64_t now(void *u) { return static_cast<Relay *>(u)->clock.us; }
    // Copies the packet and leaves it for absorb(), so the answer is handled after the stack has
    // returned and not from within its output callback.
    static int write(void *u, const uint8_t *p, size_t n)
    {
        static_cast<Relay *>(u)->out.emplace_back(p, p + n);
        return 0;
    }
    static Stream *S(fnr_h3_request_t *r) { return reinterpret_cast<Stream *>(r); }
    // Binds the new Stream twice, as the request handle for send, recv and close and as the
    // pointer by which the on_stream notices find the flow. That is why tests pass &stream() to
    // those. A failed open adds no Stream, so stream() then still means the previous one.
    static int open(void *, tcp_lane_flow_t *flow, const flow_key_t *)
    {
        g_relay->opens++;
        if (g_relay->fail_open) return tcp_lane_flow_fail_open(flow);
        g_relay->streams.push_back(std::make_unique<Stream>());
        Stream *s = g_relay->streams.back().get();
        tcp_lane_flow_bind_stream(flow, reinterpret_cast<fnr_h3_request_t *>(s), s);
        return 0;
    }
    // Returns -1 when it has data but no room, otherwise the number of bytes taken, which may be
    // fewer than n. With room 1500, a send of 4000 takes 1500 and the next gives -1. The FIN
    // counts once everything offered with it was taken; a FIN without data passes even at room 0.
    static int64_t send(fnr_h3_request_t *r, const uint8_t *d, size_t n, int fin)
    {
        Stream *s = S(r);
        if (n > 0 && s->room == 0) return -1;
        const size_t take = n < s->room ? n : s->room;
        s->sent.append(reinterpret_cast<const char *>(d), take);
        if (s->room != SIZE_MAX) s->room -= take;
        if (fin && take == n) s->fin_sent = true;
        return int64_t(take);
    }
    // Sets fin together with the last bytes: "ok" with rx_fin set gives 2 and fin = 1 in one call
    // if the buffer holds both.
    static int64_t recv(fnr_h3_request_t *r, uint8_t *buf, size_t n, int *fin)
    {
        Stream *s = S(r);
        size_t k = 0;
        while (k < n && !s->rx.empty()) {
            buf[k++] = s->rx.front();
            s->rx.pop_front();
        }
        *fin = s->rx.empty() && s->rx_fin;
        // -1 means nothing to read yet, while 0 with fin set is the end of the stream. The two
        // must differ, or a server that closes without data would look like one that is still
        // silent.
        return k == 0 && !*fin ? -1 : int64_t(k);
    }
    static int close(fnr_h3_request_t *r)
    {
        S(r)->closes++;
        return 0;
    }

    // The stack and the lane both get now with this fixture, so they share one clock. The lane's
    // accept function is installed last, when the lane and its stream operations are in place. The
    // operations are static because the lane uses them long after SetUp returns.
    void SetUp() override
    {
        g_relay = this;
        ctx = vesk_ctx_create(now, this, write, this, 1400);
        ASSERT_NE(nullptr, ctx);
        halyx_hybrid_config_t h = hybrid();
        lane.reset(tcp_lane_create(&h, 7, nullptr, now, this));
        static const tcp_lane_stream_ops_t ops = {open, send, recv, close};
        tcp_lane_set_stream_ops(lane.get(), &ops);
        vesk_ctx_set_accept(ctx, tcp_lane_vesk_accept, lane.get());
    }
    void TearDown() override
    {
        // The lane goes first because freeing it aborts its live connections, and that needs the
        // stack context to be still there.
        lane.reset();
        vesk_ctx_free(ctx);
        g_relay = nullptr;
    }

    flow_key_t key() const { return key4(app_port); }
    // Looks the entry up anew by the current app_port and gives null once it is removed. Call it
    // again after every event rather than keep the pointer, since the lane may have freed the
    // entry.
    tcp_lane_flow_t *flow() const
    {
        const flow_key_t k = key();
        return tcp_lane_flow_lookup(lane.get(), &k);
    }

    // Feeds one segment of the application and collects what the stack answers.
    void app_send(uint8_t flags, const bytes &data = {}, uint16_t wnd = 0xffff)
    {
        vesk_test::tcp_fields f;
        f.sport = app_port;
        f.dport = kFarPort;
        f.seq = app_seq;
        f.ack = stack_next;
        f.flags = flags;
        f.wnd = wnd;
        f.data = data;
        if (flags & TCP_SYN) f.options = {2, 4, 0x05, 0xb4}; // MSS 1460
        const bytes pkt = vesk_test::tcp4_segment(kApp, kFar, f);
        // SYN and FIN each take one sequence number besides the data, as in TCP. A SYN at 1000
        // moves the next segment to 1001; 4000 bytes after it move it to 5001. Nothing is ever
        // sent a second time.
        app_seq += uint32_t(data.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1u : 0u);
        ASSERT_EQ(0, vesk_ctx_input(ctx, pkt.data(), pkt.size()));
        absorb();
    }
    // Reads the stack's output as the application's TCP would (in order only).
    uint16_t last_wnd = 0;
    uint32_t last_ack = 0;
    bool saw_rst = false;
    void absorb()
    {
        for (const bytes &p : out) {
            const vesk_test::tcp_seen4 s = vesk_test::parse_tcp4(p.data(), p.size());
            if (!s.ok) continue;
            if (s.f.flags & TCP_RST) saw_rst = true;
            if (s.f.flags & TCP_SYN) stack_next = s.f.seq + 1;
            if (s.f.flags & TCP_ACK) {
                last_ack = s.f.ack;
                last_wnd = s.f.wnd;
            }
            // Data that does not start exactly at the expected number, such as a retransmission of
            // bytes already read, is left out, so app_rx holds each byte once and in order.
            if (!s.f.data.empty() && s.f.seq == stack_next) {
                app_rx.append(s.f.data.begin(), s.f.data.end());
                stack_next += uint32_t(s.f.data.size());
            }
            // The payload has already moved stack_next, so the FIN is in order when it sits right
            // behind it. With sequence number 500 and "ok", stack_next goes from 500 to 502, the
            // sum is 502 as well, and the FIN makes it 503. app_got_fin must be cleared before a
            // test reads a second connection.
            if ((s.f.flags & TCP_FIN) && s.f.seq + s.f.data.size() == stack_next - 0 && !app_got_fin) {
                app_got_fin = true;
                stack_next += 1;
            }
        }
        // Without this the next call would read the same packets again. absorb() sends nothing
        // itself; the application's acknowledgement goes out with the next app_send().
        out.clear();
    }
    // Performs the three-way handshake. The entry has to be in the table before the SYN, with the
    // SYN's own sequence number, because the accept refuses a connection without a pending entry.
    // The final ACK triggers the accept, which calls open.
    void connect()
    {
        const flow_key_t k = key();
        ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &k, 1, app_seq));
        app_send(TCP_SYN);
        // Nonzero once a SYN from the stack was read. For a second connection this says something
        // only if the test put stack_next back to 0 first.
        ASSERT_NE(0u, stack_next);
        app_send(TCP_ACK);
    }
    Stream &stream() { return *streams.back(); }
    void ack_stack() { app_send(TCP_ACK); }
};

TEST_F(Relay, AcceptOpensTheRequestAndBytesFlowBothWays)
{
    connect();
    ASSERT_EQ(1, opens);
    ASSERT_NE(nullptr, flow());
    EXPECT_EQ(TCP_LANE_FLOW_ACCEPTED, flow()->state);
    // The stack answers in place of the server, so its local end is the far address and port the
    // application dialled.
    EXPECT_EQ(0, memcmp(flow()->local_ip.addr, kFar.addr, 4));
    EXPECT_EQ(kFarPort, flow()->local_port);

    // Uplink before the reply waits in the queue, then goes out first.
    const bytes early = vesk_test::pattern(3000, 1);
    app_send(TCP_ACK | TCP_PSH, early);
    EXPECT_TRUE(stream().sent.empty());
    tcp_lane_on_stream_established(lane.get(), &stream());
    EXPECT_EQ(TCP_LANE_FLOW_STREAMING, flow()->state);
    const bytes later = vesk_test::pattern(2000, 9);
    app_send(TCP_ACK | TCP_PSH, later);
    EXPECT_EQ(std::string(early.begin(), early.end()) + std::string(later.begin(), later.end()), stream().sent);

    // Downlink: stream bytes reach the application.
    const bytes down = vesk_test::pattern(20000, 3);
    stream().rx.assign(down.begin(), down.end());
    EXPECT_EQ(0, tcp_lane_on_stream_readable(lane.get(), &stream()));
    // Each acknowledgement lets the stack send more of the 20000 bytes and take more from the
    // stream. The limit of 20 rounds turns a stalled transfer into a failed comparison instead of
    // an endless loop.
    for (int i = 0; i < 20 && app_rx.size() < down.size(); ++i) ack_stack();
    EXPECT_EQ(std::string(down.begin(), down.end()), app_rx);
}

TEST_F(Relay, RefusedRequestResetsTheConnection)
{
    connect();
    // The request was refused before any reply. The lane resets the application's connection,
    // closes the request once and drops the entry.
    tcp_lane_on_stream_failed(lane.get(), &stream());
    absorb();
    EXPECT_TRUE(saw_rst) << "the application sees a reset";
    EXPECT_EQ(1, stream().closes);
    EXPECT_EQ(nullptr, flow());
    tcp_lane_stats_t st;
    tcp_lane_get_stats(lane.get(), &st);
    EXPECT_EQ(0u, st.flows_active);
    // The record is forgotten: a late close notice finds nothing.
    tcp_lane_on_stream_closed(lane.get(), &stream());
    EXPECT_EQ(1, stream().closes);
}

TEST_F(Relay, ClosedStreamAndFailedOpenAbortWithoutClosingAgain)
{
    connect();
    tcp_lane_on_stream_closed(lane.get(), &stream());
    absorb();
    EXPECT_TRUE(saw_rst);
    EXPECT_EQ(0, stream().closes) << "a request that is going is not closed again";
    EXPECT_EQ(nullptr, flow());

    saw_rst = false;
    fail_open = true;
    // The same ports are used again, which works because the first entry is gone. A new sequence
    // number and a cleared stack_next make connect() check the new handshake and not the old one.
    app_seq = 5000;
    stack_next = 0;
    connect();
    EXPECT_EQ(2, opens);
    EXPECT_TRUE(saw_rst);
    EXPECT_EQ(nullptr, flow());
}

TEST_F(Relay, QueueBeforeTheReplyIsBoundedThenDrainsInOrder)
{
    connect();
    // The application sends as fast as the stack's window lets it, without any reply yet.
    std::string sent;
    const size_t want = 600 * 1024;
    for (int rounds = 0; rounds < 2000 && sent.size() < want; ++rounds) {
        const uint32_t in_flight = app_seq - last_ack;
        // A chunk of 1000 bytes is sent only if it fits in the window the stack last announced, so
        // the stack is never offered data it did not allow.
        if (in_flight + 1000 > last_wnd) {
            clock.us += 250000; // the delayed ACK / window update
            vesk_ctx_timers(ctx);
            absorb();
            if (app_seq - last_ack + 1000 > last_wnd) break; // the window stays closed
            continue;
        }
        const bytes chunk = vesk_test::pattern(1000, uint8_t(rounds));
        app_send(TCP_ACK, chunk);
        sent.append(chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(flow() != nullptr);
    // Closing the window cannot call back what the stack has already allowed, so the queue runs
    // somewhat past the mark at which the lane starts to hold.
    EXPECT_GT(flow()->q_bytes, TCP_LANE_QUEUE_HOLD) << "up to 256 KiB are taken at once";
    EXPECT_LT(sent.size(), want) << "then the window closes";
    // The most that can get in is the mark, one full window and one chunk: 262144 + 65535 + 1000 =
    // 328679 bytes, well below the 614400 the loop wants to send.
    EXPECT_LE(sent.size(), size_t(TCP_LANE_QUEUE_HOLD) + 0xffff + 1000);
    EXPECT_TRUE(stream().sent.empty());

    // After the reply everything reaches the stream in order and the window reopens.
    tcp_lane_on_stream_established(lane.get(), &stream());
    EXPECT_EQ(sent, stream().sent);
    EXPECT_EQ(0u, flow()->q_bytes);
    EXPECT_EQ(0, flow()->hold);
    absorb();
    EXPECT_GT(last_wnd, 1000);
}

TEST_F(Relay, BlockedStreamHoldsTheWindowUntilWritable)
{
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    stream().room = 1500;
    const bytes a = vesk_test::pattern(4000, 5);
    app_send(TCP_ACK, a);
    EXPECT_EQ(1500u, stream().sent.size());
    EXPECT_EQ(2500u, flow()->q_bytes);
    EXPECT_EQ(1, flow()->hold);
    // The stream took 1500 of the 4000 bytes, yet the window for the whole segment is held back,
    // including the part already sent. It is given back once the queue is empty.
    EXPECT_EQ(4000u, flow()->held_wnd);

    // The application half-closes: its FIN waits for the queue.
    app_send(TCP_ACK | TCP_FIN);
    EXPECT_FALSE(stream().fin_sent);
    stream().room = SIZE_MAX;
    tcp_lane_on_stream_writable(lane.get(), &stream());
    EXPECT_EQ(std::string(a.begin(), a.end()), stream().sent);
    EXPECT_TRUE(stream().fin_sent) << "FIN after the queue drained";
    EXPECT_EQ(0, flow()->hold);
    EXPECT_EQ(0u, flow()->held_wnd);
    EXPECT_EQ(TCP_LANE_FLOW_STREAMING, flow()->state);

    // The server's FIN closes the flow; the entry stays CLOSED, then expires after 120 s.
    const bytes reply = {'o', 'k'};
    stream().rx.assign(reply.begin(), reply.end());
    stream().rx_fin = true;
    // This is the second FIN: the application's has already reached the stream, so the flow is
    // finished and the call reports -1. When the other direction is still open, as in the next
    // test, the same call returns 0.
    EXPECT_EQ(-1, tcp_lane_on_stream_readable(lane.get(), &stream()));
    absorb();
    EXPECT_EQ("ok", app_rx);
    EXPECT_TRUE(app_got_fin);
    EXPECT_FALSE(saw_rst);
    ASSERT_NE(nullptr, flow());
    EXPECT_EQ(TCP_LANE_FLOW_CLOSED, flow()->state);
    EXPECT_EQ(1, query(lane.get(), key()).closed);
    tcp_lane_stats_t st;
    tcp_lane_get_stats(lane.get(), &st);
    // The closed entry is still found by its key but no longer counts against the flow limit.
    EXPECT_EQ(0u, st.flows_active);
    ack_stack(); // the stack's FIN acknowledged: its connection ends

    // 119 s after the close the entry must still be there; the further 2 s make it 121 s, past the
    // 120 s.
    clock.us += 119ull * 1000000;
    tcp_lane_tick(lane.get(), clock.us);
    EXPECT_NE(nullptr, flow());
    clock.us += 2ull * 1000000;
    tcp_lane_tick(lane.get(), clock.us);
    EXPECT_EQ(nullptr, flow()) << "closed entry gone 120 s after the close";
    EXPECT_EQ(0, stream().closes) << "a stream that ended both ways is not reset";
}

TEST_F(Relay, ServerFinFirstThenApplicationFin)
{
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    stream().rx_fin = true;
    // Returns 0 because the application may still send: the server's FIN ends one direction and
    // leaves the flow open.
    EXPECT_EQ(0, tcp_lane_on_stream_readable(lane.get(), &stream()));
    absorb();
    EXPECT_TRUE(app_got_fin);
    EXPECT_EQ(1, flow()->fin_to_pcb);
    // The last bytes meet a blocked stream (their window is held); the application's FIN then
    // drains the rest and closes the flow without a reset.
    stream().room = 1;
    const bytes last = {'b', 'y', 'e'};
    // One byte is taken and two stay queued, which is enough to hold the window.
    app_send(TCP_ACK | TCP_PSH, last);
    EXPECT_EQ(1, flow()->hold);
    stream().room = SIZE_MAX; // the stream has room again before its writable notice
    app_send(TCP_ACK | TCP_FIN);
    EXPECT_EQ("bye", stream().sent);
    EXPECT_TRUE(stream().fin_sent);
    ASSERT_NE(nullptr, flow());
    EXPECT_EQ(TCP_LANE_FLOW_CLOSED, flow()->state);
    EXPECT_FALSE(saw_rst);
}

// The application's last bytes and FIN meet a blocked stream, then the server's FIN arrives and
// the application acknowledges it: the connection has completed its close in the stack while
// bytes are still queued for the stream. They and the FIN still reach the stream; nothing is
// reset.
TEST_F(Relay, ConnectionClosedInTheStackStillDrainsItsQueue)
{
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    stream().room = 0;
    const bytes tail = vesk_test::pattern(3000, 4);
    app_send(TCP_ACK | TCP_PSH, tail);
    app_send(TCP_ACK | TCP_FIN);
    stream().rx_fin = true;
    EXPECT_EQ(0, tcp_lane_on_stream_readable(lane.get(), &stream()));
    absorb();
    ASSERT_TRUE(app_got_fin);
    // The application closed first, so the stack's side ends with this ACK and does not pass
    // through TIME_WAIT. The next test closes in the other order to get there.
    ack_stack(); // the stack's FIN acknowledged: the connection is closed
    EXPECT_EQ(nullptr, tcp_active_pcbs) << "the stack is done with the connection";
    ASSERT_NE(nullptr, flow()) << "the flow still owes the stream its bytes";
    EXPECT_EQ(3000u, flow()->q_bytes);
    EXPECT_EQ(0, stream().closes);

    stream().room = SIZE_MAX;
    // The queue drains although there is no connection left, so this path may not touch the
    // connection, neither to reopen its window nor to close it.
    tcp_lane_on_stream_writable(lane.get(), &stream());
    EXPECT_EQ(std::string(tail.begin(), tail.end()), stream().sent);
    EXPECT_TRUE(stream().fin_sent);
    ASSERT_NE(nullptr, flow());
    EXPECT_EQ(TCP_LANE_FLOW_CLOSED, flow()->state);
    EXPECT_EQ(0, stream().closes) << "a stream that carried both FINs is not reset";
    absorb();
    EXPECT_FALSE(saw_rst);
}

// The server's FIN first, then the application's last bytes and FIN while the stream is blocked:
// the connection goes to TIME_WAIT in the stack, which frees it silently two minutes later. The
// flow, still draining, must not hold on to it: a later connection may get the same control
// block.
TEST_F(Relay, DrainingFlowLetsGoOfAConnectionInTimeWait)
{
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    // Kept by reference because stream() means the newest stream and will change with the second
    // connect().
    Stream &first = stream();
    first.rx_fin = true;
    EXPECT_EQ(0, tcp_lane_on_stream_readable(lane.get(), &first));
    absorb();
    ASSERT_TRUE(app_got_fin);
    first.room = 0;
    const bytes tail = vesk_test::pattern(3000, 4);
    app_send(TCP_ACK | TCP_PSH, tail);
    app_send(TCP_ACK | TCP_FIN);
    ASSERT_NE(nullptr, tcp_tw_pcbs);
    // Saved now, since key() follows app_port, which changes below.
    const flow_key_t first_key = key();
    // 500 steps of 250 ms are 125 s, just over the 120 s. The lane's own tick is not called here,
    // so its clean-up plays no part.
    for (int i = 0; i < 500; ++i) { // past the two minutes of TIME_WAIT
        clock.us += 250000;
        vesk_ctx_timers(ctx);
    }
    ASSERT_EQ(nullptr, tcp_tw_pcbs);
    out.clear();

    // A new connection, then the old flow finishes draining.
    app_port = 41000;
    app_seq = 9000;
    stack_next = 0;
    app_got_fin = false;
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    first.room = SIZE_MAX;
    tcp_lane_on_stream_writable(lane.get(), &first);
    EXPECT_EQ(std::string(tail.begin(), tail.end()), first.sent);
    EXPECT_TRUE(first.fin_sent);
    EXPECT_EQ(TCP_LANE_FLOW_CLOSED, tcp_lane_flow_lookup(lane.get(), &first_key)->state);

    // The new connection is untouched: its bytes still reach its stream.
    const bytes hello = {'h', 'i'};
    app_send(TCP_ACK | TCP_PSH, hello);
    EXPECT_EQ("hi", stream().sent);
    EXPECT_FALSE(saw_rst);
    // Had the old flow kept its connection pointer and the control block been reused, its close
    // could show up here as a FIN or reset on the new connection.
    EXPECT_FALSE(app_got_fin);
    ASSERT_NE(nullptr, flow());
    EXPECT_EQ(TCP_LANE_FLOW_STREAMING, flow()->state);
}

TEST_F(Relay, ApplicationResetRemovesTheFlowAndClosesTheStream)
{
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    // Neither side had sent a FIN, so the request is still live and the lane has to close it,
    // exactly once.
    app_send(TCP_RST | TCP_ACK);
    EXPECT_EQ(nullptr, flow());
    EXPECT_EQ(1, stream().closes);
}

TEST_F(Relay, PendingEntryEndsWithItsHandshakeOrItsDeadline)
{
    // Every slot taken by a SYN the application then resets: once the stack's half-open
    // connections are gone, one tick frees every slot, with or without an idle timeout.
    lane->hybrid.tcp_idle_timeout_sec = 0;
    const uint32_t slots = tcp_lane_get_max_flows(lane.get());
    for (uint32_t i = 0; i < slots; ++i) {
        // The 256 slots use ports 20000 to 20255, so each entry has its own key, and none of them
        // is the key used afterwards.
        app_port = uint16_t(20000 + i);
        app_seq = 1000;
        const flow_key_t k = key();
        ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &k, 1, app_seq));
        app_send(TCP_SYN);
        ASSERT_EQ(TCP_LANE_FLOW_PENDING, flow()->state);
        // The stack drops the half-open connection, but the lane's entry stays and keeps its slot
        // until a tick compares the two; the refused insert below shows it.
        app_send(TCP_RST | TCP_ACK);
    }
    EXPECT_EQ(nullptr, tcp_active_pcbs) << "the stack ended every handshake";
    app_port = kAppPort;
    app_seq = 1000;
    const flow_key_t k = key();
    EXPECT_EQ(-1, tcp_lane_flow_insert(lane.get(), &k, 1, app_seq)) << "every slot was taken";
    // More than a second, so the limit of one run per second cannot skip the tick.
    clock.us += 2000000;
    tcp_lane_tick(lane.get(), clock.us);
    tcp_lane_stats_t st;
    tcp_lane_get_stats(lane.get(), &st);
    EXPECT_EQ(0u, st.flows_active);

    // A handshake the stack still holds keeps its entry across ticks, until the entry's own
    // deadline; the late ACK then finds no entry and is refused.
    ASSERT_EQ(0, tcp_lane_flow_insert(lane.get(), &k, 1, app_seq));
    app_send(TCP_SYN);
    clock.us += 2000000;
    tcp_lane_tick(lane.get(), clock.us);
    ASSERT_NE(nullptr, flow());
    EXPECT_EQ(TCP_LANE_FLOW_PENDING, flow()->state);
    // Together with the 2 s above, the entry is now older than its allowed life, even though the
    // stack has not given up the handshake.
    clock.us += TCP_LANE_PENDING_LIFE_US;
    tcp_lane_tick(lane.get(), clock.us);
    EXPECT_EQ(nullptr, flow());
    app_send(TCP_ACK);
    EXPECT_EQ(0, opens);
    EXPECT_TRUE(saw_rst);
}

TEST_F(Relay, IdleConnectedFlowIsAbortedOnlyWithAnIdleTimeout)
{
    for (const uint32_t idle : {300u, 0u}) {
        SCOPED_TRACE(idle);
        lane->hybrid.tcp_idle_timeout_sec = idle;
        // Ports 40300 and 40000 give each pass its own key. The idle time is 301 s in both passes,
        // one second over the first timeout, so the setting alone makes the difference.
        app_port = uint16_t(kAppPort + idle);
        app_seq = 1000;
        saw_rst = false;
        connect();
        tcp_lane_on_stream_established(lane.get(), &stream());
        clock.us += 301ull * 1000000;
        tcp_lane_tick(lane.get(), clock.us);
        absorb();
        if (idle == 0) {
            ASSERT_NE(nullptr, flow());
            EXPECT_EQ(TCP_LANE_FLOW_STREAMING, flow()->state);
            EXPECT_FALSE(saw_rst);
        } else {
            EXPECT_EQ(nullptr, flow());
            EXPECT_TRUE(saw_rst);
            EXPECT_EQ(1, stream().closes);
            tcp_lane_stats_t st;
            tcp_lane_get_stats(lane.get(), &st);
            EXPECT_EQ(1u, st.idle_aborts);
        }
    }
}

TEST_F(Relay, AcceptWithoutPendingFlowIsRefused)
{
    // A SYN the lane never inserted: the handshake completes in the stack, the accept refuses it.
    app_send(TCP_SYN);
    app_send(TCP_ACK);
    EXPECT_EQ(0, opens);
    EXPECT_TRUE(saw_rst);
    // A null connection is refused with -1 as well.
    EXPECT_EQ(-1, tcp_lane_on_pcb_accept(lane.get(), nullptr, 0));
}

TEST_F(Relay, FreeAbortsLiveConnections)
{
    connect();
    tcp_lane_on_stream_established(lane.get(), &stream());
    lane.reset();
    // The context outlives the lane, so the reset sent while the lane was freed is waiting in out.
    // TearDown later resets the empty pointer, which does nothing.
    absorb();
    EXPECT_TRUE(saw_rst);
    EXPECT_EQ(0, stream().closes) << "streams are left to the HTTP/3 connection";
    EXPECT_EQ(nullptr, tcp_active_pcbs);
}

} // namespace
