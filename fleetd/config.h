// The agent's configuration file ("controller_domain", "allow_insecure").
#pragma once

#include <string>

namespace fleetd {

// Reads the file into the agent's record once; a second call does nothing. An unreadable or
// malformed file or a missing "controller_domain" is reported on standard error and ends the
// process with status 1.
void load_configuration(const std::string& path);

}  // namespace fleetd
