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

// At most 17 characters of the first line of a label MAC file, without its line end; none (logged)
// when the file is missing (or the path null) or empty.
std::optional<std::string> read_label_mac(const char* path);

// The model's label MAC address into the agent's record; without one the process ends (status 1).
void read_mac_address();

}  // namespace fleetd
