// The health verifier against a recording data plane: what it measures, repairs and records for
// each kind of fault, without root or kernel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "health.h"
#include "reconcile/testing/recording_dataplane.h"
#include "store/init.h"

namespace vantra::reconcile {
namespace {

using namespace std::chrono_literals;
using testing::Answers;
using testing::RecordingDataPlane;

// Running as "site" on device wg0, with peers "hub" and "lan".
specs::InterfaceSpec checkedSpec() {
    specs::InterfaceSpec s;
    s.Name = "wg0";
    s.SourceInterface = "wan";
    s.Addresses = {"10.10.0.1/24"};
    specs::NetworkPeerSpec hub, lan;
    hub.AllowedIPs = {"10.10.0.2/32", "10.21.0.0/16"};
    lan.AllowedIPs = {"10.50.0.0/16"};
    s.Peers = {{"hub", hub}, {"lan", lan}};
    return s;
}

class HealthCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto handlesMade = store::InitAll();
        ASSERT_TRUE(handlesMade) << handlesMade.error().message();
        h = *handlesMade;
    }
    void run(const std::string& key, const specs::InterfaceSpec& spec) {
        auto [_, err] = h.Running.Update([&](store::RunningState& s) {
            s.Networks.Interfaces[key] = spec;
            return orso::Error();
        });
        ASSERT_FALSE(err) << err.message();
    }
    healthVerifier verifier(std::chrono::milliseconds interval = 1h) {
        return healthVerifier(h.Running, h.Plan, h.Observed, interval, dp->dataPlane());
    }

    store::Handles h;
    std::unique_ptr<RecordingDataPlane> dp = std::make_unique<RecordingDataPlane>();
};

// Each fault as the data plane reports it: whether the interface is applied again (and its BFD
// moved to the new device), and the record written from the measurements before the repair.
TEST_F(HealthCheckTest, FaultsAreRepairedOrLeftAndRecorded) {
    const std::vector<std::string> repair = {"apply wg0", "bfd-ensure wg0"};
    const std::vector<std::string> none;
    const struct {
        const char* name;
        void (*fault)(Answers&);
        std::vector<std::string> changes;
        bool repaired;  // what checkInterface answers
        // The record: LinkUp and WGHealthy, RuleOK, DefaultRouteOK, PeerRoutesOK, FirewallOK.
        bool linkUp, ruleOK, defaultRouteOK, peerRoutesOK, firewallOK;
        std::string lastError;
    } cases[] = {
        {"healthy", [](Answers&) {}, none, false, true, true, true, true, true, ""},
        {"device gone", [](Answers& a) { a.wgDown = {"wg0"}; }, repair, true, false, true, true,
         true, true, ""},
        {"rule gone", [](Answers& a) { a.ruleMissing = {"site"}; }, repair, true, true, false, true,
         true, true, ""},
        {"table default gone", [](Answers& a) { a.tableDefaultMissing = {"site"}; }, repair, true,
         true, true, false, true, true, ""},
        {"routes gone", [](Answers& a) { a.routesMissing = {"wg0"}; }, repair, true, false, true,
         true, false, true, ""},
        {"hook gone", [](Answers& a) { a.firewallMissing = {"wg0"}; }, repair, true, true, true,
         true, true, false, ""},
        {"repair fails",
         [](Answers& a) {
             a.applyError = {{"wg0", "configureWG: no such device"}};
             a.wgDown = {"wg0"};
         },
         {"apply wg0"},
         false,
         false,
         true,
         true,
         true,
         true,
         "configureWG: no such device"},
        // Routes missing because BFD withdrew them are BFD's to restore.
        {"bfd withdrew routes",
         [](Answers& a) {
             a.routesMissing = {"wg0"};
             a.bfdDownPeers = {{"wg0", {"hub"}}};
         },
         none, false, false, true, true, false, true, std::string(bfdSuppressed)},
        // A fault that is no work of BFD's is repaired although a peer is down.
        {"hook gone while bfd has a peer down",
         [](Answers& a) {
             a.routesMissing = {"wg0"};
             a.firewallMissing = {"wg0"};
             a.bfdDownPeers = {{"wg0", {"hub"}}};
         },
         repair, true, false, true, true, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Answers answers;
        c.fault(answers);
        dp = std::make_unique<RecordingDataPlane>(answers);
        run("site", checkedSpec());

        EXPECT_EQ(verifier().checkInterface("site"), c.repaired);
        std::vector<std::string> changes = dp->changes();
        for (std::string& call : changes) call = call.substr(0, call.find(" table="));
        EXPECT_EQ(changes, c.changes);

        const store::ObservedState observed = h.Observed.Snapshot();
        ASSERT_EQ(observed.Interfaces.size(), 1u);
        const store::ObservedInterface& r = observed.Interfaces.at("site");
        const store::PolicyPlan plan = h.Plan.Snapshot().Plans.at("site");
        EXPECT_EQ(r.IfName, "site");
        EXPECT_EQ(r.TableID, plan.TableID);
        EXPECT_EQ(r.SourceInterface, "wan");
        EXPECT_EQ(r.LinkUp, c.linkUp);
        EXPECT_EQ(r.WGHealthy, c.linkUp);
        EXPECT_EQ(r.RuleOK, c.ruleOK);
        EXPECT_EQ(r.DefaultRouteOK, c.defaultRouteOK);
        EXPECT_EQ(r.PeerRoutesOK, c.peerRoutesOK);
        EXPECT_EQ(r.FirewallOK, c.firewallOK);
        EXPECT_EQ(r.LastError, c.lastError);
    }
}

// The routes are measured over the peers BFD does not report down; the record over all peers.
TEST_F(HealthCheckTest, RoutesAreCheckedForThePeersBFDHasUp) {
    Answers answers;
    answers.bfdDownPeers = {{"wg0", {"hub"}}};
    dp = std::make_unique<RecordingDataPlane>(answers);
    run("site", checkedSpec());
    EXPECT_FALSE(verifier().checkInterface("site"));
    std::vector<std::string> routeChecks;
    for (const std::string& call : dp->calls())
        if (call.starts_with("verify-routes ")) routeChecks.push_back(call);
    EXPECT_EQ(routeChecks, (std::vector<std::string>{"verify-routes wg0 peers=lan",
                                                     "verify-routes wg0 peers=hub,lan"}));
}

TEST_F(HealthCheckTest, InterfaceNoLongerRunningIsLeftAlone) {
    EXPECT_FALSE(verifier().checkInterface("site"));
    EXPECT_TRUE(dp->calls().empty());
    EXPECT_EQ(h.Observed.Snapshot().Gen, 0u);
    EXPECT_TRUE(h.Plan.Snapshot().Plans.empty());
}

// The loop writes nothing while nothing runs, and is alive all that time: the interface that
// starts running afterwards is checked and recorded by the same loop.
TEST_F(HealthCheckTest, LoopWritesNothingWhileNothingRuns) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    startHealthVerifier(ctx, h.Running, h.Plan, h.Observed, 20ms, tasks, dp->dataPlane());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.Observed.Snapshot().Gen, 0u);
    EXPECT_EQ(h.Plan.Snapshot().Gen, 0u);
    EXPECT_EQ(dp->calls(), std::vector<std::string>{"watch-kernel"});

    run("site", checkedSpec());
    auto [waitCtx, release] = runtime::WithTimeout(ctx, 5s);
    auto [observed, err] = h.Observed.WaitUntil(
        waitCtx, [](const store::ObservedState& s) { return s.Interfaces.contains("site"); });
    release();
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    ASSERT_FALSE(err) << "the loop never checked the running interface: " << err.message();
    EXPECT_TRUE(dp->changes().empty());
}

}  // namespace
}  // namespace vantra::reconcile
