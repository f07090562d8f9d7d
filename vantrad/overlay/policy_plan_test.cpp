// Numbers of the policy routing plan, default route selection and the bridge query for a source
// interface's device (over a real unix socket).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ubus_bridge/testing/fake_bridge.h"
#include "overlay/policy_plan.h"
#include "overlay/policy_plan_builder.h"
#include "net/policy_routes.h"
#include "net/logical_interface.h"

namespace vantra::overlay {
namespace {

// The empty text gives the starting value itself, since the loop never runs.
TEST(PolicyPlan, HashName) {
    const std::pair<std::string, uint32_t> cases[] = {
        {"", 0x811C9DC5}, {"a", 0xE40C292C}, {"wan", 0x2BE2E301}, {"wg0", 0xD1D4DDC9}};
    for (const auto& [text, want] : cases) EXPECT_EQ(hashName(text), want) << text;
}

TEST(PolicyPlan, PreferredNumbers) {
    const RoutingPolicyPlanner& p = underlayPlanner();
    // Table: base 101 + hash("wan") 0x2BE2E301 (736289537) % 100 = 37. Mark: base 0x101 +
    // hash("wg0") 0xD1D4DDC9 % 256 = 0xC9, plus one.
    EXPECT_EQ(p.TableIDForSource("wan"), 138);
    EXPECT_EQ(p.MarkForInterface("wg0"), 0x1CB);
    // Tables up to 101 get the base 50. Above it, the priority grows with the table: 200 gives 50
    // + 99.
    const std::pair<int32_t, int32_t> priorities[] = {
        {5, 50}, {100, 50}, {101, 50}, {138, 87}, {200, 149}};
    for (const auto& [table, want] : priorities) EXPECT_EQ(p.RulePriority(table), want) << table;

    // A space of zero or less is one number: the base (plus one for marks).
    PolicyConfig c = underlayPolicyConfig();
    c.TableSpace = 0;
    c.MarkSpace = -3;
    const RoutingPolicyPlanner narrow = NewRoutingPolicyPlanner(c);
    EXPECT_EQ(narrow.TableIDForSource("wan"), 101);
    // The mark space becomes one, so the mark is 0x101 + 0 + 1 = 258.
    EXPECT_EQ(narrow.MarkForInterface("wg0"), 258);
}

TEST(PolicyPlan, AllocateWithinRange) {
    struct Case {
        int32_t preferred, base, space;
        std::set<int32_t> used;
        int32_t want;
    };
    // {200, {200}}: 101 + (200 − 101) % 100 is taken. The next try, 101 + 100 % 100, gives 101.
    const Case cases[] = {
        {138, 101, 100, {}, 138},    {138, 101, 100, {138, 139}, 140},
        {200, 101, 100, {200}, 101}, {199, 101, 100, {199, 200, 101}, 102},
        {513, 257, 256, {}, 257},  // the top preferred mark wraps to the base itself
        {7, 101, 0, {}, 101},        {101, 101, -1, {}, 101},
    };
    for (const Case& c : cases) {
        auto got = AllocateWithinRange(c.preferred, c.base, c.space, c.used);
        ASSERT_TRUE(got) << c.preferred << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.preferred;
    }
    EXPECT_EQ(AllocateWithinRange(102, 101, 2, {101, 102}).error().message(),
              "no free slot in range base=101 space=2");
    // A space of 0 is searched as one slot, and the message shows it as space=1.
    EXPECT_EQ(AllocateWithinRange(101, 101, 0, {101}).error().message(),
              "no free slot in range base=101 space=1");
}

// A stored plan with only a table and a mark, which are the only fields the builder reads from
// other plans.
store::PolicyPlan numbers(int32_t table, int32_t mark) {
    store::PolicyPlan p;
    p.TableID = table;
    p.FWMark = mark;
    return p;
}

specs::InterfaceSpec spec(std::string name, std::string source) {
    specs::InterfaceSpec s;
    s.Name = std::move(name);
    s.SourceInterface = std::move(source);
    return s;
}

TEST(PolicyPlan, BuildFirstInterface) {
    specs::InterfaceSpec wg0 = spec("wg0", "wan");
    wg0.Peers["b"].AllowedIPs = {"10.1.0.0/16", "10.0.0.0/24"};
    wg0.Peers["a"].AllowedIPs = {"10.0.0.0/24"};
    auto planBuilt = BuildPolicyPlan("wg0", wg0, {});
    ASSERT_TRUE(planBuilt) << planBuilt.error().message();
    store::PolicyPlan plan = *planBuilt;
    EXPECT_EQ(plan, (store::PolicyPlan{.Interface = "wg0",
                                       .SourceInterface = "wan",
                                       .TableID = 138,
                                       .FWMark = 0x1CB,
                                       .RulePriority = 87,
                                       // peer "a" first, the repeated CIDR once
                                       .PeerRoutes = {"10.0.0.0/24", "10.1.0.0/16"}}));

    // Its own earlier plan does not push it away from its numbers.
    auto againBuilt = BuildPolicyPlan("wg0", wg0, {{"wg0", plan}});
    ASSERT_TRUE(againBuilt) << againBuilt.error().message();
    store::PolicyPlan again = *againBuilt;
    EXPECT_EQ(again, plan);
}

// wg0 took 138, so wg1's preferred table, also hashed from "wan", moves on to 139, with priority
// 88.
TEST(PolicyPlan, BuildSecondInterfaceOfTheSameSource) {
    auto first = BuildPolicyPlan("wg0", spec("wg0", "wan"), {});
    ASSERT_TRUE(first) << first.error().message();
    auto second = BuildPolicyPlan("wg1", spec("wg1", "wan"), {{"wg0", *first}});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->TableID, 139);
    EXPECT_EQ(second->RulePriority, 88);
    // Its own mark: 0x101 + hash("wg1") 0xD0D4DC36 % 256 = 0x36, plus one.
    EXPECT_EQ(second->FWMark, 0x138);

    // From the top of the range the search wraps to its base.
    std::map<std::string, store::PolicyPlan> plans;
    // Other plans hold tables 138..200. Their marks, 1138..1200, lie outside the mark range, so
    // only the table search wraps.
    for (int32_t t = 138; t <= 200; ++t) plans["o" + std::to_string(t)] = numbers(t, 1000 + t);
    auto wrapped = BuildPolicyPlan("wg1", spec("wg1", "wan"), plans);
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    EXPECT_EQ(wrapped->TableID, 101);
    EXPECT_EQ(wrapped->RulePriority, 50);
}

// The builder accepts an empty source and still hashes the empty name.
TEST(PolicyPlan, BuildWithoutSourceInterface) {
    auto planBuilt = BuildPolicyPlan("wg0", spec("wg0", ""), {});
    ASSERT_TRUE(planBuilt) << planBuilt.error().message();
    store::PolicyPlan plan = *planBuilt;
    // The hash of the empty name is the FNV offset basis 0x811C9DC5 (2166136261): 101 + 61.
    EXPECT_EQ(plan.TableID, 162);
    EXPECT_EQ(plan.SourceInterface, "");
}

TEST(PolicyPlan, BuildFailsWhenARangeIsFull) {
    std::map<std::string, store::PolicyPlan> plans;
    // All 100 tables are taken. Marks of 0 lie below the mark range and block nothing.
    for (int32_t t = 101; t <= 200; ++t) plans["o" + std::to_string(t)] = numbers(t, 0);
    EXPECT_EQ(BuildPolicyPlan("wg0", spec("wg0", "wan"), plans).error().message(),
              "allocate table: no free slot in range base=101 space=100");

    plans.clear();
    // Every table is 0, which no search reaches, so only the 256 marks 257..512 fill up.
    for (int32_t m = 257; m <= 512; ++m) plans["o" + std::to_string(m)] = numbers(0, m);
    EXPECT_EQ(BuildPolicyPlan("wg0", spec("wg0", "wan"), plans).error().message(),
              "allocate fwmark: no free slot in range base=257 space=256");
}

// When both a destination and a gateway are given, the family follows the gateway, assigned last.
// A text that does not parse fails the expectation and leaves an empty value.
net::Route route(const char* dst, const char* gw, int link, uint32_t metric = 0) {
    net::Route r;
    if (dst) {
        auto parsed = net::ParseCIDR(dst);
        EXPECT_TRUE(parsed) << dst;
        r.dst = parsed ? *parsed : net::Prefix{};
        r.family = r.dst->addr.family;
    }
    if (gw) {
        auto parsed = net::ParseIP(gw);
        EXPECT_TRUE(parsed) << gw;
        r.gateway = parsed ? *parsed : net::IP{};
        r.family = r.gateway->family;
    }
    r.link_index = link;
    r.priority = metric;
    return r;
}

TEST(PolicyRoutes, IsDefaultRoute) {
    EXPECT_TRUE(net::isDefaultRoute(route(nullptr, nullptr, 1)));
    EXPECT_TRUE(net::isDefaultRoute(route("0.0.0.0/0", nullptr, 1)));
    EXPECT_TRUE(net::isDefaultRoute(route("::/0", nullptr, 1)));
    EXPECT_FALSE(net::isDefaultRoute(route("10.0.0.0/8", nullptr, 1)));
    EXPECT_FALSE(net::isDefaultRoute(route("0.0.0.0/1", nullptr, 1)));
    net::Route empty_mask;
    empty_mask.dst = net::Prefix{};  // no address, so no mask at all
    EXPECT_FALSE(net::isDefaultRoute(empty_mask));
}

// Picks on link 3: a default route with a gateway first, in list order. Otherwise the first
// default without one. Routes on other links, non-default routes and multipath routes without a
// link index are never picked.
TEST(PolicyRoutes, PickDefaultRoute) {
    net::Route multipath = route(nullptr, nullptr, 0);
    multipath.multipath = {{.link_index = 3, .gateway = std::nullopt}};
    struct Case {
        const char* name;
        std::vector<net::Route> routes;
        std::optional<size_t> want;  // index into routes
    };
    const Case cases[] = {
        {"the one with a gateway wins",
         {route(nullptr, nullptr, 3, 1), route(nullptr, "192.0.2.1", 3, 2)},
         1},
        {"first with a gateway in list order",
         {route(nullptr, "192.0.2.1", 3, 1), route(nullptr, "192.0.2.2", 3, 2)},
         0},
        {"without gateway when none has one",
         {route("10.0.0.0/8", "192.0.2.1", 3), route("0.0.0.0/0", nullptr, 3, 5)},
         1},
        {"other links and other destinations never",
         {route(nullptr, "192.0.2.1", 4), route("10.0.0.0/8", "192.0.2.1", 3)},
         std::nullopt},
        {"IPv6 only", {route(nullptr, "2001:db8::1", 3, 1024)}, 0},
        {"multipath has no single link", {multipath}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<net::Route> got = net::pickDefaultRoute(c.routes, 3);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(net::routeString(*got), net::routeString(c.routes[*c.want])) << c.name;
    }
}

// A missing destination and ::/0 both print as "default". Routes from the helper keep table 254,
// the main table. summarizeRoutes joins with "; " and returns empty for no routes.
TEST(PolicyRoutes, RouteStrings) {
    net::Route a = route(nullptr, "192.0.2.1", 3, 100);
    net::Route b = route("10.0.0.0/8", nullptr, 2);
    b.table = 101;
    EXPECT_EQ(net::routeString(a), "default dev=3 gw=192.0.2.1 table=254 prio=100");
    EXPECT_EQ(net::routeString(b), "10.0.0.0/8 dev=2 gw=<nil> table=101 prio=0");
    EXPECT_EQ(net::routeString(route("::/0", "2001:db8::1", 1)),
              "default dev=1 gw=2001:db8::1 table=254 prio=0");
    EXPECT_EQ(net::summarizeRoutes({a, b}),
              "default dev=3 gw=192.0.2.1 table=254 prio=100; 10.0.0.0/8 dev=2 gw=<nil> table=101 "
              "prio=0");
    EXPECT_EQ(net::summarizeRoutes({}), "");
}

// fake_ is declared before bus_, so its socket path exists when the client is built from it.
class ResolveSourceIF : public ::testing::Test {
  protected:
    ubus_bridge::testing::FakeBridge fake_;
    const ubus_bridge::BridgeClient bus_ = ubus_bridge::NewClient(fake_.path());
};

// "device" is preferred over "l3_device", and an empty "device" falls back to it. Each answer's
// request asks the status of network.interface.wan with empty params. A success's error message is
// compared as empty.
TEST_F(ResolveSourceIF, Answers) {
    struct Case {
        std::string answer;
        std::string device;  // empty: fails
        std::string error;
    };
    const Case cases[] = {
        {R"({"result":{"up":true,"l3_device":"pppoe-wan","device":"eth0.2"}})", "eth0.2", ""},
        {R"({"result":{"up":true,"l3_device":"pppoe-wan","proto":"pppoe"}})", "pppoe-wan", ""},
        {R"({"result":{"device":"","l3_device":"wan0"}})", "wan0", ""},
        {R"({"result":{"up":false,"proto":"dhcp"}})", "", "ubus status missing device"},
        {R"({"result":null,"error":4})", "", "ubus error: 4"},
        {R"({"result":{"device":5,"l3_device":"wan0"}})", "",
         R"(decode result: ubus status: "device" is not a text)"},
        {R"({"result":["wan0"]})", "", "decode result: ubus status: not an object"},
    };
    for (const Case& c : cases) {
        fake_.serve(ubus_bridge::testing::reply(c.answer + "\n"));
        auto device = net::resolveSourceIFDevice(bus_, "wan");
        auto request = nlohmann::json::parse(fake_.request());
        EXPECT_EQ(request["object"], "network.interface.wan");
        EXPECT_EQ(request["method"], "status");
        EXPECT_EQ(request["params"], nlohmann::json::object());
        EXPECT_EQ(device.error().message(), c.error) << c.answer;
        EXPECT_EQ(device ? *device : std::string(), c.device) << c.answer;
    }
}

// An empty name fails before any request is sent, so no reply is served.
TEST_F(ResolveSourceIF, EmptyNameAsksNobody) {
    EXPECT_EQ(net::resolveSourceIFDevice(bus_, "").error().message(), "source_if empty");
}

}  // namespace
}  // namespace vantra::overlay
