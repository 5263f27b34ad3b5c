// Fuzzes the QPACK encoder's side of the peer's decoder stream: Section Acknowledgments, Stream
// Cancellations and Insert Count Increments, interleaved with new field sections, against an
// encoder whose sections refer to and insert into the dynamic table.
//
// Input: a mode byte (bits 0-2: piece size - 1 for decoder-stream bytes; bits 3-5: the peer's
// blocked-streams setting as a power of four, 1 to 4^7; bit 6: a small table of 256 bytes),
// then records of [op][length][bytes]: op bit 0 clear delivers the bytes on the decoder stream
// (in pieces), set encodes one header section on stream 4 x (op >> 1) with header values taken
// from the bytes.
//
// Checked beyond crashes: the Known Received Count never passes the insert count; the blocked
// streams and the outstanding sections stay within the encoder's bounds; and every section the
// encoder writes, whatever the peer acknowledged or cancelled before, decodes on a decoder that
// received the encoder's instructions to exactly the list that was encoded (so no section refers
// to an entry the encoder let go).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/http3/qpack/qpack.h"
#include "tests/fuzz/qpack_side.h"
#include "quic/http3/qpack/qpack_encoder.h"

namespace {

using namespace fuzz_qpack;

void check_bounds(const fnr_encoder_t *enc)
{
    check(enc->krc <= enc->dtable->insert_count);
    check(enc->blocked_count <= FNR_QPACK_ENC_MAX_BLOCKED_STREAMS);
    check(enc->blocked_count <= enc->max_blocked_streams);
    check(enc->unack_count <= FNR_QPACK_ENC_MAX_UNACK_SECTIONS);
}

// Encodes a section for stream_id from the bytes (a few fields, some repeating so that the table
// is referred to) and decodes it on the peer's decoder.
void encode_and_check(Side &enc, Side &dec, uint64_t stream_id, const uint8_t *b, size_t n)
{
    std::vector<std::string> values;
    for (size_t i = 0; i < n && values.size() < 6; i += 4) {
        values.emplace_back(reinterpret_cast<const char *>(b + i), std::min<size_t>(4, n - i));
    }
    const char *names[6] = {"x-user", ":path", "x-a", "cookie", "x-tunnel", "authorization"};
    std::vector<fnr_http_header_t> in(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        in[i].name = names[i];
        in[i].name_len = strlen(names[i]);
        in[i].value = values[i].data();
        in[i].value_len = values[i].size();
    }
    fnr_http_headers_t list{in.data(), in.size(), in.size(), 0};
    for (const fnr_http_header_t &h : in) list.total += h.name_len + h.value_len;
    fnr_byte_buf_t *out = fnr_byte_buf_create(256);
    check(fnr_qpack_enc_headers(enc.q, stream_id, &list, out) == 0);
    std::vector<uint8_t> &ins = enc.sink.sent[FNR_QPACK_INS_ENCODER];
    check(fnr_qpack_process_encoder(dec.q, ins.data(), ins.size()) == static_cast<int64_t>(ins.size()));
    ins.clear();
    fnr_efs_ctx_t *ctx = fnr_qpack_create_req_ctx(stream_id);
    fnr_http_headers_t got{};
    bool blocked = false;
    if (out->len > 0) {
        check(fnr_qpack_dec_headers(dec.q, ctx, out->buf, out->len, &got, true, &blocked) ==
              static_cast<int64_t>(out->len));
        check(!blocked && got.count == list.count);
        for (size_t i = 0; i < got.count; i++) {
            check(got.headers[i].name_len == in[i].name_len &&
                  std::memcmp(got.headers[i].name, in[i].name, in[i].name_len) == 0);
            check(got.headers[i].value_len == in[i].value_len &&
                  std::memcmp(got.headers[i].value, in[i].value, in[i].value_len) == 0);
        }
    }
    dec.sink.sent[FNR_QPACK_INS_DECODER].clear(); // the peer's real acknowledgments come from the input
    fnr_http_headers_free(&got);
    fnr_qpack_destroy_req_ctx(ctx);
    fnr_byte_buf_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192) {
        return 0;
    }
    const uint8_t mode = data[0];
    const size_t piece = (mode & 7u) + 1;
    const uint64_t blocked = 1ull << (2 * ((mode >> 3) & 7u));
    const uint64_t cap = (mode & 0x40) ? 256 : 4096;
    Side enc(cap);
    Side dec(cap);
    check(fnr_qpack_set_max_dtable_cap(enc.q, cap) == 0);
    check(fnr_qpack_set_dtable_cap(enc.q, cap) == 0);
    check(fnr_qpack_set_max_blocked_stream(enc.q, blocked) == 0);
    fnr_qpack_set_max_field_section_size(dec.q, UINT64_MAX);
    const std::vector<uint8_t> &setup = enc.sink.sent[FNR_QPACK_INS_ENCODER];
    check(fnr_qpack_process_encoder(dec.q, setup.data(), setup.size()) == static_cast<int64_t>(setup.size()));
    enc.sink.sent[FNR_QPACK_INS_ENCODER].clear();

    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
        const uint8_t *b = data + pos + 2;
        pos += 2 + len;
        if (op & 1) {
            encode_and_check(enc, dec, 4u * (op >> 1), b, len);
        } else {
            for (size_t off = 0; off < len; off += piece) {
                const size_t n = std::min(piece, len - off);
                const int64_t r = fnr_qpack_process_decoder(enc.q, b + off, n);
                if (r < 0) {
                    check_bounds(enc.q->enc);
                    return 0; // a connection error: the decoder stream is not read any further
                }
                check(static_cast<size_t>(r) == n);
            }
        }
        check_bounds(enc.q->enc);
    }
    return 0;
}
