// Random bytes for connection IDs, the SipHash key, PATH_CHALLENGE data and stateless resets:
// read from /dev/urandom through a 4096-byte cache, so the device is read about once per 4096
// bytes handed out. A generator belongs to one engine and is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct fnr_log_t;

#define FNR_RANDOM_CACHE_SIZE 4096

struct fnr_random_generator_t {
    int fd;             // -1 while /dev/urandom is not open
    uint64_t pos;       // read position in the cache
    uint64_t capacity;  // FNR_RANDOM_CACHE_SIZE
    uint64_t filled;    // valid bytes in the cache
    uint8_t *cache;     // capacity bytes, owned
    fnr_log_t *log;     // warnings go here (may be NULL)
};

// fnr_random_generator_create: a generator with an empty cache and no file open, logging to log.
// NULL when out of memory.
fnr_random_generator_t *fnr_random_generator_create(fnr_log_t *log);

// fnr_random_generator_free: closes the device when open and frees the cache and the generator
// (NULL is ignored).
void fnr_random_generator_free(fnr_random_generator_t *rg);

// fnr_get_random: copies n random bytes to out. A request for at least as many bytes as are
// cached and unread refills the whole cache first (unused cached bytes are dropped). Returns 0,
// or -1 when the device cannot be opened or did not yield n bytes (each logged at warn level);
// n above FNR_RANDOM_CACHE_SIZE always fails.
[[nodiscard]] int fnr_get_random(fnr_random_generator_t *rg, uint8_t *out, size_t n);

// fnr_random: the C library's random() (never seeded here); for pacing-cycle phase choices only.
long fnr_random();

// fnr_random_set_device: test seam. Makes every later open read path instead of /dev/urandom;
// NULL restores /dev/urandom. path must stay valid while it is in use.
void fnr_random_set_device(const char *path);
