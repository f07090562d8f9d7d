// Answers to the controller's questions about the router (routing table ids, modem devices),
// read through Sources so that tests can give fixture directories.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/sources.h"
#include "commands/commands.h"
#include "fields.h"

namespace fleetd {

// One member per recognised hint in the order asked; a hint asked twice answers twice, which a
// message value cannot hold.
using HintAnswer = std::vector<std::pair<std::string, Json>>;

// The routing table numbers of /etc/iproute2/rt_tables in file order; none (logged) when the
// file cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> routing_table_ids(const Sources& sources);

// Modem-like devices (ttyUSB0, ttyACM0, cdc-wdm0, digit-only names) of /dev/ and then /dev/tts/,
// as router paths; a directory that cannot be read is logged and adds nothing.
[[nodiscard]] std::vector<std::string> modem_devices(const Sources& sources);

// The answer to a hints payload; none (logged) when the payload asks nothing readable.
[[nodiscard]] std::optional<HintAnswer> answer_hints(const Payload& payload, const Sources& sources);

// The answer as one JSON object text; none (logged) when it cannot be formatted.
[[nodiscard]] std::optional<std::string> hint_answer_text(const HintAnswer& answer);

}  // namespace fleetd
