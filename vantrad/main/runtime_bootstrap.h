// The runtime bootstrap loop: keeps the "runtime" section in step with UCI. It syncs at once,
// retries every 10 s until a sync succeeds, then re-reads every 120 s and whenever Bump is called.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "ubus_bridge/client.h"
#include "orso/result.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::main {

// One sync of the settings.
using syncFunc = std::function<orso::Error(const runtime::Context&)>;

// The loop's periods: until the first successful sync, and from then on.
struct BootstrapPeriods {
    runtime::Clock::duration retry = std::chrono::seconds(10);
    runtime::Clock::duration settled = std::chrono::seconds(120);
};

class runtimeBootstrapper {
  public:
    // Asks the loop for a sync at once. Never blocks: while one request is waiting, more are
    // dropped, so many bumps between two syncs cause one sync.
    void Bump() { kick_.TrySend({}); }

  private:
    friend orso::Result<std::shared_ptr<runtimeBootstrapper>> startBootstrapLoop(
        const runtime::Context&, syncFunc, BootstrapPeriods, runtime::TaskGroup&);
    void loop(const runtime::Context& ctx, const syncFunc& sync, BootstrapPeriods periods);

    runtime::Chan<std::monostate> kick_{1};
};

// Starts the loop over syncRuntimeFromUCI through bus for rt as a task of tasks; it ends with ctx.
orso::Result<std::shared_ptr<runtimeBootstrapper>> startRuntimeBootstrap(
    const runtime::Context& ctx, std::shared_ptr<const ubus_bridge::Caller> bus,
    store::Handle<store::RuntimeConfig> rt, runtime::TaskGroup& tasks);

// The loop over another sync and other periods.
orso::Result<std::shared_ptr<runtimeBootstrapper>> startBootstrapLoop(
    const runtime::Context& ctx, syncFunc sync, BootstrapPeriods periods,
    runtime::TaskGroup& tasks);

}  // namespace vantra::main
