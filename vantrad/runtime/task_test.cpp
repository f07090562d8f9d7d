/*
 * Tests Go and TaskGroup: another thread runs the task, Wait returns once all tasks end, reports
 * stuck tasks by name, and captures are released before a task counts as ended.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/timer.h"

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Go, RunsOnAnotherThread) {
    Chan<std::thread::id> ran(1);
    ASSERT_FALSE(Go([ran]() mutable { ran.TrySend(std::this_thread::get_id()); }));
    EXPECT_NE(ran.Recv(Background()), std::this_thread::get_id());
}

TEST(TaskGroup, WaitReturnsOnceAllEnded) {
    TaskGroup tasks;
    // After the reset only the tasks' copies keep the int alive, so its expiry shows what they
    // captured was freed.
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> watch = kept;
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(tasks.Go("t" + std::to_string(i), [kept] { Sleep(Background(), 20ms); }));
    }
    kept.reset();
    EXPECT_TRUE(tasks.Wait(10s).empty());
    EXPECT_TRUE(watch.expired());  // what the tasks captured is gone when they count as ended
}

TEST(TaskGroup, StuckTaskIsReportedNotKilled) {
    TaskGroup tasks;
    auto [ctx, cancel] = WithCancel(Background());
    ASSERT_FALSE(tasks.Go("quick", [] {}));
    ASSERT_FALSE(tasks.Go("stuck", [ctx = ctx] { ctx.Wait(); }));
    ASSERT_FALSE(tasks.Go("stuck too", [ctx = ctx] { ctx.Wait(); }));

    auto start = Clock::now();
    // quick has ended; the stuck ones come back in the order they were started.
    EXPECT_EQ(tasks.Wait(100ms), (std::vector<std::string>{"stuck", "stuck too"}));
    EXPECT_GE(Clock::now() - start, 100ms);

    // Wait leaves stuck tasks running, so cancelling lets them end and a later Wait sees the group
    // empty.
    cancel();  // the stuck tasks were left running and now end by themselves
    EXPECT_TRUE(tasks.Wait(10s).empty());
}

TEST(TaskGroup, EmptyGroupWaitsForNothing) {
    TaskGroup tasks;
    EXPECT_TRUE(tasks.Wait(0s).empty());
}

}  // namespace
}  // namespace vantra::runtime
