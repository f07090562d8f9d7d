#include "runtime/memory.h"

#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "orso/testing/sanitizers.h"

namespace vantra::runtime {
namespace {

long residentBytes() {
    long size = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(ReleaseFreedMemory, GivesBackPagesBetweenBlocksInUse) {
#if defined(ORSO_TESTING_ASAN) || defined(ORSO_TESTING_TSAN) || !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is not glibc's";
#endif
    constexpr std::size_t block = 1024, blocks = 16 * 1024;  // 16 MiB
    constexpr std::size_t kept = 64;                         // one block in 64 stays in use
    std::vector<char*> heap(blocks);
    for (auto& b : heap) {
        b = static_cast<char*>(std::malloc(block));
        std::memset(b, 1, block);
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        if (i % kept != 0) std::free(heap[i]);
    }
    const long before = residentBytes();
    ReleaseFreedMemory();
    const long after = residentBytes();
    for (std::size_t i = 0; i < blocks; i += kept) {
        EXPECT_EQ(heap[i][block - 1], 1);  // the blocks in use keep their contents
        std::free(heap[i]);
    }
    EXPECT_GE(before - after, 8L << 20) << "before " << before << " after " << after;
}

TEST(ReleaseFreedMemory, ReturnsTheThreadsCachedBlocksToTheHeap) {
#if defined(ORSO_TESTING_ASAN) || defined(ORSO_TESTING_TSAN) || !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is not glibc's";
#else
    ReleaseFreedMemory();  // this thread's cache starts empty
    // Seven blocks of each of 31 small sizes, cached on 32- and 64-bit machines alike once freed.
    std::vector<void*> small;
    std::size_t bytes = 0;
    for (std::size_t size = 24; size < 24 + 16 * 31; size += 16) {
        for (int i = 0; i < 7; ++i) small.push_back(std::malloc(size));
        bytes += 7 * size;
    }
    for (void* b : small) std::free(b);
    // Cached, they count as in use: no trimming can give back the pages under them.
    const std::size_t cached = mallinfo2().uordblks;
    ReleaseFreedMemory();
    const std::size_t released = mallinfo2().uordblks;
    EXPECT_GE(cached, released + bytes) << "in use before " << cached << ", after " << released;
#endif
}

}  // namespace
}  // namespace vantra::runtime
