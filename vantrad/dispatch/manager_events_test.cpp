/*
 * Checks that each connection-status event logs exactly one line, with its Data in default form,
 * when delivered through a multiplexer.
 */
#include "dispatch/manager_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dispatch/registry.h"
#include "orso/testing/log_capture.h"
#include "transport/mux.h"
#include "transport/testing/fake_transport.h"

namespace vantra::dispatch {
namespace {

using transport::Payload;
using transport::testing::FakeTransport;
using orso::testing::LogCapture;

TEST(ManagerEvents, EachLogsItsDataInDefaultForm) {
    RegisterManagerEvents();
    // Through a multiplexer with no active transport: these events pass from any transport.
    auto t = std::make_shared<FakeTransport>("socketio", "t0");
    // t never reports up, yet the delivered events still reach their handlers.
    Wire(transport::NewMux({.PreferPrimary = true, .QueueWhenDown = true, .QueueCap = 100}, {t}));
    struct Case {
        const char* event;
        std::optional<Payload> data;
        const char* line;
    };
    // Absent data and JSON null both print <nil>. An object prints as map[...] with its keys
    // sorted (data before message), and 2.5 keeps its fraction.
    const Case cases[] = {
        {"reconnect", Payload(3), "Manager Reconnected: 3"},
        {"reconnect_attempt", Payload(2), "Manager Reconnect Attempt: 2"},
        {"reconnect_error", Payload("connection refused"),
         "Manager Reconnect Error: connection refused"},
        {"reconnect_failed", std::nullopt, "Manager Reconnect Failed: <nil>"},
        {"disconnect", Payload("transport close"), "disconnect: transport close"},
        {"error", Payload("tls: bad certificate"), "Manager Error: tls: bad certificate"},
        {"connect_error", Payload::parse(R"({"message":"unauthorized","data":{"code":4}})"),
         "connect_error: map[data:map[code:4] message:unauthorized]"},
        {"ping", std::nullopt, "Manager Ping: <nil>"},
        {"ping", Payload(nullptr), "Manager Ping: <nil>"},
        {"reconnect", Payload(2.5), "Manager Reconnected: 2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // A new capture per case, so each case sees only its own line.
        LogCapture logs;
        t->Deliver(c.event, c.data);
        EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace vantra::dispatch
