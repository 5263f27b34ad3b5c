#include "tcplane/stack/cksum.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// a + b with the carry out of bit 63 added back in (ones'-complement addition of 64-bit words).
uint64_t add_carry(uint64_t a, uint64_t b)
{
    const uint64_t s = a + b;
    return s + (s < a ? 1 : 0);
}

// The tail of sum_words: fewer than 8 bytes at b, as 16-bit words in memory order (the last odd
// byte as the low-address half of a word).
template <bool Copy>
uint64_t sum_tail(const uint8_t *b, size_t length, uint8_t *copy_to, uint64_t wide)
{
    if (length >= 4) {
        uint32_t w;
        memcpy(&w, b, 4);
        if (Copy) {
            memcpy(copy_to, &w, 4);
            copy_to += 4;
        }
        wide = add_carry(wide, w);
        b += 4;
        length -= 4;
    }
    if (length >= 2) {
        uint16_t w;
        memcpy(&w, b, 2);
        if (Copy) {
            memcpy(copy_to, &w, 2);
            copy_to += 2;
        }
        wide = add_carry(wide, w);
        b += 2;
        length -= 2;
    }
    if (length == 1) {
        const uint8_t pending[2] = {b[0], 0};
        if (Copy) *copy_to = b[0];
        uint16_t pw;
        memcpy(&pw, pending, 2);
        wide = add_carry(wide, pw);
    }
    return wide;
}

// Sums the 16-bit words of [b, b + length) (any length) into a 64-bit ones'-complement sum, the
// words read in memory order; with Copy the bytes are also stored at copy_to, read once for both.
// 64-bit words added with end-around carry give the same folded 16-bit sum as 16-bit words
// (RFC 1071 2(B)); the adds and their carries form one chain the processor runs at one word a
// cycle.
template <bool Copy>
uint64_t sum_words_scalar(const uint8_t *b, size_t length, uint8_t *copy_to)
{
    unsigned __int128 acc = 0;
    while (length >= 32) {
        uint64_t w[4];
        memcpy(w, b, 32);
        if (Copy) {
            memcpy(copy_to, w, 32);
            copy_to += 32;
        }
        acc += w[0];
        acc += w[1];
        acc += w[2];
        acc += w[3];
        b += 32;
        length -= 32;
    }
    while (length >= 8) {
        uint64_t w;
        memcpy(&w, b, 8);
        if (Copy) {
            memcpy(copy_to, &w, 8);
            copy_to += 8;
        }
        acc += w;
        b += 8;
        length -= 8;
    }
    // Below 2^64 words the high half holds the carries out of bit 63 (each is worth 1 after the
    // end-around fold).
    const uint64_t wide = add_carry(uint64_t(acc), uint64_t(acc >> 64));
    return sum_tail<Copy>(b, length, copy_to, wide);
}

#if defined(__x86_64__)
// The same with AVX2: 32-bit words widened into 64-bit lanes and added there, 64 bytes a step. A
// lane takes 2^32 words before it can overflow, far past any buffer handed here.
template <bool Copy>
__attribute__((target("avx2"))) uint64_t sum_words_avx2(const uint8_t *b, size_t length, uint8_t *copy_to)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    while (length >= 64) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32));
        if (Copy) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy_to), v0);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy_to + 32), v1);
            copy_to += 64;
        }
        a0 = _mm256_add_epi64(a0, _mm256_unpacklo_epi32(v0, zero));
        a1 = _mm256_add_epi64(a1, _mm256_unpackhi_epi32(v0, zero));
        a2 = _mm256_add_epi64(a2, _mm256_unpacklo_epi32(v1, zero));
        a3 = _mm256_add_epi64(a3, _mm256_unpackhi_epi32(v1, zero));
        b += 64;
        length -= 64;
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), s);
    uint64_t wide = add_carry(add_carry(lanes[0], lanes[1]), add_carry(lanes[2], lanes[3]));
    const uint64_t rest = sum_words_scalar<Copy>(b, length, copy_to);
    return add_carry(wide, rest);
}

bool have_avx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

template <bool Copy>
uint64_t sum_words(const uint8_t *b, size_t length, uint8_t *copy_to)
{
#if defined(__x86_64__)
    if (length >= 128 && have_avx2()) return sum_words_avx2<Copy>(b, length, copy_to);
#endif
    return sum_words_scalar<Copy>(b, length, copy_to);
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
    return finish_sum(sum_words<false>(static_cast<const uint8_t *>(data), length, nullptr));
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
    return finish_sum(sum_words<true>(static_cast<const uint8_t *>(src), length, static_cast<uint8_t *>(dst)));
}
