/*
 * Hands out random bytes from a per-generator cache that is filled from a device file opened on
 * first need. fnr_get_random serves from the cache while it holds more than the request; otherwise
 * it opens the device if needed, refills from the first cache byte and copies from there. A read
 * error or end of file closes the device, so the next refill opens it again. The device path is
 * process-wide state shared by the generators.
 */
#include "quic/common/random.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "quic/common/log.h"

namespace {

const char *const kDefaultDevice = "/dev/urandom";
const char *g_device = kDefaultDevice;

// Fills the cache from its start with up to capacity bytes; returns the bytes read.
uint64_t refill(fnr_random_generator_t *rg)
{
    uint64_t got = 0;
    while (got < rg->capacity) {
        ssize_t r = read(rg->fd, rg->cache + got, rg->capacity - got);
        if (r > 0) {
            got += static_cast<uint64_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // The device is opened non-blocking, so having no data now ends the refill with what was
        // read and keeps the descriptor for the next try.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        fnr_log(FNR_LOG_WARN, rg->log, "|random|fail to read bytes from /dev/urandom|");
        close(rg->fd);
        rg->fd = -1;
        break;
    }
    return got;
}

} // namespace

fnr_random_generator_t *fnr_random_generator_create(fnr_log_t *log)
{
    auto *rg = static_cast<fnr_random_generator_t *>(calloc(1, sizeof(fnr_random_generator_t)));
    if (rg == nullptr) {
        return nullptr;
    }
    rg->cache = static_cast<uint8_t *>(malloc(FNR_RANDOM_CACHE_SIZE));
    if (rg->cache == nullptr) {
        free(rg);
        return nullptr;
    }
    rg->fd = -1;
    rg->capacity = FNR_RANDOM_CACHE_SIZE;
    rg->log = log;
    return rg;
}

void fnr_random_generator_free(fnr_random_generator_t *rg)
{
    if (rg == nullptr) {
        return;
    }
    if (rg->fd >= 0) {
        close(rg->fd);
    }
    free(rg->cache);
    free(rg);
}

int fnr_get_random(fnr_random_generator_t *rg, uint8_t *out, size_t n)
{
    if (rg->filled - rg->pos > n) {
        memcpy(out, rg->cache + rg->pos, n);
        rg->pos += n;
        return 0;
    }

    // Whatever was left is dropped: the refill starts at the cache's first byte.
    rg->pos = 0;
    // Emptied before the device is touched, so after a failed refill the next call finds no old
    // bytes and tries the device again.
    rg->filled = 0;
    if (rg->fd < 0) {
        rg->fd = open(g_device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (rg->fd < 0) {
            fnr_log(FNR_LOG_WARN, rg->log, "|random|can not open /dev/urandom|\n");
            return -1;
        }
    }

    uint64_t got = refill(rg);
    if (got < n) {
        fnr_log(FNR_LOG_WARN, rg->log, "|random|can not generate rand buf|%uz|%uz|", static_cast<size_t>(got), n);
        return -1;
    }
    rg->filled = got;
    memcpy(out, rg->cache, n);
    rg->pos = n;
    return 0;
}

long fnr_random()
{
    return random();
}

void fnr_random_set_device(const char *path)
{
    // A generator that already has the device open keeps its descriptor; the new path takes effect
    // at its next open.
    g_device = path != nullptr ? path : kDefaultDevice;
}
