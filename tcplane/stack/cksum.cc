#include "tcplane/stack/cksum.h"

#include <cstring>

#include "tcplane/stack/pktbuf.h"

namespace {

uint32_t fold(uint32_t acc)
{
    acc = (acc & 0xffff) + (acc >> 16);
    acc = (acc & 0xffff) + (acc >> 16);
    return acc;
}

// Ones'-complement sum of the chain's first `count` bytes, in memory order.
uint16_t chain_sum(const pktbuf *p, uint32_t count)
{
    uint32_t acc = 0;
    bool swapped = false;
    for (; p != nullptr && count > 0; p = p->next) {
        uint32_t n = p->len < count ? p->len : count;
        acc += cksum_sum(p->payload, n);
        acc = fold(acc);
        if (n & 1) {
            acc = vesk_swap16(uint16_t(acc));
            swapped = !swapped;
        }
        count -= n;
    }
    if (swapped) acc = vesk_swap16(uint16_t(acc));
    return uint16_t(acc);
}

uint16_t finish_pseudo(uint32_t acc, uint8_t proto, uint16_t length, const uint8_t *src, const uint8_t *dst,
                       size_t addr_len)
{
    uint32_t a = 0;
    for (size_t i = 0; i < addr_len; i += 2) {
        uint16_t w;
        memcpy(&w, src + i, 2);
        a += w;
        memcpy(&w, dst + i, 2);
        a += w;
    }
    acc += fold(a);
    // Protocol and length as 16-bit values in network order, added as stored words.
    uint8_t words[4] = {0, proto, uint8_t(length >> 8), uint8_t(length)};
    uint16_t w;
    memcpy(&w, words, 2);
    acc += w;
    memcpy(&w, words + 2, 2);
    acc += w;
    return uint16_t(~fold(acc));
}

} // namespace

namespace {

// Sums the 16-bit words of [b, b + length) (any length, the last odd byte as the low-address
// half of a word) into a 64-bit sum, the words read in memory order; with `copy_to` set the
// bytes are also stored there, read once for both. 32-bit words summed into 64 bits (RFC 1071
// 2(B): the fold gives the same 16-bit sum), which the compiler turns into vector adds; no carry
// is lost below 16 GiB.
uint64_t sum_words(const uint8_t *b, size_t length, uint8_t *copy_to)
{
    uint64_t wide = 0;
    while (length >= 32) {
        uint32_t w[8];
        memcpy(w, b, 32);
        if (copy_to != nullptr) {
            memcpy(copy_to, w, 32);
            copy_to += 32;
        }
        for (uint32_t x : w) wide += x;
        b += 32;
        length -= 32;
    }
    while (length >= 4) {
        uint32_t w;
        memcpy(&w, b, 4);
        if (copy_to != nullptr) {
            memcpy(copy_to, &w, 4);
            copy_to += 4;
        }
        wide += w;
        b += 4;
        length -= 4;
    }
    while (length >= 2) {
        uint16_t w;
        memcpy(&w, b, 2);
        if (copy_to != nullptr) {
            memcpy(copy_to, &w, 2);
            copy_to += 2;
        }
        wide += w;
        b += 2;
        length -= 2;
    }
    if (length == 1) {
        const uint8_t pending[2] = {b[0], 0};
        if (copy_to != nullptr) *copy_to = b[0];
        uint16_t pw;
        memcpy(&pw, pending, 2);
        wide += pw;
    }
    return wide;
}

// The folded 16-bit sum of `wide`.
uint16_t finish_sum(uint64_t wide)
{
    while (wide >> 32) wide = (wide & 0xffffffff) + (wide >> 32);
    return uint16_t(fold(uint32_t(wide & 0xffff) + uint32_t(wide >> 16)));
}

} // namespace

// Words are paired from the first byte whatever its address (the loads need no alignment), so
// the sum is the same for any start.
uint16_t cksum_sum(const void *data, size_t length)
{
    return finish_sum(sum_words(static_cast<const uint8_t *>(data), length, nullptr));
}

uint16_t cksum_buf(const void *data, size_t length) { return uint16_t(~cksum_sum(data, length)); }

uint16_t cksum_chain(const pktbuf *p) { return uint16_t(~chain_sum(p, 0xffffffffu)); }

uint16_t cksum_pseudo_ip4_partial(const pktbuf *p, uint8_t proto, uint16_t length, uint16_t count,
                                  const vesk_addr_t *src, const vesk_addr_t *dst)
{
    return finish_pseudo(chain_sum(p, count), proto, length, src->addr, dst->addr, 4);
}

uint16_t cksum_pseudo_ip6_partial(const pktbuf *p, uint8_t next_header, uint16_t length, uint16_t count,
                                  const vesk_addr_t *src, const vesk_addr_t *dst)
{
    return finish_pseudo(chain_sum(p, count), next_header, length, src->addr, dst->addr, 16);
}

uint16_t cksum_pseudo_ip4(const pktbuf *p, uint8_t proto, uint16_t length, const vesk_addr_t *src,
                          const vesk_addr_t *dst)
{
    return finish_pseudo(chain_sum(p, 0xffffffffu), proto, length, src->addr, dst->addr, 4);
}

uint16_t cksum_pseudo_ip6(const pktbuf *p, uint8_t next_header, uint16_t length, const vesk_addr_t *src,
                          const vesk_addr_t *dst)
{
    return finish_pseudo(chain_sum(p, 0xffffffffu), next_header, length, src->addr, dst->addr, 16);
}

uint16_t cksum_pseudo(const pktbuf *p, uint8_t proto, uint16_t length, const vesk_addr_t *src, const vesk_addr_t *dst)
{
    if (dst->type == VESK_ADDR_IP6) return cksum_pseudo_ip6(p, proto, length, src, dst);
    return cksum_pseudo_ip4(p, proto, length, src, dst);
}

uint16_t cksum_pseudo_partial(const pktbuf *p, uint8_t proto, uint16_t length, uint16_t count,
                              const vesk_addr_t *src, const vesk_addr_t *dst)
{
    if (dst->type == VESK_ADDR_IP6) return cksum_pseudo_ip6_partial(p, proto, length, count, src, dst);
    return cksum_pseudo_ip4_partial(p, proto, length, count, src, dst);
}

uint16_t cksum_copy(void *dst, const void *src, size_t length)
{
    if (length == 0) return 0;
    return finish_sum(sum_words(static_cast<const uint8_t *>(src), length, static_cast<uint8_t *>(dst)));
}
