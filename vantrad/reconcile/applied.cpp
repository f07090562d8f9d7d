#include "reconcile/applied.h"

#include "overlay/apply.h"
#include "interface_lock.h"
#include "orso/log.h"

namespace vantra::net {

void CleanupApplied(const store::Handle<store::RunningState>& running,
                    const store::Handle<store::PlanState>& plan, bfd::Supervisor& bfd,
                    const bridge::Caller& bus) {
    const store::RunningState state = running.Snapshot();
    const store::PlanState plans = plan ? plan.Snapshot() : store::PlanState{};
    for (const auto& [name, spec] : state.Networks.Interfaces) {
        // A task that outlived the bounded join at shutdown may still be working on it.
        auto lock = LockInterface(name);
        bfd.StopBFDInterface(spec.Name);
        auto it = plans.Plans.find(name);
        const store::PolicyPlan zero;
        DestroyWithPlan(bus, spec, it != plans.Plans.end() ? &it->second : &zero);
        orso::logf("wireguard destroyed: iface=%s", name);
    }
}

}  // namespace vantra::net
