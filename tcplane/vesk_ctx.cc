/*
 * Connects the embedded stack to the client through one heap-allocated context that contains the
 * stack's interface. Packets enter through vesk_ctx_input, which copies them into a pktbuf;
 * packets the stack sends come back through netif_output, which flattens them for the write
 * callback. Completed handshakes reach on_accept, which passes them to the lane set by
 * vesk_ctx_set_accept and aborts them while none is set. Time comes only from the client's clock,
 * so timers advance only when vesk_ctx_timers is called.
 */
#include "tcplane/vesk_ctx.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/tcp.h"
#include "tcplane/stack/vesk_mem.h"
#include "tunnel/include/halyx.h"

namespace {

// Enforces the single instance and gives vesk_now_ms its clock. It is set before the stack is
// initialised, so the clock already works during creation.
vesk_ctx_t *g_ctx = nullptr;
// Outlives the context: vesk_init runs once per process, while tcp_init runs for each new context.
bool g_inited = false;

// The 32-bit result wraps after about 49.7 days; callers compare times by unsigned subtraction,
// which stays correct across the wrap.
uint32_t now_ms_of(const vesk_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->now == nullptr) return 0;
    return uint32_t(ctx->now(ctx->now_user) / 1000);
}

int netif_output(netif *nif, pktbuf *p)
{
    auto *ctx = static_cast<vesk_ctx_t *>(nif->state);
    if (ctx == nullptr || ctx->write == nullptr) return 0;
    // Keeps the copy within the fixed buffer below. The drop still returns 0, so the stack sees no
    // error.
    if (p->total_len > VESK_OUTPUT_MAX) {
        halyx_log(HALYX_LOG_WARN, "vesk: dropping oversized output packet (%u bytes)", unsigned(p->total_len));
        return 0;
    }
    uint8_t buf[VESK_OUTPUT_MAX];
    const uint16_t n = pktbuf_copy_out(p, buf, p->total_len, 0);
    ctx->write(ctx->write_user, buf, n);
    return 0;
}

int output_ip4(netif *nif, pktbuf *p, const vesk_addr_t *) { return netif_output(nif, p); }
int output_ip6(netif *nif, pktbuf *p, const vesk_addr_t *) { return netif_output(nif, p); }

int netif_init(netif *nif)
{
    auto *ctx = static_cast<vesk_ctx_t *>(nif->state);
    nif->name[0] = 'p';
    nif->name[1] = 'r';
    nif->output_ip4 = output_ip4;
    nif->output_ip6 = output_ip6;
    nif->mtu = ctx->mtu;
    nif->flags |= VESK_IF_ACCEPT_ANY;
    return 0;
}

int on_accept(void *arg, tcp_pcb *pcb, int err)
{
    auto *ctx = static_cast<vesk_ctx_t *>(arg);
    if (pcb == nullptr || err != VESK_OK) return VESK_OK;
    if (ctx == nullptr || ctx->accept == nullptr) {
        tcp_abort(pcb);
        return VESK_ERR_ABORTED;
    }
    const int r = ctx->accept(ctx->lane, pcb);
    // The lane has already aborted the pcb here, so it must not be touched again; any other
    // refusal is aborted below.
    if (r == VESK_ERR_ABORTED) return r;
    if (r != 0) {
        tcp_abort(pcb);
        return VESK_ERR_ABORTED;
    }
    return VESK_OK;
}

// Clearing g_ctx lets a later create succeed. Once the interface is added, callers must remove it
// first, because it lives inside the freed memory.
void undo(vesk_ctx_t *ctx)
{
    g_ctx = nullptr;
    free(ctx);
}

} // namespace

vesk_ctx_t *vesk_ctx_create(vesk_now_fn now, void *now_user, vesk_write_fn out, void *out_user, uint32_t mtu)
{
    if (g_ctx != nullptr) {
        halyx_log(HALYX_LOG_ERROR, "vesk: ctx already exists (single instance per process)");
        return nullptr;
    }
    auto *ctx = static_cast<vesk_ctx_t *>(calloc(1, sizeof(vesk_ctx_t)));
    if (ctx == nullptr) return nullptr;
    g_ctx = ctx;
    ctx->now = now;
    ctx->now_user = now_user;
    ctx->write = out;
    ctx->write_user = out_user;
    // Clamped before narrowing: 70000 becomes 9216, where a bare cast would give 4464. Must be set
    // before netif_add, whose netif_init callback reads it.
    ctx->mtu = uint16_t(mtu < VESK_CTX_MTU_MIN ? VESK_CTX_MTU_MIN : mtu > VESK_CTX_MTU_MAX ? VESK_CTX_MTU_MAX : mtu);
    if (!g_inited) {
        vesk_init();
        g_inited = true;
    }
    tcp_init();
    const vesk_addr_t ip = vesk_addr4(169, 254, 0, 1), mask = vesk_addr4(255, 255, 255, 255),
                      gw = vesk_addr4(0, 0, 0, 0);
    if (netif_add(&ctx->nif, &ip, &mask, &gw, ctx, netif_init, ip_input) == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "vesk: netif_add failed");
        undo(ctx);
        return nullptr;
    }
    netif_set_up(&ctx->nif);
    netif_set_link_up(&ctx->nif);
    netif_set_default(&ctx->nif);
    tcp_pcb *pcb = tcp_new_ip_type(VESK_ADDR_ANY);
    if (pcb == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "vesk: tcp_new_ip_type failed (pcb pool exhausted?)");
        netif_remove(&ctx->nif);
        undo(ctx);
        return nullptr;
    }
    tcp_bind_interface(pcb, &ctx->nif);
    const int r = tcp_bind(pcb, nullptr, 0);
    if (r != VESK_OK) {
        halyx_log(HALYX_LOG_ERROR, "vesk: wildcard tcp_bind failed (err=%d)", r);
        tcp_close(pcb);
        netif_remove(&ctx->nif);
        undo(ctx);
        return nullptr;
    }
    tcp_listen_pcb *l = tcp_listen(pcb, 255);
    if (l == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "vesk: tcp_listen failed (listen pcb pool exhausted?)");
        tcp_close(pcb);
        netif_remove(&ctx->nif);
        undo(ctx);
        return nullptr;
    }
    ctx->listener = l;
    tcp_set_listen_arg(l, ctx);
    tcp_set_accept_cb(l, on_accept);
    // Starting from the current time keeps the first tick from being due at once.
    ctx->last_tcp_ms = ctx->last_reass_ms = now_ms_of(ctx);
    return ctx;
}

void vesk_ctx_free(vesk_ctx_t *ctx)
{
    if (ctx == nullptr) return;
    if (tcp_active_pcbs != nullptr) {
        halyx_log(HALYX_LOG_WARN, "vesk: ctx_free with active pcbs — tcp_lane must abort flows first (or a half-open "
                                  "pre-accept SYN_RCVD pcb, which is expected/bounded)");
    }
    tcp_close_listen(ctx->listener);
    ctx->listener = nullptr;
    // Half-open and TIME_WAIT connections of this interface go with it: the next context's
    // interface gets the same index and address and must not match them.
    tcp_netif_removed(&ctx->nif);
    netif_remove(&ctx->nif);
    if (g_ctx == ctx) g_ctx = nullptr;
    free(ctx);
}

void vesk_ctx_set_accept(vesk_ctx_t *ctx, vesk_accept_fn accept, void *lane)
{
    if (ctx == nullptr) return;
    ctx->accept = accept;
    ctx->lane = lane;
}

int vesk_ctx_input(vesk_ctx_t *ctx, const uint8_t *pkt, size_t len)
{
    if (ctx == nullptr || pkt == nullptr || len == 0 || len > 65535) return -1;
    pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_NONE, uint16_t(len), PKTBUF_HEAP);
    if (p == nullptr) return -1;
    // Until input is called the pktbuf is still owned here, so a failed copy must free it.
    if (pktbuf_copy_in(p, pkt, uint16_t(len)) != VESK_OK) {
        pktbuf_free(p);
        return -1;
    }
    // The interface's input consumes the packet whatever it returns.
    return ctx->nif.input(p, &ctx->nif) == 0 ? 0 : -1;
}

void vesk_ctx_timers(vesk_ctx_t *ctx)
{
    if (ctx == nullptr) return;
    const uint32_t now = now_ms_of(ctx);
    if (tcp_active_pcbs == nullptr && tcp_tw_pcbs == nullptr) {
        // While idle the mark follows the clock, so a new connection does not inherit an overdue
        // tick.
        ctx->last_tcp_ms = now;
    } else if (now - ctx->last_tcp_ms > 249) {
        // Missed ticks are not made up: with the mark at 1000 and now at 1800, one tick runs and
        // the mark becomes 1800.
        ctx->last_tcp_ms = now;
        tcp_timer_tick();
    }
    // Independent of TCP connections, and not counted by vesk_ctx_next_timeout_ms.
    if (now - ctx->last_reass_ms > 999) {
        ctx->last_reass_ms = now;
        ip_reass_timer_tick();
    }
}

int64_t vesk_ctx_next_timeout_ms(vesk_ctx_t *ctx)
{
    if (ctx == nullptr || (tcp_active_pcbs == nullptr && tcp_tw_pcbs == nullptr)) return -1;
    // With the last tick at 1000, a call at 1100 gives 150; from 1250 it gives 0, exactly when
    // vesk_ctx_timers would tick.
    const uint32_t d = now_ms_of(ctx) - ctx->last_tcp_ms;
    return d < 250 ? int64_t(250 - d) : 0;
}

uint32_t vesk_now_ms() { return now_ms_of(g_ctx); }

void vesk_diag(const char *fmt, ...)
{
    // Longer messages are cut to 255 characters.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    halyx_log(HALYX_LOG_WARN, "vesk: %s", buf);
}
