#include "events/client.h"

#include "events/registry.h"

namespace vantra::events {

void Client::RegisterHandlers() const {
    Wire(t);
}

}  // namespace vantra::events
