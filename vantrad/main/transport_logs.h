// Log lines for the controller connection going up and down.
#pragma once

namespace vantra::main {

// Registers the handlers of "transport:up" ("transport up: <kind>/<id>") and "transport:down"
// ("transport down: <kind>/<id>") with the event registry. Once, before the registry is wired.
void registerTransportLogs();

}  // namespace vantra::main
