#include "store/init.h"

#include "validate.h"

namespace vantra::store {

std::pair<Handles, orso::Error> InitAll() {
    Handles h;
    h.Store = NewStore();
    orso::Error err;
    std::tie(h.Runtime, err) = Register<RuntimeConfig>(*h.Store, "runtime", {}, ValidateRuntime);
    if (err) return {Handles(), err};
    std::tie(h.Desired, err) = Register<DesiredState>(*h.Store, "desired", {}, ValidateDesired);
    if (err) return {Handles(), err};
    std::tie(h.Running, err) = Register<RunningState>(*h.Store, "running", {});
    if (err) return {Handles(), err};
    std::tie(h.Plan, err) = Register<PlanState>(*h.Store, "plan", {});
    if (err) return {Handles(), err};
    std::tie(h.Observed, err) = Register<ObservedState>(*h.Store, "observed", {});
    if (err) return {Handles(), err};
    return {std::move(h), {}};
}

}  // namespace vantra::store
