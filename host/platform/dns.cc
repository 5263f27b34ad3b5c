// DNS override and socket-address helpers; see dns.h.
#include "host/platform/dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/platform/cmd.h"
#include "tunnel/include/halyx.h"

namespace {

bool is_ip_text(const char *t)
{
    uint8_t buf[16];
    return t != nullptr && (inet_pton(AF_INET, t, buf) == 1 || inet_pton(AF_INET6, t, buf) == 1);
}

// resolvectl probes and steps: their failures are told by the callers' own lines.
bool run_quiet(const char *const *argv) { return cmd_run(argv, dns_exec_quiet, nullptr, 0, CMD_MAY_FAIL) == 0; }

// Closing the descriptor drops the flock. lock_fd then goes back to -1, so a second call does
// nothing. Error paths pass false and leave the lock file on disk; dns_revert passes true.
void release_lock(dns_state_t *st, bool unlink_it)
{
    if (st->lock_fd < 0) return;
    close(st->lock_fd);
    st->lock_fd = -1;
    if (unlink_it) unlink(st->lock_path);
}

// The interface must be the one the kernel knows: a pattern such as "tun%d" or a stale name would
// configure nothing (or somebody else's interface).
bool ifname_usable(const char *name) { return name[0] != '\0' && std::strchr(name, '%') == nullptr && if_nametoindex(name) != 0; }

// Returns true only when the servers are set on the interface. On false, dns_apply goes on to
// rewrite resolv.conf, so nothing here may set active before the "dns" step has succeeded.
bool apply_resolvectl(dns_state_t *st)
{
    // The probe also covers a host without the tool: dns_exec_quiet then exits with 127, which
    // run_quiet reports as false like any other failure.
    static const char *const probe[] = {"resolvectl", "status", nullptr};
    if (!run_quiet(probe)) return false;
    st->via_resolvectl = 1;
    if (!ifname_usable(st->ifname)) {
        halyx_log(HALYX_LOG_ERROR, "dns: resolvectl requires TUN interface name");
    } else {
        // Room for three fixed words, the servers and the closing null. With two servers they take
        // indexes 3 and 4 and the null goes to 5; dns_add_server keeps count within
        // DNS_MAX_SERVERS.
        const char *argv[4 + DNS_MAX_SERVERS] = {"resolvectl", "dns", st->ifname};
        int n = 3;
        for (int i = 0; i < st->count; i++) argv[n++] = st->servers[i];
        argv[n] = nullptr;
        if (!run_quiet(argv)) {
            halyx_log(HALYX_LOG_ERROR, "dns: resolvectl dns failed");
        } else {
            const char *const route[] = {"resolvectl", "default-route", st->ifname, "true", nullptr};
            // Only a warning, since the servers are already set on the interface by now; returning
            // false here would make dns_apply rewrite resolv.conf on top of them.
            if (!run_quiet(route)) halyx_log(HALYX_LOG_WARN, "dns: resolvectl default-route failed (continuing)");
            halyx_log(HALYX_LOG_INFO, "dns: configured %d server(s) via resolvectl on %s", st->count, st->ifname);
            st->active = 1;
            return true;
        }
    }
    halyx_log(HALYX_LOG_WARN, "dns: resolvectl failed, falling back to resolv.conf");
    // Must be cleared before the fallback: dns_revert picks its way back by this flag and would
    // otherwise call resolvectl instead of restoring the file.
    st->via_resolvectl = 0;
    return false;
}

}  // namespace

// Has to run before any other call on the state. Zeroing alone is not enough: descriptor 0 is a
// valid one, so "no lock held" is -1, the value release_lock tests for.
void dns_init(dns_state_t *st)
{
    std::memset(st, 0, sizeof *st);
    st->lock_fd = -1;
    st->resolv_path = "/etc/resolv.conf";
    st->backup_path = "/etc/resolv.conf.halyx.bak";
    st->lock_path = "/run/halyx-dns.lock";
}

// Returns 0 when the server was stored and -1 when the list is full or the text is refused; a
// refusal leaves the list as it was. Duplicates are not looked for, so the same address twice
// takes two slots.
int dns_add_server(dns_state_t *st, const char *text)
{
    if (st->count >= DNS_MAX_SERVERS) {
        halyx_log(HALYX_LOG_WARN, "dns: max %d servers supported", DNS_MAX_SERVERS);
        return -1;
    }
    // Only an address may reach resolv.conf or a resolvectl argument: anything else could add
    // lines or options of its own.
    if (!is_ip_text(text) || std::strlen(text) > 63) {
        // The refused text may hold control characters, so the log gets a cleaned copy: "a\nb" is
        // shown as "a?b". At most 63 characters are copied and the zeroed array supplies the end;
        // a null text is shown as empty.
        char shown[64] = {};
        for (size_t i = 0; text != nullptr && text[i] != '\0' && i + 1 < sizeof shown; i++)
            shown[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
        halyx_log(HALYX_LOG_WARN, "dns: ignoring '%s': not an IP address", shown);
        return -1;
    }
    std::snprintf(st->servers[st->count], sizeof st->servers[0], "%s", text);
    st->count++;
    return 0;
}

// Keeps at most 15 characters, the longest interface name Linux allows, plus the NUL. A null name
// leaves the field empty, which ifname_usable refuses, so dns_apply then uses resolv.conf.
void dns_set_ifname(dns_state_t *st, const char *name)
{
    std::memset(st->ifname, 0, sizeof st->ifname);
    if (name != nullptr) std::snprintf(st->ifname, sizeof st->ifname, "%.15s", name);
}

int dns_backup_exists(const dns_state_t *st) { return access(st->backup_path, F_OK) == 0 ? 1 : 0; }

// Returns 1 when the file starts with our header, 0 when it does not and -1 when it cannot be
// opened. Callers compare with 1, because -1 would also count as true.
int dns_is_generated(const char *path)
{
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    // sizeof counts the header's NUL, so the read asks for one byte less, the visible text alone.
    // A file shorter than the header gives a smaller n and counts as not ours.
    char head[sizeof DNS_GENERATED_HEADER] = {};
    const size_t n = std::fread(head, 1, sizeof head - 1, f);
    std::fclose(f);
    return n == sizeof head - 1 && std::memcmp(head, DNS_GENERATED_HEADER, n) == 0 ? 1 : 0;
}

// Takes no lock of its own: both callers try for the lock first. Without a backup it does nothing.
void dns_restore_stale_backup(dns_state_t *st)
{
    if (!dns_backup_exists(st)) return;
    halyx_log(HALYX_LOG_WARN, "dns: stale backup found at %s, restoring", st->backup_path);
    if (dns_copy_file(st->backup_path, st->resolv_path) != 0) {
        halyx_log(HALYX_LOG_ERROR, "dns: failed to restore from stale backup");
        return;
    }
    // Only after a complete copy. On the failure path above the backup stays, as it may be the
    // last copy of the original.
    unlink(st->backup_path);
    halyx_log(HALYX_LOG_INFO, "dns: restored %s from stale backup", st->resolv_path);
}

// Clears up after a run that ended without dns_revert. An orphan is removed, a backup beside our
// generated file is restored, and a backup beside a file with other content is dropped. With
// neither a backup nor an orphan it returns before it creates the lock file.
void dns_sweep_stale(dns_state_t *st)
{
    // Our file with no backup beside it is one a dead run wrote where there was none (or a
    // leftover whose original is lost): either way nothing of the host's is in it.
    const bool orphan = !dns_backup_exists(st) && dns_is_generated(st->resolv_path) == 1;
    if (!dns_backup_exists(st) && !orphan) return;
    // The backup belongs to whoever holds the lock: a daemon running beside us has its override
    // in place and its backup is not stale.
    const int lfd = open(st->lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a held lock fail at once instead of blocking the caller. A flock belongs to
    // the open file, not to the process, so a lock this process holds through st->lock_fd is
    // refused here as well. If the lock file cannot be opened, the sweep goes on without it.
    if (lfd >= 0 && flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        halyx_log(HALYX_LOG_INFO, "dns: %s belongs to a halyx instance that is running; left as it is",
                  st->backup_path);
        close(lfd);
        return;
    }
    if (orphan) {
        halyx_log(HALYX_LOG_WARN, "dns: removing %s left by a halyx run that is gone (no original was saved)",
                  st->resolv_path);
        unlink(st->resolv_path);
    } else if (dns_is_generated(st->resolv_path) == 1) {
        dns_restore_stale_backup(st);
    } else {
        halyx_log(HALYX_LOG_WARN, "dns: discarding stale backup %s (%s was changed since)", st->backup_path,
                  st->resolv_path);
        unlink(st->backup_path);
    }
    // Held until here so that no other instance can apply its override halfway through the sweep.
    // Closing releases the lock; the lock file itself stays.
    if (lfd >= 0) close(lfd);
}

// Returns 0 only when every byte was written. The source is opened first, so a missing one leaves
// dst untouched; after that dst is truncated, and a later failure can leave it partly written. An
// existing dst is rewritten in place, through a symlink if it is one.
int dns_copy_file(const char *src, const char *dst)
{
    const int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    FILE *out = std::fopen(dst, "we");
    if (out == nullptr) {
        close(in);
        return -1;
    }
    int rc = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) break;
        if (std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            rc = -1;
            break;
        }
    }
    close(in);
    // fwrite only fills a buffer, so an error such as a full disk may first show when fclose
    // flushes it.
    if (std::fclose(out) != 0) rc = -1;
    return rc;
}

// Runs in the forked child as the cmd_child_fn step. Pointing both outputs at /dev/null also
// replaces the memory file cmd.cc set up for standard error, so nothing the tool says is kept.
void dns_exec_quiet(const char *const *argv)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], const_cast<char *const *>(argv));
    // Reached only when execvp failed. _exit rather than exit, so that the child does not flush
    // stdio buffers or run exit handlers copied from the parent.
    _exit(127);
}

// Tries resolvectl first and rewrites resolv.conf only if that fails. In the file case the order
// matters: take the lock, settle what a dead run left, save the original, and only then truncate
// the file. Returns 0 on success and -1 when another instance holds the lock or the file cannot be
// opened.
int dns_apply(dns_state_t *st)
{
    // A second call while active changes nothing, and an empty server list counts as success.
    if (st->count == 0 || st->active) return 0;
    if (apply_resolvectl(st)) return 0;

    const int lfd = open(st->lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lfd < 0) {
        halyx_log(HALYX_LOG_WARN, "dns: could not create lock file %s: %s (continuing without lock)", st->lock_path,
                  strerror(errno));
    } else if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        halyx_log(HALYX_LOG_ERROR, "dns: another halyx instance is managing DNS (lock: %s)", st->lock_path);
        close(lfd);
        return -1;
    } else {
        // Kept open for as long as the override is in place; this is what makes dns_sweep_stale
        // and dns_apply in another instance back off.
        st->lock_fd = lfd;
    }

    struct stat sb{};
    // lstat looks at the link itself, where stat would describe its target. The open further down
    // follows the link, so it is the target that gets rewritten.
    if (lstat(st->resolv_path, &sb) == 0 && S_ISLNK(sb.st_mode)) {
        halyx_log(HALYX_LOG_WARN, "dns: %s is a symlink (possibly systemd-resolved). Overwriting anyway.",
                  st->resolv_path);
    }

    // A run that died with its override in place left our file and the original's backup. With
    // the lock ours, nobody else owns that backup: put the original back before saving it again,
    // so the generated file never becomes "the original". A backup next to a file we did not
    // write is older than what the host set since, and goes.
    const int generated = dns_is_generated(st->resolv_path);
    if (dns_backup_exists(st)) {
        if (generated == 1) {
            dns_restore_stale_backup(st);
        } else {
            halyx_log(HALYX_LOG_WARN, "dns: discarding stale backup %s (%s was changed since)", st->backup_path,
                      st->resolv_path);
            unlink(st->backup_path);
        }
    }
    st->created = 0;
    // Asked again rather than taken from generated, because the restore above may just have put
    // the original back. After a crash with a backup, generated is 1 but this check gives 0, and
    // the original is saved afresh.
    if (dns_is_generated(st->resolv_path) == 1) {
        halyx_log(HALYX_LOG_WARN, "dns: %s was written by halyx and no original is saved; not backing it up",
                  st->resolv_path);
    } else if (lstat(st->resolv_path, &sb) != 0 && errno == ENOENT) {
        st->created = 1;   // nothing to save: the revert removes our file again
    } else if (dns_copy_file(st->resolv_path, st->backup_path) != 0) {
        halyx_log(HALYX_LOG_WARN, "dns: could not backup %s (file may not exist)", st->resolv_path);
        // Removes a partly written backup, which a later run could otherwise restore as if it were
        // the whole original.
        unlink(st->backup_path);
    }

    const int fd = open(st->resolv_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        halyx_log(HALYX_LOG_ERROR, "dns: cannot open %s: %s", st->resolv_path, strerror(errno));
        release_lock(st, false);
        return -1;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        halyx_log(HALYX_LOG_ERROR, "dns: cannot write %s: %s", st->resolv_path, strerror(errno));
        release_lock(st, false);
        return -1;
    }
    // Must be the first thing in the file: dns_is_generated compares from the first byte.
    std::fputs(DNS_GENERATED_HEADER, f);
    std::fprintf(f, "# Original saved to %s\n", st->backup_path);
    for (int i = 0; i < st->count; i++) std::fprintf(f, "nameserver %s\n", st->servers[i]);
    if (std::fclose(f) != 0) {
        halyx_log(HALYX_LOG_ERROR, "dns: cannot write %s: %s", st->resolv_path, strerror(errno));
    }
    st->active = 1;
    halyx_log(HALYX_LOG_INFO, "dns: configured %d server(s), backed up to %s", st->count, st->backup_path);
    return 0;
}

// Undoes dns_apply by the same way it was made. active is cleared even when a step fails, so a
// second call does nothing.
void dns_revert(dns_state_t *st)
{
    if (!st->active) return;
    if (st->via_resolvectl) {
        if (st->ifname[0] != '\0') {
            const char *const argv[] = {"resolvectl", "revert", st->ifname, nullptr};
            if (run_quiet(argv)) {
                halyx_log(HALYX_LOG_INFO, "dns: reverted DNS via resolvectl on %s", st->ifname);
            } else {
                halyx_log(HALYX_LOG_WARN, "dns: resolvectl revert failed (interface may already be gone)");
            }
        }
        st->active = 0;
        // Returns without touching the lock: the resolvectl way succeeds in dns_apply before the
        // lock is taken.
        return;
    }
    if (st->created) {
        // There was no file before ours; one the host has written since stays.
        if (dns_is_generated(st->resolv_path) == 1) unlink(st->resolv_path);
        halyx_log(HALYX_LOG_INFO, "dns: removed %s (there was none before)", st->resolv_path);
        st->created = 0;
    } else if (dns_copy_file(st->backup_path, st->resolv_path) == 0) {
        // Reached only after a full copy; when the copy fails, the backup stays on disk.
        unlink(st->backup_path);
        halyx_log(HALYX_LOG_INFO, "dns: restored %s", st->resolv_path);
    } else {
        halyx_log(HALYX_LOG_ERROR, "dns: failed to restore %s from %s", st->resolv_path, st->backup_path);
    }
    st->active = 0;
    release_lock(st, true);
}

// Never asks a name server, so it cannot block on the network. The address is built in a local and
// copied out only on success; on -1 the caller's buffers are unchanged. The port is left at 0 for
// dns_sockaddr_set_port.
int dns_resolve_literal(const char *host, sockaddr_storage *out, uint32_t *out_len)
{
    if (host == nullptr || host[0] == '\0') return -1;
    sockaddr_storage sa{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&sa);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *out_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *out_len = sizeof(sockaddr_in6);
    } else {
        return -1;
    }
    *out = sa;
    return 0;
}

// Blocks the calling thread in getaddrinfo when host is a name; dns_lookup_start does the same
// work on a thread of its own. Unlike dns_resolve_literal it clears out before it knows the
// result.
int dns_resolve_host(const char *host, sockaddr_storage *out, uint32_t *out_len)
{
    if (host == nullptr || host[0] == '\0') return -1;
    std::memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *out_len = sizeof(sockaddr_in);
        return 0;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *out_len = sizeof(sockaddr_in6);
        return 0;
    }
    addrinfo hints{};
    // Names resolve to IPv4 only, and the first answer is taken; an IPv6 peer has to be given as a
    // literal address.
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        halyx_log(HALYX_LOG_WARN, "dns: failed to resolve '%s': %s", host, rc != 0 ? gai_strerror(rc) : "no address");
        if (res != nullptr) freeaddrinfo(res);
        return -1;
    }
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *out_len = static_cast<uint32_t>(res->ai_addrlen);
    freeaddrinfo(res);
    return 0;
}

// Stores the port in network byte order: 443 (0x01BB) becomes the bytes 01 BB. Only the low 16
// bits are kept, and other address families are left alone.
void dns_sockaddr_set_port(sockaddr_storage *sa, int port)
{
    if (sa->ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(sa)->sin_port = htons(static_cast<uint16_t>(port));
    } else if (sa->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port = htons(static_cast<uint16_t>(port));
    }
}

// Writes the address without its port. Returns buf, or null for another family or a buffer that is
// too small; INET6_ADDRSTRLEN bytes are enough for both families.
const char *dns_sockaddr_ntop(const sockaddr *sa, char *buf, size_t size)
{
    if (sa->sa_family == AF_INET) {
        return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, static_cast<socklen_t>(size));
    }
    if (sa->sa_family == AF_INET6) {
        return inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf,
                         static_cast<socklen_t>(size));
    }
    return nullptr;
}

// The prefix that covers exactly one address. 0 means the family is neither IPv4 nor IPv6.
int dns_host_prefix_len(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET) return 32;
    if (sa->sa_family == AF_INET6) return 128;
    return 0;
}
