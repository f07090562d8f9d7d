// The bus client against the real simulated daemon's uci service and call log; what every backend
// promises is in bus_conformance_test.cpp.
#include <gtest/gtest.h>

#include <chrono>

#include "orso/ubus.h"
#include "sim_daemon.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace ubus = orso::ubus;

class BusOnDaemon : public testing::Test {
  protected:
    void SetUp() override {
        // Writes config test, with section lan whose proto is static, before the daemon starts, so
        // the uci get below has something to read.
        daemon_.write_config("test", "\nconfig interface 'lan'\n\toption proto 'static'\n\n");
        ASSERT_TRUE(daemon_.start());
    }

    std::unique_ptr<ubus::Bus> connect() {
        std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon_.socket().c_str());
        EXPECT_TRUE(bus);
        return bus;
    }

    SimDaemon daemon_;
};

TEST_F(BusOnDaemon, CallsTheUciService) {
    std::unique_ptr<ubus::Bus> bus = connect();
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->lookup("uci"), 0);
    ubus::Reply reply =
        bus->call("uci", "get", {{"config", "test"}, {"section", "lan"}, {"option", "proto"}},
                  milliseconds(5000));
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(reply.data);
    // The reply data holds the option's value under "value".
    EXPECT_EQ(reply.data->dump(), R"({"value":"static"})");

    // A missing option answers success without data.
    reply = bus->call("uci", "get", {{"config", "test"}, {"section", "lan"}, {"option", "mtu"}},
                      milliseconds(5000));
    EXPECT_EQ(reply.status, 0);
    // A missing option answers success with no data.
    EXPECT_FALSE(reply.data);

    // An unknown config answers not_found, unlike a missing option.
    EXPECT_EQ(bus->call("uci", "get", {{"config", "nothing"}}, milliseconds(5000)).status,
              ubus::not_found);
    EXPECT_EQ(bus->call("uci", "nosuch", ordered_json::object(), milliseconds(5000)).status,
              ubus::method_not_found);
    EXPECT_EQ(bus->lookup("nosuch"), ubus::not_found);
    EXPECT_EQ(bus->call("nosuch", "get", ordered_json::object(), milliseconds(5000)).status,
              ubus::not_found);

    // Five entries: the two lookups are not logged, while all five calls are, including the ones
    // to a missing method and a missing object.
    std::vector<ordered_json> calls = daemon_.calls();
    ASSERT_EQ(calls.size(), 5u);
    // Each entry records object, method, args and the resulting status, in call order.
    EXPECT_EQ(calls[0].dump(),
              R"({"object":"uci","method":"get","args":{"config":"test","section":"lan",)"
              R"("option":"proto"},"status":0})");
}

}  // namespace
