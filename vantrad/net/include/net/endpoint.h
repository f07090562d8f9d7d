// Peer endpoints as the controller writes them: HOST:PORT, an IPv6 host in brackets, a host
// name resolved by the system resolver.
#pragma once

#include <string_view>

#include "net/wgtypes.h"
#include "orso/result.h"

namespace vantra::net {

// The port is checked before any name is resolved; a resolution is given up after 3 seconds.
orso::Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace vantra::net
