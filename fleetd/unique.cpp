/*
 * Returns a new random UUID as lowercase text and logs it at DEBUG. The buffer holds 36 characters
 * plus the terminator.
 */
#include "unique.h"

#include <uuid/uuid.h>

#include "orsolog.h"

namespace fleetd {

std::string new_identifier() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    log_debug("Generated UUID: %s\n", text);
    return text;
}

}  // namespace fleetd
