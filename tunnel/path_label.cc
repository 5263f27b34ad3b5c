/*
 * Converts a path label to and from its byte layout. Both directions share the big-endian helpers
 * and the same offsets, where the name length n shifts the fields behind it, so a layout change
 * must be made in both. Lengths are checked before the bytes they cover are touched.
 */
#include "tunnel/path_label.h"

#include <cstring>

namespace {

void put_be(uint8_t *p, uint64_t v, int bytes)
{
    // Fills from the last byte backwards: 258 over 4 bytes becomes 00 00 01 02.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

int path_label_encode(uint8_t *buf, size_t size, uint64_t path_id, const char *name, uint32_t weight,
                      uint64_t dscp_mask)
{
    if (buf == nullptr || name == nullptr) return -1;
    // Scanning stops after 16 characters, enough to know the name is too long.
    const size_t n = strnlen(name, kPathLabelNameMax + 1);
    if (n == 0 || n > kPathLabelNameMax || size < n + 21) return -1;
    put_be(buf, path_id, 8);
    buf[8] = static_cast<uint8_t>(n);
    memcpy(buf + 9, name, n);
    put_be(buf + 9 + n, weight, 4);
    put_be(buf + 13 + n, dscp_mask, 8);
    return static_cast<int>(n + 21);
}

int path_label_decode(const uint8_t *payload, size_t len, uint64_t *path_id, char *name, size_t name_size,
                      uint32_t *weight, uint64_t *dscp_mask)
{
    if (payload == nullptr || path_id == nullptr || name == nullptr || weight == nullptr || dscp_mask == nullptr) {
        return -1;
    }
    // At least nine bytes must be present before payload[8] is read; the full length can be
    // checked only once n is known.
    if (name_size < kPathLabelNameMax + 1 || len <= 8) return -1;
    const size_t n = payload[8];
    if (n == 0 || n > kPathLabelNameMax || len < n + 21) return -1;
    // An interface name is printable ASCII without spaces: a NUL would cut the name short of its
    // length, and control bytes would reach log lines.
    for (size_t i = 0; i < n; ++i) {
        if (payload[9 + i] < 0x21 || payload[9 + i] > 0x7e) return -1;
    }
    *path_id = get_be(payload, 8);
    memcpy(name, payload + 9, n);
    name[n] = '\0';
    *weight = static_cast<uint32_t>(get_be(payload + 9 + n, 4));
    *dscp_mask = get_be(payload + 13 + n, 8);
    return 0;
}
