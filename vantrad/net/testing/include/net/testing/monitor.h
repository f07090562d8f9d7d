// Listens to the kernel's link, address, route and rule notifications, so that a test can tell
// whether a step changed anything.
#pragma once

#include <libmnl/libmnl.h>

#include <chrono>
#include <vector>

namespace vantra::net::testing {

class NetlinkMonitor {
  public:
    // Subscribes at once; notifications from then on are queued by the kernel.
    NetlinkMonitor();
    ~NetlinkMonitor();
    NetlinkMonitor(const NetlinkMonitor&) = delete;
    NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

    struct Event {
        int type;    // RTM_NEWROUTE, ...
        int family;  // the first byte of every rtnetlink message's header
    };
    // The notifications that arrive until none has for quiet.
    std::vector<Event> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

  private:
    mnl_socket* sock_ = nullptr;
};

}  // namespace vantra::net::testing
