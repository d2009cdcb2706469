#include "tests/support/alloc_count.h"

#include <stdlib.h> /* defines __GLIBC__ */

/* GCC names its sanitizers by macros; clang 14 only answers __has_feature.
 * Replacing malloc under a sanitizer hands its free blocks it never made:
 * it refuses them, and the program dies while the sanitizer starts. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_COUNT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOC_COUNT_SANITIZED 1
#endif
#endif

#if defined(__GLIBC__) && !defined(ALLOC_COUNT_SANITIZED)

/* The executable's definitions take the place of the C library's for the
 * whole process; glibc's own entry points do the work. */
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace
{
/* Static TLS of the executable: reading it never allocates. */
thread_local long allocations;
} // namespace

extern "C" void *malloc(size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    ++allocations;
    return __libc_realloc(p, size);
}

long alloc_count()
{
    return allocations;
}
bool alloc_count_works()
{
    return true;
}

#else

long alloc_count()
{
    return 0;
}
bool alloc_count_works()
{
    return false;
}

#endif

#undef ALLOC_COUNT_SANITIZED
