#include "runtime/memory.h"

#include <cstdlib>  // defines __GLIBC__ under glibc
#ifdef __GLIBC__
#include <malloc.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#endif

namespace vantra::runtime {

#ifdef __GLIBC__
namespace {

// glibc's defaults: seven blocks cached of each of the 64 smallest sizes of chunk, which are
// `align` bytes apart from the least one; a chunk's header is one word.
constexpr std::size_t cachedSizes = 64, cachedPerSize = 7;
constexpr std::size_t word = sizeof(std::size_t), align = alignof(std::max_align_t);
constexpr std::size_t leastChunk = (4 * word + align - 1) / align * align;
using CachedBlocks = std::array<void*, cachedSizes * cachedPerSize>;

void* freeAll(void* blocks) {
    for (void* b : *static_cast<CachedBlocks*>(blocks)) std::free(b);
    return nullptr;
}

// Taking seven blocks of every cached size takes every block the cache holds. Freed here they
// would go straight back into it; freed on a thread that then ends, they go back to the heap,
// as glibc returns an ending thread's cache.
void emptyThreadCache() {
    CachedBlocks blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = std::malloc(leastChunk + align * (i / cachedPerSize) - word);
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, freeAll, &blocks) == 0) {
        pthread_join(t, nullptr);
    } else {
        freeAll(&blocks);  // no thread to spare: the cache stays as it was
    }
}

}  // namespace
#endif

void ReleaseFreedMemory() {
#ifdef __GLIBC__
    emptyThreadCache();
    malloc_trim(0);
#endif
}

}  // namespace vantra::runtime
