#include "runtime/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(NotifySignals, FirstSignalDeliveredLaterOnesAbsorbed) {
    Chan<int> sigs(1);
    ASSERT_FALSE(NotifySignals(sigs, {SIGTERM, SIGINT}));
    Chan<int> other(4);
    ASSERT_FALSE(NotifySignals(other, {SIGUSR2}));

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    EXPECT_EQ(sigs.Recv(ctx), SIGTERM);

    // Two more during "shutdown": one waits in the channel, the other is dropped, and the
    // process lives on.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    EXPECT_EQ(other.Recv(ctx), SIGUSR2);  // relayed after the two before it
    EXPECT_EQ(sigs.TryRecv(), SIGINT);
    EXPECT_EQ(sigs.TryRecv(), std::nullopt);
    EXPECT_EQ(other.TryRecv(), std::nullopt);  // only its own signals
}

}  // namespace
}  // namespace vantra::runtime
