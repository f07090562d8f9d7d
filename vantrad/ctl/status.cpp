/*
 * Builds the status document that render.cpp prints, merging the daemon's health answer, its state
 * answer and a kernel read for each interface. interfaceNames lists the interfaces either answer
 * knows; statusDocument then calls the KernelReader once per name and joins, per interface, the
 * observed plan and health, the BFD sessions, the configured peers and the live device. Lookups go
 * through member(), so a sparse answer gives nulls instead of failing, and every key the renderer
 * reads is written.
 */
#include "status.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "net/wgtypes.h"

namespace vantra::ctl {

namespace {

using rpc::Json;

// The member, or null when j is no object or lacks it: the daemon's answers leave out empty
// members, and a missing one is shown as unknown rather than ending the command.
const Json& member(const Json& j, const char* key) {
    // One shared null, returned by reference, so it has to outlive every call.
    static const Json none;
    if (!j.is_object()) return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

const Json& runningInterfaces(const Json& state) {
    return member(member(member(state, "running"), "networks"), "interfaces");
}

const Json& observedInterfaces(const Json& health) {
    return member(member(health, "observed"), "interfaces");
}

// The named members of from, null for those it lacks.
Json pick(const Json& from, std::initializer_list<const char*> keys) {
    Json out = Json::object();
    // Absent members are written as null, so the renderer finds every key.
    for (const char* key : keys) out[key] = member(from, key);
    return out;
}

void planAndHealth(const Json& observed, Json& ifStatus) {
    if (observed.is_null()) {
        ifStatus["plan"] = nullptr;
        ifStatus["health"] = nullptr;
        return;
    }
    ifStatus["plan"] = pick(observed, {"source_if", "table_id", "fwmark", "rule_priority"});
    Json health = Json::object();
    for (const char* flag : HealthFlags)
        health[flag] = member(observed, flag).is_boolean() && member(observed, flag).get<bool>();
    health["last_probe"] = member(observed, "last_probe");
    // Left out by the daemon when there is none.
    const Json& lastError = member(observed, "last_error");
    health["last_error"] = lastError.is_string() ? lastError : Json("");
    ifStatus["health"] = std::move(health);
}

const net::WGPeer* devicePeer(const KernelInterface& k, const std::string& publicKey) {
    if (!k.Device) return nullptr;
    // Device keys are compared in their string form; a spec without a string key looks up the
    // empty string.
    auto it = std::find_if(k.Device->peers.begin(), k.Device->peers.end(), [&](const auto& p) {
        return net::KeyString(p.public_key) == publicKey;
    });
    return it == k.Device->peers.end() ? nullptr : &*it;
}

Json allowedIPs(const Json& spec, const KernelInterface& k) {
    Json out = Json::array();
    const Json& cidrs = member(spec, "allowed_ips");
    if (!cidrs.is_array()) return out;
    for (const Json& cidr : cidrs) {
        if (!cidr.is_string()) continue;
        auto p = net::ParseCIDR(cidr.get<std::string>());
        // Both sides are compared masked, as readKernel stores routes; an unparsable CIDR counts
        // as withdrawn.
        bool installed = p && std::find(k.Routes.begin(), k.Routes.end(), p->Masked()) !=
                                  k.Routes.end();
        out.push_back({{"cidr", cidr}, {"route", installed ? "installed" : "withdrawn"}});
    }
    return out;
}

Json peerStatus(const Json& spec, const Json& bfd, const KernelInterface& k) {
    const Json& publicKey = member(spec, "public_key");
    const net::WGPeer* live =
        devicePeer(k, publicKey.is_string() ? publicKey.get<std::string>() : "");
    Json out = Json::object();
    out["public_key"] = publicKey;
    // The device's endpoint is where the peer was last heard from; the network's where it was
    // first looked for.
    out["endpoint"] =
        live && live->endpoint ? Json(live->endpoint->String()) : member(spec, "endpoint");
    // A zero time point means the device has seen no handshake, shown as never.
    if (live && live->last_handshake.time_since_epoch().count() != 0) {
        auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(live->last_handshake);
        out["latest_handshake"] = orso::format_rfc3339nano(orso::Time(at, {}));
    } else {
        out["latest_handshake"] = nullptr;
    }
    // Null without a live peer, which makes the renderer leave out the transfer line.
    out["rx_bytes"] = live ? Json(live->rx_bytes) : Json();
    out["tx_bytes"] = live ? Json(live->tx_bytes) : Json();
    out["bfd"] = bfd.is_object() ? pick(bfd, {"state", "remote", "since"}) : Json();
    out["allowed_ips"] = allowedIPs(spec, k);
    return out;
}

Json interfaceStatus(const std::string& name, const Json& health, const Json& state,
                     const KernelInterface& k) {
    Json out = Json::object();
    // A link is absent, up or down; only Exists and Up decide it.
    out["link"] = !k.Exists ? "absent" : k.Up ? "up" : "down";
    out["listen_port"] = k.Device ? Json(k.Device->listen_port) : Json();
    out["fwmark"] = k.Device ? Json(k.Device->fwmark) : Json();
    planAndHealth(member(observedInterfaces(health), name.c_str()), out);
    out["kernel_error"] = k.Error.empty() ? Json() : Json(k.Error);
    const Json& bfd = member(member(health, "bfd"), name.c_str());
    Json peers = Json::object();
    // Peers come from the running network's spec only; a device peer it does not name is not
    // listed.
    const Json& specPeers = member(member(runningInterfaces(state), name.c_str()), "peers");
    if (specPeers.is_object()) {
        for (const auto& [peerName, spec] : specPeers.items()) {
            peers[peerName] = peerStatus(spec, member(bfd, peerName.c_str()), k);
        }
    }
    out["peers"] = std::move(peers);
    return out;
}

}  // namespace

std::vector<std::string> interfaceNames(const Json& health, const Json& state) {
    std::set<std::string> names;
    // The std::set merges names both answers share and sorts them, so wg0 comes before wg1
    // whatever order the answers had.
    for (const Json* from : {&runningInterfaces(state), &observedInterfaces(health)}) {
        if (from->is_object()) {
            for (const auto& [name, _] : from->items()) names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

Json statusDocument(const std::vector<std::string>& names, const Json& health, const Json& state,
                    const KernelReader& kernel, orso::Time now) {
    Json interfaces = Json::object();
    for (const auto& name : names) {
        interfaces[name] = interfaceStatus(name, health, state, kernel(name));
    }
    // The time is the renderer's now, so ages are measured from when the data was gathered.
    return {{"interfaces", std::move(interfaces)}, {"time", orso::format_rfc3339nano(now)}};
}

}  // namespace vantra::ctl
