// Network links by name or index: look up, create (WireGuard), set up, delete.
#pragma once

#include <linux/netlink.h>

#include <string>
#include <string_view>

#include "orso/result.h"

namespace vantra::net {

struct Link {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_UP, ...
    std::string kind;    // the rtnetlink kind ("wireguard", "veth"), empty for plain devices
};

// A link message (RTM_NEWLINK, RTM_DELLINK) of the kernel's.
[[nodiscard]] Link ParseLink(const nlmsghdr* msg);

// The kernel's rule for interface names: 1 to 15 bytes, not "." or "..", no '/', ':' or white
// space. Names also become file names (control sockets), so they are checked before any use;
// a bad one fails with "invalid interface name %q" (errno EINVAL).
orso::Error ValidLinkName(std::string_view name);

// A link that does not exist fails with ENODEV ("no such device").
orso::Result<Link> LinkByName(std::string_view name);
orso::Result<Link> LinkByIndex(int index);
// Creates a link of kind "wireguard" with a transmit queue length of 0, exclusively: an
// existing name fails with EEXIST; a kernel without WireGuard fails with EOPNOTSUPP.
orso::Error LinkAddWireGuard(std::string_view name);
orso::Error LinkSetUp(const Link& link);
orso::Error LinkDel(const Link& link);

}  // namespace vantra::net
