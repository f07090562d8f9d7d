// A store with the daemon's sections and a data plane that records the applies and destroys it
// passes on to the kernel, over the uplink of overlay_env.h.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/testing/overlay_env.h"
#include "reconcile/dataplane.h"
#include "store/init.h"

namespace vantra::reconcile::testing {

class ReconcileTest : public overlay::testing::OverlayTest {
  protected:
    void SetUp() override;
    // Also stops the BFD of every running interface.
    void TearDown() override;

    // The data plane of the daemon, over bfd and the uplink's bridge.
    DataPlane kernelDataPlane();
    // kernelDataPlane(), with every apply and destroy recorded as "apply <name>" or "destroy
    // <name>" before it runs.
    DataPlane recorded();
    std::vector<std::string> calls();
    // Waits up to timeout for pred, looking every 10 ms.
    static bool eventually(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void setDesired(const specs::Interfaces& interfaces);

    store::Handles h;
    std::shared_ptr<bfd::Supervisor> bfd = std::make_shared<bfd::Supervisor>();

  private:
    std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace vantra::reconcile::testing
