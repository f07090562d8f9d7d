// The transport boot: the manager wired to the event registry, started once the device identity
// is known, and rebuilt whenever the connection settings change.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "dispatch/client.h"
#include "orso/result.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/store.h"
#include "transport/manager/manager.h"
#include "transport/mux.h"

namespace vantra::transport::manager {

struct TransportOptions {
    MuxPolicy Policy;
    // Start only once the runtime section holds a MAC address and a tenant.
    bool RequireIdentity = false;
    // Called once after the manager has started, with the settings it started from. May be empty.
    std::function<void(const store::RuntimeConfig& cfg, const dispatch::ControllerClient& client)> OnReady;
};

struct TransportHandle {
    std::shared_ptr<manager::Manager> Manager;
    dispatch::ControllerClient Events;
};

// Makes the manager, binds every registered event handler to it, and starts the boot task in
// tasks (named "transport boot"), which waits for the settings and starts the connection; it is
// rebuilt on changes of the controller URL, MAC address, tenant or TLS choice, and stopped when
// ctx is cancelled. The error says why the task could not be started.
orso::Result<TransportHandle> StartTransportManager(
    const runtime::Context& ctx, store::Handle<store::RuntimeConfig> rt, TransportOptions options,
    runtime::TaskGroup& tasks);

}  // namespace vantra::transport::manager
