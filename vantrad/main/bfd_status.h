// The BFD sessions in the form the RPC method "health.get" shows them.
#pragma once

#include <map>
#include <string>

#include "bfd/bfd.h"
#include "rpc/protocol.h"

namespace vantra::main {

// {interface: {peer key: {"remote": address, "since": RFC 3339 time of the last change,
//                          "state": "up" or "down"}}}
rpc::Json bfdStatusJSON(const std::map<std::string, std::map<std::string, bfd::SessionStatus>>& s);

}  // namespace vantra::main
