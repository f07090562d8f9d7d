#include "runtime/memory.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace vantra::runtime
