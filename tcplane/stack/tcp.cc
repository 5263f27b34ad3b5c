/*
 * Keeps the TCP control blocks of the stack: it creates, binds, connects, closes and frees them
 * and runs their timers. A pcb comes from tcp_alloc, joins the bound list in tcp_bind, and then
 * either becomes a smaller listen pcb in tcp_listen_ex or moves to the active list in tcp_connect;
 * tcp_enter_time_wait moves it on to the TIME_WAIT list, and tcp_free returns it to its pool.
 * Callbacks may close or abort pcbs in the middle of a list walk, so the timers rely on
 * tcp_active_pcbs_changed and a per-pass stamp to restart without serving a pcb twice. Times are
 * counted in tcp_ticks, which tcp_slow_timer advances and which the arithmetic here treats as 500
 * ms each.
 */
#include "tcplane/stack/tcp.h"

#include <sys/random.h>
#include <time.h>

#include <cstring>
#include <initializer_list>

#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/vesk_mem.h"

// The pools hand out elements of fixed size, so a struct that outgrew its element would write past
// the end of it; growing a struct means raising the matching size constant.
static_assert(sizeof(tcp_pcb) <= VESK_TCP_PCB_ELEM_SIZE, "tcp_pcb must fit its pool element");
static_assert(sizeof(tcp_listen_pcb) <= VESK_TCP_LISTEN_PCB_ELEM_SIZE, "tcp_listen_pcb must fit its pool element");
static_assert(sizeof(tcp_segment) <= VESK_TCP_SEGMENT_ELEM_SIZE, "tcp_segment must fit its pool element");

// A pcb links through its single next field, so it can sit on one of these lists at a time and
// must be unlinked before it is put on another.
tcp_listen_pcb *tcp_listen_pcbs = nullptr;
tcp_pcb *tcp_bound_pcbs = nullptr;
tcp_pcb *tcp_active_pcbs = nullptr;
tcp_pcb *tcp_tw_pcbs = nullptr;
uint32_t tcp_ticks = 0;
// Set when the active list is altered. A timer clears it just before a callback and tests it just
// after: when set, a saved next pointer may be stale and the walk starts again.
uint8_t tcp_active_pcbs_changed = 0;

namespace {

// Number of the current timer pass, compared with last_timer in each pcb. Both timers advance it,
// so a pcb stamped by the fast timer is still due in the slow one.
uint8_t g_timer_pass = 0;
uint8_t g_timer_ctr = 0;
// The last ephemeral port tried. new_port advances before testing, so the first port offered is
// 0xc001.
uint16_t g_port = 0xc000;
tcp_isn_fn g_isn_fn = nullptr;
bool g_secret_ready = false;
uint64_t g_secret[2];
// No value of tcp_ticks / 2 can reach 0xffffffff, so the first call of tcp_challenge_ack_allowed
// opens a fresh window.
uint32_t g_challenge_second = 0xffffffffu;
uint16_t g_challenge_count = 0;
uint32_t g_challenge_suppressed = 0;

// SipHash-2-4 (a keyed PRF) over a short message.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixes whole 8-byte words first, then one final word holding the leftover bytes with the length
// in its top byte. For the 36-byte message of isn_keyed that is four words, then 4 leftover bytes
// in the low half and 36 shifted left by 56. The empty message works too: only the final word is
// mixed.
uint64_t siphash(const uint64_t key[2], const uint8_t *m, size_t n)
{
    uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const size_t end = n - n % 8;
    for (size_t i = 0; i < end; i += 8) {
        uint64_t w;
        memcpy(&w, m + i, 8);
        v3 ^= w;
        round();
        round();
        v0 ^= w;
    }
    uint64_t last = uint64_t(n) << 56;
    for (size_t i = end; i < n; ++i) last |= uint64_t(m[i]) << (8 * (i - end));
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t isn_keyed(const vesk_addr_t *local, uint16_t lport, const vesk_addr_t *remote, uint16_t rport)
{
    // The secret is drawn once, on first use, and then kept. Changing it later would make the
    // sequence numbers of a four-tuple jump instead of advancing with the clock. A short read from
    // getrandom also takes the fallback, which XORs into whatever is already in the secret.
    if (!g_secret_ready) {
        if (getrandom(g_secret, sizeof g_secret, 0) != ssize_t(sizeof g_secret)) {
            // No entropy source: fall back to the clock and the address of the secret itself,
            // still per process, which is weaker but never predictable from the outside alone.
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            g_secret[0] ^= uint64_t(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^ uint64_t(uintptr_t(&g_secret));
            g_secret[1] ^= uint64_t(ts.tv_sec) * 0xc2b2ae3d27d4eb4fULL;
        }
        g_secret_ready = true;
    }
    // Both addresses (16 bytes each) and both ports (2 bytes each) fill the 36 bytes exactly, so
    // every part of the four-tuple influences the hash.
    uint8_t m[36];
    memcpy(m, local->addr, 16);
    memcpy(m + 16, remote->addr, 16);
    vesk_put16(m + 32, lport);
    vesk_put16(m + 34, rport);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // RFC 6528: ISN = M + F(four-tuple, secret), M a timer ticking every 4 microseconds.
    const uint64_t us = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    // The clock part grows by 250000 per second, and the sum wraps modulo 2^32, as sequence
    // numbers do.
    return uint32_t(us / 4) + uint32_t(siphash(g_secret, m, sizeof m));
}

// Looks at the port alone, whatever the address, and counts TIME_WAIT pcbs as users. This is
// stricter than the test tcp_bind applies to an explicit port.
bool port_in_use(uint16_t port)
{
    for (tcp_listen_pcb *l = tcp_listen_pcbs; l; l = l->next) {
        if (l->local_port == port) return true;
    }
    for (tcp_pcb *const *list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs}) {
        for (tcp_pcb *p = *list; p; p = p->next) {
            if (p->local_port == port) return true;
        }
    }
    return false;
}

// Tries each of the 16384 ports from 0xc000 to 0xffff at most once, continuing after the last one
// tried and wrapping to 0xc000. Returns 0 when all are taken, which callers report as
// VESK_ERR_BUF.
uint16_t new_port()
{
    for (unsigned n = 0; n < 0x4000; ++n) {
        g_port = g_port == 0xffff ? 0xc000 : uint16_t(g_port + 1);
        if (!port_in_use(g_port)) return g_port;
    }
    return 0;
}

bool addr_is_v6(const vesk_addr_t &a) { return a.type == VESK_ADDR_IP6; }

// Decides whether two local addresses may share a port. The family test comes first, so an IPv4
// wildcard and an IPv6 wildcard do not collide, while a zero address of type VESK_ADDR_ANY
// collides with both families. Within one family a zero address collides with everything, and
// otherwise the addresses must be equal.
bool addr_conflict(const vesk_addr_t &have, const vesk_addr_t &want)
{
    if (have.type != VESK_ADDR_ANY && want.type != VESK_ADDR_ANY && addr_is_v6(have) != addr_is_v6(want)) return false;
    if (vesk_addr_is_zero(have) || vesk_addr_is_zero(want)) return true;
    return addr_is_v6(want) ? vesk_addr6_eq_zoned(have, want) : vesk_addr_bytes_eq(have, want);
}

// Clears next on the removed pcb so it can be linked elsewhere. A pcb that is not on the list is
// left untouched.
void list_remove(tcp_pcb **list, tcp_pcb *pcb)
{
    for (tcp_pcb **pp = list; *pp; pp = &(*pp)->next) {
        if (*pp == pcb) {
            *pp = pcb->next;
            pcb->next = nullptr;
            return;
        }
    }
}

// Besides unlinking, tcp_pcb_remove purges the queues, sets the state to CLOSED and zeroes
// local_port. A caller that needs the old state or port afterwards must save them first, as
// tcp_discard does.
void active_remove(tcp_pcb *pcb)
{
    tcp_pcb_remove(&tcp_active_pcbs, pcb);
    tcp_active_pcbs_changed = 1;
}

void tw_register(tcp_pcb *pcb)
{
    pcb->next = tcp_tw_pcbs;
    tcp_tw_pcbs = pcb;
}

// The pcb with the longest inactivity in state `s` on `list` (a tie goes to the later one).
tcp_pcb *oldest_in(tcp_pcb *list, tcp_state s)
{
    tcp_pcb *best = nullptr;
    uint32_t inactivity = 0;
    for (tcp_pcb *p = list; p; p = p->next) {
        // CLOSED serves as "any state" here; tcp_alloc passes it to search the TIME_WAIT list.
        if (s != CLOSED && p->state != s) continue;
        // The unsigned difference stays right when tcp_ticks wraps: a tmr of 0xfffffffe at tick 3
        // gives an inactivity of 5.
        if (best == nullptr || tcp_ticks - p->tmr >= inactivity) {
            best = p;
            inactivity = tcp_ticks - p->tmr;
        }
    }
    return best;
}

// Frees a pcb in TIME_WAIT. An application that still holds it (it never closed its receive
// side: a shutdown of the send side only, or a FIN it refused) hears of it through the error
// callback, so that no old handle reaches a freed or reused control block.
void tw_free(tcp_pcb *pcb)
{
    list_remove(&tcp_tw_pcbs, pcb);
    // The callback and its argument are read before tcp_free, because the element may be reused as
    // soon as it is back in the pool.
    tcp_err_fn errf = (pcb->flags & TF_RXCLOSED) ? nullptr : pcb->errf;
    void *arg = pcb->callback_arg;
    tcp_free(pcb);
    if (errf != nullptr) errf(arg, VESK_ERR_CLOSED);
}

// Clearing errf first keeps tcp_discard from calling the application, and the false argument
// suppresses the RST.
void kill_silently(tcp_pcb *pcb)
{
    pcb->errf = nullptr;
    tcp_discard(pcb, false);
}

// The state moves only once the FIN is queued, so on failure the pcb is unchanged and the call can
// be repeated; callers record VESK_ERR_NOMEM in TF_CLOSEPEND for that. From CLOSE_WAIT the peer's
// FIN is already in, so only its last ACK is awaited; from the other states the peer's FIN is
// still to come.
int queue_fin_and_close(tcp_pcb *pcb)
{
    const int r = tcp_queue_fin(pcb);
    if (r != VESK_OK) return r;
    pcb->state = pcb->state == CLOSE_WAIT ? LAST_ACK : FIN_WAIT_1;
    tcp_output(pcb);
    return VESK_OK;
}

} // namespace

void tcp_init()
{
    // Registered by address, so the table is static and outlives this call. The third hook, used
    // when packet buffers run short, drops the out-of-order queue of the first active pcb that has
    // one and stops there.
    static const vesk_tcp_hooks_t hooks{tcp_input, tcp_netif_addr_changed, [] {
                                            for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
                                                if (p->ooseq != nullptr) {
                                                    tcp_out_of_order_free(p);
                                                    return;
                                                }
                                            }
                                        }};
    vesk_tcp_set_hooks(&hooks);
}

void tcp_set_isn_fn(tcp_isn_fn fn) { g_isn_fn = fn; }

uint32_t tcp_next_isn(const vesk_addr_t *local, uint16_t lport, const vesk_addr_t *remote, uint16_t rport)
{
    return g_isn_fn != nullptr ? g_isn_fn(local, lport, remote, rport) : isn_keyed(local, lport, remote, rport);
}

// Grants at most TCP_CHALLENGE_ACKS_PER_SECOND calls in each window of two slow ticks, over all
// connections together. Asking uses up the budget, so call it only when an ACK would really be
// sent. Refusals are counted for tcp_challenge_acks_suppressed.
bool tcp_challenge_ack_allowed()
{
    const uint32_t second = tcp_ticks / 2;
    if (second != g_challenge_second) {
        g_challenge_second = second;
        g_challenge_count = 0;
    }
    if (g_challenge_count >= TCP_CHALLENGE_ACKS_PER_SECOND) {
        ++g_challenge_suppressed;
        return false;
    }
    ++g_challenge_count;
    return true;
}

uint32_t tcp_challenge_acks_suppressed() { return g_challenge_suppressed; }

// When the pool is empty this frees room in steps and retries after each one: pending closes are
// attempted again, then the longest idle TIME_WAIT pcb goes, then one in LAST_ACK, then one in
// CLOSING, and last an active pcb of lower priority. Only that last step sends a RST. Error
// callbacks of the victims may run inside this call. NULL when every step fails.
tcp_pcb *tcp_alloc(uint8_t prio)
{
    auto *pcb = static_cast<tcp_pcb *>(vesk_pool_alloc(VESK_POOL_TCP_PCB));
    if (pcb == nullptr) {
        for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
            if (p->flags & TF_CLOSEPEND) {
                // The flag is cleared before the attempt and put back only when memory is still
                // short, so a FIN that got queued is not queued again by the fast timer.
                p->flags &= uint16_t(~TF_CLOSEPEND);
                if (queue_fin_and_close(p) == VESK_ERR_NOMEM) p->flags |= TF_CLOSEPEND;
            }
        }
        pcb = static_cast<tcp_pcb *>(vesk_pool_alloc(VESK_POOL_TCP_PCB));
    }
    if (pcb == nullptr) {
        if (tcp_pcb *tw = oldest_in(tcp_tw_pcbs, CLOSED)) tcp_discard(tw, false);
        pcb = static_cast<tcp_pcb *>(vesk_pool_alloc(VESK_POOL_TCP_PCB));
    }
    for (tcp_state s : {LAST_ACK, CLOSING}) {
        if (pcb != nullptr) break;
        if (tcp_pcb *old = oldest_in(tcp_active_pcbs, s)) tcp_discard(old, false);
        pcb = static_cast<tcp_pcb *>(vesk_pool_alloc(VESK_POOL_TCP_PCB));
    }
    if (pcb == nullptr && prio != 0) {
        // A victim must have a strictly lower priority than the limit, so a new pcb of priority 64
        // can displace one of 63 but not of 64. The cap means pcbs of priority 127 and above are
        // not displaced here. Among victims of equal priority the longest idle one goes.
        const uint8_t limit = prio < 127 ? prio : 127;
        tcp_pcb *victim = nullptr;
        for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
            if (p->prio >= limit) continue;
            if (victim == nullptr || p->prio < victim->prio ||
                (p->prio == victim->prio && tcp_ticks - p->tmr >= tcp_ticks - victim->tmr)) {
                victim = p;
            }
        }
        if (victim != nullptr) tcp_abort(victim);
        pcb = static_cast<tcp_pcb *>(vesk_pool_alloc(VESK_POOL_TCP_PCB));
    }
    if (pcb == nullptr) return nullptr;
    memset(static_cast<void *>(pcb), 0, sizeof *pcb);
    pcb->prio = prio;
    pcb->ttl = 255;
    // Stamped as already served, so a pcb created by a callback in the middle of a timer pass
    // first gets its turn in the next pass.
    pcb->last_timer = g_timer_pass;
    pcb->tmr = tcp_ticks;
    // A negative rtime means the retransmission timer is stopped; the slow timer advances it only
    // from 0 upward.
    pcb->rtime = -1;
    pcb->mss = TCP_MSS_INITIAL;
    pcb->sv = 6;
    // In slow ticks: 6 ticks are 3 seconds, used until a round trip has been measured.
    pcb->rto = 6;
    pcb->snd_buf = TCP_SND_BUF;
    pcb->recv = tcp_recv_default;
    // In milliseconds, unlike the tick-based fields: 7200000 / 500 gives 14400 slow ticks, or two
    // hours.
    pcb->keep_idle = 7200000;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND;
    pcb->cwnd = 1;
    pcb->ssthresh = 0x200000;
    return pcb;
}

tcp_pcb *tcp_new_ip_type(uint8_t type)
{
    tcp_pcb *pcb = tcp_alloc(64);
    if (pcb != nullptr) pcb->local_ip.type = pcb->remote_ip.type = type;
    return pcb;
}

tcp_pcb *tcp_new_ipv4() { return tcp_new_ip_type(VESK_ADDR_IP4); }

void tcp_bind_interface(tcp_pcb *pcb, const netif *nif)
{
    if (pcb != nullptr) pcb->netif_idx = nif != nullptr ? netif_index(nif) : 0;
}

int tcp_bind(tcp_pcb *pcb, const vesk_addr_t *addr, uint16_t port)
{
    if (pcb == nullptr) return VESK_ERR_BADARG;
    // A pcb tied to an interface cannot bind while another pcb has claimed that whole interface
    // through wildcard_if.
    if (pcb->netif_idx != 0) {
        for (tcp_listen_pcb *l = tcp_listen_pcbs; l; l = l->next) {
            if (l->wildcard_if == pcb->netif_idx) return VESK_ERR_INUSE;
        }
        for (tcp_pcb *const *list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs}) {
            for (tcp_pcb *p = *list; p; p = p->next) {
                if (p->wildcard_if == pcb->netif_idx) return VESK_ERR_INUSE;
            }
        }
    }
    if (pcb->state != CLOSED) return VESK_ERR_BADVAL;
    // Binds to the interface as a whole, with no address or port. local_port stays 0 in this case,
    // which is why the unlinking code elsewhere tests wildcard_if as well as local_port to tell
    // whether a pcb is on the bound list.
    if (addr == nullptr && port == 0 && pcb->netif_idx != 0) {
        const netif *nif = netif_by_index(pcb->netif_idx);
        if (nif != nullptr && (nif->flags & VESK_IF_ACCEPT_ANY)) {
            pcb->wildcard_if = pcb->netif_idx;
            pcb->next = tcp_bound_pcbs;
            tcp_bound_pcbs = pcb;
            return VESK_OK;
        }
    }
    vesk_addr_t a{};
    if (addr != nullptr) a = *addr;
    // A scoped IPv6 address given without a zone takes that of the interface it routes to. This is
    // done before the conflict checks, which compare zones, and without a route the zone stays 0.
    if (a.type == VESK_ADDR_IP6 && ip6_addr_needs_zone(&a) && a.zone == 0) {
        if (const netif *n = ip6_route(nullptr, &a)) a.zone = netif_index(n);
    }
    if (port == 0) {
        // new_port returns a port that no pcb uses on any address, so the address conflict checks
        // below are needed only for a port chosen by the caller.
        port = new_port();
        if (port == 0) return VESK_ERR_BUF;
    } else {
        for (tcp_listen_pcb *l = tcp_listen_pcbs; l; l = l->next) {
            if (l->local_port == port && addr_conflict(l->local_ip, a)) return VESK_ERR_INUSE;
        }
        for (tcp_pcb *const *list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs}) {
            for (tcp_pcb *p = *list; p; p = p->next) {
                if (p->local_port == port && addr_conflict(p->local_ip, a)) return VESK_ERR_INUSE;
            }
        }
    }
    // A zero address of the pcb's own type, or no address, keeps local_ip as it was, including the
    // type set at creation. A zero address of another type does replace it, so binding an IPv4 pcb
    // to the VESK_ADDR_ANY wildcard widens it to both families.
    if (!(vesk_addr_is_zero(a) && (addr == nullptr || a.type == pcb->local_ip.type))) pcb->local_ip = a;
    pcb->local_port = port;
    pcb->next = tcp_bound_pcbs;
    tcp_bound_pcbs = pcb;
    return VESK_OK;
}

tcp_listen_pcb *tcp_listen(tcp_pcb *pcb, uint8_t backlog) { return tcp_listen_ex(pcb, backlog, nullptr); }

// On success the pcb passed in is freed and only the returned listen pcb may be used; callback
// argument, options, address and port are carried over. On failure the result is NULL, the reason
// goes to err when given, and the caller still owns the old pcb unchanged.
tcp_listen_pcb *tcp_listen_ex(tcp_pcb *pcb, uint8_t, int *err)
{
    int e = VESK_OK;
    tcp_listen_pcb *l = nullptr;
    if (pcb == nullptr) {
        e = VESK_ERR_BADARG;
    } else if (pcb->state != CLOSED) {
        e = VESK_ERR_CLOSED;
    } else if ((l = static_cast<tcp_listen_pcb *>(vesk_pool_alloc(VESK_POOL_TCP_LISTEN_PCB))) == nullptr) {
        e = VESK_ERR_NOMEM;
    } else {
        memset(static_cast<void *>(l), 0, sizeof *l);
        l->callback_arg = pcb->callback_arg;
        l->local_port = pcb->local_port;
        l->state = LISTEN;
        l->prio = pcb->prio;
        l->wildcard_if = pcb->wildcard_if;
        l->netif_idx = pcb->netif_idx;
        l->so_options = pcb->so_options;
        l->tos = pcb->tos;
        l->ttl = pcb->ttl;
        l->local_ip = pcb->local_ip;
        l->remote_ip.type = pcb->local_ip.type;
        // Unlinking has to come before tcp_free, which leaves the lists alone; otherwise the bound
        // list would point into the pool.
        if (pcb->local_port != 0 || pcb->wildcard_if != 0) list_remove(&tcp_bound_pcbs, pcb);
        tcp_free(pcb);
        // Until tcp_set_accept_cb installs a callback, the default aborts the connections it is
        // given.
        l->accept = tcp_accept_default;
        l->next = tcp_listen_pcbs;
        tcp_listen_pcbs = l;
    }
    if (err != nullptr) *err = e;
    return l;
}

// An interface set through tcp_bind_interface overrides the routing tables. The result can be
// NULL, which tcp_connect reports as VESK_ERR_ROUTE.
netif *tcp_route(const tcp_pcb *pcb)
{
    if (pcb->netif_idx != 0) return netif_by_index(pcb->netif_idx);
    if (pcb->remote_ip.type == VESK_ADDR_IP6) return ip6_route(&pcb->local_ip, &pcb->remote_ip);
    return ip4_route(&pcb->remote_ip);
}

// Fills in the source address, port and sequence numbers, queues the SYN and only then changes
// state and list. A failure before that point leaves the pcb CLOSED and on the list it was on,
// although remote address and port are already overwritten. VESK_OK means only that the attempt
// has begun.
int tcp_connect(tcp_pcb *pcb, const vesk_addr_t *addr, uint16_t port, tcp_connected_fn connected)
{
    if (pcb == nullptr || addr == nullptr) return VESK_ERR_BADARG;
    if (pcb->state != CLOSED) return VESK_ERR_CONNECTED;
    pcb->remote_ip = *addr;
    pcb->remote_port = port;
    netif *nif = tcp_route(pcb);
    if (nif == nullptr) return VESK_ERR_ROUTE;
    if (vesk_addr_is_zero(pcb->local_ip)) {
        if (addr->type == VESK_ADDR_IP6) {
            const vesk_addr_t *src = ip6_pick_source(nif, addr);
            if (src == nullptr) return VESK_ERR_ROUTE;
            pcb->local_ip = *src;
        } else {
            pcb->local_ip = nif->ip4_addr;
        }
    }
    pcb->local_ip.type = pcb->remote_ip.type = addr->type;
    // Zero here means the port is picked by this call, so it is given back when the SYN cannot be
    // queued.
    const uint16_t old_port = pcb->local_port;
    if (pcb->local_port == 0) {
        pcb->local_port = new_port();
        if (pcb->local_port == 0) return VESK_ERR_BUF;
    }
    const uint32_t iss = tcp_next_isn(&pcb->local_ip, pcb->local_port, &pcb->remote_ip, port);
    pcb->rcv_nxt = 0;
    pcb->snd_nxt = iss;
    // The SYN itself occupies sequence number iss, so everything before it counts as acknowledged:
    // with iss 1000, lastack is 999 and an ACK of 1001 covers the SYN.
    pcb->lastack = pcb->snd_wl2 = pcb->snd_lbb = iss - 1;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND;
    pcb->rcv_ann_right_edge = pcb->rcv_nxt;
    pcb->snd_wnd = TCP_WND_SCALED_MAX;
    pcb->mss = tcp_effective_mss(TCP_MSS_INITIAL, nif, &pcb->remote_ip);
    pcb->cwnd = 1;
    pcb->connected = connected;
    const int r = tcp_queue_flags(pcb, TCP_SYN);
    if (r != VESK_OK) {
        if (old_port == 0) pcb->local_port = 0;
        return r;
    }
    pcb->state = SYN_SENT;
    if (old_port != 0) list_remove(&tcp_bound_pcbs, pcb);
    pcb->next = tcp_active_pcbs;
    tcp_active_pcbs = pcb;
    tcp_active_pcbs_changed = 1;
    tcp_output(pcb);
    return VESK_OK;
}

void tcp_set_arg(tcp_pcb *pcb, void *arg)
{
    if (pcb != nullptr) pcb->callback_arg = arg;
}
void tcp_set_listen_arg(tcp_listen_pcb *lpcb, void *arg)
{
    if (lpcb != nullptr) lpcb->callback_arg = arg;
}
void tcp_set_recv_cb(tcp_pcb *pcb, tcp_recv_fn fn)
{
    if (pcb != nullptr) pcb->recv = fn;
}
void tcp_set_sent_cb(tcp_pcb *pcb, tcp_sent_fn fn)
{
    if (pcb != nullptr) pcb->sent = fn;
}
void tcp_set_err_cb(tcp_pcb *pcb, tcp_err_fn fn)
{
    if (pcb != nullptr) pcb->errf = fn;
}
void tcp_set_accept_cb(tcp_listen_pcb *lpcb, tcp_accept_fn fn)
{
    if (lpcb != nullptr && lpcb->state == LISTEN) lpcb->accept = fn;
}
// The interval counts slow ticks: 4 polls about every two seconds, and both 0 and 1 poll on each
// tick.
void tcp_set_poll_cb(tcp_pcb *pcb, tcp_poll_fn fn, uint8_t interval)
{
    if (pcb == nullptr) return;
    pcb->poll = fn;
    pcb->pollinterval = interval;
}
void tcp_set_prio(tcp_pcb *pcb, uint8_t prio)
{
    if (pcb != nullptr) pcb->prio = prio;
}

const char *tcp_state_name(tcp_state s)
{
    // Indexed by the numeric state, so the order must follow the tcp_state enum.
    static const char *const names[] = {"CLOSED",     "LISTEN",     "SYN_SENT",   "SYN_RCVD", "ESTABLISHED", "FIN_WAIT_1",
                                        "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",    "LAST_ACK", "TIME_WAIT"};
    return s <= TIME_WAIT ? names[s] : "?";
}

int tcp_get_endpoint(const tcp_pcb *pcb, bool local, vesk_addr_t *addr, uint16_t *port)
{
    if (pcb == nullptr) return VESK_ERR_BADVAL;
    if (addr != nullptr) *addr = local ? pcb->local_ip : pcb->remote_ip;
    if (port != nullptr) *port = local ? pcb->local_port : pcb->remote_port;
    return VESK_OK;
}

// Moves the announced window forward only when its right edge gains at least one mss, and returns
// the gain. With rcv_nxt 1000, rcv_wnd 5000, mss 1460 and an announced edge of 4000, the new edge
// 6000 passes 5460: it announces 5000 and returns 2000. With an announced edge of 5000 it would
// stay there, announcing 4000 and returning 0. The edge is not pulled back, since the peer may
// already have sent up to it.
uint32_t tcp_update_announced_window(tcp_pcb *pcb)
{
    const uint32_t edge = pcb->rcv_nxt + pcb->rcv_wnd;
    if (tcp_seq_geq(edge, pcb->rcv_ann_right_edge + pcb->mss)) {
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        return edge - pcb->rcv_ann_right_edge;
    }
    pcb->rcv_ann_wnd = tcp_seq_gt(pcb->rcv_ann_right_edge, pcb->rcv_nxt) ? pcb->rcv_ann_right_edge - pcb->rcv_nxt : 0;
    return 0;
}

// The application calls this for received bytes it has finished with; without it the window stays
// shrunk and tcp_close takes the data for unread.
void tcp_rx_consumed(tcp_pcb *pcb, uint16_t len)
{
    if (pcb == nullptr || pcb->state == LISTEN) return;
    const uint32_t max = (pcb->flags & TF_WND_SCALE) ? TCP_WND_SCALED_MAX : TCP_WND;
    const uint32_t w = pcb->rcv_wnd + len;
    // Clamps to the maximum both when too much is credited and when the 32-bit sum wraps.
    pcb->rcv_wnd = (w < pcb->rcv_wnd || w > max) ? max : w;
    // An ACK is forced only for a sizeable gain, so that many small reads do not each produce a
    // window update.
    if (tcp_update_announced_window(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
        pcb->flags |= TF_ACK_NOW;
        tcp_output(pcb);
    }
}

// Limits mss to what fits one packet: 40 bytes go to the IPv4 and TCP headers, 60 with IPv6, so an
// MTU of 1500 gives at most 1460 or 1440. An unknown MTU (0) leaves mss as it is, and an MTU no
// larger than the headers gives 0.
uint16_t tcp_effective_mss(uint16_t mss, const netif *nif, const vesk_addr_t *remote)
{
    uint16_t mtu = 0, overhead = 40;
    if (remote != nullptr && remote->type == VESK_ADDR_IP6) {
        mtu = nd_destination_mtu(remote, nif);
        overhead = 60;
    } else if (nif != nullptr) {
        mtu = nif->mtu;
    }
    if (mtu == 0) return mss;
    if (mtu <= overhead) return 0;
    return mss < mtu - overhead ? mss : uint16_t(mtu - overhead);
}

// Used while the application has no receive callback: data are credited back to the window and
// dropped, and the end of the stream (no buffer, no error) closes the pcb.
int tcp_recv_default(void *, tcp_pcb *pcb, pktbuf *p, int err)
{
    if (pcb == nullptr) return VESK_ERR_BADARG;
    if (p != nullptr) {
        tcp_rx_consumed(pcb, p->total_len);
        pktbuf_free(p);
    } else if (err == VESK_OK) {
        return tcp_close(pcb);
    }
    return VESK_OK;
}

// VESK_ERR_ABORTED tells the caller that the pcb is gone and must not be touched again.
int tcp_accept_default(void *, tcp_pcb *pcb, int)
{
    if (pcb != nullptr) tcp_abort(pcb);
    return VESK_ERR_ABORTED;
}

void tcp_segment_free(tcp_segment *seg)
{
    if (seg == nullptr) return;
    pktbuf_free(seg->p);
    vesk_pool_free(VESK_POOL_TCP_SEGMENT, seg);
}

void tcp_segments_free(tcp_segment *seg)
{
    while (seg != nullptr) {
        tcp_segment *n = seg->next;
        tcp_segment_free(seg);
        seg = n;
    }
}

// The payload is shared, not duplicated, and the extra hold lets both segments be freed
// independently. The next pointer is copied as well, so the caller must relink the copy.
tcp_segment *tcp_segment_copy(const tcp_segment *seg)
{
    auto *c = static_cast<tcp_segment *>(vesk_pool_alloc(VESK_POOL_TCP_SEGMENT));
    if (c == nullptr) return nullptr;
    *c = *seg;
    pktbuf_ref(c->p);
    return c;
}

unsigned tcp_ooseq_count(const tcp_pcb *pcb)
{
    unsigned n = 0;
    for (const tcp_segment *s = pcb->ooseq; s != nullptr; s = s->next) ++n;
    return n;
}

// A connection may always hold up to TCP_SEG_SHARE_FLOOR segments, counting queued and
// out-of-order ones. Beyond that, the request must leave TCP_SEG_POOL_RESERVE segments in the
// pool, so one busy connection cannot starve the others.
bool tcp_segment_share_ok(const tcp_pcb *pcb, unsigned more)
{
    const unsigned held = unsigned(pcb->snd_queuelen) + tcp_ooseq_count(pcb);
    if (held + more <= TCP_SEG_SHARE_FLOOR) return true;
    return vesk_pool_available(VESK_POOL_TCP_SEGMENT) >= TCP_SEG_POOL_RESERVE + more;
}

void tcp_out_of_order_free(tcp_pcb *pcb)
{
    tcp_segments_free(pcb->ooseq);
    pcb->ooseq = nullptr;
    // The SACK ranges describe the data just released and would otherwise report bytes that are no
    // longer held.
    memset(pcb->rcv_sacks, 0, sizeof pcb->rcv_sacks);
}

// Empties all queues and stops the retransmission timer, but leaves state and list membership
// alone. It does nothing in TIME_WAIT, where refused data must stay available for redelivery.
void tcp_pcb_purge(tcp_pcb *pcb)
{
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT) return;
    if (pcb->refused_data != nullptr) {
        pktbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
    tcp_out_of_order_free(pcb);
    pcb->rtime = -1;
    tcp_segments_free(pcb->unsent);
    tcp_segments_free(pcb->unacked);
    pcb->unsent = pcb->unacked = nullptr;
    pcb->unsent_oversize = 0;
}

void tcp_pcb_remove(tcp_pcb **list, tcp_pcb *pcb)
{
    list_remove(list, pcb);
    tcp_pcb_purge(pcb);
    // A delayed ACK still owed goes out now, while state and local port are intact; both are
    // cleared right after.
    if (pcb->state != TIME_WAIT && pcb->state != LISTEN && (pcb->flags & TF_ACK_DELAY)) {
        pcb->flags |= TF_ACK_NOW;
        tcp_output(pcb);
    }
    pcb->state = CLOSED;
    pcb->local_port = 0;
}

// Neither unlinks the pcb nor tells the application; the caller must have taken it off its list.
void tcp_free(tcp_pcb *pcb)
{
    // A pcb can still hold received data here: data refused by the application in the segment
    // that moved the pcb to TIME_WAIT stays with it until it is freed.
    pktbuf_free(pcb->refused_data);
    tcp_segments_free(pcb->ooseq);
    tcp_segments_free(pcb->unsent);
    tcp_segments_free(pcb->unacked);
    vesk_pool_free(VESK_POOL_TCP_PCB, pcb);
}

int tcp_close_listen(tcp_listen_pcb *l)
{
    if (l == nullptr) return VESK_ERR_BADARG;
    // Pcbs on these lists may still point back to this listener; the pointers are cleared before
    // its memory returns to the pool.
    for (tcp_pcb *const *list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs}) {
        for (tcp_pcb *p = *list; p; p = p->next) {
            if (p->listener == l) p->listener = nullptr;
        }
    }
    for (tcp_listen_pcb **pp = &tcp_listen_pcbs; *pp; pp = &(*pp)->next) {
        if (*pp == l) {
            *pp = l->next;
            break;
        }
    }
    vesk_pool_free(VESK_POOL_TCP_LISTEN_PCB, l);
    return VESK_OK;
}

int tcp_close(tcp_pcb *pcb)
{
    if (pcb == nullptr) return VESK_ERR_BADARG;
    if (pcb->state == LISTEN) return tcp_close_listen(reinterpret_cast<tcp_listen_pcb *>(pcb));
    pcb->flags |= TF_RXCLOSED;
    // Delivered bytes shrink rcv_wnd until tcp_rx_consumed credits them, so anything short of the
    // full window means the application has not consumed all it was given.
    const uint32_t max = (pcb->flags & TF_WND_SCALE) ? TCP_WND_SCALED_MAX : TCP_WND;
    if ((pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
        (pcb->refused_data != nullptr || pcb->rcv_wnd != max)) {
        // RFC 9293 3.10.4: closing with unread data aborts with RST.
        tcp_send_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
                     pcb->remote_port);
        tcp_pcb_purge(pcb);
        active_remove(pcb);
        // When the pcb is the one input is working on, it is only marked closed, because input
        // still uses it after the callback returns.
        if (tcp_input_pcb == pcb) {
            tcp_input_mark_closed();
        } else {
            tcp_free(pcb);
        }
        return VESK_OK;
    }
    switch (pcb->state) {
    case CLOSED:
        if (pcb->local_port != 0 || pcb->wildcard_if != 0) list_remove(&tcp_bound_pcbs, pcb);
        tcp_free(pcb);
        return VESK_OK;
    case SYN_SENT:
        active_remove(pcb);
        tcp_free(pcb);
        return VESK_OK;
    case SYN_RCVD:
    case ESTABLISHED:
    case CLOSE_WAIT: {
        const int r = queue_fin_and_close(pcb);
        // Reported as success because the close is only postponed: the fast timer retries while
        // TF_CLOSEPEND is set. The caller must treat the pcb as closed.
        if (r == VESK_ERR_NOMEM) {
            pcb->flags |= TF_CLOSEPEND;
            return VESK_OK;
        }
        return r;
    }
    // In the remaining states there is no FIN to queue; TF_RXCLOSED, set above, records that the
    // application has let go.
    default:
        return VESK_OK;
    }
}

// Closing both sides is tcp_close, after which the pcb may be gone. Closing only the receive side
// drops data waiting for redelivery; closing only the send side queues a FIN, and the application
// keeps receiving.
int tcp_shutdown(tcp_pcb *pcb, bool shut_rx, bool shut_tx)
{
    if (pcb == nullptr) return VESK_ERR_BADARG;
    if (pcb->state == LISTEN) return VESK_ERR_NOTCONN;
    if (shut_rx) {
        pcb->flags |= TF_RXCLOSED;
        if (shut_tx) return tcp_close(pcb);
        if (pcb->refused_data != nullptr) {
            pktbuf_free(pcb->refused_data);
            pcb->refused_data = nullptr;
        }
    }
    if (shut_tx) {
        if (pcb->state != SYN_RCVD && pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) return VESK_ERR_NOTCONN;
        const int r = queue_fin_and_close(pcb);
        if (r == VESK_ERR_NOMEM) {
            pcb->flags |= TF_CLOSEPEND;
            return VESK_OK;
        }
        return r;
    }
    return VESK_OK;
}

void tcp_abort(tcp_pcb *pcb) { tcp_discard(pcb, true); }

// Drops the connection at once, whatever its state, and reports VESK_ERR_ABORTED through the error
// callback; a pcb in TIME_WAIT goes through tw_free and reports VESK_ERR_CLOSED instead. The pcb
// is invalid on return.
void tcp_discard(tcp_pcb *pcb, bool send_rst)
{
    if (pcb == nullptr) return;
    if (pcb->state == TIME_WAIT) {
        tw_free(pcb);
        return;
    }
    tcp_err_fn errf = pcb->errf;
    void *arg = pcb->callback_arg;
    // Saved before active_remove, which zeroes local_port and sets the state to CLOSED; the RST
    // below needs the original values.
    const uint32_t seqno = pcb->snd_nxt, ackno = pcb->rcv_nxt;
    const uint16_t lport = pcb->local_port;
    const bool was_closed = pcb->state == CLOSED;
    if (was_closed) {
        if (pcb->local_port != 0 || pcb->wildcard_if != 0) list_remove(&tcp_bound_pcbs, pcb);
    } else {
        active_remove(pcb);
    }
    tcp_segments_free(pcb->unacked);
    tcp_segments_free(pcb->unsent);
    tcp_out_of_order_free(pcb);
    pcb->unacked = pcb->unsent = nullptr;
    if (pcb->refused_data != nullptr) {
        pktbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
    if (!was_closed && send_rst) {
        tcp_send_rst(pcb, seqno, ackno, &pcb->local_ip, &pcb->remote_ip, lport, pcb->remote_port);
    }
    if (tcp_input_pcb == pcb) {
        // The pcb under input is freed when input ends; it only records the abort here.
        tcp_input_pcb = nullptr;
    }
    tcp_free(pcb);
    // Called last, with the pcb already freed, so the callback gets only its own argument and may
    // open new connections.
    if (errf != nullptr) errf(arg, VESK_ERR_ABORTED);
}

// Offers refused data again until it is all taken or refused once more. VESK_ERR_ABORTED means the
// pcb no longer exists, and VESK_ERR_PENDING that data remain queued.
int tcp_redeliver_refused(tcp_pcb *pcb)
{
    while (pcb->refused_data != nullptr) {
        pktbuf *part = pcb->refused_data;
        pktbuf *rest = nullptr;
        // Refused data may have grown beyond 0xffff bytes, more than total_len can express, so it
        // is handed over in pieces.
        pktbuf_split_oversize(part, &rest);
        const bool fin = (part->flags & PKTBUF_FLAG_FIN_OWED) != 0;
        // Detached before the callback: if the callback closes the pcb, the piece it now owns must
        // be neither counted as unread nor freed a second time.
        pcb->refused_data = nullptr;
        tcp_recv_fn fn = pcb->recv != nullptr ? pcb->recv : tcp_recv_default;
        const int r = fn(pcb->callback_arg, pcb, part, VESK_OK);
        // The callback aborted the pcb, so only the local remainder is released and no field of
        // the pcb is read.
        if (r == VESK_ERR_ABORTED) {
            pktbuf_free(rest);
            return r;
        }
        if (r != VESK_OK) {
            if (rest != nullptr) pktbuf_append(part, rest);
            pcb->refused_data = part;
            return VESK_ERR_PENDING;
        }
        pcb->refused_data = rest;
        if (fin && rest == nullptr) {
            const uint32_t max = (pcb->flags & TF_WND_SCALE) ? TCP_WND_SCALED_MAX : TCP_WND;
            // A FIN takes one sequence number and so one byte of window. Without this credit the
            // window would stay one short, and tcp_close would answer an orderly end of stream
            // with a RST.
            if (pcb->rcv_wnd != max) ++pcb->rcv_wnd;
            if (fn(pcb->callback_arg, pcb, nullptr, VESK_OK) == VESK_ERR_ABORTED) return VESK_ERR_ABORTED;
        } else if (fin && rest != nullptr) {
            // The FIN is signalled after the last byte, so the mark moves on to the remainder
            // until nothing is left.
            rest->flags |= PKTBUF_FLAG_FIN_OWED;
        }
    }
    return VESK_OK;
}

// Connections and bound pcbs on the old address are aborted, since their peers know them by it.
// Listeners have no peer yet and are moved to the new address, unless there is none.
void tcp_netif_addr_changed(const vesk_addr_t *old_addr, const vesk_addr_t *new_addr)
{
    if (old_addr == nullptr || vesk_addr_is_zero(*old_addr)) return;
    for (tcp_pcb **list : {&tcp_active_pcbs, &tcp_bound_pcbs}) {
        for (tcp_pcb *p = *list; p;) {
            tcp_pcb *n = p->next;
            if (vesk_addr_bytes_eq(p->local_ip, *old_addr) && p->local_ip.zone == old_addr->zone) tcp_abort(p);
            p = n;
        }
    }
    if (new_addr != nullptr && !vesk_addr_is_zero(*new_addr)) {
        for (tcp_listen_pcb *l = tcp_listen_pcbs; l; l = l->next) {
            if (vesk_addr_bytes_eq(l->local_ip, *old_addr)) l->local_ip = *new_addr;
        }
    }
}

// With the interface gone, its pcbs are dropped without a RST or an error callback, and its
// listeners are closed.
void tcp_netif_removed(const netif *nif)
{
    if (nif == nullptr) return;
    const uint8_t idx = netif_index(nif);
    for (tcp_pcb **list : {&tcp_active_pcbs, &tcp_bound_pcbs, &tcp_tw_pcbs}) {
        for (tcp_pcb *p = *list; p;) {
            tcp_pcb *n = p->next;
            if (p->netif_idx == idx || p->wildcard_if == idx) kill_silently(p);
            p = n;
        }
    }
    for (tcp_listen_pcb *l = tcp_listen_pcbs; l;) {
        tcp_listen_pcb *n = l->next;
        if (l->netif_idx == idx || l->wildcard_if == idx) tcp_close_listen(l);
        l = n;
    }
}

void tcp_timer_tick()
{
    tcp_fast_timer();
    // The counter is odd on every second call, starting with the first, so the slow timer runs at
    // half the rate of the fast one.
    if (++g_timer_ctr & 1) tcp_slow_timer();
}

void tcp_fast_timer()
{
    ++g_timer_pass;
restart:
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb;) {
        if (pcb->last_timer == g_timer_pass) {
            pcb = pcb->next;
            continue;
        }
        pcb->last_timer = g_timer_pass;
        if (pcb->flags & TF_ACK_DELAY) {
            pcb->flags |= TF_ACK_NOW;
            tcp_output(pcb);
            // Both flags are cleared whatever tcp_output returned, so a failed ACK is not retried
            // by this timer.
            pcb->flags &= uint16_t(~(TF_ACK_DELAY | TF_ACK_NOW));
        }
        if (pcb->flags & TF_CLOSEPEND) {
            pcb->flags &= uint16_t(~TF_CLOSEPEND);
            if (queue_fin_and_close(pcb) == VESK_ERR_NOMEM) pcb->flags |= TF_CLOSEPEND;
        }
        tcp_pcb *next = pcb->next;
        if (pcb->refused_data != nullptr) {
            // Cleared right before the callback, so that a set flag afterwards can only come from
            // it. If the list was altered, next may be freed and the walk starts over; pcbs
            // already stamped are skipped.
            tcp_active_pcbs_changed = 0;
            tcp_redeliver_refused(pcb);
            if (tcp_active_pcbs_changed) goto restart;
        }
        pcb = next;
    }
    // Data (and a FIN) refused in the segment that ended in TIME_WAIT are offered again as well;
    // a callback may close or abort any pcb, so each offer starts the walk again.
tw_restart:
    for (tcp_pcb *pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
        // The stamp makes the restarts end: a pcb whose data are refused again is passed over
        // until the next pass.
        if (pcb->refused_data == nullptr || pcb->last_timer == g_timer_pass) continue;
        pcb->last_timer = g_timer_pass;
        tcp_redeliver_refused(pcb);
        goto tw_restart;
    }
}

void tcp_slow_timer()
{
    // Shift counts for the retransmission timeout, indexed by nrtx up to 12. With sa 0 and sv 6
    // the first entry gives 6 << 1 = 12 ticks (6 seconds), and the largest 6 << 7 = 768 ticks (384
    // seconds).
    static const uint8_t backoff[] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
    // Waits between window probes in slow ticks, from 1.5 seconds up to a minute; persist_backoff
    // is the 1-based index into this table.
    static const uint8_t persist_slots[] = {3, 6, 12, 24, 48, 96, 120};
    ++g_timer_pass;
    ++tcp_ticks;
restart:
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb;) {
        if (pcb->last_timer == g_timer_pass) {
            pcb = pcb->next;
            continue;
        }
        pcb->last_timer = g_timer_pass;
        const uint32_t idle = tcp_ticks - pcb->tmr;
        bool remove = false, reset = false;
        // Gives up on an unanswered SYN after more than 5 retransmissions, and in other states
        // after more than 11.
        if (pcb->state == SYN_SENT ? pcb->nrtx > 5 : pcb->nrtx > 11) remove = true;
        if (pcb->persist_backoff > 0 && pcb->persist_probe >= 12) remove = true;
        if (!remove) {
            if (pcb->persist_backoff > 0) {
                const uint8_t slot = persist_slots[pcb->persist_backoff - 1];
                // The counter stops at the slot value and is reset only when the step below
                // succeeds in moving on, so an attempt that could not be sent is repeated on the
                // next tick.
                if (pcb->persist_cnt < slot) ++pcb->persist_cnt;
                if (pcb->persist_cnt >= slot) {
                    bool next_slot = false;
                    if (pcb->snd_wnd == 0) {
                        next_slot = tcp_send_window_probe(pcb) == VESK_OK;
                    } else {
                        // The window is open but the pending segment did not go out, so the
                        // segment is cut to what the window allows, at most 0xffff bytes.
                        const uint16_t w = pcb->snd_wnd > 0xffff ? 0xffff : uint16_t(pcb->snd_wnd);
                        if (tcp_split_pending_segment(pcb, w) != VESK_OK) {
                            next_slot = true;
                        } else {
                            pcb->persist_backoff = 0; // tcp_output decides again
                            if (tcp_output(pcb) != VESK_OK) next_slot = true;
                        }
                    }
                    if (next_slot && pcb->persist_backoff > 0) {
                        pcb->persist_cnt = 0;
                        if (pcb->persist_backoff < 7) ++pcb->persist_backoff;
                    }
                }
            } else {
                if (pcb->rtime >= 0 && pcb->rtime < 0x7fff) ++pcb->rtime;
                if ((pcb->rtime >= pcb->rto && tcp_rto_prepare(pcb) == VESK_OK) ||
                    (pcb->unacked == nullptr && pcb->unsent != nullptr && pcb->rtime >= pcb->rto)) {
                    // A SYN keeps its fixed timeout, as there is no round-trip estimate to back
                    // off from.
                    if (pcb->state != SYN_SENT) {
                        const int b = backoff[pcb->nrtx < 12 ? pcb->nrtx : 12];
                        const int32_t rto = int32_t(((pcb->sa >> 3) + pcb->sv) << b);
                        pcb->rto = int16_t(rto > 0x7fff ? 0x7fff : rto);
                    }
                    pcb->rtime = 0;
                    const uint32_t w = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
                    // A timeout halves the window in use, but not below two segments, and restarts
                    // from one. With cwnd 20000, snd_wnd 10000 and mss 1460, ssthresh becomes 5000
                    // and cwnd 1460.
                    pcb->ssthresh = w / 2 > 2u * pcb->mss ? w / 2 : 2u * pcb->mss;
                    pcb->cwnd = pcb->mss;
                    pcb->bytes_acked = 0;
                    tcp_rto_commit(pcb);
                }
            }
        }
        // 40 ticks are 20 seconds. Without TF_RXCLOSED the application has only shut down sending
        // and may still be receiving, so this limit does not apply.
        if (pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) && idle > 40) remove = true;
        if ((pcb->so_options & TCP_SOF_KEEPALIVE) && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
            // With the default keep_idle, the first probe goes out after 14400 idle ticks and
            // further ones 150 ticks (75 seconds) apart. The extra 1350 ticks leave room for nine
            // of them; after 15750 ticks the connection is reset.
            if (idle > pcb->keep_idle / 500 + 1350) {
                remove = reset = true;
            } else if (idle > (pcb->keep_idle + uint32_t(pcb->keep_cnt_sent) * 75000) / 500) {
                if (tcp_send_keepalive(pcb) == VESK_OK) ++pcb->keep_cnt_sent;
            }
        }
        // Out-of-order data are given up after a long silence to return their buffers. The peer
        // has not had them acknowledged cumulatively and will send them again.
        if (pcb->ooseq != nullptr && idle >= 6u * uint32_t(pcb->rto)) tcp_out_of_order_free(pcb);
        if (pcb->state == SYN_RCVD && idle > 40) remove = true;
        if (pcb->state == LAST_ACK && idle > 240) remove = true;
        tcp_pcb *next = pcb->next;
        if (remove) {
            // Purges and unlinks separately rather than through active_remove, which would zero
            // the local port that the RST below still needs.
            tcp_pcb_purge(pcb);
            list_remove(&tcp_active_pcbs, pcb);
            if (reset) {
                tcp_send_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
                             pcb->remote_port);
            }
            // Read before tcp_free and called after it, so the application cannot reach the dead
            // pcb through the callback.
            tcp_err_fn errf = pcb->errf;
            void *arg = pcb->callback_arg;
            tcp_free(pcb);
            tcp_active_pcbs_changed = 0;
            if (errf != nullptr) errf(arg, VESK_ERR_ABORTED);
            if (tcp_active_pcbs_changed) goto restart;
            pcb = next;
            continue;
        }
        if (++pcb->polltmr >= pcb->pollinterval) {
            pcb->polltmr = 0;
            tcp_active_pcbs_changed = 0;
            int r = VESK_OK;
            if (pcb->poll != nullptr) r = pcb->poll(pcb->callback_arg, pcb);
            // The poll callback may have freed this very pcb, so nothing of it is read before the
            // restart.
            if (tcp_active_pcbs_changed) goto restart;
            if (r == VESK_OK) tcp_output(pcb);
        }
        pcb = next;
    }
tw_again:
    for (tcp_pcb *p = tcp_tw_pcbs; p;) {
        tcp_pcb *n = p->next;
        if (tcp_ticks - p->tmr > 240) {
            // Worked out before tw_free, while the flags are readable, with the same condition
            // tw_free uses to decide whether to call back. The wait itself is 240 ticks, or two
            // minutes.
            const bool notifies = !(p->flags & TF_RXCLOSED) && p->errf != nullptr;
            tw_free(p);
            if (notifies) goto tw_again; // the callback may have changed the list
        }
        p = n;
    }
}

// Moves a pcb from the active list to TIME_WAIT (used by input).
void tcp_enter_time_wait(tcp_pcb *pcb)
{
    // Must come before the state change, because tcp_pcb_purge does nothing for a pcb already in
    // TIME_WAIT and the queues would stay. tmr is not touched here, so the TIME_WAIT period counts
    // from its last update.
    tcp_pcb_purge(pcb);
    list_remove(&tcp_active_pcbs, pcb);
    tcp_active_pcbs_changed = 1;
    pcb->state = TIME_WAIT;
    tw_register(pcb);
}
