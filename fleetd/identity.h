// The device's identity: its board model and its label MAC address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collectors/sources.h"
#include "fields.h"

namespace fleetd {

// A "system" "board" reply text as JSON, its line ends stripped first; none when it is not JSON
// (logged: "Failed to parse board information JSON", then "Failed to retrieve board information").
std::optional<Json> parse_board_info(std::string_view reply);

// The board information from the bus ("system" "board", no arguments): what start-up reads the
// model from and what the device information reports. None when the call fails or the reply is
// not JSON; each failure logs its cause and then "Failed to retrieve board information".
std::optional<Json> read_board_info(const Sources& sources);

// The model a board reply names: the board model on our own distribution or when the
// distribution is unknown, else the distribution's name. None when neither is there.
std::optional<std::string> model_from_board(const Json& board);

// Asks the bus for the board and stores the model in the agent's record (unset when unknown).
void detect_model();

// At most 17 characters of the first line of a label MAC file, without its line end; none (logged)
// when the file is missing (or the path null) or empty.
std::optional<std::string> read_label_mac(const char* path);

// The model's label MAC address into the agent's record; without one the process ends (status 1).
void read_mac_address();

}  // namespace fleetd
