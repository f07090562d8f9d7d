/*
 * Checks that RegisterHandlers binds registered handlers and makes the transport the registry's
 * emitter. Start, Emit and Stop should reach the transport in call order.
 */
#include "dispatch/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/registry.h"
#include "transport/testing/fake_transport.h"

namespace vantra::dispatch {
namespace {

using transport::Payload;
using transport::testing::FakeTransport;

TEST(Client, ForwardsToItsTransport) {
    int handled = 0;
    Register("client:event", [&handled](const transport::Event&) { ++handled; });
    auto t = std::make_shared<FakeTransport>("mux", "m");
    ControllerClient client = New(t);

    client.RegisterHandlers();
    // After RegisterHandlers, delivery reaches the handler, and the registry's Emit goes out
    // through t as the first journal line.
    t->Deliver("client:event");
    EXPECT_EQ(handled, 1) << "registered handlers are bound";
    Emit("through-registry", Payload(1));

    client.Start();
    client.Emit("vantra:test", Payload{{"ok", true}});
    client.Stop();
    EXPECT_EQ(t->journal()->lines(), (std::vector<std::string>{"m emit through-registry", "m start",
                                                               "m emit vantra:test", "m stop"}));
    EXPECT_EQ(t->Emitted().back().second, (Payload{{"ok", true}}));
}

}  // namespace
}  // namespace vantra::dispatch
