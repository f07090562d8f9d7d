// The scheduler's slot rules, driven tick by tick with runs recorded instead of started; and
// its thread with real detached workers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "clock.h"
#include "scheduler.h"

namespace fleetd {
namespace {

using namespace std::chrono_literals;

class SchedulerSlots : public testing::Test {
  protected:
    // Runs are performed at once on the ticking thread, in the order started.
    TaskScheduler tasks{[](TaskFunction f, std::shared_ptr<std::atomic<bool>> cancelled) {
        f(*cancelled);
        return true;
    }};
    std::vector<std::string> ran;

    void add(const std::string& name, int64_t period, bool repeat) {
        ASSERT_TRUE(tasks.add_task("id-" + name, [this, name](const std::atomic<bool>&) { ran.push_back(name); },
                                   name, period, repeat));
    }
};

TEST_F(SchedulerSlots, NewTasksRunAtTheNextTickInTableOrder) {
    add("deviceinfo", 60, true);
    add("heartbeat", 10, true);
    add("firmware_upgrade_response", 0, false);
    add("internal_heartbeat", 5, true);
    int64_t now = now_seconds();
    tasks.tick(now);
    EXPECT_EQ(ran, (std::vector<std::string>{"deviceinfo", "heartbeat", "firmware_upgrade_response",
                                             "internal_heartbeat"}));
    // The one-shot task is gone; the later slots moved up.
    EXPECT_EQ(tasks.task_names(), (std::vector<std::string>{"deviceinfo", "heartbeat", "internal_heartbeat"}));
}

TEST_F(SchedulerSlots, RepeatingTasksRunOncePerPeriodAndNeverTwicePerTick) {
    add("heartbeat", 10, true);
    add("internal_heartbeat", 5, true);
    int64_t start = now_seconds();
    tasks.tick(start);
    tasks.tick(start);  // a second pass at the same time runs nothing
    tasks.tick(start + 4);
    EXPECT_EQ(ran.size(), 2u);
    tasks.tick(start + 5);
    tasks.tick(start + 10);
    EXPECT_EQ(ran, (std::vector<std::string>{"heartbeat", "internal_heartbeat", "internal_heartbeat", "heartbeat",
                                             "internal_heartbeat"}));
}

TEST_F(SchedulerSlots, AFullTableRefusesTheFortyFirstTask) {
    for (size_t i = 0; i < TaskScheduler::kCapacity; ++i) add("t" + std::to_string(i), 60, true);
    EXPECT_FALSE(tasks.add_task("id-x", [](const std::atomic<bool>&) {}, "cmd/t/m/conf_req", 0, false));
    EXPECT_EQ(tasks.task_names().size(), TaskScheduler::kCapacity);
    tasks.tick(now_seconds());  // one-shot tasks leaving make room again
    tasks.cancel_task("id-t0");
    EXPECT_TRUE(tasks.add_task("id-y", [](const std::atomic<bool>&) {}, "later", 0, false));
}

TEST_F(SchedulerSlots, CancelRemovesTheTaskAndFlagsItsRunningWorker) {
    std::shared_ptr<std::atomic<bool>> seen;
    TaskScheduler held{[&](TaskFunction, std::shared_ptr<std::atomic<bool>> cancelled) {
        seen = std::move(cancelled);  // the run goes on "elsewhere"
        return true;
    }};
    ASSERT_TRUE(held.add_task("snmp-1", [](const std::atomic<bool>&) {}, "snmp", 60, true));
    ASSERT_TRUE(held.add_task("snmp-2", [](const std::atomic<bool>&) {}, "other", 60, true));
    held.tick(now_seconds());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(held.cancel_task("snmp-2"));
    EXPECT_TRUE(seen->load());  // the last run started was snmp-2's
    EXPECT_FALSE(held.cancel_task("snmp-2"));
    EXPECT_EQ(held.task_names(), std::vector<std::string>{"snmp"});
}

TEST_F(SchedulerSlots, InitAndStopEmptyTheTable) {
    add("a", 60, true);
    tasks.stop();
    EXPECT_TRUE(tasks.task_names().empty());
    add("b", 60, true);
    tasks.init();
    EXPECT_TRUE(tasks.task_names().empty());
}

TEST(SchedulerThread, RunsDueTasksOnWorkersAndStopDoesNotWaitForThem) {
    TaskScheduler tasks;
    tasks.init();
    std::promise<std::thread::id> worker_id;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    // The worker's captured state must outlive the scheduler's table.
    auto token = std::make_shared<int>(7);
    ASSERT_TRUE(tasks.add_task("id", [&, token, released](const std::atomic<bool>&) {
        worker_id.set_value(std::this_thread::get_id());
        released.wait();
        finished = *token == 7;
    }, "blocking", 0, false));
    tasks.start();
    auto id_future = worker_id.get_future();
    ASSERT_EQ(id_future.wait_for(5s), std::future_status::ready);
    EXPECT_NE(id_future.get(), std::this_thread::get_id());

    auto before = std::chrono::steady_clock::now();
    tasks.stop();  // the worker still blocks
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_FALSE(finished);
    token.reset();
    release.set_value();
    for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace fleetd
