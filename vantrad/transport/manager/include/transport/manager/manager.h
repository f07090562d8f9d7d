// Manager: a Transport whose subscriptions and emits stay valid while the real transports under it
// are thrown away and rebuilt from changed runtime settings. Each build asks every registered
// provider, puts the transports it gets into a fresh Mux, repeats every subscription on it, starts
// it, and only then stops the previous Mux.
//
// Builds run one at a time, so the Mux installed last is the one running and every replaced one
// ends up stopped. Settings older (lower Gen) than those of the running Mux are not built: the
// watcher tasks that report changes may run in any order.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/records.h"
#include "store/store.h"
#include "transport/mux.h"
#include "transport/transport.h"

namespace vantra::transport::manager {

class Manager final : public Transport {
  public:
    // No Mux yet, not started.
    Manager(store::Handle<store::RuntimeConfig> rt, MuxPolicy policy);

    // Sends through the current Mux; before the first one, keeps the emit for it.
    void Emit(const std::string& name, const Payload& payload) override;
    transport::Kind Kind() const override { return "mux"; }
    // Records the subscription (every later Mux gets it too) and applies it to the current Mux.
    void On(const std::string& name, Handler handler) override;
    // The first call builds and starts a Mux from the runtime section's current record and passes
    // it the emits kept so far; later calls do nothing.
    void Start() override;
    // Stops the current Mux. No Mux is built afterwards.
    void Stop() override;

    // Replaces the running Mux with one built from cfg. Does nothing before Start, after Stop, or
    // for settings older than those of the running Mux.
    void Rebuild(const store::RuntimeConfig& cfg);

  private:
    struct reg {
        std::string name;
        Handler fn;
    };
    struct queuedEmit {
        std::string name;
        Payload payload;
    };

    // Builds, swaps in and starts a Mux from cfg, then stops the previous one; with flush, also
    // passes on the emits kept before the first Mux. The caller holds buildMu_.
    void buildSwapStart(const store::RuntimeConfig& cfg, bool flush);

    const store::Handle<store::RuntimeConfig> rt_;
    const MuxPolicy policy_;

    // Held for a whole build, and by Stop, so that builds never overlap each other or shutdown.
    std::mutex buildMu_;
    std::uint64_t builtGen_ = 0;  // Gen of the settings of the running Mux, under buildMu_
    bool stopped_ = false;        // under buildMu_

    mutable std::shared_mutex mu_;
    std::shared_ptr<Mux> mux_;
    std::vector<reg> regs_;
    std::vector<queuedEmit> emitQueue_;
    bool started_ = false;
};

// A manager over the runtime section rt, building every Mux with policy.
std::shared_ptr<Manager> NewManager(store::Handle<store::RuntimeConfig> rt, MuxPolicy policy);

}  // namespace vantra::transport::manager
