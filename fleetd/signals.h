// SIGINT and SIGTERM: the handler only records the request; the main thread acts on it.
#pragma once

#include <chrono>

namespace fleetd {

// Installs the handler for SIGINT and SIGTERM.
void install_signal_handlers();

// Sleeps for the span unless a stop request arrives first; true when one has arrived (also before
// the call). Every wait of the main thread goes through this, so a request never waits long.
[[nodiscard]] bool sleep_unless_signalled(std::chrono::milliseconds span);

}  // namespace fleetd
