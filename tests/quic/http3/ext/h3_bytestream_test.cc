// The bytestream extension: message collection and delivery on an HTTP/3 stream without a QUIC
// stream, and the engine switch (off in this system) over UDP.
#include "quic/http3/ext/h3_bytestream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quic/http3/h3_result.h"
#include "quic/include/fnr_result.h"
#include "tests/quic/http3/h3_loopback.h"

namespace {

struct Delivery {
    std::string data;
    uint8_t fin;
};

class BytestreamRecv : public ::testing::Test {
protected:
    void SetUp() override
    {
        h3c = static_cast<fnr_h3_conn_t *>(calloc(1, sizeof(fnr_h3_conn_t)));
        h3c->flags = FNR_H3_CONN_FLAG_EXT_ENABLED;
        h3c->local_h3_conn_settings = fnr_h3_default_settings;
        h3c->h3_ext_bs_callbacks = {&on_create, &on_close, &on_read, nullptr};
        h3s = fnr_h3_stream_create(h3c, nullptr, FNR_H3_STREAM_TYPE_BYTESTREAM, nullptr);
        ASSERT_NE(h3s, nullptr);
        bs = fnr_h3_ext_bytestream_create_passive(h3c, h3s, this);
        ASSERT_NE(bs, nullptr);
    }
    void TearDown() override
    {
        fnr_h3_ext_bytestream_destroy(bs);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(h3s->h3_ext_bs, nullptr);
        fnr_h3_stream_destroy(h3s);
        free(h3c);
    }
    static int on_create(fnr_h3_ext_bytestream_t *, void *ud)
    {
        ++static_cast<BytestreamRecv *>(ud)->creates;
        return -1;   // a failing create notice is only logged
    }
    static int on_close(fnr_h3_ext_bytestream_t *, void *ud)
    {
        ++static_cast<BytestreamRecv *>(ud)->closes;
        return 0;
    }
    static int on_read(fnr_h3_ext_bytestream_t *, const void *data, size_t len, uint8_t fin, void *ud, uint64_t)
    {
        auto *t = static_cast<BytestreamRecv *>(ud);
        t->got.push_back({std::string(static_cast<const char *>(data ? data : ""), len), fin});
        return t->read_result;
    }

    static std::vector<uint8_t> data_frame(const std::string &payload)
    {
        std::vector<uint8_t> f = {0x00};
        if (payload.size() < 64) {
            f.push_back(static_cast<uint8_t>(payload.size()));
        } else {
            f.push_back(static_cast<uint8_t>(0x40 | (payload.size() >> 8)));
            f.push_back(static_cast<uint8_t>(payload.size() & 0xff));
        }
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }

    fnr_h3_conn_t *h3c = nullptr;
    fnr_h3_stream_t *h3s = nullptr;
    fnr_h3_ext_bytestream_t *bs = nullptr;
    int creates = 0, closes = 0, read_result = 0;
    std::vector<Delivery> got;
};

TEST_F(BytestreamRecv, OneMessagePerDataFrameWhateverTheSplit)
{
    EXPECT_EQ(creates, 1);
    std::string big(300, 'b');
    std::vector<uint8_t> wire = data_frame("first");
    // A reserved frame type between the messages is skipped.
    for (uint8_t b : {0x21, 0x02, 0xaa, 0xbb}) wire.push_back(b);
    std::vector<uint8_t> second = data_frame(big);
    wire.insert(wire.end(), second.begin(), second.end());
    std::vector<uint8_t> empty = data_frame("");
    wire.insert(wire.end(), empty.begin(), empty.end());

    for (size_t split = 0; split <= wire.size(); ++split) {
        got.clear();
        ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, wire.data(), split, 0), static_cast<int64_t>(split)) << split;
        ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, wire.data() + split, wire.size() - split, 0),
                  static_cast<int64_t>(wire.size() - split));
        ASSERT_TRUE(fnr_h3_ext_bytestream_should_notify_read(bs)) << split << " msgs " << bs->msg_count;
        ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
        ASSERT_EQ(got.size(), 3u) << split;
        EXPECT_EQ(got[0].data, "first");
        EXPECT_EQ(got[1].data, big);
        EXPECT_EQ(got[2].data, "");
        EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
    }
    EXPECT_EQ(fnr_h3_ext_bytestream_get_stats(bs).bytes_rcvd, (5 + 300) * (wire.size() + 1));
}

TEST_F(BytestreamRecv, IncompleteMessageWaits)
{
    std::vector<uint8_t> wire = data_frame("partial message");
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, wire.data(), wire.size() - 3, 0),
              static_cast<int64_t>(wire.size() - 3));
    EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    EXPECT_TRUE(got.empty());
    // More payload than the frame holds is refused.
    EXPECT_EQ(fnr_h3_ext_bytestream_on_data(bs, wire.data(), 4, 15, 12), FNR_H3_EFRAME);
}

TEST_F(BytestreamRecv, FinRidesOnTheLastMessageOrComesAlone)
{
    std::vector<uint8_t> a = data_frame("a");
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, a.data(), a.size(), 0), static_cast<int64_t>(a.size()));
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fin, 0);
    // The FIN arrives after the last message was delivered: one notice without data.
    fnr_h3_ext_bytestream_on_fin_recv(bs);
    ASSERT_TRUE(fnr_h3_ext_bytestream_should_notify_read(bs));
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, "");
    EXPECT_EQ(got[1].fin, 1);
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(BytestreamRecv, FinWithQueuedMessagesMarksTheLast)
{
    std::vector<uint8_t> w = data_frame("x");
    std::vector<uint8_t> y = data_frame("y");
    w.insert(w.end(), y.begin(), y.end());
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, w.data(), w.size(), 1), static_cast<int64_t>(w.size()));
    fnr_h3_ext_bytestream_on_fin_recv(bs);
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fin, 0);
    EXPECT_EQ(got[1].fin, 1);
    EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
}

TEST_F(BytestreamRecv, ApplicationFailureStopsDelivery)
{
    read_result = -3;
    std::vector<uint8_t> w = data_frame("1");
    std::vector<uint8_t> y = data_frame("2");
    w.insert(w.end(), y.begin(), y.end());
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, w.data(), w.size(), 0), static_cast<int64_t>(w.size()));
    EXPECT_EQ(fnr_h3_ext_bytestream_notify_read(bs), -3);
    EXPECT_EQ(got.size(), 1u);
    read_result = 0;
    EXPECT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(BytestreamRecv, SendRefusals)
{
    EXPECT_EQ(fnr_h3_ext_bytestream_send(bs, nullptr, 3, 0), FNR_H3_EPARAM);
    // Without a QUIC stream nothing can be written: the stream's failure is returned.
    EXPECT_LT(fnr_h3_ext_bytestream_send(bs, reinterpret_cast<const uint8_t *>("abc"), 3, 0), 0);
    bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_SENT;
    EXPECT_EQ(fnr_h3_ext_bytestream_send(bs, reinterpret_cast<const uint8_t *>("abc"), 3, 0), -831);
    EXPECT_EQ(fnr_h3_ext_bytestream_finish(bs), 0);   // FIN already sent
}

// ---- the switch ------------------------------------------------------------------------------

TEST(BytestreamSwitch, OffInThisSystemSoCreateFailsAndTheStreamGoes)
{
    halyx::test::H3Loopback lb;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_FALSE(lb.client_h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED);
    EXPECT_EQ(fnr_h3_ext_bytestream_create(lb.client.engine(), lb.client_cid, nullptr), nullptr);
    // The connection goes on: a request opens on the next stream and is answered.
    std::string status;
    lb.on_read = [&](fnr_h3_request_t *r, uint32_t flags, bool server) {
        if (!(flags & FNR_H3_READ_HEADER)) return 0;
        uint8_t fin = 0;
        fnr_http_headers_t *h = fnr_h3_request_recv_headers(r, &fin);
        if (server) {
            halyx::test::HeaderList ok(std::vector<std::pair<std::string, std::string>>{{":status", "204"}});
            EXPECT_GT(fnr_h3_request_send_headers(r, &ok.list, 1), 0);
        } else {
            status = halyx::test::field(h, ":status");
        }
        return 0;
    };
    fnr_h3_request_t *r = fnr_h3_request_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(fnr_h3_request_get_stream_id(r), 4u);   // stream 0 was opened and destroyed again
    halyx::test::HeaderList get({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}});
    ASSERT_GT(fnr_h3_request_send_headers(r, &get.list, 1), 0);
    ASSERT_TRUE(lb.run([&] { return !status.empty(); }, 3000)) << lb.logs();
    EXPECT_EQ(status, "204");
    EXPECT_FALSE(lb.client_closed);
}

}  // namespace
