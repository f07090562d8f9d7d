// Turns the desired section into kernel state: every pass applies every desired interface again
// (each data-plane step is idempotent) and tears down the running ones that are no longer
// desired, recording what it did in the running, plan and observed sections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reconcile/dataplane.h"
#include "runtime/context.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// A pass starts this long after it was asked for, so that a burst of changes makes one pass.
inline constexpr std::chrono::milliseconds passDelay{150};
// How often the loop looks whether a pass is wanted.
inline constexpr std::chrono::milliseconds pollInterval{50};

class orchestrator {
  public:
    orchestrator(store::Handle<store::DesiredState> desired,
                 store::Handle<store::RunningState> running, store::Handle<store::PlanState> plan,
                 store::Handle<store::ObservedState> observed, DataPlane dp);

    // Asks for a pass; bumps until the loop next looks make one pass. Never blocks.
    void bump();
    // Passes, one after another, until ctx ends; a pass in progress is finished first.
    void loop(const runtime::Context& ctx);

    void reconcileAll();
    void reconcileInterfaces(const store::DesiredState& desired,
                             const store::RunningState& running);
    void applyInterface(const std::string& key, const specs::InterfaceSpec& spec,
                        std::uint64_t gen);
    void teardownInterface(const std::string& key);

  private:
    store::Handle<store::DesiredState> desired_;
    store::Handle<store::RunningState> running_;
    store::Handle<store::PlanState> plan_;
    store::Handle<store::ObservedState> observed_;
    DataPlane dp_;
    std::atomic<std::uint32_t> want_{0};
};

std::shared_ptr<orchestrator> newOrchestrator(store::Handle<store::DesiredState> desired,
                                              store::Handle<store::RunningState> running,
                                              store::Handle<store::PlanState> plan,
                                              store::Handle<store::ObservedState> observed,
                                              DataPlane dp);

// The keys of both maps, once each, in ascending byte order.
std::vector<std::string> sortedKeys(const specs::Interfaces& a, const specs::Interfaces& b);

}  // namespace vantra::reconcile
