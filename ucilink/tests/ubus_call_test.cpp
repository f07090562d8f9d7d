// The generic bus call against objects the test registers on the simulated daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "orso/ubus.h"
#include "ucilink_fixture.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace ubus = orso::ubus;

// A bus client of the test with its own object, served on its own thread.
class ServedObject {
  public:
    // Registers the object on a connection of its own and runs serve on an async thread; the
    // destructor stops serve and expects it to return 0.
    ServedObject(const std::string& socket, const std::string& object, ubus::Methods methods)
        : bus_(ubus::connect(socket.c_str())) {
        EXPECT_TRUE(bus_);
        EXPECT_EQ(bus_->add_object(object, std::move(methods)), 0);
        // bus_ is initialised in the initializer list, so it is set before the serving thread
        // starts using it.
        served_ = std::async(std::launch::async, [this] { return bus_->serve(); });
    }

    ~ServedObject() {
        bus_->stop();
        EXPECT_EQ(served_.get(), 0);
    }

  private:
    std::unique_ptr<ubus::Bus> bus_;
    std::future<int> served_;
};

// Takes the reply text out of the library's allocation.
struct CallResult {
    int status;
    std::optional<std::string> reply;
};

CallResult call(const char* socket, const char* object, const char* method, const char* args) {
    // A non-null seed: unless ubus_call overwrites the pointer on every path, including early
    // failures, the free below receives this value.
    char* reply = reinterpret_cast<char*>(1);
    CallResult result{ubus_call(socket, object, method, args, &reply), std::nullopt};
    if (reply) result.reply = reply;
    free(reply);
    return result;
}

class UbusCall : public UciLinkTest {
  protected:
    void SetUp() override {
        UciLinkTest::SetUp();
        ubus::Methods methods;
        // echo returns its arguments as data, so the reply text shows how the library lays out a
        // given message.
        methods["echo"] = [this](const ordered_json& args) {
            seen_.push_back(args);
            return ubus::Reply{0, args};
        };
        methods["quiet"] = [](const ordered_json&) { return ubus::Reply{}; };
        methods["deny"] = [](const ordered_json&) {
            return ubus::Reply{ubus::permission_denied, std::nullopt};
        };
        object_.emplace(daemon_.socket(), "orso-test", methods);
    }

    void TearDown() override {
        // The served object is stopped before the base TearDown so its serve thread ends while the
        // daemon is still there.
        object_.reset();
        UciLinkTest::TearDown();
    }

    std::vector<ordered_json> seen_;
    std::optional<ServedObject> object_;
};

// Expected layout: tab indentation, ": " after keys, member order b, a, e kept, 1.5 printed as
// 1.500000 and -3000000000 kept as an integer beyond 32 bits.
TEST_F(UbusCall, ReplyTextIsLaidOutLikeTheBusTools) {
    CallResult result = call(daemon_.socket().c_str(), "orso-test", "echo",
                             R"({"b":[1,"x"],"a":{"c":true,"d":1.5},"e":-3000000000})");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.reply,
              "{\n\t\"b\": [\n\t\t1,\n\t\t\"x\"\n\t],\n\t\"a\": {\n\t\t\"c\": true,\n\t\t"
              "\"d\": 1.500000\n\t},\n\t\"e\": -3000000000\n}");
    EXPECT_TRUE(LogCapture::instance().lines().empty());
}

TEST_F(UbusCall, NullArgumentsSendAnEmptyMessage) {
    // The null socket path takes the daemon from UBUS_SOCKET.
    CallResult result = call(nullptr, "orso-test", "echo", nullptr);
    EXPECT_EQ(result.status, 0);
    // An empty object is laid out as "{\n\t\n}".
    EXPECT_EQ(result.reply, "{\n\t\n}");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].dump(), "{}");
    std::vector<ordered_json> calls = daemon_.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The daemon's call log shows the null arguments travelled as an empty object.
    EXPECT_EQ(calls[0].dump(), R"({"object":"orso-test","method":"echo","args":{},"status":0})");
}

TEST_F(UbusCall, AnAnswerWithoutDataLeavesTheReplyNull) {
    CallResult result = call(nullptr, "orso-test", "quiet", R"({"x":1})");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.reply, std::nullopt);
}

TEST_F(UbusCall, FailuresReturnTheStatusAndLogIt) {
    const struct {
        const char* object;
        const char* method;
        const char* args;
        int status;
        const char* error;
        size_t routed;  // calls that reached the daemon's routing
    } cases[] = {
        {"orso-test", "deny", "{}", ubus::permission_denied,
         "ubus_call: Failed to invoke method 'deny' on object 'orso-test': Permission denied", 1},
        {"orso-test", "nosuch", "{}", ubus::method_not_found,
         "ubus_call: Failed to invoke method 'nosuch' on object 'orso-test': Method not found", 1},
        {"nosuch", "echo", "{}", ubus::not_found,
         "ubus_call: Failed to find object 'nosuch': Not found", 0},
        {"orso-test", "echo", "[1]", ubus::invalid_argument,
         "ubus_call: Failed to parse signature JSON", 0},
        {"orso-test", "echo", "{\"a\":", ubus::invalid_argument,
         "ubus_call: Failed to parse signature JSON", 0},
    };
    size_t routed = 0;
    for (const auto& c : cases) {
        LogCapture::instance().clear();
        CallResult result = call(nullptr, c.object, c.method, c.args);
        EXPECT_EQ(result.status, c.status) << c.error;
        EXPECT_EQ(result.reply, std::nullopt) << c.error;
        // Each failure logs exactly one error line.
        EXPECT_EQ(LogCapture::instance().errors(), std::vector<std::string>{c.error});
        routed += c.routed;
        // The daemon's log is cumulative, so routed is a running total: lookup and parse failures
        // never reach routing and leave it unchanged.
        EXPECT_EQ(daemon_.calls().size(), routed) << c.error;
    }
    EXPECT_TRUE(seen_.empty());
}

TEST_F(UbusCall, NoDaemonIsAConnectionFailure) {
    // The served object goes first so its serve thread ends before the daemon stops.
    object_.reset();
    daemon_.stop();
    CallResult result = call(daemon_.socket().c_str(), "orso-test", "echo", "{}");
    EXPECT_EQ(result.status, ubus::connection_failed);
    EXPECT_EQ(result.reply, std::nullopt);
    // ubus_uci_set goes through ubus_call, so it logs the connect error and then its own.
    EXPECT_EQ(ubus_uci_set("test", R"({".name":"lan","proto":"dhcp"})"), ubus::connection_failed);
    EXPECT_EQ(
        LogCapture::instance().errors(),
        (std::vector<std::string>{"ubus_call: Failed to connect to UBus: Connection failed",
                                  "ubus_call: Failed to connect to UBus: Connection failed",
                                  "ubus_uci_set: ubus 'set' call failed: Connection failed"}));
}

TEST_F(UbusCall, AnObjectThatNeverAnswersTimesOutAfterFiveSeconds) {
    // Registered but never served: the invoke is never answered.
    std::unique_ptr<ubus::Bus> silent = ubus::connect(daemon_.socket().c_str());
    ASSERT_TRUE(silent);
    ubus::Methods methods;
    methods["wait"] = [](const ordered_json&) { return ubus::Reply{}; };
    // The silent connection registers but never calls serve, so the invoke is never answered.
    ASSERT_EQ(silent->add_object("orso-silent", methods), 0);
    auto start = Clock::now();
    CallResult result = call(nullptr, "orso-silent", "wait", nullptr);
    auto took = Clock::now() - start;
    EXPECT_EQ(result.status, ubus::timeout);
    EXPECT_EQ(result.reply, std::nullopt);
    // kCallTimeout is 5000 ms; the lower bound leaves 100 ms for clock differences.
    EXPECT_GE(took, milliseconds(4900));
    EXPECT_LT(took, milliseconds(7000));
    EXPECT_EQ(LogCapture::instance().errors(),
              std::vector<std::string>{"ubus_call: Failed to invoke method 'wait' on object "
                                       "'orso-silent': Request timed out"});
}

TEST_F(UbusCall, CallsFromSeveralThreadsRunOneAtATime) {
    // Two objects served by two threads could answer two calls at once; the library must not.
    auto slow = [](const ordered_json&) {
        std::this_thread::sleep_for(milliseconds(300));
        return ubus::Reply{0, ordered_json{{"done", true}}};
    };
    ServedObject first(daemon_.socket(), "orso-slow1", {{"slow", slow}});
    ServedObject second(daemon_.socket(), "orso-slow2", {{"slow", slow}});
    auto start = Clock::now();
    auto one =
        std::async(std::launch::async, [] { return call(nullptr, "orso-slow1", "slow", nullptr); });
    auto two =
        std::async(std::launch::async, [] { return call(nullptr, "orso-slow2", "slow", nullptr); });
    EXPECT_EQ(one.get().reply, "{\n\t\"done\": true\n}");
    EXPECT_EQ(two.get().reply, "{\n\t\"done\": true\n}");
    // Two 300 ms handlers on separate threads could finish together in about 300 ms; 600 ms shows
    // the second call started only after the first returned.
    EXPECT_GE(Clock::now() - start, milliseconds(600));
}

}  // namespace
