// One QPACK endpoint for the QPACK fuzz targets: a context whose encoder and decoder
// instructions are collected in sent[0] and sent[1] instead of going to a stream, and the abort
// that turns a failed property into a finding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/http3/qpack/qpack.h"

namespace fuzz_qpack {

struct Sink {
    fnr_byte_buf_t *bufs[2];
    std::vector<uint8_t> sent[2];
};

inline fnr_byte_buf_t *get_buf(int type, void *ud)
{
    return static_cast<Sink *>(ud)->bufs[type];
}

inline int write_ins(int type, fnr_byte_buf_t *b, void *ud)
{
    auto *s = static_cast<Sink *>(ud);
    s->sent[type].insert(s->sent[type].end(), b->buf, b->buf + b->len);
    fnr_byte_buf_clear(b);
    return 0;
}

inline const fnr_qpack_ins_cb_t kCbs = {get_buf, write_ins};

// A QPACK context whose dynamic table and its limit are cap bytes.
struct Side {
    Sink sink{{fnr_byte_buf_create(256), fnr_byte_buf_create(256)}, {}};
    fnr_qpack_t *q;
    explicit Side(uint64_t cap = 4096) : q(fnr_qpack_create(cap, cap, nullptr, &kCbs, &sink)) {}
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;
    ~Side()
    {
        fnr_qpack_destroy(q);
        fnr_byte_buf_free(sink.bufs[0]);
        fnr_byte_buf_free(sink.bufs[1]);
    }
};

inline void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

} // namespace fuzz_qpack
