/*
 * Builds the agent's topic strings and classifies incoming ones. device_topic and
 * vantra_data_topic read the tenant id and MAC address from agent() at each call, so topics built
 * before and after the tenant id is set differ. subscriptions and is_command_topic draw on the
 * same three name tables, so a name added to a table is both subscribed to and accepted.
 */
#include "topics.h"

#include <algorithm>

#include "agent.h"

namespace fleetd {
namespace {

constexpr std::string_view kCommands[] = {"actions", "remote_access", "firmware_upgrade",
                                          "snmpactions", "bulk_config", "ipsla"};
constexpr std::string_view kOverlayCommands[] = {"conf_sync", "conf_req", "conf_hints"};
constexpr std::string_view kControls[] = {"snmpmonitor", "devicetemplates", "vantra_conf"};

}  // namespace

// A "/" goes only between elements, and empty elements still get their separators. For example,
// {"control", "", "m", "n"} gives "control//m/n".
std::string join_topic(std::initializer_list<std::string_view> elements) {
    std::string topic;
    for (auto it = elements.begin(); it != elements.end(); ++it) {
        if (it != elements.begin()) topic.push_back('/');
        topic.append(*it);
    }
    return topic;
}

std::string device_topic(std::string_view family, std::string_view name) {
    const AgentState& state = agent();
    return join_topic({family, state.tenant_id, state.mac_address, name});
}

std::string vantra_data_topic() {
    const AgentState& state = agent();
    return join_topic({"data", state.mac_address, state.tenant_id, "vantra_data"});
}

std::string_view topic_name(std::string_view topic) {
    size_t slash = topic.rfind('/');
    return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

// The tenant and MAC elements are not compared with the agent's own. For example,
// "cmd/a/b/c/actions" fails because it has four separators, and overlay command names pass even
// where they are not subscribed.
bool is_command_topic(std::string_view topic) {
    size_t first = topic.find('/');
    if (first == std::string_view::npos) return false;
    std::string_view family = topic.substr(0, first);
    std::string_view name = topic_name(topic);
    // family/tenant/mac/name: exactly three separators.
    if (std::count(topic.begin(), topic.end(), '/') != 3) return false;
    auto named = [name](auto& names) { return std::find(std::begin(names), std::end(names), name) != std::end(names); };
    if (family == "cmd") return named(kCommands) || named(kOverlayCommands);
    return family == "control" && named(kControls);
}

std::vector<Subscription> subscriptions(bool vantra_compatible) {
    std::vector<Subscription> out;
    // The order is six commands, then the overlay commands when asked for, then the controls. Only
    // the control topics carry true.
    for (std::string_view name : kCommands) out.push_back({device_topic("cmd", name), false});
    if (vantra_compatible) {
        for (std::string_view name : kOverlayCommands) out.push_back({device_topic("cmd", name), false});
    }
    for (std::string_view name : kControls) out.push_back({device_topic("control", name), true});
    return out;
}

}  // namespace fleetd
