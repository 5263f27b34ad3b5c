/*
 * Points a random generator at a temporary file of predictable bytes, so that the bytes handed out
 * reveal which file offset they came from. The fixture creates a generator whose warnings travel
 * through a log callback into one global list, which is emptied before a test starts. A test
 * chooses the device first and asks for bytes afterwards, then checks the output, the generator's
 * cache counters and the captured warnings. The device path is shared by the whole process, so
 * teardown resets it.
 */
#include "quic/common/random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "quic/common/log.h"

namespace {

std::vector<std::string> g_warnings;

void write_error(uint32_t, const void *buf, size_t size, void *)
{
    // The size is passed on because the log hands over a pointer and a length, which need not be a
    // terminated string.
    g_warnings.emplace_back(static_cast<const char *>(buf), size);
}

// A generator reading a file of known bytes (byte i is i * 7 mod 251) through the device seam.
class RandomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_warnings.clear();
        rg_ = fnr_random_generator_create(&log_);
        ASSERT_NE(rg_, nullptr);
    }
    void TearDown() override
    {
        fnr_random_generator_free(rg_);
        // Without this reset the next test would read from the path that is about to be deleted.
        fnr_random_set_device(nullptr);
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }

    void use_pattern_file(size_t size)
    {
        char name[] = "/tmp/fnr_random_testXXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++) {
            // 251 is prime, so the values repeat after 251 bytes and nearby offsets differ: i = 36
            // gives 252 mod 251 = 1.
            data[i] = static_cast<uint8_t>(i * 7 % 251);
        }
        ASSERT_EQ(write(fd, data.data(), size), static_cast<ssize_t>(size));
        close(fd);
        path_ = name;
        fnr_random_set_device(path_.c_str());
    }

    static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 % 251); }

    fnr_log_callbacks_t cbs_{write_error, nullptr, nullptr};
    fnr_log_t log_{FNR_LOG_WARN, 0, 0, 0, 0, nullptr, nullptr, &cbs_, nullptr};
    fnr_random_generator_t *rg_ = nullptr;
    // Empty means that no pattern file was made, so teardown has nothing to delete.
    std::string path_;
};

TEST_F(RandomTest, CacheServesUntilExactlyTheUnreadCountIsAsked)
{
    // The test causes three refills, which start at file offsets 0, one cache size and two cache
    // sizes.
    use_pattern_file(3 * FNR_RANDOM_CACHE_SIZE);
    uint8_t out[FNR_RANDOM_CACHE_SIZE];

    ASSERT_EQ(fnr_get_random(rg_, out, 16), 0);
    EXPECT_EQ(out[0], pattern(0));
    EXPECT_EQ(out[15], pattern(15));
    EXPECT_EQ(rg_->filled, uint64_t{FNR_RANDOM_CACHE_SIZE});
    EXPECT_EQ(rg_->pos, 16u);

    // Fewer than the unread bytes come from the cache.
    size_t unread = FNR_RANDOM_CACHE_SIZE - 16;
    ASSERT_EQ(fnr_get_random(rg_, out, unread - 1), 0);
    EXPECT_EQ(out[0], pattern(16));
    EXPECT_EQ(rg_->pos, uint64_t{FNR_RANDOM_CACHE_SIZE - 1});

    // Exactly the unread count (1) refills first: the byte left over is dropped.
    ASSERT_EQ(fnr_get_random(rg_, out, 1), 0);
    EXPECT_EQ(out[0], pattern(FNR_RANDOM_CACHE_SIZE));
    EXPECT_EQ(rg_->pos, 1u);

    // A whole cache's worth is the most one call can get.
    ASSERT_EQ(fnr_get_random(rg_, out, FNR_RANDOM_CACHE_SIZE), 0);
    EXPECT_EQ(out[0], pattern(2 * FNR_RANDOM_CACHE_SIZE));
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(RandomTest, EndOfDeviceFailsThenReopens)
{
    use_pattern_file(10);
    uint8_t out[16];
    // The file ends after 10 of the 16 bytes, and the second warning reports both numbers.
    EXPECT_EQ(fnr_get_random(rg_, out, 16), -1);
    ASSERT_EQ(g_warnings.size(), 2u);
    EXPECT_NE(g_warnings[0].find("|random|fail to read bytes from /dev/urandom|"), std::string::npos);
    EXPECT_NE(g_warnings[1].find("|random|can not generate rand buf|10|16|"), std::string::npos);
    EXPECT_EQ(rg_->fd, -1) << "closed after end of file";

    // The next refill reopens the device and starts from its beginning.
    ASSERT_EQ(fnr_get_random(rg_, out, 4), 0);
    EXPECT_EQ(out[0], pattern(0));
    EXPECT_EQ(out[3], pattern(3));
}

TEST_F(RandomTest, MissingDeviceFailsAndLogsEachTime)
{
    fnr_random_set_device("/nonexistent/urandom");
    uint8_t out[8];
    EXPECT_EQ(fnr_get_random(rg_, out, 8), -1);
    EXPECT_EQ(fnr_get_random(rg_, out, 8), -1);
    ASSERT_EQ(g_warnings.size(), 2u);
    for (const auto &w : g_warnings) {
        EXPECT_NE(w.find("|random|can not open /dev/urandom|\n"), std::string::npos) << w;
    }
}

TEST_F(RandomTest, RealDeviceAndOversizedRequest)
{
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    ASSERT_EQ(fnr_get_random(rg_, a, sizeof(a)), 0);
    ASSERT_EQ(fnr_get_random(rg_, b, sizeof(b)), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);

    // One byte more than the cache can hold could not be served by any refill, so the call fails.
    std::vector<uint8_t> big(FNR_RANDOM_CACHE_SIZE + 1);
    EXPECT_EQ(fnr_get_random(rg_, big.data(), big.size()), -1);
}

} // namespace
