// The IPv4 routes of every routing table, as iproute2 prints them in JSON.
#include <string_view>

#include "collectors/collectors.h"
#include "orsolog.h"

namespace fleetd {
namespace {

// IPv4 only, across all tables, in JSON so that the output parses as an array of route objects.
constexpr const char* kCommand = "ip --json -4 route show table all";

// The source member under another name, only when it is a string.
void copy_text(Json& out, const char* name, const Json& source, const char* source_name) {
    if (const std::string* text = text_field(source, source_name)) out[name] = *text;
}

// True for routes the table leaves out: types local and broadcast, and destinations whose text
// starts with 169.254; a route lacking either field is kept.
bool left_out(const Json& route) {
    const std::string* type = text_field(route, "type");
    if (type && (*type == "local" || *type == "broadcast")) return true;
    const std::string* dst = text_field(route, "dst");
    return dst && std::string_view(*dst).starts_with("169.254");
}

// The metric as a signed integer, 0 when it is absent or not an integer (a float or string metric
// also gives 0); unsigned values are read as uint64_t and converted.
int64_t metric_of(const Json& route) {
    const Json* metric = find_field(route, "metric");
    if (metric == nullptr || !metric->is_number_integer()) return 0;
    return metric->is_number_unsigned() ? static_cast<int64_t>(metric->get<uint64_t>()) : metric->get<int64_t>();
}

Json route_of(const Json& route) {
    Json out = Json::object();
    if (const std::string* dst = text_field(route, "dst")) out["target"] = *dst == "default" ? "0.0.0.0/0" : *dst;
    copy_text(out, "interface", route, "dev");
    copy_text(out, "gateway", route, "gateway");
    copy_text(out, "prefsrc", route, "prefsrc");
    out["metric"] = metric_of(route);
    copy_text(out, "table", route, "table");
    const Json* nexthops = find_field(route, "nexthops");
    if (nexthops && nexthops->is_array()) {
        Json hops = Json::array();
        for (const Json& hop : *nexthops) {
            if (!hop.is_object()) continue;
            Json out_hop = Json::object();
            copy_text(out_hop, "gateway", hop, "gateway");
            copy_text(out_hop, "interface", hop, "dev");
            hops.push_back(std::move(out_hop));
        }
        out["nexthops"] = std::move(hops);
    }
    return out;
}

}  // namespace

bool collect_route_table(Json& message, const Sources& sources) {
    std::optional<std::string> output = sources.command(kCommand);
    if (!output) {
        log_error("collect_routetable: Failed to get command output");
        return false;
    }
    std::optional<Json> routes = parse_json(*output);
    // The output is an array of routes; anything else is not the table.
    if (!routes || !routes->is_array()) {
        log_error("collect_routetable: Failed to parse JSON");
        return false;
    }
    // The kept routes stay in the command's order.
    Json table = Json::array();
    for (const Json& route : *routes) {
        if (!route.is_object() || left_out(route)) continue;
        table.push_back(route_of(route));
    }
    // Replaces any route_table member already in the message.
    message["route_table"] = std::move(table);
    return true;
}

}  // namespace fleetd
