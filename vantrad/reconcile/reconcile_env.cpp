/*
 * Test fixture methods for reconciliation: SetUp builds a fresh store on top of the overlay
 * fixture, recorded wraps the kernel data plane so each apply and destroy is noted under a mutex
 * before it runs, and calls hands back a copy of those notes. TearDown stops BFD for each
 * interface in the running section before the overlay fixture tears down.
 */
#include "reconcile_env.h"

#include <thread>

namespace vantra::reconcile::testing {

void ReconcileTest::SetUp() {
    OverlayTest::SetUp();
    auto made = store::InitAll();
    ASSERT_TRUE(made) << made.error().message();
    h = *made;
}

void ReconcileTest::TearDown() {
    for (const auto& [_, spec] : h.Running.Snapshot().Networks.Interfaces) {
        bfd->StopBFDInterface(spec.Name);
    }
    OverlayTest::TearDown();
}

DataPlane ReconcileTest::kernelDataPlane() {
    return linuxDataPlane(bfd, std::make_shared<const ubus_bridge::BridgeClient>(bus));
}

DataPlane ReconcileTest::recorded() {
    DataPlane dp = kernelDataPlane();
    // The lambda locks mu_ because the data plane may run on another thread while the test reads
    // calls().
    auto note = [this](std::string call) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(std::move(call));
    };
    // The kernel's function is captured by value before the field is overwritten, so the wrapper
    // calls it rather than itself.
    dp.ApplyWithPlan = [note, apply = dp.ApplyWithPlan](const specs::InterfaceSpec& spec,
                                                        const store::PolicyPlan* plan) {
        note("apply " + spec.Name);
        return apply(spec, plan);
    };
    dp.DestroyWithPlan = [note, destroy = dp.DestroyWithPlan](const specs::InterfaceSpec& spec,
                                                              const store::PolicyPlan* plan) {
        note("destroy " + spec.Name);
        destroy(spec, plan);
    };
    return dp;
}

std::vector<std::string> ReconcileTest::calls() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy under the lock, so the test can inspect it while recording goes on.
    return calls_;
}

bool ReconcileTest::eventually(const std::function<bool()>& pred,
                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A predicate already true returns at once; the deadline is checked only after a false, so the
    // last check may come up to 10 ms past timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ReconcileTest::setDesired(const specs::Interfaces& interfaces) {
    auto [_, err] = h.Desired.Update([&](store::DesiredState& d) {
        d.Networks.Interfaces = interfaces;
        // Gen grows by one on each call, even when interfaces equal the current ones.
        ++d.Gen;
        return orso::Error();
    });
    ASSERT_FALSE(err) << err.message();
}

}  // namespace vantra::reconcile::testing
