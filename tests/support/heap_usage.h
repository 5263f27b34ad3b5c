// Heap bytes in use by the process, for tests that check that a flood leaves memory flat.
// Under AddressSanitizer its allocator's own count; otherwise glibc's (mallinfo2).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define HALYX_HEAP_FROM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALYX_HEAP_FROM_ASAN 1
#endif
#endif

#ifdef HALYX_HEAP_FROM_ASAN
// The sanitizer runtime's count (its interface header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace test_support {

inline size_t heap_in_use()
{
#ifdef HALYX_HEAP_FROM_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

} // namespace test_support
