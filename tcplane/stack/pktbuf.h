// Reference-counted packet buffers of the embedded stack.
//
// A packet is a chain of pktbuf headers, each pointing at its own payload bytes; `total_len` of a
// buffer counts its bytes and all that follow it, so the head's is the packet length. Payloads
// are shared by reference (retransmission queue, fragment references, resolution queue), so a
// buffer is released only when its last holder lets go, and a holder may hold a chain from any
// buffer on. Headers are prepended by moving the payload pointer into reserved header room.
//
// A buffer whose `len` equals its `total_len` but which still has a successor is a queue of
// packets, not a chain; the copy operations refuse it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcplane/stack/vesk_types.h"

// Kind arguments of pktbuf_alloc. The stored kind byte keeps the low byte: its low nibble says how
// the buffer is released (0 heap block, 1 header pool, 2 buffer pool); 0x80 = header and payload
// in one block (header room ends at the header); 0x40 = payload may change after the call.
enum : uint16_t {
    PKTBUF_HEAP = 0x280,
    PKTBUF_POOL = 0x182,
    PKTBUF_REF_STABLE = 0x01,
    PKTBUF_REF_VOLATILE = 0x41,
};

enum : uint8_t {
    PKTBUF_KIND_ONE_BLOCK = 0x80,
    PKTBUF_KIND_VOLATILE = 0x40,
    PKTBUF_KIND_RELEASE_MASK = 0x0f,
};

// Header room (layer argument of pktbuf_alloc).
enum : uint16_t {
    PKTBUF_ROOM_NONE = 0,
    PKTBUF_ROOM_LINK = 14,
    PKTBUF_ROOM_IP = 54,
    PKTBUF_ROOM_TCP = 74,
};

// Flag bits.
enum : uint8_t {
    PKTBUF_FLAG_PUSH = 0x01,    // TCP: data arrived with PSH
    PKTBUF_FLAG_CUSTOM = 0x02,  // has its own release function
    PKTBUF_FLAG_FIN_OWED = 0x20, // TCP: the application is still owed a FIN after these data
};

struct pktbuf {
    pktbuf *next;
    uint8_t *payload;
    uint16_t total_len;
    uint16_t len;
    uint8_t kind;
    uint8_t flags;
    uint8_t ref;
    uint8_t if_idx;
};

// A custom buffer: the header, its release function and one word for that function.
struct pktbuf_custom {
    pktbuf pb;
    void (*release)(pktbuf *p);
    void *arg;
};

// Set to 1 whenever a pool-buffer chain could not be completed.
extern uint8_t vesk_pool_empty_marker;

// pktbuf_alloc: a new chain of `length` bytes with `layer` bytes of header room (raised to a
// multiple of 8), of the given kind. Reference kinds get one header with a NULL payload (the
// caller sets it) and ignore the layer. NULL when memory or the pool runs out, or for an unknown
// kind; nothing partial is left behind.
[[nodiscard]] pktbuf *pktbuf_alloc(uint16_t layer, uint16_t length, uint16_t kind);
// pktbuf_wrap_memory: a reference buffer over `payload`; NULL when no header is free or the kind
// is not a reference kind.
[[nodiscard]] pktbuf *pktbuf_wrap_memory(void *payload, uint16_t length, uint16_t kind);
// pktbuf_init_custom: turns caller storage into a custom buffer whose payload is `memory` plus the
// layer (raised to a multiple of 8). NULL when layer plus length exceed `mem_size`.
pktbuf *pktbuf_init_custom(uint16_t layer, uint16_t length, uint16_t kind, pktbuf_custom *header, void *memory,
                           uint16_t mem_size);

// pktbuf_free: drops one hold on the chain from its head on; returns the number of buffers
// released. The walk stops at the first buffer that still has holders.
uint8_t pktbuf_free(pktbuf *p);
// pktbuf_ref: adds a holder (NULL ignored). More than 255 holders aborts the process: counting on
// past it would release a buffer that is still held.
void pktbuf_ref(pktbuf *p);
// pktbuf_chain_count: number of buffers in the chain.
uint16_t pktbuf_chain_count(const pktbuf *p);

// Header room operations: 0 success, 1 failure (see each).
// pktbuf_add_header: exposes n more bytes in front of the first buffer; fails past 0xffff, in
// front of the header of a one-block kind, or always for reference kinds.
int pktbuf_add_header(pktbuf *p, uint16_t n);
// pktbuf_add_header_force: the same, but reference kinds move without bound (the caller knows the
// bytes are there).
int pktbuf_add_header_force(pktbuf *p, uint16_t n);
// pktbuf_remove_header: hides n bytes at the front of the first buffer; fails when n > len.
int pktbuf_remove_header(pktbuf *p, uint32_t n);
int pktbuf_header_adjust(pktbuf *p, int32_t n);
int pktbuf_header_adjust_force(pktbuf *p, int32_t n);

// pktbuf_truncate: shrinks the chain to new_total bytes, releasing the buffers past the new end.
// Never grows a chain.
void pktbuf_truncate(pktbuf *p, uint16_t new_total);
// pktbuf_append: appends `tail` after the last buffer of `head`; the caller's hold on the tail
// passes to the chain. Either NULL: nothing.
void pktbuf_append(pktbuf *head, pktbuf *tail);
// pktbuf_append_ref: pktbuf_append, keeping the caller's own hold on the tail.
void pktbuf_append_ref(pktbuf *head, pktbuf *tail);
// pktbuf_split_rest: detaches everything after the first buffer and drops the caller's hold on
// it; returns the rest when it survives that, else NULL.
pktbuf *pktbuf_split_rest(pktbuf *p);
// pktbuf_drop_front: removes n bytes from the front, releasing emptied buffers; the new head.
pktbuf *pktbuf_drop_front(pktbuf *p, uint16_t n);
// pktbuf_split_oversize: splits before the first buffer that would take the running length past
// 0xffff; the rest (or NULL) through `rest`.
void pktbuf_split_oversize(pktbuf *p, pktbuf **rest);

// Copies. Status results: 0, VESK_ERR_BADARG, VESK_ERR_BADVAL, VESK_ERR_NOMEM as stated.
// pktbuf_copy_into: `length` bytes from the start of `src` into `dst` at `dst_offset`.
// VESK_ERR_BADARG for NULL or short chains, VESK_ERR_BADVAL when either is a packet queue.
[[nodiscard]] int pktbuf_copy_into(pktbuf *dst, const pktbuf *src, uint16_t length, uint16_t dst_offset);
// pktbuf_copy: all of src into dst at 0.
[[nodiscard]] int pktbuf_copy(pktbuf *dst, const pktbuf *src);
// pktbuf_copy_out: up to `length` bytes from `offset` into flat memory; the number copied.
uint16_t pktbuf_copy_out(const pktbuf *p, void *out, uint16_t length, uint16_t offset);
// pktbuf_copy_in: fills the chain from its start. VESK_ERR_BADARG for NULL arguments,
// VESK_ERR_NOMEM when the chain is shorter than `length`.
[[nodiscard]] int pktbuf_copy_in(pktbuf *p, const void *data, uint16_t length);
[[nodiscard]] int pktbuf_copy_in_at(pktbuf *p, const void *data, uint16_t length, uint16_t offset);
// pktbuf_locate: the buffer holding byte `offset` and the offset inside it; NULL past the end.
pktbuf *pktbuf_locate(pktbuf *p, uint16_t offset, uint16_t *inner);
// pktbuf_contiguous_at: a pointer to `length` bytes at `offset`: into the chain when they lie in
// one buffer, else into `scratch` filled by a copy when it is big enough, else NULL.
void *pktbuf_contiguous_at(pktbuf *p, void *scratch, uint16_t scratch_size, uint16_t length, uint16_t offset);
// pktbuf_clone: a new one-buffer packet of the given kind holding a copy of the chain; NULL on
// failure.
[[nodiscard]] pktbuf *pktbuf_clone(uint16_t layer, uint16_t kind, const pktbuf *p);
// pktbuf_flatten: a single-buffer chain unchanged, else a heap clone (the input released);
// the input unchanged when the clone fails.
pktbuf *pktbuf_flatten(pktbuf *p, uint16_t layer);
// pktbuf_copy_in_checksum: copies into the first buffer at `offset` and adds the data's
// ones'-complement sum to *sum (byte-swapped for an odd offset). VESK_ERR_BADARG when the range
// leaves the first buffer.
[[nodiscard]] int pktbuf_copy_in_checksum(pktbuf *p, uint16_t offset, const void *data, uint16_t length,
                                          uint16_t *sum);
uint8_t pktbuf_byte_at(const pktbuf *p, uint16_t offset);
int pktbuf_try_byte_at(const pktbuf *p, uint16_t offset);
void pktbuf_put_byte_at(pktbuf *p, uint16_t offset, uint8_t value);
// pktbuf_compare_at: 0 when equal, else the 1-based index of the first difference; 0xffff when
// the range passes the end.
uint16_t pktbuf_compare_at(const pktbuf *p, uint16_t offset, const void *data, uint16_t n);
// pktbuf_find: offset of the first match at or after `start`, else 0xffff.
uint16_t pktbuf_find(const pktbuf *p, const void *data, uint16_t n, uint16_t start);
uint16_t pktbuf_find_string(const pktbuf *p, const char *text);
// pktbuf_relieve_pool: clears the pool-empty marker and asks the TCP layer (when registered) to
// drop one connection's out-of-order queue.
void pktbuf_relieve_pool();
