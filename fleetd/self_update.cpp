/*
 * Checks the controller for a newer agent version and installs it. The version answer is parsed
 * and compared with the running version; the bundle is downloaded to /tmp under its version name,
 * its detached signature is checked against the configured update key, the bundle is handed to the
 * updater program, and the service is restarted. Each step runs only when the step before it
 * succeeded, and every failure is logged and returns, leaving the running version in place.
 */
#include "self_update.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent.h"
#include "fields.h"
#include "https.h"
#include "orso/format.h"
#include "orso/process.h"
#include "orsolog.h"
#include "signals.h"
#include "signature.h"
#include "version.h"
#include "watchdog.h"

namespace fleetd {
namespace {

constexpr long kHttpOk = 200;
// The longest app version text kept; longer text is cut to this many characters.
constexpr size_t kVersionTextMax = 15;
constexpr const char* kUpdater = "/usr/bin/updater";
constexpr const char* kRestartCommand = "/etc/init.d/fleetd restart";
// Interval between checks of whether the restart command has ended.
constexpr std::chrono::milliseconds kRestartPoll{100};

std::string download_url(const std::string& base_url, const char* path, const std::string& version,
                         const std::string& model) {
    // The result is base_url and path, followed by the version and model as query parameters, each
    // passed through url_encode.
    return base_url + path + "?version=" + url_encode(version) + "&model=" + url_encode(model);
}

// The bundle at path for the version; false (logged) when the download failed.
bool download_bundle(const std::string& version, const std::string& path) {
    // A model that could not be detected becomes an empty model parameter.
    const char* model = agent_model();
    const std::string url = agent_bundle_url(controller_base_url(), version, model ? model : "");
    log_debug("Downloading latest agent version from URL: %s", url.c_str());
    const Download download = https_download(url, path);
    if (!download.created) {
        log_error("Failed to open file %s for writing", path.c_str());
    } else if (download.transfer.result != 0) {
        log_error("Failed to download agent: %s", https_result_text(download.transfer.result));
    } else if (download.transfer.status != kHttpOk) {
        log_error("Failed to download agent: HTTP response code %ld", download.transfer.status);
    }
    if (download.ok()) return true;
    log_error("Failed to update agent to version %s", version.c_str());
    return false;
}

// Why the bundle must not be installed, or empty when it carries a valid signature of the update
// key. Without a key the signature is not worth fetching.
orso::Error signature_failure(const std::string& version, const std::string& bundle) {
    SigningKey key;
    // The key is read before any network request, so a missing or malformed key file stops the
    // install without fetching the signature.
    if (orso::Error err = read_public_key(agent().agent_update_key, key)) {
        return orso::errorf("no update key: %w", err);
    }
    const char* model = agent_model();
    const HttpResponse signature = https_get(agent_signature_url(controller_base_url(), version, model ? model : ""));
    if (signature.result != 0) {
        return orso::errorf("the signature could not be downloaded: %s", https_result_text(signature.result));
    }
    if (signature.status != kHttpOk) {
        return orso::errorf("the signature could not be downloaded: HTTP response code %d", signature.status);
    }
    // The fetched body is passed as the signature file's text; a format, key-number or match
    // failure comes back as the reason.
    return verify_file_signature(key, *signature.body, bundle);
}

// Runs the installer on the bundle and waits for it; true when it installed everything.
bool run_updater(const std::string& bundle) {
    // The three branches below log whether spawning, termination or the exit status went wrong.
    const orso::RunResult result = orso::run_program({kUpdater, bundle});
    if (result.spawn_error != 0) {
        log_error("Failed to execute updater: %s", std::strerror(result.spawn_error));
    } else if (!result.exited) {
        log_error("Updater process did not terminate normally");
    } else if (result.status != 0) {
        log_error("Updater execution failed with status: %d", result.status);
    }
    return result.ok();
}

// Asks the service manager for a restart. Stopping the service ends this process while the
// command runs: the stop request is honoured at once, since the service manager may wait for this
// process to end before its command returns.
void restart_service() {
    pid_t pid = 0;
    if (int err = orso::start_program({"/bin/sh", "-c", kRestartCommand}, pid)) {
        log_error("Failed to restart fleetd: %s", std::strerror(err));
        return;
    }
    while (true) {
        // Polled with WNOHANG instead of a blocking wait, so a stop request during the restart is
        // seen within 100 ms. The loop ends when the child is reaped, or when waitpid fails for a
        // reason other than EINTR.
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        if (sleep_unless_signalled(kRestartPoll)) exit_on_signal();
    }
    // A zero-length sleep only checks for a request: the signal pipe's byte stays unread, so a
    // request that arrived at any earlier point still ends the process here.
    if (sleep_unless_signalled(std::chrono::milliseconds(0))) exit_on_signal();
}

}  // namespace

std::optional<VersionInfo> parse_version_info(std::string_view body) {
    const Json answer = Json::parse(body, nullptr, false);
    // Anything but a JSON object, such as an array or a bare string, is rejected.
    if (!answer.is_object()) {
        log_error("Error parsing JSON response for version info");
        return std::nullopt;
    }
    const std::string* app = text_field(answer, "app");
    const std::string* agent = text_field(answer, "agent");
    // A version that is not three numbers would become a file name and part of a URL.
    if (app == nullptr || agent == nullptr || !is_release_version(*agent)) {
        log_error("Invalid JSON format: missing app/agent fields");
        return std::nullopt;
    }
    // The app text is only logged, so it is cut to kVersionTextMax characters; the agent version
    // is kept whole because it has already passed is_release_version.
    VersionInfo info{app->substr(0, kVersionTextMax), *agent};
    log_info("Parsed version info: app_version=%s, agent_version=%s", info.app.c_str(), info.agent.c_str());
    return info;
}

std::string agent_bundle_url(const std::string& base_url, const std::string& version, const std::string& model) {
    return download_url(base_url, "/api/dl/agent", version, model);
}

std::string agent_signature_url(const std::string& base_url, const std::string& version, const std::string& model) {
    return download_url(base_url, "/api/dl/agent.sig", version, model);
}

void check_for_update() {
    const std::string url = controller_base_url() + "/api/version";
    log_debug("Requesting latest version from URL: %s", url.c_str());
    const HttpResponse response = https_get(url);
    if (response.result != 0) {
        log_error("Failed to get latest version info: %s", https_result_text(response.result));
    } else {
        log_info("Received version info response: %ld", response.status);
    }
    if (response.result != 0 || response.status != kHttpOk) {
        log_error("Failed to get version info: %s", https_result_text(response.result));
        return;
    }
    const std::optional<VersionInfo> info = parse_version_info(*response.body);
    if (!info) return;
    // A result of zero or more counts as up to date, so only a strictly newer version named by the
    // controller goes on to the download.
    if (compare_versions(agent_version(), info->agent) >= 0) {
        log_info("Agent is already up-to-date.");
        return;
    }
    log_info("New agent version available: %s, current version: %s", info->agent.c_str(), agent_version());

    // For agent version 2.4.1 the bundle is written to /tmp/2.4.1.
    const std::string bundle = "/tmp/" + info->agent;
    if (!download_bundle(info->agent, bundle)) return;
    log_info("Update Package downloaded successfully to %s", bundle.c_str());
    // The signature is checked after the download and before the updater runs, so a bundle that
    // fails the check is never handed to the updater.
    if (orso::Error why = signature_failure(info->agent, bundle)) {
        log_error("Update package %s not installed: %s", bundle.c_str(), why.message().c_str());
        return;
    }
    log_info("Update package %s carries a valid signature of the update key", bundle.c_str());
    if (!run_updater(bundle)) {
        log_error("Failed to execute updater with %s", bundle.c_str());
        return;
    }
    log_info("Updater executed successfully, restarting fleetd.");
    restart_service();
}

}  // namespace fleetd
