// Firmware upgrades: the pieces of the handler that stand on their own.
#pragma once

#include <string>
#include <string_view>

namespace fleetd {

// "/tmp/<request id>.bin" with every character but an ASCII letter, digit, '-' or '_' turned
// into '_': the controller's id never reaches outside /tmp or names another kind of file.
[[nodiscard]] std::string firmware_image_path(std::string_view request_id);

// True when sysupgrade's output shows that its bus call "system" "sysupgrade" was cut off by
// the upgrade itself, which then goes on although the tool exits non-zero.
[[nodiscard]] bool upgrade_call_cut_off(std::string_view output);

}  // namespace fleetd
