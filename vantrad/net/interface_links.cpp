/*
 * The same link steps over a LinkByName that returns an error and fills a Link: a found link ends
 * ensureWGLink early, and a failed lookup makes deleteLink report success.
 */
#include "net/interface_linux.h"

#include <cerrno>

#include "net/link.h"
#include "net/wglink.h"

namespace vantra::net {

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

}  // namespace vantra::net
