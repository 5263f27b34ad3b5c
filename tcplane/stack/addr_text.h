// Text forms of IPv4 and IPv6 addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcplane/stack/vesk_types.h"

// ip4_addr_from_text: one to four dot-separated parts, each decimal, octal (leading 0) or hex
// (leading 0x), in the classic forms a, a.b, a.b.c, a.b.c.d; the text may end with white space.
// 1 on success (out gets the address, type IPv4), 0 on error.
int ip4_addr_from_text(const char *text, vesk_addr_t *out);
// ip4_addr_parse: the address as 4 network-order bytes packed in memory order, or 0xffffffff.
uint32_t ip4_addr_parse(const char *text);
// ip4_addr_to_text_buf: dotted decimal into buf; NULL when it does not fit in size bytes.
char *ip4_addr_to_text_buf(const vesk_addr_t *addr, char *buf, size_t size);
// ip4_addr_to_text: the same into a process-wide 16-byte buffer.
char *ip4_addr_to_text(const vesk_addr_t *addr);
// ip4_mask_is_contiguous: 1 when the netmask's set bits run contiguously from the top.
int ip4_mask_is_contiguous(const vesk_addr_t *mask);

// ip6_addr_from_text: RFC 4291 section 2.2 forms, with an optional trailing dotted IPv4 address
// and an optional "%name" zone (the index of the interface of that name). 1 success, 0 error.
int ip6_addr_from_text(const char *text, vesk_addr_t *out);
// ip6_addr_to_text_buf: upper-case hex groups, the first run of two or more zero groups as "::",
// IPv4-mapped addresses as ::FFFF:a.b.c.d; the zone is not written. NULL when it does not fit.
char *ip6_addr_to_text_buf(const vesk_addr_t *addr, char *buf, size_t size);
// ip6_addr_to_text: the same into a process-wide 40-byte buffer.
char *ip6_addr_to_text(const vesk_addr_t *addr);

// ipaddr_from_text: IPv6 when a colon comes before any dot, else IPv4. 0 for NULL text.
int ipaddr_from_text(const char *text, vesk_addr_t *out);
char *ipaddr_to_text_buf(const vesk_addr_t *addr, char *buf, size_t size);
char *ipaddr_to_text(const vesk_addr_t *addr);
