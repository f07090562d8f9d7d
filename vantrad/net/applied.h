// What the daemon applied to the kernel, removed at shutdown: the running section names the
// interfaces, the plan section their policy routing.
#pragma once

#include "store/records.h"
#include "store/store.h"

namespace vantra::net {

// Registered once at start-up, before the reconcile loop starts.
void InitRunningHandle(store::Handle<store::RunningState> running);
void InitPlanHandle(store::Handle<store::PlanState> plan);

// Stops the BFD of every running interface and destroys it with its stored plan (computed
// numbers when it has none), logging "wireguard destroyed: iface=<name>" for each. Does nothing
// before InitRunningHandle.
void CleanupApplied();

}  // namespace vantra::net
