#include "main/startup.h"

#include "main/runtime_bootstrap.h"
#include "orso/log.h"
#include "rpc/server.h"
#include "store/init.h"

namespace vantra::main {

std::tuple<runtime::CancelFunc, std::shared_ptr<store::Store>, orso::Error> StartRuntime(
    runtime::TaskGroup& tasks) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    auto fail = [&](orso::Error err) {
        cancel();
        return std::tuple<runtime::CancelFunc, std::shared_ptr<store::Store>, orso::Error>{
            nullptr, nullptr, std::move(err)};
    };

    auto [h, err] = store::InitAll();
    if (err) return fail(err);

    // Plugs in with the network event handlers and the data plane: the "desired" handle goes
    // to the handlers (InitDesiredHandle), the "running" and "plan" handles to the data plane
    // (InitRunningHandle, InitPlanHandle), whose CleanupApplied reads them at shutdown.

    // Plugs in with the reconciler: reconcile.Start(ctx, desired, running, plan, observed) with
    // the supervisor registered in tasks, so that shutdown waits for it before the clean-up.

    auto [bootstrapper, bootErr] = startRuntimeBootstrap(ctx, h.Runtime, tasks);
    if (bootErr) return fail(bootErr);

    auto [server, rpcErr] = rpc::StartWithContext(ctx, tasks, h.Runtime, h.Desired, h.Running,
                                                  [b = bootstrapper] { b->Bump(); });
    if (rpcErr) return fail(rpcErr);
    orso::logf("rpc listening: socket=%s", server->Path);

    // Plugs in with the transport manager: StartTransportManager(ctx, h.Runtime, options) with
    // Policy{PreferPrimary true, QueueWhenDown true, QueueCap 100}, RequireIdentity true and
    // OnReady arming the 1.5 s "vantra:test" notice; its boot task registered in tasks.

    return {cancel, h.Store, {}};
}

}  // namespace vantra::main
