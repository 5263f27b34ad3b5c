// Streams of a connection: the stream record, its two RFC 9000 state machines, the ID tables,
// creation of local and peer streams, the send and receive buffers with reassembly, the
// application's read and write calls, 0-RTT copies and the engine step's read and write walks.
// Flow control, stream-count limits, resets, the closing delay and destruction live in
// stream_flow_ctl.h, which works on the fields defined here.
//
// Receive buffer. recv_frames holds the received bytes not yet read as fnr_stream_frame_t
// pieces that never overlap, in rising offset order from the list head (reading takes from the
// head). Received data is trimmed to the bytes not held yet before it is stored, and contiguous
// arrivals are appended to the piece before them (up to FNR_STREAM_FRAME_MERGE_MAX bytes per
// piece), so an in-order stream keeps few pieces and overlapping or repeated data costs
// nothing. Data is checked against the stream and connection limits before anything is stored:
// the buffer never holds more than the advertised window.
//
// Lists. A stream sits on the connection's all-streams list from creation to destruction, on
// the write list while it has something to write (flag 0x1), on the read list while it has
// something to deliver (flag 0x2) and on the closing list once both of its directions finished
// (flag 0x20). The walks move the list aside before calling back, so a callback may send, read,
// reset or destroy any stream.
//
// Connection seams. What streams need of parts of the connection built elsewhere (raising a
// connection error, waking the connection, running its logic at once, the paths' RTTs, PTO and
// path texts) goes through one process-wide fnr_stream_conn_hooks_t; every hook is optional.
//
// Single-threaded, like the whole stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_engine.h"
#include "quic/transport/conn.h"

// ---- types and states ------------------------------------------------------------------------

// The low two bits of a stream ID.
enum fnr_stream_type_t : uint32_t {
    FNR_STREAM_CLIENT_BIDI = 0,
    FNR_STREAM_SERVER_BIDI = 1,
    FNR_STREAM_CLIENT_UNI = 2,
    FNR_STREAM_SERVER_UNI = 3,
};

enum fnr_send_stream_state_t : uint32_t {
    FNR_SEND_STREAM_ST_READY = 0,
    FNR_SEND_STREAM_ST_SEND = 1,
    FNR_SEND_STREAM_ST_DATA_SENT = 2,
    FNR_SEND_STREAM_ST_DATA_RECVD = 3,
    FNR_SEND_STREAM_ST_RESET_SENT = 4,
    FNR_SEND_STREAM_ST_RESET_RECVD = 5,
};

enum fnr_recv_stream_state_t : uint32_t {
    FNR_RECV_STREAM_ST_RECV = 0,
    FNR_RECV_STREAM_ST_SIZE_KNOWN = 1,
    FNR_RECV_STREAM_ST_DATA_RECVD = 2,
    FNR_RECV_STREAM_ST_DATA_READ = 3,
    FNR_RECV_STREAM_ST_RESET_RECVD = 4,
    FNR_RECV_STREAM_ST_RESET_READ = 5,
};

// stream_flag bits.
#define FNR_STREAM_FLAG_WRITE_LIST 0x1u     // on the write list
#define FNR_STREAM_FLAG_READ_LIST 0x2u      // on the read list
#define FNR_STREAM_FLAG_DATA_BLOCKED 0x4u   // STREAM_DATA_BLOCKED sent; cleared by MAX_STREAM_DATA
#define FNR_STREAM_FLAG_HAS_0RTT 0x8u       // data or frames of this stream went out in 0-RTT
#define FNR_STREAM_FLAG_CLOSING 0x20u       // on the closing list, STREAM_CLOSE armed
#define FNR_STREAM_FLAG_FIN_WRITE 0x40u     // FIN written
#define FNR_STREAM_FLAG_DESTROYED 0x80u     // being destroyed
#define FNR_STREAM_FLAG_DISCARDED 0x200u    // the application refused the stream
#define FNR_STREAM_FLAG_HELD 0x400u         // the last send stopped at the congestion windows' room
// The connection's credit for this stream's bytes comes back as they arrive in order, not as the
// application reads them: what the stream holds unread is bounded by its own window alone, so a
// reader that stops holds none of the connection's window (fnr_stream_set_own_budget).
#define FNR_STREAM_FLAG_OWN_BUDGET 0x800u

// Transport error codes the stream layer raises or hands back to frame processing.
enum : uint64_t {
    FNR_STREAM_ERR_INTERNAL = 0x01,
    FNR_STREAM_ERR_FLOW_CONTROL = 0x03,
    FNR_STREAM_ERR_STREAM_LIMIT = 0x04,
    FNR_STREAM_ERR_STREAM_STATE = 0x05,
    FNR_STREAM_ERR_FINAL_SIZE = 0x06,
};

// Limits.
#define FNR_STREAM_MAX_RECV_FRAMES 8192u          // pieces buffered per stream
// Pieces buffered per connection over all its streams: with the connection window this bounds
// what a peer can pin behind gaps (window bytes plus this many piece records, about 3 MB). Real
// traffic stays far below: a piece needs a gap after it, so even every other packet of a full
// 32 MiB window lost leaves fewer than 17,000 pieces of 1000-byte packets.
#define FNR_CONN_MAX_RECV_FRAMES 32768u
#define FNR_STREAM_FRAME_MERGE_MAX 65536u         // contiguous arrivals share a piece up to this
// Out-of-order memory a connection may always hold, whatever the others hold, when the engine
// has a budget for it (fnr_engine_config_t.recv_ooo_budget) and sets no floor of its own: enough
// for the packets behind one loss on an ordinary path, so no connection is left without any room
// to reorder.
#define FNR_CONN_RECV_OOO_FLOOR 262144u
#define FNR_STREAM_MAX_0RTT_PACKETS 30u           // 0-RTT packets a connection may make
#define FNR_STREAM_MAX_FC_WINDOW 16777216ull      // 16 MiB, largest stream window
// Largest connection window, and the one a new connection announces (initial_max_data). Sized
// for a fast long path: 1 Gbit/s at 250 ms RTT needs 31.25 MB in flight, and two streams at
// their largest window fill it. A peer can pin no more than this behind a gap (flow control
// counts the highest offset received).
#define FNR_CONN_MAX_FC_WINDOW 33554432ull        // 32 MiB
#define FNR_STREAM_CONN_MIN_RATE_WINDOW 63000ull  // smallest connection window with a rate
#define FNR_STREAM_PATH_INFO_LEN 128
#define FNR_STREAM_MAX_PATH_METRICS 8
#define FNR_STREAM_H3_REQUEST_CANCELLED 0x10cull

// Received bytes not yet read: a piece of the receive buffer (pieces never overlap).
struct fnr_stream_frame_t {
    fnr_list_head_t list;
    uint8_t *data;
    uint32_t data_length;     // bytes held
    uint64_t offset;          // stream offset of data[0]
    uint64_t consumed;        // bytes of it already read
    uint8_t fin;              // the piece ends at the final size
    uint8_t ooo;              // held behind a gap: its buffer and record count against the
                              // out-of-order budget until the in-order part reaches it
    uint32_t data_cap;        // allocated bytes at data
};

// A copy of data sent in 0-RTT, kept for a 1-RTT resend.
struct fnr_stream_buffed_data_t {
    fnr_list_head_t list;
    uint8_t *data;            // NULL for a bare FIN
    uint32_t length;
    uint64_t offset;          // stream offset of data[0]
    uint8_t fin;
};

// Optional stream settings at creation (fnr_stream_create, fnr_create_stream_with_conn).
struct fnr_stream_settings_t {
    uint64_t recv_rate;       // bytes per second for a rate-following window; 0 = none
};

// One path that carried the stream; filled by the path statistics.
struct fnr_stream_path_metrics_t {
    uint64_t path_id;
    uint64_t send_bytes;
    uint64_t recv_bytes;
    uint32_t send_frames;
    uint32_t recv_frames;
};

struct fnr_stream_t {
    fnr_conn_t *conn;
    uint64_t stream_id;
    uint32_t stream_type;                     // fnr_stream_type_t
    void *user_data;
    const fnr_stream_callbacks_t *stream_cbs;

    uint64_t send_max_data;                   // the peer's limit on send_offset
    uint64_t recv_max_data;                   // receive limit last advertised
    uint64_t recv_window;
    uint64_t recv_window_update_time;         // 0 = no update yet

    fnr_list_head_t buffered_0rtt;            // fnr_stream_buffed_data_t, oldest first
    uint64_t buffered_0rtt_bytes;             // bytes ever put there

    fnr_list_head_t write_link;
    fnr_list_head_t read_link;
    fnr_list_head_t closing_link;
    fnr_list_head_t all_link;

    uint64_t send_offset;                     // bytes written into STREAM frames
    uint64_t recv_max_offset;                 // largest end of received data
    uint32_t stream_flag;
    uint32_t encrypt_level;                   // 3 for application streams

    fnr_list_head_t recv_frames;              // fnr_stream_frame_t, lowest offset at the head
    uint64_t recv_contiguous;                 // every byte below it has arrived
    uint64_t next_read_offset;                // bytes the application read
    uint64_t conn_credit_offset;              // bytes whose connection credit came back (>= next_read_offset)
    uint64_t final_size;
    uint8_t fin_recvd;                        // a FIN or RESET_STREAM fixed final_size
    uint64_t recv_frames_count;
    uint64_t recv_ooo_held;                   // memory of the pieces marked ooo
    uint64_t own_window_held;                 // credit counted in the engine's own-window budget

    uint32_t unacked_pkt;
    uint32_t send_state;                      // fnr_send_stream_state_t
    uint32_t recv_state;                      // fnr_recv_stream_state_t
    uint64_t close_time;                      // the STREAM_CLOSE timer may destroy it from here
    uint64_t err_code;
    const char *close_msg;                    // "local reset", "remote reset", "conn closed" or NULL

    // statistics times, microseconds, 0 until the event
    uint64_t create_time;
    uint64_t fin_recv_time;
    uint64_t fin_read_time;
    uint64_t fin_write_time;
    uint64_t last_fin_send_time;
    uint64_t first_fin_send_time;
    uint64_t first_write_time;
    uint64_t first_send_time;
    uint64_t first_fin_ack_time;
    uint64_t all_acked_time;
    uint64_t closing_time;
    uint64_t rst_write_time;                  // first RESET_STREAM written
    uint64_t rst_send_time;
    uint64_t rst_recv_time;
    uint64_t first_frame_time;                // first STREAM frame received
    uint64_t last_data_time;                  // latest STREAM data received
    uint64_t all_recv_time;                   // every byte up to the final size arrived

    // waits of this stream's packets: scheduler, congestion window, pacing
    uint32_t sched_blocked_cnt;
    uint32_t cwnd_blocked_cnt;
    uint32_t pacing_blocked_cnt;
    uint64_t sched_blocked_sum;
    uint64_t cwnd_blocked_sum;
    uint64_t pacing_blocked_sum;

    uint32_t retrans_count;
    uint32_t sent_pkt_count;
    uint8_t max_pto_count;
    uint8_t priority_urgency;                 // stored for the HTTP/3 layer
    uint8_t priority_incremental;
    uint64_t recv_rate;                       // bytes per second, 0 = none
    char send_path_info[FNR_STREAM_PATH_INFO_LEN];
    char close_path_info[FNR_STREAM_PATH_INFO_LEN];
    fnr_stream_path_metrics_t path_metrics[FNR_STREAM_MAX_PATH_METRICS];
    uint32_t path_metrics_count;
    uint32_t high_priority;                   // STREAM data goes on the high-priority list
};

// ---- stream-ID tables ------------------------------------------------------------------------

struct fnr_id_hash_node_t {
    fnr_id_hash_node_t *next;
    uint64_t id;
    void *value;
};

// A chained table keyed by stream ID (bucket = ID & mask; it doubles when it holds twice as many
// entries as buckets). Stream IDs are handed out in order by both sides, so they spread evenly.
// The connection's all-streams table also carries the stream bookkeeping of the connection that
// the connection record has no field for.
struct fnr_id_hash_table_t {
    fnr_id_hash_node_t **buckets;
    uint64_t mask;                            // buckets - 1 (a power of two minus one)
    uint64_t count;
    uint64_t retired[4];                      // entries removed, per stream type (low two ID bits)
    uint64_t conn_fc_update_time;             // last connection receive-window update, 0 = none
};

// fnr_id_hash_create: an empty table of at least `buckets` buckets (rounded up to a power of
// two, at least 16). NULL when memory is short.
[[nodiscard]] fnr_id_hash_table_t *fnr_id_hash_create(uint64_t buckets);
// fnr_id_hash_destroy: frees the table and its entries (not the values). NULL is fine.
void fnr_id_hash_destroy(fnr_id_hash_table_t *table);
// fnr_id_hash_add: adds (id, value); value must not be NULL. 0; -612 the ID is present; -603.
[[nodiscard]] int fnr_id_hash_add(fnr_id_hash_table_t *table, uint64_t id, void *value);
// fnr_id_hash_find: the value of id, or NULL.
[[nodiscard]] void *fnr_id_hash_find(const fnr_id_hash_table_t *table, uint64_t id);
// fnr_id_hash_delete: removes id when it holds `value` (any value when value is NULL) and counts
// it in retired[id & 3]. 0, or -635 when there is no such entry.
[[nodiscard]] int fnr_id_hash_delete(fnr_id_hash_table_t *table, uint64_t id, const void *value);

// fnr_find_stream_by_id: the stream of the ID in the table, or NULL (also for a NULL table).
[[nodiscard]] fnr_stream_t *fnr_find_stream_by_id(uint64_t stream_id, const fnr_id_hash_table_t *table);

// ---- the connection's stream layer -----------------------------------------------------------

// fnr_conn_streams_init: sets up the connection fields streams own: the four lists, both ID
// tables, the stream counters (peer highest numbers -1), the connection receive limit and window
// (the local initial_max_data) and the stream-count limits this side grants (the local initial
// max_streams; from conn_settings when local_settings is NULL). The peer's limits are set when
// its transport parameters are stored. 0 or -603.
[[nodiscard]] int fnr_conn_streams_init(fnr_conn_t *conn);
// fnr_conn_streams_close_all: destroys every stream (close_msg "conn closed"), each with its
// close notice; both ID tables stay, empty.
void fnr_conn_streams_close_all(fnr_conn_t *conn);
// fnr_conn_streams_destroy: fnr_conn_streams_close_all, then both tables.
void fnr_conn_streams_destroy(fnr_conn_t *conn);

// What streams need of the parts of the connection built elsewhere. Every hook is optional.
struct fnr_stream_conn_hooks_t {
    // Connection error (first one wins). NULL: recorded on the record directly (conn_err,
    // "local error", ERROR and CLOSING_NOTIFY flags, "|conn:%p|err:0x%xi|%s|").
    void (*raise_error)(fnr_conn_t *conn, uint64_t code);
    // The connection has work for its next step. NULL: it leaves the engine's wake-up queue
    // for the active queue (when it has an engine with queues).
    void (*wakeup)(fnr_conn_t *conn);
    // Runs the connection's logic at once (after a send or a reset). NULL: nothing.
    void (*conn_logic)(fnr_conn_t *conn);
    // Smallest and largest smoothed RTT of the active paths, µs. NULL: the setting initial_rtt.
    uint64_t (*min_srtt)(fnr_conn_t *conn);
    uint64_t (*max_srtt)(fnr_conn_t *conn);
    // Largest PTO of the active paths, µs. NULL: 3 x initial_rtt + max_ack_delay.
    uint64_t (*max_pto)(fnr_conn_t *conn);
    // Largest PTO count of the available paths. NULL: 0.
    uint8_t (*max_pto_count)(fnr_conn_t *conn);
    // The application queued data: tell application-limited paths' pacers. NULL: nothing.
    void (*check_paths_app_limited)(fnr_conn_t *conn);
    // Stream bytes that may become packet records now: what the paths' congestion windows can
    // still take beyond the records already built and not yet sent, with a few packets to spare.
    // The writer builds no further ahead; the rest waits on the write list for the next step.
    // NULL: no limit beyond flow control and the send queue's size.
    uint64_t (*send_room)(fnr_conn_t *conn);
    // The connection's path summary into buf (len bytes, NUL-terminated). NULL: "".
    void (*paths_info)(fnr_conn_t *conn, char *buf, size_t len);
};

// fnr_stream_set_conn_hooks: installs the hooks for every connection of the process (copied);
// NULL restores the fallbacks.
void fnr_stream_set_conn_hooks(const fnr_stream_conn_hooks_t *hooks);

// The hooks as streams call them (with their fallbacks).
void fnr_stream_conn_raise_error(fnr_conn_t *conn, uint64_t code);
void fnr_stream_conn_wakeup(fnr_conn_t *conn);
void fnr_stream_conn_logic(fnr_conn_t *conn);
uint64_t fnr_stream_conn_min_srtt(fnr_conn_t *conn);
uint64_t fnr_stream_conn_max_srtt(fnr_conn_t *conn);
uint64_t fnr_stream_conn_max_pto(fnr_conn_t *conn);
void fnr_stream_update_max_pto_count(fnr_stream_t *stream);

// ---- creation --------------------------------------------------------------------------------

// fnr_stream_create: the application's call (HTTP/3 client): finds the connection by its SCID
// ("|can not find connection|cid:%s" when none) and opens a client bidirectional stream.
[[nodiscard]] fnr_stream_t *fnr_stream_create(fnr_engine_t *engine, const fnr_cid_t *scid,
                                              const fnr_stream_settings_t *settings, void *user_data);

// fnr_create_stream_with_conn: makes a stream: a local one of `type` with the next number of its
// kind when stream_id is -1, else the given ID (type = its low two bits). Refused (NULL) when the
// connection is closing, when the stream-count limit refuses it, or when memory or the ID table
// fails. A local stream starts on the write list. stream_create_notify runs last; its refusal
// marks the stream FNR_STREAM_FLAG_DISCARDED.
[[nodiscard]] fnr_stream_t *fnr_create_stream_with_conn(fnr_conn_t *conn, int64_t stream_id, uint32_t type,
                                                        const fnr_stream_settings_t *settings, void *user_data);

// fnr_stream_create_local: a local stream of the role's type (client 0/2, server 1/3).
[[nodiscard]] fnr_stream_t *fnr_stream_create_local(fnr_conn_t *conn, bool uni, void *user_data);

// fnr_passive_create_stream: the peer's stream named by a frame: numbers above the highest seen
// of its kind are first registered as openable; a number at or below it is created only while
// registered ("|stream already closed|stream_id:%ui|" and NULL otherwise). NULL also when the
// stream limit refuses it (STREAM_LIMIT_ERROR raised) or creation fails (INTERNAL_ERROR raised).
[[nodiscard]] fnr_stream_t *fnr_passive_create_stream(fnr_conn_t *conn, uint64_t stream_id, void *user_data);

// fnr_insert_passive_stream_hash: registers the peer IDs of stream_id's type with numbers
// highest + 1 .. stream_id / 4 as openable. A failure logs, raises INTERNAL_ERROR once and goes
// on with the next number.
void fnr_insert_passive_stream_hash(fnr_conn_t *conn, int64_t highest, uint64_t stream_id);

// ---- small accessors -------------------------------------------------------------------------

void fnr_stream_set_high_priority(fnr_stream_t *stream, uint32_t value);
void fnr_stream_set_priority(fnr_stream_t *stream, uint8_t urgency, uint8_t incremental);
[[nodiscard]] uint64_t fnr_stream_get_stream_id(const fnr_stream_t *stream);
void fnr_stream_set_send_state(fnr_stream_t *stream, uint32_t state);
void fnr_stream_set_recv_state(fnr_stream_t *stream, uint32_t state);
void fnr_stream_set_user_data(fnr_stream_t *stream, void *user_data);
[[nodiscard]] void *fnr_stream_get_conn_user_data(const fnr_stream_t *stream);
[[nodiscard]] void *fnr_stream_get_conn_proto_data(const fnr_stream_t *stream);
// fnr_stream_id_is_uni: bit 1 of the ID.
[[nodiscard]] constexpr bool fnr_stream_id_is_uni(uint64_t stream_id) { return (stream_id & 0x2) != 0; }
// fnr_stream_is_local: this endpoint opened the stream.
[[nodiscard]] bool fnr_stream_is_local(const fnr_conn_t *conn, uint64_t stream_id);
// fnr_stream_has_send_side / _recv_side: this endpoint sends (receives) on the stream: every
// bidirectional stream, and only its own (only the peer's) unidirectional ones.
[[nodiscard]] bool fnr_stream_has_send_side(const fnr_stream_t *stream);
[[nodiscard]] bool fnr_stream_has_recv_side(const fnr_stream_t *stream);
// fnr_stream_get_init_recv_limit: the local initial receive limit for the stream's type.
[[nodiscard]] uint64_t fnr_stream_get_init_recv_limit(const fnr_stream_t *stream);
// fnr_stream_is_finished: every direction this endpoint has reached DATA_RECVD / DATA_READ.
[[nodiscard]] bool fnr_stream_is_finished(const fnr_stream_t *stream);
// fnr_stream_update_close_time_avg: feeds the stream's lifetime into the connection's average.
void fnr_stream_update_close_time_avg(fnr_stream_t *stream, uint64_t now);
// fnr_stream_fill_path_info: fills buf (one of the two path texts) when it is empty.
void fnr_stream_fill_path_info(fnr_stream_t *stream, char *buf);
void fnr_stream_unacked_pkt_inc(fnr_stream_t *stream);
void fnr_stream_unacked_pkt_dec(fnr_stream_t *stream);

// ---- sending ---------------------------------------------------------------------------------

// fnr_stream_send: writes data (and the FIN when fin is set; length 0 with fin writes a bare
// FIN once) into STREAM frames, as far as stream and connection credit, the send queue and, in
// 0-RTT, the 0-RTT budget allow; with less credit than a packet it writes what the credit
// allows. Returns the bytes written (also when it stopped early), 0 for a FIN-only call that
// wrote its FIN (and after the FIN was written before: nothing more is sent), -607 on a closing
// connection, -626 after a reset was sent, -610 when nothing could be written, or the frame
// writer's code (INTERNAL_ERROR raised).
[[nodiscard]] int64_t fnr_stream_send(fnr_stream_t *stream, const uint8_t *data, size_t len, int fin);

// fnr_stream_buff_data: keeps a 0-RTT copy of the `len` bytes just written (ending at
// send_offset). len or -603.
[[nodiscard]] int64_t fnr_stream_buff_data(fnr_stream_t *stream, const uint8_t *data, size_t len, int fin);
// fnr_stream_write_buffed_data_to_packets: after a rejected 0-RTT (the connection reset the
// send offset and states), writes the copies again as 1-RTT STREAM frames, oldest first, within
// the stream and connection credit; each written copy is freed. 0 when all went, -610 when
// credit or the queue ran out (the rest stays, trimmed), or the writer's code.
[[nodiscard]] int fnr_stream_write_buffed_data_to_packets(fnr_stream_t *stream);
// fnr_stream_free_buffed_data: frees every copy of the list.
void fnr_stream_free_buffed_data(fnr_list_head_t *list);

// ---- receiving -------------------------------------------------------------------------------

// fnr_stream_recv_frame: the stream side of a received STREAM frame (data of len bytes at
// offset, fin). In this order: a stream reset by the peer drops it (0); a send-only stream
// gives STREAM_STATE_ERROR; data past a known final size, a FIN that changes the final size or
// lies below data already received give FINAL_SIZE_ERROR; data past the stream's advertised
// limit or the connection's gives FLOW_CONTROL_ERROR; nothing is stored in those cases. Then
// the final size is fixed, the new bytes are stored, the counters move and the stream becomes
// readable (DATA_RECVD when everything up to the final size is there). A refused stream
// (FNR_STREAM_FLAG_DISCARDED) counts the bytes as received and read and stores nothing; its FIN
// closes it. Returns 0; -614 with *wire_err set; -627 when the frame held nothing new; -613 when
// storing would pass FNR_STREAM_MAX_RECV_FRAMES pieces; -603.
[[nodiscard]] int fnr_stream_recv_frame(fnr_stream_t *stream, uint64_t offset, const uint8_t *data, size_t len,
                                        bool fin, uint64_t *wire_err);
// fnr_stream_recv_frame_at: the same with the packet's receive time (microseconds of the stack's
// clock) as the time of the data, so a packet of many frames reads no clock per frame.
[[nodiscard]] int fnr_stream_recv_frame_at(fnr_stream_t *stream, uint64_t offset, const uint8_t *data, size_t len,
                                           bool fin, uint64_t now, uint64_t *wire_err);

// fnr_stream_recv: the application reads up to size bytes in order. *fin = 1 once all data up
// to the final size was read (DATA_RECVD becomes DATA_READ). The stream leaves the read list
// once nothing more can be read; flow-control credit is given back. Returns the bytes read,
// 0 when only the FIN was delivered, -610 when nothing was available, -626 after a reset was
// received (the receive state becomes RESET_READ).
[[nodiscard]] int64_t fnr_stream_recv(fnr_stream_t *stream, uint8_t *buf, size_t size, int *fin);
// fnr_stream_recv_take: reads without a copy: the readable rest of the first buffered piece
// leaves the stream whole, *data points at its next unread byte and *piece gets the piece, to be
// given back with fnr_stream_piece_release once the bytes were used (it stays valid whatever
// becomes of the stream meanwhile). The FIN, states, read list and credit move as with
// fnr_stream_recv, and the results are its (*piece is NULL unless bytes were taken); -613 with
// nothing taken when that rest is longer than max bytes.
[[nodiscard]] int64_t fnr_stream_recv_take(fnr_stream_t *stream, uint64_t max, const uint8_t **data,
                                           fnr_stream_frame_t **piece, int *fin);
// fnr_stream_piece_release: gives back a piece fnr_stream_recv_take handed out (NULL does nothing).
void fnr_stream_piece_release(fnr_stream_frame_t *piece);

// fnr_stream_frame_free / fnr_stream_free_recv_frames: free received data (the frame leaves its
// list; the list is emptied and recv_frames_count of the stream set to 0 by the caller).
void fnr_stream_frame_free(fnr_stream_frame_t *frame);
void fnr_stream_free_recv_frames(fnr_list_head_t *list);
// fnr_stream_release_ooo: the stream's pieces behind a gap were freed: their memory leaves the
// connection's and the engine's out-of-order count.
void fnr_stream_release_ooo(fnr_stream_t *stream);
// fnr_stream_recv_buffered_bytes: bytes held in the receive buffer and not yet read.
[[nodiscard]] uint64_t fnr_stream_recv_buffered_bytes(const fnr_stream_t *stream);

// ---- frame-writer view -----------------------------------------------------------------------

struct fnr_frame_writer_stream_t;
// fnr_stream_writer_view: fills the frame writers' view of the stream.
void fnr_stream_writer_view(const fnr_stream_t *stream, fnr_frame_writer_stream_t *view);
// fnr_stream_writer_back: takes back what a writer changed in the view.
void fnr_stream_writer_back(fnr_stream_t *stream, const fnr_frame_writer_stream_t *view);

// ---- lists and walks -------------------------------------------------------------------------

// fnr_stream_ready_to_read: an application stream goes on the read list (flag 0x2); wakes.
void fnr_stream_ready_to_read(fnr_stream_t *stream);
// fnr_stream_mark_writable: the same for the write list (flag 0x1).
void fnr_stream_mark_writable(fnr_stream_t *stream);
void fnr_stream_unmark_writable(fnr_stream_t *stream);
void fnr_stream_unmark_readable(fnr_stream_t *stream);

// fnr_process_write_streams: for each stream on the write list: skipped while blocked by its
// limit (flag 0x4) or the connection's (DATA_BLOCKED); after a rejected 0-RTT its copies are
// written first; then stream_write_notify. A negative result raises INTERNAL_ERROR and the walk
// goes on; an empty slot raises it and ends the walk. The walk stops when the congestion windows
// leave no room (send_room 0): the streams not yet told stay at the head of the list.
void fnr_process_write_streams(fnr_conn_t *conn);
// fnr_process_read_streams: the same with stream_read_notify for the read list.
void fnr_process_read_streams(fnr_conn_t *conn);
