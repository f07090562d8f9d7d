#include "validate.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include "orso/base64.h"
#include "orso/format.h"
#include "url.h"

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

orso::Error checkKey(std::string_view text) {
    std::vector<unsigned char> bytes;
    if (orso::Error err = orso::base64_decode(text, bytes)) return err;
    if (bytes.size() != 32) return orso::errorf("%d bytes, want 32", bytes.size());
    return {};
}

bool isEndpoint(std::string_view s) {
    const auto colon = s.rfind(':');
    if (colon == s.npos) return false;
    const std::string_view port = s.substr(colon + 1);
    if (port.empty()) return false;
    int n = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
        if (n > 65535) return false;
    }
    if (n == 0) return false;
    std::string_view host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != host.npos) {
        return false;
    }
    return !host.empty() && host.find_first_of("[]") == host.npos;
}

namespace {

// Linux's own rule for device names: shorter than IFNAMSIZ, not "." or "..", and no "/", ":" or
// white space as the kernel counts it (which includes the byte 0xA0). A NUL would cut the name
// short on its way to the kernel.
orso::Error validateDeviceName(const std::string& name) {
    if (name.size() >= IFNAMSIZ) {
        return orso::errorf("invalid if_name %q: longer than %d bytes", name, IFNAMSIZ - 1);
    }
    if (name == "." || name == "..") return orso::errorf("invalid if_name %q", name);
    static constexpr std::string_view forbidden("/: \t\n\v\f\r\0\xA0", 10);
    if (const auto at = name.find_first_of(forbidden); at != name.npos) {
        return orso::errorf("invalid if_name %q: contains %q", name, name.substr(at, 1));
    }
    return {};
}

}  // namespace

orso::Error validateInterfaceName(const std::string& key, const specs::InterfaceSpec& spec) {
    if (key.empty() || spec.Name.empty()) return orso::Error("if_name required");
    return validateDeviceName(spec.Name);
}

orso::Error validateListenPort(const specs::InterfaceSpec& spec) {
    if (spec.ListenPort && (*spec.ListenPort < 1 || *spec.ListenPort > 65535)) {
        return orso::Error("invalid listen_port");
    }
    return {};
}

orso::Error validatePrivateKey(const specs::InterfaceSpec& spec) {
    if (spec.PrivateKey.empty()) return orso::Error("private_key required");
    if (orso::Error err = checkKey(spec.PrivateKey)) {
        return orso::errorf("invalid private_key: %w", err);
    }
    return {};
}

orso::Error validateAddresses(const specs::InterfaceSpec& spec) {
    for (const auto& a : spec.Addresses) {
        if (!isAddrWithPrefix(a)) return orso::errorf("bad address: %s", a);
    }
    return {};
}

// The metric of the peers' routes; the kernel's is unsigned.
orso::Error validateMetric(const specs::InterfaceSpec& spec) {
    if (spec.Metric < 0) return orso::errorf("invalid metric: %d", spec.Metric);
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
    if (orso::Error err = checkKey(peer.PublicKey)) {
        return orso::errorf("peer[%s]: invalid public_key: %w", key, err);
    }
    if (!peer.PreSharedKey.empty()) {
        if (orso::Error err = checkKey(peer.PreSharedKey)) {
            return orso::errorf("peer[%s]: invalid preshared_key: %w", key, err);
        }
    }
    if (!peer.Endpoint.empty() && !isEndpoint(peer.Endpoint)) {
        return orso::errorf("peer[%s]: invalid endpoint %q", key, peer.Endpoint);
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
    if (auto err = validateMetric(spec)) return err;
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
