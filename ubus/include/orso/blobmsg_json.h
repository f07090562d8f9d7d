// JSON text laid out as the bus's own tools print a reply (the `ubus call` output).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orso::ubus {

// One member per line, tab-indented, "name": value; libucilink hands this text to its callers.
std::string format_blobmsg_json(const nlohmann::ordered_json& value);

}  // namespace orso::ubus
