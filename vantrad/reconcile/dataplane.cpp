#include "reconcile/dataplane.h"

#include "bfd/bfd.h"
#include "net/apply.h"
#include "net/firewall_rules.h"
#include "net/kernel_watch.h"
#include "net/policy_plan.h"
#include "net/routes.h"
#include "net/verify.h"

namespace vantra::reconcile {

DataPlane linuxDataPlane() {
    return {
        .ApplyWithPlan = net::ApplyWithPlan,
        .DestroyWithPlan = net::DestroyWithPlan,
        .CheckPolicyRouting = net::checkPolicyRouting,
        .CleanupPolicyRouting = net::cleanupPolicyRouting,
        .DelStalePeerRoutes = net::delStalePeerRoutes,
        .VerifyWG = net::VerifyWG,
        .VerifyPolicy = net::VerifyPolicy,
        .VerifyPeerRoutes = net::VerifyPeerRoutes,
        .VerifyFirewall = net::VerifyFirewall,
        .EnsureBFDPeers = bfd::EnsureBFDPeers,
        .StopBFDInterface = bfd::StopBFDInterface,
        .FilterPeersByBFD = bfd::FilterPeersByBFD,
        .BFDHasDown = bfd::BFDHasDown,
        .WatchKernel = net::WatchKernel,
    };
}

}  // namespace vantra::reconcile
