// The device's identity: its board model and its label MAC address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fleetd {

// The model named by a "system" "board" reply: the board model on our own distribution or when
// the distribution is unknown, else the distribution's name. None when neither is there.
std::optional<std::string> model_from_board(std::string_view reply_json);

// Asks the bus for the board and stores the model in the agent's record (unset when unknown).
void detect_model();

// Reads at most 17 characters of the first line of the model's label MAC file into the agent's
// record; a missing or empty file ends the process with status 1.
void read_mac_address();

}  // namespace fleetd
