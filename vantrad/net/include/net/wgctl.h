// WireGuard control: read and configure devices through the kernel's generic netlink family
// "wireguard", or, where the kernel has none, through the control sockets of a userspace
// implementation (/var/run/wireguard/NAME.sock).
#pragma once

#include <memory>
#include <string_view>

#include "net/wgtypes.h"
#include "orso/error.h"
#include "orso/result.h"

namespace vantra::net {

class WGClient {
  public:
    virtual ~WGClient() = default;
    // A device that does not exist fails with ENODEV.
    virtual orso::Result<WGDevice> GetDevice(std::string_view name) = 0;
    virtual orso::Error ConfigureDevice(std::string_view name, const WGConfig& config) = 0;
};

// The kernel's family when it resolves, the userspace control sockets otherwise.
orso::Result<std::unique_ptr<WGClient>> OpenWGClient();

}  // namespace vantra::net
