#include "startup.h"

#include <tuple>

#include "bfd/bfd.h"
#include "ubus_bridge/client.h"
#include "handlers/network_handlers.h"
#include "bfd_status.h"
#include "runtime_bootstrap.h"
#include "reconcile/applied.h"
#include "orso/log.h"
#include "ready/notice.h"
#include "reconcile/boot.h"
#include "reconcile/dataplane.h"
#include "rpc/server.h"
#include "store/init.h"
#include "transport/manager/boot.h"

namespace vantra::main {

namespace {

// Before the orchestrator's first pass, so that the pass takes over the kernel state it finds.
void restoreNetwork(const store::Handles& h) {
    auto restored = store::RestoreNetwork(store::DesiredFilePath, h.Desired, h.Plan);
    if (!restored) {
        orso::logf("desired network not restored (file left for inspection): %v",
                   restored.error());
    } else if (*restored) {
        const auto desired = h.Desired.Current();
        orso::logf("desired network restored: file=%s gen=%d interfaces=%d", store::DesiredFilePath,
                   desired->Gen, desired->Networks.Interfaces.size());
    }
}

}  // namespace

orso::Result<Started> StartRuntime(runtime::TaskGroup& tasks) {
    // Plain variables: clang 14 cannot capture structured bindings in a lambda.
    runtime::Context ctx;
    runtime::CancelFunc cancel;
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    auto fail = [&](orso::Error err) {
        cancel();
        return orso::Result<Started>(std::move(err));
    };

    auto made = store::InitAll();
    if (!made) return fail(made.error());
    const store::Handles& h = *made;
    restoreNetwork(h);
    auto keeper = store::KeepNetwork(store::DesiredFilePath, h.Desired, h.Plan);

    // Before the transport manager starts, which binds the registered handlers.
    handlers::RegisterNetworkHandlers(h.Desired);

    // One client serves every bus query: each call opens a connection of its own.
    std::shared_ptr<const ubus_bridge::Caller> bus =
        std::make_shared<const ubus_bridge::BridgeClient>(ubus_bridge::NewClient(""));
    auto bfd = std::make_shared<bfd::Supervisor>();

    // Its tasks are in tasks, so that shutdown waits for them before the clean-up.
    reconcile::Start(ctx, h.Desired, h.Running, h.Plan, h.Observed,
                     reconcile::linuxDataPlane(bfd, bus), tasks);

    auto started = startRuntimeBootstrap(ctx, bus, h.Runtime, tasks);
    if (!started) return fail(started.error());
    std::shared_ptr<runtimeBootstrapper> bootstrapper = *started;

    auto server = rpc::StartWithContext(
        ctx, tasks, h.Runtime, h.Desired, h.Running, h.Observed, [b = bootstrapper] { b->Bump(); },
        [bfd] { return bfdStatusJSON(bfd->Status()); });
    if (!server) return fail(server.error());
    orso::logf("rpc listening: socket=%s", (*server)->Path);

    // Outgoing events wait (up to 100) while the controller is unreachable; nothing connects
    // before the device knows its MAC address and tenant.
    auto transportHandle = transport::manager::StartTransportManager(
        ctx, h.Runtime, {transport::MuxPolicy{true, true, 100}, true, ready::OnReady}, tasks);
    if (!transportHandle) return fail(transportHandle.error());

    auto removeOverlay = [running = h.Running, plan = h.Plan, bfd, bus] {
        reconcile::CleanupApplied(running, plan, *bfd, *bus);
    };
    return Started{cancel, h.Store, removeOverlay, keeper};
}

}  // namespace vantra::main
