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
    Supervisor(store::Handle<store::DesiredState> desired,
               store::Handle<store::RunningState> running, store::Handle<store::PlanState> plan,
               store::Handle<store::ObservedState> observed, std::shared_ptr<orchestrator> worker);

    // Asks for a first pass, watches the desired section, starts the orchestrator's loop as a
    // task of tasks and waits until ctx ends.
    void Run(const runtime::Context& ctx, runtime::TaskGroup& tasks);

  private:
    store::Handle<store::DesiredState> desired_;
    store::Handle<store::RunningState> running_;
    store::Handle<store::PlanState> plan_;
    store::Handle<store::ObservedState> observed_;
    std::shared_ptr<orchestrator> worker_;
};

std::shared_ptr<Supervisor> NewSupervisor(store::Handle<store::DesiredState> desired,
                                          store::Handle<store::RunningState> running,
                                          store::Handle<store::PlanState> plan,
                                          store::Handle<store::ObservedState> observed,
                                          std::shared_ptr<orchestrator> worker);

}  // namespace vantra::reconcile
