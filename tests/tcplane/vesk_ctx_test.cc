// The stack glue: one context per process, the MTU clamp, input refusals, the TCP tick driven
// from the client's clock, and a context freed with half-open connections leaving nothing that a
// new context's interface could match.
#include "tcplane/vesk_ctx.h"

#include <gtest/gtest.h>

#include <vector>

#include "tcplane/stack/tcp.h"
#include "tcplane/stack/vesk_mem.h"
#include "tests/tcplane/stack/stack_fixture.h"
#include "tests/tcplane/stack/tcp_segment_builder.h"

namespace {

using vesk_test::a4;
using vesk_test::bytes;

struct Host {
    uint64_t now_us = 1000000;
    std::vector<bytes> out;
    int accepts = 0;
    static uint64_t now(void *u) { return static_cast<Host *>(u)->now_us; }
    static int write(void *u, const uint8_t *p, size_t n)
    {
        static_cast<Host *>(u)->out.emplace_back(p, p + n);
        return 0;
    }
    static int accept(void *u, void *pcb)
    {
        ++static_cast<Host *>(u)->accepts;
        tcp_abort(static_cast<tcp_pcb *>(pcb));
        return VESK_ERR_ABORTED;
    }
};

bytes syn(uint16_t sport, uint32_t seq)
{
    vesk_test::tcp_fields f;
    f.sport = sport;
    f.dport = 443;
    f.seq = seq;
    f.flags = TCP_SYN;
    return vesk_test::tcp4_segment(a4(10, 7, 0, 2), a4(93, 184, 216, 34), f);
}

TEST(VeskCtx, SingleInstanceMtuClampAndInputRefusals)
{
    Host h;
    struct {
        uint32_t given;
        uint16_t want;
    } mtus[] = {{100, 576}, {20000, 9216}, {1400, 1400}};
    for (const auto &m : mtus) {
        vesk_ctx_t *ctx = vesk_ctx_create(Host::now, &h, Host::write, &h, m.given);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(m.want, ctx->nif.mtu);
        EXPECT_EQ(nullptr, vesk_ctx_create(Host::now, &h, Host::write, &h, 1400)) << "one context per process";
        const uint8_t b[1] = {0x45};
        EXPECT_EQ(-1, vesk_ctx_input(ctx, b, 0));
        std::vector<uint8_t> big(65536, 0x45);
        EXPECT_EQ(-1, vesk_ctx_input(ctx, big.data(), big.size()));
        vesk_ctx_free(ctx);
    }
    vesk_ctx_free(nullptr);
    vesk_test::expect_pools_full();
}

TEST(VeskCtx, TcpTickFollowsTheClientClock)
{
    Host h;
    vesk_ctx_t *ctx = vesk_ctx_create(Host::now, &h, Host::write, &h, 1400);
    ASSERT_NE(nullptr, ctx);
    vesk_ctx_set_accept(ctx, Host::accept, &h);
    EXPECT_EQ(-1, vesk_ctx_next_timeout_ms(ctx)); // no connection, no timer
    const bytes s = syn(40000, 1);
    ASSERT_EQ(0, vesk_ctx_input(ctx, s.data(), s.size()));
    ASSERT_EQ(1u, h.out.size()); // the SYN|ACK
    EXPECT_EQ(250, vesk_ctx_next_timeout_ms(ctx));
    h.now_us += 100000;
    EXPECT_EQ(150, vesk_ctx_next_timeout_ms(ctx));
    // 600 ms late: exactly one TCP tick, not two.
    h.now_us += 500000;
    EXPECT_EQ(0, vesk_ctx_next_timeout_ms(ctx));
    const uint32_t before = tcp_ticks;
    vesk_ctx_timers(ctx);
    EXPECT_LE(tcp_ticks - before, 1u);
    EXPECT_EQ(250, vesk_ctx_next_timeout_ms(ctx));
    vesk_ctx_free(ctx);
    vesk_test::expect_pools_full();
}

TEST(VeskCtx, ReconnectLeavesNoHalfOpenConnectionForTheNextContext)
{
    Host h1;
    vesk_ctx_t *ctx = vesk_ctx_create(Host::now, &h1, Host::write, &h1, 1400);
    ASSERT_NE(nullptr, ctx);
    vesk_ctx_set_accept(ctx, Host::accept, &h1);
    const bytes s = syn(40001, 500);
    ASSERT_EQ(0, vesk_ctx_input(ctx, s.data(), s.size()));
    ASSERT_EQ(1u, h1.out.size());
    const vesk_test::tcp_seen4 synack = vesk_test::parse_tcp4(h1.out[0].data(), h1.out[0].size());
    ASSERT_TRUE(synack.ok);
    ASSERT_NE(nullptr, tcp_active_pcbs);
    vesk_ctx_free(ctx);
    // Nothing of the old interface is left to match.
    EXPECT_EQ(nullptr, tcp_active_pcbs);
    EXPECT_EQ(nullptr, tcp_tw_pcbs);
    vesk_test::expect_pools_full();

    Host h2;
    ctx = vesk_ctx_create(Host::now, &h2, Host::write, &h2, 1400);
    ASSERT_NE(nullptr, ctx);
    vesk_ctx_set_accept(ctx, Host::accept, &h2);
    // The old handshake's final ACK reaches the new context: its listener answers with a RST,
    // and no lane hears of it.
    vesk_test::tcp_fields f;
    f.sport = 40001;
    f.dport = 443;
    f.seq = 501;
    f.ack = synack.f.seq + 1;
    f.flags = TCP_ACK;
    const bytes ack = vesk_test::tcp4_segment(a4(10, 7, 0, 2), a4(93, 184, 216, 34), f);
    ASSERT_EQ(0, vesk_ctx_input(ctx, ack.data(), ack.size()));
    ASSERT_EQ(1u, h2.out.size());
    const vesk_test::tcp_seen4 rst = vesk_test::parse_tcp4(h2.out[0].data(), h2.out[0].size());
    EXPECT_TRUE(rst.f.flags & TCP_RST);
    EXPECT_EQ(0, h1.accepts);
    EXPECT_EQ(0, h2.accepts);
    vesk_ctx_free(ctx);
    vesk_test::expect_pools_full();
}

} // namespace
