// A bare client connection for tests of connection-level code: an engine record with its
// configuration, log and connection-ID table, a connection in ESTABED with its first SCID and
// DCID in use on path 0, and a send queue. The process clock is the fake clock below.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/random.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/send_queue.h"

namespace {

// Assembles the engine and connection records by hand with calloc, so fields that SetUpConn does
// not fill start as zero. The records point to the configuration, log and CID sets held in the
// fixture itself, which therefore must not be freed through them. A derived fixture calls
// SetUpConn and TearDownConn, since neither is a gtest hook. Log lines are collected in lines_ for
// logged and count_logged. The unnamed namespace gives each source file that includes this its own
// clock.
constexpr size_t CID_LEN = 8;
uint64_t g_now = 1000000;
// Reads the global on each call, so a test moves time by assigning to g_now.
uint64_t fake_clock() { return g_now; }

fnr_cid_t make_cid(uint8_t fill, uint64_t seq)
{
    fnr_cid_t cid{};
    cid.cid_len = CID_LEN;
    memset(cid.cid_buf, fill, CID_LEN);
    cid.cid_seq_num = seq;
    return cid;
}

class ConnFixture : public ::testing::Test {
protected:
    void SetUpConn()
    {
        // Installed first, so that whatever reads the time during setup already sees the fake
        // clock.
        fnr_clock_set(fake_clock);
        ASSERT_EQ(fnr_engine_get_default_config(&cfg_, FNR_ENGINE_CLIENT), 0);
        cfg_.cid_len = CID_LEN;
        const uint8_t key[] = "reset key of the test engine";
        memcpy(cfg_.reset_token_key, key, sizeof(key));
        // The size counts the terminating zero, so the key is 29 bytes long.
        cfg_.reset_token_key_len = sizeof(key);

        // Captures nothing, so it converts to a plain function pointer; the vector arrives through
        // user_data. The text is taken by length, not up to a zero byte.
        log_cbs_.log_write_error = [](uint32_t, const void *buf, size_t size, void *ud) {
            static_cast<std::vector<std::string> *>(ud)->emplace_back(static_cast<const char *>(buf), size);
        };
        log_.log_level = FNR_LOG_DEBUG;
        log_.log_cbs = &log_cbs_;
        log_.user_data = &lines_;

        engine_ = static_cast<fnr_engine_t *>(calloc(1, sizeof(fnr_engine_t)));
        engine_->config = &cfg_;
        engine_->log = &log_;
        log_.engine = engine_;
        engine_->rand_generator = fnr_random_generator_create(nullptr);
        uint8_t hkey[FNR_CONNS_HASH_KEY_LEN] = {7};
        engine_->conns_hash = fnr_engine_conns_hash_create(&cfg_, hkey, sizeof(hkey), &log_);
        ASSERT_NE(engine_->conns_hash, nullptr);

        conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn_->conn_settings = *fnr_conn_default_settings();
        conn_->conn_settings.multipath_version = FNR_MULTIPATH_62;
        conn_->engine = engine_;
        conn_->log = &log_;
        conn_->version = FNR_VERSION_IDX_V1;
        conn_->conn_type = FNR_CONN_TYPE_CLIENT;
        conn_->conn_state = FNR_CONN_STATE_ESTABED;
        // Set by hand, because no handshake runs that would raise these flags.
        conn_->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;

        fnr_cid_set_init(&scids_);
        fnr_cid_set_init(&dcids_);
        // The path entries come first, as the inserts below place their IDs on path 0.
        ASSERT_EQ(fnr_cid_set_add_path(&scids_, 0), 0);
        ASSERT_EQ(fnr_cid_set_add_path(&dcids_, 0), 0);
        fnr_cid_t s = make_cid(0x5c, 0);
        fnr_cid_t d = make_cid(0xdc, 0);
        ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &s, FNR_CID_USED, 8, 0), 0);
        ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &d, FNR_CID_USED, 8, 0), 0);
        // user_cid is a field beside the list of IDs, so it is filled separately with the same
        // value.
        fnr_cid_copy(&scids_.user_cid, &s);
        fnr_cid_copy(&dcids_.user_cid, &d);
        conn_->scid_set = &scids_;
        conn_->dcid_set = &dcids_;

        q_ = fnr_send_queue_create(conn_, &log_, 0, 1200, 0);
        ASSERT_NE(q_, nullptr);
        conn_->conn_send_queue = q_;
    }

    void TearDownConn()
    {
        // The queue was created with conn_ and the log, so it goes while both still exist. The two
        // records are freed last with free, matching their calloc.
        fnr_send_queue_destroy(q_);
        fnr_cid_set_destroy(&scids_);
        fnr_cid_set_destroy(&dcids_);
        fnr_engine_conns_hash_destroy(engine_->conns_hash);
        fnr_random_generator_free(engine_->rand_generator);
        free(conn_);
        free(engine_);
        fnr_clock_set(nullptr);
    }

    bool logged(const std::string &text) const
    {
        for (const auto &l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    size_t count_logged(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : lines_) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

    fnr_engine_config_t cfg_;
    fnr_log_callbacks_t log_cbs_{};
    fnr_log_t log_{};
    std::vector<std::string> lines_;
    fnr_engine_t *engine_ = nullptr;
    fnr_conn_t *conn_ = nullptr;
    fnr_cid_set_t scids_;
    fnr_cid_set_t dcids_;
    fnr_send_queue_t *q_ = nullptr;
};

} // namespace
