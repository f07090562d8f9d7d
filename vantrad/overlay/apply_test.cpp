// Whole overlay interfaces brought up and taken away in the test's own namespaces, with
// wireguard-go, iptables and the uplink of overlay_env.h.
#include "overlay/apply.h"

#include <gtest/gtest.h>

#include "net/testing/monitor.h"
#include "overlay/policy_plan_builder.h"
#include "overlay/verify.h"
#include "overlay/verify_policy.h"
#include "overlay/testing/overlay_env.h"

namespace vantra::overlay {
namespace {

// Each test gets the overlay spec for wg0 from the environment and a plan built for it.
class ApplyTest : public testing::OverlayTest {
  protected:
    void SetUp() override {
        OverlayTest::SetUp();
        spec = overlay("wg0");
        // The empty map means no other interface's numbers are taken, so the plan holds the first
        // values of each range.
        auto planBuilt = BuildPolicyPlan("wg0", spec, {});
        ASSERT_TRUE(planBuilt) << planBuilt.error().message();
        plan = *planBuilt;
    }
    // The routes in the plan's own table, the one that holds the copied default route.
    std::string table() const {
        return output({"ip", "route", "show", "table", std::to_string(plan.TableID)});
    }

    specs::InterfaceSpec spec;
    store::PolicyPlan plan;
};

TEST_F(ApplyTest, FirstApplyCreatesEverythingSecondChangesNothing) {
    orso::Error err = ApplyWithPlan(bus, spec, &plan);
    ASSERT_FALSE(err) << err.message();

    EXPECT_NE(output({"ip", "-br", "link", "show", "wg0"}).find("UP"), std::string::npos);
    EXPECT_NE(output({"ip", "-4", "addr", "show", "wg0"}).find("inet 10.9.0.1/24 brd 10.9.0.255"),
              std::string::npos);
    // Eight is the number of hooks that ensureWGFirewall installs for one interface.
    EXPECT_EQ(firewallRulesOf("wg0").size(), 8u);
    EXPECT_TRUE(VerifyWG(spec));
    const std::string dump = output({"wg", "show", "wg0", "dump"});
    EXPECT_NE(dump.find(spec.Peers["hub"].PublicKey), std::string::npos) << dump;
    // wg prints the device's fwmark in hex, so the plan's mark is formatted with %#x to be found
    // in the dump.
    EXPECT_NE(dump.find(orso::format("%#x", plan.FWMark)), std::string::npos) << dump;
    EXPECT_TRUE(VerifyPeerRoutes("wg0", spec.Peers));
    EXPECT_NE(output({"ip", "route", "show"}).find("10.20.0.0/16 dev wg0 metric 20"),
              std::string::npos);
    PolicyStatus policy = VerifyPolicy(plan);
    EXPECT_TRUE(policy.rule);
    EXPECT_TRUE(policy.table_default);
    // The table's default route is copied from the uplink wan0 of the test environment, gateway
    // 198.51.100.1.
    EXPECT_NE(table().find("default via 198.51.100.1 dev wan0"), std::string::npos) << table();

    const auto rules = firewallRulesOf("wg0");
    const std::string wgBefore = output({"wg", "show", "wg0", "dump"});
    // The monitor starts only after the first apply, so any netlink event it sees comes from the
    // second one.
    net::testing::NetlinkMonitor monitor;
    err = ApplyWithPlan(bus, spec, &plan);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(monitor.Drain().empty()) << "the second apply changed the kernel";
    EXPECT_EQ(firewallRulesOf("wg0"), rules);
    EXPECT_EQ(output({"wg", "show", "wg0", "dump"}), wgBefore);
}

// The link steps take any link of the name; a WireGuard step then fails on a link that is not one.
TEST_F(ApplyTest, ExistingLinkOfTheNameIsReused) {
    // A veth named wg0 exists before the apply, so the link steps accept it and configureWG is the
    // first to fail.
    Run({"ip", "link", "add", "wg0", "type", "veth", "peer", "name", "wg0p"});
    orso::Error err = ApplyWithPlan(bus, spec, &plan);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("configureWG: ")) << err.message();
    EXPECT_NE(output({"ip", "-d", "link", "show", "wg0"}).find("veth"), std::string::npos);
    EXPECT_NE(output({"ip", "-br", "link", "show", "wg0"}).find("UP"), std::string::npos);
    // Addresses and firewall hooks from the earlier steps stay on the veth after the failure.
    EXPECT_NE(output({"ip", "-4", "addr", "show", "wg0"}).find("10.9.0.1/24"), std::string::npos);
    EXPECT_EQ(firewallRulesOf("wg0").size(), 8u);
}

TEST_F(ApplyTest, BadAddressStopsAtTheAddressStepAndEarlierStepsStay) {
    // The good address comes first, so it is assigned before the bad one stops the step.
    spec.Addresses = {"10.9.0.1/24", "x"};
    orso::Error err = ApplyWithPlan(bus, spec, &plan);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("assignAddrs: bad address \"x\": ")) << err.message();
    EXPECT_TRUE(linkExists("wg0"));
    EXPECT_EQ(firewallRulesOf("wg0").size(), 8u);
    EXPECT_NE(output({"ip", "-4", "addr", "show", "wg0"}).find("10.9.0.1/24"), std::string::npos);
    // An empty peer list shows that configureWG never ran.
    EXPECT_EQ(output({"wg", "show", "wg0", "peers"}), "") << "configureWG did not run";
}

TEST_F(ApplyTest, SourceInterfaceWithoutDefaultRouteCreatesNoLink) {
    // Without a default route on the uplink, policy routing fails first, so neither a link nor
    // firewall hooks are made.
    Run({"ip", "route", "del", "default"});
    orso::Error err = ApplyWithPlan(bus, spec, &plan);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("policy routing: ")) << err.message();
    EXPECT_FALSE(linkExists("wg0"));
    EXPECT_TRUE(firewallRulesOf("wg0").empty());
}

// Without a source interface there is no policy routing: no rule, no table, no mark.
TEST_F(ApplyTest, NoSourceInterfaceNoPolicyRouting) {
    // With the source interface cleared the plan is rebuilt, so the test checks the plan that
    // matches the spec.
    spec.SourceInterface.clear();
    auto planBuilt = BuildPolicyPlan("wg0", spec, {});
    ASSERT_TRUE(planBuilt) << planBuilt.error().message();
    plan = *planBuilt;
    const std::string rulesBefore = output({"ip", "rule", "show"});
    orso::Error err = ApplyWithPlan(bus, spec, &plan);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(VerifyWG(spec));
    EXPECT_EQ(output({"ip", "rule", "show"}), rulesBefore);
    // Zero served calls means the bus was never asked to resolve a source interface.
    EXPECT_EQ(bridge->served(), 0) << "nobody asked where the uplink is";
}

TEST_F(ApplyTest, DestroyRemovesWhatApplyMade) {
    // Snapshots of the rules and the main table are taken before the apply so the destroy can be
    // compared against them.
    const std::string rulesBefore = output({"ip", "rule", "show"});
    const std::string mainBefore = output({"ip", "route", "show"});
    ASSERT_FALSE(ApplyWithPlan(bus, spec, &plan));
    DestroyWithPlan(bus, spec, &plan);
    EXPECT_FALSE(linkExists("wg0"));
    EXPECT_TRUE(firewallRulesOf("wg0").empty());
    EXPECT_EQ(table(), "");
    EXPECT_EQ(output({"ip", "rule", "show"}), rulesBefore);
    EXPECT_EQ(output({"ip", "route", "show"}), mainBefore);
}

// Destroying an interface that was never applied must change neither netlink state nor iptables,
// with or without a plan.
TEST_F(ApplyTest, DestroyOfMissingInterfaceIsSilent) {
    const std::string rulesBefore = output({"iptables", "-w", "-S"});
    net::testing::NetlinkMonitor monitor;
    DestroyWithPlan(bus, spec, &plan);
    DestroyWithPlan(bus, spec, nullptr);
    EXPECT_TRUE(monitor.Drain().empty());
    EXPECT_EQ(output({"iptables", "-w", "-S"}), rulesBefore);
}

}  // namespace
}  // namespace vantra::overlay
