// Firmware upgrades: download, digest check and sysupgrade, and the check after each connection
// for an upgrade recorded before its reboot.
#include "commands/firmware_upgrade.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collectors.h"
#include "commands/commands.h"
#include "commands/payload.h"
#include "fields.h"
#include "file_utils.h"
#include "https.h"
#include "orso/process.h"
#include "orsolog.h"
#include "publish.h"
#include "run_command.h"

namespace fleetd {
namespace {

constexpr int32_t kInstallStarted = 600;
constexpr int32_t kDownloadFailed = 601;
constexpr int32_t kDigestMismatch = 602;
constexpr int32_t kDownloadStarted = 603;
constexpr int32_t kDownloadTimedOut = 604;
constexpr int32_t kImageWritten = 605;
constexpr int32_t kDigestMatches = 606;
constexpr int32_t kUpgradeCompleted = 607;
constexpr int32_t kInstallFailed = 608;
constexpr int32_t kAccepted = 611;

constexpr int kCurlTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT

// Kept in a file rather than a pipe: what sysupgrade leaves running may hold its output open
// until the router goes down.
constexpr const char* kUpgradeOutputFile = "/tmp/sysupgrade_output.txt";

// What OpenWrt's ubus command-line tool prints when the connection to ubusd breaks during a call.
// sysupgrade ends with `ubus call system sysupgrade '<json>'` (with a "backup" member when
// configuration is kept, without one otherwise: the same message for both); procd then hands the
// router to the upgrade, and the stage that kills the remaining processes takes ubusd away before
// the call returns, so the tool exits with ubus's non-zero status while the image is being
// written. "Request timed out" is not taken: it also means a procd that never started the upgrade.
constexpr std::string_view kCutOffLine = "Command failed: Connection failed";

struct UpgradeRequest {
    std::string request_id;
    std::string checksum;
    std::string firmware_url;
    bool keep = false;
};

std::optional<UpgradeRequest> read_request(const Payload& payload) {
    std::optional<Json> message = payload_object(payload, nullptr, "Invalid JSON payload\n");
    if (!message) return std::nullopt;
    const std::string* request_id = text_field(*message, "request_id");
    const std::string* checksum = text_field(*message, "checksum");
    const std::string* url = text_field(*message, "firmware_url");
    const Json* keep = find_field(*message, "keep");
    if (request_id == nullptr || checksum == nullptr || url == nullptr || keep == nullptr || !keep->is_boolean()) {
        log_error("Invalid JSON payload\n");
        return std::nullopt;
    }
    return UpgradeRequest{*request_id, *checksum, *url, keep->get<bool>()};
}

// Streams the image to its file; the response code that ends the download step, none when the
// file could not be created (nothing more is answered then).
std::optional<int32_t> download_image(const UpgradeRequest& request, const std::string& image) {
    const Download download = https_download(request.firmware_url, image);
    if (!download.created) return std::nullopt;
    if (download.ok()) return kImageWritten;
    return download.transfer.result == kCurlTimedOut ? kDownloadTimedOut : kDownloadFailed;
}

// Runs one command with its argument list, its output captured; false (logged) when it failed.
bool run_uci(const std::vector<std::string>& argv) {
    std::string output;
    const orso::RunResult result = orso::run_program(argv, output);
    if (result.ok()) return true;
    log_error("%s %s failed (start error %d, status %d): %s", argv[0].c_str(), argv[1].c_str(), result.spawn_error,
              result.status, output.c_str());
    return false;
}

// The pending record that the check after the reboot answers with 607.
void record_pending_upgrade(const std::string& request_id) {
    const bool recorded = run_uci({"uci", "add", "fleetd", "firmware_task"}) &&
                          run_uci({"uci", "set", "fleetd.@firmware_task[-1].request_id=" + request_id}) &&
                          run_uci({"uci", "commit", "fleetd"});
    // The upgrade still goes ahead: the controller asked for it, and only its 607 would be missing.
    if (!recorded) log_error("Failed to record the pending firmware upgrade %s", request_id.c_str());
}

void remove_pending_upgrade() {
    // Nothing comes on standard output; uci writes its failures to ours (the standard error).
    (void)run_command("uci delete fleetd.@firmware_task[-1]");
    (void)run_command("uci commit fleetd");
}

// Runs sysupgrade on the image; true when the upgrade goes on (the router is about to reboot).
bool install_image(const std::string& image) {
    File output = create_file(kUpgradeOutputFile);
    // Without its output the run is judged by its exit status alone.
    const int output_fd = output ? fileno(output.get()) : -1;
    // -q: quiet; -c: keep every changed configuration file.
    const orso::RunResult result = orso::run_program_to({"sysupgrade", "-q", "-c", image}, output_fd);
    std::optional<std::string> text;
    if (output) {
        output.reset();
        text = read_file(kUpgradeOutputFile);
        remove_file(kUpgradeOutputFile);
    }
    if (result.ok()) return true;
    if (text && upgrade_call_cut_off(*text)) {
        log_info("sysupgrade lost its bus call to the upgrade it started: the upgrade goes on");
        return true;
    }
    log_error("sysupgrade failed (start error %d, status %d): %s", result.spawn_error, result.status,
              text ? text->c_str() : "");
    return false;
}

}  // namespace

std::string firmware_image_path(std::string_view request_id) {
    std::string path = "/tmp/";
    for (char c : request_id) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        path += kept ? c : '_';
    }
    return path + ".bin";
}

bool upgrade_call_cut_off(std::string_view output) {
    while (!output.empty()) {
        const size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == kCutOffLine) return true;
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return false;
}

void firmware_upgrade(const Payload& payload) {
    std::optional<UpgradeRequest> request = read_request(payload);
    if (!request) return;
    log_info("Request ID: %s\n", request->request_id.c_str());
    log_info("Checksum: %s\n", request->checksum.c_str());
    log_info("Firmware URL: %s\n", request->firmware_url.c_str());
    log_info("Keep user configurations: %s\n", request->keep ? "Yes" : "No");
    const std::string& id = request->request_id;
    publish_firmware_upgrade_response(id, kAccepted);

    publish_firmware_upgrade_response(id, kDownloadStarted);
    const std::string image = firmware_image_path(id);
    std::optional<int32_t> downloaded = download_image(*request, image);
    if (!downloaded) return;
    publish_firmware_upgrade_response(id, *downloaded);
    if (*downloaded != kImageWritten) return;

    std::fputs("Checksum FUnction\n", stderr);
    std::optional<std::string> digest = file_digest(image);
    if (!digest || *digest != request->checksum) {
        publish_firmware_upgrade_response(id, kDigestMismatch);
        return;
    }
    publish_firmware_upgrade_response(id, kDigestMatches);
    publish_firmware_upgrade_response(id, kInstallStarted);

    record_pending_upgrade(id);
    if (install_image(image)) return;
    remove_pending_upgrade();
    publish_firmware_upgrade_response(id, kInstallFailed);
}

void check_pending_firmware_upgrade() {
    log_debug("Checking Sysupgrade Tasks");
    std::optional<std::string> request_id = run_command("uci -q get fleetd.@firmware_task[-1].request_id");
    if (!request_id) return;
    strip_line_end(*request_id);
    publish_firmware_upgrade_response(*request_id, kUpgradeCompleted);
    // The record goes once reported, so that the next connection reports nothing.
    remove_pending_upgrade();
    log_debug("Upgrade Done");
}

}  // namespace fleetd
