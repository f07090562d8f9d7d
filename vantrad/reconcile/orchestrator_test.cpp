// The orchestrator against the kernel in the test's own namespaces: passes over the desired and
// running sections, teardown of interfaces no longer desired, retries and the plan section.
#include "reconcile/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>

#include "overlay/apply.h"
#include "overlay/policy_plan_builder.h"
#include "orso/format.h"
#include "orso/testing/log_capture.h"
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
        orso::Error err = overlay::ApplyWithPlan(bus, spec, plan);
        ASSERT_FALSE(err) << err.message();
        EXPECT_FALSE(h.Running.Update([&](store::RunningState& s) {
            s.Networks.Interfaces[key] = spec;
            return orso::Error();
        }).second);
        if (!plan) return;
        EXPECT_FALSE(h.Plan.Update([&](store::PlanState& s) {
            s.Plans[key] = *plan;
            return orso::Error();
        }).second);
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
    auto oldPlanBuilt = overlay::BuildPolicyPlan("old0", old0, {});
    ASSERT_TRUE(oldPlanBuilt) << oldPlanBuilt.error().message();
    store::PolicyPlan oldPlan = *oldPlanBuilt;
    runningAlready("old0", old0, &oldPlan);
    setDesired({{"wg1", overlay("wg1", 11)}, {"wg0", overlay("wg0", 10)}});

    orso::testing::LogCapture capture;
    EXPECT_TRUE(newWorker(recorded())->reconcileAll());
    const std::string log = capture.all();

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
    EXPECT_TRUE(worker->reconcileAll());
    ASSERT_EQ(h.Running.Snapshot().Networks.Interfaces.size(), 2u);

    setDesired({});
    orso::testing::LogCapture capture;
    EXPECT_TRUE(worker->reconcileAll());
    EXPECT_TRUE(worker->reconcileAll());
    const std::string log = capture.all();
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
    auto computedBuilt = overlay::BuildPolicyPlan("wg0", wg0, {});
    ASSERT_TRUE(computedBuilt) << computedBuilt.error().message();
    store::PolicyPlan computed = *computedBuilt;
    runningAlready("wg0", wg0, nullptr);
    ASSERT_NE(output({"ip", "rule", "show"}), rulesBefore);

    EXPECT_TRUE(newWorker(recorded())->reconcileAll());
    EXPECT_EQ(calls(), std::vector<std::string>{"destroy wg0"});
    EXPECT_FALSE(linkExists("wg0"));
    EXPECT_EQ(output({"ip", "rule", "show"}), rulesBefore);
    EXPECT_EQ(output({"ip", "route", "show", "table", std::to_string(computed.TableID)}), "");
}

TEST_F(OrchestratorTest, PlanKeptAcrossPeerChangesRebuiltForNewSourceInterface) {
    auto worker = newWorker(recorded());
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    setDesired({{"wg0", wg0}});
    EXPECT_TRUE(worker->reconcileAll());
    const store::PolicyPlan first = h.Plan.Snapshot().Plans.at("wg0");

    wg0.Peers["spoke"] = overlay("x", 12).Peers["hub"];
    wg0.Addresses.push_back("10.10.1.1/24");
    setDesired({{"wg0", wg0}});
    EXPECT_TRUE(worker->reconcileAll());
    EXPECT_EQ(h.Plan.Snapshot().Plans.at("wg0"), first);
    // The policy routing the kept plan describes is in place (the peers' routes are BFD's to
    // withdraw: no peer answers here, so a slow pass may already see them down).
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg0").RuleOK);

    wg0.SourceInterface = "lan";
    auto expectedBuilt = overlay::BuildPolicyPlan("wg0", wg0, {});
    ASSERT_TRUE(expectedBuilt) << expectedBuilt.error().message();
    store::PolicyPlan expected = *expectedBuilt;
    ASSERT_NE(expected.TableID, first.TableID) << "the test needs a source with another table";
    setDesired({{"wg0", wg0}});
    EXPECT_TRUE(worker->reconcileAll());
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
    EXPECT_TRUE(worker->reconcileAll());
    const std::string before = output({"ip", "route", "show", "dev", "wg0"});
    for (const char* dst : {"10.12.0.2 ", "10.23.0.0/16", "10.31.0.0/16", "10.21.0.0/16"}) {
        ASSERT_NE(before.find(dst), std::string::npos) << dst << " in " << before;
    }

    wg0.Peers.erase("spoke");
    wg0.Peers["hub"].AllowedIPs = {"10.10.0.2/32", "10.21.3.4/16"};
    setDesired({{"wg0", wg0}});
    EXPECT_TRUE(worker->reconcileAll());
    const std::string after = output({"ip", "route", "show", "dev", "wg0"});
    for (const char* gone : {"10.12.0.2 ", "10.23.0.0/16", "10.31.0.0/16"}) {
        EXPECT_EQ(after.find(gone), std::string::npos) << gone << " in " << after;
    }
    for (const char* kept : {"10.10.0.2 ", "10.21.0.0/16"}) {
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " in " << after;
    }
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg0").PeerRoutesOK);
}

TEST(RetryDelay, DoublesFromOneSecondUpToThirty) {
    const std::pair<unsigned, std::chrono::milliseconds> cases[] = {
        {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {UINT_MAX, 30s}};
    for (const auto& [failedPasses, want] : cases) {
        EXPECT_EQ(retryDelay(failedPasses), want) << failedPasses;
    }
}

// An interface that cannot be applied for a reason outside its record (its source interface does
// not exist) is retried after growing pauses, its failure logged once; the other interface is
// applied in every pass. A new desired state is tried at once. The passes are started by the
// supervisor's watcher of the desired section.
TEST_F(OrchestratorTest, FailedApplyIsRetriedAfterGrowingPausesAndLoggedOnce) {
    bridge.reset();  // without the network manager, a source interface is the device of its name
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    wg0.SourceInterface = "absent0";
    specs::InterfaceSpec wg1 = overlay("wg1", 11);
    wg1.SourceInterface = "wan0";
    DataPlane dp = recorded();
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> attempts;  // of wg0
    dp.ApplyWithPlan = [&, apply = dp.ApplyWithPlan](const specs::InterfaceSpec& spec,
                                                     const store::PolicyPlan* plan) {
        if (spec.Name == "wg0") {
            std::lock_guard lock(mu);
            attempts.push_back(std::chrono::steady_clock::now());
        }
        return apply(spec, plan);
    };
    auto attemptTimes = [&] {
        std::lock_guard lock(mu);
        return attempts;
    };
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    auto supervisor = NewSupervisor(h.Desired, newWorker(dp));
    orso::testing::LogCapture capture;
    supervisor->Run(ctx, tasks);

    setDesired({{"wg0", wg0}, {"wg1", wg1}});
    // The loop's first pass may already read this state, and the watcher's news of it come
    // later and start the count of pauses anew: the last two pauses before the change are
    // checked.
    EXPECT_TRUE(eventually([&] { return attemptTimes().size() >= 4; }, 15s));
    // The failing apply changed nothing in the kernel for wg0.
    EXPECT_FALSE(linkExists("wg0"));
    const std::string mark = orso::format("fwmark %#x ", h.Plan.Snapshot().Plans.at("wg0").FWMark);
    EXPECT_EQ(output({"ip", "rule", "show"}).find(mark), std::string::npos);
    wg0.SourceInterface = "wan0";
    setDesired({{"wg0", wg0}, {"wg1", wg1}});
    EXPECT_TRUE(eventually([&] { return h.Running.Snapshot().Networks.Interfaces.size() == 2; }));
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    const std::string log = capture.all();

    const auto times = attemptTimes();
    ASSERT_GE(times.size(), 5u);
    // The times are those of the apply step; the steps before it take a varying share of each
    // pass (much more under a sanitizer), so a gap may come out that much short of its pause.
    constexpr auto stepSlack = 500ms;
    EXPECT_GE(times[2] - times[1], retryFirst - stepSlack);
    EXPECT_GE(times[3] - times[2], 2 * retryFirst - stepSlack);
    EXPECT_LT(times[4] - times[3], retryDelay(3)) << "the new desired state did not wait";
    EXPECT_EQ(count(log, "reconcile apply failed: if=wg0 "), 1u) << log;
    EXPECT_NE(log.find("reconcile apply failed: if=wg0 err=policy routing: policy route: lookup "
                       "source_if \"absent0\""),
              std::string::npos)
        << log;
    const std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 6),
              (std::vector<std::string>{"apply wg0", "apply wg1", "apply wg0", "apply wg1",
                                        "apply wg0", "apply wg1"}))
        << "wg1 is applied in every pass";
    EXPECT_EQ(h.Running.Snapshot().Networks.Interfaces.at("wg0"), wg0);
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg0").RuleOK);
    EXPECT_TRUE(h.Observed.Snapshot().Interfaces.at("wg1").LinkUp);
}

// An interface moved to a source interface that cannot carry its policy routing (no such device,
// no default route through it) keeps its plan, rule and table until the move can be made.
TEST_F(OrchestratorTest, UnusableNewSourceInterfaceLeavesThePolicyRouting) {
    struct Case {
        const char* source;
        const char* logged;
    };
    const Case cases[] = {
        {"absent0",
         R"(reconcile plan failed: if=wg0 err=policy routing: policy route: lookup source_if "absent0")"},
        {"lo",
         "reconcile plan failed: if=wg0 err=policy routing: policy route: no default route in main "
         "table for source_if=lo"},
    };
    bridge.reset();  // without the network manager, a source interface is the device of its name
    auto worker = newWorker(recorded());
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    wg0.SourceInterface = "wan0";
    setDesired({{"wg0", wg0}});
    ASSERT_TRUE(worker->reconcileAll());
    const store::PolicyPlan plan = h.Plan.Snapshot().Plans.at("wg0");
    const std::string rules = output({"ip", "rule", "show"});
    const std::string table =
        output({"ip", "route", "show", "table", std::to_string(plan.TableID)});
    ASSERT_NE(table.find("default via 198.51.100.1 dev wan0"), std::string::npos) << table;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        specs::InterfaceSpec moved = wg0;
        moved.SourceInterface = c.source;
        setDesired({{"wg0", moved}});
        orso::testing::LogCapture capture;
        EXPECT_FALSE(worker->reconcileAll());
        const std::string log = capture.all();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(output({"ip", "rule", "show"}), rules);
        EXPECT_EQ(output({"ip", "route", "show", "table", std::to_string(plan.TableID)}), table);
        EXPECT_EQ(h.Plan.Snapshot().Plans.at("wg0"), plan);
        EXPECT_EQ(h.Running.Snapshot().Networks.Interfaces.at("wg0"), wg0);
    }
    EXPECT_EQ(calls(), std::vector<std::string>{"apply wg0"}) << "no apply after a refused plan";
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
            EXPECT_FALSE(h.Desired.Update([&](store::DesiredState& d) {
                d.Networks.Interfaces["wg1"] = wg1;
                ++d.Gen;
                return orso::Error();
            }).second);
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
    // No pass ran; that the wait itself ends when cancelled is Sleep's own test. The bound only
    // says the loop did not sit out a delay and a pass (a loaded sanitizer run takes ~0.1 s to
    // join).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * passDelay);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(linkExists("wg0"));
}

// Start's tasks are the daemon's: they are all in its group and all end with its context.
TEST_F(OrchestratorTest, StartAppliesDesiredChangesAndItsTasksEndWithTheContext) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    Start(ctx, h.Desired, h.Running, h.Plan, h.Observed, kernelDataPlane(), tasks);
    setDesired({{"wg0", overlay("wg0", 10)}});
    EXPECT_TRUE(eventually([&] { return h.Running.Snapshot().Networks.Interfaces.size() == 1; }));
    EXPECT_TRUE(linkExists("wg0"));
    auto running = tasks.Wait(0s);
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{"health verifier", "reconcile loop"}));
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
}

}  // namespace
}  // namespace vantra::reconcile
