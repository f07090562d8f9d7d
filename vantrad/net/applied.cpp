/*
 * Keeps the store handles registered at start-up in one mutex-guarded static, and uses them at
 * shutdown to take down every interface recorded as running. CleanupApplied copies both handles
 * under the mutex, then works on snapshots with the mutex released.
 */
#include "net/applied.h"

#include <mutex>

#include "bfd/bfd.h"
#include "net/apply.h"
#include "net/interface_lock.h"
#include "orso/log.h"

namespace vantra::net {

namespace {

struct registered {
    std::mutex mu;
    store::Handle<store::RunningState> running;
    store::Handle<store::PlanState> plan;
};

// A function-local static, created on first use, so registration and cleanup from any thread share
// one instance.
registered& handles() {
    static registered r;
    return r;
}

}  // namespace

void InitRunningHandle(store::Handle<store::RunningState> running) {
    std::lock_guard<std::mutex> lock(handles().mu);
    handles().running = std::move(running);
}

void InitPlanHandle(store::Handle<store::PlanState> plan) {
    std::lock_guard<std::mutex> lock(handles().mu);
    handles().plan = std::move(plan);
}

void CleanupApplied() {
    store::Handle<store::RunningState> running;
    store::Handle<store::PlanState> plan;
    {
        std::lock_guard<std::mutex> lock(handles().mu);
        running = handles().running;
        plan = handles().plan;
    }
    // Without a running handle there is nothing recorded to remove; a missing plan handle only
    // means an empty plan state.
    if (!running) return;
    const store::RunningState state = running.Snapshot();
    const store::PlanState plans = plan ? plan.Snapshot() : store::PlanState{};
    for (const auto& [name, spec] : state.Networks.Interfaces) {
        // A task that outlived the bounded join at shutdown may still be working on it.
        auto lock = LockInterface(name);
        bfd::StopBFDInterface(spec.Name);
        auto it = plans.Plans.find(name);
        const store::PolicyPlan zero;
        DestroyWithPlan(spec, it != plans.Plans.end() ? &it->second : &zero);
        orso::logf("wireguard destroyed: iface=%s", name);
    }
}

}  // namespace vantra::net
