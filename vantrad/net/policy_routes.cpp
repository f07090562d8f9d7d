#include "net/policy_routes.h"

#include <cerrno>

#include "net/logical_interface.h"
#include "orso/format.h"
#include "orso/log.h"

namespace vantra::net {

orso::Error linkBySourceIF(const ubus_bridge::Caller& bus, const std::string& source_if, Link& link,
                           std::string& device) {
    std::string resolved;
    orso::Error resolve_err = resolveSourceIFDevice(bus, source_if, resolved);
    if (resolve_err || resolved.empty()) {
        orso::logf("policy routing: ubus resolve for source_if=%s failed: %v (using %s)", source_if,
                   resolve_err, source_if);
        resolved = source_if;
    } else if (resolved != source_if) {
        orso::logf("policy routing: source_if=%s resolved to device=%s", source_if, resolved);
    }
    orso::Error lookup_err = LinkByName(resolved, link);
    if (!lookup_err) {
        device = resolved;
        return {};
    }
    if (resolved != source_if && !LinkByName(source_if, link)) {
        orso::logf("policy routing: resolved device %q not found, falling back to %q", resolved,
                   source_if);
        device = source_if;
        return {};
    }
    orso::Error cause =
        resolve_err ? orso::errorf("%w (ubus resolve: %v)", lookup_err, resolve_err) : lookup_err;
    return orso::errorf("lookup source_if %q (resolved=%q): %w", source_if, resolved, cause);
}

bool isDefaultRoute(const Route& route) {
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

orso::Error defaultRouteForLink(const Link& link, std::optional<Route>& out) {
    std::vector<Route> main, fallback;
    if (orso::Error err = RouteList(RT_TABLE_MAIN, 0, main))
        return orso::errorf("list routes: %w", err);
    out = pickDefaultRoute(main, link.index);
    if (out) return {};
    if (!RouteList(RT_TABLE_MAIN, link.index, fallback)) {
        out = pickDefaultRoute(fallback, link.index);
        if (out) return {};
    }
    orso::logf(
        "policy routing: no default route found for link=%s idx=%d; main routes: [%s]; "
        "fallback: [%s]",
        link.name, link.index, summarizeRoutes(main), summarizeRoutes(fallback));
    return {};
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
    if (orso::Error err = RouteReplace(unreachableDefault(table)))
        return orso::errorf("add unreachable default to table %d: %w", table, err);
    return {};
}

void removeUnreachableDefault(uint32_t table) {
    static_cast<void>(RouteDel(unreachableDefault(table)));  // absent is the desired state
}

orso::Error sourceDefaultRoute(const ubus_bridge::Caller& bus, const std::string& source_if, Route& out,
                               std::string& device) {
    Link link;
    if (orso::Error err = linkBySourceIF(bus, source_if, link, device)) return err;
    std::optional<Route> main;
    if (orso::Error err = defaultRouteForLink(link, main)) return err;
    if (!main) return orso::errorf("no default route in main table for source_if=%s", source_if);
    out = *main;
    return {};
}

orso::Error ensureDefaultRouteInTable(const ubus_bridge::Caller& bus, const std::string& source_if,
                                      uint32_t table) {
    Route main;
    std::string device;
    if (orso::Error err = sourceDefaultRoute(bus, source_if, main, device)) return err;
    Route copy = main;
    copy.table = table;
    if (orso::Error err = RouteReplace(copy))
        return orso::errorf("add default route to table %d: %w", table, err);
    orso::logf("policy routing: mirrored default %s via %s into table=%d for source_if=%s",
               routeString(main), device, table, source_if);
    if (orso::Error err = ensureUnreachableDefault(table))
        return orso::errorf("ensure unreachable default: %w", err);
    return {};
}

orso::Error deleteDefaultRoutesForLink(uint32_t table, int link_index) {
    std::vector<Route> routes;
    if (orso::Error err = RouteList(table, 0, routes))
        return orso::errorf("list routes table=%d: %w", table, err);
    for (const Route& r : routes) {
        if (r.link_index != link_index || !isDefaultRoute(r)) continue;
        orso::Error err = RouteDel(r);
        if (err && !err.is_errno(ESRCH))
            return orso::errorf("route del %s: %w", routeString(r), err);
    }
    return {};
}

void removeDefaultRouteInTable(const ubus_bridge::Caller& bus, const std::string& source_if,
                               uint32_t table) {
    Link link;
    std::string device;
    if (linkBySourceIF(bus, source_if, link, device)) return;
    if (orso::Error err = deleteDefaultRoutesForLink(table, link.index))
        orso::logf("policy routing: cleanup default route table=%d if=%s (resolved=%s) err=%v",
                   table, source_if, device, err);
    removeUnreachableDefault(table);
}

}  // namespace vantra::net
