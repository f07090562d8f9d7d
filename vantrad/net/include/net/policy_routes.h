// The default routes of an interface's policy table: a copy of the source interface's main-table
// default route and an unreachable default behind it, so that marked packets never fall through
// to the tables of later rules while the copy is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ubus_bridge/client.h"
#include "net/link.h"
#include "net/route.h"
#include "orso/result.h"

namespace vantra::net {

inline constexpr uint32_t unreachableDefaultMetric = 32767;

// Each resolves the source interface through bus.
orso::Error ensureDefaultRouteInTable(const ubus_bridge::Caller& bus, const std::string& source_if,
                                      uint32_t table);
// Best effort; when the source interface resolves to no link both routes stay.
void removeDefaultRouteInTable(const ubus_bridge::Caller& bus, const std::string& source_if,
                               uint32_t table);

// The link of a logical interface (through the network manager), falling back to the name,
// and the device name that found it.
struct SourceLink {
    Link link;
    std::string device;
};
orso::Result<SourceLink> linkBySourceIF(const ubus_bridge::Caller& bus, const std::string& source_if);
// The main-table default route through the source interface's link, which its table copies,
// and the device name of that link.
struct SourceRoute {
    Route route;
    std::string device;
};
orso::Result<SourceRoute> sourceDefaultRoute(const ubus_bridge::Caller& bus,
                                             const std::string& source_if);
// None when the link has no default route.
orso::Result<std::optional<Route>> defaultRouteForLink(const Link& link);
// A default route through the link with a gateway, else one without.
std::optional<Route> pickDefaultRoute(const std::vector<Route>& routes, int link_index);
bool isDefaultRoute(const Route& route);
orso::Error deleteDefaultRoutesForLink(uint32_t table, int link_index);
orso::Error ensureUnreachableDefault(uint32_t table);
void removeUnreachableDefault(uint32_t table);
std::string routeString(const Route& route);
std::string summarizeRoutes(const std::vector<Route>& routes);

}  // namespace vantra::net
