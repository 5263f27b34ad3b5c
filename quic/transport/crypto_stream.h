// Crypto streams: the per-level byte streams that carry the TLS handshake in CRYPTO frames, and
// the transport side of the handshake state machine.
//
// A connection has four crypto-stream slots (INIT, 0RTT, HSK, 1RTT; the 0RTT slot stays empty),
// grouped with what they need from the connection in one fnr_crypto_streams_t:
// - Receiving: the CRYPTO frame handler inserts each frame (fnr_crypto_stream_insert_frame,
//   which enforces the buffering limits) and then reads the stream (fnr_read_crypto_stream),
//   which hands the bytes that are now in order to the TLS instance. Frames may arrive in any
//   order and may overlap; only bytes beyond what was already delivered are passed on.
// - Sending: the TLS layer's outgoing handshake bytes wait in the connection's per-level lists
//   of fnr_hs_buffer_t blocks; fnr_crypto_stream_send writes them as CRYPTO frames at the
//   stream's send offset, one frame per new packet, through the connection's packet hooks.
// - Stepping: the read and write callbacks (fnr_crypto_stream_on_read / _on_write) move the
//   connection's handshake state by the tables below (fnr_crypto_read_transition and
//   fnr_crypto_write_transition hold them as plain functions).
//
// The streams reach the rest of the connection only through fnr_crypto_conn_ops_t, so this
// file needs no stream, packet or send-queue records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/conn.h"

struct fnr_tls_t;

// Receive limits: a frame may end at most this far beyond the next byte to deliver ...
#define FNR_CRYPTO_MAX_AHEAD 10485760ull      // 10 MiB
// ... at most this many frames may wait ...
#define FNR_CRYPTO_MAX_FRAMES 1024u
// ... holding at most this many bytes.
#define FNR_CRYPTO_MAX_BUFFERED 1048576ull    // 1 MiB

// stream_flag bits.
#define FNR_CRYPTO_STREAM_WANT_WRITE 0x1u
#define FNR_CRYPTO_STREAM_WANT_READ 0x2u

// One block of outgoing handshake bytes, as the connection queues them per level.
struct fnr_hs_buffer_t {
    fnr_list_head_t list;
    uint64_t data_len;
    uint8_t *data;  // data_len bytes, in the same allocation
};

// fnr_hs_buffer_create: a block holding a copy of `len` bytes, NULL when memory runs out.
[[nodiscard]] fnr_hs_buffer_t *fnr_hs_buffer_create(const uint8_t *data, size_t len);
// fnr_hs_buffer_free: unlinks (when linked) and frees a block. NULL is fine.
void fnr_hs_buffer_free(fnr_hs_buffer_t *buf);
// fnr_hs_buffer_list_free: frees every block of a list.
void fnr_hs_buffer_list_free(fnr_list_head_t *head);

// A received CRYPTO frame waiting for delivery.
struct fnr_crypto_frame_t {
    fnr_list_head_t list;
    uint64_t offset;
    uint64_t len;
    uint8_t *data;  // len bytes, in the same allocation
};

struct fnr_crypto_streams_t;

struct fnr_crypto_stream_t {
    fnr_crypto_streams_t *set;     // the connection's crypto streams
    uint32_t stream_type;          // 1 on a server, 0 on a client
    void *user_data;
    fnr_encrypt_level_t encrypt_level;
    uint64_t send_offset;          // CRYPTO offset sent so far
    fnr_list_head_t recv_frames;   // fnr_crypto_frame_t, by offset
    uint64_t next_read_offset;     // bytes delivered to TLS so far
    uint32_t recv_frames_count;
    uint64_t recv_buffered_bytes;
    uint32_t stream_flag;          // FNR_CRYPTO_STREAM_WANT_*
};

// What a crypto stream needs from its connection. Every slot gets the connection.
struct fnr_crypto_conn_ops_t {
    // new_packet: a new packet of `pkt_type` to carry one CRYPTO frame; `*buf` .. `*end` is
    // the room for frames. 0, or a negative code when none can be made.
    int (*new_packet)(void *conn, uint32_t pkt_type, uint8_t **buf, uint8_t **end);
    // commit_packet: the frame (`frame_len` bytes, `data_len` data bytes at CRYPTO `offset`)
    // was written into the packet from new_packet: advance its size, stamp its send time, fix
    // its long-header length and move it to the high-priority list.
    void (*commit_packet)(void *conn, uint32_t pkt_type, size_t frame_len, uint64_t offset,
                          size_t data_len);
    // recycle_packet: writing into the packet from new_packet failed; it goes back when empty.
    void (*recycle_packet)(void *conn, uint32_t pkt_type);
    // check_handshake_complete: runs after every state move; its error is passed on.
    int (*check_handshake_complete)(void *conn);
    // wakeup: the connection has work for its next step.
    void (*wakeup)(void *conn);
    // raise_error: records a connection error (first one wins); used by the engine walks.
    void (*raise_error)(void *conn, uint64_t err);
};

struct fnr_crypto_streams_t {
    void *conn;                            // the connection, passed to every hook
    const fnr_crypto_conn_ops_t *ops;
    fnr_tls_t *tls;
    fnr_log_t *log;
    uint32_t is_server;
    fnr_conn_state_t *conn_state;          // the connection's state
    const uint64_t *conn_flag;             // the connection's flag word (bit 27, TLS_HSK_CMPTD)
    fnr_list_head_t *send_lists[FNR_ENC_LEV_MAX];  // outgoing blocks per level; 0RTT none
    fnr_crypto_stream_t *stream[FNR_ENC_LEV_MAX];
};

// ---- streams -------------------------------------------------------------------------------

// fnr_create_crypto_stream: makes the stream of `level` in `set` (replacing nothing: a level
// that already has one gets NULL). A server's stream starts idle; a client's starts writable
// and the connection is woken. NULL when memory runs out or for the 0RTT level.
[[nodiscard]] fnr_crypto_stream_t *fnr_create_crypto_stream(fnr_crypto_streams_t *set,
                                                            fnr_encrypt_level_t level,
                                                            void *user_data);

// fnr_destroy_crypto_stream: frees the received frames and the stream and clears its slot.
void fnr_destroy_crypto_stream(fnr_crypto_stream_t *stream);

// fnr_destroy_crypto_streams: destroys every stream of the set.
void fnr_destroy_crypto_streams(fnr_crypto_streams_t *set);

// fnr_crypto_stream_insert_frame: keeps a received CRYPTO frame (a copy of `len` bytes at
// `offset`) for delivery, ordered by offset. A frame holding nothing new is dropped. 0;
// -613 (the connection must close with CRYPTO_BUFFER_EXCEEDED) when the frame ends more than
// 10 MiB beyond the next byte to deliver, when 1024 frames already wait, or when the waiting
// bytes would pass 1 MiB; -603 when memory runs out.
[[nodiscard]] int fnr_crypto_stream_insert_frame(fnr_crypto_stream_t *stream, uint64_t offset,
                                                 const uint8_t *data, size_t len);

// fnr_read_crypto_stream: hands the bytes that are now in order to the TLS instance at the
// stream's level, freeing the frames it used up; a gap stops the walk. 0, or -636 when the
// TLS layer refuses the bytes.
[[nodiscard]] int fnr_read_crypto_stream(fnr_crypto_stream_t *stream);

// fnr_crypto_stream_send: writes every block of `list` as CRYPTO frames in packets of
// `pkt_type`, one frame per packet, freeing each block once sent. 0; -624 when no packet can
// be made (the block stays, with what was sent already consumed); the frame writer's code
// when a frame cannot be written.
[[nodiscard]] int fnr_crypto_stream_send(fnr_crypto_stream_t *stream, fnr_list_head_t *list,
                                         uint32_t pkt_type);

// ---- handshake state machine ---------------------------------------------------------------

// What the read callback does for a level in a state.
struct fnr_crypto_read_transition_t {
    int result;                    // 0, or -605 for a level that does not fit the state
    bool changes;                  // next_state applies
    fnr_conn_state_t next_state;
    int write_level;               // the stream to mark writable, -1 for none
};

// What the write callback does for a level in a state.
struct fnr_crypto_write_transition_t {
    int result;                    // 0, or -605 for a level that does not fit the state
    bool wait;                     // a server waiting for the TLS read level to pass Initial
    bool changes;                  // next_state applies
    fnr_conn_state_t next_state;
    int send_level;                // the level's outgoing list to send, -1 for none
    uint32_t pkt_type;             // packets to send it in
    bool mark_hsk_writable;        // the HSK stream becomes writable first
};

// fnr_crypto_read_transition: the read table.
[[nodiscard]] fnr_crypto_read_transition_t fnr_crypto_read_transition(fnr_encrypt_level_t level,
                                                                      fnr_conn_state_t state);

// fnr_crypto_write_transition: the write table, given whether this is a server, whether the TLS
// read level has passed Initial (connection flag bit 27) and whether the TLS handshake
// completed (TLS_HSK_CMPTD).
[[nodiscard]] fnr_crypto_write_transition_t fnr_crypto_write_transition(fnr_encrypt_level_t level,
                                                                        fnr_conn_state_t state,
                                                                        bool is_server,
                                                                        bool read_above_init,
                                                                        bool hsk_completed);

// fnr_crypto_stream_on_read: the read callback: steps the state by the read table, runs
// check_handshake_complete and leaves the read list. 0, -605, or the check's error.
[[nodiscard]] int fnr_crypto_stream_on_read(fnr_crypto_stream_t *stream);

// fnr_crypto_stream_on_write: the write callback: sends the level's list by the write table,
// stops being writable, steps the state and runs check_handshake_complete. A server still
// waiting for bit 27 returns 0 and stays writable. 0, -605, a send error (state and flags then
// unchanged), or the check's error.
[[nodiscard]] int fnr_crypto_stream_on_write(fnr_crypto_stream_t *stream);

// fnr_crypto_stream_mark_writable / _mark_readable: set the stream's wants (and wake).
void fnr_crypto_stream_mark_writable(fnr_crypto_stream_t *stream);
void fnr_crypto_stream_mark_readable(fnr_crypto_stream_t *stream);

// fnr_process_crypto_read_streams / fnr_process_crypto_write_streams: the engine step's walks
// over the four slots in level order; a readable (writable) stream gets its callback, a
// failure raises INTERNAL_ERROR (1) and the walk goes on.
void fnr_process_crypto_read_streams(fnr_crypto_streams_t *set);
void fnr_process_crypto_write_streams(fnr_crypto_streams_t *set);
