/*
 * Builds, for each running interface, the kernel objects a watch should report on, and gathers the
 * interfaces that kernel events name so that one check can take them together. The constructor
 * starts a watch through the data plane whose object list is recomputed from the running and plan
 * sections. Each event goes through note, which skips interfaces a task holds, keeps the first
 * event per key under mu_ and signals ready_ without blocking. take hands the gathered names over
 * and empties them.
 */
#include "kernel_events.h"

#include "interface_lock.h"
#include "orso/log.h"

namespace vantra::reconcile {

std::vector<net::Owned> ownedObjects(const store::RunningState& running,
                                     const store::PlanState& plans) {
    std::vector<net::Owned> owned;
    for (const auto& [key, spec] : running.Networks.Interfaces) {
        net::Owned o{key, spec.Name};
        // A plan without source interface installs no table and no rule.
        if (auto it = plans.Plans.find(key);
            it != plans.Plans.end() && !it->second.SourceInterface.empty()) {
            // Without such a plan, table and priority keep their zero values, as the test's local
            // and fresh interfaces expect.
            o.table = static_cast<uint32_t>(it->second.TableID);
            o.rulePriority = static_cast<uint32_t>(it->second.RulePriority);
        }
        owned.push_back(std::move(o));
    }
    return owned;
}

KernelEvents::KernelEvents(store::Handle<store::RunningState> running,
                           store::Handle<store::PlanState> plan, const DataPlane& dp) {
    auto watch = dp.WatchKernel(
        [running = std::move(running), plan = std::move(plan)] {
            // Called by the watch, so the objects follow interfaces applied or torn down after it
            // started.
            return ownedObjects(*running.Current(), *plan.Current());
        },
        [this](const net::KernelEvent& event) { note(event); });
    if (!watch) {
        orso::logf("health: kernel events not watched: %v", watch.error());
        // watch_ stays empty, so no event ever reaches note.
        return;
    }
    watch_ = *std::move(watch);
}

std::map<std::string, std::string> KernelEvents::take() {
    std::lock_guard lock(mu_);
    return std::exchange(named_, {});
}

void KernelEvents::note(const net::KernelEvent& event) {
    if (InterfaceBusy(event.key)) return;
    {
        std::lock_guard lock(mu_);
        // emplace keeps the first event for a key; later ones until the next take are dropped.
        named_.emplace(event.key, event.what);
    }
    // ready_ holds one value, so a burst leaves a single pending wakeup.
    ready_.TrySend({});
}

}  // namespace vantra::reconcile
