// Start-up of the daemon: the store and every long-running task, in a fixed order, under one
// root context.
#pragma once

#include <memory>
#include <string_view>

#include "main/version.h"
#include "orso/result.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/desired_file.h"
#include "store/store.h"

namespace vantra::main {

struct Started {
    runtime::CancelFunc stop;  // cancels the root context, which every task watches
    std::shared_ptr<store::Store> store;
    // Keeps the desired file; a deliberate stop closes it.
    std::shared_ptr<store::NetworkKeeper> keeper;
};

// Creates the store, takes back the network a crashed predecessor left (store/desired_file.h)
// and starts the tasks, registering them with tasks so that shutdown can wait for them. On error
// the root context is already cancelled.
orso::Result<Started> StartRuntime(runtime::TaskGroup& tasks);

}  // namespace vantra::main
