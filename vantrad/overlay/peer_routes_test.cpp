// Peer routes and the health checks against the kernel, in a namespace of the test's own, over
// a veth link (the routes only care about their output link).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "net/testing/monitor.h"
#include "net/link.h"
#include "net/route.h"
#include "net/peer_routes.h"
#include "net/rule.h"
#include "overlay/verify_policy.h"
#include "net/testing/netns.h"
#include "orso/process.h"

namespace vantra::overlay {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh namespace, with a veth pair whose ov0 end carries every route under test.
class PeerRoutesTest : public net::testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        Run({"ip", "link", "add", "ov0", "type", "veth", "peer", "name", "ov0p"});
        // No link-local addresses, whose duplicate detection would announce them later on.
        for (const char* name : {"ov0", "ov0p"}) {
            Run({"ip", "link", "set", name, "addrgenmode", "none"});
            Run({"ip", "link", "set", name, "up"});
        }
        // The carrier comes up a moment later, with an announcement of its own that must not
        // fall into a test's observation.
        for (const char* name : {"ov0", "ov0p"}) {
            std::string out;
            // Polls for up to 500 tries about 10 ms apart, roughly five seconds. It stops as soon
            // as the brief listing shows the UP state.
            for (int i = 0; i < 500 && out.find(" UP ") == std::string::npos; ++i) {
                if (i) std::this_thread::sleep_for(10ms);
                out = output({"ip", "-br", "link", "show", name});
            }
            ASSERT_NE(out.find(" UP "), std::string::npos) << out;
        }
        // The index is what RouteList filters on in routes().
        auto found = net::LinkByName("ov0");
        ASSERT_TRUE(found) << found.error().message();
        link = *found;
    }
    // Destination text -> metric of the main-table routes through ov0.
    std::map<std::string, uint32_t> routes() {
        auto rs = net::RouteList(RT_TABLE_MAIN, link.index);
        EXPECT_TRUE(rs) << rs.error().message();
        std::map<std::string, uint32_t> out;
        if (!rs) return out;
        for (const net::Route& r : *rs)
            if (r.dst && !(r.family == AF_INET6 && r.dst->String().starts_with("fe80::")))
                out[r.dst->String()] = r.priority;
        return out;
    }
    // Builds a peer that only has allowed IPs, which is all the route functions read.
    static specs::NetworkPeerSpec peer(std::vector<std::string> allowed) {
        specs::NetworkPeerSpec p;
        p.AllowedIPs = std::move(allowed);
        return p;
    }
    net::Link link;
};

TEST_F(PeerRoutesTest, AddWithMetricOnceAndAgainWithoutChange) {
    specs::Peers peers{{"a", peer({"10.0.0.0/24", "10.1.2.3/16", "2001:db8:1::/64"})},
                       {"b", peer({"10.0.0.0/24"})}};
    ASSERT_FALSE(net::addRoutesFromPeers("ov0", peers, 100));
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{
                            {"10.0.0.0/24", 100}, {"10.1.0.0/16", 100}, {"2001:db8:1::/64", 100}}));
    auto rsFound = net::RouteList(RT_TABLE_MAIN, link.index);
    ASSERT_TRUE(rsFound) << rsFound.error().message();
    std::vector<net::Route>& rs = *rsFound;
    // A peer route sits directly on the link: no gateway, unicast, universe scope.
    for (const net::Route& r : rs) {
        if (!r.dst || r.dst->String() != "10.1.0.0/16") continue;
        EXPECT_FALSE(r.gateway);
        EXPECT_EQ(r.type, RTN_UNICAST);
        EXPECT_EQ(r.scope, RT_SCOPE_UNIVERSE);
    }
    // The allowed IP with host bits is routed as its network and found as such.
    EXPECT_TRUE(VerifyPeerRoutes("ov0", peers));

    // IPv4 replaces of an identical route are no change at all. The kernel rewrites an IPv6
    // route in place and announces it again, with the same content.
    const auto before = routes();
    // The monitor starts after the first add, so it sees only the events of the repeated adds.
    net::testing::NetlinkMonitor monitor;
    ASSERT_FALSE(net::addRoutesFromPeers("ov0", peers, 100));
    ASSERT_FALSE(net::addRoutesForPeer("ov0", peers["a"].AllowedIPs, 100));
    for (const auto& ev : monitor.Drain()) {
        EXPECT_EQ(ev.type, RTM_NEWROUTE);
        EXPECT_EQ(ev.family, AF_INET6);
    }
    EXPECT_EQ(routes(), before);

    // With only IPv4 allowed IPs, a repeated add produces no event at all.
    specs::Peers v4{{"a", peer({"10.0.0.0/24", "10.1.2.3/16"})}};
    ASSERT_FALSE(net::addRoutesFromPeers("ov0", v4, 100));
    EXPECT_TRUE(monitor.Drain().empty());
}

TEST_F(PeerRoutesTest, NoMetricGivenForZeroOrLess) {
    // Zero and a negative metric both leave the metric to the kernel. Each round deletes its
    // routes so the next starts empty.
    for (int32_t metric : {0, -5}) {
        ASSERT_FALSE(net::addRoutesForPeer("ov0", {"10.3.0.0/16", "2001:db8:3::/64"}, metric));
        // The kernel's defaults: none for IPv4, 1024 for IPv6.
        EXPECT_EQ(routes(),
                  (std::map<std::string, uint32_t>{{"10.3.0.0/16", 0}, {"2001:db8:3::/64", 1024}}));
        net::delPeerDataRoutes("ov0", {"10.3.0.0/16", "2001:db8:3::/64"}, std::nullopt);
        EXPECT_TRUE(routes().empty());
    }
}

TEST_F(PeerRoutesTest, SameNetworkDifferentTexts) {
    specs::Peers peers{{"a", peer({"10.0.0.0/24", "10.0.0.7/24"})}};
    ASSERT_FALSE(net::addRoutesFromPeers("ov0", peers, 10));
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{{"10.0.0.0/24", 10}}));
    EXPECT_TRUE(VerifyPeerRoutes("ov0", peers)) << "10.0.0.7/24 is routed as 10.0.0.0/24";
    EXPECT_TRUE(VerifyPeerRoutes("ov0", {{"x", peer({"10.0.0.7/24"})}}));
    EXPECT_FALSE(VerifyPeerRoutes("ov0", {{"x", peer({"10.0.0.7/25"})}}));
}

TEST_F(PeerRoutesTest, Failures) {
    orso::Error err = net::addRoutesForPeer("ov0", {"10.5.0.0/16", "bad", "10.6.0.0/16"}, 0);
    EXPECT_EQ(err.message(), "route parse \"bad\": invalid CIDR address: bad");
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{{"10.5.0.0/16", 0}}));

    err = net::addRoutesFromPeers("nosuch0", {{"a", peer({"10.5.0.0/16"})}}, 0);
    EXPECT_TRUE(err.is_errno(ENODEV)) << err.message();

    // With the link down, the kernel refuses the add. The error keeps both the route text and
    // ENETDOWN.
    Run({"ip", "link", "set", "ov0", "down"});
    err = net::addRoutesForPeer("ov0", {"10.7.0.0/16"}, 0);
    EXPECT_TRUE(err.message().starts_with("route add 10.7.0.0/16: ")) << err.message();
    EXPECT_TRUE(err.is_errno(ENETDOWN)) << err.message();
}

TEST_F(PeerRoutesTest, WithdrawOnePeerKeepingTheBFDHostRoute) {
    specs::NetworkPeerSpec p = peer({"10.9.0.2/32", "192.168.50.0/24", "2001:db8:9::2/128"});
    // Metric 0 lets the kernel choose, so the IPv6 host route later shows 1024.
    ASSERT_FALSE(net::addRoutesForPeer("ov0", p.AllowedIPs, 0));
    auto keep = net::ParseIP("10.9.0.2");
    ASSERT_TRUE(keep);
    // The route whose destination is the kept address survives; every other allowed IP's route
    // goes.
    net::delPeerDataRoutes("ov0", p.AllowedIPs, *keep);
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{{"10.9.0.2/32", 0}}));
    keep = net::ParseIP("2001:db8:9::2");
    ASSERT_TRUE(keep);
    // Re-adding restores the IPv4 host route. Keeping the IPv6 address this time removes it.
    ASSERT_FALSE(net::addRoutesForPeer("ov0", p.AllowedIPs, 0));
    net::delPeerDataRoutes("ov0", p.AllowedIPs, *keep);
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{{"2001:db8:9::2/128", 1024}}));
    net::delPeerDataRoutes("ov0", p.AllowedIPs, std::nullopt);
    EXPECT_TRUE(routes().empty());
}

TEST_F(PeerRoutesTest, SharedRouteGoesWithEitherPeer) {
    specs::Peers peers{{"a", peer({"10.0.0.0/24", "10.1.0.0/16"})},
                       {"b", peer({"10.0.0.0/24", "10.2.0.0/16"})}};
    ASSERT_FALSE(net::addRoutesFromPeers("ov0", peers, 0));
    EXPECT_EQ(routes().size(), 3u);
    net::delPeerDataRoutes("ov0", peers["a"].AllowedIPs, std::nullopt);
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{{"10.2.0.0/16", 0}}));
    EXPECT_FALSE(VerifyPeerRoutes("ov0", {{"b", peers["b"]}}));
    EXPECT_TRUE(VerifyPeerRoutes("ov0", {{"b", peer({"10.2.0.0/16"})}}));
}

TEST_F(PeerRoutesTest, DeleteAllBestEffort) {
    specs::Peers peers{{"a", peer({"10.0.0.0/24", "junk", "2001:db8:1::/64"})},
                       {"b", peer({"10.4.0.0/16"})}};
    ASSERT_FALSE(net::addRoutesForPeer("ov0", {"10.0.0.0/24", "2001:db8:1::/64"}, 7));
    // Routes of another metric, protocol and scope through the link go too.
    Run({"ip", "route", "add", "10.4.0.0/16", "dev", "ov0", "metric", "33", "proto", "static"});
    Run({"ip", "route", "add", "10.8.0.0/16", "dev", "ov0"});  // nobody's allowed IP
    net::delRoutesFromPeers("ov0", peers);
    EXPECT_EQ(routes(), (std::map<std::string, uint32_t>{{"10.8.0.0/16", 0}}));
    // Repeating the delete, and deleting on a link that does not exist, report nothing and change
    // nothing on ov0.
    net::delRoutesFromPeers("ov0", peers);  // nothing left to delete
    net::delRoutesFromPeers("nosuch0", peers);
    net::delPeerDataRoutes("nosuch0", peers["a"].AllowedIPs, std::nullopt);
    EXPECT_EQ(routes().size(), 1u);
}

TEST_F(PeerRoutesTest, VerifyPeerRoutesCases) {
    // A link that does not exist fails the check even with no peers. An existing link with no
    // peers passes.
    EXPECT_FALSE(VerifyPeerRoutes("nosuch0", {}));
    EXPECT_TRUE(VerifyPeerRoutes("ov0", {}));
    // Both defaults and an upper-case IPv6 text with host bits, which is routed as
    // 2001:db8:5::/64.
    specs::Peers peers{{"a", peer({"0.0.0.0/0", "::/0", "2001:DB8:5::1/64"})}};
    EXPECT_FALSE(VerifyPeerRoutes("ov0", peers));
    ASSERT_FALSE(net::addRoutesFromPeers("ov0", peers, 50));
    EXPECT_TRUE(VerifyPeerRoutes("ov0", peers)) << "default routes are listed without destination";
    // Routes of another link do not count; routes nobody asked for do not matter.
    Run({"ip", "link", "add", "ov1", "type", "veth", "peer", "name", "ov1p"});
    Run({"ip", "link", "set", "ov1", "up"});
    Run({"ip", "link", "set", "ov1p", "up"});
    Run({"ip", "route", "add", "10.20.0.0/16", "dev", "ov1"});
    EXPECT_FALSE(VerifyPeerRoutes("ov0", {{"a", peer({"10.20.0.0/16"})}}));
    EXPECT_TRUE(VerifyPeerRoutes("ov1", {{"a", peer({"10.20.0.0/16"})}}));
    // An allowed IP that does not parse fails the check.
    EXPECT_FALSE(VerifyPeerRoutes("ov0", {{"a", peer({"not a cidr"})}}));
}

// These numbers are the underlay planner's for source "wan" and interface "wg0": table 138, mark
// 0x1cb, priority 87.
TEST_F(PeerRoutesTest, VerifyPolicyRuleAndTable) {
    store::PolicyPlan plan;
    plan.Interface = "wg0";
    plan.SourceInterface = "wan";
    plan.TableID = 138;
    plan.FWMark = 0x1cb;
    plan.RulePriority = 87;
    PolicyStatus st = VerifyPolicy(plan);
    EXPECT_FALSE(st.rule);
    EXPECT_FALSE(st.table_default);

    net::Rule r;
    r.priority = 87;
    r.mark = 0x1cb;
    r.mask = 0xff;
    r.table = 138;
    ASSERT_FALSE(net::RuleAdd(r));
    // A rule with the same mark but mask 0xff does not count.
    EXPECT_FALSE(VerifyPolicy(plan).rule) << "mask 0xff is another rule";
    r.mask = 0xFFFFFFFF;
    r.table = 139;
    ASSERT_FALSE(net::RuleAdd(r));
    EXPECT_FALSE(VerifyPolicy(plan).rule) << "another table";
    r.table = 138;
    // The earlier rules stay in place; the exact rule alongside them is enough.
    ASSERT_FALSE(net::RuleAdd(r));
    EXPECT_TRUE(VerifyPolicy(plan).rule);

    // An unreachable IPv4 default, a blackhole IPv6 default and a non-default route, all in table
    // 138.
    Run({"ip", "route", "add", "unreachable", "default", "metric", "32767", "table", "138"});
    Run({"ip", "-6", "route", "add", "blackhole", "default", "table", "138"});
    Run({"ip", "route", "add", "10.0.0.0/8", "dev", "ov0", "table", "138"});
    EXPECT_FALSE(VerifyPolicy(plan).table_default) << "only unusable defaults";
    Run({"ip", "route", "add", "default", "dev", "ov0", "table", "139"});
    EXPECT_FALSE(VerifyPolicy(plan).table_default) << "another table";
    // A usable default added with the default metric sits alongside the unreachable one at metric
    // 32767.
    Run({"ip", "route", "add", "default", "dev", "ov0", "table", "138"});
    st = VerifyPolicy(plan);
    EXPECT_TRUE(st.rule);
    EXPECT_TRUE(st.table_default);
}

}  // namespace
}  // namespace vantra::overlay
