// One call of the daemon's local RPC socket ("vantra.rpc.v1"): connect, send one request line,
// read one answer line, close.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orso/result.h"
#include "rpc/protocol.h"

namespace vantra::ctl {

// What the daemon answered: its result, or the error it gave.
struct Reply {
    rpc::Json Result;
    std::optional<rpc::rpcErr> Error;
};

// Calls method on the socket at path. An error means the daemon was not reached or gave no
// usable answer (no socket, refused, closed, silent for 10 s, not an answer line); its text
// names the socket.
orso::Result<Reply> call(const std::string& path, std::string_view method);

}  // namespace vantra::ctl
