/*
 * Tests the bootstrap loop with scaled-down periods and a scripted sync. The sync records start
 * times, can be held until opened, and fails where its script says. The fixture starts the loop on
 * a cancellable context; TearDown releases held syncs, cancels, and expects every task to end
 * within 5 s.
 */
#include "runtime_bootstrap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "orso/testing/log_capture.h"

namespace vantra::main {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

// A sync that records when it ran and answers from a script (then succeeds).
class ScriptedSync {
  public:
    explicit ScriptedSync(std::vector<bool> fails = {}) : fails_(std::move(fails)) {}

    syncFunc func() {
        // The start time is recorded and announced before waiting for open_, so waitFor sees a
        // sync that has started even while it is held.
        return [this](const runtime::Context&) {
            std::unique_lock<std::mutex> lock(mu_);
            times_.push_back(Clock::now());
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            size_t n = times_.size() - 1;
            // n is this sync's index. Past the end of the script, syncs succeed.
            return n < fails_.size() && fails_[n] ? orso::Error("uci unreachable") : orso::Error();
        };
    }
    // Holds syncs until open() is called.
    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // The start times of the first n syncs, waiting up to 10 s for them.
    std::vector<Clock::time_point> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        // After 10 s this returns whatever was recorded, so callers check the size.
        changed_.wait_for(lock, 10s, [&] { return times_.size() >= n; });
        return times_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mu_);
        return times_.size();
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
    std::vector<bool> fails_;
    bool open_ = true;
};

class Bootstrap : public testing::Test {
  protected:
    void TearDown() override {
        // Opening first lets a held sync return, so the loop can reach its wait and see the
        // cancellation.
        sync.open();
        cancel();
        EXPECT_TRUE(tasks.Wait(5s).empty());
    }
    std::shared_ptr<runtimeBootstrapper> start(BootstrapPeriods periods) {
        startedAt = Clock::now();
        auto b = startBootstrapLoop(ctx, sync.func(), periods, tasks);
        EXPECT_TRUE(b) << b.error().message();
        return b ? *b : nullptr;
    }

    // The first sync fails, the second succeeds, and the third and fourth fail.
    ScriptedSync sync{{true, false, true, true}};
    // root is declared before ctx and cancel, which refer to its members, so it is built first.
    std::pair<runtime::Context, runtime::CancelFunc> root =
        runtime::WithCancel(runtime::Background());
    runtime::Context& ctx = root.first;
    runtime::CancelFunc& cancel = root.second;
    runtime::TaskGroup tasks;
    Clock::time_point startedAt;
};

// Scaled down from 10 s and 120 s: a failed first sync is retried one short period later, and
// after the first success the long period holds, also when later syncs fail.
TEST_F(Bootstrap, RetriesUntilTheFirstSuccessThenSettles) {
    orso::testing::LogCapture capture;
    // Retry at 300 ms, then settled at 1200 ms.
    start({300ms, 1200ms});
    auto times = sync.waitFor(4);
    std::string log = capture.all();
    ASSERT_EQ(times.size(), 4u);
    // The first sync runs at once, without waiting for a tick.
    EXPECT_LT(times[0] - startedAt, 150ms);
    // The first sync failed, so the second follows one retry period later.
    EXPECT_GE(times[1] - times[0], 280ms);
    EXPECT_LT(times[1] - times[0], 700ms);
    // The second sync succeeded, so from here the gaps are the settled period. This holds for the
    // fourth sync too, even though the third failed.
    EXPECT_GE(times[2] - times[1], 1180ms);
    EXPECT_LT(times[2] - times[1], 1800ms);
    EXPECT_GE(times[3] - times[2], 1180ms);
    EXPECT_LT(times[3] - times[2], 1800ms);
    EXPECT_NE(log.find(" runtime bootstrap: uci unreachable\n"), std::string::npos) << log;
}

TEST_F(Bootstrap, BumpsDuringASyncCauseOneMoreSync) {
    // Holds the first sync. The one-hour periods mean that only bumps can cause further syncs.
    sync.close();
    auto b = start({1h, 1h});
    sync.waitFor(1);
    // kick_ holds one value, so of these three bumps only the first is kept.
    b->Bump();
    b->Bump();
    b->Bump();
    sync.open();
    sync.waitFor(2);
    // Gives a possible third sync time to appear; the count must stay at 2.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sync.count(), 2u);
    b->Bump();
    EXPECT_EQ(sync.waitFor(3).size(), 3u);
}

TEST_F(Bootstrap, CancellationEndsTheLoop) {
    // With one-hour periods, the loop is waiting on Select when it is cancelled, and no second
    // sync runs.
    start({1h, 1h});
    sync.waitFor(1);
    cancel();
    EXPECT_TRUE(tasks.Wait(2s).empty());
    EXPECT_EQ(sync.count(), 1u);
}

}  // namespace
}  // namespace vantra::main
