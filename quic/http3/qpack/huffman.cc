#include "quic/http3/qpack/huffman.h"

#include <array>

#include "quic/http3/qpack/qpack_result.h"

// RFC 7541 Appendix B, {length in bits, code right-aligned}, four symbols per line.
constexpr fnr_huffman_code_t fnr_huffman_enc_table[FNR_HUFFMAN_SYMBOLS] = {
    {13, 0x1ff8}, {23, 0x7fffd8}, {28, 0xfffffe2}, {28, 0xfffffe3}, // 0-3
    {28, 0xfffffe4}, {28, 0xfffffe5}, {28, 0xfffffe6}, {28, 0xfffffe7}, // 4-7
    {28, 0xfffffe8}, {24, 0xffffea}, {30, 0x3ffffffc}, {28, 0xfffffe9}, // 8-11
    {28, 0xfffffea}, {30, 0x3ffffffd}, {28, 0xfffffeb}, {28, 0xfffffec}, // 12-15
    {28, 0xfffffed}, {28, 0xfffffee}, {28, 0xfffffef}, {28, 0xffffff0}, // 16-19
    {28, 0xffffff1}, {28, 0xffffff2}, {30, 0x3ffffffe}, {28, 0xffffff3}, // 20-23
    {28, 0xffffff4}, {28, 0xffffff5}, {28, 0xffffff6}, {28, 0xffffff7}, // 24-27
    {28, 0xffffff8}, {28, 0xffffff9}, {28, 0xffffffa}, {28, 0xffffffb}, // 28-31
    {6, 0x14}, {10, 0x3f8}, {10, 0x3f9}, {12, 0xffa}, // 32-35
    {13, 0x1ff9}, {6, 0x15}, {8, 0xf8}, {11, 0x7fa}, // 36-39
    {10, 0x3fa}, {10, 0x3fb}, {8, 0xf9}, {11, 0x7fb}, // 40-43
    {8, 0xfa}, {6, 0x16}, {6, 0x17}, {6, 0x18}, // 44-47
    {5, 0x0}, {5, 0x1}, {5, 0x2}, {6, 0x19}, // 48-51
    {6, 0x1a}, {6, 0x1b}, {6, 0x1c}, {6, 0x1d}, // 52-55
    {6, 0x1e}, {6, 0x1f}, {7, 0x5c}, {8, 0xfb}, // 56-59
    {15, 0x7ffc}, {6, 0x20}, {12, 0xffb}, {10, 0x3fc}, // 60-63
    {13, 0x1ffa}, {6, 0x21}, {7, 0x5d}, {7, 0x5e}, // 64-67
    {7, 0x5f}, {7, 0x60}, {7, 0x61}, {7, 0x62}, // 68-71
    {7, 0x63}, {7, 0x64}, {7, 0x65}, {7, 0x66}, // 72-75
    {7, 0x67}, {7, 0x68}, {7, 0x69}, {7, 0x6a}, // 76-79
    {7, 0x6b}, {7, 0x6c}, {7, 0x6d}, {7, 0x6e}, // 80-83
    {7, 0x6f}, {7, 0x70}, {7, 0x71}, {7, 0x72}, // 84-87
    {8, 0xfc}, {7, 0x73}, {8, 0xfd}, {13, 0x1ffb}, // 88-91
    {19, 0x7fff0}, {13, 0x1ffc}, {14, 0x3ffc}, {6, 0x22}, // 92-95
    {15, 0x7ffd}, {5, 0x3}, {6, 0x23}, {5, 0x4}, // 96-99
    {6, 0x24}, {5, 0x5}, {6, 0x25}, {6, 0x26}, // 100-103
    {6, 0x27}, {5, 0x6}, {7, 0x74}, {7, 0x75}, // 104-107
    {6, 0x28}, {6, 0x29}, {6, 0x2a}, {5, 0x7}, // 108-111
    {6, 0x2b}, {7, 0x76}, {6, 0x2c}, {5, 0x8}, // 112-115
    {5, 0x9}, {6, 0x2d}, {7, 0x77}, {7, 0x78}, // 116-119
    {7, 0x79}, {7, 0x7a}, {7, 0x7b}, {15, 0x7ffe}, // 120-123
    {11, 0x7fc}, {14, 0x3ffd}, {13, 0x1ffd}, {28, 0xffffffc}, // 124-127
    {20, 0xfffe6}, {22, 0x3fffd2}, {20, 0xfffe7}, {20, 0xfffe8}, // 128-131
    {22, 0x3fffd3}, {22, 0x3fffd4}, {22, 0x3fffd5}, {23, 0x7fffd9}, // 132-135
    {22, 0x3fffd6}, {23, 0x7fffda}, {23, 0x7fffdb}, {23, 0x7fffdc}, // 136-139
    {23, 0x7fffdd}, {23, 0x7fffde}, {24, 0xffffeb}, {23, 0x7fffdf}, // 140-143
    {24, 0xffffec}, {24, 0xffffed}, {22, 0x3fffd7}, {23, 0x7fffe0}, // 144-147
    {24, 0xffffee}, {23, 0x7fffe1}, {23, 0x7fffe2}, {23, 0x7fffe3}, // 148-151
    {23, 0x7fffe4}, {21, 0x1fffdc}, {22, 0x3fffd8}, {23, 0x7fffe5}, // 152-155
    {22, 0x3fffd9}, {23, 0x7fffe6}, {23, 0x7fffe7}, {24, 0xffffef}, // 156-159
    {22, 0x3fffda}, {21, 0x1fffdd}, {20, 0xfffe9}, {22, 0x3fffdb}, // 160-163
    {22, 0x3fffdc}, {23, 0x7fffe8}, {23, 0x7fffe9}, {21, 0x1fffde}, // 164-167
    {23, 0x7fffea}, {22, 0x3fffdd}, {22, 0x3fffde}, {24, 0xfffff0}, // 168-171
    {21, 0x1fffdf}, {22, 0x3fffdf}, {23, 0x7fffeb}, {23, 0x7fffec}, // 172-175
    {21, 0x1fffe0}, {21, 0x1fffe1}, {22, 0x3fffe0}, {21, 0x1fffe2}, // 176-179
    {23, 0x7fffed}, {22, 0x3fffe1}, {23, 0x7fffee}, {23, 0x7fffef}, // 180-183
    {20, 0xfffea}, {22, 0x3fffe2}, {22, 0x3fffe3}, {22, 0x3fffe4}, // 184-187
    {23, 0x7ffff0}, {22, 0x3fffe5}, {22, 0x3fffe6}, {23, 0x7ffff1}, // 188-191
    {26, 0x3ffffe0}, {26, 0x3ffffe1}, {20, 0xfffeb}, {19, 0x7fff1}, // 192-195
    {22, 0x3fffe7}, {23, 0x7ffff2}, {22, 0x3fffe8}, {25, 0x1ffffec}, // 196-199
    {26, 0x3ffffe2}, {26, 0x3ffffe3}, {26, 0x3ffffe4}, {27, 0x7ffffde}, // 200-203
    {27, 0x7ffffdf}, {26, 0x3ffffe5}, {24, 0xfffff1}, {25, 0x1ffffed}, // 204-207
    {19, 0x7fff2}, {21, 0x1fffe3}, {26, 0x3ffffe6}, {27, 0x7ffffe0}, // 208-211
    {27, 0x7ffffe1}, {26, 0x3ffffe7}, {27, 0x7ffffe2}, {24, 0xfffff2}, // 212-215
    {21, 0x1fffe4}, {21, 0x1fffe5}, {26, 0x3ffffe8}, {26, 0x3ffffe9}, // 216-219
    {28, 0xffffffd}, {27, 0x7ffffe3}, {27, 0x7ffffe4}, {27, 0x7ffffe5}, // 220-223
    {20, 0xfffec}, {24, 0xfffff3}, {20, 0xfffed}, {21, 0x1fffe6}, // 224-227
    {22, 0x3fffe9}, {21, 0x1fffe7}, {21, 0x1fffe8}, {23, 0x7ffff3}, // 228-231
    {22, 0x3fffea}, {22, 0x3fffeb}, {25, 0x1ffffee}, {25, 0x1ffffef}, // 232-235
    {24, 0xfffff4}, {24, 0xfffff5}, {26, 0x3ffffea}, {23, 0x7ffff4}, // 236-239
    {26, 0x3ffffeb}, {27, 0x7ffffe6}, {26, 0x3ffffec}, {26, 0x3ffffed}, // 240-243
    {27, 0x7ffffe7}, {27, 0x7ffffe8}, {27, 0x7ffffe9}, {27, 0x7ffffea}, // 244-247
    {27, 0x7ffffeb}, {28, 0xffffffe}, {27, 0x7ffffec}, {27, 0x7ffffed}, // 248-251
    {27, 0x7ffffee}, {27, 0x7ffffef}, {27, 0x7fffff0}, {26, 0x3ffffee}, // 252-255
    {30, 0x3fffffff}, // 256 (EOS)
};

namespace {

// Decoding table. Every internal node of the code tree is a state (257 leaves give exactly 256
// internal nodes, the root being state 0). Feeding a nibble to a state walks four edges; reaching
// a leaf emits its byte and continues from the root (no code is shorter than five bits, so a nibble
// completes at most one symbol), reaching EOS fails. A state accepts the end of the string when it
// is the root or lies on the all-ones path no deeper than seven bits: the bits since the last
// symbol are then a valid padding.

enum : uint8_t {
    kAccepted = 0x1, // the bits so far end on a symbol or inside a valid padding
    kSym = 0x2,      // the step completes a symbol
    kFail = 0x4,     // the step reaches EOS
};

struct dec_entry {
    uint8_t state;
    uint8_t flags;
    uint8_t sym;
};

constexpr int kStates = 256;
constexpr int kLeaf = 0x1000; // child value of a leaf: kLeaf + symbol

using dec_table = std::array<std::array<dec_entry, 16>, kStates>;

constexpr dec_table build_dec_table()
{
    std::array<std::array<int, 2>, kStates> child{};
    std::array<bool, kStates> ones{};  // on the all-ones path from the root
    std::array<int, kStates> depth{};
    for (auto &c : child) {
        c = {-1, -1};
    }
    int nodes = 1;
    ones[0] = true;
    for (int sym = 0; sym < FNR_HUFFMAN_SYMBOLS; sym++) {
        const fnr_huffman_code_t c = fnr_huffman_enc_table[sym];
        int node = 0;
        for (int i = c.bits - 1; i > 0; i--) {
            const int bit = (c.code >> i) & 1;
            int next = child[node][bit];
            if (next < 0) {
                if (nodes >= kStates) {
                    throw "code tree has too many internal nodes";
                }
                next = nodes++;
                child[node][bit] = next;
                ones[next] = ones[node] && bit == 1;
                depth[next] = depth[node] + 1;
            } else if (next >= kLeaf) {
                throw "code is not prefix-free";
            }
            node = next;
        }
        if (child[node][c.code & 1] != -1) {
            throw "code is not prefix-free";
        }
        child[node][c.code & 1] = kLeaf + sym;
    }
    if (nodes != kStates) {
        throw "code tree is not complete";
    }
    dec_table table{};
    for (int s = 0; s < kStates; s++) {
        for (int nibble = 0; nibble < 16; nibble++) {
            dec_entry e{};
            int node = s;
            for (int i = 3; i >= 0; i--) {
                const int next = child[node][(nibble >> i) & 1];
                if (next < 0) {
                    throw "code tree is not complete";
                }
                if (next >= kLeaf) {
                    if (next - kLeaf == FNR_HUFFMAN_EOS) {
                        e.flags = kFail;
                        break;
                    }
                    e.flags |= kSym;
                    e.sym = static_cast<uint8_t>(next - kLeaf);
                    node = 0;
                } else {
                    node = next;
                }
            }
            if ((e.flags & kFail) == 0) {
                e.state = static_cast<uint8_t>(node);
                if (node == 0 || (ones[node] && depth[node] <= 7)) {
                    e.flags |= kAccepted;
                }
            }
            table[s][nibble] = e;
        }
    }
    return table;
}

constexpr dec_table kDecTable = build_dec_table();

} // namespace

size_t fnr_huffman_enc_len(const uint8_t *str, size_t len)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < len; i++) {
        bits += fnr_huffman_enc_table[str[i]].bits;
    }
    return static_cast<size_t>((bits + 7) / 8);
}

uint8_t *fnr_huffman_enc(uint8_t *out, const uint8_t *str, size_t len)
{
    // At most 7 bits wait in acc between symbols, so a 30-bit code always fits.
    uint64_t acc = 0;
    unsigned pending = 0;
    for (size_t i = 0; i < len; i++) {
        const fnr_huffman_code_t &c = fnr_huffman_enc_table[str[i]];
        acc = (acc << c.bits) | c.code;
        pending += c.bits;
        while (pending >= 8) {
            pending -= 8;
            *out++ = static_cast<uint8_t>(acc >> pending);
        }
        acc &= (1ULL << pending) - 1;
    }
    if (pending > 0) {
        *out++ = static_cast<uint8_t>((acc << (8 - pending)) | (0xffu >> pending));
    }
    return out;
}

void fnr_huffman_dec_init(fnr_huffman_dec_ctx_t *ctx)
{
    ctx->state = 0;
    ctx->accept = 1;
    ctx->high_next = 1;
    ctx->prev_state = 0;
    ctx->nibble = 0;
}

int64_t fnr_huffman_dec(fnr_huffman_dec_ctx_t *ctx, uint8_t *out, size_t out_cap, const uint8_t *in, size_t in_len,
                        bool last, size_t *produced)
{
    size_t used = 0;
    size_t n = 0;
    *produced = 0;
    while (used < in_len && n < out_cap) {
        const uint8_t byte = in[used];
        const uint8_t nibble = ctx->high_next ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0xf);
        const dec_entry &e = kDecTable[ctx->state][nibble];
        if (e.flags & kFail) {
            return FNR_QPACK_EHUFFMAN;
        }
        if (e.flags & kSym) {
            out[n++] = e.sym;
        }
        ctx->prev_state = ctx->state;
        ctx->nibble = nibble;
        ctx->state = e.state;
        ctx->accept = (e.flags & kAccepted) ? 1 : 0;
        if (ctx->high_next) {
            ctx->high_next = 0;
        } else {
            ctx->high_next = 1;
            used++;
        }
    }
    *produced = n;
    if (last && used == in_len && ctx->high_next && !ctx->accept) {
        return FNR_QPACK_EHUFFMAN_END;
    }
    return static_cast<int64_t>(used);
}
