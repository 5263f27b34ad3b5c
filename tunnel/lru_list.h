// An intrusive list kept in order of last use: a record moves to the back when it is used, so
// the front is the least recently used one. Every step is O(1). The records embed an
// lru_node_t; the list owns nothing.
#pragma once

struct lru_node_t {
    lru_node_t *prev;
    lru_node_t *next;
    void *owner;   // the record that embeds it
};

class lru_list_t {
public:
    // touch: `n` becomes the most recently used (linked in when it was not).
    void touch(lru_node_t *n)
    {
        if (n == back_) return;
        if (linked(n)) unlink(n);
        n->prev = back_;
        n->next = nullptr;
        if (back_ != nullptr) {
            back_->next = n;
        } else {
            front_ = n;
        }
        back_ = n;
    }
    // remove: takes `n` out; nothing when it is not linked.
    void remove(lru_node_t *n)
    {
        if (linked(n)) unlink(n);
    }
    [[nodiscard]] lru_node_t *front() const { return front_; }

private:
    bool linked(const lru_node_t *n) const { return n->prev != nullptr || n->next != nullptr || front_ == n; }
    void unlink(lru_node_t *n)
    {
        (n->prev != nullptr ? n->prev->next : front_) = n->next;
        (n->next != nullptr ? n->next->prev : back_) = n->prev;
        n->prev = n->next = nullptr;
    }

    lru_node_t *front_ = nullptr;
    lru_node_t *back_ = nullptr;
};
