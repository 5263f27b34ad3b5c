// The unauthenticated connections by source: see pending_sources.h.
#include "tunnel/pending_sources.h"

#include <cstring>
#include <new>

// The length is part of the key, so a 4-byte key and an 8-byte key ending in four zeros differ.
// Callers check that len is 1 to 8 before the copy.
pending_sources_t::src_key_t pending_sources_t::make_key(const uint8_t *key, size_t len)
{
    src_key_t k{0, static_cast<uint32_t>(len)};
    memcpy(&k.bits, key, len);
    return k;
}

uint32_t pending_sources_t::count(const uint8_t *key, size_t len) const
{
    if (key == nullptr || len == 0 || len > 8) return 0;
    const auto it = map_.find(make_key(key, len));
    return it == map_.end() ? 0 : it->second.count;
}

// Finds the bucket by s->count, so the count may change only afterwards. If the only source goes
// from 3 to 4, top_ falls to 0 here and bucket_link sets it to 4.
void pending_sources_t::bucket_unlink(pending_source_t *s)
{
    bucket_t &b = buckets_[s->count];
    (s->up != nullptr ? s->up->down : b.first) = s->down;
    (s->down != nullptr ? s->down->up : b.last) = s->up;
    s->up = s->down = nullptr;
    while (top_ != 0 && buckets_[top_].first == nullptr) top_--;
}

void pending_sources_t::bucket_link(pending_source_t *s)
{
    bucket_t &b = buckets_[s->count];
    s->up = b.last;
    s->down = nullptr;
    (b.last != nullptr ? b.last->down : b.first) = s;
    b.last = s;
    if (s->count > top_) top_ = s->count;
}

bool pending_sources_t::add(pending_node_t *n, void *owner, const uint8_t *key, size_t len)
{
    if (key == nullptr || len == 0 || len > 8 || n->src != nullptr) return false;
    const src_key_t k = make_key(key, len);
    pending_source_t *s = nullptr;
    // All allocation comes before the first link changes, so a failure leaves the lists and counts
    // as they were.
    try {
        auto [it, fresh] = map_.try_emplace(k);
        s = &it->second;
        if (fresh) *s = pending_source_t{k.bits, k.len, 0, nullptr, nullptr, nullptr, nullptr};
        // The new count must be a valid index: a first source needs index 1, so the size becomes
        // 2.
        if (s->count + 1 >= buckets_.size()) buckets_.resize(s->count + 2);
    } catch (const std::bad_alloc &) {
        // Count 0 marks a record this call made; a source with connections stays.
        if (s != nullptr && s->count == 0) map_.erase(k);
        return false;
    }
    if (s->count != 0) bucket_unlink(s);
    s->count++;
    bucket_link(s);
    n->src = s;
    n->owner = owner;
    n->next = nullptr;
    n->prev = s->tail;
    (s->tail != nullptr ? s->tail->next : s->head) = n;
    s->tail = n;
    return true;
}

void pending_sources_t::remove(pending_node_t *n)
{
    pending_source_t *s = n->src;
    if (s == nullptr) return;
    (n->prev != nullptr ? n->prev->next : s->head) = n->next;
    (n->next != nullptr ? n->next->prev : s->tail) = n->prev;
    n->src = nullptr;
    n->prev = n->next = nullptr;
    bucket_unlink(s);
    s->count--;
    if (s->count == 0) {
        map_.erase(src_key_t{s->bits, s->len});
        return;
    }
    bucket_link(s);   // a smaller count: its bucket exists
}

void *pending_sources_t::oldest_of_largest() const
{
    if (top_ == 0) return nullptr;
    // Among equal counts, the source that reached this count first is taken.
    const pending_source_t *s = buckets_[top_].first;
    return s != nullptr && s->head != nullptr ? s->head->owner : nullptr;
}
