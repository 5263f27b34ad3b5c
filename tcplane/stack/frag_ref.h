// Fragment references: packet buffers that point into another packet's payload and hold a
// reference on the buffer they point into, so fragments are cut without copying data. Shared by
// IPv4 and IPv6 fragmentation.
#pragma once

#include <cstdint>

struct pktbuf;

// frag_ref_range: a chain of references covering `length` bytes of `src` from `offset` on, one
// per source buffer touched (records from VESK_POOL_FRAGMENT_REF). NULL when the pool runs out
// (nothing partial is left) or the range passes the end of src. src itself is not changed.
pktbuf *frag_ref_range(pktbuf *src, uint16_t offset, uint16_t length);
