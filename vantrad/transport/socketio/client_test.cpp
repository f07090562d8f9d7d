// The Socket.IO transport against the real socket.io servers (4.8.4 and 3.1.2) of the dev
// controller, over ws and wss; and its provider.
#include "client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "orso/testing/log_capture.h"
#include "socketio_client/testing/devcontroller.h"
#include "transport/manager/registry.h"
#include "transport/socketio/provider.h"

namespace vantra::transport::socketio {
namespace {

using namespace std::chrono_literals;
using orso::testing::LogCapture;
using ::vantra::socketio_client::testing::DevController;
using ::vantra::socketio_client::testing::DevControllerOptions;
using ::vantra::socketio_client::testing::TestCa;

// The one tenant and MAC pair the dev controller is told to allow in SetUp; config puts the same
// pair into every RuntimeConfig, so the handshake is accepted only while both agree.
constexpr const char* kTenant = "tenant-1";
constexpr const char* kMac = "aa:bb:cc:00:11:22";

// Every event a transport delivers, in order.
class Events {
  public:
    // All names share one log, so indices compare across names and show the order of delivery.
    // Call before Start, since the transport takes subscriptions only then. Handlers run on the
    // transport's thread, so the lock guards events_ against the test thread, and notify comes
    // after the unlock.
    void Attach(Transport& t, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            t.On(name, [this](const Event& ev) {
                {
                    std::lock_guard lock(mu_);
                    events_.push_back(ev);
                }
                cv_.notify_all();
            });
        }
    }

    // The first event named name at or after index from, waiting up to timeout.
    std::optional<std::pair<size_t, Event>> Wait(const std::string& name,
                                                 std::chrono::milliseconds timeout,
                                                 size_t from = 0) {
        // The predicate rescans from `from` on each wake-up and returns nullopt on timeout. With
        // 0ms it only checks what has already arrived. Example: with log [up, update, down] and
        // from = 1, Wait("down") gives index 2.
        std::unique_lock lock(mu_);
        std::optional<std::pair<size_t, Event>> found;
        cv_.wait_for(lock, timeout, [&] {
            for (auto i = from; i < events_.size(); ++i) {
                if (events_[i].Name == name) {
                    found.emplace(i, events_[i]);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    size_t Count(const std::string& name) {
        std::lock_guard lock(mu_);
        return std::count_if(events_.begin(), events_.end(),
                             [&](const Event& ev) { return ev.Name == name; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Sets only the URL, MAC and tenant; every other field, TLSSkipVerify included, keeps its default.
store::RuntimeConfig config(const std::string& url) {
    store::RuntimeConfig cfg;
    cfg.SioURL = url;
    cfg.MacID = kMac;
    cfg.TenantID = kTenant;
    return cfg;
}

// On failure it records a non-fatal failure and returns nullptr.
std::shared_ptr<SocketIOTransport> newClient(const store::RuntimeConfig& cfg) {
    auto client = New(cfg);
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
}

// Compares whole lines; a message that only contains line does not match.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// (socket.io major version, wss)
class ClientTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
  protected:
    // For wss, a test CA issues a certificate for localhost and 127.0.0.1. SSL_CERT_FILE is
    // pointed at its CA file so the client's trust-store check accepts the server. The variable is
    // process-wide and stays set after the test.
    void SetUp() override {
        const auto [version, tls] = GetParam();
        DevControllerOptions options;
        options.sio_version = version;
        options.allowed = {{kTenant, kMac}};
        if (tls) {
            ca = std::make_unique<TestCa>(std::vector<std::string>{"localhost"},
                                          std::vector<std::string>{"127.0.0.1"});
            options.tls = ca.get();
            setenv("SSL_CERT_FILE", ca->caFile().c_str(), 1);
        }
        server = std::make_unique<DevController>(options);
    }

    // Mirrors makeSrcID for namespace "/": host and port as written in server->url(), which is
    // taken to name 127.0.0.1.
    std::string expectedSrcID() const {
        return "sio:127.0.0.1:" + std::to_string(server->sioPort());
    }

    // Returns the args array of each logged entry of kind "event" with that name, in log order.
    std::vector<::vantra::socketio_client::Json> deviceEvents(const std::string& name) const {
        std::vector<::vantra::socketio_client::Json> found;
        for (const auto& e : server->LogSince()) {
            if (e["kind"] == "event" && e["event"] == name) found.push_back(e["args"]);
        }
        return found;
    }

    std::unique_ptr<TestCa> ca;
    std::unique_ptr<DevController> server;
};

TEST_P(ClientTest, ConnectsWithAuthDeliversEventsAndEmits) {
    LogCapture log;
    // Spaces around the URL are trimmed.
    auto client = newClient(config("  " + server->url() + " \t"));
    EXPECT_EQ(client->Kind(), "socketio");
    Events events;
    events.Attach(*client, {"transport:up", "transport:down", "network:update", "bare"});
    client->Start();
    // A health event has empty Raw and no Data; Src is the transport's Kind and SrcID comes from
    // the URL.
    const auto up = events.Wait("transport:up", 5s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->second.Raw, "");
    EXPECT_FALSE(up->second.Data);
    EXPECT_EQ(up->second.Src, "socketio");
    EXPECT_EQ(up->second.SrcID, expectedSrcID());

    // The single registered device carries the MAC and tenant, which shows the auth handshake sent
    // both.
    const auto devices = server->Call("GET", "/devices").body;
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(devices[0]["mac_address"], kMac);
    EXPECT_EQ(devices[0]["tenant_id"], kTenant);
    EXPECT_TRUE(
        hasLine(log.messages(), "[sio] connected id=" + devices[0]["sid"].get<std::string>()));

    // Only the first of several arguments arrives.
    ASSERT_EQ(server
                  ->Call("POST", std::string("/devices/") + kMac + "/emit",
                         {{"event", "network:update"}, {"args", {{{"msg_id", "m-1"}}, "second"}}})
                  .status,
              200);
    // An event with no arguments must arrive with Data empty; "bare" checks this below.
    ASSERT_EQ(server->Call("POST", std::string("/devices/") + kMac + "/events/bare").status, 200);
    const auto update = events.Wait("network:update", 5s);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->second.Raw, "network:update");
    EXPECT_EQ(update->second.Data, ::vantra::socketio_client::Json({{"msg_id", "m-1"}}));
    EXPECT_EQ(update->second.Src, "socketio");
    EXPECT_EQ(update->second.SrcID, expectedSrcID());
    const auto bare = events.Wait("bare", 5s);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->second.Data);

    const ::vantra::socketio_client::Json ack = {{"msg_id", "m-1"}, {"success", true}};
    // Emit sends the payload as the event's one argument, so the server logs args as [ack].
    client->Emit("network:updated", ack);
    std::vector<::vantra::socketio_client::Json> acks;
    // The server records asynchronously and gives no notice, so this polls every 20 ms for up to 5
    // s.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         acks.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        acks = deviceEvents("network:updated");
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], ::vantra::socketio_client::Json::array({ack}));

    // Stop reports "transport:down" and ends reconnection.
    client->Stop();
    // 0ms is enough because Stop reports "transport:down" before it returns.
    EXPECT_TRUE(events.Wait("transport:down", 0ms));
    EXPECT_TRUE(hasLine(log.messages(), "[sio] disconnected: [io client disconnect]"));
    // Waits long enough for a reconnection to show if one were still scheduled; the server must
    // then list no device, and "transport:up" must have come only once.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(server->Call("GET", "/devices").body.empty());
    EXPECT_EQ(events.Count("transport:up"), 1u);
    // An emit after Stop is dropped and logged, not queued.
    client->Emit("network:updated", ack);
    EXPECT_TRUE(hasLine(log.messages(), "[sio] emit network:updated dropped: not connected"));
}

TEST_P(ClientTest, ServerRestartReportsDownThenReconnectsWithManagerEvents) {
    LogCapture log;
    auto client = newClient(config(server->url()));
    Events events;
    events.Attach(*client, {"transport:up", "transport:down", "disconnect", "reconnect_attempt",
                            "reconnect"});
    client->Start();
    ASSERT_TRUE(events.Wait("transport:up", 5s));
    // The server drops its connections and stays down for 300 ms.
    ASSERT_EQ(server->Call("POST", "/restart", {{"down_ms", 300}}).status, 200);

    const auto lost = events.Wait("disconnect", 5s);
    ASSERT_TRUE(lost);
    // The Data of "disconnect" is the reason text.
    EXPECT_EQ(lost->second.Data, ::vantra::socketio_client::Json("transport close"));
    EXPECT_EQ(lost->second.Src, "socketio");
    // Reported by the transport's own subscription, which comes before any other.
    const auto down = events.Wait("transport:down", 0ms);
    ASSERT_TRUE(down);
    EXPECT_LT(down->first, lost->first);
    // Searching from lost->first counts only attempts after the loss; the first attempt carries
    // the number 1.
    const auto attempt = events.Wait("reconnect_attempt", 5s, lost->first);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->second.Data, ::vantra::socketio_client::Json(1));
    EXPECT_EQ(attempt->second.Raw, "reconnect_attempt");
    EXPECT_EQ(attempt->second.SrcID, expectedSrcID());
    // Reconnection must report "transport:up" again, and by then "reconnect" has already been
    // delivered.
    EXPECT_TRUE(events.Wait("transport:up", 10s, lost->first));
    EXPECT_TRUE(events.Wait("reconnect", 0ms, lost->first));
    EXPECT_TRUE(hasLine(log.messages(), "[sio] disconnected: [transport close]"));
    client->Stop();
}

// Four cases, socket.io 4 and 3 each over ws and wss, named like "socketio4_wss".
INSTANTIATE_TEST_SUITE_P(Servers, ClientTest,
                         ::testing::Combine(::testing::Values(4, 3), ::testing::Bool()),
                         [](const auto& param_info) {
                             return "socketio" + std::to_string(std::get<0>(param_info.param)) +
                                    (std::get<1>(param_info.param) ? "_wss" : "_ws");
                         });

// The server certificate is verified even when the settings ask to skip it.
TEST(ClientTls, VerifiesTheServerWhateverTheSkipSetting) {
    // Two independent CAs for the same names. The server presents a certificate from served, while
    // the client trusts only other, so verification has to fail.
    const TestCa served({"localhost"}, {"127.0.0.1"});
    const TestCa other({"localhost"}, {"127.0.0.1"});
    DevControllerOptions options;
    options.tls = &served;
    DevController server(options);
    setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
    LogCapture log;
    auto cfg = config(server.url());
    // Set to show it is not applied; the handshake must still fail on verification.
    cfg.TLSSkipVerify = true;
    auto client = newClient(cfg);
    Events events;
    events.Attach(*client, {"transport:up", "transport:down", "connect_error"});
    client->Start();
    const auto failed = events.Wait("connect_error", 5s);
    ASSERT_TRUE(failed);
    // The Data of "connect_error" is the error text, which names the verification failure.
    const auto text = failed->second.Data->get<std::string>();
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    // A failed connect reports "transport:down" as well.
    EXPECT_TRUE(events.Wait("transport:down", 1s));
    EXPECT_TRUE(hasLine(log.messages(), "[sio] connect_error: [" + text + "]"));
    client->Stop();
    // The connection never came up, and the server never registered the device.
    EXPECT_EQ(events.Count("transport:up"), 0u);
    EXPECT_TRUE(server.Call("GET", "/devices").body.empty());
}

TEST(SioProvider, ServesSettingsWithURLMacAndTenant) {
    // The test expects exactly one provider, so nothing else in this test binary may register one.
    Register();
    const auto providers = manager::listProviders();
    ASSERT_EQ(providers.size(), 1u);
    const auto& p = *providers[0];
    EXPECT_EQ(p.Name(), "socketio");

    struct Case {
        const char* url;
        const char* mac;
        const char* tenant;
        bool available;
    };
    // Available checks only for non-empty fields, so a URL of one space passes.
    const Case cases[] = {
        {"ws://127.0.0.1:1", kMac, kTenant, true},
        {"", kMac, kTenant, false},
        {"ws://127.0.0.1:1", "", kTenant, false},
        {"ws://127.0.0.1:1", kMac, "", false},
        {" ", kMac, kTenant, true},  // not trimmed here; the build then fails
    };
    for (const auto& c : cases) {
        store::RuntimeConfig cfg;
        cfg.SioURL = c.url;
        cfg.MacID = c.mac;
        cfg.TenantID = c.tenant;
        EXPECT_EQ(p.Available(cfg), c.available) << c.url << "|" << c.mac << "|" << c.tenant;
    }

    // Build parses the URL but does not connect, so an unreachable host still builds.
    auto built = p.Build(config("wss://ctl.example:8443/x"));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ((*built)->Kind(), "socketio");
    // The ftp scheme fails to parse. Build's error message must equal ParseUrl's, so the parse
    // error is passed through unchanged.
    auto none = p.Build(config("ftp://ctl.example"));
    EXPECT_FALSE(none);
    const orso::Error& parseErr = none.error();
    const auto expected = ::vantra::socketio_client::ParseUrl("ftp://ctl.example");
    ASSERT_FALSE(expected);
    EXPECT_EQ(parseErr.message(), expected.error().message());
}

TEST(MakeSrcID, HostAndPortAsWrittenWithTheNamespace) {
    struct Case {
        const char* url;
        const char* ns;
        const char* srcID;
    };
    // Host case is kept, there is no port when the URL has none, IPv6 brackets are kept and the
    // path is dropped. "/" and "" add nothing, and a namespace without a leading slash gets one.
    const Case cases[] = {
        {"ws://127.0.0.1:8080", "/", "sio:127.0.0.1:8080"},
        {"wss://Ctl.Example", "/", "sio:Ctl.Example"},
        {"ws://[::1]:9/path", "/", "sio:[::1]:9"},
        {"ws://ctl:1", "/admin", "sio:ctl:1/admin"},
        {"ws://ctl:1", "admin", "sio:ctl:1/admin"},
        {"ws://ctl:1", "", "sio:ctl:1"},
    };
    for (const auto& c : cases) {
        const auto url = ::vantra::socketio_client::ParseUrl(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(makeSrcID(*url, c.ns), c.srcID) << c.url << " " << c.ns;
    }
}

}  // namespace
}  // namespace vantra::transport::socketio
