// Start of reconciliation: the orchestrator with its supervisor, and the health verifier.
#pragma once

#include <memory>

#include "reconcile/dataplane.h"
#include "reconcile/supervisor.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// How often the health verifier checks every running interface.
inline constexpr std::chrono::seconds healthInterval{30};

// Starts the orchestrator's loop (through the supervisor) and the health verifier as tasks of
// tasks, both on dp; all end when ctx ends.
std::shared_ptr<Supervisor> Start(const runtime::Context& ctx,
                                  store::Handle<store::DesiredState> desired,
                                  store::Handle<store::RunningState> running,
                                  store::Handle<store::PlanState> plan,
                                  store::Handle<store::ObservedState> observed, const DataPlane& dp,
                                  runtime::TaskGroup& tasks);

}  // namespace vantra::reconcile
