/*
 * Builds the daemon's store by creating an empty Store and registering its five sections one after
 * another, returning the first registration error; only "runtime" and "desired" get validators.
 */
#include "store/init.h"

#include "validate.h"

namespace vantra::store {

orso::Result<Handles> InitAll() {
    Handles h;
    h.Store = NewStore();
    // Each initial record is the type's default, stored as it is: Register neither validates nor
    // stamps it, so Gen starts at 0.
    auto runtime = Register<RuntimeConfig>(*h.Store, "runtime", {}, ValidateRuntime);
    if (!runtime) return runtime.error();
    h.Runtime = *runtime;
    auto desired = Register<DesiredState>(*h.Store, "desired", {}, ValidateDesired);
    if (!desired) return desired.error();
    h.Desired = *desired;
    auto running = Register<RunningState>(*h.Store, "running", {});
    if (!running) return running.error();
    h.Running = *running;
    auto plan = Register<PlanState>(*h.Store, "plan", {});
    if (!plan) return plan.error();
    h.Plan = *plan;
    auto observed = Register<ObservedState>(*h.Store, "observed", {});
    if (!observed) return observed.error();
    h.Observed = *observed;
    return h;
}

}  // namespace vantra::store
