// Path sockets; see path_mgr.h.
#include "host/platform/path_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tunnel/include/halyx.h"

namespace {

// Zeroing alone would leave fd 0, a valid descriptor that the fd >= 0 tests in path_mgr_remove and
// path_mgr_close_all would close, so -1 is written after the memset.
void clear_slot(path_mgr_slot_t *s)
{
    std::memset(s, 0, sizeof *s);
    s->fd = -1;
}

}  // namespace

// Closes nothing: on a table that still holds open sockets their descriptors would be lost, so
// path_mgr_close_all has to come first there.
void path_mgr_init(path_mgr_t *pm)
{
    std::memset(pm, 0, sizeof *pm);
    for (path_mgr_slot_t &s : pm->slots) s.fd = -1;
}

// The slot is built in a local variable and copied into the table only after bind succeeds, so a
// failure has just the descriptor to close. The interface is only recorded here; the socket is not
// yet tied to it.
int path_mgr_create(path_mgr_t *pm, const char *iface, const sockaddr *server)
{
    if (pm->count >= PATH_MGR_MAX) {
        halyx_log(HALYX_LOG_ERROR, "path_mgr: max paths (%d) reached", PATH_MGR_MAX);
        return -1;
    }
    // A null server, or a family other than AF_INET6, gives an IPv4 socket.
    const int family = server != nullptr && server->sa_family == AF_INET6 ? AF_INET6 : AF_INET;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        halyx_log(HALYX_LOG_ERROR, "path_mgr: socket: %s", strerror(errno));
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        halyx_log(HALYX_LOG_ERROR, "path_mgr: set_nonblock: %s", strerror(errno));
        close(fd);
        return -1;
    }
    // QUIC datagrams must never be fragmented on the way (RFC 9000 14): a path that cannot
    // carry one loses it, and the connection's path-MTU logic finds the size that gets through.
    if (halyx_udp_set_no_fragment(fd, family) != 0) {
        halyx_log(HALYX_LOG_WARN, "path_mgr: cannot forbid fragmentation: %s", strerror(errno));
    }
    const int buf = 1048576;
    // Best effort: Linux caps both sizes at its system limits, and a smaller buffer does not stop
    // the path.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);

    path_mgr_slot_t slot;
    clear_slot(&slot);
    const bool named = iface != nullptr && iface[0] != '\0';
    // Fifteen characters and the terminator fill iface[16]; a longer name is cut.
    if (named) std::snprintf(slot.iface, sizeof slot.iface, "%.15s", iface);
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&slot.local_addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        slot.local_addr_len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&slot.local_addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        slot.local_addr_len = sizeof(sockaddr_in);
    }
    // The port is still 0 from clear_slot, so the kernel picks one. The slot's local_addr is not
    // updated with it.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&slot.local_addr), slot.local_addr_len) != 0) {
        halyx_log(HALYX_LOG_ERROR, "path_mgr: bind(%s): %s", named ? slot.iface : "any", strerror(errno));
        close(fd);
        return -1;
    }
    slot.fd = fd;
    slot.open = 1;
    const int index = pm->count;
    pm->slots[index] = slot;
    pm->count++;
    halyx_log(HALYX_LOG_INFO, "path_mgr: path[%d] created on %s (fd=%d)", index, named ? slot.iface : "(any)", fd);
    return index;
}

// The pointer refers into the table, so after path_mgr_remove it may show another path's slot.
// Searching for -1 finds the first slot in use without a socket.
path_mgr_slot_t *path_mgr_find_by_fd(path_mgr_t *pm, int fd)
{
    for (int i = 0; i < pm->count; i++) {
        if (pm->slots[i].fd == fd) return &pm->slots[i];
    }
    return nullptr;
}

path_mgr_slot_t *path_mgr_find_by_handle(path_mgr_t *pm, int64_t handle)
{
    for (int i = 0; i < pm->count; i++) {
        // A new slot has handle 0, so without the registered test a search for 0 would match it.
        if (pm->slots[i].registered && pm->slots[i].handle == handle) return &pm->slots[i];
    }
    return nullptr;
}

int path_mgr_fd_for_path_id(path_mgr_t *pm, uint64_t id)
{
    if (pm->count <= 0) return -1;
    if (path_mgr_slot_t *s = path_mgr_find_by_handle(pm, static_cast<int64_t>(id))) return s->fd;
    halyx_log(HALYX_LOG_WARN, "path_mgr: path_id=%lu not found, falling back to path 0", static_cast<unsigned long>(id));
    // This may be -1 too, when slot 0 has lost its socket.
    return pm->slots[0].fd;
}

int path_mgr_remove(path_mgr_t *pm, int index)
{
    if (index < 0 || index >= pm->count) return -1;
    if (pm->slots[index].fd >= 0) close(pm->slots[index].fd);
    for (int i = index; i + 1 < pm->count; i++) pm->slots[i] = pm->slots[i + 1];
    pm->count--;
    // The shift leaves a second copy of the last slot: with count 3 and index 0, slots 1 and 2
    // move to 0 and 1, and slot 2 still holds a descriptor now owned by slot 1 until it is
    // cleared.
    clear_slot(&pm->slots[pm->count]);
    return 0;
}

// Leaves the table as path_mgr_init does, so a second call finds count 0 and closes nothing twice.
void path_mgr_close_all(path_mgr_t *pm)
{
    for (int i = 0; i < pm->count; i++) {
        if (pm->slots[i].fd >= 0) close(pm->slots[i].fd);
        clear_slot(&pm->slots[i]);
    }
    pm->count = 0;
}

int path_mgr_bind_device(int fd, const char *iface)
{
    // The length includes the terminator. On Linux an empty name removes an existing binding;
    // iface must not be null.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface, static_cast<socklen_t>(std::strlen(iface) + 1)) != 0) {
        halyx_log(HALYX_LOG_WARN, "setsockopt(SO_BINDTODEVICE, '%s'): %s", iface, strerror(errno));
        return -1;
    }
    return 0;
}
