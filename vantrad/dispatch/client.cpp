#include "dispatch/client.h"

#include "dispatch/registry.h"

namespace vantra::events {

void Client::RegisterHandlers() const {
    Wire(t);
}

}  // namespace vantra::events
