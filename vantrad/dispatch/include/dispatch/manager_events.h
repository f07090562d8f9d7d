// Handlers that only log the connection-status events of the controller connection.
#pragma once

namespace vantra::dispatch {

// Registers the loggers of "reconnect", "reconnect_attempt", "reconnect_error",
// "reconnect_failed", "disconnect", "error", "connect_error" and "ping". Once, before Wire.
void RegisterManagerEvents();

}  // namespace vantra::dispatch
