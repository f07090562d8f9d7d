// The agent's self-update at start-up: when the controller names a newer agent version, the
// bundle for this model is downloaded, its signature checked against the update key, installed
// by `updater`, and the service restarted so that the new version runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fleetd {

struct VersionInfo {
    std::string app;    // the controller application's version, logged only
    std::string agent;  // the latest agent version: a release version (see is_release_version)
};

// The controller's version answer; none (logged) when it is not a JSON object with the text
// members "app" and "agent", or "agent" is not a release version.
[[nodiscard]] std::optional<VersionInfo> parse_version_info(std::string_view body);

// Where the bundle of a version for a model is downloaded from, and its signature ("agent.sig").
std::string agent_bundle_url(const std::string& base_url, const std::string& version, const std::string& model);
std::string agent_signature_url(const std::string& base_url, const std::string& version, const std::string& model);

// The update check of start-up. Every failure is logged and start-up goes on with the running
// version; a successful install restarts the service, which ends this process.
void check_for_update();

}  // namespace fleetd
