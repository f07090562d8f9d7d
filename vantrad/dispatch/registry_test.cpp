/*
 * Tests of the process-wide event registry. Register adds a named handler. Wire subscribes every
 * handler registered so far to a transport and makes that transport the target of Emit. SetEmitter
 * replaces that target. The FakeTransport records subscriptions, delivers events to subscribers in
 * the order they subscribed, and keeps what was emitted. Registrations cannot be undone, so each
 * test uses names of its own, and the tests that need an untouched registry or emitter run in a
 * death-test child process.
 */
#include "dispatch/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orso/format.h"
#include "orso/testing/emulation.h"
#include "orso/testing/log_capture.h"
#include "transport/testing/fake_transport.h"

namespace vantra::dispatch {
namespace {

using transport::Event;
using transport::Payload;
using transport::testing::FakeTransport;
using orso::testing::LogCapture;

// The registry is process-wide and has no way back: every test registers names of its own.

TEST(Registry, WireBindsEveryRegisteredHandlerAfterEarlierSubscribers) {
    std::vector<std::string> calls;
    // Builds a handler that records "<who> <name> <data>", so the order of the entries shows which
    // subscriber ran first.
    auto record = [&calls](const std::string& who) {
        return [&calls, who](const Event& ev) {
            calls.push_back(orso::format("%s %s %v", who, ev.Name, ev.Data));
        };
    };
    Register("wire:a", record("registered"));
    Register("wire:b", record("registered"));
    auto t = std::make_shared<FakeTransport>("socketio", "t0");
    // Subscribed directly before Wire, so it runs ahead of the registered handler of the same
    // name; the "earlier" entry comes first.
    t->On("wire:a", record("earlier"));
    Wire(t);
    // Registered after Wire, so t never gets it, and delivering wire:late adds no entry.
    Register("wire:late", record("late"));

    t->Deliver("wire:a", Payload(1));
    t->Deliver("wire:b", Payload("x"));
    t->Deliver("wire:late", Payload(3));
    EXPECT_EQ(calls, (std::vector<std::string>{"earlier wire:a 1", "registered wire:a 1",
                                               "registered wire:b x"}));
}

TEST(Registry, ThrowingHandlerIsLoggedAndDispatchContinues) {
    int calls = 0;
    Register("guard:throws", [&calls](const Event&) {
        // Throws only on the first call. The second delivery of the same name must run normally
        // and bring calls to 2.
        if (++calls == 1) throw std::runtime_error("boom");
    });
    // Throws a value that is no std::exception, which the log names "unknown exception".
    Register("guard:odd", [](const Event&) { throw 42; });
    auto t = std::make_shared<FakeTransport>("socketio", "t0");
    Wire(t);
    int later = 0;
    // Subscribed after Wire. It still runs on both deliveries, including the one in which the
    // registered handler threw.
    t->On("guard:throws", [&later](const Event&) { ++later; });

    LogCapture logs;
    t->Deliver("guard:throws");
    t->Deliver("guard:odd");
    t->Deliver("guard:throws");
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"panic in handler for guard:throws: boom",
                                        "panic in handler for guard:odd: unknown exception"}));
    EXPECT_EQ(calls, 2) << "the next event of the same name is handled normally";
    EXPECT_EQ(later, 2) << "later subscribers of the same event still run";
    EXPECT_TRUE(t->Emitted().empty()) << "nothing is sent on the failed handler's behalf";
}

TEST(Registry, EmitGoesThroughTheEmitterInPlace) {
    auto a = std::make_shared<FakeTransport>("socketio", "a");
    auto b = std::make_shared<FakeTransport>("socketio", "b");
    Wire(a);
    Emit("one", Payload(1));
    // Wiring b makes b the emitter, so "two" reaches only b and "one" stays only on a.
    Wire(b);
    Emit("two", Payload(2));
    std::vector<std::string> custom;
    // From here on Emit goes to this function and to neither transport.
    SetEmitter([&custom](const std::string& name, const Payload& payload) {
        custom.push_back(name + "=" + payload.dump());
    });
    Emit("three", Payload(3));

    using Sent = std::vector<std::pair<std::string, Payload>>;
    EXPECT_EQ(a->Emitted(), (Sent{{"one", Payload(1)}}));
    EXPECT_EQ(b->Emitted(), (Sent{{"two", Payload(2)}}));
    EXPECT_EQ(custom, (std::vector<std::string>{"three=3"}));
}

TEST(RegistryDeathTest, EmitBeforeWireIsDiscardedSilently) {
    // A fresh process, whose emitter no earlier test has replaced.
    ORSO_SKIP_UNDER_EMULATOR("a fresh test process (threadsafe death test)");
    // The threadsafe style re-runs the test binary for the child, so the child starts with a
    // registry and emitter that no earlier test touched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports by its exit code: 0 only if the early Emit logged nothing and "wired" is
    // the only event that reached t.
    EXPECT_EXIT(
        {
            auto t = std::make_shared<FakeTransport>("socketio", "t0");
            std::vector<std::string> logged;
            {
                LogCapture logs;
                Emit("early", Payload(1));
                logged = logs.messages();
            }
            Wire(t);
            Emit("wired", Payload(2));
            bool ok =
                logged.empty() && t->Emitted().size() == 1 && t->Emitted()[0].first == "wired";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RegistryDeathTest, DuplicateRegistrationStopsTheProcess) {
    ORSO_SKIP_UNDER_EMULATOR("a fresh test process (threadsafe death test)");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A second Register of the same name must end the process with this message.
    EXPECT_DEATH(
        {
            Register("dup:name", [](const Event&) {});
            Register("dup:name", [](const Event&) {});
        },
        "duplicate event handler for: dup:name");
}

}  // namespace
}  // namespace vantra::dispatch
