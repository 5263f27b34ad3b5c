/*
 * Keeps the record of the packet now being handled and the table of TCP callbacks through which
 * segments and address changes leave the IP layer.
 */
#include "tcplane/stack/ip.h"

#include "tcplane/stack/pktbuf.h"

ip_current_t ip_current{};

namespace {

vesk_tcp_hooks_t g_tcp{};
uint64_t g_unattached_drops = 0;

} // namespace

void ip_current_clear() { ip_current = ip_current_t{}; }

// The table is copied, so the caller's may go away afterwards; NULL detaches TCP again.
void vesk_tcp_set_hooks(const vesk_tcp_hooks_t *hooks) { g_tcp = hooks != nullptr ? *hooks : vesk_tcp_hooks_t{}; }

void ip_deliver_tcp(pktbuf *p, netif *inp)
{
    if (g_tcp.input != nullptr) {
        g_tcp.input(p, inp);
        return;
    }
    ++g_unattached_drops;
    pktbuf_free(p);
}

void ip_notify_tcp_addr_changed(const vesk_addr_t *old_addr, const vesk_addr_t *new_addr)
{
    if (g_tcp.addr_changed != nullptr) g_tcp.addr_changed(old_addr, new_addr);
}

uint64_t vesk_tcp_unattached_drops() { return g_unattached_drops; }

void ip_notify_tcp_relieve_pool()
{
    if (g_tcp.relieve_pool != nullptr) g_tcp.relieve_pool();
}
