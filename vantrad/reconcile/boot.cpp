/*
 * Starts reconciliation. It builds an orchestrator over the desired, running, plan and observed
 * state handles and the data plane, wraps it in a supervisor driven by desired state, and runs
 * that supervisor under ctx in tasks. It then starts the health verifier at healthInterval and
 * returns the supervisor to the caller.
 */
#include "reconcile/boot.h"

#include "orso/log.h"
#include "health.h"

namespace vantra::reconcile {

std::shared_ptr<Supervisor> Start(const runtime::Context& ctx,
                                  store::Handle<store::DesiredState> desired,
                                  store::Handle<store::RunningState> running,
                                  store::Handle<store::PlanState> plan,
                                  store::Handle<store::ObservedState> observed, const DataPlane& dp,
                                  runtime::TaskGroup& tasks) {
    auto worker = newOrchestrator(desired, running, plan, observed, dp);
    auto supervisor = NewSupervisor(desired, worker);
    supervisor->Run(ctx, tasks);
    startHealthVerifier(ctx, running, plan, observed, healthInterval, tasks, dp);
    return supervisor;
}

}  // namespace vantra::reconcile
