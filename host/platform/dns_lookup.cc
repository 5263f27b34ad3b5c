// Lookups off the loop thread; see dns_lookup.h.
#include "host/platform/dns_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "host/platform/dns.h"
#include "tunnel/include/halyx.h"

namespace {

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the thread and the loop share; the last of the two to let go closes the pipe.
struct Shared {
    std::mutex m;
    bool done = false;
    int gai = 0;   // getaddrinfo's result, EAI_NONAME for an empty answer
    sockaddr_storage addr{};
    uint32_t len = 0;
    int pipe[2] = {-1, -1};
    ~Shared()
    {
        for (int fd : pipe)
            if (fd >= 0) close(fd);
    }
};

// Runs on the detached thread. The references bind to copies that std::thread made, so the lookup
// may be freed while getaddrinfo still blocks. The mutex is taken only once the answer is known,
// so dns_lookup_result never waits for the network.
void look_up(const std::shared_ptr<Shared> &sh, const std::string &host)
{
    sockaddr_storage addr{};
    uint32_t len = 0;
    int gai = 0;
    if (dns_resolve_literal(host.c_str(), &addr, &len) != 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        gai = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (gai == 0 && (res == nullptr || res->ai_addrlen > sizeof addr)) gai = EAI_NONAME;
        if (gai == 0) {
            std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
            len = static_cast<uint32_t>(res->ai_addrlen);
        }
        if (res != nullptr) freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> g(sh->m);
    sh->done = true;
    sh->gai = gai;
    sh->addr = addr;
    sh->len = len;
    // Wakes the loop. The result is stored first and under the mutex, so whoever sees the byte
    // also finds done set.
    const char one = 1;
    (void)!write(sh->pipe[1], &one, 1);
}

}  // namespace

struct dns_lookup_t {
    std::shared_ptr<Shared> sh;
    std::string host;
    int64_t started_ms;
};

// Returns null for an empty host, or when the pipe or the thread cannot be made. Otherwise the
// caller owns the result and ends it with dns_lookup_free.
dns_lookup_t *dns_lookup_start(const char *host)
{
    if (host == nullptr || host[0] == '\0') return nullptr;
    auto sh = std::make_shared<Shared>();
    if (pipe2(sh->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto *l = new dns_lookup_t{sh, host, now_ms()};
    try {
        std::thread(look_up, sh, l->host).detach();
    } catch (const std::system_error &) {
        delete l;
        return nullptr;
    }
    return l;
}

// Becomes readable when the answer is in. The descriptor belongs to Shared, so the caller must not
// close it and should stop polling it before dns_lookup_free.
int dns_lookup_fd(const dns_lookup_t *l) { return l->sh->pipe[0]; }

int64_t dns_lookup_age_ms(const dns_lookup_t *l) { return now_ms() - l->started_ms; }

// Returns -2 while the thread is still working, -1 when the lookup failed and 0 with the address
// filled in; out is written only on 0.
int dns_lookup_result(dns_lookup_t *l, sockaddr_storage *out, uint32_t *out_len)
{
    std::lock_guard<std::mutex> g(l->sh->m);
    if (!l->sh->done) return -2;
    if (l->sh->gai != 0) {
        halyx_log(HALYX_LOG_WARN, "dns: failed to resolve '%s': %s", l->host.c_str(), gai_strerror(l->sh->gai));
        return -1;
    }
    *out = l->sh->addr;
    *out_len = l->sh->len;
    return 0;
}

// Does not stop the thread. A lookup still running keeps its own reference to Shared, and the pipe
// closes when that one goes too.
void dns_lookup_free(dns_lookup_t *l) { delete l; }
