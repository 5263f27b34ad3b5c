// Engine and socket set-up shared by the UDP test drivers (udp_peer.h, mp_udp_peer.h).
//
// Each driver keeps its own callback trampolines (a struct of static functions with the names of
// the callback table members); fill_peer_callbacks puts every trampoline the struct has into the
// engine, transport and application-protocol tables, so both drivers fill the tables the same
// way and each one only writes the callbacks it handles differently.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"

namespace halyx::test {

// peer_engine_config: the engine defaults of `type` with `log_level` (HALYX_E2E_LOG_LEVEL, one digit
// 0..6, overrides it for every peer, for investigations) and batch sending on or off. 0, or -1 when
// the defaults could not be had.
[[nodiscard]] int peer_engine_config(fnr_engine_type_t type, uint32_t log_level, bool batch_send,
                                     fnr_engine_config_t *cfg);

// peer_engine_ssl: a server's certificate and key files (a client's: none). The config points into
// `cert` and `key`, which must outlive its use.
fnr_engine_ssl_config_t peer_engine_ssl(fnr_engine_type_t type, std::string &cert, std::string &key);

// udp_socket_open: a non-blocking UDP socket with SO_REUSEADDR and send / receive buffers of
// `sock_buf` bytes, bound to `bind` ("a.b.c.d:port" / "[v6]:port"). Returns the descriptor, with its
// bound address in `local` / `local_len`, or a negative errno with `error` set.
int udp_socket_open(const std::string &bind, int sock_buf, sockaddr_storage *local, socklen_t *local_len,
                    std::string *error);

// udp_write_failed: the engine's answer for a failed socket write, by errno
// (udp_engine_write_result): FNR_WRITE_BLOCKED when the socket would block (counted in `eagain`,
// `blocked` set), else FNR_WRITE_REFUSED or FNR_WRITE_FAILED (counted in `errors`).
ssize_t udp_write_failed(uint64_t *eagain, uint64_t *errors, bool *blocked);

// The last `capacity` log lines of an engine.
class LogRing {
public:
    explicit LogRing(size_t capacity) : lines_(capacity) {}
    void add(std::string line);
    // The last `max` kept lines, oldest first, each ended by a newline.
    std::string tail(size_t max = SIZE_MAX) const;
    // How many kept lines contain `needle`.
    size_t count(const std::string &needle) const;

private:
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

// fill_peer_callbacks: every callback the trampoline struct CB defines goes into its table entry.
template <class CB>
void fill_peer_callbacks(fnr_engine_callbacks_t *ecb, fnr_transport_callbacks_t *tcb, fnr_app_proto_callbacks_t *ap)
{
    ecb->set_event_timer = &CB::set_event_timer;
    ecb->log_write_error = &CB::log_write;
    ecb->log_write_stats = &CB::log_write;

    tcb->server_accept = &CB::server_accept;
    if constexpr (requires { &CB::server_refuse; }) tcb->server_refuse = &CB::server_refuse;
    tcb->stateless_reset = &CB::stateless_reset;
    tcb->write_socket = &CB::write_socket;
    tcb->write_mmsg = &CB::write_mmsg;
    tcb->write_socket_ex = &CB::write_socket_ex;
    tcb->write_mmsg_ex = &CB::write_mmsg_ex;
    tcb->conn_closing_notify = &CB::conn_closing;
    tcb->conn_send_packet_before_accept = &CB::write_socket;
    if constexpr (requires { &CB::save_session; }) {
        tcb->save_session = &CB::save_session;
        tcb->save_transport_params = &CB::save_transport_params;
    }
    if constexpr (requires { &CB::path_created; }) {
        tcb->ready_to_create_path_notify = &CB::ready_to_create_path;
        tcb->path_created_notify = &CB::path_created;
        tcb->path_removed_notify = &CB::path_removed;
    }

    ap->conn_cbs.conn_create_notify = &CB::conn_create;
    ap->conn_cbs.conn_close_notify = &CB::conn_close;
    ap->conn_cbs.conn_handshake_finished = &CB::handshake_finished;
    if constexpr (requires { &CB::ping_acked; }) ap->conn_cbs.conn_ping_acked = &CB::ping_acked;
    ap->stream_cbs.stream_read_notify = &CB::stream_read;
    ap->stream_cbs.stream_write_notify = &CB::stream_write;
    ap->stream_cbs.stream_create_notify = &CB::stream_create;
    ap->stream_cbs.stream_close_notify = &CB::stream_close;
    if constexpr (requires { &CB::stream_closing; }) ap->stream_cbs.stream_closing_notify = &CB::stream_closing;
    ap->dgram_cbs.datagram_read_notify = &CB::dgram_read;
    ap->dgram_cbs.datagram_write_notify = &CB::dgram_write;
    ap->dgram_cbs.datagram_acked_notify = &CB::dgram_acked;
    ap->dgram_cbs.datagram_lost_notify = &CB::dgram_lost;
    if constexpr (requires { &CB::dgram_mss; }) ap->dgram_cbs.datagram_mss_updated_notify = &CB::dgram_mss;
}

}  // namespace halyx::test
