// Byte order and the Internet checksum (RFC 1071) over flat memory and packet-buffer chains,
// with the IPv4 (RFC 793) and IPv6 (RFC 8200 section 8.1) pseudo-headers.
//
// Sums and checksums are 16-bit values in the byte order of the data they cover: a checksum can
// be stored into a header with memcpy, and a received header is intact when cksum_buf over it
// is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;

inline uint16_t vesk_swap16(uint16_t v) { return uint16_t((v << 8) | (v >> 8)); }
inline uint32_t vesk_swap32(uint32_t v)
{
    return (v << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | (v >> 24);
}

// cksum_sum: ones'-complement sum of the bytes as 16-bit words in memory order, folded, not
// complemented. Any start address and length.
uint16_t cksum_sum(const void *data, size_t length);
// cksum_buf: the Internet checksum of a flat buffer (complement of cksum_sum).
uint16_t cksum_buf(const void *data, size_t length);
// cksum_chain: the Internet checksum over every byte of a chain.
uint16_t cksum_chain(const pktbuf *p);
// Checksums over the chain plus a pseudo-header; `length` is the upper-layer length it carries.
uint16_t cksum_pseudo_ip4(const pktbuf *p, uint8_t proto, uint16_t length, const vesk_addr_t *src,
                          const vesk_addr_t *dst);
uint16_t cksum_pseudo_ip6(const pktbuf *p, uint8_t next_header, uint16_t length, const vesk_addr_t *src,
                          const vesk_addr_t *dst);
// cksum_pseudo: the IPv6 form when dst has type IPv6, else the IPv4 form.
uint16_t cksum_pseudo(const pktbuf *p, uint8_t proto, uint16_t length, const vesk_addr_t *src, const vesk_addr_t *dst);
// The same, summing only the first `count` bytes of the chain (the pseudo-header still carries
// `length`).
uint16_t cksum_pseudo_ip4_partial(const pktbuf *p, uint8_t proto, uint16_t length, uint16_t count,
                                  const vesk_addr_t *src, const vesk_addr_t *dst);
uint16_t cksum_pseudo_ip6_partial(const pktbuf *p, uint8_t next_header, uint16_t length, uint16_t count,
                                  const vesk_addr_t *src, const vesk_addr_t *dst);
uint16_t cksum_pseudo_partial(const pktbuf *p, uint8_t proto, uint16_t length, uint16_t count,
                              const vesk_addr_t *src, const vesk_addr_t *dst);
// cksum_copy: copies `length` bytes and returns their cksum_sum.
uint16_t cksum_copy(void *dst, const void *src, size_t length);
