/*
 * Tests Chan, a bounded queue whose copies share one buffer: TrySend and TryRecv never block,
 * while Send and Recv wait for room or a value until their context ends. One test runs a
 * task-group loop that waits on a kick channel through Select, checking that a capacity of one
 * folds repeated kicks into a single wake-up; a stress test checks that values from several
 * senders all reach the receivers.
 */
#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/task.h"

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Chan, TrySendKeepsOneWhenCapacityIsOne) {
    Chan<int> ch(1);
    EXPECT_EQ(ch.Cap(), 1u);
    EXPECT_TRUE(ch.TrySend(1));
    // At capacity one the second value is refused, not queued, and the first is kept.
    EXPECT_FALSE(ch.TrySend(2));
    EXPECT_EQ(ch.Len(), 1u);
    EXPECT_EQ(ch.TryRecv(), 1);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, ValuesComeOutInOrder) {
    Chan<int> ch(3);
    Chan<int> same = ch;  // copies are the same queue
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
    // The copy sees the same full buffer and the same three values.
    EXPECT_FALSE(same.TrySend(4));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(same.Recv(Background()), i);
}

TEST(Chan, RecvWaitsForAValueOrTheContext) {
    Chan<int> ch(1);
    std::thread sender([ch]() mutable {
        std::this_thread::sleep_for(30ms);
        ch.TrySend(7);
    });
    EXPECT_EQ(ch.Recv(Background()), 7);
    sender.join();

    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    // No sender this time, so Recv gives nullopt when the 30 ms deadline passes.
    EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(Chan, SendWaitsForRoomOrTheContext) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(1));
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    // Refused when the deadline passes, with the held value untouched.
    EXPECT_FALSE(ch.Send(ctx, 2));
    EXPECT_EQ(ch.Len(), 1u);

    std::thread receiver([ch]() mutable {
        std::this_thread::sleep_for(30ms);
        ch.TryRecv();
    });
    EXPECT_TRUE(ch.Send(Background(), 3));
    receiver.join();
    EXPECT_EQ(ch.TryRecv(), 3);
}

// The bootstrap loop's kick queue: bumps that arrive while an iteration is busy collapse into one
// further iteration.
TEST(Chan, BumpsDuringABusyIterationGiveOneMore) {
    Chan<std::monostate> kick(1);
    auto [ctx, cancel] = WithCancel(Background());
    Chan<int> iterations(16);
    Chan<std::monostate> busy(1), release(1);
    TaskGroup tasks;
    ASSERT_FALSE(tasks.Go("loop", [&, ctx = ctx] {
        for (int n = 1;; ++n) {
            iterations.TrySend(n);
            if (n == 1) {
                busy.TrySend({});
                release.Recv(ctx);
            }
            // A 0 from Select ends the loop, which the cancel below brings about.
            if (Select(ctx, kick) == 0) return;
        }
    }));
    ASSERT_TRUE(busy.Recv(ctx));
    // Three kicks while the loop is busy; capacity one keeps one, so exactly one more iteration,
    // 2, follows and no third within 300 ms.
    for (int i = 0; i < 3; ++i) kick.TrySend({});
    release.TrySend({});
    EXPECT_EQ(iterations.Recv(ctx), 1);
    EXPECT_EQ(iterations.Recv(ctx), 2);
    auto [quiet, stop_quiet] = WithTimeout(ctx, 300ms);
    EXPECT_EQ(iterations.Recv(quiet), std::nullopt);
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
}

TEST(Chan, ManyProducersAndConsumers) {
    constexpr int kProducers = 4, kEach = 500;
    Chan<int> ch(8);
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    auto [ctx, cancel] = WithCancel(Background());
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([ch]() mutable {
            for (int i = 1; i <= kEach; ++i) ch.Send(Background(), i);
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, ch, ctx = ctx]() mutable {
            while (auto v = ch.Recv(ctx)) {
                sum += *v;
                ++received;
            }
        });
    }
    while (received.load() < kProducers * kEach) std::this_thread::sleep_for(1ms);
    // The consumers leave once Recv on the cancelled context returns nullopt.
    cancel();
    for (auto& th : threads) th.join();
    // Four producers each send 1 to 500: 4 × 500 × 501 / 2 = 501000.
    EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace vantra::runtime
