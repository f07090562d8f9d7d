// The teardown of one applied interface, the same for the orchestrator's removal of an interface
// that is no longer desired and for the clean-up at shutdown.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::reconcile {

// Takes the lock of key, stops the BFD of spec's device and destroys the interface with the plan
// stored for key, or with an empty plan (computed numbers) when none is stored. Returns the lock,
// so that the caller records the removal before another task works on the interface.
[[nodiscard]] std::unique_lock<std::mutex> teardownApplied(
    const std::string& key, const specs::InterfaceSpec& spec, const store::PlanState& plans,
    const std::function<void(const std::string&)>& stopBFD,
    const std::function<void(const specs::InterfaceSpec&, const store::PolicyPlan*)>& destroy);

}  // namespace vantra::reconcile
