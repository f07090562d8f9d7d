// The client against the real socket.io servers (4.8.4 and 3.1.2) of the dev controller.
#include "socketio_client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "socketio_client/testing/devcontroller.h"

namespace vantra::socketio_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DevController;
using testing::DevControllerOptions;
using testing::ScriptedServer;
using testing::TestCa;

constexpr const char* kTenant = "tenant-1";
constexpr const char* kMac = "aa:bb:cc:00:11:22";

// Names the Recorder subscribes to on every Attach, besides the server events a test adds.
const char* const kClientEvents[] = {
    "connect",   "connect_error",     "disconnect",      "error",           "ping",
    "reconnect", "reconnect_attempt", "reconnect_error", "reconnect_failed"};

// One raised event with its arrival time on the steady clock, which the delay checks subtract.
struct Record {
    Clock::time_point at;
    std::string name;
    std::optional<Json> arg;
};

// Everything a client raises, in order, with the time it arrived.
class Recorder {
  public:
    void Attach(SocketIOClient& client, const std::vector<std::string>& server_events = {}) {
        for (const char* name : kClientEvents) Subscribe(client, name);
        for (const auto& name : server_events) Subscribe(client, name);
        // This extra handler stores the sid at each connect. It runs on the I/O thread after the
        // sid is set, so Ids has one entry per connect.
        client.On("connect", [this, &client](const std::optional<Json>&) {
            std::lock_guard lock(mu_);
            ids_.push_back(client.Id());
        });
    }

    // Index of the first record named `name` at or after index `from`, waiting up to `timeout`.
    std::optional<std::size_t> Wait(const std::string& name, Clock::duration timeout,
                                    std::size_t from = 0) {
        std::unique_lock lock(mu_);
        std::optional<std::size_t> found;
        // The predicate is checked at once and again on every notify, scanning from `from` each
        // time. Records made before the call are found immediately, and a zero timeout just checks
        // the current records; on timeout found stays empty.
        cv_.wait_for(lock, timeout, [&] {
            for (auto i = from; i < records_.size(); ++i) {
                if (records_[i].name == name) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Record> Records() {
        std::lock_guard lock(mu_);
        // A copy is returned so callers can index it without holding the lock while the I/O thread
        // keeps appending.
        return records_;
    }

    std::size_t Count(const std::string& name) {
        std::lock_guard lock(mu_);
        return std::count_if(records_.begin(), records_.end(),
                             [&](const Record& r) { return r.name == name; });
    }

    std::vector<std::string> Ids() {
        std::lock_guard lock(mu_);
        return ids_;
    }

    std::vector<std::string> LogLines() {
        std::lock_guard lock(mu_);
        return log_;
    }

    void AddLogLine(const std::string& line) {
        std::lock_guard lock(mu_);
        log_.push_back(line);
    }

  private:
    void Subscribe(SocketIOClient& client, const std::string& name) {
        // The name is captured by value because the caller's string does not outlive the loop.
        // Notifying after the lock is released lets the woken waiter take it at once.
        client.On(name, [this, name](const std::optional<Json>& arg) {
            {
                std::lock_guard lock(mu_);
                records_.push_back({Clock::now(), name, arg});
            }
            cv_.notify_all();
        });
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Record> records_;
    std::vector<std::string> ids_;
    std::vector<std::string> log_;
};

// A URL that fails to parse fails the test but keeps going with a default URL. The auth fields are
// what the server matches against its allowed list.
Options ClientOptions(const std::string& url, Recorder& recorder, const std::string& mac = kMac) {
    Options options;
    const auto parsed = ParseUrl(url);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (parsed) options.url = *parsed;
    options.auth = {{"tenant_id", kTenant}, {"mac_address", mac}};
    // Client log lines go to the recorder, so the recorder must outlive the client.
    options.log = [&recorder](const std::string& line) { recorder.AddLogLine(line); };
    return options;
}

// Truncates to whole milliseconds.
long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The parameter is the major version of the server's Socket.IO library, 4 or 3 from the
// instantiation below.
class ClientTest : public ::testing::TestWithParam<int> {
  protected:
    DevControllerOptions ServerOptions() {
        DevControllerOptions options;
        options.sio_version = GetParam();
        options.allowed = {{kTenant, kMac}};
        return options;
    }

    // The server's log entries of `kind` (and `event`, when given).
    static std::vector<Json> Entries(const DevController& server, const std::string& kind,
                                     const std::string& event = "") {
        std::vector<Json> found;
        // Matches entries of the server's log by kind, and also by event when one is given.
        for (const auto& e : server.LogSince()) {
            if (e["kind"] == kind && (event.empty() || e["event"] == event)) found.push_back(e);
        }
        return found;
    }

    static void ExpectPushed(const DevController& server, const Json& body) {
        const auto reply = server.Call("POST", "/devices/" + std::string(kMac) + "/emit", body);
        // A failed ASSERT here returns only from this helper, and the calling test then goes on.
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
    }
};

TEST_P(ClientTest, ConnectsWithAuthAndReceivesPushedEvents) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    // The two server events are subscribed next to the client's own, so they show up in the same
    // ordered records.
    recorder.Attach(client, {"network:cold-start", "bare"});
    EXPECT_FALSE(client.Connected());
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));
    EXPECT_TRUE(client.Connected());

    // The server's device list shows the auth it received and the sid it assigned, and that sid
    // must equal client.Id().
    const auto devices = server.Call("GET", "/devices").body;
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(devices[0]["mac_address"], kMac);
    EXPECT_EQ(devices[0]["tenant_id"], kTenant);
    EXPECT_EQ(devices[0]["sid"], client.Id());
    // One sid per connect, so exactly one connect happened.
    EXPECT_EQ(recorder.Ids(), std::vector<std::string>{client.Id()});

    const Json spec = {{"msg_id", "m-1"},
                       {"network", {{"name", "ovl0"}, {"peers", Json::array()}}}};
    ASSERT_EQ(
        server.Call("POST", "/devices/" + std::string(kMac) + "/events/network:cold-start", spec)
            .status,
        200);
    const auto got = recorder.Wait("network:cold-start", 5s);
    ASSERT_TRUE(got);
    // The whole object sent by the server arrives as the handler's single argument.
    EXPECT_EQ(recorder.Records()[*got].arg, spec);

    // Without an argument the handler sees none.
    ASSERT_EQ(server.Call("POST", "/devices/" + std::string(kMac) + "/events/bare").status, 200);
    const auto bare = recorder.Wait("bare", 5s);
    ASSERT_TRUE(bare);
    EXPECT_EQ(recorder.Records()[*bare].arg, std::nullopt);
    EXPECT_EQ(recorder.Count("connect_error"), 0u);
    EXPECT_EQ(recorder.Count("reconnect"), 0u);
}

TEST_P(ClientTest, EventWithSeveralArgumentsOrAnAckIdReachesTheHandlerWithTheFirst) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client, {"network:update"});
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));

    // The first push carries three arguments and the second asks for an acknowledgement. Handlers
    // see only the first argument of each.
    ExpectPushed(server, {{"event", "network:update"}, {"args", {{{"a", 1}}, "second", 3}}});
    ExpectPushed(server, {{"event", "network:update"}, {"args", {"with-ack"}}, {"ack", true}});
    const auto first = recorder.Wait("network:update", 5s);
    ASSERT_TRUE(first);
    // Searching from one past the first match finds the second event.
    const auto second = recorder.Wait("network:update", 5s, *first + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(recorder.Records()[*first].arg, Json({{"a", 1}}));
    EXPECT_EQ(recorder.Records()[*second].arg, Json("with-ack"));
    // No acknowledgement is ever sent back.
    std::this_thread::sleep_for(200ms);
    // The 200 ms sleep leaves room for a stray acknowledgement to reach the server before its log
    // is read.
    EXPECT_TRUE(Entries(server, "ack").empty());
}

TEST_P(ClientTest, BinaryEventIsRefusedWithALogLineAndTheConnectionStays) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client, {"blob", "after"});
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));

    // The server sends this push as a binary event with one attachment, and the client refuses it.
    ExpectPushed(server, {{"event", "blob"}, {"args", {{{"$binary", "AAECAw=="}}}}});
    ExpectPushed(server, {{"event", "after"}, {"args", {1}}});
    // Frames arrive in order, so once "after" is recorded the binary event has already been
    // handled.
    ASSERT_TRUE(recorder.Wait("after", 5s));
    EXPECT_EQ(recorder.Count("blob"), 0u);
    EXPECT_EQ(recorder.Count("disconnect"), 0u);
    EXPECT_TRUE(client.Connected());
    const auto lines = recorder.LogLines();
    // The refusal is the only log line, and it names the event and the attachment count.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused binary packet \"blob\" (1 attachments)"), std::string::npos)
        << lines[0];
}

TEST_P(ClientTest, EmitReachesTheServerOnlyWhileConnected) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client);
    const Json ack = {{"msg_id", "m-7"}, {"success", true}};
    // Before Start the client is not connected, so Emit posts nothing and returns false.
    EXPECT_FALSE(client.Emit("vantra:test", ack));
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));
    EXPECT_TRUE(client.Emit("network:cold-start:ack", ack));
    // The invalid byte reaches the server replaced by the bytes checked below.
    EXPECT_TRUE(client.Emit("vantra:test", "bad utf-8 \xff"));

    std::vector<Json> events;
    // Polls the server log every 50 ms until both events arrive or 5 s pass.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && events.size() < 2;) {
        std::this_thread::sleep_for(50ms);
        events = Entries(server, "event");
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "network:cold-start:ack");
    EXPECT_EQ(events[0]["args"], Json::array({ack}));
    EXPECT_EQ(events[1]["event"], "vantra:test");
    EXPECT_EQ(events[1]["args"], Json::array({"bad utf-8 \xEF\xBF\xBD"}));

    client.Stop();
    // After Stop, Emit refuses because the connection flag is cleared.
    EXPECT_FALSE(client.Emit("vantra:test", ack));
}

TEST_P(ClientTest, RefusedAuthRetriesWithGrowingCappedDelaysUntilAllowed) {
    auto options = ServerOptions();
    // Only another device is allowed, so every namespace connect is refused.
    options.allowed = {{kTenant, "00:00:00:00:00:01"}};
    DevController server(options);
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client);
    client.Start();

    // Delay k (k = 0, 1, ...) is 1000 * 2^k ms, randomised by +-50 %, at most 5000 ms.
    const double bases[] = {1000, 2000, 4000, 8000};
    std::size_t from = 0;
    for (std::size_t k = 0; k < std::size(bases); ++k) {
        // Each refusal is followed by "reconnect_attempt" carrying k + 1. The delay runs from the
        // refusal's record to the attempt's record.
        const auto refused = recorder.Wait("connect_error", 8s, from);
        ASSERT_TRUE(refused) << "refusal " << k;
        const auto attempt = recorder.Wait("reconnect_attempt", 8s, *refused);
        ASSERT_TRUE(attempt) << "attempt " << k + 1;
        const auto records = recorder.Records();
        EXPECT_EQ(records[*refused].arg, Json("device " + std::string(kMac) + " of tenant " +
                                              kTenant + " is not allowed"));
        EXPECT_EQ(records[*attempt].arg, Json(k + 1));
        const auto delay = Ms(records[*attempt].at - records[*refused].at);
        // The delay gets 20 ms of slack below and 250 ms above for scheduling. For k = 3 the base
        // is 8000, so the delay must lie between 3980 and 5250 ms.
        EXPECT_GE(delay, std::min(bases[k] * 0.5, 5000.0) - 20) << "delay " << k;
        EXPECT_LE(delay, std::min(bases[k] * 1.5, 5000.0) + 250) << "delay " << k;
        from = *attempt;
    }
    // A fifth refusal, which matches the server's count of std::size(bases) + 1 refused connects.
    ASSERT_TRUE(recorder.Wait("connect_error", 8s, from));
    EXPECT_EQ(recorder.Count("connect"), 0u);
    EXPECT_EQ(recorder.Count("error"), 0u);  // a refusal is no transport failure
    EXPECT_EQ(Entries(server, "refused").size(), std::size(bases) + 1);

    // The device becomes allowed before the next retry fires. After the fifth refusal even half of
    // 16000 ms exceeds the cap, so the fifth retry waits 5000 ms and then connects.
    ASSERT_EQ(
        server.Call("PUT", "/allowed", {{{"tenant_id", kTenant}, {"mac_address", kMac}}}).status,
        200);
    const auto connected = recorder.Wait("connect", 8s, from);
    ASSERT_TRUE(connected);
    // "reconnect" is raised just before "connect", so it is already recorded and a zero timeout is
    // enough.
    const auto reconnect = recorder.Wait("reconnect", 0s, from);
    ASSERT_TRUE(reconnect);
    EXPECT_LT(*reconnect, *connected);
    const auto records = recorder.Records();
    // Five retries were counted before the connect, read before Backoff was reset.
    EXPECT_EQ(records[*reconnect].arg, Json(std::size(bases) + 1));
}

TEST_P(ClientTest, ServerRestartIsFollowedByReconnection) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client, {"network:destroy"});
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));
    const auto first_id = client.Id();

    // Down for longer than the first delay can be: the first attempt fails.
    ASSERT_EQ(server.Call("POST", "/restart", {{"down_ms", 1800}}).status, 200);
    // Zero timeout: the disconnect is expected to be recorded by the time the restart call
    // returns.
    const auto lost = recorder.Wait("disconnect", 0s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(recorder.Records()[*lost].arg, Json("transport close"));
    // Ten seconds cover the 1800 ms down time plus the growing retry delays.
    const auto back = recorder.Wait("connect", 10s, *lost);
    ASSERT_TRUE(back);
    EXPECT_NE(client.Id(), first_id);

    const auto records = recorder.Records();
    const auto failed = recorder.Wait("reconnect_error", 0s, *lost);
    ASSERT_TRUE(failed);
    // The failed retry's error text comes from the transport's connect step.
    EXPECT_NE(records[*failed].arg->get<std::string>().find("connect: "), std::string::npos)
        << records[*failed].arg->dump();
    const auto reconnect = recorder.Wait("reconnect", 0s, *lost);
    ASSERT_TRUE(reconnect);
    // At least two retries, since the first delay is at most 1500 ms and so falls inside the 1800
    // ms down time.
    EXPECT_GE(records[*reconnect].arg->get<int>(), 2);

    ASSERT_EQ(server
                  .Call("POST", "/devices/" + std::string(kMac) + "/events/network:destroy",
                        {{"msg_id", "m-2"}})
                  .status,
              200);
    EXPECT_TRUE(recorder.Wait("network:destroy", 5s));
}

TEST_P(ClientTest, ServerDisconnectIsReportedAndFollowedByReconnection) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client);
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));

    ASSERT_EQ(server.Call("POST", "/devices/" + std::string(kMac) + "/disconnect").status, 200);
    const auto lost = recorder.Wait("disconnect", 5s);
    ASSERT_TRUE(lost);
    // A server-side namespace disconnect is reported with its own reason, not as a transport
    // close.
    EXPECT_EQ(recorder.Records()[*lost].arg, Json("io server disconnect"));
    EXPECT_FALSE(client.Connected());
    const auto attempt = recorder.Wait("reconnect_attempt", 3s, *lost);
    ASSERT_TRUE(attempt);
    // Backoff was reset on the earlier connect, so the count restarts at 1.
    EXPECT_EQ(recorder.Records()[*attempt].arg, Json(1));
    const auto back = recorder.Wait("connect", 5s, *lost);
    ASSERT_TRUE(back);
    // "reconnect" sits immediately before "connect" and reports a single retry.
    EXPECT_EQ(recorder.Records()[*back - 1].name, "reconnect");
    EXPECT_EQ(recorder.Records()[*back - 1].arg, Json(1));
}

TEST_P(ClientTest, MissingPingsEndTheConnectionWithPingTimeout) {
    auto options = ServerOptions();
    // The client's ping window becomes 300 + 200 = 500 ms.
    options.ping_interval_ms = 300;
    options.ping_timeout_ms = 200;
    DevController server(options);
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client);
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));
    // Pings are answered: the server keeps the connection over several intervals.
    std::this_thread::sleep_for(1200ms);
    // About four ping intervals pass in 1200 ms, and each ping was answered with a pong.
    EXPECT_GE(recorder.Count("ping"), 3u);
    EXPECT_EQ(recorder.Count("disconnect"), 0u);

    // Once the pings stop, the client's watch fires 500 ms after the last ping re-armed it.
    ASSERT_EQ(server.Call("POST", "/devices/" + std::string(kMac) + "/stop-pinging").status, 200);
    const auto lost = recorder.Wait("disconnect", 3s);
    ASSERT_TRUE(lost);
    const auto records = recorder.Records();
    EXPECT_EQ(records[*lost].arg, Json("ping timeout"));
    auto last_ping = Clock::time_point{};
    for (std::size_t i = 0; i < *lost; ++i) {
        if (records[i].name == "ping") last_ping = records[i].at;
    }
    const auto silence = Ms(records[*lost].at - last_ping);
    // The window is 500 ms; 20 ms below and 300 ms above allow for timer and handler latency.
    EXPECT_GE(silence, 500 - 20);
    EXPECT_LE(silence, 500 + 300);
    // The next connection is pinged again.
    const auto back = recorder.Wait("connect", 5s, *lost);
    ASSERT_TRUE(back);
}

TEST_P(ClientTest, StopDisconnectsAndEndsReconnection) {
    DevController server(ServerOptions());
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    recorder.Attach(client);
    client.Start();
    ASSERT_TRUE(recorder.Wait("connect", 5s));

    const auto before = Clock::now();
    client.Stop();
    // Stop posts Shutdown and joins the I/O thread, so it must return within 1.5 s.
    EXPECT_LT(Ms(Clock::now() - before), 1500);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Id(), "");
    const auto records = recorder.Records();
    // The last record is the client's own disconnect, raised by Shutdown before the thread ends.
    ASSERT_EQ(records.back().name, "disconnect");
    EXPECT_EQ(records.back().arg, Json("io client disconnect"));

    std::vector<Json> gone;
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline && gone.empty();) {
        std::this_thread::sleep_for(50ms);
        gone = Entries(server, "disconnect");
    }
    ASSERT_EQ(gone.size(), 1u);
    // The server sees the disconnect packet that Shutdown sends, not a dropped transport.
    EXPECT_EQ(gone[0]["args"], Json::array({"client namespace disconnect"}));
    std::this_thread::sleep_for(1600ms);  // longer than any first reconnection delay
    EXPECT_EQ(recorder.Records().size(), records.size());
    // Still a single connect on the server, so no retry followed Stop.
    EXPECT_EQ(Entries(server, "connect").size(), 1u);
}

TEST_P(ClientTest, StopInsideAHandlerEndsReconnectionWithoutWaitingForItself) {
    auto options = ServerOptions();
    options.allowed = {{kTenant, "00:00:00:00:00:01"}};
    DevController server(options);
    Recorder recorder;
    auto client = std::make_unique<SocketIOClient>(ClientOptions(server.url(), recorder));
    recorder.Attach(*client);
    // The handler holds the client itself, not the owning pointer that the test resets later.
    SocketIOClient* raw = client.get();
    // Stop from this handler posts Shutdown and returns without joining. AttemptFailed then
    // schedules a retry, and Shutdown cancels it right after.
    client->On("connect_error", [raw](const std::optional<Json>&) { raw->Stop(); });
    client->Start();
    ASSERT_TRUE(recorder.Wait("connect_error", 5s));
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(recorder.Count("reconnect_attempt"), 0u);
    // Only the first attempt reached the server, and no retry timer ever fired.
    EXPECT_EQ(Entries(server, "refused").size(), 1u);
    client.reset();  // joins the finished thread
}

std::string VersionName(const ::testing::TestParamInfo<int>& info) {
    // Gives test names such as "socketio4".
    return "socketio" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientTest, ::testing::Values(4, 3), VersionName);

// wss: the certificate is checked against the trust store (SSL_CERT_FILE) and the URL's host.
enum class Cert { Full, NameOnly, AddressOnly };

// One TLS scenario: the certificate served, the CA trusted, the host put in the URL, and the
// expected error text.
struct TlsCase {
    const char* name;
    Cert served;
    bool trust_served_ca;  // else another CA
    const char* host;
    const char* error;  // nullptr: connects
};

class TlsTest : public ::testing::TestWithParam<std::tuple<int, TlsCase>> {};

TEST_P(TlsTest, VerifiesTheServer) {
    const auto& [version, c] = GetParam();
    // Three CAs whose certificates name the host, the address, or both.
    const TestCa full({"localhost"}, {"127.0.0.1"});
    const TestCa name_only({"localhost"}, {});
    const TestCa address_only({}, {"127.0.0.1"});
    const TestCa& served = c.served == Cert::Full       ? full
                           : c.served == Cert::NameOnly ? name_only
                                                        : address_only;
    DevControllerOptions options;
    options.sio_version = version;
    options.tls = &served;
    options.allowed = {{kTenant, kMac}};
    DevController server(options);
    // The trust store is set process-wide before Start. In the untrusted case it points at a
    // different CA from the one served.
    setenv("SSL_CERT_FILE", (c.trust_served_ca ? served : name_only).caFile().c_str(), 1);
    Recorder recorder;
    // The URL uses the case's host, so verification compares the certificate with that name or
    // address.
    SocketIOClient client(ClientOptions(server.url(c.host), recorder));
    recorder.Attach(client, {"network:update"});
    client.Start();
    if (!c.error) {
        ASSERT_TRUE(recorder.Wait("connect", 5s));
        ASSERT_EQ(server
                      .Call("POST", "/devices/" + std::string(kMac) + "/events/network:update",
                            {{"msg_id", "m-3"}})
                      .status,
                  200);
        const auto got = recorder.Wait("network:update", 5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(recorder.Records()[*got].arg, Json({{"msg_id", "m-3"}}));
        return;
    }
    const auto failed = recorder.Wait("connect_error", 5s);
    ASSERT_TRUE(failed);
    const auto records = recorder.Records();
    EXPECT_NE(records[*failed].arg->get<std::string>().find(c.error), std::string::npos)
        << records[*failed].arg->dump();
    // A TLS failure is a transport failure, so "error" comes directly before "connect_error".
    ASSERT_GE(*failed, 1u);
    EXPECT_EQ(records[*failed - 1].name, "error");
    // The failed handshake never registered a device on the server.
    EXPECT_TRUE(server.Call("GET", "/devices").body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsTest,
    ::testing::Combine(::testing::Values(4, 3),
                       ::testing::Values(TlsCase{"Name", Cert::Full, true, "localhost", nullptr},
                                         TlsCase{"Address", Cert::Full, true, "127.0.0.1", nullptr},
                                         TlsCase{"UntrustedCa", Cert::Full, false, "localhost",
                                                 "certificate verify failed"},
                                         TlsCase{"NameNotInCertificate", Cert::AddressOnly, true,
                                                 "localhost", "certificate verify failed"},
                                         TlsCase{"AddressNotInCertificate", Cert::NameOnly, true,
                                                 "127.0.0.1", "certificate verify failed"})),
    [](const auto& param_info) {
        return "socketio" + std::to_string(std::get<0>(param_info.param)) + "_" +
               std::get<1>(param_info.param).name;
    });

// Frames a real server does not send, from a scripted one.
struct ScriptCase {
    const char* name;
    const char* open;
    std::vector<std::string> after_connect;
    std::vector<std::pair<std::string, Json>> expected;  // the first records, in order
    const char* log_line;                                // nullptr: none
};

// An engine open packet with all the fields the handshake requires.
constexpr const char* kOpen =
    R"(0{"sid":"e1","upgrades":[],"pingInterval":25000,"pingTimeout":20000})";
// A namespace connect answer carrying an sid.
constexpr const char* kConnect = R"(40{"sid":"n1"})";

class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTest, ClientReacts) {
    const auto& c = GetParam();
    // The server is given the open frame and the frames sent after the connect.
    ScriptedServer server(c.open, c.after_connect);
    Recorder recorder;
    SocketIOClient client(ClientOptions(server.url(), recorder));
    // A numeric event name is raised under its decimal text, as the last case shows, so "7" is
    // subscribed.
    recorder.Attach(client, {"network:update", "7"});
    client.Start();
    const auto& [last_name, last_arg] = c.expected.back();
    ASSERT_TRUE(recorder.Wait(last_name, 3s));
    // Stopping before reading keeps further records from arriving during the comparison.
    client.Stop();
    std::vector<std::pair<std::string, Json>> got;
    for (const auto& r : recorder.Records()) {
        // Collection ends at the first retry or once the expected count is reached; Json() stands
        // for a missing argument.
        if (r.name == "reconnect_attempt" || got.size() == c.expected.size()) break;
        got.emplace_back(r.name, r.arg ? *r.arg : Json());
    }
    EXPECT_EQ(got, c.expected);
    const auto lines = recorder.LogLines();
    if (c.log_line) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.log_line);
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

// Each case pairs server frames with the first records they cause. A broken handshake is a
// transport failure before connecting. An event named "connect" fails to parse and disconnects
// with a log line. An unknown engine type raises "error" first. Frames for another namespace are
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptTest,
    ::testing::Values(ScriptCase{"OpenWithoutHeartbeat",
                                 R"(0{"sid":"e1"})",
                                 {},
                                 {{"error", "open packet without sid, pingInterval or pingTimeout"},
                                  {"connect_error",
                                   "open packet without sid, pingInterval or pingTimeout"}},
                                 nullptr},
                      ScriptCase{"ConnectWithoutSid",
                                 kOpen,
                                 {"40{}"},
                                 {{"connect_error", "connect packet without sid"}},
                                 nullptr},
                      ScriptCase{"ReservedEventName",
                                 kOpen,
                                 {kConnect, R"(42["connect"])"},
                                 {{"connect", Json()}, {"disconnect", "parse error"}},
                                 "[socketio] parse error: invalid payload"},
                      ScriptCase{"UnknownEngineType",
                                 kOpen,
                                 {kConnect, "9"},
                                 {{"connect", Json()},
                                  {"error", "invalid engine packet"},
                                  {"disconnect", "transport error"}},
                                 nullptr},
                      ScriptCase{"EngineClose",
                                 kOpen,
                                 {kConnect, "1"},
                                 {{"connect", Json()}, {"disconnect", "transport close"}},
                                 nullptr},
                      ScriptCase{"OtherNamespaceAndNumericName",
                                 kOpen,
                                 {kConnect, R"(42/admin,["network:update",1])", R"(42[7,"seven"])",
                                  R"(42["network:update",2])"},
                                 {{"connect", Json()}, {"7", "seven"}, {"network:update", 2}},
                                 nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A listener that accepts connections and never answers.
class SilentServer {
  public:
    // Binds a zeroed loopback address with port 0, so the kernel picks a free port. The socket
    // listens but never accepts, so connects complete into the backlog and no data ever comes
    // back.
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        listen(fd_, 8);
        // getsockname reads back the port the kernel picked.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Closing the listener makes later connects to that port fail.
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(ClientFailures, AttemptThatGetsNoAnswerTimesOut) {
    SilentServer silent;
    Recorder recorder;
    auto options = ClientOptions("ws://127.0.0.1:" + std::to_string(silent.port()), recorder);
    // With nothing ever answering, only the connect timer can end the attempt.
    options.timeout = 400ms;
    SocketIOClient client(options);
    recorder.Attach(client);
    const auto start = Clock::now();
    client.Start();
    const auto failed = recorder.Wait("connect_error", 3s);
    ASSERT_TRUE(failed);
    const auto records = recorder.Records();
    EXPECT_EQ(records[*failed].arg, Json("timeout"));
    // Measured from Start, the timeout must land between 400 and 1000 ms.
    EXPECT_GE(Ms(records[*failed].at - start), 400);
    EXPECT_LT(Ms(records[*failed].at - start), 1000);
    // The retries time out the same way, and say so as reconnection errors.
    const auto again = recorder.Wait("reconnect_error", 4s);
    ASSERT_TRUE(again);
    // Retries time out with the same "timeout" text.
    EXPECT_EQ(recorder.Records()[*again].arg, Json("timeout"));
}

TEST(ClientFailures, RefusedConnectionIsAnErrorAndAConnectError) {
    int port = 0;
    {
        // The listener is closed at the end of this block, so the port no longer listens when the
        // client starts.
        SilentServer closed_again;
        port = closed_again.port();
    }
    Recorder recorder;
    SocketIOClient client(ClientOptions("ws://127.0.0.1:" + std::to_string(port), recorder));
    recorder.Attach(client);
    client.Start();
    const auto failed = recorder.Wait("connect_error", 3s);
    ASSERT_TRUE(failed);
    const auto records = recorder.Records();
    // "error" is the first record and "connect_error" the second, both with the same text.
    ASSERT_EQ(*failed, 1u);
    EXPECT_EQ(records[0].name, "error");
    EXPECT_EQ(records[0].arg, records[1].arg);
    EXPECT_NE(records[1].arg->get<std::string>().find("connect: Connection refused"),
              std::string::npos)
        << records[1].arg->dump();
    EXPECT_EQ(recorder.Count("reconnect_error"), 0u);  // the first attempt is no reconnection
}

// The descriptors of this process whose sockets are connected to the port on loopback.
std::vector<int> ConnectedTo(int port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

// Programs the daemon starts must not inherit the controller's connection.
TEST(ClientSocket, IsCloseOnExec) {
    SilentServer silent;
    Recorder recorder;
    auto options = ClientOptions("ws://127.0.0.1:" + std::to_string(silent.port()), recorder);
    // The 5 s timeout keeps the connection open while the descriptors are scanned.
    options.timeout = 5s;
    SocketIOClient client(options);
    client.Start();
    std::vector<int> fds;
    // Polls every 10 ms for up to 3 s until the client's socket is connected.
    for (auto deadline = Clock::now() + 3s; fds.empty() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        fds = ConnectedTo(silent.port());
    }
    ASSERT_EQ(fds.size(), 1u);
    // The descriptor flags must include FD_CLOEXEC, so the socket closes in programs the process
    // executes.
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    client.Stop();
}

}  // namespace
}  // namespace vantra::socketio_client
