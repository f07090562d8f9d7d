/*
 * Hooks two log lines to the transport events; each prints the event's Src and SrcID joined by a
 * slash as the connection comes and goes.
 */
#include "transport_logs.h"

#include "dispatch/registry.h"
#include "orso/log.h"

namespace vantra::main {

void registerTransportLogs() {
    dispatch::Register("transport:up", [](const transport::Event& ev) {
        orso::logf("transport up: %s/%s", ev.Src, ev.SrcID);
    });
    dispatch::Register("transport:down", [](const transport::Event& ev) {
        orso::logf("transport down: %s/%s", ev.Src, ev.SrcID);
    });
}

}  // namespace vantra::main
