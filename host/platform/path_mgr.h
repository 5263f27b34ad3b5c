// The client's table of per-path UDP sockets: at most eight slots, each with its socket, the
// interface it is meant for and the wildcard local address it was bound to. Registering the
// sockets with the tunnel library, SO_BINDTODEVICE and receive offload are the callers' steps;
// callers keep the library handles (and read events) in arrays parallel to the slots and shift
// them the same way path_mgr_remove shifts the slots.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#define PATH_MGR_MAX 8

struct path_mgr_slot_t {
    int32_t fd;                  // -1 when none (a slot in use may hold -1 after its interface went)
    char iface[16];              // empty for the unpinned socket
    sockaddr_storage local_addr; // wildcard address, port 0
    uint32_t local_addr_len;     // 16 or 28
    int64_t handle;              // for the handle look-ups; 0 on creation
    uint32_t open;               // the slot's socket is open
    uint32_t registered;         // enables the handle look-ups; 0 on creation
};

struct path_mgr_t {
    path_mgr_slot_t slots[PATH_MGR_MAX];
    int32_t count;   // slots 0..count-1 are in use; the others are zeroed with fd -1
};

void path_mgr_init(path_mgr_t *pm);
// path_mgr_create: a non-blocking, close-on-exec UDP socket of the server's family bound to the
// wildcard address, in the slot at index count. The index, or -1 (table full, socket or bind
// failure; the table is then unchanged).
[[nodiscard]] int path_mgr_create(path_mgr_t *pm, const char *iface, const sockaddr *server);
path_mgr_slot_t *path_mgr_find_by_fd(path_mgr_t *pm, int fd);
path_mgr_slot_t *path_mgr_find_by_handle(path_mgr_t *pm, int64_t handle);
// path_mgr_fd_for_path_id: the socket of the registered slot with that handle; else slot 0's
// after a warning; -1 for an empty table.
int path_mgr_fd_for_path_id(path_mgr_t *pm, uint64_t id);
// path_mgr_remove: closes the slot's socket and moves the later slots down one. 0, or -1 for an
// index outside 0..count-1.
int path_mgr_remove(path_mgr_t *pm, int index);
void path_mgr_close_all(path_mgr_t *pm);

// path_mgr_bind_device: SO_BINDTODEVICE of fd to iface. 0, or -1 after a warning.
int path_mgr_bind_device(int fd, const char *iface);
