// The agent's process-wide record and the accessors every other file reads it through.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace fleetd {

inline constexpr const char* kDefaultGeolocationUrl = "https://ipinfo.io/json";
inline constexpr const char* kDefaultKnownHostsFile = "/etc/mqtt/known_hosts";
inline constexpr const char* kDefaultUpdateKeyFile = "/etc/mqtt/agent_update.pub";

// Texts are written during start-up, before the threads that read them exist (tenant id and
// broker host by enrollment, before the MQTT session and the scheduler exist).
struct AgentState {
    std::string controller_base_url;  // at most 255 characters
    // Answers with a JSON object whose "loc" is "latitude,longitude" of the caller's address.
    std::string geolocation_url = kDefaultGeolocationUrl;
    // Host keys of the relay servers remote access tunnels log in to; no other key is accepted.
    std::string remote_access_known_hosts = kDefaultKnownHostsFile;
    // The signify public key whose signature an agent update bundle must carry to be installed.
    std::string agent_update_key = kDefaultUpdateKeyFile;
    bool allow_insecure = false;
    bool configuration_loaded = false;
    std::optional<std::string> model;
    std::string mac_address;  // at most 17 characters
    std::string tenant_id;    // at most 255 characters
    std::string broker_host;  // at most 255 characters
    std::atomic<bool> mqtt_connected{false};
    // Set by every sign of progress on the MQTT side, read and cleared by the watchdog.
    std::atomic<int> liveness{1};
};

AgentState& agent();

// Enrollment may write the tenant id while the local publish service already reads it; those two
// go through these, under one lock. Every other reader starts after enrollment.
void set_tenant_id(std::string_view tenant_id);
[[nodiscard]] std::string locked_tenant_id();

// The model text for the board-model look-ups: null while the model is unknown.
const char* agent_model();

// The controller's base URL; ends the process (status 1) when the configuration was never loaded.
const std::string& controller_base_url();

// Text limits of the record's fields.
constexpr size_t kTextMax = 255;
constexpr size_t kMacMax = 17;

}  // namespace fleetd
