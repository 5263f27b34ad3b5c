// Crypto streams: CRYPTO reassembly into the TLS instance, CRYPTO frames out, and the
// handshake state tables. See crypto_stream.h for the contracts.
#include "quic/transport/crypto_stream.h"

#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_result.h"
#include "quic/tls/tls.h"
#include "quic/transport/frame.h"

namespace {

// The error code both engine walks hand to raise_error whatever negative code a callback returned;
// the specific code goes only to the log line before it.
constexpr uint64_t kInternalError = 0x1;

// Turns a list node back into its entry by a plain cast, so it holds only while the node sits at
// offset zero. A field placed ahead of `list` in fnr_hs_buffer_t or fnr_crypto_frame_t would make
// every lookup here point at the wrong memory.
template <typename T>
T *entry_of(fnr_list_head_t *node) {
    // `list` is the first member of every entry type here.
    return reinterpret_cast<T *>(node);
}

// An entry and its bytes in one allocation.
template <typename T>
T *alloc_with_bytes(const uint8_t *data, size_t len) {
    // The bytes sit directly behind the struct, so one free releases both, and `data` must never
    // be freed by itself.
    auto *e = static_cast<T *>(std::malloc(sizeof(T) + len));
    if (e == nullptr) {
        return nullptr;
    }
    // Only the struct is cleared. Length and offset fields therefore start at 0, and the caller
    // has to fill them in afterwards.
    std::memset(e, 0, sizeof(T));
    fnr_list_init(&e->list);
    e->data = reinterpret_cast<uint8_t *>(e + 1);
    // An empty block may come with a null source pointer, which memcpy must not be given even for
    // zero bytes.
    if (len > 0) {
        std::memcpy(e->data, data, len);
    }
    return e;
}

fnr_conn_state_t state_of(const fnr_crypto_streams_t *set) { return *set->conn_state; }

const char *state_name(const fnr_crypto_streams_t *set) { return fnr_conn_state_to_str(state_of(set)); }

// A null flag word reads as every flag being clear, so a server set up that way keeps waiting in
// the Initial write step.
bool flag_set(const fnr_crypto_streams_t *set, uint64_t flag) {
    return set->conn_flag != nullptr && (*set->conn_flag & flag) != 0;
}

void wakeup(fnr_crypto_streams_t *set) {
    if (set->ops != nullptr && set->ops->wakeup != nullptr) {
        set->ops->wakeup(set->conn);
    }
}

// Without the hook the check counts as passed, so stepping works with a partial ops table.
int check_handshake_complete(fnr_crypto_streams_t *set) {
    if (set->ops != nullptr && set->ops->check_handshake_complete != nullptr) {
        return set->ops->check_handshake_complete(set->conn);
    }
    return FNR_OK;
}

// Unlinks a frame and takes it out of both receive counters before freeing it, since f->len is
// still needed for the byte count. The counters are unsigned, so they are clamped at 0; a wrap to
// a huge value would make later inserts hit the limits.
void free_frame(fnr_crypto_stream_t *stream, fnr_crypto_frame_t *f) {
    fnr_list_del(&f->list);
    stream->recv_frames_count = stream->recv_frames_count > 0 ? stream->recv_frames_count - 1 : 0;
    stream->recv_buffered_bytes = stream->recv_buffered_bytes >= f->len ? stream->recv_buffered_bytes - f->len : 0;
    std::free(f);
}

constexpr fnr_crypto_read_transition_t read_step(fnr_conn_state_t next, int write_level) {
    return {FNR_OK, true, next, write_level};
}

// A successful step that does nothing. The state given is only a filler: with `changes` false the
// callbacks never store it.
constexpr fnr_crypto_read_transition_t read_none() { return {FNR_OK, false, FNR_CONN_STATE_S_INIT, -1}; }

constexpr fnr_crypto_write_transition_t write_step(fnr_conn_state_t next, bool changes, int level,
                                                   uint32_t pkt_type) {
    return {FNR_OK, false, changes, next, level, pkt_type, false};
}

// As with read_none, the state and packet type are fillers, ignored because `changes` is false and
// the send level is -1.
constexpr fnr_crypto_write_transition_t write_none() {
    return {FNR_OK, false, false, FNR_CONN_STATE_S_INIT, -1, FNR_PTYPE_INIT, false};
}

}  // namespace

// ---- outgoing blocks ---------------------------------------------------------------------------

fnr_hs_buffer_t *fnr_hs_buffer_create(const uint8_t *data, size_t len) {
    fnr_hs_buffer_t *b = alloc_with_bytes<fnr_hs_buffer_t>(data, len);
    if (b != nullptr) {
        b->data_len = len;
    }
    return b;
}

void fnr_hs_buffer_free(fnr_hs_buffer_t *buf) {
    if (buf == nullptr) {
        return;
    }
    // A block whose links are still zero was never put through list setup, and unlinking it would
    // follow null pointers.
    if (buf->list.next != nullptr) {
        fnr_list_del(&buf->list);
    }
    std::free(buf);
}

void fnr_hs_buffer_list_free(fnr_list_head_t *head) {
    // The loop ends because freeing a block also unlinks it, which moves head->next on to the
    // following block.
    while (!fnr_list_empty(head)) {
        fnr_hs_buffer_free(entry_of<fnr_hs_buffer_t>(head->next));
    }
}

// ---- streams -----------------------------------------------------------------------------------

fnr_crypto_stream_t *fnr_create_crypto_stream(fnr_crypto_streams_t *set, fnr_encrypt_level_t level,
                                              void *user_data) {
    // The range test comes first because `level` indexes the slot array in the last test.
    if (level >= FNR_ENC_LEV_MAX || level == FNR_ENC_LEV_0RTT || set->stream[level] != nullptr) {
        return nullptr;
    }
    fnr_log(FNR_LOG_DEBUG, set->log, "|encrypt_level:%d|cur_state:%s|", (int)level, state_name(set));
    auto *s = static_cast<fnr_crypto_stream_t *>(std::calloc(1, sizeof(fnr_crypto_stream_t)));
    if (s == nullptr) {
        return nullptr;
    }
    s->set = set;
    s->stream_type = set->is_server ? 1 : 0;
    s->user_data = user_data;
    s->encrypt_level = level;
    fnr_list_init(&s->recv_frames);
    // The slot is filled before the stream is marked writable, so the connection is not woken for
    // a stream the walks cannot find yet.
    set->stream[level] = s;
    // A client speaks first, so its stream has to be visited without any input. A server's stream
    // becomes writable later, through a read step or through the Initial write step.
    if (!set->is_server) {
        fnr_crypto_stream_mark_writable(s);
    }
    return s;
}

void fnr_destroy_crypto_stream(fnr_crypto_stream_t *stream) {
    if (stream == nullptr) {
        return;
    }
    fnr_crypto_streams_t *set = stream->set;
    fnr_log(FNR_LOG_DEBUG, set->log, "|destroy crypto stream|encrypt_level:%d|cur_state:%s|",
            (int)stream->encrypt_level, state_name(set));
    while (!fnr_list_empty(&stream->recv_frames)) {
        free_frame(stream, entry_of<fnr_crypto_frame_t>(stream->recv_frames.next));
    }
    // The slot is cleared only if it still holds this stream, so destroying a stream does not drop
    // a different one stored at the same level.
    if (set->stream[stream->encrypt_level] == stream) {
        set->stream[stream->encrypt_level] = nullptr;
    }
    std::free(stream);
}

void fnr_destroy_crypto_streams(fnr_crypto_streams_t *set) {
    // The loop works on a copy of each slot's pointer, so the destroy call may null the slot
    // meanwhile; empty slots pass through as null and are ignored.
    for (fnr_crypto_stream_t *s : set->stream) {
        fnr_destroy_crypto_stream(s);
    }
}

int fnr_crypto_stream_insert_frame(fnr_crypto_stream_t *stream, uint64_t offset, const uint8_t *data,
                                   size_t len) {
    const uint64_t end = offset + len;
    if (end <= stream->next_read_offset) {
        return FNR_OK;  // nothing new: a retransmission of delivered bytes
    }
    // The early return above leaves `end` beyond next_read_offset, so this subtraction does not go
    // below zero. Bytes are counted per frame, not per distinct offset: two waiting copies of the
    // same 1000 bytes use 2000 of the buffer limit.
    if (end - stream->next_read_offset > FNR_CRYPTO_MAX_AHEAD || stream->recv_frames_count >= FNR_CRYPTO_MAX_FRAMES ||
        stream->recv_buffered_bytes + len > FNR_CRYPTO_MAX_BUFFERED) {
        fnr_log(FNR_LOG_ERROR, stream->set->log,
                "|crypto buffer exceeded|level:%d|offset:%ui|len:%uz|frames:%d|buffered:%ui|",
                (int)stream->encrypt_level, offset, len, (int)stream->recv_frames_count,
                stream->recv_buffered_bytes);
        return FNR_ELIMIT;
    }
    auto *f = alloc_with_bytes<fnr_crypto_frame_t>(data, len);
    if (f == nullptr) {
        return FNR_ENOMEM;
    }
    f->offset = offset;
    f->len = len;
    // After the last frame that starts at or before this one (the list is short).
    fnr_list_head_t *pos = stream->recv_frames.prev;
    // Searches from the tail, which is quick when frames arrive in order. With frames waiting at
    // 0, 100 and 200, a new one at 100 passes 200, stops at the existing 100 and goes in behind
    // it. If every waiting offset is larger, the walk reaches the head and the new frame becomes
    // the first.
    while (pos != &stream->recv_frames && entry_of<fnr_crypto_frame_t>(pos)->offset > offset) {
        pos = pos->prev;
    }
    fnr_list_add_tail(&f->list, pos->next);
    stream->recv_frames_count++;
    stream->recv_buffered_bytes += len;
    return FNR_OK;
}

int fnr_read_crypto_stream(fnr_crypto_stream_t *stream) {
    fnr_crypto_streams_t *set = stream->set;
    fnr_log(FNR_LOG_DEBUG, set->log, "|fnr_read_crypto_stream|level:%d|", (int)stream->encrypt_level);
    while (!fnr_list_empty(&stream->recv_frames)) {
        auto *f = entry_of<fnr_crypto_frame_t>(stream->recv_frames.next);
        // The list is sorted by offset, so if the first frame starts too late, no later frame can
        // fill the gap either.
        if (f->offset > stream->next_read_offset) {
            break;  // a gap: wait for it to fill
        }
        const uint64_t end = f->offset + f->len;
        // The insert check cannot catch this case: the frame was new when it arrived, but an
        // overlapping frame delivered since has covered it completely.
        if (end <= stream->next_read_offset) {
            free_frame(stream, f);
            continue;
        }
        // Drops the part TLS already has. With next_read_offset 100 and a frame at 80 of 50 bytes,
        // skip is 20, the last 30 bytes are passed on and the next offset becomes 130.
        const uint64_t skip = stream->next_read_offset - f->offset;
        int ret = fnr_tls_process_crypto_data(set->tls, stream->encrypt_level, f->data + skip, f->len - skip);
        // The offset moves and the frame is freed before the result is looked at, so bytes that
        // TLS refused are not offered a second time.
        stream->next_read_offset = end;
        free_frame(stream, f);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, set->log, "|fnr_tls_process_crypto_data error: %d|", ret);
            return FNR_EFRAME;
        }
    }
    return FNR_OK;
}

// Cuts each block into as many frames as the packets need. If a 3000-byte block starts at send
// offset 0 and the first frame takes 1100 bytes, the next frame starts at offset 1100 with 1900
// bytes left. A block with no bytes is freed without using a packet.
int fnr_crypto_stream_send(fnr_crypto_stream_t *stream, fnr_list_head_t *list, uint32_t pkt_type) {
    fnr_crypto_streams_t *set = stream->set;
    while (!fnr_list_empty(list)) {
        auto *b = entry_of<fnr_hs_buffer_t>(list->next);
        while (b->data_len > 0) {
            uint8_t *buf = nullptr;
            uint8_t *end = nullptr;
            // A missing hook is treated like a failure to make a packet. Nothing has been taken
            // from the block at this point, so a later call can retry it.
            if (set->ops == nullptr || set->ops->new_packet == nullptr ||
                set->ops->new_packet(set->conn, pkt_type, &buf, &end) != FNR_OK) {
                return FNR_ENOPACKET;
            }
            size_t written = 0;
            int len = fnr_gen_crypto_frame(buf, end, stream->send_offset, b->data, b->data_len, &written);
            if (len < 0) {
                // The packet was obtained but holds no new frame, so it is handed back. Neither
                // the send offset nor the block has moved.
                if (set->ops->recycle_packet != nullptr) {
                    set->ops->recycle_packet(set->conn, pkt_type);
                }
                return len;
            }
            if (set->ops->commit_packet != nullptr) {
                // The commit has to come before the offset is advanced, because the hook is told
                // where this frame's data begins.
                set->ops->commit_packet(set->conn, pkt_type, static_cast<size_t>(len), stream->send_offset, written);
            }
            stream->send_offset += written;
            // What went out is consumed, so a later call resumes where this one stopped.
            b->data += written;
            b->data_len -= written;
        }
        // Safe although `data` has moved forward, because the free releases the block itself and
        // not the data pointer.
        fnr_hs_buffer_free(b);
    }
    return FNR_OK;
}

// Sets the flag before waking, so the work is already visible if the connection reacts at once.
// Marking a stream twice leaves the flag as it was but wakes again.
void fnr_crypto_stream_mark_writable(fnr_crypto_stream_t *stream) {
    stream->stream_flag |= FNR_CRYPTO_STREAM_WANT_WRITE;
    wakeup(stream->set);
}

void fnr_crypto_stream_mark_readable(fnr_crypto_stream_t *stream) {
    stream->stream_flag |= FNR_CRYPTO_STREAM_WANT_READ;
    wakeup(stream->set);
}

// ---- state tables --------------------------------------------------------------------------------

fnr_crypto_read_transition_t fnr_crypto_read_transition(fnr_encrypt_level_t level, fnr_conn_state_t state) {
    switch (level) {
    case FNR_ENC_LEV_INIT:
        if (state == FNR_CONN_STATE_S_INIT) {
            return read_step(FNR_CONN_STATE_S_INITIAL_RECVD, FNR_ENC_LEV_INIT);
        }
        if (state == FNR_CONN_STATE_C_INITIAL_SENT) {
            return read_step(FNR_CONN_STATE_C_INITIAL_RECVD, FNR_ENC_LEV_INIT);
        }
        // Other states are no error here: Initial data may still arrive after the handshake has
        // moved on, and it then changes neither the state nor any stream's flags.
        return read_none();
    case FNR_ENC_LEV_HSK:
        switch (state) {
        case FNR_CONN_STATE_S_INITIAL_RECVD:
        case FNR_CONN_STATE_S_INITIAL_SENT:
            return read_step(FNR_CONN_STATE_S_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK);
        // The server has already sent its handshake flight, so reading at this level establishes
        // the connection and makes the 1RTT stream writable.
        case FNR_CONN_STATE_S_HANDSHAKE_SENT:
            return read_step(FNR_CONN_STATE_ESTABED, FNR_ENC_LEV_1RTT);
        case FNR_CONN_STATE_C_INITIAL_SENT:
        case FNR_CONN_STATE_C_INITIAL_RECVD:
        // The state maps to itself so that every further piece of the server's flight marks the
        // HSK stream writable again. The client then gets another write step, which can finish
        // once TLS reports completion.
        case FNR_CONN_STATE_C_HANDSHAKE_RECVD:
            return read_step(FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK);
        default:
            return read_none();
        }
    case FNR_ENC_LEV_1RTT:
        if (state == FNR_CONN_STATE_ESTABED) {
            // Data after the handshake keeps the state and asks for no write.
            return read_step(FNR_CONN_STATE_ESTABED, -1);
        }
        break;
    default:
        break;
    }
    // Reached for the 0RTT level, for an unknown level, and for 1RTT before the connection is
    // established. Unlike read_none this is a failure, and the callback stops on it.
    return {FNR_ELEVEL, false, state, -1};
}

fnr_crypto_write_transition_t fnr_crypto_write_transition(fnr_encrypt_level_t level, fnr_conn_state_t state,
                                                          bool is_server, bool read_above_init,
                                                          bool hsk_completed) {
    switch (level) {
    case FNR_ENC_LEV_INIT:
        switch (state) {
        case FNR_CONN_STATE_C_INIT:
            return write_step(FNR_CONN_STATE_C_INITIAL_SENT, true, FNR_ENC_LEV_INIT, FNR_PTYPE_INIT);
        case FNR_CONN_STATE_C_INITIAL_RECVD:
            // Lets the client send more Initial data without stepping the state back to
            // C_INITIAL_SENT.
            return write_step(state, false, FNR_ENC_LEV_INIT, FNR_PTYPE_INIT);
        case FNR_CONN_STATE_S_INIT:
        case FNR_CONN_STATE_S_INITIAL_RECVD: {
            // Until the TLS read level has passed Initial, the server neither sends nor leaves its
            // state; the caller keeps the stream writable and asks again.
            if (is_server && !read_above_init) {
                fnr_crypto_write_transition_t t = write_none();
                t.wait = true;
                return t;
            }
            fnr_crypto_write_transition_t t =
                write_step(FNR_CONN_STATE_S_INITIAL_SENT, true, FNR_ENC_LEV_INIT, FNR_PTYPE_INIT);
            // The handshake flight follows the Initial one, and nothing has been read at the HSK
            // level yet that could make that stream writable.
            t.mark_hsk_writable = true;
            return t;
        }
        default:
            return write_none();
        }
    case FNR_ENC_LEV_HSK:
        switch (state) {
        case FNR_CONN_STATE_S_INITIAL_RECVD:
        case FNR_CONN_STATE_S_INITIAL_SENT:
            return write_step(FNR_CONN_STATE_S_HANDSHAKE_SENT, true, FNR_ENC_LEV_HSK, FNR_PTYPE_HSK);
        case FNR_CONN_STATE_C_HANDSHAKE_RECVD:
            // The list is sent either way, but the state becomes established only when TLS has
            // completed. Otherwise it stays at C_HANDSHAKE_RECVD and a later write step tries
            // again.
            return write_step(FNR_CONN_STATE_ESTABED, hsk_completed, FNR_ENC_LEV_HSK, FNR_PTYPE_HSK);
        default:
            return write_none();
        }
    case FNR_ENC_LEV_1RTT:
        if (state == FNR_CONN_STATE_ESTABED) {
            return write_step(FNR_CONN_STATE_ESTABED, true, FNR_ENC_LEV_1RTT, FNR_PTYPE_SHORT_HEADER);
        }
        break;
    default:
        break;
    }
    fnr_crypto_write_transition_t t = write_none();
    t.result = FNR_ELEVEL;
    return t;
}

// ---- callbacks -----------------------------------------------------------------------------------

int fnr_crypto_stream_on_read(fnr_crypto_stream_t *stream) {
    fnr_crypto_streams_t *set = stream->set;
    const fnr_conn_state_t cur = state_of(set);
    fnr_crypto_read_transition_t t = fnr_crypto_read_transition(stream->encrypt_level, cur);
    // Returns before anything is touched, so the state stays and the stream remains readable.
    if (t.result != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, set->log, "|illegal encrypt_level:%d|", (int)stream->encrypt_level);
        return t.result;
    }
    // The stream for the answer may not exist yet. That is no error: the wake is skipped and the
    // state still moves.
    if (t.write_level >= 0 && set->stream[t.write_level] != nullptr) {
        fnr_crypto_stream_mark_writable(set->stream[t.write_level]);
    }
    if (t.changes) {
        *set->conn_state = t.next_state;
    }
    // Runs after the new state is stored, so the hook sees the result of this step. If it fails,
    // the state is not rolled back and the readable flag is still cleared.
    int ret = check_handshake_complete(set);
    stream->stream_flag &= ~FNR_CRYPTO_STREAM_WANT_READ;
    fnr_log(FNR_LOG_DEBUG, set->log, "|encrypt_level:%d|cur_state:%s|next_state:%s|", (int)stream->encrypt_level,
            fnr_conn_state_to_str(cur), state_name(set));
    return ret;
}

int fnr_crypto_stream_on_write(fnr_crypto_stream_t *stream) {
    fnr_crypto_streams_t *set = stream->set;
    fnr_log(FNR_LOG_DEBUG, set->log, "|enc_level|%d|", (int)stream->encrypt_level);
    // Keeps the state from before the step for the table lookup and the final log line, since
    // *set->conn_state may be overwritten below.
    const fnr_conn_state_t cur = state_of(set);
    fnr_crypto_write_transition_t t = fnr_crypto_write_transition(
        stream->encrypt_level, cur, set->is_server != 0, flag_set(set, FNR_CONN_FLAG_TLS_READ_ABOVE_INIT),
        flag_set(set, FNR_CONN_FLAG_TLS_HSK_CMPTD));
    if (t.result != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, set->log, "|illegal encrypt_level:%d|", (int)stream->encrypt_level);
        return t.result;
    }
    // Affects logging only; the handling of these two states is in the write table.
    if (cur == FNR_CONN_STATE_S_INIT || cur == FNR_CONN_STATE_S_INITIAL_RECVD) {
        if (stream->encrypt_level == FNR_ENC_LEV_INIT) {
            fnr_log(FNR_LOG_DEBUG, set->log, "|cur_state:%d|switch|", (int)cur);
        }
    }
    if (t.wait) {
        return FNR_OK;  // stays writable: the next step asks again
    }
    // The write walk goes up through the levels, so an HSK stream marked here gets its turn in the
    // same pass. A server in S_INITIAL_RECVD can thus send its Initial list, reach S_INITIAL_SENT,
    // then send its HSK list and end at S_HANDSHAKE_SENT in one walk.
    if (t.mark_hsk_writable && set->stream[FNR_ENC_LEV_HSK] != nullptr) {
        fnr_crypto_stream_mark_writable(set->stream[FNR_ENC_LEV_HSK]);
    }
    // A level without a list has nothing to send, yet the step still completes and may change the
    // state.
    if (t.send_level >= 0 && set->send_lists[t.send_level] != nullptr) {
        int ret = fnr_crypto_stream_send(stream, set->send_lists[t.send_level], t.pkt_type);
        // Leaving here keeps the stream writable and the state unmoved. Blocks already sent are
        // gone from the list, so the next attempt continues with the rest.
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, set->log, "|fnr_crypto_stream_send error|");
            return ret;
        }
    }
    stream->stream_flag &= ~FNR_CRYPTO_STREAM_WANT_WRITE;
    if (t.changes) {
        *set->conn_state = t.next_state;
    }
    int ret = check_handshake_complete(set);
    fnr_log(FNR_LOG_DEBUG, set->log, "|encrypt_level:%d|cur_state:%s|next_state:%s|", (int)stream->encrypt_level,
            fnr_conn_state_to_str(cur), state_name(set));
    return ret;
}

void fnr_process_crypto_read_streams(fnr_crypto_streams_t *set) {
    for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; ++l) {
        fnr_crypto_stream_t *s = set->stream[l];
        // Slots may be empty, as the 0RTT one is. The flag is tested when the slot is reached, so
        // a callback at a lower level can still add work for a higher one in this pass.
        if (s == nullptr || (s->stream_flag & FNR_CRYPTO_STREAM_WANT_READ) == 0) {
            continue;
        }
        int ret = fnr_crypto_stream_on_read(s);
        // Only negative results are treated as failures. The walk does not stop on one, so the
        // remaining levels still get their callbacks.
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, set->log, "|stream_read_notify crypto err:%d|", ret);
            if (set->ops != nullptr && set->ops->raise_error != nullptr) {
                set->ops->raise_error(set->conn, kInternalError);
            }
        }
    }
}

// Repeats the read walk's pattern for writable streams. A stream that is waiting or whose send
// failed keeps its flag and is visited again on the next call.
void fnr_process_crypto_write_streams(fnr_crypto_streams_t *set) {
    for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; ++l) {
        fnr_crypto_stream_t *s = set->stream[l];
        if (s == nullptr || (s->stream_flag & FNR_CRYPTO_STREAM_WANT_WRITE) == 0) {
            continue;
        }
        fnr_log(FNR_LOG_DEBUG, set->log, "|");
        int ret = fnr_crypto_stream_on_write(s);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, set->log, "|stream_write_notify crypto err:%d|", ret);
            if (set->ops != nullptr && set->ops->raise_error != nullptr) {
                set->ops->raise_error(set->conn, kInternalError);
            }
        }
    }
}
