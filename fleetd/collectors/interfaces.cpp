// The router's network devices and logical interfaces as the network daemon reports them.
#include <algorithm>
#include <array>
#include <string_view>

#include "collectors/collectors.h"
#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

// Builds the "devices" and "interfaces" members from two bus calls, network.device status and
// network.interface dump. Each reply is stripped and parsed by ask. Device entries are kept only
// for the listed device types and trimmed to the listed members and counters. Each logical
// interface is reduced to protocol, flags, metric, its first IPv4 address with prefix length and
// its default gateway. The device reply may have the wrong shape without failing the message, but
// any failed call, unparsable reply or malformed dump makes the collector return false before
// writing anything.
constexpr std::array<std::string_view, 4> kDeviceTypes = {"dsa", "bridge", "ethernet", "ppp"};
constexpr std::array<std::string_view, 7> kDeviceMembers = {"carrier", "type",       "mtu",           "macaddr",
                                                            "speed",   "statistics", "bridge-members"};
constexpr std::array<std::string_view, 9> kCounters = {"collisions",    "rx_bytes",   "tx_bytes",
                                                       "rx_packets",    "tx_packets", "rx_compressed",
                                                       "tx_compressed", "rx_dropped", "tx_dropped"};

// A linear search is enough here, since the lists hold at most nine names.
template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The reply's JSON value with its line ends stripped first; the bus status when the call failed.
struct Answer {
    int status = 0;
    std::optional<Json> value;
};

Answer ask(const Sources& sources, const char* object, const char* method) {
    BusReply reply = sources.bus(object, method, nullptr);
    if (reply.status != 0) return {reply.status, std::nullopt};
    strip_line_end(reply.text);
    // Status 0 with an empty value tells the caller that the reply text was not JSON, which it
    // logs apart from a failed call.
    return {0, parse_json(reply.text)};
}

// The listed members of one device, in the reply's order; of an object "statistics" only the
// listed counters.
Json filtered_device(const Json& device) {
    Json out = Json::object();
    for (const auto& [name, value] : device.items()) {
        if (!listed(kDeviceMembers, name)) continue;
        // A statistics member that is not an object is copied whole, like any other listed member.
        if (name == "statistics" && value.is_object()) {
            Json counters = Json::object();
            for (const auto& [counter, count] : value.items()) {
                if (listed(kCounters, counter)) counters[counter] = count;
            }
            out[name] = std::move(counters);
        } else {
            out[name] = value;
        }
    }
    return out;
}

// Skips unnamed entries, non-objects and devices whose devtype is missing or not listed, so a
// device with devtype "wireless" is left out.
Json devices_of(const Json& status) {
    Json devices = Json::object();
    for (const auto& [name, device] : status.items()) {
        if (name.empty() || !device.is_object()) continue;
        const std::string* devtype = text_field(device, "devtype");
        if (devtype == nullptr || !listed(kDeviceTypes, *devtype)) continue;
        devices[name] = filtered_device(device);
    }
    return devices;
}

// Flags are published as the strings "true" and "false", not as JSON booleans.
const char* truth(bool value) {
    return value ? "true" : "false";
}

// One logical interface: its members in table order, each only when the source has it.
Json interface_of(const Json& item) {
    Json out = Json::object();
    if (const std::string* proto = text_field(item, "proto")) out["proto"] = *proto;
    // An up or dynamic member that is not boolean is left out rather than converted.
    if (const Json* up = find_field(item, "up"); up && up->is_boolean()) out["up"] = truth(up->get<bool>());
    if (const Json* dynamic = find_field(item, "dynamic"); dynamic && dynamic->is_boolean()) {
        out["dynamic"] = truth(dynamic->get<bool>());
    }
    // The metric is written as decimal text, so metric 20 becomes "20".
    if (std::optional<uint32_t> metric = unsigned_field(item, "metric")) out["metric"] = std::to_string(*metric);

    const Json* addresses = find_field(item, "ipv4-address");
    if (addresses && addresses->is_array() && !addresses->empty()) {
        const Json& first = addresses->front();
        const std::string* address = text_field(first, "address");
        const Json* mask = find_field(first, "mask");
        if (address && mask && mask->is_number_integer()) {
            out["ipv4-address"] = *address + "/" + std::to_string(static_cast<int32_t>(mask->get<int64_t>()));
        }
    }

    const Json* routes = find_field(item, "route");
    if (routes && routes->is_array()) {
        for (const Json& route : *routes) {
            const std::string* target = text_field(route, "target");
            if (target == nullptr || *target != "0.0.0.0") continue;
            if (const std::string* nexthop = text_field(route, "nexthop")) out["ipv4-gateway"] = *nexthop;
            break;
        }
    }
    return out;
}

}  // namespace

bool collect_interfaces(Json& message, const Sources& sources) {
    // Asked first, so its failure ends the collector before the dump call is made.
    Answer devices = ask(sources, "network.device", "status");
    if (devices.status != 0) {
        log_error("Failed to execute ubus command to get Network Device Status, error code: %d", devices.status);
        return false;
    }
    if (!devices.value) {
        log_error("Error parsing network device JSON");
        return false;
    }
    // Only this reply may be of the wrong shape without failing the whole message.
    std::optional<Json> device_objects;
    if (devices.value->is_object()) {
        device_objects = devices_of(*devices.value);
    } else {
        // Only logged: the message then lacks "devices" but still carries "interfaces".
        log_error("Invalid device data");
    }

    Answer dump = ask(sources, "network.interface", "dump");
    if (dump.status != 0) {
        log_error("Failed to execute ubus command to get Network Interface Status, error code: %d", dump.status);
        return false;
    }
    if (!dump.value) {
        log_error("Error parsing network interface JSON");
        return false;
    }
    if (!dump.value->is_object()) {
        log_error("Invalid interface data");
        return false;
    }
    // The dump wraps the interface list in an "interface" array, and without it there is nothing
    // to report.
    const Json* items = find_field(*dump.value, "interface");
    if (items == nullptr || !items->is_array()) {
        log_error("No 'interface' array found in interface data");
        return false;
    }

    Json interfaces = Json::object();
    for (const Json& item : *items) {
        // Non-object items are skipped silently, and only an object without a usable name is
        // logged.
        if (!item.is_object()) continue;
        const std::string* name = text_field(item, "interface");
        if (name == nullptr || name->empty()) {
            log_warn("Interface item missing valid name");
            continue;
        }
        // A name reported twice keeps its first element, as the reply's own members do.
        if (!interfaces.contains(*name)) interfaces[*name] = interface_of(item);
    }
    // Nothing goes into the message before the whole of it is known.
    if (device_objects) message["devices"] = std::move(*device_objects);
    message["interfaces"] = std::move(interfaces);
    // True even when no interface survived, which publishes an empty "interfaces" object.
    return true;
}

}  // namespace fleetd
