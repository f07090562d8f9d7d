// What the kernel holds of an overlay interface and the daemon does not: the link's state, the
// WireGuard device (listen port, fwmark, per peer endpoint, handshake, transfer) and the
// main-table routes through the link.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/ip.h"
#include "net/wgtypes.h"

namespace vantra::ctl {

struct KernelInterface {
    bool Exists = false;  // the link
    bool Up = false;
    std::optional<net::WGDevice> Device;  // none without a WireGuard device of that name
    std::vector<net::Prefix> Routes;      // destinations, the default route as 0.0.0.0/0
    std::string Error;                    // the first read that failed for another reason
};

// Reads the interface now. A missing link or device is an answer, not an error; the device's
// private key is dropped at once.
KernelInterface readKernel(const std::string& ifName);

}  // namespace vantra::ctl
