// Where the collectors read the router's state. The defaults are the router's own; tests give
// fixture files under a directory of their own, canned bus replies, command outputs and HTTP
// answers instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "https.h"

namespace fleetd {

// A bus call's status (0 on success) and its reply text (empty when none came).
struct BusReply {
    int status = 0;
    std::string text;
};

struct Sources {
    // Prefix of every file path the collectors read ("" on the router).
    std::string root;
    // (object, method, arguments as JSON text or null)
    std::function<BusReply(const char* object, const char* method, const char* args)> bus;
    // Runs an agent-composed command line; its standard output, none when it printed nothing.
    std::function<std::optional<std::string>(const std::string& command_line)> command;
    std::function<HttpResponse(const std::string& url)> http_get;

    // The router path below the root.
    std::string path(std::string_view router_path) const { return root + std::string(router_path); }
};

// The router's own: its files, its bus, the shell under the command lock, HTTPS.
const Sources& router_sources();

}  // namespace fleetd
