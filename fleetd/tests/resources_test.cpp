// The resources message: CPU counters from /proc/stat, memory figures from /proc/meminfo.
#include <gtest/gtest.h>

#include "collectors/collectors.h"
#include "fake_sources.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// cpu1's user count of 5000000000 does not fit in 32 bits, so the counters must be read as 64-bit.
// Lines not starting with "cpu" are ignored.
constexpr const char* kStat =
    "cpu  4705 356 584 3699176 23060 0 277 0 0 0\n"
    "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 0 0\n"
    "cpu1 5000000000 1 2 3 4 5 6 7 8 9\n"
    "intr 114930548 113199788 3 0 5 263 0 4 [... lots more numbers ...]\n"
    "ctxt 1990473\n"
    "btime 1062191376\n"
    "processes 2915\n"
    "procs_running 1\n"
    "procs_blocked 0\n";

// As /proc/meminfo shows it, without "MemAvailable" (kernels before 3.14).
constexpr const char* kMeminfoWithoutAvailable =
    "MemTotal:         255184 kB\n"
    "MemFree:          174532 kB\n"
    "Buffers:            4284 kB\n"
    "Cached:            29428 kB\n"
    "SwapCached:            0 kB\n"
    "Active:            17556 kB\n"
    "Inactive:          24228 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

// Each fixture calls fresh_log() as it is built, so every test starts with an empty capture.
// collect() stores the collector's result in collected and returns the message.
class ResourcesTest : public testing::Test {
  protected:
    Json collect() {
        Json message = Json::object();
        collected = collect_resources(message, fake.sources());
        return message;
    }

    FakeSources fake;
    LogCapture& log = fresh_log();
    bool collected = false;
};

// Without MemAvailable, memory has four keys; SwapCached, Active and the other lines are not among
// those taken. Nothing is logged even at TRACE.
TEST_F(ResourcesTest, TwoCpusGiveTheTotalAndOneObjectEachInFileOrder) {
    fake.file("/proc/stat", kStat);
    fake.file("/proc/meminfo", kMeminfoWithoutAvailable);
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_EQ(
        message.dump(),
        R"({"cpu_utilization":[)"
        R"({"name":"cpu","user":4705,"nice":356,"system":584,"idle":3699176,"iowait":23060,"irq":0,)"
        R"("softirq":277,"steal":0,"guest":0,"guest_nice":0},)"
        R"({"name":"cpu0","user":1393280,"nice":32966,"system":572056,"idle":13343292,"iowait":6130,"irq":0,)"
        R"("softirq":17875,"steal":0,"guest":0,"guest_nice":0},)"
        R"({"name":"cpu1","user":5000000000,"nice":1,"system":2,"idle":3,"iowait":4,"irq":5,)"
        R"("softirq":6,"steal":7,"guest":8,"guest_nice":9}],)"
        R"("memory_utilization":{"MemTotal":255184,"MemFree":174532,"Buffers":4284,"Cached":29428}})");
    EXPECT_EQ(log.lines_from(ORSOLOG_TRACE), std::vector<LogLine>{});
}

// A cpu line needs ten numeric counters. Seven counters, or a non-number in tenth place, skips the
// line with a WARN. Eleven numbers keep the first ten: guest_nice is 20 and 21 is ignored.
TEST_F(ResourcesTest, CpuLineWithFewerCountersIsSkippedWithAWarning) {
    fake.file("/proc/stat",
              "cpu  1 2 3 4 5 6 7 8 9 10\n"
              "cpu0 1 2 3 4 5 6 7\n"  // a kernel without steal and guest time
              "cpu1 1 2 3 4 5 6 7 8 9 x\n"
              "cpu2 11 12 13 14 15 16 17 18 19 20 21\n");
    fake.file("/proc/meminfo", "MemTotal: 1 kB\n");
    Json message = collect();
    ASSERT_TRUE(collected);
    const Json& cpus = message["cpu_utilization"];
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0]["name"], "cpu");
    EXPECT_EQ(cpus[1]["name"], "cpu2");
    EXPECT_EQ(cpus[1]["guest_nice"], 20);
    EXPECT_EQ(
        log.lines_from(ORSOLOG_TRACE),
        (std::vector<LogLine>{{ORSOLOG_WARN, "Failed to parse line: cpu0 1 2 3 4 5 6 7"},
                              {ORSOLOG_WARN, "Failed to parse line: cpu1 1 2 3 4 5 6 7 8 9 x"}}));
}

// Exactly five keys are taken; SwapCached and Cached2 are not, so names are matched whole rather
// than by prefix.
TEST_F(ResourcesTest, MemoryHoldsTheFiveKeysInFileOrder) {
    fake.file("/proc/stat", kStat);
    fake.file(
        "/proc/meminfo",
        "MemTotal:       16318216 kB\nMemFree:         8201152 kB\nMemAvailable:   12288400 kB\n"
        "Buffers:          610320 kB\nCached:          3725304 kB\nSwapCached:            0 kB\n"
        "Cached2:              5 kB\n");
    Json message = collect();
    EXPECT_EQ(
        message["memory_utilization"].dump(),
        R"({"MemTotal":16318216,"MemFree":8201152,"MemAvailable":12288400,"Buffers":610320,"Cached":3725304})");
    // A file in another order keeps its own order.
    fake.file("/proc/meminfo", "Cached: 3 kB\nMemTotal: 1 kB\n");
    // file() replaces the earlier contents, and the result follows this file's order.
    EXPECT_EQ(collect()["memory_utilization"].dump(), R"({"Cached":3,"MemTotal":1})");
}

// With /proc/stat missing, cpu_utilization is null but stays the first key. The result is still
// true because memory was read, and one ERROR is logged.
TEST_F(ResourcesTest, UnreadableStatIsNullAndTheMemoryStillGoesOut) {
    fake.file("/proc/meminfo", kMeminfoWithoutAvailable);
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_EQ(message.begin().key(), "cpu_utilization");
    EXPECT_TRUE(message["cpu_utilization"].is_null());
    EXPECT_EQ(message["memory_utilization"].size(), 4u);
    EXPECT_EQ(log.lines_from(ORSOLOG_TRACE),
              (std::vector<LogLine>{{ORSOLOG_ERROR, "Failed to read /proc/stat"}}));
}

// Unlike a missing /proc/stat, a missing /proc/meminfo logs nothing at any level.
TEST_F(ResourcesTest, UnreadableMeminfoIsNullSilently) {
    fake.file("/proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\n");
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_EQ(
        message.dump(),
        R"({"cpu_utilization":[{"name":"cpu","user":1,"nice":2,"system":3,"idle":4,"iowait":5,"irq":6,)"
        R"("softirq":7,"steal":8,"guest":9,"guest_nice":10}],"memory_utilization":null})");
    EXPECT_EQ(log.lines_from(ORSOLOG_TRACE), std::vector<LogLine>{});
}

// Both files missing gives false, with both members present and null.
TEST_F(ResourcesTest, NothingReadableIsNothingToPublish) {
    Json message = collect();
    EXPECT_FALSE(collected);
    EXPECT_EQ(message.dump(), R"({"cpu_utilization":null,"memory_utilization":null})");
}

// Whether a file can be read, not what it holds, decides the result: empty files give an empty
// array, an empty object and true.
TEST_F(ResourcesTest, ReadableButEmptyFilesAreEmptyParts) {
    fake.file("/proc/stat", "");
    fake.file("/proc/meminfo", "");
    Json message = collect();
    EXPECT_TRUE(collected);
    EXPECT_EQ(message.dump(), R"({"cpu_utilization":[],"memory_utilization":{}})");
}

// Default Sources read the real kernel files. The checks assume at least one CPU, a kernel that
// reports MemAvailable (five keys), and MemTotal as the first line.
TEST(ResourcesOnThisMachine, TheRealKernelFilesParse) {
    Json message = Json::object();
    ASSERT_TRUE(collect_resources(message, Sources{}));
    ASSERT_TRUE(message["cpu_utilization"].is_array());
    ASSERT_GE(message["cpu_utilization"].size(), 2u);
    EXPECT_EQ(message["cpu_utilization"][0]["name"], "cpu");
    EXPECT_EQ(message["cpu_utilization"][1]["name"], "cpu0");
    EXPECT_EQ(message["memory_utilization"].size(), 5u);
    EXPECT_EQ(message["memory_utilization"].begin().key(), "MemTotal");
}

}  // namespace
}  // namespace fleetd
