// Peer route lists and the default-route test of the checks: pure, no kernel.
#include <gtest/gtest.h>

#include "net/peer_routes.h"
#include "overlay/verify_policy.h"

namespace vantra::overlay {
namespace {

TEST(PeerRoutes, DistinctTextsInKeyOrder) {
    specs::InterfaceSpec s;
    s.Peers["b"].AllowedIPs = {"10.2.0.0/16", "10.0.0.0/24"};
    s.Peers["a"].AllowedIPs = {"10.0.0.0/24", "10.0.0.7/24", "10.1.0.0/16", "10.0.0.0/24"};
    s.Peers["c"];
    const std::vector<std::string> want{"10.0.0.0/24", "10.0.0.7/24", "10.1.0.0/16", "10.2.0.0/16"};
    EXPECT_EQ(net::collectPeerRoutes(s), want);
    EXPECT_EQ(net::uniquePeerCIDRs(s.Peers), want);
    EXPECT_EQ(net::uniqueCIDRs(s.Peers["a"].AllowedIPs),
              (std::vector<std::string>{"10.0.0.0/24", "10.0.0.7/24", "10.1.0.0/16"}));
    EXPECT_TRUE(net::collectPeerRoutes({}).empty());
}

// A default destination needs both prefix length zero and an all-zero address; a null destination
// also counts.
TEST(IsDefaultNetlinkRoute, Table) {
    struct Case {
        const char* dst;  // null: no destination
        bool want;
    };
    const Case cases[] = {
        {nullptr, true},       {"0.0.0.0/0", true},     {"::/0", true},        {"0.0.0.0/1", false},
        {"10.0.0.0/8", false}, {"2001:db8::/0", false}, {"10.0.0.0/0", false},
    };
    for (const Case& c : cases) {
        net::Route r;
        if (c.dst) {
            auto p = net::ParseCIDR(c.dst);
            ASSERT_TRUE(p) << c.dst;
            r.dst = *p;
        }
        EXPECT_EQ(isDefaultNetlinkRoute(r), c.want) << (c.dst ? c.dst : "none");
    }
    // An empty Prefix has no address, so it is not a default.
    net::Route unset;
    unset.dst = net::Prefix{};
    EXPECT_FALSE(isDefaultNetlinkRoute(unset)) << "a destination without address";
}

// Only blackhole and unreachable are unusable; prohibit and local count as usable.
TEST(RouteIsUsable, Types) {
    for (uint8_t type : {RTN_UNICAST, RTN_LOCAL, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT}) {
        net::Route r;
        r.type = type;
        EXPECT_EQ(routeIsUsable(r), type != RTN_BLACKHOLE && type != RTN_UNREACHABLE) << +type;
    }
}

// Without a source interface, nothing is looked up: table 4242 need not exist for both checks to
// be true.
TEST(VerifyPolicy, NoSourceInterfaceExpectsNothing) {
    store::PolicyPlan plan;
    plan.TableID = 4242;  // no such table anywhere
    plan.FWMark = 0x7777;
    PolicyStatus st = VerifyPolicy(plan);
    EXPECT_TRUE(st.rule);
    EXPECT_TRUE(st.table_default);
}

}  // namespace
}  // namespace vantra::overlay
