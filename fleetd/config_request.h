// The "initial_request" flag of the configuration request: true exactly once per installation.
#pragma once

#include <string>

#include "fields.h"

namespace fleetd {

// Adds "initial_request" to the message from the state file at path (created with "true" when
// absent) and sets the file to "false" once it was true.
void add_initial_request(Json& message, const std::string& path);

}  // namespace fleetd
