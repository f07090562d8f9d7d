// Start-up of the daemon: the store and every long-running task, in a fixed order, under one
// root context.
#pragma once

#include <memory>
#include <string_view>
#include <tuple>

#include "main/version.h"
#include "orso/error.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/desired_file.h"
#include "store/store.h"

namespace vantra::main {

// Creates the store, takes back the network a crashed predecessor left (store/desired_file.h)
// and starts the tasks, registering them with tasks so that shutdown can wait for them. Returns
// the function that cancels the root context (every task watches it), the store and the keeper
// of the desired file, which a deliberate stop closes. On error the root context is already
// cancelled and the first three are empty.
std::tuple<runtime::CancelFunc, std::shared_ptr<store::Store>,
           std::shared_ptr<store::NetworkKeeper>, orso::Error>
StartRuntime(runtime::TaskGroup& tasks);

}  // namespace vantra::main
