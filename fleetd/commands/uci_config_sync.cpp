// The controller asks for a snapshot of named UCI configurations.
#include <new>
#include <string>
#include <vector>

#include "collectors/collectors.h"
#include "commands/commands.h"
#include "commands/payload.h"
#include "fields.h"
#include "orsolog.h"
#include "publish.h"
#include "topics.h"

namespace fleetd {

void conf_sync(const Payload& payload) {
    std::optional<Json> request = payload_object(payload, nullptr, "Error parsing JSON");
    if (!request) return;
    const Json* configs = find_field(*request, "configs");
    if (configs == nullptr || !configs->is_array()) {
        log_error("Invalid or missing 'configs' in JSON");
        return;
    }
    for (const Json& name : *configs) {
        if (!name.is_string()) {
            log_error("Invalid item in 'configs' array");
            return;
        }
    }
    std::vector<std::string> names;
    try {
        names = configs->get<std::vector<std::string>>();
    } catch (const std::bad_alloc&) {
        log_error("Memory allocation failed");
        return;
    }

    Json snapshot = Json::object();
    // A failed snapshot was logged by the collector and publishes nothing.
    if (collect_uci_config(snapshot, names)) publish_message(&snapshot, device_topic("data", "conf"));
}

}  // namespace fleetd
