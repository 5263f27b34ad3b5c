// The stack's TCP in one process: an accept-any interface whose output comes back as input, so a
// connection from the stack to any address ends at the stack's own wildcard listener. Time is the
// test's: timers tick only when the test says so. Covers the sequence-number wrap, the ISN
// generator, the challenge-ACK budget, the API's error paths and option negotiation against
// hand-made segments.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "tcplane/stack/tcp.h"
#include "tests/tcplane/stack/stack_fixture.h"
#include "tests/tcplane/stack/tcp_segment_builder.h"

namespace {

using vesk_test::a4;
using vesk_test::bytes;

struct Side {
    tcp_pcb *pcb = nullptr;
    std::string rx;
    std::string tx;
    size_t tx_off = 0;
    bool fin = false;
    bool refuse = false; // the application refuses what arrives (the stack offers it again)
    int err = 1;
};

class TcpLoop : public ::testing::Test {
protected:
    static inline TcpLoop *self = nullptr;
    std::deque<bytes> wire;
    std::vector<vesk_test::tcp_seen4> out; // every segment the stack sent
    unsigned drop_every = 0, sent_count = 0;
    bool loop_back = true;
    Side client, server;
    tcp_listen_pcb *listener = nullptr;
    netif nif{};

    static int hook(netif *, pktbuf *p, const vesk_addr_t *)
    {
        const bytes b = vesk_test::flat(p);
        self->out.push_back(vesk_test::parse_tcp4(b.data(), b.size()));
        ++self->sent_count;
        if (self->drop_every != 0 && self->sent_count % self->drop_every == 0) return 0;
        if (self->loop_back) self->wire.push_back(b);
        return 0;
    }
    static int init(netif *n)
    {
        n->output_ip4 = hook;
        n->mtu = 1500;
        n->flags |= VESK_IF_ACCEPT_ANY;
        return 0;
    }

    void SetUp() override
    {
        vesk_test::init_once();
        tcp_init();
        self = this;
        const vesk_addr_t ip = a4(10, 0, 0, 2), mask = a4(255, 255, 255, 0), gw = a4(0, 0, 0, 0);
        ASSERT_EQ(&nif, netif_add(&nif, &ip, &mask, &gw, nullptr, init, ip_input));
        netif_set_up(&nif);
        netif_set_link_up(&nif);
        netif_set_default(&nif);
        tcp_pcb *pcb = tcp_new_ip_type(VESK_ADDR_ANY);
        ASSERT_NE(nullptr, pcb);
        tcp_bind_interface(pcb, &nif);
        ASSERT_EQ(VESK_OK, tcp_bind(pcb, nullptr, 0));
        listener = tcp_listen(pcb, 1);
        ASSERT_NE(nullptr, listener);
        tcp_set_listen_arg(listener, this);
        tcp_set_accept_cb(listener, [](void *arg, tcp_pcb *p, int) {
            auto *t = static_cast<TcpLoop *>(arg);
            t->server.pcb = p;
            t->wire_up(&t->server);
            return int(VESK_OK);
        });
    }

    void TearDown() override
    {
        tcp_set_isn_fn(nullptr);
        for (tcp_pcb **list : {&tcp_active_pcbs, &tcp_bound_pcbs}) {
            while (*list != nullptr) {
                tcp_set_err_cb(*list, nullptr);
                tcp_discard(*list, false);
            }
        }
        while (tcp_tw_pcbs != nullptr) tcp_discard(tcp_tw_pcbs, false);
        tcp_netif_removed(&nif);
        netif_remove(&nif);
        wire.clear();
        vesk_test::expect_pools_full();
    }

    static int on_recv(void *arg, tcp_pcb *pcb, pktbuf *p, int)
    {
        auto *s = static_cast<Side *>(arg);
        if (s->refuse) return VESK_ERR_BUF;
        if (p == nullptr) {
            s->fin = true;
            return VESK_OK;
        }
        const bytes b = vesk_test::flat(p);
        s->rx.append(b.begin(), b.end());
        tcp_rx_consumed(pcb, p->total_len);
        pktbuf_free(p);
        return VESK_OK;
    }
    static void push(Side *s)
    {
        while (s->pcb != nullptr && s->tx_off < s->tx.size()) {
            const size_t n = std::min<size_t>({s->tx.size() - s->tx_off, tcp_sndbuf(s->pcb), 4000});
            if (n == 0 || tcp_write(s->pcb, s->tx.data() + s->tx_off, uint16_t(n), TCP_WRITE_FLAG_COPY) != VESK_OK)
                break;
            s->tx_off += n;
        }
        if (s->pcb != nullptr) tcp_output(s->pcb);
    }
    void wire_up(Side *s)
    {
        tcp_set_arg(s->pcb, s);
        tcp_set_recv_cb(s->pcb, on_recv);
        tcp_set_sent_cb(s->pcb, [](void *arg, tcp_pcb *, uint16_t) {
            push(static_cast<Side *>(arg));
            return int(VESK_OK);
        });
        tcp_set_err_cb(s->pcb, [](void *arg, int err) {
            auto *side = static_cast<Side *>(arg);
            side->err = err;
            side->pcb = nullptr;
        });
    }

    // Delivers queued packets; when the wire is idle, advances time by one 250-ms tick.
    void run(int max_ticks, const std::function<bool()> &done)
    {
        // Packets are bounded too, so a connection stuck in an ACK loop fails instead of spinning.
        long packets = 0;
        for (int ticks = 0; ticks < max_ticks && packets < 200000 && !done();) {
            if (!wire.empty()) {
                ++packets;
                bytes b = std::move(wire.front());
                wire.pop_front();
                pktbuf *p = vesk_test::heap_packet(b);
                ip_input(p, &nif);
                continue;
            }
            push(&client);
            push(&server);
            if (wire.empty()) {
                tcp_timer_tick();
                ++ticks;
            }
        }
    }

    void connect_pair(uint16_t port = 80)
    {
        client.pcb = tcp_new_ip_type(VESK_ADDR_ANY);
        ASSERT_NE(nullptr, client.pcb);
        wire_up(&client);
        const vesk_addr_t dst = a4(10, 0, 0, 9);
        ASSERT_EQ(VESK_OK, tcp_connect(client.pcb, &dst, port, [](void *, tcp_pcb *, int) { return int(VESK_OK); }));
        run(40, [&] { return server.pcb != nullptr && client.pcb->state == ESTABLISHED && wire.empty(); });
        ASSERT_NE(nullptr, server.pcb);
        ASSERT_EQ(ESTABLISHED, client.pcb->state);
        ASSERT_EQ(ESTABLISHED, server.pcb->state);
    }
};

std::string pattern_text(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u + seed) >> 13);
    return s;
}

TEST_F(TcpLoop, TransferAcrossTheSequenceWrapWithLoss)
{
    // Both ends start 3000 below 2^32; every 11th packet is lost, so retransmission, duplicate
    // ACKs, the out-of-order queue and SACK blocks all run across the wrap.
    tcp_set_isn_fn([](const vesk_addr_t *, uint16_t, const vesk_addr_t *, uint16_t) { return 0xffffffffu - 3000u; });
    connect_pair();
    drop_every = 11;
    client.tx = pattern_text(400000, 1);
    server.tx = pattern_text(300000, 2);
    run(2000, [&] { return server.rx.size() == client.tx.size() && client.rx.size() == server.tx.size(); });
    EXPECT_TRUE(server.rx == client.tx) << server.rx.size() << " of " << client.tx.size();
    EXPECT_TRUE(client.rx == server.tx) << client.rx.size() << " of " << server.tx.size();
    // Both sequence spaces did wrap.
    EXPECT_LT(client.pcb->snd_nxt, 0x80000000u);
    EXPECT_LT(server.pcb->snd_nxt, 0x80000000u);
    // And both close cleanly across it.
    drop_every = 0;
    ASSERT_EQ(VESK_OK, tcp_close(client.pcb));
    run(20, [&] { return server.fin; });
    EXPECT_TRUE(server.fin);
}

TEST_F(TcpLoop, IsnIsKeyedByTheFourTupleNotACounter)
{
    const vesk_addr_t a = a4(10, 0, 0, 2), b = a4(10, 0, 0, 9);
    const uint32_t first = tcp_next_isn(&a, 1000, &b, 80);
    const uint32_t again = tcp_next_isn(&a, 1000, &b, 80);
    const uint32_t other_port = tcp_next_isn(&a, 1001, &b, 80);
    const uint32_t other_addr = tcp_next_isn(&b, 1000, &a, 80);
    // The same tuple moves with the 4-microsecond clock only.
    EXPECT_LT(again - first, 250000u);
    // A neighbouring tuple lands far away: no counter, no guessing from one connection's ISN.
    EXPECT_GT(std::min(other_port - first, first - other_port), 1000000u);
    EXPECT_GT(std::min(other_addr - first, first - other_addr), 1000000u);
}

TEST_F(TcpLoop, ChallengeAcksAreLimitedPerSecond)
{
    connect_pair();
    loop_back = false;
    // Start on a fresh second (two slow ticks).
    for (int i = 0; i < 4; ++i) tcp_timer_tick();
    const uint32_t base = server.pcb->rcv_nxt;
    auto inject_rst = [&](uint32_t seq) {
        vesk_test::tcp_fields f;
        f.sport = client.pcb->local_port;
        f.dport = 80;
        f.seq = seq;
        f.flags = TCP_RST;
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 2), a4(10, 0, 0, 9), f)), &nif);
    };
    out.clear();
    for (uint32_t i = 0; i < 300; ++i) inject_rst(base + 1 + i);
    EXPECT_EQ(size_t(TCP_CHALLENGE_ACKS_PER_SECOND), out.size());
    EXPECT_EQ(ESTABLISHED, server.pcb->state);
    // One second later the budget is back.
    tcp_timer_tick();
    tcp_timer_tick();
    tcp_timer_tick();
    tcp_timer_tick();
    out.clear();
    inject_rst(base + 5);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(TCP_ACK, out[0].f.flags);
    EXPECT_EQ(base, out[0].f.ack);
    // The exact RST still resets.
    inject_rst(base);
    EXPECT_EQ(VESK_ERR_RESET, server.err);
}

TEST_F(TcpLoop, CloseWithUnreadDataResetsInsteadOfFin)
{
    connect_pair();
    tcp_set_recv_cb(server.pcb, [](void *, tcp_pcb *, pktbuf *p, int) {
        pktbuf_free(p); // taken, never marked consumed
        return int(VESK_OK);
    });
    client.tx = "unread";
    run(10, [&] { return wire.empty() && server.pcb->rcv_wnd < TCP_WND_SCALED_MAX; });
    out.clear();
    tcp_pcb *s = server.pcb;
    server.pcb = nullptr;
    ASSERT_EQ(VESK_OK, tcp_close(s));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(TCP_RST | TCP_ACK, out[0].f.flags);
    run(4, [&] { return client.pcb == nullptr; });
    EXPECT_EQ(VESK_ERR_RESET, client.err);
}

TEST_F(TcpLoop, ApiErrors)
{
    tcp_pcb *p = tcp_new_ip_type(VESK_ADDR_ANY);
    ASSERT_NE(nullptr, p);
    // A second wildcard on the same accept-any interface.
    tcp_bind_interface(p, &nif);
    EXPECT_EQ(VESK_ERR_INUSE, tcp_bind(p, nullptr, 0));
    tcp_bind_interface(p, nullptr);
    const vesk_addr_t any{};
    ASSERT_EQ(VESK_OK, tcp_bind(p, &any, 7000));
    tcp_pcb *q = tcp_new_ip_type(VESK_ADDR_ANY);
    EXPECT_EQ(VESK_ERR_INUSE, tcp_bind(q, &any, 7000));
    EXPECT_EQ(VESK_ERR_BADARG, tcp_bind(nullptr, &any, 7000));
    EXPECT_EQ(VESK_ERR_NOTCONN, tcp_write(q, "x", 1, TCP_WRITE_FLAG_COPY));
    EXPECT_EQ(VESK_ERR_BADARG, tcp_write(q, nullptr, 1, TCP_WRITE_FLAG_COPY));
    EXPECT_EQ(VESK_ERR_NOTCONN, tcp_shutdown(q, false, true));
    EXPECT_EQ(VESK_ERR_BADARG, tcp_close(nullptr));
    int err = 0;
    EXPECT_EQ(nullptr, tcp_listen_ex(nullptr, 1, &err));
    EXPECT_EQ(VESK_ERR_BADARG, err);
    EXPECT_EQ(VESK_OK, tcp_close(q));
    EXPECT_EQ(VESK_OK, tcp_close(p));

    connect_pair();
    // Writes until the send buffer or the segment queue is full: the refused write leaves the
    // queues as they were and sets the memory-error flag.
    std::string big(65535, 'b');
    uint32_t written = 0;
    for (int i = 0; i < 64; ++i) {
        if (tcp_write(client.pcb, big.data(), uint16_t(big.size()), TCP_WRITE_FLAG_COPY) != VESK_OK) break;
        written += uint32_t(big.size());
    }
    const uint32_t lbb = client.pcb->snd_lbb;
    const uint16_t queued = client.pcb->snd_queuelen;
    EXPECT_LE(queued, TCP_SND_QUEUELEN);
    EXPECT_EQ(VESK_ERR_NOMEM, tcp_write(client.pcb, big.data(), uint16_t(big.size()), TCP_WRITE_FLAG_COPY));
    EXPECT_TRUE(client.pcb->flags & TF_NAGLEMEMERR);
    EXPECT_EQ(lbb, client.pcb->snd_lbb);
    EXPECT_EQ(queued, client.pcb->snd_queuelen);
    EXPECT_EQ(VESK_ERR_CONNECTED, tcp_connect(client.pcb, &any, 1, nullptr));
    EXPECT_EQ(TCP_SND_BUF, written + tcp_sndbuf(client.pcb));
}

struct SynCase {
    const char *name;
    bytes options;
    uint16_t want_mss;
    int want_snd_scale; // -1: scaling not agreed
    bool want_sack;
    size_t want_synack_opts;
};

TEST_F(TcpLoop, SynOptionsNegotiation)
{
    const SynCase cases[] = {
        {"none", {}, TCP_MSS_INITIAL, -1, false, 4},
        {"mss 0 means the largest", {2, 4, 0, 0}, 1460, -1, false, 4},
        {"mss above the largest", {2, 4, 0xff, 0xff}, 1460, -1, false, 4},
        {"mss 1000", {2, 4, 0x03, 0xe8}, 1000, -1, false, 4},
        {"mss 1 is raised to the IPv4 floor", {2, 4, 0, 1}, 536, -1, false, 4},
        {"mss 535 is raised to the IPv4 floor", {2, 4, 0x02, 0x17}, 536, -1, false, 4},
        {"mss 536 is kept", {2, 4, 0x02, 0x18}, 536, -1, false, 4},
        {"window scale 20 is cut to 14", {1, 3, 3, 20}, TCP_MSS_INITIAL, 14, false, 8},
        {"sack permitted", {1, 1, 4, 2}, TCP_MSS_INITIAL, -1, true, 8},
        {"all three", {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2}, 1460, 7, true, 12},
        {"option past the end ends the walk", {1, 1, 2, 4}, TCP_MSS_INITIAL, -1, false, 4},
    };
    loop_back = false;
    uint16_t sport = 20000;
    for (const SynCase &c : cases) {
        out.clear();
        server.pcb = nullptr;
        vesk_test::tcp_fields f;
        f.sport = ++sport;
        f.dport = 443;
        f.seq = 1000;
        f.flags = TCP_SYN;
        f.options = c.options;
        while (f.options.size() % 4) f.options.push_back(0);
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), a4(198, 51, 100, 1), f)), &nif);
        ASSERT_EQ(1u, out.size()) << c.name;
        const auto &sa = out[0];
        EXPECT_EQ(TCP_SYN | TCP_ACK, sa.f.flags) << c.name;
        EXPECT_EQ(1001u, sa.f.ack) << c.name;
        EXPECT_EQ(a4(198, 51, 100, 1).addr[3], sa.src.addr[3]) << c.name << ": answered from the SYN's destination";
        EXPECT_EQ(443, sa.f.sport) << c.name;
        EXPECT_EQ(c.want_synack_opts, sa.f.options.size()) << c.name;
        EXPECT_LE(sa.f.wnd, 0xffff);
        tcp_pcb *pcb = tcp_active_pcbs;
        ASSERT_NE(nullptr, pcb);
        EXPECT_EQ(SYN_RCVD, pcb->state);
        EXPECT_EQ(c.want_mss, pcb->mss) << c.name;
        EXPECT_EQ(c.want_snd_scale >= 0, (pcb->flags & TF_WND_SCALE) != 0) << c.name;
        if (c.want_snd_scale >= 0) {
            EXPECT_EQ(c.want_snd_scale, pcb->snd_scale) << c.name;
        }
        EXPECT_EQ(c.want_sack, (pcb->flags & TF_SACK) != 0) << c.name;
        // A repeated SYN resends the SYN|ACK.
        out.clear();
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), a4(198, 51, 100, 1), f)), &nif);
        ASSERT_EQ(1u, out.size()) << c.name;
        EXPECT_EQ(TCP_SYN | TCP_ACK, out[0].f.flags) << c.name;
        EXPECT_EQ(c.want_mss, pcb->mss) << c.name << ": after the repeated SYN";
        tcp_discard(pcb, false);
    }
    // An ACK to the listener gets a RST whose sequence number is that acknowledgement number.
    out.clear();
    vesk_test::tcp_fields f;
    f.sport = 30000;
    f.dport = 443;
    f.seq = 5;
    f.ack = 777;
    f.flags = TCP_ACK;
    ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), a4(198, 51, 100, 1), f)), &nif);
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(out[0].f.flags & TCP_RST);
    EXPECT_EQ(777u, out[0].f.seq);
}

TEST_F(TcpLoop, MssOptionOutsideTheSynChangesNothing)
{
    // The peer's MSS comes with its SYN only. The option on a later segment, whatever it says,
    // leaves the segment size as it was: the data that follows still leaves in full segments
    // that fit the interface's MTU.
    struct Case {
        const char *name;
        bytes options;
    } const cases[] = {
        {"mss 0 (the largest)", {2, 4, 0, 0}},
        {"mss 9000", {2, 4, 0x23, 0x28}},
        {"mss 1", {2, 4, 0, 1}},
    };
    connect_pair();
    const uint16_t mss = server.pcb->mss;
    ASSERT_EQ(1460, mss);
    for (const Case &c : cases) {
        vesk_test::tcp_fields f;
        f.sport = client.pcb->local_port;
        f.dport = client.pcb->remote_port;
        f.seq = server.pcb->rcv_nxt;
        f.ack = server.pcb->snd_nxt;
        f.flags = TCP_ACK;
        f.options = c.options;
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(client.pcb->local_ip, client.pcb->remote_ip, f)), &nif);
        EXPECT_EQ(mss, server.pcb->mss) << c.name;
        EXPECT_EQ(ESTABLISHED, server.pcb->state) << c.name;
    }
    out.clear();
    server.tx = pattern_text(6000, 3);
    push(&server);
    run(40, [&] { return client.rx.size() == server.tx.size(); });
    EXPECT_EQ(server.tx, client.rx);
    size_t full = 0;
    for (const auto &seg : out) {
        EXPECT_LE(seg.f.data.size(), mss);
        if (seg.f.data.size() == mss) ++full;
    }
    EXPECT_GE(full, 3u) << "6000 bytes leave in segments of " << mss;
}

TEST_F(TcpLoop, NetifRemovalEndsHalfOpenAndTimeWaitSilently)
{
    connect_pair();
    // The server side closes first and ends in TIME_WAIT; a second SYN leaves a half-open pcb.
    ASSERT_EQ(VESK_OK, tcp_close(server.pcb));
    server.pcb = nullptr;
    run(10, [&] { return client.fin; });
    ASSERT_EQ(VESK_OK, tcp_close(client.pcb));
    client.pcb = nullptr;
    run(10, [&] { return tcp_tw_pcbs != nullptr && wire.empty(); });
    ASSERT_NE(nullptr, tcp_tw_pcbs);
    loop_back = false;
    vesk_test::tcp_fields f;
    f.sport = 31000;
    f.dport = 22;
    f.seq = 9;
    f.flags = TCP_SYN;
    ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), a4(10, 0, 0, 50), f)), &nif);
    ASSERT_NE(nullptr, tcp_active_pcbs);
    bool called = false;
    tcp_set_err_cb(tcp_active_pcbs, [](void *arg, int) { *static_cast<bool *>(arg) = true; });
    tcp_set_arg(tcp_active_pcbs, &called);
    out.clear();
    tcp_netif_removed(&nif);
    EXPECT_EQ(nullptr, tcp_active_pcbs);
    EXPECT_EQ(nullptr, tcp_tw_pcbs);
    EXPECT_EQ(nullptr, tcp_listen_pcbs);
    EXPECT_FALSE(called) << "no callback into an owner that may be gone";
    EXPECT_TRUE(out.empty()) << "nothing is sent on a vanishing interface";
}

// A segment injected into the server's side of an established pair, as if from the client.
void inject_to_server(const tcp_pcb *server, netif *nif, uint16_t client_port, vesk_test::tcp_fields f)
{
    f.sport = client_port;
    f.dport = server->local_port;
    ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(server->remote_ip, server->local_ip, f)), nif);
}

TEST_F(TcpLoop, SegmentAcceptanceChecksComeBeforeAnyChange)
{
    // Each segment is checked for its sequence number, its ACK bit and its acknowledgement
    // before it may touch the send window, the acknowledged data or the received data. `seq` is
    // relative to the server's rcv_nxt, `ack` to its snd_nxt.
    constexpr int32_t kPastWindow = INT32_MIN; // rcv_nxt + rcv_wnd
    struct Case {
        const char *name;
        uint8_t flags;
        int32_t seq, ack;
        uint16_t wnd;
        const char *data;
        bool answered;    // an ACK goes back at once
        bool window_kept; // the send window and its SND.WL1/WL2 stay as they were
    } const cases[] = {
        {"sequence past the window, window 0", TCP_ACK, 0x20000000, -1, 0, "", true, true},
        {"sequence just past the window", TCP_ACK, kPastWindow, 0, 0, "", true, true},
        {"sequence before the window, window 0", TCP_ACK, -70000, 0, 0, "", true, true},
        {"data without the ACK bit", TCP_PSH, 0, 0, 0, "NOACKBIT", false, true},
        {"data acknowledging bytes never sent", TCP_ACK | TCP_PSH, 0, 100000, 0, "NOACKFUTURE", true, true},
        {"pure ACK of bytes never sent", TCP_ACK, 0, 1, 0, "", true, true},
        {"ACK older than the largest window", TCP_ACK | TCP_PSH, 0, -0x20000000, 0, "OLDACK", true, true},
        {"valid ACK with a smaller window (control)", TCP_ACK, 0, 0, 1000, "", false, false},
    };
    connect_pair();
    loop_back = false;
    const uint16_t cport = client.pcb->local_port;
    for (const Case &c : cases) {
        // A fresh second: the challenge-ACK budget is never what decides.
        for (int i = 0; i < 4; ++i) tcp_timer_tick();
        tcp_pcb *s = server.pcb;
        ASSERT_NE(nullptr, s) << c.name;
        const uint32_t wnd = s->snd_wnd, wl1 = s->snd_wl1, wl2 = s->snd_wl2, rcv_nxt = s->rcv_nxt,
                       lastack = s->lastack;
        vesk_test::tcp_fields f;
        f.flags = c.flags;
        f.seq = rcv_nxt + (c.seq == kPastWindow ? s->rcv_wnd : uint32_t(c.seq));
        f.ack = s->snd_nxt + uint32_t(c.ack);
        f.wnd = c.wnd;
        f.data.assign(c.data, c.data + strlen(c.data));
        out.clear();
        inject_to_server(s, &nif, cport, f);
        ASSERT_EQ(s, server.pcb) << c.name;
        EXPECT_EQ(ESTABLISHED, s->state) << c.name;
        EXPECT_EQ("", server.rx) << c.name << ": the data were taken";
        EXPECT_EQ(rcv_nxt, s->rcv_nxt) << c.name;
        EXPECT_EQ(lastack, s->lastack) << c.name;
        if (c.window_kept) {
            EXPECT_EQ(wnd, s->snd_wnd) << c.name;
            EXPECT_EQ(wl1, s->snd_wl1) << c.name;
            EXPECT_EQ(wl2, s->snd_wl2) << c.name;
        } else {
            EXPECT_EQ(uint32_t(c.wnd) << s->snd_scale, s->snd_wnd) << c.name;
        }
        bool ack = false;
        for (const auto &o : out) {
            EXPECT_FALSE(o.f.flags & TCP_RST) << c.name;
            if (o.f.flags == TCP_ACK && o.f.data.empty() && o.f.ack == rcv_nxt && o.f.seq == s->snd_nxt) ack = true;
        }
        EXPECT_EQ(c.answered, ack) << c.name;
    }
    // The connection still carries everything both ways: no injected window froze a sender.
    loop_back = true;
    client.tx = pattern_text(200000, 4);
    server.tx = pattern_text(200000, 5);
    run(400, [&] { return server.rx.size() == client.tx.size() && client.rx.size() == server.tx.size(); });
    EXPECT_TRUE(server.rx == client.tx) << server.rx.size() << " of " << client.tx.size();
    EXPECT_TRUE(client.rx == server.tx) << client.rx.size() << " of " << server.tx.size();
}

TEST_F(TcpLoop, SynReceivedCompletesOnlyOnTheAckOfItsSyn)
{
    loop_back = false;
    const vesk_addr_t peer = a4(10, 0, 0, 7), dst = a4(198, 51, 100, 1);
    vesk_test::tcp_fields f;
    f.sport = 20500;
    f.dport = 443;
    f.seq = 5000;
    f.flags = TCP_SYN;
    ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(peer, dst, f)), &nif);
    ASSERT_EQ(1u, out.size());
    const uint32_t iss = out[0].f.seq;
    tcp_pcb *pcb = tcp_active_pcbs;
    ASSERT_NE(nullptr, pcb);
    struct Step {
        const char *name;
        uint8_t flags;
        uint32_t ack;
        const char *data;
        bool rst;
    } const refused[] = {
        {"ACK of the ISS alone", TCP_ACK, iss, "", true},
        {"ACK before the ISS", TCP_ACK, iss - 1, "", true},
        {"ACK past the SYN", TCP_ACK, iss + 2, "", true},
        {"data without the ACK bit", TCP_PSH, 0, "early", false},
    };
    for (const Step &st : refused) {
        out.clear();
        f.flags = st.flags;
        f.seq = 5001;
        f.ack = st.ack;
        f.data.assign(st.data, st.data + strlen(st.data));
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(peer, dst, f)), &nif);
        EXPECT_EQ(SYN_RCVD, pcb->state) << st.name;
        EXPECT_EQ(nullptr, server.pcb) << st.name << ": accepted";
        bool rst = false;
        for (const auto &o : out) rst = rst || (o.f.flags & TCP_RST);
        EXPECT_EQ(st.rst, rst) << st.name;
    }
    f.flags = TCP_ACK;
    f.ack = iss + 1;
    f.data.clear();
    ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(peer, dst, f)), &nif);
    EXPECT_EQ(pcb, server.pcb);
    EXPECT_EQ(ESTABLISHED, pcb->state);
}

TEST_F(TcpLoop, ZeroWindowFastRetransmitThenTimeoutKeepsSequenceOrder)
{
    // Three full segments unacknowledged; the peer closes its window and repeats its ACK: the
    // fast retransmission moves the first back to the unsent queue, where it waits for the
    // window. The retransmission timeout then moves the other two back as well: all three must
    // stay in sequence order, and leave in that order once the window opens.
    connect_pair();
    loop_back = false;
    const uint16_t cport = client.pcb->local_port;
    tcp_pcb *s = server.pcb;
    const std::string data = pattern_text(3u * s->mss, 6);
    ASSERT_EQ(VESK_OK, tcp_write(s, data.data(), uint16_t(data.size()), TCP_WRITE_FLAG_COPY));
    out.clear();
    ASSERT_EQ(VESK_OK, tcp_output(s));
    ASSERT_EQ(3u, out.size());
    const uint32_t first = out[0].f.seq;
    vesk_test::tcp_fields f;
    f.flags = TCP_ACK;
    f.seq = s->rcv_nxt + 1; // in the window and past SND.WL1: a window update by any rule
    f.ack = s->lastack;
    f.wnd = 0;
    for (int i = 0; i < 4; ++i) inject_to_server(s, &nif, cport, f); // a window update, then 3 duplicates
    ASSERT_TRUE(s->flags & TF_INFR) << "fast retransmission entered";
    ASSERT_NE(nullptr, s->unsent);
    EXPECT_EQ(first, tcp_seg_seqno(s->unsent));
    for (int i = 0; i < 200 && !(s->flags & TF_RTO); ++i) tcp_timer_tick();
    ASSERT_TRUE(s->flags & TF_RTO) << "the retransmission timeout ran";
    unsigned n = 0;
    for (const tcp_segment *q = s->unsent; q; q = q->next, ++n) {
        if (q->next != nullptr) {
            EXPECT_TRUE(tcp_seq_lt(tcp_seg_seqno(q), tcp_seg_seqno(q->next))) << "segment " << n;
        }
    }
    EXPECT_EQ(3u, n);
    out.clear();
    f.wnd = 0xffff;
    inject_to_server(s, &nif, cport, f);
    tcp_output(s);
    std::vector<uint32_t> seqs;
    for (const auto &o : out) {
        if (!o.f.data.empty()) seqs.push_back(o.f.seq);
    }
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(first, seqs[0]);
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_TRUE(tcp_seq_lt(seqs[i - 1], seqs[i])) << "segment " << i;
}

TEST_F(TcpLoop, TimeWaitStillHeldByTheApplication)
{
    // The server shuts its send side only, then refuses the client's last bytes and FIN: its pcb
    // reaches TIME_WAIT while the application still holds it. The refused bytes and the FIN are
    // offered again from TIME_WAIT; a pcb the application still holds when a new SYN on the same
    // four-tuple ends TIME_WAIT is reported through the error callback, never left behind a
    // stale handle that a later close would free a second time.
    for (const bool take_on_tick : {true, false}) {
        SCOPED_TRACE(take_on_tick ? "taken from TIME_WAIT, then closed" : "held when a new SYN comes");
        connect_pair(uint16_t(take_on_tick ? 81 : 82));
        server.refuse = false;
        server.err = 1;
        server.rx.clear();
        server.fin = false;
        client.fin = false;
        ASSERT_EQ(VESK_OK, tcp_shutdown(server.pcb, false, true));
        run(10, [&] { return client.fin && server.pcb->state == FIN_WAIT_2; });
        ASSERT_EQ(FIN_WAIT_2, server.pcb->state);
        server.refuse = true;
        // "bye" and the FIN in one segment (written and closed before anything is sent).
        ASSERT_EQ(VESK_OK, tcp_write(client.pcb, "bye", 3, TCP_WRITE_FLAG_COPY));
        ASSERT_EQ(VESK_OK, tcp_close(client.pcb));
        const uint16_t cport = client.pcb->local_port;
        client.pcb = nullptr;
        run(10, [&] { return server.pcb->state == TIME_WAIT && wire.empty(); });
        ASSERT_EQ(TIME_WAIT, server.pcb->state);
        EXPECT_EQ("", server.rx);
        tcp_pcb *tw = server.pcb;
        if (take_on_tick) {
            server.refuse = false;
            tcp_timer_tick();
            EXPECT_EQ("bye", server.rx);
            EXPECT_TRUE(server.fin);
            ASSERT_EQ(VESK_OK, tcp_close(tw));
            server.pcb = nullptr;
        }
        loop_back = false;
        vesk_test::tcp_fields f;
        f.flags = TCP_SYN;
        f.seq = tw->rcv_nxt + 100000;
        inject_to_server(tw, &nif, cport, f);
        EXPECT_EQ(nullptr, server.pcb);
        EXPECT_EQ(take_on_tick ? 1 : VESK_ERR_CLOSED, server.err) << "error callback";
        EXPECT_EQ(nullptr, tcp_tw_pcbs);
        ASSERT_NE(nullptr, tcp_active_pcbs);
        EXPECT_EQ(SYN_RCVD, tcp_active_pcbs->state) << "the new connection";
        tcp_discard(tcp_active_pcbs, false);
        loop_back = true;
        server.refuse = false;
    }
}

TEST_F(TcpLoop, NoConnectionTakesTheSegmentPoolFromTheOthers)
{
    // Stalled connections (the peer's window 0) each write until refused; one more connection
    // floods its out-of-order queue with one-byte gapped segments. Each stays within its share,
    // and a new connection still gets its SYN|ACK and queues a write of its own.
    loop_back = false;
    const vesk_addr_t dst = a4(198, 51, 100, 1);
    uint16_t next_port = 21000;
    auto open_stalled = [&](uint16_t wnd) -> tcp_pcb * {
        vesk_test::tcp_fields f;
        f.sport = next_port++;
        f.dport = 443;
        f.seq = 7000;
        f.flags = TCP_SYN;
        out.clear();
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), dst, f)), &nif);
        if (out.size() != 1 || out[0].f.flags != (TCP_SYN | TCP_ACK)) return nullptr;
        server.pcb = nullptr;
        f.flags = TCP_ACK;
        f.seq = 7001;
        f.ack = out[0].f.seq + 1;
        f.wnd = wnd;
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), dst, f)), &nif);
        return server.pcb;
    };
    const std::string chunk(536, 'w');
    std::vector<tcp_pcb *> stalled;
    for (int i = 0; i < 12; ++i) {
        tcp_pcb *p = open_stalled(0);
        ASSERT_NE(nullptr, p) << "connection " << i;
        stalled.push_back(p);
        for (int k = 0; k < 2000; ++k) {
            if (tcp_write(p, chunk.data(), uint16_t(chunk.size()), TCP_WRITE_FLAG_COPY) != VESK_OK) break;
        }
        EXPECT_LE(p->snd_queuelen, TCP_SND_QUEUELEN);
    }
    // Once the pool is down to its reserve, a connection takes at most its floor from it.
    const unsigned after_stalled = vesk_pool_available(VESK_POOL_TCP_SEGMENT);
    EXPECT_GE(after_stalled, unsigned(TCP_SEG_POOL_RESERVE) - 12u * TCP_SEG_SHARE_FLOOR);

    tcp_pcb *flood = open_stalled(0xffff);
    ASSERT_NE(nullptr, flood);
    const uint32_t base = flood->rcv_nxt;
    for (uint32_t i = 0; i < 9000; ++i) {
        vesk_test::tcp_fields f;
        f.sport = flood->remote_port;
        f.dport = 443;
        f.seq = base + 1 + 2 * i;
        f.ack = flood->snd_nxt;
        f.flags = TCP_ACK;
        f.data = {uint8_t(i)};
        ip_input(vesk_test::heap_packet(vesk_test::tcp4_segment(a4(10, 0, 0, 7), dst, f)), &nif);
    }
    EXPECT_LE(tcp_ooseq_count(flood), unsigned(TCP_OOSEQ_MAX_SEGS));
    EXPECT_GE(vesk_pool_available(VESK_POOL_TCP_SEGMENT) + TCP_SEG_SHARE_FLOOR, after_stalled);

    tcp_pcb *fresh = open_stalled(0xffff);
    ASSERT_NE(nullptr, fresh) << "a new SYN still gets its SYN|ACK";
    const std::string data = pattern_text(30000, 7);
    EXPECT_EQ(VESK_OK, tcp_write(fresh, data.data(), uint16_t(data.size()), TCP_WRITE_FLAG_COPY));
    out.clear();
    EXPECT_EQ(VESK_OK, tcp_output(fresh));
    EXPECT_FALSE(out.empty()) << "and its data leave";
}

} // namespace
