// The controller opens and closes reverse SSH tunnels to services of the router.
#include <vector>

#include "agent.h"
#include "commands/commands.h"
#include "commands/payload.h"
#include "commands/tunnel_request.h"
#include "file_utils.h"
#include "orso/base64.h"
#include "orsolog.h"
#include "paths.h"
#include "tunnels.h"

namespace fleetd {
namespace {

// Joins with single spaces and no leading space: {"ssh", "-i", "k"} gives "ssh -i k"; an empty
// list gives an empty text.
std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Writes the decoded key to a per-id file, then starts ssh with that file; a failure returns
// before start_tunnel, after any old tunnel of the id is already closed.
void open_tunnel(const std::string& request_id, const TunnelRequest& request) {
    // A new tunnel of the same id replaces the old one.
    close_tunnel(request_id);
    ensure_directory(kTunnelKeysDir);
    std::vector<unsigned char> key;
    // A true result from base64_decode is taken as the failure case here.
    if (orso::base64_decode(request.cert, key)) {
        log_error("Failed to decode Key\n");
        return;
    }
    const std::string key_path = tunnel_key_path(kTunnelKeysDir, request_id);
    // A failed write stops before ssh is started, so no tunnel runs without its key file.
    if (!write_file(key_path,
                    std::string_view(reinterpret_cast<const char*>(key.data()), key.size())))
        return;
    const std::vector<std::string> argv =
        tunnel_arguments(request, key_path, agent().remote_access_known_hosts);
    log_error("%s\n", joined(argv).c_str());
    start_tunnel(request_id, argv);
}

}  // namespace

// Both action and request_id must be strings; "unset" closes the tunnel, "set" validates the
// fields and opens one, and any other action is ignored without a log line.
void remote_access(const Payload& payload) {
    std::optional<Json> message = payload_object(payload, "Missing payload in JSON message.\n",
                                                 "Error parsing payload JSON.\n", ORSOLOG_FATAL);
    if (!message) return;
    const std::string* action = text_field(*message, "action");
    const std::string* request_id = text_field(*message, "request_id");
    if (action == nullptr || request_id == nullptr) {
        log_fatal("Missing action or request_id in JSON payload.\n");
        return;
    }
    if (*action == "unset") {
        log_debug("Called kill for : %s\n", request_id->c_str());
        close_tunnel(*request_id);
        return;
    }
    if (*action != "set") return;
    if (std::optional<TunnelRequest> request = tunnel_request(*message))
        open_tunnel(*request_id, *request);
}

}  // namespace fleetd
