// Start-up of the daemon: the store and every long-running task, in a fixed order, under one
// root context.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <tuple>

#include "main/version.h"
#include "orso/error.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/desired_file.h"

namespace vantra::main {

// Creates the store, takes back the network a crashed predecessor left (store/desired_file.h)
// and starts the tasks, registering them with tasks so that shutdown can wait for them; wires the
// network handlers, the data plane, BFD and the bus client into what uses them. Returns the
// function that cancels the root context (every task watches it), the function that removes the
// applied overlay (net::CleanupApplied, once the tasks have ended) and the keeper of the desired
// file, which a deliberate stop closes. On error the root context is already cancelled and the
// first three are empty.
std::tuple<runtime::CancelFunc, std::function<void()>, std::shared_ptr<store::NetworkKeeper>,
           orso::Error>
StartRuntime(runtime::TaskGroup& tasks);

}  // namespace vantra::main
