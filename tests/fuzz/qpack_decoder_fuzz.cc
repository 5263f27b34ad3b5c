// Fuzzes the QPACK decoder: the peer's encoder stream and one field section, each delivered in
// pieces. Input layout: a mode byte (bits 0-2: piece size - 1 for the encoder stream, bits 3-5 for
// the section; bit 6: a small field-section limit), two bytes of encoder-stream length (big
// endian), the encoder-stream bytes, then the field-section bytes.
//
// Checked beyond crashes: a decoded list never exceeds the field-section limit, every name and
// value is NUL-terminated, and a section that decodes re-encodes and decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/http3/qpack/qpack.h"
#include "tests/fuzz/qpack_side.h"

namespace {

using namespace fuzz_qpack;

// Re-encodes list and decodes it on a fresh pair: the same names and values must come back.
void round_trip(const fnr_http_headers_t &list)
{
    Side enc;
    Side dec;
    check(fnr_qpack_set_max_dtable_cap(enc.q, 4096) == 0);
    check(fnr_qpack_set_dtable_cap(enc.q, 4096) == 0);
    check(fnr_qpack_set_max_blocked_stream(enc.q, 16) == 0);
    fnr_qpack_set_max_field_section_size(dec.q, UINT64_MAX);
    std::vector<fnr_http_header_t> in(list.headers, list.headers + list.count);
    for (fnr_http_header_t &h : in) {
        h.flags = 0;
    }
    fnr_http_headers_t l{in.data(), in.size(), in.size(), list.total};
    fnr_byte_buf_t *out = fnr_byte_buf_create(256);
    check(fnr_qpack_enc_headers(enc.q, 0, &l, out) == 0);
    const std::vector<uint8_t> &ins = enc.sink.sent[FNR_QPACK_INS_ENCODER];
    check(fnr_qpack_process_encoder(dec.q, ins.data(), ins.size()) == static_cast<int64_t>(ins.size()));
    fnr_efs_ctx_t *ctx = fnr_qpack_create_req_ctx(0);
    fnr_http_headers_t got{};
    bool blocked = false;
    check(fnr_qpack_dec_headers(dec.q, ctx, out->buf, out->len, &got, true, &blocked) ==
          static_cast<int64_t>(out->len));
    check(!blocked && got.count == list.count);
    for (size_t i = 0; i < got.count; i++) {
        const fnr_http_header_t &a = list.headers[i];
        const fnr_http_header_t &b = got.headers[i];
        check(a.name_len == b.name_len && std::memcmp(a.name, b.name, a.name_len) == 0);
        check(a.value_len == b.value_len && std::memcmp(a.value, b.value, a.value_len) == 0);
    }
    fnr_http_headers_free(&got);
    fnr_qpack_destroy_req_ctx(ctx);
    fnr_byte_buf_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const uint8_t mode = data[0];
    const size_t enc_piece = (mode & 7u) + 1;
    const size_t sec_piece = ((mode >> 3) & 7u) * 3 + 1;
    const uint64_t limit = (mode & 0x40) ? 256 : 32768;
    size_t enc_len = (static_cast<size_t>(data[1]) << 8) | data[2];
    data += 3;
    size -= 3;
    if (enc_len > size) {
        enc_len = size;
    }

    Side d;
    fnr_qpack_set_max_field_section_size(d.q, limit);
    for (size_t pos = 0; pos < enc_len;) {
        const size_t n = enc_len - pos < enc_piece ? enc_len - pos : enc_piece;
        const int64_t r = fnr_qpack_process_encoder(d.q, data + pos, n);
        if (r < 0) {
            return 0; // a connection error: nothing more is read
        }
        check(static_cast<size_t>(r) == n);
        pos += n;
    }

    const uint8_t *sec = data + enc_len;
    const size_t sec_len = size - enc_len;
    fnr_efs_ctx_t *ctx = fnr_qpack_create_req_ctx(4);
    fnr_http_headers_t list{};
    bool ok = true;
    for (size_t pos = 0; pos < sec_len || sec_len == 0;) {
        const size_t n = sec_len - pos < sec_piece ? sec_len - pos : sec_piece;
        bool blocked = false;
        const int64_t r = fnr_qpack_dec_headers(d.q, ctx, sec + pos, n, &list, pos + n == sec_len, &blocked);
        if (r < 0 || blocked) {
            ok = false;
            break;
        }
        check(static_cast<size_t>(r) == n);
        pos += n;
        if (sec_len == 0) {
            break;
        }
    }
    check(list.total + 32 * list.count <= limit);
    for (size_t i = 0; i < list.count; i++) {
        check(list.headers[i].name[list.headers[i].name_len] == 0);
        check(list.headers[i].value[list.headers[i].value_len] == 0);
    }
    if (ok && list.count > 0) {
        round_trip(list);
    }
    fnr_http_headers_free(&list);
    fnr_qpack_destroy_req_ctx(ctx);
    return 0;
}
