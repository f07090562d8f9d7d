// Reading a command's payload as the JSON object every command carries.
#pragma once

#include <optional>

#include "commands/commands.h"
#include "fields.h"
#include "orsolog.h"

namespace fleetd {

// The payload's object. A missing payload logs missing_text (invalid_text when that is null), a
// payload that is not a JSON object logs invalid_text, both at the given level; none then.
[[nodiscard]] std::optional<Json> payload_object(const Payload& payload, const char* missing_text,
                                                 const char* invalid_text, int level = ORSOLOG_ERROR);

}  // namespace fleetd
