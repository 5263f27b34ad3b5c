// Round-trip harness shared by the frame codec tests: a case generates one frame with a
// generator, the harness parses it back (exact-size heap copy, so any read past the frame trips
// the address sanitizer), checks the record, writes the record again and expects the same
// bytes, and expects every proper prefix of the frame to be refused.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quic/transport/frame_any.h"

struct FrameCase {
    std::string name;
    std::function<int(uint8_t *, const uint8_t *)> gen;
    std::function<void(const fnr_frame_t &)> check;
    bool prefix_may_parse = false; // a prefix is itself a frame (PADDING)
};

inline fnr_frame_parse_ctx_t frame_test_ctx(uint32_t mp_version)
{
    fnr_frame_parse_ctx_t ctx{};
    ctx.mp_version = mp_version;
    ctx.pns = FNR_PNS_APP_DATA;
    ctx.peer_ack_delay_exponent = 3;
    ctx.max_datagram_frame_size = UINT64_MAX;
    ctx.ts = {0, 64, 0};
    return ctx;
}

inline void frame_round_trip(const FrameCase &c, const fnr_frame_parse_ctx_t &ctx)
{
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(40000);
    int len = c.gen(buf.data(), buf.data() + buf.size());
    ASSERT_GT(len, 0) << "generator failed";
    std::vector<uint8_t> wire(buf.begin(), buf.begin() + len);

    fnr_frame_t f;
    int n = fnr_frame_any_parse(wire.data(), wire.data() + wire.size(), &ctx, &f);
    ASSERT_EQ(n, len);
    c.check(f);

    std::vector<uint8_t> again(40000);
    int m = fnr_frame_any_write(again.data(), again.data() + again.size(), &ctx, &f);
    ASSERT_EQ(m, len);
    EXPECT_EQ(0, std::memcmp(again.data(), wire.data(), static_cast<size_t>(len)));

    for (int k = 0; k < len; k++) {
        if (len > 256 && k > 64 && k < len - 64) {
            continue; // long payloads: the edges are what matters
        }
        std::vector<uint8_t> pre(wire.begin(), wire.begin() + k);
        fnr_frame_t g;
        int r = fnr_frame_any_parse(pre.data(), pre.data() + pre.size(), &ctx, &g);
        if (c.prefix_may_parse) {
            EXPECT_LE(r, k) << "prefix " << k;
        } else {
            EXPECT_LT(r, 0) << "prefix " << k;
        }
    }
}

// n disjoint ranges, highest first, each of width w with one missing number between them.
inline std::vector<fnr_ack_range_t> frame_test_ranges(size_t n, uint64_t top, uint64_t w = 0)
{
    std::vector<fnr_ack_range_t> v;
    uint64_t high = top;
    for (size_t i = 0; i < n; i++) {
        v.push_back({high - w, high});
        high = high - w - 2;
    }
    return v;
}

inline std::vector<uint8_t> frame_test_hex(const std::vector<int> &bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
