// Wires the orchestrator to the desired section: every change asks for a pass.
#pragma once

#include <memory>

#include "reconcile/orchestrator.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

class Supervisor {
  public:
    Supervisor(store::Handle<store::DesiredState> desired, std::shared_ptr<orchestrator> worker);

    // Asks for a first pass, watches the desired section and starts the orchestrator's loop as a
    // task of tasks, which ends with ctx.
    void Run(const runtime::Context& ctx, runtime::TaskGroup& tasks);

  private:
    store::Handle<store::DesiredState> desired_;
    std::shared_ptr<orchestrator> worker_;
};

// The orchestrator keeps the other sections; the supervisor needs only the one it watches.
std::shared_ptr<Supervisor> NewSupervisor(store::Handle<store::DesiredState> desired,
                                          std::shared_ptr<orchestrator> worker);

}  // namespace vantra::reconcile
