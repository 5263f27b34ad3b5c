// Fuzz target for the HTTP/3 frame parser and writers. The first byte seeds the chunking, the
// second sets the stream's HEADERS limit (0 none, else 16 x the byte); the rest is the bytes of one
// stream, driven the way the stream layer drives the parser: DATA and HEADERS payloads are taken by
// the driver, every finished frame is collected and the parser reset.
//
// The same bytes are fed whole, in random chunks and (when short) one byte per call, each chunk in
// its own heap block so that any read past it shows. All feedings must give the same frames, the
// same error and the same final state. Every call must keep the parser's invariants. Every frame
// the writers can express is written back and parsed again (parse -> write -> parse); a frame that
// came in its shortest form must be written back byte for byte. SETTINGS payloads are applied,
// written from the resulting record and applied again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/http3/h3_frame.h"
#include "quic/include/fnr_h3.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using bytes = std::vector<uint8_t>;

struct event {
    uint64_t type;
    uint64_t len;
    uint64_t value;
    bytes payload;
    uint64_t start; // offset of the frame's first byte in the stream
    uint64_t end;   // offset after its last byte
    bool operator==(const event &) const = default;
};

struct outcome {
    std::vector<event> events;
    int64_t error = 0;
    uint32_t end_state = 0;
    bool operator==(const outcome &) const = default;
};

bool body_frame(const fnr_h3_frame_parser_t &p)
{
    return p.state == FNR_H3_FRM_STATE_PAYLOAD &&
           (p.frame_type == FNR_H3_FRAME_DATA || p.frame_type == FNR_H3_FRAME_HEADERS);
}

bool one_varint_type(uint64_t t)
{
    return t == FNR_H3_FRAME_CANCEL_PUSH || t == FNR_H3_FRAME_GOAWAY || t == FNR_H3_FRAME_MAX_PUSH_ID ||
           t == FNR_H3_FRAME_BIDI_STREAM_TYPE;
}

void check_invariants(const fnr_h3_frame_parser_t &p)
{
    CHECK(p.state <= FNR_H3_FRM_STATE_FINISHED);
    if (p.state < FNR_H3_FRM_STATE_PAYLOAD) {
        return;
    }
    CHECK(p.frame_len <= FNR_VARINT_MAX);
    if (p.frame_type != FNR_H3_FRAME_BIDI_STREAM_TYPE) {
        CHECK(p.consumed <= p.frame_len);
    }
    if (p.frame_type == FNR_H3_FRAME_SETTINGS && p.payload.settings != nullptr) {
        CHECK(p.payload.settings->len == p.consumed);
        CHECK(p.payload.settings->len <= FNR_H3_SETTINGS_PAYLOAD_MAX);
    }
    if (p.frame_type == FNR_H3_FRAME_PUSH_PROMISE && p.payload.push_promise.section != nullptr) {
        CHECK(p.payload.push_promise.stage == 1);
        CHECK(p.payload.push_promise.section->len <= FNR_H3_PUSH_PROMISE_SECTION_MAX);
        CHECK(p.payload.push_promise.section->len <= p.consumed);
    }
    if (p.state == FNR_H3_FRM_STATE_FINISHED && p.frame_type != FNR_H3_FRAME_BIDI_STREAM_TYPE) {
        CHECK(p.consumed == p.frame_len);
    }
}

event take_event(fnr_h3_frame_parser_t &p, bytes &body, uint64_t start, uint64_t end)
{
    event e{p.frame_type, p.frame_len, 0, {}, start, end};
    if (p.frame_type == FNR_H3_FRAME_DATA || p.frame_type == FNR_H3_FRAME_HEADERS) {
        e.payload = body;
    } else if (p.frame_type == FNR_H3_FRAME_SETTINGS) {
        CHECK(p.payload.settings != nullptr);
        e.payload.assign(p.payload.settings->buf, p.payload.settings->buf + p.payload.settings->len);
    } else if (p.frame_type == FNR_H3_FRAME_PUSH_PROMISE) {
        const fnr_byte_buf_t *s = p.payload.push_promise.section;
        CHECK(s != nullptr);
        e.value = p.payload.push_promise.push_id.value;
        e.payload.assign(s->buf, s->buf + s->len);
    } else if (one_varint_type(p.frame_type)) {
        e.value = p.payload.vint.value;
    }
    body.clear();
    fnr_h3_frame_parse_reset(&p);
    return e;
}

outcome run(const uint8_t *in, const std::vector<size_t> &chunks, uint64_t max_headers_len)
{
    fnr_h3_frame_parser_t p;
    fnr_h3_frame_parser_init(&p, max_headers_len);
    outcome out;
    bytes body;
    uint64_t off = 0;   // stream offset of the chunk
    uint64_t start = 0; // stream offset of the current frame
    for (size_t chunk : chunks) {
        auto *block = static_cast<uint8_t *>(std::malloc(chunk == 0 ? 1 : chunk));
        if (chunk != 0) {
            std::memcpy(block, in + off, chunk);
        }
        size_t pos = 0;
        bool stop = false;
        while (!stop) {
            if (body_frame(p)) {
                size_t take = static_cast<size_t>(std::min<uint64_t>(chunk - pos, p.frame_len - p.consumed));
                body.insert(body.end(), block + pos, block + pos + take);
                pos += take;
                p.consumed += take;
                if (p.consumed == p.frame_len) {
                    out.events.push_back(take_event(p, body, start, off + pos));
                    start = off + pos;
                    continue;
                }
                break;
            }
            if (pos == chunk) {
                break;
            }
            size_t avail = chunk - pos;
            int64_t ret = fnr_h3_frame_parse(block + pos, avail, &p);
            if (ret < 0) {
                CHECK(ret == FNR_H3_EFRAME || ret == FNR_H3_ESECTION);
                if (ret == FNR_H3_ESECTION) {
                    CHECK(p.frame_type == FNR_H3_FRAME_HEADERS && max_headers_len != 0 &&
                          p.frame_len > max_headers_len);
                }
                out.error = ret;
                stop = true;
                break;
            }
            CHECK(static_cast<uint64_t>(ret) <= avail);
            pos += static_cast<size_t>(ret);
            check_invariants(p);
            if (p.state == FNR_H3_FRM_STATE_FINISHED) {
                out.events.push_back(take_event(p, body, start, off + pos));
                start = off + pos;
                continue;
            }
            if (!body_frame(p)) {
                CHECK(pos == chunk); // an unfinished frame the parser keeps takes all it is given
                break;
            }
        }
        std::free(block);
        off += chunk;
        if (stop) {
            break;
        }
    }
    out.end_state = p.state;
    fnr_h3_frame_parse_reset(&p);
    return out;
}

bytes list_bytes(fnr_buf_list_t *list)
{
    bytes out;
    for (fnr_buf_list_node_t *n = list->next; n != list; n = n->next) {
        out.insert(out.end(), n->buf->buf, n->buf->buf + n->buf->len);
    }
    return out;
}

fnr_byte_buf_t *buf_of(const bytes &b)
{
    fnr_byte_buf_t *s = fnr_byte_buf_create(b.size() + 1);
    CHECK(s != nullptr);
    CHECK(fnr_byte_buf_append(s, b.data(), b.size()) == 0);
    return s;
}

int apply_settings(const bytes &payload, fnr_h3_conn_settings_t *peer)
{
    fnr_h3_settings_receiver_t rx{peer, &fnr_h3_default_settings, nullptr, nullptr, nullptr};
    fnr_byte_buf_t *b = buf_of(payload);
    int ret = fnr_h3_settings_parse(b, &rx);
    if (ret == 0) {
        CHECK(b->consumed == b->len);
    }
    fnr_byte_buf_free(b);
    return ret;
}

void check_settings_round_trip(const event &e)
{
    fnr_h3_conn_settings_t first = fnr_h3_default_settings;
    if (apply_settings(e.payload, &first) != 0) {
        return;
    }
    CHECK(first.h3_datagram <= 1);
    fnr_buf_list_t list;
    fnr_buf_list_init(&list);
    CHECK(fnr_h3_frame_write_settings(&list, &first, 0) == 0);
    bytes w = list_bytes(&list);
    fnr_buf_list_free(&list);
    outcome o = run(w.data(), {w.size()}, 0);
    CHECK(o.error == 0 && o.events.size() == 1 && o.events[0].type == FNR_H3_FRAME_SETTINGS);
    fnr_h3_conn_settings_t second = fnr_h3_default_settings;
    second.enable_connect_protocol = 0;
    second.h3_datagram = 0;
    CHECK(apply_settings(o.events[0].payload, &second) == 0);
    CHECK(second.max_field_section_size == first.max_field_section_size);
    CHECK(second.qpack_dec_max_table_capacity == first.qpack_dec_max_table_capacity);
    CHECK(second.qpack_blocked_streams == first.qpack_blocked_streams);
    CHECK(second.enable_connect_protocol == (first.enable_connect_protocol != 0 ? 1u : 0u));
    CHECK(second.h3_datagram == first.h3_datagram);
}

void check_round_trip(const event &e, const uint8_t *in)
{
    if (e.type == FNR_H3_FRAME_SETTINGS) {
        check_settings_round_trip(e);
        return;
    }
    fnr_buf_list_t list;
    fnr_buf_list_init(&list);
    int ret = 0;
    switch (e.type) {
    case FNR_H3_FRAME_DATA:
        ret = fnr_h3_frame_write_data(&list, e.payload.data(), e.payload.size(), 1);
        break;
    case FNR_H3_FRAME_HEADERS: {
        fnr_byte_buf_t *s = buf_of(e.payload);
        ret = fnr_h3_frame_write_headers(&list, s, 1);
        if (ret != 0) {
            fnr_byte_buf_free(s);
        }
        break;
    }
    case FNR_H3_FRAME_PUSH_PROMISE: {
        fnr_byte_buf_t *s = buf_of(e.payload);
        ret = fnr_h3_frame_write_push_promise(&list, e.value, s, 1);
        if (ret != 0) {
            fnr_byte_buf_free(s);
        }
        break;
    }
    case FNR_H3_FRAME_CANCEL_PUSH:
        ret = fnr_h3_frame_write_cancel_push(&list, e.value, 1);
        break;
    case FNR_H3_FRAME_GOAWAY:
        ret = fnr_h3_frame_write_goaway(&list, e.value, 1);
        break;
    case FNR_H3_FRAME_MAX_PUSH_ID:
        ret = fnr_h3_frame_write_max_push_id(&list, e.value, 1);
        break;
    case FNR_H3_FRAME_BIDI_STREAM_TYPE:
        ret = fnr_h3_frame_write_bidi_stream_type(&list, e.value, 1);
        break;
    default:
        return; // skipped frames have nothing to write back
    }
    CHECK(ret == 0);
    CHECK(list.prev->buf->fin == 1);
    bytes w = list_bytes(&list);
    fnr_buf_list_free(&list);

    outcome o = run(w.data(), {w.size()}, 0);
    CHECK(o.error == 0 && o.end_state == FNR_H3_FRM_STATE_TYPE && o.events.size() == 1);
    const event &back = o.events[0];
    CHECK(back.type == e.type && back.value == e.value && back.payload == e.payload);
    CHECK(back.end == w.size());

    // Shortest forms are unique, so a frame written back at its original size is its original.
    uint64_t orig_size = e.end - e.start;
    CHECK(w.size() <= orig_size);
    bool bidi_len_matches = e.type != FNR_H3_FRAME_BIDI_STREAM_TYPE || back.len == e.len;
    if (w.size() == orig_size && bidi_len_matches) {
        CHECK(std::memcmp(w.data(), in + e.start, w.size()) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    uint32_t seed = data[0] * 2654435761u + 1;
    uint64_t max_headers_len = static_cast<uint64_t>(data[1]) * 16;
    const uint8_t *in = data + 2;
    size_t len = size - 2;

    outcome whole = run(in, {len}, max_headers_len);

    std::vector<size_t> chunks;
    for (size_t left = len; left > 0;) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t c = std::min<size_t>(left, seed % 11 == 0 ? 0 : seed % 23);
        chunks.push_back(c);
        left -= c;
    }
    CHECK(run(in, chunks, max_headers_len) == whole);
    if (len <= 2048) {
        CHECK(run(in, std::vector<size_t>(len, 1), max_headers_len) == whole);
    }

    for (const event &e : whole.events) {
        check_round_trip(e, in);
    }
    return 0;
}
