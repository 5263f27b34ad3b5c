// Path labels: the payload of the two path-label capsules (the client's announcement and the
// server's push, capsule types FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT / _SERVER). One label gives
// the weight and DSCP mask that belong to one path, named by its QUIC path ID and the client's
// interface name. Big-endian throughout:
//
//   path ID (8) | n (1) | interface name (n, 1..15, no terminator) | weight (4) | DSCP mask (8)
//
// n + 21 bytes in all (22 to 36); a decoder ignores anything after them. Bit d of the DSCP mask
// set means DSCP value d (0..63) belongs to the path.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPathLabelNameMax = 15;
inline constexpr size_t kPathLabelMin = 22;
inline constexpr size_t kPathLabelMax = kPathLabelNameMax + 21;

// path_label_encode: writes the label into buf (size bytes). Returns the bytes written (n + 21),
// or -1 when buf or name is NULL, the name is empty or longer than 15 characters, or buf is
// shorter than n + 21 bytes.
[[nodiscard]] int path_label_encode(uint8_t *buf, size_t size, uint64_t path_id, const char *name, uint32_t weight,
                                    uint64_t dscp_mask);

// path_label_decode: reads a label from payload (len bytes); the name is written NUL-terminated
// into name (name_size bytes, at least 16). Returns 0, or -1 when a pointer is NULL, name_size is
// below 16, the payload is 8 bytes or shorter, n is 0 or above 15, the payload is shorter than
// n + 21 bytes, or the name holds a byte that is not printable ASCII (0x21 to 0x7e: interface
// names have no spaces, and a NUL or control byte would cut or garble the name). Nothing is
// written on failure.
[[nodiscard]] int path_label_decode(const uint8_t *payload, size_t len, uint64_t *path_id, char *name,
                                    size_t name_size, uint32_t *weight, uint64_t *dscp_mask);
