/*
 * Runs a sync in a loop on a task of its own. It waits the retry period until the first success
 * and the settled period after that, wakes early when kick_ holds a value, and ends when Select
 * returns 0. startBootstrapLoop creates the bootstrapper and starts the loop;
 * startRuntimeBootstrap binds the sync to syncRuntimeFromUCI.
 */
#include "runtime_bootstrap.h"

#include "uci_settings.h"
#include "orso/log.h"
#include "runtime/select.h"
#include "runtime/timer.h"

namespace vantra::main {

void runtimeBootstrapper::loop(const runtime::Context& ctx, const syncFunc& sync,
                               BootstrapPeriods periods) {
    runtime::Ticker ticker(periods.retry);
    bool settled = false;
    for (;;) {
        if (auto err = sync(ctx)) {
            orso::logf("runtime bootstrap: %v", err);
        } else if (!settled) {
            // Counted from now; the period never goes back, whatever later syncs return.
            ticker.Reset(periods.settled);
            settled = true;
        }
        // Waits for ctx, a bump or a tick. A result of 0 ends the loop, which the cancellation
        // test reaches by cancelling ctx; the ticker is stopped first.
        if (runtime::Select(ctx, kick_, ticker) == 0) {
            ticker.Stop();
            return;
        }
    }
}

orso::Result<std::shared_ptr<runtimeBootstrapper>> startBootstrapLoop(
    const runtime::Context& ctx, syncFunc sync, BootstrapPeriods periods,
    runtime::TaskGroup& tasks) {
    auto b = std::make_shared<runtimeBootstrapper>();
    // The task holds its own shared_ptr to the bootstrapper, so the loop's object stays alive even
    // if the caller drops the returned pointer.
    if (auto err = tasks.Go("runtime bootstrap", [b, ctx, sync = std::move(sync), periods] {
            b->loop(ctx, sync, periods);
        })) {
        // If the task cannot be started, no loop runs and only the error is returned.
        return err;
    }
    return b;
}

orso::Result<std::shared_ptr<runtimeBootstrapper>> startRuntimeBootstrap(
    const runtime::Context& ctx, std::shared_ptr<const ubus_bridge::Caller> bus,
    store::Handle<store::RuntimeConfig> rt, runtime::TaskGroup& tasks) {
    return startBootstrapLoop(
        ctx,
        [bus = std::move(bus), rt = std::move(rt)](const runtime::Context& c) {
            return syncRuntimeFromUCI(c, bus, rt);
        },
        BootstrapPeriods{}, tasks);
}

}  // namespace vantra::main
