// The topic scheme: family, tenant id, MAC address and name joined by "/".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fleetd {

// The elements joined by "/".
[[nodiscard]] std::string join_topic(std::initializer_list<std::string_view> elements);

// "family/tenant/mac/name" with the agent's tenant id and MAC address.
std::string device_topic(std::string_view family, std::string_view name);

// "data/mac/tenant/vantra_data": the overlay data topic names the device first, unlike every other
// topic; the controller listens there.
std::string vantra_data_topic();

// True for "cmd/<a>/<b>/<name>" and "control/<a>/<b>/<name>" where name is one the agent
// subscribes to on some model: a message there reaches the agent as the controller's command.
[[nodiscard]] bool is_command_topic(std::string_view topic);

// The last element of a topic (the whole topic when it has no "/").
std::string_view topic_name(std::string_view topic);

struct Subscription {
    std::string topic;
    bool control;  // a "control" topic (logged as such)
};

// The topics subscribed after every connection, in order: six command topics, three more on
// models that run the overlay daemon, then three control topics.
std::vector<Subscription> subscriptions(bool vantra_compatible);

}  // namespace fleetd
