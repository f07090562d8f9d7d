// The kernel backend of WGClient, and the message coding it uses (exposed for tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "netlink.h"
#include "net/wgctl.h"

namespace vantra::net {

// Resolves the generic netlink family "wireguard"; a kernel without it fails with ENOENT.
orso::Result<std::unique_ptr<WGClient>> OpenGenlClient();

// WG_CMD_SET_DEVICE requests for the configuration, split the way wg(8) splits them so that each
// fits `size` bytes: device fields go in the first message only; a peer whose allowed IPs do not
// fit continues in the next message without the replace flag, so the later part adds to the
// earlier one.
std::vector<Message> BuildSetDevice(uint16_t family, std::string_view name, const WGConfig& config,
                                    size_t size = kMessageSize);
// Adds one WG_CMD_GET_DEVICE answer of a dump to out. A peer continued from the previous message
// (same public key as the last peer) gets its further allowed IPs.
void ParseDeviceMessage(const nlmsghdr* msg, WGDevice& out);

}  // namespace vantra::net
