/*
 * Binds the three network message names to their handlers, each lambda holding its own copy of the
 * desired-state handle passed in.
 */
#include "dispatch/registry.h"
#include "message_flow.h"
#include "handlers/network_handlers.h"

namespace vantra::handlers {

void RegisterNetworkHandlers(store::Handle<store::DesiredState> desired) {
    dispatch::Register(kNetworkColdStart,
                     [desired](const transport::Event& ev) { onColdStart(desired, ev); });
    dispatch::Register(kNetworkUpdate,
                     [desired](const transport::Event& ev) { onNetworkUpdate(desired, ev); });
    dispatch::Register(kNetworkDestroy,
                     [desired](const transport::Event& ev) { onNetworkDestroy(desired, ev); });
}

}  // namespace vantra::handlers
