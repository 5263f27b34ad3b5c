/*
 * Appends each piece of the stream to one growing buffer, decodes capsules from its front until
 * the decoder or the handler stops, and moves the unread tail down to the start for the next feed.
 */
#include "tunnel/capsule_reader.h"

#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_masque.h"

int capsule_reader_feed(capsule_reader_t *r, const uint8_t *data, size_t len, capsule_handler_fn fn, void *user)
{
    size_t need = r->len + len;
    if (need > HALYX_CAPSULE_BUF_MAX)
        return -1;
    if (need > r->cap) {
        size_t cap = r->cap == 0 ? 4096 : r->cap;
        while (cap < need)
            cap *= 2;
        auto *grown = static_cast<uint8_t *>(realloc(r->data, cap));
        // On failure realloc leaves the old block valid, and r->data still owns it.
        if (grown == nullptr)
            return -1;
        r->data = grown;
        r->cap = cap;
    }
    if (len > 0)
        memcpy(r->data + r->len, data, len);
    r->len = need;
    size_t off = 0;
    int ret = 0;
    while (off < r->len) {
        uint64_t type = 0;
        const uint8_t *value = nullptr;
        size_t vlen = 0, clen = 0;
        if (fnr_masque_capsule_decode(r->data + off, r->len - off, &type, &value, &vlen, &clen) != 0)
            break;
        // Advanced before the handler runs, so a capsule for which fn returns false is removed too
        // and not handed on again.
        off += clen;
        if (!fn(user, type, value, vlen)) {
            ret = 1;
            break;
        }
    }
    if (off > 0) {
        memmove(r->data, r->data + off, r->len - off);
        r->len -= off;
    }
    return ret;
}

void capsule_reader_free(capsule_reader_t *r)
{
    free(r->data);
    r->data = nullptr;
    r->len = 0;
    r->cap = 0;
}
