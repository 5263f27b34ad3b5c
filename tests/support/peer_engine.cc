/*
 * Gives the UDP drivers their engine configuration, TLS file settings, bound sockets and log
 * store. Configuration starts from the engine's defaults and changes only a few fields. Socket
 * set-up reports failure as a negative errno plus a text, while a failed write is turned into the
 * engine's own result code and counted for the caller. The log store overwrites its oldest line
 * once full.
 */
#include "tests/support/peer_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/impair_relay.h"
#include "tunnel/conn_settings.h"
#include "tunnel/udp_batch.h"

namespace halyx::test {

int peer_engine_config(fnr_engine_type_t type, uint32_t log_level, bool batch_send, fnr_engine_config_t *cfg)
{
    *cfg = fnr_engine_config_t{};
    if (fnr_engine_get_default_config(cfg, type) != 0) return -1;
    cfg->log_level = log_level;
    // Only the first character is looked at, and a value that does not start with 0 to 6 leaves
    // the caller's level in place.
    if (const char *lv = getenv("HALYX_E2E_LOG_LEVEL"); lv != nullptr && *lv >= '0' && *lv <= '6') {
        cfg->log_level = static_cast<uint32_t>(*lv - '0');
    }
    cfg->batch_send_on = batch_send ? 1 : 0;
    // Test servers expect a handful of connections: small tables start in no time.
    if (type == FNR_ENGINE_SERVER) cfg->conns_hash_buckets = conn_hash_buckets(0);
    return 0;
}

fnr_engine_ssl_config_t peer_engine_ssl(fnr_engine_type_t type, std::string &cert, std::string &key)
{
    fnr_engine_ssl_config_t ssl{};
    if (type == FNR_ENGINE_SERVER) {
        ssl.cert_file = cert.data();
        ssl.private_key_file = key.data();
    }
    return ssl;
}

int udp_socket_open(const std::string &bind, int sock_buf, sockaddr_storage *local, socklen_t *local_len,
                    std::string *error)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!impair_parse_address(bind, &addr, &len)) {
        *error = "bad address " + bind;
        return -EINVAL;
    }
    int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved first, because building the message below may change errno.
        int e = errno;
        *error = std::string("socket: ") + strerror(e);
        return -e;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Forced sizes need CAP_NET_ADMIN; fall back to the capped request.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sock_buf, sizeof(sock_buf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sock_buf, sizeof(sock_buf));
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sock_buf, sizeof(sock_buf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sock_buf, sizeof(sock_buf));
    }
    // The `::` is needed: the parameter `bind` hides the system call of that name.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int e = errno;
        *error = "bind " + bind + ": " + strerror(e);
        close(fd);
        return -e;
    }
    *local = sockaddr_storage{};
    *local_len = sizeof(*local);
    // Asks the kernel for the real address, so a caller that bound port 0 learns which port it
    // got.
    getsockname(fd, reinterpret_cast<sockaddr *>(local), local_len);
    return fd;
}

ssize_t udp_write_failed(uint64_t *eagain, uint64_t *errors, bool *blocked)
{
    // Reads the global errno, so the caller must come here straight after the failed write, with
    // no call between.
    const ssize_t r = udp_engine_write_result(errno);
    if (r == FNR_WRITE_BLOCKED) {
        ++*eagain;
        *blocked = true;
    } else {
        ++*errors;
    }
    return r;
}

void LogRing::add(std::string line)
{
    // next_ counts all lines ever added and is never wrapped; only the slot is. With 3 slots, the
    // fifth line (next_ 4) replaces slot 1.
    lines_[next_ % lines_.size()] = std::move(line);
    ++next_;
}

std::string LogRing::tail(size_t max) const
{
    std::string out;
    // Starts as many lines back as were added, are kept or are wanted, whichever is least. With 3
    // slots, next_ 5 and max 2, it reads slots 0 and 1.
    for (size_t i = next_ - std::min({next_, lines_.size(), max}); i < next_; ++i) {
        out += lines_[i % lines_.size()];
        out += '\n';
    }
    return out;
}

size_t LogRing::count(const std::string &needle) const
{
    size_t n = 0;
    for (size_t i = next_ - std::min(next_, lines_.size()); i < next_; ++i) {
        n += lines_[i % lines_.size()].find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace halyx::test
