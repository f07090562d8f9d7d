// Hooks of an overlay interface into the router firewall's vpn zone: one jump or accept rule
// per zone chain. The zone's chains belong to the firewall configuration and must exist.
#pragma once

#include <string>

#include "orso/error.h"

namespace vantra::overlay {

// Checks each rule and appends the missing ones, in order; the first failure stops.
orso::Error ensureWGFirewall(const std::string& ifname);
// Deletes one copy of each rule; rules that are absent are no error.
orso::Error cleanupWGFirewall(const std::string& ifname);

// True when every rule is in place, read-only; a rule that cannot be checked reads as missing.
bool VerifyFirewall(const std::string& ifname);

}  // namespace vantra::overlay
