// The network the controller wants on the router: WireGuard interfaces with their peers, traffic
// policies with their paths, hosts and host groups. Values: a copy never sees a change made to
// the original, or the other way round; an interface's peers are shared between copies until
// one of them changes them (shared_map.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orso/format.h"
#include "specs/shared_map.h"

namespace vantra::specs {

// An address with prefix length, IPv4 or IPv6 (10.8.0.1/24).
using NetworkAddrCidr = std::string;

// One WireGuard peer.
struct NetworkPeerSpec {
    std::string PublicKey;
    std::string PreSharedKey;
    std::string Endpoint;
    std::vector<NetworkAddrCidr> AllowedIPs;
    std::chrono::nanoseconds PersistentKeepAlive{0};  // 0: no keepalive
    std::string Description;

    bool operator==(const NetworkPeerSpec&) const = default;
    ORSO_FIELDS(PublicKey, PreSharedKey, Endpoint, AllowedIPs, PersistentKeepAlive, Description)
};

// Peers by peer key.
using Peers = SharedMap<NetworkPeerSpec>;

// One WireGuard interface.
struct InterfaceSpec {
    std::string Name;             // the device name
    std::string SourceInterface;  // logical name of the underlay interface
    std::optional<std::int32_t> ListenPort;
    std::string PrivateKey;
    std::vector<NetworkAddrCidr> Addresses;
    bool ReplacePeers = false;  // carried only
    specs::Peers Peers;
    std::int32_t Metric = 0;  // metric of the peers' routes

    bool operator==(const InterfaceSpec&) const = default;
    ORSO_FIELDS(Name, SourceInterface, ListenPort, PrivateKey, Addresses, ReplacePeers, Peers,
                Metric)
};

// Interfaces by interface name.
using Interfaces = std::map<std::string, InterfaceSpec>;

struct PathSpec {
    std::string IfName;
    std::int32_t Metric = 0;

    bool operator==(const PathSpec&) const = default;
    ORSO_FIELDS(IfName, Metric)
};

struct TrafficPolicySpec {
    std::string Name;
    std::vector<std::string> Src;
    std::vector<std::string> Dst;
    std::int32_t MacEnforcement = 0;
    std::int32_t Priority = 0;
    std::vector<std::string> Hosts;
    std::vector<PathSpec> Paths;

    bool operator==(const TrafficPolicySpec&) const = default;
    ORSO_FIELDS(Name, Src, Dst, MacEnforcement, Priority, Hosts, Paths)
};

using TrafficPolicies = std::map<std::string, TrafficPolicySpec>;

struct HostSpec {
    std::string Description;
    std::string IPAddress;
    std::string MacAddress;

    bool operator==(const HostSpec&) const = default;
    ORSO_FIELDS(Description, IPAddress, MacAddress)
};

using Hosts = std::map<std::string, HostSpec>;
using HostGroups = std::map<std::string, std::vector<std::string>>;

// A whole network. An empty map stands for an absent one: the records the daemon
// keeps always carry their interfaces map.
struct NetworkSpec {
    specs::Interfaces Interfaces;
    specs::TrafficPolicies TrafficPolicies;
    specs::Hosts Hosts;
    specs::HostGroups HostGroups;

    bool operator==(const NetworkSpec&) const = default;
    ORSO_FIELDS(Interfaces, TrafficPolicies, Hosts, HostGroups)
};

}  // namespace vantra::specs
