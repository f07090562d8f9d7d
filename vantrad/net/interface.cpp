/*
 * Keeps a named WireGuard link in place, raises it, deletes it and gives it addresses, each step
 * looking the link up by name first. ensureWGLink accepts any link already under the name, of any
 * kind. assignAddrs lists the link's addresses once, then adds only the entries not listed, each
 * with the IPv4 broadcast that broadcastOf derives.
 */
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
    if (LinkByName(name)) return {};
    orso::Error err = AddWireGuardLink(name);
    // EEXIST also covers a link made between the lookup and the add, and a userspace control
    // socket that already answers for the name.
    if (err.is_errno(EEXIST)) return {};
    return err;
}

orso::Error linkUp(const std::string& name) {
    auto link = LinkByName(name);
    if (!link) return link.error();
    return LinkSetUp(*link);
}

orso::Error deleteLink(const std::string& name) {
    auto link = LinkByName(name);
    if (!link) return {};  // a link that cannot be found is as good as deleted
    return DeleteLink(*link);
}

orso::Error assignAddrs(const std::string& name, const std::vector<std::string>& addresses) {
    if (addresses.empty()) return {};
    auto link = LinkByName(name);
    if (!link) return link.error();
    // Without a listing every address is added; one already there reports EEXIST.
    auto listed = AddrList(link->index);
    // A failed listing is not an error here; it only means no entry is skipped.
    const std::vector<Addr> existing = listed ? *std::move(listed) : std::vector<Addr>{};

    for (const std::string& entry : addresses) {
        auto parsed = ParseCIDR(entry);
        if (!parsed) return orso::errorf("bad address %q: %w", entry, parsed.error());
        const Prefix& p = *parsed;
        bool present = std::any_of(existing.begin(), existing.end(),
                                   [&](const Addr& a) { return a.prefix.String() == p.String(); });
        if (present) continue;
        orso::Error err = AddrAdd({link->index, p, broadcastOf(p)});
        // Entries before a failing one stay added; the rest are not tried.
        if (err && !err.is_errno(EEXIST)) return orso::errorf("addr add %s: %w", entry, err);
    }
    return {};
}

}  // namespace vantra::net
