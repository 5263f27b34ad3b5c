/*
 * Checks the engine configuration record from creation to copy: what defaults each engine type
 * gets, how the built-in token key is chosen, and how a caller's record is merged into an existing
 * one. Defaults are filled either into caller memory or into a heap record that must be freed. The
 * copy table drives the check call and the copy call with the same source, so both have to agree
 * on each row. Whole records are compared byte by byte, which also covers fields no test names. A
 * short MD5 test against known digests closes the set.
 */
#include "quic/include/fnr_engine_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Built from pointer and length, not as a C string, so the recorded length is part of every
// comparison. It reads exactly that many bytes, so the length must fit the slot.
std::string key_of(const fnr_engine_config_t &c, size_t i)
{
    return std::string(reinterpret_cast<const char *>(c.token_key_strs[i]), c.token_key_lens[i]);
}

std::string default_key()
{
    return std::string(reinterpret_cast<const char *>(fnr_engine_default_token_key()), FNR_DEFAULT_TOKEN_KEY_LEN);
}

// The fill is clamped to the slot but the recorded length is not. A row can therefore claim an
// over-long key, such as 256, without writing past the slot.
void set_key(fnr_engine_config_t &c, size_t i, size_t len, char fill)
{
    memset(c.token_key_strs[i], fill, len < FNR_TOKEN_KEY_STR_MAX ? len : FNR_TOKEN_KEY_STR_MAX);
    c.token_key_lens[i] = static_cast<uint16_t>(len);
}

TEST(EngineConfig, Defaults)
{
    fnr_engine_config_t s;
    fnr_engine_config_t c;
    // Garbage first, so a default of 0 passes only if the call really wrote it.
    memset(&s, 0xab, sizeof(s));
    ASSERT_EQ(fnr_engine_get_default_config(&s, FNR_ENGINE_SERVER), 0);
    ASSERT_EQ(fnr_engine_get_default_config(&c, FNR_ENGINE_CLIENT), 0);

    EXPECT_EQ(s.log_level, 3u);
    EXPECT_EQ(s.log_event_on, 1u);
    EXPECT_EQ(s.log_event_to_qlog, 3u);
    EXPECT_EQ(s.log_timestamp_on, 1u);
    EXPECT_EQ(s.log_level_name_on, 1u);
    EXPECT_EQ(s.conn_pool_size, 4096u);
    EXPECT_EQ(s.stream_hash_buckets, 1024u);
    // The connection hash, both queues and the version list are checked on both sides because
    // their defaults differ: here 1048576 buckets for a server against 1024 for a client.
    EXPECT_EQ(s.conns_hash_buckets, 1048576u);
    EXPECT_EQ(c.conns_hash_buckets, 1024u);
    EXPECT_EQ(s.active_queue_capacity, 1024u);
    EXPECT_EQ(c.active_queue_capacity, 128u);
    EXPECT_EQ(s.wakeup_queue_capacity, 16384u);
    EXPECT_EQ(c.wakeup_queue_capacity, 128u);
    ASSERT_EQ(s.version_count, 2u);
    EXPECT_EQ(s.versions[0], FNR_VERSION_V1);
    EXPECT_EQ(s.versions[1], FNR_VERSION_DRAFT29);
    // The entry behind the last version must be cleared too; the memory held 0xab before the call.
    EXPECT_EQ(s.versions[2], 0u);
    ASSERT_EQ(c.version_count, 1u);
    EXPECT_EQ(c.versions[0], FNR_VERSION_V1);
    EXPECT_EQ(s.cid_len, 8u);
    EXPECT_EQ(s.always_new_scid, 0u);
    EXPECT_EQ(s.reset_token_key_len, 0u);
    EXPECT_EQ(s.batch_send_on, 0u);
    EXPECT_EQ(s.h3_ext_on, 0u);
    EXPECT_EQ(s.h3_write_no_kick, 0u);
    EXPECT_EQ(s.hash_conflict_limit, 50u);
    EXPECT_EQ(s.token_key_index, 0u);
    // Each slot holds a usable key, whichever one token_key_index selects.
    for (size_t i = 0; i < FNR_TOKEN_KEY_COUNT; i++) {
        EXPECT_EQ(key_of(s, i), default_key());
    }

    // Any type other than server gets the client record from get_default_config, but
    // config_create leaves a record of an unknown type zeroed.
    fnr_engine_config_t other;
    ASSERT_EQ(fnr_engine_get_default_config(&other, static_cast<fnr_engine_type_t>(7)), 0);
    // Neither record was initialised by the test, so equality needs the call to set every byte,
    // unused array entries included.
    EXPECT_EQ(memcmp(&other, &c, sizeof(c)), 0);
    EXPECT_EQ(fnr_engine_get_default_config(nullptr, FNR_ENGINE_SERVER), -1);

    fnr_engine_config_t *heap = fnr_engine_config_create(FNR_ENGINE_SERVER);
    ASSERT_NE(heap, nullptr);
    // The stack record began as 0xab bytes, so a match shows that the result does not depend on
    // the earlier contents of the memory.
    EXPECT_EQ(memcmp(heap, &s, sizeof(s)), 0);
    fnr_engine_config_free(heap);
    heap = fnr_engine_config_create(static_cast<fnr_engine_type_t>(2));
    ASSERT_NE(heap, nullptr);
    fnr_engine_config_t zero{};
    EXPECT_EQ(memcmp(heap, &zero, sizeof(zero)), 0);
    fnr_engine_config_free(heap);
}

// The built-in token key is drawn per process: 15 printable characters, the same on every use.
// A fixed built-in key would let anyone who knows it mint address-validation tokens for every
// server that runs with it: two processes must draw different keys. The test runs this same
// binary twice more, each run printing its key (as hex) instead of checking.
TEST(EngineConfig, DefaultTokenKey)
{
    std::string key = default_key();
    // The loop variable is unsigned char on purpose: a negative char would be widened with its
    // sign and print more than two digits. The buffer holds two digits and the terminator.
    auto hex = [](const std::string &k) {
        std::string out;
        char b[3];
        for (unsigned char ch : k) {
            snprintf(b, sizeof(b), "%02x", ch);
            out += b;
        }
        return out;
    };
    // The child run leaves here, before the popen loop below; otherwise each child would start two
    // more without end.
    if (getenv("FNR_TEST_PRINT_TOKEN_KEY") != nullptr) {
        printf("token-key:%s\n", hex(key).c_str());
        return;
    }
    for (char ch : key) {
        EXPECT_TRUE(ch > ' ' && ch <= '~') << static_cast<int>(ch);
    }
    EXPECT_EQ(key, default_key());
    // Compares addresses, not contents: repeated calls must hand out the same storage.
    EXPECT_EQ(fnr_engine_default_token_key(), fnr_engine_default_token_key());

    char self[4096];
    // readlink does not terminate its result, so one byte is held back for the zero written below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The variable is set for the child alone, and the filter keeps it from running the other
    // tests.
    const std::string cmd = "FNR_TEST_PRINT_TOKEN_KEY=1 '" + std::string(self) +
                            "' --gtest_filter=EngineConfig.DefaultTokenKey 2>/dev/null";
    // Index 0 is this process's key; 1 and 2 will be those of the children.
    std::vector<std::string> keys{hex(key)};
    for (int run = 0; run < 2; run++) {
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[512];
        std::string got;
        // Reads to the end of the output, past the test framework's own lines, so the child can
        // finish writing before pclose waits for it.
        while (fgets(line, sizeof(line), f) != nullptr) {
            const std::string l(line);
            // The prefix is 10 characters long; the length limit of 30 hex digits for a 15-byte
            // key drops the newline.
            if (l.rfind("token-key:", 0) == 0) got = l.substr(10, 2 * FNR_DEFAULT_TOKEN_KEY_LEN);
        }
        EXPECT_EQ(pclose(f), 0);
        // Stops here because an empty string would differ from a real key and let the comparisons
        // below pass without proving anything.
        ASSERT_EQ(got.size(), 2u * FNR_DEFAULT_TOKEN_KEY_LEN) << "run " << run << " printed no key";
        keys.push_back(got);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
    EXPECT_NE(keys[1], keys[2]);
}

// One table of copies: each row starts from the server defaults (with a reset key "old") and an
// all-zero source that the row fills in.
struct copy_case {
    const char *name;
    std::function<void(fnr_engine_config_t &src)> fill;
    // Expected from both the check call and the copy call.
    int rc;
    // Null in rows that fail; it is called only when rc is 0, as calling an empty std::function
    // throws.
    std::function<void(const fnr_engine_config_t &dst)> check;
};

TEST(EngineConfig, CopyTable)
{
    const copy_case cases[] = {
        {"all zero keeps defaults, zeroes the always-taken fields",
         [](fnr_engine_config_t &) {}, 0,
         [](const fnr_engine_config_t &d) {
             // For sizes, 0 in the source means "not set", so the server default survives.
             EXPECT_EQ(d.conn_pool_size, 4096u);
             EXPECT_EQ(d.stream_hash_buckets, 1024u);
             EXPECT_EQ(d.conns_hash_buckets, 1048576u);
             EXPECT_EQ(d.hash_conflict_limit, 50u);
             EXPECT_EQ(d.active_queue_capacity, 1024u);
             EXPECT_EQ(d.wakeup_queue_capacity, 16384u);
             EXPECT_EQ(d.version_count, 2u);
             EXPECT_EQ(d.versions[1], FNR_VERSION_DRAFT29);
             EXPECT_EQ(d.cid_len, 8u);
             EXPECT_EQ(d.reset_token_key_len, 0u) << "length 0 is taken";
             // Switches and the log level have no "not set" value: 0 overwrites the default of 3.
             EXPECT_EQ(d.log_level, 0u);
             EXPECT_EQ(d.log_event_on, 0u);
             EXPECT_EQ(d.log_event_to_qlog, 0u);
             EXPECT_EQ(d.log_timestamp_on, 0u);
             EXPECT_EQ(d.log_level_name_on, 0u);
             EXPECT_EQ(d.batch_send_on, 0u);
             EXPECT_EQ(d.h3_ext_on, 0u);
             for (size_t i = 0; i < FNR_TOKEN_KEY_COUNT; i++) {
                 EXPECT_EQ(key_of(d, i), default_key());
             }
         }},
        {"nonzero sizes and switches are taken",
         [](fnr_engine_config_t &s) {
             s.conn_pool_size = 100;
             s.stream_hash_buckets = 7;
             s.conns_hash_buckets = 8;
             s.hash_conflict_limit = 9;
             s.active_queue_capacity = 10;
             s.wakeup_queue_capacity = 11;
             s.log_level = 6;
             s.log_timestamp_on = 1;
             s.always_new_scid = 1;
             s.batch_send_on = 1;
             s.h3_ext_on = 1;
             s.h3_write_no_kick = 1;
         },
         0,
         [](const fnr_engine_config_t &d) {
             EXPECT_EQ(d.conn_pool_size, 100u);
             EXPECT_EQ(d.stream_hash_buckets, 7u);
             EXPECT_EQ(d.conns_hash_buckets, 8u);
             EXPECT_EQ(d.hash_conflict_limit, 9u);
             EXPECT_EQ(d.active_queue_capacity, 10u);
             EXPECT_EQ(d.wakeup_queue_capacity, 11u);
             EXPECT_EQ(d.log_level, 6u);
             EXPECT_EQ(d.log_timestamp_on, 1u);
             EXPECT_EQ(d.always_new_scid, 1u);
             EXPECT_EQ(d.batch_send_on, 1u);
             EXPECT_EQ(d.h3_ext_on, 1u);
             // The source asked for 1, yet the destination keeps its default 0 although the copy
             // succeeds.
             EXPECT_EQ(d.h3_write_no_kick, 0u) << "never taken";
         }},
        {"64 versions are all copied",
         [](fnr_engine_config_t &s) {
             s.version_count = 64;
             for (uint32_t i = 0; i < 64; i++) {
                 s.versions[i] = 0x100 + i;
             }
         },
         0,
         [](const fnr_engine_config_t &d) {
             EXPECT_EQ(d.version_count, 64u);
             EXPECT_EQ(d.versions[0], 0x100u);
             // The last entry is 0x100 + 63 = 0x13f, so a copy that stopped early would show here.
             EXPECT_EQ(d.versions[63], 0x13fu);
         }},
        {"one version replaces the list head", [](fnr_engine_config_t &s) { s.version_count = 1; s.versions[0] = 1; }, 0,
         [](const fnr_engine_config_t &d) { EXPECT_EQ(d.version_count, 1u); }},
        {"65 versions fail", [](fnr_engine_config_t &s) { s.version_count = 65; }, -1, nullptr},
        {"cid_len 20 is taken", [](fnr_engine_config_t &s) { s.cid_len = 20; }, 0,
         [](const fnr_engine_config_t &d) { EXPECT_EQ(d.cid_len, 20u); }},
        {"cid_len 21 fails", [](fnr_engine_config_t &s) { s.cid_len = 21; }, -1, nullptr},
        {"reset key of 256 bytes is taken",
         [](fnr_engine_config_t &s) {
             memset(s.reset_token_key, 'k', 256);
             s.reset_token_key_len = 256;
         },
         0,
         [](const fnr_engine_config_t &d) {
             EXPECT_EQ(d.reset_token_key_len, 256u);
             EXPECT_EQ(d.reset_token_key[255], 'k');
         }},
        {"reset key length 257 is ignored",
         [](fnr_engine_config_t &s) {
             memset(s.reset_token_key, 'k', 256);
             s.reset_token_key_len = 257;
         },
         0,
         [](const fnr_engine_config_t &d) {
             // An over-long reset key is skipped without failing the copy, unlike a bad cid_len,
             // and the earlier 3-byte key stays.
             EXPECT_EQ(d.reset_token_key_len, 3u);
             EXPECT_EQ(memcmp(d.reset_token_key, "old", 3), 0);
         }},
        {"token keys of 1 and 255 bytes are taken, 0 and 256 get the default",
         [](fnr_engine_config_t &s) {
             // Both accepted limits and the first length outside each of them, in one record;
             // index 3 is also the highest accepted.
             set_key(s, 0, 1, 'a');
             set_key(s, 1, 255, 'b');
             set_key(s, 2, 0, 'c');
             set_key(s, 3, 256, 'd');
             s.token_key_index = 3;
         },
         0,
         [](const fnr_engine_config_t &d) {
             EXPECT_EQ(key_of(d, 0), "a");
             EXPECT_EQ(key_of(d, 1), std::string(255, 'b'));
             EXPECT_EQ(key_of(d, 2), default_key());
             EXPECT_EQ(key_of(d, 3), default_key());
             EXPECT_EQ(d.token_key_index, 3u);
         }},
        {"token key index 4 fails", [](fnr_engine_config_t &s) { set_key(s, 0, 5, 'z'); s.token_key_index = 4; }, -1,
         nullptr},
    };

    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_engine_config_t dst;
        ASSERT_EQ(fnr_engine_get_default_config(&dst, FNR_ENGINE_SERVER), 0);
        // The defaults have no reset key. Planting one makes "length 0 is taken" and "length 257
        // is ignored" distinguishable: the first ends with length 0, the second with 3.
        memcpy(dst.reset_token_key, "old", 3);
        dst.reset_token_key_len = 3;
        // Taken after the reset key is planted, so it is the exact state a failed copy must leave.
        fnr_engine_config_t before = dst;

        fnr_engine_config_t src{};
        c.fill(src);
        // The check predicts the copy exactly, so a caller can validate before applying.
        EXPECT_EQ(fnr_engine_config_check(&src), c.rc);
        ASSERT_EQ(fnr_engine_copy_config(&dst, &src), c.rc);
        if (c.rc != 0) {
            // A failure must be all or nothing. The row with index 4 also sets a valid key in slot
            // 0, so writing keys before validating the index would be caught.
            EXPECT_EQ(memcmp(&dst, &before, sizeof(dst)), 0) << "a failed copy changed the destination";
        } else {
            c.check(dst);
        }
    }
}

TEST(EngineConfig, CopyArgumentsAndSelfCopy)
{
    fnr_engine_config_t c;
    ASSERT_EQ(fnr_engine_get_default_config(&c, FNR_ENGINE_CLIENT), 0);
    EXPECT_EQ(fnr_engine_copy_config(nullptr, &c), -1);
    EXPECT_EQ(fnr_engine_copy_config(&c, nullptr), -1);
    EXPECT_EQ(fnr_engine_config_check(nullptr), -1);
    fnr_engine_config_t before = c;
    // With source and destination the same record, the copy must not clear a field before reading
    // it.
    ASSERT_EQ(fnr_engine_copy_config(&c, &c), 0);
    EXPECT_EQ(memcmp(&c, &before, sizeof(c)), 0);
}

// RFC 1321 test suite.
TEST(EngineConfig, Md5)
{
    struct row {
        const char *in;
        const char *hex;
    };
    const row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const row &r : rows) {
        uint8_t out[FNR_MD5_LEN];
        fnr_md5(r.in, strlen(r.in), out);
        // Each step writes two digits and a terminator that the next step overwrites; the last
        // one, at offset 30, puts its terminator in byte 32, the final byte of the buffer.
        char hex[2 * FNR_MD5_LEN + 1] = {};
        for (size_t i = 0; i < FNR_MD5_LEN; i++) {
            snprintf(hex + 2 * i, 3, "%02x", out[i]);
        }
        EXPECT_STREQ(hex, r.hex) << r.in;
    }
}

} // namespace
