// The status document of `vantractl status`: per overlay interface what the daemon holds
// (running network, health record, BFD sessions) joined with what the kernel holds. The text
// view is drawn from this document, so that both show the same.
//
//   {"interfaces": {NAME: {"link", "listen_port", "fwmark", "plan", "health", "kernel_error",
//                          "peers"}},
//    "time": RFC 3339, when it was read}
// Every key is always there, in this order.
//   "link": "up", "down" or "absent"; "listen_port", "fwmark": the device's, null without one;
//   "plan": {"source_if", "table_id", "fwmark", "rule_priority"}, "health": {"link_up",
//   "wg_healthy", "rule_ok", "default_route_ok", "peer_routes_ok", "firewall_ok", "last_probe",
//   "last_error"}: null before the first health check; "kernel_error": null, or the first read
//   of the kernel that failed;
//   "peers": {NAME: {"public_key", "endpoint", "latest_handshake" (RFC 3339, null: never),
//                    "rx_bytes", "tx_bytes" (null: not in the device),
//                    "bfd": {"state", "remote", "since"} or null without a session,
//                    "allowed_ips": [{"cidr", "route": "installed" or "withdrawn"}]}}
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel.h"
#include "orso/time.h"
#include "rpc/protocol.h"

namespace vantra::ctl {

// The flags of a health record, in the order they are shown.
inline constexpr const char* HealthFlags[] = {"link_up",          "wg_healthy",     "rule_ok",
                                              "default_route_ok", "peer_routes_ok", "firewall_ok"};

// The interfaces the daemon knows, from the results of "health.get" and "state.get": those of
// its running network and those it has a health record of, in name order.
std::vector<std::string> interfaceNames(const rpc::Json& health, const rpc::Json& state);

using KernelReader = std::function<KernelInterface(const std::string& ifName)>;

// The document for the named interfaces.
rpc::Json statusDocument(const std::vector<std::string>& names, const rpc::Json& health,
                         const rpc::Json& state, const KernelReader& kernel, orso::Time now);

}  // namespace vantra::ctl
