#include "topics.h"

#include "agent.h"

namespace fleetd {
namespace {

constexpr std::string_view kCommands[] = {"actions", "remote_access", "firmware_upgrade",
                                          "snmpactions", "bulk_config", "ipsla"};
constexpr std::string_view kOverlayCommands[] = {"conf_sync", "conf_req", "conf_hints"};
constexpr std::string_view kControls[] = {"snmpmonitor", "devicetemplates", "vantra_conf"};

}  // namespace

std::string device_topic(std::string_view family, std::string_view name) {
    const AgentState& state = agent();
    std::string topic;
    topic.reserve(family.size() + state.tenant_id.size() + state.mac_address.size() + name.size() + 3);
    topic.append(family).append("/").append(state.tenant_id).append("/").append(state.mac_address);
    topic.append("/").append(name);
    return topic;
}

std::string_view topic_name(std::string_view topic) {
    size_t slash = topic.rfind('/');
    return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

std::vector<Subscription> subscriptions(bool vantra_compatible) {
    std::vector<Subscription> out;
    for (std::string_view name : kCommands) out.push_back({device_topic("cmd", name), false});
    if (vantra_compatible) {
        for (std::string_view name : kOverlayCommands) out.push_back({device_topic("cmd", name), false});
    }
    for (std::string_view name : kControls) out.push_back({device_topic("control", name), true});
    return out;
}

}  // namespace fleetd
