// The daemon's store with its five sections.
#pragma once

#include <memory>
#include <utility>

#include "orso/result.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::store {

struct Handles {
    std::shared_ptr<store::Store> Store;
    Handle<RuntimeConfig> Runtime;
    Handle<DesiredState> Desired;
    Handle<RunningState> Running;
    Handle<PlanState> Plan;
    Handle<ObservedState> Observed;
};

// A new store with "runtime" (validated by ValidateRuntime), "desired" (ValidateDesired),
// "running", "plan" and "observed", each holding its zero record with empty maps.
orso::Result<Handles> InitAll();

}  // namespace vantra::store
