// The older message layout, accepted on input only: "desired" holds just "interfaces", as an
// array of interfaces whose "peers" are arrays too; no metrics, traffic policies, hosts or host
// groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orso/result.h"
#include "specs/json_fields.h"
#include "specs/messages.h"

namespace vantra::specs {

struct LegacyPeerSpec {
    std::string PublicKey;
    std::string PreSharedKey;
    std::string Endpoint;
    std::vector<std::string> AllowedIPs;
    std::chrono::nanoseconds PersistentKeepAlive{0};
    std::string Description;
};

struct LegacyInterfaceSpec {
    std::string Name;
    std::string SourceInterface;
    std::optional<std::int32_t> ListenPort;
    std::string PrivateKey;
    std::vector<std::string> Addresses;
    bool ReplacePeers = false;
    std::vector<LegacyPeerSpec> Peers;
};

struct LegacyNetworkSpec {
    std::vector<LegacyInterfaceSpec> Interfaces;
};

struct LegacyVantraNetworkSpec {
    std::string Spec;
    std::string MsgID;
    std::string ConfigID;
    std::int32_t Generation = 0;
    LegacyNetworkSpec Desired;
};

// Reads a parsed message in the legacy layout.
orso::Result<LegacyVantraNetworkSpec> decodeLegacy(const Json& doc);

// The message in the current layout. Interfaces without a name and peers with neither a
// description nor a public key are dropped; peers are keyed by their description, else by their
// public key; of two entries with one key the later one is kept.
VantraNetworkSpec convertLegacyToNew(const LegacyVantraNetworkSpec& legacy);

}  // namespace vantra::specs
