#include "transport/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orso/testing/log_capture.h"
#include "transport/testing/fake_transport.h"

namespace vantra::transport {
namespace {

using testing::FakeTransport;
using testing::Journal;
using orso::testing::LogCapture;

constexpr MuxPolicy kNoQueue{.PreferPrimary = true, .QueueWhenDown = false, .QueueCap = 100};
constexpr MuxPolicy kDaemon{.PreferPrimary = true, .QueueWhenDown = true, .QueueCap = 100};

// Fakes "t0", "t1", ... of the given kinds, sharing one journal, and a Mux over them.
struct Rig {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<FakeTransport>> fakes;
    std::shared_ptr<Mux> mux;

    Rig(MuxPolicy policy, const std::vector<Kind>& kinds) {
        std::vector<std::shared_ptr<Transport>> ts;
        for (size_t i = 0; i < kinds.size(); ++i) {
            fakes.push_back(
                std::make_shared<FakeTransport>(kinds[i], "t" + std::to_string(i), journal));
            ts.push_back(fakes.back());
        }
        mux = NewMux(policy, ts);
    }

    // The index of the transport an emit goes to right now, or -1 when none got it.
    int probe() {
        std::vector<size_t> before;
        for (const auto& f : fakes) before.push_back(f->Emitted().size());
        mux->Emit("probe", Payload());
        for (size_t i = 0; i < fakes.size(); ++i) {
            if (fakes[i]->Emitted().size() > before[i]) return static_cast<int>(i);
        }
        return -1;
    }
};

std::vector<std::string> names(const std::vector<std::pair<std::string, Payload>>& emitted) {
    std::vector<std::string> out;
    for (const auto& e : emitted) out.push_back(e.first);
    return out;
}

struct Step {
    size_t transport;
    bool up;
    int active;  // expected afterwards, -1 for none
};

struct ActivationCase {
    const char* name;
    bool preferPrimary;
    std::vector<Step> steps;
};

TEST(Mux, ActivationFollowsHealthReports) {
    const ActivationCase cases[] = {
        {"prefer primary: primary takes over and hands back",
         true,
         {{1, true, 1}, {0, true, 0}, {0, false, 1}, {1, false, -1}}},
        {"prefer primary: a standby's down report changes only its flag",
         true,
         {{0, true, 0}, {1, true, 0}, {1, false, 0}, {1, true, 0}, {0, false, 1}}},
        {"prefer primary: the active going down picks the lowest that is up",
         true,
         {{2, true, 2}, {1, true, 1}, {0, true, 0}, {0, false, 1}, {1, false, 2}}},
        {"without preference the active one stays until it goes down",
         false,
         {{1, true, 1}, {0, true, 1}, {1, false, 0}, {1, true, 0}, {0, false, 1}}},
        {"repeated up reports keep the active one", true, {{0, true, 0}, {0, true, 0}}},
        {"down before any up leaves none", false, {{0, false, -1}, {1, true, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MuxPolicy policy = kNoQueue;
        policy.PreferPrimary = c.preferPrimary;
        Rig rig(policy, {"socketio", "socketio", "socketio"});
        LogCapture logs;  // probes with none active are dropped with a log line
        for (size_t s = 0; s < c.steps.size(); ++s) {
            const Step& step = c.steps[s];
            rig.fakes[step.transport]->Report(step.up);
            EXPECT_EQ(rig.probe(), step.active) << "after step " << s;
        }
    }
}

TEST(Mux, QueueKeepsTheNewestInOrderAndFlushesOnUp) {
    Rig rig(kDaemon, {"socketio", "socketio"});
    LogCapture logs;
    for (int i = 0; i < 101; ++i) rig.mux->Emit("ev", Payload(i));
    EXPECT_TRUE(logs.messages().empty()) << "queueing and overflow are silent";
    for (const auto& f : rig.fakes) EXPECT_TRUE(f->Emitted().empty());

    rig.fakes[1]->Report(true);
    auto sent = rig.fakes[1]->Emitted();
    ASSERT_EQ(sent.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sent[i].second, Payload(i + 1)) << i;
    EXPECT_TRUE(rig.fakes[0]->Emitted().empty());

    // Emptied by the flush: the next transport to become active gets nothing old.
    rig.fakes[0]->Report(true);
    EXPECT_TRUE(rig.fakes[0]->Emitted().empty());
}

TEST(Mux, EmitWithoutActiveIsDroppedWithLogWhenNotQueueing) {
    struct Case {
        const char* name;
        MuxPolicy policy;
        size_t transports;
    };
    const Case cases[] = {
        {"queueing off", {.PreferPrimary = true, .QueueWhenDown = false, .QueueCap = 100}, 1},
        {"capacity 0", {.PreferPrimary = true, .QueueWhenDown = true, .QueueCap = 0}, 1},
        {"negative capacity", {.PreferPrimary = true, .QueueWhenDown = true, .QueueCap = -1}, 1},
        {"no transports", {.PreferPrimary = true, .QueueWhenDown = false, .QueueCap = 100}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.policy, std::vector<Kind>(c.transports, "socketio"));
        {
            LogCapture logs;
            rig.mux->Emit("network:updated", Payload::object());
            rig.mux->Emit("vantra:test", Payload::object());
            EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                           "[transport.mux] drop emit (no active): network:updated",
                                           "[transport.mux] drop emit (no active): vantra:test"}));
        }
        // Nothing was kept for later.
        if (c.transports > 0) {
            rig.fakes[0]->Report(true);
            EXPECT_TRUE(rig.fakes[0]->Emitted().empty());
        }
    }
}

TEST(Mux, NoTransportsQueuesSilently) {
    Rig rig(kDaemon, {});
    LogCapture logs;
    rig.mux->Start();
    for (int i = 0; i < 150; ++i) rig.mux->Emit("ev", Payload(i));
    rig.mux->Stop();
    EXPECT_TRUE(logs.messages().empty());
}

TEST(Mux, StartAndStopReachEveryTransportInOrder) {
    Rig rig(kDaemon, {"socketio", "socketio", "socketio"});
    rig.mux->Start();
    rig.mux->Stop();
    EXPECT_EQ(rig.journal->lines(), (std::vector<std::string>{"t0 start", "t1 start", "t2 start",
                                                              "t0 stop", "t1 stop", "t2 stop"}));
}

TEST(Mux, StopDiscardsTheQueue) {
    Rig rig(kDaemon, {"socketio"});
    rig.mux->Start();
    rig.mux->Emit("a", Payload(1));
    rig.mux->Emit("b", Payload(2));
    rig.mux->Stop();
    // A late report from the stopped transport finds nothing to send.
    rig.fakes[0]->Report(true);
    EXPECT_TRUE(rig.fakes[0]->Emitted().empty());
}

TEST(Mux, StopLeavesNoneActive) {
    // The transport does not report its own stop here, so only Stop itself can clear the active
    // one: afterwards emits are queued again instead of sent.
    struct Silent : FakeTransport {
        using FakeTransport::FakeTransport;
        void Stop() override {}
    };
    auto t = std::make_shared<Silent>("socketio", "t0");
    auto mux = NewMux(kDaemon, {t});
    t->Report(true);
    mux->Emit("before", Payload());
    mux->Stop();
    mux->Emit("after", Payload());
    EXPECT_EQ(names(t->Emitted()), (std::vector<std::string>{"before"}));
}

TEST(Mux, EventsPassOnlyFromTheActiveKindExceptControlEvents) {
    Rig rig(kDaemon, {"socketio", "other", "other"});
    std::vector<std::string> seen;
    for (const char* name : {"network:cold-start", "disconnect", "ping"}) {
        rig.mux->On(name, [&seen](const Event& ev) { seen.push_back(ev.Name + "@" + ev.SrcID); });
    }
    struct Delivery {
        size_t from;
        const char* name;
    };
    auto deliver = [&](std::initializer_list<Delivery> ds) {
        seen.clear();
        for (const auto& d : ds) rig.fakes[d.from]->Deliver(d.name);
        return seen;
    };

    // None active: only control events.
    EXPECT_EQ(deliver({{0, "network:cold-start"}, {1, "network:cold-start"}, {0, "disconnect"}}),
              (std::vector<std::string>{"disconnect@t0"}));

    rig.fakes[1]->Report(true);  // kind "other" is active
    EXPECT_EQ(deliver({{0, "network:cold-start"}, {0, "disconnect"}, {0, "ping"}}),
              (std::vector<std::string>{"disconnect@t0", "ping@t0"}));
    // The filter compares kinds: the standby t2 is of the active kind.
    EXPECT_EQ(deliver({{1, "network:cold-start"}, {2, "network:cold-start"}}),
              (std::vector<std::string>{"network:cold-start@t1", "network:cold-start@t2"}));

    rig.fakes[0]->Report(true);  // primary of kind "socketio" takes over
    EXPECT_EQ(deliver({{0, "network:cold-start"}, {1, "network:cold-start"}}),
              (std::vector<std::string>{"network:cold-start@t0"}));
}

TEST(Mux, EventReachesHandlerUnchanged) {
    Rig rig(kDaemon, {"socketio"});
    Event got;
    rig.mux->On("network:update", [&got](const Event& ev) { got = ev; });
    rig.fakes[0]->Report(true);
    rig.fakes[0]->Deliver("network:update", Payload{{"msg_id", "m1"}});
    EXPECT_EQ(got.Name, "network:update");
    EXPECT_EQ(got.Raw, "network:update");
    EXPECT_EQ(got.Data, std::optional<Payload>(Payload{{"msg_id", "m1"}}));
    EXPECT_EQ(got.Src, "socketio");
    EXPECT_EQ(got.SrcID, "t0");
}

TEST(Mux, UpSubscriberRunsAfterActivationAndFlush) {
    Rig rig(kDaemon, {"socketio", "socketio"});
    rig.mux->Emit("queued", Payload(1));
    std::vector<std::string> atUp;
    // Subscribed after NewMux: by the time it runs, t1 is active and the queue has been sent, so
    // an emit from inside the handler (as an acknowledgement would be) goes straight out.
    rig.mux->On("transport:up", [&](const Event& ev) {
        atUp = names(rig.fakes[1]->Emitted());
        rig.mux->Emit("from-handler:" + ev.SrcID, Payload());
    });
    rig.fakes[1]->Report(true);
    EXPECT_EQ(atUp, (std::vector<std::string>{"queued"}));
    EXPECT_EQ(names(rig.fakes[1]->Emitted()),
              (std::vector<std::string>{"queued", "from-handler:t1"}));
}

TEST(Mux, KindIsMux) {
    Rig rig(kDaemon, {"socketio"});
    EXPECT_EQ(rig.mux->Kind(), "mux");
}

TEST(Mux, OutlivedTransportDoesNotReachDestroyedMux) {
    auto t = std::make_shared<FakeTransport>("socketio", "t0");
    std::vector<std::string> seen;
    {
        auto mux = NewMux(kDaemon, {t});
        mux->On("network:update", [&seen](const Event& ev) { seen.push_back(ev.Name); });
        mux->On("disconnect", [&seen](const Event& ev) { seen.push_back(ev.Name); });
    }
    t->Report(true);
    t->Deliver("network:update");
    t->Deliver("disconnect");
    // Control events need no Mux state; the rest cannot be checked against a gone Mux.
    EXPECT_EQ(seen, (std::vector<std::string>{"disconnect"}));
}

// Emits racing with the transport coming up are each sent exactly once: none is left behind in
// the queue that the transport's coming up has just emptied.
TEST(Mux, EmitsRacingWithUpAreNeverStranded) {
    constexpr int kEmitters = 4;
    constexpr size_t kQueuedFirst = 64;
    constexpr size_t kEach = 10000;
    MuxPolicy policy = kDaemon;
    policy.QueueCap = kEmitters * kEach;  // no overflow: every emit before the report is kept
    for (int round = 0; round < 10; ++round) {
        Rig rig(policy, {"socketio"});
        std::atomic<int> queueing{0};
        std::atomic<bool> upDone{false};
        std::atomic<size_t> emitted{0};
        std::vector<std::thread> emitters;
        for (int e = 0; e < kEmitters; ++e) {
            emitters.emplace_back([&] {
                size_t n = 0;
                // The report waits until every emitter has queued a few, and each emitter goes on
                // a little after the report, so some emits straddle it. At most kEach each: an
                // emitter running on while a starved reporter waits would overflow the queue.
                for (bool last = false; !last && n < kEach; ++n) {
                    if (n == kQueuedFirst) ++queueing;
                    last = upDone.load();
                    rig.mux->Emit("ack", Payload());
                    std::this_thread::yield();  // lets the reporter run on a machine of few cores
                }
                emitted += n;
            });
        }
        while (queueing.load() < kEmitters) {
            std::this_thread::yield();
        }
        rig.fakes[0]->Report(true);
        upDone.store(true);
        for (auto& th : emitters) th.join();
        ASSERT_EQ(rig.fakes[0]->Emitted().size(), emitted.load()) << "round " << round;
    }
}

TEST(Mux, ConcurrentEmitsAndHealthReports) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    MuxPolicy policy = kDaemon;
    policy.QueueCap = kThreads * kEach;
    Rig rig(policy, {"socketio", "socketio"});
    std::atomic<int> handled{0};
    rig.mux->On("transport:up", [&](const Event&) { ++handled; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) rig.mux->Emit("ev", Payload(t * kEach + i));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            rig.fakes[i % 2]->Report(true);
            rig.fakes[(i + 1) % 2]->Report(false);
        }
        rig.fakes[0]->Report(true);
    });
    for (auto& th : threads) th.join();
    // Every emit went out exactly once, through one transport or the other.
    std::vector<int> count(kThreads * kEach, 0);
    for (const auto& f : rig.fakes) {
        for (const auto& e : f->Emitted()) ++count.at(e.second.get<int>());
    }
    for (size_t i = 0; i < count.size(); ++i) ASSERT_EQ(count[i], 1) << i;
    EXPECT_EQ(handled.load(), 201);
}

}  // namespace
}  // namespace vantra::transport
