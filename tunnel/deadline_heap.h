// A min-heap of records by a time: the earliest in O(1), insert, move and remove in O(log n).
// Each record embeds a deadline_node_t, which knows the record and its place in the heap, so
// that a record can be moved or taken out without a search. Used where many records each carry
// a deadline and a tick must visit only those that are due (the reorder engine's gaps, the
// server's sessions).
#pragma once

#include <cstdint>
#include <cstdlib>

// deadline_ms_until: whole milliseconds from `now` until `at` (µs), rounded up and at least 1,
// for a timer that must not fire before `at`.
inline int64_t deadline_ms_until(uint64_t at, uint64_t now)
{
    if (at <= now) return 1;
    const uint64_t ms = (at - now + 999) / 1000;
    return ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ms);
}

struct deadline_node_t {
    uint64_t at;     // the time it is due (µs)
    uint32_t pos;    // 0: not queued; else its index + 1
    void *owner;     // the record that embeds it
};

class deadline_heap_t {
public:
    deadline_heap_t() = default;
    ~deadline_heap_t() { free(v_); }
    deadline_heap_t(const deadline_heap_t &) = delete;
    deadline_heap_t &operator=(const deadline_heap_t &) = delete;

    // reserve: room for n records without allocating again. False when memory runs out.
    [[nodiscard]] bool reserve(uint32_t n)
    {
        if (n <= cap_) return true;
        const auto cap = static_cast<uint32_t>(cap_ + growth_for(n) / sizeof(deadline_node_t *));
        auto *v = static_cast<deadline_node_t **>(realloc(v_, static_cast<size_t>(cap) * sizeof(deadline_node_t *)));
        if (v == nullptr) return false;
        v_ = v;
        cap_ = cap;
        return true;
    }

    // growth_for: the bytes reserve(n) would add.
    [[nodiscard]] uint64_t growth_for(uint32_t n) const
    {
        if (n <= cap_) return 0;
        uint32_t cap = cap_ != 0 ? cap_ : 16;
        while (cap < n) cap *= 2;
        return static_cast<uint64_t>(cap - cap_) * sizeof(deadline_node_t *);
    }

    // set: queues `n` at `at`, or moves it there when queued. False when memory runs out.
    [[nodiscard]] bool set(deadline_node_t *n, uint64_t at)
    {
        if (n->pos == 0) {
            if (!reserve(size_ + 1)) return false;
            v_[size_] = n;
            n->pos = ++size_;
            n->at = at;
            up(size_ - 1);
            return true;
        }
        const uint64_t was = n->at;
        n->at = at;
        if (at < was) {
            up(n->pos - 1);
        } else {
            down(n->pos - 1);
        }
        return true;
    }

    // remove: takes `n` out; nothing when it is not queued.
    void remove(deadline_node_t *n)
    {
        if (n->pos == 0) return;
        const uint32_t i = n->pos - 1;
        n->pos = 0;
        --size_;
        if (i == size_) return;
        v_[i] = v_[size_];
        v_[i]->pos = i + 1;
        up(i);
        down(v_[i]->pos - 1);
    }

    // shrink: gives the array back when nothing is queued.
    void shrink()
    {
        if (size_ != 0) return;
        free(v_);
        v_ = nullptr;
        cap_ = 0;
    }

    [[nodiscard]] deadline_node_t *top() const { return size_ != 0 ? v_[0] : nullptr; }
    [[nodiscard]] uint64_t earliest() const { return size_ != 0 ? v_[0]->at : UINT64_MAX; }
    [[nodiscard]] uint32_t size() const { return size_; }
    // bytes: what the heap's array holds.
    [[nodiscard]] uint64_t bytes() const { return static_cast<uint64_t>(cap_) * sizeof(deadline_node_t *); }

private:
    void place(uint32_t i, deadline_node_t *n)
    {
        v_[i] = n;
        n->pos = i + 1;
    }
    void up(uint32_t i)
    {
        deadline_node_t *n = v_[i];
        while (i > 0) {
            const uint32_t p = (i - 1) / 2;
            if (v_[p]->at <= n->at) break;
            place(i, v_[p]);
            i = p;
        }
        place(i, n);
    }
    void down(uint32_t i)
    {
        deadline_node_t *n = v_[i];
        for (;;) {
            uint32_t c = 2 * i + 1;
            if (c >= size_) break;
            if (c + 1 < size_ && v_[c + 1]->at < v_[c]->at) ++c;
            if (n->at <= v_[c]->at) break;
            place(i, v_[c]);
            i = c;
        }
        place(i, n);
    }

    deadline_node_t **v_ = nullptr;
    uint32_t size_ = 0;
    uint32_t cap_ = 0;
};
