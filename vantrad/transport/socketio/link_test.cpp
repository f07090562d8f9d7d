// The controller link as the daemon runs it: the transport boot with the Socket.IO provider, the
// event registry and the ready notice, against the dev controller's real socket.io servers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dispatch/ack.h"
#include "dispatch/registry.h"
#include "ready/notice.h"
#include "socketio_client/testing/devcontroller.h"
#include "store/init.h"
#include "transport/manager/boot.h"
#include "transport/socketio/provider.h"

namespace vantra::transport::socketio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::vantra::socketio_client::Json;
using ::vantra::socketio_client::testing::DevController;
using ::vantra::socketio_client::testing::DevControllerOptions;
using ::vantra::socketio_client::testing::TestCa;

constexpr const char* kTenant = "tenant-1";
constexpr const char* kMac = "aa:bb:cc:00:11:22";

// What the handler registered for "network:cold-start" received (it acknowledges each one), and
// how many times "transport:down" was reported.
struct Received {
    // Shared by every test in the process, because its handlers are registered only once in the
    // global dispatch registry.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    size_t downs = 0;
};

Received& received() {
    // Allocated and never destroyed, so a handler that runs late on a transport thread cannot find
    // it gone.
    static Received* r = new Received;
    return *r;
}

void setUpOnce() {
    // The static initialiser runs once per process, however many parameterised tests call this.
    // That keeps Register and the dispatch registrations to a single time each.
    static const bool done = [] {
        Register();
        dispatch::Register("network:cold-start", [](const Event& ev) {
            {
                std::lock_guard lock(received().mu);
                received().events.push_back(ev);
            }
            received().cv.notify_all();
            // Acknowledges with the msg_id from Data, or an empty one if it is absent; Data itself
            // must be present.
            dispatch::SendAck(dispatch::kAckNetworkColdStart, ev.Data->value("msg_id", ""), true);
        });
        dispatch::Register("transport:down", [](const Event&) {
            {
                std::lock_guard lock(received().mu);
                ++received().downs;
            }
            received().cv.notify_all();
        });
        return true;
    }();
    (void)done;
}

// The entries of kind "event" named name that the device sent, in order.
std::vector<Json> sent(const DevController& server, const std::string& name) {
    // Returns whole log entries, not just their args, so callers read ["args"].
    std::vector<Json> found;
    for (const auto& e : server.LogSince()) {
        if (e["kind"] == "event" && e["event"] == name) found.push_back(e);
    }
    return found;
}

std::vector<Json> waitSent(const DevController& server, const std::string& name, size_t n,
                           std::chrono::milliseconds timeout = 5s) {
    // Polls every 20 ms until at least n entries are logged or the timeout passes, and returns the
    // last list read, which may be shorter than n.
    auto found = sent(server, name);
    for (auto deadline = Clock::now() + timeout; found.size() < n && Clock::now() < deadline;
         found = sent(server, name)) {
        std::this_thread::sleep_for(20ms);
    }
    return found;
}

// Returns true once the device list is non-empty when connected is true, or empty when it is
// false. Example: connected = false passes as soon as the server lists no device.
bool waitDevice(const DevController& server, bool connected, std::chrono::milliseconds timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        if (server.Call("GET", "/devices").body.empty() != connected) return true;
    }
    return false;
}

// (socket.io major version, wss)
class LinkTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
  protected:
    // setUpOnce comes first so the provider and handlers exist before any transport starts.
    // InitAll gives a fresh runtime config handle. The CA is made only for wss; newServer passes
    // the null ca for ws.
    void SetUp() override {
        setUpOnce();
        auto hMade = store::InitAll();
        ASSERT_TRUE(hMade) << hMade.error().message();
        auto& h = *hMade;
        rt = h.Runtime;
        if (std::get<1>(GetParam())) {
            ca = std::make_unique<TestCa>(std::vector<std::string>{"localhost"},
                                          std::vector<std::string>{"127.0.0.1"});
            setenv("SSL_CERT_FILE", ca->caFile().c_str(), 1);
        }
    }
    void TearDown() override {
        // cancel starts as a no-op, so this is harmless when start was never called or a test has
        // already cancelled.
        cancel();
        EXPECT_TRUE(tasks.Wait(5s).empty());
    }

    std::unique_ptr<DevController> newServer() {
        DevControllerOptions options;
        options.sio_version = std::get<0>(GetParam());
        options.tls = ca.get();
        options.allowed = {{kTenant, kMac}};
        return std::make_unique<DevController>(options);
    }

    void setURL(const std::string& url) {
        // MAC and tenant are set with the URL so the provider reports itself available; the update
        // function returns an empty Error to accept the change.
        auto [cfg, err] = rt.Update([&](store::RuntimeConfig& c) {
            c.SioURL = url;
            c.MacID = kMac;
            c.TenantID = kTenant;
            return orso::Error();
        });
        ASSERT_FALSE(err) << err.message();
    }

    orso::Result<manager::TransportHandle> start() {
        // Each start gets a new cancellable context, and ready::OnReady is passed in to send the
        // ready notice.
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
        return manager::StartTransportManager(
            ctx, rt, {MuxPolicy{true, true, 100}, true, ready::OnReady}, tasks);
    }

    store::Handle<store::RuntimeConfig> rt;
    std::unique_ptr<TestCa> ca;
    runtime::TaskGroup tasks;
    runtime::Context ctx;
    runtime::CancelFunc cancel = [] {};
};

TEST_P(LinkTest, ConnectsAnnouncesItselfAndAcknowledgesThroughTheConnection) {
    auto server = newServer();
    setURL(server->url());
    const auto startedAt = Clock::now();
    auto handle = start();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(waitDevice(*server, true, 5s));
    const auto devices = server->Call("GET", "/devices").body;
    EXPECT_EQ(devices[0]["mac_address"], kMac);
    EXPECT_EQ(devices[0]["tenant_id"], kTenant);

    // The ready notice, 1.5 s after the start.
    const auto notices = waitSent(*server, "vantra:test", 1, 3s);
    // The notice is due 1.5 s after the start; the 2.5 s bound allows for scheduling and the poll
    // interval.
    const auto noticeAfter = Clock::now() - startedAt;
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_GE(noticeAfter, 1500ms);
    EXPECT_LE(noticeAfter, 2500ms);
    const auto& notice = notices[0]["args"][0];
    EXPECT_EQ(notice["mac_address"], kMac);
    EXPECT_EQ(notice["tenant_id"], kTenant);
    const auto ts = notice["ts"].get<std::string>();
    // The stamp must look like UTC in ISO form: at least 20 characters, 'T' at index 10 and a
    // trailing 'Z'.
    EXPECT_EQ(ts.size() >= 20 && ts[10] == 'T' && ts.back() == 'Z', true) << ts;
    EXPECT_EQ(notice.size(), 3u);

    // Received is shared with earlier tests, so only events after this count are new.
    const size_t before = [] {
        std::lock_guard lock(received().mu);
        return received().events.size();
    }();
    ASSERT_EQ(server
                  ->Call("POST", std::string("/devices/") + kMac + "/events/network:cold-start",
                         {{"msg_id", "m-1"}})
                  .status,
              200);
    {
        std::unique_lock lock(received().mu);
        ASSERT_TRUE(
            received().cv.wait_for(lock, 5s, [&] { return received().events.size() > before; }));
        // The first event received after the snapshot.
        const auto& ev = received().events[before];
        EXPECT_EQ(ev.Src, "socketio");
        EXPECT_EQ(ev.SrcID, "sio:127.0.0.1:" + std::to_string(server->sioPort()));
        EXPECT_EQ(ev.Data, Json({{"msg_id", "m-1"}}));
    }
    const auto acks = waitSent(*server, dispatch::kAckNetworkColdStart, 1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["args"], Json::array({{{"msg_id", "m-1"}, {"success", true}}}));

    // Cancelling ends the transports' tasks, and the server must then see the device disconnect.
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    EXPECT_TRUE(waitDevice(*server, false, 3s));
}

TEST_P(LinkTest, EmitsWhileTheServerRestartsArriveInOrderAfterReconnection) {
    auto server = newServer();
    setURL(server->url());
    auto handle = start();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(waitDevice(*server, true, 5s));
    // Snapshot of the shared count, so only a report caused by this restart satisfies the wait
    // below.
    const size_t downs = [] {
        std::lock_guard lock(received().mu);
        return received().downs;
    }();
    // The 1.5 s outage keeps the link down while the emits below are made.
    ASSERT_EQ(server->Call("POST", "/restart", {{"down_ms", 1500}}).status, 200);
    {
        // The multiplexer has seen the loss before the handlers hear of it.
        std::unique_lock lock(received().mu);
        ASSERT_TRUE(received().cv.wait_for(lock, 5s, [&] { return received().downs > downs; }));
    }
    // Emits go through the manager's handle while the link is down. The test expects all five to
    // reach the server after reconnection, in emit order.
    for (int i = 0; i < 5; ++i) handle->Events.Emit("queued", i);

    const auto arrived = waitSent(*server, "queued", 5, 10s);
    ASSERT_EQ(arrived.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(arrived[i]["args"], Json::array({i})) << i;
}

TEST_P(LinkTest, ANewControllerURLMovesTheConnection) {
    auto first = newServer();
    auto second = newServer();
    setURL(first->url());
    auto handle = start();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(waitDevice(*first, true, 5s));

    // Changing the URL in the runtime config moves the connection: the second server gains the
    // device and the first loses it.
    setURL(second->url());
    ASSERT_TRUE(waitDevice(*second, true, 5s));
    EXPECT_TRUE(waitDevice(*first, false, 3s));
    // Emits after the move must reach only the new server.
    handle->Events.Emit("after-move", 1);
    EXPECT_EQ(waitSent(*second, "after-move", 1).size(), 1u);
    EXPECT_TRUE(sent(*first, "after-move").empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, LinkTest,
                         ::testing::Combine(::testing::Values(4, 3), ::testing::Bool()),
                         [](const auto& param_info) {
                             return "socketio" + std::to_string(std::get<0>(param_info.param)) +
                                    (std::get<1>(param_info.param) ? "_wss" : "_ws");
                         });

}  // namespace
}  // namespace vantra::transport::socketio
