// What the daemon applied to the kernel, removed at shutdown: the running section names the
// interfaces, the plan section their policy routing.
#pragma once

#include "bfd/bfd.h"
#include "ubus_bridge/client.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// Stops the BFD of every running interface and destroys it with its stored plan (computed
// numbers when it has none), logging "wireguard destroyed: iface=<name>" for each; bus resolves
// source interfaces.
void CleanupApplied(const store::Handle<store::RunningState>& running,
                    const store::Handle<store::PlanState>& plan, bfd::Supervisor& bfd,
                    const ubus_bridge::Caller& bus);

}  // namespace vantra::reconcile
