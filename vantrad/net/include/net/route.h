// Routes: list by table and link, replace (create or overwrite), delete.
#pragma once

#include <linux/rtnetlink.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "net/ip.h"
#include "orso/result.h"

namespace vantra::net {

struct NextHop {
    int link_index = 0;
    std::optional<IP> gateway;
};

struct Route {
    int family = AF_INET;
    std::optional<Prefix> dst;  // absent: the default route of the family
    std::optional<IP> gateway;
    int link_index = 0;  // output link; 0 for none (and for multipath routes)
    std::optional<IP> prefsrc;
    uint32_t table = RT_TABLE_MAIN;
    uint32_t priority = 0;  // the metric; 0 sends none (the kernel's default)
    uint8_t protocol = RTPROT_BOOT;
    uint8_t scope = RT_SCOPE_UNIVERSE;
    uint8_t type = RTN_UNICAST;  // RTN_UNREACHABLE, RTN_BLACKHOLE, ...
    uint8_t tos = 0;
    uint32_t flags = 0;              // RTNH_F_ONLINK, ...
    std::vector<NextHop> multipath;  // the next hops of an RTA_MULTIPATH route, listed only
};

// A route message (RTM_NEWROUTE, RTM_DELROUTE) of the kernel's.
[[nodiscard]] Route ParseRoute(const nlmsghdr* msg);
// The routes of all families in one table (0: every table) through one link (0: any link),
// in the kernel's order (IPv4 first).
orso::Result<std::vector<Route>> RouteList(uint32_t table, int link_index);
// Adds the route or overwrites the one with the same key (table, destination, metric, tos).
orso::Error RouteReplace(const Route& route);
// Deletes the first route that matches what the route sets; a missing one fails with ESRCH.
orso::Error RouteDel(const Route& route);

}  // namespace vantra::net
