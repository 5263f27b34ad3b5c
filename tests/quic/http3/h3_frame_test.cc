/*
 * Checks in memory, without any connection, how HTTP/3 frames are written and parsed and how a
 * peer's SETTINGS are applied. The writers append buffers to a list, which a fixture owns and
 * flattens for comparison with expected bytes. Parser input is built from varints, cut into chunks
 * in many ways and driven through run(), which plays the stream layer: it takes DATA and HEADERS
 * payload itself and resets the parser after every frame. The SETTINGS tests use recording
 * callbacks, so stored values and the order of the QPACK calls can both be checked. Round trips
 * join the halves.
 */
#include "quic/http3/h3_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_result.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;
using halyx::test::hex;

// ---- byte helpers ----------------------------------------------------------------------------

bytes vi(uint64_t v)
{
    // Eight bytes hold the longest varint; the writer returns the position after the last byte it
    // wrote.
    uint8_t b[8];
    uint8_t *e = fnr_varint_write(b, v);
    return bytes(b, e);
}

// v in a varint of exactly width bytes (1, 2, 4 or 8), not necessarily the shortest.
bytes vi_wide(uint64_t v, size_t width)
{
    // Writes v big-endian, then puts the width code into the top two bits of the first byte:
    // vi_wide(5, 4) gives 80 00 00 05. v must fit the remaining bits (6, 14, 30 or 62), or its
    // upper part is lost.
    bytes b(width);
    uint8_t bits = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    for (size_t i = 0; i < width; i++) {
        b[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
    b[0] = static_cast<uint8_t>((b[0] & 0x3f) | (bits << 6));
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bytes str(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// Type and length are in shortest form and the length matches the payload, so frame(0x07, vi(8))
// is 07 01 08. Tests that need a wrong length or a wider form put the parts together by hand.
bytes frame(uint64_t type, const bytes &payload)
{
    return cat({vi(type), vi(payload.size()), payload});
}

// ---- a list fixture --------------------------------------------------------------------------

struct list_fixture {
    fnr_buf_list_t list;
    list_fixture() { fnr_buf_list_init(&list); }
    // Frees the buffers still in the list, including sections that a writer took over, so tests
    // must not free those themselves.
    ~list_fixture() { fnr_buf_list_free(&list); }

    std::vector<fnr_byte_buf_t *> bufs() const
    {
        std::vector<fnr_byte_buf_t *> out;
        // The list is a ring through the embedded head, which carries no buffer; the walk ends
        // when it is back at the head. The returned pointers still belong to the list.
        for (const fnr_buf_list_node_t *n = list.next; n != &list; n = n->next) {
            out.push_back(n->buf);
        }
        return out;
    }
    bytes all() const
    {
        bytes out;
        for (fnr_byte_buf_t *b : bufs()) {
            out.insert(out.end(), b->buf, b->buf + b->len);
        }
        return out;
    }
    // Needs a list that is not empty, since in an empty one prev is the head, which has no buffer.
    uint8_t last_fin() const { return list.prev->buf->fin; }
};

fnr_byte_buf_t *make_section(const bytes &b)
{
    // One spare byte, so that an empty section does not ask for a buffer of size zero.
    fnr_byte_buf_t *s = fnr_byte_buf_create(b.size() + 1);
    EXPECT_EQ(fnr_byte_buf_append(s, b.data(), b.size()), 0);
    return s;
}

// The first field goes out as identifier 0x06, the fourth as 0x01, the fifth as 0x07 and the last
// two as 0x08 and 0x33. The second and third are never written to the wire.
const fnr_h3_conn_settings_t kTunnelSettings = {32768, 0, 16384, 16384, 64, 1, 1};

// ---- writers ---------------------------------------------------------------------------------

TEST(H3FrameWrite, SettingsOrderAndOptionalPairs)
{
    // The second byte of each expected string is the payload length. For the defaults it is 5 + 5
    // + 3 + 2 = 15, or 0f: 32768 and 16384 need 4-byte varints because 2 bytes end at 16383, and
    // 64 needs two because one byte ends at 63.
    struct tc {
        const char *name;
        fnr_h3_conn_settings_t settings;
        std::string want;
    } cases[] = {
        // 0x06 32768, 0x01 16384, 0x07 64, 0x33 1: no 0x08 by default
        {"defaults", fnr_h3_default_settings, "040f" "0680008000" "0180004000" "074040" "3301"},
        // the tunnel's: all five, 0x08 before 0x33
        {"tunnel", kTunnelSettings, "0411" "0680008000" "0180004000" "074040" "0801" "3301"},
        // the values of the last two fields go out only as 1
        {"flags as 1", {0, 0, 0, 0, 0, 7, 9}, "040a" "0600" "0100" "0700" "0801" "3301"},
        {"neither flag", {1, 0, 0, 2, 3, 0, 0}, "0406" "0601" "0102" "0703"},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        list_fixture lf;
        ASSERT_EQ(fnr_h3_frame_write_settings(&lf.list, &c.settings, 0), 0);
        EXPECT_EQ(hex(lf.all()), c.want);
        EXPECT_EQ(lf.bufs().size(), 1u);
    }
}

TEST(H3FrameWrite, OneVarintFramesAndData)
{
    // These writers share one signature, so a function pointer in the table is enough. The second
    // byte of the result is the width of the value's varint: 300 is 41 2c, hence length 2.
    struct tc {
        const char *name;
        int (*write)(fnr_buf_list_t *, uint64_t, uint8_t);
        uint64_t value;
        std::string want;
    } cases[] = {
        {"goaway", fnr_h3_frame_write_goaway, 8, "070108"},
        {"goaway max", fnr_h3_frame_write_goaway, FNR_VARINT_MAX, "0708ffffffffffffffff"},
        {"cancel push", fnr_h3_frame_write_cancel_push, 300, "0302412c"},
        {"max push id", fnr_h3_frame_write_max_push_id, 0, "0d0100"},
        {"bidi stream type", fnr_h3_frame_write_bidi_stream_type, 1, "200101"},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        // FIN travels as a mark on the buffer and not in the bytes, so the expected hex is the
        // same for both values.
        for (uint8_t fin : {0, 1}) {
            list_fixture lf;
            ASSERT_EQ(c.write(&lf.list, c.value, fin), 0);
            EXPECT_EQ(hex(lf.all()), c.want);
            EXPECT_EQ(lf.last_fin(), fin);
        }
        list_fixture lf;
        // FNR_VARINT_MAX + 1 no longer fits a varint. It must be refused before anything is
        // appended, or half a frame would be left in the list.
        EXPECT_EQ(c.write(&lf.list, FNR_VARINT_MAX + 1, 0), FNR_EPARAM);
        EXPECT_TRUE(fnr_buf_list_empty(&lf.list));
    }

    list_fixture lf;
    ASSERT_EQ(fnr_h3_frame_write_data(&lf.list, reinterpret_cast<const uint8_t *>("abc"), 3, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_data(&lf.list, nullptr, 0, 1), 0); // a FIN with no body
    EXPECT_EQ(hex(lf.all()), "0003616263" "0000");
    EXPECT_EQ(lf.bufs()[0]->fin, 0);
    EXPECT_EQ(lf.bufs()[1]->fin, 1);
    // A null pointer is accepted only together with length 0, as in the FIN case above.
    EXPECT_EQ(fnr_h3_frame_write_data(&lf.list, nullptr, 2, 0), FNR_EPARAM);

    // 70000 takes a 4-byte length. Only the joined bytes are compared, so the writer is free to
    // spread the payload over several buffers.
    bytes big(70000, 0x5a);
    list_fixture lb;
    ASSERT_EQ(fnr_h3_frame_write_data(&lb.list, big.data(), big.size(), 0), 0);
    EXPECT_EQ(lb.all(), cat({bytes{0x00}, vi(70000), big}));
}

TEST(H3FrameWrite, HeadersAndPushPromiseTakeTheSection)
{
    list_fixture lf;
    fnr_byte_buf_t *section = make_section(str("qpack"));
    // Gives two buffers, the frame header and the section itself. FIN must sit on the last one
    // only; on the header it would end the stream before the section.
    ASSERT_EQ(fnr_h3_frame_write_headers(&lf.list, section, 1), 0);
    auto b = lf.bufs();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(hex(bytes(b[0]->buf, b[0]->buf + b[0]->len)), "0105");
    EXPECT_EQ(b[0]->fin, 0);
    EXPECT_EQ(b[1], section); // taken over, not copied
    EXPECT_EQ(b[1]->fin, 1);

    fnr_byte_buf_t *pp = make_section(bytes(100, 0x11));
    ASSERT_EQ(fnr_h3_frame_write_push_promise(&lf.list, 64, pp, 0), 0);
    b = lf.bufs();
    ASSERT_EQ(b.size(), 4u);
    // length 2 (push ID 64) + 100
    EXPECT_EQ(hex(bytes(b[2]->buf, b[2]->buf + b[2]->len)), "0540664040");
    // In the header just checked, the length 102 is above 63 and takes two bytes, 40 66; push ID
    // 64 does so too, as 40 40.
    EXPECT_EQ(b[3], pp);
    EXPECT_EQ(b[3]->fin, 0);

    // refused arguments leave the section the caller's and the list as it was
    fnr_byte_buf_t *mine = make_section(str("x"));
    EXPECT_EQ(fnr_h3_frame_write_headers(&lf.list, nullptr, 0), FNR_EPARAM);
    EXPECT_EQ(fnr_h3_frame_write_push_promise(&lf.list, FNR_VARINT_MAX + 1, mine, 0), FNR_EPARAM);
    EXPECT_EQ(lf.bufs().size(), 4u);
    // Freeing it here is right only because the refused call did not take it over; otherwise this
    // would be a double free.
    fnr_byte_buf_free(mine);
}

// ---- the parser, driven as the stream layer drives it ----------------------------------------

struct event {
    // len is the length the frame announced, which need not match the bytes consumed: a
    // BIDI_STREAM_TYPE frame with length 3 and a 1-byte varint gives len 3.
    uint64_t type;
    uint64_t len;
    uint64_t value;   // the one varint, or the push ID
    bytes payload;    // DATA/HEADERS payload, SETTINGS payload, PUSH_PROMISE section
    bool operator==(const event &) const = default;
};

// What one run produced: the frames in order, the parser's error or 0, and the state it was left
// in after the last chunk. After an error end_state keeps its initial value, because run() returns
// early.
struct outcome {
    std::vector<event> events;
    int64_t error = 0;
    fnr_h3_frm_state_t end_state = FNR_H3_FRM_STATE_TYPE;
    bool operator==(const outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    os << "error " << o.error << " end state " << o.end_state << " events:";
    for (const event &e : o.events) {
        os << " {type " << e.type << " len " << e.len << " value " << e.value << " payload " << hex(e.payload)
           << "}";
    }
    return os;
}

// True while the parser stands in a DATA or HEADERS payload. It does not consume those bytes
// itself, so the caller must take them and advance consumed.
bool body_frame(const fnr_h3_frame_parser_t &p)
{
    return p.state == FNR_H3_FRM_STATE_PAYLOAD &&
           (p.frame_type == FNR_H3_FRAME_DATA || p.frame_type == FNR_H3_FRAME_HEADERS);
}

// Copies everything out of a complete frame before the reset at the end, which frees the buffers
// the parser holds. The reset is also what lets the parser accept the next frame.
event take_event(fnr_h3_frame_parser_t &p, bytes &body)
{
    event e{p.frame_type, p.frame_len, 0, {}};
    switch (p.frame_type) {
    case FNR_H3_FRAME_DATA:
    case FNR_H3_FRAME_HEADERS:
        e.payload = body;
        break;
    case FNR_H3_FRAME_SETTINGS:
        e.payload = bytes(p.payload.settings->buf, p.payload.settings->buf + p.payload.settings->len);
        break;
    case FNR_H3_FRAME_PUSH_PROMISE:
        e.value = p.payload.push_promise.push_id.value;
        e.payload = bytes(p.payload.push_promise.section->buf,
                          p.payload.push_promise.section->buf + p.payload.push_promise.section->len);
        break;
    case FNR_H3_FRAME_CANCEL_PUSH:
    case FNR_H3_FRAME_GOAWAY:
    case FNR_H3_FRAME_MAX_PUSH_ID:
    case FNR_H3_FRAME_BIDI_STREAM_TYPE:
        e.value = p.payload.vint.value;
        break;
    default:
        break;
    }
    body.clear();
    fnr_h3_frame_parse_reset(&p);
    return e;
}

// Feeds in as the given chunk sizes; each chunk is its own heap block, so a read past it shows.
outcome run(const bytes &in, const std::vector<size_t> &chunks, uint64_t max_headers_len = 0)
{
    // A max_headers_len of 0 sets no limit, as the valid cases rely on.
    fnr_h3_frame_parser_t p;
    fnr_h3_frame_parser_init(&p, max_headers_len);
    outcome out;
    bytes body;
    size_t off = 0;
    for (size_t chunk : chunks) {
        auto block = std::make_unique<uint8_t[]>(chunk == 0 ? 1 : chunk);
        std::memcpy(block.get(), in.data() + off, chunk);
        off += chunk;
        const uint8_t *d = block.get();
        size_t pos = 0;
        for (;;) {
            // This check must come before the one for an exhausted chunk. A DATA frame of length 0
            // whose header ends the chunk is already complete with nothing left to read; if the
            // loop stopped first, its event would come late or, at the end of input, not at all.
            if (body_frame(p)) {
                // Takes what the chunk still has, but no more than the frame needs. A 3-byte body
                // fed one byte at a time passes here with consumed at 0, 1 and 2 and completes in
                // the third round.
                size_t take = static_cast<size_t>(std::min<uint64_t>(chunk - pos, p.frame_len - p.consumed));
                body.insert(body.end(), d + pos, d + pos + take);
                pos += take;
                p.consumed += take;
                if (p.consumed == p.frame_len) {
                    out.events.push_back(take_event(p, body));
                    continue;
                }
                break;
            }
            if (pos == chunk) {
                break;
            }
            // The result is the number of bytes used, or a negative error. It can be less than was
            // offered, since the parser stops at the end of a frame and the loop must offer the
            // rest again.
            int64_t ret = fnr_h3_frame_parse(d + pos, chunk - pos, &p);
            if (ret < 0) {
                out.error = ret;
                // Releases whatever the parser had collected for the frame that failed.
                fnr_h3_frame_parse_reset(&p);
                return out;
            }
            EXPECT_LE(static_cast<size_t>(ret), chunk - pos);
            pos += static_cast<size_t>(ret);
            if (p.state == FNR_H3_FRM_STATE_FINISHED) {
                out.events.push_back(take_event(p, body));
                continue;
            }
            if (!body_frame(p)) {
                // Without finishing, a frame the parser keeps takes everything it is given.
                EXPECT_EQ(pos, chunk);
                break;
            }
        }
    }
    // Read before the reset, which puts the state back to FNR_H3_FRM_STATE_TYPE.
    out.end_state = p.state;
    fnr_h3_frame_parse_reset(&p);
    return out;
}

// Whole, one byte per call, and every split point in two.
std::vector<std::vector<size_t>> feedings(size_t len)
{
    // Gives len + 3 feedings. For 3 bytes these are {3}, {1,1,1}, {0,3}, {1,2}, {2,1} and {3,0};
    // the first and last cuts include an empty chunk, which must change nothing.
    std::vector<std::vector<size_t>> out;
    out.push_back({len});
    out.push_back(std::vector<size_t>(len, 1));
    for (size_t cut = 0; cut <= len; cut++) {
        out.push_back({cut, len - cut});
    }
    return out;
}

struct parse_case {
    const char *name;
    bytes in;
    outcome want;
    uint64_t max_headers_len = 0;
};

void check_every_feeding(const parse_case &c)
{
    SCOPED_TRACE(c.name);
    for (const auto &f : feedings(c.in.size())) {
        // The same outcome is expected from every feeding, so results may not depend on where the
        // input was cut. The assertion stops at the first bad feeding but leaves only this
        // function, so the other cases still run.
        outcome got = run(c.in, f, c.max_headers_len);
        ASSERT_EQ(got, c.want) << "chunks: " << f.size() << " first " << f[0];
    }
}

constexpr uint64_t T = FNR_H3_FRM_STATE_TYPE;

std::vector<parse_case> valid_cases()
{
    // The parser does not interpret SETTINGS; the event must carry these raw bytes, to be walked
    // later by the settings receiver.
    bytes settings_payload = cat({vi(0x06), vi(32768), vi(0x01), vi(16384), vi(0x07), vi(64), vi(0x08), vi(1),
                                  vi(0x33), vi(1)});
    bytes section = str("field-section");
    // In each expected outcome the events come first, then the error, then the end state. Skipped
    // frames still give an event with type and length but no payload. In the BIDI_STREAM_TYPE row
    // length 3 is followed by a 1-byte varint, and the next byte already starts the GOAWAY. In the
    // last row 0x80 announces a 4-byte length of which only two bytes are there, so the parser is
    // left in the LEN state.
    return {
        {"control stream: SETTINGS, GOAWAY, MAX_PUSH_ID, CANCEL_PUSH",
         cat({frame(0x04, settings_payload), frame(0x07, vi(8)), frame(0x0d, vi(1000)), frame(0x03, vi(2))}),
         {{{0x04, settings_payload.size(), 0, settings_payload},
           {0x07, 1, 8, {}},
           {0x0d, 2, 1000, {}},
           {0x03, 1, 2, {}}},
          0,
          FNR_H3_FRM_STATE_TYPE}},
        {"request stream: HEADERS, DATA, DATA, HEADERS",
         cat({frame(0x01, section), frame(0x00, str("body")), frame(0x00, {}), frame(0x01, str("t"))}),
         {{{0x01, section.size(), 0, section}, {0x00, 4, 0, str("body")}, {0x00, 0, 0, {}}, {0x01, 1, 0, str("t")}},
          0,
          FNR_H3_FRM_STATE_TYPE}},
        {"unknown and reserved types are skipped, empty ones included",
         cat({frame(0x21, str("grease")), frame(0x02, {}), frame(0x1f * 7 + 0x21, bytes(300, 1)), frame(0x07, vi(4))}),
         {{{0x21, 6, 0, {}}, {0x02, 0, 0, {}}, {0x1f * 7 + 0x21, 300, 0, {}}, {0x07, 1, 4, {}}},
          0,
          FNR_H3_FRM_STATE_TYPE}},
        {"empty SETTINGS finishes at once",
         cat({frame(0x04, {}), frame(0x07, vi(0))}),
         {{{0x04, 0, 0, {}}, {0x07, 1, 0, {}}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"PUSH_PROMISE: push ID then section, also an empty section",
         cat({frame(0x05, cat({vi(77), section})), frame(0x05, vi(3))}),
         {{{0x05, 2 + section.size(), 77, section}, {0x05, 1, 3, {}}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"PUSH_PROMISE whose push ID is not in its shortest form",
         cat({frame(0x05, cat({vi_wide(5, 4), str("ab")})), frame(0x07, vi(1))}),
         {{{0x05, 6, 5, str("ab")}, {0x07, 1, 1, {}}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"types, lengths and values in longer forms than needed",
         cat({vi_wide(0x07, 8), vi_wide(2, 4), vi_wide(12, 2), vi_wide(0x00, 2), vi_wide(1, 8), str("z")}),
         {{{0x07, 2, 12, {}}, {0x00, 1, 0, str("z")}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"BIDI_STREAM_TYPE ends with its varint, whatever its length says",
         cat({vi(0x20), vi(3), vi(1), frame(0x07, vi(4)), vi(0x20), vi(0), vi(0)}),
         {{{0x20, 3, 1, {}}, {0x07, 1, 4, {}}, {0x20, 0, 0, {}}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"largest integers",
         cat({frame(0x07, vi(FNR_VARINT_MAX)), vi(FNR_VARINT_MAX), vi(0)}),
         {{{0x07, 8, FNR_VARINT_MAX, {}}, {FNR_VARINT_MAX, 0, 0, {}}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"a frame cut at the end stays open",
         cat({frame(0x07, vi(4)), vi(0x21), vi(FNR_VARINT_MAX), bytes(10, 0)}),
         {{{0x07, 1, 4, {}}}, 0, FNR_H3_FRM_STATE_PAYLOAD}},
        {"a frame header cut inside its length",
         cat({frame(0x07, vi(4)), vi(0x00), bytes{0x80, 0x00}}),
         {{{0x07, 1, 4, {}}}, 0, FNR_H3_FRM_STATE_LEN}},
    };
}

TEST(H3FrameParse, EverySplitPointGivesTheSameFrames)
{
    for (const parse_case &c : valid_cases()) {
        check_every_feeding(c);
    }
}

TEST(H3FrameParse, MalformedFramesFailAtEverySplitPoint)
{
    // A good GOAWAY goes in front of every bad frame. Its event must be delivered first, which
    // shows that an error does not cost the frames before it.
    bytes ok = frame(0x07, vi(4));
    event ok_event{0x07, 1, 4, {}};
    auto fail = [&](const char *name, const bytes &bad, int64_t code = FNR_H3_EFRAME, uint64_t max_headers = 0) {
        return parse_case{name, cat({ok, bad}), {{ok_event}, code, FNR_H3_FRM_STATE_TYPE}, max_headers};
    };
    // Several inputs end right after the length, such as SETTINGS of length 2^62-1 and HEADERS of
    // length 1001, so the refusal must come from the length alone, before any payload is awaited.
    // The PUSH_PROMISE length 1 + 262145 is one byte of push ID and a section one byte above the
    // limit. Only the HEADERS case expects a different code and sets a limit.
    std::vector<parse_case> cases = {
        fail("GOAWAY of length 2 with a 1-byte varint", cat({vi(0x07), vi(2), vi(4), vi(0)})),
        fail("GOAWAY whose varint is longer than its length", cat({vi(0x07), vi(1), vi(300)})),
        fail("GOAWAY of length 0", cat({vi(0x07), vi(0)})),
        fail("MAX_PUSH_ID of length 3 with a 2-byte varint", cat({vi(0x0d), vi(3), vi(300), vi(0)})),
        fail("CANCEL_PUSH whose varint is longer than its length", cat({vi(0x03), vi(2), vi_wide(1, 4)})),
        fail("SETTINGS longer than 4096", cat({vi(0x04), vi(4097), bytes(4097, 0)})),
        fail("SETTINGS of length 2^62-1", cat({vi(0x04), vi(FNR_VARINT_MAX)})),
        fail("PUSH_PROMISE of length 0", cat({vi(0x05), vi(0)})),
        fail("PUSH_PROMISE whose push ID is longer than its length", cat({vi(0x05), vi(1), vi(300)})),
        fail("PUSH_PROMISE section above 262144", cat({vi(0x05), vi(1 + 262145), vi(0)})),
        fail("PUSH_PROMISE of length 2^62-1", cat({vi(0x05), vi(FNR_VARINT_MAX), vi(0)})),
        fail("HEADERS above the stream's limit", cat({vi(0x01), vi(1001)}), FNR_H3_ESECTION, 1000),
    };
    for (const parse_case &c : cases) {
        check_every_feeding(c);
    }
}

TEST(H3FrameParse, SizeLimitsAcceptTheirBoundary)
{
    // 2048 pairs of 2 bytes make exactly 4096. The identifier's meaning does not matter, since the
    // parser only counts and stores the bytes.
    bytes settings4096;
    for (int i = 0; i < 2048; i++) {
        bytes pair = cat({vi(0x21), vi(0)}); // an unknown identifier, 2 bytes a pair
        settings4096.insert(settings4096.end(), pair.begin(), pair.end());
    }
    bytes pp_section(262144, 0x42);
    bytes hdr(1000, 0x43);
    // The PUSH_PROMISE length is 262145 because it includes the 1-byte push ID; the limit applies
    // to the section alone.
    std::vector<parse_case> cases = {
        {"SETTINGS of exactly 4096 bytes",
         frame(0x04, settings4096),
         {{{0x04, 4096, 0, settings4096}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"PUSH_PROMISE section of exactly 262144 bytes",
         frame(0x05, cat({vi(1), pp_section})),
         {{{0x05, 262145, 1, pp_section}}, 0, FNR_H3_FRM_STATE_TYPE}},
        {"HEADERS at the stream's limit", frame(0x01, hdr), {{{0x01, 1000, 0, hdr}}, 0, FNR_H3_FRM_STATE_TYPE}, 1000},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        // every split point of these large frames would take long; whole, in two and in 7-byte steps
        std::vector<std::vector<size_t>> f = {{c.in.size()}, {3, c.in.size() - 3}};
        // The remainder goes in a last chunk, which may be empty. The SETTINGS frame has 3 + 4096
        // = 4099 bytes, so 585 chunks of 7 and one of 4. The two-part feeding above cuts after 3
        // bytes, which for PUSH_PROMISE falls inside its 4-byte length.
        std::vector<size_t> sevens(c.in.size() / 7, 7);
        sevens.push_back(c.in.size() % 7);
        f.push_back(sevens);
        for (const auto &chunks : f) {
            EXPECT_EQ(run(c.in, chunks, c.max_headers_len), c.want);
        }
    }
}

TEST(H3FrameParse, OneFramePerCallAndNoPayloadOfBodyFrames)
{
    // The bytes are 07 01 08, 0d 01 09 and 00 03 followed by abc, so the frames start at offsets
    // 0, 3 and 6 and the DATA payload at 8.
    bytes in = cat({frame(0x07, vi(8)), frame(0x0d, vi(9)), frame(0x00, str("abc"))});
    fnr_h3_frame_parser_t p;
    fnr_h3_frame_parser_init(&p, 0);

    // two frames in one call: only the first is consumed
    EXPECT_EQ(fnr_h3_frame_parse(in.data(), in.size(), &p), 3);
    EXPECT_EQ(p.state, FNR_H3_FRM_STATE_FINISHED);
    EXPECT_EQ(p.payload.vint.value, 8u);
    // a finished parser must be reset first
    EXPECT_EQ(fnr_h3_frame_parse(in.data() + 3, in.size() - 3, &p), FNR_H3_EFRAME);
    fnr_h3_frame_parse_reset(&p);
    // No varint can hold UINT64_MAX, so a parser that has read no type yet cannot be mistaken for
    // one inside a frame.
    EXPECT_EQ(p.frame_type, UINT64_MAX);

    EXPECT_EQ(fnr_h3_frame_parse(in.data() + 3, in.size() - 3, &p), 3);
    EXPECT_EQ(p.frame_type, FNR_H3_FRAME_MAX_PUSH_ID);
    fnr_h3_frame_parse_reset(&p);

    // DATA: only the header; the payload is the stream layer's, and the parser takes no more of it
    EXPECT_EQ(fnr_h3_frame_parse(in.data() + 6, in.size() - 6, &p), 2);
    EXPECT_EQ(p.state, FNR_H3_FRM_STATE_PAYLOAD);
    EXPECT_EQ(p.frame_len, 3u);
    // Offered the payload, the parser takes nothing and leaves consumed alone; counting body bytes
    // is the caller's task, as in run().
    EXPECT_EQ(fnr_h3_frame_parse(in.data() + 8, in.size() - 8, &p), 0);
    EXPECT_EQ(p.consumed, 0u);

    // empty input does nothing
    fnr_h3_frame_parse_reset(&p);
    EXPECT_EQ(fnr_h3_frame_parse(nullptr, 0, &p), 0);
    EXPECT_EQ(p.state, FNR_H3_FRM_STATE_TYPE);
}

TEST(H3FrameParse, ResetFreesHeldBuffersAndKeepsTheLimit)
{
    // Partial SETTINGS and PUSH_PROMISE buffers are freed by reset (the leak checker sees any left).
    bytes s = cat({vi(0x04), vi(10), bytes(4, 0)});
    // Push ID 1 is complete here, but only 4 of the 9 section bytes have come, so the parser holds
    // a partly filled section; the SETTINGS input stops likewise at 4 of 10 bytes.
    bytes pp = cat({vi(0x05), vi(10), vi(1), bytes(4, 0)});
    for (const bytes &in : {s, pp}) {
        fnr_h3_frame_parser_t p;
        fnr_h3_frame_parser_init(&p, 500);
        ASSERT_EQ(fnr_h3_frame_parse(in.data(), in.size(), &p), static_cast<int64_t>(in.size()));
        EXPECT_EQ(p.state, FNR_H3_FRM_STATE_PAYLOAD);
        fnr_h3_frame_parse_reset(&p);
        EXPECT_EQ(p.payload.settings, nullptr);
        EXPECT_EQ(p.payload.push_promise.section, nullptr);
        // The limit is given once at init and covers all frames of a stream, so a reset between
        // frames must not clear it.
        EXPECT_EQ(p.max_headers_len, 500u);
        EXPECT_EQ(p.state, FNR_H3_FRM_STATE_TYPE);
        EXPECT_EQ(p.consumed, 0u);
    }
}

TEST(H3FrameParse, WrittenFramesParseBack)
{
    // The fixture also takes care of the two sections made below, which the writers take over.
    list_fixture lf;
    ASSERT_EQ(fnr_h3_frame_write_settings(&lf.list, &kTunnelSettings, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_goaway(&lf.list, 1u << 20, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_max_push_id(&lf.list, 7, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_cancel_push(&lf.list, 70000, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_bidi_stream_type(&lf.list, 1, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_headers(&lf.list, make_section(str("hs")), 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_data(&lf.list, reinterpret_cast<const uint8_t *>("xyz"), 3, 0), 0);
    ASSERT_EQ(fnr_h3_frame_write_push_promise(&lf.list, 20000, make_section(str("pp")), 1), 0);
    bytes in = lf.all();
    // Everything goes in as one chunk, so the parser has to find all eight frame boundaries by
    // itself.
    outcome got = run(in, {in.size()});
    ASSERT_EQ(got.error, 0);
    ASSERT_EQ(got.events.size(), 8u);
    // Events are numbered in writing order, with SETTINGS at 0. The FIN given to the last frame
    // leaves no trace here, because it is not part of the bytes.
    EXPECT_EQ(got.events[1].value, 1u << 20);
    EXPECT_EQ(got.events[2].value, 7u);
    EXPECT_EQ(got.events[3].value, 70000u);
    EXPECT_EQ(got.events[4].value, 1u);
    EXPECT_EQ(got.events[5].payload, str("hs"));
    EXPECT_EQ(got.events[6].payload, str("xyz"));
    EXPECT_EQ(got.events[7].value, 20000u);
    EXPECT_EQ(got.events[7].payload, str("pp"));
}

// ---- receiving SETTINGS ----------------------------------------------------------------------

struct settings_fixture {
    // Stands in for the connection that receives SETTINGS. Each callback logs its call and returns
    // the matching fail value, 0 unless a test changes it, so a test can make one chosen step fail
    // and see which steps were still tried.
    fnr_h3_conn_settings_t peer;
    fnr_h3_conn_settings_t local = fnr_h3_default_settings;
    std::vector<std::string> calls;
    int fail_max_dtable = 0;
    int fail_dtable = 0;
    int fail_blocked = 0;
    // The lambdas capture nothing, so they convert to plain function pointers; they reach the
    // fixture through the first argument, which is the this pointer stored in rx.
    fnr_h3_settings_ops_t ops = {
        [](void *d, uint64_t v) {
            auto *f = static_cast<settings_fixture *>(d);
            f->calls.push_back("max_dtable " + std::to_string(v));
            return f->fail_max_dtable;
        },
        [](void *d, uint64_t v) {
            auto *f = static_cast<settings_fixture *>(d);
            f->calls.push_back("dtable " + std::to_string(v));
            return f->fail_dtable;
        },
        [](void *d, uint64_t v) {
            auto *f = static_cast<settings_fixture *>(d);
            f->calls.push_back("blocked " + std::to_string(v));
            return f->fail_blocked;
        },
        [](void *d, uint64_t code, int result) {
            auto *f = static_cast<settings_fixture *>(d);
            f->calls.push_back("raise " + std::to_string(code) + " " + std::to_string(result));
        },
    };
    // Holds addresses of this object's own members, so a fixture must not be copied or moved: the
    // copy's receiver would still work on the first object.
    fnr_h3_settings_receiver_t rx{&peer, &local, nullptr, &ops, this};

    settings_fixture() { fnr_h3_settings_init_peer(&peer); }

    // Parses a bare SETTINGS payload, without type and length. The buffer stays the caller's, so
    // it is freed here whatever the result.
    int parse(const bytes &payload)
    {
        fnr_byte_buf_t *b = fnr_byte_buf_create(payload.size() + 1);
        EXPECT_EQ(fnr_byte_buf_append(b, payload.data(), payload.size()), 0);
        int ret = fnr_h3_settings_parse(b, &rx);
        fnr_byte_buf_free(b);
        return ret;
    }
};

// Takes a list of pairs and not a map because order and repeated identifiers matter to the cases
// below.
bytes pairs(std::initializer_list<std::pair<uint64_t, uint64_t>> ps)
{
    bytes out;
    for (auto [id, v] : ps) {
        bytes p = cat({vi(id), vi(v)});
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(H3Settings, PeerRecordBeforeSettings)
{
    fnr_h3_conn_settings_t s;
    fnr_h3_settings_init_peer(&s);
    // UINT64_MAX stands for a value the peer has not given; no varint can carry it, so it cannot
    // be confused with a received one. The two switches start at 0, so the features are off until
    // the peer turns them on.
    EXPECT_EQ(s.max_field_section_size, UINT64_MAX);
    EXPECT_EQ(s.qpack_blocked_streams, UINT64_MAX);
    EXPECT_EQ(s.qpack_dec_max_table_capacity, UINT64_MAX);
    EXPECT_EQ(s.enable_connect_protocol, 0u);
    EXPECT_EQ(s.h3_datagram, 0u);
}

TEST(H3Settings, ReceiveRules)
{
    struct tc {
        const char *name;
        bytes payload;
        uint64_t local_enc_cap;
        int want_ret;
        fnr_h3_conn_settings_t want_peer;
        std::vector<std::string> want_calls;
    };
    constexpr uint64_t M = UINT64_MAX;
    // A peer table capacity of 65536 with a local maximum of 4096 is stored as 65536 and reported
    // as the maximum, but the table is set to the smaller 4096. On a bad entry the walk stops and
    // what came before stays: 0x06 = 9 is kept, while 0x07 = 3 after the bad 0x33 is never
    // applied. In a raise entry 265 is the HTTP/3 code 0x109, H3_SETTINGS_ERROR.
    const tc cases[] = {
        {"the tunnel's SETTINGS",
         pairs({{0x06, 32768}, {0x01, 16384}, {0x07, 64}, {0x08, 1}, {0x33, 1}}),
         16384, 0, {32768, M, M, 16384, 64, 1, 1},
         {"max_dtable 16384", "dtable 16384", "blocked 64"}},
        {"table capacity capped by the local encoder's maximum",
         pairs({{0x01, 65536}}), 4096, 0, {M, M, M, 65536, M, 0, 0}, {"max_dtable 65536", "dtable 4096"}},
        {"duplicates are applied again, the later value stands",
         pairs({{0x06, 100}, {0x01, 10}, {0x06, 200}, {0x01, 20}}), 16384, 0, {200, M, M, 20, M, 0, 0},
         {"max_dtable 10", "dtable 10", "max_dtable 20", "dtable 20"}},
        {"grease and unknown ids are ignored",
         pairs({{0x21, 7}, {0x1f * 3 + 0x21, 0}, {FNR_VARINT_MAX, 1}}), 16384, 0, {M, M, M, M, M, 0, 0}, {}},
        {"reserved HTTP/2 ENABLE_PUSH raises H3_SETTINGS_ERROR", pairs({{0x02, 0}, {0x06, 9}}), 16384, -1,
         {M, M, M, M, M, 0, 0}, {"raise 265 -824"}},
        {"reserved HTTP/2 MAX_CONCURRENT_STREAMS", pairs({{0x03, 5}}), 16384, -1, {M, M, M, M, M, 0, 0},
         {"raise 265 -824"}},
        {"reserved HTTP/2 INITIAL_WINDOW_SIZE", pairs({{0x04, 9}}), 16384, -1, {M, M, M, M, M, 0, 0},
         {"raise 265 -824"}},
        {"reserved HTTP/2 MAX_FRAME_SIZE", pairs({{0x05, 16384}}), 16384, -1, {M, M, M, M, M, 0, 0},
         {"raise 265 -824"}},
        {"enable_connect_protocol 0 and 1 are stored", pairs({{0x08, 1}, {0x08, 0}}), 16384, 0,
         {M, M, M, M, M, 0, 0}, {}},
        {"enable_connect_protocol above 1 raises H3_SETTINGS_ERROR", pairs({{0x08, 2}}), 16384, -1,
         {M, M, M, M, M, 0, 0}, {"raise 265 -824"}},
        {"H3_DATAGRAM 0 and 1 are stored", pairs({{0x33, 1}, {0x33, 0}}), 16384, 0, {M, M, M, M, M, 0, 0}, {}},
        {"H3_DATAGRAM above 1 raises H3_SETTINGS_ERROR and stops the walk",
         pairs({{0x06, 9}, {0x33, 2}, {0x07, 3}}), 16384, -1, {9, M, M, M, M, 0, 0},
         {"raise 265 -824"}},
        {"empty payload", {}, 16384, 0, {M, M, M, M, M, 0, 0}, {}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        settings_fixture f;
        // Changed before parsing; the receiver points at this local record, so it sees the new
        // value.
        f.local.qpack_enc_max_table_capacity = c.local_enc_cap;
        EXPECT_EQ(f.parse(c.payload), c.want_ret);
        // Compares the whole record at once, so a field that should have stayed untouched is
        // checked along with those the payload sets.
        EXPECT_EQ(std::memcmp(&f.peer, &c.want_peer, sizeof(f.peer)), 0);
        EXPECT_EQ(f.calls, c.want_calls);
    }
}

TEST(H3Settings, ApplyEntryResults)
{
    settings_fixture f;
    EXPECT_EQ(fnr_h3_settings_apply_entry(&f.rx, 0x33, 2), FNR_H3_ESETTINGS_VALUE);
    EXPECT_EQ(f.peer.h3_datagram, 0u);

    // QPACK failures come back as they are, and stop the steps after them
    f.calls.clear();
    f.fail_max_dtable = -905;
    EXPECT_EQ(fnr_h3_settings_apply_entry(&f.rx, 0x01, 100), -905);
    // The second QPACK step is missing from the log, because the failure of the first ended the
    // entry.
    EXPECT_EQ(f.calls, std::vector<std::string>{"max_dtable 100"});
    f.fail_max_dtable = 0;
    // Now the first step succeeds and the second fails, so the same -905 must come from the later
    // callback.
    f.fail_dtable = -905;
    EXPECT_EQ(fnr_h3_settings_apply_entry(&f.rx, 0x01, 100), -905);
    f.fail_blocked = -912;
    EXPECT_EQ(fnr_h3_settings_apply_entry(&f.rx, 0x07, 1), -912);
    // The whole-payload function reports any failed entry as -1, unlike the single-entry call,
    // which hands back -912 itself.
    EXPECT_EQ(f.parse(pairs({{0x07, 1}})), -1);

    // without ops (no QPACK context yet) the values are still stored
    fnr_h3_conn_settings_t peer;
    fnr_h3_settings_init_peer(&peer);
    fnr_h3_settings_receiver_t bare{&peer, &fnr_h3_default_settings, nullptr, nullptr, nullptr};
    EXPECT_EQ(fnr_h3_settings_apply_entry(&bare, 0x01, 7), 0);
    EXPECT_EQ(fnr_h3_settings_apply_entry(&bare, 0x07, 8), 0);
    // A bad value is refused even when there is no callback to raise the error through.
    EXPECT_EQ(fnr_h3_settings_apply_entry(&bare, 0x33, 3), FNR_H3_ESETTINGS_VALUE);
    EXPECT_EQ(peer.qpack_dec_max_table_capacity, 7u);
    EXPECT_EQ(peer.qpack_blocked_streams, 8u);
}

TEST(H3Settings, TruncatedPairIsRefusedWithoutReadingPastThePayload)
{
    // The bytes in beyond are chosen so that reading past the end would succeed and store
    // something. For 06 80 00 followed by 01 00 the value would come out as 256, and 40 followed
    // by 06 05 would be identifier 6 with value 5.
    struct tc {
        const char *name;
        bytes payload;
        bytes beyond; // bytes that sit in the buffer's block after its length
        uint64_t want_max_field;
    } cases[] = {
        {"identifier only", vi(0x06), vi(99), UINT64_MAX},
        {"value cut short", bytes{0x06, 0x80, 0x00}, bytes{0x01, 0x00}, UINT64_MAX},
        {"identifier cut short", bytes{0x40}, bytes{0x06, 0x05}, UINT64_MAX},
        {"a whole pair, then a cut one", cat({pairs({{0x06, 50}}), bytes{0x07, 0x40}}), bytes{0x05}, 50},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        settings_fixture f;
        bytes block = cat({c.payload, c.beyond});
        fnr_byte_buf_t *b = fnr_byte_buf_create(block.size());
        ASSERT_EQ(fnr_byte_buf_append(b, block.data(), block.size()), 0);
        // The extra bytes remain valid memory, so an overrun would not crash; it can only be seen
        // in the stored values.
        b->len = c.payload.size(); // the frame ends here; the rest of the block is not payload
        EXPECT_EQ(fnr_h3_settings_parse(b, &f.rx), -1);
        // Pairs before the cut are already applied and stay: the last case keeps 50.
        EXPECT_EQ(f.peer.max_field_section_size, c.want_max_field);
        EXPECT_EQ(f.peer.qpack_blocked_streams, UINT64_MAX);
        EXPECT_EQ(f.peer.qpack_dec_max_table_capacity, UINT64_MAX);
        // Not even raise is called; a cut pair is reported through the return value alone.
        EXPECT_TRUE(f.calls.empty());
        fnr_byte_buf_free(b);
    }
    settings_fixture f;
    EXPECT_EQ(fnr_h3_settings_parse(nullptr, &f.rx), -1);
}

TEST(H3Settings, WrittenSettingsParseAndApplyBack)
{
    list_fixture lf;
    ASSERT_EQ(fnr_h3_frame_write_settings(&lf.list, &kTunnelSettings, 0), 0);
    bytes in = lf.all();
    fnr_h3_frame_parser_t p;
    fnr_h3_frame_parser_init(&p, 0);
    // The frame goes through both stages as on a connection: the parser collects the payload into
    // its own buffer, and the settings receiver then walks that buffer.
    ASSERT_EQ(fnr_h3_frame_parse(in.data(), in.size(), &p), static_cast<int64_t>(in.size()));
    ASSERT_EQ(p.state, FNR_H3_FRM_STATE_FINISHED);
    settings_fixture f;
    EXPECT_EQ(fnr_h3_settings_parse(p.payload.settings, &f.rx), 0);
    // Only after the settings have been applied, because the reset frees the payload buffer they
    // are read from.
    fnr_h3_frame_parse_reset(&p);
    EXPECT_EQ(f.peer.max_field_section_size, 32768u);
    EXPECT_EQ(f.peer.qpack_dec_max_table_capacity, 16384u);
    EXPECT_EQ(f.peer.qpack_blocked_streams, 64u);
    EXPECT_EQ(f.peer.enable_connect_protocol, 1u);
    EXPECT_EQ(f.peer.h3_datagram, 1u);
    EXPECT_EQ(f.peer.max_pushes, UINT64_MAX); // never sent, never filled in
}

} // namespace
