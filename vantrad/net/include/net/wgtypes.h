// WireGuard device records: what a device reports and what a configuration request sets.
// Keys are secrets: nothing here prints them, and callers must not log them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip.h"
#include "orso/result.h"

namespace vantra::net {

using WGKey = std::array<uint8_t, 32>;

// Standard base64 with padding (44 characters). A text that does not decode fails with the
// decoder's error, one of another length with "incorrect key size: N".
orso::Result<WGKey> ParseKey(std::string_view text);
std::string KeyString(const WGKey& key);
// The public key (X25519) that belongs to a private key.
WGKey PublicKeyOf(const WGKey& private_key);

struct Endpoint {
    IP ip;
    uint16_t port = 0;
    // 192.0.2.1:51820, [2001:db8::1]:51820
    std::string String() const;
    bool operator==(const Endpoint&) const = default;
};

struct WGPeer {
    WGKey public_key{};
    WGKey preshared_key{};  // all zero when none
    std::optional<Endpoint> endpoint;
    uint16_t keepalive = 0;  // persistent keepalive interval in seconds, 0 when off
    std::vector<Prefix> allowed_ips;
    std::chrono::system_clock::time_point last_handshake{};  // the epoch when never
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
};

struct WGDevice {
    std::string name;
    WGKey private_key{};
    WGKey public_key{};
    uint16_t listen_port = 0;
    uint32_t fwmark = 0;
    std::vector<WGPeer> peers;
};

// One peer of a configuration request; unset fields leave the device's values alone.
struct WGPeerConfig {
    WGKey public_key{};
    bool remove = false;
    std::optional<WGKey> preshared_key;
    std::optional<Endpoint> endpoint;
    std::optional<uint16_t> keepalive;
    bool replace_allowed_ips = false;
    std::vector<Prefix> allowed_ips;
};

struct WGConfig {
    std::optional<WGKey> private_key;
    std::optional<uint16_t> listen_port;
    std::optional<uint32_t> fwmark;  // 0 clears the mark
    std::vector<WGPeerConfig> peers;
};

}  // namespace vantra::net
