// The agent's start-up sequence; the main thread then stays in the watchdog.
#pragma once

namespace fleetd {

[[noreturn]] void run_agent();

}  // namespace fleetd
