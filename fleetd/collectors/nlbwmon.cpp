// Per-host traffic counters of the traffic accounting tool.
#include "collectors/collectors.h"
#include "orsolog.h"

namespace fleetd {

bool collect_nlbwmon(Json& message, const Sources& sources) {
    std::optional<std::string> output = sources.command("nlbw -c json");
    if (!output) {
        log_error("collect_nlbwmon: Failed to get command output");
        return false;
    }
    std::optional<Json> counters = parse_json(*output);
    if (!counters || !counters->is_object()) {
        log_error("collect_nlbwmon: Failed to parse JSON from command output");
        return false;
    }
    // Every top-level member, in the tool's order, with its type and value unchanged.
    message["nlbwmon"] = std::move(*counters);
    return true;
}

}  // namespace fleetd
