/*
 * Wires the registry's handlers and emitter to the client's own transport.
 */
#include "dispatch/client.h"

#include "dispatch/registry.h"

namespace vantra::dispatch {

void ControllerClient::RegisterHandlers() const {
    Wire(t);
}

}  // namespace vantra::dispatch
