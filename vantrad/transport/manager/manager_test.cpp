/*
 * Tests the transport manager against test providers registered process-wide. Each test registers
 * providers under unique names, points the runtime config's SioURL at them, and builds a manager
 * with kPolicy. It then drives Start, Rebuild, Emit, On and Stop. The fake transports record their
 * emits and write start and stop lines to the test's journal, so tests can check build counts,
 * start/stop order and where emits land. Calling Report on a built transport stands in for its
 * health changing.
 */
#include "transport/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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


// A provider name no other test uses, and not part of any other name.
std::string freshName() {
    // The atomic counter gives distinct numbers even to concurrent callers. The brackets stop
    // "<p1>" from being found inside "<p12>", which a bare "p1" would be.
    static std::atomic<int> n{0};
    return "<p" + std::to_string(++n) + ">";
}

// The registry has no removal, so the unique name is what stops one test's URL from making another
// test's provider available.
std::shared_ptr<TestProvider> registerTestProvider(const std::shared_ptr<Journal>& journal) {
    auto p = std::make_shared<TestProvider>(freshName(), journal);
    RegisterProvider(p);
    return p;
}

// Writes the URL through the store handle and returns the updated record, which tests later pass
// to Rebuild. An update error fails the test but does not abort it.
store::RuntimeConfig setURL(const store::Handle<store::RuntimeConfig>& rt, const std::string& url) {
    auto [cfg, err] = rt.Update([&](store::RuntimeConfig& c) {
        c.SioURL = url;
        return orso::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return cfg;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ManagerTest : public ::testing::Test {
  protected:
    // Each test gets fresh store handles. A failed init ends SetUp before the handles are copied.
    void SetUp() override {
        auto hMade = store::InitAll();
        ASSERT_TRUE(hMade) << hMade.error().message();
        auto& h = *hMade;
        handles = h;
    }

    store::Handles handles;
    // One journal per test, shared by every transport its providers build, so lines from all
    // builds interleave in call order.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST_F(ManagerTest, KeepsEmitsAndSubscriptionsUntilStartThenPassesThemOnInOrder) {
    auto p = registerTestProvider(journal);
    const auto cfg = setURL(handles.Runtime, "ws://" + p->Name());
    auto m = NewManager(handles.Runtime, kPolicy);
    EXPECT_EQ(m->Kind(), "mux");
    std::vector<std::string> got;
    m->On("network:update", [&](const Event& ev) { got.push_back(ev.Data->get<std::string>()); });
    m->Emit("network:updated", "first");
    m->Emit("network:updated", "second");
    // Rebuild before Start builds nothing. Start then builds once, from the store's current
    // record.
    m->Rebuild(cfg);  // not started: nothing is built
    EXPECT_TRUE(p->Built().empty());

    m->Start();
    m->Start();  // once only
    ASSERT_EQ(p->Built().size(), 1u);
    const auto t = p->Built()[0];
    // Kept by the Mux until its transport is up.
    EXPECT_TRUE(t->Emitted().empty());
    // Coming up flushes the two kept emits in order. After that, emits go straight out, so "third"
    // becomes the third entry.
    t->Report(true);
    ASSERT_EQ(t->Emitted().size(), 2u);
    EXPECT_EQ(t->Emitted()[0].second, "first");
    EXPECT_EQ(t->Emitted()[1].second, "second");
    t->Deliver("network:update", "spec");
    EXPECT_EQ(got, std::vector<std::string>{"spec"});
    m->Emit("network:updated", "third");
    EXPECT_EQ(t->Emitted().size(), 3u);
}

TEST_F(ManagerTest, RebuildStartsTheNewMuxWithEverySubscriptionBeforeStoppingTheOld) {
    auto p = registerTestProvider(journal);
    setURL(handles.Runtime, "ws://" + p->Name() + "/one");
    auto m = NewManager(handles.Runtime, kPolicy);
    std::vector<std::string> got;
    m->On("network:update", [&](const Event& ev) { got.push_back(ev.SrcID); });
    std::vector<std::string> downs;
    m->On("transport:down", [&](const Event& ev) { downs.push_back(ev.SrcID); });
    m->Start();
    const auto first = p->Built().at(0);
    first->Report(true);

    // The expected journal has "#1" starting before "#0" stops, so there is no moment with nothing
    // started.
    m->Rebuild(setURL(handles.Runtime, "ws://" + p->Name() + "/two"));
    ASSERT_EQ(p->Built().size(), 2u);
    const auto second = p->Built()[1];
    const auto a = p->Name() + "#0";
    const auto b = p->Name() + "#1";
    EXPECT_EQ(journal->lines(),
              (std::vector<std::string>{a + " start", b + " start", a + " stop"}));
    // The old Mux reported its own stop; the new one has its subscriptions.
    EXPECT_EQ(downs, std::vector<std::string>{a});
    second->Report(true);
    second->Deliver("network:update");
    first->Deliver("network:update");  // the old Mux is stopped: nothing is active there
    EXPECT_EQ(got, std::vector<std::string>{b});
    m->Emit("vantra:test", 1);
    EXPECT_EQ(second->Emitted().size(), 1u);
    EXPECT_TRUE(first->Emitted().empty());
}

TEST_F(ManagerTest, SkipsProvidersThatFailAndInstallsAnEmptyMuxWhenNoneServes) {
    const auto failing = registerTestProvider(journal);
    const auto working = registerTestProvider(journal);
    LogCapture log;
    // The URL holds both names. The failing name is followed by "!", so its Build refuses. The
    // working name is merely present, so that provider builds.
    setURL(handles.Runtime, failing->Name() + "! " + working->Name());
    auto m = NewManager(handles.Runtime, kPolicy);
    m->Start();
    EXPECT_TRUE(failing->Built().empty());
    EXPECT_EQ(working->Built().size(), 1u);
    EXPECT_TRUE(contains(log.messages(), "[transport.manager] " + failing->Name() +
                                             " build failed: refused " + failing->Name() + "! " +
                                             working->Name()));

    // Nothing serves an empty URL: an empty Mux keeps the emits.
    m->Rebuild(setURL(handles.Runtime, ""));
    EXPECT_TRUE(
        contains(log.messages(), "[transport.manager] no available transports in current config"));
    // Kept by the empty Mux's queue, then discarded when the next Rebuild stops that Mux.
    m->Emit("vantra:test", 1);
    m->Rebuild(setURL(handles.Runtime, working->Name()));
    ASSERT_EQ(working->Built().size(), 2u);
    working->Built()[1]->Report(true);
    // The empty Mux was stopped, which discards what it kept.
    EXPECT_TRUE(working->Built()[1]->Emitted().empty());
}

TEST_F(ManagerTest, IgnoresSettingsOlderThanTheRunningOnes) {
    auto p = registerTestProvider(journal);
    const auto older = setURL(handles.Runtime, "ws://" + p->Name() + "/old");
    const auto newer = setURL(handles.Runtime, "ws://" + p->Name() + "/new");
    auto m = NewManager(handles.Runtime, kPolicy);
    m->Start();  // from the newest record
    // The older record leaves the count at one. The newer record equals the running settings and
    // builds a second transport.
    m->Rebuild(older);
    EXPECT_EQ(p->Built().size(), 1u);
    m->Rebuild(newer);  // the same generation is built again
    EXPECT_EQ(p->Built().size(), 2u);
}

TEST_F(ManagerTest, OverlappingRebuildsLeaveOnlyTheLastInstalledMuxRunning) {
    auto p = registerTestProvider(journal);
    std::vector<store::RuntimeConfig> configs;
    for (int i = 0; i < 8; ++i)
        configs.push_back(setURL(handles.Runtime, p->Name() + std::to_string(i)));
    auto m = NewManager(handles.Runtime, kPolicy);
    m->Start();
    std::vector<std::thread> threads;
    for (const auto& cfg : configs) {
        // Each round pairs a rebuild with config i and a rebuild with the newest config, so
        // sixteen threads race.
        threads.emplace_back([&m, cfg] { m->Rebuild(cfg); });
        threads.emplace_back([&m, &configs] { m->Rebuild(configs.back()); });
    }
    for (auto& t : threads) t.join();

    // Only the newest settings are built (again, once per call); every replaced transport was
    // started and then stopped, and the one built last runs.
    const auto built = p->Built();
    // Only the newest config builds. Start builds one, the eight newest-config calls build eight,
    // and config i = 7 is also the newest, so it builds one more: 1 + 8 + 1 = 10.
    ASSERT_EQ(built.size(), 1 + configs.size() + 1);
    const auto lines = journal->lines();
    // Transport "#i" is the i-th one built. Each must have started, and every one except the last
    // must stop after its start.
    for (size_t i = 0; i < built.size(); ++i) {
        const auto id = p->Name() + "#" + std::to_string(i);
        const auto start = std::find(lines.begin(), lines.end(), id + " start");
        const auto stop = std::find(lines.begin(), lines.end(), id + " stop");
        ASSERT_NE(start, lines.end()) << id;
        if (i + 1 < built.size()) {
            EXPECT_LT(start, stop) << id;
        } else {
            EXPECT_EQ(stop, lines.end()) << id;
        }
    }
    built.back()->Report(true);
    m->Emit("vantra:test", 1);
    EXPECT_EQ(built.back()->Emitted().size(), 1u);
}

TEST_F(ManagerTest, StopStopsTheRunningMuxAndNothingIsBuiltAfterwards) {
    auto p = registerTestProvider(journal);
    setURL(handles.Runtime, p->Name());
    auto m = NewManager(handles.Runtime, kPolicy);
    // Stop before Start writes no journal line.
    m->Stop();  // before Start: nothing to stop
    EXPECT_TRUE(journal->lines().empty());
    auto m2 = NewManager(handles.Runtime, kPolicy);
    m2->Start();
    m2->Stop();
    // After Stop, a new URL builds nothing, so the journal holds only one start and one stop.
    m2->Rebuild(setURL(handles.Runtime, p->Name() + "/later"));
    const auto id = p->Name() + "#0";
    EXPECT_EQ(journal->lines(), (std::vector<std::string>{id + " start", id + " stop"}));
}

}  // namespace
}  // namespace vantra::transport::manager
