#include "reconcile/orchestrator.h"

#include <algorithm>
#include <optional>
#include <set>

#include "interface_lock.h"
#include "teardown.h"
#include "orso/format.h"
#include "orso/log.h"
#include "orso/time.h"
#include "observe.h"
#include "plan.h"
#include "runtime/memory.h"
#include "runtime/timer.h"

namespace vantra::reconcile {

orchestrator::orchestrator(store::Handle<store::DesiredState> desired,
                           store::Handle<store::RunningState> running,
                           store::Handle<store::PlanState> plan,
                           store::Handle<store::ObservedState> observed, DataPlane dp)
    : desired_(std::move(desired)),
      running_(std::move(running)),
      plan_(std::move(plan)),
      observed_(std::move(observed)),
      dp_(std::move(dp)) {}

std::shared_ptr<orchestrator> newOrchestrator(store::Handle<store::DesiredState> desired,
                                              store::Handle<store::RunningState> running,
                                              store::Handle<store::PlanState> plan,
                                              store::Handle<store::ObservedState> observed,
                                              DataPlane dp) {
    return std::make_shared<orchestrator>(std::move(desired), std::move(running), std::move(plan),
                                          std::move(observed), std::move(dp));
}

std::chrono::milliseconds retryDelay(unsigned failedPasses) {
    std::chrono::milliseconds delay = retryFirst;
    for (unsigned i = 1; i < failedPasses && delay < retryMax; ++i) delay *= 2;
    return std::min<std::chrono::milliseconds>(delay, retryMax);
}

void orchestrator::bump() {
    want_.TrySend({});  // full: a pass is wanted already, and it reads the latest state
}

void orchestrator::loop(const runtime::Context& ctx) {
    want_.TrySend({});
    // An interface that cannot be applied now usually waits for something outside the daemon
    // (an uplink to come up): retried every pass, it kept the daemon busy to no end.
    unsigned failedPasses = 0;
    std::optional<runtime::Clock::time_point> retryAt;
    for (;;) {
        // The bump is taken before the wait, so that a bump during the wait or the pass makes
        // another pass.
        const size_t woken =
            retryAt ? runtime::Select(ctx, want_, runtime::Timer(*retryAt - runtime::Clock::now()))
                    : runtime::Select(ctx, want_);
        if (woken == 0) return;
        if (woken == 1) {
            failedPasses = 0;
            if (!runtime::Sleep(ctx, passDelay)) return;
        }
        if (reconcileAll()) {
            failedPasses = 0;
            retryAt.reset();
        } else {
            retryAt = runtime::Clock::now() + retryDelay(++failedPasses);
        }
    }
}

bool orchestrator::reconcileAll() {
    const bool applied = reconcileInterfaces(*desired_.Current(), *running_.Current());
    // A pass follows a new network document: it and its copies are freed by now, and left
    // resident they were more than the records kept (1.5 MB of 5 with 800 peers).
    runtime::ReleaseFreedMemory();
    return applied;
}

std::vector<std::string> sortedKeys(const specs::Interfaces& a, const specs::Interfaces& b) {
    std::set<std::string> keys;
    for (const auto& [k, _] : a) keys.insert(k);
    for (const auto& [k, _] : b) keys.insert(k);
    return {keys.begin(), keys.end()};
}

bool orchestrator::reconcileInterfaces(const store::DesiredState& desired,
                                       const store::RunningState& running) {
    const auto& want = desired.Networks.Interfaces;
    const auto& have = running.Networks.Interfaces;
    bool applied = true;
    for (const std::string& key : sortedKeys(want, have)) {
        if (auto it = want.find(key); it != want.end()) {
            applied = applyInterface(key, it->second, desired.Gen) && applied;
        } else {
            teardownInterface(key);
        }
    }
    // An interface that is desired again later has its failures logged afresh.
    std::erase_if(loggedFailures_, [&](const auto& entry) { return !want.contains(entry.first); });
    return applied;
}

void orchestrator::logFailure(const std::string& key, const std::string& line) {
    auto [it, added] = loggedFailures_.try_emplace(key, line);
    if (!added) {
        if (it->second == line) return;
        it->second = line;
    }
    orso::logf("%s", line);
}

bool orchestrator::applyInterface(const std::string& key, const specs::InterfaceSpec& spec,
                                  std::uint64_t gen) {
    {
        auto lock = LockInterface(key);
        const auto planned = ensurePolicyPlan(key, spec, plan_, dp_);
        if (!planned) {
            logFailure(key,
                       orso::format("reconcile plan failed: if=%s err=%v", key, planned.error()));
            return false;
        }
        const store::PolicyPlan& plan = *planned;
        if (orso::Error err = dp_.ApplyWithPlan(spec, &plan)) {
            logFailure(key, orso::format("reconcile apply failed: if=%s err=%v", key, err));
            return false;
        }
        if (!dp_.VerifyWG(spec)) {
            logFailure(key, orso::format("reconcile verify failed: if=%s", key));
            return false;
        }
        loggedFailures_.erase(key);
        // BFD works on the device, which the health checks also name it by.
        dp_.EnsureBFDPeers(spec.Name, spec);
        const auto before = running_.Current();
        if (auto was = before->Networks.Interfaces.find(key);
            was != before->Networks.Interfaces.end() && was->second.Name == spec.Name) {
            dp_.DelStalePeerRoutes(spec.Name, was->second.Peers, spec.Peers);
        }
        auto [written, runningErr] = running_.Update([&](store::RunningState& s) {
            s.Networks.Interfaces[key] = spec;
            s.Gen = gen;
            s.UpdatedAt = orso::Time::now();
            return orso::Error();
        });
        logRecordNotWritten("running", key, runningErr);
        logRecordNotWritten("observed", key, updateObserved(observed_, key, plan, spec, true, true, "", dp_));
    }
    // The desired state changed while this interface was applied.
    if (desired_.Current()->Gen != gen) bump();
    return true;
}

void orchestrator::teardownInterface(const std::string& key) {
    // Only this loop writes the running and plan sections while it runs.
    const auto running = running_.Current();
    auto it = running->Networks.Interfaces.find(key);
    if (it == running->Networks.Interfaces.end()) return;
    const specs::InterfaceSpec& spec = it->second;
    orso::logf("teardown orphan: iface=%s", key);
    auto lock = teardownApplied(key, spec, plan_.Snapshot(), dp_.StopBFDInterface,
                                dp_.DestroyWithPlan);
    auto [written, runningErr] = running_.Update([&](store::RunningState& s) {
        s.Networks.Interfaces.erase(key);
        s.UpdatedAt = orso::Time::now();
        return orso::Error();
    });
    logRecordNotWritten("running", key, runningErr);
    logRecordNotWritten("observed", key, clearObserved(observed_, key));
    removePolicyPlan(key, plan_);
}

}  // namespace vantra::reconcile
