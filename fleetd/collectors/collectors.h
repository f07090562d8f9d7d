// The telemetry collectors: each fills an empty message and tells whether it is worth publishing
// (false: nothing is published this period).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collectors/sources.h"
#include "fields.h"

namespace fleetd {

// {"model", "version", "mac", "serial_no", "uptime", "agent_version"[, "loc"]}
[[nodiscard]] bool collect_device_info(Json& message, const Sources& sources = router_sources());

// {"cpu_utilization", "memory_utilization"} from /proc/stat and /proc/meminfo.
[[nodiscard]] bool collect_resources(Json& message, const Sources& sources = router_sources());

// {"mac_address", "tenant_id", "timestamp"}
[[nodiscard]] bool collect_heartbeat(Json& message);

// {"sim_info": {"SIM1": {...}, ...}} from the SIM status service.
[[nodiscard]] bool collect_sim_info(Json& message, const Sources& sources = router_sources());

// {"devices", "interfaces"} from the network bus objects.
[[nodiscard]] bool collect_interfaces(Json& message, const Sources& sources = router_sources());

// {"arp_table": [...]} from /proc/net/arp.
[[nodiscard]] bool collect_arp_table(Json& message, const Sources& sources = router_sources());

// {"route_table": [...]} from the IPv4 routes of every table.
[[nodiscard]] bool collect_route_table(Json& message, const Sources& sources = router_sources());

// {"nlbwmon": {...}} from the traffic accounting tool.
[[nodiscard]] bool collect_nlbwmon(Json& message, const Sources& sources = router_sources());

// {"active_dhcp_leases": [...]} from dnsmasq's lease file.
[[nodiscard]] bool collect_dhcp_leases(Json& message, const Sources& sources = router_sources());

// {"leds": {"leds": {...}, "ports": {...}}} from the LED class and the model's port report.
[[nodiscard]] bool collect_leds(Json& message, const Sources& sources = router_sources());

// The overlay data file's members except "_state".
[[nodiscard]] bool collect_vantra_data(Json& message, const Sources& sources = router_sources());

// The configurations read when no list is given.
inline const std::vector<std::string> kDefaultConfigurations = {"network", "firewall"};

// One member per configuration (at most the first 10; an empty name ends the list) holding its
// sections as the bus's uci object reports them. All or nothing.
[[nodiscard]] bool collect_uci_config(Json& message, const std::vector<std::string>& names = kDefaultConfigurations,
                                      const Sources& sources = router_sources());

// True when the host answered an ICMP echo request.
[[nodiscard]] bool ping(const std::string& host);

// The SHA-256 of the file's contents as 64 lowercase hex digits; none when it cannot be read.
[[nodiscard]] std::optional<std::string> file_digest(const std::string& path);

}  // namespace fleetd
