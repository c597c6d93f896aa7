#pragma once
// Anonymous private mappings on Windows: the only kind the station's shared code asks for
// (large zeroed buffers). They are committed virtual memory (VirtualAlloc), released
// whole by munmap. Anything else fails with EINVAL.
#include <stddef.h>

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define MAP_FAILED ((void*)-1)
#define MADV_HUGEPAGE 14

#ifdef __cplusplus
extern "C" {
#endif

void* mmap(void* address, size_t length, int protection, int flags, int fd, long long offset);
int munmap(void* address, size_t length);
// Advice only: Windows has nothing to take from it.
int madvise(void* address, size_t length, int advice);

#ifdef __cplusplus
}
#endif
