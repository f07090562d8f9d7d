// Firmware upgrades: the check after each connection for an upgrade recorded before its reboot.
#include <optional>
#include <string>

#include "commands/commands.h"
#include "file_utils.h"
#include "orsolog.h"
#include "publish.h"
#include "run_command.h"

namespace fleetd {
namespace {

constexpr int32_t kUpgradeCompleted = 607;

}  // namespace

void check_pending_firmware_upgrade() {
    log_debug("Checking Sysupgrade Tasks");
    std::optional<std::string> request_id = run_command("uci -q get fleetd.@firmware_task[-1].request_id");
    if (!request_id) return;
    strip_line_end(*request_id);
    publish_firmware_upgrade_response(*request_id, kUpgradeCompleted);
    // The record goes once reported, so that the next connection reports nothing.
    run_command("uci delete fleetd.@firmware_task[-1]");
    run_command("uci commit fleetd");
    log_debug("Upgrade Done");
}

}  // namespace fleetd
