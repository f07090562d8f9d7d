// Interface addresses: list (all families) and add.
#pragma once

#include <optional>
#include <vector>

#include "net/ip.h"
#include "orso/result.h"

namespace vantra::net {

struct Addr {
    int index = 0;                // the link
    Prefix prefix;                // the local address as assigned, with its prefix length
    std::optional<IP> broadcast;  // IPv4 only
};

// The addresses of one link (index > 0) or of all links (0), IPv4 before IPv6.
orso::Result<std::vector<Addr>> AddrList(int index);
// Adds an address exclusively: one already on the link fails with EEXIST.
orso::Error AddrAdd(const Addr& addr);

}  // namespace vantra::net
