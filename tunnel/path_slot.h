// One client path slot: a UDP socket the host registered for one network path, with the fields
// the path state machine (tunnel/path_state.h) and the path API (tunnel/client_path.cc) keep.
#pragma once

#include <cstdint>

#define HALYX_MAX_PATHS 8
#define HALYX_IFACE_LEN 16
#define HALYX_SOCKADDR_MAX 128

struct path_slot_t {
    int64_t handle;              // public id from the client's next handle (1, 2, 3 ...); never reused
    int32_t fd;                  // the path's UDP socket, -1 none
    char iface[HALYX_IFACE_LEN]; // interface name, NUL-terminated
    uint32_t public_state;       // halyx_path_state_t as reported to the host
    uint32_t state;              // path_state_t
    int32_t attached;            // holds a registered socket (ADD_FD sets, drop and remove clear)
    uint8_t local_addr[HALYX_SOCKADDR_MAX];   // the socket's local address, for received datagrams
    uint32_t local_addr_len;     // 0 to 128
    uint64_t reserved;           // copied from the descriptor
    int32_t is_backup;           // registered as a backup path
    uint32_t weight;             // scheduler weight, 0 = not set
    uint64_t dscp_mask;          // DSCP mask, bit n = DSCP n, 0 = not set
    uint64_t quic_path_id;       // id of the slot's QUIC path
    int32_t has_quic_path;       // the slot has a live QUIC path
    uint64_t bytes_tx;           // bytes sent through the slot
    uint64_t bytes_rx;           // bytes received for the slot's handle
    uint64_t retry_at_us;        // next activation retry, 0 none
    int32_t retries;             // retries used from the budget of 5
    int32_t waits_for_path_id;   // its last path creation found no path ID to use yet (CREATE_WAIT)
    uint64_t stable_since_us;    // since when the path is ACTIVE or STANDBY, 0 none
    uint64_t entered_at_us;      // when the slot entered its current state
    uint64_t watchdog_at_us;     // last watchdog warning, 0 none
    int32_t gso_failed;          // errno of the first segmentation-offload failure; keeps sendmmsg
};

// path_slot_init: all zero, fd -1, public state closed, state CLOSED_FREE.
void path_slot_init(path_slot_t *slot);
