// Health checks of an interface's policy routing and peer routes, read-only; any failure to
// read the kernel's state reads as false.
#pragma once

#include <string>

#include "net/route.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::overlay {

struct PolicyStatus {
    bool rule = false;           // the plan's fwmark rule is installed
    bool table_default = false;  // the plan's table has a usable default route
};

// (true, true) for a plan without source interface: nothing is expected then.
PolicyStatus VerifyPolicy(const store::PolicyPlan& plan);
// True when the main table has a route through the interface for every allowed IP of peers.
// Allowed IPs are compared by their network: the kernel lists 10.0.0.7/24 as 10.0.0.0/24.
bool VerifyPeerRoutes(const std::string& ifname, const specs::Peers& peers);

bool checkRule(const store::PolicyPlan& plan);
bool checkDefaultRoute(const store::PolicyPlan& plan);
// Neither blackhole nor unreachable.
bool routeIsUsable(const net::Route& route);
bool isDefaultNetlinkRoute(const net::Route& route);

}  // namespace vantra::overlay
