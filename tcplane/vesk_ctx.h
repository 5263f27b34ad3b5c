// The glue between the embedded TCP/IP stack and the tunnel client: the one stack context with its
// interface ("pr", 169.254.0.1/32, accept-any), the wildcard listener that terminates every TCP
// connection arriving on it, input by copy, output handed to the client's write callback (which
// puts the packet on the TUN), and the stack's timers driven from the client's clock.
//
// One context per process at most; everything runs on the client's loop thread. Freeing the
// context also ends every control block tied to its interface (half-open connections the lane
// never accepted, TIME_WAIT), silently: a later context reuses the interface's index and address,
// and the lane those connections pointed at is gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcplane/stack/netif.h"

struct tcp_listen_pcb;

// Microseconds of the client's clock.
using vesk_now_fn = uint64_t (*)(void *user);
// Receives every IP packet the stack sends; the bytes are valid during the call only.
using vesk_write_fn = int (*)(void *user, const uint8_t *pkt, size_t len);
// The lane's accept: a new ESTABLISHED pcb (a tcp_pcb *). Non-zero refuses it (the pcb is then
// aborted unless the callback reports VESK_ERR_ABORTED, meaning it aborted the pcb itself).
using vesk_accept_fn = int (*)(void *lane, void *pcb);

inline constexpr uint16_t VESK_CTX_MTU_MIN = 576;
inline constexpr uint16_t VESK_CTX_MTU_MAX = 9216;
inline constexpr size_t VESK_OUTPUT_MAX = 9500;

struct vesk_ctx_t {
    netif nif; // first: its state points back at the context
    vesk_now_fn now;
    void *now_user;
    vesk_write_fn write;
    void *write_user;
    tcp_listen_pcb *listener;
    uint16_t mtu;
    uint32_t last_tcp_ms;
    uint32_t last_reass_ms;
    vesk_accept_fn accept;
    void *lane;
};

// vesk_ctx_create: the context, or NULL (a context exists already, memory, the interface or the
// listener could not be made; each logged at error). The MTU is clamped to 576..9216.
vesk_ctx_t *vesk_ctx_create(vesk_now_fn now, void *now_user, vesk_write_fn out, void *out_user, uint32_t mtu);
// vesk_ctx_free: NULL does nothing. The lane must have aborted its connections first.
void vesk_ctx_free(vesk_ctx_t *ctx);
void vesk_ctx_set_accept(vesk_ctx_t *ctx, vesk_accept_fn accept, void *lane);
// vesk_ctx_input: copies one IP packet into the stack. -1 for a length of 0 or above 65535, no
// memory, or a packet the interface refused; else 0.
int vesk_ctx_input(vesk_ctx_t *ctx, const uint8_t *pkt, size_t len);
// vesk_ctx_timers: call on every client tick; runs at most one TCP tick per call (every 250 ms
// while connections exist) and the reassembly timers once a second.
void vesk_ctx_timers(vesk_ctx_t *ctx);
// vesk_ctx_next_timeout_ms: milliseconds until the next TCP tick (0: due), -1 without connections.
int64_t vesk_ctx_next_timeout_ms(vesk_ctx_t *ctx);
// vesk_now_ms: the stack's millisecond clock (0 without a context or clock).
uint32_t vesk_now_ms();
// vesk_diag: logs "vesk: <text>" at warn.
void vesk_diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
