// A remote access tunnel as the controller asks for it, and the ssh command line that opens it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"

namespace fleetd {

struct TunnelRequest {
    std::string ipaddr;  // local address the tunnel leads to
    uint16_t localport = 0;
    uint16_t remoteport = 0;  // opened on the relay
    std::string remoteuser;
    std::string remoteaddr;  // the relay
    uint16_t sshport = 0;
    std::string cert;  // base64 of the login key
};

// The fields of a "set" payload; none (with its FATAL line logged) when one is missing or would
// not be a sound ssh argument: ports outside 1..65535, or a user, relay or local address that
// starts with "-" (ssh would read it as an option) or holds whitespace or control characters.
[[nodiscard]] std::optional<TunnelRequest> tunnel_request(const Json& message);

// The key file of a tunnel: every character of the id but ASCII letters, digits, "-" and "_"
// becomes "_", so that an id never leaves the directory.
[[nodiscard]] std::string tunnel_key_path(std::string_view directory, std::string_view request_id);

// The ssh argument list: a reverse forward from the relay's port to the local service, logged in
// with the key file only, the relay's host key checked against known_hosts alone.
[[nodiscard]] std::vector<std::string> tunnel_arguments(const TunnelRequest& request,
                                                        const std::string& key_path,
                                                        const std::string& known_hosts);

}  // namespace fleetd
