// Which addresses BFD runs between: the interface's first IPv4 address and, per peer, its
// first IPv4 host (/32) allowed IP.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/ip.h"

namespace vantra::bfd {

// The address as written (not the network) of the first entry that parses as CIDR and is IPv4;
// an IPv4-mapped IPv6 address counts as its IPv4 address. The result is always AF_INET.
std::optional<net::IP> firstIPv4(const std::vector<std::string>& addresses);
// The address of the first entry that parses as an IPv4 CIDR with prefix length 32 and is not
// local.
std::optional<net::IP> peerIPv4Host(const std::vector<std::string>& allowedIPs,
                                    const net::IP& local);

}  // namespace vantra::bfd
