// The periodic safety net: measures every running interface in the kernel, repairs an unhealthy
// one by applying it again (unless only routes that BFD withdrew are missing) and records its
// health in the observed section.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "orso/result.h"
#include "reconcile/dataplane.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

inline constexpr std::string_view bfdSuppressed = "bfd down peers; routes suppressed";

class healthVerifier {
  public:
    healthVerifier(store::Handle<store::RunningState> running, store::Handle<store::PlanState> plan,
                   store::Handle<store::ObservedState> observed, std::chrono::milliseconds interval,
                   DataPlane dp);

    // A pass every interval (the first one interval after the start) until ctx ends, and in
    // between a check of each interface that the kernel reports a loss of (kernel_events.h).
    void loop(const runtime::Context& ctx);
    // One pass over the running interfaces; ctx is looked at between interfaces.
    void checkAll(const runtime::Context& ctx);
    // Checks each interface that kernel events named; one that was repaired is checked again at
    // once, so that its record shows the repaired state rather than the loss.
    void checkNamed(const runtime::Context& ctx, const std::map<std::string, std::string>& named);
    // Measures a running interface, repairs it when needed and records its health; true when it
    // was repaired.
    bool checkInterface(const std::string& key);

    struct checks {
        bool wgOK = false;
        bool ruleOK = false;
        bool defaultRouteOK = false;
        bool routesOK = false;    // of the peers BFD does not report down
        bool firewallOK = false;  // the interface's hooks into the vpn zone
    };
    orso::Result<store::PolicyPlan> getPlanForInterface(
        const std::string& key, const specs::InterfaceSpec& spec) const;
    checks performHealthChecks(const specs::InterfaceSpec& spec,
                               const store::PolicyPlan& plan) const;
    // The LastError text after repairing the interface, or the reason it was not repaired.
    std::string handleFailedHealthCheck(const specs::InterfaceSpec& spec,
                                        const store::PolicyPlan& plan, const checks& c) const;
    // Applies the interface again (and moves its BFD to a re-created device); the apply error's
    // text, empty on success.
    std::string applyPlanAndRetry(const specs::InterfaceSpec& spec,
                                  const store::PolicyPlan& plan) const;
    // Routes are missing only because BFD withdrew them: peers are down and the rest is healthy.
    bool isBFDDownWithValidBase(const std::string& ifName, const checks& c) const;

  private:
    store::Handle<store::RunningState> running_;
    store::Handle<store::PlanState> plan_;
    store::Handle<store::ObservedState> observed_;
    std::chrono::milliseconds interval_;
    DataPlane dp_;
};

// Starts the verifier's loop as a task of tasks.
void startHealthVerifier(const runtime::Context& ctx, store::Handle<store::RunningState> running,
                         store::Handle<store::PlanState> plan,
                         store::Handle<store::ObservedState> observed,
                         std::chrono::milliseconds interval, runtime::TaskGroup& tasks,
                         DataPlane dp);

}  // namespace vantra::reconcile
