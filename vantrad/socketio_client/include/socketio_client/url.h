// Server URL of a Socket.IO connection: ws/http (plain) or wss/https (TLS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orso/result.h"

namespace vantra::socketio_client {

struct Url {
    bool secure = false;     // wss or https
    std::string scheme;      // lower case, as given: ws, wss, http or https
    std::string authority;   // host and port exactly as written, e.g. "ctl.example:8443"
    std::string host;        // lower case, IPv6 without brackets
    std::uint16_t port = 0;  // the written port, else 443 (secure) or 80
    std::string query;       // without "?", empty when none

    // "scheme://host:port/" (brackets around IPv6) with "?query" when there is one.
    std::string String() const;
    // Value of the HTTP Host header: the host, with the port when it is not the default one.
    std::string HostHeader() const;
};

// Parses a server URL after trimming white space around it. The path and fragment
// are not used (the namespace is always "/"). Fails for anything but a ws, wss, http or https URL
// with a host.
orso::Result<Url> ParseUrl(std::string_view text);

}  // namespace vantra::socketio_client
