/*
 * At shutdown, tears down every interface recorded as running. For each one it passes
 * teardownApplied the interface's spec, the stored policy plans, a callback that stops BFD on a
 * device and a callback that destroys the interface through the bus with a plan, then logs the
 * removal.
 */
#include "reconcile/applied.h"

#include "orso/log.h"
#include "overlay/apply.h"
#include "teardown.h"

namespace vantra::reconcile {

void CleanupApplied(const store::Handle<store::RunningState>& running,
                    const store::Handle<store::PlanState>& plan, bfd::Supervisor& bfd,
                    const ubus_bridge::Caller& bus) {
    const store::RunningState state = running.Snapshot();
    // A null plan handle is read as an empty PlanState, so teardown still runs, just without any
    // stored plans.
    const store::PlanState plans = plan ? plan.Snapshot() : store::PlanState{};
    const auto stopBFD = [&bfd](const std::string& device) { bfd.StopBFDInterface(device); };
    const auto destroy = [&bus](const specs::InterfaceSpec& spec, const store::PolicyPlan* p) {
        overlay::DestroyWithPlan(bus, spec, p);
    };
    for (const auto& [name, spec] : state.Networks.Interfaces) {
        // A task that outlived the bounded join at shutdown may still be working on it.
        auto lock = teardownApplied(name, spec, plans, stopBFD, destroy);
        orso::logf("wireguard destroyed: iface=%s", name);
    }
}

}  // namespace vantra::reconcile
