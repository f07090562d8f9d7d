/*
 * Tests Select: which source wins a race, argument order among ready ones, context deadlines and a
 * ticker reset from another thread.
 */
#include "runtime/select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/timer.h"

namespace vantra::runtime {
namespace {

using namespace std::chrono_literals;

// Each case makes one of four sources fire about 30 ms from now; the others would take an hour.
TEST(Select, TakesWhicheverFiresFirst) {
    struct Case {
        std::string name;
        size_t want;
    };
    for (const Case& c :
         {Case{"context", 0}, Case{"chan", 1}, Case{"ticker", 2}, Case{"timer", 3}}) {
        auto [ctx, cancel] = WithCancel(Background());
        Chan<int> ch(1);
        Ticker ticker(c.name == "ticker" ? 30ms : 1h);
        Timer timer(c.name == "timer" ? 30ms : 1h);
        // cancel is copied into the thread; c and ch are taken by reference and outlive it because
        // of the join below.
        std::thread trigger([&, cancel = cancel]() mutable {
            std::this_thread::sleep_for(30ms);
            if (c.name == "context") cancel();
            if (c.name == "chan") ch.TrySend(5);
        });
        int got = 0;
        // Select returns the index of the argument that fired: context 0, channel 1, ticker 2,
        // timer 3; RecvInto stores the received value into got.
        EXPECT_EQ(Select(ctx, RecvInto(ch, got), ticker, timer), c.want) << c.name;
        if (c.name == "chan") {
            EXPECT_EQ(got, 5);
        }
        trigger.join();
    }
}

TEST(Select, ReadySourcesGoInArgumentOrderAndOthersKeepTheirValue) {
    Chan<int> first(1), second(1);
    first.TrySend(1);
    second.TrySend(2);
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    // The cancelled context comes first, so it wins over the ready channel, and first keeps its
    // value.
    EXPECT_EQ(Select(ctx, first, second), 0u);
    EXPECT_EQ(first.Len(), 1u);
    // Without the context, both channels are ready and the earlier argument is taken; second keeps
    // its value for the next Select.
    EXPECT_EQ(Select(first, second), 0u);
    EXPECT_EQ(first.Len(), 0u);
    EXPECT_EQ(second.Len(), 1u);
    EXPECT_EQ(Select(first, second), 1u);
}

TEST(Select, WakesAtAContextDeadline) {
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), 40ms);
    Chan<int> never(1);
    // never receives nothing, so only the 40 ms deadline of ctx can end this Select.
    EXPECT_EQ(Select(never, ctx), 1u);
    EXPECT_GE(Clock::now() - start, 40ms);
}

TEST(Select, ResetFromAnotherThreadIsSeen) {
    Ticker ticker(1h);
    // The copy shares the ticker's state, so Reset at 20 ms must wake the Select that is already
    // waiting for a tick an hour away.
    std::thread resetter([ticker]() mutable {
        std::this_thread::sleep_for(20ms);
        ticker.Reset(10ms);
    });
    EXPECT_EQ(Select(ticker, Timer(30s)), 0u);
    resetter.join();
}

}  // namespace
}  // namespace vantra::runtime
