// Whole UCI configurations as the bus's uci object reports them.
#include "collectors/collectors.h"
#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

constexpr size_t kMaxConfigurations = 10;

}  // namespace

bool collect_uci_config(Json& message, const std::vector<std::string>& names, const Sources& sources) {
    Json snapshot = Json::object();
    for (size_t i = 0; i < names.size() && i < kMaxConfigurations; ++i) {
        const std::string& name = names[i];
        if (name.empty()) break;  // the end of the list

        // Built as JSON, so that a name is always one JSON string whatever it holds (bytes that are
        // not UTF-8 become U+FFFD, a name no configuration has).
        const std::string args = Json{{"config", name}}.dump(-1, ' ', false, Json::error_handler_t::replace);
        BusReply reply = sources.bus("uci", "get", args.c_str());
        if (reply.status != 0 || reply.text.empty()) {
            log_error("Failed to execute UBus command for config '%s', error code: %d", name.c_str(), reply.status);
            return false;
        }
        strip_line_end(reply.text);
        std::optional<Json> answer = parse_json(reply.text);
        if (!answer || !answer->is_object()) {
            log_error("Failed to parse JSON response for config '%s'.", name.c_str());
            return false;
        }
        const Json* values = table_field(*answer, "values");
        if (values == nullptr) {
            log_error("Failed to find 'values' in the response for config '%s'.", name.c_str());
            return false;
        }
        // A name listed twice keeps what was read first.
        if (!snapshot.contains(name)) snapshot[name] = *values;
    }
    // All or nothing: the message receives the snapshot only once every configuration was read.
    for (auto& [name, values] : snapshot.items()) message[name] = std::move(values);
    log_debug("Successfully collected UCI configurations.");
    return true;
}

}  // namespace fleetd
