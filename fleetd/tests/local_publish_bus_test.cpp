// The local publish service against the real simulated bus daemon: its thread registers
// "orso-agent", another client calls "publish" and gets the reply's data with its status, and the
// thread ends with the daemon so that it can be started again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent.h"
#include "local_publish.h"
#include "log_capture.h"
#include "sim_daemon.h"

namespace fleetd {
namespace {

using std::chrono::milliseconds;

bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

size_t count(LogCapture& log, int level, const std::string& message) {
    std::vector<std::string> lines = log.messages(level);
    return std::count(lines.begin(), lines.end(), message);
}

struct CallCase {
    nlohmann::ordered_json args;
    int status;
    std::string data;
};

TEST(LocalPublishOnBus, ServesCallsUntilTheDaemonGoesAway) {
    set_tenant_id("tenant-7");
    agent().mac_address = "02:00:00:00:00:01";
    agent().mqtt_connected = false;
    LogCapture& log = fresh_log();

    SimDaemon daemon;
    ASSERT_TRUE(daemon.start());
    // The service connects to the default socket, which $UBUS_SOCKET overrides.
    ASSERT_EQ(setenv("UBUS_SOCKET", daemon.socket().c_str(), 1), 0);
    ASSERT_EQ(start_local_publish(), 0);

    std::unique_ptr<orso::ubus::Bus> caller = orso::ubus::connect(daemon.socket().c_str());
    ASSERT_TRUE(caller);
    ASSERT_TRUE(eventually([&] { return caller->lookup("orso-agent") == 0; }));
    // The service logs that it started just after the object is registered.
    EXPECT_TRUE(eventually([&] { return count(log, ORSOLOG_INFO, "UBUS started: object=orso-agent method=publish") == 1; }));

    const CallCase cases[] = {
        {{{"topic", "status"}, {"message", {{"a", 1}}}}, 9,
         R"({"status":"error","error":"publish_failed","topic":"data/tenant-7/02:00:00:00:00:01/status"})"},
        {{{"topic", "events/"}, {"message", "x"}}, 9,
         R"({"status":"error","error":"publish_failed","topic":"events/tenant-7/02:00:00:00:00:01"})"},
        {{{"topic", "status"}}, 2,
         R"({"status":"error","error":"invalid_argument","detail":"topic and message are required"})"},
        {{{"topic", "status"}, {"message", ""}}, 2,
         R"({"status":"error","error":"invalid_argument","detail":"message must be non-empty"})"},
    };
    for (const CallCase& c : cases) {
        orso::ubus::Reply reply = caller->call("orso-agent", "publish", c.args, milliseconds(5000));
        EXPECT_EQ(reply.status, c.status) << c.args.dump();
        ASSERT_TRUE(reply.data) << c.args.dump();
        EXPECT_EQ(reply.data->dump(), c.data);
    }
    EXPECT_EQ(caller->call("orso-agent", "nosuch", nlohmann::ordered_json::object(), milliseconds(5000)).status,
              3);

    // While the thread runs a second start does nothing (a second registration would be refused).
    EXPECT_EQ(start_local_publish(), 0);
    EXPECT_EQ(caller->call("orso-agent", "publish", {{"topic", "x"}}, milliseconds(5000)).status, 2);
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              (std::vector<std::string>{
                  "UBUS publish failed: topic=data/tenant-7/02:00:00:00:00:01/status rc=4",
                  "UBUS publish failed: topic=events/tenant-7/02:00:00:00:00:01 rc=4"}));

    caller.reset();
    daemon.stop();
    ASSERT_TRUE(eventually([&] { return count(log, ORSOLOG_ERROR, "UBUS service ended: Connection failed") == 1; }));

    // The thread ends right after that line: starting again then makes a new one, which finds no
    // daemon.
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(start_local_publish(), 0);
        return count(log, ORSOLOG_ERROR, "Failed to connect to ubus socket") == 1;
    }));
}

}  // namespace
}  // namespace fleetd
