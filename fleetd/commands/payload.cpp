/*
 * Turns an optional command payload into its JSON object or nothing, logging the chosen text at
 * the caller's level, so each command handler starts from a parsed object.
 */
#include "commands/payload.h"

#include "orsolog.h"

namespace fleetd {

std::optional<Json> payload_object(const Payload& payload, const char* missing_text, const char* invalid_text, int level) {
    if (!payload) {
        log_log(level, __FILE__, __LINE__, "%s", missing_text ? missing_text : invalid_text);
        return std::nullopt;
    }
    std::optional<Json> message = parse_json(*payload);
    // Valid JSON that is an array, string or number is refused here too, so every caller receives
    // an object.
    if (!message || !message->is_object()) {
        log_log(level, __FILE__, __LINE__, "%s", invalid_text);
        return std::nullopt;
    }
    return message;
}

}  // namespace fleetd
