#include "address.h"

#include <algorithm>

namespace vantra::bfd {

namespace {

bool isV4Mapped(const net::IP& ip) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return ip.family == AF_INET6 && std::equal(prefix, prefix + 12, ip.bytes.begin());
}

}  // namespace

std::optional<net::IP> firstIPv4(const std::vector<std::string>& addresses) {
    for (const std::string& text : addresses) {
        auto parsed = net::ParseCIDR(text);
        if (!parsed) continue;  // an address that does not parse is none to take
        const net::Prefix& p = *parsed;
        if (p.addr.family == AF_INET) return p.addr;
        if (isV4Mapped(p.addr)) {
            net::IP v4;
            v4.family = AF_INET;
            std::copy_n(p.addr.bytes.begin() + 12, 4, v4.bytes.begin());
            return v4;
        }
    }
    return std::nullopt;
}

std::optional<net::IP> peerIPv4Host(const std::vector<std::string>& allowedIPs,
                                    const net::IP& local) {
    for (const std::string& text : allowedIPs) {
        auto parsed = net::ParseCIDR(text);
        if (!parsed) continue;
        const net::Prefix& p = *parsed;
        // A mapped address written with an IPv6 prefix has a 16-byte mask: no IPv4 host.
        if (p.addr.family == AF_INET && p.len == 32 && p.addr != local) return p.addr;
    }
    return std::nullopt;
}

}  // namespace vantra::bfd
