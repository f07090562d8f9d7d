/*
 * Builds the router's default Sources: no path prefix, ubus_call for the bus, run_command for
 * commands, https_get for HTTP. call_router_bus owns the reply text ubus_call allocates and frees
 * it with std::free.
 */
#include "collectors/sources.h"

#include <cstdlib>
#include <memory>

#include "run_command.h"
#include "ucilink.h"

namespace fleetd {
namespace {

BusReply call_router_bus(const char* object, const char* method, const char* args) {
    char* raw = nullptr;
    BusReply reply;
    reply.status = ubus_call(nullptr, object, method, args, &raw);
    std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
    if (owned) reply.text = owned.get();
    return reply;
}

}  // namespace

const Sources& router_sources() {
    static const Sources sources{"", call_router_bus, run_command, https_get};
    return sources;
}

}  // namespace fleetd
