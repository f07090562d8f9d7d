// Peer routes: one main-table route per distinct allowed IP of an interface's peers, out through
// the WireGuard device, with the interface's metric.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/ip.h"
#include "net/link.h"
#include "orso/error.h"
#include "specs/network_spec.h"

namespace vantra::net {

// Create-or-replace, in list order; the first hard failure ends the call, routes added before
// it stay. A metric of 0 or less sets none.
orso::Error addRoutes(const Link& link, const std::vector<std::string>& cidrs, int32_t metric);
orso::Error addRoutesFromPeers(const std::string& ifname, const specs::Peers& peers,
                               int32_t metric);
// One peer's routes, by its allowed IPs.
orso::Error addRoutesForPeer(const std::string& ifname,
                             const std::vector<specs::NetworkAddrCidr>& allowedIPs, int32_t metric);
// Best effort: unparseable entries, missing routes and a missing link are ignored.
void delRoutesFromPeers(const std::string& ifname, const specs::Peers& peers);
// As delRoutesFromPeers for one peer, keeping the host route of keep (BFD reaches the peer
// through it while the peer's networks are withdrawn).
void delPeerDataRoutes(const std::string& ifname,
                       const std::vector<specs::NetworkAddrCidr>& allowedIPs,
                       std::optional<IP> keep);
// Deletes the routes of the allowed IPs that before's peers have and now's peers do not (compared
// by network): an apply only adds routes, so a removed peer's, or a network taken from a peer,
// would stay behind.
void delStalePeerRoutes(const std::string& ifname, const specs::Peers& before,
                        const specs::Peers& now);

// The distinct allowed IP texts of the interface's peers, by peer key, first occurrence kept.
std::vector<std::string> collectPeerRoutes(const specs::InterfaceSpec& spec);
std::vector<std::string> uniquePeerCIDRs(const specs::Peers& peers);
std::vector<std::string> uniqueCIDRs(const std::vector<std::string>& cidrs);

}  // namespace vantra::net
