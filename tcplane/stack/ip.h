// The current-packet record shared by IPv4 and IPv6 input, and the link to the TCP layer.
#pragma once

#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

// ip_current: valid during one input call, while the packet is handed to ICMP or TCP.
struct ip_current_t {
    netif *accept_if;      // the interface the packet is for
    netif *input_if;       // the interface it arrived on
    const uint8_t *ip4_hdr; // NULL for IPv6
    const uint8_t *ip6_hdr; // NULL for IPv4
    uint16_t hdr_len;      // IP header bytes (IPv6: with the extension headers)
    vesk_addr_t src;
    vesk_addr_t dst;
};

extern ip_current_t ip_current;

void ip_current_clear();

// The TCP layer registers its entry points here. Until it does, IP input drops TCP segments and
// counts them (vesk_tcp_unattached_drops), and address changes go nowhere.
struct vesk_tcp_hooks_t {
    // Takes a segment positioned at its TCP header, ip_current filled; consumes it.
    void (*input)(pktbuf *p, netif *inp);
    // An interface address changed from *old_addr to *new_addr (NULL: gone).
    void (*addr_changed)(const vesk_addr_t *old_addr, const vesk_addr_t *new_addr);
    // Pool buffers ran short: drop the out-of-order queue of the first connection holding one.
    void (*relieve_pool)();
};

void vesk_tcp_set_hooks(const vesk_tcp_hooks_t *hooks);
// ip_deliver_tcp: hands a segment to the registered TCP input, or drops it and counts the drop.
void ip_deliver_tcp(pktbuf *p, netif *inp);
void ip_notify_tcp_addr_changed(const vesk_addr_t *old_addr, const vesk_addr_t *new_addr);
// Segments dropped because no TCP layer is registered.
uint64_t vesk_tcp_unattached_drops();
void ip_notify_tcp_relieve_pool();
