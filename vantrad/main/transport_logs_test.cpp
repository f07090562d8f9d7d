/*
 * Checks that after registration and wiring, a fake transport reporting up and then down produces
 * exactly two log lines, in that order, naming its kind and id.
 */
#include "transport_logs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/registry.h"
#include "orso/testing/log_capture.h"
#include "transport/testing/fake_transport.h"

namespace vantra::main {
namespace {

using transport::testing::FakeTransport;
using orso::testing::LogCapture;

TEST(TransportLogs, UpAndDownNameTheTransport) {
    registerTransportLogs();
    auto t = std::make_shared<FakeTransport>("socketio", "sio-1");
    // Handlers are registered before Wire, the order the header asks for.
    dispatch::Wire(t);
    LogCapture logs;
    t->Report(true);
    t->Report(false);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"transport up: socketio/sio-1",
                                                         "transport down: socketio/sio-1"}));
}

}  // namespace
}  // namespace vantra::main
