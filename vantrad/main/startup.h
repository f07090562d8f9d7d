// Start-up of the daemon: the store and every long-running task, in a fixed order, under one
// root context.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "main/version.h"
#include "orso/result.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/desired_file.h"

namespace vantra::main {

struct Started {
    runtime::CancelFunc stop;  // cancels the root context, which every task watches
    std::shared_ptr<store::Store> store;
    // Removes the applied overlay (reconcile::CleanupApplied), once the tasks have ended.
    std::function<void()> removeOverlay;
    // Keeps the desired file; a deliberate stop closes it.
    std::shared_ptr<store::NetworkKeeper> keeper;
};

// Creates the store, takes back the network a crashed predecessor left (store/desired_file.h)
// and starts the tasks, registering them with tasks so that shutdown can wait for them; wires the
// network handlers, the data plane, BFD and the bus client into what uses them. On error the root
// context is already cancelled.
orso::Result<Started> StartRuntime(runtime::TaskGroup& tasks);

}  // namespace vantra::main
