// Decoding of one bridge response body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ubus_bridge/client.h"

namespace vantra::ubus_bridge {

using RawMembers = std::vector<std::pair<std::string, std::string_view>>;

// The members of a JSON object text, each with the exact text of its value, in document order
// (keys decoded); none when the text is not a valid JSON object.
std::optional<RawMembers> rawMembers(std::string_view text);

// Decodes a response body (white space around it is dropped) into a Response and, when out is
// given, into out.
std::pair<Response, orso::Error> decodeResponse(std::string_view body, const Output& out);

}  // namespace vantra::ubus_bridge
