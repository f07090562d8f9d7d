// IP addresses and prefixes as the kernel takes them: family plus network-order bytes.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orso/result.h"

namespace vantra::net {

struct IP {
    int family = AF_UNSPEC;           // AF_INET or AF_INET6 when set
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

    size_t size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
    bool IsUnspecified() const;
    // 192.0.2.1, 2001:db8::1; empty when unset.
    std::string String() const;
    bool operator==(const IP&) const = default;
};

// An address with a prefix length. The address is kept as written, not masked.
struct Prefix {
    IP addr;
    int len = 0;

    // The network: the address with the bits past the prefix cleared.
    Prefix Masked() const;
    // 10.0.0.1/24
    std::string String() const;
    bool operator==(const Prefix&) const = default;
};

// Literal addresses only; a bad text fails with "invalid IP address: TEXT".
orso::Result<IP> ParseIP(std::string_view text);
// ADDRESS/LENGTH; a bad text fails with "invalid CIDR address: TEXT".
orso::Result<Prefix> ParseCIDR(std::string_view text);

}  // namespace vantra::net
