/*
 * Checks the MASQUE wire helpers as plain buffer functions: HTTP datagram framing, capsules,
 * address entries, route ranges, and the IP packet and MTU checks. Most tests run a table of
 * cases; the round trips encode into a buffer of the exact size, compare the bytes, and decode a
 * heap copy of the same length. Many also try shortened input and a buffer one byte too small. The
 * last capsule test nests address entries and route ranges in capsules and walks them back. The
 * tests share no state, only the small builders for addresses and raw ranges.
 */
#include "quic/include/fnr_masque.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"

namespace {

using bytes = std::vector<uint8_t>;

// A heap copy of exactly len bytes, so that a read past the end trips the address sanitizer.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t len)
{
    // For length 0 one byte is still allocated, so the pointer is not null and an empty input
    // tests the length check and not the null check.
    auto copy = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
    // The source may be null when an empty vector is copied, and memcpy must not be given a null
    // pointer even for 0 bytes.
    if (len > 0) {
        std::memcpy(copy.get(), data, len);
    }
    return copy;
}

bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Sets the first and last byte and fills the 14 between: v6(0xfd, 0x02) is fd00::2, v6(0x20, 0x00)
// is 2000::, and v6(0xff, 0xff, 0xff) is the highest address.
bytes v6(uint8_t first, uint8_t last, uint8_t fill = 0)
{
    bytes a(16, fill);
    a[0] = first;
    a[15] = last;
    return a;
}

// ---- HTTP datagram payload -------------------------------------------------------------------

TEST(MasqueDatagram, FramesAndUnframes)
{
    struct Case {
        uint64_t stream_id;
        size_t payload_len;
        bytes header; // expected quarter stream ID and context ID bytes
    };
    // The header is two varints: the stream ID divided by 4, and context ID 0. The cases sit where
    // the first varint grows: quarter 63 fits one byte, 64 (stream 256) takes two, 16384 (stream
    // 65536) takes four, and the largest stream ID takes eight.
    const Case cases[] = {
        {0, 20, {0x00, 0x00}},                    // 20-byte packet -> 22 bytes
        {0, 0, {0x00, 0x00}},                     // empty payload
        {7, 5, {0x01, 0x00}},                     // stream ID / 4, remainder dropped
        {252, 3, {0x3f, 0x00}},                   // quarter 63: last one-byte value
        {256, 3, {0x40, 0x40, 0x00}},             // quarter 64: two bytes
        {4ULL << 14, 1, {0x80, 0x00, 0x40, 0x00, 0x00}}, // quarter 16384: four bytes
        {FNR_VARINT_MAX, 2, {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}}, // quarter 2^60-1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream_id);
        bytes payload(c.payload_len);
        for (size_t i = 0; i < payload.size(); i++) {
            payload[i] = static_cast<uint8_t>(0x45 + i);
        }
        size_t total = c.header.size() + c.payload_len;
        // The encoder is told of `total` bytes only; the 0xee bytes behind them show a write past
        // that size.
        bytes buf(total + 4, 0xee);
        // Starts at a value that no case expects, so the check also proves that the encoder set
        // it.
        size_t written = 99;
        ASSERT_EQ(fnr_masque_frame_datagram(buf.data(), total, &written, c.stream_id, payload.data(), payload.size()),
                  FNR_OK);
        ASSERT_EQ(written, total);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + c.header.size()), c.header);
        EXPECT_EQ(bytes(buf.begin() + c.header.size(), buf.begin() + total), payload);
        EXPECT_EQ(buf[total], 0xee);

        auto wire = exact_copy(buf.data(), written);
        uint64_t qsid = 1, ctx = 1;
        const uint8_t *p = nullptr;
        size_t plen = 1;
        ASSERT_EQ(fnr_masque_unframe_datagram(wire.get(), written, &qsid, &ctx, &p, &plen), FNR_OK);
        // The division drops the two low bits, so stream 7 comes back as quarter 1, which stands
        // for stream 4. The wire carries only the quarter.
        EXPECT_EQ(qsid, c.stream_id / 4);
        EXPECT_EQ(ctx, 0u);
        // The payload is handed back as a pointer into the datagram, not as a copy, so the
        // datagram must outlive its use.
        EXPECT_EQ(p, wire.get() + c.header.size());
        EXPECT_EQ(plen, c.payload_len);

        // The room for this stream in a datagram of exactly this size is this payload.
        EXPECT_EQ(fnr_masque_datagram_payload_room(total, c.stream_id), c.payload_len);

        // One byte short: -600, nothing written, out length 0.
        bytes small(total, 0xee);
        written = 99;
        EXPECT_EQ(fnr_masque_frame_datagram(small.data(), total - 1, &written, c.stream_id, payload.data(),
                                            payload.size()),
                  FNR_ENOBUF);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(small, bytes(total, 0xee));
    }
}

TEST(MasqueDatagram, FrameRefusesMissingArguments)
{
    uint8_t buf[32];
    uint8_t payload[4] = {};
    size_t written = 99;
    EXPECT_EQ(fnr_masque_frame_datagram(nullptr, 32, &written, 0, payload, 4), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_frame_datagram(buf, 32, nullptr, 0, payload, 4), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_frame_datagram(buf, 32, &written, 0, nullptr, 4), FNR_EPARAM);
    // A null payload is fine when its length is 0; the datagram is then just the two header bytes.
    EXPECT_EQ(fnr_masque_frame_datagram(buf, 32, &written, 0, nullptr, 0), FNR_OK);
    EXPECT_EQ(written, 2u);
    // A payload length so large that header + payload would wrap.
    EXPECT_EQ(fnr_masque_frame_datagram(buf, 32, &written, 0, payload, SIZE_MAX), FNR_ENOBUF);
    // 2 + SIZE_MAX wraps to 1, which would seem to fit in 32 bytes. The room check therefore has
    // to hold without relying on that sum.
    EXPECT_EQ(written, 0u);
}

TEST(MasqueDatagram, UnframeHandsBackIdsAsRead)
{
    struct Case {
        bytes wire;
        int result;
        uint64_t qsid;
        uint64_t ctx;
        size_t payload_off;
    };
    // The top two bits of a varint's first byte give its size. 0x40 announces two bytes and 0x80
    // four, which is why those inputs are cut short. In the last case 0x40 0x01 reads as 1 and
    // 0x41 0x00 as 256, so the payload starts at offset 4.
    const Case cases[] = {
        {{}, FNR_EPARAM, 0, 0, 0},                       // empty
        {{0x40}, FNR_EPARAM, 0, 0, 0},                   // quarter stream ID cut short
        {{0x00}, FNR_EPARAM, 0, 0, 0},                   // context ID missing
        {{0x00, 0x80, 0x00}, FNR_EPARAM, 0, 0, 0},       // context ID cut short
        {{0x00, 0x00}, FNR_OK, 0, 0, 2},                 // empty payload
        {{0x05, 0x02, 0x45}, FNR_OK, 5, 2, 2},           // a non-zero context is not refused here
        {{0x40, 0x01, 0x41, 0x00, 0x60}, FNR_OK, 1, 256, 4}, // non-shortest forms are accepted
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.wire));
        auto wire = exact_copy(c.wire.data(), c.wire.size());
        uint64_t qsid = 9, ctx = 9;
        const uint8_t *p = nullptr;
        size_t plen = 9;
        ASSERT_EQ(fnr_masque_unframe_datagram(wire.get(), c.wire.size(), &qsid, &ctx, &p, &plen), c.result);
        // On failure only the result code is checked here; the outputs are not relied on.
        if (c.result == FNR_OK) {
            EXPECT_EQ(qsid, c.qsid);
            EXPECT_EQ(ctx, c.ctx);
            EXPECT_EQ(p, wire.get() + c.payload_off);
            EXPECT_EQ(plen, c.wire.size() - c.payload_off);
        }
    }
    // Two zero bytes are a valid datagram with an empty payload, so in the calls that pass it the
    // null output alone causes the refusal.
    uint8_t d[2] = {0, 0};
    uint64_t q, x;
    const uint8_t *p;
    size_t n;
    EXPECT_EQ(fnr_masque_unframe_datagram(nullptr, 2, &q, &x, &p, &n), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_unframe_datagram(d, 2, nullptr, &x, &p, &n), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_unframe_datagram(d, 2, &q, nullptr, &p, &n), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_unframe_datagram(d, 2, &q, &x, nullptr, &n), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_unframe_datagram(d, 2, &q, &x, &p, nullptr), FNR_EPARAM);
}

TEST(MasqueDatagram, PayloadRoom)
{
    struct Case {
        size_t max;
        uint64_t stream_id;
        size_t room;
    };
    // The room is the maximum less the varint of stream ID / 4 and one byte for the context ID:
    // 1200 - 1 - 1 = 1198, 1200 - 2 - 1 = 1197 for stream 256, and 1200 - 8 - 1 = 1191 for the
    // largest ID. A maximum below the header gives 0 and does not wrap. So 0 can mean that just an
    // empty payload fits, or that not even the header does.
    const Case cases[] = {
        {1200, 0, 1198}, {2, 0, 0},   {3, 0, 1},        {0, 0, 0},
        {1200, 256, 1197}, {3, 256, 0}, {4, 256, 1}, {1200, FNR_VARINT_MAX, 1191},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fnr_masque_datagram_payload_room(c.max, c.stream_id), c.room) << c.max << " " << c.stream_id;
    }
}

// ---- capsules --------------------------------------------------------------------------------

TEST(MasqueCapsule, EncodesAndDecodes)
{
    struct Case {
        uint64_t type;
        size_t value_len;
        bytes header; // expected type and length bytes
    };
    // A capsule is a varint type, a varint length and the value. The length takes two bytes from
    // 64 and four from 16384. The path label types are above 2^30 - 1, so they need the eight-byte
    // form, and 10 value bytes make 8 + 1 + 10 = 19 bytes in all.
    const Case cases[] = {
        {FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, 7, {0x01, 0x07}}, // 9 bytes
        {FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, 0, {0x01, 0x00}}, // empty: every address withdrawn
        {FNR_MASQUE_CAPSULE_ADDRESS_REQUEST, 19, {0x02, 0x13}},
        {FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT, 63, {0x03, 0x3f}},
        {FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT, 64, {0x03, 0x40, 0x40}}, // two-byte length
        {FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT, 10,
         {0xc0, 0x00, 0x00, 0x00, 0x48, 0x58, 0x50, 0x4c, 0x0a}}, // 19 bytes
        {FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER, 36,
         {0xc0, 0x00, 0x00, 0x00, 0x48, 0x58, 0x50, 0x50, 0x24}},
        {FNR_VARINT_MAX, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}, // unknown type
        {0x00, 16384, {0x00, 0x80, 0x00, 0x40, 0x00}}, // four-byte length
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        bytes value(c.value_len);
        for (size_t i = 0; i < value.size(); i++) {
            value[i] = static_cast<uint8_t>(i * 7);
        }
        size_t total = c.header.size() + c.value_len;
        // One byte more than the encoder is told about, to show a write past `total`.
        bytes buf(total + 1, 0xee);
        size_t written = 99;
        ASSERT_EQ(fnr_masque_capsule_encode(buf.data(), total, &written, c.type, value.data(), value.size()), FNR_OK);
        ASSERT_EQ(written, total);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + c.header.size()), c.header);
        EXPECT_EQ(buf[total], 0xee);

        auto wire = exact_copy(buf.data(), total);
        uint64_t type = 0;
        const uint8_t *v = nullptr;
        size_t vlen = 0, clen = 0;
        ASSERT_EQ(fnr_masque_capsule_decode(wire.get(), total, &type, &v, &vlen, &clen), FNR_OK);
        EXPECT_EQ(type, c.type);
        // The value is a view into the input buffer, so it is valid only as long as that buffer.
        EXPECT_EQ(v, wire.get() + c.header.size());
        EXPECT_EQ(vlen, c.value_len);
        EXPECT_EQ(clen, total);
        EXPECT_EQ(bytes(v, v + vlen), value);

        // Every shorter prefix is incomplete: the capsule length is reported as soon as the type
        // and length are present, and 0 before.
        for (size_t cut = 0; cut < total; cut++) {
            auto part = exact_copy(buf.data(), cut);
            type = 9;
            // A bogus non-null pointer that is never read; the decoder must replace it with null
            // when the value is not complete.
            v = reinterpret_cast<const uint8_t *>(1);
            vlen = clen = 9;
            // Incomplete input has the same result code as bad arguments. A caller that waits for
            // more data has to look at clen: 0 means the size is still unknown, and any other
            // value is the full capsule size to wait for.
            ASSERT_EQ(fnr_masque_capsule_decode(part.get(), cut, &type, &v, &vlen, &clen), FNR_EPARAM) << cut;
            EXPECT_EQ(v, nullptr);
            if (cut >= c.header.size()) {
                EXPECT_EQ(type, c.type);
                EXPECT_EQ(vlen, c.value_len);
                EXPECT_EQ(clen, total);
            } else {
                EXPECT_EQ(clen, 0u);
            }
        }

        // One byte short: -600 with nothing written.
        bytes small(total, 0xee);
        written = 99;
        EXPECT_EQ(fnr_masque_capsule_encode(small.data(), total - 1, &written, c.type, value.data(), value.size()),
                  FNR_ENOBUF);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(small, bytes(total, 0xee));
    }
}

TEST(MasqueCapsule, WalksABufferOfCapsules)
{
    bytes stream;
    // The middle type is not one of the named capsules, and its value is empty. The decoder hands
    // it back like the others, so the walk can step over it.
    const uint64_t types[] = {FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, 0x2a, FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER};
    const size_t lens[] = {7, 0, 36};
    for (int i = 0; i < 3; i++) {
        // For length 0 the vector's data pointer may be null, so the encoder must accept that
        // together with a length of 0.
        bytes value(lens[i], static_cast<uint8_t>(i));
        uint8_t buf[64];
        size_t written = 0;
        ASSERT_EQ(fnr_masque_capsule_encode(buf, sizeof(buf), &written, types[i], value.data(), value.size()), FNR_OK);
        stream.insert(stream.end(), buf, buf + written);
    }
    // A fourth capsule whose first two bytes have arrived.
    stream.push_back(0x01);
    // The two bytes form a complete header, type 1 and length 7, so the decoder can already tell
    // the full size of 9.
    stream.push_back(0x07);

    auto wire = exact_copy(stream.data(), stream.size());
    size_t off = 0;
    int seen = 0;
    // Decodes at off and moves on by clen, which covers header and value. The capsules take 9 + 2
    // + 45 = 56 bytes, so the fourth try sees only the last two and ends the loop.
    for (;;) {
        uint64_t type;
        const uint8_t *v;
        size_t vlen, clen;
        int rc = fnr_masque_capsule_decode(wire.get() + off, stream.size() - off, &type, &v, &vlen, &clen);
        if (rc != FNR_OK) {
            EXPECT_EQ(rc, FNR_EPARAM);
            EXPECT_EQ(clen, 9u); // the caller waits for 7 more bytes
            break;
        }
        // Keeps the index inside the two tables, and ends the test if the decoder goes on finding
        // capsules.
        ASSERT_LT(seen, 3);
        EXPECT_EQ(type, types[seen]);
        EXPECT_EQ(vlen, lens[seen]);
        off += clen;
        seen++;
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(off, stream.size() - 2);
}

TEST(MasqueCapsule, LengthBeyondTheDataIsReportedNotRead)
{
    // Length 2^62 - 1 with three value bytes present.
    const bytes raw = {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xaa, 0xbb, 0xcc};
    auto wire = exact_copy(raw.data(), raw.size());
    uint64_t type;
    const uint8_t *v;
    size_t vlen, clen;
    ASSERT_EQ(fnr_masque_capsule_decode(wire.get(), raw.size(), &type, &v, &vlen, &clen), FNR_EPARAM);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(vlen, static_cast<size_t>(FNR_VARINT_MAX));
    // One type byte and eight length bytes are added to the declared length, giving 2^62 + 8,
    // which still fits a 64-bit size_t.
    EXPECT_EQ(clen, static_cast<size_t>(FNR_VARINT_MAX) + 9);
    // The length is reported although the data is not there, so the null pointer is what keeps a
    // caller from reading a value of that size.
    EXPECT_EQ(v, nullptr);
}

TEST(MasqueCapsule, RefusesBadArguments)
{
    uint8_t buf[16];
    uint8_t value[2] = {1, 2};
    size_t written = 99;
    EXPECT_EQ(fnr_masque_capsule_encode(nullptr, 16, &written, 1, value, 2), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_capsule_encode(buf, 16, nullptr, 1, value, 2), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_capsule_encode(buf, 16, &written, 1, nullptr, 2), FNR_EPARAM);
    // A type above 2^62 - 1 has no varint form. The refusal also sets written back to 0, as the
    // next line checks.
    EXPECT_EQ(fnr_masque_capsule_encode(buf, 16, &written, FNR_VARINT_MAX + 1, value, 2), FNR_EPARAM);
    EXPECT_EQ(written, 0u);
    // The value length is itself written as a varint, so one above 2^62 - 1 is a bad argument and
    // not a lack of room. A datagram payload has no length field, which is why the huge length
    // there gives FNR_ENOBUF.
    EXPECT_EQ(fnr_masque_capsule_encode(buf, 16, &written, 1, value, SIZE_MAX - 1), FNR_EPARAM);

    uint64_t type;
    const uint8_t *v;
    size_t vlen, clen;
    EXPECT_EQ(fnr_masque_capsule_decode(nullptr, 2, &type, &v, &vlen, &clen), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_capsule_decode(value, 2, nullptr, &v, &vlen, &clen), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_capsule_decode(value, 2, &type, nullptr, &vlen, &clen), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_capsule_decode(value, 2, &type, &v, nullptr, &clen), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_capsule_decode(value, 2, &type, &v, &vlen, nullptr), FNR_EPARAM);
}

// ---- address entries -------------------------------------------------------------------------

TEST(MasqueAddrEntry, EncodesAndDecodes)
{
    struct Case {
        uint64_t request_id;
        uint8_t version;
        bytes addr;
        uint8_t prefix;
        // Size of the encoded entry: the request ID varint, one version byte, 4 or 16 address
        // bytes and one prefix byte.
        size_t len;
    };
    const Case cases[] = {
        {1, 4, v4(10, 0, 0, 2), 32, 7},
        {1, 4, v4(0, 0, 0, 0), 0, 7},          // any IPv4 address, no prefix preference
        {63, 4, v4(192, 168, 7, 0), 24, 7},
        {64, 6, v6(0xfd, 0x02), 128, 20},      // two-byte request ID
        {5, 6, v6(0x20, 0x00, 0x00), 64, 19},
        {FNR_VARINT_MAX, 6, v6(0xfe, 0x00), 8, 26},
        {0, 4, v4(10, 0, 0, 2), 32, 7},        // the server's unsolicited assignment
        {2, 4, v4(10, 8, 0, 0), 13, 7},        // a prefix that ends inside a byte
        {3, 6, v6(0x20, 0x00), 3, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request_id);
        bytes buf(c.len, 0xee);
        size_t written = 99;
        ASSERT_EQ(fnr_masque_addr_entry_encode(buf.data(), c.len, &written, c.request_id, c.version, c.addr.data(),
                                               c.prefix),
                  FNR_OK);
        ASSERT_EQ(written, c.len);
        // The fields are located from the end because the request ID in front varies in length. In
        // a 7-byte entry the prefix is at index 6 and the version at index 1.
        EXPECT_EQ(buf[c.len - 1], c.prefix);
        EXPECT_EQ(buf[c.len - 2 - c.addr.size()], c.version);

        auto wire = exact_copy(buf.data(), c.len);
        fnr_masque_addr_entry_t e{};
        size_t alen = 0, used = 0;
        ASSERT_EQ(fnr_masque_addr_entry_decode(wire.get(), c.len, &e.request_id, &e.ip_version, e.addr, &alen,
                                               &e.prefix_len, &used),
                  FNR_OK);
        EXPECT_EQ(e.request_id, c.request_id);
        EXPECT_EQ(e.ip_version, c.version);
        EXPECT_EQ(bytes(e.addr, e.addr + alen), c.addr);
        EXPECT_EQ(alen, c.addr.size());
        EXPECT_EQ(e.prefix_len, c.prefix);
        EXPECT_EQ(used, c.len);

        // Every shorter prefix is refused, with no read past it.
        for (size_t cut = 0; cut < c.len; cut++) {
            auto part = exact_copy(buf.data(), cut);
            EXPECT_EQ(fnr_masque_addr_entry_decode(part.get(), cut, &e.request_id, &e.ip_version, e.addr, &alen,
                                                   &e.prefix_len, &used),
                      FNR_EPARAM)
                << cut;
            // A refused entry reports 0 bytes used, so a loop that adds `used` does not move past
            // it.
            EXPECT_EQ(used, 0u);
        }

        written = 99;
        EXPECT_EQ(fnr_masque_addr_entry_encode(buf.data(), c.len - 1, &written, c.request_id, c.version,
                                               c.addr.data(), c.prefix),
                  FNR_ENOBUF);
        EXPECT_EQ(written, 0u);
    }
}

TEST(MasqueAddrEntry, DecodesTheUnsolicitedAssignment)
{
    // Request ID 0 is what an unsolicited ADDRESS_ASSIGN carries: 10.0.0.2/32.
    const bytes raw = {0x00, 0x04, 10, 0, 0, 2, 32, 0x99};
    auto wire = exact_copy(raw.data(), raw.size());
    uint64_t id = 9;
    uint8_t version = 0, prefix = 0;
    uint8_t addr[16];
    // Filled with 0xaa so the check below can see that the 12 bytes behind an IPv4 address are
    // cleared and not just left alone.
    std::memset(addr, 0xaa, sizeof(addr));
    size_t alen = 0, used = 0;
    ASSERT_EQ(fnr_masque_addr_entry_decode(wire.get(), raw.size(), &id, &version, addr, &alen, &prefix, &used), FNR_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(alen, 4u);
    EXPECT_EQ(prefix, 32);
    EXPECT_EQ(used, 7u);
    const uint8_t expect[16] = {10, 0, 0, 2}; // the rest of the 16 bytes zeroed
    EXPECT_EQ(std::memcmp(addr, expect, 16), 0);
}

TEST(MasqueAddrEntry, RefusesMalformedEntries)
{
    struct Case {
        const char *what;
        bytes raw;
    };
    const Case cases[] = {
        {"version 0", {0x01, 0x00, 10, 0, 0, 2, 32}},
        {"version 5", {0x01, 0x05, 10, 0, 0, 2, 32}},
        {"version 6 with 4 address bytes", {0x01, 0x06, 10, 0, 0, 2, 32}},
        {"IPv4 prefix 33", {0x01, 0x04, 10, 0, 0, 2, 33}},
        {"IPv4 prefix 255", {0x01, 0x04, 10, 0, 0, 2, 255}},
        {"IPv6 prefix 129", {0x01, 0x06, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 129}},
        {"request ID cut short", {0x80, 0x00, 0x00}},
        {"IPv4 host bit past /24", {0x01, 0x04, 192, 168, 7, 1, 24}},
        {"IPv4 host bit past /13", {0x01, 0x04, 10, 12, 0, 0, 13}},
        {"IPv4 any address with a host bit", {0x01, 0x04, 0, 0, 0, 1, 0}},
        {"IPv6 host bit past /64", {0x01, 0x06, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 64}},
    };
    for (const Case &c : cases) {
        auto wire = exact_copy(c.raw.data(), c.raw.size());
        uint64_t id;
        uint8_t version, prefix, addr[16];
        size_t alen, used;
        EXPECT_EQ(fnr_masque_addr_entry_decode(wire.get(), c.raw.size(), &id, &version, addr, &alen, &prefix, &used),
                  FNR_EPARAM)
            << c.what;
    }
}

TEST(MasqueAddrEntry, EncoderRefusesBadArguments)
{
    uint8_t buf[32];
    size_t written = 99;
    const bytes a4 = v4(10, 0, 0, 2);
    const bytes a6 = v6(0xfd, 1);
    struct Case {
        const char *what;
        uint64_t id;
        uint8_t version;
        const uint8_t *addr;
        uint8_t prefix;
    };
    const Case cases[] = {
        {"request ID above 2^62-1", FNR_VARINT_MAX + 1, 4, a4.data(), 32},
        {"version 5", 1, 5, a6.data(), 32},
        {"IPv4 prefix 33", 1, 4, a4.data(), 33},
        {"IPv6 prefix 129", 1, 6, a6.data(), 129},
        {"IPv4 host bits past /24", 1, 4, a4.data(), 24},
        {"IPv6 host bits past /8", 1, 6, a6.data(), 8},
        {"no address", 1, 4, nullptr, 32},
    };
    for (const Case &c : cases) {
        written = 99;
        EXPECT_EQ(fnr_masque_addr_entry_encode(buf, sizeof(buf), &written, c.id, c.version, c.addr, c.prefix),
                  FNR_EPARAM)
            << c.what;
        // For a null address the value of `written` is not checked, so callers should not count on
        // it there.
        if (c.addr != nullptr) {
            EXPECT_EQ(written, 0u) << c.what;
        }
    }
    EXPECT_EQ(fnr_masque_addr_entry_encode(nullptr, 32, &written, 1, 4, a4.data(), 32), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_addr_entry_encode(buf, 32, nullptr, 1, 4, a4.data(), 32), FNR_EPARAM);
}

// ---- route ranges and ROUTE_ADVERTISEMENT ----------------------------------------------------

struct Range {
    // Decides how long start and end are on the wire: 4 bytes each for IPv4, 16 for IPv6. Both
    // ends belong to the range, so a single address has start equal to end.
    uint8_t version;
    bytes start;
    bytes end;
    uint8_t protocol;
};

// The ranges written back to back, without the encoder's checks (to build invalid values too).
bytes raw_ranges(const std::vector<Range> &ranges)
{
    bytes out;
    for (const Range &r : ranges) {
        // The layout is version, start, end, protocol, which makes 1 + 4 + 4 + 1 = 10 bytes for
        // IPv4 and 1 + 16 + 16 + 1 = 34 for IPv6. There is no count and no separator, so a reader
        // finds the next range only through the version byte.
        out.push_back(r.version);
        out.insert(out.end(), r.start.begin(), r.start.end());
        out.insert(out.end(), r.end.begin(), r.end.end());
        out.push_back(r.protocol);
    }
    return out;
}

TEST(MasqueRouteRange, EncodesAndDecodes)
{
    const Range cases[] = {
        {4, v4(0, 0, 0, 0), v4(255, 255, 255, 255), 0},
        {4, v4(10, 1, 2, 3), v4(10, 1, 2, 3), 17}, // a single address
        {6, v6(0, 0), v6(0xff, 0xff, 0xff), 0},
        {6, v6(0x20, 0x00), v6(0x20, 0xff), 6},
    };
    for (const Range &c : cases) {
        size_t len = c.version == 4 ? FNR_MASQUE_ROUTE_RANGE_V4_LEN : FNR_MASQUE_ROUTE_RANGE_V6_LEN;
        bytes buf(len, 0xee);
        size_t written = 99;
        ASSERT_EQ(fnr_masque_route_range_encode(buf.data(), len, &written, c.version, c.start.data(), c.end.data(),
                                                c.protocol),
                  FNR_OK);
        ASSERT_EQ(written, len);
        // The expected bytes come from the test's own builder, so an error shared by the encoder
        // and the decoder would still show.
        EXPECT_EQ(buf, raw_ranges({c}));

        auto wire = exact_copy(buf.data(), len);
        fnr_masque_route_range_t r{};
        size_t alen = 0, used = 0;
        ASSERT_EQ(fnr_masque_route_range_decode(wire.get(), len, &r.ip_version, r.start, r.end, &alen,
                                                &r.ip_protocol, &used),
                  FNR_OK);
        EXPECT_EQ(r.ip_version, c.version);
        EXPECT_EQ(bytes(r.start, r.start + alen), c.start);
        EXPECT_EQ(bytes(r.end, r.end + alen), c.end);
        EXPECT_EQ(r.ip_protocol, c.protocol);
        EXPECT_EQ(used, len);
        // One valid range alone is also a valid advertisement value.
        EXPECT_EQ(fnr_masque_route_adv_validate(wire.get(), len), FNR_OK);

        for (size_t cut = 0; cut < len; cut++) {
            auto part = exact_copy(buf.data(), cut);
            EXPECT_EQ(fnr_masque_route_range_decode(part.get(), cut, &r.ip_version, r.start, r.end, &alen,
                                                    &r.ip_protocol, &used),
                      FNR_EPARAM)
                << cut;
            // The two functions differ at length 0: the decoder needs a range and refuses, while
            // the validator takes it as an empty route list. From 1 byte on a cut range fails in
            // both.
            EXPECT_EQ(fnr_masque_route_adv_validate(part.get(), cut), cut == 0 ? FNR_OK : FNR_EPARAM) << cut;
        }
        written = 99;
        EXPECT_EQ(fnr_masque_route_range_encode(buf.data(), len - 1, &written, c.version, c.start.data(),
                                                c.end.data(), c.protocol),
                  FNR_ENOBUF);
        EXPECT_EQ(written, 0u);
    }

    // 40 bytes hold either kind of range, so the refusals below come from the arguments: start
    // above end, an unknown version, and a null address.
    uint8_t buf[40];
    size_t written;
    const bytes lo = v4(10, 0, 0, 1), hi = v4(10, 0, 0, 2);
    EXPECT_EQ(fnr_masque_route_range_encode(buf, 40, &written, 4, hi.data(), lo.data(), 0), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_route_range_encode(buf, 40, &written, 5, lo.data(), hi.data(), 0), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_route_range_encode(buf, 40, &written, 4, nullptr, hi.data(), 0), FNR_EPARAM);
}

TEST(MasqueRouteAdv, Validates)
{
    const bytes any4 = v4(0, 0, 0, 0), all4 = v4(255, 255, 255, 255);
    const bytes any6 = v6(0, 0), all6 = v6(0xff, 0xff, 0xff);
    struct Case {
        const char *what;
        std::vector<Range> ranges;
        // Extra bytes behind the ranges, used to end the value in the middle of a further range.
        bytes trailer;
        int result;
    };
    const Case cases[] = {
        {"empty", {}, {}, FNR_OK},
        {"all of IPv4", {{4, any4, all4, 0}}, {}, FNR_OK},
        {"second IPv4 range overlapping the first",
         {{4, any4, all4, 0}, {4, v4(10, 0, 0, 0), v4(10, 255, 255, 255), 0}}, {}, FNR_EPARAM},
        {"IPv4 then IPv6", {{4, any4, all4, 0}, {6, any6, all6, 0}}, {}, FNR_OK},
        {"IPv6 then IPv4", {{6, any6, all6, 0}, {4, any4, all4, 0}}, {}, FNR_EPARAM},
        {"one byte left over", {{4, any4, all4, 0}}, {0x04}, FNR_EPARAM},
        {"start above end", {{4, v4(10, 0, 0, 2), v4(10, 0, 0, 1), 0}}, {}, FNR_EPARAM},
        {"IPv6 start above end in the last byte", {{6, v6(0x20, 2), v6(0x20, 1), 0}}, {}, FNR_EPARAM},
        {"version 5", {{5, any4, all4, 0}}, {}, FNR_EPARAM},
        {"adjacent ranges of one protocol",
         {{4, v4(10, 0, 0, 0), v4(10, 0, 0, 255), 6}, {4, v4(10, 0, 1, 0), v4(10, 0, 1, 255), 6}}, {}, FNR_OK},
        {"next start equal to previous end",
         {{4, v4(10, 0, 0, 0), v4(10, 0, 0, 255), 6}, {4, v4(10, 0, 0, 255), v4(10, 0, 1, 255), 6}}, {},
         FNR_EPARAM},
        {"descending ranges of one protocol",
         {{4, v4(10, 0, 1, 0), v4(10, 0, 1, 255), 6}, {4, v4(10, 0, 0, 0), v4(10, 0, 0, 255), 6}}, {}, FNR_EPARAM},
        {"protocols ascending, addresses overlapping", {{4, any4, all4, 6}, {4, any4, all4, 17}}, {}, FNR_OK},
        {"protocols descending", {{4, any4, all4, 17}, {4, any4, all4, 6}}, {}, FNR_EPARAM},
        {"IPv6 ranges cut short", {{6, any6, all6, 0}}, {0x06, 0x00}, FNR_EPARAM},
        {"lower protocol after a higher version", {{4, any4, all4, 17}, {6, any6, all6, 0}}, {}, FNR_OK},
    };
    for (const Case &c : cases) {
        // Built without the encoder, which refuses a reversed range or version 5 and so could not
        // produce these values.
        bytes value = raw_ranges(c.ranges);
        value.insert(value.end(), c.trailer.begin(), c.trailer.end());
        auto wire = exact_copy(value.data(), value.size());
        EXPECT_EQ(fnr_masque_route_adv_validate(wire.get(), value.size()), c.result) << c.what;
    }
    // A null pointer with length 0 counts as an empty list. With length 10, the size of one IPv4
    // range, it is refused.
    EXPECT_EQ(fnr_masque_route_adv_validate(nullptr, 0), FNR_OK);
    EXPECT_EQ(fnr_masque_route_adv_validate(nullptr, 10), FNR_EPARAM);
}

// ---- whole capsules: the server's messages, written and read back ----------------------------

TEST(MasqueConnectIp, CapsulesRoundTrip)
{
    struct Entry {
        uint64_t request_id;
        uint8_t version;
        bytes addr;
        uint8_t prefix;
    };
    // Each case fills at most one of entries, ranges and raw, the one that suits its type, so the
    // blocks below that do not apply add nothing.
    struct Case {
        const char *what;
        uint64_t type;
        std::vector<Entry> entries; // ADDRESS_ASSIGN, ADDRESS_REQUEST
        std::vector<Range> ranges;  // ROUTE_ADVERTISEMENT
        bytes raw;                  // any other type
        // Whole size with header: 2 + 7 + 19 = 28 for an IPv4 and an IPv6 entry, 2 + 10 + 34 = 46
        // for the two default routes, and 8 + 1 + 36 = 45 for the server path label.
        size_t capsule_len;
    };
    const Case cases[] = {
        {"answer to a request", FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN, {{7, 4, v4(10, 0, 0, 2), 32}}, {}, {}, 9},
        {"two assignments", FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN,
         {{1, 4, v4(10, 0, 0, 2), 32}, {2, 6, v6(0xfd, 0x02), 128}}, {}, {}, 28},
        {"request for any IPv4 and IPv6", FNR_MASQUE_CAPSULE_ADDRESS_REQUEST,
         {{1, 4, v4(0, 0, 0, 0), 32}, {2, 6, v6(0, 0), 128}}, {}, {}, 28},
        {"default routes", FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT, {},
         {{4, v4(0, 0, 0, 0), v4(255, 255, 255, 255), 0}, {6, v6(0, 0), v6(0xff, 0xff, 0xff), 0}}, {}, 46},
        {"empty route list", FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT, {}, {}, {}, 2},
        {"client path label", FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT, {}, {}, bytes(10, 0x5a), 19},
        {"server path label", FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER, {}, {}, bytes(36, 0xa5), 45},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t value[256];
        size_t vlen = 0;
        for (const Entry &e : c.entries) {
            size_t w = 0;
            // Each entry goes right behind the last one, and the room passed shrinks by what is
            // already written. The ranges below are added in the same way.
            ASSERT_EQ(fnr_masque_addr_entry_encode(value + vlen, sizeof(value) - vlen, &w, e.request_id, e.version,
                                                   e.addr.data(), e.prefix),
                      FNR_OK);
            vlen += w;
        }
        for (const Range &r : c.ranges) {
            size_t w = 0;
            ASSERT_EQ(fnr_masque_route_range_encode(value + vlen, sizeof(value) - vlen, &w, r.version, r.start.data(),
                                                    r.end.data(), r.protocol),
                      FNR_OK);
            vlen += w;
        }
        if (!c.raw.empty()) {
            std::memcpy(value + vlen, c.raw.data(), c.raw.size());
            vlen += c.raw.size();
        }

        uint8_t capsule[300];
        size_t clen = 0;
        ASSERT_EQ(fnr_masque_capsule_encode(capsule, sizeof(capsule), &clen, c.type, value, vlen), FNR_OK);
        EXPECT_EQ(clen, c.capsule_len);

        auto wire = exact_copy(capsule, clen);
        uint64_t type = 0;
        const uint8_t *v = nullptr;
        size_t got_vlen = 0, got_clen = 0;
        ASSERT_EQ(fnr_masque_capsule_decode(wire.get(), clen, &type, &v, &got_vlen, &got_clen), FNR_OK);
        ASSERT_EQ(type, c.type);
        ASSERT_EQ(got_clen, clen);
        ASSERT_EQ(got_vlen, vlen);

        // Moves through the value by what each decoder reports as used. It has to end exactly at
        // the value's length, which shows that nothing was left over or read twice.
        size_t off = 0;
        for (const Entry &e : c.entries) {
            fnr_masque_addr_entry_t got{};
            size_t alen = 0, used = 0;
            ASSERT_EQ(fnr_masque_addr_entry_decode(v + off, got_vlen - off, &got.request_id, &got.ip_version,
                                                   got.addr, &alen, &got.prefix_len, &used),
                      FNR_OK);
            EXPECT_EQ(got.request_id, e.request_id);
            EXPECT_EQ(got.ip_version, e.version);
            EXPECT_EQ(bytes(got.addr, got.addr + alen), e.addr);
            EXPECT_EQ(got.prefix_len, e.prefix);
            off += used;
        }
        if (type == FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT) {
            // The whole list is validated first, because the range decoder sees one range at a
            // time and cannot judge the order between them.
            EXPECT_EQ(fnr_masque_route_adv_validate(v, got_vlen), FNR_OK);
            for (const Range &r : c.ranges) {
                fnr_masque_route_range_t got{};
                size_t alen = 0, used = 0;
                ASSERT_EQ(fnr_masque_route_range_decode(v + off, got_vlen - off, &got.ip_version, got.start, got.end,
                                                        &alen, &got.ip_protocol, &used),
                          FNR_OK);
                EXPECT_EQ(got.ip_version, r.version);
                EXPECT_EQ(bytes(got.start, got.start + alen), r.start);
                EXPECT_EQ(bytes(got.end, got.end + alen), r.end);
                EXPECT_EQ(got.ip_protocol, r.protocol);
                off += used;
            }
        }
        if (!c.raw.empty()) {
            EXPECT_EQ(bytes(v, v + got_vlen), c.raw);
            off += got_vlen;
        }
        EXPECT_EQ(off, got_vlen);
    }
}

// ---- IP packet and MTU checks ----------------------------------------------------------------

TEST(MasqueChecks, IpPacketAndMtu)
{
    struct Case {
        uint8_t first;
        size_t len;
        int result;
    };
    // The upper half of the first byte is the IP version: 4 needs at least 20 bytes, 6 at least
    // 40, and other versions are refused. The lower half is not judged: 0x4f claims a 60-byte IPv4
    // header, yet passes with 20 bytes. A caller that reads IPv4 options must check that length
    // itself.
    const Case cases[] = {
        {0x45, 20, FNR_OK},     {0x45, 19, FNR_EPARAM}, {0x4f, 20, FNR_OK},     {0x60, 40, FNR_OK},
        {0x60, 39, FNR_EPARAM}, {0x65, 1500, FNR_OK},   {0x50, 40, FNR_EPARAM}, {0x01, 40, FNR_EPARAM},
        {0x00, 40, FNR_EPARAM}, {0x45, 0, FNR_EPARAM},
    };
    for (const Case &c : cases) {
        bytes pkt(c.len, 0);
        // An empty packet has no first byte to set, and the check must refuse it by its length.
        if (c.len > 0) {
            pkt[0] = c.first;
        }
        auto wire = exact_copy(pkt.data(), pkt.size());
        EXPECT_EQ(fnr_masque_ip_packet_check(wire.get(), c.len), c.result) << int(c.first) << " " << c.len;
    }
    EXPECT_EQ(fnr_masque_ip_packet_check(nullptr, 40), FNR_EPARAM);

    // 1280 is the smallest MTU accepted, so 1279 is the first value below it to fail.
    EXPECT_EQ(fnr_masque_mtu_check(1280), FNR_OK);
    EXPECT_EQ(fnr_masque_mtu_check(1500), FNR_OK);
    EXPECT_EQ(fnr_masque_mtu_check(1279), FNR_EPARAM);
    EXPECT_EQ(fnr_masque_mtu_check(0), FNR_EPARAM);
    // A negative value must be refused too and not be taken for a very large one.
    EXPECT_EQ(fnr_masque_mtu_check(-1), FNR_EPARAM);
}

} // namespace
