// The "deviceinfo" message: board model and release, MAC address, uptime, agent version and,
// when the public geolocation service answers, the device's location.
#include <cstdlib>

#include "agent.h"
#include "collectors/collectors.h"
#include "file_utils.h"
#include "identity.h"
#include "orsolog.h"
#include "version.h"

namespace fleetd {
namespace {

// "uptime" of the "system" "info" reply as decimal text; "Unknown" when it cannot be had.
std::string read_uptime(const Sources& sources) {
    BusReply reply = sources.bus("system", "info", nullptr);
    if (reply.status != 0) {
        log_error("Failed to execute ubus command to get System information, error code: %d",
                  reply.status);
        return "Unknown";
    }
    strip_line_end(reply.text);
    std::optional<Json> info = parse_json(reply.text);
    if (!info) {
        log_error("Failed to parse system information JSON");
        return "Unknown";
    }
    return field_as_text(*info, "uptime").value_or("Unknown");
}

// Adds "loc" {"lat", "long"} from the geolocation service's "loc" text ("latitude,longitude").
void add_location(Json& message, const Sources& sources) {
    const std::string& url = agent().geolocation_url;
    log_debug("Sending geolocation request to %s", url.c_str());
    HttpResponse response = sources.http_get(url);
    if (response.result != 0 || !response.body || response.status != 200) {
        log_error("Failed to retrieve geolocation data, HTTP status: %ld", response.status);
        return;
    }
    log_debug("Geolocation data retrieved successfully");
    std::optional<Json> answer = parse_json(*response.body);
    const std::string* loc = answer ? text_field(*answer, "loc") : nullptr;
    if (loc == nullptr) return;
    log_debug("Extracting latitude and longitude from location data");
    const size_t comma = loc->find(',');
    if (comma == std::string::npos) return;
    const std::string latitude = loc->substr(0, comma);
    const std::string longitude = loc->substr(comma + 1);
    if (latitude.empty() || longitude.empty()) return;
    Json& location = message["loc"] = Json::object();
    location["lat"] = std::strtod(latitude.c_str(), nullptr);
    location["long"] = std::strtod(longitude.c_str(), nullptr);
}

}  // namespace

bool collect_device_info(Json& message, const Sources& sources) {
    log_debug("Collecting device information");
    log_debug("Retrieving board information");
    std::optional<Json> board = read_board_info(sources);
    if (!board) return false;
    const Json* release = table_field(*board, "release");
    const std::string* version = release ? text_field(*release, "version") : nullptr;
    const std::string uptime = read_uptime(sources);

    log_debug("Adding collected information to JSON object");
    const AgentState& state = agent();
    message["model"] = state.model.value_or("");
    message["version"] = version ? *version : "Unknown";
    message["mac"] = state.mac_address;
    message["serial_no"] = state.mac_address;  // the device's serial number is its MAC address
    message["uptime"] = uptime;
    message["agent_version"] = agent_version();

    add_location(message, sources);
    return true;
}

}  // namespace fleetd
