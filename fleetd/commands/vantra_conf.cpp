// The controller tells the agent where the overlay daemon connects.
#include <cstdlib>
#include <memory>

#include "agent.h"
#include "commands/commands.h"
#include "commands/payload.h"
#include "fields.h"
#include "orso/ubus.h"
#include "orsolog.h"
#include "ucilink.h"

namespace fleetd {
namespace {

// The UCI configuration and section written; the section name reaches ubus as the ".name" value.
constexpr const char* kConfig = "vantrad";
constexpr const char* kSection = "globals";

}  // namespace

// Requires a string sio_url and a boolean tls_skip_verify, writes them with the agent's identity
// into one section, commits, then notifies rpc-bridge; each failure before the notification ends
// the handler.
void vantra_conf(const Payload& payload) {
    std::optional<Json> message =
        payload_object(payload, "vantra_conf: payload is NULL.", "vantra_conf: Failed to parse payload JSON.");
    if (!message) return;
    const std::string* url = text_field(*message, "sio_url");
    if (url == nullptr) {
        log_error("vantra_conf: 'sio_url' is missing or not a string.");
        return;
    }
    const Json* skip_verify = find_field(*message, "tls_skip_verify");
    // A string such as "true" or a number is refused; only a JSON boolean is accepted, then stored
    // as "1" or "0".
    if (skip_verify == nullptr || !skip_verify->is_boolean()) {
        log_error("vantra_conf: 'tls_skip_verify' is missing or not a boolean.");
        return;
    }

    // The identity always comes from the agent, never from the payload.
    Json values = {{".name", kSection},
                   {"tls_skip_verify", skip_verify->get<bool>() ? "1" : "0"},
                   {"sio_url", *url},
                   {"mac_address", agent().mac_address},
                   {"tenant_id", agent().tenant_id}};
    std::string text;
    try {
        text = values.dump();
    } catch (const Json::exception&) {
        log_error("vantra_conf: Failed to serialize values JSON.");
        return;
    }
    // Set only stages the values; the commit below is what stores them, and it is skipped when the
    // set fails.
    if (int rc = ubus_uci_set(kConfig, text.c_str()); rc != 0) {
        log_error("vantra_conf: ubus_uci_set failed for config '%s': %s", kConfig, orso::ubus::strerror(rc));
        return;
    }
    if (int rc = ubus_uci_commit(kConfig); rc != 0) {
        log_error("vantra_conf: ubus_uci_commit failed for config '%s': %s", kConfig, orso::ubus::strerror(rc));
        return;
    }

    // Sent only after a successful commit; its failure only warns and the success line is still
    // logged, as the configuration is already stored.
    const std::string notification = R"({"method":"runtime.updated","params":{}})";
    char* raw = nullptr;
    int rc = ubus_call(nullptr, "rpc-bridge", "call", notification.c_str(), &raw);
    std::free(raw);  // the daemon's answer is not needed
    if (rc != 0) log_warn("vantra_conf: rpc-bridge runtime.updated failed: %s", orso::ubus::strerror(rc));
    log_info("vantra_conf: Updated '%s' config for section '%s'.", kConfig, kSection);
}

}  // namespace fleetd
