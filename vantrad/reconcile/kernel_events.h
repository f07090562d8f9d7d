// Kernel events that cannot wait for the next health pass: the removal of a running interface's
// link, rule or route, and the end of its userspace WireGuard (and a route of its that comes
// back, which its record must show). Each names the interface, whose check the health verifier
// then runs within a second instead of up to 30 s later.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "net/kernel_watch.h"
#include "reconcile/dataplane.h"
#include "runtime/chan.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::reconcile {

// A check waits this long after the event that asked for it, so that a burst (a deleted link
// takes its routes along, a killed wireguard-go its link) makes one check.
inline constexpr std::chrono::milliseconds eventDelay{250};

// The kernel objects of the running interfaces, as their plans name them.
[[nodiscard]] std::vector<net::Owned> ownedObjects(const store::RunningState& running,
                                                   const store::PlanState& plans);

// The interfaces that kernel events named, until they are taken.
class KernelEvents {
  public:
    // Watches the kernel through dp for the objects of the interfaces running at each event. A
    // watch that cannot start is logged; the periodic passes are then all there is.
    KernelEvents(store::Handle<store::RunningState> running, store::Handle<store::PlanState> plan,
                 const DataPlane& dp);

    // Holds a value once an interface was named since the last take.
    const runtime::Chan<std::monostate>& ready() const { return ready_; }
    // The interfaces named since the last take, each with the first event about it.
    [[nodiscard]] std::map<std::string, std::string> take();
    // Notes the event's interface, unless a task works on it now: an apply, a check or a
    // clean-up makes such changes itself and measures, repairs or removes what it leaves.
    // Otherwise every repair would ask for another check by its own changes, and one that keeps
    // failing would never stop asking.
    void note(const net::KernelEvent& event);

  private:
    std::mutex mu_;
    std::map<std::string, std::string> named_;
    runtime::Chan<std::monostate> ready_{1};
    // Last, so that the watch stops before what it calls goes.
    std::unique_ptr<net::KernelWatch> watch_;
};

}  // namespace vantra::reconcile
