// The data-plane operations that reconciliation calls, as one set: the daemon uses the kernel's
// (linuxDataPlane); a test may wrap single operations to see when and how often they run, or
// answer them all without a kernel (testing/recording_dataplane.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bfd/bfd.h"
#include "ubus_bridge/client.h"
#include "net/kernel_watch.h"
#include "overlay/verify_policy.h"
#include "orso/result.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::reconcile {

struct DataPlane {
    std::function<orso::Error(const specs::InterfaceSpec&, const store::PolicyPlan*)> ApplyWithPlan;
    std::function<void(const specs::InterfaceSpec&, const store::PolicyPlan*)> DestroyWithPlan;
    std::function<orso::Error(const specs::InterfaceSpec&)> CheckPolicyRouting;
    std::function<void(const specs::InterfaceSpec&, const store::PolicyPlan*)> CleanupPolicyRouting;
    std::function<void(const std::string&, const specs::Peers&, const specs::Peers&)>
        DelStalePeerRoutes;
    std::function<bool(const specs::InterfaceSpec&)> VerifyWG;
    std::function<overlay::PolicyStatus(const store::PolicyPlan&)> VerifyPolicy;
    std::function<bool(const std::string&, const specs::Peers&)> VerifyPeerRoutes;
    std::function<bool(const std::string&)> VerifyFirewall;
    std::function<void(const std::string&, const specs::InterfaceSpec&)> EnsureBFDPeers;
    std::function<void(const std::string&)> StopBFDInterface;
    std::function<specs::Peers(const std::string&, const specs::Peers&)> FilterPeersByBFD;
    std::function<bool(const std::string&)> BFDHasDown;
    std::function<orso::Result<std::unique_ptr<net::KernelWatch>>(net::OwnedFn, net::KernelEventFn)>
        WatchKernel;
};

// The kernel's operations, with the BFD of bfd; source interfaces are resolved through bus.
DataPlane linuxDataPlane(std::shared_ptr<bfd::Supervisor> bfd,
                         std::shared_ptr<const ubus_bridge::Caller> bus);

}  // namespace vantra::reconcile
