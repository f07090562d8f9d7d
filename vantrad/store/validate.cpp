#include "store/validate.h"

#include <arpa/inet.h>

#include <set>
#include <string>

#include "orso/format.h"
#include "store/url.h"

namespace vantra::store {

bool isAddrWithPrefix(std::string_view s) {
    const auto slash = s.find('/');
    if (slash == s.npos) return false;
    const std::string addr(s.substr(0, slash));
    const std::string_view bits = s.substr(slash + 1);
    unsigned char buf[16];
    int maxBits = 0;
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
        maxBits = 32;
    } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
        maxBits = 128;
    } else {
        return false;
    }
    if (bits.empty()) return false;
    int n = 0;
    for (const char c : bits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
        if (n > maxBits) return false;
    }
    return true;
}

orso::Error validateInterfaceName(const std::string& key, const specs::InterfaceSpec& spec) {
    if (key.empty() || spec.Name.empty()) return orso::Error("if_name required");
    return {};
}

orso::Error validateListenPort(const specs::InterfaceSpec& spec) {
    if (spec.ListenPort && (*spec.ListenPort < 1 || *spec.ListenPort > 65535)) {
        return orso::Error("invalid listen_port");
    }
    return {};
}

orso::Error validatePrivateKey(const specs::InterfaceSpec& spec) {
    if (spec.PrivateKey.empty()) return orso::Error("private_key required");
    return {};
}

orso::Error validateAddresses(const specs::InterfaceSpec& spec) {
    for (const auto& a : spec.Addresses) {
        if (!isAddrWithPrefix(a)) return orso::errorf("bad address: %s", a);
    }
    return {};
}

namespace {

orso::Error validateAllowedIPs(const specs::NetworkPeerSpec& peer) {
    for (const auto& a : peer.AllowedIPs) {
        if (!isAddrWithPrefix(a)) return orso::errorf("peer allowed_ip: %s", a);
    }
    return {};
}

orso::Error validatePeer(const std::string& key, const specs::NetworkPeerSpec& peer,
                         std::set<std::string>& seen) {
    if (peer.PublicKey.empty()) return orso::errorf("peer[%s]: missing public_key", key);
    if (!seen.insert(peer.PublicKey).second) {
        return orso::errorf("duplicate peer public_key: %s", peer.PublicKey);
    }
    return validateAllowedIPs(peer);
}

}  // namespace

orso::Error validatePeers(const specs::InterfaceSpec& spec) {
    std::set<std::string> seen;  // duplicates count within one interface only
    for (const auto& [key, peer] : spec.Peers) {
        if (auto err = validatePeer(key, peer, seen)) return err;
    }
    return {};
}

orso::Error validateInterfaceSpec(const std::string& key, const specs::InterfaceSpec& spec) {
    if (auto err = validateInterfaceName(key, spec)) return err;
    if (auto err = validateListenPort(spec)) return err;
    if (auto err = validatePrivateKey(spec)) return err;
    if (auto err = validateAddresses(spec)) return err;
    return validatePeers(spec);
}

orso::Error ValidateDesired(const DesiredState& d) {
    for (const auto& [key, spec] : d.Networks.Interfaces) {
        if (auto err = validateInterfaceSpec(key, spec)) return err;
    }
    return {};
}

orso::Error ValidateRuntime(const RuntimeConfig& c) {
    if (c.SioURL.empty() || isParseableURL(c.SioURL)) return {};
    return orso::Error("invalid sio_url");
}

}  // namespace vantra::store
