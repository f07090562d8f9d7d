// Random identifiers (tasks, requests).
#pragma once

#include <string>

namespace fleetd {

// A random UUID in its canonical 36-character form.
std::string new_identifier();

}  // namespace fleetd
