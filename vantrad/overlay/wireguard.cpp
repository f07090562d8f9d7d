/*
 * Turns an interface spec into a WireGuard configuration and applies it through the WG client.
 * configureWG validates the spec, takes a snapshot of the device (ENODEV means there is none yet),
 * and has buildWGConfig convert each spec peer and add a removal entry for each device peer the
 * spec does not name. dropUnchanged then removes the peers that already match and reports whether
 * anything is left to set; when nothing differs, no request is sent. A peer setting the spec
 * leaves empty stays unset in the configuration, so the device keeps its own value.
 */
#include "overlay/wireguard.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <tuple>

#include "net/endpoint.h"
#include "net/wgctl.h"
#include "orso/format.h"

namespace vantra::overlay {

namespace {

orso::Error maybeSetPSK(const std::string& peer_key, const specs::NetworkPeerSpec& peer,
                        net::WGPeerConfig& cfg) {
    // An empty key leaves preshared_key unset, so the device keeps whatever key it has.
    if (peer.PreSharedKey.empty()) return {};
    auto psk = net::ParseKey(peer.PreSharedKey);
    if (!psk) return orso::errorf("peer[%s] presharedKey: %w", peer_key, psk.error());
    cfg.preshared_key = *psk;
    return {};
}

orso::Error maybeSetEndpoint(const std::string& peer_key, const specs::NetworkPeerSpec& peer,
                             net::WGPeerConfig& cfg) {
    if (peer.Endpoint.empty()) return {};
    auto ep = net::parseEndpoint(peer.Endpoint);
    if (!ep) return orso::errorf("peer[%s] endpoint: %w", peer_key, ep.error());
    cfg.endpoint = *ep;
    return {};
}

// The device routes by network, so an address with host bits is handed over as its network.
orso::Error setAllowedIPs(const std::string& peer_key, const specs::NetworkPeerSpec& peer,
                          net::WGPeerConfig& cfg) {
    if (peer.AllowedIPs.empty()) return {};
    // Replacement is asked for only when networks are given; an empty list leaves the device's
    // allowed IPs as they are.
    cfg.replace_allowed_ips = true;
    for (const std::string& text : peer.AllowedIPs) {
        auto p = net::ParseCIDR(text);
        if (!p) return orso::errorf("peer[%s] allowedIPs %q: %w", peer_key, text, p.error());
        cfg.allowed_ips.push_back(p->Masked());
    }
    return {};
}

// The device keeps whole seconds in 16 bits; longer intervals keep the longest it can hold
// rather than wrapping round to a short one or to off.
void maybeSetKeepalive(const specs::NetworkPeerSpec& peer, net::WGPeerConfig& cfg) {
    // A zero or negative interval leaves keepalive unset, so the device keeps its own.
    if (peer.PersistentKeepAlive <= std::chrono::nanoseconds::zero()) return;
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(peer.PersistentKeepAlive).count();
    // duration_cast truncates: 25900 ms gives 25 seconds, and 70000 s is capped at 65535.
    cfg.keepalive = static_cast<uint16_t>(std::min<int64_t>(seconds, UINT16_MAX));
}

bool prefixLess(const net::Prefix& a, const net::Prefix& b) {
    // Orders by family, then address bytes, then length; std::unique in networkSet then drops
    // neighbours that compare equal.
    return std::tie(a.addr.family, a.addr.bytes, a.len) <
           std::tie(b.addr.family, b.addr.bytes, b.len);
}

// Allowed IPs as a set: the device keeps them in its own order and holds each network once.
std::vector<net::Prefix> networkSet(std::vector<net::Prefix> list) {
    std::sort(list.begin(), list.end(), prefixLess);
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Whether setting want would leave the device's peer as it is; have is null when the device has
// no such peer.
bool peerUnchanged(const net::WGPeerConfig& want, const net::WGPeer* have) {
    // A missing peer or a removal always counts as a change, so these are never dropped.
    if (!have || want.remove) return false;
    if (want.preshared_key && *want.preshared_key != have->preshared_key) return false;
    if (want.endpoint && want.endpoint != have->endpoint) return false;
    if (want.keepalive && *want.keepalive != have->keepalive) return false;
    return !want.replace_allowed_ips ||
           networkSet(want.allowed_ips) == networkSet(have->allowed_ips);
}

}  // namespace

// Keeps in cfg only the peers whose key had at least one changed entry, and returns whether
// anything is left to set. Returning false means the device already matches.
bool dropUnchanged(net::WGConfig& cfg, const net::WGDevice& device) {
    std::map<net::WGKey, const net::WGPeer*> have;
    for (const net::WGPeer& p : device.peers) have[p.public_key] = &p;
    std::set<net::WGKey> changed;
    for (const net::WGPeerConfig& want : cfg.peers) {
        auto it = have.find(want.public_key);
        if (!peerUnchanged(want, it == have.end() ? nullptr : it->second))
            changed.insert(want.public_key);
    }
    std::erase_if(cfg.peers,
                  [&](const net::WGPeerConfig& p) { return !changed.contains(p.public_key); });
    // The private key, port and mark are compared only when cfg sets them; a port or mark change
    // alone still returns true with an empty peer list.
    return !cfg.peers.empty() || (cfg.private_key && *cfg.private_key != device.private_key) ||
           (cfg.listen_port && *cfg.listen_port != device.listen_port) ||
           (cfg.fwmark && *cfg.fwmark != device.fwmark);
}

orso::Error validateWGConfig(const specs::InterfaceSpec& spec) {
    if (spec.PrivateKey.empty()) return orso::Error("missing privateKey");
    for (const auto& [key, peer] : spec.Peers)
        if (peer.PublicKey.empty()) return orso::errorf("peer[%s]: missing publicKey", key);
    return {};
}

orso::Result<net::WGPeerConfig> buildPeerConfig(const std::string& peer_key,
                                                const specs::NetworkPeerSpec& peer) {
    auto public_key = net::ParseKey(peer.PublicKey);
    if (!public_key) return orso::errorf("peer[%s] publicKey: %w", peer_key, public_key.error());
    net::WGPeerConfig cfg;
    cfg.public_key = *public_key;
    if (orso::Error err = maybeSetPSK(peer_key, peer, cfg)) return err;
    if (orso::Error err = maybeSetEndpoint(peer_key, peer, cfg)) return err;
    if (orso::Error err = setAllowedIPs(peer_key, peer, cfg)) return err;
    maybeSetKeepalive(peer, cfg);
    return cfg;
}

orso::Result<PeerConfigs> buildAllPeerConfigs(const specs::Peers& peers) {
    PeerConfigs out;
    // The map is ordered by key bytes already.
    for (const auto& [key, peer] : peers) {
        auto cfg = buildPeerConfig(key, peer);
        if (!cfg) return cfg.error();
        out.peers.push_back(*std::move(cfg));
        // public_keys keeps the spec's key texts, which buildWGConfig compares against the device
        // peers' keys written as text.
        if (!peer.PublicKey.empty()) out.public_keys.insert(peer.PublicKey);
    }
    return out;
}

orso::Result<net::WGConfig> buildWGConfig(const specs::InterfaceSpec& spec,
                                          const net::WGDevice* snapshot,
                                          std::optional<uint32_t> fwmark) {
    net::WGConfig cfg;
    auto priv = net::ParseKey(spec.PrivateKey);
    if (!priv) return orso::errorf("privateKey: %w", priv.error());
    cfg.private_key = *priv;
    auto specified = buildAllPeerConfigs(spec.Peers);
    if (!specified) return specified.error();
    cfg.peers = std::move(specified->peers);
    if (snapshot) {
        for (const net::WGPeer& p : snapshot->peers) {
            if (specified->public_keys.contains(net::KeyString(p.public_key))) continue;
            net::WGPeerConfig stale;
            stale.public_key = p.public_key;
            stale.remove = true;
            // Each device peer the spec does not name becomes a removal entry, added after the
            // spec's own peers.
            cfg.peers.push_back(stale);
        }
    }
    if (spec.ListenPort) cfg.listen_port = static_cast<uint16_t>(*spec.ListenPort);
    // A nullopt mark leaves the device's mark as it is.
    cfg.fwmark = fwmark;
    return cfg;
}

orso::Error configureWG(const specs::InterfaceSpec& spec, std::optional<uint32_t> fwmark) {
    if (orso::Error err = validateWGConfig(spec)) return orso::errorf("validate: %w", err);
    auto opened = net::OpenWGClient();
    if (!opened) return opened.error();
    std::unique_ptr<net::WGClient> client = *std::move(opened);
    auto device = client->GetDevice(spec.Name);
    // ENODEV is not an error at this point: the build goes on without a snapshot, and
    // ConfigureDevice then reports its own error for the missing device.
    if (!device && !device.error().is_errno(ENODEV)) {
        return orso::errorf("device snapshot: %w", device.error());
    }
    const net::WGDevice* snapshot = device ? &*device : nullptr;
    auto cfg = buildWGConfig(spec, snapshot, fwmark);
    if (!cfg) return orso::errorf("build: %w", cfg.error());
    // Every pass would otherwise rewrite all peers of a device that already matches.
    if (snapshot && !dropUnchanged(*cfg, *snapshot)) return {};
    return client->ConfigureDevice(spec.Name, *cfg);
}

}  // namespace vantra::overlay
