// Which device carries a logical interface of the router's network configuration, asked of the
// network manager through the ubus bridge.
#pragma once

#include <string>

#include "ubus_bridge/client.h"
#include "orso/result.h"

namespace vantra::net {

// "device" of network.interface.<name> status asked of bus, else its "l3_device".
orso::Result<std::string> resolveSourceIFDevice(const ubus_bridge::Caller& bus,
                                                const std::string& name);

}  // namespace vantra::net
