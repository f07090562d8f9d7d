// Handlers of the controller's commands and the agent's own one-shot checks.
#pragma once

#include <optional>
#include <string>

namespace fleetd {

// A command's payload: none when the message carried no bytes.
using Payload = std::optional<std::string>;

// "vantra_conf": the overlay daemon's controller settings into UCI, then tells the daemon.
void vantra_conf(const Payload& payload);

// After each connection: reports an upgrade recorded before the reboot as completed (607).
void check_pending_firmware_upgrade();

}  // namespace fleetd
