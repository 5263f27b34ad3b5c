// The server's tunnel address pool.
//
// The pool works in small integer offsets from the pool's network address: offset 1 is the
// server's own tunnel address and client offsets run from 2 to `count` (at most 254), so the
// offsets double as the server's session slots. The optional IPv6 pool has no state of its own:
// a client's IPv6 address is the IPv6 network with the client's IPv4 offset added to its last
// 32 bits.
//
// Every address handed out lies inside its prefix. A base written with host bits set
// (10.0.0.5/24) is taken as its network (10.0.0.0) with one warning, so the offsets can never run
// past the prefix into the next subnet; an IPv6 prefix too small for an offset gives that client
// no IPv6 address instead of one outside the prefix.
//
// A released address can be held back from round-robin use for a while (addr_pool_set_hold), so
// that the flows of the client who had it, still on their way or still being retried by its
// peers, never reach the next client. Only an allocation of that exact offset
// (addr_pool_alloc_pinned, which the server makes for the same user coming back) takes a held
// address; addr_pool_held_ms tells the server whether one is held.
//
// The pool lives inside the server object, allocates nothing and logs through halyx_log with the
// prefixes "addr_pool:" and "addr_pool6:". All addresses are in network byte order.
#pragma once

#include <cstdint>

struct addr_pool_t {
    uint8_t base[4];        // IPv4 network address
    uint32_t prefix_len;    // 16 to 30
    uint32_t count;         // highest client offset: min(2^(32 - prefix_len) - 2, 254); 0 = not initialised
    uint32_t next;          // round-robin cursor: the offset tried first by the next allocation
    uint8_t used[256];      // per-offset in-use flags (2..count)
    uint8_t base6[16];      // IPv6 network address
    uint32_t prefix6_len;   // 96 to 126
    uint32_t has_ipv6;      // 1 once the IPv6 pool is initialised
    uint32_t hold_ms;       // how long a released offset stays out of round-robin use; 0 = not at all
    int64_t (*clock_ms)();  // the hold's clock (milliseconds); NULL = CLOCK_MONOTONIC
    int64_t held_until_ms[256];   // per offset: end of its hold; 0 = not held
};

// addr_pool_init: clears the whole pool (IPv6 part included) and sets up the IPv4 pool from
// "a.b.c.d/len". 0, or -1 after an error line.
[[nodiscard]] int addr_pool_init(addr_pool_t *pool, const char *cidr);

// addr_pool_set_hold: from now on a released offset stays out of round-robin use for hold_ms
// (0: reused as soon as the cursor comes round); clock NULL is CLOCK_MONOTONIC in milliseconds.
// Call after addr_pool_init, which clears both.
void addr_pool_set_hold(addr_pool_t *pool, uint32_t hold_ms, int64_t (*clock)());

// addr_pool_alloc: the next free client address that is not held, round robin from the cursor.
// 0, or -1 when the pool is exhausted (or not initialised); an exhaustion that held addresses
// caused says how many in its log line.
[[nodiscard]] int addr_pool_alloc(addr_pool_t *pool, uint8_t out[4]);

// addr_pool_alloc_pinned: the address of exactly `offset`, held or not (its hold ends). 0, or -1
// (no log line) when the offset is 0, 1, above `count` or in use. Does not move the cursor.
[[nodiscard]] int addr_pool_alloc_pinned(addr_pool_t *pool, uint32_t offset, uint8_t out[4]);

// addr_pool_release: frees the offset of `addr` and starts its hold. An address below the base
// gets a warning; the base itself and addresses above the pool are ignored.
void addr_pool_release(addr_pool_t *pool, const uint8_t addr[4]);

// addr_pool_held_ms: the milliseconds left of `offset`'s hold; 0 when it is not held (or in use,
// or outside the pool).
[[nodiscard]] uint32_t addr_pool_held_ms(const addr_pool_t *pool, uint32_t offset);

// addr_pool_server_addr: the server's own address, base + 1.
void addr_pool_server_addr(const addr_pool_t *pool, uint8_t out[4]);

// addr_pool6_init: sets up the IPv6 pool from "addr/len" (len 96 to 126); call after
// addr_pool_init. 0, or -1 after an error line.
[[nodiscard]] int addr_pool6_init(addr_pool_t *pool, const char *cidr);

// addr_pool6_client_addr: the IPv6 address of `offset`. 0, or -1 when there is no IPv6 pool or
// the offset lies beyond the IPv6 prefix (the client then gets no IPv6 address).
[[nodiscard]] int addr_pool6_client_addr(const addr_pool_t *pool, uint32_t offset, uint8_t out[16]);

// addr_pool6_server_addr: the server's IPv6 address, the network + 1.
void addr_pool6_server_addr(const addr_pool_t *pool, uint8_t out[16]);

// addr_pool6_offset: the offset of an IPv6 address of the pool, or 0 when it lies outside the
// IPv6 prefix. No upper bound against `count` is checked; the caller compares the offset with its
// session table.
[[nodiscard]] uint32_t addr_pool6_offset(const addr_pool_t *pool, const uint8_t addr[16]);
