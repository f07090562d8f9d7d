// Where the agent keeps its files on the router.
#pragma once

namespace fleetd {

inline constexpr const char* kConfigFile = "/etc/controller.cfg";
inline constexpr const char* kMqttDir = "/etc/mqtt";
inline constexpr const char* kInitialStateFile = "/etc/mqtt/initial.state";
inline constexpr const char* kTunnelKeysDir = "/etc/mqtt/keys";

}  // namespace fleetd
