/*
 * Periodically measures each running interface in the kernel, and also measures each interface
 * that kernel events name. An unhealthy interface is applied again unless only routes are missing
 * while BFD reports peers down. Each interface's health is recorded in the observed section.
 * startHealthVerifier runs loop as a task, which calls checkAll on each tick and checkNamed after
 * events. Both funnel into checkInterface, which holds the interface's lock while it re-reads the
 * running section, ensures a plan, measures, repairs and records.
 */
#include "health.h"

#include <memory>

#include "interface_lock.h"
#include "orso/log.h"
#include "kernel_events.h"
#include "observe.h"
#include "plan.h"
#include "runtime/memory.h"
#include "runtime/timer.h"

namespace vantra::reconcile {

healthVerifier::healthVerifier(store::Handle<store::RunningState> running,
                               store::Handle<store::PlanState> plan,
                               store::Handle<store::ObservedState> observed,
                               std::chrono::milliseconds interval, DataPlane dp)
    : running_(std::move(running)),
      plan_(std::move(plan)),
      observed_(std::move(observed)),
      interval_(interval),
      dp_(std::move(dp)) {}

void startHealthVerifier(const runtime::Context& ctx, store::Handle<store::RunningState> running,
                         store::Handle<store::PlanState> plan,
                         store::Handle<store::ObservedState> observed,
                         std::chrono::milliseconds interval, runtime::TaskGroup& tasks,
                         DataPlane dp) {
    // Held by shared_ptr so the task's lambda keeps the verifier alive after this function
    // returns.
    auto verifier = std::make_shared<healthVerifier>(std::move(running), std::move(plan),
                                                     std::move(observed), interval, std::move(dp));
    // A task that cannot be started is only logged; the caller gets no error and no verifier runs.
    if (orso::Error err = tasks.Go("health verifier", [verifier, ctx] { verifier->loop(ctx); })) {
        orso::logf("reconcile: health verifier not started: %v", err);
    }
}

void healthVerifier::loop(const runtime::Context& ctx) {
    KernelEvents events(running_, plan_, dp_);
    runtime::Ticker ticker(interval_);
    for (;;) {
        // Select answers 0 when ctx ends, 1 for a tick, and otherwise for kernel events.
        const size_t ready = runtime::Select(ctx, ticker, events.ready());
        if (ready == 0) break;
        if (ready == 1) {
            checkAll(ctx);
        } else if (runtime::Sleep(ctx, eventDelay)) {
            checkNamed(ctx, events.take());
        }
        // A pass lists the routes of every interface: left cached on this thread, which then
        // sleeps, its freed blocks would hold pages of the heap for good.
        runtime::ReleaseFreedMemory();
    }
    ticker.Stop();
}

void healthVerifier::checkAll(const runtime::Context& ctx) {
    // Shared, not copied: with many peers a copy per interface and pass was megabytes.
    const auto running = running_.Current();
    // The keys come from one snapshot; an interface removed since is skipped inside
    // checkInterface.
    for (const auto& [key, _] : running->Networks.Interfaces) {
        if (ctx.Done()) return;
        checkInterface(key);
    }
}

void healthVerifier::checkNamed(const runtime::Context& ctx,
                                const std::map<std::string, std::string>& named) {
    for (const auto& [key, event] : named) {
        if (ctx.Done()) return;
        orso::logf("health: %s; checking if=%s", event, key);
        // The second call's result is ignored, so each name is checked at most twice.
        if (checkInterface(key)) checkInterface(key);
    }
}

bool healthVerifier::checkInterface(const std::string& key) {
    // The lock is held across measuring, repairing and recording.
    auto lock = LockInterface(key);
    // The orchestrator may have torn the interface down or applied it anew while this check
    // waited for it: a repair must not bring back what was taken away.
    const auto current = running_.Current();
    auto it = current->Networks.Interfaces.find(key);
    if (it == current->Networks.Interfaces.end()) return false;
    const specs::InterfaceSpec& spec = it->second;
    // ensurePolicyPlan can rebuild a plan removed from the plan section before anything is
    // measured.
    const auto planned = getPlanForInterface(key, spec);
    if (!planned) {
        orso::logf("health: plan missing for %s: %v", key, planned.error());
        return false;
    }
    const store::PolicyPlan& plan = *planned;
    const checks c = performHealthChecks(spec, plan);
    // With a single false flag, for example firewallOK, the interface counts as unhealthy.
    const bool healthy = c.wgOK && c.ruleOK && c.defaultRouteOK && c.routesOK && c.firewallOK;
    std::string lastError;
    if (!healthy) lastError = handleFailedHealthCheck(spec, plan, c);
    // The record comes from the measurements taken before any repair; its link flag needs both
    // wgOK and routesOK.
    logRecordNotWritten("observed", key,
                        updateObserved(observed_, key, plan, spec, c.wgOK && c.routesOK, c.firewallOK, lastError, dp_));
    // True only after an apply that succeeded. Example: a deleted firewall hook with a clean apply
    // gives true. A healthy interface, bfdSuppressed, or an apply error gives false.
    return !healthy && lastError.empty();
}

orso::Result<store::PolicyPlan> healthVerifier::getPlanForInterface(
    const std::string& key, const specs::InterfaceSpec& spec) const {
    return ensurePolicyPlan(key, spec, plan_, dp_);
}

healthVerifier::checks healthVerifier::performHealthChecks(const specs::InterfaceSpec& spec,
                                                           const store::PolicyPlan& plan) const {
    checks c;
    c.wgOK = dp_.VerifyWG(spec);
    const overlay::PolicyStatus policy = dp_.VerifyPolicy(plan);
    c.ruleOK = policy.rule;
    c.defaultRouteOK = policy.table_default;
    // Routes are verified only for peers BFD does not report down.
    c.routesOK = dp_.VerifyPeerRoutes(spec.Name, dp_.FilterPeersByBFD(spec.Name, spec.Peers));
    c.firewallOK = dp_.VerifyFirewall(spec.Name);
    return c;
}

std::string healthVerifier::handleFailedHealthCheck(const specs::InterfaceSpec& spec,
                                                    const store::PolicyPlan& plan,
                                                    const checks& c) const {
    // The missing routes are BFD's to restore when the peers come back.
    if (isBFDDownWithValidBase(spec.Name, c)) {
        return std::string(bfdSuppressed);
    }
    return applyPlanAndRetry(spec, plan);
}

std::string healthVerifier::applyPlanAndRetry(const specs::InterfaceSpec& spec,
                                              const store::PolicyPlan& plan) const {
    // On an apply error, BFD is left untouched and the error text becomes LastError.
    if (orso::Error err = dp_.ApplyWithPlan(spec, &plan)) return err.message();
    // A re-created link has a new device, which the interface's BFD must follow.
    dp_.EnsureBFDPeers(spec.Name, spec);
    return {};
}

bool healthVerifier::isBFDDownWithValidBase(const std::string& ifName, const checks& c) const {
    // routesOK is left out on purpose. If routes are missing while a peer is down and everything
    // else passes, nothing is applied. A missing hook still leads to an apply.
    return dp_.BFDHasDown(ifName) && c.wgOK && c.ruleOK && c.defaultRouteOK && c.firewallOK;
}

}  // namespace vantra::reconcile
