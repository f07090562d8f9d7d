/*
 * Mirrors a source interface's main-table default route into a policy table and adds an
 * unreachable default with its own metric beside it, then removes both again. linkBySourceIF turns
 * the source name into a link, via ubus when that works. defaultRouteForLink picks that link's
 * default from the main table. ensureDefaultRouteInTable copies it with only the table changed,
 * and removeDefaultRouteInTable deletes whatever defaults through the link that table holds.
 */
#include "net/policy_routes.h"

#include <cerrno>

#include "net/logical_interface.h"
#include "orso/format.h"
#include "orso/log.h"

namespace vantra::net {

// Tries the ubus-resolved device first, then the plain source_if name. A failed or empty ubus
// answer goes straight to source_if, with a log line. The final error carries the link lookup
// error and, when there is one, the ubus error.
orso::Result<SourceLink> linkBySourceIF(const ubus_bridge::Caller& bus, const std::string& source_if) {
    auto resolution = resolveSourceIFDevice(bus, source_if);
    const orso::Error& resolve_err = resolution.error();
    std::string resolved = resolution ? *resolution : std::string();
    if (resolve_err || resolved.empty()) {
        orso::logf("policy routing: ubus resolve for source_if=%s failed: %v (using %s)", source_if,
                   resolve_err, source_if);
        resolved = source_if;
    } else if (resolved != source_if) {
        orso::logf("policy routing: source_if=%s resolved to device=%s", source_if, resolved);
    }
    auto link = LinkByName(resolved);
    if (link) return SourceLink{*std::move(link), resolved};
    const orso::Error& lookup_err = link.error();
    // The second lookup is tried only when the names differ; otherwise it would repeat the lookup
    // that just failed.
    if (resolved != source_if) {
        if (auto fallback = LinkByName(source_if)) {
            orso::logf("policy routing: resolved device %q not found, falling back to %q",
                       resolved, source_if);
            return SourceLink{*std::move(fallback), source_if};
        }
    }
    orso::Error cause =
        resolve_err ? orso::errorf("%w (ubus resolve: %v)", lookup_err, resolve_err) : lookup_err;
    return orso::errorf("lookup source_if %q (resolved=%q): %w", source_if, resolved, cause);
}

bool isDefaultRoute(const Route& route) {
    // A route with no destination, or with prefix length 0 on an address that has bytes, counts as
    // default.
    return !route.dst || (route.dst->len == 0 && route.dst->addr.size() > 0);
}

std::optional<Route> pickDefaultRoute(const std::vector<Route>& routes, int link_index) {
    for (bool need_gateway : {true, false})
        for (const Route& r : routes)
            if (r.link_index == link_index && isDefaultRoute(r) && (!need_gateway || r.gateway))
                return r;
    return std::nullopt;
}

std::string routeString(const Route& route) {
    return orso::format("%s dev=%d gw=%v table=%d prio=%d",
                        isDefaultRoute(route) ? std::string("default") : route.dst->String(),
                        route.link_index,
                        route.gateway ? route.gateway->String() : std::string("<nil>"), route.table,
                        route.priority);
}

std::string summarizeRoutes(const std::vector<Route>& routes) {
    std::string out;
    for (const Route& r : routes) {
        if (!out.empty()) out += "; ";
        out += routeString(r);
    }
    return out;
}

// Dumps the whole main table (link 0 means all links) and filters it by link. When that finds
// nothing, it makes a second, fresh dump narrowed to the link. Finding nothing at all is an empty
// optional, not an error; sourceDefaultRoute turns it into one.
orso::Result<std::optional<Route>> defaultRouteForLink(const Link& link) {
    auto main = RouteList(RT_TABLE_MAIN, 0);
    if (!main) return orso::errorf("list routes: %w", main.error());
    if (auto route = pickDefaultRoute(*main, link.index)) return route;
    // A second listing that fails only leaves the log line below without its routes.
    auto listed = RouteList(RT_TABLE_MAIN, link.index);
    const std::vector<Route> fallback = listed ? *std::move(listed) : std::vector<Route>{};
    if (auto route = pickDefaultRoute(fallback, link.index)) return route;
    orso::logf(
        "policy routing: no default route found for link=%s idx=%d; main routes: [%s]; "
        "fallback: [%s]",
        link.name, link.index, summarizeRoutes(*main), summarizeRoutes(fallback));
    return std::optional<Route>();
}

namespace {

Route unreachableDefault(uint32_t table) {
    Route r;
    r.family = AF_INET;
    r.dst = Prefix{.addr = IP{.family = AF_INET}, .len = 0};
    r.type = RTN_UNREACHABLE;
    r.priority = unreachableDefaultMetric;
    r.table = table;
    return r;
}

}  // namespace

orso::Error ensureUnreachableDefault(uint32_t table) {
    // Replace, so calling this again when the route is present succeeds.
    if (orso::Error err = RouteReplace(unreachableDefault(table)))
        return orso::errorf("add unreachable default to table %d: %w", table, err);
    return {};
}

void removeUnreachableDefault(uint32_t table) {
    static_cast<void>(RouteDel(unreachableDefault(table)));  // absent is the desired state
}

orso::Result<SourceRoute> sourceDefaultRoute(const ubus_bridge::Caller& bus,
                                             const std::string& source_if) {
    auto found = linkBySourceIF(bus, source_if);
    if (!found) return found.error();
    auto main = defaultRouteForLink(found->link);
    if (!main) return main.error();
    if (!*main) return orso::errorf("no default route in main table for source_if=%s", source_if);
    return SourceRoute{**main, found->device};
}

orso::Error ensureDefaultRouteInTable(const ubus_bridge::Caller& bus, const std::string& source_if,
                                      uint32_t table) {
    auto found = sourceDefaultRoute(bus, source_if);
    if (!found) return found.error();
    const auto& [main, device] = *found;
    // The copy keeps the gateway, link, metric and flags of the main route; only the table
    // changes.
    Route copy = main;
    copy.table = table;
    if (orso::Error err = RouteReplace(copy))
        return orso::errorf("add default route to table %d: %w", table, err);
    orso::logf("policy routing: mirrored default %s via %s into table=%d for source_if=%s",
               routeString(main), device, table, source_if);
    // Runs only after the mirrored route is in place, so a failed mirror leaves no unreachable
    // default either.
    if (orso::Error err = ensureUnreachableDefault(table))
        return orso::errorf("ensure unreachable default: %w", err);
    return {};
}

orso::Error deleteDefaultRoutesForLink(uint32_t table, int link_index) {
    // Lists every link's routes in the table and filters them here. ESRCH, a route gone in the
    // meantime, is skipped, and any other error stops at the first failing delete.
    auto routes = RouteList(table, 0);
    if (!routes) return orso::errorf("list routes table=%d: %w", table, routes.error());
    for (const Route& r : *routes) {
        if (r.link_index != link_index || !isDefaultRoute(r)) continue;
        orso::Error err = RouteDel(r);
        if (err && !err.is_errno(ESRCH))
            return orso::errorf("route del %s: %w", routeString(r), err);
    }
    return {};
}

void removeDefaultRouteInTable(const ubus_bridge::Caller& bus, const std::string& source_if,
                               uint32_t table) {
    auto found = linkBySourceIF(bus, source_if);
    if (!found) return;  // no link to clean up after: both routes stay
    const auto& [link, device] = *found;
    // A failed cleanup is only logged; the unreachable default is removed either way.
    if (orso::Error err = deleteDefaultRoutesForLink(table, link.index))
        orso::logf("policy routing: cleanup default route table=%d if=%s (resolved=%s) err=%v",
                   table, source_if, device, err);
    removeUnreachableDefault(table);
}

}  // namespace vantra::net
