// The controller's UCI changes: add, set or delete sections, then commit what was touched.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/payload.h"
#include "fields.h"
#include "orso/ubus.h"
#include "orsolog.h"
#include "publish.h"
#include "topics.h"
#include "ucilink.h"

namespace fleetd {
namespace {

using UciChange = int (*)(const char* config, const char* values_json);

// One row of the dispatch table: the action_type text, the ubus call it maps to, and that call's
// name for logging.
struct UciAction {
    std::string_view type;
    UciChange apply;
    const char* function;  // for the log lines
};

// Matched by exact text, so an action_type such as "Set" or "remove" matches no row and is
// reported as failed.
constexpr UciAction kActions[] = {
    {"add", ubus_uci_add, "ubus_uci_add"},
    {"set", ubus_uci_set, "ubus_uci_set"},
    {"delete", ubus_uci_delete, "ubus_uci_delete"},
};

// "success" or "failed" for one well-formed change.
const char* apply_change(const std::string& type, const std::string& config, const std::string& values) {
    auto action = std::find_if(std::begin(kActions), std::end(kActions),
                               [&](const UciAction& a) { return a.type == type; });
    if (action == std::end(kActions)) {
        log_error("process_uci_actions: Unknown 'action_type' '%s'", type.c_str());
        return "failed";
    }
    // Any nonzero return is a failure; rc is passed to strerror only for the log line.
    if (int rc = action->apply(config.c_str(), values.c_str()); rc != 0) {
        log_error("process_uci_actions: %s failed: %s", action->function, orso::ubus::strerror(rc));
        return "failed";
    }
    log_debug("process_uci_actions: %s succeeded for config '%s'", action->function, config.c_str());
    return "success";
}

// The change's response entry, or none when the change is malformed (logged).
std::optional<Json> process_change(const Json& change, std::vector<std::string>& touched) {
    if (!change.is_object()) {
        log_error("process_uci_actions: change entry is not an object");
        return std::nullopt;
    }
    const std::string* type = text_field(change, "action_type");
    if (type == nullptr) {
        log_error("process_uci_actions: 'action_type' is missing or not a string");
        return std::nullopt;
    }
    const std::string* config = text_field(change, "config");
    if (config == nullptr) {
        log_error("process_uci_actions: 'config' is missing or not a string in action '%s'", type->c_str());
        return std::nullopt;
    }
    // The sub-request id may come under either key; "subrequest-id" wins when both are strings,
    // and the response always uses "subrequest-id".
    const std::string* id = text_field(change, "subrequest-id");
    if (id == nullptr) id = text_field(change, "request_sub_id");
    if (id == nullptr) {
        log_error("process_uci_actions: 'subrequest-id' or 'request_sub_id' is missing or not a string in action '%s'",
                  type->c_str());
        return std::nullopt;
    }
    // values must be a JSON object; the ubus call receives it as its serialized text.
    const Json* values = table_field(change, "values");
    if (values == nullptr) {
        log_error("process_uci_actions: 'values' is missing or not an object in action '%s'", type->c_str());
        return std::nullopt;
    }
    std::string values_text;
    // A serialization error is caught so that it drops only this change's entry, not the whole
    // request.
    try {
        values_text = values->dump();
    } catch (const Json::exception&) {
        log_error("process_uci_actions: Failed to serialize 'values' to JSON string");
        return std::nullopt;
    }

    const char* status = apply_change(*type, *config, values_text);
    // Committed whatever the outcome, so that earlier changes of the same configuration take effect.
    if (std::find(touched.begin(), touched.end(), *config) == touched.end()) touched.push_back(*config);
    // An unknown action type still gets an entry with status "failed", while a malformed entry
    // gets none, so the response can hold fewer entries than the request.
    return Json{{"subrequest-id", *id}, {"status", status}};
}

// Commits each configuration once, in first-touched order; a failed commit is logged and the
// remaining configurations are still committed.
void commit_all(const std::vector<std::string>& configs) {
    for (const std::string& config : configs) {
        if (int rc = ubus_uci_commit(config.c_str()); rc != 0) {
            log_error("process_uci_actions: ubus_uci_commit failed for config '%s': %s", config.c_str(),
                      orso::ubus::strerror(rc));
        } else {
            log_debug("process_uci_actions: ubus_uci_commit succeeded for config '%s'", config.c_str());
        }
    }
}

}  // namespace

// Applies the changes in array order, commits, then publishes one response; a missing request_id
// is logged, yet the response is still published without it.
void conf_req(const Payload& payload) {
    std::optional<Json> request = payload_object(payload, "process_uci_actions: payload is NULL",
                                                 "process_uci_actions: Failed to parse payload JSON");
    if (!request) return;
    const Json* changes = find_field(*request, "changes");
    if (changes == nullptr || !changes->is_array()) {
        log_error("process_uci_actions: 'changes' is missing or not an array");
        return;
    }

    Json response = Json::object();
    if (const std::string* request_id = text_field(*request, "request_id")) {
        response["request_id"] = *request_id;
    } else {
        log_error("process_uci_actions: 'request_id' is missing or not a string");
    }
    Json entries = Json::array();
    std::vector<std::string> touched;  // first-seen order
    for (const Json& change : *changes) {
        if (std::optional<Json> entry = process_change(change, touched)) entries.push_back(std::move(*entry));
    }
    response["changes"] = std::move(entries);

    // Commits run only after every change is applied, so changes to one configuration are
    // committed together: changes on network, network, wireless give touched = [network, wireless]
    // and two commits. The response reports apply results, not commit results.
    commit_all(touched);
    publish_message(&response, device_topic("data", "conf_resp"));
}

}  // namespace fleetd
