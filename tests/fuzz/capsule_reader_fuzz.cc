// Fuzz target for the tunnel client's capsule reader: the input is one request stream. It is fed
// whole, then split in two at every byte, then one byte at a time; every way of cutting it must
// hand on the same capsules (types and values) in the same order and leave the same bytes
// buffered, and no more than the reader's bound is ever held.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tunnel/capsule_reader.h"

namespace {

struct Seen {
    std::vector<uint8_t> log; // type (8 bytes), length (8 bytes), value, per capsule
    size_t count = 0;
};

bool record(void *user, uint64_t type, const uint8_t *value, size_t len)
{
    auto *s = static_cast<Seen *>(user);
    for (int i = 0; i < 8; i++)
        s->log.push_back((uint8_t)(type >> (8 * i)));
    for (int i = 0; i < 8; i++)
        s->log.push_back((uint8_t)((uint64_t)len >> (8 * i)));
    if (len > 0) {
        CHECK(value != nullptr);
        s->log.insert(s->log.end(), value, value + len);
    }
    s->count++;
    return true;
}

// Feeds the pieces; returns false when the reader refused a piece (the stream would fail).
bool run(const uint8_t *data, const std::vector<size_t> &cuts, size_t size, Seen *seen, std::vector<uint8_t> *rest)
{
    capsule_reader_t r{};
    size_t from = 0;
    bool ok = true;
    for (size_t k = 0; k <= cuts.size() && ok; k++) {
        size_t to = k < cuts.size() ? cuts[k] : size;
        ok = capsule_reader_feed(&r, data + from, to - from, record, seen) == 0;
        CHECK(r.len <= HALYX_CAPSULE_BUF_MAX);
        from = to;
    }
    rest->assign(r.data, r.data + r.len);
    capsule_reader_free(&r);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0; // the byte-at-a-time run is quadratic in the number of cuts
    Seen whole;
    std::vector<uint8_t> whole_rest;
    if (!run(data, {}, size, &whole, &whole_rest))
        return 0;
    for (size_t cut = 1; cut < size; cut++) {
        Seen s;
        std::vector<uint8_t> rest;
        CHECK(run(data, {cut}, size, &s, &rest));
        CHECK(s.log == whole.log && s.count == whole.count);
        CHECK(rest == whole_rest);
    }
    std::vector<size_t> every;
    for (size_t cut = 1; cut < size; cut++)
        every.push_back(cut);
    Seen s;
    std::vector<uint8_t> rest;
    CHECK(run(data, every, size, &s, &rest));
    CHECK(s.log == whole.log && rest == whole_rest);
    return 0;
}
