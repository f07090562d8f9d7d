// Each overlay interface's policy routing plan (table, mark, rule priority), kept in the plan
// section so that its numbers stay the same from one apply to the next.
#pragma once

#include <string>
#include "orso/result.h"
#include "reconcile/dataplane.h"
#include "specs/network_spec.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// The stored plan of the interface while its source interface is unchanged; otherwise a new one,
// allocated away from the other interfaces' plans and stored. The policy routing of a replaced
// plan is removed from the kernel before the new one is returned; while the new source interface
// cannot carry policy routing (no such link, no default route), the plan is not replaced and the
// interface keeps the routing it has.
orso::Result<store::PolicyPlan> ensurePolicyPlan(
    const std::string& key, const specs::InterfaceSpec& spec,
    const store::Handle<store::PlanState>& plans, const DataPlane& dp);
orso::Result<store::PolicyPlan> buildPolicyPlan(
    const std::string& key, const specs::InterfaceSpec& spec,
    const std::map<std::string, store::PolicyPlan>& plans);
// Best effort.
void removePolicyPlan(const std::string& key, const store::Handle<store::PlanState>& plans);

}  // namespace vantra::reconcile
