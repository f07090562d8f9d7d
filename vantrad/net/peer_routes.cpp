#include "net/peer_routes.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "net/route.h"
#include "orso/format.h"

namespace vantra::net {

namespace {

// Keeps the first occurrence of each text, in the order given.
void appendUnique(const std::vector<std::string>& cidrs, std::set<std::string>& seen,
                  std::vector<std::string>& out) {
    for (const std::string& c : cidrs)
        if (seen.insert(c).second) out.push_back(c);
}

Route peerRoute(const Link& link, const Prefix& dst) {
    Route r;
    r.family = dst.addr.family;
    r.dst = dst.Masked();
    r.link_index = link.index;
    return r;
}

// Deletes the main-table route of each parseable entry through the link, whatever its metric.
// skip leaves entries out.
template <class Skip>
void delRoutes(const std::string& ifname, const std::vector<std::string>& cidrs, Skip skip) {
    auto found = LinkByName(ifname);
    if (!found) return;  // without the link there are no routes through it to delete
    const Link& link = *found;
    for (const std::string& c : cidrs) {
        auto p = ParseCIDR(c);
        if (!p || skip(*p)) continue;  // a text that does not parse was never routed
        // Whatever its type, scope and protocol: the route may have been added by hand.
        Route r = peerRoute(link, *p);
        r.protocol = RTPROT_UNSPEC;
        r.scope = RT_SCOPE_NOWHERE;
        r.type = RTN_UNSPEC;
        static_cast<void>(RouteDel(r));  // an absent route is the desired state
    }
}

}  // namespace

std::vector<std::string> uniqueCIDRs(const std::vector<std::string>& cidrs) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    appendUnique(cidrs, seen, out);
    return out;
}

std::vector<std::string> uniquePeerCIDRs(const specs::Peers& peers) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& [key, peer] : peers) appendUnique(peer.AllowedIPs, seen, out);
    return out;
}

std::vector<std::string> collectPeerRoutes(const specs::InterfaceSpec& spec) {
    return uniquePeerCIDRs(spec.Peers);  // the map visits keys in ascending byte order
}

orso::Error addRoutes(const Link& link, const std::vector<std::string>& cidrs, int32_t metric) {
    for (const std::string& c : cidrs) {
        auto p = ParseCIDR(c);
        if (!p) return orso::errorf("route parse %q: %w", c, p.error());
        Route r = peerRoute(link, *p);
        if (metric > 0) r.priority = static_cast<uint32_t>(metric);
        orso::Error err = RouteReplace(r);
        if (err && !err.is_errno(EEXIST)) return orso::errorf("route add %s: %w", c, err);
    }
    return {};
}

orso::Error addRoutesFromPeers(const std::string& ifname, const specs::Peers& peers,
                               int32_t metric) {
    auto link = LinkByName(ifname);
    if (!link) return link.error();
    return addRoutes(*link, uniquePeerCIDRs(peers), metric);
}

orso::Error addRoutesForPeer(const std::string& ifname,
                             const std::vector<specs::NetworkAddrCidr>& allowedIPs,
                             int32_t metric) {
    auto link = LinkByName(ifname);
    if (!link) return link.error();
    return addRoutes(*link, uniqueCIDRs(allowedIPs), metric);
}

void delRoutesFromPeers(const std::string& ifname, const specs::Peers& peers) {
    delRoutes(ifname, uniquePeerCIDRs(peers), [](const Prefix&) { return false; });
}

void delPeerDataRoutes(const std::string& ifname,
                       const std::vector<specs::NetworkAddrCidr>& allowedIPs,
                       std::optional<IP> keep) {
    delRoutes(ifname, uniqueCIDRs(allowedIPs), [&](const Prefix& p) {
        return keep && p.len == static_cast<int>(p.addr.size() * 8) && p.addr == *keep;
    });
}

void delStalePeerRoutes(const std::string& ifname, const specs::Peers& before,
                        const specs::Peers& now) {
    std::vector<Prefix> wanted;
    for (const std::string& c : uniquePeerCIDRs(now)) {
        if (auto p = ParseCIDR(c)) wanted.push_back(p->Masked());
    }
    delRoutes(ifname, uniquePeerCIDRs(before), [&](const Prefix& p) {
        return std::find(wanted.begin(), wanted.end(), p.Masked()) != wanted.end();
    });
}

}  // namespace vantra::net
