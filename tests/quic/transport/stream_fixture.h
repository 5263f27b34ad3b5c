// Two endpoints' stream machinery without packets or TLS, for the stream tests: an Endpoint
// is one connection with settings, a send queue, timers and application callbacks recorded in
// g_rec; drain() parses what it queued and deliver() feeds frames to its streams.
// The clock is g_now while a StreamFixture test runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "quic/common/clock.h"
#include "quic/tls/crypto.h"
#include "quic/tls/tls.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/transport/transport_params.h"

namespace stream_fixture {

inline uint64_t g_now = 1000000;
// Time stands still until a test adds to g_now, so deadlines can be checked to the exact tick.
inline uint64_t fake_clock() { return g_now; }

// What the application saw.
struct Recorder {
    int created = 0;
    int refuse_create = 0;
    std::vector<uint64_t> closed;
    // The pointers must still be live when the notice comes; on_notify clears the list so that no
    // stream is destroyed twice.
    std::vector<fnr_stream_t *> to_destroy;    // destroyed by the next notice of any stream
    int notify_result = 0;
    int reads = 0;
    int writes = 0;
};
// Shared by all endpoints of a test: with a client and a server, the counts and closed IDs of both
// sides end up here.
inline Recorder g_rec;

inline int on_create(fnr_stream_t *, void *)
{
    // Counted even when refuse_create makes the callback return nonzero.
    g_rec.created++;
    return g_rec.refuse_create;
}
inline int on_close(fnr_stream_t *s, void *)
{
    // Keeps the ID rather than the pointer, because the stream may be destroyed before the test
    // looks.
    g_rec.closed.push_back(s->stream_id);
    return 0;
}
inline int on_notify(fnr_stream_t *, void *, int *counter)
{
    (*counter)++;
    // A victim may be the very stream being notified, so nothing here touches the stream after
    // this loop.
    for (fnr_stream_t *victim : g_rec.to_destroy) {
        fnr_destroy_stream(victim);
    }
    g_rec.to_destroy.clear();
    return g_rec.notify_result;
}
inline int on_read(fnr_stream_t *s, void *u) { return on_notify(s, u, &g_rec.reads); }
inline int on_write(fnr_stream_t *s, void *u) { return on_notify(s, u, &g_rec.writes); }

struct Frame {
    fnr_frame_t f;
    // deliver() reads the payload from here, since f.stream.data points into a packet that drain()
    // has recycled by then.
    std::vector<uint8_t> data;   // STREAM payload copy
};

// One connection with what streams need: settings, send queue, timers, callbacks.
struct Endpoint {
    fnr_log_callbacks_t cbs{};
    fnr_log_t log{};
    fnr_conn_t *conn = nullptr;
    fnr_send_queue_t *q = nullptr;
    fnr_trans_settings_t local{};
    fnr_trans_settings_t remote{};
    fnr_timer_manager_t timers{};
    // The constructor does not attach this to conn; a test that does so may add 0-RTT crypto,
    // which the destructor frees.
    fnr_tls_t tls{};

    Endpoint(fnr_conn_type_t type, uint64_t stream_window, uint64_t conn_window, uint64_t max_streams = 100)
    {
        cbs.log_write_error = [](uint32_t level, const void *buf, size_t size, void *) {
            // Silent unless STREAM_TEST_LOG is set in the environment. The size is given to the
            // format because the text need not end in a null byte.
            if (getenv("STREAM_TEST_LOG") != nullptr && level <= FNR_LOG_WARN) {
                fprintf(stderr, "%.*s\n", static_cast<int>(size), static_cast<const char *>(buf));
            }
        };
        cbs.log_write_stats = [](uint32_t, const void *, size_t, void *) {};
        log.log_level = FNR_LOG_DEBUG;
        log.log_cbs = &cbs;
        // Zeroed, so each field not set below starts at 0; it is paired with free() in the
        // destructor.
        conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn->conn_settings = *fnr_conn_default_settings();
        conn->conn_type = type;
        // Posing as an established connection with 1-RTT sending allowed replaces the handshake.
        conn->conn_state = FNR_CONN_STATE_ESTABED;
        conn->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;
        conn->log = &log;
        // Defaults come first, as they would otherwise overwrite the windows set below.
        fnr_trans_settings_init_default(&local);
        fnr_trans_settings_init_default(&remote);
        local.initial_max_data = conn_window;
        local.initial_max_stream_data_bidi_local = stream_window;
        local.initial_max_stream_data_bidi_remote = stream_window;
        local.initial_max_stream_data_uni = stream_window;
        local.initial_max_streams_bidi = max_streams;
        local.initial_max_streams_uni = max_streams;
        conn->local_settings = &local;
        conn->remote_settings = &remote;
        q = fnr_send_queue_create(conn, &log, 0, 1200, 0);
        conn->conn_send_queue = q;
        // No handlers are installed, so a test that wants an expired timer to act must initialize
        // the manager again with its own table.
        fnr_timer_manager_init(&timers, &log, conn, nullptr);
        conn->conn_timer_manager = &timers;
        conn->app_proto_cbs.stream_cbs = {on_read, on_write, on_create, on_close, nullptr};
        EXPECT_EQ(fnr_conn_streams_init(conn), 0);
    }
    ~Endpoint()
    {
        // Streams go first, while the queue and connection they refer to still exist; the
        // connection is freed last.
        fnr_conn_streams_destroy(conn);
        fnr_send_queue_destroy(q);
        if (tls.crypto[FNR_ENC_LEV_0RTT] != nullptr) {
            fnr_crypto_destroy(tls.crypto[FNR_ENC_LEV_0RTT]);
        }
        free(conn);
    }
    // conn points at this object's log, settings and timers, so a copy would share them and free
    // conn twice.
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // The peer's transport parameters arrived.
    void learn(const Endpoint &peer)
    {
        // A snapshot: changes to peer.local after this call are not seen. It must precede the last
        // call, which applies the limits to streams.
        remote = peer.local;
        conn->fc_send_window = remote.initial_max_data;
        conn->fc_remote_max_streams_bidi = remote.initial_max_streams_bidi;
        conn->fc_remote_max_streams_uni = remote.initial_max_streams_uni;
        fnr_conn_apply_peer_max_stream_data(conn);
    }

    // Every queued packet's frames, oldest packet first; the packets count as sent.
    std::vector<Frame> drain()
    {
        std::vector<Frame> out;
        for (fnr_list_head_t *list : {&q->high_pri_list, &q->send_list}) {
            // Starting at the head's prev means starting at the tail of the circular list, where
            // the oldest packet is.
            for (fnr_list_head_t *l = list->prev; l != list; l = l->prev) {
                fnr_packet_out_t *po = fnr_packet_out_from_link(l);
                fnr_frame_parse_ctx_t ctx{};
                ctx.pns = po->pns;
                ctx.peer_ack_delay_exponent = 3;
                ctx.max_datagram_frame_size = UINT64_MAX;
                const uint8_t *p = po->po_payload;
                const uint8_t *end = po->po_buf + po->po_sz;
                while (p != nullptr && p < end) {
                    Frame fr{};
                    int r = fnr_frame_any_parse(p, end, &ctx, &fr.f);
                    EXPECT_GT(r, 0);
                    // r is the number of bytes consumed; without progress the loop would never
                    // end, so the rest of this packet is dropped.
                    if (r <= 0) {
                        break;
                    }
                    if (fr.f.bit == FNR_FRAME_TYPE_STREAM && fr.f.stream.length > 0) {
                        fr.data.assign(fr.f.stream.data, fr.f.stream.data + fr.f.stream.length);
                    }
                    out.push_back(std::move(fr));
                    p += r;
                }
            }
            // Only after the whole list is walked, because the walk uses its links and the parser
            // reads its buffers.
            fnr_send_queue_recycle_list(q, list);
        }
        return out;
    }

    fnr_stream_t *find(uint64_t id) { return fnr_find_stream_by_id(id, conn->streams_hash); }

    fnr_stream_t *find_or_open(uint64_t id)
    {
        fnr_stream_t *s = find(id);
        // An unknown ID of our own kind is not opened: it yields null, and deliver() skips the
        // frame.
        if (s == nullptr && !fnr_stream_is_local(conn, id)) {
            s = fnr_passive_create_stream(conn, id, nullptr);
        }
        return s;
    }

    // Frame processing's stream part, as far as this test needs it. Returns the first wire
    // error (0 for none).
    uint64_t deliver(const std::vector<Frame> &frames)
    {
        for (const Frame &fr : frames) {
            const fnr_frame_t &f = fr.f;
            uint64_t we = 0;
            fnr_stream_t *s = nullptr;
            switch (f.bit) {
            case FNR_FRAME_TYPE_STREAM:
                if ((s = find_or_open(f.stream.stream_id)) != nullptr) {
                    (void)fnr_stream_recv_frame(s, f.stream.offset, fr.data.data(), fr.data.size(), f.stream.fin != 0, &we);
                }
                break;
            case FNR_FRAME_TYPE_RESET_STREAM:
                if ((s = find_or_open(f.reset_stream.stream_id)) != nullptr) {
                    (void)fnr_stream_on_reset_recvd(s, f.reset_stream.app_error_code, f.reset_stream.final_size, &we);
                }
                break;
            case FNR_FRAME_TYPE_STOP_SENDING:
                if ((s = find_or_open(f.stop_sending.stream_id)) != nullptr) {
                    (void)fnr_stream_on_stop_sending(s, &we);
                }
                break;
            case FNR_FRAME_TYPE_MAX_STREAM_DATA:
                if ((s = find_or_open(f.stream_value.stream_id)) != nullptr) {
                    (void)fnr_stream_on_max_stream_data(s, f.stream_value.value, &we);
                }
                break;
            case FNR_FRAME_TYPE_MAX_DATA:
                // Credit only grows: at 1000, a frame with 1500 raises it and clears the blocked
                // flag, and a late 1200 then changes nothing.
                if (f.value > conn->fc_send_window) {
                    conn->fc_send_window = f.value;
                    // The cast comes before the complement so that the upper bits of the mask stay
                    // set and other flags survive.
                    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_DATA_BLOCKED);
                }
                break;
            case FNR_FRAME_TYPE_MAX_STREAMS: {
                uint64_t &lim = f.streams.bidi ? conn->fc_remote_max_streams_bidi : conn->fc_remote_max_streams_uni;
                // The larger value wins, so a reordered older frame cannot take stream credit
                // back.
                lim = std::max(lim, f.streams.value);
                break;
            }
            case FNR_FRAME_TYPE_STREAMS_BLOCKED:
                (void)fnr_stream_on_streams_blocked(conn, f.streams.value, f.streams.bidi != 0);
                break;
            // Other frames, such as STREAM_DATA_BLOCKED, are accepted without effect.
            default:
                break;
            }
            if (we != 0) {
                return we;
            }
        }
        // Catches errors recorded on the connection instead of in we, such as a peer stream over
        // the limit, where creation returns null.
        return conn->conn_err;
    }

    // Every sent FIN and RESET_STREAM was acknowledged.
    void ack_all()
    {
        // Collected first, so the second loop does not depend on the list links while streams
        // change state.
        std::vector<fnr_stream_t *> all;
        for (fnr_list_head_t *l = conn->conn_all_streams.next; l != &conn->conn_all_streams; l = l->next) {
            // Steps back from the embedded link to the stream that contains it.
            all.push_back(reinterpret_cast<fnr_stream_t *>(reinterpret_cast<char *>(l) - offsetof(fnr_stream_t, all_link)));
        }
        for (fnr_stream_t *s : all) {
            if (s->send_state == FNR_SEND_STREAM_ST_RESET_SENT) {
                s->send_state = FNR_SEND_STREAM_ST_RESET_RECVD;
            } else if ((s->stream_flag & FNR_STREAM_FLAG_FIN_WRITE) && s->send_state < FNR_SEND_STREAM_ST_DATA_RECVD) {
                s->send_state = FNR_SEND_STREAM_ST_DATA_RECVD;
            }
            // Called even if no state changed, since the receive side may have finished in the
            // meantime.
            fnr_stream_maybe_need_close(s);
        }
    }

    // Closing streams still count until they are destroyed.
    size_t stream_count() const { return conn->streams_hash->count; }
};

inline size_t count_bit(const std::vector<Frame> &frames, uint32_t bit)
{
    // Compares for equality, so bit must be a single frame type and not a mask of several.
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const Frame &f) { return f.f.bit == bit; }));
}

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests advance the shared clock, so each one starts again from the same time.
        g_now = 1000000;
        fnr_clock_set(fake_clock);
        // Also drops stream pointers left in to_destroy by an earlier test.
        g_rec = Recorder{};
    }
    void TearDown() override { fnr_clock_set(nullptr); }
};

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // mt19937's sequence is fixed by the C++ standard, so equal seeds give equal bytes on each
    // platform, and a shorter pattern is a prefix of a longer one.
    std::mt19937 rng(seed);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

}  // namespace stream_fixture
