// The client's capsule reader: the bytes of the CONNECT-IP request stream arrive in pieces of any
// size; whole capsules (RFC 9297 section 3.2) are handed on as soon as they are complete and the
// rest is kept for the next piece. At most HALYX_CAPSULE_BUF_MAX bytes are held: a capsule that
// claims more can never complete, and the stream is failed instead of buffering without end.
#pragma once

#include <cstddef>
#include <cstdint>

#define HALYX_CAPSULE_BUF_MAX 65536

struct capsule_reader_t {
    uint8_t *data;
    size_t len;
    size_t cap;
};

// One whole capsule; false stops decoding for this piece (the rest stays buffered).
using capsule_handler_fn = bool (*)(void *user, uint64_t type, const uint8_t *value, size_t len);

// capsule_reader_feed: appends `len` bytes (the buffer starts at 4096 bytes and doubles) and hands
// every whole capsule at the front to `fn`, removing it. Returns 0; 1 when `fn` stopped; -1 when
// more than HALYX_CAPSULE_BUF_MAX bytes would be held or memory runs out (nothing is appended).
int capsule_reader_feed(capsule_reader_t *r, const uint8_t *data, size_t len, capsule_handler_fn fn, void *user);

// capsule_reader_free: releases the buffer; the reader is empty afterwards.
void capsule_reader_free(capsule_reader_t *r);
