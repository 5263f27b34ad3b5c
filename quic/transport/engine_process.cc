// Packet intake, stateless resets and the engine's main logic (see engine_process.h).
//
// Queue bookkeeping. FNR_CONN_FLAG_TICKING means "in the active queue, or held by a running
// pass": a pass takes the connection out of the heap but keeps the flag while it processes and
// sends it, so that nothing pushes it anywhere meanwhile (the membership functions do nothing
// for a flagged connection) and fnr_conn_destroy only marks it CLOSED. When the run ends the
// connection is taken out of both heaps (removal checks the element, so a connection that is not
// there is left alone), loses both flags and is pushed onto the wake-up queue keyed by its
// current earliest timer, or destroyed. A connection is thus never in two heaps, and a waiting
// connection never keeps a key older than its timers.
#include "quic/transport/engine_process.h"

#include <algorithm>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/multipath/path.h"
#include "quic/multipath/reinjection.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_create.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/conn_token.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stateless_reset.h"
#include "quic/transport/stream.h"
#include "quic/transport/timer.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls.h"

namespace {

constexpr uint64_t kErrInternal = 0x1;
constexpr uint64_t kErrFrameEncoding = 0x7;
constexpr uint32_t kReinjModeTick = 0x4;

bool has(const fnr_conn_t *conn, uint64_t flag) { return (conn->conn_flag & flag) != 0; }
void clear(fnr_conn_t *conn, uint64_t flag) { conn->conn_flag &= ~flag; }

uint32_t read_u32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Records a local failure found by the engine (first error wins; the next step closes).
void engine_raise(fnr_conn_t *conn, uint64_t code) { (void)fnr_conn_raise_error(conn, code); }

// Takes the connection out of whichever heap holds it and drops both queue flags.
void leave_queues(fnr_engine_t *engine, fnr_conn_t *conn)
{
    fnr_conns_pq_remove(engine->conns_active_pq, conn);
    fnr_conns_pq_remove(engine->conns_wakeup_pq, conn);
    clear(conn, FNR_CONN_FLAG_TICKING | FNR_CONN_FLAG_WAIT_WAKEUP);
}

// After a run: the connection waits keyed by its next wake-up. A push that fails leaves it in no
// queue, where nothing would ever run or free it: it is marked failed and, when destruction is
// allowed, destroyed at once. A connection whose turn ended on its send budget with packets
// waiting goes back to the active queue instead, behind every connection already there (its key
// is the latest), and sends the rest in its next turn.
void park_after_run(fnr_engine_t *engine, fnr_conn_t *conn)
{
    if (conn->turn_spent != 0 && conn->conn_state != FNR_CONN_STATE_CLOSED && conn->next_tick_time != 0) {
        conn->turn_spent = 0;
        if (fnr_engine_add_active_queue(engine, conn) == 0) {
            return;
        }
    }
    if (fnr_engine_add_wakeup_queue(engine, conn) == 0) {
        return;
    }
    fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conns_pq_push error|conn:%p|", conn);
    engine_raise(conn, kErrInternal);
    if ((engine->eng_flags & FNR_ENG_FLAG_NO_DESTROY) == 0) {
        fnr_conn_destroy(conn);
    }
}

bool level_ready(const fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    return conn->tls != nullptr && fnr_tls_is_key_ready(conn->tls, level, 0);
}

// One replay step: the queues of packets that waited for their keys, 1-RTT (after the
// handshake), 0-RTT, Handshake. Returns false when the connection has an error afterwards.
bool replay_undecrypted(fnr_conn_t *conn)
{
    static constexpr fnr_encrypt_level_t kOrder[] = {FNR_ENC_LEV_1RTT, FNR_ENC_LEV_0RTT, FNR_ENC_LEV_HSK};
    for (fnr_encrypt_level_t level : kOrder) {
        if (level == FNR_ENC_LEV_1RTT && !has(conn, FNR_CONN_FLAG_HSK_DONE)) {
            continue;
        }
        if (conn->undecrypt_count[level] == 0 || !level_ready(conn, level)) {
            continue;
        }
        const int ret = fnr_conn_process_undecrypt_packet_in(conn, level);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_process_undecrypt_packet_in error|ret:%d|level:%d|", ret,
                    static_cast<int>(level));
        }
    }
    return !has(conn, FNR_CONN_FLAG_ERROR);
}

// Write notices to the streams and datagrams waiting to write.
void notify_write_streams(fnr_conn_t *conn)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    if (q != nullptr && !fnr_send_queue_can_write(q)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_send_queue_can_write false|");
        return;
    }
    if (q != nullptr && q->sndq_full) {
        const uint64_t used = std::min(q->sndq_packets_used, q->sndq_max_packets);
        if (q->sndq_max_packets - used < q->sndq_max_packets / 10) {
            return;
        }
        q->sndq_full = 0;
        fnr_process_write_streams(conn);
        fnr_datagram_notify_write(conn);
        return;
    }
    fnr_process_write_streams(conn);
    if (has(conn, FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT)) {
        clear(conn, FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT);
        fnr_datagram_notify_write(conn);
    }
}

// Stream and datagram notices once 1-RTT data may flow.
void notify_streams(fnr_conn_t *conn)
{
    fnr_process_read_streams(conn);
    notify_write_streams(conn);
}

// Whether every packet built so far has left: nothing waits in the queue's send list or on a
// path's send list for the windows or the pacer.
bool all_built_sent(fnr_conn_t *conn)
{
    if (!fnr_list_empty(&conn->conn_send_queue->send_list)) {
        return false;
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (!fnr_list_empty(fnr_path_list(path, FNR_PATH_LIST_SEND))) {
            return false;
        }
    }
    return true;
}

// A connection closed with nothing established (conn_close.cc: a server connection refused at
// its first Initial, a client that has heard nothing from its server) ends once its
// CONNECTION_CLOSE has left, without a closing period (RFC 9000 10.2): a flood of refused
// attempts holds no connection, and a client's application hears of its given-up attempt at
// once. A client whose copy of the refusal was lost sends its Initial again and is refused again.
void end_with_close(fnr_conn_t *conn)
{
    if (conn->ends_with_close == 0 || conn->conn_state != FNR_CONN_STATE_CLOSING || conn->conn_close_count == 0 ||
        conn->conn_send_queue == nullptr) {
        return;
    }
    const fnr_send_queue_t *q = conn->conn_send_queue;
    bool all_left = fnr_list_empty(&q->send_list) && fnr_list_empty(&q->high_pri_list) && fnr_list_empty(&q->lost_list) &&
                fnr_list_empty(&q->pto_probe_list);
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        for (uint32_t i = 0; i < FNR_PATH_LIST_N; i++) {
            all_left = all_left && fnr_list_empty(fnr_path_list(path, i));
        }
    }
    if (all_left) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|connection with nothing established ends with its close|");
        conn->conn_state = FNR_CONN_STATE_CLOSED;
    }
}

// The end of a connection's turn, once what it had to send has left. A connection the peer ended
// (its CONNECTION_CLOSE or a stateless reset) is over for the application now, in the turn that
// took the end and sent the one CONNECTION_CLOSE that may answer it, not when draining ends:
// draining lasts three PTOs, which an RTT estimate inflated by a loaded host's scheduling delays
// stretches to seconds, and nothing in it needs the application. The connection stays, sending
// nothing, only to absorb what the peer still sends, and is freed when the period is over.
void after_send(fnr_conn_t *conn)
{
    end_with_close(conn);
    if (conn->conn_state == FNR_CONN_STATE_DRAINING) {
        fnr_conn_end_for_application(conn);
    }
}

// Whether the streams may write again in this step: all they built left, something waits to
// write and the windows have room for it.
bool may_write_more(fnr_conn_t *conn)
{
    return conn->conn_state != FNR_CONN_STATE_CLOSED && has(conn, FNR_CONN_FLAG_CAN_SEND_1RTT) &&
           !has(conn, FNR_CONN_FLAG_ERROR) && conn->conn_send_queue != nullptr &&
           !fnr_list_empty(&conn->conn_write_streams) && all_built_sent(conn) && fnr_conn_stream_send_room(conn) != 0;
}

void check_mp_ready(fnr_conn_t *conn)
{
    if (conn->enable_multipath && has(conn, FNR_CONN_FLAG_MP_WAIT_MP_READY)) {
        uint64_t path_id = 0;
        if (fnr_conn_find_available_path_id(conn, &path_id) == 0) {
            clear(conn, FNR_CONN_FLAG_MP_WAIT_MP_READY);
            conn->conn_flag |= FNR_CONN_FLAG_MP_READY_NOTIFY;
        }
    }
    if (has(conn, FNR_CONN_FLAG_MP_READY_NOTIFY)) {
        clear(conn, FNR_CONN_FLAG_MP_READY_NOTIFY);
        if (conn->transport_cbs.ready_to_create_path_notify != nullptr && conn->scid_set != nullptr) {
            conn->transport_cbs.ready_to_create_path_notify(&conn->scid_set->user_cid, conn->user_data);
        }
    }
}

// Pending ACK frames of every path.
int write_pending_acks(fnr_conn_t *conn)
{
    fnr_ack_writer_path_t views[16];   // one per receive-state slot of the connection
    fnr_ack_writer_path_t *ptrs[16];
    size_t n = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (n == 16) {
            break;
        }
        if (path->state == FNR_PATH_STATE_CLOSED || fnr_conn_ack_writer_path(conn, path, &views[n]) != 0) {
            continue;
        }
        ptrs[n] = &views[n];
        n++;
    }
    if (n == 0) {
        return 0;
    }
    return fnr_write_ack_or_mp_ack_or_ext_ack_to_packets(conn, ptrs, n);
}

// Free packet records a quiet connection keeps for its next burst; more go back to the heap.
constexpr uint64_t kFreeRecordsKept = 64;

// After a peak the surplus free records go, once nothing is queued or in flight (the paths' last
// PATH_RESPONSE marks go with them: their records may be among those freed).
void trim_packet_records(fnr_conn_t *conn)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    if (q == nullptr || q->sndq_packets_used != 0 || q->sndq_packets_free <= kFreeRecordsKept) {
        return;
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        path->response_po = nullptr;
    }
    const uint64_t freed = fnr_send_queue_trim_free(q, kFreeRecordsKept);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|free packet records given back|%ui|", freed);
}

// What the intake does with a datagram no connection claims.
enum class unknown_action { reset, create, discard, negotiate };

// A long header whose two length-prefixed connection IDs (any length up to 255) lie inside the
// datagram.
bool long_header_ids_fit(const uint8_t *buf, size_t size)
{
    if (size < 7 || (buf[0] & 0x80) == 0) {
        return false;
    }
    const size_t dlen = buf[5];
    return 7 + dlen <= size && 7 + dlen + buf[6 + dlen] <= size;
}

unknown_action classify_unknown(fnr_engine_t *engine, const uint8_t *buf, size_t size, bool have_addrs)
{
    if ((buf[0] & 0x80) == 0) {
        return unknown_action::reset;
    }
    if (engine->eng_type != FNR_ENGINE_SERVER || size < 5) {
        return unknown_action::reset;
    }
    const uint32_t version = read_u32(buf + 1);
    if (version == 0) {
        // Version Negotiation is never sent to a server; nothing to answer.
        return unknown_action::discard;
    }
    // A client's first flight travels in datagrams of at least 1200 bytes; anything smaller
    // claiming to start a connection is discarded without state or answer (RFC 9000 14.1, 6).
    if (fnr_packet_version_index(version) == FNR_VERSION_IDX_NONE) {
        if (size < FNR_MIN_INITIAL_DATAGRAM) {
            return unknown_action::discard;
        }
        // Answered with Version Negotiation, without a connection: nothing stays behind for a
        // datagram whose source may be forged.
        return have_addrs ? unknown_action::negotiate : unknown_action::discard;
    }
    const uint32_t type = (buf[0] >> 4) & 0x3;
    if (type == FNR_PTYPE_INIT) {
        if (size < FNR_MIN_INITIAL_DATAGRAM || !have_addrs) {
            return unknown_action::discard;
        }
        return unknown_action::create;
    }
    if (type == FNR_PTYPE_0RTT) {
        // 0-RTT alone never creates a connection: it waits for an Initial that may never come.
        return unknown_action::discard;
    }
    return unknown_action::reset;
}

// A rebinding PATH_CHALLENGE to the candidate address, within three times what came from there
// (RFC 9000 8.2.1, 9.3): the address is not validated, so a forged source draws no more than
// that; a datagram too small to allow even an unpadded challenge waits for the next one.
void challenge_rebinding_addr(fnr_engine_t *engine, fnr_conn_t *conn, fnr_path_t *path)
{
    const uint64_t allowed = 3 * path->rebinding_bytes_recvd;
    const uint64_t left = allowed > path->rebinding_bytes_sent ? allowed - path->rebinding_bytes_sent : 0;
    if (left == 0) {
        return;
    }
    size_t sent = 0;
    const size_t cap = left < FNR_MIN_INITIAL_DATAGRAM ? static_cast<size_t>(left) : 0;
    const int ret = fnr_conn_send_path_challenge(conn, path, cap, &sent);
    if (ret == FNR_ELIMIT) {
        fnr_log(FNR_LOG_INFO, conn->log, "|REBINDING|path:%ui|challenge waits for the amplification limit|left:%ui|",
                path->path_id, left);
        return;
    }
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|REBINDING|fnr_conn_send_path_challenge error|conn:%p|path:%ui|ret:%d|", conn,
                path->path_id, ret);
        path->rebinding_addrlen = 0;
        return;
    }
    path->rebinding_bytes_sent += sent;
    path->rebinding_challenged = 1;
    // The latest challenge is the one a response answers.
    path->rebinding_small_challenge = sent < FNR_MIN_INITIAL_DATAGRAM ? 1 : 0;
    fnr_log(FNR_LOG_INFO, conn->log, "|REBINDING|path:%ui|send PATH_CHALLENGE|addr:%s|size:%uz|", path->path_id,
            fnr_peer_addr_str(engine, reinterpret_cast<const struct sockaddr *>(path->rebinding_addr),
                              path->rebinding_addrlen),
            sent);
}

// Whether an application-data ACK is due on any path of the connection.
bool app_ack_due(const fnr_conn_t *conn)
{
    uint64_t mask = 0;
    for (uint32_t i = 0; i < FNR_CONN_MAX_PATHS_ACK; ++i) {
        mask |= fnr_conn_ack_flag_bit(i, FNR_PNS_APP_DATA);
    }
    return (conn->ack_flag & mask) != 0;
}

// The PATH_RESPONSE to a challenge that came from the rebinding address goes back there (RFC
// 9000 8.2.2) within the address's budget of three times what came from it: padded toward 1200
// bytes, but leaving half the budget for our own challenge while that has not gone out. A
// budget too small for even the unpadded answer drops it; the peer repeats its challenge.
void answer_rebinding_challenge(fnr_conn_t *conn, fnr_path_t *path)
{
    if (!path->rebinding_response_due) {
        return;
    }
    path->rebinding_response_due = 0;
    const uint64_t allowed = 3 * path->rebinding_bytes_recvd;
    const uint64_t left = allowed > path->rebinding_bytes_sent ? allowed - path->rebinding_bytes_sent : 0;
    const uint64_t share = path->rebinding_challenged ? left : left / 2;
    size_t sent = 0;
    int ret = FNR_ELIMIT;
    if (share >= 2 * FNR_MIN_INITIAL_DATAGRAM) {
        ret = fnr_conn_send_path_response(conn, path, path->rebinding_response_data, 0, &sent);
    } else if (share > 0) {
        const size_t cap = static_cast<size_t>(std::min<uint64_t>(share, FNR_MIN_INITIAL_DATAGRAM));
        ret = fnr_conn_send_path_response(conn, path, path->rebinding_response_data, cap, &sent);
    }
    if (ret == FNR_ELIMIT && share < left) {
        const size_t cap = static_cast<size_t>(std::min<uint64_t>(left, FNR_MIN_INITIAL_DATAGRAM));
        ret = fnr_conn_send_path_response(conn, path, path->rebinding_response_data, cap, &sent);
    }
    if (ret != 0) {
        fnr_log(FNR_LOG_INFO, conn->log, "|REBINDING|path:%ui|PATH_RESPONSE not sent|left:%ui|ret:%d|", path->path_id,
                left, ret);
        return;
    }
    path->rebinding_bytes_sent += sent;
    fnr_log(FNR_LOG_INFO, conn->log, "|REBINDING|path:%ui|send PATH_RESPONSE to the new address|size:%uz|",
            path->path_id, sent);
}

// Intake step: follow a server connection's peer to a new address. Runs only after the datagram
// authenticated, so a spoofed datagram carrying a known DCID draws no PATH_CHALLENGE. The first
// datagram from an address no path has records it and challenges it; the first matching
// PATH_RESPONSE then moves the path there (fnr_process_path_response_frame).
void follow_rebinding(fnr_engine_t *engine, fnr_conn_t *conn, const fnr_cid_t *dcid, const struct sockaddr *peer_addr,
                      uint32_t peer_addrlen, uint64_t recv_time, size_t size)
{
    if (engine->eng_type != FNR_ENGINE_SERVER || !has(conn, FNR_CONN_FLAG_SERVER_ACCEPT) || peer_addr == nullptr ||
        peer_addrlen == 0 || !fnr_conn_last_dgram_authenticated(conn)) {
        return;
    }
    if (fnr_conn_has_path_with_addr(conn, peer_addr)) {
        return;
    }
    fnr_path_t *path = fnr_conn_find_path_by_scid(conn, dcid);
    if (path == nullptr || path->state != FNR_PATH_STATE_ACTIVE || path->send_ctl == nullptr) {
        return;
    }
    fnr_timer_manager_t *timers = &path->send_ctl->ctl_timer_manager;
    if (path->rebinding_addrlen != 0 || fnr_timer_is_set(timers, FNR_TIMER_NAT_REBINDING)) {
        if (path->rebinding_addrlen != 0 && fnr_path_sockaddr_equal(path->rebinding_addr, peer_addr)) {
            path->rebinding_bytes_recvd += size;
            if (!path->rebinding_pending) {
                path->rebinding_pending = 1;
                fnr_log(FNR_LOG_INFO, conn->log, "|REBINDING|path:%ui|recv_addr = rebinding_addr|check PATH_RESPONSE|",
                        path->path_id);
            }
            answer_rebinding_challenge(conn, path);
            if (!path->rebinding_challenged) {
                challenge_rebinding_addr(engine, conn, path);
            }
        }
        path->rebinding_response_due = 0;
        return;
    }
    if (peer_addrlen > FNR_PATH_ADDR_MAX) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|REBINDING|peer addr too large|addr_len:%d|", static_cast<int>(peer_addrlen));
        return;
    }
    memcpy(path->rebinding_addr, peer_addr, peer_addrlen);
    path->rebinding_addrlen = peer_addrlen;
    path->rebinding_bytes_recvd = size;
    path->rebinding_bytes_sent = 0;
    path->rebinding_challenged = 0;
    path->rebinding_pending = 0;
    // The candidate expires after 3 x the largest PTO, answered or not.
    fnr_timer_set(timers, FNR_TIMER_NAT_REBINDING, recv_time, 3 * fnr_conn_get_max_pto(conn));
    answer_rebinding_challenge(conn, path);
    challenge_rebinding_addr(engine, conn, path);
    if (path->rebinding_addrlen != 0 && path->rebinding_challenged) {
        path->rebinding_count++;
    }
}

// Version Negotiation for a datagram of an unknown version, written and sent without a
// connection: its DCID is the client's SCID, its SCID the client's DCID (RFC 9000 17.2.1), and it
// lists the configured versions. It goes out through conn_send_packet_before_accept with the
// packet user data, as a connection not yet accepted would send it; it is never larger than the
// datagram (at least 1200 bytes) that provoked it. The IDs are the datagram's own, up to 255
// bytes each: a version this end does not know may use longer ones than version 1 allows
// (RFC 8999 5.1), and its client still deserves the answer. Always -608.
int negotiate_version(fnr_engine_t *engine, const uint8_t *dgram, const struct sockaddr *peer_addr,
                      uint32_t peer_addrlen, void *user_data)
{
    fnr_send_before_accept_pt send = engine->transport_cbs.conn_send_packet_before_accept;
    if (send == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|version negotiation|conn_send_packet_before_accept NULL|");
        return FNR_ENOCONN;
    }
    const fnr_engine_config_t *cfg = engine->config;
    // The caller checked that both IDs lie inside the datagram (long_header_ids_fit).
    const size_t dcid_len = dgram[5];
    const uint8_t *dcid = dgram + 6;
    const size_t scid_len = dgram[6 + dcid_len];
    const uint8_t *scid = dgram + 7 + dcid_len;
    uint8_t buf[7 + 2 * 255 + 4 * FNR_MAX_VERSION_COUNT];
    const int n = fnr_packet_write_version_negotiation_ids(buf, sizeof(buf), scid, scid_len, dcid, dcid_len,
                                                           cfg->versions,
                                                           std::min<size_t>(cfg->version_count, FNR_MAX_VERSION_COUNT));
    if (n < 0) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|send version negotiation error|ret:%d|", n);
        return FNR_ENOCONN;
    }
    if (send(buf, static_cast<size_t>(n), peer_addr, peer_addrlen, user_data) != n) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|send version negotiation error|");
        return FNR_ENOCONN;
    }
    fnr_log(FNR_LOG_INFO, engine->log, "|<==|version negotiation|size:%d|", n);
    return FNR_ENOCONN;
}

// The reset answer of the intake for a datagram no connection claims. Always -608.
int answer_unknown(fnr_engine_t *engine, const fnr_cid_t *dcid, const uint8_t *buf, size_t size,
                   const struct sockaddr *local_addr, uint32_t local_addrlen, const struct sockaddr *peer_addr,
                   uint32_t peer_addrlen, uint64_t recv_time, void *user_data)
{
    (void)buf;
    // Too small to be answered (the answer must be smaller than what provoked it and at least
    // 21 bytes): do not spend the peer's allowance.
    if (size < 2 || size - 2 < FNR_STATELESS_RESET_MIN_LEN) {
        return FNR_ENOCONN;
    }
    if (fnr_engine_schedule_reset(engine, peer_addr, peer_addrlen, recv_time) != 0) {
        return FNR_ENOCONN;
    }
    char cid_hex[FNR_CID_STR_BUF_LEN];
    fnr_cid_str_write(dcid, cid_hex, sizeof(cid_hex));
    // A client logs this at report level whatever its level; a server at stats level, which
    // only passes above warn.
    const uint32_t level = engine->eng_type == FNR_ENGINE_CLIENT ? FNR_LOG_REPORT : FNR_LOG_STATS;
    fnr_log_write(engine->log, fnr_log_level_to_type(level), __func__,
                  "|fail to find connection, send reset|size:%uz|scid:%s|recv_time:%ui|peer_addr:%s|local_addr:%s",
                  size, cid_hex, recv_time, fnr_peer_addr_str(engine, peer_addr, peer_addrlen),
                  fnr_local_addr_str(engine, local_addr, local_addrlen));
    const int ret = fnr_engine_send_reset(engine, dcid, peer_addr, peer_addrlen, local_addr, local_addrlen, size,
                                          user_data);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|fail to send reset|");
    }
    return FNR_ENOCONN;
}

// RFC 9000 10.3.1: a datagram for a known connection of which no packet opened may still be a
// stateless reset (a peer that lost its state may put any connection ID first). True when its
// last 16 bytes are the token of an ID the connection uses and the reset was taken.
bool took_stateless_reset(fnr_conn_t *conn, const uint8_t *buf, size_t size)
{
    if ((buf[0] & 0x80) != 0 || size < FNR_STATELESS_RESET_MIN_LEN || fnr_conn_last_dgram_authenticated(conn) ||
        conn->conn_state >= FNR_CONN_STATE_DRAINING) {
        return false;
    }
    return fnr_conn_handle_stateless_reset(conn, buf + size - FNR_RESET_TOKEN_LEN) == 0 &&
           conn->conn_state == FNR_CONN_STATE_DRAINING;
}

}  // namespace

// ---- packet intake ---------------------------------------------------------------------------

int fnr_engine_packet_process(fnr_engine_t *engine, const unsigned char *packet_in_buf, size_t packet_in_size,
                              const struct sockaddr *local_addr, uint32_t local_addrlen,
                              const struct sockaddr *peer_addr, uint32_t peer_addrlen, uint64_t recv_time,
                              void *user_data)
{
    if (engine == nullptr || packet_in_buf == nullptr || packet_in_size == 0) {
        return FNR_ECID;
    }
    const bool recv_now = recv_time == FNR_RECV_TIME_NOW;
    if (recv_now) {
        recv_time = fnr_clock_now();  // a literal 0 would put every deadline derived from it in the past
    }
    fnr_cid_t dcid{};
    fnr_cid_t scid{};
    if (fnr_packet_parse_cid(&dcid, &scid, fnr_engine_config_get_cid_len(engine), packet_in_buf, packet_in_size) !=
        0) {
        // IDs longer than 20 bytes: no connection of this end has them, but a long header of a
        // version it does not know is still answered with Version Negotiation.
        const bool have_addrs = local_addr != nullptr && local_addrlen != 0 && peer_addr != nullptr && peer_addrlen != 0;
        if (long_header_ids_fit(packet_in_buf, packet_in_size) &&
            classify_unknown(engine, packet_in_buf, packet_in_size, have_addrs) == unknown_action::negotiate) {
            return negotiate_version(engine, packet_in_buf, peer_addr, peer_addrlen, user_data);
        }
        fnr_log(FNR_LOG_DEBUG, engine->log, "|fnr_packet_parse_cid error|size:%uz|", packet_in_size);
        return FNR_ECID;
    }

    int ret = 0;
    bool created = false;
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, &dcid);
    if (conn == nullptr) {
        const bool have_addrs = local_addr != nullptr && local_addrlen != 0 && peer_addr != nullptr && peer_addrlen != 0;
        const unknown_action action = classify_unknown(engine, packet_in_buf, packet_in_size, have_addrs);
        if ((packet_in_buf[0] & 0x80) == 0) {
            fnr_conn_t *reset_conn = nullptr;
            const int sr = fnr_engine_handle_stateless_reset(engine, packet_in_buf, packet_in_size, recv_time,
                                                             &reset_conn);
            if (sr == 0 && reset_conn != nullptr) {
                conn = reset_conn;
                goto queue;  // the connection took the reset: nothing to process
            }
            if (reset_conn != nullptr) {
                conn = reset_conn;  // token matched, reset refused: the datagram is an ordinary one
            } else {
                fnr_log(FNR_LOG_DEBUG, engine->log, "|not a stateless reset pkt, will try send stateless reset pkt");
            }
        }
        if (conn == nullptr) {
            switch (action) {
            case unknown_action::discard:
                fnr_log(FNR_LOG_DEBUG, engine->log, "|discard datagram without connection|size:%uz|",
                        packet_in_size);
                return FNR_ENOCONN;
            case unknown_action::reset:
                return answer_unknown(engine, &dcid, packet_in_buf, packet_in_size, local_addr, local_addrlen,
                                      peer_addr, peer_addrlen, recv_time, user_data);
            case unknown_action::negotiate:
                return negotiate_version(engine, packet_in_buf, peer_addr, peer_addrlen, user_data);
            case unknown_action::create: {
                // Under a Retry a tokenless first Initial is answered from the datagram alone:
                // only a client that receives at its address costs a connection.
                const fnr_first_initial_t first = fnr_engine_retry_first_initial(
                    engine, packet_in_buf, packet_in_size, &dcid, &scid, peer_addr, peer_addrlen, user_data);
                if (first == FNR_FIRST_INITIAL_RETRIED) {
                    return FNR_ENOCONN;
                }
                if (engine->transport_cbs.first_initial_admit != nullptr &&
                    engine->transport_cbs.first_initial_admit(engine, peer_addr, peer_addrlen, user_data) != 0) {
                    fnr_log(FNR_LOG_DEBUG, engine->log, "|first initial not admitted|size:%uz|", packet_in_size);
                    return FNR_ENOCONN;
                }
                created = true;
                conn = fnr_conn_server_create(engine, local_addr, local_addrlen, peer_addr, peer_addrlen, &scid, &dcid,
                                              &engine->default_conn_settings, user_data);
                if (conn == nullptr) {
                    fnr_log(FNR_LOG_ERROR, engine->log, "|fail to create connection|");
                    return FNR_ESERVER_CONN;
                }
                conn->retry_declined = first == FNR_FIRST_INITIAL_DECLINED ? 1 : 0;
                break;
            }
            }
        }
    }

    fnr_log(FNR_LOG_INFO, conn->log, "|==>|conn:%p|size:%uz|state:%s|recv_time:%ui|", conn, packet_in_size,
            fnr_conn_state_to_str(conn->conn_state), recv_time);
    if (conn->local_addrlen == 0 && local_addr != nullptr && local_addrlen != 0) {
        if (local_addrlen > FNR_CONN_ADDR_MAX) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|local addr too large|addr_len:%d|", static_cast<int>(local_addrlen));
        } else {
            memcpy(conn->local_addr, local_addr, local_addrlen);
            conn->local_addrlen = local_addrlen;
        }
    }

    conn->dgram_peer_addr = peer_addr;
    conn->dgram_peer_addrlen = peer_addr != nullptr ? peer_addrlen : 0;
    conn->dgram_in_now = recv_now ? recv_time : 0;
    ret = fnr_conn_process_packet(conn, packet_in_buf, packet_in_size, recv_time);
    conn->dgram_peer_addr = nullptr;
    conn->dgram_peer_addrlen = 0;
    conn->dgram_in_now = 0;
    if (created && !fnr_conn_last_dgram_authenticated(conn) && !has(conn, FNR_CONN_FLAG_ERROR)) {
        // The first Initial did not open (forged, damaged, or answered with a Retry, whose token
        // carries what the next Initial needs): nothing of it stays. A connection the application
        // refused keeps its error and closes normally, telling the client.
        fnr_log(FNR_LOG_DEBUG, engine->log, "|first initial did not open, connection dropped|ret:%d|", ret);
        leave_queues(engine, conn);   // just made here: no running pass holds it
        fnr_conn_destroy(conn);
        return FNR_ENOCONN;
    }
    if (ret == 0 && took_stateless_reset(conn, packet_in_buf, packet_in_size)) {
        goto queue;
    }
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fail to process packets|conn:%p|ret:%d|", conn, ret);
        engine_raise(conn, kErrFrameEncoding);
        if (has(conn, FNR_CONN_FLAG_REFUSED)) {
            // The refused Initial's datagram still counts toward what may be sent back (RFC
            // 9000 8.1): the refusal leaves now, not after the client's next attempt.
            fnr_conn_process_packet_recved_path(conn, &dcid, packet_in_size, recv_time);
        }
    } else {
        bool path_ok = true;
        if (conn->conn_type == FNR_CONN_TYPE_SERVER && has(conn, FNR_CONN_FLAG_RECV_NEW_PATH)) {
            clear(conn, FNR_CONN_FLAG_RECV_NEW_PATH);
            fnr_path_t *path = fnr_conn_find_path_by_scid(conn, &dcid);
            const uint64_t path_id = path != nullptr ? path->path_id : dcid.path_id;
            const int pret = fnr_conn_server_init_path_addr(conn, path_id, local_addr, local_addrlen, peer_addr,
                                                            peer_addrlen);
            if (pret != 0) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_update_path_addr error|conn:%p|ret:%d|path:%ui|", conn,
                        pret, path_id);
                ret = pret;
                path_ok = false;
            }
        }
        if (path_ok) {
            fnr_conn_process_packet_recved_path(conn, &dcid, packet_in_size, recv_time);
            if (fnr_conn_last_dgram_authenticated(conn)) {
                follow_rebinding(engine, conn, &dcid, peer_addr, peer_addrlen, recv_time, packet_in_size);
                // Only a packet that was processed keeps the connection alive, and the first
                // ack-eliciting packet sent after it restarts the period again (RFC 9000 10.1).
                fnr_conn_restart_idle_timer(conn, recv_time);
                conn->idle_rearm_on_send = 1;
            }
        }
    }

queue:
    fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conns_pq_push error|conn:%p|", conn);
        engine_raise(conn, kErrInternal);
        fnr_conn_destroy(conn);
        return FNR_EQUEUE;
    }

    conn->packets_since_tick++;
    if (app_ack_due(conn) && !has(conn, FNR_CONN_FLAG_ERROR) && (engine->eng_flags & FNR_ENG_FLAG_NO_DESTROY) == 0 &&
        (engine->eng_flags & FNR_ENG_FLAG_RUNNING) == 0) {
        // An ACK is due (every second ack-eliciting packet, RFC 9000 13.2.2): it goes out now,
        // not after the rest of a batch of datagrams read at once, which would leave a sender
        // one ACK per batch however large the batch.
        fnr_engine_conn_logic(engine, conn);
        return ret;
    }
    if (conn->packets_since_tick <= FNR_PACKETS_SINCE_TICK_MAX && !has(conn, FNR_CONN_FLAG_ERROR) &&
        !has(conn, FNR_CONN_FLAG_NEED_RUN)) {
        return ret;
    }
    if ((engine->eng_flags & FNR_ENG_FLAG_NO_DESTROY) == 0) {
        fnr_engine_main_logic_deferred(engine);
        if (fnr_engine_find_conn_by_scid(engine, &dcid) == nullptr) {
            return FNR_ENOCONN;
        }
    }
    return ret;
}

// ---- stateless resets ------------------------------------------------------------------------

int fnr_engine_handle_stateless_reset(fnr_engine_t *engine, const uint8_t *buf, size_t size, uint64_t recv_time,
                                      fnr_conn_t **conn)
{
    (void)recv_time;
    if (engine == nullptr || buf == nullptr || conn == nullptr) {
        return FNR_EPARAM;
    }
    *conn = nullptr;
    if (size < FNR_STATELESS_RESET_MIN_LEN || (buf[0] & 0x80) != 0) {
        fnr_log(FNR_LOG_DEBUG, engine->log, "|not a stateless reset pkt");
        return FNR_ECID;
    }
    const uint8_t *token = buf + size - FNR_RESET_TOKEN_LEN;
    fnr_conn_t *c = fnr_find_conns_hash(engine->conns_hash_sr_token, token, FNR_RESET_TOKEN_LEN);
    if (c == nullptr) {
        // The candidate token is not logged: it may be a live peer's token.
        fnr_log(FNR_LOG_DEBUG, engine->log, "|can't find conn with sr|");
        return 1;
    }
    *conn = c;
    const int ret = fnr_conn_handle_stateless_reset(c, token);
    if (ret == 0) {
        return 0;
    }
    fnr_log(FNR_LOG_ERROR, c->log, "|sr token state mismatch|");
    return FNR_EDUP;
}

int fnr_engine_handle_stateless_reset_api(fnr_engine_t *engine, const uint8_t *buf, size_t size, uint64_t recv_time,
                                          fnr_conn_t **conn)
{
    return fnr_engine_handle_stateless_reset(engine, buf, size, recv_time, conn);
}

uint32_t fnr_murmurhash2(const uint8_t *data, size_t len, uint32_t seed)
{
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    while (len >= 4) {
        uint32_t k = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                     (uint32_t{data[3]} << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= uint32_t{data[2]} << 16;
        [[fallthrough]];
    case 2:
        h ^= uint32_t{data[1]} << 8;
        [[fallthrough]];
    case 1:
        h ^= uint32_t{data[0]};
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

int fnr_engine_schedule_reset(fnr_engine_t *engine, const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                              uint64_t recv_time)
{
    if (engine == nullptr || peer_addr == nullptr || peer_addrlen == 0) {
        return -1;
    }
    if (recv_time > engine->reset_sent_cnt_cleared &&
        recv_time - engine->reset_sent_cnt_cleared > FNR_RESET_CNT_WINDOW_US) {
        memset(engine->reset_sent_cnt, 0, sizeof(engine->reset_sent_cnt));
        engine->reset_sent_cnt_cleared = recv_time;
    }
    const uint32_t hash = fnr_murmurhash2(reinterpret_cast<const uint8_t *>(peer_addr), peer_addrlen, 0);
    uint8_t &cnt = engine->reset_sent_cnt[hash & (FNR_RESET_CNT_SLOTS - 1)];
    fnr_log(FNR_LOG_DEBUG, engine->log, "|hash:%ud|cnt:%ud|", hash, static_cast<uint32_t>(cnt));
    if (cnt >= FNR_RESET_CNT_MAX) {
        return -1;
    }
    cnt++;
    return 0;
}

int fnr_engine_send_reset(fnr_engine_t *engine, const fnr_cid_t *dcid, const struct sockaddr *peer_addr,
                          socklen_t peer_addrlen, const struct sockaddr *local_addr, socklen_t local_addrlen,
                          size_t size, void *user_data)
{
    if (engine == nullptr || dcid == nullptr) {
        return FNR_EPARAM;
    }
    if (size < 2 || size - 2 < FNR_STATELESS_RESET_MIN_LEN) {
        return 0;
    }
    const size_t len = std::min<size_t>(size - 2, FNR_STATELESS_RESET_MAX_SEND);
    uint8_t buf[FNR_STATELESS_RESET_MAX_SEND];
    const fnr_engine_config_t *c = engine->config;
    const int gen = fnr_packet_gen_stateless_reset(dcid, buf, c->reset_token_key, c->reset_token_key_len, len,
                                                   engine->rand_generator);
    if (gen < 0) {
        return gen;
    }
    if (engine->transport_cbs.stateless_reset != nullptr) {
        const ssize_t sent = engine->transport_cbs.stateless_reset(buf, len, peer_addr, peer_addrlen, local_addr,
                                                                   local_addrlen, user_data);
        if (sent < 0) {
            return static_cast<int>(sent);
        }
    }
    fnr_log(FNR_LOG_INFO, engine->log, "|<==|fnr_engine_send_reset ok|size:%d|", static_cast<int>(len));
    return 0;
}

// ---- main logic ------------------------------------------------------------------------------

uint64_t fnr_engine_wakeup_after(fnr_engine_t *engine)
{
    fnr_pq_conn_elem_t *top = fnr_conns_pq_top(engine->conns_wakeup_pq);
    if (top == nullptr) {
        fnr_log(FNR_LOG_DEBUG, engine->log, "|NULL wakeup top|");
        return 0;
    }
    const uint64_t now = fnr_clock_now();
    return top->key > now ? top->key - now : 1;
}

void fnr_engine_wakeup_now(fnr_engine_t *engine)
{
    if (engine != nullptr && engine->eng_callbacks.set_event_timer != nullptr) {
        engine->eng_callbacks.set_event_timer(1, engine->user_data);
    }
}

void fnr_engine_send_conn(fnr_engine_t *engine, fnr_conn_t *conn, uint64_t now)
{
    // The active queue's key: strictly later than every turn before, so that a connection queued
    // again after this turn comes after every connection waiting now, also within one clock tick.
    const uint64_t key = std::max(now, engine->last_turn_key + 1);
    engine->last_turn_key = key;
    conn->last_ticked_time = key;
    conn->turn_sent = 0;
    conn->turn_spent = 0;
    if (conn->close_event_told != 0) {
        // Told of the end, the application may have freed what the write callbacks' user data
        // points at; the connection only drains and sends nothing more.
        conn->turn_limit = 0;
        return;
    }
    const bool batch = fnr_engine_batch_send_usable(engine, conn);
    fnr_datagram_send_pass_begin(conn, now);
    for (;;) {
        fnr_conn_schedule_all_packets(conn);
        if (batch) {
            fnr_conn_send_probe_list_batch(conn);
            fnr_conn_send_lost_list_batch(conn);
            fnr_conn_send_normal_lists_batch(conn);
        } else {
            fnr_conn_send_probe_list(conn);
            fnr_conn_send_lost_list(conn);
            fnr_conn_send_normal_lists(conn);
        }
        // The streams build at most a chunk at a time (fnr_conn_stream_send_room): once it has
        // left, and the windows have room for more, they write the next one.
        if (!may_write_more(conn)) {
            break;
        }
        const uint64_t built = conn->conn_send_queue->sndq_packets_used;
        notify_write_streams(conn);
        if (has(conn, FNR_CONN_FLAG_ERROR)) {
            // As after the notices of the step itself: the close goes out in this pass.
            (void)fnr_conn_immediate_close(conn);
            if (conn->conn_state == FNR_CONN_STATE_CLOSED) {
                break;
            }
        } else if (conn->conn_send_queue->sndq_packets_used == built) {
            break;
        }
    }
    if ((conn->conn_settings.reinj_ctl_mode & kReinjModeTick) != 0 && conn->conn_state != FNR_CONN_STATE_CLOSED) {
        fnr_conn_reinject_unack_packets(conn, kReinjModeTick);
        fnr_conn_send_normal_lists(conn);
    }
    conn->turn_limit = 0;
    // The clock is read only when datagrams are left waiting: most passes leave none.
    if (fnr_datagram_queue_waits(conn)) {
        fnr_datagram_send_pass_end(conn, fnr_clock_now());
    }
}

void fnr_engine_process_conn(fnr_conn_t *conn, uint64_t now)
{
    fnr_log(FNR_LOG_DEBUG, conn->log, "|conn:%p|state:%s|flag:%s|now:%ui|", conn,
            fnr_conn_state_to_str(conn->conn_state), fnr_conn_flags_to_str(conn, conn->conn_flag), now);
    fnr_timer_expire(conn, now);
    // The stream data that came in the same read as the peer's close (a refusal, then the close)
    // would be skipped with the closing connection: the application is handed it once, before
    // it hears of the close.
    if (conn->conn_close_recv_kind != 0 && has(conn, FNR_CONN_FLAG_HSK_DONE) && conn->close_reads_handed == 0) {
        conn->close_reads_handed = 1;
        fnr_process_read_streams(conn);
    }
    fnr_conn_notify_closing(conn);

    if (has(conn, FNR_CONN_FLAG_TIME_OUT)) {
        conn->conn_state = FNR_CONN_STATE_CLOSED;
        return;
    }
    if (has(conn, FNR_CONN_FLAG_ERROR)) {
        goto close;
    }
    if (has(conn, FNR_CONN_FLAG_LINGER_CLOSING)) {
        if (conn->conn_send_queue == nullptr || fnr_send_queue_is_empty(conn->conn_send_queue)) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|%s |out queue empty, close connection|", fnr_conn_addr_str(conn));
            if (conn->conn_timer_manager != nullptr) {
                fnr_timer_unset(conn->conn_timer_manager, FNR_TIMER_LINGER_CLOSE);
            }
            (void)fnr_conn_immediate_close(conn);
            clear(conn, FNR_CONN_FLAG_LINGER_CLOSING);
        }
        goto end;
    }
    if (conn->conn_state > FNR_CONN_STATE_ESTABED) {
        goto end;
    }

    if (!replay_undecrypted(conn)) {
        goto close;
    }
    if (conn->crypto_streams != nullptr) {
        fnr_process_crypto_read_streams(conn->crypto_streams);
    }
    if (!replay_undecrypted(conn)) {
        goto close;
    }
    if (conn->crypto_streams != nullptr) {
        fnr_process_crypto_write_streams(conn->crypto_streams);
    }
    if (!replay_undecrypted(conn)) {
        goto close;
    }

    if (has(conn, FNR_CONN_FLAG_CAN_SEND_1RTT) && conn->conn_send_queue != nullptr &&
        !fnr_list_empty(&conn->conn_send_queue->buffered_1rtt_list)) {
        (void)fnr_conn_write_buffed_1rtt_packets(conn);
        if (has(conn, FNR_CONN_FLAG_ERROR)) {
            goto close;
        }
    }

    if (has(conn, FNR_CONN_FLAG_CAN_SEND_1RTT)) {
        notify_streams(conn);
        if (has(conn, FNR_CONN_FLAG_ERROR)) {
            goto close;
        }
    }

    if (fnr_conn_try_add_new_conn_id(conn, 0) != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_try_add_new_conn_id error|");
    }

    check_mp_ready(conn);

    if (has(conn, FNR_CONN_FLAG_PING)) {
        if (fnr_conn_send_ping_internal(conn, nullptr, false) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_ping_to_packet error|");
            engine_raise(conn, kErrInternal);
        }
        if (has(conn, FNR_CONN_FLAG_ERROR)) {
            goto close;
        }
    }

    // ACKs last: the connection IDs and the PING written above are packets an ACK may ride in
    // (ack_candidate), so the acknowledgement leaves with them instead of in a packet of its own.
    if (conn->ack_flag != 0) {
        if (write_pending_acks(conn) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_ack_or_mp_ack_or_ext_ack_to_packets error|");
            engine_raise(conn, kErrInternal);
        }
        if (has(conn, FNR_CONN_FLAG_ERROR)) {
            goto close;
        }
    }
    if (has(conn, FNR_CONN_FLAG_VERSION_NEGOTIATION)) {
        if (fnr_conn_send_version_negotiation(conn) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|send version negotiation error|");
        }
    }
    if (has(conn, FNR_CONN_FLAG_PMTUD_PROBING)) {
        fnr_conn_ptmud_probing(conn);
    }
    goto end;

close:
    (void)fnr_conn_immediate_close(conn);
end:
    trim_packet_records(conn);
    fnr_conn_kick_guard_reset(conn);
    conn->packets_since_tick = 0;
    clear(conn, FNR_CONN_FLAG_NEED_RUN);
}

void fnr_engine_main_logic(fnr_engine_t *engine)
{
    if (engine == nullptr) {
        return;
    }
    if (engine->eng_flags & FNR_ENG_FLAG_RUNNING) {
        fnr_log(FNR_LOG_DEBUG, engine->log, "|engine is running|");
        return;
    }
    engine->eng_flags |= FNR_ENG_FLAG_RUNNING;
    uint64_t now = fnr_clock_now();
    fnr_log(FNR_LOG_DEBUG, engine->log, "|BEGIN|now:%ui|", now);

    // Wake-up pass: every connection whose time came joins the active queue.
    while (fnr_conns_pq_count(engine->conns_wakeup_pq) != 0) {
        fnr_pq_conn_elem_t *top = fnr_conns_pq_top(engine->conns_wakeup_pq);
        if (top == nullptr || top->conn == nullptr) {
            fnr_log(FNR_LOG_ERROR, engine->log, "|wakeup|NULL ptr, skip|");
            (void)fnr_conns_pq_pop(engine->conns_wakeup_pq);
            continue;
        }
        if (top->key > now) {
            break;
        }
        fnr_conn_t *conn = top->conn;
        fnr_engine_remove_wakeup_queue(engine, conn);
        if (has(conn, FNR_CONN_FLAG_TICKING)) {
            continue;
        }
        if (fnr_engine_add_active_queue(engine, conn) != 0) {
            fnr_log(FNR_LOG_ERROR, engine->log, "|fnr_conns_pq_push error|");
            engine_raise(conn, kErrInternal);
            if ((engine->eng_flags & FNR_ENG_FLAG_NO_DESTROY) == 0) {
                fnr_conn_destroy(conn);
            } else {
                // Back where it was; the next run retries.
                (void)fnr_engine_add_wakeup_queue(engine, conn);
                break;
            }
        }
    }

    // Active pass. The popped connection keeps FNR_CONN_FLAG_TICKING while it runs.
    while (fnr_conns_pq_count(engine->conns_active_pq) != 0) {
        fnr_conn_t *conn = fnr_conns_pq_pop(engine->conns_active_pq);
        if (conn == nullptr) {
            fnr_log(FNR_LOG_ERROR, engine->log, "|active|NULL ptr, skip|");
            continue;
        }
        conn->conn_flag |= FNR_CONN_FLAG_TICKING;
        now = fnr_clock_now();
        fnr_engine_process_conn(conn, now);
        if (conn->conn_state != FNR_CONN_STATE_CLOSED) {
            // One turn among the active connections (see park_after_run).
            conn->turn_limit = FNR_CONN_TURN_BUDGET;
            fnr_engine_send_conn(engine, conn, now);
            after_send(conn);
        }
        if (conn->conn_state != FNR_CONN_STATE_CLOSED) {
            conn->next_tick_time = fnr_conn_next_wakeup_time(conn);
        }
        leave_queues(engine, conn);
        if (conn->conn_state == FNR_CONN_STATE_CLOSED || conn->next_tick_time == 0) {
            if ((engine->eng_flags & FNR_ENG_FLAG_NO_DESTROY) == 0) {
                fnr_log(FNR_LOG_INFO, conn->log, "|conn:%p|%s|conn_state:%ud|next_tick_time:%ui", conn,
                        fnr_conn_addr_str(conn), static_cast<uint32_t>(conn->conn_state), conn->next_tick_time);
                fnr_conn_destroy(conn);
                continue;
            }
            conn->next_tick_time = 0;
        }
        park_after_run(engine, conn);
    }

    const uint64_t t = fnr_engine_wakeup_after(engine);
    if (t != 0 && engine->eng_callbacks.set_event_timer != nullptr) {
        engine->eng_callbacks.set_event_timer(t, engine->user_data);
    }
    engine->eng_flags &= ~FNR_ENG_FLAG_RUNNING;
    fnr_log(FNR_LOG_DEBUG, engine->log, "|END|now:%ui|", now);
}

void fnr_engine_main_logic_deferred(fnr_engine_t *engine)
{
    if (engine == nullptr || (engine->eng_flags & FNR_ENG_FLAG_NO_DESTROY)) {
        return;
    }
    engine->eng_flags |= FNR_ENG_FLAG_NO_DESTROY;
    fnr_engine_main_logic(engine);
    engine->eng_flags &= ~FNR_ENG_FLAG_NO_DESTROY;
}

void fnr_engine_conn_logic(fnr_engine_t *engine, fnr_conn_t *conn)
{
    if (engine == nullptr || conn == nullptr) {
        return;
    }
    if (engine->eng_flags & FNR_ENG_FLAG_RUNNING) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|engine is running on conn:%s|", fnr_conn_addr_str(conn));
        return;
    }
    engine->eng_flags |= FNR_ENG_FLAG_RUNNING;
    const uint64_t now = fnr_clock_now();

    // Held by this run: out of both heaps, TICKING kept until the run ends.
    leave_queues(engine, conn);
    conn->conn_flag |= FNR_CONN_FLAG_TICKING;

    fnr_engine_process_conn(conn, now);
    if (conn->conn_state != FNR_CONN_STATE_CLOSED) {
        fnr_engine_send_conn(engine, conn, now);
        after_send(conn);
    }
    if (conn->conn_state != FNR_CONN_STATE_CLOSED) {
        conn->next_tick_time = fnr_conn_next_wakeup_time(conn);
    }
    if (conn->conn_state == FNR_CONN_STATE_CLOSED || conn->next_tick_time == 0) {
        conn->next_tick_time = 0;  // the next main logic destroys it
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|last_ticked_time:%ui|pd_index:%ud|", conn->last_ticked_time, conn->pq_index);
    leave_queues(engine, conn);
    park_after_run(engine, conn);

    if (fnr_conns_pq_count(engine->conns_active_pq) != 0) {
        fnr_engine_wakeup_now(engine);
    } else {
        const uint64_t t = fnr_engine_wakeup_after(engine);
        if (t != 0 && engine->eng_callbacks.set_event_timer != nullptr) {
            engine->eng_callbacks.set_event_timer(t, engine->user_data);
        }
    }
    engine->eng_flags &= ~FNR_ENG_FLAG_RUNNING;
    fnr_log(FNR_LOG_DEBUG, engine->log, "|END|");
}

bool fnr_engine_check_queues(fnr_engine_t *engine)
{
    if (!fnr_engine_conns_pq_check(engine->conns_active_pq, FNR_CONN_FLAG_TICKING) ||
        !fnr_engine_conns_pq_check(engine->conns_wakeup_pq, FNR_CONN_FLAG_WAIT_WAKEUP)) {
        return false;
    }
    // pq_check holds each element's connection to its own queue's flag only and to pq_index
    // equal to its position, so no connection sits twice in one heap or in both.
    return true;
}
