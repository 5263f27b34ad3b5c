#include "tcplane/stack/frag_ref.h"

#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

void release_ref(pktbuf *p)
{
    auto *c = reinterpret_cast<pktbuf_custom *>(p);
    auto *target = static_cast<pktbuf *>(c->arg);
    vesk_pool_free(VESK_POOL_FRAGMENT_REF, c);
    // Holders may hold a chain from any buffer on: when the owner has already let go, this
    // hold is what keeps the rest of its chain alive, and the walk releases it.
    pktbuf_free(target);
}

} // namespace

pktbuf *frag_ref_range(pktbuf *src, uint16_t offset, uint16_t length)
{
    if (src == nullptr || uint32_t(offset) + length > src->total_len) return nullptr;
    pktbuf *head = nullptr;
    uint16_t inner = 0;
    pktbuf *q = pktbuf_locate(src, offset, &inner);
    while (length > 0 && q != nullptr) {
        uint16_t n = uint16_t(q->len - inner);
        if (n > length) n = length;
        auto *c = static_cast<pktbuf_custom *>(vesk_pool_alloc(VESK_POOL_FRAGMENT_REF));
        if (c == nullptr) {
            pktbuf_free(head);
            return nullptr;
        }
        c->release = release_ref;
        c->arg = q;
        pktbuf *r = pktbuf_init_custom(0, n, PKTBUF_REF_VOLATILE, c, nullptr, 0xffff);
        r->payload = q->payload + inner;
        pktbuf_ref(q);
        if (head == nullptr) {
            head = r;
        } else {
            pktbuf_append(head, r);
        }
        length = uint16_t(length - n);
        inner = 0;
        q = q->next;
    }
    return head;
}
