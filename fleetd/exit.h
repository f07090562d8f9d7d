// Ending the process.
#pragma once

namespace fleetd {

// Kills the remote access tunnels, flushes the standard streams and ends the process at once. Detached workers may still run, so
// static objects are not destroyed under them (no exit handlers, no destructors).
[[noreturn]] void agent_exit(int status);

}  // namespace fleetd
