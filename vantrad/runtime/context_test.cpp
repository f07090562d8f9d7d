/*
 * Tests Background, how cancellation spreads down the tree and never up, children of ended
 * parents, how deadlines are inherited and clipped, waking across threads, concurrent deriving and
 * dropping, and OnCancel.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    Context bg = Background();
    EXPECT_FALSE(bg.Done());
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Deadline());
    // A default-constructed Context shares the background state.
    EXPECT_FALSE(Context().Done());
}

TEST(Context, CancelReachesDescendantsOnly) {
    auto [root, cancel_root] = WithCancel(Background());
    auto [child, cancel_child] = WithCancel(root);
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    auto [sibling, cancel_sibling] = WithCancel(root);

    cancel_child();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandchild.Done());
    EXPECT_FALSE(root.Done());
    EXPECT_FALSE(sibling.Done());
    EXPECT_TRUE(grandchild.Err().is(Canceled()));
    EXPECT_EQ(grandchild.Err().message(), "context canceled");

    cancel_root();
    EXPECT_TRUE(root.Done());
    EXPECT_TRUE(sibling.Err().is(Canceled()));
    // The repeated call returns early at the error check, so the reason stays Canceled.
    cancel_root();  // again: no change
    EXPECT_TRUE(root.Err().is(Canceled()));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
    auto [parent, cancel] = WithCancel(Background());
    cancel();
    auto [child, cancel_child] = WithCancel(parent);
    // derive sees the parent's error under the lock and cancels the child at once.
    EXPECT_TRUE(child.Err().is(Canceled()));
    auto [timed, release] = WithTimeout(parent, 1h);
    // Ended although its own deadline is an hour away.
    EXPECT_TRUE(timed.Done());
}

TEST(Context, DeadlineEndsContextAndChildren) {
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), 80ms);
    auto [child, cancel_child] = WithCancel(ctx);
    // A later deadline than the parent's does not extend it.
    auto [later, cancel_later] = WithTimeout(ctx, 1h);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_EQ(child.Deadline(), ctx.Deadline());
    // The requested 1 h is clipped to ctx's 80 ms.
    EXPECT_EQ(later.Deadline(), ctx.Deadline());
    EXPECT_FALSE(child.Done());

    // Nobody cancels anything: Wait wakes at the inherited deadline, and errLocked reports it.
    child.Wait();
    EXPECT_GE(Clock::now() - start, 80ms);
    EXPECT_TRUE(ctx.Err().is(DeadlineExceeded()));
    EXPECT_TRUE(later.Err().is(DeadlineExceeded()));
    EXPECT_EQ(child.Err().message(), "context deadline exceeded");
    cancel();  // too late: the reason stays
    EXPECT_TRUE(child.Err().is(DeadlineExceeded()));
}

TEST(Context, EarlierDeadlineOfChildWins) {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    auto [child, cancel_child] = WithDeadline(ctx, Clock::now() + 30ms);
    child.Wait();
    EXPECT_TRUE(child.Err().is(DeadlineExceeded()));
    // The parent's 1 h deadline is untouched by the child's earlier one.
    EXPECT_FALSE(ctx.Done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto [ctx, cancel] = WithCancel(Background());
    auto start = Clock::now();
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    ctx.Wait();
    EXPECT_GE(Clock::now() - start, 50ms);
    // The upper bound catches a wake-up that never arrives.
    EXPECT_LT(Clock::now() - start, 10s);
    canceller.join();
}

TEST(Context, ConcurrentDerivingAndCancelling) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([root = root] {
            for (int i = 0; i < 200; ++i) {
                auto [ctx, cancel] = WithCancel(root);
                auto [timed, release] = WithTimeout(ctx, 1ms);
                // Contexts left uncancelled are dropped at the end of the iteration, so their
                // destructors erase them from root's map while other threads insert.
                if (i % 2 == 0) cancel();
                (void)timed.Err();
                // Some contexts are dropped without their cancel function being called.
            }
            // Every thread blocks here until cancel_root below.
            root.Wait();
        });
    }
    std::this_thread::sleep_for(20ms);
    cancel_root();
    for (auto& th : threads) th.join();
    EXPECT_TRUE(root.Err().is(Canceled()));
}

// Each function runs once, after the context it watches has ended, on the cancelling thread.
TEST(Context, OnCancelRunsOnceWhenTheContextOrAnAncestorIsCancelled) {
    auto [root, cancel_root] = WithCancel(Background());
    auto [child, cancel_child] = WithCancel(root);
    auto [sibling, cancel_sibling] = WithCancel(root);
    std::vector<std::string> ran;
    // Captures a copy of child, so the check inside sees the context itself.
    OnCancel(child, [&, c = child] {
        EXPECT_TRUE(c.Done());
        ran.push_back("child");
    });
    OnCancel(root, [&] { ran.push_back("root"); });
    // A sibling's cancellation reaches neither root nor child.
    cancel_sibling();
    EXPECT_TRUE(ran.empty());
    cancel_root();
    // "child" comes first: cancel cancels the children before running the root's own functions.
    EXPECT_EQ(ran, (std::vector<std::string>{"child", "root"}));
    cancel_child();
    // Both lists were swapped out and both errors are set, so nothing runs again.
    cancel_root();
    EXPECT_EQ(ran.size(), 2u);
}

TEST(Context, OnCancelOfAnEndedContextRunsAtOnce) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    bool ran = false;
    OnCancel(ctx, [&] { ran = true; });
    EXPECT_TRUE(ran);
    // The function may cancel contexts, its own too: no lock is held while it runs.
    auto [other, cancel_other] = WithCancel(Background());
    auto [unrelated, cancel_unrelated] = WithCancel(Background());
    OnCancel(other, [self = cancel_other, c = cancel_unrelated] {
        self();
        c();
    });
    // fn runs after the lock is released: self() returns at the error check, and c() ends
    // unrelated.
    cancel_other();
    EXPECT_TRUE(unrelated.Done());
}

}  // namespace
}  // namespace vantra::runtime
