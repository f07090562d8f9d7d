// The kernel's own word that an overlay interface lost something: one of its links, rules or
// routes was removed (rtnetlink notifications) or the userspace WireGuard serving it ended (its
// pidfd). One thread waits on one netlink socket and the pidfds and names the interface that
// each such change concerns, so that it can be checked at once rather than at the next pass.
// Routes that come back are named too, so that the interface's record can say so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orso/result.h"

namespace vantra::net {

// What one overlay interface keeps in the kernel.
struct Owned {
    std::string key;     // the interface, as its events name it
    std::string ifName;  // its link, and the main-table routes through it
    // Its policy table (every route in it, every rule looking it up) and its rule's priority;
    // both 0 when it has no policy routing.
    uint32_t table = 0;
    uint32_t rulePriority = 0;
};

struct KernelEvent {
    std::string key;   // the interface concerned
    std::string what;  // "link wg0 removed", "route 10.0.0.0/24 table 254 added", ...
};

using OwnedFn = std::function<std::vector<Owned>()>;
using KernelEventFn = std::function<void(const KernelEvent&)>;

class KernelWatch;

// Starts watching the calling thread's network namespace and the userspace implementations
// that wglink.h starts (one watch at a time: those go to one receiver). For every removal of a
// link or rule, every link that goes down (or is created down), every route added or removed and
// every exit, onEvent is called on the watch's thread with each interface of owned() (asked then)
// that the change concerns: the link named like its device, a route in its table or, in the
// main table, through its device, a rule looking up its table or at its priority, the userspace
// WireGuard of its device. Notifications the kernel could not queue concern every interface.
orso::Result<std::unique_ptr<KernelWatch>> WatchKernel(OwnedFn owned, KernelEventFn onEvent);

class KernelWatch {
  public:
    // Stops the thread; no event is handed on once it returns.
    ~KernelWatch();
    KernelWatch(const KernelWatch&) = delete;
    KernelWatch& operator=(const KernelWatch&) = delete;

  private:
    friend orso::Result<std::unique_ptr<KernelWatch>> WatchKernel(OwnedFn owned,
                                                                  KernelEventFn onEvent);
    KernelWatch(OwnedFn owned, KernelEventFn onEvent, int nl, int epoll, int wake);

    // Takes a pidfd from wglink.h (any thread).
    void addChild(const std::string& name, int pidfd);

    // The watch's thread.
    void loop();
    void receive();
    void childEnded(int pidfd);
    // Hands on an event for every owned interface that concerns names.
    void report(const std::vector<Owned>& owned, const std::function<bool(const Owned&)>& concerns,
                const std::string& what);

    const OwnedFn owned_;
    const KernelEventFn onEvent_;
    const int nl_;
    const int epoll_;
    const int wake_;
    std::vector<char> buf_;

    std::mutex mu_;
    std::map<int, std::string> children_;  // pidfd -> link name

    std::thread loop_;
};

}  // namespace vantra::net
