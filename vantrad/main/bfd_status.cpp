/*
 * Turns the per-interface BFD session map into a JSON object keyed by interface and then by peer
 * key.
 */
#include "bfd_status.h"

#include "orso/time.h"

namespace vantra::main {

rpc::Json bfdStatusJSON(const std::map<std::string, std::map<std::string, bfd::SessionStatus>>& s) {
    rpc::Json out = rpc::Json::object();
    // An interface with no sessions still appears, as an empty object.
    for (const auto& [ifName, sessions] : s) {
        rpc::Json peers = rpc::Json::object();
        for (const auto& [key, session] : sessions) {
            peers[key] = {{"remote", session.remote},
                          {"since", orso::format_rfc3339nano(session.since)},
                          {"state", session.up ? "up" : "down"}};
        }
        out[ifName] = std::move(peers);
    }
    return out;
}

}  // namespace vantra::main
