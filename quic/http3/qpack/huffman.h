// The static Huffman code of HPACK and QPACK string literals (257 symbols: the 256 byte values and
// EOS). Encoding packs each byte's code most significant bit first and pads the last byte with 1
// bits. Decoding runs a nibble-driven state machine: one state per internal node of the code tree,
// four input bits per table step, so a decode never walks the tree bit by bit. The decoder is
// resumable at nibble granularity and writes straight into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// One code of the encoding table: bit length and value, right-aligned.
struct fnr_huffman_code_t {
    uint8_t bits;
    uint32_t code;
};

#define FNR_HUFFMAN_EOS 256
#define FNR_HUFFMAN_SYMBOLS 257

// The encoding table, indexed by byte value; entry 256 is EOS.
extern const fnr_huffman_code_t fnr_huffman_enc_table[FNR_HUFFMAN_SYMBOLS];

// State of a resumable decode.
struct fnr_huffman_dec_ctx_t {
    uint8_t state;      // current decoder state
    uint8_t accept;     // 1 when the bits consumed end on a symbol or inside a valid padding
    uint8_t high_next;  // 1 when the next input byte starts at its high nibble, 0 when only its low nibble is left
    uint8_t prev_state; // the state before the last nibble
    uint8_t nibble;     // the last nibble consumed
};

// fnr_huffman_enc_len: the length in bytes of the Huffman form of len bytes at str (padding
// included).
[[nodiscard]] size_t fnr_huffman_enc_len(const uint8_t *str, size_t len);

// fnr_huffman_enc: writes the Huffman form of len bytes at str at out (the caller provides
// fnr_huffman_enc_len bytes) and returns the position after it.
uint8_t *fnr_huffman_enc(uint8_t *out, const uint8_t *str, size_t len);

// fnr_huffman_dec_init: resets ctx: state 0, accept 1, high_next 1, prev_state 0, nibble 0.
void fnr_huffman_dec_init(fnr_huffman_dec_ctx_t *ctx);

// fnr_huffman_dec: decodes in_len bytes at in into out (out_cap bytes) and stores the bytes
// produced in *produced. When out fills up the call stops early: after a high nibble the byte is
// not counted as consumed and the next call resumes with its low nibble (ctx->high_next 0);
// after a low nibble the byte is counted. With last set, the input must end the string.
// Returns the input bytes consumed; -914 (FNR_QPACK_EHUFFMAN) when the input holds EOS; -915
// (FNR_QPACK_EHUFFMAN_END) when last is set, all input is consumed and the string ends inside a
// symbol or with padding that is not up to seven 1 bits.
[[nodiscard]] int64_t fnr_huffman_dec(fnr_huffman_dec_ctx_t *ctx, uint8_t *out, size_t out_cap, const uint8_t *in,
                                      size_t in_len, bool last, size_t *produced);
