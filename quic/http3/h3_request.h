// HTTP/3 requests: one HTTP message exchange (header section, body, optional trailer section in
// each direction) on one bidirectional stream.
//
// A client opens a request with fnr_h3_request_create; at a server a request comes into being
// when the peer's bidirectional stream delivers its first bytes. The application sends with
// fnr_h3_request_send_headers and fnr_h3_request_send_body, hears of received data through
// h3_request_read_notify with FNR_H3_READ_* flags, and collects it with
// fnr_h3_request_recv_headers and fnr_h3_request_recv_body.
//
// The request layer puts pseudo-header fields first on sending and otherwise leaves them alone:
// it neither requires nor checks :method, :protocol, :scheme, :authority, :path or :status.
// Extended CONNECT (RFC 9220) is the application's business; the layer only announces
// SETTINGS_ENABLE_CONNECT_PROTOCOL when the local settings ask for it.
//
// Lifetime: the request is owned by its HTTP/3 stream and freed with it, after the QUIC stream's
// close notice (or at once by fnr_h3_request_close when the QUIC stream is already gone);
// h3_request_close_notify is always the last callback. Closing a request from inside its own
// read notice is safe.
//
// Time stamps are microseconds of the stack's clock (fnr_clock_now), 0 while the event has not
// happened. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/buf_list.h"
#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_headers.h"
#include "quic/http3/h3_stream.h"

struct fnr_stream_settings_t;

#define FNR_H3_REQUEST_LOWERCASE_BUF 4096 // scratch bytes for lower-cased names of one section
// Received body bytes are kept as a list of stream pieces (fnr_stream_frame_t from the receive
// piece cache): a piece of the QUIC stream that is all DATA payload and fills at least half its
// buffer is kept as it came, without a copy; other payload bytes are copied into the free room
// of the last piece or into blocks of this size. What a body holds is so at most twice its
// unread bytes plus one block.
#define FNR_H3_BODY_BLOCK_SIZE 4096
// Unread body bytes a request holds at most before its stream stops being read (see
// fnr_h3_request_recv_body); reading resumes once the application brought them below half.
#define FNR_H3_REQUEST_UNREAD_MAX 65536
#define FNR_H3_REQUEST_PATH_INFO_LEN 128
#define FNR_H3_REQUEST_STATE_STR_LEN 32

// A request priority (RFC 9218 with additions). Nothing in the program sets one.
struct fnr_h3_priority_t {
    uint8_t urgency;     // 0 to 7, default 3
    uint8_t incremental; // 0 or 1
    uint8_t schedule;
    uint8_t reinject;
    uint32_t fastpath;
    uint8_t has_p;       // written as "p"
};

// A request's statistics, in the order of its destroy log line.
struct fnr_h3_request_stats_t {
    size_t recv_body_size;
    size_t send_body_size;
    size_t recv_header_size;
    size_t send_header_size;
    size_t send_hdr_compressed;
    size_t recv_hdr_compressed;
    int stream_err;               // the connection's error when recorded, else the stream's code
    const char *stream_close_msg; // the transport's close message, NULL when none

    uint64_t create_time;
    uint64_t blocked_time;
    uint64_t unblocked_time;
    uint64_t stream_header_recv_time; // first HEADERS byte
    uint64_t h3r_header_recv_time;    // header section end
    uint64_t stream_data_recv_time;   // first DATA byte
    uint64_t stream_fin_time;         // FIN received
    uint64_t h3r_begin_time;          // FIN delivered to the application (recv_end)
    uint64_t h3r_header_send_time;
    uint64_t h3r_body_send_time;
    uint64_t stream_fin_send_time;
    uint64_t stream_fin_ack_time;
    uint64_t last_send_time;
    uint64_t last_recv_time;
    uint64_t stream_fst_fin_snd_time;

    int mp_state;                 // 0 single path, 1 standby and available, 2 standby only, 3 available only
    char stream_info[FNR_H3_REQUEST_PATH_INFO_LEN];

    uint32_t sched_blk_cnt;
    uint64_t sched_blk_time;
    uint32_t cwnd_blk_cnt;
    uint64_t cwnd_blk_time;
    uint32_t pacing_blk_cnt;
    uint64_t pacing_blk_time;
    uint32_t retrans_cnt;
    char begin_state[FNR_H3_REQUEST_STATE_STR_LEN];
    char end_state[FNR_H3_REQUEST_STATE_STR_LEN];

    // forward error correction: never used, always 0
    uint32_t is_fec_protected;
    uint32_t fec_reco_pkt_cnt;
    uint32_t fec_block_size_mode;
    uint64_t fst_rpr_ts;
    uint64_t last_rpr_ts;
    uint64_t fec_fin_delay;

    uint32_t fastpath;            // the priority's fastpath class
    uint8_t early_data_state;     // 1 0-RTT accepted, 2 0-RTT sent but not accepted, 0 none
};

struct fnr_h3_request_t {
    fnr_h3_stream_t *h3_stream;
    void *user_data;
    fnr_h3_request_callbacks_t *request_callbacks; // the connection's copy

    uint8_t fin_flag;      // FIN received
    uint8_t fin_delivered; // the application has been told of the FIN
    uint8_t refused;       // h3_request_create_notify refused it
    uint32_t read_flag;    // pending FNR_H3_READ_*

    uint64_t header_frame_pt;   // payload bytes of received HEADERS frames (compressed)
    uint64_t header_recvd;      // name and value bytes of received sections

    fnr_http_headers_t h3_header[2]; // received header section, received trailer section
    uint8_t current_header;          // sections received (0, 1, 2); interim responses do not count
    uint32_t interim_count;          // interim (1xx) responses received and dropped
    uint32_t status;                 // :status of the final response received (client), 0 when none
    uint8_t sent_head;               // the request sent had :method HEAD (its response has no content)
    uint8_t sent_connect;            // the request sent had :method CONNECT (its 2xx response is a tunnel)
    uint64_t content_length;         // Content-Length of the received header section, UINT64_MAX when none
    uint64_t data_recvd;             // DATA payload bytes received

    fnr_list_head_t body_buf;        // received DATA payload: pieces, data_length bytes each, consumed read
    uint64_t body_buf_count;         // pieces in body_buf
    uint64_t body_held;              // buffer bytes (data_cap) of those pieces
    uint64_t body_unread;            // bytes in those pieces the application has not read
    uint64_t body_recvd;             // body bytes read by the application
    uint64_t body_recvd_final_size;  // set when FIN is read

    uint64_t compressed_header_sent;
    uint64_t header_sent;            // names plus values
    uint64_t body_sent;
    uint64_t body_sent_final_size;   // set when the FIN went with the last byte

    // time stamps
    uint64_t blocked_time;
    uint64_t unblocked_time;
    uint64_t stream_fin_time;        // FIN arrived at the QUIC stream
    uint64_t create_time;
    uint64_t h3r_begin_time;         // FIN handed to the application
    uint64_t h3r_header_begin_time;  // first HEADERS byte
    uint64_t h3r_header_end_time;    // header section end
    uint64_t h3r_body_begin_time;    // first DATA byte
    uint64_t h3r_header_send_time;
    uint64_t h3r_body_send_time;
    uint64_t stream_fin_send_time;
    uint64_t stream_fin_ack_time;
    uint64_t stream_last_send_time;
    uint64_t stream_last_recv_time;
    uint64_t stream_fst_fin_snd_time;

    // statistics taken over from the QUIC stream
    const char *stream_close_msg;
    uint32_t sched_blk_cnt;
    uint64_t sched_blk_time;
    uint32_t cwnd_blk_cnt;
    uint64_t cwnd_blk_time;
    uint32_t pacing_blk_cnt;
    uint64_t pacing_blk_time;
    uint32_t retrans_cnt;
    uint64_t stream_err_code;
    uint8_t stream_has_0rtt;
    int mp_state;
    char stream_info[FNR_H3_REQUEST_PATH_INFO_LEN];
    char begin_state[FNR_H3_REQUEST_STATE_STR_LEN];
    char end_state[FNR_H3_REQUEST_STATE_STR_LEN];
    uint32_t fastpath_class;         // priority class of the fastpath value
};

// ---- creation and identity -------------------------------------------------------------------

// fnr_h3_request_create_inner (declared in h3_stream.h): allocates the request of an HTTP/3
// stream and calls h3_request_create_notify.

// fnr_h3_request_update_settings: fnr_stream_update_settings on the QUIC stream. 0; -611 for NULL
// arguments, no QUIC stream, or a refusal.
[[nodiscard]] int fnr_h3_request_update_settings(fnr_h3_request_t *h3r, const fnr_stream_settings_t *settings);

// fnr_h3_request_on_message_end: the FIN of the received message: a Content-Length that the
// DATA received falls short of makes the message malformed (-823), unless the message never has
// content (a response to HEAD, a 1xx, 204 or 304 response, a 2xx response to CONNECT). 0 or -823.
[[nodiscard]] int fnr_h3_request_on_message_end(fnr_h3_request_t *h3r);

// fnr_h3_request_body_full: the request holds FNR_H3_REQUEST_UNREAD_MAX unread body bytes or
// more: its stream is not read until the application reads (flow control holds the peer).
[[nodiscard]] bool fnr_h3_request_body_full(const fnr_h3_request_t *h3r);

// ---- priority (nothing in the program calls these) --------------------------------------------

// fnr_h3_request_set_priority: -827 for an urgency above 7 or incremental above 1; otherwise the
// stream applies it once (fnr_h3_stream_set_priority). 0, -827, or -612 without a QUIC stream.
[[nodiscard]] int fnr_h3_request_set_priority(fnr_h3_request_t *h3r, const fnr_h3_priority_t *prio);

// fnr_h3_priority_init: the defaults: urgency 3, everything else 0.
void fnr_h3_priority_init(fnr_h3_priority_t *prio);

// fnr_h3_priority_to_str: "u=%d[, i], s=%d, r=%d, f=%08u[, p]". Returns the text length (a NUL
// follows); -812 (FNR_H3_EBUF_SMALL) for a buffer below 32 bytes (the longest text with one-digit
// members is 31 characters plus its NUL) or a text that does not fit; -811 for NULL arguments.
[[nodiscard]] int fnr_h3_priority_to_str(const fnr_h3_priority_t *prio, char *buf, size_t size);

// fnr_h3_priority_from_str: parses members separated by commas (spaces ignored): u=, i (or i=?N),
// s=, r=, f=, p; others skipped. Fields not given take the defaults. 0; -827 for "i=" followed by
// anything but "?"; -811 for NULL arguments.
[[nodiscard]] int fnr_h3_priority_from_str(const char *str, size_t len, fnr_h3_priority_t *prio);

// fnr_h3_priority_fastpath_class: 0 for 0, 1 up to 2048, 2 up to 4096, 3 up to 20480, 4 above.
[[nodiscard]] uint32_t fnr_h3_priority_fastpath_class(uint32_t fastpath);

// ---- statistics ------------------------------------------------------------------------------

// fnr_h3_request_get_stats: the statistics record by value (zeroed for NULL).
[[nodiscard]] fnr_h3_request_stats_t fnr_h3_request_get_stats(const fnr_h3_request_t *h3r);

// fnr_h3_request_stats_print: "%lu,%lu x9,cc:%lu,rtx:%u,rtt:%s" into buf: the stream ID, nine
// times in ms after creation (0 when not happened), the congestion-window block count, the
// retransmission count and a dash-separated list of per-path values. Returns the text length
// (cut to size - 1); -811 for NULL arguments or size 0.
[[nodiscard]] int fnr_h3_request_stats_print(const fnr_h3_request_t *h3r, char *buf, size_t size);
