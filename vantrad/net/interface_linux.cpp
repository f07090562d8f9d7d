#include "net/interface_linux.h"

#include <cerrno>

#include "net/link.h"
#include "net/wglink.h"

namespace vantra::net {

orso::Error ensureWGLink(const std::string& name) {
    if (LinkByName(name)) return {};
    orso::Error err = AddWireGuardLink(name);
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

}  // namespace vantra::net
