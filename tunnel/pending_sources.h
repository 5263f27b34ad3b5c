// The server's connections that have not authenticated yet, grouped by their source (an IPv4
// address or an IPv6 /64): how many a source holds, that source's own connections in the order
// they came, and the source that holds the most. Each of these is found without a walk over
// every connection, so a flood of handshakes from many sources costs the server a look-up per
// handshake, not a scan.
//
// A connection is entered by an embedded pending_node_t; the table never allocates for it, only
// for a source it has not seen (a record that goes when the source's last connection goes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct pending_source_t;

struct pending_node_t {
    pending_source_t *src;          // the source it counts for; NULL while not entered
    pending_node_t *prev, *next;    // its source's connections, oldest first
    void *owner;                    // the record that embeds it
};

struct pending_source_t {
    uint64_t bits;                  // the source key: the address bytes, packed
    uint32_t len;                   // 4 (IPv4) or 8 (IPv6 /64)
    uint32_t count;                 // connections entered
    pending_node_t *head, *tail;
    pending_source_t *up, *down;    // the other sources with the same count, by arrival there
};

class pending_sources_t {
public:
    explicit pending_sources_t(uint64_t seed) : map_(0, key_hash{seed}) {}
    pending_sources_t(const pending_sources_t &) = delete;
    pending_sources_t &operator=(const pending_sources_t &) = delete;

    // count: the connections the source `key` (len bytes) holds.
    [[nodiscard]] uint32_t count(const uint8_t *key, size_t len) const;
    // add: enters `n` (owned by `owner`) as the newest connection of source `key`. False when
    // the key is empty or memory ran out; `n` is then not entered.
    [[nodiscard]] bool add(pending_node_t *n, void *owner, const uint8_t *key, size_t len);
    // remove: takes `n` out (nothing when it is not entered).
    void remove(pending_node_t *n);
    // oldest_of_largest: the owner of the oldest connection of a source that holds the most,
    // NULL when the table is empty.
    [[nodiscard]] void *oldest_of_largest() const;
    // largest: what the source holding the most holds (0 when empty); sources: how many hold any.
    [[nodiscard]] uint32_t largest() const { return top_; }
    [[nodiscard]] size_t sources() const { return map_.size(); }

private:
    struct src_key_t {
        uint64_t bits;
        uint32_t len;
        bool operator==(const src_key_t &o) const { return bits == o.bits && len == o.len; }
    };
    // Keys are addresses a peer chooses within what it holds: hashed under a seed of this run.
    struct key_hash {
        uint64_t seed;
        size_t operator()(const src_key_t &k) const
        {
            uint64_t h = (k.bits ^ seed) * 0x9e3779b97f4a7c15ull;
            h ^= (h >> 29) + k.len;
            h *= 0xbf58476d1ce4e5b9ull;
            return static_cast<size_t>(h ^ (h >> 32));
        }
    };
    static src_key_t make_key(const uint8_t *key, size_t len);
    void bucket_unlink(pending_source_t *s);
    void bucket_link(pending_source_t *s);   // at the end of the bucket of its count (which exists)

    std::unordered_map<src_key_t, pending_source_t, key_hash> map_;
    // buckets_[c]: first and last source holding c connections (index 0 unused).
    struct bucket_t {
        pending_source_t *first = nullptr, *last = nullptr;
    };
    std::vector<bucket_t> buckets_;
    uint32_t top_ = 0;
};
