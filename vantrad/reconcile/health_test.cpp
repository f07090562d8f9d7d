// The health verifier against the kernel and the real BFD in the test's own namespaces.
#include "health.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "bfd/bfd.h"
#include "overlay/apply.h"
#include "interface_lock.h"
#include "overlay/policy_plan_builder.h"
#include "overlay/verify.h"
#include "orso/testing/log_capture.h"
#include "reconcile/orchestrator.h"
#include "reconcile_env.h"
#include "specs/json.h"

namespace vantra::reconcile {
namespace {

using namespace std::chrono_literals;

// The interface's hooks into the vpn zone as `iptables -S` lists them, with their tables.
constexpr std::pair<const char*, const char*> kHooks[] = {
    {"raw", "-A PREROUTING -i wg0 -j zone_vpn_helper"},
    {"nat", "-A PREROUTING -i wg0 -j zone_vpn_prerouting"},
    {"nat", "-A POSTROUTING -o wg0 -j zone_vpn_postrouting"},
    {"filter", "-A INPUT -i wg0 -j zone_vpn_input"},
    {"filter", "-A FORWARD -i wg0 -j zone_vpn_forward"},
    {"filter", "-A OUTPUT -o wg0 -j zone_vpn_output"},
    {"filter", "-A zone_vpn_dest_ACCEPT -o wg0 -j ACCEPT"},
    {"filter", "-A zone_vpn_src_ACCEPT -i wg0 -m conntrack --ctstate NEW,UNTRACKED -j ACCEPT"},
};

class HealthTest : public testing::ReconcileTest {
  protected:
    // Applies the interfaces as the orchestrator does, then forgets the calls it made.
    void applied(const specs::Interfaces& interfaces) {
        setDesired(interfaces);
        ASSERT_TRUE(newOrchestrator(h.Desired, h.Running, h.Plan, h.Observed, kernelDataPlane())
                        ->reconcileAll());
        ASSERT_EQ(h.Running.Snapshot().Networks.Interfaces.size(), interfaces.size());
    }
    healthVerifier verifier() {
        return healthVerifier(h.Running, h.Plan, h.Observed, 100ms, recorded());
    }
    store::ObservedInterface record(const std::string& key) {
        return h.Observed.Snapshot().Interfaces.at(key);
    }
    static bool hasRoute(const std::string& prefix) {
        return output({"ip", "route", "show", prefix}).find("dev wg0") != std::string::npos;
    }
    // Deletes a hook as listed: "-A CHAIN ARGS" becomes "iptables -t TABLE -D CHAIN ARGS".
    static void deleteHook(const std::pair<const char*, const char*>& hook) {
        std::vector<std::string> argv{"iptables", "-w", "-t", hook.first};
        std::istringstream words(hook.second);
        for (std::string w; words >> w;) argv.push_back(argv.size() == 4 ? "-D" : w);
        Run(argv);
    }

    runtime::Context background;
};

// Nothing written proves nothing unless the verifier ran: the interface that starts running
// afterwards must be checked, repaired and recorded by the same loop.
TEST_F(HealthTest, NoRunningInterfacesWritesNothing) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    startHealthVerifier(ctx, h.Running, h.Plan, h.Observed, 20ms, tasks, recorded());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.Observed.Snapshot().Gen, 0u);
    EXPECT_TRUE(calls().empty());

    auto [_, runErr] = h.Running.Update([&](store::RunningState& s) {
        s.Networks.Interfaces["wg0"] = overlay("wg0", 10);
        return orso::Error();
    });
    ASSERT_FALSE(runErr) << runErr.message();
    auto [waitCtx, release] = runtime::WithTimeout(ctx, 5s);
    auto [observed, err] = h.Observed.WaitUntil(
        waitCtx, [](const store::ObservedState& s) { return s.Interfaces.contains("wg0"); });
    release();
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    ASSERT_FALSE(err) << "the verifier never ran: " << err.message();
    EXPECT_EQ(calls(), std::vector<std::string>{"apply wg0"});
}

TEST_F(HealthTest, HealthyInterfaceRecordedWithoutError) {
    applied({{"wg0", overlay("wg0", 10)}});
    const store::ObservedState before = h.Observed.Snapshot();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    runtime::TaskGroup tasks;
    startHealthVerifier(ctx, h.Running, h.Plan, h.Observed, 100ms, tasks, recorded());
    auto [after, err] = h.Observed.WaitUntil(
        ctx, [&](const store::ObservedState& s) { return s.Gen > before.Gen; });
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    ASSERT_FALSE(err);

    const store::ObservedInterface r = after.Interfaces.at("wg0");
    EXPECT_TRUE(r.LinkUp && r.WGHealthy && r.RuleOK && r.DefaultRouteOK && r.PeerRoutesOK &&
                r.FirewallOK)
        << specs::Json(r).dump();
    EXPECT_GT(r.LastProbe, before.Interfaces.at("wg0").LastProbe);
    EXPECT_FALSE(specs::Json(r).contains("last_error")) << specs::Json(r).dump();
    EXPECT_TRUE(calls().empty()) << "nothing was repaired";
}

TEST_F(HealthTest, DeletedDeviceIsAppliedAgain) {
    applied({{"wg0", overlay("wg0", 10)}});
    Run({"ip", "link", "del", "wg0"});
    orso::testing::LogCapture capture;
    verifier().checkAll(background);
    const std::string log = capture.all();

    EXPECT_EQ(calls(), std::vector<std::string>{"apply wg0"});
    // BFD moved to the new device.
    EXPECT_NE(log.find("bfd start: if=wg0 peer=hub local=10.10.0.1 remote=10.10.0.2"),
              std::string::npos)
        << log;
    EXPECT_TRUE(overlay::VerifyWG(h.Running.Snapshot().Networks.Interfaces.at("wg0")));
    const store::ObservedInterface r = record("wg0");
    EXPECT_FALSE(r.LinkUp) << "measured before the repair";
    EXPECT_FALSE(r.WGHealthy);
    EXPECT_TRUE(r.RuleOK);
    EXPECT_TRUE(r.DefaultRouteOK);
    EXPECT_TRUE(r.PeerRoutesOK) << "measured after the repair";
    EXPECT_TRUE(r.FirewallOK) << "the hooks name the interface, not its device";
    EXPECT_EQ(r.LastError, "");
}

TEST_F(HealthTest, DeletedFirewallHookIsAddedAgain) {
    applied({{"wg0", overlay("wg0", 10)}});
    const std::vector<std::string> hooks = firewallRulesOf("wg0");
    ASSERT_EQ(hooks.size(), std::size(kHooks));
    for (const auto& hook : kHooks) {
        const size_t applies = calls().size();
        deleteHook(hook);
        ASSERT_EQ(firewallRulesOf("wg0").size(), hooks.size() - 1) << hook.second;
        verifier().checkAll(background);
        EXPECT_EQ(firewallRulesOf("wg0"), hooks) << hook.second;
        const store::ObservedInterface r = record("wg0");
        EXPECT_FALSE(r.FirewallOK) << "measured before the repair: " << hook.second;
        EXPECT_EQ(r.LastError, "") << hook.second;
        // Peer routes are left out: this loop outlasts BFD's start-up grace for the silent test
        // peer, whose routes are withdrawn meanwhile (a pass racing that withdrawal reads them
        // missing); they have tests of their own.
        EXPECT_TRUE(r.LinkUp && r.RuleOK && r.DefaultRouteOK) << hook.second;
        EXPECT_EQ(calls().size(), applies + 1) << hook.second;
        verifier().checkAll(background);
        EXPECT_TRUE(record("wg0").FirewallOK) << hook.second;
        EXPECT_EQ(calls().size(), applies + 1) << "the next pass finds nothing to repair";
    }
    EXPECT_EQ(calls(), std::vector<std::string>(std::size(kHooks), "apply wg0"));
}

TEST_F(HealthTest, FailedRepairRecordsTheApplyError) {
    applied({{"wg0", overlay("wg0", 10)}});
    Run({"ip", "rule", "flush"});  // the policy rule and the main table's rules as well
    Run({"ip", "rule", "add", "from", "all", "lookup", "main", "pref", "32766"});
    Run({"ip", "route", "del", "default"});  // so the policy routing cannot be redone
    verifier().checkAll(background);

    const store::ObservedInterface r = record("wg0");
    EXPECT_TRUE(r.LastError.starts_with("policy routing: ")) << r.LastError;
    EXPECT_FALSE(r.RuleOK);
    EXPECT_TRUE(r.LinkUp) << "the device and the routes were healthy";
}

TEST_F(HealthTest, RemovedPlanIsRebuiltBeforeMeasuring) {
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    applied({{"wg0", wg0}});
    const store::PolicyPlan plan = h.Plan.Snapshot().Plans.at("wg0");
    EXPECT_FALSE(h.Plan.Update([](store::PlanState& s) {
        s.Plans.clear();
        return orso::Error();
    }).second);
    verifier().checkAll(background);
    EXPECT_EQ(h.Plan.Snapshot().Plans.at("wg0"), plan);
    EXPECT_TRUE(record("wg0").RuleOK);
    EXPECT_TRUE(calls().empty());
}

// A pass that waits for an interface while it is torn down leaves it alone.
TEST_F(HealthTest, InterfaceTornDownWhileThePassWaitedIsLeftAlone) {
    applied({{"wg0", overlay("wg0", 10)}});
    const std::uint64_t observedGen = h.Observed.Snapshot().Gen;
    std::thread pass;
    {
        auto busy = LockInterface("wg0");
        pass = std::thread([this] { verifier().checkAll(background); });
        std::this_thread::sleep_for(200ms);  // the pass has read the running section by now
        // What a teardown does while it holds the interface.
        const specs::InterfaceSpec spec = h.Running.Snapshot().Networks.Interfaces.at("wg0");
        bfd->StopBFDInterface("wg0");
        overlay::DestroyWithPlan(bus, spec, &h.Plan.Snapshot().Plans.at("wg0"));
        EXPECT_FALSE(h.Running.Update([](store::RunningState& r) {
            r.Networks.Interfaces.clear();
            return orso::Error();
        }).second);
    }
    pass.join();
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(linkExists("wg0"));
    EXPECT_EQ(h.Observed.Snapshot().Gen, observedGen) << "no record was written";
}

// BFD watches "hub" (10.10.0.2, which never answers) and not "lan" (no host address); "hub"
// goes down after about a second and its network's route is withdrawn. The interface's key
// differs from its device name: BFD is asked about the device.
class HealthBFDTest : public HealthTest {
  protected:
    void SetUp() override {
        HealthTest::SetUp();
        spec = overlay("wg0", 10);
        specs::NetworkPeerSpec lan = overlay("x", 50).Peers["hub"];
        lan.AllowedIPs = {"10.50.0.0/16"};
        spec.Peers["lan"] = lan;
        applied({{"site", spec}});
        ASSERT_TRUE(
            eventually([&] { return bfd->BFDHasDown("wg0") && !hasRoute("10.21.0.0/16"); }));
        ASSERT_TRUE(hasRoute("10.10.0.2"));
        ASSERT_TRUE(hasRoute("10.50.0.0/16"));
    }
    specs::InterfaceSpec spec;
};

TEST_F(HealthBFDTest, RoutesWithdrawnByBFDAreNotRepaired) {
    verifier().checkAll(background);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(hasRoute("10.21.0.0/16"));
    const store::ObservedInterface r = record("site");
    EXPECT_EQ(r.LastError, "");
    EXPECT_TRUE(r.LinkUp);
    EXPECT_FALSE(r.PeerRoutesOK) << "measured over all peers";
}

// A missing hook is no work of BFD's: it is repaired although a peer is down.
TEST_F(HealthBFDTest, MissingHookIsRepairedWhileBFDHasDownPeers) {
    deleteHook(kHooks[3]);
    verifier().checkAll(background);
    EXPECT_EQ(calls(), std::vector<std::string>{"apply wg0"});
    EXPECT_EQ(firewallRulesOf("wg0").size(), std::size(kHooks));
    const store::ObservedInterface r = record("site");
    EXPECT_FALSE(r.FirewallOK);
    EXPECT_EQ(r.LastError, "");
}

TEST_F(HealthBFDTest, LivePeersMissingRoutesAreSuppressedWhileBFDHasDownPeers) {
    Run({"ip", "route", "del", "10.50.0.0/16"});
    verifier().checkAll(background);
    EXPECT_TRUE(calls().empty());
    const store::ObservedInterface r = record("site");
    EXPECT_EQ(r.LastError, bfdSuppressed);
    EXPECT_FALSE(r.LinkUp);
    EXPECT_FALSE(r.WGHealthy);
}

}  // namespace
}  // namespace vantra::reconcile
