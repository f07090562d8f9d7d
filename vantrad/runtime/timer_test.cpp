#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/chan.h"
#include "runtime/task.h"

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Sleep, FullTimeOrCancelledEarly) {
    auto start = Clock::now();
    EXPECT_TRUE(Sleep(Background(), 40ms));
    EXPECT_GE(Clock::now() - start, 40ms);

    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(40ms);
        cancel();
    });
    start = Clock::now();
    EXPECT_FALSE(Sleep(ctx, 1h));
    EXPECT_LT(Clock::now() - start, 30s);
    canceller.join();

    EXPECT_FALSE(Sleep(ctx, 0s));  // an ended context wins even over no wait at all
    EXPECT_TRUE(Sleep(Background(), 0s));
}

TEST(Ticker, TicksEveryPeriod) {
    auto start = Clock::now();
    Ticker ticker(20ms);
    for (int i = 0; i < 3; ++i) Select(ticker);
    EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(Ticker, MissedTicksAreNotStoredUp) {
    Ticker ticker(200ms);
    std::this_thread::sleep_for(1100ms);       // five ticks pass untaken
    EXPECT_EQ(Select(ticker, Timer(0s)), 0u);  // one is waiting
    EXPECT_EQ(Select(ticker, Timer(0s)), 1u);  // and only one: the next is due at 1200 ms
}

TEST(Ticker, StopAndRestart) {
    Ticker ticker(10ms);
    ticker.Stop();
    EXPECT_EQ(Select(ticker, Timer(100ms)), 1u);
    auto start = Clock::now();
    ticker.Reset(20ms);
    EXPECT_EQ(Select(ticker, Timer(10s)), 0u);
    EXPECT_GE(Clock::now() - start, 20ms);
}

// The runtime bootstrap loop with its durations scaled down by 200: a ticker of 10 s, syncs that
// fail until the first success, then a period of 120 s that never goes back.
TEST(Ticker, ResetAfterFirstSuccess) {
    constexpr auto kShort = 50ms;  // 10 s
    constexpr auto kLong = 600ms;  // 120 s
    std::vector<bool> results = {false, true, false, true};
    std::vector<Clock::time_point> syncs;
    Chan<std::monostate> kick(1);
    auto [ctx, cancel] = WithCancel(Background());

    auto start = Clock::now();
    Ticker ticker(kShort);
    bool settled = false;
    for (bool ok : results) {
        syncs.push_back(Clock::now());
        if (ok && !settled) {
            ticker.Reset(kLong);
            settled = true;
        }
        if (syncs.size() < results.size()) {
            ASSERT_NE(Select(ctx, kick, ticker), 0u);
        }
    }
    // Syncs at 0 s, 10 s (the first success), then 130 s and 250 s.
    EXPECT_LT(syncs[0] - start, kShort);
    EXPECT_GE(syncs[1] - start, kShort);
    EXPECT_LT(syncs[1] - start, kLong);
    // Ticks keep the schedule counted from the reset, which came right after the second sync.
    EXPECT_GE(syncs[2] - syncs[1], kLong);
    EXPECT_GE(syncs[3] - syncs[1], 2 * kLong);  // a failure after settling keeps the long period
}

TEST(Timer, FiresOnceAfterItsTime) {
    auto start = Clock::now();
    Timer timer(30ms);
    EXPECT_EQ(Select(timer), 0u);
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_EQ(Select(timer, Timer(50ms)), 1u);  // it does not fire twice
    EXPECT_FALSE(timer.Stop());                 // already fired
}

TEST(Timer, StopPreventsFiring) {
    Timer timer(20ms);
    EXPECT_TRUE(timer.Stop());
    EXPECT_FALSE(timer.Stop());
    EXPECT_EQ(Select(timer, Timer(100ms)), 1u);
}

TEST(AfterFunc, RunsInATaskAfterItsTime) {
    Chan<std::thread::id> ran(1);
    auto start = Clock::now();
    Timer timer = AfterFunc(40ms, [ran]() mutable { ran.TrySend(std::this_thread::get_id()); });
    auto id = ran.Recv(Background());
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_FALSE(timer.Stop());
}

TEST(AfterFunc, StopBeforeItsTime) {
    std::atomic<bool> ran{false};
    Timer timer = AfterFunc(50ms, [&ran] { ran = true; });
    EXPECT_TRUE(timer.Stop());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ran.load());
}

// Timers run by their time; those due at the same time in the order they were made. The times
// lie 200 ms apart, so that making the timers may take that long (a loaded machine, a sanitizer).
TEST(AfterFunc, RunInTheOrderOfTheirTimes) {
    const std::vector<Clock::duration> after = {600ms, 200ms, 400ms, 200ms, 600ms, 400ms, 200ms};
    const std::vector<int> expected = {1, 3, 6, 2, 5, 0, 4};
    Chan<int> ran(after.size());
    std::vector<Timer> timers;
    for (size_t i = 0; i < after.size(); ++i) {
        timers.push_back(AfterFunc(after[i], [ran, i]() mutable { ran.TrySend(int(i)); }));
    }
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    std::vector<int> order;
    while (order.size() < after.size()) {
        auto got = ran.Recv(ctx);
        ASSERT_TRUE(got);
        order.push_back(*got);
    }
    cancel();
    EXPECT_EQ(order, expected);
}

// A stopped timer lets go of its function at once, and a far one stopped holds up no other.
TEST(AfterFunc, StopWhilePendingReleasesTheFunction) {
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> watch = kept;
    Timer far = AfterFunc(1h, [kept] {});
    kept.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(far.Stop());
    EXPECT_TRUE(watch.expired());

    Chan<std::monostate> ran(1);
    AfterFunc(10ms, [ran]() mutable { ran.TrySend({}); });
    EXPECT_TRUE(ran.Recv(WithTimeout(Background(), 5s).first));
}

// Many timers share one thread, which ends once none is pending; a function may make a timer.
TEST(AfterFunc, ManyTimersShareOneThreadThatEndsWhenIdle) {
    constexpr int kTimers = 500;
    Chan<pid_t> ran(kTimers + 1);
    auto report = [ran]() mutable { ran.TrySend(static_cast<pid_t>(syscall(SYS_gettid))); };
    std::vector<Timer> timers;
    for (int i = 0; i < kTimers; ++i) timers.push_back(AfterFunc(50ms + 1ms * (i % 25), report));
    AfterFunc(40ms, [report] { AfterFunc(20ms, report); });
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    std::set<pid_t> threads;
    for (int i = 0; i <= kTimers; ++i) {
        auto got = ran.Recv(ctx);
        ASSERT_TRUE(got) << "only " << i << " ran";
        threads.insert(*got);
    }
    cancel();
    ASSERT_EQ(threads.size(), 1u);
    const std::string task = "/proc/self/task/" + std::to_string(*threads.begin());
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i, std::this_thread::sleep_for(10ms)) {
        ended = !std::filesystem::exists(task);
    }
    EXPECT_TRUE(ended) << "the timer thread outlived its last timer";
}

}  // namespace
}  // namespace vantra::runtime
