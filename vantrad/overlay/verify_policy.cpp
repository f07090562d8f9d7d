/*
 * Reads the kernel's state, without changing it, to check a policy plan and a peer list: whether a
 * rule with the plan's mark, table and priority exists, whether the plan's table holds a usable
 * default route, and whether the main table routes every allowed network of the peers through the
 * link.
 */
#include "overlay/verify_policy.h"

#include <set>
#include <vector>

#include "net/link.h"
#include "net/rule.h"

namespace vantra::overlay {

bool checkRule(const store::PolicyPlan& plan) {
    auto rules = net::RuleList();
    if (!rules) return false;
    for (const net::Rule& r : *rules)
        if (r.mark == static_cast<uint32_t>(plan.FWMark) &&
            r.table == static_cast<uint32_t>(plan.TableID) &&
            r.priority == static_cast<uint32_t>(plan.RulePriority) &&
            (!r.mask || *r.mask == 0xFFFFFFFF))
            return true;
    return false;
}

bool routeIsUsable(const net::Route& route) {
    return route.type != RTN_BLACKHOLE && route.type != RTN_UNREACHABLE;
}

bool isDefaultNetlinkRoute(const net::Route& route) {
    // The kernel lists a default route without a destination, so a missing dst counts as a
    // default.
    if (!route.dst) return true;
    const net::Prefix& dst = *route.dst;
    if (dst.addr.size() == 0 || dst.len != 0) return false;
    return dst.String().starts_with("0.0.0.0/0") ||
           (dst.addr.family == AF_INET6 && dst.addr.IsUnspecified());
}

bool checkDefaultRoute(const store::PolicyPlan& plan) {
    auto routes = net::RouteList(static_cast<uint32_t>(plan.TableID), 0);
    if (!routes) return false;
    for (const net::Route& r : *routes)
        if (isDefaultNetlinkRoute(r) && routeIsUsable(r)) return true;
    return false;
}

PolicyStatus VerifyPolicy(const store::PolicyPlan& plan) {
    // Without a source interface no rule or route is installed, so both checks are reported as
    // holding.
    if (plan.SourceInterface.empty()) return {true, true};
    return {checkRule(plan), checkDefaultRoute(plan)};
}

bool VerifyPeerRoutes(const std::string& ifname, const specs::Peers& peers) {
    auto link = net::LinkByName(ifname);
    if (!link) return false;
    auto listed = net::RouteList(RT_TABLE_MAIN, link->index);
    if (!listed) return false;
    const std::vector<net::Route>& routes = *listed;
    // Networks as the kernel lists them; a text that does not parse can never be matched.
    std::set<std::string> wanted;
    for (const auto& [key, peer] : peers)
        for (const std::string& c : peer.AllowedIPs) {
            auto p = net::ParseCIDR(c);
            wanted.insert(p ? p->Masked().String() : c);
        }
    // The kernel lists a default route without destination; a peer may route everything.
    for (const net::Route& r : routes)
        wanted.erase(r.dst                  ? r.dst->Masked().String()
                     : r.family == AF_INET6 ? "::/0"
                                            : "0.0.0.0/0");
    // True only when every wanted network matched a route on the link; extra routes on the link do
    // not matter.
    return wanted.empty();
}

}  // namespace vantra::overlay
