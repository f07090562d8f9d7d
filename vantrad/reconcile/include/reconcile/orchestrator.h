// Turns the desired section into kernel state: every pass applies every desired interface again
// (each data-plane step is idempotent) and tears down the running ones that are no longer
// desired, recording what it did in the running, plan and observed sections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "reconcile/dataplane.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// A pass starts this long after it was asked for, so that a burst of changes makes one pass.
inline constexpr std::chrono::milliseconds passDelay{150};
// A pass that leaves an interface unapplied (its source interface is missing, a bind fails) is
// repeated after retryFirst, the pause doubling after every further such pass up to retryMax. A
// new desired state is tried at once and starts the pauses afresh.
inline constexpr std::chrono::seconds retryFirst{1};
inline constexpr std::chrono::seconds retryMax{30};

// The pause before the next pass after failedPasses passes in a row (at least one) left an
// interface unapplied.
std::chrono::milliseconds retryDelay(unsigned failedPasses);

class orchestrator {
  public:
    orchestrator(store::Handle<store::DesiredState> desired,
                 store::Handle<store::RunningState> running, store::Handle<store::PlanState> plan,
                 store::Handle<store::ObservedState> observed, DataPlane dp);

    // Asks for a pass, for a new desired state, and wakes the loop; bumps until the pass starts
    // make one pass. Never blocks.
    void bump();
    // Passes, one after another, until ctx ends; a pass in progress is finished first. A pass
    // runs passDelay after a bump, and retryDelay after a pass that left an interface unapplied.
    void loop(const runtime::Context& ctx);

    // Each returns true when every desired interface it handled was applied. Passes run one at a
    // time: from loop, or from a test without it.
    [[nodiscard]] bool reconcileAll();
    [[nodiscard]] bool reconcileInterfaces(const store::DesiredState& desired,
                                           const store::RunningState& running);
    [[nodiscard]] bool applyInterface(const std::string& key, const specs::InterfaceSpec& spec,
                                      std::uint64_t gen);
    void teardownInterface(const std::string& key);

  private:
    // Logs line for the interface unless it is the one logged last for it: a failure that lasts
    // is logged once, not at every retry.
    void logFailure(const std::string& key, const std::string& line);

    store::Handle<store::DesiredState> desired_;
    store::Handle<store::RunningState> running_;
    store::Handle<store::PlanState> plan_;
    store::Handle<store::ObservedState> observed_;
    DataPlane dp_;
    runtime::Chan<std::monostate> want_{1};  // a pass is wanted
    // The failure logged last per interface key, while it keeps failing; used by passes only.
    std::map<std::string, std::string> loggedFailures_;
};

std::shared_ptr<orchestrator> newOrchestrator(store::Handle<store::DesiredState> desired,
                                              store::Handle<store::RunningState> running,
                                              store::Handle<store::PlanState> plan,
                                              store::Handle<store::ObservedState> observed,
                                              DataPlane dp);

// The keys of both maps, once each, in ascending byte order.
std::vector<std::string> sortedKeys(const specs::Interfaces& a, const specs::Interfaces& b);

}  // namespace vantra::reconcile
