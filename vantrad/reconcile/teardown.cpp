/*
 * Tears down one applied interface under its lock, stopping BFD before destroying, and returns the
 * held lock.
 */
#include "teardown.h"

#include "interface_lock.h"

namespace vantra::reconcile {

std::unique_lock<std::mutex> teardownApplied(
    const std::string& key, const specs::InterfaceSpec& spec, const store::PlanState& plans,
    const std::function<void(const std::string&)>& stopBFD,
    const std::function<void(const specs::InterfaceSpec&, const store::PolicyPlan*)>& destroy) {
    auto lock = LockInterface(key);
    stopBFD(spec.Name);
    auto it = plans.Plans.find(key);
    // The empty plan lives only for this call, so destroy must not keep the pointer.
    const store::PolicyPlan empty;
    destroy(spec, it != plans.Plans.end() ? &it->second : &empty);
    return lock;
}

}  // namespace vantra::reconcile
