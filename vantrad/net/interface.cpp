#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "addr.h"
#include "net/interface.h"
#include "net/ip.h"
#include "net/link.h"
#include "net/wglink.h"
#include "orso/format.h"

namespace vantra::net {
namespace {

// The network's broadcast address for IPv4 prefixes shorter than /31; /31 and /32 have none.
std::optional<IP> broadcastOf(const Prefix& p) {
    if (p.addr.family != AF_INET || p.len >= 31) return std::nullopt;
    IP b = p.addr;
    for (size_t i = 0; i < b.size(); ++i) {
        int keep = std::clamp(p.len - static_cast<int>(i) * 8, 0, 8);
        b.bytes[i] |= static_cast<uint8_t>(0xff >> keep);
    }
    return b;
}

}  // namespace

orso::Error ensureWGLink(const std::string& name) {
    Link link;
    if (!LinkByName(name, link)) return {};
    orso::Error err = AddWireGuardLink(name);
    if (err.is_errno(EEXIST)) return {};
    return err;
}

orso::Error linkUp(const std::string& name) {
    Link link;
    if (orso::Error err = LinkByName(name, link)) return err;
    return LinkSetUp(link);
}

orso::Error deleteLink(const std::string& name) {
    Link link;
    if (LinkByName(name, link)) return {};
    return DeleteLink(link);
}

orso::Error assignAddrs(const std::string& name, const std::vector<std::string>& addresses) {
    if (addresses.empty()) return {};
    Link link;
    if (orso::Error err = LinkByName(name, link)) return err;
    std::vector<Addr> existing;
    if (AddrList(link.index, existing)) existing.clear();

    for (const std::string& entry : addresses) {
        Prefix p;
        if (orso::Error err = ParseCIDR(entry, p)) {
            return orso::errorf("bad address %q: %w", entry, err);
        }
        bool present = std::any_of(existing.begin(), existing.end(),
                                   [&](const Addr& a) { return a.prefix.String() == p.String(); });
        if (present) continue;
        orso::Error err = AddrAdd({link.index, p, broadcastOf(p)});
        if (err && !err.is_errno(EEXIST)) return orso::errorf("addr add %s: %w", entry, err);
    }
    return {};
}

}  // namespace vantra::net
