#include "main/startup.h"

#include "handlers/network_handlers.h"
#include "main/runtime_bootstrap.h"
#include "orso/log.h"
#include "ready/notice.h"
#include "rpc/server.h"
#include "store/init.h"
#include "transport/manager/boot.h"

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

    handlers::InitDesiredHandle(h.Desired);
    // Plugs in with the data plane: the "running" and "plan" handles go to it (InitRunningHandle,
    // InitPlanHandle), whose CleanupApplied reads them at shutdown.

    // Plugs in with the reconciler: reconcile.Start(ctx, desired, running, plan, observed) with
    // the supervisor registered in tasks, so that shutdown waits for it before the clean-up.

    auto [bootstrapper, bootErr] = startRuntimeBootstrap(ctx, h.Runtime, tasks);
    if (bootErr) return fail(bootErr);

    auto [server, rpcErr] = rpc::StartWithContext(ctx, tasks, h.Runtime, h.Desired, h.Running,
                                                  [b = bootstrapper] { b->Bump(); });
    if (rpcErr) return fail(rpcErr);
    orso::logf("rpc listening: socket=%s", server->Path);

    // Outgoing events wait (up to 100) while the controller is unreachable; nothing connects
    // before the device knows its MAC address and tenant.
    auto [transportHandle, transportErr] = transport::manager::StartTransportManager(
        ctx, h.Runtime, {transport::MuxPolicy{true, true, 100}, true, ready::OnReady}, tasks);
    if (transportErr) return fail(transportErr);

    return {cancel, h.Store, {}};
}

}  // namespace vantra::main
