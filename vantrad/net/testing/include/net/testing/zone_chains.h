// The chains of the router firewall's vpn zone that an overlay interface's rules jump to. On a
// router the firewall makes them; tests and benchmarks make them themselves.
#pragma once

#include <array>
#include <utility>

namespace vantra::net::testing {

// (table, chain)
inline constexpr std::array<std::pair<const char*, const char*>, 8> kZoneChains{{
    {"raw", "zone_vpn_helper"},
    {"nat", "zone_vpn_prerouting"},
    {"nat", "zone_vpn_postrouting"},
    {"filter", "zone_vpn_input"},
    {"filter", "zone_vpn_forward"},
    {"filter", "zone_vpn_output"},
    {"filter", "zone_vpn_dest_ACCEPT"},
    {"filter", "zone_vpn_src_ACCEPT"},
}};

}  // namespace vantra::net::testing
