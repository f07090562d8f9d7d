/*
 * Builds each Mux from every provider that can serve the settings, installs it, applies the
 * recorded subscriptions, starts it and then stops the one it replaced. Start, Rebuild and Stop
 * all serialize on buildMu_, while mu_ guards the current Mux, the subscriptions, the kept emits
 * and started_. Emits made before the first Mux are kept and flushed by the first build.
 */
#include "transport/manager/manager.h"

#include "orso/log.h"
#include "transport/manager/registry.h"

namespace vantra::transport::manager {

Manager::Manager(store::Handle<store::RuntimeConfig> rt, MuxPolicy policy)
    : rt_(std::move(rt)), policy_(policy) {}

std::shared_ptr<Manager> NewManager(store::Handle<store::RuntimeConfig> rt, MuxPolicy policy) {
    return std::make_shared<Manager>(std::move(rt), policy);
}

void Manager::Start() {
    std::lock_guard build(buildMu_);
    {
        std::unique_lock lock(mu_);
        // started_ is set even when Stop has already run, so any later Start returns here and
        // builds nothing.
        if (started_) return;
        started_ = true;
    }
    if (stopped_) return;
    buildSwapStart(rt_.Snapshot(), true);
}

void Manager::Rebuild(const store::RuntimeConfig& cfg) {
    {
        std::shared_lock lock(mu_);
        if (!started_) return;
    }
    std::lock_guard build(buildMu_);
    // An equal Gen still rebuilds; only strictly older settings are skipped.
    if (stopped_ || cfg.Gen < builtGen_) return;
    buildSwapStart(cfg, false);
}

void Manager::buildSwapStart(const store::RuntimeConfig& cfg, bool flush) {
    std::vector<std::shared_ptr<Transport>> transports;
    for (const auto& p : listProviders()) {
        // A failed Build is logged and skipped. With no transports at all, an empty Mux is still
        // installed.
        if (!p->Available(cfg)) continue;
        auto t = p->Build(cfg);
        if (!t) {
            orso::logf("[transport.manager] %s build failed: %v", p->Name(), t.error());
            continue;
        }
        transports.push_back(*std::move(t));
    }
    if (transports.empty())
        orso::logf("[transport.manager] no available transports in current config");
    auto next = NewMux(policy_, std::move(transports));

    std::shared_ptr<Mux> prev;
    std::vector<reg> regs;
    std::vector<queuedEmit> queued;
    {
        std::unique_lock lock(mu_);
        prev = mux_;
        regs = regs_;
        // The kept emits are taken out in the same critical section that installs next. An Emit
        // rechecking under the lock either queued before this point and is flushed, or sees next.
        if (flush) queued.swap(emitQueue_);
        mux_ = next;
    }
    builtGen_ = cfg.Gen;
    // Subscriptions go on before Start, as the Transport contract requires.
    for (const auto& r : regs) next->On(r.name, r.fn);
    next->Start();
    for (const auto& q : queued) next->Emit(q.name, q.payload);
    // The old Mux stops only after the new one has started, so both can be connected briefly.
    if (prev) prev->Stop();
}

void Manager::Stop() {
    std::lock_guard build(buildMu_);
    // Taking buildMu_ first makes Stop wait for a build in progress. mux_ stays set, so later
    // emits still reach the stopped Mux.
    stopped_ = true;
    std::shared_ptr<Mux> current;
    {
        std::shared_lock lock(mu_);
        current = mux_;
    }
    if (current) current->Stop();
}

void Manager::On(const std::string& name, Handler handler) {
    std::shared_ptr<Mux> current;
    {
        std::unique_lock lock(mu_);
        regs_.push_back({name, handler});
        current = mux_;
    }
    if (current) current->On(name, std::move(handler));
}

void Manager::Emit(const std::string& name, const Payload& payload) {
    std::shared_ptr<Mux> current;
    {
        std::shared_lock lock(mu_);
        current = mux_;
    }
    if (!current) {
        // Looked again under the exclusive lock: the first Mux may have been installed (and the
        // kept emits taken out) since.
        std::unique_lock lock(mu_);
        current = mux_;
        if (!current) {
            emitQueue_.push_back({name, payload});
            return;
        }
    }
    current->Emit(name, payload);
}

}  // namespace vantra::transport::manager
