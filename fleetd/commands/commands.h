// Handlers of the controller's commands and the agent's own one-shot checks.
#pragma once

#include <optional>
#include <string>

namespace fleetd {

// A command's payload: none when the message carried no bytes.
using Payload = std::optional<std::string>;

// "actions": reboots the router, or stops the scheduler and the MQTT client so that the watchdog
// ends the agent and the service manager starts it again.
void actions(const Payload& payload);

// "remote_access": opens ("set") or closes ("unset") a reverse SSH tunnel by request id.
void remote_access(const Payload& payload);

// "bulk_config": runs the controller's command lines and answers with their outputs.
void bulk_config(const Payload& payload);

// "devicetemplates": runs the command lines of each template; results go only to the log.
void devicetemplates(const Payload& payload);

// "conf_hints": routing table ids and modem devices, as the controller asks.
void conf_hints(const Payload& payload);

// "snmpactions": one SNMP SET of the controller's value to an OID of a device on the router's
// networks; the outcome goes only to the log.
void snmpactions(const Payload& payload);

// "ipsla": the controller's IP SLA profiles and operations into "ipslamon", touching only the
// sections the controller created.
void ipsla(const Payload& payload);

// "conf_sync": publishes the named UCI configurations on data/<tenant>/<mac>/conf.
void conf_sync(const Payload& payload);

// "conf_req": applies UCI changes, commits each touched configuration once and answers one status
// per change on data/<tenant>/<mac>/conf_resp.
void conf_req(const Payload& payload);

// "vantra_conf": the overlay daemon's controller settings into UCI, then tells the daemon.
void vantra_conf(const Payload& payload);

// "firmware_upgrade": downloads the image, checks its SHA-256 and installs it with sysupgrade,
// answering each step on cmd/<tenant>/<mac>/firmware_upgrade_response.
void firmware_upgrade(const Payload& payload);

// After each connection: reports an upgrade recorded before the reboot as completed (607).
void check_pending_firmware_upgrade();

}  // namespace fleetd
