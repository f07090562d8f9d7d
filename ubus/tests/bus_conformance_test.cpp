// What every bus backend promises, against a real bus daemon on a private socket: only the public
// factory and Bus interface are used, so this source runs unchanged on either backend.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "bus_daemon.h"
#include "orso/ubus.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace ubus = orso::ubus;

// Long timeout for calls that expect an answer; only the timeout test uses a short one.
constexpr milliseconds kCallTimeout(5000);

// Methods of the test's object, one per way a handler can answer.
ubus::Methods test_methods() {
    ubus::Methods methods;
    methods["echo"] = [](const ordered_json& args) { return ubus::Reply{ubus::ok, args}; };
    // The cases expect ok with no data from this handler, so a default Reply must mean exactly
    // that.
    methods["quiet"] = [](const ordered_json&) { return ubus::Reply{}; };
    // The data holds the number of args members, 6 for the shared args, to show that a failing
    // status still carries data.
    methods["refuse"] = [](const ordered_json& args) {
        return ubus::Reply{ubus::invalid_argument,
                           ordered_json{{"status", "error"}, {"members", args.size()}}};
    };
    methods["fail"] = [](const ordered_json&) {
        return ubus::Reply{ubus::unknown_error, std::nullopt};
    };
    return methods;
}

// A connection of the test with an object of its own, served on its own thread until stopped.
class ServedObject {
  public:
    // add_object runs before serve starts, so the object is registered before any test call; its
    // status is kept for added().
    ServedObject(std::unique_ptr<ubus::Bus> bus, const std::string& object, ubus::Methods methods)
        : bus_(std::move(bus)) {
        status_ = bus_->add_object(object, std::move(methods));
        // serve blocks, so it runs on its own thread; the lambda captures this, which is why
        // copying is deleted.
        served_ = std::async(std::launch::async, [this] { return bus_->serve(); });
    }

    // served_ is invalid once ended() has taken its result, so only a still running serve is
    // stopped here.
    ~ServedObject() {
        if (served_.valid()) stop();
    }

    ServedObject(const ServedObject&) = delete;
    ServedObject& operator=(const ServedObject&) = delete;

    int added() const { return status_; }

    // What serve() returned; the connection is closed afterwards.
    int stop() {
        bus_->stop();
        return ended();
    }

    // Waits for serve to return on its own, e.g. after the daemon went away; get invalidates
    // served_, so call this once.
    int ended() {
        int status = served_.get();
        // Closing the connection lets the daemon see the owner leave.
        bus_.reset();
        return status;
    }

  private:
    std::unique_ptr<ubus::Bus> bus_;
    int status_;
    std::future<int> served_;
};

class BusConformance : public testing::Test {
  protected:
    // A daemon that fails to start ends the test before any connection attempt.
    void SetUp() override { ASSERT_TRUE(daemon_.start()); }

    std::unique_ptr<ubus::Bus> connect() {
        std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon_.socket().c_str());
        // EXPECT rather than ASSERT because this helper returns a value; callers assert on the
        // result.
        EXPECT_TRUE(bus);
        return bus;
    }

    BusDaemon daemon_;
};

TEST_F(BusConformance, CallsGetTheHandlersStatusAndData) {
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(caller);
    ServedObject served(connect(), "orso-test", test_methods());
    ASSERT_EQ(served.added(), ubus::ok);

    const ordered_json args = ordered_json::parse(
        R"({"topic":"a/b","n":7,"big":4294967296,"on":true,"list":[1,"x"],"inner":{"k":"v"}})");
    const struct {
        const char* object;
        const char* method;
        ordered_json args;
        int status;
        std::optional<std::string> data;
    } cases[] = {
        {"orso-test", "echo", args, ubus::ok, args.dump()},
        {"orso-test", "echo", ordered_json::object(), ubus::ok, "{}"},
        {"orso-test", "quiet", args, ubus::ok, std::nullopt},
        // Data comes with a failing status too.
        {"orso-test", "refuse", args, ubus::invalid_argument, R"({"status":"error","members":6})"},
        {"orso-test", "fail", args, ubus::unknown_error, std::nullopt},
        {"orso-test", "missing", args, ubus::method_not_found, std::nullopt},
        {"orso-nosuch", "echo", args, ubus::not_found, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + "." + c.method + " " + c.args.dump());
        ubus::Reply reply = caller->call(c.object, c.method, c.args, kCallTimeout);
        EXPECT_EQ(reply.status, c.status) << ubus::strerror(reply.status);
        // ASSERT here so that data is dereferenced only when its presence matches.
        ASSERT_EQ(reply.data.has_value(), c.data.has_value());
        if (c.data) {
            EXPECT_EQ(reply.data->dump(), *c.data);
        }
    }
}

TEST_F(BusConformance, LookupFindsRegisteredObjectsOnly) {
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->lookup("orso-test"), ubus::not_found);
    ServedObject served(connect(), "orso-test", test_methods());
    ASSERT_EQ(served.added(), ubus::ok);
    EXPECT_EQ(caller->lookup("orso-test"), ubus::ok);
}

TEST_F(BusConformance, AnObjectNameIsTakenUntilItsOwnerLeaves) {
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(caller);
    auto served = std::make_unique<ServedObject>(connect(), "orso-test", test_methods());
    ASSERT_EQ(served->added(), ubus::ok);
    // A second add_object of a name that is already taken is refused with invalid_argument.
    EXPECT_EQ(caller->add_object("orso-test", test_methods()), ubus::invalid_argument);
    // A refused name is not ours: calls still reach the first owner.
    EXPECT_EQ(caller->call("orso-test", "echo", {{"a", 1}}, kCallTimeout).status, ubus::ok);

    // stop returns serve's result and closes that connection.
    EXPECT_EQ(served->stop(), ubus::ok);
    served.reset();
    // Once the daemon has seen the owner go, the object is gone and the name is free.
    for (int i = 0; i < 200 && caller->lookup("orso-test") == ubus::ok; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(caller->call("orso-test", "echo", ordered_json::object(), kCallTimeout).status,
              ubus::not_found);
    EXPECT_EQ(caller->add_object("orso-test", test_methods()), ubus::ok);
}

TEST_F(BusConformance, ACallNobodyAnswersTimesOut) {
    std::unique_ptr<ubus::Bus> silent = connect();
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(silent && caller);
    // Nobody serves this connection, so the call reaches its object and is never answered.
    ASSERT_EQ(silent->add_object("orso-silent", test_methods()), ubus::ok);
    auto start = Clock::now();
    ubus::Reply reply =
        caller->call("orso-silent", "quiet", ordered_json::object(), milliseconds(300));
    auto took = Clock::now() - start;
    EXPECT_EQ(reply.status, ubus::timeout);
    EXPECT_FALSE(reply.data);
    // The call must wait at least its timeout, yet end well before 3000 ms.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(3000));
}

TEST_F(BusConformance, StopEndsServeEvenWhenItComesFirst) {
    std::unique_ptr<ubus::Bus> bus = connect();
    ASSERT_TRUE(bus);
    // A stop before serve stays pending, so this serve returns ok at once.
    bus->stop();
    EXPECT_EQ(bus->serve(), ubus::ok);

    // And from another thread while serve() waits.
    std::future<int> served = std::async(std::launch::async, [&bus] { return bus->serve(); });
    // Still running after 100 ms shows that the earlier stop was used up.
    EXPECT_EQ(served.wait_for(milliseconds(100)), std::future_status::timeout);
    bus->stop();
    EXPECT_EQ(served.get(), ubus::ok);
}

TEST_F(BusConformance, LosingTheDaemonEndsServeAndFailsCalls) {
    std::unique_ptr<ubus::Bus> caller = connect();
    ASSERT_TRUE(caller);
    ServedObject served(connect(), "orso-test", test_methods());
    ASSERT_EQ(served.added(), ubus::ok);
    ASSERT_EQ(caller->call("orso-test", "quiet", ordered_json::object(), kCallTimeout).status,
              ubus::ok);

    // Stopping the daemon drops both connections, so the served thread's serve ends with
    // connection_failed.
    daemon_.stop();
    EXPECT_EQ(served.ended(), ubus::connection_failed);
    auto start = Clock::now();
    EXPECT_EQ(caller->call("orso-test", "quiet", ordered_json::object(), kCallTimeout).status,
              ubus::connection_failed);
    EXPECT_EQ(caller->lookup("orso-test"), ubus::connection_failed);
    // Failures must come promptly, not after the 5 s call timeout.
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

// Restores an environment variable when the test ends.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied, since the pointer from getenv may not survive setenv.
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(BusConformance, SocketPathComesFromTheCallerElseTheEnvironment) {
    {
        // The inner scope restores the variable before the next ScopedEnv sets it again.
        ScopedEnv env("UBUS_SOCKET", daemon_.socket().c_str());
        std::unique_ptr<ubus::Bus> bus = ubus::connect(nullptr);
        ASSERT_TRUE(bus);
        EXPECT_EQ(bus->add_object("orso-test", test_methods()), ubus::ok);
    }
    // With the environment pointing nowhere, a null path fails, but connect() still succeeds
    // because an explicit path takes precedence.
    ScopedEnv env("UBUS_SOCKET", "/nonexistent/ubus.sock");
    EXPECT_FALSE(ubus::connect(nullptr));
    EXPECT_TRUE(connect());
}

// Outside the fixture no daemon runs, and a fresh empty directory ensures that nothing listens at
// the path.
TEST(BusConnect, ConnectingWhereNothingListensFails) {
    char dir_template[] = "/tmp/ubus-none-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    EXPECT_FALSE(ubus::connect((dir + "/ubus.sock").c_str()));
    std::filesystem::remove_all(dir);
}

}  // namespace
