/*
 * Registers one handler per connection-status event. Each handler only logs the event's Data
 * through its own format.
 */
#include "dispatch/manager_events.h"

#include "dispatch/registry.h"
#include "orso/log.h"

namespace vantra::dispatch {

void RegisterManagerEvents() {
    struct Logger {
        const char* event;
        const char* text;  // formats the event's Data
    };
    // Each format has one %v, filled with Data. Calling this twice aborts, because Register
    // refuses a second handler for a name.
    static constexpr Logger loggers[] = {
        {"reconnect", "Manager Reconnected: %v"},
        {"reconnect_attempt", "Manager Reconnect Attempt: %v"},
        {"reconnect_error", "Manager Reconnect Error: %v"},
        {"reconnect_failed", "Manager Reconnect Failed: %v"},
        {"disconnect", "disconnect: %v"},
        {"error", "Manager Error: %v"},
        {"connect_error", "connect_error: %v"},
        {"ping", "Manager Ping: %v"},
    };
    for (const Logger& l : loggers) {
        Register(l.event,
                 [text = l.text](const transport::Event& ev) { orso::logf(text, ev.Data); });
    }
}

}  // namespace vantra::dispatch
