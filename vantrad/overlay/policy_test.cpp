// Policy routing against the kernel, in a namespace of the test's own: an uplink veth "wan0" with
// a main-table default route, and a bridge (real unix socket) that says which device carries the
// logical interface "wan".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ubus_bridge/testing/fake_bridge.h"
#include "net/testing/monitor.h"
#include "net/link.h"
#include "overlay/policy_plan.h"
#include "overlay/policy_plan_builder.h"
#include "net/policy_routes.h"
#include "net/policy_rules.h"
#include "net/route.h"
#include "net/rule.h"
#include "net/logical_interface.h"
#include "overlay/verify_policy.h"
#include "net/testing/netns.h"
#include "orso/process.h"
#include "orso/testing/log_capture.h"

namespace vantra::overlay {
namespace {

using ubus_bridge::testing::reply;

// The bridge's single answer for "wan": up, with l3_device wan0, as one newline-ended JSON line.
constexpr const char* wanStatus = R"({"result":{"up":true,"l3_device":"wan0","proto":"static"}})"
                                  "\n";

// Each test runs in a fresh namespace with the wan0 uplink and a plan built for a wg0 spec whose
// source interface is "wan".
class PolicyTest : public net::testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A failed addUplink stops SetUp here, before wan0 would be looked up.
        ASSERT_NO_FATAL_FAILURE(addUplink());
        auto wanFound = net::LinkByName("wan0");
        ASSERT_TRUE(wanFound) << wanFound.error().message();
        wan = *wanFound;

        spec.Name = "wg0";
        spec.SourceInterface = "wan";
        // The plan is built once per test and passed by pointer to prepare and cleanup;
        // VerifyPolicy reads it too.
        auto planBuilt = BuildPolicyPlan("wg0", spec, {});
        ASSERT_TRUE(planBuilt) << planBuilt.error().message();
        plan = *planBuilt;
    }

    void addMainDefault() {
        // The gateway, source, metric and protocol set here are what the mirrored copy must carry
        // into table 138 in the first test.
        Run({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "wan0", "src",
             "198.51.100.2", "metric", "10", "proto", "static"});
    }
    // An error listing rules records a non-fatal failure and yields an empty list.
    static std::vector<net::Rule> rulesOfMark(uint32_t mark) {
        auto all = net::RuleList();
        EXPECT_TRUE(all) << all.error().message();
        std::vector<net::Rule> out;
        if (!all) return out;
        for (const net::Rule& r : *all)
            if (r.mark == mark) out.push_back(r);
        return out;
    }
    static std::vector<net::Route> table(uint32_t t) {
        auto out = net::RouteList(t, 0);
        EXPECT_TRUE(out) << out.error().message();
        // An error listing the table records a non-fatal failure and yields no routes.
        return out ? *std::move(out) : std::vector<net::Route>{};
    }
    orso::Result<policyContext> prepare() {
        // Queues the wan status so that resolving "wan" during the call finds wan0.
        bridge_.serve(reply(wanStatus));
        return preparePolicyRouting(bus_, spec, &plan);
    }
    void cleanup() {
        bridge_.serve(reply(wanStatus));
        cleanupPolicyRouting(bus_, spec, &plan);
    }

    net::Link wan;
    specs::InterfaceSpec spec;
    store::PolicyPlan plan;
    ubus_bridge::testing::FakeBridge bridge_;
    // bus_ is built from bridge_.path(), so bridge_ must stay declared above it: members are
    // initialised in declaration order.
    const ubus_bridge::BridgeClient bus_ = ubus_bridge::NewClient(bridge_.path());
};

// One prepare resolves wan to wan0, installs a single fwmark rule and fills table 138 with a copy
// of the main default plus an unreachable default. A second prepare changes nothing, and cleanup
// removes the rule and the table's routes but leaves the main table alone.
TEST_F(PolicyTest, PrepareInstallsOnceAndCleanupRemoves) {
    addMainDefault();
    orso::testing::LogCapture capture;
    auto ctx = prepare();
    ASSERT_TRUE(ctx) << ctx.error().message();
    const std::string log = capture.all();
    EXPECT_NE(log.find("policy routing: source_if=wan resolved to device=wan0"), std::string::npos)
        << log;
    EXPECT_NE(log.find("policy routing: mirrored default default dev=" + std::to_string(wan.index) +
                       " gw=198.51.100.1 table=254 prio=10 via wan0 into table=138 for "
                       "source_if=wan"),
              std::string::npos)
        << log;
    EXPECT_EQ(ctx->fwMark, 0x1CB);

    std::vector<net::Rule> rules = rulesOfMark(0x1CB);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].family, AF_INET);
    EXPECT_EQ(rules[0].table, 138u);
    EXPECT_EQ(rules[0].priority, 87u);
    // The full mask means the rule matches only this exact mark value.
    EXPECT_EQ(rules[0].mask, 0xFFFFFFFFu);

    // The copy is listed first, then the unreachable default at metric 32767, which marked packets
    // reach when they match no other route in the table.
    std::vector<net::Route> routes = table(138);
    ASSERT_EQ(routes.size(), 2u) << net::summarizeRoutes(routes);
    const net::Route& copy = routes[0];
    EXPECT_TRUE(net::isDefaultRoute(copy));
    // The copy keeps the interface, gateway, source, metric and protocol of the route
    // addMainDefault put in the main table.
    EXPECT_EQ(copy.link_index, wan.index);
    ASSERT_TRUE(copy.gateway);
    EXPECT_EQ(copy.gateway->String(), "198.51.100.1");
    ASSERT_TRUE(copy.prefsrc);
    EXPECT_EQ(copy.prefsrc->String(), "198.51.100.2");
    EXPECT_EQ(copy.priority, 10u);
    EXPECT_EQ(copy.protocol, RTPROT_STATIC);
    EXPECT_EQ(copy.scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(copy.type, RTN_UNICAST);
    const net::Route& unreachable = routes[1];
    EXPECT_TRUE(net::isDefaultRoute(unreachable));
    EXPECT_EQ(unreachable.family, AF_INET);
    EXPECT_EQ(unreachable.type, RTN_UNREACHABLE);
    EXPECT_EQ(unreachable.priority, 32767u);
    EXPECT_EQ(unreachable.link_index, 0);
    EXPECT_FALSE(unreachable.gateway);
    // Both checks hold here only because of the copy, since VerifyPolicy does not count the
    // unreachable default as usable.
    PolicyStatus status = VerifyPolicy(plan);
    EXPECT_TRUE(status.rule);
    EXPECT_TRUE(status.table_default);

    // A second pass changes nothing in the kernel.
    net::testing::NetlinkMonitor monitor;
    ASSERT_TRUE(prepare());
    // Any event drained is a kernel change made by the second pass; its type and family are named
    // in the failure.
    for (const auto& ev : monitor.Drain())
        ADD_FAILURE() << "event " << ev.type << " family " << ev.family;
    EXPECT_EQ(rulesOfMark(0x1CB).size(), 1u);
    EXPECT_EQ(table(138).size(), 2u);

    cleanup();
    EXPECT_TRUE(rulesOfMark(0x1CB).empty());
    EXPECT_TRUE(table(138).empty()) << net::summarizeRoutes(table(138));
    // Cleanup touches only table 138; the main table keeps the default from addMainDefault and the
    // uplink's other route.
    EXPECT_EQ(table(RT_TABLE_MAIN).size(), 2u) << "the main table is left alone";
}

// A rule with the mark but another table, another priority or both is replaced, leaving one rule
// with table 138 and priority 87. Removing it after each case lets the next case start with no
// rule.
TEST_F(PolicyTest, RuleOfTheMarkWithAnotherTableOrPriorityIsReplaced) {
    const std::vector<std::vector<std::string>> stale = {
        {"table", "120", "priority", "87"},
        {"table", "138", "priority", "70"},
        {"table", "120", "priority", "70"},
    };
    for (const auto& args : stale) {
        std::vector<std::string> cmd = {"ip", "rule", "add", "fwmark", "0x1cb"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        Run(cmd);
        // ensureFwMarkRule returns an error that is false on success.
        ASSERT_FALSE(net::ensureFwMarkRule(0x1CB, 138, 87, 0xFFFFFFFF));
        std::vector<net::Rule> rules = rulesOfMark(0x1CB);
        ASSERT_EQ(rules.size(), 1u) << args[1] << " " << args[3];
        EXPECT_EQ(rules[0].table, 138u);
        EXPECT_EQ(rules[0].priority, 87u);
        net::removeFwMarkRule(0x1CB, 138, 87, 0xFFFFFFFF);
        EXPECT_TRUE(rulesOfMark(0x1CB).empty());
    }
}

// A rule that already matches mark, table, priority and full mask causes no netlink event, so it
// is neither deleted nor added again.
TEST_F(PolicyTest, IdenticalRuleIsLeftUntouched) {
    Run({"ip", "rule", "add", "fwmark", "0x1cb", "table", "138", "priority", "87"});
    net::testing::NetlinkMonitor monitor;
    ASSERT_FALSE(net::ensureFwMarkRule(0x1CB, 138, 87, 0xFFFFFFFF));
    EXPECT_TRUE(monitor.Drain().empty());
    EXPECT_EQ(rulesOfMark(0x1CB).size(), 1u);
}

// The 0xfff mask makes the existing rule a different one: it stays beside the new rule, and the
// list comes in priority order, 70 before 87.
TEST_F(PolicyTest, RuleWithAnotherMaskIsNotTheSame) {
    Run({"ip", "rule", "add", "fwmark", "0x1cb/0xfff", "table", "120", "priority", "70"});
    ASSERT_FALSE(net::ensureFwMarkRule(0x1CB, 138, 87, 0xFFFFFFFF));
    std::vector<net::Rule> rules = rulesOfMark(0x1CB);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].priority, 70u);
    EXPECT_EQ(rules[0].mask, 0xFFFu);
    EXPECT_EQ(rules[0].table, 120u);
    EXPECT_EQ(rules[1].priority, 87u);
    EXPECT_EQ(rules[1].table, 138u);
}

// With only a non-default route via wan0, prepare fails with an error and logs the main table's
// routes, and installs neither the rule nor any route in table 138.
TEST_F(PolicyTest, NoDefaultRouteFailsBeforeAnyRule) {
    Run({"ip", "route", "add", "203.0.113.0/24", "via", "198.51.100.1", "dev", "wan0"});
    orso::testing::LogCapture capture;
    const orso::Error err = prepare().error();
    const std::string log = capture.all();
    EXPECT_EQ(err.message(), "policy route: no default route in main table for source_if=wan");
    EXPECT_NE(log.find("policy routing: no default route found for link=wan0 idx=" +
                       std::to_string(wan.index) + "; main routes: ["),
              std::string::npos)
        << log;
    // The route was added without a metric, so it is logged with prio=0.
    EXPECT_NE(log.find("203.0.113.0/24 dev=" + std::to_string(wan.index) +
                       " gw=198.51.100.1 table=254 prio=0"),
              std::string::npos)
        << log;
    EXPECT_TRUE(rulesOfMark(0x1CB).empty());
    EXPECT_TRUE(table(138).empty());
}

TEST_F(PolicyTest, IPv6OnlyDefaultIsMirrored) {
    // nodad makes the address usable at once, without waiting for duplicate address detection.
    Run({"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "wan0", "nodad"});
    Run({"ip", "-6", "route", "add", "default", "via", "2001:db8::1", "dev", "wan0", "metric",
         "5"});
    // With only an IPv6 default, table 138 gets the IPv6 copy at metric 5, while IPv4 still gets
    // its unreachable default; cleanup clears both families.
    ASSERT_TRUE(prepare());
    std::vector<net::Route> routes = table(138);
    ASSERT_EQ(routes.size(), 2u) << net::summarizeRoutes(routes);
    // The kernel lists IPv4 first.
    EXPECT_EQ(routes[0].family, AF_INET);
    EXPECT_EQ(routes[0].type, RTN_UNREACHABLE);
    EXPECT_EQ(routes[1].family, AF_INET6);
    EXPECT_EQ(net::routeString(routes[1]),
              "default dev=" + std::to_string(wan.index) + " gw=2001:db8::1 table=138 prio=5");
    cleanup();
    EXPECT_TRUE(table(138).empty()) << net::summarizeRoutes(table(138));
}

// linkBySourceIF tries the name the bridge gives and falls back to a link named like the source
// interface. The last two calls give errors that name what was resolved.
TEST_F(PolicyTest, SourceInterfaceDevices) {
    addMainDefault();
    struct Case {
        std::string source, answer, log;
    };
    // In the second case the log names "eth0.2", so the "device" field is tried before
    // "l3_device".
    const Case cases[] = {
        // No bridge answer: the name itself is the device.
        {"wan0", "{\"result\":null,\"error\":4}\n",
         "policy routing: ubus resolve for source_if=wan0 failed: ubus error: 4 (using wan0)"},
        // A device without link: the link named like the source interface.
        {"wan0",
         R"({"result":{"device":"eth0.2","l3_device":"pppoe-wan"}})"
         "\n",
         "policy routing: resolved device \"eth0.2\" not found, falling back to \"wan0\""},
    };
    for (const Case& c : cases) {
        bridge_.serve(reply(c.answer));
        orso::testing::LogCapture capture;
        auto found = net::linkBySourceIF(bus_, c.source);
        ASSERT_TRUE(found) << found.error().message();
        const std::string log = capture.all();
        EXPECT_EQ(found->link.index, wan.index);
        EXPECT_EQ(found->device, "wan0");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }

    bridge_.serve(reply(R"({"result":{"device":"eth0.2"}})"
                        "\n"));
    EXPECT_EQ(net::linkBySourceIF(bus_, "wan").error().message(),
              "lookup source_if \"wan\" (resolved=\"eth0.2\"): no such device");
    bridge_.serve(reply(R"({"result":{}})"
                        "\n"));
    // An empty result leaves the name "wan" itself as the resolved one, and the bridge's complaint
    // is added to the error.
    EXPECT_EQ(net::linkBySourceIF(bus_, "wan").error().message(),
              "lookup source_if \"wan\" (resolved=\"wan\"): no such device (ubus resolve: ubus "
              "status missing device)");
}

// When the source interface resolves to a link that does not exist, cleanup removes the rule but
// leaves the table's routes. A proper cleanup then removes them, and a further one finds nothing
// and logs no default route cleanup.
TEST_F(PolicyTest, CleanupLeavesRoutesWhenNoLinkAndIsQuietWhenGone) {
    addMainDefault();
    ASSERT_TRUE(prepare());

    // The source interface resolves to no link: the routes stay, the rule goes.
    bridge_.serve(reply(R"({"result":{"l3_device":"gone0"}})"
                        "\n"));
    cleanupPolicyRouting(bus_, spec, &plan);
    EXPECT_EQ(table(138).size(), 2u);
    EXPECT_TRUE(rulesOfMark(0x1CB).empty());

    cleanup();
    EXPECT_TRUE(table(138).empty());
    orso::testing::LogCapture capture;
    cleanup();
    const std::string log = capture.all();
    EXPECT_EQ(log.find("cleanup default route"), std::string::npos) << log;
}

// With no source interface and a null plan, prepare succeeds with no mark, and neither call causes
// a single netlink event.
TEST_F(PolicyTest, WithoutSourceInterfaceNothingIsInstalled) {
    addMainDefault();
    spec.SourceInterface.clear();
    net::testing::NetlinkMonitor monitor;
    auto ctx = preparePolicyRouting(bus_, spec, nullptr);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_FALSE(ctx->fwMark);
    cleanupPolicyRouting(bus_, spec, nullptr);
    EXPECT_TRUE(monitor.Drain().empty());
}

}  // namespace
}  // namespace vantra::overlay
