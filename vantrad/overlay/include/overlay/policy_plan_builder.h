// Allocation of an interface's table, mark and rule priority, away from other interfaces' plans.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "orso/result.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::overlay {

// The first free value from preferred upwards, wrapping once from the top of the range to its
// base; a space of 0 or less counts as 1.
orso::Result<int32_t> AllocateWithinRange(int32_t preferred, int32_t base, int32_t space,
                                          const std::set<int32_t>& used);

// Pure computation; the interface's own earlier plan is not counted as a user of its numbers.
orso::Result<store::PolicyPlan> BuildPolicyPlan(
    const std::string& ifname, const specs::InterfaceSpec& spec,
    const std::map<std::string, store::PolicyPlan>& plans);

}  // namespace vantra::overlay
