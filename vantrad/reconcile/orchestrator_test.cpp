// The orchestrator against the kernel in the test's own namespaces: passes over the desired and
// running sections, teardown of interfaces no longer desired, retries and the plan section.
#include "reconcile/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "net/apply.h"
#include "net/policy_plan_builder.h"
#include "reconcile/boot.h"
#include "reconcile/supervisor.h"
#include "reconcile_env.h"
#include "runtime/task.h"

namespace vantra::reconcile {
namespace {

using namespace std::chrono_literals;

class OrchestratorTest : public testing::ReconcileTest {
  protected:
    std::shared_ptr<orchestrator> newWorker(DataPlane dp) {
        return newOrchestrator(h.Desired, h.Running, h.Plan, h.Observed, std::move(dp));
    }
    // Puts spec in the running section as if an earlier pass had applied it.
    void runningAlready(const std::string& key, const specs::InterfaceSpec& spec,
                        const store::PolicyPlan* plan) {
        orso::Error err = net::ApplyWithPlan(spec, plan);
        ASSERT_FALSE(err) << err.message();
        h.Running.Update([&](store::RunningState& s) {
            s.Networks.Interfaces[key] = spec;
            return orso::Error();
        });
        if (!plan) return;
        h.Plan.Update([&](store::PlanState& s) {
            s.Plans[key] = *plan;
            return orso::Error();
        });
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST(SortedKeys, UnionInByteOrder) {
    specs::Interfaces a{{"wg1", {}}, {"B", {}}, {"wg0", {}}};
    specs::Interfaces b{{"old0", {}}, {"wg0", {}}, {"a", {}}};
    EXPECT_EQ(sortedKeys(a, b), (std::vector<std::string>{"B", "a", "old0", "wg0", "wg1"}));
    EXPECT_TRUE(sortedKeys({}, {}).empty());
}

TEST_F(OrchestratorTest, PassTearsDownFirstThenAppliesInKeyOrderAndRecords) {
    specs::InterfaceSpec old0 = overlay("old0", 30);
    store::PolicyPlan oldPlan;
    ASSERT_FALSE(net::BuildPolicyPlan("old0", old0, {}, oldPlan));
    runningAlready("old0", old0, &oldPlan);
    setDesired({{"wg1", overlay("wg1", 11)}, {"wg0", overlay("wg0", 10)}});

    ::testing::internal::CaptureStderr();
    newWorker(recorded())->reconcileAll();
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(calls(), (std::vector<std::string>{"destroy old0", "apply wg0", "apply wg1"}));
    EXPECT_EQ(count(log, "teardown orphan: iface=old0"), 1u) << log;
    EXPECT_EQ(count(log, "reconcile "), 0u) << "successful applies log nothing: " << log;
    EXPECT_FALSE(linkExists("old0"));
    EXPECT_TRUE(linkExists("wg0"));
    EXPECT_TRUE(linkExists("wg1"));
    EXPECT_EQ(
        output({"ip", "route", "show", "table", std::to_string(oldPlan.TableID)}).find("dev old0"),
        std::string::npos);

    const store::RunningState running = h.Running.Snapshot();
    EXPECT_EQ(running.Networks.Interfaces, h.Desired.Snapshot().Networks.Interfaces);
    EXPECT_EQ(running.Gen, h.Desired.Snapshot().Gen);
    const store::PlanState plans = h.Plan.Snapshot();
    ASSERT_EQ(plans.Plans.size(), 2u);
    EXPECT_NE(plans.Plans.at("wg0").FWMark, plans.Plans.at("wg1").FWMark);
    const store::ObservedState observed = h.Observed.Snapshot();
    ASSERT_EQ(observed.Interfaces.size(), 2u);
    for (const auto& [key, record] : observed.Interfaces) {
        SCOPED_TRACE(key);
        EXPECT_EQ(record.IfName, key);
        EXPECT_EQ(record.TableID, plans.Plans.at(key).TableID);
        EXPECT_EQ(record.SourceInterface, "wan");
        EXPECT_TRUE(record.LinkUp && record.WGHealthy && record.RuleOK && record.DefaultRouteOK &&
                    record.PeerRoutesOK);
        EXPECT_EQ(record.LastError, "");
    }
}

TEST_F(OrchestratorTest, DestroyTearsDownEveryInterfaceOnce) {
    auto worker = newWorker(recorded());
    setDesired({{"wg0", overlay("wg0", 10)}, {"wg1", overlay("wg1", 11)}});
    worker->reconcileAll();
    ASSERT_EQ(h.Running.Snapshot().Networks.Interfaces.size(), 2u);

    setDesired({});
    ::testing::internal::CaptureStderr();
    worker->reconcileAll();
    worker->reconcileAll();
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* key : {"wg0", "wg1"}) {
        EXPECT_EQ(count(log, std::string("teardown orphan: iface=") + key), 1u) << log;
        EXPECT_FALSE(linkExists(key));
        EXPECT_TRUE(firewallRulesOf(key).empty());
    }
    EXPECT_TRUE(h.Running.Snapshot().Networks.Interfaces.empty());
    EXPECT_TRUE(h.Plan.Snapshot().Plans.empty());
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.empty());
}

TEST_F(OrchestratorTest, TeardownWithoutStoredPlanRemovesComputedPolicyRouting) {
    const std::string rulesBefore = output({"ip", "rule", "show"});
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    store::PolicyPlan computed;
    ASSERT_FALSE(net::BuildPolicyPlan("wg0", wg0, {}, computed));
    runningAlready("wg0", wg0, nullptr);
    ASSERT_NE(output({"ip", "rule", "show"}), rulesBefore);

    newWorker(recorded())->reconcileAll();
    EXPECT_EQ(calls(), std::vector<std::string>{"destroy wg0"});
    EXPECT_FALSE(linkExists("wg0"));
    EXPECT_EQ(output({"ip", "rule", "show"}), rulesBefore);
    EXPECT_EQ(output({"ip", "route", "show", "table", std::to_string(computed.TableID)}), "");
}

TEST_F(OrchestratorTest, PlanKeptAcrossPeerChangesRebuiltForNewSourceInterface) {
    auto worker = newWorker(recorded());
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    setDesired({{"wg0", wg0}});
    worker->reconcileAll();
    const store::PolicyPlan first = h.Plan.Snapshot().Plans.at("wg0");

    wg0.Peers["spoke"] = overlay("x", 12).Peers["hub"];
    wg0.Addresses.push_back("10.10.1.1/24");
    setDesired({{"wg0", wg0}});
    worker->reconcileAll();
    EXPECT_EQ(h.Plan.Snapshot().Plans.at("wg0"), first);
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg0").PeerRoutesOK);

    wg0.SourceInterface = "lan";
    store::PolicyPlan expected;
    ASSERT_FALSE(net::BuildPolicyPlan("wg0", wg0, {}, expected));
    ASSERT_NE(expected.TableID, first.TableID) << "the test needs a source with another table";
    setDesired({{"wg0", wg0}});
    worker->reconcileAll();
    const store::PolicyPlan rebuilt = h.Plan.Snapshot().Plans.at("wg0");
    EXPECT_EQ(rebuilt, expected);
    EXPECT_EQ(h.Observed.Snapshot().Interfaces.at("wg0").TableID, expected.TableID);
    EXPECT_NE(output({"ip", "route", "show", "table", std::to_string(expected.TableID)})
                  .find("default via 198.51.100.1 dev wan0"),
              std::string::npos);
    // The old plan's policy routing went with it.
    EXPECT_EQ(output({"ip", "route", "show", "table", std::to_string(first.TableID)}), "");
    const std::string rules = output({"ip", "rule", "show"});
    EXPECT_EQ(rules.find("lookup " + std::to_string(first.TableID)), std::string::npos) << rules;
    EXPECT_NE(rules.find("lookup " + std::to_string(expected.TableID)), std::string::npos) << rules;
}

// An apply only adds routes: those of a removed peer, or of a network taken from a peer, go when
// the interface's record no longer names them; a network still named, in another text, stays.
TEST_F(OrchestratorTest, RoutesOfRemovedPeersAndNetworksGo) {
    auto worker = newWorker(recorded());
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    wg0.Peers["spoke"] = overlay("x", 12).Peers["hub"];
    wg0.Peers["hub"].AllowedIPs.push_back("10.31.0.0/16");
    setDesired({{"wg0", wg0}});
    worker->reconcileAll();
    const std::string before = output({"ip", "route", "show", "dev", "wg0"});
    for (const char* dst : {"10.12.0.2 ", "10.23.0.0/16", "10.31.0.0/16", "10.21.0.0/16"}) {
        ASSERT_NE(before.find(dst), std::string::npos) << dst << " in " << before;
    }

    wg0.Peers.erase("spoke");
    wg0.Peers["hub"].AllowedIPs = {"10.10.0.2/32", "10.21.3.4/16"};
    setDesired({{"wg0", wg0}});
    worker->reconcileAll();
    const std::string after = output({"ip", "route", "show", "dev", "wg0"});
    for (const char* gone : {"10.12.0.2 ", "10.23.0.0/16", "10.31.0.0/16"}) {
        EXPECT_EQ(after.find(gone), std::string::npos) << gone << " in " << after;
    }
    for (const char* kept : {"10.10.0.2 ", "10.21.0.0/16"}) {
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " in " << after;
    }
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg0").PeerRoutesOK);
}

// A failing interface is retried a pass later; the other one is applied in every pass. The
// passes are started by the supervisor's watcher of the desired section.
TEST_F(OrchestratorTest, FailedApplyIsRetriedAndOthersStillApplied) {
    specs::InterfaceSpec broken = overlay("wg0", 10);
    broken.PrivateKey = "not a key";
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    auto supervisor = NewSupervisor(h.Desired, newWorker(recorded()));
    ::testing::internal::CaptureStderr();
    tasks.Go("supervisor", [&, ctx = ctx] { supervisor->Run(ctx, tasks); });
    std::this_thread::sleep_for(300ms);  // the first pass, on nothing
    ASSERT_TRUE(calls().empty());

    const auto changed = std::chrono::steady_clock::now();
    setDesired({{"wg0", broken}, {"wg1", overlay("wg1", 11)}});
    auto appliesOf = [&](const std::string& name) {
        auto c = calls();
        return std::count(c.begin(), c.end(), "apply " + name);
    };
    EXPECT_TRUE(eventually([&] { return appliesOf("wg0") >= 2 && appliesOf("wg1") >= 2; }));
    const auto elapsed = std::chrono::steady_clock::now() - changed;
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_GE(elapsed, 2 * passDelay) << "each pass waits for its delay";
    EXPECT_LT(elapsed, 3s);
    EXPECT_NE(log.find("reconcile apply failed: if=wg0 err=configureWG: "), std::string::npos)
        << log;
    const auto c = calls();
    EXPECT_EQ(c[0], "apply wg0");
    EXPECT_EQ(c[1], "apply wg1");
    EXPECT_TRUE(linkExists("wg1"));
    EXPECT_EQ(h.Running.Snapshot().Networks.Interfaces.count("wg0"), 0u);
    EXPECT_EQ(h.Observed.Snapshot().Interfaces.count("wg0"), 0u);
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg1").LinkUp);
}

// Without the watcher, only the generation check at the end of an apply can notice a change
// made while the interface was being applied.
TEST_F(OrchestratorTest, ChangeDuringAnApplyCausesAnotherPass) {
    DataPlane dp = recorded();
    specs::InterfaceSpec wg1 = overlay("wg1", 11);
    std::atomic<bool> changed{false};
    dp.ApplyWithPlan = [&, apply = dp.ApplyWithPlan](const specs::InterfaceSpec& spec,
                                                     const store::PolicyPlan* plan) {
        if (!changed.exchange(true)) {
            h.Desired.Update([&](store::DesiredState& d) {
                d.Networks.Interfaces["wg1"] = wg1;
                ++d.Gen;
                return orso::Error();
            });
        }
        return apply(spec, plan);
    };
    setDesired({{"wg0", overlay("wg0", 10)}});
    auto worker = newWorker(dp);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    std::thread loop([&, ctx = ctx] { worker->loop(ctx); });
    EXPECT_TRUE(eventually([&] { return h.Running.Snapshot().Networks.Interfaces.size() == 2; }));
    cancel();
    loop.join();
    EXPECT_EQ(calls(), (std::vector<std::string>{"apply wg0", "apply wg0", "apply wg1"}));
    EXPECT_EQ(h.Running.Snapshot().Gen, h.Desired.Snapshot().Gen);
}

TEST_F(OrchestratorTest, CancelDuringTheDelayRunsNoPass) {
    setDesired({{"wg0", overlay("wg0", 10)}});
    auto worker = newWorker(recorded());
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    const auto start = std::chrono::steady_clock::now();
    std::thread loop([&, ctx = ctx] { worker->loop(ctx); });
    std::this_thread::sleep_for(passDelay / 3);
    cancel();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, passDelay) << "the wait ended at once";
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(linkExists("wg0"));
}

// Start's tasks are the daemon's: they are all in its group and all end with its context.
TEST_F(OrchestratorTest, StartAppliesDesiredChangesAndItsTasksEndWithTheContext) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    Start(ctx, h.Desired, h.Running, h.Plan, h.Observed, tasks);
    setDesired({{"wg0", overlay("wg0", 10)}});
    EXPECT_TRUE(eventually([&] { return h.Running.Snapshot().Networks.Interfaces.size() == 1; }));
    EXPECT_TRUE(linkExists("wg0"));
    auto running = tasks.Wait(0s);
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{"health verifier", "reconcile loop",
                                                 "reconcile supervisor"}));
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
}

}  // namespace
}  // namespace vantra::reconcile
