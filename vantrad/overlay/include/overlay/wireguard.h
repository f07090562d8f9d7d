// The WireGuard device of an overlay interface: its key, port, mark and peers as the interface's
// record names them. Peers the device has but the record does not are removed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/wgtypes.h"
#include "orso/error.h"
#include "orso/result.h"
#include "specs/network_spec.h"

namespace vantra::overlay {

// Configures the device named spec.Name. fwmark is the policy routing's mark, absent when the
// interface has no source interface. A device that already matches gets no set at all, one that
// differs only the peers that differ.
orso::Error configureWG(const specs::InterfaceSpec& spec, std::optional<uint32_t> fwmark);

// The steps of configureWG, pure: no device is touched.
orso::Error validateWGConfig(const specs::InterfaceSpec& spec);
// snapshot is the device as it is now, when it exists; its peers that the record does not name
// become removal entries after the named peers.
orso::Result<net::WGConfig> buildWGConfig(const specs::InterfaceSpec& spec,
                                          const net::WGDevice* snapshot,
                                          std::optional<uint32_t> fwmark);
struct PeerConfigs {
    std::vector<net::WGPeerConfig> peers;  // in ascending order of their map keys
    std::set<std::string> public_keys;     // the named key texts
};
orso::Result<PeerConfigs> buildAllPeerConfigs(const specs::Peers& peers);
orso::Result<net::WGPeerConfig> buildPeerConfig(const std::string& peer_key,
                                                const specs::NetworkPeerSpec& peer);
// Drops from a record of buildWGConfig the peers the device already has as asked (all entries of
// a public key go or stay together, so a key named twice ends as the full record would leave it).
// False when the rest would change nothing either: then no set is needed.
bool dropUnchanged(net::WGConfig& cfg, const net::WGDevice& device);

}  // namespace vantra::overlay
