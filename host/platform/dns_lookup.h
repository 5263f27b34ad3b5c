// The server's name looked up off the loop thread: a lookup runs getaddrinfo on a thread of its
// own, and its descriptor becomes readable when the answer is there, so a resolver that does not
// answer never holds the loop (timers, paths and the control API go on). The loop never waits for
// the thread: a lookup dropped before its answer (dns_lookup_free) finishes by itself and its
// answer is thrown away.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct dns_lookup_t;

// dns_lookup_start: looks host up as dns_resolve_host does (literals of either family, names to
// IPv4). NULL when no thread can be started.
dns_lookup_t *dns_lookup_start(const char *host);
// dns_lookup_fd: readable once the answer is there.
int dns_lookup_fd(const dns_lookup_t *l);
// dns_lookup_age_ms: milliseconds since the lookup started.
int64_t dns_lookup_age_ms(const dns_lookup_t *l);
// dns_lookup_result: 0 with the address, -1 after the warning "dns: failed to resolve ...", -2
// while the answer is not there yet.
int dns_lookup_result(dns_lookup_t *l, sockaddr_storage *out, uint32_t *out_len);
void dns_lookup_free(dns_lookup_t *l);
