#include "plan.h"

#include "overlay/policy_plan_builder.h"
#include "observe.h"

namespace vantra::reconcile {

orso::Result<store::PolicyPlan> ensurePolicyPlan(
    const std::string& key, const specs::InterfaceSpec& spec,
    const store::Handle<store::PlanState>& plans, const DataPlane& dp) {
    const store::PlanState current = plans.Snapshot();
    auto existing = current.Plans.find(key);
    if (existing != current.Plans.end() &&
        existing->second.SourceInterface == spec.SourceInterface) {
        return existing->second;
    }
    // The replaced plan's routing goes below: it stays while the new one could not be installed.
    if (existing != current.Plans.end()) {
        if (orso::Error err = dp.CheckPolicyRouting(spec))
            return orso::errorf("policy routing: %w", err);
    }
    auto built = buildPolicyPlan(key, spec, current.Plans);
    if (!built) return built.error();
    auto [stored, err] = plans.Update([&](store::PlanState& s) {
        s.Plans[key] = *built;
        return orso::Error();
    });
    if (err) return err;
    if (existing != current.Plans.end()) {
        // Left in place, the old rule would outlive the daemon (the clean-up knows the new plan
        // only) and could steer the packets of an interface that is given the old mark later.
        specs::InterfaceSpec previous = spec;
        previous.SourceInterface = existing->second.SourceInterface;
        dp.CleanupPolicyRouting(previous, &existing->second);
    }
    return stored.Plans.at(key);
}

orso::Result<store::PolicyPlan> buildPolicyPlan(
    const std::string& key, const specs::InterfaceSpec& spec,
    const std::map<std::string, store::PolicyPlan>& plans) {
    return overlay::BuildPolicyPlan(key, spec, plans);
}

void removePolicyPlan(const std::string& key, const store::Handle<store::PlanState>& plans) {
    if (!plans) return;
    auto [written, err] = plans.Update([&](store::PlanState& s) {
        s.Plans.erase(key);
        return orso::Error();
    });
    logRecordNotWritten("plan", key, err);
}

}  // namespace vantra::reconcile
