/*
 * Resolves next hops and link-layer addresses for outgoing IPv6 packets and keeps the
 * neighbour-discovery tables (RFC 4861) behind routing and path-MTU lookups. Sending goes from
 * destination cache to next hop to neighbour; nd_next_hop_or_queue holds packets for an unresolved
 * neighbour until an advertisement or a tick sends them. nd_input updates the same tables from
 * received messages and reads ip_current, so it must run while that packet is the current one.
 * nd_timer_tick drives expiry, retries and duplicate address detection, counting one second per
 * call. The tables are global and used without locks, so calls must be serialised.
 */
#include "tcplane/stack/nd6.h"

#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

// Sent in every message built here and demanded by nd_input of all but Packet Too Big: a router
// lowers the hop limit, so a packet arriving with 255 was not forwarded.
constexpr uint8_t kHopLimit = 255;
constexpr uint8_t kMaxMulticastSol = 3;
constexpr uint8_t kMaxUnicastSol = 3;
constexpr uint32_t kDelayTicks = 5;

struct nd_queue_entry {
    nd_queue_entry *next;
    pktbuf *p;
};
static_assert(sizeof(nd_queue_entry) <= 2 * sizeof(void *), "queue entry must fit its pool element");

// An entry is free when state is ND_STATE_NONE. While is_router is set a g_router entry points
// here, so free_neighbor and new_neighbor leave the entry alone and the pointer stays valid.
struct neighbor {
    vesk_addr_t addr;
    netif *nif;
    // Copies into this array are hwaddr_len bytes long, so an interface's hardware address must
    // fit in six bytes.
    uint8_t lladdr[6];
    nd_queue_entry *queue;
    uint8_t state;
    uint8_t is_router;
    // The meaning depends on state: solicitations sent in INCOMPLETE and PROBE, milliseconds left
    // in REACHABLE, ticks left in DELAY, ticks elapsed in STALE. Every change of state must
    // therefore set it anew.
    uint32_t counter;
};

// A zero dest marks a free entry. A pmtu of 0 means not known, and nd_destination_mtu then falls
// back to the interface. The age counts ticks since the last send through nd_next_hop_or_queue.
struct destination {
    vesk_addr_t dest;
    vesk_addr_t next_hop;
    uint16_t pmtu;
    uint32_t age;
};

// Free when nif is NULL; timer is the remaining valid lifetime in seconds.
struct prefix_entry {
    vesk_addr_t prefix;
    netif *nif;
    uint32_t timer;
};

struct router {
    // NULL marks a free entry; otherwise it points into g_nb, at an entry whose is_router is set.
    neighbor *nb;
    uint32_t timer;
    uint8_t flags;
};

neighbor g_nb[ND_NEIGHBORS];
destination g_dest[ND_DESTINATIONS];
prefix_entry g_prefix[ND_PREFIXES];
router g_router[ND_ROUTERS];
uint32_t g_reachable_ms = 30000;
uint32_t g_retrans_ms = 1000;
// Packets queued over all neighbours together, held to ND_MAX_QUEUED. Each place that links or
// unlinks a queue entry has to adjust it.
unsigned g_queued = 0;
// The last hits are only hints: both finders check that the entry is in use and matches before
// trusting one, so freeing an entry need not reset them.
int g_last_dest = 0;
int g_last_nb = 0;
int g_last_router = -1;


// Builds ff02::1:ffXX:XXXX from the low 24 bits of the target: one ending in ab12:3456 gives
// ff02::1:ff12:3456. The zone ties the group to the interface.
vesk_addr_t solicited_node(const vesk_addr_t &target, const netif *nif)
{
    vesk_addr_t a{};
    a.type = VESK_ADDR_IP6;
    a.addr[0] = 0xff;
    a.addr[1] = 0x02;
    a.addr[11] = 0x01;
    a.addr[12] = 0xff;
    memcpy(a.addr + 13, target.addr + 13, 3);
    a.zone = netif_index(nif);
    return a;
}

vesk_addr_t all_nodes(const netif *nif)
{
    vesk_addr_t a{};
    a.type = VESK_ADDR_IP6;
    a.addr[0] = 0xff;
    a.addr[1] = 0x02;
    a.addr[15] = 0x01;
    a.zone = netif_index(nif);
    return a;
}

int find_neighbor(const vesk_addr_t &a)
{
    if (g_nb[g_last_nb].state != ND_STATE_NONE && vesk_addr6_eq_zoned(g_nb[g_last_nb].addr, a)) return g_last_nb;
    for (int i = 0; i < ND_NEIGHBORS; ++i) {
        if (g_nb[i].state != ND_STATE_NONE && vesk_addr6_eq_zoned(g_nb[i].addr, a)) {
            g_last_nb = i;
            return i;
        }
    }
    return -1;
}

int find_destination(const vesk_addr_t &a)
{
    if (!vesk_addr_is_zero(g_dest[g_last_dest].dest) && vesk_addr6_eq_zoned(g_dest[g_last_dest].dest, a)) {
        return g_last_dest;
    }
    for (int i = 0; i < ND_DESTINATIONS; ++i) {
        if (!vesk_addr_is_zero(g_dest[i].dest) && vesk_addr6_eq_zoned(g_dest[i].dest, a)) {
            g_last_dest = i;
            return i;
        }
    }
    return -1;
}

void free_queue(neighbor &n)
{
    while (n.queue != nullptr) {
        nd_queue_entry *e = n.queue;
        n.queue = e->next;
        pktbuf_free(e->p);
        vesk_pool_free(VESK_POOL_ND_QUEUE, e);
        --g_queued;
    }
}

// Frees an entry and its queue; entries marked as router are kept.
void free_neighbor(int i)
{
    neighbor &n = g_nb[i];
    if (n.is_router) return;
    free_queue(n);
    n = neighbor{};
}

// Returns a slot for a new neighbour, evicting when the table is full, or -1 when only routers are
// left. The slot still has state NONE, so the caller must fill in address, interface and state
// before anything asks for another slot.
int new_neighbor()
{
    for (int i = 0; i < ND_NEIGHBORS; ++i) {
        if (g_nb[i].state == ND_STATE_NONE) return i;
    }
    auto pick_first = [](uint8_t state) {
        for (int i = 0; i < ND_NEIGHBORS; ++i) {
            if (!g_nb[i].is_router && g_nb[i].state == state) return i;
        }
        return -1;
    };
    // Eviction starts with what costs least to lose: stale entries, then those under probe or in
    // delay, then the reachable one with the least time left.
    int j = pick_first(ND_STATE_STALE);
    if (j < 0) j = pick_first(ND_STATE_PROBE);
    if (j < 0) j = pick_first(ND_STATE_DELAY);
    if (j < 0) {
        for (int i = 0; i < ND_NEIGHBORS; ++i) {
            if (!g_nb[i].is_router && g_nb[i].state == ND_STATE_REACHABLE &&
                (j < 0 || g_nb[i].counter < g_nb[j].counter)) {
                j = i;
            }
        }
    }
    // Incomplete entries go last, first those without queued packets, then those whose packets are
    // lost with them. Within a pass the one with the most solicitations sent is taken, being the
    // least likely to answer.
    for (int with_queue = 0; j < 0 && with_queue < 2; ++with_queue) {
        for (int i = 0; i < ND_NEIGHBORS; ++i) {
            const neighbor &n = g_nb[i];
            if (n.is_router || n.state != ND_STATE_INCOMPLETE || (n.queue != nullptr) != (with_queue == 1)) continue;
            if (j < 0 || n.counter >= g_nb[j].counter) j = i;
        }
    }
    if (j < 0) return -1;
    free_neighbor(j);
    return j;
}

// Sends the waiting packets in order. The entry must have left INCOMPLETE before this is called,
// because a lookup through nd_next_hop_or_queue would otherwise put each packet back on the queue
// being drained.
void send_queued(neighbor &n)
{
    while (n.queue != nullptr) {
        nd_queue_entry *e = n.queue;
        n.queue = e->next;
        if (n.nif != nullptr && e->p->len >= IP6_HLEN) {
            // The queue keeps no destination, so it is read back from the fixed header (bytes 24
            // to 39). The header has no zone; the neighbour's is used.
            const vesk_addr_t d = vesk_addr6_from(e->p->payload + 24, n.addr.zone);
            (void)n.nif->output_ip6(n.nif, e->p, &d);
        }
        pktbuf_free(e->p);
        vesk_pool_free(VESK_POOL_ND_QUEUE, e);
        --g_queued;
    }
}

// The interface address to send a solicitation for `target` from: same zone, same /64.
const vesk_addr_t *sol_source(const netif *nif, const vesk_addr_t &target)
{
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        const vesk_addr_t &a = nif->ip6_addr[i];
        if ((nif->ip6_state[i] & VESK_IP6_VALID) && a.zone == target.zone && ip6_addr_same_prefix64(a, target)) {
            return &a;
        }
    }
    return nullptr;
}

// Completes and sends an ICMPv6 message whose checksum field is still zero, and releases it in
// every case, as output leaves the packet with its caller. A NULL src stands for :: in both the
// checksum and the header.
void send_msg(netif *nif, pktbuf *m, const vesk_addr_t *src, const vesk_addr_t *dst)
{
    const vesk_addr_t s = src != nullptr ? *src : vesk_addr_t{{}, 0, VESK_ADDR_IP6};
    const uint16_t ck = cksum_pseudo_ip6(m, IP_PROTO_ICMP6, m->total_len, &s, dst);
    memcpy(m->payload + 2, &ck, 2);
    (void)ip6_output_netif(m, src, dst, kHopLimit, 0, IP_PROTO_ICMP6, nif);
    pktbuf_free(m);
}

// Neighbour solicitation for target; to its solicited-node group when multicast, else to target.
// dad: from :: without the link-layer option.
void send_neighbor_sol(netif *nif, const vesk_addr_t &target, bool multicast, bool dad)
{
    const vesk_addr_t *src = nullptr;
    if (!dad) {
        src = sol_source(nif, target);
        // Without a valid address on the target's /64 nothing is sent; callers are not told and
        // simply retry on later ticks.
        if (src == nullptr) return;
    }
    // Type and length bytes plus the address, rounded up to units of 8: six address bytes give (6
    // + 2 + 7) / 8 * 8 = 8, hence a length byte of 1 and a message of 32 bytes.
    const uint16_t opt = (!dad && nif->hwaddr_len > 0) ? uint16_t(((nif->hwaddr_len + 2 + 7) / 8) * 8) : 0;
    pktbuf *m = pktbuf_alloc(PKTBUF_ROOM_IP, uint16_t(24 + opt), PKTBUF_HEAP);
    if (m == nullptr) return;
    uint8_t *b = m->payload;
    memset(b, 0, 24u + opt);
    b[0] = ICMP6_NEIGHBOR_SOL;
    memcpy(b + 8, target.addr, 16);
    if (opt > 0) {
        b[24] = 1;
        b[25] = uint8_t(opt / 8);
        memcpy(b + 26, nif->hwaddr, nif->hwaddr_len);
    }
    vesk_addr_t dst = multicast ? solicited_node(target, nif) : target;
    send_msg(nif, m, src, &dst);
}

// Advertises target, which is also the source address; a NULL `to` sends to all nodes, as needed
// when the asker has no address yet.
void send_neighbor_adv(netif *nif, const vesk_addr_t &target, const vesk_addr_t *to, uint8_t flags)
{
    const uint16_t opt = nif->hwaddr_len > 0 ? uint16_t(((nif->hwaddr_len + 2 + 7) / 8) * 8) : 0;
    pktbuf *m = pktbuf_alloc(PKTBUF_ROOM_IP, uint16_t(24 + opt), PKTBUF_HEAP);
    if (m == nullptr) return;
    uint8_t *b = m->payload;
    memset(b, 0, 24u + opt);
    b[0] = ICMP6_NEIGHBOR_ADV;
    b[4] = flags;
    memcpy(b + 8, target.addr, 16);
    if (opt > 0) {
        b[24] = 2;
        b[25] = uint8_t(opt / 8);
        memcpy(b + 26, nif->hwaddr, nif->hwaddr_len);
    }
    const vesk_addr_t dst = to != nullptr ? *to : all_nodes(nif);
    send_msg(nif, m, &target, &dst);
}

// Finds a link-layer option of `type` in the message options from `from`; NULL when absent.
const uint8_t *find_ll_option(const uint8_t *msg, uint16_t len, uint16_t from, uint8_t type, uint8_t hwlen)
{
    for (uint16_t i = from; i + 2 <= len;) {
        const uint16_t olen = uint16_t(msg[i + 1] * 8);
        // A zero length would never advance the loop, and a length past the message would read
        // beyond it; both end the search as if the option were absent.
        if (olen == 0 || i + olen > len) return nullptr;
        // With six-byte addresses an option of 8 bytes is the least that fits. The result points
        // behind the type and length bytes.
        if (msg[i] == type && olen >= hwlen + 2) return msg + i + 2;
        i = uint16_t(i + olen);
    }
    return nullptr;
}

// Compares address bytes without the zone. With any_state, slots that are not yet valid match too,
// which is what finds a tentative address in a conflict.
int own_slot(const netif *nif, const vesk_addr_t &a, bool any_state)
{
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        const uint8_t st = nif->ip6_state[i];
        if (st == VESK_IP6_INVALID || (!any_state && !(st & VESK_IP6_VALID))) continue;
        if (vesk_addr_bytes_eq(nif->ip6_addr[i], a)) return i;
    }
    return -1;
}

void input_adv(const uint8_t *m, uint16_t len, netif *inp)
{
    if (len < 24) return;
    vesk_addr_t target = vesk_addr6_from(m + 8);
    if (ip6_addr_is_multicast(target)) return;
    if (ip6_addr_needs_zone(&target)) target.zone = netif_index(inp);
    const uint8_t flags = m[4];
    const uint8_t *ll = find_ll_option(m, len, 24, 2, inp->hwaddr_len);
    if (ip6_addr_is_multicast(ip_current.dst)) {
        // Someone else announcing one of our addresses to a group means a conflict, so the slot is
        // marked duplicated whatever its state was.
        const int slot = own_slot(inp, target, true);
        if (slot >= 0) {
            netif_ip6_slot_set_state(inp, slot, VESK_IP6_DUPLICATED);
            return;
        }
        const int i = find_neighbor(target);
        if (i >= 0 && (flags & 0x20) && ll != nullptr) memcpy(g_nb[i].lladdr, ll, inp->hwaddr_len);
        return;
    }
    const int i = find_neighbor(target);
    if (i < 0) return;
    neighbor &n = g_nb[i];
    // Flag 0x20 (Override) permits replacing a known link-layer address. An incomplete entry has
    // none and needs the option regardless; without it the entry stays as it is. An advertisement
    // without the flag still confirms a resolved neighbour but leaves its address alone.
    if ((flags & 0x20) || n.state == ND_STATE_INCOMPLETE) {
        if (ll == nullptr) return;
        memcpy(n.lladdr, ll, inp->hwaddr_len);
    }
    n.state = ND_STATE_REACHABLE;
    n.counter = g_reachable_ms;
    n.nif = inp;
    send_queued(n);
}

void input_sol(const uint8_t *m, uint16_t len, netif *inp)
{
    if (len < 24) return;
    vesk_addr_t target = vesk_addr6_from(m + 8);
    if (ip6_addr_is_multicast(target)) return;
    if (ip6_addr_needs_zone(&target)) target.zone = netif_index(inp);
    const bool from_unspec = vesk_addr_is_zero(ip_current.src);
    int slot = own_slot(inp, target, false);
    // A solicitation from :: is another node's duplicate address check, so it must also be matched
    // against our addresses that are still tentative.
    if (slot < 0 && from_unspec) slot = own_slot(inp, target, true);
    if (slot < 0) return;
    const vesk_addr_t own = inp->ip6_addr[slot];
    if (from_unspec) {
        send_neighbor_adv(inp, own, nullptr, 0x20);
        // The low three bits of a tentative state count the probes sent (see nd_timer_tick) and
        // are masked off for the comparison.
        if ((inp->ip6_state[slot] & 0xf8) == VESK_IP6_TENTATIVE) {
            netif_ip6_slot_set_state(inp, slot, VESK_IP6_DUPLICATED);
        }
        return;
    }
    const uint8_t *ll = find_ll_option(m, len, 24, 1, inp->hwaddr_len);
    if (ll == nullptr) return;
    int i = find_neighbor(ip_current.src);
    if (i >= 0) {
        // Only an unresolved entry takes the sender's address; a resolved one keeps what it has.
        // DELAY allows sending at once, yet leads to a probe, since a solicitation does not prove
        // that the neighbour receives us.
        if (g_nb[i].state == ND_STATE_INCOMPLETE) {
            memcpy(g_nb[i].lladdr, ll, inp->hwaddr_len);
            g_nb[i].state = ND_STATE_DELAY;
            g_nb[i].counter = kDelayTicks;
        }
    } else {
        i = new_neighbor();
        if (i < 0) return;
        neighbor &n = g_nb[i];
        n.addr = ip_current.src;
        n.nif = inp;
        memcpy(n.lladdr, ll, inp->hwaddr_len);
        n.state = ND_STATE_DELAY;
        n.counter = kDelayTicks;
    }
    const vesk_addr_t to = ip_current.src;
    send_neighbor_adv(inp, own, &to, 0x60);
}

void input_router_adv(const uint8_t *m, uint16_t len, netif *inp)
{
    if (len < 16 || !ip6_addr_is_link_local(ip_current.src)) return;
    int slot = -1;
    for (int r = 0; r < ND_ROUTERS; ++r) {
        if (g_router[r].nb != nullptr && g_router[r].nb->nif == inp &&
            vesk_addr6_eq_zoned(g_router[r].nb->addr, ip_current.src)) {
            slot = r;
        }
    }
    // First advertisement from this router: find or create its neighbour entry, then bind it to a
    // free router slot. is_router is set along with the binding and taken back when no slot is
    // free, otherwise the entry could never be evicted.
    if (slot < 0) {
        int i = find_neighbor(ip_current.src);
        if (i < 0) {
            i = new_neighbor();
            if (i < 0) return;
            g_nb[i].addr = ip_current.src;
            g_nb[i].nif = inp;
            g_nb[i].state = ND_STATE_INCOMPLETE;
            g_nb[i].counter = 1;
            send_neighbor_sol(inp, ip_current.src, true, false);
        }
        g_nb[i].is_router = 1;
        for (int r = 0; r < ND_ROUTERS && slot < 0; ++r) {
            if (g_router[r].nb == nullptr) slot = r;
        }
        if (slot < 0) {
            g_nb[i].is_router = 0;
            return;
        }
        g_router[slot].nb = &g_nb[i];
    }
    router &rt = g_router[slot];
    // Lifetime in seconds. A router announcing 0 is removed by the next nd_timer_tick.
    rt.timer = vesk_get16(m + 6);
    // Zero means unspecified and keeps the current value, which is shared by all interfaces.
    if (vesk_get32(m + 8) != 0) g_reachable_ms = vesk_get32(m + 8);
    if (vesk_get32(m + 12) != 0) g_retrans_ms = vesk_get32(m + 12);
    rt.flags = m[5];
    for (uint16_t i = 16; i + 2 <= len;) {
        const uint16_t olen = uint16_t(m[i + 1] * 8);
        if (olen == 0 || i + olen > len) break;
        const uint8_t *o = m + i;
        switch (o[0]) {
        case 3: { // prefix information
            if (olen < 32) return;
            vesk_addr_t pfx = vesk_addr6_from(o + 16);
            memset(pfx.addr + 8, 0, 8);
            // Only on-link /64 prefixes are kept, because every lookup compares exactly the first
            // 8 bytes. Link-local destinations are treated as on-link without an entry.
            if (!(o[3] & 0x80) || o[2] != 64 || ip6_addr_is_link_local(pfx)) break;
            const uint32_t valid = vesk_get32(o + 4);
            int k = -1;
            for (int j = 0; j < ND_PREFIXES; ++j) {
                if (g_prefix[j].nif == inp && ip6_addr_same_prefix64(g_prefix[j].prefix, pfx)) k = j;
            }
            if (k >= 0) {
                // A lifetime of 0 for a known prefix withdraws it at the next tick; for an unknown
                // one it adds nothing. With the table full, a new prefix is ignored.
                g_prefix[k].timer = valid;
            } else if (valid != 0) {
                for (int j = 0; j < ND_PREFIXES; ++j) {
                    if (g_prefix[j].nif == nullptr) {
                        g_prefix[j] = prefix_entry{pfx, inp, valid};
                        break;
                    }
                }
            }
            break;
        }
        case 5: { // MTU
            if (olen < 8) return;
            const uint32_t mtu = vesk_get32(o + 4);
            if (mtu < IP6_MIN_MTU || mtu > 65535) break;
            uint16_t v = uint16_t(mtu);
            // The advertised value never raises the limit of an interface with a known MTU: with
            // mtu 1500 and mtu6 1400, an advertised 1450 leaves 1400.
            if (inp->mtu != 0) {
                if (inp->mtu < v) v = inp->mtu;
                if (inp->mtu6 != 0 && inp->mtu6 < v) v = inp->mtu6;
            }
            inp->mtu6 = v;
            break;
        }
        case 1: // source link-layer address
            if (olen < inp->hwaddr_len + 2) return;
            // Packets already queued for the router go out on the next tick, when nd_timer_tick
            // flushes reachable entries.
            if (rt.nb->state == ND_STATE_INCOMPLETE) {
                memcpy(rt.nb->lladdr, o + 2, inp->hwaddr_len);
                rt.nb->state = ND_STATE_REACHABLE;
                rt.nb->counter = g_reachable_ms;
            }
            break;
        default: break;
        }
        i = uint16_t(i + olen);
    }
}

// Changes the next hop of a destination already in the cache; others are ignored. Without a
// link-layer option the new hop is resolved by the next nd_next_hop_or_queue.
void input_redirect(const uint8_t *m, uint16_t len, netif *inp)
{
    if (len < 40 || !ip6_addr_is_link_local(ip_current.src)) return;
    vesk_addr_t target = vesk_addr6_from(m + 8);
    vesk_addr_t dest = vesk_addr6_from(m + 24);
    if (ip6_addr_is_multicast(dest)) return;
    if (ip6_addr_needs_zone(&dest)) dest.zone = netif_index(inp);
    if (ip6_addr_needs_zone(&target)) target.zone = netif_index(inp);
    const int d = find_destination(dest);
    if (d < 0) return;
    g_dest[d].next_hop = target;
    const uint8_t *ll = find_ll_option(m, len, 40, 2, inp->hwaddr_len);
    if (ll == nullptr) return;
    int i = find_neighbor(target);
    if (i < 0) {
        i = new_neighbor();
        if (i < 0) return;
        g_nb[i].addr = target;
        g_nb[i].nif = inp;
        // Passing through INCOMPLETE lets the test below fill in new and unresolved entries alike,
        // while a resolved neighbour keeps its address.
        g_nb[i].state = ND_STATE_INCOMPLETE;
    }
    if (g_nb[i].state == ND_STATE_INCOMPLETE) {
        memcpy(g_nb[i].lladdr, ll, inp->hwaddr_len);
        g_nb[i].state = ND_STATE_DELAY;
        g_nb[i].counter = kDelayTicks;
    }
}

void input_too_big(const uint8_t *m, uint16_t len, netif *inp)
{
    // The quoted packet starts at byte 8 and its destination at byte 24 of that, so bytes 32 to 47
    // must be present.
    if (len < 48) return;
    vesk_addr_t dest = vesk_addr6_from(m + 8 + 24);
    if (ip6_addr_needs_zone(&dest)) dest.zone = netif_index(inp);
    const int d = find_destination(dest);
    if (d < 0) return;
    uint32_t mtu = vesk_get32(m + 4);
    // RFC 8200 section 5: a link MTU below the IPv6 minimum is taken as 1280; a smaller value
    // would leave fragmentation no room for data.
    if (mtu < IP6_MIN_MTU) mtu = IP6_MIN_MTU;
    // Capped before narrowing: 70000 would otherwise become 4464.
    if (mtu > 65535) mtu = 65535;
    g_dest[d].pmtu = uint16_t(mtu);
}

// Picks a default router, or -1. With an interface only its routers count; with NULL, those on any
// usable interface. Reachable routers win, then any with a known link-layer address. When all are
// unresolved the choice rotates from the last one, so that a dead router does not hold up the
// others.
int select_router(const netif *nif)
{
    auto eligible = [nif](int r) {
        const neighbor *n = g_router[r].nb;
        if (n == nullptr) return false;
        return nif != nullptr ? n->nif == nif : (n->nif != nullptr && netif_is_usable(n->nif));
    };
    for (int r = 0; r < ND_ROUTERS; ++r) {
        if (eligible(r) && g_router[r].nb->state == ND_STATE_REACHABLE) return g_last_router = r;
    }
    for (int r = 0; r < ND_ROUTERS; ++r) {
        if (eligible(r) && g_router[r].nb->state != ND_STATE_INCOMPLETE) return g_last_router = r;
    }
    for (int k = 1; k <= ND_ROUTERS; ++k) {
        const int r = (g_last_router + k + ND_ROUTERS) % ND_ROUTERS;
        if (eligible(r)) return g_last_router = r;
    }
    return -1;
}

void clear_destinations()
{
    for (auto &d : g_dest) d = destination{};
}

void remove_router(int r)
{
    if (g_router[r].nb != nullptr) g_router[r].nb->is_router = 0;
    g_router[r] = router{};
}

} // namespace

void nd_input(pktbuf *p, netif *inp)
{
    // Read the message flat; neighbour-discovery messages are small.
    uint8_t buf[1280];
    // Handlers work on this copy and never own the packet, which is freed below on every path.
    // Bytes beyond the buffer are cut off, and the handlers check against the copied length.
    const uint16_t len = pktbuf_copy_out(p, buf, sizeof buf, 0);
    const uint8_t hop_limit = ip_current.ip6_hdr != nullptr ? ip_current.ip6_hdr[7] : 0;
    const uint8_t type = len > 0 ? buf[0] : 0;
    if (inp != nullptr && len >= 8) {
        // Handled ahead of the hop-limit test because it may come from any router along the path.
        if (type == ICMP6_PACKET_TOO_BIG) {
            input_too_big(buf, len, inp);
        } else if (hop_limit == kHopLimit && buf[1] == 0) {
            switch (type) {
            case ICMP6_NEIGHBOR_ADV: input_adv(buf, len, inp); break;
            case ICMP6_NEIGHBOR_SOL: input_sol(buf, len, inp); break;
            case ICMP6_ROUTER_ADV: input_router_adv(buf, len, inp); break;
            case ICMP6_REDIRECT: input_redirect(buf, len, inp); break;
            default: break;
            }
        }
    }
    pktbuf_free(p);
}

uint16_t nd_destination_mtu(const vesk_addr_t *dst, const netif *nif)
{
    if (dst != nullptr) {
        const int d = find_destination(*dst);
        if (d >= 0 && g_dest[d].pmtu != 0) return g_dest[d].pmtu;
    }
    if (nif != nullptr && nif->mtu6 != 0) return nif->mtu6;
    return IP6_MIN_MTU;
}

// Chooses the outgoing interface: one with a matching on-link prefix, else that of a default
// router, else NULL. A destination zone of 0 matches every interface.
netif *nd_route_via(const vesk_addr_t *dst)
{
    for (const auto &pf : g_prefix) {
        if (pf.nif != nullptr && netif_is_usable(pf.nif) && ip6_addr_same_prefix64(pf.prefix, *dst) &&
            (dst->zone == 0 || dst->zone == netif_index(pf.nif))) {
            return pf.nif;
        }
    }
    const int r = select_router(nullptr);
    return r >= 0 ? g_router[r].nb->nif : nullptr;
}

// For callers with proof that packets arrive, so a neighbour in use need not be probed. An
// incomplete entry is left alone: marking it reachable would hand out a link-layer address it does
// not have.
void nd_confirm_reachable(const vesk_addr_t *addr)
{
    if (addr == nullptr) return;
    const int d = find_destination(*addr);
    if (d < 0) return;
    const int i = find_neighbor(g_dest[d].next_hop);
    if (i < 0 || g_nb[i].state <= ND_STATE_INCOMPLETE) return;
    g_nb[i].state = ND_STATE_REACHABLE;
    g_nb[i].counter = g_reachable_ms;
}

void nd_forget_netif(netif *nif)
{
    for (auto &pf : g_prefix) {
        if (pf.nif == nif) pf = prefix_entry{};
    }
    for (int i = 0; i < ND_NEIGHBORS; ++i) {
        if (g_nb[i].state == ND_STATE_NONE || g_nb[i].nif != nif) continue;
        for (int r = 0; r < ND_ROUTERS; ++r) {
            if (g_router[r].nb == &g_nb[i]) g_router[r] = router{};
        }
        // Must be cleared before free_neighbor, which skips routers.
        g_nb[i].is_router = 0;
        free_neighbor(i);
    }
    // Destination entries do not record their interface, so all are dropped and rebuilt on the
    // next send.
    clear_destinations();
}

void nd_netif_restart_hook(netif *) {}

void nd_timer_tick()
{
    for (int i = 0; i < ND_NEIGHBORS; ++i) {
        neighbor &n = g_nb[i];
        switch (n.state) {
        case ND_STATE_INCOMPLETE:
            // An entry starts at 1 with its first solicitation sent; two ticks send one more each,
            // and the third frees it with its queue. Routers are kept and solicited on every tick.
            if (n.counter >= kMaxMulticastSol && !n.is_router) {
                free_neighbor(i);
            } else if (n.nif != nullptr) {
                ++n.counter;
                send_neighbor_sol(n.nif, n.addr, true, false);
            }
            break;
        case ND_STATE_REACHABLE:
            // Catches packets queued before the entry became reachable by a way that does not
            // flush, such as nd_confirm_reachable or a router advertisement.
            send_queued(n);
            // From 30000 the entry turns stale on the 30th tick.
            if (n.counter <= 1000) {
                n.state = ND_STATE_STALE;
                n.counter = 0;
            } else {
                n.counter -= 1000;
            }
            break;
        case ND_STATE_STALE: ++n.counter; break;
        case ND_STATE_DELAY:
            // From 5 the entry moves to PROBE on the fifth tick. The next three ticks each send a
            // unicast solicitation, and the one after frees the entry unless it is a router.
            if (n.counter <= 1) {
                n.state = ND_STATE_PROBE;
                n.counter = 0;
            } else {
                --n.counter;
            }
            break;
        case ND_STATE_PROBE:
            if (n.counter >= kMaxUnicastSol && !n.is_router) {
                free_neighbor(i);
            } else if (n.nif != nullptr) {
                ++n.counter;
                send_neighbor_sol(n.nif, n.addr, false, false);
            }
            break;
        default: break;
        }
    }
    for (auto &d : g_dest) {
        if (!vesk_addr_is_zero(d.dest)) ++d.age;
    }
    for (int r = 0; r < ND_ROUTERS; ++r) {
        if (g_router[r].nb == nullptr) continue;
        if (g_router[r].timer <= 1) {
            remove_router(r);
        } else {
            --g_router[r].timer;
        }
    }
    for (auto &pf : g_prefix) {
        if (pf.nif == nullptr) continue;
        if (pf.timer <= 1) {
            pf = prefix_entry{};
        } else {
            --pf.timer;
        }
    }
    for (netif *nif = netif_list; nif != nullptr; nif = nif->next) {
        for (int s = 0; s < VESK_IP6_SLOTS; ++s) {
            const uint8_t st = nif->ip6_state[s];
            // Duplicate address detection: the first tick with a usable interface raises the probe
            // count to 1 and sends a solicitation from ::. If no conflict has changed the state by
            // the next tick, the address becomes preferred.
            if ((st & 0xf8) != VESK_IP6_TENTATIVE) continue;
            if ((st & 0x07) >= 1) {
                netif_ip6_slot_set_state(nif, s, VESK_IP6_PREFERRED);
            } else if (netif_is_usable(nif)) {
                netif_ip6_slot_set_state(nif, s, uint8_t(st + 1));
                send_neighbor_sol(nif, nif->ip6_addr[s], true, true);
            }
        }
    }
}

// Returns VESK_OK with *lladdr pointing into the neighbour table, so it must be used before the
// entry can change. VESK_ERR_PENDING means the packet was queued and *lladdr is not set. The
// caller keeps its own reference to p in every case.
int nd_next_hop_or_queue(netif *nif, pktbuf *p, const vesk_addr_t *dst, const uint8_t **lladdr)
{
    if (nif == nullptr || p == nullptr || dst == nullptr) return VESK_ERR_BADARG;
    int d = find_destination(*dst);
    if (d < 0) {
        vesk_addr_t hop = *dst;
        bool on_link = ip6_addr_is_link_local(*dst);
        for (const auto &pf : g_prefix) {
            if (pf.nif == nif && ip6_addr_same_prefix64(pf.prefix, *dst)) on_link = true;
        }
        // Neither link-local nor covered by a prefix of this interface: the packet goes to a
        // router, and the neighbour resolved below is that router.
        if (!on_link) {
            const int r = select_router(nif);
            if (r < 0) return VESK_ERR_ROUTE;
            hop = g_router[r].nb->addr;
        }
        for (int i = 0; i < ND_DESTINATIONS && d < 0; ++i) {
            if (vesk_addr_is_zero(g_dest[i].dest)) d = i;
        }
        if (d < 0) {
            // Reuse the entry unused the longest.
            d = 0;
            for (int i = 1; i < ND_DESTINATIONS; ++i) {
                if (g_dest[i].age > g_dest[d].age) d = i;
            }
        }
        g_dest[d] = destination{*dst, hop, nif->mtu6, 0};
        g_last_dest = d;
    }
    g_dest[d].age = 0;
    const vesk_addr_t hop = g_dest[d].next_hop;
    int i = find_neighbor(hop);
    // Can also happen for a cached destination, since neighbours are evicted independently.
    if (i < 0) {
        i = new_neighbor();
        if (i < 0) return VESK_ERR_NOMEM;
        g_nb[i].addr = hop;
        g_nb[i].nif = nif;
        g_nb[i].state = ND_STATE_INCOMPLETE;
        g_nb[i].counter = 1;
        send_neighbor_sol(nif, hop, true, false);
    }
    neighbor &n = g_nb[i];
    switch (n.state) {
    // A stale address is still used at once; moving to DELAY starts the check that it works.
    case ND_STATE_STALE:
        n.state = ND_STATE_DELAY;
        n.counter = kDelayTicks;
        [[fallthrough]];
    case ND_STATE_REACHABLE:
    case ND_STATE_DELAY:
    case ND_STATE_PROBE: *lladdr = n.lladdr; return VESK_OK;
    default: break;
    }
    // Incomplete: queue the packet (a copy when any buffer's data may change).
    bool volatile_data = false;
    for (const pktbuf *q = p; q != nullptr; q = q->next) {
        if (q->kind & PKTBUF_KIND_VOLATILE) volatile_data = true;
    }
    pktbuf *keep = nullptr;
    if (volatile_data) {
        // When memory is short, this neighbour's oldest waiting packets are given up one by one
        // until the copy succeeds or none is left.
        while ((keep = pktbuf_clone(PKTBUF_ROOM_LINK, PKTBUF_HEAP, p)) == nullptr) {
            if (n.queue == nullptr) return VESK_ERR_NOMEM;
            nd_queue_entry *e = n.queue;
            n.queue = e->next;
            pktbuf_free(e->p);
            vesk_pool_free(VESK_POOL_ND_QUEUE, e);
            --g_queued;
        }
    } else {
        // Data that cannot change are shared; the extra reference belongs to the queue.
        pktbuf_ref(p);
        keep = p;
    }
    auto *e = g_queued < ND_MAX_QUEUED ? static_cast<nd_queue_entry *>(vesk_pool_alloc(VESK_POOL_ND_QUEUE)) : nullptr;
    // At the limit or with the pool empty, the oldest packet of this same neighbour makes way and
    // its queue element is reused. Other neighbours' queues are not touched.
    if (e == nullptr && n.queue != nullptr) {
        e = n.queue;
        n.queue = e->next;
        pktbuf_free(e->p);
        --g_queued;
    }
    if (e == nullptr) {
        pktbuf_free(keep);
        return VESK_ERR_NOMEM;
    }
    e->next = nullptr;
    e->p = keep;
    // Appended at the tail, so that send_queued keeps the order of sending.
    nd_queue_entry **tail = &n.queue;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = e;
    ++g_queued;
    return VESK_ERR_PENDING;
}

uint8_t nd_neighbor_state(const vesk_addr_t *addr)
{
    const int i = addr != nullptr ? find_neighbor(*addr) : -1;
    return i >= 0 ? g_nb[i].state : uint8_t(ND_STATE_NONE);
}

unsigned nd_queued_packets() { return g_queued; }

// Enters dst as its own next hop with the given MTU, overwriting an existing entry. Unlike
// nd_next_hop_or_queue it evicts nothing and returns false when the table is full.
bool nd_cache_destination(const vesk_addr_t *dst, uint16_t mtu)
{
    int d = find_destination(*dst);
    for (int i = 0; i < ND_DESTINATIONS && d < 0; ++i) {
        if (vesk_addr_is_zero(g_dest[i].dest)) d = i;
    }
    if (d < 0) return false;
    g_dest[d] = destination{*dst, *dst, mtu, 0};
    return true;
}

void nd_reset()
{
    // Cleared first, as free_neighbor would otherwise keep the routers and their queued packets.
    for (auto &n : g_nb) {
        n.is_router = 0;
    }
    for (int i = 0; i < ND_NEIGHBORS; ++i) {
        if (g_nb[i].state != ND_STATE_NONE) free_neighbor(i);
    }
    for (auto &r : g_router) r = router{};
    for (auto &pf : g_prefix) pf = prefix_entry{};
    clear_destinations();
    g_reachable_ms = 30000;
    g_retrans_ms = 1000;
}
