// A bare connection that can send: the connection fixture plus path 0 (active), the minrtt
// scheduler, send-queue hooks, Initial and 1-RTT keys, an encode buffer and fake socket
// callbacks that record every write and answer from a script.
#pragma once

#include <netinet/in.h>

#include <deque>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/multipath/scheduler.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "tests/quic/transport/conn_fixture.h"

namespace {

// What the fake socket saw and what it answers.
struct FakeSocket {
    // A single write adds a one-element list, a batch write adds one list for the whole call. A
    // batch answered with 0 adds an empty list, while a failed call adds nothing, so the size of
    // this vector is not the number of attempts.
    std::vector<std::vector<size_t>> calls;   // per write call: the datagram sizes
    std::vector<std::vector<uint8_t>> dgrams; // every datagram written, in order
    std::deque<ssize_t> script;               // results to give; empty: everything written
    int accept_only = -1;                     // batch: >= 0 caps the datagrams written per call

    // `full` is the result that means complete success: the byte length for a single write, the
    // datagram count for a batch. INT32_MAX in the script stands for it, so a call can be let
    // through without knowing its size. With the script {INT32_MAX, -1}, the first call succeeds,
    // the second returns -1, and the third succeeds because the script has run out.
    ssize_t next(ssize_t full)
    {
        if (script.empty()) {
            return full;
        }
        ssize_t r = script.front();
        script.pop_front();
        return r == INT32_MAX ? full : r;
    }
};
// The callbacks ignore their user-data argument and find the socket here, so it must be set before
// anything is written.
FakeSocket *g_sock = nullptr;

// Records a datagram only when the answer equals its full length. A scripted error or short count
// goes back to the sender and leaves no trace in `calls` or `dgrams`.
ssize_t fake_write(const uint8_t *buf, size_t len, const struct sockaddr *, uint32_t, void *)
{
    ssize_t r = g_sock->next(static_cast<ssize_t>(len));
    if (r == static_cast<ssize_t>(len)) {
        g_sock->calls.push_back({len});
        g_sock->dgrams.emplace_back(buf, buf + len);
    }
    return r;
}

// The attribute keeps a test that does not install this variant free of an unused-function
// warning, since each including file gets its own copy.
[[maybe_unused]] ssize_t fake_write_ex(uint64_t, const uint8_t *buf, size_t len, const struct sockaddr *a, uint32_t l, void *u)
{
    return fake_write(buf, len, a, l, u);
}

// Here the scripted result counts datagrams, not bytes. With five offered and 3 in the script, the
// first three are copied, `calls` gains a list of three sizes and the sender is told 3. A scripted
// count must not exceed `count`, because the loop indexes `iov` by it.
ssize_t fake_mmsg(const struct iovec *iov, unsigned int count, const struct sockaddr *, uint32_t, void *)
{
    ssize_t r = g_sock->next(count);
    if (r < 0) {
        return r;
    }
    std::vector<size_t> sizes;
    for (ssize_t i = 0; i < r; i++) {
        sizes.push_back(iov[i].iov_len);
        auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
        g_sock->dgrams.emplace_back(b, b + iov[i].iov_len);
    }
    g_sock->calls.push_back(sizes);
    return r;
}

const std::vector<uint8_t> kSecret(32, 0x42);

// A new packet of `type` on the send list of `conn` with one PING frame; NULL when it could not
// be made.
fnr_packet_out_t *write_ping_packet(fnr_conn_t *conn, uint32_t type)
{
    fnr_packet_out_t *po = fnr_write_new_packet(conn, type);
    if (po == nullptr) {
        return nullptr;
    }
    int n = fnr_gen_ping_frame(po->po_buf + po->po_sz, po->po_buf + po->po_buf_size);
    if (n <= 0) {
        return nullptr;
    }
    // The frame generator only returns how many bytes it wrote, so the packet size and the
    // frame-type bit must be brought up to date by hand.
    po->po_sz += static_cast<uint32_t>(n);
    po->po_frame_types |= 1ULL << FNR_FRAME_TYPE_PING;
    return po;
}

class SendFixture : public ConnFixture {
protected:
    void SetUp() override
    {
        SetUpConn();
        g_sock = &sock_;
        conn_->conn_settings.disable_pn_skip = 1;
        conn_->conn_create_time = g_now;
        conn_->local_max_path_id = 8;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4433);
        peer.sin_addr.s_addr = htonl(0x7f000001);
        memcpy(conn_->peer_addr, &peer, sizeof(peer));
        conn_->peer_addrlen = sizeof(peer);

        fnr_send_queue_hooks_t h = fnr_path_send_queue_hooks(conn_);
        fnr_send_queue_set_hooks(q_, &h);
        ASSERT_EQ(fnr_conn_init_paths_list(conn_), 0);
        path_ = conn_->conn_initial_path;
        ASSERT_NE(path_, nullptr);
        ASSERT_EQ(path_->state, FNR_PATH_STATE_ACTIVE);

        conn_->scheduler = &fnr_minrtt_scheduler_cb;
        // The vector owns the scheduler's memory and the connection keeps a raw pointer into it,
        // so it must not be resized after the next line.
        sched_state_.resize(fnr_minrtt_scheduler_cb.size() + 16);
        conn_->scheduler_state = sched_state_.data();
        fnr_scheduler_params_t sp = fnr_conn_scheduler_params(conn_);
        fnr_minrtt_scheduler_cb.init(conn_->scheduler_state, &log_, &sp);

        fnr_packet_crypto_ctx_t &pc = conn_->pkt_crypto;
        pc.log = &log_;
        fnr_packet_key_update_init(&pc.key_update);
        pc.enc_pkt = enc_buf_;
        pc.enc_pkt_cap = sizeof(enc_buf_);
        init_crypto_ = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        // Initial keys depend on the destination connection ID and on the side. `false` selects
        // the client here; make_server() repeats the derivation with `true`.
        ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(init_crypto_, false, FNR_VERSION_IDX_V1,
                                                             dcids_.user_cid.cid_buf, dcids_.user_cid.cid_len),
                  0);
        app_crypto_ = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        // Only the sending direction gets a 1-RTT key, so this fixture can protect such packets
        // but not open them.
        ASSERT_EQ(fnr_crypto_derive_keys(app_crypto_, kSecret.data(), kSecret.size(), FNR_CRYPTO_TX), 0);
        pc.crypto[FNR_ENC_LEV_INIT] = init_crypto_;
        pc.crypto[FNR_ENC_LEV_1RTT] = app_crypto_;

        conn_->transport_cbs.write_socket = fake_write;
        conn_->transport_cbs.write_mmsg = fake_mmsg;
    }

    // Paths go while the connection and the fake socket still exist, and the connection itself
    // goes last.
    void TearDown() override
    {
        fnr_conn_destroy_paths_list(conn_);
        fnr_crypto_destroy(init_crypto_);
        fnr_crypto_destroy(app_crypto_);
        g_sock = nullptr;
        TearDownConn();
    }

    // A new packet of `type` with one PING frame, on the send list.
    fnr_packet_out_t *ping_packet(uint32_t type)
    {
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // The caller may therefore receive nullptr.
        fnr_packet_out_t *po = write_ping_packet(conn_, type);
        EXPECT_NE(po, nullptr);
        return po;
    }

    // A packet carrying only an ACK frame (largest 0, one range).
    fnr_packet_out_t *ack_only_packet(uint32_t type)
    {
        fnr_packet_out_t *po = fnr_write_new_packet(conn_, type);
        EXPECT_NE(po, nullptr);
        const uint8_t ack[] = {0x02, 0x00, 0x00, 0x00, 0x00};
        // The offset must be taken before the size grows: if the header ends at 20, the ACK starts
        // at 20 and the packet ends at 25.
        po->po_ack_start = po->po_sz;
        memcpy(po->po_buf + po->po_sz, ack, sizeof(ack));
        po->po_sz += sizeof(ack);
        // Unlike a PING, an ACK alone does not oblige the peer to acknowledge the packet.
        po->po_frame_types |= 1ULL << FNR_FRAME_TYPE_ACK;
        return po;
    }

    // second_path: multipath on and path 1 beside path 0, active, with an SCID and a DCID of its
    // own waiting; nullptr (a failure recorded) when it could not be made.
    fnr_path_t *second_path()
    {
        fnr_cid_t s1 = make_cid(0x51, 1);
        fnr_cid_t d1 = make_cid(0xd1, 1);
        const bool cids = fnr_cid_set_add_path(&scids_, 1) == 0 && fnr_cid_set_add_path(&dcids_, 1) == 0 &&
                          fnr_cid_set_insert_cid(&scids_, &s1, FNR_CID_UNUSED, 8, 1) == 0 &&
                          fnr_cid_set_insert_cid(&dcids_, &d1, FNR_CID_UNUSED, 8, 1) == 0;
        EXPECT_TRUE(cids) << "the connection IDs of path 1";
        if (!cids) {
            return nullptr;
        }
        conn_->enable_multipath = 1;
        fnr_path_t *p1 = fnr_conn_create_path_inner(conn_, nullptr, nullptr, FNR_APP_PATH_STATUS_AVAILABLE, 1);
        EXPECT_NE(p1, nullptr);
        if (p1 != nullptr) {
            // The state is set directly, with no path validation exchange beforehand.
            fnr_path_set_state(p1, FNR_PATH_STATE_ACTIVE);
        }
        return p1;
    }

    // The list is circular and its head is not an element, so an empty list, whose head points to
    // itself, gives 0.
    size_t list_len(const fnr_list_head_t *l) const
    {
        size_t n = 0;
        for (const fnr_list_head_t *p = l->next; p != l; p = p->next) {
            n++;
        }
        return n;
    }

    // One sending pass with the batch functions. Scheduling comes before any sending, then probes,
    // lost packets and normal lists go in that order.
    void step_batch()
    {
        fnr_conn_schedule_all_packets(conn_);
        fnr_conn_send_probe_list_batch(conn_);
        fnr_conn_send_lost_list_batch(conn_);
        fnr_conn_send_normal_lists_batch(conn_);
    }

    // The same pass in the same order with the non-batch functions, so a test can run either on
    // the same setup.
    void step_plain()
    {
        fnr_conn_schedule_all_packets(conn_);
        fnr_conn_send_probe_list(conn_);
        fnr_conn_send_lost_list(conn_);
        fnr_conn_send_normal_lists(conn_);
    }

    // With NDEBUG defined this checks nothing. Of the paths, it looks only at path 0, not at one
    // made by second_path().
    void check_queue()
    {
#ifndef NDEBUG
        char why[256] = {0};
        EXPECT_EQ(fnr_send_queue_check_invariants(q_, why, sizeof(why)), 0) << why;
        EXPECT_EQ(fnr_path_check_lists(path_, why, sizeof(why)), 0) << why;
#endif
    }

    void make_server()
    {
        conn_->conn_type = FNR_CONN_TYPE_SERVER;
        conn_->conn_flag |= FNR_CONN_FLAG_SERVER_ACCEPT;
        // The peer's address now counts as unvalidated, the condition under which QUIC limits a
        // server to three times the bytes it has received.
        conn_->conn_flag &= ~FNR_CONN_FLAG_ADDR_VALIDATED;
        fnr_crypto_destroy(init_crypto_);
        init_crypto_ = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(init_crypto_, true, FNR_VERSION_IDX_V1,
                                                             dcids_.user_cid.cid_buf, dcids_.user_cid.cid_len),
                  0);
        // The slot still points to the object destroyed above, so it must be replaced before the
        // next send. The 1-RTT keys stay, as their derivation takes no side.
        conn_->pkt_crypto.crypto[FNR_ENC_LEV_INIT] = init_crypto_;
    }

    FakeSocket sock_;
    fnr_path_t *path_ = nullptr;
    std::vector<uint8_t> sched_state_;
    uint8_t enc_buf_[FNR_ENC_PKT_BUF_LEN];
    // The fixture owns both crypto objects; the connection's key slots only borrow them.
    fnr_crypto_t *init_crypto_ = nullptr;
    fnr_crypto_t *app_crypto_ = nullptr;
};

} // namespace
