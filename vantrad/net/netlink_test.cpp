// Links, addresses, routes and rules against the kernel, each case in a namespace of its own.
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>

#include "addr.h"
#include "net/link.h"
#include "net/route.h"
#include "net/rule.h"
#include "net/testing/netns.h"
#include "orso/format.h"

namespace vantra::net {
namespace {

using testing::NetnsTest;

// Parses a test literal. A bad literal records a non-fatal failure and returns a default IP so the
// test can go on.
IP ip(const char* text) {
    auto out = ParseIP(text);
    EXPECT_TRUE(out) << text;
    return out ? *out : IP{};
}

// Works like ip for prefixes and returns a default Prefix when parsing fails.
Prefix cidr(const char* text) {
    auto out = ParseCIDR(text);
    EXPECT_TRUE(out) << text;
    return out ? *out : Prefix{};
}

// A veth pair va/vb, va up with 198.51.100.1/24 and 2001:db8:1::1/64.
class NetlinkTest : public NetnsTest {
  protected:
    // The veth pair comes from the ip tool, but va is found with LinkByName and raised with
    // LinkSetUp, so every test exercises those two. A fatal failure here skips the test body.
    void SetUp() override {
        NetnsTest::SetUp();
        Run({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
        auto found = LinkByName("va");
        ASSERT_TRUE(found) << found.error().message();
        va = *found;
        ASSERT_FALSE(LinkSetUp(va));
        Run({"ip", "link", "set", "vb", "up"});
        Run({"ip", "addr", "add", "198.51.100.1/24", "dev", "va"});
        // nodad skips duplicate address detection, so the IPv6 address is usable at once.
        Run({"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "va", "nodad"});
    }
    // Captured before LinkSetUp, so its flags lack IFF_UP; tests rely on its index.
    Link va;
};

TEST_F(NetlinkTest, LinksByNameAndIndex) {
    auto loFound = LinkByName("lo");
    ASSERT_TRUE(loFound) << loFound.error().message();
    Link& lo = *loFound;
    // Loopback is the first link of the test's own namespace, so its index is 1, and it is up.
    EXPECT_EQ(lo.index, 1);
    EXPECT_TRUE(lo.flags & IFF_UP);

    auto by_indexFound = LinkByIndex(va.index);
    ASSERT_TRUE(by_indexFound) << by_indexFound.error().message();
    Link& by_index = *by_indexFound;
    EXPECT_EQ(by_index.name, "va");
    // The kind is read from the IFLA_LINKINFO nest by ParseLink.
    EXPECT_EQ(by_index.kind, "veth");
    EXPECT_TRUE(by_index.flags & IFF_UP);
    auto vbFound = LinkByName("vb");
    ASSERT_TRUE(vbFound) << vbFound.error().message();
    Link& vb = *vbFound;
    EXPECT_NE(vb.index, va.index);

    ASSERT_FALSE(LinkDel(vb));  // takes its peer va along
    for (const char* name : {"va", "vb", "nosuch0"}) {
        auto gone = LinkByName(name);
        ASSERT_FALSE(gone) << name;
        const orso::Error& err = gone.error();
        EXPECT_TRUE(err.is_errno(ENODEV)) << name << ": " << err.message();
        // The expected message is the errno's text alone, with no kernel text appended.
        EXPECT_EQ(err.message(), "no such device");
    }
    // A lookup by the stale index fails the same way, and deleting vb a second time also reports
    // ENODEV.
    EXPECT_TRUE(LinkByIndex(va.index).error().is_errno(ENODEV));
    EXPECT_TRUE(LinkDel(vb).is_errno(ENODEV));
}

TEST_F(NetlinkTest, BadLinkNamesAreRefusedBeforeTheKernel) {
    // Each name breaks one rule of ValidLinkName: empty, a dot name, a slash, a colon, whitespace,
    // or 16 characters, which reaches IFNAMSIZ.
    for (const char* name : {"", ".", "..", "a/b", "a:b", "a b", "sixteen-chars-xx"}) {
        const orso::Error err = LinkByName(name).error();
        EXPECT_TRUE(err.is_errno(EINVAL)) << name;
        EXPECT_EQ(err.message(), orso::format("invalid interface name %q: invalid argument", name));
        // LinkAddWireGuard runs the same check, so none of these names reach the kernel.
        EXPECT_TRUE(LinkAddWireGuard(name).is_errno(EINVAL)) << name;
    }
    // Fifteen characters is the longest name accepted. It passes validation, and the kernel then
    // answers ENODEV.
    EXPECT_TRUE(LinkByName("fifteen-chars-x").error().is_errno(ENODEV));
}

TEST_F(NetlinkTest, WireGuardKindCarriesTheKernelsText) {
    struct stat st;
    // A loaded or built-in WireGuard shows under /sys/module. The kernel would then create the
    // link, and the refusal could not be observed.
    if (stat("/sys/module/wireguard", &st) == 0) GTEST_SKIP() << "this kernel has WireGuard";
    orso::Error err = LinkAddWireGuard("wgx0");
    // Without the module, the kernel rejects the unknown kind with EOPNOTSUPP and an extended-ack
    // text, which KernelError appends.
    EXPECT_TRUE(err.is_errno(EOPNOTSUPP));
    EXPECT_EQ(err.message(), "operation not supported: Unknown device type");
    // The refused request leaves no link behind.
    EXPECT_TRUE(LinkByName("wgx0").error().is_errno(ENODEV));
}

TEST_F(NetlinkTest, AddressesOfAllFamilies) {
    // Adds a local address with an explicit broadcast, a /31 with none, and an IPv6 prefix.
    ASSERT_FALSE(AddrAdd({va.index, cidr("10.0.0.1/24"), ip("10.0.0.255")}));
    ASSERT_FALSE(AddrAdd({va.index, cidr("10.0.1.1/31"), std::nullopt}));
    ASSERT_FALSE(AddrAdd({va.index, cidr("2001:db8:2::7/48"), std::nullopt}));

    auto addrsFound = AddrList(va.index);
    ASSERT_TRUE(addrsFound) << addrsFound.error().message();
    std::vector<Addr>& addrs = *addrsFound;
    std::vector<std::string> texts;
    for (const Addr& a : addrs) {
        EXPECT_EQ(a.index, va.index);
        texts.push_back(a.prefix.String());
        if (a.prefix.String() == "10.0.0.1/24") {
            EXPECT_EQ(a.broadcast, ip("10.0.0.255"));
        }
        if (a.prefix.String() == "10.0.1.1/31") {
            // The /31 was added without a broadcast and reads back with none.
            EXPECT_FALSE(a.broadcast);
        }
    }
    std::sort(texts.begin(), texts.end());
    // The link-local IPv6 address appears once the link is up; the rest is ours.
    std::erase_if(texts, [](const std::string& t) { return t.starts_with("fe80::"); });
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1/24", "10.0.1.1/31", "198.51.100.1/24",
                                               "2001:db8:1::1/64", "2001:db8:2::7/48"}));

    // Index 0 lists the addresses of every link, loopback's included.
    auto allFound = AddrList(0);
    ASSERT_TRUE(allFound) << allFound.error().message();
    std::vector<Addr>& all = *allFound;
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [](const Addr& a) { return a.prefix.String() == "127.0.0.1/8"; }));

    // Adding the same address again fails with EEXIST, and the message carries the kernel's text
    // after the errno's.
    orso::Error again = AddrAdd({va.index, cidr("10.0.0.1/24"), std::nullopt});
    EXPECT_TRUE(again.is_errno(EEXIST)) << again.message();
    EXPECT_EQ(again.message(), "file exists: ipv4: Address already assigned");
    EXPECT_TRUE(AddrAdd({va.index, cidr("2001:db8:2::7/48"), std::nullopt}).is_errno(EEXIST));
}

// Every attribute a route is read back with, in a table past 255.
TEST_F(NetlinkTest, RouteRoundTripInALargeTable) {
    // Sets every single-path field, in table 1000, a number too large for the 8-bit table field of
    // rtmsg.
    Route r;
    r.dst = cidr("192.0.2.0/24");
    r.gateway = ip("198.51.100.2");
    r.link_index = va.index;
    r.prefsrc = ip("198.51.100.1");
    r.table = 1000;
    r.priority = 100;
    r.protocol = RTPROT_STATIC;
    ASSERT_FALSE(RouteReplace(r));
    ASSERT_FALSE(RouteReplace(r));  // the same key: overwritten, not doubled

    Route def;  // a default route (no destination) through the link, IPv6
    def.family = AF_INET6;
    def.gateway = ip("2001:db8:1::2");
    def.link_index = va.index;
    def.table = 1000;
    def.priority = 1024;
    ASSERT_FALSE(RouteReplace(def));

    // Link index 0 lists every route of table 1000, whatever its link.
    auto routesFound = RouteList(1000, 0);
    ASSERT_TRUE(routesFound) << routesFound.error().message();
    std::vector<Route>& routes = *routesFound;
    ASSERT_EQ(routes.size(), 2u);
    const Route& got = routes[0];  // IPv4 first
    EXPECT_EQ(got.family, AF_INET);
    ASSERT_TRUE(got.dst);
    EXPECT_EQ(got.dst->String(), "192.0.2.0/24");
    EXPECT_EQ(got.gateway, r.gateway);
    EXPECT_EQ(got.link_index, va.index);
    EXPECT_EQ(got.prefsrc, r.prefsrc);
    EXPECT_EQ(got.table, 1000u);
    EXPECT_EQ(got.priority, 100u);
    EXPECT_EQ(got.protocol, RTPROT_STATIC);
    // Scope and type were not set in r; they are expected back as universe and unicast.
    EXPECT_EQ(got.scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(got.type, RTN_UNICAST);
    EXPECT_TRUE(got.multipath.empty());
    EXPECT_EQ(routes[1].family, AF_INET6);
    EXPECT_FALSE(routes[1].dst);
    EXPECT_EQ(routes[1].gateway, def.gateway);
    EXPECT_EQ(routes[1].priority, 1024u);

    // A listed route is written back unchanged into another table (as a mirror would be).
    Route copy = got;
    copy.table = 1001;
    // The listed values must be accepted unchanged when written into table 1001.
    ASSERT_FALSE(RouteReplace(copy));
    auto mirroredFound = RouteList(1001, 0);
    ASSERT_TRUE(mirroredFound) << mirroredFound.error().message();
    std::vector<Route>& mirrored = *mirroredFound;
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_EQ(mirrored[0].gateway, got.gateway);
    EXPECT_EQ(mirrored[0].prefsrc, got.prefsrc);
    EXPECT_EQ(mirrored[0].protocol, RTPROT_STATIC);

    ASSERT_FALSE(RouteDel(r));
    // Deleting a route that is already gone fails with ESRCH, and the errno text is the whole
    // message.
    orso::Error again = RouteDel(r);
    EXPECT_TRUE(again.is_errno(ESRCH)) << again.message();
    EXPECT_EQ(again.message(), "no such process");
    auto left = RouteList(1000, 0);
    ASSERT_TRUE(left) << left.error().message();
    routes = *left;
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].family, AF_INET6);
}

TEST_F(NetlinkTest, RoutesByLinkAndTable) {
    Run({"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vd"});
    Run({"ip", "link", "set", "vc", "up"});
    auto vcFound = LinkByName("vc");
    ASSERT_TRUE(vcFound) << vcFound.error().message();
    Link& vc = *vcFound;
    // These routes set no table and are expected in the main table.
    for (const char* dst : {"10.20.0.0/16", "10.21.0.0/16"}) {
        Route r;
        r.dst = cidr(dst);
        r.link_index = vc.index;
        ASSERT_FALSE(RouteReplace(r));
    }
    Route other;
    other.dst = cidr("10.22.0.0/16");
    other.link_index = vc.index;
    // A third route on vc in table 300, returned only by the all-tables listing below.
    other.table = 300;
    ASSERT_FALSE(RouteReplace(other));

    auto main_vcFound = RouteList(RT_TABLE_MAIN, vc.index);
    ASSERT_TRUE(main_vcFound) << main_vcFound.error().message();
    std::vector<Route>& main_vc = *main_vcFound;
    ASSERT_EQ(main_vc.size(), 2u);
    EXPECT_EQ(main_vc[0].dst->String(), "10.20.0.0/16");
    EXPECT_EQ(main_vc[1].dst->String(), "10.21.0.0/16");
    // A route added without a priority reads back with priority 0.
    EXPECT_EQ(main_vc[0].priority, 0u);

    auto everyFound = RouteList(0, vc.index);
    ASSERT_TRUE(everyFound) << everyFound.error().message();
    std::vector<Route>& every = *everyFound;
    // Table 0 lists every table: the three routes added here, plus the entries the kernel keeps
    // for vc, counted here as local-table or IPv6 routes.
    EXPECT_EQ(every.size(), 3u + 0u + std::count_if(every.begin(), every.end(), [](const Route& r) {
                                return r.table == RT_TABLE_LOCAL || r.family == AF_INET6;
                            }));
}

TEST_F(NetlinkTest, UnreachableAndMultipathRoutes) {
    Route unreachable;
    unreachable.dst = cidr("0.0.0.0/0");
    // An unreachable default route needs no link or gateway.
    unreachable.type = RTN_UNREACHABLE;
    unreachable.priority = 32767;
    unreachable.table = 4000;
    ASSERT_FALSE(RouteReplace(unreachable));
    // Replacing twice leaves a single copy, so the listing below finds only two routes.
    ASSERT_FALSE(RouteReplace(unreachable));

    // The multipath route is added with the ip tool, and the listing has to decode its next hops.
    Run({"ip", "route", "add", "203.0.113.0/24", "table", "4000", "nexthop", "via", "198.51.100.2",
         "dev", "va", "nexthop", "via", "198.51.100.3", "dev", "va"});

    auto routesFound = RouteList(4000, 0);
    ASSERT_TRUE(routesFound) << routesFound.error().message();
    std::vector<Route>& routes = *routesFound;
    ASSERT_EQ(routes.size(), 2u);
    const Route& u = routes[0];
    EXPECT_EQ(u.type, RTN_UNREACHABLE);
    EXPECT_EQ(u.priority, 32767u);
    EXPECT_FALSE(u.dst);  // the kernel lists a /0 destination as none
    EXPECT_EQ(u.link_index, 0);
    EXPECT_FALSE(u.gateway);

    const Route& mp = routes[1];
    EXPECT_EQ(mp.dst->String(), "203.0.113.0/24");
    // A multipath route has no top-level link or gateway; each next hop carries its own.
    EXPECT_EQ(mp.link_index, 0);
    EXPECT_FALSE(mp.gateway);
    ASSERT_EQ(mp.multipath.size(), 2u);
    EXPECT_EQ(mp.multipath[0].link_index, va.index);
    EXPECT_EQ(mp.multipath[0].gateway, ip("198.51.100.2"));
    EXPECT_EQ(mp.multipath[1].gateway, ip("198.51.100.3"));

    ASSERT_FALSE(RouteDel(unreachable));
    EXPECT_TRUE(RouteDel(unreachable).is_errno(ESRCH));
}

TEST_F(NetlinkTest, RulesWithMarkMaskTableAndPriority) {
    Rule rule;
    // Mark 0x1cb under a full mask sends matching packets to table 1000, at priority 87.
    rule.mark = 0x1cb;
    rule.mask = 0xffffffff;
    rule.table = 1000;
    rule.priority = 87;
    ASSERT_FALSE(RuleAdd(rule));
    orso::Error again = RuleAdd(rule);
    // Adding the identical rule again fails with EEXIST.
    EXPECT_TRUE(again.is_errno(EEXIST)) << again.message();

    Rule masked = rule;  // same mark, other mask: a rule of its own
    masked.mask = 0xff;
    masked.table = 100;
    ASSERT_FALSE(RuleAdd(masked));

    auto rulesFound = RuleList();
    ASSERT_TRUE(rulesFound) << rulesFound.error().message();
    std::vector<Rule>& rules = *rulesFound;
    // find matches on mark and mask only, so the two rules added here are told apart by their
    // masks.
    auto find = [&](uint32_t mask) {
        return std::find_if(rules.begin(), rules.end(),
                            [&](const Rule& r) { return r.mark == 0x1cbu && r.mask == mask; });
    };
    ASSERT_NE(find(0xffffffff), rules.end());
    EXPECT_EQ(find(0xffffffff)->family, AF_INET);
    EXPECT_EQ(find(0xffffffff)->table, 1000u);
    EXPECT_EQ(find(0xffffffff)->priority, 87u);
    // A rule given a table reads back with the to-table action.
    EXPECT_EQ(find(0xffffffff)->action, FR_ACT_TO_TBL);
    ASSERT_NE(find(0xff), rules.end());
    EXPECT_EQ(find(0xff)->table, 100u);
    // The kernel's own rules of both families are listed too.
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [](const Rule& r) {
        return r.family == AF_INET6 && r.table == RT_TABLE_MAIN && !r.mark;
    }));

    ASSERT_FALSE(RuleDel(rule));
    orso::Error gone = RuleDel(rule);
    // Deleting a rule that is already gone fails with ENOENT, where routes report ESRCH.
    EXPECT_TRUE(gone.is_errno(ENOENT)) << gone.message();
    auto left = RuleList();
    ASSERT_TRUE(left) << left.error().message();
    rules = *left;
    EXPECT_EQ(find(0xffffffff), rules.end());
    // Deleting one rule leaves its sibling with the same mark and the other mask in place.
    EXPECT_NE(find(0xff), rules.end());
}

}  // namespace
}  // namespace vantra::net
