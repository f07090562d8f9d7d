/*
 * Tests WorkQueue: post order with one worker, the cap on concurrent workers, Stop dropping queued
 * work while waiting for running work, and the worker thread ending once the queue is empty.
 */
#include "runtime/work_queue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 5 s.
bool eventuallyTrue(const std::function<bool()>& cond) {
    // Checks every 5 ms until 5 s pass.
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
        if (cond()) return true;
    }
    // One last check after the deadline, so a condition that turns true during the final sleep
    // still counts.
    return cond();
}

TEST(WorkQueue, OneWorkerRunsThemInPostOrder) {
    WorkQueue queue(1);
    std::vector<int> order;  // unguarded: one after another, each sees the ones before
    Chan<std::monostate> done(1);
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(queue.Post([&order, i] { order.push_back(i); }));
    // Posted last, so with one worker it runs only after all 200 appends.
    ASSERT_FALSE(queue.Post([done]() mutable { done.TrySend({}); }));
    ASSERT_TRUE(done.Recv(WithTimeout(Background(), 5s).first));
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkQueue, NoMoreThanItsWorkersRunAtOnce) {
    WorkQueue queue(2);
    Chan<std::monostate> release(6);
    std::atomic<int> started{0}, running{0}, most{0}, finished{0};
    for (int i = 0; i < 6; ++i) {
        ASSERT_FALSE(queue.Post([&, release]() mutable {
            ++started;
            int now = ++running;
            // Raises most to now unless it already holds more; on a failed exchange
            // compare_exchange_weak reloads seen and the loop retries.
            for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
            }
            // Blocks until released, so each task keeps its worker busy.
            release.Recv(Background());
            --running;
            ++finished;
        }));
    }
    ASSERT_TRUE(eventuallyTrue([&] { return started == 2; }));
    // Gives a wrongly started third task time to show up in started.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started, 2) << "a third ran while two were busy";
    // The channel holds six, so all releases fit without blocking.
    for (int i = 0; i < 6; ++i) release.TrySend({});
    ASSERT_TRUE(eventuallyTrue([&] { return finished == 6; }));
    EXPECT_EQ(most, 2);
}

TEST(WorkQueue, StopDropsTheQueuedAndWaitsForTheRunning) {
    WorkQueue queue(1);
    Chan<std::monostate> began(1), release(1);
    std::atomic<bool> firstEnded{false}, secondRan{false};
    ASSERT_FALSE(queue.Post([&, began, release]() mutable {
        began.TrySend({});
        release.Recv(Background());
        // The sleep after release makes Stop have to wait for this task to return.
        std::this_thread::sleep_for(20ms);
        firstEnded = true;
    }));
    // With one worker busy, this function stays queued, and Stop drops it.
    ASSERT_FALSE(queue.Post([&] { secondRan = true; }));
    ASSERT_TRUE(began.Recv(WithTimeout(Background(), 5s).first));

    std::thread releaser([release]() mutable {
        std::this_thread::sleep_for(50ms);
        release.TrySend({});
    });
    queue.Stop();
    EXPECT_TRUE(firstEnded) << "Stop returned while a function ran";
    releaser.join();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondRan);
    // Post after Stop refuses the function and returns the stopped error.
    EXPECT_EQ(queue.Post([&] { secondRan = true; }).message(), "work queue stopped");
    EXPECT_FALSE(secondRan);
}

// The task that ran the work has ended once the queue is empty.
TEST(WorkQueue, AnIdleQueueHoldsNoThread) {
    WorkQueue queue(1);
    Chan<pid_t> tid(1);
    ASSERT_FALSE(queue.Post([tid]() mutable { tid.TrySend(static_cast<pid_t>(syscall(SYS_gettid))); }));
    auto got = tid.Recv(WithTimeout(Background(), 5s).first);
    ASSERT_TRUE(got);
    const std::string task = "/proc/self/task/" + std::to_string(*got);
    // Once the queue is empty, the worker's thread ends and its /proc/self/task entry disappears.
    EXPECT_TRUE(eventuallyTrue([&] { return !std::filesystem::exists(task); }));
}

}  // namespace
}  // namespace vantra::runtime
