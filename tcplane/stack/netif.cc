/*
 * Keeps the process-wide list of interfaces and their IPv4 and IPv6 addresses. netif_add fills the
 * caller's storage, lets the init callback adjust it, gives it a number that no listed interface
 * has and puts it at the head of netif_list; netif_remove unlinks it again. The address setters
 * and netif_remove tell TCP when an address it may be using changes or goes away. Nothing here
 * locks, so callers must serialise access to the list and the number counter.
 */
#include "tcplane/stack/netif.h"

#include <cstdlib>
#include <cstring>

#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/pktbuf.h"

netif *netif_list = nullptr;
netif *netif_default = nullptr;

namespace {

// First number to try for the next interface: one past the last one listed, back to 0 after 254.
uint8_t g_next_num = 0;

// Placeholders installed before init runs, so an interface whose init sets no output hook answers
// with an error.
int no_output4(netif *, pktbuf *, const vesk_addr_t *) { return VESK_ERR_NETIF; }
int no_output6(netif *, pktbuf *, const vesk_addr_t *) { return VESK_ERR_NETIF; }

vesk_addr_t any4() { return vesk_addr4(0, 0, 0, 0); }


} // namespace

void netif_layer_init() {}

netif *netif_add(netif *nif, const vesk_addr_t *ip, const vesk_addr_t *mask, const vesk_addr_t *gw, void *state,
                 netif_init_fn init, netif_input_fn input)
{
    if (nif == nullptr || init == nullptr) return nullptr;
    nif->next = nullptr;
    nif->ip4_addr = any4();
    nif->ip4_mask = any4();
    nif->ip4_gw = any4();
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        nif->ip6_addr[i] = vesk_addr_t{};
        nif->ip6_addr[i].type = VESK_ADDR_IP6;
        nif->ip6_state[i] = VESK_IP6_INVALID;
    }
    nif->mtu = 0;
    nif->mtu6 = 0;
    nif->flags = 0;
    nif->hwaddr_len = 0;
    memset(nif->hwaddr, 0, sizeof nif->hwaddr);
    nif->output_ip4 = no_output4;
    nif->output_ip6 = no_output6;
    nd_netif_restart_hook(nif);
    nif->num = g_next_num;
    nif->state = state;
    nif->input = input;
    // Defaults and addresses go in before init, so the callback sees them and can still replace
    // the MTU, flags, hooks and number.
    netif_set_ip4(nif, ip, mask, gw);
    if (init(nif) != 0) return nullptr;
    nif->mtu6 = nif->mtu;
    // Number 255 would wrap to index 0, which netif_by_index treats as no interface, so 254 is the
    // highest number used.
    if (nif->num == 255) nif->num = 0;
    // Each bump restarts the scan, since the new number may belong to an entry already passed.
    // With 2, 1, 0 listed and 0 wanted, the passes move it to 1, 2 and then 3, which is free.
    for (bool clash = true; clash;) {
        clash = false;
        for (netif *n = netif_list; n != nullptr; n = n->next) {
            if (n->num == nif->num) {
                nif->num = nif->num >= 254 ? 0 : uint8_t(nif->num + 1);
                clash = true;
                break;
            }
        }
    }
    nif->next = netif_list;
    netif_list = nif;
    g_next_num = nif->num >= 254 ? 0 : uint8_t(nif->num + 1);
    return nif;
}

netif *netif_add_bare(netif *storage, void *state, netif_init_fn init, netif_input_fn input)
{
    return netif_add(storage, nullptr, nullptr, nullptr, state, init, input);
}

void netif_set_ip4_addr(netif *nif, const vesk_addr_t *ip)
{
    if (nif == nullptr) return;
    vesk_addr_t a = ip != nullptr ? *ip : any4();
    a.type = VESK_ADDR_IP4;
    a.zone = 0;
    if (!vesk_addr_bytes_eq(a, nif->ip4_addr)) {
        // TCP is told while the interface still holds the old address. Setting the same address
        // again tells it nothing.
        vesk_addr_t old = nif->ip4_addr;
        ip_notify_tcp_addr_changed(&old, &a);
        nif->ip4_addr = a;
    }
}

void netif_set_ip4_mask(netif *nif, const vesk_addr_t *mask)
{
    if (nif == nullptr) return;
    nif->ip4_mask = mask != nullptr ? *mask : any4();
    nif->ip4_mask.type = VESK_ADDR_IP4;
}

void netif_set_ip4_gateway(netif *nif, const vesk_addr_t *gw)
{
    if (nif == nullptr) return;
    nif->ip4_gw = gw != nullptr ? *gw : any4();
    nif->ip4_gw.type = VESK_ADDR_IP4;
}

void netif_set_ip4(netif *nif, const vesk_addr_t *ip, const vesk_addr_t *mask, const vesk_addr_t *gw)
{
    if (nif == nullptr) return;
    // Order matters: clearing removes the address first, while its mask and gateway are still in
    // place; setting puts the address in last, once they are ready for it.
    const bool clearing = ip == nullptr || vesk_addr_is_zero(*ip);
    if (clearing && !vesk_addr_is_zero(nif->ip4_addr)) {
        netif_set_ip4_addr(nif, nullptr);
        netif_set_ip4_mask(nif, mask);
        netif_set_ip4_gateway(nif, gw);
        return;
    }
    netif_set_ip4_mask(nif, mask);
    netif_set_ip4_gateway(nif, gw);
    netif_set_ip4_addr(nif, ip);
}

void netif_set_up(netif *nif)
{
    if (nif == nullptr || (nif->flags & VESK_IF_UP)) return;
    nif->flags |= VESK_IF_UP;
    nd_netif_restart_hook(nif);
}

void netif_set_down(netif *nif)
{
    if (nif == nullptr || !(nif->flags & VESK_IF_UP)) return;
    nif->flags &= uint8_t(~VESK_IF_UP);
    nd_forget_netif(nif);
}

void netif_set_link_up(netif *nif)
{
    if (nif == nullptr || (nif->flags & VESK_IF_LINK_UP)) return;
    nif->flags |= VESK_IF_LINK_UP;
    nd_netif_restart_hook(nif);
}

void netif_set_link_down(netif *nif)
{
    if (nif == nullptr || !(nif->flags & VESK_IF_LINK_UP)) return;
    nif->flags &= uint8_t(~VESK_IF_LINK_UP);
    // Drops a separate IPv6 MTU set while the link was up. Neighbour entries stay, unlike in
    // netif_set_down.
    nif->mtu6 = nif->mtu;
}

void netif_set_default(netif *nif) { netif_default = nif; }

void netif_remove(netif *nif)
{
    if (nif == nullptr) return;
    if (!vesk_addr_is_zero(nif->ip4_addr)) ip_notify_tcp_addr_changed(&nif->ip4_addr, nullptr);
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        // Preferred (0x30) contains the valid bit 0x10 and is reported too; tentative and
        // duplicated slots are passed over.
        if (nif->ip6_state[i] & VESK_IP6_VALID) ip_notify_tcp_addr_changed(&nif->ip6_addr[i], nullptr);
    }
    if (nif->flags & VESK_IF_UP) netif_set_down(nif);
    if (netif_default == nif) netif_default = nullptr;
    // pp points at the link leading to each entry, so the head needs no special case, and an
    // unlisted interface leaves the list unchanged.
    for (netif **pp = &netif_list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == nif) {
            *pp = nif->next;
            break;
        }
    }
    nif->next = nullptr;
}

// Changes the address but not the slot's state, which callers set separately. The caller's zone is
// replaced: link-local addresses get this interface's index, others get 0.
void netif_ip6_slot_store(netif *nif, int slot, const vesk_addr_t *addr)
{
    if (nif == nullptr || addr == nullptr || slot < 0 || slot >= VESK_IP6_SLOTS) return;
    vesk_addr_t a = *addr;
    a.type = VESK_ADDR_IP6;
    a.zone = ip6_addr_is_link_local(a) ? netif_index(nif) : 0;
    if (vesk_addr6_eq_zoned(a, nif->ip6_addr[slot])) return;
    if (nif->ip6_state[slot] & VESK_IP6_VALID) ip_notify_tcp_addr_changed(&nif->ip6_addr[slot], &a);
    nif->ip6_addr[slot] = a;
}

void netif_ip6_slot_set_state(netif *nif, int slot, uint8_t state)
{
    if (nif == nullptr || slot < 0 || slot >= VESK_IP6_SLOTS) return;
    const uint8_t old = nif->ip6_state[slot];
    nif->ip6_state[slot] = state;
    // Only losing the valid bit counts: going from 0x30 to 0x10 keeps it and TCP hears nothing,
    // while 0x30 to 0x40 loses it.
    if ((old & VESK_IP6_VALID) && !(state & VESK_IP6_VALID)) ip_notify_tcp_addr_changed(&nif->ip6_addr[slot], nullptr);
}

int netif_ip6_slot_of(const netif *nif, const vesk_addr_t *addr)
{
    if (nif == nullptr || addr == nullptr) return -1;
    // Zone 0 matches on any interface; another zone must be this interface's index.
    if (addr->zone != 0 && addr->zone != netif_index(nif)) return -1;
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        if (nif->ip6_state[i] != VESK_IP6_INVALID && vesk_addr_bytes_eq(nif->ip6_addr[i], *addr)) return i;
    }
    return -1;
}

int netif_ip6_slot_add(netif *nif, const vesk_addr_t *addr, uint8_t *slot)
{
    if (nif == nullptr || addr == nullptr) return VESK_ERR_BADARG;
    int found = netif_ip6_slot_of(nif, addr);
    if (found >= 0) {
        if (slot != nullptr) *slot = uint8_t(found);
        return VESK_OK;
    }
    for (int i = ip6_addr_is_link_local(*addr) ? 0 : 1; i < VESK_IP6_SLOTS; ++i) {
        if (nif->ip6_state[i] == VESK_IP6_INVALID) {
            // The slot is still invalid while the address is stored, so TCP is not told; only then
            // does it become tentative.
            netif_ip6_slot_store(nif, i, addr);
            netif_ip6_slot_set_state(nif, i, VESK_IP6_TENTATIVE);
            if (slot != nullptr) *slot = uint8_t(i);
            return VESK_OK;
        }
    }
    if (slot != nullptr) *slot = 255;
    return VESK_ERR_BADVAL;
}

void netif_make_ip6_link_local(netif *nif, int from_mac48)
{
    if (nif == nullptr) return;
    vesk_addr_t a{};
    a.type = VESK_ADDR_IP6;
    a.addr[0] = 0xfe;
    a.addr[1] = 0x80;
    // The EUI-64 form flips bit 0x02 of the first octet and puts ff fe in the middle, so 02 00 00
    // 12 34 56 becomes 00 00 00 ff fe 12 34 56.
    if (from_mac48 && nif->hwaddr_len == 6) {
        a.addr[8] = uint8_t(nif->hwaddr[0] ^ 0x02);
        a.addr[9] = nif->hwaddr[1];
        a.addr[10] = nif->hwaddr[2];
        a.addr[11] = 0xff;
        a.addr[12] = 0xfe;
        a.addr[13] = nif->hwaddr[3];
        a.addr[14] = nif->hwaddr[4];
        a.addr[15] = nif->hwaddr[5];
    } else {
        // Other hardware addresses are right-aligned: two bytes land in addr[14] and addr[15].
        uint8_t n = nif->hwaddr_len > 6 ? 6 : nif->hwaddr_len;
        memcpy(a.addr + 16 - n, nif->hwaddr, n);
    }
    netif_ip6_slot_store(nif, 0, &a);
    netif_ip6_slot_set_state(nif, 0, VESK_IP6_TENTATIVE);
}

netif *netif_by_index(uint8_t index)
{
    if (index == 0) return nullptr;
    for (netif *n = netif_list; n != nullptr; n = n->next) {
        if (netif_index(n) == index) return n;
    }
    return nullptr;
}

netif *netif_by_name(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[1] == '\0') return nullptr;
    const uint8_t num = uint8_t(atoi(name + 2));
    // atoi returns 0 for text that is not a number as well, so 0 counts only when a digit 0
    // follows the two letters.
    if (num == 0 && name[2] != '0') return nullptr;
    for (netif *n = netif_list; n != nullptr; n = n->next) {
        if (n->name[0] == name[0] && n->name[1] == name[1] && n->num == num) return n;
    }
    return nullptr;
}

uint8_t netif_name_index(const char *name)
{
    netif *n = netif_by_name(name);
    return n != nullptr ? netif_index(n) : 0;
}

// buf needs 6 bytes: two letters, up to three digits and the terminator. Digits come out lowest
// first, so 17 is collected as 7, 1 and copied back in reverse.
char *netif_index_name(uint8_t index, char *buf)
{
    netif *n = netif_by_index(index);
    if (n == nullptr || buf == nullptr) return nullptr;
    buf[0] = n->name[0];
    buf[1] = n->name[1];
    char digits[4];
    int k = 0;
    unsigned v = n->num;
    do {
        digits[k++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0);
    int i = 2;
    while (k > 0) buf[i++] = digits[--k];
    buf[i] = '\0';
    return buf;
}

int ip_input(pktbuf *p, netif *inp)
{
    if (p == nullptr) return VESK_ERR_BADVAL;
    // An empty first buffer has no version nibble to read and takes the IPv4 path.
    if (p->len > 0 && (p->payload[0] >> 4) == 6) return ip6_input(p, inp);
    return ip4_input(p, inp);
}

int netif_pass_input(pktbuf *p, netif *inp) { return ip_input(p, inp); }
