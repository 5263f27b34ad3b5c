// The connection core's answers to the process-wide hooks of streams, datagrams, paths and send
// controls, and the per-connection send-queue hooks.
#pragma once

struct fnr_conn_t;
struct fnr_send_queue_hooks_t;
struct fnr_path_conn_hooks_t;

// fnr_conn_install_hooks: installs the stream, datagram and path (with send-control) hooks for
// every connection of the process. Idempotent; fnr_conn_create calls it.
void fnr_conn_install_hooks();

// fnr_conn_path_hooks: the path hooks (with their send-control hooks) fnr_conn_install_hooks
// installs, for code that runs paths without a whole connection.
const fnr_path_conn_hooks_t *fnr_conn_path_hooks();

// fnr_conn_send_queue_hooks: the send-queue hooks of a connection (the paths' list hooks plus the
// connection's own), ctx = conn.
fnr_send_queue_hooks_t fnr_conn_send_queue_hooks(fnr_conn_t *conn);

struct fnr_packet_crypto_callbacks_t;

// fnr_conn_packet_crypto_callbacks: the connection services of packet protection (paths,
// received and acknowledged packet numbers, the largest PTO, the KEY_UPDATE timer, errors);
// user data: the connection.
const fnr_packet_crypto_callbacks_t *fnr_conn_packet_crypto_callbacks();
