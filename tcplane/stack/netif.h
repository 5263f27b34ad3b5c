// The stack's network interfaces: addresses, MTU, flags, the input function and the output hooks
// that carry bare IP packets away (there is no link layer). Interfaces are kept in a
// process-wide list (newest first) with one default interface.
#pragma once

#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

enum : uint8_t {
    VESK_IF_UP = 0x01,
    VESK_IF_BROADCAST = 0x02,
    VESK_IF_LINK_UP = 0x04,
    VESK_IF_ACCEPT_ANY = 0x80, // accept TCP (and UDP) for any destination address
};

// IPv6 address slot states; bit 0x10 marks a usable address, the low three bits of a tentative
// state count duplicate-detection probes sent.
enum : uint8_t {
    VESK_IP6_INVALID = 0x00,
    VESK_IP6_TENTATIVE = 0x08,
    VESK_IP6_VALID = 0x10,
    VESK_IP6_PREFERRED = 0x30,
    VESK_IP6_DUPLICATED = 0x40,
};

inline constexpr int VESK_IP6_SLOTS = 3;

// Receives a whole IP packet and consumes it.
using netif_input_fn = int (*)(pktbuf *p, netif *inp);
// Output hooks: send the packet toward the next hop. The packet stays the caller's; a hook copies
// what it keeps.
using netif_output4_fn = int (*)(netif *nif, pktbuf *p, const vesk_addr_t *dst);
using netif_output6_fn = int (*)(netif *nif, pktbuf *p, const vesk_addr_t *dst);
// Init callback of netif_add; a nonzero result refuses the interface.
using netif_init_fn = int (*)(netif *nif);

struct netif {
    netif *next;
    vesk_addr_t ip4_addr;
    vesk_addr_t ip4_mask;
    vesk_addr_t ip4_gw;
    vesk_addr_t ip6_addr[VESK_IP6_SLOTS];
    uint8_t ip6_state[VESK_IP6_SLOTS];
    netif_input_fn input;
    netif_output4_fn output_ip4;
    netif_output6_fn output_ip6;
    void *state;
    uint16_t mtu;  // 0 = no limit
    uint16_t mtu6;
    uint8_t hwaddr[6];
    uint8_t hwaddr_len;
    uint8_t flags;
    char name[2];
    uint8_t num; // index = num + 1
};

// Process-wide list head and default interface.
extern netif *netif_list;
extern netif *netif_default;

inline uint8_t netif_index(const netif *nif) { return uint8_t(nif->num + 1); }
inline bool netif_is_up(const netif *nif) { return (nif->flags & VESK_IF_UP) != 0; }
inline bool netif_is_usable(const netif *nif)
{
    return (nif->flags & (VESK_IF_UP | VESK_IF_LINK_UP)) == (VESK_IF_UP | VESK_IF_LINK_UP);
}

// netif_add: sets up `storage`, runs `init` and lists the interface. NULL for NULL storage or
// init, or when init fails (the interface is then not listed). NULL addresses mean 0.0.0.0.
netif *netif_add(netif *storage, const vesk_addr_t *ip, const vesk_addr_t *mask, const vesk_addr_t *gw, void *state,
                 netif_init_fn init, netif_input_fn input);
netif *netif_add_bare(netif *storage, void *state, netif_init_fn init, netif_input_fn input);
void netif_set_ip4(netif *nif, const vesk_addr_t *ip, const vesk_addr_t *mask, const vesk_addr_t *gw);
void netif_set_ip4_addr(netif *nif, const vesk_addr_t *ip);
void netif_set_ip4_mask(netif *nif, const vesk_addr_t *mask);
void netif_set_ip4_gateway(netif *nif, const vesk_addr_t *gw);
void netif_set_up(netif *nif);
void netif_set_down(netif *nif);
void netif_set_link_up(netif *nif);
void netif_set_link_down(netif *nif);
void netif_set_default(netif *nif);
// netif_remove: tells TCP the addresses are gone, sets it down, clears the default when it is
// this interface and unlinks it; the record stays its owner's.
void netif_remove(netif *nif);

void netif_ip6_slot_store(netif *nif, int slot, const vesk_addr_t *addr);
void netif_ip6_slot_set_state(netif *nif, int slot, uint8_t state);
// netif_ip6_slot_of: the slot holding addr (same zone, state not invalid), or -1.
int netif_ip6_slot_of(const netif *nif, const vesk_addr_t *addr);
// netif_ip6_slot_add: adds addr as tentative (or finds it); VESK_ERR_BADVAL and *slot = 255 when
// no slot is free. Link-local addresses may use slot 0, others only 1 and 2.
int netif_ip6_slot_add(netif *nif, const vesk_addr_t *addr, uint8_t *slot);
void netif_make_ip6_link_local(netif *nif, int from_mac48);

netif *netif_by_index(uint8_t index);
netif *netif_by_name(const char *name);
uint8_t netif_name_index(const char *name);
char *netif_index_name(uint8_t index, char *buf);

// ip_input: the input function for bare IP packets: IPv6 by the version nibble, else IPv4.
// Consumes the packet; VESK_ERR_BADVAL for NULL.
int ip_input(pktbuf *p, netif *inp);
int netif_pass_input(pktbuf *p, netif *inp);
void netif_layer_init();
