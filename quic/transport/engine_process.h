// Packet intake, stateless resets and the engine's main logic.
//
// The application drives an engine with two calls: fnr_engine_packet_process for every UDP
// datagram it receives (declared in quic/include/fnr_engine.h) and fnr_engine_main_logic whenever
// the one timer it armed through set_event_timer fires. Intake finds or creates the connection,
// answers unknown connection IDs with rate-limited stateless resets, detects a peer's reset (in
// a datagram for no connection, and in one for a known connection of which no packet opened),
// follows a server connection's peer to a new address, feeds the datagram to the connection and
// queues it. The main logic moves due connections from the wake-up queue to the active queue,
// runs each active connection's processing step and send step, destroys finished connections and
// asks for the next wake-up.
//
// Queue rule: a live connection is in at most one of the engine's two queues (the wake-up queue
// with FNR_CONN_FLAG_WAIT_WAKEUP and key next_tick_time, the active queue with
// FNR_CONN_FLAG_TICKING and key last_ticked_time), and it is in none only while a running pass
// holds it. After every run a connection that waits is keyed by its current earliest timer.
//
// Turns: in the main logic's active pass a send step sends at most FNR_CONN_TURN_BUDGET packets
// of the window-bound lists (send, lost). A connection stopped there with packets it could still
// send goes back to the active queue with the latest key, behind every connection waiting, and
// sends on in its next turn of the same run: connections are served round-robin, and none waits
// for the whole burst another one's pacer saved up over a stall. The single-connection logic
// serves one connection and sends all its windows allow, as before.
//
// Re-entry: FNR_ENG_FLAG_RUNNING makes the main logic and the single-connection logic
// non-re-entrant: a call from inside one of the engine's callbacks returns at once and the work
// is done by the running pass or the next timer. Intake is not guarded; when it runs the main
// logic inline it sets FNR_ENG_FLAG_NO_DESTROY so that no connection the caller may still hold is
// freed (finished connections are parked in the wake-up queue with key 0 instead).
//
// Unauthenticated input changes nothing at intake: a server creates a connection only for an
// Initial packet in a datagram of at least 1200 bytes (smaller ones are discarded, RFC 9000
// 14.1), never for a 0-RTT packet alone, and a datagram too small to hide a stateless reset is
// never answered with one (RFC 9000 10.3.3).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_conn_t;

// Stateless-reset rate limit: counters are zeroed every 5 s; a counter allows 2 resets per window.
#define FNR_RESET_CNT_WINDOW_US 5000000ULL
#define FNR_RESET_CNT_MAX 2u
// A burst of datagrams for one connection runs the main logic inline every 100th datagram.
#define FNR_PACKETS_SINCE_TICK_MAX 99u
// The largest stateless reset the engine sends.
#define FNR_STATELESS_RESET_MAX_SEND 43u

// ---- driving the engine ----------------------------------------------------------------------

// fnr_engine_main_logic_deferred: when FNR_ENG_FLAG_NO_DESTROY is set already, returns at once;
// otherwise runs fnr_engine_main_logic with FNR_ENG_FLAG_NO_DESTROY set and clears it again.
void fnr_engine_main_logic_deferred(fnr_engine_t *engine);

// fnr_engine_conn_logic: processes and sends one connection at once (outside the main logic):
// the processing step, the send step, its next wake-up time; then the connection leaves the
// active queue and waits in the wake-up queue keyed by its earliest timer (key 0 when it is
// CLOSED or has no timer, so the next main logic destroys it). Asks for a 1 µs timer when other
// connections are active, else for the time of the first wake-up. Returns at once (debug line
// "|engine is running on conn:%s|") while the engine is running. NULL arguments do nothing.
void fnr_engine_conn_logic(fnr_engine_t *engine, fnr_conn_t *conn);

// fnr_engine_process_conn: the processing step of one connection at time `now`: expired timers,
// the closing notice, CLOSED on TIME_OUT, the immediate close on ERROR, the linger check, replay
// of packets that waited for their keys with the crypto streams' reads and writes, buffered
// 1-RTT packets, stream and datagram notices, pending ACKs, new connection IDs, the multipath
// readiness notice, PING, Version Negotiation and the path-MTU probe. Ends by clearing the kick
// mark, packets_since_tick and FNR_CONN_FLAG_NEED_RUN (not after TIME_OUT).
void fnr_engine_process_conn(fnr_conn_t *conn, uint64_t now);

// fnr_engine_send_conn: the send step the engine runs after a processing step of a connection
// that is not CLOSED: last_ticked_time = now (or just past the key of the engine's last turn,
// when that is not earlier), paths for every queued packet, the batch or plain sends within the
// turn's budget (the connection's turn_limit as the caller set it, 0 for none; cleared after),
// and the tick-mode reinjection pass followed by a plain send of the normal lists. Nothing is sent
// once the application was told of the connection's end (fnr_conn_end_for_application).
void fnr_engine_send_conn(fnr_engine_t *engine, fnr_conn_t *conn, uint64_t now);

// fnr_engine_wakeup_after: microseconds until the first wake-up-queue entry (its key minus now,
// at least 1); 0 when the queue is empty (debug line "|NULL wakeup top|").
uint64_t fnr_engine_wakeup_after(fnr_engine_t *engine);

// fnr_engine_wakeup_now: asks the application to run the main logic at once
// (set_event_timer(1)), when that slot is set.
void fnr_engine_wakeup_now(fnr_engine_t *engine);

// fnr_engine_check_queues: debug check of the queue rule over both queues: each queue's heap
// order and positions hold, every element's connection carries exactly that queue's flag and
// appears in only one queue. True when all of it holds.
bool fnr_engine_check_queues(fnr_engine_t *engine);

// ---- stateless resets ------------------------------------------------------------------------

// fnr_engine_handle_stateless_reset: whether a datagram is a stateless reset from a peer of one
// of our connections. Its last 16 bytes are looked up in the reset-token table; a match is
// handed to the connection (fnr_conn_handle_stateless_reset), which is returned in *conn.
// Returns 0 handled (*conn set); 1 no matching token (*conn NULL, or the matched connection
// whose IDs no longer carry the token); -604 the datagram is too short (20 bytes or fewer) or
// has a long header; -612 the token matched but the connection refused it (*conn set); -611 a
// NULL argument.
[[nodiscard]] int fnr_engine_handle_stateless_reset(fnr_engine_t *engine, const uint8_t *buf, size_t size,
                                                    uint64_t recv_time, fnr_conn_t **conn);

// fnr_engine_handle_stateless_reset_api: the same contract, for the application.
[[nodiscard]] int fnr_engine_handle_stateless_reset_api(fnr_engine_t *engine, const uint8_t *buf, size_t size,
                                                        uint64_t recv_time, fnr_conn_t **conn);

// fnr_engine_schedule_reset: the rate limit of stateless resets. The peer address bytes (as
// long as peer_addrlen) are hashed with MurmurHash2 into one of 16384 counters; all counters are
// zeroed when more than 5 s passed since they were last zeroed. Returns 0 when the peer's
// counter allows one more reset (and raises it), -1 when it already counts 2 in this window or
// the address is missing.
[[nodiscard]] int fnr_engine_schedule_reset(fnr_engine_t *engine, const struct sockaddr *peer_addr,
                                            socklen_t peer_addrlen, uint64_t recv_time);

// fnr_engine_send_reset: answers a datagram of `size` bytes for the unknown `dcid` with a
// stateless reset of min(size - 2, 43) bytes through the transport callback stateless_reset
// (nothing when size - 2 is at most 20: the reply would be too small to pass for a packet, and
// a small datagram may itself be a reset). An empty stateless_reset slot sends nothing.
// Returns 0, or the negative result of building the packet or of the callback.
[[nodiscard]] int fnr_engine_send_reset(fnr_engine_t *engine, const fnr_cid_t *dcid,
                                        const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                        const struct sockaddr *local_addr, socklen_t local_addrlen,
                                        size_t size, void *user_data);

// fnr_murmurhash2: 32-bit MurmurHash2 (multiplier 0x5bd1e995, shift 24) of len bytes with seed.
uint32_t fnr_murmurhash2(const uint8_t *data, size_t len, uint32_t seed);
