#include "reconcile/supervisor.h"

#include "orso/log.h"

namespace vantra::reconcile {

Supervisor::Supervisor(store::Handle<store::DesiredState> desired,
                       std::shared_ptr<orchestrator> worker)
    : desired_(std::move(desired)), worker_(std::move(worker)) {}

std::shared_ptr<Supervisor> NewSupervisor(store::Handle<store::DesiredState> desired,
                                          std::shared_ptr<orchestrator> worker) {
    return std::make_shared<Supervisor>(std::move(desired), std::move(worker));
}

void Supervisor::Run(const runtime::Context& ctx, runtime::TaskGroup& tasks) {
    worker_->bump();
    // The store keeps the watcher for good, and the orchestrator holds the store's sections: a
    // weak reference lets both go once the daemon is done with them.
    desired_.Watch([worker = std::weak_ptr<orchestrator>(worker_)](const store::DesiredState&,
                                                                   const store::DesiredState&) {
        if (auto w = worker.lock()) w->bump();
    });
    if (orso::Error err =
            tasks.Go("reconcile loop", [worker = worker_, ctx] { worker->loop(ctx); })) {
        orso::logf("reconcile: loop not started: %v", err);
    }
}

}  // namespace vantra::reconcile
