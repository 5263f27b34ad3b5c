// Paths of a connection.
//
// Design
// ------
// A path is one network route of a connection: a local and a peer address, the connection IDs
// used on it, its own send control and packet-number control (quic/recovery/send_ctl.h), and
// four schedule lists of packets the scheduler already gave it (send, high_pri, lost,
// pto_probe) plus a reinjection list of copies waiting to join its send list. Paths are linked
// into the connection's path list in creation order and are never unlinked before the
// connection goes: a closed path keeps its records until fnr_conn_destroy_paths_list.
//
// States: init -> validating -> active -> closing -> closed (path 0 skips validating). Every
// state write goes through fnr_path_set_state, which keeps conn->active_path_count equal to the
// number of active paths.
//
// Schedule lists. A packet is on a path list exactly when FNR_POF_IN_PATH_LIST is set; then
// po_path_id names that path and, when the packet counts against the congestion window (any
// frame other than PADDING, ACK, ACK_MP and CONNECTION_CLOSE), po_sched_bytes of it are
// included in the path's scheduled_bytes. Lists are FIFO: packets are linked at the tail and
// taken from the head. Debug builds check the invariant at every hand-back
// (fnr_path_check_lists).
//
// What the path code needs from connection parts that live elsewhere (the PING probe sender,
// path-MTU recomputation, the datagram-lost notice, the address description, the connection's
// idle timeout and its send-control hooks) comes through fnr_path_conn_hooks_t, which the
// connection module installs once for the process (fnr_path_set_conn_hooks). Every hook is
// optional; the fallback of each is stated with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_ops.h"
#include "quic/include/fnr_types.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/send_queue.h"

// Path IDs the abandoned bitmap can remember, and the lifetime cap on created paths.
#define FNR_ABANDONED_PATH_BITMAP_BITS 256
#define FNR_MAX_PATHS_CREATED 256
// Bytes of a stored socket address.
#define FNR_PATH_ADDR_MAX 28
#define FNR_PATH_ADDR_STR_LEN 144
// Application error code of a path abandoned after three lost PATH_CHALLENGEs (0x3e76).
#define FNR_PATH_VALIDATION_TIMEOUT_ERR 15990ULL

enum fnr_path_state_t : uint32_t {
    FNR_PATH_STATE_INIT = 0,
    FNR_PATH_STATE_VALIDATING = 1,
    FNR_PATH_STATE_ACTIVE = 2,
    FNR_PATH_STATE_CLOSING = 3,
    FNR_PATH_STATE_CLOSED = 4,
};

enum fnr_app_path_status_t : uint32_t {
    FNR_APP_PATH_STATUS_STANDBY = 1,
    FNR_APP_PATH_STATUS_AVAILABLE = 2,
    FNR_APP_PATH_STATUS_FROZEN = 3,
};

// Lower is better; even classes have status available, odd ones any other status.
enum fnr_path_perf_class_t : uint32_t {
    FNR_PATH_CLASS_AVAILABLE_HIGH = 0,
    FNR_PATH_CLASS_STANDBY_HIGH = 1,
    FNR_PATH_CLASS_AVAILABLE_MID = 2,
    FNR_PATH_CLASS_STANDBY_MID = 3,
    FNR_PATH_CLASS_AVAILABLE_LOW = 4,
    FNR_PATH_CLASS_STANDBY_LOW = 5,
    FNR_PATH_CLASS_N = 6,
};

// Schedule-list indexes.
enum fnr_path_list_index_t : uint32_t {
    FNR_PATH_LIST_SEND = 0,
    FNR_PATH_LIST_HIGH_PRI = 1,
    FNR_PATH_LIST_LOST = 2,
    FNR_PATH_LIST_PTO_PROBE = 3,
    FNR_PATH_LIST_N = 4,
};

// status_flags bits.
enum : uint32_t {
    FNR_PATH_STATUS_LOCAL_PENDING = 0x1,   // requested status goes out with PATH_STATUS at validation
    FNR_PATH_STATUS_PEER_PENDING = 0x2,    // peer's status applied without a frame at validation
    FNR_PATH_STATUS_WRITE_FAILED = 0x4,    // a socket write failed on this path (never cleared)
    // bits 3..5: ACK due per number space (fnr_path_ack_due_flag)
    FNR_PATH_STATUS_DARK = 0x40,           // went dark: PTOs without an answer (fnr_path_on_pto)
    FNR_PATH_STATUS_PEER_SEQ_SEEN = 0x80,  // a PATH_STATUS of the peer was taken (status_seq_recv is set)
};

struct fnr_path_t {
    uint64_t path_id;
    fnr_cid_t scid;
    fnr_cid_t dcid;
    uint8_t peer_addr[FNR_PATH_ADDR_MAX];
    uint8_t local_addr[FNR_PATH_ADDR_MAX];
    uint32_t peer_addrlen;                       // 0 = unset
    uint32_t local_addrlen;
    char addr_str[FNR_PATH_ADDR_STR_LEN];
    uint32_t addr_str_len;                       // 0 forces a rebuild
    uint32_t rebinding_count;
    uint8_t rebinding_addr[FNR_PATH_ADDR_MAX];
    uint32_t rebinding_addrlen;
    uint32_t rebinding_pending;
    fnr_packet_out_t *response_po;               // the PATH_RESPONSE queued last, valid while its
    uint32_t response_po_gen;                    // record keeps this generation and is unsent
    uint64_t rebinding_bytes_recvd;              // from the rebinding address, before validation
    uint64_t rebinding_bytes_sent;               // to it (at most three times the above)
    uint8_t rebinding_challenged;                // its PATH_CHALLENGE went out
    uint8_t rebinding_small_challenge;           // held below 1200 bytes by the amplification limit
    uint8_t rebinding_response_due;              // a challenge came from it: answer it there
    uint8_t rebinding_response_data[8];
    fnr_path_state_t state;
    uint8_t challenge_data[8];
    uint8_t validation_attempts;                 // saturates at 255
    uint32_t status_flags;
    uint64_t dark_since;                         // when FNR_PATH_STATUS_DARK was set
    fnr_app_path_status_t app_status;
    uint32_t pending_status;
    uint64_t status_seq_sent;
    uint64_t status_seq_recv;
    uint64_t status_changed_time;
    fnr_send_ctl_t *send_ctl;
    fnr_pn_ctl_t *pn_ctl;
    fnr_list_head_t schedule_lists[FNR_PATH_LIST_N];
    uint32_t scheduled_bytes;
    fnr_list_head_t reinj_list;
    fnr_conn_t *conn;
    fnr_list_head_t link;                        // in conn->conn_paths_list
    uint64_t create_time;
    uint32_t standby_probe_count;
    uint32_t status_change_count;
    uint32_t weight;                             // 0 = unset (weighted schedulers count 1)
    uint32_t sched_class;                        // performance class in pass sched_class_pass
    uint32_t sched_class_pass;                   // the conn's sched_pass it was worked out in (0: none)
    uint64_t dscp_mask;                          // bit n: DSCP value n is carried here
    uint64_t path_mtu;
    uint64_t path_mtu_probing;
    fnr_recv_timestamps_t *recv_timestamps;      // NULL unless receive timestamps are on
    // The status the peer asked for in its latest PATH_STATUS, kept apart from app_status (the
    // one this side set and announced); available until the peer sends one. What this side
    // sends on the path follows the stricter of the two (fnr_path_send_status).
    fnr_app_path_status_t peer_status;
    uint32_t peer_pending_status;                // the peer's status waiting for validation
    uint8_t path_id_replaced;                    // its ID was given back to the peer (MAX_PATH_ID)
};

// fnr_path_send_status: the status this side's sending follows: frozen when either side froze
// the path, else standby when either side put it on standby, else available. Inline with the
// scheduler's path predicates: a scheduler asks them several times for every packet.
inline fnr_app_path_status_t fnr_path_send_status(const fnr_path_t *path)
{
    if (path->app_status == FNR_APP_PATH_STATUS_FROZEN || path->peer_status == FNR_APP_PATH_STATUS_FROZEN) {
        return FNR_APP_PATH_STATUS_FROZEN;
    }
    if (path->app_status == FNR_APP_PATH_STATUS_STANDBY || path->peer_status == FNR_APP_PATH_STATUS_STANDBY) {
        return FNR_APP_PATH_STATUS_STANDBY;
    }
    return FNR_APP_PATH_STATUS_AVAILABLE;
}

// The path that holds a connection path-list node.
inline fnr_path_t *fnr_path_from_link(fnr_list_head_t *node)
{
    return reinterpret_cast<fnr_path_t *>(reinterpret_cast<uint8_t *>(node) - offsetof(fnr_path_t, link));
}

// Walks conn's paths in creation order.
#define fnr_conn_for_each_path(conn, p)                                                        \
    for (fnr_list_head_t *p##_node_ = (conn)->conn_paths_list.next;                            \
         p##_node_ != &(conn)->conn_paths_list && ((p) = fnr_path_from_link(p##_node_), true); \
         p##_node_ = p##_node_->next)

// ---- connection seams -------------------------------------------------------------------------

struct fnr_path_conn_hooks_t {
    // fnr_path_send_ping_to_probe: queue an application-space PING bound to the path. NULL: -611.
    int (*send_ping_to_probe)(fnr_conn_t *conn, fnr_path_t *path);
    // Whether path-MTU discovery runs on the connection. NULL: no.
    bool (*pmtud_on)(fnr_conn_t *conn);
    // Recompute the connection's packet size over the remaining paths. NULL: nothing.
    void (*pmtud_recompute)(fnr_conn_t *conn);
    // The datagram-lost notice of a DATAGRAM packet; 1 asks for a retransmission. NULL: 0.
    int (*dgram_lost)(fnr_conn_t *conn, fnr_packet_out_t *po);
    // Fills path->addr_str / addr_str_len. NULL: the text stays empty.
    void (*describe_addr)(fnr_conn_t *conn, fnr_path_t *path);
    // The connection's idle timeout in ms. NULL: the setting idle_time_out.
    uint64_t (*idle_timeout_ms)(fnr_conn_t *conn);
    // Connection error (code stored once, "local error", ERROR and CLOSING_NOTIFY). NULL: done
    // on the record here.
    void (*raise_error)(fnr_conn_t *conn, uint64_t code);
    // The connection's part of every path's send-control hooks (streams, datagrams,
    // reinjection, PTO probes...). The path code fills ctx and the path hooks (find_send_ctl,
    // path_addr_validated, path_idle_timeout_ms, max_pto, path_challenge_lost) itself. NULL:
    // only the path hooks.
    const fnr_send_ctl_hooks_t *send_ctl_hooks;
};

// fnr_path_set_conn_hooks: installs the connection module's hooks (the pointer is kept; NULL
// restores the fallbacks).
void fnr_path_set_conn_hooks(const fnr_path_conn_hooks_t *hooks);

// fnr_path_send_queue_hooks: the send-queue hooks the paths implement (path_list_remove and
// for_each_path_list, ctx = conn); the connection adds its own before installing them.
fnr_send_queue_hooks_t fnr_path_send_queue_hooks(fnr_conn_t *conn);

// fnr_conn_raise_path_error: raises connection error `code` (hook, or on the record: the first
// code is kept, "local error", ERROR | CLOSING_NOTIFY, "|conn:%p|err:0x%xi|%s|").
void fnr_conn_raise_path_error(fnr_conn_t *conn, uint64_t code);

// ---- creation and lookup ----------------------------------------------------------------------

// fnr_path_create: a new path in state init with status available, its packet-number control,
// receive-timestamp ring (when the local transport parameters offer timestamps), send control,
// CIDs (given, or the first unused ones of path_id), the path's CID-set entries marked in use,
// create_time, MTU from the connection; appended to the path list. NULL (logged) when path_id
// is out of range, abandoned, has no unused CIDs, 256 paths were created already, the scid is
// not in the local set, or memory is short; nothing is left behind.
fnr_path_t *fnr_path_create(fnr_conn_t *conn, const fnr_cid_t *scid, const fnr_cid_t *dcid, uint64_t path_id);

// fnr_path_init: copies the connection's addresses (when set); path 0 becomes active, another
// path gets random challenge data, a PATH_CHALLENGE (with PATH_STATUS when standby) and state
// validating. Returns 0, -1 when random bytes fail, or the writer's code.
[[nodiscard]] int fnr_path_init(fnr_path_t *path, fnr_conn_t *conn);

// fnr_path_destroy: destroys the path's send control, packet-number control, timestamp ring and
// the packets of its four lists and reinjection list, unlinks and frees it (NULL does nothing).
void fnr_path_destroy(fnr_path_t *path);

// fnr_conn_init_paths_list: empties the path list and creates path 0 with the connection's own
// CIDs (conn->scid_set / dcid_set current CIDs), stored as conn_initial_path. Returns 0 or -652.
[[nodiscard]] int fnr_conn_init_paths_list(fnr_conn_t *conn);
// fnr_conn_destroy_paths_list: fnr_path_destroy for every path; the list ends empty.
void fnr_conn_destroy_paths_list(fnr_conn_t *conn);

// fnr_conn_create_path_inner: fnr_path_create, the given status (1..3; others leave available),
// then fnr_path_init. NULL (logged) on failure, nothing left behind.
fnr_path_t *fnr_conn_create_path_inner(fnr_conn_t *conn, const fnr_cid_t *scid, const fnr_cid_t *dcid,
                                       uint32_t app_status, uint64_t path_id);

fnr_path_t *fnr_conn_find_path_by_path_id(fnr_conn_t *conn, uint64_t path_id);
// fnr_conn_find_path_by_scid: the path whose ID the local CID set gives this CID; the client's
// original destination CID (server) maps to the initial path. NULL when unknown.
fnr_path_t *fnr_conn_find_path_by_scid(fnr_conn_t *conn, const fnr_cid_t *cid);
bool fnr_path_is_initial(const fnr_path_t *path);
// fnr_path_get_idle_timeout: the connection's idle timeout, ms.
uint64_t fnr_path_get_idle_timeout(const fnr_path_t *path);
// fnr_path_set_state: the only state write (keeps conn->active_path_count).
void fnr_path_set_state(fnr_path_t *path, fnr_path_state_t state);
// fnr_path_pto: the path's PTO period without back-off, srtt + max(4 x rttvar, 2 ms) + the peer's
// max_ack_delay (0 without send control).
uint64_t fnr_path_pto(const fnr_path_t *path);
// fnr_conn_max_pto: the largest fnr_path_pto over the active paths (0 without one).
uint64_t fnr_conn_max_pto(fnr_conn_t *conn);
// fnr_conn_min_srtt: the smallest smoothed RTT over the active paths (0 without one).
uint64_t fnr_conn_min_srtt(fnr_conn_t *conn);

// ---- addresses --------------------------------------------------------------------------------

void fnr_conn_client_init_path_addr(fnr_conn_t *conn);
// fnr_conn_server_init_path_addr: stores a path's addresses from its first packet. -653 unknown
// path; -654 a path other than 0 that is not validating; -600 an address above 28 bytes. A path
// other than 0 whose peer address another active path already has is closed at once (0). Then
// path_created_notify; its nonzero result is returned.
[[nodiscard]] int fnr_conn_server_init_path_addr(fnr_conn_t *conn, uint64_t path_id, const void *local_addr,
                                                 uint32_t local_len, const void *peer_addr, uint32_t peer_len);
// Address comparisons over sockaddr storage (IPv4 / IPv6): family, address, then port.
bool fnr_path_sockaddr_equal(const void *a, const void *b);
bool fnr_path_sockaddr_ip_equal(const void *a, const void *b);
bool fnr_conn_has_path_with_addr(fnr_conn_t *conn, const void *addr);
// Copy a path's address: -653 unknown path, -600 buffer too small.
[[nodiscard]] int fnr_conn_get_path_peer_addr(fnr_conn_t *conn, uint64_t path_id, void *buf, size_t size,
                                              uint32_t *len);
[[nodiscard]] int fnr_conn_get_path_local_addr(fnr_conn_t *conn, uint64_t path_id, void *buf, size_t size,
                                               uint32_t *len);

// ---- schedule lists (O(1) per packet) ---------------------------------------------------------

// fnr_path_packet_counts_cwnd: any frame other than PADDING, ACK, ACK_MP and CONNECTION_CLOSE.
inline bool fnr_path_packet_counts_cwnd(const fnr_packet_out_t *po) { return fnr_frame_types_ack_eliciting(po->po_frame_types); }
// The path's schedule list `index`, or its reinjection list for FNR_SNDQ_PATH_LIST_REINJ.
fnr_list_head_t *fnr_path_list(fnr_path_t *path, uint32_t index);

// fnr_path_schedule_list_insert: po leaves its current list (another path's list correctly
// uncounted there) and joins the tail of `list` of this path; po_path_id = path_id; when it
// joins from outside the path, its po_sz is recorded and counted in scheduled_bytes.
void fnr_path_schedule_list_insert(fnr_path_t *path, fnr_packet_out_t *po, fnr_list_head_t *list);
// fnr_path_schedule_list_remove: unlinks po; when flagged, clears the flag and uncounts it.
void fnr_path_schedule_list_remove(fnr_path_t *path, fnr_packet_out_t *po);
// fnr_path_schedule_list_move: every packet of list `index` goes (in order) to the tail of
// `destination`, or with none back to the send queue: pto_probe with FNR_POF_TLP, lost with
// FNR_POF_RETRANS, else send. Packets leave the path (flag cleared, bytes uncounted).
void fnr_path_schedule_list_move(fnr_conn_t *conn, fnr_path_t *path, fnr_list_head_t *destination, uint32_t index);
// fnr_path_schedule_list_return: the same hand-back of one list to the send queue q.
void fnr_path_schedule_list_return(fnr_send_queue_t *q, fnr_path_t *path, uint32_t index);
// fnr_path_schedule_lists_drop: recycles the packets of the four lists and the reinjection
// list onto the free list; scheduled_bytes 0.
void fnr_path_schedule_lists_drop(fnr_path_t *path);
// fnr_path_schedule_lists_free: destroys them; scheduled_bytes 0.
void fnr_path_schedule_lists_free(fnr_path_t *path);
// fnr_path_is_cwnd_full: cwnd < scheduled_bytes + bytes in flight + max packet size + 16
// (mod 2^32). A path without send control is full.
bool fnr_path_is_cwnd_full(const fnr_path_t *path);
// fnr_conn_find_another_active_path: the lowest-ID active available path other than `path`,
// else the lowest-ID active standby one, else NULL (frozen paths never).
fnr_path_t *fnr_conn_find_another_active_path(fnr_conn_t *conn, const fnr_path_t *path);

#ifndef NDEBUG
// fnr_path_check_lists: every packet on the path's lists has FNR_POF_IN_PATH_LIST and
// po_path_id == path_id, and scheduled_bytes is the sum of the counted ones. Returns 0 or -611
// with the first violation in why (when given).
[[nodiscard]] int fnr_path_check_lists(const fnr_path_t *path, char *why, size_t why_len);
#endif

// ---- status and probes ------------------------------------------------------------------------

// fnr_set_application_path_status: with send_frame, sets this side's status (app_status) and
// writes PATH_STATUS (failure: old status back, error returned); without, records the peer's
// status (peer_status). Values outside 1..3 or equal to the current one do nothing. When the
// path thereby becomes frozen for sending, its unacknowledged and scheduled packets are handed
// back. Returns 0 or the writer's code.
[[nodiscard]] int fnr_set_application_path_status(fnr_path_t *path, uint32_t status, bool send_frame);
// fnr_path_standby_probe: an application-space PING on the path; standby_probe_count + 1 on
// success. Returns the sender's result.
[[nodiscard]] int fnr_path_standby_probe(fnr_path_t *path);
// fnr_path_validate: a matching PATH_RESPONSE arrived on a validating path: active, counters,
// the pending status applied, path-MTU probing restarted. A path not validating: nothing.
void fnr_path_validate(fnr_path_t *path);

// ---- abandoned path IDs -----------------------------------------------------------------------

void fnr_conn_mark_path_abandoned(fnr_conn_t *conn, uint64_t path_id);
bool fnr_conn_is_path_abandoned(fnr_conn_t *conn, uint64_t path_id);

// ---- performance ------------------------------------------------------------------------------

// The connection's scheduler parameters with zero members replaced by the defaults.
fnr_scheduler_params_t fnr_conn_scheduler_params(const fnr_conn_t *conn);
// fnr_path_get_perf_class: class 0..5 from srtt, the connection's min srtt, bandwidth, loss
// rate and PTO count. fnr_path_get_perf_class_with: the same with min_srtt given.
fnr_path_perf_class_t fnr_path_get_perf_class(const fnr_path_t *path);
fnr_path_perf_class_t fnr_path_get_perf_class_with(const fnr_path_t *path, uint64_t min_srtt,
                                                   const fnr_scheduler_params_t *params);
// fnr_path_get_loss_rate: the larger of the current and previous window loss rates, percent.
// Windows turn over every 5 srtt when the path sends; read on a quiet path, a window older than
// that counts as turned over (so a path that stopped sending forgets its losses after 10 srtt).
// fnr_conn_get_loss_rate: the same over the sums of all paths' windows.
double fnr_path_get_loss_rate(const fnr_path_t *path);
double fnr_conn_get_loss_rate(fnr_conn_t *conn);
// Smoothed RTT and PTO count of the path (0 without send control).
uint64_t fnr_path_srtt(const fnr_path_t *path);
uint32_t fnr_path_pto_count(const fnr_path_t *path);

// ---- silent blackholes ------------------------------------------------------------------------
//
// A path can go dark without any socket error: the link stays up, every send succeeds and
// nothing comes back (a Wi-Fi link that lost its access point, a middlebox that drops). Its
// packets are then never acknowledged, so they are never declared lost either: without more,
// whatever was in flight on it stays there and in-order delivery stops for good. The path's
// own PTOs tell: when its PTO count reaches the scheduler parameter max_pto_count (2 by
// default: no acknowledgement for three PTO periods) while another path still answers, the
// path is marked dark. A dark path is no longer scheduled, its in-flight packets leave flight
// and go to the lost list for the other paths (datagrams are reported lost), what was queued
// on it is handed back, and its window starts again from the minimum. One PING stays in flight
// on it, so its PTOs go on probing it with their usual back-off; those probes are PINGs, never
// data (a data probe copies the connection's oldest packets, often another path's, and takes
// them out of that path's loss detection, which a dark path would never give back). The first
// acknowledgement of any of its packets clears the mark, and a path that stays silent ends
// with its idle timer.
// A dark path is still scheduled when no other path could carry the connection.

// fnr_path_other_alive: the connection has another active, unfrozen path that is not dark.
bool fnr_path_other_alive(const fnr_path_t *path);
// fnr_path_is_dark: marked dark and another active, unfrozen path that is not dark exists.
inline bool fnr_path_is_dark(const fnr_path_t *path)
{
    return (path->status_flags & FNR_PATH_STATUS_DARK) != 0 && fnr_path_other_alive(path);
}
// fnr_path_on_pto: at a PTO of the path (its PTO count already raised, its probes still to
// come): on a validating path the PTO sends the PATH_CHALLENGE again, which counts as an
// attempt (fnr_path_validation_on_retx); otherwise marks the path dark under the rule above
// (multipath connections, active paths only) and hands its packets over.
void fnr_path_on_pto(fnr_path_t *path, uint64_t now);
// fnr_path_on_acked: an acknowledgement of the path's packets arrived: clears the dark mark.
void fnr_path_on_acked(fnr_path_t *path);

// ---- hand-back, validation, close -------------------------------------------------------------

// fnr_path_requeue_unacked_packets: the path's in-flight application-space packets leave
// flight; retransmittable ones are copied to the lost list, DATAGRAM ones are reported lost and
// dropped (or copied), the rest recycled. Finished packets met on the way are released.
void fnr_path_requeue_unacked_packets(fnr_path_t *path, fnr_conn_t *conn);
// fnr_path_validation_on_retx: a PATH_CHALLENGE of this path was lost or resent by a PTO; the
// third such attempt abandons the path with 15990. -611 for NULL, else 0.
[[nodiscard]] int fnr_path_validation_on_retx(fnr_path_t *path);
// fnr_path_immediate_close: PATH_ABANDON (code 0), closing, packets handed back, MTU
// recomputed, PATH_DRAINING armed, CID-set entries closing, the path ID replaced
// (fnr_conn_replace_path_id).
void fnr_path_immediate_close(fnr_path_t *path);
// fnr_path_close: fnr_path_immediate_close for a path below closing; 0.
int fnr_path_close(fnr_path_t *path);
// fnr_path_request_abandon: PATH_ABANDON with error_code, closing, PATH_DRAINING armed, the path
// ID replaced (a path above active: nothing). -611 for NULL, else 0.
[[nodiscard]] int fnr_path_request_abandon(fnr_path_t *path, uint64_t error_code);
// fnr_path_closed: closed, the eight path timers unset, path_removed_notify. Always 0.
int fnr_path_closed(fnr_path_t *path);
// fnr_path_on_idle_timeout: the PATH_IDLE expiry of a multipath connection: nothing for an
// active path that is the only active one; otherwise close then closed.
void fnr_path_on_idle_timeout(fnr_path_t *path);
// fnr_path_on_draining_timeout: the PATH_DRAINING expiry: fnr_path_closed.
void fnr_path_on_draining_timeout(fnr_path_t *path);

const char *fnr_path_state_to_str(uint32_t state);
