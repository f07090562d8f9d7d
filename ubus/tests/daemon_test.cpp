// The bus client against the real simulated daemon: its uci service and objects of our own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "orso/ubus.h"
#include "sim_daemon.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace ubus = orso::ubus;

class BusOnDaemon : public testing::Test {
  protected:
    void SetUp() override {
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
    EXPECT_EQ(reply.data->dump(), R"({"value":"static"})");

    // A missing option answers success without data.
    reply = bus->call("uci", "get", {{"config", "test"}, {"section", "lan"}, {"option", "mtu"}},
                      milliseconds(5000));
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.data);

    EXPECT_EQ(bus->call("uci", "get", {{"config", "nothing"}}, milliseconds(5000)).status,
              ubus::not_found);
    EXPECT_EQ(bus->call("uci", "nosuch", ordered_json::object(), milliseconds(5000)).status,
              ubus::method_not_found);
    EXPECT_EQ(bus->lookup("nosuch"), ubus::not_found);
    EXPECT_EQ(bus->call("nosuch", "get", ordered_json::object(), milliseconds(5000)).status,
              ubus::not_found);

    std::vector<ordered_json> calls = daemon_.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].dump(),
              R"({"object":"uci","method":"get","args":{"config":"test","section":"lan",)"
              R"("option":"proto"},"status":0})");
}

TEST_F(BusOnDaemon, ObjectsOfOneClientAreCalledByAnother) {
    std::unique_ptr<ubus::Bus> agent = connect();
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(agent && caller);
    std::vector<ordered_json> published;
    ubus::Methods methods;
    methods["publish"] = [&published](const ordered_json& args) {
        published.push_back(args);
        return ubus::Reply{0, ordered_json{{"accepted", args.size()}}};
    };
    methods["ping"] = [](const ordered_json&) { return ubus::Reply{}; };
    ASSERT_EQ(agent->add_object("orso-agent", methods), 0);
    // The name is taken for as long as the first client stays connected.
    EXPECT_EQ(caller->add_object("orso-agent", methods), ubus::invalid_argument);
    std::future<int> served = std::async(std::launch::async, [&agent] { return agent->serve(); });

    EXPECT_EQ(caller->lookup("orso-agent"), 0);
    ubus::Reply reply = caller->call("orso-agent", "publish", {{"topic", "a/b"}, {"payload", "x"}},
                                     milliseconds(5000));
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(reply.data->dump(), R"({"accepted":2})");
    reply = caller->call("orso-agent", "ping", ordered_json::object(), milliseconds(5000));
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.data);
    EXPECT_EQ(
        caller->call("orso-agent", "other", ordered_json::object(), milliseconds(5000)).status,
        ubus::method_not_found);

    agent->stop();
    EXPECT_EQ(served.get(), 0);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].dump(), R"({"topic":"a/b","payload":"x"})");

    agent.reset();
    // Once the daemon has seen its owner go, the object is gone; a new client may take the name.
    for (int i = 0; i < 200 && caller->lookup("orso-agent") == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(caller->call("orso-agent", "ping", ordered_json::object(), milliseconds(5000)).status,
              ubus::not_found);
    EXPECT_EQ(caller->add_object("orso-agent", methods), 0);
}

TEST_F(BusOnDaemon, AnObjectThatDoesNotAnswerTimesOut) {
    std::unique_ptr<ubus::Bus> silent = connect();
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(silent && caller);
    ubus::Methods methods;
    methods["wait"] = [](const ordered_json&) { return ubus::Reply{}; };
    ASSERT_EQ(silent->add_object("orso-silent", methods), 0);
    // Nobody serves the silent connection, so the invoke is never answered.
    auto start = std::chrono::steady_clock::now();
    ubus::Reply reply =
        caller->call("orso-silent", "wait", ordered_json::object(), milliseconds(300));
    EXPECT_EQ(reply.status, ubus::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

}  // namespace
