// Result texts.
#include <gtest/gtest.h>

#include <string>

#include "tunnel/include/halyx.h"

namespace {

TEST(Result, TextsOfEveryCodeAndUnknownOutside)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {-1, "invalid argument"},
        {-2, "out of memory"},
        {-3, "engine error"},
        {-4, "TLS error"},
        {-5, "authentication failure"},
        {-6, "protocol error"},
        {-7, "IP pool exhausted"},
        {-8, "max clients reached"},
        {-9, "back-pressure"},
        {-10, "connection closed"},
        {-11, "ABI mismatch"},
        {-12, "connection timeout"},
        {-13, "invalid state"},
        {1, "unknown error"},
        {-14, "unknown error"},
        {INT32_MIN, "unknown error"},
        {INT32_MAX, "unknown error"},
    };
    for (const auto &tc : cases) {
        EXPECT_STREQ(halyx_error_string(tc.code), tc.text) << tc.code;
    }
}

TEST(Result, Version)
{
    EXPECT_STREQ(halyx_version(), "0.16.0");
    EXPECT_EQ(halyx_version(), halyx_version());
}

}  // namespace
