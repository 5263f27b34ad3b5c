// Records of what a client run changed on the host; see run_state.h.
#include "host/platform/run_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/client_run_ctx.h"
#include "host/platform/cmd.h"
#include "host/platform/routes.h"
#include "tunnel/include/halyx.h"

namespace {

constexpr const char *kDefaultDir = "/run/halyx";
// Where new records are made and where sweeps and lookups search. An open record keeps its full
// path in run_state_t, so changing this later does not affect its removal.
std::string g_dir = kDefaultDir;

std::string record_path(int pid) { return g_dir + "/client-" + std::to_string(pid); }

// The network namespace we run in, as the kernel names it ("net:[4026531840]" has this number).
std::string netns_id()
{
    // Device and inode number together identify the namespace. The thread-self path gives the
    // calling thread's namespace, which can differ from that of the main thread.
    struct stat sb{};
    if (stat("/proc/thread-self/ns/net", &sb) != 0) return "?";
    return std::to_string(static_cast<unsigned long long>(sb.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(sb.st_ino));
}

// Reads from offset 0 by pread, so the descriptor's own position plays no part. An error other
// than EINTR ends it like end of file, with the bytes gathered so far.
std::string read_all(int fd)
{
    std::string out;
    char buf[1024];
    off_t off = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

// Undoes one line of a dead run's record.
void undo_line(const std::string &line)
{
    std::istringstream in(line);
    std::string kind, fam, prefix, gw, dev;
    in >> kind >> fam >> prefix >> gw >> dev;
    // Takes the five words run_state_note writes. A line with fewer leaves dev empty and is
    // skipped, as is any other kind or family.
    if (kind != "route" || (fam != "-4" && fam != "-6") || prefix.empty() || dev.empty()) return;
    halyx_log(HALYX_LOG_WARN, "removing the server route %s left by a halyx run that is gone", prefix.c_str());
    std::vector<const char *> argv = {"ip", fam.c_str(), "route", "del", prefix.c_str()};
    if (gw != "-") {
        argv.push_back("via");
        argv.push_back(gw.c_str());
    }
    // Naming our protocol tag makes the delete match only a route that carries it, not one the
    // host set to the same destination.
    for (const char *a : {"dev", dev.c_str(), "proto", ROUTE_PROTO}) argv.push_back(a);
    argv.push_back(nullptr);
    (void)cmd_run(argv.data(), route_run_ip, nullptr, 0, CMD_MAY_FAIL);   // the route may be gone already
}

// The pid of a record's file name, or 0.
int record_pid(const char *name)
{
    if (std::strncmp(name, "client-", 7) != 0) return 0;
    char *end = nullptr;
    const long pid = std::strtol(name + 7, &end, 10);
    // The digits must run to the end of the name: "client-12" gives 12, while "client-12x" and
    // "client-" give 0. The upper bound keeps the cast to int lossless.
    return pid > 0 && pid < (1L << 30) && end != nullptr && *end == '\0' ? static_cast<int>(pid) : 0;
}

}  // namespace

void run_state_set_dir(const char *dir) { g_dir = dir != nullptr ? dir : kDefaultDir; }

int run_state_open(run_state_t *st)
{
    // An empty path means "no record" to run_state_note and run_state_close, so both failure
    // returns below leave a state those two accept.
    st->path[0] = '\0';
    st->fd = -1;
    if (mkdir(g_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        halyx_log(HALYX_LOG_WARN, "cannot create %s: %s (what a crash leaves behind is not undone at the next start)",
                  g_dir.c_str(), strerror(errno));
        return -1;
    }
    const std::string path = record_path(static_cast<int>(getpid()));
    // O_CLOEXEC matters for the lock: a program started by this run would otherwise inherit the
    // descriptor and keep the lock held after the run died. O_NOFOLLOW refuses a symlink in the
    // record's place.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        halyx_log(HALYX_LOG_WARN, "cannot keep the run record %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    st->fd = fd;
    std::snprintf(st->path, sizeof st->path, "%s", path.c_str());
    // A failed write only warns: the lock is held all the same, so run_state_live still finds this
    // run.
    const std::string head = "netns " + netns_id() + "\n";
    if (pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        halyx_log(HALYX_LOG_WARN, "cannot write the run record %s: %s", st->path, strerror(errno));
    }
    return 0;
}

void run_state_note(client_run_ctx_t *ctx)
{
    run_state_t *st = &ctx->run_state;
    if (st->path[0] == '\0') return;
    std::string text = "netns " + netns_id() + "\n";
    if (ctx->route_pin[0] != '\0') {
        // The "-" keeps five words on the line when there is no gateway; without it undo_line
        // would read the interface name as the gateway.
        text += std::string("route ") + ctx->route_pin_family + " " + ctx->route_pin + " " +
                (ctx->route_pin_gw[0] != '\0' ? ctx->route_pin_gw : "-") + " " + ctx->route_pin_dev + "\n";
    }
    // Emptied first, because a shorter text written over a longer one would leave the tail of the
    // old route line behind.
    if (ftruncate(st->fd, 0) != 0 ||
        pwrite(st->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        halyx_log(HALYX_LOG_WARN, "cannot write the run record %s: %s", st->path, strerror(errno));
    }
}

void run_state_close(run_state_t *st)
{
    if (st->path[0] == '\0') return;
    // Unlinked while the lock is still held. Closed first, the record could be taken by another
    // run's sweep for that of a dead run.
    unlink(st->path);
    close(st->fd);
    st->fd = -1;
    st->path[0] = '\0';
}

int run_state_sweep()
{
    DIR *d = opendir(g_dir.c_str());
    if (d == nullptr) return 0;
    // The pids are collected before any record is removed, so the directory does not change under
    // readdir.
    std::vector<int> pids;
    while (dirent *e = readdir(d)) {
        const int pid = record_pid(e->d_name);
        if (pid != 0 && pid != static_cast<int>(getpid())) pids.push_back(pid);
    }
    closedir(d);
    const std::string here = "netns " + netns_id();
    int undone = 0;
    for (int pid : pids) {
        const std::string path = record_path(pid);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {   // its run is alive
            close(fd);
            continue;
        }
        std::istringstream lines(read_all(fd));
        std::string line;
        // Stays false for a record without a netns line, which is then left in place.
        bool ours = false;
        std::vector<std::string> todo;
        while (std::getline(lines, line)) {
            if (line.rfind("netns ", 0) == 0) ours = line == here;
            else todo.push_back(line);
        }
        if (ours) {
            // Undone before the unlink, so a sweep that dies in between leaves the record for the
            // next one; deleting a route twice does no harm. The lock is kept until the close, so
            // a second sweep at the same time skips this record.
            for (const std::string &l : todo) undo_line(l);
            unlink(path.c_str());
            undone++;
        }
        close(fd);
    }
    return undone;
}

int run_state_live(int pid)
{
    const std::string path = record_path(pid);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // A shared lock collides with the run's exclusive one but not with another caller asking the
    // same question. Only EWOULDBLOCK counts as alive.
    const int live = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 1 : 0;
    close(fd);
    return live;
}
