/*
 * Tests StartTransportManager end to end against one test provider that is registered for the
 * whole process. The transports it builds pile up across tests, so each test counts only those
 * built after the size recorded in SetUp. The cases cover waiting for the identity, rebuilding on
 * connection settings but not on other changes, cancelling during the wait, and starting without
 * an identity. Delivered "network:update" events are recorded by SrcID through a handler that is
 * also registered once for the process.
 */
#include "transport/manager/boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dispatch/registry.h"
#include "orso/testing/log_capture.h"
#include "store/init.h"
#include "transport/manager/registry.h"
#include "test_provider.h"

namespace vantra::transport::manager {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::Journal;
using testing::kPolicy;
using testing::TestProvider;
using orso::testing::LogCapture;

constexpr const char* kProvider = "<boot>";

std::shared_ptr<TestProvider> provider() {
    // The static initializer creates and registers the provider once. RegisterProvider only
    // appends to a process-wide list, so every test shares this provider and its Built() history.
    static const auto p = [] {
        auto created = std::make_shared<TestProvider>(kProvider, std::make_shared<Journal>());
        RegisterProvider(created);
        return created;
    }();
    return p;
}

// Updates reaching the handler registered for "network:update", by SrcID.
std::vector<std::string>& updates() {
    // Static because the handler registered below lives for the whole process and writes here from
    // the delivering transport's thread; updatesMu guards it.
    static std::vector<std::string> got;
    return got;
}
std::mutex updatesMu;

void registerUpdateHandler() {
    // SetUp runs before every test, so this guard makes dispatch::Register run only once.
    static const bool once = [] {
        dispatch::Register("network:update", [](const Event& ev) {
            std::lock_guard lock(updatesMu);
            updates().push_back(ev.SrcID);
        });
        return true;
    }();
    (void)once;
}

// Patient enough for a sanitizer build on a loaded two-core machine; what is waited for happens
// within milliseconds when nothing is wrong.
bool eventually(const std::function<bool()>& cond) {
    // Polls every 5ms until the deadline, then checks once more so a condition met at the last
    // moment still counts.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        if (cond()) return true;
    }
    return cond();
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

void set(const store::Handle<store::RuntimeConfig>& rt,
         const std::function<void(store::RuntimeConfig&)>& change) {
    // The change runs inside rt.Update and the callback reports no error. ASSERT_FALSE in this
    // void helper returns only from set, not from the calling test.
    auto [cfg, err] = rt.Update([&](store::RuntimeConfig& c) {
        change(c);
        return orso::Error();
    });
    ASSERT_FALSE(err) << err.message();
}

class BootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerUpdateHandler();
        // Each test gets a fresh store. Its runtime section is the one handed to
        // StartTransportManager.
        auto hMade = store::InitAll();
        ASSERT_TRUE(hMade) << hMade.error().message();
        auto& h = *hMade;
        rt = h.Runtime;
        base = provider()->Built().size();
    }
    void TearDown() override {
        // cancel is a no-op unless the test replaced it. The boot tasks must then finish within
        // 3s.
        cancel();
        EXPECT_TRUE(tasks.Wait(3s).empty());
    }

    // Index i counts from base, so built(0) is the first transport built by this test.
    std::shared_ptr<FakeTransport> built(size_t i) { return provider()->Built().at(base + i); }
    size_t builds() { return provider()->Built().size() - base; }

    store::Handle<store::RuntimeConfig> rt;
    size_t base = 0;
    runtime::TaskGroup tasks;
    runtime::Context ctx;
    runtime::CancelFunc cancel = [] {};
};

TEST_F(BootTest, StartsOnceTheIdentityIsKnownAndRebuildsOnConnectionSettings) {
    LogCapture log;
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    std::atomic<int> ready{0};
    store::RuntimeConfig readyCfg;
    // RequireIdentity is true, and OnReady emits before any transport exists, so the emit has to
    // be kept.
    TransportOptions options{kPolicy, true,
                             [&](const store::RuntimeConfig& cfg, const dispatch::ControllerClient& client) {
                                 readyCfg = cfg;
                                 client.Emit("vantra:test", "hello");
                                 ++ready;
                             }};
    auto handle = StartTransportManager(ctx, rt, options, tasks);
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(handle->Manager);

    // The URL alone is not enough: the MAC address and the tenant are awaited.
    set(rt, [](auto& c) { c.SioURL = std::string("ws://") + kProvider; });
    set(rt, [](auto& c) { c.MacID = "aa:bb:cc:00:11:22"; });
    // Gives a wrongly started boot time to build. Zero builds shows that the URL plus the MAC is
    // not enough.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(builds(), 0u);
    set(rt, [](auto& c) { c.TenantID = "t1"; });
    ASSERT_TRUE(eventually([&] { return ready == 1; }));
    ASSERT_EQ(builds(), 1u);
    EXPECT_EQ(readyCfg.TenantID, "t1");
    EXPECT_EQ(readyCfg.MacID, "aa:bb:cc:00:11:22");
    EXPECT_EQ(count(log.messages(), "transport started (mac=aa:bb:cc:00:11:22 tenant=t1)"), 1u);
    // The ready notice was kept until the transport came up; registered handlers are bound.
    built(0)->Report(true);
    ASSERT_EQ(built(0)->Emitted().size(), 1u);
    EXPECT_EQ(built(0)->Emitted()[0].first, "vantra:test");
    // Recorded as kProvider#base, the first entry expected below.
    built(0)->Deliver("network:update");

    // Gen and UpdatedAt alone change nothing.
    set(rt, [](auto&) {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(builds(), 1u);

    // Each connection setting rebuilds.
    const std::vector<std::function<void(store::RuntimeConfig&)>> changes = {
        [](auto& c) { c.TLSSkipVerify = true; },
        [](auto& c) { c.SioURL += "/other"; },
        [](auto& c) { c.MacID = "aa:bb:cc:00:11:33"; },
        [](auto& c) { c.TenantID = "t2"; },
    };
    // One build from start plus one per change. Example: after i=0 (TLSSkipVerify), two builds are
    // expected.
    for (size_t i = 0; i < changes.size(); ++i) {
        set(rt, changes[i]);
        ASSERT_TRUE(eventually([&] { return builds() == i + 2; })) << i;
    }
    ASSERT_TRUE(eventually([&] {
        return count(log.messages(), "[transport.manager] runtime config changed -> rebuild") ==
               changes.size();
    }));
    // The fifth transport built in this test: index 4 from base, with SrcID kProvider#(base+4).
    const auto last = built(changes.size());
    const auto lastID = std::string(kProvider) + "#" + std::to_string(base + changes.size());
    last->Report(true);
    last->Deliver("network:update");
    {
        std::lock_guard lock(updatesMu);
        // Only the first and the last transports delivered, so exactly their two SrcIDs are
        // expected, in delivery order.
        EXPECT_EQ(updates(), (std::vector<std::string>{
                                 std::string(kProvider) + "#" + std::to_string(base), lastID}));
    }

    // Cancelling runs the OnCancel registered by boot. That stops the client, which reaches the
    // last transport, as the journal's final line shows.
    cancel();
    EXPECT_TRUE(tasks.Wait(3s).empty());
    EXPECT_EQ(count(log.messages(), "transport stopped"), 1u);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(last->journal()->lines().back(), lastID + " stop");
}

// boot is still inside WaitUntil when ctx ends, so it returns before Watch, Start and OnReady.
TEST_F(BootTest, ShutdownWhileWaitingForTheIdentityStartsNothing) {
    LogCapture log;
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    bool ready = false;
    auto handle = StartTransportManager(
        ctx, rt, {kPolicy, true, [&](const auto&, const auto&) { ready = true; }}, tasks);
    ASSERT_TRUE(handle) << handle.error().message();
    set(rt, [](auto& c) { c.SioURL = std::string("ws://") + kProvider; });
    std::this_thread::sleep_for(50ms);
    cancel();
    EXPECT_TRUE(tasks.Wait(3s).empty());
    EXPECT_EQ(builds(), 0u);
    EXPECT_FALSE(ready);
    const auto messages = log.messages();
    EXPECT_EQ(count(messages, "transportboot: runtime cfg wait canceled: wait canceled"), 1u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.find("transport started"), std::string::npos) << m;
        EXPECT_EQ(m.find("transport stopped"), std::string::npos) << m;
    }
}

// Without RequireIdentity, boot starts at once from the snapshot. MAC and tenant are empty, and
// the empty URL leaves no provider available.
TEST_F(BootTest, WithoutRequiredIdentityStartsFromTheCurrentSettings) {
    LogCapture log;
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    auto handle = StartTransportManager(ctx, rt, {kPolicy, false, nullptr}, tasks);
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(
        eventually([&] { return count(log.messages(), "transport started (mac= tenant=)") == 1; }));
    EXPECT_EQ(
        count(log.messages(), "[transport.manager] no available transports in current config"), 1u);
    // Connects as soon as a provider can serve the settings.
    set(rt, [](auto& c) { c.SioURL = std::string("ws://") + kProvider; });
    EXPECT_TRUE(eventually([&] { return builds() == 1; }));
}

}  // namespace
}  // namespace vantra::transport::manager
