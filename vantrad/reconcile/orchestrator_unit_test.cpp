// The orchestrator's passes against a recording data plane: what it asks of the data plane and
// what it records, without root or kernel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/policy_plan_builder.h"
#include "orso/base64.h"
#include "orso/testing/log_capture.h"
#include "reconcile/orchestrator.h"
#include "reconcile/testing/recording_dataplane.h"
#include "store/init.h"

namespace vantra::reconcile {
namespace {

using testing::Answers;
using testing::RecordingDataPlane;

// A WireGuard key (32 bytes, base64) made of text, repeated.
std::string passKey(const std::string& text) {
    std::vector<unsigned char> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(text[i % text.size()]);
    return orso::base64_encode(bytes);
}

// An interface named name with source interface "wan" and one peer "hub", valid for the
// desired section.
specs::InterfaceSpec passSpec(const std::string& name, int net) {
    specs::InterfaceSpec s;
    s.Name = name;
    s.SourceInterface = "wan";
    s.PrivateKey = passKey("private " + name);
    s.Addresses = {"10." + std::to_string(net) + ".0.1/24"};
    specs::NetworkPeerSpec hub;
    hub.PublicKey = passKey("hub of " + name);
    hub.AllowedIPs = {"10." + std::to_string(net) + ".0.2/32"};
    s.Peers["hub"] = hub;
    return s;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class OrchestratorPassTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // A new store, data plane and orchestrator, for each case of a table.
    void reset() {
        auto handlesMade = store::InitAll();
        ASSERT_TRUE(handlesMade) << handlesMade.error().message();
        h = *handlesMade;
        dp = std::make_unique<RecordingDataPlane>();
        worker = newOrchestrator(h.Desired, h.Running, h.Plan, h.Observed, dp->dataPlane());
    }
    void want(const specs::Interfaces& interfaces, std::uint64_t gen) {
        auto [_, err] = h.Desired.Update([&](store::DesiredState& d) {
            d.Networks.Interfaces = interfaces;
            d.Gen = gen;
            return orso::Error();
        });
        ASSERT_FALSE(err) << err.message();
    }
    // As if an earlier pass had applied spec under key, with plan stored when given.
    void runningBefore(const std::string& key, const specs::InterfaceSpec& spec,
                       const store::PolicyPlan* plan) {
        auto [_, err] = h.Running.Update([&](store::RunningState& s) {
            s.Networks.Interfaces[key] = spec;
            return orso::Error();
        });
        ASSERT_FALSE(err) << err.message();
        if (!plan) return;
        auto [__, planErr] = h.Plan.Update([&](store::PlanState& s) {
            s.Plans[key] = *plan;
            return orso::Error();
        });
        ASSERT_FALSE(planErr) << planErr.message();
    }
    // Runs one pass with the log captured.
    bool pass(std::string& log) {
        orso::testing::LogCapture capture;
        const bool applied = worker->reconcileAll();
        log = capture.all();
        return applied;
    }

    store::Handles h;
    std::unique_ptr<RecordingDataPlane> dp;
    std::shared_ptr<orchestrator> worker;
};

TEST_F(OrchestratorPassTest, DesiredNetworkIsAppliedAndRecorded) {
    want({{"wg1", passSpec("wg1", 11)}, {"wg0", passSpec("wg0", 10)}}, 7);
    std::string log;
    EXPECT_TRUE(pass(log));
    EXPECT_EQ(occurrences(log, "reconcile "), 0u) << "successful applies log nothing: " << log;

    const store::PlanState plans = h.Plan.Snapshot();
    ASSERT_EQ(plans.Plans.size(), 2u);
    const store::PolicyPlan& plan0 = plans.Plans.at("wg0");
    const store::PolicyPlan& plan1 = plans.Plans.at("wg1");
    EXPECT_NE(plan0.FWMark, plan1.FWMark);
    EXPECT_NE(plan0.TableID, 0);
    // Key order, each applied with its stored plan and then given its BFD.
    EXPECT_EQ(dp->changes(),
              (std::vector<std::string>{
                  "apply wg0 table=" + std::to_string(plan0.TableID), "bfd-ensure wg0",
                  "apply wg1 table=" + std::to_string(plan1.TableID), "bfd-ensure wg1"}));

    const store::RunningState running = h.Running.Snapshot();
    EXPECT_EQ(running.Networks.Interfaces, h.Desired.Snapshot().Networks.Interfaces);
    EXPECT_EQ(running.Gen, 7u);
    const store::ObservedState observed = h.Observed.Snapshot();
    ASSERT_EQ(observed.Interfaces.size(), 2u);
    for (const auto& [key, record] : observed.Interfaces) {
        SCOPED_TRACE(key);
        EXPECT_EQ(record.IfName, key);
        EXPECT_EQ(record.SourceInterface, "wan");
        EXPECT_EQ(record.TableID, plans.Plans.at(key).TableID);
        EXPECT_EQ(record.FWMark, plans.Plans.at(key).FWMark);
        EXPECT_TRUE(record.LinkUp && record.WGHealthy && record.RuleOK && record.DefaultRouteOK &&
                    record.PeerRoutesOK && record.FirewallOK);
        EXPECT_EQ(record.LastError, "");
    }
}

// An interface applied again on the same device loses the routes of peers it no longer has; one
// that moved to another device has no routes of the old one to lose there.
TEST_F(OrchestratorPassTest, ReapplyOnTheSameDeviceRemovesStalePeerRoutes) {
    const struct {
        const char* runningName;
        std::vector<std::string> changes;
    } cases[] = {
        {"wg0", {"apply wg0", "bfd-ensure wg0", "del-stale-routes wg0"}},
        {"old0", {"apply wg0", "bfd-ensure wg0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runningName);
        reset();
        specs::InterfaceSpec before = passSpec(c.runningName, 10);
        before.Peers["gone"] = before.Peers["hub"];
        before.Peers["gone"].PublicKey = passKey("gone");
        runningBefore("wg0", before, nullptr);
        want({{"wg0", passSpec("wg0", 10)}}, 2);
        std::string log;
        EXPECT_TRUE(pass(log));
        std::vector<std::string> changes = dp->changes();
        // The table is the subject of other tests.
        for (std::string& call : changes) call = call.substr(0, call.find(" table="));
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(h.Running.Snapshot().Networks.Interfaces.at("wg0"), passSpec("wg0", 10));
    }
}

// A running interface that is no longer desired is destroyed with the plan it was applied with,
// or an empty one when none was stored, after its BFD stopped; its records go with it.
TEST_F(OrchestratorPassTest, UndesiredInterfaceIsTornDownWithItsStoredPlan) {
    auto built = overlay::BuildPolicyPlan("old0", passSpec("old0", 30), {});
    ASSERT_TRUE(built) << built.error().message();
    store::PolicyPlan stored = *built;
    stored.TableID += 7;  // the stored numbers, not computed ones, must be the ones removed
    const struct {
        const char* name;
        const store::PolicyPlan* plan;
        int32_t table;
    } cases[] = {{"stored plan", &stored, stored.TableID}, {"no stored plan", nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        runningBefore("old0", passSpec("old0", 30), c.plan);
        auto [_, err] = h.Observed.Update([](store::ObservedState& s) {
            s.Interfaces["old0"].IfName = "old0";
            return orso::Error();
        });
        ASSERT_FALSE(err);
        want({}, 3);

        std::string log;
        EXPECT_TRUE(pass(log));
        EXPECT_EQ(dp->changes(),
                  (std::vector<std::string>{"bfd-stop old0",
                                            "destroy old0 table=" + std::to_string(c.table)}));
        EXPECT_EQ(occurrences(log, "teardown orphan: iface=old0\n"), 1u) << log;
        EXPECT_TRUE(h.Running.Snapshot().Networks.Interfaces.empty());
        EXPECT_TRUE(h.Plan.Snapshot().Plans.empty());
        EXPECT_TRUE(h.Observed.Snapshot().Interfaces.empty());

        // Gone is gone: the next pass has nothing to tear down.
        const std::vector<std::string> changes = dp->changes();
        EXPECT_TRUE(pass(log));
        EXPECT_EQ(dp->changes(), changes);
        EXPECT_EQ(occurrences(log, "teardown orphan"), 0u) << log;
    }
}

// A failing interface is logged once while it keeps failing, is neither recorded as running nor
// given BFD, and does not keep the other interfaces from being applied.
TEST_F(OrchestratorPassTest, FailedApplyIsLoggedOnceAndRecordsNothing) {
    specs::InterfaceSpec onLan = passSpec("wg0", 10);
    onLan.SourceInterface = "lan";
    auto lanBuilt = overlay::BuildPolicyPlan("wg0", onLan, {});
    ASSERT_TRUE(lanBuilt) << lanBuilt.error().message();
    const store::PolicyPlan lanPlan = *lanBuilt;
    const struct {
        const char* name;
        void (*fault)(Answers&);
        bool planOnLan;  // the stored plan is for another source interface
        std::string log;
        std::vector<std::string> wg0Changes;
    } cases[] = {
        {"apply fails",
         [](Answers& a) {
             a.applyError = {{"wg0", "ensureWGLink: no such device"}};
         },
         false,
         "reconcile apply failed: if=wg0 err=ensureWGLink: no such device",
         {"apply wg0"}},
        {"verify fails",
         [](Answers& a) { a.wgDown = {"wg0"}; },
         false,
         "reconcile verify failed: if=wg0",
         {"apply wg0"}},
        {"new plan cannot be installed",
         [](Answers& a) {
             a.checkPolicyError = {{"wg0", "no default route in main table for source_if=wan"}};
         },
         true,
         "reconcile plan failed: if=wg0 err=policy routing: no default route in main table for "
         "source_if=wan",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Answers failing;
        c.fault(failing);
        dp->answer(failing);
        if (c.planOnLan) {
            auto [_, err] = h.Plan.Update([&](store::PlanState& s) {
                s.Plans["wg0"] = lanPlan;
                return orso::Error();
            });
            ASSERT_FALSE(err);
        }
        want({{"wg0", passSpec("wg0", 10)}, {"wg1", passSpec("wg1", 11)}}, 4);

        std::string log;
        EXPECT_FALSE(pass(log));
        EXPECT_EQ(occurrences(log, c.log + "\n"), 1u) << log;
        EXPECT_FALSE(pass(log));
        EXPECT_EQ(occurrences(log, "reconcile "), 0u) << "logged once while it lasts: " << log;

        std::vector<std::string> wg0Changes;
        for (const std::string& call : dp->changes()) {
            if (call.find(" wg0") != std::string::npos) {
                wg0Changes.push_back(call.substr(0, call.find(" table=")));
            }
        }
        std::vector<std::string> twice = c.wg0Changes;
        twice.insert(twice.end(), c.wg0Changes.begin(), c.wg0Changes.end());
        EXPECT_EQ(wg0Changes, twice);
        const store::RunningState running = h.Running.Snapshot();
        EXPECT_FALSE(running.Networks.Interfaces.contains("wg0"));
        EXPECT_TRUE(running.Networks.Interfaces.contains("wg1"));
        EXPECT_FALSE(h.Observed.Snapshot().Interfaces.contains("wg0"));
        EXPECT_TRUE(h.Observed.Snapshot().Interfaces.contains("wg1"));
        if (c.planOnLan) {
            EXPECT_EQ(h.Plan.Snapshot().Plans.at("wg0"), lanPlan);
        }

        // Once it works, the interface is applied and a later failure is logged afresh.
        dp->answer({});
        EXPECT_TRUE(pass(log));
        EXPECT_TRUE(h.Running.Snapshot().Networks.Interfaces.contains("wg0"));
        dp->answer(failing);
        if (!c.planOnLan) {
            EXPECT_FALSE(pass(log));
            EXPECT_EQ(occurrences(log, c.log + "\n"), 1u) << log;
        }
    }
}

}  // namespace
}  // namespace vantra::reconcile
