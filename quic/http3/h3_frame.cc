/*
 * Writes HTTP/3 frames into buffer lists, parses received frames piece by piece, and applies the
 * entries of a SETTINGS payload. Writers work out the exact payload length first, because it
 * precedes the payload on the wire, then fill a buffer and append it to the list. The parser moves
 * through type, length and payload to finished, keeping partial varints in its own state so input
 * may be cut anywhere; it must be reset before the next frame. DATA and HEADERS payloads are left
 * to the caller, while a SETTINGS payload is collected whole so that fnr_h3_settings_parse can
 * walk it.
 */
#include "quic/http3/h3_frame.h"

#include <algorithm>
#include <cstring>

#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_result.h"

// max_pushes and qpack_enc_max_table_capacity stay local: fnr_h3_frame_write_settings does not
// send them. The encoder capacity instead caps what is used of the peer's announced table.
const fnr_h3_conn_settings_t fnr_h3_default_settings = {
    .max_field_section_size = 32768,
    .max_pushes = 0,
    .qpack_enc_max_table_capacity = 16384,
    .qpack_dec_max_table_capacity = 16384,
    .qpack_blocked_streams = 64,
    .enable_connect_protocol = 0,
    .h3_datagram = 1,
};

// State before the peer's SETTINGS arrive. UINT64_MAX is above the largest varint (2^62 - 1), so
// no received value can equal it; the two extensions start at 0 because they need the peer's
// explicit consent.
void fnr_h3_settings_init_peer(fnr_h3_conn_settings_t *settings)
{
    settings->max_field_section_size = UINT64_MAX;
    settings->max_pushes = UINT64_MAX;
    settings->qpack_enc_max_table_capacity = UINT64_MAX;
    settings->qpack_dec_max_table_capacity = UINT64_MAX;
    settings->qpack_blocked_streams = UINT64_MAX;
    settings->enable_connect_protocol = 0;
    settings->h3_datagram = 0;
}

namespace {

// A frame header is at most two 8-byte varints.
constexpr size_t frame_header_max = 16;

// Returns the position after the varint, so nested calls write from the inside out: put(put(p, a),
// b) writes a, then b. There is no end pointer, so the caller must have sized the buffer
// beforehand.
uint8_t *put(uint8_t *p, uint64_t v)
{
    return fnr_varint_write(p, v);
}

// Appends buf to list with FIN fin; on failure frees buf.
int append_owned(fnr_buf_list_t *list, fnr_byte_buf_t *buf, uint8_t fin)
{
    buf->fin = fin;
    // On success the list owns buf and on failure it is gone, so callers must not touch buf after
    // this function either way.
    int ret = fnr_buf_list_append(list, buf);
    if (ret != 0) {
        fnr_byte_buf_free(buf);
    }
    return ret;
}

// A frame whose whole payload is one varint.
int write_one_varint_frame(fnr_buf_list_t *list, uint64_t type, uint64_t v, uint8_t fin)
{
    if (list == nullptr || v > FNR_VARINT_MAX) {
        return FNR_EPARAM;
    }
    // The payload length is the encoded size of v (1, 2, 4 or 8), which itself fits a one-byte
    // varint. GOAWAY for stream 100 needs two bytes for the ID, so the frame is type, length 2,
    // then 0x40 0x64: four bytes.
    uint64_t len = fnr_varint_len(v);
    fnr_byte_buf_t *buf = fnr_byte_buf_create(fnr_varint_len(type) + fnr_varint_len(len) + len);
    if (buf == nullptr) {
        return FNR_ENOMEM;
    }
    uint8_t *p = put(put(put(buf->buf, type), len), v);
    buf->len = static_cast<uint64_t>(p - buf->buf);
    return append_owned(list, buf, fin);
}

// A frame header buffer (type, length and an optional leading varint of the payload) followed by a
// section buffer the list takes over. Atomic: on failure nothing of the frame is left in the list
// and the section stays the caller's.
int write_sectioned_frame(fnr_buf_list_t *list, uint64_t type, const uint64_t *lead, fnr_byte_buf_t *section,
                          uint8_t fin)
{
    if (list == nullptr || section == nullptr || section->len > FNR_VARINT_MAX) {
        return FNR_EPARAM;
    }
    uint64_t lead_len = 0;
    if (lead != nullptr) {
        if (*lead > FNR_VARINT_MAX) {
            return FNR_EPARAM;
        }
        lead_len = fnr_varint_len(*lead);
    }
    // Cannot wrap, since the section is at most FNR_VARINT_MAX and lead_len at most 8, but the sum
    // can still pass the varint limit when the section alone does not, hence the second check.
    uint64_t len = lead_len + section->len;
    if (len > FNR_VARINT_MAX) {
        return FNR_EPARAM;
    }
    fnr_byte_buf_t *head = fnr_byte_buf_create(frame_header_max + lead_len);
    if (head == nullptr) {
        return FNR_ENOMEM;
    }
    uint8_t *p = put(put(head->buf, type), len);
    if (lead != nullptr) {
        p = put(p, *lead);
    }
    head->len = static_cast<uint64_t>(p - head->buf);
    // The header goes in with FIN 0 whatever the caller asked for: the stream may end only after
    // the section that follows.
    int ret = append_owned(list, head, 0);
    if (ret != 0) {
        return ret;
    }
    section->fin = fin;
    // Appended directly, not through append_owned, which would free the section on failure
    // although it must stay the caller's. When this fails the tail of the list is still the header
    // just added, which is why list->prev is the node to remove.
    ret = fnr_buf_list_append(list, section);
    if (ret != 0) {
        // The frame header alone would misframe everything sent after it: take it back.
        fnr_buf_list_node_free(list->prev);
        return ret;
    }
    return 0;
}

} // namespace

int fnr_h3_frame_write_headers(fnr_buf_list_t *list, fnr_byte_buf_t *section, uint8_t fin)
{
    return write_sectioned_frame(list, FNR_H3_FRAME_HEADERS, nullptr, section, fin);
}

// The push ID is counted in the frame length: ID 5 with a 100-byte section gives length 101. The
// ID sits in the header buffer, so the section needs no copy.
int fnr_h3_frame_write_push_promise(fnr_buf_list_t *list, uint64_t push_id, fnr_byte_buf_t *section, uint8_t fin)
{
    return write_sectioned_frame(list, FNR_H3_FRAME_PUSH_PROMISE, &push_id, section, fin);
}

// Copies data into the frame's own buffer, so the caller may reuse it on return. Null data with
// len 0 is accepted and yields a bare header, which can still carry FIN.
int fnr_h3_frame_write_data(fnr_buf_list_t *list, const uint8_t *data, size_t len, uint8_t fin)
{
    if (list == nullptr || (data == nullptr && len != 0) || len > FNR_VARINT_MAX) {
        return FNR_EPARAM;
    }
    fnr_byte_buf_t *buf = fnr_byte_buf_create(frame_header_max + len);
    if (buf == nullptr) {
        return FNR_ENOMEM;
    }
    uint8_t *p = put(put(buf->buf, FNR_H3_FRAME_DATA), len);
    // memcpy must not be given a null pointer even for zero bytes, and data may be null here.
    if (len != 0) {
        std::memcpy(p, data, len);
    }
    buf->len = static_cast<uint64_t>(p - buf->buf) + len;
    return append_owned(list, buf, fin);
}

int fnr_h3_frame_write_settings(fnr_buf_list_t *list, const fnr_h3_conn_settings_t *settings, uint8_t fin)
{
    if (list == nullptr || settings == nullptr) {
        return FNR_EPARAM;
    }
    struct pair {
        uint64_t id, value;
    };
    // Room for the three settings sent on every call and the two optional ones; another setting
    // needs a larger array.
    pair pairs[5];
    size_t n = 0;
    pairs[n++] = {FNR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE, settings->max_field_section_size};
    // The decoder's capacity is announced because it bounds the table the peer's encoder may make
    // us keep.
    pairs[n++] = {FNR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY, settings->qpack_dec_max_table_capacity};
    pairs[n++] = {FNR_H3_SETTINGS_QPACK_BLOCKED_STREAMS, settings->qpack_blocked_streams};
    // Sent only when on, and then as 1 whatever nonzero value is stored, since receivers reject
    // anything above 1. Leaving it out means 0 to the peer.
    if (settings->enable_connect_protocol != 0) {
        pairs[n++] = {FNR_H3_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1};
    }
    if (settings->h3_datagram != 0) {
        pairs[n++] = {FNR_H3_SETTINGS_H3_DATAGRAM, 1};
    }
    uint64_t len = 0;
    for (size_t i = 0; i < n; i++) {
        // Catches values that no varint can hold, such as the UINT64_MAX placeholders of
        // fnr_h3_settings_init_peer, before anything is allocated.
        if (pairs[i].value > FNR_VARINT_MAX) {
            return FNR_EPARAM;
        }
        len += fnr_varint_len(pairs[i].id) + fnr_varint_len(pairs[i].value);
    }
    fnr_byte_buf_t *buf = fnr_byte_buf_create(frame_header_max + len);
    if (buf == nullptr) {
        return FNR_ENOMEM;
    }
    uint8_t *p = put(put(buf->buf, FNR_H3_FRAME_SETTINGS), len);
    for (size_t i = 0; i < n; i++) {
        p = put(put(p, pairs[i].id), pairs[i].value);
    }
    buf->len = static_cast<uint64_t>(p - buf->buf);
    return append_owned(list, buf, fin);
}

int fnr_h3_frame_write_goaway(fnr_buf_list_t *list, uint64_t stream_id, uint8_t fin)
{
    return write_one_varint_frame(list, FNR_H3_FRAME_GOAWAY, stream_id, fin);
}

int fnr_h3_frame_write_bidi_stream_type(fnr_buf_list_t *list, uint64_t kind, uint8_t fin)
{
    return write_one_varint_frame(list, FNR_H3_FRAME_BIDI_STREAM_TYPE, kind, fin);
}

int fnr_h3_frame_write_cancel_push(fnr_buf_list_t *list, uint64_t push_id, uint8_t fin)
{
    return write_one_varint_frame(list, FNR_H3_FRAME_CANCEL_PUSH, push_id, fin);
}

int fnr_h3_frame_write_max_push_id(fnr_buf_list_t *list, uint64_t push_id, uint8_t fin)
{
    return write_one_varint_frame(list, FNR_H3_FRAME_MAX_PUSH_ID, push_id, fin);
}

// ---- parser ----------------------------------------------------------------------------------

namespace {

// Frees what the payload owns, then zeroes it so a second call cannot free it again. The zeroing
// also sets push_promise.stage back to 0 and clears payload.vint, which parse_payload reads into
// without initialising it.
void clear_payload(fnr_h3_frame_payload_t *pl)
{
    fnr_byte_buf_free(pl->settings);
    fnr_byte_buf_free(pl->push_promise.section);
    std::memset(pl, 0, sizeof(*pl));
}

// The payload step of the frames the parser keeps; data/len is what is left of the call's input.
// Returns the bytes consumed or -813.
int64_t parse_payload(const uint8_t *data, size_t len, fnr_h3_frame_parser_t *ps)
{
    // Only BIDI_STREAM_TYPE may read past its length, and it does not use rem.
    uint64_t rem = ps->frame_len > ps->consumed ? ps->frame_len - ps->consumed : 0;
    // Keeps the step inside the current frame: with frame_len 10, consumed 4 and 20 bytes of
    // input, take is 6 and the other 14 are left for the next frame.
    size_t take = static_cast<size_t>(std::min<uint64_t>(len, rem));
    bool done = false;
    size_t n = 0;

    switch (ps->frame_type) {
    case FNR_H3_FRAME_DATA:
    case FNR_H3_FRAME_HEADERS:
        // Consumes nothing and leaves the state at PAYLOAD, even for length 0. The caller takes
        // the frame_len bytes itself and resets the parser to go on.
        return 0;

    case FNR_H3_FRAME_CANCEL_PUSH:
    case FNR_H3_FRAME_GOAWAY:
    case FNR_H3_FRAME_MAX_PUSH_ID:
        // Fed no further than the frame's end: a varint longer than the frame stops at its end.
        n = fnr_varint_reader_read(data, take, &ps->payload.vint, &done);
        ps->consumed += n;
        // The varint must fill the frame exactly. Length 3 around a 2-byte varint is done at
        // consumed 2 and fails; length 1 around the first byte of a 2-byte varint reaches the end
        // without being done and fails below, as does length 0.
        if (done) {
            if (ps->consumed != ps->frame_len) {
                return FNR_H3_EFRAME;
            }
            ps->state = FNR_H3_FRM_STATE_FINISHED;
        } else if (ps->consumed == ps->frame_len) {
            return FNR_H3_EFRAME;
        }
        return static_cast<int64_t>(n);

    case FNR_H3_FRAME_SETTINGS:
        // Checked on the announced length, before any payload is stored, so an oversized frame is
        // refused without buffering it.
        if (ps->frame_len > FNR_H3_SETTINGS_PAYLOAD_MAX) {
            return FNR_H3_EFRAME;
        }
        // Created on the first call for this frame and kept across later ones. It starts at no
        // more than 256 bytes, so memory follows the bytes that arrive instead of the length the
        // peer claims.
        if (ps->payload.settings == nullptr) {
            ps->payload.settings =
                fnr_byte_buf_create_with_limit(std::min<uint64_t>(ps->frame_len, 256), FNR_H3_SETTINGS_PAYLOAD_MAX);
            if (ps->payload.settings == nullptr) {
                return FNR_H3_EFRAME;
            }
        }
        if (fnr_byte_buf_append(ps->payload.settings, data, take) != 0) {
            return FNR_H3_EFRAME;
        }
        ps->consumed += take;
        if (ps->consumed == ps->frame_len) {
            ps->state = FNR_H3_FRM_STATE_FINISHED;
        }
        return static_cast<int64_t>(take);

    case FNR_H3_FRAME_PUSH_PROMISE: {
        auto &pp = ps->payload.push_promise;
        // Stage 0 collects the push ID, perhaps over several calls; stage 1 collects the section.
        // Creating the section buffer marks the change, so later calls skip this block with n
        // still 0.
        if (pp.stage == 0) {
            n = fnr_varint_reader_read(data, take, &pp.push_id, &done);
            ps->consumed += n;
            if (!done) {
                // The push ID does not fit the frame.
                return ps->consumed == ps->frame_len ? int64_t{FNR_H3_EFRAME} : static_cast<int64_t>(n);
            }
            // The section is what the frame holds after the push ID as it was actually encoded.
            uint64_t section_len = ps->frame_len - ps->consumed;
            if (section_len > FNR_H3_PUSH_PROMISE_SECTION_MAX) {
                return FNR_H3_EFRAME;
            }
            pp.section =
                fnr_byte_buf_create_with_limit(std::min<uint64_t>(section_len, 256), FNR_H3_PUSH_PROMISE_SECTION_MAX);
            if (pp.section == nullptr) {
                return FNR_H3_EFRAME;
            }
            pp.stage = 1;
            // The push ID's n bytes came out of take, so only the rest belongs to the section,
            // which starts at data + n.
            take -= n;
        }
        if (fnr_byte_buf_append(pp.section, data + n, take) != 0) {
            return FNR_H3_EFRAME;
        }
        ps->consumed += take;
        if (ps->consumed == ps->frame_len) {
            ps->state = FNR_H3_FRM_STATE_FINISHED;
        }
        return static_cast<int64_t>(n + take);
    }

    case FNR_H3_FRAME_BIDI_STREAM_TYPE:
        // The frame ends with its varint, whatever its length says.
        n = fnr_varint_reader_read(data, len, &ps->payload.vint, &done);
        // May push consumed past frame_len, as the read was bounded by the input and not by the
        // frame; this is the case the guarded subtraction for rem is there for.
        ps->consumed += n;
        if (done) {
            ps->state = FNR_H3_FRM_STATE_FINISHED;
        }
        return static_cast<int64_t>(n);

    // Unknown frame types must be ignored in HTTP/3, so their payload is counted and skipped
    // without being kept.
    default:
        ps->consumed += take;
        if (ps->consumed == ps->frame_len) {
            ps->state = FNR_H3_FRM_STATE_FINISHED;
        }
        return static_cast<int64_t>(take);
    }
}

} // namespace

void fnr_h3_frame_parser_init(fnr_h3_frame_parser_t *parser, uint64_t max_headers_len)
{
    // Must come before the reset, which frees the payload pointers and would otherwise free
    // whatever the raw memory held. For the same reason a parser in use should be reset, not
    // initialised again: zeroing would lose its buffers.
    std::memset(parser, 0, sizeof(*parser));
    fnr_h3_frame_parse_reset(parser);
    parser->max_headers_len = max_headers_len;
}

// Required between frames. Frees the collected payload, so the caller must be done with it first;
// max_headers_len is kept. UINT64_MAX stands for "no type yet" because no varint can reach it.
void fnr_h3_frame_parse_reset(fnr_h3_frame_parser_t *parser)
{
    clear_payload(&parser->payload);
    parser->state = FNR_H3_FRM_STATE_TYPE;
    parser->frame_type = UINT64_MAX;
    parser->frame_len = 0;
    parser->consumed = 0;
    fnr_varint_reader_init(&parser->reader);
}

int64_t fnr_h3_frame_parse(const uint8_t *data, size_t len, fnr_h3_frame_parser_t *parser)
{
    // A finished parser refuses input until it is reset, so two frames cannot run into each other.
    if (parser->state == FNR_H3_FRM_STATE_FINISHED || (data == nullptr && len != 0)) {
        return FNR_H3_EFRAME;
    }
    size_t pos = 0;
    bool done = false;

    // The states are tested one after another instead of in a switch, so a single call can go from
    // the type through the length into the payload when the bytes are there.
    if (parser->state == FNR_H3_FRM_STATE_TYPE) {
        pos += fnr_varint_reader_read(data, len, &parser->reader, &done);
        // The input ran out inside the varint. The reader keeps the part already read, so the
        // caller passes only new bytes next time.
        if (!done) {
            return static_cast<int64_t>(pos);
        }
        parser->frame_type = parser->reader.value;
        // One reader serves both the type and the length, so it has to start afresh in between.
        fnr_varint_reader_init(&parser->reader);
        parser->state = FNR_H3_FRM_STATE_LEN;
    }

    if (parser->state == FNR_H3_FRM_STATE_LEN) {
        pos += fnr_varint_reader_read(data + pos, len - pos, &parser->reader, &done);
        if (!done) {
            return static_cast<int64_t>(pos);
        }
        parser->frame_len = parser->reader.value;
        fnr_varint_reader_init(&parser->reader);
        parser->consumed = 0;
        clear_payload(&parser->payload);
        parser->state = FNR_H3_FRM_STATE_PAYLOAD;
        // Refused as soon as the length is known, before any of the section is read. A
        // max_headers_len of 0 means no limit; PUSH_PROMISE sections have their own limit in
        // parse_payload.
        if (parser->frame_type == FNR_H3_FRAME_HEADERS && parser->max_headers_len != 0 &&
            parser->frame_len > parser->max_headers_len) {
            return FNR_H3_ESECTION;
        }
    }

    // Also run with no byte left, so a frame of length 0 (and a length check) completes at once.
    int64_t n = parse_payload(data + pos, len - pos, parser);
    if (n < 0) {
        return n;
    }
    // Counts this call's bytes only and stops at the end of one frame. A whole GOAWAY for stream 4
    // is 3 bytes: pos is 2 after type and length, n is 1.
    return static_cast<int64_t>(pos) + n;
}

// ---- receiving SETTINGS ----------------------------------------------------------------------

namespace {

// An operation the receiver leaves null counts as success. The slot is read from ops by the
// caller, so ops itself must have been tested for null first.
int qpack_call(const fnr_h3_settings_receiver_t *rx, int (*slot)(void *, uint64_t), uint64_t v)
{
    return slot != nullptr ? slot(rx->data, v) : 0;
}

// Raises the connection error when the receiver has a way to do so, and returns the same code
// either way, so the callers need no case of their own.
int settings_error(const fnr_h3_settings_receiver_t *rx)
{
    if (rx->ops != nullptr && rx->ops->raise_error != nullptr) {
        rx->ops->raise_error(rx->data, H3_SETTINGS_ERROR, FNR_H3_ESETTINGS_VALUE);
    }
    return FNR_H3_ESETTINGS_VALUE;
}

} // namespace

int fnr_h3_settings_apply_entry(const fnr_h3_settings_receiver_t *rx, uint64_t identifier, uint64_t value)
{
    fnr_log_t *log = rx->log;
    const fnr_h3_settings_ops_t *ops = rx->ops;
    fnr_log(FNR_LOG_DEBUG, log, "|id:%ui|value:%ui|", identifier, value);
    int ret = 0;

    switch (identifier) {
    case FNR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY:
        // Recorded before the QPACK calls, so the peer's value stays stored even when one of them
        // fails. Without ops, recording it is all that happens.
        rx->peer->qpack_dec_max_table_capacity = value;
        if (ops == nullptr) {
            return 0;
        }
        ret = qpack_call(rx, ops->set_max_dtable_cap, value);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log, "|set max dtable capacity error|ret:%d", ret);
            return ret;
        }
        // The maximum is set first, so the capacity chosen here stays within it. A peer offering
        // 65536 against a local 16384 gives 16384; a peer offering 4096 gives 4096.
        ret = qpack_call(rx, ops->set_dtable_cap, std::min(value, rx->local->qpack_enc_max_table_capacity));
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log, "|set dtable capacity error|ret:%d", ret);
            return ret;
        }
        return 0;

    case FNR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE:
        rx->peer->max_field_section_size = value;
        return 0;

    case FNR_H3_SETTINGS_QPACK_BLOCKED_STREAMS:
        rx->peer->qpack_blocked_streams = value;
        if (ops == nullptr) {
            return 0;
        }
        ret = qpack_call(rx, ops->set_max_blocked_stream, value);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log, "|set qpack blocked stream error|ret:%d", ret);
            return ret;
        }
        return 0;

    case FNR_H3_SETTINGS_ENABLE_CONNECT_PROTOCOL:
        if (value > 1) { // RFC 8441 3: only 0 and 1
            fnr_log(FNR_LOG_ERROR, log, "|SETTINGS_ENABLE_CONNECT_PROTOCOL invalid value:%ui|", value);
            return settings_error(rx);
        }
        rx->peer->enable_connect_protocol = value;
        fnr_log(FNR_LOG_INFO, log, "|peer enable_connect_protocol:%ui|", value);
        return 0;

    case FNR_H3_SETTINGS_H3_DATAGRAM:
        // RFC 9297 allows only 0 and 1. The check precedes the store, so a bad value leaves the
        // peer's field as it was.
        if (value > 1) {
            fnr_log(FNR_LOG_ERROR, log, "|SETTINGS_H3_DATAGRAM invalid value:%ui|", value);
            return settings_error(rx);
        }
        rx->peer->h3_datagram = value;
        return 0;

    case 0x02: // HTTP/2's ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE:
    case 0x03: // reserved in HTTP/3 and an error to receive (RFC 9114 7.2.4.1)
    case 0x04:
    case 0x05:
        fnr_log(FNR_LOG_ERROR, log, "|reserved HTTP/2 setting|identifier:%ui|value:%ui|", identifier, value);
        return settings_error(rx);

    default:
        // Unknown identifiers must be ignored (RFC 9114 7.2.4), which lets peers send extension
        // settings; returning 0 keeps the parse going.
        fnr_log(FNR_LOG_INFO, log, "|ignore unknown setting|identifier%ui|value:%ui", identifier, value);
        return 0;
    }
}

// payload->consumed is the cursor, so parsing starts where it stands and a fully read payload
// returns 0 without applying anything again. Entries take effect one by one: those before a bad
// entry stay applied when -1 is returned.
int fnr_h3_settings_parse(fnr_byte_buf_t *payload, const fnr_h3_settings_receiver_t *rx)
{
    if (payload == nullptr || payload->consumed > payload->len) {
        return -1;
    }
    const uint8_t *end = payload->buf + payload->len;
    while (payload->consumed < payload->len) {
        const uint8_t *p = payload->buf + payload->consumed;
        uint64_t id = 0;
        uint64_t value = 0;
        int n1 = fnr_varint_read(p, end, &id);
        if (n1 < 0) {
            return -1;
        }
        int n2 = fnr_varint_read(p + n1, end, &value);
        if (n2 < 0) {
            return -1;
        }
        // Moved on before the entry is applied, so a rejected entry counts as read.
        // MAX_FIELD_SECTION_SIZE with 32768 advances by 5: one byte of identifier and four of
        // value.
        payload->consumed += static_cast<uint64_t>(n1 + n2);
        if (fnr_h3_settings_apply_entry(rx, id, value) < 0) {
            return -1;
        }
    }
    return 0;
}
