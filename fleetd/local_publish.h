// The local publish service: the bus object "orso-agent" whose method "publish" lets other
// programs on the router publish through the agent's MQTT session with a short topic, without
// knowing the tenant id or the MAC address.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "fields.h"
#include "orso/ubus.h"

namespace fleetd {

// The final topic of a short one. Leading "/" are skipped; then a topic without "/" becomes
// "data/<tenant>/<mac>/<topic>", "<prefix>/<rest>" becomes "<prefix>/<tenant>/<mac>/<rest>" (the
// rest's leading "/" skipped) or "<prefix>/<tenant>/<mac>" when only "/" follow the prefix. The
// prefix is cut to 63 characters.
[[nodiscard]] std::string expand_topic(std::string_view topic, std::string_view tenant,
                                       std::string_view mac);

// A call's topic as given and the payload text to publish.
struct PublishRequest {
    std::string topic;
    std::string payload;
};

// The call's topic and payload (a string message as it is, any other value as compact JSON), or
// the error reply when an argument is missing or empty or the message has no JSON text.
[[nodiscard]] std::variant<PublishRequest, orso::ubus::Reply> read_publish_arguments(
    const Json& args);

// The method "publish": publishes with QoS 0 on the expanded topic and answers how it went.
[[nodiscard]] orso::ubus::Reply handle_publish(const Json& args);

// Starts the service thread, which keeps its own bus connection for the life of the process; does
// nothing while it runs. 0, or -1 when the thread could not be created.
[[nodiscard]] int start_local_publish();

}  // namespace fleetd
