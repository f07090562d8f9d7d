// The shutdown clean-up over interfaces applied in the test's own namespaces.
#include "reconcile/applied.h"

#include <gtest/gtest.h>

#include "bfd/bfd.h"
#include "overlay/apply.h"
#include "overlay/policy_plan_builder.h"
#include "orso/testing/log_capture.h"
#include "overlay/testing/overlay_env.h"
#include "store/init.h"

namespace vantra::reconcile {
namespace {

// The fixture adds fresh store handles, a BFD supervisor and a snapshot of the policy rules taken
// before anything is applied, so each test can check that clean-up restores that baseline.
class AppliedTest : public overlay::testing::OverlayTest {
  protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // Taken before any interface exists; RemovesEveryRunningInterface… compares the rules
        // after clean-up against this text.
        rulesBefore = output({"ip", "rule", "show"});
        auto made = store::InitAll();
        ASSERT_TRUE(made) << made.error().message();
        h = *made;
    }
    // Applies spec and records it as running, with plan when one is given.
    void running(const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
        orso::Error err = overlay::ApplyWithPlan(bus, spec, plan);
        ASSERT_FALSE(err) << err.message();
        // Update returns a pair whose second member is the error; EXPECT_FALSE on it asserts that
        // the running record was stored.
        EXPECT_FALSE(h.Running.Update([&](store::RunningState& s) {
            s.Networks.Interfaces[spec.Name] = spec;
            return orso::Error();
        }).second);
        if (!plan) return;
        // The plan is stored under the interface's name, the key that clean-up uses to find it.
        EXPECT_FALSE(h.Plan.Update([&](store::PlanState& s) {
            s.Plans[spec.Name] = *plan;
            return orso::Error();
        }).second);
    }

    std::string rulesBefore;
    store::Handles h;
    bfd::Supervisor bfd;
};

// With nothing recorded as running, clean-up must log nothing at all.
TEST_F(AppliedTest, EmptyRunningStateDoesNothing) {
    orso::testing::LogCapture capture;
    reconcile::CleanupApplied(h.Running, h.Plan, bfd, bus);
    EXPECT_EQ(capture.all(), "");
}

TEST_F(AppliedTest, RemovesEveryRunningInterfaceWithItsPlanOrComputedNumbers) {
    specs::InterfaceSpec wg0 = overlay("wg0", 10);
    specs::InterfaceSpec wg1 = overlay("wg1", 11);
    auto plan0Built = overlay::BuildPolicyPlan("wg0", wg0, {});
    ASSERT_TRUE(plan0Built) << plan0Built.error().message();
    store::PolicyPlan plan0 = *plan0Built;
    // The interface is applied with this shifted table, so only the stored plan names the table
    // that was actually used; wg1 has no stored plan and is removed with computed numbers.
    plan0.TableID += 7;  // stored numbers, not computed ones, must be the ones removed
    running(wg0, &plan0);
    running(wg1, nullptr);
    // BFD is started only for wg0, so the later Status check shows that clean-up stopped it.
    bfd.EnsureBFDPeers("wg0", wg0);
    ASSERT_TRUE(bfd.Status().contains("wg0"));

    orso::testing::LogCapture capture;
    reconcile::CleanupApplied(h.Running, h.Plan, bfd, bus);
    const std::string log = capture.all();
    EXPECT_NE(log.find("wireguard destroyed: iface=wg0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("wireguard destroyed: iface=wg1\n"), std::string::npos) << log;
    EXPECT_FALSE(bfd.Status().contains("wg0"));
    for (const char* name : {"wg0", "wg1"}) {
        EXPECT_FALSE(linkExists(name));
        EXPECT_TRUE(firewallRulesOf(name).empty());
    }
    // After both interfaces are destroyed, the policy rules must read exactly as they did before
    // the test.
    EXPECT_EQ(output({"ip", "rule", "show"}), rulesBefore);
    EXPECT_EQ(output({"ip", "route", "show", "table", "all"}).find("198.51.100.1 dev wan0 table"),
              std::string::npos)
        << output({"ip", "route", "show", "table", "all"});
}

}  // namespace
}  // namespace vantra::reconcile
