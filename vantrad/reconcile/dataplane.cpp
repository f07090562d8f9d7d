#include "reconcile/dataplane.h"

#include "bfd/bfd.h"
#include "net/apply.h"
#include "net/verify.h"

namespace vantra::reconcile {

DataPlane linuxDataPlane() {
    return {net::ApplyWithPlan,    net::DestroyWithPlan,  net::VerifyWG,
            net::VerifyPolicy,     net::VerifyPeerRoutes, bfd::EnsureBFDPeers,
            bfd::StopBFDInterface, bfd::FilterPeersByBFD, bfd::BFDHasDown};
}

}  // namespace vantra::reconcile
