// Which device carries a logical interface of the router's network configuration, asked of the
// network manager through the ubus bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/client.h"
#include "orso/error.h"

namespace vantra::net {

// Makes the client of one query; an empty path means the bridge's default socket. Replaceable
// so that tests can point queries at a bridge of their own.
extern std::function<std::unique_ptr<bridge::Caller>(const std::string& path)> newUbusClient;

// "device" of network.interface.<name> status, else its "l3_device".
orso::Error resolveSourceIFDevice(const std::string& name, std::string& device);

}  // namespace vantra::net
