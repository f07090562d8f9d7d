// The main thread's last job: end the process when the MQTT side stops making progress, or when
// a stop was requested by a signal.
#pragma once

namespace fleetd {

// Checks the liveness flag every 5 s; after 6 checks in a row without it the agent stops and
// exits 0 so that the service manager starts it again. Never returns.
[[noreturn]] void run_watchdog();

// The orderly end on SIGINT/SIGTERM: the scheduler stops and the process exits 0 without
// disconnecting, so the broker publishes the last will.
[[noreturn]] void exit_on_signal();

}  // namespace fleetd
