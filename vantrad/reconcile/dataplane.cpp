/*
 * Fills the DataPlane function table with the Linux implementations: overlay apply and destroy,
 * policy routing, verification, kernel watching, and BFD control. Entries that need the bus or the
 * BFD supervisor are lambdas that capture the shared pointers by value, so both live as long as
 * any copy of the table. The remaining entries are plain function references.
 */
#include "reconcile/dataplane.h"

#include "overlay/apply.h"
#include "overlay/firewall_rules.h"
#include "net/kernel_watch.h"
#include "overlay/policy_plan.h"
#include "net/peer_routes.h"
#include "overlay/verify.h"

namespace vantra::reconcile {

DataPlane linuxDataPlane(std::shared_ptr<bfd::Supervisor> bfd,
                         std::shared_ptr<const ubus_bridge::Caller> bus) {
    // Designated initializers must follow the member declaration order of DataPlane, so a new
    // entry has to go in its declared position.
    return {
        .ApplyWithPlan =
            [bus](const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
                // Every bus and bfd lambda dereferences its pointer when called, so both pointers
                // must be non-null whenever the table is used.
                return overlay::ApplyWithPlan(*bus, spec, plan);
            },
        .DestroyWithPlan =
            [bus](const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
                overlay::DestroyWithPlan(*bus, spec, plan);
            },
        .CheckPolicyRouting =
            [bus](const specs::InterfaceSpec& spec) {
                return overlay::checkPolicyRouting(*bus, spec);
            },
        .CleanupPolicyRouting =
            [bus](const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
                overlay::cleanupPolicyRouting(*bus, spec, plan);
            },
        .DelStalePeerRoutes = net::delStalePeerRoutes,
        .VerifyWG = overlay::VerifyWG,
        .VerifyPolicy = overlay::VerifyPolicy,
        .VerifyPeerRoutes = overlay::VerifyPeerRoutes,
        .VerifyFirewall = overlay::VerifyFirewall,
        .EnsureBFDPeers =
            [bfd](const std::string& ifName, const specs::InterfaceSpec& spec) {
                bfd->EnsureBFDPeers(ifName, spec);
            },
        .StopBFDInterface = [bfd](const std::string& ifName) { bfd->StopBFDInterface(ifName); },
        .FilterPeersByBFD =
            [bfd](const std::string& ifName, const specs::Peers& peers) {
                return bfd->FilterPeersByBFD(ifName, peers);
            },
        .BFDHasDown = [bfd](const std::string& ifName) { return bfd->BFDHasDown(ifName); },
        .WatchKernel = net::WatchKernel,
    };
}

}  // namespace vantra::reconcile
