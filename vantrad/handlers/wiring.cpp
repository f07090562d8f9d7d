#include <mutex>

#include "events/registry.h"
#include "handlers/message_flow.h"
#include "handlers/network_handlers.h"

namespace vantra::handlers {

namespace {

struct DesiredSlot {
    std::mutex mu;
    store::Handle<store::DesiredState> handle;
};

// Never destroyed: the transport may still deliver messages while statics are torn down.
DesiredSlot& slot() {
    static DesiredSlot* s = new DesiredSlot;
    return *s;
}

}  // namespace

void InitDesiredHandle(store::Handle<store::DesiredState> handle) {
    DesiredSlot& s = slot();
    std::lock_guard lock(s.mu);
    s.handle = std::move(handle);
}

store::Handle<store::DesiredState> desiredHandle() {
    DesiredSlot& s = slot();
    std::lock_guard lock(s.mu);
    return s.handle;
}

void RegisterNetworkHandlers() {
    events::Register(kNetworkColdStart, onColdStart);
    events::Register(kNetworkUpdate, onNetworkUpdate);
    events::Register(kNetworkDestroy, onNetworkDestroy);
}

}  // namespace vantra::handlers
